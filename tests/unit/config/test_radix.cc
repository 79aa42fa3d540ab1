// The radix tree against a brute-force oracle: random prefixes entered and
// taken out in random order, every answer of best_match, exact and the walk
// compared with a plain list searched in full.

#include "config/radix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

struct Route {
    uint32_t net;  // host order, masked
    int len;       // 0..32
};

uint32_t maskOf(int len)
{
    return len == 0 ? 0 : 0xffffffffu << (32 - len);
}

// One entry: the pair of nodes, the key and the mask.
struct Entry {
    velko_radix_node nodes[2];
    unsigned char key[5];
    unsigned char mask[5];
    Route r;
};

void fill(unsigned char out[5], uint32_t v)
{
    out[0] = 5;
    out[1] = (unsigned char)(v >> 24);
    out[2] = (unsigned char)(v >> 16);
    out[3] = (unsigned char)(v >> 8);
    out[4] = (unsigned char)v;
}

uint32_t valueOf(const unsigned char *k)
{
    return (uint32_t)k[1] << 24 | (uint32_t)k[2] << 16 | (uint32_t)k[3] << 8 | k[4];
}

struct Tree {
    velko_radix_node_head *head = nullptr;
    std::map<std::pair<uint32_t, int>, Entry *> entries;

    Tree()
    {
        velko_max_keylen = 40;
        velko_rn_init();
        velko_rn_newhead(&head, 8);
    }
    ~Tree()
    {
        while (!entries.empty())
            remove(entries.begin()->second->r);
        free(head);
    }
    // true when entered; false for a route already there
    bool add(Route r)
    {
        auto *e = new Entry();
        e->r = r;
        fill(e->key, r.net);
        fill(e->mask, maskOf(r.len));
        velko_radix_node *leaf = velko_rn_insert(e->key, r.len == 32 ? nullptr : e->mask, head, e->nodes);
        if (leaf == nullptr) {
            delete e;
            return false;
        }
        EXPECT_EQ(leaf, &e->nodes[0]);
        entries[{r.net, r.len}] = e;
        return true;
    }
    bool remove(Route r)
    {
        unsigned char key[5], mask[5];
        fill(key, r.net);
        fill(mask, maskOf(r.len));
        velko_radix_node *leaf = velko_rn_delete(key, r.len == 32 ? nullptr : mask, head);
        auto it = entries.find({r.net, r.len});
        if (leaf == nullptr) {
            EXPECT_TRUE(it == entries.end());
            return false;
        }
        EXPECT_TRUE(it != entries.end());
        EXPECT_EQ(leaf, &it->second->nodes[0]);
        delete it->second;
        entries.erase(it);
        return true;
    }
    // the route best_match gives, or length -1 for none
    Route best(uint32_t addr)
    {
        unsigned char key[5];
        fill(key, addr);
        velko_radix_node *leaf = velko_rn_best_match(key, head);
        if (leaf == nullptr || (leaf->rn_flags & RNF_ROOT))
            return {0, -1};
        return {valueOf(leaf->rn_key), velko_rn_masklen(leaf) - 8};
    }
};

// The oracle: the longest route of the list that covers the address.
Route oracle(const std::set<std::pair<uint32_t, int>> &routes, uint32_t addr)
{
    Route best = {0, -1};
    for (const auto &[net, len] : routes)
        if ((addr & maskOf(len)) == net && len > best.len)
            best = {net, len};
    return best;
}

int collect(velko_radix_node *leaf, void *arg)
{
    auto *out = (std::vector<std::pair<uint32_t, int>> *)arg;
    out->push_back({valueOf(leaf->rn_key), velko_rn_masklen(leaf) - 8});
    return 0;
}

// Addresses drawn near a few bases, so that prefixes nest and share bits.
uint32_t nearAddress(std::mt19937 &rng)
{
    static const uint32_t bases[] = {0x0a000000u, 0x0a010000u, 0xc0a80100u, 0x00000000u, 0xffffff00u};
    const uint32_t base = bases[rng() % std::size(bases)];
    const int spread = (int)(rng() % 25);
    return base ^ (rng() & ((1u << spread) - 1));
}

