// An independent check that a trace viewer would open a trace document: the
// text parses in strict mode (one root object, no comments, no trailing text,
// no duplicate keys) and every event carries the fields its phase needs (a
// complete event also its "cat"), with the JSON types a viewer reads them as;
// times ("ts", "dur", microseconds)
// below 2^53, so a viewer that reads numbers as doubles keeps them exact.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zrpti::testing {

struct TraceCheck {
  bool parsed = false;
  std::string parseErrors;
  std::vector<std::string> problems;  // one line per field a viewer would reject
  Json::Value document;

  bool ok() const { return parsed && problems.empty(); }
  // The "traceEvents" array (null when the document has none).
  const Json::Value& events() const { return document["traceEvents"]; }
  // All problems (or the parse errors) as one text, for failure messages.
  std::string describe() const;
};

TraceCheck checkTraceDocument(const std::string& text);

// Complete events ("X") of one lane ("pid", "tid") that do not follow one
// another: taken in order of "ts", an event that starts before the one before
// it ends (its "ts" below that one's "ts" + "dur", in doubles, as a viewer
// adds them). One line per such pair; empty when every lane is a sequence.
// Events that nest are reported too: the tool writes none, and a viewer would
// stack them.
std::vector<std::string> overlapsInLanes(const Json::Value& events);

// Lanes a viewer would show without a name: a complete event whose lane
// ("pid", "tid") has no "thread_name", or whose lane group ("pid") has no
// "process_name", or either without its "..._sort_index", in a metadata event
// before it. One line per such lane; empty when every lane is named in time,
// so that a document cut after any event still names what it holds.
std::vector<std::string> unnamedLanes(const Json::Value& events);

// The names metadata events give: lane group -> "process_name", lane ->
// "thread_name" (the last one given, when there are several).
struct LaneNames {
  std::map<int64_t, std::string> groups;
  std::map<std::pair<int64_t, uint64_t>, std::string> lanes;
};
LaneNames laneNames(const Json::Value& events);

}  // namespace zrpti::testing
