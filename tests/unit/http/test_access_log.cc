// Access log: quoting, the two line formats field by field, the file itself.
#include "config/cache_cf.h"
#include "core/codecs.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/access_log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Takes over the string and frees it. A null result shows as "<null>", so it can't be mistaken for
// an empty one.
std::string quoted(char *s)
{
    std::string r = s ? s : "<null>";
    xfree(s);
    return r;
}

// Runs of blanks count as one separator, so column padding vanishes and a field's index doesn't
// depend on its width.
std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// A record for a plain memory hit, with the clock and the log settings pinned. The settings are
// global and some tests change them, so SetUp puts them back before each test.
struct AccessLogTest : testing::Test {
    AccessLogRecord al{};
    void SetUp() override
    {
        Config.emulate_httpd_log = 0;
        Config.log_mime_hdrs = 0;
        Config.log_fqdn = 0;
        current_time.tv_sec = 1000000000;
        current_time.tv_usec = 42000;
        al.url = "http://example.com/x";
        al.http.method = METHOD_GET;
        al.http.code = 200;
        al.http.content_type = "text/html";
        al.http.version.major = 1;
        al.http.version.minor = 0;
        inet_aton("10.0.0.1", &al.cache.caddr);
        al.cache.size = 1234;
        al.cache.code = LOG_TCP_MEM_HIT;
        al.cache.msec = 5;
    }
    // Formats the record as it stands at the call, under the Config of that moment, so a test can
    // change either and call again.
    std::string line()
    {
        char buf[8192];
        accessLogFormatLine(&al, buf, sizeof(buf));
        return buf;
    }
};

TEST(AccessLogQuote, UserNames)
{
    // The percent sign is escaped as well, so an escape in the log can't be confused with one the
    // user typed. Line ends become a backslash and a letter, while bytes from 0x80 up pass
    // unchanged.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"a b%", "a%20b%25"},
        {"joe", "joe"},
        {"x\ny\rz", "x\\ny\\rz"},
        {"\x7f\x80~!", "%7f%80~!"},
        {"tab\there", "tab%09here"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quoted(logQuoteUserName(c.in)), c.out) << c.in;
    EXPECT_EQ(logQuoteUserName(nullptr), nullptr);
    // An empty name gives null just as a missing one does.
    EXPECT_EQ(logQuoteUserName(""), nullptr);
}

TEST(AccessLogQuote, MimeHeaders)
{
    // Blanks stay, but square brackets are escaped because the log line puts the headers between
    // brackets. The backslash is doubled since line ends are themselves written with one. Unlike
    // in user names, 0xff is escaped here.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"X: [a]\r\n", "X: %5ba%5d\\r\\n"},
        {"a\\b", "a\\\\b"},
        {"100% ^_`", "100%25 ^_`"},
        {"\x01\xff", "%01%ff"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quoted(logQuoteMimeHeaders(c.in)), c.out) << c.in;
    // Missing headers give an empty string, not null as for user names.
    EXPECT_EQ(quoted(logQuoteMimeHeaders(nullptr)), "");
}

TEST_F(AccessLogTest, NativeLineFieldByField)
{
    std::string l = line();
    auto w = words(l);
    ASSERT_EQ(w.size(), 10u) << l;
    // 42000 microseconds are 42 milliseconds, padded to three digits.
    EXPECT_EQ(w[0], "1000000000.042");
    // The time takes 14 characters and a blank follows, so the elapsed column starts at offset 15.
    // The seven characters are its six columns and the next blank.
    EXPECT_EQ(l.substr(15, 7), "     5 ") << "elapsed right-aligned in six columns";
    EXPECT_EQ(w[2], "10.0.0.1");
    EXPECT_EQ(w[3], "TCP_MEM_HIT/200");
    EXPECT_EQ(w[4], "1234");
    EXPECT_EQ(w[5], "GET");
    EXPECT_EQ(w[6], "http://example.com/x");
    EXPECT_EQ(w[7], "-");
    EXPECT_EQ(w[8], "NONE/-");
    EXPECT_EQ(w[9], "text/html");
}

