// The IP cache: host names to address lists, answered from memory when it
// can and otherwise through the DNS client; failures are cached too, for
// negative_dns_ttl. Static entries come from the hosts file.

#include "server/ipcache.h"

#include "config/cache_cf.h"
#include "core/MemPool.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/cache_manager.h"
#include "http/stat.h"
#include "server/dns_internal.h"
#include "server/later_modules.h"
#include "server/namecache.h"
#include "server/rfc1035.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace {
// The callback data handed to the DNS client: the entry it answers for.
struct generic_cbdata {
    void *data;
};
}  // namespace

static ipcache_entry *ipcacheCreateEntry(const char *name);
static int ipcacheExpired(const ipcache_entry *i);
static void ipcacheFreeEntry(ipcache_entry *i);
static void ipcacheCallback(ipcache_entry *i);
static void ipcacheParse(ipcache_entry *i, rfc1035_answer *answers, int n, const char *error);
static void ipcacheHandleReply(void *data, rfc1035_answer *answers, int n, const char *error);
static void ipcacheNop(const ipcache_addrlist *ia, void *data);
static int ipcacheFindAddr(const ipcache_entry *i, struct in_addr addr);
static void ipcacheDnsTests(void);
static void ipcacheComputeWaterMarks(void);
static void ipcacheCommConnectLookup(const char *host, void *data);
static void ipcacheStatsEntry(StoreEntry *sentry);

// The table pointer stays null until ipcache_init creates it, which is why ipcacheCount and
// ipcacheAddEntryFromHosts test for it.
static NameCache<ipcache_entry> ip_cache = {nullptr, {nullptr, nullptr}, ipcacheExpired, ipcacheFreeEntry, 14, "ipcache"};
// Both marks are entry counts, not percentages. The low one is the target of ipcache_purgelru, and
// the high one only sizes the hash table in ipcache_init.
static int ipcache_low = 180;
static int ipcache_high = 200;

// 64-bit: a long run passes 2^31 lookups
static struct {
    int64_t requests;
    int64_t replies;
    int64_t hits;
    int64_t misses;
    int64_t negative_hits;
    int64_t ghbn_calls;
    int64_t release_locked;
} IpcacheStats;

// The one-address list of dotted-quad names, overwritten by each.
static struct in_addr static_addr;
// Backs the bad_mask of static_addrs, so code that walks the mask, such as ipcacheCycleAddr, can
// treat this list like a cached one.
static unsigned char static_bad;
static ipcache_addrlist static_addrs = {&static_addr, &static_bad, 1, 0, 0};

// The 8-bit count of a list bounds the addresses kept from one answer.
#define IPCACHE_MAX_ADDRS 255

// Set just before a handler runs or a lookup returns at once. Text taken from an entry's
// error_message belongs to that entry and dies with it, so copy it to keep it.
const char *dnsErrorText = nullptr;
// Whatever is installed here must answer each lookup exactly once, because ipcacheHandleReply
// frees the callback data it is given.
IPCACHE_RESOLVER *ipcache_resolver = idnsALookup;

static ipcache_entry *ipcache_get(const char *name)
{
    return nameCacheGet(ip_cache, name);
}

ipcache_entry *ipcacheFind(const char *name)
{
    return ipcache_get(name);
}

int ipcacheCount(void)
{
    return ip_cache.table ? ip_cache.table->count : 0;
}

// A locked entry never counts as expired. This is what keeps hosts file entries alive, since they
// get the same short expiry from ipcacheCreateEntry as any other.
static int ipcacheExpired(const ipcache_entry *i)
{
    if (i->locks != 0)
        return 0;
    // No addresses and no recorded failure means the entry has nothing to answer with.
    if (i->addrs.count == 0 && !i->flags.negcached)
        return 1;
    // Equality counts as expired, so setting expires to the current time takes effect at once.
    return velko_curtime >= i->expires;
}

// The entry is returned outside the table, so the caller must link or free it. Fields not set here
// must come zeroed from the pool, because ipcacheParse frees the old pointers before it stores new
// ones.
static ipcache_entry *ipcacheCreateEntry(const char *name)
{
    memDataInit(MEM_IPCACHE_ENTRY, sizeof(ipcache_entry));
    ipcache_entry *i = (ipcache_entry *)memAllocByType(MEM_IPCACHE_ENTRY);
    i->hash.key = xstrdup(name);
    // Provisional for a DNS lookup: ipcacheParse sets the real expiry when the answer arrives.
    i->expires = velko_curtime + Config.negative_dns_ttl;
    return i;
}

