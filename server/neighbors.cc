// The neighbours: peer records from the cache_peer lines, the tests that
// say which peers a request may use and query, the parent choices, TCP
// liveness and probes, address refresh, ICP queries and their replies,
// non-peers, multicast member counts and the two cache-manager pages.
#include "server/neighbors.h"

#include "config/acl.h"
#include "config/acl_check.h"
#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpRequest.h"
#include "http/access_log.h"
#include "http/cache_manager.h"
#include "http/url.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "server/forward.h"
#include "server/icp_v2.h"
#include "server/ipcache.h"
#include "server/later_modules.h"
#include "server/multicast.h"
#include "server/net_db.h"
#include "server/peer_select.h"
#include "store/store.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

// Keeps the peer records from configuration to shutdown and decides which of them a request may
// use. Parsing builds the Config.cache_peer list; neighbors_open then drops records that name this
// host and starts the DNS refresh that fills in addresses. For a request, neighborsUdpPing sends
// the queries and neighborsUdpAck hands usable replies to the callback stored in the entry's
// MemObject. Two signs of life feed neighborUp: tcp_up, moved by connects and probes, and
// probe_start, set by a query and cleared by a reply. Records are cbdata, so a probe or member
// count holding a lock can outlast a peer's removal.
static void peerDestroy(void *data);
static void peerRemove(peer *p);
static void peerRefreshDNSNow(int forced);
static void peerRefreshDNS(void *data);
static void peerDNSConfigure(const ipcache_addrlist *ia, void *data);
static void peerProbeConnect(peer *p);
static void peerProbeConnectDone(int fd, int status, void *data);
static void peerProbeConnectTimeout(int fd, void *data);
static void peerProbeClosed(int fd, void *data);
static void peerConnectFailedSilent(peer *p);
static void peerCountMcastPeersSchedule(peer *p, time_t when);
static void peerCountMcastPeersStart(void *data);
static void peerCountMcastPeersDone(void *data);
static void peerCountHandleIcpReply(void *p, int type, int proto, void *hdr, void *data);
static void neighborAlive(peer *p, const MemObject *mem, const icp_common_t *header);
static void neighborCountIgnored(peer *p);
static void neighborIgnoreNonPeer(const struct sockaddr_in *from, int opcode);
static const char *peerOptionsText(const peer *p);

// Host byte order, compared directly with icp.port; while it is 0, neighbors_open looks it up.
unsigned short echo_port = 0;
int NLateReplies = 0;
// Owned list of senders that match no configured peer, newest first. neighborIgnoreNonPeer stops
// adding at NON_PEERS_MAX, and neighborsFreeMemory frees it.
peer *non_peers = nullptr;
peer *wais_relay_peer = nullptr;
static int n_non_peers = 0;
// Keeps the warning about a full list to one line until neighborsFreeMemory resets it.
static int non_peers_full_logged = 0;
// The peer at which the next batch of queries starts.
static peer *first_ping = nullptr;
static int peer_types_set_up = 0;

// Registers the peer type with peerDestroy as its destructor, once however often it is called. It
// must run before any cbdataAllocate of a peer, so each of the three places that allocate one
// calls it first.
static void peerTypesSetup(void)
{
    if (peer_types_set_up)
        return;
    cbdataSetupType(CBDATA_peer, "peer", sizeof(peer), peerDestroy);
    peer_types_set_up = 1;
}

// Gives the words peerTypeParse accepts, so that the lines dump_peer writes can be read back as
// configuration.
const char *peerTypeName(int type)
{
    switch (type) {
    case PEER_SIBLING:
        return "sibling";
    case PEER_PARENT:
        return "parent";
    case PEER_MULTICAST:
        return "multicast";
    default:
        return "unknown";
    }
}

// Gives the wording for logs and pages. The default branch is the parent case, so a type added
// later would show as "Parent" until it gets a case of its own.
const char *neighborTypeName(const peer *p)
{
    switch (p->type) {
    case PEER_NONE:
        return "Non-Peer";
    case PEER_SIBLING:
        return "Sibling";
    case PEER_MULTICAST:
        return "Multicast Group";
    default:
        return "Parent";
    }
}

// Compares without regard to case. An unknown word is logged and taken as sibling, the more
// restricted relation: peerAllowedToUse refuses a sibling some requests that a parent may get.
peer_t peerTypeParse(const char *word)
{
    if (!strcasecmp(word, "parent"))
        return PEER_PARENT;
    if (!strcasecmp(word, "neighbor") || !strcasecmp(word, "neighbour") || !strcasecmp(word, "sibling"))
        return PEER_SIBLING;
    if (!strcasecmp(word, "multicast"))
        return PEER_MULTICAST;
    debug(15, 0)("WARNING: Unknown neighbor type: %s\n", word);
    return PEER_SIBLING;
}

/* ------------------------------------------------------------ configuration */

static void peerDestroy(void *data)
{
    // Frees what the record owns but not the record itself, which belongs to cbdata. A field added
    // to peer that owns memory has to be released here too.
    peer *p = (peer *)data;
    domain_ping *d;
    while ((d = p->peer_domain) != nullptr) {
        p->peer_domain = d->next;
        xfree(d->domain);
        xfree(d);
    }
    domain_type *t;
    while ((t = p->typelist) != nullptr) {
        p->typelist = t->next;
        xfree(t->domain);
        xfree(t);
    }
    aclDestroyAccessList(&p->access);
    xfree(p->host);
    p->host = nullptr;
    xfree(p->login);
    p->login = nullptr;
}

static int peerOptionValue(const char *token, const char *name, const char **value)
{
    // The name includes its equals sign, and only that prefix is compared: "weight=5" against
    // "weight=" leaves value pointing at "5". The value lies inside the token, so a caller that
    // keeps it must copy it, as login= does.
    size_t n = strlen(name);
    if (strncasecmp(token, name, n) != 0)
        return 0;
    *value = token + n;
    return 1;
}

