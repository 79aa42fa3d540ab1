// Delay pools: the configuration lines and their dump, slot choice by client
// address, the bucket arithmetic and refill on a fixed clock, stale ids,
// the registry a new configuration resets, the readers' questions, the
// read-defer answer of forwarding, the no-delay set and the "delay" page.
#include "config/delay_pools.h"

#include "acl_test_env.h"
#include "config/cache_cf.h"
#include "core/Packer.h"
#include "core/event.h"
#include "core/tools.h"
#include "core/velkoClass.h"
#include "http/client_side.h"
#include "platform/velko_build.h"
#include "server/forward.h"
#include "store/store.h"
#include "store/store_client.h"

#include <gmock/gmock.h>

#include <climits>

using testing::HasSubstr;

namespace {

// Every test starts at this moment and the clock moves only through advance(), so refill amounts
// can be worked out exactly.
const time_t kNow = 1700000000;

// Fixture for the delay pools on a clock that the tests move by hand. lines() fills Config.Delay,
// client() sends a request address through the access rules and returns the id of its buckets, and
// advance() runs the refill. Tests then read levels by id, or the whole state through dump() and
// page(). Pools, event queue and clock are process-wide, so they are reset around each test.
class DelayPools : public acl_test::AclTest {
protected:
    static void SetUpTestSuite()
    {
        eventSetup();
        httpReplyModuleInit();
    }

    void SetUp() override
    {
        AclTest::SetUp();
        velko_curtime = kNow;
        // Empties the queue, because one test counts the refill events in it and must not see
        // those of an earlier one.
        eventFreeMemory();
        delayPoolsReset();
        // A percentage of the maximum: a bucket of 800 bytes starts at 400 unless a test sets
        // another level.
        Config.Delay.initial = 50;
    }

    void TearDown() override
    {
        delayPoolsReset();
        eventFreeMemory();
        AclTest::TearDown();
    }

    // Feeds lines as the file parser does: delay keywords to their types,
    // "acl" lines to the ACL list.
    void lines(const std::string &text)
    {
        feed(text, {
                       {"delay_pools", [] { parse_delay_pool_count(&Config.Delay); }},
                       {"delay_class", [] { parse_delay_pool_class(&Config.Delay); }},
                       {"delay_access", [] { parse_delay_pool_rules(&Config.Delay); }},
                       {"delay_parameters", [] { parse_delay_pool_rates(&Config.Delay); }},
                       {"delay_initial_bucket_level", [] { parse_short_integer(&Config.Delay.initial); }},
                   });
    }

    std::string logOfLines(const std::string &text)
    {
        // The messages about bad lines need a higher level in section 77 to be logged. The old
        // level is put back so that other tests keep their output.
        int s77 = debugLevels[77];
        debugLevels[77] = 3;
        std::string out = logOf([&] { lines(text); });
        debugLevels[77] = s77;
        return out;
    }

    std::string dump()
    {
        // One call writes the settings of all the pools, that is classes, access rules and rates,
        // and not just the count its name suggests.
        return dumpedWith([](StoreEntry *e) { dump_delay_pool_count(e, "delay_pools", Config.Delay); });
    }

    std::string page()
    {
        MemBuf mb;
        memBufDefInit(&mb);
        Packer p;
        packerBindMemBuf(&p, &mb);
        delayPoolStatsPack(&p);
        // The packer writes into mb, so it is released before the text is read and the buffer
        // freed.
        packerRelease(&p);
        std::string s(mb.buf ? mb.buf : "", mb.size);
        memBufClean(&mb);
        return s;
    }

    DelayId client(const char *addr)
    {
        // The request is a throwaway that carries just an address, but the call has a lasting
        // effect: a host seen for the first time takes a slot in its pool. The returned id is a
        // plain number and stays usable after the request is gone.
        clientHttpRequest http{};
        http.request = request("http://origin.test/", addr);
        return delayClient(&http);
    }

    static void advance(int seconds)
    {
        // The jump is handled by a single refill, so advance(5) adds five seconds' worth at once,
        // up to the maximum.
        velko_curtime = velko_curtime + seconds;
        delayPoolsUpdate(nullptr);
    }
};

using DelayPoolsDeathTest = DelayPools;

DelayId id(int pool, int slot)
{
    // The upper 16 bits hold the pool index plus one and the lower 16 the slot, which leaves 0
    // free to mean "not delayed". For class 3 the slot is the network in the high byte and the
    // host in the low one: id(1, 1 << 8 | 255) is 0x201ff.
    return (DelayId)(pool + 1) << 16 | (DelayId)slot;
}

}  // namespace

