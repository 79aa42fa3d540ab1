/*
 * Runs the I/O step of a single-threaded main loop: handlers are armed into global read and write
 * socket sets, and comm_select polls copies of those sets and calls the handler of each descriptor
 * found ready. A handler is disarmed before it is called, so one that wants more has to arm itself
 * again. Pipes are kept apart, flagged in fd_table, and their armed handlers run on each pass that
 * reaches dispatch. Between socket handlers the ICP, DNS and HTTP listener sockets get short polls
 * of their own, at a rate that follows the events they yield. Sets and lists are static and
 * unlocked, so calls must come from one thread.
 */
#include "core/comm_select.h"
#include "config/cache_cf.h"
#include "core/Packer.h"
#include "core/StatHist.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/cache_manager.h"
#include "http/stat.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "store/store_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <vector>

// Longest single wait in milliseconds. comm_select loops over shorter waits until its own timeout
// is used up, so an idle process still looks at timeouts and store callbacks about twice a second.
#define MAX_POLL_TIME 500
// These three caps clip just the value put into the histogram; a poll may handle more events than
// this, and the interval is adjusted with the full number.
#define INCOMING_ICP_MAX 15
#define INCOMING_DNS_MAX 15
#define INCOMING_HTTP_MAX 10
// Ceiling of the scaled interval: 8192 >> 5 is 256, so even a quiet socket type is polled again at
// the 257th commCheckIncoming() call.
#define INCOMING_INTERVAL_MAX 8192
#define INCOMING_HTTP_SOCKETS_MAX 64
// Bits of an armed_marks entry; a socket armed both ways holds both.
#define ARMED_READ 1
#define ARMED_WRITE 2

static void commCheckIncoming(void);
static int commIsIncoming(int fd, int *which);
static void commIncomingUpdate(comm_incoming_state *st, int nevents, int average, int lower,
                               int cap, StatHist *hist);
static int CheckSocketsToList(const sock_set *readfds, const sock_set *writefds, int first,
                              int end, int *nr, int *nw);
static void CheckSockets2R(int nr, int nw, sock_set *readfds, sock_set *writefds);
static int commPollSockets(int first, int end, sock_set *readfds, sock_set *writefds, int wait_ms,
                           bool wake_on_pipes, int *nr_out, int *nw_out);
template <typename F> static void sockSetForEach(const sock_set *set, int last, F f);

// The lasting record of what is armed. A poll overwrites the sets it is given with its results, so
// comm_select passes copies and leaves these to commArmSocket() and examine_select().
sock_set global_readfds, global_writefds;
int nreadfds = 0, nwritefds = 0;
// The interval is scaled by 32 so that small corrections add up: 16 << 5 is 512, which means a
// poll on the 17th commCheckIncoming() call, when the event count first exceeds 16.
comm_incoming_state incoming_icp = {16 << 5, 0};
comm_incoming_state incoming_dns = {16 << 5, 0};
comm_incoming_state incoming_http = {16 << 5, 0};
int incoming_sockets_accepted = 0;
// Unordered bag of descriptors found readable whose defer check answered -1. One pass fills it
// during the read walk and drains it before returning.
static int *slowfds = nullptr;
static int slowfdcnt = 0;
static int slowfdmax = 0;
// Second of the last checkTimeouts() run, which keeps that walk over the whole table to once a
// second.
static time_t last_timeout_check = 0;
// Millisecond count that has to be passed before the processor is yielded again; -1 lets the first
// pass yield.
static int64_t yield_mark = -1;
// Which armed set each socket number is in: a counted set can only answer
// by walking its entries, and a handler is armed and cleared several times
// per request.
static std::vector<unsigned char> armed_marks;

// A descriptor of -1 means the socket is not open, so code comparing against these must rule out
// negative descriptors first.
static int icp_in_fd = -1, icp_out_fd = -1, dns_fd = -1;
static int http_fds[INCOMING_HTTP_SOCKETS_MAX];
static int n_http_fds = 0;

// The sockets of both sets: read entries first, then write entries. A
// socket in both shares one poll entry, so the kernel looks at it once.
static std::vector<int> sock_list;
static std::vector<int> sock_entry;  // each listed socket's poll entry
// Holds zeros between calls of commPollSockets(), which relies on that to tell a socket without a
// read entry.
static std::vector<int> entry_of;    // socket number -> its read entry + 1, while the list is built
static std::vector<struct pollfd> poll_list;

// Calls f for each socket in the set. The mask form goes in ascending order up to and including
// last; the counted form ignores last and follows the order of the entries. The counted form takes
// the count once at the start, so f should leave the walked set alone and change a copy instead.
template <typename F> static void sockSetForEach(const sock_set *set, int last, F f)
{
#if VELKO_SOCKSET_MASK
    for (int s = 0; s <= last && s < VELKO_SOCKSET_BITS; s++) {
        // An empty word is skipped whole: at s = 32 the OR gives 63 and the loop's increment goes
        // on to 64.
        if (set->bits[s / 32] == 0) {
            s |= 31;
            continue;
        }
        if (sockSetHas(s, set))
            f(s);
    }
#else
    (void)last;
    const int n = sockSetCount(set);
    for (int j = 0; j < n; j++)
        f(set->fd_array[j]);
#endif
}

