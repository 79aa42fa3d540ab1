/*
 * Parses header blocks, edits and reads the resulting headers, and compares their packed text,
 * presence mask, stored length and statistics with expected values. Parsing fills an entry table,
 * the accessors read it by id or by name, and packing writes it back as text, which makes
 * packHeader() the common way to check a whole header. The tests share the process-wide Config and
 * the module's counters, so the relaxed flag is set before parsing and the counters are reset
 * before the statistics are read. Headers add to those counters when they are destroyed, so the
 * statistics tests end a header's scope before asking for the page.
 */
#include "http/HttpHeader.h"

#include "http/HttpHdrCc.h"
#include "http/HttpHdrContRange.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeaderTools.h"
#include "http_test_env.h"

#include "core/StatHist.h"

#include <gtest/gtest.h>
#include <memory>

#include <string>
#include <vector>

using http_test::Header;
using http_test::packHeader;
using http_test::takeString;

namespace {

// One input block with the parser mode to use and the outcome to expect. A block that is valid in
// one mode and refused in the other appears twice, once for each value of relaxed.
struct ParseCase {
    const char *what;
    // A std::string rather than a C string, because one case carries a NUL byte in the middle and
    // gives its length of 8 explicitly.
    std::string block;
    int relaxed;
    int ok;
    const char *packed; // expected packing when ok (NULL: same as block)
};

TEST(HttpHeaderParse, EveryFailureRuleRelaxedAndStrict)
{
    // Lengths around the String limit: a value of 65534 bytes is accepted, and the same value with
    // one more byte is refused, as is a name of 65535.
    const std::string long_name(65535, 'N');
    const std::string max_value(65534, 'v');
    // In the last two cases each field fits by itself and the joined list decides. 32766 + 2 for
    // ", " + 32766 is 65534, just at the limit, while 40000 + 2 + 30010 is 70012 and fails the
    // whole block.
    const ParseCase cases[] = {
        {"two fields", "Host: a\r\nAccept: */*\r\n", 1, 1, nullptr},
        {"LF only line ends", "Host: a\nAccept: b\n", 0, 1, "Host: a\r\nAccept: b\r\n"},
        {"empty block", "", 0, 1, ""},
        {"a line without LF", "Host: a\r\nAccept: b", 1, 0, nullptr},
        {"a CR inside a line", "Host: a\rb\r\n", 1, 0, nullptr},
        {"CR CR LF, strict", "Host: a\r\r\n", 0, 0, nullptr},
        {"CR CR LF, relaxed", "Host: a\r\r\n", 1, 1, "Host: a\r\n"},
        {"continuation line", "X-A: one\r\n two\r\nHost: h\r\n", 0, 1, "X-A: one\r\n two\r\nHost: h\r\n"},
        {"tab continuation", "X-A: one\r\n\ttwo\r\n", 0, 1, nullptr},
        {"blank continuation line", "X-A: one\r\n \r\nHost: h\r\n", 1, 0, nullptr},
        {"empty line, more behind", "A: b\r\n\r\nC: d\r\n", 1, 0, nullptr},
        {"empty line at the end", "A: b\r\n\r\n", 0, 1, "A: b\r\n"},
        {"no colon", "Garbage\r\n", 1, 0, nullptr},
        {"empty name", ": v\r\n", 1, 0, nullptr},
        {"NUL byte", std::string("A: b\0c\r\n", 8), 1, 0, nullptr},
        {"double Content-Length, same", "Content-Length: 5\r\nContent-Length: 5\r\n", 0, 1, nullptr},
        {"double Content-Length, differing", "Content-Length: 5\r\nContent-Length: 6\r\n", 1, 0, nullptr},
        {"negative Content-Length", "Content-Length: -1\r\n", 1, 0, nullptr},
        {"Content-Length beyond 64 bits", "Content-Length: 99999999999999999999\r\n", 1, 0, nullptr},
        {"Content-Length beyond 32 bits", "Content-Length: 5000000000\r\n", 1, 1, nullptr},
        // One decimal length, or a list of one repeated, frames a body the
        // same way at every hop; anything else is refused.
        {"Content-Length not a number", "Content-Length: abc\r\n", 1, 0, nullptr},
        {"Content-Length list of two", "Content-Length: 47, 0\r\n", 1, 0, nullptr},
        {"Content-Length with a suffix", "Content-Length: 5abc\r\n", 1, 0, nullptr},
        {"Content-Length in hex", "Content-Length: 0x5\r\n", 1, 0, nullptr},
        {"Content-Length with a sign", "Content-Length: +5\r\n", 1, 0, nullptr},
        {"Content-Length empty", "Content-Length:\r\n", 1, 0, nullptr},
        {"Content-Length trailing comma", "Content-Length: 5,\r\n", 1, 0, nullptr},
        {"Content-Length inner blank", "Content-Length: 5 5\r\n", 1, 0, nullptr},
        {"Content-Length repeated in a list", "Content-Length: 5 , 5,5\r\n", 1, 1, "Content-Length: 5\r\n"},
        {"Content-Length list beside a field", "Content-Length: 5\r\nContent-Length: 5, 5\r\n", 1, 1,
         "Content-Length: 5\r\nContent-Length: 5\r\n"},
        {"Content-Length list beside another", "Content-Length: 5\r\nContent-Length: 5, 6\r\n", 1, 0, nullptr},
        {"Content-Length leading zeros", "Content-Length: 007\r\n", 1, 1, "Content-Length: 7\r\n"},
        {"blank in an unknown name, strict", "X Y: z\r\n", 0, 0, nullptr},
        {"blank in an unknown name, relaxed", "X Y: z\r\n", 1, 1, nullptr},
        // the name would go out as a line without its ":"
        {"name over a continuation line, relaxed", "X-A\r\n  B: v\r\n", 1, 0, nullptr},
        {"name over a continuation line, strict", "X-A\r\n\tB: v\r\n", 0, 0, nullptr},
        {"blank before the colon, strict", "Host : h\r\n", 0, 0, nullptr},
        {"blank before the colon, relaxed", "Host : h\r\n", 1, 1, "Host: h\r\n"},
        {"name too long for a String", long_name + ": v\r\n", 1, 0, nullptr},
        {"value too long for a String", "X-Big: " + max_value + "v\r\n", 1, 0, nullptr},
        {"value at the String limit", "X-Big: " + max_value + "\r\n", 1, 1, nullptr},
        // a list joined past the String limit would hide its later items
        {"joined list too long", "Cache-Control: " + std::string(40000, 'x') + "\r\nCache-Control: " +
                                     std::string(30000, 'y') + ", no-store\r\n", 1, 0, nullptr},
        {"joined list at the limit", "Connection: " + std::string(32766, 'a') + "\r\nConnection: " +
                                         std::string(32766, 'b') + "\r\n", 1, 1, nullptr},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The parser takes its mode from Config, not from an argument, so this has to be set
        // before the parse below.
        Config.relaxed_header_parser = c.relaxed;
        // A new header for each case, so the emptiness checked after a failure cannot come from,
        // or be spoiled by, an earlier case.
        Header hdr(hoRequest);
        ASSERT_EQ(hdr.parse(c.block), c.ok);
        if (c.ok) {
            const std::string packed = packHeader(&hdr.h);
            EXPECT_EQ(packed, c.packed ? std::string(c.packed) : c.block);
            // The length kept in the header has to match what packing produces, with ": " and CRLF
            // counted for each field: "Host: h" gives 4 + 1 + 4 = 9. It follows the packed form,
            // not the input, so a block with bare LF line ends grows.
            EXPECT_EQ(hdr.h.len, (int)packed.size());
        } else {
            // a failure leaves an empty header of the same owner
            EXPECT_EQ(hdr.h.entries.count, 0);
            EXPECT_EQ(hdr.h.mask, 0u);
            EXPECT_EQ(hdr.h.len, 0);
            EXPECT_EQ(hdr.h.owner, hoRequest);
        }
    }
    // Config outlives this test, so relaxed mode is put back for the tests that run later in the
    // same process.
    Config.relaxed_header_parser = 1;
}

TEST(HttpHeaderParse, IdsValuesAndCanonicalNames)
{
    Header hdr(hoReply);
    ASSERT_EQ(hdr.parse("cache-control:   no-cache  \r\nX-Foo: Bar\r\nHOST: h\r\nX-Empty:\r\nContent-Length: 5\r\n"
                        "Content-Length: 5\r\n"),
              1);
    // Known names come out in the table's spelling and unknown ones as they were received. Blanks
    // around a value are trimmed, and an empty value still gets the blank after its colon.
    EXPECT_EQ(packHeader(&hdr.h),
              "Cache-Control: no-cache\r\nX-Foo: Bar\r\nHost: h\r\nX-Empty: \r\nContent-Length: 5\r\nContent-Length: 5\r\n");
    std::vector<int> ids;
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (const HttpHeaderEntry *e = httpHeaderNextEntry(&hdr.h, &pos))
        ids.push_back(e->id);
    // The walk follows the order of the input. Names the table does not have share HDR_OTHER, and
    // both Content-Length fields keep an entry of their own.
    EXPECT_EQ(ids, (std::vector<int>{HDR_CACHE_CONTROL, HDR_OTHER, HDR_HOST, HDR_OTHER, HDR_CONTENT_LENGTH,
                                     HDR_CONTENT_LENGTH}));
    EXPECT_TRUE(httpHeaderHasId(&hdr.h, HDR_HOST));
    EXPECT_FALSE(httpHeaderHasId(&hdr.h, HDR_DATE));
    // both equal lengths stay; the accessor reads the first
    EXPECT_EQ(httpHeaderIntValue(&hdr.h, HDR_CONTENT_LENGTH), 5);
    EXPECT_EQ(httpHeaderIdOfName("ReFeReR", -1), HDR_REFERER);
    EXPECT_EQ(httpHeaderIdOfName("Request-Range", -1), HDR_REQUEST_RANGE);
    // With a length of 4 just "Host" is looked up, while -1 means the name runs to its terminating
    // NUL.
    EXPECT_EQ(httpHeaderIdOfName("Hostname", 4), HDR_HOST);
    EXPECT_EQ(httpHeaderIdOfName("Hos", -1), -1);
    EXPECT_STREQ(httpHeaderNameOfId(HDR_X_VELKO_ERROR), "X-Velko-Error");
    // every name of the table finds its own id, in any case
    for (int id = 0; id < HDR_ENUM_END; id++) {
        // HDR_OTHER stands for names outside the table, so it has no name of its own to find here.
        if (id == HDR_OTHER)
            continue;
        std::string name = httpHeaderNameOfId(static_cast<http_hdr_type>(id));
        for (char &c : name)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(httpHeaderIdOfName(name.c_str(), -1), id) << name;
        // The added "x" lies behind the given length, so the lookup has to ignore it and still
        // find the id.
        EXPECT_EQ(httpHeaderIdOfName((name + "x").c_str(), static_cast<int>(name.size())), id) << name;
    }
    EXPECT_EQ(httpHeaderIdOfName(std::string(100, 'a').c_str(), -1), -1);
}

// The lookup as a plain search of the table: a name of the same length
// equal but for the case of its ASCII letters.
int plainIdOfName(const std::string &name)
{
    // Folds A to Z by hand, so neither the locale nor bytes from 0x80 up can make two different
    // names equal.
    auto lower = [](std::string s) {
        for (char &c : s)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        return s;
    };
    for (int id = 0; id < HDR_ENUM_END; id++)
        if (lower(httpHeaderNameOfId(static_cast<http_hdr_type>(id))) == lower(name))
            return id;
    // The same "not found" value as the real lookup, so the two results can be compared directly.
    return -1;
}

TEST(HttpHeaderParse, NameLookupAgreesWithAPlainSearch)
{
    // Near misses picked by hand: prefixes, names a letter too long, lengths around 32, and first
    // bytes such as "@" and "[", which lie directly outside the range A to Z.
    std::vector<std::string> names = {"", "a", "Ho", "Hostx", "Other", "Other:", "other:", "Content-", "Content",
                                      "Content-Lengthy", "Proxy-Authentication-Inf", "Proxy-Authentication-Infos",
                                      "Proxy-Authentication-Info-And-Then-Some-More", std::string(31, 'a'),
                                      std::string(32, 'a'), std::string(40, 'x'), "@ccept", "[ccept", "`ccept",
                                      "{ccept", "1ccept", std::string("Ho\0t", 4), "X-CACHE-LOOKUP", "x-cache-lookup"};
    // every name, each of its letters in the other case, its prefixes, and
    // each byte replaced by one that folds onto it or near it
    const char swaps[] = {'\r', '\0', '\x80', '\xc8', '-', '_', '@', '`', '[', '{', ' ', '\t', '\x0d'};
    for (int id = 0; id < HDR_ENUM_END; id++) {
        const std::string name = httpHeaderNameOfId(static_cast<http_hdr_type>(id));
        for (size_t i = 0; i < name.size(); i++) {
            std::string flipped = name;
            // For a letter this changes the case, "A" 0x41 to "a" 0x61, and the name must still be
            // found. For "-" it gives "\r", and the name must not be found.
            flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
            names.push_back(flipped);
            names.push_back(name.substr(0, i));
            names.push_back(name.substr(i));
            for (char c : swaps) {
                std::string other = name;
                other[i] = c;
                names.push_back(other);
                // Changes the top bit alone: "H" 0x48 becomes 0xC8, which agrees in the lower
                // seven bits but is a different byte.
                other[i] = static_cast<char>(name[i] ^ static_cast<char>(0x80));
                names.push_back(other);
            }
        }
        // This name and the doubled one below begin with a valid name but are longer, so a lookup
        // that stops comparing at the end of the table's name would wrongly match.
        names.push_back(name + "-");
        names.push_back(name + name);
    }
    for (const std::string &name : names) {
        // PrintToString escapes NUL and control bytes, which keeps the failing name readable in
        // the trace.
        SCOPED_TRACE(testing::PrintToString(name));
        const int want = plainIdOfName(name);
        EXPECT_EQ(httpHeaderIdOfName(name.data(), static_cast<int>(name.size())), want);
        // With -1 a NUL ends the name, so "Ho\0t" would be looked up as "Ho" and the expected
        // value would belong to another name.
        if (name.find('\0') == std::string::npos)
            EXPECT_EQ(httpHeaderIdOfName(name.c_str(), -1), want);
        // only the given length counts: the bytes behind it are not looked at
        const std::string longer = name + "Xy-z:";
        EXPECT_EQ(httpHeaderIdOfName(longer.data(), static_cast<int>(name.size())), want);
    }
}

// Fields whose name and value lie on either side of the room an entry has
// for its own text: parsed, copied, re-valued and packed, each keeps its
// exact bytes.
TEST(HttpHeaderParse, FieldsOfEveryLengthAroundTheEntrysRoom)
{
    std::vector<std::pair<std::string, std::string>> fields;
    // Runs past the room by two bytes, so the value alone goes from empty to too long for it.
    for (int v = 0; v <= HDR_ENTRY_TEXT + 2; v++) {
        fields.emplace_back("Server", std::string(v, 's'));
        // The name is "X-" plus n letters, so the three middle lengths make name and value
        // together equal to the room, one byte more and two bytes more. The last makes the name
        // alone too long. Once v is large some of these n fall to zero or below and are skipped.
        for (int n : {1, 5, HDR_ENTRY_TEXT - 2 - v, HDR_ENTRY_TEXT - 1 - v, HDR_ENTRY_TEXT - v, HDR_ENTRY_TEXT + 1})
            if (n > 0)
                fields.emplace_back("X-" + std::string(n, 'n'), std::string(v, static_cast<char>('a' + v % 26)));
    }
    fields.emplace_back("x-velko-other", std::string(600, 'L'));
    std::string block;
    for (const auto &f : fields)
        block += f.first + ": " + f.second + "\r\n";
    Header hdr(hoReply);
    ASSERT_EQ(hdr.parse(block), 1);
    EXPECT_EQ(packHeader(&hdr.h), block);
    EXPECT_EQ(hdr.h.len, static_cast<int>(block.size()));
    Header copy(hoReply);
    // Appends copies of the entries to an empty header. The copy is changed below, and the source
    // is packed again at the end to show that the two share no text.
    httpHeaderAppendAll(&copy.h, &hdr.h);
    EXPECT_EQ(packHeader(&copy.h), block);

    // each value replaced by a shorter, a longer and a much longer one
    std::string expect;
    int i = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (HttpHeaderEntry *e = httpHeaderNextEntry(&copy.h, &pos)) {
        const std::string name(e->name.buf, e->name.len);
        // Nothing has been deleted from the copy, so the i-th entry of the walk is still the i-th
        // field of the list.
        ASSERT_EQ(name, fields[i].first);
        // Cycles by index: entry 3 becomes empty, entry 4 gets its old value, a "+" and its name,
        // and entry 5 gets 205 letters. Values thus move both into and out of the entry's own
        // room.
        const std::string value = i % 3 == 0 ? std::string() : i % 3 == 1 ? fields[i].second + "+" + name
                                                                            : std::string(200 + i, 'w');
        // Done while the walk is under way: setting a value changes the entry in place and leaves
        // the cursor valid.
        httpHeaderEntrySetValue(e, value.data(), static_cast<int>(value.size()));
        // a value taken from the entry's own text
        httpHeaderEntrySetValue(e, e->value.buf, e->value.len);
        expect += name + ": " + value + "\r\n";
        i++;
    }
    EXPECT_EQ(packHeader(&copy.h), expect);
    EXPECT_EQ(packHeader(&hdr.h), block);
}

// Entry tables go from header to header: more headers alive at once than
// tables kept, grown past a table's 16 slots, cleaned and made again, each
// keeps exactly its own fields.
TEST(HttpHeaderParse, EntryTablesPassFromHeaderToHeader)
{
    for (int round = 0; round < 3; round++) {
        std::vector<std::unique_ptr<http_test::Header>> alive;
        // Header n gets n + 1 fields, so the one with n = 15 fills 16 slots exactly and those from
        // n = 16 on have to grow their table.
        for (int n = 0; n < 40; n++) {
            std::string block;
            // The value is the same in all fields of a header but differs between headers and
            // rounds: header 5 of round 2 holds 205. An entry left over from another header would
            // therefore stand out.
            for (int f = 0; f <= n; f++)
                block += "X-F" + std::to_string(f) + ": " + std::to_string(round * 100 + n) + "\r\n";
            alive.push_back(std::make_unique<http_test::Header>(hoRequest));
            ASSERT_EQ(alive.back()->parse(block), 1) << n;
            // True for n = 3, 10, 17, 24, 31 and 38, so six of the oldest headers are destroyed
            // along the way and their tables can be taken up by later ones.
            if (n % 7 == 3)
                alive.erase(alive.begin());  // some go back while others are made
        }
        for (auto &h : alive) {
            const int count = h->h.entries.count;
            const std::string packed = http_test::packHeader(&h->h);
            std::string want;
            // Erasing has shifted the positions, so n is no longer known here. The value is read
            // from the header's first field, and all the other fields have to agree with it.
            const std::string v = packed.substr(packed.find(": ") + 2, packed.find("\r\n") - packed.find(": ") - 2);
            for (int f = 0; f < count; f++)
                want += "X-F" + std::to_string(f) + ": " + v + "\r\n";
            EXPECT_EQ(packed, want);
            // Slots behind the count must be null, or a table passed on to another header would
            // bring stale entry pointers along.
            for (int i = count; i < h->h.entries.capacity; i++)
                EXPECT_EQ(h->h.entries.items[i], nullptr) << "slot " << i << " of " << count;
        }
    }
}

TEST(HttpHeaderLists, RepeatedFieldsJoinAndSingleAccessorsRefuse)
{
    Header hdr(hoRequest);
    // A field of another name stands between the two Via fields, so joining has to collect them
    // from the whole header and not just from neighbours.
    ASSERT_EQ(hdr.parse("Via: a\r\nHost: h\r\nVia: b\r\n"), 1);
    EXPECT_EQ(takeString(httpHeaderJoinedList(&hdr.h, HDR_VIA)), "a, b");
    EXPECT_EQ(takeString(httpHeaderValueString(&hdr.h, HDR_VIA)), "a, b");
    EXPECT_EQ(takeString(httpHeaderValueByName(&hdr.h, "via")), "a, b");
    // An absent field gives an empty string, the same as a field that is present with an empty
    // value.
    EXPECT_EQ(takeString(httpHeaderJoinedList(&hdr.h, HDR_ACCEPT)), "");
    // EXPECT_DEATH runs its statement in a child process, so hdr stays usable for the lines below.
    // The empty pattern accepts any message, which means just the abort is checked.
    EXPECT_DEATH(httpHeaderFirstEntry(&hdr.h, HDR_VIA), "");
    EXPECT_DEATH(httpHeaderHasId(&hdr.h, HDR_OTHER), "");
    EXPECT_DEATH(httpHeaderIntValue(&hdr.h, HDR_HOST), ""); // wrong type
}

TEST(HttpHeaderAccessors, TypedValues)
{
    Header hdr(hoRequest);
    // The unreadable values of Max-Forwards and Expires do not fail the parse. They are judged
    // when a typed accessor reads them.
    ASSERT_EQ(hdr.parse("Age: 12\r\nMax-Forwards: abc\r\nContent-Length: 5000000000\r\n"
                        "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nExpires: never\r\n"
                        "ETag: W/\"xyz\"\r\nIf-Range: \"tag\"\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                        "Referer: http://r/\r\nReferer: http://second/\r\n"),
              1);
    EXPECT_EQ(httpHeaderIntValue(&hdr.h, HDR_AGE), 12);
    EXPECT_EQ(httpHeaderIntValue(&hdr.h, HDR_MAX_FORWARDS), -1);
    // 5000000000 is above the int limit of 2147483647, so the int accessor reports -1 instead of a
    // cut-off number. The size accessor below returns the full value.
    EXPECT_EQ(httpHeaderIntValue(&hdr.h, HDR_CONTENT_LENGTH), -1); // beyond an int
    EXPECT_EQ(httpHeaderSizeValue(&hdr.h, HDR_CONTENT_LENGTH), 5000000000LL);
    EXPECT_EQ(httpHeaderTimeValue(&hdr.h, HDR_DATE), 784111777);
    // Text that is not a date and a field that is absent both give -1, so a caller who must tell
    // them apart has to test for presence first.
    EXPECT_EQ(httpHeaderTimeValue(&hdr.h, HDR_EXPIRES), -1);
    EXPECT_EQ(httpHeaderTimeValue(&hdr.h, HDR_LAST_MODIFIED), -1);
    ETag tag = httpHeaderEntityTag(&hdr.h, HDR_ETAG);
    // The W/ prefix moves into the weak flag, and the quotes remain part of the string.
    EXPECT_STREQ(tag.str, "\"xyz\"");
    EXPECT_EQ(tag.weak, 1);
    EXPECT_STREQ(httpHeaderFirstString(&hdr.h, HDR_REFERER), "http://r/");
    EXPECT_STREQ(httpHeaderLastString(&hdr.h, HDR_REFERER), "http://second/");
    EXPECT_EQ(httpHeaderFirstString(&hdr.h, HDR_FROM), nullptr);

    // If-Range holds either a date or an entity tag. With a tag the time is -1, so callers have to
    // look at valid, not at the time, to know whether anything usable was found.
    TimeOrTag tot = httpHeaderTimeOrTag(&hdr.h, HDR_IF_RANGE);
    EXPECT_STREQ(tot.tag.str, "\"tag\"");
    EXPECT_EQ(tot.time, -1);
    EXPECT_TRUE(tot.valid);

    struct {
        const char *value;
        time_t time;
        int valid;
        // Whether tag.str is expected to be set; it tells a valid tag from a valid date.
        bool tag;
    } if_range[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777, 1, false},
        {"W/\"weak\"", -1, 1, true},
        {"garbage", -1, 0, false},
    };
    for (const auto &c : if_range) {
        Header h2;
        // Even "garbage" parses as a field here, and it is the accessor below that reports it as
        // not valid.
        ASSERT_EQ(h2.parse(std::string("If-Range: ") + c.value + "\r\n"), 1);
        TimeOrTag t = httpHeaderTimeOrTag(&h2.h, HDR_IF_RANGE);
        EXPECT_EQ(t.time, c.time) << c.value;
        EXPECT_EQ(t.valid, c.valid) << c.value;
        EXPECT_EQ(t.tag.str != nullptr, c.tag) << c.value;
    }
    Header empty;
    ETag none = httpHeaderEntityTag(&empty.h, HDR_ETAG);
    EXPECT_EQ(none.str, nullptr);
    // With no ETag field the flag is -1, so it must not be used as a plain truth value before str
    // has been checked.
    EXPECT_EQ(none.weak, -1);
    EXPECT_FALSE(httpHeaderTimeOrTag(&empty.h, HDR_IF_RANGE).valid);
}

TEST(HttpHeaderAccessors, StructuredValues)
{
    Header hdr(hoReply);
    ASSERT_EQ(hdr.parse("Cache-Control: no-cache\r\nCache-Control: max-age=5\r\nRange: bytes=0-9\r\n"
                        "Request-Range: bytes=20-29\r\nContent-Range: bytes 0-9/100\r\n"),
              1);
    // Both Cache-Control fields are joined and parsed into one object, which is why no-cache and
    // max-age are found together. This object, like the range and content range below, belongs to
    // the caller and has to be deleted.
    HttpHdrCc *cc = httpHeaderCacheControl(&hdr.h);
    ASSERT_TRUE(cc);
    EXPECT_TRUE(httpHdrCcHas(cc, CC_NO_CACHE));
    EXPECT_EQ(cc->max_age, 5);
    httpHdrCcDelete(cc);
    HttpHdrRange *range = httpHeaderRange(&hdr.h);
    ASSERT_TRUE(range);
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    EXPECT_EQ(httpHdrRangeNextSpec(range, &pos)->offset, 0); // Range wins over Request-Range
    httpHdrRangeDelete(range);
    HttpHdrContRange *cr = httpHeaderContentRange(&hdr.h);
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->elength, 100);
    httpHdrContRangeDelete(cr);

