// The counters over a fixed clock: snapshots every minute, ratios and rates
// as differences between two snapshots, medians of service times.
#include "http/stat.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/event.h"
#include "core/mem.h"
#include "core/tools.h"

#include <gtest/gtest.h>

namespace {

const time_t T0 = 1700000000;

struct Env : testing::Environment {
    void SetUp() override
    {
        memInit();
        cbdataInit();
    }
};
const testing::Environment *const env = testing::AddGlobalTestEnvironment(new Env);

struct StatClock : testing::Test {
    void SetUp() override
    {
        setClock(T0);
        Config.high_response_time_warning = 0;
        Config.high_page_fault_warning = 0;
        statInit();
    }
    void TearDown() override
    {
        statFreeMemory();
        eventFreeMemory();
    }
    static void setClock(time_t t)
    {
        current_time.tv_sec = t;
        current_time.tv_usec = 0;
        velko_curtime = t;
        current_dtime = (double)t;
    }
    // One minute passes and the tick takes its snapshot.
    static void minute()
    {
        setClock(current_time.tv_sec + 60);
        statAvgTick(nullptr);
    }
};

TEST_F(StatClock, RatiosRightAfterStartCoverTheTimeSinceStart)
{
    // no tick yet: every ring set is a zero set stamped with the start time
    EXPECT_EQ(statMinuteTicks(), 0);
    EXPECT_EQ(statMinuteSet(5)->timestamp.tv_sec, T0);
    EXPECT_EQ(statMinuteSet(5)->client_http.requests, 0u);
    for (auto ratio : {statHitRatio, statMemoryHitRatio, statDiskHitRatio, statBytesHitRatio, statCpuPercent})
        EXPECT_DOUBLE_EQ(ratio(5), 0.0) << "no requests: 0, not a division error";

    statCounter.client_http.requests += 4;
    statCounter.client_http.hits += 1;
    minute();
    EXPECT_DOUBLE_EQ(statHitRatio(5), 25.0);
    EXPECT_DOUBLE_EQ(statHitRatio(60), 25.0);
    EXPECT_EQ(statRecentClientRequests(), 4u);
}

TEST_F(StatClock, RatiosAreDifferencesBetweenSnapshots)
{
    statCounter.client_http.requests = 100;
    statCounter.client_http.hits = 90;
    for (int i = 0; i < 5; i++)
        minute();
    // the last minute alone: 10 requests, 2 hits, one from memory, one from disk
    statCounter.client_http.requests += 10;
    statCounter.client_http.hits += 2;
    statCounter.client_http.mem_hits += 1;
    statCounter.client_http.disk_hits += 1;
    minute();
    EXPECT_DOUBLE_EQ(statHitRatio(1), 20.0);
    EXPECT_DOUBLE_EQ(statMemoryHitRatio(1), 50.0);
    EXPECT_DOUBLE_EQ(statDiskHitRatio(1), 50.0);
    // five minutes back: the 100 requests of the start are older still
    EXPECT_DOUBLE_EQ(statHitRatio(5), 20.0);
    EXPECT_DOUBLE_EQ(statHitRatio(6), 92.0 / 110.0 * 100.0);
}

TEST_F(StatClock, ByteHitRatioGoesNegativeWhenMoreIsFetchedThanDelivered)
{
    struct Case {
        size_t out_kb, in_kb;
        double ratio;
    } cases[] = {
        {100, 25, 75.0},
        {100, 100, 0.0},
        {100, 150, -50.0},
        {0, 10, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out_kb);
        kbCounterAdd(&statCounter.client_http.kbytes_out, c.out_kb * 1024);
        kbCounterAdd(&statCounter.server.all.kbytes_in, c.in_kb * 1024);
        minute();
        EXPECT_DOUBLE_EQ(statBytesHitRatio(1), c.ratio);
    }
}

TEST_F(StatClock, SnapshotsAreValueCopies)
{
    statCounter.client_http.requests = 7;
    statHistTally(&statCounter.client_http.all_svc_time, 100);
    minute();
    statCounter.client_http.requests = 9;
    statHistTally(&statCounter.client_http.all_svc_time, 100);
    EXPECT_EQ(statMinuteSet(0)->client_http.requests, 7u);
    const StatHist &h = statMinuteSet(0)->client_http.all_svc_time;
    int tallied = 0;
    for (int i = 0; i < h.capacity; i++)
        tallied += h.bins[i];
    EXPECT_EQ(tallied, 1) << "the snapshot's histogram is its own";
    EXPECT_EQ(statMinuteSet(0)->timestamp.tv_sec, T0 + 60);
    EXPECT_EQ(statMinuteSet(1)->timestamp.tv_sec, T0);
}

TEST_F(StatClock, MedianServiceTimeOfTheLastMinutes)
{
    // old traffic, slow, before the window
    for (int i = 0; i < 100; i++)
        statHistTally(&statCounter.client_http.all_svc_time, 5000);
    minute();
    for (int i = 0; i < 50; i++) {
        statHistTally(&statCounter.client_http.all_svc_time, 200);
        statHistTally(&statCounter.dns.svc_time, 30);
    }
    minute();
    const double http = get_median_val(1, MEDIAN_HTTP);
    EXPECT_NEAR(http, 200.0, 200.0 * 0.15) << "the window holds only the 200 ms requests";
    EXPECT_NEAR(get_median_val(1, MEDIAN_DNS), 30.0, 30.0 * 0.15);
    EXPECT_DOUBLE_EQ(get_median_val(1, MEDIAN_MISS), 0.0) << "nothing tallied, no median";
    EXPECT_GT(get_median_val(2, MEDIAN_HTTP), 1000.0) << "two minutes take in the slow ones";
    // an interval beyond the ring is capped, not read past its end
    EXPECT_DOUBLE_EQ(get_median_val(500, MEDIAN_HTTP), get_median_val(60, MEDIAN_HTTP));
}

TEST_F(StatClock, TheHourRingTakesItsFirstSnapshotAtTheSixtiethTick)
{
    for (int i = 0; i < 59; i++) {
        statCounter.client_http.requests++;
        minute();
    }
    EXPECT_EQ(statHourSnapshots(), 0);
    statCounter.client_http.requests++;
    minute();
    EXPECT_EQ(statMinuteTicks(), 60);
    EXPECT_EQ(statHourSnapshots(), 1);
    EXPECT_EQ(statHourSet(0)->client_http.requests, 60u);
    EXPECT_EQ(statHourSet(0)->timestamp.tv_sec, T0 + 3600);
    // the oldest minute snapshot keeps falling off the end of the ring
    for (int i = 0; i < 10; i++)
        minute();
    EXPECT_EQ(statMinuteSet(60)->client_http.requests, 10u);
}

TEST_F(StatClock, TheTickRunsEveryMinuteFromTheEventQueue)
{
    EXPECT_TRUE(eventIsQueued(statAvgTick, nullptr));
    minute();
    EXPECT_TRUE(eventIsQueued(statAvgTick, nullptr)) << "it schedules its next run";
}

TEST(StatReads, ReadSizesFallIntoPowerOfTwoBuckets)
{
    struct Case {
        int len, bucket;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1024, 10}, {1025, 11}, {32768, 15}, {65536, 15}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        IoReadStats s = {};
        statCountRead(&s, c.len);
        EXPECT_EQ(s.reads, 1u);
        EXPECT_EQ(s.read_hist[c.bucket], 1u);
    }
}

}  // namespace
