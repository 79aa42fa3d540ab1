/*
 * Carries the network side of an event-driven program: sockets are opened, accepted, connected,
 * written to and closed through entries of fd_table. Callers hold an index into that table, while
 * system calls use the entry's handle, so a failed connect can swap in a new socket under the same
 * index. Work that would block is armed with commSetSelect and continues in a handler when the
 * descriptor is ready. Callback data is locked through cbdata while an operation is pending, and a
 * callback is skipped if its data is no longer valid. Closing ends a pending write first, then
 * runs the close handlers, and releases the table entry last.
 */
#include "core/comm.h"
#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/MemPool.h"
#include "core/cbdata.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/stat.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "server/fqdncache.h"
#include "server/ipcache.h"
#include "server/pconn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static void commConnectLiteral(const char *host, void *data);
static void commConnectHandle(int fd, void *data);
static void commConnectFree(int fd, void *data);
static void commConnectCallback(ConnectStateData *cs, int status);
static void commReconnect(void *data);
static int commResetFD(ConnectStateData *cs);
static void commHandleWrite(int fd, void *data);
static void commHandleWritev(int fd, void *data);
static void commHandleSendfile(int fd, void *data);
static ssize_t commWritePieces(velko_fde *F, CommWriteStateData *state, int flags, int *rterr);
static CommWriteStateData *commWriteStart(int fd, char *buf, size_t size, CWCB *handler, void *handler_data,
                                          FREE *free_func);
static void commWriteOutcome(int fd, CommWriteStateData *state, ssize_t len, int rterr, PF *again);
static void commWriteStateFree(CommWriteStateData *state);
static void commWriteComplete(int fd, CommWriteStateData *state, int status);
static void commRegisterPools(void);

static MemPool *comm_write_pool = nullptr;
static MemPool *conn_close_pool = nullptr;
static int CBDATA_ConnectStateData = 0;

// Called for the first lookup and for every retry. A lookup reports through commConnectDnsHandle,
// possibly before it returns.
CommConnectLookup *comm_connect_lookup = commConnectLiteral;

// Each item is created only when missing, so repeated calls are cheap. The connect, write and
// close-handler entry points call it themselves and do not depend on commSetup having run.
static void commRegisterPools(void)
{
    if (!CBDATA_ConnectStateData)
        CBDATA_ConnectStateData = cbdataRegisterType(CBDATA_ConnectStateData, "ConnectStateData",
                                                     sizeof(ConnectStateData), nullptr);
    if (!comm_write_pool)
        comm_write_pool = memPoolCreate("CommWriteStateData", sizeof(CommWriteStateData));
    if (!conn_close_pool)
        conn_close_pool = memPoolCreate("close_handler", sizeof(close_handler));
}

void commSetup(void)
{
    // A quarter of the descriptors, at most 100: 256 gives 64, while 1024 would give 256 and is
    // held at 100.
    reserved_fds = Velko_MaxFD >> 2;
    if (reserved_fds > 100)
        reserved_fds = 100;
    commRegisterPools();
    // a write to a vanished peer (a helper pipe included) must fail, not kill us
    signal(SIGPIPE, SIG_IGN);
}

void commDescriptorOpenedHook(int s)
{
    (void)s;
}

int comm_open_plain(int sock_type, int proto, struct in_addr addr, unsigned short port, int flags,
                    const char *note)
{
    return comm_open(sock_type, proto, addr, port, flags, 0, note);
}

// Returns a table index, or -1 with nothing left open. Address and port follow the commBind
// convention: address in network order, port in host order.
int comm_open(int sock_type, int proto, struct in_addr addr, unsigned short port, int flags,
              unsigned char tos, const char *note)
{
    int fd = -1;
    // every descriptor is close-on-exec: a helper gets only its standard handles
    const int new_socket = socket(AF_INET, sock_type | SOCK_CLOEXEC, proto);
    statCounter.syscalls.sock.sockets++;
    if (new_socket < 0) {
        // Running out of descriptors is reported at a lower severity and passed to
        // fdReserveAdjust; other failures are logged at level 0.
        if (sockLastError() == SOCEMFILE) {
            debug(50, 1)("comm_open: socket failure: %s\n", errorTextFor(OS2_ERRSRC_SOCKET));
            fdReserveAdjust();
        } else {
            debug(50, 0)("comm_open: socket failure: %s\n", errorTextFor(OS2_ERRSRC_SOCKET));
        }
        return -1;
    }
#if VELKO_USE_IP_TOS
    if (tos) {
        int t = tos;
        if (setsockopt(new_socket, IPPROTO_IP, IP_TOS, &t, sizeof(t)) < 0)
            debug(50, 1)("comm_open: setsockopt(IP_TOS) on FD %d: %s\n", new_socket,
                         errorTextFor(OS2_ERRSRC_SOCKET));
    }
#else
    if (tos)
        debug(50, 0)("comm_open: setsockopt(IP_TOS) not supported on this platform\n");
    // The entry then records that no TOS is in force.
    tos = 0;
#endif
    debug(5, 5)("comm_open: FD %d is a new socket\n", new_socket);
    const int rc = fd_table.open(&fd, new_socket, FD_SOCKET, note);
    if (rc != 0) {
        debug(5, 0)("WARNING:comm_open: velko_fd_table.open rc=%i, index=%i,socket=%i\n", rc, fd,
                    new_socket);
        // No table entry exists yet, so the socket is closed directly. From here on, failures go
        // through comm_close, which releases the entry too.
        close(new_socket);
        return -1;
    }
    velko_fde *F = &fd_table[fd];
    F->local_addr = addr;
    F->tos = tos;
    if (!(flags & OPEN_NO_CLOEXEC)) {
        commDescriptorOpenedHook(new_socket);
        // commResetFD looks at this flag to decide whether a replacement socket gets the hook as
        // well.
        F->flags2 |= FDE2_CLOSE_ON_EXEC;
    }
    if (flags & OPEN_REUSEADDR)
        commSetReuseAddr(new_socket);
    // A fixed port may still have old connections in TIME_WAIT; address reuse has to be set before
    // the bind below to have an effect on it.
    if (port > 0) {
        commSetNoLinger(fd);
        if (reuse_address)
            commSetReuseAddr(new_socket);
    }
    // INADDR_NONE asks for no bind at all. INADDR_ANY with port 0 does bind, and the kernel picks
    // the port.
    if (addr.s_addr != htonl(INADDR_NONE)) {
        if (commBind(new_socket, addr, port) != COMM_OK) {
            comm_close(fd);
            return -1;
        }
    }
    // May be 0 here; comm_local_port then asks the kernel on first use and stores the answer.
    F->local_port = port;
    if (flags & OPEN_NONBLOCKING) {
        if (commSetNonBlocking(fd) == COMM_FAIL) {
            comm_close(fd);
            return -1;
        }
    }
    if (sock_type == SOCK_STREAM) {
        commSetTcpNoDelay(fd);
        if (Config.tcp_recv_bufsize > 0)
            commSetTcpRcvbuf(new_socket, (int)Config.tcp_recv_bufsize);
    }
    return fd;
}

