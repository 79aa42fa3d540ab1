// Client side: the cachability and hierarchy tables, the If-Modified-Since
// and revalidation decisions, Vary outcomes, the reply header edits and the
// range packer fed in 4096-byte pages.
#include "http/client_side.h"

#include "config/acl.h"
#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/velkoClass.h"
#include "core/event.h"
#include "core/list.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/errorpage.h"
#include "http/mime.h"
#include "http/url.h"
#include "store/store.h"
#include "tests/unit/page_text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The fixture sets the clock to this instant before each test, so ages come out exact: a timestamp
// of kNow - 30 must give "Age: 30", and one of kNow + 5 lies in the future and gives no Age at
// all.
const time_t kNow = 1700000000;

// The fixture owns the requests and the tests own the entries. A request made by http() is
// recorded in made and released by TearDown, while an entry from entry() has to be given back by
// the test or derived fixture with storeUnlockObject before the store is torn down. Global Config
// fields that point into the fixture or a test's stack must be cleared before that memory goes.
struct ClientSideTest : testing::Test {
    // A test that gets a request by another way than http(), as ParseRequest::parse() does, has to
    // push it here itself, or it stays linked in ClientActiveRequests after the test.
    std::vector<clientHttpRequest *> made;
    // Config.visible_hostname points at this array during a test, and the tests look for the name
    // in "X-Cache: HIT from proxy.test". TearDown nulls the pointer because the array dies with
    // the fixture.
    char hostname[32] = "proxy.test";

    // The derived fixtures inherit this static function, and GoogleTest calls it again for each of
    // their suites. They all share the one function-local flag, so only the first call does the
    // work.
    static void SetUpTestSuite()
    {
        // once per process: the derived suites would wipe the pools that
        // the modules registered only once
        static bool done = false;
        if (done)
            return;
        done = true;
        memInit();
        cbdataInit();
        eventSetup();
        httpHeaderModuleInit();
        httpReplyModuleInit();
        urlInitialize();
    }
    void SetUp() override
    {
        velko_curtime = kNow;
        // The sizes are shifted into bytes: 8 << 20 is 8388608 and 4096 << 10 is 4194304. They are
        // set ahead of storeInitialize() below, so the store is built under the same settings for
        // each test, whatever the one before left behind.
        Config.cache_mem = 8 << 20;
        Config.maximum_object_size = 4096 << 10;
        Config.store_avg_object_size = 13;
        Config.store_objects_per_bucket = 20;
        Config.memory_replacement_policy = nullptr;
        Config.hierarchy_stoplist = nullptr;
        Config.visible_hostname = hostname;
        Config.header_access = nullptr;
        storeInitialize();
        // This comes after storeInitialize() so that events queued during the setup go too, and a
        // test starts with an empty event queue.
        eventFreeMemory();
    }
    void TearDown() override
    {
        for (clientHttpRequest *h : made) {
            // The request pointer can be null: http() keeps a request whose URL did not parse, and
            // parse() in the later fixture records ones for which only the request text was read.
            if (h->request)
                requestRelease(h->request);
            xfree(h->uri);
            xfree(h->log_uri);
            stringFree(&h->range_iter.boundary);
            // The record is still a node of the global list of active requests. It has to be taken
            // out before cbdataFree, or the list would keep a link into freed memory.
            dlinkUnlink(&h->active, &ClientActiveRequests);
            cbdataFree(h);
        }
        // The store goes down only after the requests are released, and by now the tests must have
        // unlocked their entries.
        storeFreeMemory();
        eventFreeMemory();
        Config.visible_hostname = nullptr;
    }
    // Builds a request that belongs to no connection, hence the nullptr. urlParse gets a writable
    // copy of the URL, and h->uri gets a heap copy of its own since TearDown frees it with xfree.
    // The reference taken by requestRetain is the one TearDown releases. A URL that does not parse
    // is reported here, but the record is still returned with a null request, so the tables check
    // for that before they use it.
    clientHttpRequest *http(method_t method, const char *url)
    {
        clientHttpRequest *h = clientHttpRequestNew(nullptr);
        made.push_back(h);
        std::string copy = url;
        h->request = requestRetain(urlParse(method, copy.data()));
        EXPECT_NE(h->request, nullptr) << url;
        h->uri = xstrdup(url);
        return h;
    }
    // Makes an entry that the caller must unlock. With a text, its header is parsed into the
    // entry's reply; with null the reply stays as storeCreateEntry made it, which tests use for an
    // answer that has not arrived or when they fill the reply themselves. Entries made here share
    // one URL, so tests must tell them apart by pointer.
    StoreEntry *entry(const char *reply_text)
    {
        StoreEntry *e = storeCreateEntry("http://e.test/", "http://e.test/", null_request_flags, METHOD_GET);
        if (reply_text) {
            EXPECT_TRUE(httpReplyParseBuffer(e->mem_obj->reply, reply_text, reply_text + strlen(reply_text)));
        }
        return e;
    }
};

TEST_F(ClientSideTest, CachableTable)
{
    // The last field defaults to -1, a request without a Content-Length, so most rows leave it
    // out. A length of 0 is still cachable while 5 is not, and the ftp rows show that the length
    // matters for other protocols too. In the gopher rows the first character of the path is the
    // item type: 0 and 1 may be cached, while 7, 2, 8 and T may not.
    struct Case {
        method_t method;
        const char *url;
        int cachable;
        int64_t content_length = -1;
    } cases[] = {
        {METHOD_GET, "http://h.test/", 1},
        {METHOD_HEAD, "http://h.test/", 1},
        {METHOD_GET, "http://h.test/", 1, 0},
        {METHOD_GET, "http://h.test/", 0, 5},  // a body the key cannot tell apart
        {METHOD_HEAD, "http://h.test/", 0, 1},
        {METHOD_GET, "ftp://f.test/file", 0, 5},
        {METHOD_POST, "http://h.test/", 0},
        {METHOD_TRACE, "http://h.test/", 0},
        {METHOD_OPTIONS, "http://h.test/", 0},
        {METHOD_GET, "ftp://f.test/file", 1},
        {METHOD_PUT, "ftp://f.test/file", 0},
        {METHOD_GET, "gopher://g.test/1menu", 1},
        {METHOD_GET, "gopher://g.test/0text", 1},
        {METHOD_GET, "gopher://g.test/7search", 0},
        {METHOD_GET, "gopher://g.test/2cso", 0},
        {METHOD_GET, "gopher://g.test/8telnet", 0},
        {METHOD_GET, "gopher://g.test/Ttn3270", 0},
        {METHOD_GET, "wais://w.test/db", 0},
        {METHOD_GET, "cache_object://c.test/info", 0},
    };
    for (const auto &c : cases) {
        clientHttpRequest *h = http(c.method, c.url);
        // A URL that failed to parse has been reported by http() already; skipping it lets the
        // remaining rows still run.
        if (h->request) {
            h->request->content_length = c.content_length;
            EXPECT_EQ(clientCachable(h), c.cachable)
                << urlMethodName(c.method) << " " << c.url << " " << c.content_length;
        }
    }
}

