// Named access-control lists: parsing of the acl line and of each type's
// data, the per-type matcher, the dump and the freeing code; access lines,
// ACL-name lists and deny_info lines; the acl, acl_access and deny_page
// value types of the configuration.
#include "config/acl.h"

#include "config/acl_check.h"
#include "config/asn.h"
#include "config/external_acl.h"
#include "config/cf_types.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/MemBuf.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/splay.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/client_db.h"
#include "http/url.h"
#include "server/ipcache.h"

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

/* ------------------------------------------------------------ tables */

struct AclTypeEntry {
    const char *word;
    acl_type_t type;
};

// Words accepted as the type of an acl line. The two rows after the table are further spellings
// for types it already has; dumps use the table's word, because aclTypeNames does not hold these
// two.
static const AclTypeEntry aclTypeWords[] = {
#define ACL_TYPE_WORD(NAME, NUM, WORD) {WORD, NAME},
    ACL_TYPE_TABLE(ACL_TYPE_WORD)
#undef ACL_TYPE_WORD
    {"domain", ACL_DST_DOMAIN},
    {"pattern", ACL_URLPATH_REGEX},
};

// Filled by position, not by NUM: the rows of ACL_TYPE_TABLE must follow the numeric order of the
// types without gaps, or aclTypeName returns the wrong word. The leading null stands for ACL_NONE.
static const char *const aclTypeNames[ACL_ENUM_MAX] = {
    nullptr,
#define ACL_TYPE_NAME(NAME, NUM, WORD) WORD,
    ACL_TYPE_TABLE(ACL_TYPE_NAME)
#undef ACL_TYPE_NAME
};

// Name of the ACL whose data is being parsed. aclParseAclLine sets it around the type's parser so
// that aclIpOverlapWarning can name the list; outside that stretch it is null.
const char *AclMatchedName = nullptr;
acl *AclBlockedAcl = nullptr;
// Error pages come with the client side; until its module is linked in
// the reference stays null and deny_info pages keep id 0.
extern int errorPageIdReserve(const char *page_name) __attribute__((weak));

// Established connections of an address, read without changing them.
static int aclClientConnections(struct in_addr addr)
{
    return clientdbConnections(addr, 0);
}

static AclServices aclServiceDefaults(void)
{
    // Members not set here stay null. The code below tests a hook before calling it, and for the
    // authentication hooks null counts as no scheme, which makes aclCheckAuthSchemes stop on a
    // proxy authentication ACL until they are filled in.
    AclServices s{};
    s.errorPageIdReserve = errorPageIdReserve;
    s.asnMatchIp = asnMatchIp;
    s.clientdbConnections = aclClientConnections;
    return s;
}
AclServices aclServices = aclServiceDefaults();

static time_t aclRealNow(void)
{
    // Prefers the shared cached clock and asks the system just while that clock is still zero.
    return velko_curtime.load() ? velko_curtime.load() : time(nullptr);
}
// Clock used for ACL_TIME. Being a pointer, it can be replaced to evaluate time ACLs at a chosen
// moment.
time_t (*aclTimeNow)(void) = aclRealNow;

// Type id for max_user_ip data, zero until the first such line registers the type.
static int CBDATA_acl_user_ip_data = 0;

static void aclParseIpList(void *curlist);
static void aclParseDomainList(void *curlist);
static void aclParseRegexList(void *curlist);
static void aclParseTimeSpec(void *curlist);
static void aclParseIntRange(void *curlist);
static void aclParseIntList(void *curlist);
static void aclParseProtoList(void *curlist);
static void aclParseMethodList(void *curlist);
static void aclParseUserList(void *curlist);
static void aclParseHeader(void *curlist);
static void aclParseUserMaxIP(void *curlist);
static void aclFreeData(int type, void *data);

/* ------------------------------------------------------------ pools */

void aclInitPools(void)
{
    // The memAllocByType calls below depend on these pools, so the functions that parse a
    // configuration line call aclInitPools first. Repeated calls are cheap. A new pooled structure
    // needs a row here with its exact size.
    static const struct {
        mem_type type;
        size_t size;
    } pools[] = {
        {MEM_ACL, sizeof(acl)},
        {MEM_ACL_LIST, sizeof(acl_list)},
        {MEM_ACL_DENY_INFO_LIST, sizeof(acl_deny_info_list)},
        {MEM_ACL_NAME_LIST, sizeof(acl_name_list)},
        {MEM_ACL_IP_DATA, sizeof(acl_ip_data)},
        {MEM_ACL_TIME_DATA, sizeof(acl_time_data)},
        {MEM_ACL_USER_DATA, sizeof(acl_user_data)},
        {MEM_ACL_PROXY_AUTH_MATCH, sizeof(acl_proxy_auth_match_cache)},
        {MEM_RELIST, sizeof(relist)},
        {MEM_INTLIST, sizeof(intlist)},
    };
    // every checklist comes here: a pool that stands is not looked at again
    for (const auto &p : pools)
        if (!MemPools[p.type])
            memDataInit(p.type, p.size);
    cbdataSetupType(CBDATA_acl_access, "acl_access", sizeof(acl_access), nullptr);
    cbdataSetupType(CBDATA_aclCheck_t, "aclCheck_t", sizeof(aclCheck_t), nullptr);
}

// The list that names are looked up in. aclParseAclLine works on the head passed to it, so a
// caller that passes a different list creates ACLs that aclLookupByName does not find.
acl **aclListHead(void)
{
    return &Config.acl;
}

/* ------------------------------------------------------------ helpers */

static void aclConfigLineReport(void)
{
    debug(3, 0)("%s line %d: %s\n", cfg_filename ? cfg_filename : "(none)", config_lineno, config_input_line);
}

const char *aclTypeName(int type)
{
    // Out-of-range numbers and ACL_NONE give "ERROR" rather than an index outside the table or a
    // null pointer, so the result can be printed directly.
    if (type > ACL_NONE && type < ACL_ENUM_MAX)
        return aclTypeNames[type];
    return "ERROR";
}

// Type words must match in case, unlike ACL names. The first matching row wins, and ACL_NONE means
// that the word is unknown.
static acl_type_t aclTypeOfWord(const char *word)
{
    for (const AclTypeEntry &e : aclTypeWords)
        if (strcmp(e.word, word) == 0)
            return e.type;
    return ACL_NONE;
}

acl *aclLookupByName(const char *name)
{
    // ACL names are compared without regard to case, as in the duplicate check of aclParseAclLine,
    // so "Office" and "office" are one ACL.
    if (!name)
        return nullptr;
    for (acl *a = *aclListHead(); a; a = a->next)
        if (strcasecmp(a->name, name) == 0)
            return a;
    return nullptr;
}

/* ------------------------------------------------------------ addresses */

static uint32_t hostOrder(struct in_addr a)
{
    return ntohl(a.s_addr);
}

static struct in_addr netOrder(uint32_t h)
{
    struct in_addr a;
    a.s_addr = htonl(h);
    return a;
}

// Mask by address class: the zero address gets none, trailing zero octets
// widen it.
static uint32_t aclClassMask(uint32_t h)
{
    if (h == 0)
        return 0;
    if ((h & 0x00ffffff) == 0)
        return 0xff000000;
    if ((h & 0x0000ffff) == 0)
        return 0xffff0000;
    if ((h & 0x000000ff) != 0)
        return 0xffffffff;
    return 0xffffff00;
}

// Turns a text into an address; a single number is a mask length. When
// mask is given the class mask of the address is stored there too.
static int decode_addr(const char *asc, struct in_addr *addr, struct in_addr *mask)
{
    // A mask length is decimal digits alone: a scanned "%d" would take
    // "4294967304" as 8.
    if (*asc && strspn(asc, "0123456789") == strlen(asc)) {
        int bits = 0;
        // The loop stops as soon as the value passes 32, so a long run of digits cannot overflow.
        // "24" becomes 255.255.255.0. Zero is handled apart below, because shifting a 32-bit value
        // by 32 is undefined.
        for (const char *p = asc; *p && bits <= 32; p++)
            bits = bits * 10 + (*p - '0');
        if (bits > 32) {
            debug(28, 0)("decode_addr: Invalid IP address '%s'\n", asc);
            return 0;
        }
        *addr = netOrder(bits ? 0xffffffffu << (32 - bits) : 0);
    } else {
        // The four numbers serve just to check the shape; dottedQuadAddr makes the address. Text
        // of another shape returns 0 and the caller skips the entry, whereas four numbers that
        // dottedQuadAddr refuses end in fatalError.
        int a1 = 0, a2 = 0, a3 = 0, a4 = 0;
        if (sscanf(asc, "%d.%d.%d.%d", &a1, &a2, &a3, &a4) != 4) {
            debug(28, 0)("decode_addr: Invalid IP address '%s'\n", asc);
            return 0;
        }
        if (!dottedQuadAddr(asc, addr)) {
            debug(28, 0)("decode_addr: unsafe IP address: '%s'\n", asc);
            fatalError("decode_addr: unsafe IP address");
        }
    }
    // Callers pass null when the text is itself a mask, since a class mask of a mask has no use.
    if (mask)
        *mask = netOrder(aclClassMask(hostOrder(*addr)));
    return 1;
}

static const char *aclIpDataToStr(const acl_ip_data *ip, char *buf, size_t len)
{
    char b1[20], b2[20] = "", b3[20] = "";
    inet_ntop(AF_INET, &ip->addr1, b1, sizeof(b1));
    if (ip->addr2.s_addr != 0) {
        b2[0] = '-';
        inet_ntop(AF_INET, &ip->addr2, b2 + 1, sizeof(b2) - 1);
    }
    if (ip->mask.s_addr != 0xffffffffu) {
        b3[0] = '/';
        inet_ntop(AF_INET, &ip->mask, b3 + 1, sizeof(b3) - 1);
    }
    snprintf(buf, len, "%s%s%s", b1, b2, b3);
    return buf;
}

static acl_ip_data *aclIpDataNew(void)
{
    return (acl_ip_data *)memAllocByType(MEM_ACL_IP_DATA);
}

