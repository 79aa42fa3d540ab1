// IP cache over a stand-in resolver: the test sees every query and
// answers it with hand-made records at a time of its choosing.

#include "server/ipcache.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "server/rfc1035.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The same shape serves both outcomes: a good answer brings n records and no error text, a failure
// brings a null array, a code in n and the text.
typedef void ReplyCb(void *data, rfc1035_answer *answers, int n, const char *error);

struct PendingQuery {
    std::string name;
    ReplyCb *cb;
    void *data;
    bool answered;
};
// Tests address queries by index in the order asked. Nothing is erased during a test, so an index
// stays valid until SetUp or TearDown clears the list.
std::vector<PendingQuery> queries;

// Returns without running cb, so a lookup that misses stays in flight until the test calls
// answer() or fail() for it. The name is copied into the std::string, so it does not depend on the
// cache's buffer.
void fakeResolver(const char *name, ReplyCb *cb, void *data)
{
    queries.push_back({name, cb, data, false});
}

struct Rec {
    unsigned short type;
    unsigned ttl;
    const char *addr;  // dotted quad of an A record
    // Four bytes is the length of an IPv4 address. A test passes another length, such as 5, to
    // make an A record that must be rejected.
    int rdlength = 4;
};

// Answers the query at index q with the records in the given order.
void answer(size_t q, const std::vector<Rec> &recs)
{
    std::vector<rfc1035_answer> a(recs.size());
    for (size_t k = 0; k < recs.size(); k++) {
        // Fields not set below must read as zero, since the vector is handed to the cache as a
        // plain C array.
        memset(&a[k], 0, sizeof(a[k]));
        a[k].type = recs[k].type;
        a[k]._class = RFC1035_CLASS_IN;
        a[k].ttl = recs[k].ttl;
        a[k].rdlength = (unsigned short)recs[k].rdlength;
        // Zero-filled, so a record without an address still has a non-null rdata pointer.
        a[k].rdata = (char *)calloc(1, 8);
        if (recs[k].addr)
            inet_pton(AF_INET, recs[k].addr, a[k].rdata);
    }
    // A copy, not a reference: the callback can run a handler that starts another lookup, and the
    // push_back in fakeResolver may then move the vector's storage.
    PendingQuery pq = queries.at(q);
    // Marked before the callback runs, so TearDown will not run the same callback a second time.
    queries.at(q).answered = true;
    // An empty record list goes out as a null array with n 0 and no error text. That is a
    // different case from fail(), which supplies both a code and a text.
    pq.cb(pq.data, a.empty() ? nullptr : a.data(), (int)a.size(), nullptr);
    // The records live only as long as the callback, so whatever the cache wants to keep has to be
    // its own copy by now.
    for (auto &r : a)
        free(r.rdata);
}

// Ends query q without records. The tests pass a negative n with its text, for example -3 for a
// name that does not exist or -16 for a timeout.
void fail(size_t q, int n, const char *error)
{
    PendingQuery pq = queries.at(q);
    queries.at(q).answered = true;
    pq.cb(pq.data, nullptr, n, error);
}

// A caller's record: callback data with what the handler saw.
struct Caller {
    int calls;
    // Tells a null list from a list without addresses, which count alone could not do.
    int had_list;
    int count;
    std::vector<std::string> addrs;
    std::string error;
};
// Starts at 0 and is passed back in at each registration, so later calls hand over the id obtained
// by the first.
int CBDATA_Caller = 0;

Caller *newCaller()
{
    CBDATA_Caller = cbdataRegisterType(CBDATA_Caller, "TestCaller", sizeof(Caller), nullptr);
    Caller *c = (Caller *)cbdataAllocate(CBDATA_Caller);
    // cbdataAllocate gives raw memory, but the vector and string members need their constructors
    // run. The empty parentheses also zero calls, had_list and count.
    new (c) Caller();
    return c;
}

