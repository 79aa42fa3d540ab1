// The access-check engine: fast and non-blocking checks of an access list,
// the lookups a check suspends on, and the proxy-authentication glue
// (per-user result cache, BLOCK with blocking_ttl, max_user_ip).
#include "config/acl_check.h"

#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "config/external_acl.h"
#include "config/ident.h"
#include "http/HttpRequest.h"
#include "http/client_side.h"
#include "server/fqdncache.h"
#include "server/ipcache.h"

#include <arpa/inet.h>
#include <cstring>

// The IP cache links in with the name-resolution module; until then the
// references stay null and the lookup counts as not available.
extern const ipcache_addrlist *ipcache_gethostbyname(const char *name, int flags) __attribute__((weak));
extern void ipcache_nbgethostbyname(const char *name, IPH *handler, void *handlerData) __attribute__((weak));

// The lookup for a connection's two ends, and the copy of its answer into
// the connection unless it has one.
static void aclIdentLookup(ConnStateData *conn, ACL_NAME_CB *callback, void *data)
{
    // Our own end of the connection goes first, the client's end second.
    identLookupStart(&conn->me, &conn->peer, callback, data);
}

static void aclConnSetIdent(ConnStateData *conn, const char *ident)
{
    // The first answer stays. aclLookupIdentDone passes "-" for a failed lookup, and that is
    // stored too, so a connection asked once in vain counts as having its answer.
    if (conn->rfc931[0] == '\0')
        boundedStrCopy(conn->rfc931, ident, sizeof(conn->rfc931));
}

// An external ACL result a check was handed stays locked until it ends.
static void aclExternalEntryUnlock(void *entry)
{
    cbdataUnlock(entry);
}

static AclLookupServices aclLookupDefaults(void)
{
    // The entries not set below, such as the authentication hooks, start out null. The engine
    // therefore tests a hook before calling it.
    AclLookupServices s{};
    s.ipcacheGet = ipcache_gethostbyname;
    s.ipcacheLookup = ipcache_nbgethostbyname;
    s.fqdncacheGetCachedName = fqdncacheGetCachedName;
    s.fqdncacheLookup = fqdncache_nbgethostbyaddr;
    s.identLookup = aclIdentLookup;
    s.connSetIdent = aclConnSetIdent;
    s.externalAclMatch = aclMatchExternal;
    s.externalAclLookup = externalAclLookup;
    s.externalAclEntryUnlock = aclExternalEntryUnlock;
    return s;
}
// Filled during static initialisation, so an entry set by another module's static initialiser
// could be overwritten here. Hooks have to be installed at run time.
AclLookupServices aclLookups = aclLookupDefaults();

static void aclCheck(aclCheck_t *checklist);
static void aclCheckCallback(aclCheck_t *checklist, int answer);
static void aclLookupDstIPDone(const ipcache_addrlist *addrs, void *data);
static void aclLookupDstAsnDone(const ipcache_addrlist *addrs, void *data);
static void aclLookupSrcFQDNDone(const char *name, void *data);
static void aclLookupDstFQDNDone(const char *name, void *data);
static void aclLookupIdentDone(const char *ident, void *data);
static void aclLookupExternalDone(void *data, void *result);

/* ------------------------------------------------------------ not available */

void aclLookupUnavailable(const char *what)
{
    // Keeps the pointers and not copies, so callers must pass strings that live on, such as
    // literals. Sixteen different names fit; a seventeenth is not remembered and would be logged
    // at each call.
    static const char *logged[16];
    static int nlogged = 0;
    for (int i = 0; i < nlogged; i++)
        if (logged[i] == what || strcmp(logged[i], what) == 0)
            return;
    if (nlogged < (int)(sizeof(logged) / sizeof(logged[0])))
        logged[nlogged++] = what;
    debug(28, 1)("aclCheck: %s lookups are not available in this build; treated as failed\n", what);
}

