// KOTRSERVER's rules: loading, normalising, sorting and cleaning, and the
// match of one URL against a rule set.
#include "helpers/redirector/redir_lib.h"
#include "helpers/redirector/redir_rules.h"
#include "tests/unit/redirector/kotr_dir.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *kRules = "# a comment\n"
                     "BaseRedirUrl = http://127.0.0.1:9999\n"
                     "DefaultRedir=blocked.html\n"
                     "BlackList=KOTR/domains\n"
                     "UpdateBlack_List=KOTR/update\n"
                     "[RedirRules]\n"
                     "example.com/ads http://other.test/no-ads.html\n"  // line 7
                     "www.example.com/ads http://other.test/second.html\n"
                     "shop.test\n"
                     "shop.test/cart\n"  // line 10: covered by the line before
                     "10.1\n"
                     "10.1.5 stop.html\n"
                     "*banner\n"
                     ".exe$ exe.html\n"
                     "!http://www.good.shop.test\n"  // line 15
                     "ad3.tracker.test\n"
                     "\n"
                     "; another comment\n"
                     "[games]\n"
                     "games.test games.html\n";  // line 20

// One rule of each form: a plain beginning, "*" for a word anywhere, "$" for an ending and "!" for
// an exception. They load into rbblack, apart from the rules in rd.
const char *kDomains = "bad.test\n"
                       "*casino\n"
                       ".xxx$\n"
                       "!fine.bad.test\n";
// bad.test repeats the first line of kDomains on purpose, to show which list's copy survives.
const char *kUpdate = "bad.test\n"
                      "new.test\n";

struct RulesTest : KotrDir {
    void SetUp() override
    {
        KotrDir::SetUp();
        write("KOTR/redir.rules", kRules);
        write("KOTR/domains", kDomains);
        write("KOTR/update", kUpdate);
    }
    // Opening the stream empties the file, so a second write replaces the text from SetUp. The
    // temporary stream closes at the end of the statement, so a load right after it reads the
    // whole text.
    static void write(const char *path, const std::string &text) { std::ofstream(path) << text; }
    // Fills the globals redirConfig, rd and rbblack, which the tests then read directly. They
    // outlive a single load, which is why limits can carry over to a reload.
    static void load() { ReadRulesFile(&redirConfig, "KOTR/redir.rules", nullptr); }
    // kind, redirect URL and the matched rule's line of the URL against a set
    static std::tuple<int, std::string, int> match(const RedirRuleSet &set, const char *url)
    {
        // NormalizeUrl takes a writable buffer, so the literal is copied, and the copy stays alive
        // for as long as key is used.
        std::string copy(url);
        const char *key = NormalizeUrl(copy.data());
        char out[512] = "";
        int index = -1;
        const int kind = MatchRuleSet(&set, &redirConfig, key, out, sizeof(out), &index);
        // Without a match there is no entry for index to name, so return before it is used.
        if (!kind)
            return {0, "", 0};
        // index counts within the table that matched, so the kind has to pick the table first: 1
        // beginnings, 2 words anywhere, 3 endings.
        const int table = kind == 1 ? REDIR_BEGIN : kind == 2 ? REDIR_ANY : REDIR_END;
        return {kind, out, set.table[table].entries[index].line};
    }
    static std::vector<std::string> patterns(const RedirRuleTable &t)
    {
        std::vector<std::string> out;
        for (int i = 0; i < t.count; i++)
            out.push_back(std::string(redirPattern(&t.entries[i])) + "@" + std::to_string(t.entries[i].file) +
                          ":" + std::to_string(t.entries[i].line));
        return out;
    }
};

