// HTTP header fields: the field table, parsing, packing, lookups, edits and
// the field statistics. Debug section 55.
#include "http/HttpHeader.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/StatHist.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/util.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHdrContRange.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeaderTools.h"
#include "http/cache_manager.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstring>
#include <strings.h>

// Parses header lines into typed entries, looks them up by id, edits them and packs them as lines
// again. Parsing and adding both end in httpHeaderAttachEntry, which keeps the slots, the presence
// mask and the packed length in step; lookups ask the mask before they walk the slots.
// httpHeaderModuleInit must run first, since entries take names and counters from Headers.
// Deleting leaves empty slots, and cleaning tallies the fields and returns them to their pool. A
// writer sends fields straight to a Packer with matching tallies.
struct StoreEntry;

// A String holds at most this many bytes of text (its 16-bit size counts the NUL).
#define HDR_STRING_MAX_LEN 65534
#define HDR_FIELDS_HIST_BINS 32 // fields per header

// Statistics of one owner class; the three sets are "all", "request", "reply".
struct HttpHeaderStat {
    // A null label means that the set is not initialised; httpHeaderModuleInit goes by it.
    const char *label;
    // Ids expected for this owner: the statistics page lists them even when their count is zero.
    // Null in the set named all.
    HttpHeaderMask *owner_mask;
    StatHist hdrUCountDistr; // fields per header
    StatHist fieldTypeDistr; // field ids
    StatHist ccTypeDistr;    // Cache-Control directives
    // Goes up before the block is checked, so refused blocks are included.
    int64_t parsedCount;
    // Counts reads through httpHeaderCacheControl, whether the value parsed or not.
    int64_t ccParsedCount;
    int64_t destroyedCount;
    // Headers that had at least one slot when they ended; the divisor for the average number of
    // fields per header.
    int64_t busyDestroyedCount;
};

#define HttpHeaderStatCount 3

static constexpr HttpHeaderFieldAttrs HeadersAttrs[] = {
#define HTTP_HEADER_ATTRS(NAME, ID, TEXT, TYPE) {TEXT, NAME, TYPE},
    HTTP_HEADER_TABLE(HTTP_HEADER_ATTRS)
#undef HTTP_HEADER_ATTRS
};

// Several fields of one of these ids count as a single comma list. httpHeaderFirstEntry and
// httpHeaderLastEntry refuse them; they are read through httpHeaderJoinedList or
// httpHeaderListView.
static const int ListHeadersArr[] = {
    HDR_ACCEPT, HDR_ACCEPT_CHARSET, HDR_ACCEPT_ENCODING, HDR_ACCEPT_LANGUAGE, HDR_ACCEPT_RANGES,
    HDR_ALLOW, HDR_CACHE_CONTROL, HDR_CONTENT_ENCODING, HDR_CONTENT_LANGUAGE, HDR_CONNECTION,
    HDR_IF_MATCH, HDR_IF_NONE_MATCH, HDR_LINK, HDR_PRAGMA, HDR_PROXY_CONNECTION,
    HDR_TRANSFER_ENCODING, HDR_UPGRADE, HDR_VARY, HDR_VIA, HDR_WWW_AUTHENTICATE,
    HDR_AUTHENTICATION_INFO, HDR_PROXY_AUTHENTICATION_INFO, HDR_X_FORWARDED_FOR};

// These ids and the entity ids are added to both the request and the reply mask in
// httpHeaderModuleInit, so the two arrays further down need not repeat them.
static const int GeneralHeadersArr[] = {
    HDR_CACHE_CONTROL, HDR_CONNECTION, HDR_DATE, HDR_PRAGMA, HDR_TRANSFER_ENCODING, HDR_UPGRADE,
    HDR_VIA};

static const int EntityHeadersArr[] = {
    HDR_ALLOW, HDR_CONTENT_BASE, HDR_CONTENT_DISPOSITION, HDR_CONTENT_ENCODING,
    HDR_CONTENT_LANGUAGE, HDR_CONTENT_LENGTH, HDR_CONTENT_LOCATION, HDR_CONTENT_MD5,
    HDR_CONTENT_RANGE, HDR_CONTENT_TYPE, HDR_ETAG, HDR_EXPIRES, HDR_LAST_MODIFIED, HDR_LINK,
    HDR_OTHER};

static const int ReplyHeadersArr[] = {
    HDR_ACCEPT, HDR_ACCEPT_CHARSET, HDR_ACCEPT_ENCODING, HDR_ACCEPT_LANGUAGE, HDR_ACCEPT_RANGES,
    HDR_AGE, HDR_LOCATION, HDR_MAX_FORWARDS, HDR_MIME_VERSION, HDR_PUBLIC, HDR_RETRY_AFTER,
    HDR_SERVER, HDR_SET_COOKIE, HDR_VARY, HDR_WARNING, HDR_PROXY_CONNECTION, HDR_X_CACHE,
    HDR_X_CACHE_LOOKUP, HDR_X_REQUEST_URI, HDR_X_VELKO_ERROR};

static const int RequestHeadersArr[] = {
    HDR_AUTHORIZATION, HDR_FROM, HDR_HOST, HDR_IF_MATCH, HDR_IF_MODIFIED_SINCE, HDR_IF_NONE_MATCH,
    HDR_IF_RANGE, HDR_MAX_FORWARDS, HDR_PROXY_CONNECTION, HDR_PROXY_AUTHORIZATION, HDR_RANGE,
    HDR_REFERER, HDR_REQUEST_RANGE, HDR_USER_AGENT, HDR_X_FORWARDED_FOR};

#define countof(a) ((int)(sizeof(a) / sizeof((a)[0])))

// Indexed by field id. Entries with a known id share the name text kept here, so the table has to
// outlive them.
HttpHeaderFieldInfo *Headers = nullptr;
HttpHeaderMask ListHeadersMask;
HttpHeaderMask GeneralHeadersMask;
HttpHeaderMask EntityHeadersMask;
HttpHeaderMask ReplyHeadersMask;
HttpHeaderMask RequestHeadersMask;

// Indexed by owner. The request and reply sets are tallied as headers come and go, while the
// totals in slot 0 are worked out by httpHeaderStatsSumAll.
static HttpHeaderStat HttpHeaderStats[HttpHeaderStatCount];

// Every header cleaned tallies each of its fields: the bins those values
// fall in are worked out once (every set is laid out alike), so a tally is
// an increment. Counts past the table go the long way.
static int FieldIdBin[HDR_ENUM_END];
// Covers headers of 0 to 63 fields; larger ones go through statHistTally.
static int FieldCountBin[64];

static void httpHeaderTallyBinsInit(const HttpHeaderStat *hs)
{
    for (int id = 0; id < HDR_ENUM_END; id++)
        FieldIdBin[id] = statHistBin(&hs->fieldTypeDistr, id);
    for (int n = 0; n < countof(FieldCountBin); n++)
        FieldCountBin[n] = statHistBin(&hs->hdrUCountDistr, n);
}

static inline void httpHeaderTallyField(HttpHeaderStat *hs, int id)
{
    // The id is not checked here: httpHeaderClean and the writer functions test it before they
    // call.
    hs->fieldTypeDistr.bins[FieldIdBin[id]]++;
}

static inline void httpHeaderTallyCount(HttpHeaderStat *hs, int count)
{
    if (count < countof(FieldCountBin))
        hs->hdrUCountDistr.bins[FieldCountBin[count]]++;
    else
        statHistTally(&hs->hdrUCountDistr, count);
}

// Every message's header takes a table of 16 entry slots and gives it back
// soon after: a few such tables are kept, per thread, for the next header
// instead of a malloc and a free each time.
static constexpr int HDR_SPARE_SLOTS = 16;
// At most 32 tables of 16 pointers are kept, which is 4 KB per thread with 8-byte pointers.
static constexpr int HDR_SPARE_TABLES = 32;
static thread_local void **hdr_spare_tables[HDR_SPARE_TABLES];
static thread_local int hdr_spare_count = 0;

static void httpHeaderStoreStats(StoreEntry *e);
// Fields with a name and a colon, counted for requests and replies together.
static int64_t HeaderEntryParsedCount = 0;

static void httpHeaderStatInit(HttpHeaderStat *hs, const char *label);
static int httpHeaderReset(HttpHeader *hdr);
static void httpHeaderNoteParse(int id, int error);
static void httpHeaderNoteParseError(const HttpHeaderEntry *e);
static void httpHeaderAssertType(http_hdr_type id, field_type type);
static void httpHeaderAssertId(http_hdr_type id);
static HttpHeaderEntry *httpHeaderEntryCreate(http_hdr_type id, const char *name, int name_len,
                                              const char *value, int value_len);
static void httpHeaderEntryRelease(HttpHeaderEntry *e);
static int httpHeaderRelaxed(void);
static int httpHeaderContentLength(const char *value, int len, int64_t *length);
static inline int httpHeaderIsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
static const char *httpHeaderSafeText(const String *s);
// Decimal digits as printing their number writes them: no leading zero.
static inline int httpHeaderIsCanonicalNumber(const char *text, int len)
{
    if (len == 0 || (text[0] == '0' && len > 1))
        return 0;
    for (int i = 0; i < len; i++)
        if (text[i] < '0' || text[i] > '9')
            return 0;
    return 1;
}
static String httpHeaderListMemberOf(String list, const char *member, char separator);
static const HttpHeaderEntry *httpHeaderOnlyEntry(const HttpHeader *hdr, http_hdr_type id);

