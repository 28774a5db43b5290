// The callback API: subscribers, enable results, domain sets, delivery of
// simulated runtime API calls, the callback data record and its per-subscriber
// correlation slot, and delivery after finalize. Each test runs in a process
// of its own (ctest), so every one starts without a manager and subscriber
// ids start at 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/zrpti_callbacks.h"
#include "core/zrpti_loader.h"
#include "core/zrpti_tracer.h"
#include "core/zrpti_tracer_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti_private_counters.h"
#include "zrpti_testing.h"

namespace {

using zrpti::testing::LogCapture;

// Subscriber handles carry the numeric id in the pointer value itself, so this cast lets a test
// name any id, known or not. Id 0 gives a null pointer value, which the library still accepts as
// subscriber 0.
ZRpti_SubscriberHandle handleOf(uint64_t id) {
  return reinterpret_cast<ZRpti_SubscriberHandle>(static_cast<uintptr_t>(id));
}
// This is the inverse of handleOf. The tests compare the result with the plain counts 0, 1, 2, …
// that zrptiSubscribe hands out.
uint64_t idOf(ZRpti_SubscriberHandle handle) { return reinterpret_cast<uintptr_t>(handle); }
// This cast lets the tables pass raw values outside the enum, such as 0, 14 or 0xffffffff,
// straight to the library.
ZRpti_CallbackDomain domainOf(uint32_t value) { return static_cast<ZRpti_CallbackDomain>(value); }

// One callback as the subscriber saw it.
struct Delivery {
  ZRpti_CallbackDomain domain;
  uint32_t cbid;
  // Only the struct is copied. Its pointer fields still point at what the library supplied during
  // the call, so tests compare those pointers rather than read through them later.
  ZRpti_CallbackData data;  // copied during the callback
  // This is read before the Recorder writes its own value. At entry it shows what the library put
  // in the slot, and at exit it shows what this subscriber wrote at entry.
  uint64_t slotAtCall;      // what the correlation slot held when called
};

// A subscriber that records every callback and, at entry, writes its tag
// plus the correlation id into its slot.
struct Recorder {
  // Added to the correlation id at entry, so each subscriber leaves a distinct value. For example,
  // with tag 1000000 and correlation id 5, the slot holds 1000005 at exit.
  uint64_t tag = 0;
  std::vector<Delivery> got;
  // This hook runs last, after the delivery is recorded and the slot written. Tests use it to
  // re-enter the library or the runtime from inside a callback.
  std::function<void(const ZRpti_CallbackData&)> during;  // runs inside the callback

  // The order of steps matters. The Recorder records first, so slotAtCall sees the value from
  // before this callback. It writes the slot only at entry, so the exit shows it unchanged. It
  // runs the hook last, so nested calls appear after this delivery in got.
  static void callback(void* user, ZRpti_CallbackDomain domain, ZRpti_CallbackId cbid,
                       const void* cbdata) {
    auto* self = static_cast<Recorder*>(user);
    const auto* data = static_cast<const ZRpti_CallbackData*>(cbdata);
    // got is appended before the hook runs. A nested call made from the hook is therefore listed
    // after the outer entry, as in "300in 301in 301out 300out ".
    self->got.push_back({domain, cbid, *data, *data->correlationData});
    // The slot is written only at entry. The exit delivery then shows whether the library handed
    // back the same per-subscriber slot.
    if (data->callbackSite == ZRPTI_API_ENTER)
      *data->correlationData = self->tag + data->correlationId;
    if (self->during) self->during(*data);
  }

  // Every handle is kept so the destructor can unsubscribe it. The user pointer is this, so the
  // Recorder must outlive any delivery to it.
  ZRpti_SubscriberHandle subscribe() {
    ZRpti_SubscriberHandle handle = nullptr;
    EXPECT_EQ(zrptiSubscribe(&handle, &Recorder::callback, this), ZRPTI_SUCCESS);
    handles.push_back(handle);
    return handle;
  }

  // Never called once gone, also when the tests share a process.
  ~Recorder() {
    // Some handles may already have been unsubscribed by the test itself. Those calls fail, and
    // the failures are ignored.
    for (ZRpti_SubscriberHandle handle : handles) zrptiUnsubscribe(handle);
    // Reading the last error here discards whatever the failed unsubscribes left behind. That
    // keeps a later zrptiGetLastError check clean.
    zrptiGetLastError();
  }

  std::vector<ZRpti_SubscriberHandle> handles;