TEST_F(RulesTest, UrlsAgainstTheRules)
{
    load();
    struct Case {
        const char *url;
        int kind;
        const char *redirect;
        int line;
    } cases[] = {
        {"http://www.example.com/ads/x.gif", 1, "http://other.test/no-ads.html", 7},
        {"http://www2.example.com/ads", 1, "http://other.test/no-ads.html", 7},
        {"http://shop.test/cart/1", 1, "http://127.0.0.1:9999/blocked.html", 9},
        // three labels: the retry without the first finds the domain
        {"http://x.shop.test/", 1, "http://127.0.0.1:9999/blocked.html", 9},
        // one dot: no retry
        {"http://xshop.test/", 0, "", 0},
        // the exception hides every rule of its set
        {"http://good.shop.test/cart", 0, "", 0},
        {"http://www.bannerfarm.test/", 2, "http://127.0.0.1:9999/blocked.html", 13},
        {"http://dl.test/setup.exe", 3, "http://127.0.0.1:9999/exe.html", 14},
        // an address rule does not hide a longer address rule
        {"http://10.1.5.7/", 1, "http://127.0.0.1:9999/stop.html", 12},
        // banner hosts that differ by number are one
        {"http://ad12.tracker.test/x", 1, "http://127.0.0.1:9999/blocked.html", 16},
        {"http://games.test/", 1, "http://127.0.0.1:9999/games.html", 20},
        {"http://nomatch.test/", 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        auto [kind, redirect, line] = match(rd, c.url);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(redirect, c.redirect);
        EXPECT_EQ(line, c.line);
    }
    // the black lists are a set of their own
    EXPECT_EQ(std::get<0>(match(rbblack, "http://bad.test/x")), 1);
    // The retry without the first label would find bad.test, but the "!" rule of the same set
    // comes before it.
    EXPECT_EQ(std::get<0>(match(rbblack, "http://fine.bad.test/")), 0);
    EXPECT_EQ(std::get<0>(match(rbblack, "http://onlinecasino.test/")), 2);
    EXPECT_EQ(std::get<0>(match(rbblack, "http://a.test/b.xxx")), 3);
    // shop.test is a rule of rd, so a hit here would mean that the two sets had mixed.
    EXPECT_EQ(std::get<0>(match(rbblack, "http://shop.test/")), 0);
    // Sorting moves the entries, so the rule is looked up by its pattern and not by a fixed
    // position.
    int games = -1;
    for (int i = 0; i < rd.table[REDIR_BEGIN].count; i++)
        if (strcmp(redirPattern(&rd.table[REDIR_BEGIN].entries[i]), "games.test") == 0)
            games = rd.table[REDIR_BEGIN].entries[i].group;
    EXPECT_STREQ(redirGroupName(games), "games");
}

TEST_F(RulesTest, SortingKeepsOneOfEqualRulesAndDropsCoveredOnes)
{
    load();
    // the earlier of two equal rules stays; the covered cart rule goes; the
    // longer address stays beside the shorter one
    EXPECT_EQ(patterns(rd.table[REDIR_BEGIN]),
              (std::vector<std::string>{"10.1@0:11", "10.1.5@0:12", "ad.tracker.test@0:16",
                                        "example.com/ads@0:7", "games.test@0:20", "shop.test@0:9"}));
    EXPECT_EQ(patterns(rd.table[REDIR_ABORT]), (std::vector<std::string>{"good.shop.test@0:15"}));
    // Endings are stored backwards and without the "$", so ".exe$" becomes "exe.".
    EXPECT_EQ(patterns(rd.table[REDIR_END]), (std::vector<std::string>{"exe.@0:14"}));
    // of a rule in two black lists, the first list's
    EXPECT_EQ(patterns(rbblack.table[REDIR_BEGIN]),
              (std::vector<std::string>{"bad.test@1:1", "new.test@2:2"}));
    EXPECT_STREQ(redirFileName(REDIR_FILE_UPDATE), "KOTR/update");
}

TEST_F(RulesTest, SortingIsByUnsignedBytes)
{
    // As a signed char the byte c3 would be negative and sort before "z" (7a); as an unsigned one
    // it is 195 against 122, so zz.test comes first although it stands on the later line.
    write("KOTR/redir.rules", "BaseRedirUrl=http://x\nRedirRules\n\xc3\xa9t\xc3\xa9.test\nzz.test\n");
    load();
    EXPECT_EQ(patterns(rd.table[REDIR_BEGIN]), (std::vector<std::string>{"zz.test@0:4", "\xc3\xa9t\xc3\xa9.test@0:3"}));
}

TEST_F(RulesTest, HeaderKeysAndTheirDefaults)
{
    // The keys are written with and without blanks around "=", and the wait URLs are split by a
    // tab and by two blanks, which must not yield an empty URL between them.
    write("KOTR/redir.rules", "BaseRedirUrl=http://a.test\n"
                              "MaxHitsPerHourBlack_List = 3\n"
                              "Wait_minBlack_List=7\n"
                              "WaitUrlBlack_List= w1.html\tw2.html  http://w.test/3\n"
                              "maxloglength=2\n"
                              "RedirRules\n");
    load();
    EXPECT_STREQ(redirConfig.BaseRedirUrl, "http://a.test");
    EXPECT_STREQ(redirConfig.DefaultRedir, "images/dot.gif");
    EXPECT_STREQ(redirConfig.BlackList, "KOTR/domains");
    EXPECT_EQ(redirConfig.MaxHitsPerHourBlack_List, 3);
    EXPECT_EQ(redirConfig.Wait_minBlack_List, 7);
    // Stops the test before the entries 1 and 2 are read if fewer URLs were found.
    ASSERT_EQ(redirConfig.nWaitUrls, 3);
    EXPECT_STREQ(redirConfig.WaitUrlBlack_List[1], "w2.html");
    EXPECT_STREQ(redirConfig.WaitUrlBlack_List[2], "http://w.test/3");
    // The value in the file is multiplied by 1024: 2 becomes 2048.
    EXPECT_EQ(redirConfig.maxloglength, 2048);
    // a reload without them keeps the limits, not the URLs
    write("KOTR/redir.rules", "DefaultRedir=x.gif\nRedirRules\n");
    // The file now starts with DefaultRedir and loads without a BaseRedirUrl line, which falls
    // back to its default, while the three wait URLs stay.
    load();
    EXPECT_STREQ(redirConfig.BaseRedirUrl, "http://127.0.0.1");
    EXPECT_EQ(redirConfig.MaxHitsPerHourBlack_List, 3);
    EXPECT_EQ(redirConfig.nWaitUrls, 3);
}

TEST_F(RulesTest, AHeaderWithoutItsSectionsEndsTheServer)
{
    struct Case {
        const char *rules;  // null: no rules file
        const char *logged;
    } cases[] = {
        {"nothing here\n", "Not found section BaseRedirUrl in conf file KOTR/redir.rules"},
        {"BaseRedirUrl=http://a\nexample.com\n", "Not found section RedirRules in conf file KOTR/redir.rules"},
        {nullptr, "Can't read conf file KOTR/redir.rules"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        if (c.rules)
            write("KOTR/redir.rules", c.rules);
        else
            unlink("KOTR/redir.rules");
        // The load exits in a child process, so the loop goes on in the parent. The child shares
        // the current directory, so its message is read back from the log file; the empty pattern
        // puts no condition on stderr.
        EXPECT_EXIT(load(), ::testing::ExitedWithCode(1), "");
        const std::string log = slurp("KOTR/kotr.log");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST_F(RulesTest, AMissingBlackListLeavesTheRestLoaded)
{
    unlink("KOTR/domains");
    load();
    // KOTR/update still exists with two plain rules, yet the count is 0: with the first list
    // missing, the update list adds nothing either.
    EXPECT_EQ(rbblack.table[REDIR_BEGIN].count, 0);
    EXPECT_EQ(std::get<0>(match(rd, "http://shop.test/")), 1);
}

TEST(NormalizeUrl, Forms)
{
    // "www" goes with the digits after it, but not when a letter follows, as in wwwx. After "ad"
    // the number alone goes, so ad5 and ad15 both become ad, while ad05, with its leading zero,
    // stays as it is.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"http://www.a.test/x", "a.test/x"}, {"www7.a.test", "a.test"},    {"www.a.test", "a.test"},
        {"wwwx.a.test", "wwwx.a.test"},      {"ad5.b.test", "ad.b.test"},   {"ad15.b.test", "ad.b.test"},
        {"ad05.b.test", "ad05.b.test"},      {"adx.b.test", "adx.b.test"}, {"http://ad1.b.test/p", "ad.b.test/p"},
    };
    for (const Case &c : cases) {
        std::string s(c.in);
        EXPECT_STREQ(NormalizeUrl(s.data()), c.out) << c.in;
    }
}

} // namespace
