// A Stack is an Array used from its end.
#pragma once

#include "core/Array.h"

typedef Array Stack;

inline void stackPush(Stack *s, void *obj) { arrayPush(s, obj); }
// The last pointer, removed; null when the stack is empty.
void *stackTake(Stack *s);
// The last pointer, left in place; null when the stack is empty.
void *stackPeek(Stack *s);
