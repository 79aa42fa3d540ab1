// The radix tree: a PATRICIA tree over the bits of byte-string keys, with
// prefix masks. A search walks down to the one leaf its bits lead to; when
// that leaf's key differs, the masks on the way back up name the shorter
// prefixes that may still cover the key. A mask is listed at the highest
// node of its leaf's path whose bit lies within the mask (below it every
// key shares the masked bits), so masks met lower are the longer ones.
//
// Every leaf comes with an internal node; a tree of n keys uses n - 1 of
// them. A key's chain holds one node in use, whichever leaf it came with,
// and deleting moves a node's place to the one that is freed, so each
// caller's pair can go when its leaf does.

#include "config/radix.h"

#include "core/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int velko_max_keylen = 0;

static unsigned char *rn_zeros = nullptr;
static unsigned char *rn_ones = nullptr;
static unsigned char *rn_work = nullptr;  // a masked search key
static velko_radix_node_head *mask_rnhead = nullptr;

static int rnLeaf(const velko_radix_node *x)
{
    return x->rn_b < 0;
}

static int rnKeyLen(const unsigned char *key)
{
    return key[0] < velko_max_keylen ? key[0] : velko_max_keylen;
}

static int rnBit(const unsigned char *key, int bit)
{
    const int byte = bit >> 3;
    if (byte >= rnKeyLen(key))
        return 0;
    return (key[byte] & (0x80 >> (bit & 7))) != 0;
}

// The first bit from off at which the two keys differ (over a's length),
// or -1 when they are equal.
static int rnFirstDiff(const unsigned char *a, const unsigned char *b, int off)
{
    const int len = rnKeyLen(a);
    const int blen = rnKeyLen(b);
    for (int i = off >> 3; i < len; i++) {
        const unsigned char x = (unsigned char)(a[i] ^ (i < blen ? b[i] : 0));
        if (x == 0)
            continue;
        int bit = i * 8;
        for (unsigned char m = 0x80; !(x & m); m >>= 1)
            bit++;
        return bit;
    }
    return -1;
}

// The length in bits of a prefix mask counted from the start of the key,
// -1 when it is not one (a one after a zero).
static int rnPrefixLen(const unsigned char *mask, int skip)
{
    const int len = rnKeyLen(mask);
    int bits = -1;
    for (int i = skip; i < len; i++) {
        for (unsigned char m = 0x80; m; m >>= 1) {
            const int one = (mask[i] & m) != 0;
            const int pos = i * 8 + (7 - __builtin_ctz(m));
            if (bits < 0 && !one)
                bits = pos;
            else if (bits >= 0 && one)
                return -1;
        }
    }
    return bits < 0 ? len * 8 : bits;
}

int velko_rn_masklen(const velko_radix_node *leaf)
{
    return -1 - leaf->rn_b;
}

static velko_radix_node *rnDescend(velko_radix_node *x, const unsigned char *key)
{
    while (!rnLeaf(x))
        x = rnBit(key, x->rn_b) ? x->rn_r : x->rn_l;
    return x;
}

static void rnReplaceChild(velko_radix_node_head *head, velko_radix_node *parent, velko_radix_node *old,
                           velko_radix_node *now)
{
    if (parent == nullptr)
        head->rnh_treetop = now;
    else if (parent->rn_l == old)
        parent->rn_l = now;
    else
        parent->rn_r = now;
    now->rn_p = parent;
}

// The node where a leaf's mask is listed: the highest one on its path whose
// bit lies within the mask; null when its parent's bit already does not
// (then the leaf's own chain is where a search tries it).
static velko_radix_node *rnMaskNode(velko_radix_node_head *head, const velko_radix_node *leaf)
{
    const int mlen = velko_rn_masklen(leaf);
    const velko_radix_node *first = rnDescend(head->rnh_treetop, leaf->rn_key);
    velko_radix_node *found = nullptr;
    for (velko_radix_node *y = first->rn_p; y && y->rn_b >= mlen; y = y->rn_p)
        found = y;
    return found;
}

