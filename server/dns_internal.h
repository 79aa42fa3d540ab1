// The internal DNS client: A and PTR queries over one UDP socket to the
// configured name servers, with retransmission over the servers.
#pragma once

#include <netinet/in.h>

struct Packer;
struct rfc1035_answer;

// (data, answers or null, n, error): n > 0 answers, 0 none, < 0 minus the
// RCODE, -15 for an undecodable reply, -16 for a timeout. The answers
// belong to the client and are freed right after the call.
typedef void IDNSCB(void *data, rfc1035_answer *answers, int n, const char *error);

void idnsSetup(void);
void idnsShutdownSocket(void);
void idnsALookup(const char *name, IDNSCB *callback, void *data);
void idnsPTRLookup(struct in_addr addr, IDNSCB *callback, void *data);
void idnsAddNameserver(const char *text);
// The "idns" page.
void idnsStats(Packer *p);

// The port name servers are asked on: 53; tests point it at their own.
extern unsigned short idns_server_port;
// Queries waiting for a reply and name servers in use (tests, pages).
int idnsWaitingCount(void);
int idnsNameserverCount(void);
