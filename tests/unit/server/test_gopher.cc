// The Gopher gateway's pieces without a server: the request's type and
// selector, and the converter fed the way reads arrive.
#include "server/gopher.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpRequest.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct GopherEnv : testing::Environment {
    void SetUp() override
    {
        memInit();
        Config.visible_hostname = xstrdup("proxy.test");
    }
};
const testing::Environment *const env = testing::AddGlobalTestEnvironment(new GopherEnv);

TEST(GopherParseRequest, TypeAndDecodedSelector)
{
    struct Case {
        const char *path;
        char type;
        const char *selector;
        int ok;
    };
    const Case cases[] = {
        {"", '1', "", 1},
        {"/", '1', "", 1},
        {"/1", '1', "", 1},
        {"/0/docs/a%20b.txt", '0', "/docs/a b.txt", 1},
        {"/7/find?x%3Fy", '7', "/find?x?y", 1},
        {"/0%2fslash", '0', "/slash", 1},
        // the decoded selector goes on a line of its own: line ends refuse it
        {"/0/a%0d%0aQUIT", '0', nullptr, 0},
        {"/0/a%0Ab", '0', nullptr, 0},
        {"/7/s?x%0dy", '7', nullptr, 0},
        // a NUL cannot be sent either; "%2500" is the text "%00"
        {"/0/a%00b", '0', nullptr, 0},
        {"/7/s?x%00", '7', nullptr, 0},
        {"/0/a%2500b", '0', "/a%00b", 1},
    };
    for (const Case &c : cases) {
        request_t *r = requestRetain(requestAllocate(METHOD_GET, PROTO_GOPHER, c.path));
        char type = 0;
        char selector[GOPHER_BUF_SZ];
        EXPECT_EQ(gopherParseRequest(r, &type, selector), c.ok) << c.path;
        EXPECT_EQ(type, c.type) << c.path;
        if (c.selector) {
            EXPECT_STREQ(selector, c.selector) << c.path;
        }
        char type_only = 0;
        EXPECT_EQ(gopherParseRequest(r, &type_only, nullptr), 1) << "the type alone is always there";
        EXPECT_EQ(type_only, c.type);
        requestRelease(r);
    }
}

struct Converter : testing::Test {
    GopherStateData gs{};
    std::vector<char> carry = std::vector<char>(GOPHER_BUF_SZ);

    void SetUp() override { reset(GOPHER_HTML_DIR); }
    void reset(int conversion)
    {
        gs = GopherStateData{};
        gs.conversion = conversion;
        gs.buf = carry.data();
    }
    // The converter's output for data arriving in the given pieces, the
    // page finished as at the end of the reply.
    std::string convert(const std::vector<std::string> &reads, bool finish = true)
    {
        MemBuf out;
        memBufDefInit(&out);
        for (const std::string &r : reads)
            gopherHtmlConvert(&gs, "gopher://host/1/", r.data(), (int)r.size(), &out);
        if (finish)
            gopherHtmlFinish(&gs, &out);
        std::string s(out.buf ? out.buf : "", (size_t)out.size);
        memBufClean(&out);
        return s;
    }
    // Just the lines between "<PRE>" and "</PRE>" of a menu.
    std::string body(const std::vector<std::string> &reads)
    {
        std::string page = convert(reads);
        size_t a = page.find("<PRE>");
        size_t b = page.rfind("</PRE>");
        EXPECT_NE(a, std::string::npos) << page;
        EXPECT_NE(b, std::string::npos) << page;
        return page.substr(a + 5, b - a - 5);
    }
};

