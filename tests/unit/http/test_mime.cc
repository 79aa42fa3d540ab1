#include "http/mime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(MimeHeadersEnd, FindsTheEmptyLine)
{
    struct {
        const char *text;
        size_t end;
    } cases[] = {
        {"Host\r\n\r\nbody", 8},
        {"Host\r\n", 0},
        {"Host\n\nbody", 6},
        {"A: 1\r\nB: 2\r\n\r\n", 14},
        {"A: 1\nB: 2\r\n\n", 12},    // mixed line ends
        {"\r\nrest", 2},             // an empty line at the start ends at once
        {"\nrest", 1},
        {"A: 1\r\n\rX\r\n\r\n", 12}, // a lone CR at line start is part of a line
        {"A: 1\r\r\n", 0},           // CR CR LF ends only the line
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mimeHeadersEnd(c.text, strlen(c.text)), c.end) << c.text;
    // The length bounds the search even when the block ends later.
    EXPECT_EQ(mimeHeadersEnd("Host\r\n\r\n", 7), 0u);
}

TEST(MimeGetHeader, FindsNamedLines)
{
    const char *hdrs = "Host: example.com\r\n"
                       "content-type:  text/html; charset=x\r\n"
                       "X-Long-Name: other\r\n"
                       "Authorization: Basic QWxh\r\n"
                       "Proxy-Authorization: Digest abc\r\n"
                       "Proxy-Authorization: basic Zm9v\r\n"
                       "\r\n";
    struct {
        const char *name;
        const char *prefix;
        const char *value; // nullptr: none
    } cases[] = {
        {"Content-Type", nullptr, "text/html; charset=x"},
        {"HOST", nullptr, "example.com"},
        {"X-Long", nullptr, nullptr}, // a prefix of a longer name is not it
        {"Missing", nullptr, nullptr},
        {"Authorization", "Basic", "Basic QWxh"},
        {"Authorization", "Bas", nullptr}, // the prefix must end the word
        {"Proxy-Authorization", "Basic", "basic Zm9v"},
        {"Proxy-Authorization", nullptr, "Digest abc"},
    };
    for (const auto &c : cases) {
        const char *got = mime_get_header(hdrs, c.name, c.prefix);
        if (c.value)
            EXPECT_STREQ(got, c.value) << c.name;
        else
            EXPECT_EQ(got, nullptr) << c.name << " gave " << got;
    }
    EXPECT_STREQ(mimeGetHeaderPlain("Host example.org\n\n", "Host"), "example.org");
    EXPECT_EQ(mimeGetHeaderPlain(nullptr, "Host"), nullptr);
    EXPECT_EQ(mimeGetHeaderPlain("\r\n\r\n", "Host"), nullptr);
}

TEST(MimeGetHeader, LongLinesAreCutToTheBuffer)
{
    std::string text = "X-Big: " + std::string(3000, 'v') + "\r\n\r\n";
    const char *got = mimeGetHeaderPlain(text.c_str(), "X-Big");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(strlen(got), 1023u - strlen("X-Big: "));
    std::string name(2000, 'N');
    EXPECT_EQ(mimeGetHeaderPlain((name + ": v\r\n").c_str(), name.c_str()), nullptr);
}
