// Ident lookups (RFC 1413): the user name behind a client connection, asked
// of the ident service on port 113 of the client host. Lookups for the same
// pair of connection ends share one query.
#pragma once

#include <netinet/in.h>

// (user name or null, data); the name is valid during the call only.
typedef void IDCB(const char *ident, void *data);

void identTableInit(void);
// me: the proxy's end of the client connection; peer: the client's. The
// callback may run before the call returns (no socket could be opened).
void identLookupStart(const struct sockaddr_in *me, const struct sockaddr_in *peer, IDCB *callback,
                      void *data);

// The user name of one answer line (the reply up to its line end), or null
// when it is no USERID answer or names nobody. Cuts the text in place.
const char *identParseReply(char *reply);
// The port asked: 113; tests point it at their own.
extern unsigned short ident_port;
// Lookups in progress (tests).
int identPendingCount(void);
