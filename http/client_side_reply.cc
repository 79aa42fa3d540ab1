// Client replies: the store-copy callback that edits the reply header for
// the client, applies the size limit and http_reply_access, packs byte
// ranges and writes to the client; transfer completion, keep-alive, and
// the end of a request with its access-log line and the failure ratio.
#include "http/client_side.h"

#include "config/acl.h"
#include "config/acl_check.h"
#include "config/authenticate.h"
#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/MemBuf.h"
#include "core/MemPool.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/ETag.h"
#include "http/HttpHdrContRange.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeader.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpReply.h"
#include "http/client_db.h"
#include "http/errorpage.h"
#include "http/mime.h"
#include "http/stat.h"
#include "store/stmem.h"
#include "store/store.h"
#include "store/store_client.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <sys/uio.h>

void clientSendMoreData(void *data, char *buf, ssize_t size);
void clientEatRequestBody(clientHttpRequest *http);

static CWCB clientWriteComplete;
static CWCB clientWriteBodyComplete;
static void clientBuildRangeHeader(clientHttpRequest *http, HttpReply *rep);
static int clientIfRangeMatch(clientHttpRequest *http, HttpReply *rep);
static int clientReplyBodyTooLarge(const clientHttpRequest *http, int64_t clen);
// The checklist that carries a reply through its fast checks (the size
// limits, then http_reply_access): made for the first, made as new again
// for each next, freed with its holder.
struct ReplyChecklist {
    aclCheck_t *ch = nullptr;
    aclCheck_t *forList(const acl_access *list, request_t *request, HttpReply *reply)
    {
        if (!ch) {
            ch = aclChecklistNew(list, request, nullptr);
            ch->reply = reply;
        } else {
            aclChecklistForgetLookups(ch);
        }
        return ch;
    }
    ~ReplyChecklist()
    {
        if (ch)
            aclChecklistFree(ch);
    }
};
static void httpReplyBodyBuildSize(request_t *request, clientHttpRequest *http, HttpReply *reply,
                                   ReplyChecklist *checks);
static void clientPackRangeHdr(const HttpReply *rep, const HttpHdrRangeSpec *spec, const String *boundary,
                               MemBuf *mb);
static void clientPackTermBound(const String *boundary, MemBuf *mb);
static int clientCanPackMoreRanges(clientHttpRequest *http);
static void clientReplaceWithError(clientHttpRequest *http, int page_id, int status);
static void clientUpdateCounters(clientHttpRequest *http);
static void clientFreeSockBuf(void *buf);
static int64_t clientReplyEnd(const clientHttpRequest *http, const HttpReply *rep);
static void clientCopyBody(clientHttpRequest *http);
static void clientWriteHead(clientHttpRequest *http, int fd, char *head, size_t size, FREE *free_func);
static int clientFlushHead(clientHttpRequest *http, int fd);
static int clientHeadCanWait(clientHttpRequest *http);
static int clientBodyLiesWhole(const clientHttpRequest *http);
static int clientBodyFollowsAt(const clientHttpRequest *http, int64_t offset);
static int clientTransferDoneAt(clientHttpRequest *http, int64_t offset);
static void clientDropHead(clientHttpRequest *http);

double request_failure_ratio = 0.0;
time_t hit_only_mode_until = 0;

static void clientFreeSockBuf(void *buf)
{
    memFreeByType(buf, MEM_CLIENT_SOCK_BUF);
}

// The request's body buffer and its write's pieces have pools of their
// own, not zero-filled: the buffer's readers never read past the bytes a
// copy reported, and every piece is set before a write reads it.
static MemPool *clientUnzeroedPool(MemPool **pool, const char *label, size_t size)
{
    if (*pool == nullptr) {
        *pool = memPoolCreate(label, size);
        memPoolZeroHeadOnly(*pool, 0);
    }
    return *pool;
}

static MemPool *clientBodyBufPool(void)
{
    static MemPool *pool = nullptr;
    return clientUnzeroedPool(&pool, "Client Body Buffer", CLIENT_BODY_BUF_SZ);
}

static MemPool *clientBodyPiecesPool(void)
{
    static MemPool *pool = nullptr;
    return clientUnzeroedPool(&pool, "Client Body Pieces", (CLIENT_BODY_PIECES + 1) * sizeof(struct iovec));
}

static char *clientBodyBufNew(void)
{
    return static_cast<char *>(memPoolAlloc(clientBodyBufPool()));
}

int clientBufIsBodyBuf(const clientHttpRequest *http, const char *buf)
{
    const char *b = http->out.body_buf;
    return b != nullptr && buf >= b && buf < b + CLIENT_BODY_BUF_SZ;
}

void clientFreeCopyBuf(clientHttpRequest *http, char *buf)
{
    // the request's own body buffer stays with it until the request ends
    if (!clientBufIsBodyBuf(http, buf))
        memFreeByType(buf, MEM_CLIENT_SOCK_BUF);
}

void clientReleaseEntry(clientHttpRequest *http, StoreEntry **entry, store_client **sc)
{
    StoreEntry *e = *entry;
    store_client *c = *sc;
    *entry = nullptr;
    *sc = nullptr;
    if (e == nullptr)
        return;
    if (c)
        storeUnregister(c, e, http);
    storeUnlockObject(e);
}

int clientLogTypeIsHit(int code)
{
    switch (code) {
    case LOG_TCP_HIT:
    case LOG_TCP_REFRESH_HIT:
    case LOG_TCP_REF_FAIL_HIT:
    case LOG_TCP_IMS_HIT:
    case LOG_TCP_NEGATIVE_HIT:
    case LOG_TCP_MEM_HIT:
    case LOG_TCP_OFFLINE_HIT:
        return 1;
    default:
        return 0;
    }
}

static int clientStatusHasNoBody(int status)
{
    return status == 100 || status == 101 || status == 102 || status == HTTP_NO_CONTENT ||
           status == HTTP_NOT_MODIFIED;
}

// ---------------------------------------------------------------------------
// Header editing

// A challenge of a scheme this proxy cannot pass on: the word followed by
// the end of the value or a blank.
static int clientIsConnectionScheme(const char *value)
{
    static const char *const schemes[] = {"NTLM", "Negotiate"};
    for (const char *s : schemes) {
        size_t n = strlen(s);
        if (strncasecmp(value, s, n) == 0 && (value[n] == '\0' || value[n] == ' ' || value[n] == '\t'))
            return 1;
    }
    return 0;
}

// The edits that depend on the stored header alone (and on whether the
// reply is a hit): hop-by-hop fields, cookies, the stored Age and the
// challenges of connection-bound schemes go. Decided field by field, so a
// header written straight from the stored one leaves out the same fields.
struct ClientStrip {
    int is_hit, drop_cookies, denied;
    int connection;      // a Connection field: the fields it names go, and it
    const String *list;  // its values joined
    String copy;         // the list, when it is not the one field's value
    // the list split once, not once for every field it is held against
    struct {
        const char *item;
        int len;
    } tokens[16];
    int ntokens;
    bool split;
    uint64_t first[4];  // the tokens' first bytes, in either case: most names start otherwise
    bool empty;         // an empty token
};

// borrow: the header stays as it is while the plan is used, so the list
// may be the Connection field's own value
static void clientStripInit(ClientStrip *s, const HttpHeader *hdr, int is_hit, int drop_cookies, int denied,
                            int borrow)
{
    s->is_hit = is_hit;
    s->drop_cookies = drop_cookies;
    s->denied = denied;
    s->connection = httpHeaderHasId(hdr, HDR_CONNECTION);
    s->copy = String{0, 0, nullptr};
    s->list = &s->copy;
    s->ntokens = 0;
    s->split = true;
    memset(s->first, 0, sizeof(s->first));
    s->empty = false;
    if (!s->connection)
        return;
    if (borrow)
        s->list = httpHeaderListView(hdr, HDR_CONNECTION, &s->copy);
    else
        s->copy = httpHeaderJoinedList(hdr, HDR_CONNECTION);
    const char *item = nullptr;
    const char *ipos = nullptr;
    int ilen = 0;
    while (strListNextItem(s->list, ',', &item, &ilen, &ipos)) {
        if (s->ntokens == 16) {
            s->split = false;
            break;
        }
        s->tokens[s->ntokens].item = item;
        s->tokens[s->ntokens++].len = ilen;
        if (ilen == 0) {
            s->empty = true;
            continue;
        }
        for (const int c : {tolower((unsigned char)item[0]), toupper((unsigned char)item[0])})
            s->first[c >> 6] |= (uint64_t)1 << (c & 63);
    }
}

