/*
 * Each test hands a word list to runScan, which calls getopt, getopt_long or getopt_long_only
 * until it returns -1 and turns the results into one string. The tests compare that string, the
 * final optind, the reordered words and the captured standard error. The scanner keeps its
 * position and results in namespace globals, so scans cannot overlap and runScan resets them
 * first.
 */
#include "core/velko_getopt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The proxy's own option string.
const char *const kProxyOpts = "CDFH:NRSVYXa:d:f:hk:m::n:p:u:vz\xA4:?";

struct Scan {
    std::string seen;                // "c" or "c=arg" per option, blank-separated
    std::vector<std::string> after;  // argv after the scan (permuted)
    // Index of the first word the scan left as plain; equal to argc when there is none.
    int optind;
    std::string err;                 // standard error
};

// The words are taken by value because argv points into them. The scanner reorders only those
// pointers, and the result copies the strings out before the words go away.
Scan runScan(std::vector<std::string> words, const char *optstring,
             const velko_getopt::option *longopts = nullptr, bool long_only = false)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = (int)words.size();

    // Without this reset a scan would carry on from where the previous one stopped.
    velko_getopt::optind = 0;
    velko_getopt::opterr = 1;
    Scan r;
    testing::internal::CaptureStderr();
    int c;
    int guard = 0;
    for (;;) {
        if (longopts && long_only)
            c = velko_getopt::getopt_long_only(argc, argv.data(), optstring, longopts, nullptr);
        else if (longopts)
            c = velko_getopt::getopt_long(argc, argv.data(), optstring, longopts, nullptr);
        else
            c = velko_getopt::getopt(argc, argv.data(), optstring);
        // The guard ends a scan that never returns -1, so a broken scanner fails a comparison
        // instead of hanging the run.
        if (c == -1 || ++guard > 50)
            break;
        if (!r.seen.empty())
            r.seen += ' ';
        // Code 1 marks a plain argument returned in order. Other codes outside printable ASCII are
        // written as numbers: 0xA4 becomes "#164", and the 0 of a flag option "#0".
        if (c == 1)
            r.seen += "1";
        else if (c >= 32 && c < 127)
            r.seen += (char)c;
        else
            r.seen += "#" + std::to_string(c);
        // optarg is null when an option has no argument, which is how "m" and "m=X" come out
        // differently.
        if (velko_getopt::optarg)
            r.seen += std::string("=") + velko_getopt::optarg;
    }
    r.err = testing::internal::GetCapturedStderr();
    r.optind = velko_getopt::optind;
    for (int i = 0; i < argc; i++)
        r.after.push_back(argv[i]);
    return r;
}

// POSIXLY_CORRECT changes both the ordering and the message wording, so it is cleared before each
// test, in case the shell set it, and again afterwards.
class GetoptTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("POSIXLY_CORRECT"); }
    void TearDown() override { unsetenv("POSIXLY_CORRECT"); }
};

struct Case {
    std::vector<std::string> argv;
    const char *seen;
    int optind;
};

TEST_F(GetoptTest, ProxyOptionTable)
{
    // A slash introduces options just as a dash does. In the 0xA4 row with "1,2" the literal is
    // split in two, because the hex escape would otherwise swallow the digit 1.
    const Case cases[] = {
        {{"velko", "-v"}, "v", 2},
        {{"velko", "/v"}, "v", 2},
        {{"velko", "-CDF"}, "C D F", 2},
        {{"velko", "/CD", "-z"}, "C D z", 3},
        {{"velko", "-f", "a.conf"}, "f=a.conf", 3},
        {{"velko", "/f", "a.conf"}, "f=a.conf", 3},
        {{"velko", "-fa.conf"}, "f=a.conf", 2},
        {{"velko", "-kreconfigure", "-n", "3"}, "k=reconfigure n=3", 4},
        // Optional argument only in the same word.
        {{"velko", "-m"}, "m", 2},
        {{"velko", "-mX"}, "m=X", 2},
        {{"velko", "-m", "X"}, "m", 2},
        // The 0xA4 option comes back as an unsigned byte.
        {{"velko", "-\xA4", "33,9"}, "#164=33,9", 3},
        {{"velko", "-\xA4" "1,2"}, "#164=1,2", 2},
        // "--" ends the options.
        {{"velko", "--", "-v"}, "", 2},
        // A lone "/" or "-" is a plain argument.
        {{"velko", "/"}, "", 1},
        {{"velko", "-"}, "", 1},
    };
    for (const auto &tc : cases) {
        Scan r = runScan(tc.argv, kProxyOpts);
        EXPECT_EQ(r.seen, tc.seen) << tc.argv[1];
        EXPECT_EQ(r.optind, tc.optind) << tc.argv[1];
        EXPECT_EQ(r.err, "") << tc.argv[1];
    }
}