// One entry, a list of entries (host names) or null.
static acl_ip_data *aclParseIpData(const char *t)
{
    char addr1[256], addr2[256], mask[256];
    char c;
    debug(28, 5)("aclParseIpData: %s\n", t);
    if (strcasecmp(t, "all") == 0) {
        acl_ip_data *q = aclIpDataNew();
        return q;  // zero-filled: first, second and mask 0.0.0.0
    }
    // 767 characters are three parts of 255 and two separators, the most that the patterns below
    // can hold.
    if (strlen(t) > 255 * 3 + 2) {
        aclConfigLineReport();
        debug(28, 0)("aclParseIpData: Ignoring invalid IP acl entry: unknown first address '%s'\n", t);
        return nullptr;
    }
    addr1[0] = addr2[0] = mask[0] = '\0';
    int have_first = 0, have_second = 0, have_mask = 0;
    const char *masktext = nullptr;
    if (sscanf(t, "%255[0123456789.]-%255[0123456789.]/%255[0123456789.]", addr1, addr2, mask) == 3) {
        have_first = have_second = have_mask = 1;
    } else if (sscanf(t, "%255[0123456789.]-%255[0123456789.]%c", addr1, addr2, &c) == 2) {
        have_first = have_second = 1;
    } else if (sscanf(t, "%255[0123456789.]/%255[0123456789.]%c", addr1, mask, &c) == 2) {
        have_first = have_mask = 1;
    } else if (sscanf(t, "%255[0123456789.]%c", addr1, &c) == 1) {
        have_first = 1;
    } else if (sscanf(t, "%255[^/]/%255s", addr1, mask) == 2) {
        // Other text with a slash comes here and not to the resolver; "somehost/8" is then refused
        // by decode_addr with the message about the first address.
        have_first = have_mask = 1;
    } else {
        // A host name: every address it resolves to, one exact entry each.
        struct addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET;
        // Naming one socket type keeps getaddrinfo from returning each address several times.
        hints.ai_socktype = SOCK_STREAM;
        // The name is resolved while the configuration is read, so parsing waits for the answer,
        // and later changes of the name are not noticed until the line is parsed again.
        if (getaddrinfo(t, nullptr, &hints, &res) != 0 || !res) {
            debug(28, 0)("aclParseIpData: Bad host/IP: '%s'\n", t);
            return nullptr;
        }
        acl_ip_data *head = nullptr, **tail = &head;
        for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
            acl_ip_data *q = aclIpDataNew();
            q->addr1 = ((struct sockaddr_in *)ai->ai_addr)->sin_addr;
            q->mask.s_addr = 0xffffffffu;
            char b[20];
            inet_ntop(AF_INET, &q->addr1, b, sizeof(b));
            debug(28, 3)("%s --> %s\n", t, b);
            *tail = q;
            tail = &q->next;
        }
        freeaddrinfo(res);
        return head;
    }
    masktext = mask;
    acl_ip_data *q = aclIpDataNew();
    // Stores the class mask of the first address as well; a second address or an explicit mask
    // replaces it below.
    if (have_first && !decode_addr(addr1, &q->addr1, &q->mask)) {
        aclConfigLineReport();
        debug(28, 0)("aclParseIpData: Ignoring invalid IP acl entry: unknown first address '%s'\n", addr1);
        memFreeByType(q, MEM_ACL_IP_DATA);
        return nullptr;
    }
    if (have_second && !decode_addr(addr2, &q->addr2, &q->mask)) {
        aclConfigLineReport();
        debug(28, 0)("aclParseIpData: Ignoring invalid IP acl entry: unknown second address '%s'\n", addr2);
        memFreeByType(q, MEM_ACL_IP_DATA);
        return nullptr;
    }
    // Must come after both addresses, because an explicit mask overrides the class mask that they
    // left behind.
    if (have_mask && !decode_addr(masktext, &q->mask, nullptr)) {
        aclConfigLineReport();
        debug(28, 0)("aclParseIpData: Ignoring invalid IP acl entry: unknown netmask '%s'\n", masktext);
        memFreeByType(q, MEM_ACL_IP_DATA);
        return nullptr;
    }
    if ((q->addr1.s_addr & q->mask.s_addr) != q->addr1.s_addr ||
        (q->addr2.s_addr & q->mask.s_addr) != q->addr2.s_addr)
        debug(28, 0)("aclParseIpData: WARNING: Netmask masks away part of the specified IP in '%s'\n", t);
    // The stored bounds must be masked: lookups mask the client address and compare it with them,
    // so leftover host bits would make addresses at the start of the network miss.
    q->addr1.s_addr &= q->mask.s_addr;
    q->addr2.s_addr &= q->mask.s_addr;
    return q;
}

// The addresses an entry covers, as a closed range in host order.
static void aclIpRange(const acl_ip_data *e, uint32_t *lo, uint32_t *hi)
{
    uint32_t mask = hostOrder(e->mask);
    *lo = hostOrder(e->addr1);
    uint32_t upper = e->addr2.s_addr ? hostOrder(e->addr2) : hostOrder(e->addr1);
    *hi = upper | ~mask;
}

// Insertion order of entries: any overlap compares equal.
static int aclIpNetworkCompare(const void *a, const void *b)
{
    // Calling any overlap equal gives a usable order just while the entries in the tree are
    // disjoint. aclIpInsert keeps them so by dropping or trimming a new entry before it is
    // inserted.
    uint32_t alo, ahi, blo, bhi;
    aclIpRange((const acl_ip_data *)a, &alo, &ahi);
    aclIpRange((const acl_ip_data *)b, &blo, &bhi);
    if (ahi < blo)
        return -1;
    if (alo > bhi)
        return 1;
    return 0;
}

// Lookup of one address (the key's first field) against an entry.
static int aclIpAddrNetworkCompare(const void *k, const void *e)
{
    const acl_ip_data *key = (const acl_ip_data *)k;
    const acl_ip_data *ent = (const acl_ip_data *)e;
    uint32_t m = hostOrder(key->addr1) & hostOrder(ent->mask);
    uint32_t upper = ent->addr2.s_addr ? hostOrder(ent->addr2) : hostOrder(ent->addr1);
    // The sign tells where the key lies: positive means above the entry, negative below it, in the
    // same sense as aclIpNetworkCompare. Search and insertion need the same direction.
    if (upper < m)
        return 1;
    if (m < hostOrder(ent->addr1))
        return -1;
    return 0;
}

static void aclIpOverlapWarning(const char *inner, const char *outer, const char *added, const char *sub)
{
    // Shared by the address and domain parsers; sub is the word that fits the list. The added
    // argument is the entry being dropped, which can be either the inner or the outer one.
    debug(28, 0)("WARNING: '%s' is a %s of '%s'\n", inner, sub, outer);
    debug(28, 0)("WARNING: because of this '%s' is ignored to keep splay tree searching predictable\n", added);
    debug(28, 0)("WARNING: You should probably remove '%s' from the ACL named '%s'\n", inner,
                 nullSafeText(AclMatchedName));
}

// A mask whose one bits are not all leading ones.
static int aclIpMaskScattered(struct in_addr mask)
{
    uint32_t inv = ~hostOrder(mask);
    return (inv & (inv + 1)) != 0;
}

static int aclIpScatteredMatch(const acl_ip_data *e, struct in_addr addr)
{
    // The same masked test as the tree lookup, but asked of one entry directly, because the
    // addresses under such a mask do not form one range that a tree could order.
    uint32_t m = hostOrder(addr) & hostOrder(e->mask);
    uint32_t upper = e->addr2.s_addr ? hostOrder(e->addr2) : hostOrder(e->addr1);
    return m >= hostOrder(e->addr1) && m <= upper;
}

// An entry inside another (or holding one) is dropped with the warnings;
// one that only partly overlaps keeps the addresses the other does not
// cover, so that no listed address is lost.
static void aclIpInsert(acl_ip_list *list, acl_ip_data *q)
{
    // Kept in a plain list in input order, without an overlap check. The function owns q from here
    // on: it is linked in, or freed if dropped.
    if (aclIpMaskScattered(q->mask)) {
        acl_ip_data **tail = &list->scattered;
        while (*tail)
            tail = &(*tail)->next;
        *tail = q;
        return;
    }
    // Each pass brings an overlapping entry, if there is one, to the root and trims q against it.
    // The trimmed rest may still touch another entry, hence the loop; it ends because the range of
    // q shrinks with each pass.
    for (;;) {
        list->tree = splaySplay(q, list->tree, aclIpNetworkCompare);
        // splayLastResult belongs to the latest splay, so it has to be read before another tree
        // operation. Zero means that the root overlaps q.
        if (!list->tree || splayLastResult != 0)
            break;
        const acl_ip_data *old = (const acl_ip_data *)list->tree->data;
        char nb[64], ob[64];
        // Both texts are made before q is trimmed, so that the last warning can show the entry as
        // it was next to what remains of it.
        aclIpDataToStr(q, nb, sizeof(nb));
        aclIpDataToStr(old, ob, sizeof(ob));
        uint32_t qlo, qhi, olo, ohi;
        aclIpRange(q, &qlo, &qhi);
        aclIpRange(old, &olo, &ohi);
        // One range contains the other. In both cases the new entry is the one that goes and the
        // existing one stays; new_inside just chooses the order of the names in the warning.
        if ((qlo >= olo && qhi <= ohi) || (olo >= qlo && ohi <= qhi)) {
            int new_inside = qlo >= olo && qhi <= ohi;
            aclIpOverlapWarning(new_inside ? nb : ob, new_inside ? ob : nb, nb, "subnetwork");
            memFreeByType(q, MEM_ACL_IP_DATA);
            return;
        }
        if (qlo < olo)
            qhi = olo - 1;
        else
            qlo = ohi + 1;
        // The cut bounds need not fall on a network border, so the entry becomes an exact range
        // with a full mask. A second address of zero marks a single address.
        q->addr1 = netOrder(qlo);
        q->addr2 = netOrder(qhi != qlo ? qhi : 0);
        q->mask = netOrder(0xffffffffu);
        char tb[64];
        debug(28, 0)("WARNING: '%s' overlaps '%s': only '%s' is added for it\n", nb, ob,
                     aclIpDataToStr(q, tb, sizeof(tb)));
    }
    list->tree = splayInsert(q, list->tree, aclIpNetworkCompare);
}