// Takes the system's socket rather than a table index, since commResetFD and comm_open both call
// it with the raw handle.
int commBind(int s, struct in_addr in_addr, unsigned short port)
{
    struct sockaddr_in S;
    memset(&S, 0, sizeof(S));
    S.sin_family = AF_INET;
    S.sin_port = htons(port);
    S.sin_addr = in_addr;
    statCounter.syscalls.sock.binds++;
    if (bind(s, (struct sockaddr *)&S, sizeof(S)) == 0)
        return COMM_OK;
    // Fetched first, because the calls that follow could change the error it describes.
    const char *why = errorTextFor(OS2_ERRSRC_SOCKET);
    debug(50, 0)("commBind: WARNING: Cannot bind socket FD %d to %s:%d: %s\n", s,
                 in_addr.s_addr == INADDR_ANY ? "*" : inet_ntoa(in_addr), (int)port, why);
    return COMM_FAIL;
}

int comm_listen(int fd)
{
    const int sock = fd_table[fd].handle;
    const int backlog = Velko_MaxFD >> 2;
    const int x = listen(sock, backlog);
    if (x < 0)
        debug(50, 0)("comm_listen: listen(%d, %d): %s\n", backlog, sock,
                     errorTextFor(OS2_ERRSRC_SOCKET));
    return x;
}

// Gives the new table index, COMM_AGAIN when no connection is waiting, or COMM_FAIL. The caller's
// two address structures are optional.
int comm_accept(int fd, struct sockaddr_in *pn, struct sockaddr_in *me)
{
    struct sockaddr_in P, M;
    socklen_t Slen = sizeof(P);
    const int lsock = fd_table[fd].handle;
    statCounter.syscalls.sock.accepts++;
    // made non-blocking by the accept itself: no further call per connection
    const int sock = accept4(lsock, (struct sockaddr *)&P, &Slen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock < 0) {
        const int code = sockLastError();
        const char *why = errorTextFor(OS2_ERRSRC_SOCKET);
        // Normal for a non-blocking listener, for example when the connection went away before it
        // was accepted.
        if (sockErrorIsTransient(code)) {
            debug(5, 5)("comm_accept: FD %d(%d): %s\n", fd, lsock, why);
            return COMM_AGAIN;
        }
        if (code == SOCEMFILE)
            debug(50, 3)("comm_accept: FD %d(%d): %s\n", fd, lsock, why);
        else
            debug(50, 1)("comm_accept: FD %d(%d): %s\n", fd, lsock, why);
        return COMM_FAIL;
    }
    if (pn)
        *pn = P;
    Slen = sizeof(M);
    memset(&M, 0, sizeof(M));
    getsockname(sock, (struct sockaddr *)&M, &Slen);
    if (me)
        *me = M;
    int newfd = -1;
    if (fd_table.open(&newfd, sock, FD_SOCKET, "HTTP Request") != 0) {
        debug(50, 1)("comm_accept: FD %d(%d): no descriptor for socket %d\n", fd, lsock, sock);
        close(sock);
        return COMM_FAIL;
    }
    commDescriptorOpenedHook(sock);
    velko_fde *F = &fd_table[newfd];
    F->flags2 |= FDE2_CLOSE_ON_EXEC;
    boundedStrCopy(F->ipaddr, inet_ntoa(P.sin_addr), sizeof(F->ipaddr));
    F->remote_port = ntohs(P.sin_port);
    F->local_port = ntohs(M.sin_port);
    F->local_addr = M.sin_addr;
    // accept4 already set the mode, so only the table has to learn of it and no ioctl is needed.
    F->flags |= FDE_NONBLOCKING;
    return newfd;
}

// ---- connecting ----

// Until the IP cache is set up (it installs its own lookup), only a
// dotted quad names an address.
static void commConnectLiteral(const char *host, void *data)
{
    // The error text is set on both paths because commConnectDnsHandle reads it when it is given
    // no address.
    const ipcache_addrlist *ia = ipcacheDottedQuad(host);
    if (ia) {
        dnsErrorText = nullptr;
        commConnectDnsHandle(ia, data);
        return;
    }
    dnsErrorText = "Name lookups are not available";
    commConnectDnsHandle(nullptr, data);
}

// Starts a connect whose result arrives through callback, which may run before this returns, as it
// can when the host is a dotted quad. The state owns a copy of the host name and a lock on data.
// The later steps take tries, connstart and S as starting at zero.
void commConnectStart(int fd, const char *host, unsigned short port, CNCB *callback, void *data)
{
    commRegisterPools();
    ConnectStateData *cs = (ConnectStateData *)cbdataAllocate(CBDATA_ConnectStateData);
    debug(5, 3)("commConnectStart: FD %d, %s:%d\n", fd, host, (int)port);
    cs->fd = fd;
    cs->host = xstrdup(host);
    cs->port = port;
    cs->callback = callback;
    cs->data = data;
    cbdataLock(cs->data);
    // Must come before the lookup: a lookup that finishes at once ends in commConnectCallback,
    // which removes this handler and asserts that it is there.
    comm_add_close_handler(fd, commConnectFree, cs);
    comm_connect_lookup(cs->host, cs);
}

// Receives every lookup result, for the first attempt and for retries alike. A null list ends the
// connect with COMM_DNS_FAILED, and dnsErrorText is made non-empty before the callback runs.
void commConnectDnsHandle(const ipcache_addrlist *ia, void *data)
{
    ConnectStateData *cs = (ConnectStateData *)data;
    if (ia == nullptr) {
        debug(5, 3)("commConnectDnsHandle: Unknown host: %s\n", cs->host);
        if (!dnsErrorText || !*dnsErrorText) {
            debug(5, 1)("commConnectDnsHandle: Bad dns_error_message\n");
            dnsErrorText = "Unknown DNS error";
        }
        commConnectCallback(cs, COMM_DNS_FAILED);
        return;
    }
    velko_assert(ia->cur < ia->count);
    // Copied out of the list before the cache is cycled, so this attempt keeps the address that
    // was current on entry.
    cs->in_addr = ia->in_addrs[ia->cur];
    if (Config.balance_on_multiple_ip)
        ipcacheCycleAddr(cs->host, nullptr);
    cs->addrcount = ia->count;
    // the connect_timeout of a single address counts from the first answer
    if (!cs->connstart)
        cs->connstart = (int)velko_curtime;
    commConnectHandle(cs->fd, cs);
}

