// The HTTP gateway: one request over a connection forwarding has opened,
// the reply header parsed as it arrives, cachability decided from it, the
// reply appended to the store entry, and the connection parked or closed.
#include "server/http.h"

#include "config/authenticate.h"
#include "config/cache_cf.h"
#include "config/delay_pools.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeader.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/errorpage.h"
#include "http/mime.h"
#include "http/stat.h"
#include "http/url.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "server/forward.h"
#include "server/icp_v2.h"
#include "server/neighbors.h"
#include "server/later_modules.h"
#include "server/pconn.h"
#include "store/store.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/uio.h>

static void httpStateFree(int fd, void *data);
static void httpTimeout(int fd, void *data);
static void httpSendRequest(HttpStateData *httpState);
static void httpCountSent(size_t size);
static void httpSendComplete(int fd, char *buf, size_t size, int errflag, void *data);
static void httpSendRequestEntry(int fd, char *buf, size_t size, int errflag, void *data);
static void httpRequestBodyHandler(char *buf, ssize_t size, void *data);
static void httpSendRequestEntryDelayed(void *data);
static void httpReadReply(int fd, void *data);
static void httpProcessReplyHeader(HttpStateData *httpState, const char **bytes, int *size);
static int httpPconnTransferDone(HttpStateData *httpState);
static void httpMaybeRemovePublic(StoreEntry *e, int status);
static void httpMakePublic(StoreEntry *e);
static void httpMakePrivate(StoreEntry *e);
static void httpCacheNegatively(StoreEntry *e);
static int httpEntryIsEmpty(const StoreEntry *e);

static int httpStateSetUp = 0;

static void httpStateTypeSetup(void)
{
    if (httpStateSetUp)
        return;
    cbdataSetupType(CBDATA_HttpStateData, "HttpStateData", sizeof(HttpStateData), nullptr);
    httpStateSetUp = 1;
}

static int httpEntryIsEmpty(const StoreEntry *e)
{
    return e->mem_obj == nullptr || e->mem_obj->inmem_hi == 0;
}

// An error page for fwdFail; null only when the page module is missing.
static ErrorState *httpErrorCreate(int page, int status, request_t *request, int xerrno)
{
    ErrorState *err = errorStateCreate(page, status);
    err->request = requestRetain(request);
    err->xerrno = xerrno;
    return err;
}

static void httpStateFree(int fd, void *data)
{
    HttpStateData *httpState = (HttpStateData *)data;
    debug(11, 5)("httpStateFree: FD %d, httpState=%p\n", fd, data);
    if (httpState == nullptr)
        return;
    if (fd >= 0)
        delayUnmarkNoDelay(fd);
    if (httpState->body_buf) {
        // a body still being read from the client is abandoned with us; the
        // abort answers our body reader, which may free the buffer itself
        requestAbortBody(httpState->orig_request);
        if (httpState->body_buf)
            memFreeByType(httpState->body_buf, MEM_8K_BUF);
        httpState->body_buf = nullptr;
    }
    // A delayed body write holds its length until it runs: without one no
    // walk of the whole event queue is needed.
    if (httpState->body_len > 0 && eventIsQueued(httpSendRequestEntryDelayed, httpState))
        eventDelete(httpSendRequestEntryDelayed, httpState);
    if (httpState->entry->mem_obj)
        httpReplyDropSource(httpState->entry->mem_obj->reply);
    storeUnlockObject(httpState->entry);
    if (!memBufIsNull(&httpState->reply_hdr))
        memBufClean(&httpState->reply_hdr);
    requestRelease(httpState->request);
    requestRelease(httpState->orig_request);
    httpState->request = nullptr;
    httpState->orig_request = nullptr;
    cbdataFree(httpState);
}

int httpCachableReply(const request_t *request, const HttpReply *rep, StoreEntry *entry, int from_peer)
{
    int cc_mask = rep->cache_control ? rep->cache_control->mask : 0;
    if (EBIT_TEST(cc_mask, CC_PRIVATE) || EBIT_TEST(cc_mask, CC_NO_CACHE) ||
        EBIT_TEST(cc_mask, CC_NO_STORE))
        return 0;
    if (request->flags.auth && !EBIT_TEST(cc_mask, CC_PUBLIC))
        return 0;
    if (httpHeaderHasId(&rep->header, HDR_PRAGMA)) {
        String pragma = httpHeaderJoinedList(&rep->header, HDR_PRAGMA);
        int no_cache = strListContains(&pragma, "no-cache", ',');
        stringFree(&pragma);
        if (no_cache)
            return 0;
    }
    if (rep->content_type.buf && !strncasecmp(rep->content_type.buf, "multipart/x-mixed-replace", 25))
        return 0;
    switch (rep->sline.status) {
    case 200:
    case 203:
    case 300:
    case 301:
    case 410:
        // without the refresh rules linked in, storing is not restricted
        if (entry && refreshCheckOnStore && !refreshCheckOnStore(entry))
            return 0;
        if (rep->date > -1 || rep->last_modified > -1 || !from_peer)
            return 1;
        return rep->expires > -1 ? 1 : 0;
    case 302:
        return rep->expires > -1 ? 1 : 0;
    case 204:
    case 305:
    case 400:
    case 403:
    case 404:
    case 405:
    case 414:
    case 500:
    case 501:
    case 502:
    case 503:
    case 504:
        return -1;
    default:
        return 0;
    }
}

