// A radix (PATRICIA) tree of keys with masks, for longest-prefix matches:
// internal nodes test one bit, leaves hold keys, leaves with one key and
// different masks form a chain from the most specific mask, and each
// internal node lists the masks of the leaves below it that a search may
// have to try on its way back up. Masks are kept once each, in a tree of
// their own. Keys and masks begin with their length in bytes; bits are
// counted from the first byte, and a tree compares them from its offset on.
// Masks are prefix masks (ones, then zeros); the all-ones mask is no mask.
#pragma once

struct velko_radix_node;

// One mask to try at an internal node: that of one leaf below it.
struct velko_radix_mask {
    short rm_b;  // -1 - the mask's length in bits
    const unsigned char *rm_mask;
    velko_radix_node *rm_leaf;
    velko_radix_mask *rm_mklist;  // next, from the most specific
};

#define RNF_ROOT 2    // one of the two leaves that bound a tree
#define RNF_ACTIVE 4  // in use in a tree

struct velko_radix_node {
    velko_radix_mask *rn_mklist;  // internal nodes: the masks to try here
    velko_radix_node *rn_p;       // parent (of a chain's first leaf)
    short rn_b;                   // internal: the bit tested; leaf: -1 - its mask length
    unsigned char rn_bmask;       // internal: that bit within its byte
    unsigned char rn_flags;
    // leaves
    const unsigned char *rn_key;
    const unsigned char *rn_mask;   // the mask tree's copy, or null: a host key
    velko_radix_node *rn_dupedkey;  // the next leaf of the same key
    // internal nodes
    int rn_off;  // the byte holding the bit tested
    velko_radix_node *rn_l, *rn_r;
};

struct velko_radix_node_head {
    velko_radix_node *rnh_treetop;
    int rnh_off;                      // the first bit compared
    velko_radix_node rnh_nodes[3];    // the all-zeros leaf, the top node, the all-ones leaf
};

// Bytes of the longest key; must be set before velko_rn_init.
extern int velko_max_keylen;

void velko_rn_init(void);
// Creates the head (its two bounding leaves and the node testing bit off,
// a multiple of 8) unless it exists; 1.
int velko_rn_newhead(velko_radix_node_head **head, int off);
// Enters key (masked already) with mask (null: none) using the caller's two
// nodes, a leaf and an internal node that live and go together; the leaf,
// or null when the same key with the same mask is there already.
velko_radix_node *velko_rn_insert(const void *key, const void *mask, velko_radix_node_head *head,
                                  velko_radix_node nodes[2]);
// Takes the leaf of exactly that key and mask out; its pair of nodes (the
// leaf first) is free to go then. Null when there is none.
velko_radix_node *velko_rn_delete(const void *key, const void *mask, velko_radix_node_head *head);
// The leaf whose key and mask cover key most specifically, or null.
velko_radix_node *velko_rn_best_match(const void *key, velko_radix_node_head *head);
velko_radix_node *velko_rn_exact(const void *key, const void *mask, velko_radix_node_head *head);
// Calls f for every leaf but the bounding two, in key order, a chain from
// its most specific mask; f may take the leaf it is given out. A non-zero
// result of f ends the walk and is returned.
int velko_rn_visit(velko_radix_node_head *head, int (*f)(velko_radix_node *leaf, void *arg), void *arg);
// The mask tree's copy of mask (its first skip bytes not looked at),
// entered unless search is set; null for the all-ones mask, for a mask that
// is not a prefix mask, and when searching for one not there.
const unsigned char *velko_rn_addmask(const void *mask, int search, int skip);
// The length in bits of a leaf's mask (its key's bits for none).
int velko_rn_masklen(const velko_radix_node *leaf);
