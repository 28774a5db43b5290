// The tracer's registrations and its three runtime-facing callbacks, driven
// directly. Each test runs in a process of its own (ctest), with correlation
// counters of its own.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/zrpti_correlation.h"
#include "core/zrpti_loader.h"
#include "core/zrpti_tracer.h"
#include "core/zrpti_tracer_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti_private_counters.h"
#include "zrpti_testing.h"

namespace {

using zrpti::tracer;
using zrpti::testing::LogCapture;
using zrpti::testing::runChild;

// Kernel thread id through the raw system call. Records carry this in threadId whatever the thread
// id type; getThreadId returns it only under type 1, and pthread_self() under type 0.
uint32_t gettidNow() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// Casts any int, including -1 and values past the last kind, to the enum, so the range checks can
// be driven with kinds that have no name.
ZRpti_ActivityKind kindOf(int value) { return static_cast<ZRpti_ActivityKind>(value); }

// Distinct handlers, told apart by address.
void* handlerA(const void*) { return nullptr; }
void* handlerB(const void*) { return nullptr; }
// Callback-API handler with the runtime's signature; its address is all that registration
// compares.
bool callbackHandler(unsigned long, unsigned long, void*) { return true; }
// Kind hooks, asked before a delivery with the kind and context: hookYes lets it through and
// hookNo refuses.
bool hookYes(ZRpti_ActivityKind, ZRctx_st*) { return true; }
bool hookNo(ZRpti_ActivityKind, ZRctx_st*) { return false; }

// The API callback hands its record back as shared_ptr<void>; this views it as the runtime API
// record so fields can be read and written, while the shared_ptr keeps ownership.
zrpti::zr_runtime_api_data_s* asRecord(const std::shared_ptr<void>& record) {
  return static_cast<zrpti::zr_runtime_api_data_s*>(record.get());
}

// ---- registration -------------------------------------------------------------------------

TEST(TracerRegistration, ActivityHandlerKinds) {
  struct Case {
    int kind;
    ZRptiResult expected;
  };
  // Kinds -1, 56 and 1000 lie outside the table and kinds 1 to 55 are accepted. Kind 0 is refused
  // here, yet zrptiActivityGetHandle takes it as a valid index.
  const Case cases[] = {
      {-1, ZRPTI_ERROR_INVALID_KIND},
      {0, ZRPTI_ERROR_INVALID_KIND},  // entry 0 is never set
      {1, ZRPTI_SUCCESS},
      {55, ZRPTI_SUCCESS},
      {56, ZRPTI_ERROR_INVALID_KIND},
      {1000, ZRPTI_ERROR_INVALID_KIND},
  };
  tracer* t = tracer::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    // A refused kind also reads back as null, so the getter checks the range as well, out-of-range
    // kinds included.
    EXPECT_EQ(t->registerActivityHandler(kindOf(c.kind), &handlerA), c.expected);
    EXPECT_EQ(t->getActivityHandler(kindOf(c.kind)),
              c.expected == ZRPTI_SUCCESS ? &handlerA : nullptr);
  }
}

// A second handler for the same kind does not replace the first. Passing null clears the slot, and
// only then can another handler go in; the callback handler follows the same rule.
TEST(TracerRegistration, SecondHandlerIsRefusedUntilTheFirstIsRemoved) {
  LogCapture log;
  tracer* t = tracer::instance();
  ASSERT_EQ(t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &handlerA), ZRPTI_SUCCESS);
  EXPECT_EQ(t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &handlerB),
            ZRPTI_ERROR_INVALID_OPERATION);
  // The message names the kind by its number, which is 1 for MEMCPY.
  EXPECT_EQ(log.count("activity handler for 1 already registered", 3), 1u);
  EXPECT_EQ(t->getActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY), &handlerA);
  EXPECT_EQ(t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, nullptr), ZRPTI_SUCCESS);
  EXPECT_EQ(t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &handlerB), ZRPTI_SUCCESS);
  EXPECT_EQ(t->getActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY), &handlerB);

  ASSERT_EQ(t->registerCallbackHandler(&callbackHandler), ZRPTI_SUCCESS);
  EXPECT_EQ(t->registerCallbackHandler(&callbackHandler), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(log.count("callback handler for already registered for tracer", 3), 1u);
  // Null clears the registered callback handler and counts as success.
  EXPECT_EQ(t->registerCallbackHandler(nullptr), ZRPTI_SUCCESS);
  EXPECT_EQ(t->getCallbackHandler(), nullptr);
}

