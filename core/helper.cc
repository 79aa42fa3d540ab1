/*
 * Runs pools of child processes that answer one-line requests over pipes. helperSubmit gives a
 * line to an idle server through helperDispatch or queues it; helperHandleRead collects the
 * answer, calls the requester and lets helperRunQueue hand out what waits. A server has at most
 * one request under way, so an answer needs no number to find its request. A server ends by
 * comm_close on its read descriptor, whose close handler helperServerClosed answers an open
 * request with null and may refill the pool. Servers hold a lock on their pool, and requests one
 * on their callback data.
 */
#include "core/helper.h"
#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "store/store.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

// If a pool has shrunk to half its size within this many seconds of its last start, the process
// gives up instead of starting helpers in a loop.
#define HELPER_RESTART_MIN_SECONDS 30
#define HELPER_QUEUE_WARN_SECONDS 30
#define HELPER_QUEUE_ADVICE_SECONDS 300
#define HELPER_SVC_SAMPLES 1000
#define HELPER_SHOWN_LEN 256

static void helperSetupTypes(void);
static void helperDispatch(helper_server *srv, helper_request *r);
static void helperHandleRead(int fd, void *data);
static void helperServerClosed(int fd, void *data);
static void helperRunQueue(helper *hlp);
static void helperQueueRequest(helper *hlp, helper_request *r);
static helper_server *helperGetServer(helper *hlp);
static void helperRequestFree(helper_request *r);
static void helperServerCloseWrite(helper_server *srv);
static const char *helperLineShown(const helper *hlp, const char *line, char *buf, size_t size);
static long helperUsecBetween(const struct timeval *from, const struct timeval *to);
static int ipcSpawn(const char *prog, const char *const args[], int child_in, int child_out,
                    pid_t *pid);

// ---- child processes ----

static int ipcSpawn(const char *prog, const char *const args[], int child_in, int child_out,
                    pid_t *pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The actions run in the order they are added: the pipe ends are copied to 0 and 1 before the
    // closing action below takes the originals.
    posix_spawn_file_actions_adddup2(&actions, child_in, 0);
    posix_spawn_file_actions_adddup2(&actions, child_out, 1);
    // Standard error is the only other descriptor a helper sees: a copy of
    // one of our pipe ends would hide a dead helper's end of file.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Its own process group, so that a kill reaches the helper's whole tree;
    // our ignored and blocked signals are not its business.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across an exec, so these are put back to their defaults by
    // name.
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP, SIGCHLD})
        sigaddset(&defaults, sig);
    // Group 0 stands for the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The group, mask and defaults set above take effect only through these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    // The error number is the return value, not errno; ipcCreate translates it for the log.
    int rc = posix_spawnp(pid, prog, &actions, &attr, (char *const *)args, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Starts one child joined to us by two pipes. Returns its pid, with the table indexes of our ends
// in rfd and wfd, or -1 with both left at -1.
int ipcCreate(int type, const char *prog, const char *const args[], const char *name, int *rfd,
              int *wfd)
{
    *rfd = -1;
    *wfd = -1;
    if (type != IPC_PIPE) {
        debug(54, 0)("WARNING: ipcCreate: unknown ipc type %d for %s\n", type, name);
        return -1;
    }
    // to_child: we write [1], the child reads [0]; from_child the other way.
    int to_child[2], from_child[2];
    int rc = os2port::pipe(to_child);
    if (rc != 0) {
        debug(54, 0)("ipcCreate: Create pipe(1) error,rc=%d\n", -rc);
        return -1;
    }
    rc = os2port::pipe(from_child);
    if (rc != 0) {
        debug(54, 0)("ipcCreate: Create pipe(2) error,rc=%d\n", -rc);
        close(to_child[0]);
        close(to_child[1]);
        return -1;
    }
    // The helper inherits our standard error, so what has been logged goes out before its first
    // message can.
    fflush(debugLogStream());
    pid_t pid = -1;
    rc = ipcSpawn(prog, args, to_child[0], from_child[1], &pid);
    // Our copies of the child's ends go at once: its exit must reach us as
    // the end of file of its standard output.
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
        debug(54, 0)("WARNING: ipcCreate: _spawnvp error %s, %s\n", prog,
                     runtimeErrorText(runtimeErrorFromErrno(rc)));
        close(to_child[1]);
        close(from_child[0]);
        return -1;
    }
    debug(54, 1)("ipcCreate: _spawnvp Ok, %s pid=%i\n", prog, (int)pid);
    // A full child table does not stop the helper: its end is still noticed through the end of
    // file on its pipe.
    if (fd_table.AddChild(pid, prog) != 0)
        debug(54, 1)("ipcCreate: child table full: %s pid=%i is not watched\n", prog, (int)pid);
    // Our ends never block the main loop: a helper that has not answered
    // yet only means that its handler looks again on the next pass.
    fcntl(from_child[0], F_SETFL, fcntl(from_child[0], F_GETFL) | O_NONBLOCK);
    fcntl(to_child[1], F_SETFL, fcntl(to_child[1], F_GETFL) | O_NONBLOCK);
    int fd_read, fd_write;
    // From here on a failure leaves the child running, but closing our ends gives it end of file
    // on its standard input.
    if (fd_table.open(&fd_read, from_child[0], FD_PIPE_READ, "IPC FIFO Child Read") != 0) {
        close(from_child[0]);
        close(to_child[1]);
        return -1;
    }
    if (fd_table.open(&fd_write, to_child[1], FD_PIPE_WRITE, "IPC FIFO Child Write") != 0) {
        // The read end belongs to the table by now and is closed through it, while the write end
        // has no entry yet.
        fd_table.close(fd_read);
        close(to_child[1]);
        return -1;
    }
    fd_table[fd_read].flags |= FDE_IPC;
    fd_table[fd_write].flags |= FDE_IPC;
    *rfd = fd_read;
    *wfd = fd_write;
    return (int)pid;
}

