// In-memory data pages: page sizes after appends, copies at any offset held
// and the same bytes described as pieces of the pages, freeing from the front, shrinking the tail of finished data, and the page
// counters.
#include "store/stmem.h"

#include "core/debug.h"
#include "core/mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

std::string pattern(int from, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s.push_back((char)('A' + (from + i) % 23));
    return s;
}

std::vector<int> pageSizes(const mem_hdr &m)
{
    std::vector<int> v;
    for (const mem_node *p = m.head; p; p = p->next)
        v.push_back(p->len);
    return v;
}

class DataPages : public ::testing::Test {
protected:
    mem_hdr m{};
    long long counter_before = 0;
    int pages_before = 0;

    static void SetUpTestSuite() { memInit(); }
    void SetUp() override
    {
        memDataInit(MEM_MEM_NODE, sizeof(mem_node));
        counter_before = store_mem_size;
        pages_before = store_mem_pages;
    }
    void TearDown() override
    {
        memFreeAll(&m);
        EXPECT_EQ(memInUse(MEM_MEM_NODE), 0);
        EXPECT_EQ(store_mem_size, counter_before);
        EXPECT_EQ(store_mem_pages, pages_before);
    }
    void append(int from, int n)
    {
        std::string s = pattern(from, n);
        memAppend(&m, s.data(), n);
    }
    std::string copy(int offset, size_t size)
    {
        std::string buf(size, '\0');
        ssize_t n = memCopy(&m, offset, buf.data(), size);
        buf.resize(n < 0 ? 0 : (size_t)n);
        return buf;
    }
    // The bytes memPieces describes, checked to lie in the pages themselves.
    std::string pieces(int offset, size_t size, int iov_max, int *count = nullptr)
    {
        std::vector<struct iovec> iov((size_t)iov_max + 1);
        iov[(size_t)iov_max].iov_len = 12345;  // a guard past the room given
        int n = -1;
        const size_t bytes = memPieces(&m, offset, size, iov.data(), iov_max, &n);
        EXPECT_LE(n, iov_max);
        EXPECT_EQ(iov[(size_t)iov_max].iov_len, 12345u);
        std::string got;
        for (int i = 0; i < n; i++) {
            const char *base = static_cast<const char *>(iov[(size_t)i].iov_base);
            bool in_a_page = false;
            for (const mem_node *p = m.head; p; p = p->next)
                in_a_page |= base >= p->data && base + iov[(size_t)i].iov_len <= p->data + p->len;
            EXPECT_TRUE(in_a_page) << "piece " << i << " points into a page, not a copy";
            got.append(base, iov[(size_t)i].iov_len);
        }
        EXPECT_EQ(got.size(), bytes);
        if (count)
            *count = n;
        return got;
    }
};

TEST_F(DataPages, AppendsFillTheTailThenAddPagesAndCountTheirBytes)
{
    append(0, 10000);
    EXPECT_EQ(pageSizes(m), (std::vector<int>{4096, 4096, 1808}));
    EXPECT_EQ(store_mem_size - counter_before, 3 * 4096);
    EXPECT_EQ(store_mem_pages - pages_before, 3);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), 3);

    append(10000, 3000);
    EXPECT_EQ(pageSizes(m), (std::vector<int>{4096, 4096, 4096, 712}));
    EXPECT_EQ(store_mem_size - counter_before, 4 * 4096);
    EXPECT_EQ(memTotalSize(&m), 13000);
    EXPECT_EQ(m.origin_offset, 0);
}

TEST_F(DataPages, CopiesAndPiecesAtAnyOffsetHeld)
{
    append(0, 13000);
    struct Row {
        int offset;
        size_t size;
        int expect_len;
        int expect_pieces;
    } rows[] = {
        {0, 10, 10, 1},          // start of the first page
        {4096, 50, 50, 1},       // offset at a page end: starts on the next page
        {4090, 20, 20, 2},       // across a page boundary
        {100, 9000, 9000, 3},    // across three pages
        {0, 13000, 13000, 4},    // every page whole
        {12900, 1000, 100, 1},   // short: the chain ends
        {13000, 10, 0, 0},       // exactly at the end
        {20000, 10, 0, 0},       // beyond the end
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.offset);
        std::string got = copy(r.offset, r.size);
        ASSERT_EQ((int)got.size(), r.expect_len);
        EXPECT_EQ(got, pattern(r.offset, r.expect_len));
        int n = 0;
        EXPECT_EQ(pieces(r.offset, r.size, 8, &n), got);
        EXPECT_EQ(n, r.expect_pieces);
    }
    // Fewer pieces than pages: what fits, from the start.
    int n = 0;
    EXPECT_EQ(pieces(100, 9000, 2, &n), pattern(100, 3996 + 4096));
    EXPECT_EQ(n, 2);
    // After the front was freed, offsets still count from the object start.
    memFreeUpTo(&m, 5000);
    EXPECT_EQ(pieces(4200, 5000, 8), pattern(4200, 5000));
    EXPECT_EQ(pieces(100, 10, 8), "") << "below the origin nothing is described";
}