// Runs the steps named in ZRPTI_TEST_STEPS on a fresh tracer and prints, per
// step, the runtime entry points it called: "<slot>" or "<slot>:<argument>"
// for zrEnableTracer.
ZRPTI_CHILD(RegistrationJournal) {
  tracer* t = tracer::instance();
  // The parent always sets ZRPTI_TEST_STEPS. Steps are two characters with one space between them,
  // hence the stride of three: "A+ B+" gives "A+" at 0 and "B+" at 3.
  std::string steps = std::getenv("ZRPTI_TEST_STEPS");
  std::string out;
  for (size_t pos = 0; pos < steps.size(); pos += 3) {
    const std::string step = steps.substr(pos, 2);
    // The journal is cleared before each step, so each bracket holds only the runtime calls that
    // step caused.
    zrsimJournalClear();
    if (step == "A+") t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_RUNTIME, &handlerA);
    if (step == "A-") t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_RUNTIME, nullptr);
    if (step == "B+") t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &handlerB);
    if (step == "B-") t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, nullptr);
    if (step == "C+") t->registerCallbackHandler(&callbackHandler);
    if (step == "C-") t->registerCallbackHandler(nullptr);
    if (step == "DA") t->disableActivity();
    if (step == "DC") t->disableCallback();
    // Output per step: the step, then the slots it called separated by spaces inside brackets,
    // then a trailing space, which the expected strings include.
    out += step + "[";
    for (size_t i = 0; i < zrsimJournalCount(); ++i) {
      zrsim_call call{};
      zrsimJournalGet(i, &call);
      if (i > 0) out += " ";
      out += std::to_string(call.slot);
      // For zrEnableTracer the first argument is added, 1 to switch on and 0 to switch off.
      if (call.slot == zrpti::kZrEnableTracer) out += ":" + std::to_string(call.args[0]);
    }
    out += "] ";
  }
  // Goes to stdout, which runChild returns as result.out; the newline matches the one added at the
  // comparison.
  std::printf("%s\n", out.c_str());
  return 0;
}

TEST(TracerRegistration, RuntimeCallsOnFirstAndLastHandler) {
  // Slots: 0 register API callback, 3 remove it, 4 enable, 9 event callbacks.
  struct Case {
    const char* steps;
    const char* journal;
  };
  const Case cases[] = {
      // First activity handler: event callbacks, API callback, enable; the last
      // one removed: remove and disable, once.
      {"A+ B+ A- B-", "A+[9 0 4:1] B+[] A-[] B-[3 4:0] "},
      // A callback-API handler keeps the runtime enabled when the last activity
      // handler goes; disabling it then switches the runtime off.
      {"C+ A+ A- DC", "C+[0 4:1] A+[9] A-[] DC[3 4:0] "},
      {"A+ C+ A- DC", "A+[9 0 4:1] C+[] A-[] DC[3 4:0] "},
      // Clearing the callback handler alone leaves the runtime registration.
      {"C+ C- DC", "C+[0 4:1] C-[] DC[3 4:0] "},
      {"A+ B+ DA DA", "A+[9 0 4:1] B+[] DA[3 4:0] DA[] "},
      {"C+ A+ DA DC", "C+[0 4:1] A+[9] DA[] DC[3 4:0] "},
      // Removing a handler that was never there tells the runtime nothing.
      {"A- DC", "A-[] DC[] "},
  };
  // Each sequence runs in its own child process, so every one starts from a fresh tracer with
  // nothing registered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    auto result = runChild("RegistrationJournal", {{"ZRPTI_TEST_STEPS", c.steps}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, std::string(c.journal) + "\n");
  }
}

