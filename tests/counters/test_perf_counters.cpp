// Perf counters through their exports against the runtime stand-in: what each
// configure sends per DPC, the order of the checks, which refusals count, and
// where each read value lands. Every test runs in a process of its own, so a
// topology set first is the one the counter context is made from.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "counters/zrpti_profiler.h"
#include "zrplatform/zr_profiler_abi.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_perf_counters.h"
#include "zrpti_testing.h"

namespace zrpti {
namespace {

using zrpti::testing::LogCapture;

// Domain 2 is block type 3 with 14 instances per DPC; domain 6 is block type
// 7 (an L2 block).
constexpr uint32_t kDomain = 2;
constexpr uint32_t kBlock = 3;

struct sent_config_t {
  _zrProfilerConfigProp prop;
  std::vector<uint32_t> ids;
  uint32_t batchIndex;
  uint32_t batchSize;
};

std::vector<zrsim_profiler_call> CallsOf(uint32_t slot) {
  std::vector<zrsim_profiler_call> out;
  for (size_t i = 0, n = zrsimProfilerCallCount(); i < n; ++i) {
    zrsim_profiler_call c{};
    EXPECT_TRUE(zrsimProfilerCallGet(i, &c));
    if (c.slot == slot) out.push_back(c);
  }
  return out;
}

std::vector<sent_config_t> SentConfigs() {
  std::vector<sent_config_t> out;
  for (const auto& c : CallsOf(kZrProfilerConfigs)) {
    sent_config_t s{};
    std::memcpy(&s.prop, c.record, sizeof s.prop);
    if (c.counterIds != nullptr) s.ids.assign(c.counterIds, c.counterIds + c.counterIdCount);
    s.batchIndex = c.batchIndex;
    s.batchSize = c.batchSize;
    out.push_back(s);
  }
  return out;
}

// Starts from the current topology, clears every DPC mask, sets one mask per listed DPC in list
// order, and stores the DPC count in info[1]. An empty list leaves no DPCs.
void SetDpcs(std::vector<uint32_t> ids, uint8_t vf = 0) {
  zrsim_topology t{};
  zrsimGetTopology(&t);
  for (auto& m : t.dpcMasks) m = 0;
  for (size_t i = 0; i < ids.size(); ++i) t.dpcMasks[i] = zrsimDpcMask(ids[i]);
  t.info[1] = static_cast<uint32_t>(ids.size());
  t.vf = vf;
  zrsimSetTopology(&t);
}

// A zero count means the list's own size. A nonzero count overrides it, which the oversize tests
// use with a three-element list.
ZRptiResult ConfigureOne(uint32_t domain, std::vector<uint32_t>& ids, uint64_t count = 0) {
  uint64_t n = count != 0 ? count : ids.size();
  uint32_t* lists[] = {ids.data()};
  return zrptiConfigsPerfCounter(&domain, &n, lists, 1);
}

// A distinct value per (DPC, instance, counter).
uint64_t Planted(uint32_t dpc, uint32_t instance, uint32_t id) {
  // Example: Planted(6, 13, 13) is 7,000,000 + 13,000 + 13 = 7,013,013. Values stay distinct while
  // instance and id are below 1000.
  return 1000000ull * (dpc + 1) + 1000ull * instance + id;
}

// With the default eight DPCs, both domains go out as one batch of two entries. dpc and instance
// are 0xFF, which here addresses every DPC and instance.
TEST(PerfCounterConfigure, EightDpcsSendOneCommandForAll) {
  std::vector<uint32_t> a = {10, 11};
  std::vector<uint32_t> b = {3};
  uint32_t domains[] = {kDomain, 3};
  uint64_t counts[] = {2, 1};
  uint32_t* lists[] = {a.data(), b.data()};
  ASSERT_EQ(zrptiConfigsPerfCounter(domains, counts, lists, 2), ZRPTI_SUCCESS);
  const auto sent = SentConfigs();
  ASSERT_EQ(sent.size(), 2u);  // one command of two entries
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].batchSize, 2u);
    EXPECT_EQ(sent[i].batchIndex, i);
    EXPECT_EQ(sent[i].prop.dpc, 0xFF);
    EXPECT_EQ(sent[i].prop.instance, 0xFF);
    EXPECT_EQ(sent[i].prop.reserved, 0);
    EXPECT_EQ(sent[i].prop.domainId, domains[i]);
    EXPECT_EQ(sent[i].prop.counterCount, counts[i]);
    EXPECT_EQ(sent[i].prop.counterIds, lists[i]);  // the caller's array, not a copy
  }
  EXPECT_EQ(sent[0].prop.blockType, kBlock);
  // Domain 3 maps to block type 4, next to domain 2's block type 3.
  EXPECT_EQ(sent[1].prop.blockType, 4u);
  EXPECT_EQ(sent[0].ids, a);
  // The whole block of every DPC and instance is programmed.
  EXPECT_TRUE(zrsimCounterGet(kBlock, 7, 13, 11, nullptr));
}