    Header other;
    ASSERT_EQ(other.parse("Request-Range: bytes=20-29\r\nCache-Control: bogus=\"1\"x\r\n"), 1);
    range = httpHeaderRange(&other.h);
    ASSERT_TRUE(range);
    // The earlier walk moved the cursor on, so it has to be reset before it can start at the first
    // spec of another range.
    pos = HttpHdrRangeInitPos;
    EXPECT_EQ(httpHdrRangeNextSpec(range, &pos)->offset, 20);
    httpHdrRangeDelete(range);
}

TEST(HttpHeaderAccessors, NamesMembersCredentialsAndConnectionTokens)
{
    Header hdr(hoRequest);
    ASSERT_EQ(hdr.parse("X-Pairs: a=1, b=\"2, 3\"\r\nx-pairs: c=4\r\n"
                        "Authorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: Basicdxx\r\n"
                        "Connection: close\r\nProxy-Connection: Keep-Alive\r\n"),
              1);
    // The two spellings count as one field, and their values are joined in header order.
    EXPECT_EQ(takeString(httpHeaderValueByName(&hdr.h, "X-PAIRS")), "a=1, b=\"2, 3\", c=4");
    EXPECT_EQ(takeString(httpHeaderValueByName(&hdr.h, "X-None")), "");
    // The comma inside the quotes does not end the member, and the quotes stay in the result.
    // Splitting at every comma would return "2 with its opening quote.
    EXPECT_EQ(takeString(httpHeaderListMemberByName(&hdr.h, "x-pairs", "b", ',')), "\"2, 3\"");
    EXPECT_EQ(takeString(httpHeaderListMemberByName(&hdr.h, "x-pairs", "c", ',')), "4");
    EXPECT_EQ(takeString(httpHeaderListMemberByName(&hdr.h, "x-pairs", "A", ',')), ""); // exact case
    // A member without "=" has an empty value, so this result does not tell whether "close" was in
    // the list. The token test further down does that.
    EXPECT_EQ(takeString(httpHeaderListMemberById(&hdr.h, HDR_CONNECTION, "close", ',')), "");

    EXPECT_STREQ(httpHeaderDecodedCredentials(&hdr.h, HDR_AUTHORIZATION, "basic"), "user:pass");
    // Null covers several cases: another scheme here, no blank after the scheme on the next line,
    // and a scheme with nothing behind it in the plain header below.
    EXPECT_EQ(httpHeaderDecodedCredentials(&hdr.h, HDR_AUTHORIZATION, "Digest"), nullptr);
    EXPECT_EQ(httpHeaderDecodedCredentials(&hdr.h, HDR_PROXY_AUTHORIZATION, "Basic"), nullptr);

    // Proxy-Connection, when present, decides alone
    EXPECT_TRUE(httpHeaderHasConnectionToken(&hdr.h, "keep-alive"));
    // Connection does say "close", but it is not consulted while Proxy-Connection is there.
    EXPECT_FALSE(httpHeaderHasConnectionToken(&hdr.h, "close"));
    Header plain;
    ASSERT_EQ(plain.parse("Connection: foo, close\r\nAuthorization: Basic \r\n"), 1);
    EXPECT_TRUE(httpHeaderHasConnectionToken(&plain.h, "CLOSE"));
    // Tokens are compared whole, so a prefix of "close" does not match.
    EXPECT_FALSE(httpHeaderHasConnectionToken(&plain.h, "clos"));
    EXPECT_EQ(httpHeaderDecodedCredentials(&plain.h, HDR_AUTHORIZATION, "Basic"), nullptr);
}

