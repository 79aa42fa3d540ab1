// Swap-out and swap-in through real swap files: an object written while it
// arrives (in writes of many pages) and read back byte for byte, files changed on disk refused, a
// full disk met through a write seam, no directory for an object, the
// size that holds an object back, and a close that waits for its write.
#include "store/store_swapout.h"

#include "core/disk.h"
#include "core/velkoClass.h"
#include "http/HttpHdrCc.h"
#include "http/stat.h"
#include "store/store_swapmeta.h"
#include "tests/unit/store/disk_test_env.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using testing::HasSubstr;

namespace {

class SwapOut : public DiskStoreTest {
protected:
    const char *storeLogName() override { return "store.log"; }

    static int swapHeaderLength(const std::string &file)
    {
        return (int)storeLE32Get((const unsigned char *)file.data() + 1);
    }
};

TEST_F(SwapOut, AnObjectGoesToDiskAsItArrivesAndComesBackWhole)
{
    std::string body;
    for (int i = 0; i < SWAPOUT_WRITE_UNIT + 50000; i++)
        body += (char)(i * 31 % 251);
    const std::string bytes = diskTestReply(body);
    const int first = SWAPOUT_WRITE_UNIT + 20000;
    StoreEntry *e = fetchingEntry("http://round.test/x", bytes.substr(0, first));
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING) << "whole pages go out while it is pending";
    MemObject *mem = e->mem_obj;
    EXPECT_EQ(mem->swapout.queue_offset % SM_PAGE_SIZE, 0);
    const int on_disk = storeSwapOutObjectBytesOnDisk(e);
    EXPECT_EQ(mem->swap_hdr_sz + on_disk, SWAPOUT_WRITE_UNIT) << "the file is written up to a unit boundary";
    EXPECT_GT(mem->swapout.queue_offset, on_disk) << "the pages after it wait in memory";
    // Nobody reads it: at the next append, what is on disk leaves memory.
    storeAppend(e, bytes.data() + first, 100);
    EXPECT_EQ(mem->inmem_lo, on_disk - 1);
    EXPECT_GT(mem->data.origin_offset, 0);
    storeAppend(e, bytes.data() + first + 100, (int)bytes.size() - first - 100);
    storeComplete(e);
    ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
    const std::string file = diskTestReadFile(swapPath(e));
    const int hdr = swapHeaderLength(file);
    EXPECT_EQ(mem->swap_hdr_sz, hdr);
    EXPECT_EQ(file.substr((size_t)hdr), bytes);
    EXPECT_EQ(e->swap_file_sz, (uint32_t)(hdr + bytes.size()));
    const long blk = cacheDir(0)->blksize;
    EXPECT_EQ(store_swap_size, (e->swap_file_sz + blk - 1) / blk * blk / 1024) << "counted in whole blocks";
    EXPECT_THAT(storeLogText(), HasSubstr(" SWAPOUT 00 00000000 "));
    storeUnlockObject(e);
    ASSERT_EQ(e->mem_obj, nullptr) << "a partial memory copy is dropped";

    readUrl = "http://round.test/x";
    DiskTestReader r = readAll(e);
    EXPECT_EQ(r.data, bytes);
    EXPECT_EQ(r.sizes.back(), 0);
}

