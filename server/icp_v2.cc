// ICP over UDP: the incoming and outgoing sockets, the message codec, sends
// that fail queued and retried once, the receive loop, answers to queries,
// replies handed to the neighbours, and the ring of query keys.
#include "server/icp_v2.h"

#include "config/acl.h"
#include "config/acl_check.h"
#include "config/cache_cf.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/codecs.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpRequest.h"
#include "http/access_log.h"
#include "http/client_db.h"
#include "http/client_side.h"
#include "http/stat.h"
#include "http/url.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "server/ipcache.h"
#include "server/later_modules.h"
#include "server/multicast.h"
#include "server/net_db.h"
#include "server/neighbors.h"
#include "store/refresh.h"
#include "store/store.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

// Datagrams read per call of the read handler.
#define INCOMING_ICP_MAX 15

// Carries ICP messages between the UDP sockets, the store and the neighbours. A datagram goes from
// icpHandleUdp through icpHandleDatagram to icpHandleIcp, which either answers a query from the
// store or finds the key of an earlier query and passes the reply to the neighbour code. Answers
// are built as one heap block and given to icpUdpSend, which frees them or parks them in this
// record until the socket is writable. icpConnectionsOpen must run before traffic flows, as it
// sets the sockets and the sender address put into messages.
struct icpUdpData {
    struct sockaddr_in address;
    char *msg;
    int len;
    struct timeval queue_time;
    int logcode;
    icpUdpData *next;
};

static void icpUdpSendQueue(int fd, void *data);
static void icpLogIcp(struct in_addr caddr, int logcode, int len, const char *url, long delay_usec);
static void icpHandleIcp(int fd, int version, char *buf, int len, const struct sockaddr_in *from);
static void icpAnswerQuery(int fd, int version, const icp_common_t *header, const char *url,
                           const struct sockaddr_in *from);
static void icpReply(int fd, const struct sockaddr_in *to, int opcode, uint32_t flags,
                     const char *url, int reqnum, uint32_t pad, int logcode);

// Indexed by opcode, so the table's order must match the opcode numbers. The entry at ICP_END
// doubles as the name for values out of range.
const char *const icp_opcode_str[ICP_END + 1] = {
#define ICP_OPCODE_NAME(NAME, TEXT) TEXT,
    ICP_OPCODE_TABLE(ICP_OPCODE_NAME)
#undef ICP_OPCODE_NAME
};

// Both are -1 while closed and hold the same descriptor when no separate outgoing address is
// configured, so closing code must compare them first.
int theInIcpConnection = -1;
int theOutIcpConnection = -1;
struct in_addr theOutICPAddr;
// Nonzero while replies are matched by request number. A configured peer that answers with number
// 0 turns it off, and replies are then matched by URL.
int neighbors_do_private_keys = 1;

// Keys of the latest queries, each in the slot given by the low bits of its request number. After
// ICP_KEY_RING further queries a slot is overwritten, so a very late reply gets a newer query's
// key.
static cache_key queried_keys[ICP_KEY_RING][MD5_DIGEST_CHARS];
static int queried_reqnum = 0;
// First in, first out. Head and tail are both null when the queue is empty, and code that removes
// the last record must clear both.
static icpUdpData *IcpQueueHead = nullptr;
static icpUdpData *IcpQueueTail = nullptr;
// The extra byte leaves room for the NUL that icpHandleDatagram puts after a datagram of full
// size.
static char icp_recv_buf[ICP_RECV_BUF + 1];

// Takes opcodes straight from the network, hence the range check before the table is indexed.
const char *icpOpcodeName(int opcode)
{
    if (opcode < 0 || opcode > ICP_END)
        return icp_opcode_str[ICP_END];
    return icp_opcode_str[opcode];
}

/* ------------------------------------------------------------ codec */

static uint32_t icpGet32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

static void icpPut32(char *p, uint32_t v)
{
    v = htonl(v);
    memcpy(p, &v, 4);
}

