// Correlation ids shared by every traced process of one user. Two 8-byte
// POSIX shared-memory objects, named after the real user id:
//
//   "global_co_id_counter<uid>"  next correlation id to hand out (starts at 1)
//   "global_ref_counter<uid>"    processes currently attached
//
// The first request in a process attaches: it maps both objects and adds 1 to
// the reference count; the exit handler detaches, and the last process to
// detach removes both objects. Attaching, detaching and removal hold an
// exclusive flock on the reference object, and an attacher that finds the
// object it opened already removed opens the names again, so every process
// attached at the same time draws from the same counter.
//
// The objects are private to their owner: created with mode 0600, and an
// object that belongs to another uid or is not 8 bytes long (0 for one still
// being created) is never mapped. When an object cannot be opened, checked or
// mapped the library prints the failing step with perror and falls back to a
// process-local counter that starts at 1, so ids stay unique within the process.
//
// Any thread may call these; the increment is one atomic fetch-and-add on the
// shared word. A forked child inherits its parent's counters but not its
// attachment: it attaches on its own first id and detaches at its own exit.
#pragma once

#include <cstdint>
#include <string>

namespace zrpti {

inline constexpr char kShmCoId[] = "global_co_id_counter";
inline constexpr char kShmRef[] = "global_ref_counter";

// getuid() printed with "%u".
std::string getUserIdentifier();

// Maps both counters on first use. `which` 1 gives the correlation-id counter,
// any other value the reference counter. Never null: a counter that could not
// be shared is a process-local word.
uint64_t* get_shared_counter(int which);

// Adds 1 to the correlation-id counter and returns the value before.
uint64_t correlationIdIncrement();

// The next id, unchanged.
uint64_t correlationIdGlance();

// fork (zrpti_fork.h): the attach mutex, so no attach or detach is half done
// in the child; the child holds no reference of its own: it drops the
// inherited mappings, so that its first id attaches it (and its exit detaches
// it). A child that only execs never attaches and leaves the count as it was.
void lockAttachForFork();
void unlockAttachAfterFork();
void forgetAttachmentInChild();  // in the child, with the mutex still held

// The exit handler (registered with atexit on first use): switches the
// runtime's tracer off and detaches; the last attached process unlinks both
// objects. Runs its work once, however often it is called.
void cleanup_shared_resource();

}  // namespace zrpti
