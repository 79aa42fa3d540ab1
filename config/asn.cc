// AS-number lookups: at start and after each reconfiguration every AS
// number of the src_as and dst_as ACLs is asked of the WHOIS server (as
// "!gAS<number>", a routing registry's list of the networks it announces),
// the answer is read through a store client, and each network goes into
// the AS tree with the numbers that announce it.

#include "config/asn.h"

#include "config/acl.h"
#include "config/cache_cf.h"
#include "config/radix.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/util.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/cache_manager.h"
#include "http/url.h"
#include "server/forward.h"
#include "server/later_modules.h"
#include "store/store.h"
#include "store/store_client.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns AS numbers into networks and tells whether an address lies in a network announced by a
// listed AS. asnModuleInit has to run first: it registers the callback type, makes the tree and
// starts the fetches through asnAclInitialize. Each fetch is carried by an ASState from one store
// copy to the next; asHandleReply cuts every piece with asnParseWords and enters the networks with
// asnAddNet. The tree is what the fetches share with asnMatchIp, which finds nothing for a network
// that has not arrived yet.
#define AS_REQBUF_SZ 4096
#define AS_KEYLEN 5

namespace {
// The list of a network in the tree is never empty: asnAddNet links the first number before it
// inserts the entry, and printRadixNode asserts it.
struct as_info {
    intlist *as_number;  // in the order the numbers arrived
};

// One network: the pair of tree nodes first, so the leaf is the entry.
struct rtentry_t {
    velko_radix_node e_nodes[2];
    as_info *e_info;
    unsigned char e_addr[AS_KEYLEN];
    unsigned char e_mask[AS_KEYLEN];
};

// One fetch under way. It holds a lock on the entry, a registration as store client and a request
// reference, all given back by asnStateFree.
struct ASState {
    StoreEntry *entry;
    store_client *sc;
    request_t *request;
    int as_number;
    // End of the bytes looked at so far. offset, where the next copy starts, lags behind it when a
    // piece ended in the middle of a word.
    off_t seen;
    off_t offset;
    int skipping;  // inside a word too long to hold
};
}  // namespace

static STCB asHandleReply;
static void asnStateFree(ASState *asState);
static int destroyRadixNode(velko_radix_node *rn, void *w);
static int printRadixNode(velko_radix_node *rn, void *sentry);
static void asnStatsEntry(StoreEntry *sentry);

// Null until asnModuleInit; the match, the page and the cleanup test for that, while asnAddNet
// uses it untested.
static velko_radix_node_head *AS_tree_head = nullptr;
static int CBDATA_ASState = 0;
static int asn_registered = 0;

static void asnKey(unsigned char key[AS_KEYLEN], uint32_t value_host_order)
{
    key[0] = AS_KEYLEN;
    const uint32_t n = htonl(value_host_order);
    memcpy(key + 1, &n, 4);
}

void asnModuleInit(void)
{
    static int inited = 0;
    CBDATA_ASState = cbdataRegisterType(CBDATA_ASState, "ASState", sizeof(ASState), nullptr);
    memDataInit(MEM_INTLIST, sizeof(intlist));
    velko_max_keylen = 40;
    // The radix code is set up once per process, though this function runs again after a
    // reconfiguration.
    if (!inited) {
        velko_rn_init();
        inited = 1;
    }
    // The 8 is the width in bits of the length byte that asnKey puts ahead of the address.
    velko_rn_newhead(&AS_tree_head, 8);
    asnAclInitialize(Config.acl);
    if (!asn_registered) {
        cachemgrRegister("asndb", "AS Number Database", asnStatsEntry, 0, 1);
        asn_registered = 1;
    }
}

// Removes and frees the entries one by one through destroyRadixNode. The head stays allocated and
// AS_tree_head keeps pointing to it.
void asnModuleFree(void)
{
    if (AS_tree_head)
        velko_rn_visit(AS_tree_head, destroyRadixNode, AS_tree_head);
}

void asnAclInitialize(acl *acls)
{
    debug(53, 3)("asnAclInitialize\n");
    for (const acl *a = acls; a; a = a->next) {
        if (a->type != ACL_DST_ASN && a->type != ACL_SRC_ASN)
            continue;
        // A number named by two ACLs is started twice; the second answer changes nothing, since
        // asnAddNet passes over a number the network already has.
        for (const intlist *i = (const intlist *)a->data; i; i = i->next)
            asnCacheStart(i->i);
    }
}

