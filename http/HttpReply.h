// Replies: parsed step by step from server bytes or built locally, with the
// values the store and client side read cached from the header.
#pragma once

#include "core/MemBuf.h"
#include "core/String.h"
#include "http/HttpBody.h"
#include "http/HttpHeader.h"
#include "http/HttpStatusLine.h"
#include "http/url.h"

#include <cstdint>
#include <ctime>

struct HttpHdrCc;
struct HttpHdrContRange;
struct Packer;
struct StoreEntry;

enum HttpMsgParseState {
    psReadyToParseStartLine = 0,
    psReadyToParseHeaders = 1,
    psParsed = 2
};

struct HttpReply {
    int hdr_sz;              // bytes of status line and header consumed
    int64_t content_length;  // -1 when absent
    time_t date;             // -1 when absent
    time_t last_modified;
    time_t expires;          // -1 when none
    String content_type;     // up to the first ";", tab or blank
    HttpHdrCc *cache_control;
    HttpHdrContRange *content_range;
    short keep_alive;
    short source_is_block;   // the kept bytes end where their header block does
    int pstate;              // HttpMsgParseState
    HttpStatusLine sline;
    HttpHeader header;
    HttpBody body;
    // The bytes this reply is the parse of, while the parser keeps them
    // (httpReplyParseKept): another reader of the same bytes takes a copy
    // instead of parsing them again. Every change made here drops them.
    char *source;
    int source_sz;
    int source_relaxed;  // the header parser's setting at that parse
};

// Fields of a cached reply that a 304 never replaces.
extern HttpHeaderMask Denied304HeadersMask;

void httpReplyModuleInit(void);

HttpReply *httpReplyNew(void);
void httpReplyDelete(HttpReply *rep);
void httpReplyRecycle(HttpReply *rep);
void httpReplyClean(HttpReply *rep);
// Cleans rep, moves everything of new_rep into it and frees new_rep's record.
void httpReplyTakeOver(HttpReply *rep, HttpReply *new_rep);

// 1 when [start, end) holds a complete status line and header.
int httpReplyParseBuffer(HttpReply *rep, const char *start, const char *end);
// httpReplyParseBuffer that keeps the bytes parsed, until the reply changes
// or httpReplyDropSource.
int httpReplyParseKept(HttpReply *rep, const char *start, const char *end);
// httpReplyParseKept of a whole header block: [start, end) ends where
// mimeHeadersEnd(start, ...) puts the end of its first empty line.
int httpReplyParseKeptBlock(HttpReply *rep, const char *start, const char *end);
void httpReplyDropSource(HttpReply *rep);
// Whether rep is the kept parse of exactly [start, end), as parsing them
// now would give it.
int httpReplyIsParseOf(const HttpReply *rep, const char *start, const char *end);
// A stored object's first bytes [buf, buf + len): its reply parsed, and
// kept, from the header block they begin with; 0 when they hold no whole
// block (nothing is parsed then) or the block does not parse.
int httpReplyParseStoredBlock(HttpReply *rep, const char *buf, size_t len);
// Whether rep is the untouched kept parse of the header block that
// [buf, buf + len) begins with.
int httpReplyIsParseOfBlock(HttpReply *rep, const char *buf, size_t len);
// What parsing [start, end) would give now, copied from rep when rep is the
// kept parse of exactly these bytes; NULL otherwise.
HttpReply *httpReplyCopyOfParse(const HttpReply *rep, const char *start, const char *end);
// 1 parsed, 0 more data needed, -1 parse error (status 600).
int httpReplyParseStep(HttpReply *rep, const char *buf, const char *end, int atEnd);

void httpReplyFillHeaders(HttpReply *rep, http_version_t ver, int status, const char *reason,
                          const char *ctype, int64_t clen, time_t lmt, time_t expires);
void httpReplyRedirect(HttpReply *rep, int status, const char *loc);
void httpReplyPackTo(const HttpReply *rep, Packer *p);
void httpReplyStoreAppend(const HttpReply *rep, StoreEntry *e);
MemBuf httpReplyPackToMemBuf(const HttpReply *rep);
MemBuf httpReply304Text(const HttpReply *rep);
void httpReplyUpdateFrom304(HttpReply *rep, const HttpReply *fresh);
// The body length for a parsed status line of this status, coded: whether
// a Transfer-Encoding field is present. (Inline: a hit asks it a dozen times.)
inline int64_t httpReplyBodyLengthOf(method_t method, int status, int64_t content_length, int coded)
{
    if (method == METHOD_HEAD)
        return 0;
    if (status == HTTP_NO_CONTENT || status == HTTP_NOT_MODIFIED || status < HTTP_OK)
        return 0;
    // A transfer coding (none is decoded here) frames the body itself: a
    // Content-Length beside it says nothing of where the bytes end.
    if (coded)
        return -1;
    return content_length;
}
// -1 without a parsed status line; 0 for HEAD, 1xx, 204 and 304.
inline int64_t httpReplyBodyLength(method_t method, const HttpReply *rep)
{
    velko_assert(rep);
    if (rep->sline.version.major < 1)
        return -1; // no status line was parsed
    return httpReplyBodyLengthOf(method, rep->sline.status, rep->content_length,
                                 httpHeaderHasId(&rep->header, HDR_TRANSFER_ENCODING));
}
// Recomputes the cached values from the header.
void httpReplyCacheValues(HttpReply *rep);
time_t httpReplyExpiry(const HttpReply *rep);
