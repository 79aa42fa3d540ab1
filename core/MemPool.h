// Pools of equal-sized objects with an idle stack and level meters.
#pragma once

#include "core/Stack.h"
#include "core/util.h"

#include <cstddef>
#include <ctime>

typedef void FREE(void *);

// A level with its high water and the time the high water was last raised.
// 64-bit: byte levels of the totals go past 2 GB.
struct MemMeter {
    long long level;
    long long hwater_level;
    time_t hwater_stamp;
};

struct MemPoolMeter {
    MemMeter alloc;  // objects taken from the system and not given back
    MemMeter inuse;  // objects handed out
    MemMeter idle;   // objects on the idle stack
    // Allocations served from the idle stack, and all allocations. Counts of
    // one each: a 64-bit count holds the value a volume counter would.
    long long saved;
    long long total;
};

struct MemPool {
    const char *label;  // not owned
    size_t obj_size;
    Stack pstack;       // idle objects
    MemPoolMeter meter;
    // Leading bytes zero-filled when an object goes idle: obj_size, unless
    // every user writes the rest before reading it.
    size_t zero_size;
};

// Totals over every pool, in bytes.
struct MemTotalMeter {
    MemMeter alloc;
    MemMeter inuse;
    MemMeter idle;
};

extern MemTotalMeter TheMeter;
// Every allocation: count and bytes (the value of a volume counter).
struct MemTraffic {
    long long count;
    long long bytes;
};
extern MemTraffic mem_traffic;
extern long long mem_idle_limit;     // bytes the idle stacks may hold in all
// every call counted: a busy proxy passes 2^31 within hours
extern long long mem_pool_alloc_calls;
extern long long mem_pool_free_calls;
extern Array Pools;                  // every pool in creation order; destroyed ones leave null

// Level meter steps; a rise past the high water stamps it with the current time.
void memMeterSyncHWater(MemMeter *m);
inline void memMeterAdd(MemMeter *m, long long n) { m->level += n; if (m->level > m->hwater_level) memMeterSyncHWater(m); }
inline void memMeterDel(MemMeter *m, long long n) { m->level -= n; }
inline void memMeterInc(MemMeter *m) { memMeterAdd(m, 1); }
inline void memMeterDec(MemMeter *m) { memMeterDel(m, 1); }

// Volume counter: count + 1, bytes + amount, whole gigabytes carried over.
void memVolumeCarry(volume_t *v);
inline void memVolumeAdd(volume_t *v, long long amount)
{
    if (v->bytes > 0x3fffffff || amount > 0x3fffffff)
        memVolumeCarry(v);
    v->count++;
    v->bytes += amount;
}
double memVolumeValue(const volume_t *v);

// Lets the calling thread (the main loop's) use the pools without the lock
// while no other thread is at them; the first caller keeps it.
void memPoolClaimMainThread(void);
MemPool *memPoolCreate(const char *label, size_t obj_size);
void *memPoolAlloc(MemPool *pool);
void memPoolFree(MemPool *pool, void *obj);
// Gives n objects back as n calls of memPoolFree in their order would, with
// the meters moved once where that comes to the same figures.
void memPoolFreeMany(MemPool *pool, void *const *objs, int n);
void memPoolDestroy(MemPool *pool);
// Objects of the pool come with only their first head_bytes zero-filled.
void memPoolZeroHeadOnly(MemPool *pool, size_t head_bytes);
// Gives idle objects back to the system until at most n stay idle.
void memPoolShrink(MemPool *pool, long long n);
int memPoolWasUsed(const MemPool *pool);
int memPoolInUseCount(const MemPool *pool);
// Bytes of bookkeeping: the pool record, its label and idle-stack storage.
size_t memPoolOverhead(const MemPool *pool);

// Cuts the idle total to new_limit bytes: first in proportion, then pool by pool.
void memShrink(long long new_limit);