// With only the callback handler registered, disableCallback removes the last registration, so the
// runtime is switched off and the disable message is logged.
TEST(TracerRegistration, DisableCallbackLogsWhenTheRuntimeGoesOff) {
  LogCapture log;
  tracer* t = tracer::instance();
  ASSERT_EQ(t->registerCallbackHandler(&callbackHandler), ZRPTI_SUCCESS);
  t->disableCallback();
  EXPECT_EQ(log.count("tracer disabled!!!", 2), 1u);
  EXPECT_EQ(zrsimTracerEnabled(), 0);
  EXPECT_EQ(t->getCallbackHandler(), nullptr);
}

TEST(TracerRegistration, GetHandleKindsAndOutput) {
  // Gives kind 5, the runtime kind, a handler, so the kind-5 case has something to return.
  tracer::instance()->registerActivityHandler(ZRPTI_ACTIVITY_KIND_RUNTIME, &handlerA);
  struct Case {
    int kind;
    bool nullOutput;
    ZRptiResult expected;
    void* handler;  // written on success
  };
  const Case cases[] = {
      {-1, false, ZRPTI_ERROR_INVALID_KIND, nullptr},
      {56, false, ZRPTI_ERROR_INVALID_KIND, nullptr},
      {0x7fffffff, false, ZRPTI_ERROR_INVALID_KIND, nullptr},
      {5, true, ZRPTI_ERROR_INVALID_PARAMETER, nullptr},
      {0, false, ZRPTI_SUCCESS, nullptr},  // a valid index, never set
      {1, false, ZRPTI_SUCCESS, nullptr},
      {5, false, ZRPTI_SUCCESS, reinterpret_cast<void*>(&handlerA)},
      {55, false, ZRPTI_SUCCESS, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + (c.nullOutput ? " null output" : ""));
    // Any value that no handler can have works here; if it is still in place after the call, the
    // output was not written.
    void* sentinel = reinterpret_cast<void*>(0x1234);
    void* out = sentinel;
    EXPECT_EQ(zrptiActivityGetHandle(kindOf(c.kind), c.nullOutput ? nullptr : &out), c.expected);
    // Failures leave the output alone and are also the last error.
    EXPECT_EQ(out, c.expected == ZRPTI_SUCCESS ? c.handler : sentinel);
    // The last error follows the result on success too.
    EXPECT_EQ(zrptiGetLastError(), c.expected);
  }
}

// ---- the API callback --------------------------------------------------------------------------

std::atomic<uint64_t> g_clock{0};
// Each call adds 10 and returns the new value: starting from 5000 the first timestamp is 5010 and
// the next 5020. The atomic gives concurrent callers distinct values.
uint64_t steppingClock() { return g_clock.fetch_add(10) + 10; }

