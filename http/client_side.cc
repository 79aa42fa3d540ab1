// The client side: listening sockets, connections, request parsing, the
// access check and dispatch, and cache hits, misses and revalidation. The
// replies themselves are written by client_side_reply.cc.
#include "http/client_side.h"

#include "config/acl.h"
#include "config/acl_check.h"
#include "config/authenticate.h"
#include "config/cache_cf.h"
#include "config/delay_pools.h"
#include "config/ident.h"
#include "config/redirect.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeader.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpMsg.h"
#include "http/HttpReply.h"
#include "http/client_db.h"
#include "http/errorpage.h"
#include "http/internal.h"
#include "http/mime.h"
#include "http/stat.h"
#include "platform/os2port.h"
#include "server/forward.h"
#include "server/gopher.h"
#include "server/http.h"
#include "server/fqdncache.h"
#include "server/icp_v2.h"
#include "server/ssl.h"
#include "server/ipcache.h"
#include "server/pconn.h"
#include "store/store.h"
#include "store/store_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <strings.h>

// Defined in client_side_reply.cc.
void clientSendMoreData(void *data, char *buf, ssize_t size);

// The first NHttpSockets slots hold the open listening sockets. commSelectSetHttpSockets is handed
// this array itself together with a count, so both are reported again whenever the set changes:
// the full count after opening, 0 after closing.
static int HttpSockets[MAX_HTTP_PORTS];
static int NHttpSockets = 0;

// Every record made by clientHttpRequestNew is linked here through its active node, newest first.
// It is linked before it joins a connection's own list, so a walker can meet requests whose uri or
// request is still null.
DlinkHead ClientActiveRequests = {nullptr, nullptr};

// The refresh rules; without them no cached copy is taken as fresh.
int refreshCheckHTTP(const StoreEntry *entry, request_t *request) __attribute__((weak));
// Set when a refresh pattern carries reload-into-ims or ignore-reload.
extern int refresh_nocache_hack __attribute__((weak));

static PF httpAccept;
static int clientIdentWanted(const struct sockaddr_in *peer, const struct sockaddr_in *me);
static IDCB clientIdentDone;
static DEFER httpAcceptDefer;
static DEFER clientReadDefer;
static PF connStateFree;
static PF requestTimeout;
static PF clientLifetimeTimeout;
static void clientConnStateFreeRecord(void *data);
static void clientHttpRequestFreeRecord(void *data);
static void clientAppendRequest(ConnStateData *conn, clientHttpRequest *http);
static void clientEarlyError(clientHttpRequest *http, method_t method, int page, int status,
                             const char *request_hdrs);
static int clientCheckContentLength(request_t *r);
static void clientSetKeepaliveFlag(clientHttpRequest *http);
static void clientProcessBody(ConnStateData *conn);
static void clientAccessCheckDone(int answer, void *data);
static void clientRedirectStart(clientHttpRequest *http);
static void clientRedirectDone(void *data, char *result);
static void clientRedirectCheckDone(int answer, void *data);
static void clientCheckInternal(clientHttpRequest *http, request_t *request);
static void clientCheckNoCache(clientHttpRequest *http);
static void clientCheckNoCacheDone(int answer, void *data);
static int clientProcessRequest2(clientHttpRequest *http);
static void clientPurgeRequest(clientHttpRequest *http);
static void clientProcessMiss(clientHttpRequest *http);
static void clientProcessOnlyIfCachedMiss(clientHttpRequest *http);
static void clientProcessExpired(clientHttpRequest *http);
static void clientCacheHit(void *data, char *buf, ssize_t size);
static void clientHandleIMSReply(void *data, char *buf, ssize_t size);
static void clientTraceReply(clientHttpRequest *http);
static void clientDropEntry(clientHttpRequest *http);
static int clientRefreshStale(const StoreEntry *e, const request_t *r);
static aclCheck_t *clientAclChecklistCreate(const acl_access *acl, const clientHttpRequest *http);
static void clientErrorIntoEntry(clientHttpRequest *http, int page, int status, request_t *request,
                                 auth_user_request *auth_user_request = nullptr);

// ---------------------------------------------------------------------------
// Records

void clientInitPools(void)
{
    // Both record constructors call clientInitPools before they allocate, so the types and buffer
    // pools are set up no matter which record is created first and without relying on a separate
    // start-up call.
    cbdataSetupType(CBDATA_ConnStateData, "ConnStateData", sizeof(ConnStateData),
                    clientConnStateFreeRecord);
    cbdataSetupType(CBDATA_clientHttpRequest, "clientHttpRequest", sizeof(clientHttpRequest),
                    clientHttpRequestFreeRecord);
    memDataInit(MEM_CLIENT_REQ_BUF, CLIENT_REQ_BUF_SZ);
    memDataInit(MEM_CLIENT_SOCK_BUF, CLIENT_SOCK_SZ);
}

// Nothing is left to release when a connection record itself goes: connStateFree has by then given
// back the buffer, the pending body reader and the requests. A new owned field of ConnStateData
// therefore has to be released there, not here.
static void clientConnStateFreeRecord(void *) {}
static void clientHttpRequestFreeRecord(void *) {}

// Creates the record with an empty pooled input buffer. in.size also tells where the buffer came
// from: while it equals CLIENT_REQ_BUF_SZ the buffer belongs to the pool, any larger size means
// the heap, and connStateFree picks the matching release by it. The byte at in.offset is kept as a
// NUL, so at most in.size - 1 bytes of input fit.
ConnStateData *clientConnStateNew(int fd)
{
    clientInitPools();
    ConnStateData *conn = static_cast<ConnStateData *>(cbdataAllocate(CBDATA_ConnStateData));
    conn->fd = fd;
    conn->in.size = CLIENT_REQ_BUF_SZ;
    conn->in.buf = static_cast<char *>(memAllocByType(MEM_CLIENT_REQ_BUF));
    conn->in.buf[0] = '\0';
    conn->in.offset = 0;
    return conn;
}

// Makes a request that knows its connection but is not yet on the connection's list; the caller
// adds it with clientAppendRequest. The log type starts as LOG_TAG_NONE and is set later by
// whichever step decides the outcome.
clientHttpRequest *clientHttpRequestNew(ConnStateData *conn)
{
    clientInitPools();
    clientHttpRequest *http = static_cast<clientHttpRequest *>(cbdataAllocate(CBDATA_clientHttpRequest));
    http->conn = conn;
    http->start = current_time;
    http->log_type = LOG_TAG_NONE;
    http->range_iter.pos = HttpHdrRangeInitPos;
    http->al.hier.code = HIER_NONE;
    dlinkPrepend(http, &http->active, &ClientActiveRequests);
    return http;
}

// Adds at the tail, so conn->chr stays the oldest request. clientKeepaliveNextRequest frees the
// finished request and goes on with conn->chr, which gives pipelined requests their answers in the
// order they came.
static void clientAppendRequest(ConnStateData *conn, clientHttpRequest *http)
{
    clientHttpRequest **H = &conn->chr;
    while (*H)
        H = &(*H)->next;
    *H = http;
}

// These errors mean that the read would block or was interrupted, not that the connection is
// broken; the read handler keeps the connection open on them.
static int clientIgnoreErrno(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// ---------------------------------------------------------------------------
// Listening sockets and accepting

void clientHttpPortsOpen(void)
{
    // Opens one socket per configured address, up to MAX_HTTP_PORTS. An address that cannot be
    // opened is skipped so that the others still serve; having none at all is fatal.
    for (HttpPortAddress *u = Config.Sockaddr.http; u; u = u->next) {
        if (NHttpSockets >= MAX_HTTP_PORTS) {
            debug(1, 1)("WARNING: You have too many 'http_port' lines.\n");
            debug(1, 1)("         The limit is %d\n", MAX_HTTP_PORTS);
            break;
        }
        int fd = comm_open(SOCK_STREAM, 0, u->s.sin_addr, ntohs(u->s.sin_port), OPEN_NONBLOCKING, 0,
                           "HTTP Socket");
        if (fd < 0)
            continue;
        comm_listen(fd);
        commSetSelect(fd, COMM_SELECT_READ, httpAccept, nullptr, 0);
        // The defer check lets the select loop leave the listener alone while descriptors are
        // short, so waiting clients stay in the kernel's queue instead of being accepted and then
        // failing.
        commSetDeferCheck(fd, httpAcceptDefer, nullptr);
        debug(1, 1)("Accepting HTTP connections at %s, port %d, FD %d\n", inet_ntoa(u->s.sin_addr),
                    (int)ntohs(u->s.sin_port), fd);
        HttpSockets[NHttpSockets++] = fd;
    }
    if (NHttpSockets < 1)
        fatalError("Cannot open HTTP Port");
    commSelectSetHttpSockets(HttpSockets, NHttpSockets);
}

void clientHttpPortsClose(void)
{
    // Slots are set to -1 after the close and the count then drops to 0, so a second call does
    // nothing and a later clientHttpPortsOpen fills the array from the start.
    for (int i = 0; i < NHttpSockets; i++) {
        if (HttpSockets[i] >= 0) {
            debug(1, 1)("FD %d Closing HTTP connection\n", HttpSockets[i]);
            comm_close(HttpSockets[i]);
            HttpSockets[i] = -1;
        }
    }
    NHttpSockets = 0;
    commSelectSetHttpSockets(HttpSockets, 0);
}

int clientHttpPortCount(void)
{
    return NHttpSockets;
}

// Nonzero means hold back. A new client is taken only while at least reserved_fds descriptors are
// free: with a table of 1024, 64 reserved and 960 in use, 64 are left and the accept goes ahead;
// with 961 in use it waits.
static int httpAcceptDefer(int fd, void *data)
{
    (void)fd;
    (void)data;
    static time_t last_warn = 0;
    if (fd_table.size - fd_table.Number_FD >= reserved_fds)
        return 0;
    // Limits the warning, since this check runs again and again during a shortage. After a warning
    // at second 100 the next can come at second 116, because 115 < 115 is false and 115 < 116 is
    // true.
    if (last_warn + 15 < velko_curtime) {
        debug(33, 0)("WARNING! Your cache is running out of filedescriptors\n");
        last_warn = velko_curtime;
    }
    return 1;
}

// Whether ident_lookup_access asks for the user of a new connection; only
// what is known at accept can decide.
static int clientIdentWanted(const struct sockaddr_in *peer, const struct sockaddr_in *me)
{
    // Without an access list no lookup is made. The check runs with neither a request nor a user
    // name, as nothing has been read yet; only the addresses and the local port are filled in. The
    // list is evaluated at once with aclCheckFast, so the checklist can be freed before returning.
    if (Config.ident_lookup_access == nullptr)
        return 0;
    aclCheck_t *ch = aclChecklistNew(Config.ident_lookup_access, nullptr, nullptr);
    ch->client_addr = peer->sin_addr;
    ch->local_addr = me->sin_addr;
    ch->local_port = ntohs(me->sin_port);
    const int answer = aclCheckFast(Config.ident_lookup_access, ch);
    aclChecklistFree(ch);
    return answer;
}

// A missing answer is stored as "-" and not as an empty string. clientAclChecklistCreate takes an
// empty rfc931 as no user known and passes null, while "-" is passed on as the name.
static void clientIdentDone(const char *ident, void *data)
{
    ConnStateData *conn = static_cast<ConnStateData *>(data);
    boundedStrCopy(conn->rfc931, ident ? ident : "-", sizeof(conn->rfc931));
}

// Takes up to ten waiting connections per event, so that one busy listener does not keep the loop
// from other work. The handler is armed again first, which makes every early exit below leave the
// listener watched.
static void httpAccept(int sock, void *data)
{
    (void)data;
    commSetSelect(sock, COMM_SELECT_READ, httpAccept, nullptr, 0);
    for (int max = 10; max; max--) {
        struct sockaddr_in peer, me;
        memset(&peer, 0, sizeof(peer));
        memset(&me, 0, sizeof(me));
        // Tested before each accept and not just once per event, because every accepted connection
        // uses up a descriptor and may bring the table to its reserve.
        if (httpAcceptDefer(sock, nullptr))
            break;
        int fd = comm_accept(sock, &peer, &me);
        if (fd < 0) {
            // COMM_AGAIN means that no further connection is waiting, the normal end of the loop,
            // and is not logged. Other failures are logged and also end this round.
            if (fd != COMM_AGAIN)
                debug(50, 1)("httpAccept: FD %d: accept failure: %s\n", sock, errnoText());
            break;
        }
        debug(33, 4)("httpAccept: FD %d: accepted port %d client %s:%d\n", fd,
                     (int)ntohs(me.sin_port), inet_ntoa(peer.sin_addr), (int)ntohs(peer.sin_port));
        // an accepted connection is an event of the listener's incoming poll
        incoming_sockets_accepted++;
        ConnStateData *conn = clientConnStateNew(fd);
        conn->peer = peer;
        conn->me = me;
        conn->log_addr = peer.sin_addr;
        // Only the address meant for the log is masked. With a netmask whose last byte is 0, a
        // client whose address ends in 77 is logged with 0 there, while conn->peer keeps the full
        // address for access checks and the client database.
        conn->log_addr.s_addr &= Config.client_netmask.s_addr;
        // From here a close of the descriptor runs connStateFree, which releases the record. It is
        // registered before the lookups, time-outs and read handler below, all of which are given
        // the same record.
        comm_add_close_handler(fd, connStateFree, conn);
        if (Config.log_fqdn)
            fqdncacheGetCachedName(peer.sin_addr, FQDN_LOOKUP_IF_MISS);
        // This limit covers the wait for the first request. Once a request is taken from the
        // buffer, clientReadRequestLocked replaces it with client_lifetime, and between requests
        // clientKeepaliveNextRequest sets persistent_request_timeout.
        commSetTimeout(fd, Config.request_timeout, requestTimeout, conn);
        if (clientIdentWanted(&peer, &me))
            identLookupStart(&me, &peer, clientIdentDone, conn);
        commSetSelect(fd, COMM_SELECT_READ, clientReadRequest, conn, 0);
        commSetDeferCheck(fd, clientReadDefer, conn);
        // Counts the connection for this address; connStateFree takes the one off again. The two
        // calls must stay paired, or the count of established connections drifts.
        clientdbConnections(peer.sin_addr, 1);
    }
}

// ---------------------------------------------------------------------------
// Connections

static int clientReadDefer(int fd, void *data)
{
    // Nonzero leaves the socket unread. While a body is outstanding and the client can still send,
    // reading stops when the buffer is full, for example 4095 bytes held in 4096, so a slow body
    // reader does not make the buffer grow. Otherwise defer.until decides: one second ahead after
    // a half-close, 100 seconds ahead when the pipeline is full.
    ConnStateData *conn = static_cast<ConnStateData *>(data);
    if (conn->body.size_left && !(fd_table[fd].flags & FDE_SOCKET_EOF))
        return conn->in.offset >= static_cast<off_t>(conn->in.size) - 1;
    return conn->defer.until > velko_curtime;
}

// The close handler of a client connection, which takes apart all that hangs on it. Holders of a
// cbdata lock can still look at the record afterwards, so in.buf is set to null: the callers that
// test cbdataValid and in.buf after running a handler recognise a closed connection by it.
static void connStateFree(int fd, void *data)
{
    ConnStateData *conn = static_cast<ConnStateData *>(data);
    debug(33, 3)("connStateFree: FD %d [type%i]\n", fd, (int)fd_table[fd].type);
    velko_assert(conn != nullptr);
    if (fd_table[fd].type == FD_FILE)
        debug(33, 0)("connStateFree:WARNING: FD %d: TYPE= FD_FILE\n", fd);
    clientHttpRequest *http;
    // Reads the head of the list anew on each turn and relies on httpRequestFree to unlink the
    // request; a saved next pointer is not needed, but a request left on the list would loop
    // forever.
    while ((http = conn->chr) != nullptr) {
        velko_assert(http->conn == conn);
        httpRequestFree(http);
    }
    clientdbConnections(conn->peer.sin_addr, -1);
    authenticateConnectionClose(conn);
    if (conn->in.size == CLIENT_REQ_BUF_SZ)
        memFreeByType(conn->in.buf, MEM_CLIENT_REQ_BUF);
    else
        xfree(conn->in.buf);
    conn->in.buf = nullptr;
    // A body reader may still be waiting for bytes. Its lock and its request reference were taken
    // when it was registered, by clientReadBody or clientEatRequestBody, and are given back here
    // without calling the callback.
    if (conn->body.cbdata)
        cbdataUnlock(conn->body.cbdata);
    if (conn->body.request)
        requestRelease(conn->body.request);
    pconnHistCount(0, conn->nrequests);
    cbdataFree(conn);
}

// Used both while waiting for a connection's first request and while a kept connection is idle.
// Closing the descriptor is enough: the close handler connStateFree frees the rest.
static void requestTimeout(int fd, void *data)
{
    (void)data;
    debug(33, 3)("requestTimeout: FD %d: lifetime is expired.\n", fd);
    comm_close(fd);
}

// Armed with the connection rather than one request: the time-out can
// outlive the request that set it when a pipelined one follows.
static void clientLifetimeTimeout(int fd, void *data)
{
    // The handler is given the connection and looks up its oldest request now. That request may be
    // another one than the one present when the time-out was set, or none, hence the null test
    // before its uri is logged.
    ConnStateData *conn = static_cast<ConnStateData *>(data);
    clientHttpRequest *http = conn->chr;
    debug(33, 1)("WARNING: Closing client %s connection due to lifetime timeout\n",
                 inet_ntoa(conn->peer.sin_addr));
    debug(33, 1)("\t%s\n", http && http->uri ? http->uri : "");
    comm_close(fd);
}

// ---------------------------------------------------------------------------
// Request parsing

static clientHttpRequest *parseHttpRequestAbort(ConnStateData *conn, const char *uri)
{
    clientHttpRequest *http = clientHttpRequestNew(conn);
    http->req_sz = static_cast<size_t>(conn->in.offset);
    http->uri = xstrdup(uri);
    http->log_uri = xstrdup(uri);
    return http;
}

// "%d.%d" as sscanf reads it (blanks and a sign before each number), read
// by hand since every request has one; a number past int is refused.
static int clientParseVersionNumber(const char **p, int *out)
{
    // Works on a copy of the pointer: *p and *out change only on success, so a failed call leaves
    // the caller's position as it was. At least one digit is required.
    const char *s = *p;
    while (isspace(static_cast<unsigned char>(*s)))
        s++;
    bool neg = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    if (!isdigit(static_cast<unsigned char>(*s)))
        return 0;
    // The limit is tested after every digit, so the wider type cannot overflow however long the
    // number is. "2147483647" passes, "2147483648" is refused at its last digit. A sign is
    // accepted here; parseHttpRequest then refuses a negative result such as "-1".
    long long v = 0;
    while (isdigit(static_cast<unsigned char>(*s))) {
        v = v * 10 + (*s++ - '0');
        if (v > INT_MAX)
            return 0;
    }
    *out = static_cast<int>(neg ? -v : v);
    *p = s;
    return 1;
}

static int clientParseVersion(const char *text, http_version_t *ver)
{
    // "1.1" gives 1 and 1, while "1" fails for want of the dot. Text behind the minor number is
    // not looked at, so "1.0x" reads as 1.0. On failure ver->major may already be set, so the
    // result is usable only when 1 is returned.
    const char *p = text;
    if (!clientParseVersionNumber(&p, &ver->major) || *p++ != '.')
        return 0;
    return clientParseVersionNumber(&p, &ver->minor);
}

static char *clientLogUri(const char *url)
{
    // Returns a new string, owned by the caller, that is fit for the log: control bytes escaped,
    // passwords masked, length bounded by MAX_URL. Most URLs need neither change and leave by the
    // short path after one scan.
    char log[MAX_URL];
    // every request's URL passes here: a look at all bytes without a
    // branch per byte, which the compiler can do many at a time
    const unsigned char *u = reinterpret_cast<const unsigned char *>(url);
    const size_t n = strlen(url);
    unsigned has_ctrl = 0, has_at = 0;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = u[i];
        has_ctrl |= (unsigned)(c < 0x20) | (unsigned)(c == 0x7F);
        has_at |= (unsigned)(c == '@');
    }
    // without an "@" there is no password to mask: the URL as it is, cut
    if (!has_ctrl && !has_at)
        return xstrdupN(url, MAX_URL);
    // the escaped text lives in a buffer the codec keeps and reuses
    // the mask comes first, so a cut never brings the password back
    boundedStrCopy(log, maskUrlPasswords(has_ctrl ? urlEscapeLeavePercent(url) : url).c_str(), MAX_URL);
    // Reached only by URLs with a control byte or an "@", the others having returned above. A
    // cache manager URL can carry a password in its own form, so it gets a second masking.
    if (textHasManagerUrl(log))
        return xstrdup(maskManagerPasswords(log).c_str());
    return xstrdup(log);
}

