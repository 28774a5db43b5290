// The replaced operator new of zrpti_failing_new.h.
#include "zrpti_failing_new.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "zrplatform/zrsim.h"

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

namespace {

// The nth allocation of the first call of one hook kind.
struct hook_failure_t {
  uint32_t kind;
  long n;
  bool armed = false;   // the call has started
  bool failed = false;  // the failure fired inside it
};

// The stand-in's hook gate: arms this thread before that call, and disarms
// it after the call, noting whether the failure fired.
void failInHook(uint32_t kind, int after, void* user) {
  auto& f = *static_cast<hook_failure_t*>(user);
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

}  // namespace

void SweepHookFailures(uint32_t kind, const std::function<void()>& launch,
                       const std::function<void(const LogCapture&)>& afterFailure) {
  long n = 1;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    ASSERT_LT(n, 10000) << "the hook never finished without a failure";
    hook_failure_t failure{kind, n};
    zrsimHookCallClear();
    LogCapture log;
    zrsimSetHookGate(&failInHook, &failure);
    EXPECT_NO_THROW(launch());
    zrsimSetHookGate(nullptr, nullptr);
    FailAllocationAfter(0);  // should an exception have left the hook
    if (!failure.failed) break;
    afterFailure(log);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(n, 1) << "no allocation inside the hook";
}

}  // namespace zrpti::testing
