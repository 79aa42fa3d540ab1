// The FQDN cache: IPv4 addresses to host names (reverse lookups), from PTR
// answers (positive and negative entries) and from the hosts file.
#pragma once

#include "core/hash.h"
#include "core/list.h"

#include <ctime>
#include <netinet/in.h>
#include <sys/time.h>

struct Packer;
struct rfc1035_answer;

#define FQDN_MAX_NAMES 5

// Lookup answer: the first host name (valid during the call only) or null.
typedef void FQDNH(const char *name, void *data);

struct fqdncache_entry {
    HashLink hash;  // key: the dotted address text, owned
    time_t lastref;
    time_t expires;
    unsigned char name_count;
    char *names[FQDN_MAX_NAMES + 1];  // owned; those past name_count are null
    FQDNH *handler;
    void *handlerData;
    char *error_message;
    struct timeval request_time;
    dlink_node lru;
    unsigned short locks;
    struct {
        unsigned int negcached : 1;
        unsigned int fromhosts : 1;
        unsigned int intable : 1;  // in the table and the LRU list
    } flags;
};

#define FQDN_LOOKUP_IF_MISS 0x01

void fqdncacheInit(void);
void fqdncacheReconfigure(void);
void fqdncache_nbgethostbyaddr(struct in_addr addr, FQDNH *handler, void *handlerData);
const char *fqdncacheGetCachedName(struct in_addr addr, int flags);
// With log_fqdn the cached name, else the dotted address (buffer reused by
// the next call).
const char *fqdncacheNameOrAddress(struct in_addr addr);
void fqdncacheAddEntryFromHosts(const char *addr, char **names, int count);
void fqdncache_purgelru(void *unused);
// The "fqdncache" page.
void fqdncacheStats(Packer *p);

// The query a miss sends: idnsPTRLookup, or a test's stand-in.
typedef void FQDNCACHE_RESOLVER(struct in_addr addr,
                                void (*callback)(void *data, rfc1035_answer *answers, int n,
                                                 const char *error),
                                void *data);
extern FQDNCACHE_RESOLVER *fqdncache_resolver;
// The entry of a dotted address, or null (tests and pages).
fqdncache_entry *fqdncacheFind(const char *key);
// Entries in the table.
int fqdncacheCount(void);
// 1 when a host name from outside may be kept: letters, digits, "-", "_"
// and "." only, and not empty.
int fqdncacheNameIsClean(const char *name, size_t max);
// Releases every entry and the table (tests; the proxy keeps its entries
// to the end).
void fqdncacheFreeMemory(void);
