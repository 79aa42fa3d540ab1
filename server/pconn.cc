// Persistent server connections: a table of idle descriptors by
// "host.port", newest last, and the per-connection request histograms.
#include "server/pconn.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/MemPool.h"
#include "core/Packer.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/hash.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/cache_manager.h"
#include "http/stat.h"
#include "platform/velko_build.h"
#include "server/later_modules.h"

#include <cstdio>
#include <cstring>

// Keeps idle server connections for reuse, grouped by host and port, and counts how many requests
// connections have carried. A pushed descriptor gets a read handler and a timeout that both close
// it; taking it removes these handlers and hands it back to the caller. An entry exists only while
// it holds at least one descriptor: the first push creates it and pconnRemoveFD deletes it with
// the last one. That lets the handlers carry a plain pointer to it. pconnSetup must run before the
// first push.
struct pconn_data {
    HashLink hash;  // key: "host.port", owned
    int *fds;
    int nfds_alloc;
    int nfds;
};


static const char *pconnKey(const char *host, unsigned short port);
static pconn_data *pconnNew(const char *key);
static void pconnDelete(pconn_data *p);
static void pconnRemoveFD(pconn_data *p, int fd);
static void pconnTimeout(int fd, void *data);
static void pconnRead(int fd, void *data);
static int pconnKeyCompare(const void *a, const void *b);
static void pconnHistPackOne(Packer *p, const int64_t *hist);

#define PCONN_TABLE_SIZE 229

static HashTable *table = nullptr;
static int64_t client_pconn_hist[PCONN_HIST_SZ];
static int64_t server_pconn_hist[PCONN_HIST_SZ];
static MemPool *pconn_data_pool = nullptr;
static MemPool *pconn_fds_pool = nullptr;

// Returns a static buffer that the next call may overwrite, so pconnNew copies the key it stores.
static const char *pconnKey(const char *host, unsigned short port)
{
    static char buf[VELKO_HOSTNAME_LEN + 10];
    // A take and the push after it ask for the same key: the last one is
    // kept while it holds its whole host ("." and five digits fit after it).
    static size_t last_len = 0;
    static unsigned short last_port = 0;
    const size_t hlen = strlen(host);
    if (last_len && hlen == last_len && port == last_port && memcmp(buf, host, hlen) == 0)
        return buf;
    textAndNumber(buf, sizeof(buf), host, '.', port);
    // Seven bytes are the dot, five digits and the NUL. If the host may have been cut to fit, or
    // is empty, the length is set to 0 and the next call builds the key anew.
    last_len = hlen + 7 <= sizeof(buf) && hlen ? hlen : 0;
    last_port = port;
    return buf;
}

