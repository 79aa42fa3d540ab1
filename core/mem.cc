/*
 * Gives each record type and each class of string buffer its own memory pool, and reports on their
 * use. memInit builds the pools whose sizes are known here, and other modules add theirs through
 * memDataInit once they know their record size. The two tables MemPools and StrPools serve
 * allocation and release, while the shared list Pools is what memClean and memReport walk. memInit
 * must run before any of this is used, since it wipes tables, meters and list. memConfigureLimit
 * then sets how many idle bytes may be kept, and memClean takes the unused pools down.
 */
#include "core/mem.h"
#include "core/Packer.h"
#include "core/debug.h"
#include "core/list.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/cache_manager.h"
#include "store/stmem.h"

#if __has_include("config/cache_cf.h")
#include "config/cache_cf.h"
#define MEM_HAVE_CONFIG 1
// Weak: a program without the configuration module has no settings to read.
extern decltype(Config) Config __attribute__((weak));
#endif

#include <cmath>
#include <cstdio>
#include <cstring>

struct MemTypeAttr {
    mem_type type;
    const char *label;
    size_t size;  // 0: registered by the module that declares the record
};

// Expanded from the shared type list, whose number column is dropped here. Rows are found by
// searching for the type, so their order does not matter.
static const MemTypeAttr MemTypeTable[] = {
#define MEM_TYPE_ROW(NAME, NUM, LABEL, SIZE) {NAME, LABEL, SIZE},
    MEM_TYPE_TABLE(MEM_TYPE_ROW)
#undef MEM_TYPE_ROW
};

// Records whose users write the bytes past a head before reading them: a
// page's data (its len tells how much holds bytes) and the store-client copy
// buffer (every copy reports how many bytes it wrote). Zero-filling their
// 4 KB again at each free would be most of a request's pool cost.
struct MemZeroHead {
    mem_type type;
    // Number of leading bytes that are still cleared; 0 means none of the record is.
    size_t head;
};

static const MemZeroHead MemZeroHeads[] = {
    {MEM_MEM_NODE, offsetof(mem_node, data)},
    {MEM_CLIENT_SOCK_BUF, 0},
};

// Indexed by type; a null entry means the type has not been registered or its pool was destroyed
// by memClean.
MemPool *MemPools[MEM_MAX];
// Sizes must rise from row to row, because the search takes the first that fits: 37 bytes skip the
// 36-byte class and get 128.
const StrPoolAttr StrPoolsAttrs[mem_str_pool_count] = {
    {"Short Strings", 36},
    {"Medium Strings", 128},
    {"Long Strings", 512},
};
MemPool *StrPools[mem_str_pool_count];
// Counts live string buffers, pooled or not; the volume meter beside it holds their gross bytes,
// not the lengths asked for.
MemMeter StrCountMeter;
MemMeter StrVolumeMeter;

static long long memKB(long long bytes);
static double memPercent(double a, double b);
static int memPercentRounded(double a, double b);
static const char *memSizeText(double value);
static const char *memLabelText(const char *label);
static int memPoolsOn(void);
static void memStringStats(Packer *p);
static void memPoolMeterReport(const MemPoolMeter *pm, size_t unit, long long alloc_count,
                               long long inuse_count, long long idle_count, Packer *p);

static long long memKB(long long bytes)
{
    // Rounds up, so a single byte shows as 1 KB and 1025 bytes as 2.
    return (bytes + 1023) / 1024;
}

static double memPercent(double a, double b)
{
    // A zero base gives -1 in place of a division by zero, and the report prints it as such.
    // Rounding keeps it: floor(-0.5) is again -1.
    return b != 0 ? 100.0 * a / b : -1.0;
}

static int memPercentRounded(double a, double b)
{
    return (int)floor(memPercent(a, b) + 0.5);
}