void parse_peer(peer **head)
{
    // Goes on with the strtok scan of the current configuration line, reading host, type, HTTP
    // port, ICP port and then options in any order. The record joins the list only after the whole
    // line is accepted.
    peerTypesSetup();
    char *token = strtok(nullptr, w_space);
    if (!token)
        configLineBungled();
    peer *p = (peer *)cbdataAllocate(CBDATA_peer);
    p->http_port = 3128;
    p->icp.port = 3130;
    p->weight = 1;
    p->stats.logged_state = PEER_ALIVE;
    p->host = xstrdup(token);
    token = strtok(nullptr, w_space);
    if (!token) {
        // The record is not on the list yet, so it is freed here before the line is reported.
        cbdataFree(p);
        configLineBungled();
    }
    p->type = peerTypeParse(token);
    p->http_port = (unsigned short)configNextInteger();
    p->icp.port = (unsigned short)configNextInteger();
    while ((token = strtok(nullptr, w_space)) != nullptr) {
        const char *v = nullptr;
        if (!strcasecmp(token, "proxy-only"))
            p->options.proxy_only = 1;
        else if (!strcasecmp(token, "no-query"))
            p->options.no_query = 1;
        else if (!strcasecmp(token, "no-digest"))
            p->options.no_digest = 1;
        else if (!strcasecmp(token, "multicast-responder"))
            p->options.mcast_responder = 1;
        else if (peerOptionValue(token, "weight=", &v))
            p->weight = atoi(v);
        else if (!strcasecmp(token, "closest-only"))
            p->options.closest_only = 1;
        else if (peerOptionValue(token, "ttl=", &v)) {
            // Clamped to 0 to 128: ttl=300 is stored as 128 and ttl=-1 as 0. peerOptionsText
            // leaves a ttl of 0 out.
            p->mcast.ttl = atoi(v);
            if (p->mcast.ttl < 0)
                p->mcast.ttl = 0;
            if (p->mcast.ttl > 128)
                p->mcast.ttl = 128;
        } else if (!strcasecmp(token, "default"))
            p->options.default_parent = 1;
        else if (!strcasecmp(token, "round-robin"))
            p->options.roundrobin = 1;
        else if (!strcasecmp(token, "no-netdb-exchange"))
            p->options.no_netdb_exchange = 1;
        else if (!strcasecmp(token, "no-delay"))
            p->options.no_delay = 1;
        else if (peerOptionValue(token, "login=", &v)) {
            // A repeated login= replaces the earlier one without leaking it. Unescaping works in
            // place on the private copy, so the configuration token is left alone.
            xfree(p->login);
            p->login = xstrdup(v);
            urlUnescape(p->login);
        } else if (peerOptionValue(token, "connect-timeout=", &v))
            p->connect_timeout = atoi(v);
        else if (!strcasecmp(token, "allow-miss"))
            p->options.allow_miss = 1;
        else if (peerOptionValue(token, "max-conn=", &v))
            p->max_conn = atoi(v);
        else {
            // An unknown option rejects the whole line. The token is logged first, while the
            // record is still private to this function and can simply be freed.
            debug(3, 0)("parse_peer: token='%s'\n", token);
            cbdataFree(p);
            configLineBungled();
        }
    }
    // atoi gives 0 for text that is not a number, so weight=0 and weight=abc both end up as 1.
    if (p->weight < 1)
        p->weight = 1;
    p->icp.version = ICP_VERSION_CURRENT;
    // A full count means the peer is taken as reachable until that many connects in a row have
    // failed.
    p->tcp_up = PEER_TCP_MAGIC_COUNT;
    // Minus one stands for no probe running; 0 would not do, as it is a valid descriptor.
    p->test_fd = -1;
    // Appended at the tail, so the list keeps the order of the configuration lines.
    // getDefaultParent and getFirstUpParent return the first match and so depend on that order.
    while (*head)
        head = &(*head)->next;
    *head = p;
    Config.npeers++;
    // Starts the peer's five-minute cycle; from then on peerClearRR schedules itself.
    peerClearRR(p);
}

static const char *peerOptionsText(const peer *p)
{
    // The result lies in a static buffer that the next call overwrites, so callers print it before
    // asking for another peer's options.
    static char buf[1024];
    MemBuf mb;
    memBufDefInit(&mb);
    if (p->options.proxy_only)
        memBufPrintf(&mb, " proxy-only");
    if (p->options.no_query)
        memBufPrintf(&mb, " no-query");
    if (p->options.no_digest)
        memBufPrintf(&mb, " no-digest");
    if (p->options.default_parent)
        memBufPrintf(&mb, " default");
    if (p->options.roundrobin)
        memBufPrintf(&mb, " round-robin");
    if (p->options.mcast_responder)
        memBufPrintf(&mb, " multicast-responder");
    if (p->options.closest_only)
        memBufPrintf(&mb, " closest-only");
    if (p->options.no_netdb_exchange)
        memBufPrintf(&mb, " no-netdb-exchange");
    if (p->options.no_delay)
        memBufPrintf(&mb, " no-delay");
    // the password never leaves in the clear
    if (p->login) {
        // Shows what precedes the first colon and masks the rest: "joe:pw" becomes login=joe:***.
        // A login without a colon is printed whole.
        const char *colon = strchr(p->login, ':');
        if (colon)
            memBufPrintf(&mb, " login=%.*s:***", (int)(colon - p->login), p->login);
        else
            memBufPrintf(&mb, " login=%s", p->login);
    }
    if (p->mcast.ttl > 0)
        memBufPrintf(&mb, " ttl=%d", p->mcast.ttl);
    memBufPrintf(&mb, "\n");
    boundedStrCopy(buf, mb.buf, sizeof(buf));
    memBufClean(&mb);
    return buf;
}

void dumpPeerOptions(Packer *out, const peer *p)
{
    packerFormat(out, "%s", peerOptionsText(p));
}

void dump_peer(StoreEntry *entry, const char *name, peer *p)
{
    // Writes each peer as configuration lines: the main line, whose options text brings the
    // newline, then its domain, access and type lines. They follow the peer line because the
    // parsers of those lines look the peer up by name.
    for (; p; p = p->next) {
        configDumpPrintf(entry, "%s %s %s %d %d", name, p->host, peerTypeName(p->type), (int)p->http_port,
                         (int)p->icp.port);
        configDumpPrintf(entry, "%s", peerOptionsText(p));
        for (const domain_ping *d = p->peer_domain; d; d = d->next)
            configDumpPrintf(entry, "cache_peer_domain %s %s%s\n", p->host, d->do_ping ? "" : "!", d->domain);
        if (p->access) {
            char access_name[VELKO_HOSTNAME_LEN + 32];
            snprintf(access_name, sizeof(access_name), "cache_peer_access %s", p->host);
            dump_acl_access(entry, access_name, p->access);
        }
        for (const domain_type *t = p->typelist; t; t = t->next)
            configDumpPrintf(entry, "neighbor_type_domain %s %s %s\n", p->host, peerTypeName(t->type), t->domain);
    }
}

void peerWaisRelaySet(const char *host, unsigned short http_port)
{
    // Replaces the relay as a whole: the old record goes first, and a null host leaves no relay at
    // all. The new record stays outside Config.cache_peer, so the selection functions and the DNS
    // refresh do not see it.
    if (wais_relay_peer)
        cbdataFree(wais_relay_peer);  // a request still holding it keeps it until done
    wais_relay_peer = nullptr;
    if (host == nullptr)
        return;
    peerTypesSetup();
    peer *p = (peer *)cbdataAllocate(CBDATA_peer);
    p->host = xstrdup(host);
    p->http_port = http_port;
    p->type = PEER_NONE;
    p->weight = 1;
    p->test_fd = -1;
    // nothing is known against it until a connection fails
    p->tcp_up = PEER_TCP_MAGIC_COUNT;
    p->stats.logged_state = PEER_ALIVE;
    wais_relay_peer = p;
}

void free_peer(peer **head)
{
    peer *p;
    while ((p = *head) != nullptr) {
        *head = p->next;
        // The query rotation must not keep a pointer to a freed record. neighborsUdpPing starts
        // again at the list head when it finds null.
        if (first_ping == p)
            first_ping = nullptr;
        cbdataFree(p);
    }
    Config.npeers = 0;
}

// Commas separate domains as well as white space, so "a.com,b.com !c.com" yields three entries.
static const char *const peer_domain_separators = " \t\r\n,";

// The peer a peer-list line names, or null (logged) when none has that name.
static peer *peerListLinePeer(const char *host)
{
    // Looks the name up among the peers parsed so far, so a cache_peer line must come before the
    // lines that refer to it.
    peer *p = peerFindByName(host);
    if (p == nullptr)
        debug(15, 0)("%s, line %d: No cache_peer '%s'\n", cfg_filename, config_lineno, host);
    return p;
}

static char *peerListLineToken(void)
{
    // Takes the next word of the line being scanned; a missing one makes the line bungled. The
    // word points into strtok's buffer, so it holds while that line is being parsed.
    char *t = strtok(nullptr, w_space);
    if (!t)
        configLineBungled();
    return t;
}

