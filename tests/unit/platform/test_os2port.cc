/*
 * Tests the OS/2-style calls of the port layer against what the Linux kernel then reports: error
 * texts, retry decisions, pipes, file sizes, file system figures, handle limits, priorities, the
 * bell and the clock. Tests that lower limits or drop privileges do so in a forked child, which
 * reports through its exit status; 0 means success, 77 asks for a skip and other numbers tell
 * which step failed. File tests share a fixture that makes a scratch folder and removes it
 * afterwards. Many checks set errno first, since the functions under test read it.
 */
#include "platform/os2port.h"
#include "platform/errors.h"
#include "platform/threads.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A scratch folder removed after the test.
class Os2PortFiles : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/velko-os2port-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // chmod comes first because one test leaves a folder with mode 0, which rm might not be
        // able to read.
        std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // Creates or empties the named file, fills it with the given number of bytes and closes it, so
    // that tests start from a known size and reach the file by path alone.
    std::string file(const char *name, size_t bytes)
    {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        std::string data(bytes, 'x');
        EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        return path;
    }
    std::string dir;
};

// Runs body in a child process and returns its exit status, so that
// limits the body changes stay out of the test process.
template <typename Body> int inChild(Body body)
{
    pid_t pid = fork();
    // _exit skips exit handlers and does not flush output buffers copied from the parent. A gtest
    // failure recorded in the child never reaches the parent either, so a body has to report
    // through its return value.
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal number, for example 139 for SIGSEGV
    // (11), so a crash cannot pass for status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether this process may raise its hard handle limit (privileged).
bool mayRaiseHardLimit()
{
    // The child sets both limits to 64 and then tries 65. Raising a hard limit takes privilege, so
    // the second call fails in an ordinary process. The test process keeps its own limits.
    return inChild([] {
               struct rlimit rl = {64, 64};
               if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                   return 1;
               rl = {65, 65};
               return setrlimit(RLIMIT_NOFILE, &rl) == 0 ? 0 : 1;
           }) == 0;
}

TEST(Os2PortTexts, SocketErrorTexts)
{
    // The rows take both ends of the range, 10001 and 10066, the first number past it, 10067, and
    // a gap inside it, 10005.
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {10004, "(10004) Interrupted system call"},
        {10035, "(10035) Operation would block"},
        {10036, "(10036) Operation now in progress"},
        {10037, "(10037) Operation already in progress"},
        {10054, "(10054) Connection reset by peer"},
        {10060, "(10060) Connection timed out"},
        {10061, "(10061) Connection refused"},
        {10001, "(10001) Not owner"},
        {10066, "(10066) Directory not empty"},
        // 10100 has a row, but the lookup covers the stack's range only.
        {10100, "Unknown errcode: 10100"},
        {10005, "Unknown errcode: 10005"},
        {10067, "Unknown errcode: 10067"},
        {0, "Unknown errcode: 0"},
        {-1, "Unknown errcode: -1"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(sockErrorText(c.code), c.text);
}

TEST(Os2PortTexts, RuntimeErrorTexts)
{
    // 15 is a gap between numbers that have texts, while 61 and -3 lie outside them; all three get
    // the same fallback wording.
    const struct {
        int number;
        const char *text;
    } cases[] = {
        {0, "Errno is 0"},
        {1, "Domain error"},
        {2, "Range error"},
        {23, "The file or directory specified cannot be found"},
        {38, "Cannot start another process"},
        {60, "OS/2 error"},
        {15, "There is no message for error 15"},
        {61, "There is no message for error 61"},
        {-3, "There is no message for error -3"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(runtimeErrorText(c.number), c.text);
}

TEST(Os2PortTexts, Os2ReturnCodeNames)
{
    const struct {
        int rc;
        const char *name;
    } cases[] = {
        {0, "NO_ERROR"},
        {1, "INVALID_FUNCTION"},
        {2, "FILE_NOT_FOUND"},
        {3, "PATH_NOT_FOUND"},
        {4, "TOO_MANY_OPEN_FILES"},
        {5, "ACCESS_DENIED"},
        {87, "INVALID_PARAMETER"},
        {109, "BROKEN_PIPE"},
        {230, "BAD_PIPE"},
        {231, "PIPE_BUSY"},
        {233, "PIPE_NOT_CONNECTED"},
        {234, "MORE_DATA"},
        {285, "DUPLICATE_NAME"},
        {303, "INVALID_PROCID"},
        {342, "QUE_EMPTY"},
        {14, "Unknown"},
        {99999, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(os2ErrorName(c.rc), c.name);
}

TEST(Os2PortTexts, ErrnoTextForms)
{
    // For 60 the text comes from the second argument: 2 has a name and is shown with it, while 14
    // has none, so both numbers are printed. For the other numbers here the second argument is 0
    // and the first decides. A gap such as 15 still gets the runtime wording, but 61 and -1 give
    // only "Unknown".
    EXPECT_STREQ(errnoTextFor(60, 2), "OS/2 error(2) FILE_NOT_FOUND");
    EXPECT_STREQ(errnoTextFor(60, 14), "Unknown errcode: 60 OS/2 err=14");
    EXPECT_STREQ(errnoTextFor(-1, 0), "(-1) Unknown");
    EXPECT_STREQ(errnoTextFor(61, 0), "(61) Unknown");
    EXPECT_STREQ(errnoTextFor(23, 0), "The file or directory specified cannot be found (23)");
    EXPECT_STREQ(errnoTextFor(15, 0), "There is no message for error 15 (15)");
}

TEST(Os2PortTexts, CurrentErrorTextsFollowErrnoAndKeepIt)
{
    errno = ENOENT;
    EXPECT_STREQ(errnoText(), "The file or directory specified cannot be found (23)");
    // Asking for the text must leave errno alone, so a caller can log first and still test the
    // error afterwards.
    EXPECT_EQ(errno, ENOENT);
    // ESRCH has no runtime number of its own, so the text is built from the OS/2 code, 303.
    errno = ESRCH;
    EXPECT_STREQ(errnoText(), "OS/2 error(303) INVALID_PROCID");
    errno = ECONNRESET;
    EXPECT_STREQ(lastSockErrorText(), "(10054) Connection reset by peer");
    EXPECT_STREQ(errorTextFor(OS2_ERRSRC_SOCKET), "(10054) Connection reset by peer");
    // With a source other than the socket one, the runtime number is used: EMFILE shows as 25 and
    // not as the socket code 10024.
    errno = EMFILE;
    EXPECT_STREQ(errorTextFor(2), "Too many open files (25)");
}

TEST(Os2PortTexts, TextBuffersBelongToTheirThread)
{
    // The pointer is kept while another thread formats a different text. With one buffer shared by
    // all threads, the check after the join would find the timeout text here.
    const char *mine = sockErrorText(10054);
    std::thread other([] { sockErrorText(10060); });
    other.join();
    EXPECT_STREQ(mine, "(10054) Connection reset by peer");
}

TEST(Os2PortTransient, SocketCodes)
{
    // These four mean interrupted, would block, in progress and already in progress: the same
    // socket can still complete the operation later.
    for (int code : {10004, 10035, 10036, 10037})
        EXPECT_EQ(sockErrorIsTransient(code), 1) << code;
    // a reset is the peer gone: its callers must close, not wait for more
    for (int code : {0, 10054, 10060, 10061, 10056, 10024, 10053, 38})
        EXPECT_EQ(sockErrorIsTransient(code), 0) << code;
}

TEST(Os2PortTransient, IoErrorsBySource)
{
    // Sockets: the last socket error decides, and a reset is not retried.
    const struct {
        int linux_errno;
        int transient;
    } sock_cases[] = {
        {EINTR, 1}, {EAGAIN, 1}, {EINPROGRESS, 1}, {EALREADY, 1}, {ECONNRESET, 0}, {EPIPE, 0},
    };
    for (const auto &c : sock_cases) {
        // The error argument stays 0 in the call below, so the differing answers can come only
        // from errno.
        errno = c.linux_errno;
        EXPECT_EQ(ioErrorIsTransient(0, OS2_ERRSRC_SOCKET), c.transient) << c.linux_errno;
    }
    // Other sources: the runtime error passed in decides.
    const struct {
        int error;
        int transient;
    } io_cases[] = {{38, 1}, {10037, 1}, {10035, 0}, {37, 0}, {23, 0}, {45, 0}};
    // EAGAIN would count as transient for a socket. A row that expects 0, such as {23, 0},
    // therefore also shows that errno is not consulted for this source.
    errno = EAGAIN;
    for (const auto &c : io_cases)
        EXPECT_EQ(ioErrorIsTransient(c.error, 2), c.transient) << c.error;
    // Set again because the calls and checks in the loop may have changed errno. runtimeErrno
    // turns it into RT_EAGAIN, which is then passed in as the error.
    errno = EAGAIN;
    EXPECT_EQ(ioErrorIsTransient(runtimeErrno(), 5), 1);
}

TEST(Os2PortPipe, CreatesBlockingCloseOnExecEndsWithAOnePageBuffer)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(os2port::pipe(fds), 0);
    for (int fd : fds) {
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    }
    // A new Linux pipe normally holds 16 pages, 65536 bytes, so 4096 shows that the buffer was
    // shrunk. The number assumes pages of 4096 bytes.
    EXPECT_EQ(fcntl(fds[0], F_GETPIPE_SZ), 4096);
    // Four bytes fit into the buffer, so a single thread can write and then read without blocking.
    ASSERT_EQ(write(fds[1], "ping", 4), 4);
    char buf[8] = {};
    ASSERT_EQ(read(fds[0], buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ping");
    close(fds[0]);
    close(fds[1]);
}

// With every handle below the limit in use, the first creation fails with
// too many open files; raising the limit by 8 lets the retry through.
TEST(Os2PortPipe, RaisesTheHandleLimitOnceWhenOutOfHandles)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    int status = inChild([] {
        // dup returns the lowest free descriptor number. Closing it again leaves that number as
        // the first one a new handle would get.
        int lowest = dup(0);
        close(lowest);
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        // The raise needs a hard limit of at least lowest + 8; asking for 16 leaves some margin,
        // and the test is skipped where that is not available.
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < (rlim_t)lowest + 16)
            return 77;
        // A descriptor number must be below the soft limit. With lowest = 3 the limit becomes 3,
        // so a pipe, which needs two numbers from 3 up, cannot be made.
        rl.rlim_cur = (rlim_t)lowest;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 2;
        int probe[2];
        // The plain system call proves that the process really is out of handles; otherwise the
        // wrapper could succeed without raising anything.
        if (pipe(probe) == 0 || errno != EMFILE)
            return 3;
        int fds[2];
        if (os2port::pipe(fds) != 0)
            return 4;
        getrlimit(RLIMIT_NOFILE, &rl);
        // Exactly 8 more, for example 3 to 11, shows that the limit was raised once and not
        // repeatedly.
        return rl.rlim_cur == (rlim_t)lowest + 8 ? 0 : 5;
    });
    if (status == 77)
        GTEST_SKIP() << "hard handle limit too low to raise";
    EXPECT_EQ(status, 0);
}

TEST(Os2PortPipe, ReportsTheNegatedReturnCodeWhenTheLimitCannotRise)
{
    if (mayRaiseHardLimit())
        GTEST_SKIP() << "this process may raise the hard limit";
    int status = inChild([] {
        int lowest = dup(0);
        close(lowest);
        // The hard limit is set as low as the soft one, so an unprivileged process has no room for
        // the raise and the retry cannot help.
        struct rlimit rl = {(rlim_t)lowest, (rlim_t)lowest};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 2;
        int fds[2];
        return os2port::pipe(fds) == -ERROR_TOO_MANY_OPEN_FILES ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Os2PortFiles, TruncateSetsTheSizeOfAnExistingFile)
{
    std::string path = file("swap", 100);
    // From 100 bytes the file shrinks to 10, is emptied, and then grows to 5000, so both
    // directions are covered.
    const off_t sizes[] = {10, 0, 5000};
    for (off_t size : sizes) {
        EXPECT_EQ(os2port::truncate(path.c_str(), size), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, size);
    }
}

TEST_F(Os2PortFiles, TruncateRefusesWhatItCannotOpenOrSize)
{
    std::string missing = dir + "/missing";
    testing::internal::CaptureStderr();
    EXPECT_EQ(os2port::truncate(missing.c_str(), 0), 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("truncate: Warning: DosOpen Error  2, FILE_NOT_FOUND, file " +
                               missing + ", rc1= 2 -1 -1 ("));
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "truncate must not create files";

    EXPECT_EQ(os2port::truncate(dir.c_str(), 0), 1);

    // A link is not followed: what it points at keeps its bytes.
    std::string target = file("target", 10);
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(os2port::truncate(link.c_str(), 0), 1);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);

    std::string path = file("swap", 10);
    testing::internal::CaptureStderr();
    // The file can be opened, so this failure comes from the sizing step, and the log names
    // DosSetFileSize where the missing file gave DosOpen.
    EXPECT_EQ(os2port::truncate(path.c_str(), -1), 1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("truncate: Warning: DosSetFileSize Error  87, INVALID_PARAMETER, file " +
                               path));
}

TEST(Os2PortStatFs, DriveOfAPath)
{
    // A drive is a letter followed by a colon, numbered from 1 for A to 26 for Z in either case.
    // Anything else gives 0, including a digit before the colon, an empty path and a null pointer.
    const struct {
        const char *path;
        int drive;
    } cases[] = {
        {"D:/cache", 4}, {"d:\\cache", 4}, {"a:", 1}, {"Z:x", 26}, {"/var/cache", 0},
        {"cache", 0},    {"", 0},          {"1:/x", 0}, {":x", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(os2PathDrive(c.path), c.drive) << c.path;
    EXPECT_EQ(os2PathDrive(nullptr), 0);
}

TEST_F(Os2PortFiles, StatFsGivesTheFiguresOfThePathsFileSystem)
{
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.c_str(), &vfs), 0);
    // A path not made yet has the figures of the file system it would be on.
    for (std::string path : {dir, dir + "/not/made/yet", dir + "/"}) {
        struct os2_statfs sfs = {};
        ASSERT_EQ(os2StatFs(path.c_str(), &sfs), 0) << path;
        // statvfs counts its blocks in units of f_frsize, so that field, and not f_bsize, has to
        // match the block size reported here.
        EXPECT_EQ(sfs.f_bsize, (int64_t)vfs.f_frsize);
        EXPECT_EQ(sfs.f_blocks, (int64_t)vfs.f_blocks);
        // Free counts can change between the two calls as other processes write, so they are only
        // checked against their totals.
        EXPECT_LE(sfs.f_bfree, sfs.f_blocks);
        EXPECT_EQ(sfs.f_files, (int64_t)vfs.f_files);
        EXPECT_LE(sfs.f_ffree, sfs.f_files);
    }
}

TEST_F(Os2PortFiles, StatFsFailuresSetTheRuntimeErrorNumber)
{
    struct os2_statfs sfs;
    errno = 0;
    // A drive path fails outright, unlike the missing folders in the test above, which fall back
    // to an existing parent. errno was cleared first, so 23 has to come from this call.
    EXPECT_EQ(os2StatFs("D:/cache", &sfs), 1);
    EXPECT_EQ(runtimeErrno(), 23);

    // A folder we may not search: root checks it as an unprivileged child.
    std::string inside = dir + "/closed/inside";
    ASSERT_EQ(mkdir((dir + "/closed").c_str(), 0), 0);
    int status = inChild([&inside] {
        // The group is dropped before the user, because a process that has given up root may no
        // longer change its group. An ordinary user skips this step, as mode 0 already shuts the
        // owner out.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 77;
        struct statvfs vfs;
        // The direct call confirms that the path really is refused with EACCES here; without that
        // the result of os2StatFs would prove nothing.
        if (statvfs(inside.c_str(), &vfs) == 0 || errno != EACCES)
            return 77;
        struct os2_statfs sfs;
        if (os2StatFs(inside.c_str(), &sfs) != 1)
            return 1;
        // The errno table gives 24 for EACCES, so 36 is a number that os2StatFs brings about
        // itself for this failure.
        return runtimeErrno() == 36 ? 0 : 2;
    });
    if (status == 77)
        GTEST_SKIP() << "cannot make a folder this process may not search";
    EXPECT_EQ(status, 0);
}

TEST(Os2PortLimits, PageSize)
{
    EXPECT_EQ(pageSize(), sysconf(_SC_PAGESIZE));
}

TEST(Os2PortLimits, HandleLimitMovesByTheDelta)
{
    int status = inChild([] {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (rlim_t)INT_MAX - 100)
            return 77;
        // Room below the hard limit for the raise.
        rl.rlim_cur = 200;
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 300)
            return 77;
        setrlimit(RLIMIT_NOFILE, &rl);
        // The function returns the limit in force after the change, so a delta of 0 just reads it.
        // The calls here go 200, 208 and back to 200.
        if (OS2SetRelMaxFH(0) != 200)
            return 2;
        if (OS2SetRelMaxFH(8) != 208)
            return 3;
        // Asks the kernel as well, since a correct return value alone would not show that the
        // limit moved.
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur != 208)
            return 4;
        if (OS2SetRelMaxFH(-8) != 200)
            return 5;
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "handle limits out of the test's range";
    EXPECT_EQ(status, 0);
}

TEST(Os2PortLimits, HandleLimitFailureKeepsAndReportsTheLimitInForce)
{
    // Both limits start at 100. Without privilege the raise fails and 100 is reported; with it the
    // limit becomes 108, which is then also what the refused second call must report.
    int expected = mayRaiseHardLimit() ? 108 : 100;
    int status = inChild([expected] {
        struct rlimit rl = {100, 100};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 2;
        if (OS2SetRelMaxFH(8) != expected)
            return 3;
        // Far below zero is refused by us, not by the kernel.
        if (OS2SetRelMaxFH(-100000) != expected)
            return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Os2PortPriority, ClassesAndLevelsMapOntoOrderedNiceValues)
{
    const int classes_low_to_high[] = {PRTYC_IDLETIME, PRTYC_REGULAR, PRTYC_FOREGROUNDSERVER,
                                       PRTYC_TIMECRITICAL};
    // Nice values run from -20, the most favoured, to 19. Starting at 20 lets the lowest class
    // pass the same comparison as the others.
    int previous_top = 20;
    for (int pclass : classes_low_to_high) {
        int bottom = os2PriorityToNice(pclass, 0);
        int top = os2PriorityToNice(pclass, 31);
        // The weakest level of a class must still beat the strongest level of the class below, so
        // the ranges may not overlap or touch.
        EXPECT_LT(bottom, previous_top) << "class " << pclass << " must rank above the one before";
        EXPECT_LE(top, bottom);
        EXPECT_GE(top, -20);
        EXPECT_LE(bottom, 19);
        // Neighbouring levels may share a nice value: 4 classes of 32 levels make 128 pairs, but
        // there are only 40 values.
        for (int level = 1; level <= 31; level++)
            EXPECT_LE(os2PriorityToNice(pclass, level), os2PriorityToNice(pclass, level - 1));
        previous_top = top;
    }
    EXPECT_EQ(os2PriorityToNice(PRTYC_FOREGROUNDSERVER, 0), 0) << "the server's own priority";
    // Levels outside 0 to 31 are clamped to the nearer end, so -5 counts as 0 and 99 as 31.
    EXPECT_EQ(os2PriorityToNice(PRTYC_REGULAR, -5), os2PriorityToNice(PRTYC_REGULAR, 0));
    EXPECT_EQ(os2PriorityToNice(PRTYC_REGULAR, 99), os2PriorityToNice(PRTYC_REGULAR, 31));
}

TEST(Os2PortPriority, SetsTheThreadNamedAndRefusesBadArguments)
{
    // Linux keeps a nice value per thread. A separate worker takes the changes, because without
    // privilege the test's own thread might not get its priority back.
    std::thread worker([] {
        long tid = threadSelfId();
        // Lowering a thread's priority needs no privilege.
        EXPECT_EQ(os2SetPriority(PRTYS_THREAD, PRTYC_REGULAR, 0, 0), 0);
        EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)tid), os2PriorityToNice(PRTYC_REGULAR, 0));
        // Here the thread is named by its number; the call before passed 0, which means the
        // calling thread.
        EXPECT_EQ(os2SetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 0, tid), 0);
        EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)tid), 19);
        // Raising it again is best effort: refused without privilege.
        int rc = os2SetPriority(PRTYS_THREAD, PRTYC_REGULAR, 31, 0);
        EXPECT_TRUE(rc == 0 || rc == ERROR_ACCESS_DENIED) << rc;
    });
    worker.join();
    // Each call has one bad argument, so the code returned tells which check refused it. Deltas of
    // 32 and -32 lie just outside the accepted range, and the last thread number is far above the
    // highest id Linux hands out (about 4 million).
    EXPECT_EQ(os2SetPriority(PRTYS_THREAD, 5, 0, 0), ERROR_INVALID_PCLASS);
    EXPECT_EQ(os2SetPriority(PRTYS_THREAD, 2, 32, 0), ERROR_INVALID_PDELTA);
    EXPECT_EQ(os2SetPriority(PRTYS_THREAD, 2, -32, 0), ERROR_INVALID_PDELTA);
    EXPECT_EQ(os2SetPriority(7, 2, 0, 0), ERROR_INVALID_SCOPE);
    EXPECT_EQ(os2SetPriority(PRTYS_THREAD, 2, 0, 0x3ffffff0), ERROR_INVALID_THREADID);
}