// The file's bytes are the meta header and the object's whatever the writes
// that carry them: while pending, each write ends on a unit boundary of the
// file; an object written at once goes in writes of at most
// SWAPOUT_WRITE_MAX.
TEST_F(SwapOut, PagesReachTheFileInFewWritesThatEndOnUnitBoundaries)
{
    struct Case {
        const char *what;
        int body;      // about this many bytes of body
        int step;      // appended in steps of this size; 0: all at once
        bool deferred;  // a directory max-size holds it until complete
        bool page_end;  // the object ends on a page boundary
    } cases[] = {
        {"arriving in steps, ending inside a page", 2 * SWAPOUT_WRITE_UNIT + 70001, 32768, false, false},
        {"arriving in steps, ending on a page boundary", 3 * SWAPOUT_WRITE_UNIT, 32768, false, true},
        {"arriving in odd steps", SWAPOUT_WRITE_UNIT + 9000, 5000, false, false},
        {"smaller than a unit, arriving in steps", 100 * 1024, 32768, false, false},
        {"written at once when complete", 2 * SWAPOUT_WRITE_MAX + 5000, 0, true, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.deferred) {
            diskTestFreeDirs();
            diskTestParseDir("ufs " + dir + "/d" + std::to_string(n) + " 10 1 1 max-size=4000000");
            diskTestStartDirs();
        }
        std::string body;
        for (int i = 0; i < c.body; i++)
            body += (char)(i * 7 % 253);
        std::string bytes = diskTestReply(body);
        if (c.page_end) {
            body.resize(body.size() - bytes.size() % SM_PAGE_SIZE);
            bytes = diskTestReply(body);
            ASSERT_EQ(bytes.size() % SM_PAGE_SIZE, 0u);
        }
        const int step = c.step ? c.step : (int)bytes.size();
        const std::string url = "http://joined.test/" + std::to_string(n++);
        const int writes_before = statCounter.syscalls.disk.writes;
        StoreEntry *e = fetchingEntry(url.c_str(), bytes.substr(0, (size_t)step));
        for (size_t at = (size_t)step; at < bytes.size(); at += (size_t)step) {
            storeAppend(e, bytes.data() + at, (int)std::min((size_t)step, bytes.size() - at));
            if (e->swap_status == SWAPOUT_WRITING) {
                const MemObject *mem = e->mem_obj;
                const int on_disk = storeSwapOutObjectBytesOnDisk(e);
                if (on_disk > 0) {
                    EXPECT_EQ((mem->swap_hdr_sz + on_disk) % SWAPOUT_WRITE_UNIT, 0) << at;
                }
                EXPECT_LT(mem->swapout.queue_offset - on_disk, SWAPOUT_WRITE_UNIT) << at;
            }
        }
        storeComplete(e);
        ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
        // Nobody reads it: memory went behind the file as it did with a
        // write per page, so an object that arrived in steps is no whole
        // memory copy now (one that came in one piece is).
        if (c.step) {
            EXPECT_GT(e->mem_obj->inmem_lo, 0);
        } else {
            EXPECT_EQ(e->mem_obj->inmem_lo, 0);
        }
        const std::string file = diskTestReadFile(swapPath(e));
        const int hdr = swapHeaderLength(file);
        EXPECT_EQ(file.substr((size_t)hdr), bytes);
        const long data_end = hdr + (long)bytes.size();
        const long piece = c.deferred ? SWAPOUT_WRITE_MAX : SWAPOUT_WRITE_UNIT;
        EXPECT_EQ(statCounter.syscalls.disk.writes - writes_before, (data_end - 1) / piece + 1 + 1)
            << "one write a piece (the first with the meta header), the swap log's record";
        storeRelease(e);  // gone before a case changes the directories
        storeUnlockObject(e);
    }
}

TEST_F(SwapOut, AReaderJoiningWhileTheFileIsWrittenReadsWhatIsOnDisk)
{
    // It joins with part of the object on disk and pages after it still
    // waiting for their write: those it reads from memory.
    const int first = SWAPOUT_WRITE_UNIT + 29000;
    const std::string bytes = diskTestReply(std::string(SWAPOUT_WRITE_UNIT + 40000, 'j'));
    StoreEntry *e = fetchingEntry("http://join.test/", bytes.substr(0, first));
    storeAppend(e, bytes.data() + first, 1000);
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    ASSERT_LT(storeSwapOutObjectBytesOnDisk(e), e->mem_obj->swapout.queue_offset);
    DiskTestReader r;
    DiskTestBox *b = static_cast<DiskTestBox *>(cbdataAllocate(CBDATA_generic_cbdata));
    b->r = &r;
    r.sc = storeClientAttach(e, b);
    EXPECT_EQ(r.sc->type, STORE_DISK_CLIENT);
    while (r.data.size() < (size_t)first + 1000) {
        size_t before = r.sizes.size();
        storeClientCopy(r.sc, e, r.data.size(), r.data.size(), sizeof(r.buf), r.buf, diskTestReaderCallback, b);
        if (r.sizes.size() == before)
            break;  // waits for more
    }
    EXPECT_EQ(r.data.size(), (size_t)first + 1000) << "all that has arrived";
    storeAppend(e, bytes.data() + first + 1000, (int)bytes.size() - first - 1000);
    storeComplete(e);
    while (r.sizes.empty() || r.sizes.back() > 0)
        storeClientCopy(r.sc, e, r.data.size(), r.data.size(), sizeof(r.buf), r.buf, diskTestReaderCallback, b);
    EXPECT_EQ(r.data, bytes);
    storeUnregister(r.sc, e, b);
    cbdataFree(b);
    storeUnlockObject(e);
}

