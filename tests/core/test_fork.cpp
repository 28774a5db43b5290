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
