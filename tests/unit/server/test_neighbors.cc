// Peer lines, the peer tests and parent choices, liveness, the ICP queries
// of a request and the replies that decide its next hops. Peers are UDP
// sockets of the test on loopback; time is the injectable current time.
#include "server/neighbors.h"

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
#include "core/velkoClass.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/access_log.h"
#include "http/url.h"
#include "server/forward.h"
#include "server/icp_v2.h"
#include "server/peer_select.h"
#include "store/store.h"

#include "tests/unit/server/peer_test_env.h"

#include <arpa/inet.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The far end of a peer: a loopback socket on a port chosen by the kernel, so tests do not collide
// with ports in use. Pass it by reference, since a copy would close the same descriptor twice.
struct UdpPeer {
    int sock = -1;
    unsigned short port = 0;
    UdpPeer()
    {
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(bind(sock, (sockaddr *)&a, sizeof(a)), 0);
        socklen_t len = sizeof(a);
        // The bind asked for port 0; the port really given is known only from here on.
        getsockname(sock, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~UdpPeer() { close(sock); }
    // Datagrams waiting: their opcodes.
    std::vector<int> received()
    {
        std::vector<int> ops;
        char buf[4096];
        ssize_t n;
        // The socket does not block, so recv returns -1 once the queue is empty and the loop ends.
        // The opcode is the first byte of an ICP message.
        while ((n = recv(sock, buf, sizeof(buf), 0)) > 0)
            ops.push_back((unsigned char)buf[0]);
        return ops;
    }
};

// An empty hop list is a valid result, so called is needed to tell it from a selection that has
// not finished.
struct Selected {
    bool called = false;
    std::vector<std::string> hops;  // "host code" or "DIRECT code"
};

// The callback data is a small cbdata block holding a pointer to the test's Selected, hence the
// double indirection. The server list is handed over with the call and is freed here.
void selectDone(FwdServer *servers, void *data)
{
    Selected *s = *(Selected **)data;
    s->called = true;
    for (FwdServer *fs = servers; fs; fs = fs->next)
        s->hops.push_back(std::string(fs->peer ? fs->peer->host + std::string(":") + std::to_string(fs->peer->icp.port)
                                               : "DIRECT") +
                          " " + hier_strings[fs->code]);
    fwdServerListFree(&servers);
}

// Sets up the peer configuration, the ICP socket and the time limits anew for each test, and holds
// the requests and store entries so that TearDown can release them in order.
class Neighbors : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peerTestModulesInit(); }
    void SetUp() override
    {
        peerTestStart();
        cfg_filename = "test.conf";
        config_lineno = 3;
        Config.dead_peer_timeout = 10;
        // Zero means that the wait is worked out from the peers' round-trip times; any other value
        // is used as it stands. The next setting caps the computed wait.
        Config.icp_query_timeout = 0;
        Config.maximum_icp_query_timeout = 2000;
        Config.peer_connect_timeout = 30;
        Config.prefer_direct = 0;
        Config.nonhierarchical_direct = 1;
        Config.query_icmp = 0;
        eventFreeMemory();
        eventSetup();
        neighbors_do_private_keys = 1;
        echo_port = 7;
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        // Queries to the peers leave through this socket, so without it no ping test could work;
        // the ASSERT below stops the test in that case.
        theOutIcpConnection = comm_open(SOCK_DGRAM, 0, lo, 0, OPEN_NONBLOCKING, 0, "ICP test socket");
        ASSERT_GE(theOutIcpConnection, 0);
    }
    void TearDown() override
    {
        for (StoreEntry *e : entries) {
            // Tests may leave an entry waiting for replies. It is taken out of that state before
            // its reference is given up.
            e->ping_status = PING_DONE;
            storeUnlockObject(e);
        }
        entries.clear();
        for (request_t *r : requests)
            requestRelease(r);
        requests.clear();
        free_peer(&Config.cache_peer);
        setNeverDirect(false);
        neighborsFreeMemory();
        eventFreeMemory();
        comm_close(theOutIcpConnection);
        theOutIcpConnection = -1;
        peerTestStop();
        // Checked after everything else has gone, so it also catches a connection probe that
        // outlived its peer. The UdpPeer sockets were opened without comm and are not part of this
        // count.
        EXPECT_EQ(fd_table.Number_FD, 0) << "descriptors left open";
    }