// Decodes the header into host byte order. *url is set only on ICP_PARSE_OK and points into buf,
// so it lives only as long as that buffer's content. On a bad version or length the header fields
// are already filled in, but shouldn't be relied on.
int icpParseMessage(const char *buf, size_t len, icp_common_t *h, const char **url)
{
    if (len < ICP_HEADER_SIZE)
        return ICP_PARSE_TOO_SMALL;
    h->opcode = (uint8_t)buf[0];
    h->version = (uint8_t)buf[1];
    uint16_t l;
    // Fields are copied out with memcpy because buf may not be aligned for wider integers.
    memcpy(&l, buf + 2, 2);
    h->length = ntohs(l);
    h->reqnum = icpGet32(buf + 4);
    h->flags = icpGet32(buf + 8);
    h->pad = icpGet32(buf + 12);
    // The address keeps its network byte order, as struct in_addr expects, so it isn't swapped
    // like the numbers around it.
    memcpy(&h->shostid, buf + 16, 4);
    if (h->version != ICP_VERSION_2 && h->version != ICP_VERSION_3)
        return ICP_PARSE_BAD_VERSION;
    // The announced length must equal the datagram's exactly: a message that says 60 but arrived
    // with 59 or 61 bytes is refused.
    if (h->length != len)
        return ICP_PARSE_BAD_LENGTH;
    size_t start = ICP_HEADER_SIZE;
    if (h->opcode == ICP_QUERY) {
        // the requester field and at least the URL's NUL
        if (len < ICP_QUERY_HEADER_SIZE + 1)
            return ICP_PARSE_SHORT_QUERY;
        start = ICP_QUERY_HEADER_SIZE;
    }
    // the caller's buffer ends with a NUL at buf[len], so the URL ends too
    *url = buf + start;
    return ICP_PARSE_OK;
}

// Returns a heap block which the caller owns and normally passes to icpUdpSend. Its total size is
// stored in the length field, which is why the sender needs no separate length argument.
char *icpBuildMessage(int opcode, uint32_t flags, const char *url, int reqnum, uint32_t pad)
{
    size_t ulen = strlen(url);
    size_t hlen = opcode == ICP_QUERY ? ICP_QUERY_HEADER_SIZE : ICP_HEADER_SIZE;
    size_t buf_len = hlen + ulen + 1;
    // With a 20-byte header, for example, the longest URL kept is 65535 - 20 - 1 = 65514 bytes.
    if (buf_len > 0xFFFF) {
        // the length field cannot say more; the URL is cut to fit
        ulen = 0xFFFF - hlen - 1;
        buf_len = 0xFFFF;
    }
    // The zeroed block supplies the URL's closing NUL and the empty requester field, neither of
    // which is written below.
    char *buf = (char *)xcalloc(buf_len, 1);
    buf[0] = (char)opcode;
    buf[1] = (char)ICP_VERSION_CURRENT;
    uint16_t l = htons((uint16_t)buf_len);
    memcpy(buf + 2, &l, 2);
    icpPut32(buf + 4, (uint32_t)reqnum);
    icpPut32(buf + 8, flags);
    icpPut32(buf + 12, pad);
    memcpy(buf + 16, &theOutICPAddr.s_addr, 4);
    // the requester address of a query stays 0
    memcpy(buf + hlen, url, ulen);
    return buf;
}

static int icpMessageLength(const char *msg)
{
    uint16_t l;
    memcpy(&l, msg + 2, 2);
    return ntohs(l);
}

/* ------------------------------------------------------------ keys */

int icpSetQueryKey(const cache_key *key)
{
    if (++queried_reqnum < 0)
        queried_reqnum = 1;
    storeKeyCopyInto(queried_keys[queried_reqnum & (ICP_KEY_RING - 1)], key);
    return queried_reqnum;
}

// The reverse of icpSetQueryKey. The mask keeps any number a peer sends inside the ring, so an
// unknown one gives some other slot's key, not an access outside it. The result points into shared
// storage and should be used before the next query is numbered.
const cache_key *icpGetQueryKey(const char *url, int reqnum)
{
    if (neighbors_do_private_keys && reqnum)
        return queried_keys[reqnum & (ICP_KEY_RING - 1)];
    return storeKeyForUrl(url, METHOD_GET);
}

/* ------------------------------------------------------------ counting */

