/*
 * Carries control commands from a second process to the running instance over named pipes. On the
 * server side a thread takes a slot, creates that slot's pipe and waits for a client; after a good
 * handshake it starts the next listener, then serves one command and ends. pipeSlotLock guards the
 * choice and release of slots, and pipeStartState hands each start from the starter to the new
 * thread and back. Most commands only set flags. The client side looks for a listening slot, sends
 * its command and waits for the echo.
 */
#include "core/command_pipe.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/tools.h"
#include "platform/CommandPipe.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "platform/threads.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define PIPE_THREAD_STACK 320000
// Counts tries that found no pipe. The sleep after each grows by a millisecond, from 2 to 73, so a
// client gives up after about 2.7 seconds of sleeping.
#define PIPE_CLIENT_ATTEMPTS 72
#define PIPE_RECREATE_PAUSE_MSEC 100

// The listener threads' slots, guarded by pipeSlotLock.
struct PipeSlotTable {
    long tid[PIPE_SLOTS];  // -1 free
    int next;              // the slot the next listener takes
    int threads;
    // Threads that are past a good handshake and have not ended yet.
    int connected;
    int busy[PIPE_SLOTS];  // a command is being read and acted on
};

static void VELKO_ClientWork(void *unused);
static void pipeSlotLockTake(void);
static void pipeSlotLockRelease(void);
static long pipeStartListener(void);
static int pipeFirstFree(int from);
static void pipeServeCommand(CommandPipe *pipe, int slot, const PipeMsgHeader *cmd);
static void pipeServeText(CommandPipe *pipe, int command);
static void pipeLogRefusal(const char *name, unsigned peer_uid);
static void pipeSlotName(char *out, size_t size, int slot);
static const char *pipeHandshakeText(int rc);

static CommandPipe *pipeTable;  // one object per slot; lives for the process
static PipeSlotTable pipeSlotTable;
static std::atomic<int> pipeSlotLock{0};
// 1 started, 2 the new thread holds its slot, 3 the starter has noted it.
static std::atomic<int> pipeStartState{0};

// Spins with a short sleep, so that a waiting thread gives up the processor. The lock does not
// know its owner: a thread that takes it twice waits for itself.
static void pipeSlotLockTake(void)
{
    while (pipeSlotLock.exchange(1) == 1)
        os2Sleep(1);
}

static void pipeSlotLockRelease(void)
{
    pipeSlotLock.exchange(0);
}

// Server and client both build the name here, so they agree: instance 0 and slot 2 give
// \PIPE\VELKO2_0_2.
static void pipeSlotName(char *out, size_t size, int slot)
{
    snprintf(out, size, "\\PIPE\\VELKO2_%i_%i", instance_number, slot);
}

// The first free slot from `from` on, wrapping; -1 when all are taken.
// Called under the lock.
static int pipeFirstFree(int from)
{
    for (int i = 0; i < PIPE_SLOTS; i++) {
        const int s = (from + i) % PIPE_SLOTS;
        if (pipeSlotTable.tid[s] == -1)
            return s;
    }
    return -1;
}

// Starts the next listener and waits until it has taken its slot; the
// caller notes its id under the lock and sets the state to 3.
static long pipeStartListener(void)
{
    // Set before the thread exists, since the thread raises it to 2 and a later store would wipe
    // that out.
    pipeStartState = 1;
    long tid = threadStart(VELKO_ClientWork, nullptr, PIPE_THREAD_STACK);
    if (tid < 0)
        return tid;
    // The new thread takes pipeSlotLock before it raises the state, so a caller holding the lock
    // here would wait forever.
    while (pipeStartState == 1)
        os2Sleep(1);
    return tid;
}

static void pipeLogRefusal(const char *name, unsigned peer_uid)
{
    debug(0, 0)("WARNING: VELKO_ClientWork: pipe %s refused a client of user %d\n", name, (int)peer_uid);
}

void startServerThreads(void)
{
    // Allocated once and kept, because threads hold pointers to their slot's object.
    if (!pipeTable)
        pipeTable = new CommandPipe[PIPE_SLOTS];
    pipeRefusalHook = pipeLogRefusal;
    for (long &t : pipeSlotTable.tid)
        t = -1;
    pipeSlotTable.next = 0;
    debug(50, 0)("startServerThreads:_beginthread\n");
    long tid = pipeStartListener();
    debug(50, 0)("startServerThreads:_beginthread id=%i\n", (int)tid);
    if (tid < 0) {
        // No thread was started that could move the state on, so it is closed here.
        pipeStartState = 3;
        return;
    }
    pipeSlotLockTake();
    pipeSlotTable.threads++;
    // Noted before the search below, so that pipeFirstFree() passes over this slot. If all slots
    // are taken, next stays where it is.
    pipeSlotTable.tid[pipeSlotTable.next] = tid;
    const int next = pipeFirstFree(pipeSlotTable.next);
    if (next >= 0)
        pipeSlotTable.next = next;
    pipeSlotLockRelease();
    pipeStartState = 3;
}

