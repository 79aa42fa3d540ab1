// Range and Request-Range values. Debug section 64. All offsets and
// lengths are 64-bit and never wrap.
#include "http/HttpHdrRange.h"

#include "config/cache_cf.h"
#include "core/Packer.h"
#include "core/debug.h"
#include "core/mem.h"
#include "http/HttpHeaderTools.h"
#include "platform/velko_build.h"
#include "store/store_key_md5.h"

#include <cstdint>
#include <cstring>
#include <strings.h>

// Parses byte ranges into a list of specs, resolves them against an entity length, tests their
// order and offsets, and packs them again. A parsed spec may still have an unknown offset or
// length, written as -1. httpHdrRangeCanonize turns such specs into real intervals and drops those
// outside the entity, so code that needs actual positions runs after it; httpHdrRangeWillBeComplex
// and httpHdrRangeMinOffset cope with unresolved specs. A range owns its specs, and walks over
// them go through httpHdrRangeNextSpec with a cursor.
#define range_spec_known(i) ((i) >= 0)

static HttpHdrRangeSpec *httpHdrRangeSpecParseCreate(const char *field, int flen);
static int httpHdrRangeSpecCanonize(HttpHdrRangeSpec *spec, int64_t clen);
static int httpHdrRangeParseSize(const char *text, int64_t *value);
static int64_t rangeEnd(int64_t offset, int64_t length);

// Both create functions call this, so the two pools are declared before the first allocation,
// whichever type comes first.
static void httpHdrRangeModuleInitOnce(void)
{
    static int done = 0;
    if (done)
        return;
    memDataInit(MEM_HTTP_HDR_RANGE, sizeof(HttpHdrRange));
    memDataInit(MEM_HTTP_HDR_RANGE_SPEC, sizeof(HttpHdrRangeSpec));
    done = 1;
}

// Sizes in range texts are non-negative; anything else is refused.
static int httpHdrRangeParseSize(const char *text, int64_t *value)
{
    return httpHeaderParseSizeText(text, value) && *value >= 0;
}

// offset + length, held at the largest value instead of wrapping.
static int64_t rangeEnd(int64_t offset, int64_t length)
{
    // Tested by subtraction because the sum itself could overflow: offset 10 with length INT64_MAX
    // gives INT64_MAX.
    if (length > INT64_MAX - offset)
        return INT64_MAX;
    return offset + length;
}

/* Specs */

HttpHdrRangeSpec *httpHdrRangeSpecCreate(void)
{
    httpHdrRangeModuleInitOnce();
    HttpHdrRangeSpec *spec = (HttpHdrRangeSpec *)memAllocByType(MEM_HTTP_HDR_RANGE_SPEC);
    spec->offset = spec->length = -1;
    return spec;
}

void httpHdrRangeSpecDelete(HttpHdrRangeSpec *spec)
{
    velko_assert(spec);
    memFreeByType(spec, MEM_HTTP_HDR_RANGE_SPEC);
}

static HttpHdrRangeSpec *httpHdrRangeSpecParseCreate(const char *field, int flen)
{
    // The shortest specs have two characters, such as 5- and -5.
    if (flen < 2)
        return nullptr;
    int64_t offset = -1;
    int64_t length = -1;
    if (*field == '-') {
        // suffix: the last N bytes
        if (!httpHdrRangeParseSize(field + 1, &length))
            return nullptr;
    } else {
        const char *p = (const char *)memchr(field, '-', (size_t)flen);
        if (!p) {
            debug(64, 2)("ignoring invalid (missing '-') range-spec near: '%.*s'\n", flen, field);
            return nullptr;
        }
        if (!httpHdrRangeParseSize(field, &offset))
            return nullptr;
        p++;
        // Nothing after the dash leaves length at -1, the open form. With a last byte both ends
        // are included, so 0-499 gives offset 0 and length 500.
        if (p < field + flen) {
            int64_t last = 0;
            if (!httpHdrRangeParseSize(p, &last))
                return nullptr;
            if (last < offset)
                length = 0;
            else
                length = last - offset == INT64_MAX ? INT64_MAX : last - offset + 1;
        }
    }
    // Reached by the suffix -0 and by a last byte before the first one, as in 5-3.
    if (length == 0) {
        debug(64, 2)("ignoring invalid (zero length) range-spec near: '%.*s'\n", flen, field);
        return nullptr;
    }
    HttpHdrRangeSpec *spec = httpHdrRangeSpecCreate();
    spec->offset = offset;
    spec->length = length;
    return spec;
}

// The reverse of the parser: offset -1 with length 500 gives -500, offset 100 with length -1 gives
// 100-, and offset 0 with length 500 gives 0-499.
void httpHdrRangeSpecPackInto(const HttpHdrRangeSpec *spec, Packer *p)
{
    if (!range_spec_known(spec->offset))
        packerFormat(p, "-%lld", (long long)spec->length);
    else if (!range_spec_known(spec->length))
        packerFormat(p, "%lld-", (long long)spec->offset);
    else
        packerFormat(p, "%lld-%lld", (long long)spec->offset, (long long)(rangeEnd(spec->offset, spec->length) - 1));
}

