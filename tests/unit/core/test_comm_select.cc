/*
 * Tests which handlers a pass of comm_select() calls, in what order, how long the pass waits and
 * what it leaves armed. A test opens socket pairs or pipes in the descriptor table, arms them with
 * commSetSelect(), runs passes and compares the shared calls list that its handlers append to.
 * Polls go through the socketPoll pointer to a virtual clock, whose waits list holds the waits
 * asked for, so times are compared exactly. A handler is cleared before it is called, so one that
 * does not arm itself again runs once per arming. Tear-down disarms and closes what a test left in
 * fds and checks that the counts are back at 0.
 */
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
#include "http/stat.h"
#include "tests/unit/virtual_clock.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Entries join a prefix to the name in the handler's data: r for a socket read, w for a socket
// write, p for a pipe read and pw for a pipe write, as in "r:A".
std::vector<std::string> calls;

// Handlers get a plain pointer to this, so the object must live as long as the handler is armed.
struct Named {
    const char *name;
};

// Takes the data out, so the socket is not readable again in the next pass, and does not re-arm.
void noteRead(int fd, void *data)
{
    // cleared before the call: a handler that wants more must re-arm
    EXPECT_EQ(fd_table[fd].read_handler, nullptr);
    calls.push_back(std::string("r:") + ((Named *)data)->name);
    char buf[256];
    (void)!fd_table[fd].read(buf, sizeof(buf));
}

void noteWrite(int fd, void *data)
{
    EXPECT_EQ(fd_table[fd].write_handler, nullptr);
    calls.push_back(std::string("w:") + ((Named *)data)->name);
}

// Reads one byte from a pipe that pipePair() made without O_NONBLOCK, so it suits tests that write
// to the pipe before the handler runs.
void notePipe(int fd, void *data)
{
    calls.push_back(std::string("p:") + ((Named *)data)->name);
    char c;
    (void)!fd_table[fd].read(&c, 1);
}

// Does not read, so it can be served with an empty pipe, and arms itself again for the next pass.
void notePipeRearm(int fd, void *data)
{
    calls.push_back(std::string("p:") + ((Named *)data)->name);
    commSetSelect(fd, COMM_SELECT_READ, notePipeRearm, data, 0);
}

void idle(int, void *) { ADD_FAILURE() << "an idle socket was served"; }

// The answer is the int behind data: 0 has the socket served in its turn, 1 leaves it armed and
// uncalled, and -1 moves it to the slow set, which is served last. A test changes an answer by
// giving another pointer.
int deferOf(int, void *data)
{
    return *(int *)data;
}

using virtual_clock::msSince;
using virtual_clock::waits;

struct SelectFixture : ::testing::Test {
    std::vector<int> fds;
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        commSetup();
    }
    void SetUp() override
    {
        calls.clear();
        // Started before updateCurrentTime(), so that the time taken there is already that of the
        // test clock.
        virtual_clock::start();
        commSelectSetup();
        updateCurrentTime();
        shutting_down = 0;
    }
    void TearDown() override
    {
        for (int fd : fds) {
            if (fd_table[fd].type == FD_NONE)
                continue;
            // Disarmed first, because the descriptor is closed directly through the table here and
            // both armed counts are checked below.
            commSetSelect(fd, COMM_SELECT_READ | COMM_SELECT_WRITE, nullptr, nullptr, 0);
            fd_table[fd].timeout = 0;
            fd_table.close(fd);
        }
        // Forgets the ICP sockets, so that the next test does not poll a descriptor closed here.
        commSelectSetIcpSockets(-1, -1);
        virtual_clock::stop();
        EXPECT_EQ(fd_table.Number_FD, 0);
        EXPECT_EQ(nreadfds, 0);
        EXPECT_EQ(nwritefds, 0);
    }
    // A connected pair of socket descriptors.
    std::pair<int, int> pair(int type = SOCK_STREAM)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        int a, b;
        EXPECT_EQ(fd_table.open(&a, sv[0], FD_SOCKET, "a"), 0);
        EXPECT_EQ(fd_table.open(&b, sv[1], FD_SOCKET, "b"), 0);
        fds.push_back(a);
        fds.push_back(b);
        return {a, b};
    }
    std::pair<int, int> pipePair()
    {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        int r, w;
        EXPECT_EQ(fd_table.open(&r, p[0], FD_PIPE_READ, "pipe r"), 0);
        EXPECT_EQ(fd_table.open(&w, p[1], FD_PIPE_WRITE, "pipe w"), 0);
        fds.push_back(r);
        fds.push_back(w);
        return {r, w};
    }
};

