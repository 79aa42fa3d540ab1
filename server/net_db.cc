// The network measurement database: entries per /24 network with the
// pinger's averages, host names linked to them, parents' reports, the
// least-recently-used purge, the 15-byte exchange records served and read
// through the store, the "netdb_state" file and the "netdb" page.
#include "server/net_db.h"

#include "config/cache_cf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/logfile.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/cache_manager.h"
#include "http/internal.h"
#include "http/mime.h"
#include "http/url.h"
#include "platform/os2port.h"
#include "server/forward.h"
#include "server/icmp.h"
#include "server/ipcache.h"
#include "server/later_modules.h"
#include "server/neighbors.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_dir.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>


// Keeps round-trip times and hop counts per /24 network in one table and points host names at
// those networks from a second one. A ping resolves the host name, links it to its network and is
// sent; the reply then moves the network's averages. Reports about parents, single or read from a
// peer's binary reply, go into a per-network list sorted by round-trip time, from which the
// closest parent is picked. Both tables are made in netdbInit and dropped together, so a null
// addr_table means the database is off. An entry owns its host names and its peer list, and
// netdbRelease is where all of them are freed.
struct netdbExchangeState {
    peer *p;
    request_t *r;
    StoreEntry *e;
    store_client *sc;
    // Store offset just past the last byte received; a copy that waits for more data asks from
    // here.
    off_t seen;
    // Store offset just past the last byte consumed, reply header included. Zero means that the
    // header has not been passed yet.
    off_t used;
    size_t buf_sz;
    char buf[4096];
};

static void netdbSaveState(void *unused);
static void netdbSendPing(const ipcache_addrlist *ia, void *data);
static void netdbRelease(netdbEntry *n);
static void netdbExchangeHandleReply(void *data, char *buf, ssize_t size);
static void netdbExchangeDone(netdbExchangeState *ex);
static net_db_peer *netdbPeerAdd(netdbEntry *n, peer *e);
static void netdbPeerUpdate(netdbEntry *n, peer *e, double rtt, double hops);
static const char *netdbPeerName(const char *name);

static HashTable *addr_table = nullptr;
// Keyed by host name. A host has one net_db_name, which belongs to one network at a time, while a
// network may have many.
static HashTable *host_table = nullptr;
// Holds one copy of each peer name for all net_db_peer records to share, which is why netdbRelease
// frees the peer array but not the names.
static wordlist *peer_names = nullptr;
static int CBDATA_netdbExchangeState = 0;

/* ------------------------------------------------------------ entries */

// Every entry, so that the caller may release them while it goes.
static std::vector<netdbEntry *> netdbAllEntries(void)
{
    std::vector<netdbEntry *> list;
    if (!addr_table)
        return list;
    hash_walk_start(addr_table);
    netdbEntry *n;
    while ((n = (netdbEntry *)hash_walk_next(addr_table)) != nullptr)
        list.push_back(n);
    hash_walk_end(addr_table);
    return list;
}

static struct in_addr networkFromInaddr(struct in_addr a)
{
    struct in_addr b;
    b.s_addr = htonl(ntohl(a.s_addr) & 0xFFFFFF00u);
    return b;
}

int netdbEntryCount(void)
{
    return addr_table ? addr_table->count : 0;
}

netdbEntry *netdbLookupAddr(struct in_addr addr)
{
    if (!addr_table)
        return nullptr;
    char key[16];
    boundedStrCopy(key, inet_ntoa(networkFromInaddr(addr)), sizeof(key));
    return (netdbEntry *)hash_lookup(addr_table, key);
}

// The name found last: a request asks for its host several times over.
static net_db_name *netdb_last_name = nullptr;

netdbEntry *netdbLookupHost(const char *host)
{
    if (!host_table)
        return nullptr;
    // The remembered name stays right when a host moves, because netdbAddHost changes the entry
    // behind the same net_db_name. netdbRelease resets it before freeing the name it points to.
    net_db_name *x = netdb_last_name;
    if (!x || strcmp((const char *)x->hash.key, host) != 0) {
        x = (net_db_name *)hash_lookup(host_table, host);
        if (x)
            netdb_last_name = x;
    }
    return x ? x->net_db_entry : nullptr;
}

static netdbEntry *netdbAdd(struct in_addr addr)
{
    // The purge runs before the lookup, so the entry returned is one that the purge has left in
    // place. The limit is tested with ">", so the table can hold netdb_high + 1 entries before a
    // purge starts.
    if (netdbEntryCount() > Config.netdb_high)
        netdbPurgeLRU();
    netdbEntry *n = netdbLookupAddr(addr);
    if (n)
        return n;
    n = (netdbEntry *)memAllocByType(MEM_NETDBENTRY);
    boundedStrCopy(n->network, inet_ntoa(networkFromInaddr(addr)), sizeof(n->network));
    n->hash.key = n->network;
    hash_insert(addr_table, n);
    return n;
}

