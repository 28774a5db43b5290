// The processing thread: triggers handled in posting order by the right
// handler, synchronous callers released only by their own trigger, and the
// flush-period deadline.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zrpti_tracer.h"
#include "core/zrpti_tracer_testing.h"
#include "zrpti_private_counters.h"
#include "zrpti_testing.h"

namespace {

using zrpti::activity_buffer_mgr_t;
using zrpti::tracer;
using zrpti::trigger_type_t;
using zrpti::testing::eventually;
using zrpti::testing::LogCapture;

void* memcpyHandler(const void*) { return nullptr; }

// Buffer managers are opaque here: a tag's address stands for one buffer.
char g_tags[64];
std::shared_ptr<activity_buffer_mgr_t> buffer(int tag) {
  return std::shared_ptr<activity_buffer_mgr_t>(
      reinterpret_cast<activity_buffer_mgr_t*>(&g_tags[tag]), [](activity_buffer_mgr_t*) {});
}
int tagOf(const std::shared_ptr<activity_buffer_mgr_t>& mgr) {
  return static_cast<int>(reinterpret_cast<char*>(mgr.get()) - g_tags);
}

// Starts the processing thread of a fresh tracer with the given flush handlers.
tracer* startedTracer(zrpti::RecordFlushHandler record, zrpti::DoneListFlushHandler doneList) {
  tracer* t = tracer::instance();
  t->setRecordFlushHandler(record);
  t->setDoneListFlushHandler(doneList);
  EXPECT_EQ(t->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY, &memcpyHandler), ZRPTI_SUCCESS);
  return t;
}

// ---- the deadline -------------------------------------------------------------------------------

TEST(FlushDeadline, AbsoluteTimeWithNanosecondsCarried) {
  struct Case {
    time_t sec;
    long nsec;
    uint32_t periodMs;
    time_t expectedSec;
    long expectedNsec;
  };
  const Case cases[] = {
      {100, 0, 1500, 101, 500000000},
      {100, 600000000, 1500, 102, 100000000},  // carry into the seconds
      {100, 999999999, 1500, 102, 499999999},
      {100, 500000000, 500, 101, 0},  // exactly one second of nanoseconds
      {100, 0, 5000, 105, 0},
      {100, 999999999, 5000, 105, 999999999},
      {1700000000, 123456789, 1, 1700000000, 124456789},
      {100, 250, 0, 100, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sec) + "." + std::to_string(c.nsec) + " + " +
                 std::to_string(c.periodMs) + "ms");
    const timespec deadline = zrpti::flushDeadline({c.sec, c.nsec}, c.periodMs);
    EXPECT_EQ(deadline.tv_sec, c.expectedSec);
    EXPECT_EQ(deadline.tv_nsec, c.expectedNsec);
  }
}

// ---- dispatch -----------------------------------------------------------------------------------

std::mutex g_seenMutex;
std::vector<std::string> g_seen;
void note(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_seenMutex);
  g_seen.push_back(what);
}
std::vector<std::string> takeSeen() {
  std::lock_guard<std::mutex> lock(g_seenMutex);
  return std::move(g_seen);
}
void recordFlush(std::shared_ptr<activity_buffer_mgr_t> mgr) {
  note("record:" + std::to_string(tagOf(mgr)));
}
void doneListFlush() { note("done"); }

TEST(ProcessingThread, BeforeTheThreadExistsInformFlushDoesNothing) {
  tracer* t = tracer::instance();
  t->setDoneListFlushHandler(&doneListFlush);
  t->informFlush(nullptr, true, zrpti::TRIGGER_BARRIER);  // returns at once
  t->informFlush(buffer(1), true, zrpti::TRIGGER_BUFFER_FULL);
  EXPECT_EQ(t->pendingTriggers(), 0u);
  EXPECT_FALSE(t->processThreadRunning());
  EXPECT_TRUE(takeSeen().empty());
}

