// The ICP codec, the query-key ring, and the answers to datagrams handed to
// the receive path from a UDP socket of the test on loopback.
#include "server/icp_v2.h"

#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/client_side.h"
#include "http/stat.h"
#include "http/url.h"
#include "server/neighbors.h"
#include "store/store.h"

#include "tests/unit/manager_page.h"
#include "tests/unit/server/peer_test_env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Builds ICP datagrams byte by byte, so the parser and builder under test are checked against
// bytes they did not make themselves. The fixture resets the globals that steer the answers, then
// opens one socket for the code under test and a plain one that plays the remote side. Tests set
// access rules or a peer first, pass a datagram straight to the receive handler, and read what
// comes back on the plain socket. Configuration, key mode and hit-only time are process-wide, so
// each test starts from SetUp and gives back what it parsed in TearDown.
std::string message(int opcode, int version, const std::string &url, uint32_t reqnum, int length_delta = 0,
                    uint32_t flags = 0)
{
    // A query carries four requester bytes before the URL and other opcodes do not; the closing
    // NUL counts towards the length in both.
    std::string body = (opcode == ICP_QUERY ? std::string(4, '\0') : std::string()) + url + '\0';
    std::string m(20, '\0');
    m[0] = (char)opcode;
    m[1] = (char)version;
    // The delta falsifies just the length field, not the bytes. With a 24-character URL a query is
    // 20 + 4 + 24 + 1 = 49 bytes, and +1 makes it claim 50.
    uint16_t l = htons((uint16_t)(20 + body.size() + length_delta));
    memcpy(&m[2], &l, 2);
    uint32_t n = htonl(reqnum);
    memcpy(&m[4], &n, 4);
    uint32_t f = htonl(flags);
    memcpy(&m[8], &f, 4);
    return m + body;
}

class Icp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peerTestModulesInit(); }
    void SetUp() override
    {
        peerTestStart();
        Config.log_icp_queries = 0;
        // Tests change these two globals, so they are set again here; otherwise the outcome would
        // depend on the order the tests run in.
        neighbors_do_private_keys = 1;
        hit_only_mode_until = 0;
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        fd = comm_open(SOCK_DGRAM, 0, lo, 0, OPEN_NONBLOCKING, 0, "ICP test socket");
        ASSERT_GE(fd, 0);
        client = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(client, (sockaddr *)&a, sizeof(a)), 0);
        socklen_t len = sizeof(from);
        // Binding to port 0 lets the kernel choose, so the address is read back. It then serves as
        // the sender of each datagram, which is what brings the answers to this client.
        getsockname(client, (sockaddr *)&from, &len);
    }
    // The client came from plain socket() and is closed with close(), while fd goes through
    // comm_close(). The descriptor count is checked last, once everything that may hold one is
    // shut down.
    void TearDown() override
    {
        free_acl_access(&Config.icp_access);
        free_acl(&Config.acl);
        free_peer(&Config.cache_peer);
        neighborsFreeMemory();
        eventFreeMemory();
        comm_close(fd);
        close(client);
        peerTestStop();
        EXPECT_EQ(fd_table.Number_FD, 0) << "descriptors left open";
    }

    // Parses config lines as if read from a file. The strtok call eats the directive word and
    // leaves the tokenizer at the arguments for the parser, so no other strtok may come between
    // the two. Each acl is defined before the access line that names it, and the allow line must
    // precede the final deny.
    void allowOnly(const char *src)
    {
        snprintf(buf_, sizeof(buf_), "acl who src %s", src);
        strtok(buf_, w_space);
        parse_acl(&Config.acl);
        snprintf(buf_, sizeof(buf_), "icp_access allow who");
        strtok(buf_, w_space);
        parse_acl_access(&Config.icp_access);
        snprintf(buf_, sizeof(buf_), "acl all src 0.0.0.0/0.0.0.0");
        strtok(buf_, w_space);
        parse_acl(&Config.acl);
        snprintf(buf_, sizeof(buf_), "icp_access deny all");
        strtok(buf_, w_space);
        parse_acl_access(&Config.icp_access);
    }

    // Hands a datagram to the receive path; returns the answer, or "".
    std::string exchange(const std::string &m)
    {
        static char buf[ICP_RECV_BUF + 1];
        memcpy(buf, m.data(), m.size());
        // The handler is called directly, with no event loop. The client does not block, so a
        // datagram that gets no answer makes recv fail and yields the empty string.
        icpHandleDatagram(fd, buf, (int)m.size(), &from);
        char got[4096];
        ssize_t n = recv(client, got, sizeof(got), 0);
        return n > 0 ? std::string(got, (size_t)n) : std::string();
    }

    int fd = -1;
    int client = -1;
    sockaddr_in from{};
    char buf_[BUFSIZ];
};

}  // namespace

