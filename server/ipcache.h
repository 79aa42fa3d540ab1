// The IP cache: host names to lists of IPv4 addresses, from DNS answers
// (positive and negative entries) and from the hosts file.
#pragma once

#include "core/hash.h"
#include "core/list.h"

#include <ctime>
#include <netinet/in.h>
#include <sys/time.h>

struct Packer;
struct rfc1035_answer;

struct ipcache_addrlist {
    struct in_addr *in_addrs;  // owned, network order
    unsigned char *bad_mask;   // owned, one byte per address: 1 bad
    unsigned char count;
    unsigned char cur;
    unsigned char badcount;
};

// Lookup answer: the address list (valid during the call only) or null.
typedef void IPH(const ipcache_addrlist *addrs, void *data);

struct ipcache_entry {
    HashLink hash;  // key: the host name, owned
    time_t lastref;
    time_t expires;
    ipcache_addrlist addrs;
    IPH *handler;
    void *handlerData;
    char *error_message;
    struct timeval request_time;
    dlink_node lru;
    unsigned short locks;
    struct {
        unsigned int negcached : 1;
        unsigned int fromhosts : 1;
        unsigned int intable : 1;  // in ip_table and the LRU list
    } flags;
};

#define IP_LOOKUP_IF_MISS 0x01

// Text of the last failure handed to a caller; null after a success.
extern const char *dnsErrorText;

void ipcache_init(void);
void ipcacheReconfigure(void);
void ipcache_nbgethostbyname(const char *name, IPH *handler, void *handlerData);
const ipcache_addrlist *ipcache_gethostbyname(const char *name, int flags);
const ipcache_addrlist *ipcacheDottedQuad(const char *name);
void ipcacheMarkBadAddr(const char *name, struct in_addr addr);
void ipcacheMarkGoodAddr(const char *name, struct in_addr addr);
void ipcacheCycleAddr(const char *name, ipcache_addrlist *list);
void ipcacheExpireName(const char *name);
void ipcacheMarkExpired(const char *name);
// 0 entered, 1 refused.
int ipcacheAddEntryFromHosts(const char *name, const char *ipaddr);
void ipcache_purgelru(void *unused);
// The "ipcache" page.
void ipcacheStats(Packer *p);

// The query an entry's miss sends: idnsALookup, or a test's stand-in.
typedef void IPCACHE_RESOLVER(const char *name,
                              void (*callback)(void *data, rfc1035_answer *answers, int n,
                                               const char *error),
                              void *data);
extern IPCACHE_RESOLVER *ipcache_resolver;
// The entry of a name, or null (tests and pages).
ipcache_entry *ipcacheFind(const char *name);
// Entries in the table.
int ipcacheCount(void);
// Releases every entry, locked or not, and the table (tests; the proxy
// keeps its entries to the end).
void ipcacheFreeMemory(void);
