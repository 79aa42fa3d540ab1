// The Basic scheme: decoding, the user records and their credentials
// state, the helper checks with the waiting list, the challenge and the
// scheme's auth_param settings.
#include "config/auth_basic.h"

#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/helper.h"
#include "core/MemPool.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/cache_manager.h"
#include "server/later_modules.h"
#include "store/store.h"

#include <cstring>
#include <strings.h>

// Checks user names and passwords with helper processes and shares an answer among the requests of
// one user. authBasicParse fills basicConfig and authBasicInit starts the helpers from it. For a
// request, authenticateBasicDecodeAuth links the user record, authenticateBasicDirection tells
// what is due, authenticateBasicStart submits a check or waits for a running one, and
// authenticateBasicHandleReply records the answer and calls the handlers back. Each password a
// user sends in place of another gets a new generation number, copied into the request, so that an
// answer counts only for the password it was given for.
#define BASIC_CLEARTEXT_MAX 63  // characters of user:password kept
// Roomy for the kept text: 63 characters grow to at most 189 when each is escaped as three. Two
// full buffers, a space and a newline still fit in BASIC_LINE_MAX.
#define BASIC_ESCAPED_MAX 1023
#define BASIC_LINE_MAX 8192

// One outstanding helper check.
struct authenticateStateData {
    void *data;  // locked
    struct auth_user_request *auth_user_request;  // one reference
    AUTHCB *handler;
    unsigned generation;  // of the password checked
    int shared;  // the user's own check (others wait for it), not one request's
};

// Survives a reconfiguration: authBasicDone disposes of it only when the process is shutting down,
// and authBasicInit otherwise reuses it.
helper *basicauthenticators = nullptr;
// The same object as the scheme's scheme_data; authBasicParse creates it and authBasicFreeConfig
// clears both pointers.
auth_basic_config *basicConfig = nullptr;
static int authbasic_initialised = 0;
static MemPool *basic_data_pool = nullptr;
static int CBDATA_authenticateStateData = 0;

static int authenticateBasicActive(void);
static int authenticateBasicAuthenticated(auth_user_request *auth_user_request);
static void authenticateBasicAuthenticateUser(auth_user_request *auth_user_request, request_t *request,
                                              ConnStateData *conn, http_hdr_type type);
static int authBasicConfigured(void);
static void authBasicCfgDump(StoreEntry *entry, const char *name, AuthSchemeConfig *scheme);
static void authenticateBasicFixErrorHeader(auth_user_request *auth_user_request, HttpReply *rep,
                                            http_hdr_type type, request_t *request);
static void authenticateBasicFreeUser(auth_user_t *auth_user);
static void authBasicFreeConfig(AuthSchemeConfig *scheme);
static const char *authenticateBasicUsername(const auth_user_t *auth_user);
static void authenticateBasicDecodeAuth(auth_user_request *auth_user_request, const char *proxy_auth);
static int authenticateBasicDirection(auth_user_request *auth_user_request);
static void authBasicParse(AuthSchemeConfig *scheme, int n_configured, char *param_str);
static void authBasicInit(AuthSchemeConfig *scheme);
static void authenticateBasicRequestFree(auth_user_request *auth_user_request);
static void authBasicDone(void);
static void authenticateBasicStart(auth_user_request *auth_user_request, AUTHCB *handler, void *data);
static void authenticateBasicStats(StoreEntry *sentry);
static void authenticateBasicHandleReply(void *data, char *reply);

// Fills the scheme's table, through which the framework reaches the static functions here. It must
// run before authBasicInit has marked the scheme as initialised, or the assertion fails.
void authSchemeSetup_basic(authscheme_entry_t *scheme)
{
    velko_assert(!authbasic_initialised);
    scheme->isActive = authenticateBasicActive;
    scheme->isAuthenticated = authenticateBasicAuthenticated;
    scheme->authenticate = authenticateBasicAuthenticateUser;
    scheme->isConfigured = authBasicConfigured;
    scheme->dumpConfig = authBasicCfgDump;
    scheme->addChallenge = authenticateBasicFixErrorHeader;
    scheme->freeUserData = authenticateBasicFreeUser;
    scheme->freeConfig = authBasicFreeConfig;
    scheme->userName = authenticateBasicUsername;
    scheme->decodeCredentials = authenticateBasicDecodeAuth;
    scheme->nextStep = authenticateBasicDirection;
    scheme->parseConfig = authBasicParse;
    scheme->setup = authBasicInit;
    scheme->requestFree = authenticateBasicRequestFree;
    scheme->shutdown = authBasicDone;
    scheme->startLookup = authenticateBasicStart;
    scheme->reportStats = authenticateBasicStats;
}