/* Module */

static int httpHeaderRelaxed(void)
{
    return Config.relaxed_header_parser;
}

HttpHeaderFieldInfo *httpHeaderFieldInfoBuild(const HttpHeaderFieldAttrs *attrs, int count)
{
    HttpHeaderFieldInfo *table = (HttpHeaderFieldInfo *)xcalloc((size_t)count, sizeof(HttpHeaderFieldInfo));
    // The zeroed memory is right for the counters, but 0 is also a valid id. Marking rows with -1
    // lets the loop below notice an id that is given twice.
    for (int i = 0; i < count; i++)
        table[i].id = -1;
    // Each row goes to the place named by its id, so attrs may be in another order, as the
    // Cache-Control rows are. Since count distinct ids below count are required, no row of the
    // table stays empty.
    for (int i = 0; i < count; i++) {
        const int id = attrs[i].id;
        HttpHeaderFieldInfo *info = table + id;
        velko_assert(id >= 0 && id < count);
        velko_assert(attrs[i].name);
        velko_assert(info->id == -1); // no id given twice
        info->id = id;
        info->type = attrs[i].type;
        stringInitFromCStr(&info->name, attrs[i].name);
        velko_assert(info->name.len);
    }
    return table;
}

void httpHeaderFieldInfoFree(HttpHeaderFieldInfo *info, int count)
{
    if (!info)
        return;
    for (int i = 0; i < count; i++)
        stringFree(&info[i].name);
    xfree(info);
}

void httpHeaderMaskFill(HttpHeaderMask *mask)
{
    *mask = 0;
}

// Adds to what the mask already holds, so httpHeaderMaskFill comes first: a bit that is set
// beforehand trips the same assertion as a repeated id. Ids end at 63.
void httpHeaderMaskSetIds(HttpHeaderMask *mask, const int *ids, int count)
{
    velko_assert(count < 64);
    for (int i = 0; i < count; i++) {
        velko_assert(ids[i] >= 0 && ids[i] < 64);
        velko_assert(!headerMaskTest(*mask, ids[i])); // no id twice
        headerMaskSet(mask, ids[i]);
    }
}

static void httpHeaderStatInit(HttpHeaderStat *hs, const char *label)
{
    velko_assert(hs && label);
    memset(hs, 0, sizeof(*hs));
    hs->label = label;
    statHistIntSetup(&hs->hdrUCountDistr, HDR_FIELDS_HIST_BINS);
    statHistEnumSetup(&hs->fieldTypeDistr, HDR_ENUM_END);
    statHistEnumSetup(&hs->ccTypeDistr, CC_ENUM_END);
}

static void httpHeaderStatClean(HttpHeaderStat *hs)
{
    statHistRelease(&hs->hdrUCountDistr);
    statHistRelease(&hs->fieldTypeDistr);
    statHistRelease(&hs->ccTypeDistr);
    // Lets a later httpHeaderModuleInit set up the released histograms again.
    hs->label = nullptr;
}

void httpHeaderModuleInit(void)
{
    // HeadersAttrs is also indexed directly by id, so it needs as many rows as there are ids.
    velko_assert(countof(HeadersAttrs) == HDR_ENUM_END);
    memDataInit(MEM_HTTP_HDR_ENTRY, sizeof(HttpHeaderEntry));
    if (!Headers)
        Headers = httpHeaderFieldInfoBuild(HeadersAttrs, HDR_ENUM_END);

    httpHeaderMaskFill(&ListHeadersMask);
    httpHeaderMaskSetIds(&ListHeadersMask, ListHeadersArr, countof(ListHeadersArr));
    httpHeaderMaskFill(&GeneralHeadersMask);
    httpHeaderMaskSetIds(&GeneralHeadersMask, GeneralHeadersArr, countof(GeneralHeadersArr));
    httpHeaderMaskFill(&EntityHeadersMask);
    httpHeaderMaskSetIds(&EntityHeadersMask, EntityHeadersArr, countof(EntityHeadersArr));

    httpHeaderMaskFill(&ReplyHeadersMask);
    httpHeaderMaskSetIds(&ReplyHeadersMask, ReplyHeadersArr, countof(ReplyHeadersArr));
    // The shared groups are added with a plain or, after httpHeaderMaskSetIds has run, because
    // that call accepts no bit that is already set.
    ReplyHeadersMask |= GeneralHeadersMask | EntityHeadersMask;
    httpHeaderMaskFill(&RequestHeadersMask);
    httpHeaderMaskSetIds(&RequestHeadersMask, RequestHeadersArr, countof(RequestHeadersArr));
    RequestHeadersMask |= GeneralHeadersMask | EntityHeadersMask;

    // statistics survive a reconfiguration
    if (!HttpHeaderStats[0].label) {
        httpHeaderStatInit(HttpHeaderStats + 0, "all");
        httpHeaderStatInit(HttpHeaderStats + hoRequest, "request");
        HttpHeaderStats[hoRequest].owner_mask = &RequestHeadersMask;
        httpHeaderStatInit(HttpHeaderStats + hoReply, "reply");
        HttpHeaderStats[hoReply].owner_mask = &ReplyHeadersMask;
        HeaderEntryParsedCount = 0;
    }
    // Needs the histograms set up above, since the bins are computed from them. The request set
    // stands for the reply set too.
    httpHeaderTallyBinsInit(HttpHeaderStats + hoRequest);

    httpHdrCcModuleInit();
    cachemgrRegister("http_headers", "HTTP Header Statistics", httpHeaderStoreStats, 0, 1);
    debug(55, 3)("httpHeaderModuleInit: done\n");
}

void httpHeaderModuleClean(void)
{
    httpHeaderFieldInfoFree(Headers, HDR_ENUM_END);
    Headers = nullptr;
    for (HttpHeaderStat &hs : HttpHeaderStats)
        httpHeaderStatClean(&hs);
    httpHdrCcModuleClean();
}

/* Life cycle */

void httpHeaderInitFor(HttpHeader *hdr, http_hdr_owner_type owner)
{
    velko_assert(hdr);
    velko_assert(owner > hoNone && owner <= hoReply);
    debug(55, 7)("init-ing hdr: %p owner: %d\n", (void *)hdr, (int)owner);
    // Whatever the struct held is overwritten and not released, so a header in use goes through
    // httpHeaderClean or httpHeaderRestart instead.
    memset(hdr, 0, sizeof(*hdr));
    hdr->owner = owner;
    arrayReset(&hdr->entries);
}

// Tallies the fields, gives back their memory and leaves an empty header. The owner is kept, which
// is what allows the statistics set to be found here and the header to be filled again.
void httpHeaderClean(HttpHeader *hdr)
{
    velko_assert(hdr);
    velko_assert(hdr->owner > hoNone && hdr->owner <= hoReply);
    debug(55, 7)("cleaning hdr: %p owner: %d\n", (void *)hdr, hdr->owner);
    HttpHeaderStat *hs = HttpHeaderStats + hdr->owner;
    // This is the number of slots, so fields deleted from the middle of the list are still
    // included.
    int count = hdr->entries.count;
    if (count) {
        httpHeaderTallyCount(hs, count);
        hs->busyDestroyedCount++;
    }
    hs->destroyedCount++;
    // the entries go back to their pool a batch at a time
    void *batch[32];
    int batched = 0;
    for (int i = 0; i < count; i++) {
        HttpHeaderEntry *e = (HttpHeaderEntry *)hdr->entries.items[i];
        // Slots emptied by httpHeaderDeleteAt are null.
        if (!e)
            continue;
        if (e->id < 0 || e->id >= HDR_ENUM_END) {
            debug(55, 0)("httpHeaderClean BUG: entry[%d] is invalid (%d). Ignored.\n", i, e->id);
            continue;
        }
        httpHeaderTallyField(hs, e->id);
        httpHeaderEntryRelease(e);
        batch[batched++] = e;
        // A full batch is handed over at once, so headers with more than 32 fields take several
        // rounds and the rest follows after the loop.
        if (batched == (int)(sizeof(batch) / sizeof(batch[0]))) {
            memFreeManyByType(batch, batched, MEM_HTTP_HDR_ENTRY);
            batched = 0;
        }
    }
    if (batched)
        memFreeManyByType(batch, batched, MEM_HTTP_HDR_ENTRY);
    // Just tables of exactly 16 slots are kept, because httpHeaderAttachEntry sets that capacity
    // when it takes one back. Setting items to null passes the table to the spare list, so
    // arrayClear does not free it as well.
    if (hdr->entries.capacity == HDR_SPARE_SLOTS && hdr_spare_count < HDR_SPARE_TABLES) {
        hdr_spare_tables[hdr_spare_count++] = hdr->entries.items;
        hdr->entries.items = nullptr;
    }
    arrayClear(&hdr->entries);
    arrayReset(&hdr->entries);
    hdr->mask = 0;
    hdr->len = 0;
}

// Empties the header but keeps its owner. The fixed result 0 lets the parser return this call
// directly as its failure.
int httpHeaderRestart(HttpHeader *hdr)
{
    // Read before the header is set up anew, since httpHeaderInitFor zeroes the struct.
    http_hdr_owner_type owner = (http_hdr_owner_type)hdr->owner;
    httpHeaderClean(hdr);
    httpHeaderInitFor(hdr, owner);
    return 0;
}