TEST_F(DataPages, EmptyChainCopiesNothing)
{
    EXPECT_EQ(copy(0, 10), "");
    EXPECT_EQ(pieces(0, 10, 4), "");
}

TEST_F(DataPages, FreeingUpToAnOffsetKeepsThePageHoldingItAndTheTail)
{
    append(0, 13000);
    // A target on a page boundary frees whole pages only.
    EXPECT_EQ(memFreeUpTo(&m, 4096), 4096);
    EXPECT_EQ(pageSizes(m), (std::vector<int>{4096, 4096, 712}));
    // A target inside a page keeps that page.
    EXPECT_EQ(memFreeUpTo(&m, 9000), 8192);
    EXPECT_EQ(pageSizes(m), (std::vector<int>{4096, 712}));
    EXPECT_EQ(copy(8192, 10), pattern(8192, 10));
    // Inside the tail page: every earlier page goes, the tail stays.
    EXPECT_EQ(memFreeUpTo(&m, 12500), 12288);
    EXPECT_EQ(pageSizes(m), (std::vector<int>{712}));
    // Even a target past the end keeps the tail, so appends can go on.
    EXPECT_EQ(memFreeUpTo(&m, 20000), 12288);
    EXPECT_EQ(pageSizes(m), (std::vector<int>{712}));
    EXPECT_EQ(store_mem_size - counter_before, 4096);
    append(13000, 10);
    EXPECT_EQ(copy(12990, 20), pattern(12990, 20));
}

// A long chain freed in steps from the front, the way a reader moving on
// frees it: the origin lands on the last page boundary not past the target,
// the tail always stays, and every byte kept still reads back.
TEST_F(DataPages, FreeingALongChainInStepsKeepsWhatIsNotBelowTheTarget)
{
    const int total = 40 * 4096 + 1000;
    append(0, total);
    struct {
        int target;
        int origin;
    } steps[] = {
        {1, 0}, {4095, 0}, {4096, 4096}, {4097, 4096}, {3 * 8192 + 5, 3 * 8192},
        {3 * 8192 + 5, 3 * 8192}, {39 * 4096, 39 * 4096}, {total, 40 * 4096}, {total + 9000, 40 * 4096},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.target);
        EXPECT_EQ(memFreeUpTo(&m, st.target), st.origin);
        EXPECT_EQ(m.origin_offset, st.origin);
        EXPECT_EQ(store_mem_pages - pages_before, 41 - st.origin / 4096);
        EXPECT_EQ(copy(st.origin, (size_t)(total - st.origin)), pattern(st.origin, total - st.origin));
    }
    // the tail shrunk, grown again by appends, then freed up to
    memShrinkTail(&m);
    append(total, 3 * 4096);
    EXPECT_EQ(memFreeUpTo(&m, total + 4096), 41 * 4096);
    EXPECT_EQ(copy(41 * 4096, (size_t)(total + 3 * 4096 - 41 * 4096)),
              pattern(41 * 4096, total + 3 * 4096 - 41 * 4096));
    EXPECT_EQ(pageSizes(m), (std::vector<int>{4096, 4096, 1000}));
}

TEST_F(DataPages, CopyBelowTheOriginIsRefusedAndLogged)
{
    char tmpl[] = "/tmp/velko-stmem-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string log = dir + "/cache.log";
    debugResetForTest();
    stderr_debug_level = -1;
    debugLevels[19] = 1;
    debugLogFileOpen(log.c_str());

    append(0, 9000);
    memFreeUpTo(&m, 8192);
    EXPECT_EQ(copy(100, 50), "");
    EXPECT_EQ(copy(8192, 5), pattern(8192, 5));

    debugResetForTest();
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("memCopy: offset 100 is below the origin 8192"), std::string::npos) << ss.str();
    unlink(log.c_str());
    rmdir(dir.c_str());
}

TEST_F(DataPages, FreeAllEmptiesTheChain)
{
    append(0, 5000);
    memFreeAll(&m);
    EXPECT_EQ(m.head, nullptr);
    EXPECT_EQ(m.tail, nullptr);
    EXPECT_EQ(m.origin_offset, 0);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), 0);
    append(0, 10);
    EXPECT_EQ(pageSizes(m), (std::vector<int>{10}));
}

