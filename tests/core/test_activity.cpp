// Enabling and disabling kinds, buffer callback registration, record
// iteration and the attached-tracer gate of the activity exports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/zrpti_activity.h"
#include "core/zrpti_tracer.h"
#include "test_activity_client.h"
#include "zrplatform/zranalyzer.h"
#include "zrpti_testing.h"

namespace {

using activity_test::Client;
using zrpti::testing::LogCapture;
using zrpti::testing::runChild;

// Asks for the kind's handle and reports whether a non-null handler is installed; a call that
// fails also fails the test through EXPECT_EQ.
bool handlerInstalled(int kind) {
  void* handler = nullptr;
  EXPECT_EQ(zrptiActivityGetHandle(static_cast<ZRpti_ActivityKind>(kind), &handler), ZRPTI_SUCCESS);
  return handler != nullptr;
}

// Every kind from -1 to 56 through enable then disable.
TEST(ActivityEnable, KindTable) {
  // One expected outcome per kind: what enable returns and leaves as the last error, whether a
  // handler is then installed, and the same two values for disable.
  struct Row {
    int kind;
    ZRptiResult enableResult;
    ZRptiResult enableError;  // last error after enable
    bool handler;             // installed after enable
    ZRptiResult disableResult;
    ZRptiResult disableError;
  };
  // Short aliases keep each row of the table on one line.
  constexpr ZRptiResult OK = ZRPTI_SUCCESS, KIND = ZRPTI_ERROR_INVALID_KIND,
                        NI = ZRPTI_ERROR_API_NOT_IMPLEMENTED, NC = ZRPTI_ERROR_NOT_COMPATIBLE,
                        NR = ZRPTI_ERROR_NOT_READY;
  // Kinds -1 through 56, one row each, in order. The last error can differ from the returned
  // result: kind 3 is enabled with ZRPTI_SUCCESS but leaves API_NOT_IMPLEMENTED, while kinds 18
  // and 28 are refused on enable yet disable succeeds.
  const Row rows[] = {
      {-1, OK, OK, false, OK, OK},  // negative kinds: accepted, nothing happens
      {0, OK, OK, false, OK, OK},
      {1, OK, OK, true, OK, OK},
      {2, OK, OK, true, OK, OK},
      {3, OK, NI, false, OK, NI},  // accepted without a handler
      {4, OK, OK, true, OK, OK},
      {5, OK, OK, true, OK, OK},
      {6, KIND, KIND, false, KIND, KIND},
      {7, KIND, KIND, false, KIND, KIND},
      {8, OK, NI, false, OK, NI},
      {9, OK, NI, false, OK, NI},
      {10, OK, OK, true, OK, OK},
      {11, OK, NI, false, OK, NI},
      {12, OK, OK, true, OK, OK},
      {13, OK, OK, true, OK, OK},
      {14, KIND, KIND, false, KIND, KIND},
      {15, OK, NI, false, OK, NI},
      {16, OK, NI, false, OK, NI},
      {17, OK, NI, false, OK, NI},
      {18, NC, NC, false, OK, NI},  // refused on enable only
      {19, OK, NI, false, OK, NI},
      {20, OK, NI, false, OK, NI},
      {21, KIND, KIND, false, KIND, KIND},
      {22, OK, NI, false, OK, NI},
      {23, KIND, KIND, false, KIND, KIND},
      {24, OK, NI, false, OK, NI},
      {25, NR, NR, false, NR, NR},
      {26, OK, NI, false, OK, NI},
      {27, KIND, KIND, false, KIND, KIND},
      {28, NC, NC, false, OK, NI},
      {29, OK, NI, false, OK, NI},
      {30, OK, NI, false, OK, NI},
      {31, KIND, KIND, false, KIND, KIND},
      {32, OK, NI, false, OK, NI},
      {33, OK, NI, false, OK, NI},
      {34, OK, NI, false, OK, NI},
      {35, OK, NI, false, OK, NI},
      {36, KIND, KIND, false, KIND, KIND},
      {37, OK, NI, false, OK, NI},
      {38, OK, NI, false, OK, NI},
      {39, OK, OK, true, OK, OK},
      {40, OK, NI, false, OK, NI},
      {41, KIND, KIND, false, KIND, KIND},
      {42, KIND, KIND, false, KIND, KIND},
      {43, KIND, KIND, false, KIND, KIND},
      {44, KIND, KIND, false, KIND, KIND},
      {45, OK, NI, false, OK, NI},
      {46, OK, NI, false, OK, NI},
      {47, OK, NI, false, OK, NI},
      {48, OK, NI, false, OK, NI},
      {49, OK, NI, false, OK, NI},
      {50, OK, NI, false, OK, NI},
      {51, OK, OK, true, OK, OK},
      {52, OK, NI, false, OK, NI},
      {53, OK, OK, true, OK, OK},
      {54, KIND, KIND, false, KIND, KIND},
      {55, KIND, KIND, false, KIND, KIND},  // only the extra calls take 55
      {56, KIND, KIND, false, KIND, KIND},
  };
  // 58 is the number of kinds from -1 to 56 inclusive, so a row added or removed stops the build;
  // the assert counts rows only.
  static_assert(std::size(rows) == 58);
  for (const Row& row : rows) {
    SCOPED_TRACE("kind " + std::to_string(row.kind));
    const auto kind = static_cast<ZRpti_ActivityKind>(row.kind);
    // Reads the last error once and discards it, so the check after enable compares against what
    // enable leaves rather than what the previous row left.
    zrptiGetLastError();
    EXPECT_EQ(zrptiActivityEnable(kind), row.enableResult);
    EXPECT_EQ(zrptiGetLastError(), row.enableError);
    // Handles are queried only for kinds 0 to 55; -1 and 56 are given to enable and disable but
    // never to zrptiActivityGetHandle.
    if (row.kind >= 0 && row.kind <= 55) {
      EXPECT_EQ(handlerInstalled(row.kind), row.handler);
    }
    EXPECT_EQ(zrptiActivityDisable(kind), row.disableResult);
    EXPECT_EQ(zrptiGetLastError(), row.disableError);
    if (row.kind >= 0 && row.kind <= 55) {
      // After disable no kind keeps a handler, including kinds whose enable was refused or that
      // never had one.
      EXPECT_FALSE(handlerInstalled(row.kind));
    }
  }
}

// Only kind 55 is accepted by the extra calls, and every other kind from -1 to 56 gets
// INVALID_KIND both as the result and as the last error; for 55 the extra enable installs a
// handler and the extra disable removes it.
TEST(ActivityEnable, ExtraCallsTakeOnlyKind55) {
  for (int kind = -1; kind <= 56; ++kind) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const auto k = static_cast<ZRpti_ActivityKind>(kind);
    const ZRptiResult expected = kind == 55 ? ZRPTI_SUCCESS : ZRPTI_ERROR_INVALID_KIND;
    zrptiGetLastError();
    EXPECT_EQ(zrptiActivityExtraEnable(k), expected);
    EXPECT_EQ(zrptiGetLastError(), expected);
    if (kind == 55) {
      EXPECT_TRUE(handlerInstalled(55));
    }
    EXPECT_EQ(zrptiActivityExtraDisable(k), expected);
    EXPECT_EQ(zrptiGetLastError(), expected);
    if (kind == 55) {
      EXPECT_FALSE(handlerInstalled(55));
    }
  }
}

