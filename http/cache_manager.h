// The cache manager: cache_object://host/action[@password] requests, the
// registry of the pages every module can print, the cachemgr_passwd rules,
// and the built-in menu, shutdown and offline_toggle actions.
#pragma once

#include "core/Packer.h"

struct StoreEntry;
struct request_t;
struct wordlist;

// Writes one page into a store entry.
typedef void OBJH(StoreEntry *);

struct CacheMgrAction {
    char *action;
    char *desc;
    OBJH *handler;
    struct {
        unsigned int pw_req : 1;  // a password is needed when cachemgr_passwd names none
        unsigned int atomic : 1;  // the handler writes the whole page at once
    } flags;
    CacheMgrAction *next;
};

// One cachemgr_passwd line: the password and the actions it guards.
struct CacheMgrPassword {
    char *passwd;
    wordlist *actions;
    CacheMgrPassword *next;
};

// One request: the action asked for, and the credentials it came with.
struct CacheMgrRequest {
    StoreEntry *entry;
    char *action;
    char *user_name;
    char *passwd;
};

void cachemgrRegister(const char *action, const char *desc, OBJH *handler, int pw_req, int atomic);
void cachemgrRegisterBuiltins(void);
void objectcacheStart(int fd, request_t *request, StoreEntry *entry);

// The steps of objectcacheStart, for the fuzz target: the URL's action
// and password (NULL for an unknown, disabled or hidden action), the Basic
// credentials of the request, and the check (0 when the action may run).
CacheMgrRequest *cachemgrParseUrl(const char *url);
void cachemgrParseHeaders(CacheMgrRequest *mgr, const request_t *request);
int cachemgrCheckPassword(const CacheMgrRequest *mgr);
void cachemgrStateFree(CacheMgrRequest *mgr);

// The registered actions in registration order, and one of them by name.
const CacheMgrAction *cachemgrActions(void);
const CacheMgrAction *cachemgrFindAction(const char *action);
// "public", "protected", "disabled" or "hidden" under the current rules.
const char *cachemgrActionProtection(const CacheMgrAction *at);

// A page written through a Packer, registered as a store-entry handler:
// cachemgrRegister("mem", "Memory Utilization", cachemgrPackerPage<memReport>, 0, 1).
template <void (*Report)(Packer *)> void cachemgrPackerPage(StoreEntry *entry)
{
    Packer p;
    packerBindStore(&p, entry);
    Report(&p);
    packerRelease(&p);
}
