#include "http/mime.h"
#include "core/debug.h"

#include <cctype>
#include <cstring>

#define MIME_DEBUG 25
#define GET_HDR_SZ 1024

enum mimeEndState {
    mimeAtLineStart,
    mimeInLine,
    mimeCrAtLineStart
};

size_t mimeHeadersEnd(const char *text, size_t length)
{
    velko_assert(text != nullptr);
    mimeEndState state = mimeAtLineStart;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        switch (state) {
        case mimeInLine: {
            // skip to the line's end at once: most bytes are inside lines
            const void *nl = memchr(text + i, '\n', length - i);
            if (nl == nullptr)
                return 0;
            i = static_cast<size_t>(static_cast<const char *>(nl) - text);
            state = mimeAtLineStart;
            break;
        }
        case mimeAtLineStart:
            if (c == '\r')
                state = mimeCrAtLineStart;
            else if (c == '\n')
                return i + 1;
            else
                state = mimeInLine;
            break;
        case mimeCrAtLineStart:
            if (c == '\n')
                return i + 1;
            state = mimeInLine;
            break;
        }
    }
    return 0;
}

char *mime_get_header(const char *text, const char *name, const char *prefix)
{
    static char header[GET_HDR_SZ];
    velko_assert(NULL != name);
    if (!text)
        return nullptr;
    size_t namelen = strlen(name);
    // The name and at least its separator must fit the copied line.
    if (namelen >= GET_HDR_SZ - 1)
        return nullptr;
    size_t prefixlen = prefix ? strlen(prefix) : 0;
    debug(MIME_DEBUG, 5)("mime_get_header: looking for '%s'\n", name);
    for (const char *p = text; *p;) {
        if (strcmp(p, "\r\n\r\n") == 0 || strcmp(p, "\n\n") == 0)
            return nullptr;
        while (isspace((unsigned char)*p))
            p++;
        if (!*p)
            break;
        if (strncasecmp(p, name, namelen) == 0 &&
            (isspace((unsigned char)p[namelen]) || p[namelen] == ':')) {
            size_t linelen = strcspn(p, "\r\n");
            if (linelen > GET_HDR_SZ - 1)
                linelen = GET_HDR_SZ - 1;
            memcpy(header, p, linelen);
            header[linelen] = '\0';
            debug(MIME_DEBUG, 5)("mime_get_header: checking '%s'\n", header);
            char *q = header + namelen;
            bool got = false;
            if (*q == ':') {
                q++;
                got = true;
            }
            while (isspace((unsigned char)*q)) {
                q++;
                got = true;
            }
            if (got && prefix) {
                if (strncasecmp(q, prefix, prefixlen) != 0 || isalpha((unsigned char)q[prefixlen]))
                    got = false;
            }
            if (got) {
                debug(MIME_DEBUG, 5)("mime_get_header: returning '%s'\n", q);
                return q;
            }
        }
        p += strcspn(p, "\r\n");
        if (*p)
            p++;
    }
    return nullptr;
}

char *mimeGetHeaderPlain(const char *text, const char *name)
{
    return mime_get_header(text, name, nullptr);
}
