// CONNECT tunnels: asks peer selection where to go, connects to the origin
// or sends its own CONNECT to a peer, answers the client, then copies bytes
// both ways in 32 KB buffers, reading a side only while the other keeps up.
#include "server/ssl.h"

#include "config/acl.h"
#include "config/acl_check.h"
#include "config/cache_cf.h"
#include "config/delay_pools.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpHeader.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpRequest.h"
#include "http/access_log.h"
#include "http/client_side.h"
#include "http/errorpage.h"
#include "http/stat.h"
#include "http/url.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "server/forward.h"
#include "server/http.h"
#include "server/ipcache.h"
#include "server/neighbors.h"
#include "server/peer_select.h"

#include <climits>
#include <cstring>
#include <sys/socket.h>


// Runs a two-way byte tunnel between a client and a server, driven by socket events that carry one
// shared SslStateData. sslStart sets up the state and starts peer selection; sslPeerSelectComplete
// picks host and port, and sslConnectDone puts the first bytes into a buffer. From then on sslRead
// and sslWrite fill and drain the two buffers, and each ends in sslSetSelect, which decides what
// to wait for next. Each side's buffer holds what was read from it and is written to the other.
// The close handlers mark a side with fd -1, and whichever finds both gone frees the state.
static void sslStateFree(SslStateData *sslState);
static void sslClientClosed(int fd, void *data);
static void sslServerClosed(int fd, void *data);
static void sslPeerSelectComplete(FwdServer *fs, void *data);
static void sslConnectDone(int fd, int status, void *data);
static void sslConnectTimeout(int fd, void *data);
static void sslConnected(int fd, void *data);
static void sslProxyConnected(int fd, void *data);
static void sslSetSelect(SslStateData *sslState);
static void sslReadClient(int fd, void *data);
static void sslReadServer(int fd, void *data);
static void sslWriteClient(int fd, void *data);
static void sslWriteServer(int fd, void *data);
static void sslTimeout(int fd, void *data);
static int sslDeferServerRead(int fd, void *data);
static void sslErrorSend(SslStateData *sslState, ErrorState *err, int status);

// Starts at 0 and is passed back into the registration by each sslStart, so the type number is
// kept between tunnels.
static int CBDATA_SslStateData = 0;

// Only "try again" codes leave a side open; a reset ends it.
static int sslDelayWanted(const SslStateData *sslState, int min, int max)
{
    return delayBytesWanted(sslState->delay_id, min, max);
}

static void sslDelayForget(SslStateData *sslState)
{
    // What was registered is the address of this field, so it must be withdrawn before the state
    // is freed. Setting it to 0 makes a second call do nothing.
    if (sslState->delay_id)
        delayUnregisterStoreClient(&sslState->delay_id);
    sslState->delay_id = 0;
}

/* ------------------------------------------------------------ closing */

static void sslClientClosed(int fd, void *data)
{
    SslStateData *sslState = (SslStateData *)data;
    debug(26, 3)("sslClientClosed: FD %d\n", fd);
    velko_assert(fd == sslState->client.fd);
    // Marked closed before the server is closed, because sslServerClosed looks at this value to
    // decide whether it must free the state.
    sslState->client.fd = -1;
    // A tunnel without its client has no use, so the server goes too. sslState may be freed by the
    // time comm_close returns and must not be touched after it.
    if (sslState->server.fd > -1)
        comm_close(sslState->server.fd);
    else
        sslStateFree(sslState);
}

static void sslServerClosed(int fd, void *data)
{
    SslStateData *sslState = (SslStateData *)data;
    debug(26, 3)("sslServerClosed: FD %d\n", fd);
    velko_assert(fd == sslState->server.fd);
    sslState->server.fd = -1;
    // If the client is still there the state lives on: server.buf may hold bytes the client has
    // yet to get, and sslSetSelect closes the client once they are written.
    if (sslState->client.fd == -1)
        sslStateFree(sslState);
}

