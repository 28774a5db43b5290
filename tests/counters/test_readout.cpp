// The perf-counter read-out: records built from the loaded configuration,
// handed over by zrptiProfilerProcessGet, checked by writing them out and
// parsing them back with jsoncpp's own reader against expected JSON texts.
// The runtime asks for read-outs through the registered callback
// (zrsimCallAllProfilerGet), as it would.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "counters/zrpti_profiler.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti_perf_counters.h"
#include "zrpti_testing.h"

namespace zrpti {
namespace {

using zrpti::testing::LogCapture;

constexpr uint32_t kDomain = 2;  // block type 3, one block per DPC
constexpr uint32_t kBlock = 3;

Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
  return v;
}

// The value as it reads back from text (jsoncpp compares number kinds too).
Json::Value Normalised(const Json::Value& v) {
  Json::StreamWriterBuilder writer;
  return Parse(Json::writeString(writer, v));
}

// The records handed over, written as text and read back.
Json::Value TakeRecords() {
  Json::Value out;
  EXPECT_EQ(zrptiProfilerProcessGet(&out), ZRPTI_SUCCESS);
  return Normalised(out);
}

// dpcs: the DPC ids; instances: the block's instances per DPC.
void SetTopology(std::vector<uint32_t> dpcs, uint32_t instances) {
  zrsim_topology t{};
  zrsimGetTopology(&t);
  for (auto& m : t.dpcMasks) m = 0;
  for (size_t i = 0; i < dpcs.size(); ++i) t.dpcMasks[i] = zrsimDpcMask(dpcs[i]);
  t.info[1] = static_cast<uint32_t>(dpcs.size());
  t.info[kDomain] = instances;
  zrsimSetTopology(&t);
}

void Configure(uint32_t domain, std::vector<uint32_t> ids) {
  uint64_t n = ids.size();
  uint32_t* lists[] = {ids.data()};
  ASSERT_EQ(zrptiConfigsPerfCounter(&domain, &n, lists, 1), ZRPTI_SUCCESS);
}

uint64_t Planted(uint32_t dpc, uint32_t instance, uint32_t id) {
  return 1000000ull * (dpc + 1) + 1000ull * instance + id;
}

void Plant(uint32_t dpc, uint32_t instance, const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) zrsimCounterSet(kBlock, dpc, instance, id, Planted(dpc, instance, id));
}

int ReadOut(uint8_t mode, const char* kernelName = nullptr) {
  return zrsimCallAllProfilerGet(mode, kernelName);
}

class Readout : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zrptiRegisterAllProfilerGet(), ZRPTI_SUCCESS); }
};

// Two selected DPCs (ids 2 and 5), three bound instances, ids 9 and 21: each
// event holds dpcId0 and dpcId1 (positions, not ids) with three values.
TEST_F(Readout, PlainBlockGolden) {
  SetTopology({2, 5}, 3);
  Configure(kDomain, {9, 21});
  for (uint32_t dpc : {2u, 5u})
    for (uint32_t i = 0; i < 3; ++i) Plant(dpc, i, {9, 21});
  profiler_config_t config = {{"blk", {77, kDomain, {21, 9}}}};
  ASSERT_EQ(zrptiProfilerConfigLoad(&config), ZRPTI_SUCCESS);
  ASSERT_EQ(ReadOut(1), ZRPTI_SUCCESS);

  Json::Value expected(Json::objectValue);
  for (uint32_t id : {9u, 21u}) {
    for (uint32_t d = 0; d < 2; ++d) {
      Json::Value& list = expected["blk"][std::to_string(id)]["dpcId" + std::to_string(d)];
      for (uint32_t i = 0; i < 3; ++i)
        list.append(Json::Value(static_cast<Json::UInt64>(Planted(d == 0 ? 2 : 5, i, id))));
    }
  }
  const Json::Value records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], Normalised(expected)) << records[0].toStyledString();
}

TEST_F(Readout, FineEntryReadsTheDpcAndInstanceOfItsKey) {
  uint32_t ids[2] = {4, 8};
  ASSERT_EQ(zrptiConfigPerfCounterFineGrained(kDomain, 2, ids, 1, 3), ZRPTI_SUCCESS);
  Plant(1, 3, {4, 8});
  fine_grained_config_t config = {{"f", {{0x0103, {0, kDomain, {8, 4}}}}}, {"g", {}}};
  ASSERT_EQ(zrptiProfilerFineGrainedConfigLoad(&config), ZRPTI_SUCCESS);
  ASSERT_EQ(ReadOut(1), ZRPTI_SUCCESS);
  const Json::Value records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], Parse(R"({"f": [{"dpcId": 1, "blockId": 3,
                                         "events": {"4": 2003004, "8": 2003008}}],
                                  "g": null})"))
      << records[0].toStyledString();
}