static int httpHeaderReset(HttpHeader *hdr)
{
    return httpHeaderRestart(hdr);
}

/* Parsing */

// Warnings quote the offending text through the masking prefix.
#define HDR_WARN(FMT, START, END) debug(55, 1)(FMT, httpHeaderTextPrefix((START), (END)))

// Returns 1 with the fields attached, or 0 with hdr emptied, including fields it held before the
// call. Each round of the outer loop finds the end of one field with its continuation lines,
// parses it, checks it and attaches it. Entries copy their text, so the block may go away
// afterwards.
int httpHeaderParseFields(HttpHeader *hdr, const char *header_start, const char *header_end)
{
    velko_assert(hdr && header_start && header_end && header_start <= header_end);
    if (debugEnabled(55, 7)) {
        char *shown = httpHeaderMaskBlock(header_start, header_end);
        debug(55, 7)("parsing hdr: (%p)\n%s\n", (void *)hdr, shown);
        xfree(shown);
    }
    HttpHeaderStats[hdr->owner].parsedCount++;
    // Later code reads names and values as C strings, and a NUL inside one would hide the text
    // behind it.
    if (memchr(header_start, '\0', (size_t)(header_end - header_start))) {
        debug(55, 1)("WARNING: HTTP header contains NULL characters {%s}\n",
                     httpHeaderTextPrefix(header_start, (const char *)memchr(header_start, '\0', (size_t)(header_end - header_start))));
        return httpHeaderReset(hdr);
    }
    const int relaxed = httpHeaderRelaxed();
    // Lengths of the list-valued fields as they will be joined: a list
    // longer than a String holds would lose its later items unseen.
    // (set when an id is first met: the array is not cleared for every header)
    std::array<int64_t, HDR_ENUM_END> joined;
    // Tells which slots of joined hold a value; the others are uninitialised and must not be read.
    HttpHeaderMask joined_seen = 0;
    const char *field_start = header_start;
    while (field_start < header_end) {
        const char *field_ptr = field_start;
        const char *field_end;
        // Takes in further lines while the next one starts with a space or tab, so field_end ends
        // up behind the last continuation line and field_ptr at the start of the next field.
        do {
            const char *this_line = field_ptr;
            field_ptr = (const char *)memchr(field_ptr, '\n', (size_t)(header_end - field_ptr));
            if (!field_ptr)
                return httpHeaderReset(hdr); // a line without its LF
            field_end = field_ptr;
            field_ptr++;
            // The CR before the LF is not part of the field. Relaxed mode drops one more, so a
            // line ending in CR CR LF passes there and fails the next test in strict mode.
            if (field_end > this_line && field_end[-1] == '\r') {
                field_end--;
                if (relaxed && field_end > this_line && field_end[-1] == '\r')
                    field_end--;
            }
            // The CR of the line end is already cut off, so one found here stands inside the line.
            if (memchr(this_line, '\r', (size_t)(field_end - this_line))) {
                HDR_WARN("WARNING: suspicious CR characters in HTTP header near {%s}\n", field_start, header_end);
                return httpHeaderReset(hdr);
            }
            // Applies to continuation lines, where the single character left can just be the space
            // or tab that made it one.
            if (this_line + 1 == field_end && this_line > field_start) {
                HDR_WARN("WARNING: Blank continuation line in HTTP header near {%s}\n", field_start, header_end);
                return httpHeaderReset(hdr);
            }
        } while (field_ptr < header_end && (*field_ptr == ' ' || *field_ptr == '\t'));

        if (field_start == field_end) {
            // An empty line is accepted as the last line of the block; with more text behind it
            // the whole header is refused.
            if (field_ptr < header_end) {
                HDR_WARN("WARNING: unparseable HTTP header field near {%s}\n", field_start, header_end);
                return httpHeaderReset(hdr);
            }
            break; // the empty line that ends the block
        }
        HttpHeaderEntry *e = httpHeaderEntryParse(field_start, field_end);
        if (!e) {
            HDR_WARN("WARNING: unparseable HTTP header field near {%s}\n", field_start, field_end);
            return httpHeaderReset(hdr);
        }
        if (e->id == HDR_CONTENT_LENGTH) {
            // Anything but one decimal length (or one repeated) frames the
            // body differently here and at the next hop: refused.
            int64_t length = 0;
            if (!httpHeaderContentLength(httpHeaderSafeText(&e->value), e->value.len, &length)) {
                HDR_WARN("WARNING: invalid Content-Length header near {%s}\n", field_start, field_end);
                httpHeaderEntryFree(e);
                return httpHeaderReset(hdr);
            }
            const HttpHeaderEntry *old = httpHeaderFirstEntry(hdr, HDR_CONTENT_LENGTH);
            int64_t old_length = 0;
            // The comma operator fills old_length before it is compared. A second length of 5
            // after 5 passes, and 5 after 6 refuses the header.
            if (old && (httpHeaderContentLength(httpHeaderSafeText(&old->value), old->value.len, &old_length),
                        old_length != length)) {
                debug(55, 1)("WARNING: found two conflicting content-length headers\n");
                httpHeaderEntryFree(e);
                return httpHeaderReset(hdr);
            }
            if (old)
                debug(55, 2)("NOTICE: found double content-length header\n");
            // "5, 5" and "007" go on as "5" and "7"
            if (!httpHeaderIsCanonicalNumber(httpHeaderSafeText(&e->value), e->value.len)) {
                char digits[24];
                const int n = decimalText(digits, (unsigned long long)length);
                // Done before httpHeaderAttachEntry, which adds the length of the value to
                // hdr->len.
                httpHeaderEntrySetValue(e, digits, n);
            }
        }
        if (headerMaskTest(ListHeadersMask, e->id)) {
            int64_t &len = joined[e->id];
            if (!headerMaskTest(joined_seen, e->id)) {
                headerMaskSet(&joined_seen, e->id);
                len = 0;
            }
            // Two bytes are allowed for the separator between items, so values of 10 and 20 bytes
            // come to 32. The first value, or one after empty ones, adds no separator.
            len += (len ? 2 : 0) + e->value.len;
            if (len > HDR_STRING_MAX_LEN) {
                debug(55, 1)("WARNING: ignoring '%s' fields of %lld bytes joined\n", httpHeaderSafeText(&e->name),
                             (long long)len);
                httpHeaderEntryFree(e);
                return httpHeaderReset(hdr);
            }
        }
        // Other ids take their name from the table, so just an HDR_OTHER name can carry whitespace
        // from the sender.
        if (e->id == HDR_OTHER && strpbrk(httpHeaderSafeText(&e->name), " \t\r\n")) {
            debug(55, 1)("WARNING: found whitespace in HTTP header name {%s}\n",
                         httpHeaderTextPrefix(field_start, field_end));
            // a name that runs over a continuation line would be packed as
            // two lines, the first without its ":", for the next hop
            if (!relaxed || strpbrk(httpHeaderSafeText(&e->name), "\r\n")) {
                httpHeaderEntryFree(e);
                return httpHeaderReset(hdr);
            }
        }
        // From here on the header owns the entry; the refusals above had to free it themselves.
        httpHeaderAttachEntry(hdr, e);
        field_start = field_ptr;
    }
    return 1;
}

// Splits at the first colon, so later ones stay in the value: Host: a:80 gives a:80. A missing
// colon, an empty name or a part too long for a String gives null. The caller owns the result
// until it attaches or frees it.
HttpHeaderEntry *httpHeaderEntryParse(const char *field_start, const char *field_end)
{
    const char *name_end = (const char *)memchr(field_start, ':', (size_t)(field_end - field_start));
    if (!name_end || name_end == field_start)
        return nullptr;
    HeaderEntryParsedCount++;
    int name_len = (int)(name_end - field_start);
    if (name_len > HDR_STRING_MAX_LEN) {
        debug(55, 1)("WARNING: ignoring header name of %d bytes\n", name_len);
        return nullptr;
    }
    // Relaxed mode trims blanks in front of the colon, so Host : a is read as Host. In strict mode
    // they stay part of the name.
    if (httpHeaderRelaxed() && (field_start[name_len - 1] == ' ' || field_start[name_len - 1] == '\t')) {
        debug(55, 1)("NOTICE: Whitespace after header name in '%s'\n", httpHeaderTextPrefix(field_start, field_end));
        while (name_len > 0 && (field_start[name_len - 1] == ' ' || field_start[name_len - 1] == '\t'))
            name_len--;
        // The name consisted of blanks alone.
        if (!name_len)
            return nullptr;
    }
    int id = httpHeaderIdOfName(field_start, name_len);
    if (id < 0)
        id = HDR_OTHER;
    const char *value_start = name_end + 1;
    // Blanks and line breaks are trimmed at both ends of the value. Those in the middle stay, so a
    // value continued on a second line keeps its line break.
    while (value_start < field_end && httpHeaderIsSpace(*value_start))
        value_start++;
    const char *value_end = field_end;
    while (value_end > value_start && httpHeaderIsSpace(value_end[-1]))
        value_end--;
    int value_len = (int)(value_end - value_start);
    if (value_len > HDR_STRING_MAX_LEN) {
        debug(55, 1)("WARNING: ignoring '%.*s' header of %d bytes\n", name_len > 64 ? 64 : name_len, field_start, value_len);
        return nullptr;
    }
    HttpHeaderEntry *e = httpHeaderEntryCreate((http_hdr_type)id, field_start, name_len, value_start, value_len);
    Headers[id].stat.seenCount++;
    debug(55, 9)("parsed hdr field: %s\n", httpHeaderSafeText(&e->name));
    return e;
}

