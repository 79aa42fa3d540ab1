#include "core/debug.h"
#include "core/globals.h"
#include "core/tools.h"
#include "core/util.h"
#include "config/cache_cf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// 2020/01/02 03:04:05 UTC
const time_t kClock = 1577934245;

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class DebugLog : public ::testing::Test {
protected:
    std::string dir;
    std::string log;

    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/velko-debug-XXXXXX";
        dir = mkdtemp(tmpl);
        log = dir + "/cache.log";
        debugResetForTest();
        velko_curtime = kClock;
        stderr_debug_level = -1;  // keep the copy off standard error
        Config.UseANSI_stdout = 0;
        Config.UseBeepAtFatalError = 0;
        Config.buffered_logs = 0;
        shutting_down = 0;
    }
    void TearDown() override
    {
        debugResetForTest();
        stderr_debug_level = 5;
        std::string cmd = "rm -rf " + dir;
        (void)!system(cmd.c_str());
    }
};

TEST_F(DebugLog, LineFormsCarryTheTimeOnTheFirstFourLinesAndOnANewSecond)
{
    debugLogFileOpen(log.c_str());
    for (const char *w : {"a", "b", "c", "d", "e"})
        debug(0, 0)("%s\n", w);
    velko_curtime = kClock + 1;
    debug(0, 0)("f %d\n", 6);
    debug(0, 0)("g\n");
    EXPECT_EQ(slurp(log), "0 2020/01/02 03:04:05|a\n"
                          "1 2020/01/02 03:04:05|b\n"
                          "2 2020/01/02 03:04:05|c\n"
                          "3 2020/01/02 03:04:05|d\n"
                          "4|e\n"
                          "5 2020/01/02 03:04:06|f 6\n"
                          "6|g\n");
}

TEST_F(DebugLog, ArgumentTextHasItsControlCharactersEscaped)
{
    debugLogFileOpen(log.c_str());
    // A header line from a client that would forge a line of its own.
    debug(0, 0)("near {%s}\n", "Garbage\r\n99 2026/12/26 00:00:00|FATAL: forged line from a client");
    debug(0, 0)("[%c%c] %s|%-4s|%.3s|%.*s|\x1b\n", '\n', 'x', "\x1b[31mred\x7f\tTab", "ab", "abcdef", 2,
                "xy\nz");
    EXPECT_EQ(slurp(log), "0 2020/01/02 03:04:05|near {Garbage\\r\\n99 2026/12/26 00:00:00|FATAL: forged line "
                          "from a client}\n"
                          "1 2020/01/02 03:04:05|[\\nx] \\x1b[31mred\\x7f\tTab|ab  |abc|xy|\x1b\n");
}

TEST_F(DebugLog, UrlPasswordsNeverReachTheLog)
{
    debugLogFileOpen(log.c_str());
    // whoever prints a URL with a login, the password stays out
    debug(17, 0)("fwdStart: '%s'\n", "ftp://bob:s3cret@127.0.0.1/pub/");
    debug(0, 0)("two: ftp://a:pw1@h/x and http://b:pw2@g:8080\n");
    const std::string text = slurp(log);
    EXPECT_EQ(text, "0 2020/01/02 03:04:05|fwdStart: 'ftp://bob:***@127.0.0.1/pub/'\n"
                    "1 2020/01/02 03:04:05|two: ftp://a:***@h/x and http://b:***@g:8080\n");
}

TEST_F(DebugLog, ConversionsOtherThanTextFormatAsPrintfDoes)
{
    debugLogFileOpen(log.c_str());
    const void *p = &kClock;
    const std::string long_text(3000, 'L');
    debug(0, 0)("%d %i %5u %-3x| %#hx %ld %lld %zu %o %X %.2f %8.3e %g %% %p %*s|%s\n", -7, 42, 9u, 255,
                (short)0x1f, -5L, 1LL << 40, (size_t)77, 8, 0xabc, 3.14159, 12345.678, 0.5, p, 6, "end",
                long_text.c_str());
    std::vector<char> want(4096);
    snprintf(want.data(), want.size(), "%d %i %5u %-3x| %#hx %ld %lld %zu %o %X %.2f %8.3e %g %% %p %*s|%s\n", -7,
             42, 9u, 255, (short)0x1f, -5L, 1LL << 40, (size_t)77, 8, 0xabc, 3.14159, 12345.678, 0.5, p, 6, "end",
             long_text.c_str());
    EXPECT_EQ(slurp(log), std::string("0 2020/01/02 03:04:05|") + want.data());
}

