// Refresh rules: the refresh_pattern list, the freshness decision with its
// reason codes and counters, and the "refresh" statistics page.
#include "store/refresh.h"

#include "config/cache_cf.h"
#include "core/Packer.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHdrCc.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/cache_manager.h"
#include "http/url.h"
#include "store/store.h"

#include <climits>
#include <cstring>

// What the staleness computation used on its way.
struct stale_flags {
    // One bit is set per computation, naming the test that settled it; refreshCheck turns that bit
    // and the sign of the staleness into a reason code.
    unsigned int expires : 1;
    unsigned int min : 1;
    unsigned int lmfactor : 1;
    unsigned int max : 1;
};

struct refreshCounts {
    const char *proto;
    int64_t total;  // calls of a long run pass 2^31
    // Indexed by reason code, so refreshCounted checks the range of a reason before counting it.
    int64_t status[REFRESH_REASON_COUNT];
};

struct refreshReasonRow {
    int code;
    const char *label;
};

static const RefreshPattern *refreshPatternFor(const char *url);
static const RefreshPattern *refreshPatternByText(const char *text);
static int refreshStalenessOf(const StoreEntry *entry, time_t check_time, time_t age,
                              const RefreshPattern *rule, stale_flags *sf);
static int refreshCounted(int counter, int reason);

// The page's rows, in the order it lists them.
static const refreshReasonRow refreshReasons[] = {
    {FRESH_REQUEST_MAX_STALE_ALL, "Fresh: request max-stale wildcard"},
    {FRESH_REQUEST_MAX_STALE_VALUE, "Fresh: request max-stale value"},
    {FRESH_EXPIRES, "Fresh: expires time not reached"},
    {FRESH_LMFACTOR_RULE, "Fresh: refresh_pattern last-mod factor percentage"},
    {FRESH_MIN_RULE, "Fresh: refresh_pattern min value"},
    {FRESH_OVERRIDE_EXPIRES, "Fresh: refresh_pattern override expires"},
    {FRESH_OVERRIDE_LASTMOD, "Fresh: refresh_pattern override lastmod"},
    {STALE_MUST_REVALIDATE, "Stale: response has must-revalidate"},
    {STALE_RELOAD_INTO_IMS, "Stale: changed reload into IMS"},
    {STALE_FORCED_RELOAD, "Stale: request has no-cache directive"},
    {STALE_EXCEEDS_REQUEST_MAX_AGE_VALUE, "Stale: age exceeds request max-age value"},
    {STALE_EXPIRES, "Stale: expires time reached"},
    {STALE_MAX_RULE, "Stale: refresh_pattern max age rule"},
    {STALE_LMFACTOR_RULE, "Stale: refresh_pattern last-mod factor percentage"},
    {STALE_DEFAULT, "Stale: by default"},
};

static const char *const refreshCounterNames[rcCount] = {"HTTP", "ICP", "On Store"};

// Named from the start, so decisions count even before refreshSetup runs.
static refreshCounts refreshCounters[rcCount] = {{"HTTP", 0, {}}, {"ICP", 0, {}}, {"On Store", 0, {}}};

#define REFRESH_DEFAULT_MIN 0
#define REFRESH_DEFAULT_PCT 0.2
// In seconds, as is the minimum: 259200 is three days. The factor 0.2 is 20 percent of the
// object's age when it was stored.
#define REFRESH_DEFAULT_MAX 259200

// Used when no rule matches.
static RefreshPattern DefaultRefresh = {const_cast<char *>("<none>"), {}, REFRESH_DEFAULT_MIN,
                                        REFRESH_DEFAULT_PCT, REFRESH_DEFAULT_MAX, nullptr, 0};

// Set to 1 when a parsed rule has reload-into-ims or ignore-reload, and back to 0 when the rule
// list is freed.
int refresh_nocache_hack = 0;

void refreshSetup(void)
{
    // This wipes the proto pointers along with the counts, so the names must be put back before
    // the statistics page prints them.
    memset(refreshCounters, 0, sizeof(refreshCounters));
    for (int i = 0; i < rcCount; i++)
        refreshCounters[i].proto = refreshCounterNames[i];
    cachemgrRegister("refresh", "Refresh Algorithm Statistics", refreshStatsPage, 0, 1);
    DefaultRefresh.pattern = const_cast<char *>("<none>");
    DefaultRefresh.min = REFRESH_DEFAULT_MIN;
    DefaultRefresh.pct = REFRESH_DEFAULT_PCT;
    DefaultRefresh.max = REFRESH_DEFAULT_MAX;
    DefaultRefresh.flags = 0;
}