// A Content-Length value: decimal digits, or a comma list whose elements
// are all the same decimal number; no sign, no other text, no overflow.
static int httpHeaderContentLength(const char *value, int len, int64_t *length)
{
    const char *p = value;
    const char *end = value + len;
    int64_t first = -1;
    for (;;) {
        while (p < end && httpHeaderIsSpace(*p))
            p++;
        int64_t v = 0;
        const char *digits = p;
        for (; p < end && isdigit((unsigned char)*p); p++) {
            // Tests the room before multiplying. The largest value ends in 807; for a last digit 8
            // the bound is one lower than for 7, so 9223372036854775807 passes and
            // 9223372036854775808 is refused.
            if (v > (INT64_MAX - (*p - '0')) / 10)
                return 0;
            v = v * 10 + (*p - '0');
        }
        // An element without digits is refused, as in 5, or 5,,5, and so is one that differs from
        // the element before it. At the first element first is still -1 and nothing is compared.
        if (p == digits || (first >= 0 && v != first))
            return 0;
        first = v;
        while (p < end && httpHeaderIsSpace(*p))
            p++;
        if (p == end)
            break;
        // After a number and its blanks just a comma may follow, so 5 5 and 5x are refused.
        if (*p++ != ',')
            return 0;
    }
    *length = first;
    return 1;
}

/* Packing */

// "name: value" and the line end: straight into a buffer with room for it,
// or to the packer in one piece rather than four.
static void httpHeaderPackLine(Packer *p, const char *name, size_t n, const char *value, size_t v)
{
    MemBuf *mb = packerMemBuf(p);
    // The 4 extra bytes are the colon, the space, CR and LF: Host with a.com needs 4 + 5 + 4 = 13.
    // This path does not grow the buffer, so a line that does not fit goes through packerWrite.
    if (mb && mb->buf && n + v + 4 <= static_cast<size_t>(mb->capacity - mb->size)) {
        char *line = mb->buf + mb->size;
        memcpy(line, name, n);
        memcpy(line + n, ": ", 2);
        memcpy(line + n + 2, value, v);
        memcpy(line + n + 2 + v, "\r\n", 2);
        mb->size += static_cast<int>(n + v + 4);
        return;
    }
    char line[512];
    // Lines of up to 512 bytes are put together on the stack; longer ones go out in four writes.
    if (n + v + 4 <= sizeof(line)) {
        memcpy(line, name, n);
        memcpy(line + n, ": ", 2);
        memcpy(line + n + 2, value, v);
        memcpy(line + n + 2 + v, "\r\n", 2);
        packerWrite(p, line, static_cast<int>(n + v + 4));
        return;
    }
    packerWrite(p, name, (int)n);
    packerWrite(p, ": ", 2);
    packerWrite(p, value, (int)v);
    packerWrite(p, "\r\n", 2);
}

void httpHeaderEntryPackTo(const HttpHeaderEntry *e, Packer *p)
{
    velko_assert(e && p);
    httpHeaderPackLine(p, httpHeaderSafeText(&e->name), e->name.len, httpHeaderSafeText(&e->value), e->value.len);
}

// Writes the fields in slot order. The empty line that ends a header block is left to the caller.
void httpHeaderPackTo(const HttpHeader *hdr, Packer *p)
{
    velko_assert(hdr && p);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr, &pos)))
        httpHeaderEntryPackTo(e, p);
}

/* Entries */

// Bytes of text that start at `at` inside the entry's own room, NUL
// included; the String then points there.
static void httpHeaderEntryPlace(HttpHeaderEntry *e, String *s, int at, const char *bytes, int len)
{
    char *dst = e->text + at;
    // The source may lie in this same room, as when a value is replaced by a part of itself, so
    // the two areas may overlap.
    memmove(dst, bytes, (size_t)len);
    dst[len] = '\0';
    s->buf = dst;
    s->len = (uint16_t)len;
    // The size is the room from the start of the text to the end of the entry, not the length of
    // the text.
    s->size = (uint16_t)(HDR_ENTRY_TEXT - at);
}

static int httpHeaderEntryOwnsText(const HttpHeaderEntry *e, const String *s)
{
    // Tells text inside the entry from text with memory of its own; just the latter may be given
    // to stringFree.
    return s->buf >= e->text && s->buf < e->text + HDR_ENTRY_TEXT;
}

// Where the value may start in the entry's room: after an Other name kept there.
static int httpHeaderEntryValueAt(const HttpHeaderEntry *e)
{
    // An Other name X-Id fills bytes 0 to 4 with its NUL, so the value starts at 5. A table name,
    // or a name with memory of its own, leaves the room free from 0.
    return e->id == HDR_OTHER && httpHeaderEntryOwnsText(e, &e->name) ? e->name.len + 1 : 0;
}

static HttpHeaderEntry *httpHeaderEntryCreate(http_hdr_type id, const char *name, int name_len,
                                              const char *value, int value_len)
{
    velko_assert(Headers);
    velko_assert(id >= 0 && id < HDR_ENUM_END);
    // Name and value are copied, so the caller keeps its texts. Short ones go into the entry's own
    // room and save an allocation, long ones get their own memory.
    HttpHeaderEntry *e = (HttpHeaderEntry *)memAllocByType(MEM_HTTP_HDR_ENTRY);
    e->id = id;
    // The name argument is ignored for known ids. Since the text belongs to the table,
    // httpHeaderEntryRelease frees names of HDR_OTHER entries alone.
    if (id != HDR_OTHER)
        e->name = Headers[id].name; // shared with the table
    else if (name_len + 1 + value_len + 1 <= HDR_ENTRY_TEXT)
        httpHeaderEntryPlace(e, &e->name, 0, name, name_len);
    else
        stringInitFromBytes(&e->name, name, name_len);
    // Asked after the name is placed, because the answer depends on where the name went.
    const int at = httpHeaderEntryValueAt(e);
    if (at + value_len + 1 <= HDR_ENTRY_TEXT)
        httpHeaderEntryPlace(e, &e->value, at, value, value_len);
    else
        stringInitFromBytes(&e->value, value, value_len);
    Headers[id].stat.aliveCount++;
    return e;
}

// Works on the entry alone and does not know its header. For an attached entry hdr->len would no
// longer match, so httpHeaderParseFields calls this before attaching.
void httpHeaderEntrySetValue(HttpHeaderEntry *e, const char *value, int len)
{
    velko_assert(e && value && len >= 0);
    String fresh{};
    const int at = httpHeaderEntryValueAt(e);
    // copied before the old value goes: the new one may be a part of it
    if (at + len + 1 <= HDR_ENTRY_TEXT) {
        if (!httpHeaderEntryOwnsText(e, &e->value))
            stringFree(&e->value);
        httpHeaderEntryPlace(e, &fresh, at, value, len);
    } else {
        stringInitFromBytes(&fresh, value, len);
        if (!httpHeaderEntryOwnsText(e, &e->value))
            stringFree(&e->value);
    }
    e->value = fresh;
}

// The length of a new field's value: what a String holds of it.
static size_t httpHeaderNewValueLength(const char *value)
{
    size_t vlen = strlen(value);
    // The length later goes into a 16-bit field together with the NUL, so a longer value is cut
    // instead of wrapping around.
    if (vlen > HDR_STRING_MAX_LEN) {
        debug(55, 1)("httpHeaderEntryNew: value of %d bytes cut to %d\n", (int)vlen, HDR_STRING_MAX_LEN);
        vlen = HDR_STRING_MAX_LEN;
    }
    return vlen;
}

HttpHeaderEntry *httpHeaderEntryNew(http_hdr_type id, const char *name, const char *value)
{
    velko_assert(id != HDR_OTHER || name);
    if (!value)
        value = "";
    // The name may be null for a known id, whose name comes from the table. A name that is too
    // long is cut like a value.
    int name_len = name ? (int)strlen(name) : 0;
    const size_t vlen = httpHeaderNewValueLength(value);
    if (name_len > HDR_STRING_MAX_LEN)
        name_len = HDR_STRING_MAX_LEN;
    return httpHeaderEntryCreate(id, name, name_len, value, (int)vlen);
}

// Everything of a freed entry but its memory.
static void httpHeaderEntryRelease(HttpHeaderEntry *e)
{
    velko_assert(e);
    velko_assert(e->id >= 0 && e->id < HDR_ENUM_END);
    // Balances the increment made in httpHeaderEntryCreate.
    velko_assert(Headers[e->id].stat.aliveCount > 0);
    Headers[e->id].stat.aliveCount--;
    if (e->id == HDR_OTHER && !httpHeaderEntryOwnsText(e, &e->name))
        stringFree(&e->name);
    if (!httpHeaderEntryOwnsText(e, &e->value))
        stringFree(&e->value);
    // An invalid id makes a second release of the entry trip the id assertion above.
    e->id = -1;
}