// Single exit of a connect, good or bad. What the callback needs is copied to locals because
// commConnectFree releases cs. The handler is removed first, or the close list would keep a
// pointer to the freed state.
static void commConnectCallback(ConnectStateData *cs, int status)
{
    CNCB *callback = cs->callback;
    void *data = cs->data;
    const int fd = cs->fd;
    const int xerrno = cs->xerrno;
    comm_remove_close_handler(fd, commConnectFree, cs);
    commSetTimeout(fd, -1, nullptr, nullptr);
    // A second lock, since commConnectFree gives up the one held by the state; without it data
    // could vanish before cbdataValid looks at it.
    cbdataLock(data);
    commConnectFree(fd, cs);
    if (cbdataValid(data)) {
        // a failed connect's callback reads the cause through errno
        if (status != COMM_OK)
            errno = xerrno;
        callback(fd, status, data);
    }
    cbdataUnlock(data);
}

// Serves both as the normal clean-up and as the close handler. If the descriptor is closed during
// a connect, this alone runs and the connect callback is not called.
static void commConnectFree(int fd, void *data)
{
    ConnectStateData *cs = (ConnectStateData *)data;
    debug(5, 3)("commConnectFree: FD %d\n", fd);
    if (cs->data)
        cbdataUnlock(cs->data);
    cs->data = nullptr;
    xfree(cs->host);
    cs->host = nullptr;
    cbdataFree(cs);
}

// Runs from the event queue after a failed attempt and asks for the host again, so the retry uses
// whichever address is current by then.
static void commReconnect(void *data)
{
    ConnectStateData *cs = (ConnectStateData *)data;
    comm_connect_lookup(cs->host, cs);
}

// Decides whether another attempt is allowed and, if so, puts a fresh socket behind the same
// index. Returns 1 when the caller may retry and 0 when it should report failure.
static int commResetFD(ConnectStateData *cs)
{
    velko_assert(cs->addrcount > 0);
    if (cs->addrcount == 1) {
        // The failed attempt is already counted: with a maximum of 3, failures one and two lead to
        // a retry and the third ends it. The elapsed time is a second limit.
        if (cs->tries >= Config.maximum_single_addr_tries)
            return 0;
        if (velko_curtime - cs->connstart > Config.connect_timeout)
            return 0;
    } else {
        // With three addresses, failures one to three are retried and the fourth gives up, so one
        // attempt more than the number of addresses is possible.
        if (cs->tries > cs->addrcount)
            return 0;
    }
    // Whoever asked for the connect has gone, so a retry would serve no one.
    if (!cbdataValid(cs->data))
        return 0;
    const int fd = cs->fd;
    velko_fde *F = &fd_table[fd];
    const int fd2 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    statCounter.syscalls.sock.sockets++;
    if (fd2 < 0) {
        // Both codes are taken before the logging below can change them.
        const int code = sockLastError();
        const int rterr = runtimeErrno();
        debug(5, 0)("commResetFD: socket: %s\n", errorTextFor(OS2_ERRSRC_SOCKET));
        if (code == SOCEMFILE || rterr == RT_EMFILE)
            fdReserveAdjust();
        return 0;
    }
#if VELKO_SOCKSET_MASK
    if (fd2 >= VELKO_SOCKSET_BITS) {
        debug(5, 0)("commResetFD: socket %d beyond the %d-bit select masks\n", fd2,
                    VELKO_SOCKSET_BITS);
        close(fd2);
        return 0;
    }
#endif
    // the old socket leaves the armed sets; handlers still set follow the new one
    PF *rh = F->read_handler;
    // Saved because the two updates that follow disarm the entry, and the same handlers are armed
    // again once the new socket is in place.
    PF *wh = F->write_handler;
    commUpdateReadBits(fd, nullptr);
    commUpdateWriteBits(fd, nullptr);
    close(F->handle);
    fd_table.ChangeSocket(fd, fd2);
    // Makes comm_connect_addr call connect on the new socket instead of asking it for the result
    // of an earlier attempt.
    F->flags2 &= ~FDE2_CALLED_CONNECT;
    if (rh)
        commUpdateReadBits(fd, rh);
    if (wh)
        commUpdateWriteBits(fd, wh);
    // The new socket starts with none of the old one's settings, so address, TOS, blocking mode,
    // no-delay and receive buffer are applied again from what the entry and the configuration
    // record.
    if (commBind(fd2, F->local_addr, F->local_port) != COMM_OK) {
        debug(5, 0)("commResetFD: bind: %s\n", errorTextFor(OS2_ERRSRC_SOCKET));
        return 0;
    }
#if VELKO_USE_IP_TOS
    if (F->tos) {
        int tos = F->tos;
        if (setsockopt(fd2, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) < 0)
            debug(5, 1)("commResetFD: setsockopt(IP_TOS) on Socket %d: %s\n", fd2,
                        errorTextFor(OS2_ERRSRC_SOCKET));
    }
#endif
    if (F->flags2 & FDE2_CLOSE_ON_EXEC)
        commDescriptorOpenedHook(fd2);
    if (F->flags & FDE_NONBLOCKING)
        commSetNonBlocking(fd);
    if (F->flags2 & FDE2_NODELAY)
        commSetTcpNoDelay(fd);
    if (Config.tcp_recv_bufsize > 0)
        commSetTcpRcvbuf(fd2, (int)Config.tcp_recv_bufsize);
    // the next attempt takes the address now current
    cs->S.sin_addr.s_addr = 0;
    return 1;
}

