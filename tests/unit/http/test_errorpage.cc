// Error pages: page names and custom ids, template loading with the fallback
// directory, token expansion and escaping, the signature, redirect pages and
// writing an error reply into a store entry.
#include "http/errorpage.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "platform/os2port.h"
#include "store/store.h"
#include "tests/unit/manager_page.h"
#include "velko_version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const time_t kNow = 1700000000;

const char kTokens[] = "%B|%c|%e|%E|%F|%f|%g|%H|%h|%I|%i|%L|%M|%m|%P|%p|%R|%U|%u|%w|%z|%%|%Q|END";

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const fs::path &p, const std::string &text)
{
    std::ofstream f(p, std::ios::binary);
    f << text;
}

std::string headerOf(const HttpReply *rep, http_hdr_type id)
{
    const char *v = httpHeaderFirstString(&rep->header, id);
    return v ? v : "";
}

class ErrorPages : public ::testing::Test {
protected:
    static inline fs::path top;
    static inline fs::path pages;
    std::string log;
    std::string saved_cwd;

    static void SetUpTestSuite()
    {
        static bool modules_ready = false;
        if (!modules_ready) {
            memInit();
            cbdataInit();
            eventSetup();
            httpHeaderModuleInit();
            httpReplyModuleInit();
            urlInitialize();
            commSetup();
            modules_ready = true;
        }
        char tmpl[] = "/tmp/velko-errorpage-XXXXXX";
        top = mkdtemp(tmpl);
        pages = top / "pages";
        fs::create_directories(pages);
        fs::create_directories(top / "etc" / "errors");
        for (const auto &f : fs::directory_iterator(fs::path(VELKO_SOURCE_DIR) / "etc" / "errors")) {
            fs::copy_file(f.path(), pages / f.path().filename());
            fs::copy_file(f.path(), top / "etc" / "errors" / f.path().filename());
        }
        writeFile(pages / "TEST_TOKENS", kTokens);
        writeFile(pages / "TEST_VERSION", "<p>%s 100%");
        writeFile(pages / "TEST_SIGNED", "A%SB");
        writeFile(pages / "TEST_CRLF", "<p>one</p>\r\n<p>%s</p>\r\n");
    }
    static void TearDownTestSuite() { fs::remove_all(top); }

    void SetUp() override
    {
        log = (top / "cache.log").string();
        debugResetForTest();
        stderr_debug_level = -1;
        debugLevels[4] = 1;
        debugLogFileOpen(log.c_str());
        velko_curtime = kNow;
        Config.error_directory = xstrdup(pages.c_str());
        Config.err_html_text = xstrdup("<b>note</b>");
        Config.cache_mgr = xstrdup("admin@x.test");
        Config.visible_hostname = xstrdup("proxy.test");
        Config.negative_ttl = 300;
        Config.cache_mem = 8 << 20;
        Config.maximum_object_size = 4096 << 10;
        Config.memory_replacement_policy = nullptr;
        errorPagesClear();
        for (const char *n : {"TEST_TOKENS", "TEST_VERSION", "TEST_SIGNED", "TEST_CRLF"})
            errorPageIdReserve(n);
        errorPagesLoad();
    }

    void TearDown() override
    {
        errorPagesClear();
        for (char **p : {&Config.error_directory, &Config.err_html_text, &Config.cache_mgr, &Config.visible_hostname}) {
            xfreeNullSafe(*p);
            *p = nullptr;
        }
        debugResetForTest();
        unlink(log.c_str());
    }

    std::string logText()
    {
        fflush(debugLogStream());
        return slurp(log);
    }

    static std::string expand(ErrorState *err)
    {
        size_t len = 0;
        char *t = errorExpandTemplate(err, &len);
        std::string s(t, len);
        xfreeNullSafe(t);
        return s;
    }

    static request_t *request(const char *url)
    {
        std::string u = url;
        request_t *r = urlParse(METHOD_GET, u.data());
        if (!r)
            return nullptr;
        r->http_ver.major = 1;
        r->http_ver.minor = 0;
        return requestRetain(r);
    }

    static std::string signatureText()
    {
        return std::string("\n<BR clear=\"all\">\n<HR noshade size=\"1px\">\n<ADDRESS>\nGenerated ") +
               rfc1123DateString(kNow) + " by proxy.test (" + VELKO_VERSION + ")\n</ADDRESS>\n</BODY></HTML>\n";
    }
};

/* ------------------------------------------------------------ names and ids */