TEST(PerfCounterConfigure, FewerDpcsSendOneCommandPerDpcInListOrder) {
  // With three DPCs, one single-entry command goes out per DPC. The order is 5, 2, 7 as listed,
  // not sorted.
  SetDpcs({5, 2, 7});
  std::vector<uint32_t> ids = {4};
  ASSERT_EQ(ConfigureOne(kDomain, ids), ZRPTI_SUCCESS);
  const auto sent = SentConfigs();
  ASSERT_EQ(sent.size(), 3u);
  const uint8_t expected[] = {5, 2, 7};
  for (size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(sent[p].batchSize, 1u);
    EXPECT_EQ(sent[p].prop.dpc, expected[p]);
    EXPECT_EQ(sent[p].prop.instance, 0xFF);
  }
}

TEST(PerfCounterConfigure, NoDpcsSendsNothingYetMarks) {
  SetDpcs({});
  uint32_t domain = kDomain;
  uint64_t count = 0;  // not looked at when nothing is sent
  // With no DPCs, a null list passes here as well. Enable then succeeds because the domain is
  // still marked configured.
  uint32_t* lists[] = {nullptr};
  EXPECT_EQ(zrptiConfigsPerfCounter(&domain, &count, lists, 1), ZRPTI_SUCCESS);
  EXPECT_TRUE(SentConfigs().empty());
  EXPECT_EQ(zrptiEnablePerfCounter(kDomain), ZRPTI_SUCCESS);
}

// On a virtual-function device, a single-domain configure is refused for domains 0, 6, 7 and 8 and
// accepted for 1 through 5.
TEST(PerfCounterConfigure, VirtualFunctionDeviceRefusesExactlyTheCeAndL2Domains) {
  SetDpcs({0, 1, 2, 3, 4, 5, 6, 7}, /*vf=*/1);
  struct {
    uint32_t domain;
    ZRptiResult expected;
  } const cases[] = {
      {0, ZRPTI_ERROR_INVALID_OPERATION},  // CE
      {1, ZRPTI_SUCCESS},
      {2, ZRPTI_SUCCESS},
      {3, ZRPTI_SUCCESS},
      {4, ZRPTI_SUCCESS},
      {5, ZRPTI_SUCCESS},
      {6, ZRPTI_ERROR_INVALID_OPERATION},  // L2A
      {7, ZRPTI_ERROR_INVALID_OPERATION},  // L2C
      {8, ZRPTI_ERROR_INVALID_OPERATION},  // L2X
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    std::vector<uint32_t> ids = {1};
    uint32_t domain = c.domain;
    uint64_t count = 1;
    uint32_t* lists[] = {ids.data()};
    EXPECT_EQ(zrptiConfigsPerfCounter(&domain, &count, lists, 1), c.expected);
  }
}

// In the many form, one refused domain fails the whole call. Nothing is sent, and neither domain
// is marked, not even the accepted domain 2.
TEST(PerfCounterConfigure, VirtualFunctionDeviceRefusesL2OnlyInTheManyForm) {
  SetDpcs({0, 1, 2, 3, 4, 5, 6, 7}, /*vf=*/1);
  LogCapture log;
  std::vector<uint32_t> a = {1};
  std::vector<uint32_t> b = {2};
  uint32_t domains[] = {2, 6};
  uint64_t counts[] = {1, 1};
  uint32_t* lists[] = {a.data(), b.data()};
  EXPECT_EQ(zrptiConfigsPerfCounter(domains, counts, lists, 2), ZRPTI_ERROR_INVALID_OPERATION);
  // The refusal is logged once for the call, although only one of the two domains is refused.
  EXPECT_EQ(log.count("in vf mode, do not support config CE/L2A/L2C/L2X perf counter!", 4u), 1u);
  EXPECT_TRUE(SentConfigs().empty());
  EXPECT_EQ(zrptiEnablePerfCounter(2), ZRPTI_ERROR_NOT_INITIALIZED);  // nothing marked
  EXPECT_EQ(zrptiEnablePerfCounter(6), ZRPTI_ERROR_NOT_INITIALIZED);

  // Arguments: domain 6, one counter, DPC 3, instance 1. The fine-grained form is accepted for an
  // L2 domain on the same device.
  EXPECT_EQ(zrptiConfigPerfCounterFineGrained(6, 1, b.data(), 3, 1), ZRPTI_SUCCESS);
  const auto sent = SentConfigs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].prop.dpc, 3);
  EXPECT_EQ(sent[0].prop.instance, 1);
  EXPECT_EQ(sent[0].prop.blockType, 7u);
  EXPECT_EQ(zrptiEnablePerfCounter(6), ZRPTI_SUCCESS);
}