// Until the URL is parsed a request's log form is its URL as it came.
static void clientEnsureLogUri(clientHttpRequest *http)
{
    if (http->log_uri == nullptr)
        http->log_uri = clientLogUri(http->uri ? http->uri : "");
}

// A request for an internal path is internal when it names this proxy and
// its first port; the static objects (icons) are this proxy's whatever host
// the client named.
static void clientCheckInternal(clientHttpRequest *http, request_t *request)
{
    // A request already marked internal by parseHttpRequest returns at once, so the changes
    // further down touch only requests that are recognised here from a full URL.
    const char *path = request->urlpath.buf ? request->urlpath.buf : "";
    if (http->flags.internal || !internalPathTest(path))
        return;
    if (internalHostnameIs(request->host) && request->port == configuredHttpPort()) {
        http->flags.internal = 1;
    } else if (internalStaticPathTest(path)) {
        // Host and port are overwritten with this proxy's own, so one icon asked for under
        // different host names leads to the same URL and the same cached object. The caller has to
        // make the canonical URL after this, not before.
        boundedStrCopy(request->host, internalHostname(), sizeof(request->host));
        request->port = (unsigned short)configuredHttpPort();
        http->flags.internal = 1;
    }
    if (http->flags.internal) {
        // The protocol is set to HTTP whatever scheme the URL had, and the login is cleared so
        // that clientInterpretRequestHeaders does not mark the request as authenticated because of
        // it.
        request->protocol = PROTO_HTTP;
        request->login[0] = '\0';
    }
}

// Cuts a Host value at the first blank, "/", ";" or "@"; returns the port
// after a ":" (0 when none) and removes it.
// The rewritten accelerator URL in full, however long: a cut one would
// fetch another object, where the full one is refused as the same URL in
// proxy form is.
static char *clientFormatUrl(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    char *url = static_cast<char *>(xmalloc(n > 0 ? static_cast<size_t>(n) + 1 : 1));
    vsnprintf(url, n > 0 ? static_cast<size_t>(n) + 1 : 1, fmt, args);
    va_end(args);
    return url;
}

// The host text cut at the first blank, "/", ";" or "@" and its port taken
// off; a port beyond 65535 stays beyond it (never wrapped) so the URL is
// refused.
static int clientAccelHost(char *host)
{
    // Changes the caller's text in place, so it must be a private copy. "a:8080/x" is first cut to
    // "a:8080", then the host becomes "a" and 8080 is returned. "a:99999" returns 65536, and
    // leaving at that point also keeps the sum from overflowing. Digits end the port, so "a:80x"
    // gives 80.
    host[strcspn(host, " /;@")] = '\0';
    char *colon = strchr(host, ':');
    int port = 0;
    if (colon) {
        *colon = '\0';
        for (const char *p = colon + 1; *p >= '0' && *p <= '9'; p++)
            if ((port = port * 10 + (*p - '0')) > 65535)
                return 65536;
    }
    return port;
}