static void clientStripClean(ClientStrip *s)
{
    stringFree(&s->copy);
}

static int clientStripListed(const ClientStrip *s, const char *name)
{
    if (!s->split)
        return strListContains(s->list, name, ',');
    const unsigned char c = static_cast<unsigned char>(name[0]);
    if (c ? !((s->first[c >> 6] >> (c & 63)) & 1) : !s->empty)
        return 0;
    const int nlen = static_cast<int>(strlen(name));
    for (int k = 0; k < s->ntokens; k++)
        if (s->tokens[k].len == nlen && !strncasecmp(s->tokens[k].item, name, nlen))
            return 1;
    return 0;
}

static int clientStripsField(const ClientStrip *s, const HttpHeaderEntry *e)
{
    const int id = e->id;
    if (id == HDR_PROXY_CONNECTION || (s->drop_cookies && id == HDR_SET_COOKIE) || (s->is_hit && id == HDR_AGE))
        return 1;
    const char *name = e->name.buf;
    if (name && (name[0] | 0x20) == 'k' && !strcasecmp(name, "Keep-Alive"))
        return 1;
    if (s->connection && (id == HDR_CONNECTION || (name && clientStripListed(s, name))))
        return 1;
    return !s->denied && (id == HDR_WWW_AUTHENTICATE || id == HDR_PROXY_AUTHENTICATE) && e->value.buf &&
           clientIsConnectionScheme(e->value.buf);
}

static void clientStripReplyHeader(HttpHeader *hdr, int is_hit, int drop_cookies, int denied)
{
    ClientStrip strip;
    clientStripInit(&strip, hdr, is_hit, drop_cookies, denied, 0);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr, &pos)) != nullptr)
        if (clientStripsField(&strip, e))
            httpHeaderDeleteAt(hdr, pos);
    clientStripClean(&strip);
}

// The Age of a hit, or -1 when it gets none.
static int64_t clientHitAge(const clientHttpRequest *http)
{
    const StoreEntry *e = http->entry;
    if (e && e->timestamp >= 0 && e->timestamp < velko_curtime)
        return velko_curtime - e->timestamp;
    return -1;
}

// "%s from %s", put together by hand: every reply carries it.
static void clientXCacheValue(char *xcache, size_t size, int is_hit)
{
    const char *host = getMyHostname();
    const char *word = is_hit ? "HIT from " : "MISS from ";
    const size_t w = strlen(word);
    const size_t h = strnlen(host, size - w - 1);
    memcpy(xcache, word, w);
    memcpy(xcache + w, host, h);
    xcache[w + h] = '\0';
}

// The origin's cookies are for the client whose request made the fetch; a
// hit, or a client that joined a fetch in progress, gets none.
static int clientDropsCookies(const clientHttpRequest *http, int is_hit)
{
    return is_hit || !http->entry || !http->entry->mem_obj || http->entry->mem_obj->request != http->request;
}

// body: the reply's body length as the client gets it
static void clientDecideKeepalive(clientHttpRequest *http, int64_t body)
{
    request_t *request = http->request;
    if (body < 0) {
        debug(33, 3)("clientBuildReplyHeader: can't keep-alive, unknown body size\n");
        request->flags.proxy_keepalive = 0;
    }
    if (fdUsageIsHigh()) {
        debug(33, 3)("clientBuildReplyHeader: Not many unused FDs, can't keep-alive\n");
        request->flags.proxy_keepalive = 0;
    }
}

void clientBuildReplyHeader(clientHttpRequest *http, HttpReply *rep)
{
    HttpHeader *hdr = &rep->header;
    request_t *request = http->request;
    int is_hit = clientLogTypeIsHit(http->log_type);
    clientStripReplyHeader(hdr, is_hit, clientDropsCookies(http, is_hit), http->log_type == LOG_TCP_DENIED);
    if (request->range)
        clientBuildRangeHeader(http, rep);
    if (is_hit) {
        const int64_t age = clientHitAge(http);
        if (age >= 0)
            httpHeaderAddInt(hdr, HDR_AGE, age);
    }
    if (request->auth_user_request)
        authenticateFixHeader(rep, request->auth_user_request, request, http->flags.accel, 0);
    char xcache[16 + VELKO_HOSTNAME_LEN];
    clientXCacheValue(xcache, sizeof(xcache), is_hit);
    httpHeaderAddString(hdr, HDR_X_CACHE, xcache);
    clientDecideKeepalive(http, httpReplyBodyLength(request->method, rep));
    httpHeaderAddString(hdr, http->flags.accel ? HDR_CONNECTION : HDR_PROXY_CONNECTION,
                        request->flags.proxy_keepalive ? "keep-alive" : "close");
    httpHeaderFilterByAccess(hdr, request);
}

