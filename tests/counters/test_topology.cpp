// The counter context's creation and the device topology it learns from the
// runtime: module information, the rewritten domain table, DPC ids per
// domain, bound instance counts, domain status and the chip name. The
// context is made once per process, so each case sets the stand-in's
// topology before its first call (every case runs in a process of its own).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "counters/zrpti_conversion.h"
#include "counters/zrpti_profiler.h"
#include "counters/zrpti_profiler_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti_testing.h"

namespace zrpti {
namespace {

using testing::LogCapture;

// Both outputs are prefilled with 0xEE so unwritten bytes show up in comparisons; the count is
// capped at 8 so the copy never runs past the buffer.
std::vector<uint8_t> DpcIds(uint32_t domain) {
  uint8_t count = 0xEE;
  uint8_t ids[8];
  std::memset(ids, 0xEE, sizeof ids);
  EXPECT_TRUE(getDpcIdGlobal(domain, &count, ids));
  return std::vector<uint8_t>(ids, ids + std::min<uint8_t>(count, 8));
}

// Calls with the flag set: with it off, an unknown domain returns true and writes nothing.
uint8_t BoundCount(uint32_t domain) {
  uint8_t count = 0xEE;
  EXPECT_TRUE(getBloundInstanceCountGlobal(domain, true, &count));
  return count;
}

// ---- the topology table: one process per case ---------------------------------------

struct topology_case_t {
  // Used by PrintTo and by the instantiation to name each generated test.
  const char* name;
  // Edits the topology read back from the simulator before it is written again, so each case
  // starts from the defaults and changes only its own fields.
  std::function<void(zrsim_topology&)> setup;
  std::map<uint32_t, std::vector<uint8_t>> dpcIds;  // domain -> expected ids
  std::map<uint32_t, uint8_t> instances;            // domain -> instance count
  std::map<uint32_t, uint8_t> bound;                // domain -> bound instance count
  // Expected value of contextDpcNumForTesting after creation.
  uint32_t dpcNum;
  // Expected result of isVfDev.
  uint8_t vf;
  const char* logLine;  // expected at creation
};

using V = std::vector<uint8_t>;

// Each entry becomes one TopologyTest instance; empty maps skip those checks and a null logLine
// skips the log check.
const topology_case_t kTopologyCases[] = {
    {"NoMasks",
     [](zrsim_topology& t) { std::memset(t.dpcMasks, 0, sizeof t.dpcMasks); },
     // Domains 7 and 8 have no DPC to derive their one id from: DPC 0's pair.
     {{0, V{0}}, {1, V{}}, {2, V{}}, {3, V{}}, {4, V{}}, {5, V{}}, {6, V{}}, {7, V{0}}, {8, V{1}}},
     {},
     {},
     8,
     0,
     "getModuleInfo:1,8,14,7,14,14,32,4,4\n\n"},
    {"MasksThreeOneThenZero",
     [](zrsim_topology& t) {
       // All masks are cleared first so only the ones set below count; the list stops at the first
       // zero mask, giving domains 1, 2 and 6 the ids 3 and 1, while domains 7 and 8 get 2 and 3,
       // the pair containing DPC 3.
       std::memset(t.dpcMasks, 0, sizeof t.dpcMasks);
       t.dpcMasks[0] = zrsimDpcMask(3);
       t.dpcMasks[1] = zrsimDpcMask(1);
       t.dpcMasks[3] = zrsimDpcMask(5);  // after the zero: not a DPC
     },
     {{0, V{0}}, {1, V{3, 1}}, {2, V{3, 1}}, {6, V{3, 1}}, {7, V{2}}, {8, V{3}}},
     {},
     {},
     8,
     0,
     nullptr},
    {"EightDpcs",
     [](zrsim_topology&) {},
     {{0, V{0}},
      {2, V{0, 1, 2, 3, 4, 5, 6, 7}},
      {6, V{0, 1, 2, 3, 4, 5, 6, 7}},
      {7, V{0, 0, 2, 2}},
      {8, V{1, 1, 3, 3}}},
     {{0, 1}, {1, 1}, {2, 14}, {3, 7}, {6, 32}, {7, 4}, {8, 4}},
     {{0, 1}, {1, 1}, {2, 14}, {3, 7}, {6, 4}, {7, 1}, {8, 1}},
     8,
     0,
     nullptr},
    {"Domain6Has30",
     [](zrsim_topology& t) { t.info[6] = 30; },
     {},
     {{6, 30}},
     {{6, 4}},
     8,
     0,
     nullptr},
    // 4000 / 8 = 500 keeps its low byte; so does the instance count.
    {"Domain6Has4000",
     [](zrsim_topology& t) { t.info[6] = 4000; },
     {},
     {{6, 160}},
     {{6, 244}},
     8,
     0,
     nullptr},
    // Without a DPC count a group reads every instance.
    {"DpcCountZero",
     [](zrsim_topology& t) { t.info[1] = 0; },
     {},
     {{6, 32}, {7, 4}},
     {{6, 32}, {7, 4}, {8, 4}, {2, 14}},
     0,
     0,
     nullptr},
    // A refused query leaves the catalogue's defaults, whatever it wrote.
    {"Kind0Fails",
     [](zrsim_topology& t) {
       // Kind 0 answers 1, so the 99 and 3 written into info are not taken: domain 2 keeps 14
       // instances and the DPC count stays 8, with the error line logged.
       t.result[0] = 1;
       t.info[2] = 99;
       t.info[1] = 3;
     },
     {},
     {{2, 14}, {6, 32}},
     {{2, 14}, {6, 32}},
     8,
     0,
     "getModuleInfo err: 1\n"},
    {"Kind2Fails",
     [](zrsim_topology& t) {
       // The VF byte is set to 1 but kind 2 fails and writes nothing, so isVfDev stays 0, unlike
       // the VirtualFunction case.
       t.vf = 1;
       t.result[2] = 1;
       t.writeNothing[2] = 1;
     },
     {},
     {},
     {},
     8,
     0,
     nullptr},
    {"VirtualFunction", [](zrsim_topology& t) { t.vf = 1; }, {}, {}, {}, 8, 1, nullptr},
    {"Kind1WritesNothing",
     [](zrsim_topology& t) { t.writeNothing[1] = 1; },
     {{2, V{}}, {7, V{0}}, {8, V{1}}},
     {},
     {},
     8,
     0,
     nullptr},
};

// Makes gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const topology_case_t& c, std::ostream* os) { *os << c.name; }

class TopologyTest : public ::testing::TestWithParam<topology_case_t> {};

TEST_P(TopologyTest, Case) {
  const topology_case_t& c = GetParam();
  // The topology must be in place before the first Context::getInstance, since creation reads it
  // from the runtime only once.
  zrsim_topology t{};
  zrsimGetTopology(&t);
  c.setup(t);
  zrsimSetTopology(&t);
  // Started before getInstance so the lines logged during creation are captured.
  LogCapture log;

  Context* ctx = Context::getInstance();
  ASSERT_NE(ctx, nullptr);
  if (c.logLine != nullptr) {
    EXPECT_EQ(log.count(c.logLine), 1u) << c.logLine;
  }
  EXPECT_EQ(contextDpcNumForTesting(), c.dpcNum);
  EXPECT_EQ(ctx->isVfDev(), c.vf);
  for (const auto& [domain, ids] : c.dpcIds) {
    SCOPED_TRACE("domain " + std::to_string(domain));
    EXPECT_EQ(DpcIds(domain), ids);
  }
  for (const auto& [domain, n] : c.instances) {
    SCOPED_TRACE("domain " + std::to_string(domain));
    // Checks the rewritten domain table directly, then the same count through the attribute query,
    // which must agree with it.
    EXPECT_EQ(domainIdToBlockMap.at(domain).instanceCount, n);
    // The Context answers from the table as rewritten.
    uint32_t answered = 0;
    size_t size = sizeof answered;
    EXPECT_EQ(ctx->attribute->getDeviceEventDomainAttribute(
                  0, domain, ZRPTI_EVENT_DOMAIN_ATTR_INSTANCE_COUNT, &size, &answered),
              ZRPTI_SUCCESS);
    EXPECT_EQ(answered, n);
  }
  for (const auto& [domain, n] : c.bound) {
    SCOPED_TRACE("domain " + std::to_string(domain));
    EXPECT_EQ(BoundCount(domain), n);
    // With a null count pointer, the bound-instance attribute writes its value into the first byte
    // of values.
    uint8_t values[8] = {};
    EXPECT_EQ(
        ctx->getXcoreAttribute(domain, ZRPTI_XCORE_ATTRIBUTE_BOUND_INSTANCE_COUNT, nullptr, values),
        ZRPTI_SUCCESS);
    EXPECT_EQ(values[0], n);
  }
}

// The name generator makes each instance's name the case's name.
INSTANTIATE_TEST_SUITE_P(Device, TopologyTest, ::testing::ValuesIn(kTopologyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- creation ---------------------------------------------------------------------------

TEST(ContextCreation, QueriesTheDeviceOnceInOrder) {
  // Clearing the journal first leaves only calls made by this creation; the second getInstance
  // must add none, or the kinds list would grow.
  zrsimJournalClear();
  Context* ctx = Context::getInstance();
  EXPECT_EQ(Context::getInstance(), ctx);
  // Counts before the dictionaries, then the VF byte, then the masks.
  std::vector<uint64_t> kinds;
  for (size_t i = 0; i < zrsimJournalCount(); ++i) {
    zrsim_call call{};
    ASSERT_TRUE(zrsimJournalGet(i, &call));
    // args[0] of a module-info call is the kind queried.
    if (call.slot == static_cast<uint32_t>(kZrGetModuleInfo)) kinds.push_back(call.args[0]);
  }
  EXPECT_EQ(kinds, (std::vector<uint64_t>{0, 2, 1}));
}

TEST(ContextCreation, StartValuesAndDictionaries) {
  Context* ctx = Context::getInstance();
  EXPECT_EQ(ctx->tag, 0xFFFFFFFFu);
  EXPECT_EQ(ctx->setIndex, 0u);
  EXPECT_TRUE(ctx->profilerRecords.isNull());
  EXPECT_EQ(ctx->session, nullptr);
  ASSERT_NE(ctx->attribute, nullptr);
  EXPECT_EQ(ctx->attribute->ctx, ctx);
  // One event per hardware counter, holding the counter's id.
  ASSERT_EQ(ctx->eventDict.size(), zrEventMap.size());
  // The catalogue's 46 hardware counters, each with an event entry of its own.
  ASSERT_EQ(ctx->eventDict.size(), 46u);
  for (const auto& [name, counter] : zrEventMap) {
    SCOPED_TRACE(name);
    // Every entry must be a BaseEvent; a null result from the cast fails the case.
    const auto* e = dynamic_cast<const BaseEvent*>(ctx->eventDict.at(name));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->counter.name, name);
    EXPECT_EQ(e->counter.id, counter.counterId);
  }
  // Fixed sizes of the conversion tables loaded at creation.
  EXPECT_EQ(ctx->conversion->events.nameToId.size(), 106u);
  EXPECT_EQ(ctx->conversion->metrics.nameToId.size(), 166u);
  EXPECT_EQ(ctx->conversion->domainName.at(7), "domain_g");
}

TEST(DomainStatus, NamedDomainsOnlyAllFree) {
  Context* ctx = Context::getInstance();
  std::vector<uint32_t> domains;
  for (const auto& [domain, status] : ctx->domainStatus) {
    domains.push_back(domain);
    EXPECT_EQ(status, Context::domainProfilingStatus::free);
  }
  // The map iterates in key order, so this checks both which domains have a status and that there
  // are no others.
  EXPECT_EQ(domains, (std::vector<uint32_t>{0, 1, 2, 6, 7}));
  // Domain 3 has a block but no status.
  uint32_t block = 0;
  EXPECT_EQ(ctx->getBlockTypeFromEventDomainID(3, block), ZRPTI_SUCCESS);
  // Domain 3 has no status entry, yet the block lookup still maps it to block type 4.
  EXPECT_EQ(block, 4u);
  ctx->setDomainStatus(2, Context::domainProfilingStatus::busy);
  EXPECT_EQ(ctx->getDomainStatus(2), Context::domainProfilingStatus::busy);
}

TEST(DomainStatusDeathTest, MissingDomainEndsTheProcess) {
  Context* ctx = Context::getInstance();
  // A domain with no status entry makes getDomainStatus end the process with this message.
  EXPECT_DEATH(ctx->getDomainStatus(3), "Invalid EventDomainID!");
}

TEST(Topology, BlockTypeOfUnknownDomain) {
  Context* ctx = Context::getInstance();
  LogCapture log;
  // Preset to 77 to show that an unknown domain leaves the output untouched.
  uint32_t block = 77;
  EXPECT_EQ(ctx->getBlockTypeFromEventDomainID(9, block), ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID);
  EXPECT_EQ(block, 77u);
  EXPECT_EQ(log.count("Invalid evnetDomainID!\n", 4), 1u);
}

TEST(Topology, DpcListIsAppendedNotCleared) {
  Context* ctx = Context::getInstance();
  // Starts with 42 to show that getvDpcInfo appends the eight DPC ids after existing entries.
  std::vector<uint32_t> ids{42};
  uint8_t count = 0;
  ctx->getvDpcInfo(count, ids);
  EXPECT_EQ(count, 8);
  EXPECT_EQ(ids, (std::vector<uint32_t>{42, 0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Topology, GlobalQueriesOnUnknownDomains) {
  uint8_t count = 0xEE;
  // Only ids[0] is set to 0xEE; it is the byte checked below.
  uint8_t ids[8] = {0xEE};
  EXPECT_FALSE(getDpcIdGlobal(9, &count, ids));
  EXPECT_EQ(count, 0xEE);
  EXPECT_EQ(ids[0], 0xEE);
  EXPECT_TRUE(getBloundInstanceCountGlobal(9, false, &count));  // the flag off: nothing asked
  EXPECT_EQ(count, 0xEE);
  // With the flag set, an unknown domain returns false and leaves the count alone.
  EXPECT_FALSE(getBloundInstanceCountGlobal(9, true, &count));
  EXPECT_EQ(count, 0xEE);
}

TEST(Topology, CheckDevice) {
  Context* ctx = Context::getInstance();
  EXPECT_EQ(ctx->checkDevice(0), ZRPTI_SUCCESS);
  // By default device 0 passes and device 1 does not; with the validity slot answering 2, device 1
  // passes.
  EXPECT_EQ(ctx->checkDevice(1), ZRPTI_ERROR_INVALID_DEVICE);
  zrsimSetResult(kZrDeviceIdIsValid, 2);
  EXPECT_EQ(ctx->checkDevice(1), ZRPTI_SUCCESS);
}

TEST(Topology, DomainReadinessFollowsThePerfDomains) {
  Context* ctx = Context::getInstance();
  LogCapture log;
  // A domain not yet in perfDomains is not ready and logs the domain id.
  EXPECT_FALSE(ctx->eventDomainIsReady(2));
  EXPECT_EQ(log.count("Domain is not initialized! domainId:2\n", 4), 1u);
  ctx->perfDomains.insert(2);
  EXPECT_TRUE(ctx->eventDomainIsReady(2));
}

// ---- zrptiGetAttribute ------------------------------------------------------------------

TEST(XcoreAttribute, Table) {
  struct Case {
    uint32_t domain;
    int attribute;
    bool nullCount;
    bool nullValues;
    ZRptiResult rc;
    uint8_t count;                // expected; 0xEE: untouched
    std::vector<uint8_t> values;  // expected leading bytes
    const char* log;
  };
  // Rows cover valid domains, the bound-count attribute, an unknown domain (checked before the
  // pointers), null pointers and an unsupported attribute.
  const Case cases[] = {
      {2, 0, false, false, ZRPTI_SUCCESS, 8, {0, 1, 2, 3, 4, 5, 6, 7}, nullptr},
      {7, 0, false, false, ZRPTI_SUCCESS, 4, {0, 0, 2, 2}, nullptr},
      {0, 0, false, false, ZRPTI_SUCCESS, 1, {0, 0xEE}, nullptr},
      // Attribute 1 writes the first value byte, never the count.
      {6, 1, false, false, ZRPTI_SUCCESS, 0xEE, {4, 0xEE}, nullptr},
      {6, 1, true, false, ZRPTI_SUCCESS, 0xEE, {4}, nullptr},
      {9,
       0,
       false,
       false,
       ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID,
       0xEE,
       {0xEE},
       "Invalid evnetDomainID!\n"},
      {9,
       1,
       false,
       false,
       ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID,
       0xEE,
       {0xEE},
       "Invalid evnetDomainID!\n"},
      // The domain is tested before the pointers.
      {9, 0, true, true, ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID, 0xEE, {}, "Invalid evnetDomainID!\n"},
      {2, 0, true, false, ZRPTI_ERROR_INVALID_PARAMETER, 0xEE, {0xEE}, "Invalid parameter!\n"},
      {2, 0, false, true, ZRPTI_ERROR_INVALID_PARAMETER, 0xEE, {}, "Invalid parameter!\n"},
      {2, 1, false, true, ZRPTI_ERROR_INVALID_PARAMETER, 0xEE, {}, "Invalid parameter!\n"},
      {2, 2, false, false, ZRPTI_ERROR_INVALID_PARAMETER, 0xEE, {0xEE}, "Invalid parameter!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("domain " + std::to_string(c.domain) + " attribute " +
                 std::to_string(c.attribute) + (c.nullCount ? " null count" : "") +
                 (c.nullValues ? " null values" : ""));
    LogCapture log;
    // Count and values start at 0xEE so a row can tell untouched bytes from written ones.
    uint8_t count = 0xEE;
    uint8_t values[8];
    std::memset(values, 0xEE, sizeof values);
    EXPECT_EQ(zrptiGetAttribute(c.domain, static_cast<ZRptiXcoreAttribute>(c.attribute),
                                c.nullCount ? nullptr : &count, c.nullValues ? nullptr : values),
              c.rc);
    EXPECT_EQ(count, c.count);
    // Only as many leading bytes as the row lists are compared; an empty list checks none, as for
    // null values rows.
    EXPECT_EQ(std::vector<uint8_t>(values, values + c.values.size()), c.values);
    if (c.log != nullptr) {
      EXPECT_EQ(log.count(c.log, 4), 1u);
    }
  }
}

// ---- chip name --------------------------------------------------------------------------

TEST(ChipName, Table) {
  struct Case {
    uint64_t answer;
    ZRptiResult rc;
  };
  const Case cases[] = {
      {0, ZRPTI_SUCCESS}, {1, ZRPTI_ERROR_INVALID_PARAMETER}, {5, ZRPTI_ERROR_INVALID_DEVICE}};
  zrsimSetIsaName("zr200-test");
  for (const Case& c : cases) {
    SCOPED_TRACE("runtime answers " + std::to_string(c.answer));
    zrsimSetResult(kZrGetDeviceIsaName, c.answer);
    ZRpti_Device_GetChipName_Params p{};
    p.size = 12345;  // not checked
    p.device = 0;
    const char* before = "unchanged";
    // Kept to check that a failed query leaves the caller's pointer as it was.
    p.chipName = before;
    EXPECT_EQ(zrptiDeviceGetChipName(&p), c.rc);
    if (c.rc == ZRPTI_SUCCESS) {
      EXPECT_STREQ(p.chipName, "zr200-test");
    } else {
      EXPECT_EQ(p.chipName, before);  // the stand-in writes only on success
    }
  }
  // A null parameter block is refused outright.
  EXPECT_EQ(zrptiDeviceGetChipName(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
}

TEST(ChipName, DeviceIsTheLow32Bits) {
  ZRpti_Device_GetChipName_Params p{};
  p.size = 0;
  // Only the low 32 bits reach the runtime: 0x100000003 is passed as device 3, as the journal
  // check below confirms.
  p.device = 0x100000003ull;
  zrsimJournalClear();
  EXPECT_EQ(zrptiDeviceGetChipName(&p), ZRPTI_SUCCESS);
  EXPECT_STREQ(p.chipName, "zr100");
  bool seen = false;
  for (size_t i = 0; i < zrsimJournalCount(); ++i) {
    zrsim_call call{};
    ASSERT_TRUE(zrsimJournalGet(i, &call));
    if (call.slot != static_cast<uint32_t>(kZrGetDeviceIsaName)) continue;
    EXPECT_EQ(call.args[0], 3u);
    seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST(FixedEntryPoints, DeviceGetAttributeBuildsNothing) {
  zrsimJournalClear();
  size_t size = 4;
  uint32_t value = 7;
  // Not implemented whatever the arguments, including nulls, and the outputs keep their values.
  EXPECT_EQ(zrptiDeviceGetAttribute(99, 1234, &size, &value), ZRPTI_ERROR_API_NOT_IMPLEMENTED);
  EXPECT_EQ(zrptiDeviceGetAttribute(0, 0, nullptr, nullptr), ZRPTI_ERROR_API_NOT_IMPLEMENTED);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(zrsimJournalCount(), 0u);  // no Context was made, so no runtime query
}

}  // namespace
}  // namespace zrpti
