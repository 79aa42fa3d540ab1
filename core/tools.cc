/*
 * Holds process-wide services: the shared clock, the fatal exits, usage figures, the pid file,
 * file removal and renaming, host names, the hosts file, helper termination and the final
 * shutdown. The fatal exits share one-shot flags, so a second error raised while the first is
 * handled neither reports nor writes the clean logs again. Host name lookup falls back on
 * fatalError when it finds nothing usable. Code running in several threads meets here through
 * atomics, while current_time is left to the main thread.
 */
#include "core/tools.h"
#include "config/cache_cf.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/stat.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "platform/threads.h"
#include "platform/velko_build.h"
#include "server/fqdncache.h"
#include "server/ipcache.h"
#include "store/store.h"
#include "store/store_dir.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#define HOSTS_LINE_LEN 1024
#define HOSTS_NAME_LEN 512
#define HOSTS_MAX_NAMES 64

static void fatalHookDefault(const char *message);
static void fatalReport(const char *message);
static void storeCleanLogsIfAny(void);
static void currentTimeOfDay(struct timeval *now);

FatalHook *fatalHook = fatalHookDefault;
FinalShutdownHook *finalShutdownHook = nullptr;
TimeSource *currentTimeSource = currentTimeOfDay;

std::atomic<time_t> velko_curtime{0};
std::atomic<double> current_dtime{0};
struct timeval current_time;

static std::atomic<int> fatal_report_done{0};
static char fatal_buf[4096];
static char host_name_cache[VELKO_HOSTNAME_LEN];
static int host_name_resolved = 0;
static int debug_toggle_state = 0;

// Writes straight to descriptor 2 because abort need not flush stdio buffers, which could lose the
// message.
static void fatalHookDefault(const char *message)
{
    (void)!write(2, message, strlen(message));
    (void)!write(2, "\n", 1);
    abort();
}

static void currentTimeOfDay(struct timeval *now)
{
    gettimeofday(now, nullptr);
}

// Takes one reading and derives the other values from it, so they agree: 5 s and 250000 us give
// 5.25 in current_dtime and 5 in velko_curtime. A main_thread_id of 0 counts as being on the main
// thread, which covers calls made before the id is set.
void updateCurrentTime(void)
{
    struct timeval now;
    currentTimeSource(&now);
    // The time value itself belongs to the main thread; others refresh
    // only the two atomics.
    if (main_thread_id == 0 || threadSelfId() == main_thread_id)
        current_time = now;
    current_dtime = (double)now.tv_sec + (double)now.tv_usec / 1000000.0;
    velko_curtime = now.tv_sec;
}

static void storeCleanLogsIfAny(void)
{
    // A fatal error met while the clean logs are written must not write them again.
    static std::atomic<int> writing{0};
    // exchange returns the previous value, so exactly one caller sees 0 and goes on. The flag is
    // not cleared afterwards.
    if (writing.exchange(1))
        return;
    storeDirWriteCleanLogs(0);
}

// Only the first fatal message of the process is reported; later calls return at once. Colour
// codes enter the log line only when the log itself is stderr.
static void fatalReport(const char *message)
{
    if (fatal_report_done.exchange(1))
        return;
    int ansi = debugStderrColours();
    int log_is_stderr = debugLogIsStderr();
    // The message is the program's own text (its arguments were escaped
    // when it was formatted): its line ends stay as written.
    std::string line = ansi && log_is_stderr ? "\033[1;31;40mFATAL: " : "FATAL: ";
    // The finished line is passed to debugLogOnly as a format string, so each percent sign is
    // doubled: "100%" becomes "100%%" and prints as "100%" again. Without this, a percent sign in
    // the message would be taken as a conversion with no argument.
    for (const char *m = message; *m; m++) {
        if (*m == '%')
            line += '%';
        line += *m;
    }
    line += ansi && log_is_stderr ? "\n\033[0;37;40m" : "\n";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    debugLogOnly(line.c_str());
#pragma GCC diagnostic pop
    // A separate stderr copy is made only when the log goes elsewhere; otherwise the message would
    // appear twice.
    if (stderr_debug_level > 0 && !log_is_stderr) {
        if (ansi)
            fprintf(stderr, "\033[1;31;40mFATAL: %s\n\033[0;37;40m", message);
        else
            fprintf(stderr, "FATAL: %s\n", message);
        fflush(stderr);
    }
    debugLogOnly("Velko Cache (Version %s): Terminated abnormally.\n", VELKO_VERSION);
    debugLogFlush();
    if (Config.UseBeepAtFatalError) {
        static const unsigned beeps[][2] = {
            {1000, 10}, {1200, 10}, {1300, 20}, {1000, 20}, {1200, 20}, {1300, 50},
        };
        for (const auto &b : beeps)
            consoleBeep(b[0], b[1]);
    }
    printUsageReport();
}