static const RefreshPattern *refreshPatternFor(const char *url)
{
    for (const RefreshPattern *r = Config.refresh_pattern; r; r = r->next) {
        // regexec returns 0 on a match. The first match in list order wins, so a broad pattern
        // placed early hides the narrower ones after it.
        if (regexec(&r->compiled_pattern, url, 0, nullptr, 0) == 0)
            return r;
    }
    return nullptr;
}

static const RefreshPattern *refreshPatternByText(const char *text)
{
    for (const RefreshPattern *r = Config.refresh_pattern; r; r = r->next) {
        // Compares the pattern's text and does not run it as an expression; refreshCheck uses this
        // to find the rule written as "." when there is no URL to match.
        if (strcmp(r->pattern, text) == 0)
            return r;
    }
    return nullptr;
}

// -1 when fresh, else the number of seconds the object is stale by.
static int refreshStalenessOf(const StoreEntry *entry, time_t check_time, time_t age,
                              const RefreshPattern *rule, stale_flags *sf)
{
    // An explicit expiry time settles the matter before any rule value is looked at. An object
    // expiring exactly at check_time has staleness 0, which counts as stale, because only a
    // negative result means fresh.
    if (entry->expires >= 0) {
        sf->expires = 1;
        if (entry->expires > check_time)
            return -1;
        return (int)(check_time - entry->expires);
    }
    velko_assert(age >= 0);
    // The rule's maximum comes before the last-modified estimate, so a large factor cannot keep an
    // object fresh beyond it.
    if (age > rule->max) {
        sf->max = 1;
        return (int)(age - rule->max);
    }
    // The longer an object had been unchanged when it was stored, the longer it stays fresh. With
    // 1000 seconds between lastmod and timestamp and a factor of 0.2, it is fresh below age 200;
    // at age 500 the staleness is 300. A lastmod equal to or later than the timestamp gives no
    // usable interval and falls through to the minimum.
    if (entry->lastmod >= 0 && entry->lastmod < entry->timestamp) {
        sf->lmfactor = 1;
        time_t stale_age = (time_t)((double)(entry->timestamp - entry->lastmod) * rule->pct);
        if (age < stale_age)
            return -1;
        return (int)(age - stale_age);
    }
    sf->min = 1;
    // Unlike the two tests above, the boundary counts as fresh here: with a minimum of 0, an
    // object of age 0 is still fresh.
    if (age <= rule->min)
        return -1;
    return (int)(age - rule->min);
}