// The modes in one sequence after a load of an empty configuration: what
// each adds, and which counter it advances.
TEST_F(Readout, Modes) {
  zrsimSetResult(kZrGetProfilingDeviceId, 7);
  profiler_config_t empty;
  ASSERT_EQ(zrptiProfilerConfigLoad(&empty), ZRPTI_SUCCESS);
  LogCapture log;
  struct Case {
    uint8_t mode;
    const char* kernelName;
    const char* record;
  } cases[] = {
      {0, nullptr, R"({"args": {"processIndex": [0]}})"},
      {0, nullptr, R"({"args": {"processIndex": [1]}})"},
      // A kernel name leaves the tag where it is.
      {0, "k1", R"({"args": {"kernelName": ["k1"], "tag": [1]}})"},
      {1, nullptr, "null"},
      {2, nullptr, R"({"device_info": {"device_info": {"devId": 7},
                                       "setDevice": {"setIndex": [0], "tag": [1]}}})"},
      {3, "k2", R"({"device_info": {"device_info": {"devId": 7},
                                    "setDevice": {"setIndex": [0], "tag": [1]}}})"},
      {3, nullptr, R"({"device_info": {"device_info": {"devId": 7},
                                       "setDevice": {"setIndex": [1], "tag": [1]}}})"},
      {2, nullptr, R"({"device_info": {"device_info": {"devId": 7},
                                       "setDevice": {"setIndex": [2], "tag": [1]}}})"},
      {4, nullptr, "null"},
      {0, nullptr, R"({"args": {"processIndex": [2]}})"},
  };
  const size_t deviceQueries = zrsimJournalCountSlot(kZrGetProfilingDeviceId);
  for (const auto& c : cases) EXPECT_EQ(ReadOut(c.mode, c.kernelName), ZRPTI_SUCCESS);
  const Json::Value records = TakeRecords();
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[static_cast<Json::ArrayIndex>(i)], Parse(cases[i].record));
  }
  // Every read-out asks for the device, whatever its mode.
  EXPECT_EQ(zrsimJournalCountSlot(kZrGetProfilingDeviceId) - deviceQueries, std::size(cases));
  EXPECT_EQ(log.count("ProcessGet is end, get device info info:  \n", 1u), std::size(cases));
  EXPECT_EQ(Context::getInstance()->setIndex, 2u);
  EXPECT_EQ(Context::getInstance()->tag, 2u);
}

// The record names the first (count mod 256) ids, each with its own values.
TEST_F(Readout, MoreThan255IdsKeepTheFirstWithTheirValues) {
  SetTopology({3}, 2);
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id < 300; ++id) ids.push_back(1000 + id);
  Configure(kDomain, ids);
  Plant(3, 0, ids);
  Plant(3, 1, ids);
  profiler_config_t config = {{"big", {0, kDomain, {ids.begin(), ids.end()}}}};
  ASSERT_EQ(zrptiProfilerConfigLoad(&config), ZRPTI_SUCCESS);
  ASSERT_EQ(ReadOut(1), ZRPTI_SUCCESS);
  const Json::Value block = TakeRecords()[0]["big"];
  ASSERT_EQ(block.size(), 44u);
  for (uint32_t e = 0; e < 44; ++e) {
    const Json::Value& values = block[std::to_string(ids[e])]["dpcId0"];
    ASSERT_EQ(values.size(), 2u) << e;
    EXPECT_EQ(values[0].asUInt64(), Planted(3, 0, ids[e])) << e;
    EXPECT_EQ(values[1].asUInt64(), Planted(3, 1, ids[e])) << e;
  }
}

