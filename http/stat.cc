// The statistics counters: the current set every module counts into, the
// minute and hour rings of snapshots, and the ratios, rates and medians
// taken as differences between two snapshots.
#include "http/stat.h"

#include "config/cache_cf.h"
#include "config/delay_pools.h"
#include "core/MemBuf.h"
#include "core/MemPool.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/hash.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/access_log.h"
#include "http/cache_manager.h"
#include "http/client_side.h"
#include "server/forward.h"
#include "server/later_modules.h"
#include "store/stmem.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_dir.h"
#include "velko_version.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstddef>
#include <cstring>

// Seconds between two minute snapshots; 60 of them make an hour snapshot.
#define COUNT_INTERVAL 60

// Keeps running totals that other modules add to, and once a minute copies them into a ring of
// snapshots, every sixtieth copy also going into an hour ring. Ratios, rates and medians are
// worked out on request, by subtracting an older slot from a newer one. The histograms inside a
// set own separately allocated bins, so sets have to be cleaned, set up and copied through the
// helpers here. statInit starts the tick and registers the report pages, which write text into a
// store entry; the object listings spread that work over many event runs.
StatCounterSet statCounter;
// Read sizes by server protocol. They stand outside the counter sets, so no snapshot holds them
// and the io page shows totals since statSetsInit last cleared them.
IoStatsRecord IOStats;

// An object listing in progress: the page, the next hash bucket, and which
// entries it lists.
typedef int StatObjectsFilter(const StoreEntry *e);
// What a listing has to remember from one event run to the next. The position is a bucket number
// and not a pointer to an entry, because entries may come and go between two runs. The page entry
// stays locked as long as this state exists.
struct StatObjectsState {
    StoreEntry *sentry;
    unsigned int bucket;
    StatObjectsFilter *filter;
};
// Stays 0 until statInit registers the type, so statObjectsStart depends on statInit having run.
static int CBDATA_StatObjectsState = 0;

// Slot 0 is the newest snapshot and slot n was taken n ticks before it. A slot no tick has reached
// yet holds a zeroed set stamped with the time of set-up, so a difference against it covers the
// whole time since then.
static StatCounterSet CountHist[N_COUNT_HIST];
static StatCounterSet CountHourHist[N_COUNT_HOUR_HIST];
// Counts ticks, not filled slots: it goes on growing after the ring is full. The hour ring and the
// "no values recorded yet" test both depend on that.
static int NCountHist = 0;
static int NCountHourHist = 0;

static void statCountersInit(StatCounterSet *C);
static void statCountersInitSpecial(StatCounterSet *C);
static void statCountersClean(StatCounterSet *C);
static void statCountersCopy(StatCounterSet *dest, const StatCounterSet *orig);
static void statUsageInto(StatCounterSet *C);
static void statSetsInit(void);
static void statRegisterPages(void);

// ---------------------------------------------------------------------------
// Sets

// The histograms of a set and their layouts: service times logarithmic
// (3 hours for clients, 1 minute for ICP in microseconds, 10 minutes for
// DNS), the incoming polls enumerations, ready descriptors integers.
enum StatHistKind { HIST_LOG, HIST_ENUM, HIST_INT };
// Describes one histogram by its byte offset in a set, so that set-up, cleaning and copying can
// loop over one table. max is read for HIST_LOG alone; the other kinds leave it 0.
struct StatHistLayout {
    size_t offset;
    StatHistKind kind;
    int capacity;
    double max;
};
#define STAT_HIST(field) offsetof(StatCounterSet, field)
// Each histogram member of a set needs a row here. One left out would get no bins at set-up, and
// after the memcpy in statCountersCopy the snapshot would share its bins pointer with the source.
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

// The cast to char makes the offset count bytes. The result is only valid for offsets taken with
// offsetof from StatCounterSet and naming a StatHist member, since the compiler can't check the
// cast.
static StatHist *statHistOf(StatCounterSet *C, const StatHistLayout &l)
{
    return reinterpret_cast<StatHist *>(reinterpret_cast<char *>(C) + l.offset);
}

static const StatHist *statHistOf(const StatCounterSet *C, const StatHistLayout &l)
{
    return reinterpret_cast<const StatHist *>(reinterpret_cast<const char *>(C) + l.offset);
}

// Nothing is released here, so a set that already owns bins has to pass through statCountersClean
// first.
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
    // This wipes the bins pointers as well, which is why the bins must have been released before.
    memset(C, 0, sizeof(*C));
    // The stamp gives never filled slots a start time, so that rates taken against them divide by
    // the time since set-up and not by the time since the epoch.
    C->timestamp = current_time;
    statCountersInitSpecial(C);
}

static void statCountersClean(StatCounterSet *C)
{
    for (const StatHistLayout &l : statHistLayouts) {
        StatHist *h = statHistOf(C, l);
        // The sets are static and start out as zero bytes, so on the very first pass there are no
        // bins to give back.
        if (h->bins)
            statHistRelease(h);
    }
}

// A value copy with histograms of its own, so later counting into the
// source never changes the snapshot.
static void statCountersCopy(StatCounterSet *dest, const StatCounterSet *orig)
{
    velko_assert(dest && orig);
    // The raw copy brings the source's bins pointers along; the set-up on the next line replaces
    // them with bins of dest's own, and only then are the counts copied. Whatever bins dest
    // pointed to before are forgotten without a release, so dest must not be their last owner when
    // this is called.
    memcpy(dest, orig, sizeof(*dest));
    statCountersInitSpecial(dest);
    for (const StatHistLayout &l : statHistLayouts)
        statHistCopy(statHistOf(dest, l), statHistOf(orig, l));
}

// Stores totals for the whole process, not increments, so callers get the use of a period by
// subtracting two snapshots.
static void statUsageInto(StatCounterSet *C)
{
    velko_rusage rusage;
    usageSnapshot(&rusage);
    C->page_faults = (uint64_t)usagePageFaults(&rusage);
    C->cputime = usageCpuSeconds(&rusage);
}

// The bucket bounds here have to agree with the ranges statIoSection prints: bucket 0 is 1 byte
// and bucket i runs from 2^(i-1)+1 to 2^i.
void statCountRead(IoReadStats *stats, int len)
{
    stats->reads++;
    int bin = 0;
    // Starting from len - 1 keeps a power of two in the lower bucket. A read of 4 goes 3, 1 and
    // lands in bucket 2 (3-4); a read of 5 goes 4, 2, 1 and lands in bucket 3 (5-8). A length of 1
    // or less skips the loop and counts in bucket 0, and the last bucket takes everything too long
    // for the others.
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

// Runs at program start, in statInit and in statFreeMemory. Each run drops all counts and both
// rings; each set is cleaned before it is set up, because the set-up zeroes the pointers through
// which the bins could be released.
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
    // Whatever was counted before this point is discarded, and the sets get a fresh timestamp that
    // serves as the starting time for the first rates.
    statSetsInit();
    // Has to come before any object listing is started, since the listings allocate their state
    // with this type.
    CBDATA_StatObjectsState = cbdataRegisterType(CBDATA_StatObjectsState, "StatObjectsState",
                                                 sizeof(StatObjectsState), nullptr);
    // The first snapshot is taken one full interval from now; after that the tick schedules
    // itself.
    eventAdd("statAvgTick", statAvgTick, nullptr, (double)COUNT_INTERVAL, 1);
    statRegisterPages();
    // Empties the list that the active_requests page walks, so this has to run before the first
    // client request is linked into it.
    ClientActiveRequests.head = ClientActiveRequests.tail = nullptr;
}