// Null when there is no request or no user linked to it yet, so callers can test one pointer for
// both.
static basic_data *basicDataOf(const auth_user_request *r)
{
    return r && r->auth_user ? (basic_data *)r->auth_user->scheme_data : nullptr;
}

// The request itself must not be null. The result is null for a request linked by basicBrokenUser,
// which sets up no per-request data.
static basic_request_data *basicRequestDataOf(const auth_user_request *r)
{
    return (basic_request_data *)r->scheme_data;
}

// Overwrites a secret before freeing it; explicit_bzero is used because a plain memset before a
// free may be optimised away. The length comes from strlen, so only the text up to the first NUL
// is wiped. Null is accepted.
static void basicWipeFree(char *secret)
{
    if (secret) {
        explicit_bzero(secret, strlen(secret));
        xfree(secret);
    }
}

/* ------------------------------------------------------------ scheme slots */

static int authenticateBasicActive(void)
{
    return authbasic_initialised == 1;
}

// Program, realm and at least one child are all needed. Otherwise each missing setting found is
// logged on its own at level 0.
static int authBasicConfigured(void)
{
    if (basicConfig && basicConfig->authenticate && basicConfig->authenticateChildren > 0 &&
        basicConfig->basicAuthRealm) {
        debug(29, 9)("authBasicConfigured: returning configured\n");
        return 1;
    }
    debug(29, 0)("authBasicConfigured: WARNING: returning unconfigured\n");
    if (!basicConfig) {
        debug(29, 0)("authBasicConfigured: basicConfig undefined\n");
        return 0;
    }
    if (!basicConfig->authenticate)
        debug(29, 0)("authBasicConfigured: authenticate undefined\n");
    if (basicConfig->authenticateChildren == 0)
        debug(29, 0)("authBasicConfigured: authenticateChildren = 0\n");
    if (!basicConfig->basicAuthRealm)
        debug(29, 0)("authBasicConfigured: basicAuthRealm undefined\n");
    return 0;
}

// Whether the answer for this request's own password is in, and good.
static int basicRequestResult(const auth_user_request *r)
{
    const basic_data *bd = basicDataOf(r);
    const basic_request_data *rd = basicRequestDataOf(r);
    if (!bd || !rd)
        return BASIC_FAILED;
    // An answer given to this very request stands, whatever has happened to the user record since.
    if (rd->result != BASIC_UNCHECKED)
        return rd->result;
    // For example, a request sent generation 1 and another one has since moved the user to 2: the
    // shared state now speaks of the other password and cannot be used here.
    if (rd->generation != bd->generation)
        return BASIC_UNCHECKED;  // the user's password is another request's now
    switch (bd->credentials_ok) {
    case BASIC_OK:
        // The shared state counts only if the check it comes from was started for the current
        // password.
        return bd->checked_generation == bd->generation ? BASIC_OK : BASIC_UNCHECKED;
    case BASIC_FAILED:
        return bd->checked_generation == bd->generation ? BASIC_FAILED : BASIC_UNCHECKED;
    default:
        return BASIC_UNCHECKED;
    }
}

// With a check at 1000 and a credentialsttl of 7200, the answer is fresh up to 8199 and stale at
// 8200. basicConfig must exist.
static int basicCredentialsFresh(const basic_data *bd)
{
    return authNow() < bd->credentials_checkedtime + basicConfig->credentialsttl;
}

static int authenticateBasicAuthenticated(auth_user_request *r)
{
    const basic_request_data *rd = basicRequestDataOf(r);
    // A request's own good answer is not subject to the time limit. With a credentialsttl of 0 no
    // shared answer is ever fresh, and without this test the request would be sent to the helper
    // again after each OK.
    if (rd && rd->result == BASIC_OK)
        return 1;
    if (basicRequestResult(r) == BASIC_OK && basicCredentialsFresh(basicDataOf(r)))
        return 1;
    debug(29, 4)("User not authenticated or credentials need rechecking.\n");
    return 0;
}

