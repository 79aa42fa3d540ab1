/*
 * Keeps the table of configured cache directories and stands between the store and the code of
 * each directory type. Configuration lines fill Config.cacheSwap, with the types looked up in a
 * list that must be registered first; after that, most calls pick a CacheDir by index and go
 * through its function pointers, skipping optional ones left null. A new object goes through
 * storeCreate, which asks the chosen selection routine for a directory, while later I/O follows
 * the directory number held in the entry or the I/O state. Size totals, clean log rewrites,
 * statistics pages and the removal policy registry are handled here too.
 */
#include "store/store_dir.h"

#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "platform/os2port.h"
#include "store/store.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/time.h>

// Indexed by the log operation, so the order must match the SWAP_LOG_ values; storeDirSwapLog
// checks the range before it looks a name up.
const char *const swap_log_op_str[] = {"SWAP_LOG_NOP", "SWAP_LOG_ADD", "SWAP_LOG_DEL", "SWAP_LOG_MAX"};

// Grown by storeRegisterDirType, which keeps one zeroed record after the last type, so the list
// can be walked without storefs_count.
storefs_entry_t *storefs_list = nullptr;
static int storefs_count = 0;

// The largest max_objsize of the configured directories, or -1 while none sets a limit; worked out
// again after each cache_dir line.
int64_t storeMaxObjectSize = -1;
int n_disk_objects = 0;
StoreIoStats store_io_stats;
// Both selection routines share this signature: a directory index, or -1 when no directory takes
// the object. storeDirInitialize sets it from the configuration.
STDIRSELECT *storeDirSelectSwapDir = storeDirPickLeastLoad;

static int CBDATA_storeIOState = 0;
// Index of the last directory tried. It is advanced before use, so the search starts at the one
// after it.
static int round_robin_position = 0;
static int callbacks_start = 0;

static void storeIOStateFree(void *data);
static void storeDirComputeMaxObjectSize(void);
static storefs_entry_t *storeDirTypeFind(const char *type);
static void storeDirOptionReadOnlyParse(CacheDir *dir, const char *option, const char *value, int reconfiguring);
static void storeDirOptionReadOnlyDump(StoreEntry *e, const char *option, const CacheDir *dir);
static void storeDirOptionMaxSizeParse(CacheDir *dir, const char *option, const char *value, int reconfiguring);
static void storeDirOptionMaxSizeDump(StoreEntry *e, const char *option, const CacheDir *dir);

// Options that every directory type understands. The table ends at the null name, and
// parseCacheDirOptions searches it after the type's own table, so a type can override an entry by
// using the same name.
static const CacheDirOption common_cachedir_options[] = {
    {"read-only", storeDirOptionReadOnlyParse, storeDirOptionReadOnlyDump},
    {"max-size", storeDirOptionMaxSizeParse, storeDirOptionMaxSizeDump},
    {nullptr, nullptr, nullptr},
};

/* ------------------------------------------------------------ directories */

CacheDir *storeDirAt(int dirn)
{
    // An index out of range stops here rather than reaching past the array. The pointer returned
    // goes into swap->items, which parse_cache_directory may move when it grows, so it should not
    // be kept while new directories are still being added.
    velko_assert(0 <= dirn && dirn < Config.cacheSwap.n_configured);
    return &Config.cacheSwap.items[dirn];
}

const char *storeDirPath(int dirn)
{
    return storeDirAt(dirn)->path;
}

void storeDirInitialize(void)
{
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        CacheDir *dir = &Config.cacheSwap.items[i];
        if (dir->init)
            dir->init(dir);
    }
    // Only "round-robin", in any case, selects that routine; an unset or different name falls back
    // to least load without an error.
    const char *algorithm = Config.store_dir_select_algorithm;
    if (algorithm && strcasecmp(algorithm, "round-robin") == 0) {
        storeDirSelectSwapDir = storeDirPickRoundRobin;
        debug(47, 1)("Using Round Robin store dir selection\n");
    } else {
        storeDirSelectSwapDir = storeDirPickLeastLoad;
        debug(47, 1)("Using Least Load store dir selection\n");
    }
}

// Derives low_size and the overall maximum from each max_size, so it has to run again after a
// max_size changes.
void storeDirComputeSizes(void)
{
    long total = 0;
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        CacheDir *dir = &Config.cacheSwap.items[i];
        total += dir->max_size;
        // Widened to 64 bits so that the product cannot overflow where long has 32. With max_size
        // 1000000 KB and cache_swap_low 90, low_size becomes 900000 KB.
        dir->low_size = (long)(((int64_t)dir->max_size * Config.cache_swap_low) / 100);
    }
    store_swap_max_size = total;
}

