// A binary min-heap of keyed nodes in an array, as the heap replacement
// policy keeps its objects: the smallest key is removed first.
#pragma once

typedef double heap_key;
typedef void *heap_t;
// The key of a node's data at the heap's age.
typedef heap_key heap_key_func(void *data, double age);

struct heap_node {
    heap_key key;
    int id;  // index in the array
    heap_t data;
};

struct heap {
    int size;   // capacity
    int last;   // nodes in use
    heap_key_func *gen_key;
    double age;
    heap_node **nodes;
};

heap *heapNew(int capacity, heap_key_func *gen_key);
void heapDestroy(heap *hp);
heap_node *heapInsert(heap *hp, heap_t data);
// Removes the node and frees it; returns its data.
heap_t heapDelete(heap *hp, heap_node *elm);
// Recomputes the node's key for data; returns the old data.
heap_t heapUpdate(heap *hp, heap_node *elm, heap_t data);
// The data of the smallest key, removed; null when empty.
heap_t heapExtractMin(heap *hp);
heap_key heapMinKey(const heap *hp);
heap_t heapPeekData(const heap *hp, int n);
int heapEmpty(const heap *hp);
int heapNodes(const heap *hp);
// 1 when no node's key exceeds its children's; a violation is printed.
int verifyHeap(const heap *hp);

// The heap keys of store entries (smaller leaves first).
heap_key HeapKeyGen_StoreEntry_LRU(void *entry, double heap_age);
heap_key HeapKeyGen_StoreEntry_GDSF(void *entry, double heap_age);
heap_key HeapKeyGen_StoreEntry_LFUDA(void *entry, double heap_age);
