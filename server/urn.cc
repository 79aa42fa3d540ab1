// URN resolution: the resolver's list of URLs is fetched through our own
// forwarding and store, read from its first 4096 bytes, and the client is
// answered with a menu of them and a redirect to the nearest.
#include "server/urn.h"

#include "core/MemBuf.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/errorpage.h"
#include "http/mime.h"
#include "platform/velko_build.h"
#include "server/forward.h"
#include "server/net_db.h"
#include "store/store.h"
#include "store/store_client.h"
#include "velko_version.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

// Answers a client's entry from a list that has to be fetched first. urnStart finds the resolver's
// entry in the store or starts a fetch for it, and urnHandleReply is called back as bytes arrive
// until it has enough to go on. The list then becomes an array of url_entry, from which the
// nearest is picked before the array is sorted for the menu. One UrnState holds the locks,
// references and store client through all of this; each ending, good or bad, passes through
// urnStateRelease once.
#define URN_DEBUG 52

static void urnHandleReply(void *data, char *buf, ssize_t size);
static void urnStateRelease(UrnState *urnState);

static int CBDATA_UrnState = 0;

// The result lies in a static buffer that the next call overwrites. For "menu.foo:1" the prefix is
// dropped, force_menu becomes 1, the host is "foo" and the query ends in "urn:foo:1".
const char *urnResolverUrl(const char *urn_path, int *force_menu)
{
    static char buf[MAX_URL];
    const char *t = urn_path;
    *force_menu = 0;
    if (strncasecmp(t, "menu.", 5) == 0) {
        *force_menu = 1;
        t += 5;
    }
    // Without a colon strcspn gives the whole length, so the full path then serves as the host
    // too.
    const size_t nslen = strcspn(t, ":");
    const int n = snprintf(buf, sizeof(buf), "http://%.*s/uri-res/N2L?urn:%s", (int)nslen, t, t);
    // a cut URL would ask the resolver about another name
    return n >= 0 && (size_t)n < sizeof(buf) ? buf : nullptr;
}

// Cuts in a fixed order: what follows the scheme, say "u:p@h:80/x", becomes "u:p@h:80", then
// "h:80", then "h". Cutting the path first keeps an "@" in it from passing for a login, and
// cutting the port last keeps a login's colon from ending the host early. The next call overwrites
// the result.
const char *urnHostOf(const char *url)
{
    static char host[VELKO_HOSTNAME_LEN];
    const char *p = strchr(url, ':');
    if (p == nullptr)
        return nullptr;
    p++;
    while (*p == '/')
        p++;
    boundedStrCopy(host, p, sizeof(host));
    host[strcspn(host, "/")] = '\0';
    // a login goes before the port: "user:password@host:port"
    char *at = strrchr(host, '@');
    if (at)
        memmove(host, at + 1, strlen(at + 1) + 1);
    host[strcspn(host, ":")] = '\0';
    return host[0] ? host : nullptr;
}

// Works on a copy, since strtok_r writes into its text; it also skips blank lines. The array has
// one zeroed record more than it may fill, so the null url that ends it is there even for an empty
// body.
url_entry *urnParseReply(const char *inbuf, method_t method)
{
    debug(URN_DEBUG, 3)("urnParseReply\n");
    char *text = xstrdup(inbuf);
    int n = 32;
    int i = 0;
    url_entry *list = (url_entry *)xcalloc((size_t)n + 1, sizeof(url_entry));
    char *cursor = nullptr;
    for (char *token = strtok_r(text, "\r\n", &cursor); token; token = strtok_r(nullptr, "\r\n", &cursor)) {
        debug(URN_DEBUG, 3)("urnParseReply: got '%s'\n", token);
        if (i == n) {
            const int old = n;
            n <<= 2;
            list = (url_entry *)xrealloc(list, ((size_t)n + 1) * sizeof(url_entry));
            // realloc leaves the new part unset. Growing from 32 to 128 allocates 129 records and
            // clears 97 of them, 32 to 128, the end mark included.
            memset(list + old, 0, ((size_t)(n - old) + 1) * sizeof(url_entry));
        }
        const char *host = urnHostOf(token);
        if (host == nullptr)
            continue;
        int rtt = netdbHostRtt(host);
        // Zero means not measured. The ping is for the benefit of later requests: this record
        // keeps its 0 and is listed as unknown.
        if (rtt == 0) {
            debug(URN_DEBUG, 3)("urnParseReply: Pinging %s\n", host);
            netdbPingSite(host);
        }
        list[i].url = xstrdup(token);
        list[i].host = xstrdup(host);
        list[i].rtt = rtt;
        list[i].cached = storeGetPublicByUrl(token, method) != nullptr;
        i++;
    }
    debug(URN_DEBUG, 3)("urnParseReply: Found %d URLs\n", i);
    xfree(text);
    return list;
}