TEST_F(DelayPools, LinesDumpAsTheyReadBack)
{
    // Rates are read as restore/maximum, and -1/-1 means unlimited. The dump groups the lines by
    // pool, so the classes that stand together here come back next to their own rules and rates.
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "acl lan src 10.0.0.0/8\n"
          "delay_pools 3\n"
          "delay_class 1 1\n"
          "delay_class 2 2\n"
          "delay_class 3 3\n"
          "delay_access 1 allow lan\n"
          "delay_access 1 deny all\n"
          "delay_parameters 1 100000/200000\n"
          "delay_parameters 2 -1/-1 400/800\n"
          // written aggregate, network, individual
          "delay_parameters 3 1/2 3/4 5/6\n");
    EXPECT_EQ(dump(), "delay_pools 3\n"
                      "delay_class 1 1\n"
                      "delay_access 1 allow lan\n"
                      "delay_access 1 deny all\n"
                      "delay_parameters 1 100000/200000\n"
                      "delay_class 2 2\n"
                      "delay_parameters 2 -1/-1 400/800\n"
                      "delay_class 3 3\n"
                      "delay_parameters 3 1/2 3/4 5/6\n");
    // Pools count from 1 in the file and from 0 in the arrays, so this is pool 3.
    const DelayPoolRates *r = Config.Delay.rates[2];
    EXPECT_EQ(r->aggregate.restore_bps, 1);
    EXPECT_EQ(r->network.restore_bps, 3);
    EXPECT_EQ(r->individual.restore_bps, 5);
    EXPECT_EQ(r->individual.max_bytes, 6);

    delayPoolsReset();
    EXPECT_EQ(dump(), "delay_pools 0\n");
}

TEST_F(DelayPools, BadLinesAreLoggedAndIgnored)
{
    // Each text makes one pool and then breaks one rule. The bad line must change nothing, so the
    // dump is the same for all of them: one pool whose class is still 0.
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"delay_pools 1\ndelay_class 2 1\n", "parse_delay_pool_class: Ignoring pool 2 not in 1 .. 1"},
        {"delay_pools 1\ndelay_class 0 1\n", "parse_delay_pool_class: Ignoring pool 0 not in 1 .. 1"},
        {"delay_pools 1\ndelay_class 1 4\n", "parse_delay_pool_class: Ignoring pool 1 class 4 not in 1 .. 3"},
        {"delay_pools 1\ndelay_access 3 allow all\n", "parse_delay_pool_rates: Ignoring pool 3 not in 1 .. 1"},
        {"delay_pools 1\ndelay_parameters 1 10/10\n",
         "parse_delay_pool_rates: Ignoring pool 1 attempt to set rates with class not set"},
        {"delay_pools 1\ndelay_parameters 2 10/10\n", "parse_delay_pool_rates: Ignoring pool 2 not in 1 .. 1"},
    };
    for (const Case &c : cases) {
        // Without this, the delay_pools line of the next case would count as a repeated one and
        // log a different message.
        delayPoolsReset();
        std::string log = logOfLines(c.text);
        EXPECT_THAT(log, HasSubstr(c.message)) << c.text;
        EXPECT_EQ(dump(), "delay_pools 1\ndelay_class 1 0\n") << c.text;
    }
}

TEST_F(DelayPools, ASecondDelayPoolsLineStartsAfresh)
{
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "delay_initial_bucket_level 80\n"
          "delay_pools 2\ndelay_class 1 1\ndelay_access 1 allow all\ndelay_parameters 1 10/1000\n");
    // Two pool slots are counted, but buckets for one pool only: the second never got a class and
    // so has none.
    EXPECT_EQ(delayPoolsMemoryUsed(), 2 * DELAY_MEM_POOL_SLOT + DELAY_MEM_CLASS1);
    std::string log = logOfLines("delay_pools 1\n");
    EXPECT_THAT(log, HasSubstr("parse_delay_pool_count: multiple delay_pools lines, aborting all previous "
                               "delay_pools config"));
    // The initial level is cleared together with the pools, so the 80 given earlier is lost. A
    // level meant for the new pools has to follow the new delay_pools line.
    EXPECT_EQ(Config.Delay.initial, 0);
    EXPECT_EQ(dump(), "delay_pools 1\ndelay_class 1 0\n");
    EXPECT_EQ(delayPoolsMemoryUsed(), DELAY_MEM_POOL_SLOT);
    // a new class replaces the old buckets and rates
    lines("delay_class 1 3\ndelay_class 1 2\n");
    // Just the class 2 buckets are counted, so those of class 3 were given back when the class
    // changed.
    EXPECT_EQ(delayPoolsMemoryUsed(), DELAY_MEM_POOL_SLOT + DELAY_MEM_CLASS2);
    // A newly set class starts with unlimited rates until a delay_parameters line comes.
    EXPECT_EQ(Config.Delay.rates[0]->individual.restore_bps, -1);
}

