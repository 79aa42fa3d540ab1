// The Basic scheme and the authentication framework through the access-check
// engine, against a real helper program (a small python3 script) in a real
// helper pool: challenges, answers, the waiting list, the race of two
// passwords of one user, re-checks, the user cache and the log.
#include "acl_test_env.h"
#include "../helper_loop.h"
#include "config/auth_basic.h"
#include "config/authenticate.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/helper.h"
#include "core/tools.h"
#include "core/velkoClass.h"
#include "http/client_side.h"
#include "store/stmem.h"
#include "store/store.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Answers by the password: "good" OK, "lower" "ok and more", "blank" an
// empty line, anything else ERR; holds its answer while the file
// hold-<password> exists. Each line it reads goes to lines.txt.
const char *kHelperScript = R"PY(
import os, sys, time, urllib.parse
folder = sys.argv[1]
while True:
    line = sys.stdin.readline()
    if not line:
        break
    with open(os.path.join(folder, "lines.txt"), "a") as f:
        f.write(line)
    words = line.split()
    pw = urllib.parse.unquote(words[1]) if len(words) > 1 else ""
    while os.path.exists(os.path.join(folder, "hold-" + pw)):
        time.sleep(0.01)
    answer = {"good": "OK", "lower": "ok and more", "blank": ""}.get(pw, "ERR")
    sys.stdout.write(answer + "\n")
    sys.stdout.flush()
)PY";

time_t fakeNow = 1000000;
time_t fakeClock(void)
{
    return fakeNow;
}

// One non-blocking check: its answer once called back.
struct Check {
    int answer;  // -1 until called back
    int order;
};
int CBDATA_Check = 0;
int answered_count = 0;