void checkAgainstOracle(Tree &t, const std::set<std::pair<uint32_t, int>> &routes, std::mt19937 &rng)
{
    for (int k = 0; k < 400; k++) {
        const uint32_t addr = k < 200 ? nearAddress(rng) : (uint32_t)rng();
        const Route want = oracle(routes, addr);
        const Route got = t.best(addr);
        ASSERT_EQ(got.len, want.len) << std::hex << addr;
        if (want.len >= 0) {
            ASSERT_EQ(got.net, want.net) << std::hex << addr;
        }
    }
    // every route found exactly, and the walk gives them all in key order
    for (const auto &[net, len] : routes) {
        unsigned char key[5], mask[5];
        fill(key, net);
        fill(mask, maskOf(len));
        velko_radix_node *leaf = velko_rn_exact(key, len == 32 ? nullptr : mask, t.head);
        ASSERT_NE(leaf, nullptr) << std::hex << net << "/" << std::dec << len;
        ASSERT_EQ(leaf, &t.entries[std::make_pair(net, len)]->nodes[0]);
    }
    std::vector<std::pair<uint32_t, int>> walked;
    velko_rn_visit(t.head, collect, &walked);
    ASSERT_EQ(walked.size(), routes.size());
    for (size_t k = 1; k < walked.size(); k++) {
        // keys ascending; one key's routes from the longest mask
        ASSERT_TRUE(walked[k - 1].first < walked[k].first ||
                    (walked[k - 1].first == walked[k].first && walked[k - 1].second > walked[k].second));
    }
    const std::set<std::pair<uint32_t, int>> walked_set(walked.begin(), walked.end());
    ASSERT_EQ(walked_set, routes);
}

TEST(Radix, AgainstABruteForceOracle)
{
    for (unsigned seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Tree t;
        std::set<std::pair<uint32_t, int>> routes;
        const int n = 20 + (int)(rng() % 180);
        for (int k = 0; k < n; k++) {
            const int len = k == 0 && seed % 3 == 0 ? 0 : (int)(rng() % 33);
            const uint32_t net = nearAddress(rng) & maskOf(len);
            const bool fresh = routes.insert({net, len}).second;
            ASSERT_EQ(t.add({net, len}), fresh) << std::hex << net << "/" << std::dec << len;
        }
        checkAgainstOracle(t, routes, rng);
        // take out about half, in random order; absent ones are refused
        std::vector<std::pair<uint32_t, int>> all(routes.begin(), routes.end());
        std::shuffle(all.begin(), all.end(), rng);
        for (size_t k = 0; k < all.size() / 2; k++) {
            ASSERT_TRUE(t.remove({all[k].first, all[k].second}));
            routes.erase(all[k]);
            ASSERT_FALSE(t.remove({all[k].first, all[k].second}));
        }
        checkAgainstOracle(t, routes, rng);
        // and some new ones in between
        for (int k = 0; k < 40; k++) {
            const int len = (int)(rng() % 33);
            const uint32_t net = nearAddress(rng) & maskOf(len);
            ASSERT_EQ(t.add({net, len}), routes.insert({net, len}).second);
        }
        checkAgainstOracle(t, routes, rng);
    }
}

