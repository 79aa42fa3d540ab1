// Forwarding: one FwdState per fetched request, from the access check
// through connect (or reuse of an idle connection), the protocol gateway,
// retries on early loss and re-forwards of replies that may be discarded,
// to the completed entry or the recorded error page.
#include "server/forward.h"

#include "config/acl.h"
#include "config/acl_check.h"
#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "config/delay_pools.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/access_log.h"
#include "http/cache_manager.h"
#include "http/internal.h"
#include "http/errorpage.h"
#include "http/url.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "server/ftp.h"
#include "server/gopher.h"
#include "server/http.h"
#include "server/ipcache.h"
#include "server/later_modules.h"
#include "server/neighbors.h"
#include "server/net_db.h"
#include "server/peer_select.h"
#include "server/pconn.h"
#include "server/urn.h"
#include "server/wais.h"
#include "server/whois.h"
#include "store/store.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/socket.h>

// Store clients: the lowest read offset of the memory clients.
off_t storeMinMemClientOffset(const StoreEntry *e) __attribute__((weak));

// Closing the server socket is the main turning point. Most failures only record an error and call
// comm_close; the close handler fwdServerClosed then decides between another attempt and
// fwdStateFree, which writes the recorded page.
static void fwdStateFree(FwdState *fwd);
static void fwdStartFail(FwdState *fwd);
static void fwdConnectStart(void *data);
static void fwdConnectDone(int fd, int status, void *data);
static void fwdConnectTimeout(int fd, void *data);
static void fwdServerClosed(int fd, void *data);
static void fwdPeerClosed(int fd, void *data);
static void fwdDispatch(FwdState *fwd);
static void fwdAbort(void *data);
static int fwdCheckRetry(FwdState *fwd);
static int fwdReforward(FwdState *fwd);
static int fwdRequestIsRetriable(const request_t *request);
static void fwdServerFree(FwdServer *fs);
static ErrorState *fwdErrorCreate(int page, int status, request_t *request);

// The row is the number of the attempt that brought the reply, less one, and the column is its
// HTTP status. The last row also takes all later attempts.
static int64_t fwdReplyCodes[FWD_MAX_TRIES_COLUMNS][FWD_MAX_STATUS + 1];  // replies of a long run
static int fwdTypesSetUp = 0;

// Both fwdStart and fwdRegisterStats call this, so whichever comes first registers the types and
// later calls return at once.
static void fwdTypesSetup(void)
{
    if (fwdTypesSetUp)
        return;
    cbdataSetupType(CBDATA_FwdState, "FwdState", sizeof(FwdState), nullptr);
    memDataInit(MEM_FWD_SERVER, sizeof(FwdServer));
    fwdTypesSetUp = 1;
}

// The error takes its own reference on the request, so the page can still be built after the
// caller has released its own. A null request is allowed and leaves the field as errorStateCreate
// set it.
static ErrorState *fwdErrorCreate(int page, int status, request_t *request)
{
    ErrorState *err = errorStateCreate(page, status);
    if (request)
        err->request = requestRetain(request);
    return err;
}

// Tells whether any reply byte has reached the entry. While it is empty, an error page can still
// be put there and another server can still be tried.
static int fwdEntryIsEmpty(const StoreEntry *e)
{
    return e->mem_obj == nullptr || e->mem_obj->inmem_hi == 0;
}

// Drops the lock this list node holds on its peer before the node goes; a node without a peer
// stands for the origin server.
static void fwdServerFree(FwdServer *fs)
{
    if (fs->peer)
        cbdataUnlock(fs->peer);
    memFreeByType(fs, MEM_FWD_SERVER);
}

// The head is moved on before each node is freed, so the list is never left pointing at freed
// memory and ends up null.
void fwdServerListFree(FwdServer **list)
{
    FwdServer *fs;
    while ((fs = *list) != nullptr) {
        *list = fs->next;
        fwdServerFree(fs);
    }
}

// These are refusals and server-side failures that another server may not share: 403 and 500 to
// 504. A 404 or a 505 counts as the final answer.
int fwdStatusAllowsReforward(int status)
{
    return status == 403 || (status >= 500 && status <= 504);
}

// Decides whether a request may go out on a reused connection, where it may have to be sent twice.
// The methods listed can be repeated without a further effect; POST and unknown methods fall to
// the default and are refused.
static int fwdRequestIsRetriable(const request_t *request)
{
    // a body read from the client cannot be sent a second time
    if (request->body_reader != nullptr)
        return 0;
    switch (request->method) {
    case METHOD_GET:
    case METHOD_PUT:
    case METHOD_HEAD:
    case METHOD_TRACE:
    case METHOD_OPTIONS:
    case METHOD_DELETE:
        return 1;
    default:
        return 0;
    }
}

/* ------------------------------------------------------------ life cycle */

