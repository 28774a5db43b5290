/* zrpti range profiler: collect hardware counters over ranges of work (one
 * per kernel launch, or ranges the tool pushes and pops) into a counter-data
 * image the tool owns.
 *
 * Contract:
 *  - Every entry point takes one pointer to a parameter block (the
 *    scratch-buffer pair reads nothing through theirs) and returns a
 *    ZRptiResult; nothing throws across this interface.
 *  - structSize: set it to the block's ZRPTI_PROFILER_..._SIZE constant below,
 *    never to sizeof. Four blocks end before their padding (options 44,
 *    set-config 58, end-pass 41, is-pass-collected 42 bytes); their size check
 *    is exact, so sizeof (48, 64, 48, 48) is refused. A null block or any
 *    other structSize gives ZRPTI_ERROR_INVALID_PARAMETER and nothing else
 *    happens. Required pointers that are null and required sizes that are 0
 *    are refused the same way.
 *  - The library reads and writes a block field by field through your
 *    pointer, and only the bytes up to its size constant: a block may sit at
 *    the end of an allocation of exactly that size. Do the same; never copy a
 *    block by value (a 58-byte block would be read as 64).
 *  - Bytes 8 to 23 of every block are reserved and never read or written, with
 *    two exceptions: the device index of the device-supported block (offset
 *    16) and the counterDataPrefix pointer of the image options (offset 16).
 *  - Ownership: every buffer stays yours. The library keeps no block pointer
 *    after a call returns, but the counter-data image handed to begin-session
 *    is written until end-session and must stay valid until then.
 *  - Threads: any thread may call. Only beginning and ending a session are
 *    serialised; do not end a session while another of your threads is inside
 *    an entry point that needs it.
 *  - None of these entry points is gated by the attached-tracer switch
 *    (zrpti_result.h): they always run. They may be called from a callback-API
 *    callback, but not from the activity buffer callbacks.
 *
 * Images are encoded protocol-buffer messages of the schema
 * "zrpti_protobuf.proto" (package zrpti), each starting at the first byte of
 * your buffer, with no length prefix or magic before it. Nothing marks where
 * the message ends: the profiling read-out reports its length, end-session
 * does not, and the bytes after the message are whatever the buffer held
 * (zero them before initialising the image). A reader of an end-session image
 * therefore walks the encoded fields and stops at the first zero tag (a zero
 * byte where a field's tag would begin; zero bytes inside a field do not
 * count), or at the end of the buffer. `protoc --decode` over the whole buffer
 * fails on the trailing bytes; scripts/decode-image cuts the message at its
 * zero tag and decodes it with protoc.
 *
 * libzrpti.so registers the schema with the protobuf runtime at load, and a
 * process can hold only one copy of it: a tool that loads libzrpti.so and
 * links code generated from the same schema aborts at load ("File already
 * exists in database"). Decode images with a DynamicMessage over a
 * DescriptorPool of your own (built from the .proto file), parsed with a
 * CodedInputStream that stops at the zero tag, or in another process with
 * scripts/decode-image.
 */
#ifndef ZRPTI_PROFILER_H
#define ZRPTI_PROFILER_H

#include "zrpti/zrpti_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How ranges are made. */
typedef enum ZRpti_ProfilerRange {
  ZRPTI_RANGE_AUTO = 1, /* one range per kernel launch */
  ZRPTI_RANGE_USER = 2  /* ranges pushed and popped by the tool */
} ZRpti_ProfilerRange;

/* Who repeats the work once per pass. */
typedef enum ZRpti_ProfilerReplayMode {
  ZRPTI_REPLAY_APPLICATION = 1, /* the application */
  ZRPTI_REPLAY_KERNEL = 2,      /* the runtime, kernel by kernel */
  ZRPTI_REPLAY_USER = 3         /* the tool, with begin/end pass */
} ZRpti_ProfilerReplayMode;

