/*
 * Keeps a self-adjusting binary search tree: splaySplay moves the node where a search ends to the
 * root, and splayInsert then splits the tree there around the new node. The sign of the last
 * comparison stays in splayLastResult, one global shared by all trees, so it must be read before
 * another splay runs. Callers have to store the returned root, because their old pointer may now
 * be an inner node.
 */
#include "core/splay.h"
#include "core/util.h"

int splayLastResult = 0;

// Top-down splay: nodes passed on the way down hang off a temporary header's
// left-hand and right-hand trees, which become the new root's subtrees.
splayNode *splaySplay(const void *key, splayNode *top, SPLAYCMP *compare)
{
    if (!top) {
        splayLastResult = -1;
        return nullptr;
    }
    splayNode header{};
    splayNode *l = &header;
    splayNode *r = &header;
    for (;;) {
        splayLastResult = compare(key, top->data);
        if (splayLastResult < 0) {
            if (!top->left)
                break;
            splayLastResult = compare(key, top->left->data);
            if (splayLastResult < 0) {
                // Two steps in the same direction rotate first, which shortens long chains. With
                // 30 over 20 over 10 and key 10, 20 is lifted above 30, then linked right as a
                // whole, and 10 becomes the top.
                splayNode *y = top->left;  // rotate right
                top->left = y->right;
                y->right = top;
                top = y;
                if (!top->left)
                    break;
            }
            r->left = top;  // link right
            r = top;
            top = top->left;
        } else if (splayLastResult > 0) {
            if (!top->right)
                break;
            splayLastResult = compare(key, top->right->data);
            if (splayLastResult > 0) {
                splayNode *y = top->right;  // rotate left
                top->right = y->left;
                y->left = top;
                top = y;
                if (!top->right)
                    break;
            }
            l->right = top;  // link left
            l = top;
            top = top->right;
        } else {
            break;
        }
    }
    // The last top's own subtrees fill the open ends of the two side trees. This must precede the
    // next two lines: if nothing was linked on a side, l or r is still the header, and the subtree
    // passes through it back to top unchanged.
    l->right = top->left;
    r->left = top->right;
    top->left = header.right;
    top->right = header.left;
    return top;
}

splayNode *splayInsert(void *data, splayNode *top, SPLAYCMP *compare)
{
    splayNode *node = (splayNode *)xcalloc(1, sizeof(splayNode));
    node->data = data;
    if (!top)
        return node;
    top = splaySplay(data, top, compare);
    if (splayLastResult < 0) {
        node->left = top->left;
        node->right = top;
        top->left = nullptr;
        return node;
    }
    if (splayLastResult > 0) {
        node->right = top->right;
        node->left = top;
        top->right = nullptr;
        return node;
    }
    // no duplicates
    xfree(node);
    // The equal node is now the root. The new data was not stored or freed, so it remains the
    // caller's.
    return top;
}

void splayWalk(splayNode *top, SPLAYWALKEE *walkee, void *state)
{
    if (!top)
        return;
    splayWalk(top->left, walkee, state);
    walkee(top->data, state);
    splayWalk(top->right, walkee, state);
}

void splayDestroy(splayNode *top, SPLAYFREE *free_func)
{
    if (!top)
        return;
    // Both subtrees go first, since their pointers are read from the node that is freed last.
    splayDestroy(top->left, free_func);
    splayDestroy(top->right, free_func);
    if (free_func)
        free_func(top->data);
    xfree(top);
}
