/*
 * Checks how the end of a header block is found, how one header's value is picked out of a block,
 * and how a table file maps file names to types, encodings, transfer modes and options. The header
 * tests pass text straight to the functions, and one of them compares the result with a simple
 * byte-by-byte scan. The table tests write a small file, load it with mimeInit and then query by
 * name. The loaded table is global state, so the fixture frees it after each test, and a log
 * capture lets the tests check the messages about refused lines.
 */
#include "http/mime.h"

#include "config/cache_cf.h"
#include "tests/unit/http/debug_log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <unistd.h>
#include <string>

TEST(MimeHeadersEnd, FindsTheEmptyLine)
{
    // The result is the offset just past the empty line, or 0 when there is none.
    // "Host\r\n\r\nbody" gives 4 + 2 + 2 = 8, where the body starts.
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

// The end of the header block, found one byte at a time.
size_t bytewiseHeadersEnd(const std::string &text)
{
    // line_start says that the next byte begins a line, and cr_first that the previous byte was a
    // CR that began one. In "A\r\n\r\n" the first LF sets line_start, the second CR sets cr_first,
    // and the last LF returns 5.
    bool line_start = true;
    bool cr_first = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (line_start && c == '\n')
            return i + 1;
        if (cr_first && c == '\n')
            return i + 1;
        // This reads the old line_start, so it has to come before the next assignment. In "\r\r\n"
        // the second CR clears cr_first, so the LF merely ends the line and the result is 0.
        cr_first = line_start && c == '\r';
        line_start = !cr_first && c == '\n';
    }
    return 0;
}

// Every text of up to eight bytes of CR, LF, a letter and a blank, and each
// cut shorter by its length.
TEST(MimeHeadersEnd, AgreesWithAByteWiseScanOnEveryShortText)
{
    const char alphabet[] = {'\r', '\n', 'a', ' '};
    // Lengths 0 to 8 over four bytes make 87381 texts, few enough to try them all.
    for (int len = 0; len <= 8; len++) {
        int combinations = 1;
        for (int i = 0; i < len; i++)
            combinations *= 4;
        // The base-4 digits of k choose the bytes, lowest digit first, so each k gives a different
        // text. With len 2, k = 6 has the digits 2 and 1 and gives "a\n".
        for (int k = 0; k < combinations; k++) {
            std::string text;
            for (int i = 0, rest = k; i < len; i++, rest /= 4)
                text += alphabet[rest % 4];
            // Stops at the first mismatch instead of reporting thousands. PrintToString shows CR
            // and LF as escapes.
            ASSERT_EQ(mimeHeadersEnd(text.data(), text.size()), bytewiseHeadersEnd(text)) << testing::PrintToString(text);
        }
    }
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
    // Names match in either case and blanks before the value are skipped. Without a prefix the
    // first line of that name wins, hence "Digest abc". With "Basic" the search goes past that
    // line to the second one, and the case of the prefix does not matter either.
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
        // The failure message is built only if the check fails, so the else branch never streams a
        // null got.
        if (c.value)
            EXPECT_STREQ(got, c.value) << c.name;
        else
            EXPECT_EQ(got, nullptr) << c.name << " gave " << got;
    }
    // The plain form also accepts a blank in place of the colon.
    EXPECT_STREQ(mimeGetHeaderPlain("Host example.org\n\n", "Host"), "example.org");
    EXPECT_EQ(mimeGetHeaderPlain(nullptr, "Host"), nullptr);
    // An empty line at the start ends the headers, so nothing can be found.
    EXPECT_EQ(mimeGetHeaderPlain("\r\n\r\n", "Host"), nullptr);
}

TEST(MimeGetHeader, LongLinesAreCutToTheBuffer)
{
    // The line is cut to 1023 characters with its name included. "X-Big: " takes 7 of them, which
    // leaves 1016 of the 3000 value characters.
    std::string text = "X-Big: " + std::string(3000, 'v') + "\r\n\r\n";
    const char *got = mimeGetHeaderPlain(text.c_str(), "X-Big");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(strlen(got), 1023u - strlen("X-Big: "));
    // A name longer than a cut line can hold cannot match, even though the header is there.
    std::string name(2000, 'N');
    EXPECT_EQ(mimeGetHeaderPlain((name + ": v\r\n").c_str(), name.c_str()), nullptr);
}

// ---------------------------------------------------------------------------
// The MIME table

namespace {

// Loads a table from a temporary file for each test and captures the log. Tests call table() with
// the file's text and may call it again to replace the table.
struct MimeTable : testing::Test {
    // Has to stay above path: members are initialized in the order of declaration, and path reads
    // log.dir.
    DebugLogCapture log{{25, 1}};
    std::string path = log.dir + "/mime.conf";

    void SetUp() override { Config.short_icon_urls = 0; }
    void TearDown() override
    {
        // The table outlives the fixture object, so without this the next test would start with
        // the lines of this one.
        mimeFreeTable();
        unlink(path.c_str());
    }
    void table(const std::string &text)
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before mimeInit reads it. Binary mode keeps the CR LF line ends as written.
        std::ofstream(path, std::ios::binary) << text;
        mimeInit(path.c_str());
    }
    std::string logText() { return log.text(); }
};

// Icons are "-" here: loading them needs the store, which the end-to-end
// tests have.
const char kTable[] =
    "# comment line\n"
    "\n"
    "\\.gz$     -                  -  x-gzip    image  +download\r\n"
    "\\.tar$    application/x-tar  -  -         image  +download  # trailing comment\n"
    "\\.tgz$    application/x-tar  -  x-gzip    image\n"
    "\\.html?$  text/html          -  -         ascii  +view\n"
    "\\.txt$    text/plain         -  -         TEXT   +view +download\n"
    "\\.bin$    -                  -  -         image\n"
    "\\.png$    image/png          -  -         binary +shiny\n"
    "\\.four$   text/x-four        -  -\n"
    "([bad$     text/x-bad         -  -         ascii\n"
    "^README$   text/plain         -  -         ascii\n"
    ".          application/octet-stream - -   image  +download\n";