/* ------------------------------------------------------------ checklists */

aclCheck_t *aclChecklistNew(const acl_access *list, request_t *request, const char *ident)
{
    // the record's type stands once set up (a check may come before any
    // ACL line was read); the ACL pools are set up by the parser
    static bool type_ready = false;
    if (!type_ready) {
        aclInitPools();
        type_ready = true;
    }
    aclCheck_t *checklist = (aclCheck_t *)cbdataAllocate(CBDATA_aclCheck_t);
    checklist->access_line = list;
    // Keeps the line's memory readable for the cbdataValid test in aclCheck even if a
    // reconfiguration frees the list while a lookup is running. aclCheck moves this lock from line
    // to line.
    cbdataLock(list);
    // Without a request the addresses stay unset here, and aclCheckStartLookup counts destination
    // lookups as failed instead of starting them. The connection is not set in either case: a
    // caller that stores one must hold a lock on it for the checklist, because aclChecklistFree
    // gives that lock back.
    if (request) {
        checklist->request = requestRetain(request);
        checklist->client_addr = request->client_addr;
        checklist->local_addr = request->my_addr;
        checklist->local_port = request->my_port;
    }
    aclChecklistForgetLookups(checklist);
    if (ident)
        boundedStrCopy(checklist->ident, ident, sizeof(checklist->ident));
    checklist->auth_user_request = nullptr;
    return checklist;
}

// Runs before an answer is delivered and again from aclChecklistFree. Each pointer is nulled once
// released, so the second run finds nothing to do. The lookup states are left alone; a checklist
// that is to ask again needs aclChecklistForgetLookups.
void aclChecklistClearTemporaries(aclCheck_t *checklist)
{
    if (checklist->external_entry) {
        if (aclLookups.externalAclEntryUnlock)
            aclLookups.externalAclEntryUnlock(checklist->external_entry);
        checklist->external_entry = nullptr;
    }
    // aclAuthenticated nulls this pointer when the user is accepted, so a value left here means
    // the exchange did not get that far. The request's own reference and the connection's
    // authentication state then have to go as well.
    if (checklist->auth_user_request) {
        // an authentication was started here and never finished
        if (aclLookups.authenticateRelease)
            aclLookups.authenticateRelease(&checklist->auth_user_request);
        checklist->auth_user_request = nullptr;
        if (checklist->request && aclLookups.requestAuthRelease)
            aclLookups.requestAuthRelease(checklist->request);
        if (checklist->conn && aclLookups.connAuthBroken)
            aclLookups.connAuthBroken(checklist->conn);
    }
    checklist->current_acl = nullptr;
}

// Covers indexes 0 to 30, which are ACL_NONE and the thirty types, since the type number itself is
// the index.
void aclChecklistForgetLookups(aclCheck_t *checklist)
{
    for (int i = 0; i < ACL_ENUM_MAX; i++)
        checklist->state[i] = CHECK_STATE_NONE;
}

void aclChecklistFree(aclCheck_t *checklist)
{
    // first, while the request and connection are still at hand for an
    // unfinished authentication
    aclChecklistClearTemporaries(checklist);
    if (checklist->request) {
        requestRelease(checklist->request);
        checklist->request = nullptr;
    }
    if (checklist->conn) {
        cbdataUnlock(checklist->conn);
        checklist->conn = nullptr;
    }
    // Null when the check ran to its answer, because aclCheck or aclCheckDeny has then given the
    // lock back already.
    if (checklist->access_line) {
        cbdataUnlock(checklist->access_line);
        checklist->access_line = nullptr;
    }
    // aclCheckCallback unlocks and nulls this itself. It is still set only if the checklist is
    // dropped before its answer was delivered.
    if (checklist->callback_data) {
        cbdataUnlock(checklist->callback_data);
        checklist->callback_data = nullptr;
    }
    cbdataFree(checklist);
}

/* ------------------------------------------------------------ evaluation */

