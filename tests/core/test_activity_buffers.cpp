// Client buffers through their life: request, record limit, drops, retirement
// while device records are open, hand-over, flush, flush period, finalize.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "core/zrpti_activity.h"
#include "core/zrpti_tracer.h"
#include "test_activity_client.h"
#include "zrplatform/zranalyzer.h"
#include "zrpti_testing.h"

namespace {

using activity_test::Client;
using activity_test::field;
using activity_test::Supply;
using zrpti::testing::LogCapture;

constexpr uint32_t kApiSize = 40;
constexpr uint32_t kKernelSize = 200;

uint32_t apiCall(ZRctx_st* ctx = nullptr) {
  return zrsimApiCall(7, ctx, nullptr, 0, nullptr, nullptr);
}

uint64_t submitKernel(zrsim_completion how) {
  zrpti::async_activity_record_t e{};
  e.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  e.kernelName = "k";
  return zrsimSubmit(&e, how, 100);
}

size_t dropped(ZRctx_st* ctx = nullptr) {
  size_t n = 0;
  EXPECT_EQ(zrptiActivityGetNumDroppedRecords(ctx, 0, &n), ZRPTI_SUCCESS);
  return n;
}

class Buffers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Client::get().registerCallbacks(), ZRPTI_SUCCESS);
    ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
    ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), ZRPTI_SUCCESS);
  }
};

TEST_F(Buffers, RecordLimitStartsANewBuffer) {
  Client::get().setDefault({4096, 3});
  for (int i = 0; i < 4; ++i) apiCall();
  ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);
  auto d = Client::get().deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].valid, 3 * kApiSize);
  EXPECT_EQ(d[1].valid, kApiSize);
}

TEST_F(Buffers, NullAndTooSmallBuffersDropAndAreHandedBack) {
  struct Case {
    const char* name;
    Supply supply;
    bool handedBack;  // the client gets its (unused) buffer back with valid size 0
  };
  const Case cases[] = {
      {"null buffer", {0, 0, true}, false},
      {"size 0", {0, 0}, true},
      {"smaller than one record", {kApiSize - 1, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Client::get().deliveryCount();
    Client::get().script({c.supply, c.supply});
    apiCall();
    apiCall();
    EXPECT_EQ(dropped(), 2u);  // the very first drop counts too
    EXPECT_EQ(dropped(), 0u);  // read once
    ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);
    auto d = Client::get().deliveries();
    ASSERT_EQ(d.size() - before, c.handedBack ? 2u : 0u);
    for (size_t i = before; i < d.size(); ++i) EXPECT_EQ(d[i].valid, 0u);
  }
  EXPECT_EQ(Client::get().outstanding(), 0u);
}

// A buffer that fills while a kernel is open waits for it; a later buffer that
// fills complete goes first. Nothing is delivered twice.
TEST_F(Buffers, OpenKernelHoldsItsBufferBack) {
  Client::get().setDefault({kKernelSize + kApiSize, 0});
  const uint64_t kernel = submitKernel(ZRSIM_COMPLETE_ON_CALL);  // buffer A: kernel (open)
  apiCall();                                                     // A full
  for (int i = 0; i < 7; ++i) apiCall();  // A retired; B takes 6 and retires complete; C takes 1
  // B reaches the client through the processing thread: wait with a barrier.
  ASSERT_EQ(zrptiActivityFlushAll(2), ZRPTI_SUCCESS);  // flag 2 does nothing
  auto* mgr = zrpti::activity::get();
  {
    zrpti::UserBufferLock lock(mgr);
    EXPECT_EQ(mgr->retiredCount, 1u);
  }
  zrpti::TracerUse t;
  t->informFlush(nullptr, true, zrpti::TRIGGER_BARRIER);
  auto d = Client::get().deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].valid, 6 * kApiSize);

  ASSERT_EQ(zrsimComplete(kernel), 1);
  t->informFlush(nullptr, true, zrpti::TRIGGER_BARRIER);
  d = Client::get().deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].valid, kKernelSize + kApiSize);
  EXPECT_NE(
      field<uint64_t>(std::vector<uint8_t>(d[1].bytes.begin(), d[1].bytes.begin() + kKernelSize),
                      offsetof(ZRpti_ActivityKernel, end)),
      0u);  // completed in place

  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  d = Client::get().deliveries();
  ASSERT_EQ(d.size(), 3u);
  std::set<uint8_t*> bases;
  for (const auto& delivery : d)
    EXPECT_TRUE(bases.insert(delivery.base).second) << "delivered twice";
  EXPECT_EQ(Client::get().records().size(), 9u);
}