TEST(TracerApiCallback, AllocatedRecordFields) {
  LogCapture log;
  tracer* t = tracer::instance();
  g_clock = 5000;
  t->setTimestampGenerator(&steppingClock);
  t->setThreadIdType(0);  // records carry the kernel thread id whatever the type
  // Reads the next correlation id without taking it, so the entry below must be given exactly this
  // one.
  const uint64_t nextId = zrpti::correlationIdGlance();

  // Called without a record, the callback is an entry: it allocates a fresh record and fills it.
  std::shared_ptr<void> record = zrpti::zrpti_runtime_api_callback(7, nullptr);
  ASSERT_NE(record, nullptr);
  const auto* data = asRecord(record);
  EXPECT_EQ(data->correlationId, static_cast<uint32_t>(nextId));
  EXPECT_EQ(data->start, 5010u);
  EXPECT_EQ(data->processId, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(data->threadId, gettidNow());
  EXPECT_EQ(data->site, zrpti::kApiSiteEnter);
  // At the entry only the start time is stamped; cbid and end stay zero until the exit.
  EXPECT_EQ(data->cbid, 0u);  // written at exit only
  EXPECT_EQ(data->end, 0u);
  EXPECT_EQ(data->context, nullptr);

  // A second entry takes the next id and the next clock step, 5020.
  std::shared_ptr<void> second = zrpti::zrpti_runtime_api_callback(7, nullptr);
  EXPECT_EQ(asRecord(second)->correlationId, data->correlationId + 1);
  EXPECT_EQ(asRecord(second)->start, 5020u);

  char address[32];
  // Formatted with %p so the address matches the log lines for allocation and release.
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(record.get()));
  EXPECT_EQ(log.count(std::string("tracer allocated api_data_ptr:") + address, 1), 1u);
  // Each entry logs the API name from runtime().zrApiName; two entries give two lines.
  EXPECT_EQ(log.count(std::string("runtime API:") + zrpti::runtime().zrApiName(7), 1), 2u);
  // Dropping the last reference runs the record's deleter, which logs the release.
  record.reset();
  EXPECT_EQ(log.count(std::string("API will release ") + address, 1), 1u);
}

// Counts calls, showing whether the exit reached the kind-5 handler.
std::atomic<int> g_runtimeHandlerCalls{0};
void* runtimeHandler(const void*) {
  g_runtimeHandlerCalls.fetch_add(1);
  return nullptr;
}

std::atomic<int> g_hookCalls{0};
std::atomic<int> g_hookKind{-1};
std::atomic<ZRctx_st*> g_hookContext{nullptr};
// Keeps the kind and context it was asked with, so the test can check what the tracer passed.
bool countingHookYes(ZRpti_ActivityKind kind, ZRctx_st* ctx) {
  g_hookCalls.fetch_add(1);
  g_hookKind = kind;
  g_hookContext = ctx;
  return true;
}

// Of the four cases, only the one with a runtime handler and an accepting hook has the exit write
// cbid and end.
TEST(TracerApiCallback, ExitWritesCbidAndEndOnlyWhenTheRuntimeHandlerRuns) {
  struct Case {
    const char* name;
    bool handler;
    zrpti::KindHook hook;
    bool written;
  };
  const Case cases[] = {
      {"no kind-5 handler", false, &countingHookYes, false},
      {"no kind hook", true, nullptr, false},
      {"hook refuses", true, &hookNo, false},
      {"hook accepts", true, &countingHookYes, true},
  };
  tracer* t = tracer::instance();
  g_clock = 100;
  t->setTimestampGenerator(&steppingClock);
  // A made-up context value, here only to be compared with what the hook receives.
  auto* ctx = reinterpret_cast<ZRctx_st*>(0xC0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Null clears the handler left by the previous case, so each case starts with exactly the
    // handler state it names.
    t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_RUNTIME, c.handler ? &runtimeHandler : nullptr);
    t->setKindHook(c.hook);
    g_runtimeHandlerCalls = 0;
    g_hookCalls = 0;

    std::shared_ptr<void> record = zrpti::zrpti_runtime_api_callback(42, nullptr);
    auto* data = asRecord(record);
    data->context = ctx;
    data->cbid = 0xAAAA;  // sentinels at offsets 4 and 16
    data->end = 0xBBBB;
    // The site still says enter, so this call is an entry delivery; only the exit call below is
    // expected to write cbid and end.
    zrpti::zrpti_runtime_api_callback(42, record);
    data->site = zrpti::kApiSiteExit;
    // At the exit the callback returns no record.
    EXPECT_EQ(zrpti::zrpti_runtime_api_callback(42, record), nullptr);

    EXPECT_EQ(g_runtimeHandlerCalls.load(), c.written ? 1 : 0);
    EXPECT_EQ(data->cbid, c.written ? 42u : 0xAAAAu);
    // g_clock holds the last timestamp taken, which was the exit's.
    EXPECT_EQ(data->end, c.written ? g_clock.load() : 0xBBBBu);
    // The hook is asked only when the kind has a handler, so its arguments are checked only then.
    if (c.handler && c.hook == &countingHookYes) {
      EXPECT_EQ(g_hookCalls.load(), 1);
      EXPECT_EQ(g_hookKind.load(), ZRPTI_ACTIVITY_KIND_RUNTIME);
      EXPECT_EQ(g_hookContext.load(), ctx);
    }
  }
}

