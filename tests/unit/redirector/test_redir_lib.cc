// The redirector line parser, the log lines and the change check.
#include "helpers/redirector/redir_lib.h"
#include "tests/unit/redirector/kotr_dir.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ParseCase {
    const char *line;
    int result;
    const char *protocol, *host, *decoded, *host_and_path, *client_addr, *client_name, *user, *method;
    int port, numeric;
};

const ParseCase kParseCases[] = {
    // one word: the URL is parsed, but without a method the result is 0
    {"http://www.Example.com/a", 0, "http", "www.example.com", "http://www.example.com/a", "example.com/a", "",
     "", "", "", 0, 0},
    // user part, upper-case host, port, an escaped slash decoded, an escaped
    // blank kept
    {"HTTP://joe:pw@WWW.Example.COM:8080/a%2Fb%20c 10.0.0.1/- - GET", 1, "http", "www.example.com",
     "http://joe:pw@www.example.com:8080/a/b%20c", "example.com/a%2fb%20c", "10.0.0.1", "", "", "GET", 8080, 0},
    // no "://": protocol unknown, host from the word's start
    {"example.com/x 1.2.3.4/host.lan Alice POST", 1, "unknown", "example.com", "example.com/x", "example.com/x",
     "1.2.3.4", "host.lan", "alice", "POST", 0, 0},
    // "www" and a digit before the first dot: dropped from host and path
    {"http://www3.example.org/p 1.2.3.4 - GET", 1, "http", "www3.example.org", "http://www3.example.org/p",
     "example.org/p", "1.2.3.4", "", "", "GET", 0, 0},
    {"ftp://ftp12.example.net/pub 1.2.3.4/- - GET", 1, "ftp", "ftp12.example.net", "ftp://ftp12.example.net/pub",
     "example.net/pub", "1.2.3.4", "", "", "GET", 0, 0},
    // a numeric host; "%41" decodes, a bad escape stays
    {"http://10.1.2.3/%41%zz 1.2.3.4/- - GET", 1, "http", "10.1.2.3", "http://10.1.2.3/A%zz", "10.1.2.3/%41%zz",
     "1.2.3.4", "", "", "GET", 0, 1},
    // no host: 0 whatever follows
    {"http:///path 1.2.3.4/- - GET", 0, "http", "", "http:///path", "/path", "1.2.3.4", "", "", "GET", 0, 0},
    {"   ", 0, "", "", "", "", "", "", "", "", 0, 0},
    // tabs between words, a line end at the end
    {"http://a.b/\t5.6.7.8/-\t-\tHEAD\n", 1, "http", "a.b", "http://a.b/", "a.b/", "5.6.7.8", "", "", "HEAD", 0, 0},
};

TEST(RedirLine, ParseTable)
{
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.line);
        std::string line(c.line);
        RedirRequest *r = new RedirRequest;
        EXPECT_EQ(ParseRequestLine(line.data(), r), c.result);
        if (c.protocol[0] || c.result) {
            EXPECT_STREQ(r->protocol, c.protocol);
            EXPECT_STREQ(r->host, c.host);
            EXPECT_STREQ(r->decoded_url, c.decoded);
            EXPECT_STREQ(r->host_and_path, c.host_and_path);
            EXPECT_STREQ(r->client_addr, c.client_addr);
            EXPECT_STREQ(r->client_name, c.client_name);
            EXPECT_STREQ(r->user, c.user);
            EXPECT_STREQ(r->method, c.method);
            EXPECT_EQ(r->port, c.port);
            EXPECT_EQ(r->numeric_host, c.numeric);
        }
        delete r;
    }
    // the URL as received keeps its case and escapes
    std::string line = "HTTP://A.b/%2F 1.2.3.4/- - GET";
    RedirRequest *r = new RedirRequest;
    ASSERT_EQ(ParseRequestLine(line.data(), r), 1);
    EXPECT_STREQ(r->received_url, "HTTP://A.b/%2F");
    delete r;
}

struct RedirLogTest : KotrDir {
    void SetUp() override
    {
        KotrDir::SetUp();
        sgLogInstance = -1;
        sgLogToStderr = 0;
    }
    void TearDown() override
    {
        sgLogInstance = -1;
        sgLogToStderr = 0;
        KotrDir::TearDown();
    }
};

// "Sun Dec  7 00:31:11 2026": asctime's form, 24 characters.
bool isStamp(const std::string &s)
{
    if (s.size() != 24)
        return false;
    for (size_t i : {3u, 7u, 10u, 19u})
        if (s[i] != ' ')
            return false;
    return s[13] == ':' && s[16] == ':' && isupper((unsigned char)s[0]) && isupper((unsigned char)s[4]) &&
           isdigit((unsigned char)s[9]) && isdigit((unsigned char)s[23]);
}

TEST_F(RedirLogTest, LinesCarryAnAsctimeStampAndTheClientsInstance)
{
    sgLogError("first %d", 1);
    sgLogInstance = 3;
    sgLogError("second");
    const std::string text = slurp("KOTR/kotr.log");
    const size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    const std::string first = text.substr(0, nl), second = text.substr(nl + 1);
    EXPECT_TRUE(isStamp(first.substr(0, 24))) << first;
    EXPECT_EQ(first.substr(24), "  first 1");
    EXPECT_TRUE(isStamp(second.substr(0, 24))) << second;
    EXPECT_EQ(second.substr(24), " [3] second\n");
    // the same file under another name is the same record
    EXPECT_EQ(OpenLogFile("KOTR/kotr.log"), OpenLogFile("./KOTR/kotr.log"));
}

TEST_F(RedirLogTest, ChangeCheckSeesSizeOrTimeAndWaitsItsInterval)
{
    std::ofstream("rules") << "a";
    FileChanged("rules", 0);
    EXPECT_EQ(FileChanged("rules", 0), 0);
    std::ofstream("rules") << "ab";
    EXPECT_EQ(FileChanged("rules", 60000), 0) << "within the interval nothing is looked at";
    EXPECT_EQ(FileChanged("rules", 0), 1);
    EXPECT_EQ(FileChanged("rules", 0), 0);
    // same size, new time
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "rules", times, 0), 0);
    EXPECT_EQ(FileChanged("rules", 0), 1);
    EXPECT_EQ(FileChanged("missing", 0), 0);
}

} // namespace
