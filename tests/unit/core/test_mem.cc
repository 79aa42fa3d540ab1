/*
 * Checks the memory pools: how many freed objects stay idle under the byte limit, which bytes a
 * reused object has zeroed, and whether the meters agree with what happened. Pool meters count
 * objects while the totals in TheMeter count bytes, so many expectations multiply by the object
 * size. The limit, the totals and the typed pools are global, so tests set the limit they need,
 * compare against levels read beforehand and empty their pools before destroying them. Cases that
 * end the program run in a child process, and two tests share a pool between threads.
 */
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/mem.h"
#include "core/tools.h"
#include "store/stmem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct MemEnv : testing::Environment {
    void SetUp() override { memInit(); }
};
const testing::Environment *const mem_env = testing::AddGlobalTestEnvironment(new MemEnv);

// Every test starts with nothing idle and pools off.
class MemPoolTest : public testing::Test {
  protected:
    void SetUp() override { memConfigureLimit(0, 0); }
    // Drops what a test left idle, so that its bytes do not count against the limit in the next
    // one.
    void TearDown() override { memConfigureLimit(0, 0); }
};

std::string memPage()
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerBindMemBuf(&p, &mb);
    memReport(&p);
    packerRelease(&p);
    // The text is copied out by length before memBufClean() gives the buffer up.
    std::string text(mb.buf, (size_t)mb.size);
    memBufClean(&mb);
    return text;
}

