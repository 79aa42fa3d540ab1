// Refresh rules: rule lines, the freshness decision, storing, counters and
// the statistics page.
#include "store/refresh.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing::HasSubstr;

namespace {

// Checks how refresh rules decide whether a stored object is still fresh. The fixture parses rule
// lines into Config.refresh_pattern, builds an entry with times relative to a fixed clock and,
// where needed, a client request, then compares the reason code that refreshCheck returns. Other
// tests cover the callers built on that decision, their counters and statistics page, and the
// reading and dumping of rule lines. The modules for memory, callback data and HTTP headers must
// be initialised before an entry or request is made, which happens once for the whole program.
struct RefreshEnv : testing::Environment {
    void SetUp() override
    {
        memInit();
        cbdataInit();
        httpHeaderModuleInit();
        httpReplyModuleInit();
    }
};
// Registration has to happen before the tests run, hence a namespace-scope constant. GoogleTest
// takes ownership, so the object must not be deleted here.
const testing::Environment *const env = testing::AddGlobalTestEnvironment(new RefreshEnv);

// A fixed clock makes ages exact to the second, and the value still fits the 32-bit time fields of
// an entry.
constexpr time_t kNow = 1700000000;
constexpr time_t kDay = 86400;
// Because -1 means "none", an offset of exactly one second the other way cannot be passed to
// entry().
constexpr time_t kNone = -1;  // no Last-Modified or expiry

// Rules, clock and options are globals, so they are set before each test and the rules are freed
// again afterwards. Entries live inside the fixture, while requests are reference counted and
// given back at the end.
class Refresh : public testing::Test {
protected:
    void SetUp() override
    {
        // The name and line number appear in the "Bungled" message that the death test expects.
        cfg_filename = "test.conf";
        config_lineno = 7;
        velko_curtime = kNow;
        Config.reload_into_ims = 0;
        free_refresh_rule(&Config.refresh_pattern);
    }

    void TearDown() override
    {
        free_refresh_rule(&Config.refresh_pattern);
        Config.reload_into_ims = 0;
        // Drops the reference that request() took.
        for (request_t *r : requests_)
            requestRelease(r);
    }

    // One configuration line, as the dispatcher hands it on: keyword taken.
    // The keyword may be left out.
    void rule(const char *text)
    {
        std::string line = text;
        // rfind with position 0 can match at the start alone, so this is a "starts with" test.
        if (line.rfind("refresh_pattern", 0) != 0)
            line = "refresh_pattern " + line;
        // The full line is kept apart from buf_, because strtok cuts its buffer up and error
        // messages quote the line whole.
        snprintf(config_input_line, sizeof(config_input_line), "%s", line.c_str());
        snprintf(buf_, sizeof(buf_), "%s", line.c_str());
        // strtok remembers its place in buf_, and the parser is given no text of its own, so no
        // other strtok call may come between. A failed ASSERT leaves this helper but not the
        // calling test, which is why some tests check count() as well.
        ASSERT_NE(strtok(buf_, w_space), nullptr);
        parse_refresh_rule(&Config.refresh_pattern);
    }

    // Order matters: the first rule that matches wins.
    void rules(const std::vector<const char *> &lines)
    {
        for (const char *l : lines)
            rule(l);
    }

    static std::string dumped()
    {
        MemBuf mb;
        memBufDefInit(&mb);
        MemBuf *saved = configSetDumpTarget(&mb);
        dump_refresh_rule(nullptr, "refresh_pattern", Config.refresh_pattern);
        // Restored before the local buffer is cleaned, so that the global target never points at
        // freed memory.
        configSetDumpTarget(saved);
        std::string s(mb.buf ? mb.buf : "", mb.size);
        memBufClean(&mb);
        return s;
    }

    static int count()
    {
        int n = 0;
        for (const RefreshPattern *r = Config.refresh_pattern; r; r = r->next)
            n++;
        return n;
    }