HttpReply *clientBuildReply(clientHttpRequest *http, const char *buf, size_t size)
{
    size_t k = mimeHeadersEnd(buf, size);
    HttpReply *rep = nullptr;
    // the bytes the HTTP gateway has just parsed into the entry need no
    // second parse
    const MemObject *mem = http->entry ? http->entry->mem_obj : nullptr;
    if (k && mem && mem->reply)
        rep = httpReplyCopyOfParse(mem->reply, buf, buf + k);
    if (!rep) {
        rep = httpReplyNew();
        if (k && !httpReplyParseBuffer(rep, buf, buf + k))
            k = 0;
    }
    if (k) {
        rep->sline.version.major = 1;
        rep->sline.version.minor = 0;
        clientBuildReplyHeader(http, rep);
        if (http->request->range) {
            http_version_t ver = {1, 0};
            httpStatusLineSet(&rep->sline, ver, HTTP_PARTIAL_CONTENT, nullptr);
        }
        return rep;
    }
    httpReplyDelete(rep);
    if (http->request->range)
        clientBuildRangeHeader(http, nullptr);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Replies packed without being built
//
// A reply that takes only the usual edits (no range, no authentication, no
// header_access rules, no reply check reading its fields) needs no edited
// header object: its header is packed from what is already at hand.
//
// Every plain hit of an object in memory sends the stored header with the
// same edits; only Age, X-Cache and the keep-alive field differ from one
// request to the next. The stored header is parsed and edited once and its
// packed text kept with the object, for as long as the first bytes the
// object hands out are the ones it was made from: a reply replaced or
// refreshed in the store is seen as stored.
//
// Any other reply whose entry holds the parse of the very bytes it starts
// with (a miss, whose gateway just parsed them; a disk hit, whose object
// lives for as long as its clients and whose first read was parsed) is
// written straight from that parse, the fields the edits take away left out.

struct ClientHitHeader {
    char *stored;  // the status line and header it was made from
    size_t stored_sz;
    int relaxed;   // the header parser's setting then
    char *packed;  // status line and kept fields, without the closing blank line
    size_t packed_sz;
    HttpReply *rep;  // hdr_sz, content length, status line, no field but Transfer-Encoding
};

static void clientHitHeaderFree(void *data)
{
    ClientHitHeader *hh = static_cast<ClientHitHeader *>(data);
    xfree(hh->stored);
    xfree(hh->packed);
    httpReplyDelete(hh->rep);
    xfree(hh);
}

// Whether an access list decides on the reply's own fields.
static int clientAccessReadsReply(const acl_access *list)
{
    for (const acl_access *a = list; a; a = a->next)
        for (const acl_list *l = a->acl_list; l; l = l->next)
            if (l->_acl && (l->_acl->type == ACL_REP_MIME_TYPE || l->_acl->type == ACL_REP_HEADER))
                return 1;
    return 0;
}

// A reply that takes no edit of its own beyond the usual ones, and whose
// fields no check reads: the edited header is never looked at.
static int clientReplyTakesUsualEdits(const clientHttpRequest *http)
{
    const request_t *request = http->request;
    if (request->range || request->auth_user_request || Config.header_access)
        return 0;
    if (!http->entry || !http->entry->mem_obj)
        return 0;
    if (clientAccessReadsReply(Config.http_reply_access))
        return 0;
    for (const dlink_node *node = Config.reply_body_max_size.head; node; node = node->next)
        if (clientAccessReadsReply(static_cast<const body_size *>(node->data)->access_list))
            return 0;
    return 1;
}

// The object's hit header when it was made from the first bytes [buf, buf + size).
static ClientHitHeader *clientKeptHitHeader(MemObject *mem, const char *buf, size_t size)
{
    ClientHitHeader *hh = static_cast<ClientHitHeader *>(mem->hit_header);
    if (hh && mem->hit_header_free == clientHitHeaderFree && hh->relaxed == Config.relaxed_header_parser &&
        size >= hh->stored_sz && memcmp(buf, hh->stored, hh->stored_sz) == 0)
        return hh;
    return nullptr;
}

// The object's hit header made anew from its stored header [buf, buf + k);
// NULL when the header does not parse.
static const ClientHitHeader *clientMakeHitHeader(MemObject *mem, const char *buf, size_t k)
{
    memObjectDropHitHeader(mem);
    // the entry's reply parsed from these bytes needs no second parse
    HttpReply *parsed = mem->reply ? httpReplyCopyOfParse(mem->reply, buf, buf + k) : nullptr;
    if (!parsed) {
        parsed = httpReplyNew();
        if (!httpReplyParseBuffer(parsed, buf, buf + k)) {
            httpReplyDelete(parsed);
            return nullptr;
        }
    }
    parsed->sline.version.major = 1;
    parsed->sline.version.minor = 0;
    clientStripReplyHeader(&parsed->header, 1, 1, 0);
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerBindMemBuf(&p, &mb);
    httpStatusLinePackTo(&parsed->sline, &p);
    httpHeaderPackTo(&parsed->header, &p);
    packerRelease(&p);
    ClientHitHeader *hh = static_cast<ClientHitHeader *>(xcalloc(1, sizeof(ClientHitHeader)));
    hh->stored = static_cast<char *>(xmalloc(k));
    memcpy(hh->stored, buf, k);
    hh->stored_sz = k;
    hh->relaxed = Config.relaxed_header_parser;
    hh->packed_sz = static_cast<size_t>(mb.size);
    hh->packed = static_cast<char *>(xmalloc(hh->packed_sz));
    memcpy(hh->packed, mb.buf, hh->packed_sz);
    memBufClean(&mb);
    // what the sending needs of the reply, without its fields
    hh->rep = httpReplyNew();
    hh->rep->hdr_sz = parsed->hdr_sz;
    hh->rep->content_length = parsed->content_length;
    hh->rep->sline = parsed->sline;
    hh->rep->sline.reason = nullptr;
    // a transfer coding leaves the body's end open: the keep-alive choice
    // reads it from the fields
    if (httpHeaderHasId(&parsed->header, HDR_TRANSFER_ENCODING)) {
        String codings = httpHeaderJoinedList(&parsed->header, HDR_TRANSFER_ENCODING);
        httpHeaderAddString(&hh->rep->header, HDR_TRANSFER_ENCODING, codings.buf ? codings.buf : "");
        stringFree(&codings);
    }
    httpReplyDelete(parsed);
    mem->hit_header = hh;
    mem->hit_header_free = clientHitHeaderFree;
    return hh;
}

static void clientAppendField(MemBuf *mb, const char *name, const char *value)
{
    char line[64 + VELKO_HOSTNAME_LEN];
    const size_t n = strlen(name);
    const size_t v = strlen(value);
    if (n + v + 4 > sizeof(line)) {
        memBufAppend(mb, name, static_cast<int>(n));
        memBufAppend(mb, ": ", 2);
        memBufAppend(mb, value, static_cast<int>(v));
        memBufAppend(mb, "\r\n", 2);
        return;
    }
    memcpy(line, name, n);
    memcpy(line + n, ": ", 2);
    memcpy(line + n + 2, value, v);
    memcpy(line + n + 2 + v, "\r\n", 2);
    memBufAppend(mb, line, static_cast<int>(n + v + 4));
}

// The packed reply header of a plain hit: what clientBuildReply and
// httpReplyPackToMemBuf make of the stored header, byte for byte.
static MemBuf clientPackHitHeader(clientHttpRequest *http, const ClientHitHeader *hh)
{
    MemBuf mb;
    memBufDefInit(&mb);
    memBufAppend(&mb, hh->packed, static_cast<int>(hh->packed_sz));
    const int64_t age = clientHitAge(http);
    if (age >= 0) {
        char text[24];
        decimalText(text, static_cast<unsigned long long>(age));
        clientAppendField(&mb, httpHeaderNameOfId(HDR_AGE), text);
    }
    char xcache[16 + VELKO_HOSTNAME_LEN];
    clientXCacheValue(xcache, sizeof(xcache), 1);
    clientAppendField(&mb, httpHeaderNameOfId(HDR_X_CACHE), xcache);
    clientAppendField(&mb, httpHeaderNameOfId(http->flags.accel ? HDR_CONNECTION : HDR_PROXY_CONNECTION),
                      http->request->flags.proxy_keepalive ? "keep-alive" : "close");
    memBufAppend(&mb, "\r\n", 2);
    return mb;
}

// The reply header written from the entry's parse of the stored bytes:
// what clientBuildReply and httpReplyPackToMemBuf make of them, byte for
// byte, with the header statistics the built header would have counted.
static MemBuf clientPackFromStored(clientHttpRequest *http, const HttpReply *stored)
{
    request_t *request = http->request;
    const int is_hit = clientLogTypeIsHit(http->log_type);
    ClientStrip strip;
    clientStripInit(&strip, &stored->header, is_hit, clientDropsCookies(http, is_hit),
                    http->log_type == LOG_TCP_DENIED, 1);
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerBindMemBuf(&p, &mb);
    HttpStatusLine sline = stored->sline;
    sline.version.major = 1;
    sline.version.minor = 0;
    httpStatusLinePackTo(&sline, &p);
    HttpHeaderWriter w;
    httpHeaderWriterInit(&w, hoReply, &p);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(&stored->header, &pos)) != nullptr) {
        if (clientStripsField(&strip, e))
            httpHeaderWriterSkip(&w, e);
        else
            httpHeaderWriterCopy(&w, e);
    }
    clientStripClean(&strip);
    if (is_hit) {
        const int64_t age = clientHitAge(http);
        if (age >= 0) {
            char text[24];
            decimalText(text, static_cast<unsigned long long>(age));
            httpHeaderWriterPut(&w, HDR_AGE, text);
        }
    }
    char xcache[16 + VELKO_HOSTNAME_LEN];
    clientXCacheValue(xcache, sizeof(xcache), is_hit);
    httpHeaderWriterPut(&w, HDR_X_CACHE, xcache);
    clientDecideKeepalive(http, httpReplyBodyLengthOf(request->method, sline.status, stored->content_length,
                                                      httpHeaderWriterHas(&w, HDR_TRANSFER_ENCODING)));
    httpHeaderWriterPut(&w, http->flags.accel ? HDR_CONNECTION : HDR_PROXY_CONNECTION,
                        request->flags.proxy_keepalive ? "keep-alive" : "close");
    httpHeaderWriterDone(&w);
    packerWrite(&p, "\r\n", 2);
    packerRelease(&p);
    return mb;
}

