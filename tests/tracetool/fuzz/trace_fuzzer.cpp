// libFuzzer target for the trace conversion: the input decodes into an
// activity buffer, a filter and names (trace_input.h), which both conversions
// walk: the tool's writer and the reference that builds JSON values and
// writes them with the JSON library's styled writer. The buffer pieces must be
// the same bytes. One converter serves every input, as on the processing
// thread, so what it keeps between buffers is exercised too: the kernel names
// it has made and the lanes it has named, which an input whose size is a
// multiple of 8 forgets, as a new document does. Anything else (a crash, a
// sanitizer report, a trap) is a finding.
#include <cstddef>
#include <cstdint>

#include "reference_convert.h"
#include "trace_input.h"
#include "tracetool/kq_tracer_api_plugin.h"
#include "tracetool/kq_tracer_api_testing.h"

namespace {

namespace tt = zrpti::tracetool;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tt::TraceConverter* const converter = [] {
    Check(tt::headPiece() == zrpti::testing::referenceHeadPiece());
    return new tt::TraceConverter();
  }();
  static auto* const named = new zrpti::testing::ReferenceLanes();
  if (size % 8 == 0) {
    converter->newDocument();
    *named = zrpti::testing::ReferenceLanes();
  }
  zrpti::testing::TraceInput input = zrpti::testing::decodeTraceInput(data, size);
  const tt::activity_api_t api = zrpti::testing::traceInputApi(input);
  tt::testing::setActivityApiForTesting(&api);

  const size_t events = converter->convert(input.buffer.data(), input.validSize, input.filter);
  const std::string expected =
      zrpti::testing::referencePiece(input.buffer.data(), input.validSize, input.filter, *named);
  Check(converter->piece() == expected);
  Check((events == 0) == expected.empty());

  tt::testing::setActivityApiForTesting(nullptr);
  return 0;
}
