// The proxy's entry point: command line, configuration, the single-instance
// lock, module start-up, the main loop, reconfiguration and shutdown.
#include "core/cbdata.h"
#include "config/asn.h"
#include "config/authenticate.h"
#include "config/cache_cf.h"
#include "config/redirect.h"
#include "config/delay_pools.h"
#include "config/external_acl.h"
#include "config/ident.h"
#include "core/comm.h"
#include "core/command_pipe.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/disk.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velko_getopt.h"
#include "core/velkoClass.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/access_log.h"
#include "http/cache_manager.h"
#include "http/client_db.h"
#include "http/client_side.h"
#include "http/errorpage.h"
#include "http/mime.h"
#include "http/stat.h"
#include "http/url.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "platform/runtime.h"
#include "platform/threads.h"
#include "platform/velko_build.h"
#include "server/icmp.h"
#include "server/icp_v2.h"
#include "server/net_db.h"
#include "server/send_announce.h"
#include "server/wccp.h"
#include "server/neighbors.h"
#include "server/dns_internal.h"
#include "server/fqdncache.h"
#include "server/ipcache.h"
#include "server/forward.h"
#include "server/pconn.h"
#include "store/refresh.h"
#include "store/store.h"
#include "store/store_dir.h"
#include "store/store_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

// The ICP default appears only in the usage text here. The port used at run time comes from
// Config.icp_port unless -u overrides it.
#define VELKO_DEFAULT_HTTP_PORT 3128
#define VELKO_DEFAULT_ICP_PORT 3130
#define VELKO_DEFAULT_CONFIG_FILE "etc/velko.conf"
#define VELKO_THREAD_STACK 320000
#define SELECT_ERROR_LIMIT 10
#define MAIN_LOOP_MAX_WAIT_MSEC 500

// Never stored in pending_command: mainParseOptions turns it into parse_only. That leaves main
// free to test pending_command against -1 for "no command given".
#define CMD_PARSE -2  // "-k parse": no command, parse only

// Results of the select pass.
enum {
    // mainLoop switches directly on what comm_select returns, so these numbers have to equal that
    // function's results. Any value outside the four ends in fatalAbort.
    SELECT_OK = 0,
    SELECT_ERROR = -1,
    SELECT_TIMED_OUT = -4,
    SELECT_ALL_IDLE = -5,
};

// One colon after a letter means a required argument; the two after m make it optional, so optarg
// can be null there. The hex escape ends at the colon because a colon is no hex digit.
static const char velko_optstring[] = "CDFH:NRSVYXa:d:f:hk:m::n:p:u:vz\xA4:?";
// The value is 164. In a signed char the same byte would read as -92, so the case label matches
// only if getopt hands the option back as an unsigned byte.
#define OPT_DEBUG_COMMAND 0xA4

// -k words in the order a prefix selects them.
static const struct {
    const char *word;
    int code;
} velko_commands[] = {
    {"reconfigure", CMD_RECONFIGURE},
    {"rotate", CMD_ROTATE},
    {"debug", CMD_DEBUG},
    {"shutdown", CMD_SHUTDOWN},
    {"interrupt", CMD_INTERRUPT},
    {"kill", CMD_KILL},
    {"check", CMD_CHECK},
    {"parse", CMD_PARSE},
};

// Owns the path built from -f or from the environment. ConfigFile points at the same memory, or at
// the literal default, so only this pointer may be freed.
static char *config_file_copy = nullptr;
// Set by mainStartShutdown and read by mainShowCountdown, which checks shutting_down first and so
// never counts from the initial 0.
static uint64_t shutdown_began_msec = 0;

[[noreturn]] static void mainUsage(void);
static void mainParseOptions(int argc, char **argv);
static void mainInitialize(void);
static void mainReconfigure(void);
static void mainRotateLogs(void);
static void mainRegisterCacheLog(void);
[[noreturn]] static void VelkoShutdown(void *unused);
static void VelkoFinalShutdown(void);
static void openServerConnections(void);
static void closeServerConnections(void);
static int createInstanceSemaphore(void);
static char *defaultConfigFromEnv(void);
[[noreturn]] static void sendCommandToRunning(void);
static void shut_down(int sig);
static void rotate_logs(int sig);
static void debug_toggle(int sig);
static void mainInstallSignals(void);
static void mainStartShutdown(void);
static void mainShowCountdown(void);
static void VELKO_WatchDog(void *unused);
[[noreturn]] static void mainLoop(void);
static int mainReadConfig(void);

