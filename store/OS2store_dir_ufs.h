// The "ufs" cache-directory type: one file per object in a two-level tree
// below the cache_dir path, found by its file number; a bitmap of the
// numbers in use.
#pragma once

#include "store/filemap.h"
#include "store/store_dir.h"
#include "store/store_key_md5.h"
#include "store/store_swapmeta.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

// Bytes of a swap file's path, its terminator included.
#define UFS_PATH_BUF 256

struct ufsinfo_t {
    int swaplog_fd;  // -1 when closed
    int l1;
    int l2;
    fileMap *map;
    int suggest;     // the next file number to try
    int open_files;
    // The directory held open once: every swap file is opened below it, so
    // an open walks three names, not the whole path (-1: not open yet).
    int dir_handle;
};

// The per-file state of an open swap file.
struct UfsIoState {
    int fd;
    struct {
        unsigned int close_request : 1;
        unsigned int reading : 1;
        unsigned int writing : 1;
    } flags;
    int drain_error;  // a write error met while the descriptor was closing
};

void storeUfsDirSetup(storefs_entry_t *storefs);

// "path/%02X/%02X/%08X" of a file number into buf (UFS_PATH_BUF bytes);
// the static buffer when buf is null.
char *storeUfsDirFullPath(const CacheDir *dir, int filn, char *buf);
int storeUfsDirFilenoInRange(const CacheDir *dir, int filn, int strict);
int storeUfsDirFilenoInPlace(int filn, int dirn, int first, int second);
void storeUfsDirUnlinkFile(const CacheDir *dir, int filn);
void storeUfsDirReplAdd(CacheDir *dir, StoreEntry *e);
void storeUfsDirReplRemove(StoreEntry *e);
// Opens a swap file for reading: a regular file, never through a link; its
// size goes to size when that is given.
int storeUfsOpenForReading(const char *path, off_t *size, const CacheDir *dir = nullptr);
// The directory's kept handle, opened at its first use; -1 when it cannot be.
int storeUfsDirHandle(const CacheDir *dir);

// The per-file states come from the pool "UFS IO State data".
void *storeUfsIoStateAlloc(void);
void storeUfsIoStateFree(void *state);

// Directory listing as the type reads its tree: "." and ".." are left out.
namespace OS2store_dir_ufs {
struct DIR;
DIR *opendir(const char *path);
// The next name, null at the end or on an error.
const char *readdir(DIR *handle);
// 0, or 1 when the close failed.
int closedir(DIR *handle);
} // namespace OS2store_dir_ufs

// The swap log: fixed 48-byte little-endian records.
#define SWAP_LOG_RECORD_SIZE 48
struct storeSwapLogData {
    unsigned char op;
    int32_t swap_filen;
    int32_t timestamp;
    int32_t lastref;
    int32_t expires;
    int32_t lastmod;
    uint32_t swap_file_sz;
    uint16_t refcount;
    uint16_t flags;
    unsigned char key[MD5_DIGEST_CHARS];
};
// Reserved bytes are written as zero.
void storeSwapLogPack(const storeSwapLogData *d, unsigned char out[SWAP_LOG_RECORD_SIZE]);
void storeSwapLogUnpack(const unsigned char in[SWAP_LOG_RECORD_SIZE], storeSwapLogData *d);
// The name of a directory's log with a suffix (".new", ".clean",
// ".last-clean" or none), in a static buffer; a name too long is fatal.
char *storeUfsDirSwapLogPath(const CacheDir *dir, const char *suffix);
// The clean log's writes go through here (tests put a failing or
// counting writer in its place).
extern ssize_t (*storeUfsCleanLogWriter)(int fd, const void *buf, size_t len);
// Directories whose swap log is open, and the stray-cleaning index of them.
extern int n_ufs_dirs;
extern CacheDir **ufs_dir_index;

// The rebuild of one directory.
struct RebuildState;
struct store_rebuild_data;
// A state that reads no log, for records handed over one by one.
RebuildState *storeUfsDirRebuildStateNew(CacheDir *dir);
void storeUfsDirRebuildStateFree(RebuildState *rb);
const store_rebuild_data *storeUfsDirRebuildCounts(const RebuildState *rb);
// One swap-log record through the rebuild's rules.
void storeUfsDirRebuildRecord(RebuildState *rb, const storeSwapLogData *s);
StoreEntry *storeUfsAddDiskRestore(CacheDir *dir, const cache_key *key, int file_number, size_t swap_file_sz,
                                   time_t expires, time_t timestamp, time_t lastref, time_t lastmod,
                                   uint32_t refcount, uint16_t flags);

// What the directory scan makes of a swap file's first bytes.
enum {
    SCAN_OK = 0,
    SCAN_BAD_HEADER,    // no usable meta header, or one longer than what was read
    SCAN_NULL_KEY,
    SCAN_SIZE_MISMATCH,
    SCAN_PRIVATE,       // stored flags with a private key
};
// buf[0, len) are the first bytes of a file of file_size bytes; on
// SCAN_OK and the last two, key, std and the object's file size are set.
int storeUfsDirScanHeader(const char *buf, int len, off_t file_size, cache_key *key, StoreMetaStd *std,
                          off_t *object_file_size);

// Stray-file cleaning: one second-level directory per run.
int storeDirClean(int swap_index);
void storeDirCleanEvent(void *unused);

// The store I/O operations of the type.
storeIOState *storeUfsCreate(CacheDir *dir, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *callback_data);
storeIOState *storeUfsOpen(CacheDir *dir, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *callback_data);
void storeUfsClose(CacheDir *dir, storeIOState *sio);
void storeUfsRead(CacheDir *dir, storeIOState *sio, char *buf, size_t size, off_t offset, STRCB *callback,
                  void *callback_data);
void storeUfsWrite(CacheDir *dir, storeIOState *sio, char *buf, size_t size, off_t offset, FREE *free_func);
void storeUfsUnlink(CacheDir *dir, StoreEntry *e);
