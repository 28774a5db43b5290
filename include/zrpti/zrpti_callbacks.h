/* zrpti callback API: be called at the entry and exit of runtime API calls.
 *
 * Subscribe with a callback and user data, then switch callbacks on per
 * callback id (domains 1 and 2) or per domain. Callbacks run synchronously on
 * the application thread that makes the runtime call, with no library lock
 * held: a callback may enable or disable callbacks or make runtime calls.
 * Callbacks are delivered only while the domain named by the most recent
 * zrptiEnableDomain of any subscriber is 1 or 2, and carry that domain.
 *
 * The ZRpti_CallbackData record and everything it points to are valid only
 * during the callback; the correlation-data slot keeps what you store at entry
 * until the exit callback of the same call returns.
 */
#ifndef ZRPTI_CALLBACKS_H
#define ZRPTI_CALLBACKS_H

#include "zrpti/zrpti_result.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZRpti_CallbackDomain {
  ZRPTI_CB_DOMAIN_INVALID = 0,
  ZRPTI_CB_DOMAIN_NONE = 1,
  ZRPTI_CB_DOMAIN_RUNTIME_API = 2,
  ZRPTI_CB_DOMAIN_RESOURCE = 3,
  ZRPTI_CB_DOMAIN_SYNCHRONIZE = 4,
  ZRPTI_CB_DOMAIN_LAUNCH = 5,
  ZRPTI_CB_DOMAIN_MEMCPY = 6,
  ZRPTI_CB_DOMAIN_MEMSET = 7,
  ZRPTI_CB_DOMAIN_BATCH_MEM_OP = 8,
  ZRPTI_CB_DOMAIN_UVM = 9,
  ZRPTI_CB_DOMAIN_GRAPH = 10,
  ZRPTI_CB_DOMAIN_EVENT = 11,
  ZRPTI_CB_DOMAIN_EXTERNAL_MEM = 12,
  ZRPTI_CB_DOMAIN_UNSUPPORTED = 13,
  ZRPTI_CB_DOMAIN_SIZE = 14,
  ZRPTI_CB_DOMAIN_FORCE_INT = 0x7fffffff
} ZRpti_CallbackDomain;

typedef uint32_t ZRpti_CallbackId;

typedef enum ZRpti_ApiCallbackSite {
  ZRPTI_API_ENTER = 0,
  ZRPTI_API_EXIT = 1
} ZRpti_ApiCallbackSite;

/* The handle's value is the subscriber id (0, 1, ...); it is never dereferenced. */
typedef struct ZRpti_Subscriber_st* ZRpti_SubscriberHandle;

/* Handed to the subscriber, 72 bytes. */
typedef struct ZRpti_CallbackData {
  uint32_t callbackSite; /* ZRpti_ApiCallbackSite */
  uint32_t reserved4;
  const char* functionName;
  const void* functionParams; /* the runtime's 96-byte parameter block */
  const void* functionReturnValue;
  const char* symbolName; /* callback id 56 only */
  ZRctx_st* context;
  uint32_t reserved48;
  uint32_t reserved52;
  uint64_t* correlationData; /* 8 bytes for your use from entry to exit */
  uint32_t correlationId;
  uint32_t reserved68;
} ZRpti_CallbackData;

ZRPTI_STATIC_ASSERT(sizeof(ZRpti_CallbackData) == 72, "ZRpti_CallbackData size");
ZRPTI_STATIC_ASSERT(offsetof(ZRpti_CallbackData, functionName) == 8, "functionName");
ZRPTI_STATIC_ASSERT(offsetof(ZRpti_CallbackData, functionParams) == 16, "functionParams");
ZRPTI_STATIC_ASSERT(offsetof(ZRpti_CallbackData, functionReturnValue) == 24, "returnValue");
ZRPTI_STATIC_ASSERT(offsetof(ZRpti_CallbackData, symbolName) == 32, "symbolName");
ZRPTI_STATIC_ASSERT(offsetof(ZRpti_CallbackData, context) == 40, "context");
ZRPTI_STATIC_ASSERT(offsetof(ZRpti_CallbackData, correlationData) == 56, "correlationData");
ZRPTI_STATIC_ASSERT(offsetof(ZRpti_CallbackData, correlationId) == 64, "correlationId");

