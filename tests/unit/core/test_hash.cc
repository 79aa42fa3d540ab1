/*
 * Checks the hash table's size choice and key functions against fixed values, then inserts, looks
 * up, unlinks, walks and frees records. The records belong to the tests and are linked into the
 * table in place, so they must keep their addresses and keys while they are in it. Several tests
 * look straight at the table's count, buckets and walk cursor, because an unlink during a walk has
 * to move that cursor. The last test checks that broken use stops the program with an assertion.
 */
#include "core/hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

struct Item {
    HashLink hash;  // first: the table sees the record as a HashLink
    int id;
};

int keyCmp(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

// Bucket = the number written in the key, so tests can place records.
unsigned int keyNumber(const void *key, unsigned int size)
{
    // With 10 buckets the key "7" goes to bucket 7 and "12" to bucket 2.
    return (unsigned int)atoi((const char *)key) % size;
}

// Both vectors get their full size at construction and are not resized, so the key pointers and
// the links the table holds stay valid. It must outlive its use by the table.
struct Records {
    std::vector<std::string> keys;
    std::vector<Item> items;
    explicit Records(int n) : keys(n), items(n)
    {
        for (int i = 0; i < n; i++) {
            keys[i] = std::to_string(i);
            // Points into the string in keys, so that string must not change afterwards.
            items[i].hash.key = (void *)keys[i].c_str();
            items[i].hash.next = nullptr;
            items[i].id = i;
        }
    }
};

TEST(Hash, PickPrime)
{
    EXPECT_EQ(hash_pick_prime(8000), 7951);
    EXPECT_EQ(hash_pick_prime(100), 103);
    EXPECT_EQ(hash_pick_prime(1), 103);
    // Above the last boundary the answer stays at the largest prime.
    EXPECT_EQ(hash_pick_prime(100000), 65357);
    // nearest on a log scale: n is below the boundary between p and q exactly
    // when n * n < p * q, which integer arithmetic decides without rounding
    const long long primes[] = {103, 229, 467, 977, 1979, 4019, 6037, 7951, 12149, 16231, 33493, 65357};
    // The products need 64 bits: 150000 squared is far beyond a 32-bit int. For the first boundary
    // 103 * 229 is 23587, so 153 (23409) still gives 103 and 154 (23716) gives 229.
    for (long long n = 1; n <= 150000; n++) {
        size_t i = 0;
        while (i + 1 < std::size(primes) && n * n > primes[i] * primes[i + 1])
            i++;
        ASSERT_EQ(hash_pick_prime((int)n), primes[i]) << "n " << n;
    }
}

TEST(Hash, KeyFunctions)
{
    const std::string long_key = [] {
        std::string s;
        for (int i = 0; i < 3; i++)
            s += "The quick brown fox jumps over the lazy dog";
        return s;
    }();
    struct Case {
        std::string key;
        unsigned int size;
        unsigned int xor271, times33;
    } cases[] = {
        {"", 7951, 0, 0},
        {"a", 7951, 2675, 97},
        {"a", 103, 57, 97},
        {"abc", 7951, 3524, 5603},
        {"abc", 4294967295u, 27377, 108966},
        {"http://www.example.com/index.html", 7951, 2349, 970},
        {"http://www.example.com/index.html", 4294967295u, 2349, 1431149166},
        {"\xff\xfe\x80", 7951, 2434, 7920},  // bytes count as unsigned
        {"\xff\xfe\x80", 103, 42, 71},
        {long_key, 7951, 213, 3722},
        {long_key, 4294967295u, 55870, 277708299},
    };
    // The huge size leaves small hashes unreduced, which ties the rows together: "abc" gives
    // 108966 with times33, and 108966 - 13 * 7951 is the 5603 expected for size 7951.
    for (const Case &c : cases) {
        EXPECT_EQ(hash_key_xor271(c.key.c_str(), c.size), c.xor271) << c.key << " " << c.size;
        EXPECT_EQ(hash_key_times33(c.key.c_str(), c.size), c.times33) << c.key << " " << c.size;
    }
}

TEST(Hash, InsertLookupUnlink)
{
    // A size of 0 asks for the default number of buckets.
    HashTable *t = hash_new(keyCmp, 0, hash_key_times33);
    EXPECT_EQ(t->size, 7951u);
    Records r(50);
    for (Item &it : r.items)
        hash_insert(t, &it);
    EXPECT_EQ(t->count, 50);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(hash_lookup(t, r.keys[i].c_str()), &r.items[i]);
    EXPECT_EQ(hash_lookup(t, "absent"), nullptr);
    EXPECT_STREQ((const char *)hash_item_key(&r.items[7]), "7");

    // a duplicate key is kept; the newest shadows the older one
    Item dup{{(void *)"7", nullptr}, 99};
    hash_insert(t, &dup);
    EXPECT_EQ(hash_lookup(t, "7"), &dup);
    hash_unlink(t, &dup);
    // The older record reappears only if the unlink went by the record's address and not by its
    // key.
    EXPECT_EQ(hash_lookup(t, "7"), &r.items[7]);

    hash_unlink(t, &r.items[3]);
    EXPECT_EQ(hash_lookup(t, "3"), nullptr);
    EXPECT_EQ(t->count, 49);
    // One past the last bucket is answered with null.
    EXPECT_EQ(hash_bucket_get(t, t->size), nullptr);
    // No two of these keys share a bucket at this size, so the record is the head of its chain.
    EXPECT_EQ(hash_bucket_get(t, hash_key_times33("5", t->size)), &r.items[5].hash);
    hash_free(t);
}

// An empty table answers without hashing; one emptied and filled again
// finds its records as before.
int hash_calls = 0;
unsigned int countedNumber(const void *key, unsigned int size)
{
    hash_calls++;
    return keyNumber(key, size);
}

TEST(Hash, EmptyTableLookupSkipsTheHash)
{
    HashTable *t = hash_new(keyCmp, 0, countedNumber);
    Records r(3);
    hash_calls = 0;
    EXPECT_EQ(hash_lookup(t, "1"), nullptr);
    EXPECT_EQ(hash_calls, 0);
    // The second round fills a table that has been emptied, which must work like a new one.
    for (int round = 0; round < 2; round++) {
        for (Item &it : r.items)
            hash_insert(t, &it);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(hash_lookup(t, r.keys[i].c_str()), &r.items[i]);
        for (Item &it : r.items)
            hash_unlink(t, &it);
        EXPECT_EQ(t->count, 0);
        // The inserts and lookups above have called the hash, so the count starts again.
        hash_calls = 0;
        EXPECT_EQ(hash_lookup(t, "2"), nullptr);
        EXPECT_EQ(hash_calls, 0);
    }
    hash_free(t);
}

TEST(Hash, WalkWithUnlinksSeesEveryRecordOnce)
{
    std::mt19937 rng(20240229);
    for (int round = 0; round < 20; round++) {
        const int n = 1 + (int)(rng() % 300);
        // At most 17 is asked for against up to 300 records, so chains get long and unlinks hit
        // their middles as well as their ends.
        HashTable *t = hash_new(keyCmp, 1 + (int)(rng() % 17), hash_key_xor271);
        Records r(n);
        for (Item &it : r.items)
            hash_insert(t, &it);
        std::set<int> present;
        for (int i = 0; i < n; i++)
            present.insert(i);
        // A multiset, so that a record returned twice shows up as a count of 2.
        std::multiset<int> seen;
        hash_walk_start(t);
        while (Item *it = (Item *)hash_walk_next(t)) {
            seen.insert(it->id);
            ASSERT_TRUE(present.count(it->id)) << "record " << it->id << " was already unlinked";
            switch (rng() % 4) {
            case 0:  // the record just returned
                hash_unlink(t, it);
                present.erase(it->id);
                break;
            case 1: {  // one the walk has not reached: it must not be seen
                // The victim may be the very record the cursor stands on, in which case the unlink
                // has to move the cursor on.
                const int victim = (int)(rng() % n);
                if (present.count(victim) && !seen.count(victim)) {
                    hash_unlink(t, &r.items[victim]);
                    present.erase(victim);
                }
                break;
            }
            default:
                break;
            }
        }
        hash_walk_end(t);
        // What is left in present was never unlinked, so the walk must have returned it. Records
        // unlinked after their visit are covered by the second loop, which rules out repeats.
        for (int id : present)
            EXPECT_EQ(seen.count(id), 1u) << "round " << round << " record " << id;
        for (int id : seen)
            EXPECT_EQ(seen.count(id), 1u);
        EXPECT_EQ(t->count, (int)present.size());
        hash_free(t);
    }
}

TEST(Hash, UnlinkingTheLastOfABucketMovesToTheNextBucket)
{
    HashTable *t = hash_new(keyCmp, 10, keyNumber);
    Records r(10);
    // buckets 2 and 7 hold one record each; the rest are empty
    hash_insert(t, &r.items[2]);
    hash_insert(t, &r.items[7]);
    hash_walk_start(t);
    // The cursor holds the record to be returned next, so it is already set before the first
    // hash_walk_next.
    EXPECT_EQ(t->next, &r.items[2].hash);
    // unlinking the cursor's record itself
    hash_unlink(t, &r.items[2]);
    EXPECT_EQ(t->next, &r.items[7].hash);
    // The empty buckets 3 to 6 are skipped.
    EXPECT_EQ(t->current_slot, 7u);
    EXPECT_EQ(hash_walk_next(t), &r.items[7]);
    EXPECT_EQ(hash_walk_next(t), nullptr);
    hash_walk_end(t);
    hash_free(t);
}

int freed_items = 0;
// Only counts: the records live in a vector and must not be freed one by one.
void countItem(void *) { freed_items++; }

TEST(Hash, FreeItemsVisitsEachOnce)
{
    HashTable *t = hash_new(keyCmp, 5, hash_key_times33);
    Records r(40);
    for (Item &it : r.items)
        hash_insert(t, &it);
    freed_items = 0;
    hash_free_items(t, countItem);
    EXPECT_EQ(freed_items, 40);
    hash_free(t);
}

TEST(HashDeath, BrokenUse)
{
    HashTable *t = hash_new(keyCmp, 7, hash_key_times33);
    Records r(3);
    hash_insert(t, &r.items[0]);
    hash_insert(t, &r.items[1]);
    // A death test runs its statement in a child process, so the table here stays intact for the
    // checks that follow.
    EXPECT_DEATH(hash_lookup(t, nullptr), "k != NULL");
    EXPECT_DEATH(hash_unlink(t, nullptr), "hl != NULL");
    // This record was never inserted. The dots in the pattern match whichever quote characters
    // surround the 0.
    EXPECT_DEATH(hash_unlink(t, &r.items[2]), "Assertion .0. failed");
    hash_walk_start(t);
    EXPECT_DEATH(hash_walk_start(t), "NULL == hid->next");
    hash_walk_end(t);
    // a chain that loops on itself
    Item loop{{(void *)"x", nullptr}, 5};
    loop.hash.next = &loop.hash;
    // Written straight into the bucket, past hash_insert. The two records inserted above keep the
    // count above zero, so the lookup does not take the empty-table shortcut.
    t->buckets[hash_key_times33("x", t->size)] = &loop.hash;
    EXPECT_DEATH(hash_lookup(t, "x"), "walker != walker->next");
    hash_free(t);
}

}  // namespace