TEST(HttpHeaderEdit, DeletionKeepsTheRightBits)
{
    Header hdr(hoRequest);
    ASSERT_EQ(hdr.parse("Host: h\r\nX-Custom: 1\r\nAccept: a\r\nx-CUSTOM: 2\r\nAccept: b\r\nUser-Agent: u\r\n"), 1);
    // by name: any letter case, other bits stay
    EXPECT_EQ(httpHeaderDeleteName(&hdr.h, "X-custom"), 2);
    EXPECT_TRUE(httpHeaderHasId(&hdr.h, HDR_HOST));
    EXPECT_TRUE(httpHeaderHasId(&hdr.h, HDR_ACCEPT));
    EXPECT_TRUE(httpHeaderHasId(&hdr.h, HDR_USER_AGENT));
    EXPECT_EQ(packHeader(&hdr.h), "Host: h\r\nAccept: a\r\nAccept: b\r\nUser-Agent: u\r\n");
    // by id: every entry, bit cleared
    EXPECT_EQ(httpHeaderDeleteId(&hdr.h, HDR_ACCEPT), 2);
    EXPECT_FALSE(httpHeaderHasId(&hdr.h, HDR_ACCEPT));
    // Deleting an id that is no longer there is harmless and reports 0 entries.
    EXPECT_EQ(httpHeaderDeleteId(&hdr.h, HDR_ACCEPT), 0);
    // by position: a hole the walk skips
    HttpHeaderPos pos = HttpHeaderInitPos;
    // The walk leaves pos on the entry it has just returned, here Host, so the deletion below
    // removes exactly that one.
    ASSERT_TRUE(httpHeaderNextEntry(&hdr.h, &pos));
    httpHeaderDeleteAt(&hdr.h, pos);
    EXPECT_EQ(packHeader(&hdr.h), "User-Agent: u\r\n");
    EXPECT_EQ(hdr.h.len, (int)std::string("User-Agent: u\r\n").size());
    // All six parsed fields keep their slot and deleted ones become holes, so positions held by a
    // walk stay valid. The count is therefore not the number of fields present.
    EXPECT_EQ(hdr.h.entries.count, 6); // never compacted
}

