// What the IP cache and the FQDN cache share: a hash table of entries that
// are also in an LRU list (head = most recently used), lock counts that
// keep an entry in use from being released, the purge from the LRU tail,
// and the lifetime DNS answers give. The entry types keep their own
// fields; each cache names its own table and rules in one NameCache.
#pragma once

#include "config/cache_cf.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/hash.h"
#include "core/list.h"
#include "core/mem.h"
#include "core/tools.h"

template <class Entry> struct NameCache {
    HashTable *table;
    DlinkHead lru;
    int (*expired)(const Entry *e);
    void (*freeEntry)(Entry *e);
    int section;         // debug section of the messages
    const char *prefix;  // of the function names in them: "ipcache", "fqdncache"
};

template <class Entry> Entry *nameCacheGet(NameCache<Entry> &c, const char *key)
{
    if (c.table == nullptr || key == nullptr)
        return nullptr;
    return (Entry *)hash_lookup(c.table, key);
}

// Out of the table and the LRU list, and freed.
template <class Entry> void nameCacheRelease(NameCache<Entry> &c, Entry *e)
{
    velko_assert(e->locks == 0);
    debug(c.section, 3)("%sRelease: Releasing entry for '%s'\n", c.prefix, (const char *)e->hash.key);
    if (e->flags.intable) {
        hash_unlink(c.table, e);
        dlinkUnlink(&e->lru, &c.lru);
        e->flags.intable = 0;
    }
    c.freeEntry(e);
}

// The entry of a key when it is still valid; an expired one is released.
template <class Entry> Entry *nameCacheGetValid(NameCache<Entry> &c, const char *key)
{
    Entry *e = nameCacheGet(c, key);
    if (e && c.expired(e)) {
        nameCacheRelease(c, e);
        return nullptr;
    }
    return e;
}

// Into the table at the LRU head, in place of an unlocked entry of the same
// key. An entry in use further up the stack (or a hosts entry) stays: the
// new one then answers its own caller and goes.
template <class Entry> void nameCacheLink(NameCache<Entry> &c, Entry *e)
{
    Entry *old = nameCacheGet(c, (const char *)e->hash.key);
    if (old) {
        if (old->locks > 0) {
            debug(c.section, 3)("%sAddEntry: '%s' is locked, not replaced\n", c.prefix, (const char *)e->hash.key);
            return;
        }
        nameCacheRelease(c, old);
    }
    hash_insert(c.table, e);
    dlinkPrepend(e, &e->lru, &c.lru);
    e->flags.intable = 1;
    e->lastref = velko_curtime;
}

template <class Entry> void nameCacheLock(NameCache<Entry> &c, Entry *e)
{
    if (e->locks++ == 0 && e->flags.intable) {
        dlinkUnlink(&e->lru, &c.lru);
        dlinkPrepend(e, &e->lru, &c.lru);
    }
}

// An entry left out of the table goes with its last lock; one in it when
// it has expired.
template <class Entry> void nameCacheUnlock(NameCache<Entry> &c, Entry *e)
{
    velko_assert(e->locks > 0);
    e->locks--;
    if (!e->flags.intable) {
        if (e->locks == 0)
            c.freeEntry(e);
        return;
    }
    if (c.expired(e))
        nameCacheRelease(c, e);
}

// Releases unlocked entries from the LRU tail until fewer than low are in
// use (memory pool type pool); returns how many went.
template <class Entry> int nameCachePurge(NameCache<Entry> &c, mem_type pool, int low)
{
    int removed = 0;
    dlink_node *prev = nullptr;
    for (dlink_node *m = c.lru.tail; m; m = prev) {
        if (memInUse(pool) < low)
            break;
        prev = m->prev;
        Entry *e = (Entry *)m->data;
        if (e->locks != 0)
            continue;
        nameCacheRelease(c, e);
        removed++;
    }
    return removed;
}

// At reconfiguration every hosts entry goes; the hosts file is read again
// after it and enters them anew.
template <class Entry> void nameCacheReleaseHosts(NameCache<Entry> &c)
{
    if (c.table == nullptr)
        return;
    hash_walk_start(c.table);
    while (Entry *e = (Entry *)hash_walk_next(c.table)) {
        if (!e->flags.fromhosts)
            continue;
        e->flags.fromhosts = 0;
        if (e->locks > 0)
            e->locks--;
        if (e->locks == 0)
            nameCacheRelease(c, e);
        else
            e->expires = velko_curtime;
    }
    hash_walk_end(c.table);
}

// Every entry, locked or not, and the table (tests).
template <class Entry> void nameCacheFreeAll(NameCache<Entry> &c)
{
    if (c.table == nullptr)
        return;
    hash_walk_start(c.table);
    while (Entry *e = (Entry *)hash_walk_next(c.table)) {
        e->locks = 0;
        nameCacheRelease(c, e);
    }
    hash_walk_end(c.table);
    hash_free(c.table);
    c.table = nullptr;
    c.lru.head = c.lru.tail = nullptr;
}

// The lifetime of a positive answer from its smallest TTL: 0 or above
// positive_dns_ttl gives positive_dns_ttl, and never below negative_dns_ttl.
inline time_t nameCacheTtl(unsigned int smallest)
{
    const unsigned int positive = (unsigned int)(Config.positive_dns_ttl > 0 ? Config.positive_dns_ttl : 0);
    const unsigned int negative = (unsigned int)(Config.negative_dns_ttl > 0 ? Config.negative_dns_ttl : 0);
    unsigned int ttl = smallest;
    if (ttl == 0 || ttl > positive)
        ttl = positive;
    if (ttl < negative)
        ttl = negative;
    return (time_t)ttl;
}
