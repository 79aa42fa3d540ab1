// Store clients and the copy protocol.
#include "store/store_client.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/disk.h"
#include "core/event.h"
#include "core/util.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/stat.h"
#include "store/stmem.h"
#include "store/store.h"
#include "store/store_dir.h"
#include "store/store_swapmeta.h"
#include "store/store_swapout.h"

#include <climits>
#include <cstdint>
#include <cstring>

static void storeClientCopy2(StoreEntry *e, store_client *sc);
static void storeClientCopy3(StoreEntry *e, store_client *sc);
static void storeClientCopyStart(store_client *sc, StoreEntry *e, off_t seen_offset, off_t copy_offset,
                                 size_t size, char *buf, StoreCopyRef *ref, STCB *callback);
static void storeClientCopyEvent(void *data);
static void storeClientDeliver(store_client *sc, ssize_t size);
static void storeClientFree(void *data);
static void storeClientFileRead(store_client *sc);
static void storeClientReadHeader(void *data, const char *buf, ssize_t len);
static void storeClientReadBody(void *data, const char *buf, ssize_t len);
static void storeClientParseReply(StoreEntry *e, const char *buf, ssize_t len);
static int storeClientDescribeMem(StoreEntry *e, store_client *sc);
static int storeClientDescribeFile(StoreEntry *e, store_client *sc);
static int storeClientDescribeMemFile(StoreEntry *e, store_client *sc);

// A memory hit's body from this size up goes from the object's finished
// swap file while that is in the page cache: the socket then takes the
// cache's pages as they are, where bytes from our pages are copied into it.
// Measured side by side, CPU per hit: 256 KB, 1 MB and 10 MB objects about
// a fifth less; 100 KB ones no gain or a loss, as the open, size check,
// residency call and close a hit then pays cost what the copy saved.
static const off_t STORE_SEND_FILE_MIN = 256 << 10;

static int storeClientSwapinMismatches = 0;

void storeClientInitPools(void)
{
    cbdataSetupType(CBDATA_store_client, "store_client", sizeof(store_client), storeClientFree);
}

static void storeClientFree(void *) {}

int storeClientType(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (mem->inmem_lo > 0)
        return STORE_DISK_CLIENT;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        debug(20, 3)("storeClientType: adding to ENTRY_ABORTED entry\n");
        return STORE_MEM_CLIENT;
    }
    if (e->store_status == STORE_OK) {
        if (mem->inmem_lo == 0 && mem->inmem_hi > 0)
            return STORE_MEM_CLIENT;
        return STORE_DISK_CLIENT;
    }
    // pending: the first reader follows the fetch in memory
    if (mem->nclients == 1)
        return STORE_MEM_CLIENT;
    if (e->swap_status == SWAPOUT_NONE)
        return STORE_MEM_CLIENT;
    return STORE_DISK_CLIENT;
}

store_client *storeClientAttach(StoreEntry *e, void *data)
{
    MemObject *mem = e->mem_obj;
    velko_assert(mem != nullptr);
    storeClientInitPools();
    e->refcount++;
    mem->nclients++;
    store_client *sc = static_cast<store_client *>(cbdataAllocate(CBDATA_store_client));
    cbdataLock(data);
    sc->callback_data = data;
    sc->seen_offset = 0;
    sc->copy_offset = 0;
    sc->flags.disk_io_pending = 0;
    sc->flags.send_file_tried = 0;
    sc->flags.send_file_fetched = 0;
    sc->entry = e;
    sc->type = storeClientType(e);
    if (sc->type == STORE_DISK_CLIENT)
        velko_assert(e->swap_filen > -1 || storeSwapOutAble(e));
    dlinkPrepend(sc, &sc->node, &mem->clients);
    sc->delay_id = 0;
    sc->ref = nullptr;
    debug(20, 3)("storeClientAttach: %p for %s, type %d\n", (void *)sc, storeEntryUrl(e), sc->type);
    return sc;
}

static void storeClientDeliver(store_client *sc, ssize_t size)
{
    STCB *callback = sc->callback;
    char *buf = sc->copy_buf;
    velko_assert(callback != nullptr);
    sc->callback = nullptr;
    sc->copy_buf = nullptr;
    sc->ref = nullptr;
    if (cbdataValid(sc->callback_data))
        callback(sc->callback_data, buf, size);
}

