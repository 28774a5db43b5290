// libFuzzer target for the image schema: the input is parsed as each of the
// nine messages. Whatever parses must serialise to exactly its encoded size,
// refuse an array one byte short, and parse back into a message that
// serialises to the same bytes (unknown fields included). A failed parse
// must leave nothing behind that crashes a later serialise. Anything else (a
// crash, a sanitizer report, a trap) is a finding.

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "profiler/zrpti_protobuf.pb.h"

namespace {

namespace pb = google::protobuf;

pb::Message const* const kMessages[] = {
    &zrpti::pbCounter::default_instance(),
    &zrpti::pbEventGroup::default_instance(),
    &zrpti::pbEventGroupSet::default_instance(),
    &zrpti::pbEventGroupSets::default_instance(),
    &zrpti::pbEventGroupDataImage::default_instance(),
    &zrpti::pbRangeDataImage::default_instance(),
    &zrpti::pbCounterDataImage::default_instance(),
    &zrpti::pbEventGroupDataPrefix::default_instance(),
    &zrpti::pbCounterDataPrefix::default_instance(),
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string Encode(pb::Message const& m) {
  std::size_t const size = m.ByteSizeLong();
  Check(size <= static_cast<std::size_t>(INT32_MAX));
  std::string bytes(size, '\0');
  Check(m.SerializeToArray(bytes.data(), static_cast<int>(size)));
  if (size > 0) {
    // The initialise path relies on a short array failing the call.
    std::string shorter(size - 1, '\0');
    Check(!m.SerializeToArray(shorter.data(), static_cast<int>(size - 1)));
  }
  return bytes;
}

void RoundTrip(pb::Message const& prototype, uint8_t const* data, int size) {
  std::unique_ptr<pb::Message> first(prototype.New());
  if (!first->ParseFromArray(data, size)) {
    // Whatever a failed parse left must still encode without harm.
    std::string rest(first->ByteSizeLong(), '\0');
    (void)first->SerializeToArray(rest.data(), static_cast<int>(rest.size()));
    return;
  }
  std::string const encoded = Encode(*first);

  std::unique_ptr<pb::Message> second(prototype.New());
  Check(second->ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
  Check(Encode(*second) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  // Invalid UTF-8 left by a failed parse is logged on serialise; keep quiet.
  static bool const quiet = (pb::SetLogHandler(nullptr), true);
  (void)quiet;
  // The parser takes an int length; a negative one aborts the process.
  if (size > static_cast<std::size_t>(INT32_MAX)) return 0;
  for (pb::Message const* prototype : kMessages) RoundTrip(*prototype, data, static_cast<int>(size));
  return 0;
}
