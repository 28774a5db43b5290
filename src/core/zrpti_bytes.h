// Fixed-width values loaded from and stored at byte offsets of a record that
// carries no alignment promise: client buffers, the runtime's event records,
// parameter blocks. memcpy is the defined way to do it and compiles to one
// plain move. Header-only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zrpti {

template <typename T>
T loadAt(const void* base, size_t offset = 0) {
  static_assert(std::is_trivially_copyable_v<T>, "bytes are copied, not constructed");
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof value);
  return value;
}

template <typename T>
void storeAt(void* base, size_t offset, T value) {
  static_assert(std::is_trivially_copyable_v<T>, "bytes are copied, not constructed");
  std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof value);
}

}  // namespace zrpti

// The field `field` of the public record type `type`, read from a record at `base`.
#define ZRPTI_LOAD_FIELD(type, field, base) \
  ::zrpti::loadAt<decltype(type::field)>((base), offsetof(type, field))