// Prints to stderr and exits with status 1, also for -h. It never returns, and the option checks
// rely on that: after a failed test they simply carry on as if the value were good.
[[noreturn]] static void mainUsage(void)
{
    fprintf(stderr,
            "Usage: %s [-dhvzCDFHNRVYX] [-f config-file] [-[au] port] [-k signal]\n"
            "\t[-n num] [-\xA4 x,y] [-p uClass,delta]\n"
            "-a port  Specify HTTP port number (default: %d).\n"
            "-d level Write debugging to stderr also.\n"
            "-f file  Use given config-file instead of\n"
            "\t %s\n"
            "-h       Print help message.\n"
            "-k       reconfigure|rotate|shutdown|interrupt|kill|debug|check|parse\n"
            "\t Parse configuration file, then send signal to \n"
            "\t running copy (except -k parse) and exit.\n"
            "-n vkNum Velko's number (for running 2 or more velkos with different ports)\n"
            "signal to running copy to set debug section x to level y and exit."
            "-p uClass,delta\t signal to running copy to set priority to uClass\n"
            "   (1-Idle,2-Regular,3-TimeCritical,4-FixedHigh[Default]),delta[-31,...31]\n"
            "-u port  Specify ICP port number (default: %d), disable with 0.\n"
            "-v\t Print version.\n"
            "-z\t Create swap directories\n"
            "-C\t Do not catch fatal signals.\n"
            "-D\t Disable initial DNS tests.\n"
            "-F\t Don't serve any requests until store is rebuilt.\n"
            "-H MaxFD set max number of file descriptors/handles\n"
            "-N\t No daemon mode.\n"
            "-R\t Do not set REUSEADDR on port.\n"
            "-S\t Double-check swap during rebuild.\n"
            "-V\t Virtual host httpd-accelerator.\n"
            "-X\t Force full debugging.\n"
            "-Y\t Only return UDP_HIT or UDP_MISS_NOFETCH during fast reload.\n",
            appname, VELKO_DEFAULT_HTTP_PORT, VELKO_DEFAULT_CONFIG_FILE, VELKO_DEFAULT_ICP_PORT);
    fprintf(stderr, "Velko Cache: Version %s\n", VELKO_VERSION);
    exit(1);
}

// A decimal number filling the whole word, within [lo, hi]; usage otherwise.
static long mainNumberArg(const char *text, long lo, long hi)
{
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number.
    errno = 0;
    long v = strtol(text, &end, 10);
    // The whole word must be a number in range: "80x" leaves end on the x, an empty word leaves
    // end at text, and both lead to the usage message.
    if (errno || end == text || *end != '\0' || v < lo || v > hi)
        mainUsage();
    return v;
}

static void mainCommandArgument(const char *text)
{
    // The field holds 19 characters; a longer text is refused, not cut.
    if (!text || strlen(text) >= sizeof(command_argument))
        mainUsage();
    boundedStrCopy(command_argument, text, sizeof(command_argument));
}