  // "cbid/site" per delivery, for compact comparisons.
  std::string sequence() const {
    // Each delivery becomes the id followed by "in " or "out ". A call to 9 seen at entry and exit
    // reads "9in 9out ", and an empty string means nothing was delivered.
    std::ostringstream out;
    for (const Delivery& d : got)
      out << d.cbid << (d.data.callbackSite == ZRPTI_API_ENTER ? "in " : "out ");
    return out.str();
  }
};

// This forwards to the simulated runtime with defaults for the rarely used arguments. It returns
// the call's correlation id, which the tests compare with the delivered records.
uint32_t apiCall(uint32_t cbid, ZRctx_st* ctx = nullptr, const void* params = nullptr,
                 uint32_t ret = 0, zrsim_work_fn work = nullptr, void* user = nullptr) {
  return zrsimApiCall(cbid, ctx, params, ret, work, user);
}

// Runs a std::function between an API call's entry and exit.
void runBetween(void* user) { (*static_cast<std::function<void()>*>(user))(); }
// The address of the local std::function is passed as user data. This works because zrsimApiCall
// runs the work between the entry and exit callbacks, before this function returns.
uint32_t apiCallWith(uint32_t cbid, std::function<void()> between) {
  return apiCall(cbid, nullptr, nullptr, 0, &runBetween, &between);
}

// This uses peek rather than creating a manager, so a process without one reports 0. After a
// completed call, 0 means no per-call record was left behind.
size_t callsInFlight() {
  zrpti::callback* mgr = zrpti::callback::peek();
  return mgr == nullptr ? 0 : mgr->callsInFlight();
}

// ---- subscribers ---------------------------------------------------------------------------

TEST(CallbackSubscribe, HandlesCountFromZero) {
  // A null callback and null user data are accepted, because these tests only look at the returned
  // ids.
  ZRpti_SubscriberHandle handles[3] = {};
  for (auto& handle : handles) ASSERT_EQ(zrptiSubscribe(&handle, nullptr, nullptr), ZRPTI_SUCCESS);
  EXPECT_EQ(idOf(handles[0]), 0u);
  EXPECT_EQ(idOf(handles[1]), 1u);
  EXPECT_EQ(idOf(handles[2]), 2u);
  // The twin shares the counter.
  ZRpti_SubscriberHandle twin = nullptr;
  // The gpti twin draws from the same counter, so after three zrpti subscriptions it receives id
  // 3.
  ASSERT_EQ(gptiSubscribe(&twin, nullptr, nullptr), ZRPTI_SUCCESS);
  EXPECT_EQ(idOf(twin), 3u);

  // A null out-pointer is rejected, and the error is also stored as the last error.
  EXPECT_EQ(zrptiSubscribe(nullptr, nullptr, nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(zrptiGetLastError(), ZRPTI_ERROR_INVALID_PARAMETER);
}

TEST(CallbackSubscribe, UnsubscribeResults) {
  // No manager yet.
  EXPECT_EQ(zrptiUnsubscribe(handleOf(0)), ZRPTI_ERROR_NOT_INITIALIZED);
  // The failed call also sets the last error.
  EXPECT_EQ(zrptiGetLastError(), ZRPTI_ERROR_NOT_INITIALIZED);

  ZRpti_SubscriberHandle handle = nullptr;
  ASSERT_EQ(zrptiSubscribe(&handle, nullptr, nullptr), ZRPTI_SUCCESS);
  EXPECT_EQ(zrptiUnsubscribe(handle), ZRPTI_SUCCESS);
  // A second unsubscribe of the same id is treated as an invalid operation, not as a missing
  // manager.
  EXPECT_EQ(zrptiUnsubscribe(handle), ZRPTI_ERROR_INVALID_OPERATION);
  EXPECT_EQ(zrptiGetLastError(), ZRPTI_ERROR_INVALID_OPERATION);
  // An id that was never issued gets the same result as one already removed.
  EXPECT_EQ(gptiUnsubscribe(handleOf(42)), ZRPTI_ERROR_INVALID_OPERATION);
  // Ids are not reused.
  ASSERT_EQ(zrptiSubscribe(&handle, nullptr, nullptr), ZRPTI_SUCCESS);
  // Id 0 was issued and then removed, so the next subscription gets 1 and not 0 again.
  EXPECT_EQ(idOf(handle), 1u);
}

// ---- enable results ------------------------------------------------------------------------

TEST(CallbackEnable, ResultTable) {
  ZRpti_SubscriberHandle s = nullptr;
  ASSERT_EQ(zrptiSubscribe(&s, nullptr, nullptr), ZRPTI_SUCCESS);
  const ZRpti_SubscriberHandle unknown = handleOf(77);

  // Each row is one enable call together with its expected return and the last error it should
  // leave behind.
  struct Case {
    const char* what;
    bool byDomain;  // zrptiEnableDomain, else zrptiEnableCallback
    ZRpti_SubscriberHandle subscriber;
    uint32_t domain;
    uint32_t cbid;
    ZRptiResult result;
    ZRptiResult lastError;
  };
  // In the 0x700001f3 and 423 rows the call fails, yet the last error stays ZRPTI_SUCCESS. These
  // rows set the two results apart, so they must not be merged.
  const Case cases[] = {
      {"domain 0", true, s, 0, 0, ZRPTI_ERROR_NOT_SUPPORTED, ZRPTI_ERROR_NOT_SUPPORTED},
      {"domain 14", true, s, 14, 0, ZRPTI_ERROR_NOT_SUPPORTED, ZRPTI_ERROR_NOT_SUPPORTED},
      {"domain -1", true, s, 0xffffffffu, 0, ZRPTI_ERROR_NOT_SUPPORTED, ZRPTI_ERROR_NOT_SUPPORTED},
      {"domain 1", true, s, 1, 0, ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"domain 2", true, s, 2, 0, ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"domain 9, empty set", true, s, 9, 0, ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"domain 13, accepted though unsupported", true, s, 13, 0, ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"domain of an unknown subscriber", true, unknown, 2, 0, ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      {"callback domain 0", false, s, 0, 5, ZRPTI_ERROR_NOT_SUPPORTED, ZRPTI_ERROR_NOT_SUPPORTED},
      {"callback domain 14", false, s, 14, 5, ZRPTI_ERROR_NOT_SUPPORTED, ZRPTI_ERROR_NOT_SUPPORTED},
      {"cbid 0", false, s, 2, 0, ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_ERROR_INVALID_PARAMETER},
      // cbid - 1 beyond 0x700001f2 is invalid, below it merely unsupported.
      {"cbid 0x700001f4", false, s, 2, 0x700001f4u, ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      {"cbid 0xffffffff", false, s, 2, 0xffffffffu, ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
      {"cbid 0x700001f3", false, s, 2, 0x700001f3u, ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_SUCCESS},
      {"cbid 423, no last error", false, s, 2, 423, ZRPTI_ERROR_INVALID_PARAMETER, ZRPTI_SUCCESS},
      {"cbid 1", false, s, 2, 1, ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"cbid 422", false, s, 1, 422, ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"domain 6 stores nothing", false, s, 6, 120, ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"domain 13 stores nothing", false, s, 13, 120, ZRPTI_SUCCESS, ZRPTI_SUCCESS},
      {"callback of an unknown subscriber", false, unknown, 2, 5, ZRPTI_ERROR_INVALID_PARAMETER,
       ZRPTI_ERROR_INVALID_PARAMETER},
  };
  // The rows run in order against one subscriber, so the accepted enables accumulate state along
  // the way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reading the last error clears it, so each row sees only the error from its own call.
    zrptiGetLastError();  // start clean
    const ZRptiResult result =
        c.byDomain ? zrptiEnableDomain(1, c.subscriber, domainOf(c.domain))
                   : zrptiEnableCallback(1, c.subscriber, domainOf(c.domain), c.cbid);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(zrptiGetLastError(), c.lastError);
  }
  // The twins behave the same.
  EXPECT_EQ(gptiEnableDomain(1, s, domainOf(14)), ZRPTI_ERROR_NOT_SUPPORTED);
  // Callback id 423 fails through the twin exactly as through zrptiEnableCallback, and id 7
  // succeeds.
  EXPECT_EQ(gptiEnableCallback(1, s, domainOf(2), 423), ZRPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(gptiEnableCallback(1, s, domainOf(2), 7), ZRPTI_SUCCESS);
}

TEST(CallbackEnable, OnlyAcceptedEnablesInstallTheHandler) {
  ZRpti_SubscriberHandle s = nullptr;
  ASSERT_EQ(zrptiSubscribe(&s, nullptr, nullptr), ZRPTI_SUCCESS);
  // The tracer's handler is inspected directly to see whether an enable installed it.
  zrpti::tracer* t = zrpti::tracer::instance();
  // Rejected before the manager acts: nothing installed.
  EXPECT_EQ(zrptiEnableCallback(1, s, domainOf(2), 423), ZRPTI_ERROR_INVALID_PARAMETER);
  // Id 0 is refused as invalid before anything is installed.
  EXPECT_EQ(zrptiEnableCallback(1, s, domainOf(2), 0), ZRPTI_ERROR_INVALID_PARAMETER);
  // Domain 0 is not supported, so nothing is installed here either.
  EXPECT_EQ(zrptiEnableDomain(1, s, domainOf(0)), ZRPTI_ERROR_NOT_SUPPORTED);
  // Disabling never installs it.
  EXPECT_EQ(zrptiEnableDomain(0, s, domainOf(2)), ZRPTI_SUCCESS);
  // Rejected enables and a disable leave the handler unset, and the simulated runtime reports no
  // tracer.
  EXPECT_EQ(t->getCallbackHandler(), nullptr);
  EXPECT_EQ(zrsimTracerEnabled(), 0);
  // An accepted enable that stores nothing still does.
  LogCapture log;
  // Domain 6 with callback id 120 stores no switch, yet the call is accepted and that is enough to
  // install the handler.
  EXPECT_EQ(zrptiEnableCallback(1, s, domainOf(6), 120), ZRPTI_SUCCESS);
  EXPECT_EQ(t->getCallbackHandler(), &zrpti::_callbackHandler);
  EXPECT_EQ(zrsimTracerEnabled(), 1);
  // The state change from 0 to 1 is logged exactly once.
  EXPECT_EQ(log.count("callback registered state update:0->1", 2), 1u);
  // Once is enough: no second installation, no "already registered" complaint.
  EXPECT_EQ(zrptiEnableDomain(1, s, domainOf(2)), ZRPTI_SUCCESS);
  // A second accepted enable logs no new state change and no complaint.
  EXPECT_EQ(log.count("callback registered state update"), 1u);
  EXPECT_EQ(log.count("already registered"), 0u);
}

// Each enable or disable logs either a state change with the old and new value or an "already"
// line. Note that the disables name domain 1 for an id enabled under domain 2.
TEST(CallbackEnable, SwitchRuleLogsAndShortCuts) {
  ZRpti_SubscriberHandle s = nullptr;
  ASSERT_EQ(zrptiSubscribe(&s, nullptr, nullptr), ZRPTI_SUCCESS);
  LogCapture log;
  EXPECT_EQ(zrptiEnableCallback(1, s, domainOf(2), 9), ZRPTI_SUCCESS);
  EXPECT_EQ(log.count("cbid 9 of domain 2 for subscriber 0 state update 0->1", 1), 1u);
  EXPECT_EQ(zrptiEnableCallback(1, s, domainOf(2), 9), ZRPTI_SUCCESS);
  EXPECT_EQ(log.count("cbid 9 of domain 2 for subscriber 0 already enabled", 1), 1u);
  EXPECT_EQ(zrptiEnableCallback(0, s, domainOf(1), 9), ZRPTI_SUCCESS);
  EXPECT_EQ(log.count("cbid 9 of domain 1 for subscriber 0 state update 1->0", 1), 1u);
  EXPECT_EQ(zrptiEnableCallback(0, s, domainOf(1), 9), ZRPTI_SUCCESS);
  EXPECT_EQ(log.count("cbid 9 of domain 1 for subscriber 0 already disabled", 1), 1u);
  // Domain 13 is accepted, logged as unsupported and becomes the current domain.
  log.clear();
  EXPECT_EQ(zrptiEnableDomain(1, s, domainOf(13)), ZRPTI_SUCCESS);
  // The unsupported message is logged twice. One of those lines comes from enableDomain.
  EXPECT_EQ(log.count("callback domain 13 not supported yet", 4), 2u);
  EXPECT_EQ(log.count("enableDomain callback domain 13 not supported yet", 4), 1u);
  // Domain 13 still becomes the current domain, even though it is unsupported.
  EXPECT_EQ(zrpti::callback::peek()->currentDomain(), 13u);
}

TEST(CallbackEnable, DomainsThreeToThirteenStoreNothingThroughEnableCallback) {
  // A fresh Recorder and subscriber are used for each domain. Each is unsubscribed at the end of
  // the iteration, so no switches carry over.
  for (uint32_t domain = 3; domain <= 13; ++domain) {
    SCOPED_TRACE("domain " + std::to_string(domain));
    Recorder r;
    ZRpti_SubscriberHandle s = r.subscribe();
    EXPECT_EQ(zrptiEnableCallback(1, s, domainOf(domain), 120), ZRPTI_SUCCESS);
    // Domain 1 delivers without switching anything on itself.
    ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(1)), ZRPTI_SUCCESS);
    // Nothing is delivered because enabling id 120 through domains 3 to 13 set no switch, even
    // though domain 1 is current.
    apiCall(120);
    EXPECT_EQ(r.sequence(), "");
    ASSERT_EQ(zrptiUnsubscribe(s), ZRPTI_SUCCESS);
  }
  // Control: the same call through domain 2 does switch it on.
  Recorder r;
  ZRpti_SubscriberHandle s = r.subscribe();
  // The manager's current domain is still 1 from the loop's last enableDomain. Only the switch set
  // here makes 120 deliverable.
  ASSERT_EQ(zrptiEnableCallback(1, s, domainOf(2), 120), ZRPTI_SUCCESS);
  apiCall(120);
  EXPECT_EQ(r.sequence(), "120in 120out ");
  EXPECT_EQ(r.got[0].domain, ZRPTI_CB_DOMAIN_NONE);  // the current domain, not the enable's
}

// The function returns its error before touching the outputs. The sentinels 99 and 0x1 come back
// unchanged, and the fake pointer is never dereferenced.
TEST(CallbackEnable, SupportedDomainsIsNotImplemented) {
  size_t count = 99;
  ZRpti_CallbackDomain* table = reinterpret_cast<ZRpti_CallbackDomain*>(0x1);
  EXPECT_EQ(zrptiSupportedDomains(&count, &table), ZRPTI_ERROR_API_NOT_IMPLEMENTED);
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(table, reinterpret_cast<ZRpti_CallbackDomain*>(0x1));
}

// ---- domain sets -----------------------------------------------------------------------------

std::set<uint32_t> ids(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  // The ranges are inclusive. For example, {35, 38} adds 35, 36, 37 and 38, and {117, 117} adds
  // just 117.
  std::set<uint32_t> out;
  for (auto [first, last] : ranges)
    for (uint32_t id = first; id <= last; ++id) out.insert(id);
  return out;
}

TEST(CallbackDomains, CountsOfEveryDomain) {
  struct Case {
    uint32_t domain;
    uint32_t count;
    ZRptiResult result;
  };
  // Domains 1 and 2 both report 423 ids. Domain 13 is known but not supported, and 0 and 14 lie
  // outside the range. The error rows expect the count to be overwritten with 0, not left at the
  // sentinel.
  const Case cases[] = {
      {0, 0, ZRPTI_ERROR_INVALID_PARAMETER},
      {1, 423, ZRPTI_SUCCESS},
      {2, 423, ZRPTI_SUCCESS},
      {3, 35, ZRPTI_SUCCESS},
      {4, 3, ZRPTI_SUCCESS},
      {5, 14, ZRPTI_SUCCESS},
      {6, 28, ZRPTI_SUCCESS},
      {7, 19, ZRPTI_SUCCESS},
      {8, 2, ZRPTI_SUCCESS},
      {9, 0, ZRPTI_SUCCESS},
      {10, 81, ZRPTI_SUCCESS},
      {11, 9, ZRPTI_SUCCESS},
      {12, 3, ZRPTI_SUCCESS},
      {13, 0, ZRPTI_ERROR_NOT_SUPPORTED},
      {14, 0, ZRPTI_ERROR_INVALID_PARAMETER},
  };
  // The check inside the loop expects no query to set the last error, not even the failing ones.
  zrptiGetLastError();  // start clean
  for (const Case& c : cases) {
    SCOPED_TRACE("domain " + std::to_string(c.domain));
    // The sentinel shows whether the query wrote the count. Every row expects it to be
    // overwritten.
    uint32_t count = 12345;
    EXPECT_EQ(zrptiGetCbidCntOfDomain(c.domain, &count), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(zrptiGetLastError(), ZRPTI_SUCCESS);  // the query leaves it alone
  }
  // A null count pointer is rejected even for a valid domain.
  EXPECT_EQ(zrptiGetCbidCntOfDomain(2, nullptr), ZRPTI_ERROR_INVALID_PARAMETER);
}

// Enabling a domain switches on exactly its ids: every runtime callback id is
// called once and the delivered ones are compared with the domain's list.
TEST(CallbackDomains, EachDomainSwitchesExactlyItsIds) {
  struct Case {
    uint32_t domain;
    std::set<uint32_t> expected;
  };
  // Some ids belong to more than one domain; 117 is in both 3 and 12. Domain 9 has no ids, and
  // domain 2 covers every id from 1 to 422.
  const Case cases[] = {
      {3, ids({{35, 38},
               {107, 112},
               {117, 117},
               {164, 164},
               {175, 177},
               {187, 188},
               {193, 195},
               {197, 198},
               {214, 214},
               {233, 234},
               {250, 258},
               {264, 264}})},
      {4, ids({{18, 18}, {46, 46}, {76, 76}})},
      {5, ids({{56, 58}, {60, 67}, {333, 333}, {394, 394}, {405, 405}})},
      {6, ids({{118, 128}, {131, 145}, {178, 179}})},
      {7, ids({{146, 163}, {239, 239}})},
      {8, ids({{367, 368}})},
      {9, {}},
      {10, ids({{279, 352}, {390, 391}, {395, 399}})},
      {11, ids({{72, 80}})},
      {12, ids({{117, 117}, {370, 371}})},
      {2, ids({{1, 422}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("domain " + std::to_string(c.domain));
    Recorder r;
    ZRpti_SubscriberHandle s = r.subscribe();
    // The domain is enabled first, which sets its switches. Enabling domain 1 afterwards makes 1
    // the current domain, so the switched ids are actually delivered.
    ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(c.domain)), ZRPTI_SUCCESS);
    ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(1)), ZRPTI_SUCCESS);  // deliver
    // Every id from 1 to 422 is called once, so any extra or missing id shows up in the set
    // comparison.
    for (uint32_t cbid = 1; cbid <= 422; ++cbid) apiCall(cbid);
    std::set<uint32_t> delivered;
    for (const Delivery& d : r.got)
      if (d.data.callbackSite == ZRPTI_API_ENTER) delivered.insert(d.cbid);
    EXPECT_EQ(delivered, c.expected);
    // Each delivered id must appear exactly twice, once at entry and once at exit.
    EXPECT_EQ(r.got.size(), 2 * c.expected.size());
    // Disabling the domain switches the same ids off again.
    ASSERT_EQ(zrptiEnableDomain(0, s, domainOf(c.domain)), ZRPTI_SUCCESS);
    ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(1)), ZRPTI_SUCCESS);
    r.got.clear();
    for (uint32_t cbid = 1; cbid <= 422; ++cbid) apiCall(cbid);
    EXPECT_EQ(r.got.size(), 0u);
    ASSERT_EQ(zrptiUnsubscribe(s), ZRPTI_SUCCESS);
  }
}

// ---- delivery -----------------------------------------------------------------------------------

TEST(CallbackDelivery, EveryCallAtEntryAndExitWhileTheDomainIsOneOrTwo) {
  Recorder a, b;
  ZRpti_SubscriberHandle sa = a.subscribe();
  ZRpti_SubscriberHandle sb = b.subscribe();
  // Subscriber a switches on all of domain 2, while b switches on only id 9.
  ASSERT_EQ(zrptiEnableDomain(1, sa, domainOf(2)), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEnableCallback(1, sb, domainOf(2), 9), ZRPTI_SUCCESS);

  const uint32_t calls[] = {1, 9, 56, 120, 422};
  for (uint32_t cbid : calls) {
    SCOPED_TRACE("cbid " + std::to_string(cbid));
    a.got.clear();
    // A nonzero correlation id is what every delivery of the same call must carry.
    const uint32_t corr = apiCall(cbid);
    ASSERT_NE(corr, 0u);
    ASSERT_EQ(a.got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      // With 2 as the current domain, deliveries report the runtime API domain, not the current
      // domain.
      EXPECT_EQ(a.got[i].domain, ZRPTI_CB_DOMAIN_RUNTIME_API);
      EXPECT_EQ(a.got[i].cbid, cbid);
      EXPECT_EQ(a.got[i].data.callbackSite, i == 0 ? ZRPTI_API_ENTER : ZRPTI_API_EXIT);
      EXPECT_EQ(a.got[i].data.correlationId, corr);
    }
  }
  // b's sequence was never cleared, so this confirms it received only id 9 across all five calls.
  EXPECT_EQ(b.sequence(), "9in 9out ");

  // Another subscriber's domain 6 silences everybody, whatever their switches.
  ASSERT_EQ(zrptiEnableDomain(1, sb, domainOf(6)), ZRPTI_SUCCESS);
  a.got.clear();
  b.got.clear();
  for (uint32_t cbid : calls) apiCall(cbid);
  // Id 120 is among domain 6's ids. Even this call is silent while the current domain is 6.
  apiCall(120);  // switched on by domain 6 for b
  EXPECT_EQ(a.sequence(), "");
  EXPECT_EQ(b.sequence(), "");

  // Domain 1 delivers again, with 1 as the domain; the switches were kept.
  ASSERT_EQ(zrptiEnableDomain(1, sa, domainOf(1)), ZRPTI_SUCCESS);
  apiCall(9);
  EXPECT_EQ(a.sequence(), "9in 9out ");
  EXPECT_EQ(b.sequence(), "9in 9out ");
  EXPECT_EQ(a.got[0].domain, ZRPTI_CB_DOMAIN_NONE);
  // Every call has returned, so no per-call record may remain.
  EXPECT_EQ(callsInFlight(), 0u);
}

TEST(CallbackDelivery, NothingBeforeAnyDomainOrForIdsBeyondTheTable) {
  Recorder r;
  ZRpti_SubscriberHandle s = r.subscribe();
  ASSERT_EQ(zrptiEnableCallback(1, s, domainOf(2), 5), ZRPTI_SUCCESS);
  // The switch is already set. The current domain alone blocks delivery here.
  apiCall(5);  // no zrptiEnableDomain yet: the current domain is 0
  EXPECT_EQ(r.sequence(), "");

  ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(2)), ZRPTI_SUCCESS);
  // Ids the runtime may report but no subscriber can switch on.
  for (uint32_t cbid : {0u, 423u, 424u, 100000u, 0xffffffffu}) apiCall(cbid);
  // None of these ids reaches a subscriber, including the out-of-range 0 and 0xffffffff.
  EXPECT_EQ(r.sequence(), "");
  // This confirms that delivery itself works, so the empty result above comes from the ids.
  apiCall(5);
  EXPECT_EQ(r.sequence(), "5in 5out ");