static void sslStateFree(SslStateData *sslState)
{
    debug(26, 3)("sslStateFree: sslState=%p\n", (void *)sslState);
    // Reached from the close handlers alone, when neither descriptor can call back with this state
    // any more.
    velko_assert(sslState->client.fd == -1);
    velko_assert(sslState->server.fd == -1);
    xfree(sslState->server.buf);
    sslState->server.buf = nullptr;
    xfree(sslState->client.buf);
    sslState->client.buf = nullptr;
    xfree(sslState->url);
    sslState->url = nullptr;
    // Gives back the list that sslPeerSelectComplete took over.
    fwdServerListFree(&sslState->servers);
    // host points into a peer or into the request and is not owned, so it is cleared and not
    // freed.
    sslState->host = nullptr;
    requestRelease(sslState->request);
    sslState->request = nullptr;
    sslDelayForget(sslState);
    cbdataFree(sslState);
}

/* ------------------------------------------------------------ copying */

static void sslSetSelect(SslStateData *sslState)
{
    // Called again after each read and write to ask for the next events. It may close a descriptor
    // and with it free the state, so callers must not use sslState afterwards without testing it.
    velko_assert(sslState->client.fd > -1 || sslState->server.fd > -1);
    if (sslState->client.fd > -1) {
        // The buffers cross here: what the server sent waits for the client to become writable.
        if (sslState->server.len > 0)
            commSetSelect(sslState->client.fd, COMM_SELECT_WRITE, sslWriteClient, sslState, 0);
        // Reading stops at SSL_BUF_SZ even when the buffer was allocated larger. Client bytes are
        // accepted before the server is connected and wait in the buffer.
        if (sslState->client.len < SSL_BUF_SZ)
            commSetSelect(sslState->client.fd, COMM_SELECT_READ, sslReadClient, sslState, Config.read_timeout);
    } else if (sslState->client.len == 0) {
        comm_close(sslState->server.fd);
        return;
    }
    // Until the connect has finished, the server descriptor belongs to the connect step, and
    // waiting on it here would interfere.
    if (!sslState->connected)
        return;
    if (sslState->server.fd > -1) {
        if (sslState->client.len > 0)
            commSetSelect(sslState->server.fd, COMM_SELECT_WRITE, sslWriteServer, sslState, 0);
        // The least value of 1 keeps the server watched when the buffer is empty even if the delay
        // pool has nothing to give; sslDeferServerRead handles the holding back.
        int read_sz = sslDelayWanted(sslState, 1, SSL_BUF_SZ);
        // a client that stops reading stops the server reads too
        if (sslState->server.len < read_sz)
            commSetSelect(sslState->server.fd, COMM_SELECT_READ, sslReadServer, sslState, Config.read_timeout);
    } else if (sslState->client.fd > -1 && sslState->server.len == 0) {
        // The server is gone and its last bytes are delivered, so the tunnel ends. This frees the
        // state, which is why nothing follows.
        comm_close(sslState->client.fd);
    }
}

// A tunnel's server bytes count as "other" server traffic, and in all of it.
static void sslCountServerBytes(int in, int len)
{
    auto &server = statCounter.server;
    kbCounterAdd(in ? &server.all.kbytes_in : &server.all.kbytes_out, (size_t)len);
    kbCounterAdd(in ? &server.other.kbytes_in : &server.other.kbytes_out, (size_t)len);
}

// Reads up to read_sz bytes from side's descriptor into its buffer. A read
// error other than "try again" closes that side; so does the end.
static void sslRead(SslStateData *sslState, SslSide *side, int read_sz, const char *who, int reset_quiet)
{
    const int fd = side->fd;
    debug(26, 3)("%s: FD %d, reading %d bytes at offset %d\n", who, fd, read_sz, side->len);
    int len = fd_table[fd].read(side->buf + side->len, read_sz);
    // Taken at once, before the logging below could replace the socket's last error.
    int xerrno = len < 0 ? sockLastError() : 0;
    debug(26, 3)("%s: FD %d, read   %d bytes\n", who, fd, len);
    if (len > 0) {
        // Server bytes are charged to the delay pool and the server counters, client bytes to the
        // client counter.
        if (side == &sslState->server) {
            delayBytesConsumed(sslState->delay_id, len);
            sslCountServerBytes(1, len);
        } else {
            kbCounterAdd(&statCounter.client_http.kbytes_in, (size_t)len);
        }
        fd_table[fd].in_bytes += len;
        side->len += len;
    }
    // Closing fd can run a close handler that frees the state. The lock keeps the memory in place
    // so that cbdataValid can still be asked.
    cbdataLock(sslState);
    if (len < 0) {
        // The side stays open and sslSetSelect waits for it again.
        if (sockErrorIsTransient(xerrno)) {
            debug(26, 3)("%s: FD %d: read failure: %s\n", who, fd, sockErrorText(xerrno));
        } else {
            int level = reset_quiet && xerrno == SOCECONNRESET ? 2 : 1;
            debug(26, level)("%s: FD %d: read failure: %s\n", who, fd, sockErrorText(xerrno));
            comm_close(fd);
        }
    } else if (len == 0) {
        // End of input closes this side. For the server, bytes already buffered still go out,
        // since sslSetSelect keeps the client until they are written.
        comm_close(fd);
    }
    // Skipped when the close above ended the whole tunnel.
    if (cbdataValid(sslState))
        sslSetSelect(sslState);
    cbdataUnlock(sslState);
}