// A failing block drops the whole record and advances nothing; the runtime
// gets the code, zrptiAllProfilerGet always 0.
TEST_F(Readout, FailuresDropTheRecord) {
  Configure(kDomain, {1});
  Configure(3, {1});
  struct Case {
    const char* name;
    std::function<void()> load;
    int expected;
    const char* message;
    size_t perReadout = 1;  // times the message is logged per read-out
  } cases[] = {
      {"plain, empty set",
       [] {
         profiler_config_t c = {{"a", {0, kDomain, {1}}}, {"b", {0, kDomain, {}}}};
         zrptiProfilerConfigLoad(&c);
       },
       ZRPTI_ERROR_INVALID_PARAMETER, "Invalid parameter!"},
      {"plain, unknown domain",
       [] {
         profiler_config_t c = {{"a", {0, 42, {1}}}};
         zrptiProfilerConfigLoad(&c);
       },
       // No DPC selection, no bound count, then the read's own check.
       ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID, "Invalid evnetDomainID!", 3},
      {"plain, not configured",
       [] {
         profiler_config_t c = {{"a", {0, 4, {1}}}};
         zrptiProfilerConfigLoad(&c);
       },
       ZRPTI_ERROR_NOT_INITIALIZED, "Domain is not initialized! domainId:4"},
      {"fine, unknown domain",
       [] {
         fine_grained_config_t c = {{"f", {{0x0001, {0, 42, {1}}}}}};
         zrptiProfilerFineGrainedConfigLoad(&c);
       },
       ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID, "Invalid evnetDomainID!"},
      {"fine, not configured",
       [] {
         fine_grained_config_t c = {{"f", {{0x0001, {0, 4, {1}}}}}};
         zrptiProfilerFineGrainedConfigLoad(&c);
       },
       ZRPTI_ERROR_NOT_INITIALIZED, "Domain is not initialized! domainId:4"},
      {"fine, empty set",
       [] {
         fine_grained_config_t c = {{"f", {{0x0001, {0, 3, {}}}}}};
         zrptiProfilerFineGrainedConfigLoad(&c);
       },
       ZRPTI_ERROR_INVALID_PARAMETER, "Invalid parameter!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.load();
    LogCapture log;
    EXPECT_EQ(ReadOut(0), c.expected);
    EXPECT_EQ(zrptiAllProfilerGet(), ZRPTI_SUCCESS);
    EXPECT_EQ(log.count(c.message, 4u), 2 * c.perReadout);
    EXPECT_EQ(log.count("Internal error\n", 4u), 2u);
    EXPECT_EQ(log.count("Internal error!"), 0u);
    Json::Value untouched = Json::Value("x");
    EXPECT_EQ(zrptiProfilerProcessGet(&untouched), ZRPTI_SUCCESS);  // no record
    EXPECT_EQ(untouched, Json::Value("x"));
    EXPECT_EQ(Context::getInstance()->tag, 0xFFFFFFFFu);
  }
}

// "args" and "device_info" are the record's own members: a block so named
// would replace one (or, as a fine-grained list under "args", make the
// read-out fail). Such a load is refused with a log line and changes
// nothing: the configuration before it is read out, own members intact.
TEST_F(Readout, BlockNamedAsARecordsOwnMemberIsRefusedAtLoad) {
  Configure(kDomain, {9});
  profiler_config_t good = {{"blk", {0, kDomain, {9}}}};
  for (const char* name : {"args", "device_info"}) {
    for (const bool fine : {false, true}) {
      SCOPED_TRACE(std::string(name) + (fine ? ", fine-grained" : ", plain"));
      ASSERT_EQ(zrptiProfilerConfigLoad(&good), ZRPTI_SUCCESS);
      ASSERT_EQ(ReadOut(3), ZRPTI_SUCCESS);  // setIndex 0 -> 1, restarted by a load
      LogCapture log;
      profiler_config_t plain = {{"a", {0, kDomain, {9}}}, {name, {0, kDomain, {9}}}};
      fine_grained_config_t fineConfig = {{name, {{0x0000, {0, kDomain, {9}}}}}};
      EXPECT_EQ(
          fine ? zrptiProfilerFineGrainedConfigLoad(&fineConfig) : zrptiProfilerConfigLoad(&plain),
          ZRPTI_ERROR_INVALID_PARAMETER);
      EXPECT_EQ(log.count("Block name \"" + std::string(name) +
                              "\" is refused: the read-out's records use it for a member of "
                              "their own!",
                          4),
                1u);
      ASSERT_EQ(ReadOut(0), ZRPTI_SUCCESS);
      ASSERT_EQ(ReadOut(2), ZRPTI_SUCCESS);
      const Json::Value records = TakeRecords();
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records[1].getMemberNames(), (std::vector<std::string>{"args", "blk"}));
      EXPECT_EQ(records[1]["args"], Parse(R"({"processIndex": [0]})"));
      EXPECT_EQ(records[2].getMemberNames(), (std::vector<std::string>{"blk", "device_info"}));
      EXPECT_EQ(records[2]["device_info"]["setDevice"],
                Parse(R"({"setIndex": [1], "tag": [0]})"));  // the same configuration
    }
  }
}

