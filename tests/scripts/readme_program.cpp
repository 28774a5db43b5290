// The program the README's build snippets are tested with: it calls the
// runtime and nothing of the library, so that only the trace tool, which
// starts while the library loads, traces it.
#include <cstdio>

#include "zrplatform/zrsim.h"

int main() {
  constexpr uint32_t kZrDeviceSynchronize = 18;
  for (int i = 0; i < 3; ++i)
    zrsimApiCall(kZrDeviceSynchronize, nullptr, nullptr, 0, nullptr, nullptr);
  std::printf("three calls made\n");
  return 0;
}