// For an entry that is not in a header, or whose slot has already been emptied; otherwise the
// header would keep a pointer to freed memory.
void httpHeaderEntryFree(HttpHeaderEntry *e)
{
    httpHeaderEntryRelease(e);
    memFreeByType(e, MEM_HTTP_HDR_ENTRY);
}

HttpHeaderEntry *httpHeaderEntryClone(const HttpHeaderEntry *e)
{
    // The clone has its own copy of the texts, except for a table name, and is attached to no
    // header.
    velko_assert(e);
    return httpHeaderEntryCreate((http_hdr_type)e->id, httpHeaderSafeText(&e->name), e->name.len,
                                 httpHeaderSafeText(&e->value), e->value.len);
}

/* Writing without building */

void httpHeaderWriterInit(HttpHeaderWriter *w, http_hdr_owner_type owner, Packer *p)
{
    // Keeps the pointer to the Packer, which has to stay usable while fields are written. The
    // owner selects the statistics set.
    velko_assert(w && p);
    velko_assert(owner > hoNone && owner <= hoReply);
    w->p = p;
    w->owner = owner;
    w->mask = 0;
    w->attached = 0;
    w->count = 0;
}

// What attaching a field of this id counts: a repeat of an id present then,
// which for a copied field is every id copied before it, deleted or not.
static void httpHeaderWriterAttach(HttpHeaderWriter *w, int id, HttpHeaderMask present)
{
    if (headerMaskTest(present, id))
        Headers[id].stat.repCount++;
    headerMaskSet(&w->attached, id);
    // Skipped fields count too, matching httpHeaderClean, where the slot of a deleted field is
    // still counted.
    w->count++;
}

// A field that stays to the end is tallied by its id when the header is cleaned.
static void httpHeaderWriterNote(HttpHeaderWriter *w, int id, HttpHeaderMask present)
{
    httpHeaderWriterAttach(w, id, present);
    // Set for fields that were really sent; httpHeaderWriterHas answers from this mask, not from
    // attached.
    headerMaskSet(&w->mask, id);
    httpHeaderTallyField(HttpHeaderStats + w->owner, id);
}

void httpHeaderWriterPut(HttpHeaderWriter *w, http_hdr_type id, const char *value)
{
    velko_assert(w && value);
    // The name sent is the one from the table, so Other fields, which bring their own name, can go
    // through httpHeaderWriterCopy instead.
    velko_assert(id >= 0 && id < HDR_OTHER);
    const String *name = &Headers[id].name;
    httpHeaderPackLine(w->p, httpHeaderSafeText(name), name->len, value, httpHeaderNewValueLength(value));
    // Compared with the ids that were sent: when an ETag was skipped and a new one is put, its bit
    // is set in attached but not in mask, and no repeat is counted.
    httpHeaderWriterNote(w, id, w->mask);
}

// Sends a field of an existing header. The entry is just read, and its owner still has to free it.
void httpHeaderWriterCopy(HttpHeaderWriter *w, const HttpHeaderEntry *e)
{
    velko_assert(w && e);
    httpHeaderAssertId((http_hdr_type)e->id);
    httpHeaderEntryPackTo(e, w->p);
    httpHeaderWriterNote(w, e->id, w->attached);
}

void httpHeaderWriterSkip(HttpHeaderWriter *w, const HttpHeaderEntry *e)
{
    velko_assert(w && e);
    httpHeaderAssertId((http_hdr_type)e->id);
    // Counts the field as attached and then deleted: nothing is packed, and its id is not tallied
    // as present at the end.
    httpHeaderWriterAttach(w, e->id, w->attached);
}

int httpHeaderWriterHas(const HttpHeaderWriter *w, http_hdr_type id)
{
    velko_assert(w);
    return headerMaskTest(w->mask, id);
}

// Called once after the last field. It adds the header to the destroyed counts, by which the
// statistics page divides the field tallies.
void httpHeaderWriterDone(HttpHeaderWriter *w)
{
    velko_assert(w);
    HttpHeaderStat *hs = HttpHeaderStats + w->owner;
    if (w->count) {
        httpHeaderTallyCount(hs, w->count);
        hs->busyDestroyedCount++;
    }
    hs->destroyedCount++;
}

/* Lookups */

static void httpHeaderAssertId(http_hdr_type id)
{
    velko_assert(id >= 0 && id < HDR_ENUM_END);
}

static void httpHeaderAssertType(http_hdr_type id, field_type type)
{
    httpHeaderAssertId(id);
    // Indexing by id relies on the rows of HeadersAttrs standing in id order.
    velko_assert(HeadersAttrs[id].type == type);
}

static const char *httpHeaderSafeText(const String *s)
{
    // Stands in for a missing buffer, so that callers can pass the text to C string functions.
    return s->buf ? s->buf : "";
}

static void httpHeaderNoteParse(int id, int error)
{
    // Failures count as parses as well, so errCount is a part of parsCount and their ratio is the
    // error rate.
    Headers[id].stat.parsCount++;
    if (error)
        Headers[id].stat.errCount++;
}

static void httpHeaderNoteParseError(const HttpHeaderEntry *e)
{
    debug(55, 2)("cannot parse hdr field: '%s: %s'\n", httpHeaderSafeText(&e->name), httpHeaderSafeText(&e->value));
}

// The first slot at or after from holding a field of the id, or -1. Asked
// a dozen times per message: the slots are walked directly, without the
// cursor's checks at each step.
static inline int httpHeaderSlotOf(const HttpHeader *hdr, http_hdr_type id, int from)
{
    const int count = hdr->entries.count;
    void *const *items = hdr->entries.items;
    for (int i = from; i < count; i++) {
        const HttpHeaderEntry *e = (const HttpHeaderEntry *)items[i];
        if (e && e->id == id)
            return i;
    }
    return -1;
}

// A clear presence bit answers without a walk, which is the usual case for rare fields. The entry
// still belongs to the header and is gone once it is deleted there.
HttpHeaderEntry *httpHeaderFirstEntry(const HttpHeader *hdr, http_hdr_type id)
{
    velko_assert(hdr);
    httpHeaderAssertId(id);
    velko_assert(id != HDR_OTHER);
    velko_assert(!headerMaskTest(ListHeadersMask, id));
    if (!headerMaskTest(hdr->mask, id))
        return nullptr;
    const int i = httpHeaderSlotOf(hdr, id, 0);
    velko_assert(i >= 0); // the presence bit lied
    return (HttpHeaderEntry *)hdr->entries.items[i];
}

HttpHeaderEntry *httpHeaderLastEntry(const HttpHeader *hdr, http_hdr_type id)
{
    velko_assert(hdr);
    httpHeaderAssertId(id);
    velko_assert(id != HDR_OTHER);
    velko_assert(!headerMaskTest(ListHeadersMask, id));
    if (!headerMaskTest(hdr->mask, id))
        return nullptr;
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    HttpHeaderEntry *result = nullptr;
    // Goes through the whole list, since a later match replaces an earlier one.
    while ((e = httpHeaderNextEntry(hdr, &pos)))
        if (e->id == id)
            result = e;
    velko_assert(result);
    return result;
}

// Null means that the field is absent, while a field without a value gives an empty string. The
// text lies in the entry, so it must not be freed or used after the field is deleted.
const char *httpHeaderFirstString(const HttpHeader *hdr, http_hdr_type id)
{
    httpHeaderAssertType(id, ftStr);
    HttpHeaderEntry *e = httpHeaderFirstEntry(hdr, id);
    if (!e)
        return nullptr;
    httpHeaderNoteParse(id, 0);
    return httpHeaderSafeText(&e->value);
}

const char *httpHeaderLastString(const HttpHeader *hdr, http_hdr_type id)
{
    httpHeaderAssertType(id, ftStr);
    HttpHeaderEntry *e = httpHeaderLastEntry(hdr, id);
    if (!e)
        return nullptr;
    httpHeaderNoteParse(id, 0);
    return httpHeaderSafeText(&e->value);
}

// Returns -1 both for an absent field and for text that does not parse. Just the second case is
// counted as an error and logged.
int httpHeaderIntValue(const HttpHeader *hdr, http_hdr_type id)
{
    httpHeaderAssertType(id, ftInt);
    HttpHeaderEntry *e = httpHeaderFirstEntry(hdr, id);
    if (!e)
        return -1;
    int value = -1;
    int ok = httpHeaderParseIntText(httpHeaderSafeText(&e->value), &value);
    httpHeaderNoteParse(id, !ok);
    if (!ok) {
        httpHeaderNoteParseError(e);
        return -1;
    }
    return value;
}

// The 64-bit counterpart of httpHeaderIntValue, for ids of the same ftInt type whose value may
// exceed an int, such as a body length.
int64_t httpHeaderSizeValue(const HttpHeader *hdr, http_hdr_type id)
{
    httpHeaderAssertType(id, ftInt);
    HttpHeaderEntry *e = httpHeaderFirstEntry(hdr, id);
    if (!e)
        return -1;
    int64_t value = -1;
    int ok = httpHeaderParseSizeText(httpHeaderSafeText(&e->value), &value);
    httpHeaderNoteParse(id, !ok);
    if (!ok) {
        httpHeaderNoteParseError(e);
        return -1;
    }
    return value;
}