void parse_peer_domains(void)
{
    // Each domain becomes one entry at the tail of the peer's list. The order matters, because
    // peerAllowedToUse stops at the first entry that matches the host.
    char *host = peerListLineToken();
    char *domain;
    while ((domain = strtok(nullptr, peer_domain_separators)) != nullptr) {
        peer *p = peerListLinePeer(host);
        if (p == nullptr)
            continue;
        domain_ping *l = (domain_ping *)xcalloc(1, sizeof(domain_ping));
        l->do_ping = 1;
        // A leading "!" marks a domain the peer is not to be used for; the mark goes into do_ping
        // and is cut from the stored name, and dump_peer puts it back.
        if (*domain == '!') {
            l->do_ping = 0;
            domain++;
        }
        l->domain = xstrdup(domain);
        domain_ping **tail = &p->peer_domain;
        while (*tail)
            tail = &(*tail)->next;
        *tail = l;
    }
}

void parse_peer_domain_types(void)
{
    // Stores a type override for each domain on the line, in line order, since neighborType takes
    // the first match. For an unknown host it returns at the first domain, so the warning is
    // logged once.
    char *host = peerListLineToken();
    char *type = peerListLineToken();
    char *domain;
    while ((domain = strtok(nullptr, peer_domain_separators)) != nullptr) {
        peer *p = peerListLinePeer(host);
        if (p == nullptr)
            return;
        domain_type *l = (domain_type *)xcalloc(1, sizeof(domain_type));
        l->type = peerTypeParse(type);
        l->domain = xstrdup(domain);
        domain_type **tail = &p->typelist;
        while (*tail)
            tail = &(*tail)->next;
        *tail = l;
    }
}

void parse_peer_access_line(void)
{
    // For an unknown peer the rest of the line is left unread, and no access list is created.
    peer *p = peerListLinePeer(peerListLineToken());
    if (p)
        aclParseAccessLine(&p->access);
}

/* ------------------------------------------------------------ peer tests */

peer_t neighborType(const peer *p, const request_t *request)
{
    // A matching domain entry overrides the configured type: a parent with a sibling entry for
    // .edu is a sibling for hosts there and a parent elsewhere. matchDomainName returns 0 for a
    // match. Tests that depend on the request call this function instead of reading p->type.
    for (const domain_type *d = p->typelist; d; d = d->next) {
        if (matchDomainName(request->host, d->domain) == 0 && d->type != PEER_NONE)
            return d->type;
    }
    return p->type;
}

int peerAllowedToUse(const peer *p, request_t *request)
{
    velko_assert(request != nullptr);
    // A sibling is to be asked only for what it already holds, so requests that bypass the cache,
    // refresh or validate an object, or are in a loop go elsewhere.
    if (neighborType(p, request) == PEER_SIBLING) {
        if (request->flags.nocache || request->flags.refresh || request->flags.loopdetect ||
            request->flags.need_validation)
            return 0;
    }
    // With neither a domain list nor an access list there is nothing to refuse the request.
    if (p->peer_domain == nullptr && p->access == nullptr)
        return 1;
    // The first matching entry decides. Without a match, the result is the opposite of the last
    // entry: for host a.org, the list ".com" gives 0 and the list "!.com" gives 1. A list of
    // exclusions therefore admits the rest, and a list of inclusions shuts the rest out.
    int do_ping = 0;
    for (const domain_ping *d = p->peer_domain; d; d = d->next) {
        if (matchDomainName(request->host, d->domain) == 0) {
            do_ping = d->do_ping;
            break;
        }
        do_ping = !d->do_ping;
    }
    // Both lists have to agree: a refusal by domain ends here, and the access list is consulted
    // only for a request the domains let through.
    if (p->peer_domain && !do_ping)
        return 0;
    if (p->access == nullptr)
        return do_ping;
    // The checklist takes the client's and the local address from the request, so rules about
    // either can match. It is used for this one check and freed before the answer is returned.
    aclCheck_t *checklist = aclChecklistNew(p->access, request, nullptr);
    checklist->client_addr = request->client_addr;
    checklist->local_addr = request->my_addr;
    checklist->local_port = request->my_port;
    int allow = aclCheckFast(p->access, checklist);
    aclChecklistFree(checklist);
    return allow;
}

int neighborUp(const peer *cp)
{
    // Asking about a peer can start a probe, which changes the record; hence the cast, although
    // callers pass a const peer.
    peer *p = const_cast<peer *>(cp);
    // A peer whose connects have failed too often counts as down whatever its ICP replies say. The
    // probe started here is what can bring tcp_up back without sending a client's request to it.
    if (!p->tcp_up) {
        peerProbeConnect(p);
        return 0;
    }
    // Such a peer gets no queries, so silence or missing addresses say nothing about it and the
    // TCP state alone decides.
    if (p->options.no_query)
        return 1;
    // probe_start is the time of the first query still unanswered; 0 means none is outstanding.
    if (p->stats.probe_start != 0 && velko_curtime - p->stats.probe_start > Config.dead_peer_timeout)
        return 0;
    return p->n_addresses > 0;
}

int peerHTTPOkay(const peer *p, request_t *request)
{
    // Permission is tested first, so a peer this request may not use is not probed on its account.
    if (!peerAllowedToUse(p, request))
        return 0;
    if (!neighborUp(p))
        return 0;
    // A max_conn of 0 means no limit; with max_conn=4, the peer is refused once four connections
    // are open.
    if (p->max_conn && p->stats.conn_open >= p->max_conn)
        return 0;
    return 1;
}

int peerWouldBePinged(const peer *p, request_t *request)
{
    if (!peerAllowedToUse(p, request))
        return 0;
    // Peers marked multicast-responder get no query of their own; neighborsUdpAck accepts their
    // replies to queries that went to a group.
    if (p->options.no_query || p->options.mcast_responder)
        return 0;
    // Without an address there is nowhere to send, and an ICP port of 0 turns queries off for the
    // peer.
    if (p->n_addresses == 0 || p->icp.port == 0)
        return 0;
    // Tests the configured type, not neighborType, so a type override for a domain does not change
    // this rule.
    if (p->type == PEER_SIBLING && !request->flags.hierarchical)
        return 0;
    // a peer not asked for a while is asked again, to see whether it is back
    if (velko_curtime - p->stats.last_query > Config.dead_peer_timeout)
        return 1;
    return neighborUp(p);
}

int neighborsCount(request_t *request)
{
    // Uses the same test as neighborsUdpPing, so the count tells how many queries a ping round
    // would send now. Like that test, it can start TCP probes.
    int count = 0;
    for (peer *p = Config.cache_peer; p; p = p->next)
        if (peerWouldBePinged(p, request))
            count++;
    debug(15, 3)("neighborsCount: %d\n", count);
    return count;
}

/* ------------------------------------------------------------ parent choices */

peer *getDefaultParent(request_t *request)
{
    // Takes the first usable parent in configuration order that carries the default option. The
    // cheap tests run before peerHTTPOkay, which may evaluate access lists and start a probe.
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (neighborType(p, request) != PEER_PARENT || !p->options.default_parent)
            continue;
        if (!peerHTTPOkay(p, request))
            continue;
        debug(15, 3)("getDefaultParent: returning %s\n", p->host);
        return p;
    }
    debug(15, 3)("getDefaultParent: returning NULL\n");
    return nullptr;
}

