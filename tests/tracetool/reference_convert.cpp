// The conversion as it was first built, kept as the reference the trace
// writer is held to: every event built as a JSON value, each buffer's array
// written by the JSON library's styled writer, with times in microseconds.
// Same record walk, names, filter and log lines as the tool's conversion.
#include "reference_convert.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/zrpti_debug.h"
#include "tracetool/kq_tracer_utf8.h"

namespace zrpti::testing {
namespace {

using namespace zrpti::tracetool;

constexpr char kLogSource[] = "kq_tracer_api_plugin";  // the tool's, so log lines match

constexpr int kApiPid = 1;
constexpr int kHeadPid = 2;
constexpr int kMemcpyPid = 3;
constexpr int kMarkerPid = 5;
constexpr uint64_t kKernelTid = 1025;
constexpr int kMarkerTid = 769;
constexpr uint64_t k2To32 = uint64_t{1} << 32;
// Every event has a category, which a viewer reads as text.
constexpr char kCopySetCategory[] = "0x12345678";
constexpr char kApiCategory[] = "api";
constexpr char kMarkerCategory[] = "kernel marker";
constexpr char kGraphCategory[] = "graph";
constexpr char kIndirectBufferCategory[] = "indirect buffer";
constexpr char kUnknownApiName[] = "<unknown>";

// Keys are string literals: StaticString keeps a pointer instead of a copy.
inline Json::StaticString key(const char* literal) { return Json::StaticString(literal); }

// Every device has a lane group of its own, whatever its id.
Json::Int64 deviceGroup(uint32_t deviceId) { return Json::Int64{deviceId} * 256 + 2; }

// Lanes split by stream (and device where devices share a lane group), so
// that work running at the same time never shares one; 64-bit.
Json::UInt64 kernelLane(uint32_t streamId) { return kKernelTid + streamId; }
Json::UInt64 memsetLane(uint32_t streamId) {
  return streamId < kKernelTid ? streamId : k2To32 + streamId;
}
Json::UInt64 copyLane(uint32_t deviceId, uint32_t streamId) { return k2To32 * deviceId + streamId; }
Json::UInt64 graphLane(uint32_t streamId) { return 2 * k2To32 + streamId; }

// What a lane is called and where a viewer puts it: the group's name (empty
// for the group the head names) and place, the lane's name and place.
struct LaneLabel {
  std::string group;
  Json::UInt64 groupOrder;
  std::string lane;
  Json::UInt64 laneOrder;
};

LaneLabel deviceLabel(uint32_t deviceId, const std::string& lane, Json::UInt64 laneOrder) {
  return {deviceId == 0 ? "" : "Q618 device " + std::to_string(deviceId),
          Json::UInt64{deviceId} + 1, lane, laneOrder};
}

// Metadata event `what` of a lane group, or of a lane when `tid` is given.
Json::Value metadataEvent(const char* what, Json::Value pid, const Json::Value* tid,
                          Json::Value arg) {
  Json::Value event(Json::objectValue);
  event[key("name")] = what;
  event[key("ph")] = "M";
  event[key("cat")] = "_metadata";
  event[key("pid")] = std::move(pid);
  if (tid != nullptr) event[key("tid")] = *tid;
  event[key("args")][arg.isString() ? key("name") : key("sort_index")] = std::move(arg);
  return event;
}

// Appends `event`, after the metadata events that name its lane and lane
// group when this document has not named them yet.
void appendNamed(Json::Value& events, ReferenceLanes& named, Json::Value event,
                 const LaneLabel& label) {
  const Json::Value& pid = event["pid"];
  const Json::Value& tid = event["tid"];
  const std::pair<int64_t, uint64_t> lane{pid.asInt64(), tid.asUInt64()};
  if (!named.lanes.count(lane)) {
    if (named.lanes.size() >= kMaxNamedLanes) named = ReferenceLanes();
    named.lanes.insert(lane);
    if (named.groups.insert(lane.first).second) {
      if (!label.group.empty())
        events.append(metadataEvent("process_name", pid, nullptr, label.group));
      events.append(metadataEvent("process_sort_index", pid, nullptr, label.groupOrder));
    }
    events.append(metadataEvent("thread_name", pid, &tid, label.lane));
    events.append(metadataEvent("thread_sort_index", pid, &tid, label.laneOrder));
  }
  events.append(std::move(event));
}

// Copies a record out of the buffer: records need not be aligned for their type.
template <typename Record>
Record load(const uint8_t* at) {
  Record record;
  std::memcpy(&record, at, sizeof record);
  return record;
}

// The bytes a conversion reads from a record of this kind; 0 for kinds without one.
size_t convertedSize(uint32_t kind) {
  switch (kind) {
    case ZRPTI_ACTIVITY_KIND_MEMCPY:
      return sizeof(ZRpti_ActivityMemcpy);
    case ZRPTI_ACTIVITY_KIND_MEMSET:
      return sizeof(ZRpti_ActivityMemset);
    case ZRPTI_ACTIVITY_KIND_RUNTIME:
      return sizeof(ZRpti_ActivityAPI);
    case ZRPTI_ACTIVITY_KIND_KERNEL:
    case ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
      return sizeof(ZRpti_ActivityKernel);
    case ZRPTI_ACTIVITY_KIND_GRAPH_TRACE:
    case ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER:
      return sizeof(ZRpti_ActivityGraphTrace);
    default:
      return 0;
  }
}

// Demangles into one malloc'd buffer that the demangler may grow, reused for
// every kernel of a buffer.
class Demangler {
 public:
  Demangler() = default;
  Demangler(const Demangler&) = delete;
  Demangler& operator=(const Demangler&) = delete;
  ~Demangler() { std::free(buffer_); }

