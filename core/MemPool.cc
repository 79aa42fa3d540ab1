#include "core/MemPool.h"
#include "core/debug.h"
#include "core/tools.h"
#include "core/util.h"

#include <cstring>
#include <atomic>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <thread>

// Sanitizer builds (the tests) hand out pool objects with junk where no
// zeroes are promised.
#if defined(__SANITIZE_ADDRESS__)
#define MEM_POOL_JUNK_TAIL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEM_POOL_JUNK_TAIL 1
#endif
#endif

MemTotalMeter TheMeter;
MemTraffic mem_traffic;
long long mem_idle_limit = 0;
long long mem_pool_alloc_calls = 0;
long long mem_pool_free_calls = 0;
Array Pools;

// MemBufs local to the command-pipe and pinger threads draw on the same
// buffer pools as the main thread: the idle stacks and meters are shared.
// The lock is held for a few instructions and almost never contended: a
// spin lock costs half a mutex.
class PoolLock {
public:
    void lock()
    {
        while (held.exchange(true, std::memory_order_acquire))
            while (held.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() { held.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held{false};
};
static PoolLock mem_pool_lock;

// A request takes the pools about a hundred times, nearly always on the
// main thread, and even an uncontended lock is a locked instruction each
// time. So the thread that set the pools up works on them without the lock
// while no other thread is at them. It marks itself in main_at_pools with
// plain stores and then looks at others_at_pools; another thread first
// counts itself in others_at_pools, then forces a full memory barrier on
// every thread of the process (membarrier), then waits until the main
// thread is out. Whichever order the two run in, either the main thread
// sees the other one and takes the lock too, or the other one sees the main
// thread at work and waits for it: the costly barrier falls on the rare side.
static thread_local bool pool_main_thread = false;
static std::atomic<bool> pool_main_claimed{false};
static std::atomic<int> main_at_pools{0};
static std::atomic<int> others_at_pools{0};

static long poolMembarrier(int cmd)
{
    return syscall(SYS_membarrier, cmd, 0, 0);
}

void memPoolClaimMainThread(void)
{
    if (pool_main_thread || pool_main_claimed.load())
        return;
    if (poolMembarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0)
        return;  // without the barrier every thread takes the lock
    if (!pool_main_claimed.exchange(true))
        pool_main_thread = true;
}

class PoolGuard {
public:
    PoolGuard()
    {
        if (pool_main_thread) {
            outer = main_at_pools.load(std::memory_order_relaxed);
            main_at_pools.store(1, std::memory_order_relaxed);
            // the store above must not move below the load: the other
            // threads' barrier orders it on the processor
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (!others_at_pools.load(std::memory_order_acquire)) {
                alone = true;
                return;
            }
            main_at_pools.store(outer, std::memory_order_release);
            mem_pool_lock.lock();
            return;
        }
        others_at_pools.fetch_add(1);
        if (pool_main_claimed.load()) {
            if (poolMembarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
                // a forked child starts unregistered
                velko_assert(poolMembarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0);
                velko_assert(poolMembarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0);
            }
            while (main_at_pools.load(std::memory_order_acquire))
                std::this_thread::yield();
        }
        mem_pool_lock.lock();
    }
    ~PoolGuard()
    {
        if (alone) {
            main_at_pools.store(outer, std::memory_order_release);
            return;
        }
        mem_pool_lock.unlock();
        if (!pool_main_thread)
            others_at_pools.fetch_sub(1, std::memory_order_release);
    }
    PoolGuard(const PoolGuard &) = delete;
    PoolGuard &operator=(const PoolGuard &) = delete;

private:
    bool alone = false;
    int outer = 0;
};

static void memPoolCountRelease(MemPool *pool);
static void memPoolShrinkLocked(MemPool *pool, long long n);

void memMeterSyncHWater(MemMeter *m)
{
    m->hwater_level = m->level;
    m->hwater_stamp = velko_curtime.load();
}

void memVolumeCarry(volume_t *v)
{
    v->gigabytes += v->bytes >> 30;
    v->bytes &= 0x3fffffff;
}

double memVolumeValue(const volume_t *v)
{
    return (double)v->gigabytes * (double)(1 << 30) + (double)v->bytes;
}

MemPool *memPoolCreate(const char *label, size_t obj_size)
{
    velko_assert(label && obj_size);
    PoolGuard guard;
    MemPool *pool = (MemPool *)xcalloc(1, sizeof(MemPool));
    pool->label = label;
    pool->obj_size = obj_size;
    pool->zero_size = obj_size;
    arrayReset(&pool->pstack);
    arrayPush(&Pools, pool);
    return pool;
}

void memPoolDestroy(MemPool *pool)
{
    velko_assert(pool);
    PoolGuard guard;
    for (int i = 0; i < Pools.count; i++) {
        if (Pools.items[i] == pool) {
            Pools.items[i] = nullptr;
            break;
        }
    }
    // idle objects would be lost with the stack: give them back first
    memPoolShrinkLocked(pool, 0);
    arrayClear(&pool->pstack);
    xfree(pool);
}

void memPoolZeroHeadOnly(MemPool *pool, size_t head_bytes)
{
    velko_assert(pool && head_bytes <= pool->obj_size);
    PoolGuard guard;
    pool->zero_size = head_bytes;
}

// Runs one step of the main thread alone with the pools, when no other
// thread is at them (as PoolGuard does); its result, or an empty one when
// another thread is there and the step must take the locked way.
template <typename Step>
static inline auto mainThreadAlone(Step step) -> decltype(step())
{
    const int outer = main_at_pools.load(std::memory_order_relaxed);
    main_at_pools.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // as in PoolGuard
    decltype(step()) result{};
    if (!others_at_pools.load(std::memory_order_acquire)) [[likely]]
        result = step();
    main_at_pools.store(outer, std::memory_order_release);
    return result;
}

// The meters of one allocation; the object off the idle stack, or null
// when a new one must come from the system.
static inline void *memPoolTake(MemPool *pool, long long sz)
{
    MemPoolMeter &m = pool->meter;
    memMeterInc(&m.inuse);
    m.total++;
    mem_traffic.count++;
    mem_traffic.bytes += sz;
    memMeterAdd(&TheMeter.inuse, sz);
    mem_pool_alloc_calls++;
    if (pool->pstack.count) [[likely]] {
        velko_assert(m.idle.level > 0);
        memMeterDec(&m.idle);
        memMeterDel(&TheMeter.idle, sz);
        m.saved++;
        // zeroed when it was freed, as far as its users read unwritten bytes
        return pool->pstack.items[--pool->pstack.count];
    }
    velko_assert(!m.idle.level);
    memMeterInc(&m.alloc);
    memMeterAdd(&TheMeter.alloc, sz);
    return nullptr;
}

// Every case but a reused object on the main thread alone.
[[gnu::noinline]] static void *memPoolAllocSlow(MemPool *pool)
{
    void *obj;
    {
        PoolGuard guard;
        obj = memPoolTake(pool, (long long)pool->obj_size);
    }
    if (obj)
        return obj;
    // outside the lock: an allocation failure ends in the fatal path
    obj = xcalloc(1, pool->obj_size);
#if MEM_POOL_JUNK_TAIL
    // A reused object keeps old bytes past its zeroed head; a new one gets
    // junk there, so that a reader of unwritten bytes shows in the tests.
    memset(static_cast<char *>(obj) + pool->zero_size, 0xA5, pool->obj_size - pool->zero_size);
#endif
    return obj;
}

void *memPoolAlloc(MemPool *pool)
{
    velko_assert(pool);
    // The common case: a reused object on the main thread alone, no high
    // water raised. Written out so that it needs no call and few loads.
    if (pool_main_thread) [[likely]] {
        void *obj = mainThreadAlone([pool]() -> void * {
            MemPoolMeter &m = pool->meter;
            const int n = pool->pstack.count;
            const long long sz = (long long)pool->obj_size;
            const long long inuse = m.inuse.level + 1;
            const long long all_inuse = TheMeter.inuse.level + sz;
            const long long idle = m.idle.level;
            if (!n || inuse > m.inuse.hwater_level || all_inuse > TheMeter.inuse.hwater_level || idle <= 0)
                return nullptr;
            void *taken = pool->pstack.items[n - 1];
            pool->pstack.count = n - 1;
            m.inuse.level = inuse;
            m.idle.level = idle - 1;
            m.total++;
            m.saved++;
            TheMeter.inuse.level = all_inuse;
            TheMeter.idle.level -= sz;
            mem_traffic.count++;
            mem_traffic.bytes += sz;
            mem_pool_alloc_calls++;
            return taken;
        });
        if (obj) [[likely]]
            return obj;
    }
    return memPoolAllocSlow(pool);
}

// Takes one object off the allocated meters; the caller gives it back.
static void memPoolCountRelease(MemPool *pool)
{
    memMeterDec(&pool->meter.alloc);
    memMeterDel(&TheMeter.alloc, (long long)pool->obj_size);
}

// The meters of one free; true when the object went on the idle stack.
// zeroed: the caller has zero-filled the object's head already.
static inline bool memPoolKeep(MemPool *pool, void *obj, long long sz, bool zeroed)
{
    MemPoolMeter &m = pool->meter;
    memMeterDec(&m.inuse);
    memMeterDel(&TheMeter.inuse, sz);
    mem_pool_free_calls++;
    const bool keep = TheMeter.idle.level + sz <= mem_idle_limit;
    if (keep) [[likely]] {
        memMeterInc(&m.idle);
        memMeterAdd(&TheMeter.idle, sz);
        if (!zeroed)
            memset(obj, 0, pool->zero_size);
        if (pool->pstack.count < pool->pstack.capacity) [[likely]]
            pool->pstack.items[pool->pstack.count++] = obj;
        else
            stackPush(&pool->pstack, obj);
    } else {
        memPoolCountRelease(pool);
    }
    velko_assert(m.idle.level <= m.alloc.level);
    return keep;
}

[[gnu::noinline]] static void memPoolFreeSlow(MemPool *pool, void *obj, bool zeroed)
{
    bool kept;
    {
        PoolGuard guard;
        kept = memPoolKeep(pool, obj, (long long)pool->obj_size, zeroed);
    }
    if (!kept)
        xfree(obj);
}

// The main thread's free of an object whose head is zero-filled already.
// The common case: kept idle on the main thread alone, with room on the
// stack and no high water raised.
[[gnu::always_inline]] static inline void memPoolFreeZeroed(MemPool *pool, void *obj)
{
    const bool kept = mainThreadAlone([pool, obj] {
        MemPoolMeter &m = pool->meter;
        const int n = pool->pstack.count;
        const long long sz = (long long)pool->obj_size;
        const long long idle = m.idle.level + 1;
        const long long all_idle = TheMeter.idle.level + sz;
        if (all_idle > mem_idle_limit || n >= pool->pstack.capacity || idle > m.idle.hwater_level ||
            all_idle > TheMeter.idle.hwater_level || idle > m.alloc.level)
            return false;
        pool->pstack.items[n] = obj;
        pool->pstack.count = n + 1;
        m.inuse.level--;
        m.idle.level = idle;
        TheMeter.inuse.level -= sz;
        TheMeter.idle.level = all_idle;
        mem_pool_free_calls++;
        return true;
    });
    if (kept) [[likely]]
        return;
    memPoolFreeSlow(pool, obj, true);
}

void memPoolFree(MemPool *pool, void *obj)
{
    velko_assert(pool && obj);
    // The zeroes go in while the object is still the caller's, before
    // anyone else can take it off the stack.
    if (pool_main_thread) [[likely]] {
        memset(obj, 0, pool->zero_size);
        memPoolFreeZeroed(pool, obj);
        return;
    }
    memPoolFreeSlow(pool, obj, false);
}

void memPoolFreeMany(MemPool *pool, void *const *objs, int n)
{
    velko_assert(pool && n >= 0);
    // When all of them stay idle the levels only move one way: each high
    // water ends where n single frees leave it, stamped with the same time.
    if (pool_main_thread && n > 1) {
        for (int i = 0; i < n; i++) {
            velko_assert(objs[i]);
            memset(objs[i], 0, pool->zero_size);
        }
        const bool kept = mainThreadAlone([pool, objs, n] {
            MemPoolMeter &m = pool->meter;
            const long long sz = (long long)pool->obj_size;
            const long long bytes = sz * n;
            if (TheMeter.idle.level + bytes > mem_idle_limit || pool->pstack.capacity - pool->pstack.count < n ||
                m.idle.level + n > m.alloc.level)
                return false;
            memcpy(pool->pstack.items + pool->pstack.count, objs, (size_t)n * sizeof(void *));
            pool->pstack.count += n;
            memMeterDel(&m.inuse, n);
            memMeterAdd(&m.idle, n);
            memMeterDel(&TheMeter.inuse, bytes);
            memMeterAdd(&TheMeter.idle, bytes);
            mem_pool_free_calls += n;
            return true;
        });
        if (!kept)
            for (int i = 0; i < n; i++)
                memPoolFreeZeroed(pool, objs[i]);
        return;
    }
    for (int i = 0; i < n; i++)
        memPoolFree(pool, objs[i]);
}

void memPoolShrink(MemPool *pool, long long n)
{
    velko_assert(pool && n >= 0);
    PoolGuard guard;
    memPoolShrinkLocked(pool, n);
}

static void memPoolShrinkLocked(MemPool *pool, long long n)
{
    while (pool->meter.idle.level > n && pool->pstack.count) {
        void *obj = stackTake(&pool->pstack);
        memMeterDec(&pool->meter.idle);
        memMeterDel(&TheMeter.idle, (long long)pool->obj_size);
        memPoolCountRelease(pool);
        xfree(obj);
    }
    velko_assert(pool->meter.idle.level <= n);
}

int memPoolWasUsed(const MemPool *pool)
{
    velko_assert(pool);
    return pool->meter.alloc.hwater_level > 0;
}

int memPoolInUseCount(const MemPool *pool)
{
    velko_assert(pool);
    return (int)pool->meter.inuse.level;
}

size_t memPoolOverhead(const MemPool *pool)
{
    velko_assert(pool);
    return sizeof(MemPool) + strlen(pool->label) + 1 + (size_t)pool->pstack.capacity * sizeof(void *);
}

void memShrink(long long new_limit)
{
    const long long start_limit = TheMeter.idle.level;
    velko_assert(start_limit >= 0 && new_limit >= 0);
    debug(63, 1)("memShrink: started with %lld KB goal: %lld KB\n",
                 (start_limit + 1023) / 1024, (new_limit + 1023) / 1024);
    // first spread the cut over the pools in proportion to their idle share
    for (int i = 0; i < Pools.count && TheMeter.idle.level > new_limit; i++) {
        MemPool *pool = (MemPool *)Pools.items[i];
        if (!pool)
            continue;
        const long long keep = (long long)((double)pool->meter.idle.level * (double)new_limit) / start_limit;
        memPoolShrink(pool, keep);
    }
    debug(63, 1)("memShrink: 1st phase done with %lld KB left\n", (TheMeter.idle.level + 1023) / 1024);
    for (int i = 0; i < Pools.count && TheMeter.idle.level > new_limit; i++) {
        MemPool *pool = (MemPool *)Pools.items[i];
        if (pool)
            memPoolShrink(pool, 0);
    }
    debug(63, 1)("memShrink: 2nd phase done with %lld KB left\n", (TheMeter.idle.level + 1023) / 1024);
    velko_assert(TheMeter.idle.level <= new_limit);
}
