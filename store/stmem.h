// In-memory data pages of an object: a chain of 4096-byte pages; the last
// page of finished data may be a right-sized copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <sys/types.h>

struct iovec;

#define SM_PAGE_SIZE 4096

// A page from the mem_node pool has room for SM_PAGE_SIZE bytes. The tail of
// a completed object may be a right-sized copy instead (size below
// SM_PAGE_SIZE, plain allocation holding only len bytes of data).
struct mem_node {
    int len;         // 1 .. size
    int size;        // room in data: SM_PAGE_SIZE, or len for a shrunk tail
    mem_node *next;
    char data[SM_PAGE_SIZE];
};

// The chain held by a MemObject.
struct mem_hdr {
    mem_node *head;
    mem_node *tail;
    int origin_offset;  // object offset of the first byte of head
    // Every page but the tail is full, so page i starts at origin_offset +
    // i * SM_PAGE_SIZE: copies find their first page here instead of
    // walking the chain. Kept only once a second page exists.
    mem_node **index;
    int index_count;
    int index_size;
};

// Bytes of page memory in use, 4096 per page (statistics pages); a shrunk
// tail still counts as a page here and in store_mem_pages.
extern long long store_mem_size;
// Pages held over all chains: what the memory limit counts.
extern int store_mem_pages;

void memAppend(mem_hdr *mem, const char *data, int len);
// Appending without a copy: memAppendRoom describes room for up to want
// bytes at the chain's end (the tail's unused part, then pages not yet in
// the chain) as at most iov_max pieces and returns the bytes of room; a read
// fills them from the front, and memAppendFilled(len) then makes the first
// len bytes of the room part of the chain, as memAppend of the same bytes
// would have. Nothing else may touch the chain in between. Pages of the
// room a read did not reach are kept for the next room (at most
// MEM_ROOM_PAGES_MAX; memAppendRoomFree gives them back).
#define MEM_ROOM_PAGES_MAX 16
size_t memAppendRoom(mem_hdr *mem, size_t want, struct iovec *iov, int iov_max, int *iovcnt);
void memAppendFilled(mem_hdr *mem, size_t len);
void memAppendRoomFree(void);
// Bytes copied; 0 for an empty chain or an offset outside what is held.
ssize_t memCopy(const mem_hdr *mem, int offset, char *buf, size_t size);
// Describes up to size bytes held from offset on, without copying them, as
// at most iov_max pieces pointing into the pages; returns the bytes
// described (0 outside what is held). A page keeps its place until it is
// freed, except a tail not yet full: completing the object may replace it
// by a right-sized copy (memShrinkTail).
size_t memPieces(const mem_hdr *mem, int offset, size_t size, struct iovec *iov, int iov_max, int *iovcnt);
// Frees whole pages below target (never the tail); returns the new origin.
int memFreeUpTo(mem_hdr *mem, int target_offset);
void memFreeAll(mem_hdr *mem);
// Bytes held in the chain.
int memTotalSize(const mem_hdr *mem);
// For data that will not grow: a tail page mostly unused is replaced by a
// right-sized copy of its bytes. Returns the tail now held (the old one is
// freed when replaced). A later append first gives the tail a full page back.
mem_node *memShrinkTail(mem_hdr *mem);
