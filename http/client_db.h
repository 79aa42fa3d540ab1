// The client database: per client address the HTTP and ICP requests by
// result, the bytes sent and the established connections; idle records are
// collected when the table has grown.
#pragma once

#include "core/hash.h"
#include "core/util.h"
#include "http/access_log.h"

#include <cstddef>
#include <ctime>
#include <netinet/in.h>

struct Packer;

struct ClientInfo {
    HashLink hash;  // key: the dotted address, owned
    struct in_addr addr;
    struct {
        int result_hist[LOG_TYPE_MAX];
        int n_requests;
        kb_t kbytes_in;
        kb_t kbytes_out;
        kb_t hit_kbytes_out;
    } Http, Icp;
    struct {
        time_t time;
        int n_req;
        int n_denied;
    } cutoff;
    int n_established;
    time_t last_seen;
};

void clientdbSetup(void);
void clientdbUpdate(struct in_addr addr, int log_type, int protocol, size_t size);
// The new count of established connections after adding delta (0 reads it).
int clientdbConnections(struct in_addr addr, int delta);
// True while ICP replies to the address are withheld.
int clientdbIcpDenialCheck(struct in_addr addr);
// The "client_list" page.
void clientdbDump(Packer *p);

// The record of an address, or null (tests and the page).
ClientInfo *clientdbFind(struct in_addr addr);
int clientdbCount(void);
// Frees every record and the table (tests).
void clientdbFreeMemory(void);
