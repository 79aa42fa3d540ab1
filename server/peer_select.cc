// Peer selection: decides direct or not by the access lists, the loop flag
// and the network database, asks the neighbours by ICP and waits for their
// replies, and hands its caller the next hops in the order to try them.
#include "server/peer_select.h"

#include "config/acl.h"
#include "config/acl_check.h"
#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/access_log.h"
#include "http/url.h"
#include "server/forward.h"
#include "server/icp_v2.h"
#include "server/later_modules.h"
#include "server/neighbors.h"
#include "server/net_db.h"
#include "store/store.h"

#include <arpa/inet.h>
#include <cstring>

// Turns a request into a list of next hops, pausing while an access list or the neighbours are
// asked. peerSelect makes a ps_state and enters peerSelectFoo, which is entered again after an
// access answer, a deciding ICP reply or the ping timeout. Progress is kept in always_direct,
// never_direct, direct and the entry's ping_status, so a new pass skips what is settled. Hops are
// appended in the order of trying, then peerSelectCallback hands over the list and frees the
// state. After a call to peerSelectFoo the state may therefore be gone and must not be touched.
static void peerSelectFoo(ps_state *psstate);
static void peerSelectCallback(ps_state *psstate);
static void peerPingTimeout(void *data);
static void peerHandlePingReply(void *p, int type, int proto, void *header, void *data);
static void peerHandleIcpReply(peer *p, int type, const icp_common_t *header, ps_state *psstate);
static void peerIcpParentMiss(peer *p, const icp_common_t *header, ps_state *psstate);
static void peerCheckAlwaysDirectDone(int answer, void *data);
static void peerCheckNeverDirectDone(int answer, void *data);
static void peerGetSomeNeighbor(ps_state *psstate);
static void peerGetSomeNeighborReplies(ps_state *psstate);
static void peerGetSomeDirect(ps_state *psstate);
static void peerGetSomeParent(ps_state *psstate);
static void peerGetAllParents(ps_state *psstate);
static void peerAddFwdServer(FwdServer **list, peer *p, int code);
static int peerCheckNetdbDirect(ps_state *psstate);
static int peerSockaddrSet(const struct sockaddr_in *a);

// Indexed by the DIRECT_ values, so the order here must follow 0 to 3.
static const char *const DirectStr[] = {"DIRECT_UNKNOWN", "DIRECT_NO", "DIRECT_MAYBE", "DIRECT_YES"};
static int ps_types_set_up = 0;

static void peerSelectTypesSetup(void)
{
    if (ps_types_set_up)
        return;
    cbdataSetupType(CBDATA_ps_state, "ps_state", sizeof(ps_state), nullptr);
    memDataInit(MEM_FWD_SERVER, sizeof(FwdServer));
    ps_types_set_up = 1;
}

const char *peerDirectName(int direct)
{
    if (direct < DIRECT_UNKNOWN || direct > DIRECT_YES)
        return "DIRECT_UNKNOWN";
    return DirectStr[direct];
}

// Holds the request and, if given, the store entry until peerSelectStateFree drops them. Fields
// not set here must begin at zero: 0 in always_direct and never_direct means not asked, and a zero
// address means no parent miss is remembered.
ps_state *peerSelectStateNew(request_t *request, StoreEntry *entry)
{
    peerSelectTypesSetup();
    ps_state *psstate = (ps_state *)cbdataAllocate(CBDATA_ps_state);
    psstate->request = requestRetain(request);
    psstate->entry = entry;
    psstate->direct = DIRECT_UNKNOWN;
    if (entry)
        storeLockObject(entry);
    return psstate;
}

// Gives back what peerSelectStateNew took, with the hops still in the list. The callback data
// stays locked, since a state that never went through peerSelect holds no such lock;
// peerSelectCallback and peerPingTimeout release it themselves.
void peerSelectStateFree(ps_state *psstate)
{
    if (psstate->acl_checklist) {
        debug(44, 1)("calling aclChecklistFree() from peerSelectStateFree\n");
        aclChecklistFree(psstate->acl_checklist);
        psstate->acl_checklist = nullptr;
    }
    requestRelease(psstate->request);
    psstate->request = nullptr;
    if (psstate->entry) {
        // Callers must move the entry out of PING_WAITING first, as peerSelectCallback and
        // peerPingTimeout do.
        velko_assert(psstate->entry->ping_status != PING_WAITING);
        storeUnlockObject(psstate->entry);
        psstate->entry = nullptr;
    }
    fwdServerListFree(&psstate->servers);
    cbdataFree(psstate);
}

