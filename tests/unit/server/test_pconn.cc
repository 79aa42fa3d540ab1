/*
 * Exercises the pool of idle server connections, and the histograms of requests per connection,
 * over real socket pairs. One end of a pair is registered in fd_table and the other stays with the
 * fixture, so a test can close it or write to it as a server would. A connection enters the pool
 * under its host and port, and leaves it when it is taken or when its idle handlers see data, a
 * close or a timeout. Once taken it belongs to the test, which must close it before teardown
 * checks that no descriptor is left.
 */
#include "server/pconn.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/velkoClass.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct PconnFixture : ::testing::Test {
    std::vector<int> peers;  // the far ends, raw sockets
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        commSetup();
    }
    void SetUp() override
    {
        commSelectSetup();
        updateCurrentTime();
        shutting_down = 0;
        Config.pconn_timeout = 120;
        pconnSetup();
    }
    void TearDown() override
    {
        // The pool is freed first and the descriptor count checked last, so a connection that a
        // test took but did not close shows up as a leak.
        pconnFreeMemory();
        for (int s : peers)
            close(s);
        shutting_down = 0;
        EXPECT_EQ(fd_table.Number_FD, 0);
    }
    // A descriptor of the table whose far end we keep.
    int serverConn()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        int fd = -1;
        EXPECT_EQ(fd_table.open(&fd, sv[0], FD_SOCKET, "server"), 0);
        peers.push_back(sv[1]);
        return fd;
    }
    static bool isOpen(int fd) { return fd_table[fd].isOpen(); }
    static std::string page()
    {
        MemBuf mb;
        memBufInit(&mb, 4096, 1 << 20);
        Packer p;
        packerBindMemBuf(&p, &mb);
        pconnHistPack(&p);
        packerRelease(&p);
        std::string s(mb.buf, mb.size);
        memBufClean(&mb);
        return s;
    }
};

TEST_F(PconnFixture, PortIsPartOfTheKey)
{
    int a = serverConn(), b = serverConn();
    pconnPush(a, "origin.test", 80);
    pconnPush(b, "origin.test", 8080);
    EXPECT_EQ(pconnCount("origin.test", 80), 1);
    EXPECT_EQ(pconnTake("origin.test", 81), -1);
    EXPECT_EQ(pconnTake("Origin.test", 80), -1) << "keys compare case-sensitively";
    EXPECT_EQ(pconnTake("origin.test", 8080), b);
    EXPECT_EQ(pconnTake("origin.test", 8080), -1);
    EXPECT_EQ(pconnTake("origin.test", 80), a);
    // a taken descriptor is the caller's: no idle handlers left on it
    EXPECT_EQ(fd_table[a].read_handler, nullptr);
    EXPECT_EQ(fd_table[a].timeout_handler, nullptr);
    EXPECT_EQ(fd_table[a].timeout, 0);
    comm_close(a);
    comm_close(b);
}

// Keys asked for in a row that differ by one byte, the port or the length
// of the host never find another key's connection.
TEST_F(PconnFixture, KeysInARowAreTheirOwn)
{
    const std::string longHost(400, 'h');  // longer than a key holds: cut as before
    // Near misses on purpose: for "origin.test" with port 8 and "origin.test.8" with port 0, a key
    // that merely joined host and port could come out the same.
    const struct {
        const char *host;
        unsigned short port;
    } keys[] = {
        {"origin.test", 80}, {"origin.tes", 80},  {"origin.testx", 80}, {"origin.test", 8},
        {"origin.test", 800}, {"origin.tesT", 80}, {"origin.test.8", 0}, {"o", 80},
        {longHost.c_str(), 80},
    };
    std::vector<int> fds;
    for (const auto &k : keys) {
        fds.push_back(serverConn());
        pconnPush(fds.back(), k.host, k.port);
    }
    // The first round takes each connection; the second asks for the same keys again and must get
    // -1, not a remembered entry.
    for (size_t round = 0; round < 2; round++) {
        for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); i++) {
            SCOPED_TRACE(std::string(keys[i].host).substr(0, 20) + ":" + std::to_string(keys[i].port));
            EXPECT_EQ(pconnCount(keys[i].host, keys[i].port), round == 0 ? 1 : 0);
            const int fd = pconnTake(keys[i].host, keys[i].port);
            EXPECT_EQ(fd, round == 0 ? fds[i] : -1);
            if (fd >= 0)
                comm_close(fd);
        }
    }
}

