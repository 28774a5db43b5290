// zrpti::callback: the callback API. It owns the subscribers with their
// per-callback-id switches, the manager-wide current domain and the callback
// data records of the API calls in flight; its handler _callbackHandler is
// installed in the tracer and runs on the application thread of every traced
// runtime API call, at entry and at exit.
//
// Subscribers are called with none of our locks held, so a callback may
// subscribe, enable, unsubscribe or make a runtime API call of its own. What a
// callback throws stops at its call (zrpti_no_throw.h): the later subscribers
// and the call's records go on.
//
// Per call, each subscriber gets a record of its own with its own
// correlation-data slot, created at entry and handed back at exit; all records
// of a call are freed once its exit has been delivered to every subscriber
// (also when a subscriber went away in between):
//
//   entry: subscribers in id order -> records [s0][s2] -> correlation table[corrId]
//   exit:  correlation table[corrId] taken out -> s0 gets [s0], s1 a fresh one,
//          s2 gets [s2] -> all freed
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "zrplatform/zr_runtime_abi.h"
#include "zrpti/zrpti_callbacks.h"
#include "zrpti/zrpti_result.h"

namespace zrpti {

// One enable byte per callback id 0..423; a callback id from the runtime at
// or beyond this is never delivered.
inline constexpr uint32_t kCallbackIdSlots = 424;
// What zrptiGetCbidCntOfDomain reports for domains 1 and 2.
inline constexpr uint32_t kAllCallbackIdsCount = 423;
// Domains the enable calls accept.
inline constexpr uint32_t kFirstCallbackDomain = 1;
inline constexpr uint32_t kLastCallbackDomain = 13;

// One subscription. Thread safety: the callback, the user data and the id are
// written once before the subscriber is published; the switches and `active`
// are single atomic bytes.
struct subscriber_info_t {
  uint64_t id = 0;
  ZRpti_CallbackFunc callback = nullptr;
  void* userdata = nullptr;
  // Cleared by unsubscribe: a delivery already holding the subscriber skips it.
  std::atomic<bool> active{true};
  std::array<std::atomic<uint8_t>, kCallbackIdSlots> enabled{};
};

// What one subscriber is handed for one API call, from entry to exit.
struct subscriber_record_t {
  uint64_t subscriberId = 0;
  ZRpti_CallbackData data{};
  uint64_t correlationData = 0;  // the slot data.correlationData points at
};

// Every record of one API call, in ascending subscriber id. The vector is
// reserved before the first record is added and never grows past that, so a
// slot keeps its address from entry to exit.
struct call_records_t {
  std::vector<subscriber_record_t> records;
};

// The callback manager: created by the first subscribe or enable call and
// never destroyed.
//
// Thread safety: `tableMutex_` guards the subscriber table and is held while a
// new snapshot is published; `snapshotMutex_` guards only the snapshot pointer
// and is held for a pointer copy. Lock order: tableMutex_, then
// snapshotMutex_. Each correlation shard has its own mutex, never held with
// another lock of ours. No lock is held while a subscriber runs or while the
// tracer (and through it the runtime) is called.
class callback {
 public:
  // The manager, created on first use (exactly once, also when first uses race).
  static callback* instance();
  // The manager or null when nothing has created it yet.
  static callback* peek();

  ZRptiResult subscribe(ZRpti_SubscriberHandle* subscriber, ZRpti_CallbackFunc fn, void* userdata);
  ZRptiResult unsubscribe(uint64_t id);
  // Switches the domain's callback ids and makes it the current domain; 1 for
  // an unknown subscriber. The domain must be 1..13.
  ZRptiResult enableDomain(bool enable, uint64_t id, uint32_t domain);
  // Switches one callback id for domains 1 and 2 (nothing for 3..13); 1 for an
  // unknown subscriber. `switched` is false when the id was already off and
  // `enable` is false. The domain must be 1..13 and the cbid 1..422.
  ZRptiResult enableCallback(bool enable, uint64_t id, uint32_t domain, uint32_t cbid,
                             bool* switched);
  // Installs _callbackHandler in the current tracer unless it is already
  // there; a tracer recreated after finalize gets it again.
  void ensureRegistered();

  // The domain of the latest zrptiEnableDomain that reached the manager (0 before any).
  uint32_t currentDomain() const;

  // The body of _callbackHandler.
  void deliver(unsigned long cbid, unsigned long correlationId, const zr_runtime_api_data_s& api);

  // API calls whose records wait for their exit.
  size_t callsInFlight() const;

  // fork (the order of all the library's locks is in zrpti_fork.h):
  // tableMutex_, snapshotMutex_, then the correlation shards in index order,
  // and their release in reverse order. A manager made after the prepare
  // handler looked has its locks made again in the child instead.
  void lockForFork();
  void unlockAfterFork();
  void remakeLocksInChild();

 private:
  using subscriber_list_t = std::vector<std::shared_ptr<subscriber_info_t>>;
  using call_table_t = std::unordered_map<uint64_t, call_records_t>;

  static constexpr size_t kCorrelationShards = 16;
  struct alignas(64) correlation_shard_t {
    std::mutex mutex;
    call_table_t calls;
  };

  callback() = default;

  std::shared_ptr<subscriber_info_t> find(uint64_t id);
  std::shared_ptr<const subscriber_list_t> snapshot() const;
  void publishLocked();  // under tableMutex_
  correlation_shard_t& shardOf(uint64_t correlationId);
  void storeCall(uint64_t correlationId, call_records_t records);
  call_table_t::node_type takeCall(uint64_t correlationId);

  std::atomic<uint64_t> nextId_{0};

  std::mutex tableMutex_;
  std::map<uint64_t, std::shared_ptr<subscriber_info_t>> subscribers_;  // guarded by tableMutex_

  mutable std::mutex snapshotMutex_;
  std::shared_ptr<const subscriber_list_t> snapshot_;  // guarded by snapshotMutex_

  // Generation of the tracer that holds our handler, 0 for none.
  std::atomic<uint64_t> registeredGeneration_{0};

  std::array<correlation_shard_t, kCorrelationShards> correlation_;
  std::atomic<size_t> liveCalls_{0};

  std::atomic<uint32_t> currentDomain_{0};
};

// The tracer's callback-API handler: delivers one API record's entry or exit
// to the subscribers. Always true (the tracer ignores it).
bool _callbackHandler(unsigned long cbid, unsigned long correlationId, void* apiRecord);

}  // namespace zrpti

// Internal, not exported: the number of callback ids of a domain (423 for 1
// and 2). 27 for domain 13, 1 for any other domain or a null count; the last
// error is left alone.
ZRptiResult zrptiGetCbidCntOfDomain(uint32_t domain, uint32_t* count);

ZRptiResult zrptiSubscribeImpl(ZRpti_SubscriberHandle* subscriber, ZRpti_CallbackFunc callback,
                               void* userdata);
ZRptiResult zrptiUnsubscribeImpl(ZRpti_SubscriberHandle subscriber);
ZRptiResult zrptiEnableDomainImpl(uint32_t enable, ZRpti_SubscriberHandle subscriber,
                                  ZRpti_CallbackDomain domain);
ZRptiResult zrptiEnableCallbackImpl(uint32_t enable, ZRpti_SubscriberHandle subscriber,
                                    ZRpti_CallbackDomain domain, uint32_t cbid);
// Not implemented: 11, nothing written.
ZRptiResult zrptiSupportedDomainsImpl(size_t* domainCount, ZRpti_CallbackDomain** domainTable);