static void storeClientCopyStart(store_client *sc, StoreEntry *e, off_t seen_offset, off_t copy_offset,
                                 size_t size, char *buf, StoreCopyRef *ref, STCB *callback)
{
    velko_assert(!EBIT_TEST(e->flags, ENTRY_ABORTED));
    velko_assert(sc != nullptr);
    velko_assert(sc->callback == nullptr);
    velko_assert(sc->entry == e);
    debug(20, 3)("storeClientCopy: %s, seen %ld, want %ld, size %d, cb %p\n", storeEntryUrl(e),
                 (long)seen_offset, (long)copy_offset, (int)size, (void *)callback);
    sc->copy_offset = copy_offset;
    sc->seen_offset = seen_offset;
    sc->callback = callback;
    sc->copy_buf = buf;
    sc->copy_size = size;
    sc->ref = ref;
    storeClientCopy2(e, sc);
}

void storeClientCopy(store_client *sc, StoreEntry *e, off_t seen_offset, off_t copy_offset,
                     size_t size, char *buf, STCB *callback, void *data)
{
    (void)data;
    storeClientCopyStart(sc, e, seen_offset, copy_offset, size, buf, nullptr, callback);
}

void storeClientCopyRef(store_client *sc, StoreEntry *e, off_t seen_offset, off_t copy_offset, size_t size,
                        char *buf, StoreCopyRef *ref, STCB *callback, void *data)
{
    (void)data;
    ref->where = STORE_COPY_IN_BUF;
    storeClientCopyStart(sc, e, seen_offset, copy_offset, size, buf, ref, callback);
}

static void storeClientCopyEvent(void *data)
{
    store_client *sc = static_cast<store_client *>(data);
    debug(20, 3)("storeClientCopyEvent: Running\n");
    sc->flags.copy_event_pending = 0;
    if (sc->callback == nullptr)
        return;
    storeClientCopy2(sc->entry, sc);
}

static void storeClientCopy2(StoreEntry *e, store_client *sc)
{
    if (sc->flags.copy_event_pending)
        return;
    if (EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT)) {
        debug(20, 5)("storeClientCopy2: returning because ENTRY_FWD_HDR_WAIT set\n");
        return;
    }
    if (sc->flags.store_copying) {
        sc->flags.copy_event_pending = 1;
        debug(20, 3)("storeClientCopy2: Queueing storeClientCopyEvent()\n");
        eventAdd("storeClientCopyEvent", storeClientCopyEvent, sc, 0.0, 0);
        return;
    }
    cbdataLock(sc);
    sc->flags.store_copying = 1;
    storeClientCopy3(e, sc);
    sc->flags.store_copying = 0;
    cbdataUnlock(sc);
}

static int storeClientTooManyFilesOpen(void)
{
    return Config.max_open_disk_fds && store_open_disk_fd > (int)Config.max_open_disk_fds;
}

static void storeClientCopy3(StoreEntry *e, store_client *sc)
{
    MemObject *mem = e->mem_obj;
    if (e->store_status == STORE_OK && mem->object_sz >= 0 && sc->copy_offset >= mem->object_sz) {
        storeClientDeliver(sc, 0);
        return;
    }
    if (e->store_status == STORE_PENDING && sc->seen_offset >= mem->inmem_hi) {
        debug(20, 3)("storeClientCopy3: Waiting for more\n");
        return;
    }
    if (sc->type == STORE_DISK_CLIENT && sc->swapin_sio == nullptr) {
        if (storeClientTooManyFilesOpen()) {
            debug(20, 1)("storeClientCopy3: Too many disk files open\n");
            storeClientDeliver(sc, -1);
            return;
        }
        if (sc->flags.disk_io_pending) {
            debug(20, 0)("WARNING: Averted multiple fd operation (1)\n");
            return;
        }
        storeSwapInStart(sc);
        if (sc->swapin_sio == nullptr) {
            storeClientDeliver(sc, -1);
            return;
        }
    }
    if (sc->copy_offset >= mem->inmem_lo && sc->copy_offset < mem->inmem_hi) {
        if (storeClientDescribeMemFile(e, sc) || storeClientDescribeMem(e, sc))
            return;
        ssize_t n = memCopy(&mem->data, static_cast<int>(sc->copy_offset), sc->copy_buf, sc->copy_size);
        storeClientDeliver(sc, n);
        return;
    }
    velko_assert(sc->type == STORE_DISK_CLIENT);
    velko_assert(!sc->flags.disk_io_pending);
    if (storeClientDescribeFile(e, sc))
        return;
    storeClientFileRead(sc);
}

