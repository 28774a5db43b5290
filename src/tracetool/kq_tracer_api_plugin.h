// The built-in trace tool. With KQ_TRACER_ENABLED=ON it switches activity
// kinds on while the library loads, turns every completed activity buffer into
// trace events and appends them to one JSON trace document per process
// ("kq_tracer_log" recording of the analyzer library), which the runtime's
// tear-down closes.
//
// The tool is a client of the library's exported activity interface, like an
// external profiler, and reaches it only through activityApi(); one hook of
// the library's (setBufferCallbacksReplacedHook) tells it that the program
// put buffer callbacks of its own in place of the tool's.
//
// Threads: the start-up runs alone on the loading thread, before the library's
// ordinary static initialisers; _BufferRequest runs on whichever thread writes
// a record; _BufferComplete and the conversion run on the library's processing
// thread, one buffer at a time; the replaced-callbacks hook runs on the
// application thread whose zrptiActivityRegisterCallbacks replaced the tool's
// callbacks, and writes the note into the document there; the shutdown runs on
// the thread that tears the runtime down, and writes the closing piece. Every
// piece of the document is written under one mutex, so they never interleave.
// No exception leaves any of them (core/zrpti_no_throw.h).
#pragma once

#include <json/json.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/zrpti_no_destructor.h"
#include "zrpti/zrpti_activity.h"

namespace zrsnapper {
class fileHelper;
}

namespace zrpti::tracetool {

// ---- the exported entry points the tool calls ---------------------------------

// One pointer per entry point, defaulting to the library's own exports. Tests
// put recorders in their place (see kq_tracer_api_testing.h).
struct activity_api_t {
  ZRptiResult (*registerCallbacks)(ZRpti_BufferRequestedFunc request,
                                   ZRpti_BufferCompletedFunc complete);
  ZRptiResult (*enable)(ZRpti_ActivityKind kind);
  ZRptiResult (*disable)(ZRpti_ActivityKind kind);
  ZRptiResult (*getNextRecord)(uint8_t* buffer, size_t validSize, ZRpti_Activity** record);
  ZRptiResult (*getNumDroppedRecords)(ZRctx_st* context, uint32_t streamId, size_t* dropped);
  ZRptiResult (*flushAll)(uint32_t flag);
  ZRptiResult (*finalize)();
  ZRptiResult (*registerRuntimeTearDownHook)(ZRpti_TearDownHook hook);
  ZRptiResult (*getApiName)(uint32_t kind, uint32_t cbid, const char** name);
  ZRptiResult (*getResultString)(ZRptiResult result, const char** name);
};

// The table in use. Can be called from any thread.
const activity_api_t& activityApi();

// Calls one entry of the table; an entry a test table leaves empty answers
// ZRPTI_ERROR_API_NOT_IMPLEMENTED instead of jumping to null.
template <typename Fn, typename... Args>
ZRptiResult callApi(Fn fn, Args... args) {
  return fn != nullptr ? fn(args...) : ZRPTI_ERROR_API_NOT_IMPLEMENTED;
}

// The static name of a result code, or "<unknown>" for a code without one.
const char* resultName(ZRptiResult result);

// ---- process-wide state -------------------------------------------------------

namespace testing {
void ResetForTesting();  // kq_tracer_api_testing.h
}

// The tool's singleton: the kinds it switched on, the filter document and the
// buffer callbacks once registered. Created on first access, never destroyed.
//
// Thread safety: `_mutex` guards only the creation. `_kindContexts` and the
// callback pointers are written only during the start-up; `_filter` is written
// only during the start-up and afterwards only read, through filter().
class zrActivity {
 public:
  static zrActivity* getInstance();

  // Start-up readers. Each returns 0 when applied, -1 otherwise (with a log
  // line, and nothing switched or kept).
  int updateConfigAccordingString(const std::string& text);
  int updateConfigAccordingFile(const std::string& path);
  int updateFilterAccordingFile(const std::string& path);

  // Applies one entry of the configuration's "activity" array.
  void _updateConfig(const Json::Value& entry);
  // Records a switch that the library accepted.
  void kindEnableStateUpdate(bool enable, unsigned long kind, unsigned long context);

  int registerTearDownHook(void (*hook)());
  int flushAll(unsigned flag);

  // Read-only views for the conversion and for tests.
  const Json::Value& filter() const { return _filter; }
  const std::map<uint64_t, std::list<uint64_t>>& kindContexts() const { return _kindContexts; }
  bool kindIsOn(int64_t kind) const;

  // Around fork: creation may not be in progress in the parent.
  static void lockForFork() { _mutex.lock(); }
  static void unlockAfterFork() { _mutex.unlock(); }

 private:
  friend void testing::ResetForTesting();

  void applyActivity(const Json::Value& activity);
  void switchKind(bool enable, ZRpti_ActivityKind kind);
  bool ensureBufferCallbacks();

  std::map<uint64_t, std::list<uint64_t>> _kindContexts;
  Json::Value _filter;
  ZRpti_BufferRequestedFunc _requestCallback = nullptr;
  ZRpti_BufferCompletedFunc _completeCallback = nullptr;

