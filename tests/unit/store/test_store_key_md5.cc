/*
 * Checks store keys against the md5sum program, which serves as an independent reference. Each
 * test spells out the exact bytes a key should cover, has md5sumOf digest them through a temporary
 * file, and compares the result with storeKeyHex of the key. The bytes are a method and a URL, led
 * by an id for private keys and followed by a NUL and the Vary mark for requests that have one.
 * Keys that must outlast later key calls are copied with storeKeyCopyInto first. The tests need
 * md5sum on the path and a writable /tmp.
 */
#include "store/store_key_md5.h"
#include "config/cache_cf.h"
#include "core/mem.h"
#include "core/util.h"
#include "http/HttpRequest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// md5sum over exactly these bytes, upper-cased like storeKeyHex.
std::string md5sumOf(const std::string &bytes)
{
    // An array and not a literal pointer, because mkstemp writes the real name over the X's.
    char path[] = "/tmp/velko_key_XXXXXX";
    int fd = mkstemp(path);
    // The failure texts returned here and below can never equal a 32-digit digest, so the
    // comparison fails and shows the reason.
    if (fd < 0)
        return "mkstemp failed";
    if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        return "write failed";
    close(fd);
    std::string out;
    FILE *f = popen((std::string("md5sum ") + path).c_str(), "r");
    char buf[128] = "";
    if (f) {
        if (fgets(buf, sizeof(buf), f))
            out = buf;
        pclose(f);
    }
    unlink(path);
    // md5sum prints the digest, a space and then the file name; only the part before the first
    // space is kept. With no output the string stays empty and matches no key.
    out = out.substr(0, out.find(' '));
    for (char &c : out)
        c = (char)toupper((unsigned char)c);
    return out;
}

// The four bytes of v, lowest first, whatever the byte order of the host: 0x01020304 gives 04 03
// 02 01.
std::string le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; i++)
        s += (char)((v >> (8 * i)) & 0xff);
    return s;
}

class StoreKeyFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // Keeps the set-up to one run per process, even when gtest is told to repeat the suite.
        static bool once = false;
        if (!once) {
            memInit();
            storeKeySetupNull();
            once = true;
        }
    }
};

} // namespace

TEST_F(StoreKeyFixture, PublicAndPrivateKeysMatchMd5sum)
{
    // The edges are an empty URL, which leaves the method byte alone to digest, and URL bytes
    // above 0x7f, which must go in unchanged.
    struct {
        const char *url;
        method_t method;
    } cases[] = {
        {"http://www.example.com/", METHOD_GET},
        {"http://www.example.com/", METHOD_HEAD},
        {"ftp://ftp.example.org/pub/file.tar.gz", METHOD_GET},
        {"", METHOD_POST},
        {"http://h/\xff\x80 bytes", METHOD_EXT19},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        // A public key covers the method as a single byte and the URL without its closing NUL.
        std::string pub = std::string(1, (char)c.method) + c.url;
        EXPECT_EQ(storeKeyHex(storeKeyForUrl(c.url, c.method)), md5sumOf(pub));
        // The four bytes of 0x01020304 all differ, so a wrong byte order would show; 2147483647 is
        // the largest int.
        for (int id : {1, 0x01020304, 2147483647}) {
            // Here the method takes four bytes, unlike the single byte of a public key.
            std::string priv = le32((uint32_t)id) + le32((uint32_t)c.method) + c.url;
            EXPECT_EQ(storeKeyHex(storeKeyPrivate(c.url, c.method, id)), md5sumOf(priv)) << id;
        }
    }
    // GET and HEAD of one URL are different objects.
    cache_key get[MD5_DIGEST_CHARS];
    storeKeyCopyInto(get, storeKeyForUrl("http://x/", METHOD_GET));
    EXPECT_NE(storeKeyCompare(get, storeKeyForUrl("http://x/", METHOD_HEAD)), 0);
    EXPECT_EQ(storeKeyCompare(get, storeKeyForUrl("http://x/", METHOD_GET)), 0);
}

