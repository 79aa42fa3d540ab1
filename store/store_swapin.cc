// Swap-in: a disk client reads an entry through its swap file; a memory
// reader of a large object may send from it.
#include "store/store_swapout.h"

#include "core/cbdata.h"
#include "core/debug.h"
#include "http/stat.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_dir.h"

static void storeSwapInFileNotify(void *data, int errflag, storeIOState *sio);
static void storeSwapInFileClosed(void *data, int errflag, storeIOState *sio);
static void storeSwapInSendFileClosed(void *data, int errflag, storeIOState *sio);

void storeSwapInStart(store_client *sc)
{
    StoreEntry *e = sc->entry;
    velko_assert(e->mem_status == NOT_IN_MEMORY);
    if (!EBIT_TEST(e->flags, ENTRY_VALIDATED)) {
        // Still being rebuilt: its file has not been checked yet.
        debug(20, 3)("storeSwapInStart: entry not validated yet\n");
        return;
    }
    if (e->swap_status != SWAPOUT_WRITING && e->swap_status != SWAPOUT_DONE) {
        debug(20, 1)("storeSwapInStart: bad swap_status (%s)\n", swapStatusStr[e->swap_status]);
        return;
    }
    if (e->swap_filen < 0) {
        debug(20, 1)("storeSwapInStart: swap_filen < 0\n");
        return;
    }
    debug(20, 3)("storeSwapInStart: Opening fileno %08X\n", (unsigned)e->swap_filen);
    sc->swapin_sio = storeIoOpen(e, storeSwapInFileNotify, storeSwapInFileClosed, sc);
    if (sc->swapin_sio)
        cbdataLock(sc->swapin_sio);
}

int storeSwapInOpenToSend(store_client *sc)
{
    StoreEntry *e = sc->entry;
    if (!EBIT_TEST(e->flags, ENTRY_VALIDATED) || e->swap_status != SWAPOUT_DONE || e->swap_filen < 0)
        return 0;
    sc->swapin_sio = storeIoOpen(e, storeSwapInFileNotify, storeSwapInSendFileClosed, sc);
    if (sc->swapin_sio == nullptr)
        return 0;
    cbdataLock(sc->swapin_sio);
    return 1;
}

static void storeSwapInFileNotify(void *data, int errflag, storeIOState *sio)
{
    (void)errflag;
    store_client *sc = (store_client *)data;
    StoreEntry *e = sc->entry;
    debug(20, 3)("storeSwapInFileNotify: changing %d/%d to %d/%d\n", (int)e->swap_dirn, (int)e->swap_filen,
                 sio->swap_dirn, sio->swap_filen);
    e->swap_dirn = sio->swap_dirn;
    e->swap_filen = sio->swap_filen;
}

static void storeSwapInFileClosed(void *data, int errflag, storeIOState *sio)
{
    store_client *sc = (store_client *)data;
    debug(20, 3)("storeSwapInFileClosed: sio=%p, errflag=%d\n", (void *)sio, errflag);
    cbdataUnlock(sio);
    sc->swapin_sio = nullptr;
    STCB *callback = sc->callback;
    if (callback) {
        velko_assert(errflag <= 0);
        char *buf = sc->copy_buf;
        sc->callback = nullptr;
        sc->copy_buf = nullptr;
        sc->ref = nullptr;
        // A reader still waiting learns that its file went away.
        if (cbdataValid(sc->callback_data))
            callback(sc->callback_data, buf, errflag < 0 ? errflag : -1);
    }
    statCounter.swap.ins++;
}

// A memory reader's file: its bytes were only named, so a pending copy (of
// the pages) goes on as it was.
static void storeSwapInSendFileClosed(void *data, int errflag, storeIOState *sio)
{
    store_client *sc = (store_client *)data;
    debug(20, 3)("storeSwapInSendFileClosed: sio=%p, errflag=%d\n", (void *)sio, errflag);
    cbdataUnlock(sio);
    sc->swapin_sio = nullptr;
}