    // Feeds one configuration line to the parser for its keyword. An unknown keyword fails the
    // test.
    void configLine(const char *line)
    {
        snprintf(config_input_line, sizeof(config_input_line), "%s", line);
        // A second copy, because strtok writes into the text it splits, while config_input_line
        // has to keep the whole line.
        snprintf(buf_, sizeof(buf_), "%s", line);
        // Takes the keyword and leaves strtok's hidden position at the first argument. The parsers
        // called below get no text and read on from there, so nothing in between may call strtok.
        char *keyword = strtok(buf_, w_space);
        ASSERT_NE(keyword, nullptr);
        std::string k = keyword;
        if (k == "cache_peer")
            parse_peer(&Config.cache_peer);
        else if (k == "cache_peer_domain")
            parse_peer_domains();
        else if (k == "neighbor_type_domain")
            parse_peer_domain_types();
        else
            FAIL() << line;
    }

    // A parent or sibling at a UDP socket of the test, with its address known.
    peer *addPeer(const char *type, const UdpPeer &u, const char *options = "")
    {
        std::string line = std::string("cache_peer 127.0.0.1 ") + type + " 3128 " + std::to_string(u.port) + " " + options;
        configLine(line.c_str());
        // parse_peer appends to the list, so the new peer is the last one.
        peer *p = Config.cache_peer;
        while (p->next)
            p = p->next;
        // Filled in by hand in place of a name lookup, so the peer can be queried at once.
        p->addresses[0].s_addr = htonl(INADDR_LOOPBACK);
        p->n_addresses = 1;
        p->in_addr.sin_family = AF_INET;
        p->in_addr.sin_addr = p->addresses[0];
        // The ICP port, not the HTTP port 3128: queries go to this address, and replies from the
        // same host are told apart by it.
        p->in_addr.sin_port = htons(p->icp.port);
        return p;
    }

    request_t *request(const char *url, bool hierarchical = true)
    {
        // urlParse takes a writable string, so it gets its own copy and not the literal.
        char *copy = xstrdup(url);
        request_t *r = requestRetain(urlParse(METHOD_GET, copy));
        xfree(copy);
        r->flags.hierarchical = hierarchical;
        r->client_addr = no_addr;
        // The reference taken above is kept until TearDown, so tests may use the pointer freely
        // and must not release it.
        requests.push_back(r);
        return r;
    }

    StoreEntry *entry(const char *url)
    {
        StoreEntry *e = storeCreateEntry(url, url, null_request_flags, METHOD_GET);
        // The entry comes with a reference that TearDown gives back, after the test has finished
        // with its key and mem_obj.
        entries.push_back(e);
        return e;
    }

    // Returns what dump_peer would write to a configuration dump. The dump target is global, so
    // the earlier one is put back before the buffer is released.
    static std::string dumped(peer *head)
    {
        MemBuf mb;
        memBufDefInit(&mb);
        MemBuf *saved = configSetDumpTarget(&mb);
        dump_peer(nullptr, "cache_peer", head);
        configSetDumpTarget(saved);
        std::string s(mb.buf ? mb.buf : "", mb.size);
        memBufClean(&mb);
        return s;
    }

    // An ICP reply from a peer's socket address, as the ICP module hands it on.
    void reply(const UdpPeer &from, int opcode, const cache_key *key, uint32_t flags = 0, uint32_t pad = 0)
    {
        // Fields without an argument here stay zero. The reply is matched by the key passed beside
        // the header and by the sender's address.
        icp_common_t h{};
        h.opcode = (uint8_t)opcode;
        h.version = ICP_VERSION_2;
        h.flags = flags;
        h.pad = pad;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(from.port);
        neighborsUdpAck(key, &h, &a);
    }

    // Moves the clock the round-trip times are measured with, carrying microseconds into seconds:
    // 990000 us plus 40 ms gives one more second and 30000 us. velko_curtime has to follow, or the
    // two clocks would disagree.
    void advanceMsec(int msec)
    {
        long long us = (long long)current_time.tv_usec + msec * 1000LL;
        current_time.tv_sec += (time_t)(us / 1000000);
        current_time.tv_usec = (suseconds_t)(us % 1000000);
        velko_curtime = current_time.tv_sec;
    }

