// The directory layer: which directory a new object goes to, swap sizes in
// whole blocks, the clean-log writer's refusal during a rebuild, and the
// directory pages.
#include "store/store_dir.h"

#include "tests/unit/store/disk_test_env.h"

#include <gmock/gmock.h>

using testing::HasSubstr;

namespace {

// The fixture gives no cache_dir lines, so each test parses the directories it needs and their
// indexes start at 0.
class StoreDir : public DiskStoreTest {
protected:
    std::vector<std::string> cacheDirLines() override { return {}; }

    // The state the selection is tried on: kilobytes in use, the object size limit in bytes (-1
    // for none), whether new objects are refused, and the open files that make up the load.
    struct DirState {
        long cur_kb;
        int64_t max_objsize;
        bool read_only;
        int open_files;
    };

    // Three directories of 10 MB in the given states.
    static void threeDirs(const DirState (&states)[3])
    {
        // The directories of the case before must go first, or the three parsed here would not get
        // the indexes 0 to 2 that cacheDir(i) reads back.
        diskTestFreeDirs();
        for (int i = 0; i < 3; i++) {
            diskTestParseDir("ufs /d" + std::to_string(i) + " 10 1 1");
            CacheDir *d = cacheDir(i);
            d->cur_size = states[i].cur_kb;
            d->max_objsize = states[i].max_objsize;
            d->flags.read_only = states[i].read_only;
            ((ufsinfo_t *)d->fsdata)->open_files = states[i].open_files;
        }
    }

    // The selection for an object of objsize bytes (-1 unknown) and a
    // 100-byte meta header.
    static int pick(STDIRSELECT *select, int objsize)
    {
        // The 1 asks for a memory object, which the next lines need: the selection reads the
        // object's size from it.
        StoreEntry *e = new_StoreEntry(1, "http://sel.test/", "http://sel.test/");
        e->mem_obj->object_sz = objsize;
        e->mem_obj->swap_hdr_sz = 100;
        int dirn = select(e);
        destroy_StoreEntry(e);
        return dirn;
    }

