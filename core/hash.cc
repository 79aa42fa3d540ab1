/*
 * Implements a hash table whose links sit at the start of the caller's own records, so that
 * inserting allocates nothing. The hash and compare functions are fixed at creation, and so is the
 * number of buckets. The walk keeps its cursor in the table itself: hash_walk_start sets it,
 * hash_walk_next moves it, and hash_unlink corrects it when the record due next is taken out.
 */
#include "core/hash.h"
#include "core/util.h"

// These checks must abort in every build.
#undef NDEBUG
#include <cassert>
#include <cmath>
#include <cstddef>

// Must stay in ascending order: the tie rule of hash_pick_prime depends on it.
static const int hash_primes[] = {103, 229, 467, 977, 1979, 4019, 6037, 7951, 12149, 16231, 33493, 65357};

static void hash_next_bucket(HashTable *hid);

// XOR ignores order, so "ab" and "ba" share a bucket. The length is mixed in last.
unsigned int hash_key_xor271(const void *key, unsigned int size)
{
    const unsigned char *s = (const unsigned char *)key;
    uint32_t n = 0;
    uint32_t len = 0;
    for (; *s; s++, len++)
        n ^= 271u * *s;
    return (n ^ (len * 271u)) % size;
}

// Order counts here: "ab" gives 97 * 33 + 98 = 3299 and "ba" 3331, before the modulo. Longer keys
// wrap at 32 bits.
unsigned int hash_key_times33(const void *key, unsigned int size)
{
    const unsigned char *s = (const unsigned char *)key;
    uint32_t h = 0;
    for (; *s; s++)
        h = h * 33u + *s;
    return h % size;
}

HashTable *hash_new(HASHCMP *cmp, int size, HASHHASH *hash)
{
    assert(size >= 0);
    HashTable *hid = (HashTable *)xcalloc(1, sizeof(HashTable));
    hid->size = size ? (unsigned int)size : DEFAULT_HASH_SIZE;
    hid->buckets = (HashLink **)xcalloc(hid->size, sizeof(HashLink *));
    hid->cmp = cmp;
    hid->hash = hash;
    hid->current_slot = 0;
    hid->next = nullptr;
    hid->count = 0;
    return hid;
}

void hash_insert(HashTable *hid, void *item)
{
    assert(hid);
    HashLink *l = (HashLink *)item;
    // hash_unlink hashes the key again to find the bucket, so a key must not change while its
    // record is in the table.
    const unsigned int i = hid->hash(l->key, hid->size);
    l->next = hid->buckets[i];
    hid->buckets[i] = l;
    hid->count++;
}

void *hash_lookup(HashTable *hid, const void *k)
{
    assert(hid);
    assert(k != NULL);
    // An empty table needs no hash of the key.
    if (hid->count == 0)
        return nullptr;
    const unsigned int b = hid->hash(k, hid->size);
    for (HashLink *walker = hid->buckets[b]; walker; walker = walker->next) {
        assert(walker != walker->next);
        if (hid->cmp(k, walker->key) == 0)
            return walker;
    }
    return nullptr;
}

// From the bucket after the cursor's, the first non-empty one becomes current.
static void hash_next_bucket(HashTable *hid)
{
    while (!hid->next && ++hid->current_slot < hid->size)
        hid->next = hid->buckets[hid->current_slot];
}

void hash_walk_start(HashTable *hid)
{
    assert(hid);
    // Fails if an earlier walk was left halfway without hash_walk_end.
    assert(NULL == hid->next);
    hid->current_slot = 0;
    hid->next = hid->buckets[0];
    if (!hid->next)
        hash_next_bucket(hid);
}

void *hash_walk_next(HashTable *hid)
{
    assert(hid);
    HashLink *self = hid->next;
    if (!self)
        return nullptr;
    // The cursor moves on before the record is handed out, which is why the caller may unlink that
    // record.
    hid->next = self->next;
    if (!hid->next)
        hash_next_bucket(hid);
    return self;
}

void hash_walk_end(HashTable *hid)
{
    assert(hid);
    hid->current_slot = 0;
    hid->next = nullptr;
}

void hash_unlink(HashTable *hid, void *item)
{
    assert(hid);
    HashLink *hl = (HashLink *)item;
    assert(hl != NULL);
    const unsigned int i = hid->hash(hl->key, hid->size);
    for (HashLink **P = &hid->buckets[i]; *P; P = &(*P)->next) {
        if (*P != hl)
            continue;
        *P = hl->next;
        // Without this the walk would go on from a record that is no longer in the table.
        if (hid->next == hl) {
            hid->next = hl->next;
            if (!hid->next)
                hash_next_bucket(hid);
        }
        hid->count--;
        return;
    }
    // The record was not in the bucket of its key: never inserted, already unlinked, or its key
    // was changed.
    assert(0);
}

void hash_free_items(HashTable *hid, FREE *free_func)
{
    assert(hid);
    const int n = hid->count;
    // The records are listed before the first is freed, as free_func may release the links the
    // walk has yet to follow. The buckets are not cleared here; hash_free may follow, since it
    // reads no record.
    HashLink **list = (HashLink **)xcalloc((size_t)(n > 0 ? n : 1), sizeof(HashLink *));
    int i = 0;
    hash_walk_start(hid);
    for (HashLink *l; i < n && (l = (HashLink *)hash_walk_next(hid)) != nullptr;)
        list[i++] = l;
    hash_walk_end(hid);
    for (int j = 0; j < i; j++)
        free_func(list[j]);
    xfree(list);
}

void hash_free(HashTable *hid)
{
    assert(hid);
    xfree(hid->buckets);
    xfree(hid);
}

HashLink *hash_bucket_get(HashTable *hid, unsigned int n)
{
    assert(hid);
    if (n >= hid->size)
        return nullptr;
    return hid->buckets[n];
}

void *hash_item_key(void *item)
{
    return ((HashLink *)item)->key;
}

// The prime nearest on a logarithmic scale; a tie goes to the larger one.
int hash_pick_prime(int n)
{
    assert(n > 0);
    // Logarithms compare ratios: 330 is closer to 229 by difference, but 330 / 229 = 1.441 is more
    // than 467 / 330 = 1.415, so 467 is chosen.
    const double want = log((double)n);
    int best = hash_primes[0];
    double best_d = fabs(want - log((double)best));
    for (int p : hash_primes) {
        const double d = fabs(want - log((double)p));
        if (d <= best_d) {
            best = p;
            best_d = d;
        }
    }
    return best;
}
