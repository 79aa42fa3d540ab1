// The cache manager: parses cache_object://host/action[@password], checks
// the cachemgr_passwd rules and lets the registered action write its
// plain-text page into the request's store entry.
#include "http/cache_manager.h"

#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/errorpage.h"
#include "http/url.h"
#include "store/store.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>

// Answers a request for a management page in one pass. objectcacheStart turns the URL into a
// heap-allocated CacheMgrRequest, lays the Basic credentials of the header over it, checks the
// password, writes the reply headers and calls the handler found in ActionTable. Modules must have
// registered their actions before a request names them. The password rules are the list in
// Config.cachemgr_passwd, built by the parser functions at the end and searched afresh on each
// check. They are consulted twice: while parsing the URL, to refuse disabled and hidden actions,
// and again to compare the password.
static const char *cachemgrPasswdGet(const CacheMgrPassword *list, const char *action);
static void cachemgrMenu(StoreEntry *sentry);
static void cachemgrShutdown(StoreEntry *sentry);
static void cachemgrOfflineToggle(StoreEntry *sentry);
static int cachemgrPasswordListed(const CacheMgrPassword *head, const char *action);
static const char *cachemgrLogUrl(const StoreEntry *entry);

// Entries are appended and nothing here removes one, so the pointers that the lookups hand out
// stay valid while the process runs.
static CacheMgrAction *ActionTable = nullptr;

// ---------------------------------------------------------------------------
// The registry

void cachemgrRegister(const char *action, const char *desc, OBJH *handler, int pw_req, int atomic)
{
    // The first registration of a name wins: a second one leaves the handler, the flags and the
    // menu position as they were.
    if (cachemgrFindAction(action)) {
        debug(16, 3)("cachemgrRegister: Duplicate '%s'\n", action);
        return;
    }
    CacheMgrAction *a = (CacheMgrAction *)xcalloc(1, sizeof(*a));
    a->action = xstrdup(action);
    a->desc = xstrdup(desc);
    a->handler = handler;
    // The flag is one bit wide, so a nonzero argument is first reduced to 1; storing 2 directly
    // would keep just its low bit, 0, and drop the password requirement.
    a->flags.pw_req = pw_req ? 1 : 0;
    a->flags.atomic = atomic ? 1 : 0;
    // Walks to the terminating null pointer and hangs the entry there, which gives the menu its
    // registration order. The zeroed allocation already ends the list.
    CacheMgrAction **tail = &ActionTable;
    while (*tail)
        tail = &(*tail)->next;
    *tail = a;
    debug(16, 3)("cachemgrRegister: registered %s\n", action);
}

// Must run before the first request: cachemgrParseUrl falls back to "menu" without looking it up,
// and cachemgrCheckPassword asserts that the action exists.
void cachemgrRegisterBuiltins(void)
{
    cachemgrRegister("menu", "This Cachemanager Menu", cachemgrMenu, 0, 1);
    cachemgrRegister("shutdown", "Shut Down the Velko Process", cachemgrShutdown, 1, 1);
    cachemgrRegister("offline_toggle", "Toggle offline_mode setting", cachemgrOfflineToggle, 1, 1);
}

const CacheMgrAction *cachemgrActions(void)
{
    return ActionTable;
}

const CacheMgrAction *cachemgrFindAction(const char *action)
{
    for (const CacheMgrAction *a = ActionTable; a; a = a->next) {
        if (strcmp(a->action, action) == 0)
            return a;
    }
    return nullptr;
}

// The first cachemgr_passwd line, in file order, that names the action or
// "all".
static const char *cachemgrPasswdGet(const CacheMgrPassword *list, const char *action)
{
    // Order decides, not how exact the match is. With a line "secret all" followed by "none menu",
    // the menu still needs "secret", because the search stops at "all".
    for (; list; list = list->next) {
        for (const wordlist *w = list->actions; w; w = w->next) {
            if (strcmp(w->key, action) == 0 || strcmp(w->key, "all") == 0)
                return list->passwd;
        }
    }
    return nullptr;
}

