/*
 * These tests drive the one global fd_table through opens, closes and its pipe, child and
 * socket-map calls, and check its counters after each step. Slot numbers are the table's own and
 * differ from the operating system's descriptors. TableFixture's helpers note each slot they open
 * in opened, and TearDown closes what is still in use and then demands an empty table. Tests can
 * therefore expect numbering to start at 0. The socket-set tests and the reserve test need no open
 * slot and do without the fixture.
 */
#include "core/comm.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/velkoClass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct TableFixture : ::testing::Test {
    std::vector<int> opened;
    // Slots a test already closed are skipped by their FD_NONE type. A reused slot is listed
    // twice: the first test below records 0, 1, 2, 1, and the second 1 is already free by then.
    void TearDown() override
    {
        for (int fd : opened) {
            if (fd_table[fd].type != FD_NONE)
                fd_table.close(fd);
        }
        ASSERT_EQ(fd_table.Number_FD, 0) << "a test left descriptors open";
        ASSERT_EQ(fd_table.count, 0);
    }
    int openFile(const char *desc = "file")
    {
        const int h = open("/dev/null", O_RDWR | O_CLOEXEC);
        int fd = -1;
        // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros work only in functions
        // returning void.
        EXPECT_EQ(fd_table.open(&fd, h, FD_FILE, desc), 0);
        opened.push_back(fd);
        return fd;
    }
    int openSocket(int *sock_out = nullptr)
    {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int fd = -1;
        EXPECT_EQ(fd_table.open(&fd, s, FD_SOCKET, "sock"), 0);
        if (sock_out)
            *sock_out = s;
        opened.push_back(fd);
        return fd;
    }
};

TEST_F(TableFixture, SlotsAppendAndReuseTheLastFreed)
{
    const int a = openFile(), b = openFile(), c = openFile();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(fd_table.Number_FD, 3);
    // Slot 2 is still in use, so closing slot 1 lowers Number_FD to 2 while count stays at 3:
    // count is one past the highest used slot, not the number of open ones.
    fd_table.close(b);
    EXPECT_EQ(fd_table.Number_FD, 2);
    EXPECT_EQ(openFile(), 1) << "the middle slot is reused";
    EXPECT_EQ(fd_table.count, 3);
}

TEST_F(TableFixture, ClosingTheTopShrinksOverFreeSlots)
{
    for (int i = 0; i < 5; i++)
        openFile();
    // Freeing 2 and 3 below the top leaves count at 5. Once 4 goes too, slots 2 to 4 are all free
    // and count drops to 2 in one step.
    fd_table.close(2);
    fd_table.close(3);
    EXPECT_EQ(fd_table.count, 5);
    fd_table.close(4);
    EXPECT_EQ(fd_table.count, 2) << "count shrinks by three";
    EXPECT_EQ(fd_table.iCurrent, 1) << "the highest slot in use";
    EXPECT_EQ(openFile(), 2);
}

TEST_F(TableFixture, CheckAcceptsTheSlotEqualToCount)
{
    openFile();
    EXPECT_EQ(fd_table.check(0, 1), 0);
    // With one slot open, count is 1: index 1 gets through the range test and fails on type (2),
    // while index 2 fails on range (1).
    EXPECT_EQ(fd_table.check(fd_table.count, 1), 2) << "index passes, the type does not";
    EXPECT_EQ(fd_table.check(fd_table.count + 1, 1), 1);
    EXPECT_EQ(fd_table.check(-1, 1), 1);
    EXPECT_EQ(fd_table.checkSocket(0, 1), 2) << "a file is not a socket";
    EXPECT_EQ(fd_table.close(fd_table.count + 1), -1);
}

TEST_F(TableFixture, ClosingAFreeSlotCountsNothing)
{
    openFile();
    openFile();
    fd_table.close(1);
    const int n = fd_table.Number_FD;
    EXPECT_EQ(fd_table.close(1), 0);
    EXPECT_EQ(fd_table.Number_FD, n);
}

using TableDeathTest = TableFixture;

// A table of 16 appends only slots 0 to 7, so count stops at 16 - 8 = 8. Freed slots below count
// can still be reused after that. The DeathTest suffix makes GoogleTest run this suite ahead of
// the others.
TEST_F(TableDeathTest, SmallTableAppendsUpToEightBelowSize)
{
    fd_table.Resize(16);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(openFile(), i);
    EXPECT_EQ(fd_table.count, 8);
    fd_table.close(3);
    EXPECT_EQ(openFile(), 3) << "a free slot below count is taken";
    // The failing open runs in a child process, so neither the table nor opened changes here.
    EXPECT_DEATH(openFile(), "Out of filedescriptors, please increase VELKO_MAXFD");
    // The table is emptied before it returns to its default size. Slot 3 is listed twice, and its
    // second close must leave Number_FD alone. Clearing opened keeps TearDown from going over
    // these slots again.
    for (int fd : opened)
        fd_table.close(fd);
    opened.clear();
    fd_table.Resize(VELKO_DEFAULT_MAXFD);
    EXPECT_EQ(Velko_MaxFD, VELKO_DEFAULT_MAXFD);
}

