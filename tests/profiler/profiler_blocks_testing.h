// Test helpers for the range profiler's parameter blocks: each block lives in
// a heap allocation of exactly its claimed size, so that AddressSanitizer
// reports any access past it, and is filled through its typed pointer, as a
// client does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zrpti/zrpti_profiler.h"

namespace zrpti::testing {

// `size` bytes of 0xA5 (at least one byte), freed on destruction.
class exact_alloc_t {
 public:
  explicit exact_alloc_t(std::size_t size)
      : size_(size), bytes_(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size))) {
    std::memset(bytes_, 0xA5, size == 0 ? 1 : size);
  }
  ~exact_alloc_t() { std::free(bytes_); }
  exact_alloc_t(const exact_alloc_t&) = delete;
  exact_alloc_t& operator=(const exact_alloc_t&) = delete;

  uint8_t* data() const { return bytes_; }
  std::size_t size() const { return size_; }
  std::vector<uint8_t> snapshot() const { return std::vector<uint8_t>(bytes_, bytes_ + size_); }

 private:
  std::size_t size_;
  uint8_t* bytes_;
};

// A block of type Block in an allocation of exactly `size` bytes whose
// structSize says `size` (when at least 8 bytes are there).
template <typename Block>
class heap_block_t {
 public:
  explicit heap_block_t(std::size_t size) : alloc_(size) {
    if (size >= sizeof(uint64_t)) get()->structSize = size;
  }
  Block* get() const { return reinterpret_cast<Block*>(alloc_.data()); }
  Block* operator->() const { return get(); }
  std::size_t size() const { return alloc_.size(); }
  std::vector<uint8_t> snapshot() const { return alloc_.snapshot(); }

 private:
  exact_alloc_t alloc_;
};

// Image options in an exactly sized (44-byte) block.
struct options_t {
  heap_block_t<ZRpti_Profiler_CounterDataImageOptions> block{
      ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE};

  options_t(uint32_t ranges, uint32_t nodes, uint32_t nameLength, const uint8_t* prefix = nullptr,
            uint64_t prefixSize = 0) {
    block->counterDataPrefix = prefix;
    block->counterDataPrefixSize = prefixSize;
    block->maxNumRanges = ranges;
    block->maxNumRangeTreeNodes = nodes;
    block->maxRangeNameLength = nameLength;
  }
  const ZRpti_Profiler_CounterDataImageOptions* get() const { return block.get(); }
};

}  // namespace zrpti::testing
