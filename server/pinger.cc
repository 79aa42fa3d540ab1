// The pinger thread: greets the main thread, opens a raw ICMP socket (an
// ICMP datagram socket where raw ones are not allowed), sends the echoes
// asked for and queues a reply for each echo reply that carries its id.
#include "server/icmp.h"

#include "core/debug.h"
#include "core/util.h"
#include "platform/os2port.h"
#include "platform/errors.h"
#include "platform/queue.h"
#include "platform/threads.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/ip.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

// Measures round trips and hop counts in a thread of its own, tied to the main thread by two
// queues. startPingerThread sets up the queues and waits until the thread runs; after the greeting
// is answered, pingerThreadBody polls the request queue and the socket together. A request passes
// through pingerReadRequest and pingerSendEcho to the wire, and an answer through pingerRecv and
// pingerParseReply to the reply queue. The send time and opcode travel inside the echo, so no
// table of outstanding pings is kept. pingerJoin comes last, after a stop request.
const char pinger_greeting[10] = "VPINGER01";
// Five letters and the terminating zero; the answer read from the queue is compared with it as a
// string.
const char pinger_answer[6] = "VMAIN";

static void pingerThreadBody(void *arg);

static Os2Queue *pinger_out = nullptr;  // the main thread's queue, opened for writing
static Os2Queue *pinger_in = nullptr;   // ours: requests
static unsigned long pinger_handle = 0;
static bool pinger_joinable = false;
static unsigned short icmp_ident = 0;
static unsigned short icmp_pkts_sent = 0;
static int pinger_dgram = 0;  // an ICMP datagram socket: no IP header, TTL beside the data

/* ------------------------------------------------------------ packets */

unsigned short icmpChecksum(const void *buf, int len)
{
    const unsigned char *p = (const unsigned char *)buf;
    unsigned long sum = 0;
    while (len > 1) {
        sum += (unsigned long)((p[0] << 8) | p[1]);
        p += 2;
        len -= 2;
    }
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (len == 1)
        sum += (unsigned long)(p[0] << 8);
    // Adds the carries back into the low 16 bits until none is left: 0x1FFFE becomes 0xFFFF, and
    // 0x10001 becomes 2.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (unsigned short)~sum;
}

// Estimates the hops from the range the remaining TTL falls in, as the packet does not tell the
// starting value. 64 gives 1, 57 gives 63 - 57 = 6, 117 gives 12 and 243 gives 13. A ttl of 0,
// which pingerRecv passes when none came with a datagram, gives 33.
int ipHops(int ttl)
{
    if (ttl <= 32)
        return 33 - ttl;
    if (ttl < 63)
        return 63 - ttl;
    if (ttl <= 64)
        return 65 - ttl;
    if (ttl <= 128)
        return 129 - ttl;
    if (ttl <= 192)
        return 193 - ttl;
    return 256 - ttl;
}

// Returns the number of bytes to send. pkt must hold PINGER_PACKET_SZ bytes, since that much is
// cleared first. A negative len counts as 0 and one above the maximum is cut, so the echo may
// carry less than asked.
int pingerBuildEcho(unsigned char *pkt, unsigned short id, unsigned short seq, const struct timeval *now,
                    int opcode, const char *payload, int len)
{
    memset(pkt, 0, PINGER_PACKET_SZ);
    if (len < 0)
        len = 0;
    if (len < 1)
        debug(42, 2)("WARNING:pingerSendEcho len=%i\n", len);
    if (len > PINGER_MAX_ECHO_PAYLOAD)
        len = PINGER_MAX_ECHO_PAYLOAD;
    pkt[0] = 8;
    pkt[1] = 0;
    uint16_t v = htons(id);
    memcpy(pkt + 4, &v, 2);
    v = htons(seq);
    memcpy(pkt + 6, &v, 2);
    // the send time travels in host order: only this host reads it back
    int32_t sec = (int32_t)now->tv_sec, usec = (int32_t)now->tv_usec;
    memcpy(pkt + 28, &sec, 4);
    memcpy(pkt + 32, &usec, 4);
    pkt[36] = (unsigned char)opcode;
    if (len > 0)
        memcpy(pkt + PINGER_ECHO_HDR, payload, (size_t)len);
    const int total = PINGER_ECHO_HDR + len;
    // Computed while the checksum bytes 2 and 3 are still zero from the memset; it has to come
    // after every other field is filled in.
    v = htons(icmpChecksum(pkt, total));
    memcpy(pkt + 2, &v, 2);
    return total;
}