// Called directly after a lookup and again by the select loop when a pending connect becomes
// writable. S is filled only while its address is zero, so the second call checks the same address
// that was tried; commResetFD zeroes it for a new attempt.
static void commConnectHandle(int fd, void *data)
{
    ConnectStateData *cs = (ConnectStateData *)data;
    if (cs->S.sin_addr.s_addr == 0) {
        cs->S.sin_family = AF_INET;
        cs->S.sin_addr = cs->in_addr;
        cs->S.sin_port = htons(cs->port);
        // Called for its side effect only: a missing name starts being looked up now, so it may be
        // cached when the log needs it.
        if (Config.log_fqdn)
            fqdncacheGetCachedName(cs->S.sin_addr, FQDN_LOOKUP_IF_MISS);
    }
    switch (comm_connect_addr(fd, &cs->S)) {
    case COMM_INPROGRESS:
        debug(5, 5)("commConnectHandle: FD %d(type %i): COMM_INPROGRESS\n", fd, fd_table[fd].type);
        // The socket turns writable when the connect has ended either way; this handler then runs
        // again and learns the result.
        commSetSelect(fd, COMM_SELECT_WRITE, commConnectHandle, cs, 0);
        break;
    case COMM_OK:
        debug(5, 9)("commConnectHandle: FD %d: COMM_OK\n", fd);
        ipcacheMarkGoodAddr(cs->host, cs->S.sin_addr);
        commConnectCallback(cs, COMM_OK);
        break;
    default:
        // Saved before anything else, because the logging, cache and socket calls below can change
        // errno. commConnectCallback restores it for the caller.
        cs->xerrno = errno;
        debug(5, 5)("commConnectHandle: FD %d(%i): default\n", fd, fd_table[fd].handle);
        // Counted before commResetFD compares it with its limits. A retry goes through the event
        // queue: after 0.05 seconds when the host has one address, without delay when there are
        // others to try.
        cs->tries++;
        // the IP cache moves its list on to the next good address
        ipcacheMarkBadAddr(cs->host, cs->S.sin_addr);
        // (test_reachability: the network database drops the network once it exists)
        if (commResetFD(cs))
            eventAdd("commReconnect", commReconnect, cs, cs->addrcount == 1 ? 0.05 : 0.0, 0);
        else
            commConnectCallback(cs, COMM_CONNECT_FAILED);
        break;
    }
}