// The callback may run before this returns: with no access list to ask and no reply to wait for,
// peerSelectFoo runs straight through to peerSelectCallback. Without an entry no neighbour is
// pinged.
void peerSelect(request_t *request, StoreEntry *entry, PSC *callback, void *callback_data)
{
    if (entry)
        debug(44, 3)("peerSelect: %s\n", storeEntryUrl(entry));
    else
        debug(44, 3)("peerSelect: %s\n", urlMethodName(request->method));
    ps_state *psstate = peerSelectStateNew(request, entry);
    psstate->callback = callback;
    psstate->callback_data = callback_data;
    // Keeps the data checkable with cbdataValid across the waits; one unlock at the end of the
    // selection matches it.
    cbdataLock(callback_data);
    peerSelectFoo(psstate);
}

/* ------------------------------------------------------------ the step */

static void peerCheckAlwaysDirectDone(int answer, void *data)
{
    ps_state *psstate = (ps_state *)data;
    psstate->acl_checklist = nullptr;
    debug(44, 3)("peerCheckAlwaysDirectDone: %d\n", answer);
    // Any answer but an allow becomes -1, not 0, so the next pass does not ask this list again and
    // moves on to never_direct.
    psstate->always_direct = answer == ACL_ANSWER_ALLOWED ? 1 : -1;
    peerSelectFoo(psstate);
}

static void peerCheckNeverDirectDone(int answer, void *data)
{
    ps_state *psstate = (ps_state *)data;
    psstate->acl_checklist = nullptr;
    debug(44, 3)("peerCheckNeverDirectDone: %d\n", answer);
    // An allow here forbids going direct: 1 leads to DIRECT_NO on the next pass, while -1 leaves
    // the choice to the loop flag and the network database.
    psstate->never_direct = answer == ACL_ANSWER_ALLOWED ? 1 : -1;
    peerSelectFoo(psstate);
}

static void peerStartAccessCheck(ps_state *psstate, const acl_access *list, PF_ACL_CHECK *done)
{
    request_t *request = psstate->request;
    aclCheck_t *ch = aclChecklistNew(list, request, nullptr);
    ch->client_addr = request->client_addr;
    ch->local_addr = request->my_addr;
    ch->local_port = request->my_port;
    // Stored before the check starts: if done ran inside aclCheckNonBlocking, a later store would
    // write to a state that has moved on or been freed.
    psstate->acl_checklist = ch;
    aclCheckNonBlocking(ch, done, psstate);
}

static void peerSelectFoo(ps_state *psstate)
{
    StoreEntry *entry = psstate->entry;
    request_t *request = psstate->request;
    debug(44, 3)("peerSelectFoo: '%s %s'\n", urlMethodName(request->method), request->host);
    // The first rule that applies wins. With both lists set and both denying, the first pass
    // starts the always_direct check, the second the never_direct check, and the third finds -1 in
    // both and goes on to the loop flag and the network database.
    if (psstate->direct == DIRECT_UNKNOWN) {
        if (psstate->always_direct == 0 && Config.always_direct) {
            peerStartAccessCheck(psstate, Config.always_direct, peerCheckAlwaysDirectDone);
            return;
        } else if (psstate->always_direct > 0) {
            psstate->direct = DIRECT_YES;
        } else if (psstate->never_direct == 0 && Config.never_direct) {
            peerStartAccessCheck(psstate, Config.never_direct, peerCheckNeverDirectDone);
            return;
        } else if (psstate->never_direct > 0) {
            psstate->direct = DIRECT_NO;
        } else if (request->flags.loopdetect) {
            // Going direct keeps a looping request from being sent round the neighbours again;
            // never_direct was tested earlier and still wins.
            psstate->direct = DIRECT_YES;
        } else if (peerCheckNetdbDirect(psstate)) {
            psstate->direct = DIRECT_YES;
        } else {
            psstate->direct = DIRECT_MAYBE;
        }
        debug(44, 3)("peerSelectFoo: direct = %s\n", DirectStr[psstate->direct]);
    }
    // PING_DONE takes neither branch. If the step leaves the entry waiting, this pass ends and a
    // reply or the timeout starts the next.
    if (entry && entry->ping_status == PING_NONE) {
        peerGetSomeNeighbor(psstate);
        if (entry->ping_status == PING_WAITING)
            return;
    } else if (entry && entry->ping_status == PING_WAITING) {
        // Runs before the switch, so the hop the replies point to is tried ahead of the general
        // ones.
        peerGetSomeNeighborReplies(psstate);
        entry->ping_status = PING_DONE;
    }
    switch (psstate->direct) {
    case DIRECT_YES:
        peerGetSomeDirect(psstate);
        break;
    case DIRECT_NO:
        // One preferred parent, then the usable ones as fallbacks. No direct hop is added, so the
        // list can stay empty.
        peerGetSomeParent(psstate);
        peerGetAllParents(psstate);
        break;
    default:
        // prefer_direct only changes the order. With it off and a parent found, the list gets the
        // parent, then direct. A request that is not hierarchical gets no parent here while
        // nonhierarchical_direct is on.
        if (Config.prefer_direct)
            peerGetSomeDirect(psstate);
        if (request->flags.hierarchical || !Config.nonhierarchical_direct)
            peerGetSomeParent(psstate);
        if (!Config.prefer_direct)
            peerGetSomeDirect(psstate);
        break;
    }
    peerSelectCallback(psstate);
}

