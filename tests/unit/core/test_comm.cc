/*
 * Tests connects, writes, file sends, accepts and closes against real loopback sockets and socket
 * pairs held in the descriptor table. A test starts an operation and then drives the main loop
 * through the fixture's run(), which alternates eventRun() and comm_select() until a condition
 * holds or a deadline on the test clock passes. Callbacks report through a Result passed as
 * callback data, and the write and close callbacks also append to the shared calls list, so that
 * their order can be compared. Name lookups go through the comm_connect_lookup pointer, which
 * tests replace with a fixed address list or with the IP cache over a canned resolver. Set-up
 * resets the shared state, and tear-down closes the descriptors before it frees the callback data
 * and checks that nothing stays open or armed.
 */
#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/disk.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "server/ipcache.h"
#include "server/rfc1035.h"
#include "tests/unit/virtual_clock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <new>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

// Retries, time-outs and spacing run on the test's own clock.
using virtual_clock::msSince;

// Type number for the Result objects; SetUpTestSuite() fills it in before a test can call
// result().
int CBDATA_CommTest = 0;
std::vector<std::string> calls;

// What a callback reported. called is a count and not a flag, so that a callback that runs twice
// shows up as 2.
struct Result {
    int called = 0;
    int status = 99;
    int xerrno = 0;
    size_t size = 0;
};

// The lookup stand-in: a fixed address list; each lookup is timed.
std::vector<struct in_addr> lookup_addrs;
std::vector<struct timeval> lookup_times;

// Answers from inside the call: commConnectDnsHandle() has run by the time this returns, so no
// lookup is left pending. The host name is ignored, and the address list and its flag bytes are
// locals that end with the call.
void listLookup(const char *, void *cs)
{
    lookup_times.push_back(virtual_clock::now);
    std::vector<unsigned char> bad(lookup_addrs.size(), 0);
    // The count goes through an unsigned char, so lookup_addrs may hold at most 255 addresses.
    ipcache_addrlist ia = {lookup_addrs.data(), bad.data(), (unsigned char)lookup_addrs.size(), 0,
                           0};
    commConnectDnsHandle(&ia, cs);
}

// The IP cache over a stand-in resolver that answers at once with A
// records; lookups are counted on the way in.
std::vector<std::string> resolver_answer;
// The lookup that was in force when the cache was set up; null until the first useIpCache() call,
// so countedCacheLookup() must not be installed by other means.
CommConnectLookup *cache_lookup = nullptr;

// Calls cb before returning, with one A record for each string in resolver_answer. The records and
// their data are locals, so cb has to take what it needs during the call.
void fakeResolver(const char *, void (*cb)(void *, rfc1035_answer *, int, const char *), void *data)
{
    std::vector<rfc1035_answer> a(resolver_answer.size());
    // One buffer per record; an address fills the first 4 of its 8 bytes, matching rdlength. The
    // outer vector does not grow after this, so the data() pointers stored below stay valid.
    std::vector<std::vector<char>> rdata(a.size(), std::vector<char>(8, 0));
    for (size_t k = 0; k < a.size(); k++) {
        memset(&a[k], 0, sizeof(a[k]));
        a[k].type = RFC1035_TYPE_A;
        a[k]._class = RFC1035_CLASS_IN;
        a[k].ttl = 3600;
        a[k].rdlength = 4;
        a[k].rdata = rdata[k].data();
        inet_pton(AF_INET, resolver_answer[k].c_str(), a[k].rdata);
    }
    cb(data, a.data(), (int)a.size(), nullptr);
}

void countedCacheLookup(const char *host, void *cs)
{
    // Noted before passing on, because the answer can arrive inside the call and carry the connect
    // further; this way the times stay in the order of the attempts.
    lookup_times.push_back(virtual_clock::now);
    cache_lookup(host, cs);
}

// The cache is built on the first call and kept for the rest of the process, while the answer and
// the wrapper are set on every call. A name cached by one test can still be answered from the
// cache in a later one, so each test needs a host name of its own.
void useIpCache(const std::vector<std::string> &answer)
{
    static bool ready = false;
    resolver_answer = answer;
    if (!ready) {
        dns_tests_enabled = 0;
        Config.ipcache_size = 1024;
        Config.ipcache_low = 90;
        Config.ipcache_high = 95;
        Config.positive_dns_ttl = 3600;
        Config.negative_dns_ttl = 60;
        ipcache_resolver = fakeResolver;
        ipcache_init();
        // Must be taken before the wrapper goes in. Taken afterwards it would point at
        // countedCacheLookup(), which would then call itself without end.
        cache_lookup = comm_connect_lookup;
        ready = true;
    }
    comm_connect_lookup = countedCacheLookup;
}