// Resolves one spec in place and returns 0 when nothing of it lies in the entity. With clen 1000,
// -300 becomes offset 700 and length 300, while 900- and 900-1999 both become offset 900 and
// length 100.
static int httpHdrRangeSpecCanonize(HttpHdrRangeSpec *spec, int64_t clen)
{
    debug(64, 5)("httpHdrRangeSpecCanonize: have: [%lld, %lld) len: %lld\n", (long long)spec->offset,
                 (long long)rangeEnd(spec->offset, spec->length), (long long)spec->length);
    // A suffix longer than the entity starts at 0, and its length is cut to clen further down:
    // -2000 on 1000 bytes covers 0-999.
    if (!range_spec_known(spec->offset)) {
        // suffix
        spec->offset = spec->length <= clen ? clen - spec->length : 0;
    } else if (!range_spec_known(spec->length)) {
        // open
        spec->length = spec->offset < clen ? clen - spec->offset : 0;
    }
    if (spec->offset < clen) {
        // Compared with the bytes left after offset rather than by adding, so a length near
        // INT64_MAX cannot overflow.
        if (spec->length > clen - spec->offset)
            spec->length = clen - spec->offset;
    } else {
        spec->length = 0;
    }
    debug(64, 5)("httpHdrRangeSpecCanonize: done: [%lld, %lld) len: %lld\n", (long long)spec->offset,
                 (long long)rangeEnd(spec->offset, spec->length), (long long)spec->length);
    return spec->length > 0;
}

/* Ranges */

static HttpHdrRange *httpHdrRangeCreate(void)
{
    httpHdrRangeModuleInitOnce();
    HttpHdrRange *range = (HttpHdrRange *)memAllocByType(MEM_HTTP_HDR_RANGE);
    arrayReset(&range->specs);
    return range;
}

HttpHdrRange *httpHdrRangeParse(const String *field)
{
    velko_assert(field);
    const char *text = field->buf ? field->buf : "";
    debug(64, 8)("parsing range field: '%s'\n", text);
    // Another unit gives null. A match also means that the text has at least 6 characters, so the
    // length of the view below does not go under zero.
    if (strncasecmp(text, "bytes=", 6))
        return nullptr;
    // a view of the list after "bytes="; not owned
    String rest = {0, (uint16_t)(field->len - 6), const_cast<char *>(text + 6)};
    HttpHdrRange *range = httpHdrRangeCreate();
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    while (strListNextItem(&rest, ',', &item, &ilen, &pos)) {
        // A bad spec is dropped and the others stay: bytes=0-9,abc gives one spec. The call fails
        // when no spec is left.
        HttpHdrRangeSpec *spec = httpHdrRangeSpecParseCreate(item, ilen);
        if (spec)
            stackPush(&range->specs, spec);
    }
    debug(64, 8)("parsed range range count: %d\n", range->specs.count);
    if (!range->specs.count) {
        httpHdrRangeDelete(range);
        return nullptr;
    }
    return range;
}

// Moves the cursor before reading, so a walk starts from HttpHdrRangeInitPos. After the null at
// the end the cursor equals the count, and one more call would trip the assertion. The spec
// returned still belongs to the range.
HttpHdrRangeSpec *httpHdrRangeNextSpec(const HttpHdrRange *range, HttpHdrRangePos *pos)
{
    velko_assert(range && pos);
    velko_assert(*pos >= -1 && *pos < range->specs.count);
    (*pos)++;
    if (*pos < range->specs.count)
        return (HttpHdrRangeSpec *)range->specs.items[*pos];
    return nullptr;
}

void httpHdrRangePackTo(const HttpHdrRange *range, Packer *p)
{
    velko_assert(range && p);
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    int n = 0;
    while ((spec = httpHdrRangeNextSpec(range, &pos))) {
        if (n++)
            packerWrite(p, ",", 1);
        httpHdrRangeSpecPackInto(spec, p);
    }
}

HttpHdrRange *httpHdrRangeDuplicate(const HttpHdrRange *range)
{
    velko_assert(range);
    HttpHdrRange *dup = httpHdrRangeCreate();
    arrayReserve(&dup->specs, range->specs.count);
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeNextSpec(range, &pos))) {
        // The specs are copied one by one, since each range deletes its own.
        HttpHdrRangeSpec *copy = httpHdrRangeSpecCreate();
        *copy = *spec;
        stackPush(&dup->specs, copy);
    }
    return dup;
}

void httpHdrRangeDelete(HttpHdrRange *range)
{
    velko_assert(range);
    // The array holds bare pointers, so the specs are released before the array that leads to
    // them.
    for (int i = 0; i < range->specs.count; i++)
        httpHdrRangeSpecDelete((HttpHdrRangeSpec *)range->specs.items[i]);
    arrayClear(&range->specs);
    memFreeByType(range, MEM_HTTP_HDR_RANGE);
}

