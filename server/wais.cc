// The WAIS gateway: the request goes to the WAIS host as HTTP/1.0 with the
// full URL; what comes back is the object, unchanged and stale at once.
#include "server/wais.h"

#include "config/cache_cf.h"
#include "config/delay_pools.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpHeader.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/errorpage.h"
#include "http/mime.h"
#include "http/stat.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "server/forward.h"
#include "store/store.h"

#include <cerrno>
#include <cstring>

// Runs one exchange on a connection that the forwarding code has already opened. waisStart waits
// for the descriptor to become writable, waisSendRequest writes the request, waisSendComplete
// turns to reading, and waisReadReply sets itself up again after each block until the end, an
// error or an abort. The handlers share a WaisStateData that belongs to the descriptor: closing it
// runs waisStateFree, so none of them may touch the state after comm_close.
#define WAIS_DEBUG 24
#define WAIS_READ_SZ 4096

static void waisStateFree(int fd, void *data);
static void waisSendRequest(int fd, void *data);
static void waisSendComplete(int fd, char *buf, size_t size, int errflag, void *data);
static void waisReadReply(int fd, void *data);
static void waisTimeout(int fd, void *data);

static int CBDATA_WaisStateData = 0;

// Tells whether an error page can still be stored: once a byte of the reply is in, the page would
// be mixed into the object.
static int waisEntryIsEmpty(const StoreEntry *e)
{
    return e->mem_obj == nullptr || e->mem_obj->inmem_hi == 0;
}

// Written into the entry: the request's header is already out, so clients
// may be reading it.
static void waisStoreError(WaisStateData *waisState, int page, int status, int xerrno)
{
    ErrorState *err = errorStateCreate(page, status);
    err->xerrno = xerrno;
    // The error takes its own reference, as the state's is dropped when the descriptor closes.
    err->request = requestRetain(waisState->request);
    errorStoreAppend(waisState->entry, err);
}

// Appends to a buffer the caller has set up. Fields named in the client's Connection header
// concern that hop alone, so their joined list goes to requestEntryForwardable, or null when there
// is none.
void waisBuildRequest(method_t method, const char *url, const HttpHeader *request_hdr, MemBuf *mb)
{
    memBufPrintf(mb, "%s %s HTTP/1.0\r\n", urlMethodName(method), url);
    String connection = httpHeaderJoinedList(request_hdr, HDR_CONNECTION);
    Packer p;
    packerBindMemBuf(&p, mb);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(request_hdr, &pos)) != nullptr) {
        // the client's credentials are for us, its connection fields for its hop
        if (e->id == HDR_PROXY_AUTHORIZATION || e->id == HDR_CONNECTION || e->id == HDR_PROXY_CONNECTION)
            continue;
        if (!requestEntryForwardable(e, connection.len ? &connection : nullptr))
            continue;
        httpHeaderEntryPackTo(e, &p);
    }
    packerRelease(&p);
    stringFree(&connection);
    memBufAppend(mb, "\r\n", 2);
}

void waisStart(FwdState *fwd)
{
    request_t *request = fwd->request;
    StoreEntry *entry = fwd->entry;
    int fd = fwd->server_fd;
    const char *url = storeEntryUrl(entry);
    debug(WAIS_DEBUG, 3)("waisStart: \"%s %s\"\n", urlMethodName(request->method), url);
    statCounter.server.all.requests++;
    statCounter.server.other.requests++;
    CBDATA_WaisStateData = cbdataRegisterType(CBDATA_WaisStateData, "WaisStateData", sizeof(WaisStateData), nullptr);
    WaisStateData *waisState = (WaisStateData *)cbdataAllocate(CBDATA_WaisStateData);
    waisState->method = request->method;
    // Points into the request, so it is good only as long as the reference taken below is held.
    waisState->request_hdr = &request->header;
    waisState->fd = fd;
    waisState->entry = entry;
    boundedStrCopy(waisState->url, url, sizeof(waisState->url));
    waisState->request = requestRetain(request);
    waisState->fwd = fwd;
    // From here on the descriptor's closing undoes the lock and the reference taken in this
    // function.
    comm_add_close_handler(fd, waisStateFree, waisState);
    storeLockObject(entry);
    commSetSelect(fd, COMM_SELECT_WRITE, waisSendRequest, waisState, 0);
    // Set before anything is written, so it covers the sending as well as the wait for the first
    // bytes.
    commSetTimeout(fd, Config.read_timeout, waisTimeout, waisState);
}

static void waisStateFree(int fd, void *data)
{
    (void)fd;
    WaisStateData *waisState = (WaisStateData *)data;
    if (waisState == nullptr)
        return;
    storeUnlockObject(waisState->entry);
    requestRelease(waisState->request);
    waisState->request = nullptr;
    cbdataFree(waisState);
}

static void waisSendRequest(int fd, void *data)
{
    WaisStateData *waisState = (WaisStateData *)data;
    MemBuf mb;
    memBufDefInit(&mb);
    waisBuildRequest(waisState->method, waisState->url, waisState->request_hdr, &mb);
    // The log gets a masked copy, made only when this level is on. It has to be made before the
    // write, which takes mb over.
    if (debugEnabled(WAIS_DEBUG, 6)) {
        char *shown = httpHeaderMaskBlock(mb.buf, mb.buf + mb.size);
        debug(WAIS_DEBUG, 6)("waisSendRequest: buf: %s\n", shown);
        xfree(shown);
    }
    commWriteMemBuf(fd, mb, waisSendComplete, waisState);
    // With its public key set, a cachable entry can be found by other requests while the reply is
    // still on its way.
    if (EBIT_TEST(waisState->entry->flags, ENTRY_CACHABLE))
        storeSetPublicKey(waisState->entry);
    EBIT_CLR(waisState->entry->flags, ENTRY_FWD_HDR_WAIT);
}

