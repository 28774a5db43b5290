// Correlation ids shared by the processes of one user. Every case but the
// real-names one (built as its own serial binary) uses objects under a prefix
// of its own, so a user's real counters are never touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/zrpti_correlation.h"
#include "core/zrpti_tracer_testing.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::runChild;
using zrpti::testing::SharedCounterNameForTesting;

bool shmExists(const std::string& name) {
  struct stat info;
  return stat(("/dev/shm/" + name).c_str(), &info) == 0;
}

uint64_t refCount() { return *zrpti::get_shared_counter(2); }

#ifndef ZRPTI_REAL_SHM_NAMES

std::string uniquePrefix(const char* tag) {
  return "zrpti_test_" + std::to_string(getpid()) + "_" + tag + "_";
}

std::vector<uint64_t> parseIds(const std::string& text) {
  std::vector<uint64_t> ids;
  std::istringstream in(text);
  for (uint64_t id; in >> id;) ids.push_back(id);
  return ids;
}

// Draws ZRPTI_TEST_ID_COUNT ids under ZRPTI_TEST_SHM_PREFIX and prints them.
ZRPTI_CHILD(DrawIds) {
  zrpti::testing::SetSharedCounterPrefixForTesting(std::getenv("ZRPTI_TEST_SHM_PREFIX"));
  const int count = std::atoi(std::getenv("ZRPTI_TEST_ID_COUNT"));
  std::string out;
  for (int i = 0; i < count; ++i) out += std::to_string(zrpti::correlationIdIncrement()) + "\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

ZRPTI_CHILD(FreshCounters) {
  zrpti::testing::SetSharedCounterPrefixForTesting(std::getenv("ZRPTI_TEST_SHM_PREFIX"));
  const uint64_t first = zrpti::correlationIdIncrement();
  const uint64_t second = zrpti::correlationIdIncrement();
  std::printf("%llu %llu next=%llu ref=%llu co=%d ref=%d\n", static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(second),
              static_cast<unsigned long long>(zrpti::correlationIdGlance()),
              static_cast<unsigned long long>(refCount()), shmExists(SharedCounterNameForTesting(1)),
              shmExists(SharedCounterNameForTesting(2)));
  return 0;
}

TEST(Correlation, FreshObjectsStartAtOneAndLeaveWithTheLastProcess) {
  const std::string prefix = uniquePrefix("fresh");
  zrpti::testing::SetSharedCounterPrefixForTesting(prefix.c_str());  // for the names only
  const std::string uid = std::to_string(getuid());
  EXPECT_EQ(SharedCounterNameForTesting(1), prefix + "global_co_id_counter" + uid);
  EXPECT_EQ(SharedCounterNameForTesting(2), prefix + "global_ref_counter" + uid);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);  // the second process starts from 1 again
    auto result = runChild("FreshCounters", {{"ZRPTI_TEST_SHM_PREFIX", prefix}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "1 2 next=3 ref=1 co=1 ref=1\n");
    EXPECT_FALSE(shmExists(SharedCounterNameForTesting(1)));
    EXPECT_FALSE(shmExists(SharedCounterNameForTesting(2)));
  }
}

TEST(Correlation, ConcurrentProcessesDrawUniqueIds) {
  const std::string prefix = uniquePrefix("many");
  zrpti::testing::SetSharedCounterPrefixForTesting(prefix.c_str());
  std::vector<uint64_t> all = {zrpti::correlationIdIncrement()};  // this process attaches first
  EXPECT_EQ(all[0], 1u);
  EXPECT_EQ(refCount(), 1u);

  constexpr int kChildren = 4;
  constexpr int kPerProcess = 3000;
  std::vector<std::string> outputs(kChildren);
  std::vector<std::thread> spawners;
  for (int i = 0; i < kChildren; ++i)
    spawners.emplace_back([&, i] {
      auto result = runChild("DrawIds", {{"ZRPTI_TEST_SHM_PREFIX", prefix},
                                         {"ZRPTI_TEST_ID_COUNT", std::to_string(kPerProcess)}});
      EXPECT_EQ(result.exitCode, 0) << result.err;
      outputs[i] = result.out;
    });
  for (int i = 0; i < kPerProcess; ++i) all.push_back(zrpti::correlationIdIncrement());
  for (auto& spawner : spawners) spawner.join();

  for (const auto& out : outputs) {
    auto ids = parseIds(out);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kPerProcess));
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));  // increasing within a process
    all.insert(all.end(), ids.begin(), ids.end());
  }
  const std::set<uint64_t> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size()) << "duplicate correlation ids";
  EXPECT_EQ(*unique.rbegin(), all.size());  // nothing skipped either

  // The children have detached; this process is the last one and removes both.
  EXPECT_TRUE(shmExists(SharedCounterNameForTesting(1)));
  EXPECT_EQ(refCount(), 1u);
  zrpti::cleanup_shared_resource();
  EXPECT_FALSE(shmExists(SharedCounterNameForTesting(1)));
  EXPECT_FALSE(shmExists(SharedCounterNameForTesting(2)));
}

TEST(Correlation, ForkedChildNeitherDetachesNorUnlinks) {
  const std::string prefix = uniquePrefix("fork");
  zrpti::testing::SetSharedCounterPrefixForTesting(prefix.c_str());
  const uint64_t before = zrpti::correlationIdIncrement();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    uint64_t ids[100];
    for (auto& id : ids) id = zrpti::correlationIdIncrement();
    const bool written = write(fds[1], ids, sizeof ids) == static_cast<ssize_t>(sizeof ids);
    std::exit(written ? 0 : 1);  // runs the exit handlers, as a child normally would
  }
  close(fds[1]);
  uint64_t childIds[100] = {};
  ASSERT_EQ(read(fds[0], childIds, sizeof childIds), static_cast<ssize_t>(sizeof childIds));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The child drew from the same counter and left the parent attached.
  EXPECT_EQ(childIds[0], before + 1);
  EXPECT_EQ(childIds[99], before + 100);
  EXPECT_EQ(zrpti::correlationIdIncrement(), before + 101);
  EXPECT_EQ(refCount(), 1u);
  EXPECT_TRUE(shmExists(SharedCounterNameForTesting(1)));
  zrpti::cleanup_shared_resource();
  EXPECT_FALSE(shmExists(SharedCounterNameForTesting(1)));
}

TEST(Correlation, FallsBackToAProcessLocalCounter) {
  // A name with an inner slash cannot be opened.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto result = runChild("DrawIds", {{"ZRPTI_TEST_SHM_PREFIX", "no/such/"}, {"ZRPTI_TEST_ID_COUNT", "3"}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "1\n2\n3\n");
    EXPECT_EQ(result.err.rfind("mmap failed: ", 0), 0u) << result.err;
  }
}

#else  // ZRPTI_REAL_SHM_NAMES

// The real names: robust to other processes of the user holding them too.
TEST(CorrelationRealNames, ObjectsAreNamedAfterTheUser) {
  const std::string uid = std::to_string(getuid());
  ASSERT_EQ(SharedCounterNameForTesting(1), "global_co_id_counter" + uid);
  ASSERT_EQ(SharedCounterNameForTesting(2), "global_ref_counter" + uid);
  const uint64_t first = zrpti::correlationIdIncrement();
  const uint64_t second = zrpti::correlationIdIncrement();
  EXPECT_GE(first, 1u);
  EXPECT_GT(second, first);
  EXPECT_TRUE(shmExists("global_co_id_counter" + uid));
  EXPECT_TRUE(shmExists("global_ref_counter" + uid));
  EXPECT_GE(refCount(), 1u);
}

#endif

}  // namespace