const char *httpMakeVaryMark(request_t *request, const HttpReply *reply)
{
    static std::string vstr;
    vstr.clear();
    String vary = httpHeaderJoinedList(&reply->header, HDR_VARY);
    // What the Connection list names is never forwarded, so the origin
    // answered without it: the mark must not name it either.
    String strConnection = httpHeaderJoinedList(&request->header, HDR_CONNECTION);
    const String *connection = strConnection.buf ? &strConnection : nullptr;
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    bool star = false;
    while (strListNextItem(&vary, ',', &item, &ilen, &pos)) {
        std::string name(item, (size_t)ilen);
        for (char &c : name)
            c = (char)tolower((unsigned char)c);
        if (name == "*") {
            star = true;
            break;
        }
        if (!vstr.empty())
            vstr += ',';
        vstr += name;
        // Every field of the name counts, as the origin saw them all.
        std::string value;
        bool present = false;
        HttpHeaderPos hpos = HttpHeaderInitPos;
        const HttpHeaderEntry *e;
        while ((e = httpHeaderNextEntry(&request->header, &hpos)) != nullptr) {
            if (!e->name.buf || strcasecmp(e->name.buf, name.c_str()) != 0 ||
                !requestEntryForwardable(e, connection))
                continue;
            if (present)
                value += ", ";
            value += e->value.buf ? e->value.buf : "";
            present = true;
        }
        if (present) {
            vstr += "=\"";
            vstr += urlEscapeAll(value.c_str());  // a buffer the codec reuses
            vstr += '"';
        }
    }
    stringFree(&vary);
    stringFree(&strConnection);
    if (star) {
        vstr.clear();
        return nullptr;
    }
    debug(11, 3)("httpMakeVaryMark: %s\n", vstr.c_str());
    return vstr.c_str();
}

int httpReplyTransferDone(int header_done, long long body_size, long long hdr_size, long long inmem)
{
    if (!header_done)
        return 0;
    if (body_size < 0)
        return 0;
    if (inmem > hdr_size + body_size)
        return -1;
    if (body_size == 0)
        return 1;
    return inmem >= hdr_size + body_size ? 1 : 0;
}

static int httpPconnTransferDone(HttpStateData *httpState)
{
    MemObject *mem = httpState->entry->mem_obj;
    HttpReply *reply = mem->reply;
    int done = httpState->reply_hdr_state >= 2;
    long long body = done ? (long long)httpReplyBodyLength(httpState->request->method, reply) : -1;
    return httpReplyTransferDone(done, body, done ? reply->hdr_sz : 0, mem->inmem_hi);
}

static void httpMakePublic(StoreEntry *e)
{
    if (EBIT_TEST(e->flags, ENTRY_CACHABLE))
        storeSetPublicKey(e);
}

static void httpMakePrivate(StoreEntry *e)
{
    storeExpireNow(e);
    storeReleaseRequest(e);
}

static void httpCacheNegatively(StoreEntry *e)
{
    storeSetNegativeCached(e);
    if (EBIT_TEST(e->flags, ENTRY_CACHABLE))
        storeSetPublicKey(e);
}

// A fresh private reply makes the public copies of its URL stale.
static void httpMaybeRemovePublic(StoreEntry *e, int status)
{
    if (!EBIT_TEST(e->flags, KEY_PRIVATE))
        return;
    int forbidden = 0;
    switch (status) {
    case 200:
    case 203:
    case 300:
    case 301:
    case 302:
    case 404:
    case 410:
        break;
    case 403:
    case 405:
        forbidden = 1;
        break;
    default:
        return;
    }
    MemObject *mem = e->mem_obj;
    StoreEntry *pe;
    if (mem->request)
        pe = storeGetPublicForRequestMethod(mem->request, mem->method);
    else
        pe = storeGetPublicByUrl(mem->url, mem->method);
    if (pe != nullptr) {
        velko_assert(e != pe);
        storeRelease(pe);
    }
    if (mem->request)
        pe = storeGetPublicForRequestMethod(mem->request, METHOD_HEAD);
    else
        pe = storeGetPublicByUrl(mem->url, METHOD_HEAD);
    if (pe != nullptr) {
        velko_assert(e != pe);
        storeRelease(pe);
    }
    if (forbidden)
        return;
    switch (mem->method) {
    case METHOD_PUT:
    case METHOD_DELETE:
    case METHOD_PROPPATCH:
    case METHOD_MKCOL:
    case METHOD_MOVE:
    case METHOD_BMOVE:
    case METHOD_BDELETE:
        if (mem->request)
            pe = storeGetPublicForRequestMethod(mem->request, METHOD_GET);
        else
            pe = storeGetPublicByUrl(mem->url, METHOD_GET);
        if (pe != nullptr) {
            velko_assert(e != pe);
            storeRelease(pe);
        }
        break;
    default:
        break;
    }
}

