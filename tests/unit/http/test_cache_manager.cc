// The cache manager: cachemgr_passwd rules and the protection of each
// action, requests for cache_object URLs answered into store entries, and
// the masking of manager passwords wherever a URL is logged.
#include "http/cache_manager.h"

#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/MemBuf.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/errorpage.h"
#include "http/url.h"
#include "store/stmem.h"
#include "store/store.h"
#include "tests/unit/http/debug_log_capture.h"
#include "tests/unit/manager_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

using testing::HasSubstr;
using testing::Not;

namespace {

// The fixed time that SetUp gives to both clocks, so no test depends on when it runs.
const time_t kNow = 1700000000;

void publicPage(StoreEntry *e)
{
    storeAppendFormat(e, "the public page\n");
}

void secretPage(StoreEntry *e)
{
    storeAppendFormat(e, "the secret page\n");
}

// Belongs to the refused second registration of t_public. Its text must not turn up in any answer.
void secondHandler(StoreEntry *e)
{
    storeAppendFormat(e, "registered twice\n");
}

// Sets up the modules once for the whole program, while the fixture below rebuilds configuration
// and store for each test. The built-in actions are registered before the test pages, and the menu
// test relies on that order.
struct Env : testing::Environment {
    void SetUp() override
    {
        memInit();
        cbdataInit();
        eventSetup();
        httpHeaderModuleInit();
        httpReplyModuleInit();
        urlInitialize();
        commSetup();
        cachemgrRegisterBuiltins();
        cachemgrRegister("t_public", "A public test page", publicPage, 0, 1);
        // The first of the two flags marks an action that needs a password: it stays hidden until
        // a cachemgr_passwd line covers it.
        cachemgrRegister("t_secret", "A test page that needs a password", secretPage, 1, 1);
        // a second registration of a name changes nothing
        cachemgrRegister("t_public", "Another description", secondHandler, 1, 0);
    }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it.
const testing::Environment *const env = testing::AddGlobalTestEnvironment(new Env);

// Each test starts with no password lines and a new store. Cache log output is captured, so tests
// can check what was logged and also what must not be.
class CacheManager : public testing::Test {
protected:
    DebugLogCapture log{{0, 1}, {16, 9}};

    void SetUp() override
    {
        velko_curtime = kNow;
        current_time.tv_sec = kNow;
        Config.error_directory = xstrdup(VELKO_SOURCE_DIR "/etc/errors");
        Config.visible_hostname = xstrdup("proxy.test");
        Config.cache_mem = 8 << 20;
        Config.maximum_object_size = 4096 << 10;
        Config.memory_replacement_policy = nullptr;
        Config.offline_mode = 0;
        errorPagesLoad();
        storeInitialize();
        eventFreeMemory();
        store_dirs_rebuilding = 0;
    }

    void TearDown() override
    {
        // The password list is global; left in place, it would change the protections the next
        // test sees.
        free_manager_password(&Config.cachemgr_passwd);
        storeFreeMemory();
        eventFreeMemory();
        errorPagesClear();
        xfreeNullSafe(Config.error_directory);
        xfreeNullSafe(Config.visible_hostname);
        Config.error_directory = Config.visible_hostname = nullptr;
        Config.offline_mode = 0;
    }

    // cachemgr_passwd lines, as the configuration reads them.
    void passwords(std::initializer_list<const char *> lines)
    {
        // Each call replaces the lines of the one before instead of adding to them.
        free_manager_password(&Config.cachemgr_passwd);
        int n = 0;
        for (const char *line : lines) {
            // Lines count from 1, and the number matters: the warning about a repeated action
            // quotes it.
            config_lineno = ++n;
            snprintf(buf, sizeof(buf), "cachemgr_passwd %s", line);
            // Takes the directive's name off the line and leaves strtok standing before the
            // password. The parser gets no text of its own, so it goes on from there.
            ASSERT_NE(strtok(buf, w_space), nullptr);
            parse_manager_password(&Config.cachemgr_passwd);
        }
    }