clientHttpRequest *parseHttpRequest(ConnStateData *conn, method_t *method_p, int *status,
                                    char **prefix_p, size_t *req_line_sz_p)
{
    *status = PARSE_INCOMPLETE;
    *method_p = METHOD_NONE;
    *prefix_p = nullptr;
    *req_line_sz_p = 0;
    // Zero means that the blank line ending the headers has not arrived. The request is parsed
    // from the start on each new read until it has; no parser state is kept in between.
    size_t hdrs_end = mimeHeadersEnd(conn->in.buf, static_cast<size_t>(conn->in.offset));
    if (hdrs_end == 0) {
        debug(33, 5)("Incomplete request, waiting for end of headers\n");
        return nullptr;
    }
    size_t req_sz = hdrs_end;
    *status = PARSE_INVALID;
    // A header block of exactly the configured maximum is already refused. This covers blocks
    // whose end was found; one that has no end yet is measured against the same limit by the
    // caller.
    if (req_sz >= Config.request_header_max_size) {
        debug(33, 5)("parseHttpRequest: Too large request\n");
        return parseHttpRequestAbort(conn, "error:request-too-large");
    }
    // The parse cuts the text with NULs, so it works on a copy. The connection's buffer has to
    // stay whole: the caller copies it for the error page, and further pipelined requests may
    // follow in it.
    char *inbuf = static_cast<char *>(xmalloc(req_sz + 1));
    memcpy(inbuf, conn->in.buf, req_sz);
    inbuf[req_sz] = '\0';
    // A NUL byte inside the block makes strlen come out short. The string functions below would
    // see just the part before it, so such a request is refused.
    if (strlen(inbuf) != req_sz) {
        debug(33, 1)("parseHttpRequest: Requestheader contains NULL characters\n");
        xfree(inbuf);
        return parseHttpRequestAbort(conn, "error:invalid-request");
    }
    // method
    size_t mlen = strcspn(inbuf, " \t");
    if (inbuf[mlen] == '\0' || mlen == 0) {
        debug(33, 1)("parseHttpRequest: Can't get request method\n");
        xfree(inbuf);
        return parseHttpRequestAbort(conn, "error:invalid-request-method");
    }
    // The blank is put back after the lookup because this buffer is handed out later as the
    // request's original bytes.
    char save = inbuf[mlen];
    inbuf[mlen] = '\0';
    method_t method = urlMethodOfName(inbuf);
    if (method == METHOD_NONE) {
        debug(33, 1)("parseHttpRequest: Unsupported method '%s'\n", inbuf);
        xfree(inbuf);
        return parseHttpRequestAbort(conn, "error:unsupported-request-method");
    }
    debug(33, 5)("parseHttpRequest: Method is '%s'\n", inbuf);
    inbuf[mlen] = save;
    *method_p = method;
    // URL to the end of the line
    char *url = inbuf + mlen;
    while (*url == ' ' || *url == '\t')
        url++;
    // The URL part runs to the line's end, since the version at its end is looked for separately.
    // No line end, or nothing but blanks after the method, counts as a missing URL.
    char *line_end = strpbrk(url, "\r\n");
    if (line_end == nullptr || line_end == url) {
        debug(33, 1)("parseHttpRequest: Missing URL\n");
        xfree(inbuf);
        return parseHttpRequestAbort(conn, "error:missing-url");
    }
    size_t req_line_sz = static_cast<size_t>(line_end - inbuf);
    // the protocol token: the last "HTTP/" that follows white space
    char *token = nullptr;
    // Searches backwards so that the last match wins: in "GET /a HTTP/b HTTP/1.0" the version is
    // 1.0 and the URL is "/a HTTP/b". Starting five bytes before the line's end keeps the
    // comparison inside the line, and t > url keeps t[-1] valid and leaves at least one byte of
    // URL.
    for (char *t = line_end - 5; t > url; t--) {
        if (t[0] == 'H' && memcmp(t, "HTTP/", 5) == 0 && (t[-1] == ' ' || t[-1] == '\t')) {
            token = t;
            break;
        }
    }
    if (token == nullptr) {
        debug(33, 3)("parseHttpRequest: Missing HTTP identifier\n");
        xfree(inbuf);
        return parseHttpRequestAbort(conn, "error:missing-http-ident");
    }
    http_version_t http_ver = {0, 0};
    {
        char vbuf[32];
        // A longer version text is cut to 31 characters, which leaves room for the NUL. The number
        // parser needs only the start of it.
        size_t vlen = static_cast<size_t>(line_end - (token + 5));
        if (vlen >= sizeof(vbuf))
            vlen = sizeof(vbuf) - 1;
        memcpy(vbuf, token + 5, vlen);
        vbuf[vlen] = '\0';
        if (!clientParseVersion(vbuf, &http_ver) || http_ver.major < 0 || http_ver.minor < 0) {
            debug(33, 3)("parseHttpRequest: Invalid HTTP identifier.\n");
            xfree(inbuf);
            return parseHttpRequestAbort(conn, "error:invalid-http-ident");
        }
    }
    // token - 1 is the blank before the version. Stepping back over the other blanks makes "/a
    // HTTP/1.0" give "/a", while blanks inside the URL stay.
    char *url_end = token - 1;
    while (url_end > url && (url_end[-1] == ' ' || url_end[-1] == '\t'))
        url_end--;
    // put back once the URL is copied: the buffer becomes the request's prefix
    const char url_end_byte = *url_end;
    *url_end = '\0';
    debug(33, 5)("parseHttpRequest: URI is '%s'\n", url);
    debug(33, 6)("parseHttpRequest: Client HTTP version %d.%d.\n", http_ver.major, http_ver.minor);
    // header text after the request line
    const char *hdr = line_end;
    if (*hdr == '\r')
        hdr++;
    if (*hdr == '\n')
        hdr++;
    // With no byte behind the request line the request is reported as incomplete, and the method
    // is reset to match. No request record has been made at this point, so freeing the working
    // copy is all the clean-up needed.
    size_t header_sz = req_sz - static_cast<size_t>(hdr - inbuf);
    if (header_sz == 0) {
        debug(33, 3)("parseHttpRequest: header_sz == 0\n");
        *status = PARSE_INCOMPLETE;
        *method_p = METHOD_NONE;
        xfree(inbuf);
        return nullptr;
    }
    clientHttpRequest *http = clientHttpRequestNew(conn);
    http->http_ver = http_ver;
    http->req_sz = req_sz;
    *req_line_sz_p = req_line_sz;
    debug(33, 3)("parseHttpRequest: prefix_sz = %d, req_line_sz = %d\n", (int)req_sz, (int)req_line_sz);
    // The masked copy is built only when this debug level is on, because copying and masking every
    // header block would cost time on each request.
    if (debugEnabled(33, 5)) {
        // credentials masked, as in every header dump
        char *masked = httpHeaderMaskBlock(hdr, hdr + strlen(hdr));
        debug(33, 5)("parseHttpRequest: Request Header is\n%s\n", masked);
        xfree(masked);
    }

    // A path of the proxy's own pages comes first, ahead of the accelerator rules, and is turned
    // into a full URL naming this proxy. Setting accel as well keeps clientAccelOnlyDenied from
    // refusing it as a proxy request.
    if (*url == '/' && internalPathTest(url)) {
        http->uri = xstrdup(internalLocalUrl(nullptr, url));
        http->flags.internal = 1;
        http->flags.accel = 1;
    } else if (Config2.Accel.on && *url == '/') {
        char *built = nullptr;
        const char *hostv = nullptr;
        if (Config.httpd_accel_uses_host_header)
            hostv = mime_get_header(hdr, "Host", nullptr);
        if (hostv) {
            // uncut, like the path: a host too long is refused later
            char *host = xstrdup(hostv);
            int hport = clientAccelHost(host);
            // With vport_mode a port in the Host value wins, and without one the port the client
            // connected to is used. Otherwise httpd_accel_port is used whatever Host says. For
            // "a:8080" arriving on port 80 the result is 8080 with vport_mode, and 81 without it
            // if httpd_accel_port is 81.
            int port = vport_mode ? (hport ? hport : ntohs(conn->me.sin_port)) : Config.httpd_accel_port;
            if (vport_mode && !hport)
                port = ntohs(conn->me.sin_port);
            built = clientFormatUrl("%s://%s:%d%s", "http", host, port, url);
            xfree(host);
        } else if (Config.httpd_accel_host && strcmp(Config.httpd_accel_host, "virtual") == 0) {
            // With the accelerator host "virtual" and no Host value in use, the local address the
            // client connected to takes the place of the host name, so each local address stands
            // for its own site.
            int port = vport_mode ? ntohs(conn->me.sin_port) : Config.httpd_accel_port;
            built = clientFormatUrl("http://%s:%d%s", inet_ntoa(conn->me.sin_addr), port, url);
            debug(33, 5)("VHOST REWRITE: '%s'\n", built);
        } else if (vport_mode) {
            built = clientFormatUrl("%s://%s:%d%s", "http", Config.httpd_accel_host,
                                    (int)ntohs(conn->me.sin_port), url);
        } else {
            // A fixed host and port: the prefix prepared with the configuration is put before the
            // path.
            built = clientFormatUrl("%s%s", Config2.Accel.prefix ? Config2.Accel.prefix : "", url);
        }
        http->uri = built;
        http->flags.accel = 1;
        // The static flag makes this a single notice per process instead of one for every
        // accelerated request.
        static int pmtu_noted = 0;
        if (Config.httpd_accel_no_pmtu_disc && !pmtu_noted) {
            debug(33, 1)("Notice: httpd_accel_no_pmtu_disc not supported on your platform\n");
            pmtu_noted = 1;
        }
    } else {
        // An ordinary proxy request: the URL is kept as the client sent it and is checked later by
        // urlParse.
        http->uri = xstrdup(url);
        http->flags.accel = 0;
    }
    // the log form waits for the URL's parse, which nearly always replaces
    // it (clientEnsureLogUri where a request ends before)
    debug(33, 5)("parseHttpRequest: Complete request received\n");
    *url_end = url_end_byte;
    *prefix_p = inbuf;  // the request's bytes as they came, NUL-terminated
    *status = PARSE_OK;
    return http;
}

// ---------------------------------------------------------------------------
// Early errors

static void clientErrorIntoEntry(clientHttpRequest *http, int page, int status, request_t *request,
                                 auth_user_request *auth_user_request)
{
    // Writes an error page into http->entry, which must exist already. clientCreateStoreEntry has
    // by then put a store client on that entry, so the page travels to the client as any other
    // reply does. The error record takes its own reference to the request and to the
    // authentication state.
    ErrorState *err = errorStateCreate(page, status);
    if (auth_user_request) {
        // the page carries its challenge and message
        err->auth_user_request = auth_user_request;
        authenticateAuthUserRequestLock(auth_user_request);
    }
    err->src_addr = http->conn->peer.sin_addr;
    if (request) {
        err->request = requestRetain(request);
        // The first error recorded for a request stands; a later page does not replace the reason.
        if (request->err_type == ERR_NONE)
            request->err_type = page;
    }
    if (http->uri)
        err->url = xstrdup(http->uri);
    errorStoreAppend(http->entry, err);
}

static void clientEarlyError(clientHttpRequest *http, method_t method, int page, int status,
                             const char *request_hdrs)
{
    // Answers a request that fails before the access check. Unlike clientErrorIntoEntry it makes
    // the store entry itself, and it can be used while http->request is still null, because
    // clientCreateStoreEntry then supplies a placeholder.
    clientCreateStoreEntry(http, method, null_request_flags);
    ErrorState *err = errorStateCreate(page, status);
    err->src_addr = http->conn->peer.sin_addr;
    if (request_hdrs)
        err->request_hdrs = xstrdup(request_hdrs);
    // PROTO_NONE marks the placeholder made for a request whose URL was never parsed. It is not
    // attached to the error page, as it describes nothing the client sent; it just records the
    // kind of error.
    if (http->request && http->request->protocol != PROTO_NONE) {
        err->request = requestRetain(http->request);
        if (http->request->err_type == ERR_NONE)
            http->request->err_type = page;
    } else if (http->request) {
        http->request->err_type = page;
    }
    if (http->uri)
        err->url = xstrdup(http->uri);
    errorStoreAppend(http->entry, err);
}

static int clientCheckContentLength(request_t *r)
{
    // content_length is -1 when the header is missing, which differs from an explicit 0. A POST or
    // PUT without a length is refused, as its end could not be found, while one with length 0
    // passes. A GET or HEAD with a length above 0 passes only if request_entities is on.
    switch (r->method) {
    case METHOD_GET:
    case METHOD_HEAD:
        if (r->content_length > 0 && !Config.request_entities)
            return 0;
        return 1;
    case METHOD_POST:
    case METHOD_PUT:
        return r->content_length >= 0;
    default:
        return 1;
    }
}

static void clientSetKeepaliveFlag(clientHttpRequest *http)
{
    request_t *request = http->request;
    debug(33, 3)("clientSetKeepaliveFlag: http_ver = %d.%d\n", request->http_ver.major,
                 request->http_ver.minor);
    debug(33, 3)("clientSetKeepaliveFlag: method = %s\n", urlMethodName(request->method));
    // When persistent connections are allowed but the headers do not ask for one, the flag is left
    // as it is. clientEatRequestBody reads it later to choose between the next request and a
    // close.
    if (!Config.client_persistent_connections)
        request->flags.proxy_keepalive = 0;
    else if (httpMsgIsPersistent(&request->header))
        request->flags.proxy_keepalive = 1;
}

static int clientRequestBodyTooLarge(int64_t clen)
{
    // A limit of 0 or CONFIG_SIZE_NONE means no limit. A body of exactly the limit is accepted.
    if (Config.request_body_max_size == 0 || Config.request_body_max_size == CONFIG_SIZE_NONE)
        return 0;
    return clen > static_cast<int64_t>(Config.request_body_max_size);
}

// ---------------------------------------------------------------------------
// Reading

static void clientReadRequestLocked(int fd, ConnStateData *conn);

// After the end of input: whether what is buffered can never become a
// request. Complete requests waiting for their turn in the pipeline are
// not partial; they are answered one after the other.
static int clientHoldsPartialRequest(const ConnStateData *conn)
{
    // Assumes that no more bytes will come. If 100 bytes of body are due and 40 are buffered, the
    // body can never be completed. Otherwise the bytes behind the body are examined: white space
    // alone is no request, and other text counts as partial when the end of its headers is
    // missing.
    if (conn->in.offset < conn->body.size_left)
        return 1;
    const char *p = conn->in.buf + conn->body.size_left;
    const char *end = conn->in.buf + conn->in.offset;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
        p++;
    return p < end && mimeHeadersEnd(p, static_cast<size_t>(end - p)) == 0;
}

// The connection stays locked while its bytes are handled: a handler run
// from here may close it, which the checks on validity then see.
void clientReadRequest(int fd, void *data)
{
    ConnStateData *conn = static_cast<ConnStateData *>(data);
    cbdataLock(conn);
    clientReadRequestLocked(fd, conn);
    cbdataUnlock(conn);
}

