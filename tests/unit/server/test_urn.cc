// URN resolution's pieces: the resolver URL, the URLs of an answer and
// their hosts, the choice of the nearest and the menu's order.
#include "server/urn.h"

#include "core/mem.h"
#include "core/util.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct UrnEnv : testing::Environment {
    void SetUp() override { memInit(); }
};
const testing::Environment *const env = testing::AddGlobalTestEnvironment(new UrnEnv);

TEST(UrnResolverUrl, NamespaceAndMenuPrefix)
{
    struct Case {
        const char *path;
        const char *url;
        int force_menu;
    };
    const Case cases[] = {
        {"n2l.test:book:1", "http://n2l.test/uri-res/N2L?urn:n2l.test:book:1", 0},
        {"menu.n2l.test:two", "http://n2l.test/uri-res/N2L?urn:n2l.test:two", 1},
        {"MeNu.isbn:123", "http://isbn/uri-res/N2L?urn:isbn:123", 1},
        {"nocolon", "http://nocolon/uri-res/N2L?urn:nocolon", 0},
        {"menu.", "http:///uri-res/N2L?urn:", 1},
    };
    for (const Case &c : cases) {
        int force = -1;
        const char *url = urnResolverUrl(c.path, &force);
        ASSERT_NE(url, nullptr) << c.path;
        EXPECT_STREQ(url, c.url);
        EXPECT_EQ(force, c.force_menu) << c.path;
    }
    // one that would not fit is refused, never cut into another name
    const std::string huge = std::string(2100, 'n') + ":" + std::string(10, 'a');
    int force = 0;
    EXPECT_EQ(urnResolverUrl(huge.c_str(), &force), nullptr);
}

TEST(UrnHostOf, HostOfEachLine)
{
    const std::pair<const char *, const char *> cases[] = {
        {"http://www.example.com/doc", "www.example.com"},
        {"http://www.example.com:8080/doc", "www.example.com"},
        {"ftp://user:secret@ftp.example.com:21/pub", "ftp.example.com"},
        {"http://a@b@c.example/x", "c.example"},
        {"gopher://g.example", "g.example"},
        {"mailto:someone@mail.example", "mail.example"},
        {"no colon here", nullptr},
        {"http://:8080/no-host", nullptr},
    };
    for (auto &[url, host] : cases) {
        const char *got = urnHostOf(url);
        if (host == nullptr) {
            EXPECT_EQ(got, nullptr) << url;
        } else {
            EXPECT_STREQ(got, host) << url;
        }
    }
}

TEST(UrnParseReply, OneRecordPerUrlLine)
{
    url_entry *urls = urnParseReply("http://a.example/1\r\n\r\n\nnot a url\nhttp://b.example:81/2\n", METHOD_GET);
    ASSERT_NE(urls, nullptr);
    ASSERT_NE(urls[0].url, nullptr);
    EXPECT_STREQ(urls[0].url, "http://a.example/1");
    EXPECT_STREQ(urls[0].host, "a.example");
    ASSERT_NE(urls[1].url, nullptr);
    EXPECT_STREQ(urls[1].url, "http://b.example:81/2");
    EXPECT_STREQ(urls[1].host, "b.example");
    EXPECT_EQ(urls[2].url, nullptr);
    EXPECT_EQ(urls[0].rtt, 0) << "nothing is measured here";
    EXPECT_EQ(urls[0].cached, 0);
    urnFreeList(urls);

    // past the first 32 records the list grows
    std::string many;
    for (int i = 0; i < 200; i++)
        many += "http://h" + std::to_string(i) + ".example/\n";
    urls = urnParseReply(many.c_str(), METHOD_GET);
    int n = 0;
    while (urls[n].url)
        n++;
    EXPECT_EQ(n, 200);
    EXPECT_STREQ(urls[199].host, "h199.example");
    urnFreeList(urls);
}

// Records of the given round-trip times, URL "u<i>", ended by the null one.
std::vector<url_entry> records(const std::vector<int> &rtts, std::vector<std::string> &names)
{
    names.clear();
    for (size_t i = 0; i < rtts.size(); i++)
        names.push_back("u" + std::to_string(i));
    std::vector<url_entry> v;
    for (size_t i = 0; i < rtts.size(); i++)
        v.push_back(url_entry{names[i].data(), names[i].data(), rtts[i], 0});
    v.push_back(url_entry{nullptr, nullptr, 0, 0});
    return v;
}

TEST(UrnFindMinRtt, NearestAndOrder)
{
    struct Case {
        std::vector<int> rtts;
        const char *best;  // null: none
        std::vector<int> sorted;
    };
    const Case cases[] = {
        {{0}, "u0", {0}},  // alone it wins, measured or not
        {{20, 10}, "u1", {10, 20}},
        {{0, 0}, nullptr, {0, 0}},
        {{10, 10}, "u1", {10, 10}},  // of equal times the later
        {{0, 15, 0, 30, 5}, "u4", {5, 15, 30, 0, 0}},
        {{}, nullptr, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> names;
        std::vector<url_entry> v = records(c.rtts, names);
        int rtt = -1;
        url_entry *best = urnFindMinRtt(v.data(), METHOD_GET, &rtt);
        if (c.best == nullptr) {
            EXPECT_EQ(best, nullptr);
        } else {
            ASSERT_NE(best, nullptr);
            EXPECT_STREQ(best->url, c.best);
            EXPECT_EQ(rtt, best->rtt);
        }
        urnSortByRtt(v.data());
        std::vector<int> sorted;
        for (const url_entry *u = v.data(); u->url; u++)
            sorted.push_back(u->rtt);
        EXPECT_EQ(sorted, c.sorted) << "measured first, fastest first";
    }
}

}  // namespace