TEST_F(MimeTable, NamesToTypesEncodingsModesAndOptions)
{
    // The columns are pattern, type, icon, encoding, transfer mode and options. An earlier line
    // wins over a later one, so the "." pattern, which fits any name that is not empty, has to
    // come last.
    table(kTable);
    // For "a.tar.gz" the .gz line gives the encoding but no type, so the type comes from the name
    // without its suffix, "a.tar". Patterns and mode words ignore case: "readme" fits ^README$,
    // and TEXT means the same as ascii.
    struct Case {
        const char *name;
        const char *type;      // nullptr: none
        const char *encoding;  // nullptr: none
        char mode;
        int view, download;
    } cases[] = {
        {"a.tar.gz", "application/x-tar", "x-gzip", 'I', 0, 1},
        {"a.tgz", "application/x-tar", "x-gzip", 'I', 0, 0},
        {"page.HTML", "text/html", nullptr, 'A', 1, 0},
        {"notes.txt", "text/plain", nullptr, 'A', 1, 1},
        {"readme", "text/plain", nullptr, 'A', 0, 0},
        {"pic.png", "image/png", nullptr, 'I', 0, 0},
        // a compression suffix over a name the table only knows by default
        {"archive.gz", "application/octet-stream", "x-gzip", 'I', 0, 1},
        // a compression suffix with no dot before it
        {"gz", "application/octet-stream", nullptr, 'I', 0, 1},
        // "-" as the type is none, also without an encoding
        {"prog.bin", nullptr, nullptr, 'I', 0, 0},
        // the four-word line was left out: the default line decides
        {"x.four", "application/octet-stream", nullptr, 'I', 0, 1},
        {"unknown.xyz", "application/octet-stream", nullptr, 'I', 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *type = mimeContentTypeFor(c.name);
        // Null is replaced by a word on both sides, so a missing value equals only an expected
        // missing value.
        EXPECT_STREQ(type ? type : "(none)", c.type ? c.type : "(none)");
        const char *enc = mimeContentEncodingFor(c.name);
        EXPECT_STREQ(enc ? enc : "(none)", c.encoding ? c.encoding : "(none)");
        EXPECT_EQ(mimeTransferModeFor(c.name), c.mode);
        EXPECT_EQ(mimeViewOptionFor(c.name), c.view);
        EXPECT_EQ(mimeDownloadOptionFor(c.name), c.download);
        // A "-" in the icon column gives a null icon and an empty URL, not a null one.
        EXPECT_EQ(mimeIconFor(c.name), nullptr);
        EXPECT_STREQ(mimeIconUrlFor(c.name), "");
    }
    const std::string text = logText();
    // A line with four words or a bad pattern is dropped with a message. An unknown option costs
    // only the option: the .png line still gave pic.png its type above.
    EXPECT_NE(text.find("mimeInit: parse error: '\\.four$   text/x-four        -  -'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mimeInit: regcomp error: '([bad$"), std::string::npos) << text;
    EXPECT_NE(text.find("mimeInit: unknown option: '\\.png$    image/png          -  -         binary +shiny' (+shiny)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Loaded Icons.\n"), std::string::npos);
}

TEST_F(MimeTable, WithoutADefaultLineAnUnknownNameHasNothing)
{
    table("\\.txt$ text/plain - - ascii\n");
    EXPECT_EQ(mimeContentTypeFor("a.doc"), nullptr);
    EXPECT_EQ(mimeContentEncodingFor("a.doc"), nullptr);
    // Image is the mode when no line fits, so a file of unknown kind is transferred unaltered.
    EXPECT_EQ(mimeTransferModeFor("a.doc"), 'I');
    EXPECT_EQ(mimeViewOptionFor("a.doc"), 0);
    EXPECT_EQ(mimeDownloadOptionFor("a.doc"), 0);
}

TEST_F(MimeTable, AnUnreadableFileKeepsTheTableAndANewOneReplacesIt)
{
    table("\\.txt$ text/plain - - ascii\n");
    // This file is never created, so opening it fails. The old table must survive that, as it must
    // survive the null path further down.
    mimeInit((path + ".missing").c_str());
    EXPECT_NE(logText().find("mimeInit: " + path + ".missing: No such file or directory\n"), std::string::npos);
    EXPECT_STREQ(mimeContentTypeFor("a.txt"), "text/plain");
    // Writes to the same path again. The load replaces the old lines and does not add to them.
    table("\\.doc$ application/msword - - image\n");
    EXPECT_EQ(mimeContentTypeFor("a.txt"), nullptr) << "the old table is gone";
    EXPECT_STREQ(mimeContentTypeFor("a.doc"), "application/msword");
    mimeInit(nullptr);
    EXPECT_STREQ(mimeContentTypeFor("a.doc"), "application/msword");
}

TEST_F(MimeTable, AnOverlongLineIsRefusedWhole)
{
    // The start of this line would be valid by itself, so the .long type would show up if the line
    // were merely cut at the buffer's end.
    std::string longline = "\\.long$ text/x-long - - ascii " + std::string(5000, 'x') + "\n";
    table(longline + "\\.txt$ text/plain - - ascii\n");
    EXPECT_EQ(mimeContentTypeFor("a.long"), nullptr);
    EXPECT_STREQ(mimeContentTypeFor("a.txt"), "text/plain") << "the next line is read as a line of its own";
}

}  // namespace