static void ipcacheFreeEntry(ipcache_entry *i)
{
    xfree(i->hash.key);
    xfree(i->addrs.in_addrs);
    xfree(i->addrs.bad_mask);
    xfree(i->error_message);
    memFreeByType(i, MEM_IPCACHE_ENTRY);
}

// Hands the entry's result to the waiting handler, at most once, and drops the reference on the
// caller's data taken in ipcache_nbgethostbyname.
static void ipcacheCallback(ipcache_entry *i)
{
    IPH *callback = i->handler;
    void *cbdata = i->handlerData;
    i->lastref = velko_curtime;
    // The handler may call back into the cache, so the lock keeps the entry and its address list
    // alive until it returns.
    nameCacheLock(ip_cache, i);
    if (callback) {
        // Cleared before the call, so that a handler looking up the same name again can store
        // itself in the entry without being wiped afterwards.
        i->handler = nullptr;
        i->handlerData = nullptr;
        // The requester may have gone away while the query ran. The result is then dropped, but
        // the reference must still be released below.
        if (cbdataValid(cbdata)) {
            dnsErrorText = i->error_message;
            callback(i->flags.negcached ? nullptr : &i->addrs, cbdata);
        }
        cbdataUnlock(cbdata);
    }
    // The entry may be freed here, so neither this function nor its callers may touch it
    // afterwards.
    nameCacheUnlock(ip_cache, i);
}

// Turns a DNS answer into the entry's contents. A negative n is a failed lookup, zero an empty
// answer. The entry is first reset to a cached failure, so every early return leaves it
// consistent, with no addresses and an error text.
static void ipcacheParse(ipcache_entry *i, rfc1035_answer *answers, int n, const char *error)
{
    i->flags.negcached = 1;
    i->expires = velko_curtime + Config.negative_dns_ttl;
    xfree(i->addrs.in_addrs);
    i->addrs.in_addrs = nullptr;
    xfree(i->addrs.bad_mask);
    i->addrs.bad_mask = nullptr;
    xfree(i->error_message);
    i->error_message = nullptr;
    i->addrs.count = 0;
    i->addrs.cur = 0;
    i->addrs.badcount = 0;
    const char *name = (const char *)i->hash.key;
    if (n < 0) {
        debug(14, 3)("ipcacheParse: Lookup failed '%s' for '%s'\n", nullSafeText(error), name);
        i->error_message = xstrdup(error ? error : "Unknown DNS error");
        return;
    }
    if (n == 0) {
        debug(14, 1)("ipcacheParse: No DNS records in response to '%s'\n", name);
        i->error_message = xstrdup("No DNS records");
        return;
    }
    velko_assert(answers != nullptr);
    // The first pass only counts usable records, to size the arrays. For five answers, one of
    // another type, one with a wrong length and three good ones, na becomes 3.
    int na = 0;
    for (int k = 0; k < n; k++) {
        if (answers[k].type != RFC1035_TYPE_A || answers[k]._class != RFC1035_CLASS_IN)
            continue;
        // A malformed record is skipped, not trusted.
        if (answers[k].rdlength != 4) {
            debug(14, 1)("ipcacheParse: Invalid IP address in response to '%s'\n", name);
            continue;
        }
        if (na < IPCACHE_MAX_ADDRS)
            na++;
    }
    if (na == 0) {
        debug(14, 1)("ipcacheParse: No Address records in response to '%s'\n", name);
        i->error_message = xstrdup("No Address records");
        return;
    }
    i->addrs.in_addrs = (struct in_addr *)xcalloc(na, sizeof(struct in_addr));
    i->addrs.bad_mask = (unsigned char *)xcalloc(na, sizeof(unsigned char));
    // Starts at the maximum so that the smallest TTL wins: records with 300, 60 and 120 seconds
    // give 60, and the whole list expires together.
    unsigned int ttl = UINT_MAX;
    int j = 0;
    // The filter must match the counting pass, or the assertion below fails. Records beyond the
    // 255th are not stored and their TTL does not count.
    for (int k = 0; k < n && j < na; k++) {
        if (answers[k].type != RFC1035_TYPE_A || answers[k]._class != RFC1035_CLASS_IN ||
            answers[k].rdlength != 4)
            continue;
        // The bytes are already in network order, as in_addr wants them, so they are copied
        // without conversion.
        memcpy(&i->addrs.in_addrs[j], answers[k].rdata, 4);
        debug(14, 3)("ipcacheParse: #%d %s\n", j, inet_ntoa(i->addrs.in_addrs[j]));
        if (answers[k].ttl < ttl)
            ttl = answers[k].ttl;
        j++;
    }
    velko_assert(j == na);
    i->addrs.count = (unsigned char)na;
    // Cleared only now that the list is complete; ipcacheCallback passes the addresses on only
    // when this flag is off.
    i->flags.negcached = 0;
    i->expires = velko_curtime + nameCacheTtl(ttl);
}

