// The authentication framework: schemes, users and their cache, attempts,
// the access-check glue, challenges, and the auth_param value type.
#include "config/authenticate.h"

#include "config/acl.h"
#include "config/acl_check.h"
#include "config/auth_basic.h"
#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/MemPool.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/client_side.h"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>

// Keeps the table of authentication schemes, a cache of user records, and the reference-counted
// attempts that tie a request or connection to a user. An access check enters through
// authenticateCheckRequest, which reuses an earlier answer or decodes the credentials header, lets
// the matching scheme judge it, and returns 1 for granted, -1 for pending or -2 for refused. On -1
// the caller goes on with authenticateStart and checks again later. Attempts hold a reference on
// their user, the cache holds one more, and a record is freed when its last reference goes.
// Schemes must be registered before auth_param lines are parsed, and authenticateSetup must create
// the cache before users are inserted.
#define AUTH_USERNAME_CACHE_SIZE 7921

// Grown by authSchemeAdd with xrealloc, so a pointer to an entry does not survive the next
// registration. Indexes do survive: AuthSchemeConfig keeps one as Id, and auth_user_t keeps index
// + 1 as auth_module.
authscheme_entry_t *authscheme_list = nullptr;
static int authscheme_count = 0;  // registered entries before the ending one
// Holds one reference on each user in it. Null until authenticateSetup runs.
HashTable *proxy_auth_username_cache = nullptr;
static MemPool *auth_user_request_pool = nullptr;
static int CBDATA_auth_user_ip_t = 0;

// Uses the program's cached clock, or asks the system while that clock still reads zero.
static time_t authRealNow(void)
{
    time_t t = velko_curtime.load();
    return t ? t : time(nullptr);
}
// A pointer rather than a plain function, so the clock behind cache and address expiry can be
// replaced.
time_t (*authNow)(void) = authRealNow;

static int authenticateAuthenticate(auth_user_request **slot, http_hdr_type headertype, request_t *request,
                                    ConnStateData *conn, struct in_addr src_addr);
static void authenticateDecodeAuth(const char *proxy_auth, auth_user_request *auth_user_request);
static void authenticateAuthUserRequestFree(auth_user_request *auth_user_request);
static void authenticateFreeProxyAuthUser(auth_user_t *auth_user);
static authscheme_entry_t *authenticateSchemeOf(const auth_user_t *auth_user);
static const char *authMasked(const char *value);

/* ------------------------------------------------------------ access-check glue */

static void authenticateRelease(auth_user_request **slot)
{
    // The unlock may free the attempt and, through it, the user, so the slot is cleared at once to
    // leave no dangling pointer. An empty slot is accepted, which lets callers release without
    // testing first.
    if (*slot)
        authenticateAuthUserRequestUnlock(*slot);
    *slot = nullptr;
}

static void authRequestRelease(request_t *request)
{
    authenticateRelease(&request->auth_user_request);
}

static void authConnBroken(ConnStateData *conn)
{
    authenticateRelease(&conn->auth_user_request);
    conn->auth_type = AUTH_BROKEN;
}

// Lends out pointers into the user record itself, so they hold only as long as the request keeps
// its attempt. Returns 0 when there is no request, attempt or user; user_name can still be null
// after a return of 1 if the scheme supplies no name.
static int authUserOf(request_t *request, AclAuthUser *user)
{
    auth_user_request *aur = request ? request->auth_user_request : nullptr;
    if (!aur || !aur->auth_user)
        return 0;
    auth_user_t *u = aur->auth_user;
    user->user_name = authenticateRequestUserName(aur);
    user->proxy_match_cache = &u->proxy_match_cache;
    user->block_served = &u->block_served;
    user->first_block = &u->first_block;
    return 1;
}

// The request must already have an attempt with a user, since the count below asserts both;
// authUserOf is the way to find out.
static int authUserIpCount(request_t *request)
{
    return (int)authenticateUserIpCount(request->auth_user_request);
}

static void authUserIpRemove(request_t *request, struct in_addr addr)
{
    authenticateUserIpRemove(request->auth_user_request, addr);
}

static void authUserIpFlush(request_t *request)
{
    authenticateUserIpListClear(request->auth_user_request);
}

/* ------------------------------------------------------------ schemes */

void authenticateRegisterSchemes(void)
{
    authSchemeAdd("basic", authSchemeSetup_basic);
}

void authenticateSchemeInit(void)
{
    // The pools are made once, however often this runs. It is also called on demand by
    // authenticateAuthUserRequestNew and parse_auth_scheme_param, so neither depends on the
    // start-up order.
    static int pools_done = 0;
    if (!pools_done) {
        memDataInit(MEM_AUTH_USER_T, sizeof(auth_user_t));
        memDataInit(MEM_AUTH_USER_HASH, sizeof(auth_user_hash_pointer));
        auth_user_request_pool = memPoolCreate("Authenticate Request Data", sizeof(auth_user_request));
        pools_done = 1;
    }
    // Registering the same scheme name twice would trip the assertion in authSchemeAdd, hence the
    // test for an empty table.
    if (authscheme_count == 0)
        authenticateRegisterSchemes();
    // The access-check code reaches authentication only through these hooks, so they must be set
    // before the first check that needs a user.
    aclServices.authSchemesCompiled = authenticateSchemeCount;
    aclServices.authSchemesConfigured = authenticateActiveSchemeCount;
    aclLookups.authenticateCheckRequest = authenticateCheckRequest;
    aclLookups.authenticateStart = authenticateStart;
    aclLookups.authenticateValidateUser = authenticateValidateUser;
    aclLookups.authenticateRelease = authenticateRelease;
    aclLookups.requestAuthRelease = authRequestRelease;
    aclLookups.connAuthBroken = authConnBroken;
    aclLookups.authenticateUserAuthenticated = authenticateRequestIsAuthenticated;
    aclLookups.authUserOf = authUserOf;
    aclLookups.authUserIpCount = authUserIpCount;
    aclLookups.authUserIpRemove = authUserIpRemove;
    aclLookups.authUserIpFlush = authUserIpFlush;
}

