// The ufs directory type: file names from numbers, cache_dir lines and
// their fatal errors, the tree -z makes and start-up checks, released swap
// files left empty and reused, and the directory listing.
#include "store/OS2store_dir_ufs.h"

#include "platform/velko_build.h"
#include "store/store_swapout.h"
#include "tests/unit/store/disk_test_env.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using testing::HasSubstr;

namespace {

// Exercises the ufs directory type on cache_dir lines that each test parses for itself with
// diskTestParseDir. A parsed line lands in Config.cacheSwap and is reached as cacheDir(n) in the
// order read. Tests of names and dumps stop there, while tests that need files first make or start
// the tree, then swap entries out and look at the disk. Results are read back through the dumped
// configuration text, file sizes, the file-number map and the log. The second fixture, UfsSpace,
// begins with one directory already in place and covers cleaning and maintenance.
class UfsDir : public DiskStoreTest {
protected:
    // No directory is configured up front, so the first line a test parses becomes cacheDir(0).
    std::vector<std::string> cacheDirLines() override { return {}; }

    // Gets the dump as a string by pointing the configuration's dump target at a local buffer
    // while dump_cache_directory runs.
    static std::string dumpLines()
    {
        MemBuf mb;
        memBufDefInit(&mb);
        MemBuf *saved = configSetDumpTarget(&mb);
        dump_cache_directory(nullptr, "cache_dir", Config.cacheSwap);
        // The old target goes back before the buffer is cleaned; otherwise a later dump would
        // write through a pointer to a dead local.
        configSetDumpTarget(saved);
        // std::string must not be built from a null pointer, so a buffer without storage is read
        // as "".
        std::string s(mb.buf ? mb.buf : "", (size_t)mb.size);
        memBufClean(&mb);
        return s;
    }

