// Replacement policies: the LRU list and its purge walk over locked
// entries, the binary heap against a sorted list, the heap keys, the heap
// policy's purge walk, and the memory limit kept through a policy.
#include "store/heap.h"

#include "tests/unit/store/disk_test_env.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

using testing::HasSubstr;

namespace {

class Repl : public DiskStoreTest {
protected:
    std::vector<std::string> cacheDirLines() override { return {}; }
    // Entries handed out by entry(). The fixture owns them and destroys them in TearDown, so a
    // test must take them out of its policy before then and must not free them itself.
    std::vector<StoreEntry *> made;

    void TearDown() override
    {
        for (StoreEntry *e : made)
            destroy_StoreEntry(e);
        made.clear();
        DiskStoreTest::TearDown();
    }

    // Sets just the fields the policies and key functions look at. The entry has no URL and
    // belongs to no policy until a test adds it.
    StoreEntry *entry(int lastref, int refcount = 1, uint32_t size = 1000)
    {
        StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
        e->store_status = STORE_OK;
        e->lastref = lastref;
        e->refcount = (uint16_t)refcount;
        e->swap_file_sz = size;
        made.push_back(e);
        return e;
    }

    static RemovalPolicy *policy(const char *type, std::vector<const char *> args = {})
    {
        // Zeroed, so that the argument list starts out empty. The list is freed once the policy
        // exists, so the policy must not hold on to it.
        RemovalPolicyConfig cfg{};
        cfg.type = (char *)type;
        for (const char *a : args)
            wordlistAppend(&cfg.args, a);
        RemovalPolicy *p = removalPolicyCreate(&cfg);
        wordlistFree(&cfg.args);
        return p;
    }