static int pconnKeyCompare(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

// Makes an entry without descriptors and puts it into the table; pconnPush adds the first one
// right after.
static pconn_data *pconnNew(const char *key)
{
    pconn_data *p = (pconn_data *)memPoolAlloc(pconn_data_pool);
    p->hash.key = xstrdup(key);
    p->nfds_alloc = PCONN_FDS_SZ;
    p->fds = (int *)memPoolAlloc(pconn_fds_pool);
    p->nfds = 0;
    debug(48, 3)("pconnNew: adding %s\n", (const char *)p->hash.key);
    hash_insert(table, p);
    return p;
}

// The size tells where the array came from: one of PCONN_FDS_SZ is from the pool, while a grown
// one was allocated with xcalloc.
static void pconnFreeFds(int *fds, int nalloc)
{
    if (nalloc == PCONN_FDS_SZ)
        memPoolFree(pconn_fds_pool, fds);
    else
        xfree(fds);
}

static void pconnDelete(pconn_data *p)
{
    debug(48, 3)("pconnDelete: deleting %s\n", (const char *)p->hash.key);
    // Unlinked first, because the table still refers to the key that is freed below.
    hash_unlink(table, p);
    pconnFreeFds(p->fds, p->nfds_alloc);
    xfree(p->hash.key);
    memPoolFree(pconn_data_pool, p);
}

// Searches from the end, where pconnTake and pconnFreeMemory pick their descriptor. The later ones
// move down, so {5, 7, 9} without 7 becomes {5, 9} and the newest stays last. When the last
// descriptor goes, p is freed, and the caller must not touch it afterwards.
static void pconnRemoveFD(pconn_data *p, int fd)
{
    int i;
    for (i = p->nfds - 1; i >= 0; i--) {
        if (p->fds[i] == fd)
            break;
    }
    velko_assert(i >= 0);
    debug(48, 3)("pconnRemoveFD: found FD %d at index %d\n", fd, i);
    for (; i < p->nfds - 1; i++)
        p->fds[i] = p->fds[i + 1];
    if (--p->nfds == 0)
        pconnDelete(p);
}

static void pconnTimeout(int fd, void *data)
{
    pconn_data *p = (pconn_data *)data;
    velko_assert(table != nullptr);
    debug(48, 3)("pconnTimeout: FD %d %s\n", fd, (const char *)p->hash.key);
    // The descriptor leaves the list before it is closed, so that pconnTake cannot hand out a
    // closed one.
    pconnRemoveFD(p, fd);
    comm_close(fd);
}

// Any readiness of an idle connection is data we never asked for or the
// server's close: either way the connection cannot carry a request.
static void pconnRead(int fd, void *data)
{
    static char buf[256];
    pconn_data *p = (pconn_data *)data;
    velko_assert(table != nullptr);
    // The bytes are thrown away and the result is only logged; data, end of file and an error all
    // end in the close below.
    int n = fd_table[fd].read(buf, (int)sizeof(buf));
    statCounter.syscalls.sock.reads++;
    debug(48, 3)("pconnRead: %d bytes from FD %d, %s\n", n, fd, (const char *)p->hash.key);
    pconnRemoveFD(p, fd);
    comm_close(fd);
}

void pconnSetup(void)
{
    velko_assert(table == nullptr);
    table = hash_new(pconnKeyCompare, PCONN_TABLE_SIZE, hash_key_times33);
    memset(client_pconn_hist, 0, sizeof(client_pconn_hist));
    memset(server_pconn_hist, 0, sizeof(server_pconn_hist));
    // The pools outlive pconnFreeMemory, so a later setup uses them again.
    if (!pconn_data_pool)
        pconn_data_pool = memPoolCreate("pconn_data", sizeof(pconn_data));
    if (!pconn_fds_pool)
        pconn_fds_pool = memPoolCreate("pconn_fds", PCONN_FDS_SZ * sizeof(int));
    cachemgrRegister("pconn", "Persistent Connection Utilization Histograms", pconnHistDump, 0, 1);
    debug(48, 3)("persistent connection module initialized\n");
}

// Takes over the descriptor: it is either stored as idle or closed here, when descriptors run
// short or the program is shutting down. The caller must not use it afterwards.
void pconnPush(int fd, const char *host, unsigned short port)
{
    if (fdUsageIsHigh()) {
        debug(48, 3)("pconnPush: Not many unused FDs\n");
        comm_close(fd);
        return;
    }
    if (shutting_down) {
        comm_close(fd);
        return;
    }
    velko_assert(table != nullptr);
    const char *key = pconnKey(host, port);
    pconn_data *p = (pconn_data *)hash_lookup(table, key);
    if (!p)
        p = pconnNew(key);
    if (p->nfds == p->nfds_alloc) {
        debug(48, 3)("pconnPush: growing FD array\n");
        int *old = p->fds;
        int old_alloc = p->nfds_alloc;
        // Doubling also makes the size differ from PCONN_FDS_SZ, by which pconnFreeFds knows the
        // new array. The old one is therefore freed with its old size.
        p->nfds_alloc <<= 1;
        p->fds = (int *)xcalloc(p->nfds_alloc, sizeof(int));
        memcpy(p->fds, old, p->nfds * sizeof(int));
        pconnFreeFds(old, old_alloc);
    }
    p->fds[p->nfds++] = fd;
    // Both handlers get p itself, which stays valid as long as this descriptor is in its list.
    commSetSelect(fd, COMM_SELECT_READ, pconnRead, p, 0);
    commSetTimeout(fd, Config.pconn_timeout, pconnTimeout, p);
    // "%.64s idle connection"
    static const char idle[] = " idle connection";
    char note[64 + sizeof(idle)];
    // At most 64 bytes of the host are used. The second copy includes the NUL of idle, which ends
    // the note.
    const size_t hlen = strnlen(host, 64);
    memcpy(note, host, hlen);
    memcpy(note + hlen, idle, sizeof(idle));
    fdSetNote(fd, note);
    debug(48, 3)("pconnPush: pushed FD %d for %s\n", fd, key);
}

// Returns the most recently pushed descriptor, which has been idle for the shortest time, or -1
// when there is none. The caller then owns it.
int pconnTake(const char *host, unsigned short port)
{
    if (!table)
        return -1;
    const char *key = pconnKey(host, port);
    pconn_data *p = (pconn_data *)hash_lookup(table, key);
    if (!p)
        return -1;
    velko_assert(p->nfds > 0);
    int fd = p->fds[p->nfds - 1];
    pconnRemoveFD(p, fd);
    // Clears the idle handlers. Left in place, pconnRead would swallow the server's next reply and
    // look for the descriptor in an entry that may be gone.
    commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
    commSetTimeout(fd, -1, nullptr, nullptr);
    return fd;
}

int pconnCount(const char *host, unsigned short port)
{
    if (!table)
        return 0;
    pconn_data *p = (pconn_data *)hash_lookup(table, pconnKey(host, port));
    return p ? p->nfds : 0;
}

// Counts one connection under its number of requests: which is 0 for the client side and 1 for the
// server side. Negative counts go to slot 0, and those too large go to the last slot, which thus
// means "this many or more".
void pconnHistCount(int which, int64_t count)
{
    velko_assert(which == 0 || which == 1);
    if (count < 0)
        count = 0;
    if (count >= PCONN_HIST_SZ)
        count = PCONN_HIST_SZ - 1;
    if (which == 0)
        client_pconn_hist[count]++;
    else
        server_pconn_hist[count]++;
}

static void pconnHistPackOne(Packer *p, const int64_t *hist)
{
    packerFormat(p, "\treq/\n\tconn      count\n\t----  ---------\n");
    for (int i = 0; i < PCONN_HIST_SZ; i++) {
        // Only counts that occurred get a row.
        if (hist[i] == 0)
            continue;
        packerFormat(p, "\t%4d  %9lld\n", i, (long long)hist[i]);
    }
}

void pconnHistPack(Packer *p)
{
    packerFormat(p, "Client-side persistent connection counts:\n\n");
    pconnHistPackOne(p, client_pconn_hist);
    packerFormat(p, "\nServer-side persistent connection counts:\n\n");
    pconnHistPackOne(p, server_pconn_hist);
}

void pconnHistDump(StoreEntry *e)
{
    Packer p;
    packerBindStore(&p, e);
    pconnHistPack(&p);
    packerRelease(&p);
}

void pconnFreeMemory(void)
{
    if (!table)
        return;
    pconn_data *p;
    while (true) {
        // The walk starts afresh for each entry, since emptying an entry deletes it and a walk in
        // progress would stand on freed memory.
        hash_walk_start(table);
        p = (pconn_data *)hash_walk_next(table);
        hash_walk_end(table);
        if (!p)
            break;
        while (p->nfds > 0) {
            // the last descriptor deletes the entry
            bool last = p->nfds == 1;
            int fd = p->fds[p->nfds - 1];
            pconnRemoveFD(p, fd);
            commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
            commSetTimeout(fd, -1, nullptr, nullptr);
            comm_close(fd);
            if (last)
                break;
        }
    }
    hash_free(table);
    table = nullptr;
}
