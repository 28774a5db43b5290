// The GPU runtime's entry points, bound once by name. The library never links
// the runtime: it opens the copy the application already loaded (no-load
// mode) and looks up all 36 entry points; a missing runtime or entry point
// ends the process. Every other component calls the runtime only through
// zrpti::runtime().
//
// Created on first use from any thread; afterwards read without locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "zrplatform/zr_runtime_abi.h"

namespace zrpti {

template <typename Api>
class BaseLoader;

// The table: one pointer per entry point, in slot order (the rows of
// ZR_RUNTIME_SLOTS), then the handle.
struct ZrrApi {
#define ZRPTI_DECLARE_SLOT(slot, enumerator, name, type) zrr::name##_t name;
  ZR_RUNTIME_SLOTS(ZRPTI_DECLARE_SLOT)
#undef ZRPTI_DECLARE_SLOT
  void* handle;

  void init(BaseLoader<ZrrApi>* loader);
};

template <typename Api>
class BaseLoader {
 public:
  static constexpr const char* _lib_name = "libzrruntime.so";
  static constexpr bool _to_load = false;
  static constexpr bool _to_check_open = true;
  static constexpr bool _to_check_symb = true;

  // Created on first use: tested before and again under _mutex.
  static BaseLoader* instance() {
    BaseLoader* loader = _instance.load(std::memory_order_acquire);  // pairs with the store below
    if (loader != nullptr) return loader;
    std::lock_guard<std::mutex> lock(_mutex);
    loader = _instance.load(std::memory_order_relaxed);
    if (loader == nullptr) {
      loader = new BaseLoader();  // never freed: the runtime stays bound for the process
      _instance.store(loader, std::memory_order_release);
    }
    return loader;
  }

  // Around fork: creation may not be in progress in the parent.
  static void lockForFork() { _mutex.lock(); }
  static void unlockAfterFork() { _mutex.unlock(); }

  template <typename F>
  F getFun(const char* name);

  Api api{};

 private:
  BaseLoader();

  static inline constinit std::atomic<BaseLoader*> _instance{nullptr};
  static inline constinit std::mutex _mutex;
};

extern template class BaseLoader<ZrrApi>;

// The bound runtime table.
inline const ZrrApi& runtime() { return BaseLoader<ZrrApi>::instance()->api; }

namespace api_names {
// Covers every runtime callback id; a larger id is asked for each time.
inline constexpr uint32_t kSlots = 512;
// Null until first asked. Release/acquire: a reader sees the name the
// runtime gave, never a half-published pointer.
extern constinit std::atomic<const char*> g_names[kSlots];
// Asks the runtime and keeps a name it gives.
const char* lookUp(uint32_t cbid);
}  // namespace api_names

// The runtime's name of an API callback id (zrApiName), kept after the first
// look-up: the names are the runtime's constants, and the tracer logs one on
// every runtime callback (hence inline). Ids without a name are asked again
// each time.
inline const char* apiName(uint32_t cbid) {
  if (cbid < api_names::kSlots) [[likely]] {
    // Pairs with the release store in lookUp.
    if (const char* name = api_names::g_names[cbid].load(std::memory_order_acquire)) [[likely]]
      return name;
  }
  return api_names::lookUp(cbid);
}

}  // namespace zrpti
