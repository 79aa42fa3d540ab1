#include "core/tools.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/util.h"
#include "config/cache_cf.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class Tools : public ::testing::Test {
protected:
    std::string dir;
    std::string log;

    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        char tmpl[] = "/tmp/velko-tools-XXXXXX";
        dir = mkdtemp(tmpl);
        log = dir + "/cache.log";
        debugResetForTest();
        debugLogFileOpen(log.c_str());
        for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
            debugLevels[i] = 2;
        stderr_debug_level = 1;
        shutting_down = 0;
        catch_fatal_signals = 1;
        Config.UseANSI_stdout = 0;
        Config.UseBeepAtFatalError = 0;
        Config.pid_filename = nullptr;
    }
    void TearDown() override
    {
        Config.pid_filename = nullptr;
        debugResetForTest();
        stderr_debug_level = 5;
        std::string cmd = "rm -rf " + dir;
        (void)!system(cmd.c_str());
    }
    std::string path(const char *name) const { return dir + "/" + name; }
};

TEST_F(Tools, XrenameReplacesAnExistingTarget)
{
    std::ofstream(path("a")) << "new";
    std::ofstream(path("b")) << "old";
    EXPECT_EQ(xrename(path("a").c_str(), path("b").c_str()), 0);
    EXPECT_EQ(slurp(path("b")), "new");
    EXPECT_NE(access(path("a").c_str(), F_OK), 0);
    EXPECT_NE(slurp(log).find("xrename: renaming "), std::string::npos);
}

TEST_F(Tools, XrenameOfAMissingSourceFails)
{
    EXPECT_EQ(xrename(path("nope").c_str(), path("b").c_str()), -1);
    EXPECT_NE(slurp(log).find("xrename: Cannot rename " + path("nope") + " to " + path("b") + ": "),
              std::string::npos);
}

TEST_F(Tools, SafeunlinkReportsUnlessQuiet)
{
    std::ofstream(path("f")) << "x";
    EXPECT_EQ(safeunlink(path("f").c_str(), 0), 0);
    EXPECT_NE(access(path("f").c_str(), F_OK), 0);
    EXPECT_EQ(safeunlink(path("f").c_str(), 1), -1);
    EXPECT_EQ(slurp(log).find("safeunlink"), std::string::npos);
    EXPECT_EQ(safeunlink(path("f").c_str(), 0), -1);
    EXPECT_NE(slurp(log).find("safeunlink: Couldn't delete " + path("f") + ": "), std::string::npos);
}

TEST_F(Tools, PidFileHoldsTheProcessId)
{
    std::string pid = path("velko.pid");
    Config.pid_filename = pid.data();
    writePidFile();
    EXPECT_EQ(slurp(pid), std::to_string(getpid()) + "\n");

    char none[] = "none";
    Config.pid_filename = none;
    writePidFile();
    EXPECT_NE(access("none", F_OK), 0);
    EXPECT_EQ(slurp(log), "");
}

TEST_F(Tools, UnwritablePidFileWarnsWhenFatalSignalsAreCaught)
{
    std::string pid = path("missing-dir/velko.pid");
    Config.pid_filename = pid.data();
    writePidFile();
    std::string text = slurp(log);
    EXPECT_NE(text.find(pid + ": "), std::string::npos);
    EXPECT_NE(text.find("WARNING: Could not write pid file\n"), std::string::npos);
}

TEST_F(Tools, UnwritablePidFileAbortsWhenFatalSignalsAreNotCaught)
{
    std::string pid = path("missing-dir/velko.pid");
    EXPECT_DEATH(
        {
            Config.pid_filename = pid.data();
            catch_fatal_signals = 0;
            writePidFile();
        },
        "FATAL: Could not write pid file");
}

TEST_F(Tools, FatalErrorAbortsWithTheReport)
{
    EXPECT_EXIT(fatalError("disk on fire"), testing::KilledBySignal(SIGABRT),
                "FATAL: disk on fire\n");
    // With the log on standard error the whole report is seen, in order.
    EXPECT_EXIT(
        {
            debugLogClose();
            fatalError("disk on fire");
        },
        testing::KilledBySignal(SIGABRT),
        "[0-9]+ [0-9/]+ [0-9:]+\\|FATAL: disk on fire\n"
        ".*\\|Velko Cache \\(Version Velko/[^)]*\\): Terminated abnormally\\.\n"
        ".*\\|CPU Usage: 0\\.000 seconds = 0\\.000 user \\+ 0\\.000 sys\n"
        ".*\\|Maximum Resident Size: 0 KB\n"
        ".*\\|Page faults with physical i/o: 0\n");
}

TEST_F(Tools, FatalErrorDuringShutdownExitsWithZero)
{
    EXPECT_EXIT(
        {
            shutting_down = 1;
            fatalErrorFormat("late %s %d", "trouble", 7);
        },
        testing::ExitedWithCode(0), "FATAL: late trouble 7");
}

TEST_F(Tools, FatalReportIsColouredOnAConsoleLog)
{
    EXPECT_EXIT(
        {
            debugLogClose();
            Config.UseANSI_stdout = 1;
            debugStderrIsTerminal = [] { return 1; };
            fatalError("red");
        },
        testing::KilledBySignal(SIGABRT), "\033\\[1;31;40mFATAL: red\n\033\\[0;37;40m");
}

TEST_F(Tools, FatalAbortClearsTheHook)
{
    EXPECT_EXIT(
        {
            fatalAbort("Select Loop failed!");
        },
        testing::KilledBySignal(SIGABRT), "FATAL: Select Loop failed!");
    EXPECT_EXIT(
        {
            fatalAbort(nullptr);
        },
        testing::KilledBySignal(SIGABRT), "");
}

