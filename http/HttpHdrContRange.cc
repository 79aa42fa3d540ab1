// Content-Range values. Debug section 68.
#include "http/HttpHdrContRange.h"

#include "core/Packer.h"
#include "core/debug.h"
#include "core/mem.h"
#include "http/HttpHeaderTools.h"

#include <cstdint>
#include <cstring>
#include <strings.h>

// Converts between Content-Range text and a struct of offset, length and entity length, where -1
// stands for an unknown number. Parsing checks the unit, cuts the text at the slash and reads the
// two sides separately; a failure on either side deletes the half-built object and returns null.
// Packing writes a * for what is unknown. Objects come from a memory pool and go back through
// httpHdrContRangeDelete.
#define range_spec_known(i) ((i) >= 0)

static int httpHdrRangeRespSpecParseInit(HttpHdrRangeSpec *spec, const char *field, int flen);
static int httpHdrContRangeParseSize(const char *text, int64_t *value);

static int httpHdrContRangeParseSize(const char *text, int64_t *value)
{
    // A negative number is refused even when the text parses, since negative values mark unknown
    // parts in the struct.
    return httpHeaderParseSizeText(text, value) && *value >= 0;
}

// "first-last" or "*"; the text ends at flen.
static int httpHdrRangeRespSpecParseInit(HttpHdrRangeSpec *spec, const char *field, int flen)
{
    spec->offset = spec->length = -1;
    if (flen == 1 && *field == '*')
        return 1;
    // The shortest form with numbers is a digit and the dash, as in 5-.
    if (flen < 2)
        return 0;
    const char *p = (const char *)memchr(field, '-', (size_t)flen);
    if (!p) {
        debug(68, 2)("invalid (no '-') resp-range-spec near: '%.*s'\n", flen, field);
        return 0;
    }
    int64_t first = 0;
    if (!httpHdrContRangeParseSize(field, &first))
        return 0;
    spec->offset = first;
    p++;
    if (p == field + flen)
        return 1; // no last byte: the length stays unknown
    int64_t last = 0;
    if (!httpHdrContRangeParseSize(p, &last))
        return 0;
    if (last < first)
        spec->length = 0;
    else
        spec->length = last - first == INT64_MAX ? INT64_MAX : last - first + 1;
    // Zero comes from a last byte before the first one, as in 500-499.
    if (!spec->length) {
        debug(68, 2)("invalid range (%lld += %lld) in resp-range-spec near: '%.*s'\n", (long long)spec->offset,
                     (long long)spec->length, flen, field);
        return 0;
    }
    return 1;
}

HttpHdrContRange *httpHdrContRangeCreate(void)
{
    // The pool is declared on the first create, so no module init has to run before it.
    static int pool_ready = 0;
    if (!pool_ready) {
        memDataInit(MEM_HTTP_HDR_CONTENT_RANGE, sizeof(HttpHdrContRange));
        pool_ready = 1;
    }
    HttpHdrContRange *r = (HttpHdrContRange *)memAllocByType(MEM_HTTP_HDR_CONTENT_RANGE);
    r->spec.offset = r->spec.length = -1;
    r->elength = -1;
    return r;
}

HttpHdrContRange *httpHdrContRangeParse(const char *str)
{
    velko_assert(str);
    debug(68, 8)("parsing content-range field: '%s'\n", str);
    // The unit is matched in any letter case and together with its space; these 6 characters are
    // what spec_text skips.
    if (strncasecmp(str, "bytes ", 6))
        return nullptr;
    const char *slash = strchr(str, '/');
    if (!slash)
        return nullptr;
    HttpHdrContRange *r = httpHdrContRangeCreate();
    const char *spec_text = str + 6;
    // For bytes 0-499/1234 the spec text is the 5 characters before the slash, giving offset 0 and
    // length 500, and 1234 becomes elength.
    if (!httpHdrRangeRespSpecParseInit(&r->spec, spec_text, (int)(slash - spec_text))) {
        httpHdrContRangeDelete(r);
        return nullptr;
    }
    slash++;
    if (*slash == '*') {
        r->elength = -1;
    } else if (!httpHdrContRangeParseSize(slash, &r->elength)) {
        httpHdrContRangeDelete(r);
        return nullptr;
    }
    debug(68, 8)("parsed content-range field: %lld-%lld / %lld\n", (long long)r->spec.offset,
                 (long long)(r->spec.offset + (r->spec.length - 1)), (long long)r->elength);
    return r;
}

void httpHdrContRangePackTo(const HttpHdrContRange *range, Packer *p)
{
    velko_assert(range && p);
    // the unknown form keeps its unit word so that it parses back
    if (!range_spec_known(range->spec.offset) || !range_spec_known(range->spec.length))
        packerFormat(p, "bytes *");
    else
        packerFormat(p, "bytes %lld-%lld", (long long)range->spec.offset,
                     (long long)(range->spec.offset + (range->spec.length - 1)));
    if (!range_spec_known(range->elength))
        packerFormat(p, "/*");
    else
        packerFormat(p, "/%lld", (long long)range->elength);
}

void httpHdrContRangeSet(HttpHdrContRange *range, HttpHdrRangeSpec spec, int64_t ent_len)
{
    velko_assert(range && ent_len >= 0);
    range->spec = spec;
    range->elength = ent_len;
}

HttpHdrContRange *httpHdrContRangeDuplicate(const HttpHdrContRange *range)
{
    velko_assert(range);
    // The struct holds no pointers, so the plain copy below shares nothing with the source.
    HttpHdrContRange *dup = httpHdrContRangeCreate();
    *dup = *range;
    return dup;
}

void httpHdrContRangeDelete(HttpHdrContRange *range)
{
    velko_assert(range);
    memFreeByType(range, MEM_HTTP_HDR_CONTENT_RANGE);
}
