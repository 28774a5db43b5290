// The perf-counter read-out: every block of the loaded configuration read
// into one JSON record per read-out, kept by the Context until the tool takes
// them (zrptiProfilerProcessGet). The operations are Context methods
// (declared in zrpti_profiler.h, defined in zrpti_readout.cpp); here are the
// entry-point bodies that are no plain forwarders.
//
// The read-out callback runs on whatever thread the runtime calls it from,
// or on the tool's thread for zrptiAllProfilerGet.
#pragma once

#include <cstdint>

#include "zrpti/zrpti_result.h"

// The read-out: the result of Context::allProfilerGet. The runtime reaches it
// through the callback zrptiRegisterAllProfilerGetImpl registers.
ZRptiResult zrptiAllProfilerGetImpl(uint8_t mode, const char* kernelName);
// Registers the read-out callback with the runtime; 0. Builds no Context.
ZRptiResult zrptiRegisterAllProfilerGetImpl();
// Hands `callback` to the runtime unchanged; 0. Builds no Context.
ZRptiResult zrptiRegisterProfilerSetImpl(void* callback);
