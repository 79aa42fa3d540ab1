// The client side: HTTP listening sockets, client connections and their
// requests, the access check and dispatch, cache hits, misses and
// revalidation, and the replies written back to the client.
#pragma once

#include "core/String.h"
#include "core/list.h"
#include "http/HttpRequest.h"
#include "http/access_log.h"
#include "http/url.h"
#include "store/store_client.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <sys/types.h>

struct HttpHdrRangeSpec;
struct HttpReply;
struct MemBuf;
struct StoreEntry;
struct acl_access;
struct aclCheck_t;
struct auth_user_request;
struct store_client;

#define CLIENT_SOCK_SZ 4096
// Body bytes past the reply header are copied and sent in pieces this large
// (a buffer of its own pool kept by the request), so a large object costs one
// send per 64 KB, not per 4 KB.
#define CLIENT_BODY_BUF_SZ 65536
// A body held in memory or in a complete swap file goes to the kernel from
// where it lies, up to this many pieces (1 MB of pages) a write.
#define CLIENT_BODY_PIECES 256
// A body write's most bytes: a swap file goes to its end in one write (which
// goes on pass after pass); pages go as many as CLIENT_BODY_PIECES.
#define CLIENT_BODY_MAX_WRITE ((size_t)1 << 30)
// Room offered when a body is read only to be discarded.
#define CLIENT_BODY_DISCARD_SZ 32768
#define MAX_HTTP_PORTS 128
#define CLIENT_REQ_BUF_SZ 4096

// Vary evaluation results.
enum {
    VARY_NONE = 0,
    VARY_MATCH = 1,
    VARY_OTHER = 2,
    VARY_CANCEL = 3
};

// One reply_body_max_size line, in file order (callback data "body_size"):
// the first whose access line allows sets the client request's limit.
struct body_size {
    dlink_node node;
    acl_access *access_list;
    int64_t maxsize;  // bytes, 0 no limit
};

struct clientHttpRequest;

struct ConnStateData {
    int fd;
    struct {
        char *buf;
        off_t offset;
        size_t size;
    } in;
    struct {
        int64_t size_left;
        request_t *request;
        char *buf;
        size_t bufsize;
        CBCB *callback;
        void *cbdata;
    } body;
    struct auth_user_request *auth_user_request;
    int auth_type;  // auth_type_t: 0 none, 4 broken
    clientHttpRequest *chr;
    struct sockaddr_in peer;
    struct sockaddr_in me;
    struct in_addr log_addr;
    char rfc931[64];
    int64_t nrequests;  // a persistent connection may serve more than 2^31
    struct {
        int n;
        time_t until;
    } defer;
};

struct clientHttpRequest {
    ConnStateData *conn;
    request_t *request;
    store_client *sc;
    store_client *old_sc;
    char *uri;
    char *log_uri;
    struct {
        off_t offset;
        size_t size;
        char *body_buf;  // the request's CLIENT_BODY_BUF_SZ buffer, reused piece after piece
        StoreCopyRef ref;    // where a body copy left its bytes
        struct iovec *iov;   // a body write's pieces: [0] a held head, then ref's
        char *head;          // the reply's first bytes, held to go out with the next body bytes
        size_t head_size;
        void (*head_free)(void *);
    } out;
    struct {
        int pos;  // HttpHdrRangePos
        HttpHdrRangeSpec *spec;
        int64_t debt_size;
        int64_t prefix_size;
        String boundary;
    } range_iter;
    size_t req_sz;
    StoreEntry *entry;
    StoreEntry *old_entry;
    int log_type;
    struct timeval start;
    http_version_t http_ver;
    int redirect_state;  // 0 none, 1 pending, 2 done
    aclCheck_t *acl_checklist;
    clientHttpRequest *next;
    AccessLogRecord al;
    struct {
        unsigned int accel : 1;
        unsigned int internal : 1;
        unsigned int done_copying : 1;
        unsigned int purging : 1;
    } flags;
    struct {
        int status;
        char *location;
    } redirect;
    dlink_node active;
    int64_t maxBodySize;
};

