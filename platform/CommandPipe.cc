/*
 * Carries whole messages between a server and its clients over Unix-domain packet sockets and
 * turns failures into OS/2 codes. A server object calls create to join or start the listener of
 * its name, connect to take a client, then handshake; after disconnect it can call connect again.
 * A client calls open and then handshake. The objects of one process share the listener table and
 * its counts under one mutex, while an object's own handle and pending bytes have no lock. The
 * functions at the end build chunked transfers and the message header on top of read and write.
 */
#include "platform/CommandPipe.h"
#include "platform/errors.h"
#include "platform/runtime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// What an instance's connect tells the client before anything else.
#define PIPE_ACCEPT_OK 0
#define PIPE_ACCEPT_REFUSED 5
#define PIPE_LISTEN_BACKLOG 128
// Limits only the extra reads that end in NO_ERROR; reads that end in ERROR_MORE_DATA are not
// counted.
#define PIPE_READ_RETRIES 8

// A name's listening socket, shared by the instances this process made.
struct PipeListener {
    std::string path;
    // Non-blocking, so an instance that loses the race for a client gets EAGAIN from accept4
    // instead of hanging there.
    int fd;
    // Number of objects holding this entry; the release that brings it to 0 removes the socket
    // file and frees the entry.
    int instances;
};

static int pipeErr(int linux_errno);
static int pipeHighFd(int fd);
static int pipeRecvExact(int fd, void *buf, size_t len, int wait_ms);
static PipeListener *pipeListenerGet(const std::string &path, int max_instances, int *rc);
static void pipeListenerRelease(PipeListener *l);

// Eight letters and the closing zero make the nine bytes, and all nine are sent.
const char pipeGreeting[PIPE_HANDSHAKE_LEN] = "VELKOHEY";
const char pipeGreetingAnswer[PIPE_HANDSHAKE_LEN] = "VELKOYES";
PipeRefusalHook *pipeRefusalHook = nullptr;

// Guards the listener table; the instances of one name may be made and
// closed by several threads.
static std::mutex pipe_listeners_lock;
// Never destroyed: a thread still waiting on a listener may outlive exit().
static std::map<std::string, PipeListener *> &pipe_listeners = *new std::map<std::string, PipeListener *>;

// A reset or a write to a closed peer must come out as ERROR_BROKEN_PIPE, because
// RecvCmdFromClient tests for that code to report that nothing came.
static int pipeErr(int linux_errno)
{
    switch (linux_errno) {
    case ECONNRESET:
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ENOTCONN:
        return ERROR_PIPE_NOT_CONNECTED;
    default:
        return os2ErrorFromErrno(linux_errno);
    }
}

// Handle 0 means "closed": keep the standard handles out of the way.
static int pipeHighFd(int fd)
{
    // A negative descriptor passes through with errno untouched, so callers can wrap socket()
    // directly.
    if (fd < 0 || fd > 2)
        return fd;
    // Takes the lowest free descriptor from 3 up and keeps close-on-exec, which a plain dup would
    // clear.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return high;
}

