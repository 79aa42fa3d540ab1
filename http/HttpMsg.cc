// Header-block isolation and the persistence test shared by requests and
// replies.
#include "http/HttpMsg.h"

#include "core/debug.h"
#include "http/HttpHeader.h"
#include "http/HttpHeaderTools.h"
#include "http/mime.h"

#include <cstring>
#include <strings.h>

const char *httpMsgFieldsEnd(const char *start, const char *block_end)
{
    const char *e = block_end - 1;
    while (e > start && e[-1] == '\r')
        e--;
    return e;
}

int httpMsgIsolateHeaders(const char **cursor, const char *end, const char **blk_start, const char **blk_end)
{
    velko_assert(cursor && *cursor && end && blk_start && blk_end);
    const char *start = *cursor;
    size_t hend = mimeHeadersEnd(start, (size_t)(end - start));
    if (hend) {
        *blk_start = start;
        *blk_end = httpMsgFieldsEnd(start, start + hend);
        *cursor = start + hend;
        return 1;
    }
    if (start < end && (*start == '\r' || *start == '\n')) {
        // no fields at all: the empty line comes first
        const char *p = start;
        while (p < end && *p == '\r')
            p++;
        if (p < end && *p == '\n')
            p++;
        *blk_start = *blk_end = start;
        *cursor = p;
        return 1;
    }
    return 0;
}

int httpMsgIsPersistent(const HttpHeader *hdr)
{
    velko_assert(hdr);
    if (httpHeaderHasId(hdr, HDR_USER_AGENT) && !httpHeaderHasId(hdr, HDR_VIA)) {
        // these browsers break on persistent connections through a proxy
        const char *agent = httpHeaderFirstString(hdr, HDR_USER_AGENT);
        // (the first letter rules out nearly every agent of today)
        const char first = agent ? (char)(agent[0] | 0x20) : '\0';
        if ((first == 'm' && !strncasecmp(agent, "Mozilla/3.", 10)) ||
            (first == 'n' && !strncasecmp(agent, "Netscape/3.", 11)))
            return 0;
    }
    return httpHeaderHasConnectionToken(hdr, "keep-alive");
}