void freeCaller(Caller *c)
{
    // The destructor has to be called by hand, and first: cbdataFree knows nothing of the C++
    // members and may give the memory back. After this the record is invalid as callback data,
    // even if a lookup still holds it.
    c->~Caller();
    cbdataFree(c);
}

// The handler given to most lookups. It overwrites what an earlier call left, apart from calls,
// which adds up, so one Caller can serve several lookups in a row.
void record(const ipcache_addrlist *ia, void *data)
{
    Caller *c = (Caller *)data;
    c->calls++;
    c->had_list = ia != nullptr;
    // The error text is a global, so it is read here, during the callback. Null becomes an empty
    // string, and a test can then compare with \"\" to mean no error.
    c->error = dnsErrorText ? dnsErrorText : "";
    c->addrs.clear();
    if (ia) {
        c->count = ia->count;
        // inet_ntoa returns one static buffer; storing each result in a std::string at once keeps
        // the next pass from overwriting it.
        for (int k = 0; k < ia->count; k++)
            c->addrs.push_back(inet_ntoa(ia->in_addrs[k]));
    }
}

in_addr ip(const char *t)
{
    in_addr a;
    inet_pton(AF_INET, t, &a);
    return a;
}

// Renders the statistics page through a Packer into memory and returns it as a string. The text is
// copied with its explicit size before the buffer is released.
std::string page()
{
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerBindMemBuf(&p, &mb);
    ipcacheStats(&p);
    packerRelease(&p);
    std::string s(mb.buf, mb.size);
    memBufClean(&mb);
    return s;
}

}  // namespace

// Every test starts with an empty cache, a fixed clock and no recorded queries. The modules set up
// once for the suite are shared by all tests.
class IpcacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        eventSetup();
    }
    void SetUp() override
    {
        Config.ipcache_size = 1024;
        // Low and high are percentages of ipcache_size. At 1024 entries these tests stay far below
        // both; the purge test sets its own small limits.
        Config.ipcache_low = 90;
        Config.ipcache_high = 95;
        // Six hours is 21600 seconds, above the TTLs of 300 to 3600 used in most tests, so those
        // reach the entry uncut.
        Config.positive_dns_ttl = 6 * 3600;
        Config.negative_dns_ttl = 60;
        Config.dns_testnames = nullptr;
        dns_tests_enabled = 0;
        // The clock moves only when a test changes it, which lets expiry times be compared
        // exactly.
        velko_curtime = 1000000;
        // Has to be in place before the first lookup, or the query would not show up in the
        // queries list.
        ipcache_resolver = fakeResolver;
        queries.clear();
        ipcache_init();
    }
    void TearDown() override
    {
        // Queries a test left open end as timeouts, so no entry stays in flight.
        for (size_t q = 0; q < queries.size(); q++)
            if (!queries[q].answered)
                fail(q, -16, "Timeout");
        // Comes after the loop above, because entries in flight are not in the table yet and the
        // callbacks are what brings them to an end.
        ipcacheFreeMemory();
        eventFreeMemory();
        queries.clear();
    }
    // Runs one complete lookup for a name that is not yet cached and returns its entry. A name
    // that is still fresh would give no query, and answer() would then throw on the missing index.
    // The entry belongs to the cache, so the pointer is good only until the entry is replaced or
    // dropped.
    ipcache_entry *lookupAndAnswer(const char *name, const std::vector<Rec> &recs)
    {
        Caller *c = newCaller();
        const size_t before = queries.size();
        ipcache_nbgethostbyname(name, record, c);
        EXPECT_EQ(queries.size(), before + 1);
        answer(before, recs);
        EXPECT_EQ(c->calls, 1);
        freeCaller(c);
        return ipcacheFind(name);
    }
};