// 0, 1 at the end of the stream, or -1 (errno; ETIMEDOUT after wait_ms).
static int pipeRecvExact(int fd, void *buf, size_t len, int wait_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    int rc;
    do
        rc = poll(&p, 1, wait_ms);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return -1;
    if (rc == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    ssize_t n;
    do
        n = recv(fd, buf, len, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (n == 0)
        return 1;
    // One recv gives at most one message, so a short one is a protocol error and is not filled up
    // from the next.
    if ((size_t)n != len) {
        errno = EPROTO;
        return -1;
    }
    return 0;
}

int CommandPipe::pathOf(const char *pipe_name, char *out, size_t outlen, const char **why)
{
    return runtimeObjectPath("PIPE", pipe_name, out, outlen, why);
}

// Returns a counted reference that pipeListenerRelease must give back, or null with the code in
// *rc. The lock is held from the lookup to the insert, so two threads creating the same name
// cannot both bind it.
static PipeListener *pipeListenerGet(const std::string &path, int max_instances, int *rc)
{
    std::lock_guard<std::mutex> guard(pipe_listeners_lock);
    auto it = pipe_listeners.find(path);
    PipeListener *l = it == pipe_listeners.end() ? nullptr : it->second;
    if (l) {
        // The limit comes from the object that asks: with 2 instances made and a limit of 2, the
        // next create gets ERROR_PIPE_BUSY.
        if (l->instances >= max_instances) {
            *rc = ERROR_PIPE_BUSY;
            return nullptr;
        }
        l->instances++;
        return l;
    }
    int fd = pipeHighFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0) {
        *rc = pipeErr(errno);
        return nullptr;
    }
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    // The path needs room for its closing zero too, hence >= rather than >.
    if (path.size() >= sizeof(sa.sun_path)) {
        ::close(fd);
        *rc = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // A socket file left by a process that died: the caller holds the
    // single-instance lock that goes with the name, so nobody else serves it.
    unlink(path.c_str());
    // Only we may reach it, whatever the umask.
    const mode_t old_mask = umask(077);
    // bind creates the socket file, so the tight umask has to be in force here; it belongs to the
    // whole process and is put back at once.
    int b = bind(fd, (struct sockaddr *)&sa, sizeof(sa));
    const int saved = errno;
    umask(old_mask);
    // listen runs only after a good bind, so errno is listen's in that case and the saved value is
    // bind's otherwise.
    if (b != 0 || listen(fd, PIPE_LISTEN_BACKLOG) != 0) {
        *rc = pipeErr(b != 0 ? saved : errno);
        ::close(fd);
        return nullptr;
    }
    l = new PipeListener{path, fd, 1};
    pipe_listeners[path] = l;
    return l;
}

static void pipeListenerRelease(PipeListener *l)
{
    std::lock_guard<std::mutex> guard(pipe_listeners_lock);
    if (--l->instances > 0)
        return;
    // Clients still queued see the end of the stream: pipe busy to them.
    unlink(l->path.c_str());
    ::close(l->fd);
    // erase reads the key out of the entry, so the delete has to come after it.
    pipe_listeners.erase(l->path);
    delete l;
}

CommandPipe::CommandPipe()
    : handle(0), open_mode(PIPE_OPEN_MODE_CLIENT), pipe_mode(PIPE_PIPE_MODE_CLIENT), out_size(4096),
      in_size(4096), timeout(20000), side(PIPE_SIDE_CLIENT), pending_(nullptr), pending_len_(0),
      pending_off_(0), instance_(nullptr)
{
    name[0] = '\0';
}

CommandPipe::~CommandPipe()
{
    if (handle != 0 || instance_)
        close();
}

// Works with nothing pending as well. Dropping the rest when a connection ends keeps one client's
// bytes from being read as the next one's.
void CommandPipe::dropPending(void)
{
    free(pending_);
    pending_ = nullptr;
    pending_len_ = pending_off_ = 0;
}

int CommandPipe::create(void)
{
    char path[512];
    const char *why = nullptr;
    // A second create would overwrite the held reference, and the first listener's count could
    // then not go back to 0.
    if (instance_)
        return ERROR_PIPE_BUSY;
    if (pathOf(name, path, sizeof(path), &why) != 0)
        return ERROR_INVALID_PARAMETER;
    // The low byte of the mode is the instance limit: 0x520 gives 0x20, that is 32, and 0x501
    // gives 1. A 0 or anything above 32 becomes 32.
    int max = (int)(pipe_mode & 0xff);
    if (max <= 0 || max > PIPE_MAX_INSTANCES)
        max = PIPE_MAX_INSTANCES;
    int rc = NO_ERROR;
    PipeListener *l = pipeListenerGet(path, max, &rc);
    if (!l)
        return rc;
    instance_ = l;
    side = PIPE_SIDE_SERVER;
    return NO_ERROR;
}

// Waits without a limit, whatever the object's time-out, and returns success only for a client
// that passed the user check and was sent its verdict. Other clients are closed and the wait goes
// on.
int CommandPipe::connect(void)
{
    PipeListener *l = (PipeListener *)instance_;
    if (!l)
        return ERROR_BAD_PIPE;
    if (handle != 0)
        return NO_ERROR;
    for (;;) {
        struct pollfd p = {l->fd, POLLIN, 0};
        // All instances of a name poll the same socket, so several threads may wake for one
        // client; those that find it taken poll again.
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return pipeErr(errno);
        }
        int c = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // another instance took it first
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                continue;
            return pipeErr(errno);
        }
        c = pipeHighFd(c);
        if (c < 0)
            return pipeErr(errno);
        // The kernel supplies these credentials, not the client's messages. If they cannot be
        // read, the client is refused.
        struct ucred cred;
        socklen_t len = sizeof(cred);
        const int known = getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        const bool allowed = known && (cred.uid == geteuid() || cred.uid == 0);
        const unsigned char verdict = allowed ? PIPE_ACCEPT_OK : PIPE_ACCEPT_REFUSED;
        // open reads this single byte before any message. MSG_NOSIGNAL makes a vanished client an
        // error return instead of a SIGPIPE.
        const bool told = send(c, &verdict, 1, MSG_NOSIGNAL) == 1;
        if (!allowed) {
            ::close(c);
            if (pipeRefusalHook)
                pipeRefusalHook(name, known ? (unsigned)cred.uid : (unsigned)-1);
            continue;
        }
        if (!told) {
            // the client gave up while it waited in the queue
            ::close(c);
            continue;
        }
        // Stored one higher than the descriptor, so 3 becomes 4 and 0 stays free for "closed";
        // fd() takes the one off again.
        handle = (uint32_t)c + 1;
        return NO_ERROR;
    }
}