void commSelectSetIcpSockets(int in_fd, int out_fd)
{
    icp_in_fd = in_fd;
    icp_out_fd = out_fd;
}

void commSelectSetDnsSocket(int fd)
{
    dns_fd = fd;
}

// Replaces the whole list, copying the numbers so that the caller's array need not outlive the
// call. Entries past the table's 64 are dropped and are then treated as ordinary descriptors.
void commSelectSetHttpSockets(const int *fds, int n)
{
    n_http_fds = 0;
    for (int i = 0; i < n && i < INCOMING_HTTP_SOCKETS_MAX; i++)
        http_fds[n_http_fds++] = fds[i];
}

// Returns the module to its empty state. comm_select() calls it on first use, recognised by
// slowfds being null, and sockets armed before that call are forgotten here, although their
// handlers stay in fd_table.
void commSelectSetup(void)
{
    sockSetZero(&global_readfds);
    sockSetZero(&global_writefds);
    nreadfds = nwritefds = 0;
    // Has to go with the emptied sets: a mark left behind would make commArmSocket() believe the
    // socket is still in its set and skip adding it.
    armed_marks.assign(armed_marks.size(), 0);
    incoming_icp.interval = incoming_dns.interval = incoming_http.interval = 16 << 5;
    incoming_icp.events = incoming_dns.events = incoming_http.events = 0;
    xfree(slowfds);
    // Room for one entry per possible descriptor, the bound that slowFdAdd() asserts.
    slowfdmax = Velko_MaxFD;
    slowfds = (int *)xcalloc(slowfdmax, sizeof(int));
    slowfdcnt = 0;
    yield_mark = -1;
    cachemgrRegister("comm_incoming", "comm_incoming() stats", cachemgrPackerPage<commIncomingStats>, 0, 1);
    last_timeout_check = 0;
}

// ---- armed sets ----

// Keeps a socket's membership of an armed set, and the set's count, in step
// with whether a handler is armed.
static void commArmSocket(int sock, bool armed, sock_set *set, int *count, unsigned char mark)
{
    // A negative handle has no place in armed_marks, so it is neither armed nor cleared.
    if (sock < 0)
        return;
    // Grows with 256 spare entries, so that rising socket numbers do not resize it each time:
    // socket 300 makes it 556 long. New entries start unmarked.
    if ((size_t)sock >= armed_marks.size())
        armed_marks.resize((size_t)sock + 256, 0);
    const bool in = armed_marks[sock] & mark;
    if (armed && !in) {
        // Count and mark change only when the add succeeded. After a failed add the socket stays
        // unmarked, so a later arming tries again.
        if (sockSetAdd(sock, set) == 0) {
            (*count)++;
            armed_marks[sock] |= mark;
        }
    } else if (!armed && in) {
        sockSetRemove(sock, set);
        (*count)--;
        armed_marks[sock] &= (unsigned char)~mark;
    }
}

// Uses the handler just to tell arming from clearing; storing the pointer in fd_table is the
// caller's job. Repeated calls with the same state change nothing for a socket, because
// commArmSocket() compares with the mark first.
void commUpdateReadBits(int fd, PF *handler)
{
    velko_fde *F = &fd_table[fd];
    switch (F->type) {
    case FD_SOCKET:
        commArmSocket(F->handle, handler != nullptr, &global_readfds, &nreadfds, ARMED_READ);
        break;
    case FD_PIPE_READ:
        if (handler)
            fd_table.MarkReadyPipe(fd);
        else
            fd_table.MarkClearReadyPipe(fd, PIPE_READ_ARMED);
        break;
    default:
        debug(5, 0)("WARNING:commUpdateReadBits: FD %d has wrong type %d.\n", fd, F->type);
        break;
    }
}

void commUpdateWriteBits(int fd, PF *handler)
{
    velko_fde *F = &fd_table[fd];
    switch (F->type) {
    case FD_SOCKET:
        commArmSocket(F->handle, handler != nullptr, &global_writefds, &nwritefds, ARMED_WRITE);
        break;
    case FD_PIPE_WRITE:
        if (handler)
            fd_table.MarkWritePipe(fd);
        else
            fd_table.MarkClearReadyPipe(fd, PIPE_WRITE_ARMED);
        break;
    default:
        debug(5, 0)("WARNING:commUpdateWriteBits: FD %d has wrong type %d.\n", fd, F->type);
        break;
    }
}

// Asks the descriptor's own check whether reading should wait. comm_select() accepts 0 for read
// now, 1 for leave out of this pass and -1 for read at the end of the pass, and treats other
// values as fatal; the HTTP listener poll takes any nonzero answer as wait. Without a check the
// answer is 0.
int commDeferRead(int fd)
{
    velko_fde *F = &fd_table[fd];
    if (F->defer_check == nullptr)
        return 0;
    return F->defer_check(fd, F->defer_data);
}

// ---- slow set ----

void slowFdAdd(int fd)
{
    velko_assert(slowfdcnt < slowfdmax);
    slowfds[slowfdcnt++] = fd;
}

// Takes a random entry, so that no descriptor is favoured by its position, and fills the gap with
// the last one. From {4, 7, 9} with i = 0 it returns 4 and leaves {9, 7}. An empty bag gives -1,
// which ends the caller's loop.
int slowFdTake(void)
{
    if (slowfdcnt == 0)
        return -1;
    const int i = rand() % slowfdcnt;
    const int fd = slowfds[i];
    slowfds[i] = slowfds[--slowfdcnt];
    return fd;
}

