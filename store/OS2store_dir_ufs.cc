/*
 * Keeps cached objects in a two-level tree of hex-named directories, where a file's place follows
 * from its number alone. Parsing a cache_dir line hooks these functions into the CacheDir;
 * starting it checks the tree, opens the swap log and queues a rebuild. The rebuild works in
 * slices from the old log or, when that is empty, from the files, entering what it finds in the
 * file map, hash table and removal policy while a new log is written. Timed work later evicts
 * objects and empties files the map does not know. The map and log descriptor live in ufsinfo_t.
 */
#include "store/OS2store_dir_ufs.h"

#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/disk.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/stat.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "platform/velko_build.h"
#include "store/store.h"
#include "store/store_rebuild.h"
#include "core/event.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Buffers of the tree creation and of stray-file cleaning are the build's
// path buffers.
#define UFS_TREE_PATH_BUF VELKO_PATH_LEN
#define UFS_CLEAN_PATH_BUF (VELKO_PATH_LEN + 1)
// The swap log's name holds at most this much of the directory's path.
#define UFS_LOG_PATH_MAX 191
// A name made from cache_swap_log holds at most this much, then the suffix.
#define UFS_LOG_NAME_MAX 192
// Large enough for the longest default name with a suffix: 191 for the path, 11 for "/swap.state"
// and 11 for ".last-clean" make 213 characters and the null.
#define UFS_LOG_NAME_BUF 256
// The clean log goes out in blocks of this size at most.
#define UFS_CLEAN_BUF_SZ 16384

// Counts the directories whose live log is open: storeUfsDirOpenLiveLog raises it and
// storeUfsDirCloseSwapLog lowers it. It is also the length of ufs_dir_index.
int n_ufs_dirs = 0;
// Built on demand for the stray-file cleaning and dropped when the last log closes, so that a
// changed configuration gets a new one. The CacheDir pointers in it are borrowed from Config.
CacheDir **ufs_dir_index = nullptr;
// Keeps the start of a second directory from adding another cleaning event; the one event serves
// the ufs directories in turn and requeues itself.
static int ufs_clean_event_queued = 0;

static int ufs_initialised = 0;
static MemPool *ufs_state_pool = nullptr;

static void storeUfsDirParse(CacheDir *dir, int index, char *path);
static void storeUfsDirReconfigure(CacheDir *dir, int index, char *path);
static void storeUfsDirDone(void);
static void storeUfsDirStart(CacheDir *dir);
static void storeUfsDirMakeDirs(CacheDir *dir);
static void storeUfsDirDumpLine(StoreEntry *e, CacheDir *dir);
static void storeUfsDirDispose(CacheDir *dir);
static int storeUfsCleanupDoubleCheck(CacheDir *dir, StoreEntry *e);
static void storeUfsDirStatsPage(CacheDir *dir, StoreEntry *sentry);
static int storeUfsDirLoad(CacheDir *dir, const StoreEntry *e);
static void storeUfsDirRefObj(CacheDir *dir, StoreEntry *e);
static void storeUfsDirUnrefObj(CacheDir *dir, StoreEntry *e);
static int storeUfsDirVerifyCacheDirs(const CacheDir *dir);
static int storeUfsDirEnsureDirectory(const char *path, int should_exist);
static void storeUfsDirReadSizes(CacheDir *dir, const char *who, int *size, int *l1, int *l2);
static void storeUfsDirOpenSwapLog(CacheDir *dir);
static void storeUfsDirCloseSwapLog(CacheDir *dir);
static void storeUfsDirSwapLogWrite(const CacheDir *dir, const StoreEntry *e, int op);
static int storeDirWriteCleanStart(CacheDir *dir);
static const StoreEntry *storeUfsDirCleanLogNextEntry(CacheDir *dir);
static void storeUfsDirCleanLogDone(CacheDir *dir);
static void storeUfsDirMaintain(CacheDir *dir);
static void storeUfsDirRebuildBegin(CacheDir *dir);
static void storeUfsDirCheckNames(const char *path, int l1, int l2);

// The type has no options of its own.
static const CacheDirOption ufs_options[] = {
    {nullptr, nullptr, nullptr},
};

/* ------------------------------------------------------------ registration */

void storeUfsDirSetup(storefs_entry_t *storefs)
{
    // A second registration without storeUfsDirDone in between would lose the pool already made.
    velko_assert(!ufs_initialised);
    storefs->parsefunc = storeUfsDirParse;
    storefs->reconfigurefunc = storeUfsDirReconfigure;
    storefs->donefunc = storeUfsDirDone;
    ufs_state_pool = memPoolCreate("UFS IO State data", sizeof(UfsIoState));
    ufs_initialised = 1;
}

// Clears the pool pointer as well, which storeUfsIoStateFree tests, so a state handed back after
// this point is ignored.
static void storeUfsDirDone(void)
{
    memPoolDestroy(ufs_state_pool);
    ufs_state_pool = nullptr;
    ufs_initialised = 0;
}

/* ------------------------------------------------------------ cache_dir lines */

static void storeUfsDirReadSizes(CacheDir *dir, const char *who, int *size, int *l1, int *l2)
{
    (void)dir;
    // The values are taken from the config line in the order size, level 1, level 2, and the
    // caller's name goes into the message so that the fatal error tells parsing from
    // reconfiguring.
    char message[128];
    *size = configNextInteger();
    // The size in KB must fit a signed 32-bit number.
    if (*size <= 0 || (int64_t)*size * 1024 > INT32_MAX) {
        snprintf(message, sizeof(message), "%s: invalid size value", who);
        fatalError(message);
    }
    *l1 = configNextInteger();
    // Zero must be refused because both level counts are used as divisors when a file number is
    // turned into a path.
    if (*l1 <= 0) {
        snprintf(message, sizeof(message), "%s: invalid level 1 directories value", who);
        fatalError(message);
    }
    *l2 = configNextInteger();
    if (*l2 <= 0) {
        snprintf(message, sizeof(message), "%s: invalid level 2 directories value", who);
        fatalError(message);
    }
}

// Names are built from the path in fixed buffers: a path whose longest
// name does not fit is refused, never cut.
static void storeUfsDirCheckNames(const char *path, int l1, int l2)
{
    // Measures the longest names the tree can have. For path "/cache" with 16 and 256 directories
    // that is "/cache/0F/FF/00FFFFFF", 21 characters. Level counts above 256 need a third hex
    // digit, which is why the real counts go in.
    const int file_len = snprintf(nullptr, 0, "%s/%02X/%02X/%08X", path, l1 - 1, l2 - 1, 0xFFFFFFu);
    const int tree_len = snprintf(nullptr, 0, "%s/%02X/%02X", path, l1 - 1, l2 - 1);
    if (file_len >= UFS_PATH_BUF || file_len >= UFS_CLEAN_PATH_BUF || tree_len >= UFS_TREE_PATH_BUF ||
        strlen(path) > UFS_LOG_PATH_MAX)
        fatalErrorFormat("storeUfsDirParse: cache_dir path too long for this build: %s", path);
}

// Fills in a new CacheDir: checks the values first, then allocates the private data, then hooks up
// the functions. No file is touched here; storeUfsDirStart or storeUfsDirMakeDirs does that later.
static void storeUfsDirParse(CacheDir *dir, int index, char *path)
{
    int size, l1, l2;
    storeUfsDirReadSizes(dir, "storeUfsDirParse", &size, &l1, &l2);
    storeUfsDirCheckNames(path, l1, l2);
    ufsinfo_t *ufs = (ufsinfo_t *)xcalloc(1, sizeof(ufsinfo_t));
    // -1 marks the descriptor as not open. The block comes zeroed, and 0 would pass for a valid
    // descriptor in the close and dispose code.
    ufs->swaplog_fd = -1;
    ufs->l1 = l1;
    ufs->l2 = l2;
    // The file map is made in storeUfsDirStart, so code that may run before that, such as the
    // statistics page, has to allow for a null map.
    ufs->map = nullptr;
    ufs->suggest = 0;
    ufs->open_files = 0;
    ufs->dir_handle = -1;
    dir->fsdata = ufs;
    dir->index = index;
    dir->path = xstrdup(path);
    // The config line gives megabytes and max_size holds kilobytes: 100 becomes 102400.
    // storeUfsDirReadSizes has made sure that the product fits in 32 bits.
    dir->max_size = (long)size * 1024;
    dir->init = storeUfsDirStart;
    dir->newfs = storeUfsDirMakeDirs;
    dir->dump = storeUfsDirDumpLine;
    dir->freefs = storeUfsDirDispose;
    dir->dblcheck = storeUfsCleanupDoubleCheck;
    dir->statfs = storeUfsDirStatsPage;
    dir->maintainfs = storeUfsDirMaintain;
    dir->checkobj = storeUfsDirLoad;
    dir->refobj = storeUfsDirRefObj;
    dir->unrefobj = storeUfsDirUnrefObj;
    dir->callback = nullptr;
    dir->sync = nullptr;
    dir->obj.create = storeUfsCreate;
    dir->obj.open = storeUfsOpen;
    dir->obj.close = storeUfsClose;
    dir->obj.read = storeUfsRead;
    dir->obj.write = storeUfsWrite;
    dir->obj.unlink = storeUfsUnlink;
    dir->log.open = storeUfsDirOpenSwapLog;
    dir->log.close = storeUfsDirCloseSwapLog;
    dir->log.write = storeUfsDirSwapLogWrite;
    dir->log.clean.start = storeDirWriteCleanStart;
    dir->log.clean.nextentry = storeUfsDirCleanLogNextEntry;
    dir->log.clean.done = storeUfsDirCleanLogDone;
    parseCacheDirOptions(dir, ufs_options, 0);
    dir->repl = removalPolicyCreate(Config.cache_replacement_policy);
}