static void rnMaskListAdd(velko_radix_node *x, velko_radix_mask *m)
{
    velko_radix_mask **pp = &x->rn_mklist;
    while (*pp && (*pp)->rm_b < m->rm_b)  // the more specific first
        pp = &(*pp)->rm_mklist;
    m->rm_mklist = *pp;
    *pp = m;
}

static void rnAnnotate(velko_radix_node *x, velko_radix_node *leaf)
{
    velko_radix_mask *m = (velko_radix_mask *)xcalloc(1, sizeof(velko_radix_mask));
    m->rm_b = leaf->rn_b;
    m->rm_mask = leaf->rn_mask;
    m->rm_leaf = leaf;
    rnMaskListAdd(x, m);
}

static void rnAnnotateLeaf(velko_radix_node_head *head, velko_radix_node *leaf)
{
    if (leaf->rn_mask == nullptr)
        return;
    if (velko_radix_node *x = rnMaskNode(head, leaf))
        rnAnnotate(x, leaf);
}

static void rnDropAnnotation(velko_radix_node_head *head, velko_radix_node *leaf)
{
    if (leaf->rn_mask == nullptr)
        return;
    velko_radix_node *x = rnMaskNode(head, leaf);
    if (x == nullptr)
        return;
    for (velko_radix_mask **pp = &x->rn_mklist; *pp; pp = &(*pp)->rm_mklist) {
        if ((*pp)->rm_leaf == leaf) {
            velko_radix_mask *m = *pp;
            *pp = m->rm_mklist;
            xfree(m);
            return;
        }
    }
    fprintf(stderr, "velko_rn_delete: couldn't find our annotation\n");
}

// Moves an internal node's place in the tree, and its mask list, to the
// free node to.
static void rnMoveNode(velko_radix_node_head *head, velko_radix_node *from, velko_radix_node *to)
{
    *to = *from;
    rnReplaceChild(head, from->rn_p, from, to);
    to->rn_l->rn_p = to;
    to->rn_r->rn_p = to;
    memset(from, 0, sizeof(*from));
}

void velko_rn_init(void)
{
    if (velko_max_keylen == 0) {
        fprintf(stderr, "velko_rn_init: radix functions require velko_max_keylen be set\n");
        return;
    }
    if (rn_zeros == nullptr) {
        rn_zeros = (unsigned char *)calloc(3, (size_t)velko_max_keylen);
        if (rn_zeros == nullptr) {
            fprintf(stderr, "velko_rn_init failed.\n");
            exit(-1);
        }
        rn_ones = rn_zeros + velko_max_keylen;
        rn_work = rn_ones + velko_max_keylen;
        memset(rn_ones, 0xff, (size_t)velko_max_keylen);
    }
    if (mask_rnhead == nullptr && velko_rn_newhead(&mask_rnhead, 8) == 0) {
        fprintf(stderr, "rn_init2 failed.\n");
        exit(-1);
    }
}

int velko_rn_newhead(velko_radix_node_head **head, int off)
{
    if (*head)
        return 1;
    velko_radix_node_head *h = (velko_radix_node_head *)xcalloc(1, sizeof(velko_radix_node_head));
    velko_radix_node *left = &h->rnh_nodes[0];
    velko_radix_node *top = &h->rnh_nodes[1];
    velko_radix_node *right = &h->rnh_nodes[2];
    top->rn_b = (short)off;
    top->rn_off = off >> 3;
    top->rn_bmask = (unsigned char)(0x80 >> (off & 7));
    top->rn_flags = RNF_ROOT | RNF_ACTIVE;
    top->rn_l = left;
    top->rn_r = right;
    velko_radix_node *bounds[2] = {left, right};
    for (velko_radix_node *leaf : bounds) {
        leaf->rn_b = (short)(-1 - velko_max_keylen * 8);
        leaf->rn_flags = RNF_ROOT | RNF_ACTIVE;
        leaf->rn_p = top;
    }
    left->rn_key = rn_zeros;
    right->rn_key = rn_ones;
    h->rnh_treetop = top;
    h->rnh_off = off;
    *head = h;
    return 1;
}