// A fixed address serves as the context; the test passes it to the library and compares it but
// never reads through it.
TEST(ActivityEnable, ContextEntriesAndTheGlobalFlag) {
  auto* ctx = reinterpret_cast<ZRctx_st*>(0x2000);
  ASSERT_EQ(zrptiActivityEnableContext(ctx, ZRPTI_ACTIVITY_KIND_MEMCPY), ZRPTI_SUCCESS);
  EXPECT_TRUE(handlerInstalled(1));
  // A context enable marks the kind for that context only; the null context, checked next, stays
  // off.
  EXPECT_TRUE(zrpti::_is_kind_hook(ZRPTI_ACTIVITY_KIND_MEMCPY, ctx));
  EXPECT_FALSE(zrpti::_is_kind_hook(ZRPTI_ACTIVITY_KIND_MEMCPY, nullptr));
  // The global enable erases the context's entry.
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_MEMCPY), ZRPTI_SUCCESS);
  // A context disable refuses that context but keeps the handler for the global flag.
  ASSERT_EQ(zrptiActivityDisableContext(ctx, ZRPTI_ACTIVITY_KIND_MEMCPY), ZRPTI_SUCCESS);
  // After the global enable and then the context disable, the handler remains for the global flag,
  // the context is refused, and the null context is accepted.
  EXPECT_TRUE(handlerInstalled(1));
  EXPECT_FALSE(zrpti::_is_kind_hook(ZRPTI_ACTIVITY_KIND_MEMCPY, ctx));
  EXPECT_TRUE(zrpti::_is_kind_hook(ZRPTI_ACTIVITY_KIND_MEMCPY, nullptr));
  ASSERT_EQ(zrptiActivityDisable(ZRPTI_ACTIVITY_KIND_MEMCPY), ZRPTI_SUCCESS);
  EXPECT_FALSE(handlerInstalled(1));
  // Once the global flag is off as well, no kind is left enabled anywhere.
  EXPECT_FALSE(zrpti::activity::anyKindEnabled());
}

