// Cache-Control values. Debug section 65.
#include "http/HttpHdrCc.h"

#include "core/Packer.h"
#include "core/StatHist.h"
#include "core/debug.h"
#include "core/mem.h"
#include "http/HttpHeader.h"
#include "http/HttpHeaderTools.h"

#include <cctype>
#include <climits>
#include <cstring>

// Table rows in their listed order; the ids index the mask.
static constexpr HttpHeaderFieldAttrs CcAttrs[CC_ENUM_END] = {
    {"public", CC_PUBLIC, ftInvalid},
    {"private", CC_PRIVATE, ftInvalid},
    {"no-cache", CC_NO_CACHE, ftInvalid},
    {"no-store", CC_NO_STORE, ftInvalid},
    {"no-transform", CC_NO_TRANSFORM, ftInvalid},
    {"must-revalidate", CC_MUST_REVALIDATE, ftInvalid},
    {"proxy-revalidate", CC_PROXY_REVALIDATE, ftInvalid},
    {"only-if-cached", CC_ONLY_IF_CACHED, ftInvalid},
    {"max-age", CC_MAX_AGE, ftInvalid},
    {"s-maxage", CC_S_MAXAGE, ftInvalid},
    {"max-stale", CC_MAX_STALE, ftInvalid},
    {"Other,", CC_OTHER, ftInvalid}, // any directive not in the table
};

HttpHeaderFieldInfo *CcFieldsInfo = nullptr;

static int httpHdrCcParseInit(HttpHdrCc *cc, const String *list);
static int httpHdrCcParseSeconds(const char *value, const char *end, int *seconds);

void httpHdrCcModuleInit(void)
{
    memDataInit(MEM_HTTP_HDR_CC, sizeof(HttpHdrCc));
    // A table that is already built is kept, so its counters hold their values when init runs
    // again.
    if (!CcFieldsInfo)
        CcFieldsInfo = httpHeaderFieldInfoBuild(CcAttrs, CC_ENUM_END);
}

void httpHdrCcModuleClean(void)
{
    httpHeaderFieldInfoFree(CcFieldsInfo, CC_ENUM_END);
    CcFieldsInfo = nullptr;
}

// Built at compile time from the same rows, so a lookup by name does not depend on
// httpHdrCcModuleInit, unlike the counters in CcFieldsInfo.
static constexpr HttpHeaderNameIndex<CC_ENUM_END> CcNames = httpHeaderNameIndexBuild(CcAttrs);

int httpHdrCcIdOf(const char *name, int len)
{
    return httpHeaderIdInTable(name, len, CcNames);
}

const char *httpHdrCcNameOfId(int id)
{
    velko_assert(id >= 0 && id < CC_ENUM_END);
    // The rows are not in id order: only-if-cached has id 10 but stands in row 7. The row is
    // therefore found by comparing ids and not by indexing.
    for (const HttpHeaderFieldAttrs &a : CcAttrs)
        if (a.id == id)
            return a.name;
    return "INVALID";
}

HttpHdrCc *httpHdrCcAllocate(void)
{
    HttpHdrCc *cc = (HttpHdrCc *)memAllocByType(MEM_HTTP_HDR_CC);
    cc->mask = 0;
    // The ages need an explicit -1, because 0 is a real value: max-age=0 is stored and packed as
    // such.
    cc->max_age = cc->s_maxage = cc->max_stale = -1;
    return cc;
}

void httpHdrCcDelete(HttpHdrCc *cc)
{
    velko_assert(cc);
    memFreeByType(cc, MEM_HTTP_HDR_CC);
}

HttpHdrCc *httpHdrCcDuplicate(const HttpHdrCc *cc)
{
    velko_assert(cc);
    HttpHdrCc *dup = httpHdrCcAllocate();
    dup->mask = cc->mask;
    dup->max_age = cc->max_age;
    dup->s_maxage = cc->s_maxage;
    dup->max_stale = cc->max_stale;
    return dup;
}

// An unknown directive sets the CC_OTHER bit, so a list of just foo still gives an object, while a
// list of just max-age=abc gives null. The caller releases the result with httpHdrCcDelete.
HttpHdrCc *httpHdrCcParse(const String *list)
{
    velko_assert(list);
    HttpHdrCc *cc = httpHdrCcAllocate();
    if (!httpHdrCcParseInit(cc, list)) {
        httpHdrCcDelete(cc);
        return nullptr;
    }
    return cc;
}

// A directive's seconds: decimal digits only, up to the item's end. A sign
// or trailing text makes the directive absent: -1 is "any staleness" to the
// refresh rules and must never come from a sender.
static int httpHdrCcParseSeconds(const char *value, const char *end, int *seconds)
{
    long long v = 0;
    const char *p = value;
    // The limit is tested after each digit, so v stays below INT_MAX * 10 + 10 and cannot overflow
    // a long long. 2147483647 passes and 2147483648 is refused.
    for (; p < end && isdigit((unsigned char)*p); p++)
        if ((v = v * 10 + (*p - '0')) > INT_MAX)
            return 0;
    // The first test refuses an empty value, as in max-age=, and the second one refuses text after
    // the digits, as in 60s. The output is left untouched in both cases.
    if (p == value || p != end)
        return 0;
    *seconds = (int)v;
    return 1;
}