TEST_F(GetoptTest, PermutesPlainArgumentsBehindOptions)
{
    Scan r = runScan({"velko", "one", "-v", "two", "/f", "x", "three", "-C"}, kProxyOpts);
    EXPECT_EQ(r.seen, "v f=x C");
    // "x" moves along with "/f" as its argument, while the plain words keep their own order. Four
    // option words after the program name put optind at 1 + 4 = 5.
    std::vector<std::string> want = {"velko", "-v", "/f", "x", "-C", "one", "two", "three"};
    EXPECT_EQ(r.after, want);
    EXPECT_EQ(r.optind, 5);  // the first plain argument
}

TEST_F(GetoptTest, DoubleDashKeepsLaterWordsPlain)
{
    Scan r = runScan({"velko", "one", "-v", "--", "-C", "two"}, kProxyOpts);
    EXPECT_EQ(r.seen, "v");
    // "--" is itself moved ahead of "one" and counted as consumed, so optind is 3. "-C" comes
    // after it and stays a plain word.
    std::vector<std::string> want = {"velko", "-v", "--", "one", "-C", "two"};
    EXPECT_EQ(r.after, want);
    EXPECT_EQ(r.optind, 3);
}

TEST_F(GetoptTest, PosixlyCorrectStopsAtFirstPlainArgument)
{
    setenv("POSIXLY_CORRECT", "1", 1);
    Scan r = runScan({"velko", "-v", "plain", "-C"}, kProxyOpts);
    EXPECT_EQ(r.seen, "v");
    EXPECT_EQ(r.optind, 2);
    std::vector<std::string> want = {"velko", "-v", "plain", "-C"};
    EXPECT_EQ(r.after, want);
}

TEST_F(GetoptTest, LeadingPlusAndMinusSelectOrdering)
{
    // A leading plus stops at "x" without the environment variable, so "-b" is never read.
    Scan plus = runScan({"prog", "-a", "x", "-b"}, "+ab");
    EXPECT_EQ(plus.seen, "a");
    EXPECT_EQ(plus.optind, 2);

    // A leading minus returns plain words in place as code 1, with the word in optarg.
    Scan minus = runScan({"prog", "x", "-a", "y"}, "-ab");
    EXPECT_EQ(minus.seen, "1=x a 1=y");
}

TEST_F(GetoptTest, ErrorMessages)
{
    struct {
        std::vector<std::string> argv;
        const char *opts;
        bool posix;
        const char *seen;
        const char *err;
    } cases[] = {
        {{"velko", "-q"}, kProxyOpts, false, "?", "velko: invalid option -- q\n"},
        {{"velko", "/q"}, kProxyOpts, false, "?", "velko: invalid option -- q\n"},
        {{"velko", "-q"}, kProxyOpts, true, "?", "velko: illegal option -- q\n"},
        {{"velko", "-k"}, kProxyOpts, false, "?", "velko: option requires an argument -- k\n"},
        // A leading ':' silences the messages and reports ':' for a missing argument.
        {{"prog", "-k"}, ":k:", false, ":", ""},
        {{"prog", "-q"}, ":k:", false, "?", ""},
        // ':' itself is never an option.
        {{"prog", "-:"}, "a:", false, "?", "prog: invalid option -- :\n"},
    };
    for (const auto &tc : cases) {
        // The fixture clears the variable only between tests, so each case sets its own state.
        if (tc.posix)
            setenv("POSIXLY_CORRECT", "1", 1);
        else
            unsetenv("POSIXLY_CORRECT");
        Scan r = runScan(tc.argv, tc.opts);
        EXPECT_EQ(r.seen, tc.seen) << tc.argv[1];
        EXPECT_EQ(r.err, tc.err) << tc.argv[1];
    }
}