// Takes one snapshot: bring the current set up to date, shift the minute ring, copy the set into
// slot 0, and do the same for the hour ring when it is due. The warnings come last because they
// compare slot 0, just filled, with older slots.
void statAvgTick(void *unused)
{
    (void)unused;
    // The event fires once per eventAdd, so each run has to schedule the next one.
    eventAdd("statAvgTick", statAvgTick, nullptr, (double)COUNT_INTERVAL, 1);
    // CPU time, page faults and the timestamp are not counted by other modules as they go; they
    // are read just before the copy. A snapshot with an old timestamp would give wrong periods to
    // every rate that uses it.
    statUsageInto(&statCounter);
    statCounter.timestamp = current_time;

    // The oldest slot's bins are released first, because the shift below overwrites the only
    // pointers to them.
    statCountersClean(&CountHist[N_COUNT_HIST - 1]);
    // Moves the structures as plain bytes, so ownership of the bins moves along with them.
    // Afterwards slots 0 and 1 hold the same bins pointers until the copy below gives slot 0 its
    // own; cleaning slot 0 in between would free the bins that slot 1 now owns. The ranges
    // overlap, so memcpy would not do.
    memmove(&CountHist[1], &CountHist[0], (N_COUNT_HIST - 1) * sizeof(StatCounterSet));
    statCountersCopy(&CountHist[0], &statCounter);
    NCountHist++;

    // The macro serves here as a number of ticks, elsewhere as seconds between ticks. Both uses
    // together make an hour only at 60: 60 ticks of 60 seconds are 3600 seconds.
    if ((NCountHist % COUNT_INTERVAL) == 0) {
        statCountersClean(&CountHourHist[N_COUNT_HOUR_HIST - 1]);
        memmove(&CountHourHist[1], &CountHourHist[0], (N_COUNT_HOUR_HIST - 1) * sizeof(StatCounterSet));
        // Copied from the minute slot, so the newest hour snapshot carries the same counts and
        // timestamp as that minute.
        statCountersCopy(&CountHourHist[0], &CountHist[0]);
        NCountHourHist++;
    }

    // A threshold of 0 turns the check off. The median covers the last 20 minutes, in whole
    // milliseconds as the cast drops the fraction.
    if (Config.high_response_time_warning > 0) {
        const int i = (int)get_median_val(20, MEDIAN_HTTP);
        if (Config.high_response_time_warning < i)
            debug(18, 0)("WARNING: Median response time is %d milliseconds\n", i);
    }
    if (Config.high_page_fault_warning) {
        const StatCounterSet *f = &CountHist[0];
        const StatCounterSet *l = &CountHist[1];
        // Taken in signed arithmetic, so that a lower newer value gives a negative number and not
        // a huge unsigned one.
        long long i = (long long)f->page_faults - (long long)l->page_faults;
        const double dt = timevalDiffSeconds(&l->timestamp, &f->timestamp);
        // The rate is in whole faults per whole second: 130 faults over 60.4 seconds give 130 / 60
        // = 2. An interval shorter than a second counts as one second, which keeps the divisor
        // from being 0.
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
    // Removes the pending tick, so no further snapshot is taken from here on.
    eventDelete(statAvgTick, nullptr);
}

// The pointer names a slot and not a certain snapshot: at the next tick the same address holds a
// newer set, and the bins it had may have moved to another slot. Callers should use it at once and
// not keep it.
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

// The number of ticks since set-up, which can be larger than the number of slots, so it must not
// be used as an index.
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
    // With 0 minutes, slot 0 would be compared with itself and there would be no samples to take a
    // median from.
    velko_assert(minutes > 0);
    // A period longer than the ring falls back to the oldest slot, where the ratio functions below
    // assert instead.
    if (minutes >= N_COUNT_HIST)
        minutes = N_COUNT_HIST - 1;
    const StatCounterSet *f = &CountHist[0];
    const StatCounterSet *l = &CountHist[minutes];
    // The older histogram goes first and the newer one second; their difference leaves just the
    // samples of the period. The result keeps the unit of the histogram, milliseconds for HTTP and
    // DNS but microseconds for ICP, so callers have to scale it.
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

// Checks the upper bound only and does not shorten the period, so callers pass a number of minutes
// from 0 up to the last slot.
static const StatCounterSet *statOlderSet(int minutes)
{
    velko_assert(minutes < N_COUNT_HIST);
    return &CountHist[minutes];
}

// Hits as a share of requests between two snapshots, so activity since the last tick is not in it.
// If requests went from 1000 to 1600 and hits from 400 to 550, the answer is 150 of 600, or 25
// percent.
double statHitRatio(int minutes)
{
    const StatCounterSet *f = &CountHist[0], *l = statOlderSet(minutes);
    return percentDouble((double)(f->client_http.hits - l->client_http.hits),
                         (double)(f->client_http.requests - l->client_http.requests));
}

// The base is the hits and not the requests: 30 memory hits among 150 hits are 20 percent, however
// many requests missed. statDiskHitRatio uses the same base.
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

// The share of what clients received that did not have to be fetched from servers. With 100 KB
// sent to clients and 40 KB read from servers it is 60 percent; with 150 KB read from servers it
// is -50 percent, as more was fetched than delivered.
double statBytesHitRatio(int minutes)
{
    const StatCounterSet *f = &CountHist[0], *l = statOlderSet(minutes);
    // Each counter is converted before the subtraction, because s and c are compared and
    // subtracted as signed amounts below.
    const double s = (double)f->client_http.kbytes_out.kb - (double)l->client_http.kbytes_out.kb;
    const double c = (double)f->server.all.kbytes_in.kb - (double)l->server.all.kbytes_in.kb;
    if (c < s)
        return percentDouble(s - c, s);
    // equal amounts are 0, not a negative zero
    return c == s ? 0.0 : -1.0 * percentDouble(c - s, s);
}

// CPU seconds over the wall time between the two timestamps, not over the nominal minutes. Soon
// after start the older slot is still the empty one, and its timestamp is the time of set-up.
double statCpuPercent(int minutes)
{
    const StatCounterSet *f = &CountHist[0], *l = statOlderSet(minutes);
    return percentDouble(f->cputime - l->cputime, timevalDiffSeconds(&l->timestamp, &f->timestamp));
}

// Counts from the live set back to slot 5. Slot 0 is itself up to a minute old, so the span is
// between five and six minutes once the ring has that many snapshots, and the time since set-up
// before that.
uint64_t statRecentClientRequests(void)
{
    return statCounter.client_http.requests - CountHist[5].client_http.requests;
}

// ---------------------------------------------------------------------------
// The statistics pages

static void statStoreEntry(StoreEntry *s, const StoreEntry *e);
static void statObjectsStart(StoreEntry *sentry, StatObjectsFilter *filter);
static void statObjects(void *data);


// A pool that has not been created counts as having nothing in use.
static int statPoolInUse(mem_type type)
{
    return MemPools[type] ? memInUse(type) : 0;
}

static void statUsageIntoCurrent(void)
{
    statUsageInto(&statCounter);
}

// Mixes three kinds of figures: live totals from statCounter, ratios and medians from the snapshot
// rings, and process usage read once at the top. The 5 and 60 minute figures therefore lag the
// totals by up to one tick.
static void info_get(StoreEntry *sentry)
{
    velko_rusage rusage;
    usageSnapshot(&rusage);
    // A page asked for in the very instant of the start would have a runtime of 0, which the
    // per-minute averages divide by; it is taken as one second.
    double runtime = timevalDiffSeconds(&velko_starttime, &current_time);
    if (runtime == 0.0)
        runtime = 1.0;
    const StatCounterSet &C = statCounter;
    // Read once, so that the mean object size and the object count at the end of the page rest on
    // the same number.
    const int disk_objects = n_disk_objects;
    storeAppendFormat(sentry, "Velko Object Cache: Version %s\n", VELKO_VERSION);
    storeAppendFormat(sentry, "Start Time:\t%s\n", rfc1123DateString(velko_starttime.tv_sec));
    storeAppendFormat(sentry, "Current Time:\t%s\n", rfc1123DateString(current_time.tv_sec));
    storeAppendFormat(sentry, "Connection information for %s:\n", appname);
    storeAppendFormat(sentry, "\tNumber of clients accessing cache:\t%u\n", (unsigned)C.client_http.clients);
    storeAppendFormat(sentry, "\tNumber of HTTP requests received:\t%" PRIu64 "\n", C.client_http.requests);
    storeAppendFormat(sentry, "\tNumber of ICP messages received:\t%" PRIu64 "\n", C.icp.pkts_recv);
    storeAppendFormat(sentry, "\tNumber of ICP messages sent:\t%" PRIu64 "\n", C.icp.pkts_sent);
    storeAppendFormat(sentry, "\tNumber of queued ICP replies:\t%" PRIu64 "\n", C.icp.replies_queued);
    storeAppendFormat(sentry, "\tRequest failure ratio:\t%5.2f\n", request_failure_ratio);
    storeAppendFormat(sentry, "\tAverage HTTP requests per minute since start:\t%.1f\n",
                      (double)C.client_http.requests / (runtime / 60.0));
    storeAppendFormat(sentry, "\tAverage ICP messages per minute since start:\t%.1f\n",
                      (double)(C.icp.pkts_sent + C.icp.pkts_recv) / (runtime / 60.0));
    // no loop yet: 0, not a division by zero
    storeAppendFormat(sentry, "\tSelect loop called: %" PRIu64 " times, %0.3f ms avg\n", C.select_loops,
                      C.select_loops ? 1000.0 * runtime / (double)C.select_loops : 0.0);

    storeAppendFormat(sentry, "Cache information for %s:\n", appname);
    storeAppendFormat(sentry, "\tRequest Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n", statHitRatio(5),
                      statHitRatio(60));
    storeAppendFormat(sentry, "\tByte Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n", statBytesHitRatio(5),
                      statBytesHitRatio(60));
    storeAppendFormat(sentry, "\tRequest Memory Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n",
                      statMemoryHitRatio(5), statMemoryHitRatio(60));
    storeAppendFormat(sentry, "\tRequest Disk Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n",
                      statDiskHitRatio(5), statDiskHitRatio(60));
    storeAppendFormat(sentry, "\tStorage Swap size:\t%ld KB\n", store_swap_size);
    storeAppendFormat(sentry, "\tStorage Mem size:\t%lld KB\n", store_mem_size / 1024);
    // An empty disk cache prints 0 and is not divided by.
    storeAppendFormat(sentry, "\tMean Object Size:\t%0.2f KB\n",
                      disk_objects ? (double)store_swap_size / disk_objects : 0.0);
    storeAppendFormat(sentry, "\tRequests given to unlinkd:\t%" PRIu64 "\n", C.unlink.requests);

    storeAppendFormat(sentry, "Median Service Times (seconds)  5 min    60 min:\n");
    // The scale turns a median into seconds: 1000 for histograms kept in milliseconds, 1000000 for
    // the ICP one in microseconds. A median of 250 ms prints as 0.25000.
    static const struct {
        const char *label;
        int which;
        double scale;
    } medians[] = {
        {"\tHTTP Requests (All):  %8.5f %8.5f\n", MEDIAN_HTTP, 1000.0},
        {"\tCache Misses:         %8.5f %8.5f\n", MEDIAN_MISS, 1000.0},
        {"\tCache Hits:           %8.5f %8.5f\n", MEDIAN_HIT, 1000.0},
        {"\tNear Hits:            %8.5f %8.5f\n", MEDIAN_NH, 1000.0},
        {"\tNot-Modified Replies: %8.5f %8.5f\n", MEDIAN_NM, 1000.0},
        {"\tDNS Lookups:          %8.5f %8.5f\n", MEDIAN_DNS, 1000.0},
        {"\tICP Queries:          %8.5f %8.5f\n", MEDIAN_ICP_QUERY, 1000000.0},
    };
    for (const auto &m : medians) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The format string comes from the table, so the compiler can't check it; each label has
        // to hold exactly two floating-point conversions, first for 5 minutes, then for 60. The
        // warning is switched off around this one call.
        storeAppendFormat(sentry, m.label, get_median_val(5, m.which) / m.scale,
                          get_median_val(60, m.which) / m.scale);
#pragma GCC diagnostic pop
    }

    storeAppendFormat(sentry, "Resource usage for %s:\n", appname);
    // Above two days the time is split up. 200000 seconds are 3333 minutes, which is 2 days, then
    // 55 - 48 = 7 hours, then 33 minutes.
    if (runtime > 172800.0) {
        const int m = (int)(runtime / 60.0);
        const int days = m / 1440;
        storeAppendFormat(sentry, "\tUP Time:\t%d days %d h %d m\n", days, m / 60 - days * 24, m % 60);
    } else {
        storeAppendFormat(sentry, "\tUP Time:\t%.3f seconds\n", runtime);
    }
    const double cputime = usageCpuSeconds(&rusage);
    storeAppendFormat(sentry, "\tCPU Time:\t%.3f seconds\n", cputime);
    storeAppendFormat(sentry, "\tCPU Usage:\t%.2f%%\n", percentDouble(cputime, runtime));
    storeAppendFormat(sentry, "\tCPU Usage, 5 minute avg:\t%.2f%%\n", statCpuPercent(5));
    storeAppendFormat(sentry, "\tCPU Usage, 60 minute avg:\t%.2f%%\n", statCpuPercent(60));
    storeAppendFormat(sentry, "\tMaximum Resident Size: %ld KB\n", usageMaxResidentKB(&rusage));
    storeAppendFormat(sentry, "\tPage faults with physical i/o: %ld\n", usagePageFaults(&rusage));

    storeAppendFormat(sentry, "Memory accounted for:\n");
    storeAppendFormat(sentry, "\tTotal accounted:       %6lld KB\n", memTotalAllocated() / 1024);
    storeAppendFormat(sentry, "\tHeapMem_Size:          %6lld KB\n", heap_total / 1024);
    storeAppendFormat(sentry, "\tmemPoolAlloc calls: %u\n", (unsigned)mem_pool_alloc_calls);
    storeAppendFormat(sentry, "\tmemPoolFree calls: %u\n", (unsigned)mem_pool_free_calls);

    storeAppendFormat(sentry, "File descriptor usage for %s:\n", appname);
    storeAppendFormat(sentry, "\tMaximum number of file descriptors:   %4d\n", Velko_MaxFD);
    storeAppendFormat(sentry, "\tLargest file desc currently in use:   %4d\n", fd_table.count);
    storeAppendFormat(sentry, "\tNumber of file desc currently in use: %4d\n", fd_table.Number_FD);
    // files are opened at once: none waits
    storeAppendFormat(sentry, "\tFiles queued for open:                %4d\n", 0);
    storeAppendFormat(sentry, "\tAvailable number of file descriptors: %4d\n", fd_table.size - fd_table.Number_FD);
    storeAppendFormat(sentry, "\tReserved number of file descriptors:  %4d\n", reserved_fds);
    storeAppendFormat(sentry, "\tStore Disk files open:                %4d\n", store_open_disk_fd);

    storeAppendFormat(sentry, "Internal Data Structures:\n");
    storeAppendFormat(sentry, "\t%6d StoreEntries\n", statPoolInUse(MEM_STOREENTRY));
    storeAppendFormat(sentry, "\t%6d StoreEntries with MemObjects\n", statPoolInUse(MEM_MEMOBJECT));
    storeAppendFormat(sentry, "\t%6d Hot Object Cache Items\n", hot_obj_count);
    storeAppendFormat(sentry, "\t%6d on-disk objects\n", disk_objects);
}