// The first valid directive of a kind wins: max-age=60, max-age=5 keeps 60. A bad value clears its
// bit again, so in max-age=x, max-age=5 the second one counts.
static int httpHdrCcParseInit(HttpHdrCc *cc, const String *list)
{
    velko_assert(CcFieldsInfo);
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    const char *whole = list->buf ? list->buf : "";
    while (strListNextItem(list, ',', &item, &ilen, &pos)) {
        // The search is held to ilen because the item is given by length. For max-age=60 the name
        // length is 7 and the value starts at eq + 1; without a = the whole item is the name.
        const char *eq = (const char *)memchr(item, '=', (size_t)ilen);
        int nlen = eq ? (int)(eq - item) : ilen;
        int type = httpHdrCcIdOf(item, nlen);
        if (type < 0) {
            debug(65, 2)("hdr cc: unknown cache-directive: near '%.*s' in '%s'\n", ilen, item, whole);
            type = CC_OTHER;
        }
        if (cc->mask & (1 << type)) {
            // Unknown directives share one bit, so a second one may be a different word; it is
            // counted below but not logged as a duplicate.
            if (type != CC_OTHER)
                debug(65, 2)("hdr cc: ignoring duplicate cache-directive: near '%.*s' in '%s'\n", ilen, item, whole);
            CcFieldsInfo[type].stat.repCount++;
            continue;
        }
        cc->mask |= 1 << type;
        const char *end = item + ilen;
        switch (type) {
        case CC_MAX_AGE:
            if (!eq || !httpHdrCcParseSeconds(eq + 1, end, &cc->max_age)) {
                debug(65, 2)("cc: invalid max-age specs near '%.*s'\n", ilen, item);
                cc->max_age = -1;
                cc->mask &= ~(1 << type);
            }
            break;
        case CC_S_MAXAGE:
            if (!eq || !httpHdrCcParseSeconds(eq + 1, end, &cc->s_maxage)) {
                debug(65, 2)("cc: invalid s-maxage specs near '%.*s'\n", ilen, item);
                cc->s_maxage = -1;
                cc->mask &= ~(1 << type);
            }
            break;
        case CC_MAX_STALE:
            // A bare max-stale keeps its bit with the value -1, and httpHdrCcPackTo then writes it
            // without a number.
            if (!eq) {
                debug(65, 2)("cc: max-stale directive is valid without value\n");
                cc->max_stale = -1;
            } else if (!httpHdrCcParseSeconds(eq + 1, end, &cc->max_stale)) {
                debug(65, 2)("cc: invalid max-stale specs near '%.*s'\n", ilen, item);
                cc->max_stale = -1;
                cc->mask &= ~(1 << type);
            }
            break;
        default:
            break;
        }
    }
    return cc->mask != 0;
}

// Directives come out in id order, not in the order received: max-age=60, no-cache is written as
// no-cache, max-age=60. The loop stops before CC_OTHER, since only a bit is kept of unknown
// directives and not their text.
void httpHdrCcPackTo(const HttpHdrCc *cc, Packer *p)
{
    velko_assert(cc && p);
    int pcount = 0;
    for (int flag = 0; flag < CC_OTHER; flag++) {
        if (!(cc->mask & (1 << flag)))
            continue;
        packerFormat(p, pcount ? ", %s" : "%s", httpHdrCcNameOfId(flag));
        if (flag == CC_MAX_AGE)
            packerFormat(p, "=%d", cc->max_age);
        if (flag == CC_S_MAXAGE)
            packerFormat(p, "=%d", cc->s_maxage);
        if (flag == CC_MAX_STALE && cc->max_stale >= 0)
            packerFormat(p, "=%d", cc->max_stale);
        pcount++;
    }
}

// A max-age already in cc wins over the one in other, and the masks are united: max-age=60 joined
// with max-age=10, no-store gives no-store, max-age=60.
void httpHdrCcJoin(HttpHdrCc *cc, const HttpHdrCc *other)
{
    velko_assert(cc && other);
    if (cc->max_age < 0)
        cc->max_age = other->max_age;
    if (cc->s_maxage < 0)
        cc->s_maxage = other->s_maxage;
    if (cc->max_stale < 0)
        cc->max_stale = other->max_stale;
    cc->mask |= other->mask;
}

// A negative age removes the directive. Value and bit must change together, because
// httpHdrCcPackTo goes by the bit and prints the age without testing it.
void httpHdrCcAssignMaxAge(HttpHdrCc *cc, int max_age)
{
    velko_assert(cc);
    cc->max_age = max_age;
    if (max_age >= 0)
        cc->mask |= 1 << CC_MAX_AGE;
    else
        cc->mask &= ~(1 << CC_MAX_AGE);
}

void httpHdrCcAssignSMaxAge(HttpHdrCc *cc, int s_maxage)
{
    velko_assert(cc);
    cc->s_maxage = s_maxage;
    if (s_maxage >= 0)
        cc->mask |= 1 << CC_S_MAXAGE;
    else
        cc->mask &= ~(1 << CC_S_MAXAGE);
}

void httpHdrCcCountDirectives(const HttpHdrCc *cc, StatHist *hist)
{
    velko_assert(cc && hist);
    // CC_OTHER is included here, and several unknown directives in one value count as one.
    for (int id = 0; id < CC_ENUM_END; id++)
        if (cc->mask & (1 << id))
            statHistTally(hist, id);
}

int httpHdrCcHas(const HttpHdrCc *cc, http_hdr_cc_type id)
{
    // A null cc, as httpHeaderCacheControl returns for a header without the field, counts as
    // having no directives.
    return cc && (cc->mask & (1 << id)) != 0;
}
