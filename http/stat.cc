// The statistics counters: the current set every module counts into, the
// minute and hour rings of snapshots, and the ratios, rates and medians
// taken as differences between two snapshots.
#include "http/stat.h"

#include "config/cache_cf.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/tools.h"
#include "core/util.h"

#include <cstddef>
#include <cstring>

// Seconds between two minute snapshots; 60 of them make an hour snapshot.
#define COUNT_INTERVAL 60

StatCounterSet statCounter;
IoStatsRecord IOStats;

static StatCounterSet CountHist[N_COUNT_HIST];
static StatCounterSet CountHourHist[N_COUNT_HOUR_HIST];
static int NCountHist = 0;
static int NCountHourHist = 0;

static void statCountersInit(StatCounterSet *C);
static void statCountersInitSpecial(StatCounterSet *C);
static void statCountersClean(StatCounterSet *C);
static void statCountersCopy(StatCounterSet *dest, const StatCounterSet *orig);
static void statUsageInto(StatCounterSet *C);
static void statSetsInit(void);

// ---------------------------------------------------------------------------
// Sets

// The histograms of a set and their layouts: service times logarithmic
// (3 hours for clients, 1 minute for ICP in microseconds, 10 minutes for
// DNS), the incoming polls enumerations, ready descriptors integers.
enum StatHistKind { HIST_LOG, HIST_ENUM, HIST_INT };
struct StatHistLayout {
    size_t offset;
    StatHistKind kind;
    int capacity;
    double max;
};
#define STAT_HIST(field) offsetof(StatCounterSet, field)
static const StatHistLayout statHistLayouts[] = {
    {STAT_HIST(client_http.all_svc_time), HIST_LOG, 300, 3600000.0 * 3.0},
    {STAT_HIST(client_http.miss_svc_time), HIST_LOG, 300, 3600000.0 * 3.0},
    {STAT_HIST(client_http.nm_svc_time), HIST_LOG, 300, 3600000.0 * 3.0},
    {STAT_HIST(client_http.nh_svc_time), HIST_LOG, 300, 3600000.0 * 3.0},
    {STAT_HIST(client_http.hit_svc_time), HIST_LOG, 300, 3600000.0 * 3.0},
    {STAT_HIST(icp.query_svc_time), HIST_LOG, 300, 1000000.0 * 60.0},
    {STAT_HIST(icp.reply_svc_time), HIST_LOG, 300, 1000000.0 * 60.0},
    {STAT_HIST(dns.svc_time), HIST_LOG, 300, 60000.0 * 10.0},
    {STAT_HIST(comm_icp_incoming), HIST_ENUM, 15, 0},
    {STAT_HIST(comm_dns_incoming), HIST_ENUM, 15, 0},
    {STAT_HIST(comm_http_incoming), HIST_ENUM, 10, 0},
    {STAT_HIST(select_fds_hist), HIST_INT, 256, 0},
};
#undef STAT_HIST

static StatHist *statHistOf(StatCounterSet *C, const StatHistLayout &l)
{
    return reinterpret_cast<StatHist *>(reinterpret_cast<char *>(C) + l.offset);
}

static const StatHist *statHistOf(const StatCounterSet *C, const StatHistLayout &l)
{
    return reinterpret_cast<const StatHist *>(reinterpret_cast<const char *>(C) + l.offset);
}

static void statCountersInitSpecial(StatCounterSet *C)
{
    for (const StatHistLayout &l : statHistLayouts) {
        StatHist *h = statHistOf(C, l);
        switch (l.kind) {
        case HIST_LOG:
            statHistLogSetup(h, l.capacity, 0.0, l.max);
            break;
        case HIST_ENUM:
            statHistEnumSetup(h, l.capacity);
            break;
        case HIST_INT:
            statHistIntSetup(h, l.capacity);
            break;
        }
    }
}

static void statCountersInit(StatCounterSet *C)
{
    memset(C, 0, sizeof(*C));
    C->timestamp = current_time;
    statCountersInitSpecial(C);
}