// Only records choices in globals and in the descriptor table; main acts on them later, after the
// configuration is read. When an option is repeated, the last one wins.
static void mainParseOptions(int argc, char **argv)
{
    int c;
    while ((c = velko_getopt::getopt(argc, argv, velko_optstring)) != -1) {
        const char *arg = velko_getopt::optarg;
        switch (c) {
        case 'C':
            catch_fatal_signals = 0;
            break;
        case 'D':
            dns_tests_enabled = 0;
            break;
        case 'F':
            foreground_rebuild = 1;
            break;
        case 'H': {
            // The upper bound of 1L << 30 keeps the value within int; anything from the table
            // limit up to there is lowered to the limit, not refused.
            long n = mainNumberArg(arg, 1, 1L << 30);
            // Resize caps the table at VELKO_MAXFD_LIMIT and sets Velko_MaxFD.
            fd_table.Resize((int)(n > VELKO_MAXFD_LIMIT ? VELKO_MAXFD_LIMIT : n));
            break;
        }
        case 'N':
            break;
        case 'R':
            reuse_address = 0;
            break;
        case 'S':
            swap_double_check = 1;
            break;
        case 'V':
            accel_uses_host = 1;
            break;
        case 'X':
            debugToggleHandler(SIGUSR2);
            break;
        case 'Y':
            reload_hit_only = 1;
            break;
        case 'a':
            http_port_override = (int)mainNumberArg(arg, 1, 65535);
            break;
        case 'd':
            stderr_debug_level = (int)mainNumberArg(arg, -1, 1000);
            break;
        case 'f':
            // A second -f replaces the first, so the earlier copy is released before the pointer
            // is overwritten.
            xfree(config_file_copy);
            config_file_copy = xstrdup(arg);
            ConfigFile = config_file_copy;
            break;
        case 'k': {
            size_t len = strlen(arg);
            // With a length of 0 strncmp would match the first row, and an empty word would mean
            // reconfigure.
            if (len == 0)
                mainUsage();
            int found = 0;
            for (const auto &cmd : velko_commands) {
                // Any prefix will do, and the first matching row wins: "r" selects reconfigure,
                // while "ro" is needed for rotate. A word that runs on past the command, such as
                // "rotatex", matches nothing.
                if (strncmp(cmd.word, arg, len) == 0) {
                    if (cmd.code == CMD_PARSE)
                        parse_only = 1;
                    else
                        pending_command = cmd.code;
                    found = 1;
                    break;
                }
            }
            if (!found)
                mainUsage();
            break;
        }
        case 'm':
            if (arg)
                fatalError("Need to add -DMALLOC_DBG when compiling to use -mX option");
            fatalError("Need to configure --enable-xmalloc-debug-trace to use -m option");
        case 'n':
            instance_number = (int)mainNumberArg(arg, 0, 99999);
            break;
        case OPT_DEBUG_COMMAND:
            // Unlike -k, this option and -p carry text, which travels with the command to the
            // running copy through command_argument.
            pending_command = CMD_DEBUG;
            mainCommandArgument(arg);
            break;
        case 'p':
            pending_command = CMD_PRIORITY;
            mainCommandArgument(arg);
            break;
        case 'u': {
            long v = mainNumberArg(arg, -99999, 65535);
            // Every negative number is folded to 0, the value the usage text gives for disabling
            // ICP.
            icp_port_override = v < 0 ? 0 : (int)v;
            break;
        }
        case 'v':
            printf("Velko Cache: Version %s\n", VELKO_VERSION);
            printf("\t     Compiled with: ");
            printf("Delay pools, ");
            printf("ICMP, ");
            printf("%i file descriptors\n", VELKO_DEFAULT_MAXFD);
            printf("\t     Compiled for " VELKO_SOCKETS_BITS " TCP/IP stack\n");
            exit(0);
        case 'z':
            create_swap_dirs = 1;
            break;
        case 'h':
        default:
            mainUsage();
        }
    }
}

// Returns a fresh xmalloc block that the caller owns, or null when the variable is unset, in which
// case main falls back to the built-in relative path.
static char *defaultConfigFromEnv(void)
{
    const char *dir = getenv("VELKO_DIRECTORY");
    if (!dir)
        return nullptr;
    // sizeof counts the literal's 15 characters and its terminator, so for a directory of 6
    // characters n is 22, an exact fit.
    size_t n = strlen(dir) + sizeof("/etc/velko.conf");
    char *path = (char *)xmalloc(n);
    snprintf(path, n, "%s/etc/velko.conf", dir);
    return path;
}

// Main reads 0 as "this process now holds the lock" and any other result as "another copy has it".
// A failure here gives -1 and therefore also stops a normal start.
static int createInstanceSemaphore(void)
{
    char name[20];
    // The fixed part of the name has 14 characters and -n allows at most five digits, so the
    // longest name is 19 characters plus the terminator, which just fits.
    if (snprintf(name, sizeof(name), "\\SEM32\\VELKO2_%i", instance_number) >= (int)sizeof(name)) {
        debug(0, 0)("WARNING: DosCreateMutexSem error: %s\n", "name too long");
        return -1;
    }
    const char *why = nullptr;
    int r = namedLockCreate(name, &why);
    if (r < 0) {
        debug(0, 0)("WARNING: DosCreateMutexSem error: %s\n", why ? why : "unknown");
        return -1;
    }
    return r;
}

// Reached only when the instance lock is held elsewhere; main has already exited if no copy was
// running. The process ends here and never serves requests itself.
static void sendCommandToRunning(void)
{
    SendSignalToWorkindVelko(pending_command, command_argument);
    exit(0);
}

