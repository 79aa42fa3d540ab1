// HTTP header fields: the field table, parsing, packing, lookups and edits.
#pragma once

#include "core/Array.h"
#include "core/debug.h"
#include "core/String.h"
#include "http/ETag.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/types.h>

struct Packer;
struct HttpHdrCc;
struct HttpHdrRange;
struct HttpHdrRangeSpec;
struct HttpHdrContRange;

// The field table: enumerator, id, wire name, value type. Ids follow the
// rows except that Request-Range (41) comes before Referer (42).
#define HTTP_HEADER_TABLE(X)                                                  \
    X(HDR_ACCEPT, 0, "Accept", ftStr)                                         \
    X(HDR_ACCEPT_CHARSET, 1, "Accept-Charset", ftStr)                         \
    X(HDR_ACCEPT_ENCODING, 2, "Accept-Encoding", ftStr)                       \
    X(HDR_ACCEPT_LANGUAGE, 3, "Accept-Language", ftStr)                       \
    X(HDR_ACCEPT_RANGES, 4, "Accept-Ranges", ftStr)                           \
    X(HDR_AGE, 5, "Age", ftInt)                                               \
    X(HDR_ALLOW, 6, "Allow", ftStr)                                           \
    X(HDR_AUTHORIZATION, 7, "Authorization", ftStr)                           \
    X(HDR_CACHE_CONTROL, 8, "Cache-Control", ftCc)                            \
    X(HDR_CONNECTION, 9, "Connection", ftStr)                                 \
    X(HDR_CONTENT_BASE, 10, "Content-Base", ftStr)                            \
    X(HDR_CONTENT_DISPOSITION, 11, "Content-Disposition", ftStr)              \
    X(HDR_CONTENT_ENCODING, 12, "Content-Encoding", ftStr)                    \
    X(HDR_CONTENT_LANGUAGE, 13, "Content-Language", ftStr)                    \
    X(HDR_CONTENT_LENGTH, 14, "Content-Length", ftInt)                        \
    X(HDR_CONTENT_LOCATION, 15, "Content-Location", ftStr)                    \
    X(HDR_CONTENT_MD5, 16, "Content-MD5", ftStr)                              \
    X(HDR_CONTENT_RANGE, 17, "Content-Range", ftContRange)                    \
    X(HDR_CONTENT_TYPE, 18, "Content-Type", ftStr)                            \
    X(HDR_COOKIE, 19, "Cookie", ftStr)                                        \
    X(HDR_DATE, 20, "Date", ftDate_1123)                                      \
    X(HDR_ETAG, 21, "ETag", ftETag)                                           \
    X(HDR_EXPIRES, 22, "Expires", ftDate_1123)                                \
    X(HDR_FROM, 23, "From", ftStr)                                            \
    X(HDR_HOST, 24, "Host", ftStr)                                            \
    X(HDR_IF_MATCH, 25, "If-Match", ftStr)                                    \
    X(HDR_IF_MODIFIED_SINCE, 26, "If-Modified-Since", ftDate_1123)            \
    X(HDR_IF_NONE_MATCH, 27, "If-None-Match", ftStr)                          \
    X(HDR_IF_RANGE, 28, "If-Range", ftDate_1123_or_ETag)                      \
    X(HDR_LAST_MODIFIED, 29, "Last-Modified", ftDate_1123)                    \
    X(HDR_LINK, 30, "Link", ftStr)                                            \
    X(HDR_LOCATION, 31, "Location", ftStr)                                    \
    X(HDR_MAX_FORWARDS, 32, "Max-Forwards", ftInt)                            \
    X(HDR_MIME_VERSION, 33, "Mime-Version", ftStr)                            \
    X(HDR_PRAGMA, 34, "Pragma", ftStr)                                        \
    X(HDR_PROXY_AUTHENTICATE, 35, "Proxy-Authenticate", ftStr)                \
    X(HDR_PROXY_AUTHENTICATION_INFO, 36, "Proxy-Authentication-Info", ftStr)  \
    X(HDR_PROXY_AUTHORIZATION, 37, "Proxy-Authorization", ftStr)              \
    X(HDR_PROXY_CONNECTION, 38, "Proxy-Connection", ftStr)                    \
    X(HDR_PUBLIC, 39, "Public", ftStr)                                        \
    X(HDR_RANGE, 40, "Range", ftRange)                                        \
    X(HDR_REQUEST_RANGE, 41, "Request-Range", ftRange)                        \
    X(HDR_REFERER, 42, "Referer", ftStr)                                      \
    X(HDR_RETRY_AFTER, 43, "Retry-After", ftStr)                              \
    X(HDR_SERVER, 44, "Server", ftStr)                                        \
    X(HDR_SET_COOKIE, 45, "Set-Cookie", ftStr)                                \
    X(HDR_TITLE, 46, "Title", ftStr)                                          \
    X(HDR_TRANSFER_ENCODING, 47, "Transfer-Encoding", ftStr)                  \
    X(HDR_UPGRADE, 48, "Upgrade", ftStr)                                      \
    X(HDR_USER_AGENT, 49, "User-Agent", ftStr)                                \
    X(HDR_VARY, 50, "Vary", ftStr)                                            \
    X(HDR_VIA, 51, "Via", ftStr)                                              \
    X(HDR_WARNING, 52, "Warning", ftStr)                                      \
    X(HDR_WWW_AUTHENTICATE, 53, "WWW-Authenticate", ftStr)                    \
    X(HDR_AUTHENTICATION_INFO, 54, "Authentication-Info", ftStr)              \
    X(HDR_X_CACHE, 55, "X-Cache", ftStr)                                      \
    X(HDR_X_CACHE_LOOKUP, 56, "X-Cache-Lookup", ftStr)                        \
    X(HDR_X_FORWARDED_FOR, 57, "X-Forwarded-For", ftStr)                      \
    X(HDR_X_REQUEST_URI, 58, "X-Request-URI", ftStr)                          \
    X(HDR_X_VELKO_ERROR, 59, "X-Velko-Error", ftStr)                          \
    X(HDR_NEGOTIATE, 60, "Negotiate", ftStr)                                  \
    X(HDR_OTHER, 61, "Other:", ftStr)

