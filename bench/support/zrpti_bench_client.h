// A lean activity client for the benchmarks: 1 MiB buffers recycled through a
// free list, as a real tool would, and nothing done with the records.
// Callbacks may run on any thread; the list is guarded by its mutex.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "zrpti/zrpti.h"

namespace zrpti::bench {

class PooledClient {
 public:
  static constexpr size_t kBufferSize = 1 << 20;

  // Registers the two buffer callbacks, once per process.
  static void registerOnce() {
    static std::once_flag once;
    std::call_once(once, [] { zrptiActivityRegisterCallbacks(&onRequest, &onComplete); });
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<uint8_t*>& pool() {
    static std::vector<uint8_t*> p;
    return p;
  }
  static void onRequest(uint8_t** buffer, size_t* size, size_t* maxRecords) {
    std::lock_guard<std::mutex> lock(mutex());
    if (pool().empty()) {
      *buffer = static_cast<uint8_t*>(std::aligned_alloc(64, kBufferSize));
    } else {
      *buffer = pool().back();
      pool().pop_back();
    }
    *size = kBufferSize;
    *maxRecords = 0;
  }
  static void onComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t) {
    std::lock_guard<std::mutex> lock(mutex());
    pool().push_back(buffer);
  }
};

}  // namespace zrpti::bench
