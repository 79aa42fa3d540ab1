/*
 * Orders opaque data pointers by a numeric key in an array-backed tree. Keys are computed by the
 * heap's gen_key callback on insertion and update, from the age at that moment, so a later change
 * of age leaves stored keys alone. Each swap rewrites both nodes' ids, which lets deletion and
 * update go straight from a node pointer to its slot. The heap owns the nodes but not their data,
 * and a node pointer is dead once that node is deleted or extracted.
 */
#include "store/heap.h"

#include "core/debug.h"
#include "core/util.h"

#include <cstdio>

#define LEFT(i) (2 * (i) + 1)
#define RIGHT(i) (2 * (i) + 2)
#define PARENT(i) (((i) - 1) / 2)

static void heapSwap(heap *hp, int a, int b);
static void heapSiftUp(heap *hp, heap_node *elm);
static void heapSiftDown(heap *hp, heap_node *elm);
static void heapGrow(heap *hp);

static int heapNodeExists(const heap *hp, int n)
{
    return n >= 0 && n < hp->last && hp->nodes[n] != nullptr;
}

heap *heapNew(int capacity, heap_key_func *gen_key)
{
    heap *hp = (heap *)xcalloc(1, sizeof(heap));
    if (capacity <= 0)
        capacity = 32;
    hp->size = capacity;
    hp->nodes = (heap_node **)xcalloc((size_t)capacity, sizeof(heap_node *));
    hp->last = 0;
    hp->gen_key = gen_key;
    hp->age = 0;
    return hp;
}

void heapDestroy(heap *hp)
{
    for (int i = 0; i < hp->last; i++)
        xfree(hp->nodes[i]);
    xfree(hp->nodes);
    xfree(hp);
}

static void heapGrow(heap *hp)
{
    // Capacity doubles up to 10000 slots and then grows by half: 32 becomes 64, 12000 becomes
    // 18000.
    int newsize = hp->size <= 10000 ? hp->size * 2 : (int)(hp->size * 1.5);
    hp->nodes = (heap_node **)xrealloc(hp->nodes, (size_t)newsize * sizeof(heap_node *));
    for (int i = hp->size; i < newsize; i++)
        hp->nodes[i] = nullptr;
    hp->size = newsize;
}

static void heapSwap(heap *hp, int a, int b)
{
    heap_node *t = hp->nodes[a];
    hp->nodes[a] = hp->nodes[b];
    hp->nodes[b] = t;
    hp->nodes[a]->id = a;
    hp->nodes[b]->id = b;
}

static void heapSiftUp(heap *hp, heap_node *elm)
{
    while (elm->id > 0) {
        int parent = PARENT(elm->id);
        if (!(elm->key < hp->nodes[parent]->key))
            break;
        heapSwap(hp, elm->id, parent);
    }
}

static void heapSiftDown(heap *hp, heap_node *elm)
{
    for (;;) {
        int left = LEFT(elm->id);
        // The array has no gaps, so a node without a left child has no right child either.
        if (left >= hp->last)
            return;
        int right = RIGHT(elm->id);
        int smaller = right < hp->last && hp->nodes[right]->key < hp->nodes[left]->key ? right : left;
        // Unordered keys (NaN) sink too, so that they never block the order.
        if (elm->key > hp->nodes[smaller]->key || !(elm->key <= hp->nodes[smaller]->key))
            heapSwap(hp, elm->id, smaller);
        else
            return;
    }
}

heap_node *heapInsert(heap *hp, heap_t data)
{
    if (hp->last == hp->size)
        heapGrow(hp);
    heap_node *elm = (heap_node *)xcalloc(1, sizeof(heap_node));
    elm->key = hp->gen_key(data, hp->age);
    elm->data = data;
    elm->id = hp->last;
    hp->nodes[hp->last++] = elm;
    heapSiftUp(hp, elm);
    return elm;
}

heap_t heapDelete(heap *hp, heap_node *elm)
{
    // The slot is saved because heapSwap changes elm->id.
    const int at = elm->id;
    velko_assert(heapNodeExists(hp, at) && hp->nodes[at] == elm);
    heap_t data = elm->data;
    const int lastn = hp->last - 1;
    heapSwap(hp, at, lastn);
    hp->nodes[lastn] = nullptr;
    hp->last--;
    xfree(elm);
    // The last node may come from another subtree and be smaller than its new parent. In 1, 10, 2,
    // 11, 12, 3, deleting 11 puts 3 below 10, so it has to rise; in other cases it has to sink.
    if (at != lastn && hp->last > 0) {
        heap_node *moved = hp->nodes[at];
        if (moved->id > 0 && moved->key < hp->nodes[PARENT(moved->id)]->key)
            heapSiftUp(hp, moved);
        heapSiftDown(hp, moved);
    }
    return data;
}

heap_t heapUpdate(heap *hp, heap_node *elm, heap_t data)
{
    heap_t old = elm->data;
    elm->key = hp->gen_key(data, hp->age);
    elm->data = data;
    if (elm->id > 0 && elm->key < hp->nodes[PARENT(elm->id)]->key)
        heapSiftUp(hp, elm);
    // After a rise this stops at once, since the node is already no larger than its children.
    heapSiftDown(hp, elm);
    return old;
}

heap_t heapExtractMin(heap *hp)
{
    if (hp->last <= 0)
        return nullptr;
    return heapDelete(hp, hp->nodes[0]);
}

heap_key heapMinKey(const heap *hp)
{
    velko_assert(heapNodeExists(hp, 0));
    return hp->nodes[0]->key;
}

heap_t heapPeekData(const heap *hp, int n)
{
    // n is an array slot, not a rank; only slot 0 is known to hold the smallest key.
    velko_assert(heapNodeExists(hp, n));
    return hp->nodes[n]->data;
}

int heapEmpty(const heap *hp)
{
    return hp->last <= 0;
}

int heapNodes(const heap *hp)
{
    return hp->last;
}

int verifyHeap(const heap *hp)
{
    for (int i = 0; i < hp->last; i++) {
        const int kids[2] = {LEFT(i), RIGHT(i)};
        for (int k : kids) {
            if (k < hp->last && hp->nodes[i]->key > hp->nodes[k]->key) {
                printf("verifyHeap: violated at %d", i);
                for (int j = 0; j < hp->last; j++)
                    printf("%d\tKey = %.04f\n", j, hp->nodes[j]->key);
                return 0;
            }
        }
    }
    return 1;
}
