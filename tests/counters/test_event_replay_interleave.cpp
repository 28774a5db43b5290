// Kernel-replay launches of one group whose hooks interleave. The runtime
// stand-in calls a test's gate on the launching thread before every hook
// (zrsimSetHookGate); here a script steps each launch hook by hook, with
// client calls between hooks, while the other launches are held. Afterwards a
// read of the group answers the values of the one launch that read them into
// the buffer its own alloc hook made, for a group its own enable hook enabled,
// or "nothing collected" (ZRPTI_ERROR_NOT_READY): never an older launch's
// values, never those of a launch whose enable hook was refused. The launch
// after the script collects the group again: every launch stopped the block
// it started, and no other.
// Run under ThreadSanitizer (label threads); every case in a process of its
// own, as the library's state is process-wide.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../core/fork_test_util.h"
#include "../profiler/session_testing.h"
#include "event_test_support.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_events.h"

namespace zrpti::testing {
namespace {

constexpr auto kWait = std::chrono::seconds(30);
constexpr char kNothing = '-';

uint64_t TicksOf(char launch) { return 3 + 2 * static_cast<uint64_t>(launch - 'A'); }

// What a forked child checks once its copy of the launching thread has run
// the launch to its end. Written under the stepper's lock before that thread
// forks; in the child only that thread runs, and nothing else touches these.
struct child_t {
  ZRpti_EventGroup group = nullptr;
  char collects = kNothing;
  std::vector<uint64_t> read;  // what the child's launch read
};
child_t g_child;
thread_local bool t_inChild = false;

// Plain calls only: no test framework in the child.
int ChildVerdict() {
  uint32_t id = 0;
  size_t size = sizeof id;
  if (zrptiEventGroupGetAttribute(g_child.group, ZRPTI_EVENT_GROUP_ATTR_EVENTS, &size, &id) !=
      ZRPTI_SUCCESS)
    return 10;
  std::vector<uint64_t> values(AsGroup(g_child.group)->getBloundInstanceCount(), kUnwritten);
  size = values.size() * sizeof(uint64_t);
  const ZRptiResult r =
      zrptiEventGroupReadEvent(g_child.group, ZRPTI_EVENT_READ_FLAG_NONE, id, &size, values.data());
  if (g_child.collects == kNothing) return r == ZRPTI_ERROR_NOT_READY ? 0 : 11;
  if (r != ZRPTI_SUCCESS) return 12;
  return !g_child.read.empty() && values == g_child.read ? 0 : 13;
}

// Runs launches A, B, C ... of `ctx` on threads of their own, each held
// before every hook until step() lets that one hook run.
class Stepper {
 public:
  Stepper(ZRctx_st* ctx, ZRpti_EventGroup group) : ctx_(ctx), group_(group) {
    zrsimSetHookGate(&Stepper::gate, this);
  }
  ~Stepper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      freeRun_ = true;
    }
    changed_.notify_all();
    for (auto& [name, l] : launches_)
      if (l.thread.joinable()) l.thread.join();
    zrsimSetHookGate(nullptr, nullptr);
  }

  void setGroup(ZRpti_EventGroup group) {
    std::lock_guard<std::mutex> lock(mutex_);
    group_ = group;
  }

