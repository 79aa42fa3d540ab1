#include "core/velkoClass.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/tools.h"
#include "core/util.h"
#include "platform/errors.h"
#include "platform/os2port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#define SOCKET_MAP_INITIAL 65536

static void fdeResetRange(velko_fde *records, int from, int to);
static int slotFree(const velko_fde *records, int slot);

const char *fdTypeStr[] = {"None", "Log", "File", "Socket", "Pipe", "uPipeR", "uPipeW", "Unknown"};

velko_fdeArray fd_table;
int reserved_fds = 0;
static time_t fdReserveLastAdjust = 0;

// ---- socket sets ----

#if VELKO_SOCKSET_MASK
void sockSetZero(sock_set *set)
{
    memset(set->bits, 0, sizeof(set->bits));
}

int sockSetAdd(int sock, sock_set *set)
{
    if (sock < 0 || sock >= VELKO_SOCKSET_BITS)
        return -1;
    set->bits[sock / 32] |= 1u << (sock % 32);
    return 0;
}

void sockSetRemove(int sock, sock_set *set)
{
    if (sock < 0 || sock >= VELKO_SOCKSET_BITS)
        return;
    set->bits[sock / 32] &= ~(1u << (sock % 32));
}

int sockSetHas(int sock, const sock_set *set)
{
    if (sock < 0 || sock >= VELKO_SOCKSET_BITS)
        return 0;
    return (set->bits[sock / 32] >> (sock % 32)) & 1u;
}

int sockSetCount(const sock_set *set)
{
    int n = 0;
    for (uint32_t w : set->bits)
        n += __builtin_popcount(w);
    return n;
}

void sockSetCopy(sock_set *dst, const sock_set *src)
{
    memcpy(dst->bits, src->bits, sizeof(dst->bits));
}
#else
void sockSetZero(sock_set *set)
{
    set->fd_count = 0;
}

int sockSetAdd(int sock, sock_set *set)
{
    const uint32_t n = set->fd_count & 0xffff;
    if (sock < 0 || n >= VELKO_SOCKSET_MAX)
        return -1;
    set->fd_array[n] = sock;
    set->fd_count = n + 1;
    return 0;
}

void sockSetRemove(int sock, sock_set *set)
{
    const uint32_t n = set->fd_count & 0xffff;
    for (uint32_t i = 0; i < n; i++) {
        if (set->fd_array[i] != sock)
            continue;
        memmove(&set->fd_array[i], &set->fd_array[i + 1], (n - i - 1) * sizeof(int));
        set->fd_count = n - 1;
        return;
    }
}

int sockSetHas(int sock, const sock_set *set)
{
    const uint32_t n = set->fd_count & 0xffff;
    for (uint32_t i = 0; i < n; i++) {
        if (set->fd_array[i] == sock)
            return 1;
    }
    return 0;
}

int sockSetCount(const sock_set *set)
{
    return (int)(set->fd_count & 0xffff);
}

void sockSetCopy(sock_set *dst, const sock_set *src)
{
    const uint32_t n = src->fd_count & 0xffff;
    dst->fd_count = n;
    memcpy(dst->fd_array, src->fd_array, n * sizeof(int));
}
#endif

// ---- records ----

void velko_fde::reset(void)
{
    memset(this, 0, sizeof(*this));
    handle = -1;
    type = FD_NONE;
}

static void fdeResetRange(velko_fde *records, int from, int to)
{
    for (int i = from; i < to; i++)
        records[i].reset();
}

static int slotFree(const velko_fde *records, int slot)
{
    return records[slot].type == FD_NONE;
}

int velko_fde::open(const char *description)
{
    if (type == FD_NONE)
        fatalError("Attempt to open with FD_NONE type handle");
    boundedStrCopy(desc, description ? description : "", sizeof(desc));
    in_bytes = out_bytes = 0;
    local_port = remote_port = 0;
    local_addr.s_addr = 0;
    flags = 0;
    flags2 = 0;
    memset(&disk, 0, sizeof(disk));
    flags |= FDE_OPEN;
    return 0;
}

