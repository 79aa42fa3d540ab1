// Internal URLs: which paths are this proxy's own, and the URLs built for
// this proxy or another cache.
#include "http/internal.h"

#include "config/cache_cf.h"
#include "core/mem.h"
#include "core/util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs memInit once, before the first test of the program starts.
struct Env : testing::Environment {
    void SetUp() override { memInit(); }
};
// The initializer runs before main, so the environment is registered before the tests are run.
// GoogleTest takes ownership of the object and deletes it.
const testing::Environment *const env = testing::AddGlobalTestEnvironment(new Env);

TEST(InternalUrls, PathTests)
{
    // Both tests compare a prefix at the very start of the path, with exact case. The closing dash
    // belongs to the prefix, so "/velko-internal" fails, while nothing need follow "static", so
    // "staticX" passes.
    struct Case {
        const char *path;
        int internal, internal_static;
    } cases[] = {
        {"/velko-internal-static/icons/dir.png", 1, 1},
        {"/velko-internal-dynamic/netdb", 1, 0},
        {"/velko-internal-periodic/store_digest", 1, 0},
        {"/velko-internal-", 1, 0},
        {"/velko-internal", 0, 0},
        {"/velko-internal-staticX", 1, 1},
        {"/icons/velko-internal-static", 0, 0},
        {"/VELKO-INTERNAL-static/x", 0, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(internalPathTest(c.path), c.internal) << c.path;
        EXPECT_EQ(internalStaticPathTest(c.path), c.internal_static) << c.path;
    }
}

TEST(InternalUrls, PeerUrlsLowerTheHostAndAddTheDomainAndPort)
{
    // Config keeps a pointer to this local array, so it has to be cleared before the test returns.
    char domain[] = ".Example.NET";
    Config.append_domain = domain;
    // Ports 80 and 0 both leave the port out of the URL. Only a host without a dot gets the
    // domain, and a null dir adds nothing before the name.
    struct Case {
        const char *host;
        unsigned short port;
        const char *dir;
        const char *name;
        const char *url;
    } cases[] = {
        {"CacheHost", 80, "/velko-internal-static/icons/", "x.png",
         "http://cachehost.example.net/velko-internal-static/icons/x.png"},
        {"CacheHost", 3128, "/d/", "x.png", "http://cachehost.example.net:3128/d/x.png"},
        {"Peer.Other.ORG", 0, nullptr, "/x.png", "http://peer.other.org/x.png"},
        {"peer.other.org", 8080, nullptr, "/x.png", "http://peer.other.org:8080/x.png"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::string(internalPeerUrl(c.host, c.port, c.dir, c.name)), c.url) << c.host;
    Config.append_domain = nullptr;
    EXPECT_EQ(std::string(internalPeerUrl("Short", 80, nullptr, "/n")), "http://short/n");
    // a host longer than a host name may be is cut, not written past
    const std::string longhost(1000, 'h');
    EXPECT_LT(strlen(internalPeerUrl(longhost.c_str(), 80, nullptr, "/n")), 300u);
}

TEST(InternalUrls, HostnameAliasesNameThisProxy)
{
    char host[] = "Proxy.Test";
    Config.visible_hostname = host;
    wordlistAppend(&Config.hostname_aliases, "cache");
    // The configured name comes back in lower case, which is why the exact comparison below
    // refuses "Proxy.Test".
    EXPECT_STREQ(internalHostname(), "proxy.test");
    EXPECT_TRUE(internalHostnameIs("proxy.test"));
    EXPECT_TRUE(internalHostnameIs("cache"));
    EXPECT_FALSE(internalHostnameIs("Proxy.Test")) << "the comparison is exact";
    EXPECT_FALSE(internalHostnameIs("other"));
    wordlistFree(&Config.hostname_aliases);
    Config.visible_hostname = nullptr;
}

}  // namespace
