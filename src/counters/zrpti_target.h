// The perf-counter extension: direct configure, enable, disable, reset and
// read of a domain's counter block, and the configuration loads of the
// read-out. The operations are Context methods (declared in
// zrpti_profiler.h, defined in zrpti_target.cpp); the range profiler drives
// the hardware through the same ones. Here: the entry-point bodies that are no
// plain forwarders.
//
// Can be called from any thread.
#pragma once

#include <cstdint>

#include "zrpti/zrpti_result.h"

// Both configuration loads: fineGrained non-zero loads a fine_grained_config_t.
ZRptiResult zrptiProfilerConfigImpl(void* config, uint8_t fineGrained);
// The state byte as a flag (non-zero: collect).
ZRptiResult zrptiSetKernelCollectStateImpl(uint8_t state);