// Returns a reason code, not a yes or no; the wrappers below compare it with REFRESH_STALE_FIRST.
// The delta moves the clock forward, so the question becomes whether the object will still be
// fresh that many seconds from now. The order of the tests is the policy: must-revalidate first,
// then the request's wishes, then the rule's overrides.
int refreshCheck(const StoreEntry *entry, request_t *request, time_t delta)
{
    time_t check_time = velko_curtime + delta;
    const char *url = nullptr;
    if (entry->mem_obj && entry->mem_obj->url)
        url = entry->mem_obj->url;
    else if (request)
        url = urlCanonicalOf(request);
    debug(22, 3)("refreshCheck: '%s'\n", url ? url : "<none>");
    // A timestamp later than check_time gives age 0 and not a negative number, which the assertion
    // in refreshStalenessOf relies on.
    time_t age = entry->timestamp < check_time ? check_time - entry->timestamp : 0;

    const RefreshPattern *rule = url ? refreshPatternFor(url) : refreshPatternByText(".");
    if (rule == nullptr)
        rule = &DefaultRefresh;

    stale_flags sf = {};
    int staleness = refreshStalenessOf(entry, check_time, age, rule, &sf);
    debug(22, 3)("Staleness = %d\n", staleness);
    debug(22, 3)("refreshCheck: Matched '%s %d %d%% %d'\n", rule->pattern, (int)rule->min,
                 (int)(100.0 * rule->pct), (int)rule->max);
    debug(22, 3)("refreshCheck: age = %d\n", (int)age);
    debug(22, 3)("\tcheck_time:\t%s\n", rfc1123DateString(check_time));
    debug(22, 3)("\tentry->timestamp:\t%s\n", rfc1123DateString(entry->timestamp));

    // Tested before the request's max-stale and the rule's override options, so neither can make
    // such a stale response count as fresh.
    if (EBIT_TEST(entry->flags, ENTRY_REVALIDATE) && staleness >= 0) {
        debug(22, 3)("refreshCheck: YES: Must revalidate stale response\n");
        return STALE_MUST_REVALIDATE;
    }
    if (request) {
        if (request->flags.nocache_hack) {
            // ignore-reload is tested first and so wins over reload-into-ims. It returns no
            // verdict: the remaining checks still run and may find the object stale.
            if (rule->flags & REFRESH_IGNORE_RELOAD) {
                debug(22, 3)("refreshCheck: MAYBE: ignore-reload\n");
            } else if ((rule->flags & REFRESH_RELOAD_INTO_IMS) || Config.reload_into_ims) {
                debug(22, 3)("refreshCheck: YES: reload-into-ims\n");
                return STALE_RELOAD_INTO_IMS;
            } else {
                debug(22, 3)("refreshCheck: YES: client reload\n");
                // The request is changed here as well as judged: a forced reload leaves nocache
                // set on it after the call.
                request->flags.nocache = 1;
                return STALE_FORCED_RELOAD;
            }
        }
        const HttpHdrCc *cc = request->cache_control;
        if (cc) {
            // A local copy, so that ignore-reload can cancel a max-age of 0 by turning it into -1,
            // meaning no limit, without altering the request's own header data.
            int max_age = cc->max_age;
            if (max_age == 0 && (rule->flags & REFRESH_IGNORE_RELOAD))
                max_age = -1;
            if (max_age >= 0 && max_age < age) {
                debug(22, 3)("refreshCheck: YES: age > client-max-age\n");
                return STALE_EXCEEDS_REQUEST_MAX_AGE_VALUE;
            }
            // max-stale matters only for an object already found stale. A negative value accepts
            // any staleness; otherwise the staleness must be strictly below it, so 300 seconds
            // stale with max-stale 300 is still refused.
            if (httpHdrCcHas(cc, CC_MAX_STALE) && staleness >= 0) {
                if (cc->max_stale < 0) {
                    debug(22, 3)("refreshCheck: NO: max-stale wildcard\n");
                    return FRESH_REQUEST_MAX_STALE_ALL;
                }
                if (staleness < cc->max_stale) {
                    debug(22, 3)("refreshCheck: NO: staleness < max-stale\n");
                    return FRESH_REQUEST_MAX_STALE_VALUE;
                }
            }
        }
    }
    if (staleness < 0) {
        if (sf.expires)
            return FRESH_EXPIRES;
        // The maximum is recorded only when the age exceeds it, so a fresh result cannot carry
        // this bit.
        velko_assert(!sf.max);
        if (sf.lmfactor)
            return FRESH_LMFACTOR_RULE;
        velko_assert(sf.min);
        return FRESH_MIN_RULE;
    }
    if (sf.expires) {
        // override-expire keeps an expired object fresh while it is younger than the rule's
        // minimum: with a minimum of 3600, one that expired at age 60 still passes at age 600.
        if ((rule->flags & REFRESH_OVERRIDE_EXPIRE) && age < rule->min) {
            debug(22, 3)("refreshCheck: NO: age < min && override-expire\n");
            return FRESH_OVERRIDE_EXPIRES;
        }
        return STALE_EXPIRES;
    }
    if (sf.max)
        return STALE_MAX_RULE;
    // With expires, max and lmfactor ruled out, only the minimum rule can have found the object
    // stale.
    if (!sf.lmfactor)
        return STALE_DEFAULT;
    if ((rule->flags & REFRESH_OVERRIDE_LASTMOD) && age < rule->min) {
        debug(22, 3)("refreshCheck: NO: age < min && override-lastmod\n");
        return FRESH_OVERRIDE_LASTMOD;
    }
    return STALE_LMFACTOR_RULE;
}

static int refreshCounted(int counter, int reason)
{
    velko_assert(reason >= 0 && reason < REFRESH_REASON_COUNT);
    refreshCounters[counter].total++;
    refreshCounters[counter].status[reason]++;
    // The reason is handed back unchanged, so that callers can count and compare in one
    // expression.
    return reason;
}

int refreshCheckClientHit(const StoreEntry *entry, request_t *request)
{
    return refreshCounted(rcHTTP, refreshCheck(entry, request, 0)) >= REFRESH_STALE_FIRST;
}

int refreshCheckHTTP(const StoreEntry *entry, request_t *request)
{
    return refreshCheckClientHit(entry, request);
}