static const char *pipeHandshakeText(int rc)
{
    return rc == PIPE_HANDSHAKE_MISMATCH ? "wrong greeting" : "no greeting";
}

static void VELKO_ClientWork(void *unused)
{
    (void)unused;
    // The signals belong to the main thread.
    threadLeaveSignalsToMain();

    // The slot is read and the state raised under the lock, so the starter cannot note the id and
    // move next on until this thread has its number.
    pipeSlotLockTake();
    const int slot = pipeSlotTable.next;
    debug(0, 2)("VELKO_ClientWork: Pipe creating %i (%i)\n", slot, (int)pipeSlotTable.tid[slot]);
    fflush(stdout);
    pipeStartState++;
    os2Sleep(10);
    pipeSlotLockRelease();
    // Waits until the starter has written this thread's id. A thread that ended sooner would free
    // the slot first, and the late write would then mark it as taken by a thread that is gone.
    while (pipeStartState != 3)
        os2Sleep(1);
    os2Sleep(10);

    CommandPipe *pipe = &pipeTable[slot];
    int counted_connected = 0;
    for (;;) {
        pipeSlotName(pipe->name, sizeof(pipe->name), slot);
        pipe->open_mode = PIPE_OPEN_MODE_SERVER;
        pipe->pipe_mode = PIPE_PIPE_MODE_SERVER;
        pipe->side = PIPE_SIDE_SERVER;
        int rc = pipe->create();
        // Raises the process's limit of file handles by 8 and tries once more; a second failure is
        // handled like the other errors.
        if (rc == ERROR_TOO_MANY_OPEN_FILES) {
            OS2SetRelMaxFH(8);
            rc = pipe->create();
        }
        if (rc != NO_ERROR) {
            char text[400];
            snprintf(text, sizeof(text), "Error pipe creating  %s rc=%i%s", pipe->name, rc,
                     rc == ERROR_INVALID_PARAMETER ? "(INVALID PARAMETER)"
                     : rc == ERROR_PIPE_BUSY       ? "(PIPE_BUSY)"
                                                   : "");
            // A busy pipe only ends this thread, while other creation errors stop the process.
            if (rc != ERROR_PIPE_BUSY)
                fatalError(text);
            debug(0, 0)("WARNING: VELKO_ClientWork: %s\n", text);
            goto end;
        }
        debug(0, 2)("VELKO_ClientWork: Pipe create %s %x %x\n", pipe->name, pipe->open_mode,
                    pipe->pipe_mode);
        debug(0, 2)("VELKO_ClientWork: Pipe create Ok %s\n", pipe->name);
        rc = pipe->connect();
        if (rc != NO_ERROR) {
            debug(0, 0)("WARNING: Error connecting pipe %s: %s\n", pipe->name, os2ErrorName(rc));
        } else {
            debug(0, 2)("Connecting pipe: %s Ok\n", pipe->name);
            rc = pipe->handshake();
            if (rc == PIPE_HANDSHAKE_OK)
                break;
            debug(0, 0)("WARNING: Error HandShake pipe %s: %s\n", pipe->name, pipeHandshakeText(rc));
        }
        // This slot listens again: one bad client must not leave the
        // instance without a command listener.
        pipe->close();
        os2Sleep(PIPE_RECREATE_PAUSE_MSEC);
    }
    debug(0, 2)("HandShake pipe: %s Ok\n", pipe->name);

    {
        debug(50, 0)("VELKO_ClientWork:_beginthread\n");
        // Started before this client's command is read, so a slow client does not keep others from
        // connecting.
        long tid = pipeStartListener();
        debug(50, 0)("VELKO_ClientWork:_beginthread id=%i\n", (int)tid);
        pipeSlotLockTake();
        pipeSlotTable.connected++;
        counted_connected = 1;
        if (tid >= 0) {
            pipeSlotTable.threads++;
            pipeSlotTable.tid[pipeSlotTable.next] = tid;
            // Searches from slot 0, where clients begin looking, so listeners stay on low numbers.
            const int next = pipeFirstFree(0);
            if (next >= 0)
                pipeSlotTable.next = next;
        }
        pipeSlotLockRelease();
        pipeStartState = 3;
        os2Sleep(10);
        debug(0, 2)("VELKO_ClientWork: Pipe working %s\n", pipe->name);

        PipeMsgHeader cmd;
        int rc = RecvCmdFromClient(pipe, &cmd);
        if (rc != 0) {
            const int state = pipe->queryState();
            // A client that left without sending a command is ordinary and goes unlogged; other
            // failures are reported.
            if (!(rc == -1 && (state == ERROR_BAD_PIPE || state == ERROR_PIPE_NOT_CONNECTED)))
                debug(0, 0)("WARNING: VELKO_ClientWork: RecvCmdFromClient error %x %s\n", rc,
                            os2ErrorName(rc));
        } else if (cmd.type == PIPE_MSG_COMMAND) {
            pipeSlotTable.busy[slot] = 1;
            debug(0, 2)("VELKO_ClientWork: Get ncmd %x %x\n", cmd.type, cmd.value);
            // Echoed before the command is carried out, so the client has its answer even if the
            // command ends the process. For the commands with text, the client sends the text only
            // after this echo.
            SendCmdToServer(pipe, &cmd);
            pipeServeCommand(pipe, slot, &cmd);
        }
    }

end:
    pipeSlotTable.busy[slot] = 0;
    debug(0, 2)("VELKO_ClientWork: Pipe Closing %s %x %x\n", pipe->name, pipe->handle, pipe->pipe_mode);
    {
        int rc = pipe->close();
        debug(0, 2)("VELKO_ClientWork: Pipe Close %s rc=%x\n", pipe->name, rc);
    }
    fflush(stdout);
    pipeSlotLockTake();
    pipeSlotTable.threads--;
    pipeSlotTable.tid[slot] = -1;
    // Moves next to the freed slot if the present choice is taken or higher: with next at 3 and
    // slot 1 ending, next becomes 1.
    if (pipeSlotTable.tid[pipeSlotTable.next] != -1 || pipeSlotTable.next > slot)
        pipeSlotTable.next = slot;
    if (counted_connected)
        pipeSlotTable.connected--;
    pipeSlotLockRelease();
    os2Sleep(100);
}

