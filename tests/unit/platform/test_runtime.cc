/*
 * Tests the private runtime folder and the named objects kept in it. runtimeDirPath creates or
 * vets the folder, runtimeObjectPath turns an OS/2 object name into a path below it, and the
 * namedLock functions hold one lock per name there. The environment chooses the folder, so each
 * change to it is followed by runtimeDirReset before the next lookup. Child processes show how
 * locks behave between processes and after a crash.
 */
#include "platform/runtime.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using ::testing::HasSubstr;

namespace {

// Each test gets its own base folder; VELKO_RUNTIME_DIR points into it.
class RuntimeDir : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velko-rt-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        rt = base + "/rt";
        // The folder is only named here, not created, so each test decides what runtimeDirPath
        // finds there.
        setenv("VELKO_RUNTIME_DIR", rt.c_str(), 1);
        runtimeDirReset();
    }
    void TearDown() override
    {
        unsetenv("VELKO_RUNTIME_DIR");
        runtimeDirReset();
        std::string cmd = "rm -rf '" + base + "'";
        (void)!system(cmd.c_str());
    }
    static mode_t modeOf(const std::string &path)
    {
        // lstat does not follow a symbolic link, so a link in place of the folder would show up as
        // one.
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode;
    }
    std::string base;
    std::string rt;
};

TEST_F(RuntimeDir, CreatedPrivateWhenMissing)
{
    // With an umask of 0 nothing is masked off, so the mode 0700 has to come from the code itself.
    // The old umask is restored before the assertions because a failing ASSERT leaves the function
    // at once.
    mode_t old = umask(0);
    const char *why = nullptr;
    const char *dir = runtimeDirPath(&why);
    umask(old);
    ASSERT_NE(dir, nullptr) << why;
    EXPECT_EQ(std::string(dir), rt);
    EXPECT_TRUE(S_ISDIR(modeOf(rt)));
    EXPECT_EQ(modeOf(rt) & 07777, 0700u);
}

TEST_F(RuntimeDir, DefaultIsAPerUserFolderInTheTemporaryDirectory)
{
    unsetenv("VELKO_RUNTIME_DIR");
    setenv("TMPDIR", base.c_str(), 1);
    // SetUp has already reset with the variable set; after removing it the folder must be worked
    // out afresh.
    runtimeDirReset();
    const char *dir = runtimeDirPath(nullptr);
    unsetenv("TMPDIR");
    std::string expected = base + "/velko-" + std::to_string(geteuid());
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(std::string(dir), expected);
    EXPECT_EQ(modeOf(expected) & 07777, 0700u);
}