TEST(ProcessingThread, EachTriggerTypeRunsItsHandler) {
  struct Case {
    int type;
    bool withBuffer;
    const char* expected;  // "" when no handler runs
  };
  // clang-format off
  const Case cases[] = {
      {1, true, "record:1"}, {2, true, "record:2"}, {4, true, "record:4"}, {5, true, "record:5"},
      {1, false, ""},  // the handler line is logged, but there is nothing to deliver
      {3, false, "done"}, {6, false, "done"},
      {8, false, ""}, {0, false, ""}, {9, false, ""},  // barrier, empty and unknown types: nothing
  };
  // clang-format on
  LogCapture log;
  tracer* t = startedTracer(&recordFlush, &doneListFlush);
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    log.clear();
    t->informFlush(c.withBuffer ? buffer(c.type) : nullptr, true,
                   static_cast<trigger_type_t>(c.type));
    const auto seen = takeSeen();
    EXPECT_EQ(seen, std::string(c.expected).empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.expected});
    // Type 0 lines also come from the empty pass after each wake-up.
    const size_t wakeLines = log.count("wake up by informFlush, type:" + std::to_string(c.type), 1);
    if (c.type == 0)
      EXPECT_GE(wakeLines, 1u);
    else
      EXPECT_EQ(wakeLines, 1u);
    EXPECT_EQ(log.count("inform need sync", 1), 1u);
    const bool recordType = c.type == 1 || c.type == 2 || c.type == 4 || c.type == 5;
    EXPECT_EQ(log.count("activity records flush handler:0x", 1), recordType ? 1u : 0u);
  }
}

// A trigger queued without a wake-up keeps its place: the next wake-up, a
// later trigger's or its own, handles it before whatever follows.
TEST(ProcessingThread, TriggerQueuedWithoutWakeUpKeepsItsPlace) {
  tracer* t = startedTracer(&recordFlush, &doneListFlush);
  ASSERT_TRUE(t->queueTrigger(buffer(1), zrpti::TRIGGER_BUFFER_FULL));
  t->informFlush(buffer(2), true, zrpti::TRIGGER_BUFFER_FULL);
  EXPECT_EQ(takeSeen(), (std::vector<std::string>{"record:1", "record:2"}));

  ASSERT_TRUE(t->queueTrigger(buffer(3), zrpti::TRIGGER_BUFFER_FULL));
  t->wakeProcessingThread();
  std::vector<std::string> seen;
  EXPECT_TRUE(eventually([&] {
    for (std::string& s : takeSeen()) seen.push_back(std::move(s));
    return !seen.empty();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"record:3"});
}

// Deliveries are background work: the thread never takes the CPU of the
// application thread that woke it.
TEST(ProcessingThread, DeliversAsBatchWork) {
  static std::atomic<int> policy{-1};
  tracer* t = startedTracer(
      [](std::shared_ptr<activity_buffer_mgr_t>) { policy.store(sched_getscheduler(0)); },
      &doneListFlush);
  t->informFlush(buffer(1), true, zrpti::TRIGGER_BUFFER_FULL);
  EXPECT_EQ(policy.load(), SCHED_BATCH);
}

TEST(ProcessingThread, MissingHandlersAreLoggedAsErrors) {
  LogCapture log;
  tracer* t = startedTracer(nullptr, nullptr);
  t->informFlush(buffer(1), true, zrpti::TRIGGER_BUFFER_FULL);
  t->informFlush(nullptr, true, zrpti::TRIGGER_DONE_LIST);
  EXPECT_EQ(log.count("activity record flush handler is null", 4), 1u);
  EXPECT_EQ(log.count("COND_INFORM | done buffer list flush handler is null", 4), 1u);
}

// ---- synchronous callers ------------------------------------------------------------------------

std::atomic<int> g_handled{0};
void slowCountingFlush(std::shared_ptr<activity_buffer_mgr_t>) {
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  g_handled.fetch_add(1);
}

TEST(ProcessingThread, BarrierReturnsOnlyAfterEveryEarlierTrigger) {
  tracer* t = startedTracer(&slowCountingFlush, nullptr);
  constexpr int kPerRound = 5;
  for (int round = 1; round <= 200; ++round) {
    for (int i = 0; i < kPerRound; ++i)
      t->informFlush(buffer(i), false, zrpti::TRIGGER_BUFFER_FULL);
    t->informFlush(nullptr, true, zrpti::TRIGGER_BARRIER);
    ASSERT_EQ(g_handled.load(), round * kPerRound) << "round " << round;
  }
}

// Tag 0 blocks the thread until both callers have queued their triggers; tag 1
// is quick, tag 2 slow. The broadcast for 1 must not release the caller of 2.
std::atomic<tracer*> g_tracer{nullptr};
std::atomic<bool> g_handledTag[3];
std::atomic<bool> g_blockerRunning{false};
void orderedFlush(std::shared_ptr<activity_buffer_mgr_t> mgr) {
  const int tag = tagOf(mgr);
  if (tag == 0) {
    g_blockerRunning = true;
    while (g_tracer.load()->pendingTriggers() < 2) std::this_thread::yield();
  } else if (tag == 2) {
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
  }
  g_handledTag[tag] = true;
}

TEST(ProcessingThread, ConcurrentSyncCallersEachWaitForTheirOwnTrigger) {
  tracer* t = startedTracer(&orderedFlush, nullptr);
  g_tracer = t;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    for (auto& handled : g_handledTag) handled = false;
    g_blockerRunning = false;
    t->informFlush(buffer(0), false, zrpti::TRIGGER_BUFFER_FULL);
    while (!g_blockerRunning.load()) std::this_thread::yield();
    std::thread quick([&] {
      t->informFlush(buffer(1), true, zrpti::TRIGGER_BUFFER_FULL);
      EXPECT_TRUE(g_handledTag[1].load());
    });
    // The slow trigger is posted after the quick one; the blocker holds the
    // thread until both are queued.
    while (t->pendingTriggers() < 1) std::this_thread::yield();
    std::thread slow([&] {
      t->informFlush(buffer(2), true, zrpti::TRIGGER_BUFFER_FULL);
      EXPECT_TRUE(g_handledTag[2].load());
    });
    quick.join();
    slow.join();
  }
}