peer *getRoundRobinParent(request_t *request)
{
    // Picks the usable parent with the lowest rr_count and charges it one. With counts 3, 2 and 2
    // the third peer is taken and goes to 3, so the second is next. The weight option plays no
    // part.
    peer *q = nullptr;
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (!p->options.roundrobin || neighborType(p, request) != PEER_PARENT)
            continue;
        if (!peerHTTPOkay(p, request))
            continue;
        // a later peer wins a tie
        if (q == nullptr || p->rr_count <= q->rr_count)
            q = p;
    }
    if (q)
        q->rr_count++;
    debug(15, 3)("getRoundRobinParent: returning %s\n", q ? q->host : "NULL");
    return q;
}

peer *getFirstUpParent(request_t *request)
{
    // Stops at the first usable parent in configuration order; no option such as default or
    // round-robin is needed.
    peer *found = nullptr;
    for (peer *p = Config.cache_peer; p && !found; p = p->next) {
        if (neighborType(p, request) == PEER_PARENT && peerHTTPOkay(p, request))
            found = p;
    }
    debug(15, 3)("getFirstUpParent: returning %s\n", found ? found->host : "NULL");
    return found;
}

peer *getAnyParent(request_t *request)
{
    // Makes the same choice as getFirstUpParent but logs under its own name, so the log shows
    // which step of the selection found the peer.
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (neighborType(p, request) == PEER_PARENT && peerHTTPOkay(p, request)) {
            debug(15, 3)("getAnyParent: returning %s\n", p->host);
            return p;
        }
    }
    debug(15, 3)("getAnyParent: returning NULL\n");
    return nullptr;
}

void peerClearRR(void *data)
{
    // After each run rr_count and rr_lastcount hold the picks made since the run before, so old
    // use fades from the comparison. If both are 30 and 20 picks follow, 50 - 30 leaves 20 in
    // both.
    peer *p = (peer *)data;
    p->rr_count -= p->rr_lastcount;
    if (p->rr_count < 0)
        p->rr_count = 0;
    p->rr_lastcount = p->rr_count;
    // Schedules the next run in 300 seconds with the record itself as argument.
    eventAdd("peerClearRR", peerClearRR, p, 5 * 60.0, 0);
}

/* ------------------------------------------------------------ lookups */

peer *whichPeer(const struct sockaddr_in *from)
{
    debug(15, 3)("whichPeer: from %s port %d\n", inet_ntoa(from->sin_addr), (int)ntohs(from->sin_port));
    // Address and source port must both match: a reply from a peer's host but another port is not
    // the peer's. Every stored address is tried, as a host with several may answer from any of
    // them.
    for (peer *p = Config.cache_peer; p; p = p->next) {
        for (int j = 0; j < p->n_addresses; j++) {
            if (from->sin_addr.s_addr == p->addresses[j].s_addr && ntohs(from->sin_port) == p->icp.port)
                return p;
        }
    }
    return nullptr;
}

peer *peerFindByName(const char *name)
{
    // Host names compare without regard to case; of two peers with the same name, the first
    // configured one is found.
    for (peer *p = Config.cache_peer; p; p = p->next)
        if (!strcasecmp(name, p->host))
            return p;
    return nullptr;
}

static void peerRemove(peer *target)
{
    // Unlinks through a pointer to the link, so the list head needs no special case. A target not
    // on the list is left alone, which keeps npeers equal to the list's length.
    peer **pp = &Config.cache_peer;
    while (*pp && *pp != target)
        pp = &(*pp)->next;
    if (*pp == nullptr)
        return;
    *pp = target->next;
    cbdataFree(target);
    Config.npeers--;
    // The rotation may have pointed at the removed record, so it starts over at the head.
    first_ping = Config.cache_peer;
}

/* ------------------------------------------------------------ TCP liveness */

void peerConnectSucceeded(peer *p)
{
    // One success restores the full count, however many failures went before. The revival is
    // logged only when the count had reached 0.
    if (!p->tcp_up) {
        debug(15, 2)("TCP connection to %s/%d succeded\n", p->host, (int)p->http_port);
        debug(15, 1)("Detected REVIVED %s: %s/%d/%d\n", neighborTypeName(p), p->host, (int)p->http_port,
                     (int)p->icp.port);
        p->stats.logged_state = PEER_ALIVE;
    }
    p->tcp_up = PEER_TCP_MAGIC_COUNT;
}

static void peerConnectFailedSilent(peer *p)
{
    // The failure time is noted even for a peer already dead, as the status page shows the last
    // one.
    p->stats.last_connect_failure = velko_curtime;
    if (!p->tcp_up) {
        debug(15, 2)("TCP connection to %s/%d dead\n", p->host, (int)p->http_port);
        return;
    }
    // Counts down from PEER_TCP_MAGIC_COUNT; the step to 0 logs the death once. From then on
    // neighborUp reports the peer down and sends probes.
    p->tcp_up--;
    if (!p->tcp_up) {
        debug(15, 1)("Detected DEAD %s: %s/%d/%d\n", neighborTypeName(p), p->host, (int)p->http_port,
                     (int)p->icp.port);
        p->stats.logged_state = PEER_DEAD;
    }
}

void peerConnectFailed(peer *p)
{
    // Logs each failure at level 1 for connects that matter to a request. Probes use the silent
    // variant, or a dead peer would fill the log.
    debug(15, 1)("TCP connection to %s/%d failed\n", p->host, (int)p->http_port);
    peerConnectFailedSilent(p);
}

static void peerProbeConnect(peer *p)
{
    // One probe at a time: test_fd stays set until peerProbeClosed runs.
    if (p->test_fd != -1)
        return;
    // at most one probe a second
    if (velko_curtime - p->stats.last_connect_probe == 0)
        return;
    struct in_addr outgoing = fwdOutgoingAddress(nullptr);
    int fd = comm_open(SOCK_STREAM, 0, outgoing, 0, OPEN_NONBLOCKING, 0, p->host);
    if (fd < 0)
        return;
    // The peer's own connect-timeout wins over the general one when it is above 0.
    time_t ctimeout = p->connect_timeout > 0 ? p->connect_timeout : Config.peer_connect_timeout;
    p->test_fd = fd;
    p->stats.last_connect_probe = velko_curtime;
    // the probe keeps the record while its socket lives
    cbdataLock(p);
    // Done and timeout both end in comm_close, so this handler is the one place that clears
    // test_fd and gives the lock back.
    comm_add_close_handler(fd, peerProbeClosed, p);
    commSetTimeout(fd, (int)ctimeout, peerProbeConnectTimeout, p);
    commConnectStart(fd, p->host, p->http_port, peerProbeConnectDone, p);
}

static void peerProbeClosed(int fd, void *data)
{
    (void)fd;
    // The record may have been removed during the probe: its fields are touched only when it is
    // still valid, but the lock is given back in either case.
    peer *p = (peer *)data;
    if (cbdataValid(p))
        p->test_fd = -1;
    cbdataUnlock(p);
}

static void peerProbeConnectDone(int fd, int status, void *data)
{
    // Only the result matters. The socket is closed even after success, and the close handler then
    // ends the probe, so this function must not unlock the record itself.
    peer *p = (peer *)data;
    if (cbdataValid(p)) {
        if (status == COMM_OK)
            peerConnectSucceeded(p);
        else
            peerConnectFailedSilent(p);
    }
    comm_close(fd);
}