// Reads once, then works through the buffer: first a waiting body reader gets its bytes, then
// complete requests are parsed and sent into the access check until input runs out, a body is
// pending or the pipeline is full. clientKeepaliveNextRequest calls this path too when bytes are
// already buffered, so it must cope with a read that brings nothing.
static void clientReadRequestLocked(int fd, ConnStateData *conn)
{
    if (fd_table[fd].type == FD_FILE)
        debug(33, 0)("clientReadRequest:WARNING: FD %d: TYPE= FD_FILE\n", fd);
    else
        debug(33, 4)("clientReadRequest: FD %d: reading request...\n", fd);
    // Armed again before anything else, so that the ways out below that keep the connection need
    // not remember it. CONNECT removes the handler again when the tunnel takes over.
    commSetSelect(fd, COMM_SELECT_READ, clientReadRequest, conn, 0);
    // One byte is kept for the NUL, so a buffer of 4096 is full at 4095. The first growth has to
    // copy: a pool block cannot go to xrealloc and must return to its pool. After that the buffer
    // is on the heap and in.size no longer equals CLIENT_REQ_BUF_SZ.
    if (conn->in.size - conn->in.offset - 1 == 0) {
        if (conn->in.size == CLIENT_REQ_BUF_SZ) {
            char *nb = static_cast<char *>(xmalloc(conn->in.size + CLIENT_REQ_BUF_SZ));
            memcpy(nb, conn->in.buf, conn->in.size);
            memFreeByType(conn->in.buf, MEM_CLIENT_REQ_BUF);
            conn->in.buf = nb;
        } else {
            conn->in.buf = static_cast<char *>(xrealloc(conn->in.buf, conn->in.size + CLIENT_REQ_BUF_SZ));
        }
        conn->in.size += CLIENT_REQ_BUF_SZ;
        debug(33, 2)("growing request buffer: offset=%ld size=%ld\n", (long)conn->in.offset,
                     (long)conn->in.size);
    }
    size_t room = conn->in.size - conn->in.offset - 1;
    // Cleared before the read and saved right after it, because the calls in between may change
    // errno before the test below looks at it.
    errno = 0;
    int size = fd_table[fd].read(conn->in.buf + conn->in.offset, static_cast<int>(room));
    int read_errno = errno;
    statCounter.syscalls.sock.reads++;
    if (size > 0) {
        kbCounterAdd(&statCounter.client_http.kbytes_in, (size_t)size);
        conn->in.offset += size;
        conn->in.buf[conn->in.offset] = '\0';
    } else if (size == 0) {
        // End of input with no request running and nothing buffered is the normal end of a
        // connection. With work outstanding the client may have closed just its sending side, and
        // half_closed_clients decides whether it still gets its answer.
        if (conn->chr == nullptr && conn->in.offset == 0) {
            debug(33, 4)("clientReadRequest: FD %d closed\n", fd);
            comm_close(fd);
            return;
        }
        if (!Config.half_closed_clients) {
            debug(33, 3)("clientReadRequest: FD %d aborted (half_closed_clients disabled)\n", fd);
            comm_close(fd);
            return;
        }
        debug(33, 5)("clientReadRequest: FD %d closed?\n", fd);
        // The flag stops clientReadDefer from judging by buffer space and makes it go by
        // defer.until. A socket at its end stays readable, so without the pause of a second the
        // loop would call this handler without rest. The flag is also what the check for partial
        // requests at the end goes by.
        fd_table[fd].flags |= FDE_SOCKET_EOF;
        conn->defer.n++;
        conn->defer.until = velko_curtime + 1;
        fdSetNote(fd, "half-closed");
    } else {
        // A would-block or interrupted read is no failure. Control goes on below, so bytes that
        // were buffered before are still handled.
        if (!clientIgnoreErrno(read_errno)) {
            debug(50, 2)("clientReadRequest: FD %d: %s\n", fd, errnoText());
            comm_close(fd);
            return;
        }
        if (conn->in.offset == 0)
            debug(50, 2)("clientReadRequest: FD %d: no data to process (%s)\n", fd, errnoText());
    }
    // A waiting body reader is served before the parse loop, because the first buffered bytes are
    // the rest of the current body. When that finishes the body, the loop can start on the next
    // request in the same pass.
    if (conn->in.offset > 0 && conn->body.callback != nullptr)
        clientProcessBody(conn);
    // the body callback may have closed the connection
    if (!cbdataValid(conn) || conn->in.buf == nullptr)
        return;

    // A new request is parsed only once the previous body is used up; otherwise body bytes would
    // be read as a request line. clientAccessCheck may change in.offset and size_left, so both are
    // tested on every turn.
    while (conn->in.offset > 0 && conn->body.size_left == 0) {
        // leading white space
        off_t skip = 0;
        // Blank lines and blanks between requests are dropped, such as an extra CRLF sent after a
        // POST body. They would otherwise be taken as the start of the next request line.
        while (skip < conn->in.offset && (conn->in.buf[skip] == ' ' || conn->in.buf[skip] == '\t' ||
                                          conn->in.buf[skip] == '\r' || conn->in.buf[skip] == '\n'))
            skip++;
        if (skip) {
            memmove(conn->in.buf, conn->in.buf + skip, conn->in.offset - skip);
            conn->in.offset -= skip;
            conn->in.buf[conn->in.offset] = '\0';
        }
        if (conn->in.offset == 0)
            break;
        int nrequests = 0;
        for (clientHttpRequest *h = conn->chr; h; h = h->next)
            nrequests++;
        // Without pipeline_prefetch one request is worked on at a time, with it two. Further input
        // stays in the buffer; the long pause set here is ended by clientKeepaliveNextRequest,
        // which resets defer.until when a request is done.
        if (nrequests >= (Config.pipeline_prefetch ? 2 : 1)) {
            debug(33, 3)("clientReadRequest: FD %d max concurrent requests reached\n", fd);
            debug(33, 5)("clientReadRequest: FD %d defering new request until one is done\n", fd);
            conn->defer.until = velko_curtime + 100;
            break;
        }
        if (nrequests == 0)
            fdSetNote(fd, "Reading next request");
        method_t method;
        int status;
        char *prefix = nullptr;
        size_t req_line_sz = 0;
        clientHttpRequest *http = parseHttpRequest(conn, &method, &status, &prefix, &req_line_sz);
        if (http == nullptr) {
            velko_assert(status == PARSE_INCOMPLETE);
            if (conn->in.offset >= static_cast<off_t>(Config.request_header_max_size)) {
                debug(33, 1)("Request header is too large (%d bytes)\n", (int)conn->in.offset);
                debug(33, 1)("Config 'request_header_max_size'= %ld bytes.\n",
                             (long)Config.request_header_max_size);
                http = parseHttpRequestAbort(conn, "error:request-too-large");
                clientAppendRequest(conn, http);
                // the rest of the input is never parsed
                conn->in.offset = 0;
                conn->in.buf[0] = '\0';
                clientEarlyError(http, METHOD_NONE, ERR_TOO_BIG, HTTP_REQUEST_ENTITY_TOO_LARGE, nullptr);
                return;
            }
            break;
        }
        char *rest_copy = nullptr;
        // The error page shows the header text the client sent. It is copied now, before the bytes
        // leave the buffer, and for invalid requests only.
        if (status == PARSE_INVALID)
            rest_copy = xstrdup(conn->in.buf);
        // the request's bytes leave the buffer
        size_t consumed = http->req_sz > static_cast<size_t>(conn->in.offset)
                              ? static_cast<size_t>(conn->in.offset)
                              : http->req_sz;
        // The rest moves to the front of the buffer so that the next request starts at its first
        // byte. For an invalid request req_sz equals in.offset, which leaves the buffer empty. The
        // request size is capped at in.offset first, so the subtraction cannot go below 0.
        conn->in.offset -= consumed;
        memmove(conn->in.buf, conn->in.buf + consumed, conn->in.offset);
        conn->in.buf[conn->in.offset] = '\0';
        debug(33, 5)("conn->in.offset = %d\n", (int)conn->in.offset);
        // From here connStateFree finds the request through the connection and frees it. It is
        // linked before any reply is started, since the steps below can run handlers.
        clientAppendRequest(conn, http);
        conn->nrequests++;
        // Replaces the shorter time-out for waiting on a request, which would otherwise close the
        // connection during a long transfer.
        commSetTimeout(fd, Config.client_lifetime, clientLifetimeTimeout, conn);
        if (status == PARSE_INVALID) {
            debug(33, 1)("clientReadRequest: FD %d Invalid Request\n", fd);
            http->log_type = LOG_TCP_DENIED;
            clientEarlyError(http, method, ERR_INVALID_REQ, HTTP_BAD_REQUEST, rest_copy);
            xfree(rest_copy);
            xfree(prefix);
            break;
        }
        request_t *request = urlParse(method, http->uri);
        if (request == nullptr) {
            debug(33, 5)("Invalid URL: %s\n", http->uri);
            clientEnsureLogUri(http);
            http->log_type = LOG_TCP_DENIED;
            clientEarlyError(http, method, ERR_INVALID_URL, HTTP_BAD_REQUEST, nullptr);
            xfree(prefix);
            break;
        }
        http->request = requestRetain(request);
        // req_line_sz ends before the line break, so the CR and the LF are stepped over here, in
        // the same way as parseHttpRequest does it.
        const char *hdr_start = prefix + req_line_sz;
        if (*hdr_start == '\r')
            hdr_start++;
        if (*hdr_start == '\n')
            hdr_start++;
        // after the request line's own LF, the block ends where the scan of
        // the whole request found its end (a bare CR ends the line otherwise)
        const char *hdr_end = prefix + http->req_sz;
        const int parsed = hdr_start > prefix && hdr_start[-1] == '\n' && hdr_start < hdr_end
                               ? requestParseFoundHeaderBlock(request, hdr_start, hdr_end)
                               : requestParseHeaderBlock(request, hdr_start, hdr_end);
        if (!parsed) {
            debug(33, 1)("Failed to parse request headers: %s\n%s\n", http->uri, prefix);
            clientEnsureLogUri(http);
            http->log_type = LOG_TCP_DENIED;
            clientEarlyError(http, method, ERR_INVALID_URL, HTTP_BAD_REQUEST, nullptr);
            xfree(prefix);
            break;
        }
        xfree(prefix);
        request->flags.accelerated = http->flags.accel;
        // Has to come before three later steps: the internal flag is copied to the request below,
        // the canonical URL is built from a host and port that may be rewritten here, and the log
        // form is taken from that URL.
        clientCheckInternal(http, request);
        // -1 stands for a missing header. clientCheckContentLength needs to tell that from a
        // length of 0.
        request->content_length = httpHeaderHasId(&request->header, HDR_CONTENT_LENGTH)
                                      ? httpHeaderSizeValue(&request->header, HDR_CONTENT_LENGTH)
                                      : -1;
        request->flags.internal = http->flags.internal;
        // the log form of the parsed URL; the key's form is made first, the
        // log form is taken from it
        urlCanonicalOf(request);
        const char *log_form = urlCanonicalForLog(request);
        xfree(http->log_uri);
        // that form holds no control byte: only a login's password may be left to mask
        http->log_uri = strchr(log_form, '@') ? clientLogUri(log_form) : xstrdupN(log_form, MAX_URL);
        request->client_addr = conn->peer.sin_addr;
        request->my_addr = conn->me.sin_addr;
        request->my_port = ntohs(conn->me.sin_port);
        request->http_ver = http->http_ver;
        // A body sent with Transfer-Encoding has no length that this code could count, so its end
        // and the start of the next request are unknown. The request is refused and keep-alive is
        // turned off, so the connection is not reused.
        if (!urlMethodFitsProtocol(request) ||
            httpHeaderHasId(&request->header, HDR_TRANSFER_ENCODING)) {
            http->log_type = LOG_TCP_DENIED;
            clientEarlyError(http, method, ERR_UNSUP_REQ, HTTP_NOT_IMPLEMENTED, nullptr);
            request->flags.proxy_keepalive = 0;
            break;
        }
        if (!clientCheckContentLength(request)) {
            http->log_type = LOG_TCP_DENIED;
            clientEarlyError(http, method, ERR_INVALID_REQ, HTTP_LENGTH_REQUIRED, nullptr);
            break;
        }
        clientSetKeepaliveFlag(http);
        // Sets up the body before the request goes on: size_left counts what is still to come, and
        // the reader fields let a server side fetch it. The lock belongs to body_reader_data;
        // clientProcessBody gives it back with the last byte, or clientReadBody when the reader is
        // cancelled. Nothing is set up for a body of length 0.
        if (request->content_length > 0) {
            conn->body.size_left = request->content_length;
            request->body_reader = clientReadBody;
            request->body_reader_data = conn;
            cbdataLock(conn);
            // Tested after size_left is set, so the bytes of a refused body still count as body:
            // the parse loop does not take them for a request, and clientEatRequestBody can
            // discard them.
            if (clientRequestBodyTooLarge(request->content_length)) {
                http->log_type = LOG_TCP_DENIED;
                clientEarlyError(http, method, ERR_TOO_BIG, HTTP_REQUEST_ENTITY_TOO_LARGE, nullptr);
                break;
            }
        }
        if (request->method == METHOD_CONNECT) {
            // the tunnel takes the connection over
            commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
            clientAccessCheck(http);
            break;
        }
        clientAccessCheck(http);
        // The access check can answer at once and run the request a long way, even to a close of
        // the connection. The lock held by clientReadRequest keeps the record readable for this
        // test.
        if (!cbdataValid(conn) || conn->in.buf == nullptr)
            return;
    }
    if (!cbdataValid(conn) || conn->in.buf == nullptr)
        return;
    // After the end of input an unfinished request or body can never be completed, so the
    // connection is closed. Complete requests that wait in the buffer keep it open.
    if ((fd_table[fd].flags & FDE_SOCKET_EOF) && clientHoldsPartialRequest(conn)) {
        debug(33, 3)("clientReadRequest: FD %d aborted, partial request\n", fd);
        comm_close(fd);
    }
}

// ---------------------------------------------------------------------------
// Request bodies

void clientReadBody(request_t *request, char *buf, ssize_t size, CBCB *callback, void *cbdata)
{
    // Asks for the next piece of a request's body. The callback is called once with the number of
    // bytes: at once if some are buffered, otherwise from clientReadRequestLocked after a later
    // read. A size of 0 means that the body is finished, -1 that it was aborted. A null callback
    // cancels the reading instead.
    ConnStateData *conn = static_cast<ConnStateData *>(request->body_reader_data);
    if (callback == nullptr) {
        // Done while body_reader_data is still set, because clientAbortBody finds the connection
        // through it. The unlock below then ends the lock taken when the body was set up.
        clientAbortBody(request);
        // the request no longer reads a body from this connection
        request->body_reader = nullptr;
        request->body_reader_data = nullptr;
        if (conn)
            cbdataUnlock(conn);
        return;
    }
    // clientProcessBody clears body_reader_data with the last byte, so a reader that asks once
    // more arrives here and is told of the end with size 0.
    if (conn == nullptr) {
        debug(33, 5)("clientReadBody: no body to read, request=%p\n", (void *)request);
        callback(buf, 0, cbdata);
        return;
    }
    velko_assert(cbdataValid(conn));
    debug(33, 2)("clientReadBody: start fd=%d body_size=%lu in.offset=%ld cb=%p req=%p\n", conn->fd,
                 (unsigned long)conn->body.size_left, (long)conn->in.offset, (void *)callback,
                 (void *)request);
    conn->body.callback = callback;
    conn->body.cbdata = cbdata;
    // The reader's data and the request are held for as long as the callback waits. Three places
    // end the wait and must release both: clientProcessBody, clientAbortBody and connStateFree.
    cbdataLock(cbdata);
    conn->body.buf = buf;
    conn->body.bufsize = size > 0 ? static_cast<size_t>(size) : 0;
    conn->body.request = requestRetain(request);
    clientProcessBody(conn);
}

// Hands buffered bytes to the waiting reader. The reader's fields are copied to locals and cleared
// before the callback runs, because the callback may register the next read at once; clearing them
// afterwards would wipe that new registration.
static void clientProcessBody(ConnStateData *conn)
{
    CBCB *callback = conn->body.callback;
    void *cbdata = conn->body.cbdata;
    char *buf = conn->body.buf;
    request_t *request = conn->body.request;
    debug(33, 2)("clientProcessBody: start fd=%d body_size=%lu in.offset=%ld cb=%p req=%p\n",
                 conn->fd, (unsigned long)conn->body.size_left, (long)conn->in.offset,
                 (void *)callback, (void *)request);
    // With nothing buffered the reader stays registered, and the next read from the socket leads
    // back here.
    if (conn->in.offset == 0)
        return;
    velko_assert(callback && request);
    // The reader's owner is gone while the body is unfinished, so the connection is closed;
    // connStateFree then releases the lock and the request reference, which are still registered.
    if (!cbdataValid(cbdata)) {
        comm_close(conn->fd);
        return;
    }
    // The piece is the smallest of what is buffered, what is left of the body and the room
    // offered. With 5000 bytes buffered, 3000 left and room for 2048, 2048 are taken; 952 are then
    // left of the body and 2952 in the buffer. A null buffer with size 0 sets no limit of its own.
    int64_t size = conn->in.offset;
    if (size > conn->body.size_left)
        size = conn->body.size_left;
    if ((buf || conn->body.bufsize) && size > static_cast<int64_t>(conn->body.bufsize))
        size = static_cast<int64_t>(conn->body.bufsize);
    // Without a buffer the bytes are still counted and removed, just not copied.
    // clientEatRequestBody uses this to throw a body away.
    if (buf)
        memcpy(buf, conn->in.buf, static_cast<size_t>(size));
    conn->body.size_left -= size;
    conn->in.offset -= size;
    if (conn->in.offset > 0)
        memmove(conn->in.buf, conn->in.buf + size, conn->in.offset);
    conn->in.buf[conn->in.offset] = '\0';
    // The body is complete, so the request lets go of the connection and of the lock that went
    // with body_reader_data. When a body is being discarded the field may already be null, and
    // there is then no lock to return.
    if (conn->body.size_left <= 0 && request->body_reader_data) {
        request->body_reader = nullptr;
        if (request->body_reader_data)
            cbdataUnlock(request->body_reader_data);
        request->body_reader_data = nullptr;
    }
    conn->body.callback = nullptr;
    conn->body.buf = nullptr;
    conn->body.bufsize = 0;
    conn->body.request = nullptr;
    conn->body.cbdata = nullptr;
    request->flags.body_sent = 1;
    // The reader's data is unlocked and the request released only after the callback, so both
    // outlive it even if the callback drops the last other reference. The request is also still
    // named in the debug line before its release.
    callback(buf, static_cast<ssize_t>(size), cbdata);
    cbdataUnlock(cbdata);
    debug(33, 2)("clientProcessBody: end fd=%d size=%d body_size=%lu in.offset=%ld cb=%p req=%p\n",
                 conn->fd, (int)size, (unsigned long)conn->body.size_left, (long)conn->in.offset,
                 (void *)callback, (void *)request);
    requestRelease(request);
}

