// Entity tags.
#include "http/ETag.h"

#include "core/debug.h"

#include <cstring>

// Recognises a quoted entity tag after taking off the weak marker, so W/"a" gives weak 1 and the
// text "a" with its quotes, while unquoted text leaves str null.
int etagParseText(ETag *etag, const char *text)
{
    velko_assert(etag && text);
    etag->str = nullptr;
    etag->weak = !strncmp(text, "W/", 2);
    if (etag->weak)
        text += 2;
    size_t len = strlen(text);
    if (len >= 2 && text[0] == '"' && text[len - 1] == '"')
        etag->str = text;
    return etag->str != nullptr;
}

int etagEqualStrong(ETag a, ETag b)
{
    velko_assert(!a.weak && !b.weak);
    return a.str && b.str && !strcmp(a.str, b.str);
}