    // Runs peer selection; between the start and the check of the result,
    // during() may deliver replies.
    Selected select(request_t *r, StoreEntry *e, const std::function<void()> &during = [] {})
    {
        // Static, so the type id lasts across calls and is handed back at each registration.
        static int CBDATA_TestSelect = 0;
        CBDATA_TestSelect = cbdataRegisterType(CBDATA_TestSelect, "TestSelect", sizeof(Selected *), nullptr);
        Selected s;
        Selected **data = (Selected **)cbdataAllocate(CBDATA_TestSelect);
        *data = &s;
        peerSelect(r, e, selectDone, data);
        // The selection may already be over here, when no replies have to be waited for. Otherwise
        // replies delivered now are what finishes it.
        during();
        // The result is a local variable, so the data is made invalid before returning; a
        // selection still pending must not write to it later.
        cbdataFree(data);
        return s;
    }

    // Replaces the never_direct rule. It first drops what an earlier call built, so it can be
    // called repeatedly, and with false it only drops.
    void setNeverDirect(bool on)
    {
        // The access list refers to the ACLs, so it is freed before them.
        free_acl_access(&Config.never_direct);
        free_acl(&Config.acl);
        if (!on)
            return;
        // The ACL has to exist before the access line below can name it. As in configLine, strtok
        // consumes the keyword and leaves the rest to the parser.
        snprintf(buf_, sizeof(buf_), "acl all src 0.0.0.0/0.0.0.0");
        strtok(buf_, w_space);
        parse_acl(&Config.acl);
        snprintf(buf_, sizeof(buf_), "never_direct allow all");
        strtok(buf_, w_space);
        parse_acl_access(&Config.never_direct);
    }

    std::vector<StoreEntry *> entries;
    std::vector<request_t *> requests;
    char buf_[BUFSIZ];
};

}  // namespace

// Values outside the limits are corrected, not refused: weight=0 becomes 1 and ttl=500 becomes
// 128. The type word is matched without regard to case.
TEST_F(Neighbors, PeerLineDefaultsAndLimits)
{
    configLine("cache_peer plain.example parent 3128 3130");
    configLine("cache_peer Heavy.Example Neighbour 8080 0 weight=0 ttl=500 proxy-only no-query");
    configLine("cache_peer odd.example cousin 1 2");
    ASSERT_EQ(Config.npeers, 3);
    peer *p = Config.cache_peer;
    EXPECT_EQ(p->type, PEER_PARENT);
    EXPECT_EQ(p->weight, 1);
    EXPECT_EQ(p->icp.version, ICP_VERSION_2);
    // A new peer starts with the full count, so it is taken as reachable until connects have
    // failed.
    EXPECT_EQ(p->tcp_up, PEER_TCP_MAGIC_COUNT);
    EXPECT_EQ(p->test_fd, -1);
    EXPECT_FALSE(p->options.proxy_only || p->options.no_query || p->options.default_parent);
    peer *q = p->next;
    EXPECT_EQ(q->type, PEER_SIBLING);
    EXPECT_EQ(q->weight, 1);
    EXPECT_EQ(q->mcast.ttl, 128);
    EXPECT_TRUE(q->options.proxy_only && q->options.no_query);
    EXPECT_EQ(q->next->type, PEER_SIBLING);  // an unknown word counts as sibling
    // Found although the line spells it Heavy.Example, so host names compare without case.
    EXPECT_EQ(peerFindByName("heavy.example"), q);
}