static void statCountersClean(StatCounterSet *C)
{
    for (const StatHistLayout &l : statHistLayouts) {
        StatHist *h = statHistOf(C, l);
        if (h->bins)
            statHistRelease(h);
    }
}

// A value copy with histograms of its own, so later counting into the
// source never changes the snapshot.
static void statCountersCopy(StatCounterSet *dest, const StatCounterSet *orig)
{
    velko_assert(dest && orig);
    memcpy(dest, orig, sizeof(*dest));
    statCountersInitSpecial(dest);
    for (const StatHistLayout &l : statHistLayouts)
        statHistCopy(statHistOf(dest, l), statHistOf(orig, l));
}

static void statUsageInto(StatCounterSet *C)
{
    velko_rusage rusage;
    usageSnapshot(&rusage);
    C->page_faults = (uint64_t)usagePageFaults(&rusage);
    C->cputime = usageCpuSeconds(&rusage);
}

void statCountRead(IoReadStats *stats, int len)
{
    stats->reads++;
    int bin = 0;
    for (int j = len - 1; j > 0 && bin < IO_READ_HIST_BUCKETS - 1; j >>= 1)
        bin++;
    stats->read_hist[bin]++;
}

// ---------------------------------------------------------------------------
// Start-up and the minute tick

// Every module may count from its first call on, before statInit has run
// (unit tests run modules without it), so every set has its histograms
// from program start.
static struct StatCounterStart {
    StatCounterStart() { statSetsInit(); }
} stat_counter_start;

static void statSetsInit(void)
{
    statCountersClean(&statCounter);
    statCountersInit(&statCounter);
    for (int i = 0; i < N_COUNT_HIST; i++) {
        statCountersClean(&CountHist[i]);
        statCountersInit(&CountHist[i]);
    }
    for (int i = 0; i < N_COUNT_HOUR_HIST; i++) {
        statCountersClean(&CountHourHist[i]);
        statCountersInit(&CountHourHist[i]);
    }
    NCountHist = NCountHourHist = 0;
    memset(&IOStats, 0, sizeof(IOStats));
}

void statInit(void)
{
    debug(18, 5)("statInit: Initializing...\n");
    statSetsInit();
    eventAdd("statAvgTick", statAvgTick, nullptr, (double)COUNT_INTERVAL, 1);
}

void statAvgTick(void *unused)
{
    (void)unused;
    eventAdd("statAvgTick", statAvgTick, nullptr, (double)COUNT_INTERVAL, 1);
    statUsageInto(&statCounter);
    statCounter.timestamp = current_time;

    statCountersClean(&CountHist[N_COUNT_HIST - 1]);
    memmove(&CountHist[1], &CountHist[0], (N_COUNT_HIST - 1) * sizeof(StatCounterSet));
    statCountersCopy(&CountHist[0], &statCounter);
    NCountHist++;

    if ((NCountHist % COUNT_INTERVAL) == 0) {
        statCountersClean(&CountHourHist[N_COUNT_HOUR_HIST - 1]);
        memmove(&CountHourHist[1], &CountHourHist[0], (N_COUNT_HOUR_HIST - 1) * sizeof(StatCounterSet));
        statCountersCopy(&CountHourHist[0], &CountHist[0]);
        NCountHourHist++;
    }

    if (Config.high_response_time_warning > 0) {
        const int i = (int)get_median_val(20, MEDIAN_HTTP);
        if (Config.high_response_time_warning < i)
            debug(18, 0)("WARNING: Median response time is %d milliseconds\n", i);
    }
    if (Config.high_page_fault_warning) {
        const StatCounterSet *f = &CountHist[0];
        const StatCounterSet *l = &CountHist[1];
        long long i = (long long)f->page_faults - (long long)l->page_faults;
        const double dt = timevalDiffSeconds(&l->timestamp, &f->timestamp);
        if (i > 0 && dt > 0.0)
            i /= (long long)dt > 0 ? (long long)dt : 1;
        if (Config.high_page_fault_warning < i)
            debug(18, 0)("WARNING: Page faults occuring at %d/sec\n", (int)i);
    }
}

