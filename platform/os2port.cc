/*
 * Turns OS/2-style calls into Linux system calls and reports failures in OS/2, C runtime or socket
 * numbers. The text functions look a code up in a table and hand back either the table's string or
 * a per-thread buffer. Errors start as errno, so the conversion has to run before logging or
 * cleanup can overwrite it. Pipe creation and truncation share one recovery: when descriptors run
 * out, they raise the handle limit by 8 and try once more. Priority calls list thread ids, map
 * class and level to a nice value, and remember what the kernel accepted so that later relative
 * changes have a base.
 */
#include "platform/os2port.h"
#include "core/debug.h"
#include "platform/errors.h"
#include "platform/threads.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

// Lookups compare the code itself and never use it as an index, so a table may have gaps and stand
// in any order.
struct CodeText {
    int code;
    const char *text;
};

static const CodeText *codeTextFind(const CodeText *table, size_t rows, int code);
static int pipeCreateOnce(int fds[2]);
static int truncateOpen(const char *path);
static std::string statFsParent(std::string path);
static int priorityApply(long tid, int pclass, int delta);
static std::vector<long> priorityThreadsOf(long pid);

// Socket errors of the TCP/IP stack; 10100 stands where the stack's own
// list has it, after 10032.
static const CodeText sock_error_table[] = {
    {10001, "Not owner"},
    {10002, "No such file or directory"},
    {10003, "No such process"},
    {10004, "Interrupted system call"},
    {10006, "No such device or address"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10032, "Broken pipe"},
    {10100, "OS/2 Error"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
};

// The C runtime's messages for its error numbers 0..60.
static const CodeText runtime_error_table[] = {
    {0, "Errno is 0"},
    {1, "Domain error"},
    {2, "Range error"},
    {3, "The mode specified is not valid"},
    {4, "The file name is not valid"},
    {5, "A temporary file cannot be renamed"},
    {6, "The sharing mode is not valid"},
    {7, "The buffering mode is not valid"},
    {8, "A previous error occurred on the stream"},
    {9, "The file is already open or in use"},
    {10, "The file does not exist"},
    {11, "The stream is not initialized"},
    {12, "The stream pointer is NULL"},
    {13, "Not enough memory is available"},
    {14, "The buffer is too small"},
    {16, "The file already exists"},
    {17, "A unique file name cannot be generated"},
    {18, "The stream cannot be repositioned"},
    {19, "The file position is not valid"},
    {22, "The seek request is not valid"},
    {23, "The file or directory specified cannot be found"},
    {24, "Access to the file or directory is denied"},
    {25, "Too many open files"},
    {26, "The command processor cannot be found"},
    {28, "A read operation cannot immediately follow a write operation"},
    {29, "An attempt was made to read past the end of the file"},
    {32, "The file is not open for reading"},
    {33, "Too many consecutive calls to ungetc"},
    {34, "The end of file cannot be put back with ungetc"},
    {35, "A write operation cannot immediately follow ungetc"},
    {36, "The device or drive cannot be accessed"},
    {37, "The system call was interrupted"},
    {38, "Cannot start another process"},
    {39, "The program file is not a valid executable"},
    {40, "The argument is not valid"},
    {41, "The file type is not valid"},
    {42, "The file is not open for writing"},
    {43, "A write operation cannot immediately follow a read operation"},
    {44, "The buffer is too large"},
    {45, "No space left on the device"},
    {46, "The file handle is not valid"},
    {47, "Files cannot be renamed across drives"},
    {48, "There are no child processes"},
    {49, "The module name is not valid"},
    {51, "The path name is too long"},
    {52, "An error occurred while reading the file"},
    {53, "The directory is not empty"},
    {54, "The pipe is broken"},
    {60, "OS/2 error"},
};

// The included rows must be initializers of the form {code, text}, since they are pasted straight
// into this array.
static const CodeText os2_error_table[] = {
#include "platform/os2port_rcnames.inc"
};

// Works on true arrays only; a table passed as a pointer, as in codeTextFind, would give a wrong
// count, so the count travels as an argument.
#define TABLE_ROWS(t) (sizeof(t) / sizeof((t)[0]))

// The buffers are separate because errnoTextFor formats the result of runtimeErrorText, which may
// lie in runtime_error_buf, into errno_text_buf; snprintf must not read from the buffer it writes.
static thread_local char sock_error_buf[4096];
static thread_local char errno_text_buf[4096];
static thread_local char runtime_error_buf[128];

// Current class and level per kernel thread id, as last set here.
struct PriorityState {
    // One of the PRTYC_ classes, never PRTYC_NOCHANGE: priorityApply resolves that to the stored
    // class first.
    int pclass;
    // Already clamped to 0..31 when stored.
    int level;
};
// Guards priority_state. It is released around setpriority and the logging.
static std::mutex priority_lock;
static std::map<long, PriorityState> priority_state;

// Linear search; the first matching row wins, and null means the code has no row.
static const CodeText *codeTextFind(const CodeText *table, size_t rows, int code)
{
    for (size_t i = 0; i < rows; i++)
        if (table[i].code == code)
            return &table[i];
    return nullptr;
}

const char *sockErrorText(int code)
{
    // Stays null for a code outside the range as well as for a gap inside it: 10005 passes the
    // range test but has no row, so it prints "Unknown errcode: 10005", and 10100 prints the same
    // way.
    const CodeText *row = nullptr;
    // Only the stack's own range has texts; 10100 falls outside it.
    if (code >= 10001 && code <= 10066)
        row = codeTextFind(sock_error_table, TABLE_ROWS(sock_error_table), code);
    if (row)
        snprintf(sock_error_buf, sizeof(sock_error_buf), "(%d) %s", code, row->text);
    else
        snprintf(sock_error_buf, sizeof(sock_error_buf), "Unknown errcode: %i", code);
    return sock_error_buf;
}

// Depends on the thread's current errno, so it must be the first call after the failing socket
// operation.
const char *lastSockErrorText(void)
{
    return sockErrorText(sockLastError());
}

// A known number returns the table's own string and leaves the buffer alone. A gap such as 15 is
// formatted as "There is no message for error 15".
const char *runtimeErrorText(int number)
{
    const CodeText *row = codeTextFind(runtime_error_table, TABLE_ROWS(runtime_error_table), number);
    if (row)
        return row->text;
    snprintf(runtime_error_buf, sizeof(runtime_error_buf), "There is no message for error %i", number);
    return runtime_error_buf;
}

// Never returns null, so callers can pass the result straight to a %s format.
const char *os2ErrorName(int rc)
{
    const CodeText *row = codeTextFind(os2_error_table, TABLE_ROWS(os2_error_table), rc);
    return row ? row->text : "Unknown";
}

// The OS/2 code counts only when the runtime error is 60. For example, 13 gives "Not enough memory
// is available (13)" whatever os2_rc is, 61 gives "(61) Unknown", and 60 with a known os2_rc gives
// "OS/2 error(...)" and that code's name.
const char *errnoTextFor(int runtime_error, int os2_rc)
{
    if (runtime_error < 0 || runtime_error > 60) {
        snprintf(errno_text_buf, sizeof(errno_text_buf), "(%d) Unknown", runtime_error);
    } else if (runtime_error == RT_EOS2ERR) {
        const CodeText *row = codeTextFind(os2_error_table, TABLE_ROWS(os2_error_table), os2_rc);
        if (row)
            snprintf(errno_text_buf, sizeof(errno_text_buf), "OS/2 error(%d) %s", os2_rc, row->text);
        else
            snprintf(errno_text_buf, sizeof(errno_text_buf), "Unknown errcode: %d OS/2 err=%d",
                     runtime_error, os2_rc);
    } else {
        snprintf(errno_text_buf, sizeof(errno_text_buf), "%s (%d)", runtimeErrorText(runtime_error),
                 runtime_error);
    }
    return errno_text_buf;
}

const char *errnoText(void)
{
    // One copy feeds both conversions, so the two numbers describe the same failure even if a call
    // in between changes errno.
    int saved = errno;
    return errnoTextFor(runtimeErrorFromErrno(saved), os2ErrorFromErrno(saved));
}

// Any source other than the socket one is described through the runtime and OS/2 numbers.
const char *errorTextFor(int source)
{
    if (source == OS2_ERRSRC_SOCKET)
        return lastSockErrorText();
    return errnoText();
}

// Only the codes that mean "not now": a reset is the peer gone, and
// retrying it would read the end of the connection as a clean end.
int sockErrorIsTransient(int code)
{
    switch (code) {
    case SOCEINTR:
    case SOCEWOULDBLOCK:
    case SOCEINPROGRESS:
    case SOCEALREADY:
        return 1;
    default:
        return 0;
    }
}

// For sockets the error argument is ignored and the thread's errno decides, so nothing may disturb
// errno between the failed call and this test.
int ioErrorIsTransient(int error, int source)
{
    if (source == OS2_ERRSRC_SOCKET)
        return sockErrorIsTransient(sockLastError());
    // Both number spaces are accepted here: 38 from the runtime and 10037 from the socket codes.
    return error == RT_EAGAIN || error == SOCEALREADY;
}

// Returns 0 or a positive OS/2 code; os2port::pipe negates it for its own callers.
static int pipeCreateOnce(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) == 0)
        return 0;
    return os2LastError();
}