// ---- the pool ----

static void helperSetupTypes(void)
{
    cbdataSetupType(CBDATA_helper, "helper", sizeof(helper), nullptr);
    cbdataSetupType(CBDATA_helper_server, "helper_server", sizeof(helper_server), nullptr);
    memDataInit(MEM_HELPER_REQUEST, sizeof(helper_request));
}

helper *helperNew(const char *id_name)
{
    helperSetupTypes();
    // Only the name is set here; the command line, the number to start and the ipc type have to be
    // filled in before helperOpenServers.
    helper *hlp = (helper *)cbdataAllocate(CBDATA_helper);
    hlp->id_name = id_name;
    return hlp;
}

// Starts n_to_start servers on each call, without counting those still running. Used for the first
// start and again by helperServerClosed to refill the pool. Without a command line it does
// nothing.
void helperOpenServers(helper *hlp)
{
    if (!hlp->cmdline)
        return;
    const char *progname = hlp->cmdline->key;
    const char *s = strrchr(progname, '/');
    const char *shortname = s ? s + 1 : progname;
    debug(84, 1)("helperOpenServers: Starting %d '%s' processes\n", hlp->n_to_start, shortname);
    // The child sees its short name in brackets as its first argument: "/usr/lib/auth" is started
    // by that path but called "(auth)".
    char procname[256];
    snprintf(procname, sizeof(procname), "(%s)", shortname);
    const char *args[HELPER_MAX_ARGS];
    int nargs = 0;
    args[nargs++] = procname;
    int words = 0;
    // Words beyond the limit are not stored but still counted, so that the assertion below catches
    // a command line that is too long. One slot is left for the terminating null.
    for (const wordlist *w = hlp->cmdline->next; w; w = w->next, words++)
        if (nargs < HELPER_MAX_ARGS - 1)
            args[nargs++] = w->key;
    // the name, the further words and the terminating entry
    velko_assert(words + 2 <= HELPER_MAX_ARGS);
    args[nargs++] = nullptr;
    for (int k = 1; k <= hlp->n_to_start; k++) {
        updateCurrentTime();
        int rfd = -1, wfd = -1;
        if (ipcCreate(hlp->ipc_type, progname, args, shortname, &rfd, &wfd) < 0) {
            debug(84, 1)("WARNING: Cannot run '%s' process.\n", progname);
            // A child that does not start is left out, and the pool runs with fewer.
            continue;
        }
        hlp->n_running++;
        hlp->n_active++;
        helper_server *srv = (helper_server *)cbdataAllocate(CBDATA_helper_server);
        srv->index = k - 1;
        srv->rfd = rfd;
        srv->wfd = wfd;
        srv->buf = (char *)memAllocByType(MEM_8K_BUF);
        srv->buf_sz = HELPER_BUF_SZ;
        srv->offset = 0;
        srv->parent = hlp;
        // The server reads its pool through parent until it is closed, so the pool must stay
        // readable even if its owner frees it first. helperServerClosed gives this lock back.
        cbdataLock(hlp);
        // held until the server is gone, so that its handlers can check it
        cbdataLock(srv);
        dlinkAppend(srv, &srv->link, &hlp->servers);
        char note[64];
        if (rfd == wfd) {
            snprintf(note, sizeof(note), "%s #%d", shortname, k);
            fdSetNote(rfd, note);
        } else {
            snprintf(note, sizeof(note), "reading %s #%d", shortname, k);
            fdSetNote(rfd, note);
            snprintf(note, sizeof(note), "writing %s #%d", shortname, k);
            fdSetNote(wfd, note);
        }
        // Whatever ends the server, the counting and freeing is done in this one handler.
        comm_add_close_handler(rfd, helperServerClosed, srv);
        // Always armed: an idle helper that dies, or one closing, is seen
        // by its end of file.
        commSetSelect(rfd, COMM_SELECT_READ, helperHandleRead, srv, 0);
    }
    // Compared in helperServerClosed to tell a crash loop from an occasional exit.
    hlp->last_restart = velko_curtime;
    // Requests may have been queued while too few servers were running.
    helperRunQueue(hlp);
}