TEST_F(RuntimeDir, RefusesFoldersOthersCouldTamperWith)
{
    const struct {
        const char *label;
        void (*make)(const std::string &path, const std::string &base);
        const char *reason;
    } cases[] = {
        {"world-writable", [](const std::string &p, const std::string &) {
             mkdir(p.c_str(), 0700);
             // chmod is needed because the umask usually strips the write bits from the mode given
             // to mkdir.
             chmod(p.c_str(), 0777);
         },
         "can be written by other users"},
        {"group-writable", [](const std::string &p, const std::string &) {
             mkdir(p.c_str(), 0700);
             chmod(p.c_str(), 0770);
         },
         "can be written by other users"},
        {"symbolic link", [](const std::string &p, const std::string &b) {
             std::string target = b + "/elsewhere";
             // The target is itself private and would be accepted, so the refusal can only be due
             // to the link.
             mkdir(target.c_str(), 0700);
             (void)!symlink(target.c_str(), p.c_str());
         },
         "is not a directory (symbolic link)"},
        {"plain file", [](const std::string &p, const std::string &) {
             close(open(p.c_str(), O_WRONLY | O_CREAT, 0600));
         },
         "is not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the previous case left. When that was a link, rm removes the link and not
        // its target.
        std::string cmd = "rm -rf '" + rt + "'";
        (void)!system(cmd.c_str());
        c.make(rt, base);
        runtimeDirReset();
        const char *why = nullptr;
        EXPECT_EQ(runtimeDirPath(&why), nullptr);
        ASSERT_NE(why, nullptr);
        EXPECT_THAT(why, HasSubstr(c.reason));
        // A refused folder gives -1, an error, and not 1, which would wrongly say that another
        // instance holds the lock.
        EXPECT_EQ(namedLockCreate("VELKO2_0", &why), -1) << "no lock without a sound folder";
    }
}

TEST_F(RuntimeDir, AcceptsAnExistingPrivateOrReadableFolder)
{
    ASSERT_EQ(mkdir(rt.c_str(), 0755), 0);
    // Sets 0755 whatever the umask is. Others may read the folder but not write to it, and that is
    // enough to be accepted.
    chmod(rt.c_str(), 0755);
    EXPECT_NE(runtimeDirPath(nullptr), nullptr);
}

TEST_F(RuntimeDir, RefusesAFolderOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder away";
    ASSERT_EQ(mkdir(rt.c_str(), 0700), 0);
    // The mode stays 0700, so ownership is the only thing left to object to.
    ASSERT_EQ(chown(rt.c_str(), 65534, 65534), 0);
    const char *why = nullptr;
    EXPECT_EQ(runtimeDirPath(&why), nullptr);
    EXPECT_THAT(why, HasSubstr("belongs to another user"));
}

TEST_F(RuntimeDir, ObjectPathsStripTheOs2AreaAndRefuseEscapes)
{
    char out[PATH_MAX];
    const char *why = nullptr;
    // The area in front of the name is removed in either case of letters, and the subfolder takes
    // its name from the first argument, so "\\pipe\\KOTR" ends up under PIPE.
    ASSERT_EQ(runtimeObjectPath("PIPE", "\\PIPE\\VELKO2_0_3", out, sizeof(out), &why), 0) << why;
    EXPECT_EQ(std::string(out), rt + "/PIPE/VELKO2_0_3");
    EXPECT_EQ(modeOf(rt + "/PIPE") & 07777, 0700u);
    ASSERT_EQ(runtimeObjectPath("PIPE", "\\pipe\\KOTR", out, sizeof(out), &why), 0);
    EXPECT_EQ(std::string(out), rt + "/PIPE/KOTR");
    ASSERT_EQ(runtimeObjectPath("SEM32", "VELKO2_1", out, sizeof(out), &why), 0);
    EXPECT_EQ(std::string(out), rt + "/SEM32/VELKO2_1");

    for (const char *bad : {"", "..", ".", "a/b", "../x", "\\PIPE\\", "\\PIPE\\a\\b", "a\\b"}) {
        // Cleared each time so that every bad name has to supply its own reason and cannot pass
        // with the previous one.
        why = nullptr;
        EXPECT_EQ(runtimeObjectPath("PIPE", bad, out, sizeof(out), &why), -1) << bad;
        EXPECT_NE(why, nullptr);
    }
    EXPECT_EQ(runtimeObjectPath("PIPE", nullptr, out, sizeof(out), &why), -1);
    // The full path needs 16 characters after the folder, "/PIPE/" and a name of ten, plus the
    // terminator. A buffer with room for 5 more must be refused, not filled with a shortened path.
    EXPECT_EQ(runtimeObjectPath("PIPE", "VELKO2_0_3", out, rt.size() + 5, &why), -1);
    EXPECT_THAT(why, HasSubstr("too long"));
}

// namedLockCreate returns 0 when it takes the lock, 1 when the lock is already held, even by this
// same process, and -1 for an error such as a bad name. Releasing a lock that is not held gives
// -1.
TEST_F(RuntimeDir, LockIsTakenOnceAndNamesMatchWithOrWithoutTheArea)
{
    const char *why = nullptr;
    EXPECT_EQ(namedLockExists("VELKO2_0", &why), 0);
    EXPECT_EQ(namedLockCreate("\\SEM32\\VELKO2_0", &why), 0) << why;
    EXPECT_EQ(namedLockCreate("VELKO2_0", &why), 1);
    EXPECT_EQ(namedLockExists("VELKO2_0", &why), 1);
    EXPECT_EQ(namedLockCreate("VELKO2_1", &why), 0) << "another instance number is free";
    EXPECT_EQ(namedLockRelease("VELKO2_0"), 0);
    EXPECT_EQ(namedLockRelease("VELKO2_0"), -1);
    EXPECT_EQ(namedLockExists("VELKO2_0", &why), 0);
    EXPECT_EQ(namedLockCreate("VELKO2_0", &why), 0);
    EXPECT_EQ(namedLockCreate("../escape", &why), -1);
    namedLockRelease("VELKO2_0");
    namedLockRelease("VELKO2_1");
}

// A child process that runs first(), hands its byte to the parent (in
// *said) and then runs then() until it is killed.
template <typename First, typename Then>
pid_t startChild(First first, Then then, char *said)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        // first() finishes before the byte is sent, so once startChild returns, the parent can
        // rely on its effect. The caller then has to kill the child and wait for it.
        const char c = first();
        (void)!write(ready[1], &c, 1);
        then();
        _exit(0);
    }
    // The parent must close its copy of the write end. If the child dies without writing, read
    // then sees the end of the pipe and *said becomes 0; with the copy open it would block
    // forever.
    close(ready[1]);
    if (child > 0 && read(ready[0], said, 1) != 1)
        *said = 0;
    close(ready[0]);
    return child;
}

