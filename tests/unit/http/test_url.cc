/*
 * Checks URL parsing, the canonical and logged text forms of a URL, the method and scheme tables,
 * domain comparison and percent decoding. Most tests loop over a table of inputs and expected
 * results. The fixture resets the settings before each test, and its parse() helper keeps a
 * writable copy of the text and a reference to each accepted request, so results stay usable until
 * the test ends. Extension methods are the exception: they fill slots that outlive a test, so one
 * test covers them from first word to overflow.
 */
#include "http/url.h"
#include "config/cache_cf.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/util.h"
#include "http/HttpRequest.h"
#include "platform/velko_build.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Every test starts from the documented defaults of the settings urlParse reads.
class UrlFixture : public ::testing::Test {
  protected:
    // The flag lets the two initializers run once per process, even when the test program repeats
    // its suites and this function is called again.
    static void SetUpTestSuite()
    {
        static bool once = false;
        if (!once) {
            memInit();
            urlInitialize();
            once = true;
        }
    }
    // Tests change these settings and mostly leave them changed, so each test relies on this reset
    // and not on the one before it cleaning up.
    void SetUp() override
    {
        Config.append_domain = nullptr;
        Config.uri_whitespace = URI_WHITESPACE_STRIP;
        Config.strip_query_terms = 1;
    }
    void TearDown() override
    {
        // AppendDomain points this setting at an array on its own stack, so the pointer must not
        // outlive the test.
        Config.append_domain = nullptr;
    }

    // Parses a copy of the text; the request is released by the fixture.
    request_t *parse(method_t method, const std::string &url)
    {
        // The parser takes writable text and can cut it, so it works on this member copy. The next
        // call overwrites it, so a test that inspects text_ must do so before parsing again.
        text_ = url;
        request_t *r = urlParse(method, text_.data());
        // A parsed request arrives with a link count of 0, so this takes its first reference. A
        // refused URL gives null and adds nothing to the list.
        if (r)
            held_.push_back(requestRetain(r));
        return r;
    }
    // Runs after the test body and TearDown, so a pointer returned by parse() stays valid for the
    // whole test. Each test has its own fixture object and so its own list.
    ~UrlFixture() override
    {
        for (request_t *r : held_)
            requestRelease(r);
    }

    // The last text parsed, in the state the parser left it.
    std::string text_;

  private:
    // Holds one reference for each accepted parse, given back in the destructor.
    std::vector<request_t *> held_;
};

// The path is read by its stored length, not up to a zero byte. A null buffer reads as "", which
// is what the tables expect for a URL without a path.
std::string pathOf(const request_t *r)
{
    return r->urlpath.buf ? std::string(r->urlpath.buf, r->urlpath.len) : std::string();
}

// One URL and what must come of it. Refused rows fill in only the first three fields; the rest are
// then null or 0 and must not be read.
struct ParseCase {
    method_t method;
    const char *url;
    protocol_t protocol; // PROTO_TOTAL: refused
    const char *host;
    int port;
    const char *path;
    const char *login;
    // Keeps the password and the query, and leaves out a port that is the default for the scheme.
    const char *canonical;
    // Differs from the canonical form in three ways: no password, nothing after the "?", and
    // control bytes written as %XX.
    const char *logged;
};

// No accepted row expects this protocol value, so it is free to mark a refusal.
const protocol_t REFUSED = PROTO_TOTAL;

} // namespace

