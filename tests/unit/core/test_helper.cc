// The helper pool against a real helper program (a small python3 script):
// answers, queueing, restarts, a stuck helper, the secret flag and the
// stats page.
#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/helper.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "store/stmem.h"
#include "store/store.h"
#include "tests/unit/asker.h"
#include "tests/unit/helper_loop.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The helper answers by the last word of each line.
const char *kHelperScript = R"PY(
import os, sys, time
while True:
    line = sys.stdin.readline()
    if not line:
        break
    words = line.split()
    cmd = words[-1] if words else ""
    out = sys.stdout
    if cmd == "split":
        out.write("O"); out.flush(); time.sleep(0.2); out.write("K\r\n")
    elif cmd == "crlf":
        out.write("OK\r\n")
    elif cmd == "exit":
        sys.exit(0)
    elif cmd == "hang":
        time.sleep(3600)
    elif cmd == "big":
        out.write("x" * 9000)
    elif cmd == "fds":
        open_fds = []
        for fd in range(0, 1024):
            try:
                os.fstat(fd)
                open_fds.append(str(fd))
            except OSError:
                pass
        out.write(" ".join(open_fds) + "\n")
    elif cmd == "pgid":
        out.write(("own" if os.getpgrp() == os.getpid() else "shared") + "\n")
    else:
        out.write("ok " + line.rstrip("\n") + "\n")
    out.flush()
)PY";

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Each test gets its own temporary directory with the script and the log, and starts real
// processes. The order in TearDown matters: the processes end first, then the pool, the
// requesters, the loop and the command words, since each may still be used by what goes before it.
struct HelperPool : ::testing::Test {
    std::string dir, log, script;
    // Null while there is no pool. A test that disposes of the pool itself must set it back to
    // null, or TearDown would do so a second time.
    helper *hlp = nullptr;
    // The pool is given this list as its command line, but the fixture frees it, after the pool is
    // gone.
    wordlist *cmd = nullptr;
    HelperLoop loop;
    // Everything in here is freed by TearDown; a test that frees one earlier must put null in its
    // place.
    std::vector<Asker *> askers;

    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        httpHeaderModuleInit();
        HelperLoop::setUpSuite();
    }
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/velko-helper-XXXXXX";
        dir = mkdtemp(tmpl);
        log = dir + "/cache.log";
        script = dir + "/helper.py";
        // The temporary stream is closed at the end of the statement, so the script is complete on
        // disk before a helper starts.
        std::ofstream(script) << kHelperScript;
        Config.UseANSI_stdout = 0;
        Config.UseBeepAtFatalError = 0;
        loop.open(log);
        // Set again for each test, so the level 9 that one test uses for section 84 does not carry
        // over.
        debugLevels[84] = 1;
        debugLevels[80] = 1;
        debugLevels[54] = 1;
    }
    void TearDown() override
    {
        if (hlp) {
            // Shutdown comes before the kill so that the deaths are not taken for crashes, which
            // could start new helpers or end the program. A test may have shut the pool down
            // already, so this can be the second call.
            helperShutdown(hlp);
            killHelperChildren();
            // The count falls only as the loop notices that the helpers are gone, so it has to be
            // pumped before the pool can be disposed of.
            pumpUntil([&] { return hlp->n_running == 0; });
            EXPECT_EQ(hlp->n_running, 0);
            helperDispose(hlp);
        }
        // Collects children that have exited without waiting for others: the call returns 0 if
        // some still run and -1 if there are none, and both end the loop.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // Not before the pool is disposed of, because that can still answer queued requests.
        for (Asker *a : askers)
            if (a)
                cbdataFree(a);
        loop.close();
        EXPECT_EQ(fd_table.Number_FD, 0) << "a descriptor of the pool was left open";
        while (cmd) {
            // Read before the node that holds it is freed.
            wordlist *next = cmd->next;
            xfree(cmd->key);
            xfree(cmd);
            cmd = next;
        }
        (void)!system(("rm -rf " + dir).c_str());
    }

    void addWord(const std::string &w)
    {
        // Walks the links themselves and not the nodes, so the first word needs no special case
        // and the words keep their order.
        wordlist **tail = &cmd;
        while (*tail)
            tail = &(*tail)->next;
        *tail = (wordlist *)xcalloc(1, sizeof(wordlist));
        (*tail)->key = xstrdup(w.c_str());
    }
    // Meant to be called once per test: a second call would append the three words again and lose
    // the first pool. The assertion at its end only leaves this function, so the test itself
    // carries on after a failure.
    void open(int n, int secret = 0)
    {
        addWord("/usr/bin/python3");
        // Turns off Python's own output buffering.
        addWord("-u");
        addWord(script);
        hlp = helperNew("test");
        hlp->cmdline = cmd;
        hlp->n_to_start = n;
        hlp->ipc_type = IPC_PIPE;
        hlp->secret = secret;
        helperOpenServers(hlp);
        ASSERT_EQ(hlp->n_running, n);
    }
    Asker *asker()
    {
        Asker *a = askerNew();
        askers.push_back(a);
        return a;
    }
    Asker *ask(const std::string &line)
    {
        Asker *a = asker();
        // Adds the line feed that a request must end with. The text is a temporary that is gone
        // after this statement, while the request may still wait in the queue.
        helperSubmit(hlp, (line + "\n").c_str(), askerAnswer, a);
        return a;
    }
    // Select passes until the condition holds; the bound is far above what
    // any of these exchanges needs.
    static bool pumpUntil(const std::function<bool()> &done, double seconds = 20.0)
    {
        return HelperLoop::pumpUntil(done, seconds);
    }
    std::string page()
    {
        StoreEntry *e = storeCreateEntry("http://helper.test/", "http://helper.test/", null_request_flags,
                                         METHOD_GET);
        helperReport(e, hlp);
        // The string is made as long as the data held in memory, then cut to the number of bytes
        // memCopy reports.
        std::string s((size_t)e->mem_obj->inmem_hi, '\0');
        if (!s.empty())
            s.resize((size_t)memCopy(&e->mem_obj->data, 0, s.data(), s.size()));
        storeUnlockObject(e);
        return s;
    }
    std::string logText()
    {
        // Lines still in the log's buffer would be missing from the file otherwise.
        debugLogFlush();
        return HelperLoop::slurp(log);
    }
};