std::atomic<int> g_externalCalls{0};
void* externalHandler(const void*) {
  g_externalCalls.fetch_add(1);
  return nullptr;
}
// Holds each callback-handler call; the site is copied at call time because the record's site
// changes later.
struct SeenCall {
  unsigned long cbid, correlationId;
  void* record;
  uint32_t site;
};
// Not guarded: only the test's own thread calls the API callback here.
std::vector<SeenCall> g_seen;
bool recordingCallbackHandler(unsigned long cbid, unsigned long correlationId, void* record) {
  g_seen.push_back(
      {cbid, correlationId, record, static_cast<zrpti::zr_runtime_api_data_s*>(record)->site});
  // The false answer does not stop the exit delivery: both calls still reach this handler.
  return false;
}

TEST(TracerApiCallback, EntryAndExitReachTheirHandlers) {
  LogCapture log;
  tracer* t = tracer::instance();
  t->registerCallbackHandler(&recordingCallbackHandler);
  t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION, &externalHandler);
  t->setKindHook(&hookYes);

  std::shared_ptr<void> record = zrpti::zrpti_runtime_api_callback(9, nullptr);
  const uint32_t id = asRecord(record)->correlationId;
  EXPECT_EQ(zrpti::zrpti_runtime_api_callback(9, record), nullptr);
  // The entry sets the calling thread's current correlation id to the record's.
  EXPECT_EQ(tracer::currentCorrelationId(), id);  // the entry makes it the thread's id
  EXPECT_EQ(g_externalCalls.load(), 1);
  asRecord(record)->site = zrpti::kApiSiteExit;
  zrpti::zrpti_runtime_api_callback(9, record);
  EXPECT_EQ(g_externalCalls.load(), 1);  // entry only

  ASSERT_EQ(g_seen.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(g_seen[i].cbid, 9u);
    EXPECT_EQ(g_seen[i].correlationId, id);
    EXPECT_EQ(g_seen[i].record, record.get());
    // The site is 0 at the entry call and 1 at the exit call.
    EXPECT_EQ(g_seen[i].site, i);
  }
  // Kind 39 is the external-correlation kind registered above; the record's context was never set,
  // so the hook sees null.
  EXPECT_EQ(log.count("isHookCheck, kind:39, context:(nil), ret:1", 1), 1u);
}

// setSyncNeeded arms a single synchronize. Eight threads released together race through 160
// entries, and exactly one zrTracerSynchronize call must result.
TEST(TracerApiCallback, SyncNeededSynchronisesExactlyOnce) {
  tracer* t = tracer::instance();
  zrsimJournalClear();
  t->setSyncNeeded();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      ready.fetch_add(1);
      // Spins until every thread has started, so the entries overlap.
      while (ready.load() < kThreads) {
      }
      for (int n = 0; n < 20; ++n) zrpti::zrpti_runtime_api_callback(1, nullptr);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(zrsimJournalCountSlot(zrpti::kZrTracerSynchronize), 1u);
  zrpti::zrpti_runtime_api_callback(1, nullptr);
  // The flag is cleared by the first entry, so a later entry does not synchronize again.
  EXPECT_EQ(zrsimJournalCountSlot(zrpti::kZrTracerSynchronize), 1u);  // consumed
}