static void statFiledescriptors(StoreEntry *sentry)
{
    int printed = 0;
    storeAppendFormat(sentry, "Active file descriptors:\n");
    storeAppendFormat(sentry, "%-4s %-6s %-5s %-4s %-7s* %-7s* %-21s %s\n", "File", "Handle", "Type", "Tout",
                      "Nread", "Nwrite", "Remote Address", "Description");
    storeAppendFormat(sentry, "---- ------ ----- ---- -------- -------- --------------------- "
                              "------------------------------\n");
    // Bounded both by the process limit and by the size of the table, so the index stays inside
    // the table whichever is smaller.
    for (int i = 0; i < Velko_MaxFD && i < fd_table.size; i++) {
        const velko_fde *f = &fd_table[i];
        if (!f->isOpen())
            continue;
        // Stays empty for descriptors that are not sockets, which leaves the address column blank.
        char remote[32] = "";
        if (f->type == FD_SOCKET)
            snprintf(remote, sizeof(remote), "%s.%d", f->ipaddr, (int)f->remote_port);
        // The timeout is stored as a point in time, so this shows the whole minutes left: 150
        // seconds ahead prints 2. No timeout prints 0, as does one less than a minute away.
        const int tout = f->timeout ? (int)((f->timeout - velko_curtime) / 60) : 0;
        // The type indexes the name table below, so a value beyond the known ones is shown as the
        // unknown type.
        const unsigned type = f->type <= (unsigned)FD_UNKNOWN_TYPE ? f->type : (unsigned)FD_UNKNOWN_TYPE;
        // A star after a byte count means a handler is waiting to read, or to write, on that
        // descriptor.
        storeAppendFormat(sentry, "%4d %4x %-6.6s %4d %7lld%c %7lld%c %-21s %s\n", i, (unsigned)f->handle,
                          fdTypeStr[type], tout, (long long)f->in_bytes, f->read_handler ? '*' : ' ',
                          (long long)f->out_bytes, f->write_handler ? '*' : ' ', remote, f->desc);
        printed++;
    }
    storeAppendFormat(sentry, "----\n%i Total\nBiggest_FD=%i\n", printed, fd_table.count);
}

