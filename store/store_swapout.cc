#include "store/store_swapout.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/disk.h"
#include "core/util.h"
#include "http/stat.h"
#include "server/forward.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_dir.h"
#include "store/store_log.h"
#include "store/store_swapmeta.h"

#include <cstring>

namespace {
// The close callback's data: the entry being written.
struct generic_cbdata {
    void *data;
};
}  // namespace

static void storeSwapOutStart(StoreEntry *e);
static void storeSwapOutWrite(StoreEntry *e, int all);
static void storeSwapOutFileAssigned(void *data, int errflag, storeIOState *sio);
static void storeSwapOutFileClosed(void *data, int errflag, storeIOState *sio);

int storeSwapOutObjectBytesOnDisk(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (mem->swapout.sio == nullptr)
        return 0;
    off_t nwritten = storeOffset(mem->swapout.sio);
    if (nwritten <= mem->swap_hdr_sz)
        return 0;
    return (int)(nwritten - mem->swap_hdr_sz);
}

int storeSwapOutAble(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (mem->swapout.sio)
        return 1;
    if (mem->inmem_lo > 0)
        return 0;
    for (const dlink_node *node = mem->clients.head; node; node = node->next) {
        const store_client *sc = (const store_client *)node->data;
        if (sc->type == STORE_DISK_CLIENT)
            return 1;
    }
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return 0;
    return EBIT_TEST(e->flags, ENTRY_CACHABLE);
}

static void storeSwapOutStart(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    e->swap_status = SWAPOUT_WRITING;
    tlv *tlv_list = storeSwapMetaBuild(e);
    int swap_hdr_sz = 0;
    char *buf = storeSwapMetaSerialize(tlv_list, &swap_hdr_sz);
    storeSwapTlvFree(tlv_list);
    mem->swap_hdr_sz = swap_hdr_sz;
    cbdataSetupType(CBDATA_generic_cbdata, "generic_cbdata", sizeof(generic_cbdata), nullptr);
    generic_cbdata *c = (generic_cbdata *)cbdataAllocate(CBDATA_generic_cbdata);
    c->data = e;
    storeIOState *sio = storeCreate(e, storeSwapOutFileAssigned, storeSwapOutFileClosed, c);
    if (sio == nullptr) {
        e->swap_status = SWAPOUT_NONE;
        cbdataFree(c);
        xfree(buf);
        storeLog(STORE_LOG_SWAPOUTFAIL, e);
        return;
    }
    mem->swapout.sio = sio;
    storeLockObject(e);
    e->swap_dirn = sio->swap_dirn;
    e->swap_filen = sio->swap_filen;
    debug(20, 5)("storeSwapOutStart: Begin SwapOut '%s' to dirno %d, fileno %08X\n", storeEntryUrl(e),
                 (int)e->swap_dirn, (unsigned)e->swap_filen);
    cbdataLock(sio);
    // It opens the first write of the object's bytes.
    mem->swapout.meta = buf;
}

static void storeSwapOutFileAssigned(void *data, int errflag, storeIOState *sio)
{
    generic_cbdata *c = (generic_cbdata *)data;
    StoreEntry *e = (StoreEntry *)c->data;
    MemObject *mem = e->mem_obj;
    velko_assert(e->swap_status == SWAPOUT_WRITING);
    velko_assert(mem != nullptr);
    velko_assert(mem->swapout.sio == sio);
    velko_assert(errflag == 0);
    e->swap_dirn = sio->swap_dirn;
    e->swap_filen = sio->swap_filen;
}