// The host must not be in host_table yet, as the assertion checks; callers look it up first. The
// name is copied, so the caller keeps its own string.
static void netdbHostInsert(netdbEntry *n, const char *hostname)
{
    net_db_name *x = (net_db_name *)memAllocByType(MEM_NET_DB_NAME);
    x->hash.key = xstrdup(hostname);
    x->next = n->hosts;
    n->hosts = x;
    x->net_db_entry = n;
    velko_assert(hash_lookup(host_table, hostname) == nullptr);
    hash_insert(host_table, x);
    n->link_count++;
}

static void netdbHostUnlink(netdbEntry *n, net_db_name *x)
{
    // X points at the link that leads to the current name, so the head of the list and a later
    // element are removed by the same assignment. The name itself is not freed, as netdbAddHost
    // links it to another network.
    for (net_db_name **X = &n->hosts; *X; X = &(*X)->next) {
        if (*X == x) {
            *X = x->next;
            n->link_count--;
            return;
        }
    }
}

// A new host gets a name record under its network, and a known host whose address is still in the
// same network changes nothing. Otherwise the existing record is moved over, which keeps its key
// and its place in host_table.
netdbEntry *netdbAddHost(const char *host, struct in_addr addr)
{
    net_db_name *x = (net_db_name *)hash_lookup(host_table, host);
    if (x == nullptr) {
        netdbEntry *n = netdbAdd(addr);
        netdbHostInsert(n, host);
        return n;
    }
    netdbEntry *old = x->net_db_entry;
    netdbEntry *na = netdbLookupAddr(addr);
    if (na == old)
        return old;
    // the host moved: it follows its address
    netdbEntry *n = netdbAdd(addr);
    debug(38, 3)("netdbSendPing: %s moved from %s to %s\n", host, old->network, n->network);
    // Taking the name off the old list must come first, since x->next serves both lists and is
    // overwritten by the next line.
    netdbHostUnlink(old, x);
    x->next = n->hosts;
    n->hosts = x;
    x->net_db_entry = n;
    n->link_count++;
    return n;
}

static void netdbRelease(netdbEntry *n)
{
    net_db_name *x;
    // Each name leaves host_table before its key is freed, because the table refers to that key
    // until then.
    while ((x = n->hosts) != nullptr) {
        n->hosts = x->next;
        if (x == netdb_last_name)
            netdb_last_name = nullptr;
        hash_unlink(host_table, x);
        xfree(x->hash.key);
        memFreeByType(x, MEM_NET_DB_NAME);
    }
    xfree(n->peers);
    n->peers = nullptr;
    if (hash_lookup(addr_table, n->network) == nullptr)
        warnOrDump("netdbHashDelete: key not found");
    else
        hash_unlink(addr_table, n);
    // The memory goes last: n->network is the key used to find and unlink the entry just above.
    memFreeByType(n, MEM_NETDBENTRY);
}

// Releases entries from the oldest last_use_time on until the count is below netdb_low. With a low
// mark of 900 and 1001 entries, 102 are released and 899 stay. The list is a snapshot, so
// unlinking entries does not disturb a table walk.
void netdbPurgeLRU(void)
{
    std::vector<netdbEntry *> list = netdbAllEntries();
    std::stable_sort(list.begin(), list.end(),
                     [](const netdbEntry *a, const netdbEntry *b) { return a->last_use_time < b->last_use_time; });
    for (netdbEntry *e : list) {
        if (netdbEntryCount() < Config.netdb_low)
            break;
        netdbRelease(e);
    }
}

// Forgets the whole /24 network of the address, with its averages, host names and peer reports,
// not just the one address.
void netdbDeleteAddrNetwork(struct in_addr addr)
{
    netdbEntry *n = netdbLookupAddr(addr);
    if (n == nullptr)
        return;
    debug(38, 3)("netdbDeleteAddrNetwork: %s\n", n->network);
    netdbRelease(n);
}

/* ------------------------------------------------------------ pings */

struct netdbPingData {
    // An own copy, because the lookup's answer may come after the caller's string is gone.
    // netdbPingDataFree releases it along with the record.
    char *host;
};
static int CBDATA_netdbPingData = 0;

static void netdbPingDataFree(void *data)
{
    xfree(((netdbPingData *)data)->host);
}

// Starts a ping unless the host's network has one scheduled for now or later. The name must be
// resolved first, so the sending is done in netdbSendPing, which also frees pd on each of its
// paths.
void netdbPingSite(const char *hostname)
{
    if (!addr_table)
        return;
    netdbEntry *n = netdbLookupHost(hostname);
    if (n && n->next_ping_time >= velko_curtime)
        return;
    CBDATA_netdbPingData =
        cbdataRegisterType(CBDATA_netdbPingData, "netdbPingData", sizeof(netdbPingData), netdbPingDataFree);
    netdbPingData *pd = (netdbPingData *)cbdataAllocate(CBDATA_netdbPingData);
    pd->host = xstrdup(hostname);
    ipcache_nbgethostbyname(hostname, netdbSendPing, pd);
}

