// The statistics counters every module counts into, their minute and hour
// snapshots, the ratios and medians taken from them, and the statistics
// pages of the cache manager.
#pragma once

#include "core/StatHist.h"
#include "core/util.h"

#include <cstdint>
#include <sys/time.h>

struct Packer;
struct StoreEntry;

// Minute snapshots (index 0 newest) and hour snapshots.
#define N_COUNT_HIST 61
#define N_COUNT_HOUR_HIST 72

// Counts are 64-bit: a busy proxy passes 2^31 loops, reads and requests
// within its uptime. A kilobyte counter is advanced with kbCounterAdd.
struct StatCounterSet {
    struct {
        int clients;  // client addresses known to the client database
        uint64_t requests;
        uint64_t hits;
        uint64_t mem_hits;
        uint64_t disk_hits;
        uint64_t errors;
        kb_t kbytes_in;
        kb_t kbytes_out;
        kb_t hit_kbytes_out;
        StatHist miss_svc_time;  // milliseconds
        StatHist nm_svc_time;
        StatHist nh_svc_time;
        StatHist hit_svc_time;
        StatHist all_svc_time;
    } client_http;
    struct {
        struct {
            uint64_t requests;
            uint64_t errors;
            kb_t kbytes_in;
            kb_t kbytes_out;
        } all, http, ftp, other;
    } server;
    struct {
        uint64_t pkts_sent;
        uint64_t queries_sent;
        uint64_t replies_sent;
        uint64_t pkts_recv;
        uint64_t queries_recv;
        uint64_t replies_recv;
        uint64_t hits_sent;
        uint64_t hits_recv;
        uint64_t replies_queued;
        uint64_t replies_dropped;
        kb_t kbytes_sent;
        kb_t q_kbytes_sent;
        kb_t r_kbytes_sent;
        kb_t kbytes_recv;
        kb_t q_kbytes_recv;
        kb_t r_kbytes_recv;
        StatHist query_svc_time;  // microseconds
        StatHist reply_svc_time;  // microseconds
        uint64_t query_timeouts;
    } icp;
    struct {
        uint64_t requests;  // nothing hands files to an unlink daemon here
    } unlink;
    struct {
        StatHist svc_time;  // milliseconds
    } dns;
    uint64_t page_faults;
    uint64_t select_loops;
    uint64_t select_fds;
    double select_time;  // seconds spent in the select pass
    double cputime;
    struct timeval timestamp;
    StatHist comm_icp_incoming;
    StatHist comm_dns_incoming;
    StatHist comm_http_incoming;
    StatHist select_fds_hist;
    struct {
        struct {
            uint64_t opens;
            uint64_t closes;
            uint64_t reads;
            uint64_t writes;
            uint64_t seeks;
            uint64_t unlinks;
        } disk;
        struct {
            uint64_t accepts;
            uint64_t sockets;
            uint64_t connects;
            uint64_t binds;
            uint64_t closes;
            uint64_t reads;
            uint64_t writes;
            uint64_t recvfroms;
            uint64_t sendtos;
        } sock;
        uint64_t selects;
    } syscalls;
    uint64_t aborted_requests;
    struct {
        uint64_t files_cleaned;
        uint64_t outs;
        uint64_t ins;
    } swap;
};
typedef StatCounterSet StatCounters;

// The current set: running totals since start-up, never reset.
extern StatCounterSet statCounter;

// Read sizes of the server side, per protocol: bucket 0 holds reads of 1
// byte, bucket i reads of 2^(i-1)+1 to 2^i bytes (the last takes the rest).
#define IO_READ_HIST_BUCKETS 16
struct IoReadStats {
    uint64_t reads;
    uint64_t read_hist[IO_READ_HIST_BUCKETS];
};
struct IoStatsRecord {
    IoReadStats Http;
    IoReadStats Ftp;
    IoReadStats Gopher;
    IoReadStats Wais;
};
extern IoStatsRecord IOStats;
// Counts one successful read of len bytes (len > 0).
void statCountRead(IoReadStats *stats, int len);

// Which median get_median_val takes.
enum {
    MEDIAN_HTTP = 0,
    MEDIAN_ICP_QUERY = 1,
    MEDIAN_DNS = 2,
    MEDIAN_HIT = 3,
    MEDIAN_MISS = 4,
    MEDIAN_NM = 5,
    MEDIAN_NH = 6
};

// Zeroes the current set and every ring set, stamps them now, schedules
// statAvgTick and registers the statistics pages. First start only.
void statInit(void);
// The minute tick: snapshot, hour snapshot every 60th tick, warnings.
void statAvgTick(void *unused);
// Frees the histograms of every set (shutdown, tests).
void statFreeMemory(void);

double get_median_val(int minutes, int which);
double statHitRatio(int minutes);
double statMemoryHitRatio(int minutes);
double statDiskHitRatio(int minutes);
double statBytesHitRatio(int minutes);
double statCpuPercent(int minutes);
uint64_t statRecentClientRequests(void);

// The rings, for the pages and the tests: minute and hour snapshots and how
// many of each have been taken.
const StatCounterSet *statMinuteSet(int index);
const StatCounterSet *statHourSet(int index);
int statMinuteTicks(void);
int statHourSnapshots(void);