TEST_F(HelperPool, AnswersReachTheirRequestersAndTheQueueWarnsOnce)
{
    open(2);
    std::vector<Asker *> a;
    for (int i = 0; i < 5; i++)
        a.push_back(ask("line " + std::to_string(i)));
    // No select pass has run yet: submitting hands a line to an idle helper at once, so two of the
    // five are sent and three wait.
    EXPECT_EQ(hlp->stats.requests, 2) << "one request per process";
    EXPECT_EQ(hlp->stats.queue_size, 3);
    ASSERT_TRUE(pumpUntil([&] { return hlp->stats.replies == 5; }));
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(a[i]->answered, 1);
        EXPECT_STREQ(a[i]->answer, ("ok line " + std::to_string(i)).c_str());
    }
    EXPECT_EQ(hlp->stats.queue_size, 0);
    // Three requests had to wait, but the warning appears once.
    EXPECT_EQ(count(logText(), "WARNING: All test processes are busy."), 1);
}

TEST_F(HelperPool, AnswerShapesAndWhatTheChildInherits)
{
    struct Case {
        const char *line;
        const char *answer;
    } cases[] = {
        {"split", "OK"},  // the line end arrives in a later read
        {"crlf", "OK"},   // the carriage return goes with the line feed
        {"fds", "0 1 2"}, // none of our descriptors leaks into the helper
        {"pgid", "own"},  // its own process group, so a kill takes its tree
    };
    open(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Asker *a = ask(c.line);
        // Each answer is awaited before the next line is sent, so the single helper never has a
        // queue here.
        ASSERT_TRUE(pumpUntil([&] { return a->answered > 0; }));
        EXPECT_TRUE(a->got_answer);
        EXPECT_STREQ(a->answer, c.answer);
    }
}

