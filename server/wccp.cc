// WCCP version 1: the Here-I-am event, the checks of the router's
// I-see-you, and the bucket assignment this cache sends when its address
// is the lowest and the group changed.
#include "server/wccp.h"

#include "config/cache_cf.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/tools.h"
#include "core/velkoClass.h"
#include "http/stat.h"
#include "platform/os2port.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>

// Queued by wccpInit and requeued by itself, so one pending event keeps the announcements going.
static void wccpHereIam(void *unused);
static void wccpHandleUdp(int fd, void *data);
static void wccpAssignBuckets(void);
static void wccpSend(const void *msg, size_t len, const char *who);

// -1 means that no socket is open. Both variables hold the same descriptor when no separate
// outgoing address is configured, so code that closes them has to compare them first.
int theInWccpConnection = -1;
int theOutWccpConnection = -1;

// Built once by wccpInit and sent again as it stands; between sends wccpHereIam replaces just the
// last four bytes with the router's id.
static unsigned char wccp_here_i_am[WCCP_HERE_I_AM_SZ];
// The last datagram read.
static unsigned char wccp_i_see_you[WCCP_I_SEE_YOU_SZ];
// The id field of the router's last datagram, as it came: a forged source
// does not choose what the next Here-I-am carries.
static unsigned char router_id[4];
// The router's change number as last noted. wccpInit and wccpAssignBuckets set it to 0, which
// wccpHandleDatagram takes as waiting to see how the router answers.
static uint32_t last_change = 0;
// The change number that the last assignment answered. If it comes back while last_change is 0,
// the same assignment is sent once more.
static uint32_t last_assign_change = 0;
static uint32_t number_caches = 0;
static struct in_addr local_ip;

// Copies through memcpy because the fields lie at byte offsets in a raw buffer, where a direct
// 32-bit load could be misaligned.
static uint32_t wccpGet32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

static void wccpPut32(unsigned char *p, uint32_t v)
{
    v = htonl(v);
    memcpy(p, &v, 4);
}

// Forgets the router's id and change numbers and queues the first Here-I-am five seconds ahead.
// The eventIsQueued test keeps a repeated call from starting a second chain of announcements.
void wccpInit(void)
{
    debug(80, 5)("wccpInit: Called\n");
    memset(wccp_here_i_am, 0, sizeof(wccp_here_i_am));
    wccpPut32(wccp_here_i_am, WCCP_HERE_I_AM);
    wccpPut32(wccp_here_i_am + 4, (uint32_t)Config.wccp_version);
    wccpPut32(wccp_here_i_am + 8, WCCP_REVISION);
    last_change = 0;
    last_assign_change = 0;
    memset(router_id, 0, sizeof(router_id));
    if (Config.wccp_router.s_addr != any_addr.s_addr && !eventIsQueued(wccpHereIam, nullptr))
        eventAdd("wccpHereIam", wccpHereIam, nullptr, 5.0, 1);
}

// A failed open goes to fatalError, so callers use the descriptor unchecked. The read handler is
// set here, which means that a separate outgoing socket is listened on as well.
static int wccpOpenSocket(struct in_addr addr, const char *failure)
{
    int fd = comm_open(SOCK_DGRAM, 0, addr, WCCP_PORT, OPEN_NONBLOCKING, 0, "WCCP Socket");
    if (fd < 0)
        fatalError(failure);
    commSetSelect(fd, COMM_SELECT_READ, wccpHandleUdp, nullptr, 0);
    return fd;
}

void wccpConnectionOpen(void)
{
    debug(80, 5)("wccpConnectionOpen: Called\n");
    if (Config.wccp_router.s_addr == any_addr.s_addr) {
        debug(1, 1)("WCCP Disabled.\n");
        return;
    }
    theInWccpConnection = wccpOpenSocket(Config.wccp_incoming_address, "Cannot open WCCP Port");
    debug(1, 1)("Accepting WCCP messages on port %d, FD %d.\n", WCCP_PORT, theInWccpConnection);
    if (Config.wccp_outgoing_address.s_addr != no_addr.s_addr) {
        theOutWccpConnection = wccpOpenSocket(Config.wccp_outgoing_address, "Cannot open Outgoing WCCP Port");
        debug(1, 1)("Outgoing WCCP messages on port %d, FD %d.\n", WCCP_PORT, theOutWccpConnection);
        fdSetNote(theOutWccpConnection, "Outgoing WCCP socket");
        fdSetNote(theInWccpConnection, "Incoming WCCP socket");
    } else {
        theOutWccpConnection = theInWccpConnection;
    }
    const int sock = fd_table[theOutWccpConnection].GetSocket();
    if (sock < 0) {
        debug(1, 0)("WARNING:neighbors_open: fd=%d(%d)\n", theOutWccpConnection, sock);
        return;
    }
    struct sockaddr_in router;
    memset(&router, 0, sizeof(router));
    router.sin_family = AF_INET;
    router.sin_port = htons(WCCP_PORT);
    router.sin_addr = Config.wccp_router;
    // Connecting a datagram socket sends nothing. It fixes the router as the destination for
    // send() in wccpSend and makes the system choose a local address, which getsockname then
    // reports even for a socket bound to the wildcard address.
    if (connect(sock, (struct sockaddr *)&router, sizeof(router)) < 0)
        fatalError("Unable to connect WCCP out socket");
    struct sockaddr_in local;
    socklen_t len = sizeof(local);
    memset(&local, 0, sizeof(local));
    if (getsockname(sock, (struct sockaddr *)&local, &len) < 0)
        fatalError("Unable to getsockname on WCCP out socket");
    // Kept for wccpLowestIp, which compares it with the addresses in the router's list.
    local_ip = local.sin_addr;
}