TEST_F(Neighbors, DumpMasksTheLoginPasswordAndListsDomains)
{
    // %65 is the letter e, so the stored login is joe:secret. The dump must show neither that form
    // nor any other of the password.
    configLine("cache_peer p.example parent 3128 3130 login=joe:s%65cret default");
    configLine("cache_peer_domain p.example .example.com,!www.example.com");
    configLine("neighbor_type_domain p.example sibling .example.net");
    peer *p = Config.cache_peer;
    EXPECT_STREQ(p->login, "joe:secret");
    std::string text = dumped(Config.cache_peer);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // Options come out in the dump's own order: default stands before login although the line had
    // them the other way round.
    EXPECT_NE(text.find("cache_peer p.example parent 3128 3130 default login=joe:***\n"), std::string::npos) << text;
    // The comma-separated list becomes one line for each domain, with the exclamation mark kept.
    EXPECT_NE(text.find("cache_peer_domain p.example .example.com\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cache_peer_domain p.example !www.example.com\n"), std::string::npos) << text;
    EXPECT_NE(text.find("neighbor_type_domain p.example sibling .example.net\n"), std::string::npos) << text;
    // the same mask on the server_list page
    MemBuf mb;
    memBufDefInit(&mb);
    Packer pk;
    packerBindMemBuf(&pk, &mb);
    neighborDumpPeersTo(&pk, Config.cache_peer);
    packerRelease(&pk);
    std::string page(mb.buf, mb.size);
    memBufClean(&mb);
    EXPECT_EQ(page.find("secret"), std::string::npos) << page;
    EXPECT_NE(page.find("Parent     : p.example/3128/3130\n"), std::string::npos) << page;
    EXPECT_NE(page.find("DOMAIN LIST: .example.com !www.example.com \n"), std::string::npos) << page;
    // counts of a long run, whole
    p->stats.pings_sent = 6000000000LL;
    // Both counts exceed a signed 32-bit integer, and 6000000000 an unsigned one too, so a narrow
    // counter or format would show. 3000000000 of 6000000000 sent is 50%, and as hits it is all of
    // those acknowledged, 100%.
    p->stats.pings_acked = 3000000000LL;
    p->icp.counts[ICP_HIT] = 3000000000LL;
    memBufDefInit(&mb);
    packerBindMemBuf(&pk, &mb);
    neighborDumpPeersTo(&pk, Config.cache_peer);
    packerRelease(&pk);
    page.assign(mb.buf, mb.size);
    memBufClean(&mb);
    EXPECT_NE(page.find("PINGS SENT : 6000000000\n"), std::string::npos) << page;
    EXPECT_NE(page.find("PINGS ACKED: 3000000000  50%\n"), std::string::npos) << page;
    EXPECT_NE(page.find(" : 3000000000 100%\n"), std::string::npos) << page;
}

// The domains are tried in order and the first that matches decides. With a single domain, a host
// that does not match gets the opposite: refused after .example.com, allowed after !.example.com.
TEST_F(Neighbors, DomainListsAndTypesDecidePerRequest)
{
    struct Case {
        const char *domains;  // cache_peer_domain arguments, or ""
        const char *url;
        bool allowed;
    } cases[] = {
        {"", "http://any.example.org/", true},
        {".example.com", "http://www.example.com/", true},
        {".example.com", "http://www.example.org/", false},
        {"!.example.com", "http://www.example.com/", false},
        {"!.example.com", "http://www.example.org/", true},
        {".example.com !www.example.com", "http://www.example.com/", true},  // the first match decides
        {"!www.example.com .example.com", "http://www.example.com/", false},
        {"!www.example.com .example.com", "http://ftp.example.com/", true},
    };
    for (const Case &c : cases) {
        // A fresh peer for each case, because domain lines add to the list a peer already has.
        free_peer(&Config.cache_peer);
        configLine("cache_peer p.example parent 3128 3130");
        if (*c.domains)
            configLine((std::string("cache_peer_domain p.example ") + c.domains).c_str());
        EXPECT_EQ(peerAllowedToUse(Config.cache_peer, request(c.url)), c.allowed) << c.domains << " " << c.url;
    }
    configLine("neighbor_type_domain p.example sibling .example.net");
    request_t *r = request("http://www.example.net/");
    // The configured type is parent; the domain rule changes it for this request alone and not in
    // the peer.
    EXPECT_EQ(neighborType(Config.cache_peer, r), PEER_SIBLING);
    EXPECT_EQ(neighborType(Config.cache_peer, request("http://www.example.com/")), PEER_PARENT);
    // a sibling is never used for a no-cache request
    r->flags.nocache = 1;
    EXPECT_FALSE(peerAllowedToUse(Config.cache_peer, r));
}