// One message sent or received, into the statistics; a sent reply's time in
// the queue (microseconds) goes into the reply service-time histogram.
static void icpCount(const char *msg, int len, int sent, long delay_usec)
{
    // The opcode is read below, so a fragment shorter than a header isn't counted.
    if (len < ICP_HEADER_SIZE)
        return;
    auto &icp = statCounter.icp;
    const size_t n = (size_t)len;
    const int query = (unsigned char)msg[0] == ICP_QUERY;
    const int hit = (unsigned char)msg[0] == ICP_HIT;
    if (sent) {
        icp.pkts_sent++;
        kbCounterAdd(&icp.kbytes_sent, n);
        (query ? icp.queries_sent : icp.replies_sent)++;
        kbCounterAdd(query ? &icp.q_kbytes_sent : &icp.r_kbytes_sent, n);
        icp.hits_sent += (uint64_t)hit;
        // Queries are left out, as this histogram measures only how long replies took to leave. A
        // reply sent at the first try enters it with 0.
        if (!query)
            statHistTally(&icp.reply_svc_time, (double)delay_usec);
    } else {
        icp.pkts_recv++;
        kbCounterAdd(&icp.kbytes_recv, n);
        (query ? icp.queries_recv : icp.replies_recv)++;
        kbCounterAdd(query ? &icp.q_kbytes_recv : &icp.r_kbytes_recv, n);
        icp.hits_recv += (uint64_t)hit;
    }
}

/* ------------------------------------------------------------ sending */

static void icpLogIcp(struct in_addr caddr, int logcode, int len, const char *url, long delay_usec)
{
    if (logcode == LOG_TAG_NONE || logcode == LOG_ICP_QUERY)
        return;
    clientdbUpdate(caddr, logcode, PROTO_ICP, (size_t)len);
    if (!Config.log_icp_queries)
        return;
    AccessLogRecord al;
    memset(&al, 0, sizeof(al));
    al.icp.opcode = ICP_QUERY;
    al.url = url;
    al.cache.caddr = caddr;
    al.cache.size = (size_t)len;
    al.cache.code = logcode;
    // Microseconds become whole milliseconds, rounded down: 2500 is logged as 2.
    al.cache.msec = (int)(delay_usec / 1000);
    accessLogWrite(&al);
}

// Takes ownership of msg whatever happens: it is freed after a send or a final failure and kept by
// the queue after a first one. delay 0 marks the first try, and any other value a retry. A
// negative result therefore doesn't mean the message is lost, and the caller must not touch msg or
// send it again.
int icpUdpSend(int fd, const struct sockaddr_in *to, char *msg, int logcode, long delay)
{
    const int len = icpMessageLength(msg);
    debug(12, 5)("icpUdpSend: FD %d sending %s, %d bytes to %s:%d\n", fd,
                 icpOpcodeName((unsigned char)msg[0]), len, inet_ntoa(to->sin_addr),
                 (int)ntohs(to->sin_port));
    const int x = comm_udp_sendto(fd, to, sizeof(*to), msg, len);
    if (x >= 0) {
        const char *url = msg + ((unsigned char)msg[0] == ICP_QUERY ? ICP_QUERY_HEADER_SIZE : ICP_HEADER_SIZE);
        // Logging and counting read from msg, so they come before it is freed.
        icpLogIcp(to->sin_addr, logcode, len, url, delay);
        icpCount(msg, len, 1, delay);
        xfree(msg);
    } else if (delay == 0) {
        icpUdpData *q = (icpUdpData *)xcalloc(1, sizeof(icpUdpData));
        q->address = *to;
        q->msg = msg;
        q->len = len;
        // Kept so that the retry can work out how long the message waited.
        q->queue_time = current_time;
        q->logcode = logcode;
        if (IcpQueueTail)
            IcpQueueTail->next = q;
        else
            IcpQueueHead = q;
        IcpQueueTail = q;
        commSetSelect(fd, COMM_SELECT_WRITE, icpUdpSendQueue, nullptr, 0);
        statCounter.icp.replies_queued++;
    } else {
        statCounter.icp.replies_dropped++;
        xfree(msg);
    }
    return x;
}

