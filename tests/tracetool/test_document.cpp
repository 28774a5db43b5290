// The trace document: each record kind's events, the walk over a buffer, and
// the pieces that splice into one document.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "fake_activity_api.h"
#include "trace_checker.h"
#include "tracetool/kq_tracer_api_plugin.h"
#include "tracetool/kq_tracer_api_testing.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::FakeActivityApi;
using zrpti::testing::LogCapture;
using zrpti::testing::RecordBuffer;

// Canonical one-line text of a value: numbers print the same whatever their
// signedness, keys in order, so documents compare by content.
std::string canonical(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// A parse failure is recorded as a test failure along with the text, but the function still
// returns, handing back a null value.
Json::Value parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

// One converter lives for the whole test, so lanes it has named stay named from one convert call
// to the next until newDocument is called.
class TraceDocument : public ::testing::Test {
 protected:
  // Only cbids 118 and 56 have names; any other cbid, such as 999, reaches the document as
  // "<unknown>".
  void SetUp() override {
    fake.install();
    fake.apiNames = {{118, "zrMemcpy"}, {56, "zrLaunchKernel"}};
  }

  // Converts the buffer and reads its piece back as an array of the events
  // made from the records (null when the buffer yields none), without the
  // metadata events that name lanes; the piece stays in lastPiece, all its
  // events in lastEvents.
  Json::Value convert(RecordBuffer& buffer, const Json::Value& filter = Json::Value()) {
    // Reset so each check of walkCalls counts the calls of this conversion only.
    fake.walkCalls = 0;
    // The returned count includes the metadata events that name lanes, not only the events made
    // from records.
    const size_t events = converter.convert(buffer.data(), buffer.size(), filter);
    lastPiece = converter.piece();
    lastEvents = Json::Value();
    if (events == 0) {
      EXPECT_EQ(lastPiece, "");
      return Json::Value();
    }
    // The piece continues an open array; made an array of its own, it parses.
    lastEvents = parse("[" + lastPiece.substr(1) + "]");
    // A piece such as ",{a},{b} " reads back as "[{a},{b} ]", and that array must hold every event
    // convert counted, metadata included.
    EXPECT_EQ(lastEvents.size(), events);
    Json::Value made;
    // Metadata events (ph "M") stay in lastEvents but are left out of the result, so callers
    // compare only the events made from records.
    for (const Json::Value& event : lastEvents)
      if (event["ph"] != "M") made.append(event);
    return made;
  }

  FakeActivityApi fake;
  LogCapture log;
  zrpti::tracetool::TraceConverter converter;
  std::string lastPiece;
  Json::Value lastEvents;
};

ZRpti_ActivityMemcpy memcpyRecord() {
  // Times of 1000 and 1500 ns become "ts" 1.0 and "dur" 0.5 microseconds; the other fields hold
  // distinct values, so each arg in an expected event traces back to one field.
  ZRpti_ActivityMemcpy r{};
  r.kind = ZRPTI_ACTIVITY_KIND_MEMCPY;
  r.copyKind = 1;
  r.srcKind = 2;
  r.dstKind = 3;
  r.flags = 4;
  r.bytes = 4096;
  r.start = 1000;
  r.end = 1500;
  r.deviceId = 1;
  r.streamId = 7;
  r.correlationId = 42;
  r.channelId = 0xdead;  // never filled for copies: must not reach the trace
  r.channelType = 0xbeef;
  return r;
}

ZRpti_ActivityMemset memsetRecord() {
  // From 10 to 30 ns, so "ts" is 0.01. The channel fields set here, unlike the copy's, are
  // expected in the event as chnl_type and chnl_id.
  ZRpti_ActivityMemset r{};
  r.kind = ZRPTI_ACTIVITY_KIND_MEMSET;
  r.value = 255;
  r.bytes = 64;
  r.start = 10;
  r.end = 30;
  r.deviceId = 1;
  r.streamId = 3;
  r.correlationId = 9;
  r.flags = 1;
  r.memoryKind = 2;
  r.channelId = 5;
  r.channelType = 6;
  return r;
}

ZRpti_ActivityAPI apiRecord(uint32_t cbid, uint32_t correlationId) {
  // Times come from the correlation id, so each id gets its own span: id 4 runs from 400 to 450
  // ns, "ts" 0.4, and a higher id starts later on the same thread 88.
  ZRpti_ActivityAPI r{};
  r.kind = ZRPTI_ACTIVITY_KIND_RUNTIME;
  r.cbid = cbid;
  r.start = 100 * correlationId;
  r.end = 100 * correlationId + 50;
  r.processId = 77;
  r.threadId = 88;
  r.correlationId = correlationId;
  r.returnValue = 3;
  return r;
}

ZRpti_ActivityKernel kernelRecord(const char* name, uint32_t deviceId, uint64_t graphNodeId) {
  // The markers are ordered queued 1800, submitted 1900, completed 2700 around the run from 2000
  // to 2600 ns, giving marker events at 1.8, 1.9 and 2.7 microseconds. A null name becomes
  // ExecKernel, or GraphExecKernel when graphNodeId is nonzero, which also adds a graph_node_id
  // arg.
  ZRpti_ActivityKernel r{};
  r.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  r.registersPerThread = 32;
  r.start = 2000;
  r.end = 2600;
  r.completed = 2700;
  r.deviceId = deviceId;
  r.streamId = 4;
  r.gridX = 8, r.gridY = 2, r.gridZ = 1;
  r.blockX = 256, r.blockY = 1, r.blockZ = 1;
  r.staticSharedMemory = 1024;
  r.dynamicSharedMemory = 512;
  r.localMemoryPerThread = 16;
  r.correlationId = 55;
  r.gridId = 12345;
  r.name = name;
  r.queued = 1800;
  r.submitted = 1900;
  r.graphNodeId = graphNodeId;
  r.localMemoryTotal = 1 << 20;
  return r;
}

ZRpti_ActivityGraphTrace graphRecord(uint32_t kind, uint32_t graphId) {
  // Graph id 0 yields no event for the graph kind but still yields one for the indirect-buffer
  // kind.
  ZRpti_ActivityGraphTrace r{};
  r.kind = kind;
  r.correlationId = 21;
  r.start = 500;
  r.end = 900;
  r.deviceId = 0;
  r.graphId = graphId;
  r.contextId = 1;
  r.streamId = 2;
  return r;
}

template <typename Record>
Record withTimes(Record r, uint64_t start, uint64_t end) {
  // For kernels the markers move with the start: queued 789 ns and submitted 289 ns before it,
  // completed 210 ns after the end. With the epoch start ending in 456789 they land on 456000 and
  // 456500, and the end ending in 457790 gives 458000. A kernel's start must be at least 789 ns
  // for the unsigned subtraction to stay in range.
  r.start = start;
  r.end = end;
  if constexpr (std::is_same_v<Record, ZRpti_ActivityKernel>) {
    r.queued = start - 789;
    r.submitted = start - 289;
    r.completed = end + 210;
  }
  return r;
}

// expected is the text of the made events; "null" parses to a null value, which is what convert
// returns when the buffer yields none.
struct KindCase {
  const char* name;
  RecordBuffer buffer;
  const char* expected;  // the events array, or "null"
};

TEST_F(TraceDocument, EachKindBecomesItsEvents) {
  // Lanes follow from the record: the copy on device 1, stream 7 has tid 2^32 * 1 + 7 = 4294967303
  // in group 3; device 1's kernels and sets share group 258, the kernel on lane 1025 + 4 = 1029
  // and the set on its stream, 3; the graph on stream 2 sits at 2 * 2^32 + 2 = 8589934594 in group
  // 2. A kernel's "cat" is its stream id as text, and it yields four events: itself and three
  // markers on lane 5/769.
  KindCase cases[] = {
      {"memory copy on device 1: lane group 3, the device's lane of stream 7, no channel fields",
       RecordBuffer().add(memcpyRecord()),
       R"j([{"name":"memcpy","ph":"X","ts":1.0,"dur":0.5,"pid":3,"tid":4294967303,
           "cat":"0x12345678",
           "args":{"co_id":42,"kind":1,"src_kind":2,"dst_kind":3,"flags":4,"bytes":4096,
                   "stream_id":7,"device_id":1}}])j"},
      {"memory set on device 1, stream 3", RecordBuffer().add(memsetRecord()),
       // "dur" is 0.03 - 0.01 in doubles: the written end minus the written start.
       R"j([{"name":"memset","ph":"X","ts":0.01,"dur":0.019999999999999997,"pid":258,"tid":3,
           "cat":"0x12345678",
           "args":{"co_id":9,"kind":2,"mem_kind":2,"flags":1,"value":255,"bytes":64,
                   "stream_id":3,"device_id":1,"chnl_type":6,"chnl_id":5}}])j"},
      {"runtime API call", RecordBuffer().add(apiRecord(118, 4)),
       R"j([{"name":"zrMemcpy","ph":"X","ts":0.4,"dur":0.04999999999999999,"pid":1,"tid":88,
           "cat":"api","args":{"co_id":4,"process_id":77,"thread_id":88,"ret":3}}])j"},
      {"runtime API call the runtime has no name for", RecordBuffer().add(apiRecord(999, 5)),
       R"j([{"name":"<unknown>","ph":"X","ts":0.5,"dur":0.050000000000000044,"pid":1,"tid":88,
           "cat":"api","args":{"co_id":5,"process_id":77,"thread_id":88,"ret":3}}])j"},
      {"kernel on device 1 with its three markers",
       RecordBuffer().add(kernelRecord("_Z6vecAddPfS_S_i", 1, 0)),
       R"j([{"name":"vecAdd(float*, float*, float*, int)","ph":"X","ts":2.0,
            "dur":0.6000000000000001,"pid":258,"tid":1029,"cat":"4",
            "args":{"co_id":55,"name":"vecAdd(float*, float*, float*, int)","dispatch_id":12345,
                    "device_id":1,"queue_id":4,"queue_ts":1800,"submit_ts":1900,
                    "complete_ts":2700,"block":{"x":256,"y":1,"z":1},"grid":{"x":8,"y":2,"z":1},
                    "mem":{"static_shared":1024,"dynamic_shared":512,"private_per_thread":16,
                           "private_total":1048576,"registers_per_thread":32}}},
           {"name":"enqueue vecAdd(float*, float*, float*, int)","ph":"X","ts":1.8,"dur":0.0,
            "pid":5,"tid":769,"cat":"kernel marker",
            "args":{"domain":0,"id":0,"name":"enqueue vecAdd(float*, float*, float*, int)"}},
           {"name":"submitted vecAdd(float*, float*, float*, int)","ph":"X","ts":1.9,"dur":0.0,
            "pid":5,"tid":769,"cat":"kernel marker",
            "args":{"domain":0,"id":0,"name":"submitted vecAdd(float*, float*, float*, int)"}},
           {"name":"completed vecAdd(float*, float*, float*, int)","ph":"X","ts":2.7,"dur":0.0,
            "pid":5,"tid":769,"cat":"kernel marker",
            "args":{"domain":0,"id":0,"name":"completed vecAdd(float*, float*, float*, int)"}}])j"},
      {"graph 12", RecordBuffer().add(graphRecord(ZRPTI_ACTIVITY_KIND_GRAPH_TRACE, 12)),
       R"j([{"name":"Graph 12","ph":"X","ts":0.5,"dur":0.4,"pid":2,"tid":8589934594,
           "cat":"graph","args":{"co_id":21,"graph_id":12,"device_id":0,"ctx_id":1,"stream_id":2}}])j"},
      {"graph id 0 yields nothing",
       RecordBuffer().add(graphRecord(ZRPTI_ACTIVITY_KIND_GRAPH_TRACE, 0)), "null"},
      {"indirect buffer, also with graph id 0",
       RecordBuffer().add(graphRecord(ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER, 0)),
       R"j([{"name":"indirect buffer","ph":"X","ts":0.5,"dur":0.4,"pid":2,"tid":8589934594,
           "cat":"indirect buffer","args":{"co_id":21,"graph_id":0,"device_id":0,"ctx_id":1,"stream_id":2}}])j"},
      {"kinds without a conversion", RecordBuffer().addRaw(22, 8).addRaw(12, 56).addRaw(4, 8),
       "null"},
      // Epoch nanoseconds: "ts" and the end to a quarter microsecond, "dur"
      // their difference (1.001 us as recorded); args raw.
      {"kernel at an epoch time",
       RecordBuffer().add(
           withTimes(kernelRecord(nullptr, 0, 0), 1700000000123456789ull, 1700000000123457790ull)),
       R"j([{"name":"ExecKernel","ph":"X","ts":1700000000123456.75,"dur":1.0,
            "pid":2,"tid":1029,"cat":"4",
            "args":{"co_id":55,"name":"ExecKernel","dispatch_id":12345,
                    "device_id":0,"queue_id":4,"queue_ts":1700000000123456000,
                    "submit_ts":1700000000123456500,"complete_ts":1700000000123458000,
                    "block":{"x":256,"y":1,"z":1},"grid":{"x":8,"y":2,"z":1},
                    "mem":{"static_shared":1024,"dynamic_shared":512,"private_per_thread":16,
                           "private_total":1048576,"registers_per_thread":32}}},
           {"name":"enqueue ExecKernel","ph":"X","ts":1700000000123456.0,"dur":0.0,
            "pid":5,"tid":769,"cat":"kernel marker","args":{"domain":0,"id":0,"name":"enqueue ExecKernel"}},
           {"name":"submitted ExecKernel","ph":"X","ts":1700000000123456.5,"dur":0.0,
            "pid":5,"tid":769,"cat":"kernel marker","args":{"domain":0,"id":0,"name":"submitted ExecKernel"}},
           {"name":"completed ExecKernel","ph":"X","ts":1700000000123458.0,"dur":0.0,
            "pid":5,"tid":769,"cat":"kernel marker","args":{"domain":0,"id":0,"name":"completed ExecKernel"}}])j"},
      {"a record that ends before it starts lasts 0",
       RecordBuffer().add(withTimes(apiRecord(118, 4), 5000, 4000)),
       R"j([{"name":"zrMemcpy","ph":"X","ts":5.0,"dur":0.0,"pid":1,"tid":88,
           "cat":"api","args":{"co_id":4,"process_id":77,"thread_id":88,"ret":3}}])j"},
  };
  // Both sides go through canonical, so member order and signed or unsigned number reads do not
  // matter; "dur" values such as 0.04999999999999999, which is 0.45 - 0.4 in doubles, must match
  // exactly.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical(convert(c.buffer)), canonical(parse(c.expected)));
  }
}