time_t httpHeaderTimeValue(const HttpHeader *hdr, http_hdr_type id)
{
    httpHeaderAssertType(id, ftDate_1123);
    HttpHeaderEntry *e = httpHeaderFirstEntry(hdr, id);
    if (!e)
        return -1;
    time_t value = rfc1123DateParse(httpHeaderSafeText(&e->value));
    httpHeaderNoteParse(id, value < 0);
    // A failed parse already is a negative value, so it can be returned as it is, like the -1 of
    // an absent field.
    if (value < 0)
        httpHeaderNoteParseError(e);
    return value;
}

ETag httpHeaderEntityTag(const HttpHeader *hdr, http_hdr_type id)
{
    // The weak mark tells two cases apart: it stays -1 when the field is absent, but becomes 0 or
    // 1 when a field exists, even if its text is not a tag and str is null. A tag found points
    // into the entry.
    ETag etag = {nullptr, -1};
    httpHeaderAssertType(id, ftETag);
    HttpHeaderEntry *e = httpHeaderFirstEntry(hdr, id);
    if (e) {
        etagParseText(&etag, httpHeaderSafeText(&e->value));
        httpHeaderNoteParse(id, 0);
    }
    return etag;
}

TimeOrTag httpHeaderTimeOrTag(const HttpHeader *hdr, http_hdr_type id)
{
    TimeOrTag tot;
    memset(&tot, 0, sizeof(tot));
    tot.tag.weak = -1;
    tot.time = -1;
    httpHeaderAssertType(id, ftDate_1123_or_ETag);
    HttpHeaderEntry *e = httpHeaderFirstEntry(hdr, id);
    if (!e)
        return tot;
    const char *text = httpHeaderSafeText(&e->value);
    httpHeaderNoteParse(id, 0);
    // The tag form is tried first: quoted text is a tag, and other text is read as a date. When
    // neither fits, valid is 0, time is negative and the tag is null.
    if (etagParseText(&tot.tag, text)) {
        tot.valid = tot.tag.str != nullptr;
        tot.time = -1;
    } else {
        tot.tag.str = nullptr;
        tot.time = rfc1123DateParse(text);
        tot.valid = tot.time >= 0;
    }
    return tot;
}

// Returns a new object for the caller to delete, or null when the field is absent or gave no
// directive. Several fields are joined first, so no-cache in one and max-age=5 in another are read
// as one list.
HttpHdrCc *httpHeaderCacheControl(const HttpHeader *hdr)
{
    velko_assert(hdr);
    if (!headerMaskTest(hdr->mask, HDR_CACHE_CONTROL))
        return nullptr;
    String list{};
    const HttpHeaderEntry *only = httpHeaderOnlyEntry(hdr, HDR_CACHE_CONTROL);
    // httpHeaderJoinedList notes the parse by itself, so it is noted here just for the path
    // without a join, and parsCount goes up by one either way.
    if (only)
        httpHeaderNoteParse(HDR_CACHE_CONTROL, 0);
    else
        list = httpHeaderJoinedList(hdr, HDR_CACHE_CONTROL);
    const String *text = only ? &only->value : &list;
    HttpHdrCc *cc = httpHdrCcParse(text);
    HttpHeaderStat *hs = HttpHeaderStats + hdr->owner;
    hs->ccParsedCount++;
    if (cc)
        httpHdrCcCountDirectives(cc, &hs->ccTypeDistr);
    else
        debug(55, 2)("cannot parse hdr field: 'Cache-Control: %s'\n", httpHeaderSafeText(text));
    // The parse was noted as good before its result was known, so a failure is added afterwards.
    Headers[HDR_CACHE_CONTROL].stat.errCount += cc ? 0 : 1;
    // With a single field the list was never filled, and the entry's own value is not touched.
    stringFree(&list);
    return cc;
}

// Range comes before Request-Range. A Range that does not parse gives null, and Request-Range is
// then not tried.
HttpHdrRange *httpHeaderRange(const HttpHeader *hdr)
{
    HttpHeaderEntry *e = httpHeaderFirstEntry(hdr, HDR_RANGE);
    if (!e)
        e = httpHeaderFirstEntry(hdr, HDR_REQUEST_RANGE);
    if (!e)
        return nullptr;
    HttpHdrRange *range = httpHdrRangeParse(&e->value);
    // Noted under the id of the field that was used, which may be either of the two.
    httpHeaderNoteParse(e->id, !range);
    if (!range)
        httpHeaderNoteParseError(e);
    return range;
}

HttpHdrContRange *httpHeaderContentRange(const HttpHeader *hdr)
{
    HttpHeaderEntry *e = httpHeaderFirstEntry(hdr, HDR_CONTENT_RANGE);
    if (!e)
        return nullptr;
    HttpHdrContRange *cr = httpHdrContRangeParse(httpHeaderSafeText(&e->value));
    httpHeaderNoteParse(HDR_CONTENT_RANGE, !cr);
    if (!cr)
        httpHeaderNoteParseError(e);
    return cr;
}

// The one field of a list id, as nearly always: its value is the joined
// list, no copy needed. NULL when there are none or several.
static const HttpHeaderEntry *httpHeaderOnlyEntry(const HttpHeader *hdr, http_hdr_type id)
{
    const int i = httpHeaderSlotOf(hdr, id, 0);
    // The second search starts behind the first match and ends at the next one, so a header with
    // several fields of the id is not always walked to its end.
    if (i < 0 || httpHeaderSlotOf(hdr, id, i + 1) >= 0)
        return nullptr;
    const HttpHeaderEntry *only = (const HttpHeaderEntry *)hdr->entries.items[i];
    // A value without a buffer is left to the join, which turns it into an empty text.
    return only->value.buf ? only : nullptr;
}

// The result is a new String that the caller frees. A null buffer tells that the field is absent;
// a present but empty field gives an empty text.
String httpHeaderJoinedList(const HttpHeader *hdr, http_hdr_type id)
{
    String s = {0, 0, nullptr};
    velko_assert(hdr);
    httpHeaderAssertId(id);
    velko_assert(headerMaskTest(ListHeadersMask, id));
    if (!headerMaskTest(hdr->mask, id))
        return s;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr, &pos)))
        if (e->id == id)
            strListAppendBytes(&s, httpHeaderSafeText(&e->value), e->value.len, ',');
    // the list is not empty when its bit is set; keep callers' tests simple
    if (!s.buf)
        stringInitFromCStr(&s, "");
    httpHeaderNoteParse(id, 0);
    return s;
}

// The result is either a view into the header or the filled copy. The caller can free copy in both
// cases, as it stays empty for a view, but must not free through the returned pointer. A view ends
// when its field is deleted.
const String *httpHeaderListView(const HttpHeader *hdr, http_hdr_type id, String *copy)
{
    velko_assert(hdr && copy);
    *copy = String{0, 0, nullptr};
    if (headerMaskTest(hdr->mask, id)) {
        const HttpHeaderEntry *only = httpHeaderOnlyEntry(hdr, id);
        // (a value too long for a list joins as an empty one)
        if (only && only->value.len <= HDR_STRING_MAX_LEN) {
            httpHeaderNoteParse(id, 0);
            return &only->value;
        }
    }
    *copy = httpHeaderJoinedList(hdr, id);
    return copy;
}

// Gives the caller its own copy, to be freed, for list and single fields alike. The buffer is null
// when the field is absent.
String httpHeaderValueString(const HttpHeader *hdr, http_hdr_type id)
{
    String s = {0, 0, nullptr};
    httpHeaderAssertId(id);
    velko_assert(id != HDR_OTHER);
    if (headerMaskTest(ListHeadersMask, id))
        return httpHeaderJoinedList(hdr, id);
    HttpHeaderEntry *e = httpHeaderFirstEntry(hdr, id);
    if (e)
        stringInitFromBytes(&s, httpHeaderSafeText(&e->value), e->value.len);
    return s;
}

String httpHeaderValueByName(const HttpHeader *hdr, const char *name)
{
    velko_assert(hdr && name);
    int id = httpHeaderIdOfName(name, -1);
    // The literal name of the HDR_OTHER row is sorted out here, because httpHeaderValueString
    // refuses that id. Such a name is searched like an unknown one.
    if (id >= 0 && id != HDR_OTHER)
        return httpHeaderValueString(hdr, (http_hdr_type)id);
    String s = {0, 0, nullptr};
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    // Fields with unknown names share one id, so they are told apart by name, in any letter case,
    // and repeats are joined with commas.
    while ((e = httpHeaderNextEntry(hdr, &pos)))
        if (e->id == HDR_OTHER && !strcasecmp(httpHeaderSafeText(&e->name), name))
            strListAppendBytes(&s, httpHeaderSafeText(&e->value), e->value.len, ',');
    return s;
}

static String httpHeaderListMemberOf(String list, const char *member, char separator)
{
    // The list is passed by value but taken over: it is freed here, so callers can hand in a fresh
    // result directly. The caller frees what is returned.
    String result = {0, 0, nullptr};
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    int mlen = (int)strlen(member);
    while (strListNextItem(&list, separator, &item, &ilen, &pos)) {
        // The length test keeps item[mlen] inside the item. With member max, the item max=5 gives
        // 5, while maxi=5 does not match; the letter case counts, and the first match ends the
        // search.
        if (ilen > mlen && !strncmp(item, member, (size_t)mlen) && item[mlen] == '=') {
            stringInitFromBytes(&result, item + mlen + 1, ilen - mlen - 1);
            break;
        }
    }
    stringFree(&list);
    return result;
}

