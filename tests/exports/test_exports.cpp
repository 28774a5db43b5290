// The library exports exactly the entry points of its interface: every
// defined dynamic symbol is expected, every expected one is there, and the
// entry points that have no gpti twin (or are internal) stay unexported.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

// Reads the library's defined dynamic symbols by running nm through a pipe and parsing each line
// into a set of names. The first test then checks both directions: every name in that set must be
// in kExported, and every kExported name must be in the set. It also checks that no kNeverExported
// name appears. The second test calls a function compiled from the C test source; it links only if
// the public headers built as C and the function kept C linkage.
extern "C" int zrptiCHeaderCompiles(void);

namespace {

// Returns an empty set if popen fails, and also when nm prints nothing. The caller treats an empty
// set as "could not read". The library path is appended to the command unquoted, so a path
// containing spaces splits into several arguments.
std::set<std::string> definedDynamicSymbols(const char* library) {
  std::set<std::string> names;
  std::string command = std::string("nm -D --defined-only ") + library;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "<address> <type> <name>"
    char type = 0;
    char name[400] = {};
    unsigned long long address = 0;
    // A line counts only if sscanf fills all three fields, so any line not starting with a hex
    // address is dropped. For example, "0000000000012340 T zrptiGetVersion" adds zrptiGetVersion.
    // %399s keeps the name within the 400-byte buffer. The type letter is read but never checked,
    // so data and weak symbols land in the set too and must also be listed in kExported.
    if (std::sscanf(line, "%llx %c %399s", &address, &type, name) == 3) names.insert(name);
  }
  // pclose waits for nm to exit. Its exit status is ignored; a failed nm shows up only as a
  // missing or empty result.
  pclose(pipe);
  return names;
}

// Any symbol the library defines must be listed here, or the first loop of ExactlyTheInterface
// reports it as unexpected. Removing an entry while the library still exports it fails the same
// way. A std::set makes the per-symbol count() lookups cheap.
const std::set<std::string> kExported = {
    "zrptiGetVersion",
    "gptiGetVersion",
    "zrptiGetResultString",
    "gptiGetResultString",
    "zrptiGetLastError",
    "gptiGetLastError",
    "zrptiTracerInitStateSet",
    "zrptiSubscribe",
    "gptiSubscribe",
    "zrptiUnsubscribe",
    "gptiUnsubscribe",
    "zrptiEnableDomain",
    "gptiEnableDomain",
    "zrptiEnableCallback",
    "gptiEnableCallback",
    "zrptiSupportedDomains",
    "zrptiActivityGetHandle",
    "zrptiFinalize",
    "gptiFinalize",
    "zrTracerFinalize",
    "zrptiActivityEnable",
    "gptiActivityEnable",
    "zrptiActivityDisable",
    "gptiActivityDisable",
    "zrptiActivityEnableContext",
    "gptiActivityEnableContext",
    "zrptiActivityDisableContext",
    "gptiActivityDisableContext",
    "zrptiActivityExtraEnable",
    "zrptiActivityExtraDisable",
    "zrptiActivityExtraEnableContext",
    "zrptiActivityExtraDisableContext",
    "zrptiActivityGetNumDroppedRecords",
    "gptiActivityGetNumDroppedRecords",
    "zrptiActivityGetNextRecord",
    "gptiActivityGetNextRecord",
    "zrptiActivityRegisterCallbacks",
    "gptiActivityRegisterCallbacks",
    "zrptiActivityFlush",
    "gptiActivityFlush",
    "zrptiActivityFlushAll",
    "gptiActivityFlushAll",
    "zrptiActivityFlushPeriod",
    "gptiActivityFlushPeriod",
    "zrptiActivityRegisterRuntimeTearDownHook",
    "zrptiActivitySetCustomInfo",
    "zrptiToggleActivityAndCallback",
    "zrTracerActivityFlushAll",
    "zrTracerActivityGetNumDroppedRecords",
    "zrTracerActivityGetNextRecord",
    "zrTracerActivityRegisterCallbacks",
    "zrptiGetTimestamp",
    "gptiGetTimestamp",
    "zrptiGetContextId",
    "gptiGetContextId",
    "zrptiGetCallbackName",
    "gptiGetCallbackName",
    "zrptiGetStreamId",
    "gptiGetStreamId",
    "zrptiGetStreamIdEx",
    "gptiGetStreamIdEx",
    "zrptiGetDeviceId",
    "gptiGetDeviceId",
    "zrptiGetGraphNodeId",
    "gptiGetGraphNodeId",
    "zrptiGetGraphId",
    "gptiGetGraphId",
    "zrptiActivityEnableAndDump",
    "gptiActivityEnableAndDump",
    "zrptiActivityGetAttribute",
    "gptiActivityGetAttribute",
    "zrptiActivitySetAttribute",
    "gptiActivitySetAttribute",
    "zrptiActivityConfigureUnifiedMemoryCounter",
    "gptiActivityConfigureUnifiedMemoryCounter",
    "zrptiGetAutoBoostState",
    "gptiGetAutoBoostState",
    "zrptiActivityConfigurePCSampling",
    "gptiActivityConfigurePCSampling",
    "zrptiSetThreadIdType",
    "gptiSetThreadIdType",
    "zrptiGetThreadIdType",
    "gptiGetThreadIdType",
    "zrptiComputeCapabilitySupported",
    "gptiComputeCapabilitySupported",
    "zrptiDeviceSupported",
    "gptiDeviceSupported",
    "zrptiDeviceVirtualizationMode",
    "gptiDeviceVirtualizationMode",
    "zrptiActivityPushExternalCorrelationId",
    "gptiActivityPushExternalCorrelationId",
    "zrptiActivityPopExternalCorrelationId",
    "gptiActivityPopExternalCorrelationId",
    "zrptiActivityEnableLatencyTimestamps",
    "gptiActivityEnableLatencyTimestamps",
    "zrptiActivityEnableLaunchAttributes",
    "gptiActivityEnableLaunchAttributes",
    "zrptiActivityRegisterTimestampCallback",
    "gptiActivityRegisterTimestampCallback",
    "zrptiGetCurDeviceId",
    "zrptiActivityGetApiName",
    // Metrics and device topology.
    "zrptiGetNumMetrics",
    "gptiGetNumMetrics",
    "zrptiEnumMetrics",
    "gptiEnumMetrics",
    "zrptiDeviceGetNumMetrics",
    "gptiDeviceGetNumMetrics",
    "zrptiDeviceEnumMetrics",
    "gptiDeviceEnumMetrics",
    "zrptiMetricGetIdFromName",
    "gptiMetricGetIdFromName",
    "zrptiMetricGetNumEvents",
    "gptiMetricGetNumEvents",
    "zrptiMetricEnumEvents",
    "gptiMetricEnumEvents",
    "zrptiMetricGetNumProperties",
    "gptiMetricGetNumProperties",
    "zrptiMetricEnumProperties",
    "gptiMetricEnumProperties",
    "zrptiMetricGetValue",
    "gptiMetricGetValue",
    "zrptiMetricGetValue2",
    "gptiMetricGetValue2",
    "zrptiGetAttribute",
    "zrptiDeviceGetAttribute",
    "zrptiDeviceGetChipName",
    // Perf counters and their read-out.
    "zrptiConfigsPerfCounter",
    "zrptiConfigPerfCounterFineGrained",
    "zrptiEnablePerfCounter",
    "zrptiSetKernelCollectState",
    "zrptiDisablePerfCounter",
    "zrptiResetPerfCounter",
    "zrptiReadPerfCounter",
    "zrptiReadPerfCounterFineGrained",
    "zrptiProfilerConfigLoad",
    "zrptiProfilerFineGrainedConfigLoad",
    "zrptiRegisterAllProfilerGet",
    "zrptiRegisterProfilerSet",
    "zrptiAllProfilerGet",
    "zrptiProfilerProcessGet",
    "zrptiPerfCounterConditionSet",
};