TEST_F(SelectFixture, ServeOrderWithDeferAnswers)
{
    static Named A{"A"}, B{"B"}, C{"C"}, D{"D"};
    static int now = 0, later = 1, slow = -1;
    auto [a, a2] = pair();
    auto [b, b2] = pair();
    auto [c, c2] = pair();
    auto [d, d2] = pair();
    for (int peer : {a2, b2, c2})
        ASSERT_EQ(fd_table[peer].write("x", 1), 1);
    commSetSelect(c, COMM_SELECT_READ, noteRead, &C, 0);
    commSetSelect(b, COMM_SELECT_READ, noteRead, &B, 0);
    commSetSelect(a, COMM_SELECT_READ, noteRead, &A, 0);
    commSetSelect(d, COMM_SELECT_WRITE, noteWrite, &D, 0);
    commSetDeferCheck(a, deferOf, &now);
    commSetDeferCheck(b, deferOf, &later);
    commSetDeferCheck(c, deferOf, &slow);
    EXPECT_EQ(comm_select(100), COMM_OK);
    // the slow set is served after every other handler of the pass
    EXPECT_EQ(calls, (std::vector<std::string>{"r:A", "w:D", "r:C"}));
    EXPECT_EQ(fd_table[b].read_handler, noteRead) << "deferred: armed and uncalled";
    EXPECT_EQ(nreadfds, 1);
    // The byte written to b at the start is still unread, so changing its answer from 1 to 0 is
    // enough for the next pass to serve it.
    commSetDeferCheck(b, deferOf, &now);
    calls.clear();
    EXPECT_EQ(comm_select(100), COMM_OK);
    EXPECT_EQ(calls, (std::vector<std::string>{"r:B"}));
}

TEST_F(SelectFixture, ReadableSocketsAreServedInSocketOrder)
{
    static Named N[3] = {{"0"}, {"1"}, {"2"}};
    std::vector<int> readers;
    for (int i = 0; i < 3; i++) {
        auto [r, w] = pair();
        readers.push_back(r);
        ASSERT_EQ(fd_table[w].write("x", 1), 1);
    }
    // Armed backwards on purpose: the order of the sockets and the order of arming then differ,
    // and the result tells which one the pass follows.
    for (int i = 2; i >= 0; i--)
        commSetSelect(readers[i], COMM_SELECT_READ, noteRead, &N[i], 0);
    EXPECT_EQ(comm_select(100), COMM_OK);
#if VELKO_SOCKSET_MASK
    EXPECT_EQ(calls, (std::vector<std::string>{"r:0", "r:1", "r:2"}));
#else
    // the counted array is walked in the order the sockets were armed
    EXPECT_EQ(calls, (std::vector<std::string>{"r:2", "r:1", "r:0"}));
#endif
}