int os2port::pipe(int fds[2])
{
    // The descriptors are collected locally so that the caller's array stays untouched when
    // creation fails.
    int ends[2];
    int rc = pipeCreateOnce(ends);
    if (rc == ERROR_TOO_MANY_OPEN_FILES) {
        // The result of the raise is not needed: if the limit could not grow, the second attempt
        // fails too and its code is the one reported.
        OS2SetRelMaxFH(8);
        rc = pipeCreateOnce(ends);
    }
    if (rc != 0) {
        debug(0, 0)("pipe: Create pipe error,rc=%d %s\n", rc, os2ErrorName(rc));
        return -rc;
    }
    // The kernel's smallest pipe is one page, which is the buffer asked for.
    (void)fcntl(ends[0], F_SETPIPE_SZ, 4096);
    fds[0] = ends[0];
    fds[1] = ends[1];
    return 0;
}

// Without O_CREAT a missing file is an error and is not created. O_NOFOLLOW refuses a link in the
// last path component; links in earlier directories are still followed. An interrupted open is
// repeated.
static int truncateOpen(const char *path)
{
    int fd;
    do
        fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int os2port::truncate(const char *path, off_t size)
{
    // rc1 holds the first open's error and rc2 the retry's. rc2 stays -1 when no retry was made or
    // the retry worked, and raised stays -1 when the limit was not touched; the warning prints
    // these values.
    int rc1 = 0;
    int rc2 = -1;
    int raised = -1;
    int fd = truncateOpen(path);
    if (fd < 0) {
        rc1 = os2LastError();
        if (rc1 == ERROR_TOO_MANY_OPEN_FILES) {
            raised = OS2SetRelMaxFH(8);
            fd = truncateOpen(path);
            if (fd < 0)
                rc2 = os2LastError();
        }
    }
    if (fd < 0) {
        // Logging and the limit query in its arguments can change errno, so the value from the
        // last open is kept and put back for the caller.
        int saved = errno;
        // The retry's error is the more recent one and wins when there is one.
        int last = rc2 != -1 ? rc2 : rc1;
        debug(0, 0)("truncate: Warning: DosOpen Error  %d, %s, file %s, rc1= %i %i %i (%i)\n", last,
                    os2ErrorName(last), path, rc1, rc2, raised, OS2SetRelMaxFH(0));
        errno = saved;
        return 1;
    }
    if (ftruncate(fd, size) != 0) {
        // Saved before debug and close, either of which may overwrite it; the caller sees the
        // errno of ftruncate.
        int saved = errno;
        int rc = os2ErrorFromErrno(saved);
        debug(0, 0)("truncate: Warning: DosSetFileSize Error  %d, %s, file %s\n", rc, os2ErrorName(rc),
                    path);
        close(fd);
        errno = saved;
        return 1;
    }
    close(fd);
    return 0;
}

// Clearing bit 0x20 folds lower case to upper: 'c' is 0x63, becomes 0x43 ('C'), and gives 2 + 1 =
// 3. A null or empty path fails the letter test before path[1] is read.
int os2PathDrive(const char *path)
{
    if (path && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':')
        return (path[0] & ~0x20) - 'A' + 1;
    return 0;
}

// Goes up one level by text alone: "/a/b/" gives "/a", "/a" gives "/", and "a" gives ".". Both "/"
// and "." return themselves, which is how os2StatFs knows that it can climb no further.
static std::string statFsParent(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    path.erase(slash);
    return path;
}

// Fills sfs only on success. With "/srv/new/sub" where only "/srv" exists, the loop tries the full
// path, then "/srv/new", then reports the figures of "/srv". A null or empty path means the
// current directory.
int os2StatFs(const char *path, struct os2_statfs *sfs)
{
    // Linux has no drive letters: a path that names one names no file system.
    if (os2PathDrive(path) != 0) {
        errno = ENOENT;
        return 1;
    }
    // OS/2 asked the drive, so a path not made yet still has figures:
    // those of the file system its nearest existing parent lives on.
    std::string probe = (path && *path) ? path : ".";
    struct statvfs vfs;
    while (statvfs(probe.c_str(), &vfs) != 0) {
        // Only a missing or non-directory component is worth climbing past. Other failures are
        // folded into EIO, because callers are promised just two outcomes.
        if (errno != ENOENT && errno != ENOTDIR) {
            errno = EIO;
            return 1;
        }
        std::string parent = statFsParent(probe);
        // No parent is left to try; without this test the loop would repeat on "/" or "." for
        // ever.
        if (parent == probe) {
            errno = ENOENT;
            return 1;
        }
        probe = parent;
    }
    // statvfs counts blocks in f_frsize units, so that is the size to pair with f_blocks; f_bsize
    // stands in when it is zero. Free space comes from f_bavail, which leaves out blocks reserved
    // for privileged users.
    sfs->f_bsize = vfs.f_frsize ? (int64_t)vfs.f_frsize : (int64_t)vfs.f_bsize;
    sfs->f_blocks = (int64_t)vfs.f_blocks;
    sfs->f_bfree = (int64_t)vfs.f_bavail;
    sfs->f_files = (int64_t)vfs.f_files;
    sfs->f_ffree = (int64_t)vfs.f_ffree;
    return 0;
}

// The system is asked once, on the first call; a failed query (-1) falls back to 4096.
long pageSize(void)
{
    static const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? size : 4096;
}

// Unlimited and anything above INT_MAX both become INT_MAX, which OS2SetRelMaxFH treats as a limit
// that needs no raising.
static int rlimitToInt(rlim_t value)
{
    if (value == RLIM_INFINITY || value > (rlim_t)INT_MAX)
        return INT_MAX;
    return (int)value;
}

// Moves the soft limit. With soft 1024 and hard 4096, a delta of 8 gives 1032 and leaves the hard
// limit alone. With both at 4096 it asks for 4104 on both; if the kernel refuses, the return value
// is still 4096. It returns 0 if the limit cannot be read.
int OS2SetRelMaxFH(int delta)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        int rc = os2LastError();
        debug(0, 0)("OS2SetRelMaxFH: rc =%d, %s\n", rc, os2ErrorName(rc));
        return 0;
    }
    int current = rlimitToInt(rl.rlim_cur);
    if (delta == 0 || current == INT_MAX)
        return current;
    // Added in a wider type so that a large delta cannot overflow int before the sign test.
    long long wanted = (long long)current + delta;
    int rc = 0;
    if (wanted < 0) {
        rc = ERROR_INVALID_PARAMETER;
    } else {
        // Starts from the current pair so that the hard limit is passed back unchanged unless it
        // has to grow.
        struct rlimit next = rl;
        next.rlim_cur = (rlim_t)wanted;
        // Beyond the hard limit only a privileged process gets through.
        if (rl.rlim_max != RLIM_INFINITY && next.rlim_cur > rl.rlim_max)
            next.rlim_max = next.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &next) != 0)
            rc = os2LastError();
    }
    if (rc != 0) {
        debug(0, 0)("OS2SetRelMaxFH: rc =%d, %s\n", rc, os2ErrorName(rc));
        return current;
    }
    return (int)wanted;
}

