// Cost of turning one completed activity buffer into trace text and
// appending it to the recording: the tool's writer against the reference
// conversion that builds JSON values and writes them with the JSON library's
// styled writer (the way the tool first did it; same bytes), and both against
// appending the same bytes with no conversion, in the same run. The recording
// is a regular file, cut back to empty now and then (outside the timing) so
// that it stays small.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/zrpti_activity.h"
#include "reference_convert.h"
#include "support/zrpti_bench.h"
#include "tracetool/kq_tracer_api_plugin.h"
#include "tracetool/kq_tracer_api_testing.h"
#include "zrplatform/zranalyzer.h"

namespace {

namespace tt = zrpti::tracetool;

// The walk the library does, without the library: step by record size.
ZRptiResult walk(uint8_t* buffer, size_t validSize, ZRpti_Activity** record) {
  uint8_t* next = buffer;
  if (*record != nullptr) {
    auto* current = reinterpret_cast<uint8_t*>(*record);
    next = current + zrpti::kRecordSize[(*record)->kind];
  }
  if (next >= buffer + validSize) return ZRPTI_ERROR_MAX_LIMIT_REACHED;
  *record = reinterpret_cast<ZRpti_Activity*>(next);
  return ZRPTI_SUCCESS;
}

ZRptiResult apiName(uint32_t, uint32_t cbid, const char** name) {
  *name = cbid == 56 ? "zrLaunchKernel" : cbid == 119 ? "zrMemcpyAsync" : "zrMemsetAsync";
  return ZRPTI_SUCCESS;
}

// A full 32 KB buffer of what a GPU program produces: each launch, copy and
// set with its API call, and now and then a graph.
struct MixedBuffer {
  std::vector<uint8_t> bytes;
  size_t records = 0;

  template <typename Record>
  bool add(const Record& r) {
    if (bytes.size() + sizeof r > tt::kBufferOfferedBytes) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    bytes.insert(bytes.end(), p, p + sizeof r);
    ++records;
    return true;
  }

  MixedBuffer() {
    for (uint32_t i = 1;; ++i) {
      ZRpti_ActivityAPI api{};
      api.kind = ZRPTI_ACTIVITY_KIND_RUNTIME;
      api.cbid = i % 3 == 0 ? 56 : i % 3 == 1 ? 119 : 147;
      // Epoch nanoseconds, as a real clock gives them.
      api.start = 1'700'000'000'000'000'000ull + 100 * i;
      api.end = api.start + 40;
      api.processId = 1234;
      api.threadId = 1 + i % 2;
      api.correlationId = i;
      if (!add(api)) break;
      bool fits = true;
      if (api.cbid == 56) {
        ZRpti_ActivityKernel k{};
        k.kind = ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
        k.name = i % 2 ? "_Z6vecAddPKfS0_Pfi" : "_Z9transposeILi32EEvPfPKfii";
        k.start = api.start + 50;
        k.end = k.start + 5000;
        k.queued = api.start;
        k.submitted = api.start + 20;
        k.completed = k.end + 10;
        k.streamId = 1 + i % 2;
        k.correlationId = i;
        k.gridX = 64, k.gridY = 1, k.gridZ = 1, k.blockX = 256, k.blockY = 1, k.blockZ = 1;
        fits = add(k);
      } else if (api.cbid == 119) {
        ZRpti_ActivityMemcpy c{};
        c.kind = ZRPTI_ACTIVITY_KIND_MEMCPY;
        c.bytes = 1 << 20;
        c.start = api.start + 30;
        c.end = c.start + 2000;
        c.streamId = 1 + i % 2;
        c.correlationId = i;
        fits = add(c);
      } else {
        ZRpti_ActivityMemset s{};
        s.kind = ZRPTI_ACTIVITY_KIND_MEMSET;
        s.bytes = 1 << 16;
        s.start = api.start + 30;
        s.end = s.start + 500;
        s.streamId = 1 + i % 2;
        s.correlationId = i;
        fits = add(s);
      }
      if (fits && i % 20 == 0) {
        ZRpti_ActivityGraphTrace g{};
        g.kind = ZRPTI_ACTIVITY_KIND_GRAPH_TRACE;
        g.graphId = 3;
        g.start = api.start;
        g.end = api.start + 9000;
        g.correlationId = i;
        fits = add(g);
      }
      if (!fits) break;
    }
  }
};

struct Fixture {
  tt::activity_api_t api;
  MixedBuffer buffer;
  std::shared_ptr<zrsnapper::fileHelper> recording;
  std::string dir;
  std::string path;

