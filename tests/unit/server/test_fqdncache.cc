// FQDN cache over a stand-in PTR resolver: the test sees every query and
// answers it with hand-made records when it chooses.

#include "server/fqdncache.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "server/ipcache.h"
#include "server/rfc1035.h"

#include "tests/unit/page_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Both outcomes of a query come through this one shape. On success, n is the record count and
// error is null. On failure, answers is null, n is a negative code and error holds the text.
typedef void ReplyCb(void *data, rfc1035_answer *answers, int n, const char *error);

// The callback and its data are kept here, so a test can answer queries in whatever order it
// likes, long after the lookup call has returned.
struct PendingQuery {
    std::string key;
    ReplyCb *cb;
    void *data;
    bool answered;
};
std::vector<PendingQuery> queries;

void fakeResolver(struct in_addr addr, ReplyCb *cb, void *data)
{
    // Nothing is answered at this point, so the lookup returns with its caller still waiting. The
    // position in the vector is the query number that answer() and fail() take.
    queries.push_back({dottedQuadText(addr), cb, data, false});
}

struct Rec {
    unsigned short type;
    unsigned ttl;
    std::string name;  // PTR target, or the raw bytes of another type
};

// The records live for the length of the callback and their rdata is freed straight after it, so
// the cache has to copy the names it wants to keep.
void answer(size_t q, const std::vector<Rec> &recs)
{
    std::vector<rfc1035_answer> a(recs.size());
    for (size_t k = 0; k < recs.size(); k++) {
        memset(&a[k], 0, sizeof(a[k]));
        a[k].type = recs[k].type;
        a[k]._class = RFC1035_CLASS_IN;
        a[k].ttl = recs[k].ttl;
        // as the codec hands PTR names over: a NUL-terminated name in its
        // own buffer, rdlength counting the labels
        a[k].rdata = (char *)calloc(1, RFC1035_MAXHOSTNAMESZ);
        // The size comes from the string, not from a terminator, so the zero bytes inside an A
        // record are copied too. The zeroed buffer supplies the final NUL, provided the name is
        // shorter than the buffer.
        memcpy(a[k].rdata, recs[k].name.data(), recs[k].name.size());
        a[k].rdlength = (unsigned short)(recs[k].name.size() + 1);
    }
    // Work on a copy: a callback that starts another lookup appends to queries, and a reallocation
    // would leave a reference dangling. The query is marked before the call, so TearDown will not
    // finish it a second time.
    PendingQuery pq = queries.at(q);
    queries.at(q).answered = true;
    pq.cb(pq.data, a.empty() ? nullptr : a.data(), (int)a.size(), nullptr);
    for (auto &r : a)
        free(r.rdata);
}

void fail(size_t q, int n, const char *error)
{
    PendingQuery pq = queries.at(q);
    queries.at(q).answered = true;
    pq.cb(pq.data, nullptr, n, error);
}

// What record() saw in its latest call, plus the number of calls so far. It is allocated as cbdata
// so the cache can tell, when an answer arrives, whether the waiting caller still exists.
struct Caller {
    int calls;
    bool had_name;
    std::string name;
    std::string error;
};
int CBDATA_Caller = 0;

Caller *newCaller()
{
    CBDATA_Caller = cbdataRegisterType(CBDATA_Caller, "TestFqdnCaller", sizeof(Caller), nullptr);
    Caller *c = (Caller *)cbdataAllocate(CBDATA_Caller);
    // cbdataAllocate hands back plain memory, so the strings must be constructed in place before
    // use. The empty parentheses also set calls to 0 and had_name to false.
    new (c) Caller();
    return c;
}

void freeCaller(Caller *c)
{
    // The counterpart of the placement new: cbdataFree knows nothing of C++ members, so the
    // strings have to be destroyed before their memory goes.
    c->~Caller();
    cbdataFree(c);
}

// had_name tells a null name from an empty one, since both are stored as "". The error text is a
// global that a later lookup may change, so it is copied while the callback runs.
void record(const char *name, void *data)
{
    Caller *c = (Caller *)data;
    c->calls++;
    c->had_name = name != nullptr;
    c->name = name ? name : "";
    c->error = dnsErrorText ? dnsErrorText : "";
}

in_addr ip(const char *t)
{
    in_addr a;
    inet_pton(AF_INET, t, &a);
    return a;
}

std::string page() { return pageText(fqdncacheStats); }