// Starts no check itself. It only renews the user's expiretime when the password is known to be
// good; a stale answer is left for authenticateBasicDirection, which then asks for a new check.
static void authenticateBasicAuthenticateUser(auth_user_request *r, request_t *, ConnStateData *, http_hdr_type)
{
    basic_data *bd = basicDataOf(r);
    if (!bd || basicRequestResult(r) != BASIC_OK)
        return;
    if (basicCredentialsFresh(bd) || basicRequestDataOf(r)->result == BASIC_OK) {
        debug(29, 9)("authenticateBasicAuthenticateuser: user '%s' authenticated\n", bd->username);
        r->auth_user->expiretime = authNow();
    } else {
        debug(29, 4)("authBasicAuthenticate: credentials expired - rechecking\n");
    }
}

// Returns 0 when authenticated, -1 when the helper must be asked and -2 when a challenge is due. A
// request with a broken user has no data of its own, so it counts as failed and gets -2.
static int authenticateBasicDirection(auth_user_request *r)
{
    const basic_request_data *rd = basicRequestDataOf(r);
    if (rd && rd->result == BASIC_OK)
        return 0;
    switch (basicRequestResult(r)) {
    case BASIC_OK:
        // The password was good but the answer is too old: the helper is asked again, the client
        // is not challenged.
        return basicCredentialsFresh(basicDataOf(r)) ? 0 : -1;
    case BASIC_FAILED:
        return -2;
    default:
        return -1;
    }
}

static void authenticateBasicFixErrorHeader(auth_user_request *, HttpReply *rep, http_hdr_type type, request_t *)
{
    if (!basicConfig || !basicConfig->authenticate)
        return;
    debug(29, 9)("authenticateFixErrorHeader: Sending type:%d header: 'Basic realm=\"%s\"'\n", (int)type,
                 basicConfig->basicAuthRealm);
    httpHeaderAddFormatted(&rep->header, type, "Basic realm=\"%s\"", basicConfig->basicAuthRealm);
}

// Frees what basicDataNew made. The password is null for a broken user, which basicWipeFree
// accepts.
static void authenticateBasicFreeUser(auth_user_t *auth_user)
{
    basic_data *bd = (basic_data *)auth_user->scheme_data;
    debug(29, 5)("authenticateBasicFreeUser: Clearing Basic scheme data\n");
    xfree(bd->username);
    basicWipeFree(bd->passwd);
    memPoolFree(basic_data_pool, bd);
    auth_user->scheme_data = nullptr;
}

static void authenticateBasicRequestFree(auth_user_request *r)
{
    basic_request_data *rd = basicRequestDataOf(r);
    basicWipeFree(rd->passwd);
    xfree(rd);
    r->scheme_data = nullptr;
}

static const char *authenticateBasicUsername(const auth_user_t *auth_user)
{
    const basic_data *bd = (const basic_data *)auth_user->scheme_data;
    return bd ? bd->username : nullptr;
}

/* ------------------------------------------------------------ decoding */

static basic_data *basicDataNew(const char *username, const char *passwd)
{
    // Created here on demand as well as in authBasicInit, so a user record can be made whichever
    // comes first.
    if (!basic_data_pool)
        basic_data_pool = memPoolCreate("Basic Scheme User Data", sizeof(basic_data));
    basic_data *bd = (basic_data *)memPoolAlloc(basic_data_pool);
    // Cleared because pool memory may hold old contents: the generation starts at 0 and the
    // waiting list empty.
    memset(bd, 0, sizeof(*bd));
    bd->username = xstrdup(username);
    bd->passwd = passwd ? xstrdup(passwd) : nullptr;
    return bd;
}

// A user kept for the log line only: broken credentials, never cached.
static void basicBrokenUser(auth_user_request *r, const char *username)
{
    auth_user_t *u = authenticateUserAllocate("basic");
    u->scheme_data = basicDataNew(username, nullptr);
    // The type keeps such a user apart from real ones: authenticateBasicStart asserts AUTH_BASIC
    // and so would not accept it.
    u->auth_type = AUTH_BROKEN;
    authenticateAuthUserRequestLinkUser(r, u);
}