// Appends a scheme and lets its setup function fill in the hooks. The name is not copied, so it
// must live as long as the table, and it must not be registered already.
void authSchemeAdd(const char *type, AUTHSSETUP *setup)
{
    debug(29, 4)("authSchemeAdd: adding %s\n", type);
    for (int i = 0; i < authscheme_count; i++)
        if (authscheme_list[i].typestr)
            velko_assert(strcmp(authscheme_list[i].typestr, type) != 0);
    // Two entries beyond the old count: the new scheme and the empty one that ends the table. With
    // no schemes yet, this allocates two, index 0 for the scheme and index 1 for the end.
    authscheme_list =
        (authscheme_entry_t *)xrealloc(authscheme_list, (authscheme_count + 2) * sizeof(authscheme_entry_t));
    // xrealloc leaves the added space unset. Zeroing it makes hooks that the scheme does not
    // supply read as null, which callers test for, and gives the table its ending entry.
    memset(&authscheme_list[authscheme_count], 0, 2 * sizeof(authscheme_entry_t));
    authscheme_list[authscheme_count].typestr = type;
    setup(&authscheme_list[authscheme_count]);
    authscheme_count++;
}

// Compares only as many characters as the scheme name has, ignoring case, so a whole header value
// can be passed: "Basic abc" matches "basic" on its first five characters. The first match in
// registration order wins, and -1 means none.
int authenticateSchemeIndex(const char *name)
{
    for (int i = 0; i < authscheme_count; i++) {
        const char *t = authscheme_list[i].typestr;
        if (t && strncasecmp(name, t, strlen(t)) == 0)
            return i;
    }
    return -1;
}

// Entries whose name authenticateShutdown has cleared are not counted, though they keep their
// place in the table.
int authenticateSchemeCount(void)
{
    int n = 0;
    for (int i = 0; i < authscheme_count; i++)
        if (authscheme_list[i].typestr)
            n++;
    debug(29, 9)("authenticateSchemeCount: %d active.\n", n);
    return n;
}

int authenticateActiveSchemeCount(void)
{
    int n = 0;
    for (int i = 0; i < authscheme_count; i++)
        if (authscheme_list[i].typestr && authscheme_list[i].isConfigured && authscheme_list[i].isConfigured())
            n++;
    debug(29, 9)("authenticateActiveSchemeCount: %d active.\n", n);
    return n;
}

// auth_module counts from 1 so that a zeroed user record means "no scheme": 1 gives entry 0, while
// 0 or a number past the count gives null. The entry is returned even after shutdown has cleared
// its name, so users can still be freed through its hooks.
static authscheme_entry_t *authenticateSchemeOf(const auth_user_t *auth_user)
{
    if (!auth_user || auth_user->auth_module <= 0 || auth_user->auth_module > authscheme_count)
        return nullptr;
    return &authscheme_list[auth_user->auth_module - 1];
}

// A credential for a log line: its scheme word and "***".
static const char *authMasked(const char *value)
{
    // Shared by all calls, so the text lasts only until the next one; use it at most once in a log
    // statement.
    static char buf[128];
    return httpHeaderMaskedValue(HDR_PROXY_AUTHORIZATION, value, buf, sizeof(buf));
}

/* ------------------------------------------------------------ set-up and shutdown */

