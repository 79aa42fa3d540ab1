// Ident lookups (RFC 1413): from the address the client reached, connect to
// port 113 of the client host, ask for the pair of ports and take the user
// name of a USERID answer. Every caller waiting on one pair of connection
// ends is answered from one query, in the order they asked.

#include "config/ident.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/hash.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "platform/errors.h"
#include "platform/os2port.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#define IDENT_KEY_SZ 50
#define IDENT_BUFSIZE 4096

namespace {
struct IdentClient {
    IDCB *callback;
    void *callback_data;  // locked
    IdentClient *next;
};

struct IdentStateData {
    HashLink hash;  // key: "local:port,client:port", owned
    int fd;
    struct sockaddr_in me;
    struct sockaddr_in my_peer;
    IdentClient *clients;
    char buf[IDENT_BUFSIZE];
    size_t bufofs;  // bytes of the answer collected so far
};
}  // namespace

static void identClientAdd(IdentStateData *state, IDCB *callback, void *callback_data);
static void identNotifyAll(IdentStateData *state, const char *result);
static void identConnected(int fd, int status, void *data);
static void identReadReply(int fd, void *data);
static void identTimeout(int fd, void *data);
static void identStateClosed(int fd, void *data);

unsigned short ident_port = 113;
static HashTable *ident_hash = nullptr;
static int CBDATA_IdentStateData = 0;

void identTableInit(void)
{
    if (ident_hash == nullptr)
        ident_hash = hash_new((HASHCMP *)strcmp, hash_pick_prime(Velko_MaxFD / 8), hash_key_times33);
    CBDATA_IdentStateData =
        cbdataRegisterType(CBDATA_IdentStateData, "IdentStateData", sizeof(IdentStateData), nullptr);
}

int identPendingCount(void)
{
    return ident_hash ? ident_hash->count : 0;
}

static void identClientAdd(IdentStateData *state, IDCB *callback, void *callback_data)
{
    IdentClient *c = (IdentClient *)xcalloc(1, sizeof(IdentClient));
    c->callback = callback;
    c->callback_data = callback_data;
    cbdataLock(callback_data);
    IdentClient **tail = &state->clients;
    while (*tail)
        tail = &(*tail)->next;
    *tail = c;
}

static void identNotifyAll(IdentStateData *state, const char *result)
{
    while (IdentClient *c = state->clients) {
        state->clients = c->next;
        if (cbdataValid(c->callback_data))
            c->callback(result, c->callback_data);
        cbdataUnlock(c->callback_data);
        xfree(c);
    }
}

static void identStateClosed(int fd, void *data)
{
    (void)fd;
    IdentStateData *state = (IdentStateData *)data;
    identNotifyAll(state, nullptr);
    hash_unlink(ident_hash, state);
    xfree(state->hash.key);
    cbdataFree(state);
}

static void identTimeout(int fd, void *data)
{
    IdentStateData *state = (IdentStateData *)data;
    debug(30, 3)("identTimeout: FD %d, %s\n", fd, dottedQuadText(state->my_peer.sin_addr));
    comm_close(fd);
}

static void identConnected(int fd, int status, void *data)
{
    IdentStateData *state = (IdentStateData *)data;
    if (status != COMM_OK) {
        comm_close(fd);
        return;
    }
    // nobody left who wants the answer
    int wanted = 0;
    for (const IdentClient *c = state->clients; c && !wanted; c = c->next)
        wanted = cbdataValid(c->callback_data);
    if (!wanted) {
        comm_close(fd);
        return;
    }
    char query[32];
    const int n = snprintf(query, sizeof(query), "%d, %d\r\n", (int)ntohs(state->my_peer.sin_port),
                           (int)ntohs(state->me.sin_port));
    comm_write(fd, xstrdup(query), (size_t)n, nullptr, nullptr, xfreeNullSafe);
    commSetSelect(fd, COMM_SELECT_READ, identReadReply, state, 0);
    commSetTimeout(fd, Config.ident_timeout, identTimeout, state);
}