// Receives the resolver's answer, fills the entry, offers it to the table and then wakes the
// requester.
static void ipcacheHandleReply(void *data, rfc1035_answer *answers, int n, const char *error)
{
    generic_cbdata *c = (generic_cbdata *)data;
    ipcache_entry *i = (ipcache_entry *)c->data;
    cbdataFree(c);
    IpcacheStats.replies++;
    statHistTally(&statCounter.dns.svc_time, (double)timevalDiffMillis(&i->request_time, &current_time));
    debug(14, 5)("ipcacheHandleReply: '%s' answered after %lld ms\n", (const char *)i->hash.key,
                 timevalDiffMillis(&i->request_time, &current_time));
    ipcacheParse(i, answers, n, error);
    // The entry enters the table only now that it has an answer. Until then other lookups of the
    // name cannot find it, and each starts a query of its own.
    nameCacheLink(ip_cache, i);
    // An entry left out of the table is freed by the callback's unlock.
    ipcacheCallback(i);
}

// The handler runs before this function returns for an invalid name, a dotted quad or a hit, and
// on a miss when the resolver answers. Callers must cope with both. A null list means failure,
// with the reason in dnsErrorText.
void ipcache_nbgethostbyname(const char *name, IPH *handler, void *handlerData)
{
    velko_assert(handler != nullptr);
    debug(14, 4)("ipcache_nbgethostbyname: Name '%s'.\n", nullSafeText(name));
    IpcacheStats.requests++;
    if (name == nullptr || name[0] == '\0') {
        debug(14, 4)("ipcache_nbgethostbyname: Invalid name!\n");
        dnsErrorText = "Invalid hostname";
        handler(nullptr, handlerData);
        return;
    }
    // This list is shared and the next dotted quad overwrites it, so a handler must copy what it
    // wants to keep.
    const ipcache_addrlist *addrs = ipcacheDottedQuad(name);
    if (addrs) {
        dnsErrorText = nullptr;
        handler(addrs, handlerData);
        return;
    }
    ipcache_entry *i = nameCacheGetValid(ip_cache, name);
    if (i) {
        debug(14, 4)("ipcache_nbgethostbyname: HIT for '%s'\n", name);
        if (i->flags.negcached)
            IpcacheStats.negative_hits++;
        else
            IpcacheStats.hits++;
        // A hit also goes through the handler fields, so that it gets the same locking and
        // validity check as a DNS reply.
        i->handler = handler;
        i->handlerData = handlerData;
        cbdataLock(handlerData);
        ipcacheCallback(i);
        return;
    }
    debug(14, 5)("ipcache_nbgethostbyname: MISS for '%s'\n", name);
    IpcacheStats.misses++;
    i = ipcacheCreateEntry(name);
    i->handler = handler;
    i->handlerData = handlerData;
    // Paired with the cbdataUnlock in ipcacheCallback; it lets that function check later whether
    // the data is still valid.
    cbdataLock(handlerData);
    i->request_time = current_time;
    cbdataSetupType(CBDATA_generic_cbdata, "generic_cbdata", sizeof(generic_cbdata), nullptr);
    generic_cbdata *c = (generic_cbdata *)cbdataAllocate(CBDATA_generic_cbdata);
    c->data = i;
    // The resolver gets the entry's own copy of the name, because the caller's string may be gone
    // before the reply.
    ipcache_resolver((const char *)i->hash.key, ipcacheHandleReply, c);
}

// ipcache_nbgethostbyname insists on a handler, so a lookup made only to fill the cache passes
// this one.
static void ipcacheNop(const ipcache_addrlist *ia, void *data)
{
    (void)ia;
    (void)data;
}