void urnFreeList(url_entry *urls)
{
    if (urls == nullptr)
        return;
    for (url_entry *u = urls; u->url; u++) {
        xfree(u->url);
        xfree(u->host);
    }
    xfree(urls);
}

// A lone URL is returned even when unmeasured, as there is nothing to compare it with. Among
// several, unmeasured ones are passed over, so times of 0, 40 and 25 give the third, and all zeros
// give null. The result points into the array and is good only until that is sorted or freed.
url_entry *urnFindMinRtt(url_entry *urls, method_t method, int *rtt_ret)
{
    (void)method;
    debug(URN_DEBUG, 3)("urnFindMinRtt\n");
    int urlcnt = 0;
    for (url_entry *u = urls; u->url; u++)
        urlcnt++;
    debug(URN_DEBUG, 3)("urnFindMinRtt: Counted %d URLs\n", urlcnt);
    if (urlcnt == 1) {
        debug(URN_DEBUG, 3)("urnFindMinRtt: Only one URL - return it!\n");
        if (rtt_ret)
            *rtt_ret = urls[0].rtt;
        return urls;
    }
    url_entry *min_u = nullptr;
    int min_rtt = 0;
    for (url_entry *u = urls; u->url; u++) {
        debug(URN_DEBUG, 3)("urnFindMinRtt: %s rtt=%d\n", u->host, u->rtt);
        if (u->rtt == 0)
            continue;
        // of equal times the later one wins
        if (min_u == nullptr || u->rtt <= min_rtt) {
            min_u = u;
            min_rtt = u->rtt;
        }
    }
    if (rtt_ret)
        *rtt_ret = min_rtt;
    debug(URN_DEBUG, 1)("urnFindMinRtt: Returning '%s' RTT %d\n", min_u ? min_u->url : "NONE", min_rtt);
    return min_u;
}

// Zero sorts as the slowest, not the fastest: 0, 30, 10 becomes 10, 30, 0.
static int urnCompareRtt(const void *a, const void *b)
{
    const url_entry *u1 = (const url_entry *)a;
    const url_entry *u2 = (const url_entry *)b;
    if (u1->rtt == u2->rtt)
        return 0;
    if (u1->rtt == 0)
        return 1;
    if (u2->rtt == 0)
        return -1;
    return u1->rtt < u2->rtt ? -1 : 1;
}

// Records move in place, so a pointer taken earlier may then show another URL. The end mark is not
// counted and stays last.
void urnSortByRtt(url_entry *urls)
{
    size_t n = 0;
    while (urls[n].url)
        n++;
    qsort(urls, n, sizeof(url_entry), urnCompareRtt);
}

/* ------------------------------------------------------------ resolution */

