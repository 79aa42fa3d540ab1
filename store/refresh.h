// Refresh rules: whether a cached object is still fresh, and whether a
// reply is worth storing at all.
#pragma once

#include <ctime>
#include <regex.h>

struct StoreEntry;
struct request_t;
struct Packer;

// Option bits of a rule.
enum {
    REFRESH_ICASE = 1,
    REFRESH_OVERRIDE_EXPIRE = 2,
    REFRESH_OVERRIDE_LASTMOD = 4,
    REFRESH_RELOAD_INTO_IMS = 8,
    REFRESH_IGNORE_RELOAD = 16,
};

// One refresh_pattern line, kept in file order.
struct RefreshPattern {
    char *pattern;  // owned
    regex_t compiled_pattern;
    time_t min;  // seconds
    double pct;  // 20% is 0.2
    time_t max;  // seconds
    RefreshPattern *next;
    int flags;
};

// The reason of a decision; codes from REFRESH_STALE_FIRST up mean stale.
enum refresh_reason {
    FRESH_REQUEST_MAX_STALE_ALL = 100,
    FRESH_REQUEST_MAX_STALE_VALUE = 101,
    FRESH_EXPIRES = 102,
    FRESH_LMFACTOR_RULE = 103,
    FRESH_MIN_RULE = 104,
    FRESH_OVERRIDE_EXPIRES = 105,
    FRESH_OVERRIDE_LASTMOD = 106,
    STALE_MUST_REVALIDATE = 200,
    STALE_RELOAD_INTO_IMS = 201,
    STALE_FORCED_RELOAD = 202,
    STALE_EXCEEDS_REQUEST_MAX_AGE_VALUE = 203,
    STALE_EXPIRES = 204,
    STALE_MAX_RULE = 205,
    STALE_LMFACTOR_RULE = 206,
    STALE_DEFAULT = 299,
};
#define REFRESH_STALE_FIRST 200
#define REFRESH_REASON_COUNT 300

// The callers that count their decisions apart.
enum refreshCountsEnum { rcHTTP = 0, rcICP = 1, rcStore = 2, rcCount = 3 };

// Set while a rule carries reload-into-ims or ignore-reload: the client
// side then lets the rules judge a client's reload.
extern int refresh_nocache_hack;

void refreshSetup(void);

// Stale (1) or fresh (0) for a cache hit of an HTTP request.
int refreshCheckClientHit(const StoreEntry *entry, request_t *request);
// The client side's name for the same check.
int refreshCheckHTTP(const StoreEntry *entry, request_t *request);
// Stale (1) or fresh (0) for an ICP query, judged 30 seconds ahead.
int refreshCheckIcp(const StoreEntry *entry, request_t *request);
// Whether a reply just received is worth keeping (1) or not (0).
int refreshCheckOnStore(const StoreEntry *entry);
// The max of the first rule matching the URL, in seconds.
int getMaxAge(const char *url);

// The decision itself, uncounted: the reason code, with the check time
// delta seconds ahead of now.
int refreshCheck(const StoreEntry *entry, request_t *request, time_t delta);
// The label of a reason code on the "refresh" page ("" for an unknown code).
const char *refreshReasonLabel(int reason);
// Calls and per-code counts of one caller.
int refreshCounterCalls(int counter);
int refreshCounterCount(int counter, int reason);

// The "refresh" page.
void refreshStatsPack(Packer *p);
void refreshStatsPage(StoreEntry *sentry);

// The rule list's value type.
void parse_refresh_rule(RefreshPattern **head);
void dump_refresh_rule(StoreEntry *entry, const char *name, RefreshPattern *head);
void free_refresh_rule(RefreshPattern **head);