int refreshCheckIcp(const StoreEntry *entry, request_t *request)
{
    // Looks 30 seconds ahead, and refreshCheckOnStore 60: an object expiring in 45 seconds is
    // still fresh here but already stale there.
    return refreshCounted(rcICP, refreshCheck(entry, request, 30)) >= REFRESH_STALE_FIRST;
}

// Returns 1 when the object is worth keeping, the opposite sense to the checks above, which return
// nonzero for stale. A fresh object passes at once; a stale one needs a Last-Modified time and, if
// its reply is at hand, a content length other than 0.
int refreshCheckOnStore(const StoreEntry *entry)
{
    int reason = refreshCounted(rcStore, refreshCheck(entry, nullptr, 60));
    if (reason < REFRESH_STALE_FIRST)
        return 1;
    // A stale reply without Last-Modified could never be revalidated.
    if (entry->lastmod < 0)
        return 0;
    if (entry->mem_obj == nullptr || entry->mem_obj->reply == nullptr)
        return 1;
    if (entry->mem_obj->reply->content_length == 0)
        return 0;
    return 1;
}

int getMaxAge(const char *url)
{
    debug(22, 3)("getMaxAge: '%s'\n", url);
    const RefreshPattern *r = refreshPatternFor(url);
    if (r == nullptr)
        return REFRESH_DEFAULT_MAX;
    // Maximums are kept in 64 bits and can exceed an int: 40000000 minutes is 2400000000 seconds,
    // which is returned as INT_MAX.
    return r->max > INT_MAX ? INT_MAX : (int)r->max;
}

const char *refreshReasonLabel(int reason)
{
    for (const refreshReasonRow &row : refreshReasons) {
        if (row.code == reason)
            return row.label;
    }
    return "";
}

int refreshCounterCalls(int counter)
{
    velko_assert(counter >= 0 && counter < rcCount);
    return refreshCounters[counter].total;
}

int refreshCounterCount(int counter, int reason)
{
    velko_assert(counter >= 0 && counter < rcCount);
    // An unknown reason reads as 0, whereas a bad counter index fails the assertion above.
    if (reason < 0 || reason >= REFRESH_REASON_COUNT)
        return 0;
    return refreshCounters[counter].status[reason];
}

// ---------------------------------------------------------------------------
// The "refresh" page

// A percent whose divisor is 0 shows as -1.
static double refreshPercent(double a, double b)
{
    return b != 0.0 ? 100.0 * a / b : -1.0;
}

void refreshStatsPack(Packer *p)
{
    int64_t total = 0;
    for (const refreshCounts &rc : refreshCounters)
        total += rc.total;
    packerFormat(p, "\nRefreshCheck calls per protocol\n\n");
    packerFormat(p, "Protocol\t#Calls\t%%Calls\n");
    for (const refreshCounts &rc : refreshCounters)
        packerFormat(p, "%10s\t%6lld\t%6.2f\n", rc.proto, (long long)rc.total,
                     refreshPercent((double)rc.total, (double)total));
    packerFormat(p, "\n\nRefreshCheck histograms for various protocols\n");
    for (const refreshCounts &rc : refreshCounters) {
        int64_t sum = 0;
        packerFormat(p, "\n\n%s histogram:\n", rc.proto);
        packerFormat(p, "Count\t%%Total\tCategory\n");
        for (const refreshReasonRow &row : refreshReasons) {
            const int64_t n = rc.status[row.code];
            sum += n;
            packerFormat(p, "%6lld\t%6.2f\t%s\n", (long long)n, refreshPercent((double)n, (double)rc.total),
                         row.label);
        }
        // The rows are measured against the call total, but this line measures the total against
        // the sum of the rows. It shows 100.00 when each counted reason has a row, and -1.00 when
        // there were no calls.
        packerFormat(p, "%6lld\t%6.2f\tTOTAL\n", (long long)rc.total,
                     refreshPercent((double)rc.total, (double)sum));
        packerFormat(p, "\n");
    }
}

void refreshStatsPage(StoreEntry *sentry)
{
    Packer p;
    packerBindStore(&p, sentry);
    refreshStatsPack(&p);
    packerRelease(&p);
}

// ---------------------------------------------------------------------------
// The refresh_rule value type

struct refreshOptionRow {
    const char *word;
    int flag;
};

// Dumped in this order.
static const refreshOptionRow refreshOptions[] = {
    {"override-expire", REFRESH_OVERRIDE_EXPIRE},
    {"override-lastmod", REFRESH_OVERRIDE_LASTMOD},
    {"reload-into-ims", REFRESH_RELOAD_INTO_IMS},
    {"ignore-reload", REFRESH_IGNORE_RELOAD},
};

