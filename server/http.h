// The HTTP gateway: sends a request to an origin server or a peer over a
// connection forwarding has opened, relays the request body, parses the
// reply header, decides cachability, fills the store entry and hands the
// connection to the idle pool or closes it.
#pragma once

#include "core/MemBuf.h"

#include <cstddef>

struct FwdState;
struct HttpHeader;
struct HttpReply;
struct Packer;
struct StoreEntry;
struct peer;
struct request_t;

// Request-body pieces are read and written in this size.
#define HTTP_BODY_CHUNK 8192
// Reads of a reply.
#define HTTP_READ_BUF_SZ 32768

struct http_state_flags {
    unsigned int proxying : 1;
    unsigned int keepalive : 1;
    unsigned int only_if_cached : 1;
    unsigned int keepalive_broken : 1;
    unsigned int abuse_detected : 1;
};

struct HttpStateData {
    StoreEntry *entry;
    request_t *request;
    MemBuf reply_hdr;
    int reply_hdr_state;  // 0 none, 1 completing, 2 done
    struct peer *peer;
    int eof;
    request_t *orig_request;
    int fd;  // -1 once handed to the idle pool
    http_state_flags flags;
    FwdState *fwd;
    char *body_buf;
    int body_len;
};

void httpStart(FwdState *fwd);
void httpBuildRequestHeader(request_t *request, request_t *orig_request, StoreEntry *entry,
                            HttpHeader *hdr_out, http_state_flags flags);
// The fields httpBuildRequestHeader builds, packed as httpHeaderPackTo packs
// them (and counted in the header statistics the same), without the header.
void httpPackRequestHeader(request_t *request, request_t *orig_request, StoreEntry *entry,
                           http_state_flags flags, Packer *p);
// Static text replaced by the next call; null when the reply varies on "*".
const char *httpMakeVaryMark(request_t *request, const HttpReply *reply);
// 1 public, -1 negatively cachable, 0 private. entry (may be null) is what
// the refresh rules judge; from_peer: the reply came through a peer.
int httpCachableReply(const request_t *request, const HttpReply *reply, StoreEntry *entry, int from_peer);
// 0 more to come, 1 complete, -1 more data than announced.
// Whether the first n bytes of a first read of len bytes (the part of it in
// one memory page) hold the whole header of the reply that starts the read,
// so that it can be parsed from them alone (reused: the connection carried
// a reply before, whose trailing blank lines are skipped).
bool httpHeaderReadablePiece(const char *piece, int n, int len, bool reused);
int httpReplyTransferDone(int header_done, long long body_size, long long hdr_size, long long inmem);