static auth_user_t *authBasicAuthUserFindUsername(const char *username)
{
    debug(29, 9)("authBasicAuthUserFindUsername: Looking for user '%s'\n", username);
    if (!username || !proxy_auth_username_cache)
        return nullptr;
    // The lookup gives a place in a hash chain, which may also hold other names and users of other
    // schemes. So the walk compares both the name and the type.
    auth_user_hash_pointer *p = (auth_user_hash_pointer *)hash_lookup(proxy_auth_username_cache, username);
    for (; p; p = (auth_user_hash_pointer *)p->hash.next) {
        if (strcmp((const char *)p->hash.key, username) == 0 && p->auth_user->auth_type == AUTH_BASIC)
            return p->auth_user;
    }
    return nullptr;
}

// Turns the header value into a linked user and the request's own copy of the password. After the
// scheme word and blanks comes base64 text, which decodes to user:password. A missing or empty
// password ends in a broken user and a message, without asking the helper.
static void authenticateBasicDecodeAuth(auth_user_request *r, const char *proxy_auth)
{
    const char *p = proxy_auth;
    while (*p && *p != ' ' && *p != '\t')
        p++;
    while (*p == ' ' || *p == '\t')
        p++;
    size_t n = strcspn(p, "\n");
    char *encoded = (char *)xmalloc(n + 1);
    memcpy(encoded, p, n);
    encoded[n] = '\0';
    char *cleartext = base64DecodeAlloc(encoded);
    xfree(encoded);
    // The text ends at the first CR or LF, so neither can reach the helper, whose requests are
    // single lines.
    cleartext[strcspn(cleartext, "\r\n")] = '\0';
    if (strlen(cleartext) > BASIC_CLEARTEXT_MAX) {
        // The tail is wiped before the cut, because basicWipeFree measures with strlen and would
        // stop at the new end.
        explicit_bzero(cleartext + BASIC_CLEARTEXT_MAX, strlen(cleartext + BASIC_CLEARTEXT_MAX));
        cleartext[BASIC_CLEARTEXT_MAX] = '\0';
    }
    // The first colon separates, so "joe:a:b" is user joe with password "a:b". A user name cannot
    // contain a colon.
    char *colon = strchr(cleartext, ':');
    if (!colon || colon[1] == '\0') {
        if (colon)
            *colon = '\0';
        if (!colon) {
            debug(29, 4)("authenticateBasicDecodeAuth: no password in proxy authorization header '%s'\n", p);
            r->message = xstrdup("no password was present in the HTTP [proxy-]authorization header. This is "
                                 "most likely a browser bug");
        } else {
            debug(29, 4)("authenticateBasicDecodeAuth: Disallowing empty password,user is '%s'\n", cleartext);
            r->message = xstrdup("Request denied because you provided an empty password. Users MUST have a "
                                 "password.");
        }
        basicBrokenUser(r, cleartext);
        basicWipeFree(cleartext);
        return;
    }
    *colon = '\0';
    const char *username = cleartext;
    const char *passwd = colon + 1;
    auth_user_t *u = authBasicAuthUserFindUsername(username);
    basic_data *bd;
    if (u) {
        debug(29, 9)("authBasicDecodeAuth: Found user '%s' in the user cache as '%p'\n", username, (void *)u);
        bd = (basic_data *)u->scheme_data;
        // The stored password is not null here: only AUTH_BASIC users are found, and those are
        // created with one.
        if (strcmp(passwd, bd->passwd) != 0) {
            debug(29, 4)("authBasicDecodeAuth: new password found. Updating in user master record and resetting "
                         "auth state to unchecked\n");
            basicWipeFree(bd->passwd);
            bd->passwd = xstrdup(passwd);
            // Requests that sent the old password keep the old number and so no longer take their
            // answer from the shared state.
            bd->generation++;
            // a check under way stays under way: its answer is for the old password
            if (bd->credentials_ok != BASIC_PENDING)
                bd->credentials_ok = BASIC_UNCHECKED;
        }
        // A new request after a refusal gets a new check, even with the same password; otherwise
        // the old refusal would be given again without asking the helper.
        if (bd->credentials_ok == BASIC_FAILED) {
            debug(29, 4)("authBasicDecodeAuth: last attempt to authenticate this user failed, resetting auth state "
                         "to unchecked\n");
            bd->credentials_ok = BASIC_UNCHECKED;
        }
    } else {
        debug(29, 9)("authBasicDecodeAuth: Creating new user '%s'\n", username);
        u = authenticateUserAllocate("basic");
        bd = basicDataNew(username, passwd);
        u->scheme_data = bd;
        u->auth_type = AUTH_BASIC;
        u->expiretime = authNow();
        // Inserted once name, type and scheme data are set, as the cache search reads the type and
        // then uses the data.
        authenticateUserCacheInsert(u);
    }
    basic_request_data *rd = (basic_request_data *)xcalloc(1, sizeof(basic_request_data));
    // Taken after a possible increase above, so the number belongs to the password this request
    // sent.
    rd->generation = bd->generation;
    // An own copy, because a later request may replace the password in the user record before this
    // one is checked.
    rd->passwd = xstrdup(passwd);
    rd->result = BASIC_UNCHECKED;
    r->scheme_data = rd;
    authenticateAuthUserRequestLinkUser(r, u);
    basicWipeFree(cleartext);
}