template <typename Record>
Record on(Record r, uint32_t deviceId, uint32_t streamId) {
  // Works for any record type with deviceId and streamId members.
  r.deviceId = deviceId;
  r.streamId = streamId;
  return r;
}

// A viewer draws the complete events of one lane as a stack, so work that can
// run at the same time (other streams, other devices) never shares a lane.
// Device 0 and streams below 1025 keep the lanes they always had, except
// graphs, which leave lane 0 of lane group 2 to device 0's memory sets and
// lie in their device's group. Every device id has lanes of its own.
TEST_F(TraceDocument, LanesSplitByStreamAndDevice) {
  constexpr uint64_t k2To32 = uint64_t{1} << 32;
  const auto kernel = kernelRecord("k", 0, 0);
  const auto set = memsetRecord();
  const auto copy = memcpyRecord();
  const auto graph = graphRecord(ZRPTI_ACTIVITY_KIND_GRAPH_TRACE, 12);
  const auto indirect = graphRecord(ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER, 0);
  struct Case {
    const char* name;
    RecordBuffer buffer;
    int64_t pid;
    uint64_t tid;
  };
  // Traced: a kernel's lane is 1025 + stream, so stream 3 gives 1028 and stream 0xFFFFFFFF gives
  // 2^32 + 1024; a set's lane is its stream up to 1024 and 2^32 + stream above, so the last stream
  // gives 2 * 2^32 - 1; graphs take 2 * 2^32 + stream; copies share group 3 with lane device *
  // 2^32 + stream, up to UINT64_MAX. Device groups are 256 * device + 2: 258 for device 1,
  // 16777218 for 65536, past 32 bits for the last device.
  Case cases[] = {
      {"kernel on stream 0: lane 1025, as in a one-stream trace",
       RecordBuffer().add(on(kernel, 0, 0)), 2, 1025},
      {"kernel on stream 3", RecordBuffer().add(on(kernel, 0, 3)), 2, 1028},
      {"kernel on device 1, stream 3", RecordBuffer().add(on(kernel, 1, 3)), 258, 1028},
      {"kernel on the last stream: past 32 bits", RecordBuffer().add(on(kernel, 0, 0xFFFFFFFFu)), 2,
       k2To32 + 1024},
      {"memory set on stream 0", RecordBuffer().add(on(set, 0, 0)), 2, 0},
      {"memory set on stream 1024", RecordBuffer().add(on(set, 0, 1024)), 2, 1024},
      // Lane 1025 is stream 0's kernels: from stream 1025 on, sets go above every kernel lane.
      {"memory set on stream 1025", RecordBuffer().add(on(set, 0, 1025)), 2, k2To32 + 1025},
      {"memory set on the last stream", RecordBuffer().add(on(set, 1, 0xFFFFFFFFu)), 258,
       2 * k2To32 - 1},
      {"memory copy on device 0, stream 5", RecordBuffer().add(on(copy, 0, 5)), 3, 5},
      {"memory copy on device 1, stream 5", RecordBuffer().add(on(copy, 1, 5)), 3, k2To32 + 5},
      {"graph on device 0, stream 0", RecordBuffer().add(on(graph, 0, 0)), 2, 2 * k2To32},
      {"graph on device 0, stream 7", RecordBuffer().add(on(graph, 0, 7)), 2, 2 * k2To32 + 7},
      {"graph on device 1, stream 7", RecordBuffer().add(on(graph, 1, 7)), 258, 2 * k2To32 + 7},
      {"indirect buffer on device 1, the last stream",
       RecordBuffer().add(on(indirect, 1, 0xFFFFFFFFu)), 258, 3 * k2To32 - 1},
      // 65536 used to share device 0's lanes: the group kept 16 bits of the device.
      {"kernel on device 65536", RecordBuffer().add(on(kernel, 65536, 0)), 16777218, 1025},
      {"memory set on device 65536", RecordBuffer().add(on(set, 65536, 0)), 16777218, 0},
      {"graph on device 65536", RecordBuffer().add(on(graph, 65536, 0)), 16777218, 2 * k2To32},
      {"memory copy on device 65536", RecordBuffer().add(on(copy, 65536, 5)), 3,
       (uint64_t{65536} << 32) + 5},
      {"kernel on the last device", RecordBuffer().add(on(kernel, 0xFFFFFFFFu, 0)),
       int64_t{0xFFFFFFFF} * 256 + 2, 1025},
      {"memory copy on the last device and stream",
       RecordBuffer().add(on(copy, 0xFFFFFFFFu, 0xFFFFFFFFu)), 3, UINT64_MAX},
      {"runtime API call: its thread", RecordBuffer().add(apiRecord(118, 1)), 1, 88},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json::Value events = convert(c.buffer);
    // Only the first made event is checked: for a kernel that is the kernel itself, its markers
    // following on their own lane.
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0]["pid"].asInt64(), c.pid);
    EXPECT_EQ(events[0]["tid"].asUInt64(), c.tid);
  }
}

