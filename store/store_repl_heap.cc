// The "heap" replacement policy: a binary heap keyed by LRU, GDSF or LFUDA,
// with an age that rises as objects come and go.
#include "store/heap.h"

#include "config/cache_cf.h"
#include "core/Stack.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/tools.h"
#include "core/util.h"
#include "store/store.h"
#include "store/store_dir.h"

#include <cmath>
#include <cstring>

namespace {

// The policy's private data. type stays 0 until the first entry that is not special arrives, and
// then tells which of an entry's nodes belongs to this policy.
struct HeapPolicyData {
    RemovalPolicy *policy;
    heap *theHeap;
    heap_key_func *keyfunc;
    int count;
    int nwalkers;
    int type;
};

struct HeapWalkData {
    int current;
};

struct HeapPurgeData {
    Stack locked_entries;
    heap_key min_age;
};

}  // namespace

static const char *heapEntryUrl(const StoreEntry *e)
{
    return e->mem_obj && e->mem_obj->url ? e->mem_obj->url : "";
}

// The key is the last reference time alone, so the entry idle longest has the smallest key and is
// purged first; heap_age plays no part.
heap_key HeapKeyGen_StoreEntry_LRU(void *entry, double heap_age)
{
    const StoreEntry *e = (const StoreEntry *)entry;
    debug(81, 3)("HeapKeyGen_StoreEntry_LRU: %s heap_age=%f lastref=%f\n", heapEntryUrl(e), heap_age,
                 (double)e->lastref);
    return (heap_key)e->lastref;
}

// The key is the age plus references per unit of size, less a tie-breaker. With 4 references, a
// size of 100 adds 0.04 and a size of 1000 only 0.004, so the larger entry goes first. The tie,
// 1/lastref, shrinks as lastref grows, which favours the more recently used of two equals. A size
// of 0 counts as 1 to avoid dividing by zero.
heap_key HeapKeyGen_StoreEntry_GDSF(void *entry, double heap_age)
{
    const StoreEntry *e = (const StoreEntry *)entry;
    const double size = e->swap_file_sz ? (double)e->swap_file_sz : 1.0;
    const double tie = e->lastref > 1 ? 1.0 / (double)e->lastref : 1.0;
    const heap_key key = heap_age + ((double)e->refcount / size) - tie;
    debug(81, 3)("HeapKeyGen_StoreEntry_GDSF: %s size=%f refcnt=%d lastref=%ld heap_age=%f tie=%f -> %f\n",
                 heapEntryUrl(e), size, (int)e->refcount, (long)e->lastref, heap_age, tie, key);
    return key;
}

// The key is the age plus the reference count, less a tie that climbs from 0 towards 1 with idle
// time. At age 10, an entry with 3 references, last used a day ago, gets 10 + 3 - 0.632 = 12.368.
// As the tie stays within 1, idle time does not outweigh a whole extra reference.
heap_key HeapKeyGen_StoreEntry_LFUDA(void *entry, double heap_age)
{
    const StoreEntry *e = (const StoreEntry *)entry;
    const time_t now = velko_curtime.load();
    double tie;
    if (e->lastref <= 0)
        tie = 0.0;
    else if (now <= e->lastref)
        tie = 0.0;
    else
        tie = 1.0 - exp((double)(e->lastref - now) / 86400.0);
    const heap_key key = heap_age + (double)e->refcount - tie;
    debug(81, 3)("HeapKeyGen_StoreEntry_LFUDA: %s refcnt=%d lastref=%ld heap_age=%f tie=%f -> %f\n",
                 heapEntryUrl(e), (int)e->refcount, (long)e->lastref, heap_age, tie, key);
    return key;
}

