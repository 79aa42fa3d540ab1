// The WHOIS gateway: the query is the URL's path without its leading "/",
// the answer everything the server sends until it closes.

#include "server/whois.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/globals.h"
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

#include <cstdio>
#include <cstring>

#define WHOIS_READ_SZ 4096

namespace {
struct WhoisState {
    StoreEntry *entry;  // locked
    request_t *request;
    FwdState *fwd;
};
}  // namespace

static PF whoisClose;
static PF whoisTimeout;
static PF whoisReadReply;

static int CBDATA_WhoisState = 0;

static int whoisEntryIsEmpty(const StoreEntry *e)
{
    return e->mem_obj == nullptr || e->mem_obj->inmem_hi == 0;
}

static ErrorState *whoisError(int page, int status, request_t *request, int xerrno)
{
    ErrorState *err = errorStateCreate(page, status);
    err->request = requestRetain(request);
    err->xerrno = xerrno;
    return err;
}

void whoisStart(FwdState *fwd)
{
    const int fd = fwd->server_fd;
    CBDATA_WhoisState = cbdataRegisterType(CBDATA_WhoisState, "WhoisState", sizeof(WhoisState), nullptr);
    WhoisState *p = (WhoisState *)cbdataAllocate(CBDATA_WhoisState);
    p->request = fwd->request;
    p->entry = fwd->entry;
    p->fwd = fwd;
    storeLockObject(p->entry);
    comm_add_close_handler(fd, whoisClose, p);
    const char *path = p->request->urlpath.buf ? p->request->urlpath.buf : "";
    // the path becomes a line of another protocol: no line ends in it
    if (strpbrk(path, "\r\n")) {
        fwdFail(fwd, whoisError(ERR_INVALID_REQ, 400, p->request, 0));
        comm_close(fd);
        return;
    }
    if (*path == '/')
        path++;
    const size_t l = strlen(path) + 3;
    char *buf = (char *)xmalloc(l);
    snprintf(buf, l, "%s\r\n", path);
    comm_write(fd, buf, strlen(buf), nullptr, p, xfreeNullSafe);
    commSetSelect(fd, COMM_SELECT_READ, whoisReadReply, p, 0);
    commSetTimeout(fd, Config.read_timeout, whoisTimeout, p);
}

static void whoisTimeout(int fd, void *data)
{
    WhoisState *p = (WhoisState *)data;
    debug(75, 1)("whoisTimeout: %s\n", storeEntryUrl(p->entry));
    if (p->entry->store_status == STORE_PENDING && whoisEntryIsEmpty(p->entry))
        fwdFail(p->fwd, whoisError(ERR_READ_TIMEOUT, 504, p->request, 0));
    comm_close(fd);
}

static void whoisReadReply(int fd, void *data)
{
    WhoisState *p = (WhoisState *)data;
    StoreEntry *entry = p->entry;
    char buf[WHOIS_READ_SZ];
    const int len = fd_table[fd].read(buf, WHOIS_READ_SZ - 1);
    const int xerrno = len < 0 ? sockLastError() : 0;
    if (len >= 0)
        buf[len] = '\0';
    debug(75, 3)("whoisReadReply: FD %d read %d bytes\n", fd, len);
    debug(75, 5)("{%s}\n", len > 0 ? buf : "");
    if (len > 0) {
        if (whoisEntryIsEmpty(entry))
            entry->mem_obj->reply->sline.status = HTTP_OK;
        kbCounterAdd(&statCounter.server.all.kbytes_in, (size_t)len);
        kbCounterAdd(&statCounter.server.http.kbytes_in, (size_t)len);
        storeAppend(entry, buf, len);
        commSetSelect(fd, COMM_SELECT_READ, whoisReadReply, p, Config.read_timeout);
        return;
    }
    if (len < 0) {
        debug(50, 2)("whoisReadReply: FD %d: read failure: %s.\n", fd, sockErrorText(xerrno));
        if (sockErrorIsTransient(xerrno)) {
            commSetSelect(fd, COMM_SELECT_READ, whoisReadReply, p, Config.read_timeout);
            return;
        }
        if (whoisEntryIsEmpty(entry))
            fwdFail(p->fwd, whoisError(ERR_READ_ERROR, 500, p->request, xerrno));
        comm_close(fd);
        return;
    }
    storeSetTimestamps(entry);
    storeEndBuffering(entry);
    if (!EBIT_TEST(entry->flags, RELEASE_REQUEST))
        storeSetPublicKey(entry);
    fwdComplete(p->fwd);
    debug(75, 3)("whoisReadReply: Done: %s\n", storeEntryUrl(entry));
    comm_close(fd);
}

static void whoisClose(int fd, void *data)
{
    WhoisState *p = (WhoisState *)data;
    debug(75, 3)("whoisClose: FD %d\n", fd);
    storeUnlockObject(p->entry);
    cbdataFree(p);
}
