#include "store/OS2store_dir_ufs.h"

#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/debug.h"
#include "core/disk.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "platform/velko_build.h"
#include "store/store.h"

#include <cerrno>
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
static void storeUfsDirCheckNames(const char *path, int l1, int l2);

// The type has no options of its own.
static const CacheDirOption ufs_options[] = {
    {nullptr, nullptr, nullptr},
};

/* ------------------------------------------------------------ registration */

void storeUfsDirSetup(storefs_entry_t *storefs)
{
    velko_assert(!ufs_initialised);
    storefs->parsefunc = storeUfsDirParse;
    storefs->reconfigurefunc = storeUfsDirReconfigure;
    storefs->donefunc = storeUfsDirDone;
    ufs_state_pool = memPoolCreate("UFS IO State data", sizeof(UfsIoState));
    ufs_initialised = 1;
}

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
    char message[128];
    *size = configNextInteger();
    // The size in KB must fit a signed 32-bit number.
    if (*size <= 0 || (int64_t)*size * 1024 > INT32_MAX) {
        snprintf(message, sizeof(message), "%s: invalid size value", who);
        fatalError(message);
    }
    *l1 = configNextInteger();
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
    const int file_len = snprintf(nullptr, 0, "%s/%02X/%02X/%08X", path, l1 - 1, l2 - 1, 0xFFFFFFu);
    const int tree_len = snprintf(nullptr, 0, "%s/%02X/%02X", path, l1 - 1, l2 - 1);
    if (file_len >= UFS_PATH_BUF || file_len >= UFS_CLEAN_PATH_BUF || tree_len >= UFS_TREE_PATH_BUF ||
        strlen(path) > UFS_LOG_PATH_MAX)
        fatalErrorFormat("storeUfsDirParse: cache_dir path too long for this build: %s", path);
}

static void storeUfsDirParse(CacheDir *dir, int index, char *path)
{
    int size, l1, l2;
    storeUfsDirReadSizes(dir, "storeUfsDirParse", &size, &l1, &l2);
    storeUfsDirCheckNames(path, l1, l2);
    ufsinfo_t *ufs = (ufsinfo_t *)xcalloc(1, sizeof(ufsinfo_t));
    ufs->swaplog_fd = -1;
    ufs->l1 = l1;
    ufs->l2 = l2;
    ufs->map = nullptr;
    ufs->suggest = 0;
    ufs->open_files = 0;
    dir->fsdata = ufs;
    dir->index = index;
    dir->path = xstrdup(path);
    dir->max_size = (long)size * 1024;
    dir->init = storeUfsDirStart;
    dir->newfs = storeUfsDirMakeDirs;
    dir->dump = storeUfsDirDumpLine;
    dir->freefs = storeUfsDirDispose;
    dir->dblcheck = storeUfsCleanupDoubleCheck;
    dir->statfs = storeUfsDirStatsPage;
    dir->maintainfs = nullptr;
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
    dir->log.open = nullptr;
    dir->log.close = nullptr;
    dir->log.write = nullptr;
    dir->log.clean.start = nullptr;
    dir->log.clean.nextentry = nullptr;
    dir->log.clean.done = nullptr;
    parseCacheDirOptions(dir, ufs_options, 0);
}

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
    configDumpPrintf(e, " %d %d %d", (int)(dir->max_size >> 10), ufs->l1, ufs->l2);
    dumpCacheDirOptions(e, ufs_options, dir);
}

static void storeUfsDirDispose(CacheDir *dir)
{
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    if (!ufs)
        return;
    if (ufs->swaplog_fd >= 0 && dir->log.close)
        dir->log.close(dir);
    file_map_free(ufs->map);
    xfree(ufs);
    dir->fsdata = nullptr;
}

/* ------------------------------------------------------------ paths */

char *storeUfsDirFullPath(const CacheDir *dir, int filn, char *buf)
{
    static char fullpath[UFS_PATH_BUF];
    const ufsinfo_t *ufs = (const ufsinfo_t *)dir->fsdata;
    if (!buf)
        buf = fullpath;
    const int l1 = ufs->l1;
    const int l2 = ufs->l2;
    snprintf(buf, UFS_PATH_BUF, "%s/%02X/%02X/%08X", dir->path, ((filn / l2) / l2) % l1, (filn / l2) % l2,
             (unsigned)filn);
    return buf;
}

int storeUfsDirFilenoInRange(const CacheDir *dir, int filn, int strict)
{
    const ufsinfo_t *ufs = (const ufsinfo_t *)dir->fsdata;
    if (filn < 0)
        return 0;
    if (strict && ufs->map && filn > ufs->map->max_n_files)
        return 0;
    return 1;
}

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

int storeUfsOpenForReading(const char *path)
{
    // A link or a special file in the tree is no swap file of ours, and a
    // fifo must not block the open.
    int fd = file_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat sb;
    if (fstat(fd_table[fd].handle, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        file_close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

/* ------------------------------------------------------------ policy */

void storeUfsDirReplAdd(CacheDir *dir, StoreEntry *e)
{
    if (dir->repl && dir->repl->Add)
        dir->repl->Add(dir->repl, e, &e->repl);
}

void storeUfsDirReplRemove(StoreEntry *e)
{
    if (e->swap_dirn < 0 || e->swap_dirn >= Config.cacheSwap.n_configured)
        return;
    CacheDir *dir = &Config.cacheSwap.items[e->swap_dirn];
    if (dir->repl && dir->repl->Remove)
        dir->repl->Remove(dir->repl, e, &e->repl);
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
    if (!ufs->map)
        ufs->map = file_map_create();
    if (storeUfsDirVerifyCacheDirs(dir) < 0)
        fatalError("\tFailed to verify one of the swap directories, Check cache.log\n"
                   "\tfor details.  Run 'velko -z' to create swap directories\n"
                   "\tif needed, or if running Velko for the first time.");
    storeDirFsBlockSize(dir->path, &dir->blksize);
    debug(47, 0)("%s: blocksize %d\n", dir->path, dir->blksize);
}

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

static void storeUfsDirMakeDirs(CacheDir *dir)
{
    const ufsinfo_t *ufs = (const ufsinfo_t *)dir->fsdata;
    char l1path[UFS_TREE_PATH_BUF];
    char l2path[UFS_TREE_PATH_BUF];
    debug(47, 0)("Creating swap space in %s\n", dir->path);
    storeUfsDirEnsureDirectory(dir->path, 0);
    for (int i = 0; i < ufs->l1; i++) {
        snprintf(l1path, sizeof(l1path), "%s/%02X", dir->path, i);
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

struct DIR {
    ::DIR *dir;
    char name[NAME_MAX + 1];
};

DIR *opendir(const char *path)
{
    ::DIR *d = ::opendir(path);
    if (!d) {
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
    int rc = ::closedir(handle->dir) != 0 ? 1 : 0;
    xfree(handle);
    return rc;
}

} // namespace OS2store_dir_ufs

/* ------------------------------------------------------------ I/O state pool */

void *storeUfsIoStateAlloc(void)
{
    velko_assert(ufs_state_pool != nullptr);
    void *state = memPoolAlloc(ufs_state_pool);
    memset(state, 0, sizeof(UfsIoState));
    return state;
}

void storeUfsIoStateFree(void *state)
{
    if (ufs_state_pool)
        memPoolFree(ufs_state_pool, state);
}
