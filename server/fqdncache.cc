// The FQDN cache: addresses to host names, answered from memory when it can
// and otherwise through PTR queries of the DNS client; failures are cached
// too, for negative_dns_ttl. Static entries come from the hosts file. It
// follows the IP cache's conventions entry for entry.

#include "server/fqdncache.h"

#include "config/cache_cf.h"
#include "core/MemPool.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/cache_manager.h"
#include "http/stat.h"
#include "server/dns_internal.h"
#include "server/ipcache.h"
#include "server/later_modules.h"
#include "server/namecache.h"
#include "server/rfc1035.h"

#include <climits>
#include <cstring>

namespace {
// The callback data handed to the DNS client: the entry it answers for.
struct generic_cbdata {
    // The entry is held as a bare pointer. Between the query and fqdncacheHandleReply it is in
    // neither the table nor the LRU list, so this pointer is the one path back to it.
    void *data;
};
}  // namespace

static fqdncache_entry *fqdncacheCreateEntry(const char *key);
static int fqdncacheExpired(const fqdncache_entry *f);
static void fqdncacheFreeEntry(fqdncache_entry *f);
static void fqdncacheAddEntry(fqdncache_entry *f);
static void fqdncacheCallback(fqdncache_entry *f);
static void fqdncacheParse(fqdncache_entry *f, rfc1035_answer *answers, int n, const char *error);
static void fqdncacheHandleReply(void *data, rfc1035_answer *answers, int n, const char *error);
static void fqdncacheNop(const char *name, void *data);
static void fqdncacheComputeWaterMarks(void);
static void fqdncacheStatsEntry(StoreEntry *sentry);

// The table pointer stays null until fqdncacheInit has run; the init, count, hosts-file and
// statistics functions test it to learn whether the cache exists. The two function pointers let
// the shared name-cache code judge expiry and free entries of this type.
static NameCache<fqdncache_entry> fqdn_cache = {nullptr, {nullptr, nullptr}, fqdncacheExpired, fqdncacheFreeEntry, 35,
                                          "fqdncache"};
// Starting values only: fqdncacheInit and fqdncacheReconfigure both replace them with shares of
// the configured size. The low mark is what the periodic purge aims for, and the high mark sizes
// the hash table.
static int fqdncache_low = 180;
static int fqdncache_high = 200;

// A lookup adds one to requests and then one to hits, negative_hits or misses.
// fqdncacheGetCachedName with FQDN_LOOKUP_IF_MISS goes on through fqdncache_nbgethostbyaddr, so
// such a miss is counted by both functions.
static struct {
    int requests;
    int replies;
    int hits;
    int misses;
    int negative_hits;
    int ghba_calls;
} FqdncacheStats;

FQDNCACHE_RESOLVER *fqdncache_resolver = idnsPTRLookup;

fqdncache_entry *fqdncacheFind(const char *key)
{
    return nameCacheGet(fqdn_cache, key);
}

int fqdncacheCount(void)
{
    return fqdn_cache.table ? fqdn_cache.table->count : 0;
}