// Input that needs no resolver is answered before the call returns and leaves no entry in the
// table.
TEST_F(IpcacheTest, DottedQuadAndInvalidNamesAnswerAtOnce)
{
    Caller *c = newCaller();
    ipcache_nbgethostbyname("192.0.2.44", record, c);
    EXPECT_EQ(c->calls, 1);
    ASSERT_TRUE(c->had_list);
    EXPECT_EQ(c->addrs, std::vector<std::string>{"192.0.2.44"});
    EXPECT_EQ(ipcacheCount(), 0);
    EXPECT_TRUE(queries.empty());

    const ipcache_addrlist *ia = ipcache_gethostbyname("10.1.2.3", 0);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->count, 1);
    EXPECT_EQ(ia->cur, 0);
    EXPECT_EQ(ia->in_addrs[0].s_addr, ip("10.1.2.3").s_addr);

    // The cast gives both items the type const char *, without which the braced list would have no
    // common element type.
    for (const char *bad : {"", (const char *)nullptr}) {
        ipcache_nbgethostbyname(bad, record, c);
        EXPECT_FALSE(c->had_list);
        EXPECT_EQ(c->error, "Invalid hostname");
    }
    // One call for the address and one for each of the two bad names.
    EXPECT_EQ(c->calls, 3);
    // Not quite a dotted quad: a real lookup.
    ipcache_nbgethostbyname("1.2.3.256", record, c);
    // 256 does not fit in one byte, so the text is treated as a host name. Its query stays open
    // and the caller's count stays at 3.
    EXPECT_EQ(queries.size(), 1u);
    EXPECT_EQ(c->calls, 3);
    // The caller goes while its query is still open. TearDown then answers that query for an
    // invalid record, and the handler is not run.
    freeCaller(c);
}

// The lifetime is the smallest TTL of the answer, held between the negative and the positive TTL:
// 500, 200 and 900 give 200, a lone 1 is raised to 300, and 7200 is cut to 3600. Zero is not
// skipped in favour of the next larger value.
TEST_F(IpcacheTest, TtlClamp)
{
    struct {
        std::vector<unsigned> ttls;
        int positive, negative;
        int lifetime;
    } cases[] = {
        {{0, 0}, 3600, 60, 3600},
        {{1}, 3600, 300, 300},
        {{7200}, 3600, 60, 3600},
        {{500, 200, 900}, 3600, 60, 200},
        {{0, 120}, 3600, 60, 3600},  // the smallest is 0: the positive TTL
    };
    int n = 0;
    for (const auto &c : cases) {
        Config.positive_dns_ttl = c.positive;
        Config.negative_dns_ttl = c.negative;
        std::vector<Rec> recs;
        for (unsigned t : c.ttls)
            recs.push_back({RFC1035_TYPE_A, t, "192.0.2.1"});
        // A new name for each case, since the entry of the case before would still be fresh and
        // answer without a query.
        const std::string name = "ttl" + std::to_string(n++) + ".example";
        ipcache_entry *e = lookupAndAnswer(name.c_str(), recs);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_FALSE(e->flags.negcached) << name;
        EXPECT_EQ(e->expires - velko_curtime, c.lifetime) << name;
    }
}