void urnStart(request_t *request, StoreEntry *entry)
{
    debug(URN_DEBUG, 3)("urnStart: '%s'\n", storeEntryUrl(entry));
    CBDATA_UrnState = cbdataRegisterType(CBDATA_UrnState, "UrnState", sizeof(UrnState), nullptr);
    UrnState *urnState = (UrnState *)cbdataAllocate(CBDATA_UrnState);
    urnState->request = requestRetain(request);
    storeLockObject(entry);
    urnState->entry = entry;
    int force_menu = 0;
    const char *resolver = urnResolverUrl(request->urlpath.buf ? request->urlpath.buf : "", &force_menu);
    urnState->flags.force_menu = force_menu ? 1 : 0;
    char urlres[MAX_URL];
    // Copied out of urnResolverUrl's static buffer, as the text is still needed below as the store
    // key. The parser gets a copy of its own, so nothing it does to its argument can change that
    // key.
    boundedStrCopy(urlres, resolver ? resolver : "", sizeof(urlres));
    char parsed[MAX_URL];
    boundedStrCopy(parsed, urlres, sizeof(parsed));
    request_t *urlres_r = resolver ? urlParse(METHOD_GET, parsed) : nullptr;
    if (urlres_r == nullptr) {
        debug(URN_DEBUG, 3)("urnStart: Bad uri-res URL %s\n", urlres);
        ErrorState *err = errorStateCreate(ERR_URN_RESOLVE, 404);
        err->url = xstrdup(urlres);
        errorStoreAppend(entry, err);
        urnStateRelease(urnState);
        return;
    }
    urnState->urlres_r = requestRetain(urlres_r);
    httpHeaderAddString(&urlres_r->header, HDR_ACCEPT, "text/plain");
    StoreEntry *urlres_e = storeGetPublicByUrl(urlres, METHOD_GET);
    // An aborted entry would only lead to urnFail, so a fresh fetch is started in its place.
    if (urlres_e && !EBIT_TEST(urlres_e->flags, ENTRY_ABORTED)) {
        // Only an entry found in the store is locked here. urnStateRelease unlocks a newly created
        // one just the same, so that one relies on the lock it has from its creation.
        storeLockObject(urlres_e);
        urnState->urlres_e = urlres_e;
        urnState->sc = storeClientAttach(urlres_e, urnState);
    } else {
        // an ordinary object: the next request for this URN may find it
        request_flags flags = null_request_flags;
        flags.cachable = 1;
        urlres_r->flags.cachable = 1;
        urlres_e = storeCreateEntry(urlres, urlres, flags, METHOD_GET);
        urnState->urlres_e = urlres_e;
        urnState->sc = storeClientAttach(urlres_e, urnState);
        fwdStart(-1, urlres_e, urlres_r);
    }
    // The buffer now belongs to the callback chain: urnHandleReply passes it on with each new copy
    // request and frees it itself or through urnFail. It must hold at least URN_REPLY_BUF_SZ
    // bytes.
    char *buf = (char *)memAllocByType(MEM_4K_BUF);
    storeClientCopy(urnState->sc, urlres_e, 0, 0, URN_REPLY_BUF_SZ, buf, urnHandleReply, urnState);
}

// The store client is unregistered while its entry is still locked, since the call needs both. The
// tests are for the early exit in urnStart, which comes here before sc, urlres_e and urlres_r are
// set.
static void urnStateRelease(UrnState *urnState)
{
    if (urnState->sc)
        storeUnregister(urnState->sc, urnState->urlres_e, urnState);
    urnState->sc = nullptr;
    if (urnState->urlres_e)
        storeUnlockObject(urnState->urlres_e);
    storeUnlockObject(urnState->entry);
    requestRelease(urnState->request);
    if (urnState->urlres_r)
        requestRelease(urnState->urlres_r);
    cbdataFree(urnState);
}

// The client is never left waiting: whatever went wrong with the resolver
// ends in the resolve error page.
static void urnFail(UrnState *urnState, char *buf)
{
    StoreEntry *e = urnState->entry;
    memFreeByType(buf, MEM_4K_BUF);
    // An error page may go only into an entry that is still open and empty; after other bytes it
    // would be read as part of them.
    if (e->store_status == STORE_PENDING && e->mem_obj && e->mem_obj->inmem_hi == 0) {
        ErrorState *err = errorStateCreate(ERR_URN_RESOLVE, 404);
        err->request = requestRetain(urnState->request);
        err->url = xstrdup(storeEntryUrl(e));
        errorStoreAppend(e, err);
    }
    urnStateRelease(urnState);
}

static void urnMenu(const UrnState *urnState, const url_entry *urls, MemBuf *mb)
{
    // The client's URN and the resolver's URLs are outside text, so both are escaped before they
    // go into the HTML.
    const std::string title = htmlEscapeText(storeEntryUrl(urnState->entry));
    memBufPrintf(mb,
                 "<TITLE>Select URL for %s</TITLE>\n"
                 "<STYLE type=\"text/css\"><!--BODY{background-color:#ffffff; "
                 "font-family:verdana,sans-serif}--></STYLE>\n"
                 "<H2>Select URL for %s</H2>\n"
                 "<TABLE BORDER=\"0\" WIDTH=\"100%%\">\n",
                 title.c_str(), title.c_str());
    for (const url_entry *u = urls; u->url; u++) {
        debug(URN_DEBUG, 3)("URL {%s}\n", u->url);
        const std::string url = htmlEscapeText(u->url);
        memBufPrintf(mb, "<TR><TD><A HREF=\"%s\">%s</A></TD>", url.c_str(), url.c_str());
        if (u->rtt > 0)
            memBufPrintf(mb, "<TD align=\"right\">%4d <it>ms</it></TD>", u->rtt);
        else
            memBufPrintf(mb, "<TD align=\"right\">Unknown</TD>");
        memBufPrintf(mb, "<TD>%s</TD></TR>\n", u->cached ? "    [cached]" : " ");
    }
    memBufPrintf(mb, "</TABLE><HR noshade size=\"1px\">\n<ADDRESS>\nGenerated by Velko/%s@%s\n</ADDRESS>\n",
                 VELKO_VERSION_NUMBER, htmlEscapeText(getMyHostname()));
}

