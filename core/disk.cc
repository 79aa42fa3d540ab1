/*
 * Opens and closes files through the descriptor table, reads and writes them at once in the
 * calling thread, and asks the kernel about its page cache. A read lives in a dread_ctrl that
 * diskHandleRead frees after the callback. Writes go to a queue on the table entry and
 * diskHandleWrite works on its head; FDE_WRITE_DAEMON on the entry means that a rest is still
 * queued. Callback data is locked until its callback is due, so that its validity can still be
 * asked after the owner has dropped it. file_close empties the queue before the entry goes.
 */
#include "core/disk.h"
#include "core/MemBuf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/stat.h"
#include "platform/errors.h"
#include "platform/os2port.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <cstdint>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static void diskHandleRead(int fd, void *data);
static void diskDropQueue(velko_fde *F);
static void diskPoolsInit(void);

// Run by diskFileRead and diskFileWrite before they take a record, so that neither depends on an
// earlier setup call.
static void diskPoolsInit(void)
{
    memDataInit(MEM_DREAD_CTRL, sizeof(dread_ctrl));
    memDataInit(MEM_DWRITE_Q, sizeof(dwrite_q));
}

void diskSetup(void) {}

// Not touching the access time is the owner's to ask for: for another's
// file the system refuses the whole open. Once refused it is not asked for.
static bool noatime_refused = false;

static int fileOpenPlain(int dir_handle, size_t dir_len, const char *path, int mode);

// Tries again without O_NOATIME only after EPERM. The refusal is remembered for the whole process,
// which spares later opens the failed first call. If the second try fails too, its errno is the
// one left.
static int fileOpenOnce(int dir_handle, size_t dir_len, const char *path, int mode)
{
    if (noatime_refused)
        mode &= ~O_NOATIME;
    int h = fileOpenPlain(dir_handle, dir_len, path, mode);
    if (h < 0 && (mode & O_NOATIME) && errno == EPERM) {
        noatime_refused = true;
        h = fileOpenPlain(dir_handle, dir_len, path, mode & ~O_NOATIME);
    }
    return h;
}

// One try at the system open: below the directory handle when the path
// lies below it, else by the whole path.
static int fileOpenPlain(int dir_handle, size_t dir_len, const char *path, int mode)
{
    // The caller vouches for the prefix; only what follows it is looked at. With dir_len 5,
    // "/data/x" is opened as "x" from the handle, while "/database" and "/data/" go by the whole
    // path. A negative handle is tested first, so dir_len is then not used.
    if (dir_handle < 0 || path[dir_len] != '/' || path[dir_len + 1] == '\0')
        return open(path, mode, 0644);
    const int h = openat(dir_handle, path + dir_len + 1, mode, 0644);
    // A directory moved or made again since its handle was taken: the path
    // names what is there now.
    if (h < 0 && errno == ENOENT)
        return open(path, mode, 0644);
    return h;
}

int file_open(const char *path, int mode)
{
    return file_open_below(-1, 0, path, mode);
}