// One line per event of the last piece: "what pid[/tid] = arg" for metadata,
// "X name pid/tid" for the rest.
std::vector<std::string> outline(const Json::Value& events) {
  // Process metadata has no tid, so its lane is the pid alone; a sort index is read as unsigned
  // because indexes past 2^32 are expected.
  std::vector<std::string> lines;
  for (const Json::Value& e : events) {
    const std::string lane = std::to_string(e["pid"].asInt64()) +
                             (e.isMember("tid") ? "/" + std::to_string(e["tid"].asUInt64()) : "");
    if (e["ph"] == "M") {
      const Json::Value& arg =
          e["args"].isMember("name") ? e["args"]["name"] : e["args"]["sort_index"];
      lines.push_back(e["name"].asString() + " " + lane + " = " +
                      (arg.isString() ? arg.asString() : std::to_string(arg.asUInt64())));
    } else {
      lines.push_back("X " + e["name"].asString() + " " + lane);
    }
  }
  return lines;
}

// Every lane group and lane gets a name and a place in the viewer's order,
// in metadata events right before its first event, once per document: API
// threads first, then each device's kernels, sets and graphs by stream, then
// copies, then markers. Lane group 2 is named by the head piece.
TEST_F(TraceDocument, LanesAreNamedBeforeTheirFirstEvent) {
  RecordBuffer buffer;
  // Five records on five lanes in four lane groups. The expected list shows the sort indexes that
  // order them: 0 for API threads, device + 1 for these two devices (2 for device 1, 1 for group
  // 2), 2^32 + 1 for copies, 2^32 + 2 for markers; within a device, kernel lanes sort by stream,
  // set lanes at 2^32 + stream and graph lanes at 2 * 2^32 + stream.
  buffer.add(apiRecord(118, 1))
      .add(on(kernelRecord("k", 1, 0), 1, 4))
      .add(on(memsetRecord(), 1, 3))
      .add(on(graphRecord(ZRPTI_ACTIVITY_KIND_GRAPH_TRACE, 12), 0, 2))
      .add(on(memcpyRecord(), 1, 7));
  convert(buffer);
  const std::vector<std::string> expected = {
      "process_name 1 = Runtime API",
      "process_sort_index 1 = 0",
      "thread_name 1/88 = Thread 88",
      "thread_sort_index 1/88 = 88",
      "X zrMemcpy 1/88",
      "process_name 258 = Q618 device 1",
      "process_sort_index 258 = 2",
      "thread_name 258/1029 = Kernels, stream 4",
      "thread_sort_index 258/1029 = 4",
      "X k 258/1029",
      "process_name 5 = Kernel markers",
      "process_sort_index 5 = 4294967298",
      "thread_name 5/769 = Enqueued, submitted, completed",
      "thread_sort_index 5/769 = 0",
      "X enqueue k 5/769",
      "X submitted k 5/769",
      "X completed k 5/769",
      "thread_name 258/3 = Memory sets, stream 3",
      "thread_sort_index 258/3 = 4294967299",
      "X memset 258/3",
      "process_sort_index 2 = 1",  // named "Q618" by the head piece
      "thread_name 2/8589934594 = Graphs, stream 2",
      "thread_sort_index 2/8589934594 = 8589934594",
      "X Graph 12 2/8589934594",
      "process_name 3 = Memory copies",
      "process_sort_index 3 = 4294967297",
      "thread_name 3/4294967303 = Device 1, stream 7",
      "thread_sort_index 3/4294967303 = 4294967303",
      "X memcpy 3/4294967303",
  };
  EXPECT_EQ(outline(lastEvents), expected);

  // Named once per document: the same lanes again bring no names; a new
  // lane in a known group brings only its own.
  convert(buffer);
  // The same five records make eight events, the API call, the kernel with its three markers, the
  // set, the graph and the copy, and none of them is metadata.
  EXPECT_EQ(outline(lastEvents).size(), 8u);
  // A third conversion of the same buffer makes as many events as this one, so the count holds on
  // repeat.
  EXPECT_EQ(lastEvents.size(), convert(buffer).size());
  RecordBuffer otherThread;
  auto call = apiRecord(118, 2);
  call.threadId = 99;
  otherThread.add(call);
  // Thread 99 is new but its group 1 is named, so only the thread's name and sort index come
  // before its call.
  convert(otherThread);
  EXPECT_EQ(outline(lastEvents),
            (std::vector<std::string>{"thread_name 1/99 = Thread 99", "thread_sort_index 1/99 = 99",
                                      "X zrMemcpy 1/99"}));

  // A lane whose events are all filtered out is not named.
  RecordBuffer kernelOnStream9;
  kernelOnStream9.add(on(kernelRecord("k", 1, 0), 1, 9));
  // An empty kernel whitelist drops the kernel on stream 9, lane 1025 + 9 = 1034. Since nothing
  // was written, the next unfiltered conversion still names that lane, and only the lane, because
  // group 258 was named earlier.
  EXPECT_TRUE(convert(kernelOnStream9, parse(R"j({"mode":"whitelist","kernel":[]})j")).isNull());
  EXPECT_EQ(outline(convert(kernelOnStream9)).front(), "X k 258/1034");
  EXPECT_EQ(outline(lastEvents).front(), "thread_name 258/1034 = Kernels, stream 9");

  // A new document (a forked child's) names every lane again.
  converter.newDocument();
  convert(buffer);
  EXPECT_EQ(outline(lastEvents), expected);
}

