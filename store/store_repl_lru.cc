// The "lru" replacement policy: a list in reference order, the least
// recently used at the head.
#include "store/store_dir.h"

#include "config/cache_cf.h"
#include "core/MemPool.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/list.h"
#include "core/tools.h"
#include "core/util.h"
#include "store/store.h"

#include <cstring>

namespace {

// The policy's private data. New and referenced entries go to the tail of the list, so purging
// starts at the head. type tells which of an entry's nodes this policy uses.
struct LruPolicyData {
    RemovalPolicy *policy;
    DlinkHead list;
    int count;
    int nwalkers;
    int type;  // the kind of node it was given first
};

// A list node; node.data is the entry.
struct LruNode {
    // Must stay the first member: the code casts dlink_node pointers such as list.head and
    // node.next straight to LruNode.
    dlink_node node;
};

struct LruWalkData {
    LruNode *current;
};

// current is the node to examine next; start is the head when the walk began, kept to notice when
// the walk has come round to it.
struct LruPurgeData {
    LruNode *current;
    LruNode *start;
};

}  // namespace

static MemPool *lru_node_pool = nullptr;

static void lru_add(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node);
static void lru_remove(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node);
static void lru_referenced(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node);
static RemovalPolicyWalker *lru_walkInit(RemovalPolicy *policy);
static RemovalPurgeWalker *lru_purgeInit(RemovalPolicy *policy, int max_scan);
static void lru_stats(RemovalPolicy *policy, StoreEntry *sentry);
static void lru_free(RemovalPolicy *policy);

// Purging has only the entry in hand, so its node is looked up through type. Clearing it makes a
// later lru_remove return at once and lets lru_add take the entry again.
static void lru_node_clear(const LruPolicyData *lru, StoreEntry *entry)
{
    RemovalPolicyNode *node = removalPolicyNodeOf(entry, lru->type);
    if (node)
        node->data = nullptr;
}

// The entry joins at the tail as the most recent. node->data keeps its list node, so that removal
// needs no search; it must be null beforehand, which rules out adding an entry twice.
static void lru_add(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node)
{
    LruPolicyData *lru = (LruPolicyData *)policy->_data;
    velko_assert(!node->data);
    if (!lru->type)
        lru->type = removalPolicyNodeType(entry, node);
    LruNode *lru_node = (LruNode *)memPoolAlloc(lru_node_pool);
    node->data = lru_node;
    dlinkAppend(entry, &lru_node->node, &lru->list);
    lru->count++;
}

static void lru_remove(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node)
{
    LruPolicyData *lru = (LruPolicyData *)policy->_data;
    LruNode *lru_node = (LruNode *)node->data;
    if (!lru_node)
        return;
    velko_assert(lru_node->node.data == entry);
    node->data = nullptr;
    dlinkUnlink(&lru_node->node, &lru->list);
    memPoolFree(lru_node_pool, lru_node);
    lru->count--;
}

// Moves the list node to the tail; the count does not change. Both Referenced and Dereferenced
// point here, so either call makes the entry the most recent.
static void lru_referenced(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node)
{
    (void)entry;
    LruPolicyData *lru = (LruPolicyData *)policy->_data;
    LruNode *lru_node = (LruNode *)node->data;
    if (!lru_node)
        return;
    dlinkUnlink(&lru_node->node, &lru->list);
    dlinkAppend(lru_node->node.data, &lru_node->node, &lru->list);
}

/* ------------------------------------------------------------ walkers */

static const StoreEntry *lru_walkNext(RemovalPolicyWalker *walker)
{
    LruWalkData *w = (LruWalkData *)walker->_data;
    LruNode *lru_node = w->current;
    if (!lru_node)
        return nullptr;
    // Advanced before returning, so the caller may remove the entry it gets, but not the one after
    // it.
    w->current = (LruNode *)lru_node->node.next;
    return (const StoreEntry *)lru_node->node.data;
}

static void lru_walkDone(RemovalPolicyWalker *walker)
{
    RemovalPolicy *policy = walker->_policy;
    removalPolicyWalkEnd(policy, "lru", &((LruPolicyData *)policy->_data)->nwalkers, walker->_data, walker);
}

static RemovalPolicyWalker *lru_walkInit(RemovalPolicy *policy)
{
    LruPolicyData *lru = (LruPolicyData *)policy->_data;
    lru->nwalkers++;
    RemovalPolicyWalker *walker = removalPolicyWalkerNew(policy);
    LruWalkData *w = (LruWalkData *)xcalloc(1, sizeof(LruWalkData));
    w->current = (LruNode *)lru->list.head;
    walker->_data = w;
    walker->Next = lru_walkNext;
    walker->Done = lru_walkDone;
    return walker;
}