    // Gives -1 for a missing file, which keeps "removed" apart from "left empty" (0). lstat
    // measures a symbolic link itself, not what it points at.
    static off_t fileSize(const std::string &path)
    {
        struct stat sb;
        return lstat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
    }
};

TEST_F(UfsDir, FileNumbersNameTheirPlaceInTheTree)
{
    diskTestParseDir("ufs /c 100 16 256");
    const CacheDir *d = cacheDir(0);
    // With L1 = 16 and L2 = 256, file 74565 is 0x12345: 74565 / 256 = 291, 291 % 256 = 35 (hex 23)
    // and 291 / 256 = 1, hence /01/23/. The file name is the whole number in eight hex digits, so
    // numbers that share a directory after wrapping still have different names.
    struct Case {
        int filn;
        const char *path;
    } cases[] = {
        {0, "/c/00/00/00000000"},
        {255, "/c/00/00/000000FF"},
        {256, "/c/00/01/00000100"},
        {74565, "/c/01/23/00012345"},
        {65536, "/c/01/00/00010000"},
        {1048576, "/c/00/00/00100000"},  // the first level wraps round
        {0xFFFFFF, "/c/0F/FF/00FFFFFF"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(storeUfsDirFullPath(d, c.filn, nullptr), c.path) << c.filn;
        // The 16 and 256 repeat the levels of the line parsed above; change them together.
        const int first = ((c.filn / 256) / 256) % 16, second = (c.filn / 256) % 256;
        EXPECT_TRUE(storeUfsDirFilenoInPlace(c.filn, 0, first, second));
        // The modulus keeps the neighbouring directory a valid one, so the answer is false because
        // the number belongs elsewhere and not because the directory is out of range.
        EXPECT_FALSE(storeUfsDirFilenoInPlace(c.filn, 0, (first + 1) % 16, second));
        EXPECT_FALSE(storeUfsDirFilenoInPlace(c.filn, 0, first, (second + 1) % 256));
    }
    // A negative number is refused, while 2^30 passes even for a directory of 100 MB: the range
    // check does not follow from the configured size.
    EXPECT_FALSE(storeUfsDirFilenoInRange(d, -1, 0));
    EXPECT_TRUE(storeUfsDirFilenoInRange(d, 1 << 30, 0));
}

// The path is written by hand; it is the printf layout for any tree shape,
// file number and folder length (the longest folder a line may name included).
TEST_F(UfsDir, FullPathIsThePrintfLayout)
{
    // each line names a folder of its own (the same one again would be
    // reconfigured); the deep one is about as long as this build allows
    const std::string deep = "/" + std::string(std::min(VELKO_PATH_LEN - 24, 186), 'd');
    // Each shape is size, L1 and L2. The last has levels that are no powers of two and an L1 above
    // 255, where %02X is a minimum width: file 74565 gives 74565 / 17 = 4386, 4386 / 17 = 258 and
    // 4386 % 17 = 0, so the path holds /102/00/ with three digits.
    const char *shapes[] = {"100 16 256", "100 1 1", "100 4 8", "100 256 256", "100 300 17"};
    int n = 0;
    for (const std::string &folder : {std::string("/c"), deep}) {
        for (const char *shape : shapes) {
            diskTestParseDir("ufs " + folder + "/" + std::to_string(n) + " " + shape);
            const CacheDir *d = cacheDir(n++);
            ASSERT_NE(d->fsdata, nullptr);
            const ufsinfo_t *ufs = (const ufsinfo_t *)d->fsdata;
            // The numbers sit on both sides of the level boundaries and end at the largest 32-bit
            // int, where the divisions must still not go negative.
            for (int filn : {0, 1, 15, 16, 255, 256, 4095, 65535, 74565, 1048576, 0xFFFFFF, 0x7FFFFFFF}) {
                char want[UFS_PATH_BUF];
                // Levels come from the parsed directory and not from the shape text, so the
                // expected path uses the same L1 and L2 as the function under test.
                snprintf(want, sizeof(want), "%s/%02X/%02X/%08X", d->path, ((filn / ufs->l2) / ufs->l2) % ufs->l1,
                         (filn / ufs->l2) % ufs->l2, (unsigned)filn);
                EXPECT_STREQ(storeUfsDirFullPath(d, filn, nullptr), want) << shape << " " << filn;
            }
        }
    }
}

TEST_F(UfsDir, LinesAreReadDumpedAndReadAgainInPlace)
{
    diskTestParseDir("ufs /a 100 16 256");
    diskTestParseDir("ufs /b 200 4 8 read-only max-size=1000");
    diskTestParseDir("ufs /c 50 1 1 max-size=5000 read-only=0");
    ASSERT_EQ(Config.cacheSwap.n_configured, 3);
    // Sizes are written in MB and kept in KB: 200 becomes 204800.
    EXPECT_EQ(cacheDir(1)->max_size, 200 * 1024);
    // The total is the sum over the three lines: 100 + 200 + 50 MB.
    EXPECT_EQ(store_swap_max_size, 350 * 1024);
    // The low-water size is 90 % of the directory: 102400 KB gives 92160 KB.
    EXPECT_EQ(cacheDir(0)->low_size, 100 * 1024 * 90 / 100);
    // The limit is the largest max-size given, 5000 over 1000; /a, which sets none, does not lift
    // it.
    EXPECT_EQ(storeMaxObjectSize, 5000);
    // Options come out in a fixed order, and read-only=0 is the default state, so it is not
    // written at all.
    EXPECT_EQ(dumpLines(), "cache_dir ufs /a 100 16 256\n"
                           "cache_dir ufs /b 200 4 8 read-only max-size=1000\n"
                           "cache_dir ufs /c 50 1 1 max-size=5000\n");
    // The same path in other letters reconfigures the directory; a line
    // rewritten without an option turns it off.
    reconfiguring = 1;
    // The size is taken over, but the 16 16 is not: the files already lie in a tree of 4 by 8, and
    // another shape would look for them in the wrong directories.
    diskTestParseDir("ufs /B 300 16 16");
    // While reconfiguring, an unknown path is logged but not added, so the count below stays at
    // three.
    diskTestParseDir("ufs /new 10 1 1");
    reconfiguring = 0;
    EXPECT_EQ(Config.cacheSwap.n_configured, 3);
    EXPECT_EQ(cacheDir(1)->max_size, 300 * 1024);
    EXPECT_EQ(storeMaxObjectSize, 5000);
    std::string log = logText();
    EXPECT_THAT(log, HasSubstr("Cache dir '/b' size changed to 307200 KB"));
    EXPECT_THAT(log, HasSubstr("Cache dir '/b' now Read-Write"));
    EXPECT_THAT(log, HasSubstr("Cache dir '/b' max object size now -1"));
    EXPECT_THAT(log, HasSubstr("cache_dir '/new' is new"));
    // The position found must equal the length of the first line, which proves that /b kept its
    // second place as well as its levels.
    EXPECT_EQ(dumpLines().find("cache_dir ufs /b 300 4 8\n"), std::string("cache_dir ufs /a 100 16 256\n").size())
        << "L1 and L2 of a running directory stay";
    // A re-read keeps the directories; the next start frees them.
    reconfiguring = 1;
    free_cache_directory(&Config.cacheSwap);
    EXPECT_EQ(Config.cacheSwap.n_configured, 3);
}

using UfsDirDeathTest = UfsDir;

// EXPECT_DEATH runs its statement in a child process, so neither the raised debug level nor a
// half-parsed line reaches the next case.
TEST_F(UfsDirDeathTest, BadLinesAreFatal)
{
    // The length follows the build's path limit, so that the path is too long under a small limit
    // as well as a large one.
    const std::string long_path = "/" + std::string(VELKO_PATH_LEN < 256 ? 70 : 200, 'p');
    // The message is matched as a regular expression anywhere in standard error. For the size
    // case, 2097152 MB * 1024 = 2147483648 KB, one more than a signed 32-bit int holds.
    struct Case {
        std::string line;
        const char *message;
    } cases[] = {
        {"ufs /c 0 16 256", "storeUfsDirParse: invalid size value"},
        {"ufs /c -1 16 256", "storeUfsDirParse: invalid size value"},
        {"ufs /c 2097152 16 256", "storeUfsDirParse: invalid size value"},  // 2^31 KB
        {"ufs /c 100 0 256", "invalid level 1 directories value"},
        {"ufs /c 100 16 0", "invalid level 2 directories value"},
        {"ufs /c", "Bungled"},
        {"ufs", "Bungled"},
        {"nfs /c 100 16 256", "Unknown cache_dir type 'nfs'"},
        {"ufs /c 100 16 256 fast", "Bungled"},
        {"ufs /c 100 16 256 Read-Only", "Bungled"},  // option names are exact
        {"ufs /c 100 16 256 max-size", "Bungled"},
        {"ufs " + long_path + " 100 16 256", "cache_dir path too long"},
    };
    // Fatal messages go to standard error as well as to the log.
    for (const Case &c : cases)
        EXPECT_DEATH(
            {
                stderr_debug_level = 1;
                diskTestParseDir(c.line);
            },
            c.message)
            << c.line;
    // Every path is different, so no line counts as a repeat of an earlier directory; the limit
    // must be hit within 64 lines.
    EXPECT_DEATH(
        {
            stderr_debug_level = 1;
            for (int i = 0; i < 64; i++)
                diskTestParseDir("ufs /d" + std::to_string(i) + " 1 1 1");
        },
        "Too many cache_dir lines");
}

TEST_F(UfsDirDeathTest, StartWithoutTheTreeIsFatalAndMinusZMakesIt)
{
    diskTestParseDir("ufs " + dir + "/t 10 3 2");
    CacheDir *d = cacheDir(0);
    // Parsing did not touch the disk, so the absent tree is noticed when init looks for it.
    EXPECT_DEATH(
        {
            stderr_debug_level = 1;
            d->init(d);
        },
        "Failed to verify one of the swap directories");
    // newfs makes the root and both levels: 3 * 2 = 6 second-level directories, named in two
    // upper-case hex digits.
    d->newfs(d);
    std::set<std::string> made;
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 2; k++) {
            char sub[16];
            snprintf(sub, sizeof(sub), "/%02X/%02X", i, k);
            struct stat sb;
            EXPECT_EQ(stat((dir + "/t" + sub).c_str(), &sb), 0) << sub;
        }
    EXPECT_THAT(logText(), HasSubstr("Creating swap space in " + dir + "/t"));
    // Run again over an existing tree: nothing to make.
    d->newfs(d);
    EXPECT_THAT(logText(), HasSubstr(dir + "/t/02/01 exists"));
    diskTestStartDirs();
    EXPECT_THAT(logText(), HasSubstr(dir + "/t: blocksize "));
    // A file where a directory must be is refused.
    diskTestWriteFile(dir + "/t/02/01x", "");
    // The line itself parses without complaint, though its path is a plain file; newfs is the step
    // that refuses it.
    diskTestParseDir("ufs " + dir + "/t/02/01x 10 1 1");
    EXPECT_DEATH(
        {
            stderr_debug_level = 1;
            cacheDir(1)->newfs(cacheDir(1));
        },
        "Swap directory .* not exist or is not a directory");
}

TEST_F(UfsDir, AReleasedSwapFileIsLeftEmptyAndItsNumberIsReused)
{
    diskTestParseDir("ufs " + dir + "/c 10 1 1");
    diskTestStartDirs();
    StoreEntry *e = entryOnDisk("http://u.test/", diskTestReply(std::string(3000, 'a')));
    ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
    const std::string path = swapPath(e);
    const int filn = e->swap_filen;
    // swap_file_sz covers the whole file, stored metadata included, and not just the 3000-byte
    // body.
    EXPECT_EQ(fileSize(path), (off_t)e->swap_file_sz);
    ufsinfo_t *ufs = (ufsinfo_t *)cacheDir(0)->fsdata;
    EXPECT_TRUE(file_map_is_used(ufs->map, filn));
    // Release must do three things together: empty the file, clear its bit in the map and give its
    // size back to the total.
    storeRelease(e);
    EXPECT_EQ(fileSize(path), 0) << "emptied, never removed";
    EXPECT_FALSE(file_map_is_used(ufs->map, filn));
    EXPECT_EQ(store_swap_size, 0);
    // Once the allocator comes round to the number again, the empty file is
    // truncated and written anew.
    ufs->suggest = filn;
    StoreEntry *f = entryOnDisk("http://v.test/", diskTestReply("second"));
    EXPECT_EQ(f->swap_filen, filn);
    // The new reply is shorter than the old one. Without truncation the old tail would remain and
    // the size would not match.
    EXPECT_EQ(fileSize(path), (off_t)f->swap_file_sz);
    EXPECT_THAT(diskTestReadFile(path), HasSubstr("http://v.test/"));
    EXPECT_THAT(diskTestReadFile(path), testing::Not(HasSubstr("http://u.test/")));
}

// The listing drops exactly "." and "..". Other names that begin with a dot are returned, so
// callers have to sort out foreign files themselves.
TEST_F(UfsDir, ListingLeavesOutTheDotNamesByName)
{
    const std::string d = dir + "/list";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    for (const char *name : {"00000001", ".hidden", "..x", "0000000A"})
        diskTestWriteFile(d + "/" + name, "x");
    OS2store_dir_ufs::DIR *h = OS2store_dir_ufs::opendir(d.c_str());
    ASSERT_NE(h, nullptr);
    std::vector<std::string> names;
    while (const char *name = OS2store_dir_ufs::readdir(h))
        names.push_back(name);
    EXPECT_EQ(OS2store_dir_ufs::closedir(h), 0);
    // Directory order is not defined, so the names are sorted before comparing; '.' comes before
    // '0' in ASCII.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"..x", ".hidden", "00000001", "0000000A"}));
    // A directory that cannot be opened gives null and a warning in the log, and the process goes
    // on.
    EXPECT_EQ(OS2store_dir_ufs::opendir((d + "/missing").c_str()), nullptr);
    EXPECT_THAT(logText(), HasSubstr("opendir:WARNING: rc ="));
}

TEST_F(UfsDir, FileSystemFiguresAreThoseOfStatF)
{
    // The stat command supplies independent figures: block size, total and available blocks, total
    // and free inodes.
    FILE *p = popen(("stat -f -c '%S %b %a %c %d' '" + dir + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    long long bsize, blocks, avail, files, ffree;
    ASSERT_EQ(fscanf(p, "%lld %lld %lld %lld %lld", &bsize, &blocks, &avail, &files, &ffree), 5);
    pclose(p);
    long long totalKB, freeKB, totalInodes, freeInodes;
    ASSERT_EQ(storeDirFsUsage(dir.c_str(), &totalKB, &freeKB, &totalInodes, &freeInodes), 0);
    // Blocks of 1 KB or more are multiplied, smaller ones divided: 4096 gives 4 KB per block,
    // while 512 gives 0 here and then blocks / 2. Dividing 512 by 1024 first would lose
    // everything.
    const long long kb = bsize >= 1024 ? bsize / 1024 : 0;
    EXPECT_EQ(totalKB, kb ? kb * blocks : blocks / (1024 / bsize));
    // Free space moves while other programs run: within 1 %.
    EXPECT_NEAR((double)freeKB, (double)(kb ? kb * avail : avail / (1024 / bsize)), 0.01 * (double)totalKB);
    EXPECT_EQ(totalInodes, files);
    // The fixed 100 leaves room on file systems with few inodes, where 1 % would be next to
    // nothing.
    EXPECT_NEAR((double)freeInodes, (double)ffree, 0.01 * (double)files + 100);
    int blksize = 0;
    EXPECT_EQ(storeDirFsBlockSize(dir.c_str(), &blksize), 0);
    // A reported block size under 512 is replaced by 2048.
    EXPECT_EQ(blksize, bsize < 512 ? 2048 : (int)bsize);
    EXPECT_EQ(storeDirFsUsage("D:/cache", &totalKB, &freeKB, &totalInodes, &freeInodes), 1);
}

// Starts with one directory whose levels are 1 by 1, so whatever its number, a file belongs in the
// single folder l2().
class UfsSpace : public DiskStoreTest {
protected:
    std::vector<std::string> cacheDirLines() override { return {"ufs %s/c0 10 1 1"}; }
    std::string l2() { return dir + "/c0/00/00"; }
    off_t fileSize(const std::string &path)
    {
        struct stat sb;
        return lstat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
    }
};

TEST_F(UfsSpace, StrayFilesAreEmptiedTenAtATimeHighestFirst)
{
    // Known to the index: an entry with its file.
    StoreEntry *known = entryOnDisk("http://known.test/", diskTestReply("known"));
    const std::string known_path = swapPath(known);
    char name[16];
    std::vector<std::string> strays;
    // The names run from 00000100 to 000001A8 (0x100 + 24 * 7) and stay clear of the special names
    // written below.
    for (int i = 0; i < 25; i++) {
        snprintf(name, sizeof(name), "%08X", 0x100 + i * 7);
        strays.push_back(l2() + "/" + name);
        diskTestWriteFile(strays.back(), "stray bytes");
    }
    diskTestWriteFile(l2() + "/000000AA", "");              // empty: released already
    diskTestWriteFile(l2() + "/notes.txt", "not ours");      // no hex name
    diskTestWriteFile(dir + "/target", "pointed at");
    // The link has a valid hex name but must not be followed, or cleaning would empty a file
    // outside the cache.
    ASSERT_EQ(symlink((dir + "/target").c_str(), (l2() + "/000000BB").c_str()), 0);
    std::vector<int> emptied;
    // The return value counts files emptied, at most 10 a run, so 25 strays take three runs. The
    // fourth returns 0 because files already empty are not counted again.
    for (int run = 0; run < 4; run++)
        emptied.push_back(storeDirClean(0));
    EXPECT_EQ(emptied, (std::vector<int>{10, 10, 5, 0}));
    for (const std::string &s : strays)
        EXPECT_EQ(fileSize(s), 0) << s;
    EXPECT_EQ(fileSize(known_path), (off_t)known->swap_file_sz);
    EXPECT_EQ(fileSize(l2() + "/notes.txt"), 8);
    EXPECT_EQ(diskTestReadFile(dir + "/target"), "pointed at");
    // Highest first: each run empties the highest of what it found.
    std::vector<std::vector<unsigned>> runs(1);
    std::istringstream lines(logText());
    for (std::string line; std::getline(lines, line);) {
        // The 29 used below is the length of this search text, so the hex number starts right
        // after it. Change both together.
        size_t at = line.find("storeDirClean: Cleaning file ");
        if (at != std::string::npos)
            runs.back().push_back((unsigned)std::stoul(line.substr(at + 29), nullptr, 16));
        else if (line.find("unused files from") != std::string::npos)
            runs.emplace_back();
    }
    // Three groups must exist before runs[0] to runs[2] are read.
    ASSERT_GE(runs.size(), 3u);
    for (const auto &run : runs)
        EXPECT_TRUE(std::is_sorted(run.rbegin(), run.rend())) << "descending";
    EXPECT_EQ(runs[0].size() + runs[1].size() + runs[2].size(), 25u);
}

TEST_F(UfsSpace, AMissingSecondLevelDirectoryIsMadeAgain)
{
    // rmdir succeeds only on an empty directory, so this also shows that no swap file lies there
    // yet.
    ASSERT_EQ(rmdir(l2().c_str()), 0);
    // The missing directory is repaired within the run, and as nothing was emptied the result is
    // 0.
    EXPECT_EQ(storeDirClean(0), 0);
    struct stat sb;
    EXPECT_EQ(stat(l2().c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_THAT(logText(), HasSubstr("storeDirClean: WARNING: Creating " + l2()));
}

// Size carries over from case to case. Low water is 9216 KB. Filling to 9216 stops at 9300, and
// one removal gives 9200. Filling to 10240 stops at 10300: ten removals leave 9300, still too
// much, so it takes eleven. Filling to 20480 stops at 20500, and the cap of 80 ends the run at
// 12500.
TEST_F(UfsSpace, MaintenanceRemovesDownToTheLowWaterMark)
{
    CacheDir *d = cacheDir(0);
    // 10 MB, low water at 90 %: entries of 100 KB each.
    struct Case {
        long cur_kb;       // filled to this much first
        int removed;       // then one maintenance run removes this many
    } cases[] = {
        {8 * 1024, 0},       // below low water
        {9216, 1},           // at low water: f = 0, stops once under it
        {10 * 1024, 11},     // at the top: removes until under low water
        {20 * 1024, 80},     // far over: at most 80 per run
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cur_kb);
        while (d->cur_size < c.cur_kb) {
            // The counter is copied into the first bytes of a 16-byte key, which keeps the keys
            // distinct; n is never reset between cases.
            std::string key(16, '\x55');
            memcpy(&key[0], &n, sizeof(n));
            StoreEntry *e = storeUfsAddDiskRestore(d, (const cache_key *)key.data(), n, 100 * 1024, -1, 0, n, 0, 1,
                                                   1 << 5);
            n++;
            EBIT_SET(e->flags, ENTRY_VALIDATED);
            // The fill loop depends on this: cur_size has to grow with each entry or it would not
            // end.
            storeDirAdjustSwapSize(d, e->swap_file_sz, 1);
        }
        const int before = tableCount();
        d->maintainfs(d);
        EXPECT_EQ(before - tableCount(), c.removed);
        // The capped case is left out because it ends above low water.
        if (c.removed && c.removed < 80) {
            EXPECT_LT(d->cur_size, d->low_size);
        }
    }
    // Nothing is removed while the index is rebuilt.
    d->cur_size = d->max_size;
    store_dirs_rebuilding = 1;
    const int before = tableCount();
    d->maintainfs(d);
    // The flag is global and is cleared before the check, so it does not stay set for later tests.
    store_dirs_rebuilding = 0;
    EXPECT_EQ(tableCount(), before);
}

} // namespace