// Sends one line to the pool and passes the answer to callback. The line is copied, so the caller
// may drop buf on return. The callback may run before this returns, with a null answer, when there
// is no pool or the line is refused; it is not run once data has become invalid.
void helperSubmit(helper *hlp, const char *buf, HLPCB *callback, void *data)
{
    if (hlp == nullptr) {
        debug(84, 3)("helperSubmit: hlp == NULL\n");
        callback(data, nullptr);
        return;
    }
    // The line end must be the last character and the only one: "a b\n" has length 4 and its first
    // line end at 3, while "a\r\n" and "a\nb\n" have one earlier and are refused.
    const size_t len = strlen(buf);
    // A line end inside the line would pair every later answer with the
    // wrong request.
    if (len == 0 || buf[len - 1] != '\n' || strcspn(buf, "\r\n") != len - 1) {
        debug(84, 0)("WARNING: helperSubmit: %s request refused: not one line\n", hlp->id_name);
        callback(data, nullptr);
        return;
    }
    helper_request *r = (helper_request *)memAllocByType(MEM_HELPER_REQUEST);
    r->buf = xstrdup(buf);
    r->callback = callback;
    r->data = data;
    // Given back by helperRequestFree, however the request ends.
    cbdataLock(r->data);
    helper_server *srv = helperGetServer(hlp);
    if (srv)
        helperDispatch(srv, r);
    else
        helperQueueRequest(hlp, r);
    // Shown from buf and not from r, which helperDispatch may have freed already.
    if (debugEnabled(84, 9)) {
        char shown[HELPER_SHOWN_LEN];
        debug(84, 9)("helperSubmit: %s\n", helperLineShown(hlp, buf, shown, sizeof(shown)));
    }
}