static void statIoSection(StoreEntry *sentry, const char *title, const IoReadStats &s)
{
    storeAppendFormat(sentry, "%s", title);
    storeAppendFormat(sentry, "number of reads: %" PRIu64 "\n", s.reads);
    storeAppendFormat(sentry, "Read Histogram:\n");
    for (int i = 0; i < IO_READ_HIST_BUCKETS; i++) {
        // Mirrors the bucket choice in statCountRead: bucket 0 prints 1-1, bucket 1 prints 2-2,
        // bucket 3 prints 5-8. The last bucket also holds longer reads than its printed upper end.
        const int lo = i ? (1 << (i - 1)) + 1 : 1;
        storeAppendFormat(sentry, "%5d-%5d: %9" PRIu64 " %2d%%\n", lo, 1 << i, s.read_hist[i],
                          percentRounded((double)s.read_hist[i], (double)s.reads));
    }
}

static void stat_io_get(StoreEntry *sentry)
{
    statIoSection(sentry, "HTTP I/O\n", IOStats.Http);
    storeAppendFormat(sentry, "\n");
    statIoSection(sentry, "FTP I/O\n", IOStats.Ftp);
    storeAppendFormat(sentry, "\n");
    statIoSection(sentry, "Gopher I/O\n", IOStats.Gopher);
    storeAppendFormat(sentry, "\n");
    statIoSection(sentry, "WAIS I/O\n", IOStats.Wais);
}

// The four server-side groups, in page order.
static const struct {
    const char *name;
    size_t offset;
} statServerGroups[] = {
    {"all", offsetof(StatCounterSet, server.all)},
    {"http", offsetof(StatCounterSet, server.http)},
    {"ftp", offsetof(StatCounterSet, server.ftp)},
    {"other", offsetof(StatCounterSet, server.other)},
};
// All four groups are read through the type of server.all, so they must go on sharing one type;
// the cast in statServerGroup would not notice a difference.
typedef decltype(StatCounterSet::server.all) StatServerGroup;

static const StatServerGroup &statServerGroup(const StatCounterSet *C, size_t offset)
{
    return *reinterpret_cast<const StatServerGroup *>(reinterpret_cast<const char *>(C) + offset);
}

// Prints the live totals, not a snapshot. CPU time and page faults are refreshed first, but the
// timestamp is left alone.
static void statCountersDump(StoreEntry *sentry)
{
    statUsageIntoCurrent();
    const StatCounterSet *f = &statCounter;
    storeAppendFormat(sentry, "sample_time = %d.%d (%s)\n", (int)f->timestamp.tv_sec, (int)f->timestamp.tv_usec,
                      rfc1123DateString(f->timestamp.tv_sec));
    storeAppendFormat(sentry, "client_http.requests = %" PRIu64 "\n", f->client_http.requests);
    storeAppendFormat(sentry, "client_http.hits = %" PRIu64 "\n", f->client_http.hits);
    storeAppendFormat(sentry, "client_http.errors = %" PRIu64 "\n", f->client_http.errors);
    storeAppendFormat(sentry, "client_http.kbytes_in = %llu\n", f->client_http.kbytes_in.kb);
    storeAppendFormat(sentry, "client_http.kbytes_out = %llu\n", f->client_http.kbytes_out.kb);
    storeAppendFormat(sentry, "client_http.hit_kbytes_out = %llu\n", f->client_http.hit_kbytes_out.kb);
    for (const auto &g : statServerGroups) {
        const StatServerGroup &s = statServerGroup(f, g.offset);
        storeAppendFormat(sentry, "server.%s.requests = %" PRIu64 "\n", g.name, s.requests);
        storeAppendFormat(sentry, "server.%s.errors = %" PRIu64 "\n", g.name, s.errors);
        storeAppendFormat(sentry, "server.%s.kbytes_in = %llu\n", g.name, s.kbytes_in.kb);
        storeAppendFormat(sentry, "server.%s.kbytes_out = %llu\n", g.name, s.kbytes_out.kb);
    }
    storeAppendFormat(sentry, "icp.pkts_sent = %" PRIu64 "\n", f->icp.pkts_sent);
    storeAppendFormat(sentry, "icp.pkts_recv = %" PRIu64 "\n", f->icp.pkts_recv);
    storeAppendFormat(sentry, "icp.queries_sent = %" PRIu64 "\n", f->icp.queries_sent);
    storeAppendFormat(sentry, "icp.replies_sent = %" PRIu64 "\n", f->icp.replies_sent);
    storeAppendFormat(sentry, "icp.queries_recv = %" PRIu64 "\n", f->icp.queries_recv);
    storeAppendFormat(sentry, "icp.replies_recv = %" PRIu64 "\n", f->icp.replies_recv);
    storeAppendFormat(sentry, "icp.query_timeouts = %" PRIu64 "\n", f->icp.query_timeouts);
    storeAppendFormat(sentry, "icp.replies_queued = %" PRIu64 "\n", f->icp.replies_queued);
    storeAppendFormat(sentry, "icp.kbytes_sent = %llu\n", f->icp.kbytes_sent.kb);
    storeAppendFormat(sentry, "icp.kbytes_recv = %llu\n", f->icp.kbytes_recv.kb);
    storeAppendFormat(sentry, "icp.q_kbytes_sent = %llu\n", f->icp.q_kbytes_sent.kb);
    storeAppendFormat(sentry, "icp.r_kbytes_sent = %llu\n", f->icp.r_kbytes_sent.kb);
    storeAppendFormat(sentry, "icp.q_kbytes_recv = %llu\n", f->icp.q_kbytes_recv.kb);
    storeAppendFormat(sentry, "icp.r_kbytes_recv = %llu\n", f->icp.r_kbytes_recv.kb);
    storeAppendFormat(sentry, "unlink.requests = %" PRIu64 "\n", f->unlink.requests);
    storeAppendFormat(sentry, "page_faults = %" PRIu64 "\n", f->page_faults);
    storeAppendFormat(sentry, "select_loops = %" PRIu64 "\n", f->select_loops);
    storeAppendFormat(sentry, "cpu_time = %f\n", f->cputime);
    // The timestamp is set at each tick, so this is the time since the last tick (or since set-up)
    // and not the uptime.
    storeAppendFormat(sentry, "wall_time = %f\n", timevalDiffSeconds(&f->timestamp, &current_time));
    storeAppendFormat(sentry, "swap.outs = %" PRIu64 "\n", f->swap.outs);
    storeAppendFormat(sentry, "swap.ins = %" PRIu64 "\n", f->swap.ins);
    storeAppendFormat(sentry, "swap.files_cleaned = %" PRIu64 "\n", f->swap.files_cleaned);
    storeAppendFormat(sentry, "aborted_requests = %" PRIu64 "\n", f->aborted_requests);
}

