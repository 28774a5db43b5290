// The replaced operator new of zrpti_failing_new.h.
#include "zrpti_failing_new.h"

#include <cstdlib>
#include <new>

namespace {

// Per thread: armed on one, the others allocate as usual.
constinit thread_local long t_allocationsUntilFailure = 0;  // 0: never
constinit thread_local bool t_failed = false;

}  // namespace

void* operator new(std::size_t size) {
  if (t_allocationsUntilFailure > 0 && --t_allocationsUntilFailure == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zrpti::testing {

void FailAllocationAfter(long n) {
  t_failed = false;
  t_allocationsUntilFailure = n;
}

bool AllocationFailed() { return t_failed; }

void FailInHook(uint32_t kind, int after, void* failure) {
  auto& f = *static_cast<hook_failure_t*>(failure);
  if (kind != f.kind) return;
  if (after == 0) {
    if (f.armed) return;
    f.armed = true;
    FailAllocationAfter(f.n);
  } else if (t_allocationsUntilFailure != 0 || t_failed) {
    f.failed = t_failed;
    FailAllocationAfter(0);
  }
}

}  // namespace zrpti::testing