int aclMatchAclList(const acl_list *list, aclCheck_t *checklist)
{
    // Both results are globals that the next list resets, so a caller interested in them must read
    // them before another check runs.
    AclBlockedAcl = nullptr;
    // the name of this line's deciding ACL, never one an earlier check left
    AclMatchedName = nullptr;
    // All references must hold. The walk stops at the first that does not, so later ACLs are not
    // evaluated and start no lookups. An empty list matches.
    for (; list; list = list->next) {
        if (!list->_acl) {
            // named an ACL that does not exist: grants nothing
            debug(28, 3)("aclMatchAclList: unknown ACL '%s', returning 0\n", list->missing_name);
            // Returned before op is looked at, so a negated unknown name does not match either.
            return 0;
        }
        // Must be set before the matcher runs: when an external ACL stops the walk undecided,
        // aclCheckStartLookup reads from here which ACL to ask for.
        checklist->current_acl = list->_acl;
        AclMatchedName = list->_acl->name;
        debug(28, 3)("aclMatchAclList: checking %s%s\n", list->op ? "" : "!", list->_acl->name);
        // undecided (-1) never equals the expected 1 or 0
        if (aclMatchAcl(list->_acl, checklist) != list->op) {
            debug(28, 3)("aclMatchAclList: no match, returning 0\n");
            return 0;
        }
    }
    debug(28, 3)("aclMatchAclList: returning 1\n");
    return 1;
}

// Never waits. A matcher may mark a lookup as wanted, but nothing here starts it, so an undecided
// line counts as not matching and the next one is tried.
int aclCheckFast(const acl_access *list, aclCheck_t *checklist)
{
    // An empty list leaves this at 0, so the function returns 1 for it.
    int allow = 0;
    debug(28, 5)("aclCheckFast: list: %p\n", (const void *)list);
    for (const acl_access *A = list; A; A = A->next) {
        allow = A->allow;
        if (aclMatchAclList(A->acl_list, checklist)) {
            aclChecklistClearTemporaries(checklist);
            return allow == 1;
        }
    }
    debug(28, 5)("aclCheckFast: no matches, returning: %d\n", allow == 0);
    aclChecklistClearTemporaries(checklist);
    // With no match the answer is the opposite of the last line's action: a list ending in an
    // unmatched deny line gives 1, one ending in an unmatched allow line gives 0.
    return allow == 0;
}

// Hands the checklist over to the engine. The answer may be delivered and the checklist freed
// before this returns, so the caller must not touch it afterwards. The data must be a cbdata
// record, as it is locked here and tested for validity before the callback.
void aclCheckNonBlocking(aclCheck_t *checklist, PF_ACL_CHECK *callback, void *data)
{
    checklist->callback = callback;
    checklist->callback_data = data;
    cbdataLock(data);
    aclCheck(checklist);
}

// Ends the check on the current line with a denial.
static int aclCheckDeny(aclCheck_t *checklist)
{
    // The lock is returned and the pointer nulled first, because aclCheckCallback ends in
    // aclChecklistFree, which would otherwise unlock the line a second time.
    cbdataUnlock(checklist->access_line);
    checklist->access_line = nullptr;
    aclCheckCallback(checklist, ACL_ANSWER_DENIED);
    return -2;
}