    // Runs a page writer on a fresh entry and returns the text it appended. The reader has to be
    // attached before the writer runs and stay until the bytes are copied out.
    static std::string page(void (*writer)(StoreEntry *))
    {
        StoreEntry *e = storeCreateEntry("http://page.test/", "http://page.test/", null_request_flags, METHOD_GET);
        // A reader keeps the page's bytes in memory.
        void *data = cbdataAllocate(CBDATA_generic_cbdata);
        store_client *sc = storeClientAttach(e, data);
        writer(e);
        // inmem_hi is the end offset of what was appended, and the page starts at offset 0, so it
        // is also the length to copy.
        std::string s((size_t)e->mem_obj->inmem_hi, '\0');
        memCopy(&e->mem_obj->data, 0, s.data(), s.size());
        // The reader leaves only after the copy above, and before its callback data is freed.
        storeUnregister(sc, e, data);
        cbdataFree(data);
        storeComplete(e);
        storeUnlockObject(e);
        return s;
    }
};

// Each row changes one thing against its neighbours. In "a lower load wins", directory 1 has less
// free space and no size limit, yet wins because the other two have 10 open files each.
TEST_F(StoreDir, LeastLoadPicksTheTightestFitThenTheEmptiestThenTheFirst)
{
    // 10 MB in kilobytes, the size threeDirs gives each directory. At exactly 10240 KB a directory
    // can still be picked; at 10241 it is passed over.
    const long full = 10 * 1024;
    struct Case {
        const char *what;
        DirState dirs[3];
        // Without the 100-byte header that pick adds. Least load counts both, so 5000 becomes
        // 5100: a limit of 5100 refuses it and 5101 takes it.
        int objsize;
        int expected;
    } cases[] = {
        {"all alike: the first", {{0, -1, false, 0}, {0, -1, false, 0}, {0, -1, false, 0}}, 5000, 0},
        {"the smaller present limit", {{0, 100000, false, 0}, {0, 50000, false, 0}, {0, -1, false, 0}}, 5000, 1},
        {"a limit beats no limit", {{0, -1, false, 0}, {0, -1, false, 0}, {0, 50000, false, 0}}, 5000, 2},
        {"but not with less free space", {{0, -1, false, 0}, {0, -1, false, 0}, {10, 50000, false, 0}}, 5000, 0},
        {"equal limits: more free space", {{500, 50000, false, 0}, {100, 50000, false, 0}, {900, 50000, false, 0}},
         5000, 1},
        {"an over-full directory is skipped", {{full + 1, -1, false, 0}, {0, -1, false, 0}, {500, -1, false, 0}},
         5000, 1},
        {"a full one is not", {{full, -1, false, 0}, {full + 1, -1, false, 0}, {full + 1, -1, false, 0}}, 5000, 0},
        {"read-only ones are skipped", {{0, -1, true, 0}, {0, -1, true, 0}, {0, -1, false, 0}}, 5000, 2},
        {"a lower load wins", {{0, 50000, false, 10}, {900, -1, false, 0}, {0, 50000, false, 10}}, 5000, 1},
        {"an object at the limit does not fit", {{0, 5100, false, 0}, {0, 5101, false, 0}, {0, 5099, false, 0}},
         5000, 1},
        {"an unknown length only where nothing limits",
         {{0, 100000, false, 0}, {0, 100000, false, 0}, {0, -1, false, 0}}, -1, 2},
        {"nowhere to go", {{0, 10, false, 0}, {full + 5, -1, false, 0}, {0, -1, true, 0}}, 5000, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for every case, so that a selected flag set by the last pick cannot leak into
        // this one.
        threeDirs(c.dirs);
        int dirn = pick(storeDirPickLeastLoad, c.objsize);
        EXPECT_EQ(dirn, c.expected);
        // Only the picked directory may carry the selected flag. When dirn is -1 no index matches
        // it, so all three must be clear.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ((int)cacheDir(i)->flags.selected, i == dirn ? 1 : 0) << i;
    }
}

TEST_F(StoreDir, RoundRobinGoesOneTwoZeroOneAndSkipsWhatCannotTake)
{
    threeDirs({{0, -1, false, 0}, {0, -1, false, 0}, {0, -1, false, 0}});
    std::vector<int> order;
    for (int i = 0; i < 4; i++)
        order.push_back(pick(storeDirPickRoundRobin, 5000));
    // The turn moves on before it picks: it starts at 1, and after 2 wraps to 0.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0, 1}));
    // Round robin counts the object without its header.
    cacheDir(2)->max_objsize = 5001;
    cacheDir(0)->flags.read_only = 1;
    // The last pick was 1, so 2 is next. Its limit of 5001 takes the 5000 bytes; with the header
    // they would be 5100 and would not fit.
    EXPECT_EQ(pick(storeDirPickRoundRobin, 5000), 2);
    // After 2 comes 0, which is read-only, so the turn passes on to 1.
    EXPECT_EQ(pick(storeDirPickRoundRobin, 5000), 1);
    cacheDir(1)->cur_size = 20000;
    cacheDir(2)->max_objsize = 10;
    // Each directory is out for its own reason: 0 is read-only, 1 holds 20000 KB of 10240, and 2
    // takes nothing as large as 5000 bytes.
    EXPECT_EQ(pick(storeDirPickRoundRobin, 5000), -1);
}

TEST_F(StoreDir, SwapSizesCountWholeBlocks)
{
    diskTestParseDir("ufs /s 10 1 1");
    CacheDir *d = cacheDir(0);
    // Bytes round up to whole blocks, then the blocks' total rounds down to kilobytes. With
    // 512-byte blocks, 1025 bytes take 3 blocks, 1536 bytes, counted as 1 KB; a single block
    // counts as 0. A block size of 0 still gives 1 KB for one byte.
    struct Case {
        int blksize;
        size_t bytes;
        long kb;
    } cases[] = {
        {2048, 1, 2}, {2048, 2048, 2}, {2048, 2049, 4}, {4096, 1, 4}, {512, 1, 0}, {512, 1025, 1}, {0, 1, 1},
    };
    for (const Case &c : cases) {
        d->blksize = c.blksize;
        storeDirAdjustSwapSize(d, c.bytes, 1);
        EXPECT_EQ(d->cur_size, c.kb) << c.blksize << " " << c.bytes;
        EXPECT_EQ(store_swap_size, c.kb);
        EXPECT_EQ(n_disk_objects, 1);
        // Taking off the same bytes at the same block size must undo the addition exactly; the
        // totals checked in the next round rely on starting from zero.
        storeDirAdjustSwapSize(d, c.bytes, -1);
        EXPECT_EQ(d->cur_size, 0);
        EXPECT_EQ(n_disk_objects, 0);
    }
    // A disk-full directory shrinks to what it holds, never grows.
    d->cur_size = 300;
    storeDirShrinkToCurrent(0);
    EXPECT_EQ(d->max_size, 300);
    d->cur_size = 400;
    // With 400 KB held the limit stays at the 300 set before.
    storeDirShrinkToCurrent(0);
    EXPECT_EQ(d->max_size, 300);
    EXPECT_THAT(logText(), HasSubstr("WARNING: Shrinking cache_dir #0 to 300 KB"));
}

TEST_F(StoreDir, CleanLogsWaitForTheRebuild)
{
    diskTestParseDir("ufs /r 10 1 1");
    store_dirs_rebuilding = 1;
    EXPECT_EQ(storeDirWriteCleanLogs(0), 0);
    // Reset by hand, since the flag is a global that would outlive this test.
    store_dirs_rebuilding = 0;
    std::string log = logText();
    EXPECT_THAT(log, HasSubstr("Not currently OK to rewrite swap log.\n"));
    EXPECT_THAT(log, HasSubstr("storeDirWriteCleanLogs: Operation aborted.\n"));
}

TEST_F(StoreDir, PagesShowTheCountersAndEachDirectory)
{
    diskTestParseDir("ufs " + dir + "/p 10 2 3 read-only");
    diskTestStartDirs();
    // In the order the page prints them: 5 calls, split into 1 without a directory, 2 failed
    // creates and 2 successes.
    store_io_stats = StoreIoStats{{5, 1, 2, 2}};
    EXPECT_EQ(page(storeIoStatsPage), "Store IO Interface Stats\ncreate.calls 5\ncreate.select_fail 1\n"
                                      "create.create_fail 2\ncreate.success 2\n");
    std::string dirs = page(storeDirStatsPage);
    EXPECT_THAT(dirs, HasSubstr("Store Directory Statistics:\n"));
    EXPECT_THAT(dirs, HasSubstr("Maximum Swap Size      :    10240 KB\n"));
    EXPECT_THAT(dirs, HasSubstr("Current Capacity       : 0% used, 100% free\n"));
    EXPECT_THAT(dirs, HasSubstr("\nStore Directory #0 (ufs): " + dir + "/p\n"));
    // The match stops before the filesystem figures, which depend on the machine running the test.
    EXPECT_THAT(dirs, HasSubstr("First level subdirectories: 2\nSecond level subdirectories: 3\n"
                                "Maximum Size: 10240 KB\nCurrent Size: 0 KB\nPercent Used: 0.00%\n"
                                "Filemap bits in use: 0 of 16384 (0%)\nFilesystem Space in use: "));
    EXPECT_THAT(dirs, HasSubstr("\nFlags: READ-ONLY\n"));
}

TEST_F(StoreDir, NoDirectoryForAnObjectCountsASelectFailure)
{
    diskTestParseDir("ufs " + dir + "/n 10 1 1 max-size=10");
    diskTestStartDirs();
    // A full page pending tries, and so does the completion.
    StoreEntry *e = fetchingEntry("http://big.test/", diskTestReply(std::string(5000, 'b')));
    EXPECT_EQ(store_io_stats.create.calls, 1);
    storeComplete(e);
    // The failed first try leaves the status at SWAPOUT_NONE, so completing the object could ask
    // for a directory again: two calls, two select failures.
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
    EXPECT_EQ(store_io_stats.create.calls, 2);
    EXPECT_EQ(store_io_stats.create.select_fail, 2);
    EXPECT_THAT(logText(), HasSubstr("storeCreate: no valid swapdirs for this object"));
    storeUnlockObject(e);
}

} // namespace