int CommandPipe::open(void)
{
    if (handle != 0)
        return NO_ERROR;
    // "\\machine\PIPE\NAME": no other machine's pipes are reachable here.
    if (name[0] == '\\' && name[1] == '\\')
        return ERROR_BAD_NETPATH;
    char path[512];
    const char *why = nullptr;
    // The wording of the reason picks the code, so this text must stay in step with what
    // runtimeObjectPath reports. Without a reason the answer is ERROR_ACCESS_DENIED.
    if (pathOf(name, path, sizeof(path), &why) != 0)
        return strstr(why ? why : "", "invalid object name") ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(sa.sun_path))
        return ERROR_FILENAME_EXCED_RANGE;
    strcpy(sa.sun_path, path);
    int s = pipeHighFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (s < 0)
        return pipeErr(errno);
    int rc;
    do
        rc = ::connect(s, (struct sockaddr *)&sa, sizeof(sa));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        ::close(s);
        // a socket file nobody listens on is a server that died
        if (e == ENOENT || e == ECONNREFUSED)
            return ERROR_PATH_NOT_FOUND;
        return pipeErr(e);
    }
    // Starts as a value other than PIPE_ACCEPT_OK, so only a byte really received can mean
    // acceptance.
    unsigned char verdict = 0xff;
    // Being connected only means being queued; the verdict arrives once an instance accepts. A
    // time-out of 0 becomes -1, an endless wait, since poll would take 0 as no wait.
    rc = pipeRecvExact(s, &verdict, 1, timeout ? (int)timeout : -1);
    const int e = errno;
    if (rc != 0) {
        ::close(s);
        // nobody took us in time, or the name went while we were queued
        if (rc == 1 || e == ETIMEDOUT || e == ECONNRESET)
            return ERROR_PIPE_BUSY;
        return pipeErr(e);
    }
    if (verdict != PIPE_ACCEPT_OK) {
        ::close(s);
        return ERROR_ACCESS_DENIED;
    }
    handle = (uint32_t)s + 1;
    side = PIPE_SIDE_CLIENT;
    return NO_ERROR;
}