TEST_F(Buffers, FlushAllFlags) {
  const uint64_t kernel = submitKernel(ZRSIM_COMPLETE_ON_CALL);
  apiCall();
  // Flag 0 leaves a current buffer with an open record alone; 2 does nothing.
  ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityFlushAll(2), ZRPTI_SUCCESS);
  EXPECT_EQ(Client::get().deliveryCount(), 0u);
  // Flag 1 hands it over with the kernel still open.
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  auto d = Client::get().deliveries();
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(d[0].valid, kKernelSize + kApiSize);
  const std::vector<uint8_t> delivered = d[0].bytes;
  EXPECT_EQ(field<uint64_t>(delivered, offsetof(ZRpti_ActivityKernel, end)), 0u);

  // The late completion must not write into the buffer the client owns again.
  ASSERT_EQ(zrsimComplete(kernel), 1);
  EXPECT_EQ(std::memcmp(d[0].base, delivered.data(), delivered.size()), 0);
  // The manager's books are intact: later records still flow.
  apiCall();
  ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);
  EXPECT_EQ(Client::get().deliveryCount(), 2u);
}

TEST_F(Buffers, FlushAllReturnsOnlyAfterDelivery) {
  for (int round = 1; round <= 200; ++round) {
    for (int i = 0; i < round % 7 + 1; ++i) apiCall();
    ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);
    // Everything recorded so far is in the client's hands.
    ASSERT_EQ(Client::get().deliveryCount(), static_cast<size_t>(round));
  }
}

TEST_F(Buffers, FlushPeriodDeliversThroughTheDoneList) {
  Client::get().setDefault({2 * kApiSize, 0});
  ASSERT_EQ(zrptiActivityFlushPeriod(20), ZRPTI_SUCCESS);
  for (int i = 0; i < 5; ++i) apiCall();  // two buffers fill up, the third is current
  zrpti::testing::eventually([] { return Client::get().deliveryCount() >= 2; });
  EXPECT_EQ(Client::get().deliveryCount(), 2u);  // no flush was asked for
  auto* mgr = zrpti::activity::get();
  {
    std::lock_guard<zrpti::SpinLock> lock(mgr->doneListLock);
    EXPECT_EQ(mgr->doneCount, 0u);
  }
}

TEST_F(Buffers, RetiredBufferLimitAsksForOneSynchronize) {
  TRACER_RECORD_NUM = 2;
  Client::get().setDefault({kKernelSize, 0});
  submitKernel(ZRSIM_COMPLETE_ON_CALL);
  submitKernel(ZRSIM_COMPLETE_ON_CALL);  // the first buffer retires open
  submitKernel(ZRSIM_COMPLETE_ON_CALL);  // the second too: the limit is reached
  zrsimJournalClear();
  apiCall();
  apiCall();
  EXPECT_EQ(zrsimJournalCountSlot(zrpti::kZrTracerSynchronize), 1u);
  EXPECT_EQ(zrsimPendingCount(), 0u);  // the synchronize completed the kernels
  ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);
  EXPECT_EQ(Client::get().records().size(), 5u);
}

TEST_F(Buffers, ContextEnableOfRuntimeRecordsDropsUnderTheNullContext) {
  auto* ctx = reinterpret_cast<ZRctx_st*>(0x3000);
  ASSERT_EQ(zrptiActivityDisable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnableContext(ctx, ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  Client::get().script({{kApiSize, 0}, {0, 0, true}});
  apiCall(ctx);
  apiCall(nullptr);  // not enabled for this context
  apiCall(ctx);      // the buffer is full and the next request gives nothing
  ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);
  EXPECT_EQ(Client::get().records().size(), 1u);
  EXPECT_EQ(dropped(ctx), 0u);
  EXPECT_EQ(dropped(nullptr), 1u);
}

// The scheduler state of a thread of this process ('R', 'S', ...).
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // the name in parentheses may hold anything
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// A buffer handed over when a record finds it full is queued at once, but the
// processing thread is woken only once the buffer lock is let go: the thread
// holding it (here still inside the request for the next buffer) never hands
// its CPU to a delivery while others wait for the lock.
TEST_F(Buffers, HandedOverBufferGoesOutOnceTheLockIsLetGo) {
  Client::get().setDefault({2 * kApiSize, 0});
  apiCall();
  ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);  // tells which thread delivers
  const pid_t processing = Client::get().deliveryThread();
  // Asleep, waiting for a trigger: only a wake-up brings it out.
  ASSERT_TRUE(zrpti::testing::eventually([&] { return threadState(processing) == 'S'; }));

  apiCall();
  apiCall();  // the buffer is full
  static size_t deliveredUnderTheLock = SIZE_MAX;
  Client::get().onRequestHook = [] {
    // A thread woken at the hand-over would deliver within this wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    deliveredUnderTheLock = Client::get().deliveryCount();
  };
  apiCall();  // hands the full buffer over, then asks for the next one
  Client::get().onRequestHook = nullptr;
  EXPECT_EQ(deliveredUnderTheLock, 1u);
  // No flush: the wake-up after the lock brings it out.
  EXPECT_TRUE(zrpti::testing::eventually([] { return Client::get().deliveryCount() == 2; }));
}