static const char *memSizeText(double value)
{
    // One static buffer is shared by all calls, so the text must be used before the next call.
    // Units are decimal, and small values stay in MB: 500000 gives "0.50 MB".
    static char text[32];
    if (value < 1e9)
        snprintf(text, sizeof(text), "%.2f MB", value / 1e6);
    else if (value < 1e12)
        snprintf(text, sizeof(text), "%.2f GB", value / 1e9);
    else
        snprintf(text, sizeof(text), "%.2f TB", value / 1e12);
    return text;
}

static const char *memLabelText(const char *label)
{
    return label ? label : "(NULL)";
}

static int memPoolsOn(void)
{
#ifdef MEM_HAVE_CONFIG
    // The address is tested first because a weak symbol that was never defined has address null,
    // and reading a member through it would crash.
    return &Config && Config.memory_pools ? 1 : 0;
#else
    return 0;
#endif
}

const char *memTypeLabel(mem_type type)
{
    for (const MemTypeAttr &row : MemTypeTable)
        if (row.type == type)
            return row.label;
    return nullptr;
}

// Creates a pool and puts it in the table without looking at what was there. A caller that may run
// twice should use memDataInit, which keeps an existing pool.
void memRegisterType(mem_type type, const char *label, size_t size)
{
    velko_assert(type > MEM_NONE && type < MEM_MAX);
    velko_assert(label && size);
    MemPool *pool = memPoolCreate(label, size);
    // The head applies only when it is smaller than the record; otherwise the pool keeps its
    // normal clearing.
    for (const MemZeroHead &row : MemZeroHeads)
        if (row.type == type && row.head < size)
            memPoolZeroHeadOnly(pool, row.head);
    MemPools[type] = pool;
}

void memDataInit(mem_type type, size_t size)
{
    velko_assert(type > MEM_NONE && type < MEM_MAX);
    // Modules call this on their allocation paths: the pool, once made,
    // answers before the label table is searched.
    if (MemPools[type]) {
        // a module that initialises again must keep its record layout
        velko_assert(MemPools[type]->obj_size == size);
        return;
    }
    const char *label = memTypeLabel(type);
    velko_assert(label);
    memRegisterType(type, label, size);
}

void memTypeWithoutPool(mem_type type)
{
    velko_assert(type > MEM_NONE && type < MEM_MAX);
    debug(63, 0)("memTypePool: type %d (%s) has no pool\n", (int)type, memLabelText(memTypeLabel(type)));
    debugAssertFailed("pool", __FILE__, __LINE__);
    // Makes sure the function never returns, even if the assertion report does.
    abort();
}

int memInUse(mem_type type)
{
    return memPoolInUseCount(memTypePool(type));
}

// Picks the smallest class that holds net_size and falls back to the heap above 512 bytes. The
// caller must keep the gross size, because memFreeStringBuf finds the pool by it: a request for 30
// bytes reports 36, one for 600 reports 600.
void *memAllocStringBuf(size_t net_size, size_t *gross_size)
{
    MemPool *pool = nullptr;
    for (int i = 0; i < mem_str_pool_count; i++) {
        if (net_size <= StrPoolsAttrs[i].obj_size) {
            pool = StrPools[i];
            break;
        }
    }
    const size_t gross = pool ? pool->obj_size : net_size;
    if (gross_size)
        *gross_size = gross;
    memMeterInc(&StrCountMeter);
    memMeterAdd(&StrVolumeMeter, (long long)gross);
    return pool ? memPoolAlloc(pool) : xcalloc(1, gross);
}

void memFreeStringBuf(size_t size, void *buf)
{
    velko_assert(size && buf);
    MemPool *pool = nullptr;
    for (int i = 0; i < mem_str_pool_count; i++) {
        if (size <= StrPoolsAttrs[i].obj_size) {
            // The size has to be the gross one from the allocation. Passing the 30 that was asked
            // for would fail here, as the buffer came from the 36-byte class.
            velko_assert(size == StrPoolsAttrs[i].obj_size);
            pool = StrPools[i];
            break;
        }
    }
    memMeterDec(&StrCountMeter);
    memMeterDel(&StrVolumeMeter, (long long)size);
    if (pool)
        memPoolFree(pool, buf);
    else
        xfree(buf);
}