// Epoch times where the rounded start plus the nanosecond duration passed the
// next call's rounded start, so that a viewer drew the next call nested.
TEST_F(TraceDocument, ConsecutiveCallsOfOneThreadStaySideBySide) {
  struct Case {
    const char* name;
    uint64_t start;
    uint64_t end;
    uint64_t nextStart;
  };
  const Case cases[] = {
      {"next call starts as this one ends", 1700000000124137887ull, 1700000000124142323ull,
       1700000000124142323ull},
      {"one nanosecond later", 1700000000124254715ull, 1700000000124258398ull,
       1700000000124258399ull},
      {"start rounded up, end rounded down", 1700000000123880890ull, 1700000000123885099ull,
       1700000000123885100ull},
      // Small clock values, where the subtraction is not exact and rounds up.
      {"small times", 326, 872, 872},
      {"small times, long call", 21347989, 992387012, 992387012},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBuffer buffer;
    // Two calls of thread 88 in one buffer: the second starts at nextStart and lasts 2000 ns.
    buffer.add(withTimes(apiRecord(118, 1), c.start, c.end))
        .add(withTimes(apiRecord(56, 2), c.nextStart, c.nextStart + 2000));
    const Json::Value events = convert(buffer);
    ASSERT_EQ(events.size(), 2u);
    // overlapsInLanes lists pairs of events in one lane that overlap; an empty list means the two
    // calls sit side by side.
    EXPECT_EQ(zrpti::testing::overlapsInLanes(events), std::vector<std::string>());
    const double end = events[0]["ts"].asDouble() + events[0]["dur"].asDouble();
    // Holds for the epoch cases, where start is more than half the end; for the small-time cases
    // (326 is less than 872 / 2) only an end no later than the recorded one is required.
    if (c.start > c.end / 2) {
      EXPECT_EQ(end, static_cast<double>(c.end) / 1000.0) << "ts + dur is the end as rounded";
    } else {
      EXPECT_LE(end, static_cast<double>(c.end) / 1000.0);
    }
  }
}