// Works in two phases. The first call issues connect; later calls on the same socket read the
// outcome through SO_ERROR. Returns COMM_OK, COMM_INPROGRESS, or COMM_FAIL with the cause in
// errno.
int comm_connect_addr(int fd, const struct sockaddr_in *address)
{
    velko_fde *F = &fd_table[fd];
    int err = 0;
    velko_assert(ntohs(address->sin_port) != 0);
    debug(5, 5)("comm_connect_addr: FD %d(%d) flags.called_connect %i\n", fd, F->handle,
                (F->flags2 & FDE2_CALLED_CONNECT) ? 1 : 0);
    if (F->flags2 & FDE2_CALLED_CONNECT) {
        socklen_t len = sizeof(err);
        if (getsockopt(F->handle, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno;
    } else {
        // Set before the call, so the next visit checks the outcome even when connect reports that
        // it is still in progress.
        F->flags2 |= FDE2_CALLED_CONNECT;
        statCounter.syscalls.sock.connects++;
        if (connect(F->handle, (const struct sockaddr *)address, sizeof(*address)) < 0) {
            err = errno;
            debug(5, 9)("connect FD %d(%i, type %i): %s\n", fd, F->handle, F->type, strerror(err));
        }
    }
    int status;
    const int code = err ? sockErrorFromErrno(err) : 0;
    // A socket already connected counts as success too.
    if (err == 0 || code == SOCEISCONN)
        status = COMM_OK;
    else if (sockErrorIsTransient(code))
        status = COMM_INPROGRESS;
    else {
        errno = err;  // the caller reports the real cause, not a stale errno
        return COMM_FAIL;
    }
    // The peer is recorded while the connect is still pending as well, not only after success.
    boundedStrCopy(F->ipaddr, inet_ntoa(address->sin_addr), sizeof(F->ipaddr));
    F->remote_port = ntohs(address->sin_port);
    if (status == COMM_OK)
        debug(5, 10)("comm_connect_addr: FD %d(Socket %d) connected to %s:%d\n", fd, F->handle,
                     F->ipaddr, F->remote_port);
    else
        debug(5, 10)("comm_connect_addr: FD %d(Socket %d) connection pending\n", fd, F->handle);
    return status;
}

// Gives the port in host order, or 0 when the descriptor is closed or the kernel cannot tell. A
// known port is returned without a system call.
unsigned short comm_local_port(int fd)
{
    velko_fde *F = &fd_table[fd];
    if (!F->isOpen()) {
        debug(5, 0)("comm_local_port: FD %d has been closed.\n", fd);
        return 0;
    }
    if (F->local_port)
        return F->local_port;
    struct sockaddr_in addr;
    socklen_t addr_len = sizeof(addr);
    if (getsockname(F->handle, (struct sockaddr *)&addr, &addr_len) != 0) {
        debug(50, 1)("comm_local_port: Failed to retrieve TCP/UDP port number for socket: FD %d(%d): %s\n",
                     fd, F->handle, errorTextFor(OS2_ERRSRC_SOCKET));
        return 0;
    }
    F->local_port = ntohs(addr.sin_port);
    debug(5, 6)("comm_local_port: FD %d: port %d\n", fd, (int)F->local_port);
    return F->local_port;
}

// ---- writing ----

static void commWriteStateFree(CommWriteStateData *state)
{
    // Drops a write without telling its handler; commWriteComplete is the way out that does.
    if (state->free_func && state->buf)
        state->free_func(state->buf);
    state->buf = nullptr;
    if (state->handler_data)
        cbdataUnlock(state->handler_data);
    memPoolFree(comm_write_pool, state);
}

static void commWriteComplete(int fd, CommWriteStateData *state, int status)
{
    // Cleared before the handler runs, so the handler can start the next write on this descriptor
    // without it being taken for one still pending.
    fd_table[fd].rwstate = nullptr;
    CWCB *handler = state->handler;
    void *data = state->handler_data;
    char *buf = state->buf;
    const size_t offset = state->offset;
    // The buffer is released before the handler is called, which is why the handler then gets null
    // in its place. Without a free function the caller still owns the buffer and gets it back.
    if (state->free_func)
        state->free_func(buf);
    if (handler && cbdataValid(data))
        handler(fd, state->free_func ? nullptr : buf, offset, status, data);
    // The lock from commWriteStart is given up only after the handler has returned, so data stays
    // tracked during the call.
    if (data)
        cbdataUnlock(data);
    memPoolFree(comm_write_pool, state);
}

// A new write state on the descriptor; a write still pending is given up
// without its callback.
static CommWriteStateData *commWriteStart(int fd, char *buf, size_t size, CWCB *handler, void *handler_data,
                                          FREE *free_func)
{
    commRegisterPools();
    velko_fde *F = &fd_table[fd];
    debug(5, 5)("comm_write: FD %d: sz %d: hndl %p: data %p.\n", fd, (int)size, (void *)handler,
                handler_data);
    if (F->rwstate) {
        debug(5, 1)("comm_write: fd_table[%d].rwstate != NULL\n", fd);
        commWriteStateFree(F->rwstate);
        F->rwstate = nullptr;
    }
    CommWriteStateData *state = (CommWriteStateData *)memPoolAlloc(comm_write_pool);
    state->buf = buf;
    state->size = size;
    state->offset = 0;
    state->handler = handler;
    state->handler_data = handler_data;
    state->free_func = free_func;
    state->iov = nullptr;
    state->iovcnt = 0;
    // Marks a write with no file part; comm_sendfile replaces it with a table index.
    state->file_fd = -1;
    state->file_offset = 0;
    state->file_from = 0;
    // Released by whichever of commWriteStateFree and commWriteComplete ends this state.
    cbdataLock(handler_data);
    F->rwstate = state;
    return state;
}

// With a free_func the buffer passes to the write and is released when it ends; without one it has
// to stay valid until the handler is called.
void comm_write(int fd, char *buf, size_t size, CWCB *handler, void *handler_data, FREE *free_func)
{
    CommWriteStateData *state = commWriteStart(fd, buf, size, handler, handler_data, free_func);
    commSetSelect(fd, COMM_SELECT_WRITE, commHandleWrite, state, 0);
    commWriteBegun(fd, state);
}

// Neither the array nor the bytes are copied, so both must last until the handler runs. The
// array's entries are changed as data goes out, so it cannot be reused as it was.
void comm_writev(int fd, struct iovec *iov, int iovcnt, CWCB *handler, void *handler_data)
{
    size_t size = 0;
    for (int i = 0; i < iovcnt; i++)
        size += iov[i].iov_len;
    CommWriteStateData *state = commWriteStart(fd, nullptr, size, handler, handler_data, nullptr);
    state->iov = iov;
    state->iovcnt = iovcnt;
    commSetSelect(fd, COMM_SELECT_WRITE, commHandleWritev, state, 0);
    commWriteBegun(fd, state);
}

// Gives the send buffer size to request, or 0 to leave the kernel's own sizing alone. With both
// limits at 4 MB, a 10 MB body asks for 4 MB, which the kernel doubles to 8 MB; a 3 MB body gives
// 0. If buf_max were 200 KB, doubling would still fall short of 4 MB, so again 0.
int commSendBufferFor(size_t size, long buf_max, long tcp_max)
{
    // the kernel doubles what is asked, for its own overhead
    if (buf_max <= 0 || tcp_max <= 0 || size <= (size_t)tcp_max || 2 * buf_max <= tcp_max)
        return 0;
    const long want = size < (size_t)buf_max ? (long)size : buf_max;
    // The socket option takes an int.
    return want > INT_MAX ? INT_MAX : (int)want;
}

// The number at field (from 0) of a file of the system's settings, or -1.
static long commSystemSetting(const char *path, int field)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    long v = -1;
    // Reads and discards the numbers before the wanted one, so field 2 is the third. Too few
    // numbers give -1, which commSendBufferFor treats as no change.
    for (int i = 0; i <= field; i++) {
        if (fscanf(f, "%ld", &v) != 1) {
            v = -1;
            break;
        }
    }
    fclose(f);
    return v;
}

// A socket about to send a file body longer than the kernel sizes its send
// buffer for gets the most the system allows: measured on 10 MB hits over
// loopback, a buffer of 8 MB instead of 4 MB cut the CPU per hit by about a
// fifth (fewer wake-ups, polls and calls per body).
static void commSizeSendBuffer(int fd, size_t size)
{
    // Both limits are read once, on the first call, so a change to the system settings is not seen
    // until the program restarts.
    static const long buf_max = commSystemSetting("/proc/sys/net/core/wmem_max", 0);
    static const long tcp_max = commSystemSetting("/proc/sys/net/ipv4/tcp_wmem", 2);
    const int want = commSendBufferFor(size, buf_max, tcp_max);
    if (want > 0 && setsockopt(fd_table[fd].handle, SOL_SOCKET, SO_SNDBUF, &want, sizeof(want)) < 0)
        debug(50, 5)("commSizeSendBuffer: FD %d: %s\n", fd, errnoText());
}

// Treats head and file range as one stream: offsets below head_size lie in the head, the rest in
// the file. file_fd is a table index, and the file and the head pieces must stay available until
// the handler runs.
void comm_sendfile(int fd, struct iovec *head, int headcnt, int file_fd, off_t file_offset, size_t size,
                   CWCB *handler, void *handler_data)
{
    size_t head_size = 0;
    for (int i = 0; i < headcnt; i++)
        head_size += head[i].iov_len;
    CommWriteStateData *state = commWriteStart(fd, nullptr, head_size + size, handler, handler_data, nullptr);
    state->iov = head;
    state->iovcnt = headcnt;
    state->file_fd = file_fd;
    state->file_offset = file_offset;
    state->file_from = head_size;
    if (fd_table[fd].type == FD_SOCKET)
        commSizeSendBuffer(fd, size);
    commSetSelect(fd, COMM_SELECT_WRITE, commHandleSendfile, state, 0);
    commWriteBegun(fd, state);
}

// The MemBuf comes by value, but its memory is handed over: the write frees it when done.
void commWriteMemBuf(int fd, MemBuf mb, CWCB *handler, void *handler_data)
{
    comm_write(fd, mb.buf, mb.size, handler, handler_data, memBufFreeFunc(&mb));
}

static void commHandleWrite(int fd, void *data)
{
    CommWriteStateData *state = (CommWriteStateData *)data;
    velko_fde *F = &fd_table[fd];
    // A newer write may have replaced this state; a late call for the old one must not touch the
    // descriptor.
    if (F->rwstate != state)
        return;
    debug(5, 5)("commHandleWrite: FD %d: off %ld, sz %ld.\n", fd, (long)state->offset,
                (long)state->size);
    const size_t nleft = state->size - state->offset;
    // The entry's write function takes an int length, so larger remainders go out in several
    // rounds.
    const int chunk = nleft > 0x7fffffff ? 0x7fffffff : (int)nleft;
    const int len = F->write(state->buf + state->offset, chunk);
    commWriteOutcome(fd, state, len, runtimeErrno(), commHandleWrite);
}

// One gathered write call over the state's pieces (flags as sendmsg's);
// what went out leaves the front of the pieces.
static ssize_t commWritePieces(velko_fde *F, CommWriteStateData *state, int flags, int *rterr)
{
    // One call accepts at most IOV_MAX pieces; any others wait for the next round.
    const int n = state->iovcnt > IOV_MAX ? IOV_MAX : state->iovcnt;
    ssize_t len;
    if (F->type == FD_SOCKET) {
        // a peer that has gone must not raise a signal
        struct msghdr msg = {};
        msg.msg_iov = state->iov;
        msg.msg_iovlen = (size_t)n;
        len = sendmsg(F->handle, &msg, MSG_NOSIGNAL | flags);
    } else {
        // Used for non-sockets, where the flags have no meaning; SIGPIPE is ignored by commSetup.
        len = writev(F->handle, state->iov, n);
    }
    *rterr = runtimeErrno();
    if (len <= 0)
        return len;
    F->out_bytes += len;
    size_t gone = (size_t)len;
    // Steps past the pieces sent in full, then trims the one sent in part. With pieces of 100 and
    // 50 and 120 bytes sent, the first goes, and the second starts 20 bytes in with 30 left.
    while (state->iovcnt > 0 && gone >= state->iov->iov_len) {
        gone -= state->iov->iov_len;
        state->iov++;
        state->iovcnt--;
    }
    if (state->iovcnt > 0) {
        state->iov->iov_base = (char *)state->iov->iov_base + gone;
        state->iov->iov_len -= gone;
    }
    return len;
}

static void commHandleWritev(int fd, void *data)
{
    CommWriteStateData *state = (CommWriteStateData *)data;
    velko_fde *F = &fd_table[fd];
    if (F->rwstate != state)
        return;
    debug(5, 5)("commHandleWritev: FD %d: off %ld, sz %ld, %d pieces.\n", fd, (long)state->offset,
                (long)state->size, state->iovcnt);
    int rterr = 0;
    const ssize_t len = commWritePieces(F, state, 0, &rterr);
    commWriteOutcome(fd, state, len, rterr, commHandleWritev);
}

// Sends the head pieces first and, once they are all out, goes on to the file in the same call.
// Later rounds find no pieces left and go straight to the file.
static void commHandleSendfile(int fd, void *data)
{
    CommWriteStateData *state = (CommWriteStateData *)data;
    velko_fde *F = &fd_table[fd];
    if (F->rwstate != state)
        return;
    debug(5, 5)("commHandleSendfile: FD %d: off %ld, sz %ld, file FD %d at %ld.\n", fd, (long)state->offset,
                (long)state->size, state->file_fd, (long)state->file_offset);
    int rterr = 0;
    if (state->iovcnt > 0) {
        // the head is held back until the file's bytes follow it
        const ssize_t len = commWritePieces(F, state, MSG_MORE, &rterr);
        // The head failed or went out in part: the common outcome code counts it and either arms
        // this handler again or ends the write.
        if (len <= 0 || state->iovcnt > 0) {
            commWriteOutcome(fd, state, len, rterr, commHandleSendfile);
            return;
        }
        // Head bytes are booked here because commWriteOutcome below sees only the result of
        // sendfile.
        statCounter.syscalls.sock.writes++;
        state->offset += (size_t)len;
    }
    const size_t nleft = state->size - state->offset;
    // Worked out afresh from the stream offset each round: with the file range at 4096, a head of
    // 300 and 1300 bytes sent, reading goes on at 5096. The copy that sendfile advances is not
    // kept.
    off_t at = state->file_offset + (off_t)(state->offset - state->file_from);
    const ssize_t len = sendfile(F->handle, fd_table[state->file_fd].handle, &at,
                                 nleft > (size_t)INT_MAX ? (size_t)INT_MAX : nleft);
    rterr = runtimeErrno();
    if (len > 0)
        F->out_bytes += len;
    // No bytes although some are due means the file is shorter than promised. The size may already
    // have been announced in the head, so the write ends as failed rather than short.
    if (len == 0 && nleft > 0) {
        statCounter.syscalls.sock.writes++;
        debug(5, 1)("commHandleSendfile: FD %d: file FD %d ended with %d bytes remaining.\n", fd,
                    state->file_fd, (int)nleft);
        commWriteComplete(fd, state, COMM_FAIL);
        return;
    }
    commWriteOutcome(fd, state, len, rterr, commHandleSendfile);
}

// One write call's result: the write ends, or waits for the socket again
// through the handler that made it.
static void commWriteOutcome(int fd, CommWriteStateData *state, ssize_t len, int rterr, PF *again)
{
    velko_fde *F = &fd_table[fd];
    const size_t nleft = state->size - state->offset;
    statCounter.syscalls.sock.writes++;
    const int saved_errno = errno;  // the error texts below read it
    debug(5, 5)("commHandleWrite: write() returns %d\n", (int)len);
    errno = saved_errno;
    // Zero with nothing left is success, which is how a write of size 0 ends; zero with bytes
    // still due is a failure.
    if (len == 0) {
        if (nleft > 0) {
            debug(5, 1)("commHandleWrite: FD %d: write failure: connection closed with %d bytes remaining.\n",
                        fd, (int)nleft);
            commWriteComplete(fd, state, COMM_FAIL);
        } else {
            commWriteComplete(fd, state, COMM_OK);
        }
    } else if (len < 0) {
        const int source = (int)F->type;
        // The flag makes any error final, even one that would otherwise be retried.
        if (F->flags & FDE_SOCKET_EOF) {
            debug(50, 2)("commHandleWrite: FD %d (type %d): write failure: %s.\n", fd, F->type,
                         errorTextFor(source));
            commWriteComplete(fd, state, COMM_FAIL);
        } else if (!ioErrorIsTransient(rterr, source)) {
            debug(50, 2)("commHandleWrite: FD %d: write failure: %s.\n", fd, errorTextFor(source));
            commWriteComplete(fd, state, COMM_FAIL);
        } else {
            debug(50, 10)("commHandleWrite: FD %d: write failure: %s.\n", fd, errorTextFor(source));
            commSetSelect(fd, COMM_SELECT_WRITE, again, state, 0);
        }
    } else {
        // A partial write keeps its state and waits for the socket to become writable again; the
        // handler is told only once, at the end.
        state->offset += (size_t)len;
        if (state->offset < state->size)
            commSetSelect(fd, COMM_SELECT_WRITE, again, state, 0);
        else
            commWriteComplete(fd, state, COMM_OK);
    }
}

// ---- selecting and time-outs ----

void commSetSelect(int fd, unsigned int type, PF *handler, void *client_data, time_t timeout)
{
    // Arms or, with a null handler, disarms the chosen directions, replacing what was set. The
    // data is stored without a lock, so callers keep it alive themselves.
    velko_assert(fd >= 0);
    velko_fde *F = &fd_table[fd];
    velko_assert(F->flags & FDE_OPEN);
    debug(5, 5)("commSetSelect: FD %d SelectType %d\n", fd, type);
    if (type & COMM_SELECT_READ) {
        F->read_handler = handler;
        F->read_data = client_data;
        commUpdateReadBits(fd, handler);
    }
    if (type & COMM_SELECT_WRITE) {
        F->write_handler = handler;
        F->write_data = client_data;
        commUpdateWriteBits(fd, handler);
    }
    // Relative seconds become an absolute time. Zero leaves the present limit as it is, and the
    // time-out handler is not touched.
    if (timeout)
        F->timeout = (int32_t)(velko_curtime + timeout);
}

int commSetTimeout(int fd, int timeout, PF *handler, void *data)
{
    debug(5, 3)("commSetTimeout: FD %d timeout %d\n", fd, timeout);
    velko_assert(fd >= 0);
    velko_assert(fd < Velko_MaxFD);
    velko_fde *F = &fd_table[fd];
    velko_assert(F->flags & FDE_OPEN);
    if (F->type == FD_FILE)
        debug(5, 0)("commSetTimeout:WARNING:shit2!! FD %i at %s:%d\n", fd, __FILE__, __LINE__);
    // Any negative value clears the limit together with its handler.
    if (timeout < 0) {
        F->timeout_handler = nullptr;
        F->timeout_data = nullptr;
        return F->timeout = 0;
    }
    velko_assert(handler || F->timeout_handler);
    // With neither handler nor data given, the stored ones stay and only the deadline moves; the
    // assertion above makes sure there is one to keep.
    if (handler || data) {
        F->timeout_handler = handler;
        F->timeout_data = data;
    }
    return F->timeout = (int32_t)(velko_curtime + (time_t)timeout);
}

void commSetDeferCheck(int fd, DEFER *func, void *data)
{
    velko_fde *F = &fd_table[fd];
    F->defer_check = func;
    F->defer_data = data;
}

// ---- close handlers ----

void comm_add_close_handler(int fd, PF *handler, void *data)
{
    commRegisterPools();
    velko_fde *F = &fd_table[fd];
    debug(5, 5)("comm_add_close_handler: FD %d (type%i), handler=%p, data=%p\n", fd, F->type,
                (void *)handler, data);
    // A pair may be registered once only, as comm_remove_close_handler identifies an entry by
    // handler and data.
    for (close_handler *c = F->close_handlers; c; c = c->next)
        velko_assert(c->handler != handler || c->data != data);
    close_handler *n = (close_handler *)memPoolAlloc(conn_close_pool);
    n->handler = handler;
    n->data = data;
    // Added at the front, so close handlers run in reverse order of registration.
    n->next = F->close_handlers;
    F->close_handlers = n;
    cbdataLock(data);
}

void comm_remove_close_handler(int fd, PF *handler, void *data)
{
    velko_fde *F = &fd_table[fd];
    close_handler *p, *last = nullptr;
    debug(5, 5)("comm_remove_close_handler: FD %d, handler=%p, data=%p\n", fd, (void *)handler,
                data);
    for (p = F->close_handlers; p; last = p, p = p->next) {
        if (p->handler == handler && p->data == data)
            break;
    }
    // Removing a pair that is not registered is a programming error. This includes a handler
    // removing itself while it runs, as it has already been unlinked.
    velko_assert(p != NULL);
    if (last)
        last->next = p->next;
    else
        F->close_handlers = p->next;
    cbdataUnlock(p->data);
    memPoolFree(conn_close_pool, p);
}

void commCallCloseHandlers(int fd)
{
    velko_fde *F = &fd_table[fd];
    debug(5, 5)("commCallCloseHandlers: FD %d\n", fd);
    while (F->close_handlers) {
        close_handler *ch = F->close_handlers;
        // Unlinked before it is called, and the list head is read again each round, so a handler
        // may add or remove others meanwhile; an added one runs too.
        F->close_handlers = ch->next;
        debug(5, 5)("commCallCloseHandlers: ch->handler=%p\n", (void *)ch->handler);
        if (cbdataValid(ch->data))
            ch->handler(fd, ch->data);
        cbdataUnlock(ch->data);
        memPoolFree(conn_close_pool, ch);
    }
}

// ---- closing ----

void comm_close(int fd)
{
    if (fd < 0) {
        debug(5, 0)("comm_close: WARNING: FD %d\n", fd);
        return;
    }
    velko_fde *F = &fd_table[fd];
    if (F->type == FD_NONE)
        fatalError("comm_close: Attempt to close with FD_NONE type handle");
    debug(5, 5)("comm_close: FD %d\n", fd);
    velko_assert(fd >= 0);
    velko_assert(fd < Velko_MaxFD);
    // The write callback or a close handler may call comm_close on the same descriptor; the flag
    // turns that nested call into nothing.
    if (F->flags & FDE_CLOSING)
        return;
    // During shutdown, closing something already closed, or a file, is tolerated instead of
    // failing the assertions below.
    if (shutting_down && (!(F->flags & FDE_OPEN) || F->type == FD_FILE))
        return;
    velko_assert(F->flags & FDE_OPEN);
    if (F->type == FD_FILE) {
        printf("shit!! FD=%i at %s:%d\n", fd, __FILE__, __LINE__);
        velko_assert(F->type != FD_FILE);
    }
    F->flags |= FDE_CLOSING;
    // The writer hears COMM_CLOSING before the close handlers run, since those may release data it
    // uses. The entry itself is closed after both, so fd still refers to this connection in every
    // callback.
    if (F->rwstate)
        commWriteComplete(fd, F->rwstate, COMM_CLOSING);
    commCallCloseHandlers(fd);
    // only server connections count their uses; client ones count their
    // requests when the client side lets them go
    if (F->uses)
        pconnHistCount(1, F->uses);
    fd_table.close(fd);
    statCounter.syscalls.sock.closes++;
}

// Lingering with a time of zero makes the close reset the connection: unsent data is dropped and
// the peer sees an abort. Anything that is not a socket is just closed.
void commResetTCPClose(int fd)
{
    velko_fde *F = &fd_table[fd];
    if (F->type != FD_SOCKET) {
        debug(5, 0)("comm_reset_close: WARNING: FD %d socket=%d\n", fd, -1);
    } else {
        struct linger L;
        L.l_onoff = 1;
        L.l_linger = 0;
        if (setsockopt(F->handle, SOL_SOCKET, SO_LINGER, &L, sizeof(L)) < 0)
            debug(50, 0)("commResetTCPClose: FD %d(%d): %s\n", fd, F->handle,
                         errorTextFor(OS2_ERRSRC_SOCKET));
    }
    comm_close(fd);
}

void commCloseAllSockets(void)
{
    for (int fd = 0; fd <= fd_table.count && fd < fd_table.size; fd++) {
        velko_fde *F = &fd_table[fd];
        if (!(F->flags & FDE_OPEN) || F->type != FD_SOCKET)
            continue;
        if (F->flags & FDE_IPC)
            continue;
        // A connection with a time-out handler is ended through it, so its owner can do its own
        // clean-up. The field is emptied first so the handler is not called again for the same
        // time-out.
        if (F->timeout_handler) {
            PF *callback = F->timeout_handler;
            void *data = F->timeout_data;
            F->timeout_handler = nullptr;
            debug(5, 5)("commCloseAllSockets: FD %d: Calling timeout handler\n", fd);
            callback(fd, data);
        } else {
            debug(5, 5)("commCloseAllSockets: FD %d: calling comm_close()\n", fd);
            comm_close(fd);
        }
    }
}

// ---- options ----

static int commSocketOf(int fd, const char *op)
{
    // Turns a table index into the system's socket for the option calls. Other descriptor types
    // give -1 and a warning naming the caller in op.
    velko_fde *F = &fd_table[fd];
    if (F->type != FD_SOCKET) {
        debug(5, 0)("%s: WARNING: FD %d socket=%d\n", op, fd, -1);
        return -1;
    }
    return F->handle;
}

// Pipes and other non-sockets only get the flag in the table and count as success. For a socket
// the flag is set after the ioctl worked, so it matches the real mode.
int commSetNonBlocking(int fd)
{
    velko_fde *F = &fd_table[fd];
    if (F->type == FD_PIPE) {
        debug(50, 0)("commSetNonBlocking call for FD_PIPE!! : FD %d\n", fd);
        F->flags |= FDE_NONBLOCKING;
        return 0;
    }
    const int s = commSocketOf(fd, "commSetNonBlocking");
    if (s < 0) {
        F->flags |= FDE_NONBLOCKING;
        return 0;
    }
    int on = 1;
    if (ioctl(s, FIONBIO, &on) < 0) {
        debug(50, 0)("commSetNonBlocking: FD %d(%d): %s %d\n", fd, s,
                     errorTextFor(OS2_ERRSRC_SOCKET), on);
        return COMM_FAIL;
    }
    F->flags |= FDE_NONBLOCKING;
    return 0;
}

// Mirror of commSetNonBlocking: a socket keeps its flag when the ioctl fails, because it is then
// still non-blocking.
int commUnsetNonBlocking(int fd)
{
    velko_fde *F = &fd_table[fd];
    if (F->type == FD_PIPE) {
        debug(50, 0)("commUnsetSetNonBlocking call for FD_PIPE!! : FD %d\n", fd);
        F->flags &= ~FDE_NONBLOCKING;
        return 0;
    }
    const int s = commSocketOf(fd, "commUnsetNonBlocking");
    if (s < 0) {
        F->flags &= ~FDE_NONBLOCKING;
        return 0;
    }
    int off = 0;
    if (ioctl(s, FIONBIO, &off) < 0) {
        debug(50, 0)("commUnsetNonBlocking: FD %d(%d): %s %d\n", fd, s,
                     errorTextFor(OS2_ERRSRC_SOCKET), off);
        return COMM_FAIL;
    }
    F->flags &= ~FDE_NONBLOCKING;
    return 0;
}

// With lingering off, close returns at once and the kernel goes on sending what is queued.
void commSetNoLinger(int fd)
{
    velko_fde *F = &fd_table[fd];
    const int s = commSocketOf(fd, "commSetNoLinger");
    if (s >= 0) {
        struct linger L;
        L.l_onoff = 0;
        L.l_linger = 0;
        if (setsockopt(s, SOL_SOCKET, SO_LINGER, &L, sizeof(L)) < 0)
            debug(50, 0)("commSetNoLinger: FD %d(%d): %s\n", fd, s, errorTextFor(OS2_ERRSRC_SOCKET));
    }
    F->flags |= FDE_NOLINGER;
}

// Takes the system's socket, as commSetTcpRcvbuf does; the neighbouring setters take a table
// index.
void commSetReuseAddr(int s)
{
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        debug(50, 1)("commSetReuseAddr: FD %d: %s\n", s, errorTextFor(OS2_ERRSRC_SOCKET));
}

void commSetTcpRcvbuf(int s, int size)
{
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) < 0)
        debug(50, 1)("commSetTcpRcvbuf: Socket %d, SIZE %d: %s\n", s, size,
                     errorTextFor(OS2_ERRSRC_SOCKET));
}