// Counts a file at the disk space it takes, rounded up to whole blocks, and keeps the directory's
// total, the global total and the object count in step. Adding and removing an object must pass
// the same byte count, or the totals drift.
void storeDirAdjustSwapSize(CacheDir *dir, size_t bytes, int sign)
{
    // A block size of 0 would divide by nothing: count in the default blocks.
    const size_t blksize = dir->blksize > 0 ? (size_t)dir->blksize : 1024;
    // 5000 bytes in 4096-byte blocks make (5000 + 4095) / 4096 = 2 blocks, hence 8 KB on the next
    // line. Zero bytes take no block, but the object count still changes.
    const size_t blocks = (bytes + blksize - 1) / blksize;
    // The cast applies before the multiplication, so a sign of -1 works on a signed value and does
    // not wrap in size_t.
    const long k = (long)((blocks * blksize) >> 10) * sign;
    dir->cur_size += k;
    store_swap_size += k;
    if (sign > 0)
        n_disk_objects++;
    else if (sign < 0)
        n_disk_objects--;
}

void storeDirShrinkToCurrent(int dirn)
{
    velko_assert(0 <= dirn && dirn < Config.cacheSwap.n_configured);
    CacheDir *dir = &Config.cacheSwap.items[dirn];
    // A directory at or above its limit keeps that limit; this can lower max_size but not raise
    // it. low_size and store_swap_max_size are not touched here, as storeDirComputeSizes derives
    // them.
    if (dir->cur_size < dir->max_size) {
        debug(20, 0)("WARNING: Shrinking cache_dir #%d to %d KB\n", dirn, (int)dir->cur_size);
        dir->max_size = dir->cur_size;
    }
}

void storeDirSwapLog(const StoreEntry *e, int op)
{
    // These two checks come before the test for special objects, so even an entry that will not be
    // logged must have a public key and a file number.
    velko_assert(!EBIT_TEST(e->flags, KEY_PRIVATE));
    velko_assert(e->swap_filen >= 0);
    // Special objects are made anew at every start; they never reach the log.
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return;
    velko_assert(op > SWAP_LOG_NOP && op < SWAP_LOG_MAX);
    debug(20, 3)("storeDirSwapLog: %s %s %d %08X\n", swap_log_op_str[op],
                 storeKeyHex((const cache_key *)e->hash.key), (int)e->swap_dirn, (unsigned)e->swap_filen);
    // A directory without a log writer drops the record silently.
    CacheDir *dir = storeDirAt(e->swap_dirn);
    if (dir->log.write)
        dir->log.write(dir, e, op);
}

void storeDirReferenced(StoreEntry *e)
{
    if (e->swap_dirn < 0 || e->swap_dirn >= Config.cacheSwap.n_configured)
        return;
    CacheDir *dir = &Config.cacheSwap.items[e->swap_dirn];
    if (dir->refobj)
        dir->refobj(dir, e);
}

void storeDirDereferenced(StoreEntry *e)
{
    // Unlike storeDirReferenced, this also wants a file number: an entry given a directory but no
    // file is not reported as dereferenced.
    if (e->swap_filen < 0 || e->swap_dirn < 0 || e->swap_dirn >= Config.cacheSwap.n_configured)
        return;
    CacheDir *dir = &Config.cacheSwap.items[e->swap_dirn];
    if (dir->unrefobj)
        dir->unrefobj(dir, e);
}

void storeDirRunCallbacks(void)
{
    const int n = Config.cacheSwap.n_configured;
    if (n == 0)
        return;
    int work;
    do {
        // Adds up what the callbacks report over one pass. Passes repeat until a whole one reports
        // nothing, so completions that appear while others are handled are picked up in the same
        // call. A callback that kept returning a positive count would hold the loop here.
        work = 0;
        for (int j = 0; j < n; j++) {
            if (callbacks_start >= n)
                callbacks_start = 0;
            CacheDir *dir = &Config.cacheSwap.items[callbacks_start++];
            if (dir->callback)
                work += dir->callback(dir);
        }
    } while (work > 0);
    callbacks_start++;
}

void storeDirSyncAll(void)
{
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        CacheDir *dir = &Config.cacheSwap.items[i];
        if (dir->sync)
            dir->sync(dir);
    }
}

void storeDirCloseAllLogs(void)
{
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        CacheDir *dir = &Config.cacheSwap.items[i];
        if (dir->log.close)
            dir->log.close(dir);
    }
}

void storeDirOpenAllLogs(void)
{
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        CacheDir *dir = &Config.cacheSwap.items[i];
        if (dir->log.open)
            dir->log.open(dir);
    }
}

void storeDirMaintainAll(void)
{
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        CacheDir *dir = &Config.cacheSwap.items[i];
        if (dir->maintainfs)
            dir->maintainfs(dir);
    }
}

void storeDirCreateAll(void)
{
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        CacheDir *dir = &Config.cacheSwap.items[i];
        if (dir->newfs)
            dir->newfs(dir);
    }
    // This call does not return: once every directory type has built its structure, the process
    // ends with a success status.
    exit(0);
}

// Block counts to KB without overflowing for small or large blocks.
static long long storeDirBlocksToKB(long long blocks, long long bsize)
{
    if (bsize <= 0)
        return 0;
    // Small blocks divide and large ones multiply, so blocks * bsize is not formed in bytes. 2000
    // blocks of 512 bytes give 2000 / 2 = 1000 KB; 2000 blocks of 4096 give 4 * 2000 = 8000 KB.
    if (bsize < 1024)
        return blocks / (1024 / bsize);
    return bsize / 1024 * blocks;
}

