// The client database: one record per client address, created on its first
// request or connection. A collection walks the table one bucket per step
// and removes records idle long enough for how much they were used; it is
// scheduled when the table has outgrown the size of the last one.

#include "http/client_db.h"

#include "config/cache_cf.h"
#include "core/Packer.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "http/cache_manager.h"
#include "http/client_side.h"
#include "http/stat.h"
#include "http/url.h"
#include "server/fqdncache.h"
#include "server/later_modules.h"

#include <cstring>

// Counts requests, traffic and open connections per client address, and limits the memory this
// takes. clientdbSetup must create the table first; updates then go through clientdbRecord, which
// finds or adds the record unless the database is switched off. Adding a record may queue a
// collection, which runs as a chain of timed events and shares its progress through the static
// variables below. Lookups keep a shortcut to the last record, so freeing a record has to clear
// it. The ICP denial check reads the same counters to silence a neighbour that is nearly always
// denied.
#define CLIENT_DB_HASH_SIZE 467
#define CUTOFF_SECONDS 3600

static ClientInfo *clientdbAdd(struct in_addr addr);
static ClientInfo *clientdbGet(struct in_addr addr);
static void clientdbFreeItem(void *data);
static void clientdbStartGC(void);
static void clientdbScheduledGC(void *unused);
static void clientdbGC(void *unused);
static void clientdbDumpEntry(StoreEntry *sentry);

static HashTable *client_table = nullptr;
// 1 from the start of a collection until its last bucket is done; meanwhile new records do not
// queue another run.
static int cleanup_running = 0;
// Counts queued collection starts, not the single bucket steps; it returns to 0 when a start
// fires.
static int cleanup_scheduled = 0;
// The record count above which clientdbAdd asks for an early collection. It starts at 0, so the
// very first record already queues one.
static int max_clients = 0;
static int cleanup_removed = 0;
// The next bucket to visit, kept between events so that each step resumes where the last one
// stopped.
static int gc_bucket = 0;
// The record found last: a client's next request is mostly its own again.
static ClientInfo *client_last = nullptr;

static void clientdbCountChanged(void)
{
    statCounter.client_http.clients = client_table ? client_table->count : 0;
}

static ClientInfo *clientdbAdd(struct in_addr addr)
{
    memDataInit(MEM_CLIENT_INFO, sizeof(ClientInfo));
    ClientInfo *c = (ClientInfo *)memAllocByType(MEM_CLIENT_INFO);
    // The record owns this copy of the key, and clientdbFreeItem releases it.
    c->hash.key = xstrdup(dottedQuadText(addr));
    c->addr = addr;
    hash_insert(client_table, c);
    client_last = c;
    clientdbCountChanged();
    // The end of a collection queues the next one three hours ahead and sets the counter to 1. The
    // limit of 2 leaves room for one more start, in 90 seconds, when the table grows faster than
    // that.
    if (client_table->count > max_clients && !cleanup_running && cleanup_scheduled < 2) {
        cleanup_scheduled++;
        eventAdd("client_db garbage collector", clientdbScheduledGC, nullptr, 90, 0);
    }
    return c;
}

// Finds a record without creating one. The shortcut compares raw addresses and so saves building
// the text key and hashing it.
static ClientInfo *clientdbGet(struct in_addr addr)
{
    if (client_table == nullptr)
        return nullptr;
    if (client_last && client_last->addr.s_addr == addr.s_addr)
        return client_last;
    ClientInfo *c = (ClientInfo *)hash_lookup(client_table, dottedQuadText(addr));
    if (c)
        client_last = c;
    return c;
}

// Works even with client_db off and does not add a record. The collector may free the result in a
// later event, so do not keep the pointer that long.
ClientInfo *clientdbFind(struct in_addr addr)
{
    return clientdbGet(addr);
}

int clientdbCount(void)
{
    return client_table ? client_table->count : 0;
}

void clientdbSetup(void)
{
    // Repeated calls change nothing, so existing records survive and the page is not registered
    // again.
    if (client_table)
        return;
    client_table = hash_new((HASHCMP *)strcmp, CLIENT_DB_HASH_SIZE, hash_key_times33);
    cachemgrRegister("client_list", "Cache Client List", clientdbDumpEntry, 0, 1);
}

// The record of an address, made when missing; null with client_db off.
static ClientInfo *clientdbRecord(struct in_addr addr, const char *who)
{
    if (!Config.client_db || client_table == nullptr)
        return nullptr;
    ClientInfo *c = clientdbGet(addr);
    if (c == nullptr)
        c = clientdbAdd(addr);
    if (c == nullptr)
        debug(0, 0)("%s\n", who);
    return c;
}

