// Correlation ids shared by the processes of one user. Every case but the
// real-names one (built as its own serial binary) uses objects under a prefix
// of its own, so a user's real counters are never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/zrpti_correlation.h"
#include "core/zrpti_tracer_testing.h"
#include "zrpti_private_shm.h"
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

// Under the test's private prefix, so whatever a case leaves goes with the test.
std::string uniquePrefix(const char* tag) {
  return zrpti::testing::privateSharedMemoryPrefix() + tag + "_";
}

constexpr int kShortLivedIds = 40;

uint64_t monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

std::vector<uint64_t> parseIds(const std::string& text) {
  std::vector<uint64_t> ids;
  std::istringstream in(text);
  for (uint64_t id; in >> id;) ids.push_back(id);
  return ids;
}

// Draws ZRPTI_TEST_ID_COUNT ids under ZRPTI_TEST_SHM_PREFIX and prints them.
ZRPTI_CHILD(DrawIds) {
  // As a program started with `2>&-`.
  if (std::getenv("ZRPTI_TEST_CLOSE_STDERR") != nullptr) close(STDERR_FILENO);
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
              static_cast<unsigned long long>(refCount()),
              shmExists(SharedCounterNameForTesting(1)), shmExists(SharedCounterNameForTesting(2)));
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

TEST(Correlation, ForkedChildLeavesTheParentAttached) {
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

// The child of fork attaches on its own first id: when the parent leaves
// first, the objects stay for the child, and a process starting then goes on
// from the child's counter instead of from 1.
TEST(Correlation, ForkedChildKeepsTheCountersAfterTheParentLeaves) {
  const std::string prefix = uniquePrefix("forkfirst");
  zrpti::testing::SetSharedCounterPrefixForTesting(prefix.c_str());
  zrpti::correlationIdIncrement();
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = fork();
  if (child == 0) {
    uint64_t id = zrpti::correlationIdIncrement();
    bool ok = write(toParent[1], &id, sizeof id) == static_cast<ssize_t>(sizeof id);
    char go;
    ok = ok && read(toChild[0], &go, 1) == 1;  // the parent has left meanwhile
    id = zrpti::correlationIdIncrement();
    ok = ok && write(toParent[1], &id, sizeof id) == static_cast<ssize_t>(sizeof id);
    std::exit(ok ? 0 : 1);  // the last one out: removes both objects
  }
  uint64_t childIds[2] = {};
  ASSERT_EQ(read(toParent[0], &childIds[0], sizeof childIds[0]),
            static_cast<ssize_t>(sizeof childIds[0]));
  EXPECT_EQ(refCount(), 2u);
  zrpti::cleanup_shared_resource();
  EXPECT_TRUE(shmExists(SharedCounterNameForTesting(1)));
  EXPECT_TRUE(shmExists(SharedCounterNameForTesting(2)));

  auto later =
      runChild("DrawIds", {{"ZRPTI_TEST_SHM_PREFIX", prefix}, {"ZRPTI_TEST_ID_COUNT", "5"}});
  ASSERT_EQ(later.exitCode, 0) << later.err;
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  ASSERT_EQ(read(toParent[0], &childIds[1], sizeof childIds[1]),
            static_cast<ssize_t>(sizeof childIds[1]));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);

  const std::vector<uint64_t> laterIds = parseIds(later.out);
  ASSERT_EQ(laterIds.size(), 5u);
  EXPECT_GT(laterIds.front(), childIds[0]);
  EXPECT_GT(childIds[1], laterIds.back());
  EXPECT_FALSE(shmExists(SharedCounterNameForTesting(1)));
  EXPECT_FALSE(shmExists(SharedCounterNameForTesting(2)));
}

// Creates `name` as a process of `owner` might have left it: `size` bytes
// holding `value` when there is room.
void precreate(const std::string& name, off_t size, mode_t mode, uid_t owner, uint64_t value) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(fchmod(fd, mode), 0);  // whatever the umask
  ASSERT_EQ(ftruncate(fd, size), 0);
  if (size >= static_cast<off_t>(sizeof value)) {
    ASSERT_EQ(pwrite(fd, &value, sizeof value, 0), 8);
  }
  if (owner != geteuid()) {
    ASSERT_EQ(fchown(fd, owner, owner), 0);
  }
  close(fd);
}

