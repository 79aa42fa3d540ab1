/*
 * Routes output through two function pointers and a target pointer held in a Packer, so printing
 * code need not know where its text goes. A bind function sets all three together, packerWrite and
 * packerFormat pass the target to the matching adapter, and packerRelease clears them. Writing
 * needs a bound Packer; the target stays the caller's and is not freed here.
 */
#include "core/Packer.h"
#include "core/MemBuf.h"
#include "core/debug.h"

// The store's sinks; bound when the store module is linked in.
void storeAppend(StoreEntry *e, const char *buf, int len) __attribute__((weak));
void storeAppendFormatV(StoreEntry *e, const char *fmt, va_list vargs) __attribute__((weak));

static void packerMemBufAppend(void *target, const char *buf, int size);
static void packerMemBufVPrintf(void *target, const char *fmt, va_list vargs);
static void packerStoreAppend(void *target, const char *buf, int size);
static void packerStoreVPrintf(void *target, const char *fmt, va_list vargs);

// Adapters keep every call through the pointers type-correct.
static void packerMemBufAppend(void *target, const char *buf, int size)
{
    memBufAppend((MemBuf *)target, buf, size);
}

static void packerMemBufVPrintf(void *target, const char *fmt, va_list vargs)
{
    memBufVPrintf((MemBuf *)target, fmt, vargs);
}

static void packerStoreAppend(void *target, const char *buf, int size)
{
    storeAppend((StoreEntry *)target, buf, size);
}

static void packerStoreVPrintf(void *target, const char *fmt, va_list vargs)
{
    storeAppendFormatV((StoreEntry *)target, fmt, vargs);
}

void packerBindMemBuf(Packer *p, MemBuf *mb)
{
    velko_assert(p && mb);
    p->append = packerMemBufAppend;
    p->vprintf = packerMemBufVPrintf;
    p->real_handler = mb;
}

void packerBindStore(Packer *p, StoreEntry *e)
{
    velko_assert(p && e);
    // An undefined weak function has a null address, so this tests whether the store is linked in.
    // The message comes before the assertion so that the log names the cause.
    if (!storeAppend || !storeAppendFormatV) {
        debug(63, 0)("packerBindStore: the store is not linked into this program\n");
    }
    velko_assert(storeAppend && storeAppendFormatV);
    p->append = packerStoreAppend;
    p->vprintf = packerStoreVPrintf;
    p->real_handler = e;
}

void packerRelease(Packer *p)
{
    velko_assert(p);
    p->append = nullptr;
    p->vprintf = nullptr;
    p->real_handler = nullptr;
}

MemBuf *packerMemBuf(const Packer *p)
{
    velko_assert(p);
    // real_handler carries no type, so the append adapter serves as the tag that makes this cast
    // valid.
    return p->append == packerMemBufAppend ? static_cast<MemBuf *>(p->real_handler) : nullptr;
}

void packerWrite(Packer *p, const char *buf, int size)
{
    velko_assert(p);
    velko_assert(p->real_handler && p->append);
    p->append(p->real_handler, buf, size);
}

void packerFormat(Packer *p, const char *fmt, ...)
{
    velko_assert(p);
    velko_assert(p->real_handler && p->vprintf);
    va_list args;
    va_start(args, fmt);
    p->vprintf(p->real_handler, fmt, args);
    va_end(args);
}