// Answers at once from what is known and never waits for DNS. The list returned stays the cache's
// property and is not locked for the caller, so use it right away and do not free it. Null means a
// cached failure or a miss; a miss without IP_LOOKUP_IF_MISS leaves dnsErrorText as it was.
const ipcache_addrlist *ipcache_gethostbyname(const char *name, int flags)
{
    velko_assert(name != nullptr);
    debug(14, 3)("ipcache_gethostbyname: '%s', flags=%x\n", name, flags);
    IpcacheStats.requests++;
    ipcache_entry *i = nameCacheGetValid(ip_cache, name);
    if (i) {
        if (i->flags.negcached) {
            IpcacheStats.negative_hits++;
            dnsErrorText = i->error_message;
            return nullptr;
        }
        IpcacheStats.hits++;
        i->lastref = velko_curtime;
        dnsErrorText = nullptr;
        return &i->addrs;
    }
    const ipcache_addrlist *addrs = ipcacheDottedQuad(name);
    if (addrs) {
        dnsErrorText = nullptr;
        return addrs;
    }
    IpcacheStats.misses++;
    if (flags & IP_LOOKUP_IF_MISS)
        ipcache_nbgethostbyname(name, ipcacheNop, nullptr);
    return nullptr;
}

const ipcache_addrlist *ipcacheDottedQuad(const char *name)
{
    struct in_addr ip;
    if (name == nullptr || !dottedQuadAddr(name, &ip))
        return nullptr;
    // Every field is set again because users of the shared list, such as ipcacheCycleAddr, may
    // have changed it.
    static_addr = ip;
    static_bad = 0;
    static_addrs.count = 1;
    static_addrs.cur = 0;
    static_addrs.badcount = 0;
    return &static_addrs;
}

static int ipcacheFindAddr(const ipcache_entry *i, struct in_addr addr)
{
    for (int k = 0; k < i->addrs.count; k++)
        if (i->addrs.in_addrs[k].s_addr == addr.s_addr)
            return k;
    return -1;
}

// Moves cur to the next address not marked bad. A given list is used directly, and the name then
// serves only the log; otherwise the name is looked up. With three addresses, cur at 0 and the
// second one bad, cur skips 1 and stops at 2.
void ipcacheCycleAddr(const char *name, ipcache_addrlist *ia)
{
    velko_assert(name || ia);
    if (ia == nullptr) {
        ipcache_entry *i = ipcache_get(name);
        if (i == nullptr || i->flags.negcached)
            return;
        ia = &i->addrs;
    }
    if (ia->count == 0)
        return;
    // Taking count steps brings the search back to the starting address last, so a sole good
    // address is kept.
    for (int k = 0; k < ia->count; k++) {
        if (++ia->cur == ia->count)
            ia->cur = 0;
        if (!ia->bad_mask[ia->cur])
            return;
    }
    // Every address failed: start over with all of them.
    for (int k = 0; k < ia->count; k++)
        ia->bad_mask[k] = 0;
    ia->badcount = 0;
    ia->cur = 0;
    debug(14, 1)("ipcacheCycleAddr: Changing ALL %s addrs from BAD to OK\n", nullSafeText(name));
}

void ipcacheMarkBadAddr(const char *name, struct in_addr addr)
{
    ipcache_entry *i = ipcache_get(name);
    if (i == nullptr)
        return;
    const int k = ipcacheFindAddr(i, addr);
    if (k < 0)
        return;
    ipcache_addrlist *ia = &i->addrs;
    // Counted only on the first marking, which keeps badcount equal to the number of marks set.
    if (!ia->bad_mask[k]) {
        ia->bad_mask[k] = 1;
        ia->badcount++;
        // Brings a fresh lookup forward but never postpones one. With negative_dns_ttl at 30 the
        // hold is 60 seconds: an entry good for another hour is cut to 60, one with 20 seconds
        // left keeps them.
        const time_t hold = Config.negative_dns_ttl > 60 ? Config.negative_dns_ttl : 60;
        if (i->expires > velko_curtime + hold)
            i->expires = velko_curtime + hold;
        debug(14, 2)("ipcacheMarkBadAddr: %s [%s]\n", name, inet_ntoa(addr));
    }
    // Done even for an address already marked, to move cur on. If this was the last good address,
    // all marks are cleared again, so a single-address list never stays bad.
    ipcacheCycleAddr(name, ia);
}

// Undoes the mark only: cur stays where it is, and an expiry shortened by ipcacheMarkBadAddr is
// not restored.
void ipcacheMarkGoodAddr(const char *name, struct in_addr addr)
{
    ipcache_entry *i = ipcache_get(name);
    if (i == nullptr)
        return;
    const int k = ipcacheFindAddr(i, addr);
    if (k < 0)
        return;
    ipcache_addrlist *ia = &i->addrs;
    if (!ia->bad_mask[k])
        return;
    ia->bad_mask[k] = 0;
    ia->badcount--;
    debug(14, 2)("ipcacheMarkGoodAddr: %s [%s]\n", name, inet_ntoa(addr));
}