TEST_F(TraceDocument, KindsWithoutConversionLogOnlyWhenUnknown) {
  // Two of each kind, so a count of 2 shows one line per marker record rather than one per kind.
  RecordBuffer buffer;
  buffer.addRaw(22, 8)
      .addRaw(22, 8)
      .addRaw(ZRPTI_ACTIVITY_KIND_MARKER, 56)
      .addRaw(ZRPTI_ACTIVITY_KIND_MARKER, 56);
  EXPECT_TRUE(convert(buffer).isNull());
  EXPECT_EQ(log.count("   <unknown>", 1), 2u) << "one line per marker, none for kind 22";
}

// DevTools' performance panel reads every event's "cat" as text; an event
// without one cannot be inspected there. Read back from the document, the
// events of each record kind carry theirs, and the lanes' metadata events
// theirs.
TEST_F(TraceDocument, EveryEventOfEachKindHasACategory) {
  struct Case {
    const char* name;
    RecordBuffer buffer;
    std::vector<std::string> categories;  // of the events made, in order
  };
  const std::vector<std::string> kernel = {"4", "kernel marker", "kernel marker", "kernel marker"};
  Case cases[] = {
      {"memory copy", RecordBuffer().add(memcpyRecord()), {"0x12345678"}},
      {"memory set", RecordBuffer().add(memsetRecord()), {"0x12345678"}},
      {"runtime API call", RecordBuffer().add(apiRecord(56, 1)), {"api"}},
      {"runtime API call without a name", RecordBuffer().add(apiRecord(999, 2)), {"api"}},
      {"kernel and its markers", RecordBuffer().add(kernelRecord("k", 0, 0)), kernel},
      {"graph", RecordBuffer().add(graphRecord(ZRPTI_ACTIVITY_KIND_GRAPH_TRACE, 3)), {"graph"}},
      {"indirect buffer",
       RecordBuffer().add(graphRecord(ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER, 0)),
       {"indirect buffer"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document per case, so every piece carries the metadata that names its lanes, and
    // those events are checked for their "_metadata" category too.
    converter.newDocument();
    convert(c.buffer);
    // Head, piece and closing piece make a whole document, read back through the checker as a
    // viewer would read it.
    const auto check = zrpti::testing::checkTraceDocument(
        zrpti::tracetool::headPiece() + lastPiece + zrpti::tracetool::kClosingPiece);
    ASSERT_TRUE(check.ok()) << check.describe();
    std::vector<std::string> categories;
    for (const Json::Value& event : check.events()) {
      ASSERT_TRUE(event["cat"].isString()) << event.toStyledString();
      if (event["ph"] == "M") {
        EXPECT_EQ(event["cat"].asString(), "_metadata");
      } else {
        categories.push_back(event["cat"].asString());
      }
    }
    EXPECT_EQ(categories, c.categories);
  }
}

TEST_F(TraceDocument, KernelSpecifics) {
  struct Case {
    const char* name;
    ZRpti_ActivityKernel record;
    const char* eventName;
    int pid;
    uint64_t tid;
    bool hasGraphNode;
    const char* category;
  };
  auto onStream = [](ZRpti_ActivityKernel r, uint32_t stream) {
    r.streamId = stream;
    return r;
  };
  // Device 3 lands in group 3 * 256 + 2 = 770; stream 0x80000001 gives lane 1025 + 2147483649 =
  // 2147484674 and the category "2147483649", the stream id printed unsigned rather than as a
  // negative 32-bit number.
  const Case cases[] = {
      {"null name in a graph", kernelRecord(nullptr, 0, 7), "GraphExecKernel", 2, 1029, true, "4"},
      {"null name outside a graph", kernelRecord(nullptr, 0, 0), "ExecKernel", 2, 1029, false, "4"},
      {"plain name stays as it is", kernelRecord("plain_kernel", 0, 0), "plain_kernel", 2, 1029,
       false, "4"},
      {"device 3", kernelRecord("k", 3, 0), "k", 770, 1029, false, "4"},
      {"stream 2^31 and above prints unsigned", onStream(kernelRecord("k", 0, 0), 0x80000001u), "k",
       2, 1025 + 0x80000001ull, false, "2147483649"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBuffer buffer;
    buffer.add(c.record);
    const Json::Value events = convert(buffer);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["name"].asString(), c.eventName);
    EXPECT_EQ(events[0]["pid"].asInt(), c.pid);
    EXPECT_EQ(events[0]["tid"].asUInt64(), c.tid);
    EXPECT_EQ(events[0]["cat"].asString(), c.category);
    EXPECT_EQ(events[0]["args"].isMember("graph_node_id"), c.hasGraphNode);
    if (c.hasGraphNode) {
      EXPECT_EQ(events[0]["args"]["graph_node_id"].asUInt64(), 7u);
    }
    // The enqueue marker carries the same final name, whatever form that name took.
    EXPECT_EQ(events[1]["name"].asString(), std::string("enqueue ") + c.eventName);
  }
  EXPECT_EQ(log.count("demangling error"), 0u) << "plain names are not demangled";
}

TEST_F(TraceDocument, NameThatDoesNotDemangleStaysRawWithAWarning) {
  RecordBuffer buffer;
  // _Zbroken has the mangled-name prefix but does not demangle; its raw text is kept in the kernel
  // event and all three markers, with one level-3 warning.
  buffer.add(kernelRecord("_Zbroken", 0, 0));
  const Json::Value events = convert(buffer);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["name"].asString(), "_Zbroken");
  EXPECT_EQ(events[3]["name"].asString(), "completed _Zbroken");
  EXPECT_EQ(log.count("kernel name [_Zbroken] demangling error", 3), 1u);
}

TEST_F(TraceDocument, DemangledNamesLongerThanOneKilobyteAreWhole) {
  // f(int**, int**, ...) with 200 parameters.
  std::string mangled = "_Z1f";
  // Each PPi adds one int** parameter, so the demangled text is "f(" plus 5 + 199 * 7 characters
  // of parameters plus ")", 1401 in all, well past 1023.
  std::string demangled = "f(";
  for (int i = 0; i < 200; ++i) {
    mangled += "PPi";
    demangled += i == 0 ? "int**" : ", int**";
  }
  demangled += ")";
  ASSERT_GT(demangled.size(), 1023u);
  // The name helper alone returns the whole demangled text, not one cut at a kilobyte.
  EXPECT_TRUE(zrpti::tracetool::finalKernelName(mangled.c_str(), 0) == demangled);
  // Several kernels through one conversion share the grown buffer.
  RecordBuffer buffer;
  buffer.add(kernelRecord("_Z1fv", 0, 0))
      .add(kernelRecord(mangled.c_str(), 0, 0))
      .add(kernelRecord("_Z1gv", 0, 0));
  // Three kernels, four events each, so the names sit at 0, 4 and 8; the short g() after the long
  // name shows no text of the longer name is left over in a later one.
  const Json::Value events = convert(buffer);
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events[0]["name"].asString(), "f()");
  EXPECT_TRUE(events[4]["name"].asString() == demangled);
  EXPECT_EQ(events[8]["name"].asString(), "g()");
  EXPECT_EQ(log.count("demangling error"), 0u);
}