// Does not return. The clean logs are skipped while store_dirs_rebuilding is set, and helpers are
// killed before the message is reported. An error met during shutdown ends with status 0;
// otherwise the process aborts.
void fatalError(const char *message)
{
    releaseListenSockets();
    if (!store_dirs_rebuilding)
        storeCleanLogsIfAny();
    killHelperChildren();
    fatalReport(message);
    if (shutting_down)
        exit(0);
    abort();
}

void fatalErrorFormat(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    debugFormatText(fatal_buf, sizeof(fatal_buf), format, args);
    va_end(args);
    fatalError(fatal_buf);
}

// Unlike fatalError, this leaves the helpers running, reports before the clean logs are written,
// and aborts even during shutdown. A null message skips the report.
void fatalAbort(const char *message)
{
    fatalHook = nullptr;
    releaseListenSockets();
    if (message)
        fatalReport(message);
    if (catch_fatal_signals)
        storeCleanLogsIfAny();
    abort();
}

// Returns only when catch_fatal_signals is set, so callers must release what they hold first and
// still handle the failure afterwards.
void warnOrDump(const char *message)
{
    if (!catch_fatal_signals)
        fatalAbort(message);
    debug(0, 0)("WARNING: %s\n", message);
}

// The listening descriptors are opened by the client side, ICP and the
// descriptor table; none exists in this build yet, so nothing is open.
void releaseListenSockets(void)
{
}

void printUsageReport(void)
{
    velko_rusage rusage;
    usageSnapshot(&rusage);
    debug(1, 0)("CPU Usage: %.3f seconds = %.3f user + %.3f sys\n", usageCpuSeconds(&rusage),
                (double)rusage.user.tv_sec + (double)rusage.user.tv_usec / 1000000.0,
                (double)rusage.sys.tv_sec + (double)rusage.sys.tv_usec / 1000000.0);
    debug(1, 0)("Maximum Resident Size: %d KB\n", (int)usageMaxResidentKB(&rusage));
    debug(1, 0)("Page faults with physical i/o: %d\n", (int)usagePageFaults(&rusage));
}

// Alternates between two states: the first call turns on full debugging, the next restores the
// configured options.
void debugToggleHandler(int sig)
{
    (void)sig;
    if (debug_toggle_state == 0) {
        debugInitLevels(Config.cache_log, "ALL,10");
        debug_toggle_state = 1;
    } else {
        debugInitLevels(Config.cache_log, Config.debug_options);
        debug_toggle_state = 0;
    }
}

void writePidFile(void)
{
    const char *f = Config.pid_filename;
    if (!f || strcmp(f, "none") == 0)
        return;
    // O_TRUNC matters when the new pid is shorter: writing "678" and a newline over "12345" would
    // otherwise leave a stray "5" line. O_CLOEXEC keeps the descriptor out of programs started
    // later.
    int fd = open(f, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        debug(50, 0)("%s: %s\n", f, errnoText());
        warnOrDump("Could not write pid file");
        return;
    }
    char buf[32];
    int n = snprintf(buf, sizeof(buf), "%d\n", (int)getpid());
    if (write(fd, buf, (size_t)n) != n) {
        debug(50, 0)("%s: %s\n", f, errnoText());
        close(fd);
        warnOrDump("Could not write pid file");
        return;
    }
    close(fd);
}

int safeunlink(const char *path, int quiet)
{
    // Counts attempts, so failed unlinks are included. The quiet flag silences only the log line;
    // the result is returned either way.
    statCounter.syscalls.disk.unlinks++;
    int err = unlink(path);
    if (err < 0 && !quiet)
        debug(50, 1)("safeunlink: Couldn't delete %s: %s\n", path, errnoText());
    return err;
}