  // Lets launch `name` (started now if new) run its next hook, which must be
  // `kind`, and waits until it is held before the one after or has ended.
  ::testing::AssertionResult step(char name, uint32_t kind) {
    std::unique_lock<std::mutex> lock(mutex_);
    launch_t& l = launch(name);
    if (auto held = waitHeld(lock, name, l); !held) return held;
    if (l.kind != kind)
      return ::testing::AssertionFailure()
             << name << " is before hook " << l.kind << ", not " << kind;
    const uint64_t holds = l.holds;
    l.go = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, kWait, [&] { return l.done || (l.held && l.holds > holds); }))
      return ::testing::AssertionFailure() << name << " never came out of hook " << kind;
    return ::testing::AssertionSuccess();
  }

  // The thread of launch `name` forks where it is held: the child goes on
  // with that launch alone, and ends with ChildVerdict() as its exit code.
  ::testing::AssertionResult fork(char name, char childCollects) {
    std::unique_lock<std::mutex> lock(mutex_);
    launch_t& l = launch(name);
    if (auto held = waitHeld(lock, name, l); !held) return held;
    g_child = child_t{group_, childCollects, {}};
    l.forkNow = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, kWait, [&] { return l.child != 0; }))
      return ::testing::AssertionFailure() << name << " did not fork";
    if (l.child < 0) return ::testing::AssertionFailure() << "fork failed";
    return ::testing::AssertionSuccess();
  }

  // Every launch ran to its end, and every child passed.
  ::testing::AssertionResult finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto& [name, l] : launches_) {
      if (!changed_.wait_for(lock, kWait, [&] { return l.done; }))
        return ::testing::AssertionFailure() << name << " did not run to its end";
    }
    lock.unlock();
    for (auto& [name, l] : launches_) {
      l.thread.join();
      if (l.child <= 0) continue;
      const ForkResult r = waitForChild(l.child, kWait);
      if (!r.ok())
        return ::testing::AssertionFailure() << "child of " << name << ": " << r.describe();
    }
    return ::testing::AssertionSuccess();
  }

  // What the group's block held right after launch `name`'s read hook.
  std::vector<uint64_t> readBy(char name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return launches_[name].read;
  }

 private:
  struct launch_t {
    std::thread thread;
    bool held = false;  // before hook `kind`
    bool done = false;
    uint32_t kind = 0;
    uint64_t holds = 0;
    bool go = false;
    bool forkNow = false;
    pid_t child = 0;
    std::vector<uint64_t> read;
  };

  static inline thread_local launch_t* t_launch = nullptr;

  // mutex_ held.
  launch_t& launch(char name) {
    const auto [it, made] = launches_.try_emplace(name);
    launch_t& l = it->second;
    if (made) {
      l.thread = std::thread([this, &l, name] {
        t_launch = &l;
        const std::string kernel(1, name);
        zrsimLaunchKernel(ctx_, kernel.c_str(), TicksOf(name));
        if (t_inChild) _exit(ChildVerdict());
        std::lock_guard<std::mutex> lock(mutex_);
        l.done = true;
        l.held = false;
        changed_.notify_all();
      });
    }
    return l;
  }

  ::testing::AssertionResult waitHeld(std::unique_lock<std::mutex>& lock, char name, launch_t& l) {
    if (!changed_.wait_for(lock, kWait, [&] { return l.held || l.done; }))
      return ::testing::AssertionFailure() << name << " never reached a hook";
    if (l.done) return ::testing::AssertionFailure() << name << " has ended";
    return ::testing::AssertionSuccess();
  }

  static void gate(uint32_t kind, int after, void* user) {
    if (t_inChild) {
      if (after != 0 && kind == ZRSIM_HOOK_READ) g_child.read = BlockValues(g_child.group);
      return;
    }
    launch_t* l = t_launch;
    if (l == nullptr) return;  // a launch of the test's own thread
    auto& self = *static_cast<Stepper*>(user);
    std::unique_lock<std::mutex> lock(self.mutex_);
    if (after != 0) {
      if (kind == ZRSIM_HOOK_READ) l->read = BlockValues(self.group_);
      return;
    }
    if (self.freeRun_) return;
    l->held = true;
    l->kind = kind;
    ++l->holds;
    self.changed_.notify_all();
    for (;;) {
      self.changed_.wait(lock, [&] { return l->go || l->forkNow || self.freeRun_; });
      if (!l->forkNow) break;
      l->forkNow = false;
      lock.unlock();
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Alone: the rest of the launch runs unheld.
        t_inChild = true;
        alarm(10);
        return;
      }
      lock.lock();
      l->child = pid < 0 ? -1 : pid;
      self.changed_.notify_all();
    }
    l->go = false;
    l->held = false;
  }

  ZRctx_st* const ctx_;
  std::mutex mutex_;
  std::condition_variable changed_;
  ZRpti_EventGroup group_;  // guarded by mutex_
  bool freeRun_ = false;
  std::map<char, launch_t> launches_;
};

uint32_t HookKind(const std::string& name) {
  static const std::map<std::string, uint32_t> kinds = {{"create", ZRSIM_HOOK_CREATE},
                                                        {"alloc", ZRSIM_HOOK_ALLOC},
                                                        {"enable", ZRSIM_HOOK_ENABLE},
                                                        {"read", ZRSIM_HOOK_READ},
                                                        {"disable", ZRSIM_HOOK_DISABLE}};
  const auto it = kinds.find(name);
  return it == kinds.end() ? ~0u : it->second;
}

unsigned long _acceptAnything(void*) { return 0; }

// The script, one step a word:
//   A.create .. A.disable  launch A runs that hook (A, B and C count 3, 5
//                          and 7 ticks; each starts at its first step)
//   A.fork                 A's thread forks where it is held; the child runs
//                          A's launch to its end alone
//   other                  a kernel of a context not in replay runs (every
//                          enabled block counts 11 ticks)
//   take, giveback         the range profiler takes the runtime's hooks
//                          (profiling with automatic ranges in kernel replay)
//                          and gives them back (profiling disabled, session
//                          ended; after the script's read at the latest)
//   replayoff, replayon    kernel replay turned off, on, for the context
//   renew                  the group destroyed, a new one of the same event
//                          enabled for replay in its place
//   refuse                 every later launch's create hook refuses its list
struct interleaving_t {
  const char* name;
  const char* script;
  // Whose read a read answers at the end; kNothing: ZRPTI_ERROR_NOT_READY.
  char collects;
  // The same in the child of a fork.
  char childCollects = kNothing;
  // Whether launches after the script still run the group protocol.
  bool resumes = true;
};

