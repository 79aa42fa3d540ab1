// AS-number lookups: the networks of every AS number that src_as and
// dst_as ACLs name, fetched from the WHOIS server as_whois_server through
// the store and forwarding, entered in a radix tree, and matched by
// longest prefix.
#pragma once

#include <netinet/in.h>

struct Packer;
struct acl;

void asnModuleInit(void);
void asnModuleFree(void);
void asnAclInitialize(acl *acls);
// 1 when the address's most specific network belongs to one of the AS
// numbers of the list (an intlist), else 0.
int asnMatchIp(void *data, struct in_addr addr);
// Enters "a.b.c.d/len" for the AS number: 1 entered (or known), 0 refused.
int asnAddNet(const char *as_string, int as_number);
void asnCacheStart(int as);

// The words of one piece of a WHOIS answer, each handed to add (with the
// AS number); a word not ended by white space before the end of the piece
// is left for the next one unless last is set. *skipping carries over a
// word too long to hold (more than 4096 bytes), which is passed over.
// Returns the bytes consumed.
int asnParseWords(const char *buf, int size, int last, int *skipping, int as_number,
                  int (*add)(const char *word, int as_number));
// The "asndb" page.
void asnStats(Packer *p);