// Changes the range itself and returns 0 when no spec is left. With clen 1000, 0-99,2000- keeps
// 0-99 and deletes the other; the order of the remaining specs stays as it was.
int httpHdrRangeCanonize(HttpHdrRange *range, int64_t clen)
{
    velko_assert(range);
    Stack goods;
    arrayReset(&goods);
    int bad = 0;
    debug(64, 3)("httpHdrRangeCanonize: started with %d specs, clen: %lld\n", range->specs.count, (long long)clen);
    for (int i = 0; i < range->specs.count; i++) {
        HttpHdrRangeSpec *spec = (HttpHdrRangeSpec *)range->specs.items[i];
        if (httpHdrRangeSpecCanonize(spec, clen)) {
            stackPush(&goods, spec);
        } else {
            httpHdrRangeSpecDelete(spec);
            bad++;
        }
    }
    debug(64, 3)("httpHdrRangeCanonize: found %d bad specs\n", bad);
    // specs are never merged: overlapping and adjacent ones stay apart
    debug(64, 3)("httpHdrRangeCanonize: had %d specs, merged %d specs\n", goods.count, 0);
    // The good specs now belong to goods and the bad ones are deleted, so just the old slot array
    // is let go. The struct copy then hands the slots of goods to the range, which is why goods is
    // not cleared here.
    arrayClear(&range->specs);
    range->specs = goods;
    debug(64, 3)("httpHdrRangeCanonize: finished with %d specs\n", range->specs.count);
    return range->specs.count > 0;
}

// Returns 1 when a spec starts before the end of the one before it: 0-99,200-299 is simple, while
// 200-299,0-99 and 0-99,50-149 are complex. Offsets and lengths are used without a test for -1, so
// the range should be canonized first.
int httpHdrRangeIsComplex(const HttpHdrRange *range)
{
    velko_assert(range);
    int64_t offset = 0;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeNextSpec(range, &pos))) {
        if (spec->offset < offset)
            return 1;
        offset = rangeEnd(spec->offset, spec->length);
    }
    return 0;
}

// The same test for a range that is not canonized yet. Suffix specs are passed over, as their
// start depends on the entity length. An open spec moves the mark to its own offset, so 100-,50-60
// is complex and 100-,200-300 is not.
int httpHdrRangeWillBeComplex(const HttpHdrRange *range)
{
    velko_assert(range);
    int64_t offset = 0;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeNextSpec(range, &pos))) {
        if (!range_spec_known(spec->offset))
            continue;
        if (spec->offset < offset)
            return 1;
        offset = spec->offset;
        if (range_spec_known(spec->length))
            offset = rangeEnd(offset, spec->length);
    }
    return 0;
}

// The smallest offset whatever the order: 500-599,100-199 gives 100. A range without specs gives
// -1.
int64_t httpHdrRangeFirstOffset(const HttpHdrRange *range)
{
    velko_assert(range);
    int64_t offset = -1;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeNextSpec(range, &pos))) {
        if (spec->offset < offset || !range_spec_known(offset))
            offset = spec->offset;
    }
    return offset;
}

// Finds the lowest position the range needs without changing the specs. For 1000 bytes, -300
// counts as 700, so 900-,-300 gives 700.
int64_t httpHdrRangeMinOffset(const HttpHdrRange *range, int64_t entity_len)
{
    velko_assert(range);
    if (!range->specs.count)
        return 0;
    // Starting from the entity length also makes it the upper bound of the result, so a spec past
    // the end does not raise it.
    int64_t offset = entity_len;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeNextSpec(range, &pos))) {
        int64_t current = spec->offset;
        if (!range_spec_known(current)) {
            if (spec->length > entity_len || !range_spec_known(spec->length))
                return 0; // assume the start of the entity
            current = entity_len - spec->length;
        }
        if (current < offset)
            offset = current;
    }
    return offset;
}

int httpHdrRangeBeyondLimit(const HttpHdrRange *range, int64_t limit)
{
    if (!range || limit < 0)
        return 0;
    // An offset equal to the limit is still within it: with limit 100, a first offset of 100 gives
    // 0 and 101 gives 1.
    return limit < httpHdrRangeFirstOffset(range);
}

int httpHdrRangeBeyondOffsetLimit(const HttpHdrRange *range)
{
    // all ones in the setting means "none"
    if (Config.range_offset_limit == (unsigned int)-1)
        return 0;
    return httpHdrRangeBeyondLimit(range, (int64_t)Config.range_offset_limit);
}

String httpHdrRangeBoundary(const unsigned char *store_key)
{
    velko_assert(store_key);
    String b = {0, 0, nullptr};
    stringInitFromCStr(&b, VELKO_VERSION);
    stringAppendBytes(&b, ":", 1);
    const char *hex = storeKeyHex(store_key);
    stringAppendBytes(&b, hex, (int)strlen(hex));
    return b;
}