// Each case goes through three stages: the failing answer, a repeat within the negative TTL, and a
// new query after it. Records that yield no usable address end the same way as resolver errors.
TEST_F(IpcacheTest, AnswersThatGiveNegativeEntries)
{
    struct {
        const char *name;
        std::vector<Rec> recs;
        int n;  // used when recs is empty
        const char *error;
    } cases[] = {
        {"cname.example", {{RFC1035_TYPE_CNAME, 300, nullptr, 12}}, 0, "No Address records"},
        {"badlen.example", {{RFC1035_TYPE_A, 300, "192.0.2.1", 5}}, 0, "No Address records"},
        {"empty.example", {}, 0, "No DNS records"},
        {"nx.example", {}, -3, "Name Error: The domain name does not exist."},
        {"slow.example", {}, -16, "Timeout"},
    };
    for (const auto &c : cases) {
        Caller *a = newCaller();
        // Index of this case's first query. Each case asks twice, so the cases start at 0, 2, 4
        // and so on.
        const size_t q = queries.size();
        ipcache_nbgethostbyname(c.name, record, a);
        ASSERT_EQ(queries.size(), q + 1);
        // An empty list with n 0 goes to answer() instead, which is how the case of a reply
        // without any records is produced.
        if (c.recs.empty() && c.n != 0)
            fail(q, c.n, c.error);
        else
            answer(q, c.recs);
        EXPECT_EQ(a->calls, 1) << c.name;
        EXPECT_FALSE(a->had_list) << c.name;
        EXPECT_EQ(a->error, c.error) << c.name;
        ipcache_entry *e = ipcacheFind(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_TRUE(e->flags.negcached) << c.name;
        EXPECT_EQ(e->addrs.count, 0) << c.name;
        // The 60 comes from negative_dns_ttl; the TTL of 300 in the unusable records has no say.
        EXPECT_EQ(e->expires - velko_curtime, 60) << c.name;

        // Within negative_dns_ttl: answered from the entry, no query.
        velko_curtime += 59;
        ipcache_nbgethostbyname(c.name, record, a);
        EXPECT_EQ(a->calls, 2) << c.name;
        EXPECT_EQ(a->error, c.error) << c.name;
        EXPECT_EQ(queries.size(), q + 1) << c.name;
        // The direct call gives null both for a negative entry and for an unknown name; the error
        // text set beside it tells the reason.
        EXPECT_EQ(ipcache_gethostbyname(c.name, 0), nullptr) << c.name;
        EXPECT_STREQ(dnsErrorText, c.error) << c.name;
        // Then it expires and the name is asked again.
        velko_curtime += 1;
        ipcache_nbgethostbyname(c.name, record, a);
        // At exactly 60 seconds expires equals the current time, and that already counts as
        // expired.
        EXPECT_EQ(queries.size(), q + 2) << c.name;
        answer(q + 1, {{RFC1035_TYPE_A, 600, "198.51.100.1"}});
        EXPECT_EQ(a->calls, 3) << c.name;
        EXPECT_TRUE(a->had_list) << c.name;
        EXPECT_EQ(a->error, "") << c.name;
        freeCaller(a);
    }
}

TEST_F(IpcacheTest, AddressesKeepTheOrderHandedOver)
{
    ipcache_entry *e = lookupAndAnswer("multi.example", {{RFC1035_TYPE_A, 300, "10.0.0.3"},
                                                         {RFC1035_TYPE_CNAME, 300, nullptr, 9},
                                                         {RFC1035_TYPE_A, 300, "10.0.0.2"},
                                                         {RFC1035_TYPE_A, 300, "10.0.0.1"}});
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->addrs.count, 3);
    EXPECT_EQ(e->addrs.in_addrs[0].s_addr, ip("10.0.0.3").s_addr);
    EXPECT_EQ(e->addrs.in_addrs[2].s_addr, ip("10.0.0.1").s_addr);

    // A later probe answers from the entry.
    const ipcache_addrlist *ia = ipcache_gethostbyname("multi.example", 0);
    // The result points into the cache entry itself, so a caller must not keep it beyond the
    // entry's life.
    ASSERT_EQ(ia, &e->addrs);
    EXPECT_EQ(ipcache_gethostbyname("other.example", 0), nullptr);
    EXPECT_EQ(queries.size(), 1u);
    // Lookup-if-miss starts a query in the background.
    EXPECT_EQ(ipcache_gethostbyname("other.example", IP_LOOKUP_IF_MISS), nullptr);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[1].name, "other.example");
    answer(1, {{RFC1035_TYPE_A, 300, "10.9.9.9"}});
    ASSERT_NE(ipcache_gethostbyname("other.example", 0), nullptr);
}

