// Named access-control lists: the thirty ACL types with their parsers,
// matchers, dumps and freeing; access lines, ACL-name lists and deny_info
// (also blocking_info) lines. The check engine is in config/acl_check.h.
#pragma once

#include "config/cache_cf.h"

#include <netinet/in.h>
#include <regex.h>
#include <ctime>

struct splayNode;
struct aclCheck_t;

#define ACL_NAME_SZ 32

// Type numbers; they index the lookup states of a checklist.
#define ACL_TYPE_TABLE(X)                       \
    X(ACL_SRC_IP, 1, "src")                     \
    X(ACL_DST_IP, 2, "dst")                     \
    X(ACL_MY_IP, 3, "myip")                     \
    X(ACL_SRC_DOMAIN, 4, "srcdomain")           \
    X(ACL_DST_DOMAIN, 5, "dstdomain")           \
    X(ACL_SRC_DOM_REGEX, 6, "srcdom_regex")     \
    X(ACL_DST_DOM_REGEX, 7, "dstdom_regex")     \
    X(ACL_TIME, 8, "time")                      \
    X(ACL_URLPATH_REGEX, 9, "urlpath_regex")    \
    X(ACL_URL_REGEX, 10, "url_regex")           \
    X(ACL_URL_PORT, 11, "port")                 \
    X(ACL_MY_PORT, 12, "myport")                \
    X(ACL_IDENT, 13, "ident")                   \
    X(ACL_IDENT_REGEX, 14, "ident_regex")       \
    X(ACL_PROTO, 15, "proto")                   \
    X(ACL_METHOD, 16, "method")                 \
    X(ACL_BROWSER, 17, "browser")               \
    X(ACL_REFERER_REGEX, 18, "referer_regex")   \
    X(ACL_PROXY_AUTH, 19, "proxy_auth")         \
    X(ACL_PROXY_AUTH_REGEX, 20, "proxy_auth_regex") \
    X(ACL_SRC_ASN, 21, "src_as")                \
    X(ACL_DST_ASN, 22, "dst_as")                \
    X(ACL_MAXCONN, 23, "maxconn")               \
    X(ACL_REQ_MIME_TYPE, 24, "req_mime_type")   \
    X(ACL_REP_MIME_TYPE, 25, "rep_mime_type")   \
    X(ACL_REP_HEADER, 26, "rep_header")         \
    X(ACL_REQ_HEADER, 27, "req_header")         \
    X(ACL_MAX_USER_IP, 28, "max_user_ip")       \
    X(ACL_EXTERNAL, 29, "external")             \
    X(ACL_URLLOGIN, 30, "urllogin")

enum acl_type_t {
    ACL_NONE = 0,
#define ACL_TYPE_ENUM(NAME, NUM, WORD) NAME = NUM,
    ACL_TYPE_TABLE(ACL_TYPE_ENUM)
#undef ACL_TYPE_ENUM
    ACL_ENUM_MAX = 31
};

// acl.flags
#define ACL_FLAG_BLOCK 1

// One named list ("acl" pool).
struct acl {
    char name[ACL_NAME_SZ];
    int type;       // acl_type_t
    void *data;     // type data; null when nothing valid was parsed
    int flags;      // ACL_FLAG_BLOCK
    char *line_text;
    acl *next;
};

// One reference inside an access line ("acl_list" pool). In an allow line
// a name that was not found stays as a reference without ACL that never
// matches (missing_name keeps the name for the dump).
struct acl_list {
    int op;  // 1 plain, 0 negated ("!")
    acl *_acl;  // null only for a name not found in an allow line
    acl_list *next;
    char *missing_name;
};

// One access line (callback data, type acl_access).
struct acl_access {
    int allow;  // 1 allow, 0 deny
    struct acl_list *acl_list;
    char *line_text;
    acl_access *next;
};

struct acl_name_list {
    char name[ACL_NAME_SZ];
    acl_name_list *next;
};

// One deny_info / blocking_info line.
struct acl_deny_info_list {
    int err_page_id;
    char *err_page_name;
    acl_name_list *acl_list;
    acl_deny_info_list *next;
};