class BasicAuth : public acl_test::AclTest {
  protected:
    static void SetUpTestSuite()
    {
        HelperLoop::setUpSuite();
        authenticateSchemeInit();
        CBDATA_Check = cbdataRegisterType(CBDATA_Check, "Check", sizeof(Check), nullptr);
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/velko-basic-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/helper.py") << kHelperScript;
        log = dir + "/cache.log";
        loop.open(log);
        acl_test::AclTest::SetUp();
        authenticateSchemeInit();  // the engine's authentication services, saved above as the fixture's
        saved_lookups_ = aclLookups;
        fakeNow = 1000000;
        authNow = fakeClock;
        Config.authenticate_ttl = 3600;
        Config.authenticate_ip_ttl = 0;
        Config.authenticate_cache_garbage_interval = 3600;
        answered_count = 0;
        clientInitPools();
        conn = (ConnStateData *)cbdataAllocate(CBDATA_ConnStateData);
        conn->fd = -1;
        configure("auth_param basic program /usr/bin/python3 -u " + dir + "/helper.py " + dir + "\n"
                  "auth_param basic children 2\n"
                  "auth_param basic realm Test Realm\n"
                  "auth_param basic credentialsttl 60 seconds\n");
        authenticateSetup(&Config.auth_param);
        config("acl all src all\nacl users proxy_auth REQUIRED\nhttp_access allow users\nhttp_access deny all");
    }
    void TearDown() override
    {
        for (Check *c : checks)
            cbdataFree(c);
        checks.clear();
        authenticateConnectionClose(conn);
        cbdataFree(conn);
        acl_test::AclTest::TearDown();
        authenticateShutdown();
        killHelperChildren();
        pumpUntil([] { return basicauthenticators->n_running == 0; });
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        free_auth_scheme_param(&Config.auth_param);
        loop.close();
        (void)!system(("rm -rf " + dir).c_str());
    }
    void configure(const std::string &text)
    {
        forEachLine(text, [](const std::string &) { parse_auth_scheme_param(&Config.auth_param); });
    }
    static bool pumpUntil(const std::function<bool()> &done, double seconds = 20.0)
    {
        return HelperLoop::pumpUntil(done, seconds, 20);
    }
    // Select passes for a while, for things that must not happen.
    void pumpFor(double seconds)
    {
        pumpUntil([] { return false; }, seconds);
    }
    request_t *withCredentials(const std::string &cleartext, const char *client = "10.0.0.1")
    {
        request_t *r = request("http://origin.example/", client);
        std::string value = std::string("Basic ") + base64Encode(cleartext.c_str());
        httpHeaderAddString(&r->header, HDR_PROXY_AUTHORIZATION, value.c_str());
        return r;
    }
    // Starts a non-blocking http_access check; the answer arrives in the Check.
    Check *start(request_t *r)
    {
        Check *c = (Check *)cbdataAllocate(CBDATA_Check);
        c->answer = -1;
        checks.push_back(c);
        aclCheck_t *ch = aclChecklistNew(access_, r, nullptr);
        // as the client side does: the attempt stays on the checklist while it waits
        ch->conn = conn;
        cbdataLock(conn);
        aclCheckNonBlocking(
            ch,
            [](int answer, void *d) {
                ((Check *)d)->answer = answer;
                ((Check *)d)->order = ++answered_count;
            },
            c);
        return c;
    }
    int check(request_t *r)
    {
        Check *c = start(r);
        EXPECT_TRUE(pumpUntil([c] { return c->answer != -1; }));
        return c->answer;
    }
    std::vector<std::string> helperLines()
    {
        std::vector<std::string> out;
        std::istringstream in(HelperLoop::slurp(dir + "/lines.txt"));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    void hold(const std::string &pw) { std::ofstream(dir + "/hold-" + pw) << ""; }
    void release(const std::string &pw) { unlink((dir + "/hold-" + pw).c_str()); }
    std::string logText()
    {
        debugLogFlush();
        return HelperLoop::slurp(log);
    }

    std::string dir, log;
    HelperLoop loop;
    ConnStateData *conn = nullptr;
    std::vector<Check *> checks;
};

TEST_F(BasicAuth, ChallengeHeadersByStatus)
{
    request_t *r = request("http://origin.example/");
    EXPECT_EQ(check(r), ACL_ANSWER_AUTH_REQUIRED);
    struct {
        int status;
        int internal;
        http_hdr_type present;
    } cases[] = {
        {407, 1, HDR_PROXY_AUTHENTICATE},
        {401, 1, HDR_WWW_AUTHENTICATE},
        {200, 1, HDR_ENUM_END},
        {407, 0, HDR_ENUM_END},  // an origin's 407 gets no challenge of ours
    };
    for (const auto &c : cases) {
        HttpReply *rep = httpReplyNew();
        rep->sline.status = (http_status)c.status;
        authenticateFixHeader(rep, nullptr, r, 0, c.internal);
        for (http_hdr_type id : {HDR_PROXY_AUTHENTICATE, HDR_WWW_AUTHENTICATE}) {
            String v = httpHeaderValueString(&rep->header, id);
            std::string value = v.buf ? std::string(v.buf, v.len) : "";
            stringFree(&v);
            EXPECT_EQ(value, id == c.present ? "Basic realm=\"Test Realm\"" : "") << c.status << " " << id;
        }
        httpReplyDelete(rep);
    }
}

TEST_F(BasicAuth, HelperAnswersDecide)
{
    struct {
        const char *cleartext;
        int answer;
        const char *line;  // what the helper reads, null: nothing
    } cases[] = {
        {"ann:good", ACL_ANSWER_ALLOWED, "ann good"},
        {"bea:wrong", ACL_ANSWER_AUTH_REQUIRED, "bea wrong"},
        {"cid:lower", ACL_ANSWER_ALLOWED, "cid lower"},       // "ok" in any case, words after it
        {"dot:blank", ACL_ANSWER_AUTH_REQUIRED, "dot blank"},  // an empty answer refuses
        {"jo hn:50% good", ACL_ANSWER_AUTH_REQUIRED, "jo%20hn 50%25%20good"},
        {"eve:", ACL_ANSWER_AUTH_REQUIRED, nullptr},           // empty password: no check
        {"fay", ACL_ANSWER_AUTH_REQUIRED, nullptr},            // no password at all
    };
    size_t seen = 0;
    for (const auto &c : cases) {
        request_t *r = withCredentials(c.cleartext);
        EXPECT_EQ(check(r), c.answer) << c.cleartext;
        std::vector<std::string> lines = helperLines();
        if (c.line) {
            ASSERT_EQ(lines.size(), seen + 1) << c.cleartext;
            EXPECT_EQ(lines.back(), c.line);
        } else {
            EXPECT_EQ(lines.size(), seen) << c.cleartext;
        }
        seen = lines.size();
    }
    // the attempt of an allowed request names its user; a refused empty
    // password keeps the message for the error page
    request_t *ok = withCredentials("ann:good");
    EXPECT_EQ(check(ok), ACL_ANSWER_ALLOWED);
    ASSERT_NE(ok->auth_user_request, nullptr);
    EXPECT_STREQ(authenticateRequestUserName(ok->auth_user_request), "ann");
    EXPECT_EQ(helperLines().size(), seen);  // still fresh: no new check
    request_t *empty = withCredentials("eve:");
    EXPECT_EQ(check(empty), ACL_ANSWER_AUTH_REQUIRED);
    ASSERT_NE(empty->auth_user_request, nullptr);
    EXPECT_STREQ(authenticateRequestMessage(empty->auth_user_request),
                 "Request denied because you provided an empty password. Users MUST have a password.");
}

TEST_F(BasicAuth, RequestsOfAUserWaitForItsPendingCheck)
{
    hold("good");
    Check *a = start(withCredentials("gus:good"));
    Check *b = start(withCredentials("gus:good"));
    Check *c = start(withCredentials("gus:good"));
    pumpFor(0.3);
    EXPECT_EQ(a->answer, -1);
    EXPECT_EQ(b->answer, -1);
    EXPECT_EQ(c->answer, -1);
    release("good");
    ASSERT_TRUE(pumpUntil([&] { return a->answer != -1 && b->answer != -1 && c->answer != -1; }));
    EXPECT_EQ(helperLines().size(), 1u);  // one line for all three
    for (Check *k : {a, b, c})
        EXPECT_EQ(k->answer, ACL_ANSWER_ALLOWED);
    // the starter first, then the waiters, the last-arrived first
    EXPECT_EQ(a->order, 1);
    EXPECT_EQ(c->order, 2);
    EXPECT_EQ(b->order, 3);
}

// A check of one password never decides a request that sent another.
TEST_F(BasicAuth, AnswerForAnotherPasswordDecidesNothing)
{
    hold("good");
    hold("bad");
    Check *a = start(withCredentials("hal:good"));
    Check *b = start(withCredentials("hal:bad"));  // replaces the user's password while a's check runs
    pumpFor(0.3);
    EXPECT_EQ(helperLines().size(), 1u);
    release("good");
    ASSERT_TRUE(pumpUntil([&] { return a->answer != -1; }));
    EXPECT_EQ(a->answer, ACL_ANSWER_ALLOWED);
    EXPECT_EQ(b->answer, -1);  // b waits for a check of its own password
    // the good answer came in while the user's password was "bad": a new
    // request with "bad" must not be let in on it
    Check *c = start(withCredentials("hal:bad"));
    pumpFor(0.3);
    EXPECT_EQ(c->answer, -1);
    release("bad");
    ASSERT_TRUE(pumpUntil([&] { return b->answer != -1 && c->answer != -1; }));
    EXPECT_EQ(b->answer, ACL_ANSWER_AUTH_REQUIRED);
    EXPECT_EQ(c->answer, ACL_ANSWER_AUTH_REQUIRED);
    std::vector<std::string> lines = helperLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "hal bad");
    // and the good password still works afterwards, checked afresh
    EXPECT_EQ(check(withCredentials("hal:good")), ACL_ANSWER_ALLOWED);
}