TEST_F(ErrorPages, NamesAndCustomIds)
{
    const int tokens = errorPageIdOf("TEST_TOKENS");
    EXPECT_EQ(tokens, ERR_MAX);
    struct Row {
        int id;
        const char *name;
    } rows[] = {
        {ERR_NONE, "ERR_NONE"},           {ERR_ACCESS_DENIED, "ERR_ACCESS_DENIED"},
        {TCP_RESET, "TCP_RESET"},         {ERR_INVALID_RESP, "ERR_INVALID_RESP"},
        {ERR_MAX, "TEST_TOKENS"},         {ERR_MAX + 3, "TEST_CRLF"},
        {ERR_MAX + 4, "ERR_UNKNOWN"},     {-1, "ERR_UNKNOWN"},
        {999, "ERR_UNKNOWN"},
    };
    for (const Row &r : rows)
        EXPECT_STREQ(errorPageNameOf(r.id), r.name) << r.id;

    EXPECT_EQ(errorPageIdReserve("ERR_ACCESS_DENIED"), ERR_ACCESS_DENIED);
    EXPECT_EQ(errorPageIdReserve("TEST_TOKENS"), tokens);
    EXPECT_EQ(error_page_count, ERR_MAX + 4);
    const int url_page = errorPageIdReserve("http://deny.test/?u=%s");
    EXPECT_EQ(url_page, ERR_MAX + 4);
    EXPECT_EQ(error_page_count, ERR_MAX + 5);
    // The name is matched exactly.
    EXPECT_EQ(errorPageIdReserve("err_access_denied"), ERR_MAX + 5);

    errorPagesClear();
    EXPECT_EQ(error_page_count, ERR_MAX);
    EXPECT_STREQ(errorPageNameOf(tokens), "ERR_UNKNOWN");
}

/* ------------------------------------------------------------ expansion */

TEST_F(ErrorPages, TokensWithoutARequest)
{
    ErrorState *err = errorStateCreate(errorPageIdOf("TEST_TOKENS"), 503);
    err->xerrno = 111;
    err->host = xstrdup("origin.test");
    err->dnsserver_msg = xstrdup("No such <name>");
    err->url = xstrdup("http://x.test/<script>alert(1)</script>");
    inet_aton("10.1.2.3", &err->src_addr);
    std::vector<std::string> got = split(expand(err), '|');
    const std::string E = htmlEscapeText((std::string("(111) ") + runtimeErrorText(111)).c_str());
    const std::vector<std::string> want = {
        "[no URL]", "TEST_TOKENS", "111", E, "nothing", "nothing", "", "[unknown host]", "proxy.test",
        "origin.test", "10.1.2.3", "<b>note</b>", "[unkown method]", "[not available]", "[unkown protocol]",
        "[unknown port]", "[no request]", "http://x.test/&lt;script&gt;alert(1)&lt;/script&gt;",
        "http://x.test/&lt;script&gt;alert(1)&lt;/script&gt;", "admin@x.test", "No such &lt;name&gt;", "%", "%Q",
    };
    ASSERT_EQ(got.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[i], want[i]) << "token " << split(kTokens, '|')[i];
    // The template has no %s: the signature follows.
    EXPECT_EQ(got.back(), "END" + signatureText());
    errorStateRelease(err);
}

TEST_F(ErrorPages, TokensWithARequest)
{
    ErrorState *err = errorStateCreate(errorPageIdOf("TEST_TOKENS"), 503);
    err->request = request("http://www.example.com:8080/a?b=<script>");
    ASSERT_NE(err->request, nullptr);
    httpHeaderAddString(&err->request->header, HDR_ACCEPT, "text/<html>");
    err->xerrno = 10060;
    err->ftp.request = xstrdup("RETR x");
    err->ftp.reply = xstrdup("550 <no>");
    wordlistAppend(&err->ftp.server_msg, "line1");
    wordlistAppend(&err->ftp.server_msg, "line2");
    xfreeNullSafe(Config.err_html_text);
    Config.err_html_text = nullptr;

    std::string page = expand(err);
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    std::vector<std::string> got = split(page, '|');
    ASSERT_EQ(got.size(), 24u);
    EXPECT_EQ(got[0], "");  // %B is only for FTP requests
    EXPECT_EQ(got[3], htmlEscapeText(sockErrorText(10060)));
    EXPECT_EQ(got[4], "550 &lt;no&gt;");
    EXPECT_EQ(got[5], "RETR x");
    EXPECT_EQ(got[6], "line1\nline2\n");
    EXPECT_EQ(got[7], "www.example.com");
    EXPECT_EQ(got[11], "[not available]");
    EXPECT_EQ(got[12], "GET");
    EXPECT_EQ(got[14], "http");
    EXPECT_EQ(got[15], "8080");
    EXPECT_EQ(got[16].rfind("GET /a?b=&lt;script&gt; HTTP/1.0\n", 0), 0u) << got[16];
    EXPECT_NE(got[16].find("Accept: text/&lt;html&gt;\r\n"), std::string::npos) << got[16];
    EXPECT_NE(got[17].find("www.example.com:8080/a?b=&lt;script&gt;"), std::string::npos) << got[17];
    EXPECT_NE(got[18].find("www.example.com:8080/a?b=&lt;script&gt;"), std::string::npos) << got[18];
    errorStateRelease(err);
}

