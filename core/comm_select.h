// The select emulation: one call is one pass of the main loop's I/O step
// over the armed sockets (through poll), the armed pipes and the timeouts.
#pragma once

#include "core/velkoClass.h"

struct Packer;

// Main-loop pass: COMM_OK, COMM_FAIL, COMM_TIMED_OUT or COMM_ALL_IDLE.
int comm_select(int msec);
void commSelectSetup(void);
void commUpdateReadBits(int fd, PF *handler);
void commUpdateWriteBits(int fd, PF *handler);
int commDeferRead(int fd);
// A write just begun on a socket (its handler armed with the write state as
// data): the pass under way tries it in its write step instead of waiting
// for the next poll to find the socket writable.
void commWriteBegun(int fd, const void *state);
// Waits at most tmout_ms on the listed sockets; ready sockets plus the
// armed pipe counts, or -1 on a poll failure.
int ZolSelect(int first, int end, sock_set *readfds, sock_set *writefds, int tmout_ms);
void checkTimeouts(void);
int examine_select(sock_set *readfds, sock_set *writefds);
int comm_select_incoming(const int *fds, int nfds);
// Events the handlers of the busy sockets report for the incoming polls.
extern int incoming_sockets_accepted;
void comm_select_icp_incoming(void);
void comm_select_dns_incoming(void);
void comm_select_http_incoming(void);
void slowFdAdd(int fd);
int slowFdTake(void);

// The busy sockets polled between handler calls; -1 none. The ICP, DNS and
// client modules name theirs here when they open them.
void commSelectSetIcpSockets(int in_fd, int out_fd);
void commSelectSetDnsSocket(int fd);
void commSelectSetHttpSockets(const int *fds, int n);

// Interval state of the incoming polls (scaled by 32).
struct comm_incoming_state {
    int interval;
    int events;
};
extern comm_incoming_state incoming_icp, incoming_dns, incoming_http;

// Armed sets and their counts.
extern sock_set global_readfds, global_writefds;
extern int nreadfds, nwritefds;

// The "comm_incoming" page.
void commIncomingStats(Packer *p);
