// The FTP gateway: the control-reply parser, the listing parser and the
// directory-page lines over every listing form, and the control
// conversation against a scripted server on loopback (the proxy side on
// the select pass, the server side plain sockets driven between passes).
#include "server/ftp.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/errorpage.h"
#include "http/url.h"
#include "server/forward.h"
#include "server/pconn.h"
#include "store/stmem.h"
#include "store/store.h"
#include "tests/unit/virtual_clock.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The modules every test here builds on, set up once.
struct FtpEnvironment : ::testing::Environment {
    void SetUp() override
    {
        memInit();
        cbdataInit();
        eventSetup();
        httpHeaderModuleInit();
        httpReplyModuleInit();
        urlInitialize();
        commSetup();
    }
};
::testing::Environment *const ftp_environment = ::testing::AddGlobalTestEnvironment(new FtpEnvironment);

// A null list gives an empty vector, so a reply that is not yet complete compares equal to a case
// with no lines.
std::vector<std::string> lines(const wordlist *w)
{
    std::vector<std::string> out;
    for (; w; w = w->next)
        out.emplace_back(w->key);
    return out;
}

/* ------------------------------------------------------------ control replies */

TEST(FtpControlReply, FinalLineCodeLinesAndBytesUsed)
{
    Config.ftp_telnet_protocol = 1;
    struct Case {
        std::string in;
        int code;
        std::vector<std::string> lines;
        // Bytes up to and including the end of the final line. In the 230 case that is 10 + 12 +
        // 10 = 32, so "150 next" stays in the buffer for the next parse.
        size_t used;
    };
    // Kept apart from the text that follows it, because a hex escape runs on over further hex
    // digits: the d of "dir" would be read as part of the byte.
    const std::string ff2 = "\xff\xff";
    const Case cases[] = {
        {"220 ready\r\n", 220, {"ready"}, 11},
        {"220-Welcome\r\n220-NetWare v4\r\n220 ok\r\n", 220, {"Welcome", "NetWare v4", "ok"}, 37},
        // lines without a number are kept whole; what follows waits
        {"230-line\r\n  indented\r\n230 done\r\n150 next", 230, {"line", "  indented", "done"}, 32},
        {"150 ok\r\n226 done\r\n", 150, {"ok"}, 8},
        {"\r\n\n226 after blank lines\n", 226, {"after blank lines"}, 25},
        {"257 \"" + ff2 + "dir\"\r\n", 257, {"\"\xff" "dir\""}, 13},
        // a number not followed by a blank is no final line
        {"2500 x\r\n250 y\r\n", 250, {"2500 x", "y"}, 15},
        {"220 partial", -1, {}, 0},
        {"220-only a first line\r\n", -1, {}, 0},
        {"", -1, {}, 0},
    };
    for (const Case &c : cases) {
        // Both start at values no case expects, so a result the parser failed to write would show
        // up.
        int code = 0;
        size_t used = 99;
        wordlist *w = ftpParseControlReply(c.in.data(), c.in.size(), &code, &used);
        EXPECT_EQ(code, c.code) << c.in;
        EXPECT_EQ(lines(w), c.lines) << c.in;
        // Without a complete reply there is nothing to consume, so used has no meaning and is not
        // compared.
        if (w) {
            EXPECT_EQ(used, c.used) << c.in;
        }
        wordlistFree(&w);
    }
}

TEST(FtpControlReply, TelnetPairsStayWhenTheProtocolIsOff)
{
    Config.ftp_telnet_protocol = 0;
    const std::string in = "257 \xff\xff\r\n";
    int code;
    size_t used;
    wordlist *w = ftpParseControlReply(in.data(), in.size(), &code, &used);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::string(w->key), "\xff\xff");
    wordlistFree(&w);
    // Config is shared by the tests in this program, so the setting is put back for those that
    // follow.
    Config.ftp_telnet_protocol = 1;
}

/* ------------------------------------------------------------ listing lines */

struct Parsed {
    // The listing's own type letter, or 0 for a bare name list, which says nothing about what a
    // name is. Empty strings here stand for null pointers in the parser's result.
    char type;
    std::string name;
    std::string date;
    long long size;
    std::string link;
};