// A blocked flock waiter on the object `fd` refers to, as /proc/locks lists it.
bool hasLockWaiter(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
      return true;
  return false;
}

// The race of short-lived processes, made deterministic: an attacher opens the
// objects while the last process is leaving, and must not keep the removed ones.
TEST(Correlation, AttacherThatLosesToTheLastLeaverOpensFreshObjects) {
  const std::string prefix = uniquePrefix("leaver");
  zrpti::testing::SetSharedCounterPrefixForTesting(prefix.c_str());  // names only; never attaches
  const std::string coId = SharedCounterNameForTesting(1), ref = SharedCounterNameForTesting(2);
  precreate(coId, 8, 0600, geteuid(), 500);
  precreate(ref, 8, 0600, geteuid(), 1);  // one process attached: the one leaving
  const int leaver = shm_open(ref.c_str(), O_RDWR, 0);
  ASSERT_GE(leaver, 0);
  ASSERT_EQ(flock(leaver, LOCK_EX), 0);

  zrpti::testing::ProcessResult result;
  std::thread attacher([&] {
    result = runChild("FreshCounters", {{"ZRPTI_TEST_SHM_PREFIX", prefix}});
  });
  bool waiting = false;
  for (int i = 0; i < 2000 && !(waiting = hasLockWaiter(leaver)); ++i) usleep(5000);
  EXPECT_TRUE(waiting) << "the attacher did not wait for the leaver's lock";
  // The leaver: count 1 -> 0, remove both, release.
  ASSERT_EQ(shm_unlink(coId.c_str()), 0);
  ASSERT_EQ(shm_unlink(ref.c_str()), 0);
  ASSERT_EQ(flock(leaver, LOCK_UN), 0);
  close(leaver);
  attacher.join();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Fresh objects, not the removed ones at 500.
  EXPECT_EQ(result.out, "1 2 next=3 ref=1 co=1 ref=1\n");
  EXPECT_FALSE(shmExists(coId));
  EXPECT_FALSE(shmExists(ref));
}

TEST(Correlation, ObjectsArePrivateToTheirOwner) {
  const std::string prefix = uniquePrefix("private");
  zrpti::testing::SetSharedCounterPrefixForTesting(prefix.c_str());
  // Left by an older version, open to everyone: adopted, and closed.
  precreate(SharedCounterNameForTesting(1), 8, 0666, geteuid(), 41);
  umask(0);
  EXPECT_EQ(zrpti::correlationIdIncrement(), 41u);
  for (int which : {1, 2}) {
    SCOPED_TRACE(which);
    struct stat info;
    ASSERT_EQ(stat(("/dev/shm/" + SharedCounterNameForTesting(which)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
  }
  zrpti::cleanup_shared_resource();
}

TEST(Correlation, UnfitObjectsFallBackToAProcessLocalCounter) {
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    const char* name;
    int which;  // the object pre-created: 1 the id counter, 2 the reference count
    off_t size;
    uid_t owner;  // 0: this process's user
    const char* error;
  };
  const Case cases[] = {
      {"short id counter", 1, 4, 0, "mmap failed: Invalid argument\n"},
      {"long reference count", 2, 16, 0, "mmap failed: Invalid argument\n"},
      {"id counter of another user", 1, 8, kOtherUser, "mmap failed: Operation not permitted\n"},
      {"reference count of another user", 2, 8, kOtherUser,
       "mmap failed: Operation not permitted\n"},
  };
  int run = 0;
  for (const Case& c : cases) {
    // With standard error closed, the objects open where it was: the reason
    // must go nowhere, never into an object.
    for (const bool stderrClosed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stderrClosed ? ", standard error closed" : ""));
      if (c.owner != 0 && geteuid() != 0) {
        std::printf("skipped '%s': only root can give an object to another user\n", c.name);
        continue;
      }
      const std::string prefix = uniquePrefix("unfit") + std::to_string(run++) + "_";
      zrpti::testing::SetSharedCounterPrefixForTesting(prefix.c_str());  // names only
      const std::string name = SharedCounterNameForTesting(c.which);
      precreate(name, c.size, 0600, c.owner != 0 ? c.owner : geteuid(), 77);
      zrpti::testing::EnvChanges env = {{"ZRPTI_TEST_SHM_PREFIX", prefix},
                                        {"ZRPTI_TEST_ID_COUNT", "3"}};
      if (stderrClosed) env.emplace_back("ZRPTI_TEST_CLOSE_STDERR", "1");
      auto result = runChild("DrawIds", env);
      EXPECT_TRUE(result.exited) << "signal " << result.termSignal;
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.out, "1\n2\n3\n");
      EXPECT_EQ(result.err, stderrClosed ? "" : c.error);
      // The unfit object left as found, the other one (made by the child) of
      // a counter's size.
      for (int which : {1, 2}) {
        struct stat info;
        if (stat(("/dev/shm/" + SharedCounterNameForTesting(which)).c_str(), &info) != 0) continue;
        EXPECT_EQ(info.st_size, which == c.which ? c.size : 8) << "object " << which;
      }
      shm_unlink(SharedCounterNameForTesting(1).c_str());
      shm_unlink(SharedCounterNameForTesting(2).c_str());
    }
  }
}