TEST_F(Icp, CodecRoundTripAndStrictLengths)
{
    const std::string url = "http://www.example.com/x";
    // The short query is built with an empty URL (25 bytes), cut to 24 to lose its NUL, and its
    // length bytes are rewritten to 0x18, which is 24. The length thus agrees, and the missing URL
    // is what gets reported.
    struct Case {
        std::string bytes;
        int rc;
    } cases[] = {
        {message(ICP_QUERY, 2, url, 5), ICP_PARSE_OK},
        {message(ICP_MISS, 3, url, 5), ICP_PARSE_OK},
        {message(ICP_QUERY, 2, url, 5).substr(0, 19), ICP_PARSE_TOO_SMALL},
        {message(ICP_QUERY, 4, url, 5), ICP_PARSE_BAD_VERSION},
        {message(ICP_QUERY, 2, url, 5, +1), ICP_PARSE_BAD_LENGTH},
        {message(ICP_QUERY, 2, url, 5, -1), ICP_PARSE_BAD_LENGTH},
        // a header and a requester field without room for a URL
        {message(ICP_QUERY, 2, "", 5).substr(0, 24).replace(2, 2, std::string("\0\x18", 2)), ICP_PARSE_SHORT_QUERY},
    };
    for (const Case &c : cases) {
        // The added NUL lies outside the size passed on, so it ends the buffer without counting as
        // part of the message.
        std::string b = c.bytes + '\0';
        icp_common_t h;
        const char *u = nullptr;
        EXPECT_EQ(icpParseMessage(b.data(), c.bytes.size(), &h, &u), c.rc) << c.bytes.size();
        if (c.rc == ICP_PARSE_OK) {
            EXPECT_EQ(url, u);
            EXPECT_EQ(h.reqnum, 5u);
        }
    }
    char *m = icpBuildMessage(ICP_QUERY, ICP_FLAG_SRC_RTT, url.c_str(), 9, 0);
    // The size is given explicitly because the header holds zero bytes: 20 header, 4 requester and
    // 1 NUL make the 25.
    std::string built(m, 25 + url.size());
    xfree(m);
    EXPECT_EQ(built, message(ICP_QUERY, 2, url, 9, 0, ICP_FLAG_SRC_RTT));
}

TEST_F(Icp, KeyRingSlotsAndPublicKeys)
{
    cache_key k1[MD5_DIGEST_CHARS], k2[MD5_DIGEST_CHARS];
    memset(k1, 1, sizeof(k1));
    memset(k2, 2, sizeof(k2));
    int first = icpSetQueryKey(k1);
    EXPECT_EQ(0, memcmp(icpGetQueryKey("http://a/", first), k1, MD5_DIGEST_CHARS));
    // 8192 numbers later the same slot is reused
    int n = first;
    for (int i = 0; i < ICP_KEY_RING; i++)
        n = icpSetQueryKey(k2);
    EXPECT_EQ(n, first + ICP_KEY_RING);
    EXPECT_EQ(0, memcmp(icpGetQueryKey("http://a/", first), k2, MD5_DIGEST_CHARS));
    const cache_key *pub = storeKeyForUrl("http://a/", METHOD_GET);
    cache_key expect[MD5_DIGEST_CHARS];
    // Copied out so that the comparisons do not rely on the returned pointer staying unchanged
    // through later key lookups.
    memcpy(expect, pub, sizeof(expect));
    // Request number 0 yields the public key even while private keys are on. With them off, the
    // number first does too, although its slot was filled with k2.
    EXPECT_EQ(0, memcmp(icpGetQueryKey("http://a/", 0), expect, MD5_DIGEST_CHARS));
    neighbors_do_private_keys = 0;
    EXPECT_EQ(0, memcmp(icpGetQueryKey("http://a/", first), expect, MD5_DIGEST_CHARS));
}