// Runs with the default settings, so blanks are stripped and queries are left out of the logged
// form. Each accepted row is checked field by field first and then in both text forms.
TEST_F(UrlFixture, ParseOutcomes)
{
    const ParseCase cases[] = {
        // scheme and host in any case, explicit port, blank stripped from the path
        {METHOD_GET, "HTTP://WWW.Example.COM:8080/a b", PROTO_HTTP, "www.example.com", 8080, "/ab", "",
         "http://www.example.com:8080/ab", "http://www.example.com:8080/ab"},
        // the password shows in the canonical form only
        {METHOD_GET, "http://user:pw@host/x", PROTO_HTTP, "host", 80, "/x", "user:pw",
         "http://user:pw@host/x", "http://user@host/x"},
        {METHOD_GET, "http://a@b:c@host/x", PROTO_HTTP, "host", 80, "/x", "a@b:c",
         "http://a@b:c@host/x", "http://a@b@host/x"},
        {METHOD_GET, "http://user@host/x", PROTO_HTTP, "host", 80, "/x", "user",
         "http://user@host/x", "http://user@host/x"},
        // ports
        {METHOD_GET, "http://host:/x", PROTO_HTTP, "host", 80, "/x", "", "http://host/x", "http://host/x"},
        {METHOD_GET, "http://host:80/x", PROTO_HTTP, "host", 80, "/x", "", "http://host/x", "http://host/x"},
        {METHOD_GET, "http://host:65535/", PROTO_HTTP, "host", 65535, "/", "", "http://host:65535/", "http://host:65535/"},
        {METHOD_GET, "http://host:0/", REFUSED},
        {METHOD_GET, "http://host:70000/", REFUSED},
        {METHOD_GET, "http://host:65536/", REFUSED},
        {METHOD_GET, "http://host:4294967377/", REFUSED}, // would wrap to 81
        {METHOD_GET, "http://host:-80/", REFUSED},
        {METHOD_GET, "http://host:abc/", REFUSED},
        // host shapes
        {METHOD_GET, "http://host./x", PROTO_HTTP, "host", 80, "/x", "", "http://host/x", "http://host/x"},
        {METHOD_GET, "http://host.../x", PROTO_HTTP, "host", 80, "/x", "", "http://host/x", "http://host/x"},
        {METHOD_GET, "http://ho..st/", REFUSED},
        {METHOD_GET, "http://a.b..c/", REFUSED},
        {METHOD_GET, "http://a.b.c.d/", PROTO_HTTP, "a.b.c.d", 80, "/", "", "http://a.b.c.d/", "http://a.b.c.d/"},
        {METHOD_GET, "http://.host/", REFUSED},
        {METHOD_GET, "http://./", REFUSED},
        {METHOD_GET, "http://user@/", REFUSED},
        {METHOD_GET, "http://:81/", REFUSED},
        {METHOD_GET, "http://ho\x01st/", REFUSED},
        {METHOD_GET, "http://ho\x7fst/", REFUSED},
        {METHOD_GET, "http://ho st/x", PROTO_HTTP, "host", 80, "/x", "", "http://host/x", "http://host/x"},
        {METHOD_GET, "http://ho\vst/", REFUSED},
        {METHOD_GET, "http://ho\x9f" "st/", REFUSED},
        {METHOD_GET, "http://ho\x80" "st/", REFUSED},
        {METHOD_GET, "http://Ho\xc3\xA9/x", PROTO_HTTP, "ho\xc3\xa9", 80, "/x", "", "http://ho\xc3\xa9/x",
         "http://ho\xc3\xa9/x"},
        {METHOD_GET, "http://@[Z]^_`{/x", PROTO_HTTP, "[z]^_`{", 80, "/x", "", "http://[z]^_`{/x",
         "http://[z]^_`{/x"},
        // only the first upper-case %5C becomes a slash
        {METHOD_GET, "http://h/a%5Cb%5Cc", PROTO_HTTP, "h", 80, "/a/b%5Cc", "", "http://h/a/b%5Cc", "http://h/a/b%5Cc"},
        {METHOD_GET, "http://h/a%5cb", PROTO_HTTP, "h", 80, "/a%5cb", "", "http://h/a%5cb", "http://h/a%5cb"},
        // the path ends at a line end; no path at all is allowed, and the
        // URL names the same object as the one with "/"
        {METHOD_GET, "http://h/a\r\nHost: x", PROTO_HTTP, "h", 80, "/a", "", "http://h/a", "http://h/a"},
        {METHOD_GET, "http://h", PROTO_HTTP, "h", 80, "", "", "http://h/", "http://h/"},
        {METHOD_GET, "http://u:pw@h:81", PROTO_HTTP, "h", 81, "", "u:pw", "http://u:pw@h:81/", "http://u@h:81/"},
        {METHOD_GET, "ftp://h", PROTO_FTP, "h", 21, "", "", "ftp://h/", "ftp://h/"},
        // a control byte is escaped in the logged form only
        {METHOD_GET, "http://h/a\x01" "b?q", PROTO_HTTP, "h", 80, "/a\x01" "b?q", "", "http://h/a\x01" "b?q",
         "http://h/a%01b?"},
        // the query is dropped from the logged form only
        {METHOD_GET, "http://h/p?user=me&pw=x", PROTO_HTTP, "h", 80, "/p?user=me&pw=x", "",
         "http://h/p?user=me&pw=x", "http://h/p?"},
        // other schemes
        {METHOD_GET, "FTP://u@h:21/p", PROTO_FTP, "h", 21, "/p", "u", "ftp://u@h/p", "ftp://u@h/p"},
        {METHOD_GET, "file://h/etc", PROTO_FTP, "h", 21, "/etc", "", "ftp://h/etc", "ftp://h/etc"},
        {METHOD_GET, "https://h/", PROTO_HTTPS, "h", 443, "/", "", "https://h/", "https://h/"},
        {METHOD_GET, "gopher://h/1", PROTO_GOPHER, "h", 70, "/1", "", "gopher://h/1", "gopher://h/1"},
        {METHOD_GET, "whois://h/q", PROTO_WHOIS, "h", 43, "/q", "", "whois://h/q", "whois://h/q"},
        {METHOD_GET, "cache_object://h/info", PROTO_CACHE_OBJECT, "h", 3128, "/info", "",
         "cache_object://h/info", "cache_object://h/info"},
        // an unknown scheme needs a port
        {METHOD_GET, "foo://host:99/x", PROTO_NONE, "host", 99, "/x", "", "NONE://host:99/x", "NONE://host:99/x"},
        {METHOD_GET, "foo://host/x", REFUSED},
        {METHOD_GET, "icp://host/x", REFUSED},
        // malformed
        {METHOD_GET, "http:/host/", REFUSED},
        {METHOD_GET, "://host/", REFUSED},
        {METHOD_GET, "http:///x", REFUSED},
        {METHOD_GET, "", REFUSED},
        {METHOD_GET, "URN:x", REFUSED},
        // URNs keep everything after "urn:"
        {METHOD_GET, "urn:isbn:0451450523", PROTO_URN, "", 0, "isbn:0451450523", "", "urn:isbn:0451450523",
         "urn:isbn:0451450523"},
        // CONNECT
        {METHOD_CONNECT, "Secure.Example:8443", PROTO_NONE, "secure.example", 8443, "", "",
         "secure.example:8443", "secure.example:8443"},
        {METHOD_CONNECT, "host", PROTO_NONE, "host", 443, "", "", "host:443", "host:443"},
        {METHOD_CONNECT, "host:", PROTO_NONE, "host", 443, "", "", "host:443", "host:443"},
        {METHOD_CONNECT, ":443", REFUSED},
        {METHOD_CONNECT, "host:0", REFUSED},
        {METHOD_CONNECT, "host:99999", REFUSED},
        {METHOD_CONNECT, "a..b:443", REFUSED},
    };
    for (const ParseCase &c : cases) {
        // Adds the URL to the message of a failing check in this round, since the checks
        // themselves do not name the row.
        SCOPED_TRACE(c.url);
        request_t *r = parse(c.method, c.url);
        // Must come before the field checks: a refused row has null strings to compare with, and
        // its request is expected to be null.
        if (c.protocol == REFUSED) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        // Leaves the whole test on failure, so the lines below never follow a null pointer; the
        // remaining rows are then not tried.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->method, c.method);
        EXPECT_EQ(r->protocol, c.protocol);
        EXPECT_EQ(r->link_count, 1); // ours only: urlParse hands it over at 0
        // A URN has no host, port or login to compare. What follows "urn:" is checked as the path
        // below.
        if (c.protocol != PROTO_URN) {
            EXPECT_STREQ(r->host, c.host);
            EXPECT_EQ(r->port, c.port);
            EXPECT_STREQ(r->login, c.login);
        }
        EXPECT_EQ(pathOf(r), c.path);
        // the log form made alone, then taken from the kept key form
        EXPECT_STREQ(urlCanonicalForLog(r), c.logged);
        EXPECT_STREQ(urlCanonicalOf(r), c.canonical);
        EXPECT_STREQ(urlCanonicalForLog(r), c.logged);
        // computed once and kept
        EXPECT_EQ(urlCanonicalOf(r), r->canonical);
    }
}

