// fork while tracing: children forked while six threads record, their spin
// locks and queues busy, make traced calls and exit normally. Every child
// runs under a deadline: a child that hangs fails the case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fork_test_client.h"
#include "fork_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// Memory the parent's other threads held at the fork (their API records and
// device events in flight) is unreachable in a child, which does not have
// those threads: only the test process itself checks for leaks at exit.
namespace {
const pid_t kTestProcess = getpid();
}
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return getpid() != kTestProcess ? 1 : 0;
}
#endif

#if defined(__SANITIZE_THREAD__)
// Else every child sleeps a second at exit, the sanitizer's wait for reports
// from other threads, of which a child has none.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "atexit_sleep_ms=0";
}
#endif

namespace {

using namespace fork_test;
using zrpti::testing::ForkResult;
using zrpti::testing::runForked;

TEST(Fork, EveryChildFinishesItsTracedCallsWhileSixThreadsRecord) {
  ASSERT_NO_FATAL_FAILURE(enableTracing());
  // Calls that fill less than one buffer: the child starts no thread, so
  // ThreadSanitizer follows it (test_fork_restart.cpp has children that hand
  // buffers over, flush and finalize).
  expectAllFinished(forkWhileRecording([] {
    for (int i = 0; i < 2; ++i) {
      CHILD_CHECK(apiCall(kZrMemcpyAsync, copy) != 0);
      CHILD_CHECK(apiCall(kZrLaunchKernel, launchKernel, how(ZRSIM_COMPLETE_AT_ONCE)) != 0);
    }
    return 0;  // the exit handlers run too
  }));
}

}  // namespace
