// The WAIS gateway: without a WAIS relay the request goes to the URL's own
// host as a plain HTTP/1.0 request with the full URL, and the answer is
// relayed as it comes, stale at once.
#pragma once

#include "core/MemBuf.h"
#include "http/url.h"

struct FwdState;
struct HttpHeader;
struct StoreEntry;
struct request_t;

struct WaisStateData {
    int fd;
    StoreEntry *entry;  // locked
    method_t method;
    const HttpHeader *request_hdr;  // the client request's header
    char url[MAX_URL];
    request_t *request;  // referenced
    FwdState *fwd;
};

void waisStart(FwdState *fwd);
// The request line and header sent: never the client's proxy credentials
// nor the fields of its own connection.
void waisBuildRequest(method_t method, const char *url, const HttpHeader *request_hdr, MemBuf *mb);
