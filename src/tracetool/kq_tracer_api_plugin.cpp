// The trace document: its head, buffer and closing pieces, and the conversion
// of one completed activity buffer into trace events.
//
// Lanes ("pid" / "tid") a viewer groups the events by. Complete events of one
// lane must nest, so work that can run at the same time (other streams, other
// devices) never shares a lane; each lane holds one kind. Lanes are 64-bit;
// device 0 and streams below 1025 keep the small numbers.
//   1             runtime API calls, one lane per calling thread
//   device group  (device id << 8) | 2, so 2 for device 0 and 258 for device 1:
//                 kernels on lane 1025 + stream, memory sets on lane stream
//                 (2^32 + stream from stream 1025 on, above every kernel lane),
//                 graphs and indirect buffers on lane 2^33 + stream
//   3             memory copies, lane (device id << 32) | stream
//   5             kernel markers (enqueue, submitted, completed), lane 769; they
//                 last 0, so they never overlap
//
// Every lane group and lane that holds an event has a name and a place in the
// viewer's order, given by the format's metadata events right before the
// lane's first event: in the same buffer piece, so a document cut short still
// names every lane it holds. Lane group 2 takes its name from the head piece.
// The order: API threads, then each device's kernels, sets and graphs by
// stream, then copies, then markers.
#include "tracetool/kq_tracer_api_plugin.h"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/zrpti_bytes.h"
#include "core/zrpti_debug.h"
#include "tracetool/kq_tracer_utf8.h"
#include "tracetool/kq_tracer_writer.h"

namespace zrpti::tracetool {
namespace {

constexpr char kLogSource[] = "kq_tracer_api_plugin";

constexpr int64_t kApiPid = 1;
constexpr int64_t kHeadNamedPid = 2;  // device 0's group, named by the head piece
constexpr int64_t kMemcpyPid = 3;
constexpr int64_t kMarkerPid = 5;
constexpr uint64_t kKernelTid = 1025;
constexpr uint64_t kMarkerTid = 769;
constexpr uint64_t k2To32 = uint64_t{1} << 32;
// Every event has a category: DevTools' performance panel reads an event's
// "cat" as text, and selecting an event without one leaves its summary blank.
constexpr char kCopySetCategory[] = "0x12345678";
constexpr char kApiCategory[] = "api";
constexpr char kMarkerCategory[] = "kernel marker";
constexpr char kGraphCategory[] = "graph";
constexpr char kIndirectBufferCategory[] = "indirect buffer";
constexpr char kUnknownApiName[] = "<unknown>";

int64_t deviceGroup(uint32_t deviceId) { return (int64_t{deviceId} << 8) | 2; }
uint64_t kernelLane(uint32_t streamId) { return kKernelTid + streamId; }
uint64_t memsetLane(uint32_t streamId) {
  return streamId < kKernelTid ? streamId : k2To32 + streamId;
}
uint64_t graphLane(uint32_t streamId) { return 2 * k2To32 + streamId; }
uint64_t copyLane(uint32_t deviceId, uint32_t streamId) {
  return (uint64_t{deviceId} << 32) | streamId;
}

// What a lane holds, for its name and its place.
enum class LaneKind { api, kernel, memset, graph, copy, marker };

struct Lane {
  int64_t pid;
  uint64_t tid;
  bool operator==(const Lane&) const = default;
};
struct LaneHash {
  size_t operator()(const Lane& lane) const {
    return std::hash<uint64_t>()(lane.tid * 0x9E3779B97F4A7C15ull ^
                                 static_cast<uint64_t>(lane.pid));
  }
};

// The lanes named lately, each in the slot a few bits of its hash pick: the
// events of a buffer fall on a few lanes, and a slot that holds the lane
// answers without the set's lookup. An empty slot holds lane group 0, which no
// event has.
class RecentLanes {
 public:
  bool contains(const Lane& lane) const { return slots_[slot(lane)] == lane; }
  void add(const Lane& lane) { slots_[slot(lane)] = lane; }
  void clear() { slots_.fill(Lane{0, 0}); }