  static inline constinit zrActivity* _instance = nullptr;  // guarded by _mutex
  static inline constinit std::mutex _mutex;
};

// Applied when no configuration file is named or the named one cannot be opened.
inline constexpr char kDefaultConfig[] =
    "{\"activity\" : [{\"action\":\"ENABLE\",\"kind\":[1,2,4,5,10,51]}]}";

// Whether a configuration or filter document has a shape the tool applies.
// Returns an empty string when it has, else what is wrong with it.
std::string configShapeError(const Json::Value& root);
std::string filterShapeError(const Json::Value& root);

// The name test: keep (true) or drop a kernel ("kernel") or runtime API
// ("runtime_api") name under the filter document. Never modifies the filter.
bool keepName(const Json::Value& filter, const char* listKey, std::string_view name);

// ---- the trace document ---------------------------------------------------------

// The pieces appended to the recording: head, one per converted buffer,
// closing. Concatenated they form one JSON document, laid out as the JSON
// library's styled writer lays it out (kq_tracer_writer.h).
std::string headPiece();
inline constexpr char kClosingPiece[] = "\t]\n}";

// Times in the document are microseconds, as the trace-event format reads
// them: "ts" is the record's nanoseconds / 1000 as a double (at today's epoch
// values a quarter-microsecond resolution, absolute, so traces of several
// processes line up). "dur" is the difference of the two rounded endpoints,
// not the rounded nanosecond difference: a viewer adds it to "ts", and the
// rounded start plus an exact duration can pass the next event's rounded start,
// which draws consecutive events nested. At today's dates the subtraction is
// exact (the endpoints lie within a factor of two), so "ts" + "dur" is the
// rounded end. Near a clock's zero (a start below half the end) it can round
// up; it is then taken one unit lower, so that "ts" + "dur" never passes the
// rounded end. A record that ends before it starts lasts 0. The "args" keep
// raw nanoseconds.
//
// Each quotient must be rounded to a double on its own: no excess precision,
// no reassociation into (end - start) / 1000.
#if defined(__FAST_MATH__)
#error "trace times need IEEE double rounding; build without -ffast-math"
#endif
static_assert(__FLT_EVAL_METHOD__ == 0, "trace times need doubles without excess precision");
inline double microseconds(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }
inline double durationMicroseconds(uint64_t start, uint64_t end) {
  if (end < start) return 0.0;
  const double from = microseconds(start);
  const double to = microseconds(end);
  const double duration = to - from;
  return from + duration > to ? std::nextafter(duration, 0.0) : duration;
}

// Converts the records of one completed buffer into trace events, walking it
// with zrptiActivityGetNextRecord, and writes them as one buffer piece: the
// events continue the document's open array (",\n   {...},\n   {...}\n ").
// Before the first event of a lane in the document come the metadata events
// that name the lane (and its lane group) and set their order in a viewer.
// Keeps its output text, the kernel and API names it has made and the lanes
// it has named from one buffer to the next.
//
// Thread safety: none; one conversion at a time (the processing thread's).
class TraceConverter {
 public:
  TraceConverter();
  ~TraceConverter();
  TraceConverter(const TraceConverter&) = delete;
  TraceConverter& operator=(const TraceConverter&) = delete;

  // Returns the number of events, the lanes' metadata events included;
  // piece() is then their buffer piece, or empty when the buffer yields none.
  size_t convert(uint8_t* buffer, size_t validSize, const Json::Value& filter);
  const std::string& piece();

  // The next buffer starts another document (a forked child's): lanes are
  // named again where they first appear in it.
  void newDocument();

  struct State;  // kq_tracer_api_plugin.cpp

 private:
  std::unique_ptr<State> state_;
};

// Lanes named in one document before the converter starts naming them again
// (a name written twice is harmless; the memory for them stays bounded).
inline constexpr size_t kMaxNamedLanes = 65536;

// The kernel name an event carries: the demangled name, the raw name when it
// does not demangle, or a substitute for a kernel without a name; made valid
// UTF-8 (kq_tracer_utf8.h), as every name in the document is.
std::string finalKernelName(const char* name, uint64_t graphNodeId);

// The bytes a conversion reads from a record of this kind; 0 for kinds without one.
size_t convertedSize(uint32_t kind);

// ---- start-up, buffer callbacks, shutdown ----------------------------------------

// Start-up; the argument is ignored. Runs from a load-time constructor.
void kq_tracer_driver_init(bool);
// Shutdown, called by the runtime when it tears down.
void kq_tracer_driver_deinit();

inline constexpr size_t kBufferAllocBytes = 32776;
inline constexpr size_t kBufferOfferedBytes = 32768;

// The backlog bound: buffers handed out and not yet converted never hold more
// than this many MiB together; past it _BufferRequest gives no buffer and the
// library drops (and counts) the record that needed one. KQ_TRACER_MAX_PENDING_MB
// (a whole number of MiB, at least 1) changes it at start-up.
inline constexpr size_t kDefaultMaxPendingMiB = 64;
inline constexpr char kMaxPendingEnv[] = "KQ_TRACER_MAX_PENDING_MB";

// Hands out a buffer unless the backlog bound is reached (see above).
void _BufferRequest(uint8_t** buffer, size_t* size, size_t* maxNumRecords);
void _BufferComplete(ZRctx_st* context, uint32_t streamId, uint8_t* buffer, size_t size,
                     size_t validSize);

}  // namespace zrpti::tracetool