// Returns 0 with all four results set, or 1 with none of them touched, so a caller must look at
// the result before using the values.
int storeDirFsUsage(const char *path, long long *totalKB, long long *freeKB, long long *totalInodes,
                    long long *freeInodes)
{
    struct os2_statfs sfs;
    if (os2StatFs(path, &sfs) != 0) {
        debug(50, 1)("%s: %s\n", path, strerror(errno));
        return 1;
    }
    *totalKB = storeDirBlocksToKB(sfs.f_blocks, sfs.f_bsize);
    *freeKB = storeDirBlocksToKB(sfs.f_bfree, sfs.f_bsize);
    *totalInodes = sfs.f_files;
    *freeInodes = sfs.f_ffree;
    return 0;
}

// Sets *blksize in every case, so a caller may go on after a failure. An unreadable file system,
// or one reporting less than 512 bytes, counts as 2048; a size too big for an int is cut to
// INT32_MAX.
int storeDirFsBlockSize(const char *path, int *blksize)
{
    struct os2_statfs sfs;
    if (os2StatFs(path, &sfs) != 0) {
        debug(50, 1)("%s: %s\n", path, strerror(errno));
        *blksize = 2048;
        return 1;
    }
    *blksize = sfs.f_bsize > INT32_MAX ? INT32_MAX : (int)sfs.f_bsize;
    if (*blksize < 512)
        *blksize = 2048;
    return 0;
}

/* ------------------------------------------------------------ selection */

int storeDirAcceptsSize(int dirn, int64_t size)
{
    const CacheDir *dir = storeDirAt(dirn);
    // -1 means no limit, so such a directory takes an object of unknown length as well. One with a
    // limit refuses a length of -1, because it cannot tell whether the object will fit.
    if (dir->max_objsize == -1)
        return 1;
    if (size == -1)
        return 0;
    // The limit itself is excluded: with max-size=1000 an object of 999 bytes is accepted and one
    // of 1000 is not.
    return dir->max_objsize > size;
}

// Gives -1 both for an entry without a memory object and for one whose length is not yet known;
// callers pass that on to storeDirAcceptsSize.
static int64_t storeDirObjectLength(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    return mem && mem->object_sz >= 0 ? (int64_t)mem->object_sz : -1;
}

// Picks the usable directory with the lowest load and marks it as selected. Directories that are
// read-only, over their size, too small for the object or reporting a load outside 0 to 1000 are
// passed over; if none remains the result is -1.
int storeDirPickLeastLoad(const StoreEntry *e)
{
    int64_t objsize = storeDirObjectLength(e);
    // The swap header is stored along with the object, so it counts toward the limit. A known
    // length implies that mem_obj exists, which makes the access valid; an unknown length must
    // stay -1 to be recognised.
    if (objsize != -1)
        objsize += e->mem_obj->swap_hdr_sz;
    // Above any accepted load, so the first usable directory is taken outright and the comparison
    // for equal loads runs only once there is an earlier pick.
    int least_load = INT32_MAX;
    int64_t best_max_objsize = -1;
    long most_free = 0;
    int dirn = -1;
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        CacheDir *sd = &Config.cacheSwap.items[i];
        // Cleared before any of the checks can skip the directory, so that a mark from an earlier
        // call does not survive and at most one directory is marked at the end.
        sd->flags.selected = 0;
        // A directory type without checkobj counts as idle, with load 0, and so beats any that
        // reports a positive load.
        int load = sd->checkobj ? sd->checkobj(sd, e) : 0;
        if (load < 0 || load > 1000)
            continue;
        if (!storeDirAcceptsSize(i, objsize))
            continue;
        if (sd->flags.read_only)
            continue;
        if (sd->cur_size > sd->max_size)
            continue;
        if (load > least_load)
            continue;
        const long free_space = sd->max_size - sd->cur_size;
        if (load == least_load) {
            // Equal load: the tighter size limit wins, then the emptier
            // directory; a full tie keeps the earlier one.
            const int64_t m = sd->max_objsize;
            if (best_max_objsize != -1 && (m == -1 || m > best_max_objsize))
                continue;
            const bool tighter = m != -1 && (best_max_objsize == -1 || m < best_max_objsize);
            if (free_space < most_free || (!tighter && free_space == most_free))
                continue;
        }
        // The three values describe the current pick and must change together, as the next
        // directory with an equal load is compared against all of them.
        least_load = load;
        best_max_objsize = sd->max_objsize;
        most_free = free_space;
        dirn = i;
    }
    if (dirn >= 0)
        Config.cacheSwap.items[dirn].flags.selected = 1;
    return dirn;
}