static int authUserNameCompare(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

void authenticateSetup(AuthConfig *config)
{
    // A scheme is set up only if it reports itself configured. This part runs on every call, while
    // the cache below is made only once.
    for (int i = 0; config && i < config->n_configured; i++) {
        AuthSchemeConfig *s = &config->schemes[i];
        authscheme_entry_t *scheme = &authscheme_list[s->Id];
        if (scheme->setup && scheme->isConfigured && scheme->isConfigured())
            scheme->setup(s);
    }
    // Users stay cached across later calls. The guard also keeps a second clean-up event from
    // being queued beside the one that already renews itself.
    if (!proxy_auth_username_cache) {
        proxy_auth_username_cache = hash_new(authUserNameCompare, AUTH_USERNAME_CACHE_SIZE, hash_key_xor271);
        velko_assert(proxy_auth_username_cache);
        eventAdd("User Cache Maintenance", authenticateProxyUserCacheCleanup, nullptr,
                 (double)Config.authenticate_cache_garbage_interval, 1);
    }
}

void authenticateShutdown(void)
{
    debug(29, 2)("authenticateShutdown: shutting down auth schemes\n");
    for (int i = 0; i < authscheme_count; i++) {
        authscheme_entry_t *scheme = &authscheme_list[i];
        if (!scheme->typestr)
            continue;
        if (scheme->shutdown)
            scheme->shutdown();
        else
            debug(29, 2)("authenticateShutdown: scheme %s has not registered a shutdown function.\n",
                         scheme->typestr);
        // Only a final shutdown clears the name; otherwise the scheme stays registered for the
        // configuration that follows. The entry itself stays in place, so the auth_module numbers
        // in user records keep their meaning.
        if (shutting_down)
            scheme->typestr = nullptr;
    }
}

void authenticateUserCacheRestart(void)
{
    if (!proxy_auth_username_cache)
        return;
    debug(29, 3)("authenticateUserCacheRestart: Clearing config dependent cache data.\n");
    // Only the remembered ACL results are dropped, because they may depend on the old
    // configuration. The users and their scheme data stay, so nobody has to be checked again
    // because of this.
    hash_walk_start(proxy_auth_username_cache);
    while (auth_user_hash_pointer *p = (auth_user_hash_pointer *)hash_walk_next(proxy_auth_username_cache)) {
        debug(29, 5)("authenticateUserCacheRestat: Clearing cache ACL results for user: %s\n",
                     (const char *)p->hash.key);
        aclCacheMatchFlush(&p->auth_user->proxy_match_cache);
    }
    hash_walk_end(proxy_auth_username_cache);
}

/* ------------------------------------------------------------ checking a request */

static auth_user_request *authCurrentAttempt(auth_user_request **slot, request_t *request, ConnStateData *conn)
{
    // The order matters: the checklist's own attempt comes before the request's, and that before
    // the connection's. The result is borrowed, so a caller that keeps it must take a reference.
    if (*slot)
        return *slot;
    if (request && request->auth_user_request)
        return request->auth_user_request;
    if (conn && conn->auth_user_request)
        return conn->auth_user_request;
    return nullptr;
}

// Answers from the attempt's lastReply when it holds a final result, and otherwise runs the full
// check and stores the result there. This way several access rules on one request get the same
// answer without repeating the work. The request must not be null.
int authenticateCheckRequest(auth_user_request **slot, http_hdr_type headertype, request_t *request,
                             ConnStateData *conn, struct in_addr src_addr)
{
    auth_user_request *cur = authCurrentAttempt(slot, request, conn);
    // 0 means no answer yet and -1 a check still pending; neither may be reused, or the request
    // would never move on.
    if (cur && cur->lastReply != 0 && cur->lastReply != -1) {
        if (!*slot) {
            *slot = cur;
            authenticateAuthUserRequestLock(cur);
        }
        // The slot and the request each take a reference of their own, because each is released
        // separately.
        if (!request->auth_user_request) {
            request->auth_user_request = cur;
            authenticateAuthUserRequestLock(cur);
        }
        return cur->lastReply;
    }
    int r = authenticateAuthenticate(slot, headertype, request, conn, src_addr);
    // Looked up again because the call may have created, attached or freed attempts, so the
    // earlier pointer may be stale. The slot is empty by now for a final result, and the attempt
    // is normally found through the request. If none is left, the answer is not stored.
    cur = authCurrentAttempt(slot, request, conn);
    if (cur && r != 0 && r != -1)
        cur->lastReply = r;
    return r;
}

// The slot's attempt goes to the request (one reference of its own) unless
// the request has one already.
static void authAttachToRequest(auth_user_request *aur, request_t *request)
{
    if (!request->auth_user_request) {
        request->auth_user_request = aur;
        authenticateAuthUserRequestLock(aur);
    }
}

static int authenticateAuthenticate(auth_user_request **slot, http_hdr_type headertype, request_t *request,
                                    ConnStateData *conn, struct in_addr src_addr)
{
    velko_assert(headertype != 0);
    const char *proxy_auth = httpHeaderFirstString(&request->header, headertype);
    // A request without credentials may go on only if its current attempt is already
    // authenticated, as on a connection that was authenticated earlier. A connection marked broken
    // is refused whatever the header says.
    if ((!proxy_auth && !authenticateRequestIsAuthenticated(authCurrentAttempt(slot, request, conn))) ||
        (conn && conn->auth_type == AUTH_BROKEN)) {
        if (conn) {
            // Resets the connection so that the next request on it can start again with new
            // credentials, instead of being refused for the same broken state.
            conn->auth_type = AUTH_UNKNOWN;
            authenticateRelease(&conn->auth_user_request);
        }
        authenticateRelease(slot);
        debug(28, 4)("authenticateAuthenticate: broken auth or no proxy_auth header. Requesting auth header.\n");
        return -2;
    }
    debug(28, 9)("authenticateAuthenticate: header %s.\n", proxy_auth ? authMasked(proxy_auth) : "-");
    if (!*slot) {
        debug(28, 9)("authenticateAuthenticate: This is a new checklist test on FD:%d\n", conn ? conn->fd : -1);
        // An earlier check of this request has already decoded the credentials, so its attempt is
        // shared. The connection's attempt is used only when no header came; a header is decoded
        // afresh because it may name another user.
        if (request->auth_user_request) {
            *slot = request->auth_user_request;
            authenticateAuthUserRequestLock(*slot);
        } else if (!proxy_auth && conn && conn->auth_user_request) {
            *slot = conn->auth_user_request;
            authenticateAuthUserRequestLock(*slot);
        } else {
            debug(28, 4)("authenticateAuthenticate: no connection authentication type\n");
            *slot = authenticateAuthUserRequestNew();
            // A new attempt starts with no references, so this first one belongs to the slot, and
            // the release on failure below then frees the attempt.
            authenticateAuthUserRequestLock(*slot);
            // The header cannot be null here: without one, the test at the top passes only for an
            // authenticated attempt, and one of the branches above would have picked that up.
            authenticateDecodeAuth(proxy_auth, *slot);
            if (!authenticateValidateUser(*slot)) {
                // kept on the request so that the name can be logged
                if (authenticateRequestUserName(*slot))
                    authAttachToRequest(*slot, request);
                authenticateRelease(slot);
                return -2;
            }
        }
    }
    auth_user_request *aur = *slot;
    // An attempt that is already authenticated skips the scheme. For others, the scheme first
    // updates its state, and authenticateNextStep then turns that state into a result.
    if (!authenticateRequestIsAuthenticated(aur)) {
        authscheme_entry_t *scheme = authenticateSchemeOf(aur->auth_user);
        if (scheme && scheme->authenticate)
            scheme->authenticate(aur, request, conn, headertype);
        switch (authenticateNextStep(aur)) {
        case -1:
            return -1;  // the slot keeps its reference for the authenticator's callback
        case -2:
            authenticateRelease(slot);
            return -2;
        // The scheme has a further challenge to send. Attaching the attempt to the request keeps
        // it alive after the slot lets go, so that authenticateFixHeader can ask the same scheme
        // to continue.
        case 1:
            authAttachToRequest(aur, request);
            authenticateRelease(slot);
            return -2;
        default:
            break;
        }
        // The default case takes 0 and also any value not listed above, so access is granted only
        // after asking again.
        if (!authenticateRequestIsAuthenticated(aur)) {
            if (authenticateRequestUserName(aur))
                authAttachToRequest(aur, request);
            authenticateRelease(slot);
            return -2;
        }
    }
    // The address is recorded only when the attempt is first attached, so further rules checked
    // for the same request do not record it again.
    if (!request->auth_user_request) {
        authAttachToRequest(aur, request);
        authenticateAuthUserRequestSetIp(aur, src_addr);
    }
    authenticateRelease(slot);
    return 1;
}

// Picks the first configured and active scheme whose name begins the header value, in the order of
// the auth_param settings. Failure is reported only by leaving auth_user null, which the caller
// detects with authenticateValidateUser.
static void authenticateDecodeAuth(const char *proxy_auth, auth_user_request *auth_user_request)
{
    velko_assert(proxy_auth != nullptr);
    velko_assert(auth_user_request != nullptr);
    debug(29, 9)("authenticateDecodeAuth: header = '%s'\n", authMasked(proxy_auth));
    const AuthSchemeConfig *found = nullptr;
    for (int i = 0; i < Config.auth_param.n_configured; i++) {
        const AuthSchemeConfig *s = &Config.auth_param.schemes[i];
        const authscheme_entry_t *scheme = &authscheme_list[s->Id];
        if (scheme->typestr && strncasecmp(proxy_auth, scheme->typestr, strlen(scheme->typestr)) == 0 &&
            scheme->isActive && scheme->isActive()) {
            found = s;
            break;
        }
    }
    if (!found) {
        debug(29, 1)("authenticateDecodeAuth: Unsupported or unconfigured proxy-auth scheme, '%s'\n",
                     authMasked(proxy_auth));
        return;
    }
    authscheme_list[found->Id].decodeCredentials(auth_user_request, proxy_auth);
    if (!auth_user_request->auth_user) {
        debug(29, 1)("authenticateDecodeAuth: Invalid proxy-auth header, '%s'\n", authMasked(proxy_auth));
        return;
    }
    // Stored as index + 1, so the scheme with Id 0 gets 1 and stays distinct from a user without a
    // scheme.
    auth_user_request->auth_user->auth_module = found->Id + 1;
}

// Meant for the -1 result of authenticateCheckRequest. If the scheme has no lookup, the handler
// runs before this function returns, so the caller must be ready for that and must not rely on its
// state being unchanged afterwards.
void authenticateStart(auth_user_request *auth_user_request, AUTHCB *handler, void *data)
{
    velko_assert(auth_user_request);
    velko_assert(handler);
    debug(29, 9)("authenticateStart: auth_user_request '%p'\n", (void *)auth_user_request);
    authscheme_entry_t *scheme = authenticateSchemeOf(auth_user_request->auth_user);
    if (scheme && scheme->startLookup)
        scheme->startLookup(auth_user_request, handler, data);
    else
        handler(data, nullptr);
}

// Checks only that the attempt has a user with a usable type and scheme data. It does not say that
// the password was right; authenticateRequestIsAuthenticated decides that.
int authenticateValidateUser(auth_user_request *auth_user_request)
{
    debug(29, 9)("authenticateValidateUser: Validating Auth_user request '%p'.\n", (void *)auth_user_request);
    if (!auth_user_request) {
        debug(29, 4)("authenticateValidateUser: Auth_user_request was NULL!\n");
        return 0;
    }
    auth_user_t *u = auth_user_request->auth_user;
    if (!u) {
        debug(29, 4)("authenticateValidateUser: No associated auth_user structure\n");
        return 0;
    }
    if (u->auth_type == AUTH_UNKNOWN) {
        debug(29, 4)("authenticateValidateUser: Auth_user '%p' uses unknown scheme.\n", (void *)u);
        return 0;
    }
    if (u->auth_type == AUTH_BROKEN) {
        debug(29, 4)("authenticateValidateUser: Auth_user '%p' is broken for it's scheme.\n", (void *)u);
        return 0;
    }
    if (!u->scheme_data) {
        debug(29, 4)("authenticateValidateUser: auth_user '%p' has no scheme data\n", (void *)u);
        return 0;
    }
    debug(29, 5)("authenticateValidateUser: Validated Auth_user request '%p'.\n", (void *)auth_user_request);
    return 1;
}

int authenticateRequestIsAuthenticated(auth_user_request *auth_user_request)
{
    if (!authenticateValidateUser(auth_user_request))
        return 0;
    // A granted answer stands until authenticateFixHeader resets lastReply, so credentials that
    // expire in the middle of a request do not change its outcome.
    if (auth_user_request->lastReply == 1)
        return 1;
    authscheme_entry_t *scheme = authenticateSchemeOf(auth_user_request->auth_user);
    return scheme && scheme->isAuthenticated && scheme->isAuthenticated(auth_user_request);
}

// Returns 0 when authenticated, -1 to wait for a lookup, 1 when the scheme has another challenge
// to send, and -2 when the attempt can go no further. A missing attempt, scheme or hook counts as
// -2.
int authenticateNextStep(auth_user_request *auth_user_request)
{
    if (!auth_user_request)
        return -2;
    if (authenticateRequestIsAuthenticated(auth_user_request))
        return 0;
    authscheme_entry_t *scheme = authenticateSchemeOf(auth_user_request->auth_user);
    if (scheme && scheme->nextStep)
        return scheme->nextStep(auth_user_request);
    return -2;
}

// The attempt must not be null, but it may lack a user, as after a failed decode; the result is
// then null. The scheme owns the string.
const char *authenticateRequestUserName(auth_user_request *auth_user_request)
{
    velko_assert(auth_user_request != nullptr);
    authscheme_entry_t *scheme = authenticateSchemeOf(auth_user_request->auth_user);
    if (scheme && scheme->userName)
        return scheme->userName(auth_user_request->auth_user);
    return nullptr;
}

const char *authenticateRequestMessage(auth_user_request *auth_user_request)
{
    return auth_user_request ? auth_user_request->message : nullptr;
}

void authenticateFixHeader(HttpReply *rep, auth_user_request *auth_user_request, request_t *request, int accelerated,
                           int internal)
{
    int status = rep->sline.status;
    http_hdr_type type = HDR_ENUM_END;
    // A 401 reply carries WWW-Authenticate and a 407 carries Proxy-Authenticate. With any other
    // status the type stays HDR_ENUM_END and no challenge is added.
    if (status == HTTP_UNAUTHORIZED)
        type = HDR_WWW_AUTHENTICATE;
    else if (status == HTTP_PROXY_AUTHENTICATION_REQUIRED)
        type = HDR_PROXY_AUTHENTICATE;
    debug(29, 9)("authenticateFixHeader: headertype:%d authuser:%p\n", (int)type, (void *)auth_user_request);
    authscheme_entry_t *own = auth_user_request ? authenticateSchemeOf(auth_user_request->auth_user) : nullptr;
    if (type != HDR_ENUM_END && internal) {
        // In the middle of an exchange only the attempt's own scheme may answer, since offers from
        // other schemes would start over. Otherwise each active configured scheme offers a fresh
        // challenge, with a null attempt, in configuration order.
        if (own && authenticateNextStep(auth_user_request) == 1) {
            if (own->addChallenge)
                own->addChallenge(auth_user_request, rep, type, request);
        } else {
            for (int i = 0; i < Config.auth_param.n_configured; i++) {
                authscheme_entry_t *scheme = &authscheme_list[Config.auth_param.schemes[i].Id];
                if (scheme->typestr && scheme->isActive && scheme->isActive()) {
                    if (scheme->addChallenge)
                        scheme->addChallenge(nullptr, rep, type, request);
                } else {
                    debug(29, 4)("authenticateFixHeader: Configured scheme %s not Active\n",
                                 Config.auth_param.schemes[i].typestr);
                }
            }
        }
    }
    if (own && own->addHeader)
        own->addHeader(auth_user_request, rep, accelerated);
    if (auth_user_request)
        auth_user_request->lastReply = 0;  // the next request on it authenticates afresh
}

void authenticateConnectionClose(ConnStateData *conn)
{
    if (!conn->auth_user_request)
        return;
    auth_user_request *aur = conn->auth_user_request;
    velko_assert(aur->auth_user && aur->auth_user->auth_module);
    // The hook runs while the connection still holds its attempt, so the scheme can reach its
    // data; the reference is dropped only afterwards.
    authscheme_entry_t *scheme = authenticateSchemeOf(aur->auth_user);
    if (scheme && scheme->connectionClose)
        scheme->connectionClose(conn);
    // the connection goes: so does its reference
    authenticateRelease(&conn->auth_user_request);
}

/* ------------------------------------------------------------ users and attempts */

auth_user_t *authenticateUserAllocate(const char *scheme)
{
    auth_user_t *u = (auth_user_t *)memAllocByType(MEM_AUTH_USER_T);
    memset(u, 0, sizeof(*u));
    u->auth_module = authenticateSchemeIndex(scheme) + 1;
    return u;
}

void authenticateUserCacheInsert(auth_user_t *auth_user)
{
    authscheme_entry_t *scheme = authenticateSchemeOf(auth_user);
    velko_assert(scheme && scheme->userName);
    velko_assert(proxy_auth_username_cache != nullptr);
    auth_user_hash_pointer *p = (auth_user_hash_pointer *)memAllocByType(MEM_AUTH_USER_HASH);
    memset(p, 0, sizeof(*p));
    // The key is the scheme's own string, not a copy. The name must therefore be set before this
    // call and must neither change nor be freed while the entry is in the table.
    p->hash.key = (void *)scheme->userName(auth_user);
    p->auth_user = auth_user;
    auth_user->usernamehash = p;
    hash_insert(proxy_auth_username_cache, p);
    // The cache's own reference, which keeps the user between requests.
    // authenticateProxyUserCacheCleanup gives it back.
    authenticateAuthUserLock(auth_user);
}

auth_user_request *authenticateAuthUserRequestNew(void)
{
    if (!auth_user_request_pool)
        authenticateSchemeInit();
    auth_user_request *r = (auth_user_request *)memPoolAlloc(auth_user_request_pool);
    memset(r, 0, sizeof(*r));
    return r;
}

void authenticateAuthUserRequestLinkUser(auth_user_request *auth_user_request, auth_user_t *auth_user)
{
    // The attempt takes a reference on the user, while the user's list of attempts points back
    // without one, so the two do not keep each other alive. An attempt is to be linked only once,
    // as the old user is not released here.
    auth_user_request->auth_user = auth_user;
    authenticateAuthUserLock(auth_user);
    dlinkAppend(auth_user_request, &auth_user_request->link, &auth_user->requests);
}

void authenticateAuthUserLock(auth_user_t *auth_user)
{
    debug(29, 9)("authenticateAuthUserLock auth_user '%p'.\n", (void *)auth_user);
    velko_assert(auth_user != nullptr);
    auth_user->references++;
    debug(29, 9)("authenticateAuthUserLock auth_user '%p' now at '%ld'.\n", (void *)auth_user,
                 auth_user->references);
}

void authenticateAuthUserUnlock(auth_user_t *auth_user)
{
    debug(29, 9)("authenticateAuthUserUnlock auth_user '%p'.\n", (void *)auth_user);
    velko_assert(auth_user != nullptr);
    if (auth_user->references <= 0)
        fatalErrorFormat("Attempt to lower Auth User %p refcount below 0!\n", (void *)auth_user);
    auth_user->references--;
    debug(29, 9)("authenticateAuthUserUnlock auth_user '%p' now at '%ld'.\n", (void *)auth_user,
                 auth_user->references);
    // The user may be gone after this call, so the caller must not touch it again unless it holds
    // another reference.
    if (auth_user->references == 0)
        authenticateFreeProxyAuthUser(auth_user);
}

void authenticateAuthUserRequestLock(auth_user_request *auth_user_request)
{
    debug(29, 9)("authenticateAuthUserRequestLock auth_user_request '%p'.\n", (void *)auth_user_request);
    velko_assert(auth_user_request != nullptr);
    auth_user_request->references++;
    debug(29, 9)("authenticateAuthUserRequestLock auth_user_request '%p' now at '%ld'.\n",
                 (void *)auth_user_request, auth_user_request->references);
}

void authenticateAuthUserRequestUnlock(auth_user_request *auth_user_request)
{
    debug(29, 9)("authenticateAuthUserRequestUnlock auth_user_request '%p'.\n", (void *)auth_user_request);
    velko_assert(auth_user_request != nullptr);
    if (auth_user_request->references <= 0) {
        debug(29, 1)("Attempt to lower Auth User request %p refcount below 0!\n", (void *)auth_user_request);
        auth_user_request->references = 0;
    } else {
        auth_user_request->references--;
    }
    debug(29, 9)("authenticateAuthUserRequestUnlock auth_user_request '%p' now at '%ld'.\n",
                 (void *)auth_user_request, auth_user_request->references);
    if (auth_user_request->references == 0)
        authenticateAuthUserRequestFree(auth_user_request);
}

static void authenticateAuthUserRequestFree(auth_user_request *auth_user_request)
{
    debug(29, 5)("authenticateAuthUserRequestFree: freeing request %p\n", (void *)auth_user_request);
    velko_assert(auth_user_request->references == 0);
    auth_user_t *u = auth_user_request->auth_user;
    // Must come before the user is let go, because the scheme that frees this data is found
    // through the user.
    if (auth_user_request->scheme_data) {
        authscheme_entry_t *scheme = authenticateSchemeOf(u);
        velko_assert(scheme && scheme->requestFree);
        scheme->requestFree(auth_user_request);
    }
    if (u) {
        dlink_node *link = u->requests.head;
        while (link && link != &auth_user_request->link)
            link = link->next;
        velko_assert(link != nullptr);
        // Taken off the list before the unlock, which may free the user and the list with it.
        // Nothing below uses the user again.
        dlinkUnlink(link, &u->requests);
        auth_user_request->auth_user = nullptr;
        authenticateAuthUserUnlock(u);
    }
    xfree(auth_user_request->message);
    memPoolFree(auth_user_request_pool, auth_user_request);
}

static void authenticateFreeProxyAuthUser(auth_user_t *u)
{
    debug(29, 5)("authenticateFreeProxyAuthUser: Freeing auth_user '%p' with refcount '%ld'.\n", (void *)u,
                 u->references);
    velko_assert(u->references == 0);
    // The table entry goes first because its key is the name inside the scheme's data, which
    // freeUserData may release further down.
    if (u->usernamehash) {
        velko_assert(u->usernamehash->auth_user == u);
        debug(29, 5)("authenticateFreeProxyAuthUser: removing usernamehash entry '%p'\n", (void *)u->usernamehash);
        hash_unlink(proxy_auth_username_cache, u->usernamehash);
        memFreeByType(u->usernamehash, MEM_AUTH_USER_HASH);
        u->usernamehash = nullptr;
    }
    // Linked attempts hold references, so the list is normally empty by now. Any that remain lose
    // their pointer to the user, so they cannot reach freed memory through it.
    while (dlink_node *link = u->requests.head) {
        auth_user_request *r = (auth_user_request *)link->data;
        debug(29, 5)("authenticateFreeProxyAuthUser: removing request entry '%p'\n", (void *)r);
        dlinkUnlink(link, &u->requests);
        r->auth_user = nullptr;
    }
    aclCacheMatchFlush(&u->proxy_match_cache);
    while (u->ip_list.head) {
        auth_user_ip_t *ip = (auth_user_ip_t *)u->ip_list.head->data;
        dlinkUnlink(&ip->node, &u->ip_list);
        cbdataFree(ip);
    }
    u->ipcount = 0;
    authscheme_entry_t *scheme = authenticateSchemeOf(u);
    if (scheme && scheme->freeUserData && u->scheme_data)
        scheme->freeUserData(u);
    u->scheme_data = nullptr;
    u->auth_type = AUTH_UNKNOWN;
    memFreeByType(u, MEM_AUTH_USER_T);
}

void authenticateProxyUserCacheCleanup(void *unused)
{
    (void)unused;
    time_t now = authNow();
    debug(29, 3)("authenticateProxyUserCacheCleanup: Cleaning the user cache now\n");
    debug(29, 3)("authenticateProxyUserCacheCleanup: Current time: %ld\n", (long)now);
    hash_walk_start(proxy_auth_username_cache);
    while (auth_user_hash_pointer *p = (auth_user_hash_pointer *)hash_walk_next(proxy_auth_username_cache)) {
        auth_user_t *u = p->auth_user;
        // expiretime is the start of the period, not its end. With 1000 there and a TTL of 3600,
        // the user is kept at 4599 and may be removed from 4600 on.
        time_t expires = u->expiretime + Config.authenticate_ttl;
        debug(29, 4)("authenticateProxyUserCacheCleanup: Cache entry:\n\tType: %d\n\tUsername: %s\n\texpires: "
                     "%ld\n\treferences: %ld\n",
                     u->auth_type, (const char *)p->hash.key, (long)expires, u->references);
        if (now < expires)
            continue;
        debug(29, 5)("authenticateProxyUserCacheCleanup: Removing user %s from cache due to timeout.\n",
                     (const char *)p->hash.key);
        // One reference means that only the cache still holds the user. Expired users still in use
        // stay and are looked at again on the next run. The unlock removes the entry just
        // returned, so the walk must already have moved past it.
        if (u->references == 1)
            authenticateAuthUserUnlock(u);  // the cache's own reference: frees the user and this entry
        else
            debug(29, 4)("authenticateProxyUserCacheCleanup: this cache entry has expired AND has a non-zero ref "
                         "count.\n");
    }
    hash_walk_end(proxy_auth_username_cache);
    debug(29, 3)("authenticateProxyUserCacheCleanup: Finished cleaning the user cache.\n");
    // The event queues itself again after each run and reads the interval anew, so a changed
    // setting takes effect from the next run.
    eventAdd("User Cache Maintenance", authenticateProxyUserCacheCleanup, nullptr,
             (double)Config.authenticate_cache_garbage_interval, 1);
}

/* ------------------------------------------------------------ addresses of a user */

static void authUserIpDrop(auth_user_t *u, auth_user_ip_t *ip)
{
    // The list node lies inside the entry, so it must be unlinked before the entry is freed.
    // ipcount has to change along with the list, since authenticateUserIpCount reads only the
    // counter.
    dlinkUnlink(&ip->node, &u->ip_list);
    cbdataFree(ip);
    u->ipcount--;
}

// Refreshes the address if the user is already known there, drops addresses not seen for too long,
// and adds the address if it is new. Each address thus appears at most once in the list.
void authenticateAuthUserRequestSetIp(auth_user_request *auth_user_request, struct in_addr ipaddr)
{
    auth_user_t *u = auth_user_request ? auth_user_request->auth_user : nullptr;
    if (!u)
        return;
    time_t now = authNow();
    int found = 0;
    for (dlink_node *n = u->ip_list.head; n;) {
        auth_user_ip_t *ip = (auth_user_ip_t *)n->data;
        // Moves on first, because the entry holding this node may be freed below.
        n = n->next;
        if (ip->ipaddr.s_addr == ipaddr.s_addr) {
            // Holds the time last seen. With 100 here and a TTL of 60, the entry survives at 160
            // and is dropped at 161. The matching address is tested first, so it is refreshed even
            // when it is overdue.
            ip->ip_expiretime = now;
            found = 1;
        } else if (ip->ip_expiretime + Config.authenticate_ip_ttl < now) {
            authUserIpDrop(u, ip);
        }
    }
    if (found)
        return;
    CBDATA_auth_user_ip_t =
        cbdataRegisterType(CBDATA_auth_user_ip_t, "auth_user_ip_t", sizeof(auth_user_ip_t), nullptr);
    auth_user_ip_t *ip = (auth_user_ip_t *)cbdataAllocate(CBDATA_auth_user_ip_t);
    ip->ipaddr = ipaddr;
    ip->ip_expiretime = now;
    dlinkAppend(ip, &ip->node, &u->ip_list);
    u->ipcount++;
    const char *name = authenticateRequestUserName(auth_user_request);
    debug(29, 2)("authenticateAuthUserRequestSetIp: user '%s' has been seen at a new IP address (%s)\n ",
                 name ? name : "-", inet_ntoa(ipaddr));
}

unsigned authenticateUserIpCount(const auth_user_request *auth_user_request)
{
    velko_assert(auth_user_request);
    velko_assert(auth_user_request->auth_user);
    // Old addresses are dropped only when authenticateAuthUserRequestSetIp runs, so until then the
    // count can include some that are past their TTL.
    return auth_user_request->auth_user->ipcount;
}

void authenticateUserIpRemove(auth_user_request *auth_user_request, struct in_addr ipaddr)
{
    auth_user_t *u = auth_user_request ? auth_user_request->auth_user : nullptr;
    if (!u)
        return;
    for (dlink_node *n = u->ip_list.head; n; n = n->next) {
        auth_user_ip_t *ip = (auth_user_ip_t *)n->data;
        if (ip->ipaddr.s_addr == ipaddr.s_addr) {
            authUserIpDrop(u, ip);
            // Must stop here, as the node that the loop would step from was freed with its entry.
            // No second match is possible, since each address is listed once.
            return;
        }
    }
}

void authenticateUserIpListClear(auth_user_request *auth_user_request)
{
    auth_user_t *u = auth_user_request ? auth_user_request->auth_user : nullptr;
    if (!u)
        return;
    // Each drop removes the head, which is what ends the loop. The assertion then confirms that
    // counter and list agreed.
    while (u->ip_list.head)
        authUserIpDrop(u, (auth_user_ip_t *)u->ip_list.head->data);
    velko_assert(u->ipcount == 0);
}

/* ------------------------------------------------------------ auth_param */

void parse_auth_scheme_param(AuthConfig *cfg)
{
    // Handles one auth_param line, reading on with strtok from where the caller stopped: first the
    // scheme name, then the parameter, with the rest left to the scheme. Schemes are registered
    // here if that has not happened yet.
    if (authscheme_count == 0)
        authenticateSchemeInit();
    char *type = strtok(nullptr, w_space);
    if (!type)
        configLineBungled();
    char *param = strtok(nullptr, w_space);
    if (!param)
        configLineBungled();
    int id = -1;
    // Unlike the header match, this needs the whole name, ignoring case. An unknown scheme is
    // logged and its line skipped, without stopping the parse.
    for (int i = 0; i < authscheme_count; i++)
        if (authscheme_list[i].typestr && strcasecmp(authscheme_list[i].typestr, type) == 0)
            id = i;
    if (id < 0) {
        debug(3, 0)("Parsing Config File: Unknown authentication scheme '%s'.\n", type);
        return;
    }
    // Lines for the same scheme share one entry, so their settings add up, and a re-read of the
    // configuration finds the entries kept by free_auth_scheme_param.
    AuthSchemeConfig *entry = nullptr;
    for (int i = 0; i < cfg->n_configured; i++)
        if (cfg->schemes[i].Id == id)
            entry = &cfg->schemes[i];
    if (!entry) {
        // Room grows from 4 to 8 to 16 and so on. The array may move, so the entry's address is
        // taken only after this.
        if (cfg->n_configured == cfg->n_allocated) {
            cfg->n_allocated = cfg->n_allocated ? cfg->n_allocated * 2 : 4;
            cfg->schemes =
                (AuthSchemeConfig *)xrealloc(cfg->schemes, cfg->n_allocated * sizeof(AuthSchemeConfig));
        }
        entry = &cfg->schemes[cfg->n_configured++];
        entry->typestr = xstrdup(authscheme_list[id].typestr);
        entry->Id = id;
        entry->scheme_data = nullptr;
    }
    // The count already includes a newly added entry, so it is 1 for the first scheme configured.
    authscheme_list[id].parseConfig(entry, cfg->n_configured, param);
}

void dump_auth_scheme_param(StoreEntry *entry, const char *name, const AuthConfig &cfg)
{
    for (int i = 0; i < cfg.n_configured; i++) {
        AuthSchemeConfig *s = &cfg.schemes[i];
        if (s->Id < authscheme_count && authscheme_list[s->Id].dumpConfig)
            authscheme_list[s->Id].dumpConfig(entry, name, s);
    }
}

void free_auth_scheme_param(AuthConfig *cfg)
{
    // the scheme settings survive a reconfiguration: a re-read updates them
    if (reconfiguring)
        return;
    for (int i = 0; i < cfg->n_configured; i++) {
        AuthSchemeConfig *s = &cfg->schemes[i];
        // The scheme frees its own settings first, while the entry is still whole; the name and
        // the array belong to this code and follow.
        if (s->Id < authscheme_count && authscheme_list[s->Id].freeConfig)
            authscheme_list[s->Id].freeConfig(s);
        xfree(s->typestr);
    }
    xfree(cfg->schemes);
    cfg->schemes = nullptr;
    // Resetting both counts with the pointer leaves an empty configuration that can be parsed into
    // again.
    cfg->n_allocated = cfg->n_configured = 0;
}