// Starts at most one lookup the last line's matchers asked for. Returns 1
// when the checklist now waits (and must not be touched any more), 0 when
// nothing was wanted, -1 when the lookup could not be had and the line is
// to be evaluated again with the failed-lookup fallbacks, -2 when the
// answer was delivered.
static int aclCheckStartLookup(aclCheck_t *checklist)
{
    int *state = checklist->state;
    request_t *r = checklist->request;
    if (state[ACL_DST_IP] == CHECK_STATE_WANTED) {
        if (!aclLookups.ipcacheLookup || !r) {
            aclLookupUnavailable("destination address");
            // Finished without a result makes the matcher use its fallback. If the state stayed
            // wanted, aclCheck would evaluate the same line forever.
            state[ACL_DST_IP] = CHECK_STATE_FINISHED;
            return -1;
        }
        // Set before the call because the answer may come from within it. The handler then sets
        // the state to finished and may free the checklist, so nothing may be written to it after
        // the call.
        state[ACL_DST_IP] = CHECK_STATE_WAITING;
        aclLookups.ipcacheLookup(r->host, aclLookupDstIPDone, checklist);
        return 1;
    }
    if (state[ACL_DST_ASN] == CHECK_STATE_WANTED) {
        if (!aclLookups.ipcacheLookup || !r) {
            aclLookupUnavailable("destination address");
            state[ACL_DST_ASN] = CHECK_STATE_FINISHED;
            return -1;
        }
        // The same address lookup as for dst, but with its own state and handler, so each of the
        // two types tracks its own progress.
        state[ACL_DST_ASN] = CHECK_STATE_WAITING;
        aclLookups.ipcacheLookup(r->host, aclLookupDstAsnDone, checklist);
        return 1;
    }
    if (state[ACL_SRC_DOMAIN] == CHECK_STATE_WANTED) {
        if (!aclLookups.fqdncacheLookup) {
            aclLookupUnavailable("host name of an address");
            state[ACL_SRC_DOMAIN] = CHECK_STATE_FINISHED;
            return -1;
        }
        state[ACL_SRC_DOMAIN] = CHECK_STATE_WAITING;
        // Needs only the client address, so unlike the destination lookups it also works without a
        // request.
        aclLookups.fqdncacheLookup(checklist->client_addr, aclLookupSrcFQDNDone, checklist);
        return 1;
    }
    if (state[ACL_DST_DOMAIN] == CHECK_STATE_WANTED) {
        if (!r || !dottedQuadAddr(r->host, &checklist->dest_addr) || !aclLookups.fqdncacheLookup) {
            if (!aclLookups.fqdncacheLookup)
                aclLookupUnavailable("host name of an address");
            state[ACL_DST_DOMAIN] = CHECK_STATE_FINISHED;
            return -1;
        }
        state[ACL_DST_DOMAIN] = CHECK_STATE_WAITING;
        aclLookups.fqdncacheLookup(checklist->dest_addr, aclLookupDstFQDNDone, checklist);
        return 1;
    }
    if (state[ACL_PROXY_AUTH] == CHECK_STATE_WANTED) {
        debug(28, 3)("aclCheck: checking password via authenticator\n");
        // Unlike the address lookups this has no fallback evaluation: without an authenticator the
        // check ends in a denial.
        if (!aclLookups.authenticateStart) {
            aclLookupUnavailable("proxy authentication");
            return aclCheckDeny(checklist);
        }
        // aclAuthenticated asks for this lookup with answer -1 and must have left the pending user
        // in the checklist.
        velko_assert(checklist->auth_user_request != nullptr);
        if (aclLookups.authenticateValidateUser)
            velko_assert(aclLookups.authenticateValidateUser(checklist->auth_user_request));
        state[ACL_PROXY_AUTH] = CHECK_STATE_WAITING;
        aclLookups.authenticateStart(checklist->auth_user_request, AclLookupProxyAuthDone, checklist);
        return 1;
    }
    // No lookup can supply missing credentials, so the check ends here with an answer of its own.
    // The line's lock is given back first, as in aclCheckDeny.
    if (state[ACL_PROXY_AUTH] == CHECK_STATE_CHALLENGE) {
        debug(28, 6)("aclCheck: requiring Proxy Auth header.\n");
        cbdataUnlock(checklist->access_line);
        checklist->access_line = nullptr;
        aclCheckCallback(checklist, ACL_ANSWER_AUTH_REQUIRED);
        return -2;
    }
    if (state[ACL_IDENT] == CHECK_STATE_WANTED) {
        debug(28, 3)("aclCheck: Doing ident lookup\n");
        if (checklist->conn && cbdataValid(checklist->conn)) {
            if (!aclLookups.identLookup) {
                aclLookupUnavailable("ident");
                state[ACL_IDENT] = CHECK_STATE_FINISHED;
                // The same text that aclLookupIdentDone stores when no user name came back.
                boundedStrCopy(checklist->ident, "-", sizeof(checklist->ident));
                return -1;
            }
            state[ACL_IDENT] = CHECK_STATE_WAITING;
            aclLookups.identLookup(checklist->conn, aclLookupIdentDone, checklist);
            return 1;
        }
        debug(28, 1)("aclCheck: Can't start ident lookup. No client connection\n");
        // Dropped before the denial, so that the clean-up in aclCheckCallback does not pass a
        // connection that is gone to connAuthBroken.
        cbdataUnlock(checklist->conn);
        checklist->conn = nullptr;
        return aclCheckDeny(checklist);
    }
    if (state[ACL_EXTERNAL] == CHECK_STATE_WANTED) {
        // Still the ACL that stopped the line, since aclMatchAclList returns at the first
        // undecided one. The state is kept per type and not per ACL, so this pointer is what tells
        // several external ACLs apart.
        acl *a = checklist->current_acl;
        velko_assert(a && a->type == ACL_EXTERNAL);
        if (!aclLookups.externalAclLookup) {
            aclLookupUnavailable("external ACL helper");
            return aclCheckDeny(checklist);
        }
        // stays wanted until the callback
        checklist->external_asked = a->data;
        aclLookups.externalAclLookup(checklist, a->data, aclLookupExternalDone, checklist);
        return 1;
    }
    return 0;
}

