#include "core/zrpti_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace zrpti {

// The table's layout must follow the slot order the runtime ABI names.
#define ZRPTI_CHECK_SLOT(slot, enumerator, name, type) \
  static_assert(offsetof(ZrrApi, name) == (slot) * sizeof(void*), #name " is out of slot order");
ZR_RUNTIME_SLOTS(ZRPTI_CHECK_SLOT)
#undef ZRPTI_CHECK_SLOT
static_assert(offsetof(ZrrApi, handle) == kZrrSlotCount * sizeof(void*));

template <typename Api>
BaseLoader<Api>::BaseLoader() {
  const int flags = _to_load ? RTLD_LAZY : RTLD_LAZY | RTLD_NOLOAD;
  api.handle = dlopen(_lib_name, flags);
  if (std::getenv("ZRPTI_ONLOAD_TRACE") != nullptr) {
    std::printf("PID(%d): TRACER_LOADER::%s (%s = %p)\n", static_cast<int>(getpid()), "BaseLoader",
                _lib_name, api.handle);
    std::fflush(stdout);
  }
  if (_to_check_open && api.handle == nullptr) {
    std::fprintf(stderr, "zrtracer: Loading '%s' failed, %s\n", _lib_name, dlerror());
    std::abort();
  }
  api.init(this);
}

template <typename Api>
template <typename F>
F BaseLoader<Api>::getFun(const char* name) {
  if (api.handle == nullptr) return nullptr;
  void* symbol = dlsym(api.handle, name);
  if (symbol == nullptr && _to_check_symb) {
    const char* error = dlerror();
    std::fprintf(stderr, "zrtracer: symbol lookup '%s' failed: \"%s\"\n", name,
                 error != nullptr ? error : "");
    std::abort();
  }
  return reinterpret_cast<F>(symbol);
}

template class BaseLoader<ZrrApi>;

namespace {
// Covers every runtime callback id; a larger id is asked for each time.
constexpr uint32_t kApiNameSlots = 512;
// Null until first asked. Release/acquire: a reader sees the name the
// runtime gave, never a half-published pointer.
constinit std::atomic<const char*> g_apiNames[kApiNameSlots] = {};
}  // namespace

const char* apiName(uint32_t cbid) {
  if (cbid >= kApiNameSlots) [[unlikely]]
    return runtime().zrApiName(cbid);
  const char* name = g_apiNames[cbid].load(std::memory_order_acquire);  // pairs with the store
  if (name == nullptr) [[unlikely]] {
    name = runtime().zrApiName(cbid);
    if (name != nullptr) g_apiNames[cbid].store(name, std::memory_order_release);
  }
  return name;
}

void ZrrApi::init(BaseLoader<ZrrApi>* loader) {
#define ZRPTI_BIND_SLOT(slot, enumerator, name, type) name = loader->getFun<zrr::name##_t>(#name);
  ZR_RUNTIME_SLOTS(ZRPTI_BIND_SLOT)
#undef ZRPTI_BIND_SLOT
}

}  // namespace zrpti