TEST_F(DelayPoolsDeathTest, MalformedRatesAreFatal)
{
    // In turn: no maximum, no number, an incomplete second pair, and a rate beyond 32 bits. A
    // class 2 pool needs two full pairs, aggregate and individual.
    for (const char *rates : {"delay_parameters 1 64000", "delay_parameters 1 x/64000",
                              "delay_parameters 1 10/10 20", "delay_parameters 1 99999999999/10"}) {
        // The block runs in a child process, so the pool it sets up never appears here and each
        // round starts without pools.
        EXPECT_DEATH(
            {
                lines("delay_pools 1\ndelay_class 1 2\n");
                lines(rates);
            },
            "Bungled")
            << rates;
    }
}

TEST_F(DelayPools, ClientsTakeTheFirstPoolThatAllowsAndTheirSlots)
{
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "acl lan src 10.0.0.0/8\n"
          "acl office src 192.168.0.0/16\n"
          "acl nowhere src 172.16.0.0/12\n"
          "delay_pools 4\n"
          "delay_class 1 2\ndelay_access 1 allow lan\ndelay_access 1 deny all\n"
          "delay_parameters 1 -1/-1 400/800\n"
          "delay_class 2 3\ndelay_access 2 allow office\ndelay_access 2 deny all\n"
          "delay_parameters 2 -1/-1 -1/-1 100/100\n"
          // no class: its clients are not delayed
          "delay_access 3 allow nowhere\n"
          "delay_class 4 1\ndelay_access 4 allow all\ndelay_parameters 4 1000/1000\n");
    struct Case {
        const char *addr;
        DelayId expected;
    } cases[] = {
        {"10.0.0.7", id(0, 0)},            // first free host slot
        {"10.9.9.7", id(0, 0)},            // class 2 looks at the last octet only
        {"10.0.0.255", id(0, 255)},        // the map's end marker has its own slot
        {"10.0.0.9", id(0, 1)},
        {"10.0.0.7", id(0, 0)},            // found again
        {"192.168.5.9", id(1, 0 << 8 | 0)},
        {"192.168.6.9", id(1, 1 << 8 | 0)},
        {"192.168.5.10", id(1, 0 << 8 | 1)},
        {"192.168.255.9", id(1, 255 << 8 | 0)},
        {"192.168.255.255", id(1, 255 << 8 | 255)},
        {"192.168.6.255", id(1, 1 << 8 | 255)},
        {"172.16.0.1", 0},
        {"203.0.113.5", id(3, 0)},
        {"255.255.255.255", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(client(c.addr), c.expected) << c.addr;
    // each host and network slot starts at half its maximum when first used
    EXPECT_EQ(delayBucketLevel(id(0, 255), 'i'), 400);
    // Half of this pool's individual maximum of 100.
    EXPECT_EQ(delayBucketLevel(id(1, 1 << 8 | 255), 'i'), 50);
}

TEST_F(DelayPools, AClientWithoutPoolsOrAllOnesIsNotDelayed)
{
    EXPECT_EQ(client("10.0.0.1"), 0u);
    // This pool has no access rules at all, which matters for the last check of the test.
    lines("delay_pools 1\ndelay_class 1 1\n");
    std::string log = logOf([&] {
        int s77 = debugLevels[77];
        // Raised inside the captured call so that the warning is logged, and put back straight
        // after.
        debugLevels[77] = 2;
        EXPECT_EQ(client("255.255.255.255"), 0u);
        debugLevels[77] = s77;
    });
    EXPECT_THAT(log, HasSubstr("delayClient: WARNING: Called with 'allones' address, ignoring"));
    // an empty delay_access list takes everyone
    EXPECT_EQ(client("10.0.0.1"), id(0, 0));
}

TEST_F(DelayPools, BucketsDrainAndRefillOnTheClock)
{
    // aggregate unlimited, each host 400 bytes a second up to 800
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "delay_pools 1\ndelay_class 1 2\ndelay_access 1 allow all\n"
          "delay_parameters 1 -1/-1 400/800\n");
    // Host 1 starts at 400, which is half of 800, so the first step expects 400 without any
    // refill.
    const DelayId a = client("10.0.0.1");
    // Traced: 400 - 1000 = -600, one second adds 400 for -200, two more give 600, and five more
    // would give 2600 but stop at 800. A level may go below zero, and that debt has to be refilled
    // before the host may read more than the minimum again.
    struct Step {
        int seconds;   // clock advance before the step, refill run
        int consumed;  // bytes read then
        int level;     // host level afterwards
        int wanted;    // delayBytesWanted(a, 1, 32768)
    } steps[] = {
        {0, 0, 400, 400},
        {0, 1000, -600, 1},  // overdrawn: the gateways still read one byte
        {1, 0, -200, 1},
        {2, 0, 600, 600},
        {5, 0, 800, 800},    // capped at the maximum
        {0, 800, 0, 1},
        {0, 0, 0, 1},        // no refill within the same second
    };
    for (const Step &s : steps) {
        // With no seconds to add, the refill still runs on an unchanged clock. This shows that
        // repeated calls within one second add nothing.
        if (s.seconds)
            advance(s.seconds);
        else
            delayPoolsUpdate(nullptr);
        delayBytesConsumed(a, s.consumed);
        EXPECT_EQ(delayBucketLevel(a, 'i'), s.level) << "after " << s.seconds << "s, " << s.consumed;
        // The second argument is the least the caller will accept and the third the most. The
        // level decides in between, so an empty or overdrawn bucket answers 1 here.
        EXPECT_EQ(delayBytesWanted(a, 1, 32768), s.wanted);
    }
    // the unlimited aggregate is drawn down but never limits
    EXPECT_EQ(delayBucketLevel(a, 'a'), -1800);
    // With a minimum of 0 the same empty bucket answers 0, so the byte granted above comes from
    // the caller's minimum and not from the pool.
    EXPECT_EQ(delayBytesWanted(a, 0, 32768), 0);
}