// A bad mark cuts the remaining life to the negative TTL, but not below 60 seconds: 3600 becomes
// 60 with a setting of 30, and 300 with a setting of 300.
TEST_F(IpcacheTest, BadMarksShortenTheLifeAndCycle)
{
    struct {
        int negative;
        int hold;
    } cases[] = {{30, 60}, {300, 300}};
    int n = 0;
    for (const auto &c : cases) {
        Config.negative_dns_ttl = c.negative;
        const std::string name = "bad" + std::to_string(n++) + ".example";
        ipcache_entry *e = lookupAndAnswer(name.c_str(), {{RFC1035_TYPE_A, 3600, "10.0.0.1"},
                                                          {RFC1035_TYPE_A, 3600, "10.0.0.2"},
                                                          {RFC1035_TYPE_A, 3600, "10.0.0.3"}});
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->expires - velko_curtime, 3600);
        ipcacheMarkBadAddr(name.c_str(), ip("10.0.0.1"));
        EXPECT_EQ(e->expires - velko_curtime, c.hold) << name;
        EXPECT_EQ(e->addrs.badcount, 1);
        EXPECT_EQ(e->addrs.cur, 1);
        // Marking it again neither counts nor extends; it still cycles.
        velko_curtime += 10;
        // The expiry time stays where the first mark put it, so after 10 seconds 60 has become 50.
        // Only cur moves, from 1 to 2.
        ipcacheMarkBadAddr(name.c_str(), ip("10.0.0.1"));
        EXPECT_EQ(e->expires - velko_curtime, c.hold - 10) << name;
        EXPECT_EQ(e->addrs.badcount, 1);
        EXPECT_EQ(e->addrs.cur, 2);
        // Unknown addresses and names change nothing.
        ipcacheMarkBadAddr(name.c_str(), ip("10.9.9.9"));
        ipcacheMarkBadAddr("unknown.example", ip("10.0.0.2"));
        EXPECT_EQ(e->addrs.badcount, 1);

        // Marks a second address, so badcount is 2. From index 2 the cycle wraps to 0, which is
        // bad, and goes on to 1.
        ipcacheMarkBadAddr(name.c_str(), ip("10.0.0.3"));
        EXPECT_EQ(e->addrs.cur, 1);  // 10.0.0.1 bad: past it to .2
        ipcacheMarkGoodAddr(name.c_str(), ip("10.0.0.1"));
        EXPECT_EQ(e->addrs.badcount, 1);
        EXPECT_EQ(e->addrs.bad_mask[0], 0);
        ipcacheMarkGoodAddr(name.c_str(), ip("10.0.0.1"));
        EXPECT_EQ(e->addrs.badcount, 1);

        // Every address bad: all marks cleared, back to the first.
        ipcacheMarkBadAddr(name.c_str(), ip("10.0.0.1"));
        ipcacheMarkBadAddr(name.c_str(), ip("10.0.0.2"));
        EXPECT_EQ(e->addrs.badcount, 0);
        EXPECT_EQ(e->addrs.cur, 0);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(e->addrs.bad_mask[k], 0);
    }
}

TEST_F(IpcacheTest, CycleWithAListOrANegativeName)
{
    struct in_addr a[3] = {ip("1.1.1.1"), ip("2.2.2.2"), ip("3.3.3.3")};
    unsigned char bad[3] = {0, 1, 0};
    // The fields are in_addrs, bad_mask, count, cur and badcount: three addresses, starting at the
    // first, with the second marked bad.
    ipcache_addrlist list = {a, bad, 3, 0, 1};
    ipcacheCycleAddr(nullptr, &list);
    // From 0 the next index is 1, which is bad, so it goes on to 2. The second call wraps round to
    // 0.
    EXPECT_EQ(list.cur, 2);
    ipcacheCycleAddr(nullptr, &list);
    EXPECT_EQ(list.cur, 0);

    Caller *c = newCaller();
    ipcache_nbgethostbyname("neg.example", record, c);
    fail(0, -3, "gone");
    // The negative entry has no addresses to cycle through and the other name has no entry.
    // Neither call has a result to check; both just have to return.
    ipcacheCycleAddr("neg.example", nullptr);
    ipcacheCycleAddr("missing.example", nullptr);
    freeCaller(c);
}