HttpReply *clientPackedReply(clientHttpRequest *http, const char *buf, size_t size, MemBuf *mb)
{
    if (!clientReplyTakesUsualEdits(http))
        return nullptr;
    MemObject *mem = http->entry->mem_obj;
    const int plain_hit = http->log_type == LOG_TCP_HIT || http->log_type == LOG_TCP_MEM_HIT;
    const ClientHitHeader *hh = plain_hit ? clientKeptHitHeader(mem, buf, size) : nullptr;
    if (!hh) {
        // an object in memory serves hits again, and so does one read from
        // its swap file for other clients at the same time or later (the
        // store keeps it with the file's parsed reply): its header is worth
        // keeping
        const int serves_more = http->log_type == LOG_TCP_MEM_HIT ||
                                (plain_hit && (mem->nclients > 1 || http->entry->swap_status == SWAPOUT_DONE));
        // a miss: the gateway's parse of the block these bytes begin with
        if (!serves_more && mem->reply && httpReplyIsParseOfBlock(mem->reply, buf, size)) {
            *mb = clientPackFromStored(http, mem->reply);
            return mem->reply;
        }
        if (!plain_hit)
            return nullptr;
        const size_t k = mimeHeadersEnd(buf, size);
        if (!k)
            return nullptr;
        hh = clientMakeHitHeader(mem, buf, k);
        if (!hh)
            return nullptr;
    }
    clientDecideKeepalive(http, httpReplyBodyLength(http->request->method, hh->rep));
    *mb = clientPackHitHeader(http, hh);
    return hh->rep;
}

// ---------------------------------------------------------------------------
// Ranges

static int clientIfRangeMatch(clientHttpRequest *http, HttpReply *rep)
{
    const TimeOrTag spec = httpHeaderTimeOrTag(&http->request->header, HDR_IF_RANGE);
    if (!spec.valid)
        return 0;
    if (spec.tag.str) {
        ETag rep_tag = httpHeaderEntityTag(&rep->header, HDR_ETAG);
        debug(33, 3)("clientIfRangeMatch: ETags: %s and %s\n", spec.tag.str,
                     rep_tag.str ? rep_tag.str : "<none>");
        if (!rep_tag.str)
            return 0;
        if (spec.tag.weak || rep_tag.weak) {
            debug(33, 1)("clientIfRangeMatch: Weak ETags are not allowed in If-Range: %s ? %s\n",
                         spec.tag.str, rep_tag.str);
            return 0;
        }
        return etagEqualStrong(rep_tag, spec.tag);
    }
    if (spec.time >= 0)
        return http->entry && http->entry->lastmod <= spec.time;
    return 0;
}

static void clientBuildRangeHeader(clientHttpRequest *http, HttpReply *rep)
{
    HttpHeader *hdr = rep ? &rep->header : nullptr;
    const char *range_err = nullptr;
    request_t *request = http->request;
    velko_assert(request->range);
    if (!rep)
        range_err = "no [parse-able] reply";
    else if (rep->sline.status != HTTP_OK)
        range_err = "wrong status code";
    else if (httpHeaderHasId(hdr, HDR_CONTENT_RANGE))
        range_err = "origin server does ranges";
    else if (rep->content_length < 0)
        range_err = "unknown length";
    else if (!http->entry || !http->entry->mem_obj || !http->entry->mem_obj->reply ||
             rep->content_length != http->entry->mem_obj->reply->content_length)
        range_err = "INCONSISTENT length";
    else if (httpHeaderHasId(&request->header, HDR_IF_RANGE) && !clientIfRangeMatch(http, rep))
        range_err = "If-Range match failed";
    else if (!httpHdrRangeCanonize(request->range, rep->content_length))
        range_err = "canonization failed";
    else if (httpHdrRangeIsComplex(request->range))
        range_err = "too complex range header";
    else if (!request->flags.cachable)
        range_err = "non-cachable request";
    else if (!clientLogTypeIsHit(http->log_type) && httpHdrRangeBeyondOffsetLimit(request->range))
        range_err = "range outside range_offset_limit";
    if (range_err) {
        debug(33, 3)("clientBuildRangeHeader: will not do ranges: %s.\n", range_err);
        httpHdrRangeDelete(request->range);
        request->range = nullptr;
        request->flags.range = 0;
        return;
    }
    int spec_count = request->range->specs.count;
    int64_t actual_clen = -1;
    debug(33, 3)("clientBuildRangeHeader: range spec count: %d virgin clen: %d\n", spec_count,
                 (int)rep->content_length);
    velko_assert(spec_count > 0);
    httpHeaderDeleteId(hdr, HDR_ETAG);
    if (spec_count == 1) {
        HttpHdrRangePos pos = HttpHdrRangeInitPos;
        const HttpHdrRangeSpec *spec = httpHdrRangeNextSpec(request->range, &pos);
        velko_assert(spec);
        httpHeaderAddContentRange(hdr, spec, rep->content_length);
        actual_clen = spec->length;
    } else {
        const unsigned char *key = static_cast<const unsigned char *>(http->entry->hash.key);
        stringFree(&http->range_iter.boundary);
        http->range_iter.boundary = httpHdrRangeBoundary(key);
        httpHeaderDeleteId(hdr, HDR_CONTENT_TYPE);
        httpHeaderAddFormatted(hdr, HDR_CONTENT_TYPE, "multipart/byteranges; boundary=\"%s\"",
                               http->range_iter.boundary.buf);
        actual_clen = clientMRangeCLen(http);
    }
    httpHeaderDeleteId(hdr, HDR_CONTENT_LENGTH);
    httpHeaderAddInt(hdr, HDR_CONTENT_LENGTH, actual_clen);
    debug(33, 3)("clientBuildRangeHeader: actual content length: %d\n", (int)actual_clen);
}

static void clientPackRangeHdr(const HttpReply *rep, const HttpHdrRangeSpec *spec, const String *boundary,
                               MemBuf *mb)
{
    velko_assert(rep);
    velko_assert(spec);
    debug(33, 5)("clientPackRangeHdr: appending boundary: %s\n", boundary->buf);
    memBufPrintf(mb, "\r\n--%s\r\n", boundary->buf);
    HttpHeader hdr;
    httpHeaderInitFor(&hdr, hoReply);
    if (httpHeaderHasId(&rep->header, HDR_CONTENT_TYPE))
        httpHeaderAddString(&hdr, HDR_CONTENT_TYPE, httpHeaderFirstString(&rep->header, HDR_CONTENT_TYPE));
    httpHeaderAddContentRange(&hdr, spec, rep->content_length);
    Packer p;
    packerBindMemBuf(&p, mb);
    httpHeaderPackTo(&hdr, &p);
    packerRelease(&p);
    httpHeaderClean(&hdr);
    memBufAppend(mb, "\r\n", 2);
}

static void clientPackTermBound(const String *boundary, MemBuf *mb)
{
    memBufPrintf(mb, "\r\n--%s--\r\n", boundary->buf);
    debug(33, 6)("clientPackTermBound: buf offset: %ld\n", (long)mb->size);
}

int64_t clientMRangeCLen(clientHttpRequest *http)
{
    int64_t clen = 0;
    const HttpReply *rep = http->entry->mem_obj->reply;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    MemBuf mb;
    memBufDefInit(&mb);
    while ((spec = httpHdrRangeNextSpec(http->request->range, &pos)) != nullptr) {
        memBufReset(&mb);
        clientPackRangeHdr(rep, spec, &http->range_iter.boundary, &mb);
        debug(33, 6)("clientMRangeCLen: (clen += %ld + %ld) == %d\n", (long)mb.size, (long)spec->length,
                     (int)(clen + mb.size + spec->length));
        clen += mb.size;
        clen += spec->length;
    }
    memBufReset(&mb);
    clientPackTermBound(&http->range_iter.boundary, &mb);
    clen += mb.size;
    memBufClean(&mb);
    return clen;
}

static int clientCanPackMoreRanges(clientHttpRequest *http)
{
    // past the last spec there is nothing more to take
    if (!http->range_iter.spec && http->range_iter.pos < http->request->range->specs.count - 1) {
        http->range_iter.spec = httpHdrRangeNextSpec(http->request->range, &http->range_iter.pos);
        if (http->range_iter.spec)
            http->range_iter.debt_size = http->range_iter.spec->length;
    }
    return http->range_iter.spec != nullptr;
}

