#include "core/util.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "core/tools.h"

TEST(Alloc, ZeroSizeGivesUsableBlock)
{
    char *p = (char *)xmalloc(0);
    ASSERT_NE(p, nullptr);
    p[0] = 'x';
    xfree(p);
}

TEST(Alloc, StrdupCopies)
{
    char *p = xstrdup("hello");
    EXPECT_STREQ(p, "hello");
    xfree(p);
}

#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/debug.h"

#include <string>

// The pools stay reachable from their table; a second memInit would drop them.
static void memInitOnce(void)
{
    static bool done = false;
    if (!done)
        memInit();
    done = true;
}

TEST(Alloc, StrdupNCutsAndTerminates)
{
    struct {
        const char *text;
        size_t n;
        const char *want;
    } cases[] = {{"hello", 1, ""}, {"hello", 3, "he"}, {"hello", 6, "hello"}, {"hello", 100, "hello"}};
    for (const auto &tc : cases) {
        char *p = xstrdupN(tc.text, tc.n);
        EXPECT_STREQ(p, tc.want) << tc.n;
        xfree(p);
    }
}

TEST(Alloc, StrdupOfNullExitsWithOne)
{
    EXPECT_EXIT(
        {
            fatalHook = nullptr;
            xstrdup(nullptr);
        },
        testing::ExitedWithCode(1), "xstrdup: tried to dup a NULL pointer!");
}

TEST(Text, BoundedStrCopy)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    boundedStrCopy(buf, "abc", 1);
    EXPECT_STREQ(buf, "");
    boundedStrCopy(buf, "abcdefghijk", sizeof(buf));
    EXPECT_STREQ(buf, "abcdefg");
    boundedStrCopy(buf, nullptr, sizeof(buf));
    EXPECT_STREQ(buf, "");
    boundedStrCopy(nullptr, "abc", 4);  // ignored
    buf[0] = 'q';
    boundedStrCopy(buf, "abc", 0);      // ignored
    EXPECT_EQ(buf[0], 'q');
}