  // A null record is refused with a log line, not dereferenced.
  LogCapture log;
  // Called directly with a null record, the handler returns true after logging.
  EXPECT_TRUE(zrpti::_callbackHandler(5, 1, nullptr));
  EXPECT_EQ(log.count("incoming info pointer is NULL", 4), 1u);
}

TEST(CallbackDelivery, RecordPayload) {
  Recorder r;
  ZRpti_SubscriberHandle s = r.subscribe();
  ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(2)), ZRPTI_SUCCESS);

  static const char kSymbol[] = "vectorAdd";
  uint8_t params[96];
  // Every byte gets a distinct value. For example, byte 2 is 2*7+1 = 15, so any shift or change in
  // the copy fails memcmp.
  for (size_t i = 0; i < sizeof params; ++i) params[i] = static_cast<uint8_t>(i * 7 + 1);
  const char* symbol = kSymbol;
  // Only the first pointer-sized bytes are overwritten. The rest of the pattern stays as written.
  std::memcpy(params, &symbol, sizeof symbol);  // a launch's block starts with the symbol
  // This context value is only compared by the test, never dereferenced.
  auto* ctx = reinterpret_cast<ZRctx_st*>(0x5000);

  struct Case {
    uint32_t cbid;
    const char* name;
    const char* symbol;  // only the launch of callback id 56 names one
  };
  // Only 56 names its symbol. 57 gets a function name but no symbol, and 120 is checked only
  // against the runtime's own name table.
  const Case cases[] = {{56, "zrLaunchKernel", kSymbol},
                        {57, "zrLaunchCooperativeKernel", nullptr},
                        {120, nullptr, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE("cbid " + std::to_string(c.cbid));
    r.got.clear();
    // What the record holds while the callbacks run, read through its pointers.
    std::vector<std::string> seen;
    r.during = [&](const ZRpti_CallbackData& d) {
      // The enclosing runtime record is found by stepping back from functionParams by the offset
      // of params. So this only holds if functionParams points into the library's record, not at
      // the caller's buffer.
      const auto* api = reinterpret_cast<const zrpti::zr_runtime_api_data_s*>(
          static_cast<const uint8_t*>(d.functionParams) -
          offsetof(zrpti::zr_runtime_api_data_s, params));
      std::ostringstream out;
      // Each field is reduced to a flag or a value, so one string per delivery captures the whole
      // state during the callback.
      out << "corr=" << (api->correlationId == d.correlationId) << " site=" << api->site
          << " ret=" << *static_cast<const uint32_t*>(d.functionReturnValue)
          << " retAt44=" << (d.functionReturnValue == &api->returnValue)
          << " params=" << (std::memcmp(d.functionParams, params, sizeof params) == 0);
      seen.push_back(out.str());
    };
    // 0xbeef is 48879, the value the exit delivery must read through functionReturnValue.
    const uint32_t corr = apiCall(c.cbid, ctx, params, 0xbeef);
    r.during = nullptr;
    ASSERT_EQ(r.got.size(), 2u);
    for (const Delivery& d : r.got) {
      EXPECT_EQ(d.data.context, ctx);
      EXPECT_EQ(d.data.correlationId, corr);
      // A null symbolName is expected for every id other than 56.
      EXPECT_EQ(d.data.symbolName, c.symbol);
      EXPECT_NE(d.data.correlationData, nullptr);
      EXPECT_EQ(d.data.reserved4, 0u);
      EXPECT_EQ(d.data.reserved48, 0u);
      EXPECT_EQ(d.data.reserved52, 0u);
      EXPECT_EQ(d.data.reserved68, 0u);
      // The name pointer must be the runtime's own string for that id, compared as a pointer.
      EXPECT_EQ(d.data.functionName, zrpti::runtime().zrApiName(c.cbid));
      if (c.name != nullptr) {
        EXPECT_STREQ(d.data.functionName, c.name);
      }
    }
    // The return value is written before the exit.
    EXPECT_EQ(seen, (std::vector<std::string>{"corr=1 site=0 ret=0 retAt44=1 params=1",
                                              "corr=1 site=1 ret=48879 retAt44=1 params=1"}));
  }
}

