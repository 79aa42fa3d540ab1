// The "ufs" cache-directory type: one file per object in a two-level tree
// below the cache_dir path, found by its file number; a bitmap of the
// numbers in use.
#pragma once

#include "store/filemap.h"
#include "store/store_dir.h"

// Bytes of a swap file's path, its terminator included.
#define UFS_PATH_BUF 256

struct ufsinfo_t {
    int swaplog_fd;  // -1 when closed
    int l1;
    int l2;
    fileMap *map;
    int suggest;     // the next file number to try
    int open_files;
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
// Opens a swap file for reading: a regular file, never through a link.
int storeUfsOpenForReading(const char *path);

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

// The store I/O operations of the type.
storeIOState *storeUfsCreate(CacheDir *dir, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *callback_data);
storeIOState *storeUfsOpen(CacheDir *dir, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *callback_data);
void storeUfsClose(CacheDir *dir, storeIOState *sio);
void storeUfsRead(CacheDir *dir, storeIOState *sio, char *buf, size_t size, off_t offset, STRCB *callback,
                  void *callback_data);
void storeUfsWrite(CacheDir *dir, storeIOState *sio, char *buf, size_t size, off_t offset, FREE *free_func);
void storeUfsUnlink(CacheDir *dir, StoreEntry *e);