// Returns 1 and fills out only for an echo reply with our id that is long enough to hold the echo
// header; otherwise out is left untouched. The ttl argument counts only without an IP header, as
// the header's own byte replaces it.
int pingerParseReply(const unsigned char *pkt, int len, int ip_header, int ttl, unsigned short id,
                     struct in_addr from, const struct timeval *now, pingerReply *out)
{
    int hlen = 0;
    if (ip_header) {
        if (len < 20)
            return 0;
        // The low four bits count 32-bit words: 0x45 gives 5 words, so the ICMP part starts at
        // byte 20.
        hlen = (pkt[0] & 0x0F) << 2;
        ttl = pkt[8];
    }
    // the whole echo data must have come back
    if (len < hlen + PINGER_ECHO_HDR)
        return 0;
    const unsigned char *icmp = pkt + hlen;
    if (icmp[0] != 0)
        return 0;
    uint16_t rid;
    memcpy(&rid, icmp + 4, 2);
    if (ntohs(rid) != id)
        return 0;
    int32_t sec, usec;
    memcpy(&sec, icmp + 28, 4);
    memcpy(&usec, icmp + 32, 4);
    struct timeval sent = {sec, usec};
    memset(out, 0, PINGER_REPLY_FIXED);
    out->from = from;
    out->opcode = icmp[36];
    out->rtt = (int32_t)timevalDiffMillis(&sent, now);
    out->hops = ipHops(ttl);
    out->psize = len - hlen + 30;
    return 1;
}

static void pingerLog(int icmp_type, struct in_addr addr, int rtt, int hops)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    debug(42, 2)("pingerLog: %9d.%06d %-16s %d %-15.15s %dms %d hops\n", (int)now.tv_sec, (int)now.tv_usec,
                 inet_ntoa(addr), icmp_type, icmp_type == 8 ? "Echo" : icmp_type == 0 ? "Echo Reply" : "",
                 rtt, hops);
}

/* ------------------------------------------------------------ the thread */

static void pingerEndProcess(const char *why)
{
    // Ends the whole process, not just this thread, and callers rely on its not returning. _exit
    // runs no exit handlers, so the log is flushed by hand first.
    debug(42, 0)("%s", why);
    debugLogFlush();
    _exit(1);
}

static int pingerOpenSocket(void)
{
    struct protoent *proto = getprotobyname("icmp");
    if (proto == nullptr)
        pingerEndProcess("WARNING:pingerOpen: unknown protocol: icmp\n");
    int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, proto->p_proto);
    if (sock < 0 && (errno == EPERM || errno == EACCES)) {
        // without CAP_NET_RAW the kernel may still allow ICMP datagram sockets
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, proto->p_proto);
        if (sock >= 0) {
            pinger_dgram = 1;
            int on = 1;
            setsockopt(sock, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
        }
    }
    if (sock < 0) {
        char why[256];
        snprintf(why, sizeof(why), "WARNING:pingerOpen: icmp_sock: %s\n", strerror(errno));
        pingerEndProcess(why);
    }
    std::random_device rd;
    // A raw socket also receives replies to other programs' echoes; this id lets pingerParseReply
    // tell ours apart.
    icmp_ident = (unsigned short)(rd() & 0xFFFF);
    if (pinger_dgram) {
        // the kernel puts its own id, the socket's port, into every echo
        struct sockaddr_in me;
        memset(&me, 0, sizeof(me));
        me.sin_family = AF_INET;
        // Port 0 lets the kernel pick one, and getsockname reads back the id that the replies will
        // carry.
        bind(sock, (struct sockaddr *)&me, sizeof(me));
        socklen_t l = sizeof(me);
        getsockname(sock, (struct sockaddr *)&me, &l);
        icmp_ident = ntohs(me.sin_port);
    }
    debug(42, 1)("pinger: ICMP socket opened %i\n", sock);
    return sock;
}

