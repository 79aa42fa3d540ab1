// DNS client on the real event loop and sockets: against dnsmasq for real
// answers, and against scripted servers on loopback for silence, server
// failures, late and foreign replies.

#include "server/dns_internal.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "server/ipcache.h"
#include "server/rfc1035.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <random>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <functional>
#include <new>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Scripted-server tests run on a clock of their own: it stands still while
// the loop has work and jumps to the next event when it has none, so
// retries and time-outs fall at their exact times whatever the load.
bool virtual_clock = false;
struct timeval virtual_now;
double virtual_start = 0;
TimeSource *real_time_source = nullptr;

void virtualTime(struct timeval *now)
{
    *now = virtual_now;
}

double virtualSeconds(void)
{
    return (double)virtual_now.tv_sec + (double)virtual_now.tv_usec / 1e6;
}

void virtualAdvance(int msec)
{
    long usec = virtual_now.tv_usec + (long)msec * 1000;
    virtual_now.tv_sec += usec / 1000000;
    virtual_now.tv_usec = usec % 1000000;
}

Clock::time_point t_start;

// Seconds since the test's start on the clock it runs on.
double testSeconds(void)
{
    return virtual_clock ? virtualSeconds() - virtual_start : secondsSince(t_start);
}

// The system handle of the client's DNS socket, -1 when none is open.
int dnsSocketHandle(void)
{
    for (int fd = 0; fd <= fd_table.count && fd < fd_table.size; fd++) {
        if (fd_table[fd].isOpen() && strcmp(fd_table[fd].desc, "DNS Socket") == 0)
            return fd_table[fd].GetSocket();
    }
    return -1;
}

struct sockaddr_in sockAddr(const char *dotted, unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

// A UDP port free on every loopback address the tests use.
// A port free for UDP on the four test addresses and for TCP (dnsmasq binds
// both), chosen at random below the kernel's ephemeral range: a port taken
// from that range and released can meanwhile become some parallel test's
// outgoing port.
unsigned short freeUdpPort()
{
    int low = 32768;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1)
            low = 32768;
        fclose(f);
    }
    if (low <= 12000)
        low = 32768;
    std::random_device rd;
    std::uniform_int_distribution<int> pick(10000, low - 1);
    auto bindable = [](int type, const char *host, unsigned short port) {
        int t = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        struct sockaddr_in b = sockAddr(host, port);
        const bool ok = t >= 0 && bind(t, (struct sockaddr *)&b, sizeof(b)) == 0;
        if (t >= 0)
            close(t);
        return ok;
    };
    for (int attempt = 0; attempt < 200; attempt++) {
        const unsigned short port = (unsigned short)pick(rd);
        bool ok = bindable(SOCK_STREAM, "127.0.0.1", port);
        for (const char *host : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"})
            ok = ok && bindable(SOCK_DGRAM, host, port);
        if (ok)
            return port;
    }
    return 0;
}

// The answer a caller saw.
struct Answer {
    int calls = 0;
    int n = 99;
    std::string error;
    std::vector<std::string> addrs;
    std::vector<unsigned> ttls;
    std::vector<std::string> names;  // PTR targets
    double at = 0;
};
int CBDATA_Answer = 0;

Answer *newAnswer()
{
    CBDATA_Answer = cbdataRegisterType(CBDATA_Answer, "DnsTestAnswer", sizeof(Answer), nullptr);
    Answer *a = (Answer *)cbdataAllocate(CBDATA_Answer);
    new (a) Answer();
    return a;
}

void freeAnswer(Answer *a)
{
    a->~Answer();
    cbdataFree(a);
}

void collect(void *data, rfc1035_answer *answers, int n, const char *error)
{
    Answer *a = (Answer *)data;
    a->calls++;
    a->n = n;
    a->error = error ? error : "";
    a->at = testSeconds();
    for (int k = 0; k < n; k++) {
        if (answers[k].type == RFC1035_TYPE_A && answers[k].rdlength == 4) {
            char t[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, answers[k].rdata, t, sizeof(t));
            a->addrs.push_back(t);
            a->ttls.push_back(answers[k].ttl);
        } else if (answers[k].type == RFC1035_TYPE_PTR) {
            a->names.push_back(answers[k].rdata);
        }
    }
}