void clientdbUpdate(struct in_addr addr, int log_type, int protocol, size_t size)
{
    ClientInfo *c = clientdbRecord(addr, "clientdbUpdate: Failed to add entry");
    if (c == nullptr)
        return;
    // Keeps the index inside result_hist; LOG_TYPE_MAX marks the end of the tags and is itself
    // refused.
    if (log_type < 0 || log_type >= LOG_TYPE_MAX)
        return;
    if (protocol == PROTO_HTTP) {
        c->Http.n_requests++;
        c->Http.result_hist[log_type]++;
        kbCounterAdd(&c->Http.kbytes_out, size);
        // Hit bytes are counted in addition to kbytes_out, so they are a part of that total and
        // not a separate share.
        if (clientLogTypeIsHit(log_type))
            kbCounterAdd(&c->Http.hit_kbytes_out, size);
    } else if (protocol == PROTO_ICP) {
        c->Icp.n_requests++;
        c->Icp.result_hist[log_type]++;
        kbCounterAdd(&c->Icp.kbytes_out, size);
        if (log_type == LOG_UDP_HIT)
            kbCounterAdd(&c->Icp.hit_kbytes_out, size);
    }
    c->last_seen = velko_curtime;
}

// Adds delta to the open connections and returns the new count; a delta of 0 reads it. With the
// database off the answer is 0, whatever the record holds.
int clientdbConnections(struct in_addr addr, int delta)
{
    ClientInfo *c = clientdbRecord(addr, "clientdbUpdate: Failed to add entry");
    // The decrement is clamped to what is there: with 2 connections on record and a delta of -3,
    // -2 is added and the count ends at 0.
    if (c == nullptr) {
        // connections counted in before client_db was switched off are
        // still counted out, so the count is right when it comes back on
        if (delta < 0 && (c = clientdbGet(addr)) != nullptr && c->n_established > 0)
            c->n_established += delta < -c->n_established ? -c->n_established : delta;
        return 0;
    }
    c->n_established += delta;
    // a connection counted out that was opened while the database was off
    // never takes the count below nothing
    if (c->n_established < 0)
        c->n_established = 0;
    return c->n_established;
}

// Returns 1 when the address should get no ICP reply. It looks the record up without adding one,
// so an unknown address is simply answered.
int clientdbIcpDenialCheck(struct in_addr addr)
{
    if (!Config.client_db)
        return 0;
    ClientInfo *c = clientdbGet(addr);
    if (c == nullptr)
        return 0;
    // Within an hour of the last cutoff the answer stays 1 without looking at the counters.
    if (velko_curtime - c->cutoff.time < CUTOFF_SECONDS)
        return 1;
    // Counts since the last cutoff, with a floor of 150 so that a few early denials do not trip
    // it: 100 denied out of 100 gives 100 * 100 / 150, about 67 percent. At the floor, 142 denials
    // (94.7 percent) pass and 143 (95.3 percent) cut off.
    int NR = c->Icp.n_requests - c->cutoff.n_req;
    if (NR < 150)
        NR = 150;
    const int ND = c->Icp.result_hist[LOG_UDP_DENIED] - c->cutoff.n_denied;
    const double p = 100.0 * ND / NR;
    if (p < 95.0)
        return 0;
    debug(0, 0)("WARNING: Probable misconfigured neighbor at %s\n", (const char *)c->hash.key);
    debug(0, 0)("WARNING: %d of the last %d ICP replies are DENIED\n", ND, NR);
    debug(0, 0)("WARNING: No replies will be sent for the next %d seconds\n", CUTOFF_SECONDS);
    // Remembers the present totals, so the next judgement covers just the queries that came after
    // this one.
    c->cutoff.time = velko_curtime;
    c->cutoff.n_req = c->Icp.n_requests;
    c->cutoff.n_denied = c->Icp.result_hist[LOG_UDP_DENIED];
    return 1;
}

static void clientdbDumpCounts(Packer *p, const int *hist, int n_requests, int first, int last)
{
    // Skips empty types and stops below LOG_TYPE_MAX even if last is larger.
    for (int l = first; l <= last && l < LOG_TYPE_MAX; l++) {
        if (hist[l] == 0)
            continue;
        // The tag is padded and cut to 20 characters, so TCP_CLIENT_REFRESH_MISS appears as
        // TCP_CLIENT_REFRESH_M.
        packerFormat(p, "        %-20.20s %7d %3d%%\n", log_tags[l], hist[l], percentRounded(hist[l], n_requests));
    }
}

