/*
 * Link handling for two kinds of list. The doubly linked functions patch a node supplied by the
 * caller together with the head and tail of its list, and never allocate or free it. The singly
 * linked ones allocate a node per element and release it on removal.
 */
#include "core/list.h"
#include "core/debug.h"
#include "core/mem.h"

static MemPool *dlink_node_pool = nullptr;

void dlinkPrepend(void *data, dlink_node *m, DlinkHead *list)
{
    velko_assert(m && list);
    m->data = data;
    m->prev = nullptr;
    m->next = list->head;
    if (list->head)
        list->head->prev = m;
    list->head = m;
    if (!list->tail)
        list->tail = m;
}

void dlinkAppend(void *data, dlink_node *m, DlinkHead *list)
{
    velko_assert(m && list);
    m->data = data;
    m->next = nullptr;
    m->prev = list->tail;
    if (list->tail)
        list->tail->next = m;
    list->tail = m;
    if (!list->head)
        list->head = m;
}

// The node must be on this very list, since head and tail are corrected only where they point at
// it. Its data pointer stays, and the node is not released.
void dlinkUnlink(dlink_node *m, DlinkHead *list)
{
    velko_assert(m && list);
    if (m->next)
        m->next->prev = m->prev;
    if (m->prev)
        m->prev->next = m->next;
    if (m == list->head)
        list->head = m->next;
    if (m == list->tail)
        list->tail = m->prev;
    m->next = m->prev = nullptr;
}

dlink_node *dlinkNodeCreate(void)
{
    if (!dlink_node_pool)
        dlink_node_pool = memPoolCreate("Dlink list nodes", sizeof(dlink_node));
    return (dlink_node *)memPoolAlloc(dlink_node_pool);
}

void dlinkNodeRelease(dlink_node *m)
{
    if (!m)
        return;
    velko_assert(dlink_node_pool);
    memPoolFree(dlink_node_pool, m);
}

void linkListAppend(link_list **list, void *ptr)
{
    velko_assert(list);
    link_list *node = (link_list *)memAllocByType(MEM_LINK_LIST);
    node->ptr = ptr;
    node->next = nullptr;
    // Walking the addresses of the links lets an empty list take the same path as a full one.
    while (*list)
        list = &(*list)->next;
    *list = node;
}

void *linkListPopFront(link_list **list)
{
    velko_assert(list);
    link_list *node = *list;
    if (!node)
        return nullptr;
    // Read before the node goes back to its pool. A stored null looks to the caller like an empty
    // list.
    void *ptr = node->ptr;
    *list = node->next;
    memFreeByType(node, MEM_LINK_LIST);
    return ptr;
}
