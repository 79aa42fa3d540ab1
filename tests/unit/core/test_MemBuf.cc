/*
 * Checks a byte buffer that grows by doubling up to a fixed maximum, taking its storage from
 * size-specific pools or the plain allocator. Appends and formatted prints are compared with an
 * independently built string, while capacity, the free function and the pool counters show where
 * the storage came from and whether it went back. The rest covers resetting, handing the storage
 * to the caller, assertions on broken use, and a Packer that forwards its output to a buffer.
 */
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/mem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct MemEnv : testing::Environment {
    void SetUp() override { memInit(); }
};
// Registered during static initialisation, so memInit runs once before the first test; the
// framework takes ownership of the object and deletes it.
const testing::Environment *const mem_env = testing::AddGlobalTestEnvironment(new MemEnv);

// The letter depends on the position, so bytes copied to a wrong offset show up unless the shift
// is a multiple of 26.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + i % 26);
    return s;
}

TEST(MemBuf, GrowthAcrossPooledAndPlainSizes)
{
    // The state expected after each append. Doubling repeats until the data fits: 1150 bytes in a
    // capacity of 200 go through 400 and 800 to 1600. The free function identifies the allocator:
    // 2400 bytes would double 2048 to 4096, but a maximum of 3000 cuts that to a size no pool
    // serves, so it becomes plain.
    struct Step {
        int append;
        int capacity;
        FREE *freefunc;
    };
    struct Case {
        int init, max;
        std::vector<Step> steps;
    } cases[] = {
        // 2K pooled, doubled to 4K pooled
        {2048, MEMBUF_DEF_MAX_SIZE, {{3000, 4096, memFreeBuf4K}}},
        {2048, MEMBUF_DEF_MAX_SIZE, {{2048, 2048, memFreeBuf2K}, {1, 4096, memFreeBuf4K}, {60000, 65536, memFreeBuf64K}}},
        // past 64K the plain allocator takes over, then grows in place
        {65536, MEMBUF_DEF_MAX_SIZE, {{70000, 131072, xfreeNullSafe}, {200000, 524288, xfreeNullSafe}}},
        // odd sizes never come from a pool
        {100, MEMBUF_DEF_MAX_SIZE, {{50, 100, xfreeNullSafe}, {100, 200, xfreeNullSafe}, {1000, 1600, xfreeNullSafe}}},
        // doubling is cut at the maximum
        {1024, 3000, {{1500, 2048, memFreeBuf2K}, {900, 3000, xfreeNullSafe}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "init " << c.init);
        // Taken as a baseline because the counters are shared by the whole process; the test
        // expects them back at these values, not at zero.
        const int in_use_2k = memInUse(MEM_2K_BUF), in_use_4k = memInUse(MEM_4K_BUF);
        MemBuf mb;
        memBufInit(&mb, c.init, c.max);
        std::string expect;
        for (const Step &s : c.steps) {
            // Each chunk continues the pattern where the last one stopped, so a correct buffer
            // always holds one unbroken run.
            const std::string chunk = pattern((size_t)s.append + expect.size()).substr(expect.size());
            memBufAppend(&mb, chunk.data(), s.append);
            expect += chunk;
            EXPECT_EQ(mb.capacity, s.capacity);
            EXPECT_EQ(mb.freefunc, s.freefunc);
            ASSERT_EQ(mb.size, (int)expect.size());
            ASSERT_EQ(std::string(mb.buf, (size_t)mb.size), expect);
            // the rest of the storage stays zero-filled
            for (int i = mb.size; i < mb.capacity; i++)
                ASSERT_EQ(mb.buf[i], 0) << "at " << i;
        }
        memBufClean(&mb);
        EXPECT_TRUE(memBufIsNull(&mb));
        // old pooled storage went back to its pool on the way
        EXPECT_EQ(memInUse(MEM_2K_BUF), in_use_2k);
        EXPECT_EQ(memInUse(MEM_4K_BUF), in_use_4k);
    }
}

TEST(MemBuf, DefInitTakesA2KBuffer)
{
    const int before = memInUse(MEM_2K_BUF);
    MemBuf mb;
    memBufDefInit(&mb);
    EXPECT_EQ(mb.capacity, 2048);
    // This is 2000 times 1048576, which still fits a 32-bit int.
    EXPECT_EQ(mb.max_capacity, 2097152000);
    EXPECT_EQ(mb.size, 0);
    EXPECT_EQ(memInUse(MEM_2K_BUF), before + 1);
    memBufAppend(&mb, "x", 0);
    EXPECT_EQ(mb.size, 0);
    memBufClean(&mb);
    EXPECT_EQ(memInUse(MEM_2K_BUF), before);
}

TEST(MemBuf, PrintfFitsExactlyOrGrows)
{
    // free space 100: 99 characters and the terminator fit, 100 do not
    struct Case {
        // Unlike an append, which may fill the storage to its last byte, a print needs room for a
        // terminator. So 28 + 100 characters grow the buffer although they would fill 128 exactly,
        // and size counts the text alone.
        int len;
        int capacity;
    } cases[] = {{98, 128}, {99, 128}, {100, 256}, {0, 128}};
    for (const Case &c : cases) {
        MemBuf mb;
        memBufInit(&mb, 128, 4096);
        memBufAppend(&mb, pattern(28).data(), 28);
        const std::string text = pattern((size_t)c.len);
        memBufPrintf(&mb, "%s", text.c_str());
        EXPECT_EQ(mb.capacity, c.capacity) << "len " << c.len;
        EXPECT_EQ(mb.size, 28 + c.len);
        EXPECT_EQ(std::string(mb.buf + 28, (size_t)c.len), text);
        memBufClean(&mb);
    }
}

// The formatter runs again after each growth; every run needs all arguments.
TEST(MemBuf, PrintfWithManyArgumentsAcrossGrowths)
{
    const std::string a = pattern(150), b = pattern(333), d = pattern(47);
    char expect[2048];
    const int n = snprintf(expect, sizeof(expect), "[%s|%d|%s|%c|%5.2f|%s|%ld]", a.c_str(), -1234567, b.c_str(), 'Q',
                           3.14159, d.c_str(), 9876543210L);
    MemBuf mb;
    memBufInit(&mb, 16, 1 << 20);
    memBufPrintf(&mb, "[%s|%d|%s|%c|%5.2f|%s|%ld]", a.c_str(), -1234567, b.c_str(), 'Q', 3.14159, d.c_str(),
                 9876543210L);
    // The text is 562 characters long, so with its terminator it passes 512 and needs 1024.
    EXPECT_EQ(mb.capacity, 1024);  // 16 doubled six times
    ASSERT_EQ(mb.size, n);
    EXPECT_EQ(std::string(mb.buf, (size_t)mb.size), std::string(expect, (size_t)n));
    memBufPrintf(&mb, "%d%s", 7, "!");
    EXPECT_EQ(std::string(mb.buf + n), "7!");
    memBufClean(&mb);
}

TEST(MemBuf, PrintedTerminatorIsNotCounted)
{
    MemBuf mb;
    memBufDefInit(&mb);
    // The formatter counts the zero byte as a third character, but size stops at 2, so the next
    // print overwrites it and the text stays joined.
    memBufPrintf(&mb, "ab%c", 0);
    EXPECT_EQ(mb.size, 2);
    memBufPrintf(&mb, "cd");
    EXPECT_EQ(std::string(mb.buf, (size_t)mb.size), "abcd");
    memBufClean(&mb);
}

TEST(MemBuf, ResetNullAndHandOver)
{
    MemBuf mb{};
    EXPECT_TRUE(memBufIsNull(&mb));
    memBufReset(&mb);  // a never initialised buffer gets the default
    EXPECT_FALSE(memBufIsNull(&mb));
    EXPECT_EQ(mb.capacity, 2048);
    memBufPrintf(&mb, "hello");
    // On a live buffer a reset empties the contents and keeps the storage at its capacity.
    memBufReset(&mb);
    EXPECT_EQ(mb.size, 0);
    EXPECT_EQ(mb.buf[0], 0);
    EXPECT_EQ(mb.capacity, 2048);

    memBufPrintf(&mb, "kept");
    char *buf = mb.buf;
    // Ownership passes to the caller here: the function that matches the storage is returned and
    // cleared in the buffer, and the caller must release buf with it. That is why the pointer is
    // saved first and mb is initialised afresh afterwards, not cleaned.
    FREE *ff = memBufFreeFunc(&mb);
    EXPECT_EQ(ff, memFreeBuf2K);
    EXPECT_EQ(mb.freefunc, nullptr);
    EXPECT_STREQ(buf, "kept");
    ff(buf);

    memBufDefInit(&mb);
    memBufReport(&mb);
    EXPECT_STREQ(mb.buf, "memBufReport is not yet implemented @?@\n");
    memBufClean(&mb);
}

TEST(MemBufDeath, BrokenUse)
{
    MemBuf mb;
    EXPECT_DEATH(memBufInit(&mb, 0, 10), "szInit > 0 && szMax > 0");
    MemBuf null_mb{};
    EXPECT_DEATH(memBufAppend(&null_mb, "x", 1), "mb->buf");
    // never written past the maximum, whatever the caller hands in
    memBufInit(&mb, 2048, 3000);
    const std::string big = pattern(4000);
    // Death statements run in a child process, so the parent's buffer is still the untouched 2048
    // bytes for the next check and for the final clean. Growth stops at 3000, short of the 4000
    // needed.
    EXPECT_DEATH(memBufAppend(&mb, big.data(), 4000), "need <= mb->capacity");
    EXPECT_DEATH(memBufPrintf(&mb, "%s", big.c_str()), "new_cap > mb->capacity");
    MemBuf half{};
    // A size without storage is an inconsistent state, which the null test refuses instead of
    // reporting as null.
    half.size = 3;
    EXPECT_DEATH(memBufIsNull(&half), "mb->buf");
    memBufClean(&mb);
}

TEST(Packer, WritesThroughToAMemBuf)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerBindMemBuf(&p, &mb);
    EXPECT_EQ(p.real_handler, &mb);
    // The length is passed explicitly, so the zero byte in the middle goes through: 7 bytes here
    // and 6 formatted ones make the 13 compared below.
    packerWrite(&p, "abc\0def", 7);
    packerFormat(&p, "|%d|%s|", 42, "x");
    EXPECT_EQ(std::string(mb.buf, (size_t)mb.size), std::string("abc\0def|42|x|", 13));
    // Releasing only unbinds the packer; the buffer remains the test's to clean, and any further
    // write through the packer asserts.
    packerRelease(&p);
    EXPECT_EQ(p.append, nullptr);
    EXPECT_EQ(p.vprintf, nullptr);
    EXPECT_EQ(p.real_handler, nullptr);
    EXPECT_DEATH(packerFormat(&p, "x"), "p->real_handler && p->vprintf");
    EXPECT_DEATH(packerWrite(&p, "x", 1), "p->real_handler && p->append");
    memBufClean(&mb);
}

}  // namespace
