// The access-check engine: decides an access list against one request,
// fast (no lookups) or non-blocking (suspending on DNS, ident, proxy
// authentication and external lookups and resuming from their callbacks).
#pragma once

#include "config/acl.h"
#include "core/list.h"
#include "http/HttpHeader.h"

#include <netinet/in.h>

struct request_t;
struct HttpReply;
struct ConnStateData;
struct auth_user_request;
struct ipcache_addrlist;

enum acl_lookup_state {
    CHECK_STATE_NONE = 0,
    CHECK_STATE_WANTED = 1,
    CHECK_STATE_WAITING = 2,
    CHECK_STATE_FINISHED = 3,
    CHECK_STATE_CHALLENGE = 4
};

enum allow_t {
    ACL_ANSWER_DENIED = 0,
    ACL_ANSWER_ALLOWED = 1,
    ACL_ANSWER_AUTH_REQUIRED = 2
};

typedef void PF_ACL_CHECK(int answer, void *data);

// The checklist (callback data, type aclCheck_t).
struct aclCheck_t {
    const acl_access *access_line;  // locked; null once finished
    struct in_addr client_addr;
    struct in_addr dest_addr;
    struct in_addr local_addr;
    unsigned short local_port;  // host order
    request_t *request;         // one request reference, or null
    HttpReply *reply;           // not owned
    ConnStateData *conn;        // locked by whoever sets it
    char ident[64];
    struct auth_user_request *auth_user_request;
    int state[ACL_ENUM_MAX];  // acl_lookup_state per ACL type
    PF_ACL_CHECK *callback;
    void *callback_data;   // locked
    void *external_entry;  // locked
    const void *external_asked;  // the ACL data of the last external lookup
    acl *current_acl;
};

// One cached proxy_auth result of a user ("acl_proxy_auth_match_cache" pool).
struct acl_proxy_auth_match_cache {
    dlink_node link;
    int matchrv;
    void *acl_data;
};

aclCheck_t *aclChecklistNew(const acl_access *list, request_t *request, const char *ident);
void aclCheckNonBlocking(aclCheck_t *checklist, PF_ACL_CHECK *callback, void *data);
int aclCheckFast(const acl_access *list, aclCheck_t *checklist);
int aclMatchAclList(const acl_list *list, aclCheck_t *checklist);
void aclChecklistFree(aclCheck_t *checklist);
void aclChecklistClearTemporaries(aclCheck_t *checklist);
// A checklist after a fast check, as a new one for the next fast check of
// the same request: the lookup states the last one asked for are dropped.
void aclChecklistForgetLookups(aclCheck_t *checklist);
// 1 authenticated, 0 refused, -1 undecided (a lookup or a challenge is due).
int aclAuthenticated(aclCheck_t *checklist);
// Matchers of proxy_auth / proxy_auth_regex and max_user_ip past
// authentication (called by aclMatchAcl).
int aclMatchProxyAuth(acl *a, aclCheck_t *checklist);
int aclMatchUserMaxIP(acl *a, aclCheck_t *checklist);
// Frees a user's cached proxy_auth results (reconfiguration, user freed).
void aclCacheMatchFlush(DlinkHead *cache);
// Authentication-framework callback of a started authentication.
void AclLookupProxyAuthDone(void *data, char *result);

// Per-user data of the authentication framework seen by the engine.
struct AclAuthUser {
    const char *user_name;
    DlinkHead *proxy_match_cache;
    int *block_served;
    time_t *first_block;
};

typedef void ACL_NAME_CB(const char *name, void *data);
typedef void ACL_IP_CB(const ipcache_addrlist *addrs, void *data);
typedef void ACL_AUTH_CB(void *data, char *result);
typedef void ACL_EXTERNAL_CB(void *data, void *result);

// The lookups the engine suspends on, and the authentication glue. The
// owners of those modules fill them in; a null entry means the module is
// not in this build: the check takes the answer of a failed lookup and the
// first such check logs that the lookup is not available.
struct AclLookupServices {
    // IP cache: cached addresses of a host (lookup-if-miss flag) or null;
    // the non-blocking lookup.
    const ipcache_addrlist *(*ipcacheGet)(const char *host, int flags);
    void (*ipcacheLookup)(const char *host, ACL_IP_CB *callback, void *data);
    // FQDN cache: cached name of an address (lookup-if-miss flag) or null;
    // the non-blocking lookup.
    const char *(*fqdncacheGetCachedName)(struct in_addr addr, int flags);
    void (*fqdncacheLookup)(struct in_addr addr, ACL_NAME_CB *callback, void *data);
    // Ident: the lookup for the connection's local and peer addresses, and
    // the copy of its answer into the connection (which keeps the one it
    // already has). The
    // connection itself is callback data: validity and locks go through cbdata.
    void (*identLookup)(ConnStateData *conn, ACL_NAME_CB *callback, void *data);
    void (*connSetIdent)(ConnStateData *conn, const char *ident);
    // Authentication: the check of one request (1 authenticated, 0 refused,
    // -1 helper needed, -2 challenge), its helper start and validation, the
    // release of a user request and of the connection's one (type broken).
    int (*authenticateCheckRequest)(auth_user_request **slot, http_hdr_type header, request_t *request,
                                    ConnStateData *conn, struct in_addr client);
    void (*authenticateStart)(auth_user_request *ur, ACL_AUTH_CB *callback, void *data);
    int (*authenticateValidateUser)(auth_user_request *ur);
    void (*authenticateRelease)(auth_user_request **slot);
    void (*requestAuthRelease)(request_t *request);
    void (*connAuthBroken)(ConnStateData *conn);
    int (*authenticateUserAuthenticated)(auth_user_request *ur);
    // The user behind a request's authentication, for result caching and BLOCK.
    int (*authUserOf)(request_t *request, AclAuthUser *user);
    // Addresses recorded for the request's user; remove one; forget all.
    int (*authUserIpCount)(request_t *request);
    void (*authUserIpRemove)(request_t *request, struct in_addr addr);
    void (*authUserIpFlush)(request_t *request);
    // External ACLs: matcher, lookup start, entry locks, data free and dump.
    int (*externalAclMatch)(void *data, aclCheck_t *checklist);
    void (*externalAclLookup)(aclCheck_t *checklist, void *data, ACL_EXTERNAL_CB *callback, void *cbdata);
    void (*externalAclEntryUnlock)(void *entry);
};
extern AclLookupServices aclLookups;

// Logs once per lookup kind that a lookup is not available in this build.
void aclLookupUnavailable(const char *what);
