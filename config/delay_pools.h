// Delay pools: token buckets that limit how fast reply data is read from
// servers on behalf of a client. A request is given to the first pool whose
// delay_access list allows it; its DelayId travels with the store client
// (or tunnel) reading for it. The gateways ask before each read how much
// they may read and report what they read; a refill event tops the buckets
// up once a second.
#pragma once

#include <cstdint>

struct DelayConfig;
struct MemObject;
struct StoreEntry;
struct clientHttpRequest;
struct store_client;

// (pool index + 1) << 16 | slot; 0 means not delayed. Class 1 uses slot 0,
// class 2 the host slot, class 3 (network slot << 8) | host slot.
typedef unsigned int DelayId;

// One part of a pool: bytes gained per second, bucket size. A restore of
// -1 means that part does not limit.
struct DelaySpec {
    int restore_bps;
    int max_bytes;
};

// Rates of a pool, in the order aggregate, individual (host), network.
struct DelayPoolRates {
    DelaySpec aggregate;
    DelaySpec individual;
    DelaySpec network;
};

// Memory the "delay" page reports for each record.
#define DELAY_MEM_CLASS1 8
#define DELAY_MEM_CLASS2 1292
#define DELAY_MEM_CLASS3 329004
#define DELAY_MEM_POOL_SLOT 4
#define DELAY_MEM_LINK 8

// The gateways' read bounds.
#define DELAY_READ_MIN 1
#define DELAY_READ_MAX 32768

// Run time.
DelayId delayClient(clientHttpRequest *http);
int delayBytesWanted(DelayId d, int min, int max);
void delayBytesConsumed(DelayId d, int qty);
DelayId delayMostWantingId(MemObject *mem);
int delayMemObjectBytesWanted(MemObject *mem, int max);
// Stores the id in the store client and registers the field, so a
// reconfiguration can reset it.
void delaySetStoreClientId(store_client *sc, DelayId delay_id);
// Any DelayId field (store clients, tunnels): added to or removed from the
// registry that a freed configuration resets to 0.
void delayRegisterStoreClient(DelayId *loc);
void delayUnregisterStoreClient(DelayId *loc);

// Sockets whose reads are never delayed (reads from no-delay peers).
int delayIsNoDelay(int fd);
void delayMarkNoDelay(int fd);
void delayUnmarkNoDelay(int fd);

// Start-up (first start): refill clock, empty no-delay set, "delay" page.
void delayPoolsSetup(void);
// The refill event, "delayPoolsUpdate".
void delayPoolsUpdate(void *unused);
// The "delay" page, into a store entry or any packer.
void delayPoolStats(StoreEntry *sentry);
struct Packer;
void delayPoolStatsPack(Packer *p);

// Pieces the configuration types build on.
void delayPoolsDataInit(unsigned short pools);
void delayPoolsDataFree(unsigned short pools);
void delayPoolCreate(unsigned short pool, unsigned char klass);
void delayFreeDelayPool(unsigned short pool);
void delayPoolRatesApply(unsigned short pool);

// Introspection for the tests and the page.
int delayPoolsMemoryUsed(void);
int delayRegisteredCount(void);
// Current level of the bucket a part of an id uses: 'a'ggregate,
// 'n'etwork or 'i'ndividual; 0 for an id that names no such bucket.
int delayBucketLevel(DelayId d, char part);
// Resets the module's run-time state (tests): no pools, empty registry,
// empty no-delay set.
void delayPoolsReset(void);
