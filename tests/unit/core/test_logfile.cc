/*
 * Runs the buffered log writer against real files in a fresh temporary directory and compares what
 * has reached the disk after each step. The log tests share a fixture that sets the global
 * rotation count to 0 and, at the end, requires that no descriptor is left open, so a test has to
 * shut the log it opened. The last two tests need no file: they compare LogLine, which builds a
 * line piece by piece, with the text snprintf gives.
 */
#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/logfile.h"
#include "core/mem.h"
#include "core/velkoClass.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string slurp(const std::string &path)
{
    // A file that cannot be opened also reads as "", so an empty result does not prove that the
    // file exists.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

struct LogFixture : ::testing::Test {
    char dir[64];
    std::string log;
    static void SetUpTestSuite()
    {
        // gtest calls this once per suite name, so it runs for LogFixture and again for
        // LogDeathTest; these calls have to bear repeating.
        memInit();
        cbdataInit();
        commSetup();
    }
    void SetUp() override
    {
        // mkdtemp() replaces the X characters in place, so the template sits in a writable array
        // and dir then holds the real name.
        snprintf(dir, sizeof(dir), "/tmp/velko-log-XXXXXX");
        ASSERT_NE(mkdtemp(dir), nullptr);
        log = std::string(dir) + "/access.log";
        Config.logfile_rotate = 0;
    }
    void TearDown() override
    {
        // Catches a test that leaves its log open, and also a failed open that keeps its
        // descriptor.
        EXPECT_EQ(fd_table.Number_FD, 0);
        std::string cmd = std::string("rm -rf ") + dir;
        (void)!system(cmd.c_str());
    }
};

TEST_F(LogFixture, LinesWaitInTheBufferUntilTheNextWouldNotFit)
{
    BufferedLog *lf = logfileOpen(log.c_str(), 64, 1);
    ASSERT_NE(lf, nullptr);
    for (int i = 0; i < 6; i++)
        logfileFormat(lf, "line %04d\n", i);  // 10 bytes each
    EXPECT_EQ(slurp(log), "") << "60 bytes held";
    // Six lines fill 60 of the 64 bytes; a seventh would make 70, so the 60 are written and the
    // new 10 are held.
    logfileFormat(lf, "line %04d\n", 6);
    EXPECT_EQ(slurp(log).size(), 60u) << "the held bytes went out first";
    EXPECT_EQ(lf->offset, 10);
    // a line larger than the buffer is written at once, after the held bytes
    const std::string big(100, 'b');
    logfileAppend(lf, big.data(), (int)big.size());
    // 60 bytes already on disk, the 10 held and the 100 of the big line make 170.
    EXPECT_EQ(slurp(log).size(), 170u);
    EXPECT_EQ(slurp(log).substr(60, 10), "line 0006\n");
    EXPECT_EQ(lf->offset, 0);
    logfileShut(lf);
}

TEST_F(LogFixture, UnbufferedWritesEveryLine)
{
    BufferedLog *lf = logfileOpen(log.c_str(), 0, 0);
    ASSERT_NE(lf, nullptr);
    logfileFormat(lf, "%s %d\n", "one", 1);
    EXPECT_EQ(slurp(log), "one 1\n");
    logfileFormat(lf, "two\n");
    EXPECT_EQ(slurp(log), "one 1\ntwo\n");
    logfileShut(lf);
}

TEST_F(LogFixture, LongLineIsCutKeepingItsLineFeed)
{
    BufferedLog *lf = logfileOpen(log.c_str(), 0, 0);
    ASSERT_NE(lf, nullptr);
    const std::string text(10000, 'x');
    logfileFormat(lf, "%s\n", text.c_str());
    const std::string got = slurp(log);
    // The text and its line feed come to 10001 bytes; the cut leaves 8191 x and the line feed, so
    // index 8190 is the last x.
    ASSERT_EQ(got.size(), 8192u);
    EXPECT_EQ(got.back(), '\n');
    EXPECT_EQ(got[8190], 'x');
    logfileShut(lf);
}

TEST_F(LogFixture, OpenAppendsToAnExistingFile)
{
    {
        std::ofstream out(log);
        out << "old\n";
    }
    BufferedLog *lf = logfileOpen(log.c_str(), 128, 0);
    ASSERT_NE(lf, nullptr);
    logfileFormat(lf, "new\n");
    // The 4 bytes are still in the 128-byte buffer here, so the shut has to write them before the
    // file is compared.
    logfileShut(lf);
    EXPECT_EQ(slurp(log), "old\nnew\n");
}

TEST_F(LogFixture, RotationShiftsNumberedVersions)
{
    Config.logfile_rotate = 3;
    BufferedLog *lf = logfileOpen(log.c_str(), 256, 1);
    ASSERT_NE(lf, nullptr);
    // Each pass writes one generation and rotates it to .0, pushing older ones up by one. With a
    // count of 3 the names end at .2, so the fourth rotation drops "first".
    for (const char *gen : {"first\n", "second\n", "third\n", "fourth\n"}) {
        logfileFormat(lf, "%s", gen);
        logfileRotate(lf);
    }
    logfileFormat(lf, "current\n");
    // Without the drain the last line would still be in the buffer and the file would read as
    // empty.
    logfileDrain(lf);
    EXPECT_EQ(slurp(log), "current\n");
    EXPECT_EQ(slurp(log + ".0"), "fourth\n");
    EXPECT_EQ(slurp(log + ".1"), "third\n");
    EXPECT_EQ(slurp(log + ".2"), "second\n");
    EXPECT_FALSE(exists(log + ".3")) << "the oldest version falls off";
    logfileShut(lf);
}

TEST_F(LogFixture, RotationWithZeroOnlyReopens)
{
    // SetUp() left the rotation count at 0, so no numbered file may appear and the reopened log
    // must continue the same file.
    BufferedLog *lf = logfileOpen(log.c_str(), 256, 0);
    ASSERT_NE(lf, nullptr);
    logfileFormat(lf, "kept\n");
    logfileRotate(lf);
    logfileFormat(lf, "more\n");
    logfileShut(lf);
    EXPECT_EQ(slurp(log), "kept\nmore\n");
    EXPECT_FALSE(exists(log + ".0"));
}

TEST_F(LogFixture, FailedReopenDropsLines)
{
    Config.logfile_rotate = 1;
    BufferedLog *lf = logfileOpen(log.c_str(), 0, 0);
    ASSERT_NE(lf, nullptr);
    const int nfd = fd_table.Number_FD;
    std::string cmd = std::string("rm -rf ") + dir;
    // With its directory gone the log cannot be created again, while the descriptor already open
    // stays valid until the rotation closes it.
    ASSERT_EQ(system(cmd.c_str()), 0);
    logfileRotate(lf);
    EXPECT_EQ(lf->fd, -1);
    EXPECT_EQ(fd_table.Number_FD, nfd - 1);
    logfileFormat(lf, "into the void\n");  // dropped, no write to a dead descriptor
    logfileShut(lf);
}

TEST_F(LogFixture, OpenFailureWithoutFatalFlagGivesNone)
{
    EXPECT_EQ(logfileOpen((std::string(dir) + "/no/such/dir/log").c_str(), 64, 0), nullptr);
    // The name part alone is VELKO_PATH_LEN long, so the whole path exceeds that length whatever
    // the directory is called.
    const std::string longpath = std::string(dir) + "/" + std::string(VELKO_PATH_LEN, 'p');
    EXPECT_EQ(logfileOpen(longpath.c_str(), 64, 0), nullptr) << "a path that does not fit";
}

using LogDeathTest = LogFixture;

TEST_F(LogDeathTest, MissingParentWithFatalFlagEndsTheProgram)
{
    const std::string p = std::string(dir) + "/no/such/dir/log";
    // The call runs in a child process and its stderr is matched against the text, so the test
    // program itself goes on.
    EXPECT_DEATH(logfileOpen(p.c_str(), 64, 1), "the parent directory does not exist");
}

} // namespace