// Ends reading but leaves the outgoing socket open for sending. When one socket serves both ways
// it is not closed here; its read handler is removed and wccpCloseSockets closes it later.
void wccpStopIncoming(void)
{
    if (theInWccpConnection < 0)
        return;
    if (theInWccpConnection != theOutWccpConnection) {
        debug(1, 1)("FD %d Closing WCCP socket\n", theInWccpConnection);
        comm_close(theInWccpConnection);
    }
    theInWccpConnection = -1;
    velko_assert(theOutWccpConnection > -1);
    commSetSelect(theOutWccpConnection, COMM_SELECT_READ, nullptr, nullptr, 0);
}

void wccpCloseSockets(void)
{
    wccpStopIncoming();
    if (theOutWccpConnection < 0)
        return;
    debug(1, 1)("FD %d Closing WCCP socket\n", theOutWccpConnection);
    comm_close(theOutWccpConnection);
    theOutWccpConnection = -1;
}

// Without an open outgoing socket the message is dropped silently. A failed send is just logged,
// since the next Here-I-am goes out ten seconds later anyway.
static void wccpSend(const void *msg, size_t len, const char *who)
{
    if (theOutWccpConnection < 0)
        return;
    const int sock = fd_table[theOutWccpConnection].GetSocket();
    if (sock < 0) {
        debug(80, 0)("%s WARNING: theOutWccpConnectionSocket=%i\n", who, sock);
        return;
    }
    // the socket is connected to the router
    if (send(sock, msg, len, MSG_NOSIGNAL) < 0)
        debug(80, 2)("%s: send: %s\n", who, errorTextFor(OS2_ERRSRC_SOCKET));
}

static void wccpHereIam(void *unused)
{
    (void)unused;
    debug(80, 6)("wccpHereIam: Called\n");
    // The id fills bytes 48 to 51, the end of the 52-byte message. It is zero until a datagram
    // from the configured router has arrived.
    memcpy(wccp_here_i_am + 48, router_id, 4);
    wccpSend(wccp_here_i_am, sizeof(wccp_here_i_am), "wccpHereIam");
    if (!eventIsQueued(wccpHereIam, nullptr))
        eventAdd("wccpHereIam", wccpHereIam, nullptr, 10.0, 1);
}

static void wccpHandleUdp(int fd, void *data)
{
    (void)data;
    debug(80, 6)("wccpHandleUdp: Called.\n");
    const int sock = fd_table[fd].GetSocket();
    if (sock < 0) {
        debug(80, 0)("WARNING:wccpHandleUdp: FD %d(%d)\n", fd, sock);
        return;
    }
    // Set again before the read, so that a failed or ignored datagram does not end the listening.
    commSetSelect(fd, COMM_SELECT_READ, wccpHandleUdp, nullptr, 0);
    struct sockaddr_in from;
    socklen_t from_len = sizeof(from);
    memset(&from, 0, sizeof(from));
    unsigned char buf[WCCP_I_SEE_YOU_SZ];
    memset(buf, 0, sizeof(buf));
    statCounter.syscalls.sock.recvfroms++;
    ssize_t len = recvfrom(sock, buf, sizeof(buf), 0, (struct sockaddr *)&from, &from_len);
    // A failed recvfrom passes its negative length on; wccpHandleDatagram logs it and stops there.
    wccpHandleDatagram(buf, (int)len, &from);
}

