// The OS/2 services and runtime calls the proxy expects, put on Linux:
// error texts, transient-error tests, pipes, truncation, file-system
// figures, the page size, the handle limit, priorities and the beep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Error source of errorTextFor / ioErrorIsTransient: the descriptor
// type; sockets keep their own error number.
#define OS2_ERRSRC_SOCKET 3

// Every text below lives in a per-thread buffer reused by the next call
// of the same function in that thread: print or copy it at once.
const char *sockErrorText(int code);
const char *lastSockErrorText(void);
const char *runtimeErrorText(int number);
const char *os2ErrorName(int rc);
const char *errnoText(void);
// errnoText for a given runtime error number and OS/2 return code.
const char *errnoTextFor(int runtime_error, int os2_rc);
const char *errorTextFor(int source);

int sockErrorIsTransient(int code);
// error is a runtime error number (runtimeErrno()) for non-socket sources.
int ioErrorIsTransient(int error, int source);

namespace os2port {
// Anonymous pipe, 4096-byte buffer, both ends close-on-exec and blocking:
// fds[0] reads, fds[1] writes. 0, or the negated OS/2 return code.
int pipe(int fds[2]);
// Set the size of an existing file, never through a link: 0, or 1 after a
// logged warning.
int truncate(const char *path, off_t size);
} // namespace os2port

// File-system figures in allocation units.
struct os2_statfs {
    int64_t f_bsize;  // bytes per allocation unit
    int64_t f_blocks; // allocation units
    int64_t f_bfree;  // units available to us
    int64_t f_files;  // file slots (inodes)
    int64_t f_ffree;  // file slots free
};
// 0, or 1 with errno set so that runtimeErrno() gives RT_ENOENT when the
// path (the "drive") does not exist, else RT_EIO.
int os2StatFs(const char *path, struct os2_statfs *sfs);
// The drive a path names: 1 for "A:" ... 26 for "Z:", 0 for the current.
int os2PathDrive(const char *path);

long pageSize(void);

// Adjust the file-handle limit by delta (0 only asks); the resulting
// limit, or after a logged failure the limit in force.
int OS2SetRelMaxFH(int delta);

// Priority classes and scopes.
enum : int {
    PRTYC_NOCHANGE = 0,
    PRTYC_IDLETIME = 1,
    PRTYC_REGULAR = 2,
    PRTYC_TIMECRITICAL = 3,
    PRTYC_FOREGROUNDSERVER = 4,
};
enum : int {
    PRTYS_PROCESS = 0,
    PRTYS_PROCESSTREE = 1,
    PRTYS_THREAD = 2,
};
// Best effort: a class (0 keeps the class and moves the level by delta,
// else the level becomes delta) and a level 0..31, mapped onto nice
// values of the thread (id: kernel thread id, 0 the caller) or of every
// thread of this process. A failure is logged and returned as an OS/2
// return code; nothing else happens.
int os2SetPriority(int scope, int pclass, int delta, long id);
// The whole process to foreground-server, level 0.
void os2SetServerPriority(void);
// Nice value a class and level map onto (for diagnostics and tests).
int os2PriorityToNice(int pclass, int level);

// One console beep: BEL on standard error, then the duration passes.
void consoleBeep(unsigned frequency_hz, unsigned duration_ms);

// Console colours for standard-error lines.
#define ANSI_COLOR_WARNING "\033[1;33;40m"
#define ANSI_COLOR_IGNORING "\033[1;35;40m"
#define ANSI_COLOR_NORMAL "\033[0;37;40m"

// The millisecond counter: monotonic, from an arbitrary origin.
uint64_t os2MsecCount(void);
// Sleep the calling thread (0 gives up the processor once).
void os2Sleep(unsigned msec);

// The wait of the select emulation: poll(2) by default. Another mechanism,
// or a test that drives time itself, stands in here and nowhere else.
struct pollfd;
typedef int SocketPoll(struct pollfd *list, unsigned long count, int timeout_ms);
extern SocketPoll *socketPoll;