// A length equal to max means no terminator was found within max bytes, and such a name is refused
// just like an empty one. The strspn test then wants the run of allowed characters to cover the
// whole name: "a.b" gives 3 of 3 and passes, "a b" gives 1 of 3 and fails.
int fqdncacheNameIsClean(const char *name, size_t max)
{
    static const char allowed[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
    const size_t len = strnlen(name, max);
    if (len == 0 || len == max)
        return 0;
    return strspn(name, allowed) == len;
}

// A locked entry is not expired whatever its time says. This is what keeps hosts-file entries,
// which hold a permanent lock, and entries whose callback is running. An unlocked one expires in
// the very second named by expires.
static int fqdncacheExpired(const fqdncache_entry *f)
{
    if (f->locks != 0)
        return 0;
    return velko_curtime >= f->expires;
}

// The new entry belongs to the caller and is not in the table yet. It owns a copy of the key, and
// it starts with the negative lifetime, which fqdncacheParse later replaces when an answer brings
// usable names.
static fqdncache_entry *fqdncacheCreateEntry(const char *key)
{
    memDataInit(MEM_FQDNCACHE_ENTRY, sizeof(fqdncache_entry));
    fqdncache_entry *f = (fqdncache_entry *)memAllocByType(MEM_FQDNCACHE_ENTRY);
    f->hash.key = xstrdup(key);
    f->expires = velko_curtime + Config.negative_dns_ttl;
    return f;
}

// Pointers are cleared as they are freed, which keeps the rule that names past name_count are
// null. fqdncacheCallback leans on it when it passes names[0] without looking at the count.
static void fqdncacheFreeNames(fqdncache_entry *f)
{
    for (int k = 0; k < f->name_count; k++) {
        xfree(f->names[k]);
        f->names[k] = nullptr;
    }
    f->name_count = 0;
}

static void fqdncacheFreeEntry(fqdncache_entry *f)
{
    fqdncacheFreeNames(f);
    xfree(f->hash.key);
    xfree(f->error_message);
    memFreeByType(f, MEM_FQDNCACHE_ENTRY);
}

// A failed answer does not push out a name that is still valid: the new
// entry then only answers its own caller and goes.
static void fqdncacheAddEntry(fqdncache_entry *f)
{
    const fqdncache_entry *old = nameCacheGet(fqdn_cache, (const char *)f->hash.key);
    if (old && f->flags.negcached && !old->flags.negcached && old->expires > velko_curtime) {
        debug(35, 3)("fqdncacheAddEntry: keeping the valid entry for '%s'\n", (const char *)f->hash.key);
        return;
    }
    nameCacheLink(fqdn_cache, f);
}

// Hands the result to the waiting handler. The lock held around the call keeps the entry, and the
// name the handler is reading, from being freed by cache work the handler sets off; the unlock at
// the end may free an entry that never got into the table.
static void fqdncacheCallback(fqdncache_entry *f)
{
    FQDNH *callback = f->handler;
    void *cbdata = f->handlerData;
    f->lastref = velko_curtime;
    nameCacheLock(fqdn_cache, f);
    if (callback) {
        // Handler and data are detached before the call, so that a nested lookup of the same
        // address made by the handler can store its own pair in the entry without this function
        // wiping it afterwards.
        f->handler = nullptr;
        f->handlerData = nullptr;
        if (cbdataValid(cbdata)) {
            dnsErrorText = f->error_message;
            callback(f->flags.negcached ? nullptr : f->names[0], cbdata);
        }
        // Balances the cbdataLock taken when the handler was stored, so it is due even when the
        // data was no longer valid and the handler was skipped.
        cbdataUnlock(cbdata);
    }
    nameCacheUnlock(fqdn_cache, f);
}

// Fills the entry from a reply. It first marks the entry negative with the negative lifetime, so
// each early return leaves a complete failure entry with an error text; only when at least one
// name was kept is that reversed at the end.
static void fqdncacheParse(fqdncache_entry *f, rfc1035_answer *answers, int n, const char *error)
{
    const char *key = (const char *)f->hash.key;
    f->flags.negcached = 1;
    f->expires = velko_curtime + Config.negative_dns_ttl;
    fqdncacheFreeNames(f);
    xfree(f->error_message);
    f->error_message = nullptr;
    if (n < 0) {
        debug(35, 3)("fqdncacheParse: Lookup of '%s' failed (%s)\n", key, nullSafeText(error));
        f->error_message = xstrdup(error ? error : "Unknown DNS error");
        return;
    }
    if (n == 0) {
        debug(35, 3)("fqdncacheParse: No DNS records for '%s'\n", key);
        f->error_message = xstrdup("No DNS records");
        return;
    }
    velko_assert(answers != nullptr);
    debug(35, 3)("fqdncacheParse: %d answers for '%s'\n", n, key);
    // The entry lives as long as its shortest-lived name: kept records with TTLs of 300 and 60
    // give 60, which nameCacheTtl then turns into the lifetime used. Records that were skipped do
    // not count towards it.
    unsigned int ttl = UINT_MAX;
    for (int k = 0; k < n && f->name_count < FQDN_MAX_NAMES; k++) {
        const rfc1035_answer *a = &answers[k];
        if (a->type != RFC1035_TYPE_PTR || a->_class != RFC1035_CLASS_IN || a->rdata == nullptr)
            continue;
        // The length is limited twice, by the host name maximum and by the record's own rdlength,
        // because the data need not end in a NUL. The local buffer has one byte more than the
        // maximum, for the terminator added below.
        size_t len = strnlen(a->rdata, RFC1035_MAXHOSTNAMESZ);
        if (len > a->rdlength)
            len = a->rdlength;
        // A name from outside goes into logs, ACLs and helper lines: only
        // the characters of host names are kept.
        char name[RFC1035_MAXHOSTNAMESZ + 1];
        memcpy(name, a->rdata, len);
        name[len] = '\0';
        if (!fqdncacheNameIsClean(name, sizeof(name))) {
            debug(35, 1)("fqdncacheParse: ignoring a PTR name for '%s' with characters no host name has\n",
                         key);
            continue;
        }
        f->names[f->name_count++] = xstrdup(name);
        if (a->ttl < ttl)
            ttl = a->ttl;
    }
    if (f->name_count == 0) {
        debug(35, 1)("fqdncacheParse: No PTR record\n");
        f->error_message = xstrdup("No PTR record");
        return;
    }
    f->flags.negcached = 0;
    f->expires = velko_curtime + nameCacheTtl(ttl);
}

// The wrapper is freed as soon as the entry has been taken out of it. The order that follows
// matters: parsing decides whether the entry is negative, fqdncacheAddEntry uses that to choose
// between linking it and keeping an older one, and the callback comes last because the entry may
// be gone after it.
static void fqdncacheHandleReply(void *data, rfc1035_answer *answers, int n, const char *error)
{
    generic_cbdata *c = (generic_cbdata *)data;
    fqdncache_entry *f = (fqdncache_entry *)c->data;
    cbdataFree(c);
    FqdncacheStats.replies++;
    statHistTally(&statCounter.dns.svc_time, (double)timevalDiffMillis(&f->request_time, &current_time));
    debug(35, 5)("fqdncacheHandleReply: '%s' answered after %lld ms\n", (const char *)f->hash.key,
                 timevalDiffMillis(&f->request_time, &current_time));
    fqdncacheParse(f, answers, n, error);
    fqdncacheAddEntry(f);
    // An entry left out of the table is freed by the callback's unlock.
    fqdncacheCallback(f);
}

// Answers through the handler in both cases: on a hit before this function returns, on a miss when
// the resolver replies. A missed entry is linked only after its reply, so two lookups of one
// address made meanwhile each send a query with an entry of their own, and the single handler slot
// is enough.
void fqdncache_nbgethostbyaddr(struct in_addr addr, FQDNH *handler, void *handlerData)
{
    velko_assert(handler != nullptr);
    char key[32];
    boundedStrCopy(key, dottedQuadText(addr), sizeof(key));
    debug(35, 4)("fqdncache_nbgethostbyaddr: Name '%s'.\n", key);
    FqdncacheStats.requests++;
    fqdncache_entry *f = nameCacheGetValid(fqdn_cache, key);
    if (f) {
        debug(35, 4)("fqdncache_nbgethostbyaddr: HIT for '%s'\n", key);
        if (f->flags.negcached)
            FqdncacheStats.negative_hits++;
        else
            FqdncacheStats.hits++;
        f->handler = handler;
        f->handlerData = handlerData;
        cbdataLock(handlerData);
        fqdncacheCallback(f);
        return;
    }
    debug(35, 5)("fqdncache_nbgethostbyaddr: MISS for '%s'\n", key);
    FqdncacheStats.misses++;
    f = fqdncacheCreateEntry(key);
    f->handler = handler;
    f->handlerData = handlerData;
    cbdataLock(handlerData);
    f->request_time = current_time;
    cbdataSetupType(CBDATA_generic_cbdata, "generic_cbdata", sizeof(generic_cbdata), nullptr);
    generic_cbdata *c = (generic_cbdata *)cbdataAllocate(CBDATA_generic_cbdata);
    c->data = f;
    fqdncache_resolver(addr, fqdncacheHandleReply, c);
}

static void fqdncacheNop(const char *name, void *data)
{
    (void)name;
    (void)data;
}

// Answers from memory without waiting. Null means either a cached failure, with dnsErrorText set
// to its text, or a miss. The returned name belongs to the cache entry, so a caller that needs it
// for longer has to copy it.
const char *fqdncacheGetCachedName(struct in_addr addr, int flags)
{
    char key[32];
    boundedStrCopy(key, dottedQuadText(addr), sizeof(key));
    FqdncacheStats.requests++;
    fqdncache_entry *f = nameCacheGetValid(fqdn_cache, key);
    if (f) {
        if (f->flags.negcached) {
            FqdncacheStats.negative_hits++;
            dnsErrorText = f->error_message;
            return nullptr;
        }
        FqdncacheStats.hits++;
        f->lastref = velko_curtime;
        dnsErrorText = nullptr;
        return f->names[0];
    }
    // The query started here cannot help this call, which still returns null; it fills the cache
    // for a later one. fqdncacheNop is passed because fqdncache_nbgethostbyaddr asserts that a
    // handler is given.
    FqdncacheStats.misses++;
    if (flags & FQDN_LOOKUP_IF_MISS)
        fqdncache_nbgethostbyaddr(addr, fqdncacheNop, nullptr);
    return nullptr;
}

const char *fqdncacheNameOrAddress(struct in_addr addr)
{
    static char buf[32];
    const char *name = Config.log_fqdn ? fqdncacheGetCachedName(addr, 0) : nullptr;
    if (name)
        return name;
    boundedStrCopy(buf, dottedQuadText(addr), sizeof(buf));
    return buf;
}

// Adds a static entry, replacing what the table holds for that address. The address is parsed and
// written out again, so that the key has the same form as the keys made by the lookup functions.
// Names beyond FQDN_MAX_NAMES are dropped.
void fqdncacheAddEntryFromHosts(const char *addr, char **names, int count)
{
    struct in_addr ip;
    if (fqdn_cache.table == nullptr)
        return;
    // A line with no name never went through the IP cache's address check.
    if (!dottedQuadAddr(addr, &ip)) {
        debug(35, 3)("fqdncacheAddEntryFromHosts: Skipping address '%s'\n", addr);
        return;
    }
    char key[32];
    boundedStrCopy(key, dottedQuadText(ip), sizeof(key));
    fqdncache_entry *f = nameCacheGet(fqdn_cache, key);
    if (f) {
        // An earlier hosts-file entry carries the lock taken at the end of this function, which is
        // given back here so that the new entry can take its place. Another entry that is locked
        // is in use by a callback, and then the static one is refused.
        if (f->flags.fromhosts) {
            nameCacheUnlock(fqdn_cache, f);
        } else if (f->locks > 0) {
            debug(35, 1)("fqdncacheAddEntryFromHosts: can't add static entry for locked address '%s'\n", key);
            return;
        } else {
            nameCacheRelease(fqdn_cache, f);
        }
    }
    f = fqdncacheCreateEntry(key);
    for (int k = 0; k < count && f->name_count < FQDN_MAX_NAMES; k++)
        f->names[f->name_count++] = xstrdup(names[k]);
    f->flags.fromhosts = 1;
    fqdncacheAddEntry(f);
    if (!f->flags.intable) {
        fqdncacheFreeEntry(f);
        return;
    }
    // This lock is never paired with an unlock while the entry is current. It makes
    // fqdncacheExpired answer 0, so neither time nor the purge removes the entry.
    nameCacheLock(fqdn_cache, f);
}

// The marks are 95 and 90 percent of the configured size: a size of 1000 gives 950 and 900.
static void fqdncacheComputeWaterMarks(void)
{
    const double size = (double)Config.fqdncache_size;
    fqdncache_high = (int)(size * 95.0 / 100.0);
    fqdncache_low = (int)(size * 90.0 / 100.0);
}

void fqdncacheReconfigure(void)
{
    fqdncacheComputeWaterMarks();
    nameCacheReleaseHosts(fqdn_cache);
}

// The event is added again before the purge, so the run repeats every 10 seconds for as long as
// the event queue is served.
void fqdncache_purgelru(void *unused)
{
    (void)unused;
    eventAdd("fqdncache_purgelru", fqdncache_purgelru, nullptr, 10.0, 1);
    const int removed = nameCachePurge(fqdn_cache, MEM_FQDNCACHE_ENTRY, fqdncache_low);
    debug(35, 9)("fqdncache_purgelru: removed %d entries\n", removed);
}

void fqdncacheInit(void)
{
    if (fqdn_cache.table != nullptr)
        return;
    debug(35, 3)("Initializing FQDN Cache...\n");
    memset(&FqdncacheStats, 0, sizeof(FqdncacheStats));
    fqdncacheComputeWaterMarks();
    // About four entries to a bucket at the high mark: 950 / 4 gives 237, from which
    // hash_pick_prime chooses the table size. Sizes so small that the division gives 0 still get
    // one bucket.
    const int buckets = fqdncache_high / 4 > 0 ? fqdncache_high / 4 : 1;
    fqdn_cache.table = hash_new((HASHCMP *)strcmp, hash_pick_prime(buckets), hash_key_times33);
    cachemgrRegister("fqdncache", "FQDN Cache Stats and Contents", fqdncacheStatsEntry, 0, 1);
    memDataInit(MEM_FQDNCACHE_ENTRY, sizeof(fqdncache_entry));
}

void fqdncacheFreeMemory(void)
{
    nameCacheFreeAll(fqdn_cache);
}

static void fqdncacheStatsEntry(StoreEntry *sentry)
{
    Packer p;
    packerBindStore(&p, sentry);
    fqdncacheStats(&p);
    packerRelease(&p);
}

void fqdncacheStats(Packer *p)
{
    if (fqdn_cache.table == nullptr)
        return;
    packerFormat(p, "FQDN Cache Statistics:\n");
    packerFormat(p, "FQDNcache Entries: %d\n", memInUse(MEM_FQDNCACHE_ENTRY));
    packerFormat(p, "FQDNcache Requests: %d\n", FqdncacheStats.requests);
    packerFormat(p, "FQDNcache Hits: %d\n", FqdncacheStats.hits);
    packerFormat(p, "FQDNcache Negative Hits: %d\n", FqdncacheStats.negative_hits);
    packerFormat(p, "FQDNcache Misses: %d\n", FqdncacheStats.misses);
    packerFormat(p, "Blocking calls to gethostbyaddr(): %d\n", FqdncacheStats.ghba_calls);
    packerFormat(p, "FQDN Cache Contents:\n\n");
    packerFormat(p, "%-15.15s %3s %3s %3s %s\n", "Address", "Flg", "TTL", "Cnt", "Hostnames");
    hash_walk_start(fqdn_cache.table);
    while (const fqdncache_entry *f = (const fqdncache_entry *)hash_walk_next(fqdn_cache.table)) {
        // Static entries show -1, since their expiry time has no effect. For the others it is the
        // time left, which is negative once an entry has expired but is not yet removed.
        const int ttl = f->flags.fromhosts ? -1 : (int)(f->expires - velko_curtime);
        packerFormat(p, "%-15.15s  %c%c %3.3d % 3d", (const char *)f->hash.key, f->flags.negcached ? 'N' : ' ',
                     f->flags.fromhosts ? 'H' : ' ', ttl, (int)f->name_count);
        for (int k = 0; k < f->name_count; k++)
            packerFormat(p, " %s", f->names[k]);
        packerFormat(p, "\n");
    }
    hash_walk_end(fqdn_cache.table);
}