static void heap_add(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node)
{
    HeapPolicyData *h = (HeapPolicyData *)policy->_data;
    // An entry may be in the heap only once. A special entry's data stays null, which heap_remove
    // and heap_referenced take to mean there is nothing to do.
    velko_assert(!node->data);
    // Special objects are made anew at every start and never leave.
    if (EBIT_TEST(entry->flags, ENTRY_SPECIAL))
        return;
    if (!h->type)
        h->type = removalPolicyNodeType(entry, node);
    node->data = heapInsert(h->theHeap, entry);
    h->count++;
    // GDSF and LFUDA keys start from the age, so this tiny rise gives later keys a slightly higher
    // base.
    h->theHeap->age += h->theHeap->age / 100000000;
}

static void heap_remove(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node)
{
    (void)entry;
    HeapPolicyData *h = (HeapPolicyData *)policy->_data;
    heap_node *hnode = (heap_node *)node->data;
    if (!hnode)
        return;
    heapDelete(h->theHeap, hnode);
    node->data = nullptr;
    h->count--;
}

static void heap_referenced(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node)
{
    HeapPolicyData *h = (HeapPolicyData *)policy->_data;
    heap_node *hnode = (heap_node *)node->data;
    if (!hnode)
        return;
    heapUpdate(h->theHeap, hnode, (heap_t)entry);
}

/* ------------------------------------------------------------ walkers */

static const StoreEntry *heap_walkNext(RemovalPolicyWalker *walker)
{
    HeapWalkData *w = (HeapWalkData *)walker->_data;
    HeapPolicyData *h = (HeapPolicyData *)walker->_policy->_data;
    if (w->current >= heapNodes(h->theHeap))
        return nullptr;
    return (const StoreEntry *)heapPeekData(h->theHeap, w->current++);
}

static void heap_walkDone(RemovalPolicyWalker *walker)
{
    RemovalPolicy *policy = walker->_policy;
    removalPolicyWalkEnd(policy, "heap", &((HeapPolicyData *)policy->_data)->nwalkers, walker->_data, walker);
}

static RemovalPolicyWalker *heap_walkInit(RemovalPolicy *policy)
{
    HeapPolicyData *h = (HeapPolicyData *)policy->_data;
    h->nwalkers++;
    RemovalPolicyWalker *walker = removalPolicyWalkerNew(policy);
    walker->_data = xcalloc(1, sizeof(HeapWalkData));
    walker->Next = heap_walkNext;
    walker->Done = heap_walkDone;
    return walker;
}

// Takes entries out in key order until one is unlocked. With keys 3 (locked) and 5, the first is
// set aside, the second is returned and min_age becomes 5. The returned entry has already left the
// policy, so a later heap_remove on its cleared node does nothing.
static StoreEntry *heap_purgeNext(RemovalPurgeWalker *walker)
{
    HeapPurgeData *w = (HeapPurgeData *)walker->_data;
    HeapPolicyData *h = (HeapPolicyData *)walker->_policy->_data;
    while (!heapEmpty(h->theHeap)) {
        const heap_key age = heapMinKey(h->theHeap);
        StoreEntry *entry = (StoreEntry *)heapExtractMin(h->theHeap);
        RemovalPolicyNode *node = removalPolicyNodeOf(entry, h->type);
        if (storeEntryIsLocked(entry)) {
            // Kept out of the heap until the walk ends, then put back.
            if (node)
                node->data = nullptr;
            h->count--;
            // This lock holds the entry while it waits on the stack; heap_purgeDone gives it up.
            storeLockObject(entry);
            stackPush(&w->locked_entries, entry);
            continue;
        }
        w->min_age = age;
        if (node)
            node->data = nullptr;
        h->count--;
        return entry;
    }
    return nullptr;
}