ZRPTI_STATIC_ASSERT(sizeof(ZRpti_ProfilerRange) == 4, "ZRpti_ProfilerRange is 32 bits");
ZRPTI_STATIC_ASSERT(sizeof(ZRpti_ProfilerReplayMode) == 4, "ZRpti_ProfilerReplayMode is 32 bits");

/* The end of a field: its offset plus its width. */
#define ZRPTI_PROFILER_FIELD_END(type, field) (offsetof(type, field) + sizeof(((type*)0)->field))

/* Initialise and de-initialise: only the size is checked. */
typedef struct ZRpti_Profiler_Initialize_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[8];
} ZRpti_Profiler_Initialize_Params;
#define ZRPTI_PROFILER_INITIALIZE_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_Initialize_Params, reserved8)

typedef struct ZRpti_Profiler_DeInitialize_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[8];
} ZRpti_Profiler_DeInitialize_Params;
#define ZRPTI_PROFILER_DE_INITIALIZE_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_DeInitialize_Params, reserved8)

/* The six blocks that carry nothing but their size. */
typedef struct ZRpti_Profiler_EndSession_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
} ZRpti_Profiler_EndSession_Params;
#define ZRPTI_PROFILER_END_SESSION_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_EndSession_Params, reserved8)

typedef struct ZRpti_Profiler_UnsetConfig_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
} ZRpti_Profiler_UnsetConfig_Params;
#define ZRPTI_PROFILER_UNSET_CONFIG_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_UnsetConfig_Params, reserved8)

typedef struct ZRpti_Profiler_BeginPass_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
} ZRpti_Profiler_BeginPass_Params;
#define ZRPTI_PROFILER_BEGIN_PASS_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_BeginPass_Params, reserved8)

typedef struct ZRpti_Profiler_EnableProfiling_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
} ZRpti_Profiler_EnableProfiling_Params;
#define ZRPTI_PROFILER_ENABLE_PROFILING_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_EnableProfiling_Params, reserved8)

typedef struct ZRpti_Profiler_DisableProfiling_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
} ZRpti_Profiler_DisableProfiling_Params;
#define ZRPTI_PROFILER_DISABLE_PROFILING_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_DisableProfiling_Params, reserved8)

typedef struct ZRpti_Profiler_PopRange_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
} ZRpti_Profiler_PopRange_Params;
#define ZRPTI_PROFILER_POP_RANGE_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_PopRange_Params, reserved8)

/* Sizes a counter-data image; pointed to by the calculate-size and the
 * image-initialise blocks. 44 bytes: sizeof is 48. */
typedef struct ZRpti_Profiler_CounterDataImageOptions {
  uint64_t structSize; /* in */
  uint8_t reserved8[8];
  const uint8_t* counterDataPrefix; /* in: an encoded zrpti.pbCounterDataPrefix */
  uint64_t counterDataPrefixSize;   /* in: its size in bytes */
  uint32_t maxNumRanges;            /* in */
  uint32_t maxNumRangeTreeNodes;    /* in */
  uint32_t maxRangeNameLength;      /* in: in bytes */
} ZRpti_Profiler_CounterDataImageOptions;
#define ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_CounterDataImageOptions, maxRangeNameLength)

typedef struct ZRpti_Profiler_CounterDataImage_CalculateSize_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
  const ZRpti_Profiler_CounterDataImageOptions* options; /* in: required */
  uint64_t counterDataImageSize;                         /* out: bytes to provide */
} ZRpti_Profiler_CounterDataImage_CalculateSize_Params;
#define ZRPTI_PROFILER_COUNTER_DATA_IMAGE_CALCULATE_SIZE_PARAMS_SIZE             \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_CounterDataImage_CalculateSize_Params, \
                           counterDataImageSize)

typedef struct ZRpti_Profiler_CounterDataImage_Initialize_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
  const ZRpti_Profiler_CounterDataImageOptions* options; /* in: required */
  uint64_t counterDataImageSize;                         /* in: not 0 */
  uint8_t* counterDataImage;                             /* in: required; receives the header */
} ZRpti_Profiler_CounterDataImage_Initialize_Params;
#define ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_CounterDataImage_Initialize_Params, counterDataImage)