static void fwdStateFree(FwdState *fwd)
{
    // The single end of a FwdState: it settles the entry, then gives back the servers, the
    // request, the error, the entry lock and the socket. The caller must not touch fwd afterwards.
    StoreEntry *e = fwd->entry;
    debug(17, 3)("fwdStateFree: %p\n", (void *)fwd);
    velko_assert(e->mem_obj);
    if (e->store_status == STORE_PENDING) {
        if (fwdEntryIsEmpty(e)) {
            // Nothing arrived, so the client needs a page. Each path that gives up on an empty
            // pending entry must therefore have called fwdFail first.
            velko_assert(fwd->err);
            ErrorState *err = fwd->err;
            // The error now belongs to errorStoreAppend. Without clearing the field, the release
            // further down would free it a second time.
            fwd->err = nullptr;
            errorStoreAppend(e, err);
        } else {
            // Part of a reply came before the connection was lost. Clients get what there is, and
            // the release request keeps the incomplete object from being kept for later hits.
            EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
            storeComplete(e);
            storeReleaseRequest(e);
        }
    }
    // an aborted entry is over: what was held back stays unseen
    if (EBIT_TEST(e->flags, ENTRY_ABORTED))
        EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
    // Once this state is gone, nothing here can clear the wait flag any more, so an attached
    // client would be held back for good.
    if (e->mem_obj->nclients > 0)
        velko_assert(!EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT));
    fwdServerListFree(&fwd->servers);
    requestRelease(fwd->request);
    fwd->request = nullptr;
    if (fwd->err) {
        errorStateRelease(fwd->err);
        fwd->err = nullptr;
    }
    // The handler goes before the lock, since a later abort of the entry would otherwise call
    // fwdAbort with a freed state.
    storeClearAbortHandler(e);
    storeUnlockObject(e);
    fwd->entry = nullptr;
    int sfd = fwd->server_fd;
    if (sfd > -1) {
        // The close handler must be off before comm_close, or fwdServerClosed would run on a state
        // that is half taken apart and free it again.
        comm_remove_close_handler(sfd, fwdServerClosed, fwd);
        fwd->server_fd = -1;
        debug(17, 3)("fwdStateFree: closing FD %d\n", sfd);
        comm_close(sfd);
    }
    cbdataFree(fwd);
}

// Called by the store when the entry is aborted. Freeing the state also closes the server
// connection, so the fetch stops with it.
static void fwdAbort(void *data)
{
    FwdState *fwd = (FwdState *)data;
    debug(17, 2)("fwdAbort: %s\n", storeEntryUrl(fwd->entry));
    fwdStateFree(fwd);
}

// Records the failure and takes over err, but sends nothing. A retry may still succeed; if none
// does, fwdStateFree writes the page. A later failure replaces an earlier one, so the client sees
// the last.
void fwdFail(FwdState *fwd, ErrorState *err)
{
    velko_assert(EBIT_TEST(fwd->entry->flags, ENTRY_FWD_HDR_WAIT));
    debug(17, 3)("fwdFail: %s \"%s\"\n\t%s\n", err ? errorPageNameOf(err->page_id) : "(none)",
                 err ? httpStatusReasonText(err->httpStatus) : "", storeEntryUrl(fwd->entry));
    if (fwd->err)
        errorStateRelease(fwd->err);
    fwd->err = err;
}

// Separates the connection from this request, so that it can outlive the request or be closed
// without ending it. From here on the close of fd no longer frees fwd; fwdComplete sees server_fd
// at -1 and does that itself.
void fwdUnregister(int fd, FwdState *fwd)
{
    debug(17, 3)("fwdUnregister: %s\n", storeEntryUrl(fwd->entry));
    velko_assert(fd == fwd->server_fd);
    velko_assert(fd > -1);
    comm_remove_close_handler(fd, fwdServerClosed, fwd);
    fwd->server_fd = -1;
}

/* ------------------------------------------------------------ start */