int velko_fde::close(void)
{
    int rc = 0;
    switch (type) {
    case FD_NONE:
        if (handle == -1)
            return 0;
        fatalError("Attempt to close with FD_NONE type handle");
    case FD_SOCKET:
        if (handle < 0) {
            debug(91, 0)("WARNING:velko_fde::close: soclose(%i)\n", handle);
            rc = -1;
        } else {
            rc = ::close(handle);
            debug(91, 6)("velko_fde::close: soclose(%i), rc = %i\n", handle, rc);
        }
        break;
    default:
        velko_assert(read_handler == NULL);
        velko_assert(write_handler == NULL);
        if (handle >= 0)
            rc = ::close(handle);
        else
            rc = -1;
        break;
    }
    reset();
    return rc;
}

int velko_fde::read(char *buf, int size)
{
    int n;
    if (handle < 0)
        fatalErrorFormat("Attempt to Read with uninitialized handle %i bytes", size);
    if (size <= 0)
        debug(91, 0)("velko_fde::read WARNING: Attempt to read %i bytes, type=%i\n", size, type);
    switch (type) {
    case FD_NONE:
        fatalErrorFormat("Attempt to Read with FD_NONE type handle %i bytes", size);
    case FD_SOCKET:
        n = (int)recv(handle, buf, size > 0 ? size : 0, 0);
        break;
    case FD_PIPE:
    case FD_PIPE_READ: {
        struct stat sb;
        if (fstat(handle, &sb) < 0)
            fatalErrorFormat("WARNING:velko_fde::read error %d %s", -1, errnoText());
        n = (int)::read(handle, buf, size > 0 ? size : 0);
        break;
    }
    default:
        n = (int)::read(handle, buf, size > 0 ? size : 0);
        break;
    }
    if (n > 0)
        in_bytes += n;
    return n;
}

int velko_fde::readv(const struct iovec *iov, int iovcnt)
{
    if (handle < 0)
        fatalErrorFormat("Attempt to Read with uninitialized handle %i pieces", iovcnt);
    if (type != FD_SOCKET) {
        errno = EINVAL;
        return -1;
    }
    int n = (int)::readv(handle, iov, iovcnt);
    if (n > 0)
        in_bytes += n;
    return n;
}

int velko_fde::write(const char *buf, int size)
{
    int n;
    if (handle < 0)
        fatalErrorFormat("Attempt to Write with uninitialized handle %i bytes", size);
    switch (type) {
    case FD_NONE:
        fatalErrorFormat("Attempt to Write with FD_NONE type handle %i bytes", size);
    case FD_SOCKET:
        // a peer that has gone must not raise a signal
        n = (int)send(handle, buf, size > 0 ? size : 0, MSG_NOSIGNAL);
        if (n < 0)
            debug(91, 3)("velko_fde::write(send) %i len failed\n", size);
        break;
    case FD_PIPE:
    case FD_PIPE_WRITE: {
        struct stat sb;
        if (fstat(handle, &sb) < 0)
            fatalErrorFormat("WARNING:velko_fde::write error %d %s", -1, errnoText());
        n = (int)::write(handle, buf, size > 0 ? size : 0);
        break;
    }
    default:
        n = (int)::write(handle, buf, size > 0 ? size : 0);
        break;
    }
    if (n > 0)
        out_bytes += n;
    return n;
}

int velko_fde::GetSocket(void)
{
    if (type != FD_SOCKET) {
        debug(91, 0)("velko_fde: WARNING: GetSocket for type != FD_SOCEKET(%i)\n", type);
        return -1;
    }
    return handle;
}

int velko_fde::GetFileHandle(void)
{
    if (type == FD_SOCKET) {
        debug(91, 0)("velko_fde: WARNING: GetFileHandle for type = FD_SOCKET\n");
        return -1;
    }
    if (type == FD_NONE) {
        debug(91, 0)("velko_fde: WARNING: GetFileHandle for type = FD_NONE\n");
        return -1;
    }
    return handle;
}

int velko_fde::FdSet(sock_set *set)
{
    if (type != FD_SOCKET) {
        debug(91, 0)("velko_fde: WARNING: FD_SET for type != FD_SOCKET(%d)\n", type);
        return -1;
    }
    return sockSetAdd(handle, set);
}