// These wrappers fix the type, which gives them the one-argument shape that a free callback needs.
void memFreeBuf2K(void *buf) { memFreeByType(buf, MEM_2K_BUF); }
void memFreeBuf4K(void *buf) { memFreeByType(buf, MEM_4K_BUF); }
void memFreeBuf8K(void *buf) { memFreeByType(buf, MEM_8K_BUF); }
void memFreeBuf16K(void *buf) { memFreeByType(buf, MEM_16K_BUF); }
void memFreeBuf32K(void *buf) { memFreeByType(buf, MEM_32K_BUF); }
void memFreeBuf64K(void *buf) { memFreeByType(buf, MEM_64K_BUF); }

// Runs on the main thread, which it claims for the pools. Meters and list are cleared before the
// first pool is made, so everything created below is counted from zero.
void memInit(void)
{
    memPoolClaimMainThread();
    memset(&TheMeter, 0, sizeof(TheMeter));
    memset(&mem_traffic, 0, sizeof(mem_traffic));
    arrayClear(&Pools);
    arrayReset(&Pools);
    debug(63, 1)("Memory pools are '%s'; limit: %.2f MB\n", memPoolsOn() ? "on" : "off",
                 (double)mem_idle_limit / (double)(1 << 20));
    memset(MemPools, 0, sizeof(MemPools));
    memset(&StrCountMeter, 0, sizeof(StrCountMeter));
    memset(&StrVolumeMeter, 0, sizeof(StrVolumeMeter));
    for (const MemTypeAttr &row : MemTypeTable)
        if (row.size)
            memRegisterType(row.type, row.label, row.size);
    // the list records are ours; their sizes are known here
    memDataInit(MEM_LINK_LIST, sizeof(link_list));
    memDataInit(MEM_DLINK_NODE, sizeof(dlink_node));
    for (int i = 0; i < mem_str_pool_count; i++)
        StrPools[i] = memPoolCreate(StrPoolsAttrs[i].name, StrPoolsAttrs[i].obj_size);
    cachemgrRegister("mem", "Memory Utilization", cachemgrPackerPage<memReport>, 0, 1);
}

// Types whose modules are not in this build yet have no pool; until the
// last of them lands each gap is reported rather than asserted.
static const bool mem_check_init_strict = false;

void memCheckInit(void)
{
    // The first walk logs every gap; only the second asserts, so in strict mode the full list is
    // written before the program stops. Type 21 is exempt in both.
    for (int t = MEM_NONE + 1; t < MEM_MAX; t++) {
        if (t == 21 || MemPools[t])
            continue;
        debug(63, 0)("WARNING: memCheckInit: no pool for type %d (%s)\n", t, memLabelText(memTypeLabel((mem_type)t)));
    }
    if (!mem_check_init_strict)
        return;
    for (int t = MEM_NONE + 1; t < MEM_MAX; t++)
        if (t != 21)
            velko_assert(MemPools[t]);
}

// Without a configuration object the idle limit becomes 0, the same as with pools switched off.
void memConfigure(void)
{
#ifdef MEM_HAVE_CONFIG
    if (&Config) {
        memConfigureLimit(Config.memory_pools ? 1 : 0, (long long)Config.memory_pools_limit);
        return;
    }
#endif
    debug(63, 1)("memConfigure: no configuration available, idle pools stay off\n");
    memConfigureLimit(0, 0);
}

// Sets the number of idle bytes that may be kept. A positive limit is taken as it is; zero or a
// negative one means 0x80000000 bytes, shown as 2048.00 MB. With pools off the limit is 0.
void memConfigureLimit(int pools_on, long long limit)
{
    long long new_pool_limit;
    if (!pools_on)
        new_pool_limit = 0;
    else if (limit > 0)
        new_pool_limit = limit;
    else
        new_pool_limit = 0x80000000LL;
    if (TheMeter.idle.level > new_pool_limit) {
        debug(63, 1)("Shrinking idle mem pools to %.2f MB\n", (double)new_pool_limit / (double)(1 << 20));
        memShrink(new_pool_limit);
    }
    // memShrink must have brought the idle bytes down to the new limit before it takes effect.
    velko_assert(TheMeter.idle.level <= new_pool_limit);
    mem_idle_limit = new_pool_limit;
}