TEST_F(SelectFixture, ArmedPipeRunsAfterTheSocketWaitWhichItsDataEnds)
{
    static Named P{"P"}, S{"S"};
    auto [idle_r, idle_w] = pair();
    (void)idle_w;
    auto [pr, pw] = pipePair();
    commSetSelect(idle_r, COMM_SELECT_READ, noteRead, &S, 0);
    // Without data the pass still waits for the sockets, then runs the pipe.
    commSetSelect(pr, COMM_SELECT_READ, notePipeRearm, &P, 0);
    // The idle socket has nothing to read, so the 200 ms pass in full. The result is still COMM_OK
    // and not COMM_TIMED_OUT, because a pipe handler ran.
    EXPECT_EQ(comm_select(200), COMM_OK);
    EXPECT_EQ(waits, std::vector<int>{200}) << "the sockets were still waited for";
    EXPECT_EQ(calls, (std::vector<std::string>{"p:P"}));
    commSetSelect(pr, COMM_SELECT_READ, nullptr, nullptr, 0);
    // Data on an armed read pipe ends the wait: a helper's answer is not
    // held back by idle sockets.
    calls.clear();
    waits.clear();
    ASSERT_EQ(fd_table[pw].write("z", 1), 1);
    commSetSelect(pr, COMM_SELECT_READ, notePipe, &P, 0);
    EXPECT_EQ(fd_table.armed_read_pipes, 1);
    EXPECT_EQ(comm_select(5000), COMM_OK);
    EXPECT_TRUE(waits.empty()) << "the pipe's data did not end the wait";
    EXPECT_EQ(calls, (std::vector<std::string>{"p:P"}));
    EXPECT_EQ(fd_table.armed_read_pipes, 0) << "cleared before the call";
    commSetSelect(idle_r, COMM_SELECT_READ, nullptr, nullptr, 0);
}

TEST_F(SelectFixture, ReArmedPipeRunsOnEveryPass)
{
    static Named P{"P"};
    auto [idle_r, idle_w] = pair();
    (void)idle_w;
    auto [pr, pw] = pipePair();
    (void)pw;
    commSetSelect(idle_r, COMM_SELECT_READ, idle, nullptr, 0);
    commSetSelect(pr, COMM_SELECT_READ, notePipeRearm, &P, 0);
    // Neither the pipe nor the socket ever gets data, and three passes still make three calls: an
    // armed pipe is served whether it is readable or not, so a pipe handler has to cope with
    // finding nothing.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(comm_select(1), COMM_OK);
    EXPECT_EQ(calls.size(), 3u);
    commSetSelect(pr, COMM_SELECT_READ, nullptr, nullptr, 0);
    commSetSelect(idle_r, COMM_SELECT_READ, nullptr, nullptr, 0);
}

void notePipeWrite(int fd, void *data)
{
    EXPECT_EQ(fd_table[fd].write_handler, nullptr);
    calls.push_back(std::string("pw:") + ((Named *)data)->name);
}

TEST_F(SelectFixture, PipesAfterSocketsWritesBeforeReads)
{
    static Named R{"R"}, W{"W"}, S{"S"};
    auto [sr, sw] = pair();
    ASSERT_EQ(fd_table[sw].write("x", 1), 1);
    auto [pr, pw] = pipePair();
    ASSERT_EQ(fd_table[pw].write("z", 1), 1);
    // Armed as pipe read, pipe write, socket read, the opposite of the order expected below, so
    // the order of arming cannot be what decides.
    commSetSelect(pr, COMM_SELECT_READ, notePipe, &R, 0);
    commSetSelect(pw, COMM_SELECT_WRITE, notePipeWrite, &W, 0);
    commSetSelect(sr, COMM_SELECT_READ, noteRead, &S, 0);
    EXPECT_EQ(comm_select(100), COMM_OK);
    EXPECT_EQ(calls, (std::vector<std::string>{"r:S", "pw:W", "p:R"}));
    EXPECT_EQ(fd_table.armed_read_pipes + fd_table.armed_write_pipes, 0);
}

TEST_F(SelectFixture, OnlyPipesArmedDuringShutdownIsAllIdle)
{
    static Named P{"P"};
    auto [pr, pw] = pipePair();
    (void)pw;
    commSetSelect(pr, COMM_SELECT_READ, notePipe, &P, 0);
    // With no socket armed, a pass during shutdown ends with COMM_ALL_IDLE and leaves the pipe
    // uncalled, although its handler is armed. SetUp() resets the flag, so a failure here does not
    // reach other tests.
    shutting_down = 1;
    EXPECT_EQ(comm_select(100), COMM_ALL_IDLE);
    EXPECT_TRUE(calls.empty());
    shutting_down = 0;
    commSetSelect(pr, COMM_SELECT_READ, nullptr, nullptr, 0);
}

