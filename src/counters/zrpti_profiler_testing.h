// Test-only access to the counter context's creation state.
#pragma once

#include <cstdint>

namespace zrpti {

// The DPC count kept from the creation's module information.
uint32_t contextDpcNumForTesting();

}  // namespace zrpti