static void heap_purgeDone(RemovalPurgeWalker *walker)
{
    HeapPurgeData *w = (HeapPurgeData *)walker->_data;
    RemovalPolicy *policy = walker->_policy;
    HeapPolicyData *h = (HeapPolicyData *)policy->_data;
    velko_assert(strcmp(policy->_type, "heap") == 0);
    velko_assert(h->nwalkers > 0);
    h->nwalkers--;
    // Set before the locked entries go back, so that their GDSF or LFUDA keys build on the new
    // age. If nothing was handed out, min_age is 0 and the age stays as it was.
    if (w->min_age > 0) {
        h->theHeap->age = w->min_age;
        debug(81, 3)("heap_purgeDone: Heap age set to %f\n", h->theHeap->age);
    }
    StoreEntry *entry;
    while ((entry = (StoreEntry *)stackTake(&w->locked_entries)) != nullptr) {
        RemovalPolicyNode *node = removalPolicyNodeOf(entry, h->type);
        heap_node *hnode = heapInsert(h->theHeap, entry);
        h->count++;
        if (node)
            node->data = hnode;
        // Unlocked last, once the entry is in the heap and its node points there, so that anything
        // the unlock sets off finds it in place.
        storeUnlockObject(entry);
    }
    arrayClear(&w->locked_entries);
    xfree(w);
    cbdataFree(walker);
}

static RemovalPurgeWalker *heap_purgeInit(RemovalPolicy *policy, int max_scan)
{
    HeapPolicyData *h = (HeapPolicyData *)policy->_data;
    h->nwalkers++;
    RemovalPurgeWalker *walker = removalPurgeWalkerNew(policy, max_scan);
    HeapPurgeData *w = (HeapPurgeData *)xcalloc(1, sizeof(HeapPurgeData));
    arrayReset(&w->locked_entries);
    w->min_age = 0.0;
    walker->_data = w;
    walker->Next = heap_purgeNext;
    walker->Done = heap_purgeDone;
    return walker;
}

static void heap_free(RemovalPolicy *policy)
{
    HeapPolicyData *h = (HeapPolicyData *)policy->_data;
    heapDestroy(h->theHeap);
    xfree(h);
    cbdataFree(policy);
}

// The first word picks the key function and is matched with case: "gdsf" is unknown and falls back
// to LRU. A second word is a fatal error.
RemovalPolicy *createRemovalPolicy_heap(wordlist *args)
{
    heap_key_func *keyfunc = HeapKeyGen_StoreEntry_LRU;
    if (!args) {
        debug(81, 1)("createRemovalPolicy_heap: No key type specified. Using LRU\n");
    } else {
        const char *keytype = args->key;
        if (strcmp(keytype, "GDSF") == 0)
            keyfunc = HeapKeyGen_StoreEntry_GDSF;
        else if (strcmp(keytype, "LFUDA") == 0)
            keyfunc = HeapKeyGen_StoreEntry_LFUDA;
        else if (strcmp(keytype, "LRU") == 0)
            keyfunc = HeapKeyGen_StoreEntry_LRU;
        else
            debug(81, 0)("createRemovalPolicy_heap: Unknown key type \"%s\". Using LRU\n", keytype);
        if (args->next)
            fatalErrorFormat("createRemovalPolicy_heap: one key type at most (\"%s\")", args->next->key);
    }
    RemovalPolicy *policy = removalPolicyNew("heap");
    HeapPolicyData *h = (HeapPolicyData *)xcalloc(1, sizeof(HeapPolicyData));
    h->policy = policy;
    h->keyfunc = keyfunc;
    h->theHeap = heapNew(1000, keyfunc);
    // Must not be 0: heap_add raises the age by a fraction of itself, which would leave 0 at 0.
    h->theHeap->age = 1.0;
    policy->_data = h;
    policy->Free = heap_free;
    policy->Add = heap_add;
    policy->Remove = heap_remove;
    policy->Referenced = nullptr;
    // Keys are refreshed when a use ends, not when it begins.
    policy->Dereferenced = heap_referenced;
    policy->WalkInit = heap_walkInit;
    policy->PurgeInit = heap_purgeInit;
    policy->Stats = nullptr;
    return policy;
}
