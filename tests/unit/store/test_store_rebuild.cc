// Rebuilding the index at start: swap logs built byte by byte and read back
// with the index and counters they must give, the scan of a directory
// without a log and the files it empties, clean logs written through a
// write seam and read back as clean, and the names of the logs.
#include "store/store_rebuild.h"

#include "store/store_swapmeta.h"
#include "tests/unit/store/disk_test_env.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using testing::HasSubstr;

namespace {

// Least significant byte first, whatever the host's byte order: 5000 is 0x1388 and gives 88 13 00
// 00. The last byte needs no mask, since an unsigned value shifted right by 24 leaves 8 bits.
std::string le32(uint32_t v)
{
    return std::string{(char)(v & 0xFF), (char)((v >> 8) & 0xFF), (char)((v >> 16) & 0xFF), (char)(v >> 24)};
}

// Distinct small k give distinct 16-byte keys, marked at both ends: k = 2 gives 02 first and 07
// last. Even k = 0 has a byte that is not zero, the last one, which is 1.
std::string keyOf(int k)
{
    std::string key(16, '\0');
    key[0] = (char)k;
    key[15] = (char)(k * 3 + 1);
    return key;
}

// A mask with the bit already shifted, ready to be or-ed into a flags word. EBIT_TEST and EBIT_SET
// take a bit number instead.
const uint16_t kCachable = 1 << 5;

// One swap-log record, laid out by hand.
std::string record(int op, uint32_t filn, int k, int32_t lastref, uint32_t size = 5000, uint16_t flags = kCachable,
                   const std::string &key = "")
{
    // The parts add up to 48 bytes: op and padding 4, six 32-bit words 24, two 16-bit values 4,
    // key 16. The two-byte strings are built from char lists, because a literal holding a NUL
    // would end there when turned into a std::string.
    return std::string(1, (char)op) + std::string(3, '\0') + le32(filn) + le32(1600000000) + le32((uint32_t)lastref) +
           le32(0xFFFFFFFF) + le32(1500000000) + le32(size) + std::string{'\x02', '\0'} +
           std::string{(char)(flags & 0xFF), (char)(flags >> 8)} + (key.empty() ? keyOf(k) : key);
}

// The length covers the value alone, not the five bytes of type and length before it. The length
// in the header built by swapFile counts differently.
std::string tlvBytes(int type, const std::string &value)
{
    return std::string(1, (char)type) + le32((uint32_t)value.size()) + value;
}

// A swap file as swap-out writes it: meta header, then the object.
std::string swapFile(int k, const std::string &object, uint32_t stored_size = 0, uint16_t flags = kCachable,
                     int key_len = 16, bool with_std = true)
{
    // 24 bytes: five 32-bit words and two 16-bit values. The fifth word is the stored size, which
    // a test can leave at 0, set to a true size or set to a wrong one.
    std::string std_data = le32(1600000000) + le32(1650000000 + (uint32_t)k) + le32(0xFFFFFFFF) + le32(1500000000) +
                           le32(stored_size) + std::string{'\x01', '\0'} +
                           std::string{(char)(flags & 0xFF), (char)(flags >> 8)};
    // A key_len below 16 shortens both the key and its length field, so the entry stays well
    // formed and just the key is too short. The URL carries its closing NUL inside the value.
    std::string tlvs = tlvBytes(3, keyOf(k).substr(0, (size_t)key_len)) + (with_std ? tlvBytes(5, std_data) : "") +
                       tlvBytes(4, "http://scan.test/" + std::to_string(k) + std::string(1, '\0'));
    // This length counts the whole header: the first 5 bytes, the entries and the end byte. For k
    // = 1 the entries take 21 + 29 + 24 = 74 bytes, so the header is 80 bytes long and the object
    // starts at offset 80.
    std::string hdr = std::string(1, '\x03') + le32((uint32_t)(5 + tlvs.size() + 1)) + tlvs + "\x09";
    return hdr + object;
}

class Rebuild : public DiskStoreTest {
protected:
    std::vector<std::string> cacheDirLines() override { return {"ufs %s/c0 10 2 2"}; }
    std::function<void()> fixture;
    // Runs the pending fixture, if there is one. The member is empty at the first start of a test,
    // and calling an empty std::function would throw.
    void beforeStart() override
    {
        if (fixture)
            fixture();
    }
    void TearDown() override
    {
        // The writer is a global that outlives the test. It goes back to the real write before the
        // base class tears down, so neither that nor the next test meets a replacement.
        storeUfsCleanLogWriter = ::write;
        DiskStoreTest::TearDown();
    }
    // Starts again with fix() run on the files while the store is down.
    void startWith(const std::function<void()> &fix)
    {
        // The store has to be down before the files are changed, and the fixture has to be set
        // before startStore. It is cleared afterwards because the lambdas hold references to
        // locals of the test, which a later start must not use.
        stopStore();
        fixture = fix;
        startStore();
        fixture = nullptr;
    }
    std::string c0(const std::string &rel = "") { return dir + "/c0" + (rel.empty() ? "" : "/" + rel); }
    // The temporary key string lives until the end of the full expression, so the pointer into it
    // holds for the length of the lookup.
    static StoreEntry *byKey(int k) { return storeGet((const cache_key *)keyOf(k).data()); }
    off_t fileSize(const std::string &rel)
    {
        // Looks at a link itself, not at its target. A result of -1 means there is no such file,
        // which the tests keep apart from 0, a file that exists but is empty.
        struct stat sb;
        return lstat(c0(rel).c_str(), &sb) == 0 ? sb.st_size : -1;
    }
    // Puts nine counters into one string, so that a single comparison checks them together and a
    // failure shows the whole set. The wording and order must match the strings in the case table.
    static std::string counts()
    {
        const store_rebuild_data &c = store_rebuild_counts;
        return "loaded " + std::to_string(c.objcount) + " scanned " + std::to_string(c.scancount) + " clashes " +
               std::to_string(c.clashcount) + " dups " + std::to_string(c.dupcount) + " cancelled " +
               std::to_string(c.cancelcount) + " invalid " + std::to_string(c.invalid) + " badflags " +
               std::to_string(c.badflags) + " badops " + std::to_string(c.bad_log_op) + " zero " +
               std::to_string(c.zero_object_sz);
    }
};

// Only the log is written, never the swap files it names, so the index shows what the records
// alone lead to. Op 1 adds and op 2 deletes. A delete counts only if its lastref is greater: 200
// removes an entry of 100, while 100 leaves it. Replacing an entry does not lower the loaded
// count, so two adds of one key give loaded 2 and dups 1.
TEST_F(Rebuild, SwapLogsGiveTheIndexTheirRulesSay)
{
    struct Expect {
        int key;
        int filn;  // -1: no entry
    };
    // Two cases hang on bits. 0x7F000005 masked to 24 bits is file 5. 0x12D sets bits 0, 2, 3, 5
    // and 8, and so already includes kCachable. Where two keys claim file 4, the first keeps it
    // although the second is newer, 300 against 100.
    struct Case {
        const char *what;
        std::string log;
        std::vector<Expect> index;
        const char *counts;
    } cases[] = {
        {"ADD then a newer DEL", record(1, 7, 1, 100) + record(2, 7, 1, 200), {{1, -1}},
         "loaded 0 scanned 1 clashes 0 dups 0 cancelled 1 invalid 0 badflags 0 badops 0 zero 0"},
        {"a DEL not newer leaves the entry", record(1, 7, 1, 100) + record(2, 7, 1, 100), {{1, 7}},
         "loaded 1 scanned 1 clashes 0 dups 0 cancelled 0 invalid 0 badflags 0 badops 0 zero 0"},
        {"two ADDs of one key: the later wins", record(1, 3, 1, 100) + record(1, 9, 1, 200), {{1, 9}},
         "loaded 2 scanned 2 clashes 0 dups 1 cancelled 0 invalid 0 badflags 0 badops 0 zero 0"},
        {"an older ADD of a known key is a duplicate", record(1, 3, 1, 200) + record(1, 9, 1, 100), {{1, 3}},
         "loaded 1 scanned 2 clashes 0 dups 1 cancelled 0 invalid 0 badflags 0 badops 0 zero 0"},
        {"two keys on one file: the first keeps it", record(1, 4, 1, 100) + record(1, 4, 2, 300), {{1, 4}, {2, -1}},
         "loaded 1 scanned 2 clashes 1 dups 0 cancelled 0 invalid 0 badflags 0 badops 0 zero 0"},
        {"a newer record of the same file updates the entry", record(1, 4, 1, 100) + record(1, 4, 1, 300),
         {{1, 4}}, "loaded 1 scanned 2 clashes 0 dups 0 cancelled 0 invalid 0 badflags 0 badops 0 zero 0"},
        {"file numbers keep their low 24 bits", record(1, 0x7F000005, 1, 100), {{1, 5}},
         "loaded 1 scanned 1 clashes 0 dups 0 cancelled 0 invalid 0 badflags 0 badops 0 zero 0"},
        {"a cut record at the end is not read", record(1, 6, 1, 100) + record(1, 8, 2, 100).substr(0, 30),
         {{1, 6}, {2, -1}}, "loaded 1 scanned 1 clashes 0 dups 0 cancelled 0 invalid 0 badflags 0 badops 0 zero 0"},
        {"records naming no object", record(1, 6, 1, 100, 5000, kCachable, std::string(16, '\0')) +
                                         record(1, 7, 2, 100, 0) + record(5, 8, 3, 100) +
                                         record(1, 9, 4, 100, 5000, kCachable | (1 << 7)),
         {{2, -1}, {3, -1}, {4, -1}},
         "loaded 0 scanned 3 clashes 0 dups 0 cancelled 0 invalid 1 badflags 1 badops 1 zero 1"},
        {"flags of a fetch in progress are not kept", record(1, 6, 1, 100, 5000, kCachable | 0x12D), {{1, 6}},
         "loaded 1 scanned 1 clashes 0 dups 0 cancelled 0 invalid 0 badflags 0 badops 0 zero 0"},
    };
    // Each case is a fresh start on its own log, and the expected counters are those of that start
    // alone, not a running total.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        startWith([&] { diskTestWriteFile(c0("swap.state"), c.log); });
        EXPECT_EQ(counts(), c.counts);
        for (const Expect &x : c.index) {
            StoreEntry *e = byKey(x.key);
            if (x.filn < 0) {
                EXPECT_EQ(e, nullptr) << x.key;
                continue;
            }
            // Stops the test here on a missing entry, since the lines below read through the
            // pointer.
            ASSERT_NE(e, nullptr) << x.key;
            EXPECT_EQ(e->swap_filen, x.filn);
            EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_VALIDATED));
            for (int bit : {ENTRY_FWD_HDR_WAIT, DELAY_SENDING, ENTRY_SPECIAL, KEY_PRIVATE, RELEASE_REQUEST})
                EXPECT_FALSE(EBIT_TEST(e->flags, bit)) << bit;
            ufsinfo_t *ufs = (ufsinfo_t *)cacheDir(0)->fsdata;
            // The map of used file numbers has to agree with the index. A number in use but left
            // unmarked could be given to another object.
            EXPECT_TRUE(file_map_is_used(ufs->map, x.filn));
        }
        EXPECT_THAT(logText(), HasSubstr("Rebuilding storage in " + c0() + " (DIRTY)"));
    }
}