// Datagrams the scripted servers have seen or sent: the test's clock
// waits while they move.
long fake_traffic = 0;

// A scripted name server: a plain socket the test reads and answers itself.
struct FakeServer {
    int s = -1;
    struct Datagram {
        std::string bytes;
        struct sockaddr_in from;
        double at;
    };
    std::vector<Datagram> got;

    FakeServer(const char *host, unsigned short port)
    {
        s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = sockAddr(host, port);
        EXPECT_EQ(bind(s, (struct sockaddr *)&a, sizeof(a)), 0) << host << ":" << port;
    }
    ~FakeServer() { close(s); }
    // New datagrams since the last call.
    int poll()
    {
        int n = 0;
        for (;;) {
            char buf[1024];
            struct sockaddr_in from;
            socklen_t len = sizeof(from);
            const ssize_t r = recvfrom(s, buf, sizeof(buf), 0, (struct sockaddr *)&from, &len);
            if (r <= 0)
                return n;
            got.push_back({std::string(buf, r), from, testSeconds()});
            fake_traffic++;
            n++;
        }
    }
    // Sent, and in the client's socket before the test's clock moves on
    // (loopback may hand the datagram over a little later under load).
    void send(const std::string &reply, const struct sockaddr_in &to)
    {
        sendto(s, reply.data(), reply.size(), 0, (const struct sockaddr *)&to, sizeof(to));
        fake_traffic++;
        struct pollfd p = {dnsSocketHandle(), POLLIN, 0};
        if (p.fd >= 0) {
            EXPECT_EQ(::poll(&p, 1, 30000), 1) << "the datagram never arrived";
        }
    }
};

unsigned get16(const std::string &b, size_t off)
{
    return ((unsigned char)b[off] << 8) | (unsigned char)b[off + 1];
}

// A reply to a query: its id and question, the rcode, and A records.
std::string makeReply(const std::string &query, unsigned rcode,
                      const std::vector<const char *> &addrs = {}, unsigned ttl = 60,
                      const std::string &question_override = "")
{
    std::string r;
    auto u16 = [&](unsigned v) {
        r.push_back((char)(v >> 8));
        r.push_back((char)v);
    };
    u16(get16(query, 0));
    u16(0x8180 | rcode);
    u16(1);
    u16((unsigned)addrs.size());
    u16(0);
    u16(0);
    if (question_override.empty())
        r += query.substr(RFC1035_HEADER_SZ);
    else
        r += question_override;
    for (const char *a : addrs) {
        u16(0xC00C);
        u16(1);
        u16(1);
        u16(ttl >> 16);
        u16(ttl & 0xFFFF);
        u16(4);
        struct in_addr ia;
        inet_pton(AF_INET, a, &ia);
        r.append((const char *)&ia, 4);
    }
    return r;
}

std::string idnsPage()
{
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerBindMemBuf(&p, &mb);
    idnsStats(&p);
    packerRelease(&p);
    std::string s(mb.buf, mb.size);
    memBufClean(&mb);
    return s;
}

// dnsmasq on 127.0.0.1 and a free port, with records of known TTLs.
struct Dnsmasq {
    pid_t pid = -1;
    unsigned short port = 0;

    static bool available() { return access("/usr/sbin/dnsmasq", X_OK) == 0; }