// Works on the reply's bytes not stored yet, [*bytes, *bytes + *size): what
// reply_hdr collected with this read's bytes, or the read's bytes alone when
// nothing was collected (the usual reply, whose header comes whole in its
// first read, goes from the read buffer to the entry). They reach the entry
// only once the final header is known: an interim 1xx block before it is
// stepped over, never stored.
static void httpProcessReplyHeader(HttpStateData *httpState, const char **bytes, int *size)
{
    StoreEntry *entry = httpState->entry;
    HttpReply *reply = entry->mem_obj->reply;
    velko_assert(httpState->reply_hdr_state == 0);
    size_t end;
    int hdr_len;
    for (;;) {
        const char *buf = *bytes;
        end = mimeHeadersEnd(buf, (size_t)*size);
        if (*size > 4 && strncmp(buf, "HTTP/", 5)) {
            char *shown = httpHeaderMaskBlock(buf, buf + *size);
            debug(11, 3)("httpProcessReplyHeader: Non-HTTP-compliant header: '%s'\n", shown);
            xfree(shown);
            httpState->reply_hdr_state = 2;
            httpStatusLineSet(&reply->sline, http_version_t{0, 9}, 600, nullptr);
            return;  // the collected bytes are stored as a body without header
        }
        hdr_len = end > 0 ? (int)end : *size;
        if ((unsigned int)hdr_len > Config.reply_header_max_size) {
            debug(11, 1)("httpProcessReplyHeader: Too large reply header\n");
            *size = 0;
            httpStatusLineSet(&reply->sline, http_version_t{1, 0}, 601, nullptr);
            httpState->reply_hdr_state = 2;
            return;
        }
        if (end == 0 && !httpState->eof)
            return;
        // kept while we fill the entry: its first client reads these bytes
        if (end > 0)
            httpReplyParseKeptBlock(reply, buf, buf + end);
        else
            httpReplyParseKept(reply, buf, buf + hdr_len);
        const int status = reply->sline.status;
        if (end == 0 || status < 100 || status > 199 || status == 101)
            break;
        // An interim reply (100 Continue, 103 Early Hints): the final one follows.
        debug(11, 3)("httpProcessReplyHeader: skipping interim reply %d\n", status);
        *bytes += end;
        *size -= (int)end;
        httpReplyRecycle(reply);
        if (*size == 0)
            return;
    }
    httpState->reply_hdr_state = 2;
    if (reply->sline.status >= 600) {
        char *shown = httpHeaderMaskBlock(*bytes, *bytes + hdr_len);
        debug(11, 3)("httpProcessReplyHeader: Non-HTTP-compliant header: '%s'\n", shown);
        xfree(shown);
        return;
    }
    storeSetTimestamps(entry);
    // the ICP code keeps private keys on unless a neighbour turned them off
    if (neighbors_do_private_keys)
        httpMaybeRemovePublic(entry, reply->sline.status);
    int skip_cachability = 0;
    if (httpHeaderHasId(&reply->header, HDR_VARY)) {
        const char *vary = httpMakeVaryMark(httpState->orig_request, reply);
        if (!vary) {
            httpMakePrivate(entry);
            skip_cachability = 1;
        } else {
            xfree(entry->mem_obj->vary_headers);
            entry->mem_obj->vary_headers = xstrdup(vary);
        }
    }
    // No transfer coding is decoded here: where such a body ends cannot be
    // told, so a cut one could not be told from a whole one.
    if (!skip_cachability && httpHeaderHasId(&reply->header, HDR_TRANSFER_ENCODING)) {
        httpMakePrivate(entry);
        skip_cachability = 1;
    }
    if (!skip_cachability) {
        switch (httpCachableReply(httpState->orig_request, reply, entry, httpState->peer != nullptr)) {
        case 1:
            httpMakePublic(entry);
            break;
        case -1:
            if (Config.negative_ttl > 0)
                httpCacheNegatively(entry);
            else
                httpMakePrivate(entry);
            break;
        default:
            httpMakePrivate(entry);
            break;
        }
    }
    if (reply->cache_control) {
        if (EBIT_TEST(reply->cache_control->mask, CC_PROXY_REVALIDATE) ||
            EBIT_TEST(reply->cache_control->mask, CC_MUST_REVALIDATE))
            EBIT_SET(entry->flags, ENTRY_REVALIDATE);
    }
    if (httpState->peer) {
        if (httpState->flags.keepalive)
            httpState->peer->stats.n_keepalives_sent++;
        if (reply->keep_alive)
            httpState->peer->stats.n_keepalives_recv++;
    }
    if (reply->keep_alive && Config.detect_broken_pconn &&
        httpReplyBodyLength(httpState->request->method, reply) < 0) {
        debug(11, 1)("httpProcessReplyHeader: Impossible keep-alive header from '%s'\n",
                     storeEntryUrl(entry));
        httpState->flags.keepalive_broken = 1;
    }
    if (httpState->peer == nullptr && reply->date > -1) {
        long skew = (long)(reply->date - velko_curtime);
        if (skew > 86400 || skew < -86400)
            debug(11, 3)("%s's clock is skewed by %d seconds!\n", httpState->request->host, (int)skew);
    }
}

// A reply that cannot be shown as it is: the entry is emptied so the
// recorded error becomes the reply, and no other server is tried.
static void httpReplyUnusable(HttpStateData *httpState, int status)
{
    FwdState *fwd = httpState->fwd;
    StoreEntry *entry = httpState->entry;
    storeEntryReset(entry);
    ErrorState *err = httpErrorCreate(status == 601 ? ERR_TOO_BIG : ERR_INVALID_RESP, 502,
                                      fwd->request, 0);
    fwdFail(fwd, err);
    fwd->flags.dont_retry = 1;
    comm_close(httpState->fd);
}

static int httpReplyIsUnusable(const HttpReply *reply)
{
    if (reply->sline.status == 601)
        return 1;
    if (reply->sline.status == 600 && !(reply->sline.version.major == 0 && reply->sline.version.minor == 9))
        return 1;
    return 0;
}

// The reply's header has just been recognised: an unusable one ends the
// fetch (0), a usable one goes into the entry with the bytes read after it,
// [bytes, bytes + size), or with the room_len bytes a read put into the
// entry's pages when it is not 0 (bytes is then a copy of their start).
static int httpStoreReplyHeader(HttpStateData *httpState, const char *bytes, int size, int room_len)
{
    StoreEntry *entry = httpState->entry;
    HttpReply *reply = entry->mem_obj->reply;
    if (httpReplyIsUnusable(reply)) {
        httpReplyUnusable(httpState, reply->sline.status);
        return 0;
    }
    if (!fwdStatusAllowsReforward(reply->sline.status))
        EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
    if (room_len > 0)
        storeAppendFilled(entry, room_len);
    else if (size > 0)
        storeAppend(entry, bytes, size);
    if (!memBufIsNull(&httpState->reply_hdr))
        memBufClean(&httpState->reply_hdr);
    return 1;
}

// A header not complete yet: its bytes wait in reply_hdr for the next read.
static void httpKeepReplyBytes(HttpStateData *httpState, const char *bytes, int size)
{
    MemBuf *mb = &httpState->reply_hdr;
    if (memBufIsNull(mb)) {
        memBufDefInit(mb);
        memBufAppend(mb, bytes, size);
        return;
    }
    // interim replies stepped over leave the rest behind them
    if (bytes != mb->buf)
        memmove(mb->buf, bytes, (size_t)size);
    mb->size = size;
}

// Copies n bytes from offset from on of what a read put into the room's
// pieces to out; returns n.
static int httpRoomCopy(char *out, const struct iovec *room, int room_n, int from, int n)
{
    int done = 0;
    for (int i = 0; i < room_n && done < n; i++) {
        const int piece = (int)room[i].iov_len;
        if (from >= piece) {
            from -= piece;
            continue;
        }
        const int k = piece - from < n - done ? piece - from : n - done;
        memcpy(out + done, (const char *)room[i].iov_base + from, (size_t)k);
        done += k;
        from = 0;
    }
    return done;
}

