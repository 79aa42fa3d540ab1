/*
 * Takes or reads the last array item; taking only lowers count.
 */
#include "core/Stack.h"

#undef NDEBUG
#include <cassert>

void *stackTake(Stack *s)
{
    assert(s);
    return s->count ? s->items[--s->count] : nullptr;
}

void *stackPeek(Stack *s)
{
    assert(s);
    return s->count ? s->items[s->count - 1] : nullptr;
}
