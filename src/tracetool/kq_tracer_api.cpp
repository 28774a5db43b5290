// The trace tool's start-up, buffer callbacks and shutdown, and its readers of
// the configuration and filter files.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include "core/zrpti_activity.h"
#include "core/zrpti_debug.h"
#include "core/zrpti_no_throw.h"
#include "tracetool/kq_tracer_api_plugin.h"
#include "tracetool/kq_tracer_api_testing.h"
#include "zrplatform/zranalyzer.h"

namespace zrpti::tracetool {
namespace {

constexpr char kLogSource[] = "kq_tracer_api";

constexpr int64_t kFirstKind = 1;
constexpr int64_t kLastKind = 55;
constexpr unsigned long kAllContexts = 0;

// Relocated by the loader before any constructor runs, so usable at start-up.
constinit const activity_api_t kExportedApi = {
    &zrptiActivityRegisterCallbacks,
    &zrptiActivityEnable,
    &zrptiActivityDisable,
    &zrptiActivityGetNextRecord,
    &zrptiActivityGetNumDroppedRecords,
    &zrptiActivityFlushAll,
    &zrptiFinalize,
    &zrptiActivityRegisterRuntimeTearDownHook,
    &zrptiActivityGetApiName,
    &zrptiGetResultString,
};

// Replaced only by tests, before anything calls through it.
constinit std::atomic<const activity_api_t*> g_api{&kExportedApi};

// Process-wide switches, valid before any static initialiser runs.
constinit bool enabled = false;  // written only by the start-up, on the loading thread
constinit std::atomic<bool> deinit_done{false};
// The recording. Never destroyed: the runtime may call the tear-down hook from
// its own exit handler, after this unit's destructors would have run.
constinit NoDestructor<std::shared_ptr<zrsnapper::fileHelper>> g_snapper;
constinit std::atomic<bool> g_writeFailureLogged{false};

// The backlog: bytes of buffers handed out by _BufferRequest and not yet
// released by _BufferComplete, the most allowed, and the requests refused
// because of it (one refusal is one record the library drops).
constinit std::atomic<size_t> g_pendingBytes{0};
constinit size_t g_maxPendingBytes = kDefaultMaxPendingMiB << 20;  // set by the start-up
constinit std::atomic<uint64_t> g_refusedRequests{0};
// What the library's dropped-record counts said, added up over the buffers.
constinit std::atomic<uint64_t> g_reportedDropped{0};

// Converted buffers kept for the next requests instead of freed. A request
// runs under the library's buffer lock, which every traced call waits for: a
// kept block is memory already mapped and written once, taken without the
// allocator's lock and without a page fault on each of its pages when the
// first records go in. A few blocks are made and written at start-up for the
// same reason. Each slot holds a block or null and changes only by exchange,
// so any thread may keep or take.
constexpr size_t kKeptBuffers = 8;
constexpr size_t kWarmBuffers = 2;
constexpr size_t kPageBytes = 4096;  // the smallest page: touching each maps every one
constinit std::atomic<uint8_t*> g_keptBuffers[kKeptBuffers] = {};

uint8_t* takeKeptBuffer() {
  for (auto& slot : g_keptBuffers) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    // Acquire pairs with keepBuffer: the last conversion's reads come first.
    if (uint8_t* block = slot.exchange(nullptr, std::memory_order_acquire)) return block;
  }
  return nullptr;
}

bool keepBuffer(uint8_t* block) {
  for (auto& slot : g_keptBuffers) {
    uint8_t* empty = nullptr;
    if (slot.load(std::memory_order_relaxed) == nullptr &&
        slot.compare_exchange_strong(empty, block, std::memory_order_release,
                                     std::memory_order_relaxed))
      return true;
  }
  return false;
}

void freeKeptBuffers() {
  for (auto& slot : g_keptBuffers) std::free(slot.exchange(nullptr, std::memory_order_acquire));
}

// The conversion's reused state; only the thread that delivers completed
// buffers uses it, one buffer at a time; the mutex makes that a rule.
constinit std::mutex g_converterMutex;
constinit TraceConverter* g_converter = nullptr;  // guarded by g_converterMutex; never freed

// Only the first failure is logged: the recorder refuses every piece after a
// failed write, so one line says it all.
void reportWrite(int error) {
  if (error == 0) return;
  // relaxed: only elects the one caller that logs; nothing is published with it.
  if (g_writeFailureLogged.exchange(true, std::memory_order_relaxed)) return;
  if (*g_snapper)
    ZRPTI_LOG(4, "trace write failed: %s: %s; the trace is incomplete\n",
              zrsnapper::path(*g_snapper).c_str(), std::strerror(error));
  else
    ZRPTI_LOG(4, "trace write failed: the recording did not open; no trace is written\n");
}

// Set once the program has put buffer callbacks of its own in place of the
// tool's: the library hands every later record to the program. The document
// says so in a metadata event of its own (which a viewer ignores and
// scripts/zrpti-trace reports).
constinit std::atomic<bool> g_callbacksReplaced{false};
constexpr char kCallbacksReplacedPiece[] =
    ",\n"
    "   {\n"
    "      \"args\" : {\n"
    "         \"name\" : \"the program replaced the trace tool's buffer callbacks: "
    "the records the library handed to the program are not in this trace\"\n"
    "      },\n"
    "      \"cat\" : \"_metadata\",\n"
    "      \"name\" : \"trace_incomplete\",\n"
    "      \"ph\" : \"M\",\n"
    "      \"pid\" : 2\n"
    "   }\n"
    " ";

// The document being written. Every piece goes in under g_recordingMutex, so
// these flags and the pieces in the recording agree:
//   - g_recordingInherited: set in a forked child, whose recording is still
//     the parent's; the child's first write opens one of its own
//     (kq_tracer_log.<pid>.json), head piece first;
//   - g_noteWritten: the document holds the replaced-callbacks note, which
//     each document holds at most once;
//   - g_documentClosed: the closing piece is in; nothing follows it.
constinit std::mutex g_recordingMutex;
constinit bool g_recordingInherited = false;
constinit bool g_noteWritten = false;
constinit bool g_documentClosed = false;
constinit bool g_forkHandlersRegistered = false;  // written only by the start-up

void appendLocked(const std::string& piece) { reportWrite(zrsnapper::record(piece, *g_snapper)); }

// Under g_recordingMutex, before a piece of an open document: a forked child
// opens its own recording, and a document whose program replaced the tool's
// callbacks says so once (a child's too: its buffers go to the program).
// What can fail (no memory) comes before each change: a failed step leaves
// the state as it was, for the next piece to try again.
void prepareDocumentLocked() {
  if (g_recordingInherited) {
    const std::string head = headPiece();
    std::shared_ptr<zrsnapper::fileHelper> own =
        zrsnapper::init("kq_tracer_log", true, false, true);
    *g_snapper = std::move(own);  // the parent's handle goes
    g_recordingInherited = false;
    g_noteWritten = false;
    appendLocked(head);
  }
  // relaxed: the flag is set before its setter takes this mutex.
  if (g_callbacksReplaced.load(std::memory_order_relaxed) && !g_noteWritten) {
    appendLocked(kCallbacksReplacedPiece);
    g_noteWritten = true;
  }
}

// Appends one piece of the trace document (`closing`: its last); nothing is
// written after the closing piece.
void recordPiece(const std::string& piece, bool closing = false) {
  std::lock_guard<std::mutex> lock(g_recordingMutex);
  if (g_documentClosed) return;
  prepareDocumentLocked();
  appendLocked(piece);
  g_documentClosed = closing;
}

// Told by the library that a registration replaced a buffer-requested
// callback; only the tool's own matters, and only the first time. Runs on the
// registering application thread, which then writes the note.
void callbacksReplaced(ZRpti_BufferRequestedFunc replaced) {
  if (replaced != &_BufferRequest) return;
  // relaxed: only elects the one caller that reports; the note's writers read
  // it under g_recordingMutex, taken below.
  if (g_callbacksReplaced.exchange(true, std::memory_order_relaxed)) return;
  try {
    ZRPTI_LOG(
        4,
        "the program replaced the trace tool's buffer callbacks (zrptiActivityRegisterCallbacks):"
        " the trace misses every record the library hands to the program\n");
    std::lock_guard<std::mutex> lock(g_recordingMutex);
    if (!g_documentClosed) prepareDocumentLocked();
  }
  ZRPTI_CATCH_ESCAPED("the trace tool's replaced-callbacks note")
}

// Taken before a fork and released after it in both processes, so the child
// never finds them held by a thread it does not have.
void lockForFork() {
  zrActivity::lockForFork();
  g_converterMutex.lock();
  g_recordingMutex.lock();
}
void unlockAfterFork() {
  g_recordingMutex.unlock();
  g_converterMutex.unlock();
  zrActivity::unlockAfterFork();
}
void childAfterFork() {
  g_recordingInherited = true;                                   // single-threaded here
  g_writeFailureLogged.store(false, std::memory_order_relaxed);  // the child's document is its own
  if (g_converter != nullptr) g_converter->newDocument();        // whose lanes it names anew
  // The shutdown line reports what the child's own trace misses, not the parent's.
  g_refusedRequests.store(0, std::memory_order_relaxed);
  g_reportedDropped.store(0, std::memory_order_relaxed);
  unlockAfterFork();
}

// Opens a configuration or filter file for reading. Never blocks: a FIFO that
// nobody writes would otherwise hold up the program while it loads the
// library. Returns the descriptor, or -1 with the reason when the path does
// not open or is not a regular file.
int openRegularFile(const char* path, std::string& reason) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = "not a regular file";
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads a JSON file the way both files are read. False with a reason when the
// file does not open or parse; `root` is then unspecified.
bool parseFile(const std::string& path, Json::Value& root, std::string& errors) {
  const int fd = openRegularFile(path.c_str(), errors);
  if (fd < 0) return false;
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      errors = std::strerror(errno);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  std::istringstream in(std::move(text));
  Json::CharReaderBuilder builder;
  builder["emitUTF8"] = true;
  try {
    return Json::parseFromStream(builder, in, &root, &errors);
  } catch (const std::exception& e) {  // nesting beyond the reader's stack limit throws
    errors = e.what();
    return false;
  }
}

// The backlog bound from the environment, or the default with a line saying
// why the value was not taken: a value set and not taken is a mistake to show.
size_t maxPendingBytesFromEnv() {
  const char* text = std::getenv(kMaxPendingEnv);
  if (text == nullptr) return kDefaultMaxPendingMiB << 20;
  char* end = nullptr;
  errno = 0;
  const unsigned long long mib = std::strtoull(text, &end, 10);
  // Digits only, at least 1 MiB, and no more than the address space.
  const char* wrong = nullptr;
  if (*text < '0' || *text > '9' || *end != '\0')
    wrong = "is not a whole number of MiB";
  else if (mib == 0)
    wrong = "is not at least 1 MiB";
  else if (errno != 0 || mib > (SIZE_MAX >> 20))
    wrong = "is more MiB than the address space holds";
  if (wrong != nullptr) {
    ZRPTI_LOG(4, "%s=%s %s; %zu MiB of pending buffers at most\n", kMaxPendingEnv, text, wrong,
              kDefaultMaxPendingMiB);
    return kDefaultMaxPendingMiB << 20;
  }
  return static_cast<size_t>(mib) << 20;
}

// Empty when `path` opens for reading as a regular file, else why not.
std::string unreadableReason(const char* path) {
  std::string reason;
  const int fd = openRegularFile(path, reason);
  if (fd >= 0) ::close(fd);
  return reason;
}

// Checks one "activity" entry; `where` names it in the reason.
std::string entryShapeError(const Json::Value& entry, Json::ArrayIndex where) {
  const std::string at = "\"activity\"[" + std::to_string(where) + "]";
  if (!entry.isObject()) return at + " is not an object";
  if (!entry["action"].isString()) return at + ".\"action\" is not a string";
  const Json::Value& kinds = entry["kind"];
  if (kinds.isNull()) return {};
  if (!kinds.isArray()) return at + ".\"kind\" is not an array";
  for (Json::ArrayIndex i = 0; i < kinds.size(); ++i) {
    // Kinds reach the library as a ZRpti_ActivityKind, whose values run from
    // 0 to 2^31 - 1.
    const Json::Value& kind = kinds[i];
    if (!kind.isInt() || kind.asInt() < 0)
      return at + ".\"kind\"[" + std::to_string(i) + "] is not an activity kind";
  }
  return {};
}

std::string stringListShapeError(const Json::Value& root, const char* key) {
  const Json::Value& list = root[key];
  if (list.isNull()) return {};
  if (!list.isArray()) return std::string("\"") + key + "\" is not an array";
  for (Json::ArrayIndex i = 0; i < list.size(); ++i)
    if (!list[i].isString())
      return std::string("\"") + key + "\"[" + std::to_string(i) + "] is not a string";
  return {};
}

bool holdsAllContexts(const std::list<uint64_t>& contexts) {
  for (uint64_t context : contexts)
    if (context == kAllContexts) return true;
  return false;
}

}  // namespace