void fwdStart(int client_fd, StoreEntry *e, request_t *r)
{
    fwdTypesSetup();
    debug(17, 3)("fwdStart: '%s'\n", storeEntryUrl(e));
    // requests the proxy makes itself, and its own objects, are not checked
    if (r->client_addr.s_addr != no_addr.s_addr && r->protocol != PROTO_INTERNAL &&
        r->protocol != PROTO_CACHE_OBJECT && Config.miss_access) {
        int answer = 0;  // without the check engine nothing is allowed
        // These functions are tested by address because the check engine may not be linked in.
        if (aclChecklistNew && aclCheckFast && aclChecklistFree) {
            aclCheck_t *ch = aclChecklistNew(Config.miss_access, r, nullptr);
            ch->client_addr = r->client_addr;
            ch->local_addr = r->my_addr;
            ch->local_port = r->my_port;
            answer = aclCheckFast(Config.miss_access, ch);
            aclChecklistFree(ch);
        }
        if (answer == 0) {
            int page_id = -1;
            // A page configured for the ACL that caused the refusal goes before the general one; a
            // negative number means there is none.
            if (&AclMatchedName && AclMatchedName && aclFindDenyInfoPage)
                page_id = aclFindDenyInfoPage(Config.deny_info, AclMatchedName);
            if (page_id < 0)
                page_id = ERR_FORWARDING_DENIED;
            ErrorState *err = fwdErrorCreate(page_id, 403, r);
            err->src_addr = r->client_addr;
            errorStoreAppend(e, err);
            return;
        }
    }
    debug(17, 3)("fwdStart: '%s'\n", storeEntryUrl(e));
    // The entry keeps the request that first fetched it; a request already there stays.
    if (e->mem_obj->request == nullptr)
        e->mem_obj->request = requestRetain(r);
    if (shutting_down) {
        errorStoreAppend(e, fwdErrorCreate(ERR_SHUTTING_DOWN, 503, r));
        return;
    }
    // The protocols that return here are answered without a FwdState. This is why fwdDispatch
    // treats meeting them as a fatal error.
    switch (r->protocol) {
    case PROTO_URN:
        urnStart(r, e);
        return;
    case PROTO_GOPHER:
        // search forms and refused selectors need no server
        if (gopherAnswerWithoutServer(e, r))
            return;
        break;
    case PROTO_CACHE_OBJECT:
        objectcacheStart(client_fd, r, e);
        return;
    case PROTO_INTERNAL:
        internalStart(r, e);
        return;
    default:
        break;
    }
    FwdState *fwd = (FwdState *)cbdataAllocate(CBDATA_FwdState);
    fwd->entry = e;
    fwd->client_fd = client_fd;
    fwd->server_fd = -1;
    fwd->request = requestRetain(r);
    fwd->start = velko_curtime;
    // Holds the entry until fwdStateFree unlocks it, even if all clients leave in the meantime.
    storeLockObject(e);
    // Keeps the reply hidden from clients while it may still be thrown away for another server's
    // reply or an error page. It is cleared once the reply is final.
    EBIT_SET(e->flags, ENTRY_FWD_HDR_WAIT);
    storeSetAbortHandler(e, fwdAbort, fwd);
    peerSelect(r, e, fwdStartComplete, fwd);
}

// Reached from peer selection and again from fwdComplete, which passes the list already held in
// fwd. The state owns the list from here; a null list means no way to forward.
void fwdStartComplete(FwdServer *servers, void *data)
{
    FwdState *fwd = (FwdState *)data;
    debug(17, 3)("fwdStartComplete: %s\n", storeEntryUrl(fwd->entry));
    if (servers != nullptr) {
        fwd->servers = servers;
        fwdConnectStart(fwd);
    } else {
        fwdStartFail(fwd);
    }
}

static void fwdStartFail(FwdState *fwd)
{
    debug(17, 3)("fwdStartFail: %s\n", storeEntryUrl(fwd->entry));
    ErrorState *err = fwdErrorCreate(ERR_CANNOT_FORWARD, 503, fwd->request);
    err->xerrno = sockErrorFromErrno(errno);
    fwdFail(fwd, err);
    fwdStateFree(fwd);
}

/* ------------------------------------------------------------ connect */

void fwdNextHop(const FwdState *fwd, const char **host, unsigned short *port)
{
    velko_assert(fwd->servers);
    const peer *p = fwd->servers->peer;
    if (p) {
        *host = p->host;
        *port = p->http_port;
    } else if (fwd->request->flags.accelerated && Config.httpd_accel_single_host && Config.httpd_accel_host) {
        *host = Config.httpd_accel_host;
        *port = Config.httpd_accel_port;
    } else {
        *host = fwd->request->host;
        *port = fwd->request->port;
    }
}