  // Every so many appends the file is emptied; appends then start again at 0.
  void keepSmall(benchmark::State& state) {
    if (++appends % 256 != 0) return;
    state.PauseTiming();
    if (truncate(path.c_str(), 0) != 0) state.SkipWithError("cannot truncate the recording");
    state.ResumeTiming();
  }
  size_t appends = 0;

  Fixture() : api(tt::testing::exportedActivityApi()) {
    api.getNextRecord = &walk;
    api.getApiName = &apiName;
    tt::testing::setActivityApiForTesting(&api);

    dir = (std::filesystem::temp_directory_path() / ("bench_tracetool." + std::to_string(getpid())))
              .string();
    std::filesystem::create_directories(dir);
    path = dir + "/bench_trace." + std::to_string(getpid()) + ".json";
    setenv("ZRANALYZER_RECORD_DIR", dir.c_str(), 1);
    recording = zrsnapper::init("bench_trace", true, false, true);
  }
  ~Fixture() {
    tt::testing::setActivityApiForTesting(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string convertedText() {
  Fixture& f = fixture();
  return zrpti::testing::referencePiece(f.buffer.bytes.data(), f.buffer.bytes.size(),
                                        Json::Value());
}

void BM_ConvertAndRecord(benchmark::State& state) {
  Fixture& f = fixture();
  const Json::Value noFilter;
  tt::TraceConverter converter;
  converter.convert(f.buffer.bytes.data(), f.buffer.bytes.size(), noFilter);
  if (converter.piece() != convertedText()) state.SkipWithError("not the reference's bytes");
  size_t written = 0;
  for (auto _ : state) {
    converter.convert(f.buffer.bytes.data(), f.buffer.bytes.size(), noFilter);
    const std::string& text = converter.piece();
    zrsnapper::record(text, f.recording);
    written += text.size();
    f.keepSmall(state);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.buffer.records));
  state.SetBytesProcessed(static_cast<int64_t>(written));
  state.counters["records/buffer"] = static_cast<double>(f.buffer.records);
}
BENCHMARK(BM_ConvertAndRecord)->Unit(benchmark::kMicrosecond);

// The reference: JSON values, then the styled writer.
void BM_ReferenceConvertAndRecord(benchmark::State& state) {
  Fixture& f = fixture();
  const Json::Value noFilter;
  size_t written = 0;
  for (auto _ : state) {
    std::string text = zrpti::testing::referenceBufferPiece(
        zrpti::testing::referenceEvents(f.buffer.bytes.data(), f.buffer.bytes.size(), noFilter));
    zrsnapper::record(text, f.recording);
    written += text.size();
    f.keepSmall(state);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.buffer.records));
  state.SetBytesProcessed(static_cast<int64_t>(written));
}
BENCHMARK(BM_ReferenceConvertAndRecord)->Unit(benchmark::kMicrosecond);

// The floor: the same text appended with no conversion.
void BM_RecordOnly(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string text = convertedText();
  for (auto _ : state) {
    zrsnapper::record(text, f.recording);
    f.keepSmall(state);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.buffer.records));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordOnly)->Unit(benchmark::kMicrosecond);

void summary(const zrpti::bench::Results& r) {
  const double convert = r.time("BM_ConvertAndRecord");
  const double reference = r.time("BM_ReferenceConvertAndRecord");
  const double floor = r.time("BM_RecordOnly");
  if (convert > 0 && reference > 0)
    std::printf(
        "writer / reference (JSON values + styled writer): %.1fx as fast (%.0f vs %.0f ns per "
        "record)\n",
        reference / convert, convert * 1e3 / fixture().buffer.records,
        reference * 1e3 / fixture().buffer.records);
  if (convert > 0 && floor > 0) {
    std::printf(
        "conversion + record / record only: %.1fx writer, %.1fx reference (%zu bytes of text per "
        "%zu-record buffer)\n",
        convert / floor, reference / floor, convertedText().size(), fixture().buffer.records);
    std::printf("conversion alone (less the record-only floor): %.0f ns per record\n",
                (convert - floor) * 1e3 / fixture().buffer.records);
  }
}

}  // namespace

int main(int argc, char** argv) { return zrpti::bench::runMain(argc, argv, summary); }