    bool start()
    {
        port = freeUdpPort();
        if (port == 0)
            return false;
        const std::string portArg = "--port=" + std::to_string(port);
        std::vector<std::string> args = {
            "/usr/sbin/dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
            "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
            portArg, "--pid-file=", "--local=/test/", "--log-facility=/dev/null",
            "--host-record=one.test,192.0.2.1,120",
            "--host-record=multi.test,192.0.2.11,300",
            "--host-record=multi.test,192.0.2.12,300",
            "--host-record=multi.test,192.0.2.13,300",
            "--ptr-record=7.2.0.192.in-addr.arpa,ptr-target.test",
        };
        if (geteuid() == 0)
            args.push_back("--user=root");
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid > 0 && waitReady();
    }
    // Asks it for one.test until it answers (at most 5 s).
    bool waitReady()
    {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct timeval tv = {0, 100000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char q[512];
        size_t qsz = sizeof(q);
        rfc1035MakeAQuery("one.test", q, &qsz);
        struct sockaddr_in to = sockAddr("127.0.0.1", port);
        const auto t0 = Clock::now();
        bool ok = false;
        while (!ok && secondsSince(t0) < 5.0) {
            sendto(s, q, qsz, 0, (struct sockaddr *)&to, sizeof(to));
            char r[512];
            ok = recv(s, r, sizeof(r), 0) > 0;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
        }
        close(s);
        return ok;
    }
    ~Dnsmasq()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            const auto t0 = Clock::now();
            int status;
            while (waitpid(pid, &status, WNOHANG) != pid) {
                if (secondsSince(t0) > 3.0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                usleep(10000);
            }
        }
    }
};

}  // namespace

namespace {
// Stands in for the proxy's HTTP listener, which is always armed: without
// it, a pass whose own incoming poll reads a reply no query waits for is
// left with nothing to watch, which only a shutting-down proxy may be.
int listener_fd = -1;

void listenerAccept(int fd, void *)
{
    commSetSelect(fd, COMM_SELECT_READ, listenerAccept, nullptr, 0);
}
}  // namespace

class DnsClientTest : public ::testing::Test {
protected:
    unsigned short port = 0;
    std::vector<Answer *> answers;

    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        commSetup();
        eventSetup();
        real_time_source = currentTimeSource;
    }
    void SetUp() override
    {
        t_start = Clock::now();
        // Scripted servers answer at once: their tests run on the test's
        // own clock; a test with a real server calls realClock().
        virtual_clock = true;
        real_time_source(&virtual_now);
        virtual_start = virtualSeconds();
        currentTimeSource = virtualTime;
        commSelectSetup();
        updateCurrentTime();
        inet_pton(AF_INET, "255.255.255.255", &no_addr);
        inet_pton(AF_INET, "0.0.0.0", &any_addr);
        Config.udp_outgoing_address = no_addr;
        inet_pton(AF_INET, "127.0.0.1", &Config.udp_incoming_address);
        Config.dns_retransmit_interval = 1;
        Config.dns_timeout = 5;
        Config.ignore_unknown_nameservers = 1;
        Config.dns_nameservers = nullptr;
        idns_server_port = 53;
        listener_fd = comm_open(SOCK_STREAM, 0, Config.udp_incoming_address, 0, OPEN_NONBLOCKING,
                                0, "HTTP listener stand-in");
        ASSERT_GE(listener_fd, 0);
        ASSERT_EQ(comm_listen(listener_fd), 0);
        commSetSelect(listener_fd, COMM_SELECT_READ, listenerAccept, nullptr, 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(idnsWaitingCount(), 0);
        idnsShutdownSocket();
        if (listener_fd >= 0)
            comm_close(listener_fd);
        listener_fd = -1;
        eventFreeMemory();
        wordlistFree(&Config.dns_nameservers);
        for (Answer *a : answers)
            freeAnswer(a);
        currentTimeSource = real_time_source;
        virtual_clock = false;
    }
    // For a real server, which answers in its own time: the wall clock,
    // and retries so far apart that a slow machine never sees one.
    void realClock()
    {
        virtual_clock = false;
        currentTimeSource = real_time_source;
        updateCurrentTime();
        t_start = Clock::now();
        Config.dns_retransmit_interval = 60;
        Config.dns_timeout = 120;
    }
    Answer *answer()
    {
        Answer *a = newAnswer();
        answers.push_back(a);
        return a;
    }
    void servers(const std::vector<const char *> &hosts, unsigned short p)
    {
        for (const char *h : hosts)
            wordlistAppend(&Config.dns_nameservers, h);
        idns_server_port = p;
        idnsSetup();
        ASSERT_EQ(idnsNameserverCount(), (int)hosts.size());
    }
    // The main loop's steps until done() or the deadline (seconds on the
    // test's clock); done() runs first on every turn, so scripted servers
    // answer from inside it. On the test's own clock, time moves on to the
    // next event only after a pass that found nothing to do and a done()
    // that neither saw nor sent a datagram.
    bool run(const std::function<bool()> &done, double seconds)
    {
        const double t0 = testSeconds();
        bool quiet = false;
        for (;;) {
            const long traffic = fake_traffic;
            if (done())
                return true;
            if (testSeconds() - t0 >= seconds)
                return false;
            if (virtual_clock && quiet && traffic == fake_traffic) {
                // never past the deadline
                const int left = (int)((t0 + seconds - testSeconds()) * 1000) + 1;
                const int wait = eventMsecToNext();
                virtualAdvance(wait < 1 ? 1 : wait < left ? wait : left);
            }
            updateCurrentTime();
            eventRun();
            const int wait = eventMsecToNext();
            const int msec = virtual_clock || wait < 0 ? 0 : wait > 10 ? 10 : wait;
            quiet = comm_select(msec) == COMM_TIMED_OUT;
        }
    }
};