/* ------------------------------------------------------------ helper checks */

static void authenticateBasicSubmit(auth_user_request *r, const char *passwd, unsigned generation, int shared,
                                    AUTHCB *handler, void *data)
{
    basic_data *bd = basicDataOf(r);
    CBDATA_authenticateStateData = cbdataRegisterType(CBDATA_authenticateStateData, "authenticateStateData",
                                                      sizeof(authenticateStateData), nullptr);
    authenticateStateData *s = (authenticateStateData *)cbdataAllocate(CBDATA_authenticateStateData);
    s->handler = handler;
    s->data = data;
    cbdataLock(data);
    s->auth_user_request = r;
    authenticateAuthUserRequestLock(r);
    s->generation = generation;
    s->shared = shared;

    char user[BASIC_ESCAPED_MAX + 1];
    char pass[BASIC_ESCAPED_MAX + 1];
    // Name and password are separated by a space on the line, so a space within either has to be
    // escaped: "a b" goes out as "a%20b".
    char *e = urlEscapeUnsafe(bd->username);
    snprintf(user, sizeof(user), "%s", e);
    e = urlEscapeUnsafe(passwd);
    snprintf(pass, sizeof(pass), "%s", e);
    // The escaped password is wiped as soon as it is copied; the copies in pass and line follow
    // after the submission.
    explicit_bzero(e, strlen(e));
    char line[BASIC_LINE_MAX];
    snprintf(line, sizeof(line), "%s %s\n", user, pass);
    helperSubmit(basicauthenticators, line, authenticateBasicHandleReply, s);
    explicit_bzero(pass, sizeof(pass));
    explicit_bzero(line, sizeof(line));
}

// Takes one of three ways: a private check if the user's password has changed since, a place in
// the waiting list if a check is running, or else a new shared check. Without a configured program
// the handler is called at once, before this function returns, and no answer is recorded.
static void authenticateBasicStart(auth_user_request *r, AUTHCB *handler, void *data)
{
    velko_assert(r);
    velko_assert(handler);
    velko_assert(r->auth_user->auth_type == AUTH_BASIC);
    velko_assert(r->auth_user->scheme_data != nullptr);
    basic_data *bd = basicDataOf(r);
    basic_request_data *rd = basicRequestDataOf(r);
    debug(29, 9)("authenticateStart: '\"%s\":\"***\"'\n", bd->username);
    if (!basicConfig || !basicConfig->authenticate) {
        handler(data, nullptr);
        return;
    }
    if (rd->generation != bd->generation) {
        // another request has replaced the user's password since: this one
        // is checked on its own password, and only it hears the answer
        authenticateBasicSubmit(r, rd->passwd, rd->generation, 0, handler, data);
        return;
    }
    if (bd->credentials_ok == BASIC_PENDING) {
        // a check of this user is under way: wait for it
        auth_basic_queue_node *node = (auth_basic_queue_node *)xcalloc(1, sizeof(auth_basic_queue_node));
        // Put at the head of the list, so the latest waiter is called first.
        node->next = bd->auth_queue;
        bd->auth_queue = node;
        node->auth_user_request = r;
        // The list entry keeps the request and the callback data alive until the answer comes;
        // authenticateBasicHandleReply undoes both.
        authenticateAuthUserRequestLock(r);
        node->handler = handler;
        node->data = data;
        cbdataLock(data);
        return;
    }
    // Marked before the submission, so further requests with this password join the waiting list
    // instead of asking the helper again.
    bd->credentials_ok = BASIC_PENDING;
    bd->checked_generation = bd->generation;
    authenticateBasicSubmit(r, bd->passwd, bd->generation, 1, handler, data);
}