TEST_F(TraceDocument, FilterDropsWholeRecords) {
  // The filter lists names as written to the document, so the kernel entry is the demangled form.
  Json::Value filter =
      parse(R"j({"mode":"blacklist","kernel":["vecAdd(float*, float*, float*, int)"],
                                "runtime_api":["zrMemcpy"]})j");
  RecordBuffer buffer;
  buffer.add(apiRecord(118, 1))
      .add(kernelRecord("_Z6vecAddPfS_S_i", 0, 0))
      .add(apiRecord(56, 2))
      .add(kernelRecord("_Z5otherv", 0, 0));
  const Json::Value events = convert(buffer, filter);
  // vecAdd's kernel goes with its three markers, and the zrMemcpy call goes too; left are the
  // zrLaunchKernel call and other()'s four events, five in all.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["name"].asString(), "zrLaunchKernel");
  EXPECT_EQ(events[1]["name"].asString(), "other()");

  Json::Value keepNothing = parse(R"j({"mode":"whitelist","kernel":[],"runtime_api":[]})j");
  EXPECT_TRUE(convert(buffer, keepNothing).isNull());
}

TEST_F(TraceDocument, WalkOrderAndEnd) {
  RecordBuffer buffer;
  // The walk hands out records in buffer order, and events follow that order.
  buffer.add(apiRecord(118, 1)).add(apiRecord(56, 2)).add(memcpyRecord());
  const Json::Value events = convert(buffer);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["args"]["co_id"].asUInt(), 1u);
  EXPECT_EQ(events[1]["args"]["co_id"].asUInt(), 2u);
  EXPECT_EQ(events[2]["name"].asString(), "memcpy");
  EXPECT_EQ(fake.walkCalls, 4) << "three records, then the end";
  EXPECT_EQ(log.count("ActivityGetNextRecord failed"), 0u);
}

TEST_F(TraceDocument, WalkThatFailsOrCannotAdvanceStops) {
  RecordBuffer buffer;
  buffer.add(apiRecord(118, 1)).add(apiRecord(56, 2)).add(apiRecord(56, 3));

  // The fake fails its second walk call (index 1): the first record's event is kept and the
  // failure logged at level 4 with the error's name.
  fake.walkResults = {{1, ZRPTI_ERROR_UNKNOWN}};
  Json::Value events = convert(buffer);
  EXPECT_EQ(events.size(), 1u) << "events made before the failure are kept";
  EXPECT_EQ(log.count("ActivityGetNextRecord failed: ZRPTI_ERROR_UNKNOWN", 4), 1u);

  fake.walkResults.clear();
  fake.walkStalls = true;  // success, same record again
  // A walk that succeeds but returns the same record would never end; the conversion stops after
  // the second call, keeping one event.
  events = convert(buffer);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(fake.walkCalls, 2);

  fake.walkStalls = false;
  fake.walkGated = true;  // success, record left null
  // A null record on the first call ends the walk at once: one call, no events.
  EXPECT_TRUE(convert(buffer).isNull());
  EXPECT_EQ(fake.walkCalls, 1);
}

