// The counters over a fixed clock: snapshots every minute, ratios and rates
// as differences between two snapshots, medians of service times, and the
// pages that print them.
#include "http/stat.h"

#include "config/cache_cf.h"
#include "core/codecs.h"
#include "core/cbdata.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/cache_manager.h"
#include "store/stmem.h"
#include "store/store.h"

#include "tests/unit/manager_page.h"

#include <gtest/gtest.h>

namespace {

// Snapshot times are checked as offsets from this start, so no test depends on the real clock.
const time_t T0 = 1700000000;

// Sets up once what all tests share. The counters and snapshot rings are set up anew for each test
// by StatClock.
struct Env : testing::Environment {
    void SetUp() override
    {
        memInit();
        cbdataInit();
        httpHeaderModuleInit();
        httpReplyModuleInit();
    }
};
const testing::Environment *const env = testing::AddGlobalTestEnvironment(new Env);

// Gives each test fresh counters at a clock standing at T0. Time moves only when a test calls
// minute() or setClock().
struct StatClock : testing::Test {
    void SetUp() override
    {
        // The clock comes first because statInit stamps the empty ring sets with the current time.
        setClock(T0);
        Config.high_response_time_warning = 0;
        Config.high_page_fault_warning = 0;
        statInit();
    }
    void TearDown() override
    {
        statFreeMemory();
        // Empties the event queue, which still holds the tick that statInit scheduled.
        eventFreeMemory();
    }
    // The current time is kept in several globals of different types. They have to move together,
    // or code reading one would disagree with code reading another. Zero microseconds keep the
    // intervals whole.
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
        // The clock moves before the tick, so the snapshot of tick k is stamped T0 + 60k. The tick
        // is called directly and does not wait for the event queue.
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