int asnMatchIp(void *data, struct in_addr addr)
{
    debug(53, 3)("asnMatchIp: Called for %s.\n", dottedQuadText(addr));
    if (AS_tree_head == nullptr)
        return 0;
    // The all-ones and all-zero addresses belong to no announced network, so they are answered
    // before the tree is searched.
    if (addr.s_addr == htonl(0xffffffffu) || addr.s_addr == 0)
        return 0;
    unsigned char key[AS_KEYLEN];
    asnKey(key, ntohl(addr.s_addr));
    velko_radix_node *rn = velko_rn_best_match(key, AS_tree_head);
    // The tree's own root nodes are not part of an rtentry_t; the cast below would read past them,
    // so they count as no match.
    if (rn == nullptr || (rn->rn_flags & RNF_ROOT)) {
        debug(53, 3)("asnMatchIp: Address not in as db.\n");
        return 0;
    }
    debug(53, 3)("asnMatchIp: Found in db!\n");
    const rtentry_t *e = (const rtentry_t *)rn;
    velko_assert(e->e_info);
    for (const intlist *a = (const intlist *)data; a; a = a->next) {
        for (const intlist *b = e->e_info->as_number; b; b = b->next) {
            if (a->i == b->i) {
                debug(53, 5)("asnMatchIp: Found a match!\n");
                return 1;
            }
        }
    }
    debug(53, 5)("asnMatchIp: AS not in as db.\n");
    return 0;
}

void asnCacheStart(int as)
{
    ASState *asState = (ASState *)cbdataAllocate(CBDATA_ASState);
    debug(53, 3)("asnCacheStart: AS %d\n", as);
    asState->as_number = as;
    char asres[AS_REQBUF_SZ];
    snprintf(asres, sizeof(asres), "whois://%s/!gAS%d", Config.as_whois_server, as);
    request_t *req = urlParse(METHOD_GET, asres);
    velko_assert(NULL != req);
    // This reference keeps the request alive for the whole fetch; asnStateFree drops it.
    asState->request = requestRetain(req);
    StoreEntry *e = storeGetPublicByUrl(asres, METHOD_GET);
    if (e == nullptr) {
        e = storeCreateEntry(asres, asres, null_request_flags, METHOD_GET);
        // The client is attached before the fetch starts, so the entry has its reader from the
        // beginning. The -1 stands where a client descriptor would go: no client connection asked
        // for this.
        asState->sc = storeClientAttach(e, asState);
        fwdStart(-1, e, asState->request);
    } else {
        // An entry found in the store is locked here, because asnStateFree unlocks it once
        // whichever branch was taken.
        storeLockObject(e);
        asState->sc = storeClientAttach(e, asState);
    }
    asState->entry = e;
    asState->seen = 0;
    asState->offset = 0;
    // The 4 KB buffer goes along with the copy: asHandleReply either hands it to the next copy or
    // frees it.
    storeClientCopy(asState->sc, e, asState->seen, asState->offset, AS_REQBUF_SZ,
                    (char *)memAllocByType(MEM_4K_BUF), asHandleReply, asState);
}

// A word of more than this is no network of a routing registry.
#define AS_WORD_MAX 4096

// A NUL separates words too: no network text holds one.
static int asnIsSpace(char c)
{
    // The cast matters: isspace is undefined for negative values other than EOF, which a plain
    // char above 127 may be.
    return c == '\0' || isspace((unsigned char)c);
}

int asnParseWords(const char *buf, int size, int last, int *skipping, int as_number,
                  int (*add)(const char *word, int as_number))
{
    const char *s = buf;
    const char *end = buf + size;
    while (s < end) {
        // The rest of an overlong word is dropped up to the next white space; if the piece ends
        // first, the flag stays set and the whole piece counts as consumed.
        if (*skipping) {
            while (s < end && !asnIsSpace(*s))
                s++;
            if (s == end)
                break;
            *skipping = 0;
        }
        while (s < end && asnIsSpace(*s))
            s++;
        if (s == end)
            break;
        const char *t = s;
        while (t < end && !asnIsSpace(*t))
            t++;
        if (t == end && !last) {
            // unfinished: read again from its start, unless it fills the
            // whole piece already
            if (s == buf && size >= AS_WORD_MAX) {
                debug(53, 1)("asnAddNet: failed, invalid response from whois server.\n");
                *skipping = 1;
                // Consuming the whole piece is what moves the reader on: returning 0 here would
                // bring the same full piece back again and again.
                s = end;
            }
            break;
        }
        const size_t len = (size_t)(t - s);
        // Keeps the copy inside word. A piece of at most 4096 bytes cannot get here with a longer
        // word, but a larger one could.
        if (len > AS_WORD_MAX) {
            debug(53, 1)("asnAddNet: failed, invalid response from whois server.\n");
        } else {
            char word[AS_WORD_MAX + 1];
            memcpy(word, s, len);
            word[len] = '\0';
            debug(53, 3)("asHandleReply: AS# %s (%d)\n", word, as_number);
            add(word, as_number);
        }
        s = t;
    }
    return (int)(s - buf);
}