// One past the last byte whose page stays as it is: a tail still filling
// may be replaced when the object completes.
static off_t storeClientPagesEnd(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    off_t stable_end = mem->inmem_hi;
    const mem_node *tail = mem->data.tail;
    if (e->store_status == STORE_PENDING && tail && tail->len < SM_PAGE_SIZE)
        stable_end -= tail->len;
    return stable_end;
}

int storeClientPagesHold(const store_client *sc, const StoreEntry *e, off_t offset)
{
    // Only a memory reader's copy offset keeps pages from being freed.
    return sc->type == STORE_MEM_CLIENT && offset >= e->mem_obj->inmem_lo && offset < storeClientPagesEnd(e);
}

// A memory reader that offered to take the pages' bytes where they lie gets
// them described: 1 when delivered so.
static int storeClientDescribeMem(StoreEntry *e, store_client *sc)
{
    StoreCopyRef *ref = sc->ref;
    const MemObject *mem = e->mem_obj;
    if (ref == nullptr || !storeClientPagesHold(sc, e, sc->copy_offset))
        return 0;
    const off_t stable_end = storeClientPagesEnd(e);
    const size_t avail = (size_t)(stable_end - sc->copy_offset);
    const size_t want = avail < ref->max_bytes ? avail : ref->max_bytes;
    size_t n = memPieces(&mem->data, (int)sc->copy_offset, want, ref->iov, ref->iov_max, &ref->iovcnt);
    if (n == 0)
        return 0;
    // The bytes past the full pages go along, copied, instead of waiting
    // for a copy of their own.
    const size_t tail = (size_t)(mem->inmem_hi - stable_end);
    if (ref->tail_in_buf && n == avail && tail > 0 && ref->iovcnt < ref->iov_max && n < ref->max_bytes) {
        const size_t room = ref->max_bytes - n < sc->copy_size ? ref->max_bytes - n : sc->copy_size;
        const ssize_t got = memCopy(&mem->data, (int)stable_end, sc->copy_buf, tail < room ? tail : room);
        if (got > 0) {
            ref->iov[ref->iovcnt++] = {sc->copy_buf, (size_t)got};
            n += (size_t)got;
        }
    }
    ref->where = STORE_COPY_IN_PAGES;
    storeClientDeliver(sc, (ssize_t)n);
    return 1;
}

// The copy's n bytes named where they lie in the reader's open swap file.
static void storeClientDeliverInFile(store_client *sc, off_t at, size_t n)
{
    sc->ref->where = STORE_COPY_IN_FILE;
    sc->ref->file_fd = sc->swapin_sio->fd;
    sc->ref->file_offset = at;
    storeClientDeliver(sc, (ssize_t)n);
}

// A disk reader that offered to take bytes where they lie gets the body of
// a complete swap file named: 1 when delivered so. The first read, which
// checks the file's meta header, goes the usual way.
static int storeClientDescribeFile(StoreEntry *e, store_client *sc)
{
    StoreCopyRef *ref = sc->ref;
    const MemObject *mem = e->mem_obj;
    if (ref == nullptr || sc->swapin_sio == nullptr || sc->swapin_sio->fd < 0 || mem->swap_hdr_sz == 0)
        return 0;
    if (e->swap_status != SWAPOUT_DONE || e->store_status != STORE_OK || mem->object_sz < 0 ||
        sc->copy_offset >= mem->object_sz)
        return 0;
    const size_t avail = (size_t)(mem->object_sz - sc->copy_offset);
    storeClientDeliverInFile(sc, sc->copy_offset + mem->swap_hdr_sz, avail < ref->max_bytes ? avail : ref->max_bytes);
    return 1;
}

