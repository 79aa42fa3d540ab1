// Store keys: 16-byte MD5 digests of a method and a URL.
#pragma once

#include "http/url.h"

typedef unsigned char cache_key;
#define MD5_DIGEST_CHARS 16

// A request's last public key and the bytes it was made of: a miss asks
// for the same key twice (the client's lookup, then the gateway's check
// for a stale public copy). Kept in the request, so it lasts one request;
// longer input is not kept. Zero bytes are an empty memo.
struct StoreKeyMemo {
    unsigned short length;
    cache_key digest[MD5_DIGEST_CHARS];
    unsigned char bytes[222];
};

// Each returns its own static key, overwritten by its next call.
const cache_key *storeKeyForUrl(const char *url, method_t method);
const cache_key *storeKeyForRequestMethod(request_t *request, method_t method);
const cache_key *storeKeyForRequest(request_t *request);
const cache_key *storeKeyPrivate(const char *url, method_t method, int id);

// 32 upper-case hex digits in a static buffer.
const char *storeKeyHex(const cache_key *key);
// The same 32 hex digits written at out, without a NUL.
void storeKeyHexInto(const cache_key *key, char *out);
// Hash-table callbacks: bucket of a key (buckets a power of two), order.
unsigned int storeKeyBucketOf(const void *key, unsigned int buckets);
int storeKeyCompare(const void *a, const void *b);
int storeKeyBucketCount(int target);

void storeKeySetupNull(void);
int storeKeyIsNull(const cache_key *key);
cache_key *storeKeyClone(const cache_key *key);
void storeKeyDispose(cache_key *key);
void storeKeyCopyInto(cache_key *destination, const cache_key *key);