// Every client request in progress, most recently active first.
extern DlinkHead ClientActiveRequests;

// Listening sockets.
void clientHttpPortsOpen(void);
void clientHttpPortsClose(void);
int clientHttpPortCount(void);

// Connections and request parsing.
void clientReadRequest(int fd, void *data);
void clientReadBody(request_t *request, char *buf, ssize_t size, CBCB *callback, void *data);
void clientAbortBody(request_t *request);
void clientKeepaliveNextRequest(clientHttpRequest *http);

// Outcomes of parseHttpRequest: the client request, or null with *status.
enum { PARSE_INCOMPLETE = 0, PARSE_OK = 1, PARSE_INVALID = -1 };
clientHttpRequest *parseHttpRequest(ConnStateData *conn, method_t *method_p, int *status,
                                    char **prefix_p, size_t *req_line_sz_p);

// Access check and dispatch.
void clientAccessCheck(clientHttpRequest *http);
void clientInterpretRequestHeaders(clientHttpRequest *http);
void clientProcessRequest(clientHttpRequest *http);
int clientCachable(clientHttpRequest *http);
int clientHierarchical(clientHttpRequest *http);

// Hits, misses and revalidation.
StoreEntry *clientCreateStoreEntry(clientHttpRequest *http, method_t m, request_flags flags);
int varyEvaluateMatch(StoreEntry *entry, request_t *request);
int modifiedSince(StoreEntry *entry, request_t *request);
int clientGetsOldEntry(StoreEntry *new_entry, StoreEntry *old_entry, request_t *request);
int clientOnlyIfCached(clientHttpRequest *http);

// Replies and the end of requests.
int clientLogTypeIsHit(int log_type);
void clientBuildReplyHeader(clientHttpRequest *http, HttpReply *rep);
// The reply for the first bytes of an object, its header edited for this
// client; NULL when the header does not parse.
HttpReply *clientBuildReply(clientHttpRequest *http, const char *buf, size_t size);
// The same packed without building it, for a reply that takes only the
// usual edits: the packed header goes into mb and a reply holding what the
// sending reads of it (not the caller's to free, its fields not the
// client's) is returned; NULL when the reply takes the full build.
HttpReply *clientPackedReply(clientHttpRequest *http, const char *buf, size_t size, MemBuf *mb);
int clientCheckTransferDone(clientHttpRequest *http);
// Whether a store-copy buffer lies in the request's own body buffer, and
// the release of a copy buffer: socket buffers go back to their pool.
int clientBufIsBodyBuf(const clientHttpRequest *http, const char *buf);
void clientFreeCopyBuf(clientHttpRequest *http, char *buf);
// Drops one of the request's entries (entry/sc or old_entry/old_sc): both
// are cleared before the store client goes, so that a copy still pending,
// answered with -1 on the way out, finds the request without its entry.
void clientReleaseEntry(clientHttpRequest *http, StoreEntry **entry, store_client **sc);
// Packs the body bytes [buf, buf + size) of the current ranges into mb;
// returns 1 while bytes of the ranges are still owed.
int clientPackMoreRanges(clientHttpRequest *http, const char *buf, ssize_t size, MemBuf *mb);
int64_t clientMRangeCLen(clientHttpRequest *http);
void httpRequestFree(void *data);
void clientCheckFailureRatio(int error_page_id, int hierarchy_code);
// The failure ratio and the end of hit-only mode (tests and the ICP server).
extern double request_failure_ratio;
extern time_t hit_only_mode_until;

// Allocation helpers of the two records (pools are set up on first use).
ConnStateData *clientConnStateNew(int fd);
clientHttpRequest *clientHttpRequestNew(ConnStateData *conn);
void clientInitPools(void);
