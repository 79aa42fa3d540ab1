// Ident lookups: the answer parser over a table of lines, and the lookup on
// the real select pass against scripted ident servers on loopback, on the
// test's own clock.

#include "config/ident.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/velkoClass.h"
#include "tests/unit/virtual_clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(IdentParse, AnswerLines)
{
    struct {
        const char *line;
        const char *user;  // null: none
    } cases[] = {
        {"6193, 23 : USERID : UNIX : stjohns\r\n", "stjohns"},
        {"6193,23:USERID:UNIX:bob\nanother line", "bob"},
        {"1, 2 : USERID : OTHER , UTF-8 : a:b", "b"},  // after the last colon
        {"1, 2 : USERID : UNIX : \tname with blanks\r\n", "name with blanks"},
        {"6195, 23 : ERROR : NO-USER\r\n", nullptr},
        {"1, 2 : USERID : UNIX :\r\n", nullptr},
        {"1, 2 : USERID : UNIX :  \t \r\n", nullptr},
        {"1, 2 : USERID\r\n", nullptr},  // no colon after it
        {"USERID", nullptr},
        {"", nullptr},
        // the line end bounds the answer: nothing after it is the name
        {"1, 2 : ERROR : X\r\n1, 2 : USERID : UNIX : late", nullptr},
    };
    for (const auto &c : cases) {
        // The parser gets a writable copy because its argument is not const. The copy lives until
        // the end of the pass, so a result pointing into it can still be compared.
        std::string copy = c.line;
        const char *user = identParseReply(copy.data());
        if (c.user == nullptr) {
            EXPECT_EQ(user, nullptr) << c.line;
        } else {
            ASSERT_NE(user, nullptr) << c.line;
            EXPECT_STREQ(user, c.user) << c.line;
        }
    }
}

// What a lookup's callback reported. It lives in cbdata memory but holds a std::string, so it is
// built with placement new, and its destructor must be run by hand before cbdataFree.
struct Seen {
    int calls = 0;
    bool had_name = false;
    std::string name;
    // Position among the callbacks of one test, counted from 1; 0 means the callback never ran.
    int order = 0;
};
int CBDATA_Seen = 0;
int answer_order = 0;

// A null ident is recorded apart from an empty one through had_name, since both leave name empty.
// The text is copied, so the checks need nothing of the caller's buffer after the callback
// returns.
void identDone(const char *ident, void *data)
{
    Seen *s = (Seen *)data;
    s->calls++;
    s->had_name = ident != nullptr;
    s->name = ident ? ident : "";
    s->order = ++answer_order;
}

void idle(int, void *) {}