static int mainReadConfig(void)
{
    return parseConfigFile(ConfigFile);
}

// Signal handlers only note what happened; the main loop logs and acts.
static void shut_down(int sig)
{
    // The sign carries the kind of shutdown to mainStartShutdown: -1 drops the grace period, 1
    // grants Config.shutdown_lifetime.
    do_shutdown = sig == SIGINT ? -1 : 1;
    shutdown_signal = sig;
    // Restoring the default action means a second SIGTERM or SIGINT ends the process at once, even
    // if the orderly shutdown hangs.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

static void rotate_logs(int sig)
{
    (void)sig;
    do_rotate = 1;
}

static void debug_toggle(int sig)
{
    (void)sig;
    do_debug_toggle = 1;
}

static void mainSetHandler(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Interrupted calls such as read are resumed instead of failing with EINTR, so code elsewhere
    // need not retry after a signal. On Linux, poll and select still return early.
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

static void mainInstallSignals(void)
{
    mainSetHandler(SIGUSR1, rotate_logs);
    mainSetHandler(SIGUSR2, debug_toggle);
    mainSetHandler(SIGTERM, shut_down);
    mainSetHandler(SIGINT, shut_down);
}

// Shared by the first start and by every reconfiguration, in both cases after wccpInit. Callers
// test theInIcpConnection afterwards, before opening the neighbours.
static void openServerConnections(void)
{
    clientHttpPortsOpen();
    icpConnectionsOpen();
    wccpConnectionOpen();
    clientdbSetup();
    icmpOpen();
    netdbInit();
    asnModuleInit();
}

static void closeServerConnections(void)
{
    // One of the two flags has to be raised before the call, as mainReconfigure and
    // mainStartShutdown do.
    velko_assert(shutting_down || reconfiguring);
    clientHttpPortsClose();
    icpIncomingClose();
    icmpClose();
    wccpStopIncoming();
    asnModuleFree();
}

// Runs once, from main, after the descriptor table and the select layer are set up. Logging comes
// first so that later steps can report, then the lookup, helper and store modules, and only then
// the listening sockets and the periodic events.
static void mainInitialize(void)
{
    velko_assert(Config.Sockaddr.http);
    // An override of 1 stands for "not given" and leaves the configured port alone; the same
    // convention holds for the ICP port below.
    if (http_port_override != 1)
        Config.Sockaddr.http->s.sin_port = htons((unsigned short)http_port_override);
    if (icp_port_override != 1)
        Config.icp_port = (unsigned short)icp_port_override;

    debugInitLevels(Config.cache_log, Config.debug_options);
    mainRegisterCacheLog();
    debugLogWriteRaw("\n\n");

    debug(1, 0)("Starting Velko Cache version %s for %s...\n", VELKO_VERSION, "os2");
    debug(1, 1)("Process ID %d\n", (int)getpid());
    debug(1, 1)("With %d file descriptors available\n", Velko_MaxFD);

    ipcache_init();
    fqdncacheInit();
    parseEtcHosts();
    idnsSetup();
    redirectSetup();
    authenticateSetup(&Config.auth_param);
    externalAclSetup();
    httpHeaderModuleInit();
    httpReplyModuleInit();
    errorPagesLoad();
    identTableInit();
    accessLogOpen();

    // These registrations and tables are set up a single time. mainReconfigure does not repeat
    // this group, except for mimeInit, which it calls itself because the table's path may have
    // changed.
    if (!configured_once) {
        urlInitialize();
        cachemgrRegisterBuiltins();
        statInit();
        storeInitialize();
        mimeInit(Config.mime_table);
        pconnSetup();
        refreshSetup();
        delayPoolsSetup();
        fwdRegisterStats();
    }

    wccpInit();
    openServerConnections();
    // A negative descriptor means there is no incoming ICP socket, and the neighbours are then not
    // opened.
    if (theInIcpConnection >= 0)
        neighbors_open(theInIcpConnection);

    if (!configured_once)
        writePidFile();

    mainInstallSignals();
    // memCheckInit asserts that every pool type has a pool; the types of
    // the modules still missing from the tree have none, so the check is
    // called once they are all in.
    debug(1, 1)("Ready to serve requests.\n");

    // The housekeeping events are queued once, with first delays of 1, 10 and 15 seconds and an
    // hour for the announcement; reconfiguration leaves the queue alone.
    if (!configured_once) {
        eventAdd("storeMaintain", storeMaintainSwapSpace, nullptr, 1.0, 1);
        if (announce_enabled)
            eventAdd("start_announce", announceEvent, nullptr, 3600.0, 1);
        eventAdd("ipcache_purgelru", ipcache_purgelru, nullptr, 10.0, 1);
        eventAdd("fqdncache_purgelru", fqdncache_purgelru, nullptr, 15.0, 1);
    }
    configured_once = 1;
}

// Closes what depends on the settings, reads the configuration again, and opens it anew, all in
// one turn of the main loop. No event or connection is served from this loop in between.
static void mainReconfigure(void)
{
    debugLogWriteRaw("\n");
    killHelperChildren();
    debug(1, 0)("Restarting Velko Cache (version %s)...\n", VELKO_VERSION);
    // Has to be set before closeServerConnections, which asserts it, and stays up until everything
    // is open again.
    reconfiguring = 1;
    closeServerConnections();
    icpOutgoingClose();
    wccpCloseSockets();
    idnsShutdownSocket();
    redirectClose();
    authenticateShutdown();
    externalAclHelpersShutdown();
    storeDirCloseAllLogs();
    storeLogFileClose();
    accessLogCloseFile();
    errorPagesClear();
    // Everything above closes with the old settings and everything below opens with the new ones.
    // A step that uses Config must therefore stay on its own side of this call.
    mainReadConfig();
    debugInitLevels(Config.cache_log, Config.debug_options);
    mainRegisterCacheLog();
    ipcacheReconfigure();
    authenticateUserCacheRestart();
    fqdncacheReconfigure();
    parseEtcHosts();
    errorPagesLoad();
    accessLogOpen();
    storeLogFileOpen();
    idnsSetup();
    redirectSetup();
    authenticateSetup(&Config.auth_param);
    externalAclSetup();
    wccpInit();
    openServerConnections();
    if (theInIcpConnection >= 0)
        neighbors_open(theInIcpConnection);
    mimeInit(Config.mime_table);
    storeDirOpenAllLogs();
    // Written again because the new configuration may name a different pid file.
    writePidFile();
    debug(1, 1)("Ready to serve requests.\n");
    reconfiguring = 0;
}

// The cache log's entry in the descriptor table, a log-type descriptor
// named by its path. It holds a duplicate of the log's handle: closing the
// table at the end leaves the log itself open for its last lines.
static void mainRegisterCacheLog(void)
{
    // Kept across calls, so each registration first drops the entry made by the previous one.
    static int cache_log_fd = -1;
    if (cache_log_fd >= 0) {
        fd_table.close(cache_log_fd);
        cache_log_fd = -1;
    }
    if (debugLogIsStderr())
        return;
    // The lowest number allowed is 3, which keeps the duplicate off the three standard streams.
    // The close-on-exec flag keeps helper programs from inheriting it.
    const int handle = fcntl(fileno(debugLogStream()), F_DUPFD_CLOEXEC, 3);
    if (handle < 0 || fd_table.open(&cache_log_fd, handle, FD_LOGFILE, Config.cache_log) != 0) {
        // The table did not take the handle, so it is still owned here and would leak if left
        // open.
        if (handle >= 0)
            close(handle);
        cache_log_fd = -1;
    }
}

static void mainRotateLogs(void)
{
    debugRotateLog();
    // A duplicate keeps referring to the file that was open when it was made, so the table entry
    // is renewed after the cache log has been rotated.
    mainRegisterCacheLog();
    storeLogFileRotate();
    accessLogRotateFile();
}

// The one way to an orderly end, reached from the timed event, from mainLoop and from the hook
// through VelkoFinalShutdown. The signature fits an event callback; the argument is not used.
static void VelkoShutdown(void *unused)
{
    (void)unused;
    final_shutdown_started = 1;
    debug(1, 1)("Shutting down...\n");
    idnsShutdownSocket();
    redirectClose();
    icpOutgoingClose();
    icmpClose();
    wccpCloseSockets();
    externalAclHelpersShutdown();
    releaseListenSockets();
    commCloseAllSockets();
    authenticateShutdown();
    storeDirSyncAll();
    // Sockets and helpers are closed before the clean logs are written, and the directories are
    // synchronised on both sides of the write and once more after the log files are closed.
    storeDirWriteCleanLogs(0);
    printUsageReport();
    storeDirSyncAll();
    storeLogFileClose();
    accessLogCloseFile();
    storeDirSyncAll();
    // The standard streams were entered in the table as log files by main. They are closed here so
    // that fdDumpOpenList reports only what is left besides them.
    for (int fd = 0; fd < 3; fd++) {
        if (fd_table[fd].type == FD_LOGFILE && fd_table[fd].isOpen())
            file_close(fd);
    }
    fdDumpOpenList();
    killHelperChildren();
    fd_table.closeAll();
    fdTableFree();
    // The memory pools are freed by their module.
    if (Config.pid_filename && strcmp(Config.pid_filename, "none") != 0)
        safeunlink(Config.pid_filename, 1);
    debug(1, 1)("Velko Cache (Version %s): Exiting normally.\n", VELKO_VERSION);
    // Closed last: the cache log has its own handle, so the lines after closeAll still reach it.
    debugLogClose();
    exit(0);
}

static void VelkoFinalShutdown(void)
{
    VelkoShutdown(nullptr);
}

// Begins the grace period: new work is refused by closing the listening side, while the main loop
// goes on serving open connections until the event fires or all of them are idle.
static void mainStartShutdown(void)
{
    int wait = do_shutdown > 0 ? Config.shutdown_lifetime : 0;
    debug(1, 1)("Preparing for shutdown after %d requests\n", (int)statCounter.client_http.requests);
    debug(1, 1)("Waiting %d seconds for active connections to finish\n", wait);
    // Cleared at once so that the loop does not start a second shutdown on its next turn;
    // shutting_down carries the state from here on.
    do_shutdown = 0;
    shutting_down = 1;
    closeServerConnections();
    shutdown_began_msec = os2MsecCount();
    // With a lifetime of 30 the event is due after 31 seconds, and after SIGINT, where wait is 0,
    // after one.
    eventAdd("VelkoShutdown", VelkoShutdown, nullptr, (double)(wait + 1), 1);
}

static void mainShowCountdown(void)
{
    if (!shutting_down || !debugStderrColours())
        return;
    int elapsed = (int)((os2MsecCount() - shutdown_began_msec) / 1000);
    // The countdown appears only from the fourth second on and only at debug levels up to 5. With
    // a lifetime of 30 and 12 seconds gone it shows 18, and the carriage returns make each number
    // overwrite the last.
    if (stderr_debug_level <= 5 && elapsed >= 4) {
        fprintf(stderr, "\r\033[1;33;40m%i \033[0;37;40m\r", Config.shutdown_lifetime - elapsed);
        fflush(stderr);
    }
}

// Until the listening sockets exist nothing may be armed outside a
// shutdown; such a pass waits as the select would instead of failing its
// assertion.
static int mainSelectPass(int msec)
{
    if (nreadfds + nwritefds == 0 && !shutting_down) {
        if (msec > MAIN_LOOP_MAX_WAIT_MSEC)
            msec = MAIN_LOOP_MAX_WAIT_MSEC;
        poll(nullptr, 0, msec);
        // Time has passed in poll without comm_select running, so the clock is brought up to date
        // here.
        updateCurrentTime();
        return SELECT_TIMED_OUT;
    }
    return comm_select(msec);
}

// Each turn handles pending flags, then due events, then one select pass whose length is bounded
// by the next event. It leaves only through VelkoShutdown or fatalAbort.
static void mainLoop(void)
{
    int errcount = 0;
    for (;;) {
        if (do_final_shutdown)
            VelkoShutdown(nullptr);
        // The exchange reads and clears in one step, so a signal arriving between a separate read
        // and write cannot be lost.
        int sig = shutdown_signal.exchange(0);
        if (sig)
            debug(0, 0)("shut_down, sig=%d\n", sig);
        if (do_debug_toggle.exchange(0))
            debugToggleHandler(SIGUSR2);

        // One request is served per turn, reconfiguration before rotation before shutdown. The
        // other flags stay set and are picked up on later turns.
        if (do_reconfigure) {
            mainReconfigure();
            // Cleared only after the work is done: VELKO_WatchDog skips its child check while this
            // flag is up, and helpers are being killed and started again in the meantime.
            do_reconfigure = 0;
        } else if (do_rotate) {
            mainRotateLogs();
            do_rotate = 0;
        } else if (do_shutdown) {
            mainStartShutdown();
        } else {
            mainShowCountdown();
        }

        eventRun();
        int wait = eventMsecToNext();
        if (wait < 0)
            wait = 0;
        // The pass loops until its time is up: keep it short so that the
        // request flags are seen within half a second.
        if (wait > MAIN_LOOP_MAX_WAIT_MSEC)
            wait = MAIN_LOOP_MAX_WAIT_MSEC;

        switch (mainSelectPass(wait)) {
        case SELECT_OK:
            errcount = 0;
            break;
        // A quiet pass neither counts as an error nor clears the count; only SELECT_OK does that.
        case SELECT_TIMED_OUT:
            break;
        case SELECT_ERROR:
            errcount++;
            debug(1, 0)("Select loop Error. Retry %d\n", errcount);
            // The tenth error without a successful pass in between is fatal.
            if (errcount == SELECT_ERROR_LIMIT)
                fatalAbort("Select Loop failed!");
            break;
        case SELECT_ALL_IDLE:
            // No break is needed, because VelkoShutdown does not return.
            VelkoShutdown(nullptr);
        default:
            fatalAbort("MAIN: Internal error -- this should never happen.");
        }
    }
}

// Whether a child has ended, as DosWaitChild without waiting answers:
// ERROR_CHILD_NOT_COMPLETE while it runs, 0 when its end is collected now,
// ERROR_NO_CHILD_PROCESS once it is gone.
static int watchdogWaitChild(pid_t pid)
{
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0)
        return ERROR_CHILD_NOT_COMPLETE;
    // This wait also reaps the child. If the table still lists it, the next call gets ECHILD, and
    // only then does the watchdog count it as gone.
    if (r == pid)
        return NO_ERROR;
    return errno == ECHILD ? ERROR_NO_CHILD_PROCESS : os2ErrorFromErrno(errno);
}

// Runs in its own thread beside mainLoop. It refreshes the clock every second, shows rebuild
// progress, and asks for a shutdown when children in the descriptor table stay missing.
static void VELKO_WatchDog(void *unused)
{
    (void)unused;
    // The signals belong to the main thread, whose waits they cut short.
    threadLeaveSignalsToMain();
    int bad_cycles = 0;
    int progress_shown = 0;
    for (;;) {
        os2Sleep(1000);
        updateCurrentTime();
        os2Sleep(1000);
        updateCurrentTime();
        // While a request is pending the helpers may be going down on purpose, so the checks are
        // put off. bad_cycles keeps its value through such a cycle.
        if (do_reconfigure || do_rotate || do_shutdown)
            continue;

        if (store_dirs_rebuilding) {
            if (stderr_debug_level <= 5 && debugStderrColours()) {
                fprintf(stderr, "\r\033[1;33;40mStore Dirs Rebuilding %i \033[0;37;40m\r",
                        store_rebuild_progress.load());
                fflush(stderr);
                progress_shown = 1;
            }
        } else if (progress_shown) {
            // The progress line is rewritten in place without a newline; this ends it once, when
            // the rebuild has finished.
            fputc('\n', stderr);
            fflush(stderr);
            progress_shown = 0;
        }

        int count = fd_table.ChildCount();
        if (count == 0)
            continue;
        int gone = 0;
        for (int i = 0; i < count; i++) {
            child_entry child;
            // The entry is copied into a local. The list can shrink after ChildCount was read, and
            // a failed lookup then ends the walk.
            if (fd_table.ChildAt(i, &child) != 0)
                break;
            int rc = watchdogWaitChild(child.pid);
            if (rc == NO_ERROR || rc == ERROR_CHILD_NOT_COMPLETE)
                continue;
            if (rc == ERROR_WAIT_NO_CHILDREN || rc == ERROR_NO_CHILD_PROCESS ||
                rc == ERROR_INVALID_PROCID) {
                debug(1, 0)("WARNING:VELKO_WatchDog:proccess[%i] (%d,%s) DosWaitChild rc =%d %s\n", i,
                            (int)child.pid, child.name, rc, os2ErrorName(rc));
                gone++;
            } else {
                debug(1, 0)("WARNING:VELKO_WatchDog:DosWaitChild child[%i] pid=%d rc =%d %s\n", i,
                            (int)child.pid, rc, os2ErrorName(rc));
            }
        }
        // Any cycle that checks children and finds none gone starts the count again. At two
        // seconds a cycle, the ninth bad one in a row comes after about 18 seconds and triggers
        // the shutdown.
        bad_cycles = gone ? bad_cycles + 1 : 0;
        if (bad_cycles > 8) {
            debug(1, 0)("WARNING:VELKO_WatchDog: %d times we have problems=> Shutdown\n", bad_cycles);
            // Raising the flag from 0 gives a positive value, which mainStartShutdown takes as a
            // shutdown with the grace period. It also pauses these checks until the main loop has
            // taken the request.
            do_shutdown++;
            requestFinalShutdown("VELKO_WatchDog");
        }
    }
}

// The order is fixed by dependencies: options, memory and module registration, configuration, the
// instance lock, then either a command to the running copy or the start of service. Checking a
// configuration with -k parse ends before the lock is touched.
int main(int argc, char **argv)
{
    printf("In console\n");
    fflush(stdout);
    main_thread_id = threadSelfId();
    atexit(fdTableCloseAllAtExit);
    // Writing to a connection the peer has closed must not end the process.
    signal(SIGPIPE, SIG_IGN);

    // A change of 0 asks for the present limit. If that is 20, the next call requests 30 more to
    // reach 50.
    int handles = OS2SetRelMaxFH(0);
    if (handles < 50)
        OS2SetRelMaxFH(50 - handles);

    // The cap is applied before the options are parsed, so a larger table asked for with -H is not
    // cut back to the default.
    if (Velko_MaxFD > VELKO_DEFAULT_MAXFD)
        Velko_MaxFD = VELKO_DEFAULT_MAXFD;

    inet_pton(AF_INET, "127.0.0.1", &local_addr);
    inet_pton(AF_INET, "0.0.0.0", &any_addr);
    inet_pton(AF_INET, "255.255.255.255", &no_addr);
    srand((unsigned)time(nullptr));
    updateCurrentTime();
    velko_starttime = current_time;
    fatalHook = fatalAbort;
    finalShutdownHook = VelkoFinalShutdown;

    mainParseOptions(argc, argv);
    if (!ConfigFile)
        ConfigFile = config_file_copy = defaultConfigFromEnv();
    no_daemon = 1;
    os2SetServerPriority();
    if (!ConfigFile)
        ConfigFile = VELKO_DEFAULT_CONFIG_FILE;

    velko_assert(!configured_once);
    // memInit empties the pool list and the type table, so no module may create a pool before it.
    // The calls below it, and the configuration parser, can then allocate from pools.
    memInit();
    cbdataInit();
    eventSetup();
    storeRegisterModules();
    authenticateSchemeInit();

    int unrecognised = mainReadConfig();
    // The parser's result becomes the exit status, so 0 tells the caller that nothing was
    // reported.
    if (parse_only)
        return unrecognised;

    int sem = createInstanceSemaphore();
    // The lock is read in opposite ways: a server must obtain it, while a command needs it to be
    // held by the copy it is meant for.
    if (pending_command == -1) {
        if (sem != 0) {
            debug(0, 0)("WARNING: Velko process %d is already running!\n", instance_number);
            exit(1);
        }
    } else if (sem == 0) {
        debug(0, 0)("WARNING: Hmm...  Velko process %d is NOT running!\n", instance_number);
        exit(1);
    }
    if (sem == 0)
        startServerThreads();

    if (pending_command != -1)
        sendCommandToRunning();

    if (create_swap_dirs) {
        debug(0, 0)("Creating Swap Directories\n");
        storeDirCreateAll();
    }

    setMaxFD();
    commSetup();
    commSelectSetup();
    {
        static const char *const stdio_names[] = {"stdin", "stdout", "stderr"};
        // Enters the three standard handles in the table under their own names, before
        // mainInitialize opens anything else.
        for (int h = 0; h < 3; h++) {
            int fd;
            fd_table.open(&fd, h, FD_LOGFILE, stdio_names[h]);
        }
    }

    mainInitialize();

    debug(50, 0)("VELKO_WatchDog:_beginthread call\n");
    // Started after initialisation, so the tables and settings the watchdog reads already exist.
    long tid = threadStart(VELKO_WatchDog, nullptr, VELKO_THREAD_STACK);
    debug(50, 0)("VELKO_WatchDog:_beginthread id=%i\n", (int)tid);

    mainLoop();
}