// Examines nodes from the head until one is unlocked. Locked ones count towards max_scan too: with
// a limit of 2 and two locked entries at the head, the result is null even if the third is free.
// Between calls, the node saved in current must stay in the list.
static StoreEntry *lru_purgeNext(RemovalPurgeWalker *walker)
{
    LruPurgeData *w = (LruPurgeData *)walker->_data;
    LruPolicyData *lru = (LruPolicyData *)walker->_policy->_data;
    for (;;) {
        LruNode *lru_node = w->current;
        if (!lru_node || walker->scanned >= walker->max_scan)
            return nullptr;
        walker->scanned++;
        // Read before the node is unlinked, as moving it to the tail changes its links.
        w->current = (LruNode *)lru_node->node.next;
        // A locked first node waits at the tail, and meeting it ends the round. With A, B and C
        // all locked, each moves to the tail in turn; C's next is then A, so the walk stops after
        // three, with the order A, B, C restored.
        if (w->current == w->start)
            w->current = nullptr;
        StoreEntry *entry = (StoreEntry *)lru_node->node.data;
        dlinkUnlink(&lru_node->node, &lru->list);
        if (storeEntryIsLocked(entry)) {
            // Back at the tail: it stays, in the order the walk met it.
            walker->locked++;
            dlinkAppend(entry, &lru_node->node, &lru->list);
            continue;
        }
        memPoolFree(lru_node_pool, lru_node);
        lru->count--;
        lru_node_clear(lru, entry);
        return entry;
    }
}

// Nothing has to be put back here, unlike in the heap policy: locked entries rejoined the list
// during the walk.
static void lru_purgeDone(RemovalPurgeWalker *walker)
{
    RemovalPolicy *policy = walker->_policy;
    removalPolicyWalkEnd(policy, "lru", &((LruPolicyData *)policy->_data)->nwalkers, walker->_data, walker);
}

static RemovalPurgeWalker *lru_purgeInit(RemovalPolicy *policy, int max_scan)
{
    LruPolicyData *lru = (LruPolicyData *)policy->_data;
    lru->nwalkers++;
    RemovalPurgeWalker *walker = removalPurgeWalkerNew(policy, max_scan);
    LruPurgeData *w = (LruPurgeData *)xcalloc(1, sizeof(LruPurgeData));
    w->current = w->start = (LruNode *)lru->list.head;
    walker->_data = w;
    walker->Next = lru_purgeNext;
    walker->Done = lru_purgeDone;
    return walker;
}

// Reports only the first unlocked entry from the head. One last referenced 129600 seconds ago
// shows as 1.50 days. If the list is empty or all its entries are locked, nothing is written.
static void lru_stats(RemovalPolicy *policy, StoreEntry *sentry)
{
    LruPolicyData *lru = (LruPolicyData *)policy->_data;
    for (dlink_node *n = lru->list.head; n; n = n->next) {
        const StoreEntry *entry = (const StoreEntry *)n->data;
        if (storeEntryIsLocked(entry))
            continue;
        storeAppendFormat(sentry, "LRU reference age: %.2f days\n",
                          (double)(velko_curtime.load() - entry->lastref) / 86400.0);
        return;
    }
}

// Frees the list nodes but leaves the entries' own pointers to them, so the entries must be done
// with this policy by now.
static void lru_free(RemovalPolicy *policy)
{
    LruPolicyData *lru = (LruPolicyData *)policy->_data;
    while (lru->list.head) {
        LruNode *lru_node = (LruNode *)lru->list.head;
        dlinkUnlink(&lru_node->node, &lru->list);
        memPoolFree(lru_node_pool, lru_node);
    }
    xfree(lru);
    cbdataFree(policy);
}

RemovalPolicy *createRemovalPolicy_lru(wordlist *args)
{
    if (args)
        fatalErrorFormat("createRemovalPolicy_lru: the lru policy takes no arguments (\"%s\")", args->key);
    if (!lru_node_pool)
        lru_node_pool = memPoolCreate("LRU policy node", sizeof(LruNode));
    RemovalPolicy *policy = removalPolicyNew("lru");
    LruPolicyData *lru = (LruPolicyData *)xcalloc(1, sizeof(LruPolicyData));
    lru->policy = policy;
    policy->_data = lru;
    policy->Free = lru_free;
    policy->Add = lru_add;
    policy->Remove = lru_remove;
    policy->Referenced = lru_referenced;
    policy->Dereferenced = lru_referenced;
    policy->WalkInit = lru_walkInit;
    policy->PurgeInit = lru_purgeInit;
    policy->Stats = lru_stats;
    return policy;
}