static void peerSelectCallback(ps_state *psstate)
{
    StoreEntry *entry = psstate->entry;
    if (entry) {
        if (entry->ping_status == PING_WAITING)
            eventDelete(peerPingTimeout, psstate);
        entry->ping_status = PING_DONE;
    }
    if (psstate->servers == nullptr) {
        debug(44, 1)("Failed to select source for '%s'\n", entry ? storeEntryUrl(entry) : psstate->request->host);
        debug(44, 1)("  always_direct = %d\n", psstate->always_direct);
        debug(44, 1)("   never_direct = %d\n", psstate->never_direct);
        debug(44, 1)("       timedout = %d\n", psstate->ping.timedout);
    }
    psstate->ping.stop = current_time;
    psstate->request->hier.ping = psstate->ping;
    void *cbdata = psstate->callback_data;
    if (cbdataValid(cbdata)) {
        FwdServer *servers = psstate->servers;
        // The list now belongs to the callback; left in place it would also be freed with the
        // state. If the caller's data is no longer valid, the list stays and peerSelectStateFree
        // frees it.
        psstate->servers = nullptr;
        psstate->callback(servers, cbdata);
    }
    cbdataUnlock(cbdata);
    peerSelectStateFree(psstate);
}

/* ------------------------------------------------------------ the neighbours */

static int peerSockaddrSet(const struct sockaddr_in *a)
{
    return a->sin_addr.s_addr != 0 || a->sin_port != 0;
}

// Used before the pings, when no parent miss is known and only the configured limits can give 1,
// and again after the replies, when our round trip is also compared with the closest parent's. A
// zero round trip or hop count never qualifies. With a round trip of 120 and a limit of 100, the
// first test fails, but against a parent's 150 the last one still gives 1.
static int peerCheckNetdbDirect(ps_state *psstate)
{
    if (psstate->direct == DIRECT_NO)
        return 0;
    const char *host = psstate->request->host;
    int myrtt = netdbHostRtt(host);
    debug(44, 3)("peerCheckNetdbDirect: MY RTT = %d msec\n", myrtt);
    debug(44, 3)("peerCheckNetdbDirect: minimum_direct_rtt = %d msec\n", Config.minimum_direct_rtt);
    if (myrtt && myrtt <= Config.minimum_direct_rtt)
        return 1;
    int myhops = netdbHostHops(host);
    debug(44, 3)("peerCheckNetdbDirect: MY hops = %d\n", myhops);
    debug(44, 3)("peerCheckNetdbDirect: minimum_direct_hops = %d\n", Config.minimum_direct_hops);
    if (myhops && myhops <= Config.minimum_direct_hops)
        return 1;
    if (!peerSockaddrSet(&psstate->closest_parent_miss))
        return 0;
    if (whichPeer(&psstate->closest_parent_miss) == nullptr)
        return 0;
    debug(44, 3)("peerCheckNetdbDirect: closest_parent_miss RTT = %d msec\n", psstate->ping.p_rtt);
    if (myrtt && myrtt <= psstate->ping.p_rtt)
        return 1;
    return 0;
}