// The first entry caches the parent's process and thread ids. After fork the child must stamp its
// own pid and tid, not the cached ones, and take a different correlation id.
ZRPTI_CHILD(ForkedChildIds) {
  // Cache the parent's ids first.
  auto parent = zrpti::zrpti_runtime_api_callback(1, nullptr);
  if (asRecord(parent)->processId != static_cast<uint32_t>(getpid())) return 10;
  pid_t child = fork();
  if (child == 0) {
    auto record = zrpti::zrpti_runtime_api_callback(1, nullptr);
    const bool ok = asRecord(record)->processId == static_cast<uint32_t>(getpid()) &&
                    asRecord(record)->threadId == gettidNow() &&
                    asRecord(record)->correlationId != asRecord(parent)->correlationId;
    // _exit skips exit handlers and static destructors in the forked copy; only the status
    // reports.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Codes: 10 if the parent's own pid was wrong, 1 if the child's check failed, 20 if the child
  // did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 20;
}

TEST(TracerApiCallback, ForkedChildRefreshesCachedIds) {
  auto result = runChild("ForkedChildIds");
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

// ---- the id callback ----------------------------------------------------------------------------

TEST(TracerIdCallback, EachThreadStampsItsOwnCorrelationId) {
  constexpr int kThreads = 2;
  uint32_t apiIds[kThreads] = {};
  uint32_t stamped[kThreads] = {};
  std::atomic<int> entered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      uint32_t before = 0;
      // With no API call yet on this thread, the id is expected to stay 0; anything else pushes
      // stamped off by 1000000 so the comparison fails.
      zrpti::_event_id_callback(&before);  // no API call yet on this thread
      auto record = zrpti::zrpti_runtime_api_callback(3, nullptr);
      // Still at the entry site, so this makes the record's id the thread's current id.
      zrpti::zrpti_runtime_api_callback(3, record);
      apiIds[i] = asRecord(record)->correlationId;
      // Both threads have entered a call before either stamps.
      entered.fetch_add(1);
      // Both threads hold their own id before either stamps, so one id shared between threads
      // would show up as a mismatch.
      while (entered.load() < kThreads) {
      }
      uint32_t id = 0;
      zrpti::_event_id_callback(&id);
      stamped[i] = id + (before == 0 ? 0 : 1000000);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_NE(apiIds[0], apiIds[1]);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(stamped[i], apiIds[i]);

  uint32_t preset = 77;
  // The main thread never entered an API call, so a preset value is left alone.
  zrpti::_event_id_callback(&preset);
  EXPECT_EQ(preset, 77u);
  LogCapture log;
  // A null pointer is logged and ignored.
  zrpti::_event_id_callback(nullptr);
  EXPECT_EQ(log.count("null ptr received in _event_id_callback", 3), 1u);
}

// ---- the report callback ------------------------------------------------------------------------

std::atomic<int> g_kernelCalls{0};
char g_clientRecords[8];
// Hands out the slots of g_clientRecords in turn, wrapping after eight, so clientRecord shows
// which call produced it: the first call gets slot 0, the third slot 2.
void* kernelHandler(const void*) { return &g_clientRecords[g_kernelCalls.fetch_add(1) % 8]; }

zrpti::async_activity_record_t kernelEvent(const char* name) {
  zrpti::async_activity_record_t event{};
  event.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  event.kernelName = name;
  return event;
}

TEST(TracerReportCallback, EqualKernelNamesShareOnePooledCopy) {
  tracer* t = tracer::instance();
  t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, &kernelHandler);
  t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_KERNEL, &kernelHandler);
  t->setKindHook(&hookYes);

  // The runtime's copies, freed once reported.
  auto first = std::make_unique<std::string>("saxpy_kernel");
  auto second = std::make_unique<std::string>("saxpy_kernel");
  auto other = std::make_unique<std::string>("gemm_kernel");
  auto a = kernelEvent(first->c_str());
  auto b = kernelEvent(second->c_str());
  auto c = kernelEvent(other->c_str());
  c.kind = ZRPTI_ACTIVITY_KIND_KERNEL;
  // Reported in the order a, b, c, so they get handler calls 0, 1 and 2.
  for (auto* event : {&a, &b, &c}) zrpti::_event_report_callback(event, nullptr);

  // Equal names end up on one pointer owned by the tracer, not on the runtime's string; a
  // different name gets its own.
  EXPECT_EQ(a.kernelName, b.kernelName);
  EXPECT_NE(a.kernelName, first->c_str());
  EXPECT_NE(c.kernelName, a.kernelName);
  EXPECT_EQ(a.clientRecord, &g_clientRecords[0]);
  EXPECT_EQ(c.clientRecord, &g_clientRecords[2]);
  first.reset();
  second.reset();
  other.reset();
  EXPECT_STREQ(a.kernelName, "saxpy_kernel");  // outlives the runtime's copies
  EXPECT_STREQ(c.kernelName, "gemm_kernel");

  // The completing report keeps the name and stores the handler's new answer.
  const char* pooled = a.kernelName;
  // The fourth handler call, so slot 3.
  zrpti::_event_report_callback(&a, nullptr);
  EXPECT_EQ(a.kernelName, pooled);
  EXPECT_EQ(a.clientRecord, &g_clientRecords[3]);

  // A kernel without a name still reaches its handler.
  auto unnamed = kernelEvent(nullptr);
  // The fifth handler call, so slot 4.
  zrpti::_event_report_callback(&unnamed, nullptr);
  EXPECT_EQ(unnamed.kernelName, nullptr);
  EXPECT_EQ(unnamed.clientRecord, &g_clientRecords[4]);
}