// Makes one attempt at the first server of the list. It also runs as an event for retries, hence
// the void pointer, and relies on the previous socket being gone.
static void fwdConnectStart(void *data)
{
    FwdState *fwd = (FwdState *)data;
    const char *url = storeEntryUrl(fwd->entry);
    FwdServer *fs = fwd->servers;
    velko_assert(fs);
    velko_assert(fwd->server_fd == -1);
    debug(17, 3)("fwdConnectStart: %s\n", url);
    // The connect time-out may not outlast the total forwarding time. With 240 seconds allowed and
    // 230 used, a time-out of 120 shrinks to 10; with 250 used, the result of -10 becomes 5.
    time_t ftimeout = fwd->start + Config.forward_timeout - velko_curtime;
    if (ftimeout < 0)
        ftimeout = 5;
    const char *host;
    unsigned short port;
    time_t ctimeout;
    fwdNextHop(fwd, &host, &port);
    if (fs->peer)
        ctimeout = fs->peer->connect_timeout > 0 ? fs->peer->connect_timeout : Config.peer_connect_timeout;
    else
        ctimeout = Config.connect_timeout;
    if (ftimeout < ctimeout)
        ctimeout = ftimeout;
    int fd = pconnTake(host, port);
    if (fd >= 0) {
        // A server may close an idle connection just as the request goes out. Only a request that
        // can be sent again survives that, through the retry in fwdServerClosed.
        if (fwdRequestIsRetriable(fwd->request)) {
            debug(17, 3)("fwdConnectStart: reusing pconn FD %d\n", fd);
            fwd->server_fd = fd;
            // Reused connections count as attempts too, so a run of dead idle connections still
            // meets the retry limits.
            fwd->n_tries++;
            if (!fs->peer)
                fwd->origin_tries++;
            comm_add_close_handler(fd, fwdServerClosed, fwd);
            // There is nothing to wait for, so the completion is called directly and both kinds of
            // connection follow the same path from here.
            fwdConnectDone(fd, COMM_OK, fwd);
            return;
        }
        // a request with a body or another method never runs on a reused connection
        comm_close(fd);
    }
    struct in_addr outgoing = fwdOutgoingAddress(fwd->request);
    unsigned char tos = fwdOutgoingTos(fwd->request);
    fd = comm_open(SOCK_STREAM, 0, outgoing, 0, OPEN_NONBLOCKING, tos, url);
    // No socket means no close handler to finish the work, so the state is freed right here and no
    // other server is tried.
    if (fd < 0) {
        int xerrno = sockLastError();
        debug(50, 4)("fwdConnectStart: %s\n", sockErrorText(xerrno));
        ErrorState *err = fwdErrorCreate(ERR_SOCKET_FAILURE, 500, fwd->request);
        err->xerrno = xerrno;
        fwdFail(fwd, err);
        fwdStateFree(fwd);
        return;
    }
    fwd->server_fd = fd;
    fwd->n_tries++;
    if (!fs->peer) {
        fwd->origin_tries++;
    } else {
        // The count follows the socket, not the request: it goes up when a socket is opened, not
        // on reuse. Its own close handler stays in place after fwdUnregister, and the lock keeps
        // the peer's memory until that handler runs.
        fs->peer->stats.conn_open++;
        cbdataLock(fs->peer);
        comm_add_close_handler(fd, fwdPeerClosed, fs->peer);
    }
    comm_add_close_handler(fd, fwdServerClosed, fwd);
    commSetTimeout(fd, (int)ctimeout, fwdConnectTimeout, fwd);
    commConnectStart(fd, host, port, fwdConnectDone, fwd);
}

// The peer's count of open connections goes down with the socket.
static void fwdPeerClosed(int fd, void *data)
{
    (void)fd;
    peer *p = (peer *)data;
    // The peer may have been dropped from the configuration while the socket was open. Its count
    // is then left alone, but the lock still has to be given back.
    if (cbdataValid(p))
        p->stats.conn_open--;
    cbdataUnlock(p);
}

// Takes the outcome of a connect. Failures are recorded and the socket closed, which leads to
// fwdServerClosed; success goes on to the protocol gateway. After either, fwd may already be freed
// and must not be read.
static void fwdConnectDone(int fd, int status, void *data)
{
    static FwdState *current = nullptr;
    FwdState *fwd = (FwdState *)data;
    FwdServer *fs = fwd->servers;
    request_t *request = fwd->request;
    // Catches a second entry for the same state while the first is still running, which a retry
    // made directly from a close handler would cause.
    velko_assert(current != fwd);
    current = fwd;
    velko_assert(fwd->server_fd == fd);
    if (status == COMM_DNS_FAILED) {
        // An unknown origin host will not become known by asking again at once. An unknown peer
        // host says nothing about the other servers, so those may still be tried.
        if (fs->peer == nullptr)
            fwd->flags.dont_retry = 1;
        debug(17, 4)("fwdConnectDone: Unknown host: %s\n", request->host);
        ErrorState *err = fwdErrorCreate(ERR_DNS_FAIL, 503, request);
        err->dnsserver_msg = xstrdup(dnsErrorText ? dnsErrorText : "");
        fwdFail(fwd, err);
        comm_close(fd);
    } else if (status != COMM_OK) {
        velko_assert(fs);
        ErrorState *err = fwdErrorCreate(ERR_CONNECT_FAIL, 503, request);
        err->xerrno = sockLastError();
        if (fs->peer) {
            err->host = xstrdup(fs->peer->host);
            err->port = fs->peer->http_port;
        } else {
            err->host = xstrdup(request->host);
            err->port = request->port;
        }
        fwdFail(fwd, err);
        // Failures count against the peer, as the success below counts for it, so that peer
        // selection can judge whether it is alive.
        if (fs->peer)
            peerConnectFailed(fs->peer);
        comm_close(fd);
    } else {
        debug(17, 3)("fwdConnectDone: FD %d: '%s'\n", fd, storeEntryUrl(fwd->entry));
        // Notes for the access log where the request went: the peer's name, the origin's address
        // if log_ip_on_direct is set, or else its host name.
        if (fs->peer)
            hierarchyNoteSet(&request->hier, fs->code, fs->peer->host);
        else if (Config.log_ip_on_direct)
            hierarchyNoteSet(&request->hier, fs->code, fd_table[fd].ipaddr);
        else
            hierarchyNoteSet(&request->hier, fs->code, request->host);
        fdSetNote(fd, storeEntryUrl(fwd->entry));
        fd_table[fd].uses++;
        if (fs->peer)
            peerConnectSucceeded(fs->peer);
        fwdDispatch(fwd);
    }
    current = nullptr;
}

