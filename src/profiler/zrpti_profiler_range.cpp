#include "profiler/zrpti_profiler_range.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "core/zrpti_bytes.h"
#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "counters/zrpti_call_frame.h"
#include "counters/zrpti_conversion.h"
#include "counters/zrpti_profiler.h"
#include "profiler/zrpti_profiling.h"
#include "profiler/zrpti_protobuf.pb.h"
#include "zrplatform/zr_profiler_abi.h"

namespace zrpti {
namespace {

constexpr char kLogSource[] = "zrpti_profiler";

// The line numbers these log texts have always carried; __LINE__ would not
// give them.
constexpr int kLinePrefixParseFailed = 3200;
constexpr int kLineDpcUnknownDomain = 1969;
constexpr int kLineInstancesUnknownDomain = 1978;
constexpr int kLineImageSerialiseFailed = 3253;

// Limits of begin-session.
constexpr uint64_t kMaxPerPass = 10000;

using profiler::blockSizeOk;

// The two enumerations are read as plain 32-bit integers: a client may hand
// any value, not only an enumerator.
template <typename Enum>
uint32_t rawValue(const Enum* field) {
  uint32_t v = 0;
  std::memcpy(&v, field, sizeof v);
  return v;
}

// 7 without a session; callers hold sessionMutex.
ZRptiResult needSession(const Context& ctx) {
  return ctx.session ? ZRPTI_SUCCESS : ZRPTI_ERROR_INVALID_OPERATION;
}

}  // namespace

// ---- image operations -----------------------------------------------------------

ZRptiResult Context::calculateDataSize(
    ZRpti_Profiler_CounterDataImage_CalculateSize_Params* params) {
  if (!blockSizeOk(params, ZRPTI_PROFILER_COUNTER_DATA_IMAGE_CALCULATE_SIZE_PARAMS_SIZE))
    return ZRPTI_ERROR_INVALID_PARAMETER;
  const ZRpti_Profiler_CounterDataImageOptions* options = params->options;
  if (!blockSizeOk(options, ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE))
    return ZRPTI_ERROR_INVALID_PARAMETER;
  const uint8_t* prefixBytes = options->counterDataPrefix;
  const uint64_t prefixSize = options->counterDataPrefixSize;
  // The parser would read through the null pointer; null and 0 is the empty
  // prefix.
  if (prefixBytes == nullptr && prefixSize != 0) return ZRPTI_ERROR_INVALID_PARAMETER;

  // The parser takes an int length: a larger size is refused rather than cut
  // to 32 bits (a negative length aborts the parser, a cut one parses less).
  pbCounterDataPrefix prefix;
  if (prefixSize > static_cast<uint64_t>(INT_MAX) ||
      !prefix.ParseFromArray(prefixBytes, static_cast<int>(prefixSize))) {
    ZRPTI_LOG_AT(4, kLinePrefixParseFailed, "counterDataPrefix parse failed\n\n");
    return ZRPTI_ERROR_UNKNOWN;
  }

  const uint32_t maxRanges = options->maxNumRanges;
  const uint32_t maxNodes = options->maxNumRangeTreeNodes;
  const uint32_t maxNameLength = options->maxRangeNameLength;
  if (maxRanges == 0 || maxRanges > maxNodes) return ZRPTI_ERROR_INVALID_PARAMETER;

  // An estimate: 8 bytes per value and maxRangeNameLength per name per node.
  // Computed in 64 bits; a sum that does not fit is refused rather than
  // wrapped to a size too small.
  uint64_t sum = 0;
  for (const pbEventGroupDataPrefix& entry : prefix.eventgroupdataprefixs()) {
    const uint32_t domain = entry.domainid() & 0xFF;
    const uint64_t events = entry.eventnum();
    const domain_span_t span =
        domainSpan(domain, kLineDpcUnknownDomain, kLineInstancesUnknownDomain);
    const uint8_t dpcNum = span.dpcCount;
    const uint8_t instanceNum = span.instances;
    // At most 2^34 + 12 and 2^8 * 2^8 * 2^32 * 8: neither overflows.
    const uint64_t group = (events + 3) * 4 + uint64_t{dpcNum} * instanceNum * events * 8;
    if (__builtin_add_overflow(sum, group, &sum)) return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  uint64_t size = 0;
  if (__builtin_add_overflow(uint64_t{maxNameLength}, sum, &size) ||
      __builtin_mul_overflow(uint64_t{maxNodes}, size, &size) ||
      __builtin_add_overflow(size, uint64_t{12}, &size))
    return ZRPTI_ERROR_INVALID_PARAMETER;
  params->counterDataImageSize = size;
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::counterDataImageInit(
    ZRpti_Profiler_CounterDataImage_Initialize_Params* params) {
  if (!blockSizeOk(params, ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE))
    return ZRPTI_ERROR_INVALID_PARAMETER;
  const ZRpti_Profiler_CounterDataImageOptions* options = params->options;
  const uint64_t imageSize = params->counterDataImageSize;
  uint8_t* image = params->counterDataImage;
  if (!blockSizeOk(options, ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE) || imageSize == 0 ||
      image == nullptr)
    return ZRPTI_ERROR_INVALID_PARAMETER;

  pbCounterDataImage header;
  header.set_maxnumranges(options->maxNumRanges);
  header.set_maxnumrangetreenodes(options->maxNumRangeTreeNodes);
  header.set_maxrangenamelength(options->maxRangeNameLength);
  // Offered no more than the buffer holds: a buffer shorter than the header
  // fails the call and is left unwritten.
  const int capacity = static_cast<int>(std::min<uint64_t>(imageSize, INT_MAX));
  if (!header.SerializeToArray(image, capacity)) {
    ZRPTI_LOG_AT(4, kLineImageSerialiseFailed,
                 "counterDataImageInit SerializeToArray failed:%p\n\n",
                 static_cast<void*>(&header));
    return ZRPTI_ERROR_INVALID_OPERATION;
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::getProfilerCounterAvailability(
    ZRpti_Profiler_GetCounterAvailability_Params* params) {
  if (!blockSizeOk(params, ZRPTI_PROFILER_GET_COUNTER_AVAILABILITY_PARAMS_SIZE))
    return ZRPTI_ERROR_INVALID_PARAMETER;
  // No capacity comes with the buffer: it must hold what a size query reports.
  auto* out = static_cast<uint8_t*>(params->counterAvailabilityImage);
  uint64_t total = 0;
  for (const auto& [name, event] : gpti2ZrptiEventMap) {
    if (out != nullptr) std::memcpy(out + total, name.c_str(), name.size() + 1);
    total += name.size() + 1;
  }
  params->counterAvailabilityImageSize = total;
  return ZRPTI_SUCCESS;
}

// ---- session ----------------------------------------------------------------------

namespace {

constexpr int kLineHeaderParseFailed = 3278;
constexpr uint32_t kNoReplayMaxRanges = 10000;
constexpr uint32_t kNoReplayMaxNodes = 10000;
constexpr uint32_t kNoReplayMaxNameLength = 256;

// The runtime's hook type; the hooks give a ZRptiResult, and no exception
// leaves them.
unsigned long enableHookEntry(void* pass) {
  return runtimeCallFrame("range enable hook",
                          [pass] { return Context::enableProfilingEventGroupSetInternal(pass); });
}
unsigned long readHookEntry(void* read) {
  return runtimeCallFrame("range read hook",
                          [read] { return Context::readProfilingEventGroupSetInternal(read); });
}
unsigned long storeHookEntry(void* name) {
  return runtimeCallFrame("range store hook",
                          [name] { return Context::storeProfilingEventDataInternal(name); });
}
unsigned long disableHookEntry(void* pass) {
  return runtimeCallFrame("range disable hook",
                          [pass] { return Context::disableProfilingEventGroupSetInternal(pass); });
}
static_assert(std::is_same_v<decltype(&enableHookEntry), ZrptiEnableHook>);
static_assert(std::is_same_v<decltype(&readHookEntry), ZrptiGroupHook>);

}  // namespace

void profiler::registerRangeHooks() {
  Context* ctx = Context::getInstance();
  ctx->takeHooksForRange();
  ctx->registerEnableHook(&enableHookEntry, nullptr);
  ctx->registerReadHook(&readHookEntry);
  ctx->registerStoreHook(&storeHookEntry);
  ctx->registerDisableHook(&disableHookEntry);
}

void profiler::unregisterRangeHooks() {
  Context* ctx = Context::getInstance();
  ctx->registerEnableHook(nullptr, nullptr);
  ctx->registerReadHook(nullptr);
  ctx->registerStoreHook(nullptr);
  ctx->registerDisableHook(nullptr);
}

void profiler::stopRangeProfiling() {
  unregisterRangeHooks();
  zr_profiling_control_s stop{};
  runtime().zrProfilingSetParams(&stop);
  Context::getInstance()->giveBackHooksFromRange();
}

namespace {

void deleteSession(session* s) { delete s; }

// The image header: from the first byte up to the first zero byte, within the
// buffer (the whole buffer when it holds none).
bool parseHeader(const uint8_t* image, uint64_t size, pbCounterDataImage& header) {
  const void* zero = std::memchr(image, 0, size);
  const uint64_t length = zero ? static_cast<const uint8_t*>(zero) - image : size;
  if (length > static_cast<uint64_t>(INT_MAX)) return false;
  return header.ParseFromArray(image, static_cast<int>(length));
}

// The frame of a session-bound entry point: sessionMutex for the whole call,
// 1 for a bad block, 7 without a session, else body(session).
template <typename Block, typename Body>
ZRptiResult withSession(Context& ctx, const Block* params, uint64_t size, Body body) {
  std::lock_guard<std::mutex> lock(ctx.sessionMutex);
  if (!blockSizeOk(params, size)) return ZRPTI_ERROR_INVALID_PARAMETER;
  if (const ZRptiResult rc = needSession(ctx); rc != ZRPTI_SUCCESS) return rc;
  return body(*ctx.session);
}

// The frame of the enable, read and store hooks: as withSession, with 1 for
// a null argument.
template <typename Body>
ZRptiResult withHookSession(const void* arg, Body body) {
  Context* ctx = Context::getInstance();
  std::lock_guard<std::mutex> lock(ctx->sessionMutex);
  if (const ZRptiResult rc = needSession(*ctx); rc != ZRPTI_SUCCESS) return rc;
  if (arg == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  return body(*ctx->session);
}

}  // namespace

ZRptiResult Context::beginProfilerSession(ZRpti_Profiler_BeginSession_Params* params) {
  if (!blockSizeOk(params, ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE) ||
      params->counterDataImageSize == 0 || params->counterDataImage == nullptr)
    return ZRPTI_ERROR_INVALID_PARAMETER;
  const uint64_t maxRanges = params->maxRangesPerPass;
  const uint64_t maxLaunches = params->maxLaunchesPerPass;
  const uint32_t range = rawValue(&params->range);
  const uint32_t replayMode = rawValue(&params->replayMode);
  if (maxLaunches == 0 || maxLaunches > kMaxPerPass || maxRanges == 0 || maxRanges > maxLaunches ||
      range < ZRPTI_RANGE_AUTO || range > ZRPTI_RANGE_USER ||
      replayMode < ZRPTI_REPLAY_APPLICATION || replayMode > ZRPTI_REPLAY_USER)
    return ZRPTI_ERROR_INVALID_PARAMETER;

  pbCounterDataImage header;
  if (std::getenv("ZRPTI_NO_REPLAY_FLAG") != nullptr) {
    header.set_maxnumranges(kNoReplayMaxRanges);
    header.set_maxnumrangetreenodes(kNoReplayMaxNodes);
    header.set_maxrangenamelength(kNoReplayMaxNameLength);
  } else if (!parseHeader(params->counterDataImage, params->counterDataImageSize, header)) {
    ZRPTI_LOG_AT(4, kLineHeaderParseFailed, "counterData parse failed\n\n");
    return ZRPTI_ERROR_UNKNOWN;
  }

  std::lock_guard<std::mutex> lock(sessionMutex);
  if (session) return ZRPTI_ERROR_HARDWARE_BUSY;
  try {
    session = std::unique_ptr<zrpti::session, void (*)(zrpti::session*)>(
        new zrpti::session(static_cast<ZRpti_ProfilerReplayMode>(replayMode),
                           static_cast<ZRpti_ProfilerRange>(range), maxRanges, maxLaunches,
                           params->counterDataImage, params->counterDataImageSize, &header),
        deleteSession);
  } catch (const std::bad_alloc&) {
    return ZRPTI_ERROR_OUT_OF_MEMORY;
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::endProfilerSession(ZRpti_Profiler_EndSession_Params* params) {
  return withSession(*this, params, ZRPTI_PROFILER_END_SESSION_PARAMS_SIZE, [this](auto& s) {
    // A range set that could not be written is reported; the session ends
    // either way.
    const ZRptiResult rc = s.endProfilingSession();
    // Still profiling: hooks naming no session would take every later
    // launch from kernel replay.
    if (rangeHoldsHooks()) profiler::stopRangeProfiling();
    session.reset();
    return rc;
  });
}

ZRptiResult Context::setProfilerConfig(ZRpti_Profiler_SetConfig_Params* params) {
  if (!blockSizeOk(params, ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE) || params->config == nullptr ||
      params->configSize == 0)
    return ZRPTI_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(sessionMutex);
  if (!session) return ZRPTI_ERROR_INVALID_OPERATION;
  return session->setConfigParams(params);
}

ZRptiResult Context::unsetProfilerConfig(ZRpti_Profiler_UnsetConfig_Params* params) {
  return withSession(*this, params, ZRPTI_PROFILER_UNSET_CONFIG_PARAMS_SIZE,
                     [](auto& s) { return s.unsetConfigParams(); });
}

ZRptiResult Context::beginProfilerPass(ZRpti_Profiler_BeginPass_Params* params) {
  return withSession(*this, params, ZRPTI_PROFILER_BEGIN_PASS_PARAMS_SIZE,
                     [](auto&) { return ZRPTI_SUCCESS; });
}

ZRptiResult Context::endProfilerPass(ZRpti_Profiler_EndPass_Params* params) {
  return withSession(*this, params, ZRPTI_PROFILER_END_PASS_PARAMS_SIZE,
                     [params](auto& s) { return s.endPass(params); });
}

ZRptiResult Context::enableProfilerProfiling(ZRpti_Profiler_EnableProfiling_Params* params) {
  return withSession(*this, params, ZRPTI_PROFILER_ENABLE_PROFILING_PARAMS_SIZE, [](auto& s) {
    // The enable work runs here through the session, not through the hook
    // entry, which would take sessionMutex again.
    if (s.rangeMode == ZRPTI_RANGE_USER) {
      s.enableHook(s.currentPass.load());
      return ZRPTI_SUCCESS;
    }
    zr_profiling_control_s control{};
    if (s.replayMode == ZRPTI_REPLAY_APPLICATION) {
      s.enableHook(0);
      control = {static_cast<uint32_t>(ZRPTI_REPLAY_APPLICATION), 1, 0};
    } else {
      profiler::registerRangeHooks();
      control.mode = static_cast<uint32_t>(s.replayMode);
      control.passCount = s.passCount();
      if (s.replayMode == ZRPTI_REPLAY_USER) control.passIndex = s.currentPass.load();
    }
    runtime().zrProfilingSetParams(&control);
    return ZRPTI_SUCCESS;
  });
}

ZRptiResult Context::disableProfilerProfiling(ZRpti_Profiler_DisableProfiling_Params* params) {
  return withSession(*this, params, ZRPTI_PROFILER_DISABLE_PROFILING_PARAMS_SIZE, [](auto& s) {
    if (s.rangeMode != ZRPTI_RANGE_AUTO) return ZRPTI_SUCCESS;
    profiler::stopRangeProfiling();
    return ZRPTI_SUCCESS;
  });
}

ZRptiResult Context::isPassProfilerCollected(ZRpti_Profiler_IsPassCollected_Params* params) {
  return withSession(*this, params, ZRPTI_PROFILER_IS_PASS_COLLECTED_PARAMS_SIZE,
                     [params](auto& s) { return s.isPassCollected(params); });
}

ZRptiResult Context::pushProfilerRange(ZRpti_Profiler_PushRange_Params* params) {
  if (!blockSizeOk(params, ZRPTI_PROFILER_PUSH_RANGE_PARAMS_SIZE) || params->rangeName == nullptr)
    return ZRPTI_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(sessionMutex);
  if (!session) return ZRPTI_ERROR_INVALID_OPERATION;
  // The leading rangeNameLength bytes; 0 or more than the string: all of it.
  std::string name(params->rangeName);
  if (params->rangeNameLength != 0 && params->rangeNameLength < name.size())
    name.resize(params->rangeNameLength);
  return session->pushSessionProfiling(std::move(name));
}

ZRptiResult Context::popProfilerRange(ZRpti_Profiler_PopRange_Params* params) {
  return withSession(*this, params, ZRPTI_PROFILER_POP_RANGE_PARAMS_SIZE,
                     [](auto& s) { return s.popSessionProfiling(); });
}

ZRptiResult Context::readProfilerProfiling(ZRpti_Profiler_GetProfiling_Params* params) {
  if (!blockSizeOk(params, ZRPTI_PROFILER_GET_PROFILING_PARAMS_SIZE) ||
      params->counterDataSizeOut == nullptr)
    return ZRPTI_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(sessionMutex);
  if (!session) return ZRPTI_ERROR_INVALID_OPERATION;
  unsigned long size = 0;
  const ZRptiResult rc = session->readSessionCounterToDataImage(0, &size);
  if (rc == ZRPTI_SUCCESS) *params->counterDataSizeOut = size;
  return rc;
}

// ---- runtime hooks ------------------------------------------------------------------

ZRptiResult Context::enableProfilingEventGroupSetInternal(void* pass) {
  return withHookSession(pass, [pass](auto& s) { return s.enableHook(loadAt<uint32_t>(pass)); });
}

ZRptiResult Context::readProfilingEventGroupSetInternal(void* read) {
  return withHookSession(read, [read](auto& s) {
    return s.readHook(ZRPTI_LOAD_FIELD(zr_profiling_read_s, pass, read),
                      ZRPTI_LOAD_FIELD(zr_profiling_read_s, isBegin, read) != 0);
  });
}

ZRptiResult Context::storeProfilingEventDataInternal(void* kernelName) {
  return withHookSession(kernelName,
                         [kernelName](auto& s) { return s.storeKernelCounter(kernelName); });
}

// The argument carries nothing the library needs and is never read: a runtime
// may hand null or anything else. The counters stay on.
ZRptiResult Context::disableProfilingEventGroupSetInternal(void* /*pass*/) {
  Context* ctx = getInstance();
  std::lock_guard<std::mutex> lock(ctx->sessionMutex);
  return needSession(*ctx);
}

}  // namespace zrpti

// ---- entry points without a Context ------------------------------------------------

namespace zrpti::profiler {
namespace {

template <typename Block>
ZRptiResult checkSizeOnly(const Block* params, uint64_t size) {
  return blockSizeOk(params, size) ? ZRPTI_SUCCESS : ZRPTI_ERROR_INVALID_PARAMETER;
}

}  // namespace

ZRptiResult initialize(ZRpti_Profiler_Initialize_Params* params) {
  return checkSizeOnly(params, ZRPTI_PROFILER_INITIALIZE_PARAMS_SIZE);
}

ZRptiResult deInitialize(ZRpti_Profiler_DeInitialize_Params* params) {
  return checkSizeOnly(params, ZRPTI_PROFILER_DE_INITIALIZE_PARAMS_SIZE);
}

ZRptiResult flushCounterData(ZRpti_Profiler_FlushCounterData_Params* params) {
  return checkSizeOnly(params, ZRPTI_PROFILER_FLUSH_COUNTER_DATA_PARAMS_SIZE);
}

ZRptiResult scratchBuffer(void*) { return ZRPTI_SUCCESS; }

ZRptiResult deviceSupported(ZRpti_Profiler_DeviceSupported_Params* params) {
  if (!blockSizeOk(params, ZRPTI_PROFILER_DEVICE_SUPPORTED_PARAMS_SIZE))
    return ZRPTI_ERROR_INVALID_PARAMETER;
  // The runtime binding is made on first use; only the answer's low byte
  // counts.
  if (!runtime().zrDeviceIdIsValid(params->device)) return ZRPTI_ERROR_INVALID_DEVICE;
  for (uint32_t& level : params->supportLevel) level = 3;
  return ZRPTI_SUCCESS;
}

}  // namespace zrpti::profiler