// Records the answer on an attempt that sent the password it is for.
static void basicNoteResult(auth_user_request *r, unsigned generation, int result)
{
    basic_request_data *rd = basicRequestDataOf(r);
    // A waiter may have sent a newer password than the one checked. If generation 1 is being
    // checked and a request with generation 2 waits, the answer leaves that request unchecked.
    if (rd && rd->generation == generation)
        rd->result = result;
}

// Helper callback. It records the answer first and calls the handlers afterwards, since they look
// at the request again and must find the new state.
static void authenticateBasicHandleReply(void *data, char *reply)
{
    authenticateStateData *s = (authenticateStateData *)data;
    debug(29, 9)("authenticateBasicHandleReply: {%s}\n", reply ? reply : "<NULL>");
    if (reply) {
        // Only the first word counts, so "OK something" is an OK. No reply or an empty one is
        // treated as a refusal.
        char *t = strchr(reply, ' ');
        if (t)
            *t = '\0';
        if (*reply == '\0')
            reply = nullptr;
    }
    auth_user_request *r = s->auth_user_request;
    velko_assert(r != nullptr);
    velko_assert(r->auth_user && r->auth_user->auth_type == AUTH_BASIC);
    basic_data *bd = (basic_data *)r->auth_user->scheme_data;
    // Compares two letters without regard to case, so "ok" passes as well.
    int result = reply && strncasecmp(reply, "OK", 2) == 0 ? BASIC_OK : BASIC_FAILED;
    basicNoteResult(r, s->generation, result);
    auth_basic_queue_node *waiting = nullptr;
    // A private check leaves the user's state and the waiting list alone: its password is not the
    // user's current one.
    if (s->shared) {
        if (bd->generation == s->generation) {
            bd->credentials_ok = result;
            bd->credentials_checkedtime = authNow();
        } else {
            // the password changed while this was checked: no answer for it yet
            bd->credentials_ok = BASIC_UNCHECKED;
        }
        waiting = bd->auth_queue;
        // The list is detached before any handler runs, because a handler may start another check
        // for this user and a new list may form.
        bd->auth_queue = nullptr;
    }
    // If the requester is gone its handler is skipped, but the lock taken at submission is still
    // released.
    if (cbdataValid(s->data))
        s->handler(s->data, nullptr);
    cbdataUnlock(s->data);
    // the most recent waiter first; those that sent another password start
    // their own check when they are evaluated again
    while (auth_basic_queue_node *node = waiting) {
        // The next pointer is already taken before the handler runs and the node is freed.
        waiting = node->next;
        basicNoteResult(node->auth_user_request, s->generation, result);
        if (cbdataValid(node->data))
            node->handler(node->data, nullptr);
        cbdataUnlock(node->data);
        authenticateAuthUserRequestUnlock(node->auth_user_request);
        xfree(node);
    }
    // Released last: this reference keeps the request, and with it the user record used above,
    // alive while the handlers run.
    authenticateAuthUserRequestUnlock(r);
    cbdataFree(s);
}

static void authenticateBasicStats(StoreEntry *sentry)
{
    storeAppendFormat(sentry, "Basic Authenticator Statistics:\n");
    helperReport(sentry, basicauthenticators);
}

/* ------------------------------------------------------------ set-up */

static void authBasicInit(AuthSchemeConfig *scheme)
{
    static int registered = 0;
    (void)scheme;
    if (!basicConfig || !basicConfig->authenticate)
        return;
    if (!basic_data_pool)
        basic_data_pool = memPoolCreate("Basic Scheme User Data", sizeof(basic_data));
    authbasic_initialised = 1;
    if (!basicauthenticators)
        basicauthenticators = helperNew("basicauthenticator");
    // Borrowed from basicConfig, not copied, so it has to be set again whenever the configuration
    // has been replaced.
    basicauthenticators->cmdline = basicConfig->authenticate;
    basicauthenticators->n_to_start = basicConfig->authenticateChildren;
    basicauthenticators->ipc_type = IPC_PIPE;
    // the lines carry passwords
    basicauthenticators->secret = 1;
    helperOpenServers(basicauthenticators);
    if (!registered) {
        cachemgrRegister("basicauthenticator", "User Authenticator Stats", authenticateBasicStats, 0, 1);
        registered = 1;
    }
}