static void fwdConnectTimeout(int fd, void *data)
{
    FwdState *fwd = (FwdState *)data;
    StoreEntry *entry = fwd->entry;
    debug(17, 2)("fwdConnectTimeout: FD %d: '%s'\n", fd, storeEntryUrl(entry));
    velko_assert(fd == fwd->server_fd);
    // Still looking the name up, not yet connecting: the lookup has its
    // own time-out (dns_timeout) and its failure its own page, so the
    // connect time-out waits for it within the forwarding time.
    const time_t left = fwd->start + Config.forward_timeout - velko_curtime;
    // With 240 seconds allowed in all and 100 used, 140 are left; a connect time-out of 120 then
    // gives the lookup another 120. With nothing left, the attempt ends below.
    if (!(fd_table[fd].flags2 & FDE2_CALLED_CONNECT) && left > 0) {
        debug(17, 3)("fwdConnectTimeout: FD %d: name lookup still running\n", fd);
        commSetTimeout(fd, (int)(left < Config.connect_timeout ? left : Config.connect_timeout), fwdConnectTimeout,
                       fwd);
        return;
    }
    // An error is recorded only while no reply data has come. Closing the socket then leads to
    // fwdServerClosed, which may try the next server.
    if (fwdEntryIsEmpty(entry)) {
        ErrorState *err = fwdErrorCreate(ERR_CONNECT_FAIL, 504, fwd->request);
        err->xerrno = SOCETIMEDOUT;
        fwdFail(fwd, err);
        if (fwd->servers && fwd->servers->peer)
            peerConnectFailed(fwd->servers->peer);
    }
    comm_close(fd);
}

// Hands the connected socket to the gateway of the protocol. The gateway later reports back
// through fwdFail, fwdUnregister and fwdComplete.
static void fwdDispatch(FwdState *fwd)
{
    request_t *request = fwd->request;
    StoreEntry *entry = fwd->entry;
    debug(17, 3)("fwdDispatch: FD %d: Fetching '%s %s'\n", fwd->client_fd, urlMethodName(request->method),
                 storeEntryUrl(entry));
    // Peer selection must be over by now, and the entry must be locked, since the gateway will
    // write to it.
    velko_assert(entry->ping_status != PING_WAITING);
    velko_assert(entry->lock_count);
    EBIT_SET(entry->flags, ENTRY_DISPATCHED);
    netdbPingSite(request->host);
    velko_assert(fwd->server_fd > -1);
    if (fwd->servers && fwd->servers->peer) {
        // a peer is asked over HTTP whatever the protocol
        peer *p = fwd->servers->peer;
        p->stats.fetches++;
        request->peer_login = p->login;
        httpStart(fwd);
        return;
    }
    // An earlier attempt may have gone to a peer; its login must not be sent on to the origin
    // server.
    request->peer_login = nullptr;
    switch (request->protocol) {
    case PROTO_HTTP:
        httpStart(fwd);
        break;
    case PROTO_FTP:
        ftpStart(fwd);
        break;
    case PROTO_GOPHER:
        gopherStart(fwd);
        break;
    case PROTO_WAIS:
        waisStart(fwd);
        break;
    case PROTO_WHOIS:
        whoisSendQuery(fwd);
        break;
    case PROTO_CACHE_OBJECT:
    case PROTO_INTERNAL:
    case PROTO_URN:
        fatalError("Should never get here");
        break;
    default: {
        // no gateway for any other protocol
        debug(17, 1)("fwdDispatch: Cannot retrieve '%s'\n", storeEntryUrl(entry));
        fwdFail(fwd, fwdErrorCreate(ERR_UNSUP_REQ, 400, request));
        request->flags.proxy_keepalive = 0;
        // Another server would not change the outcome, so the close below goes straight to the
        // error page. It may free fwd, so nothing follows it.
        fwd->flags.dont_retry = 1;
        comm_close(fwd->server_fd);
        break;
    }
    }
}

/* ------------------------------------------------------------ retries */

