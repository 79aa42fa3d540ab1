// Delay pools: the configuration keywords, the buckets and their refill,
// the per-read questions of the gateways, the registry that lets a new
// configuration reset every DelayId in use, the no-delay socket set and the
// "delay" page.
#include "config/delay_pools.h"

#include "config/acl.h"
#include "config/acl_check.h"
#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/hash.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpRequest.h"
#include "http/client_side.h"
#include "http/cache_manager.h"
#include "store/store.h"
#include "store/store_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Bucket records, one per pool with a class; the first byte repeats the
// class. A map holds octets in slot order and ends at the first 255, so
// the octet 255 has its own slot 255 with a separate "used" mark.
struct DelayBucketsHead {
    // Set once by delayPoolCreate and used afterwards to decide which record type the pointer may
    // be cast to, so it must agree with the size that was allocated.
    unsigned char klass;
    int aggregate;
};

struct DelayClass1 {
    DelayBucketsHead head;
};

struct DelayClass2 {
    DelayBucketsHead head;
    // Position is the slot, content is the octet. If host 40 comes first and host 7 second, the
    // map reads 40, 7, 255 and their levels are individual[0] and individual[1].
    unsigned char hosts[256];
    unsigned char hosts_255_used;
    int individual[256];
};

struct DelayClass3 {
    DelayBucketsHead head;
    unsigned char networks[256];
    unsigned char networks_255_used;
    int network[256];
    // A row is meaningful only once its network slot is in use; delayClient empties it at that
    // moment, so older contents may remain in unused rows.
    unsigned char hosts[256][256];  // per network slot
    // Network slot n has its bit in byte n / 8 at position n % 8: slot 9 is bit 1 of byte 1, slot
    // 255 is bit 7 of byte 31.
    unsigned char hosts_255_used[32];  // one bit per network slot
    int individual[65536];  // network slot * 256 + host slot
};

// A registered DelayId field.
struct DelayIdLink {
    HashLink hash;  // key: the field's address
};

// Serves both as the end mark and as the loop limit. Octets 0 to 254 fill at most slots 0 to 254,
// which leaves index 255 of a map for the mark.
#define DELAY_MAP_END 255
#define DELAY_REGISTRY_SIZE 256


static void *delayPoolRecord(unsigned short pool);
static DelayBucketsHead *delayHead(void *record);
static int delayRecordClass(const void *record);
static unsigned int delayHash(const void *key, unsigned int size);
static int delayHashCmp(const void *a, const void *b);
static void delayPoolsRegisterUpdate(void);
static int delayLevelInitial(int max_bytes);
static int delaySlotFind(unsigned char *map, unsigned char octet);
static void delayBucketRefill(int *level, const DelaySpec *spec, long long increment);
static void delayBucketConsume(int *level, int qty);
static void delayPoolsConfigFree(DelayConfig *cfg);
static int delayParsePoolNumber(const char *who);
static void delayStatsIndividualPairs(Packer *p, const unsigned char *map, int used_255,
                                      const int *levels);

// Pool data table: one bucket record per pool (null while its class is unset).
static void **delay_data = nullptr;
// Length of delay_data, kept apart from Config.Delay.pools so that an index can be checked against
// the table that really exists.
static unsigned short delay_data_pools = 0;
static HashTable *delay_id_registry = nullptr;
static int delay_registered = 0;
// A running total of the DELAY_MEM figures, added on creation and subtracted on release; each path
// that frees something has to subtract what its counterpart added.
static int memory_used = 0;
static time_t delay_pools_last_update = 0;
static sock_set delay_no_delay;

/* ------------------------------------------------------------ helpers */

static void *delayPoolRecord(unsigned short pool)
{
    if (delay_data == nullptr || pool >= delay_data_pools)
        return nullptr;
    return delay_data[pool];
}

// Every class's record begins with the same head.
static DelayBucketsHead *delayHead(void *record)
{
    return static_cast<DelayBucketsHead *>(record);
}

static int delayRecordClass(const void *record)
{
    return record ? static_cast<const DelayBucketsHead *>(record)->klass : 0;
}

// The registry's hash of a field address; only its low bits are used.
static unsigned int delayHash(const void *key, unsigned int size)
{
    // Bits 8 to 23 of the address decide the chain: 0x12345678 gives 0x34 ^ 0x56 = 0x62. Fields in
    // the same 256-byte block share a chain. Masking with size - 1 requires the table size to be a
    // power of two.
    const uintptr_t a = reinterpret_cast<uintptr_t>(key);
    return (unsigned int)((((a >> 16) ^ (a >> 8)) & 0xff) & (size - 1));
}

static int delayHashCmp(const void *a, const void *b)
{
    // Keys are compared as addresses, not by the id stored there, since many fields may hold the
    // same id. Zero means equal, as with strcmp.
    return a == b ? 0 : 1;
}

static int delayLevelInitial(int max_bytes)
{
    // 64 bits: a large bucket times a percent would not fit in an int
    const long long v = (long long)max_bytes * (long long)Config.Delay.initial / 100;
    // With an initial percentage of 50, a maximum of 100000000 gives an intermediate 5000000000
    // and a level of 50000000. The cap matters only for percentages above 100.
    return v > INT_MAX ? INT_MAX : (int)v;
}

