// The network measurement database: per /24 network of origin servers the
// round-trip time and hops measured by the pinger, the host names seen in
// it, and what parents reported; the binary exchange with peers, the saved
// state and the "netdb" page.
#pragma once

#include "core/hash.h"

#include <cstddef>
#include <ctime>
#include <netinet/in.h>

struct Packer;
struct StoreEntry;
struct peer;
struct request_t;

struct netdbEntry;

struct net_db_name {
    HashLink hash;  // key: the host name, owned
    net_db_name *next;
    netdbEntry *net_db_entry;
};

struct net_db_peer {
    const char *peername;  // interned, never freed
    double hops;
    double rtt;
    time_t expires;
};

struct netdbEntry {
    HashLink hash;  // key: network
    char network[16];
    int pings_sent;
    int pings_recv;
    double hops;
    double rtt;
    time_t next_ping_time;
    time_t last_use_time;
    int link_count;
    net_db_name *hosts;
    net_db_peer *peers;
    int n_peers_alloc;
    int n_peers;
};

// One exchange record: tag 1 network, tag 2 rtt x 1000, tag 3 hops x 1000.
#define NETDB_RECORD_SZ 15
enum { NETDB_EX_NONE = 0, NETDB_EX_NETWORK = 1, NETDB_EX_RTT = 2, NETDB_EX_HOPS = 3 };

void netdbInit(void);
void netdbPingSite(const char *hostname);
void netdbHandlePingReply(struct in_addr from, int hops, int rtt);
int netdbHostRtt(const char *host);
int netdbHostHops(const char *host);
void netdbUpdatePeer(request_t *r, peer *e, int irtt, int ihops);
peer *netdbClosestParent(request_t *request);
void netdbDeleteAddrNetwork(struct in_addr addr);
void netdbBinaryExchange(StoreEntry *s);
void netdbExchangeStart(void *data);

// The pieces the rest is built of, open for tests.
netdbEntry *netdbLookupAddr(struct in_addr addr);
netdbEntry *netdbLookupHost(const char *host);
// Links host to the network of addr, adding the network when needed.
netdbEntry *netdbAddHost(const char *host, struct in_addr addr);
int netdbEntryCount(void);
void netdbPurgeLRU(void);
// Encodes one record; decodes one, returning 0 on a bad tag.
void netdbRecordEncode(unsigned char *out, struct in_addr net, double rtt, double hops);
int netdbRecordDecode(const unsigned char *in, struct in_addr *net, double *rtt, double *hops);
// Reads whole records from buf, at most max_records, into from's
// measurements; returns the bytes used, or -1 at a bad tag.
int netdbExchangeParse(peer *from, const char *buf, size_t len, int max_records);
// The state file of a directory: written to a temporary file and renamed
// over the old one; reloaded. Both return the number of entries.
int netdbSaveStateTo(const char *dir);
int netdbReloadStateFrom(const char *dir);
// The reload's reading of the file's text.
int netdbReloadStateText(const char *text, size_t len);
void netdbDump(Packer *p);
// Drops every entry (tests).
void netdbFreeMemory(void);