static void netdbSendPing(const ipcache_addrlist *ia, void *data)
{
    netdbPingData *pd = (netdbPingData *)data;
    const char *hostname = pd->host;
    // The table is tested again here because netdbFreeMemory may have run between the lookup and
    // its answer.
    if (ia == nullptr || ia->count == 0 || !addr_table) {
        cbdataFree(pd);
        return;
    }
    // The current address is used if its index lies within the list, otherwise the first one; the
    // count was checked to be nonzero above.
    struct in_addr addr = ia->in_addrs[ia->cur < ia->count ? ia->cur : 0];
    netdbEntry *n = netdbAddHost(hostname, addr);
    // This test is needed besides the one in netdbPingSite: a host seen for the first time may
    // fall into a network that was pinged a moment ago through another host.
    if (n->next_ping_time <= velko_curtime) {
        debug(38, 3)("netdbSendPing: pinging %s\n", hostname);
        icmpDomainPing(addr, hostname);
        n->pings_sent++;
        // The time is set on sending, not on the reply, so a network that never answers is also
        // pinged no more than once per netdb_ping_period.
        n->next_ping_time = velko_curtime + Config.netdb_ping_period;
        n->last_use_time = velko_curtime;
    }
    cbdataFree(pd);
}

// Works as a running average whose newest sample weighs 1/N, with N stopping at 5. With an average
// of 100, a reply of 40 as the third one gives (100 * 2 + 40) / 3 = 80; as the tenth it gives (100
// * 4 + 40) / 5 = 88. Replies from networks not in the table are dropped.
void netdbHandlePingReply(struct in_addr from, int hops, int rtt)
{
    netdbEntry *n = netdbLookupAddr(from);
    if (n == nullptr)
        return;
    int N = ++n->pings_recv;
    if (N > 5)
        N = 5;
    // Zero stands for "not measured" elsewhere: netdbBinaryExchange skips such networks and
    // netdbClosestParent does not compare against them. A very fast reply therefore counts as 1.
    if (rtt < 1)
        rtt = 1;
    n->hops = (n->hops * (N - 1) + hops) / N;
    n->rtt = (n->rtt * (N - 1) + rtt) / N;
    debug(38, 3)("netdbHandlePingReply: %s; rtt=%5.1f  hops=%4.1f\n", n->network, n->rtt, n->hops);
}

// The network of a known host, stamped as used now.
static netdbEntry *netdbUseHost(const char *host)
{
    netdbEntry *n = netdbLookupHost(host);
    if (n)
        n->last_use_time = velko_curtime;
    return n;
}

// Rounds to the nearest whole number, so 12.5 gives 13 and 12.4 gives 12. An unknown host gives 0,
// the same as a network without a measurement. Asking also refreshes last_use_time, which protects
// the network from the next purge.
int netdbHostRtt(const char *host)
{
    netdbEntry *n = netdbUseHost(host);
    return n ? (int)(n->rtt + 0.5) : 0;
}

int netdbHostHops(const char *host)
{
    netdbEntry *n = netdbUseHost(host);
    return n ? (int)(n->hops + 0.5) : 0;
}

/* ------------------------------------------------------------ peers */

static const char *netdbPeerName(const char *name)
{
    // The list is searched from its head and a new name is added when none matches, so equal names
    // share one pointer that outlives the entries.
    for (const wordlist *w = peer_names; w; w = w->next)
        if (!strcmp(w->key, name))
            return w->key;
    return wordlistAppend(&peer_names, name)->key;
}

static net_db_peer *netdbPeerAdd(netdbEntry *n, peer *e)
{
    // The array grows by doubling, 2, 4, 8 and so on. Growing may move it, so pointers to its
    // records must not be kept over this call.
    if (n->n_peers == n->n_peers_alloc) {
        int osize = n->n_peers_alloc;
        n->n_peers_alloc = osize ? osize * 2 : 2;
        if (osize)
            debug(38, 3)("netdbPeerAdd: Growing peer list for '%s' to %d\n", n->network, n->n_peers_alloc);
        n->peers = (net_db_peer *)xrealloc(n->peers, sizeof(net_db_peer) * (size_t)n->n_peers_alloc);
    }
    net_db_peer *p = &n->peers[n->n_peers++];
    memset(p, 0, sizeof(*p));
    p->peername = netdbPeerName(e->host);
    return p;
}