// A reader offering to take bytes where they lie: file deliveries are read
// back from the named descriptor, so what it sends is checked byte for byte.
struct RefDiskReader {
    DiskTestReader base;
    StoreCopyRef ref{};
    std::vector<int> where;
    std::vector<int> swap_status;  // the entry's at each delivery
};

void refDiskReaderCallback(void *data, char *buf, ssize_t size)
{
    RefDiskReader *r = *static_cast<RefDiskReader **>(data);
    r->base.sizes.push_back(size);
    r->where.push_back(r->ref.where);
    r->swap_status.push_back(r->base.sc->entry->swap_status);
    if (size <= 0)
        return;
    if (r->ref.where == STORE_COPY_IN_PAGES) {
        for (int i = 0; i < r->ref.iovcnt; i++)
            r->base.data.append((const char *)r->ref.iov[i].iov_base, r->ref.iov[i].iov_len);
        return;
    }
    if (r->ref.where != STORE_COPY_IN_FILE) {
        r->base.data.append(buf, (size_t)size);
        return;
    }
    std::string got((size_t)size, '\0');
    EXPECT_EQ(pread(fd_table[r->ref.file_fd].handle, got.data(), got.size(), r->ref.file_offset), size);
    r->base.data += got;
}

TEST_F(SwapOut, AReaderTakingBytesWhereTheyLieIsNamedOnlyAFinishedFile)
{
    std::string body;
    for (int i = 0; i < SWAPOUT_WRITE_UNIT + 60000; i++)
        body += (char)(i * 13 % 251);
    const std::string bytes = diskTestReply(body);
    auto attach = [&](StoreEntry *e, RefDiskReader *r) {
        RefDiskReader **b = static_cast<RefDiskReader **>(cbdataAllocate(CBDATA_generic_cbdata));
        *b = r;
        r->ref.max_bytes = 20000;
        r->base.sc = storeClientAttach(e, b);
        EXPECT_EQ(r->base.sc->type, STORE_DISK_CLIENT);
        return b;
    };
    auto copy = [&](StoreEntry *e, RefDiskReader *r, void *b) {
        const size_t before = r->base.sizes.size();
        const off_t at = (off_t)r->base.data.size();
        storeClientCopyRef(r->base.sc, e, at, at, sizeof(r->base.buf), r->base.buf, &r->ref, refDiskReaderCallback, b);
        return r->base.sizes.size() > before;
    };

    // Finished: after the first read has checked the meta header, the body
    // is named in the file, in steps of the reader's limit.
    readUrl = "http://named.test/";
    StoreEntry *e = entryOnDisk(readUrl.c_str(), bytes);
    ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
    storeLockObject(e);
    storeEnsureMemObject(e, readUrl.c_str(), nullptr);
    RefDiskReader done;
    void *b = attach(e, &done);
    while (copy(e, &done, b) && done.base.sizes.back() > 0) {
    }
    EXPECT_EQ(done.base.data, bytes);
    ASSERT_GE(done.where.size(), 3u);
    EXPECT_EQ(done.where.front(), STORE_COPY_IN_BUF) << "the first read holds the meta header";
    for (size_t i = 1; i + 1 < done.where.size(); i++)
        EXPECT_EQ(done.where[i], STORE_COPY_IN_FILE) << i;
    EXPECT_LE(*std::max_element(done.base.sizes.begin(), done.base.sizes.end()), 20000);
    storeUnregister(done.base.sc, e, b);
    cbdataFree(b);
    storeUnlockObject(e);

    // Still being written: every byte is read, never named past what the
    // file holds so far.
    const int first = SWAPOUT_WRITE_UNIT + 29000;
    StoreEntry *w = fetchingEntry("http://writing.test/", bytes.substr(0, first));
    storeAppend(w, bytes.data() + first, 1000);
    ASSERT_EQ(w->swap_status, SWAPOUT_WRITING);
    RefDiskReader writing;
    b = attach(w, &writing);
    while (writing.base.data.size() < (size_t)first + 1000 && copy(w, &writing, b)) {
    }
    storeAppend(w, bytes.data() + first + 1000, (int)bytes.size() - first - 1000);
    storeComplete(w);
    for (int i = 0; i < 100 && (writing.base.sizes.empty() || writing.base.sizes.back() > 0); i++)
        copy(w, &writing, b);
    EXPECT_EQ(writing.base.data, bytes);
    ASSERT_EQ(writing.swap_status.front(), SWAPOUT_WRITING);
    for (size_t i = 0; i < writing.where.size(); i++)
        if (writing.swap_status[i] != SWAPOUT_DONE)
            EXPECT_NE(writing.where[i], STORE_COPY_IN_FILE) << i;
    storeUnregister(writing.base.sc, w, b);
    cbdataFree(b);
    storeUnlockObject(w);
}