// ---- the platform select ----

static int CheckSocketsToList(const sock_set *readfds, const sock_set *writefds, int first,
                              int end, int *nr, int *nw)
{
    sock_list.clear();
    auto take = [&](int s) {
        if (s >= first && s < end)
            sock_list.push_back(s);
    };
    sockSetForEach(readfds, end - 1, take);
    *nr = (int)sock_list.size();
    sockSetForEach(writefds, end - 1, take);
    *nw = (int)sock_list.size() - *nr;
    return *nr + *nw;
}

// Rebuilds both sets from the entries that survived the poll. A value of -1 marks an entry that
// was not ready; the first nr entries go to the read set and the rest to the write set.
static void CheckSockets2R(int nr, int nw, sock_set *readfds, sock_set *writefds)
{
    sockSetZero(readfds);
    sockSetZero(writefds);
    for (int i = 0; i < nr; i++) {
        if (sock_list[i] == -1)
            continue;
        debug(5, 9)("CheckSockets2R: Read Select socket %d\n", sock_list[i]);
        sockSetAdd(sock_list[i], readfds);
    }
    for (int i = nr; i < nr + nw; i++) {
        if (sock_list[i] == -1)
            continue;
        debug(5, 9)("CheckSockets2R: Write Select socket %d\n", sock_list[i]);
        sockSetAdd(sock_list[i], writefds);
    }
}

// The platform select over the sockets of both sets (*nr read and *nw write
// entries), waiting exactly wait_ms: the number of ready sockets, or -1.
// With wake_on_pipes the read ends of armed pipes end the wait too.
static int commPollSockets(int first, int end, sock_set *readfds, sock_set *writefds, int wait_ms,
                           bool wake_on_pipes, int *nr_out, int *nw_out)
{
    // The sets are both input and result: on success they hold the ready sockets only, while on
    // failure they still hold what was asked for, so a caller that carries on must empty them
    // itself.
    int &nr = *nr_out, &nw = *nw_out;
    CheckSocketsToList(readfds, writefds, first, end, &nr, &nw);
    poll_list.clear();
    sock_entry.resize(nr + nw);
    // The list was filtered to sockets below end, so this size covers each index used below.
    if ((int)entry_of.size() < end)
        entry_of.resize(end, 0);
    for (int i = 0; i < nr; i++) {
        const int s = sock_list[i];
        sock_entry[i] = (int)poll_list.size();
        // Stored plus one, so that zero can mean that the socket has no read entry.
        entry_of[s] = sock_entry[i] + 1;
        poll_list.push_back({s, POLLIN, 0});
    }
    for (int i = nr; i < nr + nw; i++) {
        const int s = sock_list[i];
        // Socket 5 in both sets has read entry 0, so entry_of[5] is 1, e is 0, and entry 0 ends up
        // asking for POLLIN and POLLOUT. A socket that only writes gives -1 and gets an entry of
        // its own.
        int e = entry_of[s] - 1;
        if (e >= 0) {
            poll_list[e].events |= POLLOUT;
        } else {
            e = (int)poll_list.size();
            poll_list.push_back({s, POLLOUT, 0});
        }
        sock_entry[i] = e;
    }
    // Clears just the places set above, which costs less than wiping the table. It has to happen
    // before the poll, since the failure returns below would otherwise leave stale entries for the
    // next call.
    for (int i = 0; i < nr; i++)
        entry_of[sock_list[i]] = 0;
    // A pipe's handler runs on every pass anyway; waiting on its read end
    // too ends the wait as soon as a helper answers.
    for (int i = 0; wake_on_pipes && i < fd_table.pipe_count; i++) {
        if (!(fd_table.pipes[i].flags & PIPE_READ_ARMED))
            continue;
        // Pipe entries come after those of the sockets and no sock_entry points at them, so they
        // can end the wait but are not counted as ready here.
        const int handle = fd_table[fd_table.pipes[i].fd].handle;
        if (handle >= 0)
            poll_list.push_back({handle, POLLIN, 0});
    }
    const int rc = socketPoll(poll_list.data(), (unsigned long)poll_list.size(), wait_ms);
    if (rc < 0)
        return -1;
    int ready = 0;
    for (int i = 0; i < nr + nw; i++) {
        const short ev = poll_list[sock_entry[i]].revents;
        if (ev & POLLNVAL) {
            // as the platform select: a bad socket fails the whole call
            errno = EBADF;
            return -1;
        }
        // A hangup or error counts as ready in either direction, so the handler runs and meets the
        // failure in its own read or write.
        const short want = i < nr ? (POLLIN | POLLHUP | POLLERR) : (POLLOUT | POLLHUP | POLLERR);
        // Counted per list entry: a socket ready for both reading and writing adds two.
        if (ev & want)
            ready++;
        else
            sock_list[i] = -1;
    }
    CheckSockets2R(nr, nw, readfds, writefds);
    return ready;
}

