// A first range-profiler tool: collect hardware counters per range of work
// into counter-data images and write them to files.
//
// In order, it
//  1. picks counters by name from the library's catalogue;
//  2. builds the configuration (which counters in which pass) and the
//     counter-data prefix (how many counters of which domain each group holds)
//     as messages of the library's own protobuf schema;
//  3. sizes a counter-data image, zeroes it and lets the library write its
//     header;
//  4. profiles three kernel launches with automatic ranges: the runtime
//     replays each launch once per pass, and each launch becomes a range named
//     after its kernel;
//  5. profiles two ranges it pushes and pops itself, repeating its work once
//     per pass;
//  6. writes each image to a file and lists the ranges it holds.
//
// Usage: zrpti_range_profiler [OUTPUT_DIR]   (default: the working directory)
// Writes OUTPUT_DIR/kernel_ranges.bin and OUTPUT_DIR/user_ranges.bin; print
// them with zrpti-decode-image (scripts/decode-image in the source tree).
//
// The work runs on the simulated device of the runtime stand-in
// (zrplatform/zrsim.h): zrsimLaunchKernel stands for the application's kernel
// launches. Everything else is what a tool does on any device.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"

namespace {

namespace pb = google::protobuf;

// ---- 1. counters, picked by name -------------------------------------------------

// A catalogue event and the hardware counter it counts. A configuration names
// counters by their id within their hardware block; the library tells an
// event's domain but not that id, so the tool brings it.
struct wanted_t {
  const char* event;    // catalogue name
  const char* counter;  // hardware counter name, carried into the configuration
  uint32_t counterId;   // its id within the domain's block
  uint32_t pass;        // the pass that collects it
};

// Two passes, to show them: the CE counter is collected in a pass of its own.
// Counters of one domain in one pass form one group.
constexpr wanted_t kWanted[] = {
    {"active_warps", "AP_PERF_WAVES", 1, 0},
    {"inst_executed_control", "AP_PERF_INST_MISC", 17, 0},
    {"sm_cta_launched", "CE_PERF_SEND_RM_WORKGROUPS", 3, 1},
};

bool ok(ZRptiResult result, const char* what) {
  if (result == ZRPTI_SUCCESS) return true;
  const char* name = "?";
  zrptiGetResultString(result, &name);
  std::fprintf(stderr, "%s failed: %s\n", what, name);
  return false;
}

// The catalogue as the range profiler lists it: every counter name, each
// followed by a zero byte.
std::vector<std::string> catalogue() {
  ZRpti_Profiler_GetCounterAvailability_Params p{};
  p.structSize = ZRPTI_PROFILER_GET_COUNTER_AVAILABILITY_PARAMS_SIZE;
  if (!ok(zrptiProfilerGetCounterAvailability(&p), "counter availability")) return {};
  std::vector<char> names(p.counterAvailabilityImageSize);
  p.counterAvailabilityImage = names.data();
  if (!ok(zrptiProfilerGetCounterAvailability(&p), "counter availability")) return {};
  std::vector<std::string> out;
  for (size_t at = 0; at < names.size(); at += out.back().size() + 1) out.emplace_back(&names[at]);
  return out;
}

// The event domain that lists an event, or -1.
int64_t domainOf(const char* event) {
  uint32_t eventId = 0;
  if (!ok(zrptiEventGetIdFromName(0, event, &eventId), event)) return -1;
  uint32_t domains[32];
  size_t size = sizeof domains;
  if (!ok(zrptiDeviceEnumEventDomains(0, &size, domains), "event domains")) return -1;
  for (size_t d = 0; d < size / sizeof domains[0]; ++d) {
    uint32_t events[256];
    size_t eventsSize = sizeof events;
    if (zrptiEventDomainEnumEvents(domains[d], &eventsSize, events) != ZRPTI_SUCCESS) continue;
    uint32_t* end = events + eventsSize / sizeof events[0];
    if (std::find(events, end, eventId) != end) return domains[d];
  }
  return -1;
}

// ---- 2. messages of the library's schema -------------------------------------------
//
// libzrpti.so holds the schema's generated classes and registers them with
// the process's protobuf runtime when it loads. A tool linked with the same
// shared protobuf library finds the message types there and makes messages
// through reflection: no generated code and no second copy of the schema in
// the tool (a second copy of the generated classes aborts the process at
// load).

std::unique_ptr<pb::Message> newMessage(const char* type) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (d == nullptr) {
    std::fprintf(stderr,
                 "%s is not registered: is libzrpti.so loaded, and linked with this "
                 "protobuf library?\n",
                 type);
    return nullptr;
  }
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

const pb::FieldDescriptor* field(const pb::Message& m, const char* name) {
  const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
  if (f == nullptr) {
    std::fprintf(stderr, "%s has no field %s\n", m.GetTypeName().c_str(), name);
    std::abort();
  }
  return f;
}
pb::Message* add(pb::Message* m, const char* name) {
  return m->GetReflection()->AddMessage(m, field(*m, name));
}
void set(pb::Message* m, const char* name, uint32_t value) {
  m->GetReflection()->SetUInt32(m, field(*m, name), value);
}
void set(pb::Message* m, const char* name, const std::string& value) {
  m->GetReflection()->SetString(m, field(*m, name), value);
}

struct encoded_t {
  std::string config;  // a zrpti.pbEventGroupSets: set i is collected in pass i
  std::string prefix;  // a zrpti.pbCounterDataPrefix: one entry per group
};

// One group per domain and pass, in the order of kWanted.
bool buildConfig(encoded_t* out) {
  const std::vector<std::string> names = catalogue();
  auto config = newMessage("zrpti.pbEventGroupSets");
  auto prefix = newMessage("zrpti.pbCounterDataPrefix");
  if (!config || !prefix) return false;
  uint32_t passes = 0;
  for (const wanted_t& w : kWanted) passes = std::max(passes, w.pass + 1);
  for (uint32_t pass = 0; pass < passes; ++pass) {
    pb::Message* passSet = add(config.get(), "eventGroupSets");
    std::vector<std::pair<int64_t, pb::Message*>> groups;  // domain -> its group in this pass
    for (const wanted_t& w : kWanted) {
      if (w.pass != pass) continue;
      if (std::find(names.begin(), names.end(), w.event) == names.end()) {
        std::fprintf(stderr, "%s is not in the catalogue\n", w.event);
        return false;
      }
      const int64_t domain = domainOf(w.event);
      if (domain < 0) return false;
      auto g = std::find_if(groups.begin(), groups.end(),
                            [&](const auto& entry) { return entry.first == domain; });
      if (g == groups.end()) {
        pb::Message* group = add(passSet, "eventGroups");
        set(group, "domainId", static_cast<uint32_t>(domain));
        g = groups.insert(groups.end(), {domain, group});
      }
      pb::Message* counter = add(g->second, "counters");
      set(counter, "eventName", std::string(w.counter));
      set(counter, "eventId", w.counterId);
    }
    for (const auto& [domain, group] : groups) {
      pb::Message* entry = add(prefix.get(), "eventGroupDataPrefixs");
      set(entry, "domainId", static_cast<uint32_t>(domain));
      set(entry, "eventNum",
          static_cast<uint32_t>(
              group->GetReflection()->FieldSize(*group, field(*group, "counters"))));
    }
  }
  return config->SerializeToString(&out->config) && prefix->SerializeToString(&out->prefix);
}

// ---- 3. the counter-data image -------------------------------------------------------

constexpr uint32_t kMaxRanges = 8;
constexpr uint32_t kMaxRangeNameLength = 64;

// A zeroed image with its header. End-session writes its message from the
// first byte and says nothing of its length: a reader stops at the first zero
// byte where a field would begin, so the rest of the buffer must be zeros.
std::vector<uint8_t> newImage(const std::string& prefix) {
  ZRpti_Profiler_CounterDataImageOptions options{};
  options.structSize = ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE;
  options.counterDataPrefix = reinterpret_cast<const uint8_t*>(prefix.data());
  options.counterDataPrefixSize = prefix.size();
  options.maxNumRanges = kMaxRanges;
  options.maxNumRangeTreeNodes = kMaxRanges;
  options.maxRangeNameLength = kMaxRangeNameLength;

  ZRpti_Profiler_CounterDataImage_CalculateSize_Params size{};
  size.structSize = ZRPTI_PROFILER_COUNTER_DATA_IMAGE_CALCULATE_SIZE_PARAMS_SIZE;
  size.options = &options;
  if (!ok(zrptiProfilerCounterDataImageCalculateSize(&size), "image size")) return {};

  std::vector<uint8_t> image(size.counterDataImageSize, 0);
  ZRpti_Profiler_CounterDataImage_Initialize_Params init{};
  init.structSize = ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE;
  init.options = &options;
  init.counterDataImageSize = image.size();
  init.counterDataImage = image.data();
  if (!ok(zrptiProfilerCounterDataImageInitialize(&init), "image initialise")) return {};
  return image;
}

// ---- 4 and 5. sessions ------------------------------------------------------------------

bool beginSession(std::vector<uint8_t>& image, const std::string& config, ZRpti_ProfilerRange range,
                  ZRpti_ProfilerReplayMode replay) {
  ZRpti_Profiler_BeginSession_Params begin{};
  begin.structSize = ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE;
  begin.counterDataImageSize = image.size();
  begin.counterDataImage = image.data();
  begin.range = range;
  begin.replayMode = replay;
  begin.maxRangesPerPass = kMaxRanges;
  begin.maxLaunchesPerPass = kMaxRanges;
  if (!ok(zrptiProfilerBeginSession(&begin), "begin session")) return false;

  ZRpti_Profiler_SetConfig_Params set{};
  set.structSize = ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE;
  set.config = reinterpret_cast<const uint8_t*>(config.data());
  set.configSize = config.size();
  set.minNestingLevel = 1;  // user ranges at depth 1 are measured
  set.numNestingLevels = 1;
  return ok(zrptiProfilerSetConfig(&set), "set config");
}

bool enableProfiling() {
  ZRpti_Profiler_EnableProfiling_Params p{};
  p.structSize = ZRPTI_PROFILER_ENABLE_PROFILING_PARAMS_SIZE;
  return ok(zrptiProfilerEnableProfiling(&p), "enable profiling");
}

// Disables profiling (the runtime's hooks go) and writes every range into the
// image.
bool endSession() {
  ZRpti_Profiler_DisableProfiling_Params disable{};
  disable.structSize = ZRPTI_PROFILER_DISABLE_PROFILING_PARAMS_SIZE;
  ZRpti_Profiler_EndSession_Params end{};
  end.structSize = ZRPTI_PROFILER_END_SESSION_PARAMS_SIZE;
  return ok(zrptiProfilerDisableProfiling(&disable), "disable profiling") &&
         ok(zrptiProfilerEndSession(&end), "end session");
}

// Automatic ranges with kernel replay: the runtime runs each launch once per
// pass, and the launches become the ranges vecAdd0, reduce0 and vecAdd1.
bool kernelRanges(std::vector<uint8_t>& image, const std::string& config) {
  if (!beginSession(image, config, ZRPTI_RANGE_AUTO, ZRPTI_REPLAY_KERNEL) || !enableProfiling())
    return false;
  zrsimLaunchKernel(nullptr, "vecAdd", 1000);
  zrsimLaunchKernel(nullptr, "reduce", 400);
  zrsimLaunchKernel(nullptr, "vecAdd", 1000);
  return endSession();
}

bool pushRange(const char* name) {
  ZRpti_Profiler_PushRange_Params p{};
  p.structSize = ZRPTI_PROFILER_PUSH_RANGE_PARAMS_SIZE;
  p.rangeName = name;
  return ok(zrptiProfilerPushRange(&p), "push range");
}

bool popRange() {
  ZRpti_Profiler_PopRange_Params p{};
  p.structSize = ZRPTI_PROFILER_POP_RANGE_PARAMS_SIZE;
  return ok(zrptiProfilerPopRange(&p), "pop range");
}

// User ranges with user replay: the tool runs the same work once per pass,
// enabling that pass's counters first; each pass adds its groups to the
// ranges "load" and "solve".
bool userRanges(std::vector<uint8_t>& image, const std::string& config) {
  if (!beginSession(image, config, ZRPTI_RANGE_USER, ZRPTI_REPLAY_USER)) return false;
  for (bool allPasses = false; !allPasses;) {
    ZRpti_Profiler_BeginPass_Params begin{};
    begin.structSize = ZRPTI_PROFILER_BEGIN_PASS_PARAMS_SIZE;
    if (!ok(zrptiProfilerBeginPass(&begin), "begin pass") || !enableProfiling()) return false;

    if (!pushRange("load")) return false;
    zrsimLaunchKernel(nullptr, "vecAdd", 1000);
    if (!popRange() || !pushRange("solve")) return false;
    zrsimLaunchKernel(nullptr, "reduce", 400);
    zrsimLaunchKernel(nullptr, "reduce", 400);
    if (!popRange()) return false;

    ZRpti_Profiler_EndPass_Params end{};
    end.structSize = ZRPTI_PROFILER_END_PASS_PARAMS_SIZE;
    if (!ok(zrptiProfilerEndPass(&end), "end pass")) return false;
    allPasses = end.allPassesSubmitted != 0;
  }
  return endSession();
}

// ---- 6. the image, written and read back -------------------------------------------------

// Writes the whole buffer: the message and the zeros after it.
bool writeImage(const std::string& path, const std::vector<uint8_t>& image) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  if (out.flush()) return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

// The ranges come out in no fixed order: sort them by name.
void listRanges(const std::string& path, const std::vector<uint8_t>& image) {
  auto message = newMessage("zrpti.pbCounterDataImage");
  if (!message) return;
  pb::io::CodedInputStream in(image.data(), static_cast<int>(image.size()));
  message->MergePartialFromCodedStream(&in);  // stops at the first zero tag
  const pb::Reflection* r = message->GetReflection();
  const pb::FieldDescriptor* ranges = field(*message, "rangeDataImages");
  std::vector<std::string> names;
  for (int i = 0; i < r->FieldSize(*message, ranges); ++i) {
    const pb::Message& range = r->GetRepeatedMessage(*message, ranges, i);
    names.push_back(range.GetReflection()->GetString(range, field(range, "rangeName")));
  }
  std::sort(names.begin(), names.end());
  std::printf("%s:", path.c_str());
  for (const std::string& name : names) std::printf(" %s", name.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";

  ZRpti_Profiler_Initialize_Params init{};
  init.structSize = ZRPTI_PROFILER_INITIALIZE_PARAMS_SIZE;
  if (!ok(zrptiProfilerInitialize(&init), "initialise")) return 1;

  encoded_t encoded;
  if (!buildConfig(&encoded)) return 1;

  struct run_t {
    const char* file;
    bool (*profile)(std::vector<uint8_t>&, const std::string&);
  };
  for (const run_t& run :
       {run_t{"kernel_ranges.bin", kernelRanges}, run_t{"user_ranges.bin", userRanges}}) {
    std::vector<uint8_t> image = newImage(encoded.prefix);
    if (image.empty() || !run.profile(image, encoded.config)) return 1;
    const std::string path = dir + "/" + run.file;
    if (!writeImage(path, image)) return 1;
    listRanges(path, image);
  }

  ZRpti_Profiler_DeInitialize_Params deinit{};
  deinit.structSize = ZRPTI_PROFILER_DE_INITIALIZE_PARAMS_SIZE;
  return ok(zrptiProfilerDeInitialize(&deinit), "de-initialise") ? 0 : 1;
}