 private:
  static constexpr int kBits = 6;
  // The group goes in above the bits lanes of one group differ in (the
  // stream, or device and stream); the multiplication carries every bit into
  // the top ones.
  static size_t slot(const Lane& lane) {
    const uint64_t key = lane.tid ^ (static_cast<uint64_t>(lane.pid) << 24);
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
  }
  std::array<Lane, size_t{1} << kBits> slots_{};
};

struct LaneGroupName {
  std::string name;
  uint64_t order;
};

// API threads first, then the devices in order, then copies, then markers.
LaneGroupName laneGroupName(LaneKind kind, uint32_t deviceId) {
  switch (kind) {
    case LaneKind::api:
      return {"Runtime API", 0};
    case LaneKind::copy:
      return {"Memory copies", k2To32 + 1};
    case LaneKind::marker:
      return {"Kernel markers", k2To32 + 2};
    default:
      return {"Q618 device " + std::to_string(deviceId), uint64_t{deviceId} + 1};
  }
}

std::string laneName(LaneKind kind, uint64_t tid, uint32_t deviceId, uint32_t streamId) {
  const std::string stream = "stream " + std::to_string(streamId);
  switch (kind) {
    case LaneKind::api:
      return "Thread " + std::to_string(tid);
    case LaneKind::kernel:
      return "Kernels, " + stream;
    case LaneKind::memset:
      return "Memory sets, " + stream;
    case LaneKind::graph:
      return "Graphs, " + stream;
    case LaneKind::copy:
      return "Device " + std::to_string(deviceId) + ", " + stream;
    case LaneKind::marker:
      break;
  }
  return "Enqueued, submitted, completed";
}

// Within a device's group: kernels, then memory sets, then graphs, each by stream.
uint64_t laneOrder(LaneKind kind, uint64_t tid, uint32_t streamId) {
  switch (kind) {
    case LaneKind::kernel:
      return streamId;
    case LaneKind::memset:
      return k2To32 + streamId;
    case LaneKind::marker:
      return 0;
    default:  // API threads by id, graphs after the sets, copies by device and stream
      return tid;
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

const char* unnamedKernel(uint64_t graphNodeId) {
  return graphNodeId != 0 ? "GraphExecKernel" : "ExecKernel";
}

// The name of a named kernel before the UTF-8 repair; `failed` tells whether
// it is mangled and did not demangle (the caller logs that).
std::string kernelName(const char* name, Demangler& demangler, bool& failed) {
  failed = false;
  // Only Itanium-mangled names are demangled; plain names are kept as they are.
  if (std::strncmp(name, "_Z", 2) != 0) return name;
  if (const char* demangled = demangler.demangle(name)) return demangled;
  failed = true;
  return name;
}

void logDemanglingError(const char* name) {
  ZRPTI_LOG(3, "kernel name [%s] demangling error\n", name);
}

// Hashes a string key so that a string_view finds it without a copy.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

// A named kernel's name as events carry it, made once per distinct raw name.
struct KernelName {
  std::string text;     // the final name, valid UTF-8; what the filter sees
  std::string escaped;  // `text` as the body of a JSON string
  bool demanglingFailed = false;
};

// Distinct kernel names are few; a program that makes names without end only
// makes the cache start over now and then.
constexpr size_t kMaxCachedKernelNames = 4096;

// A runtime API name as events carry it, made again only when the runtime
// gives its callback id another name than the last time.
struct ApiName {
  std::string raw;      // as the runtime gave it
  std::string text;     // valid UTF-8; what the filter sees
  std::string escaped;  // `text` as the body of a JSON string
};

// Callback ids below this have a cached name; the runtime's are far fewer.
constexpr uint32_t kCachedCallbackIds = 1024;

}  // namespace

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

struct TraceConverter::State {
  TraceWriter out;
  size_t events = 0;
  // Lanes and lane groups named in this document so far.
  std::unordered_set<Lane, LaneHash> namedLanes;
  std::unordered_set<int64_t> namedGroups;
  RecentLanes recentLanes;   // some of namedLanes
  bool newDocument = false;  // forget the names before the next buffer
  Demangler demangler;
  std::unordered_map<std::string, KernelName, NameHash, std::equal_to<>> kernelNames;
  std::vector<ApiName> apiNames;  // by callback id
  ApiName uncachedApiName;        // of a callback id past the cached ones

  const KernelName& kernelName(const char* raw) {
    const std::string_view key(raw);
    if (auto it = kernelNames.find(key); it != kernelNames.end()) return it->second;
    if (kernelNames.size() >= kMaxCachedKernelNames) kernelNames.clear();
    KernelName made;
    made.text = toValidUtf8(tracetool::kernelName(raw, demangler, made.demanglingFailed));
    appendEscapedJson(made.text, made.escaped);
    return kernelNames.emplace(std::string(key), std::move(made)).first->second;
  }

  // Starts out right for an empty name: every field of an unused slot is empty.
  const ApiName& apiName(uint32_t cbid, const char* raw) {
    ApiName* slot = &uncachedApiName;
    if (cbid < kCachedCallbackIds) {
      if (cbid >= apiNames.size()) apiNames.resize(cbid + 1);
      slot = &apiNames[cbid];
      // One pass over the name: the kept one came from a C string too.
      if (std::strcmp(slot->raw.c_str(), raw) == 0) return *slot;
    }
    slot->raw.assign(raw);
    slot->text = toValidUtf8(slot->raw);
    slot->escaped.clear();
    appendEscapedJson(slot->text, slot->escaped);
    return *slot;
  }

  // ---- lane names ----

  void forgetLanes() {
    namedLanes.clear();
    namedGroups.clear();
    recentLanes.clear();
  }

  // One metadata event; `tid` only for a lane's. Its "args" member is "name"
  // (text) or "sort_index" (order).
  void metadata(const char* what, int64_t pid, const uint64_t* tid, const std::string* name,
                uint64_t order) {
    beginEvent();
    out.objectMember("args");
    if (name != nullptr) {
      out.key("name");
      out.stringValue(*name);
    } else {
      out.unsignedMember("sort_index", order);
    }
    out.endObject();
    out.escapedMember("cat", {}, "_metadata");
    out.escapedMember("name", {}, what);  // a plain word
    out.escapedMember("ph", {}, "M");
    out.signedMember("pid", pid);
    if (tid != nullptr) out.unsignedMember("tid", *tid);
    out.endObject();
    ++events;
  }

  // Names the lane of the event about to be written, and its group, unless
  // this document has named them already.
  void nameLane(LaneKind kind, int64_t pid, uint64_t tid, uint32_t deviceId, uint32_t streamId) {
    const Lane lane{pid, tid};
    if (!recentLanes.contains(lane)) nameLaneUnlessNamed(kind, lane, deviceId, streamId);
  }
  // The rest of nameLane, kept out of line: most events skip it.
  [[gnu::noinline]] void nameLaneUnlessNamed(LaneKind kind, const Lane& lane, uint32_t deviceId,
                                             uint32_t streamId) {
    const auto [pid, tid] = lane;
    const bool known = namedLanes.contains(lane);
    // A new lane past the bound starts the naming over: names come again, the
    // memory stays bounded.
    if (!known && namedLanes.size() >= kMaxNamedLanes) forgetLanes();
    recentLanes.add(lane);
    if (known) return;
    namedLanes.insert(lane);
    if (namedGroups.insert(pid).second) {
      const LaneGroupName group = laneGroupName(kind, deviceId);
      if (pid != kHeadNamedPid) metadata("process_name", pid, nullptr, &group.name, 0);
      metadata("process_sort_index", pid, nullptr, nullptr, group.order);
    }
    const std::string name = laneName(kind, tid, deviceId, streamId);
    metadata("thread_name", pid, &tid, &name, 0);
    metadata("thread_sort_index", pid, &tid, nullptr, laneOrder(kind, tid, streamId));
  }

  // ---- events; members in the order the styled writer sorts their keys ----

  void beginEvent() {
    out.element();
    out.beginObject();
  }
  // The members after "args". `category` needs no escaping; `escapedName` is
  // a JSON string body.
  void endEvent(std::string_view category, std::string_view namePrefix,
                std::string_view escapedName, uint64_t start, uint64_t end, int64_t pid,
                uint64_t tid) {
    out.escapedMember("cat", {}, category);
    out.doubleMember("dur", durationMicroseconds(start, end));
    out.escapedMember("name", namePrefix, escapedName);
    out.escapedMember("ph", {}, "X");
    out.signedMember("pid", pid);
    out.unsignedMember("tid", tid);
    out.doubleMember("ts", microseconds(start));
    out.endObject();
    ++events;
  }

  void memcpyEvent(const uint8_t* at) {
    const auto r = loadAt<ZRpti_ActivityMemcpy>(at);
    const uint64_t lane = copyLane(r.deviceId, r.streamId);
    nameLane(LaneKind::copy, kMemcpyPid, lane, r.deviceId, r.streamId);
    beginEvent();
    out.objectMember("args");
    out.unsignedMember("bytes", r.bytes);
    out.unsignedMember("co_id", r.correlationId);
    out.unsignedMember("device_id", r.deviceId);
    out.signedMember("dst_kind", r.dstKind);
    out.signedMember("flags", r.flags);
    out.signedMember("kind", static_cast<int32_t>(r.kind));
    out.signedMember("src_kind", r.srcKind);
    out.unsignedMember("stream_id", r.streamId);
    // No channel fields: the library does not fill them for copies.
    out.endObject();
    endEvent(kCopySetCategory, {}, "memcpy", r.start, r.end, kMemcpyPid, lane);
  }

  void memsetEvent(const uint8_t* at) {
    const auto r = loadAt<ZRpti_ActivityMemset>(at);
    const int64_t group = deviceGroup(r.deviceId);
    const uint64_t lane = memsetLane(r.streamId);
    nameLane(LaneKind::memset, group, lane, r.deviceId, r.streamId);
    beginEvent();
    out.objectMember("args");
    out.unsignedMember("bytes", r.bytes);
    out.unsignedMember("chnl_id", r.channelId);
    out.signedMember("chnl_type", static_cast<int32_t>(r.channelType));
    out.unsignedMember("co_id", r.correlationId);
    out.unsignedMember("device_id", r.deviceId);
    out.signedMember("flags", r.flags);
    out.signedMember("kind", static_cast<int32_t>(r.kind));
    out.signedMember("mem_kind", r.memoryKind);
    out.unsignedMember("stream_id", r.streamId);
    out.unsignedMember("value", r.value);
    out.endObject();
    endEvent(kCopySetCategory, {}, "memset", r.start, r.end, group, lane);
  }

  void runtimeEvent(const uint8_t* at, const Json::Value& filter) {
    const auto r = loadAt<ZRpti_ActivityAPI>(at);
    const char* rawName = nullptr;
    // The result is not examined: a runtime without a name for the id leaves it null.
    callApi(activityApi().getApiName, static_cast<uint32_t>(ZRPTI_ACTIVITY_KIND_RUNTIME), r.cbid,
            &rawName);
    const ApiName& name = apiName(r.cbid, rawName != nullptr ? rawName : kUnknownApiName);
    if (!keepName(filter, "runtime_api", name.text)) return;
    nameLane(LaneKind::api, kApiPid, r.threadId, 0, 0);
    beginEvent();
    out.objectMember("args");
    out.unsignedMember("co_id", r.correlationId);
    out.unsignedMember("process_id", r.processId);
    out.unsignedMember("ret", r.returnValue);
    out.unsignedMember("thread_id", r.threadId);
    out.endObject();
    endEvent(kApiCategory, {}, name.escaped, r.start, r.end, kApiPid, r.threadId);
  }

  void kernelEvents(const uint8_t* at, const Json::Value& filter) {
    const auto r = loadAt<ZRpti_ActivityKernel>(at);
    std::string_view name;
    std::string_view escaped;
    if (r.name == nullptr) {
      name = unnamedKernel(r.graphNodeId);
      escaped = name;  // plain ASCII
    } else {
      const KernelName& made = kernelName(r.name);
      if (made.demanglingFailed) logDemanglingError(r.name);
      name = made.text;
      escaped = made.escaped;
    }
    if (!keepName(filter, "kernel", name)) return;

    const int64_t group = deviceGroup(r.deviceId);
    const uint64_t lane = kernelLane(r.streamId);
    nameLane(LaneKind::kernel, group, lane, r.deviceId, r.streamId);
    beginEvent();
    out.objectMember("args");
    xyz("block", r.blockX, r.blockY, r.blockZ);
    out.unsignedMember("co_id", r.correlationId);
    out.unsignedMember("complete_ts", r.completed);
    out.unsignedMember("device_id", r.deviceId);
    out.signedMember("dispatch_id", static_cast<int64_t>(r.gridId));
    if (r.graphNodeId != 0) out.unsignedMember("graph_node_id", r.graphNodeId);
    xyz("grid", r.gridX, r.gridY, r.gridZ);
    out.objectMember("mem");
    out.signedMember("dynamic_shared", static_cast<int32_t>(r.dynamicSharedMemory));
    out.unsignedMember("private_per_thread", r.localMemoryPerThread);
    out.unsignedMember("private_total", r.localMemoryTotal);
    out.signedMember("registers_per_thread", r.registersPerThread);
    out.signedMember("static_shared", static_cast<int32_t>(r.staticSharedMemory));
    out.endObject();
    out.escapedMember("name", {}, escaped);
    out.unsignedMember("queue_id", r.streamId);
    out.unsignedMember("queue_ts", r.queued);
    out.unsignedMember("submit_ts", r.submitted);
    out.endObject();
    char stream[kMaxNumberChars];
    endEvent({stream, static_cast<size_t>(writeJsonUnsigned(stream, r.streamId) - stream)}, {},
             escaped, r.start, r.end, group, lane);

    nameLane(LaneKind::marker, kMarkerPid, kMarkerTid, r.deviceId, r.streamId);
    marker("enqueue ", escaped, r.queued);
    marker("submitted ", escaped, r.submitted);
    marker("completed ", escaped, r.completed);
  }

  void xyz(std::string_view key, int32_t x, int32_t y, int32_t z) {
    out.objectMember(key);
    out.signedMember("x", x);
    out.signedMember("y", y);
    out.signedMember("z", z);
    out.endObject();
  }

  void marker(std::string_view prefix, std::string_view escapedName, uint64_t ts) {
    beginEvent();
    out.objectMember("args");
    out.signedMember("domain", 0);
    out.signedMember("id", 0);
    out.escapedMember("name", prefix, escapedName);
    out.endObject();
    endEvent(kMarkerCategory, prefix, escapedName, ts, ts, kMarkerPid, kMarkerTid);
  }

  void graphEvent(const uint8_t* at) {
    const auto r = loadAt<ZRpti_ActivityGraphTrace>(at);
    char name[6 + kMaxNumberChars] = "Graph ";
    std::string_view nameText = "indirect buffer";
    std::string_view category = kIndirectBufferCategory;
    if (r.kind == ZRPTI_ACTIVITY_KIND_GRAPH_TRACE) {
      if (r.graphId == 0) return;
      nameText = {name, static_cast<size_t>(writeJsonUnsigned(name + 6, r.graphId) - name)};
      category = kGraphCategory;
    }
    const int64_t group = deviceGroup(r.deviceId);
    const uint64_t lane = graphLane(r.streamId);
    nameLane(LaneKind::graph, group, lane, r.deviceId, r.streamId);
    beginEvent();
    out.objectMember("args");
    out.unsignedMember("co_id", r.correlationId);
    out.unsignedMember("ctx_id", r.contextId);
    out.unsignedMember("device_id", r.deviceId);
    out.unsignedMember("graph_id", r.graphId);
    out.unsignedMember("stream_id", r.streamId);
    out.endObject();
    endEvent(category, {}, nameText, r.start, r.end, group, lane);
  }

  // Writes the events of one record; `available` is the number of valid
  // bytes from the record to the end of the buffer.
  void record(const uint8_t* at, size_t available, const Json::Value& filter) {
    if (available < sizeof(uint32_t)) return;
    const uint32_t kind = loadAt<uint32_t>(at);
    if (kind == 22) return;  // skipped without a word
    const size_t needed = convertedSize(kind);
    if (needed == 0 || needed > available) {
      ZRPTI_LOG(1, "  <unknown>\n");
      return;
    }
    switch (kind) {
      case ZRPTI_ACTIVITY_KIND_MEMCPY:
        memcpyEvent(at);
        break;
      case ZRPTI_ACTIVITY_KIND_MEMSET:
        memsetEvent(at);
        break;
      case ZRPTI_ACTIVITY_KIND_RUNTIME:
        runtimeEvent(at, filter);
        break;
      case ZRPTI_ACTIVITY_KIND_KERNEL:
      case ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
        kernelEvents(at, filter);
        break;
      default:
        graphEvent(at);
        break;
    }
  }
};

TraceConverter::TraceConverter() : state_(std::make_unique<State>()) {}
TraceConverter::~TraceConverter() = default;

const std::string& TraceConverter::piece() { return state_->out.str(); }

// Only a flag: a forked child calls it before it may allocate.
void TraceConverter::newDocument() { state_->newDocument = true; }

size_t TraceConverter::convert(uint8_t* buffer, size_t validSize, const Json::Value& filter) {
  State& s = *state_;
  s.out.clear();
  s.events = 0;
  if (s.newDocument) {
    s.forgetLanes();
    s.newDocument = false;
  }
  if (buffer == nullptr) return 0;
  s.out.beginArray();
  const uint8_t* const end = buffer + validSize;
  const activity_api_t& api = activityApi();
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
    s.record(at, static_cast<size_t>(end - at), filter);
  }
  if (s.events == 0) {
    s.out.clear();
    return 0;
  }
  s.out.endArray();
  s.out.endDocument();
  // "[ ... ]\n" becomes ", ... ": the events continue the open array.
  s.out.setByte(0, ',');
  s.out.truncate(2);
  s.out.raw(" ");
  return s.events;
}

std::string headPiece() {
  TraceWriter w;
  w.beginObject();
  w.key("traceEvents");
  w.beginArray();
  w.element();
  w.beginObject();
  w.key("args");
  w.beginObject();
  w.key("name");
  w.stringValue("Q618");
  w.key("version");
  w.stringValue("0.0.1");
  w.endObject();
  w.key("cat");
  w.stringValue("_metadata");
  w.key("name");
  w.stringValue("process_name");
  w.key("ph");
  w.stringValue("M");
  w.key("pid");
  w.signedValue(kHeadNamedPid);
  w.endObject();
  w.endArray();
  w.endObject();
  w.endDocument();
  // The document ends with "]\n}\n"; cutting that leaves the array open for
  // the buffer pieces and the closing piece.
  std::string text(w.text());
  constexpr std::string_view kTail = "]\n}\n";
  if (text.ends_with(kTail)) text.replace(text.size() - kTail.size(), kTail.size(), " ");
  return text;
}

std::string finalKernelName(const char* name, uint64_t graphNodeId) {
  if (name == nullptr) return unnamedKernel(graphNodeId);
  Demangler demangler;
  bool failed = false;
  std::string text = toValidUtf8(kernelName(name, demangler, failed));
  if (failed) logDemanglingError(name);
  return text;
}

bool keepName(const Json::Value& filter, const char* listKey, std::string_view name) {
  if (!filter.isObject()) return true;
  // Const lookups: a missing member reads as null and is never inserted.
  const Json::Value& list = filter[listKey];
  if (list.isNull()) return true;
  const Json::Value& mode = filter["mode"];
  const char* modeBegin = nullptr;
  const char* modeEnd = nullptr;
  if (!list.isArray() || !mode.getString(&modeBegin, &modeEnd)) return true;
  const std::string_view modeText(modeBegin, static_cast<size_t>(modeEnd - modeBegin));

  bool listed = false;
  for (const Json::Value& entry : list) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (entry.getString(&begin, &end) &&
        std::string_view(begin, static_cast<size_t>(end - begin)) == name) {
      listed = true;
      break;
    }
  }
  if (modeText == "whitelist") return listed;
  if (modeText == "blacklist") return !listed;
  return true;
}

}  // namespace zrpti::tracetool