// Polls the sockets and adds the counts of armed pipes. With a pipe armed the result is therefore
// above zero even when the wait ran out and no socket is ready, which is what takes comm_select()
// on to its pipe steps.
int ZolSelect(int first, int end, sock_set *readfds, sock_set *writefds, int tmout_ms)
{
    // A zero wait becomes one millisecond, so comm_select() still pauses briefly when it asks for
    // no wait and nothing is ready.
    if (tmout_ms == 0)
        tmout_ms = 1;
    int nr = 0, nw = 0;
    const int ready = commPollSockets(first, end, readfds, writefds, tmout_ms, true, &nr, &nw);
    if (ready < 0)
        return -1;
    if (ready > 0 || fd_table.armed_read_pipes || fd_table.armed_write_pipes)
        debug(5, 8)("ZolSelect: sockets %d %d+%d, Pipes %d+%d \n", ready, nr, nw,
                    fd_table.armed_read_pipes, fd_table.armed_write_pipes);
    return ready + fd_table.armed_read_pipes + fd_table.armed_write_pipes;
}

// ---- incoming polls ----

static void commIncomingUpdate(comm_incoming_state *st, int nevents, int average, int lower,
                               int cap, StatHist *hist)
{
    // Moves the interval by the difference between wanted and seen events. With 512, an average of
    // 4 and 10 events it becomes 506, and 506 >> 5 is 15, one call sooner than before; an empty
    // poll makes it 516.
    st->interval += average - nevents;
    if (st->interval < lower)
        st->interval = lower;
    if (st->interval > INCOMING_INTERVAL_MAX)
        st->interval = INCOMING_INTERVAL_MAX;
    // Clipped after the interval was adjusted, so only the histogram sees the smaller number.
    if (nevents > cap)
        nevents = cap;
    statHistTally(hist, nevents);
}

// Polls the given descriptors without waiting and runs the handlers of those that are ready. The
// result is what the handlers added to incoming_sockets_accepted, not the number of ready sockets.
// It is -1 when no handler was armed, which tells the callers to leave their interval alone.
int comm_select_incoming(const int *fds, int nfds)
{
    static sock_set readfds, writefds;
    int nr = 0, nw = 0;
    sockSetZero(&readfds);
    sockSetZero(&writefds);
    for (int i = 0; i < nfds; i++) {
        const int fd = fds[i];
        if (fd < 0)
            continue;
        velko_fde *F = &fd_table[fd];
        if (F->type != FD_SOCKET)
            continue;
        if (F->read_handler && sockSetAdd(F->handle, &readfds) == 0)
            nr++;
        if (F->write_handler && sockSetAdd(F->handle, &writefds) == 0)
            nw++;
    }
    if (nr + nw == 0)
        return -1;
    // Reset before the poll, so that a failed or empty poll returns 0 and the caller lengthens its
    // interval.
    incoming_sockets_accepted = 0;
    // A look between handler calls, not a wait: the other connections are
    // ready and waiting meanwhile.
    if (commPollSockets(fd_table.min_socket, fd_table.max_socket + 1, &readfds, &writefds, 0,
                        false, &nr, &nw) <= 0)
        return incoming_sockets_accepted;
    for (int i = 0; i < nfds; i++) {
        const int fd = fds[i];
        if (fd < 0)
            continue;
        // Looked up and checked again for each descriptor, because a handler called earlier in
        // this loop may have closed or changed it.
        velko_fde *F = &fd_table[fd];
        if (F->type != FD_SOCKET)
            continue;
        if (sockSetHas(F->handle, &readfds)) {
            PF *hdl = F->read_handler;
            if (hdl) {
                // Cleared before the call: the handler may arm itself again, and clearing
                // afterwards would undo that.
                F->read_handler = nullptr;
                commUpdateReadBits(fd, nullptr);
                hdl(fd, F->read_data);
            } else {
                debug(5, 1)("comm_select_incoming: FD %d NULL read handler\n", fd);
            }
        }
        // The type is tested a second time because the read handler just called may have closed
        // the descriptor.
        if (F->type == FD_SOCKET && sockSetHas(F->handle, &writefds)) {
            PF *hdl = F->write_handler;
            if (hdl) {
                F->write_handler = nullptr;
                commUpdateWriteBits(fd, nullptr);
                hdl(fd, F->write_data);
            } else {
                debug(5, 1)("comm_select_incoming: FD %d NULL write handler\n", fd);
            }
        }
    }
    return incoming_sockets_accepted;
}

// Restarts the call count first, even if there is nothing to poll, so the next attempt comes a
// full interval later.
void comm_select_icp_incoming(void)
{
    int fds[2];
    int nfds = 0;
    incoming_icp.events = 0;
    if (icp_in_fd >= 0)
        fds[nfds++] = icp_in_fd;
    // One socket may serve both directions; it is then listed once.
    if (icp_out_fd >= 0 && icp_out_fd != icp_in_fd)
        fds[nfds++] = icp_out_fd;
    if (nfds == 0)
        return;
    const int nevents = comm_select_incoming(fds, nfds);
    if (nevents < 0)
        return;
    commIncomingUpdate(&incoming_icp, nevents, Config.incoming_icp_average, 0, INCOMING_ICP_MAX,
                       &statCounter.comm_icp_incoming);
}