// Ends a cached failure early so the name can be tried again; good answers are left alone.
void ipcacheExpireName(const char *name)
{
    ipcache_entry *i = ipcache_get(name);
    if (i && i->flags.negcached)
        i->expires = velko_curtime;
}

// Works on failures and good answers alike, but a locked entry, such as one from the hosts file,
// still does not count as expired.
void ipcacheMarkExpired(const char *name)
{
    ipcache_entry *i = ipcache_get(name);
    if (i)
        i->expires = velko_curtime;
}

// Returns 0 when the static entry is in place and 1 when the line was not used.
int ipcacheAddEntryFromHosts(const char *name, const char *ipaddr)
{
    struct in_addr ip;
    if (!dottedQuadAddr(ipaddr, &ip)) {
        // Only a plain IPv6 form gets the quieter message: "::1" matches, while "fe80::1%eth0" has
        // other characters and is logged as bad.
        if (strchr(ipaddr, ':') && strspn(ipaddr, "0123456789abcdefABCDEF:") == strlen(ipaddr))
            debug(14, 3)("ipcacheAddEntryFromHosts: Skipping IPv6 address '%s'\n", ipaddr);
        else
            debug(14, 1)("ipcacheAddEntryFromHosts: Bad IP address '%s'\n", ipaddr);
        return 1;
    }
    if (ip_cache.table == nullptr)
        return 1;
    ipcache_entry *i = ipcache_get(name);
    if (i) {
        if (i->flags.fromhosts) {
            nameCacheUnlock(ip_cache, i);
        } else if (i->locks > 0) {
            debug(14, 1)("ipcacheAddEntryFromHosts: can't add static entry for locked name '%s'\n",
                         name);
            return 1;
        } else {
            nameCacheRelease(ip_cache, i);
        }
    }
    i = ipcacheCreateEntry(name);
    i->addrs.count = 1;
    i->addrs.cur = 0;
    i->addrs.badcount = 0;
    i->addrs.in_addrs = (struct in_addr *)xcalloc(1, sizeof(struct in_addr));
    i->addrs.bad_mask = (unsigned char *)xcalloc(1, sizeof(unsigned char));
    i->addrs.in_addrs[0] = ip;
    i->flags.fromhosts = 1;
    nameCacheLink(ip_cache, i);
    // An entry the table did not take still belongs to this function.
    if (!i->flags.intable) {
        ipcacheFreeEntry(i);
        return 1;
    }
    // This lock is kept after returning, so ipcacheExpired never lets the entry age out.
    nameCacheLock(ip_cache, i);
    return 0;
}

// The configured marks are percentages of ipcache_size, and fractions are cut off: a size of 1024
// with marks 95 and 90 gives 972 and 921 entries.
static void ipcacheComputeWaterMarks(void)
{
    const double size = (double)Config.ipcache_size;
    ipcache_high = (int)(size * (double)Config.ipcache_high / 100.0);
    ipcache_low = (int)(size * (double)Config.ipcache_low / 100.0);
}

// Only the marks follow the new size; the hash table keeps the bucket count chosen by
// ipcache_init.
void ipcacheReconfigure(void)
{
    ipcacheComputeWaterMarks();
    nameCacheReleaseHosts(ip_cache);
}

void ipcache_purgelru(void *unused)
{
    (void)unused;
    // Each run schedules the next one ten seconds ahead. The first call has to come from outside,
    // as ipcache_init does not make it.
    eventAdd("ipcache_purgelru", ipcache_purgelru, nullptr, 10.0, 1);
    const int removed = nameCachePurge(ip_cache, MEM_IPCACHE_ENTRY, ipcache_low);
    debug(14, 9)("ipcache_purgelru: removed %d entries\n", removed);
}