// Packs the bytes of the current spec found at [*buf, *buf + *size).
static void clientPackRange(clientHttpRequest *http, const char **buf, int64_t *size, MemBuf *mb)
{
    const HttpHdrRangeSpec *spec = http->range_iter.spec;
    int64_t copy_sz = http->range_iter.debt_size < *size ? http->range_iter.debt_size : *size;
    if (http->request->range->specs.count > 1 && http->range_iter.debt_size == spec->length)
        clientPackRangeHdr(http->entry->mem_obj->reply, spec, &http->range_iter.boundary, mb);
    debug(33, 3)("clientPackRange: appending %ld bytes\n", (long)copy_sz);
    memBufAppend(mb, *buf, static_cast<int>(copy_sz));
    http->range_iter.debt_size -= copy_sz;
    http->out.offset += copy_sz;
    *buf += copy_sz;
    *size -= copy_sz;
}

int clientPackMoreRanges(clientHttpRequest *http, const char *buf, ssize_t sz, MemBuf *mb)
{
    int64_t size = sz;
    int64_t body_off = http->out.offset - http->range_iter.prefix_size;
    velko_assert(size >= 0);
    velko_assert(http->request->range != nullptr);
    debug(33, 3)("clientPackMoreRanges: in:  offset: %ld size: %ld\n", (long)body_off, (long)size);
    while (size > 0 && clientCanPackMoreRanges(http)) {
        const HttpHdrRangeSpec *spec = http->range_iter.spec;
        int64_t start = spec->offset + spec->length - http->range_iter.debt_size;
        debug(33, 3)("clientPackMoreRanges: out: start: %ld spec[%ld]: [%ld, %ld), len: %ld debt: %ld\n",
                     (long)start, (long)http->range_iter.pos, (long)spec->offset,
                     (long)(spec->offset + spec->length), (long)spec->length,
                     (long)http->range_iter.debt_size);
        velko_assert(body_off <= start);
        // skip what lies before the spec's missing bytes
        int64_t skip = start - body_off;
        if (skip > size)
            skip = size;
        body_off += skip;
        buf += skip;
        size -= skip;
        if (size == 0) {
            debug(33, 3)("clientPackMoreRanges: buf exhausted: in:  offset: %ld size: %ld need_more: %ld\n",
                         (long)body_off, (long)size, (long)(start - body_off));
            break;
        }
        http->out.offset = body_off + http->range_iter.prefix_size;
        clientPackRange(http, &buf, &size, mb);
        body_off = http->out.offset - http->range_iter.prefix_size;
        if (http->range_iter.debt_size == 0)
            http->range_iter.spec = nullptr;
    }
    if (clientCanPackMoreRanges(http)) {
        const HttpHdrRangeSpec *spec = http->range_iter.spec;
        debug(33, 3)("clientPackMoreRanges: need more: spec[%ld]: [%ld, %ld), len: %ld\n",
                     (long)http->range_iter.pos, (long)spec->offset, (long)(spec->offset + spec->length),
                     (long)spec->length);
        // nothing of the spec sent yet: the next copy starts at its offset
        if (http->range_iter.debt_size == spec->length)
            body_off = spec->offset;
        else
            velko_assert(body_off == spec->offset + spec->length - http->range_iter.debt_size);
    } else if (http->request->range->specs.count > 1) {
        clientPackTermBound(&http->range_iter.boundary, mb);
    }
    http->out.offset = body_off + http->range_iter.prefix_size;
    return http->range_iter.spec != nullptr;
}

// ---------------------------------------------------------------------------
// Limits

static int clientReplyBodyTooLarge(const clientHttpRequest *http, int64_t clen)
{
    if (http->maxBodySize == 0)
        return 0;
    if (clen < 0)
        return 0;
    return clen > http->maxBodySize;
}

static void httpReplyBodyBuildSize(request_t *request, clientHttpRequest *http, HttpReply *reply,
                                   ReplyChecklist *checks)
{
    if (http->log_type == LOG_TCP_DENIED)
        return;
    http->maxBodySize = 0;
    for (dlink_node *node = Config.reply_body_max_size.head; node; node = node->next) {
        const body_size *bs = static_cast<const body_size *>(node->data);
        const int allowed = aclCheckFast(bs->access_list, checks->forList(bs->access_list, request, reply));
        if (allowed) {
            http->maxBodySize = bs->maxsize;
            debug(58, 3)("httpReplyBodyBuildSize: Setting maxBodySize to %ld\n", (long)http->maxBodySize);
            return;
        }
    }
}

/* reply_body_max_size lines */

static int CBDATA_body_size = 0;

void parse_body_size(DlinkHead *list)
{
    const int size = configNextInteger();
    // a negative size would refuse every reply
    if (size < 0)
        configLineBungled();
    CBDATA_body_size = cbdataRegisterType(CBDATA_body_size, "body_size", sizeof(body_size), nullptr);
    body_size *bs = static_cast<body_size *>(cbdataAllocate(CBDATA_body_size));
    bs->maxsize = size;
    aclParseAccessLine(&bs->access_list);
    if (bs->access_list == nullptr) {
        // without its rule the limit would apply to every request
        debug(3, 0)("parse_body_size: line ignored: %s\n", config_input_line);
        cbdataFree(bs);
        return;
    }
    dlinkAppend(bs, &bs->node, list);
}

void dump_body_size(StoreEntry *entry, const char *name, const DlinkHead &list)
{
    // written with the words the parser reads, so the line reads back
    for (const dlink_node *node = list.head; node; node = node->next) {
        const body_size *bs = static_cast<const body_size *>(node->data);
        for (const acl_access *A = bs->access_list; A; A = A->next) {
            configDumpPrintf(entry, "%s %ld %s", name, (long)bs->maxsize, A->allow ? "allow" : "deny");
            for (const acl_list *l = A->acl_list; l; l = l->next)
                configDumpPrintf(entry, " %s%s", l->op ? "" : "!", l->_acl ? l->_acl->name : l->missing_name);
            configDumpPrintf(entry, "\n");
        }
    }
}

void free_body_size(DlinkHead *list)
{
    while (dlink_node *node = list->head) {
        body_size *bs = static_cast<body_size *>(node->data);
        bs->maxsize = 0;
        aclDestroyAccessList(&bs->access_list);
        dlinkUnlink(&bs->node, list);
        cbdataFree(bs);
    }
}

int check_null_body_size(const DlinkHead &list)
{
    return list.head == nullptr;
}

// Replaces a reply that arrived by an error page, as long as nothing was written.
static void clientReplaceWithError(clientHttpRequest *http, int page_id, int status)
{
    StoreEntry *e = http->entry;
    if (http->sc)
        storeUnregister(http->sc, e, http);
    http->sc = nullptr;
    http->entry = nullptr;
    storeUnlockObject(e);
    http->log_type = LOG_TCP_DENIED;
    StoreEntry *ne = clientCreateStoreEntry(http, http->request->method, null_request_flags);
    ErrorState *err = errorStateCreate(page_id, status);
    err->request = requestRetain(http->request);
    err->src_addr = http->conn->peer.sin_addr;
    if (http->uri)
        err->url = xstrdup(http->uri);
    errorStoreAppend(ne, err);
}

// ---------------------------------------------------------------------------
// Sending

// Where the reply ends in the object (header and announced body), -1 when
// its length is open. Bytes an origin sent beyond it are never the
// client's: they would read as the start of its next reply.
static int64_t clientReplyEnd(const clientHttpRequest *http, const HttpReply *rep)
{
    const MemObject *mem = http->entry ? http->entry->mem_obj : nullptr;
    if (mem && mem->reply && mem->reply->hdr_sz > 0)
        rep = mem->reply;
    if (!rep || rep->hdr_sz <= 0)
        return -1;
    const int64_t body = httpReplyBodyLength(http->request->method, rep);
    return body < 0 ? -1 : rep->hdr_sz + body;
}

