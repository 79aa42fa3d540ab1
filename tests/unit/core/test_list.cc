/*
 * Checks two list kinds: a doubly linked list whose nodes the caller supplies, and a pointer queue
 * whose nodes are counted under MEM_LINK_LIST. The doubly linked tests store letters as data and
 * read the list from both ends through walk(), so a wrong prev link shows up as well as a wrong
 * next link. The pool has to be set up before nodes are taken from it, which a global test
 * environment does ahead of the first test.
 */
#include "core/list.h"
#include "core/mem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MemEnv : testing::Environment {
    void SetUp() override { memInit(); }
};
// The variable exists so that registration runs during static initialization, before the tests
// start; gtest owns and deletes the environment.
const testing::Environment *const mem_env = testing::AddGlobalTestEnvironment(new MemEnv);

// The list read both ways: "abc|cba".
std::string walk(const DlinkHead &list)
{
    std::string fwd, back;
    for (dlink_node *n = list.head; n; n = n->next)
        fwd += *(const char *)n->data;
    for (dlink_node *n = list.tail; n; n = n->prev)
        back += *(const char *)n->data;
    return fwd + "|" + back;
}

TEST(Dlink, UnlinkAtHeadMiddleTail)
{
    struct Case {
        int index;
        const char *after;
    } cases[] = {
        {0, "bcde|edcb"}, {2, "abde|edba"}, {4, "abcd|dcba"}, {1, "acde|edca"},
    };
    static const char letters[] = "abcde";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        DlinkHead list{};
        dlink_node nodes[5];
        for (int i = 0; i < 5; i++)
            dlinkAppend((void *)&letters[i], &nodes[i], &list);
        ASSERT_EQ(walk(list), "abcde|edcba");
        dlinkUnlink(&nodes[c.index], &list);
        EXPECT_EQ(walk(list), c.after);
        // An unlinked node must not keep pointers into the list it left.
        EXPECT_EQ(nodes[c.index].prev, nullptr);
        EXPECT_EQ(nodes[c.index].next, nullptr);
    }

    // down to empty and back
    DlinkHead list{};
    dlink_node only;
    dlinkPrepend((void *)&letters[0], &only, &list);
    dlinkUnlink(&only, &list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
}

TEST(Dlink, PrependAndAppendMix)
{
    static const char letters[] = "abcd";
    DlinkHead list{};
    dlink_node n[4];
    // The list grows as b, ab, abc, dabc.
    dlinkAppend((void *)&letters[1], &n[1], &list);
    dlinkPrepend((void *)&letters[0], &n[0], &list);
    dlinkAppend((void *)&letters[2], &n[2], &list);
    dlinkPrepend((void *)&letters[3], &n[3], &list);
    EXPECT_EQ(walk(list), "dabc|cbad");
}

TEST(Dlink, PooledNodes)
{
    dlink_node *a = dlinkNodeCreate();
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(a->prev, nullptr);
    dlinkNodeRelease(a);
    dlinkNodeRelease(nullptr);
}

TEST(LinkList, AppendThenPopInOrder)
{
    // Counts are compared with this starting level, so nodes held elsewhere do not matter.
    const int in_use = memInUse(MEM_LINK_LIST);
    int v[3];
    link_list *list = nullptr;
    EXPECT_EQ(linkListPopFront(&list), nullptr);
    for (int &x : v)
        linkListAppend(&list, &x);
    EXPECT_EQ(memInUse(MEM_LINK_LIST), in_use + 3);
    for (int &x : v)
        EXPECT_EQ(linkListPopFront(&list), &x);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(linkListPopFront(&list), nullptr);
    EXPECT_EQ(memInUse(MEM_LINK_LIST), in_use);
}

}  // namespace
