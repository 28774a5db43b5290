// What the conversion reaches outside its own files, for the stand-alone fuzz
// build, which compiles only the conversion, the writer and the reference:
// the activity table (set by the target), result names and the logger, which
// formats each line and drops it.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "core/zrpti_debug.h"
#include "tracetool/kq_tracer_api_plugin.h"
#include "tracetool/kq_tracer_api_testing.h"

namespace zrpti {

void Log(unsigned, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
}

}  // namespace zrpti

namespace zrpti::tracetool {
namespace {
const activity_api_t kEmpty{};
std::atomic<const activity_api_t*> g_api{&kEmpty};
}  // namespace

const activity_api_t& activityApi() { return *g_api.load(std::memory_order_acquire); }

const char* resultName(ZRptiResult) { return "<unknown>"; }

namespace testing {
void setActivityApiForTesting(const activity_api_t* api) {
  g_api.store(api != nullptr ? api : &kEmpty, std::memory_order_release);
}
}  // namespace testing

}  // namespace zrpti::tracetool