// Parses one URL, with a blank and a tab in its path, under each mode. Encoding turns them into
// %20 and %09, while chopping ends the path at the first of them.
TEST_F(UrlFixture, WhitespaceModes)
{
    struct {
        int mode;
        const char *path; // nullptr: refused
    } cases[] = {
        {URI_WHITESPACE_STRIP, "/abc"},
        {URI_WHITESPACE_ALLOW, "/a b\tc"},
        {URI_WHITESPACE_ENCODE, "/a%20b%09c"},
        {URI_WHITESPACE_CHOP, "/a"},
        {URI_WHITESPACE_DENY, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Config.uri_whitespace = c.mode;
        request_t *r = parse(METHOD_GET, "http://h/a b\tc");
        if (!c.path) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(pathOf(r), c.path);
    }
    // Only strip takes white space out of a host; otherwise it is refused.
    Config.uri_whitespace = URI_WHITESPACE_ALLOW;
    EXPECT_EQ(parse(METHOD_GET, "http://ho st/"), nullptr);
    EXPECT_EQ(parse(METHOD_GET, "http://ho\tst/"), nullptr);
    // An encoded path that no longer fits is refused, not cut.
    Config.uri_whitespace = URI_WHITESPACE_ENCODE;
    // Each blank grows to three bytes, so the 2000 of them would need 6000 bytes after the leading
    // slash.
    EXPECT_EQ(parse(METHOD_GET, "http://h/" + std::string(2000, ' ')), nullptr);
}

TEST_F(UrlFixture, LogFormEscapesControlsAndKeepsQueryWhenAsked)
{
    // With this mode the blank survives parsing, so the logged form has to escape it itself: \x01
    // and the blank become %01%20.
    Config.uri_whitespace = URI_WHITESPACE_ALLOW;
    request_t *r = parse(METHOD_GET, "http://u:secret@h/a\x01 b?x\x02");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(urlCanonicalOf(r), "http://u:secret@h/a\x01 b?x\x02");
    EXPECT_STREQ(urlCanonicalForLog(r), "http://u@h/a%01%20b?");
    // The setting is read when the logged form is made, not when the URL is parsed, so the same
    // request now shows its query, with \x02 as %02.
    Config.strip_query_terms = 0;
    EXPECT_STREQ(urlCanonicalForLog(r), "http://u@h/a%01%20b?x%02");
    EXPECT_EQ(std::string(urlCanonicalForLog(r)).find("secret"), std::string::npos);
}

TEST_F(UrlFixture, DebugLineMasksThePassword)
{
    // The debug level is global, so it is put back after the capture to keep later tests quiet.
    int saved = debugLevels[23];
    debugLevels[23] = 2;
    testing::internal::CaptureStderr();
    // The message quotes the URL as it came in, blank included, although the default mode strips
    // that blank from the parsed path.
    EXPECT_NE(parse(METHOD_GET, "http://u:secret@h/a b"), nullptr);
    // A URL without a login must be printed unchanged.
    EXPECT_NE(parse(METHOD_GET, "http://h/x y"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    debugLevels[23] = saved;
    EXPECT_NE(err.find("urlParse: URI has whitespace: {http://u:***@h/a b}"), std::string::npos) << err;
    EXPECT_NE(err.find("urlParse: URI has whitespace: {http://h/x y}"), std::string::npos) << err;
    // Searches all the captured output, so the password showing up in some other debug line fails
    // the test too.
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

TEST_F(UrlFixture, AppendDomain)
{
    char domain[] = ".example.org";
    Config.append_domain = domain;
    struct {
        const char *url;
        const char *host;
    } cases[] = {
        {"http://intranet/x", "intranet.example.org"},
        {"http://INTRANET:81/x", "intranet.example.org"},
        {"http://www.other.net/x", "www.other.net"},
        {"http://intranet./x", "intranet"}, // has a dot: nothing appended
    };
    // The domain is added to the host alone, so ":81" does not get in the way. For "intranet." the
    // dot rules out appending, and the trailing dot is then dropped, leaving "intranet".
    for (const auto &c : cases) {
        request_t *r = parse(METHOD_GET, c.url);
        ASSERT_NE(r, nullptr) << c.url;
        EXPECT_STREQ(r->host, c.host) << c.url;
    }
    // The appended text counts against the URL size.
    std::string url = "http://h/" + std::string(MAX_URL - 9 - 13, 'p');
    // The URL has MAX_URL - 13 characters, and the 12 of ".example.org" bring it to MAX_URL - 1,
    // the longest that fits. One more "p" reaches MAX_URL and is refused, though the text as typed
    // would still fit.
    EXPECT_NE(parse(METHOD_GET, url), nullptr);
    EXPECT_EQ(parse(METHOD_GET, url + "p"), nullptr);
}

// Tries each limit at the longest text that fits and at one character more, so a limit that is off
// by one in either direction fails.
TEST_F(UrlFixture, LengthLimitsRefuseInsteadOfCutting)
{
    const int host_max = VELKO_HOSTNAME_LEN - 1; // 127 or 255 characters
    std::string fits(host_max, 'h');
    request_t *r = parse(METHOD_GET, "http://" + fits + "/");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(strlen(r->host), (size_t)host_max);
    EXPECT_EQ(parse(METHOD_GET, "http://" + fits + "h/"), nullptr);
    EXPECT_EQ(parse(METHOD_CONNECT, fits + "h:443"), nullptr);

    std::string login(MAX_LOGIN_SZ - 1, 'u');
    r = parse(METHOD_GET, "http://" + login + "@h/");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(strlen(r->login), (size_t)MAX_LOGIN_SZ - 1);
    EXPECT_EQ(std::string(urlCanonicalForLog(r)), "http://" + login + "@h/");
    EXPECT_EQ(parse(METHOD_GET, "http://" + login + "u@h/"), nullptr);

    // A URL that reaches the buffer size is refused and cut at its middle.
    std::string huge = "http://h/" + std::string(MAX_URL, 'p');
    EXPECT_EQ(parse(METHOD_GET, huge), nullptr);
    // The cut is a zero byte written into the text, so strlen() finds it while size() would still
    // give the full length. This must come before the next parse() replaces text_.
    EXPECT_EQ(strlen(text_.c_str()), (size_t)MAX_URL / 2);
    EXPECT_NE(parse(METHOD_GET, "http://h/" + std::string(MAX_URL - 10, 'p')), nullptr);
}

// The method and the protocol are judged as a pair: HTTPS takes CONNECT but not GET, and FTP takes
// PUT but not POST. TRACE and PURGE fit even the protocols that refuse GET or POST here.
TEST_F(UrlFixture, MethodsFitProtocols)
{
    struct {
        protocol_t protocol;
        method_t method;
        int fits;
    } cases[] = {
        {PROTO_HTTP, METHOD_POST, 1},       {PROTO_HTTP, METHOD_EXT00, 1},
        {PROTO_CACHE_OBJECT, METHOD_PUT, 1}, {PROTO_URN, METHOD_DELETE, 1},
        {PROTO_FTP, METHOD_GET, 1},         {PROTO_FTP, METHOD_HEAD, 1},
        {PROTO_FTP, METHOD_PUT, 1},         {PROTO_FTP, METHOD_POST, 0},
        {PROTO_GOPHER, METHOD_HEAD, 1},     {PROTO_GOPHER, METHOD_PUT, 0},
        {PROTO_WAIS, METHOD_POST, 0},       {PROTO_WHOIS, METHOD_GET, 1},
        {PROTO_HTTPS, METHOD_GET, 0},       {PROTO_NONE, METHOD_GET, 0},
        {PROTO_INTERNAL, METHOD_GET, 0},    {PROTO_HTTPS, METHOD_CONNECT, 1},
        {PROTO_NONE, METHOD_TRACE, 1},      {PROTO_WAIS, METHOD_PURGE, 1},
    };
    for (const auto &c : cases) {
        // Built directly, so a pair can be tried without a URL that leads to it.
        request_t *r = requestAllocate(c.method, c.protocol, "/");
        EXPECT_EQ(urlMethodFitsProtocol(r), c.fits) << urlProtocolName(c.protocol) << " " << urlMethodName(c.method);
        // This request did not come through parse(), so the fixture holds no reference. Taking one
        // and giving it back lets the release dispose of it.
        requestRelease(requestRetain(r));
    }
}

TEST_F(UrlFixture, TablesByNameAndNumber)
{
    EXPECT_EQ(urlMethodOfName("get"), METHOD_GET);
    EXPECT_EQ(urlMethodOfName("Unsubscribe"), METHOD_UNSUBSCRIBE);
    EXPECT_EQ(urlMethodOfName("NONE"), METHOD_NONE);
    // The placeholder name of an extension slot must not be found as if it were a method.
    EXPECT_EQ(urlMethodOfName("%EXT00"), METHOD_NONE);
    EXPECT_EQ(urlMethodOfName("BREW"), METHOD_NONE);
    EXPECT_EQ(urlMethodOfName(""), METHOD_NONE);
    EXPECT_STREQ(urlMethodName(METHOD_POLL), "POLL");
    // Numbers past the end of the table or below zero get a fixed name.
    EXPECT_STREQ(urlMethodName(METHOD_ENUM_END), "ERROR");
    EXPECT_STREQ(urlMethodName(-3), "ERROR");

    // "file" shares FTP's protocol and port. Scheme names that are not known, "icp" among them,
    // give PROTO_NONE and port 0.
    struct {
        const char *scheme;
        protocol_t protocol;
        int port;
    } schemes[] = {
        {"HTTP", PROTO_HTTP, 80},         {"ftp", PROTO_FTP, 21},
        {"File", PROTO_FTP, 21},          {"https", PROTO_HTTPS, 443},
        {"gopher", PROTO_GOPHER, 70},     {"wais", PROTO_WAIS, 210},
        {"cache_object", PROTO_CACHE_OBJECT, 3128}, {"urn", PROTO_URN, 0},
        {"whois", PROTO_WHOIS, 43},       {"internal", PROTO_INTERNAL, 3128},
        {"icp", PROTO_NONE, 0},           {"mailto", PROTO_NONE, 0},
    };
    for (const auto &s : schemes) {
        EXPECT_EQ(urlProtocolOfScheme(s.scheme), s.protocol) << s.scheme;
        EXPECT_EQ(urlDefaultPortFor(s.protocol), s.port) << s.scheme;
    }
    EXPECT_STREQ(urlProtocolName(PROTO_TOTAL), "TOTAL");
    EXPECT_EQ(urlDefaultPortFor(PROTO_ICP), 0);
}

// The slots are process-wide: the whole life of the table in one test.
TEST_F(UrlFixture, ExtensionMethodSlots)
{
    // Arrays and not string literals, because applying the list writes the upper-case letters into
    // the words themselves.
    char w1[] = "report";
    char w2[] = "Report";
    wordlist second = {w2, nullptr};
    wordlist first = {w1, &second};
    Config.extension_methods = &first;
    urlExtensionMethodsApply();
    // The list lives on this stack frame, so the setting must not keep pointing at it.
    Config.extension_methods = nullptr;
    EXPECT_STREQ(w1, "REPORT"); // upper-cased in place
    EXPECT_STREQ(urlMethodName(METHOD_EXT00), "REPORT");
    EXPECT_EQ(urlMethodOfName("report"), METHOD_EXT00);
    EXPECT_STREQ(urlMethodName(METHOD_EXT01), "%EXT01"); // the repeat took no slot

    urlExtensionMethodAdd("GET"); // a built-in word is never entered again
    EXPECT_STREQ(urlMethodName(METHOD_EXT01), "%EXT01");

    // "REPORT" holds slot 00, so the word X-M1 goes to slot 01 and X-M19 to slot 19, the last one.
    // The next new word finds no room and is dropped.
    for (int i = 1; i < 20; i++)
        urlExtensionMethodAdd(("X-M" + std::to_string(i)).c_str());
    EXPECT_STREQ(urlMethodName(METHOD_EXT19), "X-M19");
    urlExtensionMethodAdd("OVERFLOW");
    EXPECT_EQ(urlMethodOfName("OVERFLOW"), METHOD_NONE);
    // The word that found no slot must not have landed in the entry after the last slot.
    EXPECT_STREQ(urlMethodName(METHOD_ENUM_END), "ERROR");

    // Parsing does not judge the method against the scheme: the request is made, and only the
    // separate check says that they do not fit.
    request_t *r = parse(METHOD_EXT00, "ftp://h/");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(urlMethodFitsProtocol(r), 0);
}

// A leading dot on the domain also matches names below it, while leading dots on the host are
// ignored. Order is decided from the end of the names: "bar.com" sorts after ".foo.com" because
// "r" is greater than "o", although "b" comes before "f". "xfoo.com" is no match for ".foo.com",
// as no dot stands before "foo".
TEST(MatchDomainName, OrderAndMatches)
{
    struct {
        const char *host;
        const char *domain;
        int sign; // -1, 0, 1
    } cases[] = {
        {"foo.com", "foo.com", 0},
        {".foo.com", "foo.com", 0},
        {"..foo.com", "foo.com", 0},
        {"foo.com", ".foo.com", 0},
        {".foo.com", ".foo.com", 0},
        {"x.foo.com", ".foo.com", 0},
        {"a.b.foo.com", ".foo.com", 0},
        {"FOO.Com", "foo.COM", 0},
        {"x.foo.com", "foo.com", 1},
        {"foo.com", "x.foo.com", -1},
        {"xfoo.com", ".foo.com", 1},
        {"x-foo.com", ".foo.com", 1},
        {"zoo.com", "foo.com", 1},
        {"aoo.com", "foo.com", -1},
        {"foo.com", "eoo.com", 1},
        {"bar.com", ".foo.com", 1},
        {".bar.com", ".foo.com", 1},
        {"foo.org", "foo.com", -1},
        {"", "foo.com", -1},
        {"foo.com", "", 1},
        {"", "", 0},
        {"...", "", 0},
        {"com", ".com", 0},
        {"com", ".", 1},
    };
    for (const auto &c : cases) {
        int got = matchDomainName(c.host, c.domain);
        // Only the sign is compared; the actual number is printed when a case fails.
        int sign = got < 0 ? -1 : got > 0 ? 1 : 0;
        EXPECT_EQ(sign, c.sign) << "'" << c.host << "' against '" << c.domain << "' gave " << got;
    }
}

// An escape is decoded only when two hex digits follow and they do not make a zero byte. In
// "%4x%2f" the "x" is no hex digit, so "%4x" stays, while "%2f" becomes "/".
TEST(UrlPercentDecode, TwoHexDigitsOnly)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"%41%4", "A%4"},
        {"%41%42", "AB"},
        {"%zz%41", "%zzA"}, // not hex: kept, never a zero byte
        {"a%00b", "a%00b"}, // a zero byte would cut the text
        {"%4x%2f", "%4x/"},
        {"%4", "%4"},       // too short to decode
        {"ab", "ab"},
        {"abc%", "abc%"},
    };
    for (const auto &c : cases) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%s", c.in);
        // The copy mode has to be tried first, since the in-place call below changes buf. The copy
        // is a separate allocation that the caller frees.
        char *copy = urlPercentDecode(buf, 1);
        EXPECT_STREQ(copy, c.out) << c.in;
        EXPECT_STREQ(buf, c.in) << "the copy mode leaves the text alone";
        EXPECT_NE(copy, buf);
        xfree(copy);
        EXPECT_STREQ(urlPercentDecode(buf, 0), c.out) << c.in;
    }
}