TEST_F(HelperPool, HelperThatDiesWhileBusyFailsItsRequestAndTheHalfEmptyPoolRestarts)
{
    open(2);
    // Moves the last start 60 seconds back. Without this the death would count as one soon after
    // the start, which ends the program.
    hlp->last_restart -= 60;  // the last start is long past
    Asker *dying = ask("exit");
    ASSERT_TRUE(pumpUntil([&] { return dying->answered > 0; }));
    EXPECT_FALSE(dying->got_answer);
    // One of two gone is half the pool: n_to_start new ones join the
    // survivor, so the pool may run more than configured.
    EXPECT_EQ(hlp->n_running, 3);
    // One survivor plus the two that n_to_start asks for.
    EXPECT_EQ(hlp->n_active, 3);
    std::string text = logText();
    EXPECT_NE(text.find("WARNING: test #1 (FD "), std::string::npos) << text;
    EXPECT_NE(text.find("Too few test processes are running"), std::string::npos);
    EXPECT_NE(text.find("Starting new helpers"), std::string::npos);
    // Shows that the pool still serves requests after the restart.
    Asker *after = ask("again");
    ASSERT_TRUE(pumpUntil([&] { return after->answered > 0; }));
    EXPECT_STREQ(after->answer, "ok again");
}

TEST_F(HelperPool, HelpersDyingSoonAfterTheirStartEndTheProgram)
{
    // The block runs in a child process, so hlp stays null here and TearDown finds no pool. The
    // start time is left alone this time, which makes the death a rapid one. The wait has a
    // condition that never holds: it pumps until the program ends or 20 seconds pass.
    EXPECT_DEATH(
        {
            stderr_debug_level = 1;  // the FATAL line is copied to standard error
            open(1);
            ask("exit");
            pumpUntil([] { return false; }, 20.0);
        },
        "The test helpers are crashing too rapidly, need help!");
}

TEST_F(HelperPool, StuckHelperLeavesTheLoopServingOtherDescriptors)
{
    open(1);
    Asker *stuck = ask("hang");
    // Another descriptor becomes ready while the helper sits on its request.
    static int served = 0;
    // The handler is passed as a plain function and cannot capture, hence the static counter. The
    // reset lets the test be repeated in one process.
    served = 0;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    int r, w;
    // The pair is entered in fd_table, and from here on it is read, written and closed by the
    // numbers r and w.
    ASSERT_EQ(fd_table.open(&r, sv[0], FD_SOCKET, "client"), 0);
    ASSERT_EQ(fd_table.open(&w, sv[1], FD_SOCKET, "peer"), 0);
    commSetSelect(
        r, COMM_SELECT_READ,
        [](int fd, void *) {
            char c;
            (void)!fd_table[fd].read(&c, 1);
            served++;
        },
        nullptr, 0);
    ASSERT_EQ(fd_table[w].write("x", 1), 1);
    EXPECT_TRUE(pumpUntil([] { return served > 0; }));
    EXPECT_EQ(stuck->answered, 0);
    // Later requests wait in the queue for it.
    Asker *queued = ask("later");
    for (int i = 0; i < 3; i++)
        comm_select(10);
    EXPECT_EQ(queued->answered, 0);
    // The only helper is still busy, so the new line cannot be sent.
    EXPECT_EQ(hlp->stats.queue_size, 1);
    fd_table.close(r);
    fd_table.close(w);
    // Killing the stuck helper answers both "no answer", the queued one when
    // the pool is disposed.
    helperShutdown(hlp);
    // The script sleeps for an hour on this command, so closing its input would not end it in
    // time.
    killHelperChildren();
    ASSERT_TRUE(pumpUntil([&] { return hlp->n_running == 0; }));
    EXPECT_EQ(stuck->answered, 1);
    EXPECT_FALSE(stuck->got_answer);
    helperDispose(hlp);
    // The pool is gone, so TearDown must not touch it.
    hlp = nullptr;
    EXPECT_EQ(queued->answered, 1);
    EXPECT_FALSE(queued->got_answer);
    EXPECT_EQ(logText().find("exited"), std::string::npos) << "a shut-down helper is no crash";
}