// Entered at the start of a check and again from each lookup handler. access_line remembers the
// place: the interrupted line is evaluated again from its first ACL, now with the finished lookup.
// The checklist may be freed when this returns.
static void aclCheck(aclCheck_t *checklist)
{
    int allow = 0;
    while (const acl_access *A = checklist->access_line) {
        if (!cbdataValid(A)) {
            // freed by a reconfiguration while we waited
            cbdataUnlock(A);
            checklist->access_line = nullptr;
            aclCheckCallback(checklist, ACL_ANSWER_DENIED);
            return;
        }
        debug(28, 3)("aclCheck: checking '%s'\n", A->line_text);
        allow = A->allow;
        int match = aclMatchAclList(A->acl_list, checklist);
        // Must come before match is looked at: an undecided line also returns 0 and would
        // otherwise be passed over as not matching.
        int started = aclCheckStartLookup(checklist);
        if (started > 0 || started == -2)
            return;  // the lookup may already have answered and freed us
        if (started == -1)
            continue;  // same line again, with the fallback
        if (match) {
            debug(28, 3)("aclCheck: match found, returning %d\n", allow);
            cbdataUnlock(A);
            checklist->access_line = nullptr;
            aclCheckCallback(checklist, allow);
            return;
        }
        // The next line is locked before this one is unlocked, because giving up the last lock may
        // free the record that A->next is read from.
        checklist->access_line = A->next;
        cbdataLock(A->next);
        cbdataUnlock(A);
    }
    // The same rule as in aclCheckFast: if the last line was a deny line and did not match, the
    // answer is allowed, and an empty list is allowed too.
    int answer = allow == 0 ? ACL_ANSWER_ALLOWED : ACL_ANSWER_DENIED;
    debug(28, 3)("aclCheck: NO match found, returning %d\n", answer);
    aclCheckCallback(checklist, answer);
}