TEST_F(DelayPools, EveryLimitingBucketOfAClass3IdCaps)
{
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "delay_initial_bucket_level 100\n"
          "delay_pools 1\ndelay_class 1 3\ndelay_access 1 allow all\n"
          // aggregate 10000, network 5000, individual 2000
          "delay_parameters 1 10000/10000 5000/5000 2000/2000\n");
    // The first two clients share network 1 and the third is in network 2, so a and b draw on the
    // same network bucket while all three share the aggregate.
    const DelayId a = client("10.1.1.1");
    const DelayId b = client("10.1.1.2");
    const DelayId c = client("10.1.2.1");
    // The smallest of the three levels wins: min(10000, 5000, 2000) = 2000.
    EXPECT_EQ(delayBytesWanted(a, 0, 32768), 2000);
    delayBytesConsumed(a, 2000);
    delayBytesConsumed(b, 2000);
    // a's host is empty; b keeps nothing either; the network has 1000 left
    EXPECT_EQ(delayBytesWanted(a, 0, 32768), 0);
    // Both reads were charged to the shared network bucket: 5000 - 2000 - 2000 = 1000.
    EXPECT_EQ(delayBucketLevel(b, 'n'), 1000);
    // The network of c is untouched and the aggregate still has 6000, so its own host bucket is
    // the limit.
    EXPECT_EQ(delayBytesWanted(c, 0, 32768), 2000);
    delayBytesConsumed(c, 2000);
    // the aggregate has 4000 left; another host of the first network gets
    // what the network has
    EXPECT_EQ(delayBytesWanted(client("10.1.1.3"), 0, 32768), 1000);
    // Three reads of 2000 from 10000. The new host had 2000 of its own and was held to the 1000
    // left in its network, because asking takes nothing out of a bucket.
    EXPECT_EQ(delayBucketLevel(c, 'a'), 4000);
    // a few maximum-sized refills later everything is full again, and a
    // maximum below the read size caps it
    advance(3);
    // Every bucket holds more than 1500 again, so the caller's own limit is the answer.
    EXPECT_EQ(delayBytesWanted(a, 0, 1500), 1500);
    EXPECT_EQ(delayBucketLevel(a, 'a'), 10000);
    EXPECT_EQ(delayBucketLevel(a, 'n'), 5000);
    EXPECT_EQ(delayBucketLevel(c, 'i'), 2000);
}