TEST_F(SelectFixture, WaitsAreCappedPerSelect)
{
    auto [r, w] = pair();
    (void)w;
    commSetSelect(r, COMM_SELECT_READ, idle, nullptr, 0);
    // The counter runs on through the whole process, so only the difference from here is compared.
    const uint64_t first = statCounter.syscalls.selects;
    // 2000 ms at 500 ms each make four selects; the negative wait below takes 500 / 4 = 125 ms and
    // makes the fifth.
    EXPECT_EQ(comm_select(2000), COMM_TIMED_OUT);
    EXPECT_EQ(waits, (std::vector<int>{500, 500, 500, 500})) << "at most 500 ms per select";
    EXPECT_EQ(statCounter.syscalls.selects - first, 4u);
    waits.clear();
    EXPECT_EQ(comm_select(-1), COMM_TIMED_OUT);
    EXPECT_EQ(waits, std::vector<int>{125}) << "a negative wait is a quarter of the cap";
    EXPECT_EQ(statCounter.syscalls.selects - first, 5u);
    commSetSelect(r, COMM_SELECT_READ, nullptr, nullptr, 0);
}

int timeout_calls = 0;
int closed_calls = 0;
// Used by two tests. Each passes the current value to cbdataRegisterType(), so the one that runs
// second hands over the type it already has.
int CBDATA_SelTest = 0;

void onTimeout(int, void *) { timeout_calls++; }
void onClose(int, void *) { closed_calls++; }

TEST_F(SelectFixture, TimeoutHandlerThatDoesNotReArmIsClosedNextSecond)
{
    CBDATA_SelTest = cbdataRegisterType(CBDATA_SelTest, "SelTest", sizeof(int), nullptr);
    void *data = cbdataAllocate(CBDATA_SelTest);
    timeout_calls = closed_calls = 0;
    auto [keep, keep_w] = pair();
    (void)keep_w;
    auto [t, t_w] = pair();
    (void)t_w;
    // Stays armed after t is closed, so the loop still has a socket to wait for.
    commSetSelect(keep, COMM_SELECT_READ, idle, nullptr, 0);
    commSetSelect(t, COMM_SELECT_READ, idle, nullptr, 0);
    comm_add_close_handler(t, onClose, data);
    commSetTimeout(t, 1, onTimeout, nullptr);
    const struct timeval t0 = virtual_clock::now;
    // The test clock moves by the waits themselves, so ten passes of 200 ms come to exactly 2000.
    // The limit of 5000 ends the loop if the close never comes.
    while (closed_calls == 0 && msSince(t0) < 5000)
        comm_select(200);
    EXPECT_EQ(timeout_calls, 1) << "the handler runs once and the time-out stays";
    EXPECT_EQ(closed_calls, 1);
    EXPECT_EQ(fd_table[t].type, (uint32_t)FD_NONE);
    // set at second s to expire at s + 1: called then, closed at s + 2
    EXPECT_EQ(msSince(t0), 2000.0);
    commSetSelect(keep, COMM_SELECT_READ, nullptr, nullptr, 0);
    cbdataFree(data);
}

// Empties the socket, then arms itself again, so that each later poll finds it armed.
void icpHandler(int fd, void *)
{
    char buf[64];
    while (fd_table[fd].read(buf, sizeof(buf)) > 0) {
    }
    // Adds 10 however many messages were read. A poll changes the interval by the average minus
    // the events, so with an average of 6 each served poll gives 6 - 10 = -4.
    incoming_sockets_accepted += 10;
    commSetSelect(fd, COMM_SELECT_READ, icpHandler, nullptr, 0);
}

