// The smallest program on the simulated device: it loads the library and
// prints what the library says about itself.
#include <cstdio>
#include <initializer_list>

#include "zrpti/zrpti.h"

int main() {
  uint32_t version = 0;
  zrptiGetVersion(&version);
  std::printf("zrpti interface version %u\n", version);
  for (ZRptiResult code : {ZRPTI_SUCCESS, ZRPTI_ERROR_INVALID_KIND, ZRPTI_ERROR_NOT_INITIALIZED,
                           ZRPTI_ERROR_UNKNOWN}) {
    const char* name = nullptr;
    zrptiGetResultString(code, &name);
    std::printf("result %d: %s\n", static_cast<int>(code), name);
  }
  return 0;
}