TEST_F(DataPages, ShrinkingTheTailKeepsEveryByteAndThePageCount)
{
    struct Row {
        int bytes;
        bool shrinks;  // only a tail a quarter or more empty is copied
    } rows[] = {
        {1300, true},
        {9000, true},            // tail of 808 after two full pages
        {8192 + 3072, true},     // exactly a quarter empty
        {8192 + 3073, false},
        {8192, false},           // a full tail
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.bytes);
        append(0, r.bytes);
        const int pages = (r.bytes + SM_PAGE_SIZE - 1) / SM_PAGE_SIZE;
        mem_node *before = m.tail;
        mem_node *tail = memShrinkTail(&m);
        EXPECT_EQ(tail, m.tail);
        EXPECT_EQ(tail != before, r.shrinks);
        EXPECT_EQ(tail->next, nullptr);
        EXPECT_EQ(tail->size, r.shrinks ? tail->len : SM_PAGE_SIZE);
        EXPECT_EQ(memInUse(MEM_MEM_NODE), r.shrinks ? pages - 1 : pages);
        EXPECT_EQ(store_mem_pages - pages_before, pages);
        EXPECT_EQ(store_mem_size - counter_before, (long long)pages * SM_PAGE_SIZE);
        EXPECT_EQ(memTotalSize(&m), r.bytes);
        for (int off : {0, 4090, 8190, r.bytes - 5, r.bytes - 1}) {
            EXPECT_EQ(copy(off, 4200), pattern(off, std::min(4200, r.bytes - off))) << "offset " << off;
        }
        EXPECT_EQ(memShrinkTail(&m), tail);  // once is enough
        memFreeAll(&m);
    }
}

TEST_F(DataPages, AppendsAfterShrinkingFillFullPagesAgain)
{
    append(0, 5000);
    memShrinkTail(&m);
    append(5000, 6000);
    EXPECT_EQ(pageSizes(m), (std::vector<int>{4096, 4096, 2808}));
    EXPECT_EQ(m.tail->size, SM_PAGE_SIZE);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), 3);
    EXPECT_EQ(copy(0, 11000), pattern(0, 11000));
    EXPECT_EQ(copy(8000, 500), pattern(8000, 500));

    // A shrunk tail left alone by freeing from the front still reads.
    memShrinkTail(&m);
    EXPECT_EQ(memFreeUpTo(&m, 11000), 8192);
    EXPECT_EQ(pageSizes(m), (std::vector<int>{2808}));
    EXPECT_EQ(memInUse(MEM_MEM_NODE), 0);
    EXPECT_EQ(store_mem_pages - pages_before, 1);
    EXPECT_EQ(copy(8192, 100), pattern(8192, 100));
}

TEST_F(DataPages, EmptyChainHasNoTailToShrink)
{
    EXPECT_EQ(memShrinkTail(&m), nullptr);
    EXPECT_EQ(m.head, nullptr);
}

