// ACL types: parsing of each type's data, matching, dump and re-parse,
// redefinition rules, access lines and deny_info lines.
#include "acl_test_env.h"

#include <gmock/gmock.h>

#include <algorithm>

using acl_test::AclTest;
using testing::HasSubstr;
using testing::Not;

namespace {

// Feeds configuration lines to the ACL parsers and checks what was kept, what it matches and what
// was logged. config() in the base class sends "acl" lines to Config.acl, "deny_info" lines to
// deny_ and access lines to access_ or a given list. Tests then look an ACL up by name and read
// its data back through words(), or call a match routine on it directly, or put a request through
// fast(). State is global, so tests that reuse a name in a loop destroy the list between rounds,
// because a second definition of the same type appends to the first.
class Acl : public AclTest {};
// GoogleTest runs suites whose names end in DeathTest before the others, which is why these cases
// have a class of their own.
class AclDeathTest : public AclTest {};

// The result of inet_pton is not looked at, so text must be a complete dotted address.
struct in_addr addr(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

TEST_F(Acl, AddressFormsAndClassMasks)
{
    struct Case {
        const char *entry;
        const char *dumped;  // "" when the entry is refused
    } cases[] = {
        {"all", "0.0.0.0/0.0.0.0"},
        {"0.0.0.0/0.0.0.0", "0.0.0.0/0.0.0.0"},
        {"10.0.0.0", "10.0.0.0/255.0.0.0"},
        {"172.16.0.0", "172.16.0.0/255.255.0.0"},
        {"10.1.2.0", "10.1.2.0/255.255.255.0"},
        {"10.1.2.3", "10.1.2.3"},
        {"10.0.0.0/8", "10.0.0.0/255.0.0.0"},
        {"10.1.2.0/24", "10.1.2.0/255.255.255.0"},
        {"10.1.2.3/32", "10.1.2.3"},
        {"0.0.0.0/0", "0.0.0.0/0.0.0.0"},
        // a mask that does not match its address masks it
        {"10.1.2.3/255.0.0.0", "10.0.0.0/255.0.0.0"},
        {"10.1.2.3/8", "10.0.0.0/255.0.0.0"},
        // ranges take the class mask of the second address
        {"10.0.0.5-10.0.0.9", "10.0.0.5-10.0.0.9"},
        {"10.0.0.0-10.5.0.0", "10.0.0.0-10.5.0.0/255.255.0.0"},
        {"10.0.1.0-10.0.9.0/255.255.255.0", "10.0.1.0-10.0.9.0/255.255.255.0"},
        {"10.0.0.0/33", ""},
        {"10.0.0.0/1.2", ""},
        {"1.2.3/8", ""},
        // a mask length is decimal digits alone, 0 to 32, never wrapped
        {"10.0.0.0/4294967304", ""},
        {"10.0.0.0/-8", ""},
        {"10.0.0.0/+8", ""},
        {"10.0.0.0/08", "10.0.0.0/255.0.0.0"},
        // a non-contiguous mask is kept as written
        {"127.0.0.0/255.0.0.255", "127.0.0.0/255.0.0.255"},
    };
    // Among the refused lengths, 4294967304 is 2^32 + 8; held in 32 bits it would wrap to 8 and
    // pass as a valid /8.
    for (const Case &c : cases) {
        config(std::string("acl a src ") + c.entry);
        acl *a = aclLookupByName("a");
        // The entry is the sole data on its line, so refusing it leaves the ACL empty and the ACL
        // itself is dropped.
        if (!*c.dumped) {
            EXPECT_EQ(a, nullptr) << c.entry;
        } else {
            ASSERT_NE(a, nullptr) << c.entry;
            EXPECT_EQ(words(a), std::vector<std::string>{c.dumped}) << c.entry;
        }
        // Without this the next entry would be appended to the ACL just tested and judged against
        // its addresses for overlap.
        aclDestroyAcls(&Config.acl);
    }
}

TEST_F(Acl, NetmaskWarningAndInvalidEntryMessages)
{
    std::string log = logOf([&] { config("acl a src 10.1.2.3/255.0.0.0"); });
    EXPECT_THAT(log, HasSubstr("Netmask masks away part of the specified IP in '10.1.2.3/255.0.0.0'"));
    log = logOf([&] { config("acl b src 10.0.0.0/40\nacl c src 10.0.0.1-1.2.3\n"); });
    EXPECT_THAT(log, HasSubstr("unknown netmask '40'"));
    EXPECT_THAT(log, HasSubstr("unknown second address '1.2.3'"));
    EXPECT_THAT(log, HasSubstr("IGNORING invalid ACL: acl b src 10.0.0.0/40"));
    EXPECT_EQ(aclLookupByName("b"), nullptr);
}

// A bad mask loses just its entry, but a bad octet ends the program. EXPECT_DEATH runs the line in
// a child process, so this process's ACL list is left as it was.
TEST_F(AclDeathTest, AnOutOfRangeOctetIsFatal)
{
    EXPECT_DEATH(config("acl a src 10.0.0.256"), HasSubstr("decode_addr: unsafe IP address"));
}

TEST_F(Acl, AddressMatchingAtTheEdges)
{
    config("acl net src 10.0.0.0/8\n"
           "acl range src 192.168.1.5-192.168.1.9\n"
           "acl host src 172.16.1.1\n");
    struct Case {
        const char *acl;
        const char *address;
        int match;
    } cases[] = {
        {"net", "10.0.0.0", 1},       {"net", "10.255.255.255", 1}, {"net", "9.255.255.255", 0},
        {"net", "11.0.0.0", 0},       {"range", "192.168.1.5", 1},  {"range", "192.168.1.9", 1},
        {"range", "192.168.1.4", 0},  {"range", "192.168.1.10", 0}, {"host", "172.16.1.1", 1},
        {"host", "172.16.1.2", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(aclMatchIp((acl_ip_list *)aclLookupByName(c.acl)->data, addr(c.address)), c.match)
            << c.acl << " " << c.address;
}

TEST_F(Acl, OverlappingNetworksKeepTheFirstInEitherOrder)
{
    // Level 0 is enough to see these warnings, so they show up even with the quietest debug
    // setting.
    std::string log = logOf([&] { config("acl a src 10.0.0.0/8 10.1.0.0/16 192.168.0.0/16"); }, 0);
    // The dump lists entries in address order, not in the order of the line; list c below shows
    // the difference.
    EXPECT_EQ(words(aclLookupByName("a")),
              (std::vector<std::string>{"10.0.0.0/255.0.0.0", "192.168.0.0/255.255.0.0"}));
    EXPECT_THAT(log, HasSubstr("WARNING: '10.1.0.0/255.255.0.0' is a subnetwork of '10.0.0.0/255.0.0.0'"));
    EXPECT_THAT(log, HasSubstr("WARNING: because of this '10.1.0.0/255.255.0.0' is ignored"));
    EXPECT_THAT(log, HasSubstr("WARNING: You should probably remove '10.1.0.0/255.255.0.0' from the ACL named 'a'"));

    log = logOf([&] { config("acl b src 10.1.0.0/16 10.0.0.0/8"); }, 0);
    EXPECT_EQ(words(aclLookupByName("b")), (std::vector<std::string>{"10.1.0.0/255.255.0.0"}));
    EXPECT_THAT(log, HasSubstr("WARNING: '10.1.0.0/255.255.0.0' is a subnetwork of '10.0.0.0/255.0.0.0'"));
    EXPECT_THAT(log, HasSubstr("WARNING: because of this '10.0.0.0/255.0.0.0' is ignored"));
    // ranges sharing one address overlap; neighbours do not; a range that
    // only partly overlaps keeps the addresses it adds
    log = logOf([&] { config("acl c src 10.0.0.1-10.0.0.5 10.0.0.5 10.0.0.6 10.0.0.0-10.0.0.1\n"); }, 0);
    EXPECT_EQ(words(aclLookupByName("c")), (std::vector<std::string>{"10.0.0.0", "10.0.0.1-10.0.0.5", "10.0.0.6"}));
    EXPECT_THAT(log, HasSubstr("WARNING: '10.0.0.0-10.0.0.1' overlaps '10.0.0.1-10.0.0.5': only '10.0.0.0' is added"));

    // the tree still finds what it kept
    EXPECT_EQ(aclMatchIp((acl_ip_list *)aclLookupByName("b")->data, addr("10.1.200.1")), 1);
    EXPECT_EQ(aclMatchIp((acl_ip_list *)aclLookupByName("b")->data, addr("10.2.0.1")), 0);
}

// An entry that partly overlaps kept ones is cut down to its new addresses, while one that
// contains a kept entry or lies inside one is ignored. Masks with gaps are compared by the
// addresses they really cover, not by their first and last address.
TEST_F(Acl, PartlyOverlappingAndScatteredEntriesLoseNoAddress)
{
    config("acl a src 127.0.0.5-127.0.0.9 127.0.0.1-127.0.0.6\n"
           "acl b src 127.0.0.0/255.0.0.255 127.0.0.1\n"
           "acl c src 10.0.0.20-10.0.0.29 10.0.0.40-10.0.0.49 10.0.0.25-10.0.0.44 10.0.0.0/24\n"
           "acl d src 10.0.0.0-10.0.0.9 10.0.0.3/255.255.255.3\n");
    EXPECT_EQ(words(aclLookupByName("a")), (std::vector<std::string>{"127.0.0.1-127.0.0.4", "127.0.0.5-127.0.0.9"}));
    EXPECT_EQ(words(aclLookupByName("c")),
              (std::vector<std::string>{"10.0.0.20-10.0.0.29", "10.0.0.30-10.0.0.39", "10.0.0.40-10.0.0.49"}));
    struct Case {
        const char *acl;
        const char *address;
        int match;
    } cases[] = {
        {"a", "127.0.0.1", 1},  {"a", "127.0.0.4", 1},  {"a", "127.0.0.9", 1},  {"a", "127.0.0.10", 0},
        {"a", "127.0.0.0", 0},  {"b", "127.0.0.1", 1},  {"b", "127.5.6.0", 1},  {"b", "127.5.6.1", 0},
        {"b", "128.0.0.0", 0},  {"c", "10.0.0.20", 1},  {"c", "10.0.0.33", 1},  {"c", "10.0.0.49", 1},
        {"c", "10.0.0.50", 0},  {"c", "10.0.0.19", 0},  {"d", "10.0.0.9", 1},   {"d", "10.0.0.10", 0},
        {"d", "10.0.0.255", 1}, {"d", "10.0.0.254", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(aclMatchIp((acl_ip_list *)aclLookupByName(c.acl)->data, addr(c.address)), c.match)
            << c.acl << " " << c.address;
}

TEST_F(Acl, DomainWordsOverlapAndMatchFromTheRight)
{
    std::string log = logOf([&] { config("acl a dstdomain .Example.COM www.example.com other.org"); }, 0);
    // Names are folded to lower case and ordered by comparing from the last character, so
    // other.org, ending in g, comes before .example.com, ending in m.
    EXPECT_EQ(words(aclLookupByName("a")), (std::vector<std::string>{"other.org", ".example.com"}));
    EXPECT_THAT(log, HasSubstr("WARNING: 'www.example.com' is a subdomain of '.example.com'"));
    EXPECT_THAT(log, HasSubstr("because of this 'www.example.com' is ignored"));

    // The earlier word wins even when the later one is wider, so hosts under example.com other
    // than www are not covered by this ACL.
    log = logOf([&] { config("acl b dstdomain www.example.com .example.com"); }, 0);
    EXPECT_EQ(words(aclLookupByName("b")), (std::vector<std::string>{"www.example.com"}));
    EXPECT_THAT(log, HasSubstr("because of this '.example.com' is ignored"));

    // a domain word after several names, one of them inside it
    log = logOf([&] { config("acl c dstdomain zexample.com a.example.com other.org www.example.com .example.com"); }, 0);
    // zexample.com ends in the same letters but has no dot before them, so it is not inside
    // .example.com. The two names that are inside it cause the domain word to be ignored.
    EXPECT_EQ(words(aclLookupByName("c")),
              (std::vector<std::string>{"other.org", "a.example.com", "www.example.com", "zexample.com"}));
    EXPECT_THAT(log, HasSubstr("because of this '.example.com' is ignored"));

    // The matcher gets the address of the ACL's own root pointer, not of a copy, so a root it
    // changes stays with the ACL.
    splayNode **tree = (splayNode **)&aclLookupByName("a")->data;
    // A word with a leading dot matches the domain itself and names below it, but not
    // badexample.com, where no dot precedes the suffix. A word without the dot matches that one
    // name, so x.other.org fails.
    struct Case {
        const char *host;
        int match;
    } cases[] = {
        {"example.com", 1}, {"a.b.EXAMPLE.com", 1}, {"badexample.com", 0},
        {"other.org", 1},   {"x.other.org", 0},     {"org", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(aclMatchDomainList(tree, c.host), c.match) << c.host;
    EXPECT_EQ(aclMatchDomainList(tree, nullptr), 0);
}

TEST_F(Acl, DomainOverlapsFoundByLookupAgreeWithComparingEveryPair)
{
    // Words from a few labels, so that names, domains and their overlaps
    // are frequent; the kept words must be those a pairwise comparison
    // in line order keeps.
    static const char *labels[] = {"a", "b", "ab", "ba", "x-a", "com"};
    // A fixed seed gives the same words in each run, so a failure can be repeated.
    unsigned seed = 7;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a short period, so the number is taken
        // from the upper half.
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 20; round++) {
        std::vector<std::string> kept;
        // Each round uses a new name; with the same one the words would be appended to the
        // previous round's ACL.
        std::string line = "acl d" + std::to_string(round) + " dstdomain";
        for (int i = 0; i < 40; i++) {
            // About a third of the words start with a dot and are domains. Each has one to three
            // labels out of six, few enough for duplicates and nested names to be common.
            std::string w = next(3) == 0 ? "." : "";
            for (unsigned k = 0, depth = 1 + next(3); k < depth; k++)
                w += std::string(k ? "." : "") + labels[next(6)];
            line += " " + w;
            bool overlaps = false;
            // Either word can be the domain that contains the other, so the match is tried both
            // ways round. Words already refused are not consulted: they do not block later ones.
            for (const std::string &o : kept)
                overlaps = overlaps || matchDomainName(w.c_str(), o.c_str()) == 0 ||
                           matchDomainName(o.c_str(), w.c_str()) == 0;
            if (!overlaps)
                kept.push_back(w);
        }
        // The captured log is thrown away; this keeps the many overlap warnings out of the test's
        // output.
        logOf([&] { config(line); }, 0);
        std::vector<std::string> got = words(aclLookupByName(("d" + std::to_string(round)).c_str()));
        // The dump comes in tree order and kept in line order, so both are sorted before they are
        // compared.
        std::sort(got.begin(), got.end());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(got, kept) << line;
    }
}

TEST_F(Acl, LargeDomainListsLoadWithTheirOverlapWarnings)
{
    // lines of 500 names each, appended to one ACL
    std::string text;
    // A name with its blank takes at most 15 characters, so 500 of them make a line of about
    // 7,500. The helper that starts a line copies it into a buffer of BUFSIZ bytes and would cut a
    // longer one. The empty line at the very start is skipped.
    for (int i = 0; i < 40000; i++)
        text += (i % 500 ? " h" : "\nacl big dstdomain h") + std::to_string(i) + ".example";
    text += "\nacl big dstdomain h17.example .example\n";
    std::string log = logOf([&] { config(text); }, 0);
    // The last line adds nothing: h17.example is a duplicate, reported as a subdomain of itself,
    // and .example contains names already kept.
    EXPECT_EQ(words(aclLookupByName("big")).size(), 40000u);
    EXPECT_THAT(log, HasSubstr("WARNING: 'h17.example' is a subdomain of 'h17.example'"));
    EXPECT_THAT(log, HasSubstr("because of this '.example' is ignored"));
}

TEST_F(Acl, RegexCaseFlagsAndMoveToSecondPlace)
{
    // A flag holds for the patterns after it until the next flag, so foo ignores case and Bar does
    // not.
    config("acl r url_regex -i foo +i Bar");
    // Matching reorders the list, so the matcher needs the address of the ACL's own head pointer;
    // the words() calls below see the new order.
    relist **list = (relist **)&aclLookupByName("r")->data;
    EXPECT_EQ(aclMatchRegex(list, "xFOOx"), 1);
    EXPECT_EQ(aclMatchRegex(list, "Bar"), 1);
    EXPECT_EQ(aclMatchRegex(list, "bar"), 0);
    EXPECT_EQ(aclMatchRegex(list, nullptr), 0);

    config("acl m urlpath_regex ^a ^b ^c ^d");
    list = (relist **)&aclLookupByName("m")->data;
    EXPECT_EQ(aclMatchRegex(list, "dog"), 1);
    // A hit beyond second place is moved to just behind the first entry: "dog" matches ^d, which
    // passes ^b and ^c.
    EXPECT_EQ(words(aclLookupByName("m")), (std::vector<std::string>{"^a", "^d", "^b", "^c"}));
    EXPECT_EQ(aclMatchRegex(list, "apple"), 1);  // the first stays first
    EXPECT_EQ(aclMatchRegex(list, "boat"), 1);
    EXPECT_EQ(words(aclLookupByName("m")), (std::vector<std::string>{"^a", "^b", "^d", "^c"}));
    EXPECT_EQ(aclMatchRegex(list, "dog"), 1);  // already second: stays
    // From ^a ^b ^d ^c the hit on ^d lifts it past ^b, back into second place.
    EXPECT_EQ(words(aclLookupByName("m")), (std::vector<std::string>{"^a", "^d", "^b", "^c"}));
}

TEST_F(Acl, InvalidRegexIsSkippedAndAnEmptyAclIsDropped)
{
    std::string log = logOf([&] {
        // In r the broken pattern is skipped and "ok" remains. In bad nothing remains, so that ACL
        // does not exist when the access line names it.
        config("acl r url_regex ( ok\nacl bad url_regex (\n");
        config("http_access deny bad r\n");
    }, 0);
    EXPECT_THAT(log, HasSubstr("aclParseRegexList: Invalid regular expression '('"));
    EXPECT_THAT(log, HasSubstr("IGNORING invalid ACL: acl bad url_regex ("));
    EXPECT_THAT(log, HasSubstr("aclParseAccessLine: ACL name 'bad' not found."));
    EXPECT_EQ(words(aclLookupByName("r")), std::vector<std::string>{"ok"});
    ASSERT_NE(access_, nullptr);
    ASSERT_NE(access_->acl_list, nullptr);
    // The deny line goes on without the unknown name. Its one remaining node points at the ACL
    // object itself, not at a copy.
    EXPECT_EQ(access_->acl_list->_acl, aclLookupByName("r"));
    EXPECT_EQ(access_->acl_list->next, nullptr);
}

// Day letters run SMTWHFA, with H for Thursday and A for Saturday. Leaving out the letters means
// every day, and leaving out the range means the whole day.
TEST_F(Acl, TimeSpecificationsAtTheBoundaries)
{
    config("acl work time MTWHF 09:00-17:00\nacl weekend time AS\nacl night time 00:00-06:00\n");
    // 2024-01-01 was a Monday; TZ is UTC.
    const time_t monday = 1704067200;
    // Times are compared by whole minutes and the end minute is included: 17:00:59 is still inside
    // 09:00-17:00, while 17:01:00 is outside.
    struct Case {
        const char *acl;
        time_t when;
        int match;
    } cases[] = {
        {"work", monday + 8 * 3600 + 59 * 60, 0},
        {"work", monday + 9 * 3600, 1},
        {"work", monday + 17 * 3600 + 59, 1},
        {"work", monday + 17 * 3600 + 60, 0},
        {"work", monday + 4 * 86400 + 12 * 3600, 1},  // Friday
        {"work", monday + 5 * 86400 + 12 * 3600, 0},  // Saturday
        {"weekend", monday + 5 * 86400, 1},
        {"weekend", monday + 6 * 86400 + 23 * 3600 + 59 * 60, 1},  // Sunday night
        {"weekend", monday + 7 * 86400, 0},
        {"weekend", monday - 1, 1},  // the Sunday before
        {"night", monday + 3 * 86400 + 6 * 3600, 1},
        {"night", monday + 3 * 86400 + 6 * 3600 + 60, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(aclMatchTime((const acl_time_data *)aclLookupByName(c.acl)->data, c.when), c.match)
            << c.acl << " at " << c.when;
    // The dump shows the seven days in fixed positions with a dash for each one not chosen, and it
    // always writes a range, 00:00-24:00 when none was given.
    EXPECT_EQ(words(aclLookupByName("work")), std::vector<std::string>{"-MTWHF- 09:00-17:00"});
    EXPECT_EQ(words(aclLookupByName("weekend")), std::vector<std::string>{"S-----A 00:00-24:00"});
    EXPECT_EQ(words(aclLookupByName("night")), std::vector<std::string>{"SMTWHFA 00:00-06:00"});
}

TEST_F(AclDeathTest, BadTimeRangesAreFatal)
{
    // A start time without an end is fatal, and so is an end before the start; a range across
    // midnight therefore cannot be written as one entry.
    EXPECT_DEATH(config("acl t time MTW 09:00"), HasSubstr("aclParseTimeSpec: ERROR: Bad time range in"));
    EXPECT_DEATH(config("acl t time 17:00-09:00"), HasSubstr("aclParseTimeSpec: ERROR: Reversed time range in"));
}

TEST_F(Acl, BadDayLetterIsReported)
{
    std::string log = logOf([&] { config("acl t time MXF 10:00-11:00"); }, 0);
    EXPECT_THAT(log, HasSubstr("aclParseTimeSpec: Bad Day 'X'"));
    // The unknown letter is passed over and the days around it still count, unlike a bad time
    // range, which is fatal.
    EXPECT_EQ(words(aclLookupByName("t")), std::vector<std::string>{"-M---F- 10:00-11:00"});
}

// REQUIRED accepts any real user name. A user of "-" or a null one matches none of the lists tried
// here, not even REQUIRED.
TEST_F(Acl, UserListsWithFlags)
{
    config("acl plain ident Alice bob\n"
           "acl folded ident -i Alice BOB\n"
           "acl req ident REQUIRED\n"
           "acl blocked proxy_auth carol BLOCK dave\n");
    struct Case {
        const char *acl;
        const char *user;
        int match;
    } cases[] = {
        {"plain", "Alice", 1}, {"plain", "alice", 0}, {"plain", "bob", 1},    {"plain", "-", 0},
        {"folded", "ALICE", 1}, {"folded", "bob", 1}, {"folded", "eve", 0},   {"req", "anyone", 1},
        {"req", "-", 0},        {"req", nullptr, 0},  {"blocked", "dave", 1}, {"blocked", "BLOCK", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(aclMatchUser((acl_user_data *)aclLookupByName(c.acl)->data, c.user), c.match)
            << c.acl << " " << (c.user ? c.user : "(null)");
    // BLOCK sets a flag on the ACL and is not stored as a name: the user "BLOCK" does not match
    // and the word is absent from the dump.
    EXPECT_EQ(aclLookupByName("blocked")->flags & ACL_FLAG_BLOCK, ACL_FLAG_BLOCK);
    EXPECT_EQ(aclLookupByName("plain")->flags, 0);
    // With -i the names are stored in lower case, which is why the dump shows alice for Alice.
    EXPECT_EQ(words(aclLookupByName("folded")), (std::vector<std::string>{"-i", "alice", "bob"}));
    EXPECT_EQ(words(aclLookupByName("req")), std::vector<std::string>{"REQUIRED"});
    EXPECT_EQ(words(aclLookupByName("blocked")), (std::vector<std::string>{"carol", "dave"}));

    std::string log = logOf([&] { config("acl none ident\n"); }, 2);
    EXPECT_THAT(log, HasSubstr("aclParseUserList: No data defined"));
    EXPECT_EQ(aclLookupByName("none"), nullptr);
}

TEST_F(AclDeathTest, ProxyAuthNeedsAnAuthenticationScheme)
{
    // The fixture installs a hook that returns 1 for both questions so that proxy_auth lines parse
    // in the other tests. Clearing one hook at a time reaches each of the two errors.
    aclServices.authSchemesCompiled = nullptr;
    EXPECT_DEATH(config("acl u proxy_auth REQUIRED"),
                 HasSubstr("Invalid Proxy Auth ACL 'acl u proxy_auth REQUIRED'(line 2)because no authentication "
                           "schemes were compiled."));
    aclServices.authSchemesCompiled = acl_test::fakeSchemes;
    aclServices.authSchemesConfigured = nullptr;
    // This line is number 2 again: the previous one was counted in the child process that died, so
    // the counter here did not move.
    EXPECT_DEATH(config("acl u proxy_auth_regex x"),
                 HasSubstr("Invalid Proxy Auth ACL 'acl u proxy_auth_regex x' (line 2) because no authentication "
                           "schemes are fully configured."));
}

TEST_F(Acl, RangesIntegersMethodsAndProtocols)
{
    config("acl ports port 80 8000-8100 443-\n"
           "acl m method GET PURGE\n"
           "acl p proto HTTP ftp\n"
           "acl c maxconn 2 5\n");
    // "443-" with no upper end is taken as the single port 443, not as an open range; port 444 is
    // refused below.
    EXPECT_EQ(words(aclLookupByName("ports")), (std::vector<std::string>{"80", "8000-8100", "443"}));
    EXPECT_EQ(words(aclLookupByName("m")), (std::vector<std::string>{"GET", "PURGE"}));
    EXPECT_EQ(words(aclLookupByName("c")), (std::vector<std::string>{"2", "5"}));
    EXPECT_EQ(aclLookupByName("p")->type, ACL_PROTO);

    // The ports just outside the range, 7999 and 8101, are tried next to one inside it.
    struct Case {
        const char *url;
        int answer;
    } cases[] = {
        {"http://h:8080/", 1}, {"http://h:80/", 1},   {"http://h:443/", 1},
        {"http://h:444/", 0},  {"http://h:8101/", 0}, {"http://h:7999/", 0},
    };
    config("acl ports_only port 80 8000-8100 443-\nhttp_access allow ports_only\n");
    for (const Case &c : cases)
        EXPECT_EQ(fast(access_, request(c.url)), c.answer) << c.url;

    // a hit moves to second place, as for regular expressions
    EXPECT_EQ(fast(access_, request("http://h:443/")), 1);
    // Port 443 started in third place and its first hit in the loop moved it up. The second hit
    // found it in second place, so the order stayed.
    EXPECT_EQ(words(aclLookupByName("ports_only")), (std::vector<std::string>{"80", "443", "8000-8100"}));
}

// A value that is not a plain number in range is dropped, never cut to fit. 4294967297 is 2^32 + 1
// and would wrap to 1 in 32 bits, 65536 is one above the highest port, and "8a" and "0x50" are
// refused for their letters.
TEST_F(Acl, NumbersThatDoNotFitAndUnknownProtocolsAreDropped)
{
    struct Case {
        const char *type_and_data;
        std::vector<std::string> kept;  // empty: the ACL is dropped
        const char *message;
    } cases[] = {
        {"port 99999999999 80", {"80"}, "Ignoring invalid range '99999999999'"},
        {"port -80 81", {"81"}, "Ignoring invalid range '-80'"},
        {"port 80-65536 82", {"82"}, "Ignoring invalid range '80-65536'"},
        {"port 8a 0x50", {}, "Ignoring invalid range '0x50'"},
        {"port 65535 0-1", {"65535", "0-1"}, nullptr},
        {"maxconn 4294967297 3", {"3"}, "Ignoring invalid number '4294967297'"},
        {"maxconn -1", {}, "Ignoring invalid number '-1'"},
        {"proto HTTP HTPS", {"http"}, "Ignoring unknown protocol 'HTPS'"},
        {"proto NONE", {}, "Ignoring unknown protocol 'NONE'"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type_and_data);
        // Each row has its own name, so the values kept by one row do not show up in the next.
        const std::string name = "x" + std::to_string(n++);
        std::string log = logOf([&] { config("acl " + name + " " + c.type_and_data); }, 0);
        acl *a = aclLookupByName(name.c_str());
        if (c.kept.empty()) {
            EXPECT_EQ(a, nullptr);
        } else {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(words(a), c.kept);
        }
        if (c.message) {
            EXPECT_THAT(log, HasSubstr(c.message));
        }
    }
    // a misspelt protocol never lets a tunnel through
    config("acl safe proto HTTP HTPS\nhttp_access allow safe\n");
    // With HTPS dropped the ACL holds http alone. A CONNECT request has no such protocol, so the
    // allow line does not match it and the answer is 0.
    EXPECT_EQ(fast(access_, request("example.com:443", "10.0.0.1", METHOD_CONNECT)), 0);
    EXPECT_EQ(fast(access_, request("http://example.com/")), 1);
}

// The list is searched through its later lines too, and a negated use such as !m counts, since the
// method still appears in the rules. A null list counts as not using it.
TEST_F(Acl, PurgeMethodIsNoticedInAccessLists)
{
    config("acl m method GET PURGE\nacl g method GET\nacl all src all\n");
    acl_access **with = newList();
    acl_access **without = newList();
    config("http_access allow all\nhttp_access deny !m\n", with);
    config("http_access allow g all\n", without);
    EXPECT_EQ(aclPurgeMethodUsed(*with), 1);
    EXPECT_EQ(aclPurgeMethodUsed(*without), 0);
    EXPECT_EQ(aclPurgeMethodUsed(nullptr), 0);
}

// A second line of the same type adds its data to the first, and names are compared without case.
// A different type is refused, and the ACL keeps its type and data.
TEST_F(Acl, RedefinitionAppendsOrIsSkipped)
{
    std::string log = logOf([&] {
        config("acl a src 10.0.0.0/8\n"
               "acl A src 192.168.0.0/16\n"  // names ignore case
               "acl a dst 172.16.0.0/12\n");
    }, 3);
    EXPECT_THAT(log, HasSubstr("aclParseAclLine: Creating ACL 'a'"));
    EXPECT_THAT(log, HasSubstr("aclParseAclLine: Appending to 'A'"));
    EXPECT_THAT(log, HasSubstr("aclParseAclLine(line 4): WARNING: ACL 'a' already exists with different type, skipping."));
    acl *a = aclLookupByName("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, ACL_SRC_IP);
    EXPECT_EQ(a->next, nullptr);
    // Appending does not replace the stored text, which remains that of the line that created the
    // ACL.
    EXPECT_STREQ(a->line_text, "acl a src 10.0.0.0/8");
    EXPECT_EQ(words(a), (std::vector<std::string>{"10.0.0.0/255.0.0.0", "192.168.0.0/255.255.0.0"}));
}

TEST_F(Acl, AclLineErrors)
{
    struct Case {
        const char *line;
        const char *message;
    } cases[] = {
        {"acl", "aclParseAclLine: WARNING: missing ACL name."},
        {"acl x", "aclParseAclLine: WARNING: missing ACL type."},
        {"acl x nosuchtype 1", "aclParseAclLine: WARNING: Invalid ACL type 'nosuchtype'"},
        {"acl x src", "IGNORING invalid ACL: acl x src"},
    };
    for (const Case &c : cases) {
        std::string log = logOf([&] { config(std::string(c.line) + "\n"); }, 0);
        EXPECT_THAT(log, HasSubstr(c.message)) << c.line;
        // The first three messages are followed by the file name, line number and text of the
        // line. The last one quotes the line in the message itself. The number is matched by a
        // pattern because it grows with each row.
        if (strcmp(c.line, "acl x src") != 0)
            EXPECT_THAT(log, testing::ContainsRegex(std::string("test.conf line [0-9]+: ") + c.line + "\n"))
                << c.line;
        EXPECT_EQ(Config.acl, nullptr) << c.line;
    }
    // aliases and name truncation
    config("acl a234567890123456789012345678901234 domain example.com\nacl p pattern ^/x\n");
    // Names are cut to 31 characters; the one given here has 34.
    EXPECT_STREQ(Config.acl->name, "a234567890123456789012345678901");
    // The words "domain" and "pattern" are other spellings of dstdomain and urlpath_regex.
    EXPECT_EQ(Config.acl->type, ACL_DST_DOMAIN);
    EXPECT_EQ(aclLookupByName("p")->type, ACL_URLPATH_REGEX);
    EXPECT_STREQ(aclTypeName(ACL_URLLOGIN), "urllogin");
    // A number that belongs to no type gives "ERROR" instead of a null pointer.
    EXPECT_STREQ(aclTypeName(0), "ERROR");
    EXPECT_STREQ(aclTypeName(31), "ERROR");
}

// An unknown name never makes a line more generous. An allow line naming one is kept but matches
// nothing, and a deny line left with no known ACL denies every request. The words allow and deny
// must be in lower case.
TEST_F(Acl, AccessLineErrors)
{
    config("acl all src all\n");
    struct Case {
        const char *line;
        const char *message;
        bool kept;
    } cases[] = {
        {"http_access", "aclParseAccessLine: missing 'allow' or 'deny'.", false},
        {"http_access Allow all", "aclParseAccessLine: expecting 'allow' or 'deny', got 'Allow'.", false},
        {"http_access allow", "aclParseAccessLine: Access line contains no ACL's, skipping", false},
        {"http_access allow all nosuch", "aclParseAccessLine: ACL name 'nosuch' not found.", true},
        {"http_access allow nosuch all", "allow line names an unknown ACL: it never matches", true},
        {"http_access deny nosuch", "deny line contains no known ACL's: it denies every request", true},
    };
    for (const Case &c : cases) {
        std::string log = logOf([&] { config(std::string(c.line) + "\n"); }, 0);
        EXPECT_THAT(log, HasSubstr(c.message)) << c.line;
        EXPECT_EQ(access_ != nullptr, c.kept) << c.line;
        // Emptied after each row, so that access_ being non-null speaks for the current line
        // alone.
        aclDestroyAccessList(&access_);
    }
}

// Lines for the same ACL may name different headers, each kept as its own entry, and one matching
// entry is enough. A header without a pattern is no entry at all, so nop is dropped.
TEST_F(Acl, HeaderEntries)
{
    std::string log = logOf([&] {
        config("acl ua req_header User-Agent -i ^mozilla\n"
               "acl ua req_header X-Custom secret\n"
               "acl nop req_header Accept\n");
    }, 0);
    EXPECT_THAT(log, HasSubstr("aclParseHeader: No pattern defined 'Accept'"));
    EXPECT_EQ(aclLookupByName("nop"), nullptr);
    const acl_hdr_data *h = (const acl_hdr_data *)aclLookupByName("ua")->data;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->hdr_id, HDR_USER_AGENT);
    ASSERT_NE(h->next, nullptr);
    // A header name the header table does not know gets -1 and has to be found by its name.
    EXPECT_EQ(h->next->hdr_id, -1);
    EXPECT_EQ(words(aclLookupByName("ua")), (std::vector<std::string>{"User-Agent ^mozilla", "X-Custom secret"}));

    config("http_access allow ua\n");
    request_t *moz = request("http://h/");
    httpHeaderAddString(&moz->header, HDR_USER_AGENT, "MOZILLA/5.0");
    request_t *custom = request("http://h/");
    httpHeaderAddOther(&custom->header, "X-Custom", "top secret");
    request_t *plain = request("http://h/");
    // This request has the header but a value that does not fit, so the answer 0 comes from the
    // pattern and not from a missing field.
    httpHeaderAddString(&plain->header, HDR_USER_AGENT, "curl/8");
    EXPECT_EQ(fast(access_, moz), 1);
    EXPECT_EQ(fast(access_, custom), 1);
    EXPECT_EQ(fast(access_, plain), 0);
}

// Unlike address or name lists, this type takes one definition: the second line is reported and
// leaves the strict flag and the limit of 2 unchanged.
TEST_F(Acl, MaxUserIpKeepsItsFirstDefinition)
{
    std::string log = logOf([&] { config("acl m max_user_ip -s 2\nacl m max_user_ip 5\n"); }, 5);
    EXPECT_THAT(log, HasSubstr("aclParseUserMaxIP: Going strict"));
    EXPECT_THAT(log, HasSubstr("Attempting to alter already set User max IP acl"));
    EXPECT_EQ(words(aclLookupByName("m")), (std::vector<std::string>{"-s", "2"}));
}

// The dump writes one line per value, such as one for http and one for ftp, so reading it back
// relies on lines of the same name being appended. The helper has to be defined before the ACL
// that names it.
TEST_F(Acl, DumpReadsBackToTheSameConfiguration)
{
    config("external_acl_type helper %SRC /bin/true\n"
           "acl all src all\n"
           "acl nets src 10.0.0.0/8 192.168.1.5-192.168.1.9 172.16.1.1\n"
           "acl here myip 127.0.0.1\n"
           "acl doms dstdomain .example.com other.org\n"
           "acl srcd srcdom_regex \\.local$\n"
           "acl t time MWF 08:30-12:00 A\n"
           "acl u urlpath_regex ^/cgi-bin/ \\.php$\n"
           "acl ports port 80 8000-8100\n"
           "acl mp myport 3128\n"
           "acl id ident -i Bob\n"
           "acl idr ident_regex ^adm\n"
           "acl pr proto HTTP FTP\n"
           "acl me method GET CONNECT\n"
           "acl br browser Mozilla\n"
           "acl ref referer_regex example\n"
           "acl pa proxy_auth REQUIRED\n"
           "acl par proxy_auth_regex ^a\n"
           "acl as src_as 64512\n"
           "acl das dst_as 64513 64514\n"
           "acl mc maxconn 4\n"
           "acl rq req_mime_type ^text/\n"
           "acl rp rep_mime_type ^image/\n"
           "acl rh rep_header Server Apache\n"
           "acl qh req_header Accept-Language de\n"
           "acl mu max_user_ip 3\n"
           "acl ex external helper arg1 arg2\n"
           "acl ul urllogin ^guest$\n");
    std::string first = dumpAcls();
    EXPECT_THAT(first, HasSubstr("acl nets src 192.168.1.5-192.168.1.9\n"));
    EXPECT_THAT(first, HasSubstr("acl t time -M-W-F- 08:30-12:00\nacl t time ------A 00:00-24:00\n"));
    EXPECT_THAT(first, HasSubstr("acl rh rep_header Server Apache\n"));
    EXPECT_THAT(first, HasSubstr("acl pr proto http\nacl pr proto ftp\n"));
    EXPECT_THAT(first, HasSubstr("acl ex external helper arg1 arg2\n"));
    int count = 0;
    for (acl *a = Config.acl; a; a = a->next)
        count++;
    EXPECT_EQ(count, 27);

    // Just the ACLs are cleared; the helper stays, or the "external" line could not be read again.
    aclDestroyAcls(&Config.acl);
    config(first);
    EXPECT_EQ(dumpAcls(), first);
    aclDestroyAcls(&Config.acl);
    // TearDown does not release the helper list, so the test has to, after the ACLs that refer to
    // it are gone.
    free_external_acl_helper(&Config.external_acl_type);
}

TEST_F(Acl, AccessAndDenyInfoDumpsReadBack)
{
    config("acl all src all\nacl a dstdomain .a.example\nacl b port 80\n");
    config("http_access allow a !b\nhttp_access deny all\n");
    config("deny_info ERR_ACCESS_DENIED a b\ndeny_info http://example.com/blocked b\n");
    std::string access = dumpedWith([&](StoreEntry *e) { dump_acl_access(e, "http_access", access_); });
    EXPECT_EQ(access, "http_access allow a !b\nhttp_access deny all\n");
    std::string deny = dumpedWith([&](StoreEntry *e) { dump_deny_page(e, "deny_info", deny_); });
    EXPECT_EQ(deny, "deny_info ERR_ACCESS_DENIED a b\ndeny_info http://example.com/blocked b\n");

    // Both lists are emptied so that the second dumps come from the text read back. The ACLs stay,
    // since the access lines look their names up.
    aclDestroyAccessList(&access_);
    aclFreeDenyInfoList(&deny_);
    config(access);
    config(deny);
    EXPECT_EQ(dumpedWith([&](StoreEntry *e) { dump_acl_access(e, "http_access", access_); }), access);
    EXPECT_EQ(dumpedWith([&](StoreEntry *e) { dump_deny_page(e, "deny_info", deny_); }), deny);
    // Gives 0 for a list that has lines and 1 for an empty one.
    EXPECT_EQ(check_null_acl_access(access_), 0);
    EXPECT_EQ(check_null_acl_access(nullptr), 1);
}

// Two different numbers show which deny_info line an answer came from.
int fakePageIds(const char *name)
{
    return strcmp(name, "ERR_ACCESS_DENIED") == 0 ? 3 : 40;
}

// Here b is named on two lines and gets the page of the first. Names are compared with case, so
// "A" finds nothing although ACL lookup would accept it. No ACL is defined in this test: deny_info
// stores names without checking that they exist.
TEST_F(Acl, DenyInfoPagesAreFoundByExactName)
{
    aclServices.errorPageIdReserve = fakePageIds;
    std::string log = logOf([&] {
        config("deny_info ERR_ACCESS_DENIED a b\n"
               "deny_info custom_page b c\n"
               "deny_info lonely\n"
               "deny_info\n");
    }, 0);
    EXPECT_THAT(log, HasSubstr("aclParseDenyInfoLine: deny_info line contains no ACL's, skipping"));
    EXPECT_THAT(log, HasSubstr("aclParseDenyInfoLine: missing 'error page' parameter."));
    struct Case {
        const char *name;
        int page;
    } cases[] = {{"a", 3}, {"b", 3}, {"c", 40}, {"A", -1}, {"d", -1}, {nullptr, -1}};
    for (const Case &c : cases)
        EXPECT_EQ(aclFindDenyInfoPage(deny_, c.name), c.page) << (c.name ? c.name : "(null)");
}

// Both the plain and the regex type count, and the name is compared without case. An unknown or
// null name gives 0.
TEST_F(Acl, ProxyAuthNames)
{
    config("acl pa proxy_auth REQUIRED\nacl par proxy_auth_regex x\nacl s src all\n");
    EXPECT_EQ(aclIsProxyAuthName("PA"), 1);
    EXPECT_EQ(aclIsProxyAuthName("par"), 1);
    EXPECT_EQ(aclIsProxyAuthName("s"), 0);
    EXPECT_EQ(aclIsProxyAuthName("none"), 0);
    EXPECT_EQ(aclIsProxyAuthName(nullptr), 0);
}

TEST_F(Acl, IncludedFilesSupplyData)
{
    char path[] = "/tmp/velko_aclXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The middle line has to be skipped as a comment and not parsed as an address.
    const char body[] = "10.0.0.0/8\n# comment\n192.168.0.0/16\n";
    // Subtracting 1 keeps the string's closing null byte out of the file.
    ASSERT_EQ(write(fd, body, sizeof(body) - 1), (ssize_t)(sizeof(body) - 1));
    close(fd);
    // A quoted word is the name of a file whose lines supply entries, and the rest of the
    // configuration line still counts after it.
    config(std::string("acl f src \"") + path + "\" 172.16.0.0/12\n");
    // The file is needed only while the line is parsed, and removing it before the check leaves
    // nothing behind if the check fails.
    unlink(path);
    EXPECT_EQ(words(aclLookupByName("f")),
              (std::vector<std::string>{"10.0.0.0/255.0.0.0", "172.16.0.0/255.240.0.0", "192.168.0.0/255.255.0.0"}));
}

}  // namespace