TEST(HttpHeaderEdit, DeletionByPositionKeepsThePresenceBitsTrue)
{
    Header hdr(hoReply);
    ASSERT_EQ(hdr.parse("ETag: \"x\"\r\nVia: 1\r\nVia: 2\r\nX-A: 1\r\n"), 1);
    // each field by position, in turn: a bit stays while a field of its id is left
    struct {
        // The id to delete next, followed by the presence bits expected once it is gone.
        http_hdr_type id;
        bool etag, via, other;
    } steps[] = {
        {HDR_VIA, true, true, true},
        {HDR_ETAG, false, true, true},
        {HDR_VIA, false, false, true},
        {HDR_OTHER, false, false, false},
    };
    for (const auto &step : steps) {
        HttpHeaderPos pos = HttpHeaderInitPos;
        HttpHeaderEntry *e;
        // The walk stops with pos on the first entry of the wanted id, which is what the deletion
        // below needs. It ends with null if there is none.
        while ((e = httpHeaderNextEntry(&hdr.h, &pos)) && e->id != step.id) {
        }
        ASSERT_NE(e, nullptr) << step.id;
        httpHeaderDeleteAt(&hdr.h, pos);
        // After the first step one Via is left, so its bit must stay. The third step removes the
        // last one and must clear it.
        EXPECT_EQ(httpHeaderHasId(&hdr.h, HDR_ETAG), step.etag) << step.id;
        EXPECT_EQ(httpHeaderHasId(&hdr.h, HDR_VIA), step.via) << step.id;
        // The mask is tested directly because httpHeaderHasId() aborts when asked for HDR_OTHER.
        EXPECT_EQ(headerMaskTest(hdr.h.mask, HDR_OTHER), step.other) << step.id;
        // and what reads the header afterwards finds what is there
        const ETag tag = httpHeaderEntityTag(&hdr.h, HDR_ETAG);
        EXPECT_EQ(tag.str != nullptr, step.etag) << step.id;
    }
}

