// The socket layer: sockets on descriptors of the table, non-blocking
// connects with retries, queued writes, close handlers and time-outs.
#pragma once

#include "core/velkoClass.h"

#include <cstddef>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

struct MemBuf;
struct ipcache_addrlist;
typedef void FREE(void *);

// Result codes of the socket layer and the select pass.
#define COMM_OK (0)
#define COMM_FAIL (-1)
#define COMM_AGAIN (-3)
#define COMM_TIMED_OUT (-4)
#define COMM_ALL_IDLE (-5)
#define COMM_INPROGRESS (-6)
#define COMM_CONNECT_FAILED (-7)
#define COMM_DNS_FAILED (-8)
#define COMM_CLOSING (-9)

// comm_open flags.
#define OPEN_NONBLOCKING 0x01
#define OPEN_NO_CLOEXEC 0x02
#define OPEN_REUSEADDR 0x04

// Selection types of commSetSelect.
#define COMM_SELECT_READ 1
#define COMM_SELECT_WRITE 2

typedef void CNCB(int fd, int status, void *data);
typedef void CWCB(int fd, char *buf, size_t size, int status, void *data);

struct CommWriteStateData {
    char *buf;
    size_t size;
    size_t offset;
    CWCB *handler;
    void *handler_data;
    FREE *free_func;
    // A gathered write: the caller's pieces, advanced in place as they go.
    struct iovec *iov;
    int iovcnt;
    // A file write: size bytes of the file on descriptor file_fd.
    int file_fd;
    off_t file_offset;
    size_t file_from;  // where in the stream the file's bytes begin
};

struct close_handler {
    PF *handler;
    void *data;
    close_handler *next;
};

struct ConnectStateData {
    char *host;
    unsigned short port;
    struct sockaddr_in S;
    CNCB *callback;
    void *data;
    struct in_addr in_addr;
    int fd;
    int tries;
    int addrcount;
    int connstart;
    int xerrno;  // errno of the last failed attempt, handed to the callback
};

void commSetup(void);
int comm_open(int sock_type, int proto, struct in_addr addr, unsigned short port, int flags,
              unsigned char tos, const char *note);
int comm_open_plain(int sock_type, int proto, struct in_addr addr, unsigned short port,
                    int flags, const char *note);
int commBind(int s, struct in_addr in_addr, unsigned short port);
int comm_listen(int fd);
int comm_accept(int fd, struct sockaddr_in *peer, struct sockaddr_in *me);
void commConnectStart(int fd, const char *host, unsigned short port, CNCB *callback, void *data);
// Answer of the name lookup of a connect (an IP cache handler): the
// address list, or none on failure.
void commConnectDnsHandle(const ipcache_addrlist *ia, void *data);
// The name lookup a connect starts, and repeats before each retry; it
// answers through commConnectDnsHandle. The IP cache installs its own when
// it is set up; before that only dotted quads resolve.
typedef void CommConnectLookup(const char *host, void *cs);
extern CommConnectLookup *comm_connect_lookup;
int comm_connect_addr(int fd, const struct sockaddr_in *address);
unsigned short comm_local_port(int fd);
void comm_write(int fd, char *buf, size_t size, CWCB *handler, void *handler_data, FREE *free_func);
void commWriteMemBuf(int fd, MemBuf mb, CWCB *handler, void *handler_data);
// Writes the pieces in order as one stream, each copied by the kernel at
// the call that takes it: the array is the caller's (it is advanced in
// place) and neither it nor the bytes may move until the handler runs.
// The handler gets a null buffer and the bytes written.
void comm_writev(int fd, struct iovec *iov, int iovcnt, CWCB *handler, void *handler_data);
// Writes the head pieces (as comm_writev), then size bytes of the file open
// on descriptor file_fd from file_offset without reading them into memory;
// the file's own position does not move. The head goes out with the file's
// first bytes where the socket takes both. Ends with COMM_FAIL when the
// file ends first; the handler gets the bytes written, head included.
void comm_sendfile(int fd, struct iovec *head, int headcnt, int file_fd, off_t file_offset, size_t size,
                   CWCB *handler, void *handler_data);
// The send buffer to ask for before a file body of size bytes, given the
// most a socket may ask for (buf_max) and the most the kernel's own sizing
// gives (tcp_max): 0 to leave it to the kernel, which a body it can hold, or
// a limit that would give less than its sizing, does.
int commSendBufferFor(size_t size, long buf_max, long tcp_max);
void commSetSelect(int fd, unsigned int type, PF *handler, void *client_data, time_t timeout);
int commSetTimeout(int fd, int timeout, PF *handler, void *data);
void commSetDeferCheck(int fd, DEFER *func, void *data);
void comm_add_close_handler(int fd, PF *handler, void *data);
void comm_remove_close_handler(int fd, PF *handler, void *data);
void commCallCloseHandlers(int fd);
void comm_close(int fd);
void commResetTCPClose(int fd);
void commCloseAllSockets(void);
int commSetNonBlocking(int fd);
int commUnsetNonBlocking(int fd);
void commSetNoLinger(int fd);
void commSetTcpNoDelay(int fd);
void commSetReuseAddr(int s);
void commSetTcpRcvbuf(int s, int size);
int comm_udp_sendto(int fd, const struct sockaddr_in *to_addr, int addr_len, const void *buf,
                    int len);
void commDescriptorOpenedHook(int s);
