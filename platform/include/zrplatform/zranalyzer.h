// Services of the analyzer library libzranalyzer.so.1.10 that zrpti calls: the
// named logger, the timing switches and counters, the retired-buffer limit and
// the file recorder. One header for the library and the stand-in that
// implements it.
//
// Logger: lines at or above the threshold go to standard error. The threshold
// comes from ZRANALYZER_LOG_LEVEL (0..4, 5 for nothing; default 4, errors
// only), read once. A dropped line costs one comparison: nothing is formatted.
//
// Recorder: every recording is one file per process, "<name>.<pid>.json", in
// the directory ZRANALYZER_RECORD_DIR (default: the working directory). Each
// record() is one unbuffered write under a mutex, so pieces stay whole and
// nothing waits in a buffer at exit; record() says when a write fails.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#define ZRANALYZER_API __attribute__((visibility("default")))

namespace zrlog {

enum zrLevel_enum : unsigned {
  ZRLOG_LEVEL_DUMP = 0,
  ZRLOG_LEVEL_TRACE = 1,
  ZRLOG_LEVEL_INFO = 2,
  ZRLOG_LEVEL_WARN = 3,
  ZRLOG_LEVEL_ERROR = 4,
};

namespace api {

class zrlogger;

// Returns a handle that stays valid for the process. The flag is accepted and unused.
ZRANALYZER_API std::shared_ptr<zrlogger> registerLogger(std::string name, bool flag);

// Formats and emits one line at the given level. An empty handle is accepted:
// the line goes out without a logger name.
ZRANALYZER_API void zrLogArgs(const std::shared_ptr<zrlogger>& logger, zrLevel_enum level,
                              const char* format, va_list args);

}  // namespace api

// For tests: see every line, at every level, after formatting.
namespace testing {
using CaptureFn = void (*)(void* user, const char* loggerName, unsigned level, const char* text);
ZRANALYZER_API void setCapture(CaptureFn fn, void* user);
// Number of registerLogger calls so far.
ZRANALYZER_API unsigned registerCount();
}  // namespace testing

}  // namespace zrlog

namespace zrsnapper {

class fileHelper;

// Opens the process's recording of this name, DIR/NAME.<pid>.json, where DIR
// is $ZRANALYZER_RECORD_DIR (default: the working directory), made when
// missing. A process that replaced its image with exec keeps the earlier
// image's recording: the new image records into DIR/NAME.<pid>.<n>.json, n =
// 2, 3, ... for the second, third image. Opening the same recording again in
// one image starts it afresh; a leftover of an earlier process with the same
// pid, owned by the process's effective user, is replaced. A name held by
// anything but a file of the recorder's (a link, a FIFO, a directory, a file
// with a second name, a file of another user) is never followed, written
// through, waited on or reused: the next name is taken. After
// NAME.<pid>.100.json the recorder says on standard error that every name is
// taken. When no recording opens, the handle is empty and standard error says
// why. The recording's descriptor is close-on-exec and never one of 0, 1 and
// 2, also when the program started with one of them closed. The three flags
// are accepted and unused.
ZRANALYZER_API std::shared_ptr<fileHelper> init(const std::string& name, bool, bool, bool);

// Appends text unchanged. Returns 0 when all of it reached the file, else an
// errno value: that of the write that failed (ENOSPC on a full disk, EFBIG past
// the file size limit; part of the text may be in the file), or EBADF for an
// empty handle, which records nothing. The first failure is final: later texts
// are not appended and report the same error, so the file holds a prefix of
// what was recorded.
ZRANALYZER_API int record(const std::string& text, std::shared_ptr<fileHelper>& file);

// For tests and tools: the path of a recording.
ZRANALYZER_API std::string path(const std::shared_ptr<fileHelper>& file);

}  // namespace zrsnapper

extern "C" {
// Non-zero switches timing of the tracer's callbacks and flushes on.
ZRANALYZER_API extern uint8_t HOTSPOT_CUSTOMIZE_LEVEL0;
// Non-zero makes activity enable and disable set the feature mask.
ZRANALYZER_API extern uint8_t HOTSPOT_FOLLOW_PTI_ACTIVITY;
// Retired buffers still waiting for device records at which the tracer asks the
// runtime to synchronise; 0 means no limit. Writable by tests.
ZRANALYZER_API extern uint64_t TRACER_RECORD_NUM;

ZRANALYZER_API uint64_t zrHotspotNow(void);
ZRANALYZER_API void zrHotspotAdd(const char* name, uint64_t start, uint64_t end, int flags);
ZRANALYZER_API void zrHotspotSetFeatureMask(uint32_t mask);
// For tests: the last mask set, and the number of zrHotspotAdd calls.
ZRANALYZER_API uint32_t zrHotspotFeatureMask(void);
ZRANALYZER_API uint64_t zrHotspotAddCount(void);
}