// A reply refused after it was made: a built one is freed, the shared one
// of a hit only loses its packed header.
static void clientDropReply(HttpReply *rep, bool hit, MemBuf *mb)
{
    if (hit)
        memBufClean(mb);
    else
        httpReplyDelete(rep);
}

// Pieces holding the first size bytes of iov: the last one is cut to fit.
static int clientCutPieces(struct iovec *iov, int iovcnt, size_t size)
{
    int n = 0;
    while (n < iovcnt && size > 0) {
        if (iov[n].iov_len > size)
            iov[n].iov_len = size;
        size -= iov[n].iov_len;
        n++;
    }
    return n;
}

void clientSendMoreData(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    StoreEntry *entry = http->entry;
    ConnStateData *conn = http->conn;
    int fd = conn->fd;
    // a body copy may come in the request's own, larger buffer
    const bool big_buf = clientBufIsBodyBuf(http, buf);
    // or only describe where its bytes lie; each delivery says anew
    const StoreCopyRef ref = http->out.ref;
    http->out.ref.where = STORE_COPY_IN_BUF;
    debug(33, 5)("clientSendMoreData: %s, %d bytes\n", http->uri, (int)size);
    velko_assert(ref.where != STORE_COPY_IN_BUF || size <= (big_buf ? CLIENT_BODY_BUF_SZ : CLIENT_SOCK_SZ));
    velko_assert(http->request != nullptr);
    dlinkUnlink(&http->active, &ClientActiveRequests);
    dlinkPrepend(http, &http->active, &ClientActiveRequests);
    debug(33, 5)("clientSendMoreData: FD %d '%s', out.offset=%ld \n", fd, http->uri ? http->uri : "",
                 (long)http->out.offset);
    if (conn->chr != http) {
        debug(33, 2)("clientSendMoreData: Deferring %s\n", http->uri ? http->uri : "");
        clientFreeCopyBuf(http, buf);
        return;
    }
    if (http->request->flags.reset_tcp) {
        clientFreeCopyBuf(http, buf);
        clientDropHead(http);
        commResetTCPClose(fd);
        return;
    }
    if (entry == nullptr) {
        // the request is ending: its copy was answered as it left
        clientFreeCopyBuf(http, buf);
        clientDropHead(http);
        debug(33, 3)("clientSendMoreData: request aborted\n");
        return;
    }
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED) || size <= 0) {
        clientFreeCopyBuf(http, buf);
        // a held head goes first; after it the copy meets the same end again
        if (!clientFlushHead(http, fd))
            clientWriteComplete(fd, nullptr, 0, COMM_OK, http);
        return;
    }
    if (http->out.offset > 0 && !http->request->range) {
        const int64_t end = clientReplyEnd(http, nullptr);
        if (end >= 0 && http->out.offset + size > end)
            size = end > http->out.offset ? static_cast<ssize_t>(end - http->out.offset) : 0;
        if (size <= 0) {
            clientFreeCopyBuf(http, buf);
            if (!clientFlushHead(http, fd))
                clientWriteComplete(fd, nullptr, 0, COMM_OK, http);
            return;
        }
        if (http->out.head && ref.where == STORE_COPY_IN_BUF) {
            // copied bytes do not join a held head: they are copied again after it
            clientFreeCopyBuf(http, buf);
            clientFlushHead(http, fd);
            return;
        }
        http->out.offset += size;
        // a held head takes the slot in front of the pieces
        const int h = http->out.head ? 1 : 0;
        if (h)
            http->out.iov[0] = {http->out.head, http->out.head_size};
        if (ref.where == STORE_COPY_IN_PAGES) {
            comm_writev(fd, ref.iov - h, h + clientCutPieces(ref.iov, ref.iovcnt, static_cast<size_t>(size)),
                        clientWriteBodyComplete, http);
        } else if (ref.where == STORE_COPY_IN_FILE) {
            comm_sendfile(fd, http->out.iov + 1 - h, h, ref.file_fd, ref.file_offset, static_cast<size_t>(size),
                          clientWriteBodyComplete, http);
        }
        if (ref.where != STORE_COPY_IN_BUF) {
            // the copy's buffer was not needed
            clientFreeCopyBuf(http, buf);
        } else {
            comm_write(fd, buf, static_cast<size_t>(size), clientWriteBodyComplete, http,
                       big_buf ? nullptr : clientFreeSockBuf);
        }
        return;
    }
    // the reply built for this request, or the object's shared one of a
    // plain hit, whose header is packed already
    HttpReply *rep = nullptr;
    bool hit = false;
    MemBuf mb{};
    const char *body_buf = buf;
    ssize_t body_size = size;
    if (http->out.offset == 0) {
        rep = clientPackedReply(http, buf, static_cast<size_t>(size), &mb);
        hit = rep != nullptr;
        if (!hit)
            rep = clientBuildReply(http, buf, static_cast<size_t>(size));
        if (rep) {
            if (Config.log_mime_hdrs) {
                size_t k = mimeHeadersEnd(buf, static_cast<size_t>(size));
                if (k) {
                    xfree(http->al.headers.reply);
                    http->al.headers.reply = httpHeaderMaskBlock(buf, buf + k);
                }
            }
            ReplyChecklist checks;
            httpReplyBodyBuildSize(http->request, http, rep, &checks);
            if (http->log_type != LOG_TCP_DENIED && clientReplyBodyTooLarge(http, rep->content_length)) {
                clientDropReply(rep, hit, &mb);
                clientFreeCopyBuf(http, buf);
                clientReplaceWithError(http, ERR_TOO_BIG, HTTP_FORBIDDEN);
                return;
            }
            body_size = size - rep->hdr_sz;
            velko_assert(body_size >= 0);
            body_buf = buf + rep->hdr_sz;
            const int64_t end = clientReplyEnd(http, rep);
            if (end >= 0 && !http->request->range && body_size > end - rep->hdr_sz)
                body_size = static_cast<ssize_t>(end - rep->hdr_sz);
            http->range_iter.prefix_size = rep->hdr_sz;
            debug(33, 3)("clientSendMoreData: Appending %d bytes after %d bytes of headers\n", (int)body_size,
                         rep->hdr_sz);
            if (http->log_type != LOG_TCP_DENIED && !clientStatusHasNoBody(rep->sline.status) &&
                Config.http_reply_access) {
                int allowed = aclCheckFast(Config.http_reply_access,
                                           checks.forList(Config.http_reply_access, http->request, rep));
                debug(33, 2)("The reply for %s %s is %s, because it matched '%s'\n",
                             urlMethodName(http->request->method), http->uri, allowed ? "ALLOWED" : "DENIED",
                             AclMatchedName ? AclMatchedName : "NO ACL's");
                if (!allowed) {
                    int page_id = AclMatchedName ? aclFindDenyInfoPage(Config.deny_info, AclMatchedName) : -1;
                    if (page_id < 0)
                        page_id = ERR_ACCESS_DENIED;
                    clientDropReply(rep, hit, &mb);
                    clientFreeCopyBuf(http, buf);
                    clientReplaceWithError(http, page_id, HTTP_FORBIDDEN);
                    return;
                }
            }
        }
        http->range_iter.pos = HttpHdrRangeInitPos;
    }
    if (http->request->method == METHOD_HEAD) {
        if (rep) {
            body_size = 0;
            http->flags.done_copying = 1;
        } else {
            http->flags.done_copying = 1;
            http->request->flags.proxy_keepalive = 0;
        }
    }
    if (hit) {
        http->out.offset += rep->hdr_sz;
        rep = nullptr;
    } else if (rep) {
        mb = httpReplyPackToMemBuf(rep);
        http->out.offset += rep->hdr_sz;
        httpReplyDelete(rep);
        rep = nullptr;
    } else {
        memBufDefInit(&mb);
    }
    if (http->request->range) {
        velko_assert(http->request->method == METHOD_GET);
        if (!clientPackMoreRanges(http, body_buf, body_size, &mb))
            http->flags.done_copying = 1;
    } else if (body_size > 0 && !(mb.size > 0 && clientBodyFollowsAt(http, http->out.offset + body_size) &&
                                  clientHeadCanWait(http) &&
                                  !clientTransferDoneAt(http, http->out.offset + body_size))) {
        // (a header that waits for more body than these bytes takes none
        // of it: the body follows from where it lies, these bytes with it)
        memBufAppend(&mb, body_buf, static_cast<int>(body_size));
        http->out.offset += body_size;
    }
    clientWriteHead(http, fd, mb.buf, mb.size, memBufFreeFunc(&mb));
    clientFreeCopyBuf(http, buf);
}

