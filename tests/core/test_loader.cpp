// Binding the runtime. This binary does not link the runtime: each case loads
// the runtime it needs (or none) before the first binding, in a child.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "core/zrpti_loader.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::countOccurrences;
using zrpti::testing::runChild;

// RTLD_NOW resolves every symbol at load and RTLD_GLOBAL makes them visible to later lookups; any
// load failure gives false.
bool loadRuntime(const char* path) { return dlopen(path, RTLD_NOW | RTLD_GLOBAL) != nullptr; }

ZRPTI_CHILD(BindTwice) {
  // Exit code 3 separates a failed load from a failed binding.
  if (!loadRuntime(ZRSIM_RUNTIME_PATH)) return 3;
  const zrpti::ZrrApi& api = zrpti::runtime();
  const zrpti::ZrrApi& again = zrpti::runtime();
  // Both calls must return the same object, so the runtime is bound only once.
  if (&api != &again) return 4;
  // RTLD_NOLOAD only returns the handle of the library already loaded, without loading it again.
  void* self = dlopen(ZRSIM_RUNTIME_PATH, RTLD_NOW | RTLD_NOLOAD);
  // Every slot holds the runtime's own entry point of that name.
  auto slots = reinterpret_cast<void* const*>(&api);
  for (int slot = 0; slot < zrpti::kZrrSlotCount; ++slot)
    if (slots[slot] != dlsym(self, zrpti::kZrrSlotNames[slot])) return 10 + slot;
  if (api.handle == nullptr) return 5;
  return 0;
}

TEST(Loader, BindsEverySlotOnceAndTracesTheLoadOnce) {
  auto result = runChild("BindTwice", {{"ZRPTI_ONLOAD_TRACE", "1"}});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // runtime() is called twice in the child, yet the load is traced once.
  EXPECT_EQ(countOccurrences(result.out, "TRACER_LOADER::BaseLoader (libzrruntime.so = 0x"), 1u)
      << result.out;
  // rfind with position 0 matches only at the start, so the output must begin with "PID(".
  EXPECT_EQ(result.out.rfind("PID(", 0), 0u);
}

TEST(Loader, NoTraceLineWithoutTheVariable) {
  auto result = runChild("BindTwice", {{"ZRPTI_ONLOAD_TRACE", std::nullopt}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "");
}

ZRPTI_CHILD(BindWithoutRuntime) {
  // No runtime is loaded in this child, so binding is expected to abort.
  zrpti::runtime();
  return 0;
}

TEST(Loader, AbortsWhenTheRuntimeIsNotLoaded) {
  auto result = runChild("BindWithoutRuntime");
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.termSignal, SIGABRT);
  EXPECT_EQ(result.err.rfind("zrtracer: Loading 'libzrruntime.so' failed, ", 0), 0u) << result.err;
}

ZRPTI_CHILD(BindRuntimeMissingSymbol) {
  // This runtime build lacks the zrProfilingSetParams entry point.
  if (!loadRuntime(ZRSIM_RUNTIME_NOPARAMS_PATH)) return 3;
  zrpti::runtime();
  return 0;
}

TEST(Loader, AbortsWhenAnEntryPointIsMissing) {
  auto result = runChild("BindRuntimeMissingSymbol");
  EXPECT_FALSE(result.exited) << result.err;
  EXPECT_EQ(result.termSignal, SIGABRT);
  EXPECT_EQ(result.err.rfind("zrtracer: symbol lookup 'zrProfilingSetParams' failed: \"", 0), 0u)
      << result.err;
}

}  // namespace
