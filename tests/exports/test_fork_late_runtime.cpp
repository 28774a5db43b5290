// fork in a program that loads libzrpti.so first and the runtime after it
// (both with dlopen): the library finds no runtime when it is loaded, so it
// registers its fork handlers when it binds the runtime, after the runtime's
// own. A fork made while a thread enables and disables an event group, which
// programs the block through the runtime under the library's locks, returns,
// and the child uses the group.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "fork_test_util.h"
#include "zrpti/zrpti.h"
#include "zrpti_testing.h"

namespace {

constexpr int kForks = 100;
constexpr unsigned kCaseSeconds = 100;  // far beyond a passing case, even sanitized
constexpr unsigned kChildSeconds = 10;

// The event-group entry points, looked up in the library loaded here.
struct group_api_t {
  decltype(&zrptiEventGetIdFromName) idFromName;
  decltype(&zrptiEventGroupCreate) create;
  decltype(&zrptiEventGroupAddEvent) addEvent;
  decltype(&zrptiEventGroupEnable) enable;
  decltype(&zrptiEventGroupDisable) disable;

  template <typename Fn>
  static Fn find(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
  }
  explicit group_api_t(void* library)
      : idFromName(find<decltype(idFromName)>(library, "zrptiEventGetIdFromName")),
        create(find<decltype(create)>(library, "zrptiEventGroupCreate")),
        addEvent(find<decltype(addEvent)>(library, "zrptiEventGroupAddEvent")),
        enable(find<decltype(enable)>(library, "zrptiEventGroupEnable")),
        disable(find<decltype(disable)>(library, "zrptiEventGroupDisable")) {}
  bool complete() const { return idFromName && create && addEvent && enable && disable; }
};

TEST(ForkWithTheRuntimeLoadedLater, ForkReturnsWhileAThreadEnablesAndDisablesAGroup) {
  const zrpti::testing::ParentAlarm alarm(kCaseSeconds);
  void* library = dlopen(ZRPTI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  ASSERT_EQ(dlopen("libzrruntime.so", RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the runtime must not be loaded before the library";
  void* runtime = dlopen(ZRPTI_RUNTIME_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(runtime, nullptr) << dlerror();
  const group_api_t api(library);
  ASSERT_TRUE(api.complete());

  uint32_t event = 0;
  ASSERT_EQ(api.idFromName(0, "active_warps", &event), ZRPTI_SUCCESS);  // binds the runtime
  ZRpti_EventGroup g = nullptr;
  ASSERT_EQ(api.create(reinterpret_cast<ZRctx_st*>(0x1000), &g, 0), ZRPTI_SUCCESS);
  ASSERT_EQ(api.addEvent(g, event), ZRPTI_SUCCESS);

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      EXPECT_EQ(api.enable(g), ZRPTI_SUCCESS);
      EXPECT_EQ(api.disable(g), ZRPTI_SUCCESS);
      rounds.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  EXPECT_TRUE(zrpti::testing::eventually([&] { return rounds.load() > 0; }));
  int failures = 0;
  for (int i = 0; i < kForks && failures < 3; ++i) {
    // The group may be enabled at the fork: the child disables it first.
    const zrpti::testing::ForkResult r = zrpti::testing::runForkedUnderAlarm(
        [&] {
          return api.disable(g) == ZRPTI_SUCCESS && api.enable(g) == ZRPTI_SUCCESS &&
                         api.disable(g) == ZRPTI_SUCCESS
                     ? 0
                     : 1;
        },
        kChildSeconds);
    if (!r.ok()) {
      ADD_FAILURE() << "child " << i << ": " << r.describe();
      ++failures;
    }
  }
  stop.store(true);
  busy.join();
}

}  // namespace