TEST_F(Converter, MenuLinesOfEveryKind)
{
    struct Case {
        const char *line;
        const char *html;
    };
    const Case cases[] = {
        {"0About\t/about.txt\thost.example\t70\r\n",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"gopher://host.example:70/0%2fabout.txt\">About</A>\n"},
        {"1Zero port\t/sub dir\thost.example\t0\r\n",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"gopher://host.example/1%2fsub%20dir\">Zero port</A>\n"},
        {"1No port field\t/x\thost.example\n",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"gopher://host.example/1%2fx\">No port field</A>\n"},
        {"8Login\tguest\tbbs.example\t23\r\n",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"telnet://guest@bbs.example:23/\">Login</A>\n"},
        {"TMainframe\t\tibm.example\t0\r\n",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"telnet://ibm.example/\">Mainframe</A>\n"},
        {"8Port 70\tu\th.example\t70\r\n",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"telnet://u@h.example:70/\">Port 70</A>\n"},
        {"hWeb\tGET /a%20b/c d\tweb.example\t80\r\n",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"http://web.example:80/a%20b/c%20d\">Web</A>\n"},
        {"iJust <text> & more\t\terror.host\t1\r\n", "\tJust &lt;text&gt; &amp; more\n"},
        {"9Plus\t/bin\th.example\t70\t+\r\n",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"gopher://h.example:70/9%2fbin\">Plus</A>\n"},
        // nothing the server sends leaves the attribute or becomes markup
        {"\"Quote <b>\t/a\"b\tev\"il\t7\"0\r\n",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"gopher://ev&quot;il:7&quot;0/&quot;%2fa%22b\">Quote &lt;b&gt;</A>\n"},
        {"8Evil\tu\"x\tb\"ad\t2\"3\r\n",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"telnet://u%22x@b%22ad:2&quot;3/\">Evil</A>\n"},
        // skipped: the end mark, and lines without selector or host
        {".\r\n", ""},
        {"0No tabs at all\r\n", ""},
        {"0Name\tselector only\r\n", ""},
        {"\r\n", ""},
    };
    for (const Case &c : cases) {
        reset(GOPHER_HTML_DIR);
        EXPECT_EQ(body({c.line}), c.html) << c.line;
    }
}

TEST_F(Converter, PageFrameAndEmptyAnswers)
{
    std::string page = convert({"0A\t/a\th\t70\r\n"});
    EXPECT_EQ(page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                         "\"http://www.w3.org/TR/html4/loose.dtd\">\n<HTML><HEAD><TITLE>Gopher Menu</TITLE>",
                         0),
              0u)
        << page;
    EXPECT_NE(page.find("</HEAD>\n<BODY><H1>Gopher Menu</H1>\n<PRE>"), std::string::npos);
    EXPECT_NE(page.find("</PRE>\n<HR noshade size=\"1px\">\n<ADDRESS>\nGenerated "), std::string::npos);
    EXPECT_NE(page.find(" by proxy.test (Velko/"), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 25), "</ADDRESS></BODY></HTML>\n");

    for (int conversion : {GOPHER_HTML_DIR, GOPHER_HTML_INDEX_RESULT, GOPHER_HTML_CSO_RESULT}) {
        reset(conversion);
        page = convert({});
        EXPECT_NE(page.find("<TITLE>Server Return Nothing</TITLE>"), std::string::npos) << conversion;
        EXPECT_NE(page.find("<P>The Gopher query resulted in a blank response</P>"), std::string::npos);
        EXPECT_EQ(page.find("<PRE>"), std::string::npos);
    }
}

TEST_F(Converter, SearchAndCsoForms)
{
    reset(GOPHER_HTML_INDEX_PAGE);
    std::string page = convert({""}, false);
    EXPECT_NE(page.find("<TITLE>Gopher Index gopher://host/1/</TITLE>"), std::string::npos) << page;
    EXPECT_NE(page.find("<p>This is a searchable Gopher index. Use the search\nfunction of your browser to enter "
                        "search terms.\n<ISINDEX>\n<HR"),
              std::string::npos);
    EXPECT_TRUE(gs.HTML_header_added);
    reset(GOPHER_HTML_CSO_PAGE);
    page = convert({""}, false);
    EXPECT_NE(page.find("<H1>CSO Search of gopher://host/1/</H1>"), std::string::npos) << page;
    EXPECT_NE(page.find("directory.  Use the search function of your browser to enter\nsearch terms.</P><ISINDEX>"),
              std::string::npos);
}

