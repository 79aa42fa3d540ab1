/*
 * Checks which entity tags etagParseText accepts and how etagEqualStrong compares the results. A
 * parsed str keeps its quotes, and is null whenever parsing fails.
 */
#include "http/ETag.h"

#include <gtest/gtest.h>

namespace {

TEST(ETag, ParseText)
{
    // "W/x" fails and still sets weak, so weak means something only after a successful parse.
    struct {
        const char *text;
        int ok;
        int weak;
        const char *str;
    } cases[] = {
        {"\"x\"", 1, 0, "\"x\""},
        {"W/\"x\"", 1, 1, "\"x\""},
        {"\"\"", 1, 0, "\"\""},
        {"x", 0, 0, nullptr},
        {"\"", 0, 0, nullptr},
        {"W/x", 0, 1, nullptr},
        {"w/\"x\"", 0, 0, nullptr}, // the weak marker is case-sensitive
        {"\"x", 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        ETag tag;
        EXPECT_EQ(etagParseText(&tag, c.text), c.ok) << c.text;
        EXPECT_EQ(tag.weak, c.weak) << c.text;
        if (c.str) {
            EXPECT_STREQ(tag.str, c.str) << c.text;
        } else {
            EXPECT_EQ(tag.str, nullptr) << c.text;
        }
    }
}

TEST(ETag, StrongComparison)
{
    ETag a, b, c, weak;
    etagParseText(&a, "\"v1\"");
    etagParseText(&b, "\"v1\"");
    etagParseText(&c, "\"V1\"");
    etagParseText(&weak, "W/\"v1\"");
    EXPECT_TRUE(etagEqualStrong(a, b));
    EXPECT_FALSE(etagEqualStrong(a, c));
    // A weak tag ends the process instead of comparing unequal, so callers must rule weak tags out
    // first.
    EXPECT_DEATH(etagEqualStrong(a, weak), "");
}

} // namespace