static void aclParseIpList(void *curlist)
{
    acl_ip_list **data = (acl_ip_list **)curlist;
    // An existing list is reused, so further acl lines with the same name add to it.
    acl_ip_list *list = *data ? *data : (acl_ip_list *)xcalloc(1, sizeof(acl_ip_list));
    char *t;
    while ((t = strtokFile())) {
        acl_ip_data *q = aclParseIpData(t);
        while (q) {
            // A host name can yield several entries. The link is read and cut before aclIpInsert,
            // because that function may free the entry or chain it into another list.
            acl_ip_data *next = q->next;
            q->next = nullptr;
            aclIpInsert(list, q);
            q = next;
        }
    }
    // An empty list is handed back as null, which is how aclParseAclLine recognises an ACL without
    // usable data.
    if (!list->tree && !list->scattered) {
        xfree(list);
        list = nullptr;
    }
    *data = list;
}

int aclMatchIp(acl_ip_list *list, struct in_addr addr)
{
    if (!list)
        return 0;
    // The lookup key is a bare address in addr1; aclIpAddrNetworkCompare reads no other field of
    // it.
    acl_ip_data key{};
    key.addr1 = addr;
    key.mask.s_addr = 0xffffffffu;
    // A lookup reshapes the tree and moves the entry found, or one near it, to the root. The new
    // root must be stored back, which is why the list is not const.
    list->tree = splaySplay(&key, list->tree, aclIpAddrNetworkCompare);
    int found = list->tree && splayLastResult == 0;
    // The unordered entries are walked one by one, and just when the tree gave no hit.
    for (const acl_ip_data *e = list->scattered; e && !found; e = e->next)
        found = aclIpScatteredMatch(e, addr);
    if (debugEnabled(28, 3)) {
        char b[20];
        inet_ntop(AF_INET, &addr, b, sizeof(b));
        debug(28, 3)("aclMatchIp: '%s' %s\n", b, found ? "found" : "NOT found");
    }
    return found;
}

/* ------------------------------------------------------------ domains */

static int aclHostDomainCompare(const void *host, const void *word)
{
    // The host is the first argument and the stored word the second. Insertion and lookup both use
    // this order, so the two agree on where a name belongs.
    return matchDomainName((const char *)host, (const char *)word);
}

// Finds an existing name that lies within the key word: the names within a
// domain sit together in the tree's order, so one search finds any of them.
static int aclDomainWithinCompare(const void *word, const void *node)
{
    // The arguments are swapped so that the stored name takes the host's part, and the sign is
    // turned round so that the search still goes the right way from the key's point of view.
    return -matchDomainName((const char *)node, (const char *)word);
}

static void aclParseDomainList(void *curlist)
{
    splayNode **tree = (splayNode **)curlist;
    char *t;
    while ((t = strtokFile())) {
        // The tree keeps this copy and aclFreeText releases it later; the token itself belongs to
        // strtokFile. It is lowercased so that the same name in different case is one word.
        char *word = xstrdup(t);
        lowercaseInPlace(word);
        *tree = splaySplay(word, *tree, aclHostDomainCompare);
        // The new word already falls under a stored one, so it adds nothing and is dropped.
        if (*tree && splayLastResult == 0) {
            aclIpOverlapWarning(word, (const char *)(*tree)->data, word, "subdomain");
            xfree(word);
            continue;
        }
        // The reverse: an existing name lies within the new word.
        *tree = splaySplay(word, *tree, aclDomainWithinCompare);
        if (*tree && splayLastResult == 0) {
            aclIpOverlapWarning((const char *)(*tree)->data, word, word, "subdomain");
            xfree(word);
            continue;
        }
        *tree = splayInsert(word, *tree, aclHostDomainCompare);
    }
}

int aclMatchDomainList(splayNode **tree, const char *host)
{
    // A missing host matches nothing. Otherwise the lookup moves nodes, so the caller's root
    // pointer is updated through tree.
    if (!host)
        return 0;
    debug(28, 3)("aclMatchDomainList: checking '%s'\n", host);
    *tree = splaySplay(host, *tree, aclHostDomainCompare);
    int found = *tree && splayLastResult == 0;
    debug(28, 3)("aclMatchDomainList: '%s' %s\n", host, found ? "found" : "NOT found");
    return found;
}

/* ------------------------------------------------------------ regular expressions */

static void aclParseRegexList(void *curlist)
{
    // Starting from the end of the existing list lets several acl lines with the same name add up.
    relist **tail = (relist **)curlist;
    while (*tail)
        tail = &(*tail)->next;
    // REG_NOSUB is enough because aclMatchRegex asks just whether a text matches. The flags begin
    // anew with each call, so "-i" holds for the patterns after it until "+i" and does not carry
    // over to the next acl line.
    int flags = REG_EXTENDED | REG_NOSUB;
    char *t;
    while ((t = strtokFile())) {
        if (strcmp(t, "-i") == 0) {
            flags |= REG_ICASE;
            continue;
        }
        if (strcmp(t, "+i") == 0) {
            flags &= ~REG_ICASE;
            continue;
        }
        relist *r = (relist *)memAllocByType(MEM_RELIST);
        // A pattern that does not compile is reported and left out while the rest of the line
        // still counts. If none is left for a new ACL, the list stays null and aclParseAclLine
        // discards the ACL.
        int err = regcomp(&r->regex, t, flags);
        if (err != 0) {
            char errbuf[256];
            regerror(err, &r->regex, errbuf, sizeof(errbuf));
            aclConfigLineReport();
            debug(28, 0)("aclParseRegexList: Invalid regular expression '%s': %s\n", t, errbuf);
            memFreeByType(r, MEM_RELIST);
            continue;
        }
        r->pattern = xstrdup(t);
        *tail = r;
        tail = &r->next;
    }
}

int aclMatchRegex(relist **list, const char *text)
{
    // Null text does not match, even for a pattern that would accept empty text. A caller that
    // wants absent to mean empty has to pass "".
    if (!text)
        return 0;
    debug(28, 3)("aclMatchRegex: checking '%s'\n", text);
    relist *prev = nullptr;
    for (relist *r = *list; r; prev = r, r = r->next) {
        debug(28, 3)("aclMatchRegex: looking for '%s'\n", r->pattern);
        if (regexec(&r->regex, text, 0, nullptr, 0) != 0)
            continue;
        // A hit moves to the second place so frequent patterns are tried early.
        if (prev && prev != *list) {
            // For A B C D with a hit on D the list becomes A D B C. The head stays where it is, so
            // pointers to the first node remain valid; a hit on the first or second place changes
            // nothing.
            prev->next = r->next;
            r->next = (*list)->next;
            (*list)->next = r;
        }
        return 1;
    }
    return 0;
}

void aclDestroyRegexList(relist *list)
{
    while (list) {
        relist *next = list->next;
        // regfree releases what regcomp built inside the node, so it has to run before the node
        // goes back to its pool.
        regfree(&list->regex);
        xfree(list->pattern);
        memFreeByType(list, MEM_RELIST);
        list = next;
    }
}

/* ------------------------------------------------------------ time */

static void aclParseTimeSpec(void *curlist)
{
    acl_time_data **tail = (acl_time_data **)curlist;
    while (*tail)
        tail = &(*tail)->next;
    // Collects day letters until a time range uses them up. "MTW 08:00-17:00" gives bits 2, 4 and
    // 8, so 14, with start 480 and stop 1020.
    int weekbits = 0;
    char *t;
    auto add = [&](int start, int stop) {
        acl_time_data *q = (acl_time_data *)memAllocByType(MEM_ACL_TIME_DATA);
        // A range without day letters before it applies to all seven days.
        q->weekbits = weekbits ? weekbits : 0x7f;
        q->start = start;
        q->stop = stop;
        *tail = q;
        tail = &q->next;
        // Cleared so that the days belong to one range; a second range on the line needs its own
        // letters or applies to the whole week.
        weekbits = 0;
    };
    while ((t = strtokFile())) {
        // The first character decides: a digit starts a time range, and anything else is read as
        // day letters.
        if (*t < '0' || *t > '9') {
            for (; *t; t++) {
                // Bit n stands for tm_wday n, as aclMatchTime tests it: S is Sunday at bit 0 and A
                // is Saturday at bit 6. T is Tuesday and H Thursday; D sets Monday to Friday.
                switch (*t) {
                case 'S': weekbits |= 1; break;
                case 'M': weekbits |= 2; break;
                case 'T': weekbits |= 4; break;
                case 'W': weekbits |= 8; break;
                case 'H': weekbits |= 16; break;
                case 'F': weekbits |= 32; break;
                case 'A': weekbits |= 64; break;
                case 'D': weekbits |= 2 | 4 | 8 | 16 | 32; break;
                // Accepted so that the output of aclDumpGeneric, which writes "-" for a day that
                // is not set, can be read back.
                case '-': break;
                default:
                    aclConfigLineReport();
                    debug(28, 0)("aclParseTimeSpec: Bad Day '%c'\n", *t);
                    break;
                }
            }
            continue;
        }
        int h1, m1, h2, m2;
        if (sscanf(t, "%d:%d-%d:%d", &h1, &m1, &h2, &m2) < 4)
            fatalErrorFormat("aclParseTimeSpec: ERROR: Bad time range in%s line %d: %s\n",
                             cfg_filename ? cfg_filename : "", config_lineno, config_input_line);
        int start = h1 * 60 + m1;
        int stop = h2 * 60 + m2;
        // A range cannot cross midnight: 22:00-06:00 gives 1320 and 360 and is fatal. It has to be
        // written as two ranges, one up to 24:00 and one from 00:00.
        if (stop < start)
            fatalErrorFormat("aclParseTimeSpec: ERROR: Reversed time range in%s line %d: %s\n",
                             cfg_filename ? cfg_filename : "", config_lineno, config_input_line);
        add(start, stop);
    }
    // Day letters with no time after them mean the whole day. 1440 is one past the last minute of
    // a day, so no minute is left out.
    if (weekbits)
        add(0, 1440);
}

int aclMatchTime(const acl_time_data *entries, time_t when)
{
    // The broken-down local time is kept between calls and computed again just when the second
    // changes, so several time ACLs checked at one moment share one conversion.
    static time_t last_when = -1;
    static struct tm tm;
    if (when != last_when) {
        last_when = when;
        localtime_r(&when, &tm);
    }
    int t = tm.tm_hour * 60 + tm.tm_min;
    for (const acl_time_data *d = entries; d; d = d->next) {
        debug(28, 3)("aclMatchTime: checking %d in %d-%d, weekbits=%x\n", t, d->start, d->stop, d->weekbits);
        // Both ends count, to the minute: a stop of 17:00 is 1020 and still matches at 17:00:59.
        if (t >= d->start && t <= d->stop && (d->weekbits & (1 << tm.tm_wday)))
            return 1;
    }
    return 0;
}