void PrintTo(const interleaving_t& c, std::ostream* os) { *os << c.script; }

class ReplayInterleaving : public ::testing::TestWithParam<interleaving_t> {};

TEST_P(ReplayInterleaving, ReadAnswersOnlyTheLaunchThatMeasuredIntoItsOwnBuffer) {
  const interleaving_t& c = GetParam();
  ZRctx_st* ctx = FakeContext();
  ZRpti_EventGroup g = ReplayGroup(ctx, "active_warps");  // domain 2
  std::unique_ptr<exact_alloc_t> image;
  bool profiling = false;
  {
    Stepper stepper(ctx, g);
    std::istringstream words(c.script);
    for (std::string word; words >> word;) {
      SCOPED_TRACE(word);
      if (word.size() > 2 && word[1] == '.') {
        const std::string hook = word.substr(2);
        if (hook == "fork") {
          ASSERT_TRUE(stepper.fork(word[0], c.childCollects));
        } else {
          ASSERT_NE(HookKind(hook), ~0u);
          ASSERT_TRUE(stepper.step(word[0], HookKind(hook)));
        }
      } else if (word == "other") {
        ASSERT_EQ(zrsimLaunchKernel(FakeContext(9), "other", 11), 0u);
      } else if (word == "take") {
        image = headerImage(1 << 20);
        ASSERT_EQ(beginSession(image->data(), 1 << 20, ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL),
                  ZRPTI_SUCCESS);
        ASSERT_EQ(setConfig(configBytes({{{6, {19}}}})), ZRPTI_SUCCESS);
        ASSERT_EQ(enableProfiling(), ZRPTI_SUCCESS);
        profiling = true;
      } else if (word == "giveback") {
        ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
        ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
        profiling = false;
      } else if (word == "replayoff") {
        ASSERT_EQ(zrptiDisableKernelReplayMode(ctx), ZRPTI_SUCCESS);
      } else if (word == "replayon") {
        ASSERT_EQ(zrptiEnableKernelReplayMode(ctx), ZRPTI_SUCCESS);
      } else if (word == "renew") {
        ASSERT_EQ(zrptiEventGroupDestroy(g), ZRPTI_SUCCESS);
        g = ReplayGroup(ctx, "active_warps");
        stepper.setGroup(g);
      } else if (word == "refuse") {
        Context::getInstance()->registerEnableHook(&_acceptAnything, nullptr);
      } else {
        FAIL() << "no such step";
      }
    }
    ASSERT_TRUE(stepper.finish());

    if (c.collects == kNothing) {
      ExpectNotCollected(g);
    } else {
      const std::vector<uint64_t> expected = stepper.readBy(c.collects);
      ASSERT_FALSE(expected.empty()) << c.collects << " never read";
      const read_t r = ReadFirstEvent(g);
      EXPECT_EQ(r.result, ZRPTI_SUCCESS);
      EXPECT_EQ(r.values, expected);
    }
  }
  if (!c.resumes) return;
  if (profiling) {  // the range profiler stops: launches replay the group again
    ASSERT_EQ(disableProfiling(), ZRPTI_SUCCESS);
    ASSERT_EQ(endSession(), ZRPTI_SUCCESS);
  }
  ASSERT_EQ(zrsimLaunchKernel(ctx, "next", 13), 1u);
  ExpectCollected(g);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ReplayInterleaving,
    ::testing::Values(
        interleaving_t{"OneLaunch", "A.create A.alloc A.enable A.read A.disable", 'A'},
        interleaving_t{"OneAfterTheOther",
                       "A.create A.alloc A.enable A.read A.disable "
                       "B.create B.alloc B.enable B.read B.disable",
                       'B'},
        // The newer launch's enable hook is refused (the older one holds the
        // domain), and its alloc hook replaced the older one's buffer: neither
        // collects, whatever counted in between.
        interleaving_t{"NewerHeldBeforeDisableOlderReadsLast",
                       "A.create A.alloc A.enable B.create B.alloc B.enable B.read other "
                       "A.read A.disable B.disable",
                       kNothing},
        interleaving_t{"BothHeldBeforeTheirReads",
                       "A.create A.alloc A.enable B.create B.alloc B.enable "
                       "A.read A.disable B.read B.disable",
                       kNothing},
        interleaving_t{"NewerRunsToItsEndBeforeTheOlderRead",
                       "A.create A.alloc A.enable B.create B.alloc B.enable B.read B.disable "
                       "A.read A.disable",
                       kNothing},
        interleaving_t{"NewerRunsToItsEndBeforeTheOlderEnable",
                       "A.create A.alloc B.create B.alloc B.enable B.read B.disable "
                       "A.enable A.read A.disable",
                       'B'},
        // Two create hooks before the alloc hooks: each launch allocates for
        // its own passes, and the launch whose alloc hook came last collects,
        // whichever runs the rest first.
        interleaving_t{"CreatesThenAllocsNewerRunsOnFirst",
                       "A.create B.create A.alloc B.alloc B.enable B.read B.disable "
                       "A.enable A.read A.disable",
                       'B'},
        interleaving_t{"CreatesThenAllocsOlderRunsOnFirst",
                       "A.create B.create A.alloc B.alloc A.enable A.read A.disable "
                       "B.enable B.read B.disable",
                       'B'},
        interleaving_t{"CreatesThenAllocsSwappedNewerRunsOnFirst",
                       "A.create B.create B.alloc A.alloc B.enable B.read B.disable "
                       "A.enable A.read A.disable",
                       'A'},
        interleaving_t{"CreatesThenAllocsSwappedOlderRunsOnFirst",
                       "A.create B.create B.alloc A.alloc A.enable A.read A.disable "
                       "B.enable B.read B.disable",
                       'A'},
        // The newest launch measured nothing: the older one's buffer is gone.
        interleaving_t{"NewerCreateHookRefused",
                       "A.create A.alloc A.enable refuse C.create A.read A.disable", kNothing,
                       kNothing, false},
        // The range profiler holds the hardware from the take on: a launch
        // that began before collects nothing after it, and touches no block.
        interleaving_t{"RangeProfilerTakesTheHooksBeforeTheAlloc",
                       "A.create take A.alloc A.enable A.read A.disable", kNothing},
        interleaving_t{"RangeProfilerTakesTheHooksBeforeTheRead",
                       "A.create A.alloc A.enable take A.read A.disable", kNothing},
        interleaving_t{"RangeProfilerTakesAndGivesBackBeforeTheAlloc",
                       "A.create take giveback A.alloc A.enable A.read A.disable", kNothing},
        interleaving_t{"ReplayOffAndOnBeforeTheRead",
                       "A.create A.alloc A.enable replayoff replayon A.read A.disable", kNothing},
        // Replay off disabled the group under the older launch: its disable
        // hook leaves the block the newer launch enabled counting.
        interleaving_t{"ReplayOffAndOnThenANewerLaunch",
                       "A.create A.alloc A.enable replayoff replayon B.create B.alloc B.enable "
                       "A.read other A.disable B.read B.disable",
                       'B'},
        // Wherever the new group lands (at the old one's address or not), the
        // launch made no buffer for it.
        interleaving_t{"GroupRenewedBeforeTheEnable",
                       "A.create A.alloc renew A.enable A.read A.disable", kNothing},
        // The child's copy of the launching thread goes on with its launch.
        interleaving_t{"ForkBeforeTheRead", "A.create A.alloc A.enable A.fork A.read A.disable",
                       'A', 'A'},
        interleaving_t{"ForkWhileAnOlderLaunchRuns",
                       "A.create A.alloc B.create B.alloc B.fork A.enable A.read A.disable "
                       "B.enable B.read B.disable",
                       'B', 'B'}),
    [](const auto& info) { return std::string(info.param.name); });