int file_open_below(int dir_handle, size_t dir_len, const char *path, int mode)
{
    if (path == nullptr) {
        debug(50, 0)("WARNING:file_open: path == NULL !!!\n");
        return -1;
    }
    // The access mode is a field and not a single bit, so it is masked before it is compared. With
    // O_APPEND the kernel puts each write at the end of the file.
    if ((mode & O_ACCMODE) == O_WRONLY)
        mode |= O_APPEND;
    // never inherited by a helper
    mode |= O_CLOEXEC;
    int h = fileOpenOnce(dir_handle, dir_len, path, mode);
    // Running out of handles is the one error tried again here, after OS2SetRelMaxFH; a second
    // failure is reported like any other.
    if (h < 0 && runtimeErrno() == RT_EMFILE) {
        OS2SetRelMaxFH(8);
        h = fileOpenOnce(dir_handle, dir_len, path, mode);
    }
    statCounter.syscalls.disk.opens++;
    if (h < 0) {
        // Kept because the logging and the stat below may change errno.
        const int saved_errno = errno;
        const int err = runtimeErrno();
        debug(50, 0)("file_open: file open error, file %s, error %s\n", path, errnoText());
        struct stat sb;
        memset(&sb, 0, sizeof(sb));
        const int src = stat(path, &sb);
        // The error number is printed only if stat fails as well. "err0" therefore means that the
        // path exists and that the open was refused for some other reason.
        debug(50, 0)("file_open: (err%i), stat info:dev%x,ino%x,mode%x,uid%x,gid%x,rdev%x,filler%x,size%i,atime%i\n",
                     src ? err : 0, (unsigned)sb.st_dev, (unsigned)sb.st_ino, (unsigned)sb.st_mode,
                     (unsigned)sb.st_uid, (unsigned)sb.st_gid, (unsigned)sb.st_rdev, 0,
                     (int)sb.st_size, (int)sb.st_atime);
        for (int i = 0; i < fd_table.count; i++) {
            if (fd_table[i].isOpen() && strcmp(fd_table[i].desc, path) == 0)
                debug(50, 0)("file_open:check fd %i desc %s\n", i, fd_table[i].desc);
        }
        debug(50, 3)("file_open: error opening file %s: %s\n", path, runtimeErrorText(err));
        // the caller reads the reason
        errno = saved_errno;
        return -1;
    }
    int fd = -1;
    // Once the table has an entry, h is closed through it; without one it has to be closed here.
    if (fd_table.open(&fd, h, FD_FILE, path) != 0) {
        debug(50, 0)("file_open: no descriptor for file %s\n", path);
        close(h);
        return -1;
    }
    debug(6, 10)("file_open: FD %d\n", fd);
    commDescriptorOpenedHook(h);
    fd_table[fd].flags2 |= FDE2_CLOSE_ON_EXEC;
    return fd;
}

void file_close(int fd)
{
    velko_assert(fd >= 0);
    velko_fde *F = &fd_table[fd];
    velko_assert(F->flags & FDE_OPEN);
    // Taken off the entry before it is called, so that a nested close from the callback finds no
    // handler to run again.
    PF *read_callback = F->read_handler;
    if (read_callback) {
        F->read_handler = nullptr;
        read_callback(-1, F->read_data);
    }
    // Every round writes once and sets the flag again only if a rest remains. A hard error drops
    // the queue and so ends the loop too.
    while (F->flags & FDE_WRITE_DAEMON)
        diskHandleWrite(fd, nullptr);
    velko_assert(F->write_handler == NULL);
    F->flags |= FDE_CLOSING;
    const int requested = (F->flags & FDE_CLOSE_REQUEST) != 0;
    fd_table.close(fd);
    statCounter.syscalls.disk.closes++;
    if (requested)
        debug(6, 8)("file_close: FD %d, really closing\n", fd);
    else
        debug(6, 9)("file_close: FD %d, really closing\n", fd);
}

// ---- page-cache residency ----

// The kernel's page-cache count of a file range, called by its number: the
// C library and the kernel headers we build against may not know it yet.
// The number is the same on every architecture.
static const long DISK_NR_CACHESTAT = 451;

// Passed to the kernel by address: the order and width of the fields are the system call's and
// must not change. The same holds for DiskCacheStat.
struct DiskCacheRange {
    uint64_t off;
    uint64_t len;
};

struct DiskCacheStat {
    uint64_t nr_cache;
    uint64_t nr_dirty;
    uint64_t nr_writeback;
    uint64_t nr_evicted;
    uint64_t nr_recently_evicted;
};