const unsigned char *velko_rn_addmask(const void *mask_arg, int search, int skip)
{
    const unsigned char *mask = (const unsigned char *)mask_arg;
    const int len = rnKeyLen(mask);
    const int bits = rnPrefixLen(mask, skip);
    if (bits < 0 || bits >= len * 8)
        return nullptr;  // not a prefix mask; all ones: no mask
    // the bytes skipped count as ones, so masks differing there are one
    memcpy(rn_work, rn_ones, (size_t)velko_max_keylen);
    memcpy(rn_work + skip, mask + skip, (size_t)(len - skip));
    rn_work[0] = (unsigned char)len;
    velko_radix_node *x = velko_rn_exact(rn_work, nullptr, mask_rnhead);
    if (x)
        return x->rn_key;
    if (search)
        return nullptr;
    // one block: the pair of nodes, then the mask's bytes
    char *block = (char *)xcalloc(1, 2 * sizeof(velko_radix_node) + (size_t)velko_max_keylen);
    velko_radix_node *nodes = (velko_radix_node *)block;
    unsigned char *copy = (unsigned char *)(block + 2 * sizeof(velko_radix_node));
    memcpy(copy, rn_work, (size_t)len);
    if (velko_rn_insert(copy, nullptr, mask_rnhead, nodes) == nullptr) {
        fprintf(stderr, "velko_rn_addmask: mask impossibly already in tree");
        xfree(block);
        return nullptr;
    }
    return copy;
}

velko_radix_node *velko_rn_insert(const void *key_arg, const void *mask_arg, velko_radix_node_head *head,
                                  velko_radix_node nodes[2])
{
    const unsigned char *key = (const unsigned char *)key_arg;
    const unsigned char *mask = nullptr;
    int mlen = rnKeyLen(key) * 8;
    if (mask_arg) {
        mask = velko_rn_addmask(mask_arg, 0, head->rnh_off >> 3);
        if (mask == nullptr && rnPrefixLen((const unsigned char *)mask_arg, head->rnh_off >> 3) < 0) {
            fprintf(stderr, "Mask for route not entered\n");
            return nullptr;
        }
        if (mask)
            mlen = rnPrefixLen(mask, head->rnh_off >> 3);
    }
    velko_radix_node *tt = &nodes[0];
    velko_radix_node *x = &nodes[1];
    memset(nodes, 0, 2 * sizeof(velko_radix_node));
    tt->rn_key = key;
    tt->rn_mask = mask;
    tt->rn_b = (short)(-1 - mlen);
    tt->rn_flags = RNF_ACTIVE;

    velko_radix_node *t = rnDescend(head->rnh_treetop, key);
    const int b = rnFirstDiff(key, t->rn_key, head->rnh_off);
    if (b < 0) {
        // a key already there: into its chain, from the most specific mask
        for (velko_radix_node *d = t; d; d = d->rn_dupedkey) {
            if (d->rn_mask == mask && !(d->rn_flags & RNF_ROOT)) {
                if (mask == nullptr)
                    fprintf(stderr, "Non-unique normal route, mask not entered\n");
                return nullptr;
            }
        }
        if (!(t->rn_flags & RNF_ROOT) && tt->rn_b < t->rn_b) {
            tt->rn_dupedkey = t;
            rnReplaceChild(head, t->rn_p, t, tt);
        } else {
            velko_radix_node *prev = t;
            while (prev->rn_dupedkey && prev->rn_dupedkey->rn_b <= tt->rn_b)
                prev = prev->rn_dupedkey;
            tt->rn_dupedkey = prev->rn_dupedkey;
            prev->rn_dupedkey = tt;
        }
        rnAnnotateLeaf(head, tt);
        return tt;
    }
    // a new key: a node testing bit b goes in above the first node that
    // tests a later bit on the key's path
    velko_radix_node *p = nullptr;
    velko_radix_node *c = head->rnh_treetop;
    while (!rnLeaf(c) && c->rn_b < b) {
        p = c;
        c = rnBit(key, c->rn_b) ? c->rn_r : c->rn_l;
    }
    x->rn_b = (short)b;
    x->rn_off = b >> 3;
    x->rn_bmask = (unsigned char)(0x80 >> (b & 7));
    x->rn_flags = RNF_ACTIVE;
    if (rnBit(key, b)) {
        x->rn_r = tt;
        x->rn_l = c;
    } else {
        x->rn_l = tt;
        x->rn_r = c;
    }
    rnReplaceChild(head, p, c, x);
    c->rn_p = x;
    tt->rn_p = x;
    // masks that now lie within x's bit are listed at x instead
    if (rnLeaf(c)) {
        for (velko_radix_node *d = c; d; d = d->rn_dupedkey) {
            const int dlen = velko_rn_masklen(d);
            if (d->rn_mask && dlen <= b && (p == nullptr || p->rn_b < dlen))
                rnAnnotate(x, d);
        }
    } else {
        for (velko_radix_mask **pp = &c->rn_mklist; *pp;) {
            velko_radix_mask *m = *pp;
            if (-1 - m->rm_b <= b) {
                *pp = m->rm_mklist;
                rnMaskListAdd(x, m);
            } else {
                pp = &m->rm_mklist;
            }
        }
    }
    rnAnnotateLeaf(head, tt);
    return tt;
}