// The platform's blocking resolver, for the start-up tests only.
static void ipcacheDnsTests(void)
{
    debug(14, 1)("Performing DNS Tests...\n");
    const wordlist *w = Config.dns_testnames;
    // With no test names configured the tests count as passed. Otherwise one name that resolves is
    // enough, and the loop stops there.
    int ok = (w == nullptr);
    for (; w && !ok; w = w->next) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        IpcacheStats.ghbn_calls++;
        if (getaddrinfo(w->key, nullptr, &hints, &res) == 0 && res) {
            debug(14, 1)("Successful DNS name lookup tests...\n");
            ok = 1;
        }
        if (res)
            freeaddrinfo(res);
    }
    if (Config.dns_testnames == nullptr)
        debug(14, 1)("Successful DNS name lookup tests...\n");
    if (!ok)
        fatalError("ipcache_init: DNS name lookup tests failed.");
}

// A connect's name lookup goes through the cache.
static void ipcacheCommConnectLookup(const char *host, void *data)
{
    ipcache_nbgethostbyname(host, commConnectDnsHandle, data);
}

void ipcache_init(void)
{
    debug(14, 3)("Initializing IP Cache...\n");
    if (dns_tests_enabled)
        ipcacheDnsTests();
    else
        debug(14, 1)("ipcache_init: Skipping DNS name lookup tests.\n");
    memset(&IpcacheStats, 0, sizeof(IpcacheStats));
    static_addrs.count = 1;
    static_addrs.cur = 0;
    static_addrs.badcount = 0;
    ipcacheComputeWaterMarks();
    // Aims at about four entries per bucket: a high mark of 200 gives 50, from which a prime is
    // then picked. The minimum of 1 covers a tiny cache, and the marks must be computed first.
    const int buckets = ipcache_high / 4 > 0 ? ipcache_high / 4 : 1;
    if (ip_cache.table == nullptr)
        ip_cache.table = hash_new((HASHCMP *)strcmp, hash_pick_prime(buckets), hash_key_times33);
    cachemgrRegister("ipcache", "IP Cache Stats and Contents", ipcacheStatsEntry, 0, 1);
    memDataInit(MEM_IPCACHE_ENTRY, sizeof(ipcache_entry));
    // From here on, connects by host name resolve through this cache.
    comm_connect_lookup = ipcacheCommConnectLookup;
}

void ipcacheFreeMemory(void)
{
    nameCacheFreeAll(ip_cache);
}

static void ipcacheStatsEntry(StoreEntry *sentry)
{
    Packer p;
    packerBindStore(&p, sentry);
    ipcacheStats(&p);
    packerRelease(&p);
}

void ipcacheStats(Packer *p)
{
    packerFormat(p, "IP Cache Statistics:\n");
    // Counts allocated entries, including those still waiting for a DNS reply and not yet in the
    // table, so it can exceed the rows listed below.
    packerFormat(p, "IPcache Entries: %d\n", memInUse(MEM_IPCACHE_ENTRY));
    packerFormat(p, "IPcache Requests: %lld\n", (long long)IpcacheStats.requests);
    packerFormat(p, "IPcache Hits: %lld\n", (long long)IpcacheStats.hits);
    packerFormat(p, "IPcache Negative Hits: %lld\n", (long long)IpcacheStats.negative_hits);
    packerFormat(p, "IPcache Misses: %lld\n", (long long)IpcacheStats.misses);
    packerFormat(p, "Blocking calls to gethostbyname(): %lld\n", (long long)IpcacheStats.ghbn_calls);
    packerFormat(p, "Attempts to release locked entries: %lld\n", (long long)IpcacheStats.release_locked);
    packerFormat(p, "\n\n");
    packerFormat(p, "IP Cache Contents:\n\n");
    packerFormat(p, " %-29.29s %3s %6s %6s %1s\n", "Hostname", "Flg", "lstref", "TTL", "N");
    for (dlink_node *m = ip_cache.lru.head; m; m = m->next) {
        const ipcache_entry *i = (const ipcache_entry *)m->data;
        // Hosts file entries show -1 because their expiry is not applied while locked. Other
        // entries can also go negative when they have expired but are still listed.
        const int ttl = i->flags.fromhosts ? -1 : (int)(i->expires - velko_curtime);
        packerFormat(p, " %-32.32s %c%c %6d %6d %2d(%2d)", (const char *)i->hash.key,
                     i->flags.fromhosts ? 'H' : ' ', i->flags.negcached ? 'N' : ' ',
                     (int)(velko_curtime - i->lastref), ttl, (int)i->addrs.count,
                     (int)i->addrs.badcount);
        for (int k = 0; k < i->addrs.count; k++)
            packerFormat(p, " %15s-%3s", inet_ntoa(i->addrs.in_addrs[k]),
                         i->addrs.bad_mask[k] ? "BAD" : "OK ");
        packerFormat(p, "\n");
    }
}