// One backend for every accelerated request, and proxy requests besides: a
// URL whose host is not the backend names two different objects.
TEST_F(ClientSideTest, AcceleratedFromTheBackendForAnotherHostIsNotCachable)
{
    char backend[] = "127.0.0.1";
    struct Case {
        const char *url;
        int accelerated, single_host, with_proxy, cachable;
    } cases[] = {
        {"http://127.0.0.2:8081/a", 1, 1, 1, 0},
        {"http://Example.test:8081/a", 1, 1, 1, 0},
        {"http://127.0.0.1:8082/a", 1, 1, 1, 0},  // the backend's host, another port
        {"http://127.0.0.1:8081/a", 1, 1, 1, 1},  // the backend itself
        {"http://127.0.0.2:8081/a", 0, 1, 1, 1},  // a proxy request goes to its host
        {"http://127.0.0.2:8081/a", 1, 0, 1, 1},  // fetched from the host it names
        {"http://127.0.0.2:8081/a", 1, 1, 0, 1},  // no proxy request can name it
    };
    for (const auto &c : cases) {
        // These settings are set anew for each row, before the request is judged, because
        // clientCachable() takes them from the global Config and not from the request.
        Config.httpd_accel_host = backend;
        Config.httpd_accel_port = 8081;
        Config.httpd_accel_single_host = c.single_host;
        Config.httpd_accel_with_proxy = c.with_proxy;
        clientHttpRequest *h = http(METHOD_GET, c.url);
        ASSERT_NE(h->request, nullptr);
        h->request->flags.accelerated = c.accelerated;
        EXPECT_EQ(clientCachable(h), c.cachable) << c.url << " accel=" << c.accelerated
                                                 << " single=" << c.single_host << " proxy=" << c.with_proxy;
    }
    // SetUp does not reset the accelerator settings, and httpd_accel_host points at a local array
    // of this test, so they are put back here for the tests that follow.
    Config.httpd_accel_host = nullptr;
    Config.httpd_accel_port = 0;
    Config.httpd_accel_single_host = 0;
    Config.httpd_accel_with_proxy = 0;
}

TEST_F(ClientSideTest, HierarchicalTable)
{
    char stop[] = "cgi-bin";
    wordlist w{stop, nullptr};
    Config.hierarchy_stoplist = &w;
    // The rows also fix which rule wins. A TRACE is hierarchical even with a stoplist word in its
    // URL and the loop flag set, but the auth flag beats TRACE. For a GET, the stoplist word
    // "cgi-bin", the auth flag or the loop flag is each enough for 0.
    struct Case {
        method_t method;
        const char *url;
        int auth, loop;
        int hierarchical;
    } cases[] = {
        {METHOD_GET, "http://h.test/", 0, 0, 1},
        {METHOD_HEAD, "http://h.test/", 0, 0, 0},
        {METHOD_POST, "http://h.test/", 0, 0, 0},
        {METHOD_TRACE, "http://h.test/cgi-bin/x", 0, 1, 1},
        {METHOD_GET, "http://h.test/", 1, 0, 0},
        {METHOD_TRACE, "http://h.test/", 1, 0, 0},
        {METHOD_GET, "http://h.test/cgi-bin/q", 0, 0, 0},
        {METHOD_GET, "http://h.test/", 0, 1, 0},
        {METHOD_GET, "gopher://g.test/1menu", 0, 0, 1},
        {METHOD_GET, "gopher://g.test/7search", 0, 0, 0},
        {METHOD_GET, "wais://w.test/db", 0, 0, 0},
        {METHOD_GET, "cache_object://c.test/info", 0, 0, 0},
        {METHOD_GET, "ftp://f.test/file", 0, 0, 1},
    };
    for (const auto &c : cases) {
        clientHttpRequest *h = http(c.method, c.url);
        if (!h->request)
            continue;
        h->request->flags.auth = c.auth;
        h->request->flags.loopdetect = c.loop;
        EXPECT_EQ(clientHierarchical(h), c.hierarchical)
            << urlMethodName(c.method) << " " << c.url << " auth=" << c.auth << " loop=" << c.loop;
    }
    // The list lives on this test's stack, so the global pointer must not outlast the test.
    Config.hierarchy_stoplist = nullptr;
}

TEST_F(ClientSideTest, ModifiedSinceTable)
{
    // Times are compared first, and lengths only when they are equal. With lastmod 100 and a
    // client time of 100, a client length of 10 against an object of 20 bytes counts as modified,
    // while 10 against 10 does not. An imslen of -1 means the client named no length, and then
    // equal times are enough for "not modified".
    struct Case {
        int32_t lastmod, timestamp;
        time_t ims;
        int imslen;
        int64_t clen;
        int yes;
    } cases[] = {
        {-1, -1, 50, -1, 10, 1},    // no modification time at all
        {100, 0, 50, -1, 10, 1},    // newer than the client's copy
        {100, 0, 150, -1, 10, 0},   // older
        {100, 0, 100, -1, 10, 0},   // same time, no client length
        {100, 0, 100, 10, 10, 0},   // same time, same length
        {100, 0, 100, 10, 20, 1},   // same time, other length
        {-1, 200, 150, -1, 10, 1},  // the timestamp stands in for lastmod
        {-1, 100, 150, -1, 10, 0},
    };
    for (const auto &c : cases) {
        StoreEntry *e = entry("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n");
        e->lastmod = c.lastmod;
        e->timestamp = c.timestamp;
        // Replaces the length of 1 parsed from the reply text, so that the row alone decides what
        // the client's length is compared with.
        e->mem_obj->reply->content_length = c.clen;
        clientHttpRequest *h = http(METHOD_GET, "http://e.test/");
        h->request->ims = c.ims;
        h->request->imslen = c.imslen;
        EXPECT_EQ(modifiedSince(e, h->request), c.yes)
            << "lastmod=" << c.lastmod << " ts=" << c.timestamp << " ims=" << c.ims << " imslen=" << c.imslen;
        storeUnlockObject(e);
    }
}

TEST_F(ClientSideTest, GetsOldEntryTable)
{
    // old_copy is 1 when the client should get the stored entry instead of the new reply. A server
    // error or a reply that never came falls back on the old entry, whether or not the client sent
    // a condition; a 200 or a 404 is news and replaces it. Only for a 304 do the client's own
    // condition and the old entry's age decide.
    struct Case {
        const char *new_reply;  // null: nothing parsed
        int ims;
        int32_t old_lastmod;
        int old_copy;
    } cases[] = {
        {nullptr, 0, 100, 1},
        {"HTTP/1.0 503 Unavailable\r\n\r\n", 0, 100, 1},
        {"HTTP/1.0 500 Oops\r\n\r\n", 1, 100, 1},
        {"HTTP/1.0 200 OK\r\n\r\n", 0, 100, 0},
        {"HTTP/1.0 404 Gone\r\n\r\n", 1, 100, 0},
        {"HTTP/1.0 304 Not Modified\r\n\r\n", 0, 100, 1},  // no client IMS: the old body
        {"HTTP/1.0 304 Not Modified\r\n\r\n", 1, 900, 1},  // old copy newer than the client's
        {"HTTP/1.0 304 Not Modified\r\n\r\n", 1, 100, 0},  // the client is up to date: send the 304
    };
    for (const auto &c : cases) {
        StoreEntry *fresh = entry(c.new_reply);
        StoreEntry *old = entry("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n");
        old->lastmod = c.old_lastmod;
        clientHttpRequest *h = http(METHOD_GET, "http://e.test/");
        h->request->flags.ims = c.ims;
        // The client's copy dates from 500 in each row. After a 304, an old entry last modified at
        // 900 is newer than that, so its body is sent; one from 100 is not, so the client can be
        // given the 304 itself.
        h->request->ims = 500;
        h->request->imslen = -1;
        EXPECT_EQ(clientGetsOldEntry(fresh, old, h->request), c.old_copy)
            << (c.new_reply ? c.new_reply : "(none)") << " ims=" << c.ims;
        storeUnlockObject(fresh);
        storeUnlockObject(old);
    }
    // an HTTP/0.9 answer to the revalidation (status 600) is the new reply
    StoreEntry *fresh = entry(nullptr);
    httpStatusLineSet(&fresh->mem_obj->reply->sline, http_version_t{0, 9}, 600, nullptr);
    StoreEntry *old = entry("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n");
    clientHttpRequest *h = http(METHOD_GET, "http://e.test/");
    EXPECT_EQ(clientGetsOldEntry(fresh, old, h->request), 0);
    storeUnlockObject(fresh);
    storeUnlockObject(old);
}