void barrierFromProcessingThread() {
  g_tracer.load()->informFlush(nullptr, true, zrpti::TRIGGER_BARRIER);
  g_handled.fetch_add(1);
}

TEST(ProcessingThread, SyncTriggerFromTheThreadItselfIsQueuedWithoutWaiting) {
  LogCapture log;
  tracer* t = startedTracer(nullptr, &barrierFromProcessingThread);
  g_tracer = t;
  t->informFlush(nullptr, true, zrpti::TRIGGER_DONE_LIST);
  EXPECT_EQ(g_handled.load(), 1);
  EXPECT_EQ(log.count("informFlush on the processing thread: trigger 8 queued without waiting", 3),
            1u);
  t->informFlush(nullptr, true, zrpti::TRIGGER_BARRIER);  // the queued barrier ran too
}

// ---- flush period -------------------------------------------------------------------------------

std::atomic<int> g_periodicFlushes{0};
void periodicDoneList() { g_periodicFlushes.fetch_add(1); }

TEST(ProcessingThread, FlushPeriodWakesTheThreadWithoutTriggers) {
  LogCapture log;
  tracer* t = startedTracer(nullptr, &periodicDoneList);
  t->setFlushPeriod(1);
  t->informFlush(nullptr, false, zrpti::TRIGGER_PERIOD_SET);
  // Deliveries keep coming with no further trigger.
  ASSERT_TRUE(eventually([] { return g_periodicFlushes.load() >= 5; }));
  EXPECT_GE(log.count("COND_TIMEOUT", 1), 3u);
  EXPECT_GE(log.count("done buffer list flush handler:0x", 1), 3u);
  t->setFlushPeriod(0);
}

// The thread, asleep while no period is set, wakes to find a period set and a
// trigger already queued, whose wake-up is the one it woke from (a trigger's
// wake-up that came before the wait is lost): it handles the trigger now,
// not after a wait of the whole period.
std::atomic<pid_t> g_processingTid{0};
void recordFlushNotingThread(std::shared_ptr<activity_buffer_mgr_t> mgr) {
  g_processingTid.store(gettid());
  recordFlush(std::move(mgr));
}

// Whether a thread of this process is asleep (state S: it waits).
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name = line.rfind(')');  // the state follows the command name
  return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

TEST(ProcessingThread, APeriodSetWhileAsleepHoldsNoQueuedTriggerBack) {
  tracer* t = startedTracer(&recordFlushNotingThread, &doneListFlush);
  t->informFlush(buffer(1), true, zrpti::TRIGGER_BUFFER_FULL);
  ASSERT_EQ(takeSeen(), std::vector<std::string>{"record:1"});
  // The thread sleeps without a deadline.
  ASSERT_TRUE(eventually([] { return asleep(g_processingTid.load()); }));
  ASSERT_TRUE(t->queueTrigger(buffer(2), zrpti::TRIGGER_BUFFER_FULL));
  t->setFlushPeriod(3600 * 1000);
  t->wakeProcessingThread();
  std::vector<std::string> seen;
  EXPECT_TRUE(eventually([&] {
    for (std::string& s : takeSeen()) seen.push_back(std::move(s));
    return !seen.empty();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"record:2"});
  t->setFlushPeriod(0);
}

}  // namespace