// Works from the stored copy, in which bytes the datagram did not bring are zero. The checks go
// from source to version, type and count, and the first that fails ends the handling.
// wccpAssignBuckets reads the same stored copy, so it has to be filled before that call.
void wccpHandleDatagram(const unsigned char *buf, int len, const struct sockaddr_in *from)
{
    // the last datagram read is kept whatever it holds
    memset(wccp_i_see_you, 0, sizeof(wccp_i_see_you));
    if (len > 0)
        memcpy(wccp_i_see_you, buf, len > WCCP_I_SEE_YOU_SZ ? WCCP_I_SEE_YOU_SZ : (size_t)len);
    const unsigned char *m = wccp_i_see_you;
    const uint32_t type = wccpGet32(m), version = wccpGet32(m + 4), change = wccpGet32(m + 8);
    const uint32_t id = wccpGet32(m + 12), number = wccpGet32(m + 16);
    debug(80, 3)("wccpHandleUdp: %d bytes WCCP pkt from %s: type=%u, version=%u, change=%u, id=%u, number=%u\n",
                 len, inet_ntoa(from->sin_addr), type, version, change, id, number);
    if (len < 0)
        return;
    if (from->sin_addr.s_addr != Config.wccp_router.s_addr)
        return;
    // Taken as soon as the source matches, before version and type are checked, so the next
    // Here-I-am carries the id even if the rest is ignored.
    memcpy(router_id, m + 12, 4);
    if (version != (uint32_t)Config.wccp_version)
        return;
    if (type != WCCP_I_SEE_YOU)
        return;
    // The bound keeps the address loop inside the buffer: entries start at byte 20 and take 44
    // bytes, so 32 of them end at 20 + 32 * 44 = 1428, exactly WCCP_I_SEE_YOU_SZ.
    if (number > WCCP_ACTIVE_CACHES) {
        debug(80, 1)("Ignoring WCCP_I_SEE_YOU from %s with number of caches set to %d\n",
                     inet_ntoa(from->sin_addr), (int)number);
        return;
    }
    if (number == 0) {
        debug(80, 1)("Ignoring WCCP_I_SEE_YOU from %s with non-positive number of caches\n",
                     inet_ntoa(from->sin_addr));
        return;
    }
    // Reached after an assignment to a group of the same size. A new change number is noted and
    // nothing is sent; the old number falls through, differs from the zeroed last_change and
    // triggers the assignment again.
    if (last_change == 0 && number == number_caches) {
        // the router has not taken the assignment yet: send it again
        if (change != last_assign_change) {
            last_change = change;
            return;
        }
    }
    if (change != last_change) {
        last_change = change;
        struct in_addr caches[WCCP_ACTIVE_CACHES];
        for (uint32_t i = 0; i < number; i++)
            memcpy(&caches[i].s_addr, m + 20 + i * 44, 4);
        // One cache answers for the group: the one with no lower address in the list. The others
        // just remember the change number.
        if (wccpLowestIp(local_ip, caches, (int)number)) {
            last_assign_change = last_change;
            wccpAssignBuckets();
        }
    }
}

// The addresses are compared as the four bytes read in little-endian
// order, so the last octet weighs most.
static uint32_t wccpOrderKey(struct in_addr a)
{
    const unsigned char *b = (const unsigned char *)&a.s_addr;
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

// Equal addresses do not count as lower, so finding its own address in the list does not
// disqualify this cache. An empty list gives 1.
int wccpLowestIp(struct in_addr mine, const struct in_addr *caches, int n)
{
    for (int i = 0; i < n; i++)
        if (wccpOrderKey(caches[i]) < wccpOrderKey(mine))
            return 0;
    return 1;
}

int wccpBuildAssignment(uint32_t id, const struct in_addr *caches, int n, unsigned char *out)
{
    velko_assert(n > 0 && n <= WCCP_ACTIVE_CACHES);
    wccpPut32(out, WCCP_ASSIGN_BUCKET);
    wccpPut32(out + 4, id);
    wccpPut32(out + 8, (uint32_t)n);
    for (int i = 0; i < n; i++)
        memcpy(out + 12 + 4 * i, &caches[i].s_addr, 4);
    unsigned char *buckets = out + 12 + 4 * n;
    memset(buckets, 0xFF, WCCP_BUCKETS);
    // With 3 caches, 256 / 3 gives 85 buckets apiece, which fills 255; the last bucket then goes
    // to cache 2.
    const int per_cache = WCCP_BUCKETS / n;
    int b = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < per_cache; j++)
            buckets[b++] = (unsigned char)i;
    // the remainder goes to the last cache
    while (b < WCCP_BUCKETS)
        buckets[b++] = (unsigned char)(n - 1);
    return 12 + 4 * n + WCCP_BUCKETS;
}

static void wccpAssignBuckets(void)
{
    debug(80, 6)("wccpAssignBuckets: Called\n");
    const unsigned char *m = wccp_i_see_you;
    const int n = (int)wccpGet32(m + 16);
    // Holds because wccpHandleDatagram has already refused counts of 0 and above 32 in this same
    // buffer.
    velko_assert(n > 0 && n <= WCCP_ACTIVE_CACHES);
    number_caches = (uint32_t)n;
    struct in_addr caches[WCCP_ACTIVE_CACHES];
    for (int i = 0; i < n; i++)
        memcpy(&caches[i].s_addr, m + 20 + i * 44, 4);
    unsigned char out[12 + 4 * WCCP_ACTIVE_CACHES + WCCP_BUCKETS];
    // the id goes back as it came, in the router's byte order
    uint32_t id = wccpGet32(m + 12);
    int len = wccpBuildAssignment(id, caches, n, out);
    wccpSend(out, (size_t)len, "wccpAssignBuckets");
    // Makes the next I-see-you show whether the assignment was taken; see the test on last_change
    // in wccpHandleDatagram.
    last_change = 0;
}
