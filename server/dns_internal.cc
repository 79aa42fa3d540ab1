// The internal DNS client: one UDP socket, the configured name servers,
// retransmission with a back-off that rotates over the servers, replies
// matched by id and question, and PTR lookups of one address shared.

#include "server/dns_internal.h"

#include "config/cache_cf.h"
#include "core/MemPool.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/hash.h"
#include "core/list.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/cache_manager.h"
#include "http/stat.h"
#include "platform/os2port.h"
#include "server/later_modules.h"
#include "server/rfc1035.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

// The query buffer in idns_query and the receive buffer rbuf both have this size. recvfrom cuts a
// longer datagram to 512 bytes, and only that much reaches the parser.
#define IDNS_MAX_MSG 512
#define IDNS_READ_PER_CALL 15
#define IDNS_MAX_ATTEMPTS 3
#define IDNS_RCODE_ROWS 6
#define IDNS_LOOKUP_BUCKETS 103
#define IDNS_RESOLV_PATH_LEN 260
#define IDNS_RESOLV_LINE_LEN 512
// The rcode field of a DNS header has four bits (0 to 15), so 16 cannot be mistaken for a code
// taken from that field. Callers see it negated, as -16.
#define IDNS_TIMEOUT_RCODE 16

// One lookup. While it waits it sits on lru_list, and its name is in the lookup table if that
// table exists. A record that joined another query is in neither: it hangs on that query's queue
// chain and carries only its callback and data.
struct idns_query {
    // Must stay the first member: the result of hash_lookup is cast straight to idns_query. The
    // key points at name inside this same record, so the entry has to leave the table before the
    // record is freed.
    HashLink hash;  // key: name while in the lookup table, else null
    char name[RFC1035_MAXHOSTNAMESZ + 1];
    char buf[IDNS_MAX_MSG];
    size_t sz;
    unsigned short id;
    // Counts every sendto tried, failed ones included. It picks the next server and sets the
    // back-off, and a retry after rcode 2 does not reset it. With two servers, a failure answered
    // after the first send (nsends 1) makes the retry start at server 1.
    int nsends;
    struct timeval start_t;
    struct timeval sent_t;
    dlink_node lru;
    IDNSCB *callback;
    void *callback_data;
    // Raised only by replies with rcode 2. It is also the column of RcodeMatrix, so it has to stay
    // below IDNS_MAX_ATTEMPTS there.
    int attempt;
    const char *error;
    // Kept from the last failed reply, so that a retry which then times out reports that failure
    // instead of a plain timeout.
    int rcode;
    idns_query *queue;  // further callers of a shared query
    int ptr;            // a PTR query: the only kind that is shared
};

struct nsvc {
    struct sockaddr_in S;
    int64_t nqueries;
    int64_t nreplies;
};

static void idnsParseNameservers(void);
static void idnsParseResolvFiles(void);
static void idnsSendQuery(idns_query *q);
static void idnsTickleQueue(void);
static void idnsCheckQueue(void *unused);
static void idnsRead(int fd, void *data);
static void idnsGrokReply(const char *buf, size_t sz);
static idns_query *idnsFindQuery(unsigned short id);
static void idnsUniqueId(idns_query *q);
static int idnsFromKnownNameserver(const struct sockaddr_in *from);
static void idnsCallback(idns_query *q, rfc1035_answer *answers, int n, const char *error);
static void idnsFreeQuery(idns_query *q);
static void idnsForget(idns_query *q);
static void idnsStatsEntry(StoreEntry *sentry);

// -1 while closed. Lookups are still accepted then and wait on lru_list.
static int DnsSocket = -1;
static nsvc *nameservers = nullptr;
static int nns = 0;
static int nns_alloc = 0;
static HashTable *idns_lookup_hash = nullptr;
// Each send puts its query at the head, so the tail is the query whose last send lies furthest
// back. idnsCheckQueue therefore walks from the tail.
static DlinkHead lru_list = {nullptr, nullptr};
static int event_queued = 0;
static time_t last_warning = 0;
static char rbuf[IDNS_MAX_MSG];
static int64_t RcodeMatrix[IDNS_RCODE_ROWS][IDNS_MAX_ATTEMPTS];
static int idns_initialised = 0;