TEST_F(BasicAuth, RecheckAfterTheTtlAndAfterAFailure)
{
    EXPECT_EQ(check(withCredentials("ian:good")), ACL_ANSWER_ALLOWED);
    fakeNow += 59;
    EXPECT_EQ(check(withCredentials("ian:good")), ACL_ANSWER_ALLOWED);
    EXPECT_EQ(helperLines().size(), 1u);
    fakeNow += 1;
    EXPECT_EQ(check(withCredentials("ian:good")), ACL_ANSWER_ALLOWED);
    EXPECT_EQ(helperLines().size(), 2u);
    // a failed password sent again is checked again
    EXPECT_EQ(check(withCredentials("jan:wrong")), ACL_ANSWER_AUTH_REQUIRED);
    EXPECT_EQ(check(withCredentials("jan:wrong")), ACL_ANSWER_AUTH_REQUIRED);
    EXPECT_EQ(helperLines().size(), 4u);
}

TEST_F(BasicAuth, UsersAreSharedAndLeaveTheCacheAfterTheirTtl)
{
    request_t *r1 = withCredentials("kim:good");
    request_t *r2 = withCredentials("kim:good", "10.0.0.2");
    EXPECT_EQ(check(r1), ACL_ANSWER_ALLOWED);
    EXPECT_EQ(check(r2), ACL_ANSWER_ALLOWED);
    ASSERT_NE(r1->auth_user_request, nullptr);
    ASSERT_NE(r2->auth_user_request, nullptr);
    auth_user_t *u = r1->auth_user_request->auth_user;
    EXPECT_EQ(r2->auth_user_request->auth_user, u);
    EXPECT_EQ(u->references, 3);  // the cache and two attempts
    // authenticate_ip_ttl 0: a later second from another address forgets the first
    EXPECT_EQ(authenticateUserIpCount(r1->auth_user_request), 2u);
    fakeNow += 1;
    authenticateAuthUserRequestSetIp(r1->auth_user_request, r1->client_addr);
    EXPECT_EQ(authenticateUserIpCount(r1->auth_user_request), 1u);

    fakeNow += Config.authenticate_ttl + 1;
    authenticateProxyUserCacheCleanup(nullptr);  // still referenced: kept
    EXPECT_NE(hash_lookup(proxy_auth_username_cache, "kim"), nullptr);
    for (request_t *r : {r1, r2}) {
        authenticateAuthUserRequestUnlock(r->auth_user_request);
        r->auth_user_request = nullptr;
    }
    authenticateProxyUserCacheCleanup(nullptr);
    EXPECT_EQ(hash_lookup(proxy_auth_username_cache, "kim"), nullptr);
    eventDelete(authenticateProxyUserCacheCleanup, nullptr);
}

