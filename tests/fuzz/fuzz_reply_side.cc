// The reply side as an origin drives it: a reply cut into reads of a chosen
// size, its header collected and parsed the way the HTTP gateway does (up
// to reply_header_max_size, a block without "HTTP/" taken as a bare body),
// stored, its cachability decided and its body counted to its end; then
// what one client gets: the header rebuilt for its request (plain, HEAD, one
// or several ranges, If-Range by tag or date) and the body packed into the
// ranges asked for. The rebuilt header parses again, a header packed
// without building (a memory hit's from the object's kept copy, a miss's or
// disk hit's from the entry's parse) is the full build's byte for byte, a
// range reply carries exactly the bytes its Content-Length announces, and a
// copy of the gateway's parse equals a parse of the same bytes.
#include "http/client_side.h"

#include "core/event.h"
#include "core/util.h"
#include "fuzz_common.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpRequest.h"
#include "http/access_log.h"
#include "http/mime.h"
#include "server/http.h"
#include "store/stmem.h"
#include "store/store.h"

#include <cctype>
#include <cstring>

static const char url[] = "http://origin.fuzz/r";

// The client requests the fuzzer picks from.
static const struct {
    method_t method;
    const char *header;
} requests[] = {
    {METHOD_GET, ""},
    {METHOD_HEAD, ""},
    {METHOD_GET, "Range: bytes=0-1\r\n"},
    {METHOD_GET, "Range: bytes=0-1,5-,-3\r\n"},
    {METHOD_GET, "Range: bytes=2-4\r\nIf-Range: \"x\"\r\n"},
    {METHOD_GET, "Range: bytes=-2\r\nIf-Range: Thu, 01 Jan 2037 00:00:00 GMT\r\n"},
    {METHOD_GET, "If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT\r\n"},
    {METHOD_GET, "Proxy-Connection: keep-alive\r\nRange: bytes=1-1,0-0\r\n"},
};

static void setUp(uint8_t control)
{
    fuzzProxyInit();
    Config.relaxed_header_parser = control & 1;
    Config.log_mime_hdrs = (control >> 7) & 1;
}

// A first read whose first page's part the gateway takes for the whole
// header: that part holds the same header block as the whole read, and no
// interim reply starts it, so a parse of the part is the parse of the read.
// (Inputs are shorter than a page here, so the part is cut shorter.)
static void checkFirstPiece(const char *bytes, size_t n)
{
    for (int piece : {(int)n / 2, (int)n - 1, 200}) {
        for (bool reused : {false, true}) {
            if (piece <= 0 || piece >= (int)n || !httpHeaderReadablePiece(bytes, piece, (int)n, reused))
                continue;
            FUZZ_CHECK(!reused || !isspace((unsigned char)bytes[0]));
            const size_t end = mimeHeadersEnd(bytes, (size_t)piece);
            FUZZ_CHECK(end > 0 && end == mimeHeadersEnd(bytes, n));
            HttpReply *r = httpReplyNew();
            httpReplyParseBuffer(r, bytes, bytes + end);
            FUZZ_CHECK(r->sline.status < 100 || r->sline.status > 199);
            httpReplyDelete(r);
        }
    }
}

// The origin's bytes through the gateway into the entry: false when the
// gateway would put an error page there instead.
static bool gateway(StoreEntry *e, request_t *request, const char *bytes, size_t len, size_t read_size)
{
    HttpReply *reply = e->mem_obj->reply;
    checkFirstPiece(bytes, len < read_size ? len : read_size);
    std::string head;
    bool header_done = false;
    for (size_t pos = 0; pos < len;) {
        const size_t n = read_size < len - pos ? read_size : len - pos;
        if (!header_done) {
            head.append(bytes + pos, n);
            if (head.size() > 4 && strncmp(head.data(), "HTTP/", 5) != 0) {
                header_done = true;  // a body without header
            } else {
                const size_t end = mimeHeadersEnd(head.data(), head.size());
                if (end == 0 && head.size() > Config.reply_header_max_size)
                    return false;  // the too-large page replaces it
                if (end > 0) {
                    char *shown = httpHeaderMaskBlock(head.data(), head.data() + end);
                    xfree(shown);
                    // the block's end is known, as in the gateway: the parse
                    // must come out as one that searches for it
                    const int kept = httpReplyParseKeptBlock(reply, head.data(), head.data() + end);
                    HttpReply *searched = httpReplyNew();
                    FUZZ_CHECK(httpReplyParseBuffer(searched, head.data(), head.data() + end) == kept);
                    httpReplyDelete(searched);
                    header_done = true;
                    if (reply->sline.status >= 600)
                        return false;  // an invalid reply: the error page replaces it
                    (void)httpCachableReply(request, reply, e, 0);
                    if (httpHeaderHasId(&reply->header, HDR_VARY))
                        (void)httpMakeVaryMark(request, reply);
                }
            }
        }
        storeAppend(e, bytes + pos, (int)n);
        pos += n;
        const long long body = header_done && reply->sline.status
                                   ? (long long)httpReplyBodyLength(request->method, reply)
                                   : -1;
        if (httpReplyTransferDone(header_done && reply->sline.status, body, reply->hdr_sz,
                                  e->mem_obj->inmem_hi) != 0)
            return true;
    }
    if (!header_done && !head.empty())
        httpReplyParseBuffer(reply, head.data(), head.data() + head.size());
    return reply->sline.status < 600;
}

