// Chained hash table over records that begin with a HashLink.
// Broken invariants here use the runtime library's assert, which aborts.
#pragma once

#include <cstdint>

typedef void FREE(void *);
typedef int HASHCMP(const void *a, const void *b);         // 0 when equal
typedef unsigned int HASHHASH(const void *key, unsigned int size);

struct HashLink {
    void *key;
    HashLink *next;
};

struct HashTable {
    HashLink **buckets;
    HASHCMP *cmp;
    HASHHASH *hash;
    unsigned int size;
    unsigned int current_slot;  // walk cursor
    HashLink *next;             // the record the walk returns next
    int count;
};

#define DEFAULT_HASH_SIZE 7951

// size 0 means DEFAULT_HASH_SIZE.
HashTable *hash_new(HASHCMP *cmp, int size, HASHHASH *hash);
// At the head of its bucket; duplicate keys are not refused.
void hash_insert(HashTable *hid, void *item);
void *hash_lookup(HashTable *hid, const void *key);
void hash_unlink(HashTable *hid, void *item);
// Only one walk at a time; unlinking the record just returned is allowed.
void hash_walk_start(HashTable *hid);
void *hash_walk_next(HashTable *hid);
void hash_walk_end(HashTable *hid);
void hash_free_items(HashTable *hid, FREE *free_func);
// Releases the buckets and the table, not the records.
void hash_free(HashTable *hid);
HashLink *hash_bucket_get(HashTable *hid, unsigned int n);
void *hash_item_key(void *item);
int hash_pick_prime(int n);

HASHHASH hash_key_xor271;
HASHHASH hash_key_times33;