typedef struct ZRpti_Profiler_BeginSession_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
  uint64_t counterDataImageSize; /* in: not 0 */
  uint8_t* counterDataImage;     /* in: required; an initialised image */
  uint8_t reserved40[32];
  ZRpti_ProfilerRange range;           /* in */
  ZRpti_ProfilerReplayMode replayMode; /* in */
  uint64_t maxRangesPerPass;           /* in: 1 to 10000, not above maxLaunchesPerPass */
  uint64_t maxLaunchesPerPass;         /* in: 1 to 10000 */
} ZRpti_Profiler_BeginSession_Params;
#define ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_BeginSession_Params, maxLaunchesPerPass)

/* 58 bytes: sizeof is 64. */
typedef struct ZRpti_Profiler_SetConfig_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
  const uint8_t* config;     /* in: required; an encoded zrpti.pbEventGroupSets */
  uint64_t configSize;       /* in: not 0 */
  uint16_t minNestingLevel;  /* in */
  uint16_t numNestingLevels; /* in */
  uint8_t reserved44[4];
  uint64_t passIndex;          /* in */
  uint16_t targetNestingLevel; /* in */
} ZRpti_Profiler_SetConfig_Params;
#define ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_SetConfig_Params, targetNestingLevel)

/* 41 bytes: sizeof is 48. */
typedef struct ZRpti_Profiler_EndPass_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[24];
  int64_t passIndex;          /* out: the pass counter after this pass */
  uint8_t allPassesSubmitted; /* out: 0 or 1 */
} ZRpti_Profiler_EndPass_Params;
#define ZRPTI_PROFILER_END_PASS_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_EndPass_Params, allPassesSubmitted)

/* 42 bytes: sizeof is 48. */
typedef struct ZRpti_Profiler_IsPassCollected_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
  uint64_t zero24;            /* out: always 0 */
  uint64_t zero32;            /* out: always 0 */
  uint8_t onePassCollected;   /* out: 0 or 1 */
  uint8_t allPassesCollected; /* out: 0 or 1 */
} ZRpti_Profiler_IsPassCollected_Params;
#define ZRPTI_PROFILER_IS_PASS_COLLECTED_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_IsPassCollected_Params, allPassesCollected)

typedef struct ZRpti_Profiler_PushRange_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
  const char* rangeName;    /* in: required, NUL-terminated */
  uint64_t rangeNameLength; /* in: leading bytes used; 0 or too long means all */
} ZRpti_Profiler_PushRange_Params;
#define ZRPTI_PROFILER_PUSH_RANGE_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_PushRange_Params, rangeNameLength)

/* The availability image is every counter name, each followed by a zero
 * byte; the block carries no capacity, so provide the size a null-buffer
 * query reports. */
typedef struct ZRpti_Profiler_GetCounterAvailability_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
  uint64_t counterAvailabilityImageSize; /* out */
  void* counterAvailabilityImage;        /* in: null asks for the size only */
} ZRpti_Profiler_GetCounterAvailability_Params;
#define ZRPTI_PROFILER_GET_COUNTER_AVAILABILITY_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_GetCounterAvailability_Params, counterAvailabilityImage)

typedef struct ZRpti_Profiler_FlushCounterData_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[32];
} ZRpti_Profiler_FlushCounterData_Params;
#define ZRPTI_PROFILER_FLUSH_COUNTER_DATA_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_FlushCounterData_Params, reserved8)

typedef struct ZRpti_Profiler_DeviceSupported_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[8];
  int32_t device;           /* in: device index */
  uint32_t supportLevel[5]; /* out: each 3 when the device is valid */
} ZRpti_Profiler_DeviceSupported_Params;
#define ZRPTI_PROFILER_DEVICE_SUPPORTED_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_DeviceSupported_Params, supportLevel)