TEST_F(AccessLogTest, NativeLineNumbersPadAndCutAsPrintfWould)
{
    // Rows go past the column widths and the int range. 999999 microseconds are cut to 999, not
    // rounded; 1234567 milliseconds widen the six-column field; a code of -3 prints as -03;
    // 123456789012 seconds narrow to -1097262572 with a 32-bit int.
    struct Case {
        long sec, usec;
        int msec, code;
        int64_t size;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {5, 999999, 999999, 5, 1},
        {1700000000, 1000, 1234567, 200, 1099511627776LL},
        {123456789012L, 5000, -1, 1000, 4096},
        {-1, 7000, -12345678, -3, 0},
        {-1, 7000, 42, 99, 7},  // the same second again: its kept text
        {2147483647, 999000, 2147483647, -2147483647 - 1, 4294967295LL},
    };
    for (const Case &c : cases) {
        current_time.tv_sec = c.sec;
        current_time.tv_usec = c.usec;
        al.cache.msec = c.msec;
        al.http.code = c.code;
        al.cache.size = c.size;
        char want[256];
        // The printf format is the reference: the line must equal it byte for byte, with seconds
        // narrowed to int and the size taken as unsigned long.
        snprintf(want, sizeof(want), "%9d.%03d %6d 10.0.0.1 TCP_MEM_HIT/%03d %lu GET http://example.com/x - NONE/- text/html",
                 static_cast<int>(c.sec), static_cast<int>(c.usec / 1000), c.msec, c.code,
                 static_cast<unsigned long>(c.size));
        EXPECT_EQ(line(), want);
        // a short buffer keeps the line's start, NUL-terminated, wherever
        // the cut falls
        for (size_t size = 1; size <= 40; size++) {
            // As large as the biggest size tried, and each expected line is longer than that, so
            // the cut happens on every round.
            char small[40];
            const int n = accessLogFormatLine(&al, small, size);
            // The result is the number of characters stored, not the length the whole line would
            // have had, as snprintf would report.
            EXPECT_EQ(n, static_cast<int>(size - 1));
            EXPECT_EQ(std::string(small), std::string(want, size - 1)) << size;
        }
    }
}

TEST_F(AccessLogTest, NativeLineClientAddressInEveryDigitCount)
{
    // Between them the addresses hold octets of one, two and three digits, including both ends of
    // the range.
    for (const char *addr : {"0.0.0.0", "255.255.255.255", "10.100.9.199", "1.20.255.0"}) {
        inet_aton(addr, &al.cache.caddr);
        EXPECT_EQ(words(line())[2], addr);
    }
}

TEST_F(AccessLogTest, NativeLineUserHierarchyAndDefaults)
{
    al.cache.rfc931 = "ident";
    al.cache.authuser = "a b";
    // A null URL and an empty content type both print as a dash. If either printed nothing, the
    // line would lose a word and the later fields would move up.
    al.url = nullptr;
    al.http.content_type = "";
    al.http.code = 7;
    hierarchyNoteSet(&al.hier, FIRST_PARENT_MISS, "parent.example");
    // A ping timeout puts TIMEOUT_ in front of the hierarchy text.
    al.hier.ping.timedout = 1;
    auto w = words(line());
    ASSERT_EQ(w.size(), 10u);
    EXPECT_EQ(w[3], "TCP_MEM_HIT/007");
    EXPECT_EQ(w[6], "-");
    EXPECT_EQ(w[7], "a%20b") << "authenticated name wins over ident";
    EXPECT_EQ(w[8], "TIMEOUT_FIRST_PARENT_MISS/parent.example");
    EXPECT_EQ(w[9], "-");
    al.cache.authuser = nullptr;
    EXPECT_EQ(words(line())[7], "ident");
}

TEST_F(AccessLogTest, IcpOpcodeNameReplacesMethod)
{
    // A nonzero opcode marks the record as ICP, and its name then takes the method's column
    // although METHOD_GET is still set.
    al.icp.opcode = 1;
    al.cache.code = LOG_UDP_HIT;
    auto w = words(line());
    EXPECT_EQ(w[5], accessLogIcpOpcodeName(1));
    EXPECT_EQ(w[3], "UDP_HIT/200");
}