TEST_F(DnsClientTest, AnswersFromDnsmasq)
{
    if (!Dnsmasq::available())
        GTEST_SKIP() << "dnsmasq is not installed (scripts/deps.sh test)";
    realClock();
    Dnsmasq d;
    ASSERT_TRUE(d.start()) << "dnsmasq did not start";
    servers({"127.0.0.1"}, d.port);

    Answer *one = answer(), *multi = answer(), *nx = answer(), *ptr = answer(),
           *ptr2 = answer();
    idnsALookup("one.test", collect, one);
    idnsALookup("multi.test", collect, multi);
    idnsALookup("nx.test", collect, nx);
    idnsPTRLookup(sockAddr("192.0.2.7", 0).sin_addr, collect, ptr);
    idnsPTRLookup(sockAddr("192.0.2.1", 0).sin_addr, collect, ptr2);
    ASSERT_TRUE(run([&] { return one->calls && multi->calls && nx->calls && ptr->calls && ptr2->calls; }, 60));

    EXPECT_EQ(one->n, 1);
    EXPECT_EQ(one->addrs, std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(one->ttls, std::vector<unsigned>{120});

    EXPECT_EQ(multi->n, 3);
    std::vector<std::string> got = multi->addrs;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.11", "192.0.2.12", "192.0.2.13"}));
    EXPECT_EQ(multi->ttls, (std::vector<unsigned>{300, 300, 300}));

    EXPECT_EQ(nx->n, -3);
    EXPECT_EQ(nx->error, "Name Error: The domain name does not exist.");

    EXPECT_EQ(ptr->n, 1);
    EXPECT_EQ(ptr->names, std::vector<std::string>{"ptr-target.test"});
    EXPECT_EQ(ptr2->names, std::vector<std::string>{"one.test"});

    const std::string page = idnsPage();
    EXPECT_NE(page.find("127.0.0.1               5         5\n"), std::string::npos) << page;
    // Five answers at the first attempt: four with rcode 0, one with 3.
    EXPECT_NE(page.find("    0        4        0        0\n"), std::string::npos) << page;
    EXPECT_NE(page.find("    3        1        0        0\n"), std::string::npos) << page;
}

TEST_F(DnsClientTest, SilentServersAreRetriedOnTheScheduleThenGivenUp)
{
    port = freeUdpPort();
    ASSERT_NE(port, 0);
    FakeServer a("127.0.0.2", port), b("127.0.0.3", port);
    servers({"127.0.0.2", "127.0.0.3"}, port);
    Answer *r = answer();
    idnsALookup("silent.example", collect, r);
    ASSERT_TRUE(run([&] { a.poll(); b.poll(); return r->calls > 0; }, 12));
    EXPECT_EQ(r->n, -16);
    EXPECT_EQ(r->error, "Timeout");

    // interval 1 s, doubled after each pass over both servers; timeout 5 s:
    // sends at 0 (a), 1 (b), 2 (a), 4 (b); given up at the scan at 6.
    ASSERT_EQ(a.got.size(), 2u);
    ASSERT_EQ(b.got.size(), 2u);
    const double times[] = {a.got[0].at, b.got[0].at, a.got[1].at, b.got[1].at};
    const double want[] = {0, 1, 2, 4};
    for (int k = 0; k < 4; k++)
        EXPECT_NEAR(times[k], want[k], 0.01) << "send " << k;
    EXPECT_NEAR(r->at, 6, 0.01);
    // The same message each time.
    EXPECT_EQ(a.got[0].bytes, b.got[1].bytes);
}

TEST_F(DnsClientTest, ServerFailureIsRetriedTwiceWithFreshIds)
{
    port = freeUdpPort();
    FakeServer a("127.0.0.2", port), b("127.0.0.3", port);
    servers({"127.0.0.2", "127.0.0.3"}, port);
    Answer *r = answer();
    idnsALookup("servfail.example", collect, r);
    auto serve = [&](FakeServer &s, size_t &done) {
        s.poll();
        for (; done < s.got.size(); done++)
            s.send(makeReply(s.got[done].bytes, 2), s.got[done].from);
    };
    size_t done_a = 0, done_b = 0;
    ASSERT_TRUE(run([&] {
        serve(a, done_a);
        serve(b, done_b);
        return r->calls > 0;
    }, 5));
    EXPECT_EQ(r->n, -2);
    EXPECT_EQ(r->error, "Server Failure: The name server was unable to process this query.");
    ASSERT_EQ(a.got.size(), 2u);  // first and third attempt
    ASSERT_EQ(b.got.size(), 1u);  // second, to the next server
    const unsigned ids[] = {get16(a.got[0].bytes, 0), get16(b.got[0].bytes, 0),
                            get16(a.got[1].bytes, 0)};
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
    EXPECT_EQ(a.got[0].bytes.substr(2), b.got[0].bytes.substr(2));
    const std::string page = idnsPage();
    EXPECT_NE(page.find("    2        1        1        1\n"), std::string::npos) << page;
}

TEST_F(DnsClientTest, PtrLookupsOfOneAddressShareAQuery)
{
    port = freeUdpPort();
    FakeServer a("127.0.0.2", port);
    servers({"127.0.0.2"}, port);
    Answer *first = answer(), *second = answer(), *third = answer();
    std::vector<Answer *> order;
    const struct in_addr addr = sockAddr("198.51.100.9", 0).sin_addr;
    idnsPTRLookup(addr, collect, first);
    idnsPTRLookup(addr, collect, second);
    ASSERT_TRUE(run([&] { return a.poll() > 0; }, 3));
    // Give a second datagram, if any, time to arrive.
    run([&] { a.poll(); return false; }, 0.2);
    ASSERT_EQ(a.got.size(), 1u);
    // A PTR answer whose target is written out after the question.
    std::string reply = makeReply(a.got[0].bytes, 0);
    reply[7] = 1;  // ANCOUNT 1
    const std::string target = std::string("\x04" "host" "\x07" "example" "\x00", 14);
    reply += std::string("\xC0\x0C\x00\x0C\x00\x01\x00\x00\x0E\x10\x00", 11);
    reply.push_back((char)target.size());
    reply += target;
    a.send(reply, a.got[0].from);
    ASSERT_TRUE(run([&] { return first->calls && second->calls; }, 3));
    EXPECT_EQ(first->names, std::vector<std::string>{"host.example"});
    EXPECT_EQ(second->names, std::vector<std::string>{"host.example"});
    EXPECT_LE(first->at, second->at);
    // Done: the next lookup asks again.
    idnsPTRLookup(addr, collect, third);
    ASSERT_TRUE(run([&] { return a.poll() > 0; }, 3));
    a.send(makeReply(a.got[1].bytes, 3), a.got[1].from);
    ASSERT_TRUE(run([&] { return third->calls > 0; }, 3));
    EXPECT_EQ(third->n, -3);
}

TEST_F(DnsClientTest, SharedPtrQueryTimesOutForEveryCaller)
{
    port = freeUdpPort();
    FakeServer a("127.0.0.2", port);
    Config.dns_timeout = 1;
    servers({"127.0.0.2"}, port);
    Answer *first = answer(), *second = answer(), *by_name = answer();
    const struct in_addr addr = sockAddr("203.0.113.5", 0).sin_addr;
    // An A query whose name is the same text is a query of its own.
    idnsALookup("203.0.113.5", collect, by_name);
    idnsPTRLookup(addr, collect, first);
    idnsPTRLookup(addr, collect, second);
    ASSERT_TRUE(run([&] {
        a.poll();
        return first->calls && second->calls && by_name->calls;
    }, 6));
    EXPECT_EQ(a.got.size(), 2u);
    for (Answer *r : {first, second, by_name}) {
        EXPECT_EQ(r->calls, 1);
        EXPECT_EQ(r->n, -16);
        EXPECT_EQ(r->error, "Timeout");
    }
}

TEST_F(DnsClientTest, RepliesThatDoNotMatchAreDropped)
{
    port = freeUdpPort();
    FakeServer a("127.0.0.2", port);
    servers({"127.0.0.2"}, port);
    Answer *r = answer();
    idnsALookup("real.example", collect, r);
    ASSERT_TRUE(run([&] { return a.poll() > 0; }, 3));
    const std::string &q = a.got[0].bytes;
    // Right id, other question: a guess, not an answer.
    std::string evil_question = std::string("\x04" "evil" "\x07" "example" "\x00\x00\x01\x00\x01", 18);
    a.send(makeReply(q, 0, {"6.6.6.6"}, 60, evil_question), a.got[0].from);
    // Other id: no query waits for it.
    std::string other = makeReply(q, 0, {"6.6.6.7"});
    other[0] ^= 0x55;
    a.send(other, a.got[0].from);
    // Too short to hold a header.
    a.send(std::string("\x01\x02\x03", 3), a.got[0].from);
    run([&] { return r->calls > 0; }, 0.3);
    EXPECT_EQ(r->calls, 0);
    a.send(makeReply(q, 0, {"192.0.2.55"}), a.got[0].from);
    ASSERT_TRUE(run([&] { return r->calls > 0; }, 3));
    EXPECT_EQ(r->addrs, std::vector<std::string>{"192.0.2.55"});
}

TEST_F(DnsClientTest, LateReplyIsDropped)
{
    port = freeUdpPort();
    FakeServer a("127.0.0.2", port);
    Config.dns_timeout = 1;
    servers({"127.0.0.2"}, port);
    Answer *r = answer();
    idnsALookup("late.example", collect, r);
    ASSERT_TRUE(run([&] { a.poll(); return r->calls > 0; }, 6));
    EXPECT_EQ(r->n, -16);
    ASSERT_EQ(a.got.size(), 1u);
    // The reply comes when nobody waits, at the top of a pass: the pass's
    // own DNS poll reads it.
    a.send(makeReply(a.got[0].bytes, 0, {"192.0.2.1"}), a.got[0].from);
    incoming_dns.events = incoming_dns.interval;
    // Read and counted as a reply of the server, but nobody is called.
    ASSERT_TRUE(run([&] { return idnsPage().find("127.0.0.2               1         1\n") != std::string::npos; }, 3))
        << idnsPage();
    EXPECT_EQ(r->calls, 1);
    // The socket is read again as soon as a query waits.
    Answer *again = answer();
    idnsALookup("late.example", collect, again);
    ASSERT_TRUE(run([&] { return a.poll() > 0; }, 3));
    a.send(makeReply(a.got[1].bytes, 0, {"192.0.2.2"}), a.got[1].from);
    ASSERT_TRUE(run([&] { return again->calls > 0; }, 3));
    EXPECT_EQ(again->addrs, std::vector<std::string>{"192.0.2.2"});
    EXPECT_EQ(r->calls, 1);
}

TEST_F(DnsClientTest, RepliesFromUnknownSources)
{
    struct {
        int ignore;
        int n;
    } cases[] = {{0, 1}, {1, -16}};
    for (const auto &c : cases) {
        port = freeUdpPort();
        FakeServer a("127.0.0.2", port), stranger("127.0.0.4", port);
        Config.ignore_unknown_nameservers = c.ignore;
        Config.dns_timeout = 1;
        servers({"127.0.0.2"}, port);
        Answer *r = answer();
        idnsALookup("stranger.example", collect, r);
        ASSERT_TRUE(run([&] { return a.poll() > 0; }, 3));
        stranger.send(makeReply(a.got[0].bytes, 0, {"192.0.2.77"}), a.got[0].from);
        ASSERT_TRUE(run([&] { a.poll(); return r->calls > 0; }, 6)) << c.ignore;
        EXPECT_EQ(r->n, c.n) << c.ignore;
        idnsShutdownSocket();
        wordlistFree(&Config.dns_nameservers);
    }
}

TEST_F(DnsClientTest, RefusedNameIsAnsweredAtOnce)
{
    port = freeUdpPort();
    FakeServer a("127.0.0.2", port);
    servers({"127.0.0.2"}, port);
    Answer *r = answer();
    idnsALookup("_bad.example", collect, r);
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->n, 0);
    EXPECT_EQ(r->error, "Internal error");
    EXPECT_EQ(idnsWaitingCount(), 0);
}

