// Multicast ICP: group membership of the incoming ICP socket (loopback of
// our own queries off) and the TTL of queries sent to a group.
#include "server/multicast.h"

#include "core/debug.h"
#include "core/velkoClass.h"
#include "platform/os2port.h"
#include "server/icp_v2.h"
#include "server/ipcache.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

// Makes the incoming ICP socket a member of the groups an IP-cache answer lists, and sets the TTL
// of multicast datagrams leaving a descriptor's socket. A failed setsockopt is logged and
// otherwise ignored, so one bad group does not keep the socket from joining the rest.
void comm_join_mcast_groups(const ipcache_addrlist *ia, void *data)
{
    (void)data;
    if (ia == nullptr) {
        debug(7, 0)("comm_join_mcast_groups: Unknown host\n");
        return;
    }
    if (theInIcpConnection < 0)
        return;
    const int fd = theInIcpConnection;
    const int sock = fd_table[fd].GetSocket();
    for (int i = 0; i < (int)ia->count; i++) {
        debug(7, 10)("Listening for ICP requests on %s\n", inet_ntoa(ia->in_addrs[i]));
        struct ip_mreq mr;
        memset(&mr, 0, sizeof(mr));
        mr.imr_multiaddr = ia->in_addrs[i];
        // INADDR_ANY leaves the choice of interface to the system.
        mr.imr_interface.s_addr = INADDR_ANY;
        if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) < 0)
            debug(7, 1)("comm_join_mcast_groups: FD %d, [%s]\n", fd, inet_ntoa(ia->in_addrs[i]));
        unsigned char c = 0;
        if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &c, 1) < 0)
            debug(7, 0)("Can't disable multicast loopback: %s\n", errorTextFor(OS2_ERRSRC_SOCKET));
    }
}

int comm_set_mcast_ttl(int fd, int ttl)
{
    // The option is passed as one byte; parse_peer keeps a configured ttl within 0 to 128, so the
    // cast loses nothing.
    unsigned char mttl = (unsigned char)ttl;
    if (setsockopt(fd_table[fd].GetSocket(), IPPROTO_IP, IP_MULTICAST_TTL, &mttl, 1) < 0)
        debug(50, 1)("comm_set_mcast_ttl: FD %d, TTL: %d: %s\n", fd, ttl, errorTextFor(OS2_ERRSRC_SOCKET));
    return 0;
}