TEST_F(SelectFixture, BusyIcpSocketLowersItsInterval)
{
    auto [icp, peer] = pair(SOCK_DGRAM);
    Config.incoming_icp_average = 6;
    commSelectSetIcpSockets(icp, -1);
    commSetSelect(icp, COMM_SELECT_READ, icpHandler, nullptr, 0);
    // Starts from the interval as it stands, so the test depends on the steps and not on the
    // starting value.
    int expect = incoming_icp.interval;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(fd_table[peer].write("q", 1), 1);
        comm_select_icp_incoming();
        expect -= 4;
        EXPECT_EQ(incoming_icp.interval, expect);
    }
    // 3 + 6 - 10 would be -1, so this poll has to meet the lower limit.
    incoming_icp.interval = 3;
    ASSERT_EQ(fd_table[peer].write("q", 1), 1);
    comm_select_icp_incoming();
    EXPECT_EQ(incoming_icp.interval, 0) << "the interval stops at 0";

    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerBindMemBuf(&p, &mb);
    commIncomingStats(&p);
    const std::string page(mb.buf, mb.size);
    // rfind() with position 0 tries the start of the page alone: the result is 0 if the page
    // begins with this text, whatever follows. Three polls in the loop and one at the limit, each
    // counted as 10 messages, make the row "10, 4"; the DNS and HTTP intervals have not moved.
    EXPECT_EQ(page.rfind("Current incoming_icp_interval: 0\n"
                         "Current incoming_dns_interval: 16\n"
                         "Current incoming_http_interval: 16\n\n"
                         "Histogram of events per incoming socket type\n"
                         "ICP Messages handled per comm_select_icp_incoming() call:\n"
                         "       10\t        4\n"
                         "DNS Messages handled per comm_select_dns_incoming() call:\n",
                         0),
              0u)
        << page;
    packerRelease(&p);
    memBufClean(&mb);
    commSetSelect(icp, COMM_SELECT_READ, nullptr, nullptr, 0);
}

TEST_F(SelectFixture, ArmedSetsFollowTheHandlers)
{
    auto [a, b] = pair();
    Named A{"a"};
    // The sets hold system handles and not table indexes, so sockSetHas() has to be asked with the
    // handle.
    const int sock = fd_table[a].handle;
    commSetSelect(a, COMM_SELECT_READ, noteRead, &A, 0);
    commSetSelect(a, COMM_SELECT_READ, noteRead, &A, 0);
    commSetSelect(a, COMM_SELECT_WRITE, noteWrite, &A, 0);
    // b was never armed; disarming it must not take the counts below those of a.
    commSetSelect(b, COMM_SELECT_READ | COMM_SELECT_WRITE, nullptr, nullptr, 0);
    EXPECT_EQ(nreadfds, 1) << "armed twice, counted once";
    EXPECT_EQ(nwritefds, 1);
    EXPECT_EQ(sockSetCount(&global_readfds), 1);
    // a fresh start empties the sets; arming again must fill them again
    commSelectSetup();
    EXPECT_EQ(nreadfds + nwritefds, 0);
    // The same handler and data as before the fresh start, so arming must not be skipped as
    // nothing new.
    commSetSelect(a, COMM_SELECT_READ, noteRead, &A, 0);
    EXPECT_EQ(nreadfds, 1);
    EXPECT_TRUE(sockSetHas(sock, &global_readfds));
    ASSERT_EQ(fd_table[b].write("x", 1), 1);
    EXPECT_EQ(comm_select(100), COMM_OK);
    EXPECT_EQ(calls, std::vector<std::string>{"r:a"});
    EXPECT_EQ(nreadfds, 0) << "cleared before its call";
    EXPECT_FALSE(sockSetHas(sock, &global_readfds));
    commSetSelect(a, COMM_SELECT_WRITE, nullptr, nullptr, 0);
}

// The entries of the last platform poll, as the kernel saw them.
std::vector<struct pollfd> last_poll;

// Copies the list after the poll, so the returned events are in it as well. The list belongs to
// the caller, and each poll replaces the copy before it.
int recordingPoll(struct pollfd *list, unsigned long count, int timeout_ms)
{
    const int ready = virtual_clock::poll(list, count, timeout_ms);
    last_poll.assign(list, list + count);
    return ready;
}