// Gives the same verdict as cachemgrCheckPassword but in words, before a password is known. Keep
// the two in step: both treat "disable" and "none" as keywords, and both fall back to pw_req when
// no rule matches.
const char *cachemgrActionProtection(const CacheMgrAction *at)
{
    velko_assert(at);
    const char *pwd = cachemgrPasswdGet(Config.cachemgr_passwd, at->action);
    if (!pwd)
        return at->flags.pw_req ? "hidden" : "public";
    if (strcmp(pwd, "disable") == 0)
        return "disabled";
    if (strcmp(pwd, "none") == 0)
        return "public";
    return "protected";
}

// ---------------------------------------------------------------------------
// One request

CacheMgrRequest *cachemgrParseUrl(const char *url)
{
    // Static scratch buffers make this function non-reentrant; the returned request carries its
    // own copies, so a later call does not disturb it.
    static char host[MAX_URL];
    static char request[MAX_URL];
    static char password[MAX_URL];
    host[0] = request[0] = password[0] = '\0';
    // the widths keep every part inside its buffer whatever the URL holds
    int t = sscanf(url, "cache_object://%4095[^/]/%4095[^@]@%4095s", host, request, password);
    if (t < 2 || request[0] == '\0') {
        // The default action skips the protection test below, but objectcacheStart still runs the
        // password check on it, so a rule for "menu" or "all" applies.
        boundedStrCopy(request, "menu", sizeof(request));
        t = 2;
    } else {
        const CacheMgrAction *a = cachemgrFindAction(request);
        if (a == nullptr) {
            debug(16, 1)("cachemgrParseUrl: action '%s' not found\n", request);
            return nullptr;
        }
        const char *prot = cachemgrActionProtection(a);
        // Refused actions return null just like unknown ones, so the client gets the same
        // not-found answer for both and the reason goes to the debug log.
        if (strcmp(prot, "disabled") == 0 || strcmp(prot, "hidden") == 0) {
            debug(16, 1)("cachemgrParseUrl: action '%s' is %s\n", request, prot);
            return nullptr;
        }
    }
    CacheMgrRequest *mgr = (CacheMgrRequest *)xcalloc(1, sizeof(*mgr));
    mgr->action = xstrdup(request);
    if (t == 3)
        mgr->passwd = xstrdup(password);
    return mgr;
}

// Credentials from the Authorization header replace a password taken from the URL. When the header
// is missing or has no colon, the request is left untouched and the URL password still counts.
void cachemgrParseHeaders(CacheMgrRequest *mgr, const request_t *request)
{
    velko_assert(mgr && request);
    const char *basic_cookie = httpHeaderDecodedCredentials(&request->header, HDR_AUTHORIZATION, "Basic");
    if (!basic_cookie)
        return;
    // Splits at the first colon, so a password may contain colons itself: "bob:a:b" yields the
    // password "a:b".
    const char *passwd_del = strchr(basic_cookie, ':');
    if (!passwd_del) {
        // the cookie may be nothing but a password: it never goes to the log
        debug(16, 1)("cachemgrParseHeaders: unknown basic_cookie format '%s'\n", "***");
        return;
    }
    xfree(mgr->user_name);
    mgr->user_name = xstrdupN(basic_cookie, (size_t)(passwd_del - basic_cookie) + 1);
    xfree(mgr->passwd);
    mgr->passwd = xstrdup(passwd_del + 1);
    debug(16, 9)("cachemgrParseHeaders: got user: %s\n", mgr->user_name);
}

// Returns 0 to allow and nonzero to refuse. The action must be registered, as it is when the
// request comes from cachemgrParseUrl.
int cachemgrCheckPassword(const CacheMgrRequest *mgr)
{
    const CacheMgrAction *a = cachemgrFindAction(mgr->action);
    velko_assert(a != nullptr);
    const char *pwd = cachemgrPasswdGet(Config.cachemgr_passwd, mgr->action);
    // No rule names the action, so its registration decides: pw_req refuses it whatever password
    // was sent, and otherwise it is open to everyone.
    if (pwd == nullptr)
        return a->flags.pw_req;
    if (strcmp(pwd, "disable") == 0)
        return 1;
    if (strcmp(pwd, "none") == 0)
        return 0;
    if (!mgr->passwd)
        return 1;
    // The sign of a mismatch has no meaning; callers may test for zero and nothing else.
    return strcmp(pwd, mgr->passwd);
}