static int fwdCheckRetry(FwdState *fwd)
{
    if (shutting_down)
        return 0;
    if (fwd->entry->store_status != STORE_PENDING)
        return 0;
    if (!fwdEntryIsEmpty(fwd->entry))
        return 0;
    if (fwd->n_tries > FWD_MAX_TRIES)
        return 0;
    if (fwd->origin_tries > FWD_MAX_ORIGIN_TRIES)
        return 0;
    if (velko_curtime - fwd->start >= Config.forward_timeout)
        return 0;
    if (fwd->flags.dont_retry)
        return 0;
    if (fwd->request->flags.body_sent)
        return 0;
    return 1;
}

// Runs when the server socket closes, after a failure as well as after a finished reply. It either
// plans the next attempt or ends the request.
static void fwdServerClosed(int fd, void *data)
{
    FwdState *fwd = (FwdState *)data;
    debug(17, 2)("fwdServerClosed: FD %d %s\n", fd, storeEntryUrl(fwd->entry));
    velko_assert(fwd->server_fd == fd);
    // The socket is already closing; with the number left in place, fwdStateFree would close it
    // again.
    fwd->server_fd = -1;
    if (fwdCheckRetry(fwd)) {
        FwdServer *fs = fwd->servers;
        int originserver = fs->peer == nullptr;
        int still_listed = 1;
        debug(17, 3)("fwdServerClosed: re-forwarding (%d tries, %d secs)\n", fwd->n_tries,
                     (int)(velko_curtime - fwd->start));
        // Peers A, B, C become B, C, A, so A gets another turn later. With A followed by the
        // origin, A is dropped and the origin is next. A single server stays and is asked again.
        if (fs->next) {
            fwd->servers = fs->next;
            FwdServer *last = fwd->servers;
            while (last->next)
                last = last->next;
            if (last->peer) {
                // a list that ends with a peer rotates
                fs->next = nullptr;
                last->next = fs;
            } else {
                fwdServerFree(fs);
                still_listed = 0;
            }
        }
        // The retry runs from the event queue, so the close handler and a running fwdConnectDone
        // can return first. An origin that stays listed is given 0.05 seconds before the next
        // attempt, other cases 0.005.
        eventAdd("fwdConnectStart", fwdConnectStart, fwd, (originserver && still_listed) ? 0.05 : 0.005, 0);
        return;
    }
    // once the reply is showing, a page could not replace it anyway
    if (!fwd->err && shutting_down && EBIT_TEST(fwd->entry->flags, ENTRY_FWD_HDR_WAIT))
        fwdFail(fwd, fwdErrorCreate(ERR_SHUTTING_DOWN, 503, fwd->request));
    fwdStateFree(fwd);
}

// Decides whether a complete reply is dropped in favour of the next server. This is possible only
// while clients have not been shown it.
static int fwdReforward(FwdState *fwd)
{
    StoreEntry *e = fwd->entry;
    velko_assert(e->store_status == STORE_PENDING);
    velko_assert(e->mem_obj);
    debug(17, 3)("fwdReforward: %s?\n", storeEntryUrl(e));
    if (!EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT)) {
        debug(17, 3)("fwdReforward: No, ENTRY_FWD_HDR_WAIT isn't set\n");
        return 0;
    }
    if (fwd->n_tries > 9)
        return 0;
    if (fwd->origin_tries > 1)
        return 0;
    if (fwd->request->flags.body_sent)
        return 0;
    // The server just used leaves the list before the status is looked at, so the list may be
    // empty afterwards even when the answer is no. Callers must not rely on a first server then.
    FwdServer *fs = fwd->servers;
    fwd->servers = fs->next;
    fwdServerFree(fs);
    if (fwd->servers == nullptr) {
        debug(17, 3)("fwdReforward: No forward-servers left\n");
        return 0;
    }
    int s = e->mem_obj->reply->sline.status;
    debug(17, 3)("fwdReforward: status %d\n", s);
    return fwdStatusAllowsReforward(s);
}

// Called by a gateway when the whole reply is in the entry. It needs at least one counted attempt,
// which fwdLogReplyStatus asserts.
void fwdComplete(FwdState *fwd)
{
    StoreEntry *e = fwd->entry;
    velko_assert(e->store_status == STORE_PENDING);
    debug(17, 3)("fwdComplete: %s\n\tstatus %d\n", storeEntryUrl(e), e->mem_obj->reply->sline.status);
    fwdLogReplyStatus(fwd->n_tries, e->mem_obj->reply->sline.status);
    if (fwdReforward(fwd)) {
        debug(17, 3)("fwdComplete: re-forwarding %d %s\n", e->mem_obj->reply->sline.status, storeEntryUrl(e));
        // Without this, the close of the old connection would reach fwdServerClosed and disturb
        // the new attempt.
        if (fwd->server_fd > -1)
            fwdUnregister(fwd->server_fd, fwd);
        // The rejected reply must be out of the entry before the next one is written;
        // fwdStartComplete then goes on with the shortened list.
        storeEntryReset(e);
        fwdStartComplete(fwd->servers, fwd);
    } else {
        debug(17, 3)("fwdComplete: not re-forwarding status %d\n", e->mem_obj->reply->sline.status);
        // The reply is final, so clients may see it. If the connection is still registered, its
        // close frees the state later: fwdCheckRetry refuses an entry that is no longer pending.
        EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
        storeComplete(e);
        // with no server connection nothing else will free the state
        if (fwd->server_fd < 0)
            fwdStateFree(fwd);
    }
}