// Works as the ICP poll does, but the interval has a configured lower limit instead of zero.
void comm_select_dns_incoming(void)
{
    incoming_dns.events = 0;
    if (dns_fd < 0)
        return;
    const int nevents = comm_select_incoming(&dns_fd, 1);
    if (nevents < 0)
        return;
    commIncomingUpdate(&incoming_dns, nevents, Config.incoming_dns_average, Config.min_dns_poll_cnt,
                       INCOMING_DNS_MAX, &statCounter.comm_dns_incoming);
}

void comm_select_http_incoming(void)
{
    int fds[INCOMING_HTTP_SOCKETS_MAX];
    int nfds = 0;
    incoming_http.events = 0;
    for (int i = 0; i < n_http_fds; i++) {
        if (http_fds[i] < 0)
            continue;
        // A listener that defers is left out of the poll, so waiting connections stay queued in
        // the system. If all of them defer, the interval is left as it was.
        if (commDeferRead(http_fds[i]))
            continue;
        fds[nfds++] = http_fds[i];
    }
    if (nfds == 0)
        return;
    const int nevents = comm_select_incoming(fds, nfds);
    if (nevents < 0)
        return;
    commIncomingUpdate(&incoming_http, nevents, Config.incoming_http_average, 0, INCOMING_HTTP_MAX,
                       &statCounter.comm_http_incoming);
}

// Called at the top of a pass and after each ordinary socket handler, so a long run of handlers
// cannot starve the incoming sockets. Each type keeps its own count; with an interval below 32 the
// shift gives 0 and the type is polled on each call.
static void commCheckIncoming(void)
{
    if (++incoming_icp.events > (incoming_icp.interval >> 5))
        comm_select_icp_incoming();
    if (++incoming_dns.events > (incoming_dns.interval >> 5))
        comm_select_dns_incoming();
    if (++incoming_http.events > (incoming_http.interval >> 5))
        comm_select_http_incoming();
}

// 1 ICP, 2 DNS, 3 HTTP listener, 0 an ordinary descriptor.
static int commIsIncoming(int fd, int *which)
{
    *which = 0;
    // Tested first because an unopened socket is stored as -1 and would match a descriptor of -1.
    if (fd < 0)
        return 0;
    if (fd == icp_in_fd || fd == icp_out_fd)
        *which = 1;
    else if (fd == dns_fd)
        *which = 2;
    else {
        for (int i = 0; i < n_http_fds; i++) {
            if (fd == http_fds[i]) {
                *which = 3;
                break;
            }
        }
    }
    return *which;
}

// ---- the pass ----

// A socket's write handler, called by the pass: cleared first, so that a
// handler wanting more arms it again.
static void commCallWriteHandler(int fd, velko_fde *F, PF *hdl)
{
    F->write_handler = nullptr;
    commUpdateWriteBits(fd, nullptr);
    hdl(fd, F->write_data);
    statCounter.select_fds++;
    commCheckIncoming();
}

// Writes begun since the pass's poll. A socket with room takes the bytes
// at once, so waiting a whole pass for poll to say so only doubles the
// passes a request needs. A full list leaves the rest to the next poll.
struct FreshWrite {
    int fd;
    // Compared by address to see whether the descriptor still has the same write under way; it is
    // not dereferenced here.
    const void *state;
};
static FreshWrite fresh_writes[256];
static int fresh_count;

void commWriteBegun(int fd, const void *state)
{
    if (fresh_count < (int)(sizeof(fresh_writes) / sizeof(fresh_writes[0])))
        fresh_writes[fresh_count++] = {fd, state};
}

// The writes begun before this call, each still armed with the state it
// began with; those begun meanwhile wait for the poll.
static void commRunFreshWrites(void)
{
    // Fixed before the loop, since the handlers may begin further writes and append to the list.
    const int n = fresh_count;
    for (int i = 0; i < n; i++) {
        const int fd = fresh_writes[i].fd;
        velko_fde *F = &fd_table[fd];
        // The descriptor may have been closed since the write was noted, or its number may now
        // belong to something else.
        if (F->type != FD_SOCKET || !(F->flags & FDE_OPEN) || (F->flags & FDE_CLOSING))
            continue;
        PF *hdl = F->write_handler;
        // A handler that already ran in the write step has been cleared, and a newer write carries
        // another state. Both cases are skipped, so a handler is not called with a write it was
        // not armed for.
        if (!hdl || F->rwstate != fresh_writes[i].state || F->write_data != F->rwstate)
            continue;
        debug(5, 5)("comm_select: FD %d: write begun this pass\n", fd);
        commCallWriteHandler(fd, F, hdl);
    }
    // entries added meanwhile are armed and the next poll covers them
    fresh_count = 0;
}