TEST_F(SelectFixture, SocketArmedBothWaysIsOnePollEntryServedOnEachSide)
{
    // a: readable and writable; b: writable only, its read stays armed;
    // c: armed for writing alone.
    auto [a, a_peer] = pair();
    auto [b, b_peer] = pair();
    auto [c, c_peer] = pair();
    (void)b_peer;
    (void)c_peer;
    static Named A{"a"}, B{"b"}, C{"c"};
    ASSERT_EQ(fd_table[a_peer].write("x", 1), 1);
    for (int fd : {a, b}) {
        Named *n = fd == a ? &A : &B;
        commSetSelect(fd, COMM_SELECT_READ, noteRead, n, 0);
        commSetSelect(fd, COMM_SELECT_WRITE, noteWrite, n, 0);
    }
    commSetSelect(c, COMM_SELECT_WRITE, noteWrite, &C, 0);
    socketPoll = recordingPoll;
    EXPECT_EQ(comm_select(100), COMM_OK);
    // Both sides of a are served, with the reads ahead of the writes. b has no data, so its write
    // alone is called and its read accounts for the 1 left in nreadfds.
    EXPECT_EQ(calls, (std::vector<std::string>{"r:a", "w:a", "w:b", "w:c"}));
    ASSERT_EQ(last_poll.size(), 3u) << "one entry per socket";
    for (const struct pollfd &e : last_poll) {
        const bool both = e.fd == fd_table[a].handle || e.fd == fd_table[b].handle;
        EXPECT_EQ(e.events, both ? (POLLIN | POLLOUT) : POLLOUT) << "socket " << e.fd;
    }
    EXPECT_EQ(fd_table[b].read_handler, noteRead);
    EXPECT_EQ(nreadfds, 1);
    EXPECT_EQ(nwritefds, 0);
    commSetSelect(b, COMM_SELECT_READ, nullptr, nullptr, 0);
}

// Writes begun by a handler: each is tried in the same pass, after the
// sockets the poll found, and its callback runs from there.
struct BegunWrite {
    // The socket written to, not the one whose read handler begins the write.
    int fd = -1;
    int status = 99;
    int callbacks = 0;
    // Makes beginWrite() close the target right after comm_write(), before the pass comes to its
    // write step.
    bool closeFirst = false;
};
int CBDATA_BegunWrite = 0;
// Write callbacks take callback data: the job lives in it for one test.
struct BegunJob {
    BegunWrite *job;
    BegunJob()
    {
        if (!CBDATA_BegunWrite)
            CBDATA_BegunWrite = cbdataRegisterType(CBDATA_BegunWrite, "BegunWrite", sizeof(BegunWrite), nullptr);
        // Placement new sets the defaults in the allocated memory, which the write then takes as
        // its callback data.
        job = new (cbdataAllocate(CBDATA_BegunWrite)) BegunWrite();
    }
    // BegunWrite has nothing to destroy, so releasing the memory is enough. The holder must
    // outlive the write, as the callback writes into the job.
    ~BegunJob() { cbdataFree(job); }
};
int polls_seen;
int countingPoll(struct pollfd *list, unsigned long count, int timeout_ms)
{
    polls_seen++;
    return virtual_clock::poll(list, count, timeout_ms);
}
void noteWriteDone(int, char *, size_t, int status, void *data)
{
    BegunWrite *w = (BegunWrite *)data;
    w->status = status;
    w->callbacks++;
    calls.push_back("done");
}
// Read handler on one socket that starts a write on another. The byte is read first, so the socket
// that triggered it does not stay readable.
void beginWrite(int fd, void *data)
{
    BegunWrite *w = (BegunWrite *)data;
    char c;
    (void)!fd_table[fd].read(&c, 1);
    calls.push_back("r");
    // The literal lives as long as the program, so no free function is given.
    comm_write(w->fd, (char *)"hello", 5, noteWriteDone, w, nullptr);
    EXPECT_EQ(w->callbacks, 0) << "the callback waits for the pass's write step";
    if (w->closeFirst)
        comm_close(w->fd);
}
// Fills the socket's send side until it takes no more.
void fillUp(int fd)
{
    // The content does not matter. The socket must be non-blocking, as those from pair() are: the
    // loop ends when a write fails for want of room.
    static char junk[65536];
    while (fd_table[fd].write(junk, sizeof(junk)) > 0) {
    }
}