// Whether this kernel tells how much of a file range is in the page cache:
// without that, a memory hit never sends from its file.
bool kernelCountsCachedPages()
{
    errno = 0;
    return syscall(451, -1, nullptr, nullptr, 0) != 0 && errno != ENOSYS;
}

// A memory reader of a large complete object whose swap file is done is
// named the body in that file once its first copy is past, while the file
// is whole and its bytes are in the page cache; any other case is served
// from the pages, the same bytes, and the file is closed with the reader.
// Pages dropped from the page cache are read back for the hits after it.
TEST_F(SwapOut, AMemoryHitOfALargeObjectSendsFromItsFinishedFileOnlyWhenThatCannotWait)
{
    Config.maximum_object_size_in_memory = 4096 << 10;
    std::string body;
    for (int i = 0; i < (600 << 10); i++)
        body += (char)(i * 7 % 253);
    const std::string big = diskTestReply(body);
    const std::string small = diskTestReply(body.substr(0, 200 << 10));
    const bool counts = kernelCountsCachedPages();
    bool kept = false;  // pages the page cache was asked to drop stayed
    struct Case {
        const char *what;
        const std::string *bytes;
        std::function<void(StoreEntry *)> between;  // after the swap-out, before the reading
        size_t max_bytes;
        bool from_file;
        const char *logged;
        std::function<void()> undo = [] {};
        bool read_back = false;  // the file is in the page cache again after the reader
    } cases[] = {
        {"the file as written", &big, [](StoreEntry *) {}, 4 << 20, true, nullptr},
        {"in steps of a size limit", &big, [](StoreEntry *) {}, 65536, true, nullptr},
        {"below the size that pays", &small, [](StoreEntry *) {}, 4 << 20, false, nullptr},
        {"its pages dropped from the page cache", &big, [this, &kept](StoreEntry *e) {
             const int h = open(swapPath(e).c_str(), O_RDONLY);
             ASSERT_GE(h, 0);
             fdatasync(h);
             posix_fadvise(h, 0, 0, POSIX_FADV_DONTNEED);
             // a file system in memory keeps them whatever it is told
             struct {
                 uint64_t off, len;
             } range = {0, 0};
             uint64_t stat[5] = {};
             kept = syscall(451, h, &range, stat, 0) == 0 && stat[0] > 0;
             close(h);
         }, 4 << 20, false, "not all cached", [] {}, true},
        {"one byte more on disk", &big, [this](StoreEntry *e) {
             diskTestWriteFile(swapPath(e), diskTestReadFile(swapPath(e)) + "x");
         }, 4 << 20, false, "expected"},
        {"the file gone", &big, [this](StoreEntry *e) { unlink(swapPath(e).c_str()); }, 4 << 20, false,
         "not opened"},
        {"too many disk files open", &big, [](StoreEntry *) {
             Config.max_open_disk_fds = 1;
             store_open_disk_fd = 2;
         }, 4 << 20, false, "too many disk files open", [] {
             Config.max_open_disk_fds = 0;
             store_open_disk_fd = 0;
         }},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = "http://memfile.test/" + std::to_string(n++);
        // fetched for a reader of its own, which keeps it in memory
        StoreEntry *e = fetchingEntry(url.c_str(), c.bytes->substr(0, 200));
        DiskTestReader fetcher;
        DiskTestBox *fb = static_cast<DiskTestBox *>(cbdataAllocate(CBDATA_generic_cbdata));
        fb->r = &fetcher;
        fetcher.sc = storeClientAttach(e, fb);
        storeAppend(e, c.bytes->data() + 200, (int)c.bytes->size() - 200);
        storeComplete(e);
        storeUnregister(fetcher.sc, e, fb);
        cbdataFree(fb);
        ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
        ASSERT_EQ(e->mem_obj->inmem_lo, 0) << "the whole object stays in memory";
        const int open_before = store_open_disk_fd;
        kept = false;
        c.between(e);
        const size_t log_before = logText().size();
        RefDiskReader r;
        RefDiskReader **b = static_cast<RefDiskReader **>(cbdataAllocate(CBDATA_generic_cbdata));
        *b = &r;
        struct iovec iov[64];
        r.ref.iov = iov;
        r.ref.iov_max = 64;
        r.ref.max_bytes = c.max_bytes;
        r.base.sc = storeClientAttach(e, b);
        ASSERT_EQ(r.base.sc->type, STORE_MEM_CLIENT);
        // the first copy, which carries the reply header, is a plain one
        storeClientCopy(r.base.sc, e, 0, 0, sizeof(r.base.buf), r.base.buf, refDiskReaderCallback, b);
        int open_while = -1;
        for (int i = 0; i < 200 && r.base.sizes.back() > 0; i++) {
            const off_t at = (off_t)r.base.data.size();
            storeClientCopyRef(r.base.sc, e, at, at, sizeof(r.base.buf), r.base.buf, &r.ref, refDiskReaderCallback,
                               b);
            if (i == 0)
                open_while = store_open_disk_fd;
        }
        EXPECT_EQ(r.base.data, *c.bytes) << "every byte, wherever it came from";
        EXPECT_EQ(r.base.sizes.back(), 0);
        const bool want_file = (c.from_file || kept) && counts;
        for (size_t i = 1; i + 1 < r.where.size(); i++) {
            // once read back, the rest may come from the file, and does
            if (c.read_back && i > 1)
                EXPECT_TRUE(r.where[i] == STORE_COPY_IN_FILE ||
                            (r.where[i] == STORE_COPY_IN_PAGES && r.where[i - 1] == STORE_COPY_IN_PAGES))
                    << i;
            else
                EXPECT_EQ(r.where[i], want_file ? STORE_COPY_IN_FILE : STORE_COPY_IN_PAGES) << i;
        }
        EXPECT_EQ(r.where.front(), STORE_COPY_IN_BUF);
        if (want_file) {
            EXPECT_EQ(open_while, open_before + 1) << "counted as an open disk file";
            if (c.max_bytes < c.bytes->size())
                EXPECT_GT(r.where.size(), 4u) << "in steps";
        }
        if (c.logged && !kept) {
            EXPECT_THAT(logText().substr(log_before), HasSubstr(c.logged));
        }
        if (c.read_back && counts && !kept) {
            // the kernel reads it without the proxy waiting: a generous bound
            const int fd = file_open(swapPath(e).c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            const size_t first = (size_t)r.base.sizes.front();  // the plain copy's bytes
            const off_t body_at = (off_t)(e->mem_obj->swap_hdr_sz + first);
            const size_t body_len = c.bytes->size() - first;
            bool back = false;
            for (int i = 0; i < 1000 && !(back = file_range_cached(fd, body_at, body_len)); i++)
                usleep(10000);
            EXPECT_TRUE(back) << "a hit after this one sends from the file again";
            file_close(fd);
        }
        storeUnregister(r.base.sc, e, b);
        c.undo();
        EXPECT_EQ(store_open_disk_fd, open_before) << "closed with its reader";
        cbdataFree(b);
        storeRelease(e);
        storeUnlockObject(e);
    }
}

TEST_F(SwapOut, AFileChangedOnDiskIsNeverServed)
{
    const std::string bytes = diskTestReply(std::string(9000, 'c'));
    struct Case {
        const char *what;
        std::function<std::string(std::string)> edit;
        bool served;
        bool index_follows = false;  // the index records the edited size, as a scan would
    } cases[] = {
        {"untouched", [](std::string f) { return f; }, true},
        {"the URL in other letter case", [](std::string f) {
             size_t at = f.find("http://edit.test/");
             f.replace(at, 17, "HTTP://EDIT.TEST/");
             return f;
         }, true},
        {"another key", [](std::string f) { f[12] ^= 1; return f; }, false},
        {"another URL", [](std::string f) {
             f.replace(f.find("edit.test"), 9, "edit.tost");
             return f;
         }, false},
        {"cut in the body", [](std::string f) { return f.substr(0, f.size() - 100); }, false},
        {"cut in the body, the index saying so", [](std::string f) { return f.substr(0, f.size() - 100); }, false,
         true},
        {"shorter than its header", [](std::string f) { return f.substr(0, 30); }, false},
        {"no header at all", [](std::string f) { return "X" + f.substr(1); }, false},
        {"a key of 15 bytes", [](std::string f) { f[6] = 15; return f; }, false},
        {"a record of a type not used, before the end byte", [](std::string f) {
             const uint32_t h = (uint8_t)f[1] | (uint8_t)f[2] << 8 | (uint8_t)f[3] << 16 | (uint32_t)(uint8_t)f[4] << 24;
             f.insert(h - 1, std::string("\x07\x02\0\0\0zz", 7));
             const uint32_t grown = h + 7;
             for (int i = 0; i < 4; i++)
                 f[1 + i] = (char)(grown >> (8 * i));
             return f;
         }, true, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        readUrl = "http://edit.test/" + std::to_string(n++);
        StoreEntry *e = entryOnDisk(readUrl.c_str(), bytes);
        ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
        const std::string path = swapPath(e);
        std::string file = c.edit(diskTestReadFile(path));
        if (c.index_follows)
            e->swap_file_sz = (uint32_t)file.size();
        diskTestWriteFile(path, file);
        storeLockObject(e);
        DiskTestReader r = readAll(e);
        if (c.served) {
            EXPECT_EQ(r.data, bytes);
        } else {
            EXPECT_EQ(r.sizes, (std::vector<ssize_t>{-1}));
        }
        storeRelease(e);
        storeUnlockObject(e);
    }
    EXPECT_THAT(logText(), HasSubstr("storeClientReadHeader: swapin MD5 mismatch"));
    EXPECT_THAT(logText(), HasSubstr("storeClientReadHeader: URL mismatch"));
    EXPECT_THAT(logText(), HasSubstr("WARNING: swapfile header too small"));
    EXPECT_THAT(logText(), HasSubstr("WARNING: got unused STORE_META type 7"));
}

// The reply parsed at a reading of a swap file waits for the next reading
// of that file, which takes it only for the very bytes it was made from.
TEST_F(SwapOut, AKeptReplyParseServesOnlyTheBytesItWasMadeFrom)
{
    const std::string bytes = diskTestReply(std::string(9000, 'k'), "Cache-Control: max-age=60\r\n");
    struct Case {
        const char *what;
        std::function<void(StoreEntry *)> between;  // after the first reading
        bool taken;
        const char *content_type;  // of the second reading's reply
    } cases[] = {
        {"read again as it is", [](StoreEntry *) {}, true, "text/plain"},
        {"its stored header changed on disk", [this](StoreEntry *e) {
             std::string f = diskTestReadFile(swapPath(e));
             f.replace(f.find("text/plain"), 10, "text/plaiN");
             diskTestWriteFile(swapPath(e), f);
         }, false, "text/plaiN"},
        {"the header parser's leniency changed", [](StoreEntry *) { Config.relaxed_header_parser ^= 1; }, false,
         "text/plain"},
    };
    const int relaxed = Config.relaxed_header_parser;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Config.relaxed_header_parser = relaxed;
        velko_curtime = 1700000000;
        readUrl = "http://kept.test/" + std::to_string(n++);
        StoreEntry *e = entryOnDisk(readUrl.c_str(), bytes);
        const int kept_before = storeKeptReplyNumber();
        EXPECT_EQ(readAll(e).data, bytes);
        ASSERT_EQ(storeKeptReplyNumber(), kept_before + 1) << "the reading's parse waits for the next";
        c.between(e);
        velko_curtime = 1700000100;
        DiskTestReader r = readAll(e, [&](MemObject *mem) {
            EXPECT_EQ(storeKeptReplyNumber(), kept_before + (c.taken ? 0 : 1));
            const HttpReply &seen = *mem->reply;
            EXPECT_STREQ(seen.content_type.buf, c.content_type);
            EXPECT_EQ(seen.content_length, 9000);
            EXPECT_EQ(seen.hdr_sz, (int)mimeHeadersEnd(bytes.data(), bytes.size()));
            EXPECT_EQ(seen.cache_control ? seen.cache_control->max_age : -2, 60);
            // no Date: a relative lifetime runs from our clock at the reading
            EXPECT_EQ(seen.expires, 1700000100);
        });
        std::string want = bytes;
        if (!c.taken && std::string(c.content_type) == "text/plaiN")
            want.replace(want.find("text/plain"), 10, "text/plaiN");
        EXPECT_EQ(r.data, want);
        EXPECT_EQ(storeKeptReplyNumber(), kept_before + 1);
        storeRelease(e);
        EXPECT_EQ(storeKeptReplyNumber(), kept_before) << "a released file's parse goes with it";
    }
    Config.relaxed_header_parser = relaxed;
}

// A reply changed after its parse (a refresh) is no parse of the stored
// bytes any more: it is not kept, and the next reading parses the file.
TEST_F(SwapOut, AReplyChangedAfterItsParseIsNotKept)
{
    const std::string bytes = diskTestReply("refreshed");
    readUrl = "http://kept.test/changed";
    StoreEntry *e = entryOnDisk(readUrl.c_str(), bytes);
    const int kept_before = storeKeptReplyNumber();
    DiskTestReader r = readAll(e, [](MemObject *mem) {
        HttpReply *fresh = httpReplyNew();
        const char text[] = "HTTP/1.0 304 Not Modified\r\nExpires: Thu, 01 Jan 2037 00:00:00 GMT\r\n\r\n";
        ASSERT_TRUE(httpReplyParseBuffer(fresh, text, text + sizeof(text) - 1));
        httpReplyUpdateFrom304(mem->reply, fresh);
        httpReplyDelete(fresh);
    });
    EXPECT_EQ(r.data, bytes);
    EXPECT_EQ(storeKeptReplyNumber(), kept_before);
    DiskTestReader again = readAll(e, [](MemObject *mem) {
        EXPECT_FALSE(httpHeaderHasId(&mem->reply->header, HDR_EXPIRES)) << "the file's header, as stored";
    });
    EXPECT_EQ(again.data, bytes);
    storeRelease(e);
}

TEST_F(SwapOut, AnEntryNotYetValidatedIsNotReadFromDisk)
{
    readUrl = "http://unchecked.test/";
    StoreEntry *e = entryOnDisk(readUrl.c_str(), diskTestReply("body"));
    EBIT_CLR(e->flags, ENTRY_VALIDATED);
    DiskTestReader r = readAll(e);
    EXPECT_EQ(r.sizes, (std::vector<ssize_t>{-1}));
    EBIT_SET(e->flags, ENTRY_VALIDATED);
}

TEST_F(SwapOut, AFullDiskShrinksTheDirectoryAndDropsTheFile)
{
    const std::string bytes = diskTestReply(std::string(2 * SWAPOUT_WRITE_UNIT, 'f'));
    DiskTestReader r;
    DiskTestBox *b = static_cast<DiskTestBox *>(cbdataAllocate(CBDATA_generic_cbdata));
    b->r = &r;
    // The reader comes first, so memory keeps what it has not read.
    StoreEntry *e = fetchingEntry("http://full.test/", "");
    r.sc = storeClientAttach(e, b);
    storeAppend(e, bytes.data(), 10000);
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    const std::string path = swapPath(e);
    const long used_before = cacheDir(0)->cur_size;
    // The seam: the swap file's descriptor now writes to a device that is
    // always full.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const UfsIoState *state = (const UfsIoState *)e->mem_obj->swapout.sio->fsstate;
    ASSERT_GE(dup2(full, fd_table[state->fd].handle), 0);
    close(full);
    storeAppend(e, bytes.data() + 10000, (int)bytes.size() - 10000);
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
    EXPECT_EQ(e->swap_filen, -1);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(cacheDir(0)->max_size, used_before);
    EXPECT_EQ(store_swap_max_size, used_before);
    std::string log = logText();
    EXPECT_THAT(log, HasSubstr("errflag=-6"));
    EXPECT_THAT(log, HasSubstr("WARNING: Shrinking cache_dir #0 to " + std::to_string(used_before) + " KB"));
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0) << "the partial file is emptied";
    // The reader still gets the whole object from memory.
    while (r.sizes.empty() || r.sizes.back() > 0) {
        size_t before = r.sizes.size();
        storeClientCopy(r.sc, e, r.data.size(), r.data.size(), sizeof(r.buf), r.buf, diskTestReaderCallback, b);
        if (r.sizes.size() == before)
            storeComplete(e);
    }
    EXPECT_EQ(r.data, bytes);
    EXPECT_THAT(storeLogText(), testing::Not(HasSubstr("SWAPOUT")));
    storeUnregister(r.sc, e, b);
    cbdataFree(b);
    storeUnlockObject(e);
    EXPECT_EQ(tableCount(), 0);
}