// Replaces the peer's earlier report or adds a first one, then sorts the array again.
// netdbClosestParent relies on this ascending order to stop early. After the sort, p may point at
// another peer's record.
static void netdbPeerUpdate(netdbEntry *n, peer *e, double rtt, double hops)
{
    net_db_peer *p = nullptr;
    for (int i = 0; i < n->n_peers; i++)
        if (!strcmp(n->peers[i].peername, e->host))
            p = &n->peers[i];
    if (p == nullptr)
        p = netdbPeerAdd(n, e);
    p->rtt = rtt;
    p->hops = hops;
    p->expires = velko_curtime + 3600;
    if (n->n_peers >= 2)
        std::stable_sort(n->peers, n->peers + n->n_peers,
                         [](const net_db_peer &a, const net_db_peer &b) { return a.rtt < b.rtt; });
}

// Reports are taken only for hosts already in the table; an unknown host is logged and not added.
void netdbUpdatePeer(request_t *r, peer *e, int irtt, int ihops)
{
    debug(38, 3)("netdbUpdatePeer: '%s', %d hops, %d rtt\n", r->host, ihops, irtt);
    netdbEntry *n = netdbLookupHost(r->host);
    if (n == nullptr) {
        debug(38, 3)("netdbUpdatePeer: host '%s' not found\n", r->host);
        return;
    }
    netdbPeerUpdate(n, e, irtt, ihops);
}

// Walks the network's reports from the fastest up and returns the first usable parent, or null
// when the network is unknown, has no reports or no parent qualifies.
peer *netdbClosestParent(request_t *request)
{
    netdbEntry *n = netdbLookupHost(request->host);
    if (n == nullptr) {
        // The host name may be new although its network is known through other hosts, so the
        // address is tried as well.
        const ipcache_addrlist *ia = ipcache_gethostbyname(request->host, 0);
        if (ia && ia->count)
            n = netdbLookupAddr(ia->in_addrs[ia->cur < ia->count ? ia->cur : 0]);
    }
    if (n == nullptr || n->n_peers == 0)
        return nullptr;
    n->last_use_time = velko_curtime;
    for (int i = 0; i < n->n_peers; i++) {
        // With our own time at 50 and reports of 30 and 70, the first parent is considered and the
        // second ends the walk. As the list is sorted, those after it are farther still. When our
        // own time is 0 there is nothing to compare, and the whole list is open.
        const net_db_peer *h = &n->peers[i];
        // a parent farther than we are ends the walk
        if (n->rtt > 0 && n->rtt < h->rtt)
            break;
        // The record holds just a name, so the peer is looked up each time; one that is no longer
        // found is passed over.
        peer *p = peerFindByName(h->peername);
        if (p == nullptr)
            continue;
        if (neighborType(p, request) != PEER_PARENT)
            continue;
        if (!peerHTTPOkay(p, request))
            continue;
        return p;
    }
    return nullptr;
}

/* ------------------------------------------------------------ exchange */

static void netdbPut32(unsigned char *p, uint32_t v)
{
    v = htonl(v);
    // Copied bytewise, since the numbers start at offsets 6 and 11 of a record and need not be
    // aligned.
    memcpy(p, &v, 4);
}

// Writes three groups of one tag byte and four value bytes. The address is already in network
// order and is copied as it is; the numbers become thousandths, so a time of 12.5 is sent as
// 12500, the bytes 00 00 30 D4.
void netdbRecordEncode(unsigned char *out, struct in_addr net, double rtt, double hops)
{
    out[0] = NETDB_EX_NETWORK;
    memcpy(out + 1, &net.s_addr, 4);
    out[5] = NETDB_EX_RTT;
    netdbPut32(out + 6, (uint32_t)(int)(rtt * 1000));
    out[10] = NETDB_EX_HOPS;
    netdbPut32(out + 11, (uint32_t)(int)(hops * 1000));
}

// Reads the groups by tag, so their order does not matter; a missing one leaves its value at 0,
// and of a repeated one the last counts. An unknown tag returns 0 with whatever was read before it
// already in the outputs.
int netdbRecordDecode(const unsigned char *in, struct in_addr *net, double *rtt, double *hops)
{
    net->s_addr = 0;
    *rtt = *hops = 0.0;
    for (int o = 0; o < NETDB_RECORD_SZ; o += 5) {
        uint32_t v;
        memcpy(&v, in + o + 1, 4);
        switch (in[o]) {
        case NETDB_EX_NETWORK:
            net->s_addr = v;
            break;
        case NETDB_EX_RTT:
            *rtt = (double)(int32_t)ntohl(v) / 1000.0;
            break;
        case NETDB_EX_HOPS:
            *hops = (double)(int32_t)ntohl(v) / 1000.0;
            break;
        default:
            return 0;
        }
    }
    return 1;
}