TEST_F(TraceDocument, RecordShorterThanItsLayoutIsNotRead) {
  // A walk may hand out a record of a kind it has no size for (kind 3) right
  // at the end of the valid bytes; reading its 200-byte layout would overrun.
  RecordBuffer buffer;
  // Eight bytes is the whole record, far short of the kind's layout; it is logged as unknown at
  // level 1 and yields nothing.
  buffer.addRaw(ZRPTI_ACTIVITY_KIND_KERNEL, 8);
  EXPECT_TRUE(convert(buffer).isNull());
  EXPECT_EQ(log.count("   <unknown>", 1), 1u);
}

// ---- pieces ---------------------------------------------------------------------------

TEST_F(TraceDocument, PiecesSpliceIntoOneStrictDocument) {
  // Zero, one and three buffer pieces between head and closing piece; with zero, head plus closing
  // piece alone must already be a document.
  for (uint32_t pieces : {0u, 1u, 3u}) {
    SCOPED_TRACE(std::to_string(pieces) + " buffer pieces");
    converter.newDocument();
    std::string text = zrpti::tracetool::headPiece();
    std::vector<uint32_t> ids;
    for (uint32_t b = 0; b < pieces; ++b) {
      RecordBuffer buffer;
      for (uint32_t i = 0; i < 2 + b; ++i) {
        // Buffer b holds 2 + b calls with correlation ids 10b + i + 1: 1 and 2 in the first, 11 to
        // 13 in the second, 21 to 24 in the third, and the written order must match.
        ids.push_back(10 * b + i + 1);
        buffer.add(apiRecord(118, ids.back()));
      }
      // The first piece names the thread's lane and its group: four metadata events.
      const size_t names = b == 0 ? 4 : 0;
      // So the first piece reports 4 + 2 = 6 events, the later ones 3 and 4.
      ASSERT_EQ(converter.convert(buffer.data(), buffer.size(), Json::Value()), names + 2 + b);
      const std::string piece = converter.piece();
      // A piece opens with a comma and ends with a space, so it can follow the head or another
      // piece directly.
      EXPECT_EQ(piece.front(), ',');
      EXPECT_EQ(piece.back(), ' ');
      text += piece;
    }
    text += zrpti::tracetool::kClosingPiece;

    const auto check = zrpti::testing::checkTraceDocument(text);
    ASSERT_TRUE(check.ok()) << check.describe() << text;
    EXPECT_EQ(zrpti::testing::unnamedLanes(check.events()), std::vector<std::string>());
    const Json::Value& events = check.events();
    // The head adds one event, the process_name of group 2 checked below; with three pieces that
    // is 9 calls + 1 + 4 = 14.
    ASSERT_EQ(events.size(), ids.size() + 1 + (pieces != 0 ? 4 : 0));
    EXPECT_EQ(canonical(events[0]),
              canonical(parse(R"j({"cat":"_metadata","ph":"M","name":"process_name","pid":2,
                                  "args":{"name":"Q618","version":"0.0.1"}})j")));
    std::vector<uint32_t> written;
    for (const Json::Value& event : events)
      if (event["ph"] == "X") written.push_back(event["args"]["co_id"].asUInt());
    EXPECT_EQ(written, ids);
  }
}

TEST(TraceDocumentPieces, HeadWithoutItsCloseIsNotADocument) {
  // The head leaves the array open: only the closing piece makes it whole.
  EXPECT_FALSE(zrpti::testing::checkTraceDocument(zrpti::tracetool::headPiece()).parsed);
  // The closing piece is exactly a tab, the closing bracket, a newline and the closing brace, with
  // nothing after it.
  EXPECT_EQ(std::string(zrpti::tracetool::kClosingPiece), "\t]\n}");
}

TEST_F(TraceDocument, ConvertedEventsPassTheViewerCheck) {
  RecordBuffer buffer;
  buffer.add(memcpyRecord())
      .add(memsetRecord())
      .add(apiRecord(118, 1))
      .add(kernelRecord("_Z6vecAddPfS_S_i", 1, 3))
      .add(graphRecord(ZRPTI_ACTIVITY_KIND_GRAPH_TRACE, 4))
      .add(graphRecord(ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER, 0));
  // Copy, set, API call, kernel with three markers, graph and indirect buffer: 9 made events, and
  // every lane they use must be named in the document.
  EXPECT_EQ(convert(buffer).size(), 1u + 1 + 1 + 4 + 1 + 1);
  const std::string text =
      zrpti::tracetool::headPiece() + lastPiece + zrpti::tracetool::kClosingPiece;
  const auto check = zrpti::testing::checkTraceDocument(text);
  EXPECT_TRUE(check.ok()) << check.describe();
  EXPECT_EQ(zrpti::testing::unnamedLanes(check.events()), std::vector<std::string>());
}

// Names that are not valid UTF-8 reach the document repaired: each invalid
// sequence one U+FFFD, the bytes around it kept (the writer used to swallow the
// quote after "\xC0"), and the document parses back to exactly those names.
TEST_F(TraceDocument, InvalidUtf8NamesAreRepairedBeforeWriting) {
  fake.apiNames[7] = "zr\xC0\"Api";
  RecordBuffer buffer;
  buffer.add(apiRecord(7, 1))
      .add(kernelRecord("k\xC0\"\xED\xA0\x80z", 0, 0))  // bad lead, quote, a surrogate
      .add(kernelRecord("_Zq\xE2\x82", 0, 0));          // does not demangle; cut at the end
  // Each invalid sequence becomes the three bytes of U+FFFD: the encoded surrogate's three bytes
  // count as three sequences, the cut sequence at the end of the third name as one.
  const std::string api = "zr\xEF\xBF\xBD\"Api";
  const std::string kernel = "k\xEF\xBF\xBD\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz";
  const std::string cut = "_Zq\xEF\xBF\xBD";
  const std::vector<std::string> names = {
      api, kernel,           "enqueue " + kernel, "submitted " + kernel, "completed " + kernel,
      cut, "enqueue " + cut, "submitted " + cut,  "completed " + cut};

  const Json::Value events = convert(buffer);
  const std::string text =
      zrpti::tracetool::headPiece() + lastPiece + zrpti::tracetool::kClosingPiece;
  const auto check = zrpti::testing::checkTraceDocument(text);
  ASSERT_TRUE(check.ok()) << check.describe() << text;
  ASSERT_EQ(events.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const Json::Value& event = events[static_cast<Json::ArrayIndex>(i)];
    EXPECT_EQ(event["name"].asString(), names[i]) << i;
    // Kernel events and their markers repeat the name in args; API call events have no args name.
    if (event["args"].isMember("name")) {
      EXPECT_EQ(event["args"]["name"].asString(), names[i]) << i;
    }
  }

  // The filter sees a name as the document shows it.
  Json::Value filter(Json::objectValue);
  // Built from the repaired spellings of the API name and the first kernel's name, the forms the
  // document shows.
  filter["mode"] = "blacklist";
  filter["kernel"].append(kernel);
  filter["runtime_api"].append(api);
  EXPECT_EQ(convert(buffer, filter).size(), 4u) << "only the cut kernel's events remain";
}

}  // namespace

