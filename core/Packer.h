// A pair of output operations bound to a MemBuf or a store entry, so one
// printing routine can write into either.
#pragma once

#include <cstdarg>

struct MemBuf;
struct StoreEntry;

typedef void PackerAppend(void *target, const char *buf, int size);
typedef void PackerVPrintf(void *target, const char *fmt, va_list vargs);

struct Packer {
    PackerAppend *append;
    PackerVPrintf *vprintf;
    void *real_handler;  // the MemBuf or StoreEntry
};

void packerBindMemBuf(Packer *p, MemBuf *mb);
// Binds to the store's append and formatted-append operations.
void packerBindStore(Packer *p, StoreEntry *e);
void packerRelease(Packer *p);
// The MemBuf p is bound to, NULL when it is bound to something else.
MemBuf *packerMemBuf(const Packer *p);
void packerWrite(Packer *p, const char *buf, int size);
void packerFormat(Packer *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
