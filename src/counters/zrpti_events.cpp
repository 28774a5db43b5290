// Event groups: the Group class, the Context's single-group operations, the
// domain and event enumeration, and the attribute getters and setter.
#include "counters/zrpti_events.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "counters/zrpti_commands.h"
#include "counters/zrpti_expr.h"
#include "counters/zrpti_metrics.h"

namespace zrpti {
namespace {

constexpr char kLogSource[] = "zrpti_profiler";

// The most DPCs a read covers: the size of a DPC id list.
constexpr uint8_t kMaxDpcs = 8;
constexpr uint32_t kUnboundBoundCount = 4;

// ---- attribute value encodings ----

ZRptiResult writeU32(size_t* size, void* value, uint32_t v) {
  // Refuses any buffer smaller than four bytes; on success the size is cut to exactly four, even
  // when the caller offered more.
  if (*size < sizeof v) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
  }
  std::memcpy(value, &v, sizeof v);
  *size = sizeof v;
  return ZRPTI_SUCCESS;
}

// Cut to fit and NUL-terminated; a size of 0 has no room even for the NUL,
// so nothing is written and the size stays 0.
ZRptiResult writeString(size_t* size, void* value, const std::string& s) {
  if (*size == 0) return ZRPTI_SUCCESS;
  // The copy is the string plus its NUL or the buffer, whichever is shorter. With size 5 and
  // "abcdef", n is 5: five bytes are copied and the fifth becomes NUL, leaving "abcd". With size
  // 20, n is 7 and the whole string fits.
  const size_t n = std::min(*size, s.size() + 1);
  std::memcpy(value, s.c_str(), n);
  static_cast<char*>(value)[n - 1] = '\0';
  *size = n;
  return ZRPTI_SUCCESS;
}

// Writes the ids as one packed array of 32-bit values. The size is checked against the whole
// array, so a partial copy never happens.
ZRptiResult writeU32Array(size_t* size, void* value, const std::vector<uint32_t>& v) {
  const size_t bytes = v.size() * sizeof(uint32_t);
  if (*size < bytes) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
  }
  // An empty vector writes nothing, and the size comes back as 0.
  if (bytes != 0) std::memcpy(value, v.data(), bytes);
  *size = bytes;
  return ZRPTI_SUCCESS;
}

}  // namespace

// Shared by the Context and the attribute getters: logs and returns the generic parameter error.
ZRptiResult invalidParameter() {
  ZRPTI_LOG(4, "Invalid parameter!\n");
  return ZRPTI_ERROR_INVALID_PARAMETER;
}

ZRptiResult outOfMemory() {
  ZRPTI_LOG(4, "Out of memory!\n");
  return ZRPTI_ERROR_OUT_OF_MEMORY;
}

// ---- Group ---------------------------------------------------------------------

Group::Group(const Context::constEventMetricInfo* info, const EventDict* dict,
             uint32_t collectionMode)
    : conversion(info), mode(collectionMode), eventDict(dict), eventDomains(&info->eventDomain) {}

// Events are cleared under their mutex, like every other change to the map.
Group::~Group() {
  std::lock_guard<std::mutex> lock(eventsMutex);
  events.clear();
}

// The block type and counter limit are stored before the domain is published with a release store.
// A thread that acquire-loads the new domain therefore also sees the matching blockType and
// maxCounters.
void Group::bind(uint32_t domain, const block_t& block) {
  blockType = block.blockId;
  maxCounters = block.maxCounters;
  domainId.store(domain, std::memory_order_release);  // pairs with the acquire loads of readers
}

// Adds a named event in four steps: check its domain, resolve its expression text, reserve its
// hardware counters, then store it. Any refusal before the last step leaves the event map
// unchanged.
ZRptiResult Group::addEvent(const std::string& name) {
  // A duplicate name is reported as success and changes nothing.
  if (getEvent(name) != nullptr) {
    ZRPTI_LOG(1, "%s already exists in the current group!\n", name.c_str());
    return ZRPTI_SUCCESS;
  }
  uint32_t eventDomain = 0;
  // The event's domain comes from the conversion's name-to-domain map; a name missing there has no
  // valid id.
  if (!getDomainIdFromEventName(name, eventDomain)) return ZRPTI_ERROR_INVALID_EVENT_ID;
  const uint32_t domain = domainId.load(std::memory_order_acquire);
  // A bound group takes only events of its own domain. An unbound group takes any domain here,
  // because binding is done by the caller.
  if (eventDomain != domain && domain != kUnboundDomain) return ZRPTI_ERROR_NOT_COMPATIBLE;

  std::string text;
  bool basic = false;
  // A nonzero result means the name has no expression in the conversion tables.
  if (isBasicEvent(name, text, basic) != 0) {
    ZRPTI_LOG(4, "Invalid event name!\n");
    return ZRPTI_ERROR_INVALID_OPERATION;
  }
  // A basic event's text is itself a counter name, so it needs exactly one counter, with the id
  // taken from zrEventMap.
  if (basic) {
    const auto it = zrEventMap.find(text);
    if (it == zrEventMap.end()) {
      ZRPTI_LOG(4, "Invalid event expression!\n");
      return ZRPTI_ERROR_INVALID_OPERATION;
    }
    counter_t counter{text, it->second.counterId};
    // The counter slot is reserved before the event is stored. When the group is full, the event
    // is not added at all.
    if (!addKqEvent(counter)) {
      ZRPTI_LOG(1, "The current group events are full.\n");
      return ZRPTI_ERROR_MAX_LIMIT_REACHED;
    }
    // setEvent takes ownership of the raw pointer.
    setEvent(name, new BaseEvent(name, std::move(counter)));
    return ZRPTI_SUCCESS;
  }

  // A formula over counters: every name in it must be a basic event.
  auto expr = std::make_unique<Expr>(text, std::make_unique<EventExprCache>(eventDict));
  // init parses the text and throws exception_t on malformed input; that is reported as an invalid
  // operation.
  try {
    expr->init();
  } catch (const exception_t&) {
    ZRPTI_LOG(4, "Invalid expression!\n");
    return ZRPTI_ERROR_INVALID_OPERATION;
  }
  std::vector<const counter_t*> list;
  // Each variable must name a basic event in eventDict. GetCounters appends that event's counters,
  // so list gathers every counter the formula reads.
  for (const std::string& var : expr->vars()) {
    const auto it = eventDict->find(var);
    if (it == eventDict->end() || it->second == nullptr) {
      ZRPTI_LOG(4, "Invalid expression!\n");
      return ZRPTI_ERROR_INVALID_OPERATION;
    }
    it->second->GetCounters(list);
  }
  // All or nothing: either every new counter of the formula fits, or none is added and the event
  // is refused.
  if (!addKqEvent(list)) {
    ZRPTI_LOG(1, "The current group events are full.\n");
    return ZRPTI_ERROR_MAX_LIMIT_REACHED;
  }
  setEvent(name, new ExprEvent(name, list, std::move(expr)));
  return ZRPTI_SUCCESS;
}

// A counter already in the list counts as success and uses no slot. With maxCounters 4 and four
// counters held, re-adding a held name returns true, while any new name returns false.
bool Group::addKqEvent(const counter_t& counter) {
  std::lock_guard<std::mutex> lock(countersMutex);
  for (const counter_t& c : counters)
    if (c.name == counter.name) return true;
  if (counters.size() >= maxCounters) return false;
  counters.push_back(counter);
  return true;
}