TEST_F(SelectFixture, WriteBegunInAPassGoesOutInThatPass)
{
    auto [r, r_peer] = pair();
    auto [w, w_peer] = pair();
    BegunJob holder;
    BegunWrite &job = *holder.job;
    job.fd = w;
    ASSERT_EQ(fd_table[r_peer].write("x", 1), 1);
    commSetSelect(r, COMM_SELECT_READ, beginWrite, holder.job, 0);
    polls_seen = 0;
    socketPoll = countingPoll;
    EXPECT_EQ(comm_select(100), COMM_OK);
    // One poll for both steps: the write went out without a second poll to report w as writable.
    EXPECT_EQ(polls_seen, 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"r", "done"}));
    EXPECT_EQ(job.status, COMM_OK);
    char got[8] = {};
    EXPECT_EQ(fd_table[w_peer].read(got, sizeof(got)), 5);
    EXPECT_STREQ(got, "hello");
    EXPECT_EQ(fd_table[w].rwstate, nullptr);
    EXPECT_EQ(nwritefds, 0);
}

TEST_F(SelectFixture, BegunWriteThatFindsNoRoomWaitsForThePoll)
{
    auto [r, r_peer] = pair();
    auto [w, w_peer] = pair();
    // Done before the write begins, so the attempt within the pass finds no room at all.
    fillUp(w);
    BegunJob holder;
    BegunWrite &job = *holder.job;
    job.fd = w;
    ASSERT_EQ(fd_table[r_peer].write("x", 1), 1);
    commSetSelect(r, COMM_SELECT_READ, beginWrite, holder.job, 0);
    EXPECT_EQ(comm_select(100), COMM_OK);
    EXPECT_EQ(calls, (std::vector<std::string>{"r"}));
    EXPECT_EQ(job.callbacks, 0);
    EXPECT_EQ(fd_table[w].write_handler != nullptr, true) << "armed again for the poll";
    EXPECT_EQ(nwritefds, 1);
    // once the peer reads, the poll finds room and the write ends
    static char sink[65536];
    // Empties the peer of the filler. None of "hello" has been sent yet, so nothing of the write
    // is thrown away here.
    while (fd_table[w_peer].read(sink, sizeof(sink)) > 0) {
    }
    calls.clear();
    EXPECT_EQ(comm_select(100), COMM_OK);
    EXPECT_EQ(calls, (std::vector<std::string>{"done"}));
    EXPECT_EQ(job.status, COMM_OK);
    EXPECT_EQ(nwritefds, 0);
}

TEST_F(SelectFixture, BegunWriteOfAClosedSocketIsNotTriedAgain)
{
    auto [r, r_peer] = pair();
    auto [w, w_peer] = pair();
    (void)w_peer;
    BegunJob holder;
    BegunWrite &job = *holder.job;
    job.fd = w;
    job.closeFirst = true;
    ASSERT_EQ(fd_table[r_peer].write("x", 1), 1);
    commSetSelect(r, COMM_SELECT_READ, beginWrite, holder.job, 0);
    EXPECT_EQ(comm_select(100), COMM_OK);
    // the close gave the write up; the write step finds nothing to do
    EXPECT_EQ(calls, (std::vector<std::string>{"r", "done"}));
    // The close made this one call; a write step that still worked on the closed descriptor would
    // have made a second.
    EXPECT_EQ(job.callbacks, 1);
    EXPECT_EQ(job.status, COMM_CLOSING);
    EXPECT_EQ(nwritefds, 0);
}

