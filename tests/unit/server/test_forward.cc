// Forwarding and the HTTP gateway against a scripted origin on loopback:
// the proxy side runs on the select pass, the origin side is plain
// non-blocking sockets driven between passes.
#include "server/forward.h"

#include "config/cache_cf.h"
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
#include "http/errorpage.h"
#include "http/url.h"
#include "server/http.h"
#include "server/pconn.h"
#include "store/stmem.h"
#include "store/store_client.h"
#include "store/store.h"
#include "tests/unit/virtual_clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The origin: a listening socket and the connections it accepted.
struct Origin {
    int lsock = -1;
    unsigned short port = 0;
    // A dropped connection keeps its slot as -1, so an index stays good for both vectors for the
    // whole test and later connections never move it.
    std::vector<int> conns;
    std::vector<std::string> got;  // bytes received per connection

    // Not listening: the port stays bound, so a connect to it is refused
    // and no other program can take it while the test runs.
    explicit Origin(bool listening = true)
    {
        // Non-blocking, because origin and proxy share one thread: the accept loop in poll has to
        // end when nothing waits instead of stopping the select passes.
        lsock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // The zeroed port makes the kernel choose a free one at bind. It is read back with
        // getsockname below, so tests running at the same time do not fight over a fixed number.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(lsock, (sockaddr *)&a, sizeof(a)), 0);
        if (listening)
            EXPECT_EQ(listen(lsock, 16), 0);
        socklen_t len = sizeof(a);
        getsockname(lsock, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Origin()
    {
        for (int c : conns)
            if (c >= 0)
                close(c);
        close(lsock);
    }
    // Accepts what is waiting and reads what has arrived.
    void poll()
    {
        // On a socket that is not listening accept4 fails at once, so a refusing origin can be
        // polled like any other and its conns stays empty.
        int c;
        while ((c = accept4(lsock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            conns.push_back(c);
            got.emplace_back();
        }
        char buf[4096];
        for (size_t i = 0; i < conns.size(); i++) {
            if (conns[i] < 0)
                continue;
            ssize_t n;
            // The loop ends on an orderly close as well as on nothing to read, and poll does not
            // tell the two apart. A test that cares asks eof.
            while ((n = recv(conns[i], buf, sizeof(buf), 0)) > 0)
                got[i].append(buf, (size_t)n);
        }
    }
    // True once the proxy side has closed and everything it sent has been read. The peek leaves a
    // waiting byte in place for poll, and an error such as would-block counts as not ended.
    bool eof(size_t i)
    {
        char c;
        ssize_t n = recv(conns[i], &c, 1, MSG_PEEK);
        return n == 0;
    }
    // One non-blocking send has to take the whole string, so it must fit the socket's free buffer
    // space. MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a
    // SIGPIPE that ends the test program. A failed ASSERT leaves only this helper, not the calling
    // test.
    void send(size_t i, const std::string &s) { ASSERT_EQ(::send(conns[i], s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    void drop(size_t i)
    {
        // Marking the slot matters as much as closing: the number may be given to another
        // descriptor soon, and poll or the destructor would then read from or close a stranger's.
        close(conns[i]);
        conns[i] = -1;
    }
    // Closes with a TCP reset instead of an orderly end.
    void reset(size_t i)
    {
        // Linger switched on with zero seconds makes close discard unsent data and send a reset,
        // which the peer sees as a read error and not as end of data.
        struct linger l = {1, 0};
        setsockopt(conns[i], SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        drop(i);
    }
};

struct FwdFixture : ::testing::Test {
    // These module tables are set up once for the whole suite. What a test can change is set again
    // in SetUp before each one.
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        eventSetup();
        httpHeaderModuleInit();
        httpReplyModuleInit();
        urlInitialize();
        commSetup();
    }
    void SetUp() override
    {
        debugResetForTest();
        stderr_debug_level = -1;
        commSelectSetup();
        virtual_clock::start();
        shutting_down = 0;
        // Sizes are in bytes: 8 << 20 is 8388608, and 20 << 10 below allows reply headers up to
        // 20480. Tests that lower a limit rely on the next SetUp to put it back.
        Config.cache_mem = 8 << 20;
        Config.maximum_object_size = 4096 << 10;
        Config.minimum_object_size = 0;
        Config.negative_ttl = 0;
        Config.store_avg_object_size = 13;
        Config.store_objects_per_bucket = 20;
        Config.memory_replacement_policy = nullptr;
        Config.forward_timeout = 240;
        Config.connect_timeout = 30;
        Config.read_timeout = 30;
        Config.client_lifetime = 600;
        Config.pconn_timeout = 120;
        Config.reply_header_max_size = 20 << 10;
        Config.server_persistent_connections = 1;
        Config.miss_access = nullptr;
        // Both strings are heap copies because TearDown gives them to xfreeNullSafe.
        Config.error_directory = xstrdup(VELKO_SOURCE_DIR "/etc/errors");
        Config.visible_hostname = xstrdup("proxy.test");
        opt_forwarded_for = 1;
        storeInitialize();
        // The event queue is started afresh after storeInitialize, so pump runs the events of the
        // test and not ones left by setting up the store.
        eventFreeMemory();
        eventSetup();
        errorPagesLoad();
        pconnSetup();
        fwdStatsReset();
    }
    void TearDown() override
    {
        // Several tests end with a connection still parked. The pool has to go first, or those
        // descriptors would still be counted by the Number_FD check at the end.
        pconnFreeMemory();
        for (StoreEntry *e : entries)
            storeUnlockObject(e);
        entries.clear();
        for (request_t *r : requests)
            requestRelease(r);
        requests.clear();
        // Comes after the loop that unlocks the entries: the fixture's locks must be given back
        // while the store still exists.
        storeFreeMemory();
        mem_policy = nullptr;
        eventFreeMemory();
        errorPagesClear();
        xfreeNullSafe(Config.error_directory);
        xfreeNullSafe(Config.visible_hostname);
        Config.error_directory = nullptr;
        Config.visible_hostname = nullptr;
        EXPECT_EQ(fd_table.Number_FD, 0) << "descriptors left open";
        virtual_clock::stop();
        debugResetForTest();
    }

    // Both lists hold one reference per element, given up in TearDown. A test that builds an entry
    // or request by hand must add it here too.
    std::vector<StoreEntry *> entries;
    std::vector<request_t *> requests;

    // A request to the origin and its pending entry, handed to forwarding.
    StoreEntry *fetch(Origin &o, method_t method = METHOD_GET, const char *path = "/x", bool cachable = false)
    {
        // The URL carries the port the kernel chose, so entries fetched from different origins
        // normally have different URLs even when the path is the same.
        std::string url = "http://127.0.0.1:" + std::to_string(o.port) + path;
        request_t *r = requestRetain(requestAllocate(method, PROTO_HTTP, path));
        snprintf(r->host, sizeof(r->host), "127.0.0.1");
        r->port = o.port;
        r->http_ver = http_version_t{1, 0};
        r->canonical = xstrdup(url.c_str());
        requests.push_back(r);
        request_flags flags{};
        // Cachability is told twice, to the store through the entry's flags and to forwarding
        // through the request. The two have to agree.
        flags.cachable = cachable;
        r->flags.cachable = cachable;
        StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), flags, method);
        entries.push_back(e);
        fwdStart(-1, e, r);
        return e;
    }
    // Runs select passes and events, polling the origin, until done() or
    // the deadline (on the test's clock).
    bool pump(Origin &o, const std::function<bool()> &done, int ms = 30000)
    {
        // The deadline is measured on the virtual clock, so a timeout of many seconds does not
        // cost that much real time.
        const struct timeval t0 = virtual_clock::now;
        while (virtual_clock::msSince(t0) < ms) {
            // Time is refreshed before the events run, so that those which have come due since the
            // last pass are run in this one.
            updateCurrentTime();
            eventRun();
            // with nothing armed (a retry waits in the event queue) the
            // pass would take it for an idle shutdown
            if (nreadfds + nwritefds > 0)
                comm_select(10);
            else
                virtual_clock::advance(10);
            // The origin is polled before done() is asked, so a condition on got or conns sees
            // what this pass delivered. A done() that itself drops connections finds them already
            // accepted.
            o.poll();
            if (done())
                return true;
        }
        // One last look after the deadline. A caller that passes a condition that is never true
        // uses pump as a plain wait of ms milliseconds and ignores the result.
        return done();
    }
    static std::string body(StoreEntry *e)
    {
        // Copies everything from offset 0 and cuts off the header. It needs the first pages still
        // in memory, so tests whose reader lets pages go compare the reader's bytes instead.
        MemObject *m = e->mem_obj;
        std::string s((size_t)m->inmem_hi, '\0');
        memCopy(&m->data, 0, s.data(), s.size());
        size_t hdr = (size_t)m->reply->hdr_sz;
        // The size check keeps substr from throwing when fewer bytes are stored than the header
        // size says.
        return hdr <= s.size() ? s.substr(hdr) : std::string();
    }
    // A first request answered with keep-alive, its connection parked.
    void parkOne(Origin &o)
    {
        // Content-Length together with keep-alive lets the proxy see the end of the reply without
        // a close, which is what allows parking. The test that calls this finds the parked
        // connection at index 0.
        StoreEntry *e = fetch(o);
        ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
        o.send(0, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello");
        ASSERT_TRUE(pump(o, [&] { return complete(e); }));
        ASSERT_EQ(pconnCount("127.0.0.1", o.port), 1);
    }
    static int status(StoreEntry *e) { return e->mem_obj->reply->sline.status; }
    // True for an aborted entry as well, so a test about failures also has to look at the flags or
    // the status.
    static bool complete(StoreEntry *e) { return e->store_status == STORE_OK; }
    static bool headerDone(const std::string &s) { return s.find("\r\n\r\n") != std::string::npos; }
};

TEST_F(FwdFixture, KeepAliveReplyIsPooledAndReusedPastBlankLines)
{
    Origin o;
    StoreEntry *e1 = fetch(o);
    ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
    // A reference into the vector: it holds only until another connection is accepted, since
    // growing got may move its strings. It is not used past the checks that follow.
    const std::string &req = o.got[0];
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(req.rfind("GET /x HTTP/1.0\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + std::to_string(o.port) + "\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nX-Forwarded-For: unknown\r\n"), std::string::npos) << req;
    o.send(0, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello");
    ASSERT_TRUE(pump(o, [&] { return complete(e1); }));
    EXPECT_EQ(status(e1), 200);
    EXPECT_EQ(body(e1), "hello");
    EXPECT_FALSE(EBIT_TEST(e1->flags, ENTRY_FWD_HDR_WAIT));
    EXPECT_EQ(pconnCount("127.0.0.1", o.port), 1);

    // Without clearing, headerDone would find the blank line of the first request and the wait for
    // the second would end at once.
    o.got[0].clear();
    StoreEntry *e2 = fetch(o, METHOD_GET, "/y");
    ASSERT_TRUE(pump(o, [&] { return headerDone(o.got[0]); }));
    EXPECT_EQ(o.conns.size(), 1u) << "the idle connection carries the second request";
    EXPECT_EQ(o.got[0].rfind("GET /y HTTP/1.0\r\n", 0), 0u);
    // some servers end a reply with a stray line end the next one starts with
    o.send(0, "\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
    ASSERT_TRUE(pump(o, [&] { return complete(e2); }));
    EXPECT_EQ(status(e2), 200);
    EXPECT_EQ(body(e2), "ok");
    // Both replies count as first tries: taking a parked connection is not a retry. The exact
    // number holds because SetUp resets the table.
    EXPECT_EQ(fwdReplyCodeCount(1, 200), 2);
}

TEST_F(FwdFixture, ExcessDataIsKeptButTheConnectionIsNotPooled)
{
    Origin o;
    StoreEntry *e = fetch(o);
    ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
    // The length says 3 but six bytes follow, so "def" lies past the end of the reply and the
    // connection cannot be trusted to start a new one cleanly.
    o.send(0, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabcdef");
    // Waits for the close too, because the origin may see it some passes after the entry is
    // complete.
    ASSERT_TRUE(pump(o, [&] { return complete(e) && o.eof(0); }));
    EXPECT_EQ(pconnCount("127.0.0.1", o.port), 0);
    EXPECT_EQ(status(e), 200);
}

TEST_F(FwdFixture, InterimRepliesBeforeTheReplyAreDropped)
{
    const std::string final_reply = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    struct Case {
        std::vector<std::string> pieces;  // sent one after the other
    } cases[] = {
        {{"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" + final_reply}},
        {{"HTTP/1.1 100 Continue\r\n\r\n", final_reply}},
        {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.0 200 OK\r\nContent-",
          "Length: 5\r\n\r\nhello"}},
        // a header in pieces, with and without an interim reply in front
        {{"HTTP/1.0 200 OK\r\nCon", "tent-Length: 5\r\n\r", "\nhel", "lo"}},
        {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 2", "00 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"}},
    };
    for (const Case &c : cases) {
        Origin o;
        StoreEntry *e = fetch(o);
        ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
        for (const std::string &piece : c.pieces) {
            o.send(0, piece);
            // The condition never holds, so 50 ms of test time pass before the next piece. Sent
            // back to back, the pieces could arrive in one read and the split would not be tested.
            pump(o, [] { return false; }, 50);
        }
        o.drop(0);
        ASSERT_TRUE(pump(o, [&] { return complete(e); })) << c.pieces[0];
        EXPECT_EQ(status(e), 200) << c.pieces[0];
        EXPECT_EQ(body(e), "hello") << c.pieces[0];
        // The raw bytes are compared because body() cuts the header off and would not show an
        // interim header left in front of the final one.
        std::string stored((size_t)e->mem_obj->inmem_hi, '\0');
        memCopy(&e->mem_obj->data, 0, stored.data(), stored.size());
        EXPECT_EQ(stored, final_reply) << "only the final reply is stored";
        EXPECT_FALSE(e->mem_obj->reply->source) << "the parsed bytes are let go with the fetch";
    }
}

TEST_F(FwdFixture, ResetAfterPartOfTheReplyAbortsTheEntry)
{
    Origin o;
    // Marked cachable, so that the missing public entry at the end is due to the abort and not to
    // a request that could not be cached anyway.
    StoreEntry *e = fetch(o, METHOD_GET, "/cut", true);
    ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
    // There is no Content-Length, so an orderly close would be a normal end of this reply. Only
    // the reset tells the proxy that the body was cut.
    o.send(0, "HTTP/1.0 200 OK\r\nDate: Mon, 21 Dec 2026 10:00:00 GMT\r\n\r\n" + std::string(30000, 'x'));
    // The header is 56 bytes and the whole 30056, so passing 30000 means header and nearly all the
    // body are stored. The wait comes before the reset because a reset can throw away bytes the
    // proxy has not read yet.
    pump(o, [&] { return e->mem_obj->inmem_hi > 30000; });
    o.reset(0);
    ASSERT_TRUE(pump(o, [&] { return complete(e); }));
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_ABORTED));
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(storeGetPublicByUrl(storeEntryUrl(e), METHOD_GET), nullptr);
}

TEST_F(FwdFixture, WriteFailureOnAReusedConnectionIsRetriedOnAFreshOne)
{
    Origin o;
    parkOne(o);
    // The idle connection looks fine to the pool but can no longer send,
    // as when the server's reset arrives just before the next request.
    int fd = pconnTake("127.0.0.1", o.port);
    // Taking the connection out of the pool and pushing it back below under the same host and port
    // lets the test change it in between while the next fetch still finds it.
    ASSERT_GE(fd, 0);
    // Only the sending half is shut: nothing has arrived to read, so the connection still looks
    // idle, but the first write on it fails.
    ASSERT_EQ(shutdown(fd_table[fd].handle, SHUT_WR), 0);
    pconnPush(fd, "127.0.0.1", o.port);

    StoreEntry *e2 = fetch(o, METHOD_GET, "/y");
    // The retry shows up as a second accepted connection, so the request is looked for at index 1.
    ASSERT_TRUE(pump(o, [&] { return o.got.size() == 2 && headerDone(o.got[1]); }));
    o.send(1, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nagain");
    o.drop(1);
    ASSERT_TRUE(pump(o, [&] { return complete(e2); }));
    EXPECT_EQ(status(e2), 200);
    EXPECT_EQ(body(e2), "again");
}

TEST_F(FwdFixture, SingleHostAcceleratorParksUnderTheBackendItConnectedTo)
{
    Origin o;
    // SetUp does not touch the accelerator settings, so the test puts them back itself at the end.
    Config.httpd_accel_single_host = 1;
    Config.httpd_accel_host = xstrdup("127.0.0.1");
    Config.httpd_accel_port = o.port;
    // the client's Host named another server; the connection went to the backend
    request_t *r = requestRetain(requestAllocate(METHOD_GET, PROTO_HTTP, "/a"));
    // Host and port both differ from the backend's, so the two pconnCount checks at the end show
    // under which pair the connection was parked.
    snprintf(r->host, sizeof(r->host), "127.0.0.2");
    r->port = 8081;
    r->http_ver = http_version_t{1, 0};
    r->canonical = xstrdup("http://127.0.0.2:8081/a");
    r->flags.accelerated = 1;
    requests.push_back(r);
    StoreEntry *e = storeCreateEntry(r->canonical, r->canonical, request_flags{}, METHOD_GET);
    entries.push_back(e);
    fwdStart(-1, e, r);
    ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
    o.send(0, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
    ASSERT_TRUE(pump(o, [&] { return complete(e); }));
    EXPECT_EQ(pconnCount("127.0.0.1", o.port), 1);
    EXPECT_EQ(pconnCount("127.0.0.2", 8081), 0);
    Config.httpd_accel_single_host = 0;
    xfreeNullSafe(Config.httpd_accel_host);
    Config.httpd_accel_host = nullptr;
    Config.httpd_accel_port = 0;
}

TEST_F(FwdFixture, FullReadThatBeganWithBlankLinesStillLooksForExcessData)
{
    Origin o;
    // The reply has to come on a reused connection, where leading blank lines are skipped as
    // leftovers of the reply before.
    parkOne(o);
    o.got[0].clear();
    StoreEntry *e2 = fetch(o, METHOD_GET, "/y");
    ASSERT_TRUE(pump(o, [&] { return headerDone(o.got[0]); }));
    // blank lines, then a reply ending exactly at the end of one full read,
    // then bytes the server should not have sent
    std::string head = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: ";
    // Taken off the read size are 2 bytes of blank line, the 57 of head so far, 5 digits of the
    // length and 4 for the line ends, 68 in all. This works only while the length has five digits,
    // which the ASSERT below confirms.
    const size_t body_len = HTTP_READ_BUF_SZ - 2 - head.size() - 5 - 4;
    head += std::to_string(body_len) + "\r\n\r\n";
    ASSERT_EQ(2 + head.size() + body_len, (size_t)HTTP_READ_BUF_SZ);
    // The first read can be filled exactly by the blank line and the reply, which leaves EXTRA in
    // the socket. The proxy has to look there before it parks the connection.
    o.send(0, "\r\n" + head + std::string(body_len, 'b') + "EXTRA");
    ASSERT_TRUE(pump(o, [&] { return complete(e2); }));
    EXPECT_EQ(status(e2), 200);
    EXPECT_EQ(pconnCount("127.0.0.1", o.port), 0) << "a connection with bytes left on it is never parked";
}

// A reader of the entry as the client side is one: it copies out what
// arrives and asks for more, so the pages it has passed may go.
struct CopyReader {
    store_client *sc = nullptr;
    StoreEntry *e = nullptr;
    // Callback data that holds just a pointer back to this object, since the reader itself lives
    // on the test's stack and is not allocated by cbdata.
    void *cbdata = nullptr;
    std::string got;
    char buf[4096];
    // Set on a size of zero or less, so an end and an error look the same here.
    bool ended = false;

    explicit CopyReader(StoreEntry *entry) : e(entry)
    {
        // Static, so the type registered by the first reader is handed back to cbdataRegisterType
        // by later ones.
        static int reader_type = 0;
        reader_type = cbdataRegisterType(reader_type, "CopyReader", sizeof(CopyReader *), nullptr);
        cbdata = cbdataAllocate(reader_type);
        *(CopyReader **)cbdata = this;
        sc = storeClientAttach(e, cbdata);
        // Comes last because the callback may need cbdata and sc. The first copy is asked for
        // before the origin has sent anything, so the reader starts at offset 0.
        next();
    }
    ~CopyReader()
    {
        // Unregistering comes before the free, since until then the store may still call back with
        // cbdata.
        storeUnregister(sc, e, cbdata);
        cbdataFree(cbdata);
    }
    // Both offsets are the count of bytes taken so far, so a copy starts where the last one ended
    // and the pages before it are no longer wanted.
    void next() { storeClientCopy(sc, e, (off_t)got.size(), (off_t)got.size(), sizeof(buf), buf, copied, cbdata); }
    static void copied(void *data, char *buf, ssize_t size)
    {
        CopyReader *r = *(CopyReader **)data;
        if (size <= 0) {
            r->ended = true;
            return;
        }
        // The append has to come before next(), which takes its offset from the size of got. The
        // other way round the same bytes would be asked for again.
        r->got.append(buf, (size_t)size);
        r->next();
    }
};

// After the header the body is read into the entry's pages themselves:
// whatever the reads' sizes, the entry holds the reply as sent, in full pages
// but the last, and the connection is parked only when nothing followed.
TEST_F(FwdFixture, BodyReadsOfEverySizeAreStoredAsSent)
{
    const std::string head_start = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: ";
    struct Case {
        const char *name;
        int with_header;           // body bytes sent with the header
        std::vector<int> reads;    // then these, one read each
        bool extra = false;        // bytes past the reply after the last read
    } cases[] = {
        {"header alone, then a read inside the first page", 0, {100}},
        {"header in the first read with body", 500, {}},
        {"a read ending at a page's end, then one byte", 10, {-1, 1}},  // -1: to the page's end
        {"reads across several pages", 0, {3 * 4096 + 7, 4096, 9000}},
        {"short reads, then a full one", 4000, {1, 1, 1, HTTP_READ_BUF_SZ, 5}},
        {"a full read ending the reply, then bytes past it", 0, {HTTP_READ_BUF_SZ}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Origin o;
        StoreEntry *e = fetch(o);
        CopyReader reader(e);
        ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
        // the header's size depends on the length's digits: settle it first
        int total = c.with_header;
        std::string head;
        // The first pass works with an empty head to find how many digits the length has, the
        // second with a head of the right size. With 10 body bytes and reads {-1, 1}, pass one
        // gives 10 + 4086 + 1 = 4097 and a 65-byte head. Pass two gives 4096 - 75 = 4021 and a
        // total of 4032, still four digits, so the head stays 65 bytes.
        for (int pass = 0; pass < 2; pass++) {
            total = c.with_header;
            int at = (int)(head.size()) + c.with_header;
            for (int r : c.reads) {
                // At an exact page boundary this gives a whole page of 4096 and not 0, so a -1
                // always stands for at least one byte.
                const int n = r < 0 ? 4096 - at % 4096 : r;
                total += n;
                at += n;
            }
            head = head_start + std::to_string(total) + "\r\n\r\n";
        }
        std::string body_sent;
        // The letter depends on the position and takes an extra step each 4096 bytes. Pages
        // therefore differ from their neighbours, and one stored twice or out of order does not
        // compare equal.
        for (int i = 0; i < total; i++)
            body_sent.push_back((char)('a' + (i * 7 + i / 4096) % 26));
        size_t sent = (size_t)c.with_header;
        o.send(0, head + body_sent.substr(0, sent));
        ASSERT_TRUE(pump(o, [&] { return e->mem_obj->inmem_hi == (int)(head.size() + sent); }));
        EXPECT_EQ(reader.got, head + body_sent.substr(0, sent));
        for (int r : c.reads) {
            const size_t n = r < 0 ? 4096 - (head.size() + sent) % 4096 : (size_t)r;
            // EXTRA goes out in the same send as the last piece, so it is already there when the
            // proxy reaches the end of the reply.
            o.send(0, body_sent.substr(sent, n) + (c.extra && sent + n == body_sent.size() ? "EXTRA" : ""));
            sent += n;
            // At least, not exactly: with the last piece the excess bytes may be stored in the
            // same pass.
            ASSERT_TRUE(pump(o, [&] { return e->mem_obj->inmem_hi >= (int)(head.size() + sent); }));
        }
        ASSERT_TRUE(pump(o, [&] { return complete(e) && reader.ended; }));
        EXPECT_EQ(status(e), 200);
        EXPECT_EQ(e->mem_obj->inmem_hi, (int)(head.size() + body_sent.size() + (c.extra ? 5 : 0)));
        EXPECT_TRUE(reader.got == head + body_sent + (c.extra ? "EXTRA" : "")) << "what a reader gets is what was sent, excess bytes kept";
        int page = 0;
        // The tail is left out because only the last page may be partly filled. The walk starts at
        // whatever page is first now, as the reader may have let earlier ones go.
        for (const mem_node *p = e->mem_obj->data.head; p && p != e->mem_obj->data.tail; p = p->next)
            EXPECT_EQ(p->len, SM_PAGE_SIZE) << "page " << page++;
        EXPECT_EQ(pconnCount("127.0.0.1", o.port), c.extra ? 0 : 1);
        // Closes what this case parked and starts an empty pool, so the next case, whose origin
        // may even get the same port, opens its own connection.
        pconnFreeMemory();
        pconnSetup();
    }
}

// A first read bringing the header and more than a page of body goes into
// the pages too, its header parsed from a copy of the first page's part:
// whatever the first read holds, the entry keeps what a read into one
// buffer would have kept.
TEST_F(FwdFixture, FirstReadsWithTheHeaderAreStoredAsFromOneBuffer)
{
    std::string big_body(20000, '\0');
    // As in the test above, the pattern shifts from page to page so that misplaced pages show.
    for (size_t i = 0; i < big_body.size(); i++)
        big_body[i] = (char)('A' + (i * 5 + i / 4096) % 26);
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 20000\r\n\r\n" + big_body;
    const std::string long_field = "X-Long: " + std::string(5000, 'l') + "\r\n";
    const std::string long_reply =
        "HTTP/1.0 200 OK\r\n" + long_field + "Content-Length: 20000\r\n\r\n" + big_body;
    struct Case {
        const char *name;
        std::string sent;    // in one piece
        std::string stored;  // what the entry holds
        // -1 means the bytes sent have no status line, so the status is not checked.
        int status;
        bool reused = false; // on a parked connection
        unsigned header_max = 20 << 10;
    } cases[] = {
        {"header and body in one read", reply, reply, 200},
        {"a header longer than a page", long_reply, long_reply, 200},
        {"an interim reply first", "HTTP/1.1 100 Continue\r\n\r\n" + reply, reply, 200},
        {"an interim reply with a status the first digit hides", "HTTP/1.1  103 Early\r\n\r\n" + reply, reply, 200},
        {"blank lines a reused connection left", "\r\n\r\n" + reply, reply, 200, true},
        {"no status line", big_body, big_body, -1},
        {"a 404 with its page", "HTTP/1.0 404 Not Found\r\nContent-Length: 20000\r\n\r\n" + big_body,
         "HTTP/1.0 404 Not Found\r\nContent-Length: 20000\r\n\r\n" + big_body, 404},
        // a header over the limit within the first page: the error page instead
        {"a header over the limit", reply, "", 502, false, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The header of reply is 42 bytes, so the last case's limit of 30 is passed although the
        // whole header lies in the first page. The other cases keep 20480.
        Config.reply_header_max_size = c.header_max;
        Origin o;
        if (c.reused) {
            parkOne(o);
            o.got[0].clear();
        }
        StoreEntry *e = fetch(o, METHOD_GET, "/first");
        CopyReader reader(e);
        // The newest connection carries the request either way: a fresh fetch adds one, a reused
        // one leaves the parked connection as the last. The empty check covers the passes before
        // the first accept.
        ASSERT_TRUE(pump(o, [&] { return !o.got.empty() && headerDone(o.got.back()); }));
        o.send(o.conns.size() - 1, c.sent);
        if (c.status < 0)
            o.drop(o.conns.size() - 1);  // a body without header ends with the connection
        ASSERT_TRUE(pump(o, [&] { return complete(e) && reader.ended; }));
        if (c.status >= 0)
            EXPECT_EQ(status(e), c.status);
        // The proxy's own page takes the reply's place here. Its text is not compared, only that
        // none of the origin's header got through to the reader.
        if (c.stored.empty()) {
            EXPECT_EQ(reader.got.find("Content-Length: 20000"), std::string::npos);
        } else {
            EXPECT_EQ(e->mem_obj->inmem_hi, (int)c.stored.size());
            EXPECT_TRUE(reader.got == c.stored) << reader.got.substr(0, 80);
        }
        int page = 0;
        for (const mem_node *p = e->mem_obj->data.head; p && p != e->mem_obj->data.tail; p = p->next)
            EXPECT_EQ(p->len, SM_PAGE_SIZE) << "page " << page++;
        pconnFreeMemory();
        pconnSetup();
    }
}

TEST_F(FwdFixture, NonKeepAliveReplyEndsAtCloseAndClosesOurSide)
{
    Origin o;
    StoreEntry *e = fetch(o);
    ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
    // With neither Content-Length nor keep-alive, the close that follows is the only mark of where
    // the body ends.
    o.send(0, "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno such thing");
    o.drop(0);
    ASSERT_TRUE(pump(o, [&] { return complete(e); }));
    EXPECT_EQ(status(e), 404);
    EXPECT_EQ(body(e), "no such thing");
    EXPECT_EQ(pconnCount("127.0.0.1", o.port), 0);
}

TEST_F(FwdFixture, HttpZeroNineBodyIsStoredWhole)
{
    Origin o;
    StoreEntry *e = fetch(o);
    ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
    o.send(0, "plain old bytes\n");
    o.drop(0);
    ASSERT_TRUE(pump(o, [&] { return complete(e); }));
    // 16 is the full length of the text sent: without a status line nothing is taken for a header,
    // and nothing is added in front.
    EXPECT_EQ(e->mem_obj->inmem_hi, 16);
    std::string all(16, '\0');
    memCopy(&e->mem_obj->data, 0, all.data(), all.size());
    EXPECT_EQ(all, "plain old bytes\n");
}

TEST_F(FwdFixture, FailuresGiveTheirPagesAfterTheAllowedRetries)
{
    // connection closed before any byte: retried, three connections in all
    {
        Origin o;
        StoreEntry *e = fetch(o);
        // The condition does the work: each pass drops the connections just accepted, so the proxy
        // sees a close without a single reply byte, on the first try and on both retries.
        ASSERT_TRUE(pump(o, [&] {
            for (size_t i = 0; i < o.conns.size(); i++)
                if (o.conns[i] >= 0)
                    o.drop(i);
            return complete(e);
        }));
        EXPECT_EQ(status(e), 502);
        EXPECT_EQ(requests.back()->err_type, ERR_ZERO_SIZE_OBJECT);
        EXPECT_EQ(o.conns.size(), 3u);
    }
    // a header larger than the limit: no retry
    {
        Origin o;
        // The header sent below is 227 bytes and has no closing blank line, so the limit must act
        // on an unfinished header and not wait for its end.
        Config.reply_header_max_size = 100;
        StoreEntry *e = fetch(o);
        ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
        o.send(0, "HTTP/1.0 200 OK\r\nX-Long: " + std::string(200, 'a') + "\r\n");
        ASSERT_TRUE(pump(o, [&] { return complete(e); }));
        EXPECT_EQ(status(e), 502);
        EXPECT_EQ(requests.back()->err_type, ERR_TOO_BIG);
        EXPECT_EQ(o.conns.size(), 1u);
        // Put back by hand because the blocks below run in the same test, without a new SetUp.
        Config.reply_header_max_size = 20 << 10;
    }
    // an "HTTP/" line that does not parse: no retry
    {
        Origin o;
        StoreEntry *e = fetch(o);
        ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
        // The line starts like a status line but has no status. Text without "HTTP/" in front
        // would be stored as a plain body instead.
        o.send(0, "HTTP/1.0\r\nX: y\r\n\r\nx");
        o.drop(0);
        ASSERT_TRUE(pump(o, [&] { return complete(e); }));
        EXPECT_EQ(status(e), 502);
        EXPECT_EQ(requests.back()->err_type, ERR_INVALID_RESP);
        EXPECT_EQ(o.conns.size(), 1u);
    }
    // nothing listens: the connect fails, every try
    {
        Origin o(false);
        StoreEntry *e = fetch(o);
        ASSERT_TRUE(pump(o, [&] { return complete(e); }));
        EXPECT_EQ(status(e), 503);
        EXPECT_EQ(requests.back()->err_type, ERR_CONNECT_FAIL);
    }
}

TEST_F(FwdFixture, SilentOriginGivesTheReadTimeoutPage)
{
    Origin o;
    Config.read_timeout = 1;
    Config.forward_timeout = 1;  // no time left for a second try
    StoreEntry *e = fetch(o);
    // Ten seconds of test time leave ample room for the one-second timeouts to fire.
    ASSERT_TRUE(pump(o, [&] { return complete(e); }, 10000));
    EXPECT_EQ(status(e), 504);
    EXPECT_EQ(requests.back()->err_type, ERR_READ_TIMEOUT);
    EXPECT_EQ(o.conns.size(), 1u);
}

// A body reader standing in for the client connection; its data is
// callback data, as the client side's is.
struct Body {
    // Borrowed, so the string has to outlive the reads. The struct lives in cbdata memory, where
    // no constructors run, so it holds plain members only.
    const std::string *text;
    size_t off;
};
void readBody(request_t *request, char *buf, ssize_t size, CBCB *callback, void *data)
{
    // Each call hands over the next piece of the text, at most size bytes. For 20000 bytes asked
    // for in pieces of 8192 that is 8192, 8192, 3616 and then 0, which marks the end.
    Body *b = (Body *)request->body_reader_data;
    // A null buffer with a negative size says the body is no longer wanted: the reader is detached
    // and no callback is made.
    if (buf == nullptr && size < 0) {
        request->body_reader = nullptr;
        return;
    }
    size_t n = std::min((size_t)size, b->text->size() - b->off);
    memcpy(buf, b->text->data() + b->off, n);
    // The offset moves on before the callback, which may ask for the next piece from inside the
    // call.
    b->off += n;
    // The reader is detached before the callback hears of the end, so the request no longer offers
    // a body by then.
    if (n == 0)
        request->body_reader = nullptr;
    callback(buf, (ssize_t)n, data);
}

TEST_F(FwdFixture, PostBodyArrivesWholeAndNeverOnAnIdleConnection)
{
    Origin o;
    StoreEntry *e1 = fetch(o);
    ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
    o.send(0, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(pump(o, [&] { return complete(e1); }));
    ASSERT_EQ(pconnCount("127.0.0.1", o.port), 1);

    // larger than one 8192-byte piece
    std::string text;
    // The numbers count upward, so a lost, repeated or swapped piece changes the text. The loop
    // stops at exactly 20000 bytes.
    for (int i = 0; text.size() < 20000; i++)
        text += std::to_string(i) + ",";
    static int body_type = 0;
    body_type = cbdataRegisterType(body_type, "TestBody", sizeof(Body), nullptr);
    Body *b = (Body *)cbdataAllocate(body_type);
    // The test's own lock keeps b valid while forwarding uses it. It is given back before the free
    // at the end.
    cbdataLock(b);
    b->text = &text;
    std::string url = "http://127.0.0.1:" + std::to_string(o.port) + "/post";
    request_t *r = requestRetain(requestAllocate(METHOD_POST, PROTO_HTTP, "/post"));
    snprintf(r->host, sizeof(r->host), "127.0.0.1");
    r->port = o.port;
    r->http_ver = http_version_t{1, 0};
    // The length is set on the request and added as a header field from the same value, so what
    // forwarding expects and what the origin is told agree.
    r->content_length = (int64_t)text.size();
    httpHeaderAddInt(&r->header, HDR_CONTENT_LENGTH, r->content_length);
    r->body_reader = readBody;
    r->body_reader_data = b;
    requests.push_back(r);
    StoreEntry *e2 = storeCreateEntry(url.c_str(), url.c_str(), request_flags{}, METHOD_POST);
    entries.push_back(e2);
    fwdStart(-1, e2, r);
    // True once the second connection has a full header and at least as many body bytes as the
    // text. The size check comes first because got[1] does not exist until the origin accepts that
    // connection.
    auto whole = [&] {
        if (o.got.size() < 2)
            return false;
        size_t h = o.got[1].find("\r\n\r\n");
        return h != std::string::npos && o.got[1].size() - h - 4 >= text.size();
    };
    ASSERT_TRUE(pump(o, whole));
    EXPECT_TRUE(o.eof(0)) << "the idle connection was closed, not used";
    const std::string &got = o.got[1];
    EXPECT_EQ(got.rfind("POST /post HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), text);
    o.send(1, "HTTP/1.0 201 Created\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(pump(o, [&] { return complete(e2); }));
    EXPECT_EQ(status(e2), 201);
    EXPECT_TRUE(r->flags.body_sent);
    cbdataUnlock(b);
    cbdataFree(b);
}

TEST_F(FwdFixture, ReplyStatusTableAndPage)
{
    fwdLogReplyStatus(1, 200);
    fwdLogReplyStatus(1, 200);
    fwdLogReplyStatus(2, 200);
    fwdLogReplyStatus(12, 200);  // tenth and later share the last column
    fwdLogReplyStatus(3, 404);   // no first-try count: not printed
    fwdLogReplyStatus(1, 601);   // beyond the table
    // The twelfth try was counted in column 10, which the last figure of the expected row shows
    // again.
    EXPECT_EQ(fwdReplyCodeCount(10, 200), 1);
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerBindMemBuf(&p, &mb);
    fwdStatsPack(&p);
    packerRelease(&p);
    // Only the 200 row appears: 404 was counted at try 3 but has nothing in the first column, and
    // 601 is outside the table.
    EXPECT_EQ(std::string(mb.buf, (size_t)mb.size),
              "Status\ttry#1\ttry#2\ttry#3\ttry#4\ttry#5\ttry#6\ttry#7\ttry#8\ttry#9\ttry#10\n"
              "200\t2\t1\t0\t0\t0\t0\t0\t0\t0\t1\n");
    memBufClean(&mb);
    for (int s : {403, 500, 502, 504})
        EXPECT_TRUE(fwdStatusAllowsReforward(s)) << s;
    // 499 and 505 are the near neighbours of accepted codes, so the check would catch a test by
    // range where a list is meant.
    for (int s : {200, 404, 499, 505})
        EXPECT_FALSE(fwdStatusAllowsReforward(s)) << s;
}

} // namespace

namespace {

TEST_F(FwdFixture, ReadDeferWaitsForSlowReadersButNotWhileTheHeaderIsHeld)
{
    std::string url = "http://127.0.0.1:1/defer";
    StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), request_flags{}, METHOD_GET);
    entries.push_back(e);
    static int reader_type = 0;
    reader_type = cbdataRegisterType(reader_type, "TestReader", sizeof(int), nullptr);
    void *reader = cbdataAllocate(reader_type);
    // Attached but never asking for a copy, so the reader stays at offset 0 while the entry grows.
    store_client *sc = storeClientAttach(e, reader);
    std::string chunk(8192, 'x');
    storeAppend(e, chunk.data(), (int)chunk.size());
    // 8192 bytes ahead of the reader are still allowed, while the 16384 after the second append
    // are too many. The limit lies between the two.
    EXPECT_EQ(fwdShouldDeferRead(-1, e), 0);
    storeAppend(e, chunk.data(), (int)chunk.size());
    // 16384 bytes ahead of a reader still at offset 0
    EXPECT_EQ(fwdShouldDeferRead(-1, e), 1);
    // While the header is held back the reader cannot move on. Deferring reads on its account
    // would then keep the rest of the reply from arriving.
    EBIT_SET(e->flags, ENTRY_FWD_HDR_WAIT);
    EXPECT_EQ(fwdShouldDeferRead(-1, e), 0) << "a held reply reads on";
    EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
    storeUnregister(sc, e, reader);
    cbdataFree(reader);
    MemObject *mem = e->mem_obj;
    // The memory object is only set aside and is put back below, because TearDown still has to
    // unlock a whole entry.
    e->mem_obj = nullptr;
    EXPECT_EQ(fwdShouldDeferRead(-1, e), 0) << "no memory object, nothing to wait for";
    e->mem_obj = mem;
}

} // namespace

namespace {

TEST_F(FwdFixture, ReplyHeaderDecidesHowTheEntryIsKept)
{
    struct Case {
        // The header fields without the closing blank line: the loop adds Content-Length, the
        // blank line and the body.
        const char *reply;
        int negative_ttl;
        // Checked as KEY_PRIVATE being clear on the entry once the reply has been handled.
        bool public_key;
        bool negcached;
        bool revalidate;
    } cases[] = {
        // the refresh rules store only what stays fresh for a while
        {"HTTP/1.0 200 OK\r\nExpires: Thu, 01 Jan 2037 00:00:00 GMT\r\n", 0, true, false, false},
        {"HTTP/1.0 200 OK\r\nDate: Mon, 21 Dec 2026 10:00:00 GMT\r\n", 0, false, false, false},
        {"HTTP/1.0 200 OK\r\nVary: *\r\n", 0, false, false, false},
        {"HTTP/1.0 200 OK\r\nCache-Control: no-store\r\nExpires: Mon, 21 Dec 2026 11:00:00 GMT\r\n", 0,
         false, false, false},
        {"HTTP/1.0 200 OK\r\nCache-Control: must-revalidate\r\nExpires: Thu, 01 Jan 2037 00:00:00 GMT\r\n", 0, true, false, true},
        {"HTTP/1.0 404 Not Found\r\n", 300, true, true, false},
        {"HTTP/1.0 404 Not Found\r\n", 0, false, false, false},
        // a transfer coding is not decoded: where its body ends is unknown
        {"HTTP/1.0 200 OK\r\nDate: Mon, 21 Dec 2026 10:00:00 GMT\r\nTransfer-Encoding: chunked\r\n", 0, false,
         false, false},
    };
    for (const Case &c : cases) {
        // The two 404 cases differ in this value alone: with 300 the reply is kept as a negative
        // entry, with 0 it stays private.
        Config.negative_ttl = c.negative_ttl;
        Origin o;
        // Asked for as cachable, so that an entry left private got that way through its reply
        // header.
        StoreEntry *e = fetch(o, METHOD_GET, "/x", true);
        ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
        o.send(0, std::string(c.reply) + "Content-Length: 2\r\n\r\nok");
        o.drop(0);
        ASSERT_TRUE(pump(o, [&] { return complete(e); })) << c.reply;
        EXPECT_EQ(!EBIT_TEST(e->flags, KEY_PRIVATE), c.public_key) << c.reply;
        EXPECT_EQ(EBIT_TEST(e->flags, ENTRY_NEGCACHED), c.negcached) << c.reply;
        EXPECT_EQ(EBIT_TEST(e->flags, ENTRY_REVALIDATE), c.revalidate) << c.reply;
    }
    // the mark of a reply that varies on named fields
    Origin o;
    StoreEntry *e = fetch(o, METHOD_GET, "/v", true);
    // Added after the fetch has started but before the origin answers, which is in time because
    // the mark is made from the request when the reply header comes in.
    httpHeaderAddString(&requests.back()->header, HDR_ACCEPT_ENCODING, "gzip");
    ASSERT_TRUE(pump(o, [&] { return o.got.size() == 1 && headerDone(o.got[0]); }));
    o.send(0, "HTTP/1.0 200 OK\r\nVary: Accept-Encoding\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(pump(o, [&] { return complete(e); }));
    ASSERT_NE(e->mem_obj->vary_headers, nullptr);
    // The mark joins the field's name in lower case with the value this request sent, so another
    // Accept-Encoding would give a different mark.
    EXPECT_STREQ(e->mem_obj->vary_headers, "accept-encoding=\"gzip\"");
}

} // namespace
