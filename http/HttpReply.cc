// Replies: parsing step by step, local building, packing, expiry and the
// 304 update. Debug section 58.
#include "http/HttpReply.h"

#include "config/cache_cf.h"
#include "core/Packer.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHdrContRange.h"
#include "http/HttpMsg.h"
#include "http/mime.h"
#include "platform/velko_build.h"

#include <cstring>

// Turns reply text into an HttpReply record and back, and lets a record stand in for a repeated
// parse of the same bytes. A parse fills the status line, then the header, after which
// httpReplyCacheValues decodes the fields that the record holds ready, such as date, length and
// expiry. A kept parse also owns a private copy of its bytes in source, which httpReplyIsParseOf
// compares with later text. That copy must go when the fields change, so the builders and the 304
// update drop it. httpReplyModuleInit has to run before records are allocated or the 304 mask is
// used.
HttpHeaderMask Denied304HeadersMask;

static const int Denied304HeadersArr[] = {
    HDR_ALLOW, HDR_CONTENT_ENCODING, HDR_CONTENT_LANGUAGE, HDR_CONTENT_LENGTH, HDR_CONTENT_LOCATION,
    HDR_CONTENT_RANGE, HDR_LAST_MODIFIED, HDR_LINK, HDR_OTHER};

static void httpReplyInit(HttpReply *rep);
static void httpReplyHdrCacheClean(HttpReply *rep);
static int httpReplyInvalid(HttpReply *rep);
static int httpReplyStartLine(const char *buf, const char *end, const char **line_end, const char **next);
static time_t httpReplyNow(void);

void httpReplyModuleInit(void)
{
    memDataInit(MEM_HTTP_REPLY, sizeof(HttpReply));
    httpHeaderMaskFill(&Denied304HeadersMask);
    httpHeaderMaskSetIds(&Denied304HeadersMask, Denied304HeadersArr,
                         (int)(sizeof(Denied304HeadersArr) / sizeof(Denied304HeadersArr[0])));
}

static time_t httpReplyNow(void)
{
    return velko_curtime.load();
}

/* Life cycle */

static void httpReplyInit(HttpReply *rep)
{
    // Overwrites pointers without freeing them, so the record must be newly allocated or already
    // through httpReplyClean.
    rep->hdr_sz = 0;
    rep->pstate = psReadyToParseStartLine;
    httpBodyInit(&rep->body);
    httpHeaderInitFor(&rep->header, hoReply);
    httpStatusLineInit(&rep->sline);
    // -1 marks an unknown value here, because 0 is a real length and a real time.
    rep->content_length = -1;
    rep->date = -1;
    rep->last_modified = -1;
    rep->expires = -1;
    memset(&rep->content_type, 0, sizeof(rep->content_type));
    rep->cache_control = nullptr;
    rep->content_range = nullptr;
    rep->keep_alive = 0;
    rep->source_is_block = 0;
    rep->source = nullptr;
    rep->source_sz = 0;
    rep->source_relaxed = 0;
}

// Frees the decoded values but not the header they came from. The pointers are cleared so that a
// second call, as happens in httpReplyUpdateFrom304, finds nothing to delete.
static void httpReplyHdrCacheClean(HttpReply *rep)
{
    stringFree(&rep->content_type);
    if (rep->cache_control) {
        httpHdrCcDelete(rep->cache_control);
        rep->cache_control = nullptr;
    }
    if (rep->content_range) {
        httpHdrContRangeDelete(rep->content_range);
        rep->content_range = nullptr;
    }
}

void httpReplyClean(HttpReply *rep)
{
    velko_assert(rep);
    httpReplyDropSource(rep);
    httpBodyClean(&rep->body);
    httpReplyHdrCacheClean(rep);
    httpHeaderClean(&rep->header);
    httpStatusLineClean(&rep->sline);
}

HttpReply *httpReplyNew(void)
{
    HttpReply *rep = (HttpReply *)memAllocByType(MEM_HTTP_REPLY);
    debug(58, 7)("creating rep: %p\n", (void *)rep);
    httpReplyInit(rep);
    return rep;
}

