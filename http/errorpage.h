// Error pages: a page id and a status, the details a module knows, and a
// template from the error directory with its %-tokens expanded, written into
// a store entry or straight onto a client socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct HttpReply;
struct StoreEntry;
struct auth_user_request;
struct request_t;
struct wordlist;

// Page ids and names; the names are also the template file names.
#define ERR_PAGE_TABLE(X)               \
    X(ERR_NONE, 0)                      \
    X(ERR_READ_TIMEOUT, 1)              \
    X(ERR_LIFETIME_EXP, 2)              \
    X(ERR_READ_ERROR, 3)                \
    X(ERR_WRITE_ERROR, 4)               \
    X(ERR_SHUTTING_DOWN, 5)             \
    X(ERR_CONNECT_FAIL, 6)              \
    X(ERR_INVALID_REQ, 7)               \
    X(ERR_UNSUP_REQ, 8)                 \
    X(ERR_INVALID_URL, 9)               \
    X(ERR_SOCKET_FAILURE, 10)           \
    X(ERR_DNS_FAIL, 11)                 \
    X(ERR_CANNOT_FORWARD, 12)           \
    X(ERR_FORWARDING_DENIED, 13)        \
    X(ERR_NO_RELAY, 14)                 \
    X(ERR_ZERO_SIZE_OBJECT, 15)         \
    X(ERR_FTP_DISABLED, 16)             \
    X(ERR_FTP_FAILURE, 17)              \
    X(ERR_URN_RESOLVE, 18)              \
    X(ERR_ACCESS_DENIED, 19)            \
    X(ERR_CACHE_ACCESS_DENIED, 20)      \
    X(ERR_CACHE_MGR_ACCESS_DENIED, 21)  \
    X(ERR_VELKO_SIGNATURE, 22)          \
    X(ERR_FTP_PUT_CREATED, 23)          \
    X(ERR_FTP_PUT_MODIFIED, 24)         \
    X(ERR_FTP_PUT_ERROR, 25)            \
    X(ERR_FTP_NOT_FOUND, 26)            \
    X(ERR_FTP_FORBIDDEN, 27)            \
    X(ERR_FTP_UNAVAILABLE, 28)          \
    X(ERR_ONLY_IF_CACHED_MISS, 29)      \
    X(ERR_TOO_BIG, 30)                  \
    X(TCP_RESET, 31)                    \
    X(ERR_INVALID_RESP, 32)

enum err_type {
#define ERR_PAGE_ENUM(NAME, NUM) NAME = NUM,
    ERR_PAGE_TABLE(ERR_PAGE_ENUM)
#undef ERR_PAGE_ENUM
    ERR_MAX = 33
};

// Called by errorSend when the write has finished.
typedef void ERCB(int fd, void *data, size_t size);

struct ErrorState {
    int type;       // page id given at creation
    int page_id;    // page to show
    int httpStatus;
    struct auth_user_request *auth_user_request;
    request_t *request;
    char *url;
    int xerrno;
    char *host;
    unsigned short port;
    char *dnsserver_msg;
    int ttl;
    struct in_addr src_addr;
    char *redirect_url;
    ERCB *callback;
    void *callback_data;
    struct {
        unsigned int flag_cbdata : 1;
    } flags;
    struct {
        wordlist *server_msg;
        char *request;
        char *reply;
    } ftp;
    char *request_hdrs;
};

// Ids in use: ERR_MAX plus the custom pages named by deny_info.
extern int error_page_count;

ErrorState *errorStateCreate(int page_id, int http_status);
void errorStoreAppend(StoreEntry *entry, ErrorState *err);
void errorSend(int fd, ErrorState *err);
HttpReply *errorMakeReply(ErrorState *err);
void errorStateRelease(ErrorState *err);

int errorPageIdReserve(const char *page_name);
const char *errorPageNameOf(int page_id);
// -1 for a name that is neither built-in nor custom.
int errorPageIdOf(const char *page_name);
void errorPagesLoad(void);
void errorPagesClear(void);

// The expanded body of a page (a copy the caller frees), for tests and the
// cache manager.
char *errorExpandTemplate(ErrorState *err, size_t *length);