TEST_F(HelperPool, AnswerLongerThanTheBufferClosesTheHelper)
{
    open(2);
    // Closing one of two helpers leaves the pool half empty, so the start time is moved back here
    // too.
    hlp->last_restart -= 60;
    // The script writes 9000 characters with no line end, more than the 8191 bytes an answer may
    // have.
    Asker *a = ask("big");
    ASSERT_TRUE(pumpUntil([&] { return a->answered > 0; }));
    EXPECT_FALSE(a->got_answer);
    EXPECT_NE(logText().find("exceeds 8191 bytes"), std::string::npos);
}

TEST_F(HelperPool, RequesterGoneGetsNoCallback)
{
    // With one helper the first request is sent at once and the other two wait in the queue.
    open(1);
    Asker *first = ask("one");
    Asker *queued = ask("two");
    Asker *last = ask("three");
    // queued goes before its turn, first before its answer
    cbdataFree(queued);
    // The slot is cleared so that TearDown does not free the requester again.
    askers[1] = nullptr;
    cbdataFree(first);
    askers[0] = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return last->answered > 0; }));
    EXPECT_STREQ(last->answer, "ok three");
    // The first line had already been sent when its requester went, so it counts along with the
    // last one.
    EXPECT_EQ(hlp->stats.requests, 2) << "the gone requester's line was never sent";
    EXPECT_NE(logText().find("helperDispatch: invalid callback data"), std::string::npos);
}

TEST_F(HelperPool, MissingPoolAndBadLinesAreAnsweredAtOnceWithNothing)
{
    Asker *a = asker();
    helperSubmit(nullptr, "x\n", askerAnswer, a);
    // No loop pass lies between the call and this check: the callback runs inside helperSubmit.
    EXPECT_EQ(a->answered, 1);
    EXPECT_FALSE(a->got_answer);
    open(1);
    // In turn: no line feed at all, a second one inside the text, and a carriage return before the
    // end.
    for (const char *bad : {"no line end", "two\nlines\n", "cr\r\n"}) {
        SCOPED_TRACE(bad);
        Asker *b = asker();
        helperSubmit(hlp, bad, askerAnswer, b);
        EXPECT_EQ(b->answered, 1);
        EXPECT_FALSE(b->got_answer);
    }
    // None of the three lines reached the helper.
    EXPECT_EQ(hlp->stats.requests, 0);
}

TEST_F(HelperPool, ProgramThatCannotStartLeavesNothingOpen)
{
    addWord(dir + "/no-such-helper");
    // Built by hand because open adds the python words and insists that all helpers run.
    hlp = helperNew("test");
    hlp->cmdline = cmd;
    hlp->n_to_start = 2;
    hlp->ipc_type = IPC_PIPE;
    helperOpenServers(hlp);
    EXPECT_EQ(hlp->n_running, 0);
    std::string text = logText();
    EXPECT_NE(text.find("WARNING: ipcCreate: _spawnvp error " + dir + "/no-such-helper"),
              std::string::npos)
        << text;
    // One warning for each of the two attempted starts.
    EXPECT_EQ(count(text, "WARNING: Cannot run '"), 2);
    // The failed starts must not leave a child on record either.
    EXPECT_EQ(fd_table.ChildCount(), 0);
}