TEST_F(PconnFixture, NineConnectionsGrowTheArrayAndComeBackNewestFirst)
{
    std::vector<int> fds;
    for (int i = 0; i < 9; i++) {
        fds.push_back(serverConn());
        pconnPush(fds.back(), "h", 80);
    }
    EXPECT_EQ(pconnCount("h", 80), 9);
    // The pool gives back the last one pushed first, so the index runs from 8 down; the ninth take
    // empties the pool and deletes the entry.
    for (int i = 8; i >= 0; i--) {
        int fd = pconnTake("h", 80);
        ASSERT_EQ(fd, fds[i]);
        EXPECT_TRUE(isOpen(fd));
        comm_close(fd);
    }
    EXPECT_EQ(pconnCount("h", 80), 0);
    EXPECT_EQ(pconnTake("h", 80), -1);
    // the deleted entry is built afresh by the next push
    int again = serverConn();
    pconnPush(again, "h", 80);
    EXPECT_EQ(pconnTake("h", 80), again);
    comm_close(again);
}

TEST_F(PconnFixture, ServerCloseOrDataDropsTheIdleConnection)
{
    int closing = serverConn();
    size_t closing_peer = peers.size() - 1;
    int talking = serverConn();
    int quiet = serverConn();
    pconnPush(closing, "h", 80);
    pconnPush(talking, "h", 80);
    pconnPush(quiet, "h", 80);
    close(peers[closing_peer]);
    // Marking the far end as closed keeps TearDown from closing that number again, by then perhaps
    // another open descriptor.
    peers[closing_peer] = -1;
    // peers ends with the far ends of talking and quiet, so size() - 2 is the one for talking.
    ASSERT_EQ(write(peers[peers.size() - 2], "junk", 4), 4);
    // both are ready before the first pass; the bound only ends a failure
    for (int i = 0; i < 100 && pconnCount("h", 80) > 1; i++)
        comm_select(100);
    EXPECT_FALSE(isOpen(closing));
    EXPECT_FALSE(isOpen(talking));
    EXPECT_TRUE(isOpen(quiet));
    EXPECT_EQ(pconnTake("h", 80), quiet);
    comm_close(quiet);
}

TEST_F(PconnFixture, IdleTimeoutClosesAndRemoves)
{
    Config.pconn_timeout = 30;
    int a = serverConn(), b = serverConn();
    pconnPush(a, "h", 80);
    pconnPush(b, "h", 80);
    // The stored timeout is an absolute second, the cached clock plus the configured 30, and not a
    // duration.
    EXPECT_EQ(fd_table[a].timeout, (int32_t)(velko_curtime + 30));
    ASSERT_NE(fd_table[a].timeout_handler, nullptr);
    // what the once-a-second check does for an expired descriptor
    PF *h = fd_table[a].timeout_handler;
    void *d = fd_table[a].timeout_data;
    // Handler and data are read and the slot is cleared before the call, since the call closes the
    // descriptor.
    fd_table[a].timeout_handler = nullptr;
    h(a, d);
    EXPECT_FALSE(isOpen(a));
    EXPECT_EQ(pconnCount("h", 80), 1);
    EXPECT_EQ(pconnTake("h", 80), b);
    comm_close(b);
}

TEST_F(PconnFixture, PushWhileShuttingDownCloses)
{
    int a = serverConn();
    shutting_down = 1;
    pconnPush(a, "h", 80);
    EXPECT_FALSE(isOpen(a));
    shutting_down = 0;
    EXPECT_EQ(pconnCount("h", 80), 0);
}

TEST_F(PconnFixture, ClosingAServerConnectionCountsItsUsesOnTheServerSide)
{
    int fd = serverConn();
    // This connection does not go through the pool: comm_close itself adds one connection with
    // three uses to the server histogram.
    fd_table[fd].uses = 3;
    comm_close(fd);
    EXPECT_EQ(page(),
              "Client-side persistent connection counts:\n\n"
              "\treq/\n\tconn      count\n\t----  ---------\n"
              "\nServer-side persistent connection counts:\n\n"
              "\treq/\n\tconn      count\n\t----  ---------\n"
              "\t   3          1\n");
}

TEST_F(PconnFixture, HistogramsCapAndPage)
{
    // The first argument picks the histogram, 0 for client and 1 for server. Uses above the top
    // slot are clamped, so 70000 is shown as 65535, and empty slots print no row.
    pconnHistCount(0, 1);
    pconnHistCount(0, 1);
    pconnHistCount(1, 3);
    pconnHistCount(1, 70000);
    EXPECT_EQ(page(),
              "Client-side persistent connection counts:\n\n"
              "\treq/\n\tconn      count\n\t----  ---------\n"
              "\t   1          2\n"
              "\nServer-side persistent connection counts:\n\n"
              "\treq/\n\tconn      count\n\t----  ---------\n"
              "\t   3          1\n"
              "\t65535          1\n");
    // A death test runs the statement in a child process, so the abort leaves this process and its
    // counts intact.
    EXPECT_DEATH(pconnHistCount(2, 1), "");
}

} // namespace
