#include "core/zrpti_correlation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/zrpti_debug.h"
#include "core/zrpti_fork.h"
#include "core/zrpti_loader.h"
#include "core/zrpti_tracer_testing.h"

namespace {

constexpr char kLogSource[] = "zrpti_tracer";
constexpr size_t kCounterBytes = sizeof(uint64_t);
// Only the owner may open, resize or map the objects: another user could
// otherwise truncate one and fault every traced process on its next id.
constexpr mode_t kObjectMode = 0600;
// An attacher loses the race with the last leaver at most once per leaver;
// the bound only keeps a pathological case from spinning for ever.
constexpr int kAttachAttempts = 64;

using CounterRef = std::atomic_ref<uint64_t>;
static_assert(CounterRef::is_always_lock_free,
              "the shared counters must be lock-free across processes");

// Serialises attaching, detaching and the after-fork reset within the
// process; the flock on the reference object serialises them across processes.
// Lock order: g_attachMutex, then the flock; no other lock of the library is
// held with it (its place before a fork: zrpti_fork.h).
constinit std::mutex g_attachMutex;

// Null until attached (or fallen back); published under g_attachMutex with a
// release store, read on every id with an acquire load.
constinit std::atomic<uint64_t*> g_coIdCounter{nullptr};
constinit std::atomic<uint64_t*> g_refCounter{nullptr};

// Fallback words used when the objects cannot be shared.
alignas(CounterRef::required_alignment) constinit uint64_t g_localCoId = 1;
alignas(CounterRef::required_alignment) constinit uint64_t g_localRef = 0;

// Guarded by g_attachMutex: the process holding a reference (0 when none) and
// the identity of the reference object it holds, so the exit handler detaches
// from that object and no other.
constinit pid_t g_refOwner = 0;
constinit dev_t g_refDevice = 0;
constinit ino_t g_refInode = 0;
constinit bool g_exitHandlerRegistered = false;

// acq_rel exchange: a second cleanup call sees the first one's work done.
constinit std::atomic<bool> g_cleanedUp{false};

// Tests put their objects under a prefix of their own; empty in production.
// Written before the first counter use only.
constinit char g_namePrefix[128] = "";

std::string objectName(const char* base) {
  return std::string(g_namePrefix) + base + zrpti::getUserIdentifier();
}

bool isShared(const uint64_t* counter) { return counter != &g_localCoId && counter != &g_localRef; }

// Closes on every path.
class ObjectFd {
 public:
  explicit ObjectFd(int fd) : fd_(fd) {}
  ~ObjectFd() {
    if (fd_ >= 0) close(fd_);
  }
  ObjectFd(const ObjectFd&) = delete;
  ObjectFd& operator=(const ObjectFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An exclusive flock on the reference object, released explicitly: a mapping
// keeps the open file (and with it the lock) alive after the descriptor closes.
class ObjectLock {
 public:
  explicit ObjectLock(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        fd_ = -1;
        return;
      }
  }
  ~ObjectLock() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

enum class object_state_t { kUsable, kRemoved, kRejected };

// Decides, under the reference object's lock, whether the object behind `fd`
// may be mapped; sizes a new (empty) one. Prints the reason of a rejection.
object_state_t checkObject(int fd, struct stat& info) {
  if (fstat(fd, &info) != 0) {
    std::perror("mmap failed");
    return object_state_t::kRejected;
  }
  if (info.st_nlink == 0) return object_state_t::kRemoved;  // the last leaver unlinked it
  if (info.st_uid != geteuid()) {  // geteuid: the owner of the objects this process creates
    errno = EPERM;
    std::perror("mmap failed");
    return object_state_t::kRejected;
  }
  if (info.st_size == 0) {  // just created, by this process or another attacher
    if (ftruncate(fd, static_cast<off_t>(kCounterBytes)) != 0) {
      std::perror("ftruncate failed");
      return object_state_t::kRejected;
    }
  } else if (info.st_size != static_cast<off_t>(kCounterBytes)) {
    errno = EINVAL;
    std::perror("mmap failed");
    return object_state_t::kRejected;
  }
  // An object left by an older version is open to everyone: close it.
  if ((info.st_mode & 07777) != kObjectMode) (void)fchmod(fd, kObjectMode);
  return object_state_t::kUsable;
}

uint64_t* mapObject(int fd) {
  void* address = mmap(nullptr, kCounterBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    std::perror("mmap failed");
    return nullptr;
  }
  return static_cast<uint64_t*>(address);
}

// Opens the object above the standard descriptors: in a program started with
// standard error closed, an object opened as descriptor 2 would take the
// reasons printed below as writes to the shared counters.
int openObject(const std::string& name, int flags) {
  int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC | flags, kObjectMode);
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(fd);
    errno = error;
    fd = moved;
  }
  if (fd < 0 && (flags & O_CREAT) != 0) std::perror("mmap failed");
  return fd;
}

enum class attach_t { kAttached, kRetry, kFailed };

// One attempt, under g_attachMutex: open both names, lock the reference
// object, check both, map both, take a reference.
//
//   attacher                          last leaver
//   open ref (maybe the old one)      flock ref
//   flock ref ........ blocks ....... count 1 -> 0, unlink both, close
//   fstat ref: nlink 0 -> kRetry      (a later attempt creates fresh objects)
attach_t attachOnce() {
  ObjectFd ref(openObject(objectName(zrpti::kShmRef), O_CREAT));
  if (ref.get() < 0) return attach_t::kFailed;
  const ObjectLock locked(ref.get());
  if (!locked.held()) {
    std::perror("mmap failed");
    return attach_t::kFailed;
  }
  struct stat refInfo;
  switch (checkObject(ref.get(), refInfo)) {
    case object_state_t::kRemoved:
      return attach_t::kRetry;
    case object_state_t::kRejected:
      return attach_t::kFailed;
    case object_state_t::kUsable:
      break;
  }
  // Created and removed only under the reference object's lock, so the name
  // is the object every attached process uses.
  ObjectFd coId(openObject(objectName(zrpti::kShmCoId), O_CREAT));
  if (coId.get() < 0) return attach_t::kFailed;
  struct stat coIdInfo;
  switch (checkObject(coId.get(), coIdInfo)) {
    case object_state_t::kRemoved:
      return attach_t::kRetry;  // removed by hand meanwhile
    case object_state_t::kRejected:
      return attach_t::kFailed;
    case object_state_t::kUsable:
      break;
  }
  uint64_t* coIdWord = mapObject(coId.get());
  if (coIdWord == nullptr) return attach_t::kFailed;
  uint64_t* refWord = mapObject(ref.get());
  if (refWord == nullptr) {
    munmap(coIdWord, kCounterBytes);
    return attach_t::kFailed;
  }
  // The first id ever handed out is 1; a concurrent creator cannot reset it.
  uint64_t expected = 0;
  CounterRef(*coIdWord).compare_exchange_strong(expected, 1, std::memory_order_relaxed);
  // Ordered against other processes by the flock; acq_rel pairs with the exit handler's fetch_sub.
  CounterRef(*refWord).fetch_add(1, std::memory_order_acq_rel);
  g_refOwner = getpid();
  g_refDevice = refInfo.st_dev;
  g_refInode = refInfo.st_ino;
  // Release: pairs with the acquire loads of readers.
  g_refCounter.store(refWord, std::memory_order_release);
  g_coIdCounter.store(coIdWord, std::memory_order_release);
  return attach_t::kAttached;
}

void attach() {
  // The library's fork handlers, which hold g_attachMutex across a fork, are
  // registered before the first flock is taken: a fork during an attach would
  // otherwise hand the child a descriptor holding the lock. (Ids are drawn
  // once the runtime calls in, when they are registered already.)
  zrpti::registerForkHandlers();
  std::lock_guard<std::mutex> lock(g_attachMutex);
  if (g_coIdCounter.load(std::memory_order_relaxed) != nullptr) return;  // attached meanwhile
  attach_t result = attach_t::kRetry;
  for (int attempt = 0; attempt < kAttachAttempts && result == attach_t::kRetry; ++attempt)
    result = attachOnce();
  if (result != attach_t::kAttached) {
    // Release: pairs with the acquire loads of readers.
    g_refCounter.store(&g_localRef, std::memory_order_release);
    g_coIdCounter.store(&g_localCoId, std::memory_order_release);
  }
  if (!g_exitHandlerRegistered) {
    g_exitHandlerRegistered = true;
    std::atexit(zrpti::cleanup_shared_resource);
  }
}

uint64_t* coIdCounter() {
  uint64_t* counter = g_coIdCounter.load(std::memory_order_acquire);  // pairs with attach
  return counter != nullptr ? counter : zrpti::get_shared_counter(1);
}

}  // namespace