void commSetTcpNoDelay(int fd)
{
    velko_fde *F = &fd_table[fd];
    const int s = commSocketOf(fd, "commSetTcpNoDelay");
    if (s >= 0) {
        int on = 1;
        if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0)
            debug(50, 1)("commSetTcpNoDelay: Socket %d: %s\n", s, errorTextFor(OS2_ERRSRC_SOCKET));
    }
    // Remembered so that commResetFD gives a replacement socket the same option.
    F->flags2 |= FDE2_NODELAY;
}

// Sends one datagram and gives the bytes sent or COMM_FAIL. A send that would block is a failure
// too; nothing is queued for later.
int comm_udp_sendto(int fd, const struct sockaddr_in *to_addr, int addr_len, const void *buf,
                    int len)
{
    const int s = commSocketOf(fd, "comm_udp_sendto");
    if (s < 0)
        return COMM_FAIL;
    statCounter.syscalls.sock.sendtos++;
    const int x = (int)sendto(s, buf, len, MSG_NOSIGNAL, (const struct sockaddr *)to_addr, addr_len);
    if (x < 0) {
        debug(50, 1)("comm_udp_sendto: FD %d(%d), %s, port %d: %s\n", fd, s,
                     inet_ntoa(to_addr->sin_addr), (int)ntohs(to_addr->sin_port),
                     errorTextFor(OS2_ERRSRC_SOCKET));
        return COMM_FAIL;
    }
    return x;
}