// Takes valid dotted IPv4 strings, as the result of inet_pton() is not looked at.
struct in_addr addr(const char *dotted)
{
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

void connectDone(int, int status, void *data)
{
    Result *r = (Result *)data;
    r->called++;
    r->status = status;
    // Copied here because system calls made later by the loop can overwrite errno before the test
    // gets to look at it.
    r->xerrno = errno;
}

// Nothing is written to the peer of the socket this is armed on; it is there to keep a read armed,
// not to serve one.
void idle(int, void *) {}

std::string received;
// The large writes are given pointers into this string, so it must not be resized while one is
// pending.
std::string big;

// Takes at most 16 KB a call and then arms itself again, since the select loop clears a handler
// before calling it. Against a small send buffer this makes a large write stop and resume many
// times. It re-arms after an empty or failed read too, so it stays armed until the test disarms
// it.
void slowReader(int fd, void *)
{
    char buf[16384];
    const int n = fd_table[fd].read(buf, sizeof(buf));
    if (n > 0)
        received.append(buf, n);
    commSetSelect(fd, COMM_SELECT_READ, slowReader, nullptr, 0);
}

// Descriptors are noted in fds and callback data in datas as they are made, so that TearDown()
// releases them even when a test stops at a failed ASSERT.
struct CommFixture : ::testing::Test {
    // Indexes into fd_table, not system handles; the handle is fd_table[fd].handle.
    std::vector<int> fds;
    int keep_r = -1, keep_w = -1;
    std::vector<void *> datas;
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        CBDATA_CommTest = cbdataRegisterType(CBDATA_CommTest, "CommTest", sizeof(Result), nullptr);
        commSetup();
        eventSetup();
    }
    void SetUp() override
    {
        calls.clear();
        lookup_times.clear();
        lookup_addrs.clear();
        commSelectSetup();
        virtual_clock::start();
        // Set for each test because some change them: SingleAddressRetriesStopAtConnectTimeout
        // raises the tries to 100000 and lowers the time-out to 1 second.
        Config.maximum_single_addr_tries = 3;
        Config.connect_timeout = 30;
        // one idle socket stays armed, as the listening sockets are in the proxy
        auto p = pair();
        keep_r = p.first;
        keep_w = p.second;
        commSetSelect(keep_r, COMM_SELECT_READ, idle, nullptr, 0);
    }
    void TearDown() override
    {
        comm_connect_lookup = saved_lookup;
        for (int fd : fds) {
            // A test may have closed this descriptor itself, so slots that are free or no longer
            // open are passed over and not closed twice.
            velko_fde *F = &fd_table[fd];
            if (F->type == FD_NONE || !(F->flags & FDE_OPEN))
                continue;
            comm_close(fd);
        }
        eventFreeMemory();
        virtual_clock::stop();
        // Only after the closes, because comm_close() can still call a write callback or a close
        // handler with this data.
        for (void *d : datas)
            cbdataFree(d);
        // A descriptor opened but not entered in fds, or a socket left armed, shows up here and
        // not as a puzzling failure in a later test.
        EXPECT_EQ(fd_table.Number_FD, 0);
        EXPECT_EQ(nreadfds + nwritefds, 0);
    }
    // Copied when the fixture object is built, before the test body can replace the pointer.
    // TearDown() puts it back, so the next fixture copies the original again.
    CommConnectLookup *saved_lookup = comm_connect_lookup;

