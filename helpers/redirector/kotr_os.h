// The few system services the redirector programs use beside the named
// pipe: threads with a given stack, sleeping, the millisecond clock, the
// console beep and thread priorities. Kept apart from the proxy's platform
// layer, which logs through the proxy's debug log.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void KotrThreadBody(void *arg);

// Start body(arg) detached on a stack of at least stack_bytes: its kernel
// thread id, or -1.
long kotrThreadStart(KotrThreadBody *body, void *arg, size_t stack_bytes);
long kotrThreadId(void);
// The calling thread leaves the terminate, interrupt and user signals to
// the main thread.
void kotrThreadLeaveSignals(void);
void kotrSleep(unsigned msec);
uint64_t kotrMsec(void);
// BEL on standard error, then the duration passes.
void kotrBeep(unsigned frequency_hz, unsigned duration_ms);
// Raise (delta > 0) or lower the calling thread's priority; best effort.
void kotrThreadPriority(int delta);
