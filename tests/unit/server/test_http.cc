#include "server/http.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/globals.h"
#include "core/mem.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

struct HttpGatewayEnv : testing::Environment {
    void SetUp() override
    {
        memInit();
        cbdataInit();
        httpHeaderModuleInit();
        httpReplyModuleInit();
        Config.relaxed_header_parser = 1;
        Config.header_access = nullptr;
        snprintf(cacheIdentity, sizeof(cacheIdentity), "%s", "proxy.test:3128 (Velko/test)");
    }
};
const testing::Environment *const env = testing::AddGlobalTestEnvironment(new HttpGatewayEnv);

// A client request as the client side leaves it: host, port, version,
// client address and the parsed header.
struct Req {
    request_t *r;
    Req(method_t method, const char *host, unsigned short port, const std::string &headers)
    {
        r = requestRetain(requestAllocate(method, PROTO_HTTP, "/p"));
        snprintf(r->host, sizeof(r->host), "%s", host);
        r->port = port;
        r->http_ver = http_version_t{1, 1};
        inet_aton("10.0.0.7", &r->client_addr);
        std::string block = headers + "\r\n";
        EXPECT_EQ(requestParseHeaderBlock(r, block.data(), block.data() + block.size()), 1) << headers;
        r->range = httpHeaderRange(&r->header);
        r->canonical = nullptr;
    }
    ~Req() { requestRelease(r); }
    Req(const Req &) = delete;
    Req &operator=(const Req &) = delete;
};

// What a packer is given, as text.
std::string packedBy(const std::function<void(Packer *)> &pack)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerBindMemBuf(&p, &mb);
    pack(&p);
    packerRelease(&p);
    std::string s(mb.buf ? mb.buf : "", (size_t)mb.size);
    memBufClean(&mb);
    return s;
}

// The request's fields as httpSendRequest writes them, without a header.
std::string written(request_t *request, request_t *orig, http_state_flags flags)
{
    return packedBy([&](Packer *p) { httpPackRequestHeader(request, orig, nullptr, flags, p); });
}

std::string packed(const HttpHeader *hdr)
{
    return packedBy([&](Packer *p) { httpHeaderPackTo(hdr, p); });
}

// The built header as (name, value) pairs in order; the text written
// without building it must be the built header's packed text.
std::vector<std::pair<std::string, std::string>> build(request_t *request, request_t *orig, http_state_flags flags)
{
    HttpHeader out;
    httpHeaderInitFor(&out, hoRequest);
    httpBuildRequestHeader(request, orig, nullptr, &out, flags);
    EXPECT_EQ(written(request, orig, flags), packed(&out));
    std::vector<std::pair<std::string, std::string>> fields;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(&out, &pos)) != nullptr)
        fields.emplace_back(e->name.buf, e->value.buf ? e->value.buf : "");
    httpHeaderClean(&out);
    return fields;
}

std::map<std::string, std::string> asMap(const std::vector<std::pair<std::string, std::string>> &v)
{
    std::map<std::string, std::string> m;
    for (auto &[n, val] : v) {
        EXPECT_EQ(m.count(n), 0u) << "field sent twice: " << n;
        m[n] = val;
    }
    return m;
}

http_state_flags noFlags() { return http_state_flags{}; }

struct BuildFixture : testing::Test {
    void SetUp() override
    {
        opt_forwarded_for = 1;
        Config.redirect_rewrites_host_header = 1;
        Config.range_offset_limit = 0;
    }
};

TEST_F(BuildFixture, ConnectionNamedAndHopByHopFieldsStayBehind)
{
    Req q(METHOD_GET, "origin.test", 80,
          "Connection: X-Secret, close\r\nX-Secret: 1\r\nProxy-Connection: keep-alive\r\n"
          "Accept: */*\r\nCookie: a=b\r\nProxy-Authorization: Basic Zm9vOmJhcg==\r\n"
          "Transfer-Encoding: chunked\r\n");
    auto m = asMap(build(q.r, q.r, noFlags()));
    EXPECT_EQ(m.count("X-Secret"), 0u);
    EXPECT_EQ(m.count("Connection"), 0u) << "without keep-alive no Connection goes out";
    EXPECT_EQ(m.count("Proxy-Connection"), 0u);
    EXPECT_EQ(m.count("Proxy-Authorization"), 0u) << "never sent to an origin server";
    EXPECT_EQ(m["Accept"], "*/*");
    EXPECT_EQ(m["Cookie"], "a=b");
    EXPECT_EQ(m["Transfer-Encoding"], "chunked");
    EXPECT_EQ(m["Host"], "origin.test");
}