static int netdbIsDottedQuad(const char *text)
{
    struct in_addr a;
    // inet_aton alone also accepts hexadecimal parts and text after a blank; the strspn test
    // leaves only digits and dots.
    return inet_aton(text, &a) != 0 && strspn(text, "0123456789.") == strlen(text);
}

// Sends the measured networks as a reply whose body is just records, one after another. The header
// goes into the store first, since the reader looks for its end before it reads records. With the
// database off the reply still completes, with an empty body.
void netdbBinaryExchange(StoreEntry *s)
{
    storeBeginBuffering(s);
    HttpReply *reply = httpReplyNew();
    http_version_t ver = {1, 0};
    httpReplyFillHeaders(reply, ver, 200, "OK", nullptr, -1, velko_curtime, -2);
    httpReplyStoreAppend(reply, s);
    httpReplyTakeOver(s->mem_obj->reply, reply);
    unsigned char buf[4096];
    int i = 0;
    if (addr_table) {
        hash_walk_start(addr_table);
        netdbEntry *n;
        while ((n = (netdbEntry *)hash_walk_next(addr_table)) != nullptr) {
            // Networks without a measurement have nothing to report, and times over 60000 are left
            // out.
            if (n->rtt == 0.0 || n->rtt > 60000.0)
                continue;
            struct in_addr addr;
            if (!netdbIsDottedQuad(n->network) || !inet_aton(n->network, &addr))
                continue;
            // The buffer holds 273 records, 4095 of its 4096 bytes, and is written out before the
            // next would overrun it. Records are thus never split between two appends.
            if (i + NETDB_RECORD_SZ > (int)sizeof(buf)) {
                storeAppend(s, (const char *)buf, i);
                i = 0;
            }
            netdbRecordEncode(buf + i, addr, n->rtt, n->hops);
            i += NETDB_RECORD_SZ;
        }
        hash_walk_end(addr_table);
    }
    if (i > 0)
        storeAppend(s, (const char *)buf, i);
    storeEndBuffering(s);
    storeComplete(s);
}

static void netdbExchangeStateFree(void *data)
{
    (void)data;
}

void netdbExchangeStart(void *data)
{
    peer *p = (peer *)data;
    char *uri = internalPeerUrl(p->host, p->http_port, "/velko-internal-dynamic/", "netdb");
    debug(38, 3)("netdbExchangeStart: Requesting '%s'\n", uri);
    // Parsing is done on a copy, as uri is still needed for the log and as the key of the store
    // entry.
    char *copy = xstrdup(uri);
    request_t *r = urlParse(METHOD_GET, copy);
    xfree(copy);
    if (r == nullptr) {
        debug(38, 1)("netdbExchangeStart: Bad URI %s\n", uri);
        return;
    }
    CBDATA_netdbExchangeState = cbdataRegisterType(CBDATA_netdbExchangeState, "netdbExchangeState",
                                                   sizeof(netdbExchangeState), netdbExchangeStateFree);
    netdbExchangeState *ex = (netdbExchangeState *)cbdataAllocate(CBDATA_netdbExchangeState);
    // The fetch may outlast the peer. The lock keeps the pointer testable with cbdataValid in the
    // reply handler, and netdbExchangeDone gives it back.
    cbdataLock(p);
    ex->p = p;
    ex->r = requestRetain(r);
    ex->r->http_ver = http_version_t{1, 0};
    ex->e = storeCreateEntry(uri, uri, null_request_flags, METHOD_GET);
    ex->buf_sz = sizeof(ex->buf);
    ex->sc = storeClientAttach(ex->e, ex);
    // The reader is attached and waiting before fwdStart begins the fetch that fills the entry.
    storeClientCopy(ex->sc, ex->e, ex->seen, ex->used, ex->buf_sz, ex->buf, netdbExchangeHandleReply, ex);
    // loop-detected: peer selection goes straight to the peer's host
    ex->r->flags.loopdetect = 1;
    if (p->login)
        boundedStrCopy(ex->r->login, p->login, sizeof(ex->r->login));
    ex->r->client_addr = no_addr;
    fwdStart(-1, ex->e, ex->r);
}

// Takes records while at least 15 bytes are left and max_records is not reached. From 40 bytes it
// reads two records and returns 30; the caller must offer the other 10 again with what follows
// them. At a bad tag it returns -1, but the records before it have already been applied.
int netdbExchangeParse(peer *from, const char *buf, size_t len, int max_records)
{
    int used = 0;
    for (int nused = 0; len - (size_t)used >= NETDB_RECORD_SZ && nused < max_records; nused++) {
        struct in_addr addr;
        double rtt, hops;
        if (!netdbRecordDecode((const unsigned char *)buf + used, &addr, &rtt, &hops))
            return -1;
        // A record without an address or with a time of zero or less is stepped over, yet its
        // bytes count as used.
        if (addr.s_addr != 0 && rtt > 0) {
            // Looking up first means that a known network does not go through netdbAdd, where a
            // purge could start.
            netdbEntry *n = netdbLookupAddr(addr);
            if (n == nullptr)
                n = netdbAdd(addr);
            netdbPeerUpdate(n, from, rtt, hops);
            debug(38, 3)("netdbExchangeUpdatePeer: '%s', %0.1f hops, %0.1f rtt\n", n->network, hops, rtt);
        }
        used += NETDB_RECORD_SZ;
    }
    return used;
}

