// The library's one logging function. Every message goes to the analyzer
// library's "PTI" logger, which owns the threshold and the output; a message
// whose level the logger drops costs a call and one comparison there.
//
// Format convention: "%-25s:%-4d: " then the text and a newline, with the
// source name and line as the first two values. ZRPTI_LOG adds them; each
// source file defines its name as kLogSource. ZRPTI_LOG_AT takes the line
// from the caller, for texts whose line number is fixed.
//
// Levels: 0 per-record dumps, 1 step-by-step trace, 2 notable state changes,
// 3 rejected requests and last-error changes, 4 errors.
//
// Can be called from any thread. Throws nothing (but a thread's cancellation):
// a message that cannot be logged for want of memory is dropped.
#pragma once

namespace zrpti {

void Log(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Accepted and without effect: the threshold belongs to the logger.
void setLogLevel(unsigned level);

}  // namespace zrpti

#define ZRPTI_LOG_AT(level, line, fmt, ...) \
  ::zrpti::Log((level), "%-25s:%-4d: " fmt, kLogSource, (line)__VA_OPT__(, ) __VA_ARGS__)
#define ZRPTI_LOG(level, fmt, ...) ZRPTI_LOG_AT(level, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