TEST_F(DnsClientTest, NameServerList)
{
    wordlistAppend(&Config.dns_nameservers, "10.0.0.1");
    wordlistAppend(&Config.dns_nameservers, "ns.example");
    wordlistAppend(&Config.dns_nameservers, "0.0.0.0");
    wordlistAppend(&Config.dns_nameservers, "10.0.0.2");
    wordlistAppend(&Config.dns_nameservers, "10.0.0.3");
    idnsSetup();
    EXPECT_EQ(idnsNameserverCount(), 4);
    const std::string page = idnsPage();
    for (const char *ip : {"10.0.0.1 ", "127.0.0.1 ", "10.0.0.2 ", "10.0.0.3 "})
        EXPECT_NE(page.find(std::string("\n") + ip), std::string::npos) << ip << page;
    EXPECT_EQ(page.find("ns.example"), std::string::npos);
    EXPECT_EQ(page.rfind("Internal DNS Statistics:\n\nThe Queue:\n"
                         "                       DELAY SINCE\n"
                         "  ID   SIZE SENDS FIRST SEND LAST SEND\n"
                         "------ ---- ----- ---------- ---------\n\nNameservers:\n"
                         "IP ADDRESS      # QUERIES # REPLIES\n"
                         "--------------- --------- ---------\n",
                         0),
              0u)
        << page;
    EXPECT_NE(page.find("\nRcode Matrix:\nRCODE ATTEMPT1 ATTEMPT2 ATTEMPT3\n"), std::string::npos);
}

