/*
 * Drives a password helper with written configuration and directory files and compares both its
 * answers and the syslog messages it sends. A test writes its files first, then loads them with
 * start() or OpenConfigFile(), and only then sends request lines through answer() or the serving
 * loop. Tests that load several configurations in turn call lanpassReset() between them. Time
 * comes from lanpass_env::fakeNow, so the sixty-second list check is reached by adding to it
 * instead of waiting. Messages gather in cap, and a drain() before a step keeps the later
 * assertions to what that step sent.
 */
#include "helpers/lanpass/lanpass.h"
#include "lanpass_env.h"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using lanpass_env::hashOf;

namespace {

// Two domains: alice, dave, erin and a 20-character name are in OFFICE's
// group PROXY; carol is in OFFICE without it and in OTHER's group WEB.
class Lanpass : public lanpass_env::LanpassTest {
  protected:
    // The hashes are made from passwords in capitals, yet the requests below mostly use small
    // letters, so a match shows that the helper raises the case before it hashes. Erin's password
    // has exactly 24 characters and the long user name exactly 20, the lengths at which the cases
    // probe the limits.
    void writeDirectory()
    {
        // Carol has the same password in both domains, so a refusal by OFFICE can only come from
        // her missing group PROXY, not from a wrong password.
        write("lanpass.dir", "# test domains\n"
                             "domain OFFICE \\\\DC1\n"
                             "domain OTHER \\\\DC2\n"
                             "user OFFICE alice " + hashOf("SECRET") + "\n"
                             "user OFFICE carol " + hashOf("CAROL1") + "\n"
                             "user OTHER carol " + hashOf("CAROL1") + "\n"
                             "user OFFICE dave " + hashOf("50% OFF") + "\n"
                             "user OFFICE erin " + hashOf("ABCDEFGHIJKLMNOPQRSTUVWX") + "\n"
                             "user OFFICE aliceALICEaliceALICE " + hashOf("LONGNAME") + "\n"
                             "group OFFICE PROXY alice dave erin aliceALICEaliceALICE\n"
                             "group OFFICE STAFF carol\n"
                             "group OTHER WEB carol\n");
    }
    // Only writes the files; start() or OpenConfigFile() must follow before a request is answered.
    // The extra text goes after the domain lines, so each line in it needs its own newline.
    void configure(const std::string &extra = "")
    {
        writeDirectory();
        // Here "proxy" and "other" differ in case from the directory's PROXY and OTHER, so each
        // test that gets an OK also relies on names matching in either case. The comment and the
        // blank line must be skipped without harm.
        write("lanpass.conf", "# two domains\ndomain OFFICE proxy\n\ndomain other WEB\n" + extra);
    }
};

TEST_F(Lanpass, BackendCases)
{
    configure();
    ASSERT_EQ(start(), 0);
    // For erin, the 30 characters "abcdefghijklmnopqrstuvwxQQQQQQ" are cut to the first 24, a to
    // x, which in capitals are the stored password; a to w alone are 23 and fail. For dave,
    // "50%25%20off" decodes to "50% off", while the unescaped form ends at the blank and leaves
    // "50%".
    struct {
        const char *what;
        const char *line;
        const char *answer;
        const char *secret;  // must never reach a syslog line
    } cases[] = {
        {"right password", "alice secret", "OK", "secret"},
        {"passwords ignore case", "alice SeCrEt", "OK", "SeCrEt"},
        {"names ignore case", "ALICE secret", "OK", "secret"},
        {"wrong password", "alice secrets", "ERR", "secrets"},
        {"unknown user", "mallory secret", "ERR", "secret"},
        {"member of the second domain only", "carol carol1", "OK", "carol1"},
        {"escaped percent and blank", "dave 50%25%20off", "OK", "50%"},
        {"an unescaped blank ends the password", "dave 50% off", "ERR", "50%"},
        {"password cut to 24", "erin abcdefghijklmnopqrstuvwxyz0123", "OK", "abcdefghijklmnopqrstuvwx"},
        {"only 24 characters count", "erin abcdefghijklmnopqrstuvwxQQQQQQ", "OK", "abcdefghijklmnopqrstuvwx"},
        {"23 of the 24 do not", "erin abcdefghijklmnopqrstuvw", "ERR", "abcdefghijklmnopqrstuvw"},
        {"20-character name", "aliceALICEaliceALICE longname", "OK", "longname"},
        {"21-character name", "aliceALICEaliceALICEx longname", "ERR", "longname"},
        {"escaped name", "%41lice secret", "OK", "secret"},
        {"blanks and tabs around the words", " \talice\t  secret", "OK", "secret"},
        {"words after the password", "alice secret more", "OK", "secret"},
        {"escaped NUL in the name", "al%00ice secret", "ERR", "secret"},
        {"escaped line end in the password", "alice sec%0Aret", "ERR", "sec"},
        {"control character in the name", "al%1bice secret", "ERR", "secret"},
        {"no password", "alice", "ERR", nullptr},
        {"empty line", "", "ERR", nullptr},
        {"blanks only", "  \t ", "ERR", nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(answer(c.line), c.answer) << c.what;
        // Draining after each request ties a leaked password to the row that caused it.
        for (const std::string &d : cap->drain()) {
            if (c.secret) {
                // The text searched for is chosen to show up in more than one form of the
                // password: "50%" is part of both the escaped "50%25%20off" and the decoded "50%
                // off".
                EXPECT_EQ(d.find(c.secret), std::string::npos) << c.what << ": " << d;
            }
        }
    }
}

TEST_F(Lanpass, ListCases)
{
    struct {
        const char *what;
        const char *deny;   // null: no denyusers line; "-": names a missing file
        const char *allow;
        const char *alice;  // answers for alice and carol
        const char *carol;
    } cases[] = {
        {"no lists", nullptr, nullptr, "OK", "OK"},
        {"empty lists admit everyone", "", "", "OK", "OK"},
        {"a missing allow list admits everyone", nullptr, "-", "OK", "OK"},
        {"a missing deny list refuses nobody", "-", nullptr, "OK", "OK"},
        {"deny list", "alice\n", nullptr, "ERR", "OK"},
        {"deny list ignores case", "ALICE\r\n", nullptr, "ERR", "OK"},
        {"allow list", nullptr, "\ncarol\n\n", "ERR", "OK"},
        {"in both lists", "alice\n", "alice\ncarol\n", "ERR", "OK"},
    };
    for (const auto &c : cases) {
        // Every row loads its own configuration in the same process, so the lists of the row
        // before must be forgotten first.
        lanpassReset();
        std::string extra;
        if (c.deny) {
            extra += "denyusers " + path("deny") + "\n";
            // The rows share one directory, and an earlier row may have left this file behind, so
            // a missing file has to be made missing.
            if (strcmp(c.deny, "-") == 0)
                unlink(path("deny").c_str());
            else
                write("deny", c.deny);
        }
        if (c.allow) {
            // The keyword is in capitals here and in small letters for the deny list, so both
            // spellings are covered.
            extra += "ALLOWUSERS " + path("allow") + "\n";
            if (strcmp(c.allow, "-") == 0)
                unlink(path("allow").c_str());
            else
                write("allow", c.allow);
        }
        configure(extra);
        ASSERT_EQ(start(), 0) << c.what;
        // Alice stands in both lists in the last row and is still refused, so the deny list wins.
        // The carriage return after "ALICE" and the blank lines around "carol" must not become
        // part of a name or a name of their own.
        EXPECT_EQ(answer("alice secret"), c.alice) << c.what;
        EXPECT_EQ(answer("carol carol1"), c.carol) << c.what;
    }
}

TEST_F(Lanpass, ListChangesCountFromTheNextCheckAfterSixtySeconds)
{
    write("deny", "");
    configure("denyusers " + path("deny") + "\n");
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(answer("alice secret"), "OK");  // the first request checks
    write("deny", "alice\n");
    // At 59 seconds after the check the old, empty list still counts; the one second added below
    // makes it 60, and the list is read again.
    lanpass_env::fakeNow += 59;
    EXPECT_EQ(answer("alice secret"), "OK");
    // Clears earlier messages so that lines[0] below is the first one of the request that reloads.
    cap->drain();
    lanpass_env::fakeNow += 1;
    EXPECT_EQ(answer("alice secret"), "ERR");
    std::vector<std::string> lines = cap->drain();
    ASSERT_FALSE(lines.empty());
    // 14 is the user facility, 8, plus the info level, 6.
    EXPECT_THAT(lines[0], StartsWith("<14>"));
    EXPECT_THAT(lines[0], EndsWith("Check_forchange: Reloading user list."));
    // a list file that goes away is an empty list
    unlink(path("deny").c_str());
    lanpass_env::fakeNow += 60;
    EXPECT_EQ(answer("alice secret"), "OK");
}

TEST_F(Lanpass, UnreadableListsAnswerErr)
{
    mkdir(path("deny").c_str(), 0700);  // opens, but cannot be read
    configure("denyusers " + path("deny") + "\n");
    EXPECT_EQ(start(), 1);
    // later: a list that turns unreadable never becomes an empty one
    rmdir(path("deny").c_str());
    write("deny", "carol\n");
    lanpassReset();
    configure("denyusers " + path("deny") + "\n");
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(answer("alice secret"), "OK");
    unlink(path("deny").c_str());
    mkdir(path("deny").c_str(), 0700);
    lanpass_env::fakeNow += 60;
    // Carol's refusal alone would also fit the old list. Alice was admitted by that list and is
    // now refused too, so neither the old list nor an empty one is in use.
    EXPECT_EQ(answer("carol carol1"), "ERR");
    EXPECT_EQ(answer("alice secret"), "ERR");
    rmdir(path("deny").c_str());
    write("deny", "carol\n");
    lanpass_env::fakeNow += 60;
    // The list is readable again at the next check, and the helper goes back to normal answers
    // without being started anew.
    EXPECT_EQ(answer("carol carol1"), "ERR");
    EXPECT_EQ(answer("alice secret"), "OK");
}

TEST_F(Lanpass, ConfigurationErrors)
{
    // The usable rows put a good domain line after the bad one, so they show that a bad line is
    // reported and passed over while the rest of the file still loads.
    struct {
        const char *what;
        const char *conf;  // null: no file
        int usable;
        const char *message;
    } cases[] = {
        {"no file", nullptr, 0, "OpenConfigFile: Failed to open "},
        {"no domains", "# nothing\n", 0, "OpenConfigFile: No domains defined in "},
        {"domain without name", "domain\ndomain OFFICE PROXY\n", 1, "ProcessLine: 'domain' missing NAME parameter."},
        {"domain without group", "domain OFFICE\ndomain OFFICE PROXY\n", 1,
         "ProcessLine: 'domain' missing GROUP parameter."},
        {"unknown domain", "domain NOWHERE X\ndomain OFFICE PROXY\n", 1,
         "AddDomain: Ignoring 'NOWHERE' domain line; unable to locate DC for this domain."},
        {"deny without file", "denyusers\ndomain OFFICE PROXY\n", 1,
         "ProcessLine: A 'denyusers' line needs a filename parameter."},
        {"allow without file", "allowusers\ndomain OFFICE PROXY\n", 1,
         "ProcessLine: An 'allowusers' line needs a filename parameter."},
        {"unknown keyword", "colour blue\ndomain OFFICE PROXY\n", 1, "ProcessLine: Ignoring 'colour' line."},
    };
    for (const auto &c : cases) {
        lanpassReset();
        // Without this the "no file" row could find a file from an earlier run of the loop.
        unlink(path("lanpass.conf").c_str());
        // OFFICE must be in the directory in every row, or the good domain line would be ignored
        // as well.
        writeDirectory();
        if (c.conf)
            write("lanpass.conf", c.conf);
        // The first message of this load must be lines[0], so older ones are dropped.
        cap->drain();
        EXPECT_EQ(OpenConfigFile() == 0, c.usable == 1) << c.what;
        std::vector<std::string> lines = cap->drain();
        ASSERT_FALSE(lines.empty()) << c.what;
        // 11 is the user facility, 8, plus the error level, 3.
        EXPECT_THAT(lines[0], StartsWith("<11>")) << c.what;
        EXPECT_THAT(lines[0], HasSubstr(c.message)) << c.what;
    }
}

TEST_F(Lanpass, SixteenDomainsAtMost)
{
    std::string dirfile, conf;
    // Makes D0 to D16, all of them known to the directory, so D16 can be turned down only for
    // being the seventeenth.
    for (int i = 0; i < 17; i++) {
        dirfile += "domain D" + std::to_string(i) + " \\\\DC" + std::to_string(i) + "\n";
        conf += "domain D" + std::to_string(i) + " G\n";
    }
    write("lanpass.dir", dirfile);
    write("lanpass.conf", conf);
    // One domain too many is reported but does not make the load fail.
    ASSERT_EQ(OpenConfigFile(), 0);
    EXPECT_EQ(lanDomainCount, 16);
    std::vector<std::string> lines = cap->drain();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], EndsWith("AddDomain: Ignoring 'D16' domain line; too many domains."));
}

