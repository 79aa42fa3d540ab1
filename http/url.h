// Request methods, URL protocols, URL parsing and the canonical URL forms.
#pragma once

#include <cstddef>
#include <cstdint>

struct request_t;

// URL texts are handled in buffers of this size.
#define MAX_URL 4096
#define MAX_LOGIN_SZ 128

// Method numbers; the words live in the method table (rows 26..45 are
// extension slots filled from the configuration).
enum method_t {
    METHOD_NONE = 0,
    METHOD_GET,
    METHOD_POST,
    METHOD_PUT,
    METHOD_HEAD,
    METHOD_CONNECT,
    METHOD_TRACE,
    METHOD_PURGE,
    METHOD_OPTIONS,
    METHOD_DELETE,
    METHOD_PROPFIND,
    METHOD_PROPPATCH,
    METHOD_MKCOL,
    METHOD_COPY,
    METHOD_MOVE,
    METHOD_LOCK,
    METHOD_UNLOCK,
    METHOD_BMOVE,
    METHOD_BDELETE,
    METHOD_BPROPFIND,
    METHOD_BPROPPATCH,
    METHOD_BCOPY,
    METHOD_SEARCH,
    METHOD_SUBSCRIBE,
    METHOD_UNSUBSCRIBE,
    METHOD_POLL,
    METHOD_EXT00,
    METHOD_EXT01,
    METHOD_EXT02,
    METHOD_EXT03,
    METHOD_EXT04,
    METHOD_EXT05,
    METHOD_EXT06,
    METHOD_EXT07,
    METHOD_EXT08,
    METHOD_EXT09,
    METHOD_EXT10,
    METHOD_EXT11,
    METHOD_EXT12,
    METHOD_EXT13,
    METHOD_EXT14,
    METHOD_EXT15,
    METHOD_EXT16,
    METHOD_EXT17,
    METHOD_EXT18,
    METHOD_EXT19,
    METHOD_ENUM_END
};

enum protocol_t {
    PROTO_NONE = 0,
    PROTO_HTTP,
    PROTO_FTP,
    PROTO_GOPHER,
    PROTO_WAIS,
    PROTO_CACHE_OBJECT,
    PROTO_ICP,
    PROTO_URN,
    PROTO_WHOIS,
    PROTO_INTERNAL,
    PROTO_HTTPS,
    PROTO_TOTAL
};

// Flags of a request; bit order is the documented one.
struct request_flags {
    unsigned int range : 1;
    unsigned int nocache : 1;
    unsigned int ims : 1;
    unsigned int auth : 1;
    unsigned int cachable : 1;
    unsigned int hierarchical : 1;
    unsigned int loopdetect : 1;
    unsigned int proxy_keepalive : 1;
    unsigned int proxying : 1;
    unsigned int refresh : 1;
    unsigned int redirected : 1;
    unsigned int need_validation : 1;
    unsigned int nocache_hack : 1;
    unsigned int accelerated : 1;
    unsigned int internal : 1;
    unsigned int body_sent : 1;
    unsigned int reset_tcp : 1;
};

// The all-zero flag set copied into requests made for local replies.
extern request_flags null_request_flags;

// Words of the tables, by number; out-of-range numbers give "ERROR" / "NONE".
const char *urlMethodName(int method);
const char *urlProtocolName(int protocol);

method_t urlMethodOfName(const char *word);
protocol_t urlProtocolOfScheme(const char *word);
int urlDefaultPortFor(protocol_t protocol);

void urlInitialize(void);

// Parses a URL into a new request (link count 0), or NULL. May write into
// the given text (an oversized URL is cut).
request_t *urlParse(method_t method, char *url);
request_t *urnParse(method_t method, char *urn);

const char *urlCanonicalOf(request_t *request);
// Cleaned form for logs and error pages: never carries a password; static
// buffer overwritten by the next call.
const char *urlCanonicalForLog(const request_t *request);
int urlMethodFitsProtocol(const request_t *request);

void urlExtensionMethodsApply(void);
void urlExtensionMethodAdd(const char *word);

// 0 for a match, otherwise a signed order value ("." sorts first).
int matchDomainName(const char *host, const char *domain);

// Percent-decodes in place, or into a fresh copy (xmalloc) when copy is set.
char *urlPercentDecode(char *text, int copy);
