// URN resolution: a "urn:" request is answered with a menu of the URLs a
// resolver ("http://NAMESPACE/uri-res/N2L?urn:...") lists for it, and a
// redirect to the one with the lowest measured round-trip time.
#pragma once

#include "http/url.h"

struct StoreEntry;
struct request_t;
struct store_client;

// The resolver's answer is read from its first this many bytes.
#define URN_REPLY_BUF_SZ 4096

struct UrnState {
    StoreEntry *entry;     // the client's, locked
    store_client *sc;      // on the resolver's entry
    StoreEntry *urlres_e;  // the resolver's, locked
    request_t *request;    // referenced
    request_t *urlres_r;   // referenced
    struct {
        unsigned int force_menu : 1;
    } flags;
};

// One URL of a resolver's answer; an array of them ends with a null url.
struct url_entry {
    char *url;
    char *host;
    int rtt;  // milliseconds from the network database, 0 when not measured
    int cached;
};

void urnStart(request_t *request, StoreEntry *entry);

// The pieces, open for tests.
// The resolver URL of a URN path (after "urn:"); force_menu is set for a
// "menu." path. Null when it does not fit.
const char *urnResolverUrl(const char *urn_path, int *force_menu);
// The URLs of a resolver's body, one a line; freed with urnFreeList.
url_entry *urnParseReply(const char *inbuf, method_t method);
void urnFreeList(url_entry *urls);
// The host of a URL line, in a static buffer; null without one.
const char *urnHostOf(const char *url);
// The record to redirect to, or null.
url_entry *urnFindMinRtt(url_entry *urls, method_t method, int *rtt_ret);
// Measured records first, fastest first; the unmeasured last.
void urnSortByRtt(url_entry *urls);