// The slot of an octet other than 255 in a map, added at the end marker
// when new; -1 when it is new and the map has no room.
static int delaySlotFind(unsigned char *map, unsigned char octet)
{
    for (int i = 0; i < DELAY_MAP_END; i++) {
        if (map[i] == DELAY_MAP_END) {
            map[i] = octet;
            // The end mark moves on before the slot is returned, so the map is terminated again
            // for the next search. The last possible slot, 254, puts it at index 255.
            map[i + 1] = DELAY_MAP_END;
            // Slots are at most 254, so bit 8 is free for the mark. A new slot 1 comes back as
            // 0x101; the caller must strip the bit and set the starting level, because the level
            // array may hold an old value.
            return i | 0x100;  // marks a slot used for the first time
        }
        if (map[i] == octet)
            return i;
    }
    return -1;
}

static void delayBucketRefill(int *level, const DelaySpec *spec, long long increment)
{
    // A restore rate of -1 means the part does not limit, so its level is of no interest and is
    // left alone.
    if (spec->restore_bps == -1)
        return;
    // A level already at or above the maximum is kept, not cut down.
    if (*level >= spec->max_bytes)
        return;
    // The increment is in seconds. At 1000 per second with a maximum of 8000, a level of -500
    // becomes 2500 after 3 seconds, while 10 seconds would give 9500 and is capped at 8000. The
    // sum is done in 64 bits because a long gap could overflow an int.
    long long v = (long long)*level + (long long)spec->restore_bps * increment;
    if (v > spec->max_bytes)
        v = spec->max_bytes;
    *level = (int)v;
}

// Levels may go below 0, but never wrap: a part that does not limit is
// drawn down by every byte and never refilled.
static void delayBucketConsume(int *level, int qty)
{
    long long v = (long long)*level - qty;
    *level = v < INT_MIN ? INT_MIN : (int)v;
}

// The buckets an id draws on, with its pool's rates; a part the class
// does not have is null.
struct DelayIdBuckets {
    const DelayPoolRates *rates;
    int *aggregate;
    int *individual;
    int *network;
};

// Splits an id and checks it against the current pools: 0 when it names
// no pool, a pool without buckets, or a slot its class does not have (a
// stale id then counts as not delayed).
static int delayIdBucketsOf(DelayId d, DelayIdBuckets *b)
{
    // The upper 16 bits hold the pool index plus one and the lower 16 the slot, so a value below
    // 0x10000 names no pool. 0x20105 means pool index 1 and slot 0x105, which in class 3 is
    // network slot 1, host slot 5.
    if (d < 0x10000)
        return 0;
    const unsigned int p = (d >> 16) - 1;
    // Both counts are checked, as the id may outlive the configuration that issued it and either
    // array could now be shorter.
    if (p >= delay_data_pools || p >= Config.Delay.pools)
        return 0;
    void *record = delay_data[p];
    const int k = delayRecordClass(record);
    // The class in the record and the class in the configuration must agree before the record is
    // cast; a difference counts as not delayed.
    if (k == 0 || Config.Delay.klass == nullptr || Config.Delay.klass[p] != k || Config.Delay.rates == nullptr ||
        Config.Delay.rates[p] == nullptr)
        return 0;
    const unsigned int slot = d & 0xffff;
    b->rates = Config.Delay.rates[p];
    b->aggregate = &delayHead(record)->aggregate;
    b->individual = nullptr;
    b->network = nullptr;
    switch (k) {
    case 1:
        return slot == 0;
    case 2:
        if (slot > 255)
            return 0;
        b->individual = &static_cast<DelayClass2 *>(record)->individual[slot];
        return 1;
    case 3:
        // No range check is needed here: the array has 65536 entries, one for each 16-bit slot.
        b->individual = &static_cast<DelayClass3 *>(record)->individual[slot];
        b->network = &static_cast<DelayClass3 *>(record)->network[slot >> 8];
        return 1;
    }
    fatalErrorFormat("delayBytesWanted: Invalid class %d\n", k);
}

/* ------------------------------------------------------------ pools */

void delayPoolsDataInit(unsigned short pools)
{
    // With no pools there is neither a table nor a registry, and the other functions test for
    // those null pointers.
    if (pools == 0)
        return;
    delay_data = static_cast<void **>(xcalloc(pools, sizeof(void *)));
    delay_data_pools = pools;
    memory_used += pools * DELAY_MEM_POOL_SLOT;
    delayPoolsRegisterUpdate();
    delay_id_registry = hash_new(delayHashCmp, DELAY_REGISTRY_SIZE, delayHash);
}

// One refill chain is enough: a chain already queued carries on for the
// new pools.
static void delayPoolsRegisterUpdate(void)
{
    if (!eventIsQueued(delayPoolsUpdate, nullptr))
        eventAdd("delayPoolsUpdate", delayPoolsUpdate, nullptr, 1.0, 1);
}

void delayPoolsDataFree(unsigned short pools)
{
    // Only the table of pointers is released here. The records it points to must already have gone
    // through delayFreeDelayPool, and pools must be the count given to delayPoolsDataInit or the
    // memory total drifts.
    if (delay_data) {
        xfree(delay_data);
        delay_data = nullptr;
        memory_used -= pools * DELAY_MEM_POOL_SLOT;
    }
    delay_data_pools = 0;
    if (delay_id_registry == nullptr)
        return;
    // transfers in progress carry on undelayed
    hash_walk_start(delay_id_registry);
    // Each key is the address of an id field in use, so zeroing through it changes the owner's id
    // directly. An owner must therefore unregister its field before the field's memory goes away.
    while (DelayIdLink *lnk = static_cast<DelayIdLink *>(hash_walk_next(delay_id_registry))) {
        *static_cast<DelayId *>(lnk->hash.key) = 0;
        hash_unlink(delay_id_registry, lnk);
        xfree(lnk);
        memory_used -= DELAY_MEM_LINK;
        delay_registered--;
    }
    hash_walk_end(delay_id_registry);
    hash_free(delay_id_registry);
    delay_id_registry = nullptr;
}