namespace {

// A line put together piece by piece holds what snprintf of the same
// layout gives, cut to the line limit, wherever in the line a piece falls.
TEST(LogLineTest, PiecesAreLaidOutAsPrintfWouldAndCutAtTheLimit)
{
    const long long values[] = {0, 1, -1, 9, 10, 99, -99, 100, 999, 1000, 123456789, -123456789,
                                2147483647LL, -2147483648LL, 4294967295LL, 99999999999LL,
                                INT64_MAX, INT64_MIN};
    const int widths[] = {0, 1, 2, 3, 4, 6, 9, 12, 24};
    // where the piece starts: the line's start, and so near the limit that it is cut
    const size_t starts[] = {0, 100, LogLine::max - 30, LogLine::max - 9, LogLine::max - 3, LogLine::max - 1,
                             LogLine::max};
    // One object serves every combination, so clear() must also remove what finish() left from the
    // round before.
    static LogLine line;
    for (size_t start : starts)
        for (long long v : values)
            for (int w : widths)
                for (int zeros = 0; zeros < 2; zeros++) {
                    char text[64];
                    // With value -99, width 6 and zeros set, this gives "-00099|ab    |". The
                    // longest result is 24 + 1 + 24 + 1 = 50 characters, which fits the array.
                    snprintf(text, sizeof(text), zeros ? "%0*lld|%-*s|" : "%*lld|%-*s|", w, v, w, "ab");
                    std::string want = std::string(start, 'x') + text;
                    line.clear();
                    line.text(std::string(start, 'x'));
                    line.number(v, w, zeros != 0);
                    line.put('|');
                    line.textLeft("ab", w);
                    line.put('|');
                    if (want.size() > LogLine::max)
                        want.resize(LogLine::max);
                    ASSERT_EQ(std::string(line.buf, line.n), want) << start << " " << v << " " << w << " " << zeros;
                    // the line end: behind the text, or its last byte when the line is full
                    line.finish();
                    if (want.size() < LogLine::max)
                        want += '\n';
                    else
                        want.back() = '\n';
                    ASSERT_EQ(std::string(line.buf, line.n), want) << start << " " << v << " " << w << " " << zeros;
                }
}

TEST(LogLineTest, SecondsKeepTheirTextOnlyWhileTheSecondLasts)
{
    static LogLine line;
    // Repeated values check the kept text and changed ones its replacement. 5 is padded to nine
    // places, while the ten digits of 1700000000 run past the width uncut.
    for (long long sec : {1700000000LL, 1700000000LL, 1700000001LL, 5LL, -1LL, -1LL, 123456789012LL, 0LL, 0LL}) {
        char want[32];
        snprintf(want, sizeof(want), "%9lld", sec);
        line.clear();
        line.seconds(sec);
        EXPECT_EQ(std::string(line.buf, line.n), want);
    }
}

} // namespace