void statFreeMemory(void)
{
    // every set is set up anew: modules may still count until the end
    statSetsInit();
    eventDelete(statAvgTick, nullptr);
}

const StatCounterSet *statMinuteSet(int index)
{
    velko_assert(index >= 0 && index < N_COUNT_HIST);
    return &CountHist[index];
}

const StatCounterSet *statHourSet(int index)
{
    velko_assert(index >= 0 && index < N_COUNT_HOUR_HIST);
    return &CountHourHist[index];
}

int statMinuteTicks(void)
{
    return NCountHist;
}

int statHourSnapshots(void)
{
    return NCountHourHist;
}

// ---------------------------------------------------------------------------
// Ratios and medians

double get_median_val(int minutes, int which)
{
    velko_assert(minutes > 0);
    if (minutes >= N_COUNT_HIST)
        minutes = N_COUNT_HIST - 1;
    const StatCounterSet *f = &CountHist[0];
    const StatCounterSet *l = &CountHist[minutes];
    switch (which) {
    case MEDIAN_HTTP:
        return statHistMedianDelta(&l->client_http.all_svc_time, &f->client_http.all_svc_time);
    case MEDIAN_HIT:
        return statHistMedianDelta(&l->client_http.hit_svc_time, &f->client_http.hit_svc_time);
    case MEDIAN_MISS:
        return statHistMedianDelta(&l->client_http.miss_svc_time, &f->client_http.miss_svc_time);
    case MEDIAN_NM:
        return statHistMedianDelta(&l->client_http.nm_svc_time, &f->client_http.nm_svc_time);
    case MEDIAN_NH:
        return statHistMedianDelta(&l->client_http.nh_svc_time, &f->client_http.nh_svc_time);
    case MEDIAN_ICP_QUERY:
        return statHistMedianDelta(&l->icp.query_svc_time, &f->icp.query_svc_time);
    case MEDIAN_DNS:
        return statHistMedianDelta(&l->dns.svc_time, &f->dns.svc_time);
    default:
        debug(49, 5)("get_median_val: unknown type.\n");
        return 0.0;
    }
}

static const StatCounterSet *statOlderSet(int minutes)
{
    velko_assert(minutes < N_COUNT_HIST);
    return &CountHist[minutes];
}

double statHitRatio(int minutes)
{
    const StatCounterSet *f = &CountHist[0], *l = statOlderSet(minutes);
    return percentDouble((double)(f->client_http.hits - l->client_http.hits),
                         (double)(f->client_http.requests - l->client_http.requests));
}

double statMemoryHitRatio(int minutes)
{
    const StatCounterSet *f = &CountHist[0], *l = statOlderSet(minutes);
    return percentDouble((double)(f->client_http.mem_hits - l->client_http.mem_hits),
                         (double)(f->client_http.hits - l->client_http.hits));
}

double statDiskHitRatio(int minutes)
{
    const StatCounterSet *f = &CountHist[0], *l = statOlderSet(minutes);
    return percentDouble((double)(f->client_http.disk_hits - l->client_http.disk_hits),
                         (double)(f->client_http.hits - l->client_http.hits));
}

double statBytesHitRatio(int minutes)
{
    const StatCounterSet *f = &CountHist[0], *l = statOlderSet(minutes);
    const double s = (double)f->client_http.kbytes_out.kb - (double)l->client_http.kbytes_out.kb;
    const double c = (double)f->server.all.kbytes_in.kb - (double)l->server.all.kbytes_in.kb;
    if (c < s)
        return percentDouble(s - c, s);
    return -1.0 * percentDouble(c - s, s);
}

double statCpuPercent(int minutes)
{
    const StatCounterSet *f = &CountHist[0], *l = statOlderSet(minutes);
    return percentDouble(f->cputime - l->cputime, timevalDiffSeconds(&l->timestamp, &f->timestamp));
}

uint64_t statRecentClientRequests(void)
{
    return statCounter.client_http.requests - CountHist[5].client_http.requests;
}
