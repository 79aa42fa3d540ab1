// The access log: one line per finished client request or answered ICP
// query, in the native format or the common format of web servers; the log
// tags and the texts of the hierarchy codes.
#pragma once

#include "http/HttpRequest.h"
#include "http/HttpStatusLine.h"
#include "http/url.h"

#include <netinet/in.h>
#include <sys/types.h>

// Result codes of a request, in table order.
#define LOG_TAG_TABLE(X)          \
    X(LOG_TAG_NONE, "NONE")       \
    X(LOG_TCP_HIT, "TCP_HIT")     \
    X(LOG_TCP_MISS, "TCP_MISS")   \
    X(LOG_TCP_REFRESH_HIT, "TCP_REFRESH_HIT") \
    X(LOG_TCP_REF_FAIL_HIT, "TCP_REF_FAIL_HIT") \
    X(LOG_TCP_REFRESH_MISS, "TCP_REFRESH_MISS") \
    X(LOG_TCP_CLIENT_REFRESH_MISS, "TCP_CLIENT_REFRESH_MISS") \
    X(LOG_TCP_IMS_HIT, "TCP_IMS_HIT") \
    X(LOG_TCP_SWAPFAIL_MISS, "TCP_SWAPFAIL_MISS") \
    X(LOG_TCP_NEGATIVE_HIT, "TCP_NEGATIVE_HIT") \
    X(LOG_TCP_MEM_HIT, "TCP_MEM_HIT") \
    X(LOG_TCP_DENIED, "TCP_DENIED") \
    X(LOG_TCP_OFFLINE_HIT, "TCP_OFFLINE_HIT") \
    X(LOG_UDP_HIT, "UDP_HIT")     \
    X(LOG_UDP_MISS, "UDP_MISS")   \
    X(LOG_UDP_DENIED, "UDP_DENIED") \
    X(LOG_UDP_INVALID, "UDP_INVALID") \
    X(LOG_UDP_MISS_NOFETCH, "UDP_MISS_NOFETCH") \
    X(LOG_ICP_QUERY, "ICP_QUERY") \
    X(LOG_TYPE_MAX, "LOG_TYPE_MAX")

enum log_type {
#define LOG_TAG_ENUM(NAME, TEXT) NAME,
    LOG_TAG_TABLE(LOG_TAG_ENUM)
#undef LOG_TAG_ENUM
};

extern const char *const log_tags[LOG_TYPE_MAX + 1];

// Next-hop choices of peer selection, as the log prints them.
#define HIER_CODE_TABLE(X)              \
    X(HIER_NONE, "NONE")                \
    X(DIRECT, "DIRECT")                 \
    X(SIBLING_HIT, "SIBLING_HIT")       \
    X(PARENT_HIT, "PARENT_HIT")         \
    X(DEFAULT_PARENT, "DEFAULT_PARENT") \
    X(SINGLE_PARENT, "SINGLE_PARENT")   \
    X(FIRST_UP_PARENT, "FIRST_UP_PARENT") \
    X(FIRST_PARENT_MISS, "FIRST_PARENT_MISS") \
    X(CLOSEST_PARENT_MISS, "CLOSEST_PARENT_MISS") \
    X(CLOSEST_PARENT, "CLOSEST_PARENT") \
    X(CLOSEST_DIRECT, "CLOSEST_DIRECT") \
    X(NO_DIRECT_FAIL, "NO_DIRECT_FAIL") \
    X(SOURCE_FASTEST, "SOURCE_FASTEST") \
    X(ROUNDROBIN_PARENT, "ROUNDROBIN_PARENT") \
    X(ANY_PARENT, "ANY_PARENT")         \
    X(HIER_MAX, "INVALID CODE")

enum HierarchyCode {
#define HIER_CODE_ENUM(NAME, TEXT) NAME,
    HIER_CODE_TABLE(HIER_CODE_ENUM)
#undef HIER_CODE_ENUM
};

extern const char *const hier_strings[HIER_MAX + 1];

// One line of the log, filled by the client side and the ICP server.
struct AccessLogRecord {
    const char *url;
    struct {
        method_t method;
        int code;
        const char *content_type;
        http_version_t version;
    } http;
    struct {
        int opcode;  // 0 for HTTP requests
    } icp;
    struct {
        struct in_addr caddr;
        size_t size;
        int code;  // log_type
        int msec;
        const char *rfc931;
        const char *authuser;
    } cache;
    struct {
        char *request;
        char *reply;
    } headers;
    const char *private_method_str;  // filled by accessLogWrite
    HierarchyLogRecord hier;
};

// The name of an ICP opcode for the method column; set by the ICP module,
// "ICP" until then.
extern const char *(*accessLogIcpOpcodeName)(int opcode);

void accessLogOpen(void);
void accessLogCloseFile(void);
void accessLogRotateFile(void);
void accessLogWrite(AccessLogRecord *al);
void hierarchyNoteSet(HierarchyLogRecord *hl, int code, const char *host);

// 1 while a log file is open and logging is enabled.
int accessLogIsOpen(void);

// Quoted copies (xfree them); NULL for a missing or empty name.
char *logQuoteUserName(const char *name);
char *logQuoteMimeHeaders(const char *text);
// Formats one line (without the header texts and the line end) into buf.
int accessLogFormatLine(const AccessLogRecord *al, char *buf, size_t bufsz);
