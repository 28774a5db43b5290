#include "counters/zrpti_call_frame.h"

#include <exception>
#include <new>

#include "core/zrpti_debug.h"

namespace zrpti {

ZRptiResult escapedException(const char* source, const char* where) noexcept {
  const char* const kLogSource = source;  // the caller's, for ZRPTI_LOG
  try {
    throw;
  } catch (const std::bad_alloc&) {
    ZRPTI_LOG(4, "%s: out of memory\n", where);
    return ZRPTI_ERROR_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    ZRPTI_LOG(4, "%s failed: %s\n", where, e.what());
  } catch (...) {
    ZRPTI_LOG(4, "%s failed: an unknown exception\n", where);
  }
  return ZRPTI_ERROR_UNKNOWN;
}

}  // namespace zrpti