// Should jsoncpp throw all the same (here: a fine-grained list under "args",
// placed past the load's check, which mode 0 then indexes by name), the
// read-out reports it instead of ending the process on the runtime's thread.
TEST_F(Readout, AnExceptionInsideIsAResultAndALogLine) {
  Configure(kDomain, {9});
  Context* ctx = Context::getInstance();
  {
    std::lock_guard<std::mutex> lock(ctx->configMutex);
    ctx->fineGrainedConfig = {{"args", {{0x0000, {0, kDomain, {9}}}}}};
  }
  LogCapture log;
  EXPECT_EQ(ReadOut(0), ZRPTI_ERROR_UNKNOWN);
  EXPECT_EQ(log.count("Read-out failed: ", 4), 1u);
  EXPECT_EQ(ctx->tag, 0xFFFFFFFFu);      // not advanced
  ASSERT_EQ(ReadOut(1), ZRPTI_SUCCESS);  // mode 1 writes no "args"
  EXPECT_EQ(TakeRecords().size(), 1u);
}

TEST_F(Readout, ProcessGetHandsOverOnceAndRefusesWhatCannotTakeThem) {
  Json::Value object(Json::objectValue);
  object["keep"] = 1;
  // Nothing pending: nothing is read or written, whatever out is.
  EXPECT_EQ(zrptiProfilerProcessGet(nullptr), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiProfilerProcessGet(&object), ZRPTI_SUCCESS);

  ASSERT_EQ(ReadOut(1), ZRPTI_SUCCESS);
  ASSERT_EQ(ReadOut(4), ZRPTI_SUCCESS);
  const Json::Value before = object;
  EXPECT_EQ(zrptiProfilerProcessGet(nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiProfilerProcessGet(&object), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(object, before);
  Json::Value text("t");
  EXPECT_EQ(zrptiProfilerProcessGet(&text), ZRPTI_ERROR_INVALID_PARAMETER);

  // Appended after what the array held; the records stayed pending until now.
  Json::Value out(Json::arrayValue);
  out.append("first");
  ASSERT_EQ(zrptiProfilerProcessGet(&out), ZRPTI_SUCCESS);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], Json::Value("first"));
  Json::Value again(Json::arrayValue);
  ASSERT_EQ(zrptiProfilerProcessGet(&again), ZRPTI_SUCCESS);
  EXPECT_EQ(again.size(), 0u);
  EXPECT_TRUE(Context::getInstance()->profilerRecords.isArray());
}

TEST_F(Readout, RecordsSurviveLoads) {
  profiler_config_t empty;
  ASSERT_EQ(zrptiProfilerConfigLoad(&empty), ZRPTI_SUCCESS);
  ASSERT_EQ(ReadOut(0), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiProfilerConfigLoad(&empty), ZRPTI_SUCCESS);
  ASSERT_EQ(ReadOut(0), ZRPTI_SUCCESS);
  const Json::Value records = TakeRecords();
  ASSERT_EQ(records.size(), 2u);
  // The load restarted the tag.
  EXPECT_EQ(records[1], records[0]);
}

TEST_F(Readout, RuntimeThreadAndClientCallAlike) {
  profiler_config_t empty;
  ASSERT_EQ(zrptiProfilerConfigLoad(&empty), ZRPTI_SUCCESS);
  EXPECT_EQ(zrsimCallAllProfilerGetOnThread(0, nullptr), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiAllProfilerGet(), ZRPTI_SUCCESS);
  const Json::Value records = TakeRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], Parse(R"({"args": {"processIndex": [0]}})"));
  EXPECT_EQ(records[1], Parse(R"({"args": {"processIndex": [1]}})"));
}

// The registrations bind the runtime but build no counter context: the
// runtime is never asked for its topology.
TEST(ReadoutRegistration, BuildsNoContext) {
  zrsimJournalClear();
  int marker = 0;
  EXPECT_EQ(zrptiRegisterAllProfilerGet(), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiRegisterAllProfilerGet(), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiRegisterProfilerSet(&marker), ZRPTI_SUCCESS);
  EXPECT_EQ(zrsimProfilerSetCallback(), &marker);
  EXPECT_EQ(zrsimJournalCountSlot(kZrRegisterAllProfilerGet), 2u);
  EXPECT_EQ(zrsimJournalCountSlot(kZrRegisterProfilerSet), 1u);
  EXPECT_EQ(zrsimJournalCountSlot(kZrGetModuleInfo), 0u);
  EXPECT_EQ(zrsimJournalCount(), 3u);
}

}  // namespace
}  // namespace zrpti