// Runs once per piece of the reply and either asks for the next piece or ends in
// netdbExchangeDone, after which ex is gone. The first piece must yield the header; later ones
// start inside the body at ex->used.
static void netdbExchangeHandleReply(void *data, char *buf, ssize_t size)
{
    netdbExchangeState *ex = (netdbExchangeState *)data;
    if (size < 0) {
        netdbExchangeDone(ex);
        return;
    }
    // The copy began at ex->used, so this is the store offset just past the data in hand.
    ex->seen = ex->used + size;
    if (!cbdataValid(ex->p)) {
        debug(38, 3)("netdbExchangeHandleReply: Peer became invalid\n");
        netdbExchangeDone(ex);
        return;
    }
    if (EBIT_TEST(ex->e->flags, ENTRY_ABORTED)) {
        netdbExchangeDone(ex);
        return;
    }
    const bool pending = ex->e->store_status == STORE_PENDING;
    const char *p = buf;
    size_t left = (size_t)size;
    off_t used_before = ex->used;
    if (ex->used == 0) {
        size_t hdr_sz = mimeHeadersEnd(buf, (size_t)size);
        if (hdr_sz == 0) {
            // not all here yet; a header that fills the buffer never will be
            if (pending && (size_t)size < ex->buf_sz) {
                // The offset stays at 0, so the next call sees the header again from its first
                // byte, with more behind it.
                storeClientCopy(ex->sc, ex->e, ex->seen, 0, ex->buf_sz, ex->buf, netdbExchangeHandleReply, ex);
                return;
            }
            debug(38, 2)("netdbExchangeHandleReply: no whole reply header\n");
            netdbExchangeDone(ex);
            return;
        }
        HttpReply *rep = ex->e->mem_obj->reply;
        // The stored reply may already be filled in; it is parsed from the buffer only if it has
        // no status yet.
        if (rep->sline.status == 0)
            httpReplyParseBuffer(rep, buf, buf + hdr_sz);
        if (rep->sline.status != 200) {
            netdbExchangeDone(ex);
            return;
        }
        p += hdr_sz;
        left -= hdr_sz;
        ex->used += (off_t)hdr_sz;
    }
    int n = netdbExchangeParse(ex->p, p, left, 20);
    if (n < 0) {
        debug(38, 1)("netdbExchangeHandleReply: corrupt data, aborting\n");
        netdbExchangeDone(ex);
        return;
    }
    // For example, a 200-byte header and 20 records move ex->used from 0 to 500, and the next copy
    // starts at 500. Asking again without waiting requires that ex->used grew, so a leftover
    // shorter than a record cannot repeat for ever once the entry is complete.
    ex->used += n;
    // The next copy starts at the first byte not used: records past the
    // twenty of a call, and one cut by the buffer's end, come again whole.
    if (ex->used > used_before && (pending || ex->used < ex->e->mem_obj->inmem_hi)) {
        storeClientCopy(ex->sc, ex->e, ex->used, ex->used, ex->buf_sz, ex->buf, netdbExchangeHandleReply, ex);
    } else if (pending) {
        // only part of a record here: wait for bytes past those seen
        storeClientCopy(ex->sc, ex->e, ex->seen, ex->used, ex->buf_sz, ex->buf, netdbExchangeHandleReply, ex);
    } else {
        // complete, and nothing left but less than a record
        debug(38, 3)("netdbExchangeHandleReply: Done\n");
        netdbExchangeDone(ex);
    }
}

// Gives back what netdbExchangeStart took: the request, the store client, the entry and the lock
// on the peer. The client is unregistered while the entry is still held, and ex goes last because
// the other calls need its fields.
static void netdbExchangeDone(netdbExchangeState *ex)
{
    debug(38, 3)("netdbExchangeDone: %s\n", storeEntryUrl(ex->e));
    requestRelease(ex->r);
    ex->r = nullptr;
    storeUnregister(ex->sc, ex->e, ex);
    storeUnlockObject(ex->e);
    ex->e = nullptr;
    cbdataUnlock(ex->p);
    ex->p = nullptr;
    cbdataFree(ex);
}

/* ------------------------------------------------------------ state file */

