#include "store/stmem.h"

#include "core/debug.h"
#include "core/mem.h"
#include "core/util.h"

#include <cstddef>
#include <cstring>
#include <sys/uio.h>

long long store_mem_size = 0;
int store_mem_pages = 0;

static void memNodeFree(mem_node *p);
static void memNodeFreeFull(mem_node *p);
static mem_node *memNodeAllocFull(void);
static void memNodeRelease(mem_node *p);
static void memReplaceTail(mem_hdr *mem, mem_node *p);
static void memIndexAdd(mem_hdr *mem, mem_node *p);
static void memIndexDrop(mem_hdr *mem, int count);
static const mem_node *memPageAt(const mem_hdr *mem, int offset, int *start);

static mem_node *memNodeAllocFull(void)
{
    memDataInit(MEM_MEM_NODE, sizeof(mem_node));
    mem_node *p = (mem_node *)memAllocByType(MEM_MEM_NODE);
    p->size = SM_PAGE_SIZE;
    return p;
}

// Pool pages go back to their pool, shrunk tails to the system.
static void memNodeRelease(mem_node *p)
{
    if (p->size == SM_PAGE_SIZE)
        memFreeByType(p, MEM_MEM_NODE);
    else
        xfree(p);
}

static void memNodeFree(mem_node *p)
{
    memNodeRelease(p);
    store_mem_size -= SM_PAGE_SIZE;
    store_mem_pages--;
}

// memNodeFree of a page known to be a full pool page: nothing of it is read.
static void memNodeFreeFull(mem_node *p)
{
    memFreeByType(p, MEM_MEM_NODE);
    store_mem_size -= SM_PAGE_SIZE;
    store_mem_pages--;
}

// Puts p, holding the same bytes, in the place of the tail and frees the old
// tail; the page counters do not change.
static void memReplaceTail(mem_hdr *mem, mem_node *p)
{
    mem_node *old = mem->tail;
    if (mem->head == old) {
        mem->head = p;
    } else {
        mem_node *prev = mem->index && mem->index_count >= 2 ? mem->index[mem->index_count - 2] : mem->head;
        while (prev->next != old)
            prev = prev->next;
        prev->next = p;
    }
    if (mem->index && mem->index_count > 0 && mem->index[mem->index_count - 1] == old)
        mem->index[mem->index_count - 1] = p;
    mem->tail = p;
    memNodeRelease(old);
}

mem_node *memShrinkTail(mem_hdr *mem)
{
    mem_node *t = mem->tail;
    // Not worth a copy unless a quarter of the page or more would go.
    if (!t || t->size != SM_PAGE_SIZE || t->len > SM_PAGE_SIZE - SM_PAGE_SIZE / 4)
        return t;
    mem_node *p = (mem_node *)xmalloc(offsetof(mem_node, data) + (size_t)t->len);
    p->len = p->size = t->len;
    p->next = nullptr;
    memcpy(p->data, t->data, (size_t)t->len);
    memReplaceTail(mem, p);
    return p;
}

static void memIndexAdd(mem_hdr *mem, mem_node *p)
{
    if (!mem->index) {
        if (mem->head == p)
            return;  // a single page needs no index
        mem->index_size = 16;
        mem->index = (mem_node **)xcalloc((size_t)mem->index_size, sizeof(mem_node *));
        for (mem_node *q = mem->head; q != p; q = q->next)
            mem->index[mem->index_count++] = q;
    }
    if (mem->index_count == mem->index_size) {
        mem->index_size *= 2;
        mem->index = (mem_node **)xrealloc(mem->index, (size_t)mem->index_size * sizeof(mem_node *));
    }
    mem->index[mem->index_count++] = p;
}

// The first count pages have been freed.
static void memIndexDrop(mem_hdr *mem, int count)
{
    if (!mem->index || count == 0)
        return;
    velko_assert(count <= mem->index_count);
    mem->index_count -= count;
    memmove(mem->index, mem->index + count, (size_t)mem->index_count * sizeof(mem_node *));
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
    xfree(mem->index);
    mem->index = nullptr;
    mem->index_count = mem->index_size = 0;
}