// Whether the first piece of a first read, n of the read's len bytes, can
// be parsed on its own as the header of the whole read: nothing to skip
// before it, a whole header block within it, and a status that is no
// interim reply (which would make the reply proper start later in the
// read). Anything else is parsed from a copy of the whole read.
bool httpHeaderReadablePiece(const char *piece, int n, int len, bool reused)
{
    if (reused && isspace((unsigned char)piece[0]))
        return false;  // blank lines a reused connection left are skipped in buf
    if (n == len)
        return true;  // the piece is the read
    if (n < 6 || strncmp(piece, "HTTP/", 5) != 0 || mimeHeadersEnd(piece, (size_t)n) == 0)
        return false;
    const char *line_end = (const char *)memchr(piece, '\n', (size_t)n);
    const char *blank = (const char *)memchr(piece, ' ', (size_t)(line_end - piece));
    if (!blank)
        return false;
    const char *p = blank + 1;
    while (p < line_end && (*p == ' ' || *p == '\t'))
        p++;
    return p < line_end && *p >= '2' && *p <= '9';
}

static void httpReadReply(int fd, void *data)
{
    static char buf[HTTP_READ_BUF_SZ];
    HttpStateData *httpState = (HttpStateData *)data;
    StoreEntry *entry = httpState->entry;
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    const DelayId delay_id = delayIsNoDelay(fd) ? 0 : delayMostWantingId(entry->mem_obj);
    int read_sz = delayBytesWanted(delay_id, DELAY_READ_MIN, (int)sizeof(buf));
    // The body goes straight into the entry's pages: the read fills them and
    // the append takes the bytes without a copy. A first read, which brings
    // the header and the body's start, goes there too; the header is parsed
    // from a copy of its first piece.
    const bool header_read = httpState->reply_hdr_state == 0 && memBufIsNull(&httpState->reply_hdr);
    bool into_pages = (httpState->reply_hdr_state >= 2 || header_read) && fd_table[fd].type == FD_SOCKET;
    struct iovec room[MEM_ROOM_PAGES_MAX + 1];
    int room_n = 0;
    if (into_pages) {
        const int room_sz = storeAppendRoom(entry, read_sz, room, MEM_ROOM_PAGES_MAX + 1, &room_n);
        into_pages = room_sz > 0;
        if (into_pages)
            read_sz = room_sz;
    }
    errno = 0;
    int len = into_pages ? fd_table[fd].readv(room, room_n) : fd_table[fd].read(buf, read_sz);
    const int got = len;
    int xerrno = len < 0 ? sockLastError() : 0;
    if (len > 0)
        delayBytesConsumed(delay_id, len);
    debug(11, 5)("httpReadReply: FD %d: len %d.\n", fd, len);
    statCounter.syscalls.sock.reads++;
    if (len > 0) {
        kbCounterAdd(&statCounter.server.all.kbytes_in, (size_t)len);
        kbCounterAdd(&statCounter.server.http.kbytes_in, (size_t)len);
        statCountRead(&IOStats.Http, len);
    }
    // Bytes of the read that are in buf: all of them, or of a header read
    // into the pages the first piece; room_len is what the pages hold.
    int in_buf = len;
    int room_len = 0;
    if (len > 0 && into_pages) {
        in_buf = 0;
        room_len = len;
        if (header_read) {
            in_buf = httpRoomCopy(buf, room, room_n, 0, (int)room[0].iov_len < len ? (int)room[0].iov_len : len);
            if (!httpHeaderReadablePiece(buf, in_buf, len, fd_table[fd].uses > 1)) {
                // anything but a plain header in the first piece is read from buf
                in_buf += httpRoomCopy(buf + in_buf, room, room_n, in_buf, len - in_buf);
                room_len = 0;
            }
        }
    }
    const char *data_start = buf;
    if (len > 0 && httpState->reply_hdr_state == 0 && memBufIsNull(&httpState->reply_hdr) &&
        fd_table[fd].uses > 1) {
        // a reused connection may hand us the blank lines ending the last reply
        while (len > 0 && isspace((unsigned char)*data_start)) {
            data_start++;
            len--;
        }
        if (len == 0) {
            commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
            return;
        }
    }
    const int nothing_yet = httpEntryIsEmpty(entry) && httpState->reply_hdr.size == 0;
    if (len < 0) {
        debug(50, 2)("httpReadReply: FD %d: read failure: %s.\n", fd, sockErrorText(xerrno));
        if (sockErrorIsTransient(xerrno)) {
            commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
        } else {
            statCounter.server.all.errors++;
            statCounter.server.http.errors++;
            if (httpEntryIsEmpty(entry))
                fwdFail(httpState->fwd, httpErrorCreate(ERR_READ_ERROR, 502, httpState->fwd->request, xerrno));
            else
                storeAbort(entry);  // what arrived is a part, never the object
            comm_close(fd);
        }
        return;
    }
    if (len == 0 && nothing_yet) {
        fwdFail(httpState->fwd, httpErrorCreate(ERR_ZERO_SIZE_OBJECT, 502, httpState->fwd->request, 0));
        httpState->eof = 1;
        comm_close(fd);
        return;
    }
    if (len == 0) {
        httpState->eof = 1;
        if (httpState->reply_hdr_state < 2) {
            const char *bytes = httpState->reply_hdr.buf;
            int size = httpState->reply_hdr.size;
            httpProcessReplyHeader(httpState, &bytes, &size);
            if (httpState->reply_hdr_state < 2) {
                // nothing but interim replies before the end
                fwdFail(httpState->fwd, httpErrorCreate(ERR_ZERO_SIZE_OBJECT, 502, httpState->fwd->request, 0));
                comm_close(fd);
                return;
            }
            if (!httpStoreReplyHeader(httpState, bytes, size, 0))
                return;
        }
        fwdComplete(httpState->fwd);
        comm_close(fd);
        return;
    }
    if (httpState->reply_hdr_state < 2) {
        const char *bytes = data_start;
        int size = room_len > 0 ? in_buf : len;
        if (!memBufIsNull(&httpState->reply_hdr)) {
            memBufAppend(&httpState->reply_hdr, data_start, len);
            bytes = httpState->reply_hdr.buf;
            size = httpState->reply_hdr.size;
        }
        httpProcessReplyHeader(httpState, &bytes, &size);
        if (room_len > 0 && !(httpState->reply_hdr_state == 2 && bytes == buf && size == in_buf)) {
            // not one plain reply starting the read (the first piece's check
            // errs this way only): the rest of the read joins the copy in
            // buf, and the parse goes on as for a read into buf
            const int rest = httpRoomCopy(buf + in_buf, room, room_n, in_buf, len - in_buf);
            room_len = 0;
            if (size > 0 || httpState->reply_hdr_state < 2)
                size += rest;  // a header too large has left nothing to store
            if (rest > 0 && httpState->reply_hdr_state < 2)
                httpProcessReplyHeader(httpState, &bytes, &size);
        }
        if (httpState->reply_hdr_state < 2) {
            httpKeepReplyBytes(httpState, bytes, size);
            commSetTimeout(fd, Config.read_timeout, httpTimeout, httpState);
            commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
            return;
        }
        if (entry->mem_obj->reply->sline.status == 601)
            debug(11, 1)("WARNING: %s:%d: HTTP header too large\n", __FILE__, __LINE__);
        if (!httpStoreReplyHeader(httpState, bytes, size, room_len))
            return;
    } else if (into_pages) {
        storeAppendFilled(entry, len);
    } else {
        storeAppend(entry, data_start, len);
    }
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED))
        return;  // the abort has closed the connection
    switch (httpPconnTransferDone(httpState)) {
    case 0:
        commSetTimeout(fd, httpState->flags.keepalive_broken ? 10 : Config.read_timeout, httpTimeout,
                       httpState);
        commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
        return;
    case 1: {
        int keep = httpState->flags.keepalive && entry->mem_obj->reply->keep_alive;
        // Measured on the read itself: blank lines skipped at its start do
        // not make a full read a short one.
        if (got == read_sz) {
            // the reply ended exactly at the buffer's end: anything more
            // from the server makes the connection unusable
            int n = fd_table[fd].read(buf, read_sz);
            int e2 = n < 0 ? sockLastError() : 0;
            statCounter.syscalls.sock.reads++;
            if (n > 0) {
                kbCounterAdd(&statCounter.server.all.kbytes_in, (size_t)n);
                kbCounterAdd(&statCounter.server.http.kbytes_in, (size_t)n);
                statCountRead(&IOStats.Http, n);
            }
            if (n < 0 && sockErrorIsTransient(e2)) {
                // nothing waiting
            } else if (n <= 0) {
                keep = 0;
            } else {
                debug(11, 1)("httpReadReply: Excess data from \"%s %s\"\n",
                             urlMethodName(httpState->orig_request->method), storeEntryUrl(entry));
                storeAppend(entry, buf, n);
                keep = 0;
            }
        }
        // parked only with the request sent whole: a body still on its way
        // or a write still pending belongs to this connection
        if (keep && (httpState->body_buf != nullptr || fd_table[fd].rwstate != nullptr)) {
            debug(11, 3)("httpReadReply: FD %d: the request is not sent whole, not kept\n", fd);
            keep = 0;
        }
        if (keep) {
            commSetDeferCheck(fd, nullptr, nullptr);
            commSetTimeout(fd, -1, nullptr, nullptr);
            commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
            delayUnmarkNoDelay(fd);
            comm_remove_close_handler(fd, httpStateFree, httpState);
            // filed under the address it leads to, which for an
            // accelerator need not be the request's host
            const char *host;
            unsigned short port;
            fwdNextHop(httpState->fwd, &host, &port);
            fwdUnregister(fd, httpState->fwd);
            pconnPush(fd, host, port);
            fwdComplete(httpState->fwd);
            httpState->fd = -1;
            httpStateFree(-1, httpState);
        } else {
            fwdComplete(httpState->fwd);
            comm_close(fd);
        }
        return;
    }
    default:
        debug(11, 1)("httpReadReply: Excess data from \"%s %s\"\n",
                     urlMethodName(httpState->orig_request->method), storeEntryUrl(entry));
        fwdComplete(httpState->fwd);
        comm_close(fd);
        return;
    }
}