// In host byte order. It is read when a server is added, so a change does not touch servers
// already in the table.
unsigned short idns_server_port = 53;

static double tvSubDsec(const struct timeval *t1, const struct timeval *t2)
{
    return timevalDiffSeconds(t1, t2);
}

void idnsAddNameserver(const char *buf)
{
    struct in_addr A;
    if (!dottedQuadAddr(buf, &A)) {
        debug(78, 0)("WARNING: rejecting '%s' as a name server, because it is not a numeric IP "
                     "address\n",
                     buf);
        return;
    }
    if (A.s_addr == 0) {
        debug(78, 0)("WARNING: Velko does not accept 0.0.0.0 in DNS server specifications.\n");
        A.s_addr = htonl(INADDR_LOOPBACK);
        debug(78, 0)("Will be using 127.0.0.1 instead, assuming you meant that DNS is running on "
                     "the same machine\n");
    }
    // The table doubles when full: 2, 4, 8 and so on. xcalloc zeroes the new slots, so their
    // counters start at 0, and the copy carries over the counters of the servers already there.
    if (nns == nns_alloc) {
        const int new_alloc = nns_alloc ? nns_alloc * 2 : 2;
        nsvc *grown = (nsvc *)xcalloc(new_alloc, sizeof(nsvc));
        if (nameservers) {
            memcpy(grown, nameservers, nns * sizeof(nsvc));
            xfree(nameservers);
        }
        nameservers = grown;
        nns_alloc = new_alloc;
    }
    velko_assert(nns < nns_alloc);
    nameservers[nns].S.sin_family = AF_INET;
    nameservers[nns].S.sin_port = htons(idns_server_port);
    nameservers[nns].S.sin_addr = A;
    debug(78, 3)("idnsAddNameserver: Added nameserver #%d: %s\n", nns, inet_ntoa(A));
    nns++;
}

static void idnsParseNameservers(void)
{
    for (wordlist *w = Config.dns_nameservers; w; w = w->next) {
        debug(78, 1)("Adding nameserver %s from velko.conf\n", w->key);
        idnsAddNameserver(w->key);
    }
}

// One resolver file: "$ETC/resolv", else "$ETC/resolv2", else the
// system's /etc/resolv.conf; only the first that opens is read.
static void idnsParseResolvFiles(void)
{
    // Room for the two files under $ETC and the system's file. A skipped path leaves npaths alone,
    // so its slot is used by the next one.
    char paths[3][IDNS_RESOLV_PATH_LEN];
    int npaths = 0;
    const char *etc = getenv("ETC");
    if (etc && *etc) {
        for (const char *leaf : {"resolv", "resolv2"}) {
            const int len = snprintf(paths[npaths], IDNS_RESOLV_PATH_LEN, "%s/%s", etc, leaf);
            // A path that does not fit is not opened rather than cut.
            if (len > 0 && len < IDNS_RESOLV_PATH_LEN)
                npaths++;
            else
                debug(78, 1)("idnsParseResolvFiles: ETC path too long: %s\n", etc);
        }
    }
    boundedStrCopy(paths[npaths++], "/etc/resolv.conf", IDNS_RESOLV_PATH_LEN);
    FILE *fp = nullptr;
    const char *path = nullptr;
    // Stops at the first file that opens, with path naming it for the log lines below. When none
    // opens, path is the last one tried, and that name goes into the message.
    for (int i = 0; i < npaths && !fp; i++) {
        path = paths[i];
        fp = fopen(path, "re");
    }
    if (!fp) {
        debug(78, 1)("%s: %s\n", path, errnoText());
        return;
    }
    char line[IDNS_RESOLV_LINE_LEN];
    static const char *const sep = " \t\r\n";
    while (fgets(line, sizeof(line), fp)) {
        char *save = nullptr;
        char *t = strtok_r(line, sep, &save);
        // The keyword must be the first word of the line, in any case, and only the word after it
        // is taken. Blank lines give a null token and are skipped.
        if (!t || strcasecmp(t, "nameserver") != 0)
            continue;
        t = strtok_r(nullptr, sep, &save);
        if (!t)
            continue;
        debug(78, 1)("Adding nameserver %s from %s\n", t, path);
        idnsAddNameserver(t);
    }
    fclose(fp);
}