TEST_F(TableFixture, SocketMapFollowsOpenAndClose)
{
    int s1, s2, s3;
    const int a = openSocket(&s1), b = openSocket(&s2), c = openSocket(&s3);
    // The kernel hands out the lowest free descriptor, so three sockets held open together come in
    // rising order. The minimum and maximum checks below rest on this.
    ASSERT_LT(s1, s2);
    ASSERT_LT(s2, s3);
    EXPECT_EQ(fd_table.SocketIndex(s1), a);
    EXPECT_EQ(fd_table.SocketIndex(s3), c);
    EXPECT_EQ(fd_table.max_socket, s3);
    EXPECT_EQ(fd_table.min_socket, s1);
    EXPECT_EQ(fd_table[b].GetSocket(), s2);
    EXPECT_EQ(fd_table[b].GetFileHandle(), -1);
    fd_table.close(c);
    EXPECT_EQ(fd_table.max_socket, s2) << "the next registered socket";
    EXPECT_EQ(fd_table.SocketIndex(s3), -1);
    fd_table.close(a);
    EXPECT_EQ(fd_table.min_socket, s2);
    fd_table.close(b);
    EXPECT_EQ(fd_table.max_socket, -1);
}

TEST_F(TableFixture, ReadAndWriteCountBytesBySocket)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int r, w;
    ASSERT_EQ(fd_table.open(&r, sv[0], FD_SOCKET, "r"), 0);
    ASSERT_EQ(fd_table.open(&w, sv[1], FD_SOCKET, "w"), 0);
    // These slots were opened without the helpers, so they are listed by hand for TearDown.
    opened = {r, w};
    EXPECT_EQ(fd_table[w].write("hello", 5), 5);
    char buf[16];
    EXPECT_EQ(fd_table[r].read(buf, sizeof(buf)), 5);
    EXPECT_EQ(fd_table[w].out_bytes, 5);
    EXPECT_EQ(fd_table[r].in_bytes, 5);
    // the peer is gone: the write fails, no signal ends the test
    fd_table.close(r);
    EXPECT_LT(fd_table[w].write("x", 1), 0);
}

TEST_F(TableFixture, PipeArmingKeepsCountsEqualToFlags)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int r, w;
    ASSERT_EQ(fd_table.open(&r, p[0], FD_PIPE_READ, "pipe r"), 0);
    ASSERT_EQ(fd_table.open(&w, p[1], FD_PIPE_WRITE, "pipe w"), 0);
    opened = {r, w};
    EXPECT_EQ(fd_table.pipe_count, 2);
    EXPECT_EQ(fd_table.FindPipe(r, PIPE_LISTED), 1);
    EXPECT_EQ(fd_table.MarkReadyPipe(r), 0);
    // Arming the same pipe twice succeeds but counts once: the counter follows the flags, not the
    // calls.
    EXPECT_EQ(fd_table.MarkReadyPipe(r), 0);
    EXPECT_EQ(fd_table.armed_read_pipes, 1);
    EXPECT_EQ(fd_table.MarkReadyPipe(w), 1) << "not a read pipe";
    EXPECT_EQ(fd_table.MarkClearReadyPipe(r, PIPE_READ_ARMED), 0);
    EXPECT_EQ(fd_table.armed_read_pipes, 0);
    EXPECT_EQ(fd_table.MarkWritePipe(w), 0);
    EXPECT_EQ(fd_table.armed_write_pipes, 1);
    // closing an armed pipe takes its flag out of the count
    fd_table[w].write_handler = nullptr;
    fd_table.close(w);
    EXPECT_EQ(fd_table.armed_write_pipes, 0);
    EXPECT_EQ(fd_table.pipe_count, 1);
    EXPECT_EQ(fd_table.AddPipe(r, FD_PIPE_READ), 1) << "already listed";
    EXPECT_EQ(fd_table.RemovePipe(w), 1) << "no longer listed";
}

TEST_F(TableFixture, PipeListRefusesThe257thEnd)
{
    std::vector<int> ends;
    // 129 pipes give 258 ends, two more than the list takes. Pairs are stored read end first, so
    // even indexes are read ends and odd ones write ends.
    for (int i = 0; i < 129; i++) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ends.push_back(p[0]);
        ends.push_back(p[1]);
    }
    for (int i = 0; i < 256; i++) {
        int fd;
        ASSERT_EQ(fd_table.open(&fd, ends[i], i % 2 ? FD_PIPE_WRITE : FD_PIPE_READ, "p"), 0);
        opened.push_back(fd);
    }
    EXPECT_EQ(fd_table.pipe_count, 256);
    int fd = -1;
    EXPECT_EQ(fd_table.open(&fd, ends[256], FD_PIPE_READ, "one too many"), -1);
    EXPECT_EQ(fd_table.Number_FD, 256);
    // A refused open leaves the handle with the caller, so ends 256 and 257 are closed directly.
    for (size_t i = 256; i < ends.size(); i++)
        close(ends[i]);
}

