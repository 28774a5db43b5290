#include "core/zrpti_correlation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "core/zrpti_tracer_testing.h"

namespace {

constexpr char kLogSource[] = "zrpti_tracer";
constexpr size_t kCounterBytes = sizeof(uint64_t);

using CounterRef = std::atomic_ref<uint64_t>;
static_assert(CounterRef::is_always_lock_free, "the shared counters must be lock-free across processes");

constinit std::once_flag init_flag;  // both mappings
constinit std::once_flag ref_flag;   // attaching to the reference counter

// Published once by the creation below (release), read on every id (acquire).
constinit std::atomic<uint64_t*> g_coIdCounter{nullptr};
constinit std::atomic<uint64_t*> g_refCounter{nullptr};

// Fallback words used when an object could not be mapped.
alignas(CounterRef::required_alignment) constinit uint64_t g_localCoId = 1;
alignas(CounterRef::required_alignment) constinit uint64_t g_localRef = 0;

// The process that added 1 to the shared reference count; 0 when none did.
// Written once under ref_flag, read by the exit handler (relaxed: same thread
// order through call_once, or the exit path after it).
constinit std::atomic<pid_t> g_refOwner{0};
constinit std::atomic<bool> g_cleanedUp{false};

// Tests put their objects under a prefix of their own; empty in production.
// Written before the first counter use only.
constinit char g_namePrefix[128] = "";

std::string objectName(const char* base) {
  return std::string(g_namePrefix) + base + zrpti::getUserIdentifier();
}

// Opens (creating when needed) and maps one 8-byte object; null on failure,
// after perror of the failing step.
uint64_t* mapCounter(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0) {
    std::perror("mmap failed");
    return nullptr;
  }
  // Every process of the user opens the object read-write whatever its umask;
  // fchmod instead of a process-wide umask change, which would race with other threads.
  (void)fchmod(fd, 0666);
  if (ftruncate(fd, static_cast<off_t>(kCounterBytes)) != 0) {
    std::perror("ftruncate failed");
    close(fd);
    return nullptr;  // a shorter object would fault on access
  }
  void* address = mmap(nullptr, kCounterBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (address == MAP_FAILED) {
    std::perror("mmap failed");
    return nullptr;
  }
  return static_cast<uint64_t*>(address);
}

void createCounters() {
  uint64_t* coId = mapCounter(objectName(zrpti::kShmCoId));
  if (coId != nullptr) {
    // The first id ever handed out is 1; a concurrent creator cannot reset it.
    uint64_t expected = 0;
    CounterRef(*coId).compare_exchange_strong(expected, 1, std::memory_order_relaxed);
  } else {
    coId = &g_localCoId;
  }
  g_coIdCounter.store(coId, std::memory_order_release);  // pairs with the acquire loads of readers

  std::call_once(ref_flag, [] {
    uint64_t* ref = mapCounter(objectName(zrpti::kShmRef));
    if (ref != nullptr) {
      CounterRef(*ref).fetch_add(1, std::memory_order_acq_rel);  // pairs with the exit handler's fetch_sub
      g_refOwner.store(getpid(), std::memory_order_relaxed);
    } else {
      ref = &g_localRef;
    }
    g_refCounter.store(ref, std::memory_order_release);  // pairs with the acquire loads of readers
  });
  std::atexit(zrpti::cleanup_shared_resource);
}

uint64_t* coIdCounter() {
  uint64_t* counter = g_coIdCounter.load(std::memory_order_acquire);  // pairs with createCounters
  return counter != nullptr ? counter : zrpti::get_shared_counter(1);
}

}  // namespace

namespace zrpti {

std::string getUserIdentifier() {
  char text[16];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(getuid()));
  return text;
}

uint64_t* get_shared_counter(int which) {
  std::call_once(init_flag, createCounters);
  return which == 1 ? g_coIdCounter.load(std::memory_order_acquire)  // pairs with createCounters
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
  // acq_rel: a second call (a test, then the exit) sees the first one's work done.
  if (g_cleanedUp.exchange(true, std::memory_order_acq_rel)) return;
  runtime().zrEnableTracer(0);
  // Only the process that attached detaches: a forked child inherits the
  // mapping and this handler but never added to the count.
  if (g_refOwner.load(std::memory_order_relaxed) != getpid()) return;
  uint64_t* ref = g_refCounter.load(std::memory_order_acquire);  // pairs with createCounters
  const uint64_t before = CounterRef(*ref).fetch_sub(1, std::memory_order_acq_rel);
  ZRPTI_LOG(1, "CLEAN %s,%d  ref_id:%lu\n\n", "cleanup_shared_resource", __LINE__,
            static_cast<unsigned long>(before));
  // The mappings stay: a thread still making API calls while the process exits
  // keeps drawing unique ids from them instead of faulting on an unmapped page.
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