namespace zrpti {

void lockAttachForFork() { g_attachMutex.lock(); }
void unlockAttachAfterFork() { g_attachMutex.unlock(); }

void forgetAttachmentInChild() {
  uint64_t* coId = g_coIdCounter.load(std::memory_order_relaxed);  // one thread in the child
  uint64_t* ref = g_refCounter.load(std::memory_order_relaxed);
  if (coId != nullptr && isShared(coId)) {
    munmap(coId, kCounterBytes);
    munmap(ref, kCounterBytes);
    g_coIdCounter.store(nullptr, std::memory_order_relaxed);
    g_refCounter.store(nullptr, std::memory_order_relaxed);
  }
  g_refOwner = 0;
  g_cleanedUp.store(false, std::memory_order_relaxed);
}

std::string getUserIdentifier() {
  char text[16];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(getuid()));
  return text;
}

uint64_t* get_shared_counter(int which) {
  if (g_coIdCounter.load(std::memory_order_acquire) == nullptr) attach();  // pairs with attach
  return which == 1 ? g_coIdCounter.load(std::memory_order_acquire)        // pairs with attach
                    : g_refCounter.load(std::memory_order_acquire);
}

uint64_t correlationIdIncrement() {
  // Uniqueness comes from the single modification order of the word; nothing
  // else is published through it.
  return CounterRef(*coIdCounter()).fetch_add(1, std::memory_order_relaxed);
}

