/*
 * Turns fuzz bytes into a TraceInput (a filter document, packed activity records, the names they
 * point at and the valid length) and serves that input to the conversions through an activity
 * table. A Reader consumes the bytes front to back and gives zeros once they run out, so every
 * byte string decodes to something. decodeTraceInput picks a record kind per byte, fills the
 * record from the input, then overwrites its kind, times and names, and may cut the last record
 * short. traceInputApi stores the input in g_input for the walk and name lookup, so the input must
 * outlive the table's use.
 */
#include "trace_input.h"

#include <algorithm>
#include <cstring>

namespace zrpti::testing {
namespace {

// Set by traceInputApi and read by apiName, so only one input is served at a time.
const TraceInput* g_input = nullptr;  // the input traceInputApi's table serves

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
  bool done() const { return at_ == end_; }
  // Past the end this gives 0 without advancing, so choices read after the input ends take their
  // case 0.
  uint8_t byte() { return at_ < end_ ? *at_++ : 0; }
  // Fills `out` from the input; zeros once it ends.
  void fill(void* out, size_t size) {
    // n is what remains, capped at size; the tail of out is zeroed, so a 48-byte record with 10
    // bytes left gets 10 input bytes and 38 zeros.
    const size_t n = std::min(size, static_cast<size_t>(end_ - at_));
    if (n != 0) std::memcpy(out, at_, n);
    std::memset(static_cast<uint8_t*>(out) + n, 0, size - n);
    at_ += n;
  }
  uint64_t u64() {
    uint64_t v = 0;
    fill(&v, sizeof v);
    return v;
  }
  std::string text(size_t maxLength) {
    // Example: maxLength 48 and a byte of 100 give 100 % 49 = 2 wanted bytes, then capped by what
    // is left.
    const size_t wanted = byte() % (maxLength + 1);  // read before the rest is measured
    const size_t length = std::min(wanted, static_cast<size_t>(end_ - at_));
    std::string s(reinterpret_cast<const char*>(at_), length);
    at_ += length;
    // Keeps the text a consumer reading it as a C string would see.
    s.erase(std::find(s.begin(), s.end(), '\0'), s.end());  // a C string ends at NUL
    return s;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

// Names worth having beside random bytes.
const char* const kNames[] = {
    "_Z6vecAddPKfS0_Pfi",  // demangles
    "_Z9transposeILi32EEvPfPKfii",
    "_Zbroken",              // mangled, does not demangle
    "plain_kernel",          // not mangled
    "k\xC0\"\xED\xA0\x80z",  // not UTF-8: a bad lead before a quote, a surrogate
    "na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x98\x80 tab\there \"quoted\" back\\slash",
    "_Zq\xE2\x82",   // mangled, cut UTF-8 at the end
    "\x7F\x01\x1F",  // controls
};

// Below 128 picks a listed name (9 % 8 gives index 1); 128 and above reads up to 48 input bytes,
// with "_Z" prefixed when the choice is odd.
std::string pickName(Reader& in) {
  const uint8_t choice = in.byte();
  if (choice < 128) return kNames[choice % std::size(kNames)];
  std::string s = in.text(48);
  if (choice & 1) s = "_Z" + s;
  return s;
}

// Both raw values are read before the shape byte, so every case consumes the same input length.
void times(Reader& in, uint64_t& start, uint64_t& end) {
  const uint64_t a = in.u64();
  const uint64_t b = in.u64();
  switch (in.byte() % 5) {
    case 0:  // raw 64-bit values, end possibly before start
      start = a;
      end = b;
      break;
    case 1:  // epoch nanoseconds, as a real clock gives
      // The largest start plus the largest added end stays well below UINT64_MAX.
      start = 1'700'000'000'000'000'000ull + (a % 100'000'000'000'000'000ull);
      end = start + b % 10'000'000'000ull;
      break;
    case 2:  // small
      start = a % 100'000;
      end = start + b % 5000;
      break;
    case 3:  // ends before it starts
      start = 1'700'000'000'000'000'000ull + a % 1'000'000;
      // End lies 1 to 1000 below start.
      end = start - 1 - b % 1000;
      break;
    default:  // near the largest 64-bit value
      start = UINT64_MAX - a % 4096;
      end = UINT64_MAX - b % 4096;
      break;
  }
}

template <typename Record>
void put(TraceInput& out, const Record& r, size_t keep = sizeof(Record)) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  out.buffer.insert(out.buffer.end(), p, p + keep);
}

}  // namespace

size_t traceInputRecordSize(uint32_t kind) {
  // A nonzero convertedSize wins; markers use their struct size; any other kind steps 8 bytes,
  // matching the two words the default case writes.
  if (const size_t size = zrpti::tracetool::convertedSize(kind)) return size;
  return kind == ZRPTI_ACTIVITY_KIND_MARKER ? sizeof(ZRpti_ActivityMarker) : 8;
}

TraceInput decodeTraceInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  TraceInput out;