int memFreeUpTo(mem_hdr *mem, int target_offset)
{
    if (mem->index && mem->index_count >= 2) {
        // Every page but the tail is a full pool page: the index names the
        // ones to free without a walk from page to page (each page's first
        // bytes are seldom in the cache by now).
        int whole = target_offset > mem->origin_offset ? (target_offset - mem->origin_offset) / SM_PAGE_SIZE : 0;
        if (whole > mem->index_count - 1)
            whole = mem->index_count - 1;  // the tail stays so that appends keep filling it
        for (int i = 0; i < whole; i++)
            memNodeFreeFull(mem->index[i]);
        mem->origin_offset += whole * SM_PAGE_SIZE;
        mem->head = mem->index[whole];
        memIndexDrop(mem, whole);
        return mem->origin_offset;
    }
    int current_offset = mem->origin_offset;
    mem_node *p = mem->head;
    int freed = 0;
    while (p && current_offset + p->len <= target_offset) {
        if (p == mem->tail) {
            // The tail stays so that appends keep filling it.
            mem->head = p;
            mem->origin_offset = current_offset;
            memIndexDrop(mem, freed);
            return current_offset;
        }
        mem_node *next = p->next;
        current_offset += p->len;
        memNodeFree(p);
        freed++;
        p = next;
    }
    memIndexDrop(mem, freed);
    // The walk stops at a page that straddles the target, or at the target
    // itself when it falls on a page boundary.
    mem->head = p;
    if (!p)
        mem->tail = nullptr;
    mem->origin_offset = current_offset;
    return current_offset;
}

// A shrunk tail gets a full page back before bytes join it, so that every
// page but the tail stays full.
static void memTailUnshrink(mem_hdr *mem)
{
    if (!mem->tail || mem->tail->size == SM_PAGE_SIZE)
        return;
    mem_node *p = memNodeAllocFull();
    p->len = mem->tail->len;
    memcpy(p->data, mem->tail->data, (size_t)p->len);
    memReplaceTail(mem, p);
}

// Links a page already holding its len bytes as the new tail.
static void memLinkTail(mem_hdr *mem, mem_node *p)
{
    store_mem_size += SM_PAGE_SIZE;
    store_mem_pages++;
    p->next = nullptr;
    if (!mem->head) {
        mem->head = mem->tail = p;
    } else {
        mem->tail->next = p;
        mem->tail = p;
    }
    memIndexAdd(mem, p);
}

void memAppend(mem_hdr *mem, const char *data, int len)
{
    debug(19, 6)("memAppend: len %d\n", len);
    if (len > 0)
        memTailUnshrink(mem);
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
        mem_node *p = memNodeAllocFull();
        memcpy(p->data, data, (size_t)n);
        p->len = n;
        memLinkTail(mem, p);
        data += n;
        len -= n;
    }
}

// The room last described: pages not in any chain yet, in the order a read
// fills them. Pages a read did not reach stay here for the next room, so a
// short read costs no trip to the pool and back.
static mem_node *memRoomPages[MEM_ROOM_PAGES_MAX];
static int memRoomPageCount = 0;
static const mem_hdr *memRoomChain = nullptr;
static const mem_node *memRoomTail = nullptr;
static size_t memRoomBytes = 0;

size_t memAppendRoom(mem_hdr *mem, size_t want, struct iovec *iov, int iov_max, int *iovcnt)
{
    int count = 0;
    size_t room = 0;
    memRoomChain = mem;
    memRoomTail = nullptr;
    if (want > 0 && iov_max > 0) {
        memTailUnshrink(mem);
        mem_node *t = mem->tail;
        if (t && t->len < SM_PAGE_SIZE) {
            const size_t free_bytes = (size_t)(SM_PAGE_SIZE - t->len);
            const size_t n = want < free_bytes ? want : free_bytes;
            iov[count].iov_base = t->data + t->len;
            iov[count].iov_len = n;
            count++;
            room += n;
            memRoomTail = t;
        }
    }
    for (int i = 0; room < want && count < iov_max && i < MEM_ROOM_PAGES_MAX; i++) {
        if (i == memRoomPageCount)
            memRoomPages[memRoomPageCount++] = memNodeAllocFull();
        const size_t n = want - room < SM_PAGE_SIZE ? want - room : SM_PAGE_SIZE;
        iov[count].iov_base = memRoomPages[i]->data;
        iov[count].iov_len = n;
        count++;
        room += n;
    }
    memRoomBytes = room;
    *iovcnt = count;
    return room;
}

