// Test-only access to the counter context's creation state.
#pragma once

#include <cstdint>
#include <memory>

namespace zrpti {

class Context;

// The DPC count kept from the creation's module information.
uint32_t contextDpcNumForTesting();

// A Context made the way getInstance makes the singleton (module information
// and the domain table included), but not stored: for benchmarks of the
// creation cost.
std::unique_ptr<Context> makeContextForTesting();

}  // namespace zrpti