TEST(HttpHeaderEdit, AddersAndSetters)
{
    Header hdr(hoReply);
    httpHeaderAddString(&hdr.h, HDR_SERVER, "x");
    httpHeaderAddInt(&hdr.h, HDR_CONTENT_LENGTH, 5000000000LL);
    httpHeaderAddDate(&hdr.h, HDR_DATE, 784111777);
    httpHeaderAddFormatted(&hdr.h, HDR_WARNING, "%d %s", 110, "stale");
    httpHeaderAddOther(&hdr.h, "X-Thing", "v");
    httpHeaderAddRealmChallenge(&hdr.h, "Basic", "proxy");
    // Adders append and do not replace, so Server appears twice in the packed text, and the second
    // one comes after the challenge.
    httpHeaderAddString(&hdr.h, HDR_SERVER, "y");
    HttpHdrCc *cc = httpHdrCcAllocate();
    httpHdrCcAssignMaxAge(cc, 30);
    httpHeaderSetCacheControl(&hdr.h, cc);
    httpHeaderSetCacheControl(&hdr.h, cc); // replaces, never repeats
    // Setting did not take cc over: the caller deletes it once, and the header still packs its
    // text afterwards.
    httpHdrCcDelete(cc);
    // Offset 0 and length 10 become "0-9", because the last byte is offset + length - 1, and the
    // 100 passed below follows the slash.
    HttpHdrRangeSpec spec = {0, 10};
    httpHeaderAddContentRange(&hdr.h, &spec, 100);
    EXPECT_EQ(packHeader(&hdr.h), "Server: x\r\nContent-Length: 5000000000\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                  "Warning: 110 stale\r\nX-Thing: v\r\nWWW-Authenticate: Basic realm=\"proxy\"\r\n"
                                  "Server: y\r\nCache-Control: max-age=30\r\nContent-Range: bytes 0-9/100\r\n");
    EXPECT_EQ(hdr.h.len, (int)packHeader(&hdr.h).size());
    // numbers of every length, and a field too long for one packing piece
    Header more(hoReply);
    httpHeaderAddInt(&more.h, HDR_AGE, 0);
    httpHeaderAddInt(&more.h, HDR_AGE, 9);
    // The largest 64-bit value has 19 digits, the longest number this adder can be asked to write.
    httpHeaderAddInt(&more.h, HDR_AGE, 9223372036854775807LL);
    const std::string wide(3000, 'w');
    httpHeaderAddOther(&more.h, "X-Wide", wide.c_str());
    EXPECT_EQ(packHeader(&more.h), "Age: 0\r\nAge: 9\r\nAge: 9223372036854775807\r\nX-Wide: " + wide + "\r\n");
    // Negative numbers are refused by aborting, and so is adding a plain string to a date field on
    // the next line.
    EXPECT_DEATH(httpHeaderAddInt(&hdr.h, HDR_AGE, -1), "");
    EXPECT_DEATH(httpHeaderAddString(&hdr.h, HDR_DATE, "x"), "");
}