int xrename(const char *from, const char *to)
{
    debug(21, 2)("xrename: renaming %s to %s\n", from, to);
    if (rename(from, to) == 0)
        return 0;
    // If the first rename fails while the target exists, the target is removed and the rename
    // tried once more.
    if (access(to, F_OK) == 0) {
        unlink(to);
        if (rename(from, to) == 0)
            return 0;
    }
    // A missing file is logged at level 2 instead of 1. errno is put back before errnoText in case
    // the mapping call changed it.
    int saved = errno;
    int level = runtimeErrorFromErrno(saved) == RT_ENOENT ? 2 : 1;
    errno = saved;
    debug(21, level)("xrename: Cannot rename %s to %s: %s\n", from, to, errnoText());
    return -1;
}

static int hostNameHasDot(const char *name)
{
    return strchr(name, '.') != nullptr;
}

// Tries the configured name, the cached one, a reverse lookup of the first HTTP address, then the
// canonical form of the local name. A looked-up name is accepted on that call only if it contains
// a dot. The result points into the configuration or a static buffer, so callers must not free it.
const char *getMyHostname(void)
{
    if (Config.visible_hostname)
        return Config.visible_hostname;
    if (host_name_resolved)
        return host_name_cache;

    // A wildcard address belongs to no particular host, so a reverse lookup of it would be
    // meaningless.
    if (Config.Sockaddr.http && Config.Sockaddr.http->s.sin_addr.s_addr != INADDR_ANY) {
        struct sockaddr_in sa = Config.Sockaddr.http->s;
        sa.sin_family = AF_INET;
        char name[NI_MAXHOST];
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof(addr));
        // NI_NAMEREQD makes the lookup fail when there is no name. Without it the numeric address
        // would come back as text, and its dots would pass the hostNameHasDot test.
        if (getnameinfo((struct sockaddr *)&sa, sizeof(sa), name, sizeof(name), nullptr, 0,
                        NI_NAMEREQD) == 0) {
            boundedStrCopy(host_name_cache, name, sizeof(host_name_cache));
            host_name_resolved = 1;
            debug(50, 4)("getMyHostname: resolved %s to '%s'\n", addr, host_name_cache);
            if (hostNameHasDot(host_name_cache))
                return host_name_cache;
        }
        debug(50, 1)("WARNING: failed to resolve %s to a fully qualified hostname\n", addr);
    }

    char local[VELKO_HOSTNAME_LEN];
    if (gethostname(local, sizeof(local)) < 0) {
        debug(50, 1)("WARNING: gethostname failed: %s\n", lastSockErrorText());
    } else {
        // POSIX does not promise a terminator when gethostname truncates, so one is forced.
        local[sizeof(local) - 1] = '\0';
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_flags = AI_CANONNAME;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(local, nullptr, &hints, &res) != 0 || !res) {
            debug(50, 1)("WARNING: gethostbyname failed for %s\n", local);
        } else {
            const char *official = res->ai_canonname ? res->ai_canonname : local;
            debug(50, 6)("getMyHostname: '%s' resolved into '%s'\n", local, official);
            // Copied before freeaddrinfo, because the canonical name lives inside the result list.
            boundedStrCopy(host_name_cache, official, sizeof(host_name_cache));
            host_name_resolved = 1;
            freeaddrinfo(res);
            if (hostNameHasDot(host_name_cache))
                return host_name_cache;
        }
    }
    fatalError("Could not determine fully qualified hostname.  Please set 'visible_hostname'\n");
}

const char *getUniqueHostname(void)
{
    if (Config.unique_hostname)
        return Config.unique_hostname;
    return getMyHostname();
}

// Expects an IPv4 entry with at least one address: four bytes are copied without looking at the
// length or the list end.
void hostentFirstAddress(const struct hostent *entry, struct in_addr *address)
{
    memcpy(address, entry->h_addr_list[0], 4);
}