TEST(FtpListing, EveryFormOfLine)
{
    ftp_flags plain{};
    ftp_flags netware{};
    // With this flag the run of blanks before a name is dropped. Without it just one character
    // after the date is skipped, and further blanks belong to the name.
    netware.skip_whitespace = 1;
    ftp_flags nlst{};
    nlst.tried_nlst = 1;
    // The parser's date is in local time, so the expected text is worked out on the same machine
    // instead of being written down. asctime_r gives 24 characters and a newline; the cut at 24
    // drops the newline.
    const std::string eplf_date = [] {
        time_t t = 825718503;
        char b[64];
        struct tm tm;
        asctime_r(localtime_r(&t, &tm), b);
        b[24] = '\0';
        return std::string(b);
    }();
    struct Case {
        const char *line;
        ftp_flags flags;
        bool parsed;
        Parsed want;
    };
    const Case cases[] = {
        {"-rw-r--r--   1 owner    group        1536 Jan  5 12:34 notes.txt", plain, true,
         {'-', "notes.txt", "Jan  5 12:34", 1536, ""}},
        {"drwxr-xr-x   2 owner    group        4096 Mar 10  2019 My Documents", plain, true,
         {'d', "My Documents", "Mar 10  2019", 4096, ""}},
        {"lrwxrwxrwx   1 root     root            7 Feb  1 09:00 lib -> usr/lib", plain, true,
         {'l', "lib", "Feb  1 09:00", 7, "usr/lib"}},
        // a year written with one blank before the name keeps the name whole
        {"-rw-r--r-- 1 u g 10 Jan 05 2019 file.txt", plain, true, {'-', "file.txt", "Jan 05 2019 ", 10, ""}},
        // exactly one character after the date: a leading blank is the name's
        {"-rw-r--r-- 1 u g 10 Jan  5 12:34  spaced", plain, true, {'-', " spaced", "Jan  5 12:34", 10, ""}},
        {"- [RWCEAFMS] user 1234 Jan 05 12:34    name.txt", netware, true,
         {'-', "name.txt", "Jan 05 12:34", 1234, ""}},
        // a date with no name after it names nothing
        {"-rw-r--r-- 1 u g 10 Jan  5 12:34", plain, false, {}},
        {"04-05-70  09:33PM       <DIR>          Program Files", plain, true,
         {'d', "Program Files", "04-05-70 09:33PM", 0, ""}},
        {"04-05-70  09:33am                 1234 readme.txt", plain, true,
         {'-', "readme.txt", "04-05-70 09:33am", 1234, ""}},
        {"01-02-03  10:00AM     77 my file.txt", plain, true, {'-', "my file.txt", "01-02-03 10:00AM", 77, ""}},
        // a date fact followed by more facts gives no date
        {"+i8388621.48594,m825718503,r,s280,\tdjb.html", plain, true, {'-', "djb.html", "", 280, ""}},
        {"+i8388621.50690,m824255907,/,\tdev", plain, true, {'d', "dev", "", 0, ""}},
        {"+s10,\tx,m825718503", plain, true, {'-', "x", eplf_date, 10, ""}},
        {"+/,m825718503", plain, false, {}},
        {"anything at all", nlst, true, {0, "anything at all", "", 0, ""}},
        {"no form I know", plain, false, {}},
        {"", plain, false, {}},
    };
    for (const Case &c : cases) {
        ftpListParts *p = ftpListParseParts(c.line, c.flags);
        // Compared as a flag first, with ASSERT, because the checks below read through the
        // pointer. Lines expected to fail have nothing to free.
        ASSERT_EQ(p != nullptr, c.parsed) << c.line;
        if (!p)
            continue;
        EXPECT_EQ(p->type, c.want.type) << c.line;
        EXPECT_EQ(std::string(p->name ? p->name : ""), c.want.name) << c.line;
        EXPECT_EQ(std::string(p->date ? p->date : ""), c.want.date) << c.line;
        EXPECT_EQ(p->size, c.want.size) << c.line;
        EXPECT_EQ(std::string(p->link ? p->link : ""), c.want.link) << c.line;
        ftpListPartsFree(&p);
    }
}

// A state with only what the page lines read.
struct PageState {
    // Value-initialised, so flags and pointers start at zero and a case sets just the flags it
    // needs.
    FtpStateData s{};
    PageState() { Config.ftp_list_width = 32; }
    // The text is copied by its recorded size before memBufClean releases the buffer.
    std::string html(const char *line)
    {
        MemBuf mb;
        memBufDefInit(&mb);
        ftpHtmlifyListEntry(line, &s, &mb);
        std::string out(mb.buf, (size_t)mb.size);
        memBufClean(&mb);
        return out;
    }
};

TEST(FtpListing, PageLinesOfEachKind)
{
    struct Case {
        const char *line;
        bool nlst;
        // Dots fill the odd columns up to the list width of 32. "notes.txt" takes columns 0 to 8,
        // so twelve dots follow in columns 9 to 31. Its size of 1536 bytes is shown rounded up, as
        // 2k.
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    };
    const Case cases[] = {
        {"-rw-r--r--   1 owner    group        1536 Jan  5 12:34 notes.txt", false,
         {"<A HREF=\"notes.txt\">", ">notes.txt</A>. . . . . . . . . . . . Jan  5 12:34      2k\n", "ALT=\"[FILE]\""},
         {"type=d"}},
        {"drwxr-xr-x   2 owner    group        4096 Mar 10  2019 My Documents", false,
         {"<A HREF=\"My%20Documents/\">", ">My Documents</A>", "ALT=\"[DIR] \""},
         {"4k"}},
        {"lrwxrwxrwx   1 root     root            7 Feb  1 09:00 lib -> usr/lib", false,
         {"<A HREF=\"lib\">", " -> <A HREF=\"usr/lib\">usr/lib</A>\n", "ALT=\"[LINK]\""},
         {}},
        // every text of the server is escaped, hrefs carry URL escapes
        {"-rw-r--r-- 1 u g 1 Jan  5 12:34 <script>x\".txt", false,
         {"<A HREF=\"%3cscript%3ex%22.txt\">", ">&lt;script&gt;x&quot;.txt</A>"},
         {"<script>"}},
        {"lrwxrwxrwx 1 u g 1 Jan  5 12:34 l -> a\"b&<c>", false,
         {" -> <A HREF=\"a%22b&amp;%3cc%3e\">a&quot;b&amp;&lt;c&gt;</A>"},
         {"<c>"}},
        {"plain name", true,
         {"<A HREF=\"plain%20name\">", " <A HREF=\"plain%20name/;type=d\"><IMG border=\"0\" SRC=\"\" ALT=\"[DIR]\"></A>",
          "ALT=\"[UNKNOWN]\""},
         {}},
        // a 40-character name: 31 of them and ">"
        {"-rw-r--r-- 1 u g 1 Jan  5 12:34 abcdefghijklmnopqrstuvwxyz0123456789ABCD", false,
         {">abcdefghijklmnopqrstuvwxyz01234&gt;</A> Jan  5 12:34"}, {">abcdefghijklmnopqrstuvwxyz012345"}},
        {"unparsed <b>line</b>", false, {"unparsed &lt;b&gt;line&lt;/b&gt;\n"}, {"<A "}},
    };
    for (const Case &c : cases) {
        PageState ps;
        ps.s.flags.tried_nlst = c.nlst;
        std::string out = ps.html(c.line);
        for (const std::string &h : c.has)
            EXPECT_THAT(out, HasSubstr(h)) << c.line;
        for (const std::string &l : c.lacks)
            EXPECT_THAT(out, Not(HasSubstr(l))) << c.line;
    }
    // One state serves all the lines from here on, because listformat_unknown stays with the
    // state. The dot entries and the blank line come first, to show that none of them sets it.
    PageState dots;
    EXPECT_EQ(dots.html("-rw-r--r-- 1 u g 1 Jan  5 12:34 ."), "");
    EXPECT_EQ(dots.html("drwxr-xr-x 1 u g 1 Jan  5 12:34 .."), "");
    EXPECT_FALSE(dots.s.flags.listformat_unknown);
    EXPECT_EQ(dots.html("   "), "   \n");
    EXPECT_FALSE(dots.s.flags.listformat_unknown) << "blank lines are no unknown format";
    dots.html("what is this");
    EXPECT_TRUE(dots.s.flags.listformat_unknown);
}