// Averages between the newest minute snapshot and the one minutes back, or
// the hour snapshot hours back.
static void statAvgDump(StoreEntry *sentry, int minutes, int hours)
{
    // With a single slot the newest snapshot would be the only one and there would be nothing to
    // compare it with.
    velko_assert(N_COUNT_HIST > 1);
    velko_assert(minutes > 0 || hours > 0);
    const StatCounterSet *f = &CountHist[0];
    const StatCounterSet *l;
    // The newer end is minute slot 0 in both cases; only the older end changes ring. Hour slot 8
    // lies eight hours before hour slot 0, which may be nearly an hour old itself, so an hour
    // period can run almost an hour longer than its name. Periods beyond a ring use its last slot.
    if (minutes > 0 && hours == 0) {
        l = &CountHist[minutes < N_COUNT_HIST - 1 ? minutes : N_COUNT_HIST - 1];
    } else {
        l = &CountHourHist[hours < N_COUNT_HOUR_HIST - 1 ? hours : N_COUNT_HOUR_HIST - 1];
    }
    // The measured time between the snapshots, which stays right when a tick came late or the
    // older slot has not been filled yet.
    const double dt = timevalDiffSeconds(&l->timestamp, &f->timestamp);
    // Before the first tick both sets carry the same timestamp, and the rate is then 0 and not a
    // division by zero. The arguments arrive as doubles, so a value that went down gives a
    // negative rate.
    auto rate = [dt](double fv, double lv) { return dt != 0.0 ? (fv - lv) / dt : 0.0; };
// Names a field once and reads it from both sets, so the two sides of a rate can't drift apart.
// Both f and l have to be in scope.
#define XAVG(X) rate((double)f->X, (double)l->X)
    storeAppendFormat(sentry, "sample_start_time = %d.%d (%s)\n", (int)l->timestamp.tv_sec,
                      (int)l->timestamp.tv_usec, rfc1123DateString(l->timestamp.tv_sec));
    storeAppendFormat(sentry, "sample_end_time = %d.%d (%s)\n", (int)f->timestamp.tv_sec,
                      (int)f->timestamp.tv_usec, rfc1123DateString(f->timestamp.tv_sec));
    storeAppendFormat(sentry, "client_http.requests = %f/sec\n", XAVG(client_http.requests));
    storeAppendFormat(sentry, "client_http.hits = %f/sec\n", XAVG(client_http.hits));
    storeAppendFormat(sentry, "client_http.errors = %f/sec\n", XAVG(client_http.errors));
    storeAppendFormat(sentry, "client_http.kbytes_in = %f/sec\n", XAVG(client_http.kbytes_in.kb));
    storeAppendFormat(sentry, "client_http.kbytes_out = %f/sec\n", XAVG(client_http.kbytes_out.kb));
    // Medians are divided to give seconds: by 1000 for the HTTP and DNS histograms, by 1000000 for
    // the two ICP ones further down.
    storeAppendFormat(sentry, "client_http.all_median_svc_time = %f seconds\n",
                      statHistMedianDelta(&l->client_http.all_svc_time, &f->client_http.all_svc_time) / 1000.0);
    storeAppendFormat(sentry, "client_http.miss_median_svc_time = %f seconds\n",
                      statHistMedianDelta(&l->client_http.miss_svc_time, &f->client_http.miss_svc_time) / 1000.0);
    storeAppendFormat(sentry, "client_http.nm_median_svc_time = %f seconds\n",
                      statHistMedianDelta(&l->client_http.nm_svc_time, &f->client_http.nm_svc_time) / 1000.0);
    storeAppendFormat(sentry, "client_http.nh_median_svc_time = %f seconds\n",
                      statHistMedianDelta(&l->client_http.nh_svc_time, &f->client_http.nh_svc_time) / 1000.0);
    storeAppendFormat(sentry, "client_http.hit_median_svc_time = %f seconds\n",
                      statHistMedianDelta(&l->client_http.hit_svc_time, &f->client_http.hit_svc_time) / 1000.0);
    for (const auto &g : statServerGroups) {
        const StatServerGroup &fs = statServerGroup(f, g.offset), &ls = statServerGroup(l, g.offset);
        storeAppendFormat(sentry, "server.%s.requests = %f/sec\n", g.name,
                          rate((double)fs.requests, (double)ls.requests));
        storeAppendFormat(sentry, "server.%s.errors = %f/sec\n", g.name, rate((double)fs.errors, (double)ls.errors));
        storeAppendFormat(sentry, "server.%s.kbytes_in = %f/sec\n", g.name,
                          rate((double)fs.kbytes_in.kb, (double)ls.kbytes_in.kb));
        storeAppendFormat(sentry, "server.%s.kbytes_out = %f/sec\n", g.name,
                          rate((double)fs.kbytes_out.kb, (double)ls.kbytes_out.kb));
    }
    storeAppendFormat(sentry, "icp.pkts_sent = %f/sec\n", XAVG(icp.pkts_sent));
    storeAppendFormat(sentry, "icp.pkts_recv = %f/sec\n", XAVG(icp.pkts_recv));
    storeAppendFormat(sentry, "icp.queries_sent = %f/sec\n", XAVG(icp.queries_sent));
    storeAppendFormat(sentry, "icp.replies_sent = %f/sec\n", XAVG(icp.replies_sent));
    storeAppendFormat(sentry, "icp.queries_recv = %f/sec\n", XAVG(icp.queries_recv));
    storeAppendFormat(sentry, "icp.replies_recv = %f/sec\n", XAVG(icp.replies_recv));
    storeAppendFormat(sentry, "icp.replies_queued = %f/sec\n", XAVG(icp.replies_queued));
    storeAppendFormat(sentry, "icp.query_timeouts = %f/sec\n", XAVG(icp.query_timeouts));
    storeAppendFormat(sentry, "icp.kbytes_sent = %f/sec\n", XAVG(icp.kbytes_sent.kb));
    storeAppendFormat(sentry, "icp.kbytes_recv = %f/sec\n", XAVG(icp.kbytes_recv.kb));
    storeAppendFormat(sentry, "icp.q_kbytes_sent = %f/sec\n", XAVG(icp.q_kbytes_sent.kb));
    storeAppendFormat(sentry, "icp.r_kbytes_sent = %f/sec\n", XAVG(icp.r_kbytes_sent.kb));
    storeAppendFormat(sentry, "icp.q_kbytes_recv = %f/sec\n", XAVG(icp.q_kbytes_recv.kb));
    storeAppendFormat(sentry, "icp.r_kbytes_recv = %f/sec\n", XAVG(icp.r_kbytes_recv.kb));
    storeAppendFormat(sentry, "icp.query_median_svc_time = %f seconds\n",
                      statHistMedianDelta(&l->icp.query_svc_time, &f->icp.query_svc_time) / 1000000.0);
    storeAppendFormat(sentry, "icp.reply_median_svc_time = %f seconds\n",
                      statHistMedianDelta(&l->icp.reply_svc_time, &f->icp.reply_svc_time) / 1000000.0);
    storeAppendFormat(sentry, "dns.median_svc_time = %f seconds\n",
                      statHistMedianDelta(&l->dns.svc_time, &f->dns.svc_time) / 1000.0);
    storeAppendFormat(sentry, "unlink.requests = %f/sec\n", XAVG(unlink.requests));
    storeAppendFormat(sentry, "page_faults = %f/sec\n", XAVG(page_faults));
    storeAppendFormat(sentry, "select_loops = %f/sec\n", XAVG(select_loops));
    storeAppendFormat(sentry, "select_fds = %f/sec\n", XAVG(select_fds));
    const double fds = (double)f->select_fds - (double)l->select_fds;
    // Select time spent per ready descriptor, so it divides by descriptors and not by dt, and
    // prints 0 when none became ready in the period.
    storeAppendFormat(sentry, "average_select_fd_period = %f/fd\n",
                      fds > 0.0 ? (f->select_time - l->select_time) / fds : 0.0);
    storeAppendFormat(sentry, "median_select_fds = %f\n",
                      statHistMedianDelta(&l->select_fds_hist, &f->select_fds_hist));
    storeAppendFormat(sentry, "swap.outs = %f/sec\n", XAVG(swap.outs));
    storeAppendFormat(sentry, "swap.ins = %f/sec\n", XAVG(swap.ins));
    storeAppendFormat(sentry, "swap.files_cleaned = %f/sec\n", XAVG(swap.files_cleaned));
    storeAppendFormat(sentry, "aborted_requests = %f/sec\n", XAVG(aborted_requests));
    storeAppendFormat(sentry, "syscalls.selects = %f/sec\n", XAVG(syscalls.selects));
    storeAppendFormat(sentry, "syscalls.disk.opens = %f/sec\n", XAVG(syscalls.disk.opens));
    storeAppendFormat(sentry, "syscalls.disk.closes = %f/sec\n", XAVG(syscalls.disk.closes));
    storeAppendFormat(sentry, "syscalls.disk.reads = %f/sec\n", XAVG(syscalls.disk.reads));
    storeAppendFormat(sentry, "syscalls.disk.writes = %f/sec\n", XAVG(syscalls.disk.writes));
    storeAppendFormat(sentry, "syscalls.disk.seeks = %f/sec\n", XAVG(syscalls.disk.seeks));
    storeAppendFormat(sentry, "syscalls.disk.unlinks = %f/sec\n", XAVG(syscalls.disk.unlinks));
    storeAppendFormat(sentry, "syscalls.sock.accepts = %f/sec\n", XAVG(syscalls.sock.accepts));
    storeAppendFormat(sentry, "syscalls.sock.sockets = %f/sec\n", XAVG(syscalls.sock.sockets));
    storeAppendFormat(sentry, "syscalls.sock.connects = %f/sec\n", XAVG(syscalls.sock.connects));
    storeAppendFormat(sentry, "syscalls.sock.binds = %f/sec\n", XAVG(syscalls.sock.binds));
    storeAppendFormat(sentry, "syscalls.sock.closes = %f/sec\n", XAVG(syscalls.sock.closes));
    storeAppendFormat(sentry, "syscalls.sock.reads = %f/sec\n", XAVG(syscalls.sock.reads));
    storeAppendFormat(sentry, "syscalls.sock.writes = %f/sec\n", XAVG(syscalls.sock.writes));
    storeAppendFormat(sentry, "syscalls.sock.recvfroms = %f/sec\n", XAVG(syscalls.sock.recvfroms));
    storeAppendFormat(sentry, "syscalls.sock.sendtos = %f/sec\n", XAVG(syscalls.sock.sendtos));
#undef XAVG
    // Both values were stored by the tick, so CPU use since the last snapshot is not included.
    const double cputime = f->cputime - l->cputime;
    storeAppendFormat(sentry, "cpu_time = %f seconds\n", cputime);
    storeAppendFormat(sentry, "wall_time = %f seconds\n", dt);
    storeAppendFormat(sentry, "cpu_usage = %f%%\n", percentDouble(cputime, dt));
}