// Runs passes until one dispatches something, which returns COMM_OK, or until msec has gone by. A
// continue goes to the loop's time test, so a pass with nothing ready or a transient failure
// repeats only while time is left. With a negative msec the end time already lies in the past, so
// there is a single pass.
int comm_select(int msec)
{
    static sock_set readfds, writefds, pendingfds, slowmask, armed_copy;
    if (!slowfds)
        commSelectSetup();
    updateCurrentTime();
    const double timeout = current_dtime + msec / 1000.0;
    do {
        int callicp = 0, calldns = 0, callhttp = 0;
        int npending = 0;
        updateCurrentTime();
        const double start = current_dtime;
        const int64_t now_ms = (int64_t)os2MsecCount();
        debug(5, 8)("comm_select: doloop time %.3f, timeout=%.3f,msec=%i, dtick=%i\n",
                    (double)current_dtime, timeout, msec, (int)(now_ms - yield_mark));
        // give up the processor about once per clock tick
        if (now_ms > yield_mark) {
            sched_yield();
            yield_mark = now_ms + 1;
        }
        // Callbacks and incoming polls run before the sets are copied, so whatever they arm is
        // covered by this pass's poll.
        storeDirRunCallbacks();
        commCheckIncoming();
        sockSetCopy(&readfds, &global_readfds);
        sockSetCopy(&writefds, &global_writefds);
        // The walk below removes deferred sockets from readfds, so it goes over a separate copy.
        sockSetCopy(&armed_copy, &global_readfds);
        sockSetZero(&pendingfds);
        sockSetZero(&slowmask);
        sockSetForEach(&armed_copy, fd_table.max_socket, [&](int sock) {
            const int fd = fd_table.SocketIndex(sock);
            if (fd < 0) {
#if !VELKO_SOCKSET_MASK
                debug(5, 0)("WARNING:comm_select: k=%x, j=%i, readfds.fd_count=%i\n", sock, fd,
                            sockSetCount(&armed_copy));
#endif
                return;
            }
            fd_table.checkSocket(fd, 401);
            switch (commDeferRead(fd)) {
            case 0:
                break;
            case 1:
                // Left out of this poll only. The socket stays in the global set, so the next pass
                // asks its defer check again.
                sockSetRemove(sock, &readfds);
                break;
            case -1:
                // Still polled, but if readable it is queued and read at the end of the pass.
                sockSetAdd(sock, &slowmask);
                break;
            default:
                fatalErrorFormat("bad return value from commDeferRead(FD %d)\n", fd);
            }
            // the flag first: finding a socket in a counted set walks the set
            if ((fd_table[fd].flags2 & FDE2_READ_PENDING) && sockSetHas(sock, &readfds)) {
                // Input flagged as pending need not show up in a poll, so the socket is remembered
                // and served as readable whatever the poll says. A deferred socket is no longer in
                // readfds and so does not get here.
                sockSetAdd(sock, &pendingfds);
                npending++;
            }
        });
        // With no socket armed there is nothing that could wake the loop, which is acceptable only
        // while shutting down. Armed pipes are not counted.
        if (nreadfds + nwritefds == 0) {
            velko_assert(shutting_down);
            return COMM_ALL_IDLE;
        }
        // For example, 10000 is cut to 500, 200 stays 200, and a negative msec gives 125.
        int poll_time = msec;
        if (poll_time > MAX_POLL_TIME)
            poll_time = MAX_POLL_TIME;
        if (msec < 0)
            poll_time = MAX_POLL_TIME / 4;
        // a write to a helper goes out on this pass, not after the wait
        if (npending || fd_table.armed_write_pipes)
            poll_time = 0;
        // the poll covers every write armed so far
        fresh_count = 0;
        int num = ZolSelect(fd_table.min_socket, fd_table.max_socket + 1, &readfds, &writefds,
                            poll_time);
        // Kept because the calls that follow may change errno before the failure is looked at.
        const int saved_errno = errno;
        statCounter.syscalls.selects++;
        statCounter.select_loops++;
        updateCurrentTime();
        if (num < 0) {
            errno = saved_errno;
            const int code = sockLastError();
            // With pending input a failed poll does not end the pass: the sets, which still hold
            // everything asked for, are emptied below so that only the pending sockets count as
            // readable.
            if (!npending) {
                if (sockErrorIsTransient(code) || saved_errno == EINTR)
                    continue;
                debug(5, 0)("comm_select: select failure: %s\n", errorTextFor(OS2_ERRSRC_SOCKET));
                // Drops sockets the system no longer knows from the global sets; otherwise each
                // later poll would fail on them again.
                examine_select(&global_readfds, &global_writefds);
                return COMM_FAIL;
            }
            sockSetZero(&readfds);
            sockSetZero(&writefds);
            num = 0;
        }
        if (num + npending > 0)
            debug(5, 5)("comm_select: %d+%d FDs ready at %.3f %i\n", num, npending,
                        (double)current_dtime, (int)velko_curtime);
        else
            debug(5, 8)("comm_select: %d+%d FDs ready at %.3f %i\n", num, npending,
                        (double)current_dtime, (int)velko_curtime);
        statHistTally(&statCounter.select_fds_hist, num);
        // Comes before the dispatch below, so an expired descriptor may be closed before its turn,
        // and the loops below check each descriptor afresh.
        if (velko_curtime > last_timeout_check) {
            last_timeout_check = velko_curtime;
            checkTimeouts();
        }
        if (num == 0 && npending == 0)
            continue;
        // readable sockets, pending ones included
        sockSetForEach(&pendingfds, fd_table.max_socket,
                       [&](int sock) { sockSetAdd(sock, &readfds); });
        sockSetForEach(&readfds, fd_table.max_socket, [&](int sock) {
            const int fd = fd_table.SocketIndex(sock);
            if (fd < 0) {
#if !VELKO_SOCKSET_MASK
                debug(5, 0)("WARNING:comm_select:2 k=%x, j=%i, readfds.fd_count=%i\n", sock, fd,
                            sockSetCount(&readfds));
#endif
                return;
            }
            int which;
            // Incoming sockets are only noted here. Their own poll, after the other sockets, calls
            // the handlers and so keeps the event counts that set the interval.
            if (commIsIncoming(fd, &which)) {
                callicp |= which == 1;
                calldns |= which == 2;
                callhttp |= which == 3;
                return;
            }
            velko_fde *F = &fd_table[fd];
            // An earlier handler in this walk may have closed the descriptor, or its entry may now
            // hold another socket.
            if (fd_table.checkSocket(fd, 402) || F->handle != sock)
                return;
            debug(5, 6)("comm_select: FD %d (%i) ready for reading\n", fd, sock);
            // Queued only while a read handler is still armed; the loop at the end of the pass
            // takes it from there.
            if (sockSetHas(sock, &slowmask)) {
                if (F->read_handler)
                    slowFdAdd(fd);
                return;
            }
            PF *hdl = F->read_handler;
            if (!hdl)
                return;
            F->read_handler = nullptr;
            commUpdateReadBits(fd, nullptr);
            hdl(fd, F->read_data);
            statCounter.select_fds++;
            commCheckIncoming();
        });
        // pipes cannot be waited on: their armed handlers run on every pass
        if (fd_table.armed_write_pipes) {
            // The descriptors are copied out first, because handlers arm and clear pipes and so
            // change the table being read.
            int list[PIPE_LIST_MAX];
            int n = 0;
            for (int i = 0; i < fd_table.pipe_count; i++) {
                if (fd_table.pipes[i].flags & PIPE_WRITE_ARMED)
                    list[n++] = fd_table.pipes[i].fd;
            }
            for (int i = 0; i < n; i++) {
                const int fd = list[i];
                if (fd == -1) {
                    debug(5, 0)("WARNING:comm_select: Write pipe FD =-1\n");
                    continue;
                }
                velko_fde *F = &fd_table[fd];
                PF *hdl = F->write_handler;
                // A handler called earlier in this loop may have disarmed or closed this pipe.
                if (!hdl || F->type != FD_PIPE_WRITE)
                    continue;
                debug(5, 5)("comm_select: pipe FD  %d ready for writing\n", fd);
                F->write_handler = nullptr;
                commUpdateWriteBits(fd, nullptr);
                hdl(fd, F->write_data);
            }
        }
        // Tested after the write handlers have run, so a pipe they armed for reading is tried in
        // this same pass.
        if (fd_table.armed_read_pipes) {
            int list[PIPE_LIST_MAX];
            int n = 0;
            for (int i = 0; i < fd_table.pipe_count; i++) {
                if (fd_table.pipes[i].flags & PIPE_READ_ARMED)
                    list[n++] = fd_table.pipes[i].fd;
            }
            for (int i = 0; i < n; i++) {
                const int fd = list[i];
                if (fd == -1) {
                    debug(5, 0)("WARNING:comm_select: Read pipe FD =-1\n");
                    continue;
                }
                velko_fde *F = &fd_table[fd];
                PF *hdl = F->read_handler;
                if (!hdl || F->type != FD_PIPE_READ)
                    continue;
                debug(5, 5)("comm_select: FD %d ready for reading\n", fd);
                F->read_handler = nullptr;
                commUpdateReadBits(fd, nullptr);
                hdl(fd, F->read_data);
            }
        }
        // the pinger's reply queue is served here once the pinger exists
        sockSetForEach(&writefds, fd_table.max_socket, [&](int sock) {
            debug(5, 9)("Test WriteMaskbit %i\n", sock);
            const int fd = fd_table.SocketIndex(sock);
            debug(5, 9)("Test fd_socket %i, FD=%i\n", sock, fd);
            if (fd < 0)
                return;
            debug(5, 9)("FD %d set for writing\n", fd);
            int which;
            if (commIsIncoming(fd, &which)) {
                callicp |= which == 1;
                calldns |= which == 2;
                callhttp |= which == 3;
                return;
            }
            velko_fde *F = &fd_table[fd];
            if (F->type != FD_SOCKET || F->handle != sock)
                return;
            PF *hdl = F->write_handler;
            if (!hdl)
                return;
            debug(5, 5)("comm_select: FD %d(%i)  ready for writing\n", fd, sock);
            commCallWriteHandler(fd, F, hdl);
        });
        // Runs after the sockets the poll reported, so a write already handled there is recognised
        // by its cleared handler and skipped.
        commRunFreshWrites();
        // Polled at once whatever the interval says, since the main poll has already seen activity
        // on these sockets.
        if (callicp)
            comm_select_icp_incoming();
        if (calldns)
            comm_select_dns_incoming();
        if (callhttp)
            comm_select_http_incoming();
        int fd;
        // The bag is filled only by the read walk above, so handlers run here do not add to it and
        // the loop ends.
        while ((fd = slowFdTake()) != -1) {
            velko_fde *F = &fd_table[fd];
            debug(5, 6)("comm_select: slow FD %d selected for reading\n", fd);
            PF *hdl = F->read_handler;
            if (!hdl || F->type != FD_SOCKET)
                continue;
            F->read_handler = nullptr;
            commUpdateReadBits(fd, nullptr);
            hdl(fd, F->read_data);
            statCounter.select_fds++;
            commCheckIncoming();
        }
        updateCurrentTime();
        // Covers the whole pass from its start, the wait and the handlers included; passes that
        // ended in a continue are not added.
        statCounter.select_time += current_dtime - start;
        return COMM_OK;
    } while (timeout > current_dtime);
    debug(5, 8)("comm_select: time out: %d\n", (int)velko_curtime);
    return COMM_TIMED_OUT;
}