// Lookups in flight are not merged: each caller gets the answer to its own query, and the later
// answer takes the name in the table.
TEST_F(IpcacheTest, TwoMissesOfOneNameEachAsk)
{
    Caller *a = newCaller();
    Caller *b = newCaller();
    ipcache_nbgethostbyname("twice.example", record, a);
    ipcache_nbgethostbyname("twice.example", record, b);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(ipcacheCount(), 0);  // in flight: not in the table yet
    answer(0, {{RFC1035_TYPE_A, 300, "10.0.0.1"}});
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(b->calls, 0);
    EXPECT_EQ(a->addrs, std::vector<std::string>{"10.0.0.1"});
    answer(1, {{RFC1035_TYPE_A, 300, "10.0.0.2"}});
    EXPECT_EQ(b->calls, 1);
    EXPECT_EQ(b->addrs, std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(ipcacheCount(), 1);
    ipcache_entry *e = ipcacheFind("twice.example");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->addrs.in_addrs[0].s_addr, ip("10.0.0.2").s_addr);
    // The table count would not show a replaced entry that was never freed, but the pool count
    // does.
    EXPECT_EQ(memInUse(MEM_IPCACHE_ENTRY), 1);
    freeCaller(a);
    freeCaller(b);
}

TEST_F(IpcacheTest, InvalidCallerIsNotCalled)
{
    Caller *a = newCaller();
    ipcache_nbgethostbyname("gone.example", record, a);
    freeCaller(a);  // invalid now; its memory stays while locked
    // The lookup still holds the caller's pointer, so the cache has to check that it is valid
    // before running the handler.
    answer(0, {{RFC1035_TYPE_A, 300, "10.0.0.1"}});
    // The answer is still cached for the next caller.
    ASSERT_NE(ipcacheFind("gone.example"), nullptr);
}

// A handler that looks the same name up again while the entry answering
// it is locked: the second answer must not free the locked entry.
namespace {
// A global, because the outer handler receives only its own caller as data.
Caller *inner_caller = nullptr;
void lookAgain(const ipcache_addrlist *ia, void *data)
{
    record(ia, data);
    ipcache_nbgethostbyname("again.example", record, inner_caller);
}
}  // namespace

TEST_F(IpcacheTest, HandlerThatLooksUpAgain)
{
    Caller *a = newCaller();
    inner_caller = newCaller();
    ipcache_nbgethostbyname("again.example", lookAgain, a);
    // A TTL of 0 gives the positive TTL of six hours, so the entry is fresh when the handler asks
    // again.
    answer(0, {{RFC1035_TYPE_A, 0, "10.0.0.5"}});
    EXPECT_EQ(a->calls, 1);
    // The entry was fresh: the nested lookup is a hit.
    EXPECT_EQ(inner_caller->calls, 1);
    EXPECT_EQ(inner_caller->addrs, std::vector<std::string>{"10.0.0.5"});
    freeCaller(a);
    freeCaller(inner_caller);
}