void httpReplyDelete(HttpReply *rep)
{
    velko_assert(rep);
    debug(58, 7)("destroying rep: %p\n", (void *)rep);
    httpReplyClean(rep);
    memFreeByType(rep, MEM_HTTP_REPLY);
}

// Empties the record in place, so pointers to it stay valid while its header, body and source are
// freed.
void httpReplyRecycle(HttpReply *rep)
{
    velko_assert(rep);
    httpReplyClean(rep);
    httpReplyInit(rep);
}

// Moves the contents by a plain struct copy. The caller must not use or delete new_rep afterwards,
// as its strings and lists now belong to rep.
void httpReplyTakeOver(HttpReply *rep, HttpReply *new_rep)
{
    velko_assert(rep && new_rep && rep != new_rep);
    // What rep owned must be released before the copy overwrites its pointers, or it would leak.
    httpReplyClean(rep);
    *rep = *new_rep;
    // the fields now belong to rep: free the record only
    memFreeByType(new_rep, MEM_HTTP_REPLY);
}

/* Parsing */

static int httpReplyInvalid(HttpReply *rep)
{
    // The status is set after the recycle because httpReplyInit resets the status line.
    // Half-parsed fields are gone by then, and the state is back at the start line.
    httpReplyRecycle(rep);
    rep->sline.status = HTTP_INVALID_HEADER;
    return -1;
}

// The status line ends at the first CR or LF; *next skips the CRs and one LF.
static int httpReplyStartLine(const char *buf, const char *end, const char **line_end, const char **next)
{
    const char *p = buf;
    while (p < end && *p != '\r' && *p != '\n')
        p++;
    // No CR or LF yet means that the line may still grow, so the caller has to come back with more
    // data.
    if (p == end)
        return 0;
    *line_end = p;
    while (p < end && *p == '\r')
        p++;
    if (p < end && *p == '\n')
        p++;
    *next = p;
    return 1;
}

// block_end, when given, is where the header block of [buf, end) ends (the
// end of its first empty line, as mimeHeadersEnd finds it from buf): the
// fields then need no second search for it.
static int httpReplyParseIn(HttpReply *rep, const char *buf, const char *end, int atEnd, const char *block_end)
{
    // Returns 1 when parsed, 0 when more data is needed and -1 when invalid. The state kept in
    // pstate lets a later call resume; one that resumes at the headers reads fields from buf
    // itself, so buf must then point past the status line.
    velko_assert(rep && buf && end && buf <= end);
    velko_assert(rep->pstate < psParsed);
    const char *parse_start = buf;
    if (rep->pstate == psReadyToParseStartLine) {
        const char *line_end;
        const char *next;
        if (!httpReplyStartLine(buf, end, &line_end, &next))
            return 0;
        if (!httpStatusLineParse(&rep->sline, buf, line_end))
            return httpReplyInvalid(rep);
        // For "HTTP/1.0 200 OK\r\nA: b\r\n\r\n" this is 17, the status line with its CR LF. Once
        // the headers are parsed in the same call, hdr_sz becomes 25, which includes the empty
        // line.
        rep->hdr_sz = (int)(next - buf);
        rep->pstate = psReadyToParseHeaders;
        parse_start = next;
    }
    if (rep->pstate == psReadyToParseHeaders) {
        const char *blk_start;
        const char *blk_end;
        // In the same example block_end is 25 and the fields are bytes 17 to 22. The test on
        // parse_start falls back to a search when the status line already reached the given end.
        if (block_end && parse_start < block_end) {
            blk_start = parse_start;
            blk_end = httpMsgFieldsEnd(blk_start, block_end);
            parse_start = block_end;
        } else if (!httpMsgIsolateHeaders(&parse_start, end, &blk_start, &blk_end)) {
            if (!atEnd)
                return 0;
            // the data ended: what is left is the header
            blk_start = parse_start;
            blk_end = end;
            parse_start = end;
        }
        if (!httpHeaderParseFields(&rep->header, blk_start, blk_end))
            return httpReplyInvalid(rep);
        httpReplyCacheValues(rep);
        rep->hdr_sz = (int)(parse_start - buf);
        rep->pstate = psParsed;
    }
    return 1;
}