const activity_api_t& activityApi() {
  return *g_api.load(std::memory_order_acquire);  // pairs with setActivityApiForTesting
}

const char* resultName(ZRptiResult result) {
  const char* name = nullptr;
  if (callApi(activityApi().getResultString, result, &name) != ZRPTI_SUCCESS || name == nullptr)
    return "<unknown>";
  return name;
}

// ---- shapes ----------------------------------------------------------------------

std::string configShapeError(const Json::Value& root) {
  if (!root.isObject()) return "the configuration is not a JSON object";
  const Json::Value& activity = root["activity"];
  if (activity.isNull()) return {};
  if (!activity.isArray()) return "\"activity\" is not an array";
  for (Json::ArrayIndex i = 0; i < activity.size(); ++i)
    if (std::string error = entryShapeError(activity[i], i); !error.empty()) return error;
  return {};
}

std::string filterShapeError(const Json::Value& root) {
  if (!root.isObject()) return "the filter is not a JSON object";
  if (std::string error = stringListShapeError(root, "kernel"); !error.empty()) return error;
  return stringListShapeError(root, "runtime_api");
}

// ---- the singleton -------------------------------------------------------------------

zrActivity* zrActivity::getInstance() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_instance == nullptr) _instance = new zrActivity();  // never freed
  return _instance;
}