    // An entry of the given URL (NULL: no memory object), times relative to now.
    StoreEntry *entry(const char *url, time_t timestamp_ago, time_t lastmod_before, time_t expires_in)
    {
        // There is one entry per fixture, and each call wipes it, flags and reply pointer
        // included. A pointer from an earlier call then shows the new values, so finish with one
        // entry before asking for the next.
        memset(&e_, 0, sizeof(e_));
        memset(&mem_, 0, sizeof(mem_));
        // mem_.url points into this string, which therefore has to be a member that outlives the
        // call.
        url_ = url ? url : "";
        if (url) {
            mem_.url = url_.data();
            e_.mem_obj = &mem_;
        }
        e_.timestamp = (int32_t)(kNow - timestamp_ago);
        // Last-Modified is counted back from the entry's timestamp, but expiry is counted from
        // now. With a timestamp 2 days ago and lastmod_before of 10 days, the object was modified
        // 12 days before now.
        e_.lastmod = lastmod_before == kNone ? -1 : (int32_t)(e_.timestamp - lastmod_before);
        e_.expires = expires_in == kNone ? -1 : (int32_t)(kNow + expires_in);
        return &e_;
    }

    // A client request with the given header lines.
    request_t *request(const std::string &headers)
    {
        // The extra reference keeps the request alive until TearDown.
        request_t *r = requestRetain(requestAllocate(METHOD_GET, PROTO_HTTP, "/x"));
        snprintf(r->host, sizeof(r->host), "%s", "a.example");
        r->port = 80;
        // A header block ends with an empty line, so without headers it is a bare CRLF.
        std::string block = headers.empty() ? "\r\n" : headers + "\r\n\r\n";
        EXPECT_EQ(requestParseHeaderBlock(r, block.data(), block.data() + block.size()), 1) << headers;
        // Cache-Control is worked out from the parsed headers here, so that max-age and max-stale
        // are there for the check to read.
        r->cache_control = httpHeaderCacheControl(&r->header);
        requests_.push_back(r);
        return r;
    }

    StoreEntry e_;
    MemObject mem_;
    std::string url_;
    std::vector<request_t *> requests_;
    char buf_[BUFSIZ];
};

using RefreshDeathTest = Refresh;

// Agrees with the host and path that request() sets, so entry and request describe the same URL.
const char *const kUrl = "http://a.example/x";

}  // namespace