// Takes the first directory after the last one tried that can hold the object. The load only says
// whether a directory is usable; it is not compared with the others.
int storeDirPickRoundRobin(const StoreEntry *e)
{
    const int64_t objsize = storeDirObjectLength(e);
    const int n = Config.cacheSwap.n_configured;
    // Makes one step more than there are directories, coming back to the first one tried. With
    // three directories and the position at 1, the order is 2, 0, 1, 2.
    for (int i = 0; i <= n; i++) {
        if (++round_robin_position >= n)
            round_robin_position = 0;
        CacheDir *sd = &Config.cacheSwap.items[round_robin_position];
        if (sd->flags.read_only)
            continue;
        if (sd->cur_size > sd->max_size)
            continue;
        if (!storeDirAcceptsSize(round_robin_position, objsize))
            continue;
        int load = sd->checkobj ? sd->checkobj(sd, e) : 0;
        if (load < 0 || load > 1000)
            continue;
        return round_robin_position;
    }
    return -1;
}

/* ------------------------------------------------------------ clean logs */

int storeDirWriteCleanLogs(int reopen)
{
    // While directories are still rebuilding, nothing is written or reopened, and the result is 0,
    // the same as for a rewrite that found no entries.
    if (store_dirs_rebuilding) {
        debug(20, 1)("Not currently OK to rewrite swap log.\n");
        debug(20, 1)("storeDirWriteCleanLogs: Operation aborted.\n");
        return 0;
    }
    debug(20, 1)("storeDirWriteCleanLogs: Starting...\n");
    struct timeval start;
    gettimeofday(&start, nullptr);
    const int n = Config.cacheSwap.n_configured;
    for (int dirn = 0; dirn < n; dirn++) {
        CacheDir *sd = &Config.cacheSwap.items[dirn];
        // A failed start is only logged. What keeps a directory out of the loop below is a null
        // clean.write, not the result of this call.
        if (sd->log.clean.start && sd->log.clean.start(sd) < 0)
            debug(20, 1)("log.clean.start() failed for dir #%d\n", sd->index);
    }
    int written = 0;
    int notdone;
    do {
        notdone = 0;
        for (int dirn = 0; dirn < n; dirn++) {
            CacheDir *sd = &Config.cacheSwap.items[dirn];
            if (sd->log.clean.write == nullptr)
                continue;
            // Each round takes one entry from each directory, so the logs are written side by
            // side. A directory that has run out is asked again in later rounds and must keep
            // returning null.
            const StoreEntry *e = sd->log.clean.nextentry(sd);
            if (!e)
                continue;
            // Set before the filters, because an entry that is skipped still shows that the walk
            // is not over. Set after them, a round in which every entry was skipped would end the
            // rewrite early and lose the rest.
            notdone = 1;
            if (e->swap_filen < 0)
                continue;
            // An entry still being written has no complete file to come back to after a restart,
            // so it stays out of the log.
            if (e->swap_status != SWAPOUT_DONE)
                continue;
            if (e->swap_file_sz <= 0)
                continue;
            if (EBIT_TEST(e->flags, RELEASE_REQUEST))
                continue;
            if (EBIT_TEST(e->flags, KEY_PRIVATE))
                continue;
            if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
                continue;
            sd->log.clean.write(sd, e);
            // The low 16 bits are zero once in 65536 entries, which spaces out the progress
            // message.
            if ((++written & 0xFFFF) == 0)
                debug(20, 1)("  %7d entries written so far.\n", written);
        }
    } while (notdone);
    // Every clean log is finished before the normal logs are opened again, so that new records
    // follow a completed file.
    for (int dirn = 0; dirn < n; dirn++) {
        CacheDir *sd = &Config.cacheSwap.items[dirn];
        if (sd->log.clean.done)
            sd->log.clean.done(sd);
    }
    if (reopen)
        storeDirOpenAllLogs();
    struct timeval stop;
    gettimeofday(&stop, nullptr);
    double dt = timevalDiffSeconds(&start, &stop);
    debug(20, 1)("  Finished.  Wrote %d entries.\n", written);
    // A run too short for the clock to measure divides by 1 instead of 0, so the rate printed is
    // then just the count.
    debug(20, 1)("  Took %3.1f seconds (%6.1f entries/sec).\n", dt, (double)written / (dt > 0.0 ? dt : 1.0));
    return written;
}

/* ------------------------------------------------------------ pages */

void storeDirStatsPage(StoreEntry *sentry)
{
    storeAppendFormat(sentry, "Store Directory Statistics:\n");
    storeAppendFormat(sentry, "Store Entries          : %d\n", memInUse(MEM_STOREENTRY));
    storeAppendFormat(sentry, "Maximum Swap Size      : %8ld KB\n", store_swap_max_size);
    storeAppendFormat(sentry, "Current Store Swap Size: %8d KB\n", (int)store_swap_size);
    storeAppendFormat(sentry, "Current Capacity       : %d%% used, %d%% free\n",
                      percentRounded((double)store_swap_size, (double)store_swap_max_size),
                      percentRounded((double)(store_swap_max_size - store_swap_size), (double)store_swap_max_size));
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        CacheDir *sd = &Config.cacheSwap.items[i];
        storeAppendFormat(sentry, "\n");
        storeAppendFormat(sentry, "Store Directory #%d (%s): %s\n", i, sd->type, sd->path);
        storeAppendFormat(sentry, "FS Block Size %d Bytes\n", sd->blksize);
        if (sd->statfs)
            sd->statfs(sd, sentry);
        if (sd->repl) {
            storeAppendFormat(sentry, "Removal policy: %s\n", sd->repl->_type);
            if (sd->repl->Stats)
                sd->repl->Stats(sd->repl, sentry);
        }
    }
}