static void httpTimeout(int fd, void *data)
{
    HttpStateData *httpState = (HttpStateData *)data;
    StoreEntry *entry = httpState->entry;
    debug(11, 4)("httpTimeout: FD %d: '%s'\n", fd, storeEntryUrl(entry));
    if (entry->store_status == STORE_PENDING && httpEntryIsEmpty(entry))
        fwdFail(httpState->fwd, httpErrorCreate(ERR_READ_TIMEOUT, 504, httpState->fwd->request, 0));
    comm_close(fd);
}

// A failed write of the request: the page goes straight into the entry,
// except on a reused idle connection the server may just have closed,
// where forwarding tries again on a fresh one as it does for a failed read.
static void httpWriteFailed(HttpStateData *httpState, int fd, int xerrno)
{
    StoreEntry *entry = httpState->entry;
    if (httpEntryIsEmpty(entry) && fd_table[fd].uses > 1) {
        fwdFail(httpState->fwd, httpErrorCreate(ERR_WRITE_ERROR, 502, httpState->fwd->request, xerrno));
    } else if (httpEntryIsEmpty(entry)) {
        ErrorState *err = errorStateCreate(ERR_WRITE_ERROR, 502);
        err->xerrno = xerrno;
        err->request = requestRetain(httpState->orig_request);
        errorStoreAppend(entry, err);
    }
    comm_close(fd);
}

// Request bytes written to the server.
static void httpCountSent(size_t size)
{
    if (size == 0)
        return;
    kbCounterAdd(&statCounter.server.all.kbytes_out, size);
    kbCounterAdd(&statCounter.server.http.kbytes_out, size);
}

static void httpSendComplete(int fd, char *buf, size_t size, int errflag, void *data)
{
    (void)buf;
    HttpStateData *httpState = (HttpStateData *)data;
    StoreEntry *entry = httpState->entry;
    debug(11, 5)("httpSendComplete: FD %d: size %d: errflag %d.\n", fd, (int)size, errflag);
    httpCountSent(size);
    if (errflag == COMM_CLOSING)
        return;
    if (errflag) {
        httpWriteFailed(httpState, fd, sockLastError());
        return;
    }
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    commSetTimeout(fd, Config.read_timeout, httpTimeout, httpState);
    commSetDeferCheck(fd, fwdShouldDeferRead, entry);
}