// A swap log keeps no method: any key read back may be a HEAD request's,
// so that replies look for HEAD copies to release from then on.
TEST_F(Rebuild, KeysReadBackMayBeOfHeadRequests)
{
    // A start with no records first shows the answer is false by itself, so the true further down
    // comes from the one record read back.
    startWith([] {});
    EXPECT_FALSE(storeMayHoldPublicHead());
    startWith([&] { diskTestWriteFile(c0("swap.state"), record(1, 3, 1, 100)); });
    ASSERT_NE(byKey(1), nullptr);
    EXPECT_TRUE(storeMayHoldPublicHead());
}

// Three records give two entries: key 1 moves from file 3 to file 9, as 200 is newer than 100, and
// key 2 sits on file 4. The second start changes no files and must reach the same entries and the
// same total size.
TEST_F(Rebuild, TheNewLogHoldsWhatWasLoadedAndReadsBackTheSame)
{
    startWith([&] {
        diskTestWriteFile(c0("swap.state"), record(1, 3, 1, 100) + record(1, 9, 1, 200) + record(1, 4, 2, 100));
    });
    ASSERT_NE(byKey(1), nullptr);
    const long size = store_swap_size;
    EXPECT_GT(size, 0) << "validation counted the sizes";
    // The temporary log must be gone once the rebuild is over.
    EXPECT_EQ(fileSize("swap.state.new"), -1);
    startWith([] {});
    ASSERT_NE(byKey(1), nullptr);
    EXPECT_EQ(byKey(1)->swap_filen, 9);
    ASSERT_NE(byKey(2), nullptr);
    EXPECT_EQ(store_swap_size, size);
}