// Takes over a new size for a directory already in use. The level counts are read and checked, to
// get past them on the line, but the old ones stay in force: changing them would move the computed
// path of the files already stored.
static void storeUfsDirReconfigure(CacheDir *dir, int index, char *path)
{
    (void)index;
    (void)path;
    int size, l1, l2;
    storeUfsDirReadSizes(dir, "storeUfsDirReconfigure", &size, &l1, &l2);
    long kb = (long)size * 1024;
    if (kb != dir->max_size)
        debug(3, 1)("Cache dir '%s' size changed to %d KB\n", dir->path, (int)kb);
    else
        debug(3, 1)("Cache dir '%s' size remains unchanged at %d KB\n", dir->path, (int)kb);
    dir->max_size = kb;
    parseCacheDirOptions(dir, ufs_options, 1);
}

static void storeUfsDirDumpLine(StoreEntry *e, CacheDir *dir)
{
    const ufsinfo_t *ufs = (const ufsinfo_t *)dir->fsdata;
    // Shifting by 10 turns kilobytes back into the megabytes of the config line, so 102400 is
    // written as 100.
    configDumpPrintf(e, " %d %d %d", (int)(dir->max_size >> 10), ufs->l1, ufs->l2);
    dumpCacheDirOptions(e, ufs_options, dir);
}

// Does nothing on a second call, because fsdata is null by then. The log is closed first, since
// closing it needs the private data and lowers n_ufs_dirs.
static void storeUfsDirDispose(CacheDir *dir)
{
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    if (!ufs)
        return;
    if (ufs->swaplog_fd >= 0 && dir->log.close)
        dir->log.close(dir);
    if (dir->repl && dir->repl->Free)
        dir->repl->Free(dir->repl);
    dir->repl = nullptr;
    file_map_free(ufs->map);
    if (ufs->dir_handle >= 0)
        close(ufs->dir_handle);
    xfree(ufs);
    dir->fsdata = nullptr;
}

/* ------------------------------------------------------------ paths */

// "/" and v as "%0*X" with at least width digits; the end is returned.
static char *storeUfsPathHex(char *p, unsigned v, int width)
{
    // Digits come out lowest first and are stored in reverse; 8 places are enough for a 32-bit
    // value. For v = 10 and width 2 one digit "A" is produced, one zero is put before it, and the
    // result is "/0A".
    static const char hex[] = "0123456789ABCDEF";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = hex[v & 15];
        v >>= 4;
    } while (v);
    *p++ = '/';
    for (int i = n; i < width; i++)
        *p++ = '0';
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

// Returns buf, or a static buffer when buf is null; the next such call overwrites that one. A
// buffer passed in must hold UFS_PATH_BUF bytes and filn must not be negative.
char *storeUfsDirFullPath(const CacheDir *dir, int filn, char *buf)
{
    static char fullpath[UFS_PATH_BUF];
    const ufsinfo_t *ufs = (const ufsinfo_t *)dir->fsdata;
    if (!buf)
        buf = fullpath;
    const int l1 = ufs->l1;
    const int l2 = ufs->l2;
    // Consecutive numbers fill one second-level directory with l2 files before moving on. With l1
    // = 16 and l2 = 256, number 0x12345 gives 0x12345 / 256 = 0x123, so second is 0x23 and first
    // is 1: "/01/23/00012345".
    const unsigned first = (unsigned)(((filn / l2) / l2) % l1), second = (unsigned)((filn / l2) % l2);
    // a path for every hit: written out by hand where it surely fits
    const size_t len = strlen(dir->path);
    // Three parts of a slash and at most 8 hex digits add up to 27 bytes. If these might not fit
    // after the path, the bounded snprintf does the work instead.
    if (len + 3 * (1 + 8) >= UFS_PATH_BUF) {
        snprintf(buf, UFS_PATH_BUF, "%s/%02X/%02X/%08X", dir->path, first, second, (unsigned)filn);
        return buf;
    }
    memcpy(buf, dir->path, len);
    char *p = buf + len;
    p = storeUfsPathHex(p, first, 2);
    p = storeUfsPathHex(p, second, 2);
    p = storeUfsPathHex(p, (unsigned)filn, 8);
    *p = '\0';
    return buf;
}

int storeUfsDirFilenoInRange(const CacheDir *dir, int filn, int strict)
{
    const ufsinfo_t *ufs = (const ufsinfo_t *)dir->fsdata;
    if (filn < 0)
        return 0;
    // The strict form also checks against the current size of the map, for callers about to look
    // the number up there. The loose form takes any number that is not negative.
    if (strict && ufs->map && filn > ufs->map->max_n_files)
        return 0;
    return 1;
}

// Repeats the arithmetic of storeUfsDirFullPath and compares it with the directory where a file
// was found. A file in the wrong directory could not be reached by its number, so the scan must
// not take it in. Both formulas have to change together.
int storeUfsDirFilenoInPlace(int filn, int dirn, int first, int second)
{
    velko_assert(dirn < Config.cacheSwap.n_configured);
    const ufsinfo_t *ufs = (const ufsinfo_t *)Config.cacheSwap.items[dirn].fsdata;
    const int l1 = ufs->l1;
    const int l2 = ufs->l2;
    if (((filn / l2) / l2) % l1 != first)
        return 0;
    if ((filn / l2) % l2 != second)
        return 0;
    return 1;
}

void storeUfsDirUnlinkFile(const CacheDir *dir, int filn)
{
    debug(79, 3)("storeUfsDirUnlinkFile: unlinking fileno %08X\n", (unsigned)filn);
    // Emptied, never removed: a zero-length swap file counts as free.
    os2port::truncate(storeUfsDirFullPath(dir, filn, nullptr), 0);
}