// A lower nice value means more processor time. Over levels 0..31 idle gives 19 to 16, regular 10
// to 1, foreground server 0 to -5 and time critical -6 to -20, so the bands never overlap.
// Division truncates: regular at level 10 is 10 - 90 / 31 = 8. An unknown class is treated as
// foreground server.
int os2PriorityToNice(int pclass, int level)
{
    if (level < 0)
        level = 0;
    if (level > 31)
        level = 31;
    // Foreground server at level 0 is the ordinary nice 0, so the server's
    // own setting never needs privileges; regular and idle rank below it.
    switch (pclass) {
    case PRTYC_IDLETIME:
        return 19 - level * 3 / 31;
    case PRTYC_REGULAR:
        return 10 - level * 9 / 31;
    case PRTYC_TIMECRITICAL:
        return -6 - level * 14 / 31;
    case PRTYC_FOREGROUNDSERVER:
    default:
        return 0 - level * 5 / 31;
    }
}

// Works out the new class and level, asks the kernel, and records the pair only once it is
// accepted, so a refused change does not become the base of the next relative one.
static int priorityApply(long tid, int pclass, int delta)
{
    PriorityState next;
    {
        std::lock_guard<std::mutex> guard(priority_lock);
        auto it = priority_state.find(tid);
        // A thread with no entry counts as foreground server at level 0, which is nice 0.
        PriorityState cur = it != priority_state.end() ? it->second
                                                        : PriorityState{PRTYC_FOREGROUNDSERVER, 0};
        // Without a class the delta moves the stored level: 10 with -15 gives -5, clamped to 0.
        // With a class the delta is the level itself.
        if (pclass == PRTYC_NOCHANGE)
            next = {cur.pclass, cur.level + delta};
        else
            next = {pclass, delta};
        if (next.level < 0)
            next.level = 0;
        if (next.level > 31)
            next.level = 31;
    }
    int nice_value = os2PriorityToNice(next.pclass, next.level);
    // On Linux PRIO_PROCESS with a thread id changes just that thread, which is why a process has
    // to be handled thread by thread.
    if (setpriority(PRIO_PROCESS, (id_t)tid, nice_value) != 0) {
        // ESRCH means that the thread is gone, which can happen if it ends after it was listed.
        int rc = errno == ESRCH ? ERROR_INVALID_THREADID : os2LastError();
        debug(0, 2)("os2SetPriority: thread %ld class %d level %d (nice %d): rc =%d, %s\n", tid,
                    next.pclass, next.level, nice_value, rc, os2ErrorName(rc));
        return rc;
    }
    std::lock_guard<std::mutex> guard(priority_lock);
    priority_state[tid] = next;
    return 0;
}