TEST_F(HelperPool, SecretPoolShowsOnlyTheFirstWordInTheLogAndOnItsPage)
{
    // Raised so that the submitted line is logged at all; only then does the missing secret prove
    // something.
    debugLevels[84] = 9;
    open(1, 1);
    // The last word makes the helper hang, so the request is still in progress, and therefore
    // listed, when the page is made. Only "alice" may be shown; the rest becomes three asterisks.
    Asker *a = ask("alice s3cr3t hang");
    std::string text = logText();
    EXPECT_NE(text.find("helperSubmit: alice ***"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    std::string p = page();
    EXPECT_NE(p.find("\talice ***\n"), std::string::npos) << p;
    EXPECT_EQ(p.find("s3cr3t"), std::string::npos) << p;
    EXPECT_EQ(a->answered, 0);
}

TEST_F(HelperPool, StatsPageListsEveryServerWithItsFlags)
{
    open(2);
    Asker *a = ask("first");
    ASSERT_TRUE(pumpUntil([&] { return a->answered > 0; }));
    // The second request stays unanswered, which gives two sent and one received on the page and
    // leaves one helper busy and one idle.
    ask("kept busy hang");
    std::string p = page();
    // A position of 0 means the page starts with this text. It stops before the average time,
    // whose value differs from run to run.
    EXPECT_EQ(p.find("program: /usr/bin/python3\n"
                     "number running: 2 of 2\n"
                     "requests sent: 2\n"
                     "replies received: 1\n"
                     "queue length: 0\n"
                     "avg service time: "),
              0u)
        << p;
    EXPECT_NE(p.find("      #\t     FD\t # Requests\tFlags\t   Time\t Offset\tRequest\n"), std::string::npos)
        << p;
    // the busy one shows its request line, the idle one "(none)"
    EXPECT_NE(p.find("\tB  \t"), std::string::npos) << p;
    // The row after the busy helper's begins with 2, so the busy one is number 1 and the idle one
    // number 2.
    EXPECT_NE(p.find("\tkept busy hang\n      2\t"), std::string::npos) << p;
    EXPECT_NE(p.find("\t(none)\n"), std::string::npos) << p;
    EXPECT_NE(p.find("\nFlags key:\n\n   A = ALIVE\n   B = BUSY\n   C = CLOSING\n   S = SHUTDOWN\n"),
              std::string::npos);
    helperShutdown(hlp);
    // Taken before any further select pass, so both helpers are still listed while they shut down.
    p = page();
    EXPECT_NE(p.find("\tB S\t"), std::string::npos) << "busy: its write end waits for the answer\n" << p;
    EXPECT_NE(p.find("\t CS\t"), std::string::npos) << "idle: closing at once\n" << p;
}

TEST_F(HelperPool, ShutdownClosesIdleHelpersWithoutCountingThemAsCrashes)
{
    open(3);
    helperShutdown(hlp);
    // The active count drops within the call, while the processes themselves leave later, as
    // n_running shows.
    EXPECT_EQ(hlp->n_active, 0);
    // their standard input ends, so they leave by themselves
    ASSERT_TRUE(pumpUntil([&] { return hlp->n_running == 0; }));
    EXPECT_EQ(logText().find("exited"), std::string::npos);
}

TEST_F(HelperPool, FinalShutdownClosesEveryHelperAtOnceAndFailsTheBusyOnesRequest)
{
    open(2);
    Asker *busy = ask("hang");
    ASSERT_TRUE(pumpUntil([&] { return hlp->n_running == 2 && hlp->servers.head; }));
    // Set only around this one call, so that TearDown and later tests get the ordinary shutdown.
    final_shutdown_started = 1;
    helperShutdown(hlp);
    final_shutdown_started = 0;
    // no pass will read their end of file: nothing of them is left open
    EXPECT_EQ(hlp->n_running, 0);
    EXPECT_EQ(hlp->servers.head, nullptr);
    // The request in progress is answered within the call, without a result, although its helper
    // is still asleep.
    EXPECT_EQ(busy->answered, 1);
    EXPECT_FALSE(busy->got_answer);
    EXPECT_EQ(logText().find("exited"), std::string::npos);
}

} // namespace