int httpReplyParseStep(HttpReply *rep, const char *buf, const char *end, int atEnd)
{
    return httpReplyParseIn(rep, buf, end, atEnd, nullptr);
}

// Parses from a private terminated copy (the caller's buffer may end
// anywhere), which is kept as the reply's source or freed.
static int httpReplyParseCopy(HttpReply *rep, const char *start, const char *end, int keep, int block = 0)
{
    // The recycle below frees rep's source, so start must not point into it.
    velko_assert(rep && start && end && start <= end);
    httpReplyRecycle(rep);
    const size_t len = (size_t)(end - start);
    char *copy = (char *)xmalloc(len + 1);
    memcpy(copy, start, len);
    copy[len] = '\0';
    // atEnd is 0, so text without its closing empty line does not count as parsed. The comparison
    // with 1 folds both incomplete (0) and invalid (-1) into 0.
    const int parsed = httpReplyParseIn(rep, copy, copy + len, 0, block ? copy + len : nullptr) == 1;
    if (parsed && keep) {
        // The source can be attached only after the parse, since httpReplyCacheValues drops it on
        // the way. From here the record owns the copy.
        rep->source = copy;
        rep->source_sz = (int)len;
        rep->source_relaxed = Config.relaxed_header_parser;
        rep->source_is_block = (short)block;
    } else {
        xfree(copy);
    }
    return parsed;
}

int httpReplyParseBuffer(HttpReply *rep, const char *start, const char *end)
{
    return httpReplyParseCopy(rep, start, end, 0);
}

int httpReplyParseKept(HttpReply *rep, const char *start, const char *end)
{
    return httpReplyParseCopy(rep, start, end, 1);
}

void httpReplyDropSource(HttpReply *rep)
{
    velko_assert(rep);
    xfree(rep->source);
    rep->source = nullptr;
    rep->source_sz = 0;
    rep->source_is_block = 0;
}

int httpReplyParseKeptBlock(HttpReply *rep, const char *start, const char *end)
{
    return httpReplyParseCopy(rep, start, end, 1, 1);
}

// When buf holds no complete header block, this returns 0 without touching rep; a block that fails
// to parse leaves rep recycled.
int httpReplyParseStoredBlock(HttpReply *rep, const char *buf, size_t len)
{
    const size_t end = mimeHeadersEnd(buf, len);
    return end && httpReplyParseKeptBlock(rep, buf, buf + end);
}

int httpReplyIsParseOfBlock(HttpReply *rep, const char *buf, size_t len)
{
    velko_assert(rep && buf);
    if (!rep->source)
        return 0;
    if (rep->source_is_block) {
        // The block's end is found from its own bytes alone: the same bytes
        // at the start end it at the same place.
        const size_t n = (size_t)rep->source_sz;
        // The length test comes first so that the comparison never reads beyond buf + len.
        return len >= n && httpReplyIsParseOf(rep, buf, buf + n);
    }
    const size_t end = mimeHeadersEnd(buf, len);
    if (!end || !httpReplyIsParseOf(rep, buf, buf + end))
        return 0;
    // Remembers that the source is exactly one header block, so later calls compare bytes without
    // searching for the end again.
    rep->source_is_block = 1;
    return 1;
}

// Equal bytes are not enough: the relaxed_header_parser setting must also be the one used for the
// parse, as another setting may read the same text differently.
int httpReplyIsParseOf(const HttpReply *rep, const char *start, const char *end)
{
    velko_assert(rep && start && end && start <= end);
    if (!rep->source || rep->source_sz != end - start || rep->source_relaxed != Config.relaxed_header_parser ||
        memcmp(rep->source, start, (size_t)rep->source_sz) != 0)
        return 0;
    velko_assert(rep->pstate == psParsed);
    return 1;
}