static void stat_5min_get(StoreEntry *e)
{
    statAvgDump(e, 5, 0);
}

static void stat_60min_get(StoreEntry *e)
{
    statAvgDump(e, 60, 0);
}

// In each row exactly one of minutes and hours is nonzero, which tells statAvgDump which ring to
// use.
static void statUtilization(StoreEntry *e)
{
    static const struct {
        const char *title;
        int minutes, hours;
    } periods[] = {
        {"Last 5 minutes:\n", 5, 0}, {"Last 15 minutes:\n", 15, 0}, {"Last hour:\n", 60, 0},
        {"Last 8 hours:\n", 0, 8},   {"Last day:\n", 0, 24},        {"Last 3 days:\n", 0, 72},
    };
    storeAppendFormat(e, "Cache Utilisation:\n");
    storeAppendFormat(e, "\n");
    for (const auto &p : periods) {
        storeAppendFormat(e, "%s", p.title);
        // Exactly as many ticks as minutes is enough. After 5 ticks slots 0 to 4 are filled and
        // slot 5 is still the zeroed set stamped at set-up, five intervals before slot 0, so the
        // difference covers the right period.
        const int have = p.minutes ? NCountHist >= p.minutes : NCountHourHist >= p.hours;
        if (have)
            statAvgDump(e, p.minutes, p.hours);
        else
            storeAppendFormat(e, "(no values recorded yet)\n");
        storeAppendFormat(e, "\n");
    }
    storeAppendFormat(e, "Totals since cache startup:\n");
    statCountersDump(e);
}

