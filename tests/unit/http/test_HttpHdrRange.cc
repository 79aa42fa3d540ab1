/*
 * Feeds range text through the parser and compares the resulting offset and length pairs, packed
 * text, canonical form, offset limits and multipart boundary with expected values. Most tests
 * build a Range from a C string, which owns the parsed object, and flatten it with specs() so that
 * whole vectors can be compared. In a pair, -1 marks the side the text left out: {500, -1} is
 * "500-" and {-1, 200} is "-200". Canonizing rewrites the object in place, so whatever is asked of
 * the original specs has to come first.
 */
#include "http/HttpHdrRange.h"

#include "http_test_env.h"
#include "store/store_key_md5.h"
#include "velko_version.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {

using Specs = std::vector<std::pair<int64_t, int64_t>>;

// The String is freed before returning, so the result has to stand without the text it was parsed
// from. The caller owns it and gets null when the text is refused.
HttpHdrRange *parse(const char *text)
{
    String s = {0, 0, nullptr};
    stringInitFromCStr(&s, text);
    HttpHdrRange *r = httpHdrRangeParse(&s);
    stringFree(&s);
    return r;
}

// Walks with a position cursor until the iterator returns null. Offsets and lengths are copied
// out, so the vector stays usable after the range is deleted.
Specs specs(const HttpHdrRange *r)
{
    Specs out;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    while (const HttpHdrRangeSpec *s = httpHdrRangeNextSpec(r, &pos))
        out.emplace_back(s->offset, s->length);
    return out;
}

// A parsed range that frees itself.
struct Range {
    HttpHdrRange *r;
    explicit Range(const char *text) : r(parse(text)) {}
    ~Range()
    {
        if (r)
            httpHdrRangeDelete(r);
    }
};

TEST(HttpHdrRange, ParseSpecs)
{
    struct {
        const char *text;
        Specs expect; // empty: no range
    } cases[] = {
        {"bytes=0-499,500-", Specs{{0, 500}, {500, -1}}},
        {"bytes=-200", Specs{{-1, 200}}},
        {"BYTES=1-2", Specs{{1, 2}}},
        {"bytes=50,7-9", Specs{{7, 3}}}, // 50 has no "-" of its own
        {"bytes=5-3", Specs{}},          // zero length
        {"bytes=5-3,1-1", Specs{{1, 1}}},
        {"items=0-1", Specs{}},
        {"bytes=", Specs{}},
        {"bytes=-", Specs{}},
        {"bytes=--5", Specs{}},          // negative sizes are refused
        {"bytes=x-5", Specs{}},
        {"bytes=5000000000-5000000099", Specs{{5000000000LL, 100}}},
        {"bytes=0-9223372036854775807", Specs{{0, INT64_MAX}}},
        {"bytes=99999999999999999999-", Specs{}},
        {"bytes=1-99999999999999999999", Specs{}},
    };
    for (const auto &c : cases) {
        // Lives for one pass of the loop, and its destructor deletes the range on the early
        // continue too.
        Range r(c.text);
        if (c.expect.empty()) {
            EXPECT_EQ(r.r, nullptr) << c.text;
            continue;
        }
        ASSERT_TRUE(r.r) << c.text;
        EXPECT_EQ(specs(r.r), c.expect) << c.text;
    }
}

TEST(HttpHdrRange, PackRoundTripAndDuplicate)
{
    // The blank after the first comma is accepted on input but does not come back when packed.
    Range r("bytes=0-499, 500-,-200");
    ASSERT_TRUE(r.r);
    std::string packed = http_test::packWith([&](Packer *p) { httpHdrRangePackTo(r.r, p); });
    EXPECT_EQ(packed, "0-499,500-,-200");
    // Packing leaves out the "bytes=" unit, so it is put back before the text can be parsed again.
    Range again(("bytes=" + packed).c_str());
    EXPECT_EQ(specs(again.r), specs(r.r));
    HttpHdrRange *dup = httpHdrRangeDuplicate(r.r);
    EXPECT_EQ(specs(dup), specs(r.r));
    httpHdrRangeDelete(dup);
}

