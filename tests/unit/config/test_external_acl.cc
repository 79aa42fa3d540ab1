// External ACL helpers: external_acl_type lines and their dump, the
// refusals of bad lines, the question a request gives (values quoted so
// that none can split into more words of the helper line), and the lookups
// against a real helper program in a real pool.

#include "acl_test_env.h"
#include "../helper_loop.h"
#include "../virtual_clock.h"

#include "config/cache_cf.h"
#include "config/external_acl.h"
#include "core/helper.h"
#include "store/stmem.h"

#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

using testing::HasSubstr;

namespace {

class ExternalAcl : public acl_test::AclTest {
protected:
    void TearDown() override
    {
        acl_test::AclTest::TearDown();
        free_external_acl_helper(&Config.external_acl_type);
    }
    std::string dumpTypes()
    {
        return dumpedWith([](StoreEntry *e) { dump_external_acl_helper(e, "external_acl_type", Config.external_acl_type); });
    }
    // The question of a GET for url with the header lines given, for the
    // ACL named "x" of the definition line.
    std::string key(const std::string &def, const std::string &args, const std::string &headers,
                    const char *ident = nullptr)
    {
        config(def + "\nacl x external t" + args + "\n");
        request_t *r = request("http://origin.example:8080/path");
        httpHeaderParseFields(&r->header, headers.data(), headers.data() + headers.size());
        aclCheck_t *ch = aclChecklistNew(nullptr, r, ident);
        char *k = externalAclMakeKey(ch, (const external_acl_data *)aclLookupByName("x")->data);
        std::string out = k ? k : "(null)";
        if (!k)
            out += ch->state[ACL_IDENT] == CHECK_STATE_WANTED ? " ident wanted" : "";
        xfree(k);
        aclChecklistFree(ch);
        aclDestroyAcls(&Config.acl);
        free_external_acl_helper(&Config.external_acl_type);
        return out;
    }
};

TEST_F(ExternalAcl, TypeLinesDumpBack)
{
    struct {
        const char *line;
        const char *dump;
    } cases[] = {
        {"external_acl_type a %SRC /bin/helper", "external_acl_type a %SRC /bin/helper\n"},
        {"external_acl_type b ttl=60 %SRC %{User-Agent} /bin/h -x \"two words\"",
         "external_acl_type b ttl=60 %SRC %{User-Agent} /bin/h -x two words\n"},
        // concurrency= sets what children= does; the later one holds
        {"external_acl_type c children=3 concurrency=7 %DST /h", "external_acl_type c concurrency=7 %DST /h\n"},
        {"external_acl_type d negative_ttl=5 %PORT /h", "external_acl_type d negative_ttl=5 %PORT /h\n"},
        {"external_acl_type e ttl=10 negative_ttl=10 %METHOD /h", "external_acl_type e ttl=10 %METHOD /h\n"},
        // cache size and quoting are not dumped
        {"external_acl_type f cache=2 quote=url %PROTO %IDENT %LOGIN /h",
         "external_acl_type f %PROTO %IDENT %LOGIN /h\n"},
        {"external_acl_type g %{X-Thing:;part} %{Cookie:session} /h",
         "external_acl_type g %{X-Thing:part} %{Cookie:session} /h\n"},
    };
    for (const auto &c : cases) {
        config(std::string(c.line) + "\n");
        EXPECT_EQ(dumpTypes(), c.dump) << c.line;
        free_external_acl_helper(&Config.external_acl_type);
    }
}

TEST_F(ExternalAcl, TheQuestion)
{
    struct {
        std::string def;
        std::string args;
        std::string headers;
        std::string want;
    } cases[] = {
        {"external_acl_type t %SRC %{User-Agent} /h", "", "User-Agent: Mozilla 5.0\r\n", "10.0.0.1 \"Mozilla 5.0\""},
        {"external_acl_type t %SRC %{User-Agent} /h", "", "", "10.0.0.1 -"},
        // a tab or a quote stays inside the one word
        {"external_acl_type t %{X-Test} /h", "", "X-Test: a\tb\r\n", "\"a\tb\""},
        {"external_acl_type t %{X-Test} /h", "", "X-Test: say \"hi\"\r\n", "\"say \\\"hi\\\"\""},
        {"external_acl_type t quote=url %{X-Test} /h", "", "X-Test: a b\tc\r\n", "a%20b%09c"},
        {"external_acl_type t %DST %PORT %PROTO %METHOD /h", "", "", "origin.example 8080 http GET"},
        {"external_acl_type t %SRC /h", " arg1 arg2", "", "10.0.0.1 arg1 arg2"},
        // one member of a list: by name, its value
        {"external_acl_type t %{Cache-Control:max-age} /h", "", "Cache-Control: no-cache, max-age=60\r\n", "60"},
        {"external_acl_type t %{X-List:;b} /h", "", "X-List: a=1; b=two words\r\n", "\"two words\""},
        {"external_acl_type t %LOGIN /h", "", "", "-"},  // no authenticated user
        {"external_acl_type t %IDENT /h", "", "", "(null) ident wanted"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(key(c.def, c.args, c.headers), c.want) << c.def << " | " << c.headers;
    EXPECT_EQ(key("external_acl_type t %IDENT %SRC /h", "", "", "bob smith"), "\"bob smith\" 10.0.0.1");
}

TEST_F(ExternalAcl, AclDataDumpsAsOneWord)
{
    config("external_acl_type t %SRC /h\nacl x external t a b\n");
    EXPECT_EQ(words(aclLookupByName("x")), std::vector<std::string>{"t a b"});
}

using ExternalAclDeathTest = ExternalAcl;

TEST_F(ExternalAclDeathTest, BadLinesAreBungled)
{
    const char *lines[] = {
        "external_acl_type",
        "external_acl_type t %{User-Agent /h",  // the brace never closes
        "external_acl_type t %FOO /h",
        "external_acl_type t /h",               // no format
        "external_acl_type t %SRC",             // no program
        "external_acl_type t %SRC /h\nacl x external nosuch",
        "external_acl_type t %SRC /h\nacl x external",
        "external_acl_type t %SRC /h\nacl x external t\nacl x external t",  // the name twice
    };
    for (const char *line : lines)
        EXPECT_DEATH(config(std::string(line) + "\n"), "Bungled") << line;
}

// The lookups against a real helper program in a real pool, through the
// access-check engine: answers and their time limits, the cache size, a
// helper that dies, an overloaded pool, a definition freed under a pending
// lookup, and the page.

// Answers by the last word of the question: "allow..." OK with a user and
// an error text, "die" by leaving, anything else ERR. Holds its answer while
// the file "hold" exists; every line it reads goes to lines.txt.
const char *kHelperScript = R"PY(
import os, sys, time
folder = sys.argv[1]
for line in sys.stdin:
    with open(os.path.join(folder, "lines.txt"), "a") as f:
        f.write(line)
    while os.path.exists(os.path.join(folder, "hold")):
        time.sleep(0.01)
    word = (line.split() or [""])[-1]
    if word == "die":
        sys.exit(0)
    print("OK user=al%20ice error=none" if word.startswith("allow") else "ERR error=not%20you",
          flush=True)
)PY";

struct Check {
    int answer;  // -1 until called back
};
int CBDATA_Check = 0;

// What a direct lookup was handed.
struct Got {
    int called;
    int result;  // -2: no entry
    char user[64];
    char error[64];
};
int CBDATA_Got = 0;

class ExternalAclPool : public acl_test::AclTest {
protected:
    static void SetUpTestSuite()
    {
        HelperLoop::setUpSuite();
        CBDATA_Check = cbdataRegisterType(CBDATA_Check, "Check", sizeof(Check), nullptr);
        CBDATA_Got = cbdataRegisterType(CBDATA_Got, "Got", sizeof(Got), nullptr);
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/velko-extacl-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/helper.py") << kHelperScript;
        log = dir + "/cache.log";
        loop.open(log);
        virtual_clock::start();
        debugLevels[82] = 3;
        fds_before = fd_table.Number_FD;
        acl_test::AclTest::SetUp();
    }
    void TearDown() override
    {
        for (void *p : owned)
            cbdataFree(p);
        acl_test::AclTest::TearDown();
        free_external_acl_helper(&Config.external_acl_type);
        killHelperChildren();
        EXPECT_TRUE(pump([&] { return fd_table.Number_FD == fds_before; })) << "a helper was left open";
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        virtual_clock::stop();
        loop.close();
        (void)!system(("rm -rf " + dir).c_str());
    }
    // One definition "t" with the options given, asking by the X-Q header,
    // and the access list: allow when the external ACL "x" matches, unless
    // other lines are given.
    void define(const std::string &options,
                const std::string &rules = "acl x external t\nhttp_access allow x\n")
    {
        config("external_acl_type t " + options + " %{X-Q} /usr/bin/python3 -u " + dir + "/helper.py " + dir +
               "\nacl all src all\n" + rules + "http_access deny all\n");
        externalAclSetup();
    }
    static bool pump(const std::function<bool()> &done) { return HelperLoop::pumpUntil(done, 60.0, 10); }

    request_t *asking(const std::string &q)
    {
        request_t *r = request("http://origin.example/");
        std::string line = "X-Q: " + q + "\r\n";
        httpHeaderParseFields(&r->header, line.data(), line.data() + line.size());
        return r;
    }
    Check *start(const std::string &q)
    {
        Check *c = (Check *)cbdataAllocate(CBDATA_Check);
        c->answer = -1;
        owned.push_back(c);
        aclCheckNonBlocking(aclChecklistNew(access_, asking(q), nullptr),
                            [](int answer, void *d) { ((Check *)d)->answer = answer; }, c);
        return c;
    }
    int check(const std::string &q)
    {
        Check *c = start(q);
        EXPECT_TRUE(pump([c] { return c->answer != -1; })) << q;
        return c->answer;
    }
    // The entry a lookup hands over, read as it is handed.
    Got *lookup(const std::string &q)
    {
        Got *g = (Got *)cbdataAllocate(CBDATA_Got);
        g->called = 0;
        owned.push_back(g);
        aclCheck_t *ch = aclChecklistNew(nullptr, asking(q), nullptr);
        externalAclLookup(ch, aclLookupByName("x")->data,
                          [](void *d, void *e) {
                              Got *got = (Got *)d;
                              const external_acl_entry *entry = (const external_acl_entry *)e;
                              got->called++;
                              got->result = entry ? entry->result : -2;
                              snprintf(got->user, sizeof(got->user), "%s", entry && entry->user ? entry->user : "");
                              snprintf(got->error, sizeof(got->error), "%s", entry && entry->error ? entry->error : "");
                              if (entry)
                                  cbdataUnlock(e);
                          },
                          g);
        EXPECT_TRUE(pump([g] { return g->called > 0; })) << q;
        aclChecklistFree(ch);
        return g;
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::istringstream in(HelperLoop::slurp(dir + "/lines.txt"));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    std::string logText()
    {
        debugLogFlush();
        return HelperLoop::slurp(log);
    }
    static std::string page()
    {
        StoreEntry *e = storeCreateEntry("http://x/", "http://x/", null_request_flags, METHOD_GET);
        externalAclStats(e);
        std::string text((size_t)e->mem_obj->inmem_hi, '\0');
        text.resize((size_t)memCopy(&e->mem_obj->data, 0, text.data(), text.size()));
        storeUnlockObject(e);
        return text;
    }
    // The clock moves on, as the next pass would see it.
    static void later(int seconds)
    {
        virtual_clock::advance(seconds * 1000);
        updateCurrentTime();
    }
    void hold() { std::ofstream(dir + "/hold") << ""; }
    void release() { unlink((dir + "/hold").c_str()); }

    std::string dir, log;
    HelperLoop loop;
    int fds_before = 0;
    std::vector<void *> owned;
};

TEST_F(ExternalAclPool, AnswersDecideAndAreCachedForTheirTimeLimits)
{
    define("ttl=3000 negative_ttl=600 quote=url");
    EXPECT_EQ(check("allow-me"), 1);
    EXPECT_EQ(check("deny-me"), 0);
    EXPECT_EQ(check("allow-me"), 1);
    EXPECT_EQ(check("deny-me"), 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{"allow-me", "deny-me"})) << "the second time from the cache";
    // the reply's words, URL-unescaped under URL quoting
    Got *g = lookup("allow-me");
    EXPECT_EQ(g->result, 1);
    EXPECT_STREQ(g->user, "al ice");
    EXPECT_STREQ(g->error, "none");
    EXPECT_STREQ(lookup("deny-me")->error, "not you");
    // past negative_ttl only the negative answer is asked again, past ttl both
    later(601);
    EXPECT_EQ(check("allow-me"), 1);
    EXPECT_EQ(check("deny-me"), 0);
    EXPECT_EQ(lines().size(), 3u);
    later(2400);
    EXPECT_EQ(check("allow-me"), 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"allow-me", "deny-me", "deny-me", "allow-me"}));
    EXPECT_NE(logText().find("external_acl_cache_add: updating existing entry"), std::string::npos);
}