// Size and reported memory of each class's record.
static const struct {
    size_t size;
    // Comes from the DELAY_MEM constants rather than from size, so changing a record's layout does
    // not change the reported total by itself.
    int memory;
} delay_class_records[4] = {
    {0, 0},
    {sizeof(DelayClass1), DELAY_MEM_CLASS1},
    {sizeof(DelayClass2), DELAY_MEM_CLASS2},
    {sizeof(DelayClass3), DELAY_MEM_CLASS3},
};

// No host or network has used the buckets yet.
static void delayPoolMapsEmpty(void *record)
{
    // Levels are not touched: a slot gets its starting level when it is next taken. Class 1 has no
    // maps, so nothing happens for it.
    switch (delayRecordClass(record)) {
    case 2: {
        DelayClass2 *c2 = static_cast<DelayClass2 *>(record);
        c2->hosts[0] = DELAY_MAP_END;
        c2->hosts_255_used = 0;
        break;
    }
    case 3: {
        DelayClass3 *c3 = static_cast<DelayClass3 *>(record);
        // The host maps of the networks are left as they are, because delayClient empties a
        // network's host map when that network takes its slot.
        c3->networks[0] = DELAY_MAP_END;
        c3->networks_255_used = 0;
        memset(c3->hosts_255_used, 0, sizeof(c3->hosts_255_used));
        break;
    }
    }
}

void delayPoolCreate(unsigned short pool, unsigned char klass)
{
    // Requires delayPoolsDataInit to have run. The table entry is overwritten without a look at
    // its old value, so an existing record must be freed first, as parse_delay_pool_class does.
    velko_assert(delay_data != nullptr && pool < delay_data_pools);
    velko_assert(klass >= 1 && klass <= 3);
    void *record = xcalloc(1, delay_class_records[klass].size);
    memory_used += delay_class_records[klass].memory;
    // The class has to be stored before the maps are emptied, since delayPoolMapsEmpty picks the
    // record type from it. A zeroed map would otherwise read as a run of octets 0 with no end
    // mark.
    delayHead(record)->klass = klass;
    delayPoolMapsEmpty(record);
    delay_data[pool] = record;
}

void delayFreeDelayPool(unsigned short pool)
{
    void *record = delayPoolRecord(pool);
    // A pool without a class has no record, so freeing it, or freeing it twice, does nothing.
    if (record == nullptr)
        return;
    const int klass = delayRecordClass(record);
    if (klass >= 1 && klass <= 3)
        memory_used -= delay_class_records[klass].memory;
    else
        debug(77, 1)("delayFreeDelayPool: bad class %d\n", klass);
    xfree(record);
    delay_data[pool] = nullptr;
}

void delayPoolRatesApply(unsigned short pool)
{
    void *record = delayPoolRecord(pool);
    if (record == nullptr || Config.Delay.rates == nullptr || Config.Delay.rates[pool] == nullptr)
        return;
    // Only the aggregate level can be set now. Host and network levels follow on first use, and
    // emptying the maps below makes returning clients count as new, so they start from the new
    // rates.
    delayHead(record)->aggregate = delayLevelInitial(Config.Delay.rates[pool]->aggregate.max_bytes);
    delayPoolMapsEmpty(record);
}

/* ------------------------------------------------------------ run time */

