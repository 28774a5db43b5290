// fork while tracing, children that flush and finalize: a forked child
// records, starts the processing thread again when it needs one, and never
// delivers what its parent recorded. Every child runs under a deadline: a
// child that hangs fails the case.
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

TEST(Fork, ChildRecordsFlushesAndFinalizesWithoutTheParentsRecords) {
  ZRPTI_SKIP_IF_CHILD_THREADS_HANG();
  ASSERT_NO_FATAL_FAILURE(enableTracing());
  // The parent's records wait in its current buffer, one kernel still open.
  std::vector<uint32_t> parentIds;
  for (int i = 0; i < 5; ++i) parentIds.push_back(apiCall());
  parentIds.push_back(apiCall(kZrLaunchKernel, launchKernel, how(ZRSIM_COMPLETE_ON_CALL)));
  ASSERT_EQ(PoolClient::returned.load(), 0u) << "nothing delivered before the fork";

  const ForkResult child = runForked([] {
    PoolClient::forgetDeliveries();
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(apiCall());
    zrsimCompleteAll();  // the parent's kernel completes here too: its record is the parent's
    CHILD_CHECK(zrptiActivityFlushAll(1) == ZRPTI_SUCCESS);
    CHILD_CHECK(PoolClient::deliveredIds() == ids);
    CHILD_CHECK(PoolClient::kernels.load() == 0);
    CHILD_CHECK(PoolClient::returnedEmpty.load() == 1);  // the parent's buffer, given back empty
    CHILD_CHECK(PoolClient::handedOut.load() == PoolClient::returned.load());
    CHILD_CHECK(zrptiFinalize() == ZRPTI_SUCCESS);
    // Tracing again after finalize, as in any process.
    CHILD_CHECK(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME) == ZRPTI_SUCCESS);
    const uint32_t again = apiCall();
    CHILD_CHECK(zrptiActivityFlushAll(1) == ZRPTI_SUCCESS);
    CHILD_CHECK(PoolClient::deliveredIds().back() == again);
    CHILD_CHECK(zrptiFinalize() == ZRPTI_SUCCESS);
    return 0;
  });
  ASSERT_TRUE(child.ok()) << child.describe();

  // The parent still owns and delivers its own records, once.
  zrsimCompleteAll();
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  EXPECT_EQ(PoolClient::deliveredIds(), parentIds);
  EXPECT_EQ(PoolClient::kernels.load(), 1u);
  EXPECT_EQ(PoolClient::returnedEmpty.load(), 0u);
  EXPECT_EQ(PoolClient::handedOut.load(), PoolClient::returned.load());
  EXPECT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
}

TEST(Fork, ChildOfAChildTracesToo) {
  ZRPTI_SKIP_IF_CHILD_THREADS_HANG();
  ASSERT_NO_FATAL_FAILURE(enableTracing());
  apiCall();
  const ForkResult child = runForked([] {
    const uint32_t mine = apiCall();
    const ForkResult grandchild = runForked([] {
      PoolClient::forgetDeliveries();
      const uint32_t id = apiCall();
      CHILD_CHECK(zrptiActivityFlushAll(1) == ZRPTI_SUCCESS);
      CHILD_CHECK(PoolClient::deliveredIds() == std::vector<uint32_t>{id});
      CHILD_CHECK(zrptiFinalize() == ZRPTI_SUCCESS);
      return 0;
    });
    CHILD_CHECK(grandchild.ok());
    PoolClient::forgetDeliveries();
    CHILD_CHECK(zrptiActivityFlushAll(1) == ZRPTI_SUCCESS);
    CHILD_CHECK(PoolClient::deliveredIds() == std::vector<uint32_t>{mine});
    return 0;  // exits without finalize
  });
  ASSERT_TRUE(child.ok()) << child.describe();
}

TEST(Fork, EveryChildFlushesAndFinalizesWhileSixThreadsRecord) {
  ZRPTI_SKIP_IF_CHILD_THREADS_HANG();
  ASSERT_NO_FATAL_FAILURE(enableTracing());
  expectAllFinished(forkWhileRecording([] {
    PoolClient::forgetDeliveries();
    const uint32_t id = apiCall(kZrMemcpyAsync, copy);
    CHILD_CHECK(id != 0);
    CHILD_CHECK(zrptiActivityFlushAll(0) == ZRPTI_SUCCESS);
    CHILD_CHECK(PoolClient::deliveredIds() == std::vector<uint32_t>{id});
    CHILD_CHECK(zrptiFinalize() == ZRPTI_SUCCESS);
    return 0;
  }));
}

}  // namespace