/* ------------------------------------------------------------ numbers */

// Decimal digits from p up to end, no sign, at most max; -1 otherwise.
static long aclParseDecimal(const char *p, const char *end, long max)
{
    // Refusing an empty stretch is what makes a port word such as "-80" invalid, as nothing stands
    // before its dash.
    if (p == end)
        return -1;
    long v = 0;
    for (; p < end; p++) {
        if (!isdigit((unsigned char)*p))
            return -1;
        // The limit is tested after each digit, so a long number stops early. With a limit of
        // 65535, "65536" passes up to 6553 and fails at its last digit.
        if ((v = v * 10 + (*p - '0')) > max)
            return -1;
    }
    return v;
}

// Ports: "n", "n-m" or "n-"; a number outside 0..65535 (or not a plain
// decimal) makes the entry invalid rather than wrapping into another.
static void aclParseIntRange(void *curlist)
{
    intrange **tail = (intrange **)curlist;
    while (*tail)
        tail = &(*tail)->next;
    char *t;
    while ((t = strtokFile())) {
        const char *end = t + strlen(t);
        const char *dash = strchr(t, '-');
        long first = aclParseDecimal(t, dash ? dash : end, 65535);
        // "80-" has nothing after the dash, so it is taken as the single port 80. In "1-2-3" the
        // second part is "2-3", whose dash is not a digit, so the word is refused.
        long last = dash && dash[1] ? aclParseDecimal(dash + 1, end, 65535) : first;
        if (first < 0 || last < 0) {
            aclConfigLineReport();
            debug(28, 0)("aclParseIntRange: Ignoring invalid range '%s'\n", t);
            continue;
        }
        intrange *q = (intrange *)xcalloc(1, sizeof(intrange));
        q->i = (int)first;
        q->j = (int)last;
        *tail = q;
        tail = &q->next;
    }
}

// Takes the address of the caller's tail pointer and moves it to the new node, so repeated calls
// append in order without walking the list again.
static void aclAppendInt(intlist ***tail, int value)
{
    intlist *q = (intlist *)memAllocByType(MEM_INTLIST);
    q->i = value;
    **tail = q;
    *tail = &q->next;
}

static void aclParseIntList(void *curlist)
{
    intlist **tail = (intlist **)curlist;
    while (*tail)
        tail = &(*tail)->next;
    char *t;
    while ((t = strtokFile())) {
        // INT_MAX is the limit because the value is stored as an int; a larger number is refused
        // instead of being cut.
        long v = aclParseDecimal(t, t + strlen(t), INT_MAX);
        if (v < 0) {
            aclConfigLineReport();
            debug(28, 0)("aclParseIntList: Ignoring invalid number '%s'\n", t);
            continue;
        }
        aclAppendInt(&tail, (int)v);
    }
}

// A word that names no protocol is dropped: as protocol 0 it would be
// CONNECT's.
static void aclParseProtoList(void *curlist)
{
    intlist **tail = (intlist **)curlist;
    while (*tail)
        tail = &(*tail)->next;
    char *t;
    while ((t = strtokFile())) {
        protocol_t proto = urlProtocolOfScheme(t);
        if (proto == PROTO_NONE) {
            aclConfigLineReport();
            debug(28, 0)("aclParseProtoList: Ignoring unknown protocol '%s'\n", t);
            continue;
        }
        aclAppendInt(&tail, (int)proto);
    }
}

static void aclParseMethodList(void *curlist)
{
    intlist **tail = (intlist **)curlist;
    while (*tail)
        tail = &(*tail)->next;
    // The words are stored as method numbers, which is also what aclPurgeMethodUsed looks for.
    char *t;
    while ((t = strtokFile()))
        aclAppendInt(&tail, (int)urlMethodOfName(t));
}

static int aclMatchIntegerRange(intrange **list, int value)
{
    // Both ends of a range count. A hit moves to the second place just as in aclMatchRegex, which
    // is why the caller passes the address of its list.
    intrange *prev = nullptr;
    for (intrange *r = *list; r; prev = r, r = r->next) {
        if (value < r->i || value > r->j)
            continue;
        if (prev && prev != *list) {
            prev->next = r->next;
            r->next = (*list)->next;
            (*list)->next = r;
        }
        return 1;
    }
    return 0;
}

static int aclMatchInteger(intlist **list, int value)
{
    // The same search and reordering as aclMatchIntegerRange, for single values.
    intlist *prev = nullptr;
    for (intlist *r = *list; r; prev = r, r = r->next) {
        if (r->i != value)
            continue;
        if (prev && prev != *list) {
            prev->next = r->next;
            r->next = (*list)->next;
            (*list)->next = r;
        }
        return 1;
    }
    return 0;
}

/* ------------------------------------------------------------ users */

static int aclUserCompareExact(const void *a, const void *b)
{
    // Order used when names are inserted. It agrees with aclUserCompareCase for lowercase names,
    // which is why addName lowercases them once the case-insensitive flag is set.
    return strcmp((const char *)a, (const char *)b);
}

static int aclUserCompareCase(const void *a, const void *b)
{
    return strcasecmp((const char *)a, (const char *)b);
}

// Returns 1 when the list carried BLOCK.
static int aclParseUserListInto(acl_user_data **datap)
{
    debug(28, 2)("aclParseUserList: parsing user list\n");
    // The first word may be "-i" or "REQUIRED"; later on the line these are ordinary user names.
    // With no word at all the data stays untouched, so a new ACL ends up without data and is
    // dropped.
    char *t = strtokFile();
    if (!t) {
        debug(28, 2)("aclParseUserList: No data defined\n");
        return 0;
    }
    if (!*datap)
        *datap = (acl_user_data *)memAllocByType(MEM_ACL_USER_DATA);
    acl_user_data *data = *datap;
    int block = 0;
    // Adds one name unless the tree already holds it. The tree takes over the copy; a duplicate is
    // freed here.
    auto addName = [&](const char *name) {
        char *copy = xstrdup(name);
        if (data->flags & ACL_USER_CASE_INSENSITIVE)
            lowercaseInPlace(copy);
        splayNode *before = data->names;
        data->names = splaySplay(copy, data->names, aclUserCompareExact);
        if (data->names && splayLastResult == 0) {
            xfree(copy);
            return;
        }
        (void)before;
        data->names = splayInsert(copy, data->names, aclUserCompareExact);
    };
    if (strcmp(t, "-i") == 0) {
        debug(28, 5)("aclParseUserList: Going case-insensitive\n");
        data->flags |= ACL_USER_CASE_INSENSITIVE;
    } else if (strcmp(t, "REQUIRED") == 0) {
        debug(28, 5)("aclParseUserList: REQUIRED-type enabled\n");
        data->flags |= ACL_USER_REQUIRED;
    } else {
        addName(t);
    }
    while ((t = strtokFile())) {
        // Just the first BLOCK after the opening word is taken as the keyword; a second one is
        // stored as a user name.
        if (!block && strcmp(t, "BLOCK") == 0) {
            debug(28, 5)("aclParseUserList: BLOCK-type enabled\n");
            block = 1;
            continue;
        }
        addName(t);
    }
    return block;
}

static void aclParseUserList(void *curlist)
{
    // The BLOCK result is not used for this type; the proxy authentication case in aclParseAclLine
    // is the one that turns it into ACL_FLAG_BLOCK.
    aclParseUserListInto((acl_user_data **)curlist);
}

int aclMatchUser(acl_user_data *data, const char *user)
{
    // A user name of "-" counts as no user, so it does not satisfy even a REQUIRED list.
    if (!data || !user || strcmp(user, "-") == 0)
        return 0;
    // With REQUIRED, any user who got past the test above matches, and the names are not looked
    // at.
    if (data->flags & ACL_USER_REQUIRED) {
        debug(28, 7)("aclMatchUser: user REQUIRED and auth-info present.\n");
        return 1;
    }
    // The comparison has to agree with the way addName ordered the tree: names under the flag are
    // stored in lowercase, so strcasecmp finds them in the same order.
    SPLAYCMP *cmp = (data->flags & ACL_USER_CASE_INSENSITIVE) ? aclUserCompareCase : aclUserCompareExact;
    data->names = splaySplay(user, data->names, cmp);
    int found = data->names && splayLastResult == 0;
    debug(28, 7)("aclMatchUser: returning %d,Top is %p, Top->data is %s\n", found, (void *)data->names,
                 data->names ? (const char *)data->names->data : "Unavailable");
    return found;
}

/* ------------------------------------------------------------ headers, max_user_ip, external */

static void aclParseHeader(void *curlist)
{
    acl_hdr_data **tail = (acl_hdr_data **)curlist;
    while (*tail)
        tail = &(*tail)->next;
    // The first word is the header name and the rest are patterns. Without a name nothing is
    // stored.
    char *t = strtokFile();
    if (!t) {
        aclConfigLineReport();
        return;
    }
    acl_hdr_data *q = (acl_hdr_data *)xcalloc(1, sizeof(acl_hdr_data));
    // A name without a known id gets -1, which makes aclMatchHeader look the header up by its
    // text.
    q->hdr_id = httpHeaderIdOfName(t, -1);
    if (q->hdr_id < 0)
        q->hdr_id = -1;
    q->hdr_name = xstrdup(t);
    // Takes the remaining words, including "-i" and "+i". The entry is linked in just when at
    // least one pattern compiled, so stored entries have a pattern list.
    aclParseRegexList(&q->reglist);
    if (!q->reglist) {
        aclConfigLineReport();
        debug(28, 0)("aclParseHeader: No pattern defined '%s'\n", q->hdr_name);
        xfree(q->hdr_name);
        xfree(q);
        return;
    }
    *tail = q;
}