    // The data stays readable after its callback, as it is freed in TearDown(). cbdataAllocate()
    // supplies memory and not a constructed Result, so placement new sets the defaults.
    Result *result()
    {
        Result *r = (Result *)cbdataAllocate(CBDATA_CommTest);
        new (r) Result();
        datas.push_back(r);
        return r;
    }
    std::pair<int, int> pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        int a, b;
        EXPECT_EQ(fd_table.open(&a, sv[0], FD_SOCKET, "a"), 0);
        EXPECT_EQ(fd_table.open(&b, sv[1], FD_SOCKET, "b"), 0);
        fds.push_back(a);
        fds.push_back(b);
        return {a, b};
    }
    // A pair whose writer has a small send buffer: large writes go in parts.
    std::pair<int, int> slowPair()
    {
        auto p = pair();
        // Linux doubles the size asked for, so this gives 16384 bytes, far less than the bodies of
        // several megabytes that the tests send.
        int small = 8192;
        setsockopt(fd_table[p.first].handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        received.clear();
        commSetSelect(p.second, COMM_SELECT_READ, slowReader, nullptr, 0);
        return p;
    }
    // Runs until the write has ended and the reader has all it will get;
    // the write must end once, with status, having written what was read.
    static void expectDelivered(Result *r, const std::string &want, int status)
    {
        // A failed ASSERT here leaves this helper only; the calling test goes on. If more bytes
        // arrive than wanted, the sizes may never match and the deadline ends the wait.
        ASSERT_TRUE(run([&] { return r->called > 0 && received.size() == want.size(); }, 60000));
        // The predicate is never true, so this runs the loop for 50 ms more: a second callback or
        // surplus bytes would arrive now and fail the checks below.
        run([] { return false; }, 50);
        EXPECT_EQ(r->called, 1);
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->size, want.size());
        // Compared as a bool, so a mismatch does not print megabytes of data.
        EXPECT_TRUE(received == want) << "bytes arrive whole and in order";
    }
    // Port 0 lets the system choose a free port, and the caller learns which through port.
    int listener(unsigned short *port)
    {
        const int fd = comm_open_plain(SOCK_STREAM, 0, addr("127.0.0.1"), 0, OPEN_NONBLOCKING, "listen");
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        EXPECT_EQ(comm_listen(fd), 0);
        *port = comm_local_port(fd);
        return fd;
    }
    // A port that refuses connects: bound but never listening, and held for
    // the test, so no other socket (our own client's ephemeral port included,
    // which would connect to itself) can take it meanwhile.
    unsigned short closedPort()
    {
        held_ports.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int fd = held_ports.back().fd;
        EXPECT_GE(fd, 0);
        // The port stays 0 from the initializer, so bind() picks a free one and getsockname()
        // tells which.
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
        socklen_t len = sizeof(a);
        EXPECT_EQ(getsockname(fd, (struct sockaddr *)&a, &len), 0);
        return ntohs(a.sin_port);
    }
    // Sole owner of a plain descriptor. The vector moves its elements when it grows, and a
    // moved-from holder is left with -1 so that its destructor does not close a port still held.
    // These sockets are outside fd_table, so the descriptor count in TearDown() does not include
    // them; they close with the fixture object.
    struct HeldPort {
        int fd;
        explicit HeldPort(int f) : fd(f) {}
        HeldPort(HeldPort &&o) noexcept : fd(o.fd) { o.fd = -1; }
        ~HeldPort()
        {
            if (fd >= 0)
                close(fd);
        }
    };
    std::vector<HeldPort> held_ports;
    int client()
    {
        const int fd = comm_open_plain(SOCK_STREAM, 0, any_addr, 0, OPEN_NONBLOCKING, "client");
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    // The main loop's two steps, until done() or the deadline (test clock).
    static bool run(const std::function<bool()> &done, int ms)
    {
        const struct timeval t0 = virtual_clock::now;
        for (;;) {
            if (done())
                return true;
            if (msSince(t0) >= ms)
                return false;
            eventRun();
            // A negative value is turned into 0, because comm_select() takes a negative wait as a
            // default of its own. The cap of 20 ms lets done() be tried often: an event due in 50
            // ms is reached by waits of 20, 20 and 10.
            int wait = eventMsecToNext();
            if (wait < 0)
                wait = 0;
            comm_select(wait > 20 ? 20 : wait);
        }
    }
};

TEST_F(CommFixture, SingleAddressRetriesAreSpacedAndCounted)
{
    const unsigned short port = closedPort();
    lookup_addrs = {addr("127.0.0.1")};
    comm_connect_lookup = listLookup;
    Result *r = result();
    const int fd = client();
    const struct timeval t0 = virtual_clock::now;
    commConnectStart(fd, "one.test", port, connectDone, r);
    ASSERT_TRUE(run([&] { return r->called > 0; }, 3000));
    EXPECT_EQ(r->status, COMM_CONNECT_FAILED);
    EXPECT_EQ(r->called, 1);
    ASSERT_EQ(lookup_times.size(), 3u) << "maximum_single_addr_tries attempts";
    for (size_t i = 1; i < lookup_times.size(); i++) {
        // msSince() gives the age of a time, so the older age minus the newer one is the pause:
        // ages of 300 and 200 ms mean a gap of 100 ms.
        const double gap = msSince(lookup_times[i - 1]) - msSince(lookup_times[i]);
        EXPECT_GE(gap, 50.0) << "retry " << i;
        EXPECT_LT(gap, 500.0) << "retry " << i;
    }
    EXPECT_LT(msSince(t0), 1500.0);
    // each retry used a new socket under the same descriptor, entered in the map
    EXPECT_EQ(fd_table.SocketIndex(fd_table[fd].handle), fd);
}

