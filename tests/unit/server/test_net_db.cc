// The network database: averages per /24 network, the purge, the state
// file round trip, the 15-byte exchange records and the closest parent.
#include "server/net_db.h"

#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "server/ipcache.h"
#include "server/neighbors.h"
#include "store/store.h"
#include "store/store_dir.h"

#include "tests/unit/page_text.h"

#include "tests/unit/server/peer_test_env.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// The text must be a well-formed dotted quad: inet_aton fills the address, in network byte order,
// only when the text parses.
struct in_addr ip(const char *text)
{
    struct in_addr a;
    inet_aton(text, &a);
    return a;
}

// Gives each test a fresh database, a fresh event queue and purge limits far above what the tests
// add, so a test about purging has to lower them itself.
class NetDb : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peerTestModulesInit(); }
    void SetUp() override
    {
        peerTestStart();
        Config.netdb_low = 900;
        Config.netdb_high = 1000;
        Config.netdb_ping_period = 300;
        netdbInit();
        // netdbInit queues the periodic save, so the event queue is dropped and set up again
        // afterwards; a test that wants that save must run netdbInit once more on a fresh queue.
        eventFreeMemory();
        eventSetup();
    }
    void TearDown() override
    {
        // The directory array is a local of the test body and is gone by now, so the pointer and
        // its count are cleared before the database is torn down.
        Config.cacheSwap.items = nullptr;  // a test's own directories
        Config.cacheSwap.n_configured = 0;
        free_peer(&Config.cache_peer);
        neighborsFreeMemory();
        netdbFreeMemory();
        eventFreeMemory();
        peerTestStop();
    }
    request_t *request(const char *url)
    {
        // urlParse takes a writable string, so it gets a private copy that can be freed once it
        // returns; the request itself is retained, and the test must give it back with
        // requestRelease.
        char *copy = xstrdup(url);
        request_t *r = requestRetain(urlParse(METHOD_GET, copy));
        xfree(copy);
        return r;
    }
    peer *parent(const char *host)
    {
        char line[256];
        snprintf(line, sizeof(line), "cache_peer %s parent 3128 0 no-query", host);
        // parse_peer picks up its words from strtok's saved position, so this first call consumes
        // the directive name; the line buffer must stay alive until the parse is done.
        strtok(line, w_space);
        parse_peer(&Config.cache_peer);
        peer *p = Config.cache_peer;
        while (p->next)
            p = p->next;
        return p;
    }
};

}  // namespace

TEST_F(NetDb, RepliesAverageOverTheLastFive)
{
    netdbAddHost("a.example", ip("192.0.2.10"));
    netdbAddHost("b.example", ip("192.0.2.200"));
    EXPECT_EQ(netdbEntryCount(), 1) << "one /24 network";
    netdbEntry *n = netdbLookupHost("b.example");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->network, "192.0.2.0");
    EXPECT_EQ(n->link_count, 2);
    // No host was added with .77: a reply is credited through its network, and five equal replies
    // leave the average at exactly 100.
    for (int i = 0; i < 5; i++)
        netdbHandlePingReply(ip("192.0.2.77"), 10, 100);
    EXPECT_DOUBLE_EQ(n->rtt, 100.0);
    // the sixth weighs the old value 4/5 and the new 1/5
    netdbHandlePingReply(ip("192.0.2.77"), 20, 600);
    // For rtt (4 * 100 + 600) / 5 = 200, and for hops (4 * 10 + 20) / 5 = 12.
    EXPECT_DOUBLE_EQ(n->rtt, 200.0);
    EXPECT_DOUBLE_EQ(n->hops, 12.0);
    EXPECT_EQ(netdbHostRtt("a.example"), 200);
    EXPECT_EQ(netdbHostHops("a.example"), 12);
    EXPECT_EQ(netdbHostRtt("unknown.example"), 0);
    // a reply from an unknown network changes nothing
    netdbHandlePingReply(ip("198.51.100.1"), 1, 1);
    EXPECT_EQ(netdbEntryCount(), 1);
    // a host moves with its address
    netdbAddHost("a.example", ip("198.51.100.5"));
    EXPECT_STREQ(netdbLookupHost("a.example")->network, "198.51.100.0");
    // The old network loses the name that moved but keeps b.example, so its entry stays and n is
    // still valid here.
    EXPECT_EQ(n->link_count, 1);
}