// Opens the socket if needed, loads the servers and builds the one-time state. To load the servers
// again, idnsShutdownSocket must run first, because the table has to be empty here. Queries that
// were waiting survive such a cycle on lru_list and in the lookup table.
void idnsSetup(void)
{
    if (DnsSocket < 0) {
        struct in_addr addr = Config.udp_outgoing_address;
        // no_addr marks an outgoing address that was not set; the incoming UDP address is used in
        // its place.
        if (addr.s_addr == no_addr.s_addr)
            addr = Config.udp_incoming_address;
        DnsSocket = comm_open(SOCK_DGRAM, 0, addr, 0, OPEN_NONBLOCKING, 0, "DNS Socket");
        if (DnsSocket < 0)
            fatalError("Could not create a DNS socket");
        debug(78, 1)("DNS Socket created at %s, port %d, FD %d\n", inet_ntoa(addr),
                     (int)comm_local_port(DnsSocket), DnsSocket);
        commSelectSetDnsSocket(DnsSocket);
    }
    velko_assert(nns == 0);
    idnsParseNameservers();
    // The resolver files are a fallback only: a single usable server from the configuration keeps
    // them from being read.
    if (nns == 0)
        idnsParseResolvFiles();
    if (nns == 0)
        fatalError("Could not find any nameservers.\n"
                   "       Please check your \\MPTN\\ETC\\resolv and resolv2 files (or TCP-IP "
                   "settings)\n"
                   "       or use the 'dns_nameservers' option in velko.conf.");
    // Runs once per process. Making a new table on a later setup would lose the entries of queries
    // still waiting, and idnsForget would then unlink them from the wrong table.
    if (!idns_initialised) {
        memDataInit(MEM_IDNS_QUERY, sizeof(idns_query));
        cachemgrRegister("idns", "Internal DNS Statistics", idnsStatsEntry, 0, 1);
        memset(RcodeMatrix, 0, sizeof(RcodeMatrix));
        idns_lookup_hash =
            hash_new((HASHCMP *)strcmp, IDNS_LOOKUP_BUCKETS, hash_key_xor271);
        idns_initialised = 1;
    }
    // Queries that waited through a closed socket are looked at again.
    idnsTickleQueue();
}

// Drops the socket and the servers but not the queries. With nns at 0 idnsCheckQueue leaves them
// alone, and after the next idnsSetup they are sent again or given up.
void idnsShutdownSocket(void)
{
    if (DnsSocket < 0)
        return;
    debug(78, 2)("idnsShutdownSocket: Shutting down DNS socket FD %d\n", DnsSocket);
    comm_close(DnsSocket);
    commSelectSetDnsSocket(-1);
    DnsSocket = -1;
    xfree(nameservers);
    nameservers = nullptr;
    nns = 0;
    nns_alloc = 0;
}

// Sends to the next server in turn and puts the query at the head of lru_list. The query must be
// off the list with its links cleared, so callers that send again unlink it first.
static void idnsSendQuery(idns_query *q)
{
    velko_assert(q->lru.next == nullptr && q->lru.prev == nullptr);
    if (DnsSocket < 0 || nns == 0) {
        debug(78, 1)("idnsSendQuery: Can't send query, no DNS socket!\n");
        // Kept waiting, so the timeout scan sends it once a socket is open
        // again or gives it up: the caller is always answered.
        q->sent_t = current_time;
        dlinkPrepend(q, &q->lru, &lru_list);
        idnsTickleQueue();
        return;
    }
    int ns;
    int x;
    // Moves on to the next server when sendto fails and stops after a success or at the end of the
    // round. With three servers and nsends 1 it tries servers 1 and 2; nsends is then 3, and 3 % 3
    // == 0 ends the loop.
    do {
        ns = q->nsends % nns;
        x = comm_udp_sendto(DnsSocket, &nameservers[ns].S, sizeof(nameservers[ns].S), q->buf,
                            (int)q->sz);
        q->nsends++;
        q->sent_t = current_time;
        if (x < 0)
            debug(50, 1)("idnsSendQuery: FD %d: sendto: %s\n", DnsSocket,
                         errorTextFor(OS2_ERRSRC_SOCKET));
    } while (x < 0 && q->nsends % nns != 0);
    if (x >= 0)
        commSetSelect(DnsSocket, COMM_SELECT_READ, idnsRead, nullptr, 0);
    nameservers[ns].nqueries++;
    // Queued even when every sendto failed, so that the timeout scan tries again or gives the
    // caller an answer.
    dlinkPrepend(q, &q->lru, &lru_list);
    idnsTickleQueue();
}