// Write handler that empties the queue once the socket accepts data again.
static void icpUdpSendQueue(int fd, void *data)
{
    (void)data;
    icpUdpData *q;
    while ((q = IcpQueueHead) != nullptr) {
        // The added 1 marks this as a retry even when the clock hasn't moved: a difference of 0
        // would otherwise look like a first try, and a failing message would be queued again and
        // again.
        long delay = (long)timevalDiffMicros(&q->queue_time, &current_time) + 1;
        // The record is unlinked before the send, so the queue is consistent whatever icpUdpSend
        // does with it.
        IcpQueueHead = q->next;
        if (IcpQueueHead == nullptr)
            IcpQueueTail = nullptr;
        // a second failure drops the message for good
        int x = icpUdpSend(fd, &q->address, q->msg, q->logcode, delay);
        // Only the record is freed here; the message itself was handed to icpUdpSend.
        xfree(q);
        if (x < 0)
            break;
    }
}

int icpQueueLength(void)
{
    int n = 0;
    for (icpUdpData *q = IcpQueueHead; q; q = q->next)
        n++;
    return n;
}

// Builds and sends in one step. The delay of 0 gives a failed answer its one retry from the queue.
static void icpReply(int fd, const struct sockaddr_in *to, int opcode, uint32_t flags,
                     const char *url, int reqnum, uint32_t pad, int logcode)
{
    icpUdpSend(fd, to, icpBuildMessage(opcode, flags, url, reqnum, pad), logcode, 0);
}

/* ------------------------------------------------------------ receiving */

void icpHandleUdp(int fd, void *data)
{
    (void)data;
    const int sock = fd_table[fd].GetSocket();
    if (sock < 0) {
        debug(12, 0)("WARNING:icpHandleUdp: FD %d(%d)\n", fd, sock);
        return;
    }
    // Set again before reading, so datagrams left over after the limit below are picked up in a
    // later select pass.
    commSetSelect(fd, COMM_SELECT_READ, icpHandleUdp, nullptr, 0);
    // The limit keeps a steady stream of datagrams from holding the main loop; other descriptors
    // get their turn after at most 15.
    for (int max = INCOMING_ICP_MAX; max > 0; max--) {
        struct sockaddr_in from;
        socklen_t from_len = sizeof(from);
        memset(&from, 0, sizeof(from));
        statCounter.syscalls.sock.recvfroms++;
        const ssize_t len = recvfrom(sock, icp_recv_buf, ICP_RECV_BUF, 0, (struct sockaddr *)&from, &from_len);
        if (len == 0)
            break;
        if (len < 0) {
            // A nonblocking socket with nothing left reports a transient error, the normal end of
            // this loop, so only other errors are logged.
            if (!sockErrorIsTransient(sockLastError()) && errno != EINTR)
                debug(50, 1)("icpHandleUdp: FD %d(%d) recvfrom: %s\n", fd, sock, errorTextFor(OS2_ERRSRC_SOCKET));
            break;
        }
        incoming_sockets_accepted++;
        fd_table[fd].in_bytes += (int32_t)len;
        icpHandleDatagram(fd, icp_recv_buf, (int)len, &from);
    }
}

// buf must have room for one byte beyond len, because the NUL written there ends the URL for all
// later parsing.
void icpHandleDatagram(int fd, char *buf, int len, const struct sockaddr_in *from)
{
    buf[len] = '\0';
    icpCount(buf, len, 0, 0);
    debug(12, 4)("icpHandleUdp: FD %d(%d): received %d bytes from %s.\n", fd, fd_table[fd].GetSocket(), len,
                 inet_ntoa(from->sin_addr));
    if (len < ICP_HEADER_SIZE) {
        debug(12, 4)("icpHandleUdp: Ignoring too-small UDP packet\n");
        return;
    }
    const int version = (unsigned char)buf[1];
    if (version == ICP_VERSION_2 || version == ICP_VERSION_3)
        icpHandleIcp(fd, version, buf, len, from);
    else
        debug(12, 1)("WARNING: Unused ICP version %d received from %s:%d\n", version, inet_ntoa(from->sin_addr),
                     (int)ntohs(from->sin_port));
}

