// Costs on the hit path that must not grow with use: a cached reply merged
// with one 304 after another, and copies out of a many-page object found
// through the page index, checked against a plain reference.
#include "http/HttpHeader.h"
#include "store/stmem.h"
#include "../http/http_test_env.h"

#include <gtest/gtest.h>

#include <string>

using http_test::Header;
using http_test::packHeader;

namespace {

TEST(HotPaths, RepeatedRefreshesKeepTheStoredHeaderCompact)
{
    Header stored(hoReply), fresh(hoReply);
    ASSERT_EQ(stored.parse("Server: o\r\nDate: a\r\nETag: \"1\"\r\nExpires: x\r\nX-Keep: k\r\n"), 1);
    ASSERT_EQ(fresh.parse("Date: b\r\nExpires: y\r\nCache-Control: max-age=60\r\n"), 1);
    for (int i = 0; i < 1000; i++)
        httpHeaderUpdateFrom(&stored.h, &fresh.h, nullptr);
    EXPECT_EQ(packHeader(&stored.h),
              "Server: o\r\nETag: \"1\"\r\nX-Keep: k\r\nDate: b\r\nExpires: y\r\nCache-Control: max-age=60\r\n");
    EXPECT_EQ(stored.h.entries.count, 6) << "deleted fields left holes behind";
    EXPECT_EQ(stored.h.len, (int)packHeader(&stored.h).size());
    EXPECT_TRUE(httpHeaderHasId(&stored.h, HDR_ETAG));
    EXPECT_TRUE(httpHeaderHasId(&stored.h, HDR_CACHE_CONTROL));
}

class PageIndex : public ::testing::Test {
protected:
    mem_hdr m{};
    std::string all;  // every byte ever appended

    static void SetUpTestSuite() { memDataInit(MEM_MEM_NODE, sizeof(mem_node)); }
    void TearDown() override
    {
        memFreeAll(&m);
        EXPECT_EQ(m.index, nullptr);
        EXPECT_EQ(memInUse(MEM_MEM_NODE), 0);
    }
    void append(int n)
    {
        std::string s;
        for (int i = 0; i < n; i++)
            s.push_back((char)('a' + (all.size() + i) % 26));
        all += s;
        memAppend(&m, s.data(), n);
    }
    // What a copy must give: the held bytes from offset, at most size.
    std::string expected(int offset, size_t size) const
    {
        if (offset < m.origin_offset || offset >= (int)all.size())
            return "";
        return all.substr((size_t)offset, size);
    }
    std::string copy(int offset, size_t size) const
    {
        std::string buf(size, '\0');
        ssize_t n = memCopy(&m, offset, buf.data(), size);
        buf.resize(n < 0 ? 0 : (size_t)n);
        return buf;
    }
    void checkEveryOffset()
    {
        const int offsets[] = {m.origin_offset, m.origin_offset + 1, 4095, 4096, 4097, 8191, 8192,
                               12288, 20000, (int)all.size() - 1, (int)all.size()};
        for (int off : offsets) {
            for (size_t size : {(size_t)1, (size_t)100, (size_t)4096, (size_t)10000}) {
                if (off < m.origin_offset)
                    continue;
                EXPECT_EQ(copy(off, size), expected(off, size)) << "offset " << off << " size " << size;
            }
        }
    }
};

TEST_F(PageIndex, CopiesMatchTheAppendedBytesAsTheObjectGrowsAndShrinks)
{
    append(100);  // one page: no index
    EXPECT_EQ(m.index, nullptr);
    checkEveryOffset();
    append(4000);  // fills the first page exactly, still one page
    append(1);     // second page: the index starts
    ASSERT_NE(m.index, nullptr);
    EXPECT_EQ(m.index_count, 2);
    checkEveryOffset();
    for (int i = 0; i < 40; i++)
        append(3000);  // odd sizes across page boundaries, index grows past 16
    EXPECT_EQ(m.index_count, (int)((all.size() + SM_PAGE_SIZE - 1) / SM_PAGE_SIZE));
    checkEveryOffset();

    // Freeing from the front moves the origin; copies below it get nothing.
    EXPECT_EQ(memFreeUpTo(&m, 9000), 8192);
    EXPECT_EQ(copy(100, 10), "");
    checkEveryOffset();
    EXPECT_EQ(copy(8192, 50), expected(8192, 50));
    append(5000);
    checkEveryOffset();

    // Freeing everything but the tail keeps appends and copies working.
    memFreeUpTo(&m, (int)all.size());
    EXPECT_EQ(m.head, m.tail);
    append(9000);
    checkEveryOffset();
}

} // namespace