TEST(HttpHdrRange, CanonizeAndComplexity)
{
    struct {
        const char *text;
        int64_t clen;
        int will_be_complex;
        Specs canon; // empty: canonization fails
        int complex;
    } cases[] = {
        {"bytes=0-499,500-", 1000, 0, Specs{{0, 500}, {500, 500}}, 0},
        {"bytes=-200", 1000, 0, Specs{{800, 200}}, 0},
        {"bytes=-2000", 1000, 0, Specs{{0, 1000}}, 0},
        {"bytes=900-1999", 1000, 0, Specs{{900, 100}}, 0},
        {"bytes=1000-", 1000, 0, Specs{}, 0},
        {"bytes=1000-,0-0", 1000, 1, Specs{{0, 1}}, 0},
        {"bytes=0-99,50-149", 1000, 1, Specs{{0, 100}, {50, 100}}, 1}, // never merged
        {"bytes=0-99,100-199", 1000, 0, Specs{{0, 100}, {100, 100}}, 0},
        {"bytes=500-,-100", 1000, 0, Specs{{500, 500}, {900, 100}}, 1},
        {"bytes=100-,0-5", 1000, 1, Specs{{100, 900}, {0, 6}}, 1},
        {"bytes=4294967296-", 6000000000LL, 0, Specs{{4294967296LL, 1705032704LL}}, 0},
        {"bytes=0-9223372036854775807,5-", INT64_MAX, 1, Specs{{0, INT64_MAX}, {5, INT64_MAX - 5}}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Range r(c.text);
        ASSERT_TRUE(r.r);
        // Has to run before canonizing, which can drop specs: "1000-,0-0" of 1000 bytes counts as
        // complex here, but once "1000-" is gone the single spec left does not.
        EXPECT_EQ(httpHdrRangeWillBeComplex(r.r), c.will_be_complex);
        EXPECT_EQ(httpHdrRangeCanonize(r.r, c.clen), !c.canon.empty());
        // After a failed canonization the object still exists and can be walked, but holds no
        // specs.
        EXPECT_EQ(specs(r.r), c.canon);
        EXPECT_EQ(httpHdrRangeIsComplex(r.r), c.complex);
    }
}

TEST(HttpHdrRange, OffsetsAndLimits)
{
    struct {
        const char *text;
        // Depends on the order of the specs: a suffix after "500-" gives -1, while the same suffix
        // before it gives 500.
        int64_t first;
        // Suffixes are resolved against 1000 bytes first, so "-100" starts at 900 and "500-" has
        // the lower start.
        int64_t min_of_1000;
    } cases[] = {
        {"bytes=500-,-100", -1, 500},
        {"bytes=-100,500-", 500, 500},
        {"bytes=700-799,200-", 200, 200},
        {"bytes=-2000,10-", 10, 0}, // a suffix longer than the entity starts at 0
    };
    for (const auto &c : cases) {
        Range r(c.text);
        ASSERT_TRUE(r.r) << c.text;
        EXPECT_EQ(httpHdrRangeFirstOffset(r.r), c.first) << c.text;
        EXPECT_EQ(httpHdrRangeMinOffset(r.r, 1000), c.min_of_1000) << c.text;
    }
    // Same specs in both orders: the first offset is -1 for a and 500 for b, so b alone lies
    // beyond a limit of 100.
    Range a("bytes=500-,-100"), b("bytes=-100,500-");
    EXPECT_EQ(httpHdrRangeBeyondLimit(a.r, 100), 0);
    EXPECT_EQ(httpHdrRangeBeyondLimit(b.r, 100), 1);
    EXPECT_EQ(httpHdrRangeBeyondLimit(b.r, -1), 0);
    EXPECT_EQ(httpHdrRangeBeyondLimit(nullptr, 100), 0);
    Config.range_offset_limit = 100;
    EXPECT_EQ(httpHdrRangeBeyondOffsetLimit(b.r), 1);
    Config.range_offset_limit = (unsigned int)-1; // none
    EXPECT_EQ(httpHdrRangeBeyondOffsetLimit(b.r), 0);
    Config.range_offset_limit = 0;
    EXPECT_EQ(httpHdrRangeBeyondOffsetLimit(b.r), 1);
}

TEST(HttpHdrRange, BoundaryNamesTheVersionAndTheKey)
{
    unsigned char key[16];
    // Multiples of 17 from 0 to 255 give bytes 00, 11, up to FF, so a swapped or dropped byte
    // shows in the hex text.
    for (int i = 0; i < 16; i++)
        key[i] = (unsigned char)(i * 17);
    EXPECT_EQ(http_test::takeString(httpHdrRangeBoundary(key)),
              std::string(VELKO_VERSION) + ":00112233445566778899AABBCCDDEEFF");
}

} // namespace