// Store client callback, run once per copy. It owns buf: each way out either frees it together
// with the state or passes it to another storeClientCopy.
static void asHandleReply(void *data, char *buf, ssize_t size)
{
    ASState *asState = (ASState *)data;
    StoreEntry *e = asState->entry;
    debug(53, 3)("asHandleReply: Called with size=%ld\n", (long)size);
    // An aborted entry, or an empty copy after data has been received, ends the fetch. Networks
    // entered from earlier pieces stay in the tree.
    if (EBIT_TEST(e->flags, ENTRY_ABORTED) || (size == 0 && e->mem_obj->inmem_hi > 0)) {
        memFreeByType(buf, MEM_4K_BUF);
        asnStateFree(asState);
        return;
    }
    if (size < 0) {
        debug(53, 1)("asHandleReply: Called with size=%ld\n", (long)size);
        memFreeByType(buf, MEM_4K_BUF);
        asnStateFree(asState);
        return;
    }
    // Tested before parsing, so that the body of an error reply is not searched for networks.
    if (e->mem_obj->reply->sline.status != HTTP_OK) {
        debug(53, 1)("WARNING: AS %d whois request failed\n", asState->as_number);
        memFreeByType(buf, MEM_4K_BUF);
        asnStateFree(asState);
        return;
    }
    // The last piece of a complete answer ends its last word.
    const int last = e->store_status != STORE_PENDING && asState->offset + size >= e->mem_obj->inmem_hi;
    const int consumed =
        asnParseWords(buf, (int)size, last, &asState->skipping, asState->as_number, asnAddNet);
    // With offset 0, 4096 bytes read and 4090 consumed, seen becomes 4096 and offset 4090: the six
    // bytes of the cut word are copied again with what follows. seen has to be computed before
    // offset moves.
    asState->seen = asState->offset + size;
    asState->offset += consumed;
    debug(53, 3)("asState->seen = %ld, asState->offset = %ld\n", (long)asState->seen, (long)asState->offset);
    if (e->store_status == STORE_PENDING) {
        debug(53, 3)("asHandleReply: store_status == STORE_PENDING: %s\n", storeEntryUrl(e));
        storeClientCopy(asState->sc, e, asState->seen, asState->offset, AS_REQBUF_SZ, buf, asHandleReply,
                        asState);
    } else if (asState->seen < e->mem_obj->inmem_hi) {
        debug(53, 3)("asHandleReply: asState->seen < e->mem_obj->inmem_hi %s\n", storeEntryUrl(e));
        storeClientCopy(asState->sc, e, asState->seen, asState->offset, AS_REQBUF_SZ, buf, asHandleReply,
                        asState);
    } else {
        debug(53, 3)("asHandleReply: Done: %s\n", storeEntryUrl(e));
        memFreeByType(buf, MEM_4K_BUF);
        asnStateFree(asState);
    }
}

// The client is unregistered while the entry is still locked, and the state that holds all the
// pointers goes last. The copy buffer is not part of it; the caller frees that first.
static void asnStateFree(ASState *asState)
{
    debug(53, 3)("asnStateFree: %s\n", storeEntryUrl(asState->entry));
    storeUnregister(asState->sc, asState->entry, asState);
    storeUnlockObject(asState->entry);
    requestRelease(asState->request);
    cbdataFree(asState);
}