struct sockaddr_in sockAddr(const char *dotted, unsigned short port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

// A scripted ident server on 127.0.0.1: it accepts, reads the query and
// writes the pieces of its answer, one per pass of the loop.
struct Script {
    std::vector<std::string> pieces;
    // When false, the connection stays open after the last piece, so the lookup can end only by a
    // complete line or by its time-out.
    bool close_after = true;
    // Looked at only when close_after is set.
    bool reset = false;  // ends with a reset instead of a FIN
};

// Each test starts lookups toward a loopback port, then calls run(), which drives the select pass
// and plays the server in the same thread. Nothing is answered outside run(), so lookups started
// before it are still pending together.
struct IdentFixture : ::testing::Test {
    int listen_fd = -1;
    // A socket pair that stays open for the whole test, so the select pass has a registered
    // descriptor even when no lookup has one.
    int keep_r = -1, keep_w = -1;
    // Server ends of the connections. They are plain descriptors outside fd_table, so TearDown
    // closes them with close() and not comm_close().
    std::vector<int> accepted;
    std::vector<std::string> queries;
    std::vector<Seen *> seens;
    unsigned short saved_port = 0;

    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        CBDATA_Seen = cbdataRegisterType(CBDATA_Seen, "IdentSeen", sizeof(Seen), nullptr);
        commSetup();
        eventSetup();
    }
    void SetUp() override
    {
        commSelectSetup();
        virtual_clock::start();
        // AnswersAndSilence measures the silent server against this value, and run()'s default
        // limit of 60 must stay above it for the time-out to be reached.
        Config.ident_timeout = 30;
        Config.maximum_single_addr_tries = 1;
        Config.connect_timeout = 30;
        identTableInit();
        answer_order = 0;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        ASSERT_EQ(fd_table.open(&keep_r, sv[0], FD_SOCKET, "a"), 0);
        ASSERT_EQ(fd_table.open(&keep_w, sv[1], FD_SOCKET, "b"), 0);
        commSetSelect(keep_r, COMM_SELECT_READ, idle, nullptr, 0);
        saved_port = ident_port;
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Port 0 lets the kernel pick a free port; getsockname() reads it back, and ident_port
        // takes it in host order.
        struct sockaddr_in a = sockAddr("127.0.0.1", 0);
        ASSERT_EQ(bind(listen_fd, (struct sockaddr *)&a, sizeof(a)), 0);
        socklen_t len = sizeof(a);
        ASSERT_EQ(getsockname(listen_fd, (struct sockaddr *)&a, &len), 0);
        ident_port = ntohs(a.sin_port);
    }
    void TearDown() override
    {
        for (int fd : accepted)
            close(fd);
        if (listen_fd >= 0)
            close(listen_fd);
        ident_port = saved_port;
        comm_close(keep_r);
        comm_close(keep_w);
        eventFreeMemory();
        virtual_clock::stop();
        for (Seen *s : seens) {
            s->~Seen();
            cbdataFree(s);
        }
        // These checks come last: by now the pair is closed too, so a count above 0 means a lookup
        // left its descriptor open.
        EXPECT_EQ(identPendingCount(), 0);
        EXPECT_EQ(fd_table.Number_FD, 0);
    }
    Seen *seen()
    {
        Seen *s = (Seen *)cbdataAllocate(CBDATA_Seen);
        new (s) Seen();
        seens.push_back(s);
        return s;
    }
    // Separate from SetUp so that a test can leave the port bound but refusing. The :: is needed
    // because this method hides the socket call.
    void listen() { ASSERT_EQ(::listen(listen_fd, 8), 0); }
    // Runs the loop until every lookup has ended or the test's clock has
    // run for limit seconds; the server answers as scripted meanwhile.
    void run(const Script &script, int limit = 60)
    {
        const struct timeval t0 = virtual_clock::now;
        size_t next_piece = 0;
        int conn = -1;
        std::string query;
        // The limit is in seconds of the virtual clock, so a 30 second time-out need not take that
        // long in real time.
        while (identPendingCount() > 0 && virtual_clock::msSince(t0) < limit * 1000.0) {
            comm_select(1000);
            if (conn < 0) {
                // The listener is non-blocking: with no connection waiting this gives -1 and the
                // next pass tries again.
                conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (conn >= 0)
                    accepted.push_back(conn);
                continue;
            }
            char buf[256];
            const ssize_t n = read(conn, buf, sizeof(buf));
            if (n > 0)
                query.append(buf, (size_t)n);
            // Nothing is answered until the whole query line is in. A read that fails or returns 0
            // adds nothing and the pass goes on.
            if (query.find("\r\n") == std::string::npos)
                continue;
            if (next_piece < script.pieces.size()) {
                const std::string &p = script.pieces[next_piece++];
                EXPECT_EQ(write(conn, p.data(), p.size()), (ssize_t)p.size());
            } else if (script.close_after && script.reset) {
                // Linger switched on with a time of 0 makes close() send a reset.
                const struct linger hard = {1, 0};
                setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
                close(conn);
                // The descriptor is already closed, and being the last one pushed it is the one
                // removed; otherwise TearDown would close that number again.
                accepted.pop_back();
                conn = -1;
            } else if (script.close_after) {
                // Only the sending side ends, which the lookup sees as end of file; the descriptor
                // itself stays for TearDown.
                shutdown(conn, SHUT_WR);
            }
        }
        if (!query.empty())
            queries.push_back(query);
    }
};

