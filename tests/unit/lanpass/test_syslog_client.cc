/*
 * Checks the syslog client by catching the datagrams it sends and, in one test, the copy it writes
 * to standard error. Tests that send something create a SyslogCapture first, then usually call
 * openlog() to set the ident, options and default facility, and read the result with next() or
 * drain().
 */
#include "helpers/lanpass/syslog_client.h"
#include "syslog_capture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace syslog_client;

namespace {

// Standard error of the process goes to a file while a test writes.
struct StderrToFile {
    // A duplicate of the real standard error, or -1 once that has been put back.
    int saved;
    char path[64] = "/tmp/velko-syslog-err-XXXXXX";
    StderrToFile()
    {
        int fd = mkstemp(path);
        saved = dup(2);
        // From here descriptor 2 refers to the file, so fd itself is no longer needed.
        dup2(fd, 2);
        close(fd);
    }
    // Puts the real standard error back before reading, so that later test output is seen again.
    // It also deletes the file, so it can be called only once.
    std::string text()
    {
        dup2(saved, 2);
        close(saved);
        saved = -1;
        FILE *f = fopen(path, "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        if (f)
            fclose(f);
        unlink(path);
        return out;
    }
    // Restores standard error when a test ends without having called text().
    ~StderrToFile()
    {
        if (saved >= 0)
            text();
    }
};

TEST(SyslogClient, DatagramHasPriorityTimeIdentPidAndMessage)
{
    SyslogCapture cap;
    openlog("lanpass", LOG_PID, LOG_USER);
    syslog(LOG_AUTH | LOG_INFO, "QueryDomain: user '%s' can't be logged in", "alice");
    std::string d = cap.next();
    // "<38>Mmm dd hh:mm:ss lanpass[pid]: text", no terminating NUL
    ASSERT_GT(d.size(), 20u) << d;
    EXPECT_EQ(d.substr(0, 4), "<38>");
    std::string month = d.substr(4, 3);
    EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(month), std::string::npos) << d;
    int day = 0, h = -1, m = -1, sec = -1;
    char after = 0;
    // The blank in the format also takes the padding of a one-digit day. The fifth conversion
    // shows that something follows the seconds.
    EXPECT_EQ(sscanf(d.c_str() + 7, " %2d %2d:%2d:%2d%c", &day, &h, &m, &sec, &after), 5) << d;
    EXPECT_TRUE(day >= 1 && day <= 31 && h >= 0 && h < 24 && m >= 0 && m < 60 && sec >= 0 && sec <= 60) << d;
    EXPECT_EQ(d[19], ' ') << d;
    EXPECT_EQ(d.substr(20), "lanpass[" + std::to_string(getpid()) + "]: QueryDomain: user 'alice' can't be logged in");
}

TEST(SyslogClient, FacilityRules)
{
    // The number is facility plus level: LOG_USER is 8 and LOG_AUTH is 32, so LOG_ERR, 3, gives 11
    // or 35. In the last row 0x401 has bits outside the facility mask, so the user facility stays
    // and LOG_DEBUG gives 8 + 7 = 15.
    struct {
        int open_facility;
        int priority;
        const char *begins;
    } cases[] = {
        {LOG_USER, LOG_ERR, "<11>"},           // the default user facility is added
        {LOG_AUTH, LOG_ERR, "<35>"},           // openlog's facility becomes the default
        {LOG_USER, LOG_AUTH | LOG_INFO, "<38>"},  // a facility of its own is kept
        {0x401, LOG_DEBUG, "<15>"},            // a facility with stray bits is not taken
    };
    for (const auto &c : cases) {
        SyslogCapture cap;
        openlog("t", 0, c.open_facility);
        syslog(c.priority, "x");
        EXPECT_THAT(cap.next(), StartsWith(c.begins)) << c.priority;
    }
}

TEST(SyslogClient, PrioritiesAboveTheRangeAreIgnored)
{
    SyslogCapture cap;
    openlog("t", 0, LOG_USER);
    // Level and facility bits together reach up to 1023, so 1024 is the first bit beyond them.
    syslog(1024 | LOG_ERR, "dropped");
    syslog(LOG_ERR, "kept");
    EXPECT_THAT(cap.next(), EndsWith("t: kept"));
    EXPECT_TRUE(cap.drain().empty());
}

TEST(SyslogClient, FirstMessageOpensTheSocketWithoutOpenAtOnce)
{
    SyslogCapture cap;
    openlog("late", 0, LOG_USER);  // no socket yet
    // The message that causes the socket to be opened must itself arrive, not just the ones after
    // it.
    syslog(LOG_ERR, "first");
    syslog(LOG_ERR, "second");
    EXPECT_THAT(cap.next(), EndsWith("late: first"));
    EXPECT_THAT(cap.next(), EndsWith("late: second"));
}

TEST(SyslogClient, DefaultIdentWithoutOpenlog)
{
    SyslogCapture cap;
    syslog(LOG_ERR, "plain");
    EXPECT_THAT(cap.next(), EndsWith(" syslog: plain"));
}

TEST(SyslogClient, PercentMIsTheErrorTextAtEntry)
{
    SyslogCapture cap;
    openlog("t", 0, LOG_USER);
    // Set after openlog(), so that nothing that call does can change it.
    errno = ENOENT;
    syslog(LOG_ERR, "open failed: %m");
    EXPECT_THAT(cap.next(), EndsWith(std::string("open failed: ") + strerror(ENOENT)));
    errno = EACCES;
    // %m takes no argument, so 7 belongs to %d. The doubled percent must be passed over as a pair,
    // or the "%m" after it would be replaced as well.
    syslog(LOG_ERR, "%s: %m (%d%%m)", "file", 7);
    EXPECT_THAT(cap.next(), EndsWith(std::string("file: ") + strerror(EACCES) + " (7%m)"));
}

TEST(SyslogClient, MessageIsCutToTheBuffer)
{
    SyslogCapture cap;
    openlog("t", 0, LOG_USER);
    std::string big(5000, 'x');
    syslog(LOG_ERR, "%s", big.c_str());
    std::string d = cap.next();
    // The header counts towards the limit, and the last byte of the buffer is for a NUL that is
    // not sent.
    EXPECT_EQ(d.size(), (size_t)SYSLOG_BUFSIZE - 1);
    EXPECT_EQ(d.find('\0'), std::string::npos);
}

TEST(SyslogClient, StandardErrorCopyHasLevelNameAndMessageOnly)
{
    SyslogCapture cap;
    StderrToFile err;
    openlog("lanpass", LOG_PID | LOG_PERROR, LOG_USER);
    syslog(LOG_ERR, "ProcessLine: Ignoring '%s' line.", "bogus");
    syslog(LOG_AUTH | LOG_INFO, "info line");
    syslog(LOG_DEBUG, "debug line");
    // Neither time, ident nor pid appears here although LOG_PID is set, and lines end in a
    // carriage return and newline. Reading the text before the next check also gives standard
    // error back.
    EXPECT_EQ(err.text(), "err: ProcessLine: Ignoring 'bogus' line.\r\ninfo: info line\r\ndebug: debug line\r\n");
    EXPECT_THAT(cap.next(), EndsWith("]: ProcessLine: Ignoring 'bogus' line."));
}

TEST(SyslogClient, LevelNamesTakeTheFirstOfTheTable)
{
    // Some levels have two customary names, such as "warn" and "warning" for 4, so the rows fix
    // which one is used. 9 has no name.
    struct {
        int level;
        const char *name;
    } cases[] = {{0, "emerg"}, {1, "alert"}, {2, "crit"}, {3, "err"},    {4, "warn"},
                 {5, "notice"}, {6, "info"}, {7, "debug"}, {16, "none"}, {9, "(unknown)"}};
    for (const auto &c : cases)
        EXPECT_STREQ(levelName(c.level), c.name) << c.level;
}

}  // namespace
