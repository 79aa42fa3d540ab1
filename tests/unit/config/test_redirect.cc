// The redirector interface: the line a request gives, the answer's first
// word, the bypass of a busy pool, and a requester gone before the answer.
#include "config/redirect.h"
#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/helper.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/client_side.h"
#include "http/url.h"
#include "tests/unit/asker.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct RedirectTest : ::testing::Test {
    ConnStateData conn;
    clientHttpRequest http;
    request_t *request = nullptr;

    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        commSetup();
        eventSetup();
        httpHeaderModuleInit();
        httpReplyModuleInit();
        urlInitialize();
    }
    void SetUp() override
    {
        memset(&conn, 0, sizeof(conn));
        memset(&http, 0, sizeof(http));
        inet_pton(AF_INET, "10.0.0.1", &conn.log_addr);
        http.conn = &conn;
    }
    void TearDown() override
    {
        if (request)
            requestRelease(request);
        xfree(http.uri);
    }
    void use(method_t method, const char *url)
    {
        // Parsing works on a writable copy, so the caller's literal is never handed over for
        // modification.
        std::string copy(url);
        // The reference taken here is the one TearDown gives back; a test that stops before use()
        // leaves request null and releases nothing.
        request = requestRetain(urlParse(method, copy.data()));
        ASSERT_NE(request, nullptr);
        http.request = request;
        http.uri = xstrdup(url);
    }
    std::string line()
    {
        char buf[8192];
        // A negative result means the line did not fit, so buf is read only when n is a length,
        // and exactly n bytes of it.
        const int n = redirectRequestLine(&http, buf, sizeof(buf));
        return n < 0 ? "<too long>" : std::string(buf, (size_t)n);
    }
};

TEST_F(RedirectTest, TheRequestLine)
{
    use(METHOD_GET, "http://example.test/a");
    EXPECT_EQ(line(), "http://example.test/a 10.0.0.1/- - GET\n");
    // the ident user, escaped
    snprintf(conn.rfc931, sizeof(conn.rfc931), "%s", "joe smith");
    EXPECT_EQ(line(), "http://example.test/a 10.0.0.1/- joe%20smith GET\n");
    conn.rfc931[0] = '\0';
    // blanks of the URL would split the helper's words
    xfree(http.uri);
    http.uri = xstrdup("http://example.test/a b\tc");
    EXPECT_EQ(line(), "http://example.test/a%20b%09c 10.0.0.1/- - GET\n");
    // a URL that cannot fit the helper's line is not sent at all
    xfree(http.uri);
    // The raw URL of 3020 characters would fit the 8192 bytes of line(), but each blank becomes
    // three characters, so the escaped form needs over 9000.
    http.uri = xstrdup(("http://example.test/" + std::string(3000, ' ')).c_str());
    EXPECT_EQ(line(), "<too long>");
}