bool zrActivity::kindIsOn(int64_t kind) const {
  if (kind < kFirstKind || kind > kLastKind) return false;
  auto it = _kindContexts.find(static_cast<uint64_t>(kind));
  return it != _kindContexts.end() && holdsAllContexts(it->second);
}

void zrActivity::kindEnableStateUpdate(bool enable, unsigned long kind, unsigned long context) {
  if (kind < kFirstKind || kind > kLastKind) {
    ZRPTI_LOG(4, "Unrecognized activity kind %d\n", static_cast<int>(kind));
    return;
  }
  if (kindIsOn(static_cast<int64_t>(kind)) == enable) {
    ZRPTI_LOG(1, "activity kind %d state is already %d\n", static_cast<int>(kind), enable ? 1 : 0);
    return;
  }
  std::list<uint64_t>& contexts = _kindContexts[kind];
  if (enable)
    contexts.push_back(context);
  else
    contexts.remove(context);  // the kind's entry stays, possibly empty
}

bool zrActivity::ensureBufferCallbacks() {
  if (_requestCallback != nullptr && _completeCallback != nullptr) return true;
  if (callApi(activityApi().registerCallbacks, &_BufferRequest, &_BufferComplete) != ZRPTI_SUCCESS)
    return false;  // tried again before the next kind switched on
  _requestCallback = &_BufferRequest;
  _completeCallback = &_BufferComplete;
  return true;
}

