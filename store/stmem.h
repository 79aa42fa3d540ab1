// In-memory data pages of an object: a chain of fixed 4096-byte pages.
#pragma once

#include <atomic>
#include <cstddef>

#define SM_PAGE_SIZE 4096

struct mem_node {
    char data[SM_PAGE_SIZE];
    int len;         // 1 .. SM_PAGE_SIZE
    mem_node *next;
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

// Bytes of page memory in use, 4096 per page (statistics pages).
extern long long store_mem_size;

void memAppend(mem_hdr *mem, const char *data, int len);
// Bytes copied; 0 for an empty chain or an offset outside what is held.
ssize_t memCopy(const mem_hdr *mem, int offset, char *buf, size_t size);
// Frees whole pages below target (never the tail); returns the new origin.
int memFreeUpTo(mem_hdr *mem, int target_offset);
void memFreeAll(mem_hdr *mem);
// Bytes held in the chain.
int memTotalSize(const mem_hdr *mem);
