// The text a cache-manager page writer packs, as a string.
#pragma once

#include "core/MemBuf.h"
#include "core/Packer.h"

#include <string>

inline std::string pageText(void (*writer)(Packer *p))
{
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerBindMemBuf(&p, &mb);
    writer(&p);
    packerRelease(&p);
    std::string s(mb.buf, mb.size);
    memBufClean(&mb);
    return s;
}