typedef void (*ZRpti_CallbackFunc)(void* userdata, ZRpti_CallbackDomain domain,
                                   ZRpti_CallbackId cbid, const void* cbdata);

/* Adds a subscriber whose callback ids are all off and writes its handle; a
 * null callback is accepted and never called. Any number may exist. Open; not
 * under the buffer lock. */
ZRPTI_API ZRptiResult zrptiSubscribe(ZRpti_SubscriberHandle* subscriber,
                                     ZRpti_CallbackFunc callback, void* userdata);
ZRPTI_API ZRptiResult gptiSubscribe(ZRpti_SubscriberHandle* subscriber, ZRpti_CallbackFunc callback,
                                    void* userdata);
/* Removes a subscriber: it gets no further callback, not even the exit of a
 * call it saw enter. ZRPTI_ERROR_INVALID_OPERATION for an unknown handle,
 * ZRPTI_ERROR_NOT_INITIALIZED before any subscribe or enable. Open; not under
 * the buffer lock. */
ZRPTI_API ZRptiResult zrptiUnsubscribe(ZRpti_SubscriberHandle subscriber);
ZRPTI_API ZRptiResult gptiUnsubscribe(ZRpti_SubscriberHandle subscriber);
/* Switches every callback id of `domain` on or off for `subscriber` and makes
 * `domain` the current domain of all subscribers (callbacks flow only while it
 * is NONE or RUNTIME_API); ZRPTI_ERROR_NOT_SUPPORTED for a domain outside
 * 1..13, ZRPTI_ERROR_INVALID_PARAMETER for an unknown subscriber. Open; not
 * under the buffer lock. */
ZRPTI_API ZRptiResult zrptiEnableDomain(uint32_t enable, ZRpti_SubscriberHandle subscriber,
                                        ZRpti_CallbackDomain domain);
ZRPTI_API ZRptiResult gptiEnableDomain(uint32_t enable, ZRpti_SubscriberHandle subscriber,
                                       ZRpti_CallbackDomain domain);
/* Switches one callback id (1..422) on or off for `subscriber`; only the
 * domains NONE and RUNTIME_API store the switch, the others accept it and
 * change nothing. A domain outside 1..13 gives ZRPTI_ERROR_NOT_SUPPORTED; a
 * cbid outside 1..422 or an unknown subscriber ZRPTI_ERROR_INVALID_PARAMETER.
 * Open; not under the buffer lock. */
ZRPTI_API ZRptiResult zrptiEnableCallback(uint32_t enable, ZRpti_SubscriberHandle subscriber,
                                          ZRpti_CallbackDomain domain, ZRpti_CallbackId cbid);
ZRPTI_API ZRptiResult gptiEnableCallback(uint32_t enable, ZRpti_SubscriberHandle subscriber,
                                         ZRpti_CallbackDomain domain, ZRpti_CallbackId cbid);
/* Not implemented: returns ZRPTI_ERROR_API_NOT_IMPLEMENTED and writes nothing.
 * Open; any callback. */
ZRPTI_API ZRptiResult zrptiSupportedDomains(size_t* domainCount,
                                            ZRpti_CallbackDomain** domainTable);
/* Writes the runtime's name of a callback id, whatever the domain. Open; not
 * under the buffer lock. */
ZRPTI_API ZRptiResult zrptiGetCallbackName(ZRpti_CallbackDomain domain, uint32_t cbid,
                                           const char** name);
ZRPTI_API ZRptiResult gptiGetCallbackName(ZRpti_CallbackDomain domain, uint32_t cbid,
                                          const char** name);

#ifdef __cplusplus
}
#endif

#endif /* ZRPTI_CALLBACKS_H */
