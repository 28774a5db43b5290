/*
 * Stands in for the tracer's activity API. install() points g_fake at one FakeActivityApi and
 * gives the tracer a table of functions; each appends its call to calls and answers from results
 * the test set on that object. Activity buffers are walked as packed records, each beginning with
 * its uint32 kind and sized by fakeRecordSize.
 */
#include "fake_activity_api.h"

#include <cstring>

#include "tracetool/kq_tracer_api_testing.h"

namespace zrpti::testing {
namespace {

// Every fake function dereferences this, so the table may only be called while a fake is
// installed.
FakeActivityApi* g_fake = nullptr;

// Queued results are used up one per call, and the result is success once the queue is empty. Only
// an accepted registration keeps the completion callback. With an error then success queued, the
// journal reads register(refused) register.
ZRptiResult fakeRegister(ZRpti_BufferRequestedFunc, ZRpti_BufferCompletedFunc complete) {
  ZRptiResult result = ZRPTI_SUCCESS;
  if (!g_fake->registerResults.empty()) {
    result = g_fake->registerResults.front();
    g_fake->registerResults.erase(g_fake->registerResults.begin());
  }
  g_fake->calls.push_back(result == ZRPTI_SUCCESS ? "register" : "register(refused)");
  if (result == ZRPTI_SUCCESS) g_fake->completeCallback = complete;
  return result;
}

// A kind without an entry succeeds.
ZRptiResult answer(const std::map<int, ZRptiResult>& results, int kind) {
  auto it = results.find(kind);
  return it == results.end() ? ZRPTI_SUCCESS : it->second;
}

ZRptiResult fakeEnable(ZRpti_ActivityKind kind) {
  g_fake->calls.push_back("enable:" + std::to_string(static_cast<int>(kind)));
  return answer(g_fake->enableResults, static_cast<int>(kind));
}

ZRptiResult fakeDisable(ZRpti_ActivityKind kind) {
  g_fake->calls.push_back("disable:" + std::to_string(static_cast<int>(kind)));
  return answer(g_fake->disableResults, static_cast<int>(kind));
}

// A result queued for this call index wins. walkGated reports success without moving the record,
// and walkStalls hands the current record back. Otherwise a null record starts at the buffer: with
// a 40-byte runtime record and then an 8-byte record in 48 valid bytes, the calls yield offsets 0
// and 40, then the limit.
ZRptiResult fakeNextRecord(uint8_t* buffer, size_t validSize, ZRpti_Activity** record) {
  const int call = g_fake->walkCalls++;
  if (auto it = g_fake->walkResults.find(call); it != g_fake->walkResults.end()) return it->second;
  if (g_fake->walkGated) return ZRPTI_SUCCESS;
  uint8_t* const end = buffer + validSize;
  uint8_t* next = buffer;
  if (*record != nullptr) {
    auto* current = reinterpret_cast<uint8_t*>(*record);
    if (g_fake->walkStalls) return ZRPTI_SUCCESS;
    uint32_t kind = 0;
    std::memcpy(&kind, current, sizeof kind);
    next = current + fakeRecordSize(kind);
  }
  if (next >= end) return ZRPTI_ERROR_MAX_LIMIT_REACHED;
  uint32_t kind = 0;
  std::memcpy(&kind, next, sizeof kind);
  // A record whose size runs past validSize also ends the walk, rather than being returned as
  // truncated.
  if (next + fakeRecordSize(kind) > end) return ZRPTI_ERROR_MAX_LIMIT_REACHED;
  *record = reinterpret_cast<ZRpti_Activity*>(next);
  return ZRPTI_SUCCESS;
}

// On a failing result, *dropped is left unwritten.
ZRptiResult fakeDropped(ZRctx_st*, uint32_t streamId, size_t* dropped) {
  g_fake->calls.push_back("dropped:" + std::to_string(streamId));
  if (g_fake->droppedResult != ZRPTI_SUCCESS) return g_fake->droppedResult;
  *dropped = g_fake->dropped;
  return ZRPTI_SUCCESS;
}

ZRptiResult fakeFlushAll(uint32_t flag) {
  g_fake->calls.push_back("flush:" + std::to_string(flag));
  return g_fake->flushResult;
}

ZRptiResult fakeFinalize() {
  g_fake->calls.push_back("finalize");
  return ZRPTI_SUCCESS;
}

ZRptiResult fakeTearDownHook(ZRpti_TearDownHook hook) {
  g_fake->calls.push_back("hook");
  if (g_fake->tearDownHookResult == ZRPTI_SUCCESS) g_fake->tearDownHook = hook;
  return g_fake->tearDownHookResult;
}

// Only the runtime kind resolves, by cbid from apiNames; anything else yields null and an invalid
// parameter.
ZRptiResult fakeApiName(uint32_t kind, uint32_t cbid, const char** name) {
  auto it = g_fake->apiNames.find(cbid);
  *name =
      kind == ZRPTI_ACTIVITY_KIND_RUNTIME && it != g_fake->apiNames.end() ? it->second : nullptr;
  return *name != nullptr ? ZRPTI_SUCCESS : ZRPTI_ERROR_INVALID_PARAMETER;
}

// Positional initialisation, so the order must follow the members of activity_api_t.
const tracetool::activity_api_t kFakeTable = {
    &fakeRegister,         &fakeEnable,   &fakeDisable,      &fakeNextRecord, &fakeDropped,
    &fakeFlushAll,         &fakeFinalize, &fakeTearDownHook, &fakeApiName,
    &zrptiGetResultString,  // the library's own names
};

}  // namespace

// Joins the calls with single spaces, for example register enable:3.
std::string FakeActivityApi::journal() const {
  std::string text;
  for (const auto& call : calls) text += (text.empty() ? "" : " ") + call;
  return text;
}

void FakeActivityApi::install() {
  g_fake = this;
  tracetool::testing::setActivityApiForTesting(&kFakeTable);
}

// Uninstalls only if this is still the installed fake, so destroying a replaced fake keeps the
// current one.
FakeActivityApi::~FakeActivityApi() {
  if (g_fake != this) return;
  tracetool::testing::setActivityApiForTesting(nullptr);
  g_fake = nullptr;
}

size_t fakeRecordSize(uint32_t kind) {
  switch (kind) {
    case ZRPTI_ACTIVITY_KIND_MEMCPY:
    case ZRPTI_ACTIVITY_KIND_MEMSET:
      return 88;
    case ZRPTI_ACTIVITY_KIND_RUNTIME:
      return 40;
    case ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
      return 200;
    case ZRPTI_ACTIVITY_KIND_MARKER:
      return 56;
    case ZRPTI_ACTIVITY_KIND_GRAPH_TRACE:
    case ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER:
      return 48;
    default:
      return 8;  // small records of kinds without a layout here (22, ...)
  }
}

// Appends size zeroed bytes with kind in the first four bytes and returns the buffer for chaining.
// The walk steps by fakeRecordSize(kind), not by size, so a different size shifts every later
// record.
RecordBuffer& RecordBuffer::addRaw(uint32_t kind, size_t size) {
  const size_t at = data_.size();
  data_.resize(at + size, 0);
  std::memcpy(data_.data() + at, &kind, sizeof kind);
  return *this;
}

}  // namespace zrpti::testing