// Writes what from holds to the descriptor fd and keeps the rest.
static void sslWrite(SslStateData *sslState, int fd, SslSide *from, const char *who)
{
    debug(26, 3)("%s: FD %d, %d bytes to write\n", who, fd, from->len);
    int len = fd_table[fd].write(from->buf, from->len);
    int xerrno = len < 0 ? sockLastError() : 0;
    debug(26, 3)("%s: FD %d, %d bytes written\n", who, fd, len);
    if (len > 0) {
        fd_table[fd].out_bytes += len;
        velko_assert(len <= from->len);
        // A write may take less than offered. Of 100 bytes with 60 written, 40 remain and are
        // moved to the front.
        from->len -= len;
        if (from == &sslState->server) {
            kbCounterAdd(&statCounter.client_http.kbytes_out, (size_t)len);
            // Counts what really reached the client, the "Connection established" line included.
            // The pointer may be null.
            if (sslState->size_ptr)
                *sslState->size_ptr += (size_t)len;
        } else {
            sslCountServerBytes(0, len);
        }
        // The old and new places can overlap, hence memmove; new reads are appended behind the
        // remainder.
        if (from->len > 0)
            memmove(from->buf, from->buf + len, (size_t)from->len);
    }
    // As in sslRead, the lock lets the state be tested after a close that may have freed it.
    cbdataLock(sslState);
    if (len < 0) {
        if (sockErrorIsTransient(xerrno)) {
            debug(26, 3)("%s: FD %d: write failure: %s.\n", who, fd, sockErrorText(xerrno));
        } else {
            debug(26, 1)("%s: FD %d: write failure: %s.\n", who, fd, sockErrorText(xerrno));
            comm_close(fd);
        }
    }
    if (cbdataValid(sslState))
        sslSetSelect(sslState);
    cbdataUnlock(sslState);
}

static void sslReadServer(int fd, void *data)
{
    SslStateData *sslState = (SslStateData *)data;
    velko_assert(fd == sslState->server.fd);
    // Asks for what is free in the buffer, reduced to what the delay pool grants, but for one byte
    // at least.
    int read_sz = sslDelayWanted(sslState, 1, SSL_BUF_SZ - sslState->server.len);
    sslRead(sslState, &sslState->server, read_sz, "sslReadServer", 0);
}

static void sslReadClient(int fd, void *data)
{
    SslStateData *sslState = (SslStateData *)data;
    velko_assert(fd == sslState->client.fd);
    // a reset by the client is common and logged quietly
    sslRead(sslState, &sslState->client, SSL_BUF_SZ - sslState->client.len, "sslReadClient", 1);
}

static void sslWriteServer(int fd, void *data)
{
    SslStateData *sslState = (SslStateData *)data;
    velko_assert(fd == sslState->server.fd);
    // The server is sent the client's buffer; sslWriteClient does the reverse.
    sslWrite(sslState, fd, &sslState->client, "sslWriteServer");
}

static void sslWriteClient(int fd, void *data)
{
    SslStateData *sslState = (SslStateData *)data;
    velko_assert(fd == sslState->client.fd);
    sslWrite(sslState, fd, &sslState->server, "sslWriteClient");
}

static int sslDeferServerRead(int fd, void *data)
{
    (void)fd;
    SslStateData *sslState = (SslStateData *)data;
    // Asked with 0 and INT_MAX as bounds, so INT_MAX coming back means that no limit applies and 0
    // that the pool is empty. These give 0 and 1; an amount in between gives -1.
    int i = sslDelayWanted(sslState, 0, INT_MAX);
    if (i == INT_MAX)
        return 0;
    if (i == 0)
        return 1;
    return -1;
}