int file_range_cached(int fd, off_t offset, size_t len)
{
    if (fd < 0 || offset < 0)
        return 0;
    // Answered here because the page count below needs at least one byte, and because the kernel
    // takes a length of 0 as "to the end of the file".
    if (len == 0)
        return 1;
    static const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    DiskCacheRange range = {(uint64_t)offset, (uint64_t)len};
    DiskCacheStat cs{};
    if (syscall(DISK_NR_CACHESTAT, fd_table[fd].handle, &range, &cs, 0) != 0) {
        debug(6, 5)("file_range_cached: FD %d: %s\n", fd, errnoText());
        return 0;
    }
    // pages partly in the range count whole, as the kernel counts them
    const uint64_t pages = (range.off + range.len - 1) / page - range.off / page + 1;
    return cs.nr_cache >= pages;
}

void file_range_prefetch(int fd, off_t offset, size_t len)
{
    if (fd < 0 || offset < 0)
        return;
    // The kernel reads no more per call than its read-ahead window, which
    // is 128 KB unless the disk's is set larger; pages already in the page
    // cache are skipped.
    static const size_t chunk = 128 << 10;
    while (len > 0) {
        const size_t n = len < chunk ? len : chunk;
        // posix_fadvise returns the error number and leaves errno alone, hence strerror(err)
        // below.
        const int err = posix_fadvise(fd_table[fd].handle, offset, (off_t)n, POSIX_FADV_WILLNEED);
        if (err != 0) {
            debug(6, 5)("file_range_prefetch: FD %d: %s\n", fd, strerror(err));
            return;
        }
        offset += (off_t)n;
        len -= n;
    }
}

// ---- reads ----

void diskFileRead(int fd, char *buf, int req_len, off_t offset, DRCB *handler, void *client_data)
{
    velko_assert(fd >= 0);
    diskPoolsInit();
    // The record outlives this call when the read has to wait. It, buf and the lock on client_data
    // are then needed until a later diskHandleRead finishes.
    dread_ctrl *ctrl_dat = (dread_ctrl *)memAllocByType(MEM_DREAD_CTRL);
    ctrl_dat->fd = fd;
    ctrl_dat->offset = offset;
    ctrl_dat->req_len = req_len;
    ctrl_dat->buf = buf;
    ctrl_dat->end_of_file = 0;
    ctrl_dat->handler = handler;
    ctrl_dat->client_data = client_data;
    cbdataLock(client_data);
    diskHandleRead(fd, ctrl_dat);
}

static void diskHandleRead(int fd, void *data)
{
    dread_ctrl *ctrl_dat = (dread_ctrl *)data;
    velko_fde *F = &fd_table[fd];
    // The entry remembers where the last read ended. After 4096 bytes read at offset 0 it says
    // 4096, and a read at 4096 needs no seek.
    if (F->disk.offset != ctrl_dat->offset) {
        debug(6, 3)("diskHandleRead: FD %d seeking to offset %d\n", fd, (int)ctrl_dat->offset);
        lseek(F->handle, ctrl_dat->offset, SEEK_SET);
        statCounter.syscalls.disk.seeks++;
        F->disk.offset = ctrl_dat->offset;
    }
    errno = 0;
    int len = F->read(ctrl_dat->buf, ctrl_dat->req_len);
    statCounter.syscalls.disk.reads++;
    const int err = runtimeErrno();
    if (len > 0)
        F->disk.offset += len;
    int rc = DISK_OK;
    if (len < 0) {
        if (ioErrorIsTransient(err, (int)F->type)) {
            // The record and its lock are kept: the same function runs again with them once the
            // descriptor is readable.
            commSetSelect(fd, COMM_SELECT_READ, diskHandleRead, ctrl_dat, 0);
            return;
        }
        debug(50, 1)("diskHandleRead: FD %d: %s\n", fd, runtimeErrorText(err));
        len = 0;
        rc = DISK_ERROR;
    } else if (len == 0) {
        rc = DISK_EOF;
    }
    // If the owner has dropped its data the result is discarded, but the lock and the record are
    // still given back.
    if (cbdataValid(ctrl_dat->client_data))
        ctrl_dat->handler(fd, ctrl_dat->buf, len, rc, ctrl_dat->client_data);
    cbdataUnlock(ctrl_dat->client_data);
    memFreeByType(ctrl_dat, MEM_DREAD_CTRL);
}

