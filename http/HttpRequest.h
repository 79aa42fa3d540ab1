// The parsed request shared by every stage by link count.
#pragma once

#include "core/String.h"
#include "http/HttpHeader.h"
#include "http/HttpStatusLine.h"
#include "http/url.h"
#include "platform/velko_build.h"
#include "store/store_key_md5.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/types.h>

struct HttpHdrCc;
struct HttpHdrRange;
struct Packer;
struct StoreEntry;
struct auth_user_request;

// Body delivery: the callback receives the bytes read (0 at the end of the
// body, -1 on abort); a reader called with a NULL buffer and size -1 aborts.
typedef void CBCB(char *buf, ssize_t size, void *data);
typedef void BODY_HANDLER(struct request_t *request, char *buf, ssize_t size, CBCB *callback, void *data);

// ICP timing of a request, filled by peer selection.
struct ping_data {
    struct timeval start;
    struct timeval stop;
    int n_sent;
    int n_recv;
    int n_replies_expected;
    int timeout;   // milliseconds
    int timedout;
    int w_rtt;
    int p_rtt;
};

// The chosen next hop as the access log prints it.
struct HierarchyLogRecord {
    int code;  // HierarchyCode
    char host[VELKO_HOSTNAME_LEN];
    ping_data ping;
};

#define REQUEST_HOST_SZ (VELKO_HOSTNAME_LEN + 1)

struct request_t {
    method_t method;
    protocol_t protocol;
    char login[MAX_LOGIN_SZ];
    char host[REQUEST_HOST_SZ];
    struct auth_user_request *auth_user_request;
    unsigned short port;
    String urlpath;
    char *canonical;
    int link_count;
    request_flags flags;
    HttpHdrCc *cache_control;
    HttpHdrRange *range;
    http_version_t http_ver;
    time_t ims;
    int imslen;            // always -1
    int max_forwards;      // TRACE only, else -1
    struct in_addr client_addr;
    struct in_addr my_addr;
    unsigned short my_port;  // host order
    HttpHeader header;     // owner hoRequest
    int64_t content_length;  // -1 when absent
    HierarchyLogRecord hier;
    int err_type;          // ERR_NONE (0) when none
    char *peer_login;      // not owned
    time_t lastmod;        // of the cached copy being revalidated, else -1
    char *vary_headers;    // owned
    BODY_HANDLER *body_reader;
    void *body_reader_data;
    StoreKeyMemo key_memo;  // the store key module's
};

request_t *requestAllocate(method_t method, protocol_t protocol, const char *urlpath);
request_t *requestRetain(request_t *request);
void requestRelease(request_t *request);
// 1 when a complete header block was isolated from [start, end) and parsed.
int requestParseHeaderBlock(request_t *request, const char *start, const char *end);
// The same for a block whose end is known: start follows the LF of the
// request line and end the empty line that the scan for the block's end
// found in the whole request. Same result, without that scan again.
int requestParseFoundHeaderBlock(request_t *request, const char *start, const char *end);
// 0 when the entry's name is listed in the Connection field (may be NULL).
int requestEntryForwardable(const HttpHeaderEntry *e, const String *connection);
int requestPrefixLength(const request_t *request);
void requestPackTo(const request_t *request, Packer *p);
void requestStoreAppend(const request_t *request, StoreEntry *e);
void requestReadBody(request_t *request, char *buf, size_t size, CBCB *callback, void *data);
void requestAbortBody(request_t *request);