void zrActivity::switchKind(bool enable, ZRpti_ActivityKind kind) {
  ZRptiResult result;
  if (enable) {
    ensureBufferCallbacks();
    result = callApi(activityApi().enable, kind);
  } else {
    result = callApi(activityApi().disable, kind);
  }
  // A refusal leaves the kind as it was, silently: the library refuses several kinds.
  if (result == ZRPTI_SUCCESS)
    kindEnableStateUpdate(enable, static_cast<unsigned long>(kind), kAllContexts);
}

void zrActivity::_updateConfig(const Json::Value& entry) {
  if (!entryShapeError(entry, 0).empty()) return;  // documents are checked whole before this
  const std::string action = entry["action"].asString();
  const bool enable = action == "ENABLE";
  const Json::Value& kinds = entry["kind"];

  if (kinds.empty()) {  // absent or empty: every kind
    for (int64_t kind = kFirstKind; kind <= kLastKind; ++kind)
      switchKind(enable, static_cast<ZRpti_ActivityKind>(kind));
    return;
  }
  for (const Json::Value& element : kinds) {
    const int64_t kind = element.asInt64();
    ZRPTI_LOG(1, "%s activity[%d]\n", action.c_str(), static_cast<int>(kind));
    if (kindIsOn(kind) == enable) {
      ZRPTI_LOG(1, "Requirement alread satisfied for kind[%d]\n", static_cast<int>(kind));
      continue;
    }
    switchKind(enable, static_cast<ZRpti_ActivityKind>(kind));
  }
}

