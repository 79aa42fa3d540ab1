#include "store/store_key_md5.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"

#include "http/HttpRequest.h"

// The plain MD5 calls of libcrypto: three calls on a context on the stack.
// The EVP path spends more on its per-digest set-up (engine look-up,
// provider dispatch) than on the digest of a short URL.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#define STORE_KEY_DEBUG 20

static cache_key null_key[MD5_DIGEST_CHARS];

// One digest over a list of byte runs.
struct KeyPart {
    const void *data;
    size_t length;
};

static void storeKeyDigest(cache_key *out, const KeyPart *parts, int count)
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    for (int i = 0; i < count; i++)
        if (parts[i].length)
            MD5_Update(&ctx, parts[i].data, parts[i].length);
    MD5_Final(out, &ctx);
}

static bool storeKeyMemoHolds(const StoreKeyMemo *memo, const KeyPart *parts, int count, size_t total)
{
    if (memo->length == 0 || memo->length != total)
        return false;
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        if (parts[i].length && memcmp(memo->bytes + at, parts[i].data, parts[i].length) != 0)
            return false;
        at += parts[i].length;
    }
    return true;
}

// The digest of the parts, taken from the memo when it was made of the
// same bytes; the memo then holds this one.
static void storeKeyMemoDigest(StoreKeyMemo *memo, cache_key *out, const KeyPart *parts, int count)
{
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += parts[i].length;
    if (storeKeyMemoHolds(memo, parts, count, total)) {
        memcpy(out, memo->digest, MD5_DIGEST_CHARS);
        return;
    }
    storeKeyDigest(out, parts, count);
    if (total > sizeof(memo->bytes)) {
        memo->length = 0;
        return;
    }
    memo->length = (unsigned short)total;
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        if (parts[i].length)
            memcpy(memo->bytes + at, parts[i].data, parts[i].length);
        at += parts[i].length;
    }
    memcpy(memo->digest, out, MD5_DIGEST_CHARS);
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
    storeKeyMemoDigest(&request->key_memo, digest, parts, 4);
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

namespace {
struct HexPairs {
    char text[512];
    constexpr HexPairs() : text()
    {
        const char hex[] = "0123456789ABCDEF";
        for (int b = 0; b < 256; b++) {
            text[b * 2] = hex[b >> 4];
            text[b * 2 + 1] = hex[b & 0x0f];
        }
    }
};
} // namespace

void storeKeyHexInto(const cache_key *key, char *out)
{
    // "%02X" a byte, without a formatted print for each (a store-log line
    // each): both digits of a byte from one table
    static constexpr HexPairs pairs;
    for (int i = 0; i < MD5_DIGEST_CHARS; i++)
        memcpy(out + i * 2, pairs.text + key[i] * 2, 2);
}

const char *storeKeyHex(const cache_key *key)
{
    static char buf[MD5_DIGEST_CHARS * 2 + 1];
    storeKeyHexInto(key, buf);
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
