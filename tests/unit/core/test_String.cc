/*
 * Checks a counted, NUL-terminated string: how its buffer size follows from the length, when an
 * append keeps or replaces the buffer, and which calls abort. The tests read the buf, len and size
 * fields directly after each step. An empty string may have a null buffer, and freeing brings a
 * string back to that state, from which it can be appended to again.
 */
#include "core/String.h"
#include "core/mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct MemEnv : testing::Environment {
    void SetUp() override { memInit(); }
};
// Registered during static initialization, so memInit runs before the first test. The framework
// takes ownership of the environment object.
const testing::Environment *const mem_env = testing::AddGlobalTestEnvironment(new MemEnv);

TEST(String, SizesAtTheEdges)
{
    // The size must hold the text and its NUL: 35 + 1 fits 36, but 36 + 1 needs the 128 step.
    // Above 512 it is exactly len + 1, as in 600 to 601.
    struct Case {
        int len;
        int size;
    } cases[] = {
        {0, 36}, {35, 36}, {36, 128}, {127, 128}, {128, 512}, {511, 512}, {512, 513}, {600, 601}, {65534, 65535},
    };
    for (const Case &c : cases) {
        // Taken as a baseline, since only the return to the same level after stringFree matters.
        const long long strings = StrCountMeter.level;
        const std::string text(c.len, 'x');
        String s;
        stringInitFromBytes(&s, text.data(), c.len);
        EXPECT_EQ(s.size, c.size) << "len " << c.len;
        EXPECT_EQ(s.len, c.len);
        EXPECT_EQ(s.buf[c.len], '\0');
        EXPECT_EQ(std::string(s.buf), text);
        stringFree(&s);
        EXPECT_EQ(s.buf, nullptr);
        EXPECT_EQ(s.size, 0);
        EXPECT_EQ(StrCountMeter.level, strings);
    }
}

TEST(String, NullTextIsEmptyAndAppendAllocates)
{
    String s;
    stringInitFromCStr(&s, nullptr);
    EXPECT_EQ(s.buf, nullptr);
    EXPECT_EQ(s.len, 0);
    EXPECT_EQ(s.size, 0);
    stringFree(&s);  // harmless on the empty string
    stringAppendBytes(&s, "ab", 2);
    ASSERT_NE(s.buf, nullptr);
    EXPECT_STREQ(s.buf, "ab");
    EXPECT_EQ(s.size, 36);
    stringFree(&s);
}

TEST(String, AppendInPlaceUntilFullThenMoves)
{
    String s;
    stringInitFromCStr(&s, "abc");
    char *first = s.buf;
    const std::string more(32, 'm');
    stringAppendBytes(&s, more.data(), 32);  // 35 bytes and the NUL fill 36
    EXPECT_EQ(s.buf, first);
    EXPECT_EQ(s.len, 35);
    stringAppendBytes(&s, "Z", 1);
    EXPECT_EQ(s.size, 128);
    EXPECT_EQ(s.len, 36);
    EXPECT_EQ(std::string(s.buf), "abc" + more + "Z");
    stringAppendBytes(&s, "", 0);
    EXPECT_EQ(s.len, 36);
    stringFree(&s);
}

TEST(String, DupAndReassignAreIndependent)
{
    String a;
    stringInitFromCStr(&a, "original");
    String b = stringDup(&a);
    EXPECT_NE(b.buf, a.buf);
    EXPECT_STREQ(b.buf, "original");
    stringReassign(&a, "changed text");
    EXPECT_STREQ(a.buf, "changed text");
    EXPECT_EQ(a.len, 12);
    EXPECT_STREQ(b.buf, "original");
    stringReassign(&a, nullptr);
    EXPECT_EQ(a.buf, nullptr);
    String empty{};
    String e = stringDup(&empty);
    EXPECT_EQ(e.buf, nullptr);
    // Only b still owns a buffer: a was reassigned from null, and the copy of an empty string has
    // none.
    stringFree(&b);
}

TEST(StringDeath, SixtyFourKilobytes)
{
    const std::string big(65535, 'y');
    String s;
    // 65535 bytes and the NUL make 65536, one too many.
    EXPECT_DEATH(stringInitFromBytes(&s, big.data(), 65535), "sz < 65536");
    EXPECT_DEATH(stringInitFromCStr(&s, big.c_str()), "sz < 65536");
    // growing past the limit by appending dies too, rather than wrapping
    stringInitFromBytes(&s, big.data(), 65000);
    // 65000 + 535 + 1 reaches 65536. The death runs in a child process, so s still has 65000 bytes
    // here and the append of 534 below just fits.
    EXPECT_DEATH(stringAppendBytes(&s, big.data(), 535), "sz < 65536");
    stringAppendBytes(&s, big.data(), 534);
    EXPECT_EQ(s.len, 65534);
    stringFree(&s);
    EXPECT_DEATH(stringAppendBytes(&s, nullptr, 1), "str && len >= 0");
}

}  // namespace