// The line of the "mem" page that starts with the label, or "".
std::string pageLine(const std::string &page, const char *label)
{
    size_t at = 0;
    while (at < page.size()) {
        size_t end = page.find('\n', at);
        std::string line = page.substr(at, end - at);
        // The label must be followed by a space, so a longer name that merely begins with the
        // label does not match.
        if (line.rfind(label, 0) == 0 && line.size() > strlen(label) && line[strlen(label)] == ' ')
            return line;
        // Leaves before the step below: npos + 1 wraps to 0 and would start the search again from
        // the top, without end.
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "";
}

TEST_F(MemPoolTest, IdleLimitBoundary)
{
    // three 100-byte objects fill a 300-byte limit exactly; the fourth goes back
    struct Case {
        // An object is kept when the idle total including it does not exceed the limit. With 299,
        // two objects make 200 and a third would make 300, so it goes back; with 99 not even one
        // fits.
        long long limit;
        int freed;
        long long idle_objects;
    } cases[] = {
        {300, 3, 3}, {300, 4, 3}, {299, 3, 2}, {301, 4, 3}, {100, 1, 1}, {99, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " freed " << c.freed);
        memConfigureLimit(1, c.limit);
        MemPool *pool = memPoolCreate("limit-test", 100);
        std::vector<void *> objs;
        // The objects are all taken before the first is freed, so none is a reuse and the high
        // water of objects in use equals the number taken.
        for (int i = 0; i < c.freed; i++)
            objs.push_back(memPoolAlloc(pool));
        const long long alloc_before = TheMeter.alloc.level;
        for (void *o : objs)
            memPoolFree(pool, o);
        EXPECT_EQ(pool->meter.idle.level, c.idle_objects);
        EXPECT_EQ(TheMeter.idle.level, c.idle_objects * 100);
        EXPECT_EQ(pool->meter.alloc.level, c.idle_objects);
        // Idle objects still count as allocated; the total falls just by those sent back. For
        // limit 300 and four freed, that is 1 * 100 bytes.
        EXPECT_EQ(TheMeter.alloc.level, alloc_before - (c.freed - c.idle_objects) * 100);
        EXPECT_EQ(pool->meter.inuse.level, 0);
        EXPECT_EQ(pool->meter.inuse.hwater_level, c.freed);
        memConfigureLimit(0, 0);
        memPoolDestroy(pool);
    }
}

// Every meter of two pools and of the totals against a plain model, step by
// step, with the clock moving: the reuse taken as the common case, and a
// batch given back at once, must keep each level, high water and its time
// (and the order of the idle objects) as exactly as single frees; a reused
// object comes back zeroed whichever way it went idle.
TEST_F(MemPoolTest, MetersFollowAModelThroughEveryStep)
{
    // A plain copy of one meter. The time moves only when the level goes above the old high water,
    // not when it merely reaches it again.
    struct Level {
        long long level = 0, hwater = 0;
        time_t stamp = 0;
        void add(long long n, time_t now)
        {
            level += n;
            if (level > hwater) {
                hwater = level;
                stamp = now;
            }
        }
    };
    // What one pool should show: its three levels in objects, the allocations served from idle
    // objects, and all allocations.
    struct Model {
        Level alloc, inuse, idle;
        long long saved = 0, total = 0;
    };
    // The time is compared only once the high water is above 0, because a level that never rose
    // has no time to compare.
    auto same = [](const MemMeter &m, const Level &l, const char *what) {
        EXPECT_EQ(m.level, l.level) << what;
        EXPECT_EQ(m.hwater_level, l.hwater) << what;
        if (l.hwater)
            EXPECT_EQ(m.hwater_stamp, l.stamp) << what;
    };
    // a/b: take from pool A (100 bytes) or B (30 bytes); A/B: give the oldest
    // held one back; x/y: give all held back in one memPoolFreeMany. The
    // limit (260 bytes) keeps two of A and two of B idle.
    const char *scripts[] = {
        "aaAAaaAA",            // reuse under the high water
        "aAaAaaaAAAaA",        // reuse, then a new high water from fresh objects
        "abababABABABbaAB",    // two pools share the idle total
        "aaaaAAAAaaaaAAAA",    // frees past the limit go back to the system
        "bbbbbbbBBBBBBBbbb",   // the smaller pool fills the limit alone
        "abAbBaBAabab",        // interleaved
        "aaxaax",              // a batch onto an empty stack, then onto its room
        "bbbbbbbyb",           // a batch past the limit
        "bbbbBByaaaxbbbbbyaax",  // batches that fit, with high waters raised
    };
    // The clock is global and the steps below overwrite it, so it is put back at the end.
    const time_t saved_clock = velko_curtime.load();
    for (const char *script : scripts) {
        SCOPED_TRACE(script);
        memConfigureLimit(1, 260);
        MemPool *pools[2] = {memPoolCreate("model-a", 100), memPoolCreate("model-b", 30)};
        Model model[2];
        Level all_alloc, all_inuse, all_idle;
        // Other pools may hold memory, so the model of the totals starts at the present levels.
        // The real high waters are lowered to the same point; otherwise an older, higher peak
        // would hide the new ones. Each script begins with an allocation, which sets the times of
        // the allocated and in-use peaks.
        all_alloc.level = all_alloc.hwater = TheMeter.alloc.level;
        all_inuse.level = all_inuse.hwater = TheMeter.inuse.level;
        all_idle.level = all_idle.hwater = TheMeter.idle.level;
        TheMeter.alloc.hwater_level = TheMeter.alloc.level;
        TheMeter.inuse.hwater_level = TheMeter.inuse.level;
        TheMeter.idle.hwater_level = TheMeter.idle.level;
        // The traffic and call counters run on through the whole program, so later checks look at
        // the difference from here.
        const long long traffic_count = mem_traffic.count, traffic_bytes = mem_traffic.bytes;
        const long long alloc_calls = mem_pool_alloc_calls, free_calls = mem_pool_free_calls;
        long long allocs = 0, frees = 0, bytes = 0;
        // Objects are given back from the front of held and reused from the back of idle_stack, so
        // the order of frees and the order of reuse can be told apart.
        std::vector<void *> held[2], idle_stack[2];
        time_t now = 1000;
        for (const char *c = script; *c; c++) {
            // Every step gets its own second, so a peak's time tells which step set it.
            velko_curtime = ++now;
            const int which = (*c == 'a' || *c == 'A' || *c == 'x') ? 0 : 1;
            MemPool *pool = pools[which];
            Model &m = model[which];
            const long long sz = (long long)pool->obj_size;
            if (*c == 'a' || *c == 'b') {
                // Decided from the model before the call, so a pool that takes a fresh object
                // while it has an idle one fails the address check below.
                const bool reuse = m.idle.level > 0;
                held[which].push_back(memPoolAlloc(pool));
                unsigned char *got = static_cast<unsigned char *>(held[which].back());
                if (reuse) {
                    // the last one kept idle comes back first
                    EXPECT_EQ(held[which].back(), idle_stack[which].back());
                    idle_stack[which].pop_back();
                    EXPECT_EQ(std::count(got, got + sz, 0), sz) << "a reused object holds old bytes";
                }
                // Fills the object with nonzero bytes, so a missing zero fill shows when it is
                // reused.
                memset(got, 0xA5, (size_t)sz);
                m.inuse.add(1, now);
                m.total++;
                all_inuse.add(sz, now);
                // A reuse moves the object from idle to in use and leaves the allocated level
                // alone; a fresh object raises the allocated level instead.
                if (reuse) {
                    m.idle.add(-1, now);
                    all_idle.add(-sz, now);
                    m.saved++;
                } else {
                    m.alloc.add(1, now);
                    all_alloc.add(sz, now);
                }
                allocs++;
                bytes += sz;
            } else {
                // Guards the script itself: giving back with nothing held would read from an empty
                // vector.
                ASSERT_FALSE(held[which].empty());
                const size_t gone = (*c == 'x' || *c == 'y') ? held[which].size() : 1;
                // A batch letter with a single object held goes through the plain free.
                if (gone > 1)
                    memPoolFreeMany(pool, held[which].data(), (int)gone);
                else
                    memPoolFree(pool, held[which].front());
                // The addresses are copied before the erase, since the model loop still needs them
                // in the order they were freed.
                const std::vector<void *> freed(held[which].begin(), held[which].begin() + (long)gone);
                held[which].erase(held[which].begin(), held[which].begin() + (long)gone);
                for (size_t g = 0; g < gone; g++) {
                    m.inuse.add(-1, now);
                    all_inuse.add(-sz, now);
                    // The model treats a batch as single frees in turn. Two of A and two of B make
                    // 200 + 60 = 260 and just fit; a third A would make 300 and goes back to the
                    // system.
                    if (all_idle.level + sz <= 260) {
                        m.idle.add(1, now);
                        all_idle.add(sz, now);
                        idle_stack[which].push_back(freed[g]);
                    } else {
                        m.alloc.add(-1, now);
                        all_alloc.add(-sz, now);
                    }
                    frees++;
                }
            }
            // Both pools are compared after every step, so a free in one that disturbs the meters
            // of the other is noticed at that step.
            for (int i = 0; i < 2; i++) {
                SCOPED_TRACE(testing::Message() << "pool " << i << " after step " << (c - script));
                same(pools[i]->meter.alloc, model[i].alloc, "alloc");
                same(pools[i]->meter.inuse, model[i].inuse, "inuse");
                same(pools[i]->meter.idle, model[i].idle, "idle");
                EXPECT_EQ(pools[i]->meter.saved, model[i].saved);
                EXPECT_EQ(pools[i]->meter.total, model[i].total);
                EXPECT_EQ(pools[i]->pstack.count, model[i].idle.level);
            }
            same(TheMeter.alloc, all_alloc, "total alloc");
            same(TheMeter.inuse, all_inuse, "total inuse");
            same(TheMeter.idle, all_idle, "total idle");
            EXPECT_EQ(mem_traffic.count - traffic_count, allocs);
            EXPECT_EQ(mem_traffic.bytes - traffic_bytes, bytes);
            EXPECT_EQ(mem_pool_alloc_calls - alloc_calls, allocs);
            EXPECT_EQ(mem_pool_free_calls - free_calls, frees);
        }
        // Objects a script still holds are given back first; setting the limit to 0 then releases
        // the idle ones, so the pool is empty when destroyed.
        for (int i = 0; i < 2; i++) {
            for (void *o : held[i])
                memPoolFree(pools[i], o);
            memConfigureLimit(0, 0);
            memPoolDestroy(pools[i]);
        }
    }
    velko_curtime = saved_clock;
}

TEST_F(MemPoolTest, PoolsOffSendEverythingBack)
{
    memConfigureLimit(0, 5 << 20);
    // With the switch off, the 5 MB passed along are ignored.
    EXPECT_EQ(mem_idle_limit, 0);
    MemPool *pool = memPoolCreate("off-test", 64);
    void *a = memPoolAlloc(pool);
    void *b = memPoolAlloc(pool);
    memPoolFree(pool, a);
    memPoolFree(pool, b);
    EXPECT_EQ(pool->meter.idle.level, 0);
    EXPECT_EQ(pool->meter.idle.hwater_level, 0);
    EXPECT_EQ(pool->meter.alloc.level, 0);
    // Both objects were out together, hence the peak of 2, while the idle peak stays 0 because
    // neither was kept even for a moment.
    EXPECT_EQ(pool->meter.alloc.hwater_level, 2);
    EXPECT_EQ(pool->meter.total, 2);
    EXPECT_EQ(pool->meter.saved, 0);
    memPoolDestroy(pool);
}

TEST_F(MemPoolTest, ReusedObjectComesBackZeroed)
{
    memConfigureLimit(1, 0);  // 0 means 2 GB
    EXPECT_EQ(mem_idle_limit, 0x80000000LL);
    MemPool *pool = memPoolCreate("reuse-test", 48);
    unsigned char *o = (unsigned char *)memPoolAlloc(pool);
    // A fresh object has to be zeroed as well, not just a reused one.
    for (int i = 0; i < 48; i++)
        EXPECT_EQ(o[i], 0);
    memset(o, 0xA5, 48);
    const long long allocs = mem_pool_alloc_calls;
    memPoolFree(pool, o);
    unsigned char *again = (unsigned char *)memPoolAlloc(pool);
    EXPECT_EQ(again, o);
    for (int i = 0; i < 48; i++)
        EXPECT_EQ(again[i], 0) << "byte " << i;
    // The first allocation was fresh and the second a reuse: one saved out of two in total, with a
    // single object allocated throughout.
    EXPECT_EQ(pool->meter.saved, 1);
    EXPECT_EQ(pool->meter.total, 2);
    EXPECT_EQ(mem_pool_alloc_calls, allocs + 1);
    EXPECT_EQ(pool->meter.alloc.level, 1);
    memPoolFree(pool, again);
    memConfigureLimit(0, 0);
    memPoolDestroy(pool);
}

// A reused object is zero-filled as far as its users read before writing:
// the whole of a buffer that MemBufs treat as text, the links and lengths
// of a data page, nothing of the store-client copy buffer.
TEST_F(MemPoolTest, ReusedObjectsKeepTheZeroesTheirUsersRead)
{
    // Has to come before the table below, which copies the pool pointer out of MemPools when it is
    // built.
    memDataInit(MEM_MEM_NODE, sizeof(mem_node));
    memConfigureLimit(1, 0);
    MemPool *own = memPoolCreate("head-test", 64);
    // For this pool a reuse clears just the first 8 of its 64 bytes.
    memPoolZeroHeadOnly(own, 8);
    struct Case {
        MemPool *pool;
        size_t zeroed;
    } cases[] = {
        {MemPools[MEM_4K_BUF], 4096},
        {MemPools[MEM_64K_BUF], 65536},
        {MemPools[MEM_CLIENT_REQ_BUF], 4096},
        {MemPools[MEM_MD5_DIGEST], 16},
        {MemPools[MEM_MEM_NODE], offsetof(mem_node, data)},
        {MemPools[MEM_CLIENT_SOCK_BUF], 0},
        {own, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pool->label);
        unsigned char *o = (unsigned char *)memPoolAlloc(c.pool);
        // The whole object is filled, so after the reuse the first nonzero byte marks where the
        // zero fill ended: 8 for the last case, the full 4096 for the 4K buffer.
        memset(o, 0xA5, c.pool->obj_size);
        memPoolFree(c.pool, o);
        unsigned char *again = (unsigned char *)memPoolAlloc(c.pool);
        ASSERT_EQ(again, o);
        size_t first_set = 0;
        // The size is tested first, so the scan of a fully zeroed object stops at its end rather
        // than reading past it.
        while (first_set < c.pool->obj_size && !again[first_set])
            first_set++;
        EXPECT_EQ(first_set, c.zeroed);
        memPoolFree(c.pool, again);
    }
    // The loop left a page idle in this pool, so the zeroes checked here are those of a reused
    // page.
    mem_node *page = (mem_node *)memAllocByType(MEM_MEM_NODE);
    EXPECT_EQ(page->len, 0);
    EXPECT_EQ(page->size, 0);
    EXPECT_EQ(page->next, nullptr);
    memFreeByType(page, MEM_MEM_NODE);
    memConfigureLimit(0, 0);
    memPoolDestroy(own);
}

TEST_F(MemPoolTest, ConfigureShrinksAtOnceAndGrowsLazily)
{
    memConfigureLimit(1, 0);
    MemPool *a = memPoolCreate("shrink-a", 100);
    MemPool *b = memPoolCreate("shrink-b", 300);
    std::vector<void *> as, bs;
    for (int i = 0; i < 10; i++) {
        as.push_back(memPoolAlloc(a));
        bs.push_back(memPoolAlloc(b));
    }
    for (int i = 0; i < 10; i++) {
        memPoolFree(a, as[i]);
        memPoolFree(b, bs[i]);
    }
    // Ten objects of 100 bytes and ten of 300 make 1000 + 3000.
    ASSERT_EQ(TheMeter.idle.level, 4000);

    // each pool keeps its proportional share: 10 * 2000 / 4000
    memConfigureLimit(1, 2000);
    // Five of each remain: 500 + 1500 = 2000 bytes, exactly the new limit.
    EXPECT_EQ(a->meter.idle.level, 5);
    EXPECT_EQ(b->meter.idle.level, 5);
    EXPECT_EQ(TheMeter.idle.level, 2000);
    EXPECT_EQ(a->meter.alloc.level, 5);
    EXPECT_EQ(mem_idle_limit, 2000);

    // a higher limit releases nothing and keeps nothing more by itself
    memConfigureLimit(1, 100000);
    EXPECT_EQ(TheMeter.idle.level, 2000);

    // the first pool alone is enough when it brings the total under the goal
    memShrink(1600);
    // The share is now 5 * 1600 / 2000 = 4 objects in each pool, which leaves 400 + 1200 = 1600
    // bytes.
    EXPECT_EQ(a->meter.idle.level, 4);
    EXPECT_EQ(b->meter.idle.level, 4);
    EXPECT_LE(TheMeter.idle.level, 1600);

    memShrink(0);
    EXPECT_EQ(TheMeter.idle.level, 0);
    // The objects are no longer in use, so once the idle ones are released nothing remains
    // allocated.
    EXPECT_EQ(a->meter.alloc.level, 0);
    EXPECT_EQ(b->meter.alloc.level, 0);
    memPoolDestroy(a);
    memPoolDestroy(b);
}

TEST_F(MemPoolTest, DestroyGivesIdleObjectsBack)
{
    memConfigureLimit(1, 0);
    MemPool *pool = memPoolCreate("destroy-test", 200);
    void *o = memPoolAlloc(pool);
    memPoolFree(pool, o);
    const long long idle = TheMeter.idle.level;
    const long long alloc = TheMeter.alloc.level;
    memPoolDestroy(pool);
    // An idle object counts in both totals, so destroying the pool takes its 200 bytes off each.
    EXPECT_EQ(TheMeter.idle.level, idle - 200);
    EXPECT_EQ(TheMeter.alloc.level, alloc - 200);
}

// Buffers of the command-pipe threads come from the same pools.
TEST_F(MemPoolTest, BuffersFromSeveralThreadsKeepTheMetersStraight)
{
    memConfigureLimit(1, 0);
    MemPool *pool = MemPools[MEM_2K_BUF];
    // This pool is shared with the rest of the program, so objects already out are allowed for.
    const long long in_use = pool->meter.inuse.level;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 5000; i++) {
                MemBuf mb;
                memBufDefInit(&mb);
                memBufPrintf(&mb, "%d", i);
                memBufClean(&mb);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    // The meters are read after the joins, when no other thread can change them. Every allocated
    // object is then either idle or was already in use before the test.
    EXPECT_EQ(pool->meter.inuse.level, in_use);
    EXPECT_EQ(pool->meter.idle.level, pool->pstack.count);
    EXPECT_EQ(pool->meter.alloc.level, pool->meter.idle.level + in_use);
}

// The main thread works on the pools without the lock while other threads
// take them too: no object may be handed to two holders at once, and the
// meters must add up afterwards.
TEST_F(MemPoolTest, MainThreadAndOthersShareAPoolWithoutLosingObjects)
{
    memConfigureLimit(1, 0);
    MemPool *pool = memPoolCreate("shared-test", 64);
    const long long calls_before = mem_pool_alloc_calls;
    // Atomic because several threads add to it; the workers just count, and the check is made on
    // the main thread after the joins.
    std::atomic<int> clashes{0};
    auto work = [pool, &clashes](unsigned char mark) {
        for (int i = 0; i < 1500; i++) {
            unsigned char *held[4];
            // Each round holds four objects at once and marks their first and last bytes. If two
            // threads held the same object, the later mark would replace the earlier one and be
            // found before the free.
            for (unsigned char *&o : held) {
                o = (unsigned char *)memPoolAlloc(pool);
                // Freed objects still carry a mark, so a nonzero byte here means the reuse did not
                // clear it or another holder has already written.
                if (o[0] || o[63])
                    clashes++;  // not zeroed, or someone else's
                o[0] = o[63] = mark;
            }
            for (unsigned char *o : held) {
                if (o[0] != mark || o[63] != mark)
                    clashes++;
                memPoolFree(pool, o);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t <= 3; t++)
        threads.emplace_back(work, (unsigned char)t);
    // The main thread takes part with a mark of its own, different from the 1 to 3 of the other
    // threads.
    work(9);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(clashes.load(), 0);
    // Four threads, 1500 rounds and four objects a round: 24000 allocations, none of which may be
    // missed in the counts.
    EXPECT_EQ(mem_pool_alloc_calls - calls_before, 4 * 1500 * 4);
    EXPECT_EQ(pool->meter.total, 4 * 1500 * 4);
    EXPECT_EQ(pool->meter.inuse.level, 0);
    EXPECT_EQ(pool->meter.idle.level, pool->pstack.count);
    EXPECT_EQ(pool->meter.alloc.level, pool->meter.idle.level);
    // A new object is needed only when none is idle, and at most 4 * 4 = 16 are held at the same
    // moment.
    EXPECT_LE(pool->meter.alloc.level, 16);
    memConfigureLimit(0, 0);
    memPoolDestroy(pool);
}

TEST(MemVolume, GigabytesCarryOver)
{
    // The second case ends at exactly 2^30 bytes with nothing carried. In the third, the first add
    // leaves 2^30 + 5; the second moves one gigabyte out, keeps 5 and adds 1, giving 6.
    struct Case {
        std::vector<long long> adds;
        long long count, bytes, gigabytes;
    } cases[] = {
        {{1, 2, 3}, 3, 6, 0},
        {{0x3fffffff, 1}, 2, 0x40000000, 0},
        // the byte word past 2^30 moves its whole gigabytes before the next add
        {{0x40000005, 1}, 2, 6, 1},
        {{0x40000000LL * 3 + 7, 0x40000000LL * 2}, 2, 7 + 0x40000000LL * 2, 3},
    };
    for (const Case &c : cases) {
        volume_t v{};
        // The value has to equal the plain sum whether or not the carry has happened yet. These
        // sums are small enough for a double to hold exactly.
        double expect = 0;
        for (long long a : c.adds) {
            memVolumeAdd(&v, a);
            expect += (double)a;
        }
        EXPECT_EQ(v.count, c.count);
        EXPECT_EQ(v.bytes, c.bytes);
        EXPECT_EQ(v.gigabytes, c.gigabytes);
        EXPECT_DOUBLE_EQ(memVolumeValue(&v), expect);
    }
}

TEST_F(MemPoolTest, StringBufferSizeClasses)
{
    // The gross size is that of the smallest string pool that fits: 36, 128 or 512 bytes. So 37
    // gives 128, while 513 fits none and is allocated directly at its own size.
    struct Case {
        size_t net, gross;
        int pool;  // -1: allocated directly
    } cases[] = {
        {1, 36, 0},    {36, 36, 0},   {37, 128, 1},  {128, 128, 1},
        {129, 512, 2}, {512, 512, 2}, {513, 513, -1}, {600, 600, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "net " << c.net);
        const long long count = StrCountMeter.level, volume = StrVolumeMeter.level;
        // Kept for each string pool, so the test can tell that the expected pool was used and the
        // other two were not. With pool -1 none of the three may change.
        long long inuse[3];
        for (int i = 0; i < 3; i++)
            inuse[i] = StrPools[i]->meter.inuse.level;
        size_t gross = 0;
        char *buf = (char *)memAllocStringBuf(c.net, &gross);
        EXPECT_EQ(gross, c.gross);
        for (size_t i = 0; i < gross; i++)
            ASSERT_EQ(buf[i], 0);
        EXPECT_EQ(StrCountMeter.level, count + 1);
        EXPECT_EQ(StrVolumeMeter.level, volume + (long long)c.gross);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(StrPools[i]->meter.inuse.level, inuse[i] + (i == c.pool));
        // The free takes the gross size rather than the net one, because the size has to name the
        // pool the buffer came from.
        memFreeStringBuf(gross, buf);
        EXPECT_EQ(StrCountMeter.level, count);
        EXPECT_EQ(StrVolumeMeter.level, volume);
    }
}

TEST_F(MemPoolTest, StringBufferOfForeignSizeDies)
{
    size_t gross = 0;
    void *buf = memAllocStringBuf(100, &gross);
    // A request for 100 bytes comes from the 128-byte pool, so freeing it as 100 matches no pool
    // size. The child process dies there; this process still holds the buffer and gives it back
    // with the right size.
    EXPECT_DEATH(memFreeStringBuf(100, buf), "size == StrPoolsAttrs");
    memFreeStringBuf(gross, buf);
}

TEST_F(MemPoolTest, TypedPools)
{
    EXPECT_STREQ(memTypeLabel(MEM_NETDBENTRY), "netdbEntry");
    EXPECT_STREQ(MemPools[MEM_4K_BUF]->label, "4K Buffer");
    EXPECT_EQ(MemPools[MEM_64K_BUF]->obj_size, 65536u);
    EXPECT_EQ(MemPools[MEM_CLIENT_REQ_BUF]->obj_size, 4096u);
    EXPECT_EQ(MemPools[MEM_MD5_DIGEST]->obj_size, 16u);

    const int before = memInUse(MEM_8K_BUF);
    void *b = memAllocByType(MEM_8K_BUF);
    EXPECT_EQ(memInUse(MEM_8K_BUF), before + 1);
    // The buffer was taken by type and is given back through the function for its size; both must
    // act on the same pool.
    memFreeBuf8K(b);
    EXPECT_EQ(memInUse(MEM_8K_BUF), before);

    // a module registers its record once; doing it again with its size is harmless
    memDataInit(MEM_HTTP_HDR_CC, 24);
    MemPool *cc = MemPools[MEM_HTTP_HDR_CC];
    ASSERT_NE(cc, nullptr);
    EXPECT_STREQ(cc->label, "HttpHdrCc");
    memDataInit(MEM_HTTP_HDR_CC, 24);
    EXPECT_EQ(MemPools[MEM_HTTP_HDR_CC], cc);
    // A second registration with another size has to stop the program. This happens in a child, so
    // the 24-byte pool stays in place here.
    EXPECT_DEATH(memDataInit(MEM_HTTP_HDR_CC, 32), "obj_size == size");
}

TEST_F(MemPoolTest, UnregisteredTypeDies)
{
    // The test needs a type without a pool, so it stops here should anything have registered this
    // one earlier in the same process.
    ASSERT_EQ(MemPools[MEM_STOREENTRY], nullptr);
    EXPECT_DEATH(memAllocByType(MEM_STOREENTRY), "type 43 \\(StoreEntry\\) has no pool");
}

TEST_F(MemPoolTest, CheckInitNamesMissingTypes)
{
    // The check names the missing type but does not end the program: exit(0) after it must still
    // be reached.
    EXPECT_EXIT(
        {
            memCheckInit();
            exit(0);
        },
        testing::ExitedWithCode(0), "no pool for type 7 \\(acl\\)");
    // Pools are registered in this child alone, for types that lack one. Type 21 is left out of
    // the registration, and the pattern still demands that nothing at all is printed.
    EXPECT_EXIT(
        {
            for (int t = 1; t < MEM_MAX; t++)
                if (t != 21 && !MemPools[t])
                    memDataInit((mem_type)t, 8);
            memCheckInit();
            exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST_F(MemPoolTest, PageListsUsedPoolsOnly)
{
    memConfigureLimit(1, 0);
    MemPool *unused = memPoolCreate("never-used-pool", 32);
    MemPool *used = memPoolCreate("used-pool", 1000);
    MemPool *gone = memPoolCreate("destroyed-pool", 32);
    void *objs[3];
    for (void *&o : objs)
        o = memPoolAlloc(used);
    memPoolFree(used, objs[2]);
    // This pool is used once before it is destroyed, so its absence from the page comes from the
    // destruction and not from lack of use.
    memPoolFree(gone, memPoolAlloc(gone));
    memPoolDestroy(gone);

    size_t gross;
    // Held while the page is written, so that the string table has one directly allocated string
    // to show.
    void *big = memAllocStringBuf(600, &gross);
    const std::string page = memPage();
    memFreeStringBuf(gross, big);

    // The search is tied to position 0, so this tests how the page begins.
    EXPECT_EQ(page.rfind("Current memory usage:\nPool\t Obj Size\tAllocated", 0), 0u);
    EXPECT_EQ(pageLine(page, "never-used-pool"), "");
    EXPECT_EQ(pageLine(page, "destroyed-pool"), "");
    const std::string line = pageLine(page, "used-pool");
    ASSERT_NE(line, "");
    // allocated 3 = 3 KB (rounded up); in use 2 = 2 KB; idle 1 = 1 KB; high 3 KB; 3 allocations
    long long ca, kb, kbh, ci, kbi, kbih, cd, kbd, kbdh, saved, total;
    double hrs, s1, s2, s3;
    int impact, portion;
    char label[64];
    int size;
    // The count of 19 makes a missing or extra break in the columns fail here. Reading the label
    // with %63s works because this one has no spaces.
    ASSERT_EQ(sscanf(line.c_str(), "%63s %d %lld %lld %lld %lf %d %lld %lld %lld %d %lld %lld %lld %lld %lf %lf %lf %lld",
                     label, &size, &ca, &kb, &kbh, &hrs, &impact, &ci, &kbi, &kbih, &portion, &cd, &kbd, &kbdh,
                     &saved, &s1, &s2, &s3, &total),
              19)
        << line;
    EXPECT_EQ(size, 1000);
    EXPECT_EQ(ca, 3);
    EXPECT_EQ(kb, 3);
    EXPECT_EQ(kbh, 3);
    EXPECT_EQ(ci, 2);
    EXPECT_EQ(kbi, 2);
    // Two of the three allocated objects are in use, 66.7 percent, shown rounded.
    EXPECT_EQ(portion, 67);
    EXPECT_EQ(cd, 1);
    EXPECT_EQ(kbd, 1);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(total, 3);
    EXPECT_NE(pageLine(page, "Total"), "");
    EXPECT_NE(page.find("\nIdle pool limit: 2048.00 MB\n"), std::string::npos);
    EXPECT_NE(page.find("\nmemPoolAlloc calls: "), std::string::npos);
    EXPECT_NE(page.find("\nString Pool\t Impact\t\t\n \t (%strings)\t (%volume)\n"), std::string::npos);
    // the 600-byte string is the only one out
    EXPECT_NE(page.find("\nOther Strings       \t 100\t 100\n"), std::string::npos) << page;

    // Objects still out are returned and the idle ones released before the pools are destroyed.
    memPoolFree(used, objs[0]);
    memPoolFree(used, objs[1]);
    memConfigureLimit(0, 0);
    memPoolDestroy(used);
    memPoolDestroy(unused);
}

TEST_F(MemPoolTest, CleanKeepsOnlyDirtyPools)
{
    // Runs in a child because memClean() takes down the pools that other tests rely on. One pool
    // has an object out and the other has none; the exit code carries the result back, 0 when the
    // pool list is empty, the typed slot is cleared and the dirty pool can still be read.
    EXPECT_EXIT(
        {
            static MemPool *dirty = memPoolCreate("dirty-pool", 16);
            static void *held = memPoolAlloc(dirty);
            (void)held;
            memPoolCreate("clean-pool", 16);
            memClean();
            // the list is gone; the dirty pool stays behind its type slot only
            const bool ok = Pools.count == 0 && MemPools[MEM_2K_BUF] == nullptr && dirty->meter.inuse.level == 1;
            // _exit: the held object is deliberate, so no leak check at exit
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