enum http_hdr_type {
    HDR_BAD_HDR = -1,
#define HTTP_HEADER_ENUM(NAME, ID, TEXT, TYPE) NAME = ID,
    HTTP_HEADER_TABLE(HTTP_HEADER_ENUM)
#undef HTTP_HEADER_ENUM
    HDR_ENUM_END = 62
};

// Field value types, numbered after the ids.
enum field_type {
    ftInvalid = HDR_ENUM_END,
    ftInt,               // 63
    ftStr,               // 64
    ftDate_1123,         // 65
    ftETag,              // 66
    ftCc,                // 67
    ftContRange,         // 68
    ftRange,             // 69
    ftDate_1123_or_ETag  // 70
};

enum http_hdr_owner_type {
    hoNone = 0,
    hoRequest = 1,
    hoReply = 2
};

typedef uint64_t HttpHeaderMask;
inline void headerMaskSet(HttpHeaderMask *mask, int id) { *mask |= (HttpHeaderMask)1 << id; }
inline void headerMaskClear(HttpHeaderMask *mask, int id) { *mask &= ~((HttpHeaderMask)1 << id); }
inline int headerMaskTest(HttpHeaderMask mask, int id) { return (mask >> id) & 1; }

// Room in an entry for its own text: most fields need no String buffer.
#define HDR_ENTRY_TEXT 40

struct HttpHeaderEntry {
    int id;       // http_hdr_type; -1 once freed
    String name;  // the table's text (shared) for known ids, an own copy for Other
    String value; // change it only through httpHeaderEntrySetValue
    // An Other name, then the value, where they fit; the Strings above point
    // into it then, and their buffers go with the entry.
    char text[HDR_ENTRY_TEXT];
};

struct HttpHeader {
    Array entries;        // HttpHeaderEntry *, arrival order; deleted slots are NULL
    HttpHeaderMask mask;  // bit n while an entry of id n is present
    int owner;            // http_hdr_owner_type
    int len;              // packed size: name + value + 4 per entry
};

typedef int HttpHeaderPos;
#define HttpHeaderInitPos (-1)

// If-Range: a tag or a date.
struct TimeOrTag {
    ETag tag;
    time_t time;
    int valid;
};

// Per-id statistics of the field table.
// The counts of a long run pass 2^31; the alive count is a level.
struct HttpHeaderFieldStat {
    int aliveCount;
    int64_t seenCount;
    int64_t parsCount;
    int64_t errCount;
    int64_t repCount;
};