// A runtime call made from inside the buffer-requested callback finds the
// buffer lock held by its own thread: its record is dropped, nothing hangs.
TEST_F(Buffers, RuntimeCallFromTheRequestCallbackIsDropped) {
  static int reentered = 0;
  Client::get().onRequestHook = [] {
    if (reentered++ == 0) apiCall();
  };
  apiCall();
  Client::get().onRequestHook = nullptr;
  EXPECT_EQ(reentered, 1);
  EXPECT_EQ(dropped(), 1u);
  ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);
  EXPECT_EQ(Client::get().records().size(), 1u);
}

// The request callback synchronises the device: the kernel completion it
// causes is applied once the outer record is written.
TEST_F(Buffers, CompletionFromTheRequestCallbackIsReplayed) {
  Client::get().setDefault({kKernelSize, 0});
  submitKernel(ZRSIM_COMPLETE_ON_CALL);  // buffer A: the open kernel
  static bool synced = false;
  Client::get().onRequestHook = [] {
    if (!synced) {
      synced = true;
      zrsimCompleteAll();
    }
  };
  submitKernel(ZRSIM_COMPLETE_AT_FIRST_REPORT);  // A retires open; the request completes A's kernel
  Client::get().onRequestHook = nullptr;
  ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);
  auto d = Client::get().deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_NE(field<uint64_t>(d[0].bytes, offsetof(ZRpti_ActivityKernel, end)), 0u);
}

ZRPTI_CHILD(NoCompletionCallback) {
  int failures = 0;
  LogCapture log;
  static uint8_t memory[4][64];
  static int next = 0;
  auto request = [](uint8_t** b, size_t* s, size_t*) {
    *b = memory[next++ % 4];
    *s = 40;
  };
  // No registration leaves a request callback without a completed one (a
  // refused one changes nothing); delivery must still never call a missing one.
  zrpti::activity::getOrCreate()->bufferRequestFunc.store(request);
  zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME);
  apiCall();
  apiCall();  // the first buffer is full and handed over: nobody can take it
  if (zrptiActivityFlushAll(0) != ZRPTI_ERROR_INVALID_OPERATION) ++failures;
  zrpti::TracerUse t;
  t->informFlush(nullptr, true, zrpti::TRIGGER_BARRIER);
  if (log.count("no buffer complete func", 4) != 1) ++failures;
  return failures;
}

TEST(BuffersLifecycle, DeliveryWithoutCompletionCallbackIsSkipped) {
  auto result = zrpti::testing::runChild("NoCompletionCallback");
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST_F(Buffers, FinalizeThenEnableAgainDelivers) {
  apiCall();  // stays in the current buffer: finalize delivers nothing
  ASSERT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
  void* handler = nullptr;
  ASSERT_EQ(zrptiActivityGetHandle(ZRPTI_ACTIVITY_KIND_RUNTIME, &handler), ZRPTI_SUCCESS);
  EXPECT_EQ(handler, nullptr);
  apiCall();  // no tracer callbacks: not recorded
  // Without a processing thread a flush keeps the buffers it finds.
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  EXPECT_EQ(Client::get().deliveryCount(), 0u);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  apiCall();
  ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);
  EXPECT_EQ(Client::get().deliveryCount(), 1u);
  EXPECT_EQ(Client::get().records().size(), 2u);
}

// The runtime's name lives in storage it frees after the last report; a record
// must never point there, nor into anything finalize frees.
TEST(BuffersLifecycle, NameOfAPendingKernelSurvivesFinalizeWithoutARecord) {
  Client& client = Client::get();
  client.script({{0, 0, true}});  // the first request gets no buffer
  ASSERT_EQ(client.registerCallbacks(), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), ZRPTI_SUCCESS);
  ASSERT_NE(submitKernel(ZRSIM_COMPLETE_ON_CALL), 0u);  // pending, not stored
  ASSERT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), ZRPTI_SUCCESS);
  zrsimCompleteAll();  // the completing report is the first to store a record
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  auto records = client.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(field<const char*>(records[0], offsetof(ZRpti_ActivityKernel, name)), "k");
  EXPECT_NE(field<uint64_t>(records[0], offsetof(ZRpti_ActivityKernel, end)), 0u);
  EXPECT_EQ(client.outstanding(), 0u);
}

TEST(BuffersLifecycle, KernelRecordKeptOverFinalizeKeepsItsName) {
  Client& client = Client::get();
  ASSERT_EQ(client.registerCallbacks(), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), ZRPTI_SUCCESS);
  ASSERT_NE(submitKernel(ZRSIM_COMPLETE_AT_FIRST_REPORT), 0u);
  ASSERT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);  // the current buffer stays with the manager
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  auto records = client.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(field<const char*>(records[0], offsetof(ZRpti_ActivityKernel, name)), "k");
}

ZRPTI_CHILD(FinalizeFirst) {
  if (zrptiFinalize() != ZRPTI_SUCCESS) return 1;
  return zrpti::testing::PeekTracerForTesting() != nullptr ? 0 : 2;  // the tracer stays
}

TEST(BuffersLifecycle, FinalizeBeforeAnyEnable) {
  auto result = zrpti::testing::runChild("FinalizeFirst");
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
