#include "core/zrpti_no_throw.h"

#include <exception>
#include <new>

#include "core/zrpti_debug.h"

namespace zrpti {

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

}  // namespace zrpti