TEST(Os2PortPriority, ProcessScopeReachesEveryThread)
{
    int status = inChild([] {
        // Run in a child because lowering the whole process could not be undone without privilege.
        os2SetPriority(PRTYS_PROCESSTREE, PRTYC_IDLETIME, 0, 0);
        // -100 is no valid nice value, so the check fails if the thread never stored its reading.
        int seen = -100;
        // A thread started after the change inherits the nice value of the thread that creates it,
        // so it must show 19 too.
        std::thread later([&seen] { seen = getpriority(PRIO_PROCESS, (id_t)threadSelfId()); });
        later.join();
        return getpriority(PRIO_PROCESS, 0) == 19 && seen == 19 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(Os2PortConsole, BeepIsABellOnStandardErrorLastingItsDuration)
{
    testing::internal::CaptureStderr();
    uint64_t start = os2MsecCount();
    consoleBeep(1000, 30);
    uint64_t took = os2MsecCount() - start;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\a");
    EXPECT_GE(took, 30u);
}

TEST(Os2PortConsole, ColoursAreTheAnsiSequences)
{
    EXPECT_STREQ(ANSI_COLOR_WARNING, "\033[1;33;40m");
    EXPECT_STREQ(ANSI_COLOR_IGNORING, "\033[1;35;40m");
    EXPECT_STREQ(ANSI_COLOR_NORMAL, "\033[0;37;40m");
}

TEST(Os2PortClock, MillisecondCounterAdvancesWithSleep)
{
    uint64_t a = os2MsecCount();
    os2Sleep(20);
    uint64_t b = os2MsecCount();
    // Only a lower bound is checked, since a busy machine may wake the thread much later.
    EXPECT_GE(b - a, 20u);
    os2Sleep(0); // a yield, not a sleep
}

} // namespace