TEST_F(Icp, AnswersToQueries)
{
    allowOnly("127.0.0.1/255.255.255.255");
    const std::string url = "http://www.example.com/x";
    struct Case {
        std::string query;
        int opcode;  // -1: no answer
        std::string url;
    } cases[] = {
        {message(ICP_QUERY, 2, url, 21), ICP_MISS, url},
        {message(ICP_QUERY, 3, url, 22), ICP_MISS, url},
        {message(ICP_QUERY, 2, "http://www.example.com/a b", 23), ICP_ERR, "http://www.example.com/a%20b"},
        {message(ICP_QUERY, 2, "no url", 24), ICP_ERR, "no%20url"},
        {message(ICP_QUERY, 2, url, 25, +1), -1, ""},
        {message(ICP_QUERY, 2, url, 26).substr(0, 19), -1, ""},
        {message(5, 2, url, 27), -1, ""},
        {message(ICP_QUERY, 4, url, 28), -1, ""},
    };
    for (const Case &c : cases) {
        std::string a = exchange(c.query);
        if (c.opcode < 0) {
            EXPECT_EQ(a, "") << c.query.size();
            continue;
        }
        ASSERT_GE(a.size(), 21u);
        EXPECT_EQ((unsigned char)a[0], c.opcode);
        EXPECT_EQ(a[1], 2);
        // The request number comes back unchanged, and the answer is version 2 even to a version 3
        // query. Answers have no requester field, so the URL starts at byte 20.
        EXPECT_EQ(a.substr(4, 4), c.query.substr(4, 4));
        EXPECT_EQ(a.substr(20), c.url + '\0');
    }
    hit_only_mode_until = velko_curtime + 300;
    EXPECT_EQ((unsigned char)exchange(message(ICP_QUERY, 2, url, 30))[0], ICP_MISS_NOFETCH);
}

TEST_F(Icp, DeniedSourcesGetDeniedEvenForBadUrls)
{
    allowOnly("10.9.9.9/255.255.255.255");
    // The second URL contains a space and would earn ICP_ERR from an allowed source; here the
    // denial must win.
    for (const std::string &u : {std::string("http://www.example.com/x"), std::string("http://www.example.com/a b")}) {
        std::string a = exchange(message(ICP_QUERY, 2, u, 40));
        ASSERT_GE(a.size(), 21u);
        EXPECT_EQ((unsigned char)a[0], ICP_DENIED) << u;
    }
}

TEST_F(Icp, OnlyAConfiguredPeerTurnsPrivateKeysOff)
{
    // No peer is configured yet, so this reply with request number 0 must leave private keys on.
    // The same bytes are sent again once the sender is a peer.
    exchange(message(ICP_MISS, 2, "http://a/", 0));
    EXPECT_EQ(neighbors_do_private_keys, 1);
    // The peer's ICP port is the one the kernel gave the client, so the sender matches. Its
    // address is filled in by hand below, with no name lookup.
    snprintf(buf_, sizeof(buf_), "cache_peer 127.0.0.1 parent 3128 %d", ntohs(from.sin_port));
    strtok(buf_, w_space);
    parse_peer(&Config.cache_peer);
    Config.cache_peer->addresses[0].s_addr = htonl(INADDR_LOOPBACK);
    Config.cache_peer->n_addresses = 1;
    exchange(message(ICP_MISS, 2, "http://a/", 0));
    EXPECT_EQ(neighbors_do_private_keys, 0);
}