void helperReport(StoreEntry *sentry, helper *hlp)
{
    if (hlp == nullptr)
        return;
    storeAppendFormat(sentry, "program: %s\n", hlp->cmdline ? hlp->cmdline->key : "(none)");
    storeAppendFormat(sentry, "number running: %d of %d\n", hlp->n_running, hlp->n_to_start);
    storeAppendFormat(sentry, "requests sent: %d\n", hlp->stats.requests);
    storeAppendFormat(sentry, "replies received: %d\n", hlp->stats.replies);
    storeAppendFormat(sentry, "queue length: %d\n", hlp->stats.queue_size);
    storeAppendFormat(sentry, "avg service time: %.2f msec\n", (double)hlp->stats.avg_svc_time / 1000.0);
    storeAppendFormat(sentry, "\n");
    storeAppendFormat(sentry, "%7s\t%7s\t%11s\t%s\t%7s\t%7s\t%7s\n", "#", "FD", "# Requests", "Flags",
                      "Time", "Offset", "Request");
    for (dlink_node *link = hlp->servers.head; link; link = link->next) {
        const helper_server *srv = (const helper_server *)link->data;
        // For a busy server the time runs up to now; for an idle one it is that of its last
        // answer.
        const struct timeval *end = srv->flags.busy ? &current_time : &srv->answer_time;
        double dt = helperUsecBetween(&srv->dispatch_time, end) / 1e6;
        // The clock may have been set back in between.
        if (dt < 0.0)
            dt = 0.0;
        char shown[HELPER_SHOWN_LEN];
        const char *line = "(none)";
        if (srv->request) {
            line = helperLineShown(hlp, srv->request->buf, shown, sizeof(shown));
        }
        storeAppendFormat(sentry, "%7d\t%7d\t%11d\t%c%c%c\t%7.3f\t%7d\t%s\n", srv->index + 1,
                          srv->rfd, srv->stats.uses, srv->flags.busy ? 'B' : ' ',
                          srv->flags.closing ? 'C' : ' ', srv->flags.shutdown ? 'S' : ' ', dt,
                          (int)srv->offset, line);
    }
    storeAppendFormat(sentry, "\nFlags key:\n\n");
    storeAppendFormat(sentry, "   A = ALIVE\n");
    storeAppendFormat(sentry, "   B = BUSY\n");
    storeAppendFormat(sentry, "   C = CLOSING\n");
    storeAppendFormat(sentry, "   S = SHUTDOWN\n");
}

// Asks the servers to finish. An idle one loses its write end now, a busy one in helperHandleRead
// after its answer. The helper then sees end of file on its input, and its exit comes back as end
// of file on our read end, which closes the server. The shutdown flag keeps helperGetServer from
// choosing it meanwhile.
void helperShutdown(helper *hlp)
{
    dlink_node *link = hlp->servers.head;
    while (link) {
        helper_server *srv = (helper_server *)link->data;
        // closing the write end may close the server and unlink it
        link = link->next;
        if (srv->flags.shutdown) {
            debug(84, 3)("helperShutdown: %s #%d is already shut down\n", hlp->id_name,
                         srv->index + 1);
            continue;
        }
        // Counted down here, so helperServerClosed leaves n_active alone for a server with the
        // shutdown flag.
        hlp->n_active--;
        velko_assert(hlp->n_active >= 0);
        srv->flags.shutdown = 1;
        if (srv->flags.closing) {
            debug(84, 3)("helperShutdown: %s #%d is CLOSING.\n", hlp->id_name, srv->index + 1);
            continue;
        }
        if (srv->flags.busy) {
            // its write end goes once the answer is in
            debug(84, 3)("helperShutdown: %s #%d is BUSY.\n", hlp->id_name, srv->index + 1);
            continue;
        }
        srv->flags.closing = 1;
        helperServerCloseWrite(srv);
    }
    // The final shutdown runs no more passes that would see the helpers'
    // end of file: close each whole now, a busy one's request answered
    // with nothing, so no server record outlives its descriptors.
    if (final_shutdown_started) {
        // Takes the head anew each round, as comm_close leads to helperServerClosed, which unlinks
        // it.
        while (hlp->servers.head) {
            helper_server *srv = (helper_server *)hlp->servers.head->data;
            if (fd_table[srv->rfd].flags & FDE_CLOSING)
                break;  // already on its way out, further up the stack
            // Both handlers come off before the close, so that neither can run with a record that
            // helperServerClosed has freed.
            commSetSelect(srv->rfd, COMM_SELECT_READ, nullptr, nullptr, 0);
            if (srv->wfd >= 0)
                commSetSelect(srv->wfd, COMM_SELECT_WRITE, nullptr, nullptr, 0);
            comm_close(srv->rfd);
        }
    }
}