static void httpSendRequestEntry(int fd, char *buf, size_t size, int errflag, void *data)
{
    (void)buf;
    HttpStateData *httpState = (HttpStateData *)data;
    StoreEntry *entry = httpState->entry;
    debug(11, 5)("httpSendRequestEntry: FD %d: size %d: errflag %d.\n", fd, (int)size, errflag);
    httpCountSent(size);
    if (errflag == COMM_CLOSING)
        return;
    if (errflag) {
        httpWriteFailed(httpState, fd, sockLastError());
        return;
    }
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    if (!httpState->body_buf)
        httpState->body_buf = (char *)memAllocByType(MEM_8K_BUF);
    httpState->body_len = 0;
    requestReadBody(httpState->orig_request, httpState->body_buf, HTTP_BODY_CHUNK, httpRequestBodyHandler,
                    httpState);
}

static void httpSendRequestEntryDelayed(void *data)
{
    HttpStateData *httpState = (HttpStateData *)data;
    velko_assert(httpState->body_len > 0);
    int len = httpState->body_len;
    httpState->body_len = 0;
    comm_write(httpState->fd, httpState->body_buf, (size_t)len, httpSendRequestEntry, httpState, nullptr);
}

static void httpRequestBodyHandler(char *buf, ssize_t size, void *data)
{
    (void)buf;
    HttpStateData *httpState = (HttpStateData *)data;
    if (!cbdataValid(httpState))
        return;
    int fd = httpState->fd;
    if (size > 0) {
        if (httpState->reply_hdr_state >= 2 && !httpState->flags.abuse_detected) {
            httpState->flags.abuse_detected = 1;
            debug(11, 1)("httpSendRequestEntryDone: Likely proxy abuse detected '%s' -> '%s'\n",
                         inet_ntoa(httpState->orig_request->client_addr), storeEntryUrl(httpState->entry));
            if (httpState->entry->mem_obj->reply->sline.status == 600) {
                memFreeByType(httpState->body_buf, MEM_8K_BUF);
                httpState->body_buf = nullptr;
                comm_close(fd);
                return;
            }
            httpState->body_len = (int)size;
            eventAdd("POST delay on response", httpSendRequestEntryDelayed, httpState, 2.0, 1);
            return;
        }
        comm_write(fd, httpState->body_buf, (size_t)size, httpSendRequestEntry, httpState, nullptr);
        return;
    }
    // the whole body has been read, or reading it failed
    if (httpState->body_buf) {
        memFreeByType(httpState->body_buf, MEM_8K_BUF);
        httpState->body_buf = nullptr;
    }
    if (size < 0) {
        httpSendComplete(fd, nullptr, 0, COMM_CLOSING, httpState);
        return;
    }
    httpState->orig_request->flags.body_sent = 1;
    int extra_crlf = 0;
    if (Config.broken_posts) {
        // the access-check engine decides; without it nothing is added
        if (aclChecklistNew && aclCheckFast && aclChecklistFree) {
            aclCheck_t *ch = aclChecklistNew(Config.broken_posts, httpState->orig_request, nullptr);
            extra_crlf = aclCheckFast(Config.broken_posts, ch);
            aclChecklistFree(ch);
        }
    }
    if (extra_crlf)
        comm_write(fd, (char *)"\r\n", 2, httpSendComplete, httpState, nullptr);
    else
        httpSendComplete(fd, nullptr, 0, COMM_OK, httpState);
}

// Where the fields of a request for the server go: into a header being
// built (the tunnel's, or one that header_access rules are to edit), or
// straight into the request's text.
struct HttpRequestFields {
    HttpHeader *hdr;
    HttpHeaderWriter *text;  // when hdr is null
};

static int httpFieldsHas(const HttpRequestFields *out, http_hdr_type id)
{
    return out->hdr ? httpHeaderHasId(out->hdr, id) : httpHeaderWriterHas(out->text, id);
}

static void httpFieldsPut(HttpRequestFields *out, http_hdr_type id, const char *value)
{
    if (out->hdr)
        httpHeaderAttachEntry(out->hdr, httpHeaderEntryNew(id, nullptr, value));
    else
        httpHeaderWriterPut(out->text, id, value);
}

static void httpFieldsCopy(HttpRequestFields *out, const HttpHeaderEntry *e)
{
    if (out->hdr)
        httpHeaderAttachEntry(out->hdr, httpHeaderEntryClone(e));
    else
        httpHeaderWriterCopy(out->text, e);
}

static void httpFieldsPutHostWithPort(HttpRequestFields *out, const request_t *orig_request)
{
    if (orig_request->port == urlDefaultPortFor(orig_request->protocol)) {
        httpFieldsPut(out, HDR_HOST, orig_request->host);
        return;
    }
    char buf[sizeof(orig_request->host) + 8];
    textAndNumber(buf, sizeof(buf), orig_request->host, ':', orig_request->port);
    httpFieldsPut(out, HDR_HOST, buf);
}

// A list field rebuilt for the server: what the client sent, and our item
// after it; without a field from the client no list needs joining.
static void httpFieldsPutListItem(HttpRequestFields *out, const HttpHeader *hdr_in, http_hdr_type id,
                                  const char *item)
{
    if (!httpHeaderHasId(hdr_in, id)) {
        httpFieldsPut(out, id, item);
        return;
    }
    String list = httpHeaderJoinedList(hdr_in, id);
    strListAppendItem(&list, item, ',');
    httpFieldsPut(out, id, list.buf);
    stringFree(&list);
}

static void httpFieldsPutBasic(HttpRequestFields *out, http_hdr_type id, const char *credentials)
{
    std::string value = "Basic ";
    value += base64Encode(credentials);
    httpFieldsPut(out, id, value.c_str());
}

// The names the client's Connection field lists, split once for the test
// of every field; a long list is searched field by field instead.
struct HttpConnectionNames {
    const String *list;  // the one field's own value, or copy
    String copy;         // the joined list of several fields
    const char *item[8];
    int len[8];
    int n;
    int many;
};

static void httpConnectionNamesInit(HttpConnectionNames *c, const HttpHeader *hdr_in)
{
    // the request's header stays as it is while the fields are built
    c->list = httpHeaderListView(hdr_in, HDR_CONNECTION, &c->copy);
    c->n = 0;
    c->many = 0;
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    while (strListNextItem(c->list, ',', &item, &ilen, &pos)) {
        if (c->n == (int)(sizeof(c->item) / sizeof(c->item[0]))) {
            c->many = 1;
            return;
        }
        c->item[c->n] = item;
        c->len[c->n] = ilen;
        c->n++;
    }
}