void storeIoStatsPage(StoreEntry *sentry)
{
    storeAppendFormat(sentry, "Store IO Interface Stats\n");
    storeAppendFormat(sentry, "create.calls %d\n", store_io_stats.create.calls);
    storeAppendFormat(sentry, "create.select_fail %d\n", store_io_stats.create.select_fail);
    storeAppendFormat(sentry, "create.create_fail %d\n", store_io_stats.create.create_fail);
    storeAppendFormat(sentry, "create.success %d\n", store_io_stats.create.success);
}

/* ------------------------------------------------------------ store I/O */

static void storeIOStateFree(void *data)
{
    // Runs as the destructor registered with cbdata: it releases only the directory type's private
    // part, through the function given to storeIOStateNew. The record itself belongs to cbdata.
    storeIOState *sio = (storeIOState *)data;
    if (sio->fsstate && sio->fsstate_free)
        sio->fsstate_free(sio->fsstate);
    sio->fsstate = nullptr;
}

storeIOState *storeIOStateNew(FREE *free_fsstate)
{
    // Registration is repeated on each call with the id from the last one, so no separate set-up
    // has to run before the first I/O state is made.
    CBDATA_storeIOState =
        cbdataRegisterType(CBDATA_storeIOState, "storeIOState", sizeof(storeIOState), storeIOStateFree);
    storeIOState *sio = (storeIOState *)cbdataAllocate(CBDATA_storeIOState);
    sio->fsstate_free = free_fsstate;
    // The -1 values mean not assigned yet. The directory type has to fill in swap_dirn before the
    // state reaches storeIoRead, storeIoWrite or storeIoClose, since storeDirAt asserts on -1.
    sio->swap_dirn = -1;
    sio->swap_filen = -1;
    sio->fd = -1;
    return sio;
}

// Returns null in two cases that only the counters tell apart: no directory would take the object
// (select_fail), or the chosen one could not create it (create_fail). Each call adds to calls and
// to exactly one of the three outcomes.
storeIOState *storeCreate(StoreEntry *e, STFNCB *file_callback, STIOCB *close_callback, void *callback_data)
{
    store_io_stats.create.calls++;
    MemObject *mem = e->mem_obj;
    // Used for the debug line only; the selection routine works out the length for itself.
    int64_t objsize = mem && mem->object_sz >= 0 ? (int64_t)mem->object_sz + mem->swap_hdr_sz : -1;
    int dirn = storeDirSelectSwapDir(e);
    if (dirn == -1) {
        debug(20, 2)("storeCreate: no valid swapdirs for this object\n");
        store_io_stats.create.select_fail++;
        return nullptr;
    }
    debug(20, 2)("storeCreate: Selected dir '%d' for obj size '%" PRId64 "'\n", dirn, objsize);
    CacheDir *sd = storeDirAt(dirn);
    storeIOState *sio = sd->obj.create(sd, e, file_callback, close_callback, callback_data);
    if (sio == nullptr)
        store_io_stats.create.create_fail++;
    else
        store_io_stats.create.success++;
    return sio;
}

// The entry must already have a valid directory number, as storeDirAt asserts on -1.
storeIOState *storeIoOpen(StoreEntry *e, STFNCB *file_callback, STIOCB *close_callback, void *callback_data)
{
    CacheDir *sd = storeDirAt(e->swap_dirn);
    return sd->obj.open(sd, e, file_callback, close_callback, callback_data);
}

void storeIoClose(storeIOState *sio)
{
    if (sio->flags.closing)
        return;
    // Set before the directory's close runs, so a second close, even one made from inside that
    // call, returns at once and the file is closed a single time.
    sio->flags.closing = 1;
    CacheDir *sd = storeDirAt(sio->swap_dirn);
    sd->obj.close(sd, sio);
}

void storeIoRead(storeIOState *sio, char *buf, size_t size, off_t offset, STRCB *callback, void *callback_data)
{
    CacheDir *sd = storeDirAt(sio->swap_dirn);
    sd->obj.read(sd, sio, buf, size, offset, callback, callback_data);
}

// free_func travels with buf to the directory type; nothing is freed here, whatever the outcome of
// the write.
void storeIoWrite(storeIOState *sio, char *buf, size_t size, off_t offset, FREE *free_func)
{
    CacheDir *sd = storeDirAt(sio->swap_dirn);
    sd->obj.write(sd, sio, buf, size, offset, free_func);
}

void storeIoUnlink(StoreEntry *e)
{
    CacheDir *sd = storeDirAt(e->swap_dirn);
    sd->obj.unlink(sd, e);
}

off_t storeOffset(const storeIOState *sio)
{
    return sio->offset;
}

/* ------------------------------------------------------------ directory types */

