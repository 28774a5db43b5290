// Recorders in place of the library's activity exports, so the trace tool can
// be tested without the activity pipeline: every call is journalled as one
// word ("enable:5", "register", "flush:1", ...), answers are settable, and the
// record walk steps through a buffer by this file's record sizes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tracetool/kq_tracer_api_plugin.h"

namespace zrpti::testing {

struct FakeActivityApi {
  // Journal of calls, in order.
  std::vector<std::string> calls;

  // Answers. Kinds not listed are accepted.
  std::map<int, ZRptiResult> enableResults;
  std::map<int, ZRptiResult> disableResults;
  std::vector<ZRptiResult> registerResults;  // consumed front to back; then success
  ZRptiResult flushResult = ZRPTI_SUCCESS;
  ZRptiResult tearDownHookResult = ZRPTI_SUCCESS;
  ZRptiResult droppedResult = ZRPTI_SUCCESS;
  size_t dropped = 0;
  std::map<uint32_t, const char*> apiNames;  // callback id -> name; others give null

  // Record walk: the result to give at the n-th call (0-based) instead of walking,
  // and whether the walk should stop advancing (return the same record again).
  std::map<int, ZRptiResult> walkResults;
  bool walkStalls = false;
  bool walkGated = false;  // success with the record left as it was, like a closed gate
  int walkCalls = 0;

  // What the tool registered.
  ZRpti_TearDownHook tearDownHook = nullptr;
  ZRpti_BufferCompletedFunc completeCallback = nullptr;

  // The calls joined by blanks.
  std::string journal() const;
  // Installs this fake as the tool's table until destroyed (one at a time).
  void install();
  ~FakeActivityApi();
};

// Record sizes the fake walk steps by.
size_t fakeRecordSize(uint32_t kind);

// Builds a buffer of packed records.
class RecordBuffer {
 public:
  template <typename Record>
  RecordBuffer& add(const Record& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    data_.insert(data_.end(), bytes, bytes + sizeof record);
    return *this;
  }
  // A record of `kind` with every other byte zero, `size` bytes long.
  RecordBuffer& addRaw(uint32_t kind, size_t size);
  uint8_t* data() { return data_.data(); }
  size_t size() const { return data_.size(); }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace zrpti::testing