DelayId delayClient(clientHttpRequest *http)
{
    velko_assert(http);
    request_t *r = http->request;
    if (Config.Delay.pools == 0 || delay_data == nullptr)
        return 0;
    struct in_addr client;
    client.s_addr = r ? r->client_addr.s_addr : 0;
    if (client.s_addr == INADDR_BROADCAST) {
        debug(77, 2)("delayClient: WARNING: Called with 'allones' address, ignoring\n");
        return 0;
    }
    aclCheck_t *ch = aclChecklistNew(nullptr, r, nullptr);
    if (http->conn) {
        ch->conn = http->conn;
        // The checklist now holds a pointer to the connection, and cbdata objects are locked for
        // as long as such a pointer is kept.
        cbdataLock(http->conn);
    }
    int pool;
    // The first pool whose access list allows the client wins, so the order of the pools matters
    // and later ones are not consulted.
    for (pool = 0; pool < Config.Delay.pools; pool++) {
        if (aclCheckFast(Config.Delay.access[pool], ch))
            break;
    }
    aclChecklistFree(ch);
    if (pool == Config.Delay.pools)
        return 0;
    void *record = delayPoolRecord((unsigned short)pool);
    const int klass = Config.Delay.klass[pool];
    // A matching pool without a class, or whose buckets do not fit its class, leaves the client
    // undelayed; the search does not go on to another pool.
    if (klass == 0 || delayRecordClass(record) != klass)
        return 0;
    const DelayPoolRates *rates = Config.Delay.rates[pool];
    const unsigned int addr = ntohl(client.s_addr);
    const unsigned char host = addr & 0xff;
    const unsigned char net = (addr >> 8) & 0xff;
    // Adding one keeps the id of pool index 0 apart from 0, which means no delay.
    const DelayId base = (DelayId)(pool + 1) << 16;
    if (klass == 1)
        return base;
    if (klass == 2) {
        DelayClass2 *c2 = static_cast<DelayClass2 *>(record);
        // 255 is the end mark of the map and cannot be stored in it, so this host has the fixed
        // slot 255, which the map search cannot hand out.
        if (host == 255) {
            if (!c2->hosts_255_used) {
                c2->hosts_255_used = 1;
                c2->individual[255] = delayLevelInitial(rates->individual.max_bytes);
            }
            return base | 255;
        }
        int s = delaySlotFind(c2->hosts, host);
        if (s < 0)
            return 0;
        // A first-time slot may still hold the level of an earlier host from before the maps were
        // emptied, so it is set before the id is returned.
        if (s & 0x100) {
            s &= 0xff;
            c2->individual[s] = delayLevelInitial(rates->individual.max_bytes);
        }
        return base | (DelayId)s;
    }
    DelayClass3 *c3 = static_cast<DelayClass3 *>(record);
    int ns;
    if (net == 255) {
        ns = 255;
        if (!c3->networks_255_used) {
            c3->networks_255_used = 1;
            // The network's row of hosts starts empty on its first use; hosts recorded before the
            // last reset would otherwise appear to be known and skip their starting level.
            c3->hosts[255][0] = DELAY_MAP_END;
            // Clears the mark for host 255 in network slot 255: 255 >> 3 is byte 31 and 255 & 7 is
            // bit 7, which is 0x80.
            c3->hosts_255_used[31] &= 0x7f;
            c3->network[255] = delayLevelInitial(rates->network.max_bytes);
        }
    } else {
        ns = delaySlotFind(c3->networks, net);
        if (ns < 0)
            return 0;
        if (ns & 0x100) {
            ns &= 0xff;
            // Same reset as for network 255, needed because delayPoolMapsEmpty leaves the host
            // rows alone.
            c3->hosts[ns][0] = DELAY_MAP_END;
            // a new network has no host with the octet 255 yet
            c3->hosts_255_used[ns >> 3] &= (unsigned char)~(1u << (ns & 7));
            c3->network[ns] = delayLevelInitial(rates->network.max_bytes);
        }
    }
    int hs;
    if (host == 255) {
        hs = 255;
        // The mark belongs to the network slot, not to the network octet, so ns and not net
        // selects the bit.
        if (!(c3->hosts_255_used[ns >> 3] & (1u << (ns & 7)))) {
            c3->hosts_255_used[ns >> 3] |= (unsigned char)(1u << (ns & 7));
            c3->individual[(ns << 8) | 255] = delayLevelInitial(rates->individual.max_bytes);
        }
    } else {
        hs = delaySlotFind(c3->hosts[ns], host);
        if (hs < 0)
            return 0;
        if (hs & 0x100) {
            hs &= 0xff;
            c3->individual[(ns << 8) | hs] = delayLevelInitial(rates->individual.max_bytes);
        }
    }
    // For pool index 0, network slot 1 and host slot 5 this is 0x10000 | 0x105 = 0x10105.
    // delayIdBucketsOf takes it apart the same way.
    return base | (DelayId)((ns << 8) | hs);
}

int delayBytesWanted(DelayId d, int min, int max)
{
    // Starts at max and is lowered to the smallest level among the parts that limit. With max
    // 4096, an aggregate of 10000 and an individual level of 1500, the answer is 1500; an id
    // without buckets keeps max.
    int nbytes = max;
    DelayIdBuckets b;
    if (delayIdBucketsOf(d, &b)) {
        if (b.rates->aggregate.restore_bps != -1)
            nbytes = std::min(nbytes, *b.aggregate);
        if (b.individual && b.rates->individual.restore_bps != -1)
            nbytes = std::min(nbytes, *b.individual);
        if (b.network && b.rates->network.restore_bps != -1)
            nbytes = std::min(nbytes, *b.network);
    }
    // An overdrawn bucket is negative, so min acts as the floor: a level of -200 with min 0 gives
    // 0. It is applied last and therefore also wins over max.
    return std::max(nbytes, min);
}

void delayBytesConsumed(DelayId d, int qty)
{
    DelayIdBuckets b;
    if (qty <= 0 || !delayIdBucketsOf(d, &b))
        return;
    // All parts the class has are charged, including those that do not limit; delayBytesWanted
    // ignores the latter by their restore rate.
    delayBucketConsume(b.aggregate, qty);
    if (b.individual)
        delayBucketConsume(b.individual, qty);
    if (b.network)
        delayBucketConsume(b.network, qty);
}

// The memory readers that still belong to a live owner.
static int delayStoreClientCounts(const store_client *sc)
{
    // The type test skips readers that are not served from memory, and the cbdata test those whose
    // owner has gone.
    return sc->type == STORE_MEM_CLIENT && sc->callback_data != nullptr && cbdataValid(sc->callback_data);
}

DelayId delayMostWantingId(MemObject *mem)
{
    // Below the smallest possible answer of 0, so a reader whose buckets are empty can still be
    // chosen when no other wants more.
    int best = -1;
    DelayId d = 0;
    // Without pools every id wants the most and spends nothing.
    if (mem == nullptr || Config.Delay.pools == 0)
        return 0;
    for (dlink_node *node = mem->clients.head; node; node = node->next) {
        const store_client *sc = static_cast<const store_client *>(node->data);
        if (!delayStoreClientCounts(sc))
            continue;
        const int wanted = delayBytesWanted(sc->delay_id, 0, DELAY_READ_MAX);
        // Strictly greater, so the earliest reader wins a tie. A reader with id 0 wants the full
        // DELAY_READ_MAX.
        if (wanted > best) {
            best = wanted;
            d = sc->delay_id;
        }
    }
    return d;
}

