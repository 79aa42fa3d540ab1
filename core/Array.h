// Growable array of pointers; the idle stacks and pool list are built on it.
// Broken invariants here use the runtime library's assert, which aborts.
#pragma once

struct Array {
    int capacity;
    int count;
    void **items;
};

Array *arrayNew(void);
void arrayReset(Array *a);
void arrayPush(Array *a, void *obj);
void arrayReserve(Array *a, int n);
// Releases the item storage only; the array must be reset before reuse.
void arrayClear(Array *a);
void arrayFree(Array *a);