    // Takes the entries in the policy's own order and changes nothing. For LRU that is oldest
    // first; for the heap the order is not by key, so tests there search the result.
    static std::vector<const StoreEntry *> walk(RemovalPolicy *p)
    {
        std::vector<const StoreEntry *> out;
        RemovalPolicyWalker *w = p->WalkInit(p);
        while (const StoreEntry *e = w->Next(w))
            out.push_back(e);
        w->Done(w);
        return out;
    }
};

TEST_F(Repl, LruPurgesFromTheHeadAndPassesLockedEntriesOver)
{
    RemovalPolicy *p = policy("lru");
    std::vector<StoreEntry *> es;
    for (int i = 0; i < 50; i++) {
        es.push_back(entry(i));
        es.back()->lock_count = 1;
        p->Add(p, es.back(), &es.back()->repl);
    }
    const std::vector<const StoreEntry *> before = walk(p);
    // The limit of 100 is twice the number of entries, yet the walk stops after 50: a locked entry
    // is looked at once, not again when it comes round.
    RemovalPurgeWalker *w = p->PurgeInit(p, 100);
    EXPECT_EQ(w->Next(w), nullptr);
    EXPECT_EQ(w->locked, 50);
    EXPECT_EQ(w->scanned, 50);
    w->Done(w);
    EXPECT_EQ(walk(p), before) << "the locked entries keep their order";
    // Unlocked ones leave from the head; a reference moves one to the tail.
    for (StoreEntry *e : es)
        e->lock_count = 0;
    es[5]->lock_count = 1;
    // Entry 0 moves behind entry 49, which leaves entry 1 at the head for the next walk.
    p->Referenced(p, es[0], &es[0]->repl);
    // Three scans give entries 1, 2 and 3, and the fourth call returns null though unlocked
    // entries remain. That leaves 50 - 3 = 47, with entry 4 in front.
    w = p->PurgeInit(p, 3);
    EXPECT_EQ(w->Next(w), es[1]);
    EXPECT_EQ(es[1]->repl.data, nullptr) << "a purged entry leaves the policy";
    EXPECT_EQ(w->Next(w), es[2]);
    EXPECT_EQ(w->Next(w), es[3]);
    EXPECT_EQ(w->Next(w), nullptr) << "max scan reached";
    w->Done(w);
    std::vector<const StoreEntry *> after = walk(p);
    ASSERT_EQ(after.size(), 47u);
    EXPECT_EQ(after.front(), es[4]);
    EXPECT_EQ(after.back(), es[0]);
    p->Remove(p, es[7], &es[7]->repl);
    EXPECT_EQ(walk(p).size(), 46u);
    p->Remove(p, es[7], &es[7]->repl);  // a second remove does nothing
    // Covers entries that have already left as well, which works because removing twice does
    // nothing. No entry may still be linked when the policy is freed.
    for (StoreEntry *e : es)
        p->Remove(p, e, &e->repl);
    p->Free(p);
}

TEST_F(Repl, HeapStaysAHeapAgainstASortedList)
{
    // Keys are the entries' lastref: the LRU key function.
    heap *hp = heapNew(0, HeapKeyGen_StoreEntry_LRU);
    EXPECT_EQ(hp->size, 32);
    // A fixed seed, with the raw output reduced by %, gives the same steps on each platform; the
    // standard fixes the generator's sequence but not that of its distributions.
    std::mt19937 rng(20240611);
    // A multimap, because 400 entries drawing from 1000 values will share keys. It keeps node
    // pointers, so a node must stay at its address while the heap moves it about.
    std::multimap<int, heap_node *> oracle;
    std::vector<StoreEntry *> pool;
    for (int i = 0; i < 400; i++)
        pool.push_back(entry(0));
    int next = 0;
    for (int step = 0; step < 3000; step++) {
        // Values 0 and 1 insert, 2 updates and 3 deletes. Once the 400 pool entries are used, 0
        // and 1 delete as well, so the heap shrinks from there.
        const int what = (int)(rng() % 4);
        if (what <= 1 && next < (int)pool.size()) {
            StoreEntry *e = pool[(size_t)next++];
            e->lastref = (int32_t)(rng() % 1000);
            oracle.emplace(e->lastref, heapInsert(hp, e));
        } else if (what == 2 && !oracle.empty()) {
            auto it = oracle.begin();
            std::advance(it, (long)(rng() % oracle.size()));
            // Node and entry are read out before the erase, which invalidates the iterator. The
            // key changes while the node is still in the heap, and heapUpdate then moves the node
            // to its new place.
            heap_node *n = it->second;
            StoreEntry *e = (StoreEntry *)n->data;
            oracle.erase(it);
            e->lastref = (int32_t)(rng() % 1000);
            heapUpdate(hp, n, e);
            oracle.emplace(e->lastref, n);
        } else if (!oracle.empty()) {
            auto it = oracle.begin();
            std::advance(it, (long)(rng() % oracle.size()));
            heapDelete(hp, it->second);
            oracle.erase(it);
        }
        ASSERT_TRUE(verifyHeap(hp)) << "step " << step;
        ASSERT_EQ(heapNodes(hp), (int)oracle.size());
        // An empty map has no first element to read, so the smallest key is compared only when
        // there is one.
        if (!oracle.empty()) {
            ASSERT_EQ(heapMinKey(hp), (double)oracle.begin()->first);
        }
    }
    // Emptying it hands out the keys in order.
    std::vector<int> out;
    while (!heapEmpty(hp))
        out.push_back(((StoreEntry *)heapExtractMin(hp))->lastref);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    EXPECT_EQ(out.size(), oracle.size());
    EXPECT_EQ(heapExtractMin(hp), nullptr);
    heapDestroy(hp);

    hp = heapNew(0, HeapKeyGen_StoreEntry_LRU);
    // One insert more than the 32 slots of a new heap makes it double to 64. The heap is then
    // destroyed with 33 nodes in it, while the entries stay with the fixture.
    for (int i = 0; i < 33; i++)
        heapInsert(hp, pool[(size_t)i]);
    EXPECT_EQ(hp->size, 64);
    heapDestroy(hp);
}

TEST_F(Repl, HeapKeysWithAFixedNow)
{
    // The clock is fixed so that the ages come out exact. The first case was last used 86400
    // seconds ago, one day, so its LFUDA key is 2.5 + 4 - (1 - e^-1), about 5.868. Its GDSF key is
    // 2.5 + 4/2000, less a tie-breaker of about 6e-10. The LRU key is the plain lastref and leaves
    // the age out.
    velko_curtime = 1700000000;
    const double age = 2.5;
    struct Case {
        int lastref;
        int refcount;
        uint32_t size;
        double lru, gdsf, lfuda;
    } cases[] = {
        {1699913600, 4, 2000, 1699913600.0, age + 4.0 / 2000 - 1.0 / 1699913600, age + 4 - (1 - std::exp(-1.0))},
        {1700000000, 1, 0, 1700000000.0, age + 1.0 / 1 - 1.0 / 1700000000, age + 1},  // size 0 counts as 1
        {1, 7, 100, 1.0, age + 7.0 / 100 - 1.0, age + 7 - (1 - std::exp((1.0 - 1700000000) / 86400))},
        {0, 2, 100, 0.0, age + 2.0 / 100 - 1.0, age + 2},
        {1700000500, 3, 100, 1700000500.0, age + 3.0 / 100 - 1.0 / 1700000500, age + 3},  // in the future
    };
    for (const Case &c : cases) {
        StoreEntry *e = entry(c.lastref, c.refcount, c.size);
        EXPECT_DOUBLE_EQ(HeapKeyGen_StoreEntry_LRU(e, age), c.lru) << c.lastref;
        EXPECT_DOUBLE_EQ(HeapKeyGen_StoreEntry_GDSF(e, age), c.gdsf) << c.lastref;
        EXPECT_DOUBLE_EQ(HeapKeyGen_StoreEntry_LFUDA(e, age), c.lfuda) << c.lastref;
    }
}

TEST_F(Repl, HeapPolicyPutsLockedEntriesBackAndAgesByWhatItRemoved)
{
    RemovalPolicy *p = policy("heap", {"LRU"});
    std::vector<StoreEntry *> es;
    for (int i = 0; i < 6; i++) {
        es.push_back(entry(100 + i));
        p->Add(p, es.back(), &es.back()->repl);
    }
    // With lastref 1 it would be first out of the heap, but special entries are not taken in. Its
    // data pointer stays null, and removing it must do no harm.
    StoreEntry *special = entry(1);
    EBIT_SET(special->flags, ENTRY_SPECIAL);
    p->Add(p, special, &special->repl);
    EXPECT_EQ(special->repl.data, nullptr);
    p->Remove(p, special, &special->repl);
    // The two lowest keys are locked, so the walk meets them first, sets them aside and hands out
    // entries 2 and 3. Each one set aside gets an extra lock, 2 becoming 3, until Done puts it
    // back and drops that lock.
    es[0]->lock_count = 2;
    es[1]->lock_count = 1;
    RemovalPurgeWalker *w = p->PurgeInit(p, 10);
    EXPECT_EQ(w->Next(w), es[2]);
    EXPECT_EQ(w->Next(w), es[3]);
    EXPECT_EQ(es[0]->lock_count, 3) << "held while the walk runs";
    w->Done(w);
    EXPECT_EQ(es[0]->lock_count, 2);
    EXPECT_EQ(es[1]->lock_count, 1);
    EXPECT_NE(es[0]->repl.data, nullptr);
    std::vector<const StoreEntry *> left = walk(p);
    EXPECT_EQ(left.size(), 4u);
    for (const StoreEntry *e : {es[0], es[1], es[4], es[5]})
        EXPECT_NE(std::find(left.begin(), left.end(), e), left.end());
    for (StoreEntry *e : es) {
        e->lock_count = 0;
        p->Remove(p, e, &e->repl);
    }
    p->Free(p);
}

TEST_F(Repl, PolicyNamesAndKeyTypes)
{
    testing::internal::CaptureStderr();
    // Raises the level so that the messages reach stderr, where the capture picks them up. Key
    // names are case-sensitive: lfuda is unknown. A bad or absent key type falls back to LRU,
    // whereas an unknown policy or an argument to lru ends the process.
    stderr_debug_level = 1;
    RemovalPolicy *p = policy("heap", {"lfuda"});
    RemovalPolicy *q = policy("heap");
    stderr_debug_level = -1;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(p->_type, "heap");
    EXPECT_THAT(err, HasSubstr("createRemovalPolicy_heap: Unknown key type \"lfuda\". Using LRU"));
    EXPECT_THAT(err, HasSubstr("createRemovalPolicy_heap: No key type specified. Using LRU"));
    p->Free(p);
    q->Free(q);
    EXPECT_DEATH(
        {
            stderr_debug_level = 1;
            policy("fifo");
        },
        "ERROR: Unknown policy fifo");
    EXPECT_DEATH(
        {
            stderr_debug_level = 1;
            policy("lru", {"x"});
        },
        "takes no arguments");
}

TEST_F(Repl, TheMemoryCacheIsPurgedThroughItsPolicy)
{
    RemovalPolicy *saved = mem_policy;
    // Swapped in before the objects are made, so that they join this policy. The limit is 20
    // pages, and 40 objects of at least one page each go beyond it.
    mem_policy = policy("lru");
    Config.cache_mem = 20 * SM_PAGE_SIZE;
    storeRecomputeLimits();
    // Forty small objects, each whole in memory after its fetch.
    for (int i = 0; i < 40; i++) {
        const std::string url = "http://mem.test/" + std::to_string(i);
        StoreEntry *e = fetchingEntry(url.c_str(), diskTestReply(std::string(3000, 'm')));
        storeComplete(e);
        // Drops the lock from the fetch, since a locked entry would be passed over by the purge.
        storeUnlockObject(e);
        ASSERT_EQ((int)e->mem_status, IN_MEMORY);
    }
    EXPECT_EQ(hot_obj_count, 40);
    store_mem_purge_last = 0;
    storeGetMemSpace(SM_PAGE_SIZE);
    // For whole numbers this means at least two pages below the maximum, which leaves room for the
    // page asked for.
    EXPECT_LT(store_mem_pages + 2, store_pages_max + 1);
    EXPECT_LT(hot_obj_count, 40);
    // The oldest went first.
    EXPECT_EQ(storeGetPublicByUrl("http://mem.test/0", METHOD_GET), nullptr);
    EXPECT_NE(storeGetPublicByUrl("http://mem.test/39", METHOD_GET), nullptr);
    // The remaining objects are still linked into the test's policy, so they go first, then the
    // policy, and the saved one returns for TearDown.
    storeFreeMemory();
    mem_policy->Free(mem_policy);
    mem_policy = saved;
}

} // namespace
