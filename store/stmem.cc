#include "store/stmem.h"

#include "core/debug.h"
#include "core/mem.h"

#include <cstring>

long long store_mem_size = 0;

static mem_node *memNodeNew(void);
static void memNodeFree(mem_node *p);

static mem_node *memNodeNew(void)
{
    memDataInit(MEM_MEM_NODE, sizeof(mem_node));
    mem_node *p = (mem_node *)memAllocByType(MEM_MEM_NODE);
    store_mem_size += SM_PAGE_SIZE;
    return p;
}

static void memNodeFree(mem_node *p)
{
    memFreeByType(p, MEM_MEM_NODE);
    store_mem_size -= SM_PAGE_SIZE;
}

void memFreeAll(mem_hdr *mem)
{
    mem_node *p = mem->head;
    while (p) {
        mem_node *next = p->next;
        memNodeFree(p);
        p = next;
    }
    mem->head = mem->tail = nullptr;
    mem->origin_offset = 0;
}

int memFreeUpTo(mem_hdr *mem, int target_offset)
{
    int current_offset = mem->origin_offset;
    mem_node *p = mem->head;
    while (p && current_offset + p->len <= target_offset) {
        if (p == mem->tail) {
            // The tail stays so that appends keep filling it.
            mem->head = p;
            mem->origin_offset = current_offset;
            return current_offset;
        }
        mem_node *next = p->next;
        current_offset += p->len;
        memNodeFree(p);
        p = next;
    }
    // The walk stops at a page that straddles the target, or at the target
    // itself when it falls on a page boundary.
    mem->head = p;
    if (!p)
        mem->tail = nullptr;
    mem->origin_offset = current_offset;
    return current_offset;
}

void memAppend(mem_hdr *mem, const char *data, int len)
{
    debug(19, 6)("memAppend: len %d\n", len);
    if (mem->tail && mem->tail->len < SM_PAGE_SIZE) {
        int room = SM_PAGE_SIZE - mem->tail->len;
        int n = len < room ? len : room;
        memcpy(mem->tail->data + mem->tail->len, data, (size_t)n);
        mem->tail->len += n;
        data += n;
        len -= n;
    }
    while (len > 0) {
        int n = len < SM_PAGE_SIZE ? len : SM_PAGE_SIZE;
        mem_node *p = memNodeNew();
        memcpy(p->data, data, (size_t)n);
        p->len = n;
        if (!mem->head) {
            mem->head = mem->tail = p;
        } else {
            mem->tail->next = p;
            mem->tail = p;
        }
        data += n;
        len -= n;
    }
}

ssize_t memCopy(const mem_hdr *mem, int offset, char *buf, size_t size)
{
    mem_node *p = mem->head;
    int t_off = mem->origin_offset;
    size_t bytes_to_go = size;
    debug(19, 6)("memCopy: offset %d: size %d\n", offset, (int)size);
    if (!p)
        return 0;
    velko_assert(size > 0);
    if (offset < t_off) {
        // Those bytes are gone from memory; never read before the head page.
        debug(19, 1)("memCopy: offset %d is below the origin %d\n", offset, t_off);
        return 0;
    }
    while (t_off + p->len < offset) {
        t_off += p->len;
        if (!p->next) {
            debug(19, 1)("memCopy: p->next == NULL\n");
            return 0;
        }
        p = p->next;
    }
    char *ptr_to_buf = buf;
    int pos = offset - t_off;
    while (p && bytes_to_go > 0) {
        size_t avail = (size_t)(p->len - pos);
        size_t n = bytes_to_go < avail ? bytes_to_go : avail;
        memcpy(ptr_to_buf, p->data + pos, n);
        ptr_to_buf += n;
        bytes_to_go -= n;
        p = p->next;
        pos = 0;
    }
    return (ssize_t)(size - bytes_to_go);
}

int memTotalSize(const mem_hdr *mem)
{
    int total = 0;
    for (const mem_node *p = mem->head; p; p = p->next)
        total += p->len;
    return total;
}
