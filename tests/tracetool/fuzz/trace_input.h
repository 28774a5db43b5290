// Random activity buffers for the trace conversion, decoded from bytes: the
// fuzz target and the differential test feed both conversions (the tool's
// writer and the reference) with them.
//
// The bytes choose a filter, then records one after the other: the kind
// (every kind the conversion handles, the skipped kind 22, markers, unknown
// kinds), the times (raw 64-bit, epoch-like, small, ending before the start),
// the kernel name (null, plain, mangled, not demangling, not UTF-8) and the
// API name, and fill every other field. The last record may be cut short.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tracetool/kq_tracer_api_plugin.h"

namespace zrpti::testing {

struct TraceInput {
  std::vector<uint8_t> buffer;  // the records, then zero padding
  size_t validSize = 0;
  std::deque<std::string> kernelNames;       // what kernel records point at
  std::map<uint32_t, std::string> apiNames;  // callback id -> name; others have none
  Json::Value filter;                        // null, or a filter document
};

TraceInput decodeTraceInput(const uint8_t* data, size_t size);

// The record size the walk below steps by: the conversion's for the kinds it
// converts, a marker's, and 8 bytes for any other kind.
size_t traceInputRecordSize(uint32_t kind);

// The activity table the conversions use for an input: the walk over its
// records and its API names; other entries left empty. `input` must outlive
// the use of the table.
zrpti::tracetool::activity_api_t traceInputApi(const TraceInput& input);

}  // namespace zrpti::testing