// Shutdown, reconfigure and rotate only set flags, so the work itself is not done on this thread.
// Unknown commands are ignored.
static void pipeServeCommand(CommandPipe *pipe, int slot, const PipeMsgHeader *cmd)
{
    (void)slot;
    switch (cmd->value) {
    case CMD_SHUTDOWN:
        // The terminate signal's path, with its grace period.
        os2Sleep(100);
        shutdown_signal = SIGTERM;
        do_shutdown = 1;
        break;
    case CMD_RECONFIGURE:
        do_reconfigure = 1;
        break;
    case CMD_ROTATE:
        do_rotate = 1;
        break;
    case CMD_DEBUG:
    case CMD_PRIORITY:
        pipeServeText(pipe, cmd->value);
        break;
    case CMD_KILL:
        // The request counter comes with the statistics counters.
        debug(1, 1)("Preparing for killing after %d requests\n", 0);
        do_shutdown++;
        requestFinalShutdown("VELKO_ClientWork");
    default:
        break;
    }
}

// Reads the second part of a debug or priority command: a header with the length, then text of the
// form "x,y". For debug, "5,9" sets section 5 to level 9; for priority, "2,10" asks for class 2
// and delta 10.
static void pipeServeText(CommandPipe *pipe, int command)
{
    PipeMsgHeader len;
    // Zero and negative lengths stop here, as the length is later converted to unsigned, where a
    // negative one would become huge.
    if (RecvCmdFromClient(pipe, &len) != 0 || len.type != PIPE_MSG_LENGTH || len.value <= 0)
        return;
    char text[PIPE_COMMAND_TEXT_MAX + 1];
    if (len.value > PIPE_COMMAND_TEXT_MAX) {
        // Never into the buffer: the message is read and dropped.
        debug(0, 0)("WARNING: VELKO_ClientWork: command text of %d bytes discarded (at most %d)\n",
                    len.value, PIPE_COMMAND_TEXT_MAX);
        char sink[4096];
        uint32_t got = 0;
        // Reads on while the pipe reports that more of the same message is left.
        while (pipe->read(sink, sizeof(sink), &got) == ERROR_MORE_DATA) {
        }
        return;
    }
    uint32_t count = 0;
    pipeRead(pipe, text, (uint32_t)len.value, &count);
    // Ends the text at the number of bytes received, which may be fewer than announced; the buffer
    // has one extra byte for this.
    text[count] = '\0';
    int x = 0, y = 0;
    if (sscanf(text, "%i,%i", &x, &y) != 2)
        return;
    if (command == CMD_DEBUG) {
        // The section comes from the client and is used as an index, so it is checked against the
        // table's size.
        if (x >= 0 && x < MAX_DEBUG_SECTIONS)
            debugLevels[x] = y;
        return;
    }
    // Values outside classes 1 to 4 or deltas -31 to 31 are dropped without an answer to the
    // client.
    if (x < 1 || x > 4 || y < -31 || y > 31)
        return;
    debug(0, 0)("VELKO_ClientWork: Change main thread (%i) priority to %i,%i\n", (int)main_thread_id, x, y);
    os2SetPriority(PRTYS_THREAD, x, y, main_thread_id);
    // The hook may be unset, in which case -1 leaves just the main thread's priority changed.
    const long pinger = pingerThreadId ? pingerThreadId() : -1;
    if (pinger >= 0) {
        debug(0, 0)("VELKO_ClientWork: Change Pinger thread (%i) priority to %i,%i\n", (int)pinger, x, y);
        os2SetPriority(PRTYS_THREAD, x, y, pinger);
    }
}

