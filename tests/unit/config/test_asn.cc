// AS-number lookups: the parser of WHOIS answers over tables of pieces, the
// networks it enters, and the match of addresses against AS numbers.

#include "config/asn.h"

#include "config/acl.h"
#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/mem.h"

#include "tests/unit/page_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> words;

int record(const char *word, int)
{
    words.push_back(word);
    return 1;
}

// Feeds the pieces as a store client would: each read starts where the
// last one's consumed bytes end.
std::vector<std::string> parse(const std::string &answer, size_t piece)
{
    words.clear();
    int skipping = 0;
    size_t offset = 0;
    while (offset < answer.size()) {
        const size_t n = std::min(piece, answer.size() - offset);
        const bool last = offset + n == answer.size();
        const int used = asnParseWords(answer.data() + offset, (int)n, last, &skipping, 1, record);
        EXPECT_GE(used, 0);
        if (used == 0 && !last) {
            // a word that does not fit the piece is never left for ever
            ADD_FAILURE() << "no progress at " << offset;
            break;
        }
        offset += (size_t)used;
        if (last)
            break;
    }
    return words;
}

TEST(AsnParse, WordsAcrossPieces)
{
    const std::string longword(5000, 'x');
    struct {
        std::string answer;
        size_t piece;
        std::vector<std::string> want;
    } cases[] = {
        {"A38\n10.0.0.0/8 10.1.0.0/16\nC\n", 4096, {"A38", "10.0.0.0/8", "10.1.0.0/16", "C"}},
        // the last word of an answer counts without white space after it
        {"10.0.0.0/8 192.168.0.0/16", 4096, {"10.0.0.0/8", "192.168.0.0/16"}},
        // a word split by the end of a piece is read once, whole
        {"10.0.0.0/8 10.1.0.0/16 172.16.0.0/12\n", 16, {"10.0.0.0/8", "10.1.0.0/16", "172.16.0.0/12"}},
        {"\t  10.0.0.0/8\r\n\r\n", 12, {"10.0.0.0/8"}},
        // a word longer than a piece can hold is passed over, not waited for
        {longword + " 10.0.0.0/8\n", 4096, {"10.0.0.0/8"}},
        {"10.0.0.0/8 " + longword + " 10.9.0.0/16", 4096, {"10.0.0.0/8", "10.9.0.0/16"}},
        // a NUL ends a word as white space does
        {std::string("10.0.0.0/8\0x 10.1.0.0/16", 24), 4096, {"10.0.0.0/8", "x", "10.1.0.0/16"}},
        {"", 4096, {}},
        {"   \n", 4096, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.answer, c.piece), c.want) << c.answer.substr(0, 60) << " / " << c.piece;
}

struct AsnFixture : ::testing::Test {
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
    }
    void SetUp() override
    {
        Config.acl = nullptr;
        asnModuleInit();
    }
    void TearDown() override { asnModuleFree(); }

    static int match(std::vector<int> numbers, const char *dotted)
    {
        std::vector<intlist> list(numbers.size());
        for (size_t k = 0; k < numbers.size(); k++) {
            list[k].i = numbers[k];
            list[k].next = k + 1 < numbers.size() ? &list[k + 1] : nullptr;
        }
        struct in_addr a;
        inet_pton(AF_INET, dotted, &a);
        return asnMatchIp(list.empty() ? nullptr : list.data(), a);
    }
    static std::string page() { return pageText(asnStats); }
};

TEST_F(AsnFixture, NetworksEntered)
{
    struct {
        const char *word;
        int entered;
    } cases[] = {
        {"10.0.0.0/8", 1},
        {"10.1.2.3/16", 1},   // masked: 10.1.0.0/16
        {"192.0.2.0/40", 1},  // a length above 32 is 32
        {"198.51.100.0/-3", 1},  // below 0 is 0: the default route
        {"A38", 0},           // a count of the answer
        {"C", 0},             // its status word
        {"host.example/24", 0},  // not a dotted quad: never 255.255.255.255/0
        {"10.0.0/24", 0},
        {"10.0.0.0/", 0},     // no length
        {"10.0.0.0/x", 0},
        {"/24", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(asnAddNet(c.word, 64500), c.entered) << c.word;
    EXPECT_EQ(page(),
              "Address    \tAS Numbers\n"
              "        0.0.0.0/0\t 64500\n"
              "       10.0.0.0/8\t 64500\n"
              "       10.1.0.0/16\t 64500\n"
              "      192.0.2.0/32\t 64500\n");
    // known networks: the same number once, another one after it
    EXPECT_EQ(asnAddNet("10.1.0.0/16", 64500), 1);
    EXPECT_EQ(asnAddNet("10.1.0.0/16", 64501), 1);
    EXPECT_NE(page().find("       10.1.0.0/16\t 64500 64501\n"), std::string::npos) << page();
}

TEST_F(AsnFixture, LongestPrefixDecides)
{
    ASSERT_EQ(asnAddNet("10.0.0.0/8", 1), 1);
    ASSERT_EQ(asnAddNet("10.1.0.0/16", 1), 1);
    ASSERT_EQ(asnAddNet("10.1.0.0/16", 2), 1);
    ASSERT_EQ(asnAddNet("10.1.2.0/25", 3), 1);
    struct {
        std::vector<int> numbers;
        const char *addr;
        int want;
    } cases[] = {
        {{2}, "10.1.2.200", 1}, {{1}, "10.1.2.200", 1},  // the /16 holds both numbers
        {{2}, "10.2.0.1", 0},   {{1}, "10.2.0.1", 1},
        {{3}, "10.1.2.3", 1},   {{1, 2}, "10.1.2.3", 0},  // the /25 is more specific
        {{9, 3}, "10.1.2.3", 1}, {{1}, "11.0.0.1", 0},
        {{1}, "0.0.0.0", 0},    {{1}, "255.255.255.255", 0},
        {{}, "10.1.2.3", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(match(c.numbers, c.addr), c.want) << c.addr << " " << c.numbers.size();
    // nothing is left once the module is freed; the tree stays for the next
    asnModuleFree();
    EXPECT_EQ(match({1}, "10.1.2.3"), 0);
    EXPECT_EQ(page(), "Address    \tAS Numbers\n");
}

}  // namespace