long long memTotalAllocated(void)
{
    return TheMeter.alloc.level;
}

// Destroys each pool with no object in use and logs the others as dirty. Dirty pools stay in the
// type tables, so their objects can still be returned.
void memClean(void)
{
    int dirty_count = 0;
    for (int i = 0; i < Pools.count; i++) {
        MemPool *pool = (MemPool *)Pools.items[i];
        if (!pool)
            continue;
        if (pool->meter.inuse.level) {
            debug(63, 2)("%-20s: %6d x %4d bytes = %5lld KB\n", pool->label, (int)pool->meter.inuse.level,
                         (int)pool->obj_size, memKB(pool->meter.inuse.level * (long long)pool->obj_size));
            dirty_count++;
            continue;
        }
        memPoolDestroy(pool);
    }
    // A table entry survives only if its pool is still on the list. Only pointers are compared, so
    // a destroyed pool is never read, and the walk has to come before the list is cleared.
    for (int t = 0; t < MEM_MAX; t++) {
        bool kept = false;
        for (int i = 0; MemPools[t] && i < Pools.count; i++)
            kept = kept || Pools.items[i] == MemPools[t];
        if (!kept)
            MemPools[t] = nullptr;
    }
    for (int i = 0; i < mem_str_pool_count; i++) {
        bool kept = false;
        for (int j = 0; j < Pools.count; j++)
            kept = kept || Pools.items[j] == StrPools[i];
        if (!kept)
            StrPools[i] = nullptr;
    }
    if (dirty_count) {
        debug(63, 2)("memCleanModule: %d pools are left dirty\n", dirty_count);
    }
    arrayClear(&Pools);
    arrayReset(&Pools);
}

static void memPoolMeterReport(const MemPoolMeter *pm, size_t unit, long long alloc_count,
                               long long inuse_count, long long idle_count, Packer *p)
{
    // The meters of a pool count objects, so the unit is the object size: 10 objects of 128 bytes
    // are 1280 bytes, shown as 2 KB. The totals are already in bytes and use a unit of 1, which is
    // why object counts arrive as separate arguments.
    const long long u = (long long)unit;
    const double traffic_count = (double)mem_traffic.count;
    const double traffic_bytes = (double)mem_traffic.bytes;
    // The order of the 17 values has to match the column headings printed by memReport. A
    // high-water mark set 7200 seconds ago shows as 2.00 hours.
    packerFormat(p, "%lld\t %lld\t %lld\t %.2f\t %d\t %lld\t %lld\t %lld\t %d\t %lld\t %lld\t %lld\t %lld\t %.2f\t %.2f\t %.2f\t %lld\n",
                 alloc_count,
                 memKB(u * pm->alloc.level),
                 memKB(u * pm->alloc.hwater_level),
                 (double)(velko_curtime.load() - pm->alloc.hwater_stamp) / 3600.0,
                 memPercentRounded((double)(u * pm->alloc.level), (double)TheMeter.alloc.level),
                 inuse_count,
                 memKB(u * pm->inuse.level),
                 memKB(u * pm->inuse.hwater_level),
                 memPercentRounded((double)pm->inuse.level, (double)pm->alloc.level),
                 idle_count,
                 memKB(u * pm->idle.level),
                 memKB(u * pm->idle.hwater_level),
                 pm->saved,
                 memPercent((double)pm->saved, traffic_count),
                 memPercent((double)u * (double)pm->saved, traffic_bytes),
                 memPercent((double)pm->saved, (double)pm->total),
                 pm->total);
}