// The swap file a memory reader may send from: opened at its first body
// copy, once; it must be the whole file of the object. 1 when it is open.
static int storeClientOpenSendFile(StoreEntry *e, store_client *sc)
{
    if (sc->swapin_sio)
        return 1;
    if (sc->flags.send_file_tried)
        return 0;
    sc->flags.send_file_tried = 1;
    const MemObject *mem = e->mem_obj;
    if (storeClientTooManyFilesOpen()) {
        debug(20, 3)("storeClientOpenSendFile: too many disk files open, %s from memory\n", storeEntryUrl(e));
        return 0;
    }
    if (!storeSwapInOpenToSend(sc)) {
        debug(20, 2)("storeClientOpenSendFile: swap file %08X not opened, %s from memory\n",
                     (unsigned)e->swap_filen, storeEntryUrl(e));
        return 0;
    }
    const off_t want = (off_t)mem->swap_hdr_sz + mem->object_sz;
    if (sc->swapin_sio->st_size != want || e->swap_file_sz != (uint64_t)want) {
        debug(20, 2)("storeClientOpenSendFile: swap file %08X is %ld bytes, expected %ld, %s from memory\n",
                     (unsigned)e->swap_filen, (long)sc->swapin_sio->st_size, (long)want, storeEntryUrl(e));
        storeIoClose(sc->swapin_sio);
        return 0;
    }
    return 1;
}

// A memory reader of a large complete object whose swap file is done gets
// the body past its first copy named in that file, while the bytes named
// are in the page cache (a memory hit never waits for the disk): 1 when
// delivered so. Otherwise the pages serve it, the same bytes.
static int storeClientDescribeMemFile(StoreEntry *e, store_client *sc)
{
    StoreCopyRef *ref = sc->ref;
    const MemObject *mem = e->mem_obj;
    if (ref == nullptr || sc->type != STORE_MEM_CLIENT || e->store_status != STORE_OK ||
        e->swap_status != SWAPOUT_DONE || mem->object_sz < STORE_SEND_FILE_MIN || mem->swap_hdr_sz <= 0 ||
        sc->copy_offset <= 0 || sc->copy_offset >= mem->object_sz)
        return 0;
    if (!storeClientOpenSendFile(e, sc))
        return 0;
    const size_t avail = (size_t)(mem->object_sz - sc->copy_offset);
    const size_t n = avail < ref->max_bytes ? avail : ref->max_bytes;
    const off_t at = sc->copy_offset + mem->swap_hdr_sz;
    if (!file_range_cached(sc->swapin_sio->fd, at, n)) {
        debug(20, 3)("storeClientDescribeMemFile: %ld bytes at %ld of swap file %08X not all cached\n", (long)n,
                     (long)at, (unsigned)e->swap_filen);
        // Pages the kernel dropped come back only when read: without this,
        // every later hit of the object would be copied from memory.
        if (!sc->flags.send_file_fetched) {
            sc->flags.send_file_fetched = 1;
            file_range_prefetch(sc->swapin_sio->fd, at, avail);
        }
        return 0;
    }
    debug(20, 3)("storeClientDescribeMemFile: %ld bytes at %ld of swap file %08X\n", (long)n, (long)at,
                 (unsigned)e->swap_filen);
    storeClientDeliverInFile(sc, at, n);
    return 1;
}

static void storeClientFileRead(store_client *sc)
{
    MemObject *mem = sc->entry->mem_obj;
    sc->flags.disk_io_pending = 1;
    if (mem->swap_hdr_sz == 0) {
        storeIoRead(sc->swapin_sio, sc->copy_buf, sc->copy_size, 0, storeClientReadHeader, sc);
        return;
    }
    if (sc->entry->swap_status == SWAPOUT_WRITING)
        velko_assert(storeOffset(mem->swapout.sio) > sc->copy_offset + mem->swap_hdr_sz);
    storeIoRead(sc->swapin_sio, sc->copy_buf, sc->copy_size, sc->copy_offset + mem->swap_hdr_sz,
                storeClientReadBody, sc);
}

// A reply header not parsed yet is read from the first bytes delivered,
// which the reply keeps: its reader's header is a copy of this parse.
static void storeClientParseReply(StoreEntry *e, const char *buf, ssize_t len)
{
    HttpReply *rep = e->mem_obj->reply;
    if (rep->pstate >= psParsed || len <= 0)
        return;
    if (!storeReuseKeptReply(e, buf, (size_t)len))
        httpReplyParseStoredBlock(rep, buf, (size_t)len);
}