String httpHeaderListMemberById(const HttpHeader *hdr, http_hdr_type id, const char *member, char separator)
{
    velko_assert(member);
    return httpHeaderListMemberOf(httpHeaderValueString(hdr, id), member, separator);
}

String httpHeaderListMemberByName(const HttpHeader *hdr, const char *name, const char *member, char separator)
{
    velko_assert(member);
    return httpHeaderListMemberOf(httpHeaderValueByName(hdr, name), member, separator);
}

// Returns the decoded text behind the scheme word, or null when the field is absent, names another
// scheme or has nothing after it.
const char *httpHeaderDecodedCredentials(const HttpHeader *hdr, http_hdr_type id, const char *scheme)
{
    velko_assert(scheme);
    const char *field = httpHeaderFirstString(hdr, id);
    if (!field)
        return nullptr;
    size_t l = strlen(scheme);
    // When the words match, field has at least l characters, so field[l] is at worst its NUL. The
    // blank after the word keeps a longer scheme with the same beginning from matching.
    if (strncasecmp(field, scheme, l) || !(field[l] == ' ' || field[l] == '\t'))
        return nullptr;
    field += l;
    while (*field == ' ' || *field == '\t')
        field++;
    if (!*field)
        return nullptr;
    return base64Decode(field);
}

int httpHeaderHasConnectionToken(const HttpHeader *hdr, const char *word)
{
    velko_assert(hdr && word);
    http_hdr_type id;
    // Proxy-Connection decides alone when it is present; Connection is then not looked at, even if
    // the word is missing from the first.
    if (httpHeaderHasId(hdr, HDR_PROXY_CONNECTION))
        id = HDR_PROXY_CONNECTION;
    else if (httpHeaderHasId(hdr, HDR_CONNECTION))
        id = HDR_CONNECTION;
    else
        return 0;
    if (const HttpHeaderEntry *only = httpHeaderOnlyEntry(hdr, id)) {
        httpHeaderNoteParse(id, 0);
        return strListContains(&only->value, word, ',');
    }
    String list = httpHeaderJoinedList(hdr, id);
    int result = strListContains(&list, word, ',');
    stringFree(&list);
    return result;
}

static constexpr HttpHeaderNameIndex<HDR_ENUM_END> HeaderNames = httpHeaderNameIndexBuild(HeadersAttrs);

// The length may be -1 for a name that ends with a NUL, as httpHeaderValueByName passes it. Names
// that are not in the table give a negative id.
int httpHeaderIdOfName(const char *name, int length)
{
    return httpHeaderIdInTable(name, length, HeaderNames);
}

const char *httpHeaderNameOfId(http_hdr_type id)
{
    httpHeaderAssertId(id);
    return HeadersAttrs[id].name;
}

/* Editing */

void httpHeaderAttachEntry(HttpHeader *hdr, HttpHeaderEntry *e)
{
    // The header takes over the entry and frees it in httpHeaderClean or httpHeaderDeleteAt.
    velko_assert(hdr && e);
    httpHeaderAssertId((http_hdr_type)e->id);
    debug(55, 7)("%p adding entry: %d at %d\n", (void *)hdr, e->id, hdr->entries.count);
    if (headerMaskTest(hdr->mask, e->id))
        Headers[e->id].stat.repCount++;
    else
        headerMaskSet(&hdr->mask, e->id);
    // A spare table is used just while the header has none of its own, so no existing slots are
    // lost.
    if (hdr->entries.capacity == 0 && hdr_spare_count > 0) {
        // as the array's first growth leaves it: 16 empty slots
        hdr->entries.items = hdr_spare_tables[--hdr_spare_count];
        hdr->entries.capacity = HDR_SPARE_SLOTS;
        memset(hdr->entries.items, 0, HDR_SPARE_SLOTS * sizeof(void *));
    }
    arrayPush(&hdr->entries, e);
    // The 4 bytes are the colon, the space, CR and LF, which makes hdr->len the packed size of the
    // fields. httpHeaderDeleteAt takes off the same sum.
    hdr->len += e->name.len + e->value.len + 4;
}

// Adds one more field and leaves existing ones of the same id in place; to replace them,
// httpHeaderDeleteId goes first.
void httpHeaderAddString(HttpHeader *hdr, http_hdr_type id, const char *value)
{
    httpHeaderAssertType(id, ftStr);
    velko_assert(value);
    httpHeaderAttachEntry(hdr, httpHeaderEntryNew(id, nullptr, value));
}

void httpHeaderAddInt(HttpHeader *hdr, http_hdr_type id, int64_t number)
{
    httpHeaderAssertType(id, ftInt);
    // Negative numbers are refused, since -1 is what httpHeaderIntValue returns for an absent
    // field.
    velko_assert(number >= 0);
    // written by hand: an Age or Content-Length goes on nearly every reply
    char text[24];
    // The largest number has 19 digits, so 24 bytes hold it with its NUL.
    decimalText(text, static_cast<unsigned long long>(number));
    httpHeaderAttachEntry(hdr, httpHeaderEntryNew(id, nullptr, text));
}

void httpHeaderAddDate(HttpHeader *hdr, http_hdr_type id, time_t when)
{
    httpHeaderAssertType(id, ftDate_1123);
    velko_assert(when >= 0);
    httpHeaderAttachEntry(hdr, httpHeaderEntryNew(id, nullptr, rfc1123DateString(when)));
}

void httpHeaderAddFormatted(HttpHeader *hdr, http_hdr_type id, const char *fmt, ...)
{
    httpHeaderAssertType(id, ftStr);
    velko_assert(fmt);
    MemBuf mb;
    memBufDefInit(&mb);
    va_list args;
    va_start(args, fmt);
    memBufVPrintf(&mb, fmt, args);
    va_end(args);
    // The entry copies the text, which is why the buffer can be released right after.
    httpHeaderAttachEntry(hdr, httpHeaderEntryNew(id, nullptr, mb.buf ? mb.buf : ""));
    memBufClean(&mb);
}

void httpHeaderAddOther(HttpHeader *hdr, const char *name, const char *value)
{
    velko_assert(name && value);
    // The id is HDR_OTHER even when the name is a known one. Lookups by id, and by a known name,
    // do not find such a field, so known fields are added by their id.
    httpHeaderAttachEntry(hdr, httpHeaderEntryNew(HDR_OTHER, name, value));
}

void httpHeaderAddRealmChallenge(HttpHeader *hdr, const char *scheme, const char *realm)
{
    velko_assert(scheme && realm);
    httpHeaderAddFormatted(hdr, HDR_WWW_AUTHENTICATE, "%s realm=\"%s\"", scheme, realm);
}

// Replaces field id by the packed text of a parsed header value.
template <typename T>
static void httpHeaderPutPacked(HttpHeader *hdr, http_hdr_type id, const T *value,
                                void (*pack)(const T *, Packer *))
{
    velko_assert(hdr && value);
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerBindMemBuf(&p, &mb);
    pack(value, &p);
    // Removes all fields of the id, and the new one goes to the end of the list, so a replaced
    // field does not keep its place.
    httpHeaderDeleteId(hdr, id);
    httpHeaderAttachEntry(hdr, httpHeaderEntryNew(id, nullptr, mb.buf ? mb.buf : ""));
    packerRelease(&p);
    memBufClean(&mb);
}

void httpHeaderSetCacheControl(HttpHeader *hdr, const HttpHdrCc *cc)
{
    httpHeaderPutPacked(hdr, HDR_CACHE_CONTROL, cc, httpHdrCcPackTo);
}

void httpHeaderSetRange(HttpHeader *hdr, const HttpHdrRange *range)
{
    httpHeaderPutPacked(hdr, HDR_RANGE, range, httpHdrRangePackTo);
}

void httpHeaderSetContentRange(HttpHeader *hdr, const HttpHdrContRange *cr)
{
    httpHeaderPutPacked(hdr, HDR_CONTENT_RANGE, cr, httpHdrContRangePackTo);
}

// The struct is a temporary, as the field stores the packed text. Offset 0 with length 500 and
// ent_len 1234 gives bytes 0-499/1234.
void httpHeaderAddContentRange(HttpHeader *hdr, const HttpHdrRangeSpec *spec, int64_t ent_len)
{
    velko_assert(hdr && spec && ent_len >= 0);
    HttpHdrContRange *cr = httpHdrContRangeCreate();
    httpHdrContRangeSet(cr, *spec, ent_len);
    httpHeaderSetContentRange(hdr, cr);
    httpHdrContRangeDelete(cr);
}

int httpHeaderDeleteId(HttpHeader *hdr, http_hdr_type id)
{
    velko_assert(hdr);
    httpHeaderAssertId(id);
    // Fields with unrelated names share HDR_OTHER, so they are deleted by name through
    // httpHeaderDeleteName.
    velko_assert(id != HDR_OTHER);
    debug(55, 8)("%p del-by-id %d\n", (void *)hdr, id);
    if (!headerMaskTest(hdr->mask, id))
        return 0;
    int count = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr, &pos))) {
        if (e->id == id) {
            // Deleting empties the slot without moving the others, so the walk can go on from the
            // same position.
            httpHeaderDeleteAt(hdr, pos);
            count++;
        }
    }
    headerMaskClear(&hdr->mask, id);
    return count;
}