// Keeps at most one idnsCheckQueue event pending, one second ahead, and none while no query waits.
// It may be called at any time, and each path that queues a query ends here.
static void idnsTickleQueue(void)
{
    // The queue may have been emptied under us (shutdown, tests).
    if (event_queued && !eventIsQueued(idnsCheckQueue, nullptr))
        event_queued = 0;
    if (event_queued || lru_list.head == nullptr)
        return;
    eventAdd("idnsCheckQueue", idnsCheckQueue, nullptr, 1.0, 1);
    event_queued = 1;
}

static idns_query *idnsFindQuery(unsigned short id)
{
    for (dlink_node *n = lru_list.head; n; n = n->next) {
        idns_query *q = (idns_query *)n->data;
        if (q->id == id)
            return q;
    }
    return nullptr;
}

// Ids are unique among the waiting queries, so a reply names one query.
static void idnsUniqueId(idns_query *q)
{
    // The query must not be on lru_list yet, or it would find itself and never settle.
    // rfc1035StampQueryId works on the message buffer, so the id sent and the id in the record
    // stay the same.
    while (idnsFindQuery(q->id))
        q->id = rfc1035StampQueryId(q->buf);
}

// Ends one caller's wait: it drops the lock taken when the lookup was accepted and calls back only
// if the data is still valid. Validity is read before the unlock, since the data may be gone once
// the last lock is released.
static void idnsCallOne(IDNSCB *callback, void *data, rfc1035_answer *answers, int n,
                        const char *error)
{
    const int valid = cbdataValid(data);
    cbdataUnlock(data);
    if (valid)
        callback(data, answers, n, error);
}

// Answers the query's caller and every caller queued on it, then frees
// the queued records. The query leaves the lookup table first, so a
// caller that asks again gets a query of its own.
static void idnsCallback(idns_query *q, rfc1035_answer *answers, int n, const char *error)
{
    idnsForget(q);
    idnsCallOne(q->callback, q->callback_data, answers, n, error);
    // Read after the first callback. That is sound because idnsForget has already taken the query
    // out of the table, so idnsPTRLookup can no longer add to this chain.
    idns_query *next = q->queue;
    q->queue = nullptr;
    // Joined callers are answered newest first, because idnsPTRLookup pushes at the front: if B
    // and then C joined A's query, the order is A, C, B. All get the same answers, which
    // idnsGrokReply frees afterwards, so a callback must not keep the pointer.
    while (next) {
        idns_query *r = next;
        next = r->queue;
        idnsCallOne(r->callback, r->callback_data, answers, n, error);
        memFreeByType(r, MEM_IDNS_QUERY);
    }
}

static void idnsForget(idns_query *q)
{
    if (q->hash.key) {
        hash_unlink(idns_lookup_hash, q);
        q->hash.key = nullptr;
    }
}

// For a query already answered through idnsCallback, which empties the chain and clears the key.
// The caller must have unlinked it from lru_list.
static void idnsFreeQuery(idns_query *q)
{
    velko_assert(q->queue == nullptr);
    velko_assert(q->hash.key == nullptr);
    memFreeByType(q, MEM_IDNS_QUERY);
}