// A file found by a scan after a crash may hold part of its object: the
// reply's own length must match what the file holds.
static int storeClientReplyFitsObject(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    const HttpReply *rep = mem->reply;
    if (rep->pstate < psParsed)
        return 1;
    const int64_t body = httpReplyBodyLength(METHOD_GET, rep);
    if (body < 0 || (int64_t)rep->hdr_sz + body == (int64_t)mem->object_sz)
        return 1;
    return mem->method == METHOD_HEAD && rep->hdr_sz == mem->object_sz;
}

static void storeClientReadBody(void *data, const char *buf, ssize_t len)
{
    store_client *sc = static_cast<store_client *>(data);
    StoreEntry *e = sc->entry;
    MemObject *mem = e->mem_obj;
    sc->flags.disk_io_pending = 0;
    debug(20, 3)("storeClientReadBody: len %d\n", (int)len);
    if (sc->copy_offset == 0 && len > 0)
        storeClientParseReply(e, buf, len);
    // A file that ends before its object is cut short, not complete.
    if (len == 0 && mem->object_sz >= 0 && sc->copy_offset < mem->object_sz) {
        debug(20, 1)("storeClientReadBody: swap file %08X ends early\n", (unsigned)e->swap_filen);
        len = -1;
    }
    storeClientDeliver(sc, len);
}

// The length of a stored record's text: up to its NUL, never past its length.
static size_t storeClientMetaTextLength(const void *value, int length)
{
    return strnlen((const char *)value, (size_t)length);
}

// A swap file's records checked, where they lie, against the entry they are
// read for; the first that does not fit ends the walk.
struct StoreClientMetaCheck {
    StoreEntry *e;
    int have_key;
    int ok;
};

static int storeClientMetaFits(int type, const void *value, int length, void *data)
{
    StoreClientMetaCheck *check = (StoreClientMetaCheck *)data;
    StoreEntry *e = check->e;
    MemObject *mem = e->mem_obj;
    switch (type) {
    case STORE_META_KEY_MD5:
        check->have_key = 1;
        if (length != MD5_DIGEST_CHARS) {
            debug(20, 1)("storeClientReadHeader: key of %d bytes\n", length);
            return check->ok = 0;
        }
        if (!EBIT_TEST(e->flags, KEY_PRIVATE) && memcmp(value, e->hash.key, MD5_DIGEST_CHARS) != 0) {
            debug(20, 2)("storeClientReadHeader: swapin MD5 mismatch\n");
            debug(20, 2)("\t%s\n", storeKeyHex((const cache_key *)value));
            debug(20, 2)("\t%s\n", storeKeyHex((const cache_key *)e->hash.key));
            if (isPowerOfTen(++storeClientSwapinMismatches))
                debug(20, 1)("WARNING: %d swapin MD5 mismatches\n", storeClientSwapinMismatches);
            return check->ok = 0;
        }
        break;
    case STORE_META_URL: {
        const char *stored = (const char *)value;
        const size_t n = storeClientMetaTextLength(value, length);
        if (mem->url && (strlen(mem->url) != n || strncasecmp(mem->url, stored, n) != 0)) {
            debug(20, 1)("storeClientReadHeader: URL mismatch\n");
            debug(20, 1)("\t{%.*s} != {%s}\n", (int)n, stored, mem->url);
            return check->ok = 0;
        }
        break;
    }
    case STORE_META_VARY_HEADERS: {
        const char *stored = (const char *)value;
        const size_t n = storeClientMetaTextLength(value, length);
        if (mem->vary_headers) {
            if (strlen(mem->vary_headers) != n || memcmp(mem->vary_headers, stored, n) != 0)
                return check->ok = 0;
        } else {
            char *copy = (char *)xmalloc(n + 1);
            memcpy(copy, stored, n);
            copy[n] = '\0';
            mem->vary_headers = copy;
        }
        break;
    }
    case STORE_META_STD:
        break;
    default:
        debug(20, 1)("WARNING: got unused STORE_META type %d\n", type);
        break;
    }
    return 1;
}

