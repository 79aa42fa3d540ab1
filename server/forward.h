// Forwarding: drives a request that must be fetched to its next hops,
// connecting (or reusing an idle connection), starting the gateway of the
// protocol, retrying on early loss and re-forwarding replies that may be
// thrown away, and keeps the per-try reply-status counts.
#pragma once

#include <ctime>
#include <netinet/in.h>

struct ErrorState;
struct acl_list;
struct Packer;
struct StoreEntry;
struct peer;
struct request_t;

struct FwdServer {
    struct peer *peer;  // null for a direct connection; its cbdata is locked
    int code;           // HierarchyCode it was chosen under
    FwdServer *next;
};

struct FwdState {
    int client_fd;        // -1 for requests the proxy makes itself
    StoreEntry *entry;    // locked for the state's lifetime
    request_t *request;   // one reference
    FwdServer *servers;   // the head is the one being tried
    int server_fd;        // -1 while there is none
    ErrorState *err;      // last failure recorded; owned
    time_t start;
    int n_tries;
    int origin_tries;
    struct {
        unsigned int dont_retry : 1;
        unsigned int ftp_pasv_failed : 1;
    } flags;
};

// tcp_outgoing_tos and tcp_outgoing_address lines, file order (callback
// data "acl_tos" and "acl_address"): the first whose ACLs all match gives
// the value.
struct acl_tos {
    acl_tos *next;
    acl_list *aclList;
    int tos;
};

struct acl_address {
    acl_address *next;
    acl_list *aclList;
    struct in_addr addr;
};

// Per-try reply-status table: tries 1..9 and 10 or more, statuses 0..600.
#define FWD_MAX_TRIES_COLUMNS 10
#define FWD_MAX_STATUS 600

// Tries allowed on one request and on origin servers; the retry test
// and the re-forward test both compare against these.
#define FWD_MAX_TRIES 10
#define FWD_MAX_ORIGIN_TRIES 2

void fwdStart(int client_fd, StoreEntry *entry, request_t *request);
void fwdComplete(FwdState *fwd);
void fwdFail(FwdState *fwd, ErrorState *err);
void fwdUnregister(int fd, FwdState *fwd);
// The host and port the next server connection goes to, under which an
// idle one is parked and looked for.
void fwdNextHop(const FwdState *fwd, const char **host, unsigned short *port);
int fwdShouldDeferRead(int fd, void *data);
struct in_addr fwdOutgoingAddress(request_t *request);
unsigned char fwdOutgoingTos(request_t *request);
void fwdServerListFree(FwdServer **list);
int fwdStatusAllowsReforward(int status);
void fwdRegisterStats(void);

// Peer-selection completion: the ordered next hops (taken over), or none.
void fwdStartComplete(FwdServer *servers, void *data);

// Counts a reply status for try n (n >= 1).
void fwdLogReplyStatus(int tries, int status);
int64_t fwdReplyCodeCount(int tries, int status);
void fwdStatsPack(Packer *p);
void fwdStats(StoreEntry *e);
// Clears the table (tests).
void fwdStatsReset(void);