// A short traced process: attaches on its first id, draws more for a while,
// and prints its attached window (monotonic ns, after the first id to before
// detaching) and its ids.
ZRPTI_CHILD(ShortLived) {
  zrpti::testing::SetSharedCounterPrefixForTesting(std::getenv("ZRPTI_TEST_SHM_PREFIX"));
  const auto pause = static_cast<useconds_t>(std::atoi(std::getenv("ZRPTI_TEST_PAUSE_US")));
  std::string ids = std::to_string(zrpti::correlationIdIncrement());
  const uint64_t attached = monotonicNs();
  for (int i = 1; i < kShortLivedIds; ++i) {
    ids += " " + std::to_string(zrpti::correlationIdIncrement());
    if (i % 8 == 0) usleep(pause);  // stay attached while other lanes come and go
  }
  const uint64_t leaving = monotonicNs();
  zrpti::cleanup_shared_resource();
  std::printf("%llu %llu %s\n", static_cast<unsigned long long>(attached),
              static_cast<unsigned long long>(leaving), ids.c_str());
  return 0;
}

TEST(Correlation, OverlappingShortLivedProcessesNeverShareAnId) {
  // Lanes start processes back to back, so the last one of a generation often
  // leaves just as the next attaches: the moment where the objects go away.
  const std::string prefix = uniquePrefix("short");
  zrpti::testing::SetSharedCounterPrefixForTesting(prefix.c_str());  // names only; never attaches
  constexpr int kLanes = 8;
  constexpr int kPerLane = 50;
  // Long enough that attached windows meet even where starting a process
  // takes far longer than the window (under a sanitizer, on a loaded machine).
  constexpr const char* kPauses[] = {"0", "200", "2000", "10000"};
  struct Process {
    uint64_t start = 0, end = 0;
    std::vector<uint64_t> ids;
  };
  std::vector<Process> processes(kLanes * kPerLane);
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane)
    lanes.emplace_back([&, lane] {
      for (int i = 0; i < kPerLane; ++i) {
        // Mixed lengths: some leave at once, some stay while several others come and go.
        const char* pause = kPauses[(lane + i) % std::size(kPauses)];
        auto result = runChild("ShortLived",
                               {{"ZRPTI_TEST_SHM_PREFIX", prefix}, {"ZRPTI_TEST_PAUSE_US", pause}});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        Process& p = processes[lane * kPerLane + i];
        std::istringstream in(result.out);
        in >> p.start >> p.end;
        for (uint64_t id; in >> id;) p.ids.push_back(id);
        EXPECT_EQ(p.ids.size(), static_cast<size_t>(kShortLivedIds)) << result.out;
      }
    });
  for (auto& lane : lanes) lane.join();

  std::map<uint64_t, std::vector<size_t>> holders;  // id -> processes that drew it
  for (size_t i = 0; i < processes.size(); ++i)
    for (uint64_t id : processes[i].ids) holders[id].push_back(i);
  size_t shared = 0;
  for (const auto& [id, who] : holders)
    for (size_t a = 0; a < who.size(); ++a)
      for (size_t b = a + 1; b < who.size(); ++b) {
        const Process& p = processes[who[a]];
        const Process& q = processes[who[b]];
        if (p.start < q.end && q.start < p.end && shared++ < 5)
          ADD_FAILURE() << "id " << id << " drawn by two processes alive at the same time";
      }
  EXPECT_EQ(shared, 0u);
  size_t overlapping = 0;  // the run did put processes side by side
  for (size_t a = 0; a < processes.size(); ++a)
    for (size_t b = a + 1; b < processes.size(); ++b)
      overlapping += processes[a].start < processes[b].end && processes[b].start < processes[a].end;
  EXPECT_GT(overlapping, processes.size() / 4);
  // Every process has left: the last one removed both objects.
  EXPECT_FALSE(shmExists(SharedCounterNameForTesting(1)));
  EXPECT_FALSE(shmExists(SharedCounterNameForTesting(2)));
}