TEST_F(RuntimeDir, LockHeldByAChildIsGoneWhenTheChildDies)
{
    char result = 0;
    // Adding 1 maps the results -1, 0 and 1 to the characters '0', '1' and '2', so '1' means the
    // lock was taken.
    const pid_t child = startChild([] { return (char)('0' + (namedLockCreate("VELKO2_5", nullptr) + 1)); },
                                   [] { pause(); }, &result);
    ASSERT_GT(child, 0);
    EXPECT_EQ(result, '1') << "the child takes the lock first";

    const char *why = nullptr;
    EXPECT_EQ(namedLockExists("VELKO2_5", &why), 1);
    EXPECT_EQ(namedLockCreate("VELKO2_5", &why), 1) << "a second instance is refused";

    // A crash leaves nothing stale behind.
    kill(child, SIGKILL);
    int status;
    // Waiting for the child ensures that it has ended and its descriptors are closed before the
    // lock is looked at again.
    waitpid(child, &status, 0);
    EXPECT_EQ(namedLockExists("VELKO2_5", &why), 0);
    EXPECT_EQ(namedLockCreate("VELKO2_5", &why), 0);
    namedLockRelease("VELKO2_5");
}

// Another process asking whether an instance runs must never make the
// instance starting at that moment believe another one holds the lock.
TEST_F(RuntimeDir, AskingWhetherALockIsHeldNeverTakesItFromItsCreator)
{
    char started = 0;
    const pid_t child = startChild([] { return 'x'; },
                                   [] {
                                       for (;;)
                                           namedLockExists("KOTRserver", nullptr);
                                   },
                                   &started);
    ASSERT_GT(child, 0);
    ASSERT_EQ(started, 'x');
    int refused = 0;
    // The clash depends on timing, so many rounds run against a child that asks without pause. Any
    // nonzero result, held or error, counts as a refusal.
    for (int i = 0; i < 3000; i++) {
        const int rc = namedLockCreate("KOTRserver", nullptr);
        refused += rc != 0;
        if (rc == 0)
            namedLockRelease("KOTRserver");
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(refused, 0);
}

TEST_F(RuntimeDir, LockDescriptorIsCloseOnExec)
{
    ASSERT_EQ(namedLockCreate("VELKO2_9", nullptr), 0);
    std::string lock_path = rt + "/SEM32/VELKO2_9";
    int found = 0;
    // Each entry here is a link from an open descriptor of this process to its file, which lets
    // the test find the lock's descriptor without access to the lock code's internals.
    DIR *d = opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) {
        char link[PATH_MAX] = {};
        std::string entry = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminator; the zeroed array and the size less one provide it. Entries
        // that are not links, such as "." and "..", fail and are skipped.
        if (readlink(entry.c_str(), link, sizeof(link) - 1) <= 0 || lock_path != link)
            continue;
        found++;
        // Without this flag, a program started from this process would inherit the descriptor and
        // keep the lock file open.
        EXPECT_TRUE(fcntl(atoi(e->d_name), F_GETFD) & FD_CLOEXEC);
    }
    closedir(d);
    // Also proves that the loop matched something, since the flag check inside it would otherwise
    // never have run.
    EXPECT_EQ(found, 1);
    EXPECT_EQ(modeOf(lock_path) & 077, 0u);
    namedLockRelease("VELKO2_9");
}

} // namespace
