// The ICMP link, main thread's side: starts the pinger thread once, greets
// it, queues the pings the network database asks for and hands the replies
// that come back to it; the pinger thread's side is in pinger.cc.
#include "server/icmp.h"

#include "config/cache_cf.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/stat.h"
#include "platform/errors.h"
#include "platform/queue.h"
#include "server/net_db.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// Runs a request and reply exchange with the pinger thread over two queues, one for each
// direction. icmpOpen must come first: it creates the reply queue, starts the thread, settles the
// greeting and registers the pinger's socket as icmp_sock, which icmpSend needs before it queues
// anything. Pings leave through icmpDomainPing and icmpSend; replies wake the select pass through
// reply_fd and icmpRecv takes one per call. icmpClose undoes it all, and icmpRecv calls it too
// after repeated read errors.
#define PINGER_REPLY_QUEUE "\\queues\\velko_pinger_r"
#define PINGER_REQUEST_QUEUE "\\queues\\velko_pinger_w"

static void icmpRecv(int fd, void *data);
static void icmpSend(const pingerRequest *pkt, size_t len);

std::atomic<int> icmp_sock{-1};
std::atomic<int> pinger_raw_socket{-1};
std::atomic<int> pinger_state{0};
std::atomic<long> pinger_thread_id{-1};

static Os2Queue *reply_queue = nullptr;    // ours: the pinger writes into it
static Os2Queue *request_queue = nullptr;  // the pinger's: we write into it
// The descriptor the select pass watches: readable while replies wait.
static int reply_fd = -1;
// Read failures in a row; a message that is read sets it back to 0, so scattered errors don't
// close the link.
static int recv_errors = 0;

// Messages cross the queue by pointer, so each one needs heap memory of its own. That lets callers
// pass static or stack records and reuse them at once; the readers here release what they take
// with xfree.
static void *icmpCopyMessage(const void *msg, size_t len)
{
    void *copy = xmalloc(len ? len : 1);
    memcpy(copy, msg, len);
    return copy;
}

void icmpOpen(void)
{
    if (!Config.pinger_program) {
        debug(37, 1)("icmpOpen pinger not started\n");
        return;
    }
    // Our queue has to exist before the thread starts, since the thread is given its name to write
    // into.
    int rc = queueCreate(&reply_queue, PINGER_REPLY_QUEUE, xfreeRaw);
    if (rc != 0) {
        debug(37, 0)("WARNING:icmpOpen DosCreateQueue error rc=%u\n", (unsigned)rc);
        reply_queue = nullptr;
        return;
    }
    if (startPingerThread(PINGER_REPLY_QUEUE, PINGER_REQUEST_QUEUE) != 0)
        debug(37, 0)("WARNING: Pinger thread NOT started \n");
    else
        debug(37, 1)("Pinger thread started Ok\n");
    debug(37, 2)("icmpOpen: pinger thread id %ld\n", pinger_thread_id.load());
    rc = queueOpen(&request_queue, PINGER_REQUEST_QUEUE);
    if (rc != 0) {
        debug(37, 0)("WARNING:icmpOpen DosOpenQueue error rc=%u\n", (unsigned)rc);
        request_queue = nullptr;
        return;
    }
    unsigned long code;
    size_t len;
    void *addr;
    // An empty queue is accepted here and the start goes on; only a wrong greeting or another read
    // error gives up.
    rc = queueRead(reply_queue, &code, &len, &addr, 0);
    if (rc == 0) {
        char hello[80];
        memset(hello, 0, sizeof(hello));
        // At most 79 bytes are copied into the zeroed buffer, so strcmp finds a NUL even when the
        // message has none.
        memcpy(hello, addr, len < sizeof(hello) - 1 ? len : sizeof(hello) - 1);
        xfree(addr);
        if (strcmp(hello, pinger_greeting) != 0) {
            debug(37, 0)("WARNING:icmpOpen Hello string wrong\n");
            return;
        }
    } else if (rc != ERROR_QUE_EMPTY) {
        debug(37, 0)("WARNING:icmpOpen recvICMP error\n");
        return;
    }
    queueWrite(request_queue, PINGER_QUEUE_CODE, sizeof(pinger_answer), icmpCopyMessage(pinger_answer, sizeof(pinger_answer)), 0);
    // the pinger opens its socket after the greeting; the main thread enters it
    int sock = -1;
    // Waits at most 100 times 10 ms, about one second, and stops early once the thread has ended,
    // so a failed pinger doesn't hold up the start for the full time.
    for (int i = 0; i < 100 && (sock = pinger_raw_socket.load()) < 0 && pinger_thread_id.load() != -1; i++)
        usleep(10000);
    if (sock < 0)
        return;
    int fd = -1;
    if (fd_table.open(&fd, sock, FD_SOCKET, "Pinger Socket") != 0)
        return;
    icmp_sock.store(fd);
    // a duplicate of the queue's eventfd, so closing it leaves the queue's own
    const int efd = dup(queueEventFd(reply_queue));
    if (efd >= 0 && fd_table.open(&reply_fd, efd, FD_SOCKET, "Pinger replies") == 0) {
        commSetSelect(reply_fd, COMM_SELECT_READ, icmpRecv, nullptr, 0);
    } else if (efd >= 0) {
        ::close(efd);
        reply_fd = -1;
    }
    recv_errors = 0;
}