TEST_F(BuildFixture, ViaAndForwardedForAppendOurs)
{
    Req q(METHOD_GET, "origin.test", 80, "Via: 1.1 first\r\nX-Forwarded-For: 10.9.9.9\r\n");
    auto m = asMap(build(q.r, q.r, noFlags()));
    EXPECT_EQ(m["Via"], "1.1 first, 1.1 proxy.test:3128 (Velko/test)");
    EXPECT_EQ(m["X-Forwarded-For"], "10.9.9.9, 10.0.0.7");

    opt_forwarded_for = 0;
    EXPECT_EQ(asMap(build(q.r, q.r, noFlags()))["X-Forwarded-For"], "10.9.9.9, unknown");
    opt_forwarded_for = 1;
    q.r->client_addr = no_addr;
    EXPECT_EQ(asMap(build(q.r, q.r, noFlags()))["X-Forwarded-For"], "10.9.9.9, unknown");
}

TEST_F(BuildFixture, ViaAndForwardedForStartWithOursWhenTheClientSentNone)
{
    Req q(METHOD_GET, "origin.test", 80, "Accept: */*\r\n");
    q.r->http_ver = http_version_t{1, 0};
    auto m = asMap(build(q.r, q.r, noFlags()));
    EXPECT_EQ(m["Via"], "1.0 proxy.test:3128 (Velko/test)");
    EXPECT_EQ(m["X-Forwarded-For"], "10.0.0.7");
    opt_forwarded_for = 0;
    EXPECT_EQ(asMap(build(q.r, q.r, noFlags()))["X-Forwarded-For"], "unknown");
}

TEST_F(BuildFixture, HostCarriesPortsOtherThanTheDefault)
{
    struct Case {
        unsigned short port;
        const char *client_host;  // the client's Host field, or none
        int redirected;
        int rewrites;
        const char *sent;
    } cases[] = {
        {80, nullptr, 0, 1, "origin.test"},
        {8080, nullptr, 0, 1, "origin.test:8080"},
        {8080, "other.test", 0, 1, "origin.test:8080"},
        {80, "other.test", 1, 1, "origin.test"},
        {80, "other.test", 1, 0, "other.test"},
    };
    for (const Case &c : cases) {
        std::string hdrs = c.client_host ? std::string("Host: ") + c.client_host + "\r\n" : "";
        Req q(METHOD_GET, "origin.test", c.port, hdrs);
        q.r->flags.redirected = c.redirected;
        Config.redirect_rewrites_host_header = c.rewrites;
        EXPECT_EQ(asMap(build(q.r, q.r, noFlags()))["Host"], c.sent) << c.port << " " << hdrs;
    }
}

TEST_F(BuildFixture, MaxForwardsOnlyForTraceAndCountedDown)
{
    struct Case {
        method_t method;
        const char *value;
        const char *sent;  // null: not sent
    } cases[] = {
        {METHOD_TRACE, "1", "0"},
        {METHOD_TRACE, "5", "4"},
        {METHOD_TRACE, "0", nullptr},
        {METHOD_GET, "3", nullptr},
    };
    for (const Case &c : cases) {
        Req q(c.method, "origin.test", 80, std::string("Max-Forwards: ") + c.value + "\r\n");
        auto m = asMap(build(q.r, q.r, noFlags()));
        if (c.sent)
            EXPECT_EQ(m["Max-Forwards"], c.sent) << c.value;
        else
            EXPECT_EQ(m.count("Max-Forwards"), 0u) << urlMethodName(c.method) << " " << c.value;
    }
}

