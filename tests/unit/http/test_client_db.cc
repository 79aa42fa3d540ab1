// The client database: counts per address, the ICP cut-off of a neighbour
// nearly all of whose queries are denied, the collection of idle records on
// the event queue (on the test's own clock), and the page.

#include "http/client_db.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "http/stat.h"
#include "http/url.h"
#include "tests/unit/page_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

in_addr ip(const char *t)
{
    in_addr a;
    inet_pton(AF_INET, t, &a);
    return a;
}

unsigned long long total(const kb_t &k)
{
    return k.kb * 1024 + k.bytes;
}

struct ClientDb : ::testing::Test {
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        eventSetup();
    }
    void SetUp() override
    {
        Config.client_db = 1;
        Config.log_fqdn = 0;
        velko_curtime = 1000000;
        current_dtime = 1000000.0;
        clientdbSetup();
    }
    void TearDown() override
    {
        clientdbFreeMemory();
        eventFreeMemory();
    }
    // Runs the event queue for the given seconds of its clock; the ages
    // the sweep sees are taken at now, which stands still meanwhile.
    static void runFor(double seconds, time_t now)
    {
        velko_curtime = now;
        const double end = current_dtime.load() + seconds;
        while (current_dtime < end) {
            current_dtime = current_dtime.load() + 0.05;
            eventRun();
        }
    }
    static void icp(const char *addr, int n, int log_type)
    {
        for (int k = 0; k < n; k++)
            clientdbUpdate(ip(addr), log_type, PROTO_ICP, 40);
    }
};