/* ------------------------------------------------------------ reading */

int fwdShouldDeferRead(int fd, void *data)
{
    StoreEntry *e = (StoreEntry *)data;
    MemObject *mem = e->mem_obj;
    if (mem == nullptr)
        return 0;
    int rc = 0;
    if (fd >= 0 && !delayIsNoDelay(fd)) {
        const int i = delayMemObjectBytesWanted(mem, INT_MAX);
        if (i == 0)
            return 1;
        // a pool that allows less than everything reads a limited amount
        rc = i == INT_MAX ? 0 : -1;
    }
    // Clients cannot take data while the reply is held back, so their offsets do not move.
    // Measuring the gap here could stop the read that would end the wait.
    if (EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT))
        return rc;
    // Stops reading when the slowest memory client is 16384 bytes or more behind, which bounds the
    // data held for it. With 20000 bytes in, an offset of 3616 defers the read and 3617 does not.
    if (storeMinMemClientOffset && (long long)mem->inmem_hi - (long long)storeMinMemClientOffset(e) > 16383)
        return 1;
    return rc;
}

// The checklist of the outgoing choices: the request's addresses, or all
// zero without one.
static aclCheck_t *fwdOutgoingChecklist(request_t *request)
{
    if (!aclChecklistNew)
        return nullptr;
    // No access list is given, because the callers match this one checklist against the list of
    // each configured line in turn.
    return aclChecklistNew(nullptr, request, nullptr);
}

// The first line whose ACLs match gives the local address. With no match or no check engine,
// INADDR_ANY leaves the choice to the system.
struct in_addr fwdOutgoingAddress(request_t *request)
{
    struct in_addr a;
    a.s_addr = INADDR_ANY;
    aclCheck_t *ch = fwdOutgoingChecklist(request);
    if (ch == nullptr)
        return a;
    for (const acl_address *l = Config.tcp_outgoing_address; l; l = l->next) {
        if (aclMatchAclList(l->aclList, ch)) {
            a = l->addr;
            break;
        }
    }
    aclChecklistFree(ch);
    return a;
}

// Works like fwdOutgoingAddress, with the first match deciding; 0 leaves the type of service at
// its default.
unsigned char fwdOutgoingTos(request_t *request)
{
    int tos = 0;
    aclCheck_t *ch = fwdOutgoingChecklist(request);
    if (ch == nullptr)
        return 0;
    for (const acl_tos *l = Config.tcp_outgoing_tos; l; l = l->next) {
        if (aclMatchAclList(l->aclList, ch)) {
            tos = l->tos;
            break;
        }
    }
    aclChecklistFree(ch);
    return (unsigned char)tos;
}

/* ------------------------------------------------------------ configuration */

static int CBDATA_acl_tos = 0;
static int CBDATA_acl_address = 0;

// The two line types share their list handling.
template <typename Line>
static void fwdLineAppend(Line **head, Line *l)
{
    // Walking the links rather than the nodes makes an empty list need no special case. Adding at
    // the end keeps the configured order, on which the first-match lookups depend.
    while (*head)
        head = &(*head)->next;
    *head = l;
}

template <typename Line>
static void fwdLinesFree(Line **head)
{
    // The head moves on before the line is freed, and the ACL names go first because the line
    // holds the only pointer to them here.
    while (Line *l = *head) {
        *head = l->next;
        aclFreeNameList(&l->aclList);
        cbdataFree(l);
    }
}

static void fwdDumpAclNames(StoreEntry *entry, const acl_list *l)
{
    // A name without its ACL is still printed, from missing_name, so that the dump shows the line
    // as configured.
    for (; l; l = l->next)
        configDumpPrintf(entry, " %s%s", l->op ? "" : "!", l->_acl ? l->_acl->name : l->missing_name);
    configDumpPrintf(entry, "\n");
}