// The lane check: only events of one lane that a viewer cannot stack.
TEST(TraceChecker, FindsEventsOfOneLaneThatOverlap) {
  struct Case {
    const char* name;
    const char* events;
    size_t overlaps;
  };
  // Overlap is judged with ts + dur as the end: 1.5 + 1.25 = 2.75 touches a start of 2.75 without
  // overlapping, while a start of 2.5 overlaps whichever is listed first. Zero-length events at
  // one time do not overlap, and lanes differ when either pid or tid differs, including tids past
  // 32 bits.
  const Case cases[] = {
      {"side by side, the second starting where the first ends",
       R"j([{"name":"a","ph":"X","ts":1.5,"dur":1.25,"pid":1,"tid":2},
           {"name":"b","ph":"X","ts":2.75,"dur":1,"pid":1,"tid":2}])j",
       0},
      {"the second starts before the first ends, listed first",
       R"j([{"name":"b","ph":"X","ts":2.5,"dur":1,"pid":1,"tid":2},
           {"name":"a","ph":"X","ts":1.5,"dur":1.25,"pid":1,"tid":2}])j",
       1},
      {"nested", R"j([{"name":"a","ph":"X","ts":1,"dur":10,"pid":1,"tid":2},
                     {"name":"b","ph":"X","ts":2,"dur":1,"pid":1,"tid":2}])j",
       1},
      {"other tid", R"j([{"name":"a","ph":"X","ts":1,"dur":10,"pid":1,"tid":2},
                        {"name":"b","ph":"X","ts":2,"dur":10,"pid":1,"tid":3}])j",
       0},
      {"other pid, same tid", R"j([{"name":"a","ph":"X","ts":1,"dur":10,"pid":1,"tid":2},
                                  {"name":"b","ph":"X","ts":2,"dur":10,"pid":2,"tid":2}])j",
       0},
      {"markers at one time", R"j([{"name":"a","ph":"X","ts":1,"dur":0,"pid":5,"tid":769},
                                  {"name":"b","ph":"X","ts":1,"dur":0,"pid":5,"tid":769}])j",
       0},
      {"lanes past 32 bits kept apart",
       R"j([{"name":"a","ph":"X","ts":1,"dur":10,"pid":2,"tid":4294967296},
           {"name":"b","ph":"X","ts":2,"dur":10,"pid":2,"tid":8589934592}])j",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zrpti::testing::overlapsInLanes(parse(c.events)).size(), c.overlaps);
  }
}

// The checker itself: what it must reject.
TEST(TraceChecker, RejectsWhatAViewerWouldNot) {
  struct Case {
    const char* name;
    const char* text;
    bool parsed;
    bool ok;
  };
  // Parsing is strict: trailing text, a comment or a duplicate key fails to parse. A parsed
  // document still fails for a missing or non-text cat, a ts given as text or at 2^53, a dur of
  // epoch-nanosecond size or below zero, a missing tid, a fractional pid, metadata without an args
  // name, or args that is not an object; fractional ts and dur pass.
  const Case cases[] = {
      {"good",
       R"j({"traceEvents":[{"name":"a","cat":"c","ph":"X","ts":1,"dur":0,"pid":1,"tid":2}]})j",
       true, true},
      {"no cat", R"j({"traceEvents":[{"name":"a","ph":"X","ts":1,"dur":0,"pid":1,"tid":2}]})j",
       true, false},
      {"cat not text",
       R"j({"traceEvents":[{"name":"a","cat":4,"ph":"X","ts":1,"dur":0,"pid":1,"tid":2}]})j", true,
       false},
      {"trailing text", R"j({"traceEvents":[]} x)", false, false},
      {"comment", "{\"traceEvents\":[]} // c", false, false},
      {"duplicate key", R"({"traceEvents":[],"traceEvents":[]})j",
       false, false},
      {"ts as text",
       R"j({"traceEvents":[{"name":"a","ph":"X","ts":"1","dur":0,"pid":1,"tid":2}]})j", true,
       false},
      {"fractional times",
       R"j({"traceEvents":[{"name":"a","cat":"c","ph":"X","ts":1.25,"dur":0.001,"pid":1,"tid":2}]})j",
       true, true},
      {"ts at 2^53",
       R"j({"traceEvents":[{"name":"a","ph":"X","ts":9007199254740992,"dur":0,"pid":1,"tid":2}]})j",
       true, false},
      {"dur of epoch nanoseconds",
       R"j({"traceEvents":[{"name":"a","ph":"X","ts":1,"dur":1.8e18,"pid":1,"tid":2}]})j", true,
       false},
      {"negative dur",
       R"j({"traceEvents":[{"name":"a","ph":"X","ts":1,"dur":-1,"pid":1,"tid":2}]})j", true, false},
      {"no tid", R"j({"traceEvents":[{"name":"a","ph":"X","ts":1,"dur":0,"pid":1}]})j", true,
       false},
      {"fractional pid",
       R"j({"traceEvents":[{"name":"a","ph":"X","ts":1,"dur":0,"pid":1.5,"tid":2}]})j", true,
       false},
      {"metadata without args name",
       R"j({"traceEvents":[{"name":"process_name","ph":"M","pid":2}]})j", true, false},
      {"args not an object",
       R"j({"traceEvents":[{"name":"a","ph":"X","ts":1,"dur":0,"pid":1,"tid":2,"args":1}]})j", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = zrpti::testing::checkTraceDocument(c.text);
    EXPECT_EQ(check.parsed, c.parsed);
    EXPECT_EQ(check.ok(), c.ok);
  }
}
