// Two kernel-replay launches of one group in flight at once: the newer
// launch's alloc hook replaces the group's buffer (with one for the same
// events) while the older launch's read hook is inside its counter read. The
// older launch's values never land in the newer launch's buffer, nor mark it
// collected. The newer launch's enable hook is refused (the older one holds
// the domain), so it measures nothing either: reads answer "nothing
// collected" until a later launch collects the group.
// Run under ThreadSanitizer (label threads).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_test_support.h"

namespace zrpti::testing {
namespace {

// Holds a launching thread at its first counter read (the runtime's
// zrProfilerGet, inside the read hook) until released, through the
// stand-in's call gate.
class ReadHold {
 public:
  ReadHold() { zrsimSetCallGate(&ReadHold::gate, this); }
  ~ReadHold() { zrsimSetCallGate(nullptr, nullptr); }

  // On the launching thread, before its launch.
  void arm(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_[std::this_thread::get_id()] = name;
  }
  // Whether the named thread came to be held (bounded wait).
  bool waitHeld(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return state_[name] == state_t::held; });
  }
  void release(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_[name] = state_t::released;
    changed_.notify_all();
  }

 private:
  enum class state_t { waiting, held, released };

  static void gate(uint32_t slot, void* user) {
    if (slot != kZrProfilerGet) return;
    auto& self = *static_cast<ReadHold*>(user);
    std::unique_lock<std::mutex> lock(self.mutex_);
    const auto it = self.threads_.find(std::this_thread::get_id());
    if (it == self.threads_.end()) return;
    const std::string name = it->second;
    self.threads_.erase(it);  // its first read only
    if (self.state_[name] == state_t::released) return;
    self.state_[name] = state_t::held;
    self.changed_.notify_all();
    self.changed_.wait(lock, [&] { return self.state_[name] == state_t::released; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::thread::id, std::string> threads_;
  std::map<std::string, state_t> state_;
};

TEST(ReplayOverlap, TheOlderLaunchNeverFillsTheNewerLaunchsBuffer) {
  ZRctx_st* ctx = FakeContext();
  ZRpti_EventGroup g = ReplayGroup(ctx, "active_warps");
  ReadHold hold;
  bool olderHeld = false;
  read_t between{};
  read_t after{};
  {
    // The older thread is released (and so ends) whatever the wait gave, and
    // is joined before anything is asserted.
    std::thread older([&] {
      hold.arm("older");
      zrsimLaunchKernel(ctx, "older", 3);
    });
    olderHeld = hold.waitHeld("older");
    // The newer launch makes its own buffer for the group and runs to its
    // end while the older one reads.
    std::thread newer([&] { zrsimLaunchKernel(ctx, "newer", 5); });
    newer.join();
    between = ReadFirstEvent(g);
    hold.release("older");
    older.join();
    after = ReadFirstEvent(g);
  }
  ASSERT_TRUE(olderHeld);
  for (const read_t& r : {between, after}) {
    EXPECT_EQ(r.result, ZRPTI_ERROR_NOT_READY);
    EXPECT_EQ(r.values, std::vector<uint64_t>(r.values.size(), kUnwritten));
  }
  ASSERT_EQ(zrsimLaunchKernel(ctx, "next", 7), 1u);
  ExpectCollected(g);
}

}  // namespace
}  // namespace zrpti::testing