// Prints the live histograms, so they cover everything since set-up and not a period. The three
// incoming-poll histograms of the set are not on this page.
static void statCountersHistograms(StoreEntry *sentry)
{
    static const struct {
        const char *title;
        size_t offset;
    } hists[] = {
        {"client_http.all_svc_time histogram:\n", offsetof(StatCounterSet, client_http.all_svc_time)},
        {"client_http.miss_svc_time histogram:\n", offsetof(StatCounterSet, client_http.miss_svc_time)},
        {"client_http.nm_svc_time histogram:\n", offsetof(StatCounterSet, client_http.nm_svc_time)},
        {"client_http.nh_svc_time histogram:\n", offsetof(StatCounterSet, client_http.nh_svc_time)},
        {"client_http.hit_svc_time histogram:\n", offsetof(StatCounterSet, client_http.hit_svc_time)},
        {"icp.query_svc_time histogram:\n", offsetof(StatCounterSet, icp.query_svc_time)},
        {"icp.reply_svc_time histogram:\n", offsetof(StatCounterSet, icp.reply_svc_time)},
        {"dns.svc_time histogram:\n", offsetof(StatCounterSet, dns.svc_time)},
        {"select_fds_hist histogram:\n", offsetof(StatCounterSet, select_fds_hist)},
    };
    Packer p;
    // The bins go through a packer bound to the same page that the titles are appended to, so both
    // end up in one text. It is released after the last histogram.
    packerBindStore(&p, sentry);
    for (const auto &h : hists) {
        storeAppendFormat(sentry, "%s", h.title);
        statHistPrint(reinterpret_cast<const StatHist *>(reinterpret_cast<const char *>(&statCounter) + h.offset),
                      &p, nullptr);
    }
    packerRelease(&p);
}

static void statPeerSelect(StoreEntry *sentry)
{
    storeAppendFormat(sentry, "peer digests are disabled; no stats is available.\n");
}

// Joins the output of other page handlers under headings; the text appears in call order, so a
// change to one of those handlers shows here too.
static void statDigestBlob(StoreEntry *sentry)
{
    storeAppendFormat(sentry, "\nCounters:\n");
    statCountersDump(sentry);
    storeAppendFormat(sentry, "\n5 Min Averages:\n");
    statAvgDump(sentry, 5, 0);
    storeAppendFormat(sentry, "\nHistograms:\n");
    statCountersHistograms(sentry);
    storeAppendFormat(sentry, "\nPeer Digests:\n");
    statPeerSelect(sentry);
    storeAppendFormat(sentry, "\nLocal Digest:\n");
}

// A request may have no entry, or no old entry; the page then shows N/A where the key would be.
static const char *statEntryKey(const StoreEntry *e)
{
    return e ? storeKeyHex((const cache_key *)e->hash.key) : "N/A";
}

// Walks the live list of requests in one go without changing it, so no request can be unlinked
// under the loop.
static void statClientRequests(StoreEntry *s)
{
    for (dlink_node *i = ClientActiveRequests.head; i; i = i->next) {
        const clientHttpRequest *http = (const clientHttpRequest *)i->data;
        velko_assert(http);
        const ConnStateData *conn = http->conn;
        storeAppendFormat(s, "Connection: %p\n", (const void *)conn);
        // Connection details are printed only when the request has one; the request's own lines
        // follow either way.
        if (conn) {
            const int fd = conn->fd;
            storeAppendFormat(s, "\tFD %d, read %lld, wrote %lld\n", fd, (long long)fd_table[fd].in_bytes,
                              (long long)fd_table[fd].out_bytes);
            storeAppendFormat(s, "\tFD desc: %s\n", fd_table[fd].desc);
            storeAppendFormat(s, "\tin: buf %p, offset %ld, size %ld\n", (const void *)conn->in.buf,
                              (long)conn->in.offset, (long)conn->in.size);
            // inet_ntoa returns a static buffer that its next call overwrites, so the two
            // addresses are printed by separate calls.
            storeAppendFormat(s, "\tpeer: %s:%d\n", inet_ntoa(conn->peer.sin_addr), ntohs(conn->peer.sin_port));
            storeAppendFormat(s, "\tme: %s:%d\n", inet_ntoa(conn->me.sin_addr), ntohs(conn->me.sin_port));
            storeAppendFormat(s, "\tnrequests: %ld\n", (long)conn->nrequests);
            storeAppendFormat(s, "\tdefer: n %d, until %ld\n", conn->defer.n, (long)conn->defer.until);
        }
        // the logged URL: a password in the request never shows here
        storeAppendFormat(s, "uri %s\n", http->log_uri ? http->log_uri : "");
        // A type outside the table is shown with the first tag, which keeps the index within
        // bounds.
        storeAppendFormat(s, "log_type %s\n", log_tags[http->log_type < LOG_TYPE_MAX ? http->log_type : 0]);
        storeAppendFormat(s, "out.offset %ld, out.size %lu\n", (long)http->out.offset,
                          (unsigned long)http->out.size);
        storeAppendFormat(s, "req_sz %ld\n", (long)http->req_sz);
        storeAppendFormat(s, "entry %p/%s\n", (const void *)http->entry, statEntryKey(http->entry));
        storeAppendFormat(s, "old_entry %p/%s\n", (const void *)http->old_entry, statEntryKey(http->old_entry));
        storeAppendFormat(s, "start %ld.%06d (%f seconds ago)\n", (long)http->start.tv_sec, (int)http->start.tv_usec,
                          timevalDiffSeconds(&http->start, &current_time));
        const DelayId delay = delayClient(const_cast<clientHttpRequest *>(http));
        // Only the part above the low 16 bits is shown: an id of 0x20005 prints 2.
        storeAppendFormat(s, "delay_pool %d\n", (int)(delay >> 16));
        storeAppendFormat(s, "\n");
    }
}

// ---- object listings, one hash bucket per event run ----

static int statFilterAll(const StoreEntry *e)
{
    (void)e;
    return 1;
}

static int statFilterInMemory(const StoreEntry *e)
{
    return e->mem_obj != nullptr;
}

// The memory object is tested first because entries without one have no swapout state to look at.
static int statFilterOpenSwapFile(const StoreEntry *e)
{
    return e->mem_obj != nullptr && e->mem_obj->swapout.sio != nullptr;
}