int storeUfsDirHandle(const CacheDir *dir)
{
    // Opened on first use and kept until storeUfsDirDispose closes it. After a failed open the
    // field is still negative, so the next call tries again.
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    if (ufs->dir_handle < 0)
        ufs->dir_handle = open(dir->path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return ufs->dir_handle;
}

// Returns a descriptor the caller must close with file_close, or -1 with errno set. Passing dir
// opens the path relative to the cached directory handle; the rebuild scan passes none and opens
// by full path.
int storeUfsOpenForReading(const char *path, off_t *size, const CacheDir *dir)
{
    // A link or a special file in the tree is no swap file of ours, and a
    // fifo must not block the open.
    const int mode = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
    // A hit's reads need not write the file's access time back (nothing of
    // ours reads it): that is part of every read and splice of the file.
    int fd = dir ? file_open_below(storeUfsDirHandle(dir), strlen(dir->path), path, mode | O_NOATIME)
                 : file_open(path, mode);
    if (fd < 0)
        return -1;
    struct stat sb;
    // The check is made on the opened descriptor and not on the path, so it describes the very
    // file that will be read. A refused file is reported as EINVAL.
    if (fstat(fd_table[fd].handle, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        file_close(fd);
        errno = EINVAL;
        return -1;
    }
    if (size)
        *size = sb.st_size;
    return fd;
}

/* ------------------------------------------------------------ policy */

void storeUfsDirReplAdd(CacheDir *dir, StoreEntry *e)
{
    // The policy keeps its own node in e->repl. A directory without a policy, or a policy without
    // this function, is passed over quietly.
    if (dir->repl && dir->repl->Add)
        dir->repl->Add(dir->repl, e, &e->repl);
}

void storeUfsDirReplRemove(StoreEntry *e)
{
    storeDirReplRemove(e);
}

static void storeUfsDirRefObj(CacheDir *dir, StoreEntry *e)
{
    debug(1, 3)("storeUfsDirRefObj: referencing %p %d/%d\n", (void *)e, (int)e->swap_dirn, (int)e->swap_filen);
    if (dir->repl && dir->repl->Referenced)
        dir->repl->Referenced(dir->repl, e, &e->repl);
}

static void storeUfsDirUnrefObj(CacheDir *dir, StoreEntry *e)
{
    debug(1, 3)("storeUfsDirUnrefObj: referencing %p %d/%d\n", (void *)e, (int)e->swap_dirn, (int)e->swap_filen);
    if (dir->repl && dir->repl->Dereferenced)
        dir->repl->Dereferenced(dir->repl, e, &e->repl);
}

// Reports how busy the directory is, from the number of open files and regardless of the entry:
// none open gives 500, 40 open give 520.
static int storeUfsDirLoad(CacheDir *dir, const StoreEntry *e)
{
    (void)e;
    const ufsinfo_t *ufs = (const ufsinfo_t *)dir->fsdata;
    return ufs->open_files / 2 + 500;
}

/* ------------------------------------------------------------ start and tree */

static int storeUfsDirVerifyDirectory(const char *path)
{
    struct stat sb;
    // Uses stat, so a symbolic link that leads to a directory is accepted.
    if (stat(path, &sb) < 0) {
        debug(47, 0)("%s: %s\n", path, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(sb.st_mode)) {
        debug(47, 0)("%s is not a directory\n", path);
        return -1;
    }
    return 0;
}

// Looks at the top directory and the first level but not at the second, which keeps the start
// short: 17 checks with 16 first-level directories. A missing second-level directory shows up
// later, when the scan or storeDirClean tries to open it.
static int storeUfsDirVerifyCacheDirs(const CacheDir *dir)
{
    const ufsinfo_t *ufs = (const ufsinfo_t *)dir->fsdata;
    if (storeUfsDirVerifyDirectory(dir->path) < 0)
        return -1;
    char path[UFS_PATH_BUF];
    for (int i = 0; i < ufs->l1; i++) {
        snprintf(path, sizeof(path), "%s/%02X", dir->path, i);
        if (storeUfsDirVerifyDirectory(path) < 0) {
            debug(47, 0)("storeUfsDirVerifyCacheDirs:WARNING: directory %s not found\n", path);
            return -1;
        }
    }
    return 0;
}

static void storeUfsDirStart(CacheDir *dir)
{
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    // A map kept from an earlier start is reused, and with it the numbers marked as taken.
    if (!ufs->map)
        ufs->map = file_map_create();
    if (storeUfsDirVerifyCacheDirs(dir) < 0)
        fatalError("\tFailed to verify one of the swap directories, Check cache.log\n"
                   "\tfor details.  Run 'velko -z' to create swap directories\n"
                   "\tif needed, or if running Velko for the first time.");
    // The order matters: opening creates a missing log, so the rebuild finds a file of size 0 and
    // takes that as the sign to scan the directories instead of reading records.
    storeUfsDirOpenSwapLog(dir);
    storeUfsDirRebuildBegin(dir);
    if (!ufs_clean_event_queued) {
        ufs_clean_event_queued = 1;
        eventAdd("storeDirClean", storeDirCleanEvent, nullptr, 15.0, 1);
    }
    storeDirFsBlockSize(dir->path, &dir->blksize);
    debug(47, 0)("%s: blocksize %d\n", dir->path, dir->blksize);
}

// Returns 1 if the directory was created and 0 if it was there; failure to create it, or another
// kind of file in its place, is fatal. The should_exist flag just decides which of the two
// outcomes is logged more prominently.
static int storeUfsDirEnsureDirectory(const char *path, int should_exist)
{
    struct stat sb;
    if (stat(path, &sb) < 0) {
        if (mkdir(path, 0755) < 0)
            fatalErrorFormat("Failed to make swap directory %s: %s", path, strerror(errno));
        debug(47, should_exist ? 1 : 3)("%s created\n", path);
        return 1;
    }
    if (!S_ISDIR(sb.st_mode))
        fatalErrorFormat("Swap directory %s not exist or is not a directory.", path);
    debug(47, should_exist ? 3 : 1)("%s exists\n", path);
    return 0;
}

// Creates what is missing and leaves existing directories alone, so it can be run again on a
// half-made tree.
static void storeUfsDirMakeDirs(CacheDir *dir)
{
    const ufsinfo_t *ufs = (const ufsinfo_t *)dir->fsdata;
    char l1path[UFS_TREE_PATH_BUF];
    char l2path[UFS_TREE_PATH_BUF];
    debug(47, 0)("Creating swap space in %s\n", dir->path);
    storeUfsDirEnsureDirectory(dir->path, 0);
    for (int i = 0; i < ufs->l1; i++) {
        snprintf(l1path, sizeof(l1path), "%s/%02X", dir->path, i);
        // If the first-level directory was there already, its children are expected too, and
        // having to create one of them is then logged at the more visible level 1.
        int existed = !storeUfsDirEnsureDirectory(l1path, 0);
        debug(47, 1)("Making directories in %s\n", l1path);
        for (int k = 0; k < ufs->l2; k++) {
            snprintf(l2path, sizeof(l2path), "%s/%02X/%02X", dir->path, i, k);
            storeUfsDirEnsureDirectory(l2path, existed);
        }
    }
}

/* ------------------------------------------------------------ pages and checks */

static void storeUfsDirStatsPage(CacheDir *dir, StoreEntry *sentry)
{
    const ufsinfo_t *ufs = (const ufsinfo_t *)dir->fsdata;
    storeAppendFormat(sentry, "First level subdirectories: %d\n", ufs->l1);
    storeAppendFormat(sentry, "Second level subdirectories: %d\n", ufs->l2);
    storeAppendFormat(sentry, "Maximum Size: %d KB\n", (int)dir->max_size);
    storeAppendFormat(sentry, "Current Size: %d KB\n", (int)dir->cur_size);
    storeAppendFormat(sentry, "Percent Used: %0.2f%%\n",
                      dir->max_size > 0 ? 100.0 * (double)dir->cur_size / (double)dir->max_size : 0.0);
    // The page can be asked for before the directory has started, when there is no map yet.
    const int used = ufs->map ? ufs->map->n_files_in_map : 0;
    const int bits = ufs->map ? ufs->map->max_n_files : 0;
    storeAppendFormat(sentry, "Filemap bits in use: %d of %d (%d%%)\n", used, bits,
                      percentRounded((double)used, (double)bits));
    long long totl_kb, free_kb, totl_in, free_in;
    if (storeDirFsUsage(dir->path, &totl_kb, &free_kb, &totl_in, &free_in) == 0) {
        storeAppendFormat(sentry, "Filesystem Space in use: %lld/%lld KB (%d%%)\n", totl_kb - free_kb, totl_kb,
                          percentRounded((double)(totl_kb - free_kb), (double)totl_kb));
        storeAppendFormat(sentry, "Filesystem Inodes in use: %lld/%lld (%d%%)\n", totl_in - free_in, totl_in,
                          percentRounded((double)(totl_in - free_in), (double)totl_in));
    }
    storeAppendFormat(sentry, "Flags:");
    if (dir->flags.selected)
        storeAppendFormat(sentry, " SELECTED");
    if (dir->flags.read_only)
        storeAppendFormat(sentry, " READ-ONLY");
    storeAppendFormat(sentry, "\n");
}

// Checks one entry against its file, returning 0 when the file exists with the recorded size and
// -1 otherwise. The entry and the file are left unchanged; the differences just go to the log.
static int storeUfsCleanupDoubleCheck(CacheDir *dir, StoreEntry *e)
{
    char path[UFS_PATH_BUF];
    storeUfsDirFullPath(dir, e->swap_filen, path);
    struct stat sb;
    if (lstat(path, &sb) < 0) {
        debug(47, 0)("storeUfsCleanupDoubleCheck: MISSING SWAP FILE\n");
        debug(47, 0)("storeUfsCleanupDoubleCheck: FILENO %08X\n", (unsigned)e->swap_filen);
        debug(47, 0)("storeUfsCleanupDoubleCheck: PATH %s\n", path);
        storeEntryDebugDump(e, 0);
        return -1;
    }
    if ((off_t)e->swap_file_sz != sb.st_size) {
        debug(47, 0)("storeUfsCleanupDoubleCheck: SIZE MISMATCH\n");
        debug(47, 0)("storeUfsCleanupDoubleCheck: FILENO %08X\n", (unsigned)e->swap_filen);
        debug(47, 0)("storeUfsCleanupDoubleCheck: PATH %s\n", path);
        debug(47, 0)("storeUfsCleanupDoubleCheck: ENTRY SIZE: %ld, FILE SIZE: %ld\n", (long)e->swap_file_sz,
                     (long)sb.st_size);
        storeEntryDebugDump(e, 0);
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------ listing */

namespace OS2store_dir_ufs {

// Wraps the system's directory stream together with room for one name, so the string returned by
// readdir stays valid until the next call on the same handle or closedir.
struct DIR {
    ::DIR *dir;
    char name[NAME_MAX + 1];
};

DIR *opendir(const char *path)
{
    ::DIR *d = ::opendir(path);
    if (!d) {
        // The system error is translated to an OS/2 code for the log. A directory that does not
        // exist is logged less urgently than other failures.
        int rc = os2ErrorFromErrno(errno);
        int level = (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) ? 1 : 0;
        debug(47, level)("opendir:WARNING: rc =%d, %s\n", rc, os2ErrorName(rc));
        return nullptr;
    }
    DIR *handle = (DIR *)xcalloc(1, sizeof(DIR));
    handle->dir = d;
    return handle;
}

const char *readdir(DIR *handle)
{
    for (;;) {
        // A null result means either the end of the listing or an error, and errno tells them
        // apart only if it is cleared beforehand. Callers get null in both cases.
        errno = 0;
        struct dirent *de = ::readdir(handle->dir);
        if (!de) {
            if (errno != 0) {
                int rc = os2ErrorFromErrno(errno);
                debug(47, 0)("readdir:WARNING: rc =%d, %s\n", rc, os2ErrorName(rc));
            }
            return nullptr;
        }
        // By name: the listing order is the file system's own.
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        boundedStrCopy(handle->name, de->d_name, sizeof(handle->name));
        return handle->name;
    }
}

int closedir(DIR *handle)
{
    // Frees the handle even if the system call fails, so it must not be used again whatever the
    // result.
    int rc = ::closedir(handle->dir) != 0 ? 1 : 0;
    xfree(handle);
    return rc;
}

} // namespace OS2store_dir_ufs

/* ------------------------------------------------------------ swap log records */

void storeSwapLogPack(const storeSwapLogData *d, unsigned char out[SWAP_LOG_RECORD_SIZE])
{
    // The block is cleared first because bytes 1 to 3 are not assigned below and would otherwise
    // carry stray memory into the log.
    memset(out, 0, SWAP_LOG_RECORD_SIZE);
    out[0] = d->op;
    storeLE32Put(out + 4, (uint32_t)d->swap_filen);
    storeLE32Put(out + 8, (uint32_t)d->timestamp);
    storeLE32Put(out + 12, (uint32_t)d->lastref);
    storeLE32Put(out + 16, (uint32_t)d->expires);
    storeLE32Put(out + 20, (uint32_t)d->lastmod);
    storeLE32Put(out + 24, d->swap_file_sz);
    // Numbers are stored low byte first whatever the machine: a refcount of 0x0102 gives byte 28 =
    // 0x02 and byte 29 = 0x01. storeSwapLogUnpack reads the same offsets, so the two must be
    // changed together.
    out[28] = (unsigned char)d->refcount;
    out[29] = (unsigned char)(d->refcount >> 8);
    out[30] = (unsigned char)d->flags;
    out[31] = (unsigned char)(d->flags >> 8);
    memcpy(out + 32, d->key, MD5_DIGEST_CHARS);
}

void storeSwapLogUnpack(const unsigned char in[SWAP_LOG_RECORD_SIZE], storeSwapLogData *d)
{
    d->op = in[0];
    // The times and the file number go back through int32_t so that negative values, such as an
    // unset time of -1, survive the round trip.
    d->swap_filen = (int32_t)storeLE32Get(in + 4);
    d->timestamp = (int32_t)storeLE32Get(in + 8);
    d->lastref = (int32_t)storeLE32Get(in + 12);
    d->expires = (int32_t)storeLE32Get(in + 16);
    d->lastmod = (int32_t)storeLE32Get(in + 20);
    d->swap_file_sz = storeLE32Get(in + 24);
    d->refcount = (uint16_t)(in[28] | in[29] << 8);
    d->flags = (uint16_t)(in[30] | in[31] << 8);
    memcpy(d->key, in + 32, MD5_DIGEST_CHARS);
}

// Shared by the live log and the clean log, so both write the same fields for an entry.
static void storeSwapLogRecordOf(const StoreEntry *e, int op, storeSwapLogData *d)
{
    d->op = (unsigned char)op;
    d->swap_filen = e->swap_filen;
    d->timestamp = e->timestamp;
    d->lastref = e->lastref;
    d->expires = e->expires;
    d->lastmod = e->lastmod;
    d->swap_file_sz = e->swap_file_sz;
    d->refcount = e->refcount;
    d->flags = e->flags;
    memcpy(d->key, e->hash.key, MD5_DIGEST_CHARS);
}

// Passed to diskFileWrite with the record, so the buffer goes back to the pool it was allocated
// from.
static void storeSwapLogDataFree(void *data)
{
    memFreeByType(data, MEM_SWAP_LOG_DATA);
}

/* ------------------------------------------------------------ swap log */

// The directory's part of a cache_swap_log name: its path with "/" as ".",
// without leading or trailing dots.
static std::string storeUfsDirLogDirName(const char *path)
{
    // "/var/cache/" first becomes ".var.cache." and then, with the outer dots cut off,
    // "var.cache". A path of nothing but slashes gives an empty name.
    std::string s(path);
    for (char &c : s)
        if (c == '/')
            c = '.';
    while (!s.empty() && s.back() == '.')
        s.pop_back();
    size_t lead = s.find_first_not_of('.');
    return lead == std::string::npos ? std::string() : s.substr(lead);
}

// Returns a static buffer that the next call overwrites, which is why callers needing several
// names copy them into strings. Names that do not fit are fatal and are not shortened, since a cut
// name could be that of another directory's log.
char *storeUfsDirSwapLogPath(const CacheDir *dir, const char *suffix)
{
    static char path[UFS_LOG_NAME_BUF];
    std::string name;
    if (Config.cache_swap_log == nullptr) {
        name = std::string(dir->path) + "/swap.state";
    } else {
        // The first "%s" stands for the directory, as text: the setting is
        // never a format.
        const std::string pattern(Config.cache_swap_log);
        const size_t at = pattern.find("%s");
        if (at == std::string::npos) {
            char index[16];
            // Without "%s" the index keeps the logs of several directories apart: "/log/swap"
            // becomes "/log/swap.01" for directory 1.
            snprintf(index, sizeof(index), ".%02d", dir->index);
            name = pattern + index;
        } else {
            name = pattern.substr(0, at) + storeUfsDirLogDirName(dir->path) + pattern.substr(at + 2);
        }
        if (name.size() > UFS_LOG_NAME_MAX)
            fatalErrorFormat("storeUfsDirSwapLogPath: swap log name too long: %s", name.c_str());
    }
    if (suffix)
        name += suffix;
    if (name.size() >= sizeof(path))
        fatalErrorFormat("storeUfsDirSwapLogPath: swap log name too long: %s", name.c_str());
    memcpy(path, name.c_str(), name.size() + 1);
    return path;
}

// The live log opened (created when missing; writes append).
static int storeUfsDirOpenLiveLog(CacheDir *dir, const char *path, int truncate)
{
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    int fd = file_open(path, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0));
    if (fd < 0)
        return -1;
    // Everything written through log.write goes to this descriptor. During a rebuild it is the
    // ".new" file, so restored entries are logged there without special handling.
    ufs->swaplog_fd = fd;
    // An index left over from before the first log opened would point at directories that may have
    // changed.
    if (n_ufs_dirs == 0)
        velko_assert(nullptr == ufs_dir_index);
    n_ufs_dirs++;
    velko_assert(n_ufs_dirs <= Config.cacheSwap.n_configured);
    return fd;
}

// Calling it with the log already open is harmless and just logged; opening again would count the
// directory twice in n_ufs_dirs.
static void storeUfsDirOpenSwapLog(CacheDir *dir)
{
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    const char *path = storeUfsDirSwapLogPath(dir, nullptr);
    if (ufs->swaplog_fd >= 0) {
        debug(47, 1)("storeUfsDirOpenSwapLog: %s already open\n", path);
        return;
    }
    if (storeUfsDirOpenLiveLog(dir, path, 0) < 0) {
        debug(50, 1)("%s: %s\n", path, strerror(errno));
        fatalError("storeUfsDirOpenSwapLog: Failed to open swap log.");
    }
    debug(47, 3)("Cache Dir #%d log opened on FD %d\n", dir->index, ufs->swaplog_fd);
}

static void storeUfsDirCloseSwapLog(CacheDir *dir)
{
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    if (ufs->swaplog_fd < 0)
        return;
    file_close(ufs->swaplog_fd);
    debug(47, 3)("Cache Dir #%d log closed on FD %d\n", dir->index, ufs->swaplog_fd);
    ufs->swaplog_fd = -1;
    n_ufs_dirs--;
    velko_assert(n_ufs_dirs >= 0);
    // With no log open no directory is left to clean. storeDirCleanEvent then idles and builds the
    // index anew once logs are open again.
    if (n_ufs_dirs == 0) {
        xfree(ufs_dir_index);
        ufs_dir_index = nullptr;
    }
}

static void storeUfsDirSwapLogWrite(const CacheDir *dir, const StoreEntry *e, int op)
{
    const ufsinfo_t *ufs = (const ufsinfo_t *)dir->fsdata;
    // Closed while a clean log replaces it: that log holds the state.
    if (ufs->swaplog_fd < 0)
        return;
    memDataInit(MEM_SWAP_LOG_DATA, SWAP_LOG_RECORD_SIZE);
    unsigned char *buf = (unsigned char *)memAllocByType(MEM_SWAP_LOG_DATA);
    storeSwapLogData d;
    storeSwapLogRecordOf(e, op, &d);
    storeSwapLogPack(&d, buf);
    // No handler: a write failure on the live log is fatal.
    diskFileWrite(ufs->swaplog_fd, -1, (const char *)buf, SWAP_LOG_RECORD_SIZE, nullptr, nullptr,
                  storeSwapLogDataFree);
}

static int storeUfsDirNewerOrSame(const struct stat *a, const struct stat *b)
{
    // Seconds decide first and nanoseconds break the tie; equal times count as newer, because
    // marker and log may be written within one clock step.
    if (a->st_mtim.tv_sec != b->st_mtim.tv_sec)
        return a->st_mtim.tv_sec > b->st_mtim.tv_sec;
    return a->st_mtim.tv_nsec >= b->st_mtim.tv_nsec;
}

// Prepares a rebuild: returns the old log open for reading, while the live log now writes to
// ".new". storeUfsDirCloseTmpSwapLog later puts that file in place. If there is no old log it
// returns null before setting clean_flag, so the caller must initialise the flags.
FILE *storeDirOpenTmpSwapLog(CacheDir *dir, int *clean_flag, int *zero_flag)
{
    // Copied into strings at once, as the three calls share one static buffer.
    const std::string swaplog_path = storeUfsDirSwapLogPath(dir, nullptr);
    const std::string new_path = storeUfsDirSwapLogPath(dir, ".new");
    const std::string clean_path = storeUfsDirSwapLogPath(dir, ".last-clean");
    struct stat log_sb;
    if (stat(swaplog_path.c_str(), &log_sb) < 0) {
        debug(47, 1)("Cache Dir #%d: No log file\n", dir->index);
        return nullptr;
    }
    *zero_flag = log_sb.st_size == 0;
    // The old file has to be let go before the new one is opened, since swaplog_fd holds one
    // descriptor and n_ufs_dirs counts the directory once.
    storeUfsDirCloseSwapLog(dir);
    if (storeUfsDirOpenLiveLog(dir, new_path.c_str(), 1) < 0) {
        debug(50, 0)("%s: %s\n", new_path.c_str(), strerror(errno));
        fatalError("storeDirOpenTmpSwapLog: Failed to open swap log.");
    }
    FILE *fp = fopen(swaplog_path.c_str(), "rbe");
    if (fp == nullptr) {
        debug(50, 0)("%s: %s\n", swaplog_path.c_str(), strerror(errno));
        fatalError("Failed to open swap log for reading");
    }
    struct stat clean_sb;
    *clean_flag = stat(clean_path.c_str(), &clean_sb) == 0 && storeUfsDirNewerOrSame(&clean_sb, &log_sb);
    // The marker vouches for the log of one shutdown. It is removed on use, and
    // storeUfsDirCleanLogDone makes another after the next complete clean log.
    unlink(clean_path.c_str());
    return fp;
}

void storeUfsDirCloseTmpSwapLog(CacheDir *dir)
{
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    const std::string swaplog_path = storeUfsDirSwapLogPath(dir, nullptr);
    const std::string new_path = storeUfsDirSwapLogPath(dir, ".new");
    // The new log is whole on disk before it takes the old one's name.
    storeUfsDirCloseSwapLog(dir);
    // A second descriptor is opened just for fsync, because the log's own was closed above. If
    // this open fails the rename still goes ahead.
    int fsync_fd = open(new_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fsync_fd >= 0) {
        fsync(fsync_fd);
        close(fsync_fd);
    }
    if (rename(new_path.c_str(), swaplog_path.c_str()) < 0) {
        debug(50, 0)("%s: %s\n", new_path.c_str(), strerror(errno));
        fatalError("storeUfsDirCloseTmpSwapLog: rename failed");
    }
    // The renamed file is opened again without truncation, so the records of the rebuild stay and
    // later ones follow them.
    if (storeUfsDirOpenLiveLog(dir, swaplog_path.c_str(), 0) < 0) {
        debug(50, 0)("%s: %s\n", swaplog_path.c_str(), strerror(errno));
        fatalError("storeUfsDirCloseTmpSwapLog: Failed to open swap log.");
    }
    debug(47, 3)("Cache Dir #%d log opened on FD %d\n", dir->index, ufs->swaplog_fd);
}

/* ------------------------------------------------------------ clean log */

namespace {
// Work in progress of one clean log, reachable through dir->log.clean.state from start until
// storeUfsDirCleanLogFree. A negative fd means that the new file is closed, either finished or
// given up.
struct UfsCleanLogState {
    std::string cur;
    std::string newlog;
    std::string cln;
    char *outbuf;
    int outbuf_offset;
    int fd;
    RemovalPolicyWalker *walker;
};
}  // namespace

// A pointer rather than a direct call, so another function with the contract of write() can be put
// in its place. It must return the number of bytes written, or -1 with errno set.
ssize_t (*storeUfsCleanLogWriter)(int fd, const void *buf, size_t len) = ::write;

static void storeUfsDirCleanLogWrite(CacheDir *dir, const StoreEntry *e);

static void storeUfsDirCleanLogFailed(CacheDir *dir, UfsCleanLogState *state, int err)
{
    debug(50, 0)("storeDirWriteCleanLogs: %s: write: %s\n", state->newlog.c_str(), strerror(err));
    debug(50, 0)("storeDirWriteCleanLogs: Current swap logfile not replaced.\n");
    // Sets fd to -1, which storeUfsDirCleanLogDone reads as a sign not to rename. The state itself
    // stays allocated and the caller frees it.
    close(state->fd);
    state->fd = -1;
    unlink(state->newlog.c_str());
    (void)dir;
}

// The buffer out to the clean log; 0, or the error number.
static int storeUfsDirCleanLogFlush(UfsCleanLogState *state)
{
    if (state->outbuf_offset == 0)
        return 0;
    ssize_t n = storeUfsCleanLogWriter(state->fd, state->outbuf, (size_t)state->outbuf_offset);
    // A short write is treated as a failure and reported as a full disk, since no errno is set in
    // that case. The offset is left alone, but the clean log is given up anyway.
    if (n != state->outbuf_offset)
        return n < 0 ? errno : ENOSPC;
    state->outbuf_offset = 0;
    return 0;
}

static void storeUfsDirCleanLogFree(CacheDir *dir, UfsCleanLogState *state)
{
    if (state->walker)
        state->walker->Done(state->walker);
    xfree(state->outbuf);
    delete state;
    // Both pointers are cleared so that a later call to the next-entry or done function finds no
    // state and returns at once.
    dir->log.clean.state = nullptr;
    dir->log.clean.write = nullptr;
}

// Writes to ".clean" beside the live log, which stays in use until storeUfsDirCleanLogDone.
// Returns -1, with no state set, if the file cannot be opened.
static int storeDirWriteCleanStart(CacheDir *dir)
{
    dir->log.clean.write = nullptr;
    dir->log.clean.state = nullptr;
    UfsCleanLogState *state = new UfsCleanLogState();
    state->cur = storeUfsDirSwapLogPath(dir, nullptr);
    state->newlog = storeUfsDirSwapLogPath(dir, ".clean");
    state->cln = storeUfsDirSwapLogPath(dir, ".last-clean");
    state->fd = open(state->newlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (state->fd < 0) {
        debug(50, 0)("storeDirWriteCleanStart: %s: open: %s\n", state->newlog.c_str(), strerror(errno));
        debug(50, 0)("storeDirWriteCleanStart: Current swap logfile not replaced.\n");
        delete state;
        return -1;
    }
    state->outbuf = (char *)xmalloc(UFS_CLEAN_BUF_SZ);
    state->outbuf_offset = 0;
    // The walk follows the removal policy's order, so the entries land in the log in that order.
    // Without a policy there is no walker and the log comes out empty.
    state->walker = dir->repl ? dir->repl->WalkInit(dir->repl) : nullptr;
    // Removed before anything is written, so an interrupted run leaves no marker behind that calls
    // the old log clean.
    unlink(state->cln.c_str());
    debug(20, 3)("storeDirWriteCleanLogs: opened %s, FD %d\n", state->newlog.c_str(), state->fd);
    dir->log.clean.state = state;
    dir->log.clean.write = storeUfsDirCleanLogWrite;
    return 0;
}

static const StoreEntry *storeUfsDirCleanLogNextEntry(CacheDir *dir)
{
    UfsCleanLogState *state = (UfsCleanLogState *)dir->log.clean.state;
    if (!state || !state->walker)
        return nullptr;
    return state->walker->Next(state->walker);
}

// Collects records in the buffer. On entry there is room for at least one record, which the test
// at the end keeps true for the next call.
static void storeUfsDirCleanLogWrite(CacheDir *dir, const StoreEntry *e)
{
    UfsCleanLogState *state = (UfsCleanLogState *)dir->log.clean.state;
    storeSwapLogData d;
    storeSwapLogRecordOf(e, SWAP_LOG_ADD, &d);
    storeSwapLogPack(&d, (unsigned char *)state->outbuf + state->outbuf_offset);
    state->outbuf_offset += SWAP_LOG_RECORD_SIZE;
    // Flushes as soon as another record would not fit, so blocks end on a record boundary. After a
    // failure the state is freed here, and the caller's following calls find it null.
    if (state->outbuf_offset + SWAP_LOG_RECORD_SIZE > UFS_CLEAN_BUF_SZ) {
        int err = storeUfsDirCleanLogFlush(state);
        if (err) {
            storeUfsDirCleanLogFailed(dir, state, err);
            storeUfsDirCleanLogFree(dir, state);
        }
    }
}

static void storeUfsDirCleanLogDone(CacheDir *dir)
{
    UfsCleanLogState *state = (UfsCleanLogState *)dir->log.clean.state;
    if (!state)
        return;
    if (state->fd < 0) {
        storeUfsDirCleanLogFree(dir, state);
        return;
    }
    if (state->walker) {
        // Released before the final write and set to null, so that storeUfsDirCleanLogFree does
        // not end the same walk twice.
        state->walker->Done(state->walker);
        state->walker = nullptr;
    }
    int err = storeUfsDirCleanLogFlush(state);
    if (err)
        storeUfsDirCleanLogFailed(dir, state, err);
    // The live log is closed before the rename, since its descriptor would otherwise go on writing
    // to the replaced file. It is not opened again here.
    storeUfsDirCloseSwapLog(dir);
    int replaced = 0;
    if (state->fd >= 0) {
        // Whole on disk before it takes the log's name; the old log stays
        // until then.
        if (fsync(state->fd) != 0) {
            storeUfsDirCleanLogFailed(dir, state, errno);
        } else {
            close(state->fd);
            state->fd = -1;
            if (rename(state->newlog.c_str(), state->cur.c_str()) < 0) {
                debug(50, 0)("storeDirWriteCleanLogs: rename failed: %s, %s\n", strerror(errno), state->cur.c_str());
                unlink(state->newlog.c_str());
            } else {
                replaced = 1;
            }
        }
    }
    // The marker is made after the rename, so its time is not older than the log's and
    // storeDirOpenTmpSwapLog accepts it. While a rebuild is running the log does not yet hold the
    // whole directory and gets no marker.
    if (replaced && !store_dirs_rebuilding) {
        int fd = open(state->cln.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
    storeUfsDirCleanLogFree(dir, state);
}

/* ------------------------------------------------------------ rebuild */

struct RebuildState {
    CacheDir *sd;
    int n_read;
    FILE *log;
    int speed;
    int curlvl1;
    int curlvl2;
    struct {
        unsigned int need_to_validate : 1;
        unsigned int clean : 1;
        unsigned int init : 1;
    } flags;
    int done;
    int in_dir;
    int fn;
    OS2store_dir_ufs::DIR *td;
    char fullpath[UFS_PATH_BUF];
    char fullfilename[UFS_PATH_BUF];
    store_rebuild_data counts;
};

static int CBDATA_RebuildState = 0;

static void storeUfsDirRebuildFromDirectory(void *data);
static void storeUfsDirRebuildFromSwapLog(void *data);
static void storeUfsDirRebuildDone(RebuildState *rb, const char *what);

// Flags a restored entry may keep: those of the object, not of a fetch.
static uint16_t storeUfsRestoredFlags(uint16_t flags)
{
    for (int bit : {ENTRY_SPECIAL, DELAY_SENDING, RELEASE_REQUEST, KEY_PRIVATE, ENTRY_FWD_HDR_WAIT, ENTRY_VALIDATED,
                    ENTRY_ABORTED, ENTRY_DISPATCHED})
        EBIT_CLR(flags, bit);
    // Set whatever the record says, because the object was stored on disk.
    EBIT_SET(flags, ENTRY_CACHABLE);
    return flags;
}

// Builds a complete on-disk entry with no memory object. The caller must have made sure that the
// file number is free and that the key is not in the hash; neither is checked here.
StoreEntry *storeUfsAddDiskRestore(CacheDir *dir, const cache_key *key, int file_number, size_t swap_file_sz,
                                   time_t expires, time_t timestamp, time_t lastref, time_t lastmod,
                                   uint32_t refcount, uint16_t flags)
{
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    debug(47, 5)("storeUfsAddDiskRestore: %s, fileno=%08X\n", storeKeyHex(key), (unsigned)file_number);
    StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
    e->store_status = STORE_OK;
    e->mem_status = NOT_IN_MEMORY;
    e->swap_status = SWAPOUT_DONE;
    e->swap_filen = file_number;
    e->swap_dirn = dir->index;
    e->swap_file_sz = (uint32_t)swap_file_sz;
    e->lock_count = 0;
    e->lastref = (int32_t)lastref;
    e->timestamp = (int32_t)timestamp;
    e->expires = (int32_t)expires;
    e->lastmod = (int32_t)lastmod;
    e->refcount = (uint16_t)refcount;
    e->flags = storeUfsRestoredFlags(flags);
    e->ping_status = PING_NONE;
    // Marking the number keeps new objects, the scan and storeDirClean away from this file.
    file_map_mark_used(ufs->map, file_number);
    storeHashInsert(e, key);
    storeUfsDirReplAdd(dir, e);
    return e;
}

// Drops an entry the rebuild met again: its number leaves the map, its
// file stays for whoever holds the number now.
static void storeUfsDirRebuildForget(RebuildState *rb, StoreEntry *e)
{
    ufsinfo_t *ufs = (ufsinfo_t *)rb->sd->fsdata;
    storeExpireNow(e);
    storeReleaseRequest(e);
    storeUfsDirReplRemove(e);
    if (e->swap_filen > -1 && e->swap_dirn == rb->sd->index)
        file_map_release(ufs->map, e->swap_filen);
    // Cleared before storeRelease, so that releasing the entry can no longer lead to a file number
    // that may by then belong to another object.
    e->swap_filen = -1;
    e->swap_dirn = -1;
    storeRelease(e);
}

// Applies one log record to the store. Deletions undo an older entry; additions are first checked
// for sense, then weighed against the entry with the same key and against the holder of the same
// file number. Each refusal raises a counter.
void storeUfsDirRebuildRecord(RebuildState *rb, const storeSwapLogData *s)
{
    CacheDir *sd = rb->sd;
    ufsinfo_t *ufs = (ufsinfo_t *)sd->fsdata;
    store_rebuild_data &c = rb->counts;
    if (s->op != SWAP_LOG_ADD && s->op != SWAP_LOG_DEL) {
        c.bad_log_op++;
        return;
    }
    // Keeps the low 24 bits as the file number: 0x01000005 becomes 5.
    const int filn = s->swap_filen & 0x00FFFFFF;
    const cache_key *key = (const cache_key *)s->key;
    debug(47, 3)("storeUfsDirRebuildFromSwapLog: %s %s %08X\n", swap_log_op_str[s->op], storeKeyHex(key),
                 (unsigned)filn);
    if (s->op == SWAP_LOG_DEL) {
        StoreEntry *e = storeGet(key);
        // A deletion counts only if it is more recent than the known entry. One that is as old or
        // older is skipped, so the entry stays.
        if (e && s->lastref > e->lastref) {
            storeUfsDirRebuildForget(rb, e);
            c.objcount--;
            c.cancelcount++;
        }
        return;
    }
    c.scancount++;
    // Reports every 4096 additions. The expected total is the log's size divided by the record
    // size, so it includes deletions too.
    if ((c.scancount & 0xFFF) == 0 && rb->log) {
        struct stat sb;
        if (fstat(fileno(rb->log), &sb) == 0)
            storeRebuildReportProgress(sd->index, (int)(sb.st_size / SWAP_LOG_RECORD_SIZE), rb->n_read);
    }
    store_rebuild_progress++;
    if (!storeUfsDirFilenoInRange(sd, filn, 0)) {
        c.invalid++;
        return;
    }
    // A record that names no object, or an empty one, is nobody's.
    if (storeKeyIsNull(key)) {
        c.invalid++;
        return;
    }
    if (s->swap_file_sz == 0) {
        c.zero_object_sz++;
        return;
    }
    if (EBIT_TEST(s->flags, KEY_PRIVATE)) {
        c.badflags++;
        return;
    }
    StoreEntry *e = storeGet(key);
    // With no entry for the key newer is 0. If key A holds file 5 and a record brings unknown key
    // B for file 5, used is 1 and newer 0: a clash is counted and A keeps the file.
    const int used = file_map_is_used(ufs->map, filn);
    const int newer = e && s->lastref > e->lastref;
    if (used && !newer) {
        c.clashcount++;
        return;
    }
    // Same object in the same file with a later access: the entry is updated in place and objcount
    // stays, since no object was added.
    if (used && e && e->swap_filen == filn && e->swap_dirn == sd->index) {
        if (e->store_status == STORE_OK) {
            e->lastref = s->timestamp;
            e->timestamp = s->timestamp;
            e->expires = s->expires;
            e->lastmod = s->lastmod;
            e->flags = storeUfsRestoredFlags(s->flags);
            e->refcount += s->refcount;
            storeUfsDirUnrefObj(sd, e);
        } else {
            debug(47, 1)("storeUfsDirRebuildFromSwapLog: bad condition\n");
            debug(47, 1)("\tSee %s:%d\n", __FILE__, __LINE__);
        }
        return;
    }
    if (used) {
        // Another object's newer record for the same file: the file is
        // that object's now, whatever this log said before.
        debug(47, 1)("WARNING: newer swaplog entry for dirno %d, fileno %08X\n", sd->index, (unsigned)filn);
        c.clashcount++;
        return;
    }
    // The object is known elsewhere with an access at least as recent, so the record is an
    // outdated duplicate.
    if (e && !newer) {
        c.dupcount++;
        return;
    }
    // The record is newer and names a free file. The old entry is dropped first, so that the key
    // is in the hash just once after the insert below.
    if (e) {
        storeUfsDirRebuildForget(rb, e);
        c.dupcount++;
    }
    c.objcount++;
    e = storeUfsAddDiskRestore(sd, key, filn, s->swap_file_sz, s->expires, s->timestamp, s->lastref, s->lastmod,
                               s->refcount, s->flags);
    // Goes to the ".new" log, which thus ends up with the surviving entries and without the
    // records refused above.
    storeDirSwapLog(e, SWAP_LOG_ADD);
}

static void storeUfsDirRebuildFromSwapLog(void *data)
{
    RebuildState *rb = (RebuildState *)data;
    unsigned char record[SWAP_LOG_RECORD_SIZE];
    // One slice handles at most rb->speed records and then queues itself again without delay, so
    // other events get their turn in between.
    for (int count = 0; count < rb->speed; count++) {
        // An incomplete record at the end of the log counts as the end, like a clean end of file.
        if (fread(record, SWAP_LOG_RECORD_SIZE, 1, rb->log) != 1) {
            debug(47, 1)("Done reading %s swaplog (%d entries)\n", rb->sd->path, rb->n_read);
            fclose(rb->log);
            rb->log = nullptr;
            // This frees rb, so the function has to return without touching it again.
            storeUfsDirRebuildDone(rb, "log");
            return;
        }
        rb->n_read++;
        storeSwapLogData s;
        storeSwapLogUnpack(record, &s);
        storeUfsDirRebuildRecord(rb, &s);
    }
    eventAdd("storeRebuild", storeUfsDirRebuildFromSwapLog, rb, 0.0, 1);
}

// All-hex names of at most 8 digits; 1 with the number.
static int storeUfsParseHexName(const char *name, unsigned long *number)
{
    const size_t len = strlen(name);
    // Checking the characters first keeps out what strtoul would accept on its own, such as a
    // sign, leading blanks or "0x". Eight digits at most cannot overflow.
    if (len == 0 || len > 8 || strspn(name, "0123456789abcdefABCDEF") != len)
        return 0;
    *number = strtoul(name, nullptr, 16);
    return 1;
}

// Returns a descriptor for the next file worth reading, -1 when this call found none but the scan
// goes on, or -2 when the whole tree is done. The position is kept in rb, so the caller just calls
// again.
static int storeUfsDirGetNextFile(RebuildState *rb, int *filn_p)
{
    CacheDir *sd = rb->sd;
    const ufsinfo_t *ufs = (const ufsinfo_t *)sd->fsdata;
    int fd = -1;
    int dirs_opened = 0;
    debug(47, 3)("storeUfsDirGetNextFile: flag=%d, %d: /%02X/%02X\n", rb->flags.init, sd->index, rb->curlvl1,
                 rb->curlvl2);
    if (rb->done)
        return -2;
    while (fd < 0 && rb->done == 0) {
        fd = -1;
        if (!rb->flags.init) {
            velko_assert(Config.cacheSwap.n_configured > 0);
            rb->flags.init = 1;
            rb->curlvl1 = 0;
            rb->curlvl2 = 0;
            rb->in_dir = 0;
        }
        if (rb->td == nullptr) {
            snprintf(rb->fullpath, sizeof(rb->fullpath), "%s/%02X/%02X", sd->path, rb->curlvl1, rb->curlvl2);
            // At most one directory is opened per call. When it is used up the call ends with -1,
            // which bounds the work done before the caller counts another step.
            if (dirs_opened)
                return -1;
            rb->td = OS2store_dir_ufs::opendir(rb->fullpath);
            dirs_opened++;
            if (rb->td == nullptr)
                debug(50, 1)("storeUfsDirGetNextFile: opendir: %s: %s\n", rb->fullpath, strerror(errno));
            else
                debug(47, 3)("storeUfsDirGetNextFile: Directory %s\n", rb->fullpath);
        }
        // A directory that could not be opened gives no name and is passed over like an empty one.
        const char *name = rb->td ? OS2store_dir_ufs::readdir(rb->td) : nullptr;
        if (name) {
            rb->in_dir++;
            unsigned long number;
            // File numbers have 24 bits, so names of 01000000 and above belong to no object.
            if (!storeUfsParseHexName(name, &number) || number >= (1ul << 24)) {
                debug(47, 3)("storeUfsDirGetNextFile: invalid %s\n", name);
                continue;
            }
            rb->fn = (int)number;
            if (!storeUfsDirFilenoInPlace(rb->fn, sd->index, rb->curlvl1, rb->curlvl2)) {
                debug(47, 3)("storeUfsDirGetNextFile: %08X does not belong in %d/%d/%d\n", (unsigned)rb->fn,
                             sd->index, rb->curlvl1, rb->curlvl2);
                continue;
            }
            // The number already has an owner, for example an object stored while the scan was
            // running.
            if (file_map_is_used(ufs->map, rb->fn)) {
                debug(47, 3)("storeUfsDirGetNextFile: Locked, continuing with next.\n");
                continue;
            }
            if (snprintf(rb->fullfilename, sizeof(rb->fullfilename), "%s/%s", rb->fullpath, name) >=
                (int)sizeof(rb->fullfilename))
                continue;
            debug(47, 3)("storeUfsDirGetNextFile: Opening %s\n", rb->fullfilename);
            fd = storeUfsOpenForReading(rb->fullfilename, nullptr);
            if (fd < 0)
                debug(50, 1)("storeUfsDirGetNextFile: %s: %s\n", rb->fullfilename, strerror(errno));
            else
                store_open_disk_fd++;
            // An opened file ends the loop through its condition; after a failed open the next
            // name is tried.
            continue;
        }
        if (rb->td)
            OS2store_dir_ufs::closedir(rb->td);
        rb->td = nullptr;
        rb->in_dir = 0;
        // Moves on like a counter: the second level runs through l2 directories, then the first
        // level steps by one. With 16 and 256, "/00/FF" is followed by "/01/00".
        if (++rb->curlvl2 < ufs->l2)
            continue;
        rb->curlvl2 = 0;
        if (++rb->curlvl1 < ufs->l1)
            continue;
        rb->curlvl1 = 0;
        // The loop ends here with fd still -1, and the -2 comes with the next call.
        rb->done = 1;
    }
    *filn_p = rb->fn;
    return fd;
}

// Judges a swap file by its first bytes and its size and returns one of the SCAN codes. Key and
// std may be partly filled on failure, so callers should use them just when SCAN_OK comes back.
int storeUfsDirScanHeader(const char *buf, int len, off_t file_size, cache_key *key, StoreMetaStd *std,
                          off_t *object_file_size)
{
    int hdr_len = 0;
    tlv *tlv_list = storeSwapMetaUnpack(buf, len, &hdr_len);
    // A header longer than the bytes read is incomplete and treated as no header.
    if (tlv_list == nullptr || hdr_len > len) {
        storeSwapTlvFree(tlv_list);
        return SCAN_BAD_HEADER;
    }
    int have_key = 0, have_std = 0, bad = 0;
    // Both the key and the standard fields must be present with the expected length. One wrong
    // length spoils the file even if another item of that type is right.
    for (const tlv *t = tlv_list; t; t = t->next) {
        if (t->type == STORE_META_KEY_MD5) {
            if (t->length != MD5_DIGEST_CHARS)
                bad = 1;
            else
                memcpy(key, t->value, MD5_DIGEST_CHARS);
            have_key = 1;
        } else if (t->type == STORE_META_STD) {
            if (t->length != STORE_HDR_METASIZE)
                bad = 1;
            else
                storeSwapMetaStdUnpack(t->value, std);
            have_std = 1;
        }
    }
    storeSwapTlvFree(tlv_list);
    if (bad || !have_key || !have_std)
        return SCAN_BAD_HEADER;
    if (storeKeyIsNull(key))
        return SCAN_NULL_KEY;
    const off_t stored = (off_t)std->swap_file_sz;
    // The stored size may count the header or not, or be 0 for unknown. With a header of 100 bytes
    // and a file of 1100, the values 0, 1000 and 1100 pass, and 900 is a mismatch.
    if (stored != 0 && stored != file_size - hdr_len && stored != file_size)
        return SCAN_SIZE_MISMATCH;
    *object_file_size = file_size;
    if (EBIT_TEST(std->flags, KEY_PRIVATE))
        return SCAN_PRIVATE;
    return SCAN_OK;
}

// Rebuilds from the files when there is no usable log. One slice makes up to rb->speed attempts,
// counting those that yield no file, and then requeues itself.
static void storeUfsDirRebuildFromDirectory(void *data)
{
    RebuildState *rb = (RebuildState *)data;
    CacheDir *sd = rb->sd;
    debug(47, 3)("storeUfsDirRebuildFromDirectory: DIR #%d\n", sd->index);
    for (int count = 0; count < rb->speed; count++) {
        int filn = 0;
        int fd = storeUfsDirGetNextFile(rb, &filn);
        if (fd == -2) {
            debug(47, 1)("Done scanning %s swaplog (%d entries)\n", sd->path, rb->n_read);
            storeUfsDirRebuildDone(rb, "scan");
            return;
        }
        if (fd < 0)
            continue;
        struct stat sb;
        if (fstat(fd_table[fd].handle, &sb) < 0) {
            debug(47, 1)("storeUfsDirRebuildFromDirectory: fstat(FD %d(%d)): %s\n", fd, fd_table[fd].handle,
                         strerror(errno));
            file_close(fd);
            store_open_disk_fd--;
            continue;
        }
        if ((++rb->counts.scancount & 0xFFFF) == 0)
            debug(47, 3)("  %s %7d files opened so far.\n", rb->sd->path, rb->counts.scancount);
        store_rebuild_progress++;
        debug(47, 9)("file_in: fd=%d %08X\n", fd, (unsigned)filn);
        if (sb.st_size == 0) {
            // A released swap file: free for the next object.
            file_close(fd);
            store_open_disk_fd--;
            continue;
        }
        char hdr_buf[SM_PAGE_SIZE];
        // One page is enough for the metadata; the object's own data behind it is not needed here.
        ssize_t len = read(fd_table[fd].handle, hdr_buf, sizeof(hdr_buf));
        statCounter.syscalls.disk.reads++;
        file_close(fd);
        store_open_disk_fd--;
        if (len < 0) {
            debug(47, 1)("storeUfsDirRebuildFromDirectory: read(FD %d): %s\n", fd, strerror(errno));
            continue;
        }
        cache_key key[MD5_DIGEST_CHARS];
        StoreMetaStd std{};
        off_t size = 0;
        int rc = storeUfsDirScanHeader(hdr_buf, (int)len, sb.st_size, key, &std, &size);
        switch (rc) {
        case SCAN_BAD_HEADER:
            debug(47, 1)("storeUfsDirRebuildFromDirectory: failed to get meta data\n");
            rb->counts.invalid++;
            // Files that cannot become objects are emptied at once, which frees their numbers for
            // new objects. The same is done for a null key, a wrong size and a private object.
            storeUfsDirUnlinkFile(sd, filn);
            continue;
        case SCAN_NULL_KEY:
            debug(47, 1)("storeUfsDirRebuildFromDirectory: NULL key\n");
            rb->counts.invalid++;
            storeUfsDirUnlinkFile(sd, filn);
            continue;
        case SCAN_SIZE_MISMATCH:
            debug(47, 1)("storeUfsDirRebuildFromDirectory: SIZE MISMATCH %ld!=%ld\n", (long)std.swap_file_sz,
                         (long)sb.st_size);
            rb->counts.invalid++;
            storeUfsDirUnlinkFile(sd, filn);
            continue;
        case SCAN_PRIVATE:
            storeUfsDirUnlinkFile(sd, filn);
            rb->counts.badflags++;
            continue;
        default:
            break;
        }
        debug(47, 3)("storeUfsDirRebuildFromDirectory: successful swap meta unpacking\n");
        StoreEntry *e = storeGet(key);
        // On equal times the known entry wins. The file found is left as it is and its number
        // stays unmarked, so storeDirClean will treat it as a stray later.
        if (e && e->lastref >= std.lastref) {
            rb->counts.dupcount++;
            continue;
        }
        if (e) {
            // The file on disk is more recent than the known entry, which is released first so
            // that the key is inserted just once.
            storeRelease(e);
            rb->counts.dupcount++;
        }
        rb->counts.objcount++;
        debug(47, 5)("  %s: timestamp %d lastref %d expires %d lastmod %d size %ld refcount %d flags %04X\n",
                     storeKeyHex(key), (int)std.timestamp, (int)std.lastref, (int)std.expires, (int)std.lastmod,
                     (long)size, (int)std.refcount, (unsigned)std.flags);
        e = storeUfsAddDiskRestore(sd, key, filn, (size_t)size, std.expires, std.timestamp, std.lastref, std.lastmod,
                                   std.refcount, std.flags);
        storeDirSwapLog(e, SWAP_LOG_ADD);
    }
    eventAdd("storeRebuild", storeUfsDirRebuildFromDirectory, rb, 0.0, 1);
}

static void storeUfsDirRebuildDone(RebuildState *rb, const char *what)
{
    (void)what;
    // Ends a rebuild begun by storeUfsDirRebuildBegin. Once the count reaches zero,
    // storeUfsDirMaintain and the stray-file cleaning start to work, as they wait for the rebuilds
    // of the whole cache.
    store_dirs_rebuilding--;
    storeUfsDirCloseTmpSwapLog(rb->sd);
    // Takes the counters out of rb, so it has to come before the cbdataFree below.
    storeRebuildDirDone(&rb->counts);
    if (rb->td)
        OS2store_dir_ufs::closedir(rb->td);
    cbdataFree(rb);
}

RebuildState *storeUfsDirRebuildStateNew(CacheDir *sd)
{
    CBDATA_RebuildState = cbdataRegisterType(CBDATA_RebuildState, "RebuildState", sizeof(RebuildState), nullptr);
    // Just sd is set here. The rest of the code counts on zeroed memory: the scan starts from
    // flags.init being 0 and td being null.
    RebuildState *rb = (RebuildState *)cbdataAllocate(CBDATA_RebuildState);
    rb->sd = sd;
    return rb;
}

void storeUfsDirRebuildStateFree(RebuildState *rb)
{
    cbdataFree(rb);
}

const store_rebuild_data *storeUfsDirRebuildCounts(const RebuildState *rb)
{
    return &rb->counts;
}

static void storeUfsDirRebuildBegin(CacheDir *sd)
{
    RebuildState *rb = storeUfsDirRebuildStateNew(sd);
    // In the foreground one slice of 2^30 steps is in effect the whole rebuild. In the background
    // 150 steps run at a time, with other events in between.
    rb->speed = foreground_rebuild ? (1 << 30) : 150;
    int clean = 0, zero = 0;
    FILE *fp = storeDirOpenTmpSwapLog(sd, &clean, &zero);
    EVH *func;
    // An empty log says nothing about the files, so the tree itself is read. The log is closed
    // here because nothing else will close it.
    if (fp == nullptr || zero) {
        if (fp)
            fclose(fp);
        func = storeUfsDirRebuildFromDirectory;
    } else {
        rb->log = fp;
        rb->flags.clean = clean ? 1 : 0;
        func = storeUfsDirRebuildFromSwapLog;
    }
    if (!clean)
        rb->flags.need_to_validate = 1;
    debug(47, 1)("Rebuilding storage in %s (%s)\n", sd->path, clean ? "CLEAN" : "DIRTY");
    // Raised before the event runs, so maintenance is already held back while the first slice is
    // waiting.
    store_dirs_rebuilding++;
    eventAdd("storeRebuild", func, rb, 0.0, 1);
}

/* ------------------------------------------------------------ maintenance */

static void storeUfsDirMaintain(CacheDir *sd)
{
    // During a rebuild the entries and the current size are incomplete, so nothing is evicted on
    // that basis.
    if (store_dirs_rebuilding)
        return;
    double f;
    // Avoids dividing by zero, or by a negative range, when the low mark is not below the maximum.
    if (sd->max_size <= sd->low_size)
        f = sd->cur_size >= sd->low_size ? 1.0 : 0.0;
    else
        f = (double)(sd->cur_size - sd->low_size) / (double)(sd->max_size - sd->low_size);
    if (f < 0.0)
        f = 0.0;
    if (f > 1.0)
        f = 1.0;
    // With low mark 900, maximum 1000 and current size 950, f is 0.5: up to 300 entries are
    // scanned and 45 removed. The limits run from 100 and 10 at f = 0 to 500 and 80 at f = 1.
    const int max_scan = (int)(f * 400.0 + 100.0);
    const int max_remove = (int)(f * 70.0 + 10.0);
    debug(47, 3)("storeMaintainSwapSpace: f=%f, max_scan=%d, max_remove=%d\n", f, max_scan, max_remove);
    if (!sd->repl || !sd->repl->PurgeInit)
        return;
    RemovalPurgeWalker *walker = sd->repl->PurgeInit(sd->repl, max_scan);
    int removed = 0;
    // The size is looked at again before each removal, so eviction stops once it falls below the
    // low mark, even if the quota is not used up.
    while (sd->cur_size >= sd->low_size && removed < max_remove) {
        StoreEntry *e = walker->Next(walker);
        if (!e)
            break;
        removed++;
        storeRelease(e);
    }
    walker->Done(walker);
    debug(47, removed ? 2 : 3)("storeUfsDirMaintain: %s removed %d/%d f=%.03f max_scan=%d\n", sd->path, removed,
                               max_remove, f, max_scan);
}

/* ------------------------------------------------------------ stray files */

static int storeUfsCleanCandidateCompare(const void *a, const void *b)
{
    const unsigned long x = *(const unsigned long *)a, y = *(const unsigned long *)b;
    // Sorts from high to low. Comparing instead of subtracting avoids a difference that does not
    // fit an int.
    return x < y ? 1 : (x > y ? -1 : 0);
}

// The ufs directories with an open log, in directory order; returns the
// number of second-level directories they have.
static int storeUfsDirCleanIndexBuild(void)
{
    xfree(ufs_dir_index);
    ufs_dir_index = (CacheDir **)xcalloc((size_t)(n_ufs_dirs > 0 ? n_ufs_dirs : 1), sizeof(CacheDir *));
    int count = 0, total_l2 = 0;
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        CacheDir *sd = &Config.cacheSwap.items[i];
        if (strncmp(sd->type, "ufs", 3) != 0)
            continue;
        // Relies on the log of each ufs directory being open; otherwise the array, sized by
        // n_ufs_dirs, would be too small.
        velko_assert(count < n_ufs_dirs);
        ufs_dir_index[count++] = sd;
        const ufsinfo_t *ufs = (const ufsinfo_t *)sd->fsdata;
        // With 16 and 256 a directory adds 4096. The sum is the range from which
        // storeDirCleanEvent picks its starting point.
        total_l2 += ufs->l1 * ufs->l2;
    }
    velko_assert(count == n_ufs_dirs);
    return total_l2;
}

// Empties stray files in one second-level directory and returns how many it dealt with. At least
// one log must be open. A missing directory is created, and the call then returns 0.
int storeDirClean(int swap_index)
{
    velko_assert(n_ufs_dirs > 0);
    if (ufs_dir_index == nullptr)
        storeUfsDirCleanIndexBuild();
    const int n = n_ufs_dirs;
    CacheDir *sd = ufs_dir_index[swap_index % n];
    const ufsinfo_t *ufs = (const ufsinfo_t *)sd->fsdata;
    // Successive indexes alternate between cache directories, then step through the first level,
    // then the second. With 2 cache directories of 16 by 256, index 37 gives cache directory 1 and
    // j = 18, so D1 = 2 and D2 = 1: "/02/01".
    const int j = swap_index / n;
    const int D1 = j % ufs->l1;
    const int D2 = (j / ufs->l1) % ufs->l2;
    char p1[UFS_CLEAN_PATH_BUF];
    snprintf(p1, sizeof(p1), "%s/%02X/%02X", sd->path, D1, D2);
    debug(36, 3)("storeDirClean: Cleaning directory %s\n", p1);
    OS2store_dir_ufs::DIR *dp = OS2store_dir_ufs::opendir(p1);
    if (dp == nullptr) {
        const int err = errno;
        if (err == ENOENT) {
            debug(36, 0)("storeDirClean: WARNING: Creating %s\n", p1);
            if (mkdir(p1, 0755) == 0)
                return 0;
        }
        debug(50, 0)("storeDirClean: %s: %s\n", p1, strerror(errno));
        safeunlink(p1, 1);
        return 0;
    }
    unsigned long files[20];
    int k = 0;
    const char *name;
    // Stops after 20 candidates, which bounds the time spent in a directory full of strays; the
    // others wait for a later round.
    while (k < 20 && (name = OS2store_dir_ufs::readdir(dp)) != nullptr) {
        unsigned long number;
        if (!storeUfsParseHexName(name, &number))
            continue;
        const int filn = number > INT32_MAX ? -1 : (int)number;
        // A file is kept when its number is in range, marked in the map and belongs in this
        // directory. The range test comes first because it protects the map lookup.
        const int known = filn >= 0 && storeUfsDirFilenoInRange(sd, filn, 1) && file_map_is_used(ufs->map, filn) &&
                          storeUfsDirFilenoInPlace(filn, sd->index, D1, D2);
        if (known)
            continue;
        // Only a regular file with bytes in it, never through a link: an
        // empty one is a released swap file already.
        char p2[UFS_CLEAN_PATH_BUF];
        if (snprintf(p2, sizeof(p2), "%s/%s", p1, name) >= (int)sizeof(p2))
            continue;
        struct stat sb;
        if (lstat(p2, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size == 0)
            continue;
        files[k++] = number;
    }
    OS2store_dir_ufs::closedir(dp);
    if (k == 0)
        return 0;
    qsort(files, (size_t)k, sizeof(files[0]), storeUfsCleanCandidateCompare);
    // Of the candidates, sorted from high to low, the ten highest numbers are emptied now.
    if (k > 10)
        k = 10;
    for (int n2 = 0; n2 < k; n2++) {
        debug(36, 3)("storeDirClean: Cleaning file %08X\n", (unsigned)files[n2]);
        char p2[UFS_CLEAN_PATH_BUF];
        if (snprintf(p2, sizeof(p2), "%s/%08X", p1, (unsigned)files[n2]) < (int)sizeof(p2))
            os2port::truncate(p2, 0);
        statCounter.swap.files_cleaned++;
    }
    debug(36, 3)("Cleaned %d unused files from %s\n", k, p1);
    return k;
}

void storeDirCleanEvent(void *unused)
{
    (void)unused;
    static int swap_index = 0;
    int n = 0;
    // The logs are closed only around a reconfiguration and at the end.
    if (n_ufs_dirs == 0) {
        eventAdd("storeDirClean", storeDirCleanEvent, nullptr, 15.0, 1);
        return;
    }
    if (ufs_dir_index == nullptr) {
        const int total_l2 = storeUfsDirCleanIndexBuild();
        // A random starting point keeps restarts from cleaning the same first directories over and
        // over.
        swap_index = (int)((unsigned)rand() % (unsigned)(total_l2 > 0 ? total_l2 : 1));
        if (store_dirs_rebuilding)
            n = n_ufs_dirs;
    }
    // Cleaning waits until the rebuilds are done: before that the map lacks files not yet read,
    // and these would be taken for strays.
    if (!store_dirs_rebuilding) {
        store_rebuild_progress = 0;
        n = storeDirClean(swap_index);
        swap_index++;
    }
    // The more files were found, the sooner the next round: 0 gives 15 seconds, 4 about 5.5 and 10
    // about 1.2.
    eventAdd("storeDirClean", storeDirCleanEvent, nullptr, 15.0 * exp(-0.25 * (double)n), 1);
}

/* ------------------------------------------------------------ I/O state pool */

void *storeUfsIoStateAlloc(void)
{
    velko_assert(ufs_state_pool != nullptr);
    void *state = memPoolAlloc(ufs_state_pool);
    // Cleared here so that a reused block does not carry over values from an earlier transfer.
    memset(state, 0, sizeof(UfsIoState));
    return state;
}

void storeUfsIoStateFree(void *state)
{
    // After storeUfsDirDone the pool is gone, and a state handed back late is ignored.
    if (ufs_state_pool)
        memPoolFree(ufs_state_pool, state);
}