// Each line is an address followed by names. Every name goes to ip_add as it is read, and the
// collected names go to fqdn_add once the line is done.
void parseEtcHostsStream(FILE *fp, const char *append_domain, HostsIpAdd *ip_add,
                         HostsFqdnAdd *fqdn_add)
{
    static const char *const sep = " \t\r\n";
    char buf[HOSTS_LINE_LEN];
    while (fgets(buf, sizeof(buf), fp)) {
        if (buf[0] == '#')
            continue;
        char *hash = strchr(buf, '#');
        if (hash)
            *hash = '\0';
        debug(1, 5)("etc_hosts: line is '%s'\n", buf);
        // The address runs to the first separator. A line with no separator after it holds no
        // names and is skipped.
        char *lt = buf + strcspn(buf, sep);
        if (*lt == '\0')
            continue;
        *lt++ = '\0';
        const char *addr = buf;
        debug(1, 5)("etc_hosts: address is '%s'\n", addr);

        char *names[HOSTS_MAX_NAMES];
        int count = 0;
        int refused = 0;
        char *save = nullptr;
        // strtok_r keeps its position in save, so a callback that uses strtok itself cannot
        // disturb this scan.
        for (char *nt = strtok_r(lt, sep, &save); nt; nt = strtok_r(nullptr, sep, &save)) {
            char name[HOSTS_NAME_LEN];
            debug(1, 5)("etc_hosts: got hostname '%s'\n", nt);
            if (append_domain && *append_domain && !strchr(nt, '.'))
                snprintf(name, sizeof(name), "%s%s", nt, append_domain);
            else
                boundedStrCopy(name, nt, sizeof(name));
            // A refusal drops the rest of the line and its fqdn_add call, but names already
            // accepted by ip_add are not withdrawn.
            if (ip_add(name, addr) != 0) {
                refused = 1;
                break;
            }
            // Names beyond the 64th still reach ip_add; they are only left out of the list for
            // fqdn_add.
            if (count < HOSTS_MAX_NAMES)
                names[count++] = xstrdup(name);
        }
        if (!refused)
            fqdn_add(addr, names, count);
        // The copies are freed here, so fqdn_add must duplicate whatever it wants to keep.
        for (int i = 0; i < count; i++)
            xfree(names[i]);
    }
}

void parseEtcHosts(void)
{
    const char *file = Config.hosts_file;
    if (!file || strcmp(file, "none") == 0)
        return;
    // The "e" flag closes the file on exec. A file that cannot be opened only costs a warning.
    FILE *fp = fopen(file, "re");
    if (!fp) {
        debug(1, 1)("parseEtcHosts:WARNING: %s: %s\n", file, errnoText());
        return;
    }
    parseEtcHostsStream(fp, Config.append_domain, ipcacheAddEntryFromHosts, fqdncacheAddEntryFromHosts);
    fclose(fp);
}

void setMaxFD(void)
{
    debug(21, 1)("setMaxFD: Cannot increase: setrlimit() not supported on this system\n");
}

// The port is stored in network byte order, hence ntohs. Only the first configured HTTP entry is
// consulted.
int configuredHttpPort(void)
{
    if (!Config.Sockaddr.http)
        fatalError("No port defined");
    return ntohs(Config.Sockaddr.http->s.sin_port);
}

void killHelperChildren(void)
{
    // Walks from the last child down and skips slots that ChildAt does not fill. If signalling the
    // group fails, the process alone is tried; a message appears only when both fail.
    for (int i = fd_table.ChildCount() - 1; i >= 0; i--) {
        child_entry child;
        if (fd_table.ChildAt(i, &child) != 0)
            continue;
        // Each child leads its own process group: the group is its tree.
        if (kill(-child.pid, SIGKILL) != 0 && kill(child.pid, SIGKILL) != 0)
            debug(50, 0)("DosKillProcess rc =%i\n", os2ErrorFromErrno(errno));
        os2Sleep(1);
    }
    // The table is emptied only after the signals are sent, because the pids come from it.
    fd_table.ClearChildren();
    os2Sleep(100);
}

// Does not return. On the main thread the hook runs directly; another thread raises
// do_final_shutdown and waits for the main loop to set final_shutdown_started.
void requestFinalShutdown(const char *who)
{
    if (threadSelfId() == main_thread_id && finalShutdownHook) {
        finalShutdownHook();
        _exit(0);  // the hook never returns
    }
    do_final_shutdown = 1;
    // 1000 rounds of 10 ms give the 10 seconds named in the warning.
    for (int i = 0; i < 1000; i++) {
        if (final_shutdown_started)
            break;
        os2Sleep(10);
    }
    if (!final_shutdown_started) {
        debug(1, 0)("WARNING: %s: the main loop did not begin the shutdown within 10 seconds\n",
                    who);
        debugLogFlush();
        // _exit skips atexit handlers and stdio flushing, so the log is flushed explicitly just
        // before.
        _exit(1);
    }
    // The main thread ends the process; this thread waits for that.
    for (;;)
        os2Sleep(1000);
}