TEST_F(BuildFixture, RangesStayWithUsWhenWeCacheTheWholeObject)
{
    Req q(METHOD_GET, "origin.test", 80, "Range: bytes=0-99\r\nIf-Range: \"tag\"\r\n");
    ASSERT_NE(q.r->range, nullptr);
    q.r->flags.cachable = 1;
    auto m = asMap(build(q.r, q.r, noFlags()));
    EXPECT_EQ(m.count("Range"), 0u);
    EXPECT_EQ(m.count("If-Range"), 0u);
    q.r->flags.cachable = 0;
    m = asMap(build(q.r, q.r, noFlags()));
    EXPECT_EQ(m["Range"], "bytes=0-99");
    EXPECT_EQ(m["If-Range"], "\"tag\"");
}

TEST_F(BuildFixture, CacheControlAndNoCache)
{
    Req plain(METHOD_GET, "origin.test", 80, "");
    EXPECT_EQ(asMap(build(plain.r, plain.r, noFlags())).count("Cache-Control"), 0u);

    Req reload(METHOD_GET, "origin.test", 80, "");
    reload.r->flags.nocache = 1;
    EXPECT_EQ(asMap(build(reload.r, reload.r, noFlags()))["Cache-Control"], "no-cache");

    // the client's Pragma goes out as it is, with no extra directive
    Req pragma(METHOD_GET, "origin.test", 80, "Pragma: no-cache\r\n");
    pragma.r->flags.nocache = 1;
    auto m = asMap(build(pragma.r, pragma.r, noFlags()));
    EXPECT_EQ(m.count("Cache-Control"), 0u);
    EXPECT_EQ(m["Pragma"], "no-cache");

    Req given(METHOD_GET, "origin.test", 80, "Cache-Control: max-age=10\r\n");
    http_state_flags f = noFlags();
    f.only_if_cached = 1;
    std::string cc = asMap(build(given.r, given.r, f))["Cache-Control"];
    EXPECT_NE(cc.find("max-age=10"), std::string::npos) << cc;
    EXPECT_NE(cc.find("only-if-cached"), std::string::npos) << cc;
}

// The max-age the refresh rules offer (three days when no rule matches the
// URL), alone or beside what the client sent and what we add, in the
// directive list's order.
TEST_F(BuildFixture, CacheControlCarriesTheRefreshRulesMaxAge)
{
    struct Case {
        const char *client;  // the client's header
        int nocache, only_if_cached;
        bool url;  // a URL for the rules to match; without one no max-age
        const char *sent;  // null: no Cache-Control
    } cases[] = {
        {"", 0, 0, true, "max-age=259200"},
        {"", 0, 0, false, nullptr},
        {"", 1, 0, true, "no-cache, max-age=259200"},
        {"", 0, 1, true, "max-age=259200, only-if-cached"},
        {"Pragma: no-cache\r\n", 1, 0, true, "max-age=259200"},
        {"Cache-Control: no-store\r\n", 0, 0, true, "no-store, max-age=259200"},
        {"Cache-Control: max-age=5\r\n", 0, 0, true, "max-age=5"},
    };
    for (const Case &c : cases) {
        Req q(METHOD_GET, "origin.test", 80, c.client);
        q.r->flags.nocache = c.nocache;
        if (c.url)
            q.r->canonical = xstrdup("http://origin.test/p");
        http_state_flags f = noFlags();
        f.only_if_cached = c.only_if_cached;
        auto m = asMap(build(q.r, q.r, f));
        if (c.sent)
            EXPECT_EQ(m["Cache-Control"], c.sent) << c.client << c.url;
        else
            EXPECT_EQ(m.count("Cache-Control"), 0u) << c.client << c.url;
    }
}

TEST_F(BuildFixture, KeepAliveWordGoesInTheFieldOfTheHop)
{
    Req q(METHOD_GET, "origin.test", 80, "");
    http_state_flags f = noFlags();
    f.keepalive = 1;
    auto m = asMap(build(q.r, q.r, f));
    EXPECT_EQ(m["Connection"], "keep-alive");
    EXPECT_EQ(m.count("Proxy-Connection"), 0u);
    q.r->flags.proxying = 1;
    f.proxying = 1;
    m = asMap(build(q.r, q.r, f));
    EXPECT_EQ(m["Proxy-Connection"], "keep-alive");
    EXPECT_EQ(m.count("Connection"), 0u);
}