TEST_F(CommFixture, SingleAddressRetriesStopAtConnectTimeout)
{
    const unsigned short port = closedPort();
    lookup_addrs = {addr("127.0.0.1")};
    comm_connect_lookup = listLookup;
    // Puts the limit on tries out of reach, so it has to be the 1 second time-out that ends the
    // attempts.
    Config.maximum_single_addr_tries = 100000;
    Config.connect_timeout = 1;
    Result *r = result();
    const int fd = client();
    const struct timeval t0 = virtual_clock::now;
    commConnectStart(fd, "one.test", port, connectDone, r);
    ASSERT_TRUE(run([&] { return r->called > 0; }, 10000));
    EXPECT_EQ(r->status, COMM_CONNECT_FAILED);
    EXPECT_GE(msSince(t0), 1000.0);
    EXPECT_GT(lookup_times.size(), 5u);
}

TEST_F(CommFixture, SeveralAddressesAreTriedInTurnWithoutDelay)
{
    unsigned short port;
    const int lfd = listener(&port);
    useIpCache({"127.0.0.2", "127.0.0.3", "127.0.0.1"});
    Result *r = result();
    const int fd = client();
    const struct timeval t0 = virtual_clock::now;
    commConnectStart(fd, "three.test", port, connectDone, r);
    ASSERT_TRUE(run([&] { return r->called > 0; }, 3000));
    EXPECT_EQ(r->status, COMM_OK);
    EXPECT_EQ(lookup_times.size(), 3u);
    EXPECT_LT(msSince(t0), 400.0) << "no pause between addresses";
    EXPECT_STREQ(fd_table[fd].ipaddr, "127.0.0.1");
    EXPECT_EQ(fd_table[fd].remote_port, port);
    struct sockaddr_in peer;
    int nfd = COMM_AGAIN;
    // The accept is repeated on every pass until it yields a descriptor. nfd carries the outcome,
    // so the result of run() is not needed.
    run([&] { return (nfd = comm_accept(lfd, &peer, nullptr)) >= 0; }, 10000);
    ASSERT_GE(nfd, 0);
    fds.push_back(nfd);
}