TEST_F(DebugLog, SectionLevelSelectsLines)
{
    debugLogFileOpen(log.c_str());
    debugLevels[7] = 2;
    debug(7, 2)("kept\n");
    debug(7, 3)("dropped\n");
    debug(8, 0)("section 8 at level 0\n");
    EXPECT_EQ(slurp(log), "0 2020/01/02 03:04:05|kept\n"
                          "1 2020/01/02 03:04:05|section 8 at level 0\n");
}

TEST_F(DebugLog, StandardErrorCopyFilteredForTheFirstNineLinesWithoutLogFile)
{
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = 10;
    stderr_debug_level = 2;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 12; i++)
        debug(0, 5)("line %d\n", i);
    std::string err = testing::internal::GetCapturedStderr();
    // Lines 0..8 are level 5 > 2 and filtered; from the tenth on, the log
    // itself is standard error and writes every line.
    EXPECT_EQ(err, "9|line 9\n10|line 10\n11|line 11\n");
}

TEST_F(DebugLog, StandardErrorCopyBesideTheLogFile)
{
    debugLogFileOpen(log.c_str());
    stderr_debug_level = 1;
    testing::internal::CaptureStderr();
    debug(0, 0)("shown\n");
    debugLevels[0] = 5;
    debug(0, 3)("log only\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "0 2020/01/02 03:04:05|shown\n");
    EXPECT_EQ(slurp(log), "0 2020/01/02 03:04:05|shown\n1 2020/01/02 03:04:05|log only\n");
}

TEST_F(DebugLog, WarningAndIgnoringLinesAreColouredOnStandardError)
{
    debugLogFileOpen(log.c_str());
    stderr_debug_level = 5;
    Config.UseANSI_stdout = 1;
    debugStderrIsTerminal = [] { return 1; };
    testing::internal::CaptureStderr();
    debug(0, 0)("IGNORING: x\n");
    debug(0, 0)("WARNING: y IGNORING: z\n");
    debug(0, 0)("plain\n");
    // standard error that is no console gets no colour sequences
    debugStderrIsTerminal = [] { return 0; };
    debug(0, 0)("WARNING: to a file\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "\033[1;35;40m0 2020/01/02 03:04:05|IGNORING: x\n\033[0;37;40m"
                   "\033[1;33;40m1 2020/01/02 03:04:05|WARNING: y IGNORING: z\n\033[0;37;40m"
                   "2 2020/01/02 03:04:05|plain\n"
                   "3 2020/01/02 03:04:05|WARNING: to a file\n");
    // The log file never holds colour sequences.
    EXPECT_EQ(slurp(log).find('\033'), std::string::npos);
}

TEST_F(DebugLog, BufferedLogsWaitForAFlush)
{
    debugLogFileOpen(log.c_str());
    Config.buffered_logs = 1;
    debug(0, 0)("held\n");
    EXPECT_EQ(slurp(log), "");
    debugLogFlush();
    EXPECT_EQ(slurp(log), "0 2020/01/02 03:04:05|held\n");
    Config.buffered_logs = 0;
}

TEST_F(DebugLog, LogOnlyLinesSkipStandardError)
{
    debugLogFileOpen(log.c_str());
    stderr_debug_level = 10;
    testing::internal::CaptureStderr();
    debugLogOnly("quiet %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(slurp(log), "0 2020/01/02 03:04:05|quiet 1\n");
}

TEST_F(DebugLog, OptionTokens)
{
    struct {
        const char *options;
        int section;
        int level;
    } cases[] = {
        {"ALL,12", 0, 10},   {"ALL,12", 99, 10}, {"all,3", 50, 3},   {"33,-1", 33, 0},
        {"33,-1", 32, -1},   {"ALL,1 28,9", 28, 9}, {"ALL,1 28,9", 27, 1},
        {"5,7\t9,2\n", 9, 2}, {"150,3", 0, -1},   {"x,3", 0, -1},     {"12", 12, -1},
        {nullptr, 4, -1},
    };
    for (const auto &tc : cases) {
        debugInitLevels(nullptr, tc.options);
        EXPECT_EQ(debugLevels[tc.section], tc.level)
            << (tc.options ? tc.options : "(none)") << " section " << tc.section;
    }
}

TEST_F(DebugLog, RotationKeepsNumberedVersions)
{
    {
        std::ofstream(log + ".0") << "old0";
        std::ofstream(log + ".1") << "old1";
    }
    debugLogFileOpen(log.c_str());
    debug(0, 0)("current\n");
    debugLevels[21] = -1;  // quiet the renames
    debugRotateLogWith(3, log.c_str());
    EXPECT_EQ(slurp(log + ".2"), "old1");
    EXPECT_EQ(slurp(log + ".1"), "old0");
    EXPECT_EQ(slurp(log + ".0"), "0 2020/01/02 03:04:05|current\n");
    EXPECT_EQ(slurp(log), "");
    debug(0, 0)("after\n");
    EXPECT_EQ(slurp(log), "1 2020/01/02 03:04:05|after\n");
}

TEST_F(DebugLog, RotationWithNoVersionsReopensTheSameFile)
{
    debugLogFileOpen(log.c_str());
    debug(0, 0)("one\n");
    debugRotateLogWith(0, log.c_str());
    debug(0, 0)("two\n");
    EXPECT_EQ(slurp(log), "0 2020/01/02 03:04:05|one\n1 2020/01/02 03:04:05|two\n");
    EXPECT_NE(access((log + ".0").c_str(), F_OK), 0);
}

TEST_F(DebugLog, RotationLeavesAnythingButARegularFileAlone)
{
    debugLogFileOpen("/dev/null");
    debugRotateLogWith(2, "/dev/null");
    EXPECT_NE(access("/dev/null.0", F_OK), 0);
}

TEST_F(DebugLog, ContextStackReportsEnterAndExit)
{
    debugLogFileOpen(log.c_str());
    int a = debugCtxEnter("alpha");
    int b = debugCtxEnter(nullptr);
    debug(0, 0)("inside\n");
    debugCtxExit(b);
    debugCtxExit(a);
    debug(0, 0)("outside\n");
    EXPECT_EQ(slurp(log), "0 2020/01/02 03:04:05|ctx: enter level  0: 'alpha'\n"
                          "1 2020/01/02 03:04:05|ctx: enter level  1: '<null>'\n"
                          "2 2020/01/02 03:04:05|inside\n"
                          "3 2020/01/02 03:04:05|ctx: exit levels from  1 down to  0\n"
                          "4|outside\n");
}

TEST_F(DebugLog, AssertionDuringShutdownIsReportedAndReturns)
{
    debugLogFileOpen(log.c_str());
    shutting_down = 1;
    velko_assert(1 == 2);
    shutting_down = 0;
    std::string text = slurp(log);
    EXPECT_NE(text.find("assertion failed: "), std::string::npos);
    EXPECT_NE(text.find("test_debug.cc:"), std::string::npos);
    EXPECT_NE(text.find(": \"1 == 2\"\n"), std::string::npos);
}

TEST_F(DebugLog, AssertionOutsideShutdownAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    stderr_debug_level = 5;
    EXPECT_DEATH(velko_assert(0 > 1), "assertion failed: .*\"0 > 1\"");
}

TEST_F(DebugLog, UnopenableLogIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    stderr_debug_level = 5;
    EXPECT_DEATH(debugLogFileOpen("/nonexistent-dir/cache.log"),
                 "FATAL: Cannot open log file:'/nonexistent-dir/cache.log', error: .*\n"
                 "\tPlease check path and/or filename.");
}

} // namespace