int delayMemObjectBytesWanted(MemObject *mem, int max)
{
    int i = 0;
    int found = 0;
    if (mem == nullptr || Config.Delay.pools == 0)
        return max;
    for (dlink_node *node = mem->clients.head; node; node = node->next) {
        const store_client *sc = static_cast<const store_client *>(node->data);
        if (!delayStoreClientCounts(sc))
            continue;
        // The result so far is passed as the minimum, so i can only grow and ends as the largest
        // wish: levels of 300, 1200 and 500 give 300, 1200, 1200.
        i = delayBytesWanted(sc->delay_id, i, max);
        found = 1;
    }
    // Without a counting reader i is still 0, which would stop the read, so max is returned
    // instead.
    return found ? i : max;
}

void delaySetStoreClientId(store_client *sc, DelayId delay_id)
{
    velko_assert(sc != NULL);
    // a client given a second id must not stay registered under the first
    delayUnregisterStoreClient(&sc->delay_id);
    // The old id must be unregistered before this assignment. The unregister call uses the field's
    // value to tell whether a link exists, and a field going from 0 to a real id would trip its
    // assertion.
    sc->delay_id = delay_id;
    delayRegisterStoreClient(&sc->delay_id);
}

void delayRegisterStoreClient(DelayId *loc)
{
    // An id of 0 is not registered, since a reset has nothing to clear in it.
    if (delay_id_registry == nullptr || *loc == 0)
        return;
    // A field registered twice would leave a second link behind after one unregister, and the
    // counts would be too high.
    if (hash_lookup(delay_id_registry, loc))
        return;
    DelayIdLink *lnk = static_cast<DelayIdLink *>(xcalloc(1, sizeof(DelayIdLink)));
    lnk->hash.key = loc;
    hash_insert(delay_id_registry, lnk);
    memory_used += DELAY_MEM_LINK;
    delay_registered++;
}

void delayUnregisterStoreClient(DelayId *loc)
{
    // Also covers fields that delayPoolsDataFree has zeroed: their links are already gone, so
    // there is nothing to look up.
    if (delay_id_registry == nullptr || *loc == 0)
        return;
    DelayIdLink *lnk = static_cast<DelayIdLink *>(hash_lookup(delay_id_registry, loc));
    // While the registry exists, a field with a nonzero id must be registered. The id is left
    // unchanged here, so calling again without clearing or replacing it would stop at this
    // assertion.
    velko_assert(lnk);
    hash_unlink(delay_id_registry, lnk);
    xfree(lnk);
    memory_used -= DELAY_MEM_LINK;
    delay_registered--;
}

/* ------------------------------------------------------------ refill */

void delayPoolsUpdate(void *unused)
{
    (void)unused;
    const time_t now = velko_curtime;
    const long long incr = (long long)now - (long long)delay_pools_last_update;
    // Returning before the event is queued again ends the chain; delayPoolsDataInit starts a new
    // one when pools are configured later.
    if (Config.Delay.pools == 0)
        return;
    // Queued before the elapsed time is looked at, so a run in which no full second has passed
    // still keeps the chain alive.
    eventAdd("delayPoolsUpdate", delayPoolsUpdate, nullptr, 1.0, 1);
    // Covers a clock that was set back as well: a negative increment would drain the buckets. The
    // last update time stays put, so refilling resumes once the clock has passed it.
    if (incr < 1)
        return;
    delay_pools_last_update = now;
    for (unsigned short pool = 0; pool < Config.Delay.pools && pool < delay_data_pools; pool++) {
        void *record = delay_data[pool];
        const DelayPoolRates *rates = Config.Delay.rates ? Config.Delay.rates[pool] : nullptr;
        if (record == nullptr || rates == nullptr)
            continue;
        switch (delayRecordClass(record)) {
        case 1:
            delayBucketRefill(&delayHead(record)->aggregate, &rates->aggregate, incr);
            break;
        case 2: {
            DelayClass2 *c2 = static_cast<DelayClass2 *>(record);
            delayBucketRefill(&c2->head.aggregate, &rates->aggregate, incr);
            if (rates->individual.restore_bps == -1)
                break;
            if (c2->hosts_255_used)
                delayBucketRefill(&c2->individual[255], &rates->individual, incr);
            // The slot index i selects the level; the octet stored in the map matters only as a
            // test for the end.
            for (int i = 0; i < DELAY_MAP_END && c2->hosts[i] != DELAY_MAP_END; i++)
                delayBucketRefill(&c2->individual[i], &rates->individual, incr);
            break;
        }
        case 3: {
            DelayClass3 *c3 = static_cast<DelayClass3 *>(record);
            delayBucketRefill(&c3->head.aggregate, &rates->aggregate, incr);
            // Saves walking up to 256 networks of 256 hosts when neither part limits.
            if (rates->individual.restore_bps == -1 && rates->network.restore_bps == -1)
                break;
            // network 255 first, then the map in slot order
            for (int n = -1; n < DELAY_MAP_END; n++) {
                int ns;
                if (n < 0) {
                    // Network 255 is not in the map and has only this mark. Skipping it must
                    // continue rather than break, or the mapped networks would not be refilled.
                    if (!c3->networks_255_used)
                        continue;
                    ns = 255;
                } else {
                    // Slots are handed out without gaps, so the first end mark means that no later
                    // slot is in use.
                    if (c3->networks[n] == DELAY_MAP_END)
                        break;
                    ns = n;
                }
                if (rates->individual.restore_bps != -1) {
                    for (int h = 0; h < DELAY_MAP_END && c3->hosts[ns][h] != DELAY_MAP_END; h++)
                        delayBucketRefill(&c3->individual[(ns << 8) | h], &rates->individual, incr);
                    if (c3->hosts_255_used[ns >> 3] & (1u << (ns & 7)))
                        delayBucketRefill(&c3->individual[(ns << 8) | 255], &rates->individual, incr);
                }
                if (rates->network.restore_bps != -1)
                    delayBucketRefill(&c3->network[ns], &rates->network, incr);
            }
            break;
        }
        }
    }
}

