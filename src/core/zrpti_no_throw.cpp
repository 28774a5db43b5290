#include "core/zrpti_no_throw.h"

#include <atomic>
#include <exception>
#include <new>

#include "core/zrpti_debug.h"

namespace zrpti {

namespace {

constexpr char kLogSource[] = "zrpti_no_throw";

// By client_callback_t.
constexpr const char* kClientCallbackNames[kClientCallbackKinds] = {
    "the client's buffer-requested callback", "the client's buffer-completed callback",
    "the client's custom-block callback",     "the client's timestamp callback",
    "the client's subscriber callback",
};

// Set by the first failure of each kind. Relaxed: only elects the one line.
constinit std::atomic<bool> g_clientFailureLogged[kClientCallbackKinds] = {};

}  // namespace

void logEscaped(const char* source, int line, const char* where) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      Log(4, "%-25s:%-4d: %s: out of memory\n", source, line, where);
    } catch (const std::exception& e) {
      Log(4, "%-25s:%-4d: %s failed: %s\n", source, line, where, e.what());
    } catch (...) {
      Log(4, "%-25s:%-4d: %s failed: an unknown exception\n", source, line, where);
    }
  } catch (...) {
    // The logger itself failed (its first use allocates): nothing more to do.
  }
}

void logClientFailure(client_callback_t which) noexcept {
  const auto index = static_cast<size_t>(which);
  if (index >= kClientCallbackKinds ||
      g_clientFailureLogged[index].exchange(true, std::memory_order_relaxed))
    return;
  logEscaped(kLogSource, __LINE__, kClientCallbackNames[index]);
}

}  // namespace zrpti