// Any refused command is reported, not only the last one; every refusal is
// logged and the domain is marked either way.
TEST(PerfCounterConfigure, AnyRefusedCommandIsReported) {
  // Three DPCs mean three commands per configure. Each case queues one answer per command, and any
  // nonzero answer is a refusal: first only, last only, or both ends.
  SetDpcs({1, 2, 3});
  struct Case {
    std::vector<uint64_t> answers;  // per command
  } cases[] = {{{9, 0, 0}}, {{0, 0, 9}}, {{9, 0, 9}}};
  for (const auto& c : cases) {
    // The trace label reads 900, 9 or 909 for the three cases.
    SCOPED_TRACE(c.answers[0] * 100 + c.answers[2]);
    LogCapture log;
    // Queued answers are used one per config command, in order.
    for (uint64_t a : c.answers) zrsimQueueResult(kZrProfilerConfigs, a);
    std::vector<uint32_t> ids = {1, 2};
    // The call log accumulates across cases in this process, so only the growth is compared. All
    // three commands go out even after a refusal.
    const size_t before = SentConfigs().size();
    EXPECT_EQ(ConfigureOne(kDomain, ids), ZRPTI_ERROR_HARDWARE_BUSY);
    EXPECT_EQ(SentConfigs().size() - before, 3u);
    size_t refused = 0;
    for (uint64_t a : c.answers) refused += a != 0;
    EXPECT_EQ(log.count("submit configsPerfCounter ret: 9!", 4u), refused);
  }
  // The domain is marked although every configure in the loop returned busy.
  EXPECT_EQ(zrptiEnablePerfCounter(kDomain), ZRPTI_SUCCESS);
}

TEST(PerfCounterConfigure, ArgumentsAndDomains) {
  std::vector<uint32_t> ids = {1};
  uint32_t domain = kDomain;
  uint32_t unknown = 42;
  uint64_t count = 1;
  uint64_t zero = 0;
  uint32_t* lists[] = {ids.data()};
  uint32_t* nullList[] = {nullptr};
  struct Case {
    const char* name;
    uint32_t* domains;
    uint64_t* counts;
    uint32_t** lists;
    int32_t n;
    ZRptiResult expected;
  } cases[] = {
      {"null domains", nullptr, &count, lists, 1, ZRPTI_ERROR_INVALID_PARAMETER},
      {"null counts", &domain, nullptr, lists, 1, ZRPTI_ERROR_INVALID_PARAMETER},
      {"null lists", &domain, &count, nullptr, 1, ZRPTI_ERROR_INVALID_PARAMETER},
      {"n 0", &domain, &count, lists, 0, ZRPTI_ERROR_INVALID_PARAMETER},
      {"n -1", &domain, &count, lists, -1, ZRPTI_ERROR_INVALID_PARAMETER},
      {"null entry", &domain, &count, nullList, 1, ZRPTI_ERROR_INVALID_PARAMETER},
      {"zero count", &domain, &zero, lists, 1, ZRPTI_ERROR_INVALID_PARAMETER},
      // The domain is looked up before the entries are.
      {"unknown domain", &unknown, &zero, nullList, 1, ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID},
  };
  // The cases go from null pointers through an n of 0 or -1 (n is signed) to a null or empty
  // entry. The unknown domain wins over both of the bad entry values it carries.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zrptiConfigsPerfCounter(c.domains, c.counts, c.lists, c.n), c.expected);
  }
  // No rejected call sent a command or marked the domain.
  EXPECT_TRUE(SentConfigs().empty());
  EXPECT_EQ(zrptiEnablePerfCounter(kDomain), ZRPTI_ERROR_NOT_INITIALIZED);

  // The fine-grained form checks its arguments before the domain.
  EXPECT_EQ(zrptiConfigPerfCounterFineGrained(42, 0, ids.data(), 0, 0),
            ZRPTI_ERROR_INVALID_PARAMETER);
  // Count 0 or null ids is refused even for the unknown domain 42. Only valid arguments reach the
  // domain lookup at 320.
  EXPECT_EQ(zrptiConfigPerfCounterFineGrained(42, 1, nullptr, 0, 0), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiConfigPerfCounterFineGrained(42, 1, ids.data(), 0, 0),
            ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID);
  // A runtime refusal of 3 gives busy, yet the domain is marked, so the enable at 325 succeeds.
  zrsimQueueResult(kZrProfilerConfigs, 3);
  EXPECT_EQ(zrptiConfigPerfCounterFineGrained(kDomain, 1, ids.data(), 0, 0),
            ZRPTI_ERROR_HARDWARE_BUSY);
  EXPECT_EQ(zrptiEnablePerfCounter(kDomain), ZRPTI_SUCCESS);
}

