// The runtime directory and the named single-instance locks.
//
// $VELKO_RUNTIME_DIR, else "velko-<uid>" in the temporary directory
// ($TMPDIR, else /tmp), holds what OS/2 kept in its name spaces:
// "\SEM32\NAME" is the lock file SEM32/NAME, "\PIPE\NAME" the socket
// PIPE/NAME. The folder and its areas are created mode 0700 and refused
// when they are not real directories, belong to another user or can be
// written by group or others.
#pragma once

#include <cstddef>

// The checked runtime directory, or null with a reason in *why.
const char *runtimeDirPath(const char **why);

// Build "<runtime dir>/<area>/<name>" into out, creating the area folder.
// The name loses a leading "\<area>\" (any case); it must be non-empty,
// without "/" and not "." or "..". 0, or -1 with a reason in *why.
int runtimeObjectPath(const char *area, const char *name, char *out, size_t outlen,
                      const char **why);

// Forget the cached directory so that the next call checks the
// environment again (tests).
void runtimeDirReset(void);

// Create the named lock ("VELKO2_0" or "\SEM32\VELKO2_0") and hold it for
// the life of the process: 0 this process holds it now, 1 another live
// process (or an earlier call here) holds it, -1 error with a reason in
// *why. A process that dies drops it; nothing stale stays behind.
int namedLockCreate(const char *name, const char **why);
// 1 when some live process holds the lock, 0 when none does, -1 error.
int namedLockExists(const char *name, const char **why);
// Drop a lock this process holds (0), or -1 when it holds none by that name.
int namedLockRelease(const char *name);
