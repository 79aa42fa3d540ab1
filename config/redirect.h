// The redirector interface: requests that redirector_access allows are
// offered, one line each, to the pool of redirect_program helpers; the
// first word of the answer goes back to the client side.
#pragma once

struct clientHttpRequest;
struct helper;

// The answer's first word, or null for no change.
typedef void RH(void *data, char *result);

void redirectStart(clientHttpRequest *http, RH *handler, void *data);
void redirectSetup(void);
void redirectClose(void);

// The request line for one request (without sending it), written into buf
// of size bytes: its length, or -1 when it does not fit.
int redirectRequestLine(const clientHttpRequest *http, char *buf, int size);

// The pool, null when no redirector is configured (tests and stats).
extern helper *redirectors;