// Both protocol versions share this path; version only changes the log name and what
// icpAnswerQuery puts into its answer.
static void icpHandleIcp(int fd, int version, char *buf, int len, const struct sockaddr_in *from)
{
    const char *who = version == ICP_VERSION_2 ? "icpHandleIcpV2" : "icpHandleIcpV3";
    icp_common_t header;
    const char *url = nullptr;
    const int rc = icpParseMessage(buf, (size_t)len, &header, &url);
    if (rc == ICP_PARSE_BAD_LENGTH || rc == ICP_PARSE_SHORT_QUERY) {
        debug(12, 3)("%s: ICP message is too small\n", who);
        return;
    }
    if (rc != ICP_PARSE_OK)
        return;
    switch (header.opcode) {
    case ICP_QUERY:
        icpAnswerQuery(fd, version, &header, url, from);
        break;
    case ICP_HIT:
    case ICP_MISS:
    case ICP_DECHO:
    case ICP_MISS_NOFETCH:
    case ICP_DENIED:
        // only a configured peer may turn the private keys off
        if (neighbors_do_private_keys && header.reqnum == 0 && whichPeer(from)) {
            debug(12, 0)("%s: Neighbor %s returned reqnum = 0\n", who, inet_ntoa(from->sin_addr));
            debug(12, 0)("%s: Disabling use of private keys\n", who);
            neighbors_do_private_keys = 0;
        }
        debug(12, 3)("%s: %s from %s for '%s'\n", who, icpOpcodeName(header.opcode), inet_ntoa(from->sin_addr),
                     url);
        // The key comes from the ring or from the URL, depending on the flag that may just have
        // been cleared above. With a cleared flag this very reply is already matched by URL.
        neighborsUdpAck(icpGetQueryKey(url, (int)header.reqnum), &header, from);
        break;
    case ICP_INVALID:
    case ICP_ERR:
        break;
    default:
        debug(12, 0)("%s: UNKNOWN OPCODE: %d from %s\n", who, header.opcode, inet_ntoa(from->sin_addr));
        break;
    }
}

// Decides at once, without waiting for lookups, since a query has to be answered straight away.
// icp_request is null when the URL was invalid, so the rules are then judged on the source
// address.
static int icpCheckAccess(request_t *icp_request, const struct sockaddr_in *from)
{
    aclCheck_t *checklist = aclChecklistNew(Config.icp_access, icp_request, nullptr);
    checklist->client_addr = from->sin_addr;
    checklist->local_addr = no_addr;
    int allow = aclCheckFast(Config.icp_access, checklist);
    aclChecklistFree(checklist);
    return allow;
}

// True while this cache should serve only what it holds: during a store rebuild with
// reload_hit_only set, or until hit_only_mode_until has passed.
static int icpStoreRebuildHitOnly(void)
{
    return (store_dirs_rebuilding.load() && reload_hit_only) || hit_only_mode_until > velko_curtime;
}