velko_radix_node *velko_rn_exact(const void *key_arg, const void *mask_arg, velko_radix_node_head *head)
{
    const unsigned char *key = (const unsigned char *)key_arg;
    const unsigned char *mask = nullptr;
    if (mask_arg) {
        mask = velko_rn_addmask(mask_arg, 1, head->rnh_off >> 3);
        if (mask == nullptr && rnPrefixLen((const unsigned char *)mask_arg, head->rnh_off >> 3) !=
                                   rnKeyLen((const unsigned char *)mask_arg) * 8)
            return nullptr;  // a mask never entered
    }
    velko_radix_node *t = rnDescend(head->rnh_treetop, key);
    if (rnFirstDiff(key, t->rn_key, head->rnh_off) >= 0)
        return nullptr;
    for (velko_radix_node *d = t; d; d = d->rn_dupedkey)
        if (d->rn_mask == mask && !(d->rn_flags & RNF_ROOT))
            return d;
    return nullptr;
}

// Whether key, under the leaf's mask, is the leaf's key.
static int rnCovers(const velko_radix_node *leaf, const unsigned char *key, int off)
{
    const unsigned char *mask = leaf->rn_mask;
    const int len = rnKeyLen(key);
    const int mlen = rnKeyLen(mask);
    const int klen = rnKeyLen(leaf->rn_key);
    for (int i = off >> 3; i < len; i++) {
        const unsigned char m = i < mlen ? mask[i] : 0;
        const unsigned char k = i < klen ? leaf->rn_key[i] : 0;
        if ((key[i] & m) != (k & m))
            return 0;
    }
    return 1;
}

velko_radix_node *velko_rn_best_match(const void *key_arg, velko_radix_node_head *head)
{
    const unsigned char *key = (const unsigned char *)key_arg;
    velko_radix_node *t = rnDescend(head->rnh_treetop, key);
    const int b = rnFirstDiff(key, t->rn_key, head->rnh_off);
    if (b < 0) {
        if (t->rn_flags & RNF_ROOT)
            return t->rn_dupedkey ? t->rn_dupedkey : t;
        return t;
    }
    // the key's own chain: a mask that ends before the first difference
    for (velko_radix_node *d = t; d; d = d->rn_dupedkey)
        if (d->rn_mask && velko_rn_masklen(d) <= b)
            return d;
    // then the shorter masks listed on the way back up
    for (velko_radix_node *y = t->rn_p; y; y = y->rn_p)
        for (velko_radix_mask *m = y->rn_mklist; m; m = m->rm_mklist)
            if (rnCovers(m->rm_leaf, key, head->rnh_off))
                return m->rm_leaf;
    return nullptr;
}