static void idnsCheckQueue(void *unused)
{
    (void)unused;
    // Cleared first, because this event has just fired. An idnsSendQuery below can then queue the
    // next one, and the call at the end does so if queries remain.
    event_queued = 0;
    dlink_node *p = lru_list.tail;
    while (p) {
        if (nns == 0)
            break;
        idns_query *q = (idns_query *)p->data;
        // Saved before the query is sent again or freed. A query sent again goes to the head, so
        // the walk towards the head must not follow its new links.
        dlink_node *prev = p->prev;
        // The wait doubles after each full round of the servers. With two servers and an interval
        // of 5 seconds, sends 1 and 2 wait 5 seconds, sends 3 and 4 wait 10, send 5 waits 20. The
        // shift stops at 30 to stay within an unsigned int.
        const int passes = q->nsends > 0 ? (q->nsends - 1) / nns : 0;
        const double wait = (double)Config.dns_retransmit_interval * (double)(1u << (passes > 30 ? 30 : passes));
        if (tvSubDsec(&q->sent_t, &current_time) < wait)
            break;
        debug(78, 3)("idnsCheckQueue: ID %#04x timeout\n", q->id);
        dlinkUnlink(&q->lru, &lru_list);
        q->lru.next = q->lru.prev = nullptr;
        const double age = tvSubDsec(&q->start_t, &current_time);
        // The age is looked at only when a wait has run out, so a query can outlive dns_timeout by
        // the rest of its current wait.
        if (age < (double)Config.dns_timeout) {
            idnsSendQuery(q);
        } else {
            debug(78, 2)("idnsCheckQueue: ID %x: giving up after %d tries and %5.1f seconds\n",
                         q->id, q->nsends, age);
            // A code is stored here when an earlier reply failed and the retry got no answer:
            // after rcode 2 the caller gets -2 with that error, otherwise -16 and "Timeout".
            if (q->rcode != 0)
                idnsCallback(q, nullptr, -q->rcode, q->error);
            else
                idnsCallback(q, nullptr, -IDNS_TIMEOUT_RCODE, "Timeout");
            idnsFreeQuery(q);
        }
        p = prev;
    }
    idnsTickleQueue();
}

// Matches address and port and returns the index in nameservers, or -1. A server listed twice has
// its replies counted on the first entry only.
static int idnsFromKnownNameserver(const struct sockaddr_in *from)
{
    for (int i = 0; i < nns; i++) {
        if (nameservers[i].S.sin_addr.s_addr != from->sin_addr.s_addr)
            continue;
        if (nameservers[i].S.sin_port != from->sin_port)
            continue;
        return i;
    }
    return -1;
}

// Matches one datagram to a waiting query and either answers its callers or sends it again. A
// reply dropped before the unlink leaves the query waiting, so a proper answer can still arrive.
static void idnsGrokReply(const char *buf, size_t sz)
{
    rfc1035_answer *answers = nullptr;
    unsigned short rid = RFC1035_NO_ID;
    const int n = rfc1035ParseAnswers(buf, sz, &answers, &rid);
    debug(78, 3)("idnsGrokReply: ID %#hx, %d answers\n", rid, n);
    if (rid == RFC1035_NO_ID) {
        debug(78, 1)("idnsGrokReply: Unknown error\n");
        rfc1035FreeAnswers(answers, n);
        return;
    }
    idns_query *q = idnsFindQuery(rid);
    if (q == nullptr) {
        debug(78, 3)("idnsGrokReply: Late response\n");
        rfc1035FreeAnswers(answers, n);
        return;
    }
    // An id alone is easy to guess: the reply must also carry the question.
    if (!rfc1035QuestionMatches(q->buf, q->sz, buf, sz)) {
        debug(78, 1)("idnsGrokReply: ID %#hx: reply does not answer the question for '%s', "
                     "dropped\n",
                     rid, q->name);
        rfc1035FreeAnswers(answers, n);
        return;
    }
    dlinkUnlink(&q->lru, &lru_list);
    q->lru.next = q->lru.prev = nullptr;
    // Success, even with no answer records, counts in row 0. The bounds check leaves out error
    // codes from 6 up, which have no row.
    const int rc = n >= 0 ? 0 : -n;
    if (rc < IDNS_RCODE_ROWS && q->attempt < IDNS_MAX_ATTEMPTS)
        RcodeMatrix[rc][q->attempt]++;
    q->error = nullptr;
    if (n < 0) {
        debug(78, 3)("idnsGrokReply: error %d\n", rfc1035_errno);
        q->error = rfc1035_error_message;
        q->rcode = -n;
        // Rcode 2 is a server failure, so another server may do better. With IDNS_MAX_ATTEMPTS at
        // 3 the first and second failure start the query again, and the third goes to the callers.
        if (q->rcode == 2 && ++q->attempt < IDNS_MAX_ATTEMPTS) {
            velko_assert(answers == nullptr);
            // The retry gets a full dns_timeout of its own, and a new id so that a late reply to
            // the earlier sends no longer matches. The query is off lru_list here, as idnsUniqueId
            // and idnsSendQuery both need.
            q->start_t = current_time;
            q->id = rfc1035StampQueryId(q->buf);
            idnsUniqueId(q);
            idnsSendQuery(q);
            return;
        }
    }
    idnsCallback(q, answers, n, q->error);
    rfc1035FreeAnswers(answers, n);
    idnsFreeQuery(q);
}