// The common end of a non-blocking check. Temporaries go first, then the answer is delivered, then
// the checklist is freed; callers must return without touching it.
static void aclCheckCallback(aclCheck_t *checklist, int answer)
{
    debug(28, 3)("aclCheckCallback: answer=%d\n", answer);
    aclChecklistClearTemporaries(checklist);
    // The owner of the data may have gone away while a lookup ran. The answer is then dropped, but
    // the lock below still has to be returned.
    if (checklist->callback && cbdataValid(checklist->callback_data))
        checklist->callback(answer, checklist->callback_data);
    cbdataUnlock(checklist->callback_data);
    checklist->callback = nullptr;
    // Nulled so that aclChecklistFree does not unlock the data again.
    checklist->callback_data = nullptr;
    aclChecklistFree(checklist);
}

/* ------------------------------------------------------------ lookup callbacks */

static void aclLookupDstIPDone(const ipcache_addrlist *, void *data)
{
    aclCheck_t *checklist = (aclCheck_t *)data;
    // The addresses passed in are not used. Success and failure both just mark the lookup as
    // finished and have the line evaluated again.
    checklist->state[ACL_DST_IP] = CHECK_STATE_FINISHED;
    aclCheck(checklist);
}

static void aclLookupDstAsnDone(const ipcache_addrlist *, void *data)
{
    aclCheck_t *checklist = (aclCheck_t *)data;
    checklist->state[ACL_DST_ASN] = CHECK_STATE_FINISHED;
    aclCheck(checklist);
}

static void aclLookupSrcFQDNDone(const char *, void *data)
{
    aclCheck_t *checklist = (aclCheck_t *)data;
    // A missing name takes the same path as a found one; the argument is ignored.
    checklist->state[ACL_SRC_DOMAIN] = CHECK_STATE_FINISHED;
    aclCheck(checklist);
}

static void aclLookupDstFQDNDone(const char *, void *data)
{
    aclCheck_t *checklist = (aclCheck_t *)data;
    checklist->state[ACL_DST_DOMAIN] = CHECK_STATE_FINISHED;
    aclCheck(checklist);
}

static void aclLookupIdentDone(const char *ident, void *data)
{
    aclCheck_t *checklist = (aclCheck_t *)data;
    // A null or empty answer becomes "-", so the field is not empty after a lookup.
    boundedStrCopy(checklist->ident, ident && *ident ? ident : "-", sizeof(checklist->ident));
    // The client may have closed the connection during the lookup, hence the validity test. The
    // stored name spares later checks on this connection the question.
    if (checklist->conn && cbdataValid(checklist->conn) && aclLookups.connSetIdent)
        aclLookups.connSetIdent(checklist->conn, checklist->ident);
    aclCheck(checklist);
}

static void aclLookupExternalDone(void *data, void *result)
{
    aclCheck_t *checklist = (aclCheck_t *)data;
    // The state was left at wanted when the helper was asked. Without this change
    // aclCheckStartLookup would send the same question again.
    checklist->state[ACL_EXTERNAL] = CHECK_STATE_FINISHED;
    // the answer of an earlier external ACL of this check has done its work
    if (checklist->external_entry && aclLookups.externalAclEntryUnlock)
        aclLookups.externalAclEntryUnlock(checklist->external_entry);
    checklist->external_entry = result;  // locked by the helper module
    aclCheck(checklist);
}

void AclLookupProxyAuthDone(void *data, char *result)
{
    aclCheck_t *checklist = (aclCheck_t *)data;
    checklist->state[ACL_PROXY_AUTH] = CHECK_STATE_FINISHED;
    // The argument must be null; the outcome is read from auth_user_request instead.
    if (result)
        fatalError("AclLookupProxyAuthDone: Old code floating around somewhere.\nMake clean and if that doesn't "
                   "work, report a bug to the velko developers.\n");
    int valid = checklist->auth_user_request && aclLookups.authenticateValidateUser &&
                aclLookups.authenticateValidateUser(checklist->auth_user_request);
    // A vanished connection counts like a failed validation. On success the pending user stays in
    // the checklist, so that aclAuthenticated can carry on with it when the line is evaluated
    // again.
    if (!valid || !checklist->conn) {
        if (checklist->auth_user_request && aclLookups.authenticateRelease)
            aclLookups.authenticateRelease(&checklist->auth_user_request);
        checklist->auth_user_request = nullptr;
        if (checklist->conn && aclLookups.connAuthBroken)
            aclLookups.connAuthBroken(checklist->conn);
    }
    aclCheck(checklist);
}