// Sends one command to the running instance. Most failures are logged and end the calling process
// with status 1, so this suits a short-lived control process rather than the server itself.
int SendSignalToWorkindVelko(int command, const char *argument)
{
    CommandPipe pipe;
    pipe.side = PIPE_SIDE_CLIENT;
    pipe.open_mode = PIPE_OPEN_MODE_CLIENT;
    int s = 0;
    for (int attempts = 0; attempts < PIPE_CLIENT_ATTEMPTS;) {
        pipeSlotName(pipe.name, sizeof(pipe.name), s % PIPE_SLOTS);
        const int rc = pipe.open();
        if (rc == NO_ERROR) {
            debug(0, 1)("SendSignalToWorkindVelko:Open pipe %s Ok\n", pipe.name);
            break;
        }
        // Busy means the slot exists but has a client already, so the next slot is tried at once.
        if (rc == ERROR_PIPE_BUSY) {
            s++;
            continue;
        }
        if (rc != ERROR_PATH_NOT_FOUND) {
            debug(0, 0)("SendSignalToWorkindVelko:WARNING: Error connecting pipe %s: %s\n", pipe.name,
                        rc == ERROR_ACCESS_DENIED ? "access denied: not the instance's user"
                                                  : os2ErrorName(rc));
            exit(1);
        }
        attempts++;
        os2Sleep((unsigned)attempts + 1);
        // Moves on a slot after each miss, and returns to slot 0 once the number of misses reaches
        // a multiple of PIPE_SLOTS.
        s = attempts % PIPE_SLOTS == 0 ? 0 : s + 1;
    }
    if (pipe.handle == 0) {
        debug(0, 0)("WARNING: no command pipe of Velko process %d answered\n", instance_number);
        exit(1);
    }
    int rc = pipe.handshake();
    if (rc == PIPE_HANDSHAKE_MISMATCH) {
        debug(0, 0)("WARNING: Error HandShake pipe %s: %s\n", pipe.name, pipeHandshakeText(rc));
        exit(1);
    }
    debug(0, 1)("HandShake pipe: %s Ok\n", pipe.name);
    PipeMsgHeader cmd = {PIPE_MSG_COMMAND, command};
    rc = SendCmdToServer(&pipe, &cmd);
    if (rc != 0) {
        debug(0, 0)("WARNING: SendCmdToServer error %i\n", rc);
        exit(1);
    }
    // The echo shows that the server has read the command, not that it has finished carrying it
    // out.
    PipeMsgHeader echo;
    rc = RecvCmdFromClient(&pipe, &echo);
    if (rc != 0) {
        debug(0, 0)("WARNING: RecvCmdFromClient error %i\n", rc);
        exit(1);
    }
    if (echo.type != PIPE_MSG_COMMAND)
        debug(0, 0)("WARNING: server answer error (%i != %i)\n", echo.type, PIPE_MSG_COMMAND);
    if (command == CMD_DEBUG || command == CMD_PRIORITY) {
        // The length goes first because the server sizes its read by it. A missing argument is
        // sent as length 0 with no text, which the server drops.
        const uint32_t len = argument ? (uint32_t)strlen(argument) : 0;
        PipeMsgHeader text = {PIPE_MSG_LENGTH, (int32_t)len};
        if (SendCmdToServer(&pipe, &text) == 0 && len > 0)
            pipeWrite(&pipe, argument, len);
    }
    rc = pipe.close();
    debug(0, 1)("Pipe close rc %i\n", rc);
    return 0;
}