TEST_F(DnsClientTest, ResolverFilesFromEtc)
{
    char dir[] = "/tmp/velko-dns-etcXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string resolv = std::string(dir) + "/resolv";
    const std::string resolv2 = std::string(dir) + "/resolv2";
    auto write = [](const std::string &path, const char *text) {
        FILE *f = fopen(path.c_str(), "w");
        fputs(text, f);
        fclose(f);
    };
    const char *saved = getenv("ETC");
    const std::string saved_etc = saved ? saved : "";
    setenv("ETC", dir, 1);

    // Only resolv2: it is read.
    write(resolv2, "domain example\nnameserver 10.2.2.2\n");
    idnsSetup();
    EXPECT_EQ(idnsNameserverCount(), 1);
    EXPECT_NE(idnsPage().find("\n10.2.2.2 "), std::string::npos);
    idnsShutdownSocket();

    // resolv too: only it is read; the keyword in any case, blanks and tabs.
    write(resolv, "# comment\n\tNameServer\t10.1.1.1\r\nnameserver  10.1.1.2 \nnameserver\nsearch x\n");
    idnsSetup();
    EXPECT_EQ(idnsNameserverCount(), 2);
    const std::string page = idnsPage();
    EXPECT_NE(page.find("\n10.1.1.1 "), std::string::npos) << page;
    EXPECT_NE(page.find("\n10.1.1.2 "), std::string::npos) << page;
    EXPECT_EQ(page.find("10.2.2.2"), std::string::npos) << page;
    idnsShutdownSocket();

    unlink(resolv.c_str());
    unlink(resolv2.c_str());
    rmdir(dir);
    if (saved)
        setenv("ETC", saved_etc.c_str(), 1);
    else
        unsetenv("ETC");
}

