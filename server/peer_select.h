// Peer selection: the ordered next hops of one request (direct, parents,
// siblings) by the direct decision, the network database and ICP replies.
#pragma once

#include "http/HttpRequest.h"

#include <netinet/in.h>
#include <sys/time.h>

struct FwdServer;
struct StoreEntry;
struct aclCheck_t;
struct peer;

enum {
    DIRECT_UNKNOWN = 0,
    DIRECT_NO = 1,
    DIRECT_MAYBE = 2,
    DIRECT_YES = 3
};

// Called once with the list (the caller owns it) or null.
typedef void PSC(FwdServer *servers, void *data);

struct ps_state {
    request_t *request;
    StoreEntry *entry;
    int always_direct;  // 0 not asked, 1 allowed, -1 denied
    int never_direct;
    int direct;
    PSC *callback;
    void *callback_data;
    FwdServer *servers;
    struct sockaddr_in first_parent_miss;
    struct sockaddr_in closest_parent_miss;
    peer *hit;
    int hit_type;
    ping_data ping;
    aclCheck_t *acl_checklist;
};

void peerSelect(request_t *request, StoreEntry *entry, PSC *callback, void *callback_data);
// The name of a direct decision (debug output).
const char *peerDirectName(int direct);
// A new ps_state for the multicast member count (never called back).
ps_state *peerSelectStateNew(request_t *request, StoreEntry *entry);
void peerSelectStateFree(ps_state *psstate);