TEST_F(ClientDb, CountsByProtocolAndResult)
{
    clientdbUpdate(ip("10.0.0.1"), LOG_TCP_HIT, PROTO_HTTP, 1500);
    clientdbUpdate(ip("10.0.0.1"), LOG_TCP_MISS, PROTO_HTTP, 600);
    clientdbUpdate(ip("10.0.0.1"), LOG_UDP_HIT, PROTO_ICP, 40);
    const ClientInfo *c = clientdbFind(ip("10.0.0.1"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Http.n_requests, 2);
    EXPECT_EQ(c->Http.result_hist[LOG_TCP_HIT], 1);
    EXPECT_EQ(total(c->Http.kbytes_out), 2100u);
    EXPECT_EQ(total(c->Http.hit_kbytes_out), 1500u);
    EXPECT_EQ(c->Icp.n_requests, 1);
    EXPECT_EQ(total(c->Icp.hit_kbytes_out), 40u);
    EXPECT_EQ(c->last_seen, velko_curtime.load());
    EXPECT_EQ(statCounter.client_http.clients, 1);

    EXPECT_EQ(clientdbConnections(ip("10.0.0.2"), 1), 1);
    EXPECT_EQ(clientdbConnections(ip("10.0.0.2"), 1), 2);
    EXPECT_EQ(clientdbConnections(ip("10.0.0.2"), 0), 2);
    EXPECT_EQ(clientdbConnections(ip("10.0.0.2"), -1), 1);
    // a connection counted out that was never counted in (the database
    // switched on by a reconfiguration meanwhile) leaves none, not -1
    EXPECT_EQ(clientdbConnections(ip("10.0.0.3"), -1), 0);
    EXPECT_EQ(clientdbConnections(ip("10.0.0.3"), 1), 1);

    // switched off: nothing counts and nothing is made, but a connection
    // counted in before is still counted out
    Config.client_db = 0;
    EXPECT_EQ(clientdbConnections(ip("10.0.0.2"), 0), 0);
    EXPECT_EQ(clientdbConnections(ip("10.0.0.2"), -1), 0);
    EXPECT_EQ(clientdbConnections(ip("10.0.0.2"), 1), 0);
    clientdbUpdate(ip("10.0.0.9"), LOG_TCP_HIT, PROTO_HTTP, 1);
    EXPECT_EQ(clientdbFind(ip("10.0.0.9")), nullptr);
    EXPECT_EQ(clientdbConnections(ip("10.0.0.9"), 1), 0);
    EXPECT_EQ(clientdbFind(ip("10.0.0.9")), nullptr);
    Config.client_db = 1;
    EXPECT_EQ(clientdbConnections(ip("10.0.0.2"), 0), 0);
}

TEST_F(ClientDb, IcpCutOff)
{
    struct {
        const char *addr;
        int queries;
        int denied;
        bool cut;
    } cases[] = {
        {"192.0.2.1", 150, 143, true},  // 95.3 %
        {"192.0.2.2", 150, 142, false},
        {"192.0.2.3", 20, 20, false},   // fewer than 150 count as 150
        {"192.0.2.4", 1000, 960, true},
        {"192.0.2.5", 0, 0, false},
    };
    for (const auto &c : cases) {
        icp(c.addr, c.queries - c.denied, LOG_UDP_MISS);
        icp(c.addr, c.denied, LOG_UDP_DENIED);
        EXPECT_EQ(clientdbIcpDenialCheck(ip(c.addr)) != 0, c.cut) << c.addr;
    }
    EXPECT_FALSE(clientdbIcpDenialCheck(ip("198.51.100.1")));  // no record

    // cut off for an hour whatever comes meanwhile
    velko_curtime += 3599;
    icp("192.0.2.1", 500, LOG_UDP_MISS);
    EXPECT_TRUE(clientdbIcpDenialCheck(ip("192.0.2.1")));
    // then only what came since the cut-off counts
    velko_curtime += 1;
    EXPECT_FALSE(clientdbIcpDenialCheck(ip("192.0.2.1")));
    icp("192.0.2.4", 200, LOG_UDP_DENIED);
    velko_curtime += 3600;
    EXPECT_TRUE(clientdbIcpDenialCheck(ip("192.0.2.4")));

    Config.client_db = 0;
    EXPECT_FALSE(clientdbIcpDenialCheck(ip("192.0.2.4")));
}

TEST_F(ClientDb, IdleRecordsAreCollected)
{
    struct {
        const char *addr;
        int http;
        int age;  // seconds since last seen when the sweep runs
        int connections;
        bool stays;
    } cases[] = {
        {"10.1.0.1", 1, 61, 0, false},     // seen once a minute ago
        {"10.1.0.2", 2, 120, 0, true},     // twice, two minutes ago
        {"10.1.0.3", 2, 301, 0, false},
        {"10.1.0.4", 11, 4 * 3600 - 10, 0, true},
        {"10.1.0.5", 101, 24 * 3600 - 10, 0, true},
        {"10.1.0.6", 101, 24 * 3600 + 10, 0, false},
        {"10.1.0.7", 1, 30, 0, true},      // under a minute
        {"10.1.0.8", 1, 61, 1, true},      // a connection still open
    };
    // the first record schedules a sweep 90 s on; each record's last sight
    // is set so that its age is right when the sweep runs then
    const time_t sweep_at = velko_curtime.load() + 90;
    for (const auto &c : cases) {
        for (int k = 0; k < c.http; k++)
            clientdbUpdate(ip(c.addr), LOG_TCP_MISS, PROTO_HTTP, 100);
        if (c.connections)
            clientdbConnections(ip(c.addr), c.connections);
        clientdbFind(ip(c.addr))->last_seen = sweep_at - c.age;
    }
    runFor(89, sweep_at);
    EXPECT_EQ(clientdbCount(), (int)std::size(cases));  // not yet
    runFor(1 + 467 * 0.15 + 5, sweep_at);
    for (const auto &c : cases)
        EXPECT_EQ(clientdbFind(ip(c.addr)) != nullptr, c.stays) << c.addr;
    EXPECT_EQ(statCounter.client_http.clients, clientdbCount());
}

// The record found last is kept at hand; once collected it is gone, and
// the address's next request starts a new one.
TEST_F(ClientDb, CollectedRecordFoundLastIsGone)
{
    const time_t sweep_at = velko_curtime.load() + 90;
    clientdbUpdate(ip("10.2.0.1"), LOG_TCP_MISS, PROTO_HTTP, 100);
    clientdbUpdate(ip("10.2.0.2"), LOG_TCP_MISS, PROTO_HTTP, 100);
    clientdbUpdate(ip("10.2.0.2"), LOG_TCP_MISS, PROTO_HTTP, 100);
    clientdbFind(ip("10.2.0.2"))->last_seen = sweep_at - 30;
    clientdbFind(ip("10.2.0.1"))->last_seen = sweep_at - 61;
    runFor(90 + 467 * 0.15 + 5, sweep_at);
    EXPECT_EQ(clientdbFind(ip("10.2.0.1")), nullptr);
    EXPECT_EQ(clientdbCount(), 1);
    clientdbUpdate(ip("10.2.0.1"), LOG_TCP_HIT, PROTO_HTTP, 10);
    const ClientInfo *c = clientdbFind(ip("10.2.0.1"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Http.n_requests, 1);
    EXPECT_EQ(clientdbFind(ip("10.2.0.2"))->Http.n_requests, 2);
    // emptied whole, the table forgets it too
    clientdbFreeMemory();
    clientdbSetup();
    EXPECT_EQ(clientdbFind(ip("10.2.0.1")), nullptr);
}

TEST_F(ClientDb, Page)
{
    clientdbUpdate(ip("10.0.0.1"), LOG_TCP_HIT, PROTO_HTTP, 1);
    clientdbUpdate(ip("10.0.0.1"), LOG_TCP_HIT, PROTO_HTTP, 1);
    clientdbUpdate(ip("10.0.0.1"), LOG_TCP_MISS, PROTO_HTTP, 1);
    clientdbUpdate(ip("10.0.0.1"), LOG_UDP_MISS, PROTO_ICP, 1);
    clientdbConnections(ip("10.0.0.1"), 2);
    EXPECT_EQ(pageText(clientdbDump),
              "Cache Clients:\n"
              "Address: 10.0.0.1\n"
              "Name: 10.0.0.1\n"
              "Currently established connections: 2\n"
              "    ICP Requests 1\n"
              "        UDP_MISS                   1 100%\n"
              "    HTTP Requests 3\n"
              "        TCP_HIT                    2  67%\n"
              "        TCP_MISS                   1  33%\n"
              "\n"
              "TOTALS\n"
              "ICP : 1 Queries, 0 Hits (  0%)\n"
              "HTTP: 3 Requests, 2 Hits ( 67%)\n"
              "Connections: 2\n");
}

}  // namespace
