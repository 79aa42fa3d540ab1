// The neighbours: the peer records of the configured neighbour caches, which
// of them a request may use and query, the parent choices, liveness by TCP
// probes and ICP replies, address refresh, the ICP queries of one request
// and the replies that come back, non-peers and multicast group counting.
#pragma once

#include "store/store_key_md5.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>

struct Packer;
struct StoreEntry;
struct acl_access;
struct icp_common_t;
struct request_t;

enum peer_t {
    PEER_NONE = 0,
    PEER_SIBLING = 1,
    PEER_PARENT = 2,
    PEER_MULTICAST = 3
};

// Replies counted per opcode (0 .. 23).
#define PEER_ICP_COUNTS 24
#define PEER_MAX_ADDRESSES 10
// TCP state of a peer that is up; each failed connect takes one off.
#define PEER_TCP_MAGIC_COUNT 10
#define PEER_ALIVE 1
#define PEER_DEAD 0
// Non-peers recorded at most; replies from further hosts are only counted.
#define NON_PEERS_MAX 1024

struct domain_ping {
    char *domain;  // owned
    int do_ping;   // 0 for a domain written with "!"
    domain_ping *next;
};

struct domain_type {
    char *domain;  // owned
    peer_t type;
    domain_type *next;
};

struct peer {
    char *host;  // owned
    peer_t type;
    struct sockaddr_in in_addr;  // ICP address: ICP port, first address
    struct {
        // counts of a long run pass 2^31
        int64_t pings_sent;
        int64_t pings_acked;
        int64_t fetches;
        int rtt;  // running average of ICP reply times, msec
        int64_t ignored_replies;
        int64_t n_keepalives_sent;
        int64_t n_keepalives_recv;
        time_t probe_start;  // first unanswered query, 0 when answered
        time_t last_query;
        time_t last_reply;
        time_t last_connect_failure;
        time_t last_connect_probe;
        int logged_state;  // PEER_ALIVE or PEER_DEAD: what was last logged
        int conn_open;
    } stats;
    struct {
        int version;  // of the last reply
        int64_t counts[PEER_ICP_COUNTS];
        unsigned short port;
    } icp;
    unsigned short http_port;
    domain_ping *peer_domain;
    domain_type *typelist;
    acl_access *access;
    struct {
        unsigned int proxy_only : 1;
        unsigned int no_query : 1;
        unsigned int no_digest : 1;
        unsigned int default_parent : 1;
        unsigned int roundrobin : 1;
        unsigned int mcast_responder : 1;
        unsigned int closest_only : 1;
        unsigned int no_netdb_exchange : 1;
        unsigned int no_delay : 1;
        unsigned int allow_miss : 1;
    } options;
    int weight;
    struct {
        double avg_n_members;
        int n_times_counted;
        int n_replies_expected;
        int ttl;
        int id;
        struct {
            unsigned int count_event_pending : 1;
            unsigned int counting : 1;
        } flags;
    } mcast;
    int tcp_up;  // 0 (down) .. PEER_TCP_MAGIC_COUNT (up)
    struct in_addr addresses[PEER_MAX_ADDRESSES];
    int n_addresses;
    int rr_count;
    int rr_lastcount;
    peer *next;
    int test_fd;  // running TCP probe, -1 when none
    char *login;  // owned, or null
    time_t connect_timeout;  // 0: peer_connect_timeout
    int max_conn;            // 0: unlimited
};

// Configuration value types of the peer lines.
void parse_peer(peer **head);
void dump_peer(StoreEntry *entry, const char *name, peer *head);
void free_peer(peer **head);
void parse_peer_domains(void);
void parse_peer_domain_types(void);
void parse_peer_access_line(void);
peer_t peerTypeParse(const char *word);
const char *peerTypeName(int type);

// Start-up with the incoming ICP descriptor.
void neighbors_open(int fd);

// Peer tests for one request.
peer_t neighborType(const peer *p, const request_t *request);
int peerAllowedToUse(const peer *p, request_t *request);
int peerHTTPOkay(const peer *p, request_t *request);
int neighborUp(const peer *p);
int peerWouldBePinged(const peer *p, request_t *request);
int neighborsCount(request_t *request);

// Parent choices.
peer *getDefaultParent(request_t *request);
peer *getRoundRobinParent(request_t *request);
peer *getFirstUpParent(request_t *request);
peer *getAnyParent(request_t *request);

peer *whichPeer(const struct sockaddr_in *from);
peer *peerFindByName(const char *name);
void peerConnectSucceeded(peer *p);
void peerConnectFailed(peer *p);
void peerClearRR(void *data);
const char *neighborTypeName(const peer *p);
void dumpPeerOptions(Packer *out, const peer *p);

// The ICP queries of one request; returns the number of peers queried.
typedef void IRCB(void *peer, int peer_type, int proto, void *reply, void *data);
int neighborsUdpPing(request_t *request, StoreEntry *entry, IRCB *callback, void *callback_data,
                     int *exprep, int *timeout);
void neighborsUdpAck(const cache_key *key, icp_common_t *header, const struct sockaddr_in *from);

// The two cache-manager pages.
void neighborDumpPeers(StoreEntry *sentry);
void neighborDumpNonPeers(StoreEntry *sentry);
void neighborDumpPeersTo(Packer *p, const peer *list);

// The echo port ICP_DECHO queries go to.
extern unsigned short echo_port;
// Replies that came after their request had stopped waiting.
extern int NLateReplies;
// The non-peer list, newest first.
extern peer *non_peers;
// The WAIS relay: a peer record of its own, outside the peer list, that
// WAIS requests go to over HTTP; null without wais_relay_host.
extern peer *wais_relay_peer;
// Replaces the relay (none when host is null).
void peerWaisRelaySet(const char *host, unsigned short http_port);
int nonPeerCount(void);

// Frees the non-peers and resets the module (tests).
void neighborsFreeMemory(void);