const char *identParseReply(char *reply)
{
    char *t;
    if ((t = strchr(reply, '\r')) != nullptr)
        *t = '\0';
    if ((t = strchr(reply, '\n')) != nullptr)
        *t = '\0';
    const char *userid = strstr(reply, "USERID");
    if (userid == nullptr)
        return nullptr;
    // the name is the last field, after the USERID one
    char *user = strrchr(reply, ':');
    if (user == nullptr || user < userid)
        return nullptr;
    user++;
    while (*user == ' ' || *user == '\t')
        user++;
    return *user ? user : nullptr;
}

// The answer is one line; it may come in pieces, so it is collected until
// its line end, the end of the connection or a full buffer. A read error
// (a reset) cuts it: a part of a name is no name.
static void identReadReply(int fd, void *data)
{
    IdentStateData *state = (IdentStateData *)data;
    const size_t room = sizeof(state->buf) - 1 - state->bufofs;
    const int len = fd_table[fd].read(state->buf + state->bufofs, room);
    const int xerrno = len < 0 ? sockLastError() : 0;
    if (len < 0 && sockErrorIsTransient(xerrno)) {
        commSetSelect(fd, COMM_SELECT_READ, identReadReply, state, 0);
        return;
    }
    if (len > 0) {
        state->bufofs += (size_t)len;
        state->buf[state->bufofs] = '\0';
        const int complete = memchr(state->buf, '\n', state->bufofs) != nullptr ||
                             memchr(state->buf, '\r', state->bufofs) != nullptr ||
                             state->bufofs == sizeof(state->buf) - 1;
        if (!complete) {
            commSetSelect(fd, COMM_SELECT_READ, identReadReply, state, 0);
            return;
        }
    }
    if (len >= 0 && state->bufofs > 0) {
        state->buf[state->bufofs] = '\0';
        const char *user = identParseReply(state->buf);
        debug(30, 5)("identReadReply: FD %d: Read '%s'\n", fd, state->buf);
        // no USERID answer, or an empty name: the close handler answers none
        if (user)
            identNotifyAll(state, user);
    }
    comm_close(fd);
}

void identLookupStart(const struct sockaddr_in *me, const struct sockaddr_in *peer, IDCB *callback, void *data)
{
    // "a.b.c.d:port" takes at most 21 characters, so the key fits
    char key1[24];
    char key2[24];
    char key[IDENT_KEY_SZ];
    snprintf(key1, sizeof(key1), "%s:%d", dottedQuadText(me->sin_addr), (int)ntohs(me->sin_port));
    snprintf(key2, sizeof(key2), "%s:%d", dottedQuadText(peer->sin_addr), (int)ntohs(peer->sin_port));
    snprintf(key, sizeof(key), "%s,%s", key1, key2);
    if (ident_hash == nullptr)
        identTableInit();
    IdentStateData *state = (IdentStateData *)hash_lookup(ident_hash, key);
    if (state) {
        identClientAdd(state, callback, data);
        return;
    }
    const int fd = comm_open_plain(SOCK_STREAM, IPPROTO_TCP, me->sin_addr, 0, OPEN_NONBLOCKING, "ident");
    if (fd == COMM_FAIL) {
        callback(nullptr, data);
        return;
    }
    state = (IdentStateData *)cbdataAllocate(CBDATA_IdentStateData);
    state->hash.key = xstrdup(key);
    state->fd = fd;
    state->me = *me;
    state->my_peer = *peer;
    identClientAdd(state, callback, data);
    hash_insert(ident_hash, state);
    comm_add_close_handler(fd, identStateClosed, state);
    commSetTimeout(fd, Config.ident_timeout, identTimeout, state);
    commConnectStart(fd, dottedQuadText(peer->sin_addr), ident_port, identConnected, state);
}