// ---- the table ----

velko_fdeArray::velko_fdeArray()
    : count(0), size(VELKO_DEFAULT_MAXFD), iCurrent(0), Number_FD(0), max_socket(-1),
      min_socket(0), pipe_count(0), child_count(0), armed_read_pipes(0), armed_write_pipes(0)
{
    records = (velko_fde *)xcalloc(size + 1, sizeof(velko_fde));
    fdeResetRange(records, 0, size + 1);
    SocketToIndexLen = SOCKET_MAP_INITIAL;
    SocketToIndex = (int *)xmalloc((SocketToIndexLen + 1) * sizeof(int));
    for (int i = 0; i <= SocketToIndexLen; i++)
        SocketToIndex[i] = -1;
    memset(pipes, 0, sizeof(pipes));
    memset(children, 0, sizeof(children));
}

// The records outlive every other static: nothing is released here.
velko_fdeArray::~velko_fdeArray() {}

void velko_fdeArray::Resize(int n)
{
    if (n > VELKO_MAXFD_LIMIT)
        n = VELKO_MAXFD_LIMIT;
    if (n < count)
        n = count;
    if (n < 1)
        n = 1;
    velko_fde *r = (velko_fde *)realloc(records, (n + 1) * sizeof(velko_fde));
    if (!r)
        fatalError("NO memory for velko_fdeArrayRealloc");
    records = r;
    if (n > size)
        fdeResetRange(records, size + 1, n + 1);
    size = n;
    Velko_MaxFD = n;
}

int velko_fdeArray::open(int *fd, int handle, int type, const char *description)
{
    const int slot = Add(handle, type);
    if (slot < 0)
        return -1;
    *fd = slot;
    records[slot].open(description);
    Number_FD++;
    debug(91, 6)("velko_fdeArray::open:fh %d->%d type %i %s\n", handle, slot, type,
                 description ? description : "");
    debug(91, 7)("iCurrent %i Number_FD %i\n", iCurrent, Number_FD);
    return 0;
}

int velko_fdeArray::Add(int handle, int type)
{
    if (type == FD_NONE) {
        debug(90, 0)("velko_fdeArray Add: WARNING: type FD_NONE\n");
        return -1;
    }
#if VELKO_SOCKSET_MASK
    // the select masks have no bit for it: refuse rather than overrun them
    if (type == FD_SOCKET && (handle < 0 || handle >= VELKO_SOCKSET_BITS)) {
        debug(90, 0)("velko_fdeArray Add: WARNING: socket %d beyond the %d-bit select masks\n",
                     handle, VELKO_SOCKSET_BITS);
        return -1;
    }
#endif
    if ((type == FD_PIPE_READ || type == FD_PIPE_WRITE) && pipe_count >= PIPE_LIST_MAX) {
        debug(90, 0)("velko_fdeArray Add: WARNING: pipe list full (%d), handle %d refused\n",
                     PIPE_LIST_MAX, handle);
        return -1;
    }
    const int c = iCurrent;
    const int s = size;
    int slot = -1;
    bool rule5 = false;
    if (slotFree(records, c)) {
        if (c == 0 && count == 0) {
            count = 1;
            slot = 0;
        } else if (c < count) {
            slot = c;
        } else if (c > count + 8 || s < c + 9) {
            rule5 = true;
        } else {
            count = c + 1;
            slot = c;
        }
    }
    if (slot < 0 && !rule5) {
        if (c > 0 && slotFree(records, c - 1)) {
            slot = c - 1;
            iCurrent = slot;
        } else if (c < count - 1 && slotFree(records, c + 1)) {
            slot = c + 1;
            iCurrent = slot;
        } else if (count < s - 8 && slotFree(records, count)) {
            slot = count;
            iCurrent = slot;
            count++;
        }
    }
    if (slot < 0) {
        for (int i = 0; i < count; i++) {
            if (slotFree(records, i)) {
                slot = i;
                iCurrent = i;
                break;
            }
        }
    }
    if (slot < 0)
        fatalErrorFormat("Out of filedescriptors, please increase VELKO_MAXFD (%i)",
                         VELKO_DEFAULT_MAXFD);
    velko_fde *F = &records[slot];
    F->handle = handle;
    F->type = type;
    if (type == FD_SOCKET) {
        if (handle >= SocketToIndexLen) {
            const int newlen = handle + 16;
            int *m = (int *)realloc(SocketToIndex, (newlen + 1) * sizeof(int));
            if (!m) {
                debug(91, 0)("velko_fdeArray::Add: WARNING: can't realloc SocketToIndex for %i sockets\n",
                             newlen);
                fatalError("velko_fdeArray::Add no memory ???");
            }
            for (int i = SocketToIndexLen + 1; i <= newlen; i++)
                m[i] = -1;
            SocketToIndex = m;
            SocketToIndexLen = newlen;
        }
        SocketToIndex[handle] = slot;
        if (handle > max_socket) {
            if (max_socket == -1)
                min_socket = handle;
            max_socket = handle;
        }
        if (handle < min_socket)
            min_socket = handle;
    } else if (type == FD_PIPE_READ || type == FD_PIPE_WRITE) {
        AddPipe(slot, type);
    }
    return slot;
}