TEST(HttpHeaderEdit, UpdateFromReplacesByNameAndHonoursTheSkipMask)
{
    Header old(hoReply), fresh(hoReply);
    ASSERT_EQ(old.parse("Date: a\r\nETag: \"1\"\r\nContent-Length: 10\r\nX-Keep: k\r\nX-Up: old\r\n"), 1);
    ASSERT_EQ(fresh.parse("date: b\r\nContent-Length: 0\r\nX-Up: new\r\nExpires: e\r\n"), 1);
    HttpHeaderMask skip = 0;
    // The mask names the ids the update must leave alone, so the stored length of 10 survives the
    // fresh 0.
    headerMaskSet(&skip, HDR_CONTENT_LENGTH);
    // Fields that the fresh header also has are deleted and then appended. Date thus moves from
    // the front to behind X-Keep, while ETag and X-Keep, which the fresh header lacks, stay in
    // place.
    httpHeaderUpdateFrom(&old.h, &fresh.h, &skip);
    EXPECT_EQ(packHeader(&old.h),
              "ETag: \"1\"\r\nContent-Length: 10\r\nX-Keep: k\r\nDate: b\r\nX-Up: new\r\nExpires: e\r\n");
    EXPECT_EQ(old.h.len, (int)packHeader(&old.h).size());

    Header all(hoReply);
    httpHeaderAppendAll(&all.h, &fresh.h);
    // A null mask skips nothing. Every name in the fresh copy also occurs in old, so all of its
    // fields are replaced and the result packs just like old.
    httpHeaderUpdateFrom(&all.h, &old.h, nullptr);
    EXPECT_EQ(packHeader(&all.h),
              "ETag: \"1\"\r\nContent-Length: 10\r\nX-Keep: k\r\nDate: b\r\nX-Up: new\r\nExpires: e\r\n");
}