struct HttpHeaderFieldInfo {
    int id;
    String name;
    field_type type;
    HttpHeaderFieldStat stat;
};

// Id lists used to build masks.
struct HttpHeaderFieldAttrs {
    const char *name;
    int id;
    field_type type;
};

// A name table looked up by length and first letter, built at compile time
// from its rows (every id below Ids once): every field of every message is
// looked up, and Cache-Control directives the same way. A candidate is
// compared eight bytes at a time: each byte is or-ed with 0x20 where the
// table has a letter, which folds exactly the two cases of that letter (a
// byte compare under the C locale's rules). It needs no module set-up (log
// masking looks names up before the module starts).
constexpr int HDR_NAME_INDEX_MAX = 32; // longer than every name a table holds

template <int Ids>
struct HttpHeaderNameIndex {
    static_assert(Ids > 0 && Ids < 0xff);
    static constexpr unsigned char none = 0xff;
    unsigned char lower[Ids][HDR_NAME_INDEX_MAX]; // zero-padded
    unsigned char fold[Ids][HDR_NAME_INDEX_MAX];  // 0x20 where a letter stands
    unsigned char head[HDR_NAME_INDEX_MAX][26];   // first id of that length and letter
    unsigned char next[Ids];                      // the next one, none at the end
};

constexpr bool httpHeaderNameIsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <int Ids>
constexpr HttpHeaderNameIndex<Ids> httpHeaderNameIndexBuild(const HttpHeaderFieldAttrs (&rows)[Ids])
{
    HttpHeaderNameIndex<Ids> x{};
    bool seen[Ids] = {};
    for (auto &row : x.head)
        for (unsigned char &h : row)
            h = x.none;
    // rows in reverse, so each chain lists its ids in table order
    for (int row = Ids - 1; row >= 0; row--) {
        const int id = rows[row].id;
        const char *s = rows[row].name;
        int n = 0;
        while (s[n])
            n++;
        if (id < 0 || id >= Ids || seen[id] || n >= HDR_NAME_INDEX_MAX || !httpHeaderNameIsLetter(s[0]))
            throw "a table row the index cannot hold";
        seen[id] = true;
        for (int i = 0; i < n; i++) {
            const bool letter = httpHeaderNameIsLetter(s[i]);
            x.fold[id][i] = letter ? 0x20 : 0;
            x.lower[id][i] = (unsigned char)(letter ? (s[i] | 0x20) : s[i]);
        }
        unsigned char &h = x.head[n][(s[0] | 0x20) - 'a'];
        x.next[id] = h;
        h = (unsigned char)id;
    }
    return x;
}

inline uint64_t httpHeaderNameWord(const void *p)
{
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    return w;
}

// The n bytes at name equal the row's but for the case of its letters.
inline bool httpHeaderNameSame(const char *name, int n, const unsigned char *lower, const unsigned char *fold)
{
    if (n < 8) {
        for (int i = 0; i < n; i++)
            if (((unsigned char)name[i] | fold[i]) != lower[i])
                return false;
        return true;
    }
    int i = 0;
    for (; i + 8 <= n; i += 8)
        if ((httpHeaderNameWord(name + i) | httpHeaderNameWord(fold + i)) != httpHeaderNameWord(lower + i))
            return false;
    if (i < n) { // the last eight bytes, overlapping the ones compared
        i = n - 8;
        if ((httpHeaderNameWord(name + i) | httpHeaderNameWord(fold + i)) != httpHeaderNameWord(lower + i))
            return false;
    }
    return true;
}

// The id of the table name of exactly length bytes (a negative length
// compares the whole name) equal but for case, -1 when there is none.
template <int Ids>
inline int httpHeaderIdInTable(const char *name, int length, const HttpHeaderNameIndex<Ids> &index)
{
    velko_assert(name);
    if (length < 0)
        length = (int)strlen(name);
    if (length == 0 || length >= HDR_NAME_INDEX_MAX)
        return -1;
    const unsigned first = ((unsigned char)name[0] | 0x20u) - 'a'; // below 26 for letters only
    if (first >= 26)
        return -1;
    for (int id = index.head[length][first]; id != index.none; id = index.next[id])
        if (httpHeaderNameSame(name, length, index.lower[id], index.fold[id]))
            return id;
    return -1;
}