TEST_F(Converter, CsoResults)
{
    reset(GOPHER_HTML_CSO_RESULT);
    std::string page = convert({"102:There were 2 matches to your request.\r\n-200:1:  name: Ann <A>\r\n"
                                "-200:1: phone: 1234\r\n-200:2:  name: Bob\r\n-501:3: not ok\r\n"
                                "-200:3\r\n501:No matches & more\r\n200:Ok.\r\n"});
    EXPECT_NE(page.find("<TITLE>CSO Search Result</TITLE>"), std::string::npos);
    const std::string want = "<PRE></PRE><HR noshade size=\"1px\"><H2>There were 2 matches to your request.</H2>\n"
                             "<PRE></PRE><HR noshade size=\"1px\"><H2>Record# 1<br><i>  name: Ann &lt;A&gt;</i></H2>\n"
                             "<PRE> phone: 1234\n"
                             "</PRE><HR noshade size=\"1px\"><H2>Record# 2<br><i>  name: Bob</i></H2>\n"
                             "<PRE></PRE><HR noshade size=\"1px\"><H2>No matches &amp; more</H2>\n<PRE></PRE>\n";
    EXPECT_NE(page.find(want), std::string::npos) << page;
    EXPECT_EQ(gs.cso_recno, 2);
}

TEST_F(Converter, LinesSplitAcrossReadsConvertOnce)
{
    const std::string menu = "iHello there\tx\th\t0\r\n0File one\t/one\thost.example\t70\r\n"
                             "1Menu two\t/two\thost.example\t0\r\n8Tel\tu\tt.example\t23\r\n.\r\n";
    reset(GOPHER_HTML_DIR);
    const std::string whole = body({menu});
    ASSERT_NE(whole.find("File one"), std::string::npos);
    for (size_t cut = 1; cut < menu.size(); cut++) {
        reset(GOPHER_HTML_DIR);
        EXPECT_EQ(body({menu.substr(0, cut), menu.substr(cut)}), whole) << "cut at " << cut;
    }
    // byte by byte
    std::vector<std::string> bytes;
    for (char c : menu)
        bytes.emplace_back(1, c);
    reset(GOPHER_HTML_DIR);
    EXPECT_EQ(body(bytes), whole);
    // a last line without its line end is not shown
    reset(GOPHER_HTML_DIR);
    EXPECT_EQ(body({"0Done\t/d\th\t70\r\n0Cut\t/c\th\t7"}).find("Cut"), std::string::npos);
}

TEST_F(Converter, LongLinesAreCutAndLogged)
{
    char tmpl[] = "/tmp/velko-gopher-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string log = dir + "/cache.log";
    debugResetForTest();
    stderr_debug_level = -1;
    debugLevels[10] = 1;
    debugLogFileOpen(log.c_str());

    // a name far longer than the line buffer, in pieces and at once
    const std::string longline = "0" + std::string(10000, 'n') + "\t/sel\thost\t70\r\n";
    const std::string next = "0After\t/after\thost\t70\r\n";
    reset(GOPHER_HTML_DIR);
    std::string out = body({longline.substr(0, 3000), longline.substr(3000, 3000), longline.substr(6000) + next});
    EXPECT_NE(out.find("<A HREF=\"gopher://host:70/0%2fafter\">After</A>"), std::string::npos) << out.substr(0, 200);
    EXPECT_EQ(gs.len, 0);
    reset(GOPHER_HTML_DIR);
    out = body({longline + next});
    EXPECT_NE(out.find(">After</A>"), std::string::npos);

    debugResetForTest();
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("GopherHTML: Buffer overflow. Lost some data on URL: gopher://host/1/"),
              std::string::npos)
        << ss.str();
    unlink(log.c_str());
    rmdir(dir.c_str());
}

}  // namespace
