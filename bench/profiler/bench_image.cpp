// Counter-data image of about 1 MiB (ranges of event-group values as a
// session's end writes them): parse and serialise, each against a memcpy of
// the same bytes in the same run, the floor of any read or write of the image.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "profiler/zrpti_protobuf.pb.h"
#include "support/zrpti_bench.h"

namespace {

constexpr int kRanges = 400;
constexpr int kGroupsPerRange = 4;
constexpr int kEventsPerGroup = 8;
constexpr int kDpcs = 4;
constexpr int kInstances = 4;

struct fixture_t {
  zrpti::pbCounterDataImage image;
  std::vector<uint8_t> bytes;

  fixture_t() {
    image.set_maxnumranges(kRanges);
    image.set_maxnumrangetreenodes(kRanges);
    image.set_maxrangenamelength(64);
    uint64_t value = 0x9E3779B97F4A7C15ull;
    for (int r = 0; r < kRanges; ++r) {
      auto* range = image.add_rangedataimages();
      range->set_rangename("kernel_" + std::to_string(r));
      for (int g = 0; g < kGroupsPerRange; ++g) {
        auto* group = range->add_eventgroupdataimage();
        group->set_domainid(g);
        group->set_dpcnum(kDpcs);
        group->set_instancenum(kInstances);
        for (int e = 0; e < kEventsPerGroup; ++e) group->add_eventid(g * 100 + e);
        for (int i = 0; i < kDpcs * kInstances * kEventsPerGroup; ++i) {
          // Counter values from a few hundred to about 2^40.
          value = value * 6364136223846793005ull + 1442695040888963407ull;
          group->add_value(value >> (24 + (value & 15)));
        }
      }
    }
    bytes.resize(image.ByteSizeLong());
    image.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  }
};

fixture_t const& Fixture() {
  static fixture_t const f;
  return f;
}

void BM_ParseImage(benchmark::State& state) {
  auto const& f = Fixture();
  for (auto _ : state) {
    zrpti::pbCounterDataImage image;
    bool const ok = image.ParseFromArray(f.bytes.data(), static_cast<int>(f.bytes.size()));
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_ParseImage)->Unit(benchmark::kMicrosecond);

// Sized and written as the library writes an image into a client buffer.
void BM_SerialiseImage(benchmark::State& state) {
  auto const& f = Fixture();
  std::vector<uint8_t> out(f.bytes.size());
  for (auto _ : state) {
    std::size_t const size = f.image.ByteSizeLong();
    bool const ok = f.image.SerializeToArray(out.data(), static_cast<int>(size));
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_SerialiseImage)->Unit(benchmark::kMicrosecond);

// The floor: the same bytes copied.
void BM_MemcpyImage(benchmark::State& state) {
  auto const& f = Fixture();
  std::vector<uint8_t> out(f.bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), f.bytes.data(), f.bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_MemcpyImage)->Unit(benchmark::kMicrosecond);

void summary(zrpti::bench::Results const& r) {
  double const copy = r.time("BM_MemcpyImage");
  if (copy <= 0) return;
  std::printf("image of %zu bytes, %d ranges:\n", Fixture().bytes.size(), kRanges);
  if (double const parse = r.time("BM_ParseImage"); parse > 0)
    std::printf("  parse / memcpy:     %.1fx\n", parse / copy);
  if (double const write = r.time("BM_SerialiseImage"); write > 0)
    std::printf("  serialise / memcpy: %.1fx\n", write / copy);
}

}  // namespace

int main(int argc, char** argv) { return zrpti::bench::runMain(argc, argv, summary); }