TEST_F(ErrorPages, LoginPasswordsStayOffThePage)
{
    ErrorState *err = errorStateCreate(errorPageIdOf("TEST_TOKENS"), 403);
    err->request = request("http://user:secret@www.example.com/x");
    ASSERT_NE(err->request, nullptr);
    std::string page = expand(err);
    EXPECT_EQ(page.find("secret"), std::string::npos) << page;
    EXPECT_NE(page.find("user@www.example.com/x"), std::string::npos) << page;
    errorStateRelease(err);
}

TEST_F(ErrorPages, SignatureRule)
{
    ErrorState *err = errorStateCreate(ERR_ACCESS_DENIED, 403);
    std::string page = expand(err);
    EXPECT_EQ(page.rfind("<!DOCTYPE HTML", 0), 0u);
    ASSERT_GE(page.size(), signatureText().size());
    EXPECT_EQ(page.substr(page.size() - signatureText().size()), signatureText());

    // A template that shows the version gets no automatic signature; a
    // lone "%" at the end stays.
    err->page_id = errorPageIdOf("TEST_VERSION");
    EXPECT_EQ(expand(err), std::string("<p>") + VELKO_VERSION + " 100%");

    // %S places the signature where it stands; without a %s the page still
    // gets its own at the end.
    err->page_id = errorPageIdOf("TEST_SIGNED");
    EXPECT_EQ(expand(err), "A" + signatureText() + "B" + signatureText());

    // The signature page itself shows %S as written.
    err->page_id = ERR_VELKO_SIGNATURE;
    EXPECT_EQ(expand(err), signatureText());
    errorStateRelease(err);
}

TEST_F(ErrorPages, CrlfTemplateIsServedWithLf)
{
    ErrorState *err = errorStateCreate(errorPageIdOf("TEST_CRLF"), 500);
    HttpReply *rep = errorMakeReply(err);
    std::string body(rep->body.mb.buf, (size_t)rep->body.mb.size);
    EXPECT_EQ(body, std::string("<p>one</p>\n<p>") + VELKO_VERSION + "</p>\n");
    EXPECT_EQ(rep->content_length, (int64_t)body.size());
    EXPECT_EQ(rep->sline.status, 500);
    EXPECT_EQ(headerOf(rep, HDR_CONTENT_TYPE), "text/html");
    EXPECT_EQ(headerOf(rep, HDR_X_VELKO_ERROR), "TEST_CRLF 0");
    httpReplyDelete(rep);
    errorStateRelease(err);
}

/* ------------------------------------------------------------ redirect pages */

TEST_F(ErrorPages, DenyInfoUrlPageIsARedirectWithAnEscapedLocation)
{
    const int id = errorPageIdReserve("http://deny.test/blocked?u=%s&r=%s");
    errorPagesLoad();  // a URL page needs no file
    struct Row {
        const char *url;
        const char *location;
    } rows[] = {
        {"http://www.example.com/p?q=1&x=<y>",
         "http://deny.test/blocked?u=http%3a%2f%2fwww.example.com%2fp%3fq%3d1%26x%3d%3cy%3e&r=%s"},
        {"http://user:secret@www.example.com/p",
         "http://deny.test/blocked?u=http%3a%2f%2fuser%40www.example.com%2fp&r=%s"},
        {nullptr, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.url ? r.url : "no request");
        ErrorState *err = errorStateCreate(id, 403);
        if (r.url) {
            err->request = request(r.url);
            ASSERT_NE(err->request, nullptr);
        }
        HttpReply *rep = errorMakeReply(err);
        EXPECT_EQ(rep->sline.status, 302);
        EXPECT_EQ(headerOf(rep, HDR_LOCATION), r.location ? r.location : "");
        EXPECT_EQ(httpHeaderHasId(&rep->header, HDR_LOCATION), r.location ? 1 : 0);
        EXPECT_EQ(headerOf(rep, HDR_X_VELKO_ERROR), "403 Access Denied");
        EXPECT_EQ(headerOf(rep, HDR_CONTENT_TYPE), "text/html");
        EXPECT_EQ(rep->body.mb.size, 0);
        httpReplyDelete(rep);
        errorStateRelease(err);
    }
}

