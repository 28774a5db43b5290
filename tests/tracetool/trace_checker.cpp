/*
 * Checks a trace document in stages: checkTraceDocument parses the text strictly, requires a root
 * object holding a "traceEvents" array, then runs one EventChecker per event, each appending
 * "event N ..." lines to the shared problems vector. The other three functions take that events
 * array and read it on their own terms. overlapsInLanes groups complete events by lane and
 * compares neighbours in time. unnamedLanes walks events in document order, tracking which
 * metadata has appeared so far. laneNames collects the names metadata gives, with later ones
 * overwriting earlier ones.
 */
#include "trace_checker.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace zrpti::testing {
namespace {

// Integers only: a viewer reads these as whole numbers, never as text or fractions.
bool isInteger(const Json::Value& v) {
  return v.type() == Json::intValue || v.type() == Json::uintValue;
}

// A time in microseconds: a number, integer or not, from 0 to below 2^53,
// where a JavaScript viewer still reads every integer part exactly.
bool isViewerTime(const Json::Value& v) {
  const bool number =
      v.type() == Json::intValue || v.type() == Json::uintValue || v.type() == Json::realValue;
  // An integer above 2^53 converts to a double at or above the bound and fails, as does any
  // negative value; 1.5 passes, -1 does not.
  return number && v.asDouble() >= 0 && v.asDouble() < 9007199254740992.0;
}

// Holds references to one event and to the caller's problem list, so it must not outlive either;
// checkTraceDocument uses it only as a temporary.
class EventChecker {
 public:
  EventChecker(Json::ArrayIndex index, const Json::Value& event, std::vector<std::string>& out)
      : index_(index), event_(event), out_(out) {}

  void run() {
    // Every later check indexes the event by key, so a non-object or an event without a phase
    // stops here with a single problem.
    if (!event_.isObject()) return problem("is not an object");
    if (!event_["ph"].isString()) return problem("has no string \"ph\"");
    // A missing key reads as null and fails the type test, so an absent field and a wrongly typed
    // one give the same "is not" line.
    require("name", event_["name"].isString(), "a string");
    require("pid", isInteger(event_["pid"]), "an integer");
    // Checked only when present: an event without "cat" or "args" passes here.
    optional(
        "cat", [](const Json::Value& v) { return v.isString(); }, "a string");
    optional(
        "args", [](const Json::Value& v) { return v.isObject(); }, "an object");

    const std::string phase = event_["ph"].asString();
    if (phase == "X") {
      // DevTools reads a complete event's category as text: without one,
      // selecting the event leaves its summary blank.
      require("cat", event_["cat"].isString(), "a string");
      require("tid", isInteger(event_["tid"]), "an integer");
      require("ts", isViewerTime(event_["ts"]), "a number from 0 to below 2^53");
      require("dur", isViewerTime(event_["dur"]), "a number from 0 to below 2^53");
    } else if (phase == "M") {
      // Names are text, places integers; a lane's metadata names its lane.
      const std::string what = event_["name"].asString();
      const Json::Value& args = event_["args"];
      // "process_sort_index" and "thread_sort_index" need an integer args.sort_index; every other
      // metadata name, such as "process_name", needs a string args.name.
      const bool order = what.ends_with("_sort_index");
      if (order)
        require("args", args.isObject() && isInteger(args["sort_index"]),
                "an object with an integer \"sort_index\"");
      else
        require("args", args.isObject() && args["name"].isString(),
                "an object with a string \"name\"");
      // Only lane metadata needs a "tid"; group metadata ("process_...") is keyed by "pid" alone.
      if (what.starts_with("thread_")) require("tid", isInteger(event_["tid"]), "an integer");
    } else {
      problem("has phase \"" + phase + "\", which this tool never writes");
    }
  }

 private:
  // Each line starts with the event's array position, e.g. "event 3 \"pid\" is not an integer".
  void problem(const std::string& what) {
    out_.push_back("event " + std::to_string(index_) + " " + what);
  }
  void require(const char* key, bool good, const char* expected) {
    if (!good) problem(std::string("\"") + key + "\" is not " + expected);
  }
  template <typename Test>
  void optional(const char* key, Test test, const char* expected) {
    if (event_.isMember(key) && !test(event_[key]))
      problem(std::string("\"") + key + "\" is not " + expected);
  }

  Json::ArrayIndex index_;
  const Json::Value& event_;
  std::vector<std::string>& out_;
};

}  // namespace

std::string TraceCheck::describe() const {
  // Parse errors take precedence; otherwise one line per problem, and an empty string when there
  // are none.
  if (!parsed) return "does not parse: " + parseErrors;
  std::string text;
  for (const auto& p : problems) text += p + "\n";
  return text;
}