TEST(CallbackDelivery, EachSubscriberKeepsItsOwnSlotFromEntryToExit) {
  Recorder a, b, c;
  // Distinct tags give each subscriber's slot a value no other subscriber writes.
  a.tag = 1000000;
  b.tag = 2000000;
  c.tag = 3000000;
  ZRpti_SubscriberHandle sa = a.subscribe();
  ZRpti_SubscriberHandle sb = b.subscribe();
  ZRpti_SubscriberHandle sc = c.subscribe();
  for (auto s : {sa, sb, sc}) ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(2)), ZRPTI_SUCCESS);

  const uint32_t corr = apiCall(33);
  for (Recorder* r : {&a, &b, &c}) {
    ASSERT_EQ(r->got.size(), 2u);
    // Each subscriber's slot starts at 0 when the call enters.
    EXPECT_EQ(r->got[0].slotAtCall, 0u);             // a fresh slot at entry
    // At exit a subscriber sees only its own entry write, not the value written by a later
    // subscriber.
    EXPECT_EQ(r->got[1].slotAtCall, r->tag + corr);  // its own value at exit
    // The same slot address is handed out at entry and exit of one call.
    EXPECT_EQ(r->got[0].data.correlationData, r->got[1].data.correlationData);
  }
  // Different subscribers get different slot addresses for the same call.
  EXPECT_NE(a.got[0].data.correlationData, b.got[0].data.correlationData);
  EXPECT_NE(b.got[0].data.correlationData, c.got[0].data.correlationData);
  EXPECT_EQ(callsInFlight(), 0u);
}