TEST_F(Rebuild, WithoutALogTheFilesAreScannedAndTheBadOnesEmptied)
{
    // All in directory 00/00 of a 2 x 2 tree, where the numbers n with n % 8
    // below 2 belong.
    const std::string object = diskTestReply("scanned object");
    const std::string good = swapFile(1, object);
    // The names are hexadecimal: 00000010 is 16, and 16 % 8 = 0 puts it in 00/00, while 00000002
    // belongs elsewhere. In the row that overwrites the key, offset 10 is the 5 header bytes plus
    // the 5 bytes of type and length before the key. The file cut to 40 bytes still claims a
    // header of 80.
    struct File {
        const char *name;
        std::string bytes;
        bool emptied;
    } files[] = {
        {"00/00/00000000", good, false},
        {"00/00/00000001", swapFile(2, object, (uint32_t)object.size()), false},  // size of the object alone
        {"00/00/00000008", "garbage that is no meta header", true},
        {"00/00/00000009", swapFile(0, object).replace(10, 16, std::string(16, '\0')), true},  // null key
        {"00/00/00000010", swapFile(3, object, 12345), true},                              // size mismatch
        {"00/00/00000011", swapFile(4, object, 0, kCachable | (1 << 7)), true},            // private
        {"00/00/00000018", swapFile(5, object, 0, kCachable, 15), true},                   // short key
        {"00/00/00000019", swapFile(6, object, 0, kCachable, 16, false), true},            // no standard data
        {"00/00/00000020", swapFile(7, object).substr(0, 40), true},                       // header cut
        {"00/00/00000021", "", false},                                                     // released
        {"00/00/README", "not a swap file", false},
        {"00/00/00000002", good, false},  // belongs in 00/01: not looked at
    };
    startWith([&] {
        for (const File &f : files)
            diskTestWriteFile(c0(f.name), f.bytes);
        diskTestWriteFile(dir + "/target", good);
        // The link's number is 0x28, or 40, and 40 % 8 = 0, so its name fits this directory and it
        // is passed over for being a link. A failed ASSERT leaves this lambda, not the test.
        ASSERT_EQ(symlink((dir + "/target").c_str(), c0("00/00/00000028").c_str()), 0);
        unlink(c0("swap.state").c_str());
    });
    for (const File &f : files)
        EXPECT_EQ(fileSize(f.name), f.emptied ? 0 : (off_t)f.bytes.size()) << f.name;
    EXPECT_EQ(diskTestReadFile(dir + "/target"), good) << "a link is not followed";
    EXPECT_THAT(logText(), HasSubstr("Rebuilding storage in " + c0() + " (DIRTY)"));
    EXPECT_THAT(logText(), HasSubstr("Done scanning " + c0() + " swaplog"));
    ASSERT_NE(byKey(1), nullptr);
    // The size kept is that of the whole file, meta header included, not that of the object alone.
    EXPECT_EQ(byKey(1)->swap_file_sz, good.size()) << "a stored size of 0 takes the file's";
    ASSERT_NE(byKey(2), nullptr);
    for (int k : {0, 3, 4, 5, 6, 7})
        EXPECT_EQ(byKey(k), nullptr) << k;
    EXPECT_EQ(store_rebuild_counts.objcount, 2);
    EXPECT_EQ(store_rebuild_counts.badflags, 1);
    // What was loaded is in the new log: the next start reads it.
    EXPECT_EQ(fileSize("swap.state"), 2 * 48);
    // And the object reads back through a client.
    readUrl = "http://scan.test/1";
    EXPECT_EQ(readAll(byKey(1)).data, object);
}