// Settles a query in a fixed order: parse, access, validity, store lookup, then the kind of miss.
// Past the validity check icp_request is set, and each later return must release it once.
static void icpAnswerQuery(int fd, int version, const icp_common_t *header, const char *url,
                           const struct sockaddr_in *from)
{
    const char *who = version == ICP_VERSION_2 ? "icpHandleIcpV2" : "icpHandleIcpV3";
    const int reqnum = (int)header->reqnum;
    // Becomes 1 for whitespace in the URL and 2 for a URL that can't be parsed. The difference
    // matters for the error answer, where only the first kind is escaped.
    int invalid = strpbrk(url, " \t\r\n") != nullptr;
    request_t *icp_request = nullptr;
    if (!invalid) {
        // Parsing works on a copy, as the URL has to go back unchanged in the answer.
        char *copy = xstrdup(url);
        icp_request = urlParse(METHOD_GET, copy);
        xfree(copy);
        if (icp_request == nullptr)
            invalid = 2;
        else
            requestRetain(icp_request);
    }
    // the source is checked before any answer, an error answer included
    if (!icpCheckAccess(icp_request, from)) {
        debug(12, 2)("%s: Access Denied for %s by %s.\n", who, inet_ntoa(from->sin_addr),
                     AclMatchedName ? AclMatchedName : "-");
        // When this check says so, the client gets no answer at all. The denial is then recorded
        // directly, because the usual record is made while sending.
        if (clientdbIcpDenialCheck(from->sin_addr)) {
            clientdbUpdate(from->sin_addr, LOG_UDP_DENIED, PROTO_ICP, 0);
        } else {
            icpReply(fd, from, ICP_DENIED, 0, url, reqnum, 0, LOG_UDP_DENIED);
        }
        requestRelease(icp_request);
        return;
    }
    if (invalid) {
        icpReply(fd, from, ICP_ERR, 0, invalid == 1 ? urlEscapeUnsafe(url) : url, reqnum, 0, LOG_UDP_INVALID);
        // Nothing to release: an invalid URL never produced a request.
        return;
    }
    uint32_t flags = 0;
    uint32_t pad = 0;
    int rtt = 0;
    if (version == ICP_VERSION_2 && (header->flags & ICP_FLAG_SRC_RTT)) {
        rtt = netdbHostRtt(icp_request->host);
        int hops = netdbHostHops(icp_request->host);
        // Hops fill the upper 16 bits and the round-trip time the lower 16: 5 hops and 120 ms give
        // 0x00050078.
        pad = ((uint32_t)hops << 16) | ((uint32_t)rtt & 0xFFFF);
        // The flag is returned only with a known time; a 0 would tell the requester nothing.
        if (rtt)
            flags |= ICP_FLAG_SRC_RTT;
    }
    StoreEntry *entry = storeGetPublicByUrl(url, METHOD_GET);
    debug(12, 5)("%s: OPCODE %s\n", who, icpOpcodeName(header->opcode));
    // A stale entry still counts as a hit when icp_hit_stale is set; otherwise the refresh rules
    // must find it fresh.
    if (entry && storeEntryValidToSend(entry) &&
        (refreshCheckIcp(entry, icp_request) == 0 || Config.icp_hit_stale)) {
        icpReply(fd, from, ICP_HIT, flags, url, reqnum, pad, LOG_UDP_HIT);
        requestRelease(icp_request);
        return;
    }
    int unreachable = 0;
    // rtt is also 0 when the query didn't ask for it, so the database is consulted before the host
    // is taken as unmeasured.
    if (version == ICP_VERSION_2 && Config.test_reachability && rtt == 0) {
        rtt = netdbHostRtt(icp_request->host);
        if (rtt == 0) {
            // The ping's result comes too late for this answer, but can let a later query for the
            // same host get a plain miss.
            netdbPingSite(icp_request->host);
            unreachable = 1;
        }
    }
    if (version == ICP_VERSION_3) {
        flags = 0;
        pad = 0;
    }
    // Both answers mean the object isn't here; MISS_NOFETCH also tells the requester not to fetch
    // it through this cache.
    if (icpStoreRebuildHitOnly() || unreachable)
        icpReply(fd, from, ICP_MISS_NOFETCH, flags, url, reqnum, pad, LOG_UDP_MISS_NOFETCH);
    else
        icpReply(fd, from, ICP_MISS, flags, url, reqnum, pad, LOG_UDP_MISS);
    requestRelease(icp_request);
}

/* ------------------------------------------------------------ sockets */

static const char *icpLogOpcodeName(int opcode)
{
    return icpOpcodeName(opcode);
}