TEST(CallbackDelivery, SubscribersComingAndGoingBetweenEntryAndExit) {
  Recorder a, b, late;
  a.tag = 100;
  b.tag = 200;
  late.tag = 300;
  ZRpti_SubscriberHandle sa = a.subscribe();
  ZRpti_SubscriberHandle sb = b.subscribe();
  for (auto s : {sa, sb}) ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(2)), ZRPTI_SUCCESS);

  // Between entry and exit: a leaves, a new subscriber arrives.
  const uint32_t corr = apiCallWith(40, [&] {
    // The call counts as in flight while the work runs between entry and exit.
    EXPECT_EQ(callsInFlight(), 1u);
    EXPECT_EQ(zrptiUnsubscribe(sa), ZRPTI_SUCCESS);
    ZRpti_SubscriberHandle sl = late.subscribe();
    EXPECT_EQ(zrptiEnableCallback(1, sl, domainOf(2), 40), ZRPTI_SUCCESS);
  });
  // a left before the exit, so it received only the entry.
  EXPECT_EQ(a.sequence(), "40in ");
  EXPECT_EQ(b.sequence(), "40in 40out ");
  // b's slot kept its entry value, even though the subscriber list changed during the call.
  EXPECT_EQ(b.got[1].slotAtCall, 200u + corr);
  ASSERT_EQ(late.sequence(), "40out ");
  // The late subscriber gets an exit with a zeroed slot, because nothing was stored for it at
  // entry.
  EXPECT_EQ(late.got[0].slotAtCall, 0u);  // nothing was stored for it at entry
  // a's record went with the call.
  EXPECT_EQ(callsInFlight(), 0u);

  // Switched off between entry and exit: no exit, nothing kept.
  apiCallWith(41, [&] { EXPECT_EQ(zrptiEnableCallback(0, sb, domainOf(2), 41), ZRPTI_SUCCESS); });
  // Switching off id 41 during the call suppresses its exit.
  EXPECT_EQ(b.sequence(), "40in 40out 41in ");
  EXPECT_EQ(callsInFlight(), 0u);

  // The current domain leaves 1 and 2 between entry and exit: no exit, nothing kept.
  apiCallWith(42, [&] { EXPECT_EQ(zrptiEnableDomain(1, sb, domainOf(9)), ZRPTI_SUCCESS); });
  // Domain 9 as the current domain suppresses the exit.
  EXPECT_EQ(b.sequence(), "40in 40out 41in 42in ");
  EXPECT_EQ(callsInFlight(), 0u);
}