// Each numeric entry under the task directory is a thread id. An empty result means that the
// directory could not be opened or listed no thread, and os2SetPriority reports it as an invalid
// process.
static std::vector<long> priorityThreadsOf(long pid)
{
    std::vector<long> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return tids;
    while (struct dirent *e = readdir(d)) {
        char *end;
        long tid = strtol(e->d_name, &end, 10);
        // Accepts a name only if it is a number to its last character, which drops "." and "..".
        if (end != e->d_name && *end == '\0' && tid > 0)
            tids.push_back(tid);
    }
    closedir(d);
    return tids;
}

// Arguments are checked before any thread is touched. The process and process-tree scopes do the
// same work here: the threads of one process are changed, and children already running are not
// visited.
int os2SetPriority(int scope, int pclass, int delta, long id)
{
    if (pclass < PRTYC_NOCHANGE || pclass > PRTYC_FOREGROUNDSERVER)
        return ERROR_INVALID_PCLASS;
    if (delta < -31 || delta > 31)
        return ERROR_INVALID_PDELTA;
    std::vector<long> tids;
    switch (scope) {
    case PRTYS_THREAD:
        tids.push_back(id > 0 ? id : threadSelfId());
        break;
    case PRTYS_PROCESS:
    case PRTYS_PROCESSTREE:
        // Linux keeps a nice value per thread: set every thread's. Children
        // started later inherit it.
        tids = priorityThreadsOf(id > 0 ? id : (long)getpid());
        if (tids.empty())
            return ERROR_INVALID_PROCID;
        break;
    default:
        return ERROR_INVALID_SCOPE;
    }
    // One failing thread does not stop the rest; the first error is kept and returned after all of
    // them have been tried.
    int result = 0;
    for (long tid : tids) {
        int rc = priorityApply(tid, pclass, delta);
        if (rc != 0 && result == 0)
            result = rc;
    }
    return result;
}