void storeRegisterDirType(const char *type, STSETUP *setup)
{
    // A type may be registered only once. The name is kept as a pointer, so the string must
    // outlive the list.
    for (int i = 0; i < storefs_count; i++)
        velko_assert(strcmp(storefs_list[i].typestr, type) != 0);
    // Room for the new record and the zeroed one that ends the list; the memset below clears both.
    // The array may move, so pointers from storeDirTypeFind do not hold across another
    // registration.
    storefs_list = (storefs_entry_t *)xrealloc(storefs_list, (size_t)(storefs_count + 2) * sizeof(storefs_entry_t));
    storefs_entry_t *entry = &storefs_list[storefs_count++];
    memset(entry, 0, 2 * sizeof(*entry));
    entry->typestr = type;
    setup(entry);
}

static storefs_entry_t *storeDirTypeFind(const char *type)
{
    for (int i = 0; i < storefs_count; i++) {
        if (strcasecmp(storefs_list[i].typestr, type) == 0)
            return &storefs_list[i];
    }
    return nullptr;
}

/* ------------------------------------------------------------ cache_dir lines */

static void storeDirOptionReadOnlyParse(CacheDir *dir, const char *option, const char *value, int reconfiguring)
{
    (void)option;
    (void)reconfiguring;
    // The bare word switches the option on. With a number only the lowest bit counts, so 1 is on
    // and both 0 and 2 are off.
    int read_only = 1;
    if (value) {
        char *end = nullptr;
        long v = strtol(value, &end, 10);
        if (end == value)
            configLineBungled();
        read_only = (int)(v & 1);
    }
    dir->flags.read_only = read_only ? 1 : 0;
}

static void storeDirOptionReadOnlyDump(StoreEntry *e, const char *option, const CacheDir *dir)
{
    if (dir->flags.read_only)
        configDumpPrintf(e, " %s", option);
}

static void storeDirOptionMaxSizeParse(CacheDir *dir, const char *option, const char *value, int reconfiguring)
{
    (void)option;
    (void)reconfiguring;  // the change is logged once the whole line is read
    // Unlike read-only, this option has no meaning without a value, and strtoll must not be given
    // a null pointer.
    if (!value)
        configLineBungled();
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
    // make a good number look bad.
    errno = 0;
    long long size = strtoll(value, &end, 10);
    if (end == value || errno == ERANGE)
        configLineBungled();
    dir->max_objsize = size;
}

static void storeDirOptionMaxSizeDump(StoreEntry *e, const char *option, const CacheDir *dir)
{
    // Left out when there is no limit, which is also what parsing assumes for a missing option, so
    // a dumped line reads back to the same setting.
    if (dir->max_objsize != -1)
        configDumpPrintf(e, " %s=%" PRId64, option, dir->max_objsize);
}

// Continues the strtok scan that parse_cache_directory began, so it must be called after the type,
// the path and any fixed arguments have been taken, with no other strtok scan in between.
void parseCacheDirOptions(CacheDir *dir, const CacheDirOption *options, int reconfiguring)
{
    // The old values are saved before the reset, as the messages at the end compare them with the
    // result of the whole line and report only real changes.
    const int old_read_only = dir->flags.read_only;
    const int64_t old_max_objsize = dir->max_objsize;
    // The line describes the directory whole: an option left out is off.
    dir->flags.read_only = 0;
    dir->max_objsize = -1;
    char *token;
    while ((token = strtok(nullptr, w_space)) != nullptr) {
        char *value = strchr(token, '=');
        // Cuts the token in two, leaving the name in token: "max-size=1000" becomes "max-size" and
        // "1000". Without an equals sign value stays null, which is how an option tells a bare
        // word from an empty value.
        if (value)
            *value++ = '\0';
        const CacheDirOption *found = nullptr;
        for (const CacheDirOption *o = options; o && o->name && !found; o++)
            if (strcmp(o->name, token) == 0)
                found = o;
        for (const CacheDirOption *o = common_cachedir_options; o->name && !found; o++)
            if (strcmp(o->name, token) == 0)
                found = o;
        // The call below relies on configLineBungled not returning, since found is null here.
        if (!found)
            configLineBungled();
        found->parse(dir, token, value, reconfiguring);
    }
    if (reconfiguring && old_read_only != dir->flags.read_only)
        debug(3, 1)("Cache dir '%s' now %s\n", dir->path, dir->flags.read_only ? "Read-Only" : "Read-Write");
    if (reconfiguring && old_max_objsize != dir->max_objsize)
        debug(3, 1)("Cache dir '%s' max object size now %ld\n", dir->path, (long)dir->max_objsize);
}

// The table may be null for a type with no options of its own, and an option without a dump
// function is left out of the output.
void dumpCacheDirOptions(StoreEntry *e, const CacheDirOption *options, const CacheDir *dir)
{
    for (const CacheDirOption *o = options; o && o->name; o++)
        if (o->dump)
            o->dump(e, o->name, dir);
}

