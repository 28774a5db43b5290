// Record layouts by kind, read back through zrptiActivityGetNextRecord from
// buffers the library delivered: every field at its offset, every other byte
// zero (client buffers start out filled with a stale byte), the two-phase
// device records, records complete at their first report, and custom blocks.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/zrpti_activity.h"
#include "core/zrpti_loader.h"
#include "test_activity_client.h"
#include "zrpti_testing.h"

namespace {

using activity_test::Client;
using activity_test::field;

// The fake clock value every case restarts from; records that come out of the simulator with this
// start and kDuration later as their end give the kStart and kEnd values in the expectations.
constexpr uint64_t kClock = 5000;
constexpr uint64_t kDuration = 300;
// A made-up non-null context address, used only as a value to pass along with each submitted
// event.
ZRctx_st* const kCtx = reinterpret_cast<ZRctx_st*>(0x1000);

// The client's custom blocks: handed out in order.
uint8_t g_blocks[8][32];
// Index of the next unused row of g_blocks; the layout test compares it before and after a case to
// count how many blocks the library asked for.
int g_nextBlock = 0;
// Hands out the next 32-byte row for each request that fits, pre-filled with the stale byte so
// unwritten block bytes stay visible; larger requests leave *slot untouched.
void customFunc(uint8_t*, void** slot, size_t size, void*) {
  if (size <= sizeof g_blocks[0]) {
    std::memset(g_blocks[g_nextBlock], activity_test::kStale, sizeof g_blocks[0]);
    *slot = g_blocks[g_nextBlock++];
  }
}

// Builds an event whose shared ids are all different (71 to 76), so each value identifies which
// record offset it landed in.
zrpti::async_activity_record_t eventTemplate(uint32_t kind) {
  zrpti::async_activity_record_t e{};
  e.kind = kind;
  e.correlationId = 71;  // non-zero: the id callback keeps it
  e.commandId = 72;
  e.deviceId = 73;
  e.contextId = 74;
  e.streamId = 75;
  e.graphId = 76;
  // Both 32-bit halves are non-zero, so an offset that keeps only half of the 64-bit node id fails
  // its check.
  e.graphNodeId = 0x7700000077ull;
  e.context = kCtx;
  return e;
}

// Every memcpy sub-field gets a distinct value (2 to 5 and 4096) so that swapped bytes show up;
// customByte becomes the content of the one-byte custom block.
zrpti::async_activity_record_t memcpyEvent() {
  auto e = eventTemplate(ZRPTI_ACTIVITY_KIND_MEMCPY);
  e.u.memcpy.copyKind = 2;
  e.u.memcpy.srcKind = 3;
  e.u.memcpy.dstKind = 4;
  e.u.memcpy.flags = 5;
  e.u.memcpy.bytes = 4096;
  e.u.memcpy.customByte = 0x5C;
  return e;
}

// noCustom is passed through so the same event can be tested both with and without a custom block.
zrpti::async_activity_record_t memsetEvent(uint8_t noCustom) {
  auto e = eventTemplate(ZRPTI_ACTIVITY_KIND_MEMSET);
  e.u.memset.value = 0xEE;
  e.u.memset.flags = 0x1234;
  e.u.memset.memoryKind = 0x0203;
  e.u.memset.bytes = 512;
  e.u.memset.channelId = 9;
  e.u.memset.channelType = 10;
  e.u.memset.customByte = 0x5D;
  e.u.memset.noCustom = noCustom;
  return e;
}

const char kKernelName[] = "vectorAdd";

// The three timestamps differ from kClock, so the expectations can tell the record's start and end
// apart from queued (4000), submitted (4500) and completed (6000).
zrpti::async_activity_record_t kernelEvent() {
  auto e = eventTemplate(ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  auto& k = e.u.kernel;
  k.queued = 4000;
  k.submitted = 4500;
  k.completed = 6000;
  k.grid[0] = 11, k.grid[1] = 12, k.grid[2] = 13;
  k.block[0] = 14, k.block[1] = 15, k.block[2] = 16;
  k.staticSharedMemory = 17;
  k.dynamicSharedMemory = 18;
  k.localMemoryPerThread = 19;
  k.localMemoryTotal = 20;
  k.gridId = 21;
  k.registersPerThread = 22;
  // Points at a static string; the record is expected to hold a different non-zero pointer here,
  // as the pooled-copy test checks.
  e.kernelName = kKernelName;
  // custom152 to custom171 fill the kernel custom block, with custom field N going to block byte
  // N-152.
  e.custom152 = 0xA1, e.custom153 = 0xA2, e.custom154 = 0xA3;
  e.custom156 = 0xA4A5;
  e.custom158 = 0xA6, e.custom159 = 0xA7;
  e.custom160 = 0xA8A9AAABACADAEAFull;
  e.custom168 = 0x12345678;
  return e;
}

// A field expectation: `any` accepts every non-zero value.
struct F {
  // Byte offset into the delivered record; offset plus width must stay within the record size.
  size_t offset;
  size_t width;
  uint64_t value;
  // When set, value is ignored and the field only has to be non-zero, for pointers and times the
  // test cannot predict.
  bool any = false;
};

// What a case expects: the listed fields, plus the custom block's bytes and the record offset that
// holds its 8-byte pointer.
struct Produced {
  std::vector<F> fields;
  std::vector<uint8_t> block;  // expected custom block, when one is written
  size_t blockField = 0;
};

// The result is zero-filled first, so a field narrower than 8 bytes reads as that width's unsigned
// value; width must be at most 8.
uint64_t readField(const std::vector<uint8_t>& r, size_t offset, size_t width) {
  uint64_t v = 0;
  std::memcpy(&v, r.data() + offset, width);
  return v;
}

// Registers the test client, enables the record kinds used by the cases and asks for type-1 custom
// blocks for kinds 1, 2 and 10, which are the memcpy, memset and kernel records by their kind
// fields below.
class RecordLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Client::get().registerCallbacks(), ZRPTI_SUCCESS);
    for (auto kind : {1, 2, 5, 10, 12, 13, 39, 51, 53})
      ASSERT_EQ(zrptiActivityEnable(static_cast<ZRpti_ActivityKind>(kind)), ZRPTI_SUCCESS);
    ASSERT_EQ(zrptiActivityExtraEnable(ZRPTI_ACTIVITY_KIND_EXTRA_MARKER), ZRPTI_SUCCESS);
    const int32_t customKinds[] = {1, 2, 10};
    ASSERT_EQ(zrptiActivitySetCustomInfo(customFunc, 1, customKinds, 3), ZRPTI_SUCCESS);
    // Fixes the simulator clock so record start times are known in advance.
    zrsimSetClock(kClock);
  }
};