// ---- writes ----

static void diskDropQueue(velko_fde *F)
{
    while (F->disk.write_q) {
        dwrite_q *q = F->disk.write_q;
        F->disk.write_q = q->next;
        if (q->free_func)
            q->free_func(q->buf);
        memFreeByType(q, MEM_DWRITE_Q);
    }
    F->disk.write_q_tail = nullptr;
}

// Adds one piece to the queue and writes at once unless an earlier rest is waiting. There is one
// handler per descriptor, not per piece, so the latest caller's handler replaces the one before.
// The buffer must last until the piece is written or dropped, when free_func, if given, is called
// on it. len must be above 0, as diskHandleWrite asserts.
void diskFileWrite(int fd, off_t file_offset, const char *ptr_to_buf, size_t len, DWCB *handle,
                   void *handle_data, FREE *free_func)
{
    velko_assert(fd >= 0);
    velko_fde *F = &fd_table[fd];
    velko_assert(F->flags & FDE_OPEN);
    diskPoolsInit();
    dwrite_q *wq = (dwrite_q *)memAllocByType(MEM_DWRITE_Q);
    wq->file_offset = file_offset;
    wq->buf = const_cast<char *>(ptr_to_buf);
    wq->len = len;
    wq->buf_offset = 0;
    wq->next = nullptr;
    wq->free_func = free_func;
    if (!F->disk.write_q) {
        F->disk.write_q = F->disk.write_q_tail = wq;
    } else {
        F->disk.write_q_tail->next = wq;
        F->disk.write_q_tail = wq;
    }
    // a new handler replaces an earlier one: its lock goes with it
    if (F->disk.wrt_handle_data && F->disk.wrt_handle_data != handle_data &&
        (F->flags & FDE_WRITE_DAEMON)) {
        cbdataUnlock(F->disk.wrt_handle_data);
        cbdataLock(handle_data);
    }
    F->disk.wrt_handle = handle;
    F->disk.wrt_handle_data = handle_data;
    // With the flag set, the new piece waits behind the rest for a later diskHandleWrite, and the
    // lock taken for that rest is still held.
    if (!(F->flags & FDE_WRITE_DAEMON)) {
        cbdataLock(F->disk.wrt_handle_data);
        diskHandleWrite(fd, nullptr);
    }
}

void diskFileWriteMemBuf(int fd, off_t offset, MemBuf mb, DWCB *handler, void *handler_data)
{
    diskFileWrite(fd, offset, mb.buf, mb.size, handler, handler_data, memBufFreeFunc(&mb));
}

