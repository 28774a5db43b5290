/*
 * Opens the already loaded GPU runtime and fills the ZrrApi table by symbol name, aborting on a
 * missing library or symbol, then registers the fork handlers. It also keeps a cache of runtime
 * API callback names, filled by lookUp.
 */
#include "core/zrpti_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "core/zrpti_fork.h"

namespace zrpti {

// The table's layout must follow the slot order the runtime ABI names.
#define ZRPTI_CHECK_SLOT(slot, enumerator, name, type) \
  static_assert(offsetof(ZrrApi, name) == (slot) * sizeof(void*), #name " is out of slot order");
// Each slot must sit at slot times pointer size; with 8-byte pointers, slot 3 is at offset 24.
ZR_RUNTIME_SLOTS(ZRPTI_CHECK_SLOT)
#undef ZRPTI_CHECK_SLOT
static_assert(offsetof(ZrrApi, handle) == kZrrSlotCount * sizeof(void*));

template <typename Api>
BaseLoader<Api>::BaseLoader() {
  // _to_load is false, so RTLD_NOLOAD yields a handle only when the runtime is already loaded.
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
  // The runtime is open, so its initialisers have run: the library's fork
  // handlers go after the runtime's (zrpti_fork.h).
  if (api.handle != nullptr) registerForkHandlers();
}

template <typename Api>
template <typename F>
F BaseLoader<Api>::getFun(const char* name) {
  if (api.handle == nullptr) return nullptr;
  void* symbol = dlsym(api.handle, name);
  // dlerror may return null, hence the empty-string fallback.
  if (symbol == nullptr && _to_check_symb) {
    const char* error = dlerror();
    std::fprintf(stderr, "zrtracer: symbol lookup '%s' failed: \"%s\"\n", name,
                 error != nullptr ? error : "");
    std::abort();
  }
  return reinterpret_cast<F>(symbol);
}

// Matches the extern template declaration in the header.
template class BaseLoader<ZrrApi>;

constinit std::atomic<const char*> api_names::g_names[api_names::kSlots] = {};

const char* api_names::lookUp(uint32_t cbid) {
  const char* name = runtime().zrApiName(cbid);
  // Release pairs with the acquire load in apiName.
  if (cbid < kSlots && name != nullptr) g_names[cbid].store(name, std::memory_order_release);
  return name;
}

void ZrrApi::init(BaseLoader<ZrrApi>* loader) {
#define ZRPTI_BIND_SLOT(slot, enumerator, name, type) name = loader->getFun<zrr::name##_t>(#name);
  ZR_RUNTIME_SLOTS(ZRPTI_BIND_SLOT)
#undef ZRPTI_BIND_SLOT
}

}  // namespace zrpti