// Writes the handed pages' bytes that are not in a write yet, after the
// meta header while that is not written: all of them, or (while the object
// is pending) those before the file's last unit boundary. A write that
// fails closes the file and ends the loop.
static void storeSwapOutWrite(StoreEntry *e, int all)
{
    MemObject *mem = e->mem_obj;
    while (mem->swapout.sio != nullptr && e->swap_status == SWAPOUT_WRITING) {
        const int hdr = mem->swapout.meta ? mem->swap_hdr_sz : 0;
        const int64_t from = (int64_t)mem->swap_hdr_sz + mem->swapout.write_offset - hdr;
        const int64_t end = (int64_t)mem->swap_hdr_sz + mem->swapout.queue_offset;
        int64_t to = end;
        if (to - from > SWAPOUT_WRITE_MAX)
            to = from + SWAPOUT_WRITE_MAX;
        if (to < end || !all)
            to -= to % SWAPOUT_WRITE_UNIT;
        if (to <= from)
            return;
        const size_t len = (size_t)(to - from);
        // The pages may be replaced or freed before a delayed write ends.
        char *buf = (char *)xmalloc(len);
        size_t got = 0;
        if (hdr) {
            memcpy(buf, mem->swapout.meta, (size_t)hdr);
            xfree(mem->swapout.meta);
            mem->swapout.meta = nullptr;
            got = (size_t)hdr;
        }
        if (got < len) {
            const ssize_t n = memCopy(&mem->data, mem->swapout.write_offset, buf + got, len - got);
            if (n > 0) {
                got += (size_t)n;
                mem->swapout.write_offset += (int)n;
            }
        }
        if (got == 0) {
            xfree(buf);  // no longer held: the object is being dropped
            return;
        }
        storeIoWrite(mem->swapout.sio, buf, got, -1, xfreeRaw);
        if (got < len)
            return;
    }
}

// The mark memory may be trimmed to: the wanted one, but never past a byte
// the file does not hold yet (the page being written stays until the walk
// has passed it), nor past the bytes handed to the file before this pass.
static off_t storeSwapOutLowMark(const StoreEntry *e, off_t wanted, int handed_before)
{
    off_t on_disk = storeSwapOutObjectBytesOnDisk(e);
    if (on_disk > handed_before)
        on_disk = handed_before;
    off_t lo = wanted;
    if (on_disk - 1 < lo)
        lo = on_disk - 1;
    if (lo < e->mem_obj->inmem_lo)
        lo = e->mem_obj->inmem_lo;
    return lo;
}

// After this pass's writes, memory held back only because its bytes were
// still waiting for a write goes as it would have with a write per page.
static void storeSwapOutTrimWritten(StoreEntry *e, off_t wanted, int handed_before)
{
    MemObject *mem = e->mem_obj;
    if (mem->swapout.sio == nullptr)
        return;
    const off_t lo = storeSwapOutLowMark(e, wanted, handed_before);
    if (lo <= mem->inmem_lo)
        return;
    memFreeUpTo(&mem->data, (int)lo);
    mem->inmem_lo = (int)lo;
}

void storeSwapOut(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (mem == nullptr)
        return;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        velko_assert(EBIT_TEST(e->flags, RELEASE_REQUEST));
        storeSwapOutFileClose(e);
        return;
    }
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
        debug(20, 3)("storeSwapOut: %s SPECIAL\n", storeEntryUrl(e));
        return;
    }
    velko_assert(mem->inmem_hi >= mem->swapout.queue_offset);
    int swapout_size = mem->inmem_hi - mem->swapout.queue_offset;
    // Held until its size shows which directories may take it.
    if (e->store_status == STORE_PENDING && (int64_t)swapout_size < storeMaxObjectSize) {
        debug(20, 5)("storeSwapOut: Deferring starting swapping out\n");
        return;
    }
    // Memory is kept from the lowest memory reader on when no reader wants
    // any of it or the object is too large for memory; else all of it. The
    // first question needs no walk over every reader of a hot object.
    off_t new_mem_lo = mem->inmem_lo;
    if ((int64_t)mem->inmem_hi - mem->inmem_lo > (int64_t)Config.maximum_object_size_in_memory ||
        !storeMemClientAtOrBefore(e, (off_t)mem->inmem_hi))
        new_mem_lo = storeMinMemClientOffset(e);
    velko_assert(new_mem_lo >= mem->inmem_lo);
    const off_t wanted_mem_lo = new_mem_lo;
    const int handed_before = mem->swapout.queue_offset;
    const int swapout_able = storeSwapOutAble(e);
    if (swapout_able) {
        new_mem_lo = storeSwapOutLowMark(e, wanted_mem_lo, handed_before);
    } else if (new_mem_lo > 0) {
        // Data is about to be dropped: nobody may read this object anew.
        storeReleaseRequest(e);
    }
    memFreeUpTo(&mem->data, (int)new_mem_lo);
    mem->inmem_lo = (int)new_mem_lo;
    if (e->swap_status == SWAPOUT_WRITING)
        velko_assert(mem->inmem_lo <= storeSwapOutObjectBytesOnDisk(e));
    if (!swapout_able)
        return;
    if (swapout_size == 0) {
        if (e->store_status == STORE_OK) {
            storeSwapOutWrite(e, 1);
            storeSwapOutTrimWritten(e, wanted_mem_lo, handed_before);
            storeSwapOutFileClose(e);
        }
        return;
    }
    if (e->store_status == STORE_PENDING) {
        if (swapout_size < SM_PAGE_SIZE)
            return;
        if (Config.max_open_disk_fds && store_open_disk_fd > (int)Config.max_open_disk_fds &&
            !fwdShouldDeferRead(-1, e))
            return;
    }
    if (e->swap_status == SWAPOUT_NONE) {
        velko_assert(mem->swapout.sio == nullptr);
        velko_assert(mem->inmem_lo == 0);
        if (!storeCheckCachable(e))
            return;
        storeSwapOutStart(e);
    }
    if (mem->swapout.sio == nullptr)
        return;
    do {
        mem_node *page = mem->swapout.memnode ? mem->swapout.memnode->next : mem->data.head;
        velko_assert(page != nullptr);
        mem->swapout.memnode = page;
        const int swap_buf_len = page->len;
        velko_assert(swap_buf_len > 0);
        mem->swapout.queue_offset += swap_buf_len;
        swapout_size -= swap_buf_len;
    } while (swapout_size > 0 && (e->store_status == STORE_OK || swapout_size >= SM_PAGE_SIZE));
    storeSwapOutWrite(e, e->store_status == STORE_OK);
    storeSwapOutTrimWritten(e, wanted_mem_lo, handed_before);
    if (mem->swapout.sio && e->store_status == STORE_OK) {
        velko_assert(mem->inmem_hi == mem->swapout.queue_offset);
        storeSwapOutFileClose(e);
    }
}

