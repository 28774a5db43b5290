// The row kinds of the export tables, expanded here against a fake singleton:
// a ZRPTI_EXPORT_METHOD row's Impl calls the singleton's method with the row's
// arguments and returns its result; the exports forward to it behind the gate
// and with the twin the row asks for; an EXPORTED_IMPL row's Impl has C
// linkage and default visibility, a LOCAL_IMPL row's stays hidden. The rows
// live in this test program only (linked with -rdynamic so its dynamic symbol
// table can be read back); the library gains no symbol.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>

#include "core/zrpti_result.h"
#include "exports/zrpti_export_rows.h"

namespace rowtest {

struct Recorder {
  ZRptiResult record(uint32_t value, uint32_t* out) {
    ++calls;
    lastValue = value;
    if (out != nullptr) *out = value * 2;
    return result;
  }
  ZRptiResult touch() {
    ++calls;
    return result;
  }

  int calls = 0;
  uint32_t lastValue = 0;
  ZRptiResult result = ZRPTI_SUCCESS;
};

Recorder g_recorder;

// The two shapes a row's object expression can take.
Recorder* instance() { return &g_recorder; }
Recorder& reference() { return g_recorder; }

}  // namespace rowtest

// clang-format off
ZRPTI_EXPORT_METHOD(RowTestRecord, OPEN, TWIN, LOCAL_IMPL, (uint32_t value, uint32_t* out), ::rowtest::instance(), record, (value, out))
ZRPTI_EXPORT_METHOD(RowTestGated, GATED, TWIN_OPEN, LOCAL_IMPL, (void), ::rowtest::reference(), touch, ())
ZRPTI_EXPORT_METHOD(RowTestExported, OPEN, NO_TWIN, EXPORTED_IMPL, (uint32_t value, uint32_t* out), ::rowtest::instance(), record, (value, out))
// clang-format on

// Compiles only if the rows above gave these the declared linkage: a C
// redeclaration of a function defined with C++ linkage is an error.
extern "C" ZRptiResult zrptiRowTestExportedImpl(uint32_t value, uint32_t* out);
extern "C" ZRptiResult zrptiRowTestRecord(uint32_t value, uint32_t* out);
extern "C" ZRptiResult gptiRowTestRecord(uint32_t value, uint32_t* out);

namespace {

using rowtest::g_recorder;

class ExportRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gate reads these once, at its first use in the process.
    unsetenv("ZRTX_TARGET_INIT");
    unsetenv("TAVU_ZRTX_PROTO_VERSION");
    g_recorder = {};
    g_recorder.result = ZRPTI_ERROR_NOT_READY;  // any code the forwarders must pass on
  }
};

TEST_F(ExportRows, MethodRowForwardsArgumentsAndResultThroughImplExportAndTwin) {
  using Entry = ZRptiResult (*)(uint32_t, uint32_t*);
  const struct {
    const char* name;
    Entry entry;
  } cases[] = {
      {"Impl", zrptiRowTestRecordImpl},
      {"export", zrptiRowTestRecord},
      {"twin", gptiRowTestRecord},
      {"exported Impl", zrptiRowTestExportedImpl},
      {"export of an exported Impl", zrptiRowTestExported},
  };
  uint32_t value = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = g_recorder.calls;
    uint32_t out = 0;
    EXPECT_EQ(c.entry(value, &out), ZRPTI_ERROR_NOT_READY);
    EXPECT_EQ(g_recorder.calls, before + 1);
    EXPECT_EQ(g_recorder.lastValue, value);
    EXPECT_EQ(out, value * 2);
    ++value;
  }
}

TEST_F(ExportRows, GatedRowSkipsTheSingletonWhileTheGateIsClosedAndItsOpenTwinDoesNot) {
  EXPECT_EQ(zrptiRowTestGated(), ZRPTI_ERROR_NOT_READY);
  EXPECT_EQ(g_recorder.calls, 1);

  ASSERT_EQ(zrpti::tracerInitStateSet(1), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiRowTestGated(), ZRPTI_SUCCESS);  // gated: success, nothing called
  EXPECT_EQ(g_recorder.calls, 1);
  EXPECT_EQ(gptiRowTestGated(), ZRPTI_ERROR_NOT_READY);  // TWIN_OPEN runs anyway
  EXPECT_EQ(g_recorder.calls, 2);
  EXPECT_EQ(zrptiRowTestGatedImpl(), ZRPTI_ERROR_NOT_READY);  // the gate is the export's
  EXPECT_EQ(g_recorder.calls, 3);

  ASSERT_EQ(zrpti::tracerInitStateSet(0), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiRowTestGated(), ZRPTI_ERROR_NOT_READY);
  EXPECT_EQ(g_recorder.calls, 4);
}

TEST_F(ExportRows, OnlyExportsAndExportedImplsReachTheDynamicSymbolTable) {
  const struct {
    const char* symbol;
    bool visible;
  } cases[] = {
      {"zrptiRowTestRecord", true},       {"gptiRowTestRecord", true},  // TWIN
      {"zrptiRowTestRecordImpl", false},                                // LOCAL_IMPL
      {"zrptiRowTestGated", true},        {"gptiRowTestGated", true},   // TWIN_OPEN
      {"zrptiRowTestGatedImpl", false},   {"zrptiRowTestExported", true},
      {"gptiRowTestExported", false},      // NO_TWIN
      {"zrptiRowTestExportedImpl", true},  // EXPORTED_IMPL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, c.symbol) != nullptr, c.visible);
  }
  // The exported Impl is the very function the row defined.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "zrptiRowTestExportedImpl"),
            reinterpret_cast<void*>(&zrptiRowTestExportedImpl));
}

}  // namespace