uint64_t correlationIdGlance() {
  return CounterRef(*coIdCounter()).load(std::memory_order_relaxed);
}

void cleanup_shared_resource() {
  if (g_cleanedUp.exchange(true, std::memory_order_acq_rel)) return;
  runtime().zrEnableTracer(0);
  std::lock_guard<std::mutex> lock(g_attachMutex);
  // Only a process holding a reference gives one back: a child that never
  // drew an id, or one that fell back to a local counter, holds none.
  if (g_refOwner != getpid()) return;
  g_refOwner = 0;
  ObjectFd ref(openObject(objectName(kShmRef), 0));
  if (ref.get() < 0) return;  // removed by hand: nothing left to count
  const ObjectLock locked(ref.get());
  struct stat info;
  if (!locked.held() || fstat(ref.get(), &info) != 0 || info.st_dev != g_refDevice ||
      info.st_ino != g_refInode)
    return;  // the name now belongs to objects this process never attached to
  uint64_t* refWord = g_refCounter.load(std::memory_order_acquire);  // pairs with attach
  const uint64_t before = CounterRef(*refWord).fetch_sub(1, std::memory_order_acq_rel);
  ZRPTI_LOG(1, "CLEAN %s,%d  ref_id:%lu\n\n", "cleanup_shared_resource", __LINE__,
            static_cast<unsigned long>(before));
  // The mappings stay: a thread still making API calls while the process exits
  // keeps drawing ids from them instead of faulting on an unmapped page.
  if (before < 2) {
    shm_unlink(objectName(kShmCoId).c_str());
    shm_unlink(objectName(kShmRef).c_str());
  }
}

namespace testing {

void SetSharedCounterPrefixForTesting(const char* prefix) {
  std::snprintf(g_namePrefix, sizeof g_namePrefix, "%s", prefix != nullptr ? prefix : "");
}

void UsePrivateSharedCountersForTesting(const char* tag) {
  const std::string prefix = std::string(tag) + "_" + std::to_string(getpid()) + "_";
  SetSharedCounterPrefixForTesting(prefix.c_str());
}

std::string SharedCounterNameForTesting(int which) {
  return objectName(which == 1 ? kShmCoId : kShmRef);
}

}  // namespace testing

}  // namespace zrpti