// The neighbour step, once per entry: leaves it waiting for ICP replies or done.
static void peerGetSomeNeighbor(ps_state *psstate)
{
    StoreEntry *entry = psstate->entry;
    request_t *request = psstate->request;
    velko_assert(entry->ping_status == PING_NONE);
    if (psstate->direct == DIRECT_YES) {
        entry->ping_status = PING_DONE;
        return;
    }
    peer *p = netdbClosestParent(request);
    if (p) {
        peerAddFwdServer(&psstate->servers, p, CLOSEST_PARENT);
        entry->ping_status = PING_DONE;
        return;
    }
    int use_icp = neighborsCount(request) > 0 &&
                  (request->flags.hierarchical || psstate->direct == DIRECT_NO);
    // For an entry with a private key, while neighbors_do_private_keys is off, neighbours are
    // asked only if going direct is ruled out.
    if (use_icp && EBIT_TEST(entry->flags, KEY_PRIVATE) && !neighbors_do_private_keys)
        use_icp = psstate->direct == DIRECT_NO;
    if (use_icp) {
        debug(44, 3)("peerSelect: Doing ICP pings\n");
        psstate->ping.start = current_time;
        psstate->ping.n_sent = neighborsUdpPing(request, entry, peerHandlePingReply, psstate,
                                                &psstate->ping.n_replies_expected, &psstate->ping.timeout);
        if (psstate->ping.n_sent == 0)
            debug(44, 0)("WARNING: neighborsUdpPing returned 0\n");
        debug(44, 3)("peerSelect: %d ICP replies expected, RTT %d msec\n", psstate->ping.n_replies_expected,
                     psstate->ping.timeout);
        if (psstate->ping.n_replies_expected > 0) {
            entry->ping_status = PING_WAITING;
            // The timeout is in milliseconds and the event delay in seconds: 2000 becomes 2.0.
            eventAdd("peerPingTimeout", peerPingTimeout, psstate, 0.001 * psstate->ping.timeout, 0);
            return;
        }
    }
    entry->ping_status = PING_DONE;
}

// Adds one hop at most, in this order: direct when our path is near enough, the neighbour with a
// hit, the parent that reported the lowest round trip, then the parent with the lowest weighted
// reply time. The last is kept in first_parent_miss, though it need not have answered first.
static void peerGetSomeNeighborReplies(ps_state *psstate)
{
    velko_assert(psstate->entry->ping_status == PING_WAITING);
    velko_assert(psstate->direct != DIRECT_YES);
    if (peerCheckNetdbDirect(psstate)) {
        peerAddFwdServer(&psstate->servers, nullptr, CLOSEST_DIRECT);
        return;
    }
    peer *p = nullptr;
    int code = HIER_NONE;
    if ((p = psstate->hit) != nullptr) {
        code = psstate->hit_type == PEER_PARENT ? PARENT_HIT : SIBLING_HIT;
    } else if (peerSockaddrSet(&psstate->closest_parent_miss)) {
        p = whichPeer(&psstate->closest_parent_miss);
        code = CLOSEST_PARENT_MISS;
    } else if (peerSockaddrSet(&psstate->first_parent_miss)) {
        p = whichPeer(&psstate->first_parent_miss);
        code = FIRST_PARENT_MISS;
    }
    // a remembered address that names no configured peer adds nothing
    if (p && code != HIER_NONE)
        peerAddFwdServer(&psstate->servers, p, code);
}

static void peerPingTimeout(void *data)
{
    ps_state *psstate = (ps_state *)data;
    StoreEntry *entry = psstate->entry;
    if (entry)
        debug(44, 3)("peerPingTimeout: '%s'\n", storeEntryUrl(entry));
    if (!cbdataValid(psstate->callback_data)) {
        // the caller went away while the replies were awaited
        if (entry)
            entry->ping_status = PING_DONE;
        // This path does not reach peerSelectCallback, so it must unlock and free here.
        cbdataUnlock(psstate->callback_data);
        peerSelectStateFree(psstate);
        return;
    }
    psstate->ping.timedout = 1;
    // The entry is still PING_WAITING, so this pass chooses from the replies that did arrive.
    peerSelectFoo(psstate);
}

// Keeps the best parent among the misses. A round trip reported in the reply competes for
// closest_parent_miss; without one, our own waiting time divided by the parent's weight competes
// for first_parent_miss. A parent that took 120 ms with weight 2 counts as 60 and beats one that
// took 80 ms with weight 1.
static void peerIcpParentMiss(peer *p, const icp_common_t *header, ps_state *psstate)
{
    if (Config.query_icmp && (header->flags & ICP_FLAG_SRC_RTT)) {
        // The low 16 bits hold the round trip and the high 16 the hops: 0x00050078 gives 120 ms
        // and 5 hops.
        int rtt = (int)(header->pad & 0xFFFF);
        int hops = (int)((header->pad >> 16) & 0xFFFF);
        if (rtt > 0 && rtt < 0xFFFF)
            netdbUpdatePeer(psstate->request, p, rtt, hops);
        if (rtt && (psstate->ping.p_rtt == 0 || rtt < psstate->ping.p_rtt)) {
            psstate->closest_parent_miss = p->in_addr;
            psstate->ping.p_rtt = rtt;
        }
    }
    if (p->options.closest_only)
        return;
    // peerGetSomeNeighborReplies looks at the closest miss first, so a reply-time candidate no
    // longer matters.
    if (peerSockaddrSet(&psstate->closest_parent_miss))
        return;
    int rtt = (int)(timevalDiffMillis(&psstate->ping.start, &current_time) / p->weight);
    if (!peerSockaddrSet(&psstate->first_parent_miss) || rtt < psstate->ping.w_rtt) {
        psstate->first_parent_miss = p->in_addr;
        psstate->ping.w_rtt = rtt;
    }
}