// Continues the strtok scan of the current configuration line, so the directive's name must
// already have been taken from it. The order is an optional -i or +i, the pattern, minimum
// minutes, percent, maximum minutes, then option words. Nothing is added to the list until the
// pattern has compiled.
void parse_refresh_rule(RefreshPattern **head)
{
    int flags = 0;
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        configLineBungled();
    // +i is accepted but sets no flag, as matching is case-sensitive by default.
    if (strcmp(token, "-i") == 0 || strcmp(token, "+i") == 0) {
        if (token[0] == '-')
            flags |= REFRESH_ICASE;
        token = strtok(nullptr, w_space);
        if (token == nullptr)
            configLineBungled();
    }
    // the token stays in the line buffer; copied once the line is whole
    const char *pattern = token;
    // 64-bit products, so a large number of minutes does not wrap
    time_t min = (time_t)configNextInteger() * 60;
    // The percent becomes a fraction, 20 giving 0.2; values above 100 are kept.
    double pct = (double)configNextInteger() / 100.0;
    time_t max = (time_t)configNextInteger() * 60;
    while ((token = strtok(nullptr, w_space)) != nullptr) {
        int flag = 0;
        for (const refreshOptionRow &row : refreshOptions) {
            if (strcmp(token, row.word) == 0)
                flag = row.flag;
        }
        if (flag == 0) {
            debug(22, 0)("redreshAddToList: Unknown option '%s': %s\n", pattern, token);
            // An unknown word is logged and skipped; the rest of the rule still takes effect.
            continue;
        }
        flags |= flag;
        if (flag == REFRESH_RELOAD_INTO_IMS || flag == REFRESH_IGNORE_RELOAD)
            refresh_nocache_hack = 1;
    }

    regex_t comp;
    int cflags = REG_EXTENDED | REG_NOSUB | ((flags & REFRESH_ICASE) ? REG_ICASE : 0);
    // Compiled into a local before anything is allocated, so a bad pattern returns with the list
    // untouched and nothing to free.
    int err = regcomp(&comp, pattern, cflags);
    if (err != 0) {
        char errbuf[256];
        regerror(err, &comp, errbuf, sizeof(errbuf));
        debug(22, 0)("%s line %d: %s\n", cfg_filename ? cfg_filename : "(none)", config_lineno,
                     config_input_line);
        debug(22, 0)("refreshAddToList: Invalid regular expression '%s': %s\n", pattern, errbuf);
        return;
    }
    if (pct < 0.0)
        pct = 0.0;
    if (max < 0)
        max = 0;

    RefreshPattern *t = static_cast<RefreshPattern *>(xcalloc(1, sizeof(RefreshPattern)));
    t->pattern = xstrdup(pattern);
    // The compiled expression moves into the node by plain copy; from here on the node owns it,
    // and free_refresh_rule releases it.
    t->compiled_pattern = comp;
    t->min = min;
    t->pct = pct;
    t->max = max;
    t->flags = flags;
    // Appending at the tail keeps the configuration's order, on which the first-match lookup
    // depends.
    while (*head)
        head = &(*head)->next;
    *head = t;
}

void dump_refresh_rule(StoreEntry *entry, const char *name, RefreshPattern *head)
{
    for (const RefreshPattern *r = head; r; r = r->next) {
        // Seconds go back to minutes and the fraction to a percent. Adding 0.5 rounds to nearest:
        // 0.29 * 100.0 comes out just under 29 and would otherwise be cut to 28.
        configDumpPrintf(entry, "%s%s %s %d %d%% %d", name, (r->flags & REFRESH_ICASE) ? " -i" : "", r->pattern,
                         (int)(r->min / 60), (int)(r->pct * 100.0 + 0.5), (int)(r->max / 60));
        for (const refreshOptionRow &row : refreshOptions) {
            if (r->flags & row.flag)
                configDumpPrintf(entry, " %s", row.word);
        }
        configDumpPrintf(entry, "\n");
    }
}

void free_refresh_rule(RefreshPattern **head)
{
    while (RefreshPattern *t = *head) {
        *head = t->next;
        xfree(t->pattern);
        // regfree releases what the compiled expression holds, not the struct itself, so it must
        // run before the node is freed.
        regfree(&t->compiled_pattern);
        xfree(t);
    }
    refresh_nocache_hack = 0;
}
