/*
 * Builds, copies, extends and frees counted strings that own their buffers. Each new buffer comes
 * through stringInitBuf, which records the gross size that stringFree later hands back to
 * memFreeStringBuf. The init functions overwrite the String without freeing it, so one that holds
 * a buffer goes through stringFree or stringReassign instead.
 */
#include "core/String.h"
#include "core/debug.h"
#include "core/mem.h"

#include <cstring>

static void stringInitBuf(String *s, size_t sz);

// The 16-bit size field cannot describe a larger buffer.
static void stringInitBuf(String *s, size_t sz)
{
    velko_assert(sz < 65536);
    size_t gross = 0;
    s->buf = (char *)memAllocStringBuf(sz, &gross);
    velko_assert(gross < 65536);
    s->size = (uint16_t)gross;
}

void stringInitFromCStr(String *s, const char *str)
{
    velko_assert(s);
    if (str) {
        stringInitFromBytes(s, str, (int)strlen(str));
    } else {
        s->size = 0;
        s->len = 0;
        s->buf = nullptr;
    }
}

void stringInitFromBytes(String *s, const char *str, int len)
{
    velko_assert(s && str);
    velko_assert(str && len >= 0);
    stringInitBuf(s, (size_t)len + 1);
    s->len = (uint16_t)len;
    memcpy(s->buf, str, (size_t)len);
    s->buf[len] = '\0';
}

void stringFree(String *s)
{
    velko_assert(s);
    if (s->buf)
        memFreeStringBuf(s->size, s->buf);
    s->size = 0;
    s->len = 0;
    s->buf = nullptr;
}

void stringReassign(String *s, const char *str)
{
    // The old buffer goes first, so str must not point into it.
    stringFree(s);
    stringInitFromCStr(s, str);
}

String stringDup(const String *s)
{
    velko_assert(s);
    String dup{};
    if (s->buf)
        stringInitFromBytes(&dup, s->buf, s->len);
    return dup;
}

void stringAppendBytes(String *s, const char *str, int len)
{
    velko_assert(s);
    velko_assert(str && len >= 0);
    // The strict comparison leaves room for the NUL: with size 16 and len 10, up to 5 more bytes
    // fit in place.
    if ((long long)s->len + len < s->size) {
        memcpy(s->buf + s->len, str, (size_t)len);
        s->len = (uint16_t)(s->len + len);
        s->buf[s->len] = '\0';
        return;
    }
    String snew{};
    const size_t new_len = (size_t)s->len + (size_t)len;
    stringInitBuf(&snew, new_len + 1);
    if (s->buf)
        memcpy(snew.buf, s->buf, s->len);
    // Copied before stringFree, so str may point into the old buffer.
    memcpy(snew.buf + s->len, str, (size_t)len);
    snew.buf[new_len] = '\0';
    snew.len = (uint16_t)new_len;
    stringFree(s);
    *s = snew;
}