std::vector<std::string> namesOf(const fqdncache_entry *f)
{
    std::vector<std::string> v;
    for (int k = 0; k < f->name_count; k++)
        v.push_back(f->names[k]);
    return v;
}

}  // namespace

class FqdncacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        eventSetup();
    }
    void SetUp() override
    {
        // These values are what the expected lifetimes are worked out from: a record TTL of 0
        // becomes 21600 seconds, and 60 is both the life of a negative entry and the floor of a
        // positive one.
        Config.fqdncache_size = 1024;
        Config.positive_dns_ttl = 6 * 3600;
        Config.negative_dns_ttl = 60;
        Config.log_fqdn = 0;
        // The clock stands still unless a test moves it, so expiry times can be compared exactly,
        // down to the second.
        velko_curtime = 1000000;
        fqdncache_resolver = fakeResolver;
        queries.clear();
        fqdncacheInit();
    }
    void TearDown() override
    {
        // Queries left open still hold the lookup's state in data, so they are finished while the
        // cache exists, before fqdncacheFreeMemory. The size is read afresh on each round, in case
        // a callback adds a query.
        for (size_t q = 0; q < queries.size(); q++)
            if (!queries[q].answered)
                fail(q, -16, "Timeout");
        fqdncacheFreeMemory();
        eventFreeMemory();
        queries.clear();
    }
    // One lookup answered with recs; the caller's view of it.
    Caller lookupAndAnswer(const char *addr, const std::vector<Rec> &recs)
    {
        // The address must not be cached already, or no query is sent and the count check fails.
        // In that case answer() is skipped, because its index would be out of range. The result is
        // copied out before the caller is freed.
        Caller *c = newCaller();
        const size_t before = queries.size();
        fqdncache_nbgethostbyaddr(ip(addr), record, c);
        EXPECT_EQ(queries.size(), before + 1);
        if (queries.size() == before + 1)
            answer(before, recs);
        Caller seen = *c;
        freeCaller(c);
        return seen;
    }
};

TEST_F(FqdncacheTest, AnswersAndTheEntriesTheyGive)
{
    // The length 4 is needed because a string built from the literal alone would stop at its first
    // zero byte.
    const Rec a{RFC1035_TYPE_A, 300, std::string("\x0a\0\0\x01", 4)};
    const Rec cname{RFC1035_TYPE_CNAME, 300, "alias.example"};
    auto ptr = [](const char *n, unsigned ttl = 300) { return Rec{RFC1035_TYPE_PTR, ttl, n}; };
    struct {
        const char *addr;
        std::vector<Rec> recs;
        const char *first;  // null: a negative entry
        // At most five names stay, in the order of the answer: of n1 to n7 in the first case, n6
        // and n7 are dropped. Unusable names are skipped without spoiling the good ones beside
        // them.
        std::vector<std::string> kept;
        const char *error;
        int lifetime;
    } cases[] = {
        {"192.0.2.1",
         {ptr("n1.example"), ptr("n2.example"), ptr("n3.example"), ptr("n4.example"), ptr("n5.example"),
          ptr("n6.example"), ptr("n7.example")},
         "n1.example",
         {"n1.example", "n2.example", "n3.example", "n4.example", "n5.example"},
         "",
         300},
        {"192.0.2.2", {a, cname}, nullptr, {}, "No PTR record", 60},
        // Names that could split a log, ACL or helper line, or hold
        // anything a host name does not, are not kept.
        {"192.0.2.3", {ptr("evil name.example")}, nullptr, {}, "No PTR record", 60},
        {"192.0.2.4", {ptr("evil\nname.example"), ptr("tab\there"), ptr("quote\"x"), ptr("pct%41")},
         nullptr, {}, "No PTR record", 60},
        {"192.0.2.5", {ptr(""), ptr("ok_host-1.example", 900)}, "ok_host-1.example", {"ok_host-1.example"},
         "", 900},
        {"192.0.2.6", {cname, ptr("bad\rname"), ptr("good.example", 0)}, "good.example", {"good.example"}, "",
         6 * 3600},
        // The smallest TTL of the names kept, raised to negative_dns_ttl.
        {"192.0.2.7", {ptr("a.example", 5000), ptr("b.example", 10)}, "a.example", {"a.example", "b.example"},
         "", 60},
        {"192.0.2.8", {}, nullptr, {}, "No DNS records", 60},
    };
    for (const auto &c : cases) {
        const Caller seen = lookupAndAnswer(c.addr, c.recs);
        EXPECT_EQ(seen.calls, 1) << c.addr;
        EXPECT_EQ(seen.had_name, c.first != nullptr) << c.addr;
        // A null first cannot be compared with a std::string, so the name is checked just for the
        // positive cases; had_name covers the others.
        if (c.first) {
            EXPECT_EQ(seen.name, c.first) << c.addr;
        }
        EXPECT_EQ(seen.error, c.error) << c.addr;
        fqdncache_entry *f = fqdncacheFind(c.addr);
        ASSERT_NE(f, nullptr) << c.addr;
        EXPECT_EQ(f->flags.negcached, c.first == nullptr) << c.addr;
        EXPECT_EQ(namesOf(f), c.kept) << c.addr;
        // The slot after the last possible name stays null even when five names are held, so code
        // may walk the array up to a null pointer.
        EXPECT_EQ(f->names[FQDN_MAX_NAMES], nullptr);
        EXPECT_EQ(f->expires - velko_curtime, c.lifetime) << c.addr;
        // The probe agrees, without another query.
        const char *probe = fqdncacheGetCachedName(ip(c.addr), FQDN_LOOKUP_IF_MISS);
        EXPECT_EQ(probe ? std::string(probe) : std::string("(null)"), c.first ? c.first : "(null)") << c.addr;
    }
    // One query per case: had a probe missed in the cache, FQDN_LOOKUP_IF_MISS would have started
    // another and raised the count.
    EXPECT_EQ(queries.size(), std::size(cases));
}