velko_radix_node *velko_rn_delete(const void *key_arg, const void *mask_arg, velko_radix_node_head *head)
{
    const unsigned char *key = (const unsigned char *)key_arg;
    velko_radix_node *tt = velko_rn_exact(key, mask_arg, head);
    if (tt == nullptr)
        return nullptr;
    velko_radix_node *first = rnDescend(head->rnh_treetop, key);
    velko_radix_node *x = tt + 1;  // the node that came with it
    rnDropAnnotation(head, tt);
    if (tt != first || tt->rn_dupedkey) {
        if (tt == first) {
            first = tt->rn_dupedkey;
            rnReplaceChild(head, tt->rn_p, tt, first);
        } else {
            velko_radix_node *prev = first;
            while (prev->rn_dupedkey != tt)
                prev = prev->rn_dupedkey;
            prev->rn_dupedkey = tt->rn_dupedkey;
        }
        // the chain keeps one node in the tree: the one that came with a
        // leaf that stays (roots hold none of their own)
        if (x->rn_flags & RNF_ACTIVE) {
            velko_radix_node *to = nullptr;
            for (velko_radix_node *d = first; d && !to; d = d->rn_dupedkey)
                if (d != tt && !(d->rn_flags & RNF_ROOT) && !((d + 1)->rn_flags & RNF_ACTIVE))
                    to = d + 1;
            if (to)
                rnMoveNode(head, x, to);
            else
                fprintf(stderr, "velko_rn_delete: inconsistent annotation\n");
        }
    } else {
        // alone: its parent goes, the sibling takes the parent's place
        velko_radix_node *p = tt->rn_p;
        velko_radix_node *s = p->rn_l == tt ? p->rn_r : p->rn_l;
        velko_radix_node *g = p->rn_p;
        velko_radix_mask *moved = p->rn_mklist;
        p->rn_mklist = nullptr;
        while (velko_radix_mask *m = moved) {
            moved = m->rm_mklist;
            if (rnLeaf(s))
                xfree(m);  // below the grandparent's bit: tried in the chain
            else
                rnMaskListAdd(s, m);
        }
        rnReplaceChild(head, g, p, s);
        memset(p, 0, sizeof(*p));
        if (p != x) {
            if (!(x->rn_flags & RNF_ACTIVE))
                fprintf(stderr, "velko_rn_delete: inconsistent annotation\n");
            else
                rnMoveNode(head, x, p);
        }
    }
    tt->rn_flags &= (unsigned char)~RNF_ACTIVE;
    x->rn_flags &= (unsigned char)~RNF_ACTIVE;
    tt->rn_dupedkey = nullptr;
    return tt;
}

// The first chain of the tree in key order after the one t begins.
static velko_radix_node *rnNextChain(velko_radix_node *t)
{
    velko_radix_node *y = t;
    while (y->rn_p && y == y->rn_p->rn_r)
        y = y->rn_p;
    if (y->rn_p == nullptr)
        return nullptr;
    y = y->rn_p->rn_r;
    while (!rnLeaf(y))
        y = y->rn_l;
    return y;
}

int velko_rn_visit(velko_radix_node_head *head, int (*f)(velko_radix_node *leaf, void *arg), void *arg)
{
    velko_radix_node *first = head->rnh_treetop;
    while (!rnLeaf(first))
        first = first->rn_l;
    velko_radix_node *cur = first;
    while (cur) {
        // found before the call: f may take cur out
        velko_radix_node *next = cur->rn_dupedkey;
        if (next == nullptr)
            next = rnNextChain(rnDescend(head->rnh_treetop, cur->rn_key));
        if (!(cur->rn_flags & RNF_ROOT)) {
            if (int r = f(cur, arg))
                return r;
        }
        cur = next;
    }
    return 0;
}