TEST(Text, CharacterTests)
{
    struct {
        const char *text;
        int control;
        int white;
        int leading;
    } cases[] = {
        {"plain", 0, 0, 0},
        {"two words", 0, 1, 0},
        {"  \tlead", 1, 1, 3},
        {"line\n", 1, 1, 0},
        {"del\x7f", 1, 0, 0},
        {"c1\x9f", 1, 0, 0},
        {"c1\x80", 1, 0, 0},
        {"tilde~", 0, 0, 0},
        {"latin\xa0\xe9", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const auto &tc : cases) {
        EXPECT_EQ(stringHasControlChars(tc.text), tc.control) << tc.text;
        EXPECT_EQ(stringHasWhitespaceChars(tc.text), tc.white) << tc.text;
        EXPECT_EQ(countLeadingSpaces(tc.text), tc.leading) << tc.text;
    }
    EXPECT_EQ(countLeadingSpaces(nullptr), 0);
    char up[] = "MiXeD 42";
    lowercaseInPlace(up);
    EXPECT_STREQ(up, "mixed 42");
    EXPECT_STREQ(nullSafeText(nullptr), "(NULL)");
    EXPECT_STREQ(nullSafeText("x"), "x");
    EXPECT_STREQ(intToText(-123), "-123");
}

TEST(Text, UrlPasswordsAreMaskedInFreeText)
{
    struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"fwdStart: 'ftp://bob:s3cret@ftp.example/pub/x'", "fwdStart: 'ftp://bob:***@ftp.example/pub/x'"},
        {"ftp://bob:s3cret@host", "ftp://bob:***@host"},
        // the last "@" of the host part ends the password
        {"ftp://u:p@ss@host:2121/a@b", "ftp://u:***@host:2121/a@b"},
        {"http://u:p?s#s@h/x", "http://u:***@h/x"},  // so do "?" and "#" in it
        {"a http://x:1@h/ b ftp://y:2@g?q c", "a http://x:***@h/ b ftp://y:***@g?q c"},
        // no password, or an empty one: nothing to hide
        {"ftp://bob@host/", "ftp://bob@host/"},
        {"ftp://bob:@host/", "ftp://bob:@host/"},
        {"http://host:8080/path?u=a:b@c", "http://host:8080/path?u=a:b@c"},
        // a blank ends the URL: a later "@" is not its login
        {"http://host:80 mail me@here", "http://host:80 mail me@here"},
        // a cache-manager password follows the path, left to its own mask
        {"cache_object://localhost/info@pw", "cache_object://localhost/info@pw"},
        {"no url here", "no url here"},
        {"://:x@", "://:***@"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(maskUrlPasswords(c.text), c.want) << c.text;
}

TEST(Text, NextQuotedWordSplitsUnquotesAndUnescapes)
{
    char text[] = "  one \"a quoted phrase\" es\\\"caped back\\\\slash \"\" last";
    char *cursor = nullptr;
    std::vector<std::string> words;
    for (char *w = nextQuotedWord(text, &cursor); w; w = nextQuotedWord(nullptr, &cursor))
        words.push_back(w);
    std::vector<std::string> want = {"one", "a quoted phrase", "es\"caped", "back\\slash", "",
                                     "last"};
    EXPECT_EQ(words, want);
    EXPECT_EQ(nextQuotedWord(nullptr, &cursor), nullptr);
    char *none = nullptr;
    EXPECT_EQ(nextQuotedWord(nullptr, &none), nullptr);
}

TEST(Text, MemBufAppendQuotedWord)
{
    struct {
        const char *word;
        const char *want;
    } cases[] = {
        {"plain", "plain"},
        {"two words", "\"two words\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "back\\\\slash"},
        {"line\nend\r", "\"line\\nend\\r\""},
        {"tab\there", "\"tab\there\""},
        {"", ""},
    };
    memInitOnce();
    for (const auto &tc : cases) {
        MemBuf mb;
        memBufDefInit(&mb);
        memBufAppendQuotedWord(&mb, tc.word);
        EXPECT_EQ(std::string(mb.buf, mb.size), tc.want) << tc.word;
        memBufClean(&mb);
    }
}

TEST(Numbers, SafeDivisionsAndPercentages)
{
    EXPECT_DOUBLE_EQ(safeDivide(1, 4), 0.25);
    EXPECT_DOUBLE_EQ(safeDivide(1, 0), -1.0);
    EXPECT_DOUBLE_EQ(safePercent(1, 4), 25.0);
    EXPECT_DOUBLE_EQ(safePercent(5, 0), -1.0);
    EXPECT_EQ(safePercentRounded(1, 3), 33);
    EXPECT_EQ(safePercentRounded(2, 3), 67);
    EXPECT_DOUBLE_EQ(percentDouble(1, 8), 12.5);
    EXPECT_DOUBLE_EQ(percentDouble(1, 0), 0.0);
    EXPECT_EQ(percentRounded(1, 8), 13);
    EXPECT_EQ(percentRounded(1, 0), 0);
}

TEST(Numbers, TimevalDifferences)
{
    struct timeval a = {10, 900000};
    struct timeval b = {12, 100500};
    EXPECT_DOUBLE_EQ(timevalDiffSeconds(&a, &b), 1.2005);
    EXPECT_EQ(timevalDiffMicros(&a, &b), 1200500);
    // 2000 + (-799500 / 1000): the microsecond part divides toward zero.
    EXPECT_EQ(timevalDiffMillis(&a, &b), 1201);
    EXPECT_EQ(timevalDiffMillis(&b, &a), -1201);
}

TEST(Numbers, RunningAverageCutsTheCountToTheWindow)
{
    EXPECT_EQ(intRunningAverage(10, 20, 2, 100), 15);
    EXPECT_EQ(intRunningAverage(10, 20, 1000, 5), 12);  // (20 + 10*4) / 5
    EXPECT_EQ(intRunningAverage(10, 20, 1, 5), 20);
    EXPECT_EQ(intRunningAverage(10, 20, 0, 5), 20);      // no division by zero
}

TEST(Numbers, KbCounterKeepsTheRemainderBelow1024)
{
    kb_t k = {0, 0};
    kbCounterAdd(&k, 1000);
    EXPECT_EQ(k.kb, 0u);
    EXPECT_EQ(k.bytes, 1000u);
    kbCounterAdd(&k, 3000);
    EXPECT_EQ(k.kb, 3u);
    EXPECT_EQ(k.bytes, 928u);
}

TEST(Numbers, VolumeTextAndItsRotatingBuffers)
{
    const char *a = volumeToText(999999999.0);
    const char *b = volumeToText(1e9);
    const char *c = volumeToText(2.5e12);
    const char *d = volumeToText(0);
    const char *e = volumeToText(1.5e6);
    EXPECT_STREQ(a, "1000.00 MB");
    EXPECT_STREQ(b, "1.00 GB");
    EXPECT_STREQ(c, "2.50 TB");
    EXPECT_STREQ(d, "0.00 MB");
    EXPECT_STREQ(e, "1.50 MB");
    volumeToText(7e9);  // the sixth call reuses the first buffer
    EXPECT_STREQ(a, "7.00 GB");
}

TEST(Numbers, PowersOfTen)
{
    for (int v : {1, 10, 100, 1000, 1000000000})
        EXPECT_TRUE(isPowerOfTen(v)) << v;
    for (int v : {2, 11, 99, 1001, 0, -10})
        EXPECT_FALSE(isPowerOfTen(v)) << v;
}

TEST(Usage, SnapshotIsZero)
{
    velko_rusage u;
    memset(&u, 0x55, sizeof(u));
    usageSnapshot(&u);
    EXPECT_DOUBLE_EQ(usageCpuSeconds(&u), 0.0);
    EXPECT_EQ(usagePageFaults(&u), 0);
    EXPECT_EQ(usageMaxResidentKB(&u), 0);
    u.user = {1, 500000};
    u.sys = {2, 250000};
    EXPECT_DOUBLE_EQ(usageCpuSeconds(&u), 3.75);
}

static void packPair(const void *object, Packer *p)
{
    const int *v = (const int *)object;
    packerFormat(p, "{%d,%d}\n", v[0], v[1]);
}

TEST(Usage, DebugDumpObjectHonoursTheSectionLevel)
{
    char path[] = "/tmp/velko-dump-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    memInitOnce();
    debugResetForTest();
    debugLogFileOpen(path);
    int pair[2] = {3, 4};
    debugLevels[40] = 2;
    debugDumpObject(40, 2, "pair: ", pair, packPair);
    debugDumpObject(40, 3, "hidden: ", pair, packPair);
    debugLogFlush();
    FILE *f = fopen(path, "r");
    char line[256] = "";
    ASSERT_TRUE(fgets(line, sizeof(line), f));
    fclose(f);
    EXPECT_NE(strstr(line, "|pair: {3,4}\n"), nullptr);
    debugResetForTest();
    unlink(path);
}

// Let the sanitizer's allocator fail like the heap does, so the wrappers'
// failure path can be reached.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

static void reportingHook(const char *message)
{
    fprintf(stderr, "hook: %s", message);
}

TEST(Alloc, ExhaustionCallsTheHookThenExitsWithOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t huge = (size_t)1 << 60;
    EXPECT_EXIT(
        {
            fatalHook = reportingHook;
            xmalloc(huge);
        },
        testing::ExitedWithCode(1), "hook: xmalloc: Unable to allocate -?[0-9]+ bytes!");
    EXPECT_EXIT(
        {
            fatalHook = reportingHook;
            xcalloc(huge, 16);
        },
        testing::ExitedWithCode(1), "hook: xcalloc: Unable to allocate [0-9]+ blocks of 16 bytes!");
    EXPECT_EXIT(
        {
            fatalHook = reportingHook;
            void *p = xmalloc(8);
            xrealloc(p, huge);
        },
        testing::ExitedWithCode(1), "hook: xrealloc: Unable to reallocate -?[0-9]+ bytes!");
}

TEST(Util, DecimalTextOfEveryLength)
{
    char out[24];
    EXPECT_EQ(decimalText(out, 0), 1);
    EXPECT_STREQ(out, "0");
    EXPECT_EQ(decimalText(out, 10), 2);
    EXPECT_STREQ(out, "10");
    EXPECT_EQ(decimalText(out, 18446744073709551615ULL), 20);
    EXPECT_STREQ(out, "18446744073709551615");
    // every length, odd and even, at both ends of its range
    char want[24];
    for (unsigned long long p = 1; p <= 1000000000000000000ULL; p *= 10)
        for (unsigned long long v : {p - 1, p, p + 1, p * 9 + 7}) {
            int n = snprintf(want, sizeof(want), "%llu", v);
            EXPECT_EQ(decimalText(out, v), n) << v;
            EXPECT_STREQ(out, want);
        }
    // where the 64-bit steps hand over to 32-bit ones
    for (unsigned long long v : {0xFFFFFFFFULL, 0x100000000ULL, 0x100000063ULL, 0x100000064ULL, 429496729599ULL,
                                 429496729600ULL, 429496729700ULL}) {
        int n = snprintf(want, sizeof(want), "%llu", v);
        EXPECT_EQ(decimalText(out, v), n) << v;
        EXPECT_STREQ(out, want);
    }
}

// The same text as "%s%c%lld" through snprintf, also when it must be cut.
TEST(Util, TextAndNumberMatchesSnprintfWhenCut)
{
    struct Case {
        const char *text;
        char sep;
        long long n;
        size_t size;
    } cases[] = {
        {"host.test", ':', 8080, 64}, {"", '.', 0, 8},          {"a", '.', -42, 8},
        {"abcdef", ':', 123, 7},      {"abcdef", ':', 123, 9},  {"abc", ':', -9223372036854775807LL - 1, 40},
        {"abc", ':', 1, 1},
    };
    for (const Case &c : cases) {
        char got[64], want[64];
        memset(got, 'X', sizeof(got));
        const int n = snprintf(want, c.size, "%s%c%lld", c.text, c.sep, c.n);
        const size_t wlen = (size_t)n < c.size ? (size_t)n : c.size - 1;
        EXPECT_EQ(textAndNumber(got, c.size, c.text, c.sep, c.n), wlen) << c.text << " " << c.size;
        EXPECT_STREQ(got, want);
    }
}