  // The demangled text (valid until the next call), or null when the name
  // does not demangle.
  const char* demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, buffer_, &length_, &status);
    if (status != 0 || out == nullptr) return nullptr;
    buffer_ = out;
    return out;
  }

 private:
  char* buffer_ = nullptr;
  size_t length_ = 0;
};

std::string kernelName(const char* name, uint64_t graphNodeId, Demangler& demangler) {
  if (name == nullptr) return graphNodeId != 0 ? "GraphExecKernel" : "ExecKernel";
  // Only Itanium-mangled names are demangled; plain names are kept as they are.
  if (std::strncmp(name, "_Z", 2) != 0) return name;
  if (const char* demangled = demangler.demangle(name)) return demangled;
  ZRPTI_LOG(3, "kernel name [%s] demangling error\n", name);
  return name;
}

Json::Value completeEvent(const std::string& name, const std::string& category, uint64_t start,
                          uint64_t end, Json::Int64 pid, Json::Value tid) {
  Json::Value event(Json::objectValue);
  event[key("name")] = name;
  event[key("ph")] = "X";
  event[key("cat")] = category;
  // Microseconds as doubles. "dur" is the difference of the rounded
  // endpoints, one unit lower where that rounded up, so that "ts" + "dur"
  // never passes the rounded end. A record that ends before it starts lasts 0.
  const double startUs = static_cast<double>(start) / 1000.0;
  const double endUs = static_cast<double>(end) / 1000.0;
  double duration = 0.0;
  if (end >= start) {
    duration = endUs - startUs;
    if (startUs + duration > endUs) duration = std::nextafter(duration, 0.0);
  }
  event[key("ts")] = startUs;
  event[key("dur")] = duration;
  event[key("pid")] = pid;
  event[key("tid")] = std::move(tid);
  return event;
}

void convertMemcpy(const uint8_t* at, ReferenceLanes& named, Json::Value& events) {
  const auto r = load<ZRpti_ActivityMemcpy>(at);
  Json::Value event = completeEvent("memcpy", kCopySetCategory, r.start, r.end, kMemcpyPid,
                                    copyLane(r.deviceId, r.streamId));
  Json::Value& args = event[key("args")];
  args[key("co_id")] = Json::UInt(r.correlationId);
  args[key("kind")] = static_cast<Json::Int>(r.kind);
  args[key("src_kind")] = static_cast<Json::Int>(r.srcKind);
  args[key("dst_kind")] = static_cast<Json::Int>(r.dstKind);
  args[key("flags")] = static_cast<Json::Int>(r.flags);
  args[key("bytes")] = Json::UInt64(r.bytes);
  args[key("stream_id")] = Json::UInt(r.streamId);
  args[key("device_id")] = Json::UInt(r.deviceId);
  // No channel fields: the library does not fill them for copies.
  const Json::UInt64 lane = copyLane(r.deviceId, r.streamId);
  appendNamed(
      events, named, std::move(event),
      {"Memory copies", k2To32 + 1,
       "Device " + std::to_string(r.deviceId) + ", stream " + std::to_string(r.streamId), lane});
}

void convertMemset(const uint8_t* at, ReferenceLanes& named, Json::Value& events) {
  const auto r = load<ZRpti_ActivityMemset>(at);
  Json::Value event = completeEvent("memset", kCopySetCategory, r.start, r.end,
                                    deviceGroup(r.deviceId), memsetLane(r.streamId));
  Json::Value& args = event[key("args")];
  args[key("co_id")] = Json::UInt(r.correlationId);
  args[key("kind")] = static_cast<Json::Int>(r.kind);
  args[key("mem_kind")] = static_cast<Json::Int>(r.memoryKind);
  args[key("flags")] = static_cast<Json::Int>(r.flags);
  args[key("value")] = Json::UInt(r.value);
  args[key("bytes")] = Json::UInt64(r.bytes);
  args[key("stream_id")] = Json::UInt(r.streamId);
  args[key("device_id")] = Json::UInt(r.deviceId);
  args[key("chnl_type")] = static_cast<Json::Int>(r.channelType);
  args[key("chnl_id")] = Json::UInt(r.channelId);
  appendNamed(events, named, std::move(event),
              deviceLabel(r.deviceId, "Memory sets, stream " + std::to_string(r.streamId),
                          k2To32 + r.streamId));
}

