/*
 * The tests parse directive lists into HttpHdrCc records, check the mask and the numeric fields,
 * and pack the records back to text. The mask has one bit per directive id, and packing goes by
 * id, so the output order can differ from the input. In a numeric field -1 stands for no value.
 * Callers own the records they parse or duplicate and release them with httpHdrCcDelete.
 */
#include "http/HttpHdrCc.h"

#include "http/HttpHeader.h"
#include "http_test_env.h"

#include <gtest/gtest.h>

#include <string>
#include <strings.h>
#include <vector>

namespace {

int bit(http_hdr_cc_type id)
{
    return 1 << id;
}

// The source string is freed before the record is used, so the checks also show that the record
// stands without it. The result is null when no directive was kept.
HttpHdrCc *parse(const char *text)
{
    String s = {0, 0, nullptr};
    stringInitFromCStr(&s, text);
    HttpHdrCc *cc = httpHdrCcParse(&s);
    stringFree(&s);
    return cc;
}

std::string pack(const HttpHdrCc *cc)
{
    return http_test::packWith([cc](Packer *p) { httpHdrCcPackTo(cc, p); });
}

TEST(HttpHdrCc, ParseAndPackInIdOrder)
{
    // A bad number drops only its own directive: "max-age=abc, public" keeps public, while
    // "max-age" alone leaves nothing and gives no record. 2147483647 is the largest int and is
    // kept; 99999999999 is too large and is dropped. The comma inside the quotes of private does
    // not split the list.
    struct {
        const char *text;
        int mask; // -1: no record
        int max_age, s_maxage, max_stale;
        const char *packed;
    } cases[] = {
        {"no-cache, max-age=60, private", bit(CC_NO_CACHE) | bit(CC_MAX_AGE) | bit(CC_PRIVATE), 60, -1, -1,
         "private, no-cache, max-age=60"},
        {"MAX-AGE=7, Public", bit(CC_MAX_AGE) | bit(CC_PUBLIC), 7, -1, -1, "public, max-age=7"},
        {"max-age", -1, 0, 0, 0, nullptr},
        {"max-age=abc, public", bit(CC_PUBLIC), -1, -1, -1, "public"},
        {"max-age=99999999999, no-store", bit(CC_NO_STORE), -1, -1, -1, "no-store"},
        {"max-stale", bit(CC_MAX_STALE), -1, -1, -1, "max-stale"},
        {"max-stale=10", bit(CC_MAX_STALE), -1, -1, 10, "max-stale=10"},
        // A sign or trailing text makes the directive absent, never -1 ("any").
        {"max-stale=-9, public", bit(CC_PUBLIC), -1, -1, -1, "public"},
        {"max-stale=9x, public", bit(CC_PUBLIC), -1, -1, -1, "public"},
        {"max-age=-5, public", bit(CC_PUBLIC), -1, -1, -1, "public"},
        {"max-age=+5, public", bit(CC_PUBLIC), -1, -1, -1, "public"},
        {"max-age=5abc, public", bit(CC_PUBLIC), -1, -1, -1, "public"},
        {"max-age=0x5, public", bit(CC_PUBLIC), -1, -1, -1, "public"},
        {"max-age=, public", bit(CC_PUBLIC), -1, -1, -1, "public"},
        {"s-maxage=-1, max-age=0", bit(CC_MAX_AGE), 0, -1, -1, "max-age=0"},
        {"max-age=2147483647", bit(CC_MAX_AGE), 2147483647, -1, -1, "max-age=2147483647"},
        {"only-if-cached, s-maxage=5", bit(CC_ONLY_IF_CACHED) | bit(CC_S_MAXAGE), -1, 5, -1,
         "s-maxage=5, only-if-cached"},
        {"private=\"a, b\", no-transform", bit(CC_PRIVATE) | bit(CC_NO_TRANSFORM), -1, -1, -1,
         "private, no-transform"},
        {"x-unknown, must-revalidate, proxy-revalidate",
         bit(CC_OTHER) | bit(CC_MUST_REVALIDATE) | bit(CC_PROXY_REVALIDATE), -1, -1, -1,
         "must-revalidate, proxy-revalidate"},
        {"x-unknown", bit(CC_OTHER), -1, -1, -1, ""}, // Other is set but never packed
        {"", -1, 0, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        HttpHdrCc *cc = parse(c.text);
        // The zeros in the numeric columns of these rows are fillers and are not compared.
        if (c.mask < 0) {
            EXPECT_EQ(cc, nullptr);
            continue;
        }
        ASSERT_TRUE(cc);
        EXPECT_EQ(cc->mask, c.mask);
        EXPECT_EQ(cc->max_age, c.max_age);
        EXPECT_EQ(cc->s_maxage, c.s_maxage);
        EXPECT_EQ(cc->max_stale, c.max_stale);
        EXPECT_EQ(pack(cc), c.packed);
        httpHdrCcDelete(cc);
    }
}

TEST(HttpHdrCc, DuplicatesCountRepeats)
{
    // The counters are global and other tests add to them, so only the difference is checked.
    const int before = CcFieldsInfo[CC_PUBLIC].stat.repCount;
    const int other_before = CcFieldsInfo[CC_OTHER].stat.repCount;
    HttpHdrCc *cc = parse("public, max-age=5, public, max-age=9, foo, bar");
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->max_age, 5); // the first one holds
    EXPECT_EQ(CcFieldsInfo[CC_PUBLIC].stat.repCount, before + 1);
    // "foo" and "bar" are both unknown and share one id: the first sets it and the second counts
    // as its repeat.
    EXPECT_EQ(CcFieldsInfo[CC_OTHER].stat.repCount, other_before + 1);
    httpHdrCcDelete(cc);
}

// Each directive name in either case of each letter, cut short, run on,
// doubled or with its first byte changed, is looked up as a search
// comparing case-blind names of the same length finds it.
TEST(HttpHdrCc, DirectiveLookupAgreesWithAPlainSearch)
{
    auto search = [](const std::string &word) {
        for (int id = 0; id < CC_ENUM_END; id++) {
            const std::string name(CcFieldsInfo[id].name.buf, CcFieldsInfo[id].name.len);
            // Lengths are compared first, so a shortened name never matches as a prefix.
            if (name.size() == word.size() && strncasecmp(name.c_str(), word.data(), word.size()) == 0)
                return id;
        }
        return -1;
    };
    for (int id = 0; id < CC_ENUM_END; id++) {
        const std::string name(CcFieldsInfo[id].name.buf, CcFieldsInfo[id].name.len);
        // The dash and the carriage return share their low five bits with "m", so "-ax-age" is a
        // near miss for max-age that a careless case fold would accept.
        std::vector<std::string> words = {name + "x", name + name, name.substr(1), "-" + name.substr(1),
                                          "\r" + name.substr(1)};
        for (size_t i = 0; i < name.size(); i++) {
            std::string flipped = name;
            // Flipping bit 0x20 changes the case of a letter, which must still match. On a dash it
            // gives a carriage return, which must not.
            flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
            words.push_back(flipped);
            // At i = 0 this adds the empty word.
            words.push_back(name.substr(0, i));
        }
        for (const std::string &w : words)
            EXPECT_EQ(httpHdrCcIdOf(w.data(), static_cast<int>(w.size())), search(w)) << w;
    }
}

TEST(HttpHdrCc, JoinAssignDuplicate)
{
    HttpHdrCc *a = parse("no-cache, max-age=5");
    HttpHdrCc *b = parse("max-age=9, s-maxage=3, public");
    // Joining fills in only what a lacks: it keeps its max-age of 5 and gains s-maxage=3 and
    // public. b is left for the caller to delete.
    httpHdrCcJoin(a, b);
    EXPECT_EQ(a->max_age, 5);
    EXPECT_EQ(a->s_maxage, 3);
    EXPECT_EQ(pack(a), "public, no-cache, max-age=5, s-maxage=3");
    // Assigning -1 takes the directive out of the packed text, while a real value replaces the old
    // one.
    httpHdrCcAssignMaxAge(a, -1);
    httpHdrCcAssignSMaxAge(a, 100);
    EXPECT_EQ(pack(a), "public, no-cache, s-maxage=100");
    HttpHdrCc *c = httpHdrCcDuplicate(a);
    EXPECT_EQ(pack(c), pack(a));
    httpHdrCcDelete(a);
    httpHdrCcDelete(b);
    httpHdrCcDelete(c);
}

} // namespace