TEST_F(DelayPools, RefillsAreSixtyFourBitAndTheEventLivesWithThePools)
{
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "delay_initial_bucket_level 100\n"
          "delay_pools 1\ndelay_class 1 1\ndelay_access 1 allow all\n"
          "delay_parameters 1 2000000000/2100000000\n");
    // Reading the pool lines is enough to start the periodic refill; no test code queues it.
    EXPECT_TRUE(eventIsQueued(delayPoolsUpdate, nullptr));
    const DelayId a = client("10.0.0.1");
    EXPECT_EQ(delayBucketLevel(a, 'a'), 2100000000);
    // The reads take the level from 2100000000 to 100000000, then to -1900000000. The third would
    // reach -3900000000, which an int cannot hold, so it stops at INT_MIN.
    delayBytesConsumed(a, 2000000000);
    delayBytesConsumed(a, 2000000000);
    delayBytesConsumed(a, 2000000000);
    // drawn down without wrapping
    EXPECT_EQ(delayBucketLevel(a, 'a'), INT_MIN);
    // Ten seconds at 2000000000 is 20000000000 bytes, which must be added in 64 bits before the
    // result is cut to the maximum.
    advance(10);
    EXPECT_EQ(delayBucketLevel(a, 'a'), 2100000000);
    // a level above 100 percent of a large bucket stays within an int
    lines("delay_initial_bucket_level 200\ndelay_parameters 1 1/2100000000\n");
    // 200 percent of 2100000000 is 4200000000, so the level is held at INT_MAX. It also shows that
    // a delay_parameters line fills the buckets anew at once, and that the start level may lie
    // above the maximum.
    EXPECT_EQ(delayBucketLevel(a, 'a'), INT_MAX);
    // one chain, however often the pools are set up
    eventFreeMemory();
    // The queue was just emptied while pools exist, so this call queues the next run. The lines
    // after it set the pools up again and must not add a second event.
    delayPoolsUpdate(nullptr);
    lines("delay_pools 1\ndelay_class 1 1\n");
    int queued = 0;
    // Each pass deletes one event, so the number of passes is the number of events that were
    // queued.
    while (eventIsQueued(delayPoolsUpdate, nullptr)) {
        eventDelete(delayPoolsUpdate, nullptr);
        queued++;
    }
    EXPECT_EQ(queued, 1);
    delayPoolsReset();
    // Without pools the update does not queue itself again, which is how the chain ends.
    delayPoolsUpdate(nullptr);
    EXPECT_FALSE(eventIsQueued(delayPoolsUpdate, nullptr));
}

TEST_F(DelayPools, StaleIdsAreNotDelayed)
{
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "delay_initial_bucket_level 0\n"
          "delay_pools 2\ndelay_class 1 1\ndelay_access 1 allow all\ndelay_parameters 1 10/10\n"
          "delay_class 2 2\ndelay_parameters 2 10/10 10/10\n");
    // The buckets are empty, so a valid id gets just the minimum. This is the contrast to the full
    // 32768 that the stale ids get below.
    EXPECT_EQ(delayBytesWanted(id(0, 0), 1, 32768), 1);
    // In turn: a slot beyond the one of class 1, slots past the 256 of class 2, a pool just past
    // the end, one far past it, all bits set, and a value whose pool part is 0.
    for (DelayId stale : {id(0, 1), id(1, 256), id(1, 0xffff), id(2, 0), id(400, 0), (DelayId)0xffffffffu,
                          (DelayId)0x1234}) {
        EXPECT_EQ(delayBytesWanted(stale, 1, 32768), 32768) << std::hex << stale;
        delayBytesConsumed(stale, 5000);
    }
    // The bytes charged to the stale ids must not land in a real bucket, so both aggregates are
    // still at their starting 0.
    EXPECT_EQ(delayBucketLevel(id(0, 0), 'a'), 0);
    EXPECT_EQ(delayBucketLevel(id(1, 0), 'a'), 0);
}

namespace {

// Readers attached to a pending entry, with their owners' callback data.
struct Readers {
    // owners and sc run in parallel: the same index is one reader. A test that unregisters a
    // reader itself sets its sc entry to null, so that close() does not do it again.
    std::vector<void *> owners;
    StoreEntry *e = nullptr;
    std::vector<store_client *> sc;

    void open()
    {
        // No configuration file is read here, so the store settings get their values by hand
        // before storeInitialize: 8 << 20 is 8 MB and 4096 << 10 is 4 MB in bytes.
        Config.cache_mem = 8 << 20;
        Config.maximum_object_size = 4096 << 10;
        Config.store_avg_object_size = 13;
        Config.store_objects_per_bucket = 20;
        Config.memory_replacement_policy = nullptr;
        storeInitialize();
        e = storeCreateEntry("http://delay.test/", "http://delay.test/", null_request_flags, METHOD_GET);
    }
    store_client *add(DelayId d)
    {
        // The owner has to be callback data, because a reader counts only as long as its owner is
        // valid, and one test frees an owner to check that.
        void *owner = cbdataAllocate(CBDATA_generic_cbdata);
        owners.push_back(owner);
        store_client *c = storeClientAttach(e, owner);
        // The id is set through this call and not by writing the field, since the call also
        // registers it for the reset on a new configuration.
        delaySetStoreClientId(c, d);
        sc.push_back(c);
        return c;
    }
    void close()
    {
        // Order matters: readers leave the entry before their owners are freed, and the entry is
        // unlocked before the store's memory goes.
        for (size_t i = 0; i < sc.size(); i++) {
            if (sc[i])
                storeUnregister(sc[i], e, owners[i]);
            cbdataFree(owners[i]);
        }
        storeUnlockObject(e);
        storeFreeMemory();
    }
};

}  // namespace