// Takes up to 15 datagrams per call, so a flood of replies cannot hold up the main loop. Ignored
// datagrams count towards that number too.
static void idnsRead(int fd, void *data)
{
    (void)data;
    if (fd_table.check(fd, 78) != 0)
        return;
    for (int max = IDNS_READ_PER_CALL; max > 0; max--) {
        statCounter.syscalls.sock.recvfroms++;
        const int sock = fd_table[fd].GetSocket();
        if (sock < 0) {
            debug(78, 0)("WARNING:idnsRead: FD %d socket %d\n", fd, sock);
            break;
        }
        struct sockaddr_in from;
        socklen_t from_len = sizeof(from);
        memset(&from, 0, sizeof(from));
        const ssize_t len =
            recvfrom(sock, rbuf, sizeof(rbuf), 0, (struct sockaddr *)&from, &from_len);
        if (len == 0)
            break;
        if (len < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                debug(50, 1)("idnsRead: FD %d recvfrom: %s\n", fd,
                             errorTextFor(OS2_ERRSRC_SOCKET));
            break;
        }
        fd_table[fd].in_bytes += len;
        incoming_sockets_accepted++;
        debug(78, 3)("idnsRead: FD %d: received %d bytes from %s.\n", fd, (int)len,
                     inet_ntoa(from.sin_addr));
        const int ns = idnsFromKnownNameserver(&from);
        if (ns >= 0) {
            nameservers[ns].nreplies++;
        } else if (Config.ignore_unknown_nameservers) {
            if (velko_curtime - last_warning > 60) {
                debug(78, 1)("WARNING: Reply from unknown nameserver [%s]\n",
                             inet_ntoa(from.sin_addr));
                last_warning = velko_curtime;
            }
            continue;
        }
        idnsGrokReply(rbuf, (size_t)len);
    }
    // Reading is asked for again only while queries wait; otherwise the next idnsSendQuery does
    // it.
    if (lru_list.head && DnsSocket >= 0)
        commSetSelect(DnsSocket, COMM_SELECT_READ, idnsRead, nullptr, 0);
}

// Sets only the callback fields and relies on the pool for a zeroed record: nsends, attempt, queue
// and the list links must start at zero. The data is not locked yet, so a caller that drops the
// record has nothing to unlock.
static idns_query *idnsNewQuery(IDNSCB *callback, void *data)
{
    if (!idns_initialised)
        memDataInit(MEM_IDNS_QUERY, sizeof(idns_query));
    idns_query *q = (idns_query *)memAllocByType(MEM_IDNS_QUERY);
    q->callback = callback;
    q->callback_data = data;
    return q;
}

// Common end of both lookups, for a query whose message is built. The lock taken here is released
// in idnsCallOne. Before idnsSetup there is no table, so the query goes ahead but cannot be
// shared.
static void idnsStartQuery(idns_query *q, const char *key)
{
    idnsUniqueId(q);
    boundedStrCopy(q->name, key, sizeof(q->name));
    cbdataLock(q->callback_data);
    q->start_t = current_time;
    if (idns_lookup_hash) {
        q->hash.key = q->name;
        hash_insert(idns_lookup_hash, q);
    }
    idnsSendQuery(q);
}

void idnsALookup(const char *name, IDNSCB *callback, void *data)
{
    idns_query *q = idnsNewQuery(callback, data);
    // Goes in as the room in buf and comes back as the length of the message.
    q->sz = sizeof(q->buf);
    q->id = rfc1035MakeAQuery(name, q->buf, &q->sz);
    if (q->id == 0) {
        debug(78, 1)("idnsALookup: Invalid hostname '%s'\n", nullSafeText(name));
        memFreeByType(q, MEM_IDNS_QUERY);
        // A name that cannot be encoded is answered before this function returns, so callers must
        // be ready for their callback during the call.
        callback(data, nullptr, 0, "Internal error");
        return;
    }
    debug(78, 3)("idnsALookup: buf is %d bytes for %s, id = %#hx\n", (int)q->sz, name, q->id);
    idnsStartQuery(q, name);
}

