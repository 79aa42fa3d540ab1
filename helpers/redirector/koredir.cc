// KOREDIR: the proxy's redirector. Reads the proxy's request lines on
// standard input, asks KOTRSERVER over the named pipe "\PIPE\KOTR" (starting
// it when none runs), and writes one answer line per request line.
#include "helpers/redirector/redir_lib.h"
#include "platform/CommandPipe.h"
#include "platform/errors.h"
#include "helpers/redirector/kotr_os.h"
#include "platform/runtime.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <spawn.h>
#include <string>
#include <unistd.h>

extern char **environ;

#define KOREDIR_VERSION "0.12"
#define KOREDIR_CONFIG "KOTR/client.cfg"
#define KOREDIR_LINE_LEN 4096
#define KOREDIR_REPEAT_MSEC 5000
#define KOREDIR_OPEN_NOT_FOUND_MAX 72
#define KOREDIR_CONNECT_TRIES 4
#define KOTR_PIPE_NAME "\\PIPE\\KOTR"
#define KOTR_SEM_NAME "\\SEM32\\KOTRserver"

static void koredirUsage(void);
static void koredirReadConfig(void);
static void koredirStartServer(void);
static void koredirStartServerIfAbsent(void);
static void koredirOpenPipe(CommandPipe *pipe);
static void koredirConnect(CommandPipe *pipe);
static int PipeTransact(CommandPipe *pipe, const char *line, char *answer, size_t size);
static int koredirReadLine(char *line, size_t size);
static std::string koredirServerPath(void);

static char remote_machine[128];
static int instance = 0;
static int detached = 0;

static void koredirUsage(void)
{
    fprintf(stderr, "Usage: koredir  [-c file] [-v] [-d]\n");
    fprintf(stderr, "Options:\n");
    fprintf(stderr, "  -v          : show version number\n");
    fprintf(stderr, "  -d          : all errors to stderr\n");
    fprintf(stderr, "  -c file     : load alternate configfile\n");
    exit(1);
}

static void koredirReadConfig(void)
{
    FILE *fp = fopen(KOREDIR_CONFIG, "r");
    if (!fp)
        return;
    if (fgets(remote_machine, sizeof(remote_machine), fp))
        remote_machine[strcspn(remote_machine, "\r\n")] = '\0';
    fclose(fp);
}

// kotrserver beside this program, else on the search path.
static std::string koredirServerPath(void)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        const size_t slash = dir.rfind('/');
        if (slash != std::string::npos) {
            std::string beside = dir.substr(0, slash + 1) + "kotrserver";
            if (access(beside.c_str(), X_OK) == 0)
                return beside;
        }
    }
    return "kotrserver";
}