TEST(FtpListing, DirupLinkByRootAndDotdot)
{
    struct Case {
        // Between them the two flags pick the links. "../" stands alone when neither or both are
        // set, root_dir by itself adds a link to "%2f/", and no_dotdot by itself adds the "Back"
        // link.
        bool no_dotdot, root_dir;
        std::string want;
    };
    const Case cases[] = {
        {false, false, "<A HREF=\"../\">Parent Directory</A> \n"},
        {false, true, "<A HREF=\"%2e%2e/\">Parent Directory</A> (<A HREF=\"%2f/\">Root Directory</A>)\n"},
        {true, false, "<A HREF=\"%2e%2e/\">Parent Directory</A> (<A HREF=\"../\">Back</A>)\n"},
        {true, true, "<A HREF=\"../\">Home Directory</A> \n"},
    };
    for (const Case &c : cases) {
        PageState ps;
        ps.s.flags.no_dotdot = c.no_dotdot;
        ps.s.flags.root_dir = c.root_dir;
        // This marker takes the place of a listing line: the same function that prints entries
        // recognises it and writes the link to the parent.
        std::string out = ps.html("<internal-dirup>");
        EXPECT_THAT(out, HasSubstr("ALT=\"[DIRUP]\""));
        EXPECT_THAT(out, testing::EndsWith(c.want)) << c.no_dotdot << c.root_dir;
    }
}

TEST(FtpListing, DotsAndWidthBounds)
{
    Config.ftp_list_width = 10;
    // Columns 4 to 9 are filled, a dot in each odd one, which gives six characters. A text of
    // exactly 10 needs no fill. One of 11 is too long, so a new line starts with 10 + 3 blanks.
    EXPECT_STREQ(ftpDotsFill(4), " . . .");
    EXPECT_STREQ(ftpDotsFill(10), "");
    EXPECT_STREQ(ftpDotsFill(11), "\n             ");
    // a width past the buffer is held at its largest
    Config.ftp_list_width = 100000;
    // The text is longer than the capped width, so the result is a line feed, 251 blanks for the
    // width and 3 more: 255 characters.
    EXPECT_EQ(strlen(ftpDotsFill(300)), 1u + 251 + 3);
    Config.ftp_list_width = 0;
    // A width of 0 still gives one column, and column 0 is even, so it holds a blank.
    EXPECT_STREQ(ftpDotsFill(0), " ");
    Config.ftp_list_width = 32;
}

TEST(FtpListing, TitleDecoding)
{
    struct Case {
        // Decoding is a single pass: "%%41" becomes "%A" and is not looked at again. Broken
        // escapes stay as written, and so does %00, which would otherwise end the string early.
        const char *in, *out;
    };
    const Case cases[] = {
        {"ftp://h/a%20b/", "ftp://h/a b/"},
        {"ftp://h/%41%42", "ftp://h/AB"},
        {"ftp://h/100%", "ftp://h/100%"},
        {"ftp://h/1%2", "ftp://h/1%2"},
        {"ftp://h/%%41", "ftp://h/%A"},
        {"ftp://h/%zz", "ftp://h/%zz"},
        {"ftp://h/%00x", "ftp://h/%00x"},
    };
    for (const Case &c : cases) {
        char *d = ftpDecodeTitle(c.in);
        EXPECT_STREQ(d, c.out) << c.in;
        // The decoded title is a fresh allocation that belongs to the caller.
        xfree(d);
    }
}

/* ------------------------------------------------------------ the conversation */