// Stops the helpers and makes the scheme inactive. On a reconfiguration it ends there and keeps
// the helper object for authBasicInit; the object is disposed of only at process shutdown.
static void authBasicDone(void)
{
    if (basicauthenticators)
        helperShutdown(basicauthenticators);
    authbasic_initialised = 0;
    if (!shutting_down)
        return;
    if (basicauthenticators)
        helperDispose(basicauthenticators);
    basicauthenticators = nullptr;
    debug(29, 2)("authBasicDone: Basic authentication Shutdown.\n");
}

/* ------------------------------------------------------------ auth_param basic */

static void authBasicParse(AuthSchemeConfig *scheme, int, char *param_str)
{
    // The first auth_param basic line creates the settings with their defaults, 5 children and a
    // credentialsttl of 7200 seconds; later lines change the same object.
    if (!scheme->scheme_data) {
        velko_assert(basicConfig == nullptr);
        basicConfig = (auth_basic_config *)xcalloc(1, sizeof(auth_basic_config));
        basicConfig->authenticateChildren = 5;
        basicConfig->credentialsttl = 2 * 60 * 60;
        scheme->scheme_data = basicConfig;
    }
    auth_basic_config *c = (auth_basic_config *)scheme->scheme_data;
    if (strcasecmp(param_str, "program") == 0) {
        // Emptied first, so a second program line replaces the command instead of adding words to
        // it.
        wordlistFree(&c->authenticate);
        parse_wordlist(&c->authenticate);
        // Only the first word, the program itself, is checked as a path; the rest are its
        // arguments.
        if (c->authenticate)
            configCheckPath("authparam basic program", c->authenticate->key);
    } else if (strcasecmp(param_str, "children") == 0) {
        parse_integer(&c->authenticateChildren);
    } else if (strcasecmp(param_str, "realm") == 0) {
        parse_restofline(&c->basicAuthRealm);
    } else if (strcasecmp(param_str, "credentialsttl") == 0) {
        parse_duration(&c->credentialsttl);
    } else {
        debug(29, 0)("WARNING:unrecognised basic auth scheme parameter '%s'\n", param_str);
    }
}

// Writes the settings back as auth_param lines. The children and credentialsttl lines always
// appear, since both have defaults; nothing is written before the first setting has been parsed.
static void authBasicCfgDump(StoreEntry *entry, const char *name, AuthSchemeConfig *scheme)
{
    auth_basic_config *c = (auth_basic_config *)scheme->scheme_data;
    if (!c)
        return;
    // a line that could not be read back is left out
    if (c->authenticate) {
        configDumpPrintf(entry, "%s %s program", name, "basic");
        for (const wordlist *w = c->authenticate; w; w = w->next)
            configDumpPrintf(entry, " %s", w->key);
        configDumpPrintf(entry, "\n");
    }
    if (c->basicAuthRealm)
        configDumpPrintf(entry, "%s %s realm %s\n", name, "basic", c->basicAuthRealm);
    configDumpPrintf(entry, "%s %s children %d\n", name, "basic", c->authenticateChildren);
    configDumpPrintf(entry, "%s %s credentialsttl %d seconds\n", name, "basic", c->credentialsttl);
}

static void authBasicFreeConfig(AuthSchemeConfig *scheme)
{
    if (!basicConfig)
        return;
    // Both pointers must name the one object, as it is freed through one of them.
    velko_assert(basicConfig == scheme->scheme_data);
    wordlistFree(&basicConfig->authenticate);
    xfree(basicConfig->basicAuthRealm);
    xfree(basicConfig);
    // Both are cleared, because authBasicParse creates new settings when scheme_data is null and
    // asserts that basicConfig is null as well.
    basicConfig = nullptr;
    scheme->scheme_data = nullptr;
}