// The server runs in a session of its own, so that killing this helper's
// process group (the proxy's helper shutdown) spares it; it gets none of our
// descriptors, and none of the proxy's pipes in particular.
static void koredirStartServer(void)
{
    const std::string prog = koredirServerPath();
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (detached) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *const args[] = {const_cast<char *>(prog.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, prog.c_str(), &actions, &attr, args, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    const int result = rc == 0 ? 0 : -1;
    if (detached) {
        sgLogError("detach kotrserver, rc=%i", result);
    } else {
        fprintf(stderr, "[%i]start kotrserver ", instance);
        fflush(stderr);
    }
    if (result == -1)
        sgLogError("errno =%i, _doserrno=%i", runtimeErrorFromErrno(rc), os2ErrorFromErrno(rc));
}

static void koredirStartServerIfAbsent(void)
{
    if (namedLockExists(KOTR_SEM_NAME, nullptr) == 0 && !remote_machine[0]) {
        koredirStartServer();
        kotrSleep((unsigned)(instance * 50 + 200));
    }
}

static void koredirOpenPipe(CommandPipe *pipe)
{
    int k = 0, not_found = 0;
    while (not_found < KOREDIR_OPEN_NOT_FOUND_MAX) {
        const int n = k % 32;
        if (remote_machine[0]) {
            if (n == 0)
                snprintf(pipe->name, sizeof(pipe->name), "\\\\%s\\%s", remote_machine, KOTR_PIPE_NAME + 1);
            else
                snprintf(pipe->name, sizeof(pipe->name), "\\\\%s\\%s%i", remote_machine, KOTR_PIPE_NAME + 1, n);
        } else if (n == 0) {
            snprintf(pipe->name, sizeof(pipe->name), "%s", KOTR_PIPE_NAME);
        } else {
            snprintf(pipe->name, sizeof(pipe->name), "%s%i", KOTR_PIPE_NAME, n);
        }
        const int rc = pipe->open();
        if (rc == NO_ERROR)
            return;
        sgLogError("Error open pipe %s rc=%x", pipe->name, rc);
        if (rc == ERROR_PIPE_BUSY) {
            k++;
            continue;
        }
        if (rc == ERROR_PATH_NOT_FOUND) {
            not_found++;
            kotrSleep((unsigned)(10 * not_found + 100));
            k++;
            if (not_found == 32) {
                k = 0;
                // the server may have ended while we waited for a slot
                koredirStartServerIfAbsent();
            }
            continue;
        }
        if (rc == ERROR_BAD_NETPATH)
            sgLogError("remote redirector servers are not available here: %s", pipe->name);
        fprintf(stderr, "Error open pipe rc=%i", rc);
        sgLogError("Error open pipe rc=%i, Exitting", rc);
        exit(1);
    }
    fprintf(stderr, "Can't open pipe(s)");
    sgLogError("Can't open pipe(s), Exitting");
    exit(2);
}

// The server check, the pipe and the handshake. A server that ends while
// it greets us (killed, or leaving as its last client went) has gone as it
// may between requests: it is started again and greeted anew, as the proxy
// would take our exit this early for a crash and end. A wrong answer from
// a server that stays is a real mismatch and ends us.
static void koredirConnect(CommandPipe *pipe)
{
    for (int attempt = 1;; attempt++) {
        koredirStartServerIfAbsent();
        koredirOpenPipe(pipe);
        const int rc = pipe->handshake();
        if (rc == PIPE_HANDSHAKE_OK)
            return;
        if (pipe->queryState() == ERROR_PIPE_NOT_CONNECTED && attempt < KOREDIR_CONNECT_TRIES) {
            sgLogError("kotr server gone during handshake, rc=%i", rc);
            pipe->close();
            continue;
        }
        fprintf(stderr, "Error handshake\n");
        sgLogError("Error handshake  pipe, Exitting");
        exit(1);
    }
}

static int PipeTransact(CommandPipe *pipe, const char *line, char *answer, size_t size)
{
    if (!line)
        return -1;
    if (!*line)
        return -2;
    const uint32_t len = (uint32_t)strlen(line) + 1;
    PipeMsgHeader h = {1, (int32_t)len};
    int rc = SendCmdToServer(pipe, &h);
    if (rc != 0)
        return rc;
    if (pipeWrite(pipe, line, len) != 0)
        return ERROR_BROKEN_PIPE;
    PipeMsgHeader reply;
    rc = RecvCmdFromClient(pipe, &reply);
    if (rc != 0)
        return rc;
    // no header at all: the server has gone
    if (reply.type == 0)
        return ERROR_BROKEN_PIPE;
    if (reply.type != 1) {
        // not an answer to a line: nothing to change
        answer[0] = '\0';
        return 0;
    }
    uint32_t got = 0;
    rc = pipe->read(answer, (uint32_t)size - 1, &got);
    while (rc == ERROR_MORE_DATA) {
        char sink[1024];
        uint32_t n;
        rc = pipe->read(sink, sizeof(sink), &n);
    }
    answer[got] = '\0';
    // the proxy reads one line per request
    answer[strcspn(answer, "\r\n")] = '\0';
    return rc;
}

// One line of standard input without its line end: 1, 0 at the end of
// input. A line longer than the buffer is read to its end and comes back
// cut, so that it still gets exactly one answer.
static int koredirReadLine(char *line, size_t size)
{
    if (!fgets(line, (int)size, stdin))
        return 0;
    const size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
        line[n - 1] = '\0';
        return 1;
    }
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
    return 1;
}

int main(int argc, char **argv)
{
    sgProgname = argv[0];
    // a server we started and that ended is reaped at once, not kept as a zombie
    signal(SIGCHLD, SIG_IGN);
    koredirReadConfig();
    int c;
    while ((c = getopt(argc, argv, "hduC:t:c:vs:p:")) != -1) {
        switch (c) {
        case 'c':
            break;
        case 'd':
            sgLogToStderr = 1;
            break;
        case 'p':
            instance = atoi(optarg) - 6;
            fprintf(stderr, "globalPid=%i", atoi(optarg));
            break;
        case 's':
            sgLogInstance = instance;
            OpenDefaultLog("kotrClient.log");
            sgLogError("Work via sockets not supported in this version");
            exit(1);
        default:
            koredirUsage();
        }
    }
    sgLogInstance = instance;
    OpenDefaultLog("kotrClient.log");
    detached = !isatty(STDERR_FILENO);
    kotrSleep((unsigned)(instance * 50 + 10 + (instance != 0 ? 100 : 0)));
    sgLogError("*kotrClient %s started", KOREDIR_VERSION);
    if (detached)
        sgLogError("detached mode");

    CommandPipe pipe;
    koredirConnect(&pipe);

    char line[KOREDIR_LINE_LEN];
    char previous[KOREDIR_LINE_LEN] = "";
    char answer[KOREDIR_LINE_LEN] = "";
    uint64_t previous_time = 0;
    int rc = 0;
    while (koredirReadLine(line, sizeof(line))) {
        const uint64_t now = kotrMsec();
        if (!(strcmp(line, previous) == 0 && previous_time && now - previous_time <= KOREDIR_REPEAT_MSEC)) {
            snprintf(previous, sizeof(previous), "%s", line);
            rc = PipeTransact(&pipe, line, answer, sizeof(answer));
            if (rc != 0 && rc != -2) {
                // A server that went away is started again and asked once
                // more, so that its going costs the proxy no helper.
                sgLogError("kotr pipe read error=%i", rc);
                pipe.close();
                koredirConnect(&pipe);
                rc = PipeTransact(&pipe, line, answer, sizeof(answer));
            }
            if (rc != 0) {
                sgLogError("kotr pipe read error=%i", rc);
                break;
            }
        }
        fputs(answer, stdout);
        fputc('\n', stdout);
        fflush(stdout);
        previous_time = now;
    }
    sgLogError("kotr client stopped, soclose rc=%i", rc);
    return 0;
}