// Ends a pending read by calling the reader with -1. Nothing happens unless a read is waiting for
// this very request, so another request's reader on the same connection is left alone. size_left
// is not changed: the rest of the body is still due on the connection.
void clientAbortBody(request_t *request)
{
    ConnStateData *conn = static_cast<ConnStateData *>(request->body_reader_data);
    if (conn == nullptr || !cbdataValid(conn) || conn->body.callback == nullptr ||
        conn->body.request != request)
        return;
    CBCB *callback = conn->body.callback;
    void *cbdata = conn->body.cbdata;
    char *buf = conn->body.buf;
    conn->body.callback = nullptr;
    conn->body.cbdata = nullptr;
    conn->body.buf = nullptr;
    conn->body.request = nullptr;
    requestRelease(request);
    // A reader whose data is no longer valid must not be called. Its lock is given back in both
    // cases.
    if (cbdataValid(cbdata))
        callback(buf, -1, cbdata);
    else
        debug(33, 1)("NOTICE: A request body was aborted with cancelled callback: %p, possible memory leak\n",
                     (void *)callback);
    cbdataUnlock(cbdata);
}

static void clientEatRequestBodyHandler(char *buf, ssize_t size, void *data);

// Reads the rest of a body nobody wants, then goes on with the connection.
// The request's own reader is gone by now (the reply's end aborted it), so
// the connection is read here directly: the next request starts only
// after the body's last byte.
void clientEatRequestBody(clientHttpRequest *http)
{
    // Works in rounds: while body bytes are due it registers a discarding reader, and that
    // reader's handler calls back here after each piece. When size_left reaches 0 the connection
    // goes on to the next request or is closed, depending on proxy_keepalive.
    ConnStateData *conn = http->conn;
    request_t *request = http->request;
    if (conn->body.size_left > 0) {
        velko_assert(conn->body.callback == nullptr);
        conn->body.callback = clientEatRequestBodyHandler;
        conn->body.cbdata = http;
        cbdataLock(http);
        // The null buffer makes clientProcessBody drop the bytes, at most CLIENT_BODY_DISCARD_SZ
        // at a time. If none are buffered, the reader stays registered and the socket handler
        // continues the work.
        conn->body.buf = nullptr;
        conn->body.bufsize = CLIENT_BODY_DISCARD_SZ;
        conn->body.request = requestRetain(request);
        // the handler may close the connection before processing returns
        cbdataLock(conn);
        clientProcessBody(conn);
        cbdataUnlock(conn);
        return;
    }
    if (request->flags.proxy_keepalive) {
        debug(33, 5)("clientWriteComplete: FD %d Keeping Alive\n", conn->fd);
        clientKeepaliveNextRequest(http);
    } else {
        comm_close(conn->fd);
    }
}

static void clientEatRequestBodyHandler(char *buf, ssize_t size, void *data)
{
    (void)buf;
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    // A negative size reports an abort, and an invalid request has been freed; in neither case is
    // there anything to go on with. An empty piece with body still due also stops here, since
    // calling on would go round without progress.
    if (size < 0 || !cbdataValid(http))
        return;
    if (size == 0 && http->conn->body.size_left > 0)
        return;
    clientEatRequestBody(http);
}

// ---------------------------------------------------------------------------
// Next request on a kept connection

void clientKeepaliveNextRequest(clientHttpRequest *http)
{
    // The connection is fetched first because httpRequestFree ends the request passed in. After
    // that conn->chr is the next pipelined request, or null.
    ConnStateData *conn = http->conn;
    debug(33, 3)("clientKeepaliveNextRequest: FD %d\n", conn->fd);
    if (fd_table[conn->fd].type == FD_FILE)
        debug(33, 0)("clientKeepaliveNextRequest:WARNING: FD %d: TYPE= FD_FILE\n", conn->fd);
    // Ends the pause that the parse loop sets when the pipeline is full, as there is now room for
    // another request.
    conn->defer.until = 0;
    httpRequestFree(http);
    http = conn->chr;
    if (http == nullptr) {
        debug(33, 5)("clientKeepaliveNextRequest: FD %d reading next req\n", conn->fd);
        fdSetNote(conn->fd, "Waiting for next request");
        commSetTimeout(conn->fd, Config.persistent_request_timeout, requestTimeout, conn);
        // Bytes already buffered are parsed at once. With none, the client
        // is still taking in the reply just written: a read now finds
        // nothing, so the read waits for the socket to say there is more.
        if (conn->in.offset > 0)
            clientReadRequest(conn->fd, conn);
        else
            commSetSelect(conn->fd, COMM_SELECT_READ, clientReadRequest, conn, 0);
        return;
    }
    StoreEntry *entry = http->entry;
    // The next request has no entry yet, for example while its access check is still running. Its
    // own steps create the entry and start the copy later, so there is nothing to push here.
    if (entry == nullptr)
        return;
    debug(33, 2)("clientKeepaliveNextRequest: FD %d Sending next\n", conn->fd);
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED))
        debug(33, 0)("clientKeepaliveNextRequest: ENTRY_ABORTED\n");
    // If a store callback is already registered, the reply will move on without help. Otherwise
    // nothing would wake this request, so the copy is started from the offset it has reached.
    if (!storeClientHasCallback(http->sc, entry)) {
        storeClientCopy(http->sc, entry, http->out.offset, http->out.offset, CLIENT_SOCK_SZ,
                        static_cast<char *>(memAllocByType(MEM_CLIENT_SOCK_BUF)), clientSendMoreData, http);
    }
}

// ---------------------------------------------------------------------------
// Access check, redirector, header interpretation

static aclCheck_t *clientAclChecklistCreate(const acl_access *acl, const clientHttpRequest *http)
{
    // Builds a checklist for a check that may finish later. The connection is locked because the
    // checklist keeps a pointer to it while it waits, for instance on a lookup. An empty rfc931 is
    // passed as null, meaning that no user name is known.
    ConnStateData *conn = http->conn;
    aclCheck_t *ch = aclChecklistNew(acl, http->request, conn->rfc931[0] ? conn->rfc931 : nullptr);
    ch->conn = conn;
    cbdataLock(conn);
    return ch;
}

static int clientAccelOnlyDenied(clientHttpRequest *http)
{
    // Applies when the proxy serves as an accelerator and proxy requests are not enabled beside
    // it. Cache manager and PURGE requests are let through to http_access, since they address the
    // cache itself and come in proxy form.
    if (!Config2.Accel.on)
        return 0;
    if (Config.httpd_accel_with_proxy)
        return 0;
    if (http->flags.accel)
        return 0;
    if (http->request->protocol == PROTO_CACHE_OBJECT)
        return 0;
    if (http->request->method == METHOD_PURGE)
        return 0;
    return 1;
}

void clientAccessCheck(clientHttpRequest *http)
{
    if (clientAccelOnlyDenied(http)) {
        debug(33, 1)("clientAccessCheck: proxy request denied in accel_only mode\n");
        // AclMatchedName is a global that may still hold the name from an earlier request's check.
        // Left in place, it would choose a wrong deny page or ask for authentication.
        AclMatchedName = nullptr;
        clientAccessCheckDone(ACL_ANSWER_DENIED, http);
        return;
    }
    http->acl_checklist = clientAclChecklistCreate(Config.http_access, http);
    aclCheckNonBlocking(http->acl_checklist, clientAccessCheckDone, http);
}

// Decides in this order: an allowed request that a blocking rule caught gets an error page, any
// other allowed one goes to the redirector, and the rest are denied with either an authentication
// challenge or a plain refusal.
static void clientAccessCheckDone(int answer, void *data)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    debug(33, 2)("The request %s %s is %s, because it matched '%s'\n",
                 urlMethodName(http->request->method), http->uri,
                 answer == ACL_ANSWER_ALLOWED ? "ALLOWED" : "DENIED",
                 AclMatchedName ? AclMatchedName : "NO ACL's");
    http->acl_checklist = nullptr;
    // Credentials tied to the connection go before those of the single request, as some schemes
    // authenticate the connection as a whole.
    auth_user_request *attempt =
        http->conn->auth_user_request ? http->conn->auth_user_request : http->request->auth_user_request;
    const char *proxy_auth_msg = authenticateRequestMessage(attempt);
    if (answer == ACL_ANSWER_ALLOWED && AclBlockedAcl != nullptr) {
        debug(33, 2)("The request is blocked by rule '%s'\n", AclBlockedAcl->name);
        int page_id = aclFindDenyInfoPage(Config.blocking_info, AclBlockedAcl->name);
        if (page_id < 0)
            page_id = ERR_ACCESS_DENIED;
        http->log_type = LOG_TAG_NONE;
        clientCreateStoreEntry(http, http->request->method, null_request_flags);
        clientErrorIntoEntry(http, page_id, HTTP_FORBIDDEN, http->request, attempt);
        return;
    }
    if (answer == ACL_ANSWER_ALLOWED) {
        // usually the URL is its canonical form already
        const char *canonical = urlCanonicalOf(http->request);
        if (!http->uri || strcmp(http->uri, canonical) != 0) {
            xfree(http->uri);
            http->uri = xstrdup(canonical);
        }
        // redirect_state goes from 0 to 1 here and to 2 in clientRedirectDone. The assertions on
        // it make sure that a request passes the redirector once.
        velko_assert(http->redirect_state == 0);
        http->redirect_state = 1;
        clientRedirectStart(http);
        return;
    }
    // A challenge is due when the check says so itself, or when the ACL that matched is one on
    // proxy authentication: such a denial may end once the client sends other credentials.
    int require_auth = answer == ACL_ANSWER_AUTH_REQUIRED ||
                       (AclMatchedName && aclIsProxyAuthName(AclMatchedName));
    debug(33, 5)("Access Denied: %s\n", http->uri);
    debug(33, 5)("AclMatchedName = %s\n", AclMatchedName ? AclMatchedName : "<null>");
    debug(33, 5)("Proxy Auth Message = %s\n", proxy_auth_msg ? proxy_auth_msg : "<null>");
    // A negative page number means that no deny_info page is configured for this ACL, and a
    // built-in page is chosen below.
    int page_id = AclMatchedName ? aclFindDenyInfoPage(Config.deny_info, AclMatchedName) : -1;
    // Set before the entry is created, because clientCreateStoreEntry leaves denied requests out
    // of the delay pools by this value.
    http->log_type = LOG_TCP_DENIED;
    clientCreateStoreEntry(http, http->request->method, null_request_flags);
    int status;
    if (require_auth) {
        // the challenge itself comes with authentication
        status = http->flags.accel ? HTTP_UNAUTHORIZED : HTTP_PROXY_AUTHENTICATION_REQUIRED;
        if (page_id < 0)
            page_id = ERR_CACHE_ACCESS_DENIED;
    } else {
        status = HTTP_FORBIDDEN;
        if (page_id < 0)
            page_id = ERR_ACCESS_DENIED;
    }
    clientErrorIntoEntry(http, page_id, status, http->request, attempt);
}

static void clientRedirectStart(clientHttpRequest *http)
{
    debug(33, 5)("clientRedirectStart: '%s'\n", http->uri);
    // All routes end in clientRedirectDone. Without a program, or when redirector_access does not
    // allow the request, it is called with null, which keeps the URL; otherwise the program's
    // answer is passed to it.
    if (Config.redirect_program == nullptr) {
        clientRedirectDone(http, nullptr);
        return;
    }
    if (Config.redirector_access) {
        http->acl_checklist = clientAclChecklistCreate(Config.redirector_access, http);
        aclCheckNonBlocking(http->acl_checklist, clientRedirectCheckDone, http);
        return;
    }
    redirectStart(http, clientRedirectDone, http);
}

static void clientRedirectCheckDone(int answer, void *data)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    http->acl_checklist = nullptr;
    if (answer == ACL_ANSWER_ALLOWED)
        redirectStart(http, clientRedirectDone, http);
    else
        clientRedirectDone(http, nullptr);
}

// Takes the redirector's answer. A status and a colon in front of a URL, as in 302:URL, is stored
// so that clientProcessMiss sends that redirect to the client; an answer that is a URL by itself
// replaces the request. With null, an equal URL or one that does not parse, the old request goes
// on.
static void clientRedirectDone(void *data, char *result)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    request_t *new_request = nullptr;
    request_t *old_request = http->request;
    debug(33, 5)("clientRedirectDone: '%s' result=%s\n", http->uri, result ? result : "NULL");
    velko_assert(http->redirect_state == 1);
    http->redirect_state = 2;
    if (result) {
        int status = atoi(result);
        if (status == 301 || status == 302 || status == 303 || status == 307) {
            char *t = strchr(result, ':');
            if (t) {
                http->redirect.status = status;
                xfree(http->redirect.location);
                http->redirect.location = xstrdup(t + 1);
            } else {
                debug(33, 1)("clientRedirectDone: bad input: %s\n", result);
            }
        }
        if (strcmp(result, http->uri) != 0)
            new_request = urlParse(old_request->method, result);
    }
    if (new_request) {
        xfree(http->uri);
        http->uri = xstrdup(urlCanonicalOf(new_request));
        new_request->http_ver = old_request->http_ver;
        // The new request comes from the URL alone, so the client's headers, addresses, version,
        // length and keep-alive choice are carried over one by one. A request field that later
        // steps depend on has to be added here as well.
        httpHeaderAppendAll(&new_request->header, &old_request->header);
        new_request->client_addr = old_request->client_addr;
        new_request->my_addr = old_request->my_addr;
        new_request->my_port = old_request->my_port;
        new_request->flags.redirected = 1;
        // The body reader moves together with the connection lock it stands for. The old fields
        // are set to null so that the lock has one holder and is returned once.
        new_request->body_reader = old_request->body_reader;
        new_request->body_reader_data = old_request->body_reader_data;
        old_request->body_reader = nullptr;
        old_request->body_reader_data = nullptr;
        new_request->content_length = old_request->content_length;
        new_request->flags.proxy_keepalive = old_request->flags.proxy_keepalive;
        requestRelease(old_request);
        http->request = requestRetain(new_request);
    }
    // Run after the redirector, because the results depend on the final host, URL and protocol,
    // not on those the client sent.
    clientInterpretRequestHeaders(http);
    fdSetNote(http->conn->fd, http->uri);
    clientCheckNoCache(http);
}