TEST_F(CommFixture, SeveralAddressesAllRefusedGiveFourAttempts)
{
    const unsigned short port = closedPort();
    useIpCache({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    Result *r = result();
    const int fd = client();
    commConnectStart(fd, "refused.test", port, connectDone, r);
    ASSERT_TRUE(run([&] { return r->called > 0; }, 3000));
    EXPECT_EQ(r->status, COMM_CONNECT_FAILED);
    EXPECT_EQ(r->xerrno, ECONNREFUSED) << "the callback sees the connect's own error";
    EXPECT_EQ(lookup_times.size(), 4u);
    const ipcache_entry *e = ipcacheFind("refused.test");
    ASSERT_NE(e, nullptr);
    // Four failures over three addresses leave a count of 1, so badcount cannot be read as the
    // number of failed attempts.
    EXPECT_EQ(e->addrs.badcount, 1) << "marked bad in the IP cache as they failed";
}

TEST_F(CommFixture, UnknownHostFailsAsDns)
{
    Result *r = result();
    const int fd = client();
    commConnectStart(fd, "no-such-host.invalid", 80, connectDone, r);
    // Checked with no run() in between: the lookup failure is reported from inside
    // commConnectStart().
    EXPECT_EQ(r->called, 1);
    EXPECT_EQ(r->status, COMM_DNS_FAILED);
    EXPECT_EQ(fd_table[fd].close_handlers, nullptr) << "the connect state is gone";
}

TEST_F(CommFixture, ClosingDuringConnectDropsTheCallback)
{
    const unsigned short port = closedPort();
    lookup_addrs = {addr("127.0.0.1")};
    comm_connect_lookup = listLookup;
    Result *r = result();
    const int fd = client();
    commConnectStart(fd, "one.test", port, connectDone, r);
    // The first lookup was made inside commConnectStart(), so the close comes after that attempt
    // has begun and before any retry. The passes that follow give a queued retry its chance to
    // run.
    comm_close(fd);
    run([] { return false; }, 200);
    EXPECT_EQ(r->called, 0);
    EXPECT_EQ(lookup_times.size(), 1u) << "the queued retry found its state gone";
}

// Callback for plain, gathered and file writes. size is what went out, also when the write failed
// or was cut short by a close; the status goes into calls too, to place the end of the write among
// the close handlers.
void writeDone(int, char *, size_t size, int status, void *data)
{
    Result *r = (Result *)data;
    r->called++;
    r->status = status;
    r->size = size;
    calls.push_back("write:" + std::to_string(status));
}

TEST_F(CommFixture, LargeWriteToASlowReaderCompletesOnce)
{
    auto [w, rd] = slowPair();
    big.resize(4 * 1024 * 1024);
    // 7 and 26 share no factor, so the pattern runs through all 26 letters. A stretch lost,
    // repeated or misplaced shows unless its length is a multiple of 26.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + (i * 7) % 26);
    Result *r = result();
    // No free function is given, so the buffer stays with the test.
    comm_write(w, big.data(), big.size(), writeDone, r, nullptr);
    expectDelivered(r, big, COMM_OK);
    EXPECT_EQ(fd_table[w].rwstate, nullptr);
    commSetSelect(rd, COMM_SELECT_READ, nullptr, nullptr, 0);
}

TEST_F(CommFixture, GatheredWriteToASlowReaderGoesOnWhereItStopped)
{
    auto [w, rd] = slowPair();
    big.resize(3 * 1024 * 1024);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + (i * 11) % 26);
    // More pieces than one call takes, of uneven sizes, some empty.
    std::vector<struct iovec> iov;
    // Piece 0 has 1 byte, piece 1 has 978, piece 2 has 1955 and piece 3 none, as 3 % 7 is 3. The
    // last piece is cut to what is left of the body.
    for (size_t at = 0, k = 0; at < big.size(); k++) {
        const size_t n = std::min(big.size() - at, (size_t)(k % 7 == 3 ? 0 : 1 + (k * 977) % 4096));
        iov.push_back({big.data() + at, n});
        at += n;
    }
    // Above the 1024 pieces that Linux takes in one writev(), so more than one call is needed even
    // if the socket never fills up.
    ASSERT_GT(iov.size(), 1500u);
    Result *r = result();
    comm_writev(w, iov.data(), (int)iov.size(), writeDone, r);
    expectDelivered(r, big, COMM_OK);
    EXPECT_EQ(fd_table[w].out_bytes, (int64_t)big.size());
    EXPECT_EQ(fd_table[w].rwstate, nullptr);
    commSetSelect(rd, COMM_SELECT_READ, nullptr, nullptr, 0);
}

TEST_F(CommFixture, FileWriteToASlowReaderSendsItsHeadAndRangeAndFailsWhereTheFileEnds)
{
    big.resize(6 * 1024 * 1024 + 17);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('A' + (i * 5) % 23);
    // A writable array, as mkstemp() replaces the XXXXXX in place.
    char path[] = "/tmp/velko-comm-sendfile.XXXXXX";
    const int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    ASSERT_EQ(write(tmp, big.data(), big.size()), (ssize_t)big.size());
    close(tmp);
    const int file = file_open(path, O_RDONLY);
    // The open descriptor keeps the data, so the name can go at once and no file stays behind if a
    // later check fails.
    unlink(path);
    ASSERT_GE(file, 0);
    std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    // from and size are what is asked for, sent is what the file can give. In the third row the
    // range starts 10 bytes before the end and asks for 100, so 10 bytes arrive and the status is
    // COMM_FAIL.
    struct Case {
        const char *head;
        off_t from;
        size_t size;
        int status;
        size_t sent;
    } cases[] = {
        {"", 1000, big.size() - 1000, COMM_OK, big.size() - 1000},  // to the end of the file
        {"", 5, 70000, COMM_OK, 70000},                           // a range inside it
        {"", (off_t)big.size() - 10, 100, COMM_FAIL, 10},         // past its end: what there is, then failure
        {"HEAD", 7, 300000, COMM_OK, 300000},                     // a head in front of the range
        // longer than the kernel sizes a send buffer for (4 MB as usual)
        {"HEAD", 3, big.size() - 3, COMM_OK, big.size() - 3},
    };
    // -1 stands for a setting that could not be read; commSendBufferFor() then answers 0 and the
    // socket keeps its buffer.
    long buf_max = -1, tcp_max = -1;
    if (FILE *f = fopen("/proc/sys/net/core/wmem_max", "r")) {
        EXPECT_EQ(fscanf(f, "%ld", &buf_max), 1);
        fclose(f);
    }
    if (FILE *f = fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
        // The third number is the upper limit of the kernel's own sizing. Fields skipped with %*
        // are not counted, so one conversion is the full result.
        EXPECT_EQ(fscanf(f, "%*ld %*ld %ld", &tcp_max), 1);
        fclose(f);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        // A new pair for each case, because a raised send buffer would stay with the socket and
        // spoil the next case.
        auto [w, rd] = slowPair();
        Result *r = result();
        // the head in two pieces, as a reply's header and first bytes
        std::string h = *c.head ? head + std::string(c.head) : std::string();
        // The pieces point into h, which therefore has to live until the write has ended. The 19
        // bytes of header and the 4 of "HEAD" make 23, cut into 11 and 12.
        struct iovec hv[2] = {{h.data(), h.size() / 2}, {h.data() + h.size() / 2, h.size() - h.size() / 2}};
        comm_sendfile(w, hv, h.empty() ? 0 : 2, file, c.from, c.size, writeDone, r);
        expectDelivered(r, h + big.substr((size_t)c.from, c.sent), c.status);
        int sndbuf = 0;
        socklen_t len = sizeof(sndbuf);
        ASSERT_EQ(getsockopt(fd_table[w].handle, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
        // 0 means that the buffer is left alone; what slowPair() set, doubled by the kernel, is
        // then still well below 65536.
        if (const int more = commSendBufferFor(c.size, buf_max, tcp_max))
            EXPECT_GE(sndbuf, more) << "the socket was given the larger buffer";
        else
            EXPECT_LT(sndbuf, 65536) << "the small buffer stays";
        commSetSelect(rd, COMM_SELECT_READ, nullptr, nullptr, 0);
        comm_close(w);
        comm_close(rd);
    }
    EXPECT_EQ(lseek(fd_table[file].handle, 0, SEEK_CUR), 0) << "the file's own position stays";
    file_close(file);
}

// A file body is given a larger send buffer only where the kernel's own
// sizing could not hold it and the system lets a socket have more: never
// less than that sizing, never more than the body or the system's limit.
TEST(CommSendBuffer, OnlyABodyLongerThanTheKernelsSizingGetsMoreAndNeverLess)
{
    const long M = 1 << 20;
    // want is the size to ask for, and 0 means ask for nothing. The kernel doubles a request: a
    // limit of 2 MB yields 4 MB, no better than its own sizing, so the answer is 0, while a limit
    // of 4 MB yields 8 MB and is asked for in full. The last row is cut to INT_MAX, since the
    // option takes an int.
    const struct {
        size_t size;
        long buf_max, tcp_max;
        int want;
    } rows[] = {
        {10 * M, 4 * M, 4 * M, (int)(4 * M)},        // twice the kernel's 4 MB
        {5 * M, 8 * M, 4 * M, (int)(5 * M)},         // the body, not the limit
        {4 * M, 4 * M, 4 * M, 0},                    // held as it is
        {1 * M, 4 * M, 4 * M, 0},
        {10 * M, 212992, 4 * M, 0},                  // a usual limit: it would shrink the buffer
        {10 * M, 2 * M, 4 * M, 0},                   // twice the limit is only the same
        {10 * M, -1, 4 * M, 0},                      // settings that could not be read
        {10 * M, 4 * M, -1, 0},
        {(size_t)8 << 30, 4L << 30, 4 * M, INT_MAX},  // more than an int asks for
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " " + std::to_string(r.buf_max) + " " + std::to_string(r.tcp_max));
        EXPECT_EQ(commSendBufferFor(r.size, r.buf_max, r.tcp_max), r.want);
    }
}

int freed_buffers = 0;
// Frees as well as counts, because the buffers it is given come from xstrdup() and belong to the
// write.
void countingFree(void *p)
{
    freed_buffers++;
    xfree(p);
}

TEST_F(CommFixture, NewWriteReplacesAPendingOne)
{
    auto [w, rd] = pair();
    Result *first = result();
    Result *second = result();
    freed_buffers = 0;
    comm_write(w, xstrdup("first"), 5, writeDone, first, countingFree);
    // No pass runs between the two calls, so nothing of the first write has gone out, and the
    // reader must find the 6 bytes of the second alone.
    comm_write(w, xstrdup("second"), 6, writeDone, second, countingFree);
    EXPECT_EQ(freed_buffers, 1) << "the replaced buffer is released";
    EXPECT_FALSE(cbdataLocked(first)) << "and its data unlocked";
    ASSERT_TRUE(run([&] { return second->called > 0; }, 10000));
    EXPECT_EQ(first->called, 0);
    EXPECT_EQ(second->status, COMM_OK);
    EXPECT_EQ(freed_buffers, 2);
    char buf[16] = {0};
    EXPECT_EQ(fd_table[rd].read(buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "second");
}

void closeA(int, void *) { calls.push_back("A"); }
void closeB(int, void *) { calls.push_back("B"); }
void closeC(int, void *) { calls.push_back("C"); }

TEST_F(CommFixture, PendingWriteIsToldClosingBeforeCloseHandlers)
{
    auto [w, rd] = pair();
    (void)rd;
    Result *r = result();
    void *d = result();
    comm_add_close_handler(w, closeA, d);
    comm_add_close_handler(w, closeB, d);
    // Static, so that the memory outlives the pending write, and larger than the socket takes
    // while nobody reads, so that the write is still unfinished at the close.
    static std::string lots(1 << 20, 'x');
    comm_write(w, lots.data(), lots.size(), writeDone, r, nullptr);
    comm_select(10);  // part of it goes out; the reader never reads
    ASSERT_NE(fd_table[w].rwstate, nullptr);
    comm_close(w);
    EXPECT_EQ(calls, (std::vector<std::string>{"write:" + std::to_string(COMM_CLOSING), "B", "A"}));
    EXPECT_EQ(r->called, 1);
    EXPECT_GT(r->size, 0u);
    EXPECT_LT(r->size, lots.size());
}

TEST_F(CommFixture, CloseHandlersRunNewestFirst)
{
    auto [a, b] = pair();
    (void)b;
    void *d = result();
    comm_add_close_handler(a, closeA, d);
    comm_add_close_handler(a, closeB, d);
    comm_add_close_handler(a, closeC, d);
    // All three entries share the same data, so the function is what tells which one goes.
    comm_remove_close_handler(a, closeB, d);
    comm_close(a);
    EXPECT_EQ(calls, (std::vector<std::string>{"C", "A"}));
    // Each entry had a hold on the data; those that ran and the one that was removed must all have
    // let go.
    EXPECT_FALSE(cbdataLocked(d));
}

TEST_F(CommFixture, AcceptFillsTheNewDescriptor)
{
    unsigned short port;
    const int lfd = listener(&port);
    struct sockaddr_in peer, me;
    EXPECT_EQ(comm_accept(lfd, &peer, &me), COMM_AGAIN) << "nothing waiting";
    // A plain blocking socket outside the table plays the client: once connect() returns, the
    // connection is waiting and comm_accept() finds it at the first try.
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = addr("127.0.0.1");
    ASSERT_EQ(connect(c, (struct sockaddr *)&to, sizeof(to)), 0);
    struct sockaddr_in mine;
    socklen_t len = sizeof(mine);
    getsockname(c, (struct sockaddr *)&mine, &len);
    const int nfd = comm_accept(lfd, &peer, &me);
    ASSERT_GE(nfd, 0);
    fds.push_back(nfd);
    velko_fde *F = &fd_table[nfd];
    EXPECT_STREQ(F->desc, "HTTP Request");
    EXPECT_STREQ(F->ipaddr, "127.0.0.1");
    EXPECT_EQ(F->remote_port, ntohs(mine.sin_port));
    EXPECT_EQ(F->local_port, port);
    EXPECT_TRUE(F->flags & FDE_NONBLOCKING);
    EXPECT_TRUE(fcntl(F->handle, F_GETFL) & O_NONBLOCK) << "the flag tells the truth";
    EXPECT_EQ(ntohs(me.sin_port), port);
    close(c);
}

TEST_F(CommFixture, NonBlockingIsSetAndClearedOnTheSocket)
{
    int sv[2];
    // Created without SOCK_NONBLOCK, unlike in pair(), so that commSetNonBlocking() has something
    // to change.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int fd;
    ASSERT_EQ(fd_table.open(&fd, sv[0], FD_SOCKET, "blocking"), 0);
    fds.push_back(fd);
    velko_fde *F = &fd_table[fd];
    EXPECT_EQ(commSetNonBlocking(fd), 0);
    EXPECT_TRUE(F->flags & FDE_NONBLOCKING);
    char c;
    errno = 0;
    // Were the flag set in the table alone, this read would block, since nothing is written to the
    // other end.
    EXPECT_EQ(F->read(&c, 1), -1) << "a read with nothing there returns at once";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(commUnsetNonBlocking(fd), 0);
    EXPECT_FALSE(F->flags & FDE_NONBLOCKING);
    EXPECT_FALSE(fcntl(F->handle, F_GETFL) & O_NONBLOCK);
    close(sv[1]);
}

void timeoutNote(int fd, void *)
{
    calls.push_back("timeout:" + std::to_string(fd));
}

TEST_F(CommFixture, CloseAllSocketsSparesHelpersAndAsksTimeoutHandlers)
{
    // Three cases in one call: a has a time-out handler and is left to it, b has none and is
    // closed, and h and h2 carry FDE_IPC and are not touched.
    auto [a, b] = pair();
    auto [h, h2] = pair();
    commSetTimeout(a, 60, timeoutNote, nullptr);
    fd_table[h].flags |= FDE_IPC;
    fd_table[h2].flags |= FDE_IPC;
    commSetSelect(keep_r, COMM_SELECT_READ, nullptr, nullptr, 0);
    commCloseAllSockets();
    EXPECT_EQ(calls, (std::vector<std::string>{"timeout:" + std::to_string(a)}));
    EXPECT_TRUE(fd_table[a].flags & FDE_OPEN) << "its time-out handler decides";
    EXPECT_EQ(fd_table[b].type, (uint32_t)FD_NONE);
    EXPECT_TRUE(fd_table[h].flags & FDE_OPEN);
    EXPECT_EQ(fd_table[keep_r].type, (uint32_t)FD_NONE);
}

TEST_F(CommFixture, ResetCloseMakesThePeerSeeAReset)
{
    unsigned short port;
    const int lfd = listener(&port);
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = addr("127.0.0.1");
    ASSERT_EQ(connect(c, (struct sockaddr *)&to, sizeof(to)), 0);
    const int nfd = comm_accept(lfd, nullptr, nullptr);
    ASSERT_GE(nfd, 0);
    commResetTCPClose(nfd);
    char buf[4];
    errno = 0;
    // An orderly close would make this read return 0; only a reset gives -1 with ECONNRESET.
    EXPECT_EQ(read(c, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(c);
}

TEST_F(CommFixture, UdpSendto)
{
    const int a = comm_open_plain(SOCK_DGRAM, 0, addr("127.0.0.1"), 0, OPEN_NONBLOCKING, "udp a");
    const int b = comm_open_plain(SOCK_DGRAM, 0, addr("127.0.0.1"), 0, OPEN_NONBLOCKING, "udp b");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    fds.push_back(a);
    fds.push_back(b);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    // comm_local_port() answers in host byte order, while the address structure needs network
    // order.
    to.sin_port = htons(comm_local_port(b));
    to.sin_addr = addr("127.0.0.1");
    EXPECT_EQ(comm_udp_sendto(a, &to, sizeof(to), "ping", 4), 4);
    char buf[8] = {0};
    int n = -1;
    run([&] { return (n = fd_table[b].read(buf, sizeof(buf))) > 0; }, 10000);
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(buf, "ping");
}

TEST_F(CommFixture, TypeOfServiceByBuild)
{
    // The same call has two right outcomes: the build setting decides whether the table keeps the
    // value or holds 0.
    const int fd = comm_open(SOCK_STREAM, 0, any_addr, 0, 0, 0x10, "tos");
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
#if VELKO_USE_IP_TOS
    EXPECT_EQ(fd_table[fd].tos, 0x10);
#else
    EXPECT_EQ(fd_table[fd].tos, 0) << "not supported by this stack";
#endif
}

TEST_F(CommFixture, SocketsAreCloseOnExec)
{
    const int fd = client();
    // Asked of the kernel and not of the table, because this flag is what keeps a program started
    // with exec from inheriting the socket.
    EXPECT_TRUE(fcntl(fd_table[fd].handle, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fd_table[fd].flags2 & FDE2_NODELAY);
}

} // namespace
