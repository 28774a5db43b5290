// A small activity client for the tests: hands out buffers the way a test
// scripts them, keeps a copy of every delivered buffer, and walks records
// with the library's own iterator.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/zrpti_tracer_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti_private_counters.h"

namespace activity_test {

// Fill of fresh client buffers: a byte the library must overwrite or zero.
inline constexpr uint8_t kStale = 0xAB;

struct Delivery {
  uint8_t* base;
  size_t size;
  size_t valid;
  std::vector<uint8_t> bytes;  // the valid bytes as delivered
};

// One buffer the request callback hands out next; the default answer applies
// when the script is empty.
struct Supply {
  size_t size;
  size_t maxRecords;  // 0: no limit
  bool null = false;  // no buffer at all
};

class Client {
 public:
  static Client& get() {
    static Client* client = new Client();  // outlives every callback
    return *client;
  }

  // Registers the two callbacks; 0 on success.
  ZRptiResult registerCallbacks() {
    return zrptiActivityRegisterCallbacks(&onRequest, &onComplete);
  }

  void setDefault(Supply supply) {
    std::lock_guard<std::mutex> lock(mu_);
    default_ = supply;
  }
  void script(std::initializer_list<Supply> supplies) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.insert(script_.end(), supplies.begin(), supplies.end());
  }

  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(mu_);
    return delivered_;
  }
  size_t deliveryCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return delivered_.size();
  }
  // Kernel thread id of the thread that made the latest delivery.
  pid_t deliveryThread() {
    std::lock_guard<std::mutex> lock(mu_);
    return deliveryThread_;
  }
  size_t requestCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Buffers handed out and not yet delivered back.
  size_t outstanding() {
    std::lock_guard<std::mutex> lock(mu_);
    return handedOut_;
  }

  // Every record of every delivered buffer, in delivery order, as walked by
  // zrptiActivityGetNextRecord; each record copied out whole.
  std::vector<std::vector<uint8_t>> records() {
    std::vector<std::vector<uint8_t>> out;
    for (Delivery& d : deliveries()) {
      if (d.valid == 0) continue;
      ZRpti_Activity* record = nullptr;
      while (zrptiActivityGetNextRecord(d.bytes.data(), d.valid, &record) == ZRPTI_SUCCESS) {
        auto* p = reinterpret_cast<uint8_t*>(record);
        size_t size = recordSize(record->kind);
        out.emplace_back(p, p + size);
      }
    }
    return out;
  }

  // Called by the library while a buffer is being handed out (test hook).
  void (*onRequestHook)() = nullptr;

  static size_t recordSize(uint32_t kind) {
    switch (kind) {
      case ZRPTI_ACTIVITY_KIND_MEMCPY:
      case ZRPTI_ACTIVITY_KIND_MEMSET:
        return 88;
      case ZRPTI_ACTIVITY_KIND_COMPUTE:
      case ZRPTI_ACTIVITY_KIND_RUNTIME:
        return 40;
      case ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
        return 200;
      case ZRPTI_ACTIVITY_KIND_MARKER:
      case ZRPTI_ACTIVITY_KIND_MARKER_DATA:
      case ZRPTI_ACTIVITY_KIND_EXTRA_MARKER:
        return 56;
      case ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION:
        return 24;
      case ZRPTI_ACTIVITY_KIND_GRAPH_TRACE:
      case ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER:
        return 48;
      default:
        return 0;
    }
  }

 private:
  Client() = default;

  static void onRequest(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
    Client& c = get();
    if (c.onRequestHook != nullptr) c.onRequestHook();
    std::lock_guard<std::mutex> lock(c.mu_);
    ++c.requests_;
    Supply s = c.default_;
    if (!c.script_.empty()) {
      s = c.script_.front();
      c.script_.pop_front();
    }
    if (s.null) {
      *size = s.size;
      return;
    }
    // A size of 0 still comes with real memory: the library owes it back.
    auto memory = std::make_unique<uint8_t[]>(s.size + 1);
    std::memset(memory.get(), kStale, s.size + 1);
    *buffer = memory.get();
    *size = s.size;
    *maxNumRecords = s.maxRecords;
    c.owned_.push_back(std::move(memory));
    ++c.handedOut_;
  }

  static void onComplete(ZRctx_st*, uint32_t, uint8_t* buffer, size_t size, size_t valid) {
    Client& c = get();
    std::lock_guard<std::mutex> lock(c.mu_);
    c.delivered_.push_back({buffer, size, valid, std::vector<uint8_t>(buffer, buffer + valid)});
    c.deliveryThread_ = gettid();
    --c.handedOut_;
  }

  std::mutex mu_;
  Supply default_{4096, 0, false};
  std::deque<Supply> script_;
  std::vector<std::unique_ptr<uint8_t[]>> owned_;
  std::vector<Delivery> delivered_;
  size_t requests_ = 0;
  size_t handedOut_ = 0;
  pid_t deliveryThread_ = 0;
};

template <typename T>
T field(const std::vector<uint8_t>& record, size_t offset) {
  T value;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

}  // namespace activity_test