static int aclMatchHeader(acl_hdr_data *list, const HttpHeader *hdr)
{
    for (acl_hdr_data *q = list; q; q = q->next) {
        String value;
        // Headers with an id of their own are fetched by id. HDR_OTHER is shared by headers
        // without one, so it would not single out the right header and the name is used.
        if (q->hdr_id >= 0 && q->hdr_id != HDR_OTHER)
            value = httpHeaderValueString(hdr, (http_hdr_type)q->hdr_id);
        else
            value = httpHeaderValueByName(hdr, q->hdr_name);
        // An absent header does not match, whatever the pattern. The loop goes on, as another
        // entry of the same ACL may name a header that is present.
        if (!value.buf) {
            stringFree(&value);
            continue;
        }
        int r = aclMatchRegex(&q->reglist, value.buf);
        stringFree(&value);
        if (r)
            return 1;
    }
    return 0;
}

static void aclParseUserMaxIP(void *curlist)
{
    acl_user_ip_data **datap = (acl_user_ip_data **)curlist;
    // One limit per ACL: a second line with the same name is reported and leaves the first value
    // in place. Its remaining words are read and dropped.
    if (*datap) {
        debug(28, 1)("Attempting to alter already set User max IP acl\n");
        while (strtokFile()) {
        }
        return;
    }
    // registered on first use: a run-time callback-data type
    CBDATA_acl_user_ip_data = cbdataRegisterType(CBDATA_acl_user_ip_data, "acl_user_ip_data",
                                                  sizeof(acl_user_ip_data), nullptr);
    acl_user_ip_data *d = (acl_user_ip_data *)cbdataAllocate(CBDATA_acl_user_ip_data);
    char *t = strtokFile();
    // The block is released before configLineBungled, which is not expected to return: the next
    // statement reads t.
    if (!t) {
        cbdataFree(d);
        configLineBungled();
    }
    // The optional "-s" sets bit 0 of flags, and the number must follow it. aclDumpGeneric writes
    // the two back in the same order.
    if (strcmp(t, "-s") == 0) {
        debug(28, 5)("aclParseUserMaxIP: Going strict\n");
        d->flags |= 1;
        t = strtokFile();
        if (!t) {
            cbdataFree(d);
            configLineBungled();
        }
    }
    d->max = strtoul(t, nullptr, 10);
    debug(28, 5)("aclParseUserMaxIP: Max IP address's %d\n", (int)d->max);
    *datap = d;
}

/* ------------------------------------------------------------ the acl line */

static void aclCheckAuthSchemes(const acl *a, int regex_type)
{
    // A hook that is not set counts as zero. Both tests end in a fatal error, so a proxy
    // authentication ACL is accepted just when schemes exist and at least one is configured; the
    // scheme settings therefore have to come earlier in the configuration than the ACL.
    int compiled = aclServices.authSchemesCompiled ? aclServices.authSchemesCompiled() : 0;
    if (!compiled) {
        if (regex_type)
            fatalErrorFormat("Invalid Proxy Auth ACL '%s'(line %d) because no authentication schemes were compiled.\n",
                             a->line_text, config_lineno);
        fatalErrorFormat("Invalid Proxy Auth ACL '%s'(line %d)because no authentication schemes were compiled.\n",
                         a->line_text, config_lineno);
    }
    int configured = aclServices.authSchemesConfigured ? aclServices.authSchemesConfigured() : 0;
    if (!configured) {
        if (regex_type)
            fatalErrorFormat("Invalid Proxy Auth ACL '%s' (line %d) because no authentication schemes are fully "
                             "configured.\n",
                             a->line_text, config_lineno);
        fatalErrorFormat("Invalid Proxy Auth ACL '%s'(line %d)  because no authentication schemes are fully "
                         "configured.\n",
                         a->line_text, config_lineno);
    }
}

void aclParseAclLine(acl **head)
{
    // Expects that strtok has already taken the option name from the line. The ACL's name and type
    // are read here with strtok, and the type's parser reads the rest.
    aclInitPools();
    char *t = strtok(nullptr, w_space);
    if (!t) {
        aclConfigLineReport();
        debug(28, 0)("aclParseAclLine: WARNING: missing ACL name.\n");
        return;
    }
    char name[ACL_NAME_SZ];
    // A name longer than the buffer is cut, and the cut form is what is stored and compared.
    boundedStrCopy(name, t, sizeof(name));
    t = strtok(nullptr, w_space);
    if (!t) {
        aclConfigLineReport();
        debug(28, 0)("aclParseAclLine: WARNING: missing ACL type.\n");
        return;
    }
    acl_type_t type = aclTypeOfWord(t);
    if (type == ACL_NONE) {
        aclConfigLineReport();
        debug(28, 0)("aclParseAclLine: WARNING: Invalid ACL type '%s'\n", t);
        return;
    }
    acl *a = nullptr;
    // Searches the list being built, which need not be the one that aclLookupByName uses.
    for (acl *x = *head; x; x = x->next)
        if (strcasecmp(x->name, name) == 0) {
            a = x;
            break;
        }
    int is_new = 0;
    if (a) {
        // Lines with the same name add up just when the type agrees. Otherwise this line is
        // skipped and the first definition stands, since data of one type cannot be read as
        // another.
        if (a->type != type) {
            debug(28, 0)("aclParseAclLine(line %d): WARNING: ACL '%s' already exists with different type, "
                         "skipping.\n",
                         config_lineno, a->name);
            return;
        }
        debug(28, 3)("aclParseAclLine: Appending to '%s'\n", name);
    } else {
        debug(28, 3)("aclParseAclLine: Creating ACL '%s'\n", name);
        a = (acl *)memAllocByType(MEM_ACL);
        boundedStrCopy(a->name, name, sizeof(a->name));
        a->type = type;
        // Keeps the text of the first line for messages; later lines that append to the ACL do not
        // change it.
        a->line_text = xstrdup(config_input_line);
        is_new = 1;
    }
    // Names the ACL in overlap warnings while the data is parsed; reset after the switch.
    AclMatchedName = a->name;
    // Each type has its own layout behind a->data. aclMatchAcl, aclDumpGeneric and aclFreeData
    // choose the same layout by type, so a new type must be handled alike in all four.
    switch (type) {
    case ACL_SRC_IP:
    case ACL_DST_IP:
    case ACL_MY_IP:
        aclParseIpList(&a->data);
        break;
    case ACL_SRC_DOMAIN:
    case ACL_DST_DOMAIN:
        aclParseDomainList(&a->data);
        break;
    case ACL_TIME:
        aclParseTimeSpec(&a->data);
        break;
    case ACL_URL_PORT:
    case ACL_MY_PORT:
        aclParseIntRange(&a->data);
        break;
    case ACL_IDENT:
        aclParseUserList(&a->data);
        break;
    case ACL_PROXY_AUTH:
        aclCheckAuthSchemes(a, 0);
        // BLOCK is recorded on the ACL itself, not in its user list.
        if (aclParseUserListInto((acl_user_data **)&a->data))
            a->flags |= ACL_FLAG_BLOCK;
        break;
    case ACL_PROXY_AUTH_REGEX:
        aclCheckAuthSchemes(a, 1);
        aclParseRegexList(&a->data);
        break;
    case ACL_PROTO:
        aclParseProtoList(&a->data);
        break;
    case ACL_METHOD:
        aclParseMethodList(&a->data);
        break;
    case ACL_SRC_ASN:
    case ACL_DST_ASN:
    case ACL_MAXCONN:
        aclParseIntList(&a->data);
        break;
    case ACL_REP_HEADER:
    case ACL_REQ_HEADER:
        aclParseHeader(&a->data);
        break;
    case ACL_MAX_USER_IP:
        aclParseUserMaxIP(&a->data);
        break;
    case ACL_EXTERNAL:
        externalAclDataParse(&a->data);
        break;
    default:  // every regular-expression type
        aclParseRegexList(&a->data);
        break;
    }
    AclMatchedName = nullptr;
    // An ACL that already existed is in the list, and it keeps its old data even if this line
    // added nothing.
    if (!is_new)
        return;
    // A new ACL without usable data is freed before it is linked in, so access lines that name it
    // later report it as not found.
    if (!a->data) {
        debug(28, 0)("aclParseAclLine(line %d): IGNORING invalid ACL: %s\n", config_lineno, a->line_text);
        xfree(a->line_text);
        memFreeByType(a, MEM_ACL);
        return;
    }
    acl **tail = head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = a;
}

/* ------------------------------------------------------------ access lines */

// Returns the number of names that were not found; with keep_unknown each
// of them stays as a reference that never matches.
static int aclParseAclNames(acl_list **head, int keep_unknown)
{
    // Reads the rest of the current line as references, in order, and appends them to the list.
    acl_list **tail = head;
    while (*tail)
        tail = &(*tail)->next;
    char *t;
    int unknown = 0;
    while ((t = strtok(nullptr, w_space))) {
        // op is 1 for a plain name and 0 for one written with "!" in front. The mark is stripped
        // before the lookup.
        int op = 1;
        if (*t == '!') {
            op = 0;
            t++;
        }
        debug(28, 3)("aclParseAccessLine: looking for ACL name '%s'\n", t);
        // Names are resolved now, so the acl line has to come before the line that uses it. The
        // reference keeps a pointer to the ACL but does not own it.
        acl *a = aclLookupByName(t);
        if (!a) {
            aclConfigLineReport();
            debug(28, 0)("aclParseAccessLine: ACL name '%s' not found.\n", t);
            unknown++;
            if (!keep_unknown)
                continue;
        }
        acl_list *l = (acl_list *)memAllocByType(MEM_ACL_LIST);
        l->op = op;
        l->_acl = a;
        // With _acl null, the text is kept so that the dump can still show the name.
        if (!a)
            l->missing_name = xstrdup(t);
        *tail = l;
        tail = &l->next;
    }
    return unknown;
}

void aclParseAclNameList(acl_list **head)
{
    aclInitPools();
    // Unknown names are reported and left out of this kind of list.
    aclParseAclNames(head, 0);
}