static void sslTimeout(int fd, void *data)
{
    SslStateData *sslState = (SslStateData *)data;
    debug(26, 3)("sslTimeout: FD %d\n", fd);
    // Serves both descriptors, whichever timed out: closing the client makes sslClientClosed close
    // the server as well.
    if (sslState->client.fd > -1)
        comm_close(sslState->client.fd);
}

/* ------------------------------------------------------------ connecting */

// Error pages go straight to the client, whose connection closes after it.
static void sslErrorSend(SslStateData *sslState, ErrorState *err, int status)
{
    *sslState->status_ptr = status;
    // err is handed on in either case, so the caller must not use or release it afterwards.
    if (sslState->client.fd > -1)
        errorSend(sslState->client.fd, err);
    else
        errorStateRelease(err);
}

static void sslConnected(int fd, void *data)
{
    SslStateData *sslState = (SslStateData *)data;
    debug(26, 3)("sslConnected: FD %d sslState=%p\n", fd, (void *)sslState);
    *sslState->status_ptr = 200;
    static const char established[] = "HTTP/1.0 200 Connection established\r\n\r\n";
    // the line goes to the client before any server byte
    memcpy(sslState->server.buf, established, sizeof(established) - 1);
    // The buffer is still empty here, as no server read is asked for before the connect is done.
    // The length is 39, without the string's NUL.
    sslState->server.len = (int)sizeof(established) - 1;
    sslSetSelect(sslState);
}

static void sslProxyConnected(int fd, void *data)
{
    SslStateData *sslState = (SslStateData *)data;
    debug(26, 3)("sslProxyConnected: FD %d sslState=%p\n", fd, (void *)sslState);
    MemBuf mb;
    memBufDefInit(&mb);
    // The request goes into the client's buffer, as if the client had sent it, and sslWriteServer
    // delivers it. The peer's own reply is then relayed like other server bytes, so no status is
    // set here.
    memBufPrintf(&mb, "CONNECT %s HTTP/1.0\r\n", sslState->url);
    HttpHeader hdr_out;
    httpHeaderInitFor(&hdr_out, hoRequest);
    http_state_flags flags;
    memset(&flags, 0, sizeof(flags));
    flags.proxying = sslState->request->flags.proxying;
    httpBuildRequestHeader(sslState->request, sslState->request, nullptr, &hdr_out, flags);
    Packer p;
    packerBindMemBuf(&p, &mb);
    httpHeaderPackTo(&hdr_out, &p);
    packerRelease(&p);
    httpHeaderClean(&hdr_out);
    memBufAppend(&mb, "\r\n", 2);
    // bytes the client sent early follow the peer's request, not lost under it
    int need = (int)mb.size + sslState->client.len;
    // The buffer grows when the request and the waiting bytes don't fit together. With a 300-byte
    // request and 50 bytes waiting, need is 350.
    if (need > sslState->client.size) {
        sslState->client.buf = (char *)xrealloc(sslState->client.buf, (size_t)need);
        sslState->client.size = need;
    }
    // The waiting bytes move back first; copying the request before that would overwrite them.
    memmove(sslState->client.buf + mb.size, sslState->client.buf, (size_t)sslState->client.len);
    memcpy(sslState->client.buf, mb.buf, mb.size);
    sslState->client.len = need;
    if (debugEnabled(26, 3)) {
        char *shown = httpHeaderMaskBlock(mb.buf, mb.buf + mb.size);
        debug(26, 3)("sslProxyConnected: Sending {%s}\n", shown);
        xfree(shown);
    }
    memBufClean(&mb);
    sslSetSelect(sslState);
}

static void sslNoteHierarchy(SslStateData *sslState, int fd)
{
    request_t *request = sslState->request;
    FwdServer *fs = sslState->servers;
    // Records the peer's name if one is used, otherwise the connected address or the host name as
    // configured. Relies on servers having been set by sslPeerSelectComplete.
    if (fs->peer)
        hierarchyNoteSet(&request->hier, fs->code, fs->peer->host);
    else if (Config.log_ip_on_direct && fd > -1)
        hierarchyNoteSet(&request->hier, fs->code, fd_table[fd].ipaddr);
    else
        hierarchyNoteSet(&request->hier, fs->code, sslState->host);
}

