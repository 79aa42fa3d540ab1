// The WHOIS gateway: the URL path without its slash is the query; the
// server's plain text, as it comes, is the object, with status 200.
#include "server/whois.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/errorpage.h"
#include "http/stat.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "server/forward.h"
#include "store/store.h"

#include <cerrno>
#include <cstring>

#define WHOIS_DEBUG 75
#define WHOIS_READ_SZ 4096

static void whoisReadReply(int fd, void *data);
static void whoisTimeout(int fd, void *data);
static void whoisClose(int fd, void *data);

static int CBDATA_WhoisState = 0;

// Tells whether an error page can still take the place of the answer: once a byte is stored, the
// callers leave what came as it is.
static int whoisEntryIsEmpty(const StoreEntry *e)
{
    return e->mem_obj == nullptr || e->mem_obj->inmem_hi == 0;
}

// Hands the error to forwarding but does not close the connection; the callers do that. The error
// takes its own reference to the request, since WhoisState holds none.
static void whoisFail(WhoisState *p, int page, int status, int xerrno)
{
    ErrorState *err = errorStateCreate(page, status);
    err->xerrno = xerrno;
    err->request = requestRetain(p->request);
    fwdFail(p->fwd, err);
}

void whoisSendQuery(FwdState *fwd)
{
    int fd = fwd->server_fd;
    CBDATA_WhoisState = cbdataRegisterType(CBDATA_WhoisState, "WhoisState", sizeof(WhoisState), nullptr);
    WhoisState *p = (WhoisState *)cbdataAllocate(CBDATA_WhoisState);
    p->request = fwd->request;
    p->entry = fwd->entry;
    p->fwd = fwd;
    // Balanced by the unlock in whoisClose, which the close handler set next runs on whichever way
    // the connection ends.
    storeLockObject(p->entry);
    comm_add_close_handler(fd, whoisClose, p);
    const String *path = &p->request->urlpath;
    const char *query = path->len > 0 ? path->buf + 1 : "";
    if (strpbrk(query, "\r\n")) {
        // the query is one line of the server's protocol
        whoisFail(p, ERR_INVALID_URL, 400, 0);
        fwd->flags.dont_retry = 1;
        comm_close(fd);
        return;
    }
    // Room for the query, CR, LF and the terminating null. For "/example.com" the query has 11
    // characters, so 14 bytes are allocated and 13 are sent.
    const size_t l = strlen(query) + 3;
    char *buf = (char *)xmalloc(l);
    snprintf(buf, l, "%s\r\n", query);
    comm_write(fd, buf, l - 1, nullptr, nullptr, xfreeRaw);
    commSetSelect(fd, COMM_SELECT_READ, whoisReadReply, p, 0);
    commSetTimeout(fd, Config.read_timeout, whoisTimeout, p);
}

static void whoisReadReply(int fd, void *data)
{
    WhoisState *p = (WhoisState *)data;
    StoreEntry *entry = p->entry;
    // The entry was given up while the server was still sending, so the rest of the answer is not
    // read.
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    char *buf = (char *)memAllocByType(MEM_4K_BUF);
    errno = 0;
    // One byte less than the buffer is read, which leaves room for the null that lets the debug
    // line print the data as text.
    const int len = fd_table[fd].read(buf, WHOIS_READ_SZ - 1);
    const int xerrno = len < 0 ? sockLastError() : 0;
    statCounter.syscalls.sock.reads++;
    if (len >= 0)
        buf[len] = '\0';
    debug(WHOIS_DEBUG, 3)("whoisReadReply: FD %d read %d bytes\n", fd, len);
    debug(WHOIS_DEBUG, 5)("{%s}\n", len > 0 ? buf : "");
    if (len > 0) {
        // The protocol has no status line, so the first data to arrive sets the status, before the
        // append makes the entry non-empty.
        if (whoisEntryIsEmpty(entry))
            entry->mem_obj->reply->sline.status = HTTP_OK;
        kbCounterAdd(&statCounter.server.all.kbytes_in, (size_t)len);
        kbCounterAdd(&statCounter.server.http.kbytes_in, (size_t)len);
        storeAppend(entry, buf, len);
        commSetSelect(fd, COMM_SELECT_READ, whoisReadReply, p, 0);
        commSetTimeout(fd, Config.read_timeout, nullptr, nullptr);
    } else if (len < 0) {
        debug(50, 2)("whoisReadReply: FD %d: read failure: %s.\n", fd, sockErrorText(xerrno));
        if (sockErrorIsTransient(xerrno)) {
            commSetSelect(fd, COMM_SELECT_READ, whoisReadReply, p, 0);
        } else {
            // a cut answer: forwarding ends the entry and releases it, so
            // the client gets what came and the cache never keeps it (an
            // abort here would leave the client waiting: nothing has let
            // it see the entry yet)
            if (whoisEntryIsEmpty(entry))
                whoisFail(p, ERR_READ_ERROR, 500, xerrno);
            // Closing leads to whoisClose, which frees p, so nothing after this may use it. The
            // read buffer is separate and is still freed below.
            comm_close(fd);
        }
    } else {
        // A read of 0 bytes means that the server has finished. Timestamps, status and public key
        // are settled before fwdComplete, and the close comes last because it ends p.
        storeSetTimestamps(entry);
        storeEndBuffering(entry);
        // an empty answer is an empty object, served like any other
        if (entry->mem_obj->reply->sline.status == 0)
            entry->mem_obj->reply->sline.status = HTTP_OK;
        // The public key lets later requests find the object; an entry already marked for release
        // does not get one.
        if (!EBIT_TEST(entry->flags, RELEASE_REQUEST))
            storeSetPublicKey(entry);
        fwdComplete(p->fwd);
        debug(WHOIS_DEBUG, 3)("whoisReadReply: Done: %s\n", storeEntryUrl(entry));
        comm_close(fd);
    }
    memFreeByType(buf, MEM_4K_BUF);
}

// Sends a 504 page if nothing was stored yet. After a partial answer no error is made and the
// connection is just closed.
static void whoisTimeout(int fd, void *data)
{
    WhoisState *p = (WhoisState *)data;
    debug(WHOIS_DEBUG, 1)("whoisTimeout: %s\n", storeEntryUrl(p->entry));
    if (p->entry->store_status == STORE_PENDING && whoisEntryIsEmpty(p->entry))
        whoisFail(p, ERR_READ_TIMEOUT, 504, 0);
    comm_close(fd);
}

// The one place where the state is freed; the lock taken in whoisSendQuery is given back first,
// while p can still be read.
static void whoisClose(int fd, void *data)
{
    WhoisState *p = (WhoisState *)data;
    debug(WHOIS_DEBUG, 3)("whoisClose: FD %d\n", fd);
    storeUnlockObject(p->entry);
    cbdataFree(p);
}