// The peer with the lowest count is taken and its count goes up. From 0 and 0 the choice is pb,
// then pa at 0 against 1, then pb again at 1 and 1.
TEST_F(Neighbors, RoundRobinParentsAlternateAndAgeOut)
{
    UdpPeer a, b;
    peer *pa = addPeer("parent", a, "round-robin");
    peer *pb = addPeer("parent", b, "round-robin");
    request_t *r = request("http://www.example.com/");
    std::vector<peer *> got;
    for (int i = 0; i < 4; i++)
        got.push_back(getRoundRobinParent(r));
    // equal counts: the later one first
    EXPECT_EQ(got, (std::vector<peer *>{pb, pa, pb, pa}));
    pa->rr_count = 7;
    pb->rr_count = 5;
    // Two rounds over both peers bring 7 and 5 down to 0, so an old lead does not steer the choice
    // for long.
    peerClearRR(pa);
    peerClearRR(pb);
    peerClearRR(pa);
    peerClearRR(pb);
    EXPECT_EQ(pa->rr_count, 0);
    EXPECT_EQ(pb->rr_count, 0);
}

TEST_F(Neighbors, TenFailedConnectsMarkAPeerDeadAndASuccessRevives)
{
    UdpPeer a;
    peer *p = addPeer("parent", a);
    request_t *r = request("http://www.example.com/");
    // One failure short of the limit: the peer still counts as usable. The next failure brings
    // tcp_up to 0.
    for (int i = 0; i < PEER_TCP_MAGIC_COUNT - 1; i++)
        peerConnectFailed(p);
    EXPECT_TRUE(peerHTTPOkay(p, r));
    peerConnectFailed(p);
    EXPECT_EQ(p->tcp_up, 0);
    EXPECT_EQ(p->stats.logged_state, PEER_DEAD);
    updateCurrentTime();
    // Puts the last probe 5 seconds back, so that a new one is due when the peer is next checked.
    p->stats.last_connect_probe = velko_curtime - 5;
    EXPECT_FALSE(peerHTTPOkay(p, r));
    // being down started a probe, at most one at a time
    EXPECT_GE(p->test_fd, 0);
    int probe = p->test_fd;
    EXPECT_FALSE(neighborUp(p));
    // Asking again while the probe is open must reuse it; a second descriptor would replace the
    // first in test_fd and leak it.
    EXPECT_EQ(p->test_fd, probe);
    comm_close(probe);
    // Closing the descriptor also resets the field, which is what allows a later probe.
    EXPECT_EQ(p->test_fd, -1);
    peerConnectSucceeded(p);
    // A single success restores the whole count, not just one step of it.
    EXPECT_EQ(p->tcp_up, PEER_TCP_MAGIC_COUNT);
    EXPECT_EQ(p->stats.logged_state, PEER_ALIVE);
    EXPECT_TRUE(peerHTTPOkay(p, r));
}

TEST_F(Neighbors, QueriesRotateAndTheWaitFollowsTheParents)
{
    UdpPeer a, b, echo;
    peer *pa = addPeer("parent", a);
    peer *pb = addPeer("parent", b);
    // Set before the peer is added and pinged, so that the peer's ICP port equals the echo port
    // and it is treated as an echo host.
    echo_port = echo.port;
    peer *pe = addPeer("parent", echo);
    pa->stats.rtt = 100;
    pb->stats.rtt = 300;
    pe->stats.rtt = 200;
    request_t *r = request("http://www.example.com/");
    int exprep = 0, timeout = 0;
    StoreEntry *e = entry("http://www.example.com/");
    // The reply callback does nothing, since only the sending side is tested here. The results are
    // the number of queries sent, the replies to expect and the wait in milliseconds.
    int n = neighborsUdpPing(r, e, [](void *, int, int, void *, void *) {}, nullptr, &exprep, &timeout);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(exprep, 3);
    // Twice the mean round trip of the parents: 600 / 3 is 200, doubled 400 ms. That is below the
    // cap of 2000.
    EXPECT_EQ(timeout, 2 * (100 + 300 + 200) / 3);
    EXPECT_EQ(a.received(), std::vector<int>{ICP_QUERY});
    EXPECT_EQ(echo.received(), std::vector<int>{ICP_DECHO});  // never a query to the echo port
    // a peer that is down is asked but not waited for
    pb->stats.probe_start = velko_curtime - 60;
    pb->stats.last_query = velko_curtime;
    Config.maximum_icp_query_timeout = 250;
    n = neighborsUdpPing(r, entry("http://www.example.com/2"), [](void *, int, int, void *, void *) {}, nullptr,
                         &exprep, &timeout);
    EXPECT_EQ(n, 2);  // last queried just now and down: not pinged
    EXPECT_EQ(exprep, 2);
    // Twice the mean of 100 and 200 would be 300, which the maximum of 250 cuts.
    EXPECT_EQ(timeout, 250);
    Config.icp_query_timeout = 777;
    neighborsUdpPing(r, entry("http://www.example.com/3"), [](void *, int, int, void *, void *) {}, nullptr, &exprep,
                     &timeout);
    // A configured wait is used as it is, even above the maximum of 250 still in force.
    EXPECT_EQ(timeout, 777);
}

