/*
 * Implements a growable pointer array whose slots past count are zeroed at each growth. Pushing
 * and reserving both go through arrayGrow when the capacity is too small; the objects pointed to
 * are never freed here.
 */
#include "core/Array.h"
#include "core/util.h"

// These checks must abort in every build.
#undef NDEBUG
#include <cassert>
#include <cstring>

static void arrayGrow(Array *a, int min_capacity);

Array *arrayNew(void)
{
    return (Array *)xcalloc(1, sizeof(Array));
}

void arrayReset(Array *a)
{
    assert(a);
    a->capacity = 0;
    a->count = 0;
    a->items = nullptr;
}

void arrayClear(Array *a)
{
    assert(a);
    xfree(a->items);
    a->items = nullptr;
}

void arrayFree(Array *a)
{
    assert(a);
    arrayClear(a);
    xfree(a);
}

// Grows by the minimum rounded up to 16 slots, not to it.
static void arrayGrow(Array *a, int min_capacity)
{
    assert(a->capacity < min_capacity);
    // The rounded minimum is added to the old capacity: going from 16 slots to at least 17 adds 32
    // and gives 48, which leaves room for later pushes.
    const int delta = (min_capacity + 15) / 16 * 16;
    assert(delta > 0);
    a->capacity += delta;
    a->items = (void **)xrealloc(a->items, (size_t)a->capacity * sizeof(void *));
    memset(a->items + a->count, 0, (size_t)(a->capacity - a->count) * sizeof(void *));
}

void arrayPush(Array *a, void *obj)
{
    assert(a);
    if (a->count >= a->capacity)
        arrayGrow(a, a->count + 1);
    a->items[a->count++] = obj;
}

void arrayReserve(Array *a, int n)
{
    assert(a);
    if (a->count + n > a->capacity)
        arrayGrow(a, a->count + n);
}
