// Out of memory in what the library or the runtime calls in the trace tool:
// whichever allocation fails, no exception leaves the replaced-callbacks
// hook or the buffer-completed callback, a registration the hook was told of
// still completes whole, and the buffer is freed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/zrpti_activity.h"
#include "fake_activity_api.h"
#include "tracetool/kq_tracer_api_plugin.h"
#include "tracetool/kq_tracer_api_testing.h"
#include "tracetool_test_util.h"
#include "zrpti_failing_new.h"

namespace {

using zrpti::testing::FakeActivityApi;
using zrpti::testing::RecordBuffer;
using zrpti::testing::TempDir;
namespace tt = zrpti::tracetool;

void ownRequest(uint8_t**, size_t*, size_t*) {}
void ownComplete(ZRctx_st*, uint32_t, uint8_t*, size_t, size_t) {}

class TraceToolOutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.install();
    setenv("ZRANALYZER_RECORD_DIR", dir.path().c_str(), 1);
    setenv("KQ_TRACER_ENABLED", "ON", 1);
  }
  void TearDown() override {
    tt::testing::ResetForTesting();
    unsetenv("KQ_TRACER_ENABLED");
  }

  // Starts the tool afresh, prepares a step with `before` (no failure armed),
  // then runs `step` with its nth allocation failing. False once the step
  // made fewer than n allocations.
  bool runWithFailureAt(long n, const std::function<void()>& before,
                        const std::function<void()>& step) {
    tt::testing::ResetForTesting();
    tt::kq_tracer_driver_init(true);
    before();
    zrpti::testing::FailAllocationAfter(n);
    EXPECT_NO_THROW(step());
    const bool fired = zrpti::testing::AllocationFailed();
    zrpti::testing::FailAllocationAfter(0);
    return fired;
  }

  FakeActivityApi fake;
  TempDir dir;
};

TEST_F(TraceToolOutOfMemory, NothingEscapesWhicheverAllocationFails) {
  zrpti::activity* mgr = zrpti::activity::getOrCreate();
  uint8_t* buffer = nullptr;
  size_t valid = 0;
  struct Case {
    const char* what;
    std::function<void()> before;
    std::function<void()> step;
    std::function<void()> after;  // checks once the step ran
  };
  const Case cases[] = {
      {"the replaced-callbacks hook",
       [] { zrptiActivityRegisterCallbacksImpl(&tt::_BufferRequest, &tt::_BufferComplete); },
       [] { EXPECT_EQ(zrptiActivityRegisterCallbacksImpl(&ownRequest, &ownComplete), 0); },
       [mgr] {
         // The registration completed whole.
         EXPECT_EQ(mgr->bufferRequestFunc.load(), &ownRequest);
         EXPECT_EQ(mgr->bufferCompleteFunc.load(), &ownComplete);
       }},
      {"the buffer-completed callback",
       [&] {
         RecordBuffer records;
         ZRpti_ActivityAPI api{};
         api.kind = ZRPTI_ACTIVITY_KIND_RUNTIME;
         api.cbid = 1;
         records.add(api);
         size_t size = 0, maxRecords = 0;
         tt::_BufferRequest(&buffer, &size, &maxRecords);
         ASSERT_NE(buffer, nullptr);
         std::memcpy(buffer, records.data(), records.size());
         valid = records.size();
       },
       [&] { tt::_BufferComplete(nullptr, 0, buffer, tt::kBufferOfferedBytes, valid); },
       [] {
         EXPECT_EQ(tt::testing::pendingBufferBytesForTesting(), 0u) << "the buffer was freed";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr long kLimit = 200;
    long n = 1;
    for (; n < kLimit; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      const bool fired = runWithFailureAt(n, c.before, c.step);
      c.after();
      if (!fired) break;
    }
    EXPECT_GT(n, 1) << "no allocation was reached";
    EXPECT_LT(n, kLimit);
  }
}

}  // namespace