typedef struct ZRpti_Profiler_GetProfiling_Params {
  uint64_t structSize; /* in */
  uint8_t reserved8[16];
  uint64_t* counterDataSizeOut; /* in: required; receives the encoded size */
} ZRpti_Profiler_GetProfiling_Params;
#define ZRPTI_PROFILER_GET_PROFILING_PARAMS_SIZE \
  ZRPTI_PROFILER_FIELD_END(ZRpti_Profiler_GetProfiling_Params, counterDataSizeOut)

/* Layout checks: every size constant and every field offset. */
#define ZRPTI_PROFILER_CHECK_SIZE_(constant, size) \
  ZRPTI_STATIC_ASSERT((constant) == (size), #constant)
#define ZRPTI_PROFILER_CHECK_OFFSET_(type, field, off) \
  ZRPTI_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_INITIALIZE_PARAMS_SIZE, 16);
ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_DE_INITIALIZE_PARAMS_SIZE, 16);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_Initialize_Params, reserved8, 8);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_DeInitialize_Params, reserved8, 8);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_END_SESSION_PARAMS_SIZE, 24);
ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_UNSET_CONFIG_PARAMS_SIZE, 24);
ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_BEGIN_PASS_PARAMS_SIZE, 24);
ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_ENABLE_PROFILING_PARAMS_SIZE, 24);
ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_DISABLE_PROFILING_PARAMS_SIZE, 24);
ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_POP_RANGE_PARAMS_SIZE, 24);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_EndSession_Params, reserved8, 8);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_UnsetConfig_Params, reserved8, 8);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_BeginPass_Params, reserved8, 8);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_EnableProfiling_Params, reserved8, 8);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_DisableProfiling_Params, reserved8, 8);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_PopRange_Params, reserved8, 8);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_COUNTER_DATA_IMAGE_OPTIONS_SIZE, 44);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_CounterDataImageOptions, reserved8, 8);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_CounterDataImageOptions, counterDataPrefix, 16);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_CounterDataImageOptions, counterDataPrefixSize, 24);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_CounterDataImageOptions, maxNumRanges, 32);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_CounterDataImageOptions, maxNumRangeTreeNodes, 36);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_CounterDataImageOptions, maxRangeNameLength, 40);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_COUNTER_DATA_IMAGE_CALCULATE_SIZE_PARAMS_SIZE, 40);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_CounterDataImage_CalculateSize_Params, options, 24);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_CounterDataImage_CalculateSize_Params,
                             counterDataImageSize, 32);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_COUNTER_DATA_IMAGE_INITIALIZE_PARAMS_SIZE, 48);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_CounterDataImage_Initialize_Params, options, 24);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_CounterDataImage_Initialize_Params,
                             counterDataImageSize, 32);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_CounterDataImage_Initialize_Params, counterDataImage,
                             40);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_BEGIN_SESSION_PARAMS_SIZE, 96);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_BeginSession_Params, counterDataImageSize, 24);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_BeginSession_Params, counterDataImage, 32);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_BeginSession_Params, reserved40, 40);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_BeginSession_Params, range, 72);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_BeginSession_Params, replayMode, 76);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_BeginSession_Params, maxRangesPerPass, 80);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_BeginSession_Params, maxLaunchesPerPass, 88);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_SET_CONFIG_PARAMS_SIZE, 58);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_SetConfig_Params, config, 24);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_SetConfig_Params, configSize, 32);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_SetConfig_Params, minNestingLevel, 40);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_SetConfig_Params, numNestingLevels, 42);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_SetConfig_Params, reserved44, 44);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_SetConfig_Params, passIndex, 48);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_SetConfig_Params, targetNestingLevel, 56);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_END_PASS_PARAMS_SIZE, 41);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_EndPass_Params, passIndex, 32);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_EndPass_Params, allPassesSubmitted, 40);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_IS_PASS_COLLECTED_PARAMS_SIZE, 42);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_IsPassCollected_Params, zero24, 24);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_IsPassCollected_Params, zero32, 32);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_IsPassCollected_Params, onePassCollected, 40);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_IsPassCollected_Params, allPassesCollected, 41);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_PUSH_RANGE_PARAMS_SIZE, 40);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_PushRange_Params, rangeName, 24);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_PushRange_Params, rangeNameLength, 32);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_GET_COUNTER_AVAILABILITY_PARAMS_SIZE, 40);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_GetCounterAvailability_Params,
                             counterAvailabilityImageSize, 24);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_GetCounterAvailability_Params, counterAvailabilityImage,
                             32);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_FLUSH_COUNTER_DATA_PARAMS_SIZE, 40);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_FlushCounterData_Params, reserved8, 8);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_DEVICE_SUPPORTED_PARAMS_SIZE, 40);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_DeviceSupported_Params, device, 16);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_DeviceSupported_Params, supportLevel, 20);

