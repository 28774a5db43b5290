// The reference conversion (reference_convert.cpp): the trace document built
// as JSON values and written by the JSON library's styled writer. Tests and
// the conversion benchmark hold the tool's writer to its bytes.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "tracetool/kq_tracer_api_plugin.h"

namespace zrpti::testing {

// The lanes (pid, tid) and lane groups named so far in one document.
struct ReferenceLanes {
  std::set<std::pair<int64_t, uint64_t>> lanes;
  std::set<int64_t> groups;
};

// The events of one buffer (null when it yields none), walked and filtered
// as the tool does, each lane not yet in `named` named before its first event.
Json::Value referenceEvents(uint8_t* buffer, size_t validSize, const Json::Value& filter,
                            ReferenceLanes& named);
// The same for a buffer that starts a document.
inline Json::Value referenceEvents(uint8_t* buffer, size_t validSize, const Json::Value& filter) {
  ReferenceLanes fresh;
  return referenceEvents(buffer, validSize, filter, fresh);
}

// The header document and its head piece.
Json::Value referenceHeadDocument();
std::string referenceHeadPiece();

// The buffer piece of an events array: the styled text with its "[" made ","
// and its closing "]\n" made " "; empty for an array that is not one.
std::string referenceBufferPiece(const Json::Value& events);

// Both together: what the tool's conversion must write for the buffer
// (empty when it yields no events).
inline std::string referencePiece(uint8_t* buffer, size_t validSize, const Json::Value& filter,
                                  ReferenceLanes& named) {
  const Json::Value events = referenceEvents(buffer, validSize, filter, named);
  return events.empty() ? std::string() : referenceBufferPiece(events);
}
inline std::string referencePiece(uint8_t* buffer, size_t validSize, const Json::Value& filter) {
  ReferenceLanes fresh;
  return referencePiece(buffer, validSize, filter, fresh);
}

}  // namespace zrpti::testing