/* ------------------------------------------------------------ loading */

TEST_F(ErrorPages, MissingDirectoryFallsBackToTheDefault)
{
    errorPagesClear();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(top.c_str()), 0);
    for (std::string dir : {std::string("/nonexistent-velko/errors"), std::string(300, 'd')}) {
        SCOPED_TRACE(dir.size());
        xfreeNullSafe(Config.error_directory);
        Config.error_directory = xstrdup(dir.c_str());
        errorPagesLoad();
        ErrorState *err = errorStateCreate(ERR_DNS_FAIL, 503);
        EXPECT_NE(expand(err).find("The server name could not be found"), std::string::npos);
        errorStateRelease(err);
    }
    ASSERT_EQ(chdir(cwd), 0);
    std::string text = logText();
    EXPECT_NE(text.find("errorTryLoadText: '/nonexistent-velko/errors/ERR_READ_TIMEOUT': No such file or directory"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("path too long"), std::string::npos) << text;
}

TEST_F(ErrorPages, EveryFilePageHasAValidTemplate)
{
    for (int id = 1; id < ERR_MAX; id++) {
        if (id == ERR_VELKO_SIGNATURE || id == TCP_RESET)
            continue;
        SCOPED_TRACE(errorPageNameOf(id));
        ErrorState *err = errorStateCreate(id, 500);
        err->url = xstrdup("http://x.test/");
        std::string page = expand(err);
        EXPECT_EQ(page.rfind("<!DOCTYPE HTML", 0), 0u);
        EXPECT_NE(page.find("<TITLE>"), std::string::npos);
        EXPECT_EQ(page.substr(page.size() - 15), "</BODY></HTML>\n");
        EXPECT_EQ(page.find('%'), std::string::npos) << page;  // no token left unexpanded
        errorStateRelease(err);
    }
    ErrorState *err = errorStateCreate(TCP_RESET, 403);
    EXPECT_EQ(expand(err), "reset");
    errorStateRelease(err);
}

/* ------------------------------------------------------------ into the store */

class ErrorPagesStore : public ErrorPages {
protected:
    void SetUp() override
    {
        ErrorPages::SetUp();
        storeInitialize();
        eventFreeMemory();
        store_dirs_rebuilding = 0;
    }
    void TearDown() override
    {
        storeFreeMemory();
        eventFreeMemory();
        for (mem_type t : {MEM_STOREENTRY, MEM_MEMOBJECT, MEM_MEM_NODE, MEM_HTTP_REPLY, MEM_REQUEST_T})
            if (MemPools[t]) {
                EXPECT_EQ(memInUse(t), 0) << memTypeLabel(t);
            }
        ErrorPages::TearDown();
    }
    static StoreEntry *entry(const char *url)
    {
        request_flags f = null_request_flags;
        f.cachable = 1;
        return storeCreateEntry(url, url, f, METHOD_GET);
    }
};

TEST_F(ErrorPagesStore, AppendWritesACompleteNegativeCachedReplyAndRecordsTheErrorType)
{
    const int cbdata_before = cbdataCount;
    StoreEntry *e = entry("http://dns.test/");
    request_t *r = request("http://dns.test/");
    ErrorState *err = errorStateCreate(ERR_DNS_FAIL, 503);
    err->request = requestRetain(r);
    err->dnsserver_msg = xstrdup("Name error");
    EBIT_SET(e->flags, ENTRY_FWD_HDR_WAIT);
    errorStoreAppend(e, err);

    EXPECT_EQ(r->err_type, ERR_DNS_FAIL);
    EXPECT_EQ(cbdataCount, cbdata_before);  // the state was freed
    EXPECT_EQ((int)e->store_status, STORE_OK);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_NEGCACHED));
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT));
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_BAD_LENGTH));
    EXPECT_EQ(e->expires, (int32_t)(kNow + 300));
    EXPECT_EQ(e->mem_obj->reply->sline.status, 503);
    std::string bytes = entryBytes(e);
    EXPECT_EQ(bytes.rfind("HTTP/1.0 503 ", 0), 0u) << bytes;
    EXPECT_NE(bytes.find("X-Velko-Error: ERR_DNS_FAIL 0\r\n"), std::string::npos) << bytes;
    size_t body_at = bytes.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ((int64_t)(bytes.size() - body_at - 4), e->mem_obj->reply->content_length);
    EXPECT_NE(bytes.find("Name error"), std::string::npos);
    EXPECT_EQ(storeUnlockObject(e), 0);
    requestRelease(r);
}