ZRPTI_PROFILER_CHECK_SIZE_(ZRPTI_PROFILER_GET_PROFILING_PARAMS_SIZE, 32);
ZRPTI_PROFILER_CHECK_OFFSET_(ZRpti_Profiler_GetProfiling_Params, counterDataSizeOut, 24);

#undef ZRPTI_PROFILER_CHECK_SIZE_
#undef ZRPTI_PROFILER_CHECK_OFFSET_

/* The entry points. Initialise, de-initialise and flush check their block and
 * do nothing else (flush leaves it as it was); the scratch-buffer pair is not
 * needed and returns ZRPTI_SUCCESS. Calculate-size writes the image size the
 * prefix in its options asks for (a size past 2^64 gives
 * ZRPTI_ERROR_INVALID_PARAMETER and is not written); image-initialise writes
 * the image header (at most 18 bytes) from the image's first byte and nothing
 * after it. There is at most one profiling session per process: begin-session
 * creates it and end-session ends it; set/unset-config, begin/end-pass,
 * enable/disable profiling, is-pass-collected, push/pop-range and
 * profiling-get need it and give ZRPTI_ERROR_INVALID_OPERATION without one.
 * Device-supported gives ZRPTI_ERROR_INVALID_DEVICE, with the block untouched,
 * for a device the runtime does not know. */
ZRPTI_API ZRptiResult zrptiProfilerInitialize(ZRpti_Profiler_Initialize_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerDeInitialize(ZRpti_Profiler_DeInitialize_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerCounterDataImageCalculateSize(
    ZRpti_Profiler_CounterDataImage_CalculateSize_Params* params);
ZRPTI_API ZRptiResult
zrptiProfilerCounterDataImageInitialize(ZRpti_Profiler_CounterDataImage_Initialize_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerCounterDataImageCalculateScratchBufferSize(void* params);
ZRPTI_API ZRptiResult zrptiProfilerCounterDataImageInitializeScratchBuffer(void* params);
ZRPTI_API ZRptiResult zrptiProfilerBeginSession(ZRpti_Profiler_BeginSession_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerEndSession(ZRpti_Profiler_EndSession_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerSetConfig(ZRpti_Profiler_SetConfig_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerUnsetConfig(ZRpti_Profiler_UnsetConfig_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerBeginPass(ZRpti_Profiler_BeginPass_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerEndPass(ZRpti_Profiler_EndPass_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerEnableProfiling(ZRpti_Profiler_EnableProfiling_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerDisableProfiling(ZRpti_Profiler_DisableProfiling_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerIsPassCollected(ZRpti_Profiler_IsPassCollected_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerFlushCounterData(ZRpti_Profiler_FlushCounterData_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerPushRange(ZRpti_Profiler_PushRange_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerPopRange(ZRpti_Profiler_PopRange_Params* params);
ZRPTI_API ZRptiResult
zrptiProfilerGetCounterAvailability(ZRpti_Profiler_GetCounterAvailability_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerDeviceSupported(ZRpti_Profiler_DeviceSupported_Params* params);
ZRPTI_API ZRptiResult zrptiProfilerProfilingGet(ZRpti_Profiler_GetProfiling_Params* params);

#ifdef __cplusplus
}
#endif

#endif /* ZRPTI_PROFILER_H */
