// Requests: allocation, links, header block, packing and body reads.
// Debug section 73.
#include "http/HttpRequest.h"

#include "config/authenticate.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/util.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpMsg.h"

#include <cstring>

// Requests live by link count: allocation takes no link, each holder retains and releases, and the
// last release ends body reading and frees what the request owns. Between those points the header
// is filled from a block of bytes and packed again as an HTTP/1.0 request. A body is pulled
// through the reader hooked into the request, whose data is checked for validity before each call.
static void requestFree(request_t *request);

request_t *requestAllocate(method_t method, protocol_t protocol, const char *urlpath)
{
    static int pool_ready = 0;
    // The pool's item size has to be registered before the first allocation, and once is enough.
    if (!pool_ready) {
        memDataInit(MEM_REQUEST_T, sizeof(request_t));
        pool_ready = 1;
    }
    request_t *req = (request_t *)memAllocByType(MEM_REQUEST_T);
    req->method = method;
    req->protocol = protocol;
    if (urlpath)
        stringInitFromCStr(&req->urlpath, urlpath);
    // For these fields 0 would be a real value, so -1 stands for not set.
    req->max_forwards = -1;
    req->lastmod = -1;
    req->imslen = -1;
    req->content_length = -1;
    req->client_addr = no_addr;
    req->my_addr = no_addr;
    httpHeaderInitFor(&req->header, hoRequest);
    return req;
}

request_t *requestRetain(request_t *request)
{
    velko_assert(request);
    request->link_count++;
    return request;
}

void requestRelease(request_t *request)
{
    if (!request)
        return;
    velko_assert(request->link_count > 0);
    if (--request->link_count > 0)
        return;
    requestFree(request);
}

static void requestFree(request_t *req)
{
    // Comes first because the reader is handed the request itself and must still find its fields
    // intact.
    requestAbortBody(req);
    if (req->auth_user_request) {
        authenticateAuthUserRequestUnlock(req->auth_user_request);
        req->auth_user_request = nullptr;
    }
    xfree(req->canonical);
    xfree(req->vary_headers);
    stringFree(&req->urlpath);
    httpHeaderClean(&req->header);
    if (req->cache_control)
        httpHdrCcDelete(req->cache_control);
    if (req->range)
        httpHdrRangeDelete(req->range);
    memFreeByType(req, MEM_REQUEST_T);
}

int requestParseHeaderBlock(request_t *request, const char *start, const char *end)
{
    velko_assert(request && start && end);
    const char *cursor = start;
    const char *blk_start;
    const char *blk_end;
    // Works on a local cursor, so the caller's position does not move; 0 means either an
    // incomplete block or, below, fields that failed to parse.
    if (!httpMsgIsolateHeaders(&cursor, end, &blk_start, &blk_end))
        return 0;
    return httpHeaderParseFields(&request->header, blk_start, blk_end);
}

int requestParseFoundHeaderBlock(request_t *request, const char *start, const char *end)
{
    velko_assert(request && start && end && start < end && end[-1] == '\n');
    return httpHeaderParseFields(&request->header, start, httpMsgFieldsEnd(start, end));
}

int requestEntryForwardable(const HttpHeaderEntry *e, const String *connection)
{
    velko_assert(e);
    // Without a Connection field, or for an entry with no name text, nothing can forbid
    // forwarding.
    if (connection && e->name.buf && strListContains(connection, e->name.buf, ','))
        return 0;
    return 1;
}

int requestPrefixLength(const request_t *request)
{
    velko_assert(request);
    // 14 counts what requestPackTo adds: two blanks, "HTTP/1.0", the line's CRLF and the closing
    // CRLF. GET of "/a" with an empty header gives 3 + 2 + 0 + 14 = 19. Change both together.
    return (int)strlen(urlMethodName(request->method)) + request->urlpath.len + request->header.len + 14;
}

void requestPackTo(const request_t *request, Packer *p)
{
    velko_assert(request && p);
    packerFormat(p, "%s %s HTTP/1.0\r\n", urlMethodName(request->method),
                 request->urlpath.buf ? request->urlpath.buf : "");
    httpHeaderPackTo(&request->header, p);
    packerWrite(p, "\r\n", 2);
}

void requestStoreAppend(const request_t *request, StoreEntry *e)
{
    velko_assert(request && e);
    Packer p;
    packerBindStore(&p, e);
    requestPackTo(request, &p);
    packerRelease(&p);
}

void requestReadBody(request_t *request, char *buf, size_t size, CBCB *callback, void *data)
{
    velko_assert(request && callback);
    if (!request->body_reader) {
        callback(buf, 0, data); // no body, or all of it delivered
        return;
    }
    if (cbdataValid(request->body_reader_data)) {
        request->body_reader(request, buf, (ssize_t)size, callback, data);
        return;
    }
    debug(73, 1)("requestReadBody: Aborted\n");
    // The fields are cleared before the unlock and the callback, so code reached from either finds
    // no reader attached.
    void *stale = request->body_reader_data;
    request->body_reader = nullptr;
    request->body_reader_data = nullptr;
    cbdataUnlock(stale);
    // The client went away with part of its body unread (a reader that has
    // delivered everything detaches itself): an abort, not the end of body,
    // so a cut body is never passed on as whole.
    callback(buf, -1, data);
}

void requestAbortBody(request_t *request)
{
    if (!request || !request->body_reader)
        return;
    if (cbdataValid(request->body_reader_data)) {
        // A live reader learns of the abort by size -1 and gets no callback to call; detaching
        // itself is left to it.
        request->body_reader(request, nullptr, -1, nullptr, nullptr);
        return;
    }
    debug(73, 2)("requestAbortBody: Aborted\n");
    void *stale = request->body_reader_data;
    request->body_reader = nullptr;
    request->body_reader_data = nullptr;
    cbdataUnlock(stale);
}