TEST_F(DelayPools, ReadersDecideHowMuchTheServerReadTakes)
{
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "acl a src 10.0.0.1\nacl b src 10.0.0.2\n"
          "delay_pools 2\n"
          "delay_class 1 1\ndelay_access 1 allow a\ndelay_access 1 deny all\ndelay_parameters 1 100/100\n"
          "delay_class 2 1\ndelay_access 2 allow b\ndelay_access 2 deny all\ndelay_parameters 2 300/300\n");
    Readers r;
    r.open();
    // An entry without readers is not limited: the id is 0 and the whole amount asked for comes
    // back.
    EXPECT_EQ(delayMostWantingId(r.e->mem_obj), 0u);
    EXPECT_EQ(delayMemObjectBytesWanted(r.e->mem_obj, INT_MAX), INT_MAX);
    const DelayId da = client("10.0.0.1");
    const DelayId db = client("10.0.0.2");
    r.add(da);
    // Pool 1 holds 50 of its 100 bytes at the start and pool 2 holds 150 of 300, so the figures
    // tell which reader decided.
    EXPECT_EQ(delayMemObjectBytesWanted(r.e->mem_obj, INT_MAX), 50);
    r.add(db);
    // the reader allowed the most decides
    EXPECT_EQ(delayMostWantingId(r.e->mem_obj), db);
    EXPECT_EQ(delayMemObjectBytesWanted(r.e->mem_obj, INT_MAX), 150);
    // a reader whose owner is gone does not count
    cbdataFree(r.owners[1]);
    // A new owner takes the freed one's place in the vector, so that close() has something valid
    // to free. The reader itself still points to the old one.
    r.owners[1] = cbdataAllocate(CBDATA_generic_cbdata);
    EXPECT_EQ(delayMostWantingId(r.e->mem_obj), da);
    // The owner is passed as null because the one this reader was attached with no longer exists.
    storeUnregister(r.sc[1], r.e, nullptr);
    r.sc[1] = nullptr;
    // with the pools gone, a reader still holding its id is not held back
    const int pools = Config.Delay.pools;
    // Just the count is changed, while the buckets and the readers' ids stay. Once it is put back,
    // the first reader must be found again with its old id.
    Config.Delay.pools = 0;
    EXPECT_EQ(delayMemObjectBytesWanted(r.e->mem_obj, INT_MAX), INT_MAX);
    EXPECT_EQ(delayMostWantingId(r.e->mem_obj), 0u);
    Config.Delay.pools = pools;
    EXPECT_EQ(delayMostWantingId(r.e->mem_obj), da);
    // an undelayed reader lets everything through
    r.add(0);
    // The most generous reader decides, and one with id 0 has no limit, so the limited one no
    // longer matters.
    EXPECT_EQ(delayMemObjectBytesWanted(r.e->mem_obj, INT_MAX), INT_MAX);
    EXPECT_EQ(delayMostWantingId(r.e->mem_obj), 0u);
    r.close();
}

TEST_F(DelayPools, ForwardingDefersReadsByWhatTheReadersMayHave)
{
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "delay_initial_bucket_level 100\n"
          "delay_pools 1\ndelay_class 1 1\ndelay_access 1 allow all\ndelay_parameters 1 1000/1000\n");
    Readers r;
    r.open();
    const int fd = 7;
    // The descriptor table is shared by the whole process, so the entry is saved and restored.
    // Type and handle are needed because the no-delay set takes sockets and goes by their handle.
    velko_fde saved = fd_table[fd];
    fd_table[fd].type = FD_SOCKET;
    fd_table[fd].handle = 77;
    const DelayId d = client("10.0.0.1");
    r.add(d);
    // The three answers are -1 for a read that may go on within a limit, 1 for one that must wait,
    // and 0 for one the pools do not hold back. At a start level of 100 percent the bucket has its
    // full 1000 bytes here.
    EXPECT_EQ(fwdShouldDeferRead(fd, r.e), -1);  // limited
    delayBytesConsumed(d, 1000);
    EXPECT_EQ(fwdShouldDeferRead(fd, r.e), 1);   // nothing left: wait
    // no fd (a direct call of the store): the pools do not apply
    EXPECT_EQ(fwdShouldDeferRead(-1, r.e), 0);
    // The bucket is still empty, so the 0 comes from the mark alone. Once it is removed, the
    // refill of 1000 brings the answer back to -1.
    delayMarkNoDelay(fd);
    EXPECT_EQ(fwdShouldDeferRead(fd, r.e), 0);
    delayUnmarkNoDelay(fd);
    advance(1);
    EXPECT_EQ(fwdShouldDeferRead(fd, r.e), -1);
    r.add(0);
    // A reader without a pool lifts the limit for the entry as a whole.
    EXPECT_EQ(fwdShouldDeferRead(fd, r.e), 0);
    fd_table[fd] = saved;
    r.close();
}