TEST_F(FqdncacheTest, FailuresAreCachedForTheNegativeTtl)
{
    Caller *c = newCaller();
    fqdncache_nbgethostbyaddr(ip("198.51.100.9"), record, c);
    fail(0, -3, "Name Error: The domain name does not exist.");
    EXPECT_EQ(c->calls, 1);
    EXPECT_FALSE(c->had_name);
    EXPECT_EQ(c->error, "Name Error: The domain name does not exist.");

    // With 59 of the 60 seconds gone the entry still counts. The caller is called back with the
    // stored error text and no second query goes out.
    velko_curtime += 59;
    fqdncache_nbgethostbyaddr(ip("198.51.100.9"), record, c);
    EXPECT_EQ(c->calls, 2);
    EXPECT_EQ(c->error, "Name Error: The domain name does not exist.");
    EXPECT_EQ(queries.size(), 1u);
    velko_curtime += 1;
    // Expired: a probe releases it and, asked to, looks the address up again.
    EXPECT_EQ(fqdncacheGetCachedName(ip("198.51.100.9"), FQDN_LOOKUP_IF_MISS), nullptr);
    ASSERT_EQ(queries.size(), 2u);
    // This query came from a probe, so no caller waits for it. The answer must fill the cache all
    // the same.
    answer(1, {{RFC1035_TYPE_PTR, 300, "back.example"}});
    EXPECT_STREQ(fqdncacheGetCachedName(ip("198.51.100.9"), 0), "back.example");
    freeCaller(c);
}

TEST_F(FqdncacheTest, AFailedAnswerKeepsTheValidName)
{
    // Two lookups of one address in flight: the first is answered, the
    // second times out. The waiting caller gets null; the name stays.
    Caller *a = newCaller();
    Caller *b = newCaller();
    fqdncache_nbgethostbyaddr(ip("203.0.113.5"), record, a);
    // The second lookup is not joined to the first; it sends a query of its own, which lets the
    // two end differently.
    fqdncache_nbgethostbyaddr(ip("203.0.113.5"), record, b);
    ASSERT_EQ(queries.size(), 2u);
    answer(0, {{RFC1035_TYPE_PTR, 600, "kept.example"}});
    fail(1, -16, "Timeout");
    EXPECT_EQ(a->name, "kept.example");
    EXPECT_EQ(b->calls, 1);
    EXPECT_FALSE(b->had_name);
    EXPECT_EQ(b->error, "Timeout");
    fqdncache_entry *f = fqdncacheFind("203.0.113.5");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->flags.negcached);
    EXPECT_EQ(namesOf(f), std::vector<std::string>{"kept.example"});
    // One entry in use shows that the one built for the failed answer was released and not left
    // beside the valid one.
    EXPECT_EQ(memInUse(MEM_FQDNCACHE_ENTRY), 1);

    // A second positive answer replaces the first.
    fqdncache_nbgethostbyaddr(ip("203.0.113.6"), record, a);
    fqdncache_nbgethostbyaddr(ip("203.0.113.6"), record, b);
    answer(2, {{RFC1035_TYPE_PTR, 600, "old.example"}});
    answer(3, {{RFC1035_TYPE_PTR, 600, "new.example"}});
    EXPECT_EQ(namesOf(fqdncacheFind("203.0.113.6")), std::vector<std::string>{"new.example"});

    // Once the name has expired, a failure takes its place.
    velko_curtime += 600;
    fqdncache_nbgethostbyaddr(ip("203.0.113.5"), record, a);
    fqdncache_nbgethostbyaddr(ip("203.0.113.5"), record, b);
    ASSERT_EQ(queries.size(), 6u);
    answer(4, {{RFC1035_TYPE_PTR, 600, "again.example"}});
    // The name from query 4 lasts 600 seconds, so it has just run out when query 5 fails. Unlike
    // the timeout earlier in this test, the failure finds no valid name to protect.
    velko_curtime += 600;
    fail(5, -2, "Server Failure");
    EXPECT_TRUE(fqdncacheFind("203.0.113.5")->flags.negcached);
    EXPECT_EQ(memInUse(MEM_FQDNCACHE_ENTRY), 2);
    freeCaller(a);
    freeCaller(b);
}

