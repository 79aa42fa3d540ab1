// Doubly linked lists of dlink_node and the singly linked link_list.
#pragma once

struct dlink_node {
    void *data;
    dlink_node *prev;
    dlink_node *next;
};

struct DlinkHead {
    dlink_node *head;
    dlink_node *tail;
};

void dlinkPrepend(void *data, dlink_node *m, DlinkHead *list);
void dlinkAppend(void *data, dlink_node *m, DlinkHead *list);
void dlinkUnlink(dlink_node *m, DlinkHead *list);
// Nodes of the pool "Dlink list nodes", created on first use.
dlink_node *dlinkNodeCreate(void);
void dlinkNodeRelease(dlink_node *m);

// Nodes come from the "link_list" pool.
struct link_list {
    void *ptr;
    link_list *next;
};

void linkListAppend(link_list **list, void *ptr);
// The first element, its node released; null for an empty list.
void *linkListPopFront(link_list **list);