TEST_F(ExternalAclPool, ShellQuotingKeepsTheReplyWordsAsTheyAre)
{
    define("");
    Got *g = lookup("allow-me");
    EXPECT_STREQ(g->user, "al%20ice");
}

TEST_F(ExternalAclPool, CacheSizeDropsTheLeastRecentlyAdded)
{
    define("cache=2");
    for (const char *q : {"allow-a", "allow-b", "allow-c", "allow-c", "allow-b", "allow-a"})
        EXPECT_EQ(check(q), 1) << q;
    // a went when c came; asking for a again dropped b
    EXPECT_EQ(lines(), (std::vector<std::string>{"allow-a", "allow-b", "allow-c", "allow-a"}));
    EXPECT_EQ(check("allow-b"), 1);
    EXPECT_EQ(lines().size(), 5u);
}

TEST_F(ExternalAclPool, HelperWithoutAnswerMatchesNothingAndLeavesNoEntry)
{
    define("children=3");
    EXPECT_EQ(check("die"), 0);
    EXPECT_NE(page().find("Cache size: 0\n"), std::string::npos) << "the pending entry went";
    EXPECT_EQ(check("allow-me"), 1) << "the others still answer";
}

TEST_F(ExternalAclPool, EachExternalAclOfALineHasItsOwnAnswer)
{
    define("", "acl x external t\nacl no external t nope\nacl yes external t allow-too\n"
               "http_access allow x no\nhttp_access allow x yes\n");
    EXPECT_EQ(check("allow-me"), 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"allow-me", "allow-me nope", "allow-me allow-too"}));
    EXPECT_EQ(check("deny-me"), 0);
    EXPECT_EQ(lines().size(), 4u) << "the first refusal ends each line";
}