static int clientGopherNoCache(const request_t *r)
{
    // In Gopher's item types 7 is a search, 2 a phone-book query, and 8 and T are terminal
    // sessions. Their results are not fixed documents, so they are neither cached nor fetched
    // through neighbours.
    char type;
    gopherParseRequest(r, &type, nullptr);
    return type == '2' || type == '7' || type == '8' || type == 'T';
}

// An accelerated request fetched from the one backend while its URL names
// another host: with proxy requests served too, one for that URL would be
// answered with the backend's reply, and this one with that host's.
static int clientAccelFetchesElsewhere(const request_t *req)
{
    if (!req->flags.accelerated || !Config.httpd_accel_single_host || !Config.httpd_accel_host ||
        !Config.httpd_accel_with_proxy)
        return 0;
    return strcasecmp(req->host, Config.httpd_accel_host) != 0 || req->port != Config.httpd_accel_port;
}

int clientCachable(clientHttpRequest *http)
{
    request_t *req = http->request;
    method_t method = req->method;
    // The key holds no body: a reply made for one would answer requests
    // without it.
    if (req->content_length > 0)
        return 0;
    if (clientAccelFetchesElsewhere(req))
        return 0;
    // For HTTP the method alone decides from here on. The tests below serve the other protocols,
    // where most methods pass and particular ones are excluded.
    if (req->protocol == PROTO_HTTP)
        return method == METHOD_GET || method == METHOD_HEAD;
    if (req->protocol == PROTO_WAIS)
        return 0;
    if (method == METHOD_CONNECT || method == METHOD_TRACE || method == METHOD_POST ||
        method == METHOD_PUT)
        return 0;
    if (req->protocol == PROTO_GOPHER)
        return !clientGopherNoCache(req);
    if (req->protocol == PROTO_CACHE_OBJECT)
        return 0;
    return 1;
}

int clientHierarchical(clientHttpRequest *http)
{
    // Decides whether neighbour caches may be asked for this request; 0 sends it past them. The
    // order matters: TRACE is accepted before the test that rejects every method but GET.
    request_t *request = http->request;
    method_t method = request->method;
    if (request->flags.ims && !neighbors_do_private_keys)
        return 0;
    if (request->flags.auth)
        return 0;
    if (method == METHOD_TRACE)
        return 1;
    if (method != METHOD_GET)
        return 0;
    // The configured words are matched anywhere in the URL, so an entry "cgi" also excludes a host
    // or path that merely contains those letters.
    for (wordlist *p = Config.hierarchy_stoplist; p; p = p->next)
        if (p->key && strstr(http->uri, p->key))
            return 0;
    // The request has been through this proxy before. Asking neighbours again could keep it going
    // round.
    if (request->flags.loopdetect)
        return 0;
    if (request->protocol == PROTO_HTTP)
        return 1;
    if (request->protocol == PROTO_GOPHER)
        return !clientGopherNoCache(request);
    if (request->protocol == PROTO_WAIS)
        return 0;
    if (request->protocol == PROTO_CACHE_OBJECT)
        return 0;
    return 1;
}

void clientInterpretRequestHeaders(clientHttpRequest *http)
{
    // Turns header fields into the flags that later steps go by. It works on http->request as it
    // stands after the redirector. The cachable and hierarchical flags are set last, since the
    // functions behind them read the content length, range, authentication, IMS and loop results.
    request_t *request = http->request;
    const HttpHeader *req_hdr = &request->header;
    int no_cache = 0;
    // -1 means that the client gave no length with its date. modifiedSince then compares the dates
    // alone.
    request->imslen = -1;
    request->ims = httpHeaderTimeValue(req_hdr, HDR_IF_MODIFIED_SINCE);
    if (request->ims > 0)
        request->flags.ims = 1;
    if (httpHeaderHasId(req_hdr, HDR_PRAGMA)) {
        String s = httpHeaderJoinedList(req_hdr, HDR_PRAGMA);
        if (strListContains(&s, "no-cache", ','))
            no_cache++;
        stringFree(&s);
    }
    if (request->cache_control)
        httpHdrCcDelete(request->cache_control);
    request->cache_control = httpHeaderCacheControl(req_hdr);
    if (request->cache_control && httpHdrCcHas(request->cache_control, CC_NO_CACHE))
        no_cache++;
    // These browser versions send a conditional request for a reload, without a no-cache field.
    // With ie_refresh on, an accelerated request of that kind is treated as a reload.
    if (Config.ie_refresh && http->flags.accel && request->flags.ims) {
        const char *ua = httpHeaderFirstString(req_hdr, HDR_USER_AGENT);
        if (ua && (strstr(ua, "MSIE 5.01") || strstr(ua, "MSIE 5.0") || strstr(ua, "MSIE 4.") ||
                   strstr(ua, "MSIE 3.")))
            no_cache++;
    }
    if (no_cache) {
        // A reload is either taken at its word with nocache, which skips the cached copy, or
        // softened with nocache_hack, which leaves the copy in play for revalidation. The address
        // of the weak variable is tested first, because it is null when nothing defines the
        // variable and reading it would crash.
        if (Config.reload_into_ims || (&refresh_nocache_hack && refresh_nocache_hack))
            request->flags.nocache_hack = 1;
        else
            request->flags.nocache = 1;
    }
    if (request->method == METHOD_GET) {
        if (request->range)
            httpHdrRangeDelete(request->range);
        request->range = httpHeaderRange(req_hdr);
        if (request->range)
            request->flags.range = 1;
    }
    if (httpHeaderHasId(req_hdr, HDR_AUTHORIZATION) || request->login[0] != '\0')
        request->flags.auth = 1;
    if (httpHeaderHasId(req_hdr, HDR_VIA)) {
        String s = httpHeaderJoinedList(req_hdr, HDR_VIA);
        // This proxy's own tag in the Via list shows that the request has already passed through
        // it. The empty tag is excluded because strstr finds an empty string in any text, which
        // would flag every request that has a Via.
        if (s.buf && cacheIdentityLoopTag[0] && strstr(s.buf, cacheIdentityLoopTag)) {
            debug(33, 1)("WARNING: Forwarding loop detected for:\n");
            MemBuf mb;
            memBufDefInit(&mb);
            Packer p;
            packerBindMemBuf(&p, &mb);
            requestPackTo(request, &p);
            packerRelease(&p);
            debug(33, 1)("%s\n", mb.buf ? mb.buf : "");
            memBufClean(&mb);
            request->flags.loopdetect = 1;
        }
        stringFree(&s);
    }
    if (request->method == METHOD_TRACE) {
        // -1 means no limit was sent. Only the value 0 makes clientProcessRequest answer the TRACE
        // itself.
        request->max_forwards = httpHeaderHasId(req_hdr, HDR_MAX_FORWARDS)
                                    ? httpHeaderIntValue(req_hdr, HDR_MAX_FORWARDS)
                                    : -1;
    }
    request->flags.cachable = clientCachable(http);
    request->flags.hierarchical = clientHierarchical(http);
    debug(33, 5)("clientInterpretRequestHeaders: REQ_NOCACHE = %s\n",
                 request->flags.nocache ? "SET" : "NOT SET");
    debug(33, 5)("clientInterpretRequestHeaders: REQ_CACHABLE = %s\n",
                 request->flags.cachable ? "SET" : "NOT SET");
    debug(33, 5)("clientInterpretRequestHeaders: REQ_HIERARCHICAL = %s\n",
                 request->flags.hierarchical ? "SET" : "NOT SET");
}

static void clientCheckNoCache(clientHttpRequest *http)
{
    // The list is asked only for requests that are still cachable; its answer can take that away
    // but cannot grant it.
    if (Config.no_cache && http->request->flags.cachable) {
        http->acl_checklist = clientAclChecklistCreate(Config.no_cache, http);
        aclCheckNonBlocking(http->acl_checklist, clientCheckNoCacheDone, http);
    } else {
        clientProcessRequest(http);
    }
}

static void clientCheckNoCacheDone(int answer, void *data)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    // An allowed answer keeps the request cachable and any other answer makes it uncachable, so
    // the deny rules of the no_cache list name what is not to be cached.
    http->request->flags.cachable = answer == ACL_ANSWER_ALLOWED;
    http->acl_checklist = nullptr;
    clientProcessRequest(http);
}

// ---------------------------------------------------------------------------
// Dispatch

int clientOnlyIfCached(clientHttpRequest *http)
{
    const request_t *r = http->request;
    velko_assert(r != nullptr);
    return r->cache_control && httpHdrCcHas(r->cache_control, CC_ONLY_IF_CACHED);
}

static void clientTraceReply(clientHttpRequest *http)
{
    // Answers a TRACE here by sending the request back as a text/plain body. The length is worked
    // out in advance with requestPrefixLength, and requestStoreAppend writes the body itself.
    request_t *r = http->request;
    http->log_type = LOG_TCP_HIT;
    StoreEntry *e = clientCreateStoreEntry(http, r->method, null_request_flags);
    storeReleaseRequest(e);
    // Buffering holds back the waiting store client until header and body are both in the entry.
    // hdr_sz must be read from inmem_hi between the two appends; after the body it would count the
    // body too.
    storeBeginBuffering(e);
    HttpReply *rep = httpReplyNew();
    http_version_t ver = {1, 0};
    httpReplyFillHeaders(rep, ver, HTTP_OK, nullptr, "text/plain", requestPrefixLength(r), 0,
                         velko_curtime);
    httpReplyStoreAppend(rep, e);
    // the packed header is what the entry holds so far
    rep->hdr_sz = e->mem_obj->inmem_hi;
    httpReplyTakeOver(e->mem_obj->reply, rep);
    requestStoreAppend(r, e);
    storeEndBuffering(e);
    storeComplete(e);
}

// The dispatcher after all checks. It is also entered a second time for one request: when
// clientCacheHit finds that another variant is needed, it drops the entry and calls this again
// with the Vary mark set on the request.
void clientProcessRequest(clientHttpRequest *http)
{
    const char *url = http->uri;
    request_t *r = http->request;
    debug(33, 4)("clientProcessRequest: %s '%s'\n", urlMethodName(r->method), url);
    if (r->method == METHOD_CONNECT) {
        http->log_type = LOG_TCP_MISS;
        // A tunnel has no store entry. It is given the places for the byte count and the status
        // code so that the access log can still report them.
        sslStart(http, &http->out.size, &http->al.http.code);
        return;
    }
    if (r->method == METHOD_PURGE) {
        clientPurgeRequest(http);
        return;
    }
    if (r->method == METHOD_TRACE) {
        if (r->max_forwards == 0) {
            clientTraceReply(http);
            return;
        }
        http->log_type = LOG_TCP_MISS;
    } else {
        http->log_type = clientProcessRequest2(http);
    }
    debug(33, 4)("clientProcessRequest: %s for '%s'\n", log_tags[http->log_type], http->uri);
    http->out.offset = 0;
    // A found entry is locked and given a store client before it is read; clientDropEntry undoes
    // both. The copy brings the headers to clientCacheHit, which decides whether the hit holds up,
    // so LOG_TCP_HIT is provisional here.
    if (http->entry != nullptr) {
        storeLockObject(http->entry);
        storeEnsureMemObject(http->entry, http->uri, http->log_uri);
        http->entry->mem_obj->method = r->method;
        http->sc = storeClientAttach(http->entry, http);
        delaySetStoreClientId(http->sc, delayClient(http));
        storeClientCopy(http->sc, http->entry, http->out.offset, http->out.offset, CLIENT_SOCK_SZ,
                        static_cast<char *>(memAllocByType(MEM_CLIENT_SOCK_BUF)), clientCacheHit, http);
    } else {
        clientProcessMiss(http);
    }
}

// Looks up the cached entry and returns the log type. http->entry stays set only together with
// LOG_TCP_HIT; every path that returns a miss leaves it null, which is how the caller tells the
// two apart. The entry is not locked yet, so dropping the pointer is enough.
static int clientProcessRequest2(clientHttpRequest *http)
{
    request_t *r = http->request;
    StoreEntry *e = nullptr;
    // Internal objects are looked up even when the request is not cachable, since the store is
    // where they are kept.
    if (r->flags.cachable || r->flags.internal)
        e = http->entry = storeGetPublicForRequest(r);
    else
        e = http->entry = nullptr;
    // A reload by the user also expires the host's cached address, so a server that has moved can
    // be found.
    if (r->flags.nocache || r->flags.nocache_hack)
        ipcacheExpireName(r->host);
    if (e == nullptr) {
        debug(33, 3)("clientProcessRequest2: storeGet() MISS\n");
        return LOG_TCP_MISS;
    }
    // In offline mode whatever is cached is used. This stands before the tests for validity,
    // reload and ranges, so none of them can cause a fetch.
    if (Config.offline_mode) {
        debug(33, 3)("clientProcessRequest2: offline HIT\n");
        return LOG_TCP_HIT;
    }
    // The redirector asked for a redirect to be sent. It is produced on the miss path, so a cached
    // copy must not answer first.
    if (http->redirect.status) {
        http->entry = nullptr;
        return LOG_TCP_MISS;
    }
    if (!storeEntryValidToSend(e)) {
        debug(33, 3)("clientProcessRequest2: !storeEntryValidToSend MISS\n");
        http->entry = nullptr;
        return LOG_TCP_MISS;
    }
    // Special entries are accepted before the reload test: there is no server to fetch them from
    // again, so no-cache cannot turn them into a miss.
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
        debug(33, 3)("clientProcessRequest2: ENTRY_SPECIAL HIT\n");
        return LOG_TCP_HIT;
    }
    if (r->flags.nocache) {
        debug(33, 3)("clientProcessRequest2: no-cache REFRESH MISS\n");
        http->entry = nullptr;
        return LOG_TCP_CLIENT_REFRESH_MISS;
    }
    if (r->flags.range) {
        if (httpHdrRangeWillBeComplex(r->range)) {
            debug(33, 3)("clientProcessRequest2: complex range MISS\n");
            http->entry = nullptr;
            return LOG_TCP_MISS;
        }
        // The entry is still being fetched and the range starts beyond what has arrived. With
        // 10000 bytes in and a range from 500000 that is over the offset limit, waiting for the
        // gap could take long, so the range gets a fetch of its own.
        if (httpHdrRangeBeyondOffsetLimit(r->range) && e->store_status == STORE_PENDING &&
            e->mem_obj && httpHdrRangeFirstOffset(r->range) > e->mem_obj->inmem_hi) {
            debug(33, 3)("clientProcessRequest2: forcing miss due to range_offset_limit\n");
            http->entry = nullptr;
            return LOG_TCP_MISS;
        }
    }
    debug(33, 3)("clientProcessRequest2: default HIT\n");
    return LOG_TCP_HIT;
}

