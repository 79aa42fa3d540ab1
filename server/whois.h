// The WHOIS gateway: sends the URL path as a query and stores the plain
// text answer as the object, with no header of its own.
#pragma once

struct FwdState;
struct StoreEntry;
struct request_t;

struct WhoisState {
    StoreEntry *entry;   // locked
    request_t *request;  // not referenced
    FwdState *fwd;
};

void whoisSendQuery(FwdState *fwd);