TEST_F(SwapOut, WithNoDirectoryEachAttemptLogsSoFail)
{
    cacheDir(0)->flags.read_only = 1;
    // No length in the reply: the object may grow.
    StoreEntry *e = fetchingEntry("http://nowhere.test/", "HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'n'));
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
    storeAppend(e, std::string(5000, 'm').data(), 5000);
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
    std::string slog = storeLogText();
    int lines = 0;
    for (size_t at = slog.find(" SO_FAIL "); at != std::string::npos; at = slog.find(" SO_FAIL ", at + 1))
        lines++;
    EXPECT_EQ(lines, 2);
    // Nothing was dropped: a directory may still take it.
    EXPECT_EQ(e->mem_obj->inmem_lo, 0);
    cacheDir(0)->flags.read_only = 0;
    storeComplete(e);
    EXPECT_EQ(e->swap_status, SWAPOUT_DONE);
    storeUnlockObject(e);
}

TEST_F(SwapOut, AnObjectSmallerThanTheLargestMaxSizeWaitsUntilComplete)
{
    diskTestFreeDirs();
    diskTestParseDir("ufs " + dir + "/m 10 1 1 max-size=100000");
    diskTestStartDirs();
    StoreEntry *e = fetchingEntry("http://wait.test/", diskTestReply(std::string(20000, 'w')));
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
    EXPECT_EQ(e->mem_obj->inmem_lo, 0);
    EXPECT_THAT(logText(), HasSubstr("storeSwapOut: Deferring starting swapping out"));
    storeComplete(e);
    EXPECT_EQ(e->swap_status, SWAPOUT_DONE);
    storeUnlockObject(e);
}

TEST_F(SwapOut, ACloseAskedForDuringAWriteHappensWhenItEnds)
{
    StoreEntry *e = fetchingEntry("http://close.test/", diskTestReply(std::string(10000, 'q')));
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    storeIOState *sio = e->mem_obj->swapout.sio;
    UfsIoState *state = (UfsIoState *)sio->fsstate;
    state->flags.writing = 1;  // as while a write is under way
    storeIoClose(sio);
    EXPECT_EQ(e->swap_status, SWAPOUT_WRITING) << "the close waits";
    EXPECT_TRUE(state->flags.close_request);
    char *more = (char *)xmalloc(10);
    memcpy(more, "0123456789", 10);
    storeIoWrite(sio, more, 10, -1, xfreeRaw);
    EXPECT_EQ(e->swap_status, SWAPOUT_DONE) << "closed once the write ended";
    storeComplete(e);
    storeUnlockObject(e);
}

} // namespace