TEST(Radix, RootsChainsAndTheWalk)
{
    Tree t;
    // the default route sits in the chain of the all-zeros bound
    ASSERT_TRUE(t.add({0, 0}));
    ASSERT_TRUE(t.add({0x0a000000u, 8}));
    ASSERT_TRUE(t.add({0x0a010000u, 16}));
    ASSERT_TRUE(t.add({0x0a010000u, 24}));  // the same key, a longer mask
    ASSERT_TRUE(t.add({0x0a010203u, 32}));
    EXPECT_FALSE(t.add({0x0a010203u, 32}));  // a second host route
    EXPECT_FALSE(t.add({0x0a010000u, 16}));

    struct {
        uint32_t addr;
        Route want;
    } cases[] = {
        {0x0a010203u, {0x0a010203u, 32}}, {0x0a010204u, {0x0a010000u, 16}}, {0x0a0100ffu, {0x0a010000u, 24}},
        {0x0a020001u, {0x0a000000u, 8}},  {0x0b000000u, {0, 0}},            {0x00000001u, {0, 0}},
        {0x00000000u, {0, 0}},  // exactly the bound: its first route
    };
    for (const auto &c : cases) {
        const Route got = t.best(c.addr);
        EXPECT_EQ(got.len, c.want.len) << std::hex << c.addr;
        EXPECT_EQ(got.net, c.want.net) << std::hex << c.addr;
    }
    // without the default route an address outside every prefix finds none
    ASSERT_TRUE(t.remove({0, 0}));
    EXPECT_EQ(t.best(0x0b000000u).len, -1);
    // the longer mask of a key goes; the shorter one still answers
    ASSERT_TRUE(t.remove({0x0a010000u, 24}));
    EXPECT_EQ(t.best(0x0a0100ffu).len, 16);
    ASSERT_TRUE(t.remove({0x0a010000u, 16}));
    EXPECT_EQ(t.best(0x0a0100ffu).len, 8);

    // a walk may take out the leaf it is given
    for (uint32_t k = 0; k < 30; k++)
        t.add({0xc0a80000u | (k << 8), 24});
    std::vector<std::pair<uint32_t, int>> before;
    velko_rn_visit(t.head, collect, &before);
    struct Ctx {
        Tree *t;
        int seen;
    } ctx = {&t, 0};
    velko_rn_visit(
        t.head,
        [](velko_radix_node *leaf, void *arg) {
            Ctx *c = (Ctx *)arg;
            if (c->seen++ % 2 == 0)
                c->t->remove({valueOf(leaf->rn_key), velko_rn_masklen(leaf) - 8});
            return 0;
        },
        &ctx);
    EXPECT_EQ(ctx.seen, (int)before.size());
    std::vector<std::pair<uint32_t, int>> after;
    velko_rn_visit(t.head, collect, &after);
    EXPECT_EQ(after.size(), before.size() / 2);
    for (size_t k = 0; k < after.size(); k++)
        EXPECT_EQ(after[k], before[2 * k + 1]);
    // a non-zero result ends the walk
    int calls = 0;
    EXPECT_EQ(velko_rn_visit(
                  t.head, [](velko_radix_node *, void *arg) { return ++*(int *)arg == 3 ? 7 : 0; }, &calls),
              7);
    EXPECT_EQ(calls, 3);
}

TEST(Radix, MasksAreKeptOnce)
{
    velko_max_keylen = 40;
    velko_rn_init();
    unsigned char m16[5], also16[5], ones[5], holes[5];
    fill(m16, maskOf(16));
    fill(also16, maskOf(16));
    fill(ones, 0xffffffffu);
    fill(holes, 0xff00ff00u);
    const unsigned char *a = velko_rn_addmask(m16, 0, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(velko_rn_addmask(also16, 0, 1), a);
    EXPECT_EQ(velko_rn_addmask(also16, 1, 1), a);
    EXPECT_EQ(velko_rn_addmask(ones, 0, 1), nullptr);   // no mask: a host key
    EXPECT_EQ(velko_rn_addmask(holes, 0, 1), nullptr);  // not a prefix mask
    // longer than any address mask, so no other test entered it
    const unsigned char m41[6] = {6, 0xff, 0xff, 0xff, 0xff, 0x80};
    EXPECT_EQ(velko_rn_addmask(m41, 1, 1), nullptr);  // searched for, not entered
    const unsigned char *b = velko_rn_addmask(m41, 0, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(velko_rn_addmask(m41, 1, 1), b);
}

}  // namespace
