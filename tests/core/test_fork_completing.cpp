// fork from inside a completing report: the client refuses one buffer, so a
// kernel's pending report is dropped; its completing report then asks for a
// buffer, and the client forks in the buffer-requested callback. The
// completing thread is the one that called zrsimComplete or the runtime's
// device thread. The child's counts and threads are its own: it finishes the
// report it was born in, completes its own work, flushes and exits (the
// runtime's exit handler completes what is pending and runs the tear-down
// hooks), its pending count ends at 0, and it runs one device thread.
//
// Built twice, linked runtime first and library first: the fork handlers of
// the two libraries run in the order of their loading.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "fork_test_util.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::eventually;
using zrpti::testing::ForkResult;
using zrpti::testing::waitForChild;

constexpr uint32_t kZrLaunchKernel = 56;
constexpr auto kChildDeadline = std::chrono::seconds(20);

// A client whose state is atomics only. It refuses the request after `refuse`
// is set, and forks in the first request after that; `childMain`, when set,
// runs on a thread of the child's own (the forking thread goes back to the
// runtime).
class ForkingClient {
 public:
  static constexpr size_t kBufferBytes = 4096;
  static constexpr size_t kSlots = 64;

  static inline std::atomic<bool> refuse{false};
  static inline std::atomic<bool> forkArmed{false};
  static inline std::atomic<pid_t> forked{-1};  // 0 in the child
  static inline std::atomic<int (*)()> childMain{nullptr};
  static inline std::atomic<size_t> kernels{0};

  static void onRequest(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
    if (refuse.exchange(false)) {
      forkArmed.store(true);
      return;  // the library drops the record that needed it
    }
    if (forkArmed.exchange(false)) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (int (*body)() = childMain.load()) {
          std::thread([body] {
            // Not the name it was given by the thread that made it.
            pthread_setname_np(pthread_self(), "child-main");
            std::exit(body());
          }).detach();
        }
      }
      forked.store(pid);
    }
    for (size_t probe = 0; probe < kSlots; ++probe) {
      const size_t slot = cursor.fetch_add(1) % kSlots;
      if (inUse[slot].exchange(true)) continue;
      *buffer = pool[slot];
      *size = kBufferBytes;
      *maxNumRecords = 0;
      return;
    }
  }

  static void onComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t valid) {
    ZRpti_Activity* record = nullptr;
    while (valid != 0 && zrptiActivityGetNextRecord(buffer, valid, &record) == ZRPTI_SUCCESS)
      if (record->kind == ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) kernels.fetch_add(1);
    inUse[static_cast<size_t>(buffer - pool[0]) / kBufferBytes].store(false);
  }

 private:
  alignas(64) static inline uint8_t pool[kSlots][kBufferBytes];
  static inline std::atomic<bool> inUse[kSlots];
  static inline std::atomic<size_t> cursor{0};
};

std::atomic<int> g_tearDowns{0};
void onTearDown() { g_tearDowns.fetch_add(1); }

void enableKernels() {
  ForkingClient::forked.store(-1);
  ForkingClient::kernels.store(0);
  ASSERT_EQ(zrptiActivityRegisterCallbacks(&ForkingClient::onRequest, &ForkingClient::onComplete),
            ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), ZRPTI_SUCCESS);
  // As the trace tool does: the runtime registers its exit handler with it.
  ASSERT_EQ(zrptiActivityRegisterRuntimeTearDownHook(&onTearDown), ZRPTI_SUCCESS);
}

uint64_t submitKernel(zrsim_completion how) {
  zrpti::async_activity_record_t event{};
  event.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  event.kernelName = "completingKernel";
  return zrsimSubmit(&event, how, 1000);
}

void launch(void* how) {
  submitKernel(static_cast<zrsim_completion>(reinterpret_cast<uintptr_t>(how)));
}

void* how(zrsim_completion completion) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(completion));
}

// Threads of this process named as the runtime names its device thread.
int deviceThreads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    count += name == "zrsim-device" ? 1 : 0;
  }
  closedir(tasks);
  return count;
}

// What each child does once the report it was born in has returned: three
// kernels of its own, completed as `completion` says, then a flush. It
// delivers those three and the kernel whose report it finished.
int childWork(zrsim_completion completion) {
  zrsimCompleteAll();  // returns once the forking thread's report is done too
  CHILD_CHECK(zrsimPendingCount() == 0);
  for (int i = 0; i < 3; ++i)
    zrsimApiCall(kZrLaunchKernel, nullptr, nullptr, 0, launch, how(completion));
  if (completion == ZRSIM_COMPLETE_ON_CALL) {
    CHILD_CHECK(zrsimPendingCount() == 3);
    zrsimCompleteAll();
  } else {
    // Completed by the child's device thread, of which there is one. (No
    // thread of the library's runs in the child yet: the flush starts it.)
    CHILD_CHECK(eventually([] { return zrsimPendingCount() == 0; }));
    CHILD_CHECK(eventually([] { return deviceThreads() == 1; }, std::chrono::seconds(5)));
  }
  CHILD_CHECK(zrsimPendingCount() == 0);
  CHILD_CHECK(zrptiActivityFlushAll(1) == ZRPTI_SUCCESS);
  CHILD_CHECK(ForkingClient::kernels.load() == 4);
  CHILD_CHECK(g_tearDowns.load() == 0);
  return 0;  // exits: the runtime's exit handler tears the device down
}

// The parent finished the same report: it delivers the kernel once.
void expectParentDone() {
  zrsimCompleteAll();
  EXPECT_EQ(zrsimPendingCount(), 0u);
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  EXPECT_EQ(ForkingClient::kernels.load(), 1u);
}

TEST(ForkInACompletingReport, OnTheThreadThatCompletesTheEvent) {
  ZRPTI_SKIP_IF_CHILD_THREADS_HANG();
  ASSERT_NO_FATAL_FAILURE(enableKernels());
  ForkingClient::refuse.store(true);
  const uint64_t kernel = submitKernel(ZRSIM_COMPLETE_ON_CALL);
  ASSERT_NE(kernel, 0u);
  ASSERT_EQ(ForkingClient::forked.load(), -1) << "the pending report was refused a buffer";

  ASSERT_EQ(zrsimComplete(kernel), 1);  // the client forks inside
  const pid_t pid = ForkingClient::forked.load();
  if (pid == 0) std::exit(childWork(ZRSIM_COMPLETE_ON_CALL));
  ASSERT_GT(pid, 0);
  const ForkResult child = waitForChild(pid, kChildDeadline);
  EXPECT_TRUE(child.ok()) << child.describe();
  expectParentDone();
}

TEST(ForkInACompletingReport, OnTheDeviceThread) {
  ZRPTI_SKIP_IF_CHILD_THREADS_HANG();
  ASSERT_NO_FATAL_FAILURE(enableKernels());
  ForkingClient::childMain.store([] { return childWork(ZRSIM_COMPLETE_AFTER_DURATION); });
  ForkingClient::refuse.store(true);
  ASSERT_NE(submitKernel(ZRSIM_COMPLETE_AFTER_DURATION), 0u);

  ASSERT_TRUE(eventually([] { return ForkingClient::forked.load() != -1; }));
  const pid_t pid = ForkingClient::forked.load();
  ASSERT_GT(pid, 0);
  const ForkResult child = waitForChild(pid, kChildDeadline);
  EXPECT_TRUE(child.ok()) << child.describe();
  EXPECT_EQ(deviceThreads(), 1);
  expectParentDone();
}

}  // namespace