int velko_fdeArray::SocketIndex(int sock) const
{
    if (sock < 0 || sock > SocketToIndexLen)
        return -1;
    return SocketToIndex[sock];
}

void velko_fdeArray::ChangeSocket(int fd, int new_sock)
{
    velko_fde *F = &records[fd];
    const int old = F->handle;
    if (F->type == FD_SOCKET) {
        debug(91, 8)("ChangeSocket: fh=%d (socketToIndex[]=%d) -> _fh=%d (socketToIndex[]=%d), ind=%i\n",
                     old, SocketIndex(old), new_sock, SocketIndex(new_sock), fd);
        if (old >= 0 && old <= SocketToIndexLen && SocketToIndex[old] == fd)
            SocketToIndex[old] = -1;
        if (new_sock >= SocketToIndexLen) {
            const int newlen = new_sock + 16;
            int *m = (int *)realloc(SocketToIndex, (newlen + 1) * sizeof(int));
            if (!m)
                fatalError("velko_fdeArray::Add no memory ???");
            for (int i = SocketToIndexLen + 1; i <= newlen; i++)
                m[i] = -1;
            SocketToIndex = m;
            SocketToIndexLen = newlen;
        }
        SocketToIndex[new_sock] = fd;
        if (new_sock > max_socket) {
            if (max_socket == -1)
                min_socket = new_sock;
            max_socket = new_sock;
        }
        if (new_sock < min_socket)
            min_socket = new_sock;
        if (old == max_socket && old != new_sock) {
            int m = old;
            while (m >= 0 && SocketToIndex[m] == -1)
                m--;
            max_socket = m;
        }
        if (old == min_socket && old != new_sock) {
            int m = old;
            while (m <= max_socket && SocketToIndex[m] == -1)
                m++;
            min_socket = m <= max_socket ? m : 0;
        }
    }
    F->handle = new_sock;
}

int velko_fdeArray::close(int fd)
{
    if (fd < 0 || fd > count) {
        debug(91, 0)("velko_fdeArray close: WARNING: bad index %i\n", fd);
        return -1;
    }
    velko_fde *F = &records[fd];
    // a free slot holds nothing to close and nothing to count
    if (F->type == FD_NONE)
        return F->close();
    if (F->type == FD_SOCKET) {
        const int sock = F->handle;
        debug(91, 6)("velko_fdeArray::close: %d(%i) type %i %s\n", fd, sock, F->type, F->desc);
        if (sock >= 0 && sock <= SocketToIndexLen && SocketToIndex[sock] == fd)
            SocketToIndex[sock] = -1;
        if (sock == max_socket) {
            int m = sock;
            while (m >= 0 && SocketToIndex[m] == -1)
                m--;
            max_socket = m;
        }
        if (sock == min_socket) {
            int m = sock;
            while (m <= max_socket && SocketToIndex[m] == -1)
                m++;
            min_socket = (max_socket >= 0 && m <= max_socket) ? m : 0;
        }
        if (F->isOpen())
            commSetSelect(fd, COMM_SELECT_READ | COMM_SELECT_WRITE, nullptr, nullptr, 0);
    } else {
        debug(91, 6)("velko_fdeArray::close: %d type %i %s\n", fd, F->type, F->desc);
        if (F->type == FD_PIPE_READ || F->type == FD_PIPE_WRITE)
            RemovePipe(fd);
    }
    const int rc = F->close();
    Number_FD--;
    iCurrent = fd;
    if (fd == count - 1) {
        while (count > 0 && slotFree(records, count - 1))
            count--;
        iCurrent = count > 0 ? count - 1 : 0;
    }
    debug(91, 7)("iCurrent %i Number_FD %i\n", iCurrent, Number_FD);
    return rc;
}

