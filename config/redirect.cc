/*
 * Offers request URLs to a pool of external helper processes and hands the first word of each
 * answer to a callback. redirectStart builds the request line, keeps the handler and its locked
 * data in a state record and submits the line; redirectHandleRead later trims the reply, calls the
 * handler if its data is still valid, and frees the record. When the request is bypassed or its
 * line is too long, the handler gets null straight away. redirectSetup has to come before any
 * submission, as it creates the pool and registers the record's cbdata type.
 */
#include "config/redirect.h"
#include "config/authenticate.h"
#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/helper.h"
#include "core/util.h"
#include "http/HttpRequest.h"
#include "http/cache_manager.h"
#include "http/client_side.h"
#include "http/url.h"
#include "server/fqdncache.h"
#include "server/later_modules.h"
#include "store/store.h"

#include <cstdio>
#include <cstring>

// The line a helper reads; the user field is kept short enough that the
// line end always fits.
#define REDIRECT_LINE_MAX 8192
#define REDIRECT_USER_MAX 255

// One request waiting for its answer: filled in by redirectStart, released at the end of
// redirectHandleRead.
struct redirectStateData {
    void *data;  // the client request's callback data (locked)
    char *orig_url;
    struct in_addr client_addr;
    const char *client_ident;
    const char *method_s;
    RH *handler;
};

static void redirectHandleRead(void *data, char *reply);
static void redirectStateFree(redirectStateData *r);
static void redirectStats(StoreEntry *sentry);
static char *redirectEscapeBlanks(const char *url);
static void redirectBoundedField(const char *text, char *out, size_t size);

helper *redirectors = nullptr;
static int CBDATA_redirectStateData = 0;
// Counts only requests let through because of a waiting queue, not those whose line was too long.
static int n_bypassed = 0;
static int redirect_registered = 0;

// Blanks and line ends inside a URL would split the helper's line.
static char *redirectEscapeBlanks(const char *url)
{
    // The first pass measures: "a b" needs 5 characters, as its blank becomes %20, and the
    // terminator comes on top.
    size_t n = 0;
    for (const char *p = url; *p; p++)
        n += (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ? 3 : 1;
    char *out = (char *)xmalloc(n + 1);
    char *o = out;
    for (const char *p = url; *p; p++) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            // The size of 4 covers the three characters and snprintf's terminator, which the next
            // character then overwrites. The caller releases the result with xfree.
            snprintf(o, 4, "%%%02X", (unsigned char)*p);
            o += 3;
        } else {
            *o++ = *p;
        }
    }
    *o = '\0';
    return out;
}

// The URL-escaped text, "-" when empty, cut to size - 1 characters at
// a whole escape.
static void redirectBoundedField(const char *text, char *out, size_t size)
{
    const char *escaped = (text && *text) ? urlEscapeUnsafe(text) : "-";
    size_t len = strlen(escaped);
    if (len > size - 1) {
        // With size 256 the cut falls at 255; if the text there ends in "%2", the '%' is found at
        // back 2 and 253 characters remain.
        len = size - 1;
        // no half escape at the cut
        for (size_t back = 1; back <= 2 && back <= len; back++)
            if (escaped[len - back] == '%')
                len -= back;
    }
    memcpy(out, escaped, len);
    out[len] = '\0';
}

int redirectRequestLine(const clientHttpRequest *http, char *buf, int size)
{
    const ConnStateData *conn = http->conn;
    const request_t *request = http->request;
    const char *user = nullptr;
    if (request->auth_user_request)
        user = authenticateRequestUserName(request->auth_user_request);
    // An authenticated name wins; the connection's ident name is used only when that one is
    // missing or empty, and with neither the field becomes "-".
    if ((!user || !*user) && conn && conn->rfc931[0])
        user = conn->rfc931;
    const struct in_addr addr = conn ? conn->log_addr : request->client_addr;
    // the FQDN cache's entry, without starting a lookup
    const char *fqdn = fqdncacheGetCachedName(addr, 0);
    // Escaping can turn one byte into three characters, hence three times the name length.
    char host[VELKO_HOSTNAME_LEN * 3 + 1];
    redirectBoundedField(fqdn, host, sizeof(host));
    char user_field[REDIRECT_USER_MAX + 1];
    redirectBoundedField(user, user_field, sizeof(user_field));
    char *url = redirectEscapeBlanks(http->uri);
    const int n = snprintf(buf, (size_t)size, "%s %s/%s %s %s\n", url, dottedQuadText(addr), host,
                           user_field, urlMethodName(request->method));
    xfree(url);
    // snprintf returns the length it wanted without the terminator, so n equal to size already
    // means that the line end was cut off.
    return n < size ? n : -1;
}

