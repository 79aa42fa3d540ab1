// The Gopher gateway: sends a selector, search or CSO query to a Gopher
// server, writes an HTTP reply header of its own in front of the answer,
// and turns menus, search results and CSO results into HTML pages.
#pragma once

#include "core/MemBuf.h"

struct FwdState;
struct StoreEntry;
struct request_t;

// The carry buffer and the selector hold this much.
#define GOPHER_BUF_SZ 4096

enum gopher_conversion {
    GOPHER_NORMAL = 0,
    GOPHER_HTML_DIR = 1,
    GOPHER_HTML_INDEX_RESULT = 2,
    GOPHER_HTML_CSO_RESULT = 3,
    GOPHER_HTML_INDEX_PAGE = 4,
    GOPHER_HTML_CSO_PAGE = 5
};

struct GopherStateData {
    StoreEntry *entry;  // locked
    int conversion;     // gopher_conversion
    int HTML_header_added;
    int HTML_pre;
    char type_id;
    char request[GOPHER_BUF_SZ];  // the %-decoded selector
    int cso_recno;
    int len;    // bytes of a partial line carried in buf
    char *buf;  // GOPHER_BUF_SZ bytes from the 4K pool
    int fd;
    request_t *req;
    FwdState *fwd;
};

void gopherStart(FwdState *fwd);
// Search and CSO URLs without a query, and selectors that would break the
// request line, are answered into the entry without asking a server: 1
// when that was done.
int gopherAnswerWithoutServer(StoreEntry *entry, request_t *request);
// Type and %-decoded selector of a gopher URL (selector may be null);
// 0 when the selector holds a CR, LF or NUL.
int gopherParseRequest(const request_t *request, char *type_id, char *selector);

// The converter. Appends the HTML made of len bytes of server data (none
// for the form pages) to out; url is the entry's URL, for titles and logs.
void gopherHtmlConvert(GopherStateData *gopherState, const char *url, const char *inbuf, int len, MemBuf *out);
// What ends a converted page once the server has closed.
void gopherHtmlFinish(GopherStateData *gopherState, MemBuf *out);