static void sslConnectDone(int fd, int status, void *data)
{
    SslStateData *sslState = (SslStateData *)data;
    request_t *request = sslState->request;
    // Done ahead of the status tests, so failed attempts are noted as well.
    sslNoteHierarchy(sslState, fd);
    if (status == COMM_DNS_FAILED) {
        debug(26, 4)("sslConnect: Unknown host: %s\n", sslState->host);
        ErrorState *err = errorStateCreate(ERR_DNS_FAIL, 404);
        err->request = requestRetain(request);
        err->dnsserver_msg = xstrdup(dnsErrorText ? dnsErrorText : "");
        sslErrorSend(sslState, err, 404);
        return;
    }
    // The error page goes to the client and the server descriptor is left open; it is closed when
    // the client's connection ends.
    if (status != COMM_OK) {
        ErrorState *err = errorStateCreate(ERR_CONNECT_FAIL, 503);
        err->xerrno = sockLastError();
        err->host = xstrdup(sslState->host);
        err->port = sslState->port;
        err->request = requestRetain(request);
        sslErrorSend(sslState, err, 503);
        return;
    }
    // Must be set before the calls below, whose sslSetSelect would otherwise leave the server side
    // unwatched.
    sslState->connected = 1;
    if (sslState->servers->peer)
        sslProxyConnected(sslState->server.fd, sslState);
    else
        sslConnected(sslState->server.fd, sslState);
    if (!cbdataValid(sslState) || sslState->server.fd < 0)
        return;
    // From here the read timeout governs the server, and its expiry closes the client instead of
    // producing an error page.
    commSetTimeout(sslState->server.fd, Config.read_timeout, sslTimeout, sslState);
    commSetDeferCheck(sslState->server.fd, sslDeferServerRead, sslState);
}

static void sslConnectTimeout(int fd, void *data)
{
    SslStateData *sslState = (SslStateData *)data;
    request_t *request = sslState->request;
    // Comes before the close because it may read the address from the descriptor's table entry.
    sslNoteHierarchy(sslState, fd);
    // sslServerClosed keeps the state while the client is open, so it can still be used for the
    // error page.
    comm_close(fd);
    ErrorState *err = errorStateCreate(ERR_CONNECT_FAIL, 503);
    err->xerrno = SOCETIMEDOUT;
    err->host = xstrdup(sslState->host);
    err->port = sslState->port;
    err->request = requestRetain(request);
    sslErrorSend(sslState, err, 503);
}

static void sslPeerSelectComplete(FwdServer *fs, void *data)
{
    SslStateData *sslState = (SslStateData *)data;
    request_t *request = sslState->request;
    if (fs == nullptr) {
        ErrorState *err = errorStateCreate(ERR_CANNOT_FORWARD, 503);
        err->request = requestRetain(request);
        sslErrorSend(sslState, err, 503);
        return;
    }
    // The state now owns the list. Its first entry alone is tried; a failed connect brings an
    // error page and no second attempt.
    sslState->servers = fs;
    peer *g = nullptr;
    if (fs->peer) {
        sslState->host = fs->peer->host;
        if (fs->peer->http_port) {
            sslState->port = fs->peer->http_port;
        } else if ((g = peerFindByName(fs->peer->host)) != nullptr) {
            // a peer written with HTTP port 0 takes the port of its namesake
            sslState->port = g->http_port;
        }
        // Written into the request, as is the proxying flag, which sslProxyConnected reads when it
        // builds the header for the peer.
        request->peer_login = fs->peer->login;
        request->flags.proxying = 1;
    } else {
        sslState->host = request->host;
        sslState->port = request->port;
        request->peer_login = nullptr;
        request->flags.proxying = 0;
    }
    if (g && g->options.no_delay)
        sslDelayForget(sslState);
    // Set before the connect starts. Were it set afterwards, a connect that finished within the
    // call would have its read timeout replaced by this one.
    commSetTimeout(sslState->server.fd, Config.connect_timeout, sslConnectTimeout, sslState);
    commConnectStart(sslState->server.fd, sslState->host, sslState->port, sslConnectDone, sslState);
}

/* ------------------------------------------------------------ start */