static void storeDirComputeMaxObjectSize(void)
{
    storeMaxObjectSize = -1;
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        const CacheDir *dir = &Config.cacheSwap.items[i];
        if (dir->max_objsize > storeMaxObjectSize)
            storeMaxObjectSize = dir->max_objsize;
    }
}

void parse_cache_directory(CacheSwapConfig *swap)
{
    char *type = strtok(nullptr, w_space);
    if (!type)
        configLineBungled();
    char *path = strtok(nullptr, w_space);
    if (!path)
        configLineBungled();
    // A path seen before updates its directory in place, so the index and the sizes counted so far
    // stay valid. The directory keeps the type it was created with; the one on this line is not
    // used.
    for (int i = 0; i < swap->n_configured; i++) {
        CacheDir *dir = &swap->items[i];
        if (strcasecmp(path, dir->path) != 0)
            continue;
        storefs_entry_t *fs = storeDirTypeFind(dir->type);
        velko_assert(fs != nullptr);
        fs->reconfigurefunc(dir, i, path);
        storeDirComputeMaxObjectSize();
        return;
    }
    storefs_entry_t *fs = storeDirTypeFind(type);
    if (!fs)
        fatalErrorFormat("Unknown cache_dir type '%s'\n", type);
    if (reconfiguring) {
        // A directory must be checked and indexed at start-up before objects
        // can go there; a running proxy cannot take one in.
        debug(3, 0)("WARNING: cache_dir '%s' is new: it is used after the next restart\n", path);
        return;
    }
    if (swap->n_configured >= MAX_CACHE_DIRS)
        fatalErrorFormat("Too many cache_dir lines: at most %d directories", MAX_CACHE_DIRS);
    // Capacity goes 4, 8, 16 and so on. Growing may move every CacheDir, which is why it happens
    // only in the initial read: a reconfiguration has already returned above.
    if (swap->n_configured == swap->capacity) {
        int capacity = swap->capacity ? swap->capacity * 2 : 4;
        swap->items = (CacheDir *)xrealloc(swap->items, (size_t)capacity * sizeof(CacheDir));
        memset(swap->items + swap->capacity, 0, (size_t)(capacity - swap->capacity) * sizeof(CacheDir));
        swap->capacity = capacity;
    }
    CacheDir *dir = &swap->items[swap->n_configured];
    memset(dir, 0, sizeof(*dir));
    dir->type = xstrdup(fs->typestr);
    // Defaults come before parsefunc so that the line can override them; left at the zero from
    // memset, max_objsize would be a limit that refuses every object.
    dir->max_objsize = -1;
    dir->blksize = 1024;
    // This must set dir->path, which later lines compare against and free_cache_directory frees.
    // The count goes up only afterwards, so storeDirAt does not accept the new index while
    // parsefunc runs.
    fs->parsefunc(dir, swap->n_configured, path);
    swap->n_configured++;
    storeDirComputeMaxObjectSize();
}

void dump_cache_directory(StoreEntry *entry, const char *name, const CacheSwapConfig &swap)
{
    for (int i = 0; i < swap.n_configured; i++) {
        CacheDir *dir = &swap.items[i];
        configDumpPrintf(entry, "%s %s %s", name, dir->type, dir->path);
        // Type-specific arguments come before the common options, the order in which the line is
        // read.
        if (dir->dump)
            dir->dump(entry, dir);
        dumpCacheDirOptions(entry, common_cachedir_options, dir);
        configDumpPrintf(entry, "\n");
    }
}

void free_cache_directory(CacheSwapConfig *swap)
{
    // The directories are in use: a re-read updates them in place.
    if (reconfiguring)
        return;
    for (int i = 0; i < swap->n_configured; i++) {
        CacheDir *dir = &swap->items[i];
        // The type's own cleanup goes first, while path and type can still be read.
        if (dir->freefs)
            dir->freefs(dir);
        xfree(dir->path);
        xfree(dir->type);
    }
    xfree(swap->items);
    // Back to the empty state: check_null_cache_directory tests this pointer, and the next parse
    // allocates afresh from capacity 0.
    swap->items = nullptr;
    swap->capacity = 0;
    swap->n_configured = 0;
    storeMaxObjectSize = -1;
}

int check_null_cache_directory(const CacheSwapConfig &swap)
{
    return swap.items == nullptr;
}

/* ------------------------------------------------------------ replacement policies */

namespace {
struct storerepl_entry_t {
    const char *typestr;
    REMOVALPOLICYCREATE *create;
};
}  // namespace

static storerepl_entry_t *storerepl_list = nullptr;
static int storerepl_count = 0;

void storeRegisterPolicy(const char *type, REMOVALPOLICYCREATE *create)
{
    for (int i = 0; i < storerepl_count; i++)
        velko_assert(strcmp(storerepl_list[i].typestr, type) != 0);
    // One slot more than needed, for the null record written below. Both strings and functions are
    // kept as pointers, so the name must stay valid.
    storerepl_list =
        (storerepl_entry_t *)xrealloc(storerepl_list, (size_t)(storerepl_count + 2) * sizeof(storerepl_entry_t));
    storerepl_list[storerepl_count].typestr = type;
    storerepl_list[storerepl_count].create = create;
    storerepl_count++;
    storerepl_list[storerepl_count].typestr = nullptr;
    storerepl_list[storerepl_count].create = nullptr;
}