// Address entry of src, dst and myip (host order is never stored: all
// three fields are network order).
struct acl_ip_data {
    struct in_addr addr1;
    struct in_addr addr2;  // 0.0.0.0 when no range
    struct in_addr mask;
    acl_ip_data *next;
};

// The data of src, dst and myip: a splay tree of entries whose address
// ranges never overlap, and the entries with a non-contiguous mask, whose
// addresses form no range the tree could order; those are tried in turn.
struct acl_ip_list {
    splayNode *tree;
    acl_ip_data *scattered;
};

// Regular-expression list ("relist" pool).
struct relist {
    char *pattern;
    regex_t regex;
    relist *next;
};

struct acl_time_data {
    int weekbits;  // Sunday 1 ... Saturday 64
    int start;     // minutes from local midnight
    int stop;
    acl_time_data *next;
};

struct intrange {
    int i;
    int j;
    intrange *next;
};

#define ACL_USER_CASE_INSENSITIVE 1
#define ACL_USER_REQUIRED 2
struct acl_user_data {
    splayNode *names;
    int flags;
};

struct acl_hdr_data {
    acl_hdr_data *next;
    relist *reglist;
    int hdr_id;  // -1 for a name the header table does not know
    char *hdr_name;
};

// max_user_ip data (callback data registered on first use).
struct acl_user_ip_data {
    unsigned long max;
    unsigned long flags;  // bit 0: strict
};

// Set while an ACL line is parsed and by every aclMatchAclList step: the
// name of the ACL examined last.
extern const char *AclMatchedName;
// The BLOCK-flagged proxy_auth ACL that held the user during the last list.
extern acl *AclBlockedAcl;

void aclParseAclLine(acl **head);
void aclParseAccessLine(acl_access **head);
void aclParseAclNameList(acl_list **head);
void aclParseDenyInfoLine(acl_deny_info_list **head);

acl *aclLookupByName(const char *name);
// The page id of the first entry naming the ACL exactly, else -1 (callers
// then use their default page; -1 never collides with a page id).
int aclFindDenyInfoPage(const acl_deny_info_list *list, const char *name);
int aclIsProxyAuthName(const char *name);
int aclPurgeMethodUsed(const acl_access *list);

// 1 match, 0 no match, -1 undecided.
int aclMatchAcl(acl *a, aclCheck_t *checklist);
int aclMatchIp(acl_ip_list *list, struct in_addr addr);
int aclMatchDomainList(splayNode **tree, const char *host);
int aclMatchRegex(relist **list, const char *text);
int aclMatchUser(acl_user_data *data, const char *user);
int aclMatchTime(const acl_time_data *entries, time_t when);

const char *aclTypeName(int type);
wordlist *aclDumpGeneric(const acl *a);

void aclDestroyAcls(acl **head);
void aclDestroyAccessList(acl_access **head);
void aclFreeDenyInfoList(acl_deny_info_list **head);
void aclFreeNameList(acl_list **head);
// Frees a regex list (also used by modules that keep their own lists).
void aclDestroyRegexList(relist *list);

// The ACL list aclLookupByName searches; the configuration record's by
// default (tests point it elsewhere).
acl **aclListHead(void);

// Outside services the types need. The configuration engine's owners of
// those modules set them; a null entry means the lookup is not available
// yet: the type's matcher then takes the answer of a failed lookup and the
// first such check logs it once.
struct AclServices {
    // Built-in or custom error-page id of a deny_info page name.
    int (*errorPageIdReserve)(const char *page_name);
    // ASN of an address in one of the numbers.
    int (*asnMatchIp)(void *data, struct in_addr addr);
    // Established connections of a client address.
    int (*clientdbConnections)(struct in_addr addr);
    // Authentication schemes: how many are compiled in, how many are configured.
    int (*authSchemesCompiled)(void);
    int (*authSchemesConfigured)(void);
};
extern AclServices aclServices;

// The current time of time ACLs; tests inject their own clock.
extern time_t (*aclTimeNow)(void);

// Module set-up of the pools (idempotent).
void aclInitPools(void);