/* ------------------------------------------------------------ no-delay set */

int delayIsNoDelay(int fd)
{
    if (fd < 0 || fd > fd_table.size || fd_table[fd].type != FD_SOCKET)
        return 0;
    return sockSetHas(fd_table[fd].handle, &delay_no_delay);
}

void delayMarkNoDelay(int fd)
{
    if (fd < 0 || fd > fd_table.size || fd_table[fd].type != FD_SOCKET)
        return;
    const int sock = fd_table[fd].handle;
    // Leaves a socket already in the set alone, so marking twice has the same effect as marking
    // once.
    if (sockSetHas(sock, &delay_no_delay))
        return;
    // When the socket cannot be entered the call only logs it, and delayIsNoDelay goes on
    // answering 0 for that socket.
    if (sockSetAdd(sock, &delay_no_delay) < 0)
        debug(77, 1)("delayMarkNoDelay: socket %d cannot be entered in the no-delay set\n", sock);
}

void delayUnmarkNoDelay(int fd)
{
    if (fd < 0 || fd > fd_table.size || fd_table[fd].type != FD_SOCKET)
        return;
    // The socket is found through the descriptor table, so this has to be called while the entry
    // still describes it.
    sockSetRemove(fd_table[fd].handle, &delay_no_delay);
}

/* ------------------------------------------------------------ start-up */

void delayPoolsSetup(void)
{
    // Starting from 0 would make the first refill count all seconds since the epoch and fill each
    // limited bucket in use to its maximum.
    delay_pools_last_update = velko_curtime;
    sockSetZero(&delay_no_delay);
    cachemgrRegister("delay", "Delay Pool Levels", delayPoolStats, 0, 1);
}

void delayPoolsReset(void)
{
    // Has to come before the counter is zeroed, because the release subtracts from memory_used. It
    // also sets the registered ids to 0, so running transfers go on undelayed.
    delayPoolsConfigFree(&Config.Delay);
    sockSetZero(&delay_no_delay);
    delay_pools_last_update = velko_curtime;
    memory_used = 0;
}

int delayPoolsMemoryUsed(void)
{
    return memory_used;
}

int delayRegisteredCount(void)
{
    return delay_registered;
}

int delayBucketLevel(DelayId d, char part)
{
    DelayIdBuckets b;
    if (!delayIdBucketsOf(d, &b))
        return 0;
    // 'a' is the aggregate, 'i' the individual and 'n' the network level. An answer of 0 can mean
    // an empty bucket, a part the class lacks or an id without buckets.
    const int *level = part == 'a' ? b.aggregate : part == 'i' ? b.individual : part == 'n' ? b.network : nullptr;
    return level ? *level : 0;
}

/* ------------------------------------------------------------ the page */

static void delayStatsIndividualPairs(Packer *p, const unsigned char *map, int used_255,
                                      const int *levels)
{
    int shown = 0;
    for (int i = 0; i < DELAY_MAP_END && map[i] != DELAY_MAP_END; i++) {
        // Prints the octet with the level of its slot: hosts 40 and 7 in slots 0 and 1 come out as
        // "40:8000 7:500 " for those levels. Class 3 uses the same function for its networks.
        packerFormat(p, "%d:%d ", map[i], levels[i]);
        shown = 1;
    }
    if (used_255) {
        packerFormat(p, "%d:%d ", 255, levels[255]);
        shown = 1;
    }
    if (!shown)
        packerFormat(p, "Not used yet.");
}

static void delayStatsAggregate(Packer *p, const DelaySpec *spec, int level)
{
    if (spec->restore_bps == -1) {
        packerFormat(p, "\tAggregate:\n\t\tDisabled.\n\n");
        return;
    }
    packerFormat(p, "\tAggregate:\n");
    packerFormat(p, "\t\tMax: %d\n", spec->max_bytes);
    packerFormat(p, "\t\tRestore: %d\n", spec->restore_bps);
    packerFormat(p, "\t\tCurrent: %d\n\n", level);
}

// The head of a host or network section; 0 when the part is disabled
// (the caller ends the section with its own blank line).
static int delayStatsPartHead(Packer *p, const char *title, const DelaySpec *spec, const char *disabled_end)
{
    if (spec->restore_bps == -1) {
        packerFormat(p, "\t%s:\n\t\tDisabled.%s", title, disabled_end);
        return 0;
    }
    packerFormat(p, "\t%s:\n", title);
    packerFormat(p, "\t\tMax: %d\n", spec->max_bytes);
    packerFormat(p, "\t\tRate: %d\n", spec->restore_bps);
    return 1;
}