void cachemgrStateFree(CacheMgrRequest *mgr)
{
    xfree(mgr->action);
    xfree(mgr->user_name);
    xfree(mgr->passwd);
    xfree(mgr);
}

// The URL as the logs may show it: the password after "@" is masked.
static const char *cachemgrLogUrl(const StoreEntry *entry)
{
    // The result can point into the entry's memory object, so whoever keeps it must copy it, as
    // the error path of objectcacheStart does.
    const MemObject *mem = entry->mem_obj;
    return mem && mem->log_url ? mem->log_url : "[unknown_url]";
}

// The entry is finished on each refusal. On success it is finished here for atomic actions, while
// other handlers have to complete it themselves.
void objectcacheStart(int fd, request_t *request, StoreEntry *entry)
{
    (void)fd;
    debug(16, 3)("objectcacheStart: '%s'\n", cachemgrLogUrl(entry));
    CacheMgrRequest *mgr = cachemgrParseUrl(storeEntryUrl(entry));
    if (mgr == nullptr) {
        ErrorState *err = errorStateCreate(ERR_INVALID_URL, HTTP_NOT_FOUND);
        // The error page gets the log form of the URL, so a password in the address is not echoed
        // back.
        err->url = xstrdup(cachemgrLogUrl(entry));
        err->request = requestRetain(request);
        errorStoreAppend(entry, err);
        storeExpireNow(entry);
        return;
    }
    mgr->entry = entry;
    // Holds the entry while headers and page are written; both ways out below release this lock
    // and free mgr.
    storeLockObject(entry);
    storeExpireNow(entry);
    const char *client = inet_ntoa(request->client_addr);
    debug(16, 5)("CACHEMGR: %s requesting '%s'\n", client, mgr->action);
    cachemgrParseHeaders(mgr, request);

    if (cachemgrCheckPassword(mgr) != 0) {
        if (mgr->passwd)
            debug(16, 1)("CACHEMGR: %s@%s: incorrect password for '%s'\n",
                         mgr->user_name ? mgr->user_name : "<unknown>", client, mgr->action);
        else
            debug(16, 1)("CACHEMGR: %s@%s: password needed for '%s'\n",
                         mgr->user_name ? mgr->user_name : "<unknown>", client, mgr->action);
        ErrorState *err = errorStateCreate(ERR_CACHE_MGR_ACCESS_DENIED, HTTP_UNAUTHORIZED);
        err->request = requestRetain(request);
        HttpReply *rep = errorMakeReply(err);
        errorStateRelease(err);
        // The challenge has to be added before the reply is appended, since appending writes the
        // headers into the entry. The action name serves as the realm.
        httpHeaderAddRealmChallenge(&rep->header, "Basic", mgr->action);
        httpReplyStoreAppend(rep, entry);
        // inmem_hi now covers headers and body together, so subtracting the body leaves the header
        // size: 600 bytes stored with a 400-byte body give 200. This must be read before rep is
        // handed over below.
        rep->hdr_sz = entry->mem_obj->inmem_hi - rep->body.mb.size;
        httpReplyTakeOver(entry->mem_obj->reply, rep);
        storeExpireNow(entry);
        storeComplete(entry);
        storeUnlockObject(entry);
        cachemgrStateFree(mgr);
        return;
    }

    debug(16, 1)("CACHEMGR: %s@%s requesting '%s'\n", mgr->user_name ? mgr->user_name : "<unknown>",
                 client, mgr->action);
    const CacheMgrAction *a = cachemgrFindAction(mgr->action);
    velko_assert(a != nullptr);
    // An atomic handler writes its page before returning, so its many small appends can be
    // buffered and the entry completed right after the call.
    if (a->flags.atomic)
        storeBeginBuffering(entry);
    HttpReply *rep = entry->mem_obj->reply;
    // The entry's reply must still be blank, because it is filled in place here.
    velko_assert(0 == rep->sline.status);
    http_version_t ver = {1, 0};
    // The length is given as -1 because the handler has not yet produced the page.
    httpReplyFillHeaders(rep, ver, HTTP_OK, nullptr, "text/plain", -1, velko_curtime, velko_curtime);
    httpReplyStoreAppend(rep, entry);
    // Nothing but the headers is stored so far, so the end offset is the header size; taking it
    // after the handler ran would count the body too.
    rep->hdr_sz = entry->mem_obj->inmem_hi;
    a->handler(entry);
    if (a->flags.atomic) {
        storeEndBuffering(entry);
        storeComplete(entry);
    }
    cachemgrStateFree(mgr);
    // A handler that goes on writing after it returned can't rely on this lock and needs one of
    // its own.
    storeUnlockObject(entry);
}