TEST_F(Neighbors, LateRepliesAndNonPeersAreCountedNotUsed)
{
    UdpPeer a, stranger;
    peer *p = addPeer("parent", a);
    StoreEntry *e = entry("http://www.example.com/");
    // Points into the entry, so it is valid only while the entry is held.
    const cache_key *key = (const cache_key *)e->hash.key;
    // nobody waits for it: late
    reply(a, ICP_MISS, key);
    EXPECT_EQ(p->stats.ignored_replies, 1);
    // A late reply is ignored for the choice but still counts as an acknowledged ping.
    EXPECT_EQ(p->stats.pings_acked, 1);
    EXPECT_EQ(NLateReplies, 1);
    int calls = 0;
    // Puts the entry by hand into the state a ping round would leave: waiting, with a callback and
    // its data. Without that a reply counts as late.
    e->ping_status = PING_WAITING;
    e->mem_obj->ping_reply_callback = [](void *, int, int, void *, void *data) { ++*(int *)data; };
    e->mem_obj->ircb_data = &calls;
    for (int i = 0; i < 100; i++)
        reply(stranger, ICP_MISS, key);
    EXPECT_EQ(calls, 0);
    // A hundred replies from one address share one record. ASSERT, because the lines below read
    // through the list head.
    ASSERT_EQ(nonPeerCount(), 1);
    EXPECT_EQ(non_peers->stats.ignored_replies, 100);
    EXPECT_EQ(non_peers->icp.counts[ICP_MISS], 100);
    // a miss-no-fetch reaches the handler even from a non-peer
    reply(stranger, ICP_MISS_NOFETCH, key);
    reply(a, ICP_HIT, key);
    // One call for the miss-no-fetch of the stranger and one for the hit of the peer; the hundred
    // plain misses added none.
    EXPECT_EQ(calls, 2);
}

// Removal needs more than 100 acknowledged replies as well as a very high share of denials. 96 of
// 100 and 97 of 101 are both about 96%, so it is the number of replies that makes the difference.
TEST_F(Neighbors, APeerThatDeniesAlmostEverythingIsRemoved)
{
    UdpPeer a, b;
    peer *pa = addPeer("parent", a);
    addPeer("parent", b);
    StoreEntry *e = entry("http://www.example.com/");
    e->ping_status = PING_WAITING;
    e->mem_obj->ping_reply_callback = [](void *, int, int, void *, void *) {};
    const cache_key *key = (const cache_key *)e->hash.key;
    for (int i = 0; i < 4; i++)
        reply(a, ICP_MISS, key);
    for (int i = 0; i < 96; i++)
        reply(a, ICP_DENIED, key);
    // 100 acknowledged: too few to judge
    EXPECT_EQ(Config.npeers, 2);
    // The last look into pa. Once it is removed, only the pointer value may be compared.
    EXPECT_EQ(pa->stats.pings_acked, 100);
    reply(a, ICP_DENIED, key);  // 97 of 101
    EXPECT_EQ(Config.npeers, 1);
    EXPECT_NE(Config.cache_peer, pa);
}