// "0x" and hexadecimal digits only, 0 to 255; anything else is -1.
static int fwdParseTos(const char *token)
{
    if (token == nullptr || strncmp(token, "0x", 2) != 0 || !token[2])
        return -1;
    int v = 0;
    for (const char *p = token + 2; *p; p++) {
        if (!isxdigit((unsigned char)*p))
            return -1;
        // Each digit shifts the value by one hexadecimal place: "0x1F" gives 1, then 1 * 16 + 15 =
        // 31.
        v = v * 16 + (isdigit((unsigned char)*p) ? *p - '0' : tolower((unsigned char)*p) - 'a' + 10);
        // Checked at each digit, so a long string cannot overflow v: "0x100" goes 1, 16, 256 and
        // is refused. Leading zeros do no harm.
        if (v > 255)
            return -1;
    }
    return v;
}

void parse_acl_tos(acl_tos **head)
{
    // The value is the next word of the line that strtok is already working through, so it must be
    // taken before the ACL names that follow it.
    const int tos = fwdParseTos(strtok(nullptr, w_space));
    if (tos < 0)
        configLineBungled();
    CBDATA_acl_tos = cbdataRegisterType(CBDATA_acl_tos, "acl_tos", sizeof(acl_tos), nullptr);
    acl_tos *l = static_cast<acl_tos *>(cbdataAllocate(CBDATA_acl_tos));
    l->tos = tos;
    aclParseAclNameList(&l->aclList);
    fwdLineAppend(head, l);
}

void dump_acl_tos(StoreEntry *entry, const char *name, acl_tos *head)
{
    // 0x00 too, so the line reads back
    for (const acl_tos *l = head; l; l = l->next) {
        configDumpPrintf(entry, "%s 0x%02X", name, l->tos);
        fwdDumpAclNames(entry, l->aclList);
    }
}

void free_acl_tos(acl_tos **head)
{
    fwdLinesFree(head);
}

void parse_acl_address(acl_address **head)
{
    struct in_addr addr;
    // The address is read into a local first, as it stands before the ACL names on the line.
    parse_ip_address(&addr);
    CBDATA_acl_address = cbdataRegisterType(CBDATA_acl_address, "acl_address", sizeof(acl_address), nullptr);
    acl_address *l = static_cast<acl_address *>(cbdataAllocate(CBDATA_acl_address));
    l->addr = addr;
    aclParseAclNameList(&l->aclList);
    fwdLineAppend(head, l);
}

void dump_acl_address(StoreEntry *entry, const char *name, acl_address *head)
{
    // 0.0.0.0 as such, so the line reads back
    for (const acl_address *l = head; l; l = l->next) {
        configDumpPrintf(entry, "%s %s", name, inet_ntoa(l->addr));
        fwdDumpAclNames(entry, l->aclList);
    }
}

void free_acl_address(acl_address **head)
{
    fwdLinesFree(head);
}

/* ------------------------------------------------------------ statistics */

void fwdLogReplyStatus(int tries, int status)
{
    if (status > FWD_MAX_STATUS || status < 0)
        return;
    velko_assert(tries);
    tries--;
    // Late attempts share the last row: with 10 rows, attempts 10, 11 and 12 would all go to row
    // 9.
    if (tries > FWD_MAX_TRIES_COLUMNS - 1)
        tries = FWD_MAX_TRIES_COLUMNS - 1;
    fwdReplyCodes[tries][status]++;
}

// Takes the attempt number counted from 1 and folds high numbers into the last row just as
// fwdLogReplyStatus does, so both agree on the cell.
int64_t fwdReplyCodeCount(int tries, int status)
{
    velko_assert(tries >= 1 && status >= 0 && status <= FWD_MAX_STATUS);
    if (tries > FWD_MAX_TRIES_COLUMNS)
        tries = FWD_MAX_TRIES_COLUMNS;
    return fwdReplyCodes[tries - 1][status];
}

void fwdStatsReset(void)
{
    memset(fwdReplyCodes, 0, sizeof(fwdReplyCodes));
}

// Writes a tab-separated table with one line per status and one column per attempt number. It
// takes any Packer, so the output need not go to a store entry.
void fwdStatsPack(Packer *p)
{
    packerFormat(p, "Status");
    for (int j = 0; j < FWD_MAX_TRIES_COLUMNS; j++)
        packerFormat(p, "\ttry#%d", j + 1);
    packerFormat(p, "\n");
    for (int i = 0; i <= FWD_MAX_STATUS; i++) {
        if (fwdReplyCodes[0][i] == 0)
            continue;
        packerFormat(p, "%3d", i);
        for (int j = 0; j < FWD_MAX_TRIES_COLUMNS; j++)
            packerFormat(p, "\t%lld", (long long)fwdReplyCodes[j][i]);
        packerFormat(p, "\n");
    }
}

// The cache manager's handler: it binds a packer to the entry for the length of the report and
// releases it before returning.
void fwdStats(StoreEntry *e)
{
    Packer p;
    packerBindStore(&p, e);
    fwdStatsPack(&p);
    packerRelease(&p);
}

void fwdRegisterStats(void)
{
    fwdTypesSetup();
    cachemgrRegister("forward", "Request Forwarding Statistics", fwdStats, 0, 1);
}