// ---------------------------------------------------------------------------
// Built-in actions

static void cachemgrMenu(StoreEntry *sentry)
{
    // Lists disabled and hidden actions too, with that state in the last column.
    for (const CacheMgrAction *a = ActionTable; a; a = a->next)
        storeAppendFormat(sentry, " %-22s\t%s\t%s\n", a->action, a->desc, cachemgrActionProtection(a));
}

// Sets a flag and returns, so objectcacheStart still completes the entry, with an empty body.
static void cachemgrShutdown(StoreEntry *sentry)
{
    (void)sentry;
    debug(16, 0)("Shutdown by command.\n");
    // as the terminate signal does: a graceful shutdown, and a second
    // signal ends the process at once
    debug(1, 0)("shut_down, sig=%d\n", 0);
    do_shutdown = 1;
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

static void cachemgrOfflineToggle(StoreEntry *sentry)
{
    // Changes the running configuration alone, and a second request switches it back.
    Config.offline_mode = !Config.offline_mode;
    const char *state = Config.offline_mode ? "ON" : "OFF";
    debug(16, 0)("offline_mode now %s.\n", state);
    storeAppendFormat(sentry, "offline_mode is now %s\n", state);
}

// ---------------------------------------------------------------------------
// The cachemgr_passwd value type

// Whether an earlier cachemgr_passwd line already names the action.
static int cachemgrPasswordListed(const CacheMgrPassword *head, const char *action)
{
    for (; head; head = head->next) {
        for (const wordlist *w = head->actions; w; w = w->next) {
            if (strcmp(w->key, action) == 0)
                return 1;
        }
    }
    return 0;
}

// Reads the password first and takes the remaining words as actions. The new record takes over
// both allocations, which free_manager_password later releases.
void parse_manager_password(CacheMgrPassword **head)
{
    char *passwd = nullptr;
    wordlist *actions = nullptr;
    parse_string(&passwd);
    parse_wordlist(&actions);
    // A repeated action is reported but still stored; the earlier line keeps deciding, as
    // cachemgrPasswdGet stops at the first match. The test runs before the new line is linked, so
    // a line is not compared with itself.
    for (const wordlist *w = actions; w; w = w->next) {
        if (cachemgrPasswordListed(*head, w->key))
            debug(0, 0)("WARNING: action '%s' (line %d) already has a password\n", w->key, config_lineno);
    }
    CacheMgrPassword **tail = head;
    while (*tail)
        tail = &(*tail)->next;
    CacheMgrPassword *p = (CacheMgrPassword *)xcalloc(1, sizeof(*p));
    p->passwd = passwd;
    p->actions = actions;
    *tail = p;
}

void dump_manager_password(StoreEntry *entry, const char *name, CacheMgrPassword *head)
{
    for (; head; head = head->next) {
        // "none" and "disable" are keywords rather than secrets and are printed as they are; other
        // passwords are masked.
        if (strcmp(head->passwd, "none") == 0 || strcmp(head->passwd, "disable") == 0)
            configDumpPrintf(entry, "%s %s", name, head->passwd);
        else
            configDumpPrintf(entry, "%s XXXXXXXXXX", name);
        for (const wordlist *w = head->actions; w; w = w->next)
            configDumpPrintf(entry, " %s", w->key);
        configDumpPrintf(entry, "\n");
    }
}

// Moves the head on before freeing each record, so the caller's pointer ends up null and the list
// can be parsed anew.
void free_manager_password(CacheMgrPassword **head)
{
    while (*head) {
        CacheMgrPassword *p = *head;
        *head = p->next;
        xfree(p->passwd);
        wordlistFree(&p->actions);
        xfree(p);
    }
}