TEST_F(Icp, TrafficIsCountedAndShownOnTheCounterPages)
{
    // An object rather than plain calls, so the statistics are freed even when an ASSERT leaves
    // the test early.
    struct Stats {
        Stats() { statInit(); }
        ~Stats() { statFreeMemory(); }
    } stats;
    const StatCounterSet &c = statCounter;
    allowOnly("127.0.0.1/255.255.255.255");
    const std::string url = "http://www.example.com/x";
    const std::string query = message(ICP_QUERY, 2, url, 21);
    const std::string answer = exchange(query);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(exchange(message(ICP_HIT, 2, url, 0)), "");  // a reply nobody waits for
    EXPECT_EQ(exchange(query.substr(0, 19)), "");          // too short to count
    EXPECT_EQ(c.icp.pkts_recv, 2u);
    EXPECT_EQ(c.icp.queries_recv, 1u);
    EXPECT_EQ(c.icp.replies_recv, 1u);
    EXPECT_EQ(c.icp.hits_recv, 1u);
    EXPECT_EQ(c.icp.q_kbytes_recv.bytes, query.size());
    // The 49-byte query plus the 45-byte hit, which has no requester field: 94 bytes. The 19-byte
    // fragment adds nothing.
    EXPECT_EQ(c.icp.kbytes_recv.bytes, query.size() + 20 + url.size() + 1);
    EXPECT_EQ(c.icp.pkts_sent, 1u);
    EXPECT_EQ(c.icp.replies_sent, 1u);
    EXPECT_EQ(c.icp.queries_sent, 0u);
    EXPECT_EQ(c.icp.r_kbytes_sent.bytes, answer.size());
    EXPECT_EQ(c.icp.reply_svc_time.bins[0], 1) << "a reply sent at once took no time in the queue";

    // a datagram too big for UDP fails: queued, then dropped at its retry
    char *big = icpBuildMessage(ICP_MISS, 0, ("http://h/" + std::string(65500, 'x')).c_str(), 1, 0);
    // The message is 20 + 9 + 65500 + 1 = 65530 bytes, above the 65507 that a UDP datagram can
    // carry over IPv4.
    EXPECT_LT(icpUdpSend(fd, &from, big, LOG_UDP_MISS, 0), 0);
    EXPECT_EQ(icpQueueLength(), 1);
    // The passes are bounded, so a message stuck in the queue fails the next check instead of
    // hanging the test.
    for (int i = 0; i < 100 && icpQueueLength() > 0; i++)
        comm_select(100);
    EXPECT_EQ(icpQueueLength(), 0);
    EXPECT_EQ(c.icp.replies_queued, 1u);
    EXPECT_EQ(c.icp.replies_dropped, 1u);
    EXPECT_EQ(c.icp.pkts_sent, 1u);

    const std::string counters = managerPageText("counters");
    for (const char *line : {"icp.pkts_sent = 1\n", "icp.pkts_recv = 2\n", "icp.queries_recv = 1\n",
                             "icp.replies_sent = 1\n", "icp.replies_queued = 1\n"})
        EXPECT_NE(counters.find(line), std::string::npos) << line << counters;
    // a minute after the start snapshot (the select pass moved the clock)
    current_time = statMinuteSet(0)->timestamp;
    // Exactly 60 seconds make the rates predictable: 1/60 is 0.016667 and 2/60 is 0.033333. The
    // tick is then called by hand to take the second snapshot.
    current_time.tv_sec += 60;
    statAvgTick(nullptr);
    const std::string averages = managerPageText("5min");
    for (const char *line : {"icp.pkts_sent = 0.016667/sec\n", "icp.pkts_recv = 0.033333/sec\n",
                             "icp.queries_recv = 0.016667/sec\n", "icp.replies_queued = 0.016667/sec\n"})
        EXPECT_NE(averages.find(line), std::string::npos) << line << averages;
}
