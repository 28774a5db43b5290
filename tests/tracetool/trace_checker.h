// An independent check that a trace viewer would open a trace document: the
// text parses in strict mode (one root object, no comments, no trailing text,
// no duplicate keys) and every event carries the fields its phase needs, with
// the JSON types a viewer reads them as; times ("ts", "dur", microseconds)
// below 2^53, so a viewer that reads numbers as doubles keeps them exact.
#pragma once

#include <json/json.h>

#include <string>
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

}  // namespace zrpti::testing