// requestEntryForwardable against the whole list.
static int httpConnectionNamesForward(const HttpConnectionNames *c, const HttpHeaderEntry *e)
{
    if (!c->list->buf)
        return 1;
    if (c->many)
        return requestEntryForwardable(e, c->list);
    if (!e->name.buf)
        return 1;
    const size_t wlen = strlen(e->name.buf);
    for (int i = 0; i < c->n; i++)
        if ((size_t)c->len[i] == wlen && !strncasecmp(c->item[i], e->name.buf, wlen))
            return 0;
    return 1;
}

static void httpBuildRequestFields(request_t *request, request_t *orig_request, StoreEntry *entry,
                                   HttpRequestFields *out, http_state_flags flags)
{
    const HttpHeader *hdr_in = &orig_request->header;
    // Revalidating our own copy: only its validator goes out, so that a 304
    // always speaks of the copy we hold, never of the client's.
    int own_validator = request->lastmod > -1 && request->method == METHOD_GET;
    if (own_validator)
        httpFieldsPut(out, HDR_IF_MODIFIED_SINCE, rfc1123DateString(request->lastmod));
    int we_do_ranges = orig_request->range && orig_request->flags.cachable &&
                       !httpHdrRangeBeyondOffsetLimit(orig_request->range);
    HttpConnectionNames connection;
    httpConnectionNamesInit(&connection, hdr_in);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr_in, &pos)) != nullptr) {
        if (!httpConnectionNamesForward(&connection, e)) {
            debug(11, 2)("'%s' header is a Connection-specific header\n", e->name.buf);
            continue;
        }
        switch (e->id) {
        case HDR_CACHE_CONTROL:
        case HDR_CONNECTION:
        case HDR_PROXY_CONNECTION:
        case HDR_VIA:
        case HDR_X_FORWARDED_FOR:
            break;  // rebuilt below
        case HDR_HOST:
            if (request->flags.redirected && !Config.redirect_rewrites_host_header)
                httpFieldsCopy(out, e);
            else
                httpFieldsPutHostWithPort(out, orig_request);
            break;
        case HDR_IF_MODIFIED_SINCE:
            if (!httpFieldsHas(out, HDR_IF_MODIFIED_SINCE))
                httpFieldsCopy(out, e);
            break;
        case HDR_IF_NONE_MATCH:
        case HDR_IF_MATCH:
            if (!own_validator)
                httpFieldsCopy(out, e);
            break;
        case HDR_IF_RANGE:
        case HDR_RANGE:
        case HDR_REQUEST_RANGE:
            if (!we_do_ranges)
                httpFieldsCopy(out, e);
            break;
        case HDR_MAX_FORWARDS:
            if (orig_request->method == METHOD_TRACE) {
                int hops = httpHeaderIntValue(hdr_in, HDR_MAX_FORWARDS);
                if (hops > 0) {
                    char text[24];
                    decimalText(text, (unsigned long long)(hops - 1));
                    httpFieldsPut(out, HDR_MAX_FORWARDS, text);
                }
            }
            break;
        case HDR_PROXY_AUTHORIZATION:
            if (request->flags.proxying && orig_request->peer_login &&
                strcmp(orig_request->peer_login, "PASS") == 0)
                httpFieldsCopy(out, e);
            break;
        default:
            httpFieldsCopy(out, e);
            break;
        }
    }
    stringFree(&connection.copy);

    {
        // "%d.%d %s": the client's version and our identification
        char vbuf[4128];
        int n = decimalText(vbuf, (unsigned)orig_request->http_ver.major);
        vbuf[n++] = '.';
        n += decimalText(vbuf + n, (unsigned)orig_request->http_ver.minor);
        vbuf[n++] = ' ';
        boundedStrCopy(vbuf + n, cacheIdentity, sizeof(vbuf) - (size_t)n);
        httpFieldsPutListItem(out, hdr_in, HDR_VIA, vbuf);
    }
    if (opt_forwarded_for && orig_request->client_addr.s_addr != no_addr.s_addr)
        httpFieldsPutListItem(out, hdr_in, HDR_X_FORWARDED_FOR, dottedQuadText(orig_request->client_addr));
    else
        httpFieldsPutListItem(out, hdr_in, HDR_X_FORWARDED_FOR, "unknown");
    if (!httpFieldsHas(out, HDR_HOST))
        httpFieldsPutHostWithPort(out, orig_request);
    if (!httpFieldsHas(out, HDR_AUTHORIZATION) && !request->flags.proxying && request->login[0] != '\0')
        httpFieldsPutBasic(out, HDR_AUTHORIZATION, request->login);
    if (request->flags.proxying && orig_request->peer_login && strcmp(orig_request->peer_login, "PASS") != 0 &&
        !httpFieldsHas(out, HDR_PROXY_AUTHORIZATION)) {
        if (orig_request->peer_login[0] == '*') {
            const char *username = nullptr;
            if (orig_request->auth_user_request)
                username = authenticateRequestUserName(orig_request->auth_user_request);
            char loginbuf[256];
            snprintf(loginbuf, sizeof(loginbuf), "%s%s", username ? username : "-",
                     orig_request->peer_login + 1);
            httpFieldsPutBasic(out, HDR_PROXY_AUTHORIZATION, loginbuf);
        } else {
            httpFieldsPutBasic(out, HDR_PROXY_AUTHORIZATION, orig_request->peer_login);
        }
    }
    {
        HttpHdrCc *cc = httpHeaderCacheControl(hdr_in);
        const char *url = entry ? storeEntryUrl(entry) : orig_request->canonical;
        // without the refresh rules there is no max-age to offer
        auto refreshMaxAge = [url]() { return (getMaxAge && url) ? getMaxAge(url) : -1; };
        const bool add_no_cache = orig_request->flags.nocache && !httpHeaderHasId(hdr_in, HDR_PRAGMA);
        if (!cc && !add_no_cache && !flags.only_if_cached) {
            // the usual request: at most the refresh rules' max-age, as the
            // directive list would print it alone
            const int max_age = refreshMaxAge();
            if (max_age >= 0) {
                char ccbuf[32];
                textAndNumber(ccbuf, sizeof(ccbuf), "max-age", '=', max_age);
                httpFieldsPut(out, HDR_CACHE_CONTROL, ccbuf);
            }
        } else {
            if (!cc)
                cc = httpHdrCcAllocate();
            if (!EBIT_TEST(cc->mask, CC_MAX_AGE)) {
                const int max_age = refreshMaxAge();
                if (max_age >= 0)
                    httpHdrCcAssignMaxAge(cc, max_age);
            }
            if (add_no_cache)
                EBIT_SET(cc->mask, CC_NO_CACHE);
            if (flags.only_if_cached)
                EBIT_SET(cc->mask, CC_ONLY_IF_CACHED);
            if (cc->mask) {
                MemBuf mb;
                Packer p;
                memBufDefInit(&mb);
                packerBindMemBuf(&p, &mb);
                httpHdrCcPackTo(cc, &p);
                packerRelease(&p);
                httpFieldsPut(out, HDR_CACHE_CONTROL, mb.buf ? mb.buf : "");
                memBufClean(&mb);
            }
            httpHdrCcDelete(cc);
        }
    }
    if (flags.keepalive)
        httpFieldsPut(out, flags.proxying ? HDR_PROXY_CONNECTION : HDR_CONNECTION, "keep-alive");
}