// The handler may run before this function returns, so the caller must have its own state ready
// for that.
void redirectStart(clientHttpRequest *http, RH *handler, void *data)
{
    velko_assert(http);
    velko_assert(handler);
    debug(61, 5)("redirectStart: '%s'\n", http->uri);
    if (Config.redirector_bypass && redirectors && redirectors->stats.queue_size) {
        // every redirector is busy: the request goes on unchanged
        n_bypassed++;
        handler(data, nullptr);
        return;
    }
    char buf[REDIRECT_LINE_MAX];
    if (redirectRequestLine(http, buf, sizeof(buf)) < 0) {
        debug(61, 1)("redirectStart: the request line for '%.200s' is longer than %d bytes: not redirected\n",
                     http->uri, REDIRECT_LINE_MAX - 1);
        handler(data, nullptr);
        return;
    }
    redirectStateData *r = (redirectStateData *)cbdataAllocate(CBDATA_redirectStateData);
    r->orig_url = xstrdup(http->uri);
    r->client_addr = http->conn ? http->conn->log_addr : http->request->client_addr;
    r->method_s = urlMethodName(http->request->method);
    r->handler = handler;
    r->data = data;
    // The request may be given up while the helper works; the lock keeps the callback data around
    // so that redirectHandleRead can still ask whether it is valid.
    cbdataLock(r->data);
    // From here on the record belongs to redirectHandleRead.
    helperSubmit(redirectors, buf, redirectHandleRead, r);
}

static void redirectHandleRead(void *data, char *reply)
{
    redirectStateData *r = (redirectStateData *)data;
    debug(61, 5)("redirectHandleRead: {%s}\n", reply ? reply : "<NULL>");
    if (reply) {
        // Cuts the reply in place: "new-url more words" becomes "new-url". A reply that is empty
        // or starts with a blank leaves nothing and counts as no change.
        char *t = strchr(reply, ' ');
        if (t)
            *t = '\0';
        if (*reply == '\0')
            reply = nullptr;
    }
    // With invalid data there is nobody to answer, but the record and its lock must still be
    // released.
    if (cbdataValid(r->data))
        r->handler(r->data, reply);
    redirectStateFree(r);
}

static void redirectStateFree(redirectStateData *r)
{
    cbdataUnlock(r->data);
    xfree(r->orig_url);
    cbdataFree(r);
}

static void redirectStats(StoreEntry *sentry)
{
    storeAppendFormat(sentry, "Redirector Statistics:\n");
    helperReport(sentry, redirectors);
    if (Config.redirector_bypass)
        storeAppendFormat(sentry, "\nNumber of requests bypassed because all redirectors were busy: %d\n",
                          n_bypassed);
}

// May run again after a reconfiguration: an existing pool is kept and takes the new settings
// before its servers are opened, while the registrations happen only once.
void redirectSetup(void)
{
    if (!Config.redirect_program)
        return;
    if (redirectors == nullptr)
        redirectors = helperNew("redirector");
    redirectors->cmdline = Config.redirect_program;
    redirectors->n_to_start = Config.redirect_children;
    redirectors->ipc_type = IPC_PIPE;
    helperOpenServers(redirectors);
    if (!redirect_registered) {
        cachemgrRegister("redirector", "URL Redirector Stats", redirectStats, 0, 1);
        CBDATA_redirectStateData = cbdataRegisterType(CBDATA_redirectStateData, "redirectStateData",
                                                      sizeof(redirectStateData), nullptr);
        redirect_registered = 1;
    }
}

void redirectClose(void)
{
    if (!redirectors)
        return;
    helperShutdown(redirectors);
    // Outside a shutdown the pool object outlives its servers, so that the next redirectSetup can
    // reuse it.
    if (!shutting_down)
        return;
    helperDispose(redirectors);
    redirectors = nullptr;
}