TEST_F(ErrorPagesStore, ResetPageMarksTheRequestAndAbortedEntriesGetNothing)
{
    StoreEntry *e = entry("http://rst.test/");
    request_t *r = request("http://rst.test/");
    ErrorState *err = errorStateCreate(TCP_RESET, 403);
    err->request = requestRetain(r);
    errorStoreAppend(e, err);
    EXPECT_EQ(r->flags.reset_tcp, 1u);
    EXPECT_EQ(r->err_type, TCP_RESET);
    std::string bytes = entryBytes(e);
    EXPECT_EQ(bytes.substr(bytes.size() - 5), "reset");
    storeUnlockObject(e);

    StoreEntry *gone = entry("http://aborted.test/");
    storeAbort(gone);
    const int cbdata_before = cbdataCount;
    errorStoreAppend(gone, errorStateCreate(ERR_READ_ERROR, 502));
    EXPECT_EQ(gone->mem_obj->inmem_hi, 0);
    EXPECT_EQ(cbdataCount, cbdata_before);
    storeUnlockObject(gone);
    requestRelease(r);
}

/* ------------------------------------------------------------ onto a socket */

struct SendResult {
    int calls = 0;
    int fd = -1;
    size_t size = 0;
};

void sendDone(int fd, void *data, size_t size)
{
    SendResult *r = (SendResult *)data;
    r->calls++;
    r->fd = fd;
    r->size = size;
}

class ErrorPagesSend : public ErrorPages {
protected:
    int ours = -1, peer = -1;
    void SetUp() override
    {
        ErrorPages::SetUp();
        commSelectSetup();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        ASSERT_EQ(fd_table.open(&ours, sv[0], FD_SOCKET, "client"), 0);
        peer = sv[1];
    }
    void TearDown() override
    {
        if (ours >= 0 && fd_table[ours].isOpen())
            comm_close(ours);
        close(peer);
        eventFreeMemory();
        ErrorPages::TearDown();
    }
    // Main-loop passes until done() or a minute has passed (a page over a
    // socket pair takes a few passes).
    static bool run(const std::function<bool()> &done)
    {
        const auto t0 = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60))
                return false;
            eventRun();
            comm_select(20);
        }
        return true;
    }
    std::string received()
    {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(peer, buf, sizeof(buf))) > 0)
            s.append(buf, (size_t)n);
        return s;
    }
};

TEST_F(ErrorPagesSend, WritesThePageAndCallsBack)
{
    SendResult result;
    request_t *r = request("http://tunnel.test:443/");
    ErrorState *err = errorStateCreate(ERR_CONNECT_FAIL, 503);
    err->request = requestRetain(r);
    err->xerrno = 10061;
    err->callback = sendDone;
    err->callback_data = &result;
    const int cbdata_before = cbdataCount;
    errorSend(ours, err);
    EXPECT_EQ(r->err_type, ERR_CONNECT_FAIL);
    ASSERT_TRUE(run([&] { return result.calls > 0; }));
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.fd, ours);
    EXPECT_TRUE(fd_table[ours].isOpen());  // the callback decides
    EXPECT_EQ(cbdataCount, cbdata_before - 1);
    std::string bytes = received();
    EXPECT_EQ(result.size, bytes.size());
    EXPECT_EQ(bytes.rfind("HTTP/1.0 503 ", 0), 0u) << bytes;
    EXPECT_NE(bytes.find("X-Velko-Error: ERR_CONNECT_FAIL 10061\r\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("The server could not be reached"), std::string::npos);
    requestRelease(r);
}

TEST_F(ErrorPagesSend, WithoutACallbackTheSocketIsClosed)
{
    errorSend(ours, errorStateCreate(ERR_ACCESS_DENIED, 403));
    ASSERT_TRUE(run([&] { return !fd_table[ours].isOpen(); }));
    std::string bytes = received();
    EXPECT_EQ(bytes.rfind("HTTP/1.0 403 ", 0), 0u) << bytes;
    ours = -1;
}

} // namespace