// Names that must never appear: twins the interface does not have, and
// internal functions.
const char* const kNeverExported[] = {
    "gptiTracerInitStateSet",
    "gptiGetCurDeviceId",
    "gptiActivityRegisterRuntimeTearDownHook",
    "gptiActivityExtraEnable",
    "gptiActivityExtraDisable",
    "gptiActivityExtraEnableContext",
    "gptiActivityExtraDisableContext",
    "gptiActivityGetHandle",
    "gptiActivityGetApiName",
    "gptiActivitySetCustomInfo",
    "gptiToggleActivityAndCallback",
    "gptiSupportedDomains",
    "zrptiGetCbidCntOfDomain",
    "gptiGetCbidCntOfDomain",
    "gptiTracerFinalize",
    "zrptiGetVersionImpl",
    "zrptiGetResultStringImpl",
    "gptiGetAttribute",
    "gptiDeviceGetAttribute",
    "gptiDeviceGetChipName",
    "zrptiMetricGetValueImpl",
    "zrptiDeviceGetChipNameImpl",
    // The perf-counter family has no twins.
    "gptiConfigsPerfCounter",
    "gptiConfigPerfCounterFineGrained",
    "gptiEnablePerfCounter",
    "gptiSetKernelCollectState",
    "gptiDisablePerfCounter",
    "gptiResetPerfCounter",
    "gptiReadPerfCounter",
    "gptiReadPerfCounterFineGrained",
    "gptiProfilerConfigLoad",
    "gptiProfilerFineGrainedConfigLoad",
    "gptiRegisterAllProfilerGet",
    "gptiRegisterProfilerSet",
    "gptiAllProfilerGet",
    "gptiProfilerProcessGet",
    "gptiPerfCounterConditionSet",
    "zrptiAllProfilerGetImpl",
    "zrptiProfilerConfigImpl",
};

TEST(Exports, ExactlyTheInterface) {
  const auto symbols = definedDynamicSymbols(ZRPTI_LIBRARY_PATH);
  // Without this stop, an unreadable library would make the first loop pass vacuously, and the
  // second would report every entry as missing. This way the failure is one clear message.
  ASSERT_FALSE(symbols.empty()) << "could not read " << ZRPTI_LIBRARY_PATH;
  for (const auto& name : symbols)
    EXPECT_TRUE(kExported.count(name)) << "unexpected export " << name;
  // This direction catches an entry point that was dropped or hidden, for example one whose twin
  // or visibility changed in the export tables.
  for (const auto& name : kExported) EXPECT_TRUE(symbols.count(name)) << "missing export " << name;
  // For most of these names the first loop already fails, since they are absent from kExported.
  // This loop still rejects one if it is ever added to kExported by mistake while the library
  // exports it.
  for (const char* name : kNeverExported) EXPECT_FALSE(symbols.count(name)) << name;
}

// The C function zero-initialises its structs and adds two of their fields, so it returns 0. Any
// other value means the headers' zero initialisers did not clear those members.
TEST(Exports, PublicHeadersCompileAsC) { EXPECT_EQ(zrptiCHeaderCompiles(), 0); }

}  // namespace