// The IP cache on the real client: what the proxy's lookups end up with.
namespace {
struct IpResult {
    int calls = 0;
    time_t at = 0;  // the clock when the answer came
    std::vector<std::string> addrs;
    std::string error;
};
int CBDATA_IpResult = 0;
void ipDone(const ipcache_addrlist *ia, void *data)
{
    IpResult *r = (IpResult *)data;
    r->calls++;
    r->at = velko_curtime;
    r->error = dnsErrorText ? dnsErrorText : "";
    for (int k = 0; ia && k < ia->count; k++)
        r->addrs.push_back(inet_ntoa(ia->in_addrs[k]));
}
}  // namespace

TEST_F(DnsClientTest, IpcacheOverDnsmasq)
{
    if (!Dnsmasq::available())
        GTEST_SKIP() << "dnsmasq is not installed (scripts/deps.sh test)";
    realClock();
    Dnsmasq d;
    ASSERT_TRUE(d.start()) << "dnsmasq did not start";
    servers({"127.0.0.1"}, d.port);
    Config.ipcache_size = 100;
    Config.ipcache_low = 90;
    Config.ipcache_high = 95;
    Config.positive_dns_ttl = 3600;
    Config.negative_dns_ttl = 60;
    dns_tests_enabled = 0;
    ipcache_resolver = idnsALookup;
    ipcache_init();

    CBDATA_IpResult = cbdataRegisterType(CBDATA_IpResult, "IpResult", sizeof(IpResult), nullptr);
    IpResult *multi = new (cbdataAllocate(CBDATA_IpResult)) IpResult();
    IpResult *nx = new (cbdataAllocate(CBDATA_IpResult)) IpResult();
    IpResult *again = new (cbdataAllocate(CBDATA_IpResult)) IpResult();
    ipcache_nbgethostbyname("multi.test", ipDone, multi);
    ipcache_nbgethostbyname("nx.test", ipDone, nx);
    ASSERT_TRUE(run([&] { return multi->calls && nx->calls; }, 60));

    std::vector<std::string> got = multi->addrs;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.11", "192.0.2.12", "192.0.2.13"}));
    ipcache_entry *e = ipcacheFind("multi.test");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->expires - multi->at, 300);
    EXPECT_TRUE(nx->addrs.empty());
    EXPECT_EQ(nx->error, "Name Error: The domain name does not exist.");
    ASSERT_NE(ipcacheFind("nx.test"), nullptr);
    EXPECT_TRUE(ipcacheFind("nx.test")->flags.negcached);

    // Cached both ways: answered at once, no query waits.
    ipcache_nbgethostbyname("nx.test", ipDone, again);
    ipcache_nbgethostbyname("multi.test", ipDone, again);
    EXPECT_EQ(again->calls, 2);
    EXPECT_EQ(idnsWaitingCount(), 0);

    for (IpResult *r : {multi, nx, again}) {
        r->~IpResult();
        cbdataFree(r);
    }
    ipcacheFreeMemory();
}
