// WCCP version 1 with one router: Here-I-am every 10 seconds, the router's
// I-see-you, and the bucket assignment when this cache is the lowest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#define WCCP_PORT 2048
#define WCCP_REVISION 0
#define WCCP_ACTIVE_CACHES 32
#define WCCP_HASH_SIZE 32
#define WCCP_BUCKETS 256
#define WCCP_HERE_I_AM 7
#define WCCP_I_SEE_YOU 8
#define WCCP_ASSIGN_BUCKET 9
#define WCCP_HERE_I_AM_SZ 52
#define WCCP_I_SEE_YOU_SZ 1428

void wccpInit(void);
void wccpConnectionOpen(void);
void wccpStopIncoming(void);
void wccpCloseSockets(void);

// The assign-bucket message for n caches (1..32) at the given addresses:
// writes it into out (12 + 4n + 256 bytes) and returns its length.
int wccpBuildAssignment(uint32_t id, const struct in_addr *caches, int n, unsigned char *out);
// Whether mine is the lowest of the n addresses in the byte order the
// router's list is compared in.
int wccpLowestIp(struct in_addr mine, const struct in_addr *caches, int n);
// One received datagram, as the read handler takes it (tests).
void wccpHandleDatagram(const unsigned char *buf, int len, const struct sockaddr_in *from);

extern int theInWccpConnection;
extern int theOutWccpConnection;