// Addresses from the hosts file share the table with DNS answers but do not expire, and they take
// the place of a DNS entry for the same name. The return value is 0 when the line is taken and 1
// when it is refused.
TEST_F(IpcacheTest, HostsEntries)
{
    struct {
        const char *name;
        const char *addr;
        int rc;
    } cases[] = {
        {"gw.lan", "192.168.1.1", 0},
        {"v6.lan", "fe80::1", 1},
        {"v6b.lan", "::1", 1},
        {"junk.lan", "not-an-ip", 1},
        {"half.lan", "192.168.1", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ipcacheAddEntryFromHosts(c.name, c.addr), c.rc) << c.name;
    EXPECT_EQ(ipcacheCount(), 1);
    ipcache_entry *e = ipcacheFind("gw.lan");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->flags.fromhosts);
    // No lookup is running, so this one lock is the entry's own, held for as long as it stays in
    // the table.
    EXPECT_EQ(e->locks, 1);

    // Long past any TTL, still answered without a query.
    velko_curtime += 100000;
    Caller *c = newCaller();
    ipcache_nbgethostbyname("gw.lan", record, c);
    EXPECT_EQ(c->calls, 1);
    EXPECT_EQ(c->addrs, std::vector<std::string>{"192.168.1.1"});
    EXPECT_TRUE(queries.empty());

    // A second line for the name replaces the address.
    EXPECT_EQ(ipcacheAddEntryFromHosts("gw.lan", "192.168.1.254"), 0);
    EXPECT_EQ(ipcacheCount(), 1);
    // Looked up again because the earlier pointer belongs to the entry that was replaced.
    e = ipcacheFind("gw.lan");
    EXPECT_EQ(e->addrs.in_addrs[0].s_addr, ip("192.168.1.254").s_addr);

    // A cached DNS answer for a name gives way to the hosts file.
    lookupAndAnswer("dns.lan", {{RFC1035_TYPE_A, 300, "10.0.0.1"}});
    EXPECT_EQ(ipcacheAddEntryFromHosts("dns.lan", "10.0.0.99"), 0);
    EXPECT_TRUE(ipcacheFind("dns.lan")->flags.fromhosts);

    // Shown with TTL -1 and the H flag.
    const std::string text = page();
    // Compared with its column padding. The line reads: flag H, last used 0 seconds ago, TTL -1,
    // one address with none bad.
    EXPECT_NE(text.find(" gw.lan                           H       0     -1  1( 0)   "
                        "192.168.1.254-OK \n"),
              std::string::npos)
        << text;

    // Reconfiguration drops them; the hosts file is read again after it.
    ipcacheReconfigure();
    EXPECT_EQ(ipcacheFind("gw.lan"), nullptr);
    EXPECT_EQ(ipcacheFind("dns.lan"), nullptr);
    EXPECT_EQ(ipcacheCount(), 0);
    freeCaller(c);
}

namespace {
// Starts at a value that is neither result, so the check also fails if the handler did not run.
int refused_rc = -1;
void addHostsWhileLocked(const ipcache_addrlist *ia, void *data)
{
    record(ia, data);
    // Called from inside the handler, while the entry being answered is locked and so cannot be
    // replaced.
    refused_rc = ipcacheAddEntryFromHosts("busy.example", "10.1.1.1");
}
}  // namespace

TEST_F(IpcacheTest, HostsEntryRefusedForALockedName)
{
    Caller *c = newCaller();
    ipcache_nbgethostbyname("busy.example", addHostsWhileLocked, c);
    answer(0, {{RFC1035_TYPE_A, 300, "10.0.0.1"}});
    EXPECT_EQ(refused_rc, 1);
    EXPECT_FALSE(ipcacheFind("busy.example")->flags.fromhosts);
    freeCaller(c);
}

TEST_F(IpcacheTest, PurgeFromTheLeastRecentlyUsed)
{
    Config.ipcache_size = 10;
    Config.ipcache_low = 50;  // 5 entries
    Config.ipcache_high = 90;
    // SetUp initialised the cache with the larger size, so the new limits are applied here. It has
    // to come before the hosts entry is added, because reconfiguring drops those.
    ipcacheReconfigure();
    ASSERT_EQ(ipcacheAddEntryFromHosts("static.lan", "192.168.0.1"), 0);
    for (int k = 0; k < 8; k++) {
        const std::string name = "h" + std::to_string(k) + ".example";
        lookupAndAnswer(name.c_str(), {{RFC1035_TYPE_A, 300, "10.0.0.1"}});
    }
    EXPECT_EQ(ipcacheCount(), 9);
    // Using h0 makes it the most recent.
    Caller *c = newCaller();
    ipcache_nbgethostbyname("h0.example", record, c);
    ipcache_purgelru(nullptr);
    // Purging went on until the count was below the mark of 5. The hosts entry, h0, h7 and h6
    // remain; h1 to h5 were the least recently used.
    EXPECT_EQ(ipcacheCount(), 4);
    EXPECT_NE(ipcacheFind("static.lan"), nullptr);
    EXPECT_NE(ipcacheFind("h0.example"), nullptr);
    EXPECT_NE(ipcacheFind("h7.example"), nullptr);
    EXPECT_NE(ipcacheFind("h6.example"), nullptr);
    EXPECT_EQ(ipcacheFind("h1.example"), nullptr);
    EXPECT_EQ(ipcacheFind("h5.example"), nullptr);
    // Calling the purge directly must still leave exactly one run queued, neither none nor two.
    EXPECT_EQ(eventIsQueued(ipcache_purgelru, nullptr), 1);
    freeCaller(c);
}