TEST(CallbackDelivery, CallbacksMayReenterTheLibraryAndTheRuntime) {
  Recorder other, outer;
  // Subscription order sets the call order, so other is called before outer for every call.
  ZRpti_SubscriberHandle sother = other.subscribe();  // called first
  ZRpti_SubscriberHandle so = outer.subscribe();
  ASSERT_EQ(zrptiEnableDomain(1, so, domainOf(2)), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEnableDomain(1, sother, domainOf(2)), ZRPTI_SUCCESS);
  int depth = 0;
  // The depth counter stops the hook from acting again when the nested call 301 enters this same
  // callback.
  outer.during = [&](const ZRpti_CallbackData& d) {
    if (d.callbackSite != ZRPTI_API_ENTER || depth > 0) return;
    ++depth;
    // A nested runtime call and enable calls from inside a callback.
    EXPECT_EQ(zrptiEnableCallback(0, so, domainOf(2), 300), ZRPTI_SUCCESS);
    // The nested call is delivered in full before the outer exit.
    apiCall(301);
    EXPECT_EQ(zrptiEnableDomain(1, so, domainOf(2)), ZRPTI_SUCCESS);
    --depth;
  };
  // The first subscriber unsubscribes itself at entry: it misses the nested
  // call and the exit.
  other.during = [&](const ZRpti_CallbackData& d) {
    if (d.callbackSite == ZRPTI_API_ENTER) {
      EXPECT_EQ(zrptiUnsubscribe(sother), ZRPTI_SUCCESS);
    }
  };
  const uint32_t corr = apiCall(300);
  EXPECT_EQ(outer.sequence(), "300in 301in 301out 300out ");
  // outer's tag is 0, so its slot holds the plain correlation id, unchanged by the nested call.
  EXPECT_EQ(outer.got[3].slotAtCall, corr);  // its slot survived the nested call
  // other removed itself at entry and so missed both the nested call and the exit.
  EXPECT_EQ(other.sequence(), "300in ");
  EXPECT_EQ(callsInFlight(), 0u);
}