// The field table as built at module start, indexed by id.
extern HttpHeaderFieldInfo *Headers;

extern HttpHeaderMask ListHeadersMask;
extern HttpHeaderMask GeneralHeadersMask;
extern HttpHeaderMask EntityHeadersMask;
extern HttpHeaderMask ReplyHeadersMask;
extern HttpHeaderMask RequestHeadersMask;

// Module.
void httpHeaderModuleInit(void);
void httpHeaderModuleClean(void);
HttpHeaderFieldInfo *httpHeaderFieldInfoBuild(const HttpHeaderFieldAttrs *attrs, int count);
void httpHeaderFieldInfoFree(HttpHeaderFieldInfo *info, int count);
void httpHeaderMaskFill(HttpHeaderMask *mask);
void httpHeaderMaskSetIds(HttpHeaderMask *mask, const int *ids, int count);
// The "http_headers" page.
void httpHeaderStatsPage(Packer *p);
// Sums the statistics sets; the page does this first.
void httpHeaderStatsSumAll(void);

// Life cycle.
void httpHeaderInitFor(HttpHeader *hdr, http_hdr_owner_type owner);
void httpHeaderClean(HttpHeader *hdr);
int httpHeaderRestart(HttpHeader *hdr);

// Parsing and packing. The block between start and end (end excluded) is
// the text after the start line up to the empty line; 1 when it parses.
int httpHeaderParseFields(HttpHeader *hdr, const char *start, const char *end);
HttpHeaderEntry *httpHeaderEntryParse(const char *field_start, const char *field_end);
void httpHeaderPackTo(const HttpHeader *hdr, Packer *p);
void httpHeaderEntryPackTo(const HttpHeaderEntry *e, Packer *p);

// Entries.
HttpHeaderEntry *httpHeaderEntryNew(http_hdr_type id, const char *name, const char *value);
void httpHeaderEntryFree(HttpHeaderEntry *e);
HttpHeaderEntry *httpHeaderEntryClone(const HttpHeaderEntry *e);
// Replaces the value (the header's len is the caller's to keep right).
void httpHeaderEntrySetValue(HttpHeaderEntry *e, const char *value, int len);

// A header written straight out as text instead of being built, packed and
// cleaned: the same bytes, and the same statistics counted at the end.
struct HttpHeaderWriter {
    Packer *p;
    int owner;                // http_hdr_owner_type
    HttpHeaderMask mask;      // ids written
    HttpHeaderMask attached;  // ids written or skipped
    int count;                // fields written or skipped
};
void httpHeaderWriterInit(HttpHeaderWriter *w, http_hdr_owner_type owner, Packer *p);
// The field httpHeaderEntryNew(id, NULL, value) makes; a known id.
void httpHeaderWriterPut(HttpHeaderWriter *w, http_hdr_type id, const char *value);
// The field httpHeaderEntryClone(e) makes.
void httpHeaderWriterCopy(HttpHeaderWriter *w, const HttpHeaderEntry *e);
// A copied field the built header would have deleted again before it was
// packed: nothing is written, its attaching is counted. Copies and skips
// come first, in the order of the fields copied; puts after them.
void httpHeaderWriterSkip(HttpHeaderWriter *w, const HttpHeaderEntry *e);
int httpHeaderWriterHas(const HttpHeaderWriter *w, http_hdr_type id);
// Counts what cleaning the built header would have counted.
void httpHeaderWriterDone(HttpHeaderWriter *w);