// Ends the owner's use of the pool. Servers still open keep the record readable through their own
// locks.
void helperDispose(helper *hlp)
{
    if (hlp->queue.head)
        debug(84, 0)("WARNING: freeing %s helper with %d requests queued\n", hlp->id_name,
                     hlp->stats.queue_size);
    // Requests still queued are answered "no answer" so that no requester
    // waits for ever and no data stays locked.
    while (dlink_node *link = hlp->queue.head) {
        helper_request *r = (helper_request *)link->data;
        // Off the queue and out of the count before the callback, which may itself reach this
        // pool.
        dlinkUnlink(link, &hlp->queue);
        dlinkNodeRelease(link);
        hlp->stats.queue_size--;
        void *cbdata = r->data;
        if (cbdataValid(cbdata))
            r->callback(cbdata, nullptr);
        helperRequestFree(r);
    }
    cbdataFree(hlp);
}

// ---- static ----

// The line as logs and the stats page show it: without its line end, and
// for a secret pool only its first word.
static const char *helperLineShown(const helper *hlp, const char *line, char *buf, size_t size)
{
    // For a secret pool "user word\n" is shown as "user ***".
    size_t len = hlp->secret ? strcspn(line, " \t\r\n") : strcspn(line, "\r\n");
    const char *tail = hlp->secret ? " ***" : "";
    const size_t tail_len = strlen(tail);
    // With 256 bytes and the tail of 4, at most 251 characters of the line fit before the
    // terminator. size must be larger than the tail plus one.
    if (len > size - tail_len - 1)
        len = size - tail_len - 1;
    memcpy(buf, line, len);
    memcpy(buf + len, tail, tail_len + 1);
    return buf;
}

// The microsecond difference may be negative and the sum is still right: from 1.9 s to 3.1 s it is
// 2000000 - 800000 = 1200000.
static long helperUsecBetween(const struct timeval *from, const struct timeval *to)
{
    return (long)(to->tv_sec - from->tv_sec) * 1000000L + (long)(to->tv_usec - from->tv_usec);
}

// Picks the first server that is neither busy nor shutting down, so those at the front of the list
// are used first. Null means that the request has to wait.
static helper_server *helperGetServer(helper *hlp)
{
    for (dlink_node *n = hlp->servers.head; n; n = n->next) {
        helper_server *srv = (helper_server *)n->data;
        if (srv->flags.busy || srv->flags.shutdown)
            continue;
        return srv;
    }
    return nullptr;
}

static void helperRequestFree(helper_request *r)
{
    cbdataUnlock(r->data);
    xfree(r->buf);
    memFreeByType(r, MEM_HELPER_REQUEST);
}

// wfd is cleared before the close, which makes a second call harmless. A descriptor that serves
// both directions is left open here, since closing it would end the whole server.
static void helperServerCloseWrite(helper_server *srv)
{
    if (srv->wfd < 0)
        return;
    const int wfd = srv->wfd;
    srv->wfd = -1;
    if (wfd != srv->rfd)
        comm_close(wfd);
}

// Takes over the request: it is freed at once if the requester has gone, which leaves the server
// idle, and otherwise stays with the server until answered or until the server closes. The server
// must be idle.
static void helperDispatch(helper_server *srv, helper_request *r)
{
    helper *hlp = srv->parent;
    if (!cbdataValid(r->data)) {
        debug(84, 1)("helperDispatch: invalid callback data\n");
        helperRequestFree(r);
        return;
    }
    velko_assert(!srv->flags.busy);
    srv->flags.busy = 1;
    srv->request = r;
    srv->dispatch_time = current_time;
    // No free function is passed: the bytes stay with the request, which must therefore outlast
    // the write.
    comm_write(srv->wfd, r->buf, strlen(r->buf), nullptr, nullptr, nullptr);
    debug(84, 5)("helperDispatch: Request sent to %s #%d, %d bytes\n", hlp->id_name, srv->index + 1,
                 (int)strlen(r->buf));
    srv->stats.uses++;
    hlp->stats.requests++;
}