void idnsPTRLookup(struct in_addr addr, IDNSCB *callback, void *data)
{
    char key[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, key, sizeof(key));
    idns_query *old = idns_lookup_hash ? (idns_query *)hash_lookup(idns_lookup_hash, key) : nullptr;
    // An A query for the same text (a dotted quad asked by name) answers
    // another question and is not shared.
    if (old && old->ptr) {
        idns_query *r = idnsNewQuery(callback, data);
        cbdataLock(data);
        // The new record goes right behind the query that is already out. Nothing more is sent,
        // and the caller shares that query's remaining time and result.
        r->queue = old->queue;
        old->queue = r;
        debug(78, 3)("idnsPTRLookup: %s joins the query %#hx\n", key, old->id);
        return;
    }
    idns_query *q = idnsNewQuery(callback, data);
    q->sz = sizeof(q->buf);
    q->id = rfc1035MakePtrQuery(addr, q->buf, &q->sz);
    velko_assert(q->id != 0);
    // Set before idnsStartQuery puts the record into the table, where later PTR lookups of the
    // same address test it.
    q->ptr = 1;
    debug(78, 3)("idnsPTRLookup: buf is %d bytes for %s, id = %#hx\n", (int)q->sz, key, q->id);
    idnsStartQuery(q, key);
}

// Counts queries on lru_list. Callers that joined a shared query are not counted.
int idnsWaitingCount(void)
{
    int n = 0;
    for (dlink_node *p = lru_list.head; p; p = p->next)
        n++;
    return n;
}

int idnsNameserverCount(void)
{
    return nns;
}

static void idnsStatsEntry(StoreEntry *sentry)
{
    Packer p;
    packerBindStore(&p, sentry);
    idnsStats(&p);
    packerRelease(&p);
}

// Writes the waiting queries, newest send first, then the counters per server and the reply codes
// by attempt. The server counters start again when the servers are reloaded, while the matrix runs
// for the life of the process.
void idnsStats(Packer *p)
{
    packerFormat(p, "Internal DNS Statistics:\n");
    packerFormat(p, "\nThe Queue:\n");
    packerFormat(p, "                       DELAY SINCE\n");
    packerFormat(p, "  ID   SIZE SENDS FIRST SEND LAST SEND\n");
    packerFormat(p, "------ ---- ----- ---------- ---------\n");
    for (dlink_node *n = lru_list.head; n; n = n->next) {
        const idns_query *q = (const idns_query *)n->data;
        packerFormat(p, "%#06x %4d %5d %10.3f %9.3f\n", (int)q->id, (int)q->sz, q->nsends,
                     tvSubDsec(&q->start_t, &current_time), tvSubDsec(&q->sent_t, &current_time));
    }
    packerFormat(p, "\nNameservers:\n");
    packerFormat(p, "IP ADDRESS      # QUERIES # REPLIES\n");
    packerFormat(p, "--------------- --------- ---------\n");
    for (int i = 0; i < nns; i++)
        packerFormat(p, "%-15s %9lld %9lld\n", inet_ntoa(nameservers[i].S.sin_addr),
                     (long long)nameservers[i].nqueries, (long long)nameservers[i].nreplies);
    packerFormat(p, "\nRcode Matrix:\n");
    packerFormat(p, "RCODE");
    for (int i = 0; i < IDNS_MAX_ATTEMPTS; i++)
        packerFormat(p, " ATTEMPT%d", i + 1);
    packerFormat(p, "\n");
    for (int j = 0; j < IDNS_RCODE_ROWS; j++) {
        packerFormat(p, "%5d", j);
        for (int i = 0; i < IDNS_MAX_ATTEMPTS; i++)
            packerFormat(p, " %8lld", (long long)RcodeMatrix[j][i]);
        packerFormat(p, "\n");
    }
}