// The decision: rules x entry x request x check time -> reason code.
TEST_F(Refresh, DecisionTable)
{
    // NONE passes no request at all, PLAIN passes one with the given headers, and RELOAD also sets
    // the client reload mark.
    enum Req { NONE, PLAIN, RELOAD };
    // Times are in seconds, while the numbers in rule lines are minutes. delta moves the moment of
    // the check into the future.
    struct Case {
        const char *what;
        std::vector<const char *> rules;
        int reload_into_ims;
        time_t ts_ago, lastmod_before, expires_in;
        bool revalidate;
        Req req;
        const char *headers;
        time_t delta;
        int want;
    };
    // Without rules the default applies: min 0, 20 %, max 3 days. An object modified 10 days
    // before its timestamp stays fresh for 864000 * 0.2 = 172800 s, so age 172799 is fresh and
    // 172800 stale. With ". 0 50% 60" the max is 3600 s, and age 3601 is stale whatever the
    // factor. With a min of 60 the overrides hold for 3600 s: ages 100 and 200 are inside, 4000 is
    // past. An undated object aged 10 s is 10 s stale, which max-stale=100 allows and max-stale=5
    // does not.
    const std::vector<Case> cases = {
        {"expiry equal to now is stale", {}, 0, 0, kNone, 0, false, NONE, "", 0, STALE_EXPIRES},
        {"expiry ahead is fresh", {}, 0, 0, kNone, 10, false, NONE, "", 0, FRESH_EXPIRES},
        {"an ICP query looks 30 s ahead", {}, 0, 0, kNone, 10, false, NONE, "", 30, STALE_EXPIRES},
        {"last-mod factor: 20% of 10 days, age 0", {}, 0, 0, 10 * kDay, kNone, false, NONE, "", 0,
         FRESH_LMFACTOR_RULE},
        {"last-mod factor: just under 2 days", {}, 0, 2 * kDay - 1, 10 * kDay, kNone, false, NONE, "", 0,
         FRESH_LMFACTOR_RULE},
        {"last-mod factor: at 2 days", {}, 0, 2 * kDay, 10 * kDay, kNone, false, NONE, "", 0, STALE_LMFACTOR_RULE},
        {"Last-Modified equal to the timestamp falls to min", {}, 0, 0, 0, kNone, false, NONE, "", 0,
         FRESH_MIN_RULE},
        {"no dates, age 0", {}, 0, 0, kNone, kNone, false, NONE, "", 0, FRESH_MIN_RULE},
        {"no dates, age 1", {}, 0, 1, kNone, kNone, false, NONE, "", 0, STALE_DEFAULT},
        {"timestamp in the future counts as age 0", {}, 0, -50, kNone, kNone, false, NONE, "", 0, FRESH_MIN_RULE},
        {"older than max despite the factor", {". 0 50% 60"}, 0, 3601, 10 * kDay, kNone, false, NONE, "", 0,
         STALE_MAX_RULE},
        {"min keeps an undated object fresh", {". 10 0% 60"}, 0, 600, kNone, kNone, false, NONE, "", 0,
         FRESH_MIN_RULE},
        {"past min", {". 10 0% 60"}, 0, 601, kNone, kNone, false, NONE, "", 0, STALE_DEFAULT},
        {"must-revalidate once stale", {}, 0, 5, kNone, kNone, true, NONE, "", 0, STALE_MUST_REVALIDATE},
        {"must-revalidate while fresh", {}, 0, 0, 10 * kDay, kNone, true, NONE, "", 0, FRESH_LMFACTOR_RULE},
        {"client reload", {}, 0, 0, 10 * kDay, kNone, false, RELOAD, "", 0, STALE_FORCED_RELOAD},
        {"client reload with reload_into_ims", {}, 1, 0, 10 * kDay, kNone, false, RELOAD, "", 0,
         STALE_RELOAD_INTO_IMS},
        {"client reload with the rule's reload-into-ims", {". 0 20% 4320 reload-into-ims"}, 0, 0, 10 * kDay, kNone,
         false, RELOAD, "", 0, STALE_RELOAD_INTO_IMS},
        {"ignore-reload lets the dates decide", {". 0 20% 4320 ignore-reload"}, 1, 0, 10 * kDay, kNone, false,
         RELOAD, "", 0, FRESH_LMFACTOR_RULE},
        {"a reload mark on a plain request is all that counts", {}, 0, 0, 10 * kDay, kNone, false, PLAIN,
         "Pragma: no-cache", 0, FRESH_LMFACTOR_RULE},
        {"client max-age below the age", {}, 0, 120, 10 * kDay, kNone, false, PLAIN, "Cache-Control: max-age=60", 0,
         STALE_EXCEEDS_REQUEST_MAX_AGE_VALUE},
        {"client max-age above the age", {}, 0, 120, 10 * kDay, kNone, false, PLAIN, "Cache-Control: max-age=600", 0,
         FRESH_LMFACTOR_RULE},
        {"client max-age 0", {}, 0, 120, 10 * kDay, kNone, false, PLAIN, "Cache-Control: max-age=0", 0,
         STALE_EXCEEDS_REQUEST_MAX_AGE_VALUE},
        {"client max-age 0 under ignore-reload", {". 0 20% 4320 ignore-reload"}, 0, 120, 10 * kDay, kNone, false,
         PLAIN, "Cache-Control: max-age=0", 0, FRESH_LMFACTOR_RULE},
        {"max-stale wildcard", {}, 0, 10, kNone, kNone, false, PLAIN, "Cache-Control: max-stale", 0,
         FRESH_REQUEST_MAX_STALE_ALL},
        {"staleness under max-stale", {}, 0, 10, kNone, kNone, false, PLAIN, "Cache-Control: max-stale=100", 0,
         FRESH_REQUEST_MAX_STALE_VALUE},
        {"staleness over max-stale", {}, 0, 10, kNone, kNone, false, PLAIN, "Cache-Control: max-stale=5", 0,
         STALE_DEFAULT},
        {"max-stale on a fresh object changes nothing", {}, 0, 0, kNone, kNone, false, PLAIN,
         "Cache-Control: max-stale", 0, FRESH_MIN_RULE},
        {"override-expire below min", {". 60 20% 1440 override-expire"}, 0, 200, kNone, -100, false, NONE, "", 0,
         FRESH_OVERRIDE_EXPIRES},
        {"override-expire past min", {". 60 20% 1440 override-expire"}, 0, 4000, kNone, -100, false, NONE, "", 0,
         STALE_EXPIRES},
        {"override-lastmod below min", {". 60 0% 1440 override-lastmod"}, 0, 100, kDay, kNone, false, NONE, "", 0,
         FRESH_OVERRIDE_LASTMOD},
        {"override-lastmod past min", {". 60 0% 1440 override-lastmod"}, 0, 4000, kDay, kNone, false, NONE, "", 0,
         STALE_LMFACTOR_RULE},
        {"the first matching rule wins", {"^http://a\\.example/ 0 0% 0", ". 0 20% 4320"}, 0, 100, 10 * kDay, kNone,
         false, NONE, "", 0, STALE_MAX_RULE},
        {"-i matches in any letter case", {"-i ^HTTP://A\\.EXAMPLE/ 0 0% 0", ". 0 20% 4320"}, 0, 100, 10 * kDay,
         kNone, false, NONE, "", 0, STALE_MAX_RULE},
        {"without -i letter case counts", {"^HTTP://A\\.EXAMPLE/ 0 0% 0", ". 0 20% 4320"}, 0, 100, 10 * kDay, kNone,
         false, NONE, "", 0, FRESH_LMFACTOR_RULE},
        {"no matching rule: the default", {"^ftp: 0 0% 0"}, 0, 100, 10 * kDay, kNone, false, NONE, "", 0,
         FRESH_LMFACTOR_RULE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Rules are global, so those of the previous case have to go first.
        free_refresh_rule(&Config.refresh_pattern);
        rules(c.rules);
        // Catches a rule line that was refused, which would otherwise let the default rule decide
        // unnoticed.
        ASSERT_EQ(count(), (int)c.rules.size());
        Config.reload_into_ims = c.reload_into_ims;
        StoreEntry *e = entry(kUrl, c.ts_ago, c.lastmod_before, c.expires_in);
        if (c.revalidate)
            EBIT_SET(e->flags, ENTRY_REVALIDATE);
        request_t *r = nullptr;
        if (c.req != NONE) {
            r = request(c.headers);
            r->flags.nocache_hack = c.req == RELOAD;
        }
        EXPECT_EQ(refreshCheck(e, r, c.delta), c.want);
        if (r) {
            // A forced reload also sets nocache on the request. Turning the reload into a
            // conditional request, or ignoring it, leaves the flag at 0.
            EXPECT_EQ(r->flags.nocache, c.want == STALE_FORCED_RELOAD ? 1u : 0u);
        }
    }
}

TEST_F(Refresh, WithoutUrlTheRuleWrittenAsADotApplies)
{
    // no memory object and no request: only the pattern text "." is looked up
    rules({"^x 0 0% 0", ".* 0 0% 0"});
    // Neither pattern is looked at, although ".*" would match any text, so the default rule
    // decides: age 100 is far below 20 % of 10 days.
    EXPECT_EQ(refreshCheck(entry(nullptr, 100, 10 * kDay, kNone), nullptr, 0), FRESH_LMFACTOR_RULE);
    rule(". 0 0% 0");
    // The rule written "." is now found, and its max of 0 is below the age of 100.
    EXPECT_EQ(refreshCheck(entry(nullptr, 100, 10 * kDay, kNone), nullptr, 0), STALE_MAX_RULE);
}

TEST_F(Refresh, WithoutMemoryObjectTheRequestUrlIsMatched)
{
    rules({"^http://a\\.example/x$ 0 0% 0"});
    request_t *r = request("");
    // The entry has no URL, so the one built from the request is matched. The pattern is anchored
    // at both ends, which shows that the default port 80 is not written into it.
    EXPECT_EQ(refreshCheck(entry(nullptr, 100, 10 * kDay, kNone), r, 0), STALE_MAX_RULE);
}

TEST_F(Refresh, WhatIsWorthStoring)
{
    // stale for every store test below: older than the max of 0
    rules({". 0 0% 0"});
    // One reply serves all cases and stays the test's own; entries merely borrow it.
    HttpReply *rep = httpReplyNew();
    struct Case {
        const char *what;
        const char *url;
        time_t lastmod_before;
        // -1 already means that the length is unknown, so "no reply" needs a value of its own.
        int64_t content_length;  // -2: no reply
        int keep;
    } cases[] = {
        {"stale without Last-Modified", kUrl, kNone, 100, 0},
        {"stale, no memory object", nullptr, kDay, -2, 1},
        {"stale, no reply yet", kUrl, kDay, -2, 1},
        {"stale, empty reply body", kUrl, kDay, 0, 0},
        {"stale, reply with a body", kUrl, kDay, 100, 1},
        {"stale, reply of unknown length", kUrl, kDay, -1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The timestamp is now, but the store test looks 60 s ahead, so the age counts as 60
        // against a max of 0 and the object is stale. What then decides is whether it could be
        // revalidated: a Last-Modified is needed, and a reply known to be empty is not worth
        // keeping.
        StoreEntry *e = entry(c.url, 0, c.lastmod_before, kNone);
        if (e->mem_obj && c.content_length != -2) {
            rep->content_length = c.content_length;
            e->mem_obj->reply = rep;
        }
        EXPECT_EQ(refreshCheckOnStore(e), c.keep);
    }
    // a fresh reply is kept whatever its length
    free_refresh_rule(&Config.refresh_pattern);
    // An expiry 3600 s ahead is beyond the 60 s look-ahead, so the object is fresh under the
    // default rule and the empty body no longer matters.
    StoreEntry *e = entry(kUrl, 0, kNone, 3600);
    rep->content_length = 0;
    e->mem_obj->reply = rep;
    EXPECT_EQ(refreshCheckOnStore(e), 1);
    // The entry belongs to the fixture and lives on, so its pointer is cleared before the reply is
    // deleted.
    e->mem_obj->reply = nullptr;
    httpReplyDelete(rep);
}

TEST_F(Refresh, StoreTestLooksAMinuteAhead)
{
    // fresh now, stale 60 s later: not worth keeping without Last-Modified
    StoreEntry *e = entry(kUrl, 0, kNone, 30);
    EXPECT_EQ(refreshCheck(e, nullptr, 0), FRESH_EXPIRES);
    EXPECT_EQ(refreshCheckOnStore(e), 0);
}

TEST_F(Refresh, MaxAgeOfTheFirstMatchingRule)
{
    // The default max is 4320 minutes, or 259200 s.
    EXPECT_EQ(getMaxAge("http://a.example/"), 259200);
    rules({"^ftp: 1440 20% 10080", "^ftp://b 0 0% 1"});
    EXPECT_EQ(getMaxAge("ftp://b.example/f"), 10080 * 60);
    EXPECT_EQ(getMaxAge("http://a.example/"), 259200);
}

// The expiry 10 s ahead separates the callers: the HTTP checks look at now, ICP 30 s ahead and the
// store test 60 s ahead.
TEST_F(Refresh, CallersCountTheirReasonsApart)
{
    refreshSetup();
    StoreEntry *e = entry(kUrl, 0, kNone, 10);  // fresh now, stale for ICP
    request_t *r = request("");
    EXPECT_EQ(refreshCheckClientHit(e, r), 0);
    EXPECT_EQ(refreshCheckHTTP(e, r), 0);
    // For the HTTP and ICP checks 1 means stale. The store check below answers the opposite
    // question, whether to keep the object, so its 0 goes with a stale result.
    EXPECT_EQ(refreshCheckIcp(e, r), 1);
    EXPECT_EQ(refreshCheckOnStore(e), 0);
    // Client hits and HTTP checks share one counter, hence two calls.
    EXPECT_EQ(refreshCounterCalls(rcHTTP), 2);
    EXPECT_EQ(refreshCounterCount(rcHTTP, FRESH_EXPIRES), 2);
    EXPECT_EQ(refreshCounterCalls(rcICP), 1);
    EXPECT_EQ(refreshCounterCount(rcICP, STALE_EXPIRES), 1);
    EXPECT_EQ(refreshCounterCalls(rcStore), 1);
    EXPECT_EQ(refreshCounterCount(rcStore, STALE_EXPIRES), 1);
    // Running the setup again clears calls and reasons alike.
    refreshSetup();
    EXPECT_EQ(refreshCounterCalls(rcHTTP), 0);
    EXPECT_EQ(refreshCounterCount(rcHTTP, FRESH_EXPIRES), 0);
}

TEST_F(Refresh, StatisticsPage)
{
    refreshSetup();
    request_t *r = request("");
    // These calls all fill the same fixture entry, which works because each check is finished
    // before the next entry is built.
    refreshCheckClientHit(entry(kUrl, 0, 10 * kDay, kNone), r);  // 103
    refreshCheckClientHit(entry(kUrl, 0, kNone, 0), r);          // 204
    refreshCheckClientHit(entry(kUrl, 0, kNone, 0), r);          // 204
    refreshCheckOnStore(entry(kUrl, 0, kNone, 0));               // 204

    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerBindMemBuf(&p, &mb);
    refreshStatsPack(&p);
    // The packer is released before the buffer is read, and the text is copied out before the
    // buffer is cleaned.
    packerRelease(&p);
    std::string page(mb.buf, mb.size);
    memBufClean(&mb);

    // rfind with position 0 pins the text to the very start of the page. Three of the four calls
    // are HTTP (75 %) and one is the store test (25 %).
    EXPECT_EQ(page.rfind("\nRefreshCheck calls per protocol\n\nProtocol\t#Calls\t%Calls\n"
                         "      HTTP\t     3\t 75.00\n"
                         "       ICP\t     0\t  0.00\n"
                         "  On Store\t     1\t 25.00\n"
                         "\n\nRefreshCheck histograms for various protocols\n"
                         "\n\nHTTP histogram:\nCount\t%Total\tCategory\n"
                         "     0\t  0.00\tFresh: request max-stale wildcard\n",
                         0),
              0u)
        << page;
    // Percentages in a histogram refer to that caller's own calls: 1 of 3 is 33.33 and 2 of 3 is
    // 66.67.
    EXPECT_THAT(page, HasSubstr("     1\t 33.33\tFresh: refresh_pattern last-mod factor percentage\n"
                                "     0\t  0.00\tFresh: refresh_pattern min value\n"));
    EXPECT_THAT(page, HasSubstr("     2\t 66.67\tStale: expires time reached\n"));
    EXPECT_THAT(page, HasSubstr("     0\t  0.00\tStale: by default\n     3\t100.00\tTOTAL\n\n"));
    // an idle caller divides by zero: -1.00
    EXPECT_THAT(page, HasSubstr("\n\nICP histogram:\nCount\t%Total\tCategory\n"
                                "     0\t -1.00\tFresh: request max-stale wildcard\n"));
    EXPECT_THAT(page, HasSubstr("     0\t -1.00\tStale: by default\n     0\t -1.00\tTOTAL\n\n"));
    EXPECT_THAT(page, HasSubstr("\n\nOn Store histogram:\n"));
    // fifteen labelled rows per caller
    size_t rows = 0;
    // Rows are counted by their labels, so the TOTAL lines are left out. A new reason code needs a
    // label and a higher count here.
    for (size_t at = page.find("\tFresh: "); at != std::string::npos; at = page.find("\tFresh: ", at + 1))
        rows++;
    for (size_t at = page.find("\tStale: "); at != std::string::npos; at = page.find("\tStale: ", at + 1))
        rows++;
    EXPECT_EQ(rows, 3u * 15u);
    EXPECT_STREQ(refreshReasonLabel(STALE_DEFAULT), "Stale: by default");
    // A code without a label gives an empty string and not null, so it can be printed as it is.
    EXPECT_STREQ(refreshReasonLabel(150), "");
}

TEST_F(Refresh, RuleLinesReadAndDumpBack)
{
    // What is dumped is the rule as understood, not the line as written. "+i" vanishes, flags come
    // in a fixed order and unknown options are dropped. A negative percentage or max becomes 0,
    // while a negative min stays. A pattern that does not compile adds no rule, yet it is not
    // fatal.
    struct Case {
        const char *line;
        const char *dump;  // NULL: the line adds no rule
    } cases[] = {
        {"refresh_pattern ^ftp: 1440 20% 10080", "refresh_pattern ^ftp: 1440 20% 10080\n"},
        {"refresh_pattern ^gopher: 1440 0% 1440", "refresh_pattern ^gopher: 1440 0% 1440\n"},
        {"refresh_pattern . 0 20% 4320", "refresh_pattern . 0 20% 4320\n"},
        {"refresh_pattern -i \\.gif$ 5 50% 60 ignore-reload override-expire",
         "refresh_pattern -i \\.gif$ 5 50% 60 override-expire ignore-reload\n"},
        {"refresh_pattern +i ^http: 0 20% 10 override-lastmod reload-into-ims",
         "refresh_pattern ^http: 0 20% 10 override-lastmod reload-into-ims\n"},
        {"refresh_pattern . 0 20% -5", "refresh_pattern . 0 20% 0\n"},
        {"refresh_pattern . -2 -10% 5", "refresh_pattern . -2 0% 5\n"},
        {"refresh_pattern . 0 33% 5 no-such-option", "refresh_pattern . 0 33% 5\n"},
        {"refresh_pattern ( 0 20% 10", nullptr},
        {"refresh_pattern -i a[ 0 20% 10", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        free_refresh_rule(&Config.refresh_pattern);
        rule(c.line);
        if (c.dump == nullptr) {
            EXPECT_EQ(count(), 0);
            continue;
        }
        ASSERT_EQ(count(), 1);
        std::string text = dumped();
        EXPECT_EQ(text, c.dump);
        // the dump reads back to the same rule
        free_refresh_rule(&Config.refresh_pattern);
        // Takes off the newline, so that the dump looks like a line handed on by the reader.
        text.pop_back();
        rule(text.c_str());
        // A second dump equal to the first shows that nothing is lost when a dumped configuration
        // is loaded again.
        EXPECT_EQ(dumped(), c.dump);
    }
}

TEST_F(Refresh, RuleValuesAreStoredInSecondsAndFractions)
{
    rules({"refresh_pattern -i x 2 20% 3 override-expire", "refresh_pattern y 1 5% 1"});
    const RefreshPattern *r = Config.refresh_pattern;
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->pattern, "x");
    // Minutes become seconds: 2 gives 120 and 3 gives 180. The percentage becomes a fraction, 20 %
    // giving 0.2.
    EXPECT_EQ(r->min, 120);
    EXPECT_DOUBLE_EQ(r->pct, 0.2);
    EXPECT_EQ(r->max, 180);
    // Comparing the whole value also shows that no other flag was set.
    EXPECT_EQ(r->flags, REFRESH_ICASE | REFRESH_OVERRIDE_EXPIRE);
    ASSERT_NE(r->next, nullptr);
    EXPECT_STREQ(r->next->pattern, "y");  // file order
    EXPECT_EQ(r->next->next, nullptr);
}

// refresh_nocache_hack is a global switch that a single rule with a reload option turns on.
// Options that concern dates leave it alone.
TEST_F(Refresh, ReloadOptionsTurnOnTheClientReloadCheck)
{
    rule("refresh_pattern . 0 20% 10 override-expire");
    EXPECT_EQ(refresh_nocache_hack, 0);
    rule("refresh_pattern a 0 20% 10 ignore-reload");
    EXPECT_EQ(refresh_nocache_hack, 1);
    free_refresh_rule(&Config.refresh_pattern);
    // Freeing the rules resets the switch. Otherwise a re-read without reload options would leave
    // it on.
    EXPECT_EQ(refresh_nocache_hack, 0);
    rule("refresh_pattern . 0 20% 10 reload-into-ims");
    EXPECT_EQ(refresh_nocache_hack, 1);
}

TEST_F(RefreshDeathTest, MissingTokensAreBungled)
{
    // The lines stop at different points: no pattern, no percentage or max, or a word where a
    // number must stand.
    for (const char *line : {"refresh_pattern", "refresh_pattern -i", "refresh_pattern +i", "refresh_pattern .",
                             "refresh_pattern . 0 20%", "refresh_pattern . x 20% 10",
                             "refresh_pattern -i . 0 percent 10"}) {
        std::string expected = std::string("Bungled test.conf line 7: ") + line;
        // A substring matcher is used because the lines hold characters such as "." and "+" that a
        // regular expression would read as operators.
        EXPECT_DEATH(rule(line), HasSubstr(expected)) << line;
    }
}

TEST_F(Refresh, WholeFileWarnsOnceForEachOverride)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velko_refreshXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    // The paths below are relative, so the working directory moves to the temporary one. It is
    // changed back before that directory is deleted.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // the files the configuration's path checks insist on
    mkdir("etc", 0755);
    mkdir("etc/icons", 0755);
    mkdir("etc/errors", 0755);
    std::ofstream("etc/mime.conf") << "";
    storeRegisterModules();
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before it is parsed. Each override option stands on two of the three rules.
    std::ofstream("velko.conf") << "refresh_pattern ^ftp: 1440 20% 10080 override-expire\n"
                                   "refresh_pattern ^gopher: 1440 0% 1440 override-expire override-lastmod\n"
                                   "refresh_pattern . 0 20% 4320 override-lastmod\n"
                                   "visible_hostname proxy.test\n";
    int saved_level = debugLevels[22];
    // The warnings are wanted on standard error, so the level of this debug section is raised for
    // the parse and put back afterwards.
    debugLevels[22] = 1;
    testing::internal::CaptureStderr();
    parseConfigFile((dir + "/velko.conf").c_str());
    std::string err = testing::internal::GetCapturedStderr();
    debugLevels[22] = saved_level;
    EXPECT_EQ(chdir(old_cwd), 0);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);

    EXPECT_EQ(count(), 3);
    // Counts each place where the text occurs. A plain search could not tell one warning from two.
    auto occurrences = [&err](const std::string &what) {
        int n = 0;
        for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1))
            n++;
        return n;
    };
    // Two rules use the option but one warning is expected, so the warning is given per option and
    // not per rule.
    EXPECT_EQ(occurrences("WARNING: use of 'override-expire' in 'refresh_pattern' violates HTTP\n"), 1) << err;
    EXPECT_EQ(occurrences("WARNING: use of 'override-lastmod' in 'refresh_pattern' violates HTTP\n"), 1) << err;
}
