// Bodies of locally built messages.
#include "http/HttpBody.h"

#include "core/Packer.h"
#include "core/debug.h"

#include <cstring>

// Keeps a message body in one MemBuf whose null state means empty; a filled buffer is taken over
// by struct copy and written out through a Packer.
void httpBodyInit(HttpBody *body)
{
    velko_assert(body);
    memset(&body->mb, 0, sizeof(body->mb));
}

void httpBodyClean(HttpBody *body)
{
    velko_assert(body);
    if (!memBufIsNull(&body->mb))
        memBufClean(&body->mb);
}

void httpBodyPackTo(const HttpBody *body, Packer *p)
{
    velko_assert(body && p);
    if (body->mb.size)
        packerWrite(p, body->mb.buf, body->mb.size);
}

void httpBodyAdopt(HttpBody *body, MemBuf *mb)
{
    velko_assert(body && mb);
    velko_assert(memBufIsNull(&body->mb));
    body->mb = *mb;
    // Zeroing the source leaves one owner of the bytes.
    memset(mb, 0, sizeof(*mb));
}