static void storeClientReadHeader(void *data, const char *buf, ssize_t len)
{
    store_client *sc = static_cast<store_client *>(data);
    StoreEntry *e = sc->entry;
    MemObject *mem = e->mem_obj;
    sc->flags.disk_io_pending = 0;
    debug(20, 3)("storeClientReadHeader: len %d\n", (int)len);
    if (len < 0) {
        storeClientDeliver(sc, -1);
        return;
    }
    if (storeSwapMetaHeaderLength(buf, (int)len) > len) {
        debug(20, 1)("WARNING: swapfile header too small\n");
        storeClientDeliver(sc, -1);
        return;
    }
    int swap_hdr_sz = 0;
    StoreClientMetaCheck check = {e, 0, 1};
    if (storeSwapMetaWalk(buf, (int)len, &swap_hdr_sz, storeClientMetaFits, &check) <= 0) {
        debug(20, 1)("WARNING: failed to unpack meta data\n");
        storeClientDeliver(sc, -1);
        return;
    }
    // A file of a public entry must say whose it is.
    if (check.ok && !check.have_key && !EBIT_TEST(e->flags, KEY_PRIVATE)) {
        debug(20, 1)("storeClientReadHeader: no key in swap file %08X\n", (unsigned)e->swap_filen);
        check.ok = 0;
    }
    int ok = check.ok;
    // A file that is not the size the index says was cut or changed.
    if (ok && e->swap_status == SWAPOUT_DONE && e->swap_file_sz > 0 && sc->swapin_sio &&
        sc->swapin_sio->st_size != (off_t)e->swap_file_sz) {
        debug(20, 1)("storeClientReadHeader: swap file %08X is %ld bytes, expected %ld\n", (unsigned)e->swap_filen,
                     (long)sc->swapin_sio->st_size, (long)e->swap_file_sz);
        ok = 0;
    }
    if (!ok) {
        storeClientDeliver(sc, -1);
        return;
    }
    mem->swap_hdr_sz = swap_hdr_sz;
    mem->object_sz = (int)e->swap_file_sz - swap_hdr_sz;
    const ssize_t body_sz = len - swap_hdr_sz;
    if (sc->copy_offset >= body_sz) {
        // What was read holds none of the bytes asked for.
        storeClientFileRead(sc);
        return;
    }
    size_t copy_sz = (size_t)(body_sz - sc->copy_offset);
    if (copy_sz > sc->copy_size)
        copy_sz = sc->copy_size;
    memmove(sc->copy_buf, buf + swap_hdr_sz + sc->copy_offset, copy_sz);
    if (sc->copy_offset == 0) {
        storeClientParseReply(e, sc->copy_buf, (ssize_t)copy_sz);
        if (!storeClientReplyFitsObject(e)) {
            debug(20, 1)("storeClientReadHeader: swap file %08X does not hold its reply's length\n",
                         (unsigned)e->swap_filen);
            storeClientDeliver(sc, -1);
            return;
        }
    }
    storeClientDeliver(sc, (ssize_t)copy_sz);
}

int storeClientHasCallback(const store_client *sc, const StoreEntry *e)
{
    velko_assert(sc->entry == e);
    return sc->callback != nullptr;
}

int storeUnregister(store_client *sc, StoreEntry *e, void *data)
{
    (void)data;
    MemObject *mem = e->mem_obj;
    if (mem == nullptr)
        return 0;
    debug(20, 3)("storeUnregister: called for '%s'\n", storeEntryUrl(e));
    if (sc == nullptr)
        return 0;
    if (mem->clients.head == nullptr)
        return 0;
    dlinkUnlink(&sc->node, &mem->clients);
    mem->nclients--;
    if (e->store_status == STORE_OK && e->swap_status != SWAPOUT_DONE)
        storeSwapOut(e);
    // A waiting reader hears of the end before its file closes.
    if (sc->callback != nullptr) {
        debug(20, 3)("storeUnregister: store_client for %s has a callback\n", storeEntryUrl(e));
        storeClientDeliver(sc, -1);
    }
    if (sc->swapin_sio) {
        storeIoClose(sc->swapin_sio);
        if (sc->swapin_sio) {
            cbdataUnlock(sc->swapin_sio);
            sc->swapin_sio = nullptr;
        }
    }
    if (sc->flags.copy_event_pending)
        eventDelete(storeClientCopyEvent, sc);
    delayUnregisterStoreClient(&sc->delay_id);
    cbdataUnlock(sc->callback_data);
    sc->callback_data = nullptr;
    cbdataFree(sc);
    velko_assert(e->lock_count > 0);
    if (mem->nclients == 0)
        storeCheckAbortOnLastClient(e);
    return 1;
}

