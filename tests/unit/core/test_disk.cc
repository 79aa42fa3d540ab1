#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/disk.h"
#include "core/mem.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "platform/errors.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int CBDATA_DiskTest = 0;

struct Outcome {
    int calls;
    int status;
    int len;
    std::string data;
};

void readDone(int, const char *buf, int size, int errflag, void *data)
{
    Outcome *o = (Outcome *)data;
    o->calls++;
    o->status = errflag;
    o->len = size;
    o->data.assign(buf, size > 0 ? size : 0);
}

void writeDone(int, int errflag, size_t len, void *data)
{
    Outcome *o = (Outcome *)data;
    o->calls++;
    o->status = errflag;
    o->len = (int)len;
}

int freed = 0;
void countFree(void *p)
{
    freed++;
    xfree(p);
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct DiskFixture : ::testing::Test {
    char dir[64];
    std::vector<Outcome *> outs;
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        CBDATA_DiskTest = cbdataRegisterType(CBDATA_DiskTest, "DiskTest", sizeof(Outcome), nullptr);
        commSetup();
        commSelectSetup();
    }
    void SetUp() override
    {
        snprintf(dir, sizeof(dir), "/tmp/velko-disk-XXXXXX");
        ASSERT_NE(mkdtemp(dir), nullptr);
        freed = 0;
    }
    void TearDown() override
    {
        for (Outcome *o : outs) {
            o->~Outcome();
            cbdataFree(o);
        }
        EXPECT_EQ(fd_table.Number_FD, 0);
        std::string cmd = std::string("rm -rf ") + dir;
        (void)!system(cmd.c_str());
    }
    Outcome *outcome()
    {
        Outcome *o = (Outcome *)cbdataAllocate(CBDATA_DiskTest);
        new (o) Outcome();
        outs.push_back(o);
        return o;
    }
    std::string path(const char *name) { return std::string(dir) + "/" + name; }
    void put(const std::string &p, const std::string &content)
    {
        std::ofstream out(p, std::ios::binary);
        out << content;
    }
};

TEST_F(DiskFixture, WriteOnlyOpenAppends)
{
    const std::string p = path("append");
    put(p, "abc");
    const int fd = file_open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd_table[fd].type, (uint32_t)FD_FILE);
    EXPECT_STREQ(fd_table[fd].desc, p.c_str());
    EXPECT_TRUE(fcntl(fd_table[fd].handle, F_GETFD) & FD_CLOEXEC);
    Outcome *o = outcome();
    diskFileWrite(fd, 0, xstrdup("def"), 3, writeDone, o, countFree);
    EXPECT_EQ(o->calls, 1) << "carried out at once";
    EXPECT_EQ(o->status, DISK_OK);
    EXPECT_EQ(o->len, 3);
    EXPECT_EQ(freed, 1);
    EXPECT_TRUE(diskWriteQueueEmpty(fd));
    file_close(fd);
    EXPECT_EQ(slurp(p), "abcdef");
}

TEST_F(DiskFixture, ReadsAtOffsetsAndEndOfFile)
{
    std::string content(8192, 0);
    for (size_t i = 0; i < content.size(); i++)
        content[i] = (char)('A' + i % 23);
    const std::string p = path("data");
    put(p, content);
    const int fd = file_open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[4096];
    const struct {
        off_t offset;
        int len;
        int status;
    } cases[] = {
        {0, 4096, DISK_OK},    {4096, 4096, DISK_OK}, // the second needs no seek
        {100, 4096, DISK_OK},  {8000, 192, DISK_OK},  // back and short
        {8192, 0, DISK_EOF},
    };
    for (const auto &c : cases) {
        Outcome *o = outcome();
        diskFileRead(fd, buf, sizeof(buf), c.offset, readDone, o);
        ASSERT_EQ(o->calls, 1);
        EXPECT_EQ(o->status, c.status) << "offset " << c.offset;
        EXPECT_EQ(o->len, c.len) << "offset " << c.offset;
        EXPECT_EQ(o->data, content.substr(c.offset, c.len)) << "offset " << c.offset;
    }
    EXPECT_EQ(fd_table[fd].disk.offset, 8192);
    file_close(fd);
}

TEST_F(DiskFixture, ReadForGoneDataDoesNotCallBack)
{
    const std::string p = path("gone");
    put(p, "xyz");
    const int fd = file_open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Outcome *o = (Outcome *)cbdataAllocate(CBDATA_DiskTest);
    new (o) Outcome();
    cbdataLock(o);
    cbdataFree(o);  // invalid, kept alive by our lock
    char buf[8];
    diskFileRead(fd, buf, sizeof(buf), 0, readDone, o);
    EXPECT_EQ(o->calls, 0);
    cbdataUnlock(o);
    file_close(fd);
}