// A copy of the gateway's parse is what a parse of the same bytes gives.
static void checkCopyOfParse(const HttpReply *kept, const HttpReply *parsed, const char *start, const char *end)
{
    HttpReply *copy = httpReplyCopyOfParse(kept, start, end);
    if (!copy)
        return;
    MemBuf a = httpReplyPackToMemBuf(copy);
    MemBuf b = httpReplyPackToMemBuf(parsed);
    FUZZ_CHECK(a.size == b.size && memcmp(a.buf, b.buf, (size_t)a.size) == 0);
    memBufClean(&a);
    memBufClean(&b);
    FUZZ_CHECK(copy->hdr_sz == parsed->hdr_sz && copy->content_length == parsed->content_length);
    FUZZ_CHECK(copy->date == parsed->date && copy->last_modified == parsed->last_modified);
    FUZZ_CHECK(copy->expires == parsed->expires && copy->keep_alive == parsed->keep_alive);
    FUZZ_CHECK(copy->header.mask == parsed->header.mask && copy->header.len == parsed->header.len);
    FUZZ_CHECK(!copy->content_type.buf == !parsed->content_type.buf);
    FUZZ_CHECK(!copy->content_type.buf || strcmp(copy->content_type.buf, parsed->content_type.buf) == 0);
    FUZZ_CHECK(!copy->cache_control == !parsed->cache_control && !copy->content_range == !parsed->content_range);
    FUZZ_CHECK(!copy->cache_control || (copy->cache_control->mask == parsed->cache_control->mask &&
                                        copy->cache_control->max_age == parsed->cache_control->max_age));
    httpReplyDelete(copy);
}

// The packed header and keep-alive decision of one build: the full one, or
// the one packed without building (a memory hit's from the copy the object
// keeps, any other from the entry's parse of the stored bytes).
static std::string packedHead(clientHttpRequest *http, const std::string &all, bool shared, int keepalive)
{
    http->request->flags.proxy_keepalive = keepalive;
    MemBuf mb{};
    if (shared) {
        if (!clientPackedReply(http, all.data(), all.size(), &mb))
            return "(none)";
    } else {
        HttpReply *rep = clientBuildReply(http, all.data(), all.size());
        if (!rep)
            return "(none)";
        mb = httpReplyPackToMemBuf(rep);
        httpReplyDelete(rep);
    }
    std::string s(mb.buf, (size_t)mb.size);
    memBufClean(&mb);
    return s + (http->request->flags.proxy_keepalive ? "[kept]" : "[closed]");
}

// A header packed without building is the full build's, byte for byte: a
// memory hit's both when the object's copy is made and when it is taken as
// kept, a miss's and a disk hit's whenever the entry holds the parse of
// the stored bytes. Without a range one of them always applies to a hit.
static void samePackedHeader(clientHttpRequest *http, const std::string &all, bool parsed)
{
    const int keepalive = http->request->flags.proxy_keepalive;
    const int type = http->log_type;
    for (log_type t : {LOG_TCP_MEM_HIT, LOG_TCP_HIT, LOG_TCP_MISS}) {
        http->log_type = t;
        for (int ka : {1, 0}) {
            const std::string want = packedHead(http, all, false, ka);
            // (the full build may have given up the range)
            const bool packs = !http->request->range && (t != LOG_TCP_MISS || parsed);
            for (int again = 0; again < 2; again++) {
                const std::string got = packedHead(http, all, true, ka);
                FUZZ_CHECK(packs ? got == want : got == "(none)");
            }
        }
    }
    http->log_type = type;
    http->request->flags.proxy_keepalive = keepalive;
}