TEST_F(Rebuild, CleanLogsAreWrittenInWholeBlocksAndReadBackAsClean)
{
    ufsinfo_t *ufs = (ufsinfo_t *)cacheDir(0)->fsdata;
    for (int i = 0; i < 1000; i++) {
        // One byte cannot number 1000 keys, so the count is split: byte 0 holds i % 250 and byte 1
        // holds i / 250 + 1. Entry 999 gets 249 and 4.
        std::string key = keyOf(i % 250) + "";
        key[1] = (char)(i / 250 + 1);
        StoreEntry *e = storeUfsAddDiskRestore(cacheDir(0), (const cache_key *)key.data(), i, 4000, -1, 1600000000,
                                               1600000000 + i, 1500000000, 1, kCachable);
        EBIT_SET(e->flags, ENTRY_VALIDATED);
    }
    EXPECT_EQ(ufs->map->n_files_in_map, 1000);
    // Static, because a lambda that becomes a plain function pointer cannot capture a local. It is
    // cleared since its contents would survive a repeated run in the same process.
    static std::vector<size_t> writes;
    writes.clear();
    storeUfsCleanLogWriter = [](int fd, const void *buf, size_t len) -> ssize_t {
        writes.push_back(len);
        return ::write(fd, buf, len);
    };
    EXPECT_EQ(storeDirWriteCleanLogs(0), 1000);
    // 341 records of 48 bytes make 16368, the most that fit in 16384 without splitting one. The
    // last block holds the rest: 1000 - 682 = 318.
    EXPECT_EQ(writes, (std::vector<size_t>{341 * 48, 341 * 48, 318 * 48}));
    EXPECT_EQ(fileSize("swap.state"), 48000);
    EXPECT_EQ(fileSize("swap.state.clean"), -1);
    // The marker file exists and is empty, and the temporary file has been renamed away. The start
    // further down then reports CLEAN.
    EXPECT_EQ(fileSize("swap.state.last-clean"), 0);
    // Reserved bytes are zero, and the records are all ADDs.
    const std::string log = diskTestReadFile(c0("swap.state"));
    for (size_t at = 0; at < log.size(); at += 48)
        ASSERT_EQ(log.substr(at, 4), std::string("\x01\0\0\0", 4)) << at;
    // Twice in a row, with the logs open again between: still clean.
    storeDirOpenAllLogs();
    EXPECT_EQ(storeDirWriteCleanLogs(0), 1000);
    startWith([] {});
    EXPECT_THAT(logText(), HasSubstr("Rebuilding storage in " + c0() + " (CLEAN)"));
    EXPECT_EQ(store_rebuild_counts.objcount, 1000);
    EXPECT_EQ(tableCount(), 1000);
}