void delayPoolStatsPack(Packer *p)
{
    packerFormat(p, "Delay pools configured: %d\n\n", Config.Delay.pools);
    for (unsigned short pool = 0; pool < Config.Delay.pools; pool++) {
        const void *record = delayPoolRecord(pool);
        const DelayPoolRates *rates = Config.Delay.rates ? Config.Delay.rates[pool] : nullptr;
        const int klass = Config.Delay.klass ? Config.Delay.klass[pool] : 0;
        // A pool with no class line ends up here, as it has neither a record nor rates, and the
        // casts below need both.
        if (klass == 0 || record == nullptr || rates == nullptr) {
            packerFormat(p, "Pool: %d\n\tClass: 0\n\n", pool + 1);
            packerFormat(p, "\tMisconfigured pool.\n\n");
            continue;
        }
        packerFormat(p, "Pool: %d\n\tClass: %d\n\n", pool + 1, klass);
        if (klass == 1) {
            // The cast follows the configured class, which parse_delay_pool_class sets together
            // with the record.
            delayStatsAggregate(p, &rates->aggregate, static_cast<const DelayClass1 *>(record)->head.aggregate);
        } else if (klass == 2) {
            const DelayClass2 *c2 = static_cast<const DelayClass2 *>(record);
            delayStatsAggregate(p, &rates->aggregate, c2->head.aggregate);
            // The disabled text already ends in a blank line, so the loop can go straight on to
            // the next pool.
            if (!delayStatsPartHead(p, "Individual", &rates->individual, "\n\n"))
                continue;
            packerFormat(p, "\t\tCurrent: ");
            delayStatsIndividualPairs(p, c2->hosts, c2->hosts_255_used, c2->individual);
            packerFormat(p, "\n\n");
        } else {
            const DelayClass3 *c3 = static_cast<const DelayClass3 *>(record);
            delayStatsAggregate(p, &rates->aggregate, c3->head.aggregate);
            // An empty ending is passed here because the blank line below is printed whether or
            // not the part is disabled.
            if (delayStatsPartHead(p, "Network", &rates->network, "")) {
                packerFormat(p, "\t\tCurrent: ");
                delayStatsIndividualPairs(p, c3->networks, c3->networks_255_used, c3->network);
            }
            packerFormat(p, "\n\n");
            if (!delayStatsPartHead(p, "Individual", &rates->individual, "\n\n"))
                continue;
            int shown = 0;
            for (int n = 0; n < DELAY_MAP_END && c3->networks[n] != DELAY_MAP_END; n++) {
                packerFormat(p, "\t\tCurrent [Network %d]: ", c3->networks[n]);
                // The slot n selects the row, the mark and the block of 256 levels, while the
                // heading shows the octet. For slot 2 the block starts at individual[512], and its
                // host 255 is individual[767].
                delayStatsIndividualPairs(p, c3->hosts[n], c3->hosts_255_used[n >> 3] & (1u << (n & 7)),
                                          &c3->individual[n << 8]);
                packerFormat(p, "\n");
                shown = 1;
            }
            if (c3->networks_255_used) {
                packerFormat(p, "\t\tCurrent [Network 255]: ");
                // 0x80 is the bit of slot 255 in the last byte of the marks.
                delayStatsIndividualPairs(p, c3->hosts[255], c3->hosts_255_used[31] & 0x80,
                                          &c3->individual[255 << 8]);
                packerFormat(p, "\n");
                shown = 1;
            }
            if (!shown)
                packerFormat(p, "\t\tCurrent [All networks]: Not used yet.\n");
            packerFormat(p, "\n");
        }
    }
    packerFormat(p, "Memory Used: %d bytes\n", memory_used);
}

void delayPoolStats(StoreEntry *sentry)
{
    Packer p;
    packerBindStore(&p, sentry);
    delayPoolStatsPack(&p);
    packerRelease(&p);
}

/* ------------------------------------------------------------ configuration */

static void delayPoolsConfigFree(DelayConfig *cfg)
{
    for (unsigned short i = 0; i < cfg->pools; i++) {
        // Class, rates and buckets are created together by parse_delay_pool_class, so a pool
        // without a class has only its access list to release.
        if (cfg->klass && cfg->klass[i]) {
            delayFreeDelayPool(i);
            xfree(cfg->rates[i]);
            cfg->rates[i] = nullptr;
        }
        if (cfg->access)
            aclDestroyAccessList(&cfg->access[i]);
    }
    // Comes after the loop, which still needs the pointer table, and before pools is cleared,
    // because the count is used to correct the memory total.
    delayPoolsDataFree(cfg->pools);
    xfree(cfg->klass);
    xfree(cfg->rates);
    xfree(cfg->access);
    cfg->klass = nullptr;
    cfg->rates = nullptr;
    cfg->access = nullptr;
    cfg->pools = 0;
    cfg->initial = 0;
}

// The pool number at the head of a delay_class, delay_access or
// delay_parameters line, checked against delay_pools; -1 when out of range.
static int delayParsePoolNumber(const char *who)
{
    const int pool = configNextInteger();
    // Pools are numbered from 1 in the configuration and from 0 in the arrays, so 3 becomes index
    // 2. While the count is 0 each number is refused, which is why delay_pools must come before
    // the other lines.
    if (pool < 1 || pool > Config.Delay.pools) {
        debug(3, 0)("%s: Ignoring pool %d not in 1 .. %d\n", who, pool, Config.Delay.pools);
        return -1;
    }
    return pool - 1;
}

void parse_delay_pool_count(DelayConfig *cfg)
{
    // A new count replaces the old pools entirely: the arrays are sized for the old count, so they
    // are released before the new value is read over it.
    if (cfg->pools) {
        debug(3, 0)("parse_delay_pool_count: multiple delay_pools lines, aborting all previous "
                    "delay_pools config\n");
        delayPoolsConfigFree(cfg);
    }
    parse_short_integer(&cfg->pools);
    if (cfg->pools == 0)
        return;
    // From here the arrays and the bucket table all have cfg->pools entries; the other delay
    // parsers rely on that once the pool number is checked.
    delayPoolsDataInit(cfg->pools);
    cfg->klass = static_cast<unsigned char *>(xcalloc(cfg->pools, sizeof(unsigned char)));
    cfg->rates = static_cast<DelayPoolRates **>(xcalloc(cfg->pools, sizeof(DelayPoolRates *)));
    cfg->access = static_cast<acl_access **>(xcalloc(cfg->pools, sizeof(acl_access *)));
}