TEST_F(ClientSideTest, VaryOutcomes)
{
    const char *varying = "HTTP/1.0 200 OK\r\nVary: Accept-Language\r\nContent-Length: 1\r\n\r\n";
    const char *plain = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n";
    // Makes a request whose header holds just the language. The text ends in an empty line because
    // it is parsed as a complete header block. The request belongs to made, so callers do not
    // release it.
    auto request = [&](const char *lang) {
        clientHttpRequest *h = http(METHOD_GET, "http://e.test/");
        std::string hdr = std::string("Accept-Language: ") + lang + "\r\n\r\n";
        EXPECT_TRUE(requestParseHeaderBlock(h->request, hdr.data(), hdr.data() + hdr.size()));
        return h->request;
    };
    // a plain object
    StoreEntry *e = entry(plain);
    request_t *r = request("de");
    EXPECT_EQ(varyEvaluateMatch(e, r), VARY_NONE);
    EXPECT_EQ(r->vary_headers, nullptr);
    // the base object of a varying URL: the mark is made for the second lookup
    StoreEntry *base = entry(varying);
    // The first lookup finds an entry that varies but carries no mark of its own. The outcome
    // tells the caller to look again, and the mark left in the request names the variant to look
    // for.
    EXPECT_EQ(varyEvaluateMatch(base, r), VARY_OTHER);
    ASSERT_NE(r->vary_headers, nullptr);
    std::string mark_de = r->vary_headers;
    // the variant found with that mark
    StoreEntry *variant = entry(varying);
    // The mark is what makes this entry a variant and not the base object. It is a heap copy
    // because the entry keeps it as its own string, apart from the one in the request.
    variant->mem_obj->vary_headers = xstrdup(mark_de.c_str());
    EXPECT_EQ(varyEvaluateMatch(variant, r), VARY_MATCH);
    // another language against the same stored variant
    request_t *r2 = request("fr");
    // This request has no mark yet, but the entry does, and the mark built from "fr" differs from
    // the stored one for "de". That must end in a cancel, not in another lookup.
    EXPECT_EQ(varyEvaluateMatch(variant, r2), VARY_CANCEL);
    // a mark already made, but the second lookup found a plain object
    request_t *r3 = request("de");
    r3->vary_headers = xstrdup(mark_de.c_str());
    EXPECT_EQ(varyEvaluateMatch(e, r3), VARY_CANCEL);
    // The mark has to be dropped along with the cancel, since it belongs to a variation the object
    // found no longer has.
    EXPECT_EQ(r3->vary_headers, nullptr);
    for (StoreEntry *x : {e, base, variant})
        storeUnlockObject(x);
}

TEST_F(ClientSideTest, OnlyIfCached)
{
    clientHttpRequest *h = http(METHOD_GET, "http://e.test/");
    EXPECT_FALSE(clientOnlyIfCached(h));
    const char hdr[] = "Cache-Control: max-age=0, only-if-cached\r\n\r\n";
    ASSERT_TRUE(requestParseHeaderBlock(h->request, hdr, hdr + strlen(hdr)));
    // Parsing only stores the header field. The check below is made after the request headers have
    // been interpreted, in the order a real request goes through them.
    clientInterpretRequestHeaders(h);
    EXPECT_TRUE(clientOnlyIfCached(h));
}

// Runs stored reply texts through the header edits and looks at the bytes that would be sent. The
// reply is held in a member so that TearDown can delete it if edited() is left before it does so
// itself; outside edited() the pointer is null.
struct HeaderEdit : ClientSideTest {
    HttpReply *rep = nullptr;
    void TearDown() override
    {
        if (rep)
            httpReplyDelete(rep);
        ClientSideTest::TearDown();
    }
    // Parses the text, edits that reply in place for the request, and returns it packed as text.
    // The result depends on what the caller has set in the request beforehand: its log type, its
    // entry, and the accel and keepalive flags. The edits can change the request as well, since
    // proxy_keepalive is cleared when the connection cannot stay open.
    std::string edited(clientHttpRequest *h, const char *text)
    {
        rep = httpReplyNew();
        EXPECT_TRUE(httpReplyParseBuffer(rep, text, text + strlen(text)));
        clientBuildReplyHeader(h, rep);
        MemBuf mb = httpReplyPackToMemBuf(rep);
        std::string s(mb.buf, mb.size);
        memBufClean(&mb);
        httpReplyDelete(rep);
        rep = nullptr;
        return s;
    }
};

// One header with something for each edit. Connection names X-Foo, so that field must go while
// X-Bar stays. Of the four challenges, NTLM and Negotiate are tied to a connection; Basic is not,
// and NTLMish only begins like one of them, so a prefix comparison would wrongly remove it. The
// Content-Length of 10 is not followed by a body, as only the header is built.
const char kOrigin[] =
    "HTTP/1.1 401 Unauthorized\r\n"
    "Content-Length: 10\r\n"
    "Connection: X-Foo, close\r\n"
    "X-Foo: 1\r\n"
    "X-Bar: 2\r\n"
    "Keep-Alive: timeout=5\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "Set-Cookie: a=b\r\n"
    "Age: 99\r\n"
    "WWW-Authenticate: NTLM\r\n"
    "WWW-Authenticate: Negotiate abc\r\n"
    "WWW-Authenticate: Basic realm=\"x\"\r\n"
    "WWW-Authenticate: NTLMish\r\n"
    "\r\n";

TEST_F(HeaderEdit, HitLosesHopFieldsCookiesAndConnectionSchemes)
{
    clientHttpRequest *h = http(METHOD_GET, "http://e.test/");
    StoreEntry *e = entry(nullptr);
    // A hit gets its Age from the entry's timestamp, so 30 seconds must replace the 99 the origin
    // sent.
    e->timestamp = kNow - 30;
    h->entry = e;
    h->log_type = LOG_TCP_HIT;
    h->request->flags.proxy_keepalive = 1;
    std::string s = edited(h, kOrigin);
    // The request must not keep a pointer to the entry once it is unlocked.
    h->entry = nullptr;
    storeUnlockObject(e);
    // The patterns are cut to avoid false matches. "NTLM" is followed by the carriage return so
    // that NTLMish does not match, and "Connection: X-Foo" is spelled out because the
    // Proxy-Connection field that is kept contains "Connection:" too.
    for (const char *gone : {"X-Foo:", "Connection: X-Foo", "Keep-Alive:", "Set-Cookie:", "Age: 99",
                             "WWW-Authenticate: NTLM\r", "Negotiate"})
        EXPECT_EQ(s.find(gone), std::string::npos) << gone << "\n" << s;
    for (const char *kept : {"401 Unauthorized", "X-Bar: 2", "Age: 30", "WWW-Authenticate: Basic realm=\"x\"",
                             "WWW-Authenticate: NTLMish", "X-Cache: HIT from proxy.test",
                             "Proxy-Connection: keep-alive"})
        EXPECT_NE(s.find(kept), std::string::npos) << kept << "\n" << s;
}