static void peerProbeConnectTimeout(int fd, void *data)
{
    // A connect that outlasts its timeout counts as a failure, as a refused one does.
    peer *p = (peer *)data;
    if (cbdataValid(p))
        peerConnectFailedSilent(p);
    comm_close(fd);
}

/* ------------------------------------------------------------ addresses */

static void peerRefreshDNS(void *data)
{
    (void)data;
    peerRefreshDNSNow(0);
}

static void peerRefreshDNSNow(int forced)
{
    (void)forced;
    // Removes a refresh that is still queued, so a direct call does not leave two hourly chains
    // running.
    if (eventIsQueued(peerRefreshDNS, nullptr))
        eventDelete(peerRefreshDNS, nullptr);
    // Whether clients were served in the last 5 minutes belongs to the
    // statistics counters; until they exist every refresh runs.
    for (peer *p = Config.cache_peer; p; p = p->next)
        ipcache_nbgethostbyname(p->host, peerDNSConfigure, p);
    // The next refresh comes after about an hour, jittered.
    eventAddJittered("peerRefreshDNS", peerRefreshDNS, nullptr, 3600.0, 1);
}

static void peerDNSConfigure(const ipcache_addrlist *ia, void *data)
{
    // Runs for each lookup answer. The configuration message appears when the peer had no address
    // before, so an ordinary hourly refresh stays quiet.
    peer *p = (peer *)data;
    if (p->n_addresses == 0) {
        debug(15, 1)("Configuring %s %s/%d/%d\n", neighborTypeName(p), p->host, (int)p->http_port,
                     (int)p->icp.port);
        if (p->type == PEER_MULTICAST)
            debug(15, 1)("    Multicast TTL = %d\n", p->mcast.ttl);
    }
    // The old addresses are dropped before the answer is looked at. After a failed lookup the peer
    // has none, so it is not queried, and neighborUp calls it down unless it has no-query.
    p->n_addresses = 0;
    if (ia == nullptr) {
        debug(0, 0)("WARNING: DNS lookup for '%s' failed!\n", p->host);
        return;
    }
    if (ia->count < 1) {
        debug(0, 0)("WARNING: No IP address found for '%s'!\n", p->host);
        return;
    }
    // The list is valid during this call only, so the addresses are copied, up to
    // PEER_MAX_ADDRESSES. Any beyond that are dropped, and whichPeer will not recognize replies
    // from them.
    for (int j = 0; j < (int)ia->count && j < PEER_MAX_ADDRESSES; j++) {
        p->addresses[j] = ia->in_addrs[j];
        debug(15, 2)("--> IP address #%d: %s\n", j, inet_ntoa(p->addresses[j]));
        p->n_addresses++;
    }
    // ICP queries go to the first address and the ICP port, kept ready here; the remaining
    // addresses serve to recognize replies.
    memset(&p->in_addr, 0, sizeof(p->in_addr));
    p->in_addr.sin_family = AF_INET;
    p->in_addr.sin_addr = p->addresses[0];
    p->in_addr.sin_port = htons(p->icp.port);
    // A group has its members counted, beginning in 10 seconds; other peers get a netdb exchange
    // unless the option forbids it.
    if (p->type == PEER_MULTICAST)
        peerCountMcastPeersSchedule(p, 10);
    else if (!p->options.no_netdb_exchange)
        eventAddJittered("netdbExchangeStart", netdbExchangeStart, p, 30.0, 1);
}

/* ------------------------------------------------------------ start-up */

void neighbors_open(int fd)
{
    const int sock = fd_table[fd].GetSocket();
    if (sock < 0) {
        debug(15, 0)("WARNING:neighbors_open: fd=%d(%d)\n", fd, sock);
        return;
    }
    struct sockaddr_in name;
    socklen_t len = sizeof(name);
    memset(&name, 0, sizeof(name));
    if (getsockname(sock, (struct sockaddr *)&name, &len) < 0)
        debug(15, 1)("neighbors_open:getsockname(%d,%p,%p) failed.\n", sock, (void *)&name, (void *)&len);
    // A peer with this host's name and one of its own HTTP ports would make the proxy forward to
    // itself. The name alone is not enough, as another proxy may run on the same host under
    // another port.
    const char *me = getMyHostname();
    peer *next;
    for (peer *p = Config.cache_peer; p; p = next) {
        // Read before the tests, because peerRemove may free p.
        next = p->next;
        if (strcmp(p->host, me) != 0)
            continue;
        int same_port = 0;
        for (const HttpPortAddress *s = Config.Sockaddr.http; s; s = s->next)
            if (p->http_port == ntohs(s->s.sin_port))
                same_port = 1;
        if (!same_port)
            continue;
        debug(15, 1)("WARNING: Peer looks like this host\n");
        debug(15, 1)("         Ignoring %s %s/%d/%d\n", neighborTypeName(p), p->host, (int)p->http_port,
                     (int)p->icp.port);
        peerRemove(p);
    }
    // Comes after the removal above, so no lookup is started for a record about to go.
    peerRefreshDNSNow(1);
    if (echo_port == 0) {
        // Falls back to 7, the standard echo port, when the services database has no entry.
        struct servent *sep = getservbyname("echo", "udp");
        echo_port = sep ? ntohs((unsigned short)sep->s_port) : 7;
    }
    first_ping = Config.cache_peer;
    cachemgrRegister("server_list", "Peer Cache Statistics", neighborDumpPeers, 0, 1);
    cachemgrRegister("non_peers", "List of Unknown sites sending ICP messages", neighborDumpNonPeers, 0, 1);
}

/* ------------------------------------------------------------ ICP queries */