TEST_F(GetoptTest, OptoptNamesTheOffendingCharacter)
{
    Scan r = runScan({"velko", "-q"}, kProxyOpts);
    // optopt keeps its value after the scan ends. It is set both for an unknown letter and for a
    // known one that lacks its argument.
    EXPECT_EQ(velko_getopt::optopt, 'q');
    r = runScan({"velko", "-n"}, kProxyOpts);
    EXPECT_EQ(velko_getopt::optopt, 'n');
}

TEST_F(GetoptTest, LongOptions)
{
    int flag = 0;
    // An entry with a null flag returns its last member. "set" instead stores 7 in flag and
    // returns 0.
    const velko_getopt::option longopts[] = {
        {"verbose", velko_getopt::no_argument, nullptr, 'v'},
        {"file", velko_getopt::required_argument, nullptr, 'f'},
        {"level", velko_getopt::optional_argument, nullptr, 'l'},
        {"verify", velko_getopt::no_argument, nullptr, 'V'},
        {"set", velko_getopt::no_argument, &flag, 7},
        {nullptr, 0, nullptr, 0},
    };
    // A prefix is enough when it fits one name: "--verb" can only be verbose, but "--ver" also
    // fits verify.
    struct {
        std::vector<std::string> argv;
        const char *seen;
        const char *err;
    } cases[] = {
        {{"p", "--verbose"}, "v", ""},
        {{"p", "/-verbose"}, "v", ""},
        {{"p", "--file=a", "--file", "b"}, "f=a f=b", ""},
        {{"p", "--level", "--level=3"}, "l l=3", ""},
        {{"p", "--verb"}, "v", ""},
        {{"p", "--ver"}, "?", "p: option `--ver' is ambiguous\n"},
        {{"p", "--nope"}, "?", "p: unrecognized option `--nope'\n"},
        {{"p", "--verbose=1"}, "?", "p: option `--verbose' doesn't allow an argument\n"},
        // After "/-" the message names the option as after "--".
        {{"p", "/-verbose=1"}, "?", "p: option `--verbose' doesn't allow an argument\n"},
        {{"p", "--file"}, "?", "p: option `--file' requires an argument\n"},
        {{"p", "--set"}, "#0", ""},
    };
    for (const auto &tc : cases) {
        Scan r = runScan(tc.argv, "vf:l::", longopts);
        EXPECT_EQ(r.seen, tc.seen) << tc.argv[1];
        EXPECT_EQ(r.err, tc.err) << tc.argv[1];
    }
    EXPECT_EQ(flag, 7);
}

TEST_F(GetoptTest, LongOnlyAndWForms)
{
    const velko_getopt::option longopts[] = {
        {"verbose", velko_getopt::no_argument, nullptr, 'v'},
        {"vast", velko_getopt::no_argument, nullptr, 'a'},
        {nullptr, 0, nullptr, 0},
    };
    // With a single dash the long names are tried, and "-x", which fits none of them, is still
    // found as a short option.
    Scan r = runScan({"p", "-verbose", "-x"}, "x", longopts, true);
    EXPECT_EQ(r.seen, "v x");
    r = runScan({"p", "-nope"}, "x", longopts, true);
    EXPECT_EQ(r.seen, "?");
    EXPECT_EQ(r.err, "p: unrecognized option `-nope'\n");

    // "W;" makes "-W name" act like "--name", with the name in the next word or the same one.
    r = runScan({"p", "-W", "verbose", "-Wvast"}, "W;", longopts);
    EXPECT_EQ(r.seen, "v a");
    r = runScan({"p", "-W", "v"}, "W;", longopts);
    // "v" begins both verbose and vast. The error still leaves the word in optarg.
    EXPECT_EQ(r.seen, "?=v");
    EXPECT_EQ(r.err, "p: option `-W v' is ambiguous\n");
    r = runScan({"p", "-W", "verbose=2"}, "W;", longopts);
    EXPECT_EQ(r.err, "p: option `-W verbose' doesn't allow an argument\n");
}

} // namespace