void aclParseAccessLine(acl_access **head)
{
    aclInitPools();
    char *t = strtok(nullptr, w_space);
    if (!t) {
        aclConfigLineReport();
        debug(28, 0)("aclParseAccessLine: missing 'allow' or 'deny'.\n");
        return;
    }
    int allow;
    if (strcmp(t, "allow") == 0)
        allow = 1;
    else if (strcmp(t, "deny") == 0)
        allow = 0;
    else {
        aclConfigLineReport();
        debug(28, 0)("aclParseAccessLine: expecting 'allow' or 'deny', got '%s'.\n", t);
        return;
    }
    // A name that is not found must never widen access: in an allow line
    // the administrator wrote it stays as a reference that never matches,
    // so the line grants nothing; a deny line merely loses the name and,
    // left without any, denies every request (so a missing "all" cannot
    // turn a closing "deny all" into an open proxy). A built-in "allow
    // all" without an ACL "all" is dropped as written, leaving the list
    // empty, which allows.
    const int keep_unknown = allow && !configParsingDefaults();
    // Collected in a local list first, so a line that is skipped leaves the caller's rules
    // untouched.
    acl_list *names = nullptr;
    int unknown = aclParseAclNames(&names, keep_unknown);
    if (keep_unknown && unknown) {
        aclConfigLineReport();
        debug(28, 0)("aclParseAccessLine: allow line names an unknown ACL: it never matches\n");
    }
    if (!names && allow) {
        aclConfigLineReport();
        debug(28, 0)("aclParseAccessLine: Access line contains no ACL's, skipping\n");
        return;
    }
    if (!names) {
        aclConfigLineReport();
        debug(28, 0)("aclParseAccessLine: deny line contains no known ACL's: it denies every request\n");
    }
    // Allocated as callback data because a running checklist may still hold the rule when the
    // configuration is freed.
    acl_access *A = (acl_access *)cbdataAllocate(CBDATA_acl_access);
    A->allow = allow;
    A->acl_list = names;
    A->line_text = xstrdup(config_input_line);
    // Appended at the end, so the rules keep the order in which they were written.
    acl_access **tail = head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = A;
}

int aclPurgeMethodUsed(const acl_access *list)
{
    for (const acl_access *A = list; A; A = A->next)
        for (const acl_list *l = A->acl_list; l; l = l->next) {
            // References to unknown ACLs have a null pointer and must be passed over. Whether a
            // reference is negated is not looked at: naming PURGE in either form counts.
            if (!l->_acl || l->_acl->type != ACL_METHOD)
                continue;
            for (const intlist *i = (const intlist *)l->_acl->data; i; i = i->next)
                if (i->i == METHOD_PURGE)
                    return 1;
        }
    return 0;
}

int aclIsProxyAuthName(const char *name)
{
    if (!name)
        return 0;
    // An unknown name gives 0, the same as an ACL of another type.
    const acl *a = aclLookupByName(name);
    return a && (a->type == ACL_PROXY_AUTH || a->type == ACL_PROXY_AUTH_REGEX);
}

/* ------------------------------------------------------------ deny_info */

void aclParseDenyInfoLine(acl_deny_info_list **head)
{
    aclInitPools();
    // The first word is the page and the rest are ACL names.
    char *t = strtok(nullptr, w_space);
    if (!t) {
        aclConfigLineReport();
        debug(28, 0)("aclParseDenyInfoLine: missing 'error page' parameter.\n");
        return;
    }
    acl_deny_info_list *A = (acl_deny_info_list *)memAllocByType(MEM_ACL_DENY_INFO_LIST);
    // without the error pages the entry names no page: callers use their default
    A->err_page_id = aclServices.errorPageIdReserve ? aclServices.errorPageIdReserve(t) : -1;
    A->err_page_name = xstrdup(t);
    // The names are stored as text and not resolved, so a deny_info line may come before the acl
    // lines it refers to.
    acl_name_list **tail = &A->acl_list;
    while ((t = strtok(nullptr, w_space))) {
        acl_name_list *L = (acl_name_list *)memAllocByType(MEM_ACL_NAME_LIST);
        boundedStrCopy(L->name, t, sizeof(L->name));
        *tail = L;
        tail = &L->next;
    }
    // A page tied to no ACL could not be found by aclFindDenyInfoPage, so the entry is dropped.
    if (!A->acl_list) {
        aclConfigLineReport();
        debug(28, 0)("aclParseDenyInfoLine: deny_info line contains no ACL's, skipping\n");
        xfree(A->err_page_name);
        memFreeByType(A, MEM_ACL_DENY_INFO_LIST);
        return;
    }
    acl_deny_info_list **dtail = head;
    while (*dtail)
        dtail = &(*dtail)->next;
    *dtail = A;
}

int aclFindDenyInfoPage(const acl_deny_info_list *list, const char *name)
{
    if (!name)
        return -1;
    // The first line that lists the name wins, and names are compared exactly. -1 means that no
    // page is set.
    for (const acl_deny_info_list *A = list; A; A = A->next)
        for (const acl_name_list *L = A->acl_list; L; L = L->next)
            if (strcmp(name, L->name) == 0)
                return A->err_page_id;
    return -1;
}

/* ------------------------------------------------------------ matching */

static int aclRequestMissing(const acl *a, const aclCheck_t *checklist)
{
    // Returns 1 and logs a warning when there is no request, so that callers do not read its
    // fields.
    if (checklist->request)
        return 0;
    debug(28, 1)("WARNING: '%s' ACL is used but there is no HTTP request -- access denied.\n", a->name);
    return 1;
}

// The cached addresses of the request's host, null when not cached or the
// IP cache is not in this build.
static const ipcache_addrlist *aclCachedAddrs(const char *host)
{
    if (!aclLookups.ipcacheGet) {
        aclLookupUnavailable("destination address");
        return nullptr;
    }
    return aclLookups.ipcacheGet(host, 1);
}

static const char *aclCachedName(struct in_addr addr)
{
    if (!aclLookups.fqdncacheGetCachedName) {
        aclLookupUnavailable("host name of an address");
        return nullptr;
    }
    return aclLookups.fqdncacheGetCachedName(addr, 1);
}

static int aclMatchDst(acl *a, aclCheck_t *checklist)
{
    // Has three outcomes: addresses known, lookup still to be made, or lookup made without a
    // result.
    const char *host = checklist->request->host;
    const ipcache_addrlist *ia = aclCachedAddrs(host);
    if (ia) {
        // One address of the host inside the list is enough.
        for (int k = 0; k < ia->count; k++)
            if (aclMatchIp((acl_ip_list *)a->data, ia->in_addrs[k]))
                return 1;
        return 0;
    }
    // First visit without an address: the state is set to CHECK_STATE_WANTED and 0 is returned,
    // which leaves the lookup to the caller. The ACL has to be checked again afterwards.
    if (checklist->state[ACL_DST_IP] == CHECK_STATE_NONE) {
        debug(28, 3)("aclMatchAcl: Can't yet compare '%s' ACL for '%s'\n", a->name, host);
        checklist->state[ACL_DST_IP] = CHECK_STATE_WANTED;
        return 0;
    }
    return aclMatchIp((acl_ip_list *)a->data, netOrder(0xffffffffu));
}

static int aclMatchDstAsn(acl *a, aclCheck_t *checklist)
{
    const char *host = checklist->request->host;
    const ipcache_addrlist *ia = aclCachedAddrs(host);
    // Wraps the hook so that a build without it reports the fact and matches nothing.
    auto asn = [&](struct in_addr addr) {
        if (!aclServices.asnMatchIp) {
            aclLookupUnavailable("AS number");
            return 0;
        }
        return aclServices.asnMatchIp(a->data, addr);
    };
    if (ia) {
        for (int k = 0; k < ia->count; k++)
            if (asn(ia->in_addrs[k]))
                return 1;
        return 0;
    }
    // The same three steps as aclMatchDst, with a state slot of its own.
    if (checklist->state[ACL_DST_ASN] == CHECK_STATE_NONE) {
        debug(28, 3)("asnMatchAcl: Can't yet compare '%s' ACL for '%s'\n", a->name, host);
        checklist->state[ACL_DST_ASN] = CHECK_STATE_WANTED;
        return 0;
    }
    return asn(netOrder(0xffffffffu));
}

// The client's host name, or "none" once its lookup has been tried; null
// while the lookup is still to be asked for.
static const char *aclSrcName(acl *a, aclCheck_t *checklist)
{
    const char *name = aclCachedName(checklist->client_addr);
    if (name)
        return name;
    // The domain and the regex type both use the ACL_SRC_DOMAIN slot, so one lookup serves the
    // two.
    if (checklist->state[ACL_SRC_DOMAIN] == CHECK_STATE_NONE) {
        char b[20];
        inet_ntop(AF_INET, &checklist->client_addr, b, sizeof(b));
        debug(28, 3)("aclMatchAcl: Can't yet compare '%s' ACL for '%s'\n", a->name, b);
        checklist->state[ACL_SRC_DOMAIN] = CHECK_STATE_WANTED;
        return nullptr;
    }
    // The word goes through the ordinary comparison, so an ACL that lists "none" matches clients
    // without a known name.
    return "none";
}

static const char *aclDstName(acl *a, aclCheck_t *checklist)
{
    const char *host = checklist->request->host;
    struct in_addr addr;
    // A host given by name is used at once. Just an address in dotted form needs the reverse
    // lookup below.
    if (!dottedQuadAddr(host, &addr))
        return host;
    const char *name = aclCachedName(addr);
    if (name)
        return name;
    // As in aclSrcName, the plain and the regex type share one slot.
    if (checklist->state[ACL_DST_DOMAIN] == CHECK_STATE_NONE) {
        debug(28, 3)("aclMatchAcl: Can't yet compare '%s' ACL for '%s'\n", a->name, host);
        checklist->state[ACL_DST_DOMAIN] = CHECK_STATE_WANTED;
        return nullptr;
    }
    return "none";
}

// Matches a regex list against a decoded copy of a text.
static int aclMatchRegexDecoded(relist **list, const char *text)
{
    // urlUnescape changes the text in place, so it works on a copy and the request stays as it is.
    // Null becomes "", so unlike in aclMatchRegex a pattern that accepts empty text matches here.
    char *copy = xstrdup(text ? text : "");
    urlUnescape(copy);
    int r = aclMatchRegex(list, copy);
    xfree(copy);
    return r;
}

