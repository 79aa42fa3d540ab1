/*
 * Tests how header text is split into list items, read as numbers, masked for display and filtered
 * by rules. The list tests compare the walk with literal tables and with a slower byte-by-byte
 * splitter, and compare the search for one item with the walk, partly over exhaustive sets of
 * short inputs. The filter tests share a fixture that holds a rule table: a header is parsed,
 * filtered in place and packed again, and the packed text is compared. One of them uses marker
 * pointers in place of access lists; the other lends the table to the global Config and takes it
 * back afterwards.
 */
#include "http/HttpHeaderTools.h"

#include "config/acl.h"
#include "core/cbdata.h"
#include "http/HttpRequest.h"
#include "http_test_env.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using http_test::Header;
using http_test::packHeader;

namespace {

// Runs one whole walk and collects it. A null pos starts the walk, and pos then holds its place,
// so it has to be carried untouched from call to call until the answer is 0.
std::vector<std::string> items(const char *text, char del = ',')
{
    String s = {0, 0, nullptr};
    stringInitFromCStr(&s, text);
    std::vector<std::string> out;
    const char *item = nullptr;
    const char *pos = nullptr;
    int len = 0;
    // An item arrives as a pointer and a length, so it is copied by that length, and before the
    // list is freed.
    while (strListNextItem(&s, del, &item, &len, &pos))
        out.emplace_back(item, (size_t)len);
    stringFree(&s);
    return out;
}

TEST(StrList, ItemsQuotesAndEscapes)
{
    using V = std::vector<std::string>;
    // Items keep their quotes but lose the blanks around them. In the third case the comma inside
    // the quotes does not split, so three items come out and not four. An unclosed quote takes the
    // rest of the list as one item.
    struct {
        const char *list;
        V expect;
    } cases[] = {
        {"a, b ,c", V{"a", "b", "c"}},
        {"  a  ", V{"a"}},
        {"a, \"b,c\", d", V{"a", "\"b,c\"", "d"}},
        {"\"x\\\"y,z\", w", V{"\"x\\\"y,z\"", "w"}},   // backslash keeps the quote literal
        {"\"open, never closed", V{"\"open, never closed"}},
        // an empty item is skipped, never the end of the list
        {"a,,b", V{"a", "b"}},
        {", private", V{"private"}},
        {"max-age=3600, , no-store", V{"max-age=3600", "no-store"}},
        {" , ,\t,x", V{"x"}},
        {"a,", V{"a"}},
        {",", V{}},
        {"", V{}},
        {"   ", V{}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(items(c.list), c.expect) << c.list;
    EXPECT_EQ(items("a;b", ';'), (V{"a", "b"}));
    // A String without a buffer counts as an empty list: the very first call answers 0.
    String none = {0, 0, nullptr};
    const char *item = nullptr, *pos = nullptr;
    int len = 0;
    EXPECT_EQ(strListNextItem(&none, ',', &item, &len, &pos), 0);
}

// Every list of up to four bytes over a small alphabet, asked for words of
// its own letters: the answer is the one a walk over its items gives.
TEST(StrList, ContainsAgreesWithTheItemWalkOnEveryShortList)
{
    // Ten bytes in lists of length 0 to 4 give 1 + 10 + 100 + 1000 + 10000 = 11111 lists, each
    // asked for 13 words under two delimiters.
    const char alphabet[] = {'a', 'B', ' ', '\t', ',', '"', '\\', ';', '\r', '\n'};
    // Some words can match under one delimiter only: "a,b" is a single item when ';' splits, and
    // "a;" when ',' does. Words with a blank at either end never match, since items come out
    // trimmed.
    const char *words[] = {"a", "b", "ab", "A B", "\"a\"", "a,b", ",", ";", "aa", "a ", " a", "a\t", "a;"};
    // The reference answer: an item matches when it has the word's full length and the same
    // letters in either case. Without the length test "a" would also match the item "ab".
    auto walk = [](const String *list, const char *word, char del) {
        const char *item = nullptr, *pos = nullptr;
        int ilen = 0;
        const int wlen = (int)strlen(word);
        while (strListNextItem(list, del, &item, &ilen, &pos))
            if (ilen == wlen && !strncasecmp(item, word, (size_t)wlen))
                return 1;
        return 0;
    };
    std::string text;
    // Checks the current text, then extends it by each byte in turn and calls itself. It is a
    // std::function because a lambda held in auto cannot name itself in its own body.
    std::function<void(size_t)> grow = [&](size_t left) {
        String s = {0, 0, nullptr};
        stringInitFromCStr(&s, text.c_str());
        for (const char *w : words)
            for (char del : {',', ';'})
                EXPECT_EQ(strListContains(&s, w, del), walk(&s, w, del))
                    << "[" << text << "] " << w << " " << del;
        stringFree(&s);
        if (left == 0)
            return;
        for (char c : alphabet) {
            text.push_back(c);
            grow(left - 1);
            // All levels share the one text, so the byte must come off again before the next one
            // is tried.
            text.pop_back();
        }
    };
    // Starts from the empty text, so the empty list is checked too.
    grow(4);
    String none = {0, 0, nullptr};
    EXPECT_EQ(strListContains(&none, "a", ','), 0);
}

// The list walk as it was first written, one byte and one quoting state at
// a time: the walk must split every list as it did.
std::vector<std::string> itemsByState(const std::string &text, char del)
{
    std::vector<std::string> out;
    const char *p = text.c_str();
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            p++;
        const char *item = p;
        int quoted = 0;
        for (; *p; p++) {
            if (quoted) {
                if (*p == '\\') {
                    // A backslash as the last byte has nothing to escape. Stepping over it would
                    // carry p past the terminator, so the scan stops on it.
                    if (!p[1])
                        break;
                    p++;
                } else if (*p == '"') {
                    quoted = 0;
                }
            } else if (*p == '"') {
                // Quotes are tested before the delimiter, so with '"' as the delimiter a quote
                // still opens quoting and nothing is split: a"a stays one item. A backslash is
                // special only inside quotes, so outside them it can be a delimiter.
                quoted = 1;
            } else if (*p == del) {
                break;
            }
        }
        size_t len = (size_t)(p - item);
        // The trim takes no notice of quoting, so an unclosed quote followed by a blank loses the
        // blank as well.
        while (len > 0 && strchr(" \t\r\n", item[len - 1]))
            len--;
        if (len > 0)
            out.emplace_back(item, len);
        // Ends at the terminator, or when the delimiter just passed was the last byte: "a," gives
        // one item and no empty second one.
        if (!*p || !*++p)
            return out;
    }
}

TEST(StrList, EveryShortListSplitsAsByteByByte)
{
    // every list of up to six bytes of these, with each delimiter a caller
    // may configure, quote and backslash included
    const char alphabet[] = {'a', ',', '"', '\\', ' ', ';'};
    for (char del : {',', ';', '"', '\\'}) {
        std::string text;
        std::vector<int> digits;
        for (;;) {
            // ASSERT and not EXPECT: the first difference ends the test instead of reporting
            // thousands of lists.
            ASSERT_EQ(items(text.c_str(), del), itemsByState(text, del)) << text << " by " << del;
            size_t k = 0;
            // digits counts in base 6 with the lowest digit first. A digit at 5 turns to 0 and
            // carries into the next, so {5, 2} becomes {0, 3}.
            while (k < digits.size() && digits[k] == (int)sizeof(alphabet) - 1)
                digits[k++] = 0;
            // The carry ran off the end, so all lists of this length are done and the next length
            // starts with all zeros. The empty list takes this way at once and becomes "a". After
            // length 6 the delimiter is finished, with 55987 lists tried.
            if (k == digits.size()) {
                if (digits.size() == 6)
                    break;
                digits.push_back(0);
            } else {
                digits[k]++;
            }
            text.clear();
            for (int d : digits)
                text += alphabet[d];
        }
    }
}

TEST(StrList, ContainsAppendAndSubstring)
{
    // The first item goes into a String without a buffer and gets no separator; the second is
    // joined with ", ".
    String s = {0, 0, nullptr};
    EXPECT_EQ(strListAppendItem(&s, "keep-alive", ','), 1);
    EXPECT_EQ(strListAppendItem(&s, "Upgrade", ','), 1);
    EXPECT_STREQ(s.buf, "keep-alive, Upgrade");
    EXPECT_TRUE(strListContains(&s, "KEEP-ALIVE", ','));
    EXPECT_TRUE(strListContains(&s, "upgrade", ','));
    // Contains compares whole items, so "keep" is not found, while the substring search below
    // finds "p-al" in the middle of one.
    EXPECT_FALSE(strListContains(&s, "keep", ','));
    EXPECT_TRUE(strListHasSubstring(&s, "p-al", ','));
    EXPECT_FALSE(strListHasSubstring(&s, "close", ','));
    stringFree(&s);

    // a list never outgrows what a String can hold
    std::string big(65530, 'x');
    stringInitFromCStr(&s, big.c_str());
    // The separator takes two bytes: 65530 + 2 + 4 = 65536 is refused and leaves the list as it
    // was, while 65530 + 2 + 2 = 65534 fits.
    EXPECT_EQ(strListAppendItem(&s, "abcd", ','), 0);
    EXPECT_EQ(s.len, 65530);
    EXPECT_EQ(strListAppendItem(&s, "ab", ','), 1);
    EXPECT_EQ(s.len, 65534);
    stringFree(&s);
}

TEST(HeaderNumbers, IntAndSizeTexts)
{
    // Leading digits count and the rest is ignored, so "007x" is 7. A leading blank is refused
    // here, though the size reader below accepts one. Values outside the range of int are refused,
    // not clamped.
    struct {
        const char *text;
        int ok;
        int value;
    } ints[] = {
        {"12", 1, 12}, {"0", 1, 0}, {"007x", 1, 7}, {"-5", 1, -5}, {"abc", 0, -1},
        {"", 0, -1},   {" 0", 0, -1}, {"2147483647", 1, INT_MAX}, {"2147483648", 0, -1}, {"-2147483649", 0, -1},
    };
    for (const auto &c : ints) {
        int v = 99;
        EXPECT_EQ(httpHeaderParseIntText(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // Any 18 digits fit in an int64_t, but 19 may not: 9223372036854775807 is accepted and the
    // next number is refused. The rows with 18 and 19 digits stand on both sides of that length.
    struct {
        const char *text;
        int ok;
        int64_t value;
    } sizes[] = {
        {"5000000000", 1, 5000000000LL},
        {"9223372036854775807", 1, INT64_MAX},
        {"9223372036854775808", 0, 0},
        {"x", 0, 0},
        // plain digits are read directly, anything else as strtoll reads it
        {"0", 1, 0},
        {"1024", 1, 1024},
        {"000000000000000001", 1, 1},
        {"999999999999999999", 1, 999999999999999999LL},
        {"1234567890123456789", 1, 1234567890123456789LL},
        {"0000000000000000000", 1, 0},
        {"12x", 1, 12},
        {" 12", 1, 12},
        {"+7", 1, 7},
        {"-3", 1, -3},
        {"", 0, 0},
    };
    for (const auto &c : sizes) {
        // Starts at 99 so that a failure shows it wrote 0; the int reader's value is not compared
        // after a failure.
        int64_t v = 99;
        EXPECT_EQ(httpHeaderParseSizeText(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(HeaderSecrets, DumpsMaskCredentials)
{
    // A first word with more text after it is kept as the scheme, so "Basic" stays. A lone token
    // may be the secret itself and is masked whole, as a cookie is. Names match in any letter case
    // but only as a whole, so X-Cookie stays readable.
    struct {
        const char *block;
        const char *shown;
    } cases[] = {
        {"Authorization: Basic dXNlcjpwYXNz\r\nHost: a\r\n", "Authorization: Basic ***\r\nHost: a\r\n"},
        {"Proxy-Authorization: Digest username=\"u\", response=\"r\"\n",
         "Proxy-Authorization: Digest ***\n"},
        {"cookie: sid=123; other=4\r\n", "cookie: ***\r\n"},
        {"AUTHORIZATION :  lonetoken\r\n", "AUTHORIZATION : ***\r\n"},
        {"Cookie: a=1\r\n b=2\r\nHost: h\r\n", "Cookie: ***\r\nHost: h\r\n"}, // continuation dropped too
        {"X-Cookie: visible\r\nSet-Cookie: visible\r\n", "X-Cookie: visible\r\nSet-Cookie: visible\r\n"},
        {"no colon here\r\n", "no colon here\r\n"},
        {"Authorization: Basic abc", "Authorization: Basic ***"}, // no line end
    };
    for (const auto &c : cases) {
        // A null end means the text is terminated. The masked block belongs to the caller, who
        // frees it with xfree.
        char *shown = httpHeaderMaskBlock(c.block, nullptr);
        EXPECT_STREQ(shown, c.shown) << c.block;
        xfree(shown);
    }
    const char *prefix = httpHeaderTextPrefix("Authorization: Basic c2VjcmV0\r\n", nullptr);
    EXPECT_EQ(std::string(prefix).find("c2VjcmV0"), std::string::npos);
    std::string long_text(2000, 'a');
    // The prefix is cut: 2000 bytes go in and 511 characters come out.
    EXPECT_EQ(strlen(httpHeaderTextPrefix(long_text.data(), long_text.data() + long_text.size())), 511u);

    // texts that exactly fill the dump's buffer come back whole
    for (size_t n : {2047, 2048, 2049, 4096}) {
        // The name with its colon and blank is 7 bytes and the line end 2, so n - 9 bytes of
        // padding make a block of exactly n.
        const std::string block = "X-Pad: " + std::string(n - 9, 'a') + "\r\n";
        char *shown = httpHeaderMaskBlock(block.data(), block.data() + block.size());
        EXPECT_EQ(shown, block) << n;
        xfree(shown);
    }
    char buf[64];
    // A single value follows the same rule as a block: the scheme stays and the rest is masked,
    // but only for a field that carries credentials.
    EXPECT_STREQ(httpHeaderMaskedValue(HDR_PROXY_AUTHORIZATION, "Basic Zm9v", buf, sizeof(buf)), "Basic ***");
    EXPECT_STREQ(httpHeaderMaskedValue(HDR_HOST, "example", buf, sizeof(buf)), "example");
}

// The header filter over a rule table and a checker standing in for the
// access lists.
struct FilterTest : testing::Test {
    HeaderAccessEntry table[HDR_ENUM_END] = {};
    HeaderAccessEntry named = {};
    // The two lists are only markers, addresses of ints cast to the list type. They may be
    // compared but never dereferenced, so they must not reach the real access check.
    acl_access *const allow_list = reinterpret_cast<acl_access *>(&allow_tag);
    acl_access *const deny_list = reinterpret_cast<acl_access *>(&deny_tag);
    static int allow_tag, deny_tag;
    static acl_access *allowed;

    // Static, to be passed as a plain function, which is why allowed is static too. It answers 0
    // for a null list, so a field without a rule passes only if the filter does not treat that
    // answer as a denial.
    static int check(acl_access *list, request_t *) { return list == allowed; }

    void SetUp() override { allowed = allow_list; }

    // Parses the block anew on each call, so rules add up in the table from step to step while the
    // header starts out unfiltered.
    std::string filter(const std::string &block, HeaderAccessCheck *checker = check)
    {
        Header hdr(hoRequest);
        EXPECT_EQ(hdr.parse(block), 1);
        httpHeaderFilterBy(&hdr.h, nullptr, table, checker);
        std::string packed = packHeader(&hdr.h);
        // The header's running length has to follow each removal and replacement, or it would no
        // longer match the packed size.
        EXPECT_EQ(hdr.h.len, (int)packed.size());
        return packed;
    }
};
int FilterTest::allow_tag, FilterTest::deny_tag;
acl_access *FilterTest::allowed;

TEST_F(FilterTest, DenyReplaceAllowAndNamedRules)
{
    const std::string block = "Host: h\r\nUser-Agent: secret browser\r\nReferer: r\r\nX-Track: 1\r\nX-Other: 2\r\n";
    EXPECT_EQ(filter(block), block); // no rules: everything passes

    table[HDR_USER_AGENT].access_list = deny_list;
    table[HDR_REFERER].access_list = allow_list;
    EXPECT_EQ(filter(block), "Host: h\r\nReferer: r\r\nX-Track: 1\r\nX-Other: 2\r\n");

    char replacement[] = "Mozilla/5.0 (generic)";
    // With a replacement set, a denied field is not removed: it keeps its place and gets the new
    // value.
    table[HDR_USER_AGENT].replacement = replacement;
    EXPECT_EQ(filter(block), "Host: h\r\nUser-Agent: Mozilla/5.0 (generic)\r\nReferer: r\r\nX-Track: 1\r\nX-Other: 2\r\n");

    // a named rule matches its field in any letter case; the others fall
    // back to the "Other" rule
    char name[] = "x-TRACK";
    named.name = name;
    named.access_list = deny_list;
    // Named rules hang as a chain on the entry for unknown fields.
    table[HDR_OTHER].next = &named;
    EXPECT_EQ(filter(block), "Host: h\r\nUser-Agent: Mozilla/5.0 (generic)\r\nReferer: r\r\nX-Other: 2\r\n");
    table[HDR_OTHER].access_list = deny_list;
    EXPECT_EQ(filter(block), "Host: h\r\nUser-Agent: Mozilla/5.0 (generic)\r\nReferer: r\r\n");
    // The named rule decides before the "Other" rule, so X-Track returns while X-Other stays
    // denied.
    named.access_list = allow_list;
    EXPECT_EQ(filter(block), "Host: h\r\nUser-Agent: Mozilla/5.0 (generic)\r\nReferer: r\r\nX-Track: 1\r\n");
}

// An access line without ACLs: "allow all" or "deny all".
acl_access *accessLine(int allow)
{
    aclInitPools();
    acl_access *a = (acl_access *)cbdataAllocate(CBDATA_acl_access);
    a->allow = allow;
    return a;
}

TEST_F(FilterTest, ConfiguredTableGoesThroughTheAccessLists)
{
    const std::string block = "Host: h\r\nFrom: me@example\r\nVia: 1.0 a\r\nX-Private: p\r\n";
    Header hdr(hoRequest);
    ASSERT_EQ(hdr.parse(block), 1);
    // Without a configured table the header passes unchanged, and no request is needed.
    Config.header_access = nullptr;
    httpHeaderFilterByAccess(&hdr.h, nullptr);
    EXPECT_EQ(packHeader(&hdr.h), block);

    acl_access *deny_all = accessLine(0);
    acl_access *allow_all = accessLine(1);
    table[HDR_FROM].access_list = deny_all;
    table[HDR_VIA].access_list = allow_all;
    table[HDR_OTHER].access_list = deny_all;
    char anon[] = "anonymous";
    table[HDR_OTHER].replacement = anon;
    // The retain makes the link count 1, the value expected again once the filter is done.
    request_t *req = requestRetain(requestAllocate(METHOD_GET, PROTO_HTTP, "/"));
    Config.header_access = table;
    httpHeaderFilterByAccess(&hdr.h, req);
    // The table belongs to the fixture and dies with it, so the global must not go on pointing at
    // it.
    Config.header_access = nullptr;
    // Host has no rule and passes, From is denied and removed, Via is allowed, and X-Private is
    // denied by the "Other" rule, whose replacement becomes its value.
    EXPECT_EQ(packHeader(&hdr.h), "Host: h\r\nVia: 1.0 a\r\nX-Private: anonymous\r\n");
    EXPECT_EQ(hdr.h.len, (int)packHeader(&hdr.h).size());
    EXPECT_EQ(req->link_count, 1); // the checklist let go of the request
    requestRelease(req);
    aclDestroyAccessList(&deny_all);
    aclDestroyAccessList(&allow_all);
}

} // namespace