TEST_F(AccessLogTest, CommonLine)
{
    Config.emulate_httpd_log = 1;
    al.cache.rfc931 = "id";
    al.hier.code = DIRECT;
    std::string l = line();
    // The date comes from logTimeString itself, so this pins where it stands in the line and
    // leaves its format alone.
    std::string expect = std::string("10.0.0.1 id - [") + logTimeString(1000000000) +
                         "] \"GET http://example.com/x HTTP/1.0\" 200 1234 TCP_MEM_HIT:DIRECT";
    EXPECT_EQ(l, expect);
}

TEST_F(AccessLogTest, UrlFieldNeverSplitsNorEndsTheQuotes)
{
    // An escape already in the URL, such as %41, is left as it is, and so are bytes from 0x80 up.
    // The literal with \x7f is split in two because a hex escape would otherwise take in the b
    // that follows.
    struct Case {
        const char *url;
        const char *logged;
    } cases[] = {
        {"http://a b@example.com/x", "http://a%20b@example.com/x"},
        {"http://example.com/a \"b\" c", "http://example.com/a%20%22b%22%20c"},
        {"http://example.com/t\tab%41", "http://example.com/t%09ab%41"},
        {"http://example.com/plain", "http://example.com/plain"},
        // one odd byte at the first, a middle and the last place
        {"\"http://example.com/", "%22http://example.com/"},
        {"http://example.com/a\x7f" "b", "http://example.com/a%7fb"},
        {"http://example.com/last ", "http://example.com/last%20"},
        {"http://example.com/\x80\xff!~", "http://example.com/\x80\xff!~"},
    };
    for (const Case &c : cases) {
        al.url = c.url;
        Config.emulate_httpd_log = 0;
        std::vector<std::string> w = words(line());
        // A blank left unescaped would add an eleventh word here.
        ASSERT_EQ(w.size(), 10u) << c.url;
        EXPECT_EQ(w[6], c.logged);
        Config.emulate_httpd_log = 1;
        const std::string common = line();
        EXPECT_NE(common.find(std::string("\"GET ") + c.logged + " HTTP/1.0\""), std::string::npos) << common;
    }
}

// One byte of each kind at every place of URLs of a few lengths: it is
// escaped exactly when it is a blank or below, DEL or a double quote (a
// line end as backslash and letter), wherever it falls among the bytes the
// URL is looked at in.
TEST_F(AccessLogTest, UrlFieldEscapesEachOddByteWhereverItIs)
{
    // Values on both sides of each limit: 0x1F, 0x20 and 0x21 around the blank, 0x22 and 0x23 for
    // the quote, 0x7E to 0x80 around DEL.
    const unsigned char kinds[] = {0x01, 0x0A, 0x0D, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x7E, 0x7F, 0x80, 0xA0, 0xA1, 0xFF};
    // The lengths lie at and next to multiples of eight, with 1 as the shortest, so an odd byte
    // also falls just before and just after such a boundary.
    for (size_t len : {1, 7, 8, 9, 16, 17, 23}) {
        for (unsigned char k : kinds) {
            for (size_t at = 0; at < len; at++) {
                std::string url(len, 'u');
                url[at] = static_cast<char>(k);
                std::string logged;
                // Works out the expected text one byte at a time, independently of the code under
                // test.
                for (unsigned char c : url) {
                    if (c > 0x20 && c != 0x7F && c != '"') {
                        logged += static_cast<char>(c);
                    } else if (c == '\n' || c == '\r') {
                        logged += c == '\n' ? "\\n" : "\\r";
                    } else {
                        char esc[4];
                        snprintf(esc, sizeof(esc), "%%%02x", c);
                        logged += esc;
                    }
                }
                // Only the pointer is stored, so url has to outlive both calls of line() below.
                al.url = url.c_str();
                Config.emulate_httpd_log = 0;
                const std::string native = line();
                // The neighbouring fields are part of the search, so a stray or lost byte at
                // either end of the URL fails as well.
                EXPECT_NE(native.find(" GET " + logged + " - NONE/- "), std::string::npos) << native;
                Config.emulate_httpd_log = 1;
                const std::string common = line();
                EXPECT_NE(common.find("\"GET " + logged + " HTTP/1.0\""), std::string::npos) << common;
            }
        }
    }
}