void convertRuntime(const uint8_t* at, const Json::Value& filter, ReferenceLanes& named,
                    Json::Value& events) {
  const auto r = load<ZRpti_ActivityAPI>(at);
  const char* apiName = nullptr;
  // The result is not examined: a runtime without a name for the id leaves it null.
  callApi(activityApi().getApiName, static_cast<uint32_t>(ZRPTI_ACTIVITY_KIND_RUNTIME), r.cbid,
          &apiName);
  const std::string name = toValidUtf8(apiName != nullptr ? apiName : kUnknownApiName);
  if (!keepName(filter, "runtime_api", name)) return;
  Json::Value event =
      completeEvent(name, kApiCategory, r.start, r.end, kApiPid, Json::UInt(r.threadId));
  Json::Value& args = event[key("args")];
  args[key("co_id")] = Json::UInt(r.correlationId);
  args[key("process_id")] = Json::UInt(r.processId);
  args[key("thread_id")] = Json::UInt(r.threadId);
  args[key("ret")] = Json::UInt(r.returnValue);
  appendNamed(events, named, std::move(event),
              {"Runtime API", 0, "Thread " + std::to_string(r.threadId), r.threadId});
}

Json::Value xyz(int32_t x, int32_t y, int32_t z) {
  Json::Value value(Json::objectValue);
  value[key("x")] = x;
  value[key("y")] = y;
  value[key("z")] = z;
  return value;
}

Json::Value kernelMarker(const std::string& name, uint64_t ts) {
  Json::Value event = completeEvent(name, kMarkerCategory, ts, ts, kMarkerPid, kMarkerTid);
  Json::Value& args = event[key("args")];
  args[key("domain")] = 0;
  args[key("id")] = 0;
  args[key("name")] = name;
  return event;
}

void convertKernel(const uint8_t* at, const Json::Value& filter, Demangler& demangler,
                   ReferenceLanes& named, Json::Value& events) {
  const auto r = load<ZRpti_ActivityKernel>(at);
  const std::string name = toValidUtf8(kernelName(r.name, r.graphNodeId, demangler));
  if (!keepName(filter, "kernel", name)) return;

  Json::Value event = completeEvent(name, std::to_string(r.streamId), r.start, r.end,
                                    deviceGroup(r.deviceId), kernelLane(r.streamId));
  Json::Value& args = event[key("args")];
  args[key("co_id")] = Json::UInt(r.correlationId);
  args[key("name")] = name;
  args[key("dispatch_id")] = static_cast<Json::Int64>(r.gridId);
  args[key("device_id")] = Json::UInt(r.deviceId);
  args[key("queue_id")] = Json::UInt(r.streamId);
  if (r.graphNodeId != 0) args[key("graph_node_id")] = Json::UInt64(r.graphNodeId);
  args[key("queue_ts")] = Json::UInt64(r.queued);
  args[key("submit_ts")] = Json::UInt64(r.submitted);
  args[key("complete_ts")] = Json::UInt64(r.completed);
  args[key("block")] = xyz(r.blockX, r.blockY, r.blockZ);
  args[key("grid")] = xyz(r.gridX, r.gridY, r.gridZ);
  Json::Value& mem = args[key("mem")];
  mem[key("static_shared")] = static_cast<Json::Int>(r.staticSharedMemory);
  mem[key("dynamic_shared")] = static_cast<Json::Int>(r.dynamicSharedMemory);
  mem[key("private_per_thread")] = Json::UInt(r.localMemoryPerThread);
  mem[key("private_total")] = Json::UInt64(r.localMemoryTotal);
  mem[key("registers_per_thread")] = static_cast<Json::Int>(r.registersPerThread);
  appendNamed(events, named, std::move(event),
              deviceLabel(r.deviceId, "Kernels, stream " + std::to_string(r.streamId), r.streamId));

  appendNamed(events, named, kernelMarker("enqueue " + name, r.queued),
              {"Kernel markers", k2To32 + 2, "Enqueued, submitted, completed", 0});
  events.append(kernelMarker("submitted " + name, r.submitted));
  events.append(kernelMarker("completed " + name, r.completed));
}