TEST_F(BuildFixture, IfModifiedSinceFromTheCachedCopy)
{
    const char client[] = "If-Modified-Since: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
                          "If-None-Match: \"v2\"\r\nIf-Match: *\r\n";
    Req q(METHOD_GET, "origin.test", 80, client);
    q.r->lastmod = 1000000000;  // Sun, 09 Sep 2001 01:46:40 GMT
    auto fields = build(q.r, q.r, noFlags());
    auto m = asMap(fields);
    EXPECT_EQ(m["If-Modified-Since"], "Sun, 09 Sep 2001 01:46:40 GMT") << "ours first, the client's dropped";
    // the client's entity tags would let a 304 refresh a copy they never named
    EXPECT_EQ(m.count("If-None-Match"), 0u);
    EXPECT_EQ(m.count("If-Match"), 0u);
    // without a copy of ours to revalidate, the client's validators go on
    Req plain(METHOD_GET, "origin.test", 80, client);
    m = asMap(build(plain.r, plain.r, noFlags()));
    EXPECT_EQ(m["If-Modified-Since"], "Thu, 01 Jan 2026 00:00:00 GMT");
    EXPECT_EQ(m["If-None-Match"], "\"v2\"");
    EXPECT_EQ(m["If-Match"], "*");
    Req head(METHOD_HEAD, "origin.test", 80, "");
    head.r->lastmod = 1000000000;
    EXPECT_EQ(asMap(build(head.r, head.r, noFlags())).count("If-Modified-Since"), 0u);
}

TEST_F(BuildFixture, LoginsBecomeBasicCredentials)
{
    // a login in the URL goes to the origin server
    Req url_login(METHOD_GET, "origin.test", 80, "");
    snprintf(url_login.r->login, sizeof(url_login.r->login), "%s", "user:pw");
    EXPECT_EQ(asMap(build(url_login.r, url_login.r, noFlags()))["Authorization"], "Basic dXNlcjpwdw==");
    Req own_auth(METHOD_GET, "origin.test", 80, "Authorization: Basic b3duOmF1dGg=\r\n");
    snprintf(own_auth.r->login, sizeof(own_auth.r->login), "%s", "user:pw");
    EXPECT_EQ(asMap(build(own_auth.r, own_auth.r, noFlags()))["Authorization"], "Basic b3duOmF1dGg=");

    // peer logins, on a request aimed at a peer
    struct Case {
        const char *peer_login;
        const char *sent;
    } cases[] = {
        {"PASS", "Basic Y2xpZW50OnNlY3JldA=="},  // the client's own, unchanged
        {"*:peerpw", "Basic LTpwZWVycHc="},      // "-" when no user is authenticated
        {"cache:pw", "Basic Y2FjaGU6cHc="},
    };
    for (const Case &c : cases) {
        Req q(METHOD_GET, "origin.test", 80, "Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\n");
        q.r->flags.proxying = 1;
        q.r->peer_login = (char *)c.peer_login;
        http_state_flags f = noFlags();
        f.proxying = 1;
        auto fields = build(q.r, q.r, f);
        EXPECT_EQ(asMap(fields)["Proxy-Authorization"], c.sent) << c.peer_login;
        EXPECT_EQ(asMap(fields).count("Authorization"), 0u);
    }
}

// Writing the fields out counts in the header statistics what building,
// packing and cleaning the header counted.
TEST_F(BuildFixture, WrittenFieldsCountAsTheBuiltHeaderDid)
{
    struct Case {
        const char *client;
        int keepalive;
    } cases[] = {
        {"Accept: */*\r\nUser-Agent: ab\r\nConnection: Keep-Alive\r\n", 1},
        {"Cookie: a\r\nCookie: b\r\nX-One: 1\r\nVia: 1.0 x\r\nCache-Control: no-store\r\n", 0},
        {"Connection: X-A, close\r\nX-A: gone\r\nHost: elsewhere\r\n", 1},
        {"", 0},
    };
    auto statsAfter = [](const Case &c, bool write) {
        // fresh statistics; no header may be alive across the reset
        httpHeaderModuleClean();
        httpHeaderModuleInit();
        {
            Req q(METHOD_GET, "origin.test", 8080, c.client);
            q.r->canonical = xstrdup("http://origin.test:8080/p");
            http_state_flags f = noFlags();
            f.keepalive = c.keepalive;
            for (int i = 0; i < 2; i++) {
                if (write) {
                    written(q.r, q.r, f);
                } else {
                    HttpHeader out;
                    httpHeaderInitFor(&out, hoRequest);
                    httpBuildRequestHeader(q.r, q.r, nullptr, &out, f);
                    packed(&out);
                    httpHeaderClean(&out);
                }
            }
        }
        return packedBy(httpHeaderStatsPage);
    };
    for (const Case &c : cases) {
        const std::string built = statsAfter(c, false);
        EXPECT_EQ(statsAfter(c, true), built) << c.client;
        EXPECT_NE(built.find("Header Stats: request"), std::string::npos);
    }
}