TEST(HttpHeaderStats, PageBeforeAndAfterParsing)
{
    // Earlier tests have already parsed and destroyed headers, so the module is shut down and
    // started again to bring its counters back to zero.
    httpHeaderModuleClean();
    httpHeaderModuleInit();
    std::string page = http_test::packWith([](Packer *p) { httpHeaderStatsPage(p); });
    EXPECT_NE(page.find("\nHeader Stats: request\n"), std::string::npos);
    EXPECT_NE(page.find("\nHeader Stats: reply\n"), std::string::npos);
    // no header destroyed yet: every ratio divides by zero
    EXPECT_NE(page.find(" 0\t Accept              \t     0\t  -1.00\n"), std::string::npos) << page;
    EXPECT_NE(page.find(" 0\t Accept              \t     0\t -1.000\t -1.000\n"), std::string::npos);
    EXPECT_NE(page.find("Headers Parsed: 0 + 0 = 0\n"), std::string::npos);
    {
        // The inner scope matters: field ids and counts are tallied when the header is destroyed,
        // which has to happen before the page is built again.
        Header hdr(hoRequest);
        ASSERT_EQ(hdr.parse("Accept: a\r\nAccept: b\r\nAge: x\r\n"), 1);
        // This read is part of the setup: the failed conversion of "x" is what the page later
        // reports as 100 percent errors for Age.
        EXPECT_EQ(httpHeaderIntValue(&hdr.h, HDR_AGE), -1);
    }
    page = http_test::packWith([](Packer *p) { httpHeaderStatsPage(p); });
    EXPECT_NE(page.find("Headers Parsed: 1 + 0 = 1\n"), std::string::npos);
    EXPECT_NE(page.find("Hdr Fields Parsed: 3\n"), std::string::npos);
    // Two Accept fields in one destroyed header make an average of 2.00.
    EXPECT_NE(page.find(" 0\t Accept              \t     2\t   2.00\n"), std::string::npos) << page;
    // Age: one failed parse out of one; Accept: one repeat out of two seen
    EXPECT_NE(page.find(" 5\t Age                 \t     0\t 100.000\t  0.000\n"), std::string::npos) << page;
    EXPECT_NE(page.find(" 0\t Accept              \t     0\t -1.000\t 50.000\n"), std::string::npos) << page;
    // One header had three fields, so the row for 3 holds one header, which is 100 percent of
    // them.
    EXPECT_NE(page.find(" 3\t     3\t     1\t 100.00\n"), std::string::npos) << page;
}