void storeSwapOutFileClose(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    velko_assert(mem != nullptr);
    // Whatever way the file closes, it holds every page handed to it.
    storeSwapOutWrite(e, 1);
    if (mem->swapout.sio == nullptr)
        return;
    debug(20, 3)("storeSwapOutFileClose: %s\n", storeEntryUrl(e));
    storeIoClose(mem->swapout.sio);
}

static void storeSwapOutFileClosed(void *data, int errflag, storeIOState *sio)
{
    generic_cbdata *c = (generic_cbdata *)data;
    StoreEntry *e = (StoreEntry *)c->data;
    MemObject *mem = e->mem_obj;
    velko_assert(e->swap_status == SWAPOUT_WRITING);
    cbdataFree(c);
    xfreeNullSafe(mem->swapout.meta);
    mem->swapout.meta = nullptr;
    if (errflag) {
        debug(20, 1)("storeSwapOutFileClosed: dirno %d, swapfile %08X, errflag=%d\n\t%s\n", (int)e->swap_dirn,
                     (unsigned)e->swap_filen, errflag, errflag == DISK_NO_SPACE_LEFT ? "No space left on device"
                                                                                     : "Input/output error");
        if (errflag == DISK_NO_SPACE_LEFT && e->swap_dirn >= 0) {
            storeDirShrinkToCurrent(e->swap_dirn);
            storeDirComputeSizes();
            storeRecomputeLimits();
        }
        if (e->swap_filen >= 0)
            storeIoUnlink(e);
        e->swap_filen = -1;
        e->swap_dirn = -1;
        e->swap_status = SWAPOUT_NONE;
        storeReleaseRequest(e);
    } else {
        e->swap_file_sz = (uint32_t)(storeObjectLength(e) + mem->swap_hdr_sz);
        e->swap_status = SWAPOUT_DONE;
        storeDirAdjustSwapSize(storeDirAt(e->swap_dirn), e->swap_file_sz, 1);
        if (storeCheckCachable(e)) {
            storeLog(STORE_LOG_SWAPOUT, e);
            storeDirSwapLog(e, SWAP_LOG_ADD);
        }
        statCounter.swap.outs++;
    }
    debug(20, 3)("storeSwapOutFileClosed: %s\n", storeEntryUrl(e));
    mem->swapout.sio = nullptr;
    cbdataUnlock(sio);
    storeUnlockObject(e);
}