int netdbSaveStateTo(const char *dir)
{
    if (!addr_table)
        return 0;
    char path[1024], tmp[1100];
    snprintf(path, sizeof(path), "%s/netdb_state", dir);
    // The temporary file lies in the same directory, so the rename stays within one file system
    // and replaces the old state in one step.
    snprintf(tmp, sizeof(tmp), "%s.new", path);
    // Removes what an interrupted save may have left, so that the new file starts empty.
    unlink(tmp);
    BufferedLog *lf = logfileOpen(tmp, 4096, 0);
    if (lf == nullptr) {
        debug(38, 0)("netdbSaveState: %s: %s\n", tmp, strerror(errno));
        return -1;
    }
    int count = 0;
    hash_walk_start(addr_table);
    netdbEntry *n;
    while ((n = (netdbEntry *)hash_walk_next(addr_table)) != nullptr) {
        // A network that never answered has no averages worth keeping.
        if (n->pings_recv == 0)
            continue;
        // netdbReloadStateText reads these fields by position: network, sent, received, hops,
        // round-trip time, next ping, last use, then host names up to the end of the line. Any
        // change here must be made there too.
        logfileFormat(lf, "%s %d %d %10.5f %10.5f %d %d", n->network, n->pings_sent, n->pings_recv, n->hops,
                      n->rtt, (int)n->next_ping_time, (int)n->last_use_time);
        for (const net_db_name *x = n->hosts; x; x = x->next)
            logfileFormat(lf, " %s", (const char *)x->hash.key);
        logfileFormat(lf, "\n");
        count++;
    }
    hash_walk_end(addr_table);
    // The log is buffered, so it is closed before the rename gives the file its final name.
    logfileShut(lf);
    // the old state stays whole until the new one is
    if (rename(tmp, path) != 0) {
        debug(38, 0)("netdbSaveState: %s: %s\n", path, strerror(errno));
        unlink(tmp);
        return -1;
    }
    return count;
}

// A measurement from the file: a number the averages and the exchange's
// fixed-point fields can hold, or the line is not taken.
static int netdbStateValue(const char *text, double *out)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    // strtod also takes "nan" and "inf", which isfinite refuses, and the test of *end refuses
    // trailing text. The upper limit times 1000 is 1000000000, which still fits the signed 32 bits
    // of an exchange field.
    if (end == text || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1000000.0)
        return 0;
    *out = v;
    return 1;
}

// Takes one network per line and skips lines that do not parse, so one bad line does not cost the
// rest. Returns the number of networks added.
int netdbReloadStateText(const char *data, size_t len)
{
    if (!addr_table)
        return 0;
    int count = 0;
    // A copy is needed in any case, since strtok_r and the line splitting write NULs into the
    // text.
    std::string copy(data, len);  // ends in a NUL, whatever the data does
    char *end = copy.data() + len;
    for (char *line = copy.data(); line < end;) {
        char *nl = (char *)memchr(line, '\n', (size_t)(end - line));
        char *next = nl ? nl + 1 : end;
        if (nl)
            *nl = '\0';
        char *save = nullptr;
        char *t = strtok_r(line, " \t\r", &save);
        // Moved on before the checks, so that each "continue" below goes to the next line.
        line = next;
        struct in_addr addr;
        // A network already in the table is kept as it is; of two lines for the same network the
        // first wins.
        if (t == nullptr || !netdbIsDottedQuad(t) || !inet_aton(t, &addr) || netdbLookupAddr(addr))
            continue;
        const char *fields[6];
        int got = 0;
        // Collects sent, received, hops, round-trip time, next ping and last use, as fields 0 to
        // 5. A line with fewer is dropped before an entry is made.
        while (got < 6 && (fields[got] = strtok_r(nullptr, " \t\r", &save)) != nullptr)
            got++;
        double hops, rtt;
        if (got < 6 || atoi(fields[1]) == 0 || !netdbStateValue(fields[2], &hops) || !netdbStateValue(fields[3], &rtt))
            continue;
        netdbEntry *n = netdbAdd(addr);
        // the counts restart, the averages are kept
        n->pings_sent = 1;
        // Starting from 1 gives the saved average the weight of a single sample: with 80 saved, a
        // first reply of 40 makes it (80 + 40) / 2 = 60.
        n->pings_recv = 1;
        n->hops = hops;
        n->rtt = rtt;
        n->next_ping_time = (time_t)atol(fields[4]);
        n->last_use_time = (time_t)atol(fields[5]);
        while ((t = strtok_r(nullptr, " \t\r", &save)) != nullptr) {
            // netdbHostInsert asserts that the name is new, so a host listed under two networks
            // stays with the first.
            if (hash_lookup(host_table, t) == nullptr)
                netdbHostInsert(n, t);
        }
        count++;
    }
    return count;
}