// Cleaning headers tallies their field ids and field counts in the bins a
// histogram of that shape gives them, however many fields a header has.
TEST(HttpHeaderStats, TalliesFallInTheHistogramsBins)
{
    httpHeaderModuleClean();
    httpHeaderModuleInit();
    StatHist counts;
    // A reference histogram of 32 integer bins, filled by hand below with the same counts, so the
    // page can be checked without repeating the rule that assigns bins.
    statHistIntSetup(&counts, 32);
    const int sizes[] = {1, 2, 15, 16, 17, 30, 31, 32, 33, 62, 63, 64, 65, 70, 100, 100};
    for (int n : sizes) {
        // n fields: each table field once, then Other ones
        std::string block;
        for (int i = 0; i < n; i++)
            block += i < HDR_OTHER ? std::string(httpHeaderNameOfId(static_cast<http_hdr_type>(i))) + ": 1\r\n"
                                   : "X-" + std::to_string(i) + ": 1\r\n";
        Header hdr(hoReply);
        ASSERT_EQ(hdr.parse(block), 1);
        // Makes sure the header really holds n entries, since the tally below and the sums at the
        // end both rely on that.
        ASSERT_EQ(hdr.h.entries.count, n);
        statHistTally(&counts, n);
    }
    const std::string page = http_test::packWith([](Packer *p) { httpHeaderStatsPage(p); });
    // The request section has rows of the same shape, so the search starts at the reply section,
    // where these headers are counted.
    const std::string reply = page.substr(page.find("\nHeader Stats: reply\n"));
    int seen = 0;
    for (int bin = 0; bin < counts.capacity; bin++) {
        // Only the rows of filled bins are looked for; empty ones are passed over.
        if (!counts.bins[bin])
            continue;
        char line[80];
        // Adding 0.5 before the cast rounds to the nearest integer, so a bin value slightly below
        // a whole number does not print one too low.
        snprintf(line, sizeof(line), "\n%2d\t %5d\t %5lld\t ", bin, static_cast<int>(statHistVal(&counts, bin) + 0.5),
                 static_cast<long long>(counts.bins[bin]));
        EXPECT_NE(reply.find(line), std::string::npos) << line << reply;
        seen++;
    }
    EXPECT_GE(seen, 5); // every count from 31 up shares the last bin
    // a field of id k was in every header of more than k fields
    const int headers = static_cast<int>(std::size(sizes));
    for (int id = 0; id < HDR_ENUM_END; id++) {
        int64_t want = 0;
        // A table field counts once for each header with more fields than its id. Id 1 is in 15 of
        // the 16 headers, which prints as 0.94 per header. HDR_OTHER gets the surplus instead: a
        // header of n fields adds n - HDR_OTHER, or nothing when it is too short.
        for (int n : sizes)
            want += id == HDR_OTHER ? (n > HDR_OTHER ? n - HDR_OTHER : 0) : (n > id ? 1 : 0);
        char line[80];
        snprintf(line, sizeof(line), "\n%2d\t %-20s\t %5lld\t %6.2f\n", id,
                 httpHeaderNameOfId(static_cast<http_hdr_type>(id)), static_cast<long long>(want),
                 static_cast<double>(want) / headers);
        EXPECT_NE(reply.find(line), std::string::npos) << line;
    }
    // Frees the bins that the setup call allocated for the reference histogram.
    statHistRelease(&counts);
}

} // namespace