// Runs once for each copy the store delivers. The checks go from cheap to costly, and until the
// body has been taken out of buf each failure goes to urnFail, which frees buf as well.
static void urnHandleReply(void *data, char *buf, ssize_t size)
{
    UrnState *urnState = (UrnState *)data;
    StoreEntry *e = urnState->entry;
    StoreEntry *urlres_e = urnState->urlres_e;
    debug(URN_DEBUG, 3)("urnHandleReply: Called with size=%d.\n", (int)size);
    if (EBIT_TEST(urlres_e->flags, ENTRY_ABORTED) || size <= 0) {
        urnFail(urnState, buf);
        return;
    }
    // Waits while more can come and there is room for it. The new request starts at offset 0
    // again, with size as the part already seen, so a call with 1000 bytes may be followed by one
    // with 2500 that include the first 1000.
    if (urlres_e->store_status == STORE_PENDING && size < URN_REPLY_BUF_SZ) {
        storeClientCopy(urnState->sc, urlres_e, size, 0, URN_REPLY_BUF_SZ, buf, urnHandleReply, urnState);
        return;
    }
    const size_t k = mimeHeadersEnd(buf, (size_t)size);
    if (k == 0) {
        debug(URN_DEBUG, 1)("urnHandleReply: didn't find end-of-headers for %s\n", storeEntryUrl(e));
        urnFail(urnState, buf);
        return;
    }
    HttpReply *resolver_reply = httpReplyNew();
    httpReplyParseBuffer(resolver_reply, buf, buf + k);
    const int status = resolver_reply->sline.status;
    httpReplyDelete(resolver_reply);
    debug(URN_DEBUG, 3)("mem->reply exists, code=%d.\n", status);
    if (status != HTTP_OK) {
        debug(URN_DEBUG, 3)("urnHandleReply: failed.\n");
        urnFail(urnState, buf);
        return;
    }
    size_t s = k;
    while (s < (size_t)size && isspace((unsigned char)buf[s]))
        s++;
    // The string supplies the closing null that urnParseReply needs and buf lacks, and lets buf be
    // freed at once.
    const std::string body(buf + s, (size_t)size - s);
    memFreeByType(buf, MEM_4K_BUF);
    // Not a case for urnFail: buf is already freed and no page can be added.
    if (e->store_status != STORE_PENDING) {
        // the client has gone and its entry with it
        urnStateRelease(urnState);
        return;
    }
    url_entry *urls = urnParseReply(body.c_str(), urnState->request->method);
    url_entry *min_u = urnFindMinRtt(urls, urnState->request->method, nullptr);
    // Copied before the sort, which may put another record where min_u points. After it min_u is
    // only tested for null.
    const std::string best = min_u ? min_u->url : "";
    urnSortByRtt(urls);
    storeBeginBuffering(e);
    MemBuf mb;
    memBufDefInit(&mb);
    urnMenu(urnState, urls, &mb);
    HttpReply *rep = httpReplyNew();
    http_version_t ver = {1, 0};
    // The status is 302 in every case. With a forced menu, or no measured URL among several,
    // Location is left out and the menu in the body is what the client has to choose from.
    httpReplyFillHeaders(rep, ver, 302, nullptr, "text/html", mb.size, 0, velko_curtime);
    if (urnState->flags.force_menu)
        debug(URN_DEBUG, 3)("urnHandleReply: forcing menu\n");
    else if (min_u)
        httpHeaderAddString(&rep->header, HDR_LOCATION, best.c_str());
    // Noted now because httpBodyAdopt takes the buffer over.
    const int body_size = mb.size;
    httpBodyAdopt(&rep->body, &mb);
    httpReplyStoreAppend(rep, e);
    // The entry was empty before the append, so what is not body is header: 2300 bytes in all with
    // a body of 2000 give 300.
    rep->hdr_sz = e->mem_obj->inmem_hi - body_size;
    httpReplyTakeOver(e->mem_obj->reply, rep);
    storeEndBuffering(e);
    storeComplete(e);
    urnFreeList(urls);
    urnStateRelease(urnState);
}