// The first bytes of a reply whose body follows from a complete object, or
// from full pages of one still arriving, are held and leave with the next
// body bytes in one write; otherwise, and under a size limit (checked
// after each write), they go out at once.
static int clientHeadCanWait(clientHttpRequest *http)
{
    const StoreEntry *e = http->entry;
    return e && !EBIT_TEST(e->flags, ENTRY_ABORTED) && !http->request->range && !http->flags.done_copying &&
           http->maxBodySize == 0 && http->out.offset > 0 && !clientCheckTransferDone(http) &&
           (e->store_status == STORE_OK || storeClientPagesHold(http->sc, e, http->out.offset));
}

// Whether the body from offset on can be handed over where it lies by the
// next copy: a whole object, or pages already in of one still arriving
// (the held head then waits for no byte still to come).
static int clientBodyFollowsAt(const clientHttpRequest *http, int64_t offset)
{
    const StoreEntry *e = http->entry;
    if (e->store_status == STORE_OK)
        return clientBodyLiesWhole(http);
    return storeClientPagesHold(http->sc, e, static_cast<off_t>(offset));
}

// A whole object in memory or in a finished swap file: its body bytes can
// be handed over where they lie.
static int clientBodyLiesWhole(const clientHttpRequest *http)
{
    const StoreEntry *e = http->entry;
    return e->store_status == STORE_OK && (e->mem_status == IN_MEMORY || e->swap_status == SWAPOUT_DONE);
}

static void clientWriteHead(clientHttpRequest *http, int fd, char *head, size_t size, FREE *free_func)
{
    if (!clientHeadCanWait(http)) {
        comm_write(fd, head, size, clientWriteComplete, http, free_func);
        return;
    }
    http->out.head = head;
    http->out.head_size = size;
    http->out.head_free = free_func;
    clientCopyBody(http);
}

// A held head goes out alone: 1 when there was one.
static int clientFlushHead(clientHttpRequest *http, int fd)
{
    if (http->out.head == nullptr)
        return 0;
    char *head = http->out.head;
    http->out.head = nullptr;
    comm_write(fd, head, http->out.head_size, clientWriteComplete, http, http->out.head_free);
    return 1;
}

static void clientDropHead(clientHttpRequest *http)
{
    if (http->out.head && http->out.head_free)
        http->out.head_free(http->out.head);
    http->out.head = nullptr;
}

static void clientWriteBodyComplete(int fd, char *buf, size_t size, int errflag, void *data)
{
    // the store buffer itself went to the socket; comm_write returned it
    (void)buf;
    // so did a head held for these bytes
    clientDropHead(static_cast<clientHttpRequest *>(data));
    clientWriteComplete(fd, nullptr, size, errflag, data);
}

// The next body bytes after the header, from where they lie when they can.
static void clientCopyBody(clientHttpRequest *http)
{
    StoreCopyRef *ref = &http->out.ref;
    if (http->out.iov == nullptr) {
        http->out.iov = static_cast<struct iovec *>(memPoolAlloc(clientBodyPiecesPool()));
        ref->iov = http->out.iov + 1;
        ref->iov_max = CLIENT_BODY_PIECES;
    }
    // Under a size limit the body goes in the steps the limit is checked at;
    // else pieces go as many as a write takes, and a file to its end in one
    // write that goes on pass after pass.
    ref->max_bytes = http->maxBodySize ? CLIENT_BODY_BUF_SZ : CLIENT_BODY_MAX_WRITE;
    char *buf;
    size_t size;
    // a body handed over where it lies needs only a small buffer for any
    // bytes that are not
    if (http->out.body_buf == nullptr && clientBodyLiesWhole(http)) {
        buf = static_cast<char *>(memAllocByType(MEM_CLIENT_SOCK_BUF));
        size = CLIENT_SOCK_SZ;
    } else {
        if (http->out.body_buf == nullptr)
            http->out.body_buf = clientBodyBufNew();
        buf = http->out.body_buf;
        size = CLIENT_BODY_BUF_SZ;
    }
    // the request's own buffer lasts until the write of what it holds is
    // done: the bytes of a tail still filling may go in it, with the pages
    ref->tail_in_buf = buf == http->out.body_buf;
    storeClientCopyRef(http->sc, http->entry, http->out.offset, http->out.offset, size, buf, ref,
                       clientSendMoreData, http);
}

// Whether the transfer is done once the client has the object up to offset.
static int clientTransferDoneAt(clientHttpRequest *http, int64_t offset)
{
    StoreEntry *entry = http->entry;
    if (entry == nullptr)
        return 0;
    if (http->flags.done_copying)
        return 1;
    velko_assert(entry->mem_obj != nullptr);
    // the announced end holds even when the object runs past it
    const int64_t end = clientReplyEnd(http, nullptr);
    if (end >= 0 && offset >= end)
        return 1;
    if (entry->store_status == STORE_OK)
        return offset >= storeObjectLength(entry);
    return 0;
}

int clientCheckTransferDone(clientHttpRequest *http)
{
    return clientTransferDoneAt(http, http->out.offset);
}

static int clientGotNotEnough(clientHttpRequest *http)
{
    // a range reply announces the parts, not the object: the packing's
    // own end (done_copying) says the client got them
    if (http->request->range && http->flags.done_copying)
        return 0;
    const HttpReply *rep = http->entry->mem_obj->reply;
    int64_t cl = httpReplyBodyLength(http->request->method, rep);
    int64_t hs = rep->hdr_sz;
    if (cl < 0)
        return 0;
    return http->out.offset < cl + hs;
}

static void clientWriteComplete(int fd, char *buf, size_t size, int errflag, void *data)
{
    (void)buf;
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    StoreEntry *entry = http->entry;
    http->out.size += size;
    debug(33, 5)("clientWriteComplete: FD %d, sz %ld, err %d, off %ld, len %d\n", fd, (long)size, errflag,
                 (long)http->out.offset, entry ? storeObjectLength(entry) : 0);
    if (size > 0) {
        kbCounterAdd(&statCounter.client_http.kbytes_out, size);
        if (clientLogTypeIsHit(http->log_type))
            kbCounterAdd(&statCounter.client_http.hit_kbytes_out, size);
    }
    if (errflag == COMM_CLOSING)
        return;
    if (errflag || entry == nullptr || EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    if (clientCheckTransferDone(http) || size == 0) {
        debug(33, 5)("clientWriteComplete: FD %d transfer is DONE\n", fd);
        const HttpReply *rep = entry->mem_obj ? entry->mem_obj->reply : nullptr;
        if (rep == nullptr || httpReplyBodyLength(http->request->method, rep) < 0) {
            debug(33, 5)("clientWriteComplete: closing, content_length < 0\n");
            comm_close(fd);
        } else if (!clientCheckTransferDone(http)) {
            debug(33, 5)("clientWriteComplete: closing, !done\n");
            comm_close(fd);
        } else if (clientGotNotEnough(http)) {
            debug(33, 5)("clientWriteComplete: client didn't get all it expected\n");
            comm_close(fd);
        } else if (http->conn->body.size_left > 0) {
            debug(33, 5)("clientWriteComplete: closing, but first we need to read the rest of the request\n");
            requestAbortBody(http->request);
            clientEatRequestBody(http);
        } else if (!http->request->flags.proxy_keepalive) {
            comm_close(fd);
        } else {
            debug(33, 5)("clientWriteComplete: FD %d Keeping Alive\n", fd);
            clientKeepaliveNextRequest(http);
        }
        return;
    }
    if (clientReplyBodyTooLarge(http, http->out.offset - 4096)) {
        comm_close(fd);
        return;
    }
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED))
        debug(33, 0)("clientWriteComplete 2: ENTRY_ABORTED\n");
    if (http->out.offset > 0 && !http->request->range) {
        // past the header of a plain reply: the body goes out unchanged
        clientCopyBody(http);
        return;
    }
    storeClientCopy(http->sc, entry, http->out.offset, http->out.offset, CLIENT_SOCK_SZ,
                    static_cast<char *>(memAllocByType(MEM_CLIENT_SOCK_BUF)), clientSendMoreData, http);
}