void convertGraph(const uint8_t* at, ReferenceLanes& named, Json::Value& events) {
  const auto r = load<ZRpti_ActivityGraphTrace>(at);
  std::string name;
  std::string category;
  if (r.kind == ZRPTI_ACTIVITY_KIND_GRAPH_TRACE) {
    if (r.graphId == 0) return;
    name = "Graph " + std::to_string(r.graphId);
    category = kGraphCategory;
  } else {
    name = "indirect buffer";
    category = kIndirectBufferCategory;
  }
  Json::Value event =
      completeEvent(name, category, r.start, r.end, deviceGroup(r.deviceId), graphLane(r.streamId));
  Json::Value& args = event[key("args")];
  args[key("co_id")] = Json::UInt(r.correlationId);
  args[key("graph_id")] = Json::UInt(r.graphId);
  args[key("device_id")] = Json::UInt(r.deviceId);
  args[key("ctx_id")] = Json::UInt(r.contextId);
  args[key("stream_id")] = Json::UInt(r.streamId);
  appendNamed(events, named, std::move(event),
              deviceLabel(r.deviceId, "Graphs, stream " + std::to_string(r.streamId),
                          graphLane(r.streamId)));
}

// Appends the events of one record; `available` is the number of valid bytes
// from the record to the end of the buffer.
void convertRecord(const uint8_t* at, size_t available, const Json::Value& filter,
                   Demangler& demangler, ReferenceLanes& named, Json::Value& events) {
  if (available < sizeof(uint32_t)) return;
  const uint32_t kind = load<uint32_t>(at);
  if (kind == 22) return;  // skipped without a word
  const size_t needed = convertedSize(kind);
  if (needed == 0 || needed > available) {
    ZRPTI_LOG(1, "  <unknown>\n");
    return;
  }
  switch (kind) {
    case ZRPTI_ACTIVITY_KIND_MEMCPY:
      convertMemcpy(at, named, events);
      break;
    case ZRPTI_ACTIVITY_KIND_MEMSET:
      convertMemset(at, named, events);
      break;
    case ZRPTI_ACTIVITY_KIND_RUNTIME:
      convertRuntime(at, filter, named, events);
      break;
    case ZRPTI_ACTIVITY_KIND_KERNEL:
    case ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
      convertKernel(at, filter, demangler, named, events);
      break;
    default:
      convertGraph(at, named, events);
      break;
  }
}

}  // namespace

Json::Value referenceHeadDocument() {
  Json::Value metadata(Json::objectValue);
  metadata[key("cat")] = "_metadata";
  metadata[key("ph")] = "M";
  metadata[key("name")] = "process_name";
  metadata[key("pid")] = kHeadPid;
  Json::Value& args = metadata[key("args")];
  args[key("name")] = "Q618";
  args[key("version")] = "0.0.1";
  Json::Value head(Json::objectValue);
  head[key("traceEvents")].append(std::move(metadata));
  return head;
}

std::string referenceHeadPiece() {
  // The writer ends the document with "]\n}\n"; cutting that leaves the
  // array open for the buffer pieces and the closing piece.
  std::string text = Json::StyledWriter().write(referenceHeadDocument());
  constexpr std::string_view kTail = "]\n}\n";
  if (text.size() >= kTail.size() && text.ends_with(kTail))
    text.replace(text.size() - kTail.size(), kTail.size(), " ");
  return text;
}

std::string referenceBufferPiece(const Json::Value& events) {
  // "[ ... ]\n" becomes ", ... ": the events continue the open array.
  std::string text = Json::StyledWriter().write(events);
  if (text.size() < 3 || text.front() != '[' || !text.ends_with("]\n")) return {};
  text.front() = ',';
  text.replace(text.size() - 2, 2, " ");
  return text;
}

Json::Value referenceEvents(uint8_t* buffer, size_t validSize, const Json::Value& filter,
                            ReferenceLanes& named) {
  Json::Value events;  // null until the first event
  if (buffer == nullptr) return events;
  const uint8_t* const end = buffer + validSize;
  const activity_api_t& api = activityApi();
  Demangler demangler;
  ZRpti_Activity* record = nullptr;
  for (;;) {
    ZRpti_Activity* const previous = record;
    const ZRptiResult result = callApi(api.getNextRecord, buffer, validSize, &record);
    if (result == ZRPTI_ERROR_MAX_LIMIT_REACHED) break;
    if (result != ZRPTI_SUCCESS) {
      ZRPTI_LOG(4, "ActivityGetNextRecord failed: %s\n", resultName(result));
      break;
    }
    // A walk that returns nothing new (gated, or a record it cannot step
    // over) would loop forever; one that leaves the buffer is not to be read.
    const auto* at = reinterpret_cast<const uint8_t*>(record);
    if (record == nullptr || record == previous || at < buffer || at >= end) break;
    convertRecord(at, static_cast<size_t>(end - at), filter, demangler, named, events);
  }
  return events;
}

}  // namespace zrpti::testing