/* ------------------------------------------------------------ proxy authentication */

int aclAuthenticated(aclCheck_t *checklist)
{
    request_t *r = checklist->request;
    // Undecided, but with no state set, so no lookup starts and the line simply does not match.
    if (!r)
        return -1;
    http_hdr_type header;
    // An ordinary proxy request carries its credentials in Proxy-Authorization. On an accelerated
    // request the client sees an origin server, so internal objects use Authorization, and other
    // accelerated requests cannot authenticate here.
    if (!r->flags.accelerated) {
        header = HDR_PROXY_AUTHORIZATION;
    } else if (r->flags.internal) {
        header = HDR_AUTHORIZATION;
    } else {
        debug(28, 1)("aclAuthenticated: authentication not applicable on accelerated requests.\n");
        return -1;
    }
    if (!aclLookups.authenticateCheckRequest) {
        aclLookupUnavailable("proxy authentication");
        return -1;
    }
    // Gets the address of the checklist's pointer because it may create the pending user or carry
    // on with the one from an earlier round.
    switch (aclLookups.authenticateCheckRequest(&checklist->auth_user_request, header, r, checklist->conn,
                                                checklist->client_addr)) {
    case 1:
        if (checklist->auth_user_request && aclLookups.authenticateRelease)
            aclLookups.authenticateRelease(&checklist->auth_user_request);
        // Only the checklist's reference ends here; aclMatchProxyAuth goes on with the one in the
        // request. Were the pointer kept, aclChecklistClearTemporaries would take the exchange for
        // unfinished and mark the connection as broken.
        checklist->auth_user_request = nullptr;
        return 1;
    case 0:
        debug(28, 4)("aclMatchAcl: returning  0 user authenticated but not authorised.\n");
        return 0;
    case -1:
        debug(28, 4)("aclMatchAcl: returning 0 sending credentials to helper.\n");
        // Acted on only by aclCheckStartLookup in a non-blocking check. In a fast check the -1
        // just means that the line does not match.
        checklist->state[ACL_PROXY_AUTH] = CHECK_STATE_WANTED;
        return -1;
    case -2:
        debug(28, 4)("aclMatchAcl: returning 0 sending authentication challenge.\n");
        checklist->state[ACL_PROXY_AUTH] = CHECK_STATE_CHALLENGE;
        return -1;
    default:
        fatalError("unexpected authenticateAuthenticate reply\n");
    }
}

// Matches the user name against the ACL and remembers the result, 0 as well as 1, with the user. A
// user without a cache is matched afresh each time.
static int aclCacheMatchAcl(acl *a, AclAuthUser *user)
{
    DlinkHead *cache = user->proxy_match_cache;
    for (dlink_node *n = cache ? cache->head : nullptr; n; n = n->next) {
        acl_proxy_auth_match_cache *e = (acl_proxy_auth_match_cache *)n->data;
        // The key is the address of the ACL's data. The cache must be flushed before ACLs are
        // freed, or new data at the same address would be answered with an old result.
        if (e->acl_data == a->data) {
            debug(28, 4)("aclCacheMatchAcl: cache hit on acl '%p'\n", a->data);
            return e->matchrv;
        }
    }
    int r;
    switch (a->type) {
    case ACL_PROXY_AUTH:
        r = aclMatchUser((acl_user_data *)a->data, user->user_name);
        break;
    case ACL_PROXY_AUTH_REGEX:
        r = aclMatchRegex((relist **)&a->data, user->user_name);
        break;
    default:
        fatalError("aclCacheMatchAcl: unknown or unexpected ACL type");
    }
    if (cache) {
        acl_proxy_auth_match_cache *e =
            (acl_proxy_auth_match_cache *)memAllocByType(MEM_ACL_PROXY_AUTH_MATCH);
        e->matchrv = r;
        e->acl_data = a->data;
        dlinkAppend(e, &e->link, cache);
    }
    return r;
}