// What the client gets of the stored reply.
static void client(StoreEntry *e, request_t *request, uint8_t control)
{
    const int64_t stored = e->mem_obj->inmem_hi;
    std::string all((size_t)stored, '\0');
    memCopy(&e->mem_obj->data, 0, all.data(), all.size());
    const size_t k = mimeHeadersEnd(all.data(), all.size());
    HttpReply *rep = httpReplyNew();
    if (!k || !httpReplyParseBuffer(rep, all.data(), all.data() + k)) {
        httpReplyDelete(rep);
        return;
    }
    checkCopyOfParse(e->mem_obj->reply, rep, all.data(), all.data() + k);
    clientHttpRequest *http = clientHttpRequestNew(nullptr);
    http->request = requestRetain(request);
    http->entry = e;
    http->uri = xstrdup(url);
    http->log_type = (control & 0x40) ? LOG_TCP_HIT : LOG_TCP_MISS;
    samePackedHeader(http, all, httpReplyIsParseOf(e->mem_obj->reply, all.data(), all.data() + k));
    rep->sline.version.major = 1;
    rep->sline.version.minor = 0;
    clientBuildReplyHeader(http, rep);
    if (request->range) {
        http_version_t ver = {1, 0};
        httpStatusLineSet(&rep->sline, ver, HTTP_PARTIAL_CONTENT, nullptr);
    }
    MemBuf head = httpReplyPackToMemBuf(rep);
    HttpReply *again = httpReplyNew();
    FUZZ_CHECK(httpReplyParseBuffer(again, head.buf, head.buf + head.size));
    const int64_t announced = httpHeaderHasId(&again->header, HDR_CONTENT_LENGTH)
                                  ? httpHeaderSizeValue(&again->header, HDR_CONTENT_LENGTH)
                                  : -1;
    httpReplyDelete(again);
    memBufClean(&head);

    if (request->range && request->method == METHOD_GET) {
        // the body in copies of at most a socket buffer, from where the
        // packer asks to go on
        http->range_iter.prefix_size = rep->hdr_sz;
        http->range_iter.pos = HttpHdrRangeInitPos;
        http->out.offset = rep->hdr_sz;
        MemBuf mb;
        memBufDefInit(&mb);
        int more = 1;
        while (more && http->out.offset < stored) {
            const off_t at = http->out.offset;
            const size_t n = (size_t)(stored - at) < 4096 ? (size_t)(stored - at) : 4096;
            more = clientPackMoreRanges(http, all.data() + at, (ssize_t)n, &mb);
            FUZZ_CHECK(!more || http->out.offset != at);
        }
        // a whole body: every announced byte went out, no more
        if (!more && rep->content_length >= 0 && stored >= rep->hdr_sz + rep->content_length)
            FUZZ_CHECK(announced == mb.size);
        memBufClean(&mb);
        (void)clientMRangeCLen(http);
    }
    httpReplyDelete(rep);
    requestRelease(http->request);
    http->request = nullptr;
    xfree(http->uri);
    xfree(http->log_uri);
    stringFree(&http->range_iter.boundary);
    dlinkUnlink(&http->active, &ClientActiveRequests);
    cbdataFree(http);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t control = data[0];
    setUp(control);
    const size_t read_size = data[1] ? data[1] : size;
    const auto &pick = requests[(control >> 1) & 7];

    std::string copy(url);
    request_t *request = requestRetain(urlParse(pick.method, copy.data()));
    FUZZ_CHECK(request != nullptr);
    // the block as the read loop hands it over: up to its empty line
    const std::string block = std::string(pick.header) + "\r\n";
    FUZZ_CHECK(requestParseHeaderBlock(request, block.data(), block.data() + block.size()));
    request->flags.cachable = (control >> 4) & 1;
    clientHttpRequest *interpret = clientHttpRequestNew(nullptr);
    interpret->request = request;
    interpret->uri = xstrdup(url);
    clientInterpretRequestHeaders(interpret);
    xfree(interpret->uri);
    dlinkUnlink(&interpret->active, &ClientActiveRequests);
    cbdataFree(interpret);

    request_flags flags = null_request_flags;
    flags.cachable = (control >> 5) & 1;
    StoreEntry *e = storeCreateEntry(url, url, flags, pick.method);
    e->mem_obj->request = requestRetain(request);
    if (gateway(e, request, (const char *)data + 2, size - 2, read_size))
        client(e, request, control);
    storeReleaseRequest(e);
    storeComplete(e);
    storeUnlockObject(e);
    requestRelease(request);
    return 0;
}