// A read filling the room memAppendRoom describes, then memAppendFilled,
// must leave the chain as memAppend of the same bytes does: same pages,
// same bytes, same counters, whatever part of the room the read reached.
TEST_F(DataPages, AReadIntoTheRoomAppendsAsACopyWould)
{
    struct Row {
        int held;   // bytes in the chain before
        int want;   // room asked for
        int filled; // bytes the read put there
    } rows[] = {
        {0, 32768, 32768},       // an empty chain, a full read of eight pages
        {0, 32768, 100},         // a short read into the first page
        {100, 32768, 3996},      // ends at the tail page's end
        {100, 32768, 3997},      // one byte into a new page
        {4000, 32768, 20000},    // across several pages, inside the last
        {4096, 32768, 8192},     // a full tail: new pages, ending at a page's end
        {4096, 5000, 5000},      // a room that is not a whole number of pages
        {5000, 32768, 0},        // nothing read
        {9000, 1, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.held) + " held, " + std::to_string(r.want) + " wanted, " +
                     std::to_string(r.filled) + " read");
        mem_hdr copied{};
        std::string before = pattern(0, r.held);
        memAppend(&copied, before.data(), r.held);
        memAppend(&m, before.data(), r.held);

        struct iovec iov[MEM_ROOM_PAGES_MAX + 1];
        int n = -1;
        const size_t room = memAppendRoom(&m, (size_t)r.want, iov, MEM_ROOM_PAGES_MAX + 1, &n);
        ASSERT_EQ(room, (size_t)r.want);
        // the room is the tail's unused part, then whole pages from their start
        size_t described = 0;
        for (int i = 0; i < n; i++) {
            if (i == 0 && r.held % SM_PAGE_SIZE)
                EXPECT_EQ(iov[0].iov_base, m.tail->data + m.tail->len);
            EXPECT_LE(iov[i].iov_len, (size_t)SM_PAGE_SIZE);
            described += iov[i].iov_len;
        }
        EXPECT_EQ(described, room);
        // the read: the next bytes of the pattern, piece by piece
        std::string more = pattern(r.held, r.filled);
        size_t done = 0;
        for (int i = 0; i < n && done < more.size(); i++) {
            const size_t k = std::min(iov[i].iov_len, more.size() - done);
            memcpy(iov[i].iov_base, more.data() + done, k);
            done += k;
        }
        const long long size_before = store_mem_size;
        memAppendFilled(&m, (size_t)r.filled);
        memAppend(&copied, more.data(), r.filled);

        EXPECT_EQ(pageSizes(m), pageSizes(copied));
        EXPECT_EQ(memTotalSize(&m), r.held + r.filled);
        EXPECT_EQ(copy(0, (size_t)(r.held + r.filled) + 10), pattern(0, r.held + r.filled));
        const int new_pages = (int)pageSizes(copied).size() - (r.held + SM_PAGE_SIZE - 1) / SM_PAGE_SIZE;
        EXPECT_EQ(store_mem_size - size_before, 2LL * new_pages * SM_PAGE_SIZE) << "both chains grew alike";
        // a copy made after the append finds every byte, from any page
        for (int off : {r.held, r.held + r.filled / 2, r.held + r.filled - 1})
            if (off >= 0 && off < r.held + r.filled)
                EXPECT_EQ(copy(off, 5000), pattern(off, std::min(5000, r.held + r.filled - off))) << off;
        memFreeAll(&copied);
        memFreeAll(&m);
        // pages of the room the read did not reach wait for the next room
        memAppendRoomFree();
    }
}

TEST_F(DataPages, ARoomOnAShrunkTailGivesItAFullPageFirst)
{
    append(0, 5000);
    memShrinkTail(&m);
    struct iovec iov[4];
    int n = 0;
    ASSERT_EQ(memAppendRoom(&m, 6000, iov, 4, &n), 6000u);
    EXPECT_EQ(m.tail->size, SM_PAGE_SIZE);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), 3) << "the tail back in a pool page, one page of room";
    ASSERT_EQ(n, 2);  // the tail's 3192 free bytes, then a new page
    EXPECT_EQ(iov[0].iov_base, m.tail->data + 904);
    EXPECT_EQ(iov[0].iov_len, 3192u);
    EXPECT_EQ(iov[1].iov_len, 2808u);
    std::string more = pattern(5000, 6000);
    memcpy(iov[0].iov_base, more.data(), 3192);
    memcpy(iov[1].iov_base, more.data() + 3192, 2808);
    memAppendFilled(&m, 6000);
    EXPECT_EQ(pageSizes(m), (std::vector<int>{4096, 4096, 2808}));
    EXPECT_EQ(copy(0, 11000), pattern(0, 11000));
    memAppendRoomFree();
}

TEST_F(DataPages, PagesARoomDidNotFillAreReusedAndGivenBack)
{
    struct iovec iov[MEM_ROOM_PAGES_MAX];
    int n = 0;
    memAppendRoom(&m, 3 * SM_PAGE_SIZE, iov, MEM_ROOM_PAGES_MAX, &n);
    ASSERT_EQ(n, 3);
    void *second = iov[1].iov_base;
    memcpy(iov[0].iov_base, pattern(0, 10).data(), 10);
    memAppendFilled(&m, 10);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), 3) << "one page in the chain, two kept for the next room";
    EXPECT_EQ(store_mem_pages - pages_before, 1) << "only pages in a chain count as the store's";

    memAppendRoom(&m, 2 * SM_PAGE_SIZE, iov, MEM_ROOM_PAGES_MAX, &n);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(iov[0].iov_len, (size_t)SM_PAGE_SIZE - 10);
    EXPECT_EQ(iov[1].iov_base, second) << "a kept page is used before a new one";
    EXPECT_EQ(memInUse(MEM_MEM_NODE), 3);
    memAppendFilled(&m, 0);
    memFreeAll(&m);
    memAppendRoomFree();
    EXPECT_EQ(memInUse(MEM_MEM_NODE), 0);

    // room limited by the pieces the caller has
    memAppendRoom(&m, 10 * SM_PAGE_SIZE, iov, 2, &n);
    EXPECT_EQ(n, 2);
    memAppendFilled(&m, 0);
    memAppendRoomFree();
}

} // namespace
