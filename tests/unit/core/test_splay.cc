#include "core/splay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

int intCmp(const void *key, const void *data)
{
    const int a = *(const int *)key, b = *(const int *)data;
    return a < b ? -1 : a > b ? 1 : 0;
}

void collect(void *data, void *state)
{
    ((std::vector<int> *)state)->push_back(*(int *)data);
}

int destroyed = 0;
void countDestroy(void *) { destroyed++; }

std::vector<int> inOrder(splayNode *top)
{
    std::vector<int> out;
    splayWalk(top, collect, &out);
    return out;
}

TEST(Splay, InsertKeepsOrderAndRefusesDuplicates)
{
    std::vector<int> values(300);
    for (int i = 0; i < 300; i++)
        values[i] = i * 3;
    std::mt19937 rng(7);
    std::shuffle(values.begin(), values.end(), rng);
    splayNode *top = nullptr;
    for (int &v : values) {
        top = splayInsert(&v, top, intCmp);
        EXPECT_EQ(top->data, &v);  // the new node is the root
    }
    std::vector<int> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(inOrder(top), sorted);

    // an equal key: the old root comes back and nothing is added
    int again = 150;
    splayNode *before = splaySplay(&again, top, intCmp);
    top = splayInsert(&again, before, intCmp);
    EXPECT_EQ(top, before);
    EXPECT_EQ(splayLastResult, 0);
    EXPECT_NE(top->data, &again);
    EXPECT_EQ(inOrder(top).size(), 300u);

    destroyed = 0;
    splayDestroy(top, countDestroy);
    EXPECT_EQ(destroyed, 300);
}

TEST(Splay, SplayBringsTheClosestNodeUp)
{
    int v[] = {10, 20, 30, 40, 50};
    splayNode *top = nullptr;
    for (int &x : v)
        top = splayInsert(&x, top, intCmp);
    struct Case {
        int key;
        int root_either, root_or;
        int sign;
    } cases[] = {
        {30, 30, 30, 0}, {10, 10, 10, 0}, {50, 50, 50, 0}, {35, 30, 40, 2}, {5, 10, 10, -1}, {99, 50, 50, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        top = splaySplay(&c.key, top, intCmp);
        const int root = *(int *)top->data;
        EXPECT_TRUE(root == c.root_either || root == c.root_or) << root;
        const int expect_sign = c.sign == 2 ? (c.key < root ? -1 : 1) : c.sign;
        EXPECT_EQ((splayLastResult > 0) - (splayLastResult < 0), expect_sign);
        EXPECT_EQ(inOrder(top), std::vector<int>({10, 20, 30, 40, 50}));
    }
    splayDestroy(top, nullptr);

    int key = 1;
    EXPECT_EQ(splaySplay(&key, nullptr, intCmp), nullptr);
    EXPECT_EQ(splayLastResult, -1);
}

}  // namespace
