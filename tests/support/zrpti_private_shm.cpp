#include "zrpti_private_shm.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Set by the root for everything it starts; its value is the root's pid.
constexpr char kRootEnv[] = "ZRPTI_TEST_SHM_ROOT";
constexpr char kObjectDir[] = "/dev/shm";

// The library's default names, which are rewritten.
constexpr const char* kDefaultNames[] = {"global_co_id_counter", "global_ref_counter"};

// Relaxed: set once at static initialisation of the one test that wants it.
constinit std::atomic<bool> g_realNames{false};

struct tree_t {
  pid_t root = 0;      // the process that removes the tree's objects
  std::string shared;  // the prefix of every object of the tree
  std::string own;     // this process's prefix
};

bool isDefaultName(const char* name) {
  for (const char* base : kDefaultNames)
    if (std::strncmp(name, base, std::strlen(base)) == 0) return true;
  return false;
}

template <typename Fn>
Fn real(const char* symbol) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

using shm_open_fn = int (*)(const char*, int, mode_t);
using shm_unlink_fn = int (*)(const char*);

shm_unlink_fn realUnlink() {
  static const shm_unlink_fn fn = real<shm_unlink_fn>("shm_unlink");
  return fn;
}

const tree_t& tree();

// At the root's exit: the library has detached (its handler was registered
// later, so it ran first), and children are gone or no longer ours to wait for.
void removeTreeObjects() {
  const tree_t& t = tree();
  if (getpid() != t.root) return;  // a forked child leaving with exit()
  DIR* dir = opendir(kObjectDir);
  if (dir == nullptr) return;
  const uid_t self = geteuid();
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, t.shared.c_str(), t.shared.size()) != 0) continue;
    struct stat info;
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != self)
      continue;
    realUnlink()(entry->d_name);
  }
  closedir(dir);
}

tree_t* makeTree() {
  auto* made = new tree_t;
  const std::string self = std::to_string(getpid());
  const char* root = std::getenv(kRootEnv);
  // The root itself after an exec (the same pid) stays the root.
  if (root != nullptr && *root != '\0' && std::atol(root) != getpid()) {
    made->root = static_cast<pid_t>(std::atol(root));
    made->shared = "zrpti_test_" + std::string(root) + "_";
    made->own = made->shared + self + "_";
  } else {
    made->root = getpid();
    made->shared = "zrpti_test_" + self + "_";
    made->own = made->shared;
    setenv(kRootEnv, self.c_str(), 1);
    std::atexit(removeTreeObjects);
  }
  return made;
}

// Never destroyed: the exit handler that removes the objects reads it.
const tree_t& tree() {
  static const tree_t* const t = makeTree();
  return *t;
}

std::string mapped(const char* name) {
  if (g_realNames.load(std::memory_order_relaxed) || !isDefaultName(name)) return name;
  return tree().own + name;
}

// Before any other static initialiser of the program, and so before a test
// can fork or draw an id: a child forked later keeps these names.
__attribute__((constructor(101))) void claimNames() { tree(); }

}  // namespace

namespace zrpti::testing {

const std::string& privateSharedMemoryPrefix() { return tree().own; }

void UseRealSharedMemoryNamesForTesting() { g_realNames.store(true, std::memory_order_relaxed); }

}  // namespace zrpti::testing

// Exported from the test program (see tests/support/CMakeLists.txt), so that
// libzrpti.so binds to these as well.
extern "C" __attribute__((visibility("default"))) int shm_open(const char* name, int flags,
                                                               mode_t mode) {
  static const shm_open_fn fn = real<shm_open_fn>("shm_open");
  if (name == nullptr) return fn(name, flags, mode);
  return fn(mapped(name).c_str(), flags, mode);
}

extern "C" __attribute__((visibility("default"))) int shm_unlink(const char* name) {
  if (name == nullptr) return realUnlink()(name);
  return realUnlink()(mapped(name).c_str());
}
