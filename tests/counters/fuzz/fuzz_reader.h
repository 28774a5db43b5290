// The counters' fuzz targets read their input front to back through this:
// fixed-width values, with every byte past the end read as 0, so that any
// input is a whole one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zrpti::testing {

class reader_t {
 public:
  reader_t(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  template <typename T>
  T take() {
    T v{};
    uint8_t bytes[sizeof(T)] = {};
    for (std::size_t i = 0; i < sizeof(T) && pos_ < size_; ++i) bytes[i] = data_[pos_++];
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  bool done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace zrpti::testing