// Returns 1 for a match and 0 for none; other values mean undecided and come from authentication,
// the external helper or a missing request. A 0 together with a state of CHECK_STATE_WANTED is
// provisional: the lookup has to be made and the ACL checked again.
int aclMatchAcl(acl *a, aclCheck_t *checklist)
{
    request_t *r = checklist->request;
    debug(28, 3)("aclMatchAcl: checking '%s'\n", a->line_text ? a->line_text : a->name);
    // First pass: types that read the request return 0 here when there is none, so the second
    // switch can use r without testing it.
    switch (a->type) {
    case ACL_DST_IP:
    case ACL_DST_DOMAIN:
    case ACL_DST_DOM_REGEX:
    case ACL_URLPATH_REGEX:
    case ACL_URL_REGEX:
    case ACL_URL_PORT:
    case ACL_PROTO:
    case ACL_METHOD:
    case ACL_BROWSER:
    case ACL_REFERER_REGEX:
    case ACL_DST_ASN:
    case ACL_REQ_MIME_TYPE:
    case ACL_REP_MIME_TYPE:
    case ACL_REP_HEADER:
    case ACL_REQ_HEADER:
    case ACL_URLLOGIN:
        if (aclRequestMissing(a, checklist))
            return 0;
        break;
    case ACL_PROXY_AUTH:
    case ACL_PROXY_AUTH_REGEX:
    case ACL_MAX_USER_IP:
        // Just the warning is wanted here; the result for these types is the -1 returned below.
        if (!r)
            aclRequestMissing(a, checklist);
        break;
    default:
        break;
    }
    // The authentication types stay undecided without a request, so that
    // not even a negated reference to them matches.
    if (!r && (a->type == ACL_PROXY_AUTH || a->type == ACL_PROXY_AUTH_REGEX || a->type == ACL_MAX_USER_IP))
        return -1;
    switch (a->type) {
    case ACL_SRC_IP:
        return aclMatchIp((acl_ip_list *)a->data, checklist->client_addr);
    case ACL_MY_IP:
        return aclMatchIp((acl_ip_list *)a->data, checklist->local_addr);
    case ACL_DST_IP:
        return aclMatchDst(a, checklist);
    case ACL_SRC_DOMAIN: {
        const char *name = aclSrcName(a, checklist);
        // A null name means that the lookup has been asked for, so the answer is 0 for now.
        return name ? aclMatchDomainList((splayNode **)&a->data, name) : 0;
    }
    case ACL_SRC_DOM_REGEX: {
        const char *name = aclSrcName(a, checklist);
        return name ? aclMatchRegex((relist **)&a->data, name) : 0;
    }
    case ACL_DST_DOMAIN: {
        const char *name = aclDstName(a, checklist);
        return name ? aclMatchDomainList((splayNode **)&a->data, name) : 0;
    }
    case ACL_DST_DOM_REGEX: {
        const char *name = aclDstName(a, checklist);
        return name ? aclMatchRegex((relist **)&a->data, name) : 0;
    }
    case ACL_TIME:
        return aclMatchTime((const acl_time_data *)a->data, aclTimeNow());
    case ACL_URLPATH_REGEX:
        return aclMatchRegexDecoded((relist **)&a->data, r->urlpath.buf);
    case ACL_URL_REGEX:
        return aclMatchRegexDecoded((relist **)&a->data, urlCanonicalOf(r));
    case ACL_URLLOGIN:
        return aclMatchRegexDecoded((relist **)&a->data, r->login);
    case ACL_URL_PORT:
        return aclMatchIntegerRange((intrange **)&a->data, (int)r->port);
    case ACL_MY_PORT:
        return aclMatchIntegerRange((intrange **)&a->data, (int)checklist->local_port);
    case ACL_IDENT:
        // An empty ident means that the user is not known yet. Both ident types ask through the
        // ACL_IDENT slot, so one query serves the two.
        if (!checklist->ident[0]) {
            checklist->state[ACL_IDENT] = CHECK_STATE_WANTED;
            return 0;
        }
        return aclMatchUser((acl_user_data *)a->data, checklist->ident);
    case ACL_IDENT_REGEX:
        if (!checklist->ident[0]) {
            checklist->state[ACL_IDENT] = CHECK_STATE_WANTED;
            return 0;
        }
        return aclMatchRegex((relist **)&a->data, checklist->ident);
    case ACL_PROTO:
        return aclMatchInteger((intlist **)&a->data, (int)r->protocol);
    case ACL_METHOD:
        return aclMatchInteger((intlist **)&a->data, (int)r->method);
    case ACL_BROWSER:
        // A request without this header gives null, which aclMatchRegex treats as no match.
        return aclMatchRegex((relist **)&a->data, httpHeaderFirstString(&r->header, HDR_USER_AGENT));
    case ACL_REFERER_REGEX:
        return aclMatchRegex((relist **)&a->data, httpHeaderFirstString(&r->header, HDR_REFERER));
    case ACL_PROXY_AUTH:
    case ACL_PROXY_AUTH_REGEX: {
        // Values other than 1 are passed on unchanged, since the user is not established and a
        // comparison would mean nothing yet.
        int ti = aclAuthenticated(checklist);
        if (ti != 1)
            return ti;
        return aclMatchProxyAuth(a, checklist);
    }
    case ACL_MAX_USER_IP: {
        int ti = aclAuthenticated(checklist);
        if (ti != 1)
            return ti;
        return aclMatchUserMaxIP(a, checklist);
    }
    case ACL_SRC_ASN:
        if (!aclServices.asnMatchIp) {
            aclLookupUnavailable("AS number");
            return 0;
        }
        return aclServices.asnMatchIp(a->data, checklist->client_addr);
    case ACL_DST_ASN:
        return aclMatchDstAsn(a, checklist);
    case ACL_MAXCONN: {
        if (!aclServices.clientdbConnections) {
            aclLookupUnavailable("client connection count");
            return 0;
        }
        // Just the first number of the list is used. The comparison is strict: with a limit of 4,
        // the ACL matches from the fifth connection on.
        const intlist *i = (const intlist *)a->data;
        return aclServices.clientdbConnections(checklist->client_addr) > i->i;
    }
    case ACL_REQ_MIME_TYPE: {
        const char *ct = httpHeaderFirstString(&r->header, HDR_CONTENT_TYPE);
        // Here an absent type counts as empty text, so a pattern such as ^$ can select requests
        // without one.
        return aclMatchRegex((relist **)&a->data, ct ? ct : "");
    }
    case ACL_REP_MIME_TYPE: {
        // Before a reply exists, its type cannot match. The request was already required above.
        if (!checklist->reply)
            return 0;
        const char *ct = httpHeaderFirstString(&checklist->reply->header, HDR_CONTENT_TYPE);
        return aclMatchRegex((relist **)&a->data, ct ? ct : "");
    }
    case ACL_REQ_HEADER:
        return aclMatchHeader((acl_hdr_data *)a->data, &r->header);
    case ACL_REP_HEADER:
        if (!checklist->reply)
            return 0;
        return aclMatchHeader((acl_hdr_data *)a->data, &checklist->reply->header);
    case ACL_EXTERNAL:
        if (!aclLookups.externalAclMatch) {
            // Undecided: never satisfies a reference, negated or not.
            aclLookupUnavailable("external ACL helper");
            return -1;
        }
        return aclLookups.externalAclMatch(a->data, checklist);
    default:
        debug(28, 0)("aclMatchAcl: '%s' has bad type %d\n", a->name, a->type);
        return 0;
    }
}

/* ------------------------------------------------------------ dump */

static void aclDumpIpWalk(void *node_data, void *state)
{
    // Holds the longest form that aclIpDataToStr writes, 47 characters and the terminating null.
    char buf[64];
    wordlistAppend((wordlist **)state, aclIpDataToStr((const acl_ip_data *)node_data, buf, sizeof(buf)));
}

static void aclDumpWordWalk(void *node_data, void *state)
{
    wordlistAppend((wordlist **)state, (const char *)node_data);
}

static void aclDumpRegex(const relist *r, wordlist **W)
{
    for (; r; r = r->next)
        wordlistAppend(W, r->pattern);
}

wordlist *aclDumpGeneric(const acl *a)
{
    // Builds one list element per line that dump_acl prints; the caller frees the list. The same
    // buf is used again for each element, so wordlistAppend has to keep its own copy.
    wordlist *W = nullptr;
    char buf[128];
    debug(28, 3)("aclDumpGeneric: %s type %d\n", a->name, a->type);
    switch (a->type) {
    case ACL_SRC_IP:
    case ACL_DST_IP:
    case ACL_MY_IP:
        // The tree holds the ordinary entries and the scattered list the rest, so both have to be
        // walked to show the whole ACL.
        splayWalk(((acl_ip_list *)a->data)->tree, aclDumpIpWalk, &W);
        for (const acl_ip_data *e = ((acl_ip_list *)a->data)->scattered; e; e = e->next)
            aclDumpIpWalk((void *)e, &W);
        break;
    case ACL_SRC_DOMAIN:
    case ACL_DST_DOMAIN:
        splayWalk((splayNode *)a->data, aclDumpWordWalk, &W);
        break;
    case ACL_TIME:
        for (const acl_time_data *t = (const acl_time_data *)a->data; t; t = t->next) {
            // Gives, for example, "-MTWHF- 08:00-17:00". The dashes keep the columns in place and
            // are accepted by the parser; a stop of 1440 prints as 24:00 and reads back as 1440.
            snprintf(buf, sizeof(buf), "%c%c%c%c%c%c%c %02d:%02d-%02d:%02d", t->weekbits & 1 ? 'S' : '-',
                     t->weekbits & 2 ? 'M' : '-', t->weekbits & 4 ? 'T' : '-', t->weekbits & 8 ? 'W' : '-',
                     t->weekbits & 16 ? 'H' : '-', t->weekbits & 32 ? 'F' : '-', t->weekbits & 64 ? 'A' : '-',
                     t->start / 60, t->start % 60, t->stop / 60, t->stop % 60);
            wordlistAppend(&W, buf);
        }
        break;
    case ACL_URL_PORT:
    case ACL_MY_PORT:
        for (const intrange *r = (const intrange *)a->data; r; r = r->next) {
            // A single port is stored with equal ends and is written as one number.
            if (r->i == r->j)
                snprintf(buf, sizeof(buf), "%d", r->i);
            else
                snprintf(buf, sizeof(buf), "%d-%d", r->i, r->j);
            wordlistAppend(&W, buf);
        }
        break;
    case ACL_PROTO:
        for (const intlist *i = (const intlist *)a->data; i; i = i->next)
            wordlistAppend(&W, urlProtocolName(i->i));
        break;
    case ACL_METHOD:
        for (const intlist *i = (const intlist *)a->data; i; i = i->next)
            wordlistAppend(&W, urlMethodName(i->i));
        break;
    case ACL_SRC_ASN:
    case ACL_DST_ASN:
    case ACL_MAXCONN:
        for (const intlist *i = (const intlist *)a->data; i; i = i->next) {
            snprintf(buf, sizeof(buf), "%d", i->i);
            wordlistAppend(&W, buf);
        }
        break;
    case ACL_IDENT:
    case ACL_PROXY_AUTH: {
        const acl_user_data *d = (const acl_user_data *)a->data;
        // Comes before the names because the parser takes "-i" just as the first word and
        // lowercases the names added after it.
        if (d->flags & ACL_USER_CASE_INSENSITIVE)
            wordlistAppend(&W, "-i");
        if (d->flags & ACL_USER_REQUIRED)
            wordlistAppend(&W, "REQUIRED");
        else
            splayWalk(d->names, aclDumpWordWalk, &W);
        break;
    }
    case ACL_REQ_HEADER:
    case ACL_REP_HEADER:
        for (const acl_hdr_data *h = (const acl_hdr_data *)a->data; h; h = h->next) {
            // One element per header entry, the name followed by its patterns, which is the order
            // that aclParseHeader reads.
            MemBuf mb;
            memBufDefInit(&mb);
            memBufPrintf(&mb, "%s", h->hdr_name);
            for (const relist *r = h->reglist; r; r = r->next)
                memBufPrintf(&mb, " %s", r->pattern);
            wordlistAppend(&W, mb.buf);
            memBufClean(&mb);
        }
        break;
    case ACL_MAX_USER_IP: {
        const acl_user_ip_data *d = (const acl_user_ip_data *)a->data;
        if (d->flags & 1)
            wordlistAppend(&W, "-s");
        snprintf(buf, sizeof(buf), "%lu", d->max);
        wordlistAppend(&W, buf);
        break;
    }
    case ACL_EXTERNAL: {
        // The text returned is released here once it has been added to the list.
        char *word = externalAclDataDump(a->data);
        wordlistAppend(&W, word);
        xfree(word);
        break;
    }
    // The regex types are listed one by one so that the default case can report a type that has no
    // dump.
    case ACL_SRC_DOM_REGEX:
    case ACL_DST_DOM_REGEX:
    case ACL_URLPATH_REGEX:
    case ACL_URL_REGEX:
    case ACL_IDENT_REGEX:
    case ACL_BROWSER:
    case ACL_REFERER_REGEX:
    case ACL_PROXY_AUTH_REGEX:
    case ACL_REQ_MIME_TYPE:
    case ACL_REP_MIME_TYPE:
    case ACL_URLLOGIN:
        aclDumpRegex((const relist *)a->data, &W);
        break;
    default:
        debug(28, 1)("aclDumpGeneric: no case for ACL type %d\n", a->type);
        break;
    }
    return W;
}