TEST_F(SelectFixture, IncomingPollsLookWithoutWaiting)
{
    // Polls between handler calls must not hold up the connections that
    // are ready: with nothing waiting on the incoming sockets, no wait.
    auto [icp, icp_peer] = pair(SOCK_DGRAM);
    auto [dns, dns_peer] = pair(SOCK_DGRAM);
    auto [http, http_peer] = pair();
    (void)icp_peer;
    (void)dns_peer;
    (void)http_peer;
    commSelectSetIcpSockets(icp, -1);
    commSelectSetDnsSocket(dns);
    commSelectSetHttpSockets(&http, 1);
    for (int fd : {icp, dns, http})
        commSetSelect(fd, COMM_SELECT_READ, idle, nullptr, 0);
    // This test does not set the average, so the expected value below is worked out from Config
    // and not from a fixed number.
    const int icp_interval = incoming_icp.interval;
    comm_select_icp_incoming();
    comm_select_dns_incoming();
    comm_select_http_incoming();
    EXPECT_EQ(waits, (std::vector<int>{0, 0, 0}));
    // The usual sum with no events: the interval grows by the whole average, so quiet sockets are
    // looked at less and less often.
    EXPECT_EQ(incoming_icp.interval, icp_interval + Config.incoming_icp_average)
        << "an empty look still counts as a poll";
    // the pass itself keeps its shortest wait of one tick
    waits.clear();
    EXPECT_EQ(comm_select(0), COMM_TIMED_OUT);
    EXPECT_EQ(waits, std::vector<int>{1});
    for (int fd : {icp, dns, http})
        commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
    // Tear-down forgets the ICP sockets only, so the DNS and HTTP ones have to be taken off here
    // before their descriptors are closed.
    commSelectSetDnsSocket(-1);
    commSelectSetHttpSockets(nullptr, 0);
}

TEST_F(SelectFixture, ReadyIcpSocketIsLeftToItsPoll)
{
    auto [icp, peer] = pair(SOCK_DGRAM);
    Config.incoming_icp_average = 6;
    commSelectSetIcpSockets(icp, -1);
    commSetSelect(icp, COMM_SELECT_READ, icpHandler, nullptr, 0);
    incoming_icp.interval = 4096;  // no poll between handler calls
    ASSERT_EQ(fd_table[peer].write("q", 1), 1);
    EXPECT_EQ(comm_select(100), COMM_OK);
    // One ICP poll with 10 counted messages gives 4092. Had the general read step called the
    // handler, the interval would still be 4096.
    EXPECT_EQ(incoming_icp.interval, 4096 + 6 - 10) << "served through the ICP poll";
    commSetSelect(icp, COMM_SELECT_READ, nullptr, nullptr, 0);
}

TEST_F(SelectFixture, InvalidSocketIsExaminedAndCleared)
{
    CBDATA_SelTest = cbdataRegisterType(CBDATA_SelTest, "SelTest", sizeof(int), nullptr);
    void *data = cbdataAllocate(CBDATA_SelTest);
    closed_calls = 0;
    auto [r, w] = pair();
    (void)w;
    commSetSelect(r, COMM_SELECT_READ, idle, nullptr, 0);
    comm_add_close_handler(r, onClose, data);
    // the handle goes away behind the table's back
    close(fd_table[r].handle);
    EXPECT_EQ(comm_select(50), COMM_FAIL);
    EXPECT_EQ(closed_calls, 1);
    EXPECT_EQ(fd_table[r].read_handler, nullptr);
    EXPECT_EQ(nreadfds, 0);
    // The pass has run the close handler and cleared the read, but the slot is still taken. It is
    // given back here, which also makes tear-down skip it.
    fd_table.close(r);
    cbdataFree(data);
}

TEST_F(SelectFixture, SlowSetTakesEveryEntryOnce)
{
    // Plain numbers will do, as the set stores them without looking at the descriptors.
    for (int fd : {3, 7, 11, 13})
        slowFdAdd(fd);
    std::vector<int> got;
    int fd;
    // -1 means that the set is empty. The order in which entries come out is not part of the test,
    // hence the sort before comparing; a lost or doubled entry would still show.
    while ((fd = slowFdTake()) != -1)
        got.push_back(fd);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{3, 7, 11, 13}));
}

} // namespace
