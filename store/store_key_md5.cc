#include "store/store_key_md5.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"

#include "http/HttpRequest.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#define STORE_KEY_DEBUG 20

static cache_key null_key[MD5_DIGEST_CHARS];

// One digest over a list of byte runs; the EVP interface never fails for
// MD5 short of memory exhaustion, which is fatal here as everywhere.
struct KeyPart {
    const void *data;
    size_t length;
};

// The algorithm is fetched and the context made once per thread: a fetch on
// every key costs more than the digest of a short URL.
static void storeKeyDigest(cache_key *out, const KeyPart *parts, int count)
{
    static EVP_MD *md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    thread_local EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    bool ok = md5 && ctx && EVP_DigestInit_ex(ctx, md5, nullptr);
    for (int i = 0; ok && i < count; i++)
        if (parts[i].length)
            ok = EVP_DigestUpdate(ctx, parts[i].data, parts[i].length);
    ok = ok && EVP_DigestFinal_ex(ctx, out, &len) && len == MD5_DIGEST_CHARS;
    if (!ok)
        fatalError("storeKeyDigest: MD5 digest failed");
}

static void storeKeyPutLE32(unsigned char *out, uint32_t v)
{
    out[0] = (unsigned char)(v & 0xff);
    out[1] = (unsigned char)((v >> 8) & 0xff);
    out[2] = (unsigned char)((v >> 16) & 0xff);
    out[3] = (unsigned char)((v >> 24) & 0xff);
}

const cache_key *storeKeyForUrl(const char *url, method_t method)
{
    static cache_key digest[MD5_DIGEST_CHARS];
    unsigned char m = (unsigned char)method;
    KeyPart parts[] = {{&m, 1}, {url, strlen(url)}};
    storeKeyDigest(digest, parts, 2);
    return digest;
}

const cache_key *storeKeyForRequestMethod(request_t *request, method_t method)
{
    static cache_key digest[MD5_DIGEST_CHARS];
    velko_assert(request != nullptr);
    unsigned char m = (unsigned char)method;
    const char *url = urlCanonicalOf(request);
    const char *vary = request->vary_headers;
    // A NUL, which no URL holds, keeps the URL and the Vary mark apart: a
    // URL with a mark never shares its bytes with a longer URL.
    static const char separator = '\0';
    KeyPart parts[] = {{&m, 1}, {url, strlen(url)}, {&separator, vary ? 1u : 0u}, {vary, vary ? strlen(vary) : 0}};
    storeKeyDigest(digest, parts, 4);
    return digest;
}

const cache_key *storeKeyForRequest(request_t *request)
{
    velko_assert(request != nullptr);
    return storeKeyForRequestMethod(request, request->method);
}

const cache_key *storeKeyPrivate(const char *url, method_t method, int id)
{
    static cache_key digest[MD5_DIGEST_CHARS];
    velko_assert(id > 0);
    debug(STORE_KEY_DEBUG, 3)("storeKeyPrivate: %s %s\n", urlMethodName(method), url);
    unsigned char head[8];
    storeKeyPutLE32(head, (uint32_t)id);
    storeKeyPutLE32(head + 4, (uint32_t)method);
    KeyPart parts[] = {{head, sizeof(head)}, {url, strlen(url)}};
    storeKeyDigest(digest, parts, 2);
    return digest;
}

const char *storeKeyHex(const cache_key *key)
{
    static char buf[MD5_DIGEST_CHARS * 2 + 1];
    static const char hex[] = "0123456789ABCDEF";
    // "%02X" a byte, without a formatted print for each (a store-log line each)
    for (int i = 0; i < MD5_DIGEST_CHARS; i++) {
        buf[i * 2] = hex[key[i] >> 4];
        buf[i * 2 + 1] = hex[key[i] & 0x0f];
    }
    buf[MD5_DIGEST_CHARS * 2] = '\0';
    return buf;
}

unsigned int storeKeyBucketOf(const void *key, unsigned int buckets)
{
    const unsigned char *k = (const unsigned char *)key;
    uint32_t word = (uint32_t)k[0] | (uint32_t)k[1] << 8 | (uint32_t)k[2] << 16 | (uint32_t)k[3] << 24;
    return word & (buckets - 1);
}

int storeKeyCompare(const void *a, const void *b)
{
    const unsigned char *x = (const unsigned char *)a;
    const unsigned char *y = (const unsigned char *)b;
    for (int i = 0; i < MD5_DIGEST_CHARS; i++) {
        if (x[i] < y[i])
            return -1;
        if (x[i] > y[i])
            return 1;
    }
    return 0;
}

int storeKeyBucketCount(int target)
{
    int n = 8192;
    while (n < target && n < (1 << 30))
        n <<= 1;
    return n;
}

void storeKeySetupNull(void)
{
    memset(null_key, 0, sizeof(null_key));
}

int storeKeyIsNull(const cache_key *key)
{
    return memcmp(key, null_key, MD5_DIGEST_CHARS) == 0;
}

cache_key *storeKeyClone(const cache_key *key)
{
    cache_key *copy = (cache_key *)memAllocByType(MEM_MD5_DIGEST);
    memcpy(copy, key, MD5_DIGEST_CHARS);
    return copy;
}

void storeKeyDispose(cache_key *key)
{
    memFreeByType(key, MEM_MD5_DIGEST);
}

void storeKeyCopyInto(cache_key *destination, const cache_key *key)
{
    memcpy(destination, key, MD5_DIGEST_CHARS);
}
