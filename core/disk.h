// File access by descriptor: opens registered in the table, positioned
// reads and queued writes, each carried out at once with its callback.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct MemBuf;
typedef void FREE(void *);

// Results passed to disk handlers.
#define DISK_OK (0)
#define DISK_ERROR (-1)
#define DISK_EOF (-2)
#define DISK_NO_SPACE_LEFT (-6)

typedef void DRCB(int fd, const char *buf, int size, int errflag, void *data);
typedef void DWCB(int fd, int errflag, size_t len, void *data);

struct dread_ctrl {
    int fd;
    off_t offset;
    int req_len;
    char *buf;
    int end_of_file;
    DRCB *handler;
    void *client_data;
};

struct dwrite_q {
    off_t file_offset;  // -1: at the current position
    char *buf;
    size_t len;
    size_t buf_offset;
    dwrite_q *next;
    FREE *free_func;
};

void diskSetup(void);
// mode: open(2) flags; a write-only open appends.
int file_open(const char *path, int mode);
// The same, for a path that names a file below the directory held open as
// dir_handle (path's first dir_len bytes name that directory): the name
// below it is looked up from the handle. -1 as the handle opens by path.
int file_open_below(int dir_handle, size_t dir_len, const char *path, int mode);
void file_close(int fd);
// Whether every page of len bytes at offset of the file is in the page
// cache, so that sending them waits for no disk. 0 when the system cannot
// tell (no such call, an error): the caller then takes another way.
int file_range_cached(int fd, off_t offset, size_t len);
// Has the kernel read len bytes at offset of the file into the page cache,
// without waiting for them.
void file_range_prefetch(int fd, off_t offset, size_t len);
void diskFileRead(int fd, char *buf, int req_len, off_t offset, DRCB *handler, void *client_data);
void diskFileWrite(int fd, off_t file_offset, const char *buf, size_t len, DWCB *handle,
                   void *handle_data, FREE *free_func);
void diskFileWriteMemBuf(int fd, off_t offset, MemBuf mb, DWCB *handler, void *handler_data);
void diskHandleWrite(int fd, void *unused);
int diskWriteQueueEmpty(int fd);
