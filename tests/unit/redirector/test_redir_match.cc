// KOTRSERVER's answer to a request: the rules before the black lists, the
// hourly limit and its bans, the wait pages, the request log and the daily
// client logs, on a clock of the test's own.
#include "helpers/redirector/redir_lib.h"
#include "helpers/redirector/redir_match.h"
#include "helpers/redirector/redir_rules.h"
#include "tests/unit/redirector/kotr_dir.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

time_t test_now = 0;
time_t testClock(void)
{
    return test_now;
}

// 10:00:00 local time on the 5th of a month: a whole hour to work in.
time_t localTen(int mday)
{
    struct tm tm = {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = mday;
    tm.tm_hour = 10;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

struct MatchTest : KotrDir {
    void SetUp() override
    {
        KotrDir::SetUp();
        mkdir("KOTR/CLIENTS", 0755);
        std::ofstream("KOTR/redir.rules") << "BaseRedirUrl=http://127.0.0.1:9\n"
                                             "WaitUrlBlack_List=wait1.html wait2.html\n"
                                             "RedirRules\n"
                                             "rule.test rule.html\n"
                                             "[kids]\n"
                                             "both.test both.html\n";
        std::ofstream("KOTR/domains") << "[adult]\nbad.test\nboth.test\n";
        ReadRulesFile(&redirConfig, "KOTR/redir.rules", nullptr);
        redirUsersReset();
        redirNow = testClock;
        test_now = localTen(5);
        redirRequestLog = open("KOTR/redir.log", O_WRONLY | O_APPEND | O_CREAT, 0644);
    }
    void TearDown() override
    {
        close(redirRequestLog);
        redirRequestLog = -1;
        redirUsersReset();
        KotrDir::TearDown();
    }
    // One request line through MatchRequest: the answer ("" none) and kind.
    std::pair<std::string, int> ask(const std::string &url, const char *client = "10.0.0.1", int logic = 1)
    {
        std::string line = url + " " + client + "/- - GET";
        RedirRequest *r = new RedirRequest;
        EXPECT_EQ(ParseRequestLine(line.data(), r), 1);
        char answer[512];
        int group = -1, kind = -1;
        const int hit = MatchRequest(r, answer, sizeof(answer), 3, logic, &group, &kind);
        delete r;
        return {hit ? answer : "", kind};
    }
};

TEST_F(MatchTest, RulesComeBeforeTheBlackListsAndKindsTellWhich)
{
    EXPECT_EQ(ask("http://rule.test/x"), std::make_pair(std::string("http://127.0.0.1:9/rule.html"), 1));
    // in both sets: the rules' answer, kind 1 to 3
    EXPECT_EQ(ask("http://both.test/"), std::make_pair(std::string("http://127.0.0.1:9/both.html"), 1));
    EXPECT_EQ(ask("http://bad.test/"), std::make_pair(std::string("http://127.0.0.1:9/images/dot.gif"), 17));
    EXPECT_EQ(ask("http://fine.test/"), std::make_pair(std::string(""), 0));
    const std::string log = slurp("KOTR/redir.log");
    EXPECT_NE(log.find("B http://rule.test/x  rule.html  10.0.0.1 "), std::string::npos) << log;
    EXPECT_NE(log.find("B http://bad.test/  images/dot.gif  10.0.0.1 "), std::string::npos) << log;
    EXPECT_NE(log.find("n http://fine.test/ "), std::string::npos) << log;
    ASSERT_EQ(redirUserCount(), 1);
    const RedirHourCounts &c = redirUserAt(0)->hours[10];
    EXPECT_EQ(c.requests, 4);
    EXPECT_EQ(c.rule_redirs, 2);
    EXPECT_EQ(c.black_redirs, 1);
    EXPECT_EQ(redirSlotCounts[3][REDIR_SLOT_TOTAL].load() >= 4, true);
}

TEST_F(MatchTest, ClientOverItsHourlyLimitIsBannedAndTheLimitRises)
{
    for (int i = 0; i < 11; i++) {
        test_now += 10;
        EXPECT_EQ(ask("http://bad.test/").second, 17) << i;
    }
    // the 12th within 10 minutes of the last counted one: the wait page
    test_now += 60;
    EXPECT_EQ(ask("http://fine.test/"), std::make_pair(std::string("http://127.0.0.1:9/wait1.html"), -1));
    EXPECT_EQ(redirUserAt(0)->state, REDIR_USER_BANNED);
    EXPECT_NE(slurp("KOTR/redir.log").find("X 10.0.0.1 \n"), std::string::npos);
    EXPECT_NE(slurp("KOTR/kotr.log").find("User 10.0.0.1 banned"), std::string::npos);
    // still banned: not counted, and the wait goes on from the last counted request
    test_now += 5 * 60;
    EXPECT_EQ(ask("http://fine.test/").second, -1);
    EXPECT_EQ(redirUserAt(0)->hours[10].requests, 11);
    EXPECT_EQ(count(slurp("KOTR/redir.log"), "X "), 1) << "a ban is logged once";
    // ten quiet minutes after the last counted request: served, limit 20
    test_now = redirUserAt(0)->last + 10 * 60;
    EXPECT_EQ(ask("http://fine.test/").second, 0);
    EXPECT_EQ(redirUserAt(0)->hours[10].bans, 1);
    EXPECT_EQ(redirUserAt(0)->state, REDIR_USER_ACTIVE);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(ask("http://bad.test/").second, 17);
    // 21 black-list redirects: the next ban waits 12 minutes
    test_now += 11 * 60;
    EXPECT_EQ(ask("http://fine.test/").second, -1);
    test_now += 60 + 1;
    EXPECT_EQ(ask("http://fine.test/").second, 0);
}

TEST_F(MatchTest, BannedClientsGetTheWaitPagesInTurn)
{
    for (const char *client : {"10.0.0.1", "10.0.0.2"})
        for (int i = 0; i < 11; i++)
            ask("http://bad.test/", client);
    EXPECT_EQ(ask("http://x.test/", "10.0.0.1").first, "http://127.0.0.1:9/wait1.html");
    EXPECT_EQ(ask("http://x.test/", "10.0.0.2").first, "http://127.0.0.1:9/wait2.html");
    EXPECT_EQ(ask("http://x.test/", "10.0.0.1").first, "http://127.0.0.1:9/wait1.html");
}

TEST_F(MatchTest, UrlChecksKeepNoClientAndWriteNothing)
{
    EXPECT_EQ(ask("http://bad.test/", "10.0.0.9", 0).second, 17);
    EXPECT_EQ(redirUserCount(), 0);
    EXPECT_EQ(slurp("KOTR/redir.log"), "");
}

TEST_F(MatchTest, TheClientAfterTheLastSlotEndsTheServer)
{
    EXPECT_EXIT(
        {
            for (int i = 0; i <= REDIR_MAX_USERS; i++)
                ask("http://fine.test/", ("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str());
        },
        ::testing::ExitedWithCode(2), "");
    EXPECT_NE(slurp("KOTR/kotr.log").find("no space for users, increase MAX_USERS > 256, Exit"), std::string::npos);
}

TEST_F(MatchTest, DailyFlushWritesEachClientsHoursAndForgetsThem)
{
    ask("http://rule.test/", "10.0.0.1");
    DailyUserFlush();  // the first call only remembers the hour
    test_now += 3600;  // 11:00
    ask("http://bad.test/", "10.0.0.1");
    ask("http://fine.test/", "../../escape");  // no address: no file of its name
    DailyUserFlush();
    EXPECT_EQ(redirUserCount(), 2) << "not a day later yet";
    // the next day at the remembered hour
    test_now = localTen(6) + 60;
    ask("http://fine.test/", "10.0.0.1");
    DailyUserFlush();
    EXPECT_EQ(redirUserCount(), 0);
    EXPECT_EQ(slurp("KOTR/CLIENTS/10.0.0.1.log"), "Day=5, Hour=10\n"
                                                   "5 10 2 1 0 0\n"
                                                   "5 11 1 0 1 0\n");
    struct stat st;
    EXPECT_NE(stat("KOTR/escape.log", &st), 0);
    EXPECT_NE(stat("escape.log", &st), 0);
}

TEST_F(MatchTest, DailyFlushAlsoRunsWhenItsHourWasMissedForADay)
{
    ask("http://rule.test/");
    DailyUserFlush();
    // no request at 10:00 the next day; the one after 24 hours still flushes
    test_now = localTen(6) + 3 * 3600;
    ask("http://rule.test/");
    DailyUserFlush();
    EXPECT_EQ(redirUserCount(), 0);
    EXPECT_NE(slurp("KOTR/CLIENTS/10.0.0.1.log").find("Day=5, Hour=10\n"), std::string::npos);
}

} // namespace