// The runtime's entry holds a 32-bit count. A larger one is refused and
// nothing is sent: cut to its low bits, 2^32 + 3 would program 3 counters
// and 2^32 none, each reported as a success. (This test asserted the cut.)
TEST(PerfCounterConfigure, CountAbove32BitsIsRefused) {
  std::vector<uint32_t> ids = {1, 2, 3};
  // Each count exceeds 32 bits: 2^32, 2^32 + 3 and the largest 64-bit value.
  const uint64_t counts[] = {uint64_t{1} << 32, (uint64_t{1} << 32) + 3,
                             std::numeric_limits<uint64_t>::max()};
  for (const uint64_t count : counts) {
    SCOPED_TRACE(count);
    // Both configure forms refuse the count before sending, while the list holds only three ids.
    EXPECT_EQ(ConfigureOne(kDomain, ids, count), ZRPTI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zrptiConfigPerfCounterFineGrained(kDomain, count, ids.data(), 1, 1),
              ZRPTI_ERROR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(SentConfigs().empty());
  EXPECT_EQ(zrptiEnablePerfCounter(kDomain), ZRPTI_ERROR_NOT_INITIALIZED);  // none configured
}

// ---- enable, disable, reset, read: the order of the checks ----

TEST(PerfCounterControl, UnknownDomainBeforeArgumentsThenUnconfigured) {
  // For every control call, the domain is checked first: 42 fails on the domain even with null
  // read arguments. A known but unconfigured domain is refused before any argument check.
  LogCapture log;
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    ZRptiResult (*call)(uint32_t domain);
  } cases[] = {
      {"enable", [](uint32_t d) { return zrptiEnablePerfCounter(d); }},
      {"disable", [](uint32_t d) { return zrptiDisablePerfCounter(d); }},
      {"reset", [](uint32_t d) { return zrptiResetPerfCounter(d); }},
      {"read",
       [](uint32_t d) { return zrptiReadPerfCounter(d, 0, nullptr, 0, nullptr, 0, nullptr); }},
      {"read list",
       [](uint32_t d) {
         return zrptiReadPerfCounterFineGrained(d, 0, nullptr, 0, nullptr, 0, nullptr, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(42), ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID);
    EXPECT_EQ(c.call(kDomain), ZRPTI_ERROR_NOT_INITIALIZED);
  }
  // Each of the five calls logs each message once, and no argument message appears.
  EXPECT_EQ(log.count("Invalid evnetDomainID!", 4u), 5u);
  EXPECT_EQ(log.count("Domain is not initialized! domainId:2", 4u), 5u);
  EXPECT_EQ(log.count("Invalid parameter!"), 0u);
  // Neither the enable nor the get slot was reached by any refused call.
  EXPECT_TRUE(CallsOf(kZrProfilerEnable).empty());
  EXPECT_TRUE(CallsOf(kZrProfilerGet).empty());
}

// A configuration the runtime refused still marks the domain: enable goes out.
TEST(PerfCounterControl, RefusedConfigurationStillEnables) {
  std::vector<uint32_t> ids = {1};
  // A queued 1 makes the runtime refuse the configure, yet the domain is marked.
  zrsimQueueResult(kZrProfilerConfigs, 1);
  ASSERT_EQ(ConfigureOne(kDomain, ids), ZRPTI_ERROR_HARDWARE_BUSY);
  zrsimQueueResult(kZrProfilerEnable, 5);  // not reported either
  EXPECT_EQ(zrptiEnablePerfCounter(kDomain), ZRPTI_SUCCESS);
  const auto enables = CallsOf(kZrProfilerEnable);
  ASSERT_EQ(enables.size(), 1u);
  uint32_t block = 0;
  // The first four bytes of the enable record hold the block type.
  std::memcpy(&block, enables[0].record, 4);
  EXPECT_EQ(block, kBlock);
}

TEST(PerfCounterControl, EnableCountsDisableStopsResetZeroes) {
  std::vector<uint32_t> ids = {5};
  ASSERT_EQ(ConfigureOne(kDomain, ids), ZRPTI_SUCCESS);
  uint64_t v = 0;
  ASSERT_EQ(zrptiEnablePerfCounter(kDomain), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(2);
  ASSERT_TRUE(zrsimCounterGet(kBlock, 1, 0, 5, &v));
  EXPECT_EQ(v, 2u * (1 + 5 + 256));
  ASSERT_EQ(zrptiDisablePerfCounter(kDomain), ZRPTI_SUCCESS);
  zrsimAdvanceCounters(2);
  ASSERT_TRUE(zrsimCounterGet(kBlock, 1, 0, 5, &v));
  // Disable freezes the counter: two more advances leave the same value.
  EXPECT_EQ(v, 2u * (1 + 5 + 256));
  ASSERT_EQ(zrptiResetPerfCounter(kDomain), ZRPTI_SUCCESS);
  ASSERT_TRUE(zrsimCounterGet(kBlock, 1, 0, 5, &v));
  EXPECT_EQ(v, 0u);
}

// ---- reads ----

class PerfCounterRead : public ::testing::Test {
 protected:
  // Four counters are configured, then distinct values are planted for DPCs 4 and 6 across all 14
  // instances.
  void SetUp() override {
    ASSERT_EQ(ConfigureOne(kDomain, ids_), ZRPTI_SUCCESS);
    for (uint32_t dpc : {4u, 6u})
      for (uint32_t instance = 0; instance < 14; ++instance)
        for (uint32_t id : ids_)
          zrsimCounterSet(kBlock, dpc, instance, id, Planted(dpc, instance, id));
  }

  std::vector<uint32_t> ids_ = {10, 11, 12, 13};
  uint8_t dpcs_[2] = {4, 6};
};

TEST_F(PerfCounterRead, RangeAndListPlaceEachValue) {
  uint8_t listed[3] = {9, 0, 13};
  struct Case {
    const char* name;
    const uint8_t* instances;  // null: the range 0..2
  } cases[] = {{"range", nullptr}, {"list", listed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output holds 2 DPCs × 3 instances × 4 counters = 24 values. It is pre-filled with all
    // ones so an unwritten slot shows.
    std::vector<uint64_t> out(24, ~0ull);
    const ZRptiResult rc =
        c.instances == nullptr
            ? zrptiReadPerfCounter(kDomain, 4, ids_.data(), 2, dpcs_, 3, out.data())
            : zrptiReadPerfCounterFineGrained(kDomain, 4, ids_.data(), 2, dpcs_, 3, listed,
                                              out.data());
    ASSERT_EQ(rc, ZRPTI_SUCCESS);
    for (uint32_t d = 0; d < 2; ++d)
      for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t e = 0; e < 4; ++e) {
          const uint32_t instance = c.instances == nullptr ? i : c.instances[i];
          // The layout is DPC-major, then instance, then counter: index (d * 3 + i) * 4 + e.
          EXPECT_EQ(out[(d * 3 + i) * 4 + e], Planted(dpcs_[d], instance, ids_[e]))
              << d << " " << i << " " << e;
        }
    // Example: d = 1, i = 2, e = 3 gives (3 + 2) * 4 + 3 = 23. That is DPC 6, instance 2 (or
    // listed 13), counter 13, or 7,013,013 for the list.
    EXPECT_EQ(out[23], Planted(6, c.instances == nullptr ? 2 : 13, 13));
  }
}

// The values come through zeroed buffers copied whole: a counter the runtime
// does not know reads 0, whatever the caller's array held.
TEST_F(PerfCounterRead, UnwrittenValuesReadZero) {
  // Two counters, one DPC (4) and one instance (0). Counter 99 has no planted value.
  uint32_t ids[2] = {10, 99};  // 99 is not programmed
  uint64_t out[2] = {7, 7};
  ASSERT_EQ(zrptiReadPerfCounter(kDomain, 2, ids, 1, dpcs_, 1, out), ZRPTI_SUCCESS);
  EXPECT_EQ(out[0], Planted(4, 0, 10));
  EXPECT_EQ(out[1], 0u);
  // The runtime refusal is swallowed and the zeroed buffer is copied back, so out[0] turns from 7
  // into 0.
  zrsimQueueResult(kZrProfilerGet, 3);  // a refused read is not reported
  out[0] = 7;
  ASSERT_EQ(zrptiReadPerfCounter(kDomain, 1, ids, 1, dpcs_, 1, out), ZRPTI_SUCCESS);
  EXPECT_EQ(out[0], 0u);
}

// Reading one DPC over three instances sends three gets, one per instance.
TEST_F(PerfCounterRead, EachRequestCarriesAPrivateCopyOfTheIds) {
  uint64_t out[4 * 3] = {};
  ASSERT_EQ(zrptiReadPerfCounter(kDomain, 4, ids_.data(), 1, dpcs_, 3, out), ZRPTI_SUCCESS);
  const auto gets = CallsOf(kZrProfilerGet);
  ASSERT_EQ(gets.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    _zrProfilerGetProp p{};
    std::memcpy(&p, gets[i].record, sizeof p);
    EXPECT_EQ(p.dpc, 4);
    EXPECT_EQ(p.instance, i);
    EXPECT_EQ(p.counterCount, 4u);
    EXPECT_EQ(p.blockType, kBlock);
    // Unlike configure, which passes the caller's array, each get carries its own copy holding the
    // same four ids.
    EXPECT_NE(p.counterIds, ids_.data());
    EXPECT_EQ(std::vector<uint32_t>(gets[i].counterIds, gets[i].counterIds + 4), ids_);
  }
}

// Every case, including a count above 32 bits, is refused by both read forms.
TEST_F(PerfCounterRead, BadArguments) {
  uint64_t out[64] = {};
  uint8_t instances[1] = {0};
  uint32_t* ids = ids_.data();
  struct Case {
    const char* name;
    uint64_t count;
    uint32_t* ids;
    uint8_t nDpc;
    uint8_t* dpcs;
    uint8_t nInstances;
    uint64_t* out;
  } cases[] = {
      {"count 0", 0, ids, 1, dpcs_, 1, out},
      {"null ids", 1, nullptr, 1, dpcs_, 1, out},
      {"no DPC", 1, ids, 0, dpcs_, 1, out},
      {"null DPCs", 1, ids, 1, nullptr, 1, out},
      {"no instance", 1, ids, 1, dpcs_, 0, out},
      {"null out", 1, ids, 1, dpcs_, 1, nullptr},
      // The runtime's request holds a 32-bit count.
      {"count 2^32+3", (uint64_t{1} << 32) + 3, ids, 1, dpcs_, 1, out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zrptiReadPerfCounter(kDomain, c.count, c.ids, c.nDpc, c.dpcs, c.nInstances, c.out),
              ZRPTI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zrptiReadPerfCounterFineGrained(kDomain, c.count, c.ids, c.nDpc, c.dpcs, c.nInstances,
                                              instances, c.out),
              ZRPTI_ERROR_INVALID_PARAMETER);
  }
  // The fine-grained read also refuses a null instance list.
  EXPECT_EQ(zrptiReadPerfCounterFineGrained(kDomain, 1, ids, 1, dpcs_, 1, nullptr, out),
            ZRPTI_ERROR_INVALID_PARAMETER);
  // No refused read reached the runtime.
  EXPECT_TRUE(CallsOf(kZrProfilerGet).empty());
}

// A request too large for memory gives a result, not an exception out of the
// export. (The sanitizers report such a request instead of failing it.)
TEST_F(PerfCounterRead, UnobtainableBuffersGiveOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator reports instead of failing";
#else
  uint64_t out[1] = {};
  // 0xFFFFFFFF is the largest count the 32-bit check lets through. With 255 instances, the buffers
  // sized from it cannot be obtained, and the call returns before writing to the one-element
  // output.
  EXPECT_EQ(zrptiReadPerfCounter(kDomain, 0xFFFFFFFFull, ids_.data(), 1, dpcs_, 255, out),
            ZRPTI_ERROR_OUT_OF_MEMORY);
  EXPECT_TRUE(CallsOf(kZrProfilerGet).empty());
#endif
}

// ---- loads, condition, collect state ----

TEST(PerfCounterLoad, EachLoadEmptiesTheOtherAndRestartsTheCounters) {
  // All loads act on the one shared context.
  Context* ctx = Context::getInstance();
  profiler_config_t plain = {{"a", {1, kDomain, {1, 2}}}, {"b", {0, 3, {}}}};
  fine_grained_config_t fine = {{"f", {{0x0103, {2, kDomain, {4}}}}}};
  // Before any load, tag and setIndex already hold these starting values.
  EXPECT_EQ(ctx->tag, 0xFFFFFFFFu);  // defined before any load
  EXPECT_EQ(ctx->setIndex, 0u);

  ASSERT_EQ(zrptiProfilerConfigLoad(&plain), ZRPTI_SUCCESS);
  // Adding to the caller's map after the load leaves the context at two entries, so the load took
  // a copy.
  plain["c"] = {};  // a copy was taken
  EXPECT_EQ(ctx->profilerConfig.size(), 2u);
  EXPECT_EQ(ctx->profilerConfig.at("a").eventIds, (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(ctx->profilerConfig.at("a").userValue, 1u);
  // tag and setIndex are set to nonzero values so that the next load's restart is visible.
  ctx->tag = 5;
  ctx->setIndex = 6;
  ASSERT_EQ(zrptiProfilerFineGrainedConfigLoad(&fine), ZRPTI_SUCCESS);
  // The fine-grained load empties the plain map and restores the starting tag and setIndex.
  EXPECT_TRUE(ctx->profilerConfig.empty());
  EXPECT_EQ(ctx->fineGrainedConfig.at("f").at(0x0103).domainId, kDomain);
  EXPECT_EQ(ctx->tag, 0xFFFFFFFFu);
  EXPECT_EQ(ctx->setIndex, 0u);

  // Loading the context's own map keeps it.
  ASSERT_EQ(ctx->loadConfig(&ctx->fineGrainedConfig, true), ZRPTI_SUCCESS);
  // Loading the context's own fine-grained map keeps its single entry instead of clearing it.
  EXPECT_EQ(ctx->fineGrainedConfig.size(), 1u);
  // The plain load now brings three entries, "c" included, and empties the fine-grained map.
  ASSERT_EQ(zrptiProfilerConfigLoad(&plain), ZRPTI_SUCCESS);
  EXPECT_TRUE(ctx->fineGrainedConfig.empty());
  EXPECT_EQ(ctx->profilerConfig.size(), 3u);

  // A null map is refused by both loads, and the loaded plain config stays.
  EXPECT_EQ(zrptiProfilerConfigLoad(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiProfilerFineGrainedConfigLoad(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ctx->profilerConfig.size(), 3u);
}

// The pointer reaches the runtime as an address, and null is passed through rather than refused.
// Only a runtime refusal turns into not-supported.
TEST(PerfCounterCondition, PassedThroughAndRefusalIsNotSupported) {
  int condition = 0;
  EXPECT_EQ(zrptiPerfCounterConditionSet(&condition), ZRPTI_SUCCESS);
  zrsimQueueResult(kZrProfilerConditionSet, 5);
  EXPECT_EQ(zrptiPerfCounterConditionSet(nullptr), ZRPTI_ERROR_NOT_SUPPORTED);
  const auto calls = CallsOf(kZrProfilerConditionSet);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].address, reinterpret_cast<uintptr_t>(&condition));
  EXPECT_EQ(calls[1].address, 0u);
}

// An argument of 2 goes out as flag 1. A runtime refusal of 4 still returns success.
TEST(PerfCounterCollectState, AnyNonZeroByteIsTrueAndRefusalIgnored) {
  EXPECT_EQ(zrptiSetKernelCollectState(2), ZRPTI_SUCCESS);
  zrsimQueueResult(kZrProfilerSetKernelCollectState, 4);
  EXPECT_EQ(zrptiSetKernelCollectState(0), ZRPTI_SUCCESS);
  const auto calls = CallsOf(kZrProfilerSetKernelCollectState);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].flag, 1u);
  EXPECT_EQ(calls[1].flag, 0u);
}

}  // namespace
}  // namespace zrpti
