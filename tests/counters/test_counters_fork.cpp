// fork while other threads are inside counter and range-profiler calls: every
// child, forked at whatever point those threads' loops have reached, uses each
// family (range profiler, event domains, groups, kernel-replay reads, perf
// counters, the read-out, metrics) and ends the session, under a deadline. A
// child that finds one of the library's locks held by a thread it does not
// have hangs there and fails the case.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../core/fork_test_util.h"
#include "../profiler/session_testing.h"
#include "event_test_support.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_events.h"
#include "zrpti/zrpti_metrics.h"
#include "zrpti/zrpti_perf_counters.h"
#include "zrpti_testing.h"

namespace zrpti::testing {
namespace {

constexpr int kChildren = 100;
constexpr unsigned kChildSeconds = 3;  // alarm(): a hung child dies of SIGALRM
constexpr uint32_t kPerfDomain = 2;

// What a parent sets up: a session with user ranges and user replay, a
// disabled group the threads change, a group in kernel-replay mode, perf
// counters configured and enabled, a read-out configuration.
struct Counters {
  std::unique_ptr<exact_alloc_t> image = headerImage(1 << 16);
  ZRpti_EventGroup changing = nullptr;
  ZRpti_EventGroup replayed = nullptr;

  // Call with ASSERT_NO_FATAL_FAILURE.
  void setUp() {
    ASSERT_EQ(beginSession(image->data(), image->size(), ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER),
              ZRPTI_SUCCESS);
    ASSERT_EQ(setConfig(configBytes({{{kPerfDomain, {1}}}})), ZRPTI_SUCCESS);
    changing = MakeGroup({"active_warps"}, FakeContext(1));
    replayed = MakeGroup({"active_warps"}, FakeContext(2));
    ASSERT_EQ(zrptiEnableKernelReplayMode(FakeContext(2)), ZRPTI_SUCCESS);
    uint64_t counts[] = {2};
    uint32_t domains[] = {kPerfDomain};
    uint32_t ids[] = {1, 2};
    uint32_t* lists[] = {ids};
    ASSERT_EQ(zrptiConfigsPerfCounter(domains, counts, lists, 1), ZRPTI_SUCCESS);
    ASSERT_EQ(zrptiEnablePerfCounter(kPerfDomain), ZRPTI_SUCCESS);
    profiler_config_t config = {{"x", {0, kPerfDomain, {1}}}};
    ASSERT_EQ(zrptiProfilerConfigLoad(&config), ZRPTI_SUCCESS);
  }
};

// Reads one event of one instance of the perf-counter domain on DPC 0.
ZRptiResult readPerfCounter() {
  uint32_t id = 1;
  uint8_t dpc = 0;
  uint64_t value = 0;
  return zrptiReadPerfCounter(kPerfDomain, 1, &id, 1, &dpc, 1, &value);
}

ZRptiResult readReplayed(ZRpti_EventGroup g) {
  uint64_t values[64];
  size_t size = sizeof values;
  return zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("active_warps"), &size,
                                  values);
}

// Threads that keep the library's locks busy, many of them across calls into
// the runtime stand-in, whose own fork handlers run after the library's.
class Busy {
 public:
  explicit Busy(const Counters& c) {
    // The session's lock, the creation lock and the groups lock.
    threads_.emplace_back([this] {
      uint32_t n = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        EXPECT_EQ(isPassCollected().rc, ZRPTI_SUCCESS);
        EXPECT_EQ(zrptiEventDomainGetNumEvents(2, &n), ZRPTI_SUCCESS);
        rounds_.fetch_add(1, std::memory_order_relaxed);
      }
    });
    // The session's own lock, taken under the session's: the read-out into
    // the image, and now and then a new configuration (the session keeps
    // every one it replaced).
    threads_.emplace_back([this] {
      const std::string config = configBytes({{{kPerfDomain, {1}}}});
      for (int i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
        uint64_t size = 0;
        EXPECT_EQ(readOut(&size), ZRPTI_SUCCESS);
        if (i % 64 == 0) {
          EXPECT_EQ(setConfig(config), ZRPTI_SUCCESS);
        }
      }
    });
    // A group's events and counters locks, and the replay buffers' lock.
    threads_.emplace_back([this, changing = c.changing, replayed = c.replayed] {
      const uint32_t extra = EventId("shared_load");
      for (int i = 0; !stop_.load(std::memory_order_relaxed);) {
        EXPECT_EQ(zrptiEventGroupAddEvent(changing, extra), ZRPTI_SUCCESS);
        uint32_t count = 0;
        size_t size = sizeof count;
        EXPECT_EQ(
            zrptiEventGroupGetAttribute(changing, ZRPTI_EVENT_GROUP_ATTR_NUM_EVENTS, &size, &count),
            ZRPTI_SUCCESS);
        EXPECT_EQ(zrptiEventGroupRemoveEvent(changing, extra), ZRPTI_SUCCESS);
        // No launch made a buffer. Each refusal writes a log line: now and then.
        if (++i % 16 == 0) {
          EXPECT_EQ(readReplayed(replayed), ZRPTI_ERROR_NOT_READY);
        }
      }
    });
    // The perf-counter, configuration and records locks. Each runtime call
    // is journalled by the stand-in for good, so this one pauses a little.
    threads_.emplace_back([this] {
      Json::Value records;
      for (int i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
        EXPECT_EQ(readPerfCounter(), ZRPTI_SUCCESS);
        if (i % 8 == 0) {
          EXPECT_EQ(zrptiAllProfilerGet(), ZRPTI_SUCCESS);
        }
        for (int k = 0; k < 16; ++k) {
          EXPECT_EQ(zrptiProfilerProcessGet(&records), ZRPTI_SUCCESS);
          records = Json::Value();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  ~Busy() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& t : threads_) t.join();
  }
  bool running() const { return rounds_.load(std::memory_order_relaxed) > 0; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::vector<std::thread> threads_;
};

// What every child does: each family once, then the session ends.
int useEveryFamily(const Counters& c) {
  CHILD_CHECK(isPassCollected().rc == ZRPTI_SUCCESS);
  uint32_t n = 0;
  CHILD_CHECK(zrptiEventDomainGetNumEvents(2, &n) == ZRPTI_SUCCESS && n != 0);

  ZRpti_EventGroup g = nullptr;
  CHILD_CHECK(zrptiEventGroupCreate(FakeContext(3), &g, 0) == ZRPTI_SUCCESS);
  CHILD_CHECK(zrptiEventGroupAddEvent(g, EventId("active_warps")) == ZRPTI_SUCCESS);
  CHILD_CHECK(zrptiEventGroupEnable(g) == ZRPTI_SUCCESS);
  uint64_t values[64];
  size_t size = sizeof values;
  CHILD_CHECK(zrptiEventGroupReadEvent(g, ZRPTI_EVENT_READ_FLAG_NONE, EventId("active_warps"),
                                       &size, values) == ZRPTI_SUCCESS);
  CHILD_CHECK(zrptiEventGroupDisable(g) == ZRPTI_SUCCESS);
  CHILD_CHECK(zrptiEventGroupDestroy(g) == ZRPTI_SUCCESS);
  CHILD_CHECK(zrptiEventGroupAddEvent(c.changing, EventId("shared_load")) == ZRPTI_SUCCESS);
  CHILD_CHECK(readReplayed(c.replayed) == ZRPTI_ERROR_NOT_READY);

  CHILD_CHECK(readPerfCounter() == ZRPTI_SUCCESS);
  CHILD_CHECK(zrptiAllProfilerGet() == ZRPTI_SUCCESS);
  Json::Value records;
  CHILD_CHECK(zrptiProfilerProcessGet(&records) == ZRPTI_SUCCESS && !records.empty());

  uint32_t metrics = 0;
  CHILD_CHECK(zrptiGetNumMetrics(&metrics) == ZRPTI_SUCCESS && metrics != 0);

  uint64_t imageSize = 0;
  CHILD_CHECK(readOut(&imageSize) == ZRPTI_SUCCESS);
  CHILD_CHECK(endSession() == ZRPTI_SUCCESS);
  return 0;
}

TEST(CountersFork, EveryChildUsesEveryFamilyWhileThreadsAreInsideCalls) {
  Counters counters;
  ASSERT_NO_FATAL_FAILURE(counters.setUp());
  int failures = 0;
  {
    Busy busy(counters);
    ASSERT_TRUE(eventually([&] { return busy.running(); }));
    for (int i = 0; i < kChildren && failures < 3; ++i) {
      const ForkResult r =
          runForkedUnderAlarm([&] { return useEveryFamily(counters); }, kChildSeconds);
      EXPECT_TRUE(r.ok()) << "child " << i << ": " << r.describe();
      if (!r.ok()) ++failures;
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
    }
  }
  // The parent goes on as before.
  EXPECT_EQ(useEveryFamily(counters), 0);
}

// The counter context is made by the first call that needs it, under its
// creation lock: children forked while another thread makes it find it whole
// and use it.
TEST(CountersFork, ChildrenForkedWhileTheContextIsMadeUseIt) {
  std::atomic<bool> forked{false};
  std::thread maker([&] {
    uint32_t n = 0;
    EXPECT_EQ(zrptiEventDomainGetNumEvents(2, &n), ZRPTI_SUCCESS);
    // Alive until the last fork: ThreadSanitizer reports a thread that ended
    // unjoined before a fork as leaked in the child.
    while (!forked.load()) std::this_thread::yield();
  });
  // The module information is asked for early in the making; the dictionaries
  // and formulas take a millisecond or so after it.
  while (zrsimJournalCountSlot(kZrGetModuleInfo) == 0) std::this_thread::yield();
  std::vector<pid_t> children;
  for (int i = 0; i < 5; ++i) {
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      alarm(kChildSeconds);
      uint32_t n = 0;
      ZRpti_EventGroup g = nullptr;
      const bool ok = zrptiEventDomainGetNumEvents(2, &n) == ZRPTI_SUCCESS && n != 0 &&
                      zrptiEventGroupCreate(FakeContext(), &g, 0) == ZRPTI_SUCCESS &&
                      zrptiEventGroupDestroy(g) == ZRPTI_SUCCESS;
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  forked.store(true);
  maker.join();
  for (pid_t pid : children) {
    const ForkResult r = waitForChild(pid, std::chrono::seconds(kChildSeconds * 4));
    EXPECT_TRUE(r.ok()) << "child " << pid << ": " << r.describe();
  }
}

}  // namespace
}  // namespace zrpti::testing
