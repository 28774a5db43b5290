#include "core/zrpti_callbacks.h"

#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "core/zrpti_bytes.h"
#include "core/zrpti_debug.h"
#include "core/zrpti_loader.h"
#include "core/zrpti_no_throw.h"
#include "core/zrpti_result.h"
#include "core/zrpti_tracer.h"

namespace zrpti {

#include "core/zrpti_callbacks_domains.inc"

namespace {

constexpr char kLogSource[] = "zrpti_callbacks";

constexpr uint32_t kNoneDomain = ZRPTI_CB_DOMAIN_NONE;                // 1
constexpr uint32_t kRuntimeApiDomain = ZRPTI_CB_DOMAIN_RUNTIME_API;   // 2
constexpr uint32_t kUnsupportedDomain = ZRPTI_CB_DOMAIN_UNSUPPORTED;  // 13
constexpr uint32_t kFirstSetDomain = ZRPTI_CB_DOMAIN_RESOURCE;        // 3
constexpr uint32_t kLastSetDomain = ZRPTI_CB_DOMAIN_EXTERNAL_MEM;     // 12
// The launch callback id whose parameter block starts with the symbol name.
constexpr unsigned long kLaunchKernelCbid = 56;

template <size_t N>
std::set<uint32_t> makeSet(const std::array<uint32_t, N>& ids) {
  return std::set<uint32_t>(ids.begin(), ids.end());
}

// The callback-id sets of domains 3..12, indexed by domain - 3: built by the
// library's static initialisers and destroyed at exit. Only the enable calls
// and the count query read them, never the trace tool's start-up or the
// runtime's callbacks.
const std::array<std::set<uint32_t>, kLastSetDomain - kFirstSetDomain + 1> g_domainSets = {
    makeSet(resourceApiCbidArray), makeSet(synchronizeApiCbidArray),
    makeSet(launchApiCbidArray),   makeSet(memCpyApiCbidArray),
    makeSet(memSetApiCbidArray),   makeSet(batchMemOpApiCbidArray),
    makeSet(uvmApiCbidArray),      makeSet(graphApiCbidArray),
    makeSet(eventApiCbidArray),    makeSet(externalMemApiCbidArray),
};

const std::set<uint32_t>& domainSet(uint32_t domain) {
  return g_domainSets[domain - kFirstSetDomain];
}

bool validDomain(uint32_t domain) {
  return domain >= kFirstCallbackDomain && domain <= kLastCallbackDomain;
}

// Callbacks are delivered only while the current domain is 1 or 2.
bool deliveringDomain(uint32_t domain) {
  return domain == kNoneDomain || domain == kRuntimeApiDomain;
}

uint64_t subscriberId(ZRpti_SubscriberHandle handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

// The switch rule for one callback id of one subscriber.
void applySwitch(subscriber_info_t& sub, uint32_t cbid, uint32_t domain, bool enable) {
  std::atomic<uint8_t>& byte = sub.enabled[cbid];
  // A plain switch: the handler reads it after the acquire load of the
  // current domain, which pairs with the release store that follows enabling.
  const uint8_t old = byte.load(std::memory_order_relaxed);
  const int id = static_cast<int>(sub.id);
  if (old != 0 && enable) {
    ZRPTI_LOG(1, "cbid %d of domain %d for subscriber %d already enabled\n", static_cast<int>(cbid),
              static_cast<int>(domain), id);
  } else if (old == 0 && !enable) {
    ZRPTI_LOG(1, "cbid %d of domain %d for subscriber %d already disabled\n",
              static_cast<int>(cbid), static_cast<int>(domain), id);
  } else {
    const uint8_t now = enable ? 1 : 0;
    ZRPTI_LOG(1, "cbid %d of domain %d for subscriber %d state update %d->%d\n",
              static_cast<int>(cbid), static_cast<int>(domain), id, static_cast<int>(old),
              static_cast<int>(now));
    byte.store(now, std::memory_order_relaxed);
  }
}

// Created once and never freed: the handler may run until the process ends.
constinit std::atomic<callback*> g_callbackMgr{nullptr};

}  // namespace

// ---- manager --------------------------------------------------------------------------

callback* callback::instance() {
  callback* mgr = g_callbackMgr.load(std::memory_order_acquire);  // pairs with the CAS below
  if (mgr != nullptr) [[likely]]
    return mgr;
  auto* created = new callback();
  // Release publishes the constructed manager to the acquire loads; the
  // loser of a race deletes its copy, which nobody has seen.
  if (g_callbackMgr.compare_exchange_strong(mgr, created, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
    return created;
  delete created;
  return mgr;
}

callback* callback::peek() {
  return g_callbackMgr.load(std::memory_order_acquire);  // pairs with the CAS in instance()
}

std::shared_ptr<subscriber_info_t> callback::find(uint64_t id) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  auto it = subscribers_.find(id);
  return it == subscribers_.end() ? nullptr : it->second;
}

std::shared_ptr<const callback::subscriber_list_t> callback::snapshot() const {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  return snapshot_;
}

void callback::publishLocked() {
  auto list = std::make_shared<subscriber_list_t>();
  list->reserve(subscribers_.size());
  for (const auto& [id, sub] : subscribers_) list->push_back(sub);  // ascending id
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  snapshot_ = std::move(list);
}

ZRptiResult callback::subscribe(ZRpti_SubscriberHandle* subscriber, ZRpti_CallbackFunc fn,
                                void* userdata) {
  if (subscriber == nullptr) {
    ZRPTI_LOG(4, "null pointer received in %s\n", "subscribe");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  try {
    auto sub = std::make_shared<subscriber_info_t>();
    // Only distinctness matters: nothing is published through the counter.
    sub->id = nextId_.fetch_add(1, std::memory_order_relaxed);
    sub->callback = fn;
    sub->userdata = userdata;
    const uint64_t id = sub->id;
    {
      std::lock_guard<std::mutex> lock(tableMutex_);
      subscribers_.emplace(id, std::move(sub));
      publishLocked();
    }
    *subscriber = reinterpret_cast<ZRpti_SubscriberHandle>(static_cast<uintptr_t>(id));
  } catch (const std::bad_alloc&) {
    ZRPTI_LOG(4, "no memory for a subscriber\n");
    return ZRPTI_ERROR_OUT_OF_MEMORY;
  }
  return ZRPTI_SUCCESS;
}

ZRptiResult callback::unsubscribe(uint64_t id) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return ZRPTI_ERROR_INVALID_OPERATION;
  ZRPTI_LOG(1, "will unsubscribe %d\n", static_cast<int>(id));
  // A plain switch read by deliveries that already hold the subscriber.
  it->second->active.store(false, std::memory_order_relaxed);
  subscribers_.erase(it);
  publishLocked();
  return ZRPTI_SUCCESS;
}

ZRptiResult callback::enableDomain(bool enable, uint64_t id, uint32_t domain) {
  std::shared_ptr<subscriber_info_t> sub = find(id);
  if (sub == nullptr) {
    ZRPTI_LOG(4, "incoming subscriber invalid\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  if (domain == kRuntimeApiDomain) {
    for (uint32_t cbid = 1; cbid <= kMaxRuntimeCbid; ++cbid)
      applySwitch(*sub, cbid, domain, enable);
  } else if (domain >= kFirstSetDomain && domain <= kLastSetDomain) {
    for (uint32_t cbid : domainSet(domain)) applySwitch(*sub, cbid, domain, enable);
  } else if (domain == kUnsupportedDomain) {
    ZRPTI_LOG(4, "callback domain %d not supported yet\n", static_cast<int>(domain));
    ZRPTI_LOG(4, "%s callback domain %d not supported yet\n", "enableDomain",
              static_cast<int>(domain));
  }
  // Release: a handler that sees this domain also sees the switches above.
  currentDomain_.store(domain, std::memory_order_release);
  return ZRPTI_SUCCESS;
}

ZRptiResult callback::enableCallback(bool enable, uint64_t id, uint32_t domain, uint32_t cbid,
                                     bool* switched) {
  *switched = true;
  std::shared_ptr<subscriber_info_t> sub = find(id);
  if (sub == nullptr) {
    ZRPTI_LOG(4, "incoming subscriber invalid\n");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  // Domains 3..13 accept the call and store nothing.
  if (domain != kNoneDomain && domain != kRuntimeApiDomain) return ZRPTI_SUCCESS;
  if (!enable && sub->enabled[cbid].load(std::memory_order_relaxed) == 0) *switched = false;
  applySwitch(*sub, cbid, domain, enable);
  return ZRPTI_SUCCESS;
}

void callback::ensureRegistered() {
  TracerUse t;
  const uint64_t generation = t->generation();
  // Acquire pairs with the release store below (another enable's registration).
  const uint64_t registered = registeredGeneration_.load(std::memory_order_acquire);
  if (registered == generation && t->getCallbackHandler() == &_callbackHandler) return;
  ZRPTI_LOG(1, "register to tracer\n");
  // 7 when a racing enable installed it first: the handler is ours either way.
  // A tracer recreated after finalize has a new generation and gets it again.
  if (t->registerCallbackHandler(&_callbackHandler) != ZRPTI_SUCCESS &&
      t->getCallbackHandler() != &_callbackHandler)
    return;
  ZRPTI_LOG(2, "callback registered state update:%d->%d\n", registered == generation ? 1 : 0, 1);
  registeredGeneration_.store(generation, std::memory_order_release);
}

uint32_t callback::currentDomain() const {
  return currentDomain_.load(std::memory_order_acquire);  // pairs with enableDomain's store
}

size_t callback::callsInFlight() const {
  return liveCalls_.load(std::memory_order_relaxed);  // a count, nothing published with it
}

// ---- fork ------------------------------------------------------------------------------------
// Taken by the prepare handler and let go by the parent or child handler, so
// not scoped guards.

void callback::lockForFork() {
  tableMutex_.lock();
  snapshotMutex_.lock();
  for (correlation_shard_t& shard : correlation_) shard.mutex.lock();
}

void callback::unlockAfterFork() {
  for (auto it = correlation_.rbegin(); it != correlation_.rend(); ++it) it->mutex.unlock();
  snapshotMutex_.unlock();
  tableMutex_.unlock();
}

void callback::remakeLocksInChild() {
  new (&tableMutex_) std::mutex();
  new (&snapshotMutex_) std::mutex();
  for (correlation_shard_t& shard : correlation_) new (&shard.mutex) std::mutex();
}

// ---- correlation table --------------------------------------------------------------------

callback::correlation_shard_t& callback::shardOf(uint64_t correlationId) {
  // Correlation ids come from one counter, so consecutive calls spread evenly.
  return correlation_[correlationId % kCorrelationShards];
}

void callback::storeCall(uint64_t correlationId, call_records_t records) {
  correlation_shard_t& shard = shardOf(correlationId);
  std::lock_guard<std::mutex> lock(shard.mutex);
  // A second entry of the same call replaces the first one's records.
  auto [it, inserted] = shard.calls.insert_or_assign(correlationId, std::move(records));
  // Relaxed: the exit that reads it runs after this entry on the call's own
  // thread (or after the runtime handed the call over), and this call's
  // increment stays counted until its exit takes it back.
  if (inserted) liveCalls_.fetch_add(1, std::memory_order_relaxed);
}

callback::call_table_t::node_type callback::takeCall(uint64_t correlationId) {
  correlation_shard_t& shard = shardOf(correlationId);
  std::lock_guard<std::mutex> lock(shard.mutex);
  call_table_t::node_type node = shard.calls.extract(correlationId);
  if (!node.empty()) liveCalls_.fetch_sub(1, std::memory_order_relaxed);  // see storeCall
  return node;
}

// ---- delivery -------------------------------------------------------------------------------

void callback::deliver(unsigned long cbid, unsigned long correlationId,
                       const zr_runtime_api_data_s& api) {
  const uint32_t site = api.site;
  // The exit takes the call's records out first: whatever happens below, they
  // are freed when this function returns, after every subscriber's exit.
  call_table_t::node_type entryRecords;
  if (site == kApiSiteExit && liveCalls_.load(std::memory_order_relaxed) != 0)  // see storeCall
    entryRecords = takeCall(correlationId);

  if (cbid >= kCallbackIdSlots) {
    ZRPTI_LOG(1, "cbid %lu beyond the callback table, skipped\n", cbid);
    return;
  }
  // Acquire pairs with enableDomain's release store.
  if (!deliveringDomain(currentDomain_.load(std::memory_order_acquire))) return;
  const std::shared_ptr<const subscriber_list_t> subscribers = snapshot();
  if (subscribers == nullptr || subscribers->empty()) return;

  ZRpti_CallbackData base{};
  bool baseFilled = false;
  call_records_t created;  // entry: the records of this call
  std::vector<subscriber_record_t>* kept =
      entryRecords.empty() ? nullptr : &entryRecords.mapped().records;
  size_t keptIndex = 0;

  for (const std::shared_ptr<subscriber_info_t>& sub : *subscribers) {
    // Read per subscriber: a callback may switch the domain for the ones after it.
    const uint32_t domain = currentDomain_.load(std::memory_order_acquire);  // see enableDomain
    if (!deliveringDomain(domain)) continue;
    if (!sub->active.load(std::memory_order_relaxed)) continue;             // see unsubscribe
    if (sub->enabled[cbid].load(std::memory_order_relaxed) == 0) continue;  // see applySwitch

    if (!baseFilled) {
      base.callbackSite = site;
      base.functionName = apiName(static_cast<uint32_t>(cbid));
      base.functionParams = api.params;
      base.functionReturnValue = &api.returnValue;
      if (cbid == kLaunchKernelCbid)
        base.symbolName = loadAt<decltype(base.symbolName)>(api.params);
      base.context = api.context;
      base.correlationId = api.correlationId;
      baseFilled = true;
    }

    subscriber_record_t transient;
    subscriber_record_t* record = &transient;
    if (site == kApiSiteEnter) {
      if (created.records.capacity() == 0) {
        try {
          created.records.reserve(subscribers->size());
        } catch (const std::bad_alloc&) {
          ZRPTI_LOG(4, "no memory for the callback data of correlation id %lu\n", correlationId);
          return;
        }
      }
      record = &created.records.emplace_back();  // within the reserved capacity
    } else if (kept != nullptr) {
      // Both lists ascend by subscriber id.
      while (keptIndex < kept->size() && (*kept)[keptIndex].subscriberId < sub->id) ++keptIndex;
      if (keptIndex < kept->size() && (*kept)[keptIndex].subscriberId == sub->id)
        record = &(*kept)[keptIndex];
    }
    record->subscriberId = sub->id;
    record->data = base;
    record->data.correlationData = &record->correlationData;

    // One that throws is logged; the others, and the call's records, go on.
    if (sub->callback != nullptr)
      callClient(client_callback_t::kSubscriber, [&] {
        sub->callback(sub->userdata, static_cast<ZRpti_CallbackDomain>(domain),
                      static_cast<uint32_t>(cbid), &record->data);
      });
  }

  if (!created.records.empty()) {
    try {
      storeCall(correlationId, std::move(created));
    } catch (const std::bad_alloc&) {
      ZRPTI_LOG(4, "no memory for the callback data of correlation id %lu\n", correlationId);
    }
  }
}

bool _callbackHandler(unsigned long cbid, unsigned long correlationId, void* apiRecord) {
  if (apiRecord == nullptr) {
    ZRPTI_LOG(4, "incoming info pointer is NULL\n");
    return true;
  }
  // Installed only by the manager, so it exists.
  if (callback* mgr = callback::peek())
    mgr->deliver(cbid, correlationId, *static_cast<const zr_runtime_api_data_s*>(apiRecord));
  return true;
}

}  // namespace zrpti

// ---- entry points ---------------------------------------------------------------------------

using zrpti::callback;

ZRptiResult zrptiGetCbidCntOfDomain(uint32_t domain, uint32_t* count) {
  using namespace zrpti;
  if (count == nullptr) {
    ZRPTI_LOG(4, "null pointer received in %s\n", "zrptiGetCbidCntOfDomain");
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  if (domain == kNoneDomain || domain == kRuntimeApiDomain) {
    *count = kAllCallbackIdsCount;
    return ZRPTI_SUCCESS;
  }
  if (domain >= kFirstSetDomain && domain <= kLastSetDomain) {
    *count = static_cast<uint32_t>(domainSet(domain).size());
    return ZRPTI_SUCCESS;
  }
  *count = 0;
  if (domain == kUnsupportedDomain) {
    ZRPTI_LOG(4, "callback domain %d currently not supported!\n", static_cast<int>(domain));
    return ZRPTI_ERROR_NOT_SUPPORTED;
  }
  ZRPTI_LOG(4, "invalid callback domain %d received\n", static_cast<int>(domain));
  return ZRPTI_ERROR_INVALID_PARAMETER;
}

ZRptiResult zrptiSubscribeImpl(ZRpti_SubscriberHandle* subscriber, ZRpti_CallbackFunc callbackFn,
                               void* userdata) {
  ZRptiResult result = ZRPTI_ERROR_OUT_OF_MEMORY;
  try {
    result = callback::instance()->subscribe(subscriber, callbackFn, userdata);
  } catch (const std::bad_alloc&) {
  }
  return zrpti::withLastError(result);
}

ZRptiResult zrptiUnsubscribeImpl(ZRpti_SubscriberHandle subscriber) {
  using namespace zrpti;
  ZRptiResult result = ZRPTI_ERROR_NOT_INITIALIZED;
  if (callback* mgr = callback::peek()) {
    result = mgr->unsubscribe(subscriberId(subscriber));
  } else {
    ZRPTI_LOG(4, "callback not initialized\n");
  }
  return withLastError(result);
}

ZRptiResult zrptiEnableDomainImpl(uint32_t enable, ZRpti_SubscriberHandle subscriber,
                                  ZRpti_CallbackDomain domain) {
  using namespace zrpti;
  const uint32_t value = static_cast<uint32_t>(domain);
  if (!validDomain(value)) {
    ZRPTI_LOG(4, "callback domain %d not supported yet\n", static_cast<int>(value));
    return withLastError(ZRPTI_ERROR_NOT_SUPPORTED);
  }
  ZRPTI_LOG(1, "enable callback domain:%d\n", static_cast<int>(value));
  ZRptiResult result = ZRPTI_ERROR_OUT_OF_MEMORY;
  try {
    callback* mgr = callback::instance();
    result = mgr->enableDomain(enable != 0, subscriberId(subscriber), value);
    // Whatever the result; disabling never uninstalls the handler.
    if (enable != 0) mgr->ensureRegistered();
  } catch (const std::bad_alloc&) {
  }
  return withLastError(result);
}

ZRptiResult zrptiEnableCallbackImpl(uint32_t enable, ZRpti_SubscriberHandle subscriber,
                                    ZRpti_CallbackDomain domain, uint32_t cbid) {
  using namespace zrpti;
  const uint32_t value = static_cast<uint32_t>(domain);
  if (!validDomain(value)) {
    ZRPTI_LOG(4, "callback domain %d not supported yet!\n", static_cast<int>(value));
    return withLastError(ZRPTI_ERROR_NOT_SUPPORTED);
  }
  if (cbid == 0 || cbid - 1u > 0x700001f2u) {
    ZRPTI_LOG(4, "Invalid cbid %d received!\n", static_cast<int>(cbid));
    return withLastError(ZRPTI_ERROR_INVALID_PARAMETER);
  }
  if (cbid > kMaxRuntimeCbid) {
    // Rejected, but not recorded as the last error.
    ZRPTI_LOG(3, "cbid %d not supported!\n", static_cast<int>(cbid));
    return ZRPTI_ERROR_INVALID_PARAMETER;
  }
  ZRPTI_LOG(1, "enable callback domain:%d, cbid:%d\n", static_cast<int>(value),
            static_cast<int>(cbid));
  ZRptiResult result = ZRPTI_ERROR_OUT_OF_MEMORY;
  try {
    callback* mgr = callback::instance();
    bool switched = true;
    result = mgr->enableCallback(enable != 0, subscriberId(subscriber), value, cbid, &switched);
    if (!switched) return ZRPTI_SUCCESS;  // already off: nothing more to do
    if (enable != 0) mgr->ensureRegistered();
  } catch (const std::bad_alloc&) {
  }
  return withLastError(result);
}

ZRptiResult zrptiSupportedDomainsImpl(size_t* domainCount, ZRpti_CallbackDomain** domainTable) {
  return ZRPTI_ERROR_API_NOT_IMPLEMENTED;
}
