// The request side as a client drives it: a stream of pipelined requests,
// each a request line, a header block and a body framed by its
// Content-Length, cut into reads of a chosen size and taken apart the way
// the connection's read loop does; every request parsed is interpreted, its
// forwarded header built (and written without building it, to the same
// bytes) and read back as the next hop would, and it ends
// the way a finished request ends. The first byte picks the settings, the
// second the read size.
#include "http/client_side.h"

#include "core/event.h"
#include "core/util.h"
#include "fuzz_common.h"
#include "http/HttpMsg.h"
#include "http/HttpRequest.h"
#include "http/access_log.h"
#include "server/http.h"
#include "store/store.h"

#include <arpa/inet.h>
#include <cstring>

static char accel_prefix[] = "http://origin.fuzz:8080";
static char accel_host[] = "origin.fuzz";

static void setUp(uint8_t control)
{
    fuzzProxyInit();
    Config.relaxed_header_parser = control & 1;
    Config.request_header_max_size = (control & 2) ? 64 << 10 : 1024;
    Config.client_persistent_connections = (control >> 2) & 1;
    Config.log_mime_hdrs = (control >> 3) & 1;
    Config.request_entities = (control >> 4) & 1;
    Config2.Accel.on = (control >> 5) & 1;
    Config2.Accel.prefix = Config2.Accel.on ? accel_prefix : nullptr;
    Config.httpd_accel_host = Config2.Accel.on ? accel_host : nullptr;
    Config.httpd_accel_port = 8080;
    Config.httpd_accel_uses_host_header = (control >> 6) & 1;
    vport_mode = (control >> 7) & 1;
}

static void appendRequest(ConnStateData *conn, clientHttpRequest *http)
{
    clientHttpRequest **H = &conn->chr;
    while (*H)
        H = &(*H)->next;
    *H = http;
}

// What the proxy would forward for the request: built, packed and parsed
// again, it is a header the next hop can read.
static void forwardedHeader(request_t *request)
{
    HttpHeader out;
    httpHeaderInitFor(&out, hoRequest);
    http_state_flags flags;
    memset(&flags, 0, sizeof(flags));
    flags.proxying = 1;
    flags.keepalive = request->flags.proxy_keepalive;
    httpBuildRequestHeader(request, request, nullptr, &out, flags);
    const std::string packed = fuzzPacked([&out](Packer *p) { httpHeaderPackTo(&out, p); });
    FUZZ_CHECK(out.len == (int)packed.size());
    // written straight out as the request's text: the same bytes
    FUZZ_CHECK(fuzzPacked([&](Packer *p) { httpPackRequestHeader(request, request, nullptr, flags, p); }) ==
               packed);
    HttpHeader again;
    httpHeaderInitFor(&again, hoRequest);
    (void)httpHeaderParseFields(&again, packed.data(), packed.data() + packed.size());
    httpHeaderClean(&again);
    httpHeaderClean(&out);
}