TraceCheck checkTraceDocument(const std::string& text) {
  TraceCheck check;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::istringstream in(text);
  check.parsed = Json::parseFromStream(builder, in, &check.document, &check.parseErrors);
  // On a parse failure problems stays empty; ok() is false through parsed alone.
  if (!check.parsed) return check;

  // A wrong root shape gives one problem, and no event is checked.
  if (!check.document.isObject() || !check.document["traceEvents"].isArray()) {
    check.problems.push_back("the document is not an object with a \"traceEvents\" array");
    return check;
  }
  const Json::Value& events = check.document["traceEvents"];
  for (Json::ArrayIndex i = 0; i < events.size(); ++i)
    EventChecker(i, events[i], check.problems).run();
  return check;
}

std::vector<std::string> overlapsInLanes(const Json::Value& events) {
  // Keyed by ("pid", "tid"); the pointers point into events and are valid only while it lives.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<const Json::Value*>> lanes;
  for (const Json::Value& event : events) {
    if (!event.isObject() || event["ph"] != "X") continue;
    lanes[{event["pid"].asUInt64(), event["tid"].asUInt64()}].push_back(&event);
  }
  std::vector<std::string> found;
  for (auto& [lane, list] : lanes) {
    // Stable, so events with equal "ts" keep document order.
    std::stable_sort(list.begin(), list.end(), [](const Json::Value* a, const Json::Value* b) {
      return (*a)["ts"].asDouble() < (*b)["ts"].asDouble();
    });
    // Only neighbours are compared: with A at 0 lasting 10, B at 5 lasting 1 and C at 8, B against
    // A is reported (5 < 10), but C against B is not (8 >= 6).
    for (size_t i = 1; i < list.size(); ++i) {
      const Json::Value& before = *list[i - 1];
      const Json::Value& next = *list[i];
      const double end = before["ts"].asDouble() + before["dur"].asDouble();
      // Touching is allowed: an event ending at 10 followed by one at "ts" 10 is no overlap.
      if (next["ts"].asDouble() >= end) continue;
      std::ostringstream line;
      // Seventeen significant digits print any double exactly enough to tell neighbouring values
      // apart.
      line.precision(17);
      line << "lane " << lane.first << "/" << lane.second << ": \"" << next["name"].asString()
           << "\" at " << next["ts"].asDouble() << " starts before \"" << before["name"].asString()
           << "\" ends at " << end;
      found.push_back(line.str());
    }
  }
  return found;
}

std::vector<std::string> unnamedLanes(const Json::Value& events) {
  // What the metadata so far has given: per group and per lane, a name and a place.
  std::map<int64_t, std::pair<bool, bool>> groups;
  // In each pair, first is "has a name" and second is "has a place" (sort index).
  std::map<std::pair<int64_t, uint64_t>, std::pair<bool, bool>> lanes;
  std::set<std::pair<int64_t, uint64_t>> reported;
  std::vector<std::string> found;
  for (const Json::Value& event : events) {
    if (!event.isObject()) continue;
    const std::string phase = event["ph"].asString();
    const std::string what = event["name"].asString();
    const int64_t pid = event["pid"].asInt64();
    // Metadata counts only for events that come after it, so a name given after a lane's first
    // complete event does not clear that event.
    if (phase == "M") {
      if (what == "process_name") groups[pid].first = true;
      if (what == "process_sort_index") groups[pid].second = true;
      if (what == "thread_name") lanes[{pid, event["tid"].asUInt64()}].first = true;
      if (what == "thread_sort_index") lanes[{pid, event["tid"].asUInt64()}].second = true;
      continue;
    }
    if (phase != "X") continue;
    const std::pair<int64_t, uint64_t> lane{pid, event["tid"].asUInt64()};
    const auto group = groups[pid];
    const auto named = lanes[lane];
    if (group.first && group.second && named.first && named.second) continue;
    // Each lane is reported once at most, at its first unnamed event, even if later events still
    // lack metadata.
    if (!reported.insert(lane).second) continue;
    found.push_back("lane " + std::to_string(lane.first) + "/" + std::to_string(lane.second) +
                    " (\"" + what + "\") has no " +
                    (!group.first    ? "group name"
                     : !group.second ? "group place"
                     : !named.first  ? "name"
                                     : "place") +
                    " before its first event");
  }
  return found;
}

LaneNames laneNames(const Json::Value& events) {
  LaneNames names;
  for (const Json::Value& event : events) {
    // Sort-index metadata is read here too but stored by neither branch below.
    if (!event.isObject() || event["ph"] != "M") continue;
    const std::string what = event["name"].asString();
    const std::string name = event["args"]["name"].asString();
    if (what == "process_name") names.groups[event["pid"].asInt64()] = name;
    if (what == "thread_name")
      names.lanes[{event["pid"].asInt64(), event["tid"].asUInt64()}] = name;
  }
  return names;
}

}  // namespace zrpti::testing