TEST_F(IpcacheTest, ExpireNameAndMarkExpired)
{
    lookupAndAnswer("pos.example", {{RFC1035_TYPE_A, 300, "10.0.0.1"}});
    Caller *c = newCaller();
    ipcache_nbgethostbyname("neg.example", record, c);
    // Index 1, as pos.example made query 0.
    fail(1, -2, "Server Failure");

    ipcacheExpireName("pos.example");  // positive: left alone
    ipcacheExpireName("neg.example");
    EXPECT_EQ(ipcacheFind("pos.example")->expires, velko_curtime + 300);
    EXPECT_EQ(ipcacheFind("neg.example")->expires, velko_curtime);
    ipcacheMarkExpired("pos.example");
    EXPECT_EQ(ipcacheFind("pos.example")->expires, velko_curtime);
    // Both go at their next lookup.
    ipcache_nbgethostbyname("pos.example", record, c);
    ipcache_nbgethostbyname("neg.example", record, c);
    // Two first lookups and two repeats. An expiry equal to the current time is enough to make a
    // lookup ask again.
    EXPECT_EQ(queries.size(), 4u);
    freeCaller(c);
}

TEST_F(IpcacheTest, PageText)
{
    lookupAndAnswer("shown.example", {{RFC1035_TYPE_A, 300, "10.0.0.1"},
                                      {RFC1035_TYPE_A, 300, "10.0.0.2"}});
    // The mark cuts the life from 300 to 60 seconds, so 5 seconds later the page shows a TTL of 55
    // and a last use 5 seconds ago.
    ipcacheMarkBadAddr("shown.example", ip("10.0.0.1"));
    velko_curtime += 5;
    const std::string text = page();
    // rfind with position 0 matches only at the start of the text. The single request is the
    // lookup; marking an address is not counted as one.
    EXPECT_EQ(text.rfind("IP Cache Statistics:\nIPcache Entries: 1\nIPcache Requests: 1\n"
                         "IPcache Hits: 0\nIPcache Negative Hits: 0\nIPcache Misses: 1\n"
                         "Blocking calls to gethostbyname(): 0\n"
                         "Attempts to release locked entries: 0\n\n\nIP Cache Contents:\n\n"
                         " Hostname                      Flg lstref    TTL N\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(" shown.example                            5     55  2( 1)        "
                        "10.0.0.1-BAD        10.0.0.2-OK \n"),
              std::string::npos)
        << text;
}

TEST_F(IpcacheTest, StartupDnsTests)
{
    // SetUp has already initialised the cache, so that state is released before ipcache_init runs
    // again with the tests enabled.
    ipcacheFreeMemory();
    dns_tests_enabled = 1;
    wordlist *names = nullptr;
    wordlistAppend(&names, "localhost");
    Config.dns_testnames = names;
    ipcache_init();  // resolves: no fatal error
    // Cleared before the list is freed, so that Config does not keep a pointer to freed memory.
    Config.dns_testnames = nullptr;
    wordlistFree(&names);
    dns_tests_enabled = 0;
}
