// A program built against an installed copy by scripts/test-install, each
// way the README gives. It calls nothing of libzrpti.so or the runtime, so
// only the package's link flags make it load them, and it uses jsoncpp
// through zrpti_perf_counters.h, so the package must bring jsoncpp too.
#include <zrpti/zrpti.h>
#include <zrpti/zrpti_perf_counters.h>

int main(int argc, char**) {
  zrpti::profiler_records_t records(Json::arrayValue);
  records.append(argc);
  return records.size() == 1 ? 0 : 1;
}