TEST_F(NetDb, PurgeDropsTheLeastRecentlyUsed)
{
    // The sixth entry already exceeds netdb_high, yet all six stay until the next add. That add
    // purges down to two entries, h4 and h5, and h6 becomes the third.
    Config.netdb_low = 3;
    Config.netdb_high = 5;
    char host[32], addr[32];
    for (int i = 0; i < 6; i++) {
        snprintf(host, sizeof(host), "h%d.example", i);
        snprintf(addr, sizeof(addr), "10.0.%d.1", i);
        netdbEntry *n = netdbAddHost(host, ip(addr));
        // Use times are set by hand to 1000 through 1005, which makes the order of the purge
        // certain: h0 is the oldest and h5 the newest.
        n->last_use_time = 1000 + i;
    }
    EXPECT_EQ(netdbEntryCount(), 6);
    // the name found last is purged too, and not found again after
    EXPECT_NE(netdbLookupHost("h0.example"), nullptr);
    netdbAddHost("h6.example", ip("10.0.6.1"));
    // the purge goes down to below netdb_low, oldest first
    EXPECT_EQ(netdbEntryCount(), 3);
    EXPECT_EQ(netdbLookupHost("h0.example"), nullptr);
    EXPECT_NE(netdbLookupHost("h5.example"), nullptr);
    EXPECT_NE(netdbLookupHost("h6.example"), nullptr);
}

TEST_F(NetDb, StateFileRoundTrip)
{
    // Both names hang on one network entry, so a single saved line has to bring back both.
    netdbEntry *n = netdbAddHost("a.example", ip("192.0.2.10"));
    netdbAddHost("b.example", ip("192.0.2.11"));
    n->pings_sent = 9;
    n->pings_recv = 7;
    n->rtt = 12.5;
    n->hops = 3.25;
    netdbAddHost("never.example", ip("198.51.100.1"));  // no reply: not saved
    std::string dir = testing::TempDir() + "netdb" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    EXPECT_EQ(netdbSaveStateTo(dir.c_str()), 1);
    EXPECT_NE(access((dir + "/netdb_state").c_str(), R_OK), -1);
    EXPECT_EQ(access((dir + "/netdb_state.new").c_str(), F_OK), -1) << "the temporary file is renamed";
    {
        std::ofstream f(dir + "/netdb_state", std::ios::app);
        f << "198.51.100.0 4 0 1.0 1.0 0 0 zero.example\n";  // nothing received: skipped
        f << "not-a-quad 1 1 1.0 1.0 0 0\n";
        f << "203.0.113.0 1 1 1.0\n";  // fields missing
        // measurements no average or exchange record can hold
        f << "203.0.114.0 1 1 nan 1.0 0 0 nan.example\n";
        f << "203.0.115.0 1 1 1.0 1e300 0 0 huge.example\n";
        f << "203.0.116.0 1 1 -2 1.0 0 0 negative.example\n";
        f << "203.0.117.0 1 1 1.0x 1.0 0 0 trailing.example\n";
        f << "203.0.118.0 3 2 2.0 4.0 0 0 crlf.example\r\n";  // a line end written elsewhere
        f << "203.0.119.0 3 2 2.0 4.0 0 0 unended.example";
    }
    netdbFreeMemory();
    netdbInit();
    EXPECT_EQ(netdbReloadStateFrom(dir.c_str()), 3);
    for (const char *bad : {"zero.example", "nan.example", "huge.example", "negative.example", "trailing.example"})
        EXPECT_EQ(netdbLookupHost(bad), nullptr) << bad;
    EXPECT_NE(netdbLookupHost("crlf.example"), nullptr);
    EXPECT_NE(netdbLookupHost("unended.example"), nullptr);
    netdbEntry *m = netdbLookupHost("b.example");
    ASSERT_NE(m, nullptr);
    // The ping counters come back as 1 and 1, not the 9 and 7 held at the save, while the averages
    // return unchanged.
    EXPECT_EQ(m->pings_sent, 1);
    EXPECT_EQ(m->pings_recv, 1);
    EXPECT_DOUBLE_EQ(m->rtt, 12.5);
    EXPECT_DOUBLE_EQ(m->hops, 3.25);
    EXPECT_EQ(m, netdbLookupHost("a.example"));
    EXPECT_EQ(netdbLookupHost("zero.example"), nullptr);
    unlink((dir + "/netdb_state").c_str());
    rmdir(dir.c_str());
}