// Collects an answer, which may come in several reads, until its line end is there. The paths that
// keep the server end by arming this handler again; the others close it or find it closed.
static void helperHandleRead(int fd, void *data)
{
    helper_server *srv = (helper_server *)data;
    velko_assert(fd == srv->rfd);
    velko_assert(cbdataValid(data));
    helper *hlp = srv->parent;
    // One byte is kept back for the terminator that strchr relies on below.
    const size_t room = srv->buf_sz - 1 - srv->offset;
    if (room == 0) {
        // Keep what the pool has always done with an answer longer than its
        // buffer: the helper goes, and its requester gets no answer.
        debug(84, 1)("helperHandleRead: answer from %s #%d exceeds %d bytes\n", hlp->id_name,
                     srv->index + 1, (int)(srv->buf_sz - 1));
        comm_close(fd);
        return;
    }
    int len = fd_table[fd].read(srv->buf + srv->offset, (int)room);
    // Kept because the debug call below may change errno before it is reported.
    const int saved_errno = errno;
    if (len < 0 && (saved_errno == EAGAIN || saved_errno == EINTR)) {
        // nothing yet: look again on the next pass
        commSetSelect(srv->rfd, COMM_SELECT_READ, helperHandleRead, srv, 0);
        return;
    }
    debug(84, 5)("helperHandleRead: %d bytes from %s #%d.\n", len, hlp->id_name, srv->index + 1);
    // 0 is end of file, which is how a helper's exit shows; both cases end the server.
    if (len <= 0) {
        if (len < 0) {
            errno = saved_errno;
            debug(50, 1)("helperHandleRead: FD %d read: %s\n", fd, errnoText());
        }
        comm_close(fd);
        return;
    }
    srv->offset += (size_t)len;
    srv->buf[srv->offset] = '\0';
    helper_request *r = srv->request;
    if (r == nullptr) {
        debug(84, 1)("helperHandleRead: unexpected read from %s #%d, %d bytes\n", hlp->id_name,
                     srv->index + 1, len);
        // Thrown away, or it would be taken for the start of the next answer.
        srv->offset = 0;
    } else {
        char *t = strchr(srv->buf, '\n');
        if (t == nullptr) {
            // the rest of the line comes later
            commSetSelect(srv->rfd, COMM_SELECT_READ, helperHandleRead, srv, 0);
            return;
        }
        debug(84, 3)("helperHandleRead: end of reply found\n");
        *t = '\0';
        if (t > srv->buf && t[-1] == '\r')
            t[-1] = '\0';
        // The server is idle again before the callback runs, so a request submitted from there may
        // go straight to it. The answer stays in buf until the next read.
        srv->flags.busy = 0;
        srv->offset = 0;
        srv->request = nullptr;
        hlp->stats.replies++;
        srv->answer_time = current_time;
        // Text after the line end belongs to no request.
        if (t[1] != '\0')
            debug(84, 1)("helperHandleRead: unexpected data after the answer of %s #%d dropped\n",
                         hlp->id_name, srv->index + 1);
        // A running average whose weight stops growing at 1000 samples. After a first answer of
        // 1000 microseconds, a second of 3000 gives (3000 + 1000 * 1) / 2 = 2000. replies was
        // raised above, so n is at least 1.
        int n = hlp->stats.replies < HELPER_SVC_SAMPLES ? hlp->stats.replies : HELPER_SVC_SAMPLES;
        long sample = helperUsecBetween(&srv->dispatch_time, &srv->answer_time);
        hlp->stats.avg_svc_time = (int)((sample + (long)hlp->stats.avg_svc_time * (n - 1)) / n);
        void *cbdata = r->data;
        // the requester may close this very helper from its callback
        cbdataLock(srv);
        if (cbdataValid(cbdata))
            r->callback(cbdata, srv->buf);
        helperRequestFree(r);
        // Asked before the unlock, which may release srv. A closed server must be neither used nor
        // armed again.
        const int gone = !cbdataValid(srv);
        cbdataUnlock(srv);
        if (gone)
            return;
    }
    if (!srv->flags.shutdown) {
        helperRunQueue(hlp);
    } else if (!srv->flags.closing) {
        // The shutdown came while this server was busy; its answer is in now, so the write end can
        // go.
        srv->flags.closing = 1;
        helperServerCloseWrite(srv);
    }
    commSetSelect(srv->rfd, COMM_SELECT_READ, helperHandleRead, srv, 0);
}