// Has to run before the first removalPolicyCreate, as even the default "lru" is found through this
// list. A second call would fail the duplicate check in storeRegisterPolicy.
void replPolicySetup(void)
{
    storeRegisterPolicy("lru", createRemovalPolicy_lru);
    storeRegisterPolicy("heap", createRemovalPolicy_heap);
}

// Null settings or a missing type mean "lru", and null settings also pass null arguments. The
// match is case-sensitive, and an unknown name ends the process, so callers do not get null from
// the lookup failing.
RemovalPolicy *removalPolicyCreate(const RemovalPolicyConfig *settings)
{
    const char *type = settings && settings->type ? settings->type : "lru";
    for (int i = 0; i < storerepl_count; i++) {
        if (strcmp(storerepl_list[i].typestr, type) == 0)
            return storerepl_list[i].create(settings ? settings->args : nullptr);
    }
    debug(20, 1)("ERROR: Unknown policy %s\n", type);
    debug(20, 1)("ERROR: Be sure to have set cache_replacement_policy\n");
    debug(20, 1)("ERROR:   and memory_replacement_policy in velko.conf!\n");
    fatalErrorFormat("ERROR: Unknown policy %s\n", type);
}

// Called by all three constructors below, so whichever is used first finds its cbdata type set up.
static void removalPolicyInitTypes(void)
{
    cbdataSetupType(CBDATA_RemovalPolicy, "RemovalPolicy", sizeof(RemovalPolicy), nullptr);
    cbdataSetupType(CBDATA_RemovalPolicyWalker, "RemovalPolicyWalker", sizeof(RemovalPolicyWalker), nullptr);
    cbdataSetupType(CBDATA_RemovalPurgeWalker, "RemovalPurgeWalker", sizeof(RemovalPurgeWalker), nullptr);
}

RemovalPolicy *removalPolicyNew(const char *type)
{
    removalPolicyInitTypes();
    RemovalPolicy *policy = (RemovalPolicy *)cbdataAllocate(CBDATA_RemovalPolicy);
    // Kept as a pointer, not copied; removalPolicyWalkEnd and the statistics page read it later.
    policy->_type = type;
    return policy;
}

RemovalPolicyWalker *removalPolicyWalkerNew(RemovalPolicy *policy)
{
    removalPolicyInitTypes();
    RemovalPolicyWalker *walker = (RemovalPolicyWalker *)cbdataAllocate(CBDATA_RemovalPolicyWalker);
    walker->_policy = policy;
    return walker;
}

RemovalPurgeWalker *removalPurgeWalkerNew(RemovalPolicy *policy, int max_scan)
{
    removalPolicyInitTypes();
    RemovalPurgeWalker *walker = (RemovalPurgeWalker *)cbdataAllocate(CBDATA_RemovalPurgeWalker);
    walker->_policy = policy;
    walker->max_scan = max_scan;
    return walker;
}

// An entry can sit in two policies at once, through its own node and through that of its memory
// object. The address of the node shows which one is meant; a node belonging to neither is fatal.
int removalPolicyNodeType(const StoreEntry *e, const RemovalPolicyNode *node)
{
    if (node == &e->repl)
        return REMOVAL_NODE_STORE_ENTRY;
    if (e->mem_obj && node == &e->mem_obj->repl)
        return REMOVAL_NODE_MEM_OBJECT;
    fatalError("Heap Replacement: Unknown StoreEntry node type");
}

// The reverse of removalPolicyNodeType. It returns null for an unknown type, or for the memory
// node of an entry whose memory object is gone, so callers have to check.
RemovalPolicyNode *removalPolicyNodeOf(StoreEntry *e, int type)
{
    if (type == REMOVAL_NODE_STORE_ENTRY)
        return &e->repl;
    if (type == REMOVAL_NODE_MEM_OBJECT && e->mem_obj)
        return &e->mem_obj->repl;
    return nullptr;
}

// Ends one walk: the type must match the policy's and a walk must be open, then the count drops
// and both the private data and the walker are freed. Neither pointer may be used afterwards.
void removalPolicyWalkEnd(RemovalPolicy *policy, const char *type, int *nwalkers, void *walker_data, void *walker)
{
    velko_assert(strcmp(policy->_type, type) == 0);
    velko_assert(*nwalkers > 0);
    (*nwalkers)--;
    xfree(walker_data);
    cbdataFree(walker);
}

// Takes the entry's own node, not its memory object's, out of the directory's policy. It relies on
// swap_dirn, so it must run before that field is reset; with -1 it does nothing.
void storeDirReplRemove(StoreEntry *e)
{
    if (e->swap_dirn < 0 || e->swap_dirn >= Config.cacheSwap.n_configured)
        return;
    CacheDir *dir = &Config.cacheSwap.items[e->swap_dirn];
    if (dir->repl && dir->repl->Remove)
        dir->repl->Remove(dir->repl, e, &e->repl);
}