int neighborsUdpPing(request_t *request, StoreEntry *entry, IRCB *callback, void *callback_data,
                     int *exprep, int *timeout)
{
    // Sends one round of queries for the entry and tells the caller how many replies to expect and
    // how many milliseconds to wait. The return value counts the peers asked, which can exceed
    // *exprep when some of them are thought dead.
    const char *url = storeEntryUrl(entry);
    MemObject *mem = entry->mem_obj;
    int queries_sent = 0;
    int peers_pinged = 0;
    int parent_timeout = 0, parent_exprep = 0;
    int sibling_timeout = 0, sibling_exprep = 0;
    int mcast_timeout = 0, mcast_exprep = 0;
    *exprep = 0;
    *timeout = 0;
    if (Config.cache_peer == nullptr)
        return 0;
    // Tested only once peers are known to exist, so a proxy without peers needs no ICP socket.
    if (theOutIcpConnection < 0)
        fatalError("neighborsUdpPing: There is no ICP socket!");
    velko_assert(entry->swap_status == SWAPOUT_NONE);
    // The start time and callback are stored before anything is sent; neighborsUdpAck reads them
    // when replies come in.
    mem->start_ping = current_time;
    mem->ping_reply_callback = callback;
    mem->ircb_data = callback_data;
    const int reqnum = icpSetQueryKey((const cache_key *)entry->hash.key);
    if (first_ping == nullptr)
        first_ping = Config.cache_peer;
    // Begins at first_ping and wraps at the end of the list; the npeers bound stops it after one
    // full turn.
    peer *p = first_ping;
    for (int i = 0; i < Config.npeers && p; i++, p = p->next ? p->next : Config.cache_peer) {
        if (!peerWouldBePinged(p, request))
            continue;
        debug(15, 3)("neighborsUdpPing: pinging peer %s for '%s'\n", p->host, url);
        // The TTL belongs to the shared outgoing socket, so it is set again before each group
        // query.
        if (p->type == PEER_MULTICAST)
            comm_set_mcast_ttl(theOutIcpConnection, p->mcast.ttl);
        debug(15, 3)("neighborsUdpPing: key = '%s'\n", storeKeyHex((const cache_key *)entry->hash.key));
        debug(15, 3)("neighborsUdpPing: reqnum = %d\n", reqnum);
        // An echo service sends back the datagram it gets, so the DECHO opcode returns as a reply
        // and shows that the host is up, though it says nothing about the object.
        if (p->icp.port == echo_port) {
            debug(15, 4)("neighborsUdpPing: Looks like a dumb cache, send DECHO ping\n");
            icpUdpSend(theOutIcpConnection, &p->in_addr, icpBuildMessage(ICP_DECHO, 0, url, reqnum, 0),
                       LOG_ICP_QUERY, 0);
        } else {
            uint32_t flags = 0;
            if (Config.query_icmp && p->icp.version == ICP_VERSION_2)
                flags |= ICP_FLAG_SRC_RTT;
            icpUdpSend(theOutIcpConnection, &p->in_addr, icpBuildMessage(ICP_QUERY, flags, url, reqnum, 0),
                       LOG_ICP_QUERY, 0);
        }
        queries_sent++;
        p->stats.pings_sent++;
        if (p->type == PEER_MULTICAST) {
            // A group brings in as many replies as the last count expects, with its RTT weighted
            // by that number: an RTT of 50 with 4 members adds 4 and 200.
            mcast_exprep += p->mcast.n_replies_expected;
            mcast_timeout += p->stats.rtt * p->mcast.n_replies_expected;
            // Members answer from their own addresses, so the time of sending stands in for the
            // group's last reply.
            p->stats.last_reply = velko_curtime;
        } else if (neighborUp(p)) {
            // Sums are kept apart by relation, because the wait is worked out from one kind of
            // peer only.
            if (neighborType(p, request) == PEER_PARENT) {
                parent_exprep++;
                parent_timeout += p->stats.rtt;
            } else {
                sibling_exprep++;
                sibling_timeout += p->stats.rtt;
            }
        } else if (p->stats.logged_state == PEER_ALIVE) {
            // still asked, so that a reply shows it is back, but not waited for
            debug(15, 1)("Detected DEAD %s: %s/%d/%d\n", neighborTypeName(p), p->host, (int)p->http_port,
                         (int)p->icp.port);
            p->stats.logged_state = PEER_DEAD;
        }
        p->stats.last_query = velko_curtime;
        // Set by the first unanswered query and left alone by later ones, so neighborUp measures
        // from the oldest. With a dead_peer_timeout of 10, a peer asked at second 100 and silent
        // since is down from second 111.
        if (p->stats.probe_start == 0)
            p->stats.probe_start = velko_curtime;
        peers_pinged++;
    }
    // Each round starts one peer further on, so the same peer is not asked first every time.
    first_ping = first_ping && first_ping->next ? first_ping->next : Config.cache_peer;
    *exprep = parent_exprep + sibling_exprep + mcast_exprep;
    if (Config.icp_query_timeout) {
        *timeout = Config.icp_query_timeout;
    } else {
        // Waits twice the average RTT, of the parents if any are expected, else of the groups,
        // else of the siblings. Two parents at 100 and 300 ms give 2 * 400 / 2 = 400 ms. The
        // branches also keep the divisor above 0; with no replies expected the wait is 2000 ms.
        if (*exprep == 0)
            *timeout = 2000;
        else if (parent_exprep)
            *timeout = 2 * parent_timeout / parent_exprep;
        else if (mcast_exprep)
            *timeout = 2 * mcast_timeout / mcast_exprep;
        else
            *timeout = 2 * sibling_timeout / sibling_exprep;
        if (Config.maximum_icp_query_timeout && *timeout > Config.maximum_icp_query_timeout)
            *timeout = Config.maximum_icp_query_timeout;
    }
    (void)queries_sent;
    return peers_pinged;
}

/* ------------------------------------------------------------ ICP replies */

static void neighborAlive(peer *p, const MemObject *mem, const icp_common_t *header)
{
    // Revival by ICP is announced only while TCP is not counted dead; otherwise
    // peerConnectSucceeded announces it.
    if (p->stats.logged_state == PEER_DEAD && p->tcp_up) {
        debug(15, 1)("Detected REVIVED %s: %s/%d/%d\n", neighborTypeName(p), p->host, (int)p->http_port,
                     (int)p->icp.port);
        p->stats.logged_state = PEER_ALIVE;
    }
    p->stats.last_reply = velko_curtime;
    // Stops the silence clock, so neighborUp sees no unanswered query until the next one is sent.
    p->stats.probe_start = 0;
    p->stats.pings_acked++;
    // The opcode comes from the network and indexes an array, so it is checked against the array
    // size first.
    if (header->opcode < PEER_ICP_COUNTS)
        p->icp.counts[header->opcode]++;
    p->icp.version = header->version;
    (void)mem;
}

static void neighborUpdateRtt(peer *p, const MemObject *mem)
{
    // Without a MemObject or a recorded start there is nothing to measure from.
    if (mem == nullptr || (mem->start_ping.tv_sec == 0 && mem->start_ping.tv_usec == 0))
        return;
    int rtt = (int)timevalDiffMillis(&mem->start_ping, &current_time);
    // Values outside 1 to 10000 ms are dropped, so a late reply or a clock change cannot distort
    // the average.
    if (rtt < 1 || rtt > 10000)
        return;
    // Early replies weigh more: the factor grows with the acknowledgements and stays at 50 from
    // the fiftieth on. neighborAlive has already counted this reply, so the factor is at least 1.
    int rtt_av_factor = p->stats.pings_acked < 50 ? (int)p->stats.pings_acked : 50;
    p->stats.rtt = intRunningAverage(p->stats.rtt, rtt, rtt_av_factor, 50);
}

static void neighborCountIgnored(peer *p)
{
    // A null peer is allowed, so neighborsUdpAck can call this without testing the sender; nothing
    // is counted then.
    if (p == nullptr)
        return;
    p->stats.ignored_replies++;
    NLateReplies++;
}

static void neighborIgnoreNonPeer(const struct sockaddr_in *from, int opcode)
{
    peer *np;
    // Address and port are both compared in network order, so two ports of one host are two
    // records.
    for (np = non_peers; np; np = np->next) {
        if (np->in_addr.sin_addr.s_addr == from->sin_addr.s_addr && np->in_addr.sin_port == from->sin_port)
            break;
    }
    if (np == nullptr) {
        // a flood of forged sources must not grow the list without bound
        if (n_non_peers >= NON_PEERS_MAX) {
            if (!non_peers_full_logged) {
                debug(15, 1)("WARNING: %d non-peers recorded; further ones are not listed\n", n_non_peers);
                non_peers_full_logged = 1;
            }
            NLateReplies++;
            return;
        }
        peerTypesSetup();
        np = (peer *)cbdataAllocate(CBDATA_peer);
        // The record gets just what the lookup and the page need. It stays outside
        // Config.cache_peer and so is not selected or queried.
        np->in_addr = *from;
        np->icp.port = ntohs(from->sin_port);
        np->type = PEER_NONE;
        np->host = xstrdup(inet_ntoa(from->sin_addr));
        np->test_fd = -1;
        np->next = non_peers;
        non_peers = np;
        n_non_peers++;
    }
    if (opcode >= 0 && opcode < PEER_ICP_COUNTS)
        np->icp.counts[opcode]++;
    np->stats.ignored_replies++;
    // Logs at powers of ten, such as the tenth and hundredth reply, so a steady sender cannot
    // flood the log.
    if (isPowerOfTen(np->stats.ignored_replies))
        debug(15, 1)("WARNING: Ignored %lld replies from non-peer %s\n", (long long)np->stats.ignored_replies,
                     np->host);
}