// Collects only the counters not yet held, then adds them only if all of them fit. With
// maxCounters 4, three held and two missing, room is 1, so it returns false and adds nothing.
bool Group::addKqEvent(const std::vector<const counter_t*>& list) {
  std::lock_guard<std::mutex> lock(countersMutex);
  std::vector<const counter_t*> missing;
  for (const counter_t* c : list) {
    const bool present = std::any_of(counters.begin(), counters.end(),
                                     [&](const counter_t& have) { return have.name == c->name; });
    if (!present) missing.push_back(c);
  }
  // Written this way so room cannot wrap below zero when the list already holds maxCounters or
  // more.
  const size_t room = counters.size() >= maxCounters ? 0 : maxCounters - counters.size();
  if (room < missing.size()) return false;
  for (const counter_t* c : missing) counters.push_back(*c);
  return true;
}

// Only the event is dropped; the counters it reserved stay in the counter list, and configure
// still programs them.
ZRptiResult Group::removeEvent(const std::string& name) {
  std::lock_guard<std::mutex> lock(eventsMutex);
  const auto it = events.find(name);
  // An unknown name is reported as ZRPTI_ERROR_NOT_INITIALIZED, not as a parameter error.
  if (it == events.end()) return ZRPTI_ERROR_NOT_INITIALIZED;
  events.erase(it);  // a read that holds the event keeps it
  return ZRPTI_SUCCESS;
}

ZRptiResult Group::removeAllEvents() {
  std::lock_guard<std::mutex> lock(eventsMutex);
  events.clear();
  return ZRPTI_SUCCESS;
}

// Returns a shared reference, so the event stays alive for the caller even if it is removed from
// the map meanwhile.
std::shared_ptr<const Event> Group::getEvent(const std::string& name) {
  std::lock_guard<std::mutex> lock(eventsMutex);
  const auto it = events.find(name);
  return it == events.end() ? nullptr : it->second;
}

// Appends to names without clearing it first.
void Group::getEvent(std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(eventsMutex);
  for (const auto& [name, event] : events) names.push_back(name);
}

void Group::setEvent(const std::string& name, Event* event) {
  // Ownership is taken before locking. If the name is already present, the newcomer is deleted
  // when the last shared_ptr holding it is released.
  std::shared_ptr<const Event> owned(event);
  std::lock_guard<std::mutex> lock(eventsMutex);
  // An existing name is kept; the newcomer is not used.
  events.emplace(name, std::move(owned));
}

// Returns -1 when the conversion has no expression for the name. Otherwise it returns 0 with the
// expression in text, and basic is true when that text is itself a key of eventDict.
int Group::isBasicEvent(const std::string& name, std::string& text, bool& basic) const {
  const auto it = conversion->events.nameToExpr.find(name);
  if (it == conversion->events.nameToExpr.end()) return -1;
  text = it->second;
  basic = eventDict->count(text) != 0;
  return 0;
}

// Looks the name up in the conversion's eventDomain map, which the constructor took the address
// of.
bool Group::getDomainIdFromEventName(const std::string& name, uint32_t& domain) const {
  const auto it = eventDomains->find(name);
  if (it == eventDomains->end()) return false;
  domain = it->second;
  return true;
}

// Used by enableHeldGroup to refuse an empty group before the block is programmed.
bool Group::empty() {
  std::lock_guard<std::mutex> lock(eventsMutex);
  return events.empty();
}

size_t Group::getEventCount() {
  std::lock_guard<std::mutex> lock(eventsMutex);
  return events.size();
}

// The highest instance index of the group's domain: 4 instances give 3. A domain with no block
// entry gives -1.
int Group::getMaxBlockId() const {
  const auto it = domainIdToBlockMap.find(domainId.load(std::memory_order_acquire));
  return (it == domainIdToBlockMap.end() ? 0 : it->second.instanceCount) - 1;
}

// Profiling only instance 0 always reads 1 instance. Profiling all reads the domain's bound
// instance count, or kUnboundBoundCount when the domain has no block entry.
uint32_t Group::getBloundInstanceCount() const {
  if (profileAll.load(std::memory_order_relaxed) == 0) return 1;
  const auto it = domainIdToBlockMap.find(domainId.load(std::memory_order_acquire));
  if (it == domainIdToBlockMap.end()) {
    ZRPTI_LOG(4, "Invalid evnetDomainID!\n");
    return kUnboundBoundCount;
  }
  return it->second.boundInstanceCount;
}

// Fills the caller's count and ids for the group's current domain.
ZRptiResult Group::getDpcId(uint8_t* count, uint8_t* ids) const {
  if (!getDpcIdGlobal(domainId.load(std::memory_order_acquire), count, ids)) {
    ZRPTI_LOG(4, "Invalid evnetDomainID!\n");
    return ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID;
  }
  return ZRPTI_SUCCESS;
}

// info.ids must hold list.size() entries; every caller builds CounterInfo from the same list.
void Group::constructConfigEventProp(const std::vector<counter_t>& list, uint32_t profileAllFlag,
                                     CounterInfo& info, _zrProfilerConfigProp& prop) const {
  ZRPTI_LOG(1, "configure block:%d\n", static_cast<int>(blockType));
  for (size_t i = 0; i < list.size(); ++i) {
    info.ids[i] = list[i].id;
    ZRPTI_LOG(1, "\teventName(%s) eventId(%d)\n", list[i].name.c_str(),
              static_cast<int>(list[i].id));
  }
  // 1 -> 0xFF (every instance), 0 -> 0 (instance 0). The event-group path
  // leaves domainId 0.
  const auto instance = static_cast<uint8_t>(-static_cast<int32_t>(profileAllFlag));
  // The DPC given here is a placeholder that configure overwrites for each target before
  // submitting.
  prop = BlockProgrammer::configProp(BlockProgrammer::kAllDpcs, instance, info.ids.get(),
                                     list.size(), 0, blockType);
}

// The read's values land in info.values, which getCounter later reads through prop.
void Group::constructGetEventProp(uint8_t dpc, uint8_t instance, const std::vector<counter_t>& list,
                                  CounterInfo& info, _zrProfilerGetProp& prop) const {
  for (size_t i = 0; i < list.size(); ++i) info.ids[i] = list[i].id;
  prop = BlockProgrammer::getProp(dpc, instance, info.ids.get(), list.size(), info.values.get(),
                                  blockType);
}

void Group::constructControlEventProp(_zrProfilerControlProp& prop) const {
  prop = BlockProgrammer::controlProp(blockType);
}

// Programs the block on every DPC target with the counters reserved so far.
void Group::configure() {
  std::vector<counter_t> list;
  {
    std::lock_guard<std::mutex> lock(countersMutex);
    // The list is copied under the counters mutex, so command submission happens outside it.
    list = counters;
  }
  CounterInfo info(list.size());
  _zrProfilerConfigProp prop{};
  constructConfigEventProp(list, profileAll.load(std::memory_order_relaxed), info, prop);
  const BlockProgrammer::dpc_targets_t targets =
      BlockProgrammer::configTargets(*Context::getInstance());
  // One config command per target; the property block is shared, and only its DPC field changes.
  for (uint8_t t = 0; t < targets.count; ++t) {
    prop.dpc = targets.dpcs[t];
    ConfigCommand(prop).submit();
  }
}

void Group::enable() {
  _zrProfilerControlProp prop{};
  constructControlEventProp(prop);
  EnableCommand(prop).submit();
  // The flag is raised only after the enable command is submitted, so a reader that sees 1 finds
  // the block already started.
  enabled.store(1, std::memory_order_release);  // pairs with the readers' acquire loads
}

