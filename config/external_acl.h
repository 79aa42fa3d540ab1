// External ACL helpers: an "external" ACL asks a helper program of its
// type (external_acl_type) whether a request matches. The question is built
// from request properties and the ACL's arguments; answers are cached per
// type with time limits and a size limit.
#pragma once

#include "config/acl_check.h"
#include "core/hash.h"

struct StoreEntry;
struct external_acl;
struct wordlist;

// The data of one external ACL (callback data "external_acl_data").
struct external_acl_data {
    external_acl *def;  // locked
    wordlist *arguments;
};

// One cached answer (callback data "external_acl_entry"): result 1 match,
// 0 no match, -1 a lookup pending.
struct external_acl_entry {
    HashLink hash;  // key: the question, owned
    dlink_node lru;
    int result;
    time_t date;
    char *user;
    char *error;
    external_acl *def;
};

// The ACL type's data (called by the ACL parser, dumper and freer).
void externalAclDataParse(void **data);
// One word: the type name and the arguments.
char *externalAclDataDump(const void *data);
void externalAclDataFree(void **data);

// 1 match, 0 no match, -1 undecided (a lookup or the ident is wanted).
int aclMatchExternal(void *data, aclCheck_t *checklist);
void externalAclLookup(aclCheck_t *checklist, void *data, ACL_EXTERNAL_CB *callback, void *cbdata);
int externalAclEntryExpired(const external_acl *def, const external_acl_entry *entry);

void externalAclSetup(void);
void externalAclHelpersShutdown(void);
// The "external_acl" page.
void externalAclStats(StoreEntry *sentry);

// The question of a checklist for an ACL (owned by the caller), or null
// when the ident is still to be looked up (the checklist then asks for it).
char *externalAclMakeKey(aclCheck_t *checklist, const external_acl_data *acl);