// Builds the whole description in a memory buffer and appends it to the page in one call. There is
// a single way out, so the buffer is cleaned in one place; an early return would have to do that
// too.
static void statStoreEntry(StoreEntry *s, const StoreEntry *e)
{
    MemBuf mb;
    memBufDefInit(&mb);
    const MemObject *mem = e->mem_obj;
    memBufPrintf(&mb, "KEY %s\n", storeKeyHex((const cache_key *)e->hash.key));
    // Method and URL are kept in the memory object, so an entry without one is identified by its
    // key alone. The logged form of the URL is preferred where there is one.
    if (mem)
        memBufPrintf(&mb, "\t%s %s\n", urlMethodName(mem->method), mem->log_url ? mem->log_url : mem->url);
    memBufPrintf(&mb, "\t%-13s %-13s %-12s %-12s\n", storeStatusStr[e->store_status], memStatusStr[e->mem_status],
                 swapStatusStr[e->swap_status], pingStatusStr[e->ping_status]);
    memBufPrintf(&mb, "\t");
    const char *sep = "";
    // Prints the names of the set bits with commas between them. The separator is empty until the
    // first name is out, so the list has no leading comma; the name table needs an entry for each
    // bit below ENTRY_FLAG_COUNT.
    for (int bit = 0; bit < ENTRY_FLAG_COUNT; bit++) {
        if (EBIT_TEST(e->flags, bit)) {
            memBufPrintf(&mb, "%s%s", sep, storeEntryFlagNames[bit]);
            sep = ",";
        }
    }
    memBufPrintf(&mb, "\n");
    memBufPrintf(&mb, "\tLV:%-9d LU:%-9d LM:%-9d EX:%-9d\n", (int)e->timestamp, (int)e->lastref, (int)e->lastmod,
                 (int)e->expires);
    memBufPrintf(&mb, "\t%d locks, %d clients, %d refs\n", (int)e->lock_count, storePendingNClients(e),
                 (int)e->refcount);
    memBufPrintf(&mb, "\tSwap Dir %d, File %#08X\n", (int)e->swap_dirn, (unsigned)e->swap_filen);
    if (mem) {
        memBufPrintf(&mb, "\tinmem_lo: %d\n", mem->inmem_lo);
        memBufPrintf(&mb, "\tinmem_hi: %d\n", mem->inmem_hi);
        memBufPrintf(&mb, "\tswapout: %d bytes queued\n", mem->swapout.queue_offset);
        if (mem->swapout.sio)
            memBufPrintf(&mb, "\tswapout: %d bytes written\n", (int)storeOffset(mem->swapout.sio));
        int n = 0;
        for (const dlink_node *node = mem->clients.head; node; node = node->next) {
            const store_client *sc = (const store_client *)node->data;
            // Counted before the test, so the number is the client's place in the list. If the
            // second of three clients has no callback data, the page shows #1 and #3.
            n++;
            if (sc->callback_data == nullptr)
                continue;
            memBufPrintf(&mb, "\tClient #%d, %p\n", n, sc->callback_data);
            memBufPrintf(&mb, "\t\tcopy_offset: %d\n", (int)sc->copy_offset);
            memBufPrintf(&mb, "\t\tseen_offset: %d\n", (int)sc->seen_offset);
            memBufPrintf(&mb, "\t\tcopy_size: %d\n", (int)sc->copy_size);
            memBufPrintf(&mb, "\t\tflags:");
            if (sc->flags.disk_io_pending)
                memBufPrintf(&mb, " disk_io_pending");
            if (sc->flags.store_copying)
                memBufPrintf(&mb, " store_copying");
            if (sc->flags.copy_event_pending)
                memBufPrintf(&mb, " copy_event_pending");
            memBufPrintf(&mb, "\n");
        }
    }
    memBufPrintf(&mb, "\n");
    storeAppend(s, mb.buf, mb.size);
    memBufClean(&mb);
}

// One step of a listing. Each run either ends the listing, puts it off, or prints one bucket and
// schedules the next run, so a large store does not hold up the event loop. Entries added or
// removed between runs may or may not appear.
static void statObjects(void *data)
{
    StatObjectsState *state = (StatObjectsState *)data;
    StoreEntry *sentry = state->sentry;
    // The normal end: the page is completed, then the lock taken in statObjectsStart is given back
    // and the state freed. No event is pending at this point, so nothing uses the state
    // afterwards.
    if (store_table == nullptr || state->bucket >= store_table->size) {
        storeComplete(sentry);
        storeUnlockObject(sentry);
        cbdataFree(state);
        return;
    }
    // An aborted page is given up without being completed. The lock and the state still have to be
    // released here, as no further run is scheduled.
    if (EBIT_TEST(sentry->flags, ENTRY_ABORTED)) {
        storeUnlockObject(sentry);
        cbdataFree(state);
        return;
    }
    // The bucket number is left as it is, so the retry a tenth of a second later goes on with the
    // same bucket and nothing is skipped or printed twice.
    if (fwdShouldDeferRead(-1, sentry) == 1) {
        // the page's readers are far behind: let them catch up first
        eventAdd("statObjects", statObjects, state, 0.1, 1);
        return;
    }
    // one bucket with entries per run; the empty ones in front of it are
    // passed over in the same run, or an empty store takes a pass per bucket
    while (state->bucket < store_table->size && hash_bucket_get(store_table, state->bucket) == nullptr)
        state->bucket++;
    if (state->bucket < store_table->size) {
        debug(49, 3)("statObjects: Bucket #%d\n", (int)state->bucket);
        for (HashLink *link = hash_bucket_get(store_table, state->bucket); link; link = link->next) {
            // The cast relies on the hash link being the first member of StoreEntry.
            const StoreEntry *e = (const StoreEntry *)link;
            if (state->filter(e))
                statStoreEntry(sentry, e);
        }
        state->bucket++;
    }
    // Scheduled even when the last bucket has just been done; the next run then finds the bucket
    // number at the end and completes the page. The zero delay lets other events run in between.
    eventAdd("statObjects", statObjects, state, 0.0, 1);
}

// Only sets the listing up and returns with the page still empty; statObjects fills and completes
// it from later events.
static void statObjectsStart(StoreEntry *sentry, StatObjectsFilter *filter)
{
    // The bucket is not set here, so a listing that begins at bucket 0 relies on the allocation
    // being zeroed.
    StatObjectsState *state = (StatObjectsState *)cbdataAllocate(CBDATA_StatObjectsState);
    state->sentry = sentry;
    state->filter = filter;
    // Keeps the page entry alive between event runs. Both endings in statObjects give back exactly
    // this one lock.
    storeLockObject(sentry);
    eventAdd("statObjects", statObjects, state, 0.0, 1);
}

static void stat_objects_get(StoreEntry *sentry)
{
    statObjectsStart(sentry, statFilterAll);
}

static void stat_vmobjects_get(StoreEntry *sentry)
{
    statObjectsStart(sentry, statFilterInMemory);
}

static void stat_openfd_objects_get(StoreEntry *sentry)
{
    statObjectsStart(sentry, statFilterOpenSwapFile);
}

// The last argument is 0 for just the three object listings, whose handlers return before their
// page is filled and complete it later by themselves. The other handlers write their whole text
// before returning and do not call storeComplete, so a new page has to pass the value that fits
// its handler.
static void statRegisterPages(void)
{
    cachemgrRegister("info", "General Runtime Information", info_get, 0, 1);
    cachemgrRegister("filedescriptors", "Process Filedescriptor Allocation", statFiledescriptors, 0, 1);
    cachemgrRegister("objects", "All Cache Objects", stat_objects_get, 0, 0);
    cachemgrRegister("vm_objects", "In-Memory and In-Transit Objects", stat_vmobjects_get, 0, 0);
    cachemgrRegister("openfd_objects", "Objects with Swapout files open", stat_openfd_objects_get, 0, 0);
    cachemgrRegister("io", "Server-side network read() size histograms", stat_io_get, 0, 1);
    cachemgrRegister("counters", "Traffic and Resource Counters", statCountersDump, 0, 1);
    cachemgrRegister("peer_select", "Peer Selection Algorithms", statPeerSelect, 0, 1);
    cachemgrRegister("digest_stats", "Cache Digest and ICP blob", statDigestBlob, 0, 1);
    cachemgrRegister("5min", "5 Minute Average of Counters", stat_5min_get, 0, 1);
    cachemgrRegister("60min", "60 Minute Average of Counters", stat_60min_get, 0, 1);
    cachemgrRegister("utilization", "Cache Utilization", statUtilization, 0, 1);
    cachemgrRegister("histograms", "Full Histogram Counts", statCountersHistograms, 0, 1);
    cachemgrRegister("active_requests", "Client-side Active Requests", statClientRequests, 0, 1);
}
