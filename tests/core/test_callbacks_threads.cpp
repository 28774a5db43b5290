// The callback API under concurrent use: application threads making runtime
// API calls while other threads subscribe, switch and unsubscribe. Run under
// ThreadSanitizer as well (label "threads").
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/zrpti_callbacks.h"
#include "core/zrpti_tracer_testing.h"
#include "zrplatform/zrsim.h"
#include "zrpti/zrpti.h"
#include "zrpti_private_counters.h"

namespace {

ZRpti_CallbackDomain domainOf(uint32_t value) { return static_cast<ZRpti_CallbackDomain>(value); }

// Writes tag + correlation id into its slot at entry and checks it at exit. A
// subscriber that arrived between a call's entry and exit gets a fresh slot
// (0) at exit; anything else is a fault.
struct SlotChecker {
  uint64_t tag = 0;
  std::atomic<uint64_t> entries{0};
  std::atomic<uint64_t> exits{0};
  std::atomic<uint64_t> freshAtExit{0};
  std::atomic<uint64_t> wrong{0};

  static void callback(void* user, ZRpti_CallbackDomain domain, ZRpti_CallbackId cbid,
                       const void* cbdata) {
    auto* self = static_cast<SlotChecker*>(user);
    const auto* data = static_cast<const ZRpti_CallbackData*>(cbdata);
    const uint64_t mine = self->tag + data->correlationId;
    if (domain != ZRPTI_CB_DOMAIN_NONE && domain != ZRPTI_CB_DOMAIN_RUNTIME_API)
      self->wrong.fetch_add(1);
    if (data->callbackSite == ZRPTI_API_ENTER) {
      *data->correlationData = mine;
      self->entries.fetch_add(1, std::memory_order_relaxed);
    } else {
      const uint64_t seen = *data->correlationData;
      if (seen == 0)
        self->freshAtExit.fetch_add(1, std::memory_order_relaxed);
      else if (seen != mine)
        self->wrong.fetch_add(1, std::memory_order_relaxed);
      self->exits.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

TEST(CallbackThreads, ApiCallsWhileSubscribersComeAndGo) {
  constexpr int kApiThreads = 8;
  constexpr int kCallsPerThread = 3000;
  constexpr int kChurnThreads = 2;
  constexpr int kChurnRounds = 300;

  SlotChecker steady;
  steady.tag = 1ull << 40;
  ZRpti_SubscriberHandle s = nullptr;
  ASSERT_EQ(zrptiSubscribe(&s, &SlotChecker::callback, &steady), ZRPTI_SUCCESS);
  ASSERT_EQ(zrptiEnableDomain(1, s, domainOf(2)), ZRPTI_SUCCESS);

  // Churning subscribers stay allocated until the end: a call already
  // delivering on another thread may still reach one that just left.
  std::vector<std::unique_ptr<SlotChecker>> churners(kChurnThreads * kChurnRounds);
  for (size_t i = 0; i < churners.size(); ++i) {
    churners[i] = std::make_unique<SlotChecker>();
    churners[i]->tag = (i + 2) << 40;
  }

  std::atomic<bool> go{false};
  std::atomic<int> churnersDone{0};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kApiThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // At least kCallsPerThread, and on until the churn is over.
      for (int i = 0; i < kCallsPerThread || churnersDone.load() < kChurnThreads; ++i) {
        zrsimApiCall(1 + (t * 31 + i) % 422, nullptr, nullptr, 0, nullptr, nullptr);
        calls.fetch_add(1);
      }
    });
  }
  std::atomic<int> churnFailures{0};
  for (int t = 0; t < kChurnThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kChurnRounds; ++round) {
        SlotChecker* checker = churners[t * kChurnRounds + round].get();
        ZRpti_SubscriberHandle h = nullptr;
        if (zrptiSubscribe(&h, &SlotChecker::callback, checker) != ZRPTI_SUCCESS) churnFailures++;
        // Domain 1 or 2 keeps delivery going for everybody.
        if (zrptiEnableDomain(1, h, domainOf(round % 2 == 0 ? 2 : 1)) != ZRPTI_SUCCESS)
          churnFailures++;
        if (zrptiEnableCallback(1, h, domainOf(2), 1 + round % 422) != ZRPTI_SUCCESS)
          churnFailures++;
        // One call of its own while subscribed, so each churner is reached at least once.
        zrsimApiCall(1 + round % 422, nullptr, nullptr, 0, nullptr, nullptr);
        calls.fetch_add(1);
        if (zrptiEnableCallback(0, h, domainOf(2), 1 + (round + 7) % 422) != ZRPTI_SUCCESS)
          churnFailures++;
        if (zrptiUnsubscribe(h) != ZRPTI_SUCCESS) churnFailures++;
      }
      churnersDone.fetch_add(1);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(churnFailures.load(), 0);
  EXPECT_EQ(steady.entries.load(), calls.load());
  EXPECT_EQ(steady.exits.load(), calls.load());
  EXPECT_EQ(steady.freshAtExit.load(), 0u);
  EXPECT_EQ(steady.wrong.load(), 0u);
  for (const auto& checker : churners) {
    EXPECT_EQ(checker->wrong.load(), 0u);
    EXPECT_GE(checker->entries.load(), 1u);
    EXPECT_GE(checker->exits.load(), 1u);
  }
  // Every call's records were freed at its exit.
  EXPECT_EQ(zrpti::callback::peek()->callsInFlight(), 0u);
}

TEST(CallbackThreads, ConcurrentSubscribersGetDistinctIds) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ZRpti_SubscriberHandle h = nullptr;
        ASSERT_EQ(zrptiSubscribe(&h, nullptr, nullptr), ZRPTI_SUCCESS);
        got[t].push_back(reinterpret_cast<uintptr_t>(h));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> ids;
  for (const auto& list : got) ids.insert(list.begin(), list.end());
  // Distinct and without gaps.
  ASSERT_EQ(ids.size(), size_t{kThreads} * kEach);
  EXPECT_EQ(*ids.rbegin() - *ids.begin(), uint64_t{kThreads} * kEach - 1);
}

}  // namespace