// Lookups.
// Asked many times per request: inline.
inline int httpHeaderHasId(const HttpHeader *hdr, http_hdr_type id)
{
    velko_assert(hdr);
    velko_assert(id >= 0 && id < HDR_OTHER); // Other fields are found by name
    return headerMaskTest(hdr->mask, id);
}
// Every lookup walks the entries with it: inline.
inline HttpHeaderEntry *httpHeaderNextEntry(const HttpHeader *hdr, HttpHeaderPos *pos)
{
    velko_assert(hdr && pos);
    velko_assert(*pos >= HttpHeaderInitPos && *pos < hdr->entries.count);
    for ((*pos)++; *pos < hdr->entries.count; (*pos)++) {
        if (hdr->entries.items[*pos])
            return (HttpHeaderEntry *)hdr->entries.items[*pos];
    }
    return nullptr;
}
HttpHeaderEntry *httpHeaderFirstEntry(const HttpHeader *hdr, http_hdr_type id);
HttpHeaderEntry *httpHeaderLastEntry(const HttpHeader *hdr, http_hdr_type id);
const char *httpHeaderFirstString(const HttpHeader *hdr, http_hdr_type id);
const char *httpHeaderLastString(const HttpHeader *hdr, http_hdr_type id);
// -1 when absent or not a number (also when it does not fit an int).
int httpHeaderIntValue(const HttpHeader *hdr, http_hdr_type id);
// The same for sizes (Content-Length): 64-bit.
int64_t httpHeaderSizeValue(const HttpHeader *hdr, http_hdr_type id);
time_t httpHeaderTimeValue(const HttpHeader *hdr, http_hdr_type id);
ETag httpHeaderEntityTag(const HttpHeader *hdr, http_hdr_type id);
TimeOrTag httpHeaderTimeOrTag(const HttpHeader *hdr, http_hdr_type id);
HttpHdrCc *httpHeaderCacheControl(const HttpHeader *hdr);
HttpHdrRange *httpHeaderRange(const HttpHeader *hdr);
HttpHdrContRange *httpHeaderContentRange(const HttpHeader *hdr);
// The returned Strings are the caller's (stringFree).
String httpHeaderJoinedList(const HttpHeader *hdr, http_hdr_type id);
// The same list, counted the same, without a copy when one field holds it
// all: that field's value is returned, valid while the field is; otherwise
// the copy made in *copy, for the caller to free.
const String *httpHeaderListView(const HttpHeader *hdr, http_hdr_type id, String *copy);
String httpHeaderValueString(const HttpHeader *hdr, http_hdr_type id);
String httpHeaderValueByName(const HttpHeader *hdr, const char *name);
String httpHeaderListMemberById(const HttpHeader *hdr, http_hdr_type id, const char *member, char separator);
String httpHeaderListMemberByName(const HttpHeader *hdr, const char *name, const char *member, char separator);
// Base64-decoded credentials after the scheme word; static buffer.
const char *httpHeaderDecodedCredentials(const HttpHeader *hdr, http_hdr_type id, const char *scheme);
int httpHeaderHasConnectionToken(const HttpHeader *hdr, const char *word);
// A negative length compares the whole name.
int httpHeaderIdOfName(const char *name, int length);
const char *httpHeaderNameOfId(http_hdr_type id);

// Editing.
void httpHeaderAttachEntry(HttpHeader *hdr, HttpHeaderEntry *e);
void httpHeaderAddString(HttpHeader *hdr, http_hdr_type id, const char *value);
void httpHeaderAddInt(HttpHeader *hdr, http_hdr_type id, int64_t number);
void httpHeaderAddDate(HttpHeader *hdr, http_hdr_type id, time_t when);
void httpHeaderAddFormatted(HttpHeader *hdr, http_hdr_type id, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void httpHeaderAddOther(HttpHeader *hdr, const char *name, const char *value);
void httpHeaderAddRealmChallenge(HttpHeader *hdr, const char *scheme, const char *realm);
void httpHeaderSetCacheControl(HttpHeader *hdr, const HttpHdrCc *cc);
void httpHeaderSetRange(HttpHeader *hdr, const HttpHdrRange *range);
void httpHeaderSetContentRange(HttpHeader *hdr, const HttpHdrContRange *cr);
void httpHeaderAddContentRange(HttpHeader *hdr, const HttpHdrRangeSpec *spec, int64_t ent_len);
int httpHeaderDeleteId(HttpHeader *hdr, http_hdr_type id);
// Removes one field, leaving a hole; the presence bit of its id is
// cleared when no other field of that id is left.
void httpHeaderDeleteAt(HttpHeader *hdr, HttpHeaderPos pos);
int httpHeaderDeleteName(HttpHeader *hdr, const char *name);
// Replaces the fields of old by those of fresh, except ids in skip (NULL: none skipped).
void httpHeaderUpdateFrom(HttpHeader *old, const HttpHeader *fresh, const HttpHeaderMask *skip);
void httpHeaderAppendAll(HttpHeader *dest, const HttpHeader *src);