// Works in two passes. The first finds the entry and reads its headers through clientCacheHit,
// which compares the Vary data and may set the mark on the request. The second, entered with
// flags.purging set, releases the entries and answers 200 if something was found or 404 if not.
static void clientPurgeRequest(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 3)("Config2.onoff.enable_purge = %d\n", Config2.onoff.enable_purge);
    if (!Config2.onoff.enable_purge) {
        http->log_type = LOG_TCP_DENIED;
        clientCreateStoreEntry(http, r->method, null_request_flags);
        clientErrorIntoEntry(http, ERR_ACCESS_DENIED, HTTP_FORBIDDEN, r);
        return;
    }
    ipcacheMarkExpired(r->host);
    // The flag keeps the second pass from opening the entry again; without it this function and
    // clientCacheHit would call each other without end.
    if (!http->flags.purging) {
        http->flags.purging = 1;
        StoreEntry *e = storeGetPublicForRequestMethod(r, METHOD_GET);
        if (e == nullptr)
            e = storeGetPublicForRequestMethod(r, METHOD_HEAD);
        // Special entries, such as built-in objects, are not purged, since they could not be
        // fetched again.
        if (e && EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
            http->log_type = LOG_TCP_DENIED;
            clientCreateStoreEntry(http, r->method, null_request_flags);
            clientErrorIntoEntry(http, ERR_ACCESS_DENIED, HTTP_FORBIDDEN, r);
            return;
        }
        if (e) {
            http->entry = e;
            storeLockObject(e);
            storeEnsureMemObject(e, http->uri, http->log_uri);
            http->sc = storeClientAttach(e, http);
            // clientCacheHit asserts this log type once the headers are there, so it is set before
            // the copy that leads to it.
            http->log_type = LOG_TCP_HIT;
            storeClientCopy(http->sc, e, 0, 0, CLIENT_SOCK_SZ,
                            static_cast<char *>(memAllocByType(MEM_CLIENT_SOCK_BUF)), clientCacheHit, http);
            return;
        }
    }
    http->log_type = LOG_TCP_MISS;
    int status = HTTP_NOT_FOUND;
    StoreEntry *e;
    // The entry is looked up again because clientCacheHit has dropped it before calling here. GET
    // and HEAD entries are separate, and both are released.
    if ((e = storeGetPublicForRequestMethod(r, METHOD_GET)) != nullptr) {
        debug(33, 4)("clientPurgeRequest: GET '%s'\n", storeEntryUrl(e));
        storeRelease(e);
        status = HTTP_OK;
    }
    if ((e = storeGetPublicForRequestMethod(r, METHOD_HEAD)) != nullptr) {
        debug(33, 4)("clientPurgeRequest: HEAD '%s'\n", storeEntryUrl(e));
        storeRelease(e);
        status = HTTP_OK;
    }
    // When the request's vary_headers holds no "=", the entries stored under the plain URL, looked
    // up without the request's Vary data, are released as well.
    if (r->vary_headers && !strchr(r->vary_headers, '=')) {
        const char *url = urlCanonicalOf(r);
        if ((e = storeGetPublicByUrl(url, METHOD_GET)) != nullptr) {
            debug(33, 4)("clientPurgeRequest: Vary GET '%s'\n", storeEntryUrl(e));
            storeRelease(e);
            status = HTTP_OK;
        }
        if ((e = storeGetPublicByUrl(url, METHOD_HEAD)) != nullptr) {
            debug(33, 4)("clientPurgeRequest: Vary HEAD '%s'\n", storeEntryUrl(e));
            storeRelease(e);
            status = HTTP_OK;
        }
    }
    StoreEntry *answer = clientCreateStoreEntry(http, r->method, null_request_flags);
    HttpReply *rep = httpReplyNew();
    http_version_t ver = {1, 0};
    httpReplyFillHeaders(rep, ver, status, nullptr, nullptr, 0, 0, -1);
    httpReplyStoreAppend(rep, answer);
    // the packed header is what the entry holds so far
    rep->hdr_sz = answer->mem_obj->inmem_hi;
    httpReplyTakeOver(answer->mem_obj->reply, rep);
    storeComplete(answer);
}

// ---------------------------------------------------------------------------
// Store entries of client requests

StoreEntry *clientCreateStoreEntry(clientHttpRequest *h, method_t m, request_flags flags)
{
    // An early error can come before any URL was parsed. The placeholder with PROTO_NONE gives
    // later code a request to look at, and clientEarlyError recognises it by that protocol.
    if (h->request == nullptr)
        h->request = requestRetain(requestAllocate(m, PROTO_NONE, ""));
    // The new entry is already held for this request, so no storeLockObject follows, unlike for an
    // entry found by lookup in clientProcessRequest.
    StoreEntry *e = storeCreateEntry(h->uri ? h->uri : "", h->log_uri ? h->log_uri : "", flags, m);
    h->sc = storeClientAttach(e, h);
    if (h->log_type != LOG_TCP_DENIED)
        delaySetStoreClientId(h->sc, delayClient(h));
    h->entry = e;
    h->out.offset = 0;
    // The copy is registered at once, before the entry has content, so whatever the caller appends
    // is passed on to clientSendMoreData. The entry and the offset are set first because that
    // handler works from them.
    storeClientCopy(h->sc, e, 0, 0, CLIENT_SOCK_SZ,
                    static_cast<char *>(memAllocByType(MEM_CLIENT_SOCK_BUF)), clientSendMoreData, h);
    return e;
}

// Drops the current entry: its store client leaves and the lock goes.
static void clientDropEntry(clientHttpRequest *http)
{
    clientReleaseEntry(http, &http->entry, &http->sc);
}

// ---------------------------------------------------------------------------
// Hits

int varyEvaluateMatch(StoreEntry *entry, request_t *request)
{
    // Compares the variant the request wants with the one found. VARY_NONE: the object does not
    // vary. VARY_MATCH: it is the right variant. VARY_OTHER: the mark is now on the request and
    // the lookup has to be repeated. VARY_CANCEL: give up on the cache and fetch.
    const char *vary = request->vary_headers;
    MemObject *mem = entry->mem_obj;
    int has_vary = mem && mem->reply && httpHeaderHasId(&mem->reply->header, HDR_VARY);
    if (has_vary && mem->vary_headers) {
        if (vary == nullptr) {
            // The request has no mark although the object found is a variant. The mark is made
            // from this reply's Vary field and the request's own headers, and is kept on the
            // request for later lookups.
            const char *mark = httpMakeVaryMark(request, mem->reply);
            if (mark == nullptr)
                return VARY_CANCEL;
            request->vary_headers = xstrdup(mark);
            vary = request->vary_headers;
        }
        if (strcmp(vary, mem->vary_headers) == 0)
            return VARY_MATCH;
        debug(33, 1)("varyEvaluateMatch: Oops. Not a Vary match on second attempt, '%s' '%s'\n",
                     mem->log_url ? mem->log_url : "", vary);
        return VARY_CANCEL;
    }
    // The request was looked up with a mark, yet the object found carries no matching Vary data.
    // The mark is removed, so the fetch that follows starts without it.
    if (vary) {
        debug(33, 1)("varyEvaluateMatch: Oops. Not a Vary object on second attempt, '%s' '%s'\n",
                     mem && mem->log_url ? mem->log_url : "", vary);
        xfree(request->vary_headers);
        request->vary_headers = nullptr;
        return VARY_CANCEL;
    }
    if (!has_vary)
        return VARY_NONE;
    // The first lookup, made without a mark, found an object that varies. With the mark stored, a
    // repeat of the lookup can find the right variant.
    const char *mark = httpMakeVaryMark(request, mem->reply);
    if (mark == nullptr)
        return VARY_CANCEL;
    request->vary_headers = xstrdup(mark);
    return VARY_OTHER;
}

// Whether the client needs the full object and not a 304. The reply date stands in for a missing
// Last-Modified; with neither, the object counts as modified. For equal dates the length decides:
// date 1000 on both sides with a client length of 500 against 600 here gives 1, and without a
// client length gives 0.
int modifiedSince(StoreEntry *entry, request_t *request)
{
    int64_t object_length;
    MemObject *mem = entry->mem_obj;
    time_t mod_time = entry->lastmod;
    debug(33, 3)("modifiedSince: '%s'\n", storeEntryUrl(entry));
    if (mod_time < 0)
        mod_time = entry->timestamp;
    debug(33, 3)("modifiedSince: mod_time = %ld\n", (long)mod_time);
    if (mod_time < 0)
        return 1;
    if (mem && mem->reply && mem->reply->content_length >= 0)
        object_length = mem->reply->content_length;
    else
        object_length = storeEntryBodyLength(entry);
    if (mod_time > request->ims) {
        debug(33, 3)("--> YES: entry newer than client\n");
        return 1;
    } else if (mod_time < request->ims) {
        debug(33, 3)("-->  NO: entry older than client\n");
        return 0;
    } else if (request->imslen < 0) {
        debug(33, 3)("-->  NO: same LMT, no client length\n");
        return 0;
    } else if (request->imslen == object_length) {
        debug(33, 3)("-->  NO: same LMT, same length\n");
        return 0;
    } else {
        debug(33, 3)("--> YES: same LMT, different length\n");
        return 1;
    }
}

// After a revalidation, 1 means that the client is served from the old entry and 0 that the new
// reply is passed on. Broken and 5xx replies fall back to the old copy. For a 304 it depends on
// the client: without a date of its own it needs the full object; with one it gets the 304, unless
// the old entry is newer than that date.
int clientGetsOldEntry(StoreEntry *new_entry, StoreEntry *old_entry, request_t *request)
{
    const HttpReply *rep = new_entry->mem_obj ? new_entry->mem_obj->reply : nullptr;
    int status = rep ? rep->sline.status : 0;
    // 600, an HTTP/0.9 answer, is a reply like any other: it goes out
    if (status == 0) {
        debug(33, 3)("clientGetsOldEntry: YES, broken HTTP reply\n");
        return 1;
    }
    if (status >= 500 && status < 600) {
        debug(33, 3)("clientGetsOldEntry: YES, failure reply=%d\n", status);
        return 1;
    }
    if (status != HTTP_NOT_MODIFIED) {
        debug(33, 5)("clientGetsOldEntry: NO, reply=%d\n", status);
        return 0;
    }
    if (!request->flags.ims) {
        debug(33, 5)("clientGetsOldEntry: YES, no client IMS\n");
        return 1;
    }
    if (modifiedSince(old_entry, request)) {
        debug(33, 5)("clientGetsOldEntry: YES, modified since %ld\n", (long)request->ims);
        return 1;
    }
    debug(33, 5)("clientGetsOldEntry: NO, new one is fine\n");
    return 0;
}

// A cached error may be served again without a refresh check, but only while its expiry time lies
// ahead and the entry is complete.
static int clientIsNegativeHit(const StoreEntry *e)
{
    return EBIT_TEST(e->flags, ENTRY_NEGCACHED) && e->expires > velko_curtime &&
           e->store_status == STORE_OK;
}

// Stale for this request by the refresh rules; until they are in this
// build a cached copy is never taken as fresh: it is revalidated, or
// fetched anew.
static int clientRefreshStale(const StoreEntry *e, const request_t *r)
{
    // The function is a weak symbol, so its address is null when nothing defines it, and it must
    // be tested before the call.
    if (refreshCheckHTTP == nullptr)
        return 1;
    return refreshCheckHTTP(e, const_cast<request_t *>(r));
}

