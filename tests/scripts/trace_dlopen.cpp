// A GPU program that links neither the runtime nor libzrpti.so: it loads the
// runtime with dlopen when it needs it, as a plug-in or a language binding
// does. Under scripts/zrpti-trace it finds the runtime already loaded (the
// script preloads it) and is traced all the same.
#include <dlfcn.h>

#include <cstdio>

#include "zrplatform/zrsim.h"

int main() {
  void* runtime = dlopen("libzrruntime.so", RTLD_NOW | RTLD_GLOBAL);
  if (runtime == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  using ApiCall = decltype(&zrsimApiCall);
  using Submit = decltype(&zrsimSubmit);
  auto apiCall = reinterpret_cast<ApiCall>(dlsym(runtime, "zrsimApiCall"));
  auto submit = reinterpret_cast<Submit>(dlsym(runtime, "zrsimSubmit"));
  if (apiCall == nullptr || submit == nullptr) {
    std::fprintf(stderr, "dlsym: %s\n", dlerror());
    return 1;
  }
  static Submit submitFn = submit;
  constexpr uint32_t kZrLaunchKernel = 56;
  for (int i = 0; i < 3; ++i) {
    apiCall(
        kZrLaunchKernel, nullptr, nullptr, 0,
        [](void*) {
          zrpti::async_activity_record_t event{};
          event.kind = 10;
          event.streamId = 1;
          event.kernelName = "_Z6pluginv";
          submitFn(&event, ZRSIM_COMPLETE_AT_ONCE, 1000);
        },
        nullptr);
  }
  std::printf("plugin done\n");
  return 0;
}