void os2SetServerPriority(void)
{
    (void)os2SetPriority(PRTYS_PROCESSTREE, PRTYC_FOREGROUNDSERVER, 0, 0);
}

void consoleBeep(unsigned frequency_hz, unsigned duration_ms)
{
    (void)frequency_hz; // a terminal bell has no pitch
    // Neither the write nor the sleep may leak its errno to the caller. The bell itself is best
    // effort, and the wait is capped, so 60000 ms sleeps 10000.
    int saved = errno;
    (void)!write(2, "\a", 1);
    // The OS/2 beep kept the caller for its duration; sequences rely on it.
    os2Sleep(duration_ms > 10000 ? 10000 : duration_ms);
    errno = saved;
}

// Exists to give poll the exact signature of SocketPoll, whose count is unsigned long.
static int socketPollSystem(struct pollfd *list, unsigned long count, int timeout_ms)
{
    return poll(list, (nfds_t)count, timeout_ms);
}

// A plain global with no lock: put a replacement in before other threads start to call through it.
SocketPoll *socketPoll = socketPollSystem;

// Unaffected by changes to the wall clock. Part milliseconds are dropped: 5 s and 250999999 ns
// give 5250.
uint64_t os2MsecCount(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void os2Sleep(unsigned msec)
{
    if (msec == 0) {
        sched_yield();
        return;
    }
    // Split because nanosleep rejects a nanosecond part of a full second or more: 1500 ms becomes
    // 1 s and 500000000 ns.
    struct timespec left = {(time_t)(msec / 1000), (long)(msec % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep stores the unslept time in left, so the next
    // round waits for the remainder and not the full time again.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