int netdbReloadStateFrom(const char *dir)
{
    char path[1024];
    snprintf(path, sizeof(path), "%s/netdb_state", dir);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // No file is the normal case on a first start and counts as zero entries.
    if (fd < 0)
        return 0;
    std::string text;
    char chunk[8192];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0)
        text.append(chunk, (size_t)n);
    close(fd);
    return netdbReloadStateText(text.data(), text.size());
}

// The first cache directory holds the state; without one there is none.
static const char *netdbStateDir(void)
{
    if (Config.cacheSwap.n_configured < 1)
        return nullptr;
    return Config.cacheSwap.items[0].path;
}

// Runs as a timed event. A finished save queues the next one about an hour ahead.
static void netdbSaveState(void *unused)
{
    (void)unused;
    const char *dir = netdbStateDir();
    if (dir == nullptr) {
        debug(38, 2)("netdbSaveState: no cache directory to keep the state in\n");
        return;
    }
    uint64_t start = os2MsecCount();
    int count = netdbSaveStateTo(dir);
    if (count < 0)
        return;
    debug(38, 1)("NETDB state saved; %d entries, %d msec\n", count, (int)(os2MsecCount() - start));
    eventAddJittered("netdbSaveState", netdbSaveState, nullptr, 3600.0, 1);
}

/* ------------------------------------------------------------ page, start */

void netdbDump(Packer *p)
{
    packerFormat(p, "Network DB Statistics:\n");
    packerFormat(p, "%-16.16s %9s %7s %5s %s\n", "Network", "recv/sent", "RTT", "Hops", "Hostnames");
    std::vector<netdbEntry *> list = netdbAllEntries();
    // Compares the entries a walk really finds with the table's own counter.
    if ((int)list.size() != netdbEntryCount())
        debug(38, 0)("WARNING: netdb_addrs count off, found %d, expected %d\n", (int)list.size(), netdbEntryCount());
    // Fastest networks come first, but those not measured yet have a time of 0 and stand before
    // them.
    std::stable_sort(list.begin(), list.end(), [](const netdbEntry *a, const netdbEntry *b) { return a->rtt < b->rtt; });
    for (const netdbEntry *n : list) {
        packerFormat(p, "%-16.16s %4d/%4d %7.1f %5.1f", n->network, n->pings_recv, n->pings_sent, n->rtt, n->hops);
        for (const net_db_name *x = n->hosts; x; x = x->next)
            packerFormat(p, " %s", (const char *)x->hash.key);
        packerFormat(p, "\n");
        for (int i = 0; i < n->n_peers; i++)
            packerFormat(p, "    %-22.22s %7.1f %5.1f\n", n->peers[i].peername, n->peers[i].rtt, n->peers[i].hops);
    }
}

static void netdbDumpPage(StoreEntry *sentry)
{
    Packer p;
    packerBindStore(&p, sentry);
    netdbDump(&p);
    packerRelease(&p);
}

void netdbInit(void)
{
    // A second call changes nothing while the tables exist.
    if (addr_table)
        return;
    // The entry types are registered before the reload below, which allocates from them.
    memDataInit(MEM_NETDBENTRY, sizeof(netdbEntry));
    memDataInit(MEM_NET_DB_NAME, sizeof(net_db_name));
    // Both sizes follow from the high mark: with netdb_high at 1000 a prime is picked for 250
    // network buckets and one for 750 host buckets.
    int n = hash_pick_prime(Config.netdb_high / 4);
    addr_table = hash_new((HASHCMP *)strcmp, n, hash_key_xor271);
    n = hash_pick_prime(3 * Config.netdb_high / 4);
    host_table = hash_new((HASHCMP *)strcmp, n, hash_key_xor271);
    eventAddJittered("netdbSaveState", netdbSaveState, nullptr, 3600.0, 1);
    const char *dir = netdbStateDir();
    if (dir) {
        // Comes after the tables are made, as the reload returns at once without them.
        uint64_t start = os2MsecCount();
        int count = netdbReloadStateFrom(dir);
        debug(38, 1)("NETDB state reloaded; %d entries, %d msec\n", count, (int)(os2MsecCount() - start));
    }
    cachemgrRegister("netdb", "Network Measurement Database", netdbDumpPage, 0, 1);
}

void netdbFreeMemory(void)
{
    if (!addr_table)
        return;
    // Releasing unlinks an entry from the table, so the entries are collected before the first one
    // goes.
    std::vector<netdbEntry *> list = netdbAllEntries();
    for (netdbEntry *e : list)
        netdbRelease(e);
    hash_free(addr_table);
    hash_free(host_table);
    addr_table = host_table = nullptr;
    // Without this the save event would stay queued, and a later netdbInit would add a second one
    // beside it.
    if (eventIsQueued(netdbSaveState, nullptr))
        eventDelete(netdbSaveState, nullptr);
}