    // Returns "(none)" for an action that isn't registered, which keeps that apart from a hidden
    // or disabled one.
    std::string protection(const char *action)
    {
        const CacheMgrAction *a = cachemgrFindAction(action);
        return a ? cachemgrActionProtection(a) : "(none)";
    }

    struct Answer {
        int status;
        std::string bytes;
    };

    // One request for url, optionally with Basic credentials "user:password".
    Answer ask(const char *url, const char *credentials = nullptr)
    {
        // urlParse is handed a writable copy, not the caller's literal.
        char text[MAX_URL];
        snprintf(text, sizeof(text), "%s", url);
        request_t *r = requestRetain(urlParse(METHOD_GET, text));
        // ASSERT_NE can't be used in a function that returns a value, so a failed parse is
        // reported here and left by the early return below.
        EXPECT_NE(r, nullptr) << url;
        if (!r)
            return {0, ""};
        r->client_addr.s_addr = htonl(0x7f000001);
        if (credentials) {
            // Builds a real field, so "admin:pw1" goes through the same header parsing and Basic
            // decoding as a client's would.
            std::string field = std::string("Authorization: Basic ") + base64Encode(credentials) + "\r\n";
            httpHeaderParseFields(&r->header, field.data(), field.data() + field.size());
        }
        const char *log_url = urlCanonicalForLog(r);
        StoreEntry *e = storeCreateEntry(urlCanonicalOf(r), log_url, null_request_flags, METHOD_GET);
        // The entry gets a link of its own, apart from the one r holds, which is dropped at the
        // end.
        e->mem_obj->request = requestRetain(r);
        objectcacheStart(-1, r, e);
        // Status and bytes are copied out before the entry is unlocked, since nothing here keeps
        // it alive after that.
        Answer a{e->mem_obj->reply->sline.status, entryBytes(e)};
        EXPECT_EQ((int)e->store_status, STORE_OK) << "every answer completes the entry";
        storeUnlockObject(e);
        requestRelease(r);
        return a;
    }