TEST_F(DelayPools, ANewConfigurationResetsEveryRegisteredId)
{
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "delay_pools 1\ndelay_class 1 2\ndelay_access 1 allow all\ndelay_parameters 1 10/10 10/10\n");
    Readers r;
    r.open();
    store_client *a = r.add(client("10.0.0.1"));
    store_client *b = r.add(client("10.0.0.2"));
    r.add(0);  // not delayed: nothing to register
    // Three readers were added, but the one with id 0 takes no place in the registry.
    EXPECT_EQ(delayRegisteredCount(), 2);
    // a second id replaces the first registration
    delaySetStoreClientId(a, client("10.0.0.3"));
    EXPECT_EQ(delayRegisteredCount(), 2);
    // The registry keeps the address of the variable, not its value, so that a reset can write to
    // it. The variable has to stay alive until it is unregistered or reset.
    DelayId tunnel = client("10.0.0.4");
    delayRegisterStoreClient(&tunnel);
    EXPECT_EQ(delayRegisteredCount(), 3);
    // One pool slot, the class 2 buckets, and one link for each of the three registered ids.
    EXPECT_EQ(delayPoolsMemoryUsed(), DELAY_MEM_POOL_SLOT + DELAY_MEM_CLASS2 + 3 * DELAY_MEM_LINK);
    // Leaving the store also drops the reader's registration, so no link is left pointing into a
    // reader that is gone.
    storeUnregister(b, r.e, r.owners[1]);
    r.sc[1] = nullptr;
    EXPECT_EQ(delayRegisteredCount(), 2);

    // what a reconfiguration does: free, then read the new pools
    free_delay_pool_count(&Config.Delay);
    lines("delay_pools 1\ndelay_class 1 1\n");
    // An old id would name a pool and slot of the new layout, where it could draw on another
    // client's bucket. So the fields are set to 0 in place, for store readers and for the
    // separately registered id alike.
    EXPECT_EQ(a->delay_id, 0u);
    EXPECT_EQ(tunnel, 0u);
    EXPECT_EQ(delayRegisteredCount(), 0);
    EXPECT_EQ(delayPoolsMemoryUsed(), DELAY_MEM_POOL_SLOT + DELAY_MEM_CLASS1);
    // unregistering a reset field is harmless
    delayUnregisterStoreClient(&tunnel);
    r.close();
}

TEST_F(DelayPools, TheNoDelaySetHoldsSocketsOnly)
{
    // The limit applies to the socket handle and not to the descriptor, which is why small
    // descriptors carry large handles here. Files and pipes are never entered.
    struct Case {
        int fd;
        int type;
        int handle;
        int entered;
    } cases[] = {
        {5, FD_SOCKET, 40, 1},
        {6, FD_SOCKET, 2559, 1},
        {7, FD_FILE, 41, 0},
        {8, FD_PIPE, 42, 0},
        // the bit mask of the TCPIP16 build ends at socket 2559
        {9, FD_SOCKET, 2560, VELKO_SOCKSET_MASK ? 0 : 1},
        {10, FD_SOCKET, 70000, VELKO_SOCKSET_MASK ? 0 : 1},
    };
    // All entries are changed before the first mark and put back at the end, because the table is
    // shared with other tests.
    std::vector<velko_fde> saved;
    for (const Case &c : cases) {
        saved.push_back(fd_table[c.fd]);
        fd_table[c.fd].type = c.type;
        fd_table[c.fd].handle = c.handle;
    }
    for (const Case &c : cases) {
        // Each descriptor is marked twice on purpose: the second mark must not leave a copy that
        // survives a single removal.
        delayMarkNoDelay(c.fd);
        delayMarkNoDelay(c.fd);
    }
    for (const Case &c : cases)
        EXPECT_EQ(delayIsNoDelay(c.fd), c.entered) << c.handle;
    // removing one keeps the others (the counted array shifts them down)
    delayUnmarkNoDelay(5);
    // Descriptor 5 was entered first, so in an array all the later ones move. The next two checks
    // look at the neighbour and at the last one.
    EXPECT_EQ(delayIsNoDelay(5), 0);
    EXPECT_EQ(delayIsNoDelay(6), 1);
    EXPECT_EQ(delayIsNoDelay(10), cases[5].entered);
    // marked twice, removed once: gone
    delayUnmarkNoDelay(6);
    EXPECT_EQ(delayIsNoDelay(6), 0);
    // Descriptors outside the table, on either side, answer "not in the set".
    EXPECT_EQ(delayIsNoDelay(-1), 0);
    EXPECT_EQ(delayIsNoDelay(fd_table.size + 1), 0);
    for (size_t i = 0; i < saved.size(); i++)
        fd_table[cases[i].fd] = saved[i];
}