TEST_F(IdentFixture, SharedLookupGetsTheUserFromAnAnswerInPieces)
{
    listen();
    const struct sockaddr_in me = sockAddr("127.0.0.1", 3128);
    const struct sockaddr_in peer = sockAddr("127.0.0.1", 40001);
    Seen *a = seen();
    Seen *b = seen();
    identLookupStart(&me, &peer, identDone, a);
    identLookupStart(&me, &peer, identDone, b);
    // The same pair of addresses joins the lookup already pending, so two callers count as one.
    EXPECT_EQ(identPendingCount(), 1);
    run({{"40001, 3128 : USE", "RID : UNIX : al", "ice\r\n"}});
    ASSERT_EQ(accepted.size(), 1u);  // one connection for both
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0], "40001, 3128\r\n");  // the client's port first
    EXPECT_EQ(a->name, "alice");
    EXPECT_EQ(b->name, "alice");
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(b->calls, 1);
    EXPECT_LT(a->order, b->order);  // in the order they asked
}

TEST_F(IdentFixture, AnswersAndSilence)
{
    struct {
        Script script;
        const char *user;  // null: none
    } cases[] = {
        {{{"1, 2 : ERROR : NO-USER\r\n"}}, nullptr},
        {{{"1, 2 : USERID : UNIX : \r\n"}}, nullptr},
        {{{}}, nullptr},                                  // closed without a word
        {{{"1, 2 : USERID : UNIX : carol"}}, "carol"},    // no line end: the close ends it
        {{{"1, 2 : USERID : UNIX : car"}, true, true}, nullptr},  // cut by a reset
        {{{"1, 2 : USERID : UNIX : dave\r\n"}, false}, "dave"},  // answered at the line end
        {{{}, false}, nullptr},                           // silent: the time-out
    };
    listen();
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        const struct sockaddr_in me = sockAddr("127.0.0.1", 3128);
        // A new client port for each case, 41000, 41001 and so on, keeps the address pairs
        // distinct.
        const struct sockaddr_in peer = sockAddr("127.0.0.1", (unsigned short)(41000 + n++));
        Seen *s = seen();
        const struct timeval t0 = virtual_clock::now;
        identLookupStart(&me, &peer, identDone, s);
        run(c.script);
        EXPECT_EQ(s->calls, 1);
        EXPECT_EQ(s->had_name, c.user != nullptr);
        if (c.user) {
            EXPECT_EQ(s->name, c.user);
        }
        const double waited = virtual_clock::msSince(t0) / 1000.0;
        // Only the last case, silent and left open, takes the other branch, where the wait must be
        // 30 to 33 seconds. The "dave" case also stays open but must end early, at its line end.
        if (c.script.close_after || c.user) {
            EXPECT_LT(waited, 10);
        } else {
            EXPECT_GE(waited, Config.ident_timeout);
            EXPECT_LE(waited, Config.ident_timeout + 3);
        }
    }
    // Each case got its query through, the silent one included.
    EXPECT_EQ(queries.size(), std::size(cases));
}

TEST_F(IdentFixture, RefusedConnectionAnswersNone)
{
    // the listener is bound but never listens: every connect is refused
    const struct sockaddr_in me = sockAddr("127.0.0.1", 3128);
    const struct sockaddr_in peer = sockAddr("127.0.0.1", 42000);
    Seen *s = seen();
    identLookupStart(&me, &peer, identDone, s);
    // The script is never used: accept4() fails on a socket that does not listen, and the loop
    // ends once the refused lookup is no longer pending.
    run({});
    EXPECT_EQ(s->calls, 1);
    EXPECT_FALSE(s->had_name);
}

TEST_F(IdentFixture, AGoneCallerIsNotCalled)
{
    listen();
    const struct sockaddr_in me = sockAddr("127.0.0.1", 3128);
    const struct sockaddr_in peer = sockAddr("127.0.0.1", 43000);
    // Not made by seen(), because the test frees it itself and TearDown would free it a second
    // time.
    Seen *gone = (Seen *)cbdataAllocate(CBDATA_Seen);
    new (gone) Seen();
    Seen *kept = seen();
    identLookupStart(&me, &peer, identDone, gone);
    identLookupStart(&me, &peer, identDone, kept);
    gone->~Seen();
    cbdataFree(gone);  // invalid now, its memory kept while locked
    run({{"43000, 3128 : USERID : UNIX : bob\r\n"}});
    EXPECT_EQ(kept->name, "bob");
    // The freed caller asked first, so a callback to it would have taken number 1 and left 2 here.
    EXPECT_EQ(kept->order, 1);
}

}  // namespace