// The slot becomes null and the count stays, so positions of other fields remain good. The entry
// is freed, and pointers into its name or value end here.
void httpHeaderDeleteAt(HttpHeader *hdr, HttpHeaderPos pos)
{
    velko_assert(hdr);
    velko_assert(pos >= 0 && pos < hdr->entries.count);
    HttpHeaderEntry *e = (HttpHeaderEntry *)hdr->entries.items[pos];
    velko_assert(e);
    hdr->entries.items[pos] = nullptr;
    hdr->len -= e->name.len + e->value.len + 4;
    velko_assert(hdr->len >= 0);
    // The presence bit goes with the last field of its id: callers read
    // the header after deleting (a range reply looks up its ETag).
    const int id = e->id;
    // The id was copied above because the release overwrites it in the entry.
    httpHeaderEntryFree(e);
    // Another field of the same id keeps the bit set, as when one of two Other fields is deleted.
    for (int i = 0; i < hdr->entries.count; i++) {
        const HttpHeaderEntry *other = (const HttpHeaderEntry *)hdr->entries.items[i];
        if (other && other->id == id)
            return;
    }
    headerMaskClear(&hdr->mask, id);
}

int httpHeaderDeleteName(HttpHeader *hdr, const char *name)
{
    velko_assert(hdr && name);
    debug(55, 8)("%p del-by-name %s\n", (void *)hdr, name);
    int count = 0;
    // The mask is built up again from the fields that stay. A deleted name cannot simply clear its
    // bit, since Other fields with different names share it.
    hdr->mask = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr, &pos))) {
        if (!strcasecmp(httpHeaderSafeText(&e->name), name)) {
            httpHeaderDeleteAt(hdr, pos);
            count++;
        } else {
            headerMaskSet(&hdr->mask, e->id);
        }
    }
    return count;
}

void httpHeaderUpdateFrom(HttpHeader *old, const HttpHeader *fresh, const HttpHeaderMask *skip)
{
    velko_assert(old && fresh && old != fresh);
    debug(55, 7)("updating hdr: %p <- %p\n", (void *)old, (const void *)fresh);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(fresh, &pos))) {
        if (skip && headerMaskTest(*skip, e->id))
            continue;
        httpHeaderDeleteName(old, httpHeaderSafeText(&e->name));
        // A clone goes into old, so fresh keeps its entries and both headers can be cleaned
        // separately.
        httpHeaderAttachEntry(old, httpHeaderEntryClone(e));
    }
    // Deletions leave holes; a cached reply refreshed on every hit would
    // otherwise grow by the replaced fields each time, and every later
    // walk over it with them.
    int kept = 0;
    // Closes the gaps in place and keeps the order: slots A, empty, B become A, B. Since kept
    // never passes i, no entry is overwritten before it is moved.
    for (int i = 0; i < old->entries.count; i++) {
        if (old->entries.items[i])
            old->entries.items[kept++] = old->entries.items[i];
    }
    old->entries.count = kept;
}

// Fields of dest stay even when src has the same name, unlike in httpHeaderUpdateFrom. The entries
// are cloned, so src is unchanged.
void httpHeaderAppendAll(HttpHeader *dest, const HttpHeader *src)
{
    velko_assert(dest && src && dest != src);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(src, &pos)))
        httpHeaderAttachEntry(dest, httpHeaderEntryClone(e));
}

/* Statistics page */

void httpHeaderStatsSumAll(void)
{
    HttpHeaderStat *all = HttpHeaderStats + 0;
    // The sums are assigned and not added, so a repeated call does not count anything twice. The
    // histograms are not summed.
    all->parsedCount = HttpHeaderStats[hoRequest].parsedCount + HttpHeaderStats[hoReply].parsedCount;
    all->ccParsedCount = HttpHeaderStats[hoRequest].ccParsedCount + HttpHeaderStats[hoReply].ccParsedCount;
    all->destroyedCount = HttpHeaderStats[hoRequest].destroyedCount + HttpHeaderStats[hoReply].destroyedCount;
    all->busyDestroyedCount =
        HttpHeaderStats[hoRequest].busyDestroyedCount + HttpHeaderStats[hoReply].busyDestroyedCount;
}

// The statistics set being printed: bin dumpers take no context.
static const HttpHeaderStat *dump_stat = nullptr;

static void httpHeaderFieldStatDumper(Packer *p, int idx, double val, double size, int64_t count)
{
    (void)idx;
    (void)size;
    const int id = (int)val;
    const int valid_id = id >= 0 && id < HDR_ENUM_END;
    // A field that was counted is shown in any case. One with a zero count appears if the owner's
    // mask names it, so the page also tells which expected fields did not occur.
    int visible = count > 0;
    if (!visible && valid_id && dump_stat->owner_mask)
        visible = headerMaskTest(*dump_stat->owner_mask, id);
    if (visible)
        packerFormat(p, "%2d\t %-20s\t %5lld\t %6.2f\n", id, valid_id ? HeadersAttrs[id].name : "INVALID",
                     (long long)count, safeDivide((double)count, (double)dump_stat->busyDestroyedCount));
}

static void httpHeaderCcStatDumper(Packer *p, int idx, double val, double size, int64_t count)
{
    (void)idx;
    (void)size;
    const int id = (int)val;
    const int valid_id = id >= 0 && id < CC_ENUM_END;
    // The last column is per Cache-Control value read: 50 values with no-cache out of 200 give
    // 0.25.
    if (count || valid_id)
        packerFormat(p, "%2d\t %-20s\t %5lld\t %6.2f\n", id, valid_id ? httpHdrCcNameOfId(id) : "INVALID",
                     (long long)count, safeDivide((double)count, (double)dump_stat->ccParsedCount));
}

// Shows the share of all destroyed headers, empty ones included, that had this many fields. Empty
// bins are left out.
static void httpHeaderFldsPerHdrDumper(Packer *p, int idx, double val, double size, int64_t count)
{
    (void)size;
    // the bins' left borders fall just below whole numbers: round them
    if (count > 0)
        packerFormat(p, "%2d\t %5d\t %5lld\t %6.2f\n", idx, (int)(val + 0.5), (long long)count,
                     safePercent((double)count, (double)dump_stat->destroyedCount));
}

static void httpHeaderStatDump(const HttpHeaderStat *hs, Packer *p)
{
    // The dumpers called by statHistPrint read this pointer, so it is set before the first one and
    // cleared after the last, and two dumps cannot overlap.
    dump_stat = hs;
    packerFormat(p, "\nHeader Stats: %s\n", hs->label);
    packerFormat(p, "\nField type distribution\n");
    packerFormat(p, "%2s\t %-20s\t %5s\t %6s\n", "id", "name", "count", "#/header");
    statHistPrint(&hs->fieldTypeDistr, p, httpHeaderFieldStatDumper);
    packerFormat(p, "\nCache-control directives distribution\n");
    packerFormat(p, "%2s\t %-20s\t %5s\t %6s\n", "id", "name", "count", "#/cc_field");
    statHistPrint(&hs->ccTypeDistr, p, httpHeaderCcStatDumper);
    packerFormat(p, "\nNumber of fields per header distribution\n");
    packerFormat(p, "%2s\t %-5s\t %5s\t %6s\n", "id", "#flds", "count", "%total");
    statHistPrint(&hs->hdrUCountDistr, p, httpHeaderFldsPerHdrDumper);
    packerFormat(p, "%s\n", "<br>");
    dump_stat = nullptr;
}

static void httpHeaderStoreStats(StoreEntry *e)
{
    Packer p;
    packerBindStore(&p, e);
    // The Packer is bound to the entry for this one page and released before returning, and the
    // page itself does not know where its text goes.
    httpHeaderStatsPage(&p);
    packerRelease(&p);
}

void httpHeaderStatsPage(Packer *p)
{
    velko_assert(Headers);
    // Comes first because the closing line prints the totals of set 0, which are not kept up to
    // date in between.
    httpHeaderStatsSumAll();
    httpHeaderStatDump(HttpHeaderStats + hoRequest, p);
    httpHeaderStatDump(HttpHeaderStats + hoReply, p);
    packerFormat(p, "\nHttp Fields Stats (replies and requests)\n");
    packerFormat(p, "%2s\t %-20s\t %5s\t %6s\t %6s\n", "id", "name", "#alive", "%err", "%repeat");
    for (int id = 0; id < HDR_ENUM_END; id++) {
        // These counters belong to the field and not to an owner, so requests and replies are
        // mixed. The error column relates failures to parses: 2 errors in 50 parses are 4 percent.
        const HttpHeaderFieldStat *s = &Headers[id].stat;
        packerFormat(p, "%2d\t %-20s\t %5d\t %6.3f\t %6.3f\n", id, HeadersAttrs[id].name, s->aliveCount,
                     safePercent((double)s->errCount, (double)s->parsCount),
                     safePercent((double)s->repCount, (double)s->seenCount));
    }
    packerFormat(p, "Headers Parsed: %lld + %lld = %lld\n", (long long)HttpHeaderStats[hoRequest].parsedCount,
                 (long long)HttpHeaderStats[hoReply].parsedCount, (long long)HttpHeaderStats[0].parsedCount);
    packerFormat(p, "Hdr Fields Parsed: %lld\n", (long long)HeaderEntryParsedCount);
}