TEST_F(ExternalAclPool, OverloadedPoolAnswersFromTheCacheAtOnce)
{
    define("children=1 ttl=600");
    EXPECT_EQ(check("allow-old"), 1);
    later(601);  // expired, but still the best there is
    hold();
    Check *first = start("allow-1");
    ASSERT_TRUE(pump([&] { return lines().size() == 2; }));
    Check *second = start("allow-2");  // waits in the pool's queue
    // no room left: an unknown question is refused, an old answer still holds
    EXPECT_EQ(check("allow-3"), 0);
    EXPECT_EQ(check("allow-old"), 1);
    EXPECT_NE(logText().find("externalAclLookup: 't' queue overload"), std::string::npos);
    release();
    ASSERT_TRUE(pump([&] { return first->answer != -1 && second->answer != -1; }));
    EXPECT_EQ(first->answer, 1);
    EXPECT_EQ(second->answer, 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"allow-old", "allow-1", "allow-2"}));
}

TEST_F(ExternalAclPool, PendingLookupOfAFreedDefinitionIsAnsweredWithNothing)
{
    define("");
    hold();
    Check *c = start("allow-me");
    ASSERT_TRUE(pump([&] { return lines().size() == 1; }));
    // a reconfiguration frees the definitions while the helper still holds
    // its answer
    externalAclHelpersShutdown();
    free_external_acl_helper(&Config.external_acl_type);
    release();
    ASSERT_TRUE(pump([c] { return c->answer != -1; }));
    EXPECT_EQ(c->answer, 0);
}

TEST_F(ExternalAclPool, PageShowsEachDefinitionWithItsCacheAndPool)
{
    define("");
    check("allow-me");
    check("deny-me");
    const std::string page = this->page();
    EXPECT_EQ(page.rfind("External ACL Statistics: t\nCache size: 2\nprogram: /usr/bin/python3\n", 0), 0u) << page;
    EXPECT_NE(page.find("replies received: 2\n"), std::string::npos) << page;
}

}  // namespace