// Needs a real list head, unlike aclCacheMatchAcl, which accepts null.
void aclCacheMatchFlush(DlinkHead *cache)
{
    while (cache->head) {
        dlink_node *n = cache->head;
        acl_proxy_auth_match_cache *e = (acl_proxy_auth_match_cache *)n->data;
        // The list node is part of the entry, so it has to be unlinked before the entry is freed.
        dlinkUnlink(n, cache);
        memFreeByType(e, MEM_ACL_PROXY_AUTH_MATCH);
    }
}

// To be called only once aclAuthenticated has returned 1: the request is used without a null test
// and must hold an authenticated user.
int aclMatchProxyAuth(acl *a, aclCheck_t *checklist)
{
    request_t *r = checklist->request;
    if (aclLookups.authenticateUserAuthenticated)
        velko_assert(aclLookups.authenticateUserAuthenticated(r->auth_user_request));
    AclAuthUser user{};
    if (!aclLookups.authUserOf || !aclLookups.authUserOf(r, &user)) {
        aclLookupUnavailable("proxy authentication");
        return -1;
    }
    int result = aclCacheMatchAcl(a, &user);
    if (result != 1)
        return result;
    // The block period belongs to the user: it starts at the first match
    // through any ACL; only BLOCK-flagged ACLs turn it into a refusal.
    int blocked = 0;
    if (user.block_served && user.first_block && !*user.block_served) {
        // With a period of 0 exactly one match is blocked: this one is refused and also marks the
        // block as served.
        if (Config.blocking_ttl == 0) {
            *user.block_served = 1;
            blocked = 1;
        } else {
            time_t now = aclTimeNow();
            if (*user.first_block == 0)
                *user.first_block = now;
            // With blocking_ttl 60 and a first match at 1000, the user is blocked up to and
            // including 1060. At 1061 the block is marked as served, and this code does not start
            // it again.
            if (now > *user.first_block + Config.blocking_ttl)
                *user.block_served = 1;
            else
                blocked = 1;
        }
    }
    // The ACL still returns 1 for a blocked user. The refusal travels only through AclBlockedAcl,
    // which the caller has to look at after the match.
    if (blocked && (a->flags & ACL_FLAG_BLOCK))
        AclBlockedAcl = a;
    return 1;
}

int aclMatchUserMaxIP(acl *a, aclCheck_t *checklist)
{
    const acl_user_ip_data *d = (const acl_user_ip_data *)a->data;
    request_t *r = checklist->request;
    if (!aclLookups.authUserIpCount) {
        aclLookupUnavailable("proxy authentication");
        return -1;
    }
    unsigned long n = (unsigned long)aclLookups.authUserIpCount(r);
    // A match means too many addresses: with max 2, a count of 2 gives 0 and a count of 3 gives 1.
    if (n <= d->max)
        return 0;
    // Matching changes the user's address list. Strict mode takes out only the current client, so
    // the addresses already in use keep their places; otherwise the whole list is emptied and
    // counting starts over.
    if (d->flags & 1) {
        if (aclLookups.authUserIpRemove)
            aclLookups.authUserIpRemove(r, checklist->client_addr);
        debug(28, 4)("aclMatchUserMaxIP: Denying access in strict mode\n");
    } else {
        if (aclLookups.authUserIpFlush)
            aclLookups.authUserIpFlush(r);
        debug(28, 4)("aclMatchUserMaxIP: Denying access in non-strict mode - flushing the user ip cache\n");
    }
    return 1;
}