// ---------------------------------------------------------------------------
// The end of a request

static void clientUpdateCounters(clientHttpRequest *http)
{
    const int svc_time = (int)timevalDiffMillis(&http->start, &current_time);
    statCounter.client_http.requests++;
    if (clientLogTypeIsHit(http->log_type))
        statCounter.client_http.hits++;
    if (http->log_type == LOG_TCP_HIT)
        statCounter.client_http.disk_hits++;
    else if (http->log_type == LOG_TCP_MEM_HIT)
        statCounter.client_http.mem_hits++;
    if (http->request && http->request->err_type != ERR_NONE)
        statCounter.client_http.errors++;
    // the time of every request, and of its kind
    StatHist *kind = nullptr;
    switch (http->log_type) {
    case LOG_TCP_REFRESH_HIT:
        kind = &statCounter.client_http.nh_svc_time;
        break;
    case LOG_TCP_IMS_HIT:
        kind = &statCounter.client_http.nm_svc_time;
        break;
    case LOG_TCP_HIT:
    case LOG_TCP_MEM_HIT:
    case LOG_TCP_OFFLINE_HIT:
        kind = &statCounter.client_http.hit_svc_time;
        break;
    case LOG_TCP_MISS:
    case LOG_TCP_CLIENT_REFRESH_MISS:
        kind = &statCounter.client_http.miss_svc_time;
        break;
    default:
        break;
    }
    if (kind)
        statHistTallyBoth(&statCounter.client_http.all_svc_time, kind, svc_time);
    else
        statHistTally(&statCounter.client_http.all_svc_time, svc_time);
    if (http->request == nullptr)
        return;
    // the time of the request's ICP query exchange, when it had one
    const HierarchyLogRecord *H = &http->request->hier;
    switch (H->code) {
    case SIBLING_HIT:
    case PARENT_HIT:
    case FIRST_PARENT_MISS:
    case CLOSEST_PARENT_MISS:
        if (H->ping.stop.tv_sec && H->ping.start.tv_sec)
            statHistTally(&statCounter.icp.query_svc_time,
                          (double)timevalDiffMicros(&H->ping.start, &H->ping.stop));
        if (H->ping.timedout)
            statCounter.icp.query_timeouts++;
        break;
    default:
        break;
    }
}

void clientCheckFailureRatio(int error_page_id, int hierarchy_code)
{
    if (hierarchy_code == HIER_NONE)
        return;
    double n_good = 100.0 / (1.0 + request_failure_ratio);
    double n_bad = 100.0 - n_good;
    switch (error_page_id) {
    case ERR_DNS_FAIL:
    case ERR_CONNECT_FAIL:
    case ERR_READ_ERROR:
        n_bad++;
        break;
    default:
        n_good++;
    }
    request_failure_ratio = n_bad / n_good;
    if (hit_only_mode_until > velko_curtime)
        return;
    if (request_failure_ratio < 1.0)
        return;
    debug(33, 0)("Failure Ratio at %4.2f\n", request_failure_ratio);
    debug(33, 0)("Going into hit-only-mode for %d minutes...\n", 5);
    hit_only_mode_until = velko_curtime + 300;
    request_failure_ratio = 0.8;
}

static long clientElapsedMsec(const struct timeval &start)
{
    return (current_time.tv_sec - start.tv_sec) * 1000L + (current_time.tv_usec - start.tv_usec) / 1000L;
}

void httpRequestFree(void *data)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    ConnStateData *conn = http->conn;
    request_t *request = http->request;
    debug(33, 3)("httpRequestFree: %s\n", http->uri ? http->uri : "");
    if (!clientCheckTransferDone(http)) {
        if (request && request->body_reader)
            requestAbortBody(request);
        if (http->entry && http->entry->ping_status == PING_WAITING)
            storeReleaseRequest(http->entry);
    }
    velko_assert(http->log_type < LOG_TYPE_MAX);
    if (http->out.size || http->log_type) {
        http->al.icp.opcode = 0;
        http->al.url = http->log_uri;
        debug(33, 9)("httpRequestFree: al.url='%s'\n", http->al.url ? http->al.url : "");
        const MemObject *mem = http->entry ? http->entry->mem_obj : nullptr;
        if (mem && mem->reply) {
            http->al.http.code = mem->reply->sline.status;
            // a range still on the request was answered as one
            if (request && request->range && http->al.http.code == HTTP_OK)
                http->al.http.code = HTTP_PARTIAL_CONTENT;
            http->al.http.content_type = mem->reply->content_type.buf;
        }
        http->al.cache.caddr = conn->log_addr;
        http->al.cache.size = http->out.size;
        http->al.cache.code = http->log_type;
        http->al.cache.msec = static_cast<int>(clientElapsedMsec(http->start));
        if (request) {
            if (Config.log_mime_hdrs) {
                MemBuf mb;
                memBufDefInit(&mb);
                Packer p;
                packerBindMemBuf(&p, &mb);
                httpHeaderPackTo(&request->header, &p);
                packerRelease(&p);
                xfree(http->al.headers.request);
                http->al.headers.request =
                    mb.buf ? httpHeaderMaskBlock(mb.buf, mb.buf + mb.size) : xstrdup("");
                memBufClean(&mb);
            }
            http->al.http.method = request->method;
            http->al.http.version = http->http_ver;
            http->al.hier = request->hier;
            if (request->auth_user_request) {
                if (const char *user = authenticateRequestUserName(request->auth_user_request))
                    http->al.cache.authuser = xstrdup(user);
                authenticateAuthUserRequestUnlock(request->auth_user_request);
                request->auth_user_request = nullptr;
            }
        }
        if (conn->rfc931[0])
            http->al.cache.rfc931 = conn->rfc931;
        accessLogWrite(&http->al);
        clientUpdateCounters(http);
        clientdbUpdate(conn->log_addr, http->log_type, PROTO_HTTP, http->out.size);
    }
    if (http->acl_checklist) {
        aclChecklistFree(http->acl_checklist);
        http->acl_checklist = nullptr;
    }
    if (request)
        clientCheckFailureRatio(request->err_type, request->hier.code);
    // The store clients go first: a copy still pending is answered on the
    // way out, and its callback logs the request's URL.
    clientReleaseEntry(http, &http->entry, &http->sc);
    clientReleaseEntry(http, &http->old_entry, &http->old_sc);
    xfree(http->uri);
    xfree(http->log_uri);
    xfree(http->al.headers.request);
    xfree(http->al.headers.reply);
    xfree(http->redirect.location);
    stringFree(&http->range_iter.boundary);
    // after the store clients: a copy under way was answered into it
    if (http->out.body_buf) {
        memPoolFree(clientBodyBufPool(), http->out.body_buf);
        http->out.body_buf = nullptr;
    }
    clientDropHead(http);
    if (http->out.iov) {
        memPoolFree(clientBodyPiecesPool(), http->out.iov);
        http->out.iov = nullptr;
    }
    http->out.ref.iov = nullptr;
    if (request) {
        if (request->body_reader_data == conn) {
            request->body_reader = nullptr;
            request->body_reader_data = nullptr;
            cbdataUnlock(conn);
        }
        requestRelease(request);
        http->request = nullptr;
    }
    clientHttpRequest **H;
    for (H = &conn->chr; *H; H = &(*H)->next)
        if (*H == http)
            break;
    velko_assert(*H != nullptr);
    *H = http->next;
    http->next = nullptr;
    dlinkUnlink(&http->active, &ClientActiveRequests);
    cbdataFree(http);
}
