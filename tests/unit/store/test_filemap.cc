// The file-number bitmap: the suggestion first, the search that wraps
// round, growth when full, and the counts.
#include "store/filemap.h"

#include "core/debug.h"

#include <gtest/gtest.h>

namespace {

// Checks the bitmap that hands out file numbers, on a fresh map per test. Allocation just finds a
// clear bit; marking and releasing are separate calls that change the bits and the count. Both
// allocation and marking can enlarge the map.
class FileMap : public ::testing::Test {
protected:
    fileMap *fm = nullptr;
    void SetUp() override
    {
        debugResetForTest();
        stderr_debug_level = -1;
        fm = file_map_create();
    }
    void TearDown() override { file_map_free(fm); }
    void markRange(int from, int to)
    {
        for (int n = from; n < to; n++)
            file_map_mark_used(fm, n);
    }
};

TEST_F(FileMap, AllocationTakesTheSuggestionThenSearchesOnAndWrapsRound)
{
    EXPECT_EQ(fm->max_n_files, 16384);
    // 16384 bits in words of 32 make 512 words.
    EXPECT_EQ(fm->nwords, 512);
    // The search starts at the beginning of the suggestion's word. With 32 to 40 used, 33 gives
    // 41; with 64 to 99 used, word 64 to 95 is full and the next yields 100.
    struct Case {
        const char *what;
        int used_from, used_to;  // bits set before the call
        int suggestion;
        int expected;
    } cases[] = {
        {"a free suggestion", 0, 0, 77, 77},
        {"a suggestion past the end starts at 0", 0, 0, 16384, 0},
        {"a negative one too", 0, 0, -5, 0},
        {"the first clear bit of the suggestion's word", 32, 41, 33, 41},
        {"the next word when the suggestion's word is full", 64, 100, 70, 100},
        {"round past the end to the first word", 100, 16384, 16000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        file_map_free(fm);
        fm = file_map_create();
        markRange(c.used_from, c.used_to);
        EXPECT_EQ(file_map_allocate(fm, c.suggestion), c.expected);
        EXPECT_FALSE(file_map_is_used(fm, c.expected)) << "allocation does not take the number";
    }
}

TEST_F(FileMap, AFullMapDoublesAndHandsOutTheFirstNewNumber)
{
    markRange(0, 16384);
    EXPECT_EQ(fm->n_files_in_map, 16384);
    EXPECT_EQ(file_map_allocate(fm, 5), 16384);
    EXPECT_EQ(fm->max_n_files, 32768);
    EXPECT_TRUE(file_map_is_used(fm, 16383)) << "old bits are kept";
    EXPECT_FALSE(file_map_is_used(fm, 16384));
    // Marking far beyond the size grows until the number fits.
    file_map_mark_used(fm, 100000);
    // Doubling runs 32768, 65536, 131072, the first size above 100000.
    EXPECT_EQ(fm->max_n_files, 131072);
    EXPECT_TRUE(file_map_is_used(fm, 100000));
    file_map_release(fm, 100000);
    EXPECT_FALSE(file_map_is_used(fm, 100000));
    EXPECT_EQ(fm->n_files_in_map, 16384);
    // Numbers outside the map, negative or too large, read as unused and do not enlarge it.
    EXPECT_FALSE(file_map_is_used(fm, -1));
    EXPECT_FALSE(file_map_is_used(fm, 1 << 24));
}

} // namespace