// Launches on two contexts, each with a group of its own on a domain of its
// own: every launch collects both groups, one launch at a time or several at
// once.
TEST(ReplayTwoContexts, EveryLaunchCollectsBothGroups) {
  ZRctx_st* one = FakeContext(1);
  ZRctx_st* two = FakeContext(2);
  ZRpti_EventGroup g = ReplayGroup(one, "active_warps");           // domain 2
  ZRpti_EventGroup h = ReplayGroup(two, "fb_subp0_read_sectors");  // domain 6
  const auto expectCollected = [&] {
    for (ZRpti_EventGroup each : {g, h}) ExpectCollected(each);
  };
  for (ZRctx_st* ctx : {one, two, one}) {
    ASSERT_EQ(zrsimLaunchKernel(ctx, "k", 3), 1u);
    expectCollected();
  }
  std::vector<std::thread> launches;
  for (ZRctx_st* ctx : {one, two}) {
    launches.emplace_back([ctx] {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(zrsimLaunchKernel(ctx, "k", 1), 1u);
    });
  }
  launches.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      for (ZRpti_EventGroup each : {g, h}) {
        const ZRptiResult r = ReadFirstEvent(each).result;
        EXPECT_TRUE(r == ZRPTI_SUCCESS || r == ZRPTI_ERROR_NOT_READY) << r;
      }
    }
  });
  for (std::thread& t : launches) t.join();
  ASSERT_EQ(zrsimLaunchKernel(two, "k", 5), 1u);
  expectCollected();
}

}  // namespace
}  // namespace zrpti::testing