    // One hit in four requests is 25%. After a single tick both the 5 and the 60 minute window
    // reach back to a zero set, so they agree.
    statCounter.client_http.requests += 4;
    statCounter.client_http.hits += 1;
    minute();
    EXPECT_DOUBLE_EQ(statHitRatio(5), 25.0);
    EXPECT_DOUBLE_EQ(statHitRatio(60), 25.0);
    EXPECT_EQ(statRecentClientRequests(), 4u);
}

TEST_F(StatClock, RatiosAreDifferencesBetweenSnapshots)
{
    // These counts are in place before the first tick, so the first five snapshots all hold 100
    // requests and 90 hits.
    statCounter.client_http.requests = 100;
    statCounter.client_http.hits = 90;
    for (int i = 0; i < 5; i++)
        minute();
    // the last minute alone: 10 requests, 2 hits, one from memory, one from disk
    statCounter.client_http.requests += 10;
    // The last minute has 2 hits in 10 requests, 20%. The memory and disk ratios are shares of the
    // hits, not of the requests, so one of two gives 50%.
    statCounter.client_http.hits += 2;
    statCounter.client_http.mem_hits += 1;
    statCounter.client_http.disk_hits += 1;
    minute();
    EXPECT_DOUBLE_EQ(statHitRatio(1), 20.0);
    EXPECT_DOUBLE_EQ(statMemoryHitRatio(1), 50.0);
    EXPECT_DOUBLE_EQ(statDiskHitRatio(1), 50.0);
    // five minutes back: the 100 requests of the start are older still
    EXPECT_DOUBLE_EQ(statHitRatio(5), 20.0);
    // Six minutes back is the zero set of the start, so the whole count of 92 hits in 110 requests
    // comes in.
    EXPECT_DOUBLE_EQ(statHitRatio(6), 92.0 / 110.0 * 100.0);
}

TEST_F(StatClock, ByteHitRatioGoesNegativeWhenMoreIsFetchedThanDelivered)
{
    // The ratio is (out - in) / out in percent: 100 KB delivered and 150 KB fetched give -50. With
    // nothing delivered it is 0 and no division takes place.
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
        // The counters keep growing from case to case. Each case gets its own minute, and a window
        // of 1 sees only what that minute added. kbCounterAdd takes bytes, hence the factor 1024.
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
    // Changes the live counters after the snapshot. The snapshot must not follow them.
    statCounter.client_http.requests = 9;
    statHistTally(&statCounter.client_http.all_svc_time, 100);
    EXPECT_EQ(statMinuteSet(0)->client_http.requests, 7u);
    // Adding up all the bins makes it unimportant which bin 100 falls into. A bin array shared
    // with the live counter would give 2 here.
    const StatHist &h = statMinuteSet(0)->client_http.all_svc_time;
    int tallied = 0;
    for (int i = 0; i < h.capacity; i++)
        tallied += h.bins[i];
    EXPECT_EQ(tallied, 1) << "the snapshot's histogram is its own";
    // Index 0 is the newest snapshot, and index 1 is still the zero set stamped at the start.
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
    // A median is read from histogram bins and is only as exact as a bin is wide, hence the 15%
    // margin.
    EXPECT_NEAR(http, 200.0, 200.0 * 0.15) << "the window holds only the 200 ms requests";
    EXPECT_NEAR(get_median_val(1, MEDIAN_DNS), 30.0, 30.0 * 0.15);
    EXPECT_DOUBLE_EQ(get_median_val(1, MEDIAN_MISS), 0.0) << "nothing tallied, no median";
    // Two minutes hold 100 slow and 50 fast requests, so the middle one of the 150 is slow.
    EXPECT_GT(get_median_val(2, MEDIAN_HTTP), 1000.0) << "two minutes take in the slow ones";
    // an interval beyond the ring is capped, not read past its end
    EXPECT_DOUBLE_EQ(get_median_val(500, MEDIAN_HTTP), get_median_val(60, MEDIAN_HTTP));
}

TEST_F(StatClock, TheHourRingTakesItsFirstSnapshotAtTheSixtiethTick)
{
    // One request is added before each tick, so a snapshot's request count is also the number of
    // its tick.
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
    // The newest snapshot is now that of tick 70, so 60 back is tick 10, which had counted 10
    // requests.
    EXPECT_EQ(statMinuteSet(60)->client_http.requests, 10u);
}

TEST_F(StatClock, TheTickRunsEveryMinuteFromTheEventQueue)
{
    // The first run was queued by statInit in SetUp.
    EXPECT_TRUE(eventIsQueued(statAvgTick, nullptr));
    minute();
    EXPECT_TRUE(eventIsQueued(statAvgTick, nullptr)) << "it schedules its next run";
}

TEST(StatReads, ReadSizesFallIntoPowerOfTwoBuckets)
{
    // The bucket is the base-2 logarithm of the length, rounded up: 1024 falls into 10 and 1025
    // into 11. The last bucket, 15, also takes what is larger, so 65536 lands there instead of in
    // 16.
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

// ---------------------------------------------------------------------------
// The pages

struct StatPages : StatClock {
    void SetUp() override
    {
        // The base comes first, so the clock and the counters are ready before the store starts.
        StatClock::SetUp();
        Config.cache_mem = 8 << 20;
        Config.maximum_object_size = 4096 << 10;
        Config.memory_replacement_policy = nullptr;
        storeInitialize();
        // Takes the late release out of the event queue and marks no directory as being rebuilt,
        // so the pages are printed over an idle store.
        eventDelete(storeLateRelease, nullptr);
        store_dirs_rebuilding = 0;
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the store goes before the counters and the event queue.
        storeFreeMemory();
        StatClock::TearDown();
    }
    static std::string page(const char *action) { return managerPageText(action); }
};

TEST_F(StatPages, HistogramsPrintEveryTitleAndTheFilledBins)
{
    statHistTally(&statCounter.client_http.all_svc_time, 0);
    statHistTally(&statCounter.client_http.all_svc_time, 0);
    statHistTally(&statCounter.client_http.all_svc_time, 250);
    statHistTally(&statCounter.select_fds_hist, 3);
    const std::string text = page("histograms");

    // each filled bin: index, left border, count, count per unit of width
    const StatHist &h = statCounter.client_http.all_svc_time;
    // The bin and its borders come from the histogram's own functions, so the expected text
    // follows from them and no bin layout is written down here.
    const int b = statHistBin(&h, 250);
    // Bin 0 already holds the two zeros. If 250 fell there too, the two expected lines would
    // describe the same bin.
    ASSERT_GT(b, 0);
    char bin_filled[96];
    // The right border of a bin is the left border of the next. The last printed column is the
    // count divided by this width.
    const double left = statHistVal(&h, b), width = statHistVal(&h, b + 1) - left;
    snprintf(bin_filled, sizeof(bin_filled), "\t%3d/%f\t1\t%f\n", b, left, 1 / width);
    char bin0[96];
    // Bin 0 starts at 0, so the left border of bin 1 is also its width.
    snprintf(bin0, sizeof(bin0), "\t  0/0.000000\t2\t%f\n", 2 / statHistVal(&h, 1));

    const StatHist &fds = statCounter.select_fds_hist;
    const int fb = statHistBin(&fds, 3);
    char bin_fds[96];
    snprintf(bin_fds, sizeof(bin_fds), "\t%3d/%f\t1\t%f\n", fb, statHistVal(&fds, fb),
             1 / (statHistVal(&fds, fb + 1) - statHistVal(&fds, fb)));
    // The whole page is compared, which also fixes the order of the histograms and shows that an
    // empty one prints its title alone.
    const std::string expected = std::string("client_http.all_svc_time histogram:\n") + bin0 + bin_filled +
                                 "client_http.miss_svc_time histogram:\n"
                                 "client_http.nm_svc_time histogram:\n"
                                 "client_http.nh_svc_time histogram:\n"
                                 "client_http.hit_svc_time histogram:\n"
                                 "icp.query_svc_time histogram:\n"
                                 "icp.reply_svc_time histogram:\n"
                                 "dns.svc_time histogram:\n"
                                 "select_fds_hist histogram:\n" + bin_fds;
    EXPECT_EQ(text, expected);
}

TEST_F(StatPages, AveragesWithinTheFirstMinuteAreZero)
{
    // No tick has run, so both ends of the sample are zero sets of the same time. The 30 requests
    // are not in any snapshot yet, and the zero interval must give zero rates.
    statCounter.client_http.requests = 30;
    const std::string text = page("5min");
    char start[64];
    snprintf(start, sizeof(start), "sample_start_time = %d.0 (%s)\n", (int)T0, rfc1123DateString(T0));
    // A search with rfind from position 0 can match only at the start of the text, so this tests
    // for a prefix.
    EXPECT_EQ(text.rfind(start, 0), 0u) << text;
    EXPECT_NE(text.find("client_http.requests = 0.000000/sec\n"), std::string::npos);
    EXPECT_NE(text.find("average_select_fd_period = 0.000000/fd\n"), std::string::npos);
    EXPECT_NE(text.find("wall_time = 0.000000 seconds\ncpu_usage = 0.000000%\n"), std::string::npos);
}

TEST_F(StatPages, AveragesAreRatesBetweenSnapshots)
{
    // Five ticks make a window of 300 seconds back to the zero set. Requests are 60 / 300 = 0.2
    // per second, kilobytes 150 / 300 = 0.5, and the select period is 2.5 s / 500 = 0.005. The
    // server.all counter is not derived from server.http, so it stays 0.
    for (int i = 0; i < 5; i++) {
        statCounter.client_http.requests += 12;
        kbCounterAdd(&statCounter.client_http.kbytes_out, 30 * 1024);
        statCounter.server.http.requests += 6;
        statCounter.select_fds += 100;
        statCounter.select_time += 0.5;
        minute();
    }
    const std::string text = page("5min");
    for (const char *line : {"client_http.requests = 0.200000/sec\n", "client_http.kbytes_out = 0.500000/sec\n",
                             "server.http.requests = 0.100000/sec\n", "server.all.requests = 0.000000/sec\n",
                             "select_fds = 1.666667/sec\n", "average_select_fd_period = 0.005000/fd\n",
                             "wall_time = 300.000000 seconds\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST_F(StatPages, UtilizationRightAfterStartHasNoValuesYet)
{
    const std::string text = page("utilization");
    const std::string none = "(no values recorded yet)\n\n";
    EXPECT_EQ(text.rfind("Cache Utilisation:\n\nLast 5 minutes:\n" + none + "Last 15 minutes:\n" + none +
                             "Last hour:\n" + none + "Last 8 hours:\n" + none + "Last day:\n" + none +
                             "Last 3 days:\n" + none + "Totals since cache startup:\nsample_time = ",
                         0),
              0u)
        << text;
    // Five ticks fill the shortest window only. The 15 minute one still has no values.
    for (int i = 0; i < 5; i++)
        minute();
    const std::string later = page("utilization");
    EXPECT_NE(later.find("Last 5 minutes:\nsample_start_time = "), std::string::npos);
    EXPECT_NE(later.find("Last 15 minutes:\n" + none), std::string::npos);
}

TEST_F(StatPages, CountersPrintWholeKilobytes)
{
    statCounter.client_http.requests = 3000000000ull;  // past 2^31
    // Kilobytes are rounded down: 2047 bytes print as 1.
    kbCounterAdd(&statCounter.client_http.kbytes_in, 2047);
    kbCounterAdd(&statCounter.server.ftp.kbytes_out, 5 * 1024);
    const std::string text = page("counters");
    for (const char *line : {"client_http.requests = 3000000000\n", "client_http.kbytes_in = 1\n",
                             "server.ftp.kbytes_out = 5\n", "server.other.errors = 0\n", "aborted_requests = 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST_F(StatPages, InfoShowsDaysAfterTwoDaysAndNoLoopAverageWithoutLoops)
{
    // Exactly two days, 172800 seconds, is still printed in seconds; days appear only above that.
    // The last case drops its 30 odd seconds.
    struct Case {
        long uptime;
        const char *line;
    } cases[] = {
        {100, "\tUP Time:\t100.000 seconds\n"},
        {172800, "\tUP Time:\t172800.000 seconds\n"},
        {3 * 86400 + 5 * 3600 + 7 * 60 + 30, "\tUP Time:\t3 days 5 h 7 m\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uptime);
        // The uptime is made by moving the start time back, so the clock and the snapshots stay
        // where they are.
        velko_starttime.tv_sec = current_time.tv_sec - c.uptime;
        velko_starttime.tv_usec = 0;
        const std::string text = page("info");
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_NE(text.find("\tSelect loop called: 0 times, 0.000 ms avg\n"), std::string::npos);
        EXPECT_EQ(text.rfind("Velko Object Cache: Version ", 0), 0u);
    }
}

TEST_F(StatPages, IoPagePercentsOfEachProtocol)
{
    // Of four reads, the single ones of 1 and 32768 bytes make 25% each and the two of 3000 bytes
    // make 50%. A range includes its upper end, so 32768 belongs to 16385-32768.
    statCountRead(&IOStats.Http, 1);
    statCountRead(&IOStats.Http, 3000);
    statCountRead(&IOStats.Http, 3000);
    statCountRead(&IOStats.Http, 32768);
    const std::string text = page("io");
    EXPECT_EQ(text.rfind("HTTP I/O\nnumber of reads: 4\nRead Histogram:\n    1-    1:         1 25%\n", 0), 0u)
        << text;
    EXPECT_NE(text.find(" 2049- 4096:         2 50%\n"), std::string::npos);
    EXPECT_NE(text.find("16385-32768:         1 25%\n\nFTP I/O\nnumber of reads: 0\n"), std::string::npos);
    // A protocol without reads prints 0% in its lines and must not divide by its zero total.
    EXPECT_NE(text.find("\nWAIS I/O\nnumber of reads: 0\nRead Histogram:\n    1-    1:         0  0%\n"),
              std::string::npos);
}

}  // namespace