void velko_fdeArray::closeAll(void)
{
    for (int i = count - 1; i >= 0; i--) {
        if (records[i].type == FD_NONE)
            continue;
        // handlers belong to the layers above; at the end they no longer matter
        records[i].read_handler = nullptr;
        records[i].write_handler = nullptr;
        close(i);
    }
}

int velko_fdeArray::check(int fd, int caller)
{
    if (fd < 0 || fd > count) {
        debug(91, 0)("velko_fdeArray check: WARNING: bad index %i,n=%i,num=%i\n", fd, count, caller);
        return 1;
    }
    if (records[fd].type == FD_NONE) {
        debug(91, 0)("velko_fdeArray check: WARNING: bad type for index %i,num=%i\n", fd, caller);
        return 2;
    }
    if (records[fd].handle < 0) {
        debug(91, 0)("velko_fdeArray check: WARNING: bad handle %i for index %i,num=%i\n",
                     records[fd].handle, fd, caller);
        return 2;
    }
    return 0;
}

int velko_fdeArray::checkSocket(int fd, int caller)
{
    if (fd < 0 || fd > count) {
        debug(91, 0)("velko_fdeArray checkSocket: WARNING: bad index %i,n=%i,num=%i\n", fd, count,
                     caller);
        return 1;
    }
    if (records[fd].type != FD_SOCKET) {
        debug(91, 0)("velko_fdeArray checkSocket: WARNING: non-FD_SOCKET type %i for index %i,num=%i\n",
                     records[fd].type, fd, caller);
        return 2;
    }
    if (records[fd].handle < 0) {
        debug(91, 0)("velko_fdeArray checkSocket: WARNING: bad handle %i for index %i,num=%i\n",
                     records[fd].handle, fd, caller);
        return 2;
    }
    return 0;
}

void velko_fdeArray::sFD_SET(int fd, sock_set *set, int caller)
{
    if (fd < 0 || fd > count) {
        debug(90, 0)("velko_fdeArray sFD_SET: WARNING: bad index %i,num=%i\n", fd, caller);
        return;
    }
    if (!set) {
        debug(90, 0)("velko_fdeArray sFD_SET: WARNING: bad pointer readfds!\n");
        return;
    }
    if (records[fd].type != FD_SOCKET) {
        debug(90, 0)("velko_fdeArray sFD_SET: WARNING: fd_table[%i].type != FD_SOCKET(%i!=%i)i'\n",
                     fd, records[fd].type, FD_SOCKET);
        return;
    }
    if (sockSetAdd(records[fd].handle, set) < 0)
        debug(90, 0)("velko_fdeArray sFD_SET: WARNING: set full for socket %i\n", records[fd].handle);
}

int velko_fdeArray::sFD_ISSET(int fd, const sock_set *set, int caller)
{
    if (fd < 0 || fd > count) {
        debug(90, 0)("velko_fdeArray sFD_ISSET: WARNING: bad index %i,num=%i\n", fd, caller);
        return 0;
    }
    if (!set) {
        debug(90, 0)("velko_fdeArray sFD_ISSET: WARNING: bad pointer readfds!\n");
        return 0;
    }
    if (records[fd].type != FD_SOCKET) {
        debug(90, 0)("velko_fdeArray sFD_ISSET: WARNING: fd_table[%i].type != FD_SOCKET(%i!=%i)i'\n",
                     fd, records[fd].type, FD_SOCKET);
        return 0;
    }
    return sockSetHas(records[fd].handle, set);
}