static void helperQueueRequest(helper *hlp, helper_request *r)
{
    dlink_node *link = dlinkNodeCreate();
    dlinkAppend(r, link, &hlp->queue);
    hlp->stats.queue_size++;
    // A queue shorter than the number of running servers is taken as normal and not reported.
    if (hlp->stats.queue_size < hlp->n_running)
        return;
    if (hlp->stats.queue_size > hlp->stats.max_queue_size)
        hlp->stats.max_queue_size = hlp->stats.queue_size;
    // At most one warning in 30 seconds. The fatal limit below is checked only when a warning is
    // due.
    if (velko_curtime - hlp->last_queue_warn < HELPER_QUEUE_WARN_SECONDS)
        return;
    if (shutting_down || reconfiguring)
        return;
    debug(84, 0)("WARNING: All %s processes are busy.\n", hlp->id_name);
    debug(84, 1)("WARNING: up to %d pending requests queued\n", hlp->stats.max_queue_size);
    // With 5 servers running, 10 queued requests are tolerated and 11 are fatal.
    if (hlp->stats.queue_size > hlp->n_running * 2)
        fatalErrorFormat("Too many queued %s requests (%d on %d)", hlp->id_name,
                         hlp->stats.queue_size, hlp->n_running);
    // The advice is given only if the last warning is less than 300 seconds old; a single peak
    // after a quiet time does not call for more processes.
    if (velko_curtime - hlp->last_queue_warn < HELPER_QUEUE_ADVICE_SECONDS)
        debug(84, 1)("Consider increasing the number of %s processes to at least %d in your config file.\n",
                     hlp->id_name, hlp->n_running + hlp->stats.max_queue_size);
    hlp->last_queue_warn = velko_curtime;
    // The next period's peak starts from the present length.
    hlp->stats.max_queue_size = hlp->stats.queue_size;
}

// Hands out queued requests, oldest first, while a server is idle. A request whose requester has
// gone is freed by helperDispatch without using the server, and the next one is tried.
static void helperRunQueue(helper *hlp)
{
    helper_server *srv;
    while (hlp->queue.head && (srv = helperGetServer(hlp)) != nullptr) {
        dlink_node *link = hlp->queue.head;
        helper_request *r = (helper_request *)link->data;
        dlinkUnlink(link, &hlp->queue);
        dlinkNodeRelease(link);
        hlp->stats.queue_size--;
        helperDispatch(srv, r);
    }
}

// Undoes what helperOpenServers set up for one server. Runs as the close handler of its read
// descriptor after an exit, a read error, an answer that is too long or a shutdown.
static void helperServerClosed(int fd, void *data)
{
    helper_server *srv = (helper_server *)data;
    helper *hlp = srv->parent;
    velko_assert(srv->rfd == fd);
    memFreeBuf8K(srv->buf);
    srv->buf = nullptr;
    // The write end goes first: a write still queued on it must not
    // outlive the request that owns its bytes.
    helperServerCloseWrite(srv);
    // Out of the list before its requester hears of it: a new submission
    // from that callback must not land here.
    dlinkUnlink(&srv->link, &hlp->servers);
    if (helper_request *r = srv->request) {
        srv->request = nullptr;
        void *cbdata = r->data;
        if (cbdataValid(cbdata))
            r->callback(cbdata, nullptr);
        helperRequestFree(r);
    }
    hlp->n_running--;
    velko_assert(hlp->n_running >= 0);
    // Without the shutdown flag the helper went unasked, and n_active has not been lowered yet.
    if (!srv->flags.shutdown) {
        hlp->n_active--;
        velko_assert(hlp->n_active >= 0);
        debug(84, 0)("WARNING: %s #%d (FD %d) exited\n", hlp->id_name, srv->index + 1, fd);
        // Refilled only at half strength: of 5 servers, 5 / 2 = 2, so the third loss starts new
        // ones. A pool of one is refilled at its first loss.
        if (hlp->n_active <= hlp->n_to_start / 2) {
            debug(80, 0)("Too few %s processes are running\n", hlp->id_name);
            if (velko_curtime - hlp->last_restart < HELPER_RESTART_MIN_SECONDS)
                fatalErrorFormat("The %s helpers are crashing too rapidly, need help!\n",
                                 hlp->id_name);
            debug(80, 0)("Starting new helpers\n");
            helperOpenServers(hlp);
        }
    }
    // The pool's lock goes first, while srv->parent can still be read.
    cbdataUnlock(srv->parent);
    // Marks the server invalid for helperHandleRead, which may hold a lock on it further up the
    // stack. The unlock below gives back the one taken in helperOpenServers.
    cbdataFree(srv);
    cbdataUnlock(srv);
}
