// Internal URLs: tests that tell the client side which requests this proxy
// answers itself, the URL builders, and the answers forwarding asks for.
#include "http/internal.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/debug.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/errorpage.h"
#include "http/url.h"
#include "platform/velko_build.h"
#include "server/net_db.h"
#include "store/store.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>

static const char digest_refusal[] = "This cache does not suport Cache Digests.\n";

static void internalStoreDigestRefusal(StoreEntry *entry);

// Comparing sizeof - 1 bytes leaves out the literal's terminating NUL, which makes this a prefix
// test: the first 16 characters decide, so "/velko-internal-dynamic/netdb" matches. urlpath must
// not be null.
int internalPathTest(const char *urlpath)
{
    return strncmp(urlpath, INTERNAL_PREFIX, sizeof(INTERNAL_PREFIX) - 1) == 0;
}

int internalStaticPathTest(const char *urlpath)
{
    return strncmp(urlpath, INTERNAL_STATIC_PREFIX, sizeof(INTERNAL_STATIC_PREFIX) - 1) == 0;
}

const char *internalHostname(void)
{
    static char host[VELKO_HOSTNAME_LEN];
    boundedStrCopy(host, getMyHostname(), sizeof(host));
    lowercaseInPlace(host);
    return host;
}

// Both comparisons are case-sensitive. internalHostname() is in lower case, so host must be too in
// order to match it, and an alias matches only in the spelling the configuration gives it.
int internalHostnameIs(const char *host)
{
    if (strcmp(host, internalHostname()) == 0)
        return 1;
    for (const wordlist *w = Config.hostname_aliases; w; w = w->next) {
        if (strcmp(host, w->key) == 0)
            return 1;
    }
    return 0;
}

char *internalPeerUrl(const char *host, unsigned short port, const char *dir, const char *name)
{
    // One buffer serves all calls, set up on the first and only emptied later, so dir and name
    // must not point into an earlier result.
    static MemBuf mb = {nullptr, 0, 0, 0, nullptr};
    velko_assert(host && name);
    char lc_host[VELKO_HOSTNAME_LEN];
    boundedStrCopy(lc_host, host, sizeof(lc_host));
    // a name without a dot gets the local domain, within the same limit
    if (Config.append_domain && strchr(lc_host, '.') == nullptr)
        strncat(lc_host, Config.append_domain, sizeof(lc_host) - strlen(lc_host) - 1);
    lowercaseInPlace(lc_host);
    if (memBufIsNull(&mb))
        memBufDefInit(&mb);
    else
        memBufReset(&mb);
    memBufPrintf(&mb, "http://%s", lc_host);
    if (port && port != urlDefaultPortFor(PROTO_HTTP))
        memBufPrintf(&mb, ":%d", (int)port);
    if (dir)
        memBufPrintf(&mb, "%s", dir);
    memBufPrintf(&mb, "%s", name);
    return mb.buf;
}

char *internalLocalUrl(const char *dir, const char *name)
{
    return internalPeerUrl(internalHostname(), (unsigned short)configuredHttpPort(), dir, name);
}

static void internalStoreDigestRefusal(StoreEntry *entry)
{
    HttpReply *reply = entry->mem_obj->reply;
    http_version_t ver = {1, 0};
    const int len = (int)sizeof(digest_refusal) - 1;
    httpReplyFillHeaders(reply, ver, HTTP_NOT_FOUND, "Not Found", "text/plain", len, velko_curtime, -1);
    httpReplyStoreAppend(reply, entry);
    // Only the header has been appended at this point, so inmem_hi equals its size; read after the
    // body, it would count the text as well.
    reply->hdr_sz = entry->mem_obj->inmem_hi;
    storeAppend(entry, digest_refusal, len);
    storeComplete(entry);
}

void internalStart(request_t *request, StoreEntry *entry)
{
    // A request without a path becomes "", which strcmp and the %s below can take, and ends in the
    // unknown branch.
    const char *upath = request->urlpath.buf ? request->urlpath.buf : "";
    debug(76, 3)("internalStart: %s requesting '%s'\n", inet_ntoa(request->client_addr), upath);
    if (strcmp(upath, "/velko-internal-dynamic/netdb") == 0) {
        netdbBinaryExchange(entry);
    } else if (strcmp(upath, "/velko-internal-periodic/store_digest") == 0) {
        internalStoreDigestRefusal(entry);
    } else {
        // Static paths have no case above, so one that gets here is answered with the 404 page
        // like an unknown path.
        debugDumpObject(76, 1, "internalStart: unknown request:\n", request,
                        [](const void *object, Packer *p) { requestPackTo((const request_t *)object, p); });
        ErrorState *err = errorStateCreate(ERR_INVALID_REQ, HTTP_NOT_FOUND);
        // The error state takes a reference of its own, separate from the caller's.
        err->request = requestRetain(request);
        errorStoreAppend(entry, err);
    }
}