TEST_F(DiskFixture, FullDeviceReportsNoSpaceAndDropsTheQueue)
{
    const int fd = file_open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    Outcome *o = outcome();
    diskFileWrite(fd, -1, xstrdup("hello"), 5, writeDone, o, countFree);
    EXPECT_EQ(o->calls, 1);
    EXPECT_EQ(o->status, DISK_NO_SPACE_LEFT);
    EXPECT_EQ(o->len, 0);
    EXPECT_EQ(freed, 1) << "the dropped write's buffer is released";
    EXPECT_TRUE(diskWriteQueueEmpty(fd));
    file_close(fd);
}

using DiskDeathTest = DiskFixture;

TEST_F(DiskDeathTest, FullDeviceWithoutHandlerIsFatal)
{
    EXPECT_DEATH(
        {
            const int fd = file_open("/dev/full", O_WRONLY);
            diskFileWrite(fd, -1, "hello", 5, nullptr, nullptr, nullptr);
        },
        "Write failure -- check your disk space and cache.log");
}

TEST_F(DiskFixture, ShortWritesKeepTheRemainderInOrder)
{
    const std::string p = path("fifo");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    const int reader = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int fd = file_open(p.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const int cap = fcntl(fd_table[fd].handle, F_GETPIPE_SZ);
    std::string first(cap * 3, 0), second(1000, 0), third(10, 0);
    for (size_t i = 0; i < first.size(); i++)
        first[i] = (char)('a' + i % 26);
    for (size_t i = 0; i < second.size(); i++)
        second[i] = (char)('0' + i % 10);
    third = "0123456789";
    Outcome *o = outcome();
    diskFileWrite(fd, -1, first.data(), first.size(), writeDone, o, nullptr);
    EXPECT_EQ(o->calls, 1);
    EXPECT_EQ(o->status, DISK_OK);
    EXPECT_EQ(o->len, cap) << "a short write";
    EXPECT_FALSE(diskWriteQueueEmpty(fd));
    EXPECT_TRUE(fd_table[fd].flags & FDE_WRITE_DAEMON);
    // queued behind the remainder, not written now
    diskFileWrite(fd, -1, second.data(), second.size(), writeDone, o, nullptr);
    diskFileWrite(fd, -1, xstrdup(third.c_str()), third.size(), writeDone, o, countFree);
    EXPECT_EQ(o->calls, 1);
    std::string got;
    char buf[65536];
    for (int rounds = 0; rounds < 1000 && !diskWriteQueueEmpty(fd); rounds++) {
        ssize_t n;
        while ((n = read(reader, buf, sizeof(buf))) > 0)
            got.append(buf, n);
        diskHandleWrite(fd, nullptr);
    }
    EXPECT_TRUE(diskWriteQueueEmpty(fd));
    EXPECT_FALSE(fd_table[fd].flags & FDE_WRITE_DAEMON);
    EXPECT_EQ(freed, 1) << "joined pieces release their buffers";
    file_close(fd);
    ssize_t n;
    while ((n = read(reader, buf, sizeof(buf))) > 0)
        got.append(buf, n);
    close(reader);
    EXPECT_EQ(got.size(), first.size() + second.size() + third.size());
    EXPECT_TRUE(got == first + second + third) << "every piece lands once, in order";
}

TEST_F(DiskFixture, CloseWritesThePendingRemainderFirst)
{
    const std::string p = path("fifo2");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    const int reader = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int fd = file_open(p.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const int cap = fcntl(fd_table[fd].handle, F_GETPIPE_SZ);
    std::string data(cap * 2 + 17, 'q');
    diskFileWrite(fd, -1, data.data(), data.size(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(fd_table[fd].flags & FDE_WRITE_DAEMON);
    std::string got;
    std::thread drain([&] {
        char buf[65536];
        // a minute at most, however long the writer takes
        for (int i = 0; i < 60000 && got.size() < data.size(); i++) {
            const ssize_t n = read(reader, buf, sizeof(buf));
            if (n > 0)
                got.append(buf, n);
            else
                usleep(1000);
        }
    });
    file_close(fd);
    drain.join();
    close(reader);
    EXPECT_EQ(got.size(), data.size());
}

TEST_F(DiskFixture, OpenFailuresGiveMinusOne)
{
    EXPECT_EQ(file_open(nullptr, O_RDONLY), -1);
    errno = 0;
    EXPECT_EQ(file_open(path("missing/dir/file").c_str(), O_WRONLY | O_CREAT), -1);
    EXPECT_EQ(runtimeErrno(), RT_ENOENT) << "the reason is left for the caller";
    EXPECT_EQ(fd_table.Number_FD, 0);
}

TEST_F(DiskFixture, OpenBelowAHeldDirectoryFindsWhatThePathNames)
{
    const std::string top = path("cache");
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/00").c_str(), 0755), 0);
    put(top + "/00/old", "old");
    const int held = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    auto contentOf = [](int fd) {
        char buf[16] = {};
        const int n = fd_table[fd].read(buf, sizeof(buf) - 1);
        return std::string(buf, n > 0 ? (size_t)n : 0);
    };
    // created below the handle: the file is where its path says
    int fd = file_open_below(held, top.size(), (top + "/00/new").c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_STREQ(fd_table[fd].desc, (top + "/00/new").c_str()) << "described by its whole path";
    ASSERT_EQ(fd_table[fd].write("new", 3), 3);
    file_close(fd);
    EXPECT_EQ(slurp(top + "/00/new"), "new");
    // the directory moved away and made again: a file only the new one holds
    // is found by its path
    ASSERT_EQ(rename(top.c_str(), path("moved").c_str()), 0);
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/00").c_str(), 0755), 0);
    put(top + "/00/fresh", "fresh");
    struct Case {
        int handle;
        size_t dir_len;
        const char *name;
        const char *content;
    } cases[] = {
        {held, top.size(), "/00/fresh", "fresh"},
        {-1, 0, "/00/fresh", "fresh"},
        {held, top.size() - 1, "/00/fresh", "fresh"},  // not a directory boundary
    };
    for (const Case &c : cases) {
        fd = file_open_below(c.handle, c.dir_len, (top + c.name).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(contentOf(fd), c.content) << c.name;
        file_close(fd);
    }
    errno = 0;
    EXPECT_EQ(file_open_below(held, top.size(), (top + "/00/none").c_str(), O_RDONLY), -1);
    EXPECT_EQ(runtimeErrno(), RT_ENOENT);
    close(held);
}

TEST_F(DiskFixture, OpenNotTouchingTheAccessTimeOfAnothersFileStillOpens)
{
    // The system refuses that wish for a file of another owner; the open
    // must then happen the ordinary way, every time, with nothing logged.
    std::string file = "/etc/passwd";
    if (getuid() == 0) {
        ASSERT_EQ(chmod(dir, 0755), 0);
        file = path("owned-by-root");
        put(file, "root's");
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        for (int i = 0; i < 2; i++) {
            const int fd = file_open(file.c_str(), O_RDONLY | O_NOATIME);
            char c;
            if (fd < 0 || fd_table[fd].read(&c, 1) != 1)
                _exit(3 + i);
            file_close(fd);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no user to become, 3/4: the first/second open failed";
}

// The page-cache question answers yes only for a range wholly in the cache:
// written bytes are, a hole and the space past the end are not, and a call
// the kernel cannot answer is a no.
TEST_F(DiskFixture, ARangeIsCachedOnlyWhenEveryPageOfItIs)
{
    const std::string p = path("cached");
    put(p, std::string(3 * 4096 + 100, 'c'));
    {
        // a hole of two pages after the bytes, then one more written page
        const int h = open(p.c_str(), O_WRONLY);
        ASSERT_GE(h, 0);
        ASSERT_EQ(pwrite(h, "tail", 4, 6 * 4096), 4);
        close(h);
    }
    const int fd = file_open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    const bool counts = syscall(451, -1, nullptr, nullptr, 0) != 0 && errno != ENOSYS;
    const struct {
        off_t offset;
        size_t len;
        int cached;
    } rows[] = {
        {0, 3 * 4096 + 100, 1},    // the written bytes
        {100, 4096, 1},            // pages partly in the range
        {6 * 4096, 4, 1},          // the page after the hole
        {0, 0, 1},                 // nothing asked
        {3 * 4096, 8192, 0},       // into the hole
        {0, 7 * 4096, 0},          // across it
        {7 * 4096, 4096, 0},       // past the end
        {-1, 10, 0},               // no such offset
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.len));
        EXPECT_EQ(file_range_cached(fd, r.offset, r.len), counts || r.len == 0 ? r.cached : 0);
    }
    file_close(fd);
    EXPECT_EQ(file_range_cached(-1, 0, 10), 0);
}

// A range dropped from the page cache is read back whole when asked for,
// also one longer than the kernel reads ahead in one go (8 MB at most on
// the usual disks).
TEST_F(DiskFixture, APrefetchedRangeComesBackWhole)
{
    const std::string p = path("prefetch");
    const size_t size = 20 << 20;
    put(p, std::string(size, 'p'));
    const int fd = file_open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const int h = fd_table[fd].handle;
    fdatasync(h);
    posix_fadvise(h, 0, 0, POSIX_FADV_DONTNEED);
    const off_t at = 5000;
    const size_t len = size - 2 * (size_t)at;
    errno = 0;
    const bool counts = syscall(451, -1, nullptr, nullptr, 0) != 0 && errno != ENOSYS;
    if (!counts || file_range_cached(fd, at, 4096)) {
        file_close(fd);
        GTEST_SKIP() << "the page cache here keeps what it is told to drop, or cannot be asked";
    }
    file_range_prefetch(fd, at, len);
    bool back = false;
    // the kernel reads without the caller waiting: a generous bound
    for (int i = 0; i < 1000 && !(back = file_range_cached(fd, at, len)); i++)
        usleep(10000);
    EXPECT_TRUE(back);
    file_range_prefetch(-1, 0, 10);  // nothing to ask
    file_range_prefetch(fd, -1, 10);
    file_close(fd);
}

} // namespace
