// The ufs type's swap-file operations: create, open, read, write, close and
// unlink, carried out at once through the disk layer.
#include "store/OS2store_dir_ufs.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/disk.h"
#include "core/velkoClass.h"
#include "store/store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

static void storeUfsIOCallback(storeIOState *sio, int errflag);
static void storeUfsReadDone(int fd, const char *buf, int len, int errflag, void *my_data);
static void storeUfsWriteDone(int fd, int errflag, size_t len, void *my_data);

// A completion is handed only the I/O state, so the directory is found again through swap_dirn,
// which storeUfsNewState took from dir->index.
static ufsinfo_t *storeUfsInfoOf(const storeIOState *sio)
{
    return (ufsinfo_t *)storeDirAt(sio->swap_dirn)->fsdata;
}

// Needs a descriptor that is already open. What is taken here is given back in storeUfsIOCallback:
// the lock on callback_data, the descriptor, and one from each of the two open-file counters.
static storeIOState *storeUfsNewState(CacheDir *dir, StoreEntry *e, int filn, int fd, STIOCB *callback,
                                      void *callback_data)
{
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    storeIOState *sio = storeIOStateNew(storeUfsIoStateFree);
    UfsIoState *state = (UfsIoState *)storeUfsIoStateAlloc();
    state->fd = fd;
    sio->fd = fd;
    sio->fsstate = state;
    sio->swap_dirn = dir->index;
    sio->swap_filen = filn;
    sio->e = e;
    sio->callback = callback;
    sio->callback_data = callback_data;
    cbdataLock(callback_data);
    store_open_disk_fd++;
    ufs->open_files++;
    return sio;
}