TEST_F(TableFixture, ChildTable)
{
    EXPECT_EQ(fd_table.ChildCount(), 0);
    EXPECT_EQ(fd_table.AddChild(1234, "helper"), 0);
    child_entry e;
    ASSERT_EQ(fd_table.ChildAt(0, &e), 0);
    EXPECT_EQ(e.pid, 1234);
    EXPECT_STREQ(e.name, "helper");
    EXPECT_EQ(fd_table.ChildAt(1, &e), -1);
    // Entry 0 is already taken, so starting at 1 fills the table exactly and the next add fails.
    for (int i = 1; i < CHILD_TABLE_MAX; i++)
        fd_table.AddChild(i, "x");
    EXPECT_EQ(fd_table.AddChild(9999, "full"), -1);
    // TearDown does not look at children, so the test empties this shared table itself.
    fd_table.ClearChildren();
    EXPECT_EQ(fd_table.ChildCount(), 0);
}

TEST_F(TableFixture, NoteIsCutTo63Characters)
{
    const int fd = openFile("short");
    fdSetNote(fd, std::string(100, 'n').c_str());
    EXPECT_EQ(strlen(fd_table[fd].desc), 63u);
}

TEST(SocketSets, AddRemoveAndLimits)
{
    static sock_set set;
    sockSetZero(&set);
    EXPECT_EQ(sockSetAdd(5, &set), 0);
    EXPECT_EQ(sockSetAdd(70, &set), 0);
    EXPECT_EQ(sockSetAdd(9, &set), 0);
    EXPECT_TRUE(sockSetHas(70, &set));
    EXPECT_FALSE(sockSetHas(6, &set));
    EXPECT_EQ(sockSetCount(&set), 3);
    // 70 was added between 5 and 9, so the array form has to close a gap here.
    sockSetRemove(70, &set);
    EXPECT_FALSE(sockSetHas(70, &set));
    EXPECT_TRUE(sockSetHas(9, &set));
    EXPECT_EQ(sockSetCount(&set), 2);
#if VELKO_SOCKSET_MASK
    EXPECT_EQ(sockSetAdd(2559, &set), 0);
    EXPECT_EQ(sockSetAdd(2560, &set), -1) << "beyond the 2560-bit mask";
    EXPECT_FALSE(sockSetHas(2560, &set));
#else
    EXPECT_EQ(set.fd_array[0], 5);
    EXPECT_EQ(set.fd_array[1], 9) << "later entries move up";
    sockSetZero(&set);
    // The array form limits how many sockets it holds, not their values: 100000 and up fit, yet
    // socket 1 is refused once 8192 are in.
    for (int i = 0; i < VELKO_SOCKSET_MAX; i++)
        ASSERT_EQ(sockSetAdd(100000 + i, &set), 0);
    EXPECT_EQ(sockSetAdd(1, &set), -1) << "the array holds 8192 sockets";
    EXPECT_EQ(sockSetCount(&set), VELKO_SOCKSET_MAX);
#endif
}

#if VELKO_SOCKSET_MASK
TEST_F(TableFixture, SocketBeyondTheMaskIsRefused)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2700) {
        // dup3 can only target a number below the soft limit, so the limit is raised as far as the
        // hard limit allows.
        rl.rlim_cur = rl.rlim_max < 2700 ? rl.rlim_max : 2700;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 2700)
        GTEST_SKIP() << "descriptor limit below 2700";
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int high = dup3(s, 2600, O_CLOEXEC);
    close(s);
    ASSERT_EQ(high, 2600);
    int fd = -1;
    EXPECT_EQ(fd_table.open(&fd, high, FD_SOCKET, "too high"), -1);
    EXPECT_EQ(fd_table.Number_FD, 0);
    close(high);
}
#endif

TEST(FdReserve, UsageAndAdjustment)
{
    const int saved = reserved_fds;
    reserved_fds = 100;
    EXPECT_EQ(fdUsageIsHigh(), 0);
    // Twice this reserve is just more than the table size, which counts as high usage even with
    // nothing open.
    reserved_fds = fd_table.size / 2 + 1;
    EXPECT_EQ(fdUsageIsHigh(), 1);
    reserved_fds = 10;
    fdReserveAdjust();
    // nothing is open: the reserve grows to the cap below the limit
    const int slack = Velko_MaxFD / 16 < 25 ? Velko_MaxFD / 16 : 25;
    EXPECT_EQ(reserved_fds, Velko_MaxFD - 20 - slack);
    reserved_fds = saved;
}

} // namespace