void Group::disable() {
  _zrProfilerControlProp prop{};
  constructControlEventProp(prop);
  DisableCommand(prop).submit();
  // The flag is cleared after the block is stopped, so readEvent refuses from that point on.
  enabled.store(0, std::memory_order_release);
}

// Clears the block's counters without changing the enabled flag.
void Group::reset() {
  _zrProfilerControlProp prop{};
  constructControlEventProp(prop);
  ResetCommand(prop).submit();
}

void Group::setCollectMode() {
  // The mode was fixed at creation from the context's table entry.
  SetEventModeCommand({blockType, mode.load(std::memory_order_relaxed)}).submit();
}

// Builds a fresh DPC list and fresh scratch arrays for a single-instance read; readEvent instead
// shares them across all its instances.
uint64_t Group::read(const Event* event, uint8_t instance, const std::vector<counter_t>& list) {
  dpc_list_t dpcs;
  fetchDpcs(dpcs);
  CounterInfo info(list.size());
  return readOn(event, instance, list, dpcs, info);
}

void Group::fetchDpcs(dpc_list_t& dpcs) const {
  // count starts at the capacity of ids. A failed lookup is only logged, and the read goes on with
  // whatever count the call left.
  dpcs.count = kMaxDpcs;
  if (!getDpcIdGlobal(domainId.load(std::memory_order_acquire), &dpcs.count, dpcs.ids))
    ZRPTI_LOG(4, "Invalid evnetDomainID!\n");
}

// Issues one read per DPC and sums the event's value over them. The kMaxDpcs bound keeps the index
// inside ids even if count is larger.
uint64_t Group::readOn(const Event* event, uint8_t instance, const std::vector<counter_t>& list,
                       const dpc_list_t& dpcs, CounterInfo& info) {
  uint64_t sum = 0;  // wraps, as the hardware's own sums do
  for (uint8_t d = 0; d < dpcs.count && d < kMaxDpcs; ++d) {
    _zrProfilerGetProp prop{};
    constructGetEventProp(dpcs.ids[d], instance, list, info, prop);
    // Values are zeroed before each read, so a slot the command leaves untouched contributes 0
    // rather than the previous DPC's value.
    std::fill_n(info.values.get(), list.size(), uint64_t{0});
    ReadCommand(&prop).submit();
    sum += getCounter(event, list, prop);
  }
  return sum;
}

// Turns one DPC's read record into the event's value. A record with no counters, no matching
// counter or a missing own counter aborts the process rather than returning a value.
uint64_t Group::getCounter(const Event* event, const std::vector<counter_t>& list,
                           const _zrProfilerGetProp& record) const {
  if (record.counterCount == 0) {
    ZRPTI_LOG(4, "eventCounter empty!\n");
    std::abort();
  }
  // Counter name -> value of the read: for each id read, the first counter
  // of the list with that id; a later equal name overwrites.
  const auto counterOf = [&](uint32_t i) -> const counter_t* {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const counter_t& c) { return c.id == record.counterIds[i]; });
    return it == list.end() ? nullptr : &*it;
  };
  // An expression event evaluates its formula over a name-to-value table built from this record.
  if (const Expr* expr = event->GetExpr()) {
    std::map<std::string, unsigned long> values;
    for (uint32_t i = 0; i < record.counterCount; ++i)
      if (const counter_t* c = counterOf(i)) values[c->name] = record.values[i];
    if (values.empty()) {
      ZRPTI_LOG(4, "eventCounter empty!\n");
      std::abort();
    }
    const Args args(&values);
    // Eval may throw exception_t, for example on a malformed tree; readEvent catches it and
    // reports an invalid operation.
    return metricValueToUint64(expr->root()->Eval(args));
  }
  // One counter: look its value up without building the table.
  const counter_t* own = nullptr;
  // A BaseEvent carries its counter directly. Any other non-expression event uses the first
  // counter it reports.
  if (const auto* base = dynamic_cast<const BaseEvent*>(event)) {
    own = &base->counter;
  } else {
    std::vector<const counter_t*> counters;
    event->GetCounters(counters);
    if (!counters.empty()) own = counters.front();
  }
  // any records that at least one read id matched the list; found records that the event's own
  // counter was among them. When several match, the last one wins.
  bool any = false;
  bool found = false;
  uint64_t value = 0;
  for (uint32_t i = 0; i < record.counterCount; ++i) {
    const counter_t* c = counterOf(i);
    if (c == nullptr) continue;
    any = true;
    if (own != nullptr && c->name == own->name) {
      value = record.values[i];
      found = true;
    }
  }
  if (!any) {
    ZRPTI_LOG(4, "eventCounter empty!\n");
    std::abort();
  }
  if (!found) {
    ZRPTI_LOG(4, "Invalid event name!\n");
    std::abort();
  }
  return value;
}