TEST_F(StoreKeyFixture, RequestKeysUseCanonicalUrlAndVaryMark)
{
    // Scheme and host are in mixed case to see them lowered, while the login must keep its
    // capital.
    char url[] = "HTTP://User:pw@Host.Example:8080/p?q";
    request_t *r = requestRetain(urlParse(METHOD_GET, url));
    ASSERT_NE(r, nullptr);
    const std::string canonical = "http://User:pw@host.example:8080/p?q";
    ASSERT_STREQ(urlCanonicalOf(r), canonical.c_str());

    EXPECT_EQ(storeKeyHex(storeKeyForRequest(r)), md5sumOf(std::string(1, (char)METHOD_GET) + canonical));
    EXPECT_EQ(storeKeyHex(storeKeyForRequestMethod(r, METHOD_HEAD)),
              md5sumOf(std::string(1, (char)METHOD_HEAD) + canonical));
    // Same bytes as the URL form.
    EXPECT_EQ(storeKeyCompare(storeKeyForRequest(r), storeKeyForUrl(canonical.c_str(), METHOD_GET)), 0);

    // A Vary mark follows the URL after a NUL; an empty mark still differs
    // from none.
    cache_key plain[MD5_DIGEST_CHARS];
    // Taken while the request has no Vary mark, as the key both marks below must differ from.
    storeKeyCopyInto(plain, storeKeyForRequest(r));
    for (const char *mark : {"accept-encoding=\"gzip\"", ""}) {
        SCOPED_TRACE(mark);
        xfree(r->vary_headers);
        r->vary_headers = xstrdup(mark);
        // For the empty mark the bytes still end in the NUL, one byte more than the plain key
        // covers.
        EXPECT_EQ(storeKeyHex(storeKeyForRequest(r)),
                  md5sumOf(std::string(1, (char)METHOD_GET) + canonical + std::string(1, '\0') + mark));
        EXPECT_NE(storeKeyCompare(plain, storeKeyForRequest(r)), 0);
    }
    requestRelease(r);
}