int asnAddNet(const char *as_string, int as_number)
{
    const char *slash = strchr(as_string, '/');
    char dotted[32];
    struct in_addr in_a;
    // a network is a dotted quad, "/" and a length; anything else (a count,
    // a status word) is no network, and never the default route
    if (slash == nullptr || (size_t)(slash - as_string) >= sizeof(dotted)) {
        debug(53, 3)("asnAddNet: failed, invalid response from whois server.\n");
        return 0;
    }
    memcpy(dotted, as_string, (size_t)(slash - as_string));
    dotted[slash - as_string] = '\0';
    char *endp = nullptr;
    const long bits_long = strtol(slash + 1, &endp, 10);
    if (!dottedQuadAddr(dotted, &in_a) || endp == slash + 1) {
        debug(53, 3)("asnAddNet: failed, invalid response from whois server.\n");
        return 0;
    }
    // Lengths above 32 are taken as 32. Length 0 gets its mask separately, since shifting a 32-bit
    // value by 32 is undefined in C++.
    const int bitl = bits_long < 0 ? 0 : bits_long > 32 ? 32 : (int)bits_long;
    const uint32_t mask = bitl == 0 ? 0 : 0xffffffffu << (32 - bitl);
    debug(53, 3)("asnAddNet: called for %s/%s\n", dotted, slash + 1);
    rtentry_t *e = (rtentry_t *)xcalloc(1, sizeof(rtentry_t));
    asnKey(e->e_addr, ntohl(in_a.s_addr) & mask);
    asnKey(e->e_mask, mask);
    velko_radix_node *rn = velko_rn_exact(e->e_addr, e->e_mask, AS_tree_head);
    if (rn) {
        as_info *info = ((rtentry_t *)rn)->e_info;
        // The network is known, so the new entry is not needed; only the number list of the
        // existing one may grow.
        xfree(e);
        for (const intlist *q = info->as_number; q; q = q->next) {
            if (q->i == as_number) {
                debug(53, 3)("asnAddNet: Ignoring repeated network '%s/%d' for AS %d\n", dotted, bitl,
                             as_number);
                return 1;
            }
        }
        debug(53, 3)("asnAddNet: Warning: Found a network with multiple AS numbers!\n");
        // Appended at the tail to keep the numbers in order of arrival.
        intlist **tail = &info->as_number;
        while (*tail)
            tail = &(*tail)->next;
        intlist *q = (intlist *)memAllocByType(MEM_INTLIST);
        q->i = as_number;
        q->next = nullptr;
        *tail = q;
        return 1;
    }
    intlist *q = (intlist *)memAllocByType(MEM_INTLIST);
    q->i = as_number;
    q->next = nullptr;
    e->e_info = (as_info *)xcalloc(1, sizeof(as_info));
    e->e_info->as_number = q;
    // Address, mask and nodes are all parts of e, so e must stay allocated at the same place as
    // long as it is in the tree.
    if (velko_rn_insert(e->e_addr, e->e_mask, AS_tree_head, e->e_nodes) == nullptr) {
        debug(53, 3)("asnAddNet: Could not add entry.\n");
        memFreeByType(q, MEM_INTLIST);
        xfree(e->e_info);
        xfree(e);
        return 0;
    }
    velko_assert(velko_rn_best_match(e->e_addr, AS_tree_head) != nullptr);
    return 1;
}

// Tree visitor for asnModuleFree. The entry is taken out of the tree before its memory is freed,
// because the tree's nodes and keys lie inside it.
static int destroyRadixNode(velko_radix_node *rn, void *w)
{
    velko_radix_node_head *rnh = (velko_radix_node_head *)w;
    rtentry_t *e = (rtentry_t *)velko_rn_delete(rn->rn_key, rn->rn_mask, rnh);
    if (e == nullptr) {
        debug(53, 3)("destroyRadixNode: internal screwup\n");
        return 0;
    }
    for (intlist *q = e->e_info->as_number; q;) {
        intlist *next = q->next;
        memFreeByType(q, MEM_INTLIST);
        q = next;
    }
    xfree(e->e_info);
    xfree(e);
    return 0;
}

// Mask length for the page: 32 less the mask's trailing zero bits.
static int mask_len(uint32_t mask_host_order)
{
    // A zero mask has no set bit to stop the loop below. For 0xffff0000 the loop shifts 16 times
    // and leaves 16.
    if (mask_host_order == 0)
        return 0;
    int len = 32;
    while (!(mask_host_order & 1)) {
        mask_host_order >>= 1;
        len--;
    }
    return len;
}

static int printRadixNode(velko_radix_node *rn, void *data)
{
    Packer *p = (Packer *)data;
    const rtentry_t *e = (const rtentry_t *)rn;
    velko_assert(e);
    velko_assert(e->e_info);
    uint32_t addr, mask;
    // Copied from behind the length byte, where the four bytes need not be aligned for a uint32_t.
    // The address stays in network order for in_addr; only the mask is converted.
    memcpy(&addr, e->e_addr + 1, 4);
    memcpy(&mask, e->e_mask + 1, 4);
    struct in_addr a = {addr};
    packerFormat(p, "%15s/%d\t", dottedQuadText(a), mask_len(ntohl(mask)));
    const intlist *q = e->e_info->as_number;
    velko_assert(q);
    for (; q; q = q->next)
        packerFormat(p, " %d", q->i);
    packerFormat(p, "\n");
    return 0;
}

void asnStats(Packer *p)
{
    packerFormat(p, "Address    \tAS Numbers\n");
    if (AS_tree_head)
        velko_rn_visit(AS_tree_head, printRadixNode, p);
}

static void asnStatsEntry(StoreEntry *sentry)
{
    Packer p;
    packerBindStore(&p, sentry);
    asnStats(&p);
    packerRelease(&p);
}