HttpReply *httpReplyCopyOfParse(const HttpReply *rep, const char *start, const char *end)
{
    if (!httpReplyIsParseOf(rep, start, end))
        return nullptr;
    // The copy has no source of its own, so httpReplyIsParseOf returns 0 for it, and the body is
    // not copied.
    HttpReply *copy = httpReplyNew();
    copy->hdr_sz = rep->hdr_sz;
    copy->pstate = rep->pstate;
    copy->sline = rep->sline;
    httpHeaderAppendAll(&copy->header, &rep->header);
    copy->content_length = rep->content_length;
    copy->date = rep->date;
    copy->last_modified = rep->last_modified;
    if (rep->content_type.buf)
        copy->content_type = stringDup(&rep->content_type);
    if (rep->cache_control)
        copy->cache_control = httpHdrCcDuplicate(rep->cache_control);
    if (rep->content_range)
        copy->content_range = httpHdrContRangeDuplicate(rep->content_range);
    copy->keep_alive = rep->keep_alive;
    // an expiry taken from our clock is the clock's now, as a parse now
    copy->expires = httpReplyExpiry(copy);
    return copy;
}

/* Cached values */

time_t httpReplyExpiry(const HttpReply *rep)
{
    // The order gives the priority: s_maxage, then max_age, then Expires. With date 1000, s_maxage
    // 60 and max_age 300 the result is 1060. -1 means that the reply states no usable expiry.
    velko_assert(rep);
    if (rep->cache_control) {
        if (rep->date >= 0) {
            if (rep->cache_control->s_maxage >= 0)
                return rep->date + rep->cache_control->s_maxage;
            if (rep->cache_control->max_age >= 0)
                return rep->date + rep->cache_control->max_age;
        } else if (rep->cache_control->s_maxage >= 0 || rep->cache_control->max_age >= 0) {
            // a relative lifetime without a Date: take our clock
            return httpReplyNow();
        }
    }
    // Must come before the plain Expires test. With Date and Expires both at 1000 on a reply with
    // Vary, the result is -1 instead of 1000.
    if (Config.vary_ignore_expire && httpHeaderHasId(&rep->header, HDR_VARY)) {
        const time_t d = httpHeaderTimeValue(&rep->header, HDR_DATE);
        const time_t e = httpHeaderTimeValue(&rep->header, HDR_EXPIRES);
        if (d == e)
            return -1;
    }
    if (httpHeaderHasId(&rep->header, HDR_EXPIRES)) {
        const time_t e = httpHeaderTimeValue(&rep->header, HDR_EXPIRES);
        // an Expires that does not parse means already expired
        return e < 0 ? httpReplyNow() : e;
    }
    return -1;
}

void httpReplyCacheValues(HttpReply *rep)
{
    velko_assert(rep);
    const HttpHeader *hdr = &rep->header;
    // a parse keeps its bytes after this; anyone else changed the fields
    httpReplyDropSource(rep);
    // Old values are freed before the pointers below are assigned again.
    httpReplyHdrCacheClean(rep);
    rep->content_length = httpHeaderSizeValue(hdr, HDR_CONTENT_LENGTH);
    rep->date = httpHeaderTimeValue(hdr, HDR_DATE);
    rep->last_modified = httpHeaderTimeValue(hdr, HDR_LAST_MODIFIED);
    const char *ctype = httpHeaderFirstString(hdr, HDR_CONTENT_TYPE);
    // Parameters are cut off: "text/html; charset=utf-8" is kept as its first 9 bytes,
    // "text/html".
    if (ctype)
        stringInitFromBytes(&rep->content_type, ctype, (int)strcspn(ctype, "; \t"));
    rep->cache_control = httpHeaderCacheControl(hdr);
    rep->content_range = httpHeaderContentRange(hdr);
    rep->keep_alive = (short)httpMsgIsPersistent(hdr);
    // Comes last because httpReplyExpiry reads the date and cache_control set above.
    rep->expires = httpReplyExpiry(rep);
}

/* Building */