int CommandPipe::disconnect(void)
{
    dropPending();
    if (handle == 0)
        return ERROR_PIPE_NOT_CONNECTED;
    ::close(fd());
    handle = 0;
    return NO_ERROR;
}

int CommandPipe::close(void)
{
    if (handle != 0)
        disconnect();
    dropPending();
    // Also reached by a server without a client; giving up the last instance ends the listener
    // itself.
    if (instance_) {
        pipeListenerRelease((PipeListener *)instance_);
        instance_ = nullptr;
    }
    return NO_ERROR;
}

// Serves a kept rest first, then a message that fits, and otherwise buffers the message. A 10-byte
// message read with size 4 gives 4 and 4 bytes with ERROR_MORE_DATA, then 2 with NO_ERROR.
int CommandPipe::read(void *buf, uint32_t size, uint32_t *got)
{
    *got = 0;
    if (handle == 0)
        return ERROR_INVALID_HANDLE;
    if (pending_) {
        uint32_t left = pending_len_ - pending_off_;
        uint32_t n = left < size ? left : size;
        memcpy(buf, pending_ + pending_off_, n);
        pending_off_ += n;
        *got = n;
        if (pending_off_ < pending_len_)
            return ERROR_MORE_DATA;
        dropPending();
        return NO_ERROR;
    }
    // Asks for the full length of the next message without taking it; blocks until there is one or
    // the stream ends, which gives 0.
    ssize_t whole;
    do
        whole = recv(fd(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
    while (whole < 0 && errno == EINTR);
    if (whole < 0)
        return pipeErr(errno);
    if ((size_t)whole <= size) {
        ssize_t n;
        do
            n = recv(fd(), buf, size, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return pipeErr(errno);
        *got = (uint32_t)n;
        return NO_ERROR;
    }
    // A message longer than the buffer: the rest waits for the next read,
    // as a message-mode pipe keeps it.
    char *whole_buf = (char *)malloc((size_t)whole);
    // The message has only been peeked at, so it is still in the socket after this failure.
    if (!whole_buf)
        return ERROR_NOT_ENOUGH_MEMORY;
    // The whole message must be taken in one call, because a packet socket throws away what does
    // not fit the buffer.
    ssize_t n;
    do
        n = recv(fd(), whole_buf, (size_t)whole, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int e = errno;
        free(whole_buf);
        return pipeErr(e);
    }
    memcpy(buf, whole_buf, size);
    *got = size;
    // The object owns the buffer from here on; dropPending frees it.
    pending_ = whole_buf;
    pending_len_ = (uint32_t)n;
    pending_off_ = size;
    return ERROR_MORE_DATA;
}

// One send is one message, so a short count is reported in *put rather than followed by a second
// send.
int CommandPipe::write(const void *buf, uint32_t size, uint32_t *put)
{
    *put = 0;
    if (handle == 0)
        return ERROR_INVALID_HANDLE;
    ssize_t n;
    do
        n = send(fd(), buf, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return pipeErr(errno);
    *put = (uint32_t)n;
    return NO_ERROR;
}

int CommandPipe::peek(int wait_ms, uint32_t *avail, uint32_t *state)
{
    *avail = 0;
    *state = instance_ ? NP_STATE_LISTENING : NP_STATE_DISCONNECTED;
    // Without a connection there is no wait: a server instance reports the listening state,
    // anything else ERROR_BAD_PIPE.
    if (handle == 0)
        return instance_ ? NO_ERROR : ERROR_BAD_PIPE;
    *state = NP_STATE_CONNECTED;
    // The kept rest is what the next read returns, so it is reported before the socket is looked
    // at.
    if (pending_) {
        *avail = pending_len_ - pending_off_;
        return NO_ERROR;
    }
    struct pollfd p = {fd(), POLLIN, 0};
    int rc;
    do
        rc = poll(&p, 1, wait_ms);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return pipeErr(errno);
    if (rc == 0)
        return NO_ERROR;
    // MSG_DONTWAIT keeps the call within wait_ms even if poll's news no longer holds.
    ssize_t whole = recv(fd(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (whole > 0) {
        *avail = (uint32_t)whole;
        return NO_ERROR;
    }
    if (whole < 0 && errno == EAGAIN)
        return NO_ERROR;
    // the other side has gone
    *state = NP_STATE_CLOSING;
    return NO_ERROR;
}

int CommandPipe::queryState(void)
{
    if (handle == 0)
        return ERROR_BAD_PIPE;
    struct pollfd p = {fd(), POLLIN, 0};
    // poll reports hang-up and error even though only POLLIN was asked for; unread messages do not
    // change the answer.
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)))
        return ERROR_PIPE_NOT_CONNECTED;
    return NO_ERROR;
}

// The client speaks first and the server answers, so the two sides do not wait for each other's
// opening message.
int CommandPipe::handshake(void)
{
    char got[PIPE_HANDSHAKE_LEN];
    uint32_t n = 0;
    if (side == PIPE_SIDE_SERVER) {
        if (handle == 0)
            return PIPE_HANDSHAKE_FAILED;
        // A client that never greets must not hold the instance for ever.
        struct pollfd p = {fd(), POLLIN, 0};
        int rc;
        do
            rc = poll(&p, 1, timeout ? (int)timeout : -1);
        while (rc < 0 && errno == EINTR);
        if (rc <= 0)
            return PIPE_HANDSHAKE_FAILED;
        // A 5-byte greeting gives n = 5 and a mismatch; no bytes at all is a failure. For a
        // 20-byte one, 9 are read and the other 11 dropped, so they cannot pass for a command.
        if (read(got, sizeof(got), &n) != NO_ERROR || n != sizeof(got)) {
            dropPending();
            return n > 0 ? PIPE_HANDSHAKE_MISMATCH : PIPE_HANDSHAKE_FAILED;
        }
        if (strncmp(got, pipeGreeting, sizeof(got)) != 0)
            return PIPE_HANDSHAKE_MISMATCH;
        if (write(pipeGreetingAnswer, sizeof(pipeGreetingAnswer), &n) != NO_ERROR ||
            n != sizeof(pipeGreetingAnswer))
            return PIPE_HANDSHAKE_FAILED;
        return PIPE_HANDSHAKE_OK;
    }
    if (write(pipeGreeting, sizeof(pipeGreeting), &n) != NO_ERROR || n != sizeof(pipeGreeting))
        return PIPE_HANDSHAKE_FAILED;
    // On this side a failed read or an ended stream also counts as a mismatch.
    if (read(got, sizeof(got), &n) != NO_ERROR || n != sizeof(got))
        return PIPE_HANDSHAKE_MISMATCH;
    return memcmp(got, pipeGreetingAnswer, sizeof(got)) == 0 ? PIPE_HANDSHAKE_OK
                                                            : PIPE_HANDSHAKE_MISMATCH;
}

// ---- the chunked transfers ----

int pipeWrite(CommandPipe *pipe, const void *data, uint32_t size)
{
    if (pipe->handle == 0)
        return -1;
    // Exactly 32768 bytes still go as one message. Beyond that each chunk is a message of its own,
    // so the reader has to know the total size.
    if (size > PIPE_CHUNK_SIZE)
        return pipeWriteChunked(pipe, data, size);
    uint32_t put = 0;
    int rc = pipe->write(data, size, &put);
    if (rc != NO_ERROR)
        return rc;
    return put == size ? 0 : -1;
}

int pipeWriteChunked(CommandPipe *pipe, const void *data, uint32_t size)
{
    const char *p = (const char *)data;
    for (uint32_t off = 0; off < size;) {
        // 70000 bytes go as 32768, 32768 and 4464.
        uint32_t chunk = size - off > PIPE_CHUNK_SIZE ? PIPE_CHUNK_SIZE : size - off;
        uint32_t put = 0;
        // Chunks already sent stay sent, so after -1 the other side may hold part of the data.
        if (pipe->write(p + off, chunk, &put) != NO_ERROR || put != chunk)
            return -1;
        off += chunk;
    }
    return 0;
}

// Fills the buffer from as many messages as it takes and returns the last read's code.
// ERROR_MORE_DATA with a full buffer means the rest is kept for the next read.
int pipeRead(CommandPipe *pipe, void *buf, uint32_t size, uint32_t *count)
{
    *count = 0;
    if (pipe->handle == 0)
        return -1;
    if (size > PIPE_CHUNK_SIZE)
        return pipeReadChunked(pipe, buf, size, count);
    char *p = (char *)buf;
    uint32_t got = 0;
    int rc = pipe->read(p, size, &got);
    *count = got;
    // With size 100 and messages of 40 and 60 bytes, the second read completes the buffer and ends
    // the loop.
    for (int again = 0; *count < size && (rc == ERROR_MORE_DATA || rc == NO_ERROR);) {
        // An ended stream keeps giving 0 bytes with NO_ERROR; this count is what stops the loop
        // then.
        if (rc != ERROR_MORE_DATA && ++again > PIPE_READ_RETRIES)
            break;
        rc = pipe->read(p + *count, size - *count, &got);
        *count += got;
    }
    return rc;
}

int pipeReadChunked(CommandPipe *pipe, void *buf, uint32_t size, uint32_t *count)
{
    *count = 0;
    char *p = (char *)buf;
    for (uint32_t off = 0; off < size;) {
        // A chunk within PIPE_CHUNK_SIZE also keeps pipeRead from calling back into this function.
        uint32_t chunk = size - off > PIPE_CHUNK_SIZE ? PIPE_CHUNK_SIZE : size - off;
        uint32_t got = 0;
        int rc = pipeRead(pipe, p + off, chunk, &got);
        *count += got;
        if (rc != NO_ERROR && rc != ERROR_MORE_DATA)
            return rc;
        // The result is still 0 when the data ends early, so callers must compare *count with
        // size.
        if (got == 0)
            break;
        off += got;
    }
    return 0;
}

int SendCmdToServer(CommandPipe *pipe, const PipeMsgHeader *header)
{
    // Converted in a copy, little-endian whatever the host, so the caller's header stays as it
    // was.
    PipeMsgHeader wire;
    wire.type = (int32_t)htole32((uint32_t)header->type);
    wire.value = (int32_t)htole32((uint32_t)header->value);
    uint32_t put = 0;
    int rc = pipe->write(&wire, sizeof(wire), &put);
    if (rc != NO_ERROR)
        return rc;
    return put == sizeof(wire) ? 0 : -1;
}

int RecvCmdFromClient(CommandPipe *pipe, PipeMsgHeader *header)
{
    PipeMsgHeader wire;
    char *p = (char *)&wire;
    uint32_t have = 0, got = 0;
    // Cleared first, so each return before the end leaves type 0.
    header->type = 0;
    header->value = 0;
    int rc;
    do {
        rc = pipe->read(p + have, sizeof(wire) - have, &got);
        have += got;
    } while (rc == ERROR_MORE_DATA && have < sizeof(wire));
    if (rc == ERROR_MORE_DATA) {
        // a longer message than a header: the rest is not ours to keep
        char sink[PIPE_CHUNK_SIZE];
        // A 20-byte message puts 8 bytes in the header and 12 here; left pending, those would be
        // read as the next header.
        while (rc == ERROR_MORE_DATA)
            rc = pipe->read(sink, sizeof(sink), &got);
    }
    if (rc == ERROR_BROKEN_PIPE)
        return 0;
    if (rc != NO_ERROR)
        return rc;
    // No bytes means the stream ended and counts as nothing received; 1 to 7 bytes are a broken
    // header.
    if (have < sizeof(wire))
        return have > 0 ? -1 : 0;
    header->type = (int32_t)le32toh((uint32_t)wire.type);
    header->value = (int32_t)le32toh((uint32_t)wire.value);
    return 0;
}