// Every tag and hierarchy code, the two texts the padded copies come from,
// and a code past either table's end, which prints as its last row.
TEST_F(AccessLogTest, EveryTagAndHierarchyCodeIsPrintedAsItsText)
{
    // Runs one step past both ends of each table. With 19 and 15 as the last rows that makes 22
    // tags by 18 hierarchy codes, 396 lines.
    for (int code = -1; code <= LOG_TYPE_MAX + 1; code++)
        for (int hier = -1; hier <= HIER_MAX + 1; hier++) {
            al.cache.code = code;
            al.hier.code = hier;
            const int c = code < 0 || code > LOG_TYPE_MAX ? LOG_TYPE_MAX : code;
            const int h = hier < 0 || hier > HIER_MAX ? HIER_MAX : hier;
            const std::string l = line();
            EXPECT_NE(l.find(std::string(" 10.0.0.1 ") + log_tags[c] + "/200 1234 GET http://example.com/x - " +
                             hier_strings[h] + "/- text/html"),
                      std::string::npos)
                << l;
        }
}

// Pins numbers as well as texts, since the codes index these tables: a row added to only one side
// would shift the names that follow.
TEST(AccessLogTables, TagsAndHierarchyTexts)
{
    EXPECT_STREQ(log_tags[LOG_TAG_NONE], "NONE");
    EXPECT_STREQ(log_tags[LOG_TCP_DENIED], "TCP_DENIED");
    EXPECT_EQ(LOG_TCP_DENIED, 11);
    EXPECT_STREQ(log_tags[LOG_ICP_QUERY], "ICP_QUERY");
    EXPECT_EQ(LOG_TYPE_MAX, 19);
    EXPECT_STREQ(hier_strings[ANY_PARENT], "ANY_PARENT");
    EXPECT_STREQ(hier_strings[HIER_MAX], "INVALID CODE");
    EXPECT_EQ(HIER_MAX, 15);
}

TEST(AccessLogTables, HierarchyHostIsCut)
{
    HierarchyLogRecord h{};
    std::string longhost(1000, 'h');
    hierarchyNoteSet(&h, DIRECT, longhost.c_str());
    // The copy fills the field up to its last byte, which is kept for the NUL.
    EXPECT_EQ(strlen(h.host), sizeof(h.host) - 1);
}

// Gives each test a directory of its own. mkdtemp writes the final name over the X's in place, so
// dir has to be a writable array.
struct AccessLogFile : AccessLogTest {
    char dir[64] = "/tmp/velko-accesslog-XXXXXX";
    std::string path;
    void SetUp() override
    {
        AccessLogTest::SetUp();
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/access.log";
    }
    void TearDown() override
    {
        // The log is closed before its file is removed, and the file goes before the directory
        // because rmdir takes only an empty one.
        accessLogCloseFile();
        unlink(path.c_str());
        rmdir(dir);
        // The tests set this name with xstrdup, so it is freed here, then nulled so that the next
        // test doesn't meet a dangling pointer.
        xfree(Config.cache_access_log);
        Config.cache_access_log = nullptr;
    }
    std::string contents()
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(AccessLogFile, EachLineReachesTheFileWithHeaders)
{
    Config.cache_access_log = xstrdup(path.c_str());
    Config.log_mime_hdrs = 1;
    accessLogOpen();
    ASSERT_TRUE(accessLogIsOpen());
    char req[] = "Host: a\r\nX: [1]\r\n";
    al.headers.request = req;
    accessLogWrite(&al);
    // Read while the log is still open: the line must be in the file by the time accessLogWrite
    // returns.
    std::string c = contents();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), '\n');
    // Request headers come in the first pair of brackets. The second pair is empty because the
    // record was given no others.
    EXPECT_NE(c.find(" [Host: a\\r\\nX: %5b1%5d\\r\\n] []\n"), std::string::npos) << c;
}

TEST_F(AccessLogFile, NoneInAnyCaseLogsNothing)
{
    Config.cache_access_log = xstrdup("NoNe");
    accessLogOpen();
    EXPECT_FALSE(accessLogIsOpen());
    // With no log open the write must do nothing.
    accessLogWrite(&al);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

}  // namespace
