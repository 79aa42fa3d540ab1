// Internal URLs: the paths below "/velko-internal-" that this proxy serves
// itself (the MIME icons, the network-database table), and the builders of
// such URLs for this proxy or another cache.
#pragma once

struct StoreEntry;
struct request_t;

#define INTERNAL_PREFIX "/velko-internal-"
#define INTERNAL_STATIC_PREFIX "/velko-internal-static"

int internalPathTest(const char *urlpath);
int internalStaticPathTest(const char *urlpath);
int internalHostnameIs(const char *host);
// This proxy's host name in lower case (a static buffer).
const char *internalHostname(void);
// "http://host[:port]" followed by dir and name, in a buffer the next call
// reuses; the host is lower-cased, cut to the host-name length and given
// append_domain when it has no dot.
char *internalPeerUrl(const char *host, unsigned short port, const char *dir, const char *name);
char *internalLocalUrl(const char *dir, const char *name);
void internalStart(request_t *request, StoreEntry *entry);