    std::string logText() { return log.text(); }

private:
    char buf[512];
};

TEST_F(CacheManager, ProtectionFollowsTheFirstLineThatNamesTheAction)
{
    // The first line that names an action, or says all, decides. With "none t_secret" before
    // "disable all", t_secret is public and the other two are disabled; with "disable config"
    // first, "none all" still opens all three. Where no line applies, t_public is public, while
    // t_secret and shutdown are hidden.
    struct Case {
        std::vector<const char *> lines;
        const char *pub, *secret, *shutdown;
    } cases[] = {
        {{}, "public", "hidden", "hidden"},
        {{"none all"}, "public", "public", "public"},
        {{"disable all"}, "disabled", "disabled", "disabled"},
        {{"s3cret t_public shutdown"}, "protected", "hidden", "protected"},
        {{"disable t_secret"}, "public", "disabled", "hidden"},
        {{"none t_secret", "disable all"}, "disabled", "public", "disabled"},
        {{"disable config", "none all"}, "public", "public", "public"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.empty() ? "no lines" : c.lines[0]);
        free_manager_password(&Config.cachemgr_passwd);
        int n = 0;
        // Repeats the steps of passwords(), which takes an initializer list and can't be given a
        // vector.
        for (const char *line : c.lines) {
            char buf[128];
            snprintf(buf, sizeof(buf), "cachemgr_passwd %s", line);
            config_lineno = ++n;
            strtok(buf, w_space);
            parse_manager_password(&Config.cachemgr_passwd);
        }
        EXPECT_EQ(protection("t_public"), c.pub);
        EXPECT_EQ(protection("t_secret"), c.secret);
        EXPECT_EQ(protection("shutdown"), c.shutdown);
    }
    passwords({"disable config", "none all"});
    // A password line may name an action that doesn't exist; that doesn't create it.
    EXPECT_EQ(protection("config"), "(none)") << "not registered in this program";
}

TEST_F(CacheManager, TheMenuListsEveryActionInRegistrationOrder)
{
    // The menu is the answer when no action is named, with or without the slash after the host.
    for (const char *url : {"cache_object://localhost/", "cache_object://localhost"}) {
        SCOPED_TRACE(url);
        Answer a = ask(url);
        EXPECT_EQ(a.status, 200);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(a.bytes.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << a.bytes;
        EXPECT_THAT(a.bytes, HasSubstr("Content-Type: text/plain\r\n"));
        // The blank line that ends the headers is part of the text searched for, so mem has to be
        // the first line of the body.
        EXPECT_THAT(a.bytes, HasSubstr("\r\n\r\n mem                   \tMemory Utilization\tpublic\n"))
            << "the pool module registers first";
        // Five lines in one string: they must follow each other directly, the test pages after the
        // built-in actions. The refused description of t_public would break the match.
        EXPECT_THAT(a.bytes, HasSubstr(" menu                  \tThis Cachemanager Menu\tpublic\n"
                                       " shutdown              \tShut Down the Velko Process\thidden\n"
                                       " offline_toggle        \tToggle offline_mode setting\thidden\n"
                                       " t_public              \tA public test page\tpublic\n"
                                       " t_secret              \tA test page that needs a password\thidden\n"));
    }
}

TEST_F(CacheManager, PasswordsAndTheirRefusals)
{
    // shutdown is named on neither line and so stays hidden: even the password that works for
    // t_secret gets it a 404.
    passwords({"pw1 t_secret offline_toggle", "disable t_public"});
    // A missing or wrong password gives 401 with the action as realm. Disabled, unknown and hidden
    // actions all give the same 404, so the client can't tell them apart; only the cache log says
    // which it was.
    struct Case {
        const char *url;
        const char *credentials;
        int status;
        const char *text;
    } cases[] = {
        {"cache_object://localhost/t_secret", nullptr, 401, "WWW-Authenticate: Basic realm=\"t_secret\"\r\n"},
        {"cache_object://localhost/t_secret@wrong", nullptr, 401, "WWW-Authenticate: Basic realm=\"t_secret\"\r\n"},
        {"cache_object://localhost/t_secret@pw1", nullptr, 200, "the secret page\n"},
        // the Authorization field wins over the URL's password
        {"cache_object://localhost/t_secret@wrong", "admin:pw1", 200, "the secret page\n"},
        {"cache_object://localhost/t_secret@pw1", "admin:wrong", 401, "realm=\"t_secret\""},
        // credentials without a colon are ignored
        {"cache_object://localhost/t_secret@pw1", "justapassword", 200, "the secret page\n"},
        {"cache_object://localhost/t_public", nullptr, 404, "ERR_INVALID_URL"},
        {"cache_object://localhost/no_such_page", nullptr, 404, "ERR_INVALID_URL"},
        {"cache_object://localhost/shutdown@pw1", nullptr, 404, "ERR_INVALID_URL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.url) + (c.credentials ? " with credentials" : ""));
        Answer a = ask(c.url, c.credentials);
        EXPECT_EQ(a.status, c.status);
        EXPECT_THAT(a.bytes, HasSubstr(c.text));
    }
    const std::string text = logText();
    // The user name comes from the Authorization field, so a request with a password in its URL
    // alone is logged as <unknown>.
    EXPECT_THAT(text, HasSubstr("CACHEMGR: <unknown>@127.0.0.1: password needed for 't_secret'\n"));
    EXPECT_THAT(text, HasSubstr("CACHEMGR: <unknown>@127.0.0.1: incorrect password for 't_secret'\n"));
    EXPECT_THAT(text, HasSubstr("CACHEMGR: admin@127.0.0.1 requesting 't_secret'\n"));
    EXPECT_THAT(text, HasSubstr("cachemgrParseUrl: action 't_public' is disabled\n"));
    EXPECT_THAT(text, HasSubstr("cachemgrParseUrl: action 'no_such_page' not found\n"));
    EXPECT_THAT(text, HasSubstr("cachemgrParseUrl: action 'shutdown' is hidden\n"));
    // Checked over the whole captured log, and for wrong or ignored passwords too, not just the
    // valid one.
    for (const char *secret : {"pw1", "wrong", "justapassword"})
        EXPECT_THAT(text, Not(HasSubstr(secret))) << "a password reached the cache log";
}

TEST_F(CacheManager, OfflineToggleFlipsTheSetting)
{
    passwords({"pw1 offline_toggle"});
    Answer a = ask("cache_object://localhost/offline_toggle@pw1");
    EXPECT_THAT(a.bytes, HasSubstr("offline_mode is now ON\n"));
    // The toggle acts on the global setting itself, so the second request starts from what the
    // first one left and turns it off again.
    EXPECT_EQ(Config.offline_mode, 1);
    a = ask("cache_object://localhost/offline_toggle@pw1");
    EXPECT_THAT(a.bytes, HasSubstr("offline_mode is now OFF\n"));
    EXPECT_EQ(Config.offline_mode, 0);
    EXPECT_THAT(logText(), HasSubstr("offline_mode now OFF.\n"));
}

TEST_F(CacheManager, TheFirstRegistrationOfANameStays)
{
    Answer a = ask("cache_object://localhost/t_public");
    EXPECT_THAT(a.bytes, HasSubstr("the public page\n"));
    EXPECT_THAT(a.bytes, Not(HasSubstr("registered twice")));
    EXPECT_EQ(protection("t_public"), "public") << "the second registration's flags are not taken";
}

TEST_F(CacheManager, PasswordLinesDumpWithTheSecretHidden)
{
    // The third line names t_public again. That draws a warning, but the action stays protected by
    // the first line.
    passwords({"s3cret t_public menu", "none counters", "disable config t_public"});
    EXPECT_THAT(logText(), HasSubstr("WARNING: action 't_public' (line 3) already has a password\n"));
    EXPECT_EQ(protection("t_public"), "protected") << "the first line that lists it counts";
    MemBuf mb;
    memBufDefInit(&mb);
    // Dump output goes to mb from here. The previous target is returned and must be put back
    // before mb is cleaned.
    MemBuf *saved = configSetDumpTarget(&mb);
    dump_manager_password(nullptr, "cachemgr_passwd", Config.cachemgr_passwd);
    configSetDumpTarget(saved);
    // Only a real password is replaced by the X's; none and disable are keywords and are dumped as
    // written. The repeated t_public on the third line is kept as well.
    EXPECT_EQ(std::string(mb.buf, (size_t)mb.size), "cachemgr_passwd XXXXXXXXXX t_public menu\n"
                                                    "cachemgr_passwd none counters\n"
                                                    "cachemgr_passwd disable config t_public\n");
    memBufClean(&mb);
}

TEST(ManagerPasswordMask, LoggedUrlsCarryNoPassword)
{
    // Only what follows an @ in the path is masked, up to a blank or a quote. An @ in the host
    // part, an empty password and other schemes are left alone. The scheme matches in any case and
    // keeps its spelling.
    struct Case {
        const char *text, *masked;
    } cases[] = {
        {"cache_object://h/info@secret", "cache_object://h/info@***"},
        {"GET cache_object://h/info@s HTTP/1.0", "GET cache_object://h/info@*** HTTP/1.0"},
        {"Cache_Object://h/x@pw", "Cache_Object://h/x@***"},
        {"'cache_object://h/a@pw' and \"cache_object://h/b@pw2\"", "'cache_object://h/a@***' and \"cache_object://h/b@***\""},
        {"cache_object://h/info", "cache_object://h/info"},
        {"cache_object://h/info@", "cache_object://h/info@"},
        {"cache_object://user@h", "cache_object://user@h"},
        {"http://h/a@b", "http://h/a@b"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(textHasManagerUrl(c.text) != 0, strstr(c.text, "bject://") != nullptr) << c.text;
        EXPECT_EQ(maskManagerPasswords(c.text), c.masked) << c.text;
    }
}

}  // namespace