static void peerHandleIcpReply(peer *p, int type, const icp_common_t *header, ps_state *psstate)
{
    const int op = header->opcode;
    debug(44, 3)("peerHandleIcpReply: %s %s\n", icpOpcodeName(op),
                 psstate->entry ? storeEntryUrl(psstate->entry) : "");
    psstate->ping.n_recv++;
    // A hit ends the wait at once, however many replies are still due.
    if (op == ICP_HIT && p) {
        psstate->hit = p;
        psstate->hit_type = type;
        peerSelectFoo(psstate);
        return;
    }
    // a reply without a peer record (a non-peer's miss-no-fetch) only counts
    if ((op == ICP_MISS || op == ICP_DECHO) && p && type == PEER_PARENT)
        peerIcpParentMiss(p, header, psstate);
    // With 3 replies expected and no hit, the third one moves the selection on; if fewer come,
    // peerPingTimeout does.
    if (psstate->ping.n_recv < psstate->ping.n_replies_expected)
        return;
    peerSelectFoo(psstate);
}

static void peerHandlePingReply(void *p, int type, int proto, void *header, void *data)
{
    ps_state *psstate = (ps_state *)data;
    if (proto != PROTO_ICP) {
        debug(44, 1)("peerHandlePingReply: unknown protocol_t %d\n", proto);
        return;
    }
    peerHandleIcpReply((peer *)p, type, (const icp_common_t *)header, psstate);
}

/* ------------------------------------------------------------ hops */

static void peerGetSomeDirect(ps_state *psstate)
{
    // a WAIS request goes to the relay, when there is one, in its place
    peer *relay = psstate->request->protocol == PROTO_WAIS ? wais_relay_peer : nullptr;
    peerAddFwdServer(&psstate->servers, relay, DIRECT);
}

static void peerGetSomeParent(ps_state *psstate)
{
    request_t *request = psstate->request;
    if (psstate->direct == DIRECT_YES)
        return;
    peer *p;
    int code;
    if ((p = getDefaultParent(request)) != nullptr) {
        code = DEFAULT_PARENT;
    } else if ((p = getRoundRobinParent(request)) != nullptr) {
        code = ROUNDROBIN_PARENT;
    } else if ((p = getFirstUpParent(request)) != nullptr) {
        code = FIRST_UP_PARENT;
    } else if ((p = getAnyParent(request)) != nullptr) {
        code = ANY_PARENT;
    } else {
        return;
    }
    debug(44, 3)("peerSelect: %s/%s\n", hier_strings[code], p->host);
    peerAddFwdServer(&psstate->servers, p, code);
}

// Follows the order of Config.cache_peer and does not look for repeats. With usable parents A and
// B and A the default, the list reads A, A, B, A, counting the one that peerGetSomeParent put
// first.
static void peerGetAllParents(ps_state *psstate)
{
    request_t *request = psstate->request;
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (neighborType(p, request) != PEER_PARENT)
            continue;
        if (!peerHTTPOkay(p, request))
            continue;
        debug(15, 3)("peerGetAllParents: adding alive parent %s\n", p->host);
        peerAddFwdServer(&psstate->servers, p, ANY_PARENT);
    }
    // the default parent is also the last resort
    peer *p = getDefaultParent(request);
    if (p)
        peerAddFwdServer(&psstate->servers, p, DEFAULT_PARENT);
}

// Appends at the tail, so the order of calls is the order of trying. The loop moves from link to
// link rather than node to node, so an empty list needs no special case: the link is then the
// caller's head pointer.
static void peerAddFwdServer(FwdServer **list, peer *p, int code)
{
    debug(44, 5)("peerAddFwdServer: adding %s %s\n", p ? p->host : "DIRECT", hier_strings[code]);
    FwdServer *fs = (FwdServer *)memAllocByType(MEM_FWD_SERVER);
    fs->peer = p;
    fs->code = code;
    fs->next = nullptr;
    // Locked once for each list entry, repeats of the same peer included.
    cbdataLock(p);
    while (*list)
        list = &(*list)->next;
    *list = fs;
}