void dump_delay_pool_count(StoreEntry *entry, const char *name, const DelayConfig &cfg)
{
    if (cfg.pools == 0) {
        configDumpPrintf(entry, "%s 0\n", name);
        return;
    }
    configDumpPrintf(entry, "%s %d\n", name, cfg.pools);
    for (int i = 0; i < cfg.pools; i++) {
        // A pool without a class is written with class 0, which the class parser reports and
        // ignores, so the pool stays without a class when read back.
        configDumpPrintf(entry, "delay_class %d %d\n", i + 1, cfg.klass[i]);
        char line[32];
        snprintf(line, sizeof(line), "delay_access %d", i + 1);
        dump_acl_access(entry, line, cfg.access[i]);
        if (cfg.klass[i] == 0 || cfg.rates[i] == nullptr)
            continue;
        const DelayPoolRates *r = cfg.rates[i];
        configDumpPrintf(entry, "delay_parameters %d %d/%d", i + 1, r->aggregate.restore_bps,
                         r->aggregate.max_bytes);
        // Network goes before individual, as the parser reads them. A class 3 pool gives
        // "delay_parameters 1 -1/-1 8000/16000 1000/4000", a class 2 pool only the first and last
        // pairs.
        if (cfg.klass[i] >= 3)
            configDumpPrintf(entry, " %d/%d", r->network.restore_bps, r->network.max_bytes);
        if (cfg.klass[i] >= 2)
            configDumpPrintf(entry, " %d/%d", r->individual.restore_bps, r->individual.max_bytes);
        configDumpPrintf(entry, "\n");
    }
}

void free_delay_pool_count(DelayConfig *cfg)
{
    delayPoolsConfigFree(cfg);
}

void parse_delay_pool_class(DelayConfig *cfg)
{
    // The number is checked against Config.Delay, while the arrays used below are those of cfg, so
    // both must be the same configuration.
    const int pool = delayParsePoolNumber("parse_delay_pool_class");
    if (pool < 0)
        return;
    const int klass = configNextInteger();
    if (klass < 1 || klass > 3) {
        debug(3, 0)("parse_delay_pool_class: Ignoring pool %d class %d not in 1 .. 3\n", pool + 1, klass);
        return;
    }
    // The old record and rates must go first, since both pointers are overwritten below and the
    // new class may need a record of another size.
    if (cfg->klass[pool]) {
        delayFreeDelayPool((unsigned short)pool);
        xfree(cfg->rates[pool]);
        cfg->rates[pool] = nullptr;
    }
    DelayPoolRates *rates = static_cast<DelayPoolRates *>(xcalloc(1, sizeof(DelayPoolRates)));
    // -1 marks the parts as not limiting, so a pool with a class but no parameters line delays
    // nobody.
    rates->aggregate = rates->individual = rates->network = DelaySpec{-1, -1};
    cfg->rates[pool] = rates;
    cfg->klass[pool] = (unsigned char)klass;
    delayPoolCreate((unsigned short)pool, (unsigned char)klass);
}

void dump_delay_pool_class(StoreEntry *, const char *, const DelayConfig &)
{
}

void free_delay_pool_class(DelayConfig *)
{
}

void parse_delay_pool_rules(DelayConfig *cfg)
{
    const int pool = delayParsePoolNumber("parse_delay_pool_rates");
    if (pool < 0)
        return;
    // Rules may come before or after the class line, and a later class line leaves them in place.
    aclParseAccessLine(&cfg->access[pool]);
}

void dump_delay_pool_rules(StoreEntry *, const char *, const DelayConfig &)
{
}

void free_delay_pool_rules(DelayConfig *)
{
}

// "restore/max": the restore runs to the next "/", the maximum is the
// next number; a missing or malformed part is a bungled line.
static void delayParseSpec(DelaySpec *spec)
{
    // Continues the strtok scan of the current line. For "1000/8000" it yields 1000 and leaves
    // 8000 to configNextInteger; "-1/-1" sets a part to unlimited.
    char *token = strtok(nullptr, "/");
    if (token == nullptr)
        configLineBungled();
    char *end = nullptr;
    // strtol sets errno only on failure, so an old ERANGE would make a good number look out of
    // range.
    errno = 0;
    const long restore = strtol(token, &end, 10);
    // The comparison with the int limits is needed where long is wider than int; where both have
    // the same size, ERANGE catches the overflow.
    if (end == token || errno == ERANGE || restore < INT_MIN || restore > INT_MAX)
        configLineBungled();
    spec->restore_bps = (int)restore;
    spec->max_bytes = configNextInteger();
}

void parse_delay_pool_rates(DelayConfig *cfg)
{
    const int pool = delayParsePoolNumber("parse_delay_pool_rates");
    if (pool < 0)
        return;
    const int klass = cfg->klass[pool];
    // Without a class there is no rates record to fill and no telling how many pairs to expect.
    if (klass == 0) {
        debug(3, 0)("parse_delay_pool_rates: Ignoring pool %d attempt to set rates with class not set\n",
                    pool + 1);
        return;
    }
    DelayPoolRates *rates = cfg->rates[pool];
    // written aggregate, network, individual; kept aggregate, individual, network
    delayParseSpec(&rates->aggregate);
    if (klass == 3)
        delayParseSpec(&rates->network);
    if (klass >= 2)
        delayParseSpec(&rates->individual);
    // Called once all pairs are stored, because it works out the starting level from the new
    // maximum and makes hosts and networks start afresh.
    delayPoolRatesApply((unsigned short)pool);
}

void dump_delay_pool_rates(StoreEntry *, const char *, const DelayConfig &)
{
}

void free_delay_pool_rates(DelayConfig *)
{
}