TEST_F(Rebuild, AFailedCleanLogKeepsTheOldOne)
{
    entryOnDisk("http://kept.test/", diskTestReply("kept"));
    const std::string before = diskTestReadFile(c0("swap.state"));
    ASSERT_EQ(before.size(), 48u) << "the swap-out's ADD record";
    // Fails as a full disk would: -1 with errno set. It stays in place through the restart below,
    // until TearDown.
    storeUfsCleanLogWriter = [](int, const void *, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    storeDirWriteCleanLogs(0);
    EXPECT_EQ(diskTestReadFile(c0("swap.state")), before);
    EXPECT_EQ(fileSize("swap.state.clean"), -1);
    // No marker may be left when the write failed, or the next start would take the old log for a
    // clean one.
    EXPECT_EQ(fileSize("swap.state.last-clean"), -1);
    EXPECT_THAT(logText(), HasSubstr("storeDirWriteCleanLogs: Current swap logfile not replaced."));
    startWith([] {});
    EXPECT_THAT(logText(), HasSubstr("(DIRTY)"));
    EXPECT_NE(storeGetPublicByUrl("http://kept.test/", METHOD_GET), nullptr);
}

TEST_F(Rebuild, LogNamesFollowTheSetting)
{
    // The path is swapped for string literals, which must never be freed, so the real pointer is
    // kept and put back at the end. The checks are EXPECTs, so a failing one does not skip that.
    CacheDir *d = cacheDir(0);
    char *saved_path = d->path;
    d->path = (char *)"c:/cache1";
    // The path fills the first %s with its slashes turned to dots. A setting without %s gets the
    // directory's number as a suffix, here .00, and a suffix such as .last-clean follows the
    // finished name.
    struct Case {
        const char *setting;
        const char *suffix;
        const char *name;
    } cases[] = {
        {nullptr, nullptr, "c:/cache1/swap.state"},
        {nullptr, ".new", "c:/cache1/swap.state.new"},
        {"/var/logs/swap.%s", nullptr, "/var/logs/swap.c:.cache1"},
        {"/var/logs/swap.%s", ".last-clean", "/var/logs/swap.c:.cache1.last-clean"},
        {"/var/logs/swap.state", nullptr, "/var/logs/swap.state.00"},
        {"/l/%d-%s-%s", nullptr, "/l/%d-c:.cache1-%s"},  // text, never a format
    };
    for (const Case &c : cases) {
        Config.cache_swap_log = (char *)c.setting;
        EXPECT_STREQ(storeUfsDirSwapLogPath(d, c.suffix), c.name) << (c.setting ? c.setting : "(none)");
    }
    // Dots and slashes at the ends of the path are dropped from the name, leaving a.b and not
    // ..a.b.. with its outer dots.
    d->path = (char *)"/.a/b//";
    Config.cache_swap_log = (char *)"/x/%s";
    EXPECT_STREQ(storeUfsDirSwapLogPath(d, nullptr), "/x/a.b");
    const std::string long_name = "/" + std::string(200, 'n') + "/%s";
    Config.cache_swap_log = (char *)long_name.c_str();
    // The statement runs in a child process, so the debug level set in it does not change in this
    // one.
    EXPECT_DEATH(
        {
            stderr_debug_level = 1;
            storeUfsDirSwapLogPath(d, nullptr);
        },
        "swap log name too long");
    // Config points into long_name, so it is reset before that string goes out of scope.
    Config.cache_swap_log = nullptr;
    d->path = saved_path;
}

} // namespace