void memAppendFilled(mem_hdr *mem, size_t len)
{
    debug(19, 6)("memAppendFilled: len %d\n", (int)len);
    velko_assert(mem == memRoomChain && len <= memRoomBytes);
    memRoomChain = nullptr;
    memRoomBytes = 0;
    if (len == 0)
        return;
    velko_assert(mem->tail == memRoomTail || !memRoomTail);
    if (memRoomTail) {
        const size_t free_bytes = (size_t)(SM_PAGE_SIZE - mem->tail->len);
        const size_t n = len < free_bytes ? len : free_bytes;
        mem->tail->len += (int)n;
        len -= n;
    }
    int used = 0;
    while (len > 0) {
        mem_node *p = memRoomPages[used++];
        p->len = len < SM_PAGE_SIZE ? (int)len : SM_PAGE_SIZE;
        len -= (size_t)p->len;
        memLinkTail(mem, p);
    }
    memRoomPageCount -= used;
    memmove(memRoomPages, memRoomPages + used, (size_t)memRoomPageCount * sizeof(mem_node *));
}

void memAppendRoomFree(void)
{
    for (int i = 0; i < memRoomPageCount; i++)
        memNodeRelease(memRoomPages[i]);
    memRoomPageCount = 0;
    memRoomChain = nullptr;
    memRoomBytes = 0;
}

// The page holding offset (or the page whose end it is), with its start in
// *start; null when the chain does not reach it.
static const mem_node *memPageAt(const mem_hdr *mem, int offset, int *start)
{
    const mem_node *p = mem->head;
    int t_off = mem->origin_offset;
    if (!p)
        return nullptr;
    if (offset < t_off) {
        // Those bytes are gone from memory; never read before the head page.
        debug(19, 1)("memCopy: offset %d is below the origin %d\n", offset, t_off);
        return nullptr;
    }
    if (mem->index && mem->index_count > 1) {
        // Start at the page holding offset (or the tail past the end).
        int i = (offset - t_off) / SM_PAGE_SIZE;
        if (i >= mem->index_count)
            i = mem->index_count - 1;
        p = mem->index[i];
        t_off += i * SM_PAGE_SIZE;
    }
    while (t_off + p->len < offset) {
        t_off += p->len;
        if (!p->next) {
            debug(19, 1)("memCopy: p->next == NULL\n");
            return nullptr;
        }
        p = p->next;
    }
    *start = t_off;
    return p;
}

ssize_t memCopy(const mem_hdr *mem, int offset, char *buf, size_t size)
{
    debug(19, 6)("memCopy: offset %d: size %d\n", offset, (int)size);
    if (!mem->head)
        return 0;
    velko_assert(size > 0);
    int t_off = 0;
    const mem_node *p = memPageAt(mem, offset, &t_off);
    if (!p)
        return 0;
    char *ptr_to_buf = buf;
    size_t bytes_to_go = size;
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

size_t memPieces(const mem_hdr *mem, int offset, size_t size, struct iovec *iov, int iov_max, int *iovcnt)
{
    int t_off = 0;
    const mem_node *p = size > 0 && iov_max > 0 ? memPageAt(mem, offset, &t_off) : nullptr;
    size_t described = 0;
    int pos = offset - t_off;
    int count = 0;  // kept here, not through the pointer, inside the walk
    while (p && described < size && count < iov_max) {
        size_t avail = (size_t)(p->len - pos);
        size_t n = size - described < avail ? size - described : avail;
        if (n > 0) {
            iov[count].iov_base = const_cast<char *>(p->data) + pos;
            iov[count].iov_len = n;
            count++;
            described += n;
        }
        p = p->next;
        pos = 0;
    }
    *iovcnt = count;
    return described;
}

int memTotalSize(const mem_hdr *mem)
{
    int total = 0;
    for (const mem_node *p = mem->head; p; p = p->next)
        total += p->len;
    return total;
}
