// Modules the forwarding path calls that may not be linked into every
// program yet (the unit tests link only what they use). Each is declared
// weak here: a caller tests the function for null and does the honest
// thing without it (no page, no counter, never an allow).
#pragma once

#include "config/acl_check.h"

#include <cstdarg>
#include <sys/types.h>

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

