// Growable byte buffer with formatted append; storage of 2K..64K comes from
// the buffer pools, other sizes from the plain allocator.
#pragma once

#include "core/mem.h"

#include <cstdarg>

struct MemBuf {
    char *buf;         // null when not initialised
    int size;          // bytes used
    int max_capacity;  // the most the buffer may grow to
    int capacity;      // bytes allocated
    FREE *freefunc;    // releases buf
};

#define MEMBUF_DEF_INIT_SIZE 2048
#define MEMBUF_DEF_MAX_SIZE 2097152000

void memBufInit(MemBuf *mb, int szInit, int szMax);
void memBufDefInit(MemBuf *mb);
void memBufAppend(MemBuf *mb, const char *buf, int size);
void memBufVPrintf(MemBuf *mb, const char *fmt, va_list vargs);
void memBufPrintf(MemBuf *mb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void memBufReset(MemBuf *mb);
int memBufIsNull(MemBuf *mb);
void memBufClean(MemBuf *mb);
// Hands the storage to the caller: returns freefunc and forgets it; the
// caller keeps mb->buf and releases it with the returned function.
FREE *memBufFreeFunc(MemBuf *mb);
void memBufReport(MemBuf *mb);