TEST_F(Tools, WarnOrDumpWarnsWhileFatalSignalsAreCaught)
{
    warnOrDump("soft trouble");
    EXPECT_NE(slurp(log).find("|WARNING: soft trouble\n"), std::string::npos);
    EXPECT_DEATH(
        {
            catch_fatal_signals = 0;
            warnOrDump("hard trouble");
        },
        "FATAL: hard trouble");
}

TEST_F(Tools, DebugToggleAlternatesFullAndConfiguredLevels)
{
    std::string opts = "ALL,1 33,4";
    Config.cache_log = log.data();
    Config.debug_options = opts.data();
    debugToggleHandler(SIGUSR2);
    EXPECT_EQ(debugLevels[0], 10);
    EXPECT_EQ(debugLevels[99], 10);
    debugToggleHandler(SIGUSR2);
    EXPECT_EQ(debugLevels[0], 1);
    EXPECT_EQ(debugLevels[33], 4);
    debugToggleHandler(SIGUSR2);
    EXPECT_EQ(debugLevels[33], 10);
    debugToggleHandler(SIGUSR2);
    Config.cache_log = nullptr;
    Config.debug_options = nullptr;
}

// The hosts-file reader's calls, recorded.
std::vector<std::string> hosts_calls;

int recordIp(const char *name, const char *address)
{
    hosts_calls.push_back(std::string("ip ") + name + " " + address);
    return strcmp(address, "999.1.1.1") == 0;
}

void recordFqdn(const char *address, char **names, int count)
{
    std::string s = std::string("fqdn ") + address;
    for (int i = 0; i < count; i++)
        s += std::string(" ") + names[i];
    hosts_calls.push_back(s);
}

TEST_F(Tools, HostsFileLines)
{
    const char *text = "# a comment line\n"
                       "10.0.0.1 alpha beta\n"
                       "10.0.0.2\tgamma.other.org  delta # trailing comment\n"
                       "999.1.1.1 bad rest\n"
                       "10.0.0.3 \n"
                       "noseparator";
    FILE *fp = fmemopen((void *)text, strlen(text), "r");
    ASSERT_NE(fp, nullptr);
    hosts_calls.clear();
    parseEtcHostsStream(fp, ".example.com", recordIp, recordFqdn);
    fclose(fp);
    std::vector<std::string> want = {
        "ip alpha.example.com 10.0.0.1",
        "ip beta.example.com 10.0.0.1",
        "fqdn 10.0.0.1 alpha.example.com beta.example.com",
        "ip gamma.other.org 10.0.0.2",
        "ip delta.example.com 10.0.0.2",
        "fqdn 10.0.0.2 gamma.other.org delta.example.com",
        // The refused address drops the rest of its line and the reverse entry.
        "ip bad.example.com 999.1.1.1",
        // An address with no names still gets its (empty) reverse entry;
        // a line without any separator is skipped.
        "fqdn 10.0.0.3",
    };
    EXPECT_EQ(hosts_calls, want);
}

TEST_F(Tools, HostsFileWithoutDomain)
{
    const char *text = "127.0.0.1 localhost\n";
    FILE *fp = fmemopen((void *)text, strlen(text), "r");
    hosts_calls.clear();
    parseEtcHostsStream(fp, nullptr, recordIp, recordFqdn);
    fclose(fp);
    std::vector<std::string> want = {"ip localhost 127.0.0.1", "fqdn 127.0.0.1 localhost"};
    EXPECT_EQ(hosts_calls, want);
}

TEST_F(Tools, ConfiguredHttpPort)
{
    HttpPortAddress port = {};
    port.s.sin_port = htons(3128);
    HttpPortAddress *saved = Config.Sockaddr.http;
    Config.Sockaddr.http = &port;
    EXPECT_EQ(configuredHttpPort(), 3128);
    Config.Sockaddr.http = nullptr;
    EXPECT_DEATH(configuredHttpPort(), "FATAL: No port defined");
    Config.Sockaddr.http = saved;
}

TEST_F(Tools, VisibleHostnameWins)
{
    char name[] = "proxy.example.net";
    char uniq[] = "unique.example.net";
    Config.visible_hostname = name;
    EXPECT_STREQ(getMyHostname(), "proxy.example.net");
    EXPECT_STREQ(getUniqueHostname(), "proxy.example.net");
    Config.unique_hostname = uniq;
    EXPECT_STREQ(getUniqueHostname(), "unique.example.net");
    Config.visible_hostname = nullptr;
    Config.unique_hostname = nullptr;
}

TEST_F(Tools, CurrentTimeFollowsTheClock)
{
    // read the way the proxy reads it: time() may lag it by a clock tick
    auto now = [] {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return tv.tv_sec;
    };
    const time_t before = now();
    updateCurrentTime();
    const time_t after = now();
    EXPECT_GE(velko_curtime.load(), before);
    EXPECT_LE(velko_curtime.load(), after);
    EXPECT_GE(current_dtime.load(), (double)before);
    EXPECT_LT(current_dtime.load(), (double)after + 1.0);
    EXPECT_EQ(current_time.tv_sec, velko_curtime.load());
}

TEST_F(Tools, FinalShutdownAskedByAnotherThreadRunsInTheMainThread)
{
    EXPECT_EXIT(
        {
            do_final_shutdown = 0;
            std::thread t([] { requestFinalShutdown("test"); });
            t.detach();
            // the request is seen long before its own 10-second limit
            for (int i = 0; i < 6000 && !do_final_shutdown; i++)
                usleep(10000);
            if (!do_final_shutdown)
                _exit(3);
            final_shutdown_started = 1;
            fprintf(stderr, "main thread shuts down\n");
            _exit(0);
        },
        testing::ExitedWithCode(0), "main thread shuts down");
}

} // namespace