TEST(Correlation, FallsBackToAProcessLocalCounter) {
  // A name with an inner slash cannot be opened.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto result =
        runChild("DrawIds", {{"ZRPTI_TEST_SHM_PREFIX", "no/such/"}, {"ZRPTI_TEST_ID_COUNT", "3"}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "1\n2\n3\n");
    EXPECT_EQ(result.err.rfind("mmap failed: ", 0), 0u) << result.err;
  }
}

// ---- the test harness's own names ------------------------------------------------------------

// Objects in /dev/shm whose names begin with `prefix`.
std::vector<std::string> objectsUnder(const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Draws an id on the library's default names, then dies without its exit
// handlers.
ZRPTI_CHILD(DrawAndDie) {
  zrpti::correlationIdIncrement();
  raise(SIGKILL);
  return 1;
}

// A test process as ctest starts it: it and a forked child draw ids on the
// default names, and so does a child it runs; both children are killed, so
// the reference counts never drop. Prints its prefix and how many objects it
// sees under it before it leaves.
ZRPTI_CHILD(TreeWithKilledChildren) {
  zrpti::correlationIdIncrement();
  const pid_t forked = fork();
  if (forked == 0) {
    zrpti::correlationIdIncrement();
    raise(SIGKILL);
  }
  int status = 0;
  waitpid(forked, &status, 0);
  if (!WIFSIGNALED(status)) return 10;
  const auto ran = runChild("DrawAndDie");
  if (ran.termSignal != SIGKILL) return 11;
  const std::string& prefix = zrpti::testing::privateSharedMemoryPrefix();
  std::printf("%s %zu\n", prefix.c_str(), objectsUnder(prefix).size());
  return 0;
}

// Whatever the processes of a test leave in /dev/shm, killed or not, goes
// when the test ends. The four objects under the test's prefix show that the
// library's default names were put under it.
TEST(TestSharedMemory, KilledProcessesLeaveNothingBehindTheTest) {
  // Unset, the child is a test process of its own, as ctest would start it.
  auto result = runChild("TreeWithKilledChildren", {{"ZRPTI_TEST_SHM_ROOT", std::nullopt}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::istringstream out(result.out);
  std::string prefix;
  size_t seen = 0;
  out >> prefix >> seen;
  ASSERT_EQ(prefix.rfind("zrpti_test_", 0), 0u) << result.out;
  EXPECT_EQ(seen, 4u) << "its own pair and the killed child's pair";
  EXPECT_EQ(objectsUnder(prefix), std::vector<std::string>{});
}

#else  // ZRPTI_REAL_SHM_NAMES

// Before the first id: this binary alone attaches the user's real names.
const bool kRealNames = [] {
  zrpti::testing::UseRealSharedMemoryNamesForTesting();
  return true;
}();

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