#if !VELKO_SOCKSET_MASK
TEST_F(DelayPools, TheCountedNoDelaySetHoldsAtMost8192Sockets)
{
    velko_fde saved = fd_table[5];
    fd_table[5].type = FD_SOCKET;
    // The same descriptor is reused with a new handle each time, since the set goes by handle.
    // That gives 8193 different sockets without needing as many table entries.
    for (int s = 0; s < 8193; s++) {
        fd_table[5].handle = 100000 + s;
        delayMarkNoDelay(5);
    }
    // Index 8191 is the 8192nd socket and the last that fits. The one after it finds the set full
    // and is left out without an error.
    fd_table[5].handle = 100000 + 8191;
    EXPECT_EQ(delayIsNoDelay(5), 1);
    fd_table[5].handle = 100000 + 8192;
    EXPECT_EQ(delayIsNoDelay(5), 0);
    fd_table[5] = saved;
}
#endif

TEST_F(DelayPools, ThePageShowsEveryPoolAndItsLevels)
{
    // One pool for each state the page can show: no limit, in use, never used, and without a
    // class. Pool 1 denies everyone, so both clients fall through to pool 2.
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "acl first src 10.0.0.0/24\n"
          "delay_pools 4\n"
          "delay_class 1 1\ndelay_access 1 deny all\ndelay_parameters 1 -1/-1\n"
          "delay_class 2 2\ndelay_access 2 allow first\ndelay_parameters 2 1000/2000 40/80\n"
          "delay_class 3 3\ndelay_parameters 3 -1/-1 10/20 30/60\n");
    client("10.0.0.9");
    client("10.0.0.255");
    // Hosts are listed as last octet and level, and just those seen so far: 9 and 255 at 40, half
    // of 80. Nothing was read, so the aggregate stands at half of 2000. Pool 3 has had no client
    // yet and shows its rates without levels.
    EXPECT_EQ(page(), "Delay pools configured: 4\n\n"
                      "Pool: 1\n\tClass: 1\n\n"
                      "\tAggregate:\n\t\tDisabled.\n\n"
                      "Pool: 2\n\tClass: 2\n\n"
                      "\tAggregate:\n\t\tMax: 2000\n\t\tRestore: 1000\n\t\tCurrent: 1000\n\n"
                      "\tIndividual:\n\t\tMax: 80\n\t\tRate: 40\n\t\tCurrent: 9:40 255:40 \n\n"
                      "Pool: 3\n\tClass: 3\n\n"
                      "\tAggregate:\n\t\tDisabled.\n\n"
                      "\tNetwork:\n\t\tMax: 20\n\t\tRate: 10\n\t\tCurrent: Not used yet.\n\n"
                      "\tIndividual:\n\t\tMax: 60\n\t\tRate: 30\n"
                      "\t\tCurrent [All networks]: Not used yet.\n\n"
                      "Pool: 4\n\tClass: 0\n\n\tMisconfigured pool.\n\n"
                      "Memory Used: 330320 bytes\n");
    // class 3 with hosts in two networks, network 255 last
    lines("delay_access 3 allow all\n");
    // The first rule of pool 2 covers 10.0.0.x, so these three go on to pool 3. They come in the
    // opposite order to the page: network 255 and host 255 have the last slot, so they are printed
    // last although they were used first.
    client("10.0.255.1");
    client("10.0.4.255");
    client("10.0.4.2");
    std::string text = page();
    // Network levels are half of 20 and host levels half of 60. The hosts are listed under their
    // own network, because the same last octet in two networks means two buckets.
    EXPECT_THAT(text, HasSubstr("\t\tCurrent: 4:10 255:10 \n\n"));
    EXPECT_THAT(text, HasSubstr("\t\tCurrent [Network 4]: 2:30 255:30 \n"
                                "\t\tCurrent [Network 255]: 1:30 \n\n"));
}