void httpBuildRequestHeader(request_t *request, request_t *orig_request, StoreEntry *entry,
                            HttpHeader *hdr_out, http_state_flags flags)
{
    HttpRequestFields out = {hdr_out, nullptr};
    httpBuildRequestFields(request, orig_request, entry, &out, flags);
    httpHeaderFilterByAccess(hdr_out, orig_request);
}

void httpPackRequestHeader(request_t *request, request_t *orig_request, StoreEntry *entry,
                           http_state_flags flags, Packer *p)
{
    if (Config.header_access) {
        // the rules edit a built header
        HttpHeader hdr;
        httpHeaderInitFor(&hdr, hoRequest);
        httpBuildRequestHeader(request, orig_request, entry, &hdr, flags);
        httpHeaderPackTo(&hdr, p);
        httpHeaderClean(&hdr);
        return;
    }
    HttpHeaderWriter text;
    httpHeaderWriterInit(&text, hoRequest, p);
    HttpRequestFields out = {nullptr, &text};
    httpBuildRequestFields(request, orig_request, entry, &out, flags);
    httpHeaderWriterDone(&text);
}

static void httpSendRequest(HttpStateData *httpState)
{
    request_t *req = httpState->request;
    int fd = httpState->fd;
    debug(11, 5)("httpSendRequest: FD %d: httpState %p.\n", fd, (void *)httpState);
    commSetTimeout(fd, Config.client_lifetime, httpTimeout, httpState);
    commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
    CWCB *sendHeaderDone =
        httpState->orig_request->body_reader ? httpSendRequestEntry : httpSendComplete;
    const peer *pp = httpState->peer;
    if (!Config.server_persistent_connections)
        httpState->flags.keepalive = 0;
    else if (pp == nullptr)
        httpState->flags.keepalive = 1;
    else if (pp->stats.n_keepalives_sent < 10)
        httpState->flags.keepalive = 1;
    else if ((double)pp->stats.n_keepalives_recv / pp->stats.n_keepalives_sent > 0.50)
        httpState->flags.keepalive = 1;
    httpState->flags.proxying = pp != nullptr;
    if (pp && neighborType(pp, httpState->orig_request) == PEER_SIBLING && !pp->options.allow_miss)
        httpState->flags.only_if_cached = 1;

    MemBuf mb;
    memBufDefInit(&mb);
    const char *method = urlMethodName(req->method);
    memBufAppend(&mb, method, (int)strlen(method));
    memBufAppend(&mb, " ", 1);
    if (req->urlpath.len)
        memBufAppend(&mb, req->urlpath.buf, (int)req->urlpath.len);
    else
        memBufAppend(&mb, "/", 1);
    memBufAppend(&mb, " HTTP/1.0\r\n", 11);
    Packer p;
    packerBindMemBuf(&p, &mb);
    httpPackRequestHeader(req, httpState->orig_request, httpState->entry, httpState->flags, &p);
    packerRelease(&p);
    memBufAppend(&mb, "\r\n", 2);
    if (debugEnabled(11, 6)) {
        char *shown = httpHeaderMaskBlock(mb.buf, mb.buf + mb.size);
        debug(11, 6)("httpSendRequest: FD %d:\n%s\n", fd, shown);
        xfree(shown);
    }
    commWriteMemBuf(fd, mb, sendHeaderDone, httpState);
}

void httpStart(FwdState *fwd)
{
    httpStateTypeSetup();
    int fd = fwd->server_fd;
    StoreEntry *entry = fwd->entry;
    debug(11, 3)("httpStart: \"%s %s\"\n", urlMethodName(fwd->request->method), storeEntryUrl(entry));
    HttpStateData *httpState = (HttpStateData *)cbdataAllocate(CBDATA_HttpStateData);
    storeLockObject(entry);
    httpState->fwd = fwd;
    httpState->entry = entry;
    httpState->fd = fd;
    httpState->peer = fwd->servers ? fwd->servers->peer : nullptr;
    httpState->orig_request = requestRetain(fwd->request);
    if (httpState->peer) {
        // the request line to a peer carries the whole URL
        peer *p = httpState->peer;
        request_t *proxy_req = requestAllocate(fwd->request->method, PROTO_NONE, storeEntryUrl(entry));
        boundedStrCopy(proxy_req->host, p->host, sizeof(proxy_req->host) < 128 ? sizeof(proxy_req->host) : 128);
        proxy_req->port = p->http_port;
        proxy_req->flags = fwd->request->flags;
        proxy_req->lastmod = fwd->request->lastmod;
        proxy_req->flags.proxying = 1;
        httpState->request = requestRetain(proxy_req);
        if (p->options.proxy_only)
            storeReleaseRequest(entry);
        velko_assert(!delayIsNoDelay(fd));
        if (p->options.no_delay)
            delayMarkNoDelay(fd);
    } else {
        httpState->request = requestRetain(fwd->request);
    }
    comm_add_close_handler(fd, httpStateFree, httpState);
    statCounter.server.all.requests++;
    statCounter.server.http.requests++;
    httpSendRequest(httpState);
}