TEST_F(RedirectTest, AnswersAndRequestersThroughAPool)
{
    char tmpl[] = "/tmp/vk-redir-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // answers by the URL's last letter: two words, nothing, a blank first
    const std::string script = dir + "/r.py";
    // A URL ending in w holds the child for 0.3 seconds, which is how the test makes the pool
    // busy. Unlisted letters echo the URL. The flush matters because Python would otherwise keep
    // its output back when writing to a pipe.
    std::ofstream(script) << "import sys, time\n"
                             "for line in sys.stdin:\n"
                             "    u = line.split()[0]\n"
                             "    if u.endswith('w'): time.sleep(0.3)\n"
                             "    print({'2': 'http://new.test/ two', 'e': '', 'b': ' http://x/',\n"
                             "           'w': 'http://late.test/'}.get(u[-1], u), flush=True)\n";
    // The list is linked from its tail, so the command reads python3, -u, script. The nodes live
    // on the stack and only their keys are heap copies, freed at the end of the test.
    wordlist w3 = {xstrdup(script.c_str()), nullptr};
    wordlist w2 = {xstrdup("-u"), &w3};
    wordlist w1 = {xstrdup("/usr/bin/python3"), &w2};
    Config.redirect_program = &w1;
    // With a single child, a second request has to queue while the first is being worked on.
    Config.redirect_children = 1;
    Config.redirector_bypass = 0;
    commSelectSetup();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    // Nothing is ever written to sv[1], so this descriptor stays open and silent throughout; it is
    // the one that the shutdown loop allows for when it waits for Number_FD to drop to 1.
    int idle;
    ASSERT_EQ(fd_table.open(&idle, sv[0], FD_SOCKET, "idle"), 0);
    commSetSelect(idle, COMM_SELECT_READ, [](int, void *) {}, nullptr, 0);
    redirectSetup();
    ASSERT_NE(redirectors, nullptr);

    auto run = [&](const char *url, Asker *a) {
        xfree(http.uri);
        http.uri = xstrdup(url);
        redirectStart(&http, askerAnswer, a);
    };
    // Turns the event loop until the callback has run, for at most 20 seconds, so a lost answer
    // shows up as a failed expectation and not as a hang.
    auto pump = [&](Asker *a) {
        const auto t0 = std::chrono::steady_clock::now();
        while (!a->answered && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
            comm_select(50);
    };
    use(METHOD_GET, "http://example.test/2");
    struct Case {
        const char *url;
        int got;
        const char *answer;
    } cases[] = {
        {"http://example.test/2", 1, "http://new.test/"},  // only the first word
        {"http://example.test/e", 0, ""},                  // empty: no answer
        {"http://example.test/b", 0, ""},                  // a leading blank: no answer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Asker *a = askerNew();
        run(c.url, a);
        pump(a);
        // The callback runs even when the helper offers no URL: answered says that it ran,
        // got_answer whether it brought a replacement.
        EXPECT_EQ(a->answered, 1);
        EXPECT_EQ(a->got_answer, c.got);
        EXPECT_STREQ(a->answer, c.answer);
        cbdataFree(a);
    }
    // the requester goes before its answer comes: no call
    Asker *gone = askerNew();
    run("http://example.test/w", gone);
    // with bypass on, a request meeting a queue goes on unchanged at once
    Config.redirector_bypass = 1;
    // Bypass is already on, but no request is waiting yet, so this one is queued behind the slow
    // one. The next finds a queue of one and is answered inside redirectStart, before the event
    // loop turns again.
    Asker *queued = askerNew();
    run("http://example.test/2", queued);
    Asker *bypassed = askerNew();
    run("http://example.test/2", bypassed);
    EXPECT_EQ(bypassed->answered, 1);
    EXPECT_EQ(bypassed->got_answer, 0);
    EXPECT_EQ(redirectors->stats.queue_size, 1);
    cbdataLock(gone);  // the test still looks at it
    // The slow line is still with the child here. Its answer comes back before the queued one, so
    // once pump(queued) returns, a wrong call to this requester would already have been recorded.
    cbdataFree(gone);
    pump(queued);
    EXPECT_EQ(queued->answered, 1);
    EXPECT_STREQ(queued->answer, "http://new.test/");
    EXPECT_EQ(gone->answered, 0) << "a gone requester was called";
    cbdataUnlock(gone);
    cbdataFree(queued);
    cbdataFree(bypassed);

    // The pool is closed under the shutdown flag, then the loop runs until the helper's
    // descriptors are gone. The flag is cleared again because it is global and later tests would
    // see it.
    shutting_down = 1;
    redirectClose();
    killHelperChildren();
    for (int i = 0; i < 100 && fd_table.Number_FD > 1; i++)
        comm_select(20);
    shutting_down = 0;
    // Reaps the children that have already exited, without waiting for others.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    EXPECT_EQ(redirectors, nullptr);
    commSetSelect(idle, COMM_SELECT_READ, nullptr, nullptr, 0);
    fd_table.close(idle);
    close(sv[1]);
    Config.redirect_program = nullptr;
    xfree(w1.key);
    xfree(w2.key);
    xfree(w3.key);
    (void)!system(("rm -rf " + dir).c_str());
}

} // namespace
