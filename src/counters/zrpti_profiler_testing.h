// Test-only access to the counter context's creation state.
#pragma once

#include <cstddef>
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

// The passes the calling thread's last create hook formed that its alloc hook
// has not taken yet.
size_t replayPassCountForTesting();

}  // namespace zrpti