void zrActivity::applyActivity(const Json::Value& activity) {
  for (const Json::Value& entry : activity) _updateConfig(entry);
}

int zrActivity::updateConfigAccordingString(const std::string& text) {
  Json::Value root;
  bool parsed = false;
  try {
    Json::Reader reader;
    parsed = reader.parse(text, root, true);
  } catch (const std::exception&) {  // nesting beyond the reader's stack limit throws
    parsed = false;
  }
  if (!parsed) return -1;
  if (!configShapeError(root).empty() || root["activity"].isNull()) {
    ZRPTI_LOG(3, "invalid config string:%s\n", text.c_str());
    return -1;
  }
  applyActivity(root["activity"]);
  return 0;
}

int zrActivity::updateConfigAccordingFile(const std::string& path) {
  Json::Value root;
  std::string errors;
  if (!parseFile(path, root, errors) || !(errors = configShapeError(root)).empty()) {
    ZRPTI_LOG(4, "fail to parse config file [%s], error:%s\n", path.c_str(), errors.c_str());
    return -1;
  }
  const Json::Value& activity = root["activity"];
  if (activity.isNull()) {
    ZRPTI_LOG(1, "no callback configuration found in %s\n", path.c_str());
    return -1;
  }
  // Switch off what an earlier configuration switched on. Recording never
  // erases a map entry, so the walk stays valid.
  for (const auto& [kind, contexts] : _kindContexts) {
    ZRPTI_LOG(1, "Disable activity kind %d for all context\n", static_cast<int>(kind));
    if (callApi(activityApi().disable, static_cast<ZRpti_ActivityKind>(kind)) != ZRPTI_SUCCESS)
      ZRPTI_LOG(3, "Disable activity kind %d failed\n", static_cast<int>(kind));
    else
      kindEnableStateUpdate(false, kind, kAllContexts);
  }
  applyActivity(activity);
  return 0;
}