// ---- with the activity pipeline -------------------------------------------------------------

// A minimal activity client: one 64 KiB buffer per request, every delivered
// RUNTIME record copied out.
std::mutex g_apiRecordsMutex;
// The lock below guards this vector, since completeBuffer may run on a thread other than the
// test's.
std::vector<ZRpti_ActivityAPI> g_apiRecords;

// Each request gets a fresh 64 KiB block with 8-byte alignment. completeBuffer frees it.
void requestBuffer(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
  constexpr size_t kSize = 64 * 1024;
  *buffer = static_cast<uint8_t*>(std::aligned_alloc(8, kSize));
  *size = kSize;
  *maxNumRecords = 0;
}

// The kind is read with memcpy rather than through a cast pointer, so no aligned or typed access
// to the buffer is assumed. Records of other kinds are skipped.
void completeBuffer(ZRctx_st*, uint32_t, uint8_t* buffer, size_t, size_t validSize) {
  ZRpti_Activity* record = nullptr;
  while (zrptiActivityGetNextRecord(buffer, validSize, &record) == ZRPTI_SUCCESS) {
    uint32_t kind = 0;
    std::memcpy(&kind, record, sizeof kind);
    if (kind != ZRPTI_ACTIVITY_KIND_RUNTIME) continue;
    ZRpti_ActivityAPI api;
    std::memcpy(&api, record, sizeof api);
    std::lock_guard<std::mutex> lock(g_apiRecordsMutex);
    g_apiRecords.push_back(api);
  }
  // The buffer is freed after every record has been copied out.
  std::free(buffer);
}

