// Persistent server connections: idle descriptors kept per host and port
// after a keep-alive reply, taken newest first by the next request there,
// and the histograms of requests served per client and server connection.
#pragma once

#include <cstdint>

struct Packer;
struct StoreEntry;

#define PCONN_HIST_SZ (1 << 16)
// Descriptors a new pool entry holds before its array grows.
#define PCONN_FDS_SZ 8

// Start-up: the table, both histograms, the pools and the "pconn" page.
void pconnSetup(void);
// Parks an idle connection (or closes it when descriptors are scarce or
// the proxy is shutting down).
void pconnPush(int fd, const char *host, unsigned short port);
// The newest idle connection to host and port, with its handlers cleared,
// or -1.
int pconnTake(const char *host, unsigned short port);
// which 0: client connections, 1: server connections.
void pconnHistCount(int which, int64_t count);
// Idle descriptors parked for host and port (tests, statistics).
int pconnCount(const char *host, unsigned short port);

// The "pconn" page text, and the cache-manager handler printing it.
void pconnHistPack(Packer *p);
void pconnHistDump(StoreEntry *e);
// Closes every parked descriptor and frees the table (shutdown, tests).
void pconnFreeMemory(void);