// Acts on open descriptors whose deadline, an absolute time in seconds, has come; 0 means none,
// and a deadline equal to the current second has expired.
void checkTimeouts(void)
{
    for (int fd = 0; fd <= fd_table.count && fd <= fd_table.size; fd++) {
        velko_fde *F = &fd_table[fd];
        if (F->type != FD_SOCKET && F->timeout)
            debug(5, 3)("checkTimeouts: FD %d  type %i timeout=%i\n", fd, F->type, F->timeout);
        if (!(F->flags & FDE_OPEN))
            continue;
        if (F->timeout == 0 || F->timeout > velko_curtime)
            continue;
        debug(5, 5)("checkTimeouts: FD %d Expired type %i\n", fd, F->type);
        if (F->timeout_handler) {
            debug(5, 5)("checkTimeouts: FD %d: Call timeout handler\n", fd);
            PF *callback = F->timeout_handler;
            // Cleared before the call, so it fires once. The deadline itself stays, so a callback
            // that neither closes the descriptor nor sets a new one leaves it to be closed by a
            // later check.
            F->timeout_handler = nullptr;
            callback(fd, F->timeout_data);
        } else {
            debug(5, 5)("checkTimeouts: FD %d: Forcing comm_close()\n", fd);
            comm_close(fd);
        }
    }
}