// A scripted FTP server: a welcome, then one answer per command line.
struct Server {
    int lsock = -1;
    unsigned short port = 0;
    // Indexed in step with in and out. A closed connection is set to -1 and keeps its place, so
    // the indexes stay valid and conns.size() still tells how many connections were made.
    std::vector<int> conns;
    std::vector<std::string> in;             // bytes received per connection
    std::vector<std::string> out;            // bytes still to send per connection
    std::vector<std::string> commands;       // every command line, all connections
    std::string welcome = "220 scripted\r\n";
    // When this is empty, or returns an empty string, the command is recorded and gets no reply.
    std::function<std::string(const std::string &)> answer;

    Server()
    {
        // Proxy and server share one thread, so accept must return at once when nobody is waiting;
        // a blocking call would stop both sides.
        lsock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(lsock, (sockaddr *)&a, sizeof(a)), 0);
        EXPECT_EQ(listen(lsock, 16), 0);
        // The port was left at 0 for the kernel to choose a free one, so it has to be read back
        // before a test can build a URL with it.
        socklen_t len = sizeof(a);
        getsockname(lsock, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Server()
    {
        for (int c : conns)
            if (c >= 0)
                close(c);
        close(lsock);
    }
    // What the socket does not take now stays queued, and poll() tries it again on later passes.
    // That is how a welcome of 70000 bytes gets through.
    void send(size_t i, const std::string &s)
    {
        out[i] += s;
        flush(i);
    }
    void flush(size_t i)
    {
        while (!out[i].empty() && conns[i] >= 0) {
            // MSG_NOSIGNAL turns a write to a connection the proxy has closed into an error
            // return; otherwise SIGPIPE would end the test program.
            ssize_t n = ::send(conns[i], out[i].data(), out[i].size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            out[i].erase(0, (size_t)n);
        }
    }
    // One pass of the server without blocking: take new connections, send what is queued, read
    // what has come and answer the complete lines. pump() calls it between turns of the proxy.
    void poll()
    {
        int c;
        while ((c = accept4(lsock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            conns.push_back(c);
            in.emplace_back();
            out.emplace_back();
            send(conns.size() - 1, welcome);
        }
        char buf[4096];
        for (size_t i = 0; i < conns.size(); i++) {
            if (conns[i] < 0)
                continue;
            flush(i);
            ssize_t n;
            while ((n = recv(conns[i], buf, sizeof(buf), 0)) > 0)
                in[i].append(buf, (size_t)n);
            // Zero means that the proxy closed its end. A negative result just means nothing more
            // to read at the moment, and the lines already received are still handled.
            if (n == 0) {
                close(conns[i]);
                conns[i] = -1;
                continue;
            }
            size_t eol;
            // A command counts once its CRLF is there. Anything after the last one waits in the
            // buffer for a later pass.
            while ((eol = in[i].find("\r\n")) != std::string::npos) {
                std::string cmd = in[i].substr(0, eol);
                in[i].erase(0, eol + 2);
                commands.push_back(cmd);
                std::string reply = answer ? answer(cmd) : "";
                if (!reply.empty())
                    send(i, reply);
            }
        }
    }
    bool sent(const std::string &prefix) const
    {
        for (const std::string &c : commands)
            if (c.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }
};

// A passive data port the kernel accepts connections on; nothing is sent.
struct DataListener {
    int lsock = -1;
    int port = 0;
    DataListener()
    {
        lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(lsock, (sockaddr *)&a, sizeof(a)), 0);
        EXPECT_EQ(listen(lsock, 4), 0);
        socklen_t len = sizeof(a);
        getsockname(lsock, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~DataListener() { close(lsock); }
    std::string pasvReply() const
    {
        char pasv[128];
        // PASV gives the port as two bytes, high byte first. Port 50000 is sent as 195,80, since
        // 195 * 256 + 80 = 50000.
        snprintf(pasv, sizeof(pasv), "227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n", port >> 8, port & 255);
        return pasv;
    }
};

// Answers a login and TYPE; anything else from the table, else 500.
std::function<std::string(const std::string &)> script(std::map<std::string, std::string> more)
{
    // The table is captured by value because the returned function outlives the parameter. A
    // command without a blank counts as its own verb.
    return [more](const std::string &cmd) -> std::string {
        std::string verb = cmd.substr(0, cmd.find(' '));
        auto it = more.find(cmd);
        if (it == more.end())
            it = more.find(verb);
        if (it != more.end())
            return it->second;
        if (verb == "USER")
            return "331 password please\r\n";
        if (verb == "PASS")
            return "230 in\r\n";
        if (verb == "TYPE")
            return "200 type set\r\n";
        if (verb == "QUIT")
            return "221 bye\r\n";
        return "500 not scripted\r\n";
    };
}

struct FtpFixture : ::testing::Test {
    void SetUp() override
    {
        debugResetForTest();
        stderr_debug_level = -1;
        commSelectSetup();
        // Timeouts run on a clock the test moves, so a limit of 30 or 240 seconds can pass without
        // waiting for it.
        virtual_clock::start();
        shutting_down = 0;
        Config.cache_mem = 8 << 20;
        Config.maximum_object_size = 4096 << 10;
        Config.minimum_object_size = 0;
        Config.negative_ttl = 0;
        Config.store_avg_object_size = 13;
        Config.store_objects_per_bucket = 20;
        Config.memory_replacement_policy = nullptr;
        Config.forward_timeout = 240;
        Config.connect_timeout = 30;
        Config.read_timeout = 30;
        Config.miss_access = nullptr;
        // Copied to the heap because TearDown frees the three strings; a literal would not survive
        // that.
        Config.error_directory = xstrdup(VELKO_SOURCE_DIR "/etc/errors");
        Config.visible_hostname = xstrdup("proxy.test");
        Config.ftp_user = xstrdup("Velko@");
        Config.ftp_passive = 1;
        Config.ftp_sanitycheck = 1;
        Config.ftp_telnet_protocol = 1;
        Config.ftp_list_width = 32;
        storeInitialize();
        // Comes after storeInitialize, so events queued up to this point are dropped and each test
        // starts with an empty queue.
        eventFreeMemory();
        eventSetup();
        errorPagesLoad();
        pconnSetup();
    }
    void TearDown() override
    {
        // the servers are gone: our side sees them close
        const struct timeval t0 = virtual_clock::now;
        // The Server objects were locals of the test body and are closed by now. Running the loop
        // lets the proxy's handlers finish while the entries and requests they use still exist.
        // The limit is 5000 milliseconds of virtual time.
        while (fd_table.Number_FD > 0 && virtual_clock::msSince(t0) < 5000) {
            updateCurrentTime();
            eventRun();
            if (nreadfds + nwritefds > 0)
                comm_select(10);
            else
                virtual_clock::advance(10);
        }
        pconnFreeMemory();
        // The test's own references go before the store is freed, while storeUnlockObject can
        // still work on a live entry.
        for (StoreEntry *e : entries)
            storeUnlockObject(e);
        entries.clear();
        for (request_t *r : requests)
            requestRelease(r);
        requests.clear();
        storeFreeMemory();
        mem_policy = nullptr;
        eventFreeMemory();
        errorPagesClear();
        xfreeNullSafe(Config.error_directory);
        xfreeNullSafe(Config.visible_hostname);
        xfreeNullSafe(Config.ftp_user);
        // Config outlives the fixture, so no freed pointer may stay in it for the next test.
        Config.error_directory = nullptr;
        Config.visible_hostname = nullptr;
        Config.ftp_user = nullptr;
        // Checked after the kept connections are freed, so a descriptor counted here was not
        // closed by any of the normal ways.
        EXPECT_EQ(fd_table.Number_FD, 0) << "descriptors left open";
        virtual_clock::stop();
        debugResetForTest();
    }

    // Each fetch() leaves one reference here and one in requests. They keep the reply and the
    // error type readable after the transfer has ended, until TearDown lets them go.
    std::vector<StoreEntry *> entries;
    std::vector<request_t *> requests;

    StoreEntry *fetch(Server &s, const std::string &rest, method_t method = METHOD_GET,
                      const std::string &authorization = "")
    {
        std::string url = "ftp://" + rest;
        size_t at = url.find('@');
        std::string hostpart = "127.0.0.1:" + std::to_string(s.port);
        url.insert(at == std::string::npos ? 6 : at + 1, hostpart);
        // urlParse takes a writable C string, hence the copy with its own NUL.
        std::vector<char> u(url.begin(), url.end());
        u.push_back('\0');
        request_t *r = urlParse(method, u.data());
        EXPECT_NE(r, nullptr) << url;
        requestRetain(r);
        r->http_ver = http_version_t{1, 0};
        urlCanonicalOf(r);  // keeps the canonical form in the request
        if (!authorization.empty())
            httpHeaderAddString(&r->header, HDR_AUTHORIZATION, authorization.c_str());
        requests.push_back(r);
        request_flags flags{};
        StoreEntry *e = storeCreateEntry(r->canonical, r->canonical, flags, method);
        entries.push_back(e);
        // Sets the transfer going and returns at once. The conversation itself takes place in
        // pump().
        fwdStart(-1, e, r);
        return e;
    }
    // Takes turns: due events, one select pass for the proxy, one pass of the server, then the
    // test's condition. The limit is in virtual milliseconds, and false means that the condition
    // never came true within it.
    bool pump(Server &s, const std::function<bool()> &done, int ms = 60000)
    {
        const struct timeval t0 = virtual_clock::now;
        while (virtual_clock::msSince(t0) < ms) {
            updateCurrentTime();
            eventRun();
            // With descriptors waiting, select does the work. With none there is nothing to wake
            // it, so the clock is moved by hand and the timed events come due.
            if (nreadfds + nwritefds > 0)
                comm_select(10);
            else
                virtual_clock::advance(10);
            s.poll();
            if (done())
                return true;
        }
        return done();
    }
    // Copies from offset 0 up to inmem_hi, so the start of the object must still be held in
    // memory.
    static std::string text(StoreEntry *e)
    {
        MemObject *m = e->mem_obj;
        std::string s((size_t)m->inmem_hi, '\0');
        memCopy(&m->data, 0, s.data(), s.size());
        return s;
    }
    static int status(StoreEntry *e) { return e->mem_obj->reply->sline.status; }
    static bool complete(StoreEntry *e) { return e->store_status == STORE_OK; }
};

TEST_F(FtpFixture, UserWithoutPasswordIsAskedForCredentialsBeforeAnyCommand)
{
    Server s;
    s.answer = script({});
    StoreEntry *e = fetch(s, "bob@/file");
    ASSERT_TRUE(pump(s, [&] { return complete(e); }));
    EXPECT_EQ(status(e), 401);
    // The realm names both user and port, so a browser keeps the passwords of different accounts
    // and servers apart.
    EXPECT_THAT(text(e), HasSubstr("WWW-Authenticate: Basic realm=\"ftp bob port " + std::to_string(s.port) + "\""));
    EXPECT_TRUE(s.commands.empty());
    // the same user in Basic credentials logs in with their password
    Server s2;
    std::string pass;
    s2.answer = [&](const std::string &cmd) {
        if (cmd.rfind("PASS ", 0) == 0)
            pass = cmd.substr(5);
        // The login is refused on purpose. The 403 shows that the credentials were taken and
        // tried, where missing ones give the 401 seen above.
        return script({{"PASS", "530 no\r\n"}})(cmd);
    };
    StoreEntry *e2 = fetch(s2, "bob@/file", METHOD_GET, "Basic " + std::string(base64Encode("bob:s3cret")));
    ASSERT_TRUE(pump(s2, [&] { return complete(e2); }));
    EXPECT_EQ(pass, "s3cret");
    EXPECT_EQ(status(e2), 403);
}

TEST_F(FtpFixture, LineBreaksInLoginOrPathAreRefusedBeforeAnyCommand)
{
    // The escapes decode to CR, LF and NUL. Sent as they are, "/a%0d%0aDELE%20x" would end one
    // command and begin another, "DELE x", so the request ends with 400 before the login starts.
    const char *urls[] = {"/a%0d%0aDELE%20x", "/a%0Ab", "/a%00b", "us%0der:pw@/f"};
    for (const char *u : urls) {
        Server s;
        s.answer = script({});
        StoreEntry *e = fetch(s, u);
        ASSERT_TRUE(pump(s, [&] { return complete(e); })) << u;
        EXPECT_EQ(status(e), 400) << u;
        EXPECT_TRUE(s.commands.empty()) << u;
    }
    Server s;
    s.answer = script({});
    // The password from the Authorization header reaches the same command line as one from the
    // URL, so it must meet the same check.
    StoreEntry *e = fetch(s, "bob@/f", METHOD_GET, "Basic " + std::string(base64Encode("bob:x\r\nDELE y")));
    ASSERT_TRUE(pump(s, [&] { return complete(e); }));
    EXPECT_EQ(status(e), 400);
    EXPECT_TRUE(s.commands.empty());
}

TEST_F(FtpFixture, RefusedLoginPageHidesThePassword)
{
    Server s;
    s.answer = script({{"PASS", "530 Login incorrect.\r\n"}});
    // The section is turned up to its full level so that the conversation is really logged; in a
    // silent log the missing password would prove nothing.
    debugLevels[9] = 9;
    char logname[] = "/tmp/vk-ftp-log-XXXXXX";
    int lfd = mkstemp(logname);
    ASSERT_GE(lfd, 0);
    close(lfd);
    debugLogFileOpen(logname);
    StoreEntry *e = fetch(s, "alice:T0pSecret@/f");
    ASSERT_TRUE(pump(s, [&] { return complete(e); }));
    // Closed before the file is read, so that all the text has reached it.
    debugLogClose();
    EXPECT_EQ(status(e), 403);
    // The server must get the real password; the replacement concerns the page and the log. The
    // page shows it with HTML escapes, the log as plain text.
    EXPECT_TRUE(s.sent("PASS T0pSecret"));
    std::string page = text(e);
    EXPECT_THAT(page, HasSubstr("PASS &lt;yourpassword&gt;"));
    EXPECT_THAT(page, HasSubstr("Login incorrect."));
    EXPECT_THAT(page, Not(HasSubstr("T0pSecret")));
    FILE *f = fopen(logname, "r");
    std::string log;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0)
        log.append(buf, n);
    if (f)
        fclose(f);
    unlink(logname);
    EXPECT_THAT(log, HasSubstr("PASS <yourpassword>"));
    EXPECT_THAT(log, Not(HasSubstr("T0pSecret")));
}

TEST_F(FtpFixture, LoginAnswersGiveTheirPages)
{
    struct Case {
        const char *welcome;
        std::map<std::string, std::string> more;
        // The same 421 gives different pages: as an answer to USER it means 503, as a welcome it
        // means 502. A 530 to USER is a refusal and gives 403.
        int status;
        int page;
    };
    const Case cases[] = {
        {"220 ok\r\n", {{"USER", "421 too many users\r\n"}}, 503, ERR_FTP_UNAVAILABLE},
        {"220 ok\r\n", {{"USER", "530 go away\r\n"}}, 403, ERR_FTP_FORBIDDEN},
        {"220 ok\r\n", {{"PASS", "500 what\r\n"}}, 502, ERR_FTP_FAILURE},
        {"421 down for maintenance\r\n", {}, 502, ERR_FTP_FAILURE},
    };
    for (const Case &c : cases) {
        Server s;
        s.welcome = c.welcome;
        s.answer = script(c.more);
        StoreEntry *e = fetch(s, "/f");
        ASSERT_TRUE(pump(s, [&] { return complete(e); })) << c.welcome;
        EXPECT_EQ(status(e), c.status) << c.welcome;
        // The error type is left in the request, and the last request in the list is the one just
        // fetched.
        EXPECT_EQ(requests.back()->err_type, c.page) << c.welcome;
        EXPECT_EQ(s.conns.size(), 1u) << "a server that answered is not tried again";
    }
}

TEST_F(FtpFixture, BusyWelcomeWaitsThenTimesOut)
{
    Server s;
    s.welcome = "120 busy, try in a while\r\n";
    s.answer = script({});
    // After the 120 the proxy waits for another reply. A limit of one second ends that wait, and
    // the client gets a 504.
    Config.read_timeout = 1;
    StoreEntry *e = fetch(s, "/f");
    ASSERT_TRUE(pump(s, [&] { return complete(e); }));
    EXPECT_EQ(status(e), 504);
    EXPECT_EQ(requests.back()->err_type, ERR_READ_TIMEOUT);
    EXPECT_TRUE(s.commands.empty()) << "no USER before the real welcome";
    // the real welcome in the same read as the busy one is not missed
    Server s2;
    // Both replies can arrive in a single read. After the first is used up, the rest of the buffer
    // must be parsed at once, since no further bytes will come to trigger it.
    s2.welcome = "120 busy\r\n220 now ready\r\n";
    s2.answer = script({{"PASS", "530 no\r\n"}});
    StoreEntry *e2 = fetch(s2, "/f");
    ASSERT_TRUE(pump(s2, [&] { return complete(e2); }));
    EXPECT_TRUE(s2.sent("USER anonymous"));
    // Without a user in the URL, the login is anonymous and Config.ftp_user serves as the
    // password.
    EXPECT_TRUE(s2.sent("PASS Velko@"));
}

TEST_F(FtpFixture, UnsafePassiveRepliesFallBackToPort)
{
    // Each of these must be turned down without opening a data connection to the address it names,
    // and the proxy goes on with PORT on the same control connection. In the fourth, 999 does not
    // fit in a byte.
    const char *replies[] = {
        "227 Entering Passive Mode (10,1,2,3,200,1)\r\n",   // another host
        "227 Entering Passive Mode (127,0,0,1,0,80)\r\n",   // a privileged port
        "227 Entering Passive Mode (127,0,0,1,0,0)\r\n",    // port 0
        "227 Entering Passive Mode (127,0,0,1,999,1)\r\n",  // no port byte
        "227 Entering Passive Mode 127,0,0,1,200,1\r\n",    // no parenthesis
        "502 no passive here\r\n",
    };
    for (const char *r : replies) {
        Server s;
        // MDTM and SIZE may fail without ending the transfer. The 421 to RETR or CWD then ends it,
        // once PORT has been seen.
        s.answer = script({{"PASV", r}, {"MDTM", "550 no\r\n"}, {"SIZE", "550 no\r\n"}, {"PORT", "200 ok\r\n"},
                           {"RETR", "421 enough\r\n"}, {"CWD", "421 enough\r\n"}});
        StoreEntry *e = fetch(s, "/f.bin");
        ASSERT_TRUE(pump(s, [&] { return complete(e); })) << r;
        EXPECT_TRUE(s.sent("PORT 127,0,0,1,")) << r;
        EXPECT_EQ(s.conns.size(), 1u) << r;
    }
}

TEST_F(FtpFixture, MissingFileInActiveModeTriesDirectoryThenRootPath)
{
    Config.ftp_passive = 0;
    Server s;
    s.answer = script({{"MDTM", "550 no such file\r\n"},
                       {"SIZE", "550 no such file\r\n"},
                       {"PORT", "200 ok\r\n"},
                       {"RETR", "550 Failed to open file.\r\n"},
                       {"CWD pub", "250 ok\r\n"},
                       {"CWD gone.bin", "550 not a directory\r\n"}});
    StoreEntry *e = fetch(s, "/pub/gone.bin");
    ASSERT_TRUE(pump(s, [&] { return complete(e); }));
    EXPECT_EQ(status(e), 404);
    EXPECT_EQ(requests.back()->err_type, ERR_FTP_NOT_FOUND);
    std::vector<std::string> walk;
    // The filter leaves out login, SIZE and PORT, so the list shows just the order in which the
    // path is tried.
    for (const std::string &c : s.commands)
        if (c.rfind("CWD", 0) == 0 || c.rfind("RETR", 0) == 0 || c.rfind("MDTM", 0) == 0)
            walk.push_back(c);
    // The file is asked for inside pub first, then tried as a directory, and at last asked for by
    // its full path. The 404 comes when this last form is refused as well.
    EXPECT_EQ(walk, (std::vector<std::string>{"CWD pub", "MDTM gone.bin", "RETR gone.bin", "CWD gone.bin",
                                              "MDTM /pub/gone.bin", "RETR /pub/gone.bin"}));
    // the page names the first refusal, not the last attempt
    EXPECT_THAT(text(e), HasSubstr("RETR gone.bin"));
}

TEST_F(FtpFixture, RefusedRetrOverPassiveRepeatsTheRequestActively)
{
    Server s;
    // Stays open until the test ends, so the passive connection succeeds and the refusal of RETR
    // is what makes the proxy change its method.
    DataListener data;
    const std::string pasv = data.pasvReply();
    s.answer = script({{"PASV", pasv},
                       {"MDTM", "550 no\r\n"},
                       {"SIZE", "550 no\r\n"},
                       {"PORT", "200 ok\r\n"},
                       {"RETR", "550 Failed to open file.\r\n"},
                       {"CWD", "550 no\r\n"}});
    StoreEntry *e = fetch(s, "/gone.bin");
    ASSERT_TRUE(pump(s, [&] { return complete(e); }));
    EXPECT_EQ(status(e), 404);
    // A new control connection repeats the whole request, this time with PORT. The 404 is given
    // after the active attempt has failed too.
    EXPECT_EQ(s.conns.size(), 2u) << "the second connection uses PORT";
    EXPECT_TRUE(s.sent("PASV"));
    EXPECT_TRUE(s.sent("PORT "));
}

TEST_F(FtpFixture, OverlongControlReplyFailsTheRequest)
{
    Server s;
    s.answer = script({});
    // The welcome has no line end, so the parser keeps asking for more. The limit on a reply's
    // size must stop it, or the buffer would grow for as long as the server sends.
    s.welcome = "220-" + std::string(70000, 'x');
    StoreEntry *e = fetch(s, "/f");
    ASSERT_TRUE(pump(s, [&] { return complete(e); }));
    EXPECT_EQ(status(e), 502);
    EXPECT_EQ(requests.back()->err_type, ERR_FTP_FAILURE);
    EXPECT_TRUE(s.commands.empty());
}

TEST_F(FtpFixture, TelnetByteIsDoubledInCommands)
{
    Server s;
    s.answer = script({{"CWD", "550 no\r\n"}});
    // The escape decodes to one byte, 0xFF, which Telnet reads as the start of a command. Doubling
    // it makes it plain data, the reverse of what the reply parser does with such a pair.
    StoreEntry *e = fetch(s, "/d%ff/");
    ASSERT_TRUE(pump(s, [&] { return complete(e); }));
    EXPECT_TRUE(s.sent("CWD d\xff\xff")) << "a 0xFF byte goes out as two";
}

TEST_F(FtpFixture, PutToAMissingDirectoryCreatesIt)
{
    Server s;
    DataListener data;
    const std::string pasv = data.pasvReply();
    // Lets CWD fail until MKD has been seen, so a 201 can only follow if the proxy creates the
    // directory and then enters it with a second CWD.
    bool made = false;
    s.answer = [&](const std::string &cmd) {
        if (cmd == "MKD newdir") {
            made = true;
            return std::string("257 \"newdir\" created\r\n");
        }
        if (cmd == "CWD newdir")
            return std::string(made ? "250 ok\r\n" : "550 no\r\n");
        return script({{"PASV", pasv}})(cmd);
    };
    StoreEntry *e = fetch(s, "/newdir/", METHOD_PUT);
    ASSERT_TRUE(pump(s, [&] { return complete(e); }));
    EXPECT_EQ(status(e), 201);
    EXPECT_EQ(requests.back()->err_type, ERR_FTP_PUT_CREATED);
    EXPECT_TRUE(made);
}

TEST_F(FtpFixture, ListingLinesSplitAcrossReadsArePrintedOnce)
{
    request_flags flags{};
    StoreEntry *e = storeCreateEntry("ftp://h/x/", "ftp://h/x/", flags, METHOD_GET);
    entries.push_back(e);
    // The parser is run on a state built by hand, without a connection. The test plays the reader:
    // it puts bytes at the offset and moves the offset on.
    FtpStateData st{};
    st.entry = e;
    st.data.size = 64;
    std::vector<char> buf(64);
    // The buffer belongs to the vector, so the state must not be handed to code that would free
    // it.
    st.data.buf = buf.data();
    const std::string part1 = "-rw-r--r-- 1 u g 10 Jan  5 12:34 fir";
    const std::string part2 = "st.txt\r\ntotal 3\r\n";
    memcpy(st.data.buf, part1.data(), part1.size());
    st.data.offset = part1.size();
    ftpParseListing(&st);
    EXPECT_EQ(e->mem_obj->inmem_hi, 0) << "nothing of a partial line";
    // The 36 bytes stay at the front of the buffer, where the 17 of the second part are joined to
    // them. The total of 53 fits in the 64.
    EXPECT_EQ(st.data.offset, part1.size());
    memcpy(st.data.buf + st.data.offset, part2.data(), part2.size());
    st.data.offset += part2.size();
    ftpParseListing(&st);
    EXPECT_EQ(st.data.offset, 0u);
    std::string out = text(e);
    EXPECT_THAT(out, HasSubstr(">first.txt</A>"));
    // The first and last place of the link are the same, so the entry was printed once, although
    // the parser saw its beginning twice.
    EXPECT_EQ(out.find(">first.txt</A>"), out.rfind(">first.txt</A>"));
    EXPECT_THAT(out, Not(HasSubstr("total")));
    // a full buffer without a line end is one line, and the buffer empties
    memset(st.data.buf, 'z', st.data.size);
    // A full buffer leaves no room to read the rest of the line. Waiting for its end would stall
    // the transfer, so the 64 characters are printed as they stand.
    st.data.offset = st.data.size;
    ftpParseListing(&st);
    EXPECT_EQ(st.data.offset, 0u);
    EXPECT_THAT(text(e), HasSubstr(std::string(64, 'z') + "\n"));
}

TEST(FtpUrl, WithRootForErrorPages)
{
    struct Case {
        // The path is placed below "%2f", the server's root. The user stays in the URL, while the
        // password and everything from the question mark on are left out.
        const char *url, *want;
    };
    const Case cases[] = {
        {"ftp://h/pub/f.txt", "ftp://h/%2f/pub/f.txt"},
        {"ftp://bob:pw@h:2121/a?b", "ftp://bob@h:2121/%2f/a"},
        {"ftp://h", "ftp://h/%2f"},
    };
    for (const Case &c : cases) {
        std::string u = c.url;
        request_t *r = urlParse(METHOD_GET, u.data());
        ASSERT_NE(r, nullptr) << c.url;
        requestRetain(r);
        EXPECT_STREQ(ftpUrlWithRoot(r), c.want) << c.url;
        requestRelease(r);
    }
}

}  // namespace