  // The filter: none, or a mode with lists of names the records may carry.
  const uint8_t filterChoice = in.byte();
  const char* const modes[] = {"whitelist", "blacklist", "Whitelist"};
  Json::Value filter(Json::objectValue);
  // A choice of 0 modulo 4 means no filter; 1 to 3 pick modes 0 to 2.
  const bool filtered = filterChoice % 4 != 0;
  if (filtered) filter["mode"] = modes[filterChoice % 4 - 1];

  // The last record appended may pass the offered size.
  while (!in.done() && out.buffer.size() < zrpti::tracetool::kBufferOfferedBytes) {
    const uint8_t choice = in.byte();
    // A cut needs the high bit of choice and a following 0xFF byte.
    const bool cut = in.done() ? false : (choice & 0x80) != 0 && in.byte() == 0xFF;
    switch (choice % 10) {
      case 0: {
        ZRpti_ActivityMemcpy r;
        in.fill(&r, sizeof r);
        r.kind = ZRPTI_ACTIVITY_KIND_MEMCPY;
        times(in, r.start, r.end);
        put(out, r, cut ? sizeof r / 2 : sizeof r);
        break;
      }
      case 1: {
        ZRpti_ActivityMemset r;
        in.fill(&r, sizeof r);
        r.kind = ZRPTI_ACTIVITY_KIND_MEMSET;
        times(in, r.start, r.end);
        put(out, r, cut ? sizeof r / 2 : sizeof r);
        break;
      }
      case 2:
      case 3: {
        ZRpti_ActivityAPI r;
        in.fill(&r, sizeof r);
        r.kind = ZRPTI_ACTIVITY_KIND_RUNTIME;
        // Ids stay 0 to 7 so they repeat; id 0 never gets a name, so its lookup gives null.
        r.cbid %= 8;
        times(in, r.start, r.end);
        // Each id is named once, on its first record.
        if (r.cbid != 0 && out.apiNames.count(r.cbid) == 0) {
          std::string name = in.byte() < 200 ? "zrApi" + std::to_string(r.cbid) : pickName(in);
          // Only some names join the filter, so filtered records both match and miss.
          if (filtered && (in.byte() & 1)) filter["runtime_api"].append(name);
          out.apiNames[r.cbid] = std::move(name);
        }
        put(out, r, cut ? sizeof r / 2 : sizeof r);
        break;
      }
      case 4:
      case 5: {
        ZRpti_ActivityKernel r;
        in.fill(&r, sizeof r);
        r.kind = choice & 0x40 ? ZRPTI_ACTIVITY_KIND_KERNEL : ZRPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
        times(in, r.start, r.end);
        if (in.byte() & 1) {
          // Queue, submit and complete times bracket the record: 20 and 10 before start, 10 after
          // end.
          r.queued = r.start - 20;
          r.submitted = r.start - 10;
          r.completed = r.end + 10;
        }
        if (in.byte() < 32) r.graphNodeId = 0;
        // The filled pointer holds input bytes, so it is cleared; the deque keeps earlier strings
        // in place as more are pushed, so earlier pointers stay valid.
        r.name = nullptr;
        if (in.byte() >= 16) {
          out.kernelNames.push_back(pickName(in));
          r.name = out.kernelNames.back().c_str();
        }
        if (filtered && (in.byte() & 1))
          filter["kernel"].append(zrpti::tracetool::finalKernelName(r.name, r.graphNodeId));
        put(out, r, cut ? sizeof r / 2 : sizeof r);
        break;
      }
      case 6: {
        ZRpti_ActivityGraphTrace r;
        in.fill(&r, sizeof r);
        r.kind =
            choice & 0x40 ? ZRPTI_ACTIVITY_KIND_INDIRECT_BUFFER : ZRPTI_ACTIVITY_KIND_GRAPH_TRACE;
        if (choice & 0x20) r.graphId = 0;
        times(in, r.start, r.end);
        put(out, r, cut ? sizeof r / 2 : sizeof r);
        break;
      }
      case 7: {  // skipped without a word, and markers, which have no conversion
        const uint32_t kind = choice & 0x40 ? 22 : ZRPTI_ACTIVITY_KIND_MARKER;
        // Kind 22 and markers are zeroed records of their walk size with only the kind set.
        std::vector<uint8_t> raw(traceInputRecordSize(kind), 0);
        std::memcpy(raw.data(), &kind, sizeof kind);
        out.buffer.insert(out.buffer.end(), raw.begin(), raw.end());
        break;
      }
      default: {  // any other kind, 8 bytes
        uint32_t words[2] = {static_cast<uint32_t>(in.byte()), 0};
        // Kinds with another walk size are replaced, so the 8-byte record and the walk agree.
        if (words[0] == 22 || words[0] == ZRPTI_ACTIVITY_KIND_MARKER ||
            traceInputRecordSize(words[0]) != 8)
          words[0] = 4;  // known kinds are made above; kind 4 has no conversion
        put(out, words);
        break;
      }
    }
    // A cut record must be last: the walk steps its full size.
    if (cut) break;
  }
  out.validSize = out.buffer.size();
  out.buffer.resize(out.buffer.size() + 16, 0);  // the walk reads a kind past a cut record
  // Unfiltered inputs keep a null filter.
  if (filtered) out.filter = filter;
  return out;
}

namespace {

// A null record starts at the buffer; otherwise the current kind decides the step, and a next at
// or past validSize ends the walk, as a cut record always does.
ZRptiResult walk(uint8_t* buffer, size_t validSize, ZRpti_Activity** record) {
  uint8_t* next = buffer;
  if (*record != nullptr) {
    auto* current = reinterpret_cast<uint8_t*>(*record);
    uint32_t kind = 0;
    // Copied, because records need not be aligned.
    std::memcpy(&kind, current, sizeof kind);
    next = current + traceInputRecordSize(kind);
  }
  if (next >= buffer + validSize) return ZRPTI_ERROR_MAX_LIMIT_REACHED;
  *record = reinterpret_cast<ZRpti_Activity*>(next);
  return ZRPTI_SUCCESS;
}

// Unknown ids give null with success, which the conversions turn into their unknown name.
ZRptiResult apiName(uint32_t, uint32_t cbid, const char** name) {
  auto it = g_input->apiNames.find(cbid);
  *name = it == g_input->apiNames.end() ? nullptr : it->second.c_str();
  return ZRPTI_SUCCESS;
}

}  // namespace

zrpti::tracetool::activity_api_t traceInputApi(const TraceInput& input) {
  g_input = &input;
  // Value-initialised, so every entry but the two set below stays empty.
  zrpti::tracetool::activity_api_t api{};
  api.getNextRecord = &walk;
  api.getApiName = &apiName;
  return api;
}

}  // namespace zrpti::testing
