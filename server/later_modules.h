// Modules the forwarding path calls that may not be linked into every
// program yet (the unit tests link only what they use). Each is declared
// weak here: a caller tests the function for null and does the honest
// thing without it (no page, no counter, never an allow).
#pragma once

#include "config/acl_check.h"

#include <cstdarg>

struct StoreEntry;

// The access-check engine.
aclCheck_t *aclChecklistNew(const acl_access *list, request_t *request, const char *ident) __attribute__((weak));
int aclCheckFast(const acl_access *list, aclCheck_t *checklist) __attribute__((weak));
void aclChecklistFree(aclCheck_t *checklist) __attribute__((weak));
int aclFindDenyInfoPage(const acl_deny_info_list *list, const char *name) __attribute__((weak));
extern const char *AclMatchedName __attribute__((weak));

// Refresh rules.
int refreshCheckOnStore(const StoreEntry *entry) __attribute__((weak));
int getMaxAge(const char *url) __attribute__((weak));

// The cache manager's page registry.
typedef void OBJH(StoreEntry *);
void cachemgrRegister(const char *action, const char *desc, OBJH *handler, int pw_req, int atomic)
    __attribute__((weak));

// The MIME table: what it says of a file name (NULL where it says nothing).
const char *mimeContentTypeFor(const char *name) __attribute__((weak));
const char *mimeContentEncodingFor(const char *name) __attribute__((weak));
char mimeTransferModeFor(const char *name) __attribute__((weak));
const char *mimeIconUrlFor(const char *name) __attribute__((weak));
int mimeViewOptionFor(const char *name) __attribute__((weak));
int mimeDownloadOptionFor(const char *name) __attribute__((weak));