void velko_fdeArray::sFD_CLR(int fd, sock_set *set, int caller)
{
    if (fd < 0 || fd > count) {
        debug(90, 0)("velko_fdeArray sFD_CLR: WARNING: bad index %i,num=%i\n", fd, caller);
        return;
    }
    if (!set) {
        debug(90, 0)("velko_fdeArray sFD_CLR: WARNING: bad pointer readfds!\n");
        return;
    }
    if (records[fd].type != FD_SOCKET) {
        debug(90, 0)("velko_fdeArray sFD_CLR: WARNING: fd_table[%i].type != FD_SOCKET(%i!=%i)i'\n",
                     fd, records[fd].type, FD_SOCKET);
        return;
    }
    sockSetRemove(records[fd].handle, set);
}

// ---- pipe list ----

int velko_fdeArray::FindPipe(int fd, int mask)
{
    for (int i = 0; i < pipe_count; i++) {
        if (pipes[i].fd == fd && (pipes[i].flags & mask) == mask)
            return i + 1;
    }
    return 0;
}

int velko_fdeArray::AddPipe(int fd, int type)
{
    (void)type;
    if (FindPipe(fd, PIPE_LISTED))
        return 1;
    if (pipe_count >= PIPE_LIST_MAX)
        return 2;
    pipes[pipe_count].fd = fd;
    pipes[pipe_count].flags = PIPE_LISTED;
    pipe_count++;
    return 0;
}

int velko_fdeArray::RemovePipe(int fd)
{
    const int pos = FindPipe(fd, PIPE_LISTED);
    if (!pos)
        return 1;
    const int i = pos - 1;
    // keep the armed counts equal to the flags still listed
    if (pipes[i].flags & PIPE_READ_ARMED)
        armed_read_pipes--;
    if (pipes[i].flags & PIPE_WRITE_ARMED)
        armed_write_pipes--;
    memmove(&pipes[i], &pipes[i + 1], (pipe_count - i - 1) * sizeof(pipe_entry));
    pipe_count--;
    pipes[pipe_count].fd = 0;
    pipes[pipe_count].flags = 0;
    return 0;
}

int velko_fdeArray::MarkReadyPipe(int fd)
{
    if (fd < 0 || fd > count || records[fd].type != FD_PIPE_READ) {
        debug(91, 0)("velko_fdeArray::MarkReadyPipe: Warning: FD type(%d) != FD_PIPE_READ",
                     fd >= 0 && fd <= count ? (int)records[fd].type : -1);
        return 1;
    }
    const int pos = FindPipe(fd, PIPE_LISTED);
    if (!pos) {
        debug(91, 0)("velko_fdeArray::MarkReadyPipe: Warning: no pipe %d", fd);
        return 1;
    }
    if (!(pipes[pos - 1].flags & PIPE_READ_ARMED)) {
        pipes[pos - 1].flags |= PIPE_READ_ARMED;
        armed_read_pipes++;
    }
    return 0;
}

int velko_fdeArray::MarkWritePipe(int fd)
{
    if (fd < 0 || fd > count || records[fd].type != FD_PIPE_WRITE) {
        debug(91, 0)("velko_fdeArray::MarkWritePipe: Warning: FD type(%i) != FD_PIPE_WRITE",
                     fd >= 0 && fd <= count ? (int)records[fd].type : -1);
        return 1;
    }
    const int pos = FindPipe(fd, PIPE_LISTED);
    if (!pos) {
        debug(91, 0)("velko_fdeArray::MarkWritePipe: Warning: no pipe %d", fd);
        return 1;
    }
    if (!(pipes[pos - 1].flags & PIPE_WRITE_ARMED)) {
        pipes[pos - 1].flags |= PIPE_WRITE_ARMED;
        armed_write_pipes++;
    }
    return 0;
}