// Reads the named event for instances 0 to count-1 into out, which must hold count values. It is
// refused unless the group is enabled.
ZRptiResult Group::readEvent(const std::string& name, uint8_t count, uint64_t* out) {
  if (enabled.load(std::memory_order_acquire) != 1) {
    ZRPTI_LOG(4, "EventGroup is disabled!\n");
    return ZRPTI_ERROR_INVALID_OPERATION;
  }
  if (out == nullptr) {
    ZRPTI_LOG(4, "Invalid parameter! counter == nullptr \n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  // Under the events mutex only long enough to take the event: the reference
  // keeps it alive (and unchanged) should another thread disable the group
  // and remove the event meanwhile.
  const std::shared_ptr<const Event> event = getEvent(name);
  // The event is looked up by name only after the enabled test, so a disabled group reports
  // disabled even for an unknown name.
  if (event == nullptr) {
    ZRPTI_LOG(4, "Invalid parameter! The event name (%s) does not exist in the current group\n",
              name.c_str());
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  std::vector<const counter_t*> refs;
  event->GetCounters(refs);
  std::vector<counter_t> list;
  list.reserve(refs.size());
  // Counters are copied by value, so the read does not depend on the event's own storage.
  for (const counter_t* c : refs) list.push_back(*c);
  // The DPC list and the scratch arrays serve every instance of this read.
  dpc_list_t dpcs;
  fetchDpcs(dpcs);
  CounterInfo info(list.size());
  try {
    for (uint32_t i = 0; i < count; ++i)
      out[i] = readOn(event.get(), static_cast<uint8_t>(i), list, dpcs, info);
  } catch (const exception_t& e) {
    ZRPTI_LOG(4, "Invalid expression! %s\n", e.what());
    return ZRPTI_ERROR_INVALID_OPERATION;
  }
  return ZRPTI_SUCCESS;
}

// k is the number of whole ids in idsSize; trailing bytes are ignored. With 2 instances and
// idsSize 12, k is 3 and 48 bytes are needed, so a size of 40 is refused.
ZRptiResult checkReadAllSizes(size_t instances, size_t idsSize, size_t size, size_t& k) {
  k = idsSize / sizeof(uint32_t);
  // Both sizes are the caller's: a product past 64 bits is refused, never
  // wrapped to a small one that would pass.
  size_t bytes = 0;
  if (__builtin_mul_overflow(instances, k, &bytes) ||
      __builtin_mul_overflow(bytes, sizeof(uint64_t), &bytes) || bytes > size) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
  }
  return ZRPTI_SUCCESS;
}

// ---- Context: single groups ----------------------------------------------------------

bool Context::eventIdToName(uint32_t id, std::string& name) const {
  // False when no conversion is loaded or the id has no name.
  return conversion != nullptr && conversion->events.getNameFromId(id, name);
}

ZRptiResult Context::checkReadEventArgs(ZRpti_ReadEventFlags flags, uint32_t id, const size_t* size,
                                        const uint64_t* values, std::string& name) const {
  // Only flags equal to 0 are accepted.
  if (values == nullptr || flags != 0 || size == nullptr) return invalidParameter();
  // A missing conversion is treated as fatal here, unlike the paths that return
  // ZRPTI_ERROR_NOT_INITIALIZED.
  if (conversion == nullptr) {
    ZRPTI_LOG(4, "Internal error!\n");
    std::abort();
  }
  if (!eventIdToName(id, name)) {
    ZRPTI_LOG(4, "Invalid ZRpti_EventID!\n");
    return ZRPTI_ERROR_INVALID_EVENT_ID;
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::checkReadAllEventArgs(const void* handle, ZRpti_ReadEventFlags flags,
                                           const size_t* size, const uint64_t* values,
                                           const size_t* idsSize, const uint32_t* ids,
                                           const size_t* numRead) const {
  // Every pointer must be present and flags must be 0 before the group is even looked up.
  if (handle == nullptr || size == nullptr || values == nullptr || idsSize == nullptr ||
      ids == nullptr || numRead == nullptr || flags != 0) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  if (conversion == nullptr) {
    ZRPTI_LOG(4, "Invalid conversion!\n");
    return ZRPTI_ERROR_NOT_INITIALIZED;
  }
  return ZRPTI_SUCCESS;
}

// Maps each event name of the group to its id. The first name without an id fails the whole call,
// leaving ids partly filled.
bool Context::groupEventIds(Group* group, std::vector<uint32_t>& ids) const {
  std::vector<std::string> names;
  group->getEvent(names);
  for (const std::string& name : names) {
    if (conversion == nullptr) return false;
    const auto it = conversion->events.nameToId.find(name);
    if (it == conversion->events.nameToId.end()) return false;
    ids.push_back(it->second);
  }
  return true;
}

// Takes groupsMutex for the lookup; the shared result keeps the group alive after the lock is
// released.
std::shared_ptr<Group> Context::findGroup(const void* handle) {
  std::lock_guard<std::mutex> lock(groupsMutex);
  return findGroupLocked(handle);
}

namespace {

// By address only: the handle is never dereferenced before it is found.
template <typename List>
auto listedAt(List& groups, const void* handle) {
  // Compares each listed group's address with the handle; an unlisted handle gives the end
  // iterator.
  return std::find_if(groups.begin(), groups.end(),
                      [&](const std::shared_ptr<Group>& g) { return g.get() == handle; });
}

}  // namespace

// The caller must already hold groupsMutex.
std::shared_ptr<Group> Context::findGroupLocked(const void* handle) const {
  const auto it = listedAt(groups, handle);
  return it == groups.end() ? nullptr : *it;
}

ZRptiResult Context::invalidGroup() {
  ZRPTI_LOG(4, "Invalid EventGroup!\n");
  return ZRPTI_ERROR_INVALID_PARAMETER;
}

// On failure held is left null and the invalid-group error is returned.
ZRptiResult Context::liveGroup(const void* handle, std::shared_ptr<Group>& held) {
  held = findGroup(handle);
  return held == nullptr ? invalidGroup() : ZRPTI_SUCCESS;
}

ZRptiResult Context::stillLiveLocked(const void* handle, const std::shared_ptr<Group>& held) const {
  // Fails when held is null or the handle no longer maps to this same group, for example when it
  // was destroyed between the first lookup and taking the lock.
  return held == nullptr || findGroupLocked(handle) != held ? invalidGroup() : ZRPTI_SUCCESS;
}

std::multimap<ZRctx_st*, std::pair<uint32_t, void**>>::iterator Context::contextEntryOf(
    const Group* group) {
  // Finds the context entry whose cell points at the group. Entries whose cell is still null are
  // skipped.
  return std::find_if(contextTable.begin(), contextTable.end(), [&](const auto& e) {
    return e.second.second != nullptr && *e.second.second == group;
  });
}

// The group and its replay flag are read under one lock, so both describe the same moment.
Context::held_group_t Context::holdGroup(const void* handle) {
  std::lock_guard<std::mutex> lock(groupsMutex);
  held_group_t held{findGroupLocked(handle)};
  held.replay = held.group != nullptr && isReplayModeLocked(held.group.get());
  return held;
}

// Called under groupsMutex. It returns the listed reference so the group can be destroyed later,
// outside that lock.
std::shared_ptr<Group> Context::deleteEventGroup(const Group* group) {
  const auto it = listedAt(groups, group);
  if (it == groups.end()) return nullptr;
  std::shared_ptr<Group> listed = std::move(*it);
  groups.erase(it);
  return listed;
}

void Context::markDomain(uint32_t domain, domainProfilingStatus status) {
  // Only domains that have events have a status; an unbound group's domain
  // must not appear as a new one.
  const auto it = domainStatus.find(domain);
  // A domain with no status entry is left untouched rather than inserted.
  if (it != domainStatus.end()) it->second = status;
}

// Takes the groups by value: the last references are dropped at the end, after both locks are
// released.
void Context::retireGroups(std::vector<std::shared_ptr<Group>> retired) {
  if (retired.empty()) return;
  {
    // Out of the runtime's enable list too: a launch's cost follows it.
    std::lock_guard<std::mutex> lock(groupsMutex);
    // The replay registrations are withdrawn under groupsMutex, before the buffers are touched.
    withdrawReplayRegistrationsLocked(retired);
  }
  {
    // A buffer is keyed by the group's address: drop it while the group
    // still holds that address, so no later group can inherit it.
    std::lock_guard<std::mutex> lock(bufferMutex);
    for (const std::shared_ptr<Group>& g : retired) replayBuffers.erase(g.get());
  }
  retired.clear();  // outside bufferMutex: ~Group takes the events mutex
}

// Frees every set record, each set's group array, the malloc'd handle cells, and finally the
// listed groups.
void Context::releaseEventGroups() {
  for (auto& [ctx, record] : groupSetTable) {
    if (record == nullptr) continue;
    // A record whose sets pointer is null has no per-set arrays to free.
    for (uint32_t s = 0; s < record->numSets && record->sets != nullptr; ++s)
      delete[] record->sets[s].eventGroups;
    delete[] record->sets;
    delete record;
  }
  groupSetTable.clear();
  // The cells came from malloc in eventGroupCreate, so they are released with free.
  for (auto& [ctx, entry] : contextTable) std::free(entry.second);
  contextTable.clear();
  groups.clear();
}

// Creates a group for the context and hands its address back as the handle. Every later call finds
// the group by comparing against that address.
ZRptiResult Context::eventGroupCreate(ZRctx_st* ctx, void** out, uint32_t flags) {
  if (ctx == nullptr) return ZRPTI_ERROR_INVALID_CONTEXT;
  if (out == nullptr || flags != 0) return ZRPTI_ERROR_INVALID_PARAMETER;
  if (conversion == nullptr) {
    ZRPTI_LOG(4, "Internal error!\n");
    std::abort();
  }
  std::lock_guard<std::mutex> lock(groupsMutex);
  const auto found = contextTable.find(ctx);
  // The collection mode comes from the context's existing entry; a context seen for the first time
  // uses 1.
  const uint32_t mode = found != contextTable.end() ? found->second.first : 1;
  auto group = std::make_shared<Group>(conversion.get(), &eventDict, mode);
  // The library's own cell: the caller's variable may go out of scope or be
  // overwritten while the group lives.
  auto** cell = static_cast<void**>(std::malloc(sizeof(void*)));
  // Allocation failure of the cell ends the process.
  if (cell == nullptr) std::abort();
  *cell = group.get();
  // An entry whose cell slot is empty is reused. Otherwise a new entry is added, so one context
  // may own several groups.
  if (found != contextTable.end() && found->second.second == nullptr) {
    found->second.second = cell;
  } else {
    contextTable.emplace(ctx, std::make_pair(mode, cell));
  }
  *out = group.get();
  groups.push_back(std::move(group));
  ZRPTI_LOG(1, "EventGroup(%p) created successfully!\n", static_cast<void*>(out));
  return ZRPTI_SUCCESS;
}

// Unlisting, set removal and freeing the cell happen under groupsMutex. The group itself is
// retired afterwards, because retireGroups takes that mutex again.
ZRptiResult Context::eventGroupDestroy(void* handle) {
  if (handle == nullptr) return invalidParameter();
  std::shared_ptr<Group> listed;
  {
    std::lock_guard<std::mutex> lock(groupsMutex);
    const std::shared_ptr<Group> group = findGroupLocked(handle);
    if (group == nullptr) return invalidGroup();
    const auto entry = contextEntryOf(group.get());
    if (entry == contextTable.end()) return ZRPTI_SUCCESS;
    // An enabled group cannot be destroyed; it must be disabled first.
    if (group->enabled.load(std::memory_order_acquire) == 1) {
      ZRPTI_LOG(4, "EventGroup is enable!\n");
      return ZRPTI_ERROR_INVALID_OPERATION;
    }
    listed = deleteEventGroup(group.get());
    dropFromSets(group.get());
    // The cell is freed before its entry is erased, so the only pointer to it goes at the same
    // time.
    std::free(entry->second.second);
    contextTable.erase(entry);
  }
  ZRPTI_LOG(1, "EventGroup(%p) destroy successfully!\n", handle);
  retireGroups({std::move(listed)});
  return ZRPTI_SUCCESS;
}

namespace {

// The checks every add and remove makes first; 0 when the group may change,
// with the group held in `group`.
ZRptiResult checkChangeable(Context& c, void* handle, std::shared_ptr<Group>& group) {
  // Null handle, unlisted group, enabled group and missing conversion are refused, in that order.
  if (handle == nullptr) return invalidParameter();
  if (const ZRptiResult r = c.liveGroup(handle, group); r != ZRPTI_SUCCESS) return r;
  if (group->enabled.load(std::memory_order_acquire) == 1) {
    ZRPTI_LOG(4, "EventGroup is enable!\n");
    return ZRPTI_ERROR_INVALID_OPERATION;
  }
  if (c.conversion == nullptr) {
    ZRPTI_LOG(4, "Invalid conversion!\n");
    return ZRPTI_ERROR_NOT_INITIALIZED;
  }
  return ZRPTI_SUCCESS;
}

// checkChangeable, then the name of the event to add or remove.
ZRptiResult checkChangeable(Context& c, void* handle, uint32_t id, std::shared_ptr<Group>& group,
                            std::string& name) {
  if (const ZRptiResult r = checkChangeable(c, handle, group); r != ZRPTI_SUCCESS) return r;
  if (!c.eventIdToName(id, name)) {
    ZRPTI_LOG(4, "Invalid event id!\n");
    return ZRPTI_ERROR_INVALID_EVENT_ID;
  }
  return ZRPTI_SUCCESS;
}

}  // namespace

// The first event added binds the group to that event's domain and block. Later adds must match
// it, and addEvent checks that.
ZRptiResult Context::eventGroupAddEvent(void* handle, uint32_t id) {
  std::shared_ptr<Group> group;
  std::string name;
  if (const ZRptiResult r = checkChangeable(*this, handle, id, group, name); r != ZRPTI_SUCCESS)
    return r;
  if (group->domainId.load(std::memory_order_acquire) == kUnboundDomain) {
    std::lock_guard<std::mutex> lock(groupsMutex);
    // The second test under groupsMutex makes sure two concurrent first adds bind only once.
    if (group->domainId.load(std::memory_order_relaxed) == kUnboundDomain) {
      const auto d = conversion->eventDomain.find(name);
      // A name missing from eventDomain binds to domain 0; a domain with no block entry aborts.
      const uint32_t domain = d == conversion->eventDomain.end() ? 0 : d->second;
      const auto block = domainIdToBlockMap.find(domain);
      if (block == domainIdToBlockMap.end()) {
        ZRPTI_LOG(4, "Invalid domainId!\n");
        std::abort();
      }
      group->bind(domain, block->second);
    }
  }
  // Runs outside groupsMutex; addEvent takes only the group's own mutexes.
  return group->addEvent(name);
}

ZRptiResult Context::eventGroupRemoveEvent(void* handle, uint32_t id) {
  std::shared_ptr<Group> group;
  std::string name;
  if (const ZRptiResult r = checkChangeable(*this, handle, id, group, name); r != ZRPTI_SUCCESS)
    return r;
  // Counters reserved for the event stay in the group's counter list.
  return group->removeEvent(name);
}

ZRptiResult Context::eventGroupRemoveAllEvents(void* handle) {
  std::shared_ptr<Group> group;
  if (const ZRptiResult r = checkChangeable(*this, handle, group); r != ZRPTI_SUCCESS) return r;
  return group->removeAllEvents();
}

// A replay-mode group is only registered with the runtime here; a normal group is programmed and
// started at once.
ZRptiResult Context::enableEventGroup(void* handle) {
  if (handle == nullptr) return invalidParameter();
  const held_group_t held = holdGroup(handle);
  if (held.replay) {
    // The runtime drives the group around each launch; nothing is enabled here.
    std::lock_guard<std::mutex> lock(groupsMutex);
    if (const ZRptiResult r = stillLiveLocked(handle, held.group); r != ZRPTI_SUCCESS) return r;
    // The registration happens while the group is confirmed live under groupsMutex, so a destroyed
    // handle is never registered.
    registerReplayHooks({handle});
    return ZRPTI_SUCCESS;
  }
  return enableHeldGroup(handle, held.group);
}

// Programs and starts the group's block, then marks its domain busy. A busy domain refuses every
// other group, so only one enabled group drives a domain at a time.
ZRptiResult Context::enableHeldGroup(void* handle, const std::shared_ptr<Group>& group,
                                     uint64_t holder) {
  if (group == nullptr) return invalidGroup();
  // The empty test runs before groupsMutex is taken, because empty locks the events mutex.
  if (group->empty()) {
    ZRPTI_LOG(4, "eventGroup empty!\n");
    return ZRPTI_ERROR_NOT_READY;
  }
  std::lock_guard<std::mutex> lock(groupsMutex);
  // Destroyed meanwhile: refused like any other dead handle.
  if (const ZRptiResult r = stillLiveLocked(handle, group); r != ZRPTI_SUCCESS) return r;
  const uint32_t domain = group->domainId.load(std::memory_order_acquire);
  if (getDomainStatus(domain) == domainProfilingStatus::busy) return ZRPTI_ERROR_NOT_COMPATIBLE;
  // Some domains are refused when running on a virtual function device.
  if (refusedOnVf(domain) && isVfDev() != 0) {
    ZRPTI_LOG(4, "in vf mode, do not support config CE/L2A/L2C/L2X perf counter!\n");
    return ZRPTI_ERROR_INVALID_OPERATION;
  }
  // Order matters: the block is configured before it is enabled, and the collection mode is set
  // after that.
  group->configure();
  group->enable();
  group->replayHolder = holder;  // before anything else can fail
  group->setCollectMode();
  // Only after every step has been submitted is the domain marked busy.
  markDomain(domain, domainProfilingStatus::busy);
  return ZRPTI_SUCCESS;
}

// A replay group is disabled by the runtime's hook, so here it reports success and does nothing.
ZRptiResult Context::disableEventGroup(void* handle) {
  if (handle == nullptr) return invalidParameter();
  const held_group_t held = holdGroup(handle);
  if (held.replay) return ZRPTI_SUCCESS;  // the runtime's disable hook does it
  return disableHeldGroup(handle, held.group);
}

// With a holder given, only the group whose replayHolder matches is stopped; any other holder is a
// successful no-op.
ZRptiResult Context::disableHeldGroup(void* handle, const std::shared_ptr<Group>& group,
                                      std::optional<uint64_t> holder) {
  std::lock_guard<std::mutex> lock(groupsMutex);
  if (const ZRptiResult r = stillLiveLocked(handle, group); r != ZRPTI_SUCCESS) return r;
  if (holder && group->replayHolder != *holder) return ZRPTI_SUCCESS;
  // No enabled test: the command stops the whole block, whoever enabled it.
  group->disable();
  group->replayHolder = 0;
  // The domain is freed so another group may be enabled on it.
  markDomain(group->domainId.load(std::memory_order_acquire), domainProfilingStatus::free);
  return ZRPTI_SUCCESS;
}

// Resets the counters of the group's block type. The domain must be busy, meaning some group is
// enabled on it.
ZRptiResult Context::resetAllEvent(void* handle) {
  if (handle == nullptr) return invalidParameter();
  if (conversion == nullptr) {
    ZRPTI_LOG(4, "Invalid conversion!\n");
    return ZRPTI_ERROR_NOT_INITIALIZED;
  }
  std::shared_ptr<Group> group;
  if (const ZRptiResult r = liveGroup(handle, group); r != ZRPTI_SUCCESS) return r;
  const uint32_t domain = group->domainId.load(std::memory_order_acquire);
  uint32_t blockType = 0;
  if (const ZRptiResult r = getBlockTypeFromEventDomainID(domain, blockType); r != ZRPTI_SUCCESS)
    return r;
  {
    std::lock_guard<std::mutex> lock(groupsMutex);
    // A free domain means nothing is counting, so the reset is refused.
    if (getDomainStatus(domain) == domainProfilingStatus::free) return ZRPTI_ERROR_NOT_INITIALIZED;
  }
  // groupsMutex is released first: it never nests with perfMutex.
  std::lock_guard<std::mutex> lock(perfMutex);
  ResetCommand(BlockProgrammer::controlProp(blockType)).submit();
  return ZRPTI_SUCCESS;
}

// The handle is not checked here: a null or unknown handle yields a null group, which the read
// paths refuse as an invalid group.
ZRptiResult Context::readEvent(void* handle, ZRpti_ReadEventFlags flags, uint32_t id, size_t* size,
                               uint64_t* values) {
  const held_group_t held = holdGroup(handle);
  if (held.replay) return readEventReplay(held.group, flags, id, size, values);
  return readEventNormal(held.group, flags, id, size, values);
}

ZRptiResult Context::readAllEvent(void* handle, ZRpti_ReadEventFlags flags, size_t* size,
                                  uint64_t* values, size_t* idsSize, uint32_t* ids,
                                  size_t* numRead) {
  // Every pointer and the flags are checked before the group is looked up.
  if (ZRptiResult result =
          checkReadAllEventArgs(handle, flags, size, values, idsSize, ids, numRead);
      result != ZRPTI_SUCCESS)
    return result;
  const held_group_t held = holdGroup(handle);
  if (held.replay)
    return readAllEventReplay(held.group, flags, size, values, idsSize, ids, numRead);
  return readAllEventNormal(held.group, flags, size, values, idsSize, ids, numRead);
}

namespace {

// The plain read: each event summed over the domain's DPCs, straight from
// the hardware.
class HardwareSource final : public EventValueSource {
 public:
  // Keeps only a raw pointer; the caller's shared reference keeps the group alive for the whole
  // read.
  bool attach(Group& group) override {
    group_ = &group;  // held by the caller for the read
    return true;
  }
  ZRptiResult fetch(uint32_t, const std::string& name, size_t n, uint64_t* out) override {
    return group_->readEvent(name, static_cast<uint8_t>(n), out);
  }

 private:
  Group* group_ = nullptr;
};

}  // namespace

// Reads one event for every bound instance into values. Checks run in order: arguments, group,
// buffer size. Nothing is written unless all instances are read.
ZRptiResult Context::readEventFrom(EventValueSource& source, const std::shared_ptr<Group>& group,
                                   ZRpti_ReadEventFlags flags, uint32_t id, size_t* size,
                                   uint64_t* values) {
  std::string name;
  if (ZRptiResult result = checkReadEventArgs(flags, id, size, values, name);
      result != ZRPTI_SUCCESS)
    return result;
  if (group == nullptr || !source.attach(*group)) return invalidGroup();
  const size_t n = group->getBloundInstanceCount();  // at most 255: no overflow
  // With 4 bound instances, 32 bytes are needed: a size of 24 is refused and left unchanged, and
  // on success the size becomes 32.
  if (*size < sizeof(uint64_t) * n) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
  }
  // Staged: a formula can fail on a later instance than the first, and a
  // refused read writes nothing. (A failed allocation is the export frame's
  // to report.)
  std::vector<uint64_t> staged(n);
  if (const ZRptiResult r = source.fetch(id, name, n, staged.data()); r != ZRPTI_SUCCESS) return r;
  std::copy(staged.begin(), staged.end(), values);
  *size = sizeof(uint64_t) * n;
  return ZRPTI_SUCCESS;
}

// Reads k events for n instances into an instance-major matrix. With n 2 and k 3, instance 1's
// event 2 lands at index 1*3+2 = 5, and the size becomes 48.
ZRptiResult Context::readAllEventFrom(EventValueSource& source, const std::shared_ptr<Group>& group,
                                      size_t* size, uint64_t* values, const size_t* idsSize,
                                      const uint32_t* ids, size_t* numRead) {
  if (group == nullptr || !source.attach(*group)) return invalidGroup();
  const size_t n = group->getBloundInstanceCount();
  size_t k = 0;
  if (ZRptiResult result = checkReadAllSizes(n, *idsSize, *size, k); result != ZRPTI_SUCCESS)
    return result;
  // Zero ids is a successful read of nothing, reported with both counts set to 0.
  if (k == 0) {
    *numRead = 0;
    *size = 0;
    return ZRPTI_SUCCESS;
  }
  // Every id is named before anything is read, and the whole matrix is
  // staged: a refused read writes no value, no count and no size.
  std::vector<std::string> names(k);
  for (size_t e = 0; e < k; ++e) {
    if (!eventIdToName(ids[e], names[e])) {
      ZRPTI_LOG(4, "Invalid ZRpti_EventID!\n");
      return ZRPTI_ERROR_INVALID_EVENT_ID;
    }
  }
  // The source is opened only after every id has been checked, so a bad id never opens it.
  if (const ZRptiResult r = source.open(); r != ZRPTI_SUCCESS) return r;
  std::vector<uint64_t> staged(n * k);  // n * k * 8 fits: checked above
  std::vector<uint64_t> column(n);
  for (size_t e = 0; e < k; ++e) {
    if (const ZRptiResult r = source.fetch(ids[e], names[e], n, column.data()); r != ZRPTI_SUCCESS)
      return r;
    // Row i (instance i) holds the k events; this one is column e.
    for (size_t i = 0; i < n; ++i) staged[i * k + e] = column[i];
  }
  std::copy(staged.begin(), staged.end(), values);
  *numRead = k;
  *size = k * sizeof(uint64_t) * n;
  return ZRPTI_SUCCESS;
}

// A normal read goes straight to the hardware through HardwareSource.
ZRptiResult Context::readEventNormal(const std::shared_ptr<Group>& group,
                                     ZRpti_ReadEventFlags flags, uint32_t id, size_t* size,
                                     uint64_t* values) {
  HardwareSource source;
  return readEventFrom(source, group, flags, id, size, values);
}

// The flags were already checked by readAllEvent.
ZRptiResult Context::readAllEventNormal(const std::shared_ptr<Group>& group, ZRpti_ReadEventFlags,
                                        size_t* size, uint64_t* values, size_t* idsSize,
                                        const uint32_t* ids, size_t* numRead) {
  HardwareSource source;
  return readAllEventFrom(source, group, size, values, idsSize, ids, numRead);
}

// ---- Context: domains and events ---------------------------------------------------

ZRptiResult Context::getNumEventDomains(int device, uint32_t* count) {
  // Counts the domains that have a status entry.
  if (count == nullptr) return invalidParameter();
  if (checkDevice(device) != ZRPTI_SUCCESS) return ZRPTI_ERROR_INVALID_DEVICE;
  std::lock_guard<std::mutex> lock(groupsMutex);
  *count = static_cast<uint32_t>(domainStatus.size());
  return ZRPTI_SUCCESS;
}

// The domain list is copied under the lock, and the buffer is checked outside it. A short buffer
// leaves the size unchanged.
ZRptiResult Context::enumEventDomains(int device, size_t* size, uint32_t* ids) {
  if (size == nullptr || ids == nullptr) return invalidParameter();
  if (checkDevice(device) != ZRPTI_SUCCESS) return ZRPTI_ERROR_INVALID_DEVICE;
  std::vector<uint32_t> domains;
  {
    std::lock_guard<std::mutex> lock(groupsMutex);
    for (const auto& [domain, status] : domainStatus) domains.push_back(domain);
  }
  if (*size < sizeof(uint32_t) * domains.size()) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
  }
  if (!domains.empty()) std::memcpy(ids, domains.data(), sizeof(uint32_t) * domains.size());
  *size = sizeof(uint32_t) * domains.size();
  return ZRPTI_SUCCESS;
}

namespace {

// A domain is known when it has a status entry.
bool knownDomain(Context& c, uint32_t domain) {
  std::lock_guard<std::mutex> lock(c.groupsMutex);
  return c.domainStatus.count(domain) != 0;
}

}  // namespace

ZRptiResult Context::eventDomainGetNumEvents(uint32_t domain, uint32_t* count) {
  if (count == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  if (!knownDomain(*this, domain)) {
    ZRPTI_LOG(4, "Invalid evnetDomainID!\n");
    return ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID;
  }
  uint32_t n = 0;
  // Each name mapped to the domain adds 1, since a true comparison converts to 1.
  for (const auto& [name, d] : conversion->eventDomain) n += d == domain;
  *count = n;
  return ZRPTI_SUCCESS;
}

ZRptiResult Context::eventDomainEnumEvents(uint32_t domain, size_t* size, uint32_t* ids) {
  if (size == nullptr || ids == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  if (!knownDomain(*this, domain)) {
    ZRPTI_LOG(4, "Invalid evnetDomainID!\n");
    return ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID;
  }
  // No events at all reports an empty list before the size is checked.
  if (conversion->eventDomain.empty()) {
    *size = 0;
    return ZRPTI_SUCCESS;
  }
  std::vector<uint32_t> found;
  for (const auto& [name, d] : conversion->eventDomain) {
    if (d != domain) continue;
    const auto it = conversion->events.nameToId.find(name);
    // Names with no id are skipped, so the list can be shorter than eventDomainGetNumEvents
    // reports.
    if (it != conversion->events.nameToId.end()) found.push_back(it->second);
  }
  if (*size < sizeof(uint32_t) * found.size()) {
    ZRPTI_LOG(4, "Invalid parameter!\n");
    return ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
  }
  if (!found.empty()) std::memcpy(ids, found.data(), sizeof(uint32_t) * found.size());
  *size = sizeof(uint32_t) * found.size();
  return ZRPTI_SUCCESS;
}

// The device is checked before the pointers, so a bad device wins over a null name.
ZRptiResult Context::eventGetIdFromName(int device, const char* name, uint32_t* id) {
  if (checkDevice(device) != ZRPTI_SUCCESS) return ZRPTI_ERROR_INVALID_DEVICE;
  if (name == nullptr || id == nullptr) return ZRPTI_ERROR_INVALID_PARAMETER;
  if (conversion == nullptr) {
    ZRPTI_LOG(4, "Invalid GlobalConversion!\n");
    return ZRPTI_ERROR_INVALID_CONTEXT;
  }
  const auto it = conversion->events.nameToId.find(name);
  if (it == conversion->events.nameToId.end()) return ZRPTI_ERROR_INVALID_EVENT_NAME;
  *id = it->second;
  return ZRPTI_SUCCESS;
}

// ---- attributes --------------------------------------------------------------------

namespace {

// The collection method reported for every domain.
constexpr uint32_t kCollectionMethod = 1;

ZRptiResult invalidDomain() {
  ZRPTI_LOG(4, "Invalid evnetDomainID!\n");
  return ZRPTI_ERROR_INVALID_EVENT_DOMAIN_ID;
}

ZRptiResult invalidConversion() {
  ZRPTI_LOG(4, "Invalid conversion!\n");
  return ZRPTI_ERROR_NOT_INITIALIZED;
}

}  // namespace

// The name is looked up for the given domain. The collection method is written without looking at
// the domain at all.
ZRptiResult Context::Attribute::getEventDomainAttribute(uint32_t domain,
                                                        ZRpti_EventDomainAttribute attribute,
                                                        size_t* size, void* value) const {
  if (size == nullptr || value == nullptr) return invalidParameter();
  if (ctx->conversion == nullptr) return invalidConversion();
  switch (attribute) {
    case ZRPTI_EVENT_DOMAIN_ATTR_NAME: {
      const auto it = ctx->conversion->domainName.find(domain);
      if (it == ctx->conversion->domainName.end()) return invalidDomain();
      return writeString(size, value, it->second);
    }
    case ZRPTI_EVENT_DOMAIN_ATTR_COLLECTION_METHOD:
      return writeU32(size, value, kCollectionMethod);
    default:
      ZRPTI_LOG(4, "Invalid ZRpti_EventDomainAttribute parameter!\n");
      return ZRPTI_ERROR_INVALID_PARAMETER;
  }
}

// The instance counts come from the domain's block entry; every other attribute goes to the plain
// getter.
ZRptiResult Context::Attribute::getDeviceEventDomainAttribute(int device, uint32_t domain,
                                                              ZRpti_EventDomainAttribute attribute,
                                                              size_t* size, void* value) const {
  if (ctx->checkDevice(device) != ZRPTI_SUCCESS) return ZRPTI_ERROR_INVALID_DEVICE;
  if (size == nullptr || value == nullptr) return invalidParameter();
  if (ctx->conversion == nullptr) return invalidConversion();
  // The name, the collection method and the refusals are the plain getter's.
  if (attribute != ZRPTI_EVENT_DOMAIN_ATTR_INSTANCE_COUNT &&
      attribute != ZRPTI_EVENT_DOMAIN_ATTR_BOUND_INSTANCE_COUNT)
    return getEventDomainAttribute(domain, attribute, size, value);
  const auto it = domainIdToBlockMap.find(domain);
  if (it == domainIdToBlockMap.end()) return invalidDomain();
  return writeU32(size, value,
                  attribute == ZRPTI_EVENT_DOMAIN_ATTR_INSTANCE_COUNT
                      ? it->second.instanceCount
                      : it->second.boundInstanceCount);
}

// The name comes from the id. Descriptions and category come from the record of that name, and a
// name with no record reports ZRPTI_ERROR_NOT_INITIALIZED.
ZRptiResult Context::Attribute::getEventAttribute(uint32_t event, ZRpti_EventAttribute attribute,
                                                  size_t* size, void* value) const {
  if (size == nullptr || value == nullptr) return invalidParameter();
  if (ctx->conversion == nullptr) return invalidConversion();
  std::string name;
  if (!ctx->eventIdToName(event, name)) return ZRPTI_ERROR_INVALID_EVENT_ID;
  // Looked up only for the attributes that need the record.
  const auto record = [&]() -> const ZRptiEvent_t* {
    const auto it = gpti2ZrptiEventMap.find(name);
    return it == gpti2ZrptiEventMap.end() ? nullptr : &it->second;
  };
  switch (attribute) {
    case ZRPTI_EVENT_ATTR_NAME:
      return writeString(size, value, name);
    case ZRPTI_EVENT_ATTR_SHORT_DESCRIPTION:
    case ZRPTI_EVENT_ATTR_LONG_DESCRIPTION:
    case ZRPTI_EVENT_ATTR_CATEGORY: {
      const ZRptiEvent_t* r = record();
      if (r == nullptr) return ZRPTI_ERROR_NOT_INITIALIZED;
      if (attribute == ZRPTI_EVENT_ATTR_CATEGORY) return writeU32(size, value, r->category);
      return writeString(
          size, value,
          attribute == ZRPTI_EVENT_ATTR_SHORT_DESCRIPTION ? r->shortDesc : r->longDesc);
    }
    case ZRPTI_EVENT_ATTR_RESERVED_5:
      return writeU32(size, value, 1);
    default:
      ZRPTI_LOG(4, "Invalid ZRpti_EventAttribute parameter!\n");
      return ZRPTI_ERROR_INVALID_PARAMETER;
  }
}

// Checks run in order: the metric's name, then the attribute range, then the fixed reserved value,
// then the record, which only category and value kind actually read.
ZRptiResult Context::Attribute::getMetricAttribute(uint32_t metric, ZRpti_MetricAttribute attribute,
                                                   size_t* size, void* value) const {
  if (size == nullptr || value == nullptr) return invalidParameter();
  std::string name;
  if (!ctx->conversion->metrics.getNameFromId(metric, name)) return ZRPTI_ERROR_INVALID_METRIC_ID;
  if (attribute == ZRPTI_METRIC_ATTR_NAME) return writeString(size, value, name);
  // Relies on the attribute values being ordered: anything past RESERVED_5 is refused.
  if (attribute > ZRPTI_METRIC_ATTR_RESERVED_5) {
    // The metric getter reports a bad attribute in the event getter's words.
    ZRPTI_LOG(4, "Invalid ZRpti_EventAttribute parameter!\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  if (attribute == ZRPTI_METRIC_ATTR_RESERVED_5) return writeU32(size, value, 1);
  const auto it = gpti2ZrptiMetricMap.find(name);
  if (it == gpti2ZrptiMetricMap.end()) return ZRPTI_ERROR_NOT_INITIALIZED;
  switch (attribute) {
    case ZRPTI_METRIC_ATTR_CATEGORY:
      return writeU32(size, value, it->second.category);
    case ZRPTI_METRIC_ATTR_VALUE_KIND:
      return writeU32(size, value, it->second.valueKind);
    default:  // both descriptions are the name
      return writeString(size, value, name);
  }
}

// Reads a property of a live group; a dead handle is refused before any attribute is examined.
ZRptiResult Context::Attribute::getEventGroupAttribute(void* handle,
                                                       ZRpti_EventGroupAttribute attribute,
                                                       size_t* size, void* value) const {
  if (size == nullptr || value == nullptr) return invalidParameter();
  std::shared_ptr<Group> group;
  if (const ZRptiResult r = ctx->liveGroup(handle, group); r != ZRPTI_SUCCESS) return r;
  switch (attribute) {
    case ZRPTI_EVENT_GROUP_ATTR_DOMAIN_ID:
      return writeU32(size, value, group->domainId.load(std::memory_order_acquire));
    case ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES:
      return writeU32(size, value, group->profileAll.load(std::memory_order_relaxed));
    case ZRPTI_EVENT_GROUP_ATTR_RESERVED_2:
      *size = 0;
      return ZRPTI_SUCCESS;
    case ZRPTI_EVENT_GROUP_ATTR_NUM_EVENTS:
      return writeU32(size, value, static_cast<uint32_t>(group->getEventCount()));
    case ZRPTI_EVENT_GROUP_ATTR_EVENTS: {
      std::vector<uint32_t> ids;
      // Fails if any of the group's event names has no id.
      if (!ctx->groupEventIds(group.get(), ids)) return invalidConversion();
      return writeU32Array(size, value, ids);
    }
    case ZRPTI_EVENT_GROUP_ATTR_BOUND_INSTANCE_COUNT:
      return writeU32(size, value, group->getBloundInstanceCount());
    case ZRPTI_EVENT_GROUP_ATTR_RESERVED_6:
      return writeU32(size, value, 1);
    default:
      ZRPTI_LOG(4, "Invalid ZRpti_EventGroupAttribute parameter!\n");
      return ZRPTI_ERROR_INVALID_PARAMETER;
  }
}

// Only the profile-all flag can be set; RESERVED_2 is accepted and ignored.
ZRptiResult Context::Attribute::setEventGroupAttribute(void* handle,
                                                       ZRpti_EventGroupAttribute attribute,
                                                       size_t size, void* value) const {
  if (value == nullptr) return invalidParameter();
  std::shared_ptr<Group> group;
  if (const ZRptiResult r = ctx->liveGroup(handle, group); r != ZRPTI_SUCCESS) return r;
  switch (attribute) {
    case ZRPTI_EVENT_GROUP_ATTR_PROFILE_ALL_INSTANCES: {
      if (size < sizeof(uint32_t)) {
        ZRPTI_LOG(4, "Invalid parameter!\n");
        return ZRPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
      }
      uint32_t flag = 0;
      std::memcpy(&flag, value, sizeof flag);
      if (flag > 1) return invalidParameter();
      // Read back at each read's instance count and at the next configure, so a change made while
      // the group is enabled changes the read's instance count before the block is reprogrammed.
      group->profileAll.store(flag, std::memory_order_relaxed);
      return ZRPTI_SUCCESS;
    }
    case ZRPTI_EVENT_GROUP_ATTR_RESERVED_2:
      return ZRPTI_SUCCESS;
    default:
      ZRPTI_LOG(4, "Invalid ZRpti_EventGroupAttribute parameter!\n");
      return ZRPTI_ERROR_INVALID_PARAMETER;
  }
}

}  // namespace zrpti

// Answers every call with ZRPTI_ERROR_API_NOT_IMPLEMENTED.
ZRptiResult zrptiKernelReplaySubscribeUpdateImpl() { return ZRPTI_ERROR_API_NOT_IMPLEMENTED; }