// Opens one socket, or two when an outgoing address is configured. Returns with both still closed
// for a pure accelerator or port 0, and ends the program if a wanted socket can't be opened.
void icpConnectionsOpen(void)
{
    // Set before the early returns, so the access log can name opcodes even when ICP is off.
    accessLogIcpOpcodeName = icpLogOpcodeName;
    if (Config2.Accel.on && !Config.httpd_accel_with_proxy)
        return;
    const unsigned short port = Config.icp_port;
    if (port == 0)
        return;
    const int separate = Config.udp_outgoing_address.s_addr != no_addr.s_addr;
    // both sockets share the port
    const int flags = OPEN_NONBLOCKING | (separate ? OPEN_REUSEADDR : 0);
    theInIcpConnection = comm_open(SOCK_DGRAM, 0, Config.udp_incoming_address, port, flags, 0, "ICP Socket");
    if (theInIcpConnection < 0)
        fatalError("Cannot open ICP Port");
    commSetSelect(theInIcpConnection, COMM_SELECT_READ, icpHandleUdp, nullptr, 0);
    // Group names are resolved in the background, and each group is joined from the callback.
    for (const wordlist *s = Config.mcast_groups; s; s = s->next)
        ipcache_nbgethostbyname(s->key, comm_join_mcast_groups, nullptr);
    debug(12, 1)("Accepting ICP messages at %s, port %d, FD %d.\n", inet_ntoa(Config.udp_incoming_address),
                 (int)port, theInIcpConnection);
    if (separate) {
        theOutIcpConnection = comm_open(SOCK_DGRAM, 0, Config.udp_outgoing_address, port, flags, 0, "ICP Port");
        if (theOutIcpConnection < 0)
            fatalError("Cannot open Outgoing ICP Port");
        // Replies to our queries come back to the address they were sent from, so the outgoing
        // socket needs the same read handler.
        commSetSelect(theOutIcpConnection, COMM_SELECT_READ, icpHandleUdp, nullptr, 0);
        debug(12, 1)("Outgoing ICP messages on port %d, FD %d.\n", (int)port, theOutIcpConnection);
        fdSetNote(theOutIcpConnection, "Outgoing ICP socket");
        fdSetNote(theInIcpConnection, "Incoming ICP socket");
    } else {
        theOutIcpConnection = theInIcpConnection;
    }
    commSelectSetIcpSockets(theInIcpConnection, theOutIcpConnection);
    // Goes into the sender field of every message built. It stays 0 if the system can't tell the
    // address, and is also 0 for a socket bound to any address.
    memset(&theOutICPAddr, 0, sizeof(theOutICPAddr));
    const int sock = fd_table[theOutIcpConnection].GetSocket();
    if (sock < 0) {
        debug(50, 0)("WARNING:icpConnectionsOpen: fd=%d(%d)\n", theOutIcpConnection, sock);
        return;
    }
    struct sockaddr_in xaddr;
    socklen_t len = sizeof(xaddr);
    memset(&xaddr, 0, sizeof(xaddr));
    if (getsockname(sock, (struct sockaddr *)&xaddr, &len) < 0)
        debug(50, 1)("theOutIcpConnection FD %d(%d): getsockname: %s\n", theOutIcpConnection, sock,
                     errorTextFor(OS2_ERRSRC_SOCKET));
    else
        theOutICPAddr = xaddr.sin_addr;
}

// Stops taking in datagrams but leaves the outgoing socket open, so that messages still waiting
// can be sent. A second call returns at once.
void icpIncomingClose(void)
{
    if (theInIcpConnection < 0)
        return;
    // A shared descriptor isn't closed here, because theOutIcpConnection still uses it.
    if (theInIcpConnection != theOutIcpConnection) {
        debug(12, 1)("FD %d Closing ICP connection\n", theInIcpConnection);
        comm_close(theInIcpConnection);
    }
    theInIcpConnection = -1;
    commSelectSetIcpSockets(-1, theOutIcpConnection);
    velko_assert(theOutIcpConnection > -1);
    // Clearing the read handler is what stops the intake when the two share a descriptor.
    commSetSelect(theOutIcpConnection, COMM_SELECT_READ, nullptr, nullptr, 0);
}

// The final step of a shutdown. It closes the incoming side first, so calling it alone is enough.
void icpOutgoingClose(void)
{
    icpIncomingClose();
    if (theOutIcpConnection < 0)
        return;
    debug(12, 1)("FD %d Closing ICP connection\n", theOutIcpConnection);
    comm_close(theOutIcpConnection);
    theOutIcpConnection = -1;
    commSelectSetIcpSockets(-1, -1);
    // queued sends went with the socket
    icpUdpData *q;
    while ((q = IcpQueueHead) != nullptr) {
        IcpQueueHead = q->next;
        // These messages never reached a second icpUdpSend, so the queue still owns them and frees
        // both parts.
        xfree(q->msg);
        xfree(q);
    }
    IcpQueueTail = nullptr;
}
