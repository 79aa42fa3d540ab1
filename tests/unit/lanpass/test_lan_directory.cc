/*
 * Tests the LAN directory calls that find a domain's controller, list a user's groups and check a
 * logon, all answered from a text file. Each test writes that file into the temporary folder of
 * the base fixture, makes calls and compares return codes and results. The file is read again when
 * it changes, so a test can rewrite it between calls. Complaints about bad lines go to syslog,
 * where the base fixture's capture socket picks them up.
 */
#include "helpers/lanpass/lan_directory.h"
#include "helpers/lanpass/lanpass.h"
#include "lanpass_env.h"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using lanpass_env::hashOf;

namespace {

// Points the directory at a file in the test's own folder and wraps two calls that need prepared
// buffers.
class LanDirectory : public lanpass_env::LanpassTest {
  protected:
    void SetUp() override
    {
        // Has to run first, because it makes the folder that path() builds on.
        LanpassTest::SetUp();
        lanDirectorySetFile(path("lan.dir").c_str());
    }
    // Packs the name and password into a logon record and returns the directory's code for it, 0
    // when the logon is accepted.
    int validate(const char *dc, const char *user, const char *password)
    {
        char rec[LP_WORK_BUFFER];
        lanpassLogonRecord(rec, sizeof(rec), user, password);
        return lanDirectory.logonValidate(dc, 1, rec, sizeof(rec));
    }
    // The caller picks the buffer size so that a test can make it too small. Names come back in
    // fixed-width entries, so entry i starts at i * LAN_GROUP_ENTRY_LEN, and only the entries
    // reported as read are taken.
    std::vector<std::string> groups(const char *dc, const char *user, size_t bufsize, int *rc)
    {
        std::vector<char> buf(bufsize);
        unsigned read = 0, total = 0;
        *rc = lanDirectory.userGetGroups(dc, user, 0, buf.data(), bufsize, &read, &total);
        std::vector<std::string> out;
        for (unsigned i = 0; i < read; i++)
            out.emplace_back(buf.data() + i * LAN_GROUP_ENTRY_LEN);
        return out;
    }
};

TEST_F(LanDirectory, ControllersGroupsAndLogons)
{
    // Letter case differs between the file and the calls on purpose, since names must match either
    // way. The "!" before the hash of "locked" keeps every password from matching it.
    write("lan.dir", "domain OFFICE \\\\DC1\n"
                     "user office Alice " + hashOf("SECRET") + "\n"
                     "user OFFICE locked !" + hashOf("SECRET") + "\n"
                     "group OFFICE PROXY alice locked\n"
                     "group OFFICE Staff ALICE\n"
                     "group OFFICE Other bob\n");
    char dc[LAN_DCNAME_LEN];
    EXPECT_EQ(lanDirectory.getDCName(nullptr, "office", dc), 0);
    EXPECT_STREQ(dc, "\\\\DC1");
    EXPECT_EQ(lanDirectory.getDCName(nullptr, "HOME", dc), LAN_NERR_DC_NOT_FOUND);

    int rc;
    EXPECT_THAT(groups("\\\\dc1", "ALICE", 4096, &rc), ::testing::ElementsAre("PROXY", "Staff"));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(groups("\\\\DC1", "bob", 4096, &rc).empty());
    EXPECT_EQ(rc, LAN_NERR_USER_NOT_FOUND);  // a member line alone makes no user
    // Room for one entry gives the first group and a code saying that there is more.
    EXPECT_THAT(groups("\\\\DC1", "alice", LAN_GROUP_ENTRY_LEN, &rc), ::testing::ElementsAre("PROXY"));
    EXPECT_EQ(rc, LAN_ERROR_MORE_DATA);

    // The stored hash is made from the password in capitals, so "secret" and "SECRET" both pass.
    struct {
        const char *user;
        const char *password;
        int rc;
    } logons[] = {
        {"alice", "secret", 0},
        {"alice", "SECRET", 0},
        {"alice", "secreT!", LAN_ERROR_ACCESS_DENIED},
        {"alice", "", LAN_ERROR_ACCESS_DENIED},
        {"nobody", "secret", LAN_ERROR_ACCESS_DENIED},  // the same answer as a wrong password
        {"locked", "secret", LAN_ERROR_ACCESS_DENIED},  // a hash that no password gives
    };
    for (const auto &l : logons)
        EXPECT_EQ(validate("\\\\DC1", l.user, l.password), l.rc) << l.user << " " << l.password;
    EXPECT_EQ(validate("\\\\DC9", "alice", "secret"), LAN_ERROR_ACCESS_DENIED);
}

TEST_F(LanDirectory, ChangesAreReadAtTheNextCall)
{
    write("lan.dir", "domain OFFICE DC1\nuser OFFICE alice " + hashOf("OLD") + "\n");
    EXPECT_EQ(validate("DC1", "alice", "old"), 0);
    // Both versions of the file have the same length and may be written within the same second, so
    // neither the size nor a time in whole seconds would show the change.
    write("lan.dir", "domain OFFICE DC1\nuser OFFICE alice " + hashOf("NEW") + "\n");
    EXPECT_EQ(validate("DC1", "alice", "old"), LAN_ERROR_ACCESS_DENIED);
    EXPECT_EQ(validate("DC1", "alice", "new"), 0);
    unlink(path("lan.dir").c_str());
    // Once the file is gone, earlier contents are not used, and the code differs from that of a
    // wrong password.
    EXPECT_EQ(validate("DC1", "alice", "new"), LAN_NERR_NET_NOT_STARTED);
    char dc[LAN_DCNAME_LEN];
    EXPECT_EQ(lanDirectory.getDCName(nullptr, "OFFICE", dc), LAN_NERR_NET_NOT_STARTED);
}

TEST_F(LanDirectory, BadLinesAreReportedAndSkipped)
{
    write("lan.dir", "domain OFFICE DC1\n"
                     "domain OFFICE DC2\n"
                     "user NOWHERE bob x\n"
                     "user OFFICE aliceALICEaliceALICEx " + hashOf("X") + "\n"
                     "group OFFICE ABCDEFGHIJKLMNOPQRSTU alice\n"
                     "user OFFICE alice\n"
                     "frobnicate\n"
                     "user OFFICE alice " + hashOf("SECRET") + "\n");
    // This call makes the directory read the file and send its reports, so it must come before
    // drain().
    EXPECT_EQ(validate("DC1", "alice", "secret"), 0);
    std::vector<std::string> lines = cap->drain();
    const char *why[] = {"line 2: domain already defined", "line 3: unknown domain",
                         "line 4: user name longer than 20 characters", "line 5: group name longer than 20 characters",
                         "line 6: 'user' needs DOMAIN, NAME and HASH", "line 7: unknown keyword"};
    // Stops on a different count, which keeps why[i] within its array below.
    ASSERT_EQ(lines.size(), sizeof(why) / sizeof(why[0]));
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_THAT(lines[i], HasSubstr(why[i]));
        // The syslog priority is facility * 8 + severity: user (1) and error (3) give 11.
        EXPECT_THAT(lines[i], ::testing::StartsWith("<11>"));
    }
}

}  // namespace
