// The descriptor table: one process-wide array of records indexed by
// descriptor, standing over sockets, files, pipes and the standard streams.
// It chooses slots, maps socket numbers back to descriptors, keeps the list
// of pipes the select pass serves on every call, and the helper child table.
#pragma once

#include "platform/velko_build.h"

#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/types.h>

struct iovec;

// Descriptor types.
enum {
    FD_NONE = 0,
    FD_LOGFILE = 1,
    FD_FILE = 2,
    FD_SOCKET = 3,
    FD_PIPE = 4,
    FD_PIPE_READ = 5,
    FD_PIPE_WRITE = 6,
    FD_UNKNOWN_TYPE = 7
};
extern const char *fdTypeStr[];

// Handlers armed on a descriptor; data is callback data.
typedef void PF(int fd, void *data);
// Read-defer test: 0 read now, 1 leave out of this pass, -1 slow set.
typedef int DEFER(int fd, void *data);
typedef void DWCB(int fd, int errflag, size_t len, void *data);

struct close_handler;
struct dwrite_q;
struct CommWriteStateData;

// Socket sets of the select emulation, by socket number.
#define VELKO_SOCKSET_BITS 2560
#define VELKO_SOCKSET_MAX 8192
#if VELKO_SOCKSET_MASK
struct sock_set {
    uint32_t bits[VELKO_SOCKSET_BITS / 32];
};
#else
struct sock_set {
    uint32_t fd_count;  // 16-bit count in a 32-bit word
    int fd_array[VELKO_SOCKSET_MAX];
};
#endif
void sockSetZero(sock_set *set);
// 0, or -1 when the set cannot hold the socket (number or count).
int sockSetAdd(int sock, sock_set *set);
void sockSetRemove(int sock, sock_set *set);
int sockSetHas(int sock, const sock_set *set);
// Sockets in the set: bits set, or entries counted.
int sockSetCount(const sock_set *set);
void sockSetCopy(sock_set *dst, const sock_set *src);

// Record flags.
#define FDE_OPEN 0x01
#define FDE_CLOSE_REQUEST 0x02
#define FDE_WRITE_DAEMON 0x04
#define FDE_CLOSING 0x08
#define FDE_SOCKET_EOF 0x10
#define FDE_NOLINGER 0x20
#define FDE_NONBLOCKING 0x40
#define FDE_IPC 0x80
// flags2
#define FDE2_CALLED_CONNECT 0x01
#define FDE2_NODELAY 0x02
#define FDE2_CLOSE_ON_EXEC 0x04
#define FDE2_READ_PENDING 0x08

// Disk-layer state of a descriptor.
struct fde_disk {
    DWCB *wrt_handle;
    void *wrt_handle_data;
    dwrite_q *write_q;
    dwrite_q *write_q_tail;
    off_t offset;
};

struct velko_fde {
    int32_t handle;  // system handle; -1 when closed
    uint32_t type;
    uint16_t local_port;
    uint16_t remote_port;
    struct in_addr local_addr;
    uint8_t tos;
    char ipaddr[16];
    char desc[64];
    uint8_t flags;
    uint8_t flags2;
    // 64-bit: one long-lived connection carries more than 2 GB, and a
    // persistent one more than 2^31 requests
    int64_t in_bytes;
    int64_t out_bytes;
    int64_t uses;
    fde_disk disk;
    PF *read_handler;
    void *read_data;
    PF *write_handler;
    void *write_data;
    PF *timeout_handler;
    int32_t timeout;  // absolute seconds; 0 none
    void *timeout_data;
    close_handler *close_handlers;
    DEFER *defer_check;
    void *defer_data;
    CommWriteStateData *rwstate;

    int open(const char *description);
    int close(void);
    int read(char *buf, int size);
    // A socket's read scattered over pieces; -1 with EINVAL for any other
    // kind of record, which callers read with read() instead.
    int readv(const struct iovec *iov, int iovcnt);
    int write(const char *buf, int size);
    int GetSocket(void);
    int GetFileHandle(void);
    // Adds the record's socket to a set (the FD_SET of the platform).
    int FdSet(sock_set *set);
    int CheckHandle(void) const { return handle < 0 ? -1 : 0; }
    int isOpen(void) const { return (flags & FDE_OPEN) != 0; }
    void reset(void);
};

#define PIPE_LIST_MAX 256
#define CHILD_TABLE_MAX 256
#define PIPE_LISTED 4
#define PIPE_READ_ARMED 1
#define PIPE_WRITE_ARMED 2

struct pipe_entry {
    int32_t fd;
    int32_t flags;
};

struct child_entry {
    pid_t pid;
    char name[64];
};

struct velko_fdeArray {
    int count;
    int size;
    int iCurrent;
    int Number_FD;
    int max_socket;
    int min_socket;
    velko_fde *records;
    int *SocketToIndex;
    int SocketToIndexLen;
    int pipe_count;
    pipe_entry pipes[PIPE_LIST_MAX];
    int child_count;
    child_entry children[CHILD_TABLE_MAX];
    int armed_read_pipes;
    int armed_write_pipes;
    // The watchdog reads the child table from its own thread.
    std::mutex child_lock;

    velko_fdeArray();
    ~velko_fdeArray();

    velko_fde &operator[](int fd) { return records[fd]; }

    int open(int *fd, int handle, int type, const char *description);
    int Add(int handle, int type);
    int close(int fd);
    void closeAll(void);
    int check(int fd, int caller);
    int checkSocket(int fd, int caller);
    void sFD_SET(int fd, sock_set *set, int caller);
    int sFD_ISSET(int fd, const sock_set *set, int caller);
    void sFD_CLR(int fd, sock_set *set, int caller);
    int MarkReadyPipe(int fd);
    int MarkWritePipe(int fd);
    int MarkClearReadyPipe(int fd, int which);
    int FindPipe(int fd, int mask);
    int AddPipe(int fd, int type);
    int RemovePipe(int fd);
    // Descriptor of a socket number, -1 none.
    int SocketIndex(int sock) const;
    // Moves a descriptor from one socket number to another (connect retry).
    void ChangeSocket(int fd, int new_sock);
    // New size (the -H option): n + 1 records, at most 65536.
    void Resize(int n);

    // Helper children: 0 added, -1 table full.
    int AddChild(pid_t pid, const char *name);
    int ChildCount(void);
    // Copy of entry i; 0, or -1 past the end.
    int ChildAt(int i, child_entry *out);
    void ClearChildren(void);
};

extern velko_fdeArray fd_table;

extern int reserved_fds;

void fdSetNote(int fd, const char *text);
int fdUsageIsHigh(void);
void fdReserveAdjust(void);
void fdDumpOpenList(void);
void fdTableFree(void);
// Registered with atexit by main.
void fdTableCloseAllAtExit(void);