TEST_F(BasicAuth, UnconfiguredSchemeIsRefusedWithAChallenge)
{
    request_t *r = request("http://origin.example/");
    httpHeaderAddString(&r->header, HDR_PROXY_AUTHORIZATION, "Digest username=\"lou\"");
    debugLevels[29] = 1;
    EXPECT_EQ(check(r), ACL_ANSWER_AUTH_REQUIRED);
    EXPECT_NE(logText().find("authenticateDecodeAuth: Unsupported or unconfigured proxy-auth scheme, 'Digest ***'"),
              std::string::npos)
        << logText();
    EXPECT_TRUE(helperLines().empty());
}

TEST_F(BasicAuth, NoPasswordInTheLogAtFullDebug)
{
    for (int s : {28, 29, 33, 84})
        debugLevels[s] = 9;
    const std::string pw = "good";
    EXPECT_EQ(check(withCredentials("max:" + pw)), ACL_ANSWER_ALLOWED);
    EXPECT_EQ(check(withCredentials("max:s3cr3t-wrong")), ACL_ANSWER_AUTH_REQUIRED);
    std::string text = logText();
    EXPECT_NE(text.find("max"), std::string::npos);  // the log did see the exchange
    for (const std::string &secret : {std::string("s3cr3t-wrong"), std::string(base64Encode("max:s3cr3t-wrong")),
                                      std::string(base64Encode("max:good")), std::string(" good")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

TEST_F(BasicAuth, StatsPageShowsNoPassword)
{
    hold("good");
    Check *c = start(withCredentials("pat:good"));
    pumpFor(0.3);
    StoreEntry *e = storeCreateEntry("http://stats.test/", "http://stats.test/", null_request_flags, METHOD_GET);
    authscheme_list[authenticateSchemeIndex("basic")].reportStats(e);
    std::string page((size_t)e->mem_obj->inmem_hi, '\0');
    if (!page.empty())
        page.resize((size_t)memCopy(&e->mem_obj->data, 0, page.data(), page.size()));
    storeUnlockObject(e);
    EXPECT_EQ(page.rfind("Basic Authenticator Statistics:\n", 0), 0u) << page;
    EXPECT_NE(page.find("pat ***"), std::string::npos) << page;  // the pending line, masked
    EXPECT_EQ(page.find("good"), std::string::npos) << page;
    release("good");
    ASSERT_TRUE(pumpUntil([c] { return c->answer != -1; }));
}

TEST_F(BasicAuth, SettingsDumpAsTheyAreRead)
{
    std::string d = dumpedWith([](StoreEntry *e) { dump_auth_scheme_param(e, "auth_param", Config.auth_param); });
    EXPECT_EQ(d, "auth_param basic program /usr/bin/python3 -u " + dir + "/helper.py " + dir + "\n"
                 "auth_param basic realm Test Realm\n"
                 "auth_param basic children 2\n"
                 "auth_param basic credentialsttl 60 seconds\n");
    debugLevels[3] = 1;
    debugLevels[29] = 1;
    configure("auth_param ntlm program /bin/true\nauth_param basic colour blue\n");
    std::string text = logText();
    EXPECT_NE(text.find("Parsing Config File: Unknown authentication scheme 'ntlm'."), std::string::npos) << text;
    EXPECT_NE(text.find("WARNING:unrecognised basic auth scheme parameter 'colour'"), std::string::npos) << text;
    EXPECT_EQ(Config.auth_param.n_configured, 1);
}

}  // namespace