// The Connection field's names are matched as the list's items, whatever
// their case, spacing or number.
TEST_F(BuildFixture, ConnectionListsOfEveryLengthDropWhatTheyName)
{
    std::string many = "Connection: a1, a2, a3, a4, a5, a6, a7, a8, X-Last\r\n";
    const std::string fields = "X-Last: 1\r\nX-Keep: 2\r\nA3: 3\r\n";
    const char *const lists[] = {
        "Connection: x-last , \"X-Keep\"\r\n",
        "Connection: ,,X-LAST,\r\nConnection: a3\r\n",
        many.c_str(),
        "Connection: X-Las\r\n",
    };
    for (const char *list : lists) {
        Req q(METHOD_GET, "origin.test", 80, std::string(list) + fields);
        auto m = asMap(build(q.r, q.r, noFlags()));  // compares the written text too
        const bool last = std::string(list).find("X-Las\r") == std::string::npos;
        EXPECT_EQ(m.count("X-Last"), last ? 0u : 1u) << list;
        EXPECT_EQ(m.count("X-Keep"), 1u) << list << ": a quoted item names no field";
    }
}

/* ------------------------------------------------------------ replies */

struct Rep {
    HttpReply *rep;
    explicit Rep(const std::string &text)
    {
        rep = httpReplyNew();
        std::string t = text + "\r\n";
        EXPECT_EQ(httpReplyParseBuffer(rep, t.data(), t.data() + t.size()), 1) << text;
    }
    ~Rep() { httpReplyDelete(rep); }
    Rep(const Rep &) = delete;
    Rep &operator=(const Rep &) = delete;
};

TEST(HttpCachable, DecisionTable)
{
    const char *date = "Date: Mon, 21 Dec 2026 10:00:00 GMT\r\n";
    const char *expires = "Expires: Mon, 21 Dec 2026 11:00:00 GMT\r\n";
    struct Case {
        std::string reply;
        int auth;
        int from_peer;
        int want;
    } cases[] = {
        {std::string("HTTP/1.0 200 OK\r\n") + date, 0, 0, 1},
        {"HTTP/1.0 200 OK\r\n", 0, 0, 1},  // straight from the origin
        {"HTTP/1.0 200 OK\r\n", 0, 1, 0},  // through a peer, nothing to date it
        {std::string("HTTP/1.0 200 OK\r\n") + expires, 0, 1, 1},
        {std::string("HTTP/1.0 200 OK\r\nCache-Control: no-store\r\n") + expires, 0, 0, 0},
        {std::string("HTTP/1.0 200 OK\r\nCache-Control: private\r\n") + date, 0, 0, 0},
        {std::string("HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\n") + date, 0, 0, 0},
        {std::string("HTTP/1.0 200 OK\r\nPragma: x, no-cache\r\n") + date, 0, 0, 0},
        {std::string("HTTP/1.0 200 OK\r\nContent-Type: Multipart/X-Mixed-Replace;b=1\r\n") + date, 0, 0, 0},
        {std::string("HTTP/1.0 200 OK\r\n") + date, 1, 0, 0},  // authorized request
        {std::string("HTTP/1.0 200 OK\r\nCache-Control: public\r\n") + date, 1, 0, 1},
        {"HTTP/1.0 302 Found\r\nLocation: /x\r\n", 0, 0, 0},
        {std::string("HTTP/1.0 302 Found\r\n") + expires, 0, 0, 1},
        {"HTTP/1.0 404 Not Found\r\n", 0, 0, -1},
        {"HTTP/1.0 503 Service Unavailable\r\n", 0, 0, -1},
        {"HTTP/1.0 204 No Content\r\n", 0, 0, -1},
        {std::string("HTTP/1.0 206 Partial Content\r\n") + date, 0, 0, 0},
        {std::string("HTTP/1.0 304 Not Modified\r\n") + date, 0, 0, 0},
        {std::string("HTTP/1.0 410 Gone\r\n") + date, 0, 0, 1},
    };
    for (const Case &c : cases) {
        Req q(METHOD_GET, "origin.test", 80, "");
        q.r->flags.auth = c.auth;
        Rep r(c.reply);
        EXPECT_EQ(httpCachableReply(q.r, r.rep, nullptr, c.from_peer), c.want)
            << c.reply << " auth=" << c.auth << " peer=" << c.from_peer;
    }
}