TEST_F(FqdncacheTest, InvalidCallerIsNotCalledButTheAnswerStays)
{
    Caller *a = newCaller();
    fqdncache_nbgethostbyaddr(ip("10.7.7.7"), record, a);
    // The caller goes away while its query is open. Calling record() now would write into freed
    // memory, so the cache must check the cbdata first.
    freeCaller(a);
    answer(0, {{RFC1035_TYPE_PTR, 300, "still.example"}});
    EXPECT_STREQ(fqdncacheGetCachedName(ip("10.7.7.7"), 0), "still.example");
}

TEST_F(FqdncacheTest, NameOrAddressFollowsLogFqdn)
{
    lookupAndAnswer("10.1.1.1", {{RFC1035_TYPE_PTR, 300, "logged.example"}});
    EXPECT_STREQ(fqdncacheNameOrAddress(ip("10.1.1.1")), "10.1.1.1");
    Config.log_fqdn = 1;
    EXPECT_STREQ(fqdncacheNameOrAddress(ip("10.1.1.1")), "logged.example");
    // Not cached: the address, and no lookup is started.
    EXPECT_STREQ(fqdncacheNameOrAddress(ip("10.1.1.2")), "10.1.1.2");
    EXPECT_EQ(queries.size(), 1u);
}

TEST_F(FqdncacheTest, HostsEntries)
{
    char n1[] = "gw.lan", n2[] = "gateway.lan";
    char *names[] = {n1, n2};
    fqdncacheAddEntryFromHosts("192.168.1.1", names, 2);
    fqdncacheAddEntryFromHosts("::1", names, 1);  // no IPv6 reverse entries
    fqdncacheAddEntryFromHosts("192.168.1.2", nullptr, 0);
    // Two of the three calls leave an entry: the IPv6 address is turned down, while the line
    // without names counts.
    EXPECT_EQ(fqdncacheCount(), 2);
    fqdncache_entry *f = fqdncacheFind("192.168.1.1");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->flags.fromhosts);
    EXPECT_EQ(namesOf(f), (std::vector<std::string>{"gw.lan", "gateway.lan"}));
    // An address line without a name answers with no name, and never asks.
    EXPECT_EQ(fqdncacheGetCachedName(ip("192.168.1.2"), FQDN_LOOKUP_IF_MISS), nullptr);

    // Entries from the hosts file have no expiry, so the name is served after 100000 seconds and
    // no query is sent.
    velko_curtime += 100000;
    Caller *c = newCaller();
    fqdncache_nbgethostbyaddr(ip("192.168.1.1"), record, c);
    EXPECT_EQ(c->name, "gw.lan");
    EXPECT_TRUE(queries.empty());

    // A second line replaces the first; a cached DNS answer gives way.
    char n3[] = "router.lan";
    char *again[] = {n3};
    fqdncacheAddEntryFromHosts("192.168.1.1", again, 1);
    EXPECT_EQ(namesOf(fqdncacheFind("192.168.1.1")), std::vector<std::string>{"router.lan"});
    lookupAndAnswer("10.0.0.1", {{RFC1035_TYPE_PTR, 300, "dns.example"}});
    fqdncacheAddEntryFromHosts("10.0.0.1", again, 1);
    EXPECT_TRUE(fqdncacheFind("10.0.0.1")->flags.fromhosts);

    const std::string text = page();
    EXPECT_NE(text.find("192.168.1.1       H -001   1 router.lan\n"), std::string::npos) << text;

    // The purge never removes them, even below a low water mark of 0; a
    // reconfiguration does (the hosts file is read again after it).
    Config.fqdncache_size = 1;
    fqdncacheReconfigure();
    EXPECT_EQ(fqdncacheCount(), 0);
    fqdncacheAddEntryFromHosts("192.168.1.1", again, 1);
    lookupAndAnswer("10.0.0.2", {{RFC1035_TYPE_PTR, 300, "dns.example"}});
    fqdncache_purgelru(nullptr);
    EXPECT_NE(fqdncacheFind("192.168.1.1"), nullptr);
    EXPECT_EQ(fqdncacheFind("10.0.0.2"), nullptr);
    freeCaller(c);
}