static void pingerSendEcho(int sock, struct in_addr to, int opcode, const char *payload, int len)
{
    unsigned char pkt[PINGER_PACKET_SZ];
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The sequence number wraps from 65535 to 0. Replies are matched by id alone, so the wrap does
    // not disturb them.
    int n = pingerBuildEcho(pkt, icmp_ident, icmp_pkts_sent++, &now, opcode, payload, len);
    struct sockaddr_in S;
    memset(&S, 0, sizeof(S));
    S.sin_family = AF_INET;
    S.sin_addr = to;
    sendto(sock, pkt, (size_t)n, MSG_NOSIGNAL, (struct sockaddr *)&S, sizeof(S));
    pingerLog(8, to, 0, 0);
}

static void pingerRecv(int sock)
{
    unsigned char pkt[PINGER_PACKET_SZ];
    struct sockaddr_in from;
    memset(&from, 0, sizeof(from));
    char control[64];
    struct iovec iov = {pkt, sizeof(pkt)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(sock, &msg, 0);
    if (n < 0)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    debug(42, 9)("pingerRecv: %d bytes from %s\n", (int)n, inet_ntoa(from.sin_addr));
    int ttl = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
            memcpy(&ttl, CMSG_DATA(c), sizeof(int));
    // Zeroed as a whole, because pingerParseReply clears only the fixed part while the full record
    // is queued.
    pingerReply *reply = (pingerReply *)xcalloc(1, sizeof(pingerReply));
    if (!pingerParseReply(pkt, (int)n, !pinger_dgram, ttl, icmp_ident, from.sin_addr, &now, reply)) {
        xfree(reply);
        return;
    }
    pingerLog(0, reply->from, reply->rtt, reply->hops);
    // the reply record goes whole; the main thread reads its fixed fields
    if (queueWrite(pinger_out, PINGER_QUEUE_CODE, sizeof(pingerReply), reply, 0) != 0) {
        // After a failed write the record is still ours to free; after a good one it is left to
        // the queue.
        xfree(reply);
        pingerEndProcess("pinger: send: queue write failed\n");
    }
}

// Handles one request; 0 when the pinger must end.
static int pingerReadRequest(int sock)
{
    unsigned long code;
    size_t len;
    void *addr;
    int rc = queueRead(pinger_in, &code, &len, &addr, 0);
    if (rc == ERROR_QUE_EMPTY)
        return 1;
    if (rc != 0) {
        debug(42, 0)("WARNING:recvICMP DosReadQueue error rc=%u\n", (unsigned)rc);
        return 0;
    }
    static pingerRequest req;
    memset(&req, 0, sizeof(req));
    // A short request leaves the rest of req zero, and a long one is cut to the size of the
    // record.
    memcpy(&req, addr, len < sizeof(req) ? len : sizeof(req));
    xfree(addr);
    if (len == 0) {
        fprintf(stderr, "EOF encountered\n");
        return 0;
    }
    if (len < PINGER_REQUEST_FIXED)
        return 1;
    // Tested before the payload size, so a stop request needs no matching psize.
    if (req.command == PINGER_CMD_STOP)
        return 0;
    // What follows the fixed part must be exactly the payload: 12 bytes there need a psize of 12.
    // A mismatch drops the request but keeps the pinger running.
    const int guess = (int)(len - PINGER_REQUEST_FIXED);
    if (req.psize < 0 || guess != req.psize) {
        fprintf(stderr, "size mismatch, guess=%d psize=%d\n", guess, (int)req.psize);
        return 1;
    }
    pingerSendEcho(sock, req.to, req.opcode, req.payload, req.psize);
    return 1;
}

static void pingerThreadBody(void *arg)
{
    (void)arg;
    // Stored before the state becomes 2, so the id is set by the time startPingerThread returns.
    pinger_thread_id.store(threadSelfId());
    pinger_state.store(2);
    usleep(10000);
    os2SetPriority(PRTYS_PROCESSTREE, 4, -31, 0);
    void *hello = xmalloc(sizeof(pinger_greeting));
    memcpy(hello, pinger_greeting, sizeof(pinger_greeting));
    if (queueWrite(pinger_out, PINGER_QUEUE_CODE, sizeof(pinger_greeting), hello, 0) != 0) {
        printf("sendICMP_thread: send failed:\n");
        fflush(stdout);
        consoleBeep(1000, 1000);
        _exit(1);
    }
    unsigned long code;
    size_t len = 0;
    void *addr = nullptr;
    // the main thread answers within icmpOpen; a queue closed under us ends the wait
    int rc;
    while ((rc = queueRead(pinger_in, &code, &len, &addr, 0)) == ERROR_QUE_EMPTY)
        usleep(10000);
    char answer[12];
    memset(answer, 0, sizeof(answer));
    if (rc == 0) {
        // At most 11 bytes go into the zeroed array, so strcmp finds an end even if the answer has
        // none.
        memcpy(answer, addr, len < sizeof(answer) - 1 ? len : sizeof(answer) - 1);
        xfree(addr);
    }
    int sock = -1;
    if (rc != 0 || strcmp(answer, pinger_answer) != 0) {
        debug(42, 0)("WARNING:PingerMain Hello string wrong\n");
    } else {
        sock = pingerOpenSocket();
        pinger_raw_socket.store(sock);
        const int qfd = queueEventFd(pinger_in);
        for (;;) {
            // the request queue's eventfd wakes us for a ping or the stop
            struct pollfd pfd[2] = {{sock, POLLIN, 0}, {qfd, POLLIN, 0}};
            // A timeout after 10 seconds just starts another round. When a signal interrupts the
            // wait, n is -1 and the n > 0 tests skip both descriptors.
            int n = poll(pfd, 2, 10000);
            if (n < 0 && errno != EINTR) {
                debug(42, 3)("WARNING: $pinger: select return %i\n", n);
                break;
            }
            if (n > 0 && (pfd[1].revents & POLLIN) && !pingerReadRequest(sock)) {
                // the console line must not wait in a buffer the shutdown may drop
                printf("Pinger exiting.\n");
                fflush(stdout);
                break;
            }
            if (n > 0 && (pfd[0].revents & POLLIN))
                pingerRecv(sock);
        }
    }
    if (queueClose(pinger_in) != 0)
        debug(42, 0)("WARNING:Pinger_Work:DosCloseQueue error: return code = %u\n", 0u);
    pinger_in = nullptr;
    queueClose(pinger_out);
    pinger_out = nullptr;
    // pinger_state stays at 2, which is what makes startPingerThread refuse another start.
    pinger_thread_id.store(-1);
}

// Returns 0 once the thread runs and 1 otherwise, closing the queues it had opened. The reply
// queue is opened here, not created, so it must exist before the call.
int startPingerThread(const char *reply_queue, const char *request_queue)
{
    // one thread in the process's life: no second after the first ended
    if (pinger_state.load() != 0)
        return 1;
    int rc = queueOpen(&pinger_out, reply_queue);
    if (rc != 0) {
        debug(42, 0)("WARNING:startPingerThread DosOpenQueue error rc=%u\n", (unsigned)rc);
        return 1;
    }
    rc = queueCreate(&pinger_in, request_queue, xfreeRaw);
    if (rc != 0) {
        debug(42, 0)("WARNING:startPingerThread DosCreateQueue error rc=%u\n", (unsigned)rc);
        queueClose(pinger_out);
        pinger_out = nullptr;
        return 1;
    }
    // Must come before the thread starts: stored later, it could overwrite the thread's 2, and the
    // loop below would never end.
    pinger_state.store(1);
    long tid = threadStartJoinable(pingerThreadBody, nullptr, PINGER_STACK_SZ, &pinger_handle);
    if (tid < 0) {
        queueClose(pinger_in);
        pinger_in = nullptr;
        queueClose(pinger_out);
        pinger_out = nullptr;
        return 1;
    }
    pinger_joinable = true;
    while (pinger_state.load() != 2)
        usleep(1000);
    return 0;
}

// Blocks until the thread ends, so a stop request should be on its way before the call. A second
// call returns at once.
void pingerJoin(void)
{
    if (!pinger_joinable)
        return;
    threadJoin(pinger_handle);
    pinger_joinable = false;
}