static void waisSendComplete(int fd, char *buf, size_t size, int errflag, void *data)
{
    (void)buf;
    WaisStateData *waisState = (WaisStateData *)data;
    debug(WAIS_DEBUG, 5)("waisSendComplete: FD %d size: %d errflag: %d\n", fd, (int)size, errflag);
    // Counted before the error checks, so that what a failed write did send is in the totals too.
    if (size > 0) {
        kbCounterAdd(&statCounter.server.all.kbytes_out, size);
        kbCounterAdd(&statCounter.server.other.kbytes_out, size);
    }
    // The descriptor is already being closed and its close handler sees to the state; a second
    // comm_close or an error page has no place here.
    if (errflag == COMM_CLOSING)
        return;
    if (errflag) {
        waisStoreError(waisState, ERR_WRITE_ERROR, 503, sockLastError());
        comm_close(fd);
        return;
    }
    commSetSelect(fd, COMM_SELECT_READ, waisReadReply, waisState, 0);
    commSetDeferCheck(fd, fwdShouldDeferRead, waisState->entry);
}

// Does one read for each call. The buffer is static and shared by all WAIS connections, so nothing
// may rely on its contents after the return.
static void waisReadReply(int fd, void *data)
{
    static char buf[WAIS_READ_SZ];
    WaisStateData *waisState = (WaisStateData *)data;
    StoreEntry *entry = waisState->entry;
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    const DelayId delay_id = delayIsNoDelay(fd) ? 0 : delayMostWantingId(entry->mem_obj);
    const int read_sz = delayBytesWanted(delay_id, DELAY_READ_MIN, WAIS_READ_SZ);
    errno = 0;
    const int len = fd_table[fd].read(buf, read_sz);
    // Saved at once, before a later call can change the system's error value.
    const int xerrno = len < 0 ? sockLastError() : 0;
    statCounter.syscalls.sock.reads++;
    if (len > 0) {
        delayBytesConsumed(delay_id, len);
        kbCounterAdd(&statCounter.server.all.kbytes_in, (size_t)len);
        kbCounterAdd(&statCounter.server.other.kbytes_in, (size_t)len);
        statCountRead(&IOStats.Wais, len);
        // Each block starts the time anew, so the limit is on silence, not on the whole transfer.
        commSetTimeout(fd, Config.read_timeout, nullptr, nullptr);
    }
    debug(WAIS_DEBUG, 5)("waisReadReply: FD %d read len:%d\n", fd, len);
    if (len < 0) {
        debug(50, 1)("waisReadReply: FD %d: read failure: %s.\n", fd, sockErrorText(xerrno));
        // Nothing is lost yet, so the same state waits for the next readiness.
        if (sockErrorIsTransient(xerrno)) {
            commSetSelect(fd, COMM_SELECT_READ, waisReadReply, waisState, 0);
            return;
        }
        // Done for both outcomes below, so that neither an error page nor a partial object is kept
        // for later requests.
        EBIT_CLR(entry->flags, ENTRY_CACHABLE);
        storeReleaseRequest(entry);
        if (waisEntryIsEmpty(entry))
            waisStoreError(waisState, ERR_READ_ERROR, 500, xerrno);
        else
            storeAbort(entry);  // what arrived is a part, never the object
        comm_close(fd);
        return;
    }
    // A close without a single byte is a failure, while a close after some bytes is the normal end
    // of the object.
    if (len == 0 && waisEntryIsEmpty(entry)) {
        waisStoreError(waisState, ERR_ZERO_SIZE_OBJECT, 503, xerrno);
        comm_close(fd);
        return;
    }
    if (len == 0) {
        storeExpireNow(entry);
        // Has to come before comm_close, which frees the state that fwd is read from.
        fwdComplete(waisState->fwd);
        comm_close(fd);
        return;
    }
    // Must precede storeAppend, after which the entry is no longer empty. Only the first block is
    // looked at: if the header does not end within it, k is 0 and the bytes are stored without
    // being parsed.
    if (waisEntryIsEmpty(entry)) {
        // the relayed header is also the entry's reply, for the logs
        size_t k = mimeHeadersEnd(buf, (size_t)len);
        if (k)
            httpReplyParseBuffer(entry->mem_obj->reply, buf, buf + k);
    }
    storeAppend(entry, buf, len);
    commSetSelect(fd, COMM_SELECT_READ, waisReadReply, waisState, 0);
}

// A page is written only while the entry is open and empty. The error number is 0 because no
// system call failed.
static void waisTimeout(int fd, void *data)
{
    WaisStateData *waisState = (WaisStateData *)data;
    StoreEntry *entry = waisState->entry;
    debug(WAIS_DEBUG, 4)("waisTimeout: FD %d: '%s'\n", fd, storeEntryUrl(entry));
    if (entry->store_status == STORE_PENDING && waisEntryIsEmpty(entry))
        waisStoreError(waisState, ERR_READ_TIMEOUT, 504, 0);
    comm_close(fd);
}