int nonPeerCount(void)
{
    return n_non_peers;
}

void neighborsUdpAck(const cache_key *key, icp_common_t *header, const struct sockaddr_in *from)
{
    const int opcode = header->opcode;
    const char *opcode_d = icpOpcodeName(opcode);
    debug(15, 6)("neighborsUdpAck: opcode %d '%s'\n", opcode, storeKeyHex(key));
    StoreEntry *entry = storeGet(key);
    MemObject *mem = entry ? entry->mem_obj : nullptr;
    peer *p = whichPeer(from);
    // Any reply from a known peer proves it alive, so this comes before the tests that may discard
    // the reply as late or unmatched.
    if (p)
        neighborAlive(p, mem, header);
    if (opcode > ICP_END)
        return;
    if (p)
        neighborUpdateRtt(p, mem);
    if (entry == nullptr) {
        debug(12, 3)("neighborsUdpAck: Cache key '%s' not found\n", storeKeyHex(key));
        neighborCountIgnored(p);
        return;
    }
    // From here to the lock test, replies nobody waits for any more are counted as ignored. Those
    // tests come before the callback, because its data belongs to a selection still in progress.
    if (EBIT_TEST(entry->flags, ENTRY_DISPATCHED)) {
        debug(15, 3)("neighborsUdpAck: '%s' already being fetched.\n", storeKeyHex(key));
        neighborCountIgnored(p);
        return;
    }
    if (mem == nullptr) {
        debug(15, 2)("Ignoring %s for missing mem_obj: %s\n", opcode_d, storeKeyHex(key));
        neighborCountIgnored(p);
        return;
    }
    if (entry->ping_status != PING_WAITING) {
        debug(15, 2)("neighborsUdpAck: Late %s for %s\n", opcode_d, storeKeyHex(key));
        neighborCountIgnored(p);
        return;
    }
    if (entry->lock_count == 0) {
        debug(12, 1)("neighborsUdpAck: '%s' has no locks\n", storeKeyHex(key));
        neighborCountIgnored(p);
        return;
    }
    debug(15, 3)("neighborsUdpAck: %s for '%s' from %s \n", opcode_d, storeKeyHex(key), p ? p->host : "source");
    // The type depends on the request's host when the request is known; otherwise the configured
    // type is used.
    peer_t ntype = p ? (mem->request ? neighborType(p, mem->request) : p->type) : PEER_NONE;
    // A group member may answer although this request cannot use it; such a reply must not lead to
    // its selection.
    if (p && p->options.mcast_responder && mem->request && !peerHTTPOkay(p, mem->request)) {
        neighborCountIgnored(p);
        return;
    }
    switch (opcode) {
    case ICP_MISS:
    case ICP_HIT:
        if (p == nullptr)
            neighborIgnoreNonPeer(from, opcode);
        else
            mem->ping_reply_callback(p, ntype, PROTO_ICP, header, mem->ircb_data);
        break;
    case ICP_DECHO:
        if (p == nullptr) {
            neighborIgnoreNonPeer(from, opcode);
        } else if (ntype == PEER_SIBLING) {
            debug(15, 0)("WARNING: %s\n", "neighborsUdpAck: Found non-ICP cache as SIBLING");
            debug(15, 0)("WARNING: %s\n", "neighborsUdpAck: non-ICP neighbors must be a PARENT");
        } else {
            mem->ping_reply_callback(p, ntype, PROTO_ICP, header, mem->ircb_data);
        }
        break;
    case ICP_DENIED:
        if (p == nullptr) {
            neighborIgnoreNonPeer(from, opcode);
        } else if (p->stats.pings_acked > 100) {
            // With more than 100 acknowledgements, a peer that denies nearly everything is dropped
            // from the configuration in memory: 148 denials in 150 replies give 98, above 95.
            // neighborAlive has already counted this reply on both sides. p must not be used after
            // peerRemove.
            if (100 * p->icp.counts[ICP_DENIED] / p->stats.pings_acked > 95) {
                debug(15, 0)("95%% of replies from '%s' are UDP_DENIED\n", p->host);
                debug(15, 0)("Disabling '%s', please check your configuration.\n", p->host);
                peerRemove(p);
            } else {
                neighborCountIgnored(p);
            }
        }
        break;
    case ICP_MISS_NOFETCH:
        mem->ping_reply_callback(p, ntype, PROTO_ICP, header, mem->ircb_data);
        break;
    default:
        debug(15, 0)("neighborsUdpAck: Unexpected ICP reply: %s\n", opcode_d);
        break;
    }
}

/* ------------------------------------------------------------ multicast counts */

static void peerCountMcastPeersSchedule(peer *p, time_t when)
{
    // The flag allows one pending count per peer, so a DNS refresh during the wait does not start
    // a second chain.
    if (p->mcast.flags.count_event_pending)
        return;
    eventAdd("peerCountMcastPeersStart", peerCountMcastPeersStart, p, (double)when, 1);
    p->mcast.flags.count_event_pending = 1;
}

static void peerCountMcastPeersStart(void *data)
{
    peer *p = (peer *)data;
    velko_assert(p->type == PEER_MULTICAST);
    // Cleared before anything else, since peerCountMcastPeersSchedule does nothing while it is set
    // and the count would never be repeated.
    p->mcast.flags.count_event_pending = 0;
    if (theOutIcpConnection < 0) {
        peerCountMcastPeersSchedule(p, 900);
        return;
    }
    // The query needs a URL and a store entry to which neighborsUdpAck can match the replies. A
    // made-up entry for the group's address serves for both.
    char url[VELKO_HOSTNAME_LEN + 16];
    snprintf(url, sizeof(url), "http://%s/", inet_ntoa(p->in_addr.sin_addr));
    StoreEntry *fake = storeCreateEntry(url, url, null_request_flags, METHOD_GET);
    char *copy = xstrdup(url);
    request_t *req = urlParse(METHOD_GET, copy);
    xfree(copy);
    if (req == nullptr) {
        // The entry is given up and the count tried again in 900 seconds.
        storeReleaseRequest(fake);
        storeUnlockObject(fake);
        peerCountMcastPeersSchedule(p, 900);
        return;
    }
    ps_state *psstate = peerSelectStateNew(req, fake);
    psstate->callback_data = p;
    // Held until peerCountMcastPeersDone, so the record outlives a reconfiguration while the count
    // runs.
    cbdataLock(p);
    psstate->ping.start = current_time;
    MemObject *mem = fake->mem_obj;
    // neighborsUdpAck needs the request to work out a member's type and to test whether a
    // responder may be used.
    if (mem->request == nullptr)
        mem->request = requestRetain(req);
    mem->start_ping = current_time;
    mem->ping_reply_callback = peerCountHandleIcpReply;
    mem->ircb_data = psstate;
    comm_set_mcast_ttl(theOutIcpConnection, p->mcast.ttl);
    p->mcast.id = mem->id;
    const int reqnum = icpSetQueryKey((const cache_key *)fake->hash.key);
    icpUdpSend(theOutIcpConnection, &p->in_addr, icpBuildMessage(ICP_QUERY, 0, url, reqnum, 0), LOG_ICP_QUERY, 0);
    // neighborsUdpAck discards replies for an entry in any other state, so without this the count
    // would stay at 0.
    fake->ping_status = PING_WAITING;
    // The setting is in milliseconds and the event takes seconds: 2000 gives 2.0.
    eventAdd("peerCountMcastPeersDone", peerCountMcastPeersDone, psstate,
             Config.mcast_icp_query_timeout / 1000.0, 1);
    p->mcast.flags.counting = 1;
    peerCountMcastPeersSchedule(p, 900);
}