int zrActivity::updateFilterAccordingFile(const std::string& path) {
  // Parsed aside and kept only whole: a failed read leaves no partial filter.
  Json::Value parsed;
  std::string errors;
  if (!parseFile(path, parsed, errors) || !(errors = filterShapeError(parsed)).empty()) {
    ZRPTI_LOG(4, "fail to parse filter file [%s], error:%s\n", path.c_str(), errors.c_str());
    return -1;
  }
  if (!parsed["mode"].isString()) {
    ZRPTI_LOG(1, "unsupported filter mode found in %s\n", path.c_str());
    _filter = Json::Value(Json::objectValue);  // no members: nothing is filtered
    return -1;
  }
  _filter = std::move(parsed);
  return 0;
}

int zrActivity::registerTearDownHook(void (*hook)()) {
  const ZRptiResult result = callApi(activityApi().registerRuntimeTearDownHook, hook);
  if (result == ZRPTI_SUCCESS) return 0;
  ZRPTI_LOG(4, "activity register runtime tear down hook faild with ret %s\n", resultName(result));
  return -1;
}

int zrActivity::flushAll(unsigned flag) {
  ZRPTI_LOG(2, "tracer-api flush record with flag %d\n", static_cast<int>(flag));
  const ZRptiResult result = callApi(activityApi().flushAll, static_cast<uint32_t>(flag));
  if (result == ZRPTI_SUCCESS) return 0;
  ZRPTI_LOG(4, "flush activity record faild with flag %d, ret %s\n", static_cast<int>(flag),
            resultName(result));
  return -1;
}

// ---- buffer callbacks --------------------------------------------------------------

void _BufferRequest(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
  if (buffer == nullptr || size == nullptr || maxNumRecords == nullptr) return;
  // Claim the bytes first, so that concurrent requests never pass the limit
  // together. relaxed: a count; malloc and free order the memory itself.
  const size_t before = g_pendingBytes.fetch_add(kBufferAllocBytes, std::memory_order_relaxed);
  if (before + kBufferAllocBytes > g_maxPendingBytes) {
    g_pendingBytes.fetch_sub(kBufferAllocBytes, std::memory_order_relaxed);
    g_refusedRequests.fetch_add(1, std::memory_order_relaxed);
    return;  // the library drops the record that needed the buffer and counts it
  }
  uint8_t* block = takeKeptBuffer();
  if (block == nullptr) block = static_cast<uint8_t*>(std::malloc(kBufferAllocBytes));
  if (block == nullptr) {
    g_pendingBytes.fetch_sub(kBufferAllocBytes, std::memory_order_relaxed);
    ZRPTI_LOG(4, "Error: out of memory\n");
    return;  // as above
  }
  *size = kBufferOfferedBytes;
  *buffer = block;
  *maxNumRecords = 0;  // no record limit
}

void _BufferComplete(ZRctx_st* context, uint32_t streamId, uint8_t* buffer, size_t /*size*/,
                     size_t validSize) {
  if (validSize != 0 && buffer != nullptr) {
    try {
      const Json::Value& filter = zrActivity::getInstance()->filter();
      bool wrote = false;
      {
        // The tool's locks are leaves: no call into the library is made under
        // them, so the fork handlers may take them after the library's.
        std::lock_guard<std::mutex> lock(g_converterMutex);
        if (g_converter == nullptr) g_converter = new TraceConverter();
        wrote = g_converter->convert(buffer, validSize, filter) != 0;
        if (wrote) recordPiece(g_converter->piece());
      }
      if (wrote) {
        size_t dropped = 0;
        const ZRptiResult result =
            callApi(activityApi().getNumDroppedRecords, context, streamId, &dropped);
        if (result != ZRPTI_SUCCESS)
          ZRPTI_LOG(4, "ActivityGetNumDroppedRecords failed: %s\n", resultName(result));
        if (dropped != 0) {
          ZRPTI_LOG(3, "Dropped %u activity records\n", static_cast<unsigned>(dropped));
          g_reportedDropped.fetch_add(dropped, std::memory_order_relaxed);  // a count
        }
      }
    }
    // Never into the processing thread: the buffer's events are not in the trace.
    ZRPTI_CATCH_ESCAPED("trace conversion")
  }
  if (buffer != nullptr) {
    if (!keepBuffer(buffer)) std::free(buffer);
    g_pendingBytes.fetch_sub(kBufferAllocBytes, std::memory_order_relaxed);
  }
}

