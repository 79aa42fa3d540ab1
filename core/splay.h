// Top-down splay tree keyed by a comparison function.
#pragma once

struct splayNode {
    void *data;
    splayNode *left;
    splayNode *right;
};

typedef int SPLAYCMP(const void *key, const void *node_data);  // <0, 0, >0
typedef void SPLAYWALKEE(void *node_data, void *state);
typedef void SPLAYFREE(void *node_data);

// The result of the last comparison; -1 after a splay of an empty tree.
extern int splayLastResult;

splayNode *splaySplay(const void *key, splayNode *top, SPLAYCMP *compare);
// Returns the new root; data equal to an existing node is refused (old root).
splayNode *splayInsert(void *data, splayNode *top, SPLAYCMP *compare);
// In order: left, node, right.
void splayWalk(splayNode *top, SPLAYWALKEE *walkee, void *state);
void splayDestroy(splayNode *top, SPLAYFREE *free_func);