int icmpQueuePending(void)
{
    unsigned long count = 0;
    if (reply_queue == nullptr || queueQuery(reply_queue, &count) != 0)
        return 0;
    return (int)count;
}

// Drops the request silently while the link isn't open, so icmpDomainPing can be called at any
// time. pkt stays the caller's, because a copy is queued.
static void icmpSend(const pingerRequest *pkt, size_t len)
{
    if (icmp_sock.load() < 0 || request_queue == nullptr)
        return;
    debug(37, 2)("icmpSend: to %s, opcode %d, len %d\n", inet_ntoa(pkt->to), (int)pkt->opcode, (int)len);
    debug(37, 8)("sendICMP sending %i bytes\n", (int)len);
    int rc = queueWrite(request_queue, PINGER_QUEUE_CODE, len, icmpCopyMessage(pkt, len), 0);
    if (rc != 0) {
        debug(37, 0)("WARNING:sendICMP DosReadQueue error rc=%u\n", (unsigned)rc);
        debug(37, 0)("WARNING:icmpSend: send: %s\n", "queue write failed");
    }
}

// The domain name travels as the payload without its NUL; psize tells its length. A name longer
// than PINGER_PAYLOAD_SZ stops at the assertion.
void icmpDomainPing(struct in_addr to, const char *domain)
{
    debug(37, 3)("icmpDomainPing: '%s'\n", domain);
    static pingerRequest pkt;
    size_t n = strlen(domain);
    velko_assert(n <= PINGER_PAYLOAD_SZ);
    // Only the fixed part is cleared. Payload bytes left from an earlier call lie beyond the
    // length passed to icmpSend and aren't sent.
    memset(&pkt, 0, PINGER_REQUEST_FIXED);
    pkt.command = PINGER_CMD_ECHO;
    pkt.to = to;
    pkt.opcode = S_ICMP_DOM;
    pkt.psize = (int32_t)n;
    memcpy(pkt.payload, domain, n);
    icmpSend(&pkt, PINGER_REQUEST_FIXED + n);
}

static void icmpRecv(int fd, void *data)
{
    (void)data;
    // Registered again first, so that every return below leaves the link listening, unless
    // icmpClose ends it.
    commSetSelect(fd, COMM_SELECT_READ, icmpRecv, nullptr, 0);
    statCounter.syscalls.sock.recvfroms++;
    unsigned long code;
    size_t len;
    void *addr;
    int rc = queueRead(reply_queue, &code, &len, &addr, 0);
    if (rc == ERROR_QUE_EMPTY)
        return;
    if (rc != 0) {
        debug(37, 0)("WARNING:recvICMP DosReadQueue error rc=%u\n", (unsigned)rc);
        debug(37, 0)("WARNING:icmpRecv:recvICMP: %s\n", "queue read failed");
        // The tenth failure in a row closes the link: counts 1 to 9 only log.
        if (++recv_errors >= 10)
            icmpClose();
        return;
    }
    recv_errors = 0;
    // a short message leaves the rest of the record zero
    static pingerReply preply;
    memset(&preply, 0, sizeof(preply));
    memcpy(&preply, addr, len < sizeof(preply) ? len : sizeof(preply));
    xfree(addr);
    debug(37, 8)("recvICMP read %i bytes\n", (int)len);
    switch (preply.opcode) {
    case S_ICMP_ECHO:
        break;
    case S_ICMP_DOM:
        netdbHandlePingReply(preply.from, preply.hops, preply.rtt);
        break;
    default:
        debug(37, 1)("icmpRecv: Bad opcode: %d\n", (int)preply.opcode);
        break;
    }
}

// Can be called again or before a start: with no socket and pinger_state 0 it does nothing.
// Otherwise the order is stop message, join, queues, then the socket.
void icmpClose(void)
{
    const int fd = icmp_sock.load();
    if (fd < 0 && pinger_state.load() == 0)
        return;
    if (fd >= 0)
        debug(37, 1)("Closing Pinger socket on FD %d\n", fd);
    // the stop also ends a pinger still waiting for its greeting's answer
    pingerRequest stop;
    memset(&stop, 0, sizeof(stop));
    stop.command = PINGER_CMD_STOP;
    if (request_queue)
        queueWrite(request_queue, PINGER_QUEUE_CODE, PINGER_REQUEST_FIXED, icmpCopyMessage(&stop, PINGER_REQUEST_FIXED),
                   0);
    // the thread has stopped using the socket before it closes
    pingerJoin();
    // Both queues go only after the join, when the thread can no longer use them.
    queueClose(request_queue);
    request_queue = nullptr;
    if (reply_fd >= 0) {
        comm_close(reply_fd);
        reply_fd = -1;
    }
    if (queueClose(reply_queue) != 0)
        debug(37, 0)("WARNING:icmpClose:DosCloseQueue error: return code = %u\n", 0u);
    reply_queue = nullptr;
    if (fd >= 0) {
        shutdown(fd_table[fd].GetSocket(), SHUT_RDWR);
        comm_close(fd);
        // From here on icmpSend drops requests instead of queueing them.
        icmp_sock.store(-1);
    }
}