// The first cache directory keeps the state: read back by the start, written
// again by the hourly event, which queues itself once more.
TEST_F(NetDb, StateLivesInTheFirstCacheDirectory)
{
    std::string dir = testing::TempDir() + "netdbdir" + std::to_string(getpid());
    std::string other = dir + "-second";
    mkdir(dir.c_str(), 0700);
    mkdir(other.c_str(), 0700);
    CacheDir dirs[2] = {};
    dirs[0].path = const_cast<char *>(dir.c_str());
    dirs[1].path = const_cast<char *>(other.c_str());
    Config.cacheSwap.items = dirs;
    Config.cacheSwap.n_configured = 2;
    {
        std::ofstream f(dir + "/netdb_state");
        // Hops come before rtt in a line: 4.0 and 25.0 here are read back as hops 4 and rtt 25.
        f << "192.0.2.0 3 2 4.0 25.0 0 0 saved.example\n";
    }
    // The queue is renewed before netdbInit, the reverse of SetUp, so that the save it queues
    // survives for eventRun below.
    netdbFreeMemory();
    eventFreeMemory();
    eventSetup();
    netdbInit();
    netdbEntry *n = netdbLookupHost("saved.example");
    ASSERT_NE(n, nullptr) << "state not read back at start";
    EXPECT_DOUBLE_EQ(n->rtt, 25.0);
    EXPECT_DOUBLE_EQ(n->hops, 4.0);

    netdbEntry *m = netdbAddHost("measured.example", ip("198.51.100.7"));
    // An entry without replies is not saved, so one received ping is needed for this host to reach
    // the file.
    m->pings_sent = m->pings_recv = 1;
    m->rtt = 7.0;
    // With the hand-written file gone, its reappearance can only be the work of the save event.
    unlink((dir + "/netdb_state").c_str());
    current_dtime += 4801;  // past the latest the jitter allows
    // Ten passes bound the wait, so a save that does not happen fails the checks below instead of
    // hanging the test.
    for (int i = 0; i < 10 && access((dir + "/netdb_state").c_str(), F_OK) != 0; i++)
        eventRun();
    std::ifstream in(dir + "/netdb_state");
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find("measured.example"), std::string::npos) << saved;
    EXPECT_NE(saved.find("saved.example"), std::string::npos) << saved;
    EXPECT_EQ(access((other + "/netdb_state").c_str(), F_OK), -1) << "only the first directory holds it";
    EXPECT_NE(pageText(eventDump).find("netdbSaveState"), std::string::npos) << "the save is not queued again";

    unlink((dir + "/netdb_state").c_str());
    rmdir(dir.c_str());
    rmdir(other.c_str());
}

TEST_F(NetDb, ExchangeBodyOfThreeRecords)
{
    const char *nets[] = {"192.0.2.1", "198.51.100.1", "203.0.113.1"};
    for (int i = 0; i < 3; i++) {
        netdbEntry *n = netdbAddHost(("h" + std::to_string(i)).c_str(), ip(nets[i]));
        // Rtt is ten times hops in all three entries (10/1, 20/2, 30/3), so the records can be
        // checked in whatever order the exchange emits them.
        n->rtt = 10.0 * (i + 1);
        n->hops = i + 1;
    }
    netdbEntry *far = netdbAddHost("far", ip("10.9.9.9"));
    far->rtt = 60001;  // too far to serve
    netdbAddHost("unmeasured", ip("10.8.8.8"));
    StoreEntry *e = storeCreateEntry("http://x/velko-internal-dynamic/netdb", "netdb", null_request_flags,
                                     METHOD_GET);
    netdbBinaryExchange(e);
    EXPECT_EQ(e->store_status, STORE_OK);
    std::string all(e->mem_obj->inmem_hi, '\0');
    memCopy(&e->mem_obj->data, 0, &all[0], all.size());
    size_t body = all.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    std::string records = all.substr(body + 4);
    // Three records of 15 bytes: far and unmeasured must not add a fourth or fifth.
    ASSERT_EQ(records.size(), 45u);
    int seen = 0;
    for (size_t o = 0; o < 45; o += NETDB_RECORD_SZ) {
        struct in_addr a;
        double rtt, hops;
        ASSERT_EQ(netdbRecordDecode((const unsigned char *)records.data() + o, &a, &rtt, &hops), 1);
        seen += rtt == 10.0 * hops;
    }
    EXPECT_EQ(seen, 3);
    unsigned char bad[NETDB_RECORD_SZ];
    netdbRecordEncode(bad, ip("192.0.2.0"), 1, 1);
    // Byte 5 is a tag inside the record, so overwriting it leaves the length right and only the
    // tag wrong.
    bad[5] = 4;
    struct in_addr a;
    double r, h;
    EXPECT_EQ(netdbRecordDecode(bad, &a, &r, &h), 0) << "tag 4 is corrupt data";
    storeUnlockObject(e);
}

TEST_F(NetDb, ClosestParentIsNoFartherThanWeAre)
{
    peer *near = parent("near.example");
    peer *farp = parent("far.example");
    near->addresses[0] = ip("127.0.0.1");
    near->n_addresses = 1;
    farp->addresses[0] = ip("127.0.0.1");
    farp->n_addresses = 1;
    netdbEntry *n = netdbAddHost("www.example.com", ip("192.0.2.10"));
    request_t *r = request("http://www.example.com/");
    // The farther parent is reported first, so near can reach peers[0] only if the table is
    // sorted.
    netdbUpdatePeer(r, farp, 50, 5);
    netdbUpdatePeer(r, near, 30, 3);
    ASSERT_EQ(n->n_peers, 2);
    EXPECT_STREQ(n->peers[0].peername, "near.example") << "sorted by rtt";
    // Our own rtt of 40 lies between near at 30 and far at 50, so near alone qualifies; at 20
    // neither does.
    n->rtt = 40;
    EXPECT_EQ(netdbClosestParent(r), near);
    n->rtt = 20;
    EXPECT_EQ(netdbClosestParent(r), nullptr) << "every parent is farther than we are";
    requestRelease(r);
}