// The totals are summed from the records present now, so clients that were collected no longer
// count in them.
void clientdbDump(Packer *p)
{
    int icp_total = 0, icp_hits = 0, http_total = 0, http_hits = 0, established = 0;
    packerFormat(p, "Cache Clients:\n");
    if (client_table) {
        hash_walk_start(client_table);
        while (const ClientInfo *c = (const ClientInfo *)hash_walk_next(client_table)) {
            packerFormat(p, "Address: %s\n", (const char *)c->hash.key);
            packerFormat(p, "Name: %s\n", fqdncacheNameOrAddress(c->addr));
            packerFormat(p, "Currently established connections: %d\n", c->n_established);
            packerFormat(p, "    ICP Requests %d\n", c->Icp.n_requests);
            clientdbDumpCounts(p, c->Icp.result_hist, c->Icp.n_requests, LOG_TAG_NONE, LOG_TYPE_MAX - 1);
            packerFormat(p, "    HTTP Requests %d\n", c->Http.n_requests);
            clientdbDumpCounts(p, c->Http.result_hist, c->Http.n_requests, LOG_TAG_NONE, LOG_TYPE_MAX - 1);
            packerFormat(p, "\n");
            for (int l = 0; l < LOG_TYPE_MAX; l++) {
                icp_total += c->Icp.result_hist[l];
                http_total += c->Http.result_hist[l];
                if (clientLogTypeIsHit(l))
                    http_hits += c->Http.result_hist[l];
            }
            // For ICP a single type is a hit, while HTTP hits are the several types that
            // clientLogTypeIsHit accepts.
            icp_hits += c->Icp.result_hist[LOG_UDP_HIT];
            established += c->n_established;
        }
        hash_walk_end(client_table);
    }
    packerFormat(p, "TOTALS\n");
    packerFormat(p, "ICP : %d Queries, %d Hits (%3d%%)\n", icp_total, icp_hits, percentRounded(icp_hits, icp_total));
    packerFormat(p, "HTTP: %d Requests, %d Hits (%3d%%)\n", http_total, http_hits,
                 percentRounded(http_hits, http_total));
    packerFormat(p, "Connections: %d\n", established);
}

static void clientdbDumpEntry(StoreEntry *sentry)
{
    Packer p;
    packerBindStore(&p, sentry);
    clientdbDump(&p);
    packerRelease(&p);
}

// The caller must have taken the record out of the table, or be tearing the table down.
static void clientdbFreeItem(void *data)
{
    ClientInfo *c = (ClientInfo *)data;
    // Without this, clientdbGet could return the freed record for the next request from the same
    // address.
    if (c == client_last)
        client_last = nullptr;
    xfree(c->hash.key);
    memFreeByType(c, MEM_CLIENT_INFO);
}

void clientdbFreeMemory(void)
{
    if (client_table == nullptr)
        return;
    // Records go first, while the table can still reach them; the resets after it let
    // clientdbSetup start from a clean state.
    hash_free_items(client_table, clientdbFreeItem);
    hash_free(client_table);
    client_table = nullptr;
    cleanup_running = 0;
    cleanup_scheduled = 0;
    max_clients = 0;
    cleanup_removed = 0;
    gc_bucket = 0;
    statCounter.client_http.clients = 0;
}

static void clientdbScheduledGC(void *unused)
{
    (void)unused;
    cleanup_scheduled = 0;
    clientdbStartGC();
}

static void clientdbStartGC(void)
{
    max_clients = client_table->count;
    cleanup_running = 1;
    cleanup_removed = 0;
    // Handles the first bucket at once; the later ones follow by event.
    clientdbGC(nullptr);
}

// Whether an idle record goes: the more it was used, the longer it stays.
static int clientdbIdleEnough(const ClientInfo *c)
{
    const time_t age = velko_curtime - c->last_seen;
    // A record with open connections stays however old it is, since its count is still needed when
    // they close.
    if (c->n_established)
        return 0;
    // The limits run from heavy to light use. A client with 150 HTTP requests stays for 24 hours,
    // one with 20 for 4 hours, one with 2 for 5 minutes, and one with a single request for a
    // minute. ICP queries alone keep a record for 4 hours at most.
    if (age < 24 * 3600 && c->Http.n_requests > 100)
        return 0;
    if (age < 4 * 3600 && (c->Http.n_requests > 10 || c->Icp.n_requests > 10))
        return 0;
    if (age < 5 * 60 && (c->Http.n_requests > 1 || c->Icp.n_requests > 1))
        return 0;
    if (age < 60)
        return 0;
    return 1;
}

static void clientdbGC(void *unused)
{
    (void)unused;
    // A step queued before clientdbFreeMemory may fire after it, when there is no table left to
    // walk.
    if (client_table == nullptr)
        return;
    HashLink *link = hash_bucket_get(client_table, (unsigned int)gc_bucket++);
    while (link) {
        ClientInfo *c = (ClientInfo *)link;
        // The next link is read before the record can be freed below.
        link = link->next;
        if (!clientdbIdleEnough(c))
            continue;
        hash_unlink(client_table, c);
        clientdbFreeItem(c);
        cleanup_removed++;
    }
    clientdbCountChanged();
    // One bucket per 0.15 seconds spreads the work: 467 buckets take about 70 seconds. Records
    // added meanwhile to a bucket already passed wait for the next collection.
    if ((unsigned int)gc_bucket < client_table->size) {
        eventAdd("client_db garbage collector", clientdbGC, nullptr, 0.15, 0);
        return;
    }
    gc_bucket = 0;
    cleanup_running = 0;
    // Allows growth by half before an early run: with 1000 records left, the 1501st queues one.
    max_clients = client_table->count * 3 / 2;
    // Without growth a collection still follows in three hours, so idle records go even when no
    // new clients arrive.
    if (!cleanup_scheduled) {
        cleanup_scheduled = 1;
        eventAdd("client_db garbage collector", clientdbScheduledGC, nullptr, 3 * 3600, 0);
    }
    debug(0, 2)("clientdbGC: Removed %d entries\n", cleanup_removed);
}