// Threads launching the same kernels share one pooled copy of each name, also
// when a thread goes through more names than it remembers on its own.
TEST(TracerReportCallback, ThreadsShareOnePooledCopyPerName) {
  tracer* t = tracer::instance();
  t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, &kernelHandler);
  t->setKindHook(&hookYes);
  constexpr int kThreads = 3;
  constexpr int kNames = 20;
  constexpr int kRounds = 3;
  // One row per thread and round, at index th * kRounds + round.
  std::vector<std::vector<const char*>> pooled(kThreads * kRounds,
                                               std::vector<const char*>(kNames));
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th)
    threads.emplace_back([&, th] {
      for (int round = 0; round < kRounds; ++round) {
        for (int n = 0; n < kNames; ++n) {
          const std::string name = "kernel_" + std::to_string(n);  // the runtime's own copy
          auto event = kernelEvent(name.c_str());
          zrpti::_event_report_callback(&event, nullptr);
          pooled[th * kRounds + round][n] = event.kernelName;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  for (int n = 0; n < kNames; ++n) {
    SCOPED_TRACE(n);
    EXPECT_STREQ(pooled[0][n], ("kernel_" + std::to_string(n)).c_str());
    // Every thread in every round got the same pointer for a name as the first thread's first
    // round.
    for (const auto& seen : pooled) EXPECT_EQ(seen[n], pooled[0][n]);
  }
}

TEST(TracerReportCallback, RefusedReportsAreLogged) {
  struct Case {
    const char* name;
    uint32_t kind;
    bool handler;
    zrpti::KindHook hook;
    bool delivered;
  };
  // The kind-77 case is outside the table, so no handler can be found and the refusal is logged.
  const Case cases[] = {
      {"no handler for the kind", ZRPTI_ACTIVITY_KIND_MEMSET, false, &hookYes, false},
      {"no kind hook", ZRPTI_ACTIVITY_KIND_MEMCPY, true, nullptr, false},
      {"hook refuses", ZRPTI_ACTIVITY_KIND_MEMCPY, true, &hookNo, false},
      {"kind outside the table", 77, false, &hookYes, false},
      {"delivered", ZRPTI_ACTIVITY_KIND_MEMCPY, true, &hookYes, true},
  };
  tracer* t = tracer::instance();
  auto* ctx = reinterpret_cast<ZRctx_st*>(0xC7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Only the MEMCPY slot is switched between cases; MEMSET is never given a handler.
    t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, c.handler ? &kernelHandler : nullptr);
    t->setKindHook(c.hook);
    zrpti::async_activity_record_t event{};
    event.kind = c.kind;
    event.context = ctx;
    event.correlationId = 31;
    event.commandId = 32;
    zrpti::_event_report_callback(&event, nullptr);
    // kernelHandler always returns a non-null slot, so a set clientRecord means the handler ran.
    EXPECT_EQ(event.clientRecord != nullptr, c.delivered);
    // The refusal line shows the context as lower-case hex.
    const std::string refused = "_event_report_callback is called for kind " +
                                std::to_string(c.kind) + " while handler is null, ctx:0xc7";
    EXPECT_EQ(log.count(refused, 3), c.delivered ? 0u : 1u);
    // The hook is asked only when a handler exists, and its answer is logged as 0 or 1.
    if (c.handler) {
      const bool accepted = c.hook == &hookYes;
      EXPECT_EQ(log.count("isHookCheck, kind:1, context:0xc7, ret:" + std::to_string(accepted), 1),
                1u);
    }
    // Only delivered reports log their correlation and command ids.
    EXPECT_EQ(log.count("co_id: 31, cmd_id:32", 1), c.delivered ? 1u : 0u);
  }
  LogCapture log;
  // A null event is logged and ignored.
  zrpti::_event_report_callback(nullptr, nullptr);
  EXPECT_EQ(log.count("null ptr received in _event_report_callback", 3), 1u);
}

// ---- thread ids ---------------------------------------------------------------------------------

TEST(TracerThreadId, FollowsTheThreadIdType) {
  tracer* t = tracer::instance();
  // A fresh tracer uses type 0, which is pthread_self().
  EXPECT_EQ(t->getThreadIdType(), 0u);
  EXPECT_EQ(t->getThreadId(), static_cast<uint64_t>(pthread_self()));
  // setThreadIdType returns the previous type and whether the processing thread is running.
  auto change = t->setThreadIdType(1);
  EXPECT_EQ(change.previous, 0u);
  EXPECT_FALSE(change.threadRunning);
  EXPECT_EQ(t->getThreadId(), gettidNow());

  // Registering the first activity handler starts the processing thread.
  t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &handlerA);  // starts the thread
  change = t->setThreadIdType(0);
  EXPECT_EQ(change.previous, 1u);
  EXPECT_TRUE(change.threadRunning);
}

TEST(TracerTimestamp, DefaultGeneratorIsTheRealTimeClock) {
  tracer* t = tracer::instance();
  timespec before{}, after{};
  clock_gettime(CLOCK_REALTIME, &before);
  // The default generator gives CLOCK_REALTIME in nanoseconds, so the value falls between the two
  // reads around it.
  const uint64_t now = t->timestamp();
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(now, static_cast<uint64_t>(before.tv_sec) * 1000000000ull + before.tv_nsec);
  EXPECT_LE(now, static_cast<uint64_t>(after.tv_sec) * 1000000000ull + after.tv_nsec);
  t->setTimestampGenerator(&steppingClock);
  EXPECT_EQ(t->getTimestampGenerator(), &steppingClock);
  // Null restores the default generator instead of storing null.
  t->setTimestampGenerator(nullptr);
  EXPECT_EQ(t->getTimestampGenerator(), &zrpti::_defaultTimestampGenerator);
}

}  // namespace
