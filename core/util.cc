#include "core/util.h"
#include "core/debug.h"
#include "core/tools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

long long heap_total = 0;

static char msgbuf[128];

[[noreturn]] static void allocFailed(const char *hookmsg, const char *prefix)
{
    if (fatalHook)
        fatalHook(hookmsg);
    else
        perror(prefix);
    exit(1);
}

void *xmalloc(size_t size)
{
    if (size < 1)
        size = 1;
    void *p = malloc(size);
    if (!p) {
        debug(1, 0)("xmalloc err allocating %d bytes, heapsize=%lli\n", (int)size, heap_total);
        snprintf(msgbuf, sizeof(msgbuf), "xmalloc: Unable to allocate %d bytes!\n", (int)size);
        allocFailed(msgbuf, "malloc");
    }
    heap_total += (long long)size;
    return p;
}

void *xcalloc(size_t count, size_t size)
{
    if (count < 1)
        count = 1;
    if (size < 1)
        size = 1;
    void *p = calloc(count, size);
    if (!p) {
        debug(1, 0)("xcalloc err allocating %d *%d bytes, heapsize=%lli\n", (int)count, (int)size, heap_total);
        snprintf(msgbuf, sizeof(msgbuf), "xcalloc: Unable to allocate %u blocks of %u bytes!\n", (unsigned)count, (unsigned)size);
        allocFailed(msgbuf, "xcalloc");
    }
    heap_total += (long long)malloc_usable_size(p);
    return p;
}

void *xrealloc(void *block, size_t size)
{
    if (size < 1)
        size = 1;
    size_t old = block ? malloc_usable_size(block) : 0;
    void *p = realloc(block, size);
    if (!p) {
        debug(1, 0)("xrealloc err reallocating pointer %p from %d to %d bytes, heapsize=%lli\n", block, (int)old, (int)size, heap_total);
        snprintf(msgbuf, sizeof(msgbuf), "xrealloc: Unable to reallocate %d bytes!\n", (int)size);
        allocFailed(msgbuf, "realloc");
    }
    heap_total += (long long)malloc_usable_size(p) - (long long)old;
    return p;
}

void xfreeNullSafe(void *block)
{
    if (block)
        xfreeRaw(block);
}

void xfreeRaw(void *block)
{
    heap_total -= (long long)malloc_usable_size(block);
    free(block);
}

char *xstrdup(const char *text)
{
    if (!text) {
        const char *m = "xstrdup: tried to dup a NULL pointer!\n";
        if (fatalHook)
            fatalHook(m);
        else
            fputs(m, stderr);
        exit(1);
    }
    size_t n = strlen(text) + 1;
    char *p = (char *)xmalloc(n);
    memcpy(p, text, n);
    return p;
}