static void peerCountMcastPeersDone(void *data)
{
    ps_state *psstate = (ps_state *)data;
    peer *p = (peer *)psstate->callback_data;
    StoreEntry *fake = psstate->entry;
    // If the peer was removed during the count the result is dropped, but everything below is
    // still cleaned up.
    if (cbdataValid(p)) {
        p->mcast.flags.counting = 0;
        p->mcast.n_times_counted++;
        // A running average over at most ten rounds. If the average is 4 and the third round
        // brings 7 replies, (4 * 2 + 7) / 3 gives 5. From the tenth round on, each new count
        // weighs one tenth.
        int n = p->mcast.n_times_counted < 10 ? p->mcast.n_times_counted : 10;
        p->mcast.avg_n_members = (p->mcast.avg_n_members * (n - 1) + psstate->ping.n_recv) / n;
        debug(15, 1)("Group %s: %d replies, %4.1f average, RTT %d\n", p->host, psstate->ping.n_recv,
                     p->mcast.avg_n_members, p->stats.rtt);
        // Truncated, so an average of 4.9 members makes neighborsUdpPing expect 4 replies.
        p->mcast.n_replies_expected = (int)p->mcast.avg_n_members;
    }
    cbdataUnlock(p);
    psstate->callback_data = nullptr;
    EBIT_SET(fake->flags, ENTRY_ABORTED);
    // Replies that arrive from now on are late, and neighborsUdpAck no longer calls the callback
    // with the state about to be freed.
    fake->ping_status = PING_DONE;
    if (fake->mem_obj->request) {
        requestRelease(fake->mem_obj->request);
        fake->mem_obj->request = nullptr;
    }
    storeReleaseRequest(fake);
    // the state holds the entry's lock and the request's link
    peerSelectStateFree(psstate);
    storeUnlockObject(fake);
}

static void peerCountHandleIcpReply(void *pv, int type, int proto, void *hdr, void *data)
{
    (void)type;
    (void)hdr;
    ps_state *psstate = (ps_state *)data;
    peer *p = (peer *)pv;
    velko_assert(proto == PROTO_ICP);
    velko_assert(psstate->entry && psstate->entry->mem_obj);
    // Counts the replies of one round; peerCountMcastPeersDone turns the number into the group's
    // average.
    psstate->ping.n_recv++;
    if (p) {
        int rtt = (int)timevalDiffMillis(&psstate->entry->mem_obj->start_ping, &current_time);
        // The weight grows with the replies of this round and stops at 50, so the first few move
        // the average most.
        int n = psstate->ping.n_recv < 50 ? psstate->ping.n_recv : 50;
        p->stats.rtt = intRunningAverage(p->stats.rtt, rtt, n, 50);
    }
}

/* ------------------------------------------------------------ pages */

static void neighborDumpPeer(Packer *out, const peer *e)
{
    packerFormat(out, "\n%-11.11s: %s/%d/%d\n", neighborTypeName(e), e->host, (int)e->http_port, (int)e->icp.port);
    packerFormat(out, "Flags      :");
    dumpPeerOptions(out, e);
    for (int i = 0; i < e->n_addresses; i++)
        packerFormat(out, "Address[%d] : %s\n", i, inet_ntoa(e->addresses[i]));
    // neighborUp may start a probe, so viewing the page can itself lead to a dead peer's revival.
    packerFormat(out, "Status     : %s\n", neighborUp(e) ? "Up" : "Down");
    packerFormat(out, "AVG RTT    : %d msec\n", e->stats.rtt);
    packerFormat(out, "OPEN CONNS : %d\n", e->stats.conn_open);
    packerFormat(out, "LAST QUERY : %8d seconds ago\n", (int)(velko_curtime - e->stats.last_query));
    packerFormat(out, "LAST REPLY : %8d seconds ago\n", (int)(velko_curtime - e->stats.last_reply));
    // The percentages have different bases: acknowledgements are a share of the pings sent, while
    // fetches, ignored replies and the histogram are shares of the acknowledgements.
    packerFormat(out, "PINGS SENT : %8lld\n", (long long)e->stats.pings_sent);
    packerFormat(out, "PINGS ACKED: %8lld %3d%%\n", (long long)e->stats.pings_acked,
                 percentRounded((double)e->stats.pings_acked, (double)e->stats.pings_sent));
    packerFormat(out, "FETCHES    : %8lld %3d%%\n", (long long)e->stats.fetches,
                 percentRounded((double)e->stats.fetches, (double)e->stats.pings_acked));
    packerFormat(out, "IGNORED    : %8lld %3d%%\n", (long long)e->stats.ignored_replies,
                 percentRounded((double)e->stats.ignored_replies, (double)e->stats.pings_acked));
    packerFormat(out, "Histogram of PINGS ACKED:\n");
    for (int op = 0; op < PEER_ICP_COUNTS; op++) {
        if (e->icp.counts[op] == 0)
            continue;
        packerFormat(out, "    %12.12s : %8lld %3d%%\n", icpOpcodeName(op), (long long)e->icp.counts[op],
                     percentRounded((double)e->icp.counts[op], (double)e->stats.pings_acked));
    }
    if (e->stats.last_connect_failure)
        packerFormat(out, "Last failed connect() at: %s\n", logTimeString(e->stats.last_connect_failure));
    if (e->peer_domain) {
        packerFormat(out, "DOMAIN LIST: ");
        for (const domain_ping *d = e->peer_domain; d; d = d->next)
            packerFormat(out, "%s%s ", d->do_ping ? "" : "!", d->domain);
        packerFormat(out, "\n");
    }
    packerFormat(out, "keep-alive ratio: %d%%\n",
                 percentRounded((double)e->stats.n_keepalives_recv, (double)e->stats.n_keepalives_sent));
}

void neighborDumpPeersTo(Packer *out, const peer *list)
{
    // Serves both pages, as configured peers and non-peers are the same record type; an empty list
    // gets a line of its own.
    if (list == nullptr)
        packerFormat(out, "There are no neighbors installed.\n");
    for (const peer *e = list; e; e = e->next)
        neighborDumpPeer(out, e);
}

void neighborDumpPeers(StoreEntry *sentry)
{
    // The packer is bound to the store entry for the length of the page and released before
    // returning.
    Packer p;
    packerBindStore(&p, sentry);
    neighborDumpPeersTo(&p, Config.cache_peer);
    packerRelease(&p);
}

void neighborDumpNonPeers(StoreEntry *sentry)
{
    Packer p;
    packerBindStore(&p, sentry);
    neighborDumpPeersTo(&p, non_peers);
    packerRelease(&p);
}

void neighborsFreeMemory(void)
{
    peer *np;
    // Frees the non-peers and resets the counters and the rotation. The configured peers are left
    // to free_peer.
    while ((np = non_peers) != nullptr) {
        non_peers = np->next;
        cbdataFree(np);
    }
    n_non_peers = 0;
    non_peers_full_logged = 0;
    first_ping = nullptr;
    NLateReplies = 0;
}