// Neither a longer URL nor another host can produce the bytes of a URL and
// its Vary mark.
TEST_F(StoreKeyFixture, UrlAndVaryMarkNeverRunTogether)
{
    struct {
        const char *url;
        const char *mark;
        const char *other;
    } cases[] = {
        {"http://victim.co", "m/page", "http://victim.com/page"},
        {"http://127.0.0.1", "2/login.html", "http://127.0.0.12/login.html"},
        {"http://h:1234", "5/page", "http://h:12345/page"},
        {"http://h/p", "age", "http://h/page"},
        {"http://h/p", "accept-encoding", "http://h/paccept-encoding"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        std::string text = c.url;
        request_t *r = requestRetain(urlParse(METHOD_GET, text.data()));
        ASSERT_NE(r, nullptr);
        r->vary_headers = xstrdup(c.mark);
        // Copied because it is compared twice, each time with a key made later.
        cache_key variant[MD5_DIGEST_CHARS];
        storeKeyCopyInto(variant, storeKeyForRequest(r));
        EXPECT_NE(storeKeyCompare(variant, storeKeyForUrl(c.other, METHOD_GET)), 0);
        std::string other = c.other;
        // The other address is tried as a request as well, since a request's key is made from its
        // canonical URL and not from the text given.
        request_t *o = requestRetain(urlParse(METHOD_GET, other.data()));
        ASSERT_NE(o, nullptr);
        EXPECT_NE(storeKeyCompare(variant, storeKeyForRequest(o)), 0);
        requestRelease(o);
        requestRelease(r);
    }
}

TEST_F(StoreKeyFixture, HexBucketsAndOrder)
{
    // Multiples of 17 run from 0x00 to 0xFF in steps of 0x11, so every byte prints as a doubled
    // digit and a swapped or lost one stands out.
    cache_key k[MD5_DIGEST_CHARS];
    for (int i = 0; i < MD5_DIGEST_CHARS; i++)
        k[i] = (cache_key)(i * 17);
    EXPECT_STREQ(storeKeyHex(k), "00112233445566778899AABBCCDDEEFF");

    cache_key zero[MD5_DIGEST_CHARS] = {};
    EXPECT_STREQ(storeKeyHex(zero), "00000000000000000000000000000000");
    EXPECT_TRUE(storeKeyIsNull(zero));
    EXPECT_FALSE(storeKeyIsNull(k));

    // little-endian first word: 0x33221100
    EXPECT_EQ(storeKeyBucketOf(k, 8192), 0x33221100u & 8191u);
    // 0x33221100 is below 1 << 30, so the mask keeps it whole and all four bytes must be in place.
    // With 8192 buckets only 0x1100 is left.
    EXPECT_EQ(storeKeyBucketOf(k, 1u << 30), 0x33221100u & ((1u << 30) - 1));
    EXPECT_EQ(storeKeyBucketOf(k, 1), 0u);

    cache_key other[MD5_DIGEST_CHARS];
    storeKeyCopyInto(other, k);
    // 0xFF becomes 0xFE in the last byte, so the two keys differ only there and k is the greater.
    other[15]--;
    EXPECT_EQ(storeKeyCompare(k, other), 1);
    EXPECT_EQ(storeKeyCompare(other, k), -1);
    other[0] = 1; // byte 0 decides before any later byte
    EXPECT_EQ(storeKeyCompare(other, k), 1);

    // The count is the smallest power of two that reaches the target, but at least 8192: 8193 goes
    // up to 16384.
    struct {
        int target;
        int count;
    } counts[] = {{0, 8192}, {8192, 8192}, {8193, 16384}, {10000, 16384}, {100000, 131072}};
    for (const auto &c : counts)
        EXPECT_EQ(storeKeyBucketCount(c.target), c.count) << c.target;

    // The clone is a separate allocation that the caller has to hand back with storeKeyDispose.
    cache_key *copy = storeKeyClone(k);
    EXPECT_EQ(storeKeyCompare(copy, k), 0);
    EXPECT_NE(copy, k);
    storeKeyDispose(copy);
}

// A request's key asked for again with the same bytes may come from its
// last one; anything that changes a byte, the length, the method or the
// Vary mark must give that input's own digest, whatever came before it.
TEST_F(StoreKeyFixture, RepeatedKeysFollowEveryChangeOfTheirBytes)
{
    char url[] = "http://h.example/a";
    request_t *r = requestRetain(urlParse(METHOD_GET, url));
    ASSERT_NE(r, nullptr);
    const std::string canonical = urlCanonicalOf(r);
    const std::string longUrl = "http://h.example/" + std::string(1500, 'x');
    const std::string get(1, (char)METHOD_GET), head(1, (char)METHOD_HEAD);

    enum Form { BY_URL, BY_REQUEST };
    // The order of the steps is the test: each asks for a key right after a similar one. The first
    // two are equal, the third changes only the method, and "accept=x" to "accept=y" changes one
    // byte at the same length. The long URL, 1517 characters, is asked for twice, then an empty
    // one follows it.
    struct Step {
        Form form;
        const char *text;  // BY_URL: the URL; BY_REQUEST: the Vary mark, or none
        method_t method;
        std::string bytes;
    } steps[] = {
        {BY_REQUEST, nullptr, METHOD_GET, get + canonical},
        {BY_REQUEST, nullptr, METHOD_GET, get + canonical},
        {BY_REQUEST, nullptr, METHOD_HEAD, head + canonical},
        {BY_URL, canonical.c_str(), METHOD_GET, get + canonical},
        {BY_URL, "http://h.example/b", METHOD_GET, get + "http://h.example/b"},
        {BY_URL, "http://h.example/a", METHOD_GET, get + "http://h.example/a"},
        {BY_REQUEST, "", METHOD_GET, get + canonical + std::string(1, '\0')},
        {BY_REQUEST, "accept=x", METHOD_GET, get + canonical + std::string(1, '\0') + "accept=x"},
        {BY_REQUEST, "accept=y", METHOD_GET, get + canonical + std::string(1, '\0') + "accept=y"},
        {BY_REQUEST, nullptr, METHOD_GET, get + canonical},
        {BY_URL, longUrl.c_str(), METHOD_GET, get + longUrl},
        {BY_URL, longUrl.c_str(), METHOD_GET, get + longUrl},
        {BY_URL, "", METHOD_GET, get},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.form == BY_URL ? "url " : "request ") + std::string(s.text ? s.text : "-").substr(0, 40));
        const cache_key *key;
        if (s.form == BY_URL) {
            key = storeKeyForUrl(s.text, s.method);
        } else {
            xfree(r->vary_headers);
            // The request owns its mark, so it gets a heap copy; null takes the mark away, which
            // is not the same as an empty one.
            r->vary_headers = s.text ? xstrdup(s.text) : nullptr;
            key = storeKeyForRequestMethod(r, s.method);
        }
        EXPECT_EQ(storeKeyHex(key), md5sumOf(s.bytes));
    }
    // The canonical URL changed in place, under the same pointer.
    xfree(r->vary_headers);
    r->vary_headers = nullptr;
    // Asked for once before the change, so that the latest key belongs to the old bytes.
    EXPECT_EQ(storeKeyHex(storeKeyForRequest(r)), md5sumOf(get + canonical));
    // Length and pointer stay the same and only the last byte goes from 'a' to 'z', so nothing but
    // the bytes themselves can tell the two apart.
    r->canonical[strlen(r->canonical) - 1] = 'z';
    EXPECT_EQ(storeKeyHex(storeKeyForRequest(r)), md5sumOf(get + r->canonical));
    // Another request's key between two asks of this one; a private key too.
    char other_url[] = "http://other.example/a";
    request_t *o = requestRetain(urlParse(METHOD_GET, other_url));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(storeKeyHex(storeKeyForRequest(o)), md5sumOf(get + urlCanonicalOf(o)));
    EXPECT_EQ(storeKeyHex(storeKeyPrivate(other_url, METHOD_GET, 7)),
              md5sumOf(le32(7) + le32(METHOD_GET) + other_url));
    // The first request again, after another request's key and a private one: it must get the
    // digest of its changed URL, not either of theirs.
    EXPECT_EQ(storeKeyHex(storeKeyForRequest(r)), md5sumOf(get + r->canonical));
    EXPECT_EQ(storeKeyHex(storeKeyForRequestMethod(o, METHOD_HEAD)), md5sumOf(head + urlCanonicalOf(o)));
    requestRelease(o);
    requestRelease(r);
}
