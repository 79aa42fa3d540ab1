// Threads started with a given stack size, as the runtime's thread start
// did; std::thread cannot set one.
#pragma once

#include <cstddef>

typedef void ThreadBody(void *arg);

// Start body(arg) on a detached thread whose stack holds at least
// stack_bytes. The new thread's kernel id (what os2SetPriority and the
// log lines take), or -1 after a logged failure.
long threadStart(ThreadBody *body, void *arg, size_t stack_bytes);

// The least stack threadStart gives a thread, whatever it is asked for:
// enough for the C library's own share, a signal frame and a body that
// logs a line, in this build (sanitizer builds get more).
size_t threadStackFloor(void);

// The same on a joinable thread: *handle is what threadJoin waits on.
long threadStartJoinable(ThreadBody *body, void *arg, size_t stack_bytes, unsigned long *handle);
// Waits until the thread of a handle from threadStartJoinable has ended.
int threadJoin(unsigned long handle);

// The calling thread's kernel id; the main thread's equals the pid.
long threadSelfId(void);

// Usable stack size of the calling thread, 0 when unknown (tests and
// diagnostics).
size_t threadStackSize(void);

// Block the signals the main thread handles (terminate, interrupt and the
// two user signals) in the calling thread, so that they cut short the main
// thread's waits and no other.
void threadLeaveSignalsToMain(void);