storeIOState *storeUfsCreate(CacheDir *dir, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *callback_data)
{
    (void)file_callback;  // the number is known at once
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    // The suggestion moves past the number just taken: after file 41, the next create passes 42 as
    // its hint.
    int filn = file_map_allocate(ufs->map, ufs->suggest);
    file_map_mark_used(ufs->map, filn);
    ufs->suggest = filn + 1;
    char path[UFS_PATH_BUF];
    storeUfsDirFullPath(dir, filn, path);
    debug(79, 3)("storeUfsCreate: fileno %08X\n", (unsigned)filn);
    // Truncating a link would empty whatever it points at.
    int fd = file_open_below(storeUfsDirHandle(dir), strlen(dir->path), path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (fd < 0) {
        debug(79, 3)("storeUfsCreate: got failure (%d)\n", errno);
        return nullptr;
    }
    storeIOState *sio = storeUfsNewState(dir, e, filn, fd, callback, callback_data);
    // The entry joins the replacement policy only once its file is open; a failed create has
    // returned null before this.
    storeUfsDirReplAdd(dir, e);
    return sio;
}

// Takes the file number from the entry, so e->swap_filen must already be set, and leaves the file
// map alone. The size found while opening goes to st_size; a failure returns null and creates no
// state.
storeIOState *storeUfsOpen(CacheDir *dir, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *callback_data)
{
    (void)file_callback;
    char path[UFS_PATH_BUF];
    storeUfsDirFullPath(dir, e->swap_filen, path);
    debug(79, 3)("storeUfsOpen: fileno %08X\n", (unsigned)e->swap_filen);
    off_t size = 0;
    int fd = storeUfsOpenForReading(path, &size, dir);
    if (fd < 0) {
        debug(79, 3)("storeUfsOpen: got failure (%d)\n", errno);
        return nullptr;
    }
    storeIOState *sio = storeUfsNewState(dir, e, e->swap_filen, fd, callback, callback_data);
    sio->st_size = size;
    return sio;
}

void storeUfsClose(CacheDir *dir, storeIOState *sio)
{
    (void)dir;
    UfsIoState *ufsstate = (UfsIoState *)sio->fsstate;
    debug(79, 3)("storeUfsClose: dirno %d, fileno %08X, FD %d\n", sio->swap_dirn, (unsigned)sio->swap_filen,
                 ufsstate->fd);
    // With a read or write under way the close is only noted, and that operation's completion
    // carries it out. Closing now would free sio while it is still the disk layer's callback data.
    if (ufsstate->flags.reading || ufsstate->flags.writing) {
        ufsstate->flags.close_request = 1;
        return;
    }
    storeUfsIOCallback(sio, 0);
}

void storeUfsRead(CacheDir *dir, storeIOState *sio, char *buf, size_t size, off_t offset, STRCB *callback,
                  void *callback_data)
{
    (void)dir;
    UfsIoState *ufsstate = (UfsIoState *)sio->fsstate;
    // One read at a time: the callback slot must be empty when a read starts.
    velko_assert(sio->read.callback == NULL);
    velko_assert(sio->read.callback_data == NULL);
    sio->read.callback = callback;
    sio->read.callback_data = callback_data;
    cbdataLock(callback_data);
    debug(79, 3)("storeUfsRead: dirno %d, fileno %08X, FD %d\n", sio->swap_dirn, (unsigned)sio->swap_filen,
                 ufsstate->fd);
    sio->offset = offset;
    // Set before diskFileRead, because the completion clears it and may run before that call
    // returns. Set afterwards, the flag could stay up and hold back a later close.
    ufsstate->flags.reading = 1;
    diskFileRead(ufsstate->fd, buf, (int)size, offset, storeUfsReadDone, sio);
}

// The buffer and free_func go on to the disk layer together. Unlike a read, a write doesn't set
// sio->offset from its argument; storeUfsWriteDone adds the bytes written to it.
void storeUfsWrite(CacheDir *dir, storeIOState *sio, char *buf, size_t size, off_t offset, FREE *free_func)
{
    (void)dir;
    UfsIoState *ufsstate = (UfsIoState *)sio->fsstate;
    debug(79, 3)("storeUfsWrite: dirn %d, fileno %08X, FD %d\n", sio->swap_dirn, (unsigned)sio->swap_filen,
                 ufsstate->fd);
    ufsstate->flags.writing = 1;
    diskFileWrite(ufsstate->fd, offset, buf, size, storeUfsWriteDone, sio, free_func);
}

void storeUfsUnlink(CacheDir *dir, StoreEntry *e)
{
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    debug(79, 3)("storeUfsUnlink: fileno %08X\n", (unsigned)e->swap_filen);
    storeUfsDirReplRemove(e);
    // Without a map, or with a number that isn't marked used, there is nothing to release, but the
    // file is still unlinked.
    if (ufs->map && file_map_is_used(ufs->map, e->swap_filen))
        file_map_release(ufs->map, e->swap_filen);
    storeUfsDirUnlinkFile(dir, e->swap_filen);
}

/* ------------------------------------------------------------ completions */

static void storeUfsReadDone(int fd, const char *buf, int len, int errflag, void *my_data)
{
    (void)fd;
    storeIOState *sio = (storeIOState *)my_data;
    UfsIoState *ufsstate = (UfsIoState *)sio->fsstate;
    debug(79, 3)("storeUfsReadDone: dirno %d, fileno %08X, FD %d, len %d\n", sio->swap_dirn,
                 (unsigned)sio->swap_filen, fd, len);
    // Cleared before the reader is called, so that a close made from inside the callback doesn't
    // wait for a completion that has already come.
    ufsstate->flags.reading = 0;
    ssize_t rlen;
    // End of file isn't a failure: the reader gets len, while other errors become -1. Reading 4096
    // bytes at offset 8192 moves sio->offset to 12288; a failed read leaves it at 8192.
    if (errflag && errflag != DISK_EOF) {
        debug(79, 3)("storeUfsReadDone: got failure (%d)\n", errflag);
        rlen = -1;
    } else {
        rlen = len;
        sio->offset += len;
    }
    STRCB *callback = sio->read.callback;
    void *their_data = sio->read.callback_data;
    velko_assert(callback);
    velko_assert(their_data);
    // The slot is emptied before the callback runs, so the reader can start its next read from
    // there without tripping the asserts in storeUfsRead.
    sio->read.callback = nullptr;
    sio->read.callback_data = nullptr;
    // A close asked for during the read happens once it is delivered.
    const int close_now = ufsstate->flags.close_request && !ufsstate->flags.writing;
    if (cbdataValid(their_data))
        callback(their_data, buf, rlen);
    cbdataUnlock(their_data);
    if (close_now && cbdataValid(sio) && ufsstate->fd >= 0)
        storeUfsIOCallback(sio, 0);
}

static void storeUfsWriteDone(int fd, int errflag, size_t len, void *my_data)
{
    storeIOState *sio = (storeIOState *)my_data;
    UfsIoState *ufsstate = (UfsIoState *)sio->fsstate;
    debug(79, 3)("storeUfsWriteDone: dirno %d, fileno %08X, FD %d, len %ld\n", sio->swap_dirn,
                 (unsigned)sio->swap_filen, fd, (long)len);
    ufsstate->flags.writing = 0;
    if (errflag) {
        debug(79, 0)("storeUfsWriteDone: got failure (%d)\n", errflag);
        // While the descriptor closes, its queue is being written out: the
        // error goes to the close callback.
        if (ufsstate->fd < 0) {
            ufsstate->drain_error = errflag;
            return;
        }
        // A write error ends the whole state, even if no close was asked for; the owner learns of
        // it through the close callback.
        storeUfsIOCallback(sio, errflag);
        return;
    }
    sio->offset += (off_t)len;
    // A negative fd means storeUfsIOCallback is already closing the file, so no further write or
    // close may start from here.
    if (ufsstate->fd < 0)
        return;
    // If 1000 of 4096 bytes went out, the offset grows by 1000 and writing goes up again, so that
    // a close waits for the other 3096. A completion with no bytes doesn't retry, which avoids a
    // loop without progress.
    if (len > 0 && !diskWriteQueueEmpty(ufsstate->fd)) {
        // A short write left a remainder: it goes out now, so that a full
        // disk is seen here and not only when the file closes.
        ufsstate->flags.writing = 1;
        diskHandleWrite(ufsstate->fd, nullptr);
        return;
    }
    if (ufsstate->flags.close_request)
        storeUfsIOCallback(sio, 0);
}

// Closes the descriptor, reports to the owner and frees sio, so callers must not touch sio
// afterwards.
static void storeUfsIOCallback(storeIOState *sio, int errflag)
{
    UfsIoState *ufsstate = (UfsIoState *)sio->fsstate;
    debug(79, 3)("storeUfsIOCallback: errflag=%d\n", errflag);
    if (ufsstate->fd >= 0) {
        const int fd = ufsstate->fd;
        // Marked closed before file_close, which may write out the queue and so call
        // storeUfsWriteDone. That function then leaves its error in drain_error instead of closing
        // a second time.
        ufsstate->fd = -1;
        sio->fd = -1;
        file_close(fd);
        store_open_disk_fd--;
        storeUfsInfoOf(sio)->open_files--;
        if (!errflag)
            errflag = ufsstate->drain_error;
    }
    STIOCB *callback = sio->callback;
    void *their_data = sio->callback_data;
    sio->callback = nullptr;
    sio->callback_data = nullptr;
    if (callback && cbdataValid(their_data))
        callback(their_data, errflag, sio);
    // Drops the lock from storeUfsNewState even when the owner is no longer valid and wasn't
    // called.
    cbdataUnlock(their_data);
    cbdataFree(sio);
}