TEST_F(HeaderEdit, ConnectionListNamesFieldsInAnyCaseShortOrLong)
{
    clientHttpRequest *h = http(METHOD_GET, "http://e.test/");
    h->log_type = LOG_TCP_MISS;
    std::string many;  // more names than fit the split list
    for (int i = 0; i < 20; i++)
        many += "x-n" + std::to_string(i) + ", ";
    // The three lists try another case, stray blanks around the name, and a long list: x-n0 to
    // x-n19 come first, which makes X-Foo the twenty-first name. X-Foo2 must stay in each of them,
    // since names are compared whole and not by their beginning.
    for (const std::string &list : {std::string("x-foo"), std::string(" X-FOO ,close"), many + "X-Foo"}) {
        std::string text = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: " + list +
                           "\r\nX-Foo: 1\r\nX-Foo2: 2\r\n\r\n";
        std::string s = edited(h, text.c_str());
        EXPECT_EQ(s.find("X-Foo:"), std::string::npos) << list << "\n" << s;
        EXPECT_NE(s.find("X-Foo2: 2"), std::string::npos) << list << "\n" << s;
    }
}

TEST_F(HeaderEdit, MissAcceleratedAndUnknownLength)
{
    clientHttpRequest *h = http(METHOD_GET, "http://e.test/");
    h->log_type = LOG_TCP_MISS;
    h->request->flags.proxy_keepalive = 1;
    // the entry being fetched for this very request
    StoreEntry *e = entry(nullptr);
    // The entry's own request is what marks the client the fetch is made for. The reply's cookie
    // goes only to that request, so the pointer has to be h->request itself; the entry holds a
    // reference of its own to it.
    e->mem_obj->request = requestRetain(h->request);
    h->entry = e;
    std::string s = edited(h, kOrigin);
    EXPECT_NE(s.find("Set-Cookie: a=b"), std::string::npos) << s;
    EXPECT_NE(s.find("Age: 99"), std::string::npos) << s;
    EXPECT_NE(s.find("X-Cache: MISS from proxy.test"), std::string::npos) << s;
    // another client joining that fetch is a miss too, but not the one
    // the origin set its cookie for
    clientHttpRequest *joined = http(METHOD_GET, "http://e.test/");
    joined->log_type = LOG_TCP_MISS;
    joined->entry = e;
    s = edited(joined, kOrigin);
    EXPECT_EQ(s.find("Set-Cookie"), std::string::npos) << s;
    EXPECT_NE(s.find("X-Cache: MISS from proxy.test"), std::string::npos) << s;
    // Both requests let go of the entry before it is unlocked. The two replies built below then
    // have no entry behind them.
    joined->entry = h->entry = nullptr;
    storeUnlockObject(e);

    h->flags.accel = 1;
    s = edited(h, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n");
    // The line break in front matters: without it the text would also be found inside
    // "Proxy-Connection: keep-alive". An accelerated client talks to what it takes for the origin,
    // so it gets the plain Connection field.
    EXPECT_NE(s.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("Proxy-Connection"), std::string::npos) << s;

    h->flags.accel = 0;
    s = edited(h, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
    EXPECT_NE(s.find("Proxy-Connection: close"), std::string::npos) << s;
    // Without a length only the end of the connection can mark the end of the body. The flag in
    // the request has to be cleared along with the header, or the connection would be kept open
    // after telling the client it closes.
    EXPECT_FALSE(h->request->flags.proxy_keepalive);
}

// A plain hit's header comes from what the object keeps of its stored
// header; it must be the full build's, byte for byte, and follow the
// stored bytes when they change.
struct HitHeader : ClientSideTest {
    // One entry serves the requests of a test, so the header kept in its memory object carries
    // over from one request to the next.
    StoreEntry *e = nullptr;
    const HttpReply *last = nullptr;  // the reply the packed header came with
    void SetUp() override
    {
        ClientSideTest::SetUp();
        e = entry(nullptr);
    }
    void TearDown() override
    {
        // The requests drop the entry first, then it is unlocked, and only then does the base
        // fixture release the requests and the store.
        for (clientHttpRequest *h : made)
            h->entry = nullptr;
        storeUnlockObject(e);
        ClientSideTest::TearDown();
    }
    // Makes a plain memory hit on the shared entry. The request borrows the entry without taking a
    // lock, which is why TearDown clears the pointer.
    clientHttpRequest *hit(method_t method, int accel, int keepalive)
    {
        clientHttpRequest *h = http(method, "http://e.test/");
        h->entry = e;
        h->log_type = LOG_TCP_MEM_HIT;
        h->flags.accel = accel;
        h->request->flags.proxy_keepalive = keepalive;
        return h;
    }
    // the full build, as the request would get it without the shared copy
    std::string built(clientHttpRequest *h, const std::string &text, int keepalive)
    {
        // The flag is set again for each build because the build itself may clear it. Otherwise a
        // second call on the same request would start from the result of the first and the two
        // could not be compared.
        h->request->flags.proxy_keepalive = keepalive;
        HttpReply *rep = clientBuildReply(h, text.data(), text.size());
        if (!rep)
            return "(none)";
        MemBuf mb = httpReplyPackToMemBuf(rep);
        std::string s(mb.buf, mb.size);
        s += keepalive_after(h);
        memBufClean(&mb);
        httpReplyDelete(rep);
        return s;
    }
    // Asks for the short way that skips the full build. A null result means it declined and the
    // caller has to take the full build, which the tests see as "(none)"; the buffer is then left
    // alone. The reply it returns is noted in last, so a test can tell whether the header came
    // from the entry's own reply or from a kept copy.
    std::string shared(clientHttpRequest *h, const std::string &text, int keepalive)
    {
        h->request->flags.proxy_keepalive = keepalive;
        MemBuf mb{};
        last = clientPackedReply(h, text.data(), text.size(), &mb);
        if (!last)
            return "(none)";
        std::string s(mb.buf, mb.size);
        s += keepalive_after(h);
        memBufClean(&mb);
        return s;
    }
    static std::string keepalive_after(clientHttpRequest *h)
    {
        // Added to the text so that one string comparison also covers the effect on the request:
        // equal headers with a different decision about the connection would still fail.
        return h->request->flags.proxy_keepalive ? "[kept]" : "[closed]";
    }
};

// Stored replies whose edits differ: every field the edits take away, a
// coding, no length, long and odd Connection lists, a parent's fields.
std::vector<std::string> storedReplies()
{
    // The length of 100 matches the Content-Length in the second text. That text is also taken by
    // its index, 1, in a later test, so new replies belong after it. Each one needs a complete
    // header ending in an empty line, since keep() looks for that end.
    const std::string body(100, 'x');
    return {
        kOrigin,
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Mon, 27 Nov 2023 22:13:20 GMT\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: 100\r\nConnection: keep-alive\r\n"
        "ETag: \"a-b\"\r\nCache-Control: max-age=3600\r\nAccept-Ranges: bytes\r\n\r\n" + body,
        // no length: the connection cannot stay
        "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nx-other: a\r\nX-OTHER: b\r\n\r\n" + body,
        "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: " + std::string(200, 'y') +
            ", Via\r\nVia: 1.0 a\r\nSet-Cookie: s=1\r\nKeep-Alive: 1\r\n\r\n",
        "HTTP/1.1 304 Whatever\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: Basic\r\n\r\n",
        // chunked beside a length: the end is open, the connection cannot stay
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        // the coding named by Connection goes, and the length holds again
        "HTTP/1.1 200 OK\r\nConnection: transfer-encoding\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.0 200 OK\r\nX-Cache: HIT from parent\r\nVia: 1.0 a\r\nVia: 1.1 b\r\nAge: 7\r\nSet-Cookie: a=1\r\n"
        "Set-Cookie: b=2\r\nContent-Length: 0\r\nProxy-Connection: close\r\nproxy-connection: x\r\nKEEP-ALIVE: 3\r\n"
        "Connection: close\r\nConnection: Via, keep-alive\r\nProxy-Authenticate: ntlm\r\n\r\n",
        // an early version goes out as 1.0 with a length that holds
        "HTTP/0.9 200 OK\r\nConnection:\r\nContent-Length: 2\r\nAge: x\r\n\r\nab",
    };
}

TEST_F(HitHeader, SameBytesAsTheFullBuild)
{
    const std::vector<std::string> stored = storedReplies();
    struct {
        method_t method;
        int accel, keepalive;
        int32_t timestamp;
    } variants[] = {
        {METHOD_GET, 0, 1, static_cast<int32_t>(kNow - 30)},  // Age 30
        {METHOD_GET, 1, 1, -1},                               // no Age, accelerated
        {METHOD_HEAD, 0, 0, static_cast<int32_t>(kNow + 5)},  // a time ahead of now: no Age
    };
    for (const auto &v : variants) {
        e->timestamp = v.timestamp;
        for (const std::string &text : stored) {
            // The entry is the same for all rows, so each text first meets the header kept for the
            // text before it. A kept header that was not checked against the stored bytes would
            // show up here as the wrong reply.
            clientHttpRequest *h = hit(v.method, v.accel, v.keepalive);
            const std::string want = built(h, text, v.keepalive);
            ASSERT_NE(want, "(none)") << text;
            // made from the bytes, then taken as kept
            EXPECT_EQ(shared(h, text, v.keepalive), want) << text;
            EXPECT_EQ(shared(h, text, v.keepalive), want) << text;
        }
    }
}

TEST_F(HitHeader, FollowsTheStoredBytes)
{
    clientHttpRequest *h = hit(METHOD_GET, 0, 1);
    const std::string first = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nX-Version: 1\r\n\r\nab";
    EXPECT_NE(shared(h, first, 1).find("X-Version: 1\r\n"), std::string::npos);
    // The address of the kept header stands for its identity: if it is the same after the next
    // call, the header was reused and not made again.
    void *kept = e->mem_obj->hit_header;
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(shared(h, first, 1).find("X-Version: 1\r\n"), std::string::npos);
    EXPECT_EQ(e->mem_obj->hit_header, kept);
    // the object now holds another reply of the same length
    const std::string second = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nX-Version: 2\r\n\r\nab";
    // The two texts have the same length and differ in a single digit, so comparing lengths or
    // pointers would not notice the change; the bytes themselves have to be compared.
    const std::string s = shared(h, second, 1);
    EXPECT_NE(s.find("X-Version: 2\r\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("X-Version: 1"), std::string::npos) << s;
    // a stored reply that does not parse is left to the full build
    EXPECT_EQ(shared(h, "ICY 200 OK\r\n\r\n", 1), "(none)");
    // The header kept for the earlier bytes must be gone as well, even though nothing could be
    // made to take its place.
    EXPECT_EQ(e->mem_obj->hit_header, nullptr);
    // a reset object forgets it
    shared(h, first, 1);
    ASSERT_NE(e->mem_obj->hit_header, nullptr);
    storeEntryReset(e);
    EXPECT_EQ(e->mem_obj->hit_header, nullptr);
}

TEST_F(HitHeader, RequestsWithEditsOfTheirOwnTakeTheFullBuild)
{
    const std::string text = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab";
    clientHttpRequest *h = hit(METHOD_GET, 0, 1);
    h->log_type = LOG_TCP_MISS;
    // This entry's reply was not parsed from the text, so a miss has no finished parse to write
    // from and has to be declined.
    EXPECT_EQ(shared(h, text, 1), "(none)");
    h->log_type = LOG_TCP_MEM_HIT;
    String range_text;
    stringInitFromCStr(&range_text, "bytes=0-0");
    h->request->range = httpHdrRangeParse(&range_text);
    // The parsed range does not need the text any more. The range itself stays with the request.
    stringFree(&range_text);
    EXPECT_EQ(shared(h, text, 1), "(none)");
    // Neither of the two refused requests may leave a kept header behind for later hits.
    EXPECT_EQ(e->mem_obj->hit_header, nullptr);
}

// Misses and disk hits: the header written straight from the entry's parse
// of the stored bytes, as the gateway or a swap file's first read leaves
// it, is the full build's, byte for byte, and counts the same statistics.
struct StoredReply : HitHeader {
    // Parses only the header part of the text into the entry's reply and lets the reply remember
    // the bytes it came from, which the short way relies on later. As this is a helper, a failed
    // ASSERT leaves only this function and the calling test goes on.
    void keep(const std::string &text)
    {
        const size_t k = mimeHeadersEnd(text.data(), text.size());
        ASSERT_NE(k, 0u) << text;
        ASSERT_TRUE(httpReplyParseKept(e->mem_obj->reply, text.data(), text.data() + k)) << text;
    }
    // a request of this log type; own: the one the entry is fetched for
    clientHttpRequest *request(log_type type, bool own, method_t method, int accel)
    {
        clientHttpRequest *h = hit(method, accel, 1);
        h->log_type = type;
        // The entry's previous request is released before the pointer is replaced, so repeated
        // calls on the same entry do not pile up references. With own unset the entry has no
        // request, and the new one counts as a client that joined.
        requestRelease(e->mem_obj->request);
        e->mem_obj->request = own ? requestRetain(h->request) : nullptr;
        return h;
    }
};

TEST_F(StoredReply, SameBytesAsTheFullBuild)
{
    // The rows cross what the edits depend on: whether the request is the one the entry is fetched
    // for, hit or miss, GET or HEAD, accelerated or not, and a timestamp that is missing, past,
    // present or ahead of now.
    struct {
        log_type type;
        bool own;
        method_t method;
        int accel, keepalive;
        int32_t timestamp;
    } requests[] = {
        {LOG_TCP_MISS, true, METHOD_GET, 0, 1, -1},  // its cookies and stored Age stay
        {LOG_TCP_MISS, false, METHOD_GET, 1, 1, static_cast<int32_t>(kNow - 30)},  // joined: no cookies
        {LOG_TCP_CLIENT_REFRESH_MISS, true, METHOD_HEAD, 0, 0, -1},
        {LOG_TCP_HIT, false, METHOD_GET, 0, 1, static_cast<int32_t>(kNow - 30)},  // a disk hit: Age 30
        {LOG_TCP_HIT, false, METHOD_HEAD, 1, 1, static_cast<int32_t>(kNow + 5)},
        {LOG_TCP_REFRESH_HIT, false, METHOD_GET, 1, 0, static_cast<int32_t>(kNow)},
        {LOG_TCP_DENIED, false, METHOD_GET, 0, 1, -1},  // the challenges stay
    };
    for (const auto &r : requests) {
        e->timestamp = r.timestamp;
        for (const std::string &text : storedReplies()) {
            keep(text);
            clientHttpRequest *h = request(r.type, r.own, r.method, r.accel);
            const std::string want = built(h, text, r.keepalive);
            ASSERT_NE(want, "(none)") << text;
            EXPECT_EQ(shared(h, text, r.keepalive), want) << r.type << "\n" << text;
            // written from the entry's own reply, nothing kept for later
            EXPECT_EQ(last, e->mem_obj->reply);
            EXPECT_EQ(e->mem_obj->hit_header, nullptr);
        }
    }
    // bytes the entry's reply is not the parse of take the full build
    const std::string text = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab";
    keep(text);
    clientHttpRequest *h = request(LOG_TCP_MISS, true, METHOD_GET, 0);
    // The body and the length differ from the text given to keep(), so the entry's parse does not
    // describe these bytes and must not be used for them.
    EXPECT_EQ(shared(h, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", 1), "(none)");
    // The same bytes may parse differently under the other parser setting, so a parse made under
    // the old one does not count. Setting it back makes the parse usable again, as the check after
    // it shows.
    Config.relaxed_header_parser = !Config.relaxed_header_parser;
    EXPECT_EQ(shared(h, text, 1), "(none)");
    Config.relaxed_header_parser = !Config.relaxed_header_parser;
    EXPECT_NE(shared(h, text, 1), "(none)");
    // Once the reply has forgotten its source bytes there is nothing to compare the stored ones
    // with, so even the right text is declined.
    httpReplyDropSource(e->mem_obj->reply);
    EXPECT_EQ(shared(h, text, 1), "(none)");
}

TEST_F(StoredReply, ADiskHitBesideOthersKeepsItsHeader)
{
    const std::string text = storedReplies()[1];
    keep(text);
    clientHttpRequest *h = request(LOG_TCP_HIT, false, METHOD_GET, 0);
    const std::string want = built(h, text, 1);
    // other clients read the same swap file now: the next hits take the kept header
    e->mem_obj->nclients = 2;
    EXPECT_EQ(shared(h, text, 1), want);
    EXPECT_NE(e->mem_obj->hit_header, nullptr);
    // The reply comes from the kept header this time, not from the entry's own parse, so the
    // further clients can share it.
    EXPECT_NE(last, e->mem_obj->reply);
    e->mem_obj->nclients = 1;
    EXPECT_EQ(shared(h, text, 1), want);
    // The count was set by hand without real clients behind it. It goes back to zero before
    // TearDown unlocks the entry.
    e->mem_obj->nclients = 0;
}

TEST_F(StoredReply, RequestsWithEditsOfTheirOwnTakeTheFullBuild)
{
    const std::string text = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nab";
    keep(text);
    clientHttpRequest *h = request(LOG_TCP_MISS, true, METHOD_GET, 0);
    ASSERT_NE(shared(h, text, 1), "(none)");
    String range_text;
    stringInitFromCStr(&range_text, "bytes=0-0");
    h->request->range = httpHdrRangeParse(&range_text);
    stringFree(&range_text);
    EXPECT_EQ(shared(h, text, 1), "(none)");
    // The same request is used again below and must then pass, so its range is removed here. The
    // pointer is cleared too, because releasing the request would otherwise meet a range that is
    // already deleted.
    httpHdrRangeDelete(h->request->range);
    h->request->range = nullptr;
    // a reply check reading the reply's fields sees them edited
    for (int type : {ACL_REP_MIME_TYPE, ACL_REP_HEADER}) {
        acl a{};
        a.type = type;
        acl_list l{};
        l._acl = &a;
        acl_access line{};
        line.acl_list = &l;
        Config.http_reply_access = &line;
        EXPECT_EQ(shared(h, text, 1), "(none)");
        Config.http_reply_access = nullptr;
    }
    // With the range and the access list gone the same request passes again, so the refusals above
    // came from those two and not from a lasting change to the request or the entry.
    EXPECT_NE(shared(h, text, 1), "(none)");
}

TEST_F(StoredReply, WrittenHeaderCountsAsTheBuiltOneDid)
{
    // Returns the header statistics page after the same reply has been parsed once and sent twice,
    // either by the short way or by the full build. The statistics module is restarted each time,
    // so two results can be compared as plain text.
    auto statsAfter = [this](const std::string &text, log_type type, bool own, bool write) {
        // fresh statistics; no header field may be alive across the reset
        httpReplyRecycle(e->mem_obj->reply);
        httpHeaderModuleClean();
        httpHeaderModuleInit();
        keep(text);
        clientHttpRequest *h = request(type, own, METHOD_GET, 0);
        for (int i = 0; i < 2; i++)
            EXPECT_NE(write ? shared(h, text, 1) : built(h, text, 1), "(none)");
        // Empties the entry's reply again before the page is taken, so that both ways are read in
        // the same state, with no fields left in it.
        httpReplyRecycle(e->mem_obj->reply);
        return pageText(httpHeaderStatsPage);
    };
    for (const std::string &text : storedReplies()) {
        for (log_type type : {LOG_TCP_MISS, LOG_TCP_HIT}) {
            const std::string want = statsAfter(text, type, true, false);
            EXPECT_EQ(statsAfter(text, type, true, true), want) << text;
            // Guards against two pages that are equal only because the reply statistics are
            // missing from both.
            EXPECT_NE(want.find("Header Stats: reply"), std::string::npos);
        }
    }
}

// Packs ranges of a body of 10000 letters, whose repeating alphabet makes a copy from the wrong
// offset visible. Offsets in the request count from the start of the stored reply, header
// included, so body byte 4000 is at out.offset 4200.
struct RangePacker : ClientSideTest {
    static constexpr int kLen = 10000;
    static constexpr int kPrefix = 200;  // the reply header the offsets include
    std::string body;
    StoreEntry *e = nullptr;
    void SetUp() override
    {
        ClientSideTest::SetUp();
        for (int i = 0; i < kLen; i++)
            body.push_back(static_cast<char>('a' + i % 26));
        e = entry("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10000\r\n\r\n");
    }
    void TearDown() override
    {
        storeUnlockObject(e);
        ClientSideTest::TearDown();
    }
    // Brings a request to the state it has when the body starts to flow. The range is made
    // definite against the full length, so "9990-" becomes 9990 to 9999, and the output offset
    // stands just past the reply header. The caller clears h->entry at the end, since the fixture
    // unlocks the entry.
    clientHttpRequest *ranged(const char *spec)
    {
        clientHttpRequest *h = http(METHOD_GET, "http://e.test/");
        String s;
        stringInitFromCStr(&s, spec);
        h->request->range = httpHdrRangeParse(&s);
        stringFree(&s);
        EXPECT_NE(h->request->range, nullptr);
        EXPECT_TRUE(httpHdrRangeCanonize(h->request->range, kLen));
        h->entry = e;
        h->range_iter.pos = HttpHdrRangeInitPos;
        h->range_iter.prefix_size = kPrefix;
        h->out.offset = kPrefix;
        // Only several ranges are sent as a multipart body and need a boundary. A single one is
        // sent as bare bytes, and its boundary stays unset.
        if (h->request->range->specs.count > 1)
            h->range_iter.boundary = httpHdrRangeBoundary(static_cast<const unsigned char *>(e->hash.key));
        return h;
    }
    // Feeds the body as the store would, one page at a time from out.offset.
    std::string pack(clientHttpRequest *h, int *pages)
    {
        std::string out;
        int owed = 1;
        *pages = 0;
        while (owed) {
            int64_t off = h->out.offset - kPrefix;
            // Ends at the end of the body or after ten pages. The limit stops a packer that keeps
            // asking for more without moving the offset; the count then reaches 11 and fails the
            // test's check on it. Reaching the end of the body does not count as a page.
            if (off >= kLen || ++*pages > 10)
                break;
            // The last piece is shorter than a page: from offset 8192, for instance, 1808 bytes
            // are left. The offset is read afresh in each round because the packer moves it,
            // possibly past pages it does not want.
            int64_t n = std::min<int64_t>(4096, kLen - off);
            MemBuf mb;
            memBufDefInit(&mb);
            owed = clientPackMoreRanges(h, body.data() + off, n, &mb);
            // A buffer that was not written to may have no memory behind it, and a std::string
            // must not be given a null pointer.
            out.append(mb.buf ? mb.buf : "", mb.size);
            memBufClean(&mb);
        }
        return out;
    }
};

TEST_F(RangePacker, SingleSpecAcrossAPageBoundary)
{
    // The range has 96 bytes before offset 4096 and 104 from there on, so the first page, which
    // starts at 0, cannot hold all of it.
    clientHttpRequest *h = ranged("bytes=4000-4199");
    int pages;
    std::string out = pack(h, &pages);
    EXPECT_EQ(out, body.substr(4000, 200));
    EXPECT_EQ(pages, 2);
    h->entry = nullptr;
}

TEST_F(RangePacker, SpecLaterInTheObjectSkipsUnwantedPages)
{
    // Going through the pages in turn would take three, at 0, 4096 and 8192. With the jump, the
    // second call gets the 1000 bytes from 9000 to the end and takes 10 of them.
    clientHttpRequest *h = ranged("bytes=9000-9009");
    int pages;
    std::string out = pack(h, &pages);
    EXPECT_EQ(out, body.substr(9000, 10));
    // the first call jumps the copy offset to the spec
    EXPECT_EQ(pages, 2);
    h->entry = nullptr;
}

TEST_F(RangePacker, MultipartBodyMatchesItsContentLength)
{
    // The first range is exactly 4096 bytes long but starts at 10, so it runs over a page
    // boundary. The second lies in the middle of a page, and the third has no end given and must
    // stop at byte 9999.
    clientHttpRequest *h = ranged("bytes=10-4105,5000-5009,9990-");
    int pages;
    std::string out = pack(h, &pages);
    std::string b = h->range_iter.boundary.buf;
    // Spells out a part as it must appear on the wire. The line break belongs to the delimiter and
    // so comes before the first part too. Both ends of a range are included, hence the + 1: 10 to
    // 4105 is 4096 bytes.
    auto part = [&](int from, int to) {
        return "\r\n--" + b + "\r\nContent-Type: text/plain\r\nContent-Range: bytes " + std::to_string(from) +
               "-" + std::to_string(to) + "/10000\r\n\r\n" + body.substr(from, to - from + 1);
    };
    std::string expect = part(10, 4105) + part(5000, 5009) + part(9990, 9999) + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(out, expect);
    // The length is worked out without packing anything, since it has to go into the header before
    // the body is sent. If the two disagreed, the client would wait for missing bytes or take
    // extra ones for the next reply.
    EXPECT_EQ(static_cast<int64_t>(out.size()), clientMRangeCLen(h));
    h->entry = nullptr;
}

// Uses no fixture, as the function works only on the global ratio, the end time and the clock. The
// first 69 failures leave the ratio below 1.0, and the next one starts 300 seconds of hit-only
// mode. The ratio is then set to 0.8, back under the threshold. Both globals are zeroed at the end
// so that other tests do not run in that mode.
TEST(ClientFailureRatio, SeventiethDnsFailureEntersHitOnlyMode)
{
    velko_curtime = kNow;
    request_failure_ratio = 0.0;
    hit_only_mode_until = 0;
    for (int i = 0; i < 69; i++)
        clientCheckFailureRatio(ERR_DNS_FAIL, DIRECT);
    EXPECT_LT(request_failure_ratio, 1.0);
    EXPECT_EQ(hit_only_mode_until, 0);
    clientCheckFailureRatio(ERR_DNS_FAIL, DIRECT);
    EXPECT_EQ(hit_only_mode_until, kNow + 300);
    EXPECT_DOUBLE_EQ(request_failure_ratio, 0.8);
    // requests without a hierarchy code do not count
    clientCheckFailureRatio(ERR_DNS_FAIL, HIER_NONE);
    EXPECT_DOUBLE_EQ(request_failure_ratio, 0.8);
    request_failure_ratio = 0.0;
    hit_only_mode_until = 0;
}

}  // namespace

namespace {

// Feeds request texts to the parser through a connection's input buffer, as if they had been read
// from a client. The connection has no descriptor, only a local address, whose port 3128 is what
// the accelerator uses when vport_mode is on.
struct ParseRequest : ClientSideTest {
    ConnStateData *conn = nullptr;
    char accel_prefix[64] = "http://origin.test:8080";
    char accel_host[32] = "origin.test";
    void SetUp() override
    {
        ClientSideTest::SetUp();
        // A low limit, so that a request with a path of 1100 characters is already too large while
        // it still fits the connection's buffer.
        Config.request_header_max_size = 1024;
        conn = clientConnStateNew(-1);
        conn->me.sin_family = AF_INET;
        conn->me.sin_port = htons(3128);
        inet_aton("192.0.2.7", &conn->me.sin_addr);
    }
    void TearDown() override
    {
        memFreeByType(conn->in.buf, MEM_CLIENT_REQ_BUF);
        cbdataFree(conn);
        // The accelerator settings point at arrays of this fixture and are not reset by the base
        // class, so they are switched off here before the next test.
        Config2.Accel.on = 0;
        Config2.Accel.prefix = nullptr;
        Config.httpd_accel_host = nullptr;
        Config.httpd_accel_uses_host_header = 0;
        vport_mode = 0;
        ClientSideTest::TearDown();
    }
    // Holds copies, since the parser's prefix is freed before parse() returns and the connection's
    // buffer is overwritten by the next call. When no request comes back, as for an incomplete
    // one, the sizes stay 0 and the texts empty.
    struct Result {
        int status;
        method_t method;
        std::string uri, log_uri, prefix;
        size_t req_sz, req_line_sz;
        http_version_t ver;
        int accel;
    };
    Result parse(const std::string &bytes)
    {
        // Strictly less, because a terminating zero is written behind the bytes. They are copied
        // by length, so a request may contain a zero byte itself.
        EXPECT_LT(bytes.size(), conn->in.size);
        memcpy(conn->in.buf, bytes.data(), bytes.size());
        conn->in.offset = static_cast<off_t>(bytes.size());
        conn->in.buf[conn->in.offset] = '\0';
        Result r{};
        char *prefix = nullptr;
        clientHttpRequest *h = parseHttpRequest(conn, &r.method, &r.status, &prefix, &r.req_line_sz);
        if (h) {
            // An invalid request is handed back as well, carrying its error text as URI, so it is
            // released in the same way as a good one.
            made.push_back(h);
            r.uri = h->uri;
            r.log_uri = h->log_uri ? h->log_uri : "";
            r.req_sz = h->req_sz;
            r.ver = h->http_ver;
            r.accel = h->flags.accel;
        }
        if (prefix)
            r.prefix = prefix;
        xfree(prefix);
        return r;
    }
};

// Kept as an array because a std::string made from the literal would end at the zero byte inside
// it. The use below takes sizeof less one, which drops only the zero that ends the literal.
const char kNulRequest[] = "GET http://a.test/ HTTP/1.0\r\nX: a\0b\r\n\r\n";

TEST_F(ParseRequest, OutcomesAndLogTexts)
{
    // The URI is null for the incomplete request, which yields nothing to compare. Some rows
    // differ by very little: "GET" alone is a bad method, but "GET " with a blank lacks its URL.
    // The protocol must be in capitals and set apart by white space, or it counts as missing,
    // while "HTTP/one" is found but has no valid version.
    struct Case {
        std::string bytes;
        int status;
        const char *uri;
    } cases[] = {
        {"GET http://a.test/x HTTP/1.0\r\nHost: a\r\n\r\n", PARSE_OK, "http://a.test/x"},
        {"GET http://a.test/x HTTP/1.0\r\nHost: a\r\n", PARSE_INCOMPLETE, nullptr},
        {"GET http://a.test/x HTTP/1.0\r\n\r\n", PARSE_OK, "http://a.test/x"},  // no header fields
        {"GET http://a.test/x\r\nHost: a\r\n\r\n", PARSE_INVALID, "error:missing-http-ident"},
        {"GET http://a.test/x http/1.0\r\nHost: a\r\n\r\n", PARSE_INVALID, "error:missing-http-ident"},
        {"GET http://a.test/xHTTP/1.0\r\nHost: a\r\n\r\n", PARSE_INVALID, "error:missing-http-ident"},
        {"GET http://a.test/x HTTP/one\r\nHost: a\r\n\r\n", PARSE_INVALID, "error:invalid-http-ident"},
        {"BREW http://a.test/ HTTP/1.0\r\nHost: a\r\n\r\n", PARSE_INVALID, "error:unsupported-request-method"},
        {"GET\r\n\r\n", PARSE_INVALID, "error:invalid-request-method"},
        {"GET \r\nHost: a\r\n\r\n", PARSE_INVALID, "error:missing-url"},
        {std::string(kNulRequest, sizeof(kNulRequest) - 1), PARSE_INVALID, "error:invalid-request"},
        {"GET http://a.test/" + std::string(1100, 'p') + " HTTP/1.0\r\nHost: a\r\n\r\n", PARSE_INVALID,
         "error:request-too-large"},
    };
    for (const auto &c : cases) {
        Result r = parse(c.bytes);
        EXPECT_EQ(r.status, c.status) << c.bytes.substr(0, 60);
        if (c.uri) {
            EXPECT_EQ(r.uri, c.uri) << c.bytes.substr(0, 60);
            // a parsed request's log form waits for its URL's parse
            EXPECT_EQ(r.log_uri, c.status == PARSE_OK ? "" : c.uri);
        }
        if (c.status == PARSE_INVALID) {
            EXPECT_EQ(r.req_sz, c.bytes.size()) << "an invalid request takes the whole buffer";
        }
    }
}

TEST_F(ParseRequest, SizesVersionAndTheLastProtocolToken)
{
    // Only the last protocol token ends the URL, so the first one, "HTTP/1.0b", stays part of the
    // URI and the version is 1.1. The line's size of 41 includes the two blanks at its end but not
    // the line break. The request ends at the empty line, and "BODY" is left out of both the size
    // and the prefix.
    Result r = parse("POST http://a.test/a HTTP/1.0b HTTP/1.1  \r\nContent-Length: 0\r\n\r\nBODY");
    ASSERT_EQ(r.status, PARSE_OK);
    EXPECT_EQ(r.method, METHOD_POST);
    EXPECT_EQ(r.uri, "http://a.test/a HTTP/1.0b");
    EXPECT_EQ(r.ver.major, 1);
    EXPECT_EQ(r.ver.minor, 1);
    EXPECT_EQ(r.req_line_sz, strlen("POST http://a.test/a HTTP/1.0b HTTP/1.1  "));
    EXPECT_EQ(r.req_sz, r.prefix.size());
    EXPECT_EQ(r.prefix.substr(r.req_sz - 4), "\r\n\r\n");
    EXPECT_FALSE(r.accel);
    // the prefix is the request's bytes as they came, the URL's end too
    r = parse("GET  http://a.test/\x01x \t HTTP/1.0\r\nHost: a\r\n\r\n");
    ASSERT_EQ(r.status, PARSE_OK);
    EXPECT_EQ(r.uri, "http://a.test/\x01x");
    EXPECT_EQ(r.prefix, "GET  http://a.test/\x01x \t HTTP/1.0\r\nHost: a\r\n\r\n");
}

TEST_F(ParseRequest, AcceleratorRewrites)
{
    Config2.Accel.on = 1;
    Config2.Accel.prefix = accel_prefix;
    Config.httpd_accel_host = accel_host;
    Config.httpd_accel_port = 8080;
    struct Case {
        int host_header, vport;
        const char *request;
        const char *uri;
    } cases[] = {
        {0, 0, "GET /p?q HTTP/1.0\r\nHost: h.test\r\n\r\n", "http://origin.test:8080/p?q"},
        {1, 0, "GET /p HTTP/1.0\r\nHost: h.test:99\r\n\r\n", "http://h.test:8080/p"},
        {1, 0, "GET /p HTTP/1.0\r\nHost: u@h.test/junk\r\n\r\n", "http://u:8080/p"},
        {1, 1, "GET /p HTTP/1.0\r\nHost: h.test\r\n\r\n", "http://h.test:3128/p"},
        {1, 0, "GET /p HTTP/1.0\r\nAccept: */*\r\n\r\n", "http://origin.test:8080/p"},
        {0, 1, "GET /p HTTP/1.0\r\nHost: h.test\r\n\r\n", "http://origin.test:3128/p"},
        {1, 0, "GET http://abs.test/p HTTP/1.0\r\nHost: h.test\r\n\r\n", "http://abs.test/p"},
        // a port from the Host field is never wrapped into another
        {1, 1, "GET /p HTTP/1.0\r\nHost: h.test:4294967376\r\n\r\n", "http://h.test:65536/p"},
    };
    for (const auto &c : cases) {
        Config.httpd_accel_uses_host_header = c.host_header;
        vport_mode = c.vport;
        Result r = parse(c.request);
        ASSERT_EQ(r.status, PARSE_OK) << c.request;
        EXPECT_EQ(r.uri, c.uri) << c.request;
        // The character after "GET " is a slash only for a bare path, and only those requests are
        // rewritten and marked as accelerated.
        EXPECT_EQ(r.accel, c.request[4] == '/') << c.request;
    }
}

// Accepted connections count as events of the HTTP listener's incoming
// poll, so a busy listener is polled more often, not less.
struct HttpAccept : ClientSideTest {};

TEST_F(HttpAccept, AcceptsLowerTheListenersPollInterval)
{
    // The comm layer is set up once per process, so the flag has to be static for the test to be
    // repeated in the same run.
    static bool comm_ready = false;
    if (!comm_ready)
        commSetup();
    comm_ready = true;
    commSelectSetup();
    updateCurrentTime();
    // The port number stays 0, so the system picks a free one and the test cannot collide with a
    // running server. getsockname below finds out which one it was.
    HttpPortAddress port{};
    port.s.sin_family = AF_INET;
    port.s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Config.Sockaddr.http = &port;
    Config.incoming_http_average = 4;
    Config.request_timeout = 300;
    clientHttpPortsOpen();
    ASSERT_EQ(clientHttpPortCount(), 1);
    int listener = -1;
    for (int fd = 0; fd < fd_table.count; fd++)
        if (fd_table[fd].isOpen() && !strcmp(fd_table[fd].desc, "HTTP Socket"))
            listener = fd;
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(fd_table[listener].handle, (sockaddr *)&a, &len), 0);
    std::vector<int> clients;
    for (int i = 0; i < 8; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A blocking connect on the loopback address completes as soon as the kernel has queued it
        // for the listener. All eight are therefore waiting to be accepted before the poll below
        // runs.
        ASSERT_EQ(connect(c, (sockaddr *)&a, sizeof(a)), 0);
        clients.push_back(c);
    }
    const int before = incoming_http.interval;
    comm_select_http_incoming();
    // The interval moves by the wanted average less the events seen, 4 - 8 = -4. If accepts were
    // not counted as events it would grow instead, and the busy listener would be polled less
    // often.
    EXPECT_EQ(incoming_http.interval, before - 4) << "eight accepts against an average of four";
    // The accepted ends are closed here, while the clients' own ends below were opened past the
    // descriptor table and need a plain close(). The final check that the table is empty holds
    // only if both the accepted connections and the listener are closed.
    for (int fd = 0; fd < fd_table.count; fd++)
        if (fd_table[fd].isOpen() && !strcmp(fd_table[fd].desc, "HTTP Request"))
            comm_close(fd);
    clientHttpPortsClose();
    for (int c : clients)
        close(c);
    Config.Sockaddr.http = nullptr;
    EXPECT_EQ(fd_table.Number_FD, 0);
}

}  // namespace