namespace {
// Runs inside the lookup callback, while the cache is still using the entry for 10.9.9.9.
// Replacing that entry here would pull it from under the cache, so the add must leave it alone.
void addHostsWhileLocked(const char *name, void *data)
{
    record(name, data);
    char n[] = "static.lan";
    char *names[] = {n};
    fqdncacheAddEntryFromHosts("10.9.9.9", names, 1);
}
}  // namespace

TEST_F(FqdncacheTest, HostsEntryRefusedForALockedAddress)
{
    Caller *c = newCaller();
    fqdncache_nbgethostbyaddr(ip("10.9.9.9"), addHostsWhileLocked, c);
    answer(0, {{RFC1035_TYPE_PTR, 300, "dns.example"}});
    EXPECT_EQ(c->name, "dns.example");
    EXPECT_FALSE(fqdncacheFind("10.9.9.9")->flags.fromhosts);
    freeCaller(c);
}

TEST_F(FqdncacheTest, PurgeFromTheLeastRecentlyUsed)
{
    Config.fqdncache_size = 10;  // low water mark: 9 entries
    fqdncacheReconfigure();
    for (int k = 0; k < 12; k++) {
        const std::string addr = "10.0.0." + std::to_string(k + 1);
        lookupAndAnswer(addr.c_str(), {{RFC1035_TYPE_PTR, 300, "h.example"}});
    }
    EXPECT_EQ(fqdncacheCount(), 12);
    Caller *c = newCaller();
    fqdncache_nbgethostbyaddr(ip("10.0.0.1"), record, c);  // now the most recent
    // Called directly instead of through the event queue. The check for a queued event further
    // down shows that each run schedules the next.
    fqdncache_purgelru(nullptr);
    EXPECT_EQ(fqdncacheCount(), 8);
    EXPECT_NE(fqdncacheFind("10.0.0.1"), nullptr);
    EXPECT_EQ(fqdncacheFind("10.0.0.2"), nullptr);
    EXPECT_EQ(fqdncacheFind("10.0.0.5"), nullptr);
    EXPECT_NE(fqdncacheFind("10.0.0.6"), nullptr);
    EXPECT_EQ(eventIsQueued(fqdncache_purgelru, nullptr), 1);
    freeCaller(c);
}

TEST_F(FqdncacheTest, PageText)
{
    lookupAndAnswer("10.2.2.2", {{RFC1035_TYPE_PTR, 300, "one.example"}, {RFC1035_TYPE_PTR, 300, "two.example"}});
    Caller *c = newCaller();
    fqdncache_nbgethostbyaddr(ip("10.3.3.3"), record, c);
    // Number 1, because lookupAndAnswer used query 0. Five seconds later the page shows 300 - 5 =
    // 295 for the name and 60 - 5 = 055 for the failure.
    fail(1, -16, "Timeout");
    velko_curtime += 5;
    const std::string text = page();
    EXPECT_EQ(text.rfind("FQDN Cache Statistics:\nFQDNcache Entries: 2\nFQDNcache Requests: 2\n"
                         "FQDNcache Hits: 0\nFQDNcache Negative Hits: 0\nFQDNcache Misses: 2\n"
                         "Blocking calls to gethostbyaddr(): 0\nFQDN Cache Contents:\n\n"
                         "Address         Flg TTL Cnt Hostnames\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("10.2.2.2            295   2 one.example two.example\n"), std::string::npos) << text;
    EXPECT_NE(text.find("10.3.3.3         N  055   0\n"), std::string::npos) << text;
    freeCaller(c);

    // TearDown frees the cache once more after this, so fqdncacheFreeMemory has to cope with a
    // cache that is already gone.
    fqdncacheFreeMemory();
    EXPECT_EQ(page(), "");
}