TEST_F(Neighbors, SelectionOrdersHopsByTheDecision)
{
    UdpPeer a, b;
    // With no-query on both parents there are no replies to wait for, so the selection ends inside
    // select() without a store entry.
    addPeer("parent", a, "no-query");
    addPeer("parent", b, "no-query default");
    const std::string A = "127.0.0.1:" + std::to_string(a.port), B = "127.0.0.1:" + std::to_string(b.port);
    struct Case {
        int prefer_direct;
        bool hierarchical;
        bool never_direct;
        // The expected order of hops. A hierarchical request tries the parent before going direct,
        // prefer_direct turns that round, and a request that is not hierarchical goes direct only.
        std::vector<std::string> hops;
    } cases[] = {
        {0, true, false, {B + " DEFAULT_PARENT", "DIRECT DIRECT"}},
        {1, true, false, {"DIRECT DIRECT", B + " DEFAULT_PARENT"}},
        {0, false, false, {"DIRECT DIRECT"}},
        // a default parent that is usable comes first, among all, and last
        {0, true, true, {B + " DEFAULT_PARENT", A + " ANY_PARENT", B + " ANY_PARENT", B + " DEFAULT_PARENT"}},
    };
    for (const Case &c : cases) {
        Config.prefer_direct = c.prefer_direct;
        // Called in every pass, also with false, so that the rule of one case does not carry over
        // into the next.
        setNeverDirect(c.never_direct);
        Selected s = select(request("http://www.example.com/", c.hierarchical), nullptr);
        EXPECT_TRUE(s.called);
        EXPECT_EQ(s.hops, c.hops) << c.prefer_direct << c.hierarchical << c.never_direct;
    }
    // never_direct with no usable parent: nothing to try
    free_peer(&Config.cache_peer);
    setNeverDirect(true);
    Selected s = select(request("http://www.example.com/"), nullptr);
    // The callback is still run when there is nowhere to go, with an empty list; a caller can rely
    // on being told.
    EXPECT_TRUE(s.called);
    EXPECT_TRUE(s.hops.empty());
}

// The round trip is divided by the weight before parents are compared. The first answers after 40
// ms, the second after 60 ms with weight 2, which makes 30, so the slower one wins.
TEST_F(Neighbors, TheWeightedFirstParentMissWins)
{
    UdpPeer a, b;
    addPeer("parent", a);
    addPeer("parent", b, "weight=2");
    const std::string B = "127.0.0.1:" + std::to_string(b.port);
    request_t *r = request("http://www.example.com/");
    StoreEntry *e = entry("http://www.example.com/");
    Selected s = select(r, e, [&] {
        // The queries have gone out and the selection is waiting; its result depends on the
        // replies delivered below.
        EXPECT_EQ(e->ping_status, PING_WAITING);
        // 40 ms for the first, 60 ms (30 weighted) for the second
        advanceMsec(40);
        reply(a, ICP_MISS, (const cache_key *)e->hash.key);
        // Adds to the 40 ms already passed, so the second parent's reply comes 60 ms after the
        // query.
        advanceMsec(20);
        reply(b, ICP_MISS, (const cache_key *)e->hash.key);
    });
    // Both expected replies have arrived, which ends the wait without the timeout having to run.
    EXPECT_TRUE(s.called);
    ASSERT_FALSE(s.hops.empty());
    EXPECT_EQ(s.hops[0], B + " FIRST_PARENT_MISS");
    EXPECT_EQ(r->hier.ping.n_recv, 2);
    EXPECT_EQ(r->hier.ping.w_rtt, 30);
    // a reply after the choice is late
    reply(a, ICP_HIT, (const cache_key *)e->hash.key);
    EXPECT_EQ(NLateReplies, 1);
}

// A hit settles the choice even though the parent has not answered. Only one of the two expected
// replies is delivered, and the selection is finished all the same.
TEST_F(Neighbors, ASiblingHitEndsTheWaitAtOnce)
{
    UdpPeer a, b;
    addPeer("sibling", a);
    addPeer("parent", b);
    const std::string A = "127.0.0.1:" + std::to_string(a.port);
    StoreEntry *e = entry("http://www.example.com/");
    Selected s = select(request("http://www.example.com/"), e,
                        [&] { reply(a, ICP_HIT, (const cache_key *)e->hash.key); });
    EXPECT_TRUE(s.called);
    // ASSERT, because the next line reads the first hop.
    ASSERT_FALSE(s.hops.empty());
    EXPECT_EQ(s.hops[0], A + " SIBLING_HIT");
}
