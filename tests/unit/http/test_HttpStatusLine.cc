/*
 * Checks the status line of a reply in both directions: text parsed into version and status, and
 * version, status and reason packed into text. Tables of cases drive both tests, each row starting
 * from a fresh HttpStatusLine. Where a row is refused, the status is expected to be 600.
 */
#include "http/HttpStatusLine.h"

#include "http_test_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(HttpStatusLine, Parse)
{
    // A status that is no number still parses, as 0, but one too large for an int is refused. A
    // version too large is read as 0 and the line is accepted.
    struct {
        const char *line;
        int ok;
        int major, minor, status;
    } cases[] = {
        {"HTTP/1.1 200 Whatever the server says", 1, 1, 1, 200},
        {"HTTP/1.0 404", 1, 1, 0, 404},
        {"http/1.0 302 Found", 1, 1, 0, 302},
        {"HTTP/1 200 OK", 1, 1, 0, 200}, // version as one number: noted, still parsed
        {"HTTP/2.0 abc", 1, 2, 0, 0},
        {"HTTPS/1.0 200 OK", 0, 0, 0, 600},
        {"ICY 200 OK", 0, 0, 0, 600},
        {"HTTP/x 200", 0, 0, 0, 600},
        {"HTTP/1.0", 0, 1, 0, 600}, // no blank
        {"HTTP/1.0 99999999999 Big", 0, 1, 0, 600},
        {"HTTP/99999999999.0 200", 1, 0, 0, 200},
        {"", 0, 0, 0, 600},
    };
    for (const auto &c : cases) {
        HttpStatusLine sline;
        httpStatusLineInit(&sline);
        EXPECT_EQ(httpStatusLineParse(&sline, c.line, c.line + strlen(c.line)), c.ok) << c.line;
        EXPECT_EQ(sline.status, c.status) << c.line;
        // The version is compared only for accepted lines; in refused rows those two columns are
        // just filler.
        if (c.ok) {
            EXPECT_EQ(sline.version.major, c.major) << c.line;
            EXPECT_EQ(sline.version.minor, c.minor) << c.line;
        }
    }
    // the end bounds the line even when more text follows
    const char *text = "HTTP/1.0 204 No\r\nX: 999";
    HttpStatusLine sline;
    // The first 15 characters are "HTTP/1.0 204 No", so the parser gets neither the line end nor
    // the header after it.
    ASSERT_EQ(httpStatusLineParse(&sline, text, text + 15), 1);
    EXPECT_EQ(sline.status, 204);
}

TEST(HttpStatusLine, PackUsesTheTablePhrase)
{
    // A null reason takes the phrase from the table, or Unknown for a code without one. An empty
    // reason counts as given, so 999 ends in a blank. The status is padded to three columns: 5
    // packs as two blanks and a 5.
    struct {
        int major, minor, status;
        const char *reason;
        const char *packed;
    } cases[] = {
        {1, 1, 200, nullptr, "HTTP/1.1 200 OK\r\n"},
        {1, 0, 407, nullptr, "HTTP/1.0 407 Proxy Authentication Required\r\n"},
        {1, 0, 504, nullptr, "HTTP/1.0 504 Gateway Time-out\r\n"},
        {1, 0, 306, nullptr, "HTTP/1.0 306 Unknown\r\n"},
        {1, 0, 600, nullptr, "HTTP/1.0 600 Unknown\r\n"},
        {1, 0, 5, nullptr, "HTTP/1.0   5 Unknown\r\n"},
        {1, 0, 200, "Fine", "HTTP/1.0 200 Fine\r\n"},
        {0, 0, 0, nullptr, "HTTP/0.0   0 Init\r\n"},
        {12, 3, 1000, "Big", "HTTP/12.3 1000 Big\r\n"},
        {1, 0, 999, "", "HTTP/1.0 999 \r\n"},
    };
    for (const auto &c : cases) {
        HttpStatusLine sline;
        http_version_t v = {c.major, c.minor};
        httpStatusLineSet(&sline, v, c.status, c.reason);
        EXPECT_EQ(http_test::packWith([&](Packer *p) { httpStatusLinePackTo(&sline, p); }), c.packed);
    }
    // a long reason is packed whole
    std::string reason(300, 'r');
    HttpStatusLine longer;
    http_version_t v10 = {1, 0};
    httpStatusLineSet(&longer, v10, 200, reason.c_str());
    EXPECT_EQ(http_test::packWith([&](Packer *p) { httpStatusLinePackTo(&longer, p); }),
              "HTTP/1.0 200 " + reason + "\r\n");
    // a parsed line's own reason is not kept
    const char *line = "HTTP/1.1 200 Whatever";
    HttpStatusLine sline;
    httpStatusLineParse(&sline, line, line + strlen(line));
    // With no reason set, the text follows from the status alone: 200 gives OK, not the Whatever
    // of the parsed line.
    sline.reason = nullptr;
    EXPECT_STREQ(httpStatusLineReason(&sline), "OK");
    EXPECT_STREQ(httpStatusReasonText(415), "Unsupported Media Type");
    EXPECT_STREQ(httpStatusReasonText(414), "Request-URI Too Large");
}

} // namespace