// Receives the start of a cached object and judges it: complete headers, right variant, fresh
// enough, and what an IMS client needs. The branches that go elsewhere give buf back first; those
// that send the object pass buf on to clientSendMoreData, which then has charge of it.
static void clientCacheHit(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    StoreEntry *e = http->entry;
    request_t *r = http->request;
    debug(33, 3)("clientCacheHit: %s, %d bytes\n", http->uri, (int)size);
    if (e == nullptr) {
        clientFreeCopyBuf(http, buf);
        debug(33, 3)("clientCacheHit: request aborted\n");
        return;
    }
    if (size <= 0) {
        clientFreeCopyBuf(http, buf);
        debug(33, 3)("clientCacheHit: swapin failure for %s\n", http->uri);
        http->log_type = LOG_TCP_SWAPFAIL_MISS;
        clientDropEntry(http);
        clientProcessMiss(http);
        return;
    }
    MemObject *mem = e->mem_obj;
    // Status 0 means that the reply headers are not parsed yet. As long as the entry is still
    // being filled and the buffer has room, more is awaited; otherwise the entry is no use and the
    // request becomes a miss.
    if (mem->reply == nullptr || mem->reply->sline.status == 0) {
        if (e->store_status == STORE_PENDING && e->mem_status != IN_MEMORY) {
            if (http->out.offset + size >= CLIENT_SOCK_SZ) {
                clientFreeCopyBuf(http, buf);
                clientDropEntry(http);
                clientProcessMiss(http);
                return;
            }
            debug(33, 3)("clientCacheHit: waiting for HTTP reply headers\n");
            // Asks for data beyond the bytes already seen while filling the same buffer again from
            // the unchanged offset, so the headers stand whole in one buffer next time. buf is
            // reused and must not be freed here.
            storeClientCopy(http->sc, e, http->out.offset + size, http->out.offset, CLIENT_SOCK_SZ, buf,
                            clientCacheHit, http);
            return;
        }
        clientFreeCopyBuf(http, buf);
        clientDropEntry(http);
        clientProcessMiss(http);
        return;
    }
    velko_assert(http->log_type == LOG_TCP_HIT);
    switch (varyEvaluateMatch(e, r)) {
    case VARY_NONE:
        break;
    case VARY_MATCH:
        debug(33, 2)("clientProcessHit: Vary MATCH!\n");
        break;
    // The request now carries the Vary mark, so the lookup is repeated from the start and can find
    // the right variant or a miss. A mismatch on that second try gives VARY_CANCEL, which ends in
    // a fetch and not in another round.
    case VARY_OTHER:
        clientFreeCopyBuf(http, buf);
        clientDropEntry(http);
        debug(33, 2)("clientProcessHit: Vary detected!\n");
        clientProcessRequest(http);
        return;
    case VARY_CANCEL:
        debug(33, 1)("clientProcessHit: Vary object loop!\n");
        clientFreeCopyBuf(http, buf);
        clientDropEntry(http);
        clientProcessMiss(http);
        return;
    }
    // The entry was opened only so that its headers could settle the variant. It is dropped before
    // the second pass, which looks the entries up again and releases them.
    if (r->method == METHOD_PURGE) {
        clientFreeCopyBuf(http, buf);
        clientDropEntry(http);
        clientPurgeRequest(http);
        return;
    }
    if (clientIsNegativeHit(e)) {
        http->log_type = LOG_TCP_NEGATIVE_HIT;
        clientSendMoreData(data, buf, size);
        return;
    }
    // Offline mode and internal objects skip the refresh check. A stale copy is revalidated only
    // if it has a modification date to ask about, the client did not demand a reload and the
    // protocol is HTTP; in all other cases it is fetched in full.
    if (!Config.offline_mode && !r->flags.internal && clientRefreshStale(e, r)) {
        debug(33, 5)("clientCacheHit: in refreshCheck() block\n");
        r->flags.need_validation = 1;
        clientFreeCopyBuf(http, buf);
        if (e->lastmod < 0) {
            http->log_type = LOG_TCP_MISS;
            clientProcessMiss(http);
        } else if (r->flags.nocache) {
            http->log_type = LOG_TCP_CLIENT_REFRESH_MISS;
            clientProcessMiss(http);
        } else if (r->protocol == PROTO_HTTP) {
            http->log_type = LOG_TCP_REFRESH_MISS;
            clientProcessExpired(http);
        } else {
            http->log_type = LOG_TCP_MISS;
            clientProcessMiss(http);
        }
        return;
    }
    if (r->flags.ims) {
        // A conditional request is answered from the cache only for a stored 200 reply. Other
        // stored replies cannot be turned into a 304, so the request is fetched.
        if (mem->reply->sline.status != HTTP_OK) {
            debug(33, 4)("clientCacheHit: Reply code %d != 200\n", mem->reply->sline.status);
            clientFreeCopyBuf(http, buf);
            http->log_type = LOG_TCP_MISS;
            clientProcessMiss(http);
        } else if (modifiedSince(e, r)) {
            http->log_type = LOG_TCP_IMS_HIT;
            clientSendMoreData(data, buf, size);
        } else {
            // The date and the 304 text are taken from the cached entry before it is dropped, as
            // it may be gone afterwards. The new entry is given the old timestamp, so the 304 is
            // dated like the copy it speaks for and not as a new reply.
            time_t timestamp = e->timestamp;
            MemBuf mb = httpReply304Text(mem->reply);
            http->log_type = LOG_TCP_IMS_HIT;
            clientFreeCopyBuf(http, buf);
            clientDropEntry(http);
            StoreEntry *ne = clientCreateStoreEntry(http, r->method, null_request_flags);
            ne->timestamp = static_cast<int32_t>(timestamp);
            httpReplyParseBuffer(ne->mem_obj->reply, mb.buf, mb.buf + mb.size);
            storeAppend(ne, mb.buf, mb.size);
            memBufClean(&mb);
            storeComplete(ne);
        }
        return;
    }
    // LOG_TCP_HIT is refined now that the object is going out. An entry still being fetched is
    // logged as a miss. What remains LOG_TCP_HIT was neither in memory nor served in offline mode.
    if (e->store_status == STORE_PENDING)
        http->log_type = LOG_TCP_MISS;
    else if (e->mem_status == IN_MEMORY)
        http->log_type = LOG_TCP_MEM_HIT;
    else if (Config.offline_mode)
        http->log_type = LOG_TCP_OFFLINE_HIT;
    clientSendMoreData(data, buf, size);
}

// ---------------------------------------------------------------------------
// Misses

static void clientProcessOnlyIfCachedMiss(clientHttpRequest *http)
{
    // The client accepts a cached answer only, and there is none that can be used, so it gets a
    // 504 and no server is contacted. Both a plain miss and a stale copy lead here.
    request_t *r = http->request;
    debug(33, 4)("clientProcessOnlyIfCachedMiss: '%s %s'\n", urlMethodName(r->method), http->uri);
    http->al.http.code = HTTP_GATEWAY_TIMEOUT;
    if (http->entry)
        clientDropEntry(http);
    clientCreateStoreEntry(http, r->method, null_request_flags);
    clientErrorIntoEntry(http, ERR_ONLY_IF_CACHED_MISS, HTTP_GATEWAY_TIMEOUT, r);
}

// The common way out when the cache cannot answer. The old entry is dropped first, then the cases
// that need no server are settled: purge, only-if-cached, an accelerator loop, and a redirect from
// the redirector. What is left is forwarded.
static void clientProcessMiss(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 4)("clientProcessMiss: '%s %s'\n", urlMethodName(r->method), http->uri);
    if (http->entry) {
        if (EBIT_TEST(http->entry->flags, ENTRY_SPECIAL)) {
            debug(33, 0)("clientProcessMiss: miss on a special object (%s).\n", http->uri);
            debug(33, 0)("\tlog_type = %s\n", log_tags[http->log_type]);
            storeEntryDebugDump(http->entry, 1);
        }
        clientDropEntry(http);
    }
    if (r->method == METHOD_PURGE) {
        clientPurgeRequest(http);
        return;
    }
    if (clientOnlyIfCached(http)) {
        clientProcessOnlyIfCachedMiss(http);
        return;
    }
    // An accelerated request that has come back to this proxy would be sent to the same place
    // again, so it is refused. In proxy mode the loop flag only keeps neighbours from being asked.
    if (http->flags.accel && r->flags.loopdetect) {
        http->al.http.code = HTTP_FORBIDDEN;
        http->log_type = LOG_TCP_DENIED;
        clientCreateStoreEntry(http, r->method, null_request_flags);
        clientErrorIntoEntry(http, ERR_ACCESS_DENIED, HTTP_FORBIDDEN, r);
        return;
    }
    velko_assert(http->out.offset == 0);
    StoreEntry *e = clientCreateStoreEntry(http, r->method, r->flags);
    // The redirect was chosen by the redirector for this request, so the entry is marked for
    // release and not kept for others under this URL.
    if (http->redirect.status) {
        HttpReply *rep = httpReplyNew();
        storeReleaseRequest(e);
        httpReplyRedirect(rep, http->redirect.status, http->redirect.location);
        httpReplyStoreAppend(rep, e);
        rep->hdr_sz = e->mem_obj->inmem_hi;
        httpReplyTakeOver(e->mem_obj->reply, rep);
        storeComplete(e);
        return;
    }
    // Changed only now that the fetch is due. The cachability rules and the store lookup before it
    // work with the request's earlier protocol.
    if (http->flags.internal)
        r->protocol = PROTO_INTERNAL;
    // The forwarding code fills http->entry. The copy registered by clientCreateStoreEntry is
    // already waiting on it, so the reply reaches clientSendMoreData without a further call here.
    fwdStart(http->conn->fd, http->entry, r);
}

// ---------------------------------------------------------------------------
// Revalidation

static void clientProcessExpired(clientHttpRequest *http)
{
    // Asks the server whether a stale copy still holds. The old entry and its store client are set
    // aside, not released, while the reply goes into a new entry; clientHandleIMSReply then keeps
    // one of the two and lets the other go.
    request_t *r = http->request;
    debug(33, 3)("clientProcessExpired: '%s'\n", http->uri);
    velko_assert(http->entry->lastmod >= 0);
    if (clientOnlyIfCached(http)) {
        clientProcessOnlyIfCachedMiss(http);
        return;
    }
    r->flags.refresh = 1;
    velko_assert(cbdataValid(http));
    http->old_entry = http->entry;
    http->old_sc = http->sc;
    StoreEntry *e = storeCreateEntry(http->uri, http->log_uri, r->flags, r->method);
    http->sc = storeClientAttach(e, http);
    delaySetStoreClientId(http->sc, delayClient(http));
    // Hands over the date for the conditional request. The assertion above makes sure that it
    // exists; clientCacheHit sends entries without one to a full fetch.
    r->lastmod = http->old_entry->lastmod;
    debug(33, 5)("clientProcessExpired: lastmod %ld\n", (long)r->lastmod);
    http->entry = e;
    http->out.offset = 0;
    fwdStart(http->conn->fd, e, r);
    if (EBIT_TEST(e->flags, ENTRY_ABORTED))
        debug(33, 0)("clientProcessExpired: found ENTRY_ABORTED object\n");
    // The reply goes to clientHandleIMSReply and not to clientSendMoreData, because nothing may
    // reach the client until it is clear which entry will be served.
    storeClientCopy(http->sc, e, http->out.offset, http->out.offset, CLIENT_SOCK_SZ,
                    static_cast<char *>(memAllocByType(MEM_CLIENT_SOCK_BUF)), clientHandleIMSReply, http);
}

static void clientHandleIMSReply(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    StoreEntry *e = http->entry;
    int unlink_request = 0;
    // The request has let go of its entry or the read failed, so just the buffer is returned. An
    // aborted fetch is excluded from this, since it can still be answered with the old copy.
    if (e == nullptr || (size < 0 && !EBIT_TEST(e->flags, ENTRY_ABORTED))) {
        memFreeByType(buf, MEM_CLIENT_SOCK_BUF);
        return;
    }
    const char *url = storeEntryUrl(e);
    debug(33, 3)("clientHandleIMSReply: %s, %ld bytes\n", url, (long)size);
    MemObject *mem = e->mem_obj;
    int use_old = 0;
    // The revalidation failed. The stale copy is served and the log type records the failure; the
    // client sees no error.
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        debug(33, 3)("clientHandleIMSReply: ABORTED '%s'\n", url);
        http->log_type = LOG_TCP_REF_FAIL_HIT;
        use_old = 1;
    } else if (e->store_status == STORE_PENDING && mem->reply->sline.status == 0) {
        debug(33, 3)("clientHandleIMSReply: Incomplete headers for '%s'\n", url);
        // The headers are not complete. With room left, more is read into the same buffer from the
        // same offset. When a full buffer still does not hold them, the reply is given up in
        // favour of the old copy.
        if (size < CLIENT_SOCK_SZ) {
            storeClientCopy(http->sc, e, http->out.offset + size, http->out.offset, CLIENT_SOCK_SZ,
                            buf, clientHandleIMSReply, http);
            return;
        }
        debug(33, 3)("clientHandleIMSReply: Reply is too large '%s', using old entry\n", url);
        http->log_type = LOG_TCP_REF_FAIL_HIT;
        use_old = 1;
    } else if (clientGetsOldEntry(e, http->old_entry, http->request)) {
        http->log_type = LOG_TCP_REFRESH_HIT;
        MemObject *oldmem = http->old_entry->mem_obj;
        // The old entry's memory object may have no request of its own. It borrows the new one's
        // while the headers and timestamps are updated, and the borrowed reference is released
        // again right after, so that the entry does not keep this request alive.
        if (oldmem->request == nullptr) {
            oldmem->request = requestRetain(mem->request);
            unlink_request = 1;
        }
        // The fresh header fields of the reply are merged into the cached one. The prepared hit
        // header is then dropped because it was made from the old fields, and the timestamps are
        // worked out again from the new ones.
        httpReplyUpdateFrom304(oldmem->reply, mem->reply);
        memObjectDropHitHeader(oldmem);
        storeSetTimestamps(http->old_entry);
        if (unlink_request) {
            requestRelease(oldmem->request);
            oldmem->request = nullptr;
        }
        use_old = 1;
        http->old_entry->timestamp = static_cast<int32_t>(velko_curtime);
    } else {
        http->log_type = LOG_TCP_REFRESH_MISS;
        // The 304 itself goes to the client, whose own copy is still current. The cached object
        // has been confirmed as well, so it is updated just as when it is served, and the result
        // is logged as a refresh hit.
        if (mem->reply->sline.status == HTTP_NOT_MODIFIED) {
            httpReplyUpdateFrom304(http->old_entry->mem_obj->reply, mem->reply);
            memObjectDropHitHeader(http->old_entry->mem_obj);
            storeSetTimestamps(http->old_entry);
            http->log_type = LOG_TCP_REFRESH_HIT;
        }
        StoreEntry *oe = http->old_entry;
        storeUnregister(http->old_sc, oe, http);
        storeUnlockObject(oe);
    }
    // Gives up the new entry and puts the old one back in its place together with its store
    // client. When the new reply is used, the branch above has already released the old pair, so
    // exactly one entry stays held.
    if (use_old) {
        StoreEntry *ne = http->entry;
        storeUnregister(http->sc, ne, http);
        storeUnlockObject(ne);
        http->entry = http->old_entry;
        http->sc = http->old_sc;
    }
    http->old_entry = nullptr;
    http->old_sc = nullptr;
    velko_assert(!EBIT_TEST(http->entry->flags, ENTRY_ABORTED));
    if (!use_old) {
        // buf already holds the start of the new reply and can go out directly. For the old entry
        // its content is of no use, so the buffer is filled again from that entry before anything
        // is sent.
        clientSendMoreData(data, buf, size);
    } else {
        storeClientCopy(http->sc, http->entry, http->out.offset, http->out.offset, CLIENT_SOCK_SZ, buf,
                        clientSendMoreData, http);
    }
}