/* ------------------------------------------------------------ freeing */

static void aclFreeIpData(void *p)
{
    memFreeByType(p, MEM_ACL_IP_DATA);
}

static void aclFreeText(void *p)
{
    xfree(p);
}

static void aclFreeData(int type, void *data)
{
    if (!data)
        return;
    // The cases must mirror the parsers: data freed as the wrong layout would corrupt memory.
    // Types not listed hold a regex list, as in the default case of aclParseAclLine.
    switch (type) {
    case ACL_SRC_IP:
    case ACL_DST_IP:
    case ACL_MY_IP:
    {
        acl_ip_list *list = (acl_ip_list *)data;
        // The tree nodes hold pool entries, while the wrapper around both lists came from xcalloc
        // and so goes back through xfree.
        splayDestroy(list->tree, aclFreeIpData);
        while (acl_ip_data *e = list->scattered) {
            // The head moves on before the entry is freed, because the link lies inside the entry.
            list->scattered = e->next;
            aclFreeIpData(e);
        }
        xfree(list);
        break;
    }
    case ACL_SRC_DOMAIN:
    case ACL_DST_DOMAIN:
        splayDestroy((splayNode *)data, aclFreeText);
        break;
    case ACL_TIME:
        for (acl_time_data *t = (acl_time_data *)data; t;) {
            acl_time_data *next = t->next;
            memFreeByType(t, MEM_ACL_TIME_DATA);
            t = next;
        }
        break;
    case ACL_URL_PORT:
    case ACL_MY_PORT:
        for (intrange *r = (intrange *)data; r;) {
            intrange *next = r->next;
            xfree(r);
            r = next;
        }
        break;
    case ACL_PROTO:
    case ACL_METHOD:
    case ACL_SRC_ASN:
    case ACL_DST_ASN:
    case ACL_MAXCONN: {
        intlist *l = (intlist *)data;
        intlistFree(&l);
        break;
    }
    case ACL_IDENT:
    case ACL_PROXY_AUTH: {
        acl_user_data *d = (acl_user_data *)data;
        splayDestroy(d->names, aclFreeText);
        memFreeByType(d, MEM_ACL_USER_DATA);
        break;
    }
    case ACL_REQ_HEADER:
    case ACL_REP_HEADER:
        for (acl_hdr_data *h = (acl_hdr_data *)data; h;) {
            acl_hdr_data *next = h->next;
            aclDestroyRegexList(h->reglist);
            xfree(h->hdr_name);
            xfree(h);
            h = next;
        }
        break;
    case ACL_MAX_USER_IP:
        cbdataFree(data);
        break;
    case ACL_EXTERNAL:
        externalAclDataFree(&data);
        break;
    default:
        aclDestroyRegexList((relist *)data);
        break;
    }
}

void aclDestroyAcls(acl **head)
{
    // References in access lists point at these ACLs without owning them, so those lists must not
    // be matched or dumped after this. Freeing them later still works, because aclFreeNameList
    // does not follow the pointers.
    for (acl *a = *head; a;) {
        acl *next = a->next;
        debug(28, 3)("aclDestroyAcls: '%s'\n", a->name);
        aclFreeData(a->type, a->data);
        xfree(a->line_text);
        memFreeByType(a, MEM_ACL);
        a = next;
    }
    *head = nullptr;
}

void aclFreeNameList(acl_list **head)
{
    // Frees the references and the kept names of unknown ACLs; the ACLs themselves belong to the
    // list that aclDestroyAcls frees.
    for (acl_list *l = *head; l;) {
        acl_list *next = l->next;
        xfree(l->missing_name);
        memFreeByType(l, MEM_ACL_LIST);
        l = next;
    }
    *head = nullptr;
}

void aclDestroyAccessList(acl_access **head)
{
    for (acl_access *A = *head; A;) {
        // Read before the rule is cleared and freed, since the loop needs it afterwards.
        acl_access *next = A->next;
        debug(28, 3)("aclDestroyAccessList: '%s'\n", A->line_text);
        aclFreeNameList(&A->acl_list);
        xfree(A->line_text);
        // The pointers are cleared before cbdataFree, so that a holder of the rule does not find
        // freed text or a link to the next rule.
        A->line_text = nullptr;
        A->next = nullptr;
        // a checklist still holding the line sees it become invalid
        cbdataFree(A);
        A = next;
    }
    *head = nullptr;
}

void aclFreeDenyInfoList(acl_deny_info_list **head)
{
    for (acl_deny_info_list *A = *head; A;) {
        acl_deny_info_list *next = A->next;
        // The names are nodes of their own and go first, while the entry that leads to them still
        // exists.
        for (acl_name_list *L = A->acl_list; L;) {
            acl_name_list *ln = L->next;
            memFreeByType(L, MEM_ACL_NAME_LIST);
            L = ln;
        }
        xfree(A->err_page_name);
        memFreeByType(A, MEM_ACL_DENY_INFO_LIST);
        A = next;
    }
    *head = nullptr;
}

/* ------------------------------------------------------------ value types */

void parse_acl(struct acl **head)
{
    // The names from here on follow the pattern of the calls that cfwright generates: parse_,
    // dump_, free_ and check_null_ followed by the option's TYPE. Renaming one breaks the
    // generated source.
    aclParseAclLine(head);
}

void dump_acl(StoreEntry *entry, const char *name, struct acl *head)
{
    // An ACL with several values gives several lines with the same name and type. Reading them
    // back restores one ACL, because aclParseAclLine appends.
    for (acl *a = head; a; a = a->next) {
        debug(3, 3)("dump_acl: %s %s\n", name, a->name);
        wordlist *W = aclDumpGeneric(a);
        for (wordlist *v = W; v; v = v->next) {
            debug(3, 3)("dump_acl: %s %s %s\n", name, a->name, v->key);
            configDumpPrintf(entry, "%s %s %s %s\n", name, a->name, aclTypeName(a->type), v->key);
        }
        wordlistFree(&W);
    }
}

void free_acl(struct acl **head)
{
    aclDestroyAcls(head);
}

void parse_acl_access(acl_access **head)
{
    aclParseAccessLine(head);
}

void dump_acl_access(StoreEntry *entry, const char *name, acl_access *head)
{
    // Written with the words the parser reads, so the dump reads back.
    for (const acl_access *A = head; A; A = A->next) {
        configDumpPrintf(entry, "%s %s", name, A->allow ? "allow" : "deny");
        // A reference to an unknown ACL has no name to take from the ACL, so the text saved by
        // aclParseAclNames is printed.
        for (const acl_list *l = A->acl_list; l; l = l->next)
            configDumpPrintf(entry, " %s%s", l->op ? "" : "!", l->_acl ? l->_acl->name : l->missing_name);
        configDumpPrintf(entry, "\n");
    }
}

void free_acl_access(acl_access **head)
{
    aclDestroyAccessList(head);
}

int check_null_acl_access(const acl_access *head)
{
    // Asked by the generated defaults_if_none: the fallback lines of an option apply just when its
    // configuration left no rule at all.
    return head == nullptr;
}

void parse_deny_page(acl_deny_info_list **head)
{
    aclParseDenyInfoLine(head);
}

void dump_deny_page(StoreEntry *entry, const char *name, acl_deny_info_list *head)
{
    for (const acl_deny_info_list *A = head; A; A = A->next) {
        // Writes the page and then its ACL names, the order in which aclParseDenyInfoLine reads
        // them.
        configDumpPrintf(entry, "%s %s", name, A->err_page_name);
        for (const acl_name_list *L = A->acl_list; L; L = L->next)
            configDumpPrintf(entry, " %s", L->name);
        configDumpPrintf(entry, "\n");
    }
}

void free_deny_page(acl_deny_info_list **head)
{
    aclFreeDenyInfoList(head);
}
