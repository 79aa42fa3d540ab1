/*
 * Keeps a byte buffer that grows by doubling up to a fixed ceiling and remembers which function
 * releases its current storage. Appending and formatting both call memBufGrow when room runs out;
 * it picks pool or plain storage and sets freefunc to match. A buffer must be initialised before
 * text is added, and hitting the ceiling fails an assertion instead of cutting the text.
 */
#include "core/MemBuf.h"
#include "core/debug.h"
#include "core/util.h"

#include <cstdio>
#include <cstring>

static void memBufGrow(MemBuf *mb, long long min_cap);

// freefunc must return a buffer to the same pool that type draws from.
struct MemBufPoolSize {
    int size;
    mem_type type;
    FREE *freefunc;
};

static const MemBufPoolSize MemBufPoolSizes[] = {
    {2048, MEM_2K_BUF, memFreeBuf2K},   {4096, MEM_4K_BUF, memFreeBuf4K},
    {8192, MEM_8K_BUF, memFreeBuf8K},   {16384, MEM_16K_BUF, memFreeBuf16K},
    {32768, MEM_32K_BUF, memFreeBuf32K}, {65536, MEM_64K_BUF, memFreeBuf64K},
};

// Overwrites the fields without releasing anything, so the buffer must hold no storage. An szInit
// above szMax is lowered to szMax by memBufGrow.
void memBufInit(MemBuf *mb, int szInit, int szMax)
{
    velko_assert(mb);
    velko_assert(szInit > 0 && szMax > 0);
    mb->buf = nullptr;
    mb->size = 0;
    mb->max_capacity = szMax;
    mb->capacity = 0;
    mb->freefunc = nullptr;
    memBufGrow(mb, szInit);
}

void memBufDefInit(MemBuf *mb)
{
    memBufInit(mb, MEMBUF_DEF_INIT_SIZE, MEMBUF_DEF_MAX_SIZE);
}

void memBufClean(MemBuf *mb)
{
    velko_assert(mb);
    velko_assert(mb->buf);
    velko_assert(mb->freefunc);
    mb->freefunc(mb->buf);
    mb->buf = nullptr;
    mb->size = mb->max_capacity = mb->capacity = 0;
    mb->freefunc = nullptr;
}

// Keeps the storage and its capacity for reuse; a null buffer gets the default sizes instead.
void memBufReset(MemBuf *mb)
{
    velko_assert(mb);
    if (memBufIsNull(mb)) {
        memBufDefInit(mb);
    } else {
        velko_assert(mb->freefunc);
        memset(mb->buf, 0, (size_t)mb->capacity);
        mb->size = 0;
    }
}

// The fields must be either all zero or all set up; a mixture fails the assertions.
int memBufIsNull(MemBuf *mb)
{
    velko_assert(mb);
    if (!mb->buf && !mb->max_capacity && !mb->capacity && !mb->size)
        return 1;
    velko_assert(mb->buf);
    velko_assert(mb->max_capacity);
    velko_assert(mb->capacity);
    return 0;
}

void memBufAppend(MemBuf *mb, const char *buf, int sz)
{
    velko_assert(mb && (buf || !sz));
    velko_assert(mb->buf);
    velko_assert(mb->freefunc);
    velko_assert(sz >= 0);
    if (!sz)
        return;
    const long long need = (long long)mb->size + sz;
    if (need > mb->capacity)
        memBufGrow(mb, need);
    // the growth stops at max_capacity; never copy past it
    velko_assert(need <= mb->capacity);
    memcpy(mb->buf + mb->size, buf, (size_t)sz);
    mb->size += sz;
}

void memBufPrintf(MemBuf *mb, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    memBufVPrintf(mb, fmt, args);
    va_end(args);
}

void memBufVPrintf(MemBuf *mb, const char *fmt, va_list vargs)
{
    int sz = 0;
    velko_assert(mb && fmt);
    velko_assert(mb->buf);
    velko_assert(mb->freefunc);
    // Formats again after each growth until the text fits; at the ceiling memBufGrow's assertion
    // ends the loop.
    while (mb->capacity <= mb->max_capacity) {
        const int free_space = mb->capacity - mb->size;
        // each try consumes its own copy of the arguments
        va_list ap;
        va_copy(ap, vargs);
        sz = vsnprintf(mb->buf + mb->size, (size_t)free_space, fmt, ap);
        va_end(ap);
        // A result equal to free_space does not fit either, as the terminator needs a byte too.
        if (sz >= 0 && sz < free_space)
            break;
        memBufGrow(mb, (long long)mb->capacity + 1);
    }
    mb->size += sz;
    // a formatted NUL at the end is the text's own terminator: not counted
    if (mb->size > 0 && !mb->buf[mb->size - 1])
        mb->size--;
    else
        velko_assert(!mb->buf[mb->size]);
}

// Afterwards appending to or cleaning this buffer fails the freefunc assertions until it is
// initialised again.
FREE *memBufFreeFunc(MemBuf *mb)
{
    velko_assert(mb);
    velko_assert(mb->buf);
    velko_assert(mb->freefunc);
    FREE *ff = mb->freefunc;
    mb->freefunc = nullptr;
    return ff;
}

static void memBufGrow(MemBuf *mb, long long min_cap)
{
    velko_assert(mb);
    velko_assert(mb->capacity < min_cap);
    // Capacity 2048 with 5000 bytes needed doubles to 4096, then 8192. The wide type holds a
    // doubled value beyond the int range until the ceiling cuts it.
    long long new_cap = mb->capacity;
    if (!new_cap)
        new_cap = min_cap;
    else
        while (new_cap < min_cap)
            new_cap *= 2;
    if (new_cap > mb->max_capacity)
        new_cap = mb->max_capacity;
    velko_assert(new_cap > mb->capacity);

    char *old = mb->buf;
    FREE *old_free = mb->freefunc;
    bool fresh = true;
    const MemBufPoolSize *pooled = nullptr;
    // Only exact sizes match: a buffer begun at 3000 bytes grows to 6000 and stays with the plain
    // allocator. The row is taken by reference because its address is used after the loop.
    for (const MemBufPoolSize &row : MemBufPoolSizes)
        if (row.size == new_cap)
            pooled = &row;
    if (pooled) {
        mb->buf = (char *)memAllocByType(pooled->type);
        mb->freefunc = pooled->freefunc;
    } else if (old && old_free == xfreeNullSafe) {
        mb->buf = (char *)xrealloc(old, (size_t)new_cap);
        memset(mb->buf + mb->size, 0, (size_t)(new_cap - mb->size));
        fresh = false;
    } else {
        mb->buf = (char *)xcalloc(1, (size_t)new_cap);
        mb->freefunc = xfreeNullSafe;
    }
    if (fresh && old) {
        memcpy(mb->buf, old, (size_t)mb->size);
        old_free(old);
    }
    mb->capacity = (int)new_cap;
}

void memBufReport(MemBuf *mb)
{
    velko_assert(mb);
    memBufPrintf(mb, "memBufReport is not yet implemented @?@\n");
}
