/*
 * Logs the exception in flight and maps it to a result code.
 */
#include "counters/zrpti_call_frame.h"

#include <new>

#include "core/zrpti_no_throw.h"

namespace zrpti {

ZRptiResult escapedException(const char* source, const char* where) noexcept {
  logEscaped(source, __LINE__, where);
  try {
    // Rethrow the active exception to classify it.
    throw;
  } catch (const std::bad_alloc&) {
    return ZRPTI_ERROR_OUT_OF_MEMORY;
  } catch (...) {
    return ZRPTI_ERROR_UNKNOWN;
  }
}

}  // namespace zrpti