TEST_F(Lanpass, ConfigurationFromEtcAndNoEnvironment)
{
    configure();
    unsetenv("LANPASS");
    cap->drain();
    // The configuration file exists by now, so the failure comes from the undefined variables
    // alone.
    EXPECT_EQ(OpenConfigFile(), -1);
    EXPECT_THAT(cap->next(), EndsWith("OpenConfigFile: Environment variables LANPASS and ETC are undefined."));
    // ETC names a directory, unlike LANPASS in the message above, and the file lanpass.conf is
    // looked for inside it.
    setenv("ETC", dir.c_str(), 1);
    EXPECT_EQ(OpenConfigFile(), 0);
    // The environment belongs to the whole process, so the variable would otherwise stay set for
    // later tests.
    unsetenv("ETC");
}

// The program's loop: one answer per line, unbuffered, "ERR" for a line
// whose newline is not within its first 254 characters.
TEST_F(Lanpass, ServeAnswersEveryLine)
{
    configure();
    ASSERT_EQ(start(), 0);
    // "alice secret" has 12 characters, so 241 blanks bring the line to 253 and its newline is the
    // 254th character. One blank more makes the newline the 255th, which is too late. The blanks
    // end the password and do not change it.
    std::string fits = "alice secret" + std::string(253 - 12, ' ');
    std::string too_long = "alice secret" + std::string(254 - 12, ' ');
    std::string input = fits + "\n" + too_long + "\n" + "alice wrong\n" + "alice secret";  // last without newline
    FILE *in = fmemopen(input.data(), input.size(), "r");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Runs to the end of the input in this thread. That works because the few answer bytes fit in
    // the pipe and wait there until the read below.
    lanpassServe(in, fds[1], 1);
    fclose(in);
    close(fds[1]);
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    close(fds[0]);
    // The four answers show that the overlong line gets exactly one answer and its rest is not
    // taken for another request. A failed read gives an empty string here instead of a negative
    // length.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "OK\nERR\nERR\nOK\n");

    // with unusable lists every line is refused
    std::string one = "alice secret\n";
    in = fmemopen(one.data(), one.size(), "r");
    ASSERT_EQ(pipe(fds), 0);
    lanpassServe(in, fds[1], 0);
    fclose(in);
    close(fds[1]);
    n = read(fds[0], buf, sizeof(buf));
    close(fds[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "ERR\n");
}

TEST_F(Lanpass, DomainMessagesUseTheAuthorisationFacility)
{
    configure();
    ASSERT_EQ(start(), 0);
    cap->drain();
    struct {
        const char *line;
        const char *message;
    } cases[] = {
        {"mallory x", "QueryDomain: Net32UserGetGroups rc = 2221 for user 'mallory'"},
        {"alice nope", "QueryDomain: user 'alice' can't be logged in"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(answer(c.line), "ERR");
        std::vector<std::string> lines = cap->drain();
        bool seen = false;
        // A request may send other messages too, so the wanted one is searched for and not
        // expected at a fixed place.
        for (const std::string &d : lines)
            if (d.find(c.message) != std::string::npos) {
                seen = true;
                // 38 is the authorisation facility, 32, plus the info level, 6.
                EXPECT_THAT(d, StartsWith("<38>"));
            }
        EXPECT_TRUE(seen) << c.line;
    }
    // carol is refused by OFFICE's group and accepted by OTHER
    EXPECT_EQ(answer("carol carol1"), "OK");
    std::vector<std::string> lines = cap->drain();
    ASSERT_FALSE(lines.empty());
    // The refusal by OFFICE is the last message, so the acceptance by OTHER that follows it sends
    // none.
    EXPECT_THAT(lines.back(), EndsWith("QueryDomain: user 'carol' does not belong to specified group"));
}

TEST(LanpassRecord, CapitalsCutAndPadding)
{
    char rec[64];
    // Filled with a visible character first, so that a byte the function leaves untouched is
    // noticed.
    memset(rec, 'x', sizeof(rec));
    lanpassLogonRecord(rec, sizeof(rec), "aliceALICEaliceALICEzzz", "abcdefghijklmnopqrstuvwxyz");
    // The name has 23 characters and is cut to 20, at bytes 0 to 19, with a NUL at 20 and another
    // at 21. The password starts at 22; its 26 letters are cut to 24, which end at byte 45, with a
    // NUL at 46.
    EXPECT_EQ(std::string(rec, 21), std::string("ALICEALICEALICEALICE") + '\0');
    EXPECT_EQ(rec[21], '\0');
    EXPECT_EQ(std::string(rec + 22, 25), std::string("ABCDEFGHIJKLMNOPQRSTUVWX") + '\0');
    for (size_t i = 47; i < sizeof(rec); i++)
        EXPECT_EQ(rec[i], '\0') << i;
}

}  // namespace