// ---- start-up and shutdown -----------------------------------------------------------

void kq_tracer_driver_init(bool) {
  const char* flag = std::getenv("KQ_TRACER_ENABLED");
  if (flag == nullptr || std::strcmp(flag, "ON") != 0) return;
  if (enabled) return;
  enabled = true;
  // Before the first call into the library, which registers the library's
  // handlers when it binds the runtime: the tool's run after the library's,
  // whose finalize waits for the buffer-completed callback that takes the
  // tool's locks (core/zrpti_fork.h).
  if (!g_forkHandlersRegistered) {
    g_forkHandlersRegistered = true;
    pthread_atfork(&lockForFork, &unlockAfterFork, &childAfterFork);
  }
  zrpti::setBufferCallbacksReplacedHook(&callbacksReplaced);

  g_maxPendingBytes = maxPendingBytesFromEnv();
  for (size_t i = 0; i < kWarmBuffers; ++i) {
    auto* block = static_cast<uint8_t*>(std::malloc(kBufferAllocBytes));
    if (block == nullptr) break;
    // A write to every page maps it. (Zeroing would not: fresh memory is zero
    // already, and the allocator knows it.)
    for (size_t at = 0; at < kBufferAllocBytes; at += kPageBytes)
      static_cast<volatile uint8_t*>(block)[at] = 1;
    if (!keepBuffer(block)) std::free(block);
  }
  *g_snapper = zrsnapper::init("kq_tracer_log", true, false, true);
  recordPiece(headPiece());
  zrActivity* tool = zrActivity::getInstance();

  // The filter goes first, so it is in place before the first kind is on. A
  // file named and not there is a mistake (a mistyped path) and says so at the
  // level shown by default; an empty value names no file.
  if (const char* filterFile = std::getenv("KQ_TRACER_FILTER_FILE")) {
    ZRPTI_LOG(2, "filter_file:%s\n", filterFile);
    if (const std::string why = unreadableReason(filterFile); why.empty()) {
      ZRPTI_LOG(2, "filter file exist, config filter.\n");
      tool->updateFilterAccordingFile(filterFile);
    } else if (*filterFile != '\0') {
      ZRPTI_LOG(4, "filter file %s cannot be read: %s; nothing is filtered\n", filterFile,
                why.c_str());
    }
  }

  // A configuration file that opens but does not apply leaves every kind off:
  // the default is only for a missing file.
  if (const char* configFile = std::getenv("KQ_TRACER_CONFIG_FILE")) {
    ZRPTI_LOG(2, "config_file:%s\n", configFile);
    if (const std::string why = unreadableReason(configFile); why.empty()) {
      tool->updateConfigAccordingFile(configFile);
    } else {
      ZRPTI_LOG(3, "tracer config file(%s) not exist, use default configurations for ZRPTI!!!\n",
                configFile);
      if (*configFile != '\0')
        ZRPTI_LOG(4, "config file %s cannot be read: %s; the default configuration applies\n",
                  configFile, why.c_str());
      tool->updateConfigAccordingString(kDefaultConfig);
    }
  } else {
    ZRPTI_LOG(3, "tracer config file not exist, use default configurations for ZRPTI!!!\n");
    tool->updateConfigAccordingString(kDefaultConfig);
  }

  tool->registerTearDownHook(kq_tracer_driver_deinit);
}