TEST(ActivityEnable, HotspotMaskFollowsEnableAndDisable) {
  // With this flag set to 1, the hotspot feature mask follows activity: all bits set while runtime
  // records are enabled, zero once they are disabled.
  HOTSPOT_FOLLOW_PTI_ACTIVITY = 1;
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  EXPECT_EQ(zrHotspotFeatureMask(), 0xffffffffu);
  ASSERT_EQ(zrptiActivityDisable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  EXPECT_EQ(zrHotspotFeatureMask(), 0u);
}

// Two pairs of empty callbacks with distinct names, so the stored pointers show which registration
// won.
void request(uint8_t**, size_t*, size_t*) {}
void complete(ZRctx_st*, uint32_t, uint8_t*, size_t, size_t) {}
void request2(uint8_t**, size_t*, size_t*) {}
void complete2(ZRctx_st*, uint32_t, uint8_t*, size_t, size_t) {}

TEST(ActivityCallbacks, Registration) {
  LogCapture log;
  zrptiGetLastError();
  // A null request callback is refused with INVALID_PARAMETER, both as the result and as the last
  // error.
  EXPECT_EQ(zrptiActivityRegisterCallbacks(nullptr, complete), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiGetLastError(), ZRPTI_ERROR_INVALID_PARAMETER);
  // A null completion is refused before anything is stored.
  EXPECT_EQ(zrptiActivityRegisterCallbacks(request, nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  auto* mgr = zrpti::activity::get();
  ASSERT_NE(mgr, nullptr);
  // Neither pointer was stored by the refused calls, including the one whose request callback was
  // valid.
  EXPECT_EQ(mgr->bufferRequestFunc.load(), nullptr);
  EXPECT_EQ(mgr->bufferCompleteFunc.load(), nullptr);
  EXPECT_EQ(zrptiActivityRegisterCallbacks(request, complete), ZRPTI_SUCCESS);
  // A second registration replaces both callbacks, and the overwrite is logged exactly once.
  EXPECT_EQ(zrptiActivityRegisterCallbacks(request2, complete2), ZRPTI_SUCCESS);
  EXPECT_EQ(mgr->bufferRequestFunc.load(), &request2);
  EXPECT_EQ(mgr->bufferCompleteFunc.load(), &complete2);
  EXPECT_EQ(log.count("buffer complete func will be overwrited", 3), 1u);
}

// ---- record iteration ------------------------------------------------------------

class NextRecord : public ::testing::Test {
 protected:
  // Builds a 112-byte run of three records by writing only each record's kind at its start; the
  // walk steps by the size that the kind implies, so the zeroed bodies do not matter.
  void SetUp() override {
    zrpti::activity::getOrCreate();
    std::memset(buf_, 0, sizeof buf_);
    put(0, ZRPTI_ACTIVITY_KIND_RUNTIME);                // 40 bytes
    put(40, ZRPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION);  // 24 bytes
    put(64, ZRPTI_ACTIVITY_KIND_GRAPH_TRACE);           // 48 bytes, ends at 112
  }
  // Writes the 4-byte kind at `offset` in host byte order, where the record's kind field is read
  // from.
  void put(size_t offset, uint32_t kind) { std::memcpy(buf_ + offset, &kind, 4); }
  ZRpti_Activity* at(size_t offset) { return reinterpret_cast<ZRpti_Activity*>(buf_ + offset); }

  // Aligned to 8 so that the offsets 0, 40, 64 and 112 can be read as records.
  alignas(8) uint8_t buf_[256];
};

// Each case starts from the record at `from` and expects a result and the record pointer's final
// place. For example, from 0 with 112 valid bytes, the 40-byte runtime record leads to 40; with
// 100 valid bytes, the record at 64 would end at 112 > 100, so the pointer stays at 40. Every
// error leaves the pointer where it was.
TEST_F(NextRecord, Table) {
  struct Case {
    const char* name;
    size_t valid;
    ptrdiff_t from;                 // offset of the incoming record; -1: null
    // Pairs of offset and kind; the loop below ignores a trailing odd entry.
    std::vector<uint32_t> kindsAt;  // extra kinds written: {offset, kind, ...}
    ZRptiResult result;
    ptrdiff_t to;  // expected record offset afterwards; -1: null
  };
  const Case cases[] = {
      {"null start gives the first record", 112, -1, {}, ZRPTI_SUCCESS, 0},
      {"steps by the record size", 112, 0, {}, ZRPTI_SUCCESS, 40},
      {"a record ending exactly at the end is returned", 112, 40, {}, ZRPTI_SUCCESS, 64},
      {"past the last record", 112, 64, {}, ZRPTI_ERROR_MAX_LIMIT_REACHED, 64},
      {"a record cut by the valid size is not returned",
       100,
       40,
       {},
       ZRPTI_ERROR_MAX_LIMIT_REACHED,
       40},
      {"at the end already", 112, 112, {}, ZRPTI_ERROR_MAX_LIMIT_REACHED, 112},
      {"empty buffer", 0, -1, {}, ZRPTI_ERROR_MAX_LIMIT_REACHED, -1},
      // Fewer than four bytes left: no kind to read.
      {"a tail shorter than a kind", 42, 0, {}, ZRPTI_ERROR_MAX_LIMIT_REACHED, 0},
      {"kind 0 next", 136, 64, {112, 0}, ZRPTI_ERROR_UNKNOWN, 64},
      {"kind 56 next", 136, 64, {112, 56}, ZRPTI_ERROR_UNKNOWN, 64},
      // A kind without a layout would never advance.
      {"size-0 kind next", 136, 64, {112, 3}, ZRPTI_ERROR_UNKNOWN, 64},
      {"size-0 kind incoming", 136, 112, {112, 3}, ZRPTI_ERROR_UNKNOWN, 112},
      {"invalid kind incoming", 136, 112, {112, 0x38}, ZRPTI_ERROR_UNKNOWN, 112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share buf_, so each one rebuilds it before overlaying its extra kinds.
    SetUp();
    for (size_t i = 0; i + 1 < c.kindsAt.size(); i += 2) put(c.kindsAt[i], c.kindsAt[i + 1]);
    ZRpti_Activity* record = c.from < 0 ? nullptr : at(static_cast<size_t>(c.from));
    EXPECT_EQ(zrptiActivityGetNextRecord(buf_, c.valid, &record), c.result);
    EXPECT_EQ(record, c.to < 0 ? nullptr : at(static_cast<size_t>(c.to)));
  }
}

// A null buffer is refused with INVALID_PARAMETER. With KQLOG_LEVEL "debug", the walk logs one
// dump of the all-zero runtime record; with "DEBUG", the next step, onto the external-correlation
// record at 40, logs nothing.
TEST_F(NextRecord, ErrorsAndTheRecordDump) {
  ZRpti_Activity* record = nullptr;
  zrptiGetLastError();
  EXPECT_EQ(zrptiActivityGetNextRecord(nullptr, 10, &record), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiGetLastError(), ZRPTI_ERROR_INVALID_PARAMETER);

  LogCapture log;
  setenv("KQLOG_LEVEL", "debug", 1);
  ASSERT_EQ(zrptiActivityGetNextRecord(buf_, 112, &record), ZRPTI_SUCCESS);
  EXPECT_EQ(log.count("RUNTIME cbid=0 [ 0 - 0 ] dur 0, process 0, thread 0, correlation 0", 0), 1u);
  setenv("KQLOG_LEVEL", "DEBUG", 1);  // exact match only
  ASSERT_EQ(zrptiActivityGetNextRecord(buf_, 112, &record), ZRPTI_SUCCESS);
  EXPECT_EQ(log.count("EXTERNAL_CORRELATION external_kind", 0), 0u);
  unsetenv("KQLOG_LEVEL");
}

// Runs in a fresh child so that no activity call has created the manager yet; the next-record walk
// and the flush period both answer NOT_INITIALIZED and leave it as the last error.
ZRPTI_CHILD(NextRecordBeforeManager) {
  uint8_t buf[8] = {};
  ZRpti_Activity* record = nullptr;
  const ZRptiResult r = zrptiActivityGetNextRecord(buf, sizeof buf, &record);
  const ZRptiResult period = zrptiActivityFlushPeriod(0);
  return r == ZRPTI_ERROR_NOT_INITIALIZED && period == ZRPTI_ERROR_NOT_INITIALIZED &&
                 zrptiGetLastError() == ZRPTI_ERROR_NOT_INITIALIZED
             ? 0
             : 1;
}

TEST(NextRecordLifecycle, BeforeAnyActivityCallGives15) {
  // Exit code 0 means every check in the child held; the child's stderr is shown otherwise.
  auto result = runChild("NextRecordBeforeManager");
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

// ---- the attached-tracer gate ----------------------------------------------------------

// With an attached tracer the gated exports return 0 and do nothing, while the
// zrTracer exports still act and gptiActivityFlushPeriod is not gated.
ZRPTI_CHILD(GatedActivityExports) {
  // Prints each failed check and counts it; the count becomes the child's exit code, so 0 means
  // all passed.
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::printf("FAILED: %s\n", what);
      ++failures;
    }
  };
  zrpti::activity::getOrCreate();
  check(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME) == ZRPTI_SUCCESS, "enable is not gated");
  // Enable is called before this point, and its check only shows that it succeeds.
  zrpti::TracerUse t;

  // The zrpti flush period answers success but leaves the tracer's period at 0, while the gpti one
  // sets 700 and then 0 again.
  check(zrptiActivityFlushPeriod(700) == ZRPTI_SUCCESS && t->getFlushPeriod() == 0,
        "zrpti flush period gated");
  check(gptiActivityFlushPeriod(700) == ZRPTI_SUCCESS && t->getFlushPeriod() == 700,
        "gpti flush period acts");
  check(gptiActivityFlushPeriod(0) == ZRPTI_SUCCESS && t->getFlushPeriod() == 0,
        "gpti flush period back to 0");

  uint8_t buf[64] = {};
  ZRpti_Activity* record = nullptr;
  // Null arguments that the Impls refuse: a gated export answers 0 all the same.
  check(zrptiActivityRegisterCallbacks(nullptr, nullptr) == ZRPTI_SUCCESS, "zrpti register gated");
  check(gptiActivityRegisterCallbacks(nullptr, nullptr) == ZRPTI_SUCCESS, "gpti register gated");
  check(zrptiActivityGetNextRecord(nullptr, 0, &record) == ZRPTI_SUCCESS, "zrpti next gated");
  check(gptiActivityGetNextRecord(nullptr, 0, &record) == ZRPTI_SUCCESS, "gpti next gated");
  check(zrptiActivityGetNumDroppedRecords(nullptr, 0, nullptr) == ZRPTI_SUCCESS,
        "zrpti dropped gated");
  check(gptiActivityGetNumDroppedRecords(nullptr, 0, nullptr) == ZRPTI_SUCCESS,
        "gpti dropped gated");
  check(zrptiActivityFlushAll(0) == ZRPTI_SUCCESS, "zrpti flush-all gated");
  check(gptiActivityFlushAll(0) == ZRPTI_SUCCESS, "gpti flush-all gated");
  check(zrptiActivityFlush(nullptr, 0, 0) == ZRPTI_SUCCESS, "zrpti flush gated");
  check(gptiActivityFlush(nullptr, 0, 0) == ZRPTI_SUCCESS, "gpti flush gated");
  auto* mgr = zrpti::activity::get();
  // Nothing passed through a gated register call was stored.
  check(mgr->bufferRequestFunc.load() == nullptr, "nothing registered through the gate");

  // The zrTracer family acts.
  check(zrTracerActivityRegisterCallbacks(nullptr, nullptr) == ZRPTI_ERROR_INVALID_PARAMETER,
        "zrTracer register");
  check(zrTracerActivityGetNextRecord(nullptr, 0, &record) == ZRPTI_ERROR_INVALID_PARAMETER,
        "zrTracer next");
  check(zrTracerActivityGetNumDroppedRecords(nullptr, 0, nullptr) == ZRPTI_ERROR_INVALID_PARAMETER,
        "zrTracer dropped");
  check(zrTracerActivityFlushAll(0) == ZRPTI_ERROR_INVALID_OPERATION,
        "zrTracer flush-all without callback");
  // Puts a kind number in the first four bytes, so the walk from null finds a record at the start
  // of the buffer within 40 valid bytes.
  std::memcpy(buf, "\x05\0\0\0", 4);
  check(zrTracerActivityGetNextRecord(buf, 40, &record) == ZRPTI_SUCCESS &&
            record == reinterpret_cast<ZRpti_Activity*>(buf),
        "zrTracer next walks");
  return failures;
}

TEST(ActivityGate, GatedExportsAnswerZeroWhileZrTracerOnesAct) {
  // The child runs with ZRTX_TARGET_INIT set to "true"; both of its output streams are shown on
  // failure.
  auto result = runChild("GatedActivityExports", {{"ZRTX_TARGET_INIT", "true"}});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

}  // namespace

namespace {

void tearDownHook() {}

TEST(ActivityPassThrough, TearDownHookAndToggleReachTheRuntime) {
  const size_t hooks = zrsimTearDownHookCount();
  // Registering a teardown hook adds exactly one to the runtime's count of hooks, and the toggle's
  // 1 and 0 show up as its tracer-enabled flag.
  EXPECT_EQ(zrptiActivityRegisterRuntimeTearDownHook(tearDownHook), ZRPTI_SUCCESS);
  EXPECT_EQ(zrsimTearDownHookCount(), hooks + 1);
  EXPECT_EQ(zrptiToggleActivityAndCallback(1), ZRPTI_SUCCESS);
  EXPECT_EQ(zrsimTracerEnabled(), 1);
  EXPECT_EQ(zrptiToggleActivityAndCallback(0), ZRPTI_SUCCESS);
  EXPECT_EQ(zrsimTracerEnabled(), 0);
}

}  // namespace

namespace {

// Submits one kernel record for the given context and context id, completed at the first report;
// the test counts a nonzero return as reported.
uint64_t submitKernelFor(ZRctx_st* ctx, uint32_t contextId) {
  zrpti::async_activity_record_t e{};
  e.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  e.context = ctx;
  e.contextId = contextId;
  e.kernelName = "k";
  return zrsimSubmit(&e, ZRSIM_COMPLETE_AT_FIRST_REPORT, 100);
}

// Keeps the client's records whose first four bytes are the kernel kind, and returns their
// contextId fields in delivery order.
std::vector<uint32_t> kernelContextIds() {
  std::vector<uint32_t> ids;
  for (const auto& r : Client::get().records())
    if (activity_test::field<uint32_t>(r, 0) == ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL)
      ids.push_back(activity_test::field<uint32_t>(r, offsetof(ZRpti_ActivityKernel, contextId)));
  return ids;
}

// Per-context switches flip while device records of those contexts arrive on
// other threads; once they settle, the table decides as it was last told.
TEST(ActivityEnable, ContextSwitchesWhileDeviceRecordsArrive) {
  ASSERT_EQ(Client::get().registerCallbacks(), ZRPTI_SUCCESS);
  // A handler stays installed, so the runtime keeps reporting whatever the kernel switches do.
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  // The two contexts are submitted with ids 1 and 2, so an id found in a record tells which
  // context it came from.
  ZRctx_st* const contexts[2] = {reinterpret_cast<ZRctx_st*>(uintptr_t{0x1000}),
                                 reinterpret_cast<ZRctx_st*>(uintptr_t{0x2000})};
  std::atomic<bool> stop{false};
  std::atomic<size_t> reported{0};
  std::vector<std::thread> reporters;
  for (int r = 0; r < 2; ++r)
    reporters.emplace_back([&] {
      for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i)
        if (submitKernelFor(contexts[i % 2], 1 + i % 2) != 0)
          reported.fetch_add(1, std::memory_order_relaxed);
    });
  // Keep switching until the reporters have really overlapped the switches.
  for (int i = 0; i < 2000 || reported.load(std::memory_order_relaxed) < 200; ++i) {
    ZRctx_st* ctx = contexts[i % 2];
    if (i % 4 < 2)
      EXPECT_EQ(zrptiActivityEnableContext(ctx, ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL),
                ZRPTI_SUCCESS);
    else
      EXPECT_EQ(zrptiActivityDisableContext(ctx, ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL),
                ZRPTI_SUCCESS);
  }
  stop.store(true);
  for (auto& th : reporters) th.join();
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  size_t dropped = 0;
  // Drops are summed over both contexts.
  for (ZRctx_st* ctx : contexts) {
    size_t n = 0;
    ASSERT_EQ(zrptiActivityGetNumDroppedRecords(ctx, 0, &n), ZRPTI_SUCCESS);
    dropped += n;
  }
  const size_t during = kernelContextIds().size();
  EXPECT_GT(reported.load(), 0u);
  // A record can be recorded, dropped, or neither (reported while its context was off), so
  // delivered plus dropped may fall short of reported but never exceed it.
  EXPECT_LE(during + dropped, reported.load());

  // Settled: on for the first context, off for the second.
  ASSERT_EQ(zrptiActivityEnableContext(contexts[0], ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL),
            ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityDisableContext(contexts[1], ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL),
            ZRPTI_SUCCESS);
  // With the table settled, only the first context's kernel is recorded: exactly one more record,
  // carrying context id 1.
  ASSERT_NE(submitKernelFor(contexts[0], 1), 0u);
  ASSERT_NE(submitKernelFor(contexts[1], 2), 0u);
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);
  const auto ids = kernelContextIds();
  ASSERT_EQ(ids.size(), during + 1);
  EXPECT_EQ(ids.back(), 1u);
}

// Racing first calls all get the one manager.
ZRPTI_CHILD(ManagerRace) {
  // Each thread spins until all eight have started, then all call getOrCreate at once; every
  // thread must see the same non-null manager that get() returns.
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  zrpti::activity* seen[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      seen[i] = zrpti::activity::getOrCreate();
    });
  }
  for (auto& t : threads) t.join();
  for (auto* mgr : seen)
    if (mgr == nullptr || mgr != zrpti::activity::get()) return 1;
  return 0;
}

TEST(ActivityManager, CreatedOnceUnderARace) {
  // Runs in a child so that no manager exists before the threads race to create it.
  auto result = runChild("ManagerRace");
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