// Makes one write from the head of the queue, then settles the queue, the lock and the callback,
// in that order. A short write or a transient error leaves the rest queued. The callback's length
// is that of this one write, not of the whole piece.
void diskHandleWrite(int fd, void *unused)
{
    (void)unused;
    velko_fde *F = &fd_table[fd];
    fde_disk *fdd = &F->disk;
    int status = DISK_OK;
    if (!fdd->write_q)
        return;
    F->flags &= ~FDE_WRITE_DAEMON;
    velko_assert(fdd->write_q != NULL);
    velko_assert(fdd->write_q->len > fdd->write_q->buf_offset);
    dwrite_q *q = fdd->write_q;
    debug(6, 4)("diskHandleWrite: FD %d writing %d bytes\n", fd, (int)(q->len - q->buf_offset));
    if (q->file_offset != -1) {
        lseek(F->handle, q->file_offset + (off_t)q->buf_offset, SEEK_SET);
        statCounter.syscalls.disk.seeks++;
    }
    errno = 0;
    const int want = (int)(q->len - q->buf_offset);
    int len = F->write(q->buf + q->buf_offset, want);
    statCounter.syscalls.disk.writes++;
    const int err = runtimeErrno();
    if (len >= 0 && len < want)
        debug(6, 3)("diskHandleWrite: FD %d writed len = %d from %d\n", fd, len, want);
    if (len < 0) {
        if (!ioErrorIsTransient(err, (int)F->type)) {
            debug(50, 1)("diskHandleWrite: FD %d: disk write error: %s\n", fd, runtimeErrorText(err));
            // Without a handler nobody would hear of the lost data, so the failure is fatal
            // instead of becoming a status.
            if (fdd->wrt_handle == NULL)
                fatalError("Write failure -- check your disk space and cache.log");
            diskDropQueue(F);
            status = err == RT_ENOSPC ? DISK_NO_SPACE_LEFT : DISK_ERROR;
        }
        // A transient error thus counts as a write of 0 bytes: the head stays queued and the
        // status stays DISK_OK.
        len = 0;
    }
    // The head is read anew because diskDropQueue above may have freed the record q points to.
    if (fdd->write_q) {
        q = fdd->write_q;
        q->buf_offset += len;
        if (q->buf_offset > q->len)
            debug(50, 1)("diskHandleWriteComplete: q->buf_offset > q->len (%p,%d, %d, %d FD %d)\n",
                         (void *)q, (int)q->buf_offset, (int)q->len, len, fd);
        velko_assert(q->buf_offset <= q->len);
        if (q->buf_offset == q->len) {
            fdd->write_q = q->next;
            if (q->free_func)
                q->free_func(q->buf);
            memFreeByType(q, MEM_DWRITE_Q);
        }
    }
    if (fdd->write_q == NULL) {
        fdd->write_q_tail = NULL;
    } else {
        // Join the rest into one write. Each piece keeps its place: a
        // positioned head keeps its offset, and appending writes append.
        if (fdd->write_q->next) {
            dwrite_q *head = fdd->write_q;
            size_t total = 0;
            int joinable = 1;
            for (dwrite_q *w = head->next; w; w = w->next) {
                if (w->file_offset != -1)
                    joinable = 0;
            }
            // A head of 100 bytes with 40 written, followed by an appending piece of 50, makes 60
            // + 50 = 110 bytes, and a head placed at 1000 goes on at 1040.
            for (dwrite_q *w = head; w; w = w->next)
                total += w->len - w->buf_offset;
            if (joinable) {
                char *nbuf = (char *)xmalloc(total);
                size_t off = 0;
                for (dwrite_q *w = head; w; w = w->next) {
                    memcpy(nbuf + off, w->buf + w->buf_offset, w->len - w->buf_offset);
                    off += w->len - w->buf_offset;
                }
                // Worked out before diskDropQueue frees the head it is read from.
                const off_t start =
                    head->file_offset == -1 ? -1 : head->file_offset + (off_t)head->buf_offset;
                diskDropQueue(F);
                dwrite_q *nq = (dwrite_q *)memAllocByType(MEM_DWRITE_Q);
                nq->file_offset = start;
                nq->buf = nbuf;
                nq->len = total;
                nq->buf_offset = 0;
                nq->next = nullptr;
                nq->free_func = xfreeRaw;
                fdd->write_q = fdd->write_q_tail = nq;
            }
        }
        // A lock for the rest; the unlock below gives back the one held for this write.
        if (fdd->wrt_handle_data)
            cbdataLock(fdd->wrt_handle_data);
        F->flags |= FDE_WRITE_DAEMON;
    }
    void *data = fdd->wrt_handle_data;
    // Null data counts as valid, so that a handler registered without data is still called.
    const int valid = data == nullptr || cbdataValid(data);
    if (data)
        cbdataUnlock(data);
    if (fdd->wrt_handle) {
        if (valid)
            fdd->wrt_handle(fd, status, len, data);
        return;
    }
    // Reached only when no handler is set, as the branch above returns even if the data was
    // invalid.
    if (F->flags & FDE_CLOSE_REQUEST)
        file_close(fd);
}

int diskWriteQueueEmpty(int fd)
{
    return fd_table[fd].disk.write_q == NULL;
}