// Finds sockets in the given sets that the system no longer knows, and takes them out after giving
// their owners a chance to clean up. Used after a poll failure that is not transient; the result
// is 0 in all cases.
int examine_select(sock_set *readfds, sock_set *writefds)
{
    debug(5, 0)("examine_select: Examining open file descriptors...\n");
    for (int fd = 0; fd <= fd_table.count && fd <= fd_table.size; fd++) {
        velko_fde *F = &fd_table[fd];
        if (F->type != FD_SOCKET)
            continue;
        const int sock = F->handle;
        if (!sockSetHas(sock, readfds) && !sockSetHas(sock, writefds))
            continue;
        // Asking for the descriptor flags has no effect on the socket and fails when the number is
        // not open.
        if (fcntl(sock, F_GETFD) >= 0) {
            debug(5, 5)("FD %d is valid.\n", fd);
            continue;
        }
        debug(5, 0)("FD %d: %s\n", fd, errorTextFor(OS2_ERRSRC_SOCKET));
        debug(5, 0)("WARNING: FD %d has handlers, but it's invalid.\n", fd);
        debug(5, 0)("FD %d is a %s called '%s'\n", fd, fdTypeStr[F->type], F->desc);
        debug(5, 0)("tmout:%p read:%p write:%p\n", (void *)F->timeout_handler,
                    (void *)F->read_handler, (void *)F->write_handler);
        for (close_handler *ch = F->close_handlers; ch; ch = ch->next)
            debug(5, 0)(" close handler: %p\n", (void *)ch->handler);
        // Close handlers come first as they release the owner's state; the timeout handler is
        // called only when there are none.
        if (F->close_handlers) {
            commCallCloseHandlers(fd);
        } else if (F->timeout_handler) {
            debug(5, 0)("examine_select: Calling Timeout Handler\n");
            PF *callback = F->timeout_handler;
            F->timeout_handler = nullptr;
            callback(fd, F->timeout_data);
        }
        F->close_handlers = nullptr;
        F->timeout_handler = nullptr;
        F->read_handler = nullptr;
        F->write_handler = nullptr;
        // The callbacks may have changed the entry, and commUpdateReadBits() and
        // commUpdateWriteBits() handle a socket differently from a pipe.
        if (F->type == FD_SOCKET) {
            commUpdateReadBits(fd, nullptr);
            commUpdateWriteBits(fd, nullptr);
        }
        sockSetRemove(sock, readfds);
        sockSetRemove(sock, writefds);
    }
    return 0;
}

// Shows the intervals as calls between polls, so a stored 512 prints as 16. The histograms hold
// clipped values: an ICP count of 15 stands for 15 or more.
void commIncomingStats(Packer *p)
{
    packerFormat(p, "Current incoming_icp_interval: %d\n", incoming_icp.interval >> 5);
    packerFormat(p, "Current incoming_dns_interval: %d\n", incoming_dns.interval >> 5);
    packerFormat(p, "Current incoming_http_interval: %d\n", incoming_http.interval >> 5);
    packerFormat(p, "\n");
    packerFormat(p, "Histogram of events per incoming socket type\n");
    packerFormat(p, "ICP Messages handled per comm_select_icp_incoming() call:\n");
    statHistPrint(&statCounter.comm_icp_incoming, p, statHistDumpIntBin);
    packerFormat(p, "DNS Messages handled per comm_select_dns_incoming() call:\n");
    statHistPrint(&statCounter.comm_dns_incoming, p, statHistDumpIntBin);
    packerFormat(p, "HTTP Messages handled per comm_select_http_incoming() call:\n");
    statHistPrint(&statCounter.comm_http_incoming, p, statHistDumpIntBin);
}
