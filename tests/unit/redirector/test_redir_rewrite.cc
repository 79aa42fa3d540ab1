// KOTRSERVER -r and -m: rule files written back normalised and without the
// rules the loading dropped, the same the second time.
#include "helpers/redirector/redir_lib.h"
#include "helpers/redirector/redir_rewrite.h"
#include "helpers/redirector/redir_rules.h"
#include "tests/unit/redirector/kotr_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *kRules = "# header\n"
                     "DefaultRedir=dot.gif\n"
                     "BlackList=KOTR/domains\n"
                     "RedirRules\n"
                     "http://www.a.test/x other.html\n"
                     "a.test/x\n"  // the same rule once normalised: dropped
                     "b.test dot.gif\n"
                     "b.test/deeper\n"  // covered by b.test
                     "[group]\n"
                     "*word\n"
                     "!www.ok.test\n"
                     ".zip$ zip.html\n";
const char *kDomains = "# list\n"
                       "bad.test\n"
                       "\n"
                       "www.worse.test\n"
                       "bad.test/sub\n";
// bad.test is already in kDomains and fresh.test is not, so a merge has one line to drop and one
// to keep.
const char *kMerge = "bad.test\n"
                     "fresh.test\n";

struct RewriteTest : KotrDir {
    void SetUp() override
    {
        // The base set-up goes first: it makes the temporary folder current and creates KOTR in
        // it, and the relative paths below depend on both.
        KotrDir::SetUp();
        std::ofstream("KOTR/redir.rules") << kRules;
        std::ofstream("KOTR/domains") << kDomains;
        std::ofstream("merge") << kMerge;
    }
    // The load must come first: it fills redirConfig, whose BlackList names the list file
    // rewritten below, and it settles which rules are dropped. With compress 0 a dropped rule
    // leaves an empty line in its place; with 1 the line goes too.
    static void rewrite(int compress, const char *merge = nullptr)
    {
        ReadRulesFile(&redirConfig, "KOTR/redir.rules", merge);
        RewriteRulesFile("KOTR/redir.rules", compress);
        RewriteListFile(redirConfig.BlackList, REDIR_FILE_BLACK, compress);
        if (merge)
            RewriteListFile(merge, REDIR_FILE_MERGE, compress);
    }
};

TEST_F(RewriteTest, RulesAreWrittenNormalisedAndTheSecondRunChangesNothing)
{
    rewrite(0);
    const std::string rules = slurp("KOTR/redir.rules");
    EXPECT_EQ(rules, "# header\n"
                     "DefaultRedir=dot.gif\n"
                     "BlackList=KOTR/domains\n"
                     "RedirRules\n"
                     "a.test/x other.html\n"
                     "\n"
                     "b.test\n"  // its URL is the default: written without one
                     "\n"
                     "[group]\n"
                     "*word\n"
                     "!ok.test\n"
                     ".zip$ zip.html\n");
    // bad.test/sub is covered by bad.test and becomes the last empty line; the one in the middle
    // was already in kDomains.
    EXPECT_EQ(slurp("KOTR/domains"), "# list\nbad.test\n\nworse.test\n\n");
    rewrite(0);
    EXPECT_EQ(slurp("KOTR/redir.rules"), rules);
    EXPECT_EQ(slurp("KOTR/domains"), "# list\nbad.test\n\nworse.test\n\n");
    struct stat st;
    EXPECT_NE(stat("KOTR/tmp.tmp", &st), 0) << "the new file replaced the old";
}

TEST_F(RewriteTest, CompressDropsTheLinesOfDroppedRules)
{
    rewrite(1);
    const std::string rules = slurp("KOTR/redir.rules");
    // kRules has no empty line of its own, so one found here would be the trace of a dropped rule.
    EXPECT_EQ(rules.find("\n\n"), std::string::npos) << rules;
    EXPECT_NE(rules.find("RedirRules\na.test/x other.html\nb.test\n[group]\n"), std::string::npos) << rules;
    // a short line stays only right after a comment or group line
    EXPECT_EQ(slurp("KOTR/domains"), "# list\nbad.test\nworse.test\n");
    rewrite(1);
    EXPECT_EQ(slurp("KOTR/redir.rules"), rules);
}

TEST_F(RewriteTest, MergeKeepsOnlyWhatIsNewToTheOtherLists)
{
    rewrite(1, "merge");
    EXPECT_EQ(slurp("merge"), "fresh.test\n");
    // The merge file now holds just fresh.test, so even compress 0 has no dropped rule to leave an
    // empty line for.
    rewrite(0, "merge");
    EXPECT_EQ(slurp("merge"), "fresh.test\n");
    std::ofstream("merge") << kMerge;
    // The black list was compressed by the first run but still holds bad.test, so the restored
    // merge file loses that line again.
    rewrite(0, "merge");
    EXPECT_EQ(slurp("merge"), "\nfresh.test\n");
}

} // namespace