static void memStringStats(Packer *p)
{
    long long pooled_count = 0;
    long long pooled_volume = 0;
    packerFormat(p, "String Pool\t Impact\t\t\n \t (%%strings)\t (%%volume)\n");
    for (int i = 0; i < mem_str_pool_count; i++) {
        const MemPool *pool = StrPools[i];
        const long long inuse = pool ? pool->meter.inuse.level : 0;
        // Uses the class size, which is also what the volume meter recorded for each buffer, so
        // the shares are comparable.
        const long long bytes = inuse * (long long)StrPoolsAttrs[i].obj_size;
        packerFormat(p, "%-20s\t %d\t %d\n", StrPoolsAttrs[i].name,
                     memPercentRounded((double)inuse, (double)StrCountMeter.level),
                     memPercentRounded((double)bytes, (double)StrVolumeMeter.level));
        pooled_count += inuse;
        pooled_volume += bytes;
    }
    // What the pools do not account for came from the heap. With 10 live strings and 9 in pools,
    // this row shows 10 percent of the count.
    packerFormat(p, "%-20s\t %d\t %d\n", "Other Strings",
                 memPercentRounded((double)(StrCountMeter.level - pooled_count), (double)StrCountMeter.level),
                 memPercentRounded((double)(StrVolumeMeter.level - pooled_volume), (double)StrVolumeMeter.level));
}

// Prints one row for each pool that has been used, then the totals, the overhead and the string
// shares.
void memReport(Packer *p)
{
    long long alloc_sum = 0, inuse_sum = 0, idle_sum = 0;
    // Starts with the list itself and its slots; each pool printed below adds its own bookkeeping.
    // The sum is later shown as a share of the bytes in use.
    size_t overhead = sizeof(Pools) + (size_t)Pools.capacity * sizeof(void *);
    MemPoolMeter total{};
    total.alloc = TheMeter.alloc;
    total.inuse = TheMeter.inuse;
    total.idle = TheMeter.idle;

    packerFormat(p, "Current memory usage:\n");
    packerFormat(p, "Pool\t Obj Size\tAllocated\t\t\t\t\t In Use\t\t\t\t Idle\t\t\t Allocations Saved\t\t\t Hit Rate\t\n"
                    " \t (bytes)\t(#)\t (KB)\t high (KB)\t high (hrs)\t impact (%%total)\t(#)\t (KB)\t high (KB)\t portion (%%alloc)\t(#)\t (KB)\t high (KB)\t(number)\t (%%num)\t (%%vol)\t(%%num)\t(number)\n");
    for (int i = 0; i < Pools.count; i++) {
        const MemPool *pool = (const MemPool *)Pools.items[i];
        if (!pool || !memPoolWasUsed(pool))
            continue;
        packerFormat(p, "%-20s\t %4d\t ", pool->label, (int)pool->obj_size);
        memPoolMeterReport(&pool->meter, pool->obj_size, pool->meter.alloc.level, pool->meter.inuse.level,
                           pool->meter.idle.level, p);
        // Counts are added up here because TheMeter holds bytes over pools of different object
        // sizes and cannot give a number of objects.
        alloc_sum += pool->meter.alloc.level;
        inuse_sum += pool->meter.inuse.level;
        idle_sum += pool->meter.idle.level;
        overhead += memPoolOverhead(pool);
    }
    packerFormat(p, "%-20s\t %-4s\t ", "Total", "-");
    memPoolMeterReport(&total, 1, alloc_sum, inuse_sum, idle_sum, p);
    packerFormat(p, "Cumulative allocated volume: %s\n", memSizeText((double)mem_traffic.bytes));
    packerFormat(p, "Current overhead: %lld bytes (%.3f%%)\n", (long long)overhead,
                 memPercent((double)overhead, (double)TheMeter.inuse.level));
    packerFormat(p, "Idle pool limit: %.2f MB\n", (double)mem_idle_limit / (double)(1 << 20));
    packerFormat(p, "memPoolAlloc calls: %lld\n", mem_pool_alloc_calls);
    packerFormat(p, "memPoolFree calls: %lld\n", mem_pool_free_calls);
    memStringStats(p);
}