void kq_tracer_driver_deinit() {
  ZRPTI_LOG(1, "%s in\n", "kq_tracer_driver_deinit");
  // acq_rel: a second caller sees the first one's claim; the runtime calls once.
  if (!deinit_done.exchange(true, std::memory_order_acq_rel)) {
    // The forced flush hands every buffer still held, complete or not, to
    // _BufferComplete before it returns; finalize then stops the processing
    // thread. Each step failing (no memory) is logged, and the next still runs.
    try {
      zrActivity::getInstance()->flushAll(1);
      callApi(activityApi().finalize);
    }
    ZRPTI_CATCH_ESCAPED("the trace tool's final flush")
    freeKeptBuffers();  // no buffer is requested after finalize
    try {
      recordPiece(kClosingPiece, true);
    }
    ZRPTI_CATCH_ESCAPED("closing the trace")
    // A trace that misses records says so, and why, at the level shown by
    // default. relaxed: finalize has stopped every writer of records.
    const uint64_t reported = g_reportedDropped.load(std::memory_order_relaxed);
    const uint64_t refused = g_refusedRequests.load(std::memory_order_relaxed);
    if (reported != 0 || refused != 0)
      ZRPTI_LOG(4,
                "the trace misses activity records: %llu dropped as the library reported; %llu "
                "were refused a buffer at the trace tool's bound of %zu MiB of pending buffers "
                "(%s)\n",
                static_cast<unsigned long long>(reported), static_cast<unsigned long long>(refused),
                g_maxPendingBytes >> 20, kMaxPendingEnv);
  }
  ZRPTI_LOG(1, "%s out\n", "kq_tracer_driver_deinit");
}

namespace {

// Priority 103: after the protobuf runtime's and the schema's own priority
// initialisers (101, 102) and before every ordinary static initialiser of the
// library. Everything the start-up touches is constant-initialised.
__attribute__((constructor(103))) void _kq_tracer_driver_load() {
  try {
    kq_tracer_driver_init(true);
  }
  ZRPTI_CATCH_ESCAPED("trace tool start-up")  // an exception here would end the host program
}

}  // namespace

// ---- test hooks ------------------------------------------------------------------------

namespace testing {

void setActivityApiForTesting(const activity_api_t* api) {
  g_api.store(api != nullptr ? api : &kExportedApi,
              std::memory_order_release);  // pairs with activityApi
}

const activity_api_t& exportedActivityApi() { return kExportedApi; }

size_t pendingBufferBytesForTesting() { return g_pendingBytes.load(std::memory_order_relaxed); }
uint64_t refusedBufferRequestsForTesting() {
  return g_refusedRequests.load(std::memory_order_relaxed);
}
size_t maxPendingBytesForTesting() { return g_maxPendingBytes; }

void ResetForTesting() {
  {
    std::lock_guard<std::mutex> lock(zrActivity::_mutex);
    delete zrActivity::_instance;
    zrActivity::_instance = nullptr;
  }
  enabled = false;
  deinit_done.store(false, std::memory_order_relaxed);  // no shutdown runs during a reset
  g_writeFailureLogged.store(false, std::memory_order_relaxed);
  g_callbacksReplaced.store(false, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(g_recordingMutex);
    g_snapper->reset();
    g_recordingInherited = false;
    g_noteWritten = false;
    g_documentClosed = false;
  }
  {
    std::lock_guard<std::mutex> lock(g_converterMutex);
    if (g_converter != nullptr) g_converter->newDocument();
  }
  g_pendingBytes.store(0, std::memory_order_relaxed);
  g_refusedRequests.store(0, std::memory_order_relaxed);
  g_reportedDropped.store(0, std::memory_order_relaxed);
  freeKeptBuffers();
  g_maxPendingBytes = kDefaultMaxPendingMiB << 20;
}

}  // namespace testing

}  // namespace zrpti::tracetool