void InvokeHandlers(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    velko_assert(mem != nullptr);
    debug(20, 3)("InvokeHandlers: %s\n", storeEntryUrl(e));
    dlink_node *nx;
    for (dlink_node *node = mem->clients.head; node; node = nx) {
        store_client *sc = static_cast<store_client *>(node->data);
        nx = node->next;
        if (sc->callback_data == nullptr)
            continue;
        if (sc->callback == nullptr)
            continue;
        if (sc->flags.disk_io_pending)
            continue;
        storeClientCopy2(e, sc);
    }
}

int storePendingNClients(const StoreEntry *e)
{
    if (e->mem_obj == nullptr)
        return 0;
    return e->mem_obj->nclients;
}

off_t storeMinMemClientOffset(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    off_t lowest = static_cast<off_t>(mem->inmem_hi) + 1;
    for (dlink_node *node = mem->clients.head; node; node = node->next) {
        const store_client *sc = static_cast<const store_client *>(node->data);
        if (sc->callback_data == nullptr)
            continue;
        if (sc->type != STORE_MEM_CLIENT)
            continue;
        if (sc->copy_offset < lowest)
            lowest = sc->copy_offset;
    }
    return lowest;
}

int storeMemClientAtOrBefore(const StoreEntry *e, off_t offset)
{
    for (dlink_node *node = e->mem_obj->clients.head; node; node = node->next) {
        const store_client *sc = static_cast<const store_client *>(node->data);
        if (sc->callback_data != nullptr && sc->type == STORE_MEM_CLIENT && sc->copy_offset <= offset)
            return 1;
    }
    return 0;
}

int CheckQuickAbort2(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    velko_assert(mem != nullptr);
    debug(20, 3)("CheckQuickAbort2: entry=%p, mem=%p\n", (void *)e, (void *)mem);
    if (mem->request && !mem->request->flags.cachable) {
        debug(20, 3)("CheckQuickAbort2: YES !mem->request->flags.cachable\n");
        return 1;
    }
    if (EBIT_TEST(e->flags, KEY_PRIVATE)) {
        debug(20, 3)("CheckQuickAbort2: YES KEY_PRIVATE\n");
        return 1;
    }
    // -1 (or a value whose byte count does not fit a signed 32-bit number)
    // turns the quick-abort rules off
    const int64_t min_bytes = static_cast<int64_t>(Config.quick_abort_min) * 1024;
    const int64_t max_bytes = static_cast<int64_t>(Config.quick_abort_max) * 1024;
    if (Config.quick_abort_min == CONFIG_SIZE_NONE || min_bytes > INT32_MAX) {
        debug(20, 3)("CheckQuickAbort2: NO disabled\n");
        return 0;
    }
    int64_t content_length = mem->reply ? mem->reply->content_length : -1;
    int64_t hdr_sz = mem->reply ? mem->reply->hdr_sz : 0;
    int64_t expectlen = content_length + hdr_sz;
    int64_t curlen = mem->inmem_hi;
    if (curlen > expectlen) {
        debug(20, 3)("CheckQuickAbort2: YES bad content length\n");
        return 1;
    }
    if ((expectlen - curlen) < min_bytes) {
        debug(20, 3)("CheckQuickAbort2: NO only little more left\n");
        return 0;
    }
    if ((expectlen - curlen) > max_bytes) {
        debug(20, 3)("CheckQuickAbort2: YES too much left to go\n");
        return 1;
    }
    if (expectlen < 100) {
        debug(20, 3)("CheckQuickAbort2: NO avoid FPE\n");
        return 0;
    }
    if ((curlen / (expectlen / 100)) > Config.quick_abort_pct) {
        debug(20, 3)("CheckQuickAbort2: NO past point of no return\n");
        return 0;
    }
    debug(20, 3)("CheckQuickAbort2: YES default, returning 1\n");
    return 1;
}

void storeCheckAbortOnLastClient(StoreEntry *e)
{
    if (e == nullptr || e->mem_obj == nullptr)
        return;
    if (storePendingNClients(e) > 0)
        return;
    if (e->store_status != STORE_PENDING)
        return;
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return;
    if (!CheckQuickAbort2(e))
        return;
    statCounter.aborted_requests++;
    storeAbort(e);
}