static int sslMissAccessAllowed(request_t *request)
{
    // A request without a client address, or a configuration without a miss_access list, is
    // allowed without a check.
    if (request->client_addr.s_addr == no_addr.s_addr || Config.miss_access == nullptr)
        return 1;
    aclCheck_t *ch = aclChecklistNew(Config.miss_access, request, nullptr);
    ch->client_addr = request->client_addr;
    ch->local_addr = request->my_addr;
    ch->local_port = request->my_port;
    // The answer is needed at once, so the list is evaluated on the spot and the checklist freed
    // right after.
    int answer = aclCheckFast(Config.miss_access, ch);
    aclChecklistFree(ch);
    return answer;
}

void sslStart(clientHttpRequest *http, size_t *size_ptr, int *status_ptr)
{
    int fd = http->conn->fd;
    request_t *request = http->request;
    char *url = http->uri;
    // Refused before a socket or state exists, so the status is stored and the error sent
    // directly, without sslErrorSend.
    if (!sslMissAccessAllowed(request)) {
        ErrorState *err = errorStateCreate(ERR_FORWARDING_DENIED, 403);
        err->request = requestRetain(request);
        err->src_addr = request->client_addr;
        *status_ptr = 403;
        errorSend(fd, err);
        return;
    }
    debug(26, 3)("sslStart: '%s %s'\n", urlMethodName(request->method), url);
    statCounter.server.all.requests++;
    statCounter.server.other.requests++;
    struct in_addr outgoing = fwdOutgoingAddress(request);
    unsigned char tos = fwdOutgoingTos(request);
    // Opened before the destination is known, so running out of sockets can be reported before any
    // tunnel state is allocated.
    int sock = comm_open(SOCK_STREAM, 0, outgoing, 0, OPEN_NONBLOCKING, tos, url);
    if (sock < 0) {
        debug(26, 4)("sslStart: Failed because we're out of sockets.\n");
        ErrorState *err = errorStateCreate(ERR_SOCKET_FAILURE, 500);
        err->xerrno = sockLastError();
        err->request = requestRetain(request);
        *status_ptr = 500;
        errorSend(fd, err);
        return;
    }
    CBDATA_SslStateData = cbdataRegisterType(CBDATA_SslStateData, "SslStateData", sizeof(SslStateData), nullptr);
    SslStateData *sslState = (SslStateData *)cbdataAllocate(CBDATA_SslStateData);
    sslState->delay_id = delayClient(http);
    if (sslState->delay_id)
        delayRegisterStoreClient(&sslState->delay_id);
    sslState->url = xstrdup(url);
    sslState->request = requestRetain(request);
    // Both pointers refer to the caller's memory and are written while the tunnel runs, so they
    // must stay valid as long as it does.
    sslState->size_ptr = size_ptr;
    sslState->status_ptr = status_ptr;
    sslState->client.fd = fd;
    sslState->server.fd = sock;
    sslState->server.buf = (char *)xmalloc(SSL_BUF_SZ);
    sslState->server.size = SSL_BUF_SZ;
    // bytes the client sent behind the request are the tunnel's first ones
    ConnStateData *conn = http->conn;
    int early = conn->in.offset > 0 ? (int)conn->in.offset : 0;
    // With 40000 early bytes the buffer has 40000 bytes, and client reads wait until the amount
    // held falls below SSL_BUF_SZ.
    sslState->client.size = early > SSL_BUF_SZ ? early : SSL_BUF_SZ;
    sslState->client.buf = (char *)xmalloc((size_t)sslState->client.size);
    if (early > 0) {
        memcpy(sslState->client.buf, conn->in.buf, (size_t)early);
        sslState->client.len = early;
        // Empties the connection's input, so that tunnel bytes are not also taken for another
        // request.
        conn->in.offset = 0;
        conn->in.buf[0] = '\0';
    }
    // Both handlers are in place before events are asked for, so a close from here on clears its
    // fd and the state can be freed.
    comm_add_close_handler(sslState->server.fd, sslServerClosed, sslState);
    comm_add_close_handler(sslState->client.fd, sslClientClosed, sslState);
    commSetTimeout(sslState->client.fd, Config.client_lifetime, sslTimeout, sslState);
    sslSetSelect(sslState);
    // Comes last because its callback needs the finished state with both descriptors.
    peerSelect(request, nullptr, sslPeerSelectComplete, sslState);
}
