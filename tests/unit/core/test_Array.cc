/*
 * Exercises a growable array of pointers and the stack that shares its layout: how capacity grows,
 * what the slots hold afterwards, and in which order a stack gives items back. The items are
 * addresses of local integers, compared as pointers and never read. Clearing and resetting are
 * separate steps, and a null container ends the process.
 */
#include "core/Array.h"
#include "core/Stack.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Growth adds the needed minimum rounded up to 16 slots to the capacity.
TEST(Array, Capacity)
{
    // The amount rounded up is the whole count needed, not the shortfall: 3 items and a reserve of
    // 14 need 17, which rounds to 32 and is added to the 16 already there, giving 48.
    struct Case {
        const char *name;
        int pushes;
        int reserve;  // after the pushes
        int capacity;
    } cases[] = {
        {"first push", 1, 0, 16},
        {"sixteen pushes", 16, 0, 16},
        {"reserve 20 on empty", 0, 20, 32},
        {"reserve within capacity", 3, 13, 16},
        {"reserve one beyond", 3, 14, 16 + 32},
        {"push on a full 16", 17, 0, 16 + 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Array *a = arrayNew();
        EXPECT_EQ(a->capacity, 0);
        EXPECT_EQ(a->items, nullptr);
        std::vector<int> values(c.pushes);
        for (int i = 0; i < c.pushes; i++)
            arrayPush(a, &values[i]);
        if (c.reserve)
            arrayReserve(a, c.reserve);
        EXPECT_EQ(a->capacity, c.capacity);
        EXPECT_EQ(a->count, c.pushes);
        for (int i = 0; i < c.pushes; i++)
            EXPECT_EQ(a->items[i], &values[i]);
        // Slots beyond count must read as null, including those gained by growth.
        for (int i = c.pushes; i < a->capacity; i++)
            EXPECT_EQ(a->items[i], nullptr);
        arrayFree(a);
    }
}

TEST(Array, ClearKeepsCountsUntilReset)
{
    Array a;
    arrayReset(&a);
    int x;
    arrayPush(&a, &x);
    // Only the storage goes; count and capacity still describe it, so arrayReset must zero them
    // before the next push.
    arrayClear(&a);
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.capacity, 16);
    arrayReset(&a);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 0);
    arrayPush(&a, &x);
    EXPECT_EQ(a.items[0], &x);
    arrayClear(&a);
}

TEST(Stack, LastInFirstOut)
{
    Stack s;
    arrayReset(&s);
    EXPECT_EQ(stackTake(&s), nullptr);
    EXPECT_EQ(stackPeek(&s), nullptr);
    // Forty items exceed the first 16 slots, so the order has to survive a growth.
    int v[40];
    for (int &i : v)
        stackPush(&s, &i);
    EXPECT_EQ(stackPeek(&s), &v[39]);
    EXPECT_EQ(s.count, 40);
    for (int i = 39; i >= 0; i--)
        ASSERT_EQ(stackTake(&s), &v[i]);
    EXPECT_EQ(stackTake(&s), nullptr);
    EXPECT_EQ(s.count, 0);
    arrayClear(&s);
}

TEST(ArrayDeath, NullArrayAborts)
{
    // The dots match whichever quote characters the C library puts around the expression.
    EXPECT_DEATH(arrayPush(nullptr, nullptr), "Assertion .a. failed");
    EXPECT_DEATH(stackTake(nullptr), "Assertion .s. failed");
}

}  // namespace