void httpReplyFillHeaders(HttpReply *rep, http_version_t ver, int status, const char *reason,
                          const char *ctype, int64_t clen, time_t lmt, time_t expires)
{
    // Adds fields to the header without emptying it first, so rep should be new or recycled. The
    // cached values are set by hand below, without a call to httpReplyCacheValues.
    velko_assert(rep);
    httpReplyDropSource(rep);
    const time_t now = httpReplyNow();
    HttpHeader *hdr = &rep->header;
    httpStatusLineSet(&rep->sline, ver, status, reason);
    httpHeaderAddString(hdr, HDR_SERVER, VELKO_VERSION);
    httpHeaderAddString(hdr, HDR_MIME_VERSION, "1.0");
    httpHeaderAddDate(hdr, HDR_DATE, now);
    if (ctype) {
        httpHeaderAddString(hdr, HDR_CONTENT_TYPE, ctype);
        stringReassign(&rep->content_type, ctype);
    }
    // A length of 0 is sent, while a negative one leaves the field out. Last-Modified below
    // differs: it is left out for 0 too.
    if (clen >= 0)
        httpHeaderAddInt(hdr, HDR_CONTENT_LENGTH, clen);
    if (expires >= 0)
        httpHeaderAddDate(hdr, HDR_EXPIRES, expires);
    if (lmt > 0)
        httpHeaderAddDate(hdr, HDR_LAST_MODIFIED, lmt);
    rep->date = now;
    rep->content_length = clen;
    rep->expires = expires;
    rep->last_modified = lmt;
}

void httpReplyRedirect(HttpReply *rep, int status, const char *loc)
{
    velko_assert(rep && loc);
    // The kept bytes would no longer match the status line and fields set here.
    httpReplyDropSource(rep);
    const time_t now = httpReplyNow();
    HttpHeader *hdr = &rep->header;
    http_version_t ver = {1, 0};
    httpStatusLineSet(&rep->sline, ver, status, nullptr);
    httpHeaderAddString(hdr, HDR_SERVER, VELKO_VERSION);
    httpHeaderAddDate(hdr, HDR_DATE, now);
    httpHeaderAddInt(hdr, HDR_CONTENT_LENGTH, 0);
    httpHeaderAddString(hdr, HDR_LOCATION, loc);
    rep->date = now;
    rep->content_length = 0;
}

/* Packing */

void httpReplyPackTo(const HttpReply *rep, Packer *p)
{
    velko_assert(rep && p);
    httpStatusLinePackTo(&rep->sline, p);
    httpHeaderPackTo(&rep->header, p);
    // The empty line closes the header, so it has to come between the fields and the body.
    packerWrite(p, "\r\n", 2);
    httpBodyPackTo(&rep->body, p);
}

void httpReplyStoreAppend(const HttpReply *rep, StoreEntry *e)
{
    velko_assert(rep && e);
    Packer p;
    packerBindStore(&p, e);
    httpReplyPackTo(rep, &p);
    packerRelease(&p);
}

// The caller owns the returned buffer and must release it with memBufClean.
MemBuf httpReplyPackToMemBuf(const HttpReply *rep)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerBindMemBuf(&p, &mb);
    httpReplyPackTo(rep, &p);
    packerRelease(&p);
    return mb;
}

MemBuf httpReply304Text(const HttpReply *rep)
{
    static const http_hdr_type ImsEntries[] = {HDR_DATE, HDR_CONTENT_TYPE, HDR_EXPIRES, HDR_LAST_MODIFIED};
    velko_assert(rep);
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerBindMemBuf(&p, &mb);
    memBufPrintf(&mb, "%s", "HTTP/1.0 304 Not Modified\r\n");
    // Fields come out in the order of ImsEntries, not in that of the stored header, and missing
    // ones are skipped.
    for (http_hdr_type id : ImsEntries) {
        const HttpHeaderEntry *e = httpHeaderFirstEntry(&rep->header, id);
        if (e)
            httpHeaderEntryPackTo(e, &p);
    }
    memBufAppend(&mb, "\r\n", 2);
    packerRelease(&p);
    return mb;
}

void httpReplyUpdateFrom304(HttpReply *rep, const HttpReply *fresh)
{
    velko_assert(rep && fresh);
    httpReplyDropSource(rep);
    httpReplyHdrCacheClean(rep);
    // The cached values are rebuilt only after this merge, so that date and expires reflect the
    // fields taken from fresh.
    httpHeaderUpdateFrom(&rep->header, &fresh->header, &Denied304HeadersMask);
    httpReplyCacheValues(rep);
}
