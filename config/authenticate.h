// The authentication framework: the table of schemes, one auth_user_t per
// user (shared by that user's requests, found again through the username
// cache), one auth_user_request per authentication attempt, the addresses a
// user was seen at, and the challenge headers of 401 and 407 replies.
#pragma once

#include "core/hash.h"
#include "core/list.h"
#include "http/HttpHeader.h"

#include <ctime>
#include <netinet/in.h>

struct StoreEntry;
struct HttpReply;
struct request_t;
struct ConnStateData;
struct AuthConfig;
struct auth_user_t;
struct auth_user_request;
struct authscheme_entry_t;

enum auth_type_t {
    AUTH_UNKNOWN = 0,
    AUTH_BASIC = 1,
    AUTH_BROKEN = 4  // credentials unusable
};

// One configured scheme (an auth_param scheme), in the order of first mention.
struct AuthSchemeConfig {
    char *typestr;
    int Id;  // index in authscheme_list
    void *scheme_data;
};

// The username cache's entry of a user.
struct auth_user_hash_pointer {
    HashLink hash;  // key: the user name (the scheme's text)
    auth_user_t *auth_user;
};

struct auth_user_t {
    int auth_type;    // auth_type_t
    int auth_module;  // index + 1 in authscheme_list, 0 none
    auth_user_hash_pointer *usernamehash;
    DlinkHead proxy_match_cache;  // cached proxy_auth results
    DlinkHead ip_list;            // auth_user_ip_t
    unsigned ipcount;
    time_t expiretime;  // expiry base: the cache drops the user authenticate_ttl after it
    int block_served;
    time_t first_block;
    long references;
    void *scheme_data;
    DlinkHead requests;  // the attempts linked to this user
};

struct auth_user_request {
    auth_user_t *auth_user;
    char *message;  // for the error page, owned
    void *scheme_data;
    long references;
    int lastReply;  // cached answer of authenticateCheckRequest
    dlink_node link;  // in auth_user->requests
};

// One address a user was seen at (callback data).
struct auth_user_ip_t {
    dlink_node node;
    struct in_addr ipaddr;
    time_t ip_expiretime;  // last seen
};

// Callback of a started check: the engine's.
typedef void AUTHCB(void *data, char *result);

// The scheme operations, in their table order.
typedef int AUTHSACTIVE(void);
typedef void AUTHSADDHEADER(auth_user_request *, HttpReply *, int accel);
typedef int AUTHSAUTHED(auth_user_request *);
typedef void AUTHSAUTHUSER(auth_user_request *, request_t *, ConnStateData *, http_hdr_type);
typedef int AUTHSCONFIGURED(void);
typedef void AUTHSDUMP(StoreEntry *, const char *, AuthSchemeConfig *);
typedef void AUTHSFIXERR(auth_user_request *, HttpReply *, http_hdr_type, request_t *);
typedef void AUTHSFREE(auth_user_t *);
typedef void AUTHSFREECONFIG(AuthSchemeConfig *);
typedef const char *AUTHSUSERNAME(const auth_user_t *);
typedef void AUTHSONCLOSEC(ConnStateData *);
typedef void AUTHSDECODE(auth_user_request *, const char *);
typedef int AUTHSDIRECTION(auth_user_request *);
typedef void AUTHSPARSE(AuthSchemeConfig *, int, char *);
typedef void AUTHSINIT(AuthSchemeConfig *);
typedef void AUTHSREQFREE(auth_user_request *);
typedef void AUTHSSHUTDOWN(void);
typedef void AUTHSSTART(auth_user_request *, AUTHCB *, void *);
typedef void AUTHSSTATS(StoreEntry *);
typedef void AUTHSSETUP(authscheme_entry_t *);

struct authscheme_entry_t {
    const char *typestr;  // NULL ends the table
    AUTHSACTIVE *isActive;
    AUTHSADDHEADER *addHeader;
    void *unused3;
    AUTHSAUTHED *isAuthenticated;
    AUTHSAUTHUSER *authenticate;
    AUTHSCONFIGURED *isConfigured;
    AUTHSDUMP *dumpConfig;
    AUTHSFIXERR *addChallenge;
    AUTHSFREE *freeUserData;
    AUTHSFREECONFIG *freeConfig;
    AUTHSUSERNAME *userName;
    AUTHSONCLOSEC *connectionClose;
    void *unused13;
    AUTHSDECODE *decodeCredentials;
    AUTHSDIRECTION *nextStep;
    AUTHSPARSE *parseConfig;
    AUTHSINIT *setup;
    AUTHSREQFREE *requestFree;
    AUTHSSHUTDOWN *shutdown;
    AUTHSSTART *startLookup;
    AUTHSSTATS *reportStats;
};

extern authscheme_entry_t *authscheme_list;
extern HashTable *proxy_auth_username_cache;

// Registers the compiled schemes and hands the access-check engine its
// authentication services; before the configuration is read.
void authenticateSchemeInit(void);
void authenticateRegisterSchemes(void);
void authSchemeAdd(const char *type, AUTHSSETUP *setup);
int authenticateSchemeIndex(const char *name);
int authenticateSchemeCount(void);
int authenticateActiveSchemeCount(void);

void authenticateSetup(AuthConfig *config);
void authenticateShutdown(void);
void authenticateUserCacheRestart(void);
// The "User Cache Maintenance" event: drops users past authenticate_ttl
// that only the cache still holds.
void authenticateProxyUserCacheCleanup(void *unused);

// 1 authenticated, 0 cannot authenticate, -1 helper needed, -2 challenge.
int authenticateCheckRequest(auth_user_request **slot, http_hdr_type headertype, request_t *request,
                             ConnStateData *conn, struct in_addr src_addr);
void authenticateStart(auth_user_request *auth_user_request, AUTHCB *handler, void *data);
int authenticateValidateUser(auth_user_request *auth_user_request);
int authenticateRequestIsAuthenticated(auth_user_request *auth_user_request);
int authenticateNextStep(auth_user_request *auth_user_request);
const char *authenticateRequestUserName(auth_user_request *auth_user_request);
const char *authenticateRequestMessage(auth_user_request *auth_user_request);
void authenticateFixHeader(HttpReply *rep, auth_user_request *auth_user_request, request_t *request, int accelerated,
                           int internal);
void authenticateConnectionClose(ConnStateData *conn);

void authenticateAuthUserLock(auth_user_t *auth_user);
void authenticateAuthUserUnlock(auth_user_t *auth_user);
void authenticateAuthUserRequestLock(auth_user_request *auth_user_request);
void authenticateAuthUserRequestUnlock(auth_user_request *auth_user_request);

// For schemes.
auth_user_t *authenticateUserAllocate(const char *scheme);
void authenticateUserCacheInsert(auth_user_t *auth_user);
auth_user_request *authenticateAuthUserRequestNew(void);
void authenticateAuthUserRequestLinkUser(auth_user_request *auth_user_request, auth_user_t *auth_user);

void authenticateAuthUserRequestSetIp(auth_user_request *auth_user_request, struct in_addr ipaddr);
unsigned authenticateUserIpCount(const auth_user_request *auth_user_request);
void authenticateUserIpRemove(auth_user_request *auth_user_request, struct in_addr ipaddr);
void authenticateUserIpListClear(auth_user_request *auth_user_request);

// The time the framework and its schemes reckon with (tests set their own).
extern time_t (*authNow)(void);