// Checks each case's record byte by byte: listed fields must match, a custom block pointer must
// point at the block just handed out, and every other byte must be zero.
TEST_F(RecordLayout, EveryKind) {
  using K = ZRpti_ActivityKernel;
  const uint64_t kStart = kClock, kEnd = kClock + kDuration;
  struct Case {
    const char* name;
    uint32_t kind;
    std::function<Produced()> produce;
  };
  // Shared by both memcpy cases; only the kind at offset 0 and the ids from eventTemplate repeat
  // in the other layouts, at their own offsets.
  auto memcpyFields = [&](uint64_t start, uint64_t end) {
    return std::vector<F>{{0, 4, 1},      {4, 1, 2},
                          {5, 1, 3},      {6, 1, 4},
                          {7, 1, 5},      {8, 8, 4096},
                          {16, 8, start}, {24, 8, end},
                          {32, 4, 73},    {36, 4, 74},
                          {40, 4, 75},    {44, 4, 71},
                          {48, 4, 72},    {64, 8, 0x7700000077ull},
                          {72, 4, 76}};
  };
  auto memsetFields = [&](uint64_t start, uint64_t end) {
    return std::vector<F>{{0, 4, 2},    {4, 4, 0xEE},    {8, 8, 512},     {16, 8, start},
                          {24, 8, end}, {32, 4, 73},     {36, 4, 74},     {40, 4, 75},
                          {44, 4, 71},  {48, 2, 0x1234}, {50, 2, 0x0203}, {64, 8, 0x7700000077ull},
                          {72, 4, 76},  {76, 4, 9},      {80, 4, 10}};
  };
  // Kernel layout: bytes 4 and 5 and the gaps between the listed fields are expected to be zero,
  // and 104 holds the name pointer, which can only be checked for being non-zero.
  auto kernelFields = [&](uint64_t start, uint64_t end) {
    return std::vector<F>{{0, 4, 10},
                          {6, 2, 22},
                          {16, 8, start},
                          {24, 8, end},
                          {32, 8, 6000},
                          {40, 4, 73},
                          {44, 4, 74},
                          {48, 4, 75},
                          {52, 4, 11},
                          {56, 4, 12},
                          {60, 4, 13},
                          {64, 4, 14},
                          {68, 4, 15},
                          {72, 4, 16},
                          {76, 4, 17},
                          {80, 4, 18},
                          {84, 4, 19},
                          {92, 4, 71},
                          {96, 8, 21},
                          {104, 8, 0, true},
                          {120, 8, 4000},
                          {128, 8, 4500},
                          {144, 8, 0x7700000077ull},
                          {156, 4, 76},
                          {192, 8, 20}};
  };
  // Graph trace and indirect buffer records share one layout and differ only in the kind at offset
  // 0 (51 or 53).
  auto graphFields = [&](uint32_t kind) {
    return std::vector<F>{{0, 4, kind}, {4, 4, 71},  {8, 8, kStart}, {16, 8, kEnd},
                          {24, 4, 73},  {28, 4, 76}, {32, 4, 74},    {36, 4, 75}};
  };
  // The extra marker record reads kind 55 at offset 0, which is also the value the per-case kind
  // filter matches it against.
  auto extraMarkerFields = [&]() {
    return std::vector<F>{{0, 4, 55},  {8, 8, kStart}, {16, 8, kEnd}, {24, 4, 0xC3},
                          {28, 4, 73}, {32, 4, 76},    {36, 4, 74},   {40, 4, 75}};
  };
  // Worked from kernelEvent: custom152 to custom154 give bytes 0 to 2, custom155 is never set so
  // byte 3 is 0, custom156 0xA4A5 gives A5 A4, and custom160 gives AF down to A8. Of custom168
  // only its low byte 0x78 is expected, followed by three zeros.
  const std::vector<uint8_t> kernelBlock = {0xA1, 0xA2, 0xA3, 0,    0xA5, 0xA4, 0xA6,
                                            0xA7, 0xAF, 0xAE, 0xAD, 0xAC, 0xAB, 0xAA,
                                            0xA9, 0xA8, 0x78, 0,    0,    0};

  const Case cases[] = {
      {"memcpy two-phase with custom block", ZRPTI_ACTIVITY_KIND_MEMCPY,
       [&] {
         auto e = memcpyEvent();
         // The event waits for an explicit zrsimComplete, so the record is written in two steps
         // before the flush.
         zrsimComplete(zrsimSubmit(&e, ZRSIM_COMPLETE_ON_CALL, kDuration));
         return Produced{memcpyFields(kStart, kEnd), {0x5C}, 56};
       }},
      // Complete at the first report: no custom block is made.
      {"memcpy complete at first report", ZRPTI_ACTIVITY_KIND_MEMCPY,
       [&] {
         auto e = memcpyEvent();
         // No zrsimComplete call: this mode finishes the record when it is first reported.
         zrsimSubmit(&e, ZRSIM_COMPLETE_AT_FIRST_REPORT, kDuration);
         return Produced{memcpyFields(kStart, kEnd), {}, 0};
       }},
      {"memset two-phase with custom block", ZRPTI_ACTIVITY_KIND_MEMSET,
       [&] {
         auto e = memsetEvent(0);
         zrsimSubmit(&e, ZRSIM_COMPLETE_AT_ONCE, kDuration);
         return Produced{memsetFields(kStart, kEnd), {0x5D}, 56};
       }},
      // The no-custom flag leaves the block field at 0.
      {"memset two-phase, no-custom flag", ZRPTI_ACTIVITY_KIND_MEMSET,
       [&] {
         auto e = memsetEvent(1);
         zrsimSubmit(&e, ZRSIM_COMPLETE_AT_ONCE, kDuration);
         return Produced{memsetFields(kStart, kEnd), {}, 0};
       }},
      {"kernel two-phase with custom block", ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL,
       [&] {
         auto e = kernelEvent();
         // The handle is kept to check that completing it reports one finished event.
         const uint64_t handle = zrsimSubmit(&e, ZRSIM_COMPLETE_ON_CALL, kDuration);
         EXPECT_EQ(zrsimComplete(handle), 1);
         return Produced{kernelFields(kStart, kEnd), kernelBlock, offsetof(K, customBlock)};
       }},
      {"kernel complete at first report", ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL,
       [&] {
         auto e = kernelEvent();
         zrsimSubmit(&e, ZRSIM_COMPLETE_AT_FIRST_REPORT, kDuration);
         return Produced{kernelFields(kStart, kEnd), {}, 0};
       }},
      {"graph trace", ZRPTI_ACTIVITY_KIND_GRAPH_TRACE,
       [&] {
         auto e = eventTemplate(ZRPTI_ACTIVITY_KIND_GRAPH_TRACE);
         zrsimSubmit(&e, ZRSIM_COMPLETE_AT_ONCE, kDuration);
         return Produced{graphFields(51), {}, 0};
       }},
      {"indirect buffer", ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER,
       [&] {
         auto e = eventTemplate(ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER);
         zrsimSubmit(&e, ZRSIM_COMPLETE_ON_CALL, kDuration);
         // Completes every pending event rather than one handle; the expected layout is the same
         // as for the graph trace case.
         zrsimCompleteAll();
         return Produced{graphFields(53), {}, 0};
       }},
      {"extra marker two-phase", ZRPTI_ACTIVITY_KIND_EXTRA_MARKER,
       [&] {
         auto e = eventTemplate(ZRPTI_ACTIVITY_KIND_EXTRA_MARKER);
         e.u.extraMarker.value = 0xC3;
         zrsimSubmit(&e, ZRSIM_COMPLETE_AT_ONCE, kDuration);
         return Produced{extraMarkerFields(), {}, 0};
       }},
      // Complete at its first report: start and end are written then.
      {"extra marker complete at first report", ZRPTI_ACTIVITY_KIND_EXTRA_MARKER,
       [&] {
         auto e = eventTemplate(ZRPTI_ACTIVITY_KIND_EXTRA_MARKER);
         e.u.extraMarker.value = 0xC3;
         zrsimSubmit(&e, ZRSIM_COMPLETE_AT_FIRST_REPORT, kDuration);
         return Produced{extraMarkerFields(), {}, 0};
       }},
      {"marker", ZRPTI_ACTIVITY_KIND_MARKER,
       [&] {
         zrpti::async_marker_record_t m{};
         // Worked stamp: with kind 12 in the low four bytes, offset 8 must read
         // 0x010203040000000C.
         const uint32_t stampHigh = 0x01020304;  // bytes 4..7 of the stamp; 0..3 hold the kind
         std::memcpy(m.stamp + 4, &stampHigh, 4);
         m.flags = 0x31;
         m.markerId = 0x32;
         m.name = "range";
         m.domain = "app";
         m.context = kCtx;
         zrsimSubmitMarker(&m);
         // Offsets 40 and 48 only need to be non-zero; all other bytes, including the name and
         // domain text, must not appear inline.
         return Produced{{{0, 4, 12},
                          {8, 8, (uint64_t{stampHigh} << 32) | 12},
                          {16, 4, 0x32},
                          {36, 4, 0x31},
                          {40, 8, 0, true},
                          {48, 8, 0, true}},
                         {},
                         0};
       }},
      {"marker data", ZRPTI_ACTIVITY_KIND_MARKER_DATA,
       [&] {
         zrpti::async_marker_payload_t payload[1] = {};
         payload[0].type = 2;
         payload[0].name = "count";
         zrpti::async_marker_data_record_t m{};
         m.id = 0x41;
         m.color = 0x42;
         m.colorType = 0x43;
         m.category = 0x44;
         m.payloadCount = 1;
         m.payload = payload;
         m.context = kCtx;
         zrsimSubmitMarkerData(&m);
         // The kind value 13 is expected again at offset 48 as well as at offset 0.
         return Produced{{{0, 4, 13},
                          {8, 4, 0x41},
                          {24, 4, 0x42},
                          {28, 4, 0x44},
                          {32, 4, 0x43},
                          {36, 4, 1},
                          {40, 8, 0, true},
                          {48, 4, 13}},
                         {},
                         0};
       }},
      {"runtime API", ZRPTI_ACTIVITY_KIND_RUNTIME,
       [&] {
         // Arguments 42 and 0x99 reappear at offsets 4 and 36; the returned correlation id must be
         // non-zero and is expected at offset 32.
         const uint32_t corr = zrsimApiCall(42, kCtx, nullptr, 0x99, nullptr, nullptr);
         EXPECT_NE(corr, 0u);
         // Process and thread ids are taken from the test thread, since the simulated call runs on
         // it.
         return Produced{{{0, 4, 5},
                          {4, 4, 42},
                          {8, 8, 0, true},
                          {16, 8, 0, true},
                          {24, 4, static_cast<uint64_t>(getpid())},
                          {28, 4, static_cast<uint64_t>(syscall(SYS_gettid))},
                          {32, 4, corr},
                          {36, 4, 0x99}},
                         {},
                         0};
       }},
      {"external correlation", ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION,
       [&] {
         // Pushed before the call and popped after it, so the id applies to exactly this call and
         // the stack is left empty for later cases.
         EXPECT_EQ(zrptiActivityPushExternalCorrelationId(ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL0,
                                                          0xE1E2E3E4E5ull),
                   ZRPTI_SUCCESS);
         const uint32_t corr = zrsimApiCall(43, kCtx, nullptr, 0, nullptr, nullptr);
         uint64_t popped = 0;
         EXPECT_EQ(
             zrptiActivityPopExternalCorrelationId(ZRPTI_EXTERNAL_CORRELATION_KIND_TOOL0, &popped),
             ZRPTI_SUCCESS);
         // TOOL0 is stored as 2 at offset 4, and the correlation id at 16 ties this record to the
         // runtime call just made.
         return Produced{{{0, 4, 39}, {4, 4, 2}, {8, 8, 0xE1E2E3E4E5ull}, {16, 4, corr}}, {}, 0};
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only records added after this point belong to the case; earlier cases' records stay in the
    // client's list.
    const size_t before = Client::get().records().size();
    const int blockBefore = g_nextBlock;
    // A record of another kind first, so the case's record is reserved behind
    // it in a buffer already in use.
    auto filler = eventTemplate(c.kind == ZRPTI_ACTIVITY_KIND_GRAPH_TRACE
                                    ? ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER
                                    : ZRPTI_ACTIVITY_KIND_GRAPH_TRACE);
    // The filler's kind always differs from c.kind, so the kind filter below never picks it up.
    ASSERT_NE(zrsimSubmit(&filler, ZRSIM_COMPLETE_AT_FIRST_REPORT, kDuration), 0u);
    // The filler and earlier cases occupy the stream; a fresh timeline lets
    // the case's record start at kClock.
    zrsimSetClock(kClock);
    // Each produce lambda submits its event and returns the expectations, which depend on the
    // reset clock.
    Produced expected = c.produce();
    ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);
    auto all = Client::get().records();
    std::vector<std::vector<uint8_t>> mine;
    // Keeps only records of the case's kind, so the filler and any other kinds in the same flush
    // are skipped.
    for (size_t i = before; i < all.size(); ++i)
      if (field<uint32_t>(all[i], 0) == c.kind) mine.push_back(all[i]);
    ASSERT_EQ(mine.size(), 1u);
    const auto& r = mine[0];
    // The record size must match this kind's table entry, which bounds every offset checked below.
    ASSERT_EQ(r.size(), zrpti::kRecordSize[c.kind]);

    // Marks the bytes some expectation explains; any byte left unmarked must read 0, not the
    // client's stale fill.
    std::vector<bool> covered(r.size(), false);
    for (const F& f : expected.fields) {
      SCOPED_TRACE("offset " + std::to_string(f.offset));
      const uint64_t got = readField(r, f.offset, f.width);
      if (f.any)
        EXPECT_NE(got, 0u);
      else
        EXPECT_EQ(got, f.value);
      for (size_t i = 0; i < f.width; ++i) covered[f.offset + i] = true;
    }
    // A block is expected only when the case lists bytes; then exactly one row must have been
    // handed out for this case.
    if (!expected.block.empty()) {
      ASSERT_EQ(g_nextBlock, blockBefore + 1);
      const uint8_t* block = g_blocks[blockBefore];
      // The record must store the address of the row customFunc gave out, not a copy.
      EXPECT_EQ(readField(r, expected.blockField, 8), reinterpret_cast<uintptr_t>(block));
      EXPECT_EQ(std::vector<uint8_t>(block, block + expected.block.size()), expected.block);
      for (size_t i = 0; i < 8; ++i) covered[expected.blockField + i] = true;
    } else {
      EXPECT_EQ(g_nextBlock, blockBefore);
    }
    // Because client buffers start stale-filled, a zero here shows the library cleared or wrote
    // every byte it did not explain.
    for (size_t i = 0; i < r.size(); ++i)
      if (!covered[i]) {
        EXPECT_EQ(r[i], 0) << "unwritten byte " << i;
      }
  }
}

// The name comes from a writable stack array, so the record must point at the library's own copy
// of the text.
TEST_F(RecordLayout, KernelNamePointsAtThePooledCopy) {
  char name[32] = "scaleKernel";
  auto e = kernelEvent();
  e.kernelName = name;
  // Two records of the same event, finished in the two different completion modes, must share one
  // name pointer.
  zrsimSubmit(&e, ZRSIM_COMPLETE_AT_FIRST_REPORT, kDuration);
  zrsimSubmit(&e, ZRSIM_COMPLETE_AT_ONCE, kDuration);
  ASSERT_EQ(zrptiActivityFlushAll(0), ZRPTI_SUCCESS);
  auto records = Client::get().records();
  ASSERT_EQ(records.size(), 2u);
  const auto* first = field<const char*>(records[0], offsetof(ZRpti_ActivityKernel, name));
  const auto* second = field<const char*>(records[1], offsetof(ZRpti_ActivityKernel, name));
  EXPECT_STREQ(first, "scaleKernel");
  EXPECT_NE(first, static_cast<const char*>(name));
  EXPECT_EQ(first, second);  // one pooled copy for equal names
}

// Every call reports success through its return value; whether the arguments were rejected shows
// only in the last-error value read afterward.
TEST(CustomInfo, ArgumentChecks) {
  const int32_t kinds[] = {10, 10};
  struct Case {
    const char* name;
    ZRpti_CustomBlockFunc func;
    uint32_t type;
    const int32_t* kinds;
    size_t count;
    ZRptiResult lastError;
  };
  const Case cases[] = {
      {"type 2", customFunc, 2, kinds, 2, ZRPTI_ERROR_INVALID_PARAMETER},
      {"null function", nullptr, 1, kinds, 2, ZRPTI_ERROR_INVALID_PARAMETER},
      {"null kinds", customFunc, 1, nullptr, 2, ZRPTI_ERROR_INVALID_PARAMETER},
      {"no kinds", customFunc, 1, kinds, 0, ZRPTI_ERROR_INVALID_PARAMETER},
      {"duplicates collapse", customFunc, 1, kinds, 2, ZRPTI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This read comes before each call and its result is discarded, so the checked read after the
    // call reflects only this case.
    zrptiGetLastError();
    EXPECT_EQ(zrptiActivitySetCustomInfo(c.func, c.type, c.kinds, c.count), ZRPTI_SUCCESS);
    EXPECT_EQ(zrptiGetLastError(), c.lastError);
  }
  auto* mgr = zrpti::activity::get();
  ASSERT_NE(mgr, nullptr);
  // After the loop one kind is registered, because the duplicate 10s count once, and the type is
  // still 1 despite the type-2 case.
  EXPECT_EQ(mgr->customKinds.size(), 1u);
  EXPECT_EQ(mgr->customType.load(), 1u);
}

}  // namespace

namespace {

// One traced call with RUNTIME on sends exactly these trace lines, in order:
// its three callbacks, the record's allocation, the kind hook's answer, the
// buffer lock around the record and the record's release. The RUNTIME handler
// adds no line of its own.
TEST(RuntimeRecordLog, OneTracedCallSendsThePrescribedTraceLinesOnly) {
  // Runs without the layout fixture, so only RUNTIME is enabled and no custom block function is
  // set up.
  ASSERT_EQ(Client::get().registerCallbacks(), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  // The first call is outside the capture, so setting up the buffer adds no lines to the checked
  // trace.
  ASSERT_NE(zrsimApiCall(7, nullptr, nullptr, 0, nullptr, nullptr), 0u);  // a buffer is current
  const std::string name = std::string("runtime API:") + zrpti::runtime().zrApiName(7);
  // Capturing starts here, so only the second call's lines are recorded.
  zrpti::testing::LogCapture log;
  ASSERT_NE(zrsimApiCall(7, nullptr, nullptr, 0, nullptr, nullptr), 0u);
  std::vector<std::string> texts;
  for (const auto& line : log.lines())
    if (line.level <= 2) texts.push_back(line.text.substr(line.text.find(": ") + 2));
  const std::vector<std::string> expected = {name,
                                             "tracer allocated api_data_ptr:",
                                             name,
                                             name,
                                             "isHookCheck, kind:5, context:(nil), ret:1",
                                             "user-buffer locked",
                                             "user-buffer released",
                                             "API will release "};
  ASSERT_EQ(texts.size(), expected.size()) << ::testing::PrintToString(texts);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(texts[i].rfind(expected[i], 0), 0u) << i << ": " << texts[i];
}

}  // namespace