// One parsed request, the checks of the read loop in their order: 0 when
// the connection would stop here (an error page goes out and the rest of
// the input is not parsed).
static int takeRequest(ConnStateData *conn, clientHttpRequest *http, method_t method, char *prefix,
                       size_t req_line_sz)
{
    request_t *request = urlParse(method, http->uri);
    if (request == nullptr)
        return 0;
    http->request = requestRetain(request);
    const char *hdr_start = prefix + req_line_sz;
    FUZZ_CHECK(req_line_sz <= http->req_sz);
    if (*hdr_start == '\r')
        hdr_start++;
    if (*hdr_start == '\n')
        hdr_start++;
    const char *hdr_end = prefix + http->req_sz;
    const bool found = hdr_start > prefix && hdr_start[-1] == '\n' && hdr_start < hdr_end;
    const int parsed = found ? requestParseFoundHeaderBlock(request, hdr_start, hdr_end)
                             : requestParseHeaderBlock(request, hdr_start, hdr_end);
    if (found) {
        // the reader's shortcut parses what a scan for the block's end would
        request_t *other = requestRetain(requestAllocate(request->method, request->protocol, nullptr));
        FUZZ_CHECK(requestParseHeaderBlock(other, hdr_start, hdr_end) == parsed);
        FUZZ_CHECK(fuzzPacked([&](Packer *p) { httpHeaderPackTo(&other->header, p); }) ==
                   fuzzPacked([&](Packer *p) { httpHeaderPackTo(&request->header, p); }));
        requestRelease(other);
    }
    if (!parsed)
        return 0;
    request->flags.accelerated = http->flags.accel;
    request->content_length = httpHeaderHasId(&request->header, HDR_CONTENT_LENGTH)
                                  ? httpHeaderSizeValue(&request->header, HDR_CONTENT_LENGTH)
                                  : -1;
    FUZZ_CHECK(request->content_length >= -1);
    xfree(http->log_uri);
    http->log_uri = xstrdup(urlCanonicalForLog(request));
    request->client_addr = conn->peer.sin_addr;
    request->my_addr = conn->me.sin_addr;
    request->my_port = ntohs(conn->me.sin_port);
    request->http_ver = http->http_ver;
    if (!urlMethodFitsProtocol(request) || httpHeaderHasId(&request->header, HDR_TRANSFER_ENCODING))
        return 0;
    switch (request->method) {
    case METHOD_GET:
    case METHOD_HEAD:
        if (request->content_length > 0 && !Config.request_entities)
            return 0;
        break;
    case METHOD_POST:
    case METHOD_PUT:
        if (request->content_length < 0)
            return 0;
        break;
    default:
        break;
    }
    if (Config.client_persistent_connections && httpMsgIsPersistent(&request->header))
        request->flags.proxy_keepalive = 1;
    clientInterpretRequestHeaders(http);
    (void)clientCachable(http);
    (void)clientHierarchical(http);
    forwardedHeader(request);
    if (request->content_length > 0)
        conn->body.size_left = request->content_length;
    return request->method != METHOD_CONNECT;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    setUp(data[0]);
    const size_t read_size = data[1] ? data[1] : size;
    const char *stream = (const char *)data + 2;
    const size_t stream_len = size - 2;

    ConnStateData *conn = clientConnStateNew(-1);
    conn->me.sin_family = AF_INET;
    conn->me.sin_port = htons(3128);
    inet_aton("192.0.2.7", &conn->me.sin_addr);
    inet_aton("192.0.2.9", &conn->peer.sin_addr);
    conn->log_addr = conn->peer.sin_addr;
    // a buffer the whole stream fits, as the read loop grows it
    memFreeByType(conn->in.buf, MEM_CLIENT_REQ_BUF);
    conn->in.size = stream_len + 1;
    conn->in.buf = (char *)xmalloc(conn->in.size);
    conn->in.buf[0] = '\0';

    size_t fed = 0;
    bool stopped = false;
    while (fed < stream_len && !stopped) {
        const size_t n = read_size < stream_len - fed ? read_size : stream_len - fed;
        memcpy(conn->in.buf + conn->in.offset, stream + fed, n);
        fed += n;
        conn->in.offset += (off_t)n;
        conn->in.buf[conn->in.offset] = '\0';
        while (conn->in.offset > 0 && !stopped) {
            if (conn->body.size_left > 0) {
                // the body of the last request, as its reader takes it
                const off_t take = conn->body.size_left < conn->in.offset ? conn->body.size_left
                                                                          : conn->in.offset;
                memmove(conn->in.buf, conn->in.buf + take, (size_t)(conn->in.offset - take));
                conn->in.offset -= take;
                conn->in.buf[conn->in.offset] = '\0';
                conn->body.size_left -= take;
                continue;
            }
            off_t skip = 0;
            while (skip < conn->in.offset && strchr(" \t\r\n", conn->in.buf[skip]) && conn->in.buf[skip])
                skip++;
            memmove(conn->in.buf, conn->in.buf + skip, (size_t)(conn->in.offset - skip));
            conn->in.offset -= skip;
            conn->in.buf[conn->in.offset] = '\0';
            if (conn->in.offset == 0)
                break;
            method_t method;
            int status;
            char *prefix = nullptr;
            size_t req_line_sz = 0;
            clientHttpRequest *http = parseHttpRequest(conn, &method, &status, &prefix, &req_line_sz);
            if (http == nullptr) {
                FUZZ_CHECK(status == PARSE_INCOMPLETE);
                if (conn->in.offset >= (off_t)Config.request_header_max_size)
                    stopped = true;  // too large: an error page, and no more parsing
                break;
            }
            FUZZ_CHECK(http->req_sz > 0);
            FUZZ_CHECK(status != PARSE_INVALID || http->req_sz == (size_t)conn->in.offset);
            const size_t consumed = http->req_sz > (size_t)conn->in.offset ? (size_t)conn->in.offset : http->req_sz;
            appendRequest(conn, http);
            conn->nrequests++;
            // what the request is logged as: its end logs its header then
            http->log_type = status == PARSE_OK ? LOG_TCP_MISS : LOG_TCP_DENIED;
            if (status == PARSE_OK)
                stopped = !takeRequest(conn, http, method, prefix, req_line_sz);
            else
                stopped = true;
            xfree(prefix);
            memmove(conn->in.buf, conn->in.buf + consumed, (size_t)conn->in.offset - consumed);
            conn->in.offset -= (off_t)consumed;
            conn->in.buf[conn->in.offset] = '\0';
            httpRequestFree(http);
        }
    }
    while (conn->chr)
        httpRequestFree(conn->chr);
    xfree(conn->in.buf);
    conn->in.buf = nullptr;
    cbdataFree(conn);
    return 0;
}