int velko_fdeArray::MarkClearReadyPipe(int fd, int which)
{
    if (fd < 0 || fd > count ||
        (records[fd].type != FD_PIPE_READ && records[fd].type != FD_PIPE_WRITE)) {
        debug(91, 0)("velko_fdeArray::MarkWritePipe: Warning: FD type(%i) != FD_PIPE_R/W",
                     fd >= 0 && fd <= count ? (int)records[fd].type : -1);
        return 1;
    }
    const int pos = FindPipe(fd, PIPE_LISTED);
    if (!pos) {
        debug(91, 0)("velko_fdeArray::MarkClearReadyPipe: Warning: no pipe %d", fd);
        return 1;
    }
    pipe_entry *p = &pipes[pos - 1];
    if ((which & PIPE_READ_ARMED) && (p->flags & PIPE_READ_ARMED)) {
        p->flags &= ~PIPE_READ_ARMED;
        armed_read_pipes--;
    }
    if ((which & PIPE_WRITE_ARMED) && (p->flags & PIPE_WRITE_ARMED)) {
        p->flags &= ~PIPE_WRITE_ARMED;
        armed_write_pipes--;
    }
    return 0;
}

// ---- child table ----

int velko_fdeArray::AddChild(pid_t pid, const char *name)
{
    std::lock_guard<std::mutex> lock(child_lock);
    if (child_count >= CHILD_TABLE_MAX)
        return -1;
    children[child_count].pid = pid;
    boundedStrCopy(children[child_count].name, name ? name : "", sizeof(children[0].name));
    child_count++;
    return 0;
}

int velko_fdeArray::ChildCount(void)
{
    std::lock_guard<std::mutex> lock(child_lock);
    return child_count;
}

int velko_fdeArray::ChildAt(int i, child_entry *out)
{
    std::lock_guard<std::mutex> lock(child_lock);
    if (i < 0 || i >= child_count)
        return -1;
    *out = children[i];
    return 0;
}

void velko_fdeArray::ClearChildren(void)
{
    std::lock_guard<std::mutex> lock(child_lock);
    child_count = 0;
    memset(children, 0, sizeof(children));
}

// ---- helpers ----

void fdSetNote(int fd, const char *text)
{
    if (fd_table.check(fd, 1))
        return;
    boundedStrCopy(fd_table[fd].desc, text ? text : "", sizeof(fd_table[fd].desc));
}

int fdUsageIsHigh(void)
{
    const int nrfree = fd_table.size - fd_table.Number_FD;
    if (nrfree < (reserved_fds << 1))
        return 1;
    if (nrfree < (fd_table.Number_FD >> 2))
        return 1;
    return 0;
}

void fdReserveAdjust(void)
{
    const time_t now = velko_curtime;
    if (now - fdReserveLastAdjust < 5 && fdReserveLastAdjust != 0)
        return;
    fdReserveLastAdjust = now ? now : 1;
    const int slack = Velko_MaxFD / 16 < 25 ? Velko_MaxFD / 16 : 25;
    int newReserve = Velko_MaxFD - fd_table.Number_FD + slack;
    if (newReserve <= reserved_fds)
        return;
    const int x = Velko_MaxFD - 20 - slack;
    if (newReserve > x) {
        debug(51, 0)("WARNING: This machine has a serious shortage of filedescriptors.\n");
        newReserve = x;
    }
    debug(51, 0)("Reserved FD adjusted from %d to %d due to failures\n", reserved_fds, newReserve);
    reserved_fds = newReserve;
}

void fdDumpOpenList(void)
{
    for (int i = 0; i < Velko_MaxFD && i < fd_table.count; i++) {
        velko_fde *F = &fd_table[i];
        if (!F->isOpen())
            continue;
        const char *s;
        if (F->in_bytes && F->out_bytes)
            s = "READ/WRITE";
        else if (F->in_bytes)
            s = "READING";
        else if (F->out_bytes)
            s = "WRITING";
        else
            s = "";
        debug(51, 1)("Open FD %-10s %4d %s\n", s, i, F->desc);
    }
}

void fdTableFree(void)
{
    xfree(fd_table.records);
    fd_table.records = nullptr;
    xfree(fd_table.SocketToIndex);
    fd_table.SocketToIndex = nullptr;
    fd_table.SocketToIndexLen = 0;
    fd_table.count = 0;
    fd_table.size = 0;
}

void fdTableCloseAllAtExit(void)
{
    if (fd_table.records)
        fd_table.closeAll();
}