TEST(HttpVaryMark, NamesAndEscapedValues)
{
    Req q(METHOD_GET, "origin.test", 80, "Accept-Encoding: gzip;q=1, br\r\nAccept-Language: en\r\n");
    Rep varies("HTTP/1.0 200 OK\r\nVary: Accept-Encoding, User-Agent\r\nVary: ACCEPT-LANGUAGE\r\n");
    const char *mark = httpMakeVaryMark(q.r, varies.rep);
    ASSERT_NE(mark, nullptr);
    EXPECT_STREQ(mark, "accept-encoding=\"gzip%3bq%3d1,%20br\",user-agent,accept-language=\"en\"");

    Rep star("HTTP/1.0 200 OK\r\nVary: Accept-Encoding, *\r\n");
    EXPECT_EQ(httpMakeVaryMark(q.r, star.rep), nullptr);
}

// Every field of a name that the origin is sent goes into the mark, whatever
// its kind: two requests that reach the origin differently never share one.
TEST(HttpVaryMark, RepeatedFieldsAllCount)
{
    struct Case {
        const char *headers;
        const char *vary;
        const char *mark;
    } cases[] = {
        {"Cookie: lang=en\r\nCookie: session=MALLORY\r\n", "Cookie",
         "cookie=\"lang%3den,%20session%3dMALLORY\""},
        {"Cookie: lang=en\r\n", "Cookie", "cookie=\"lang%3den\""},
        {"X-Tenant: a\r\nx-tenant: b\r\n", "X-TENANT", "x-tenant=\"a,%20b\""},
        {"Accept: a\r\nAccept: b\r\n", "accept", "accept=\"a,%20b\""},
        {"Cookie:\r\n", "Cookie", "cookie=\"\""},
        {"", "Cookie", "cookie"},
        // a field the Connection list keeps from the origin is not in it
        {"Origin: https://app.example\r\nConnection: Origin\r\n", "Origin", "origin"},
        {"Origin: https://app.example\r\nConnection: close, ORIGIN\r\n", "Origin", "origin"},
        {"Origin: https://app.example\r\nConnection: close\r\n", "Origin",
         "origin=\"https%3a%2f%2fapp.example\""},
    };
    for (const Case &c : cases) {
        Req q(METHOD_GET, "origin.test", 80, c.headers);
        Rep varies(std::string("HTTP/1.0 200 OK\r\nVary: ") + c.vary + "\r\n");
        const char *mark = httpMakeVaryMark(q.r, varies.rep);
        ASSERT_NE(mark, nullptr) << c.headers;
        EXPECT_STREQ(mark, c.mark) << c.headers;
    }
}

TEST(HttpTransfer, DoneTable)
{
    struct Case {
        int header_done;
        long long body, hdr, inmem;
        int want;
    } cases[] = {
        {0, 10, 0, 100, 0},   // header still coming
        {1, -1, 50, 500, 0},  // open length: to the end of the connection
        {1, 0, 50, 50, 1},    // no body (HEAD, 304)
        {1, 100, 50, 149, 0},
        {1, 100, 50, 150, 1},
        {1, 100, 50, 151, -1},  // more data than announced
    };
    for (const Case &c : cases)
        EXPECT_EQ(httpReplyTransferDone(c.header_done, c.body, c.hdr, c.inmem), c.want)
            << c.header_done << " " << c.body << " " << c.hdr << " " << c.inmem;
}

} // namespace