TEST(CallbackActivity, CorrelationIdMatchesTheRuntimeRecord) {
  // Registering the activity callbacks before any subscriber means these two tests do not share
  // state.
  ASSERT_EQ(zrptiActivityRegisterCallbacks(&requestBuffer, &completeBuffer), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiActivityEnable(ZRPTI_ACTIVITY_KIND_RUNTIME), ZRPTI_SUCCESS);
  Recorder r;
  ZRpti_SubscriberHandle s = r.subscribe();
  ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(2)), ZRPTI_SUCCESS);

  const uint32_t cbids[] = {56, 120, 7};
  for (uint32_t cbid : cbids) apiCall(cbid);
  // Flag 1 is passed so that the flush also delivers the runtime records.
  ASSERT_EQ(zrptiActivityFlushAll(1), ZRPTI_SUCCESS);

  std::vector<ZRpti_ActivityAPI> records;
  {
    std::lock_guard<std::mutex> lock(g_apiRecordsMutex);
    // The records are copied under the lock, so the checks below read a stable snapshot.
    records = g_apiRecords;
  }
  // Exactly one runtime record per call is expected, in call order.
  ASSERT_EQ(records.size(), std::size(cbids));
  ASSERT_EQ(r.got.size(), 2 * std::size(cbids));
  for (size_t i = 0; i < std::size(cbids); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    EXPECT_EQ(records[i].cbid, cbids[i]);
    EXPECT_EQ(r.got[2 * i].cbid, cbids[i]);
    // Record i matches deliveries 2i (entry) and 2i+1 (exit), because each call adds two
    // deliveries.
    EXPECT_EQ(r.got[2 * i].data.correlationId, records[i].correlationId);
    EXPECT_EQ(r.got[2 * i + 1].data.correlationId, records[i].correlationId);
  }
  EXPECT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
}

// ---- finalize -----------------------------------------------------------------------------------

void* anyActivityHandler(const void*) { return nullptr; }

TEST(CallbackFinalize, DeliveryResumesInTheNextTracer) {
  Recorder r;
  ZRpti_SubscriberHandle s = r.subscribe();
  ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(2)), ZRPTI_SUCCESS);
  // An activity handler starts the processing thread, so finalize deletes the tracer.
  const uint64_t first = zrpti::tracer::instance()->generation();
  // The handler for MEMCPY is never invoked here. Registering it is what starts the processing
  // thread.
  ASSERT_EQ(zrpti::tracer::instance()->registerActivityHandler(ZRPTI_ACTIVITY_KIND_MEMCPY,
                                                               &anyActivityHandler),
            ZRPTI_SUCCESS);
  apiCall(10);
  EXPECT_EQ(r.sequence(), "10in 10out ");

  ASSERT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);
  // After finalize no tracer is left behind, so the next use must build a new one.
  EXPECT_EQ(zrpti::testing::PeekTracerForTesting(), nullptr);
  // The switches are still set, yet nothing is delivered because the runtime no longer calls the
  // handler.
  apiCall(11);  // finalize unregistered from the runtime
  EXPECT_EQ(r.sequence(), "10in 10out ");

  LogCapture log;
  // An enable after finalize creates the next tracer and installs the handler once, as the single
  // state-change line shows.
  ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(2)), ZRPTI_SUCCESS);
  zrpti::tracer* next = zrpti::tracer::instance();
  EXPECT_NE(next->generation(), first);
  EXPECT_EQ(next->getCallbackHandler(), &zrpti::_callbackHandler);
  EXPECT_EQ(log.count("callback registered state update:0->1", 2), 1u);
  apiCall(12);
  EXPECT_EQ(r.sequence(), "10in 10out 12in 12out ");
}

TEST(CallbackFinalize, WithoutAProcessingThreadDeliveryGoesOn) {
  Recorder r;
  ZRpti_SubscriberHandle s = r.subscribe();
  ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(2)), ZRPTI_SUCCESS);
  // Finalize succeeds here with the tracer still in place, and the handler stays installed.
  ASSERT_EQ(zrptiFinalize(), ZRPTI_SUCCESS);  // no thread was ever started: nothing to do
  apiCall(10);
  EXPECT_EQ(r.sequence(), "10in 10out ");
}

}  // namespace
