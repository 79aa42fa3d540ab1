// The named-pipe object shared by the proxy's command pipe and the
// redirector programs, with the 8-byte message header, the fixed greeting
// and the chunked reads and writes.
//
// "\PIPE\NAME" is a SOCK_SEQPACKET socket at <runtime dir>/PIPE/NAME, so
// every write stays one message. A name's instances in one server process
// share its listening socket, which exists while one of them does; each
// connect takes one queued client. A client's open waits (up to the
// object's time-out) for an instance to take it and to say whether the
// connection is allowed: only the same user or root may talk to a pipe. A
// connection still queued when the name's last instance goes, or one no
// instance took within the time-out, is the pipe-busy answer.
//
// Results are OS/2 return codes (platform/errors.h) unless said otherwise.
// The object never logs: refusals reach pipeRefusalHook.
#pragma once

#include <cstddef>
#include <cstdint>

#define PIPE_CHUNK_SIZE 32768
#define PIPE_HANDSHAKE_LEN 9
#define PIPE_MAX_INSTANCES 32

// Sides.
#define PIPE_SIDE_SERVER 1
#define PIPE_SIDE_CLIENT 2

// Modes as the system's callers give them.
#define PIPE_OPEN_MODE_SERVER 0x82
#define PIPE_OPEN_MODE_CLIENT 0x6242
#define PIPE_PIPE_MODE_SERVER 0x520
#define PIPE_PIPE_MODE_CLIENT 0x501

// Message types of the header.
#define PIPE_MSG_COMMAND 1
#define PIPE_MSG_LENGTH 2

// Pipe states of a peek.
#define NP_STATE_DISCONNECTED 1
#define NP_STATE_LISTENING 2
#define NP_STATE_CONNECTED 3
#define NP_STATE_CLOSING 4

// Handshake results.
#define PIPE_HANDSHAKE_OK 0
#define PIPE_HANDSHAKE_FAILED 1
#define PIPE_HANDSHAKE_MISMATCH 101

struct PipeMsgHeader {
    int32_t type;
    int32_t value;
};

extern const char pipeGreeting[PIPE_HANDSHAKE_LEN];
extern const char pipeGreetingAnswer[PIPE_HANDSHAKE_LEN];

// Told about every connection a server refused (peer of another user);
// the server goes on waiting for the next client.
typedef void PipeRefusalHook(const char *name, unsigned peer_uid);
extern PipeRefusalHook *pipeRefusalHook;

class CommandPipe {
public:
    uint32_t handle;  // 0 when closed
    char name[256];
    uint32_t open_mode;
    uint32_t pipe_mode;
    uint32_t out_size;
    uint32_t in_size;
    uint32_t timeout;  // milliseconds
    uint32_t side;

    CommandPipe();
    ~CommandPipe();
    CommandPipe(const CommandPipe &) = delete;
    CommandPipe &operator=(const CommandPipe &) = delete;

    // Server: make one more instance of name (ERROR_PIPE_BUSY when all
    // instances are in use, ERROR_INVALID_PARAMETER for a bad name).
    int create(void);
    // Server: wait until a client of ours is connected.
    int connect(void);
    // Client: 0, ERROR_PATH_NOT_FOUND (no instance), ERROR_PIPE_BUSY (none
    // free), ERROR_ACCESS_DENIED (not ours), ERROR_BAD_NETPATH (a machine
    // name), or another code.
    int open(void);
    // End the connection; the server's instance stays, unconnected.
    int disconnect(void);
    int close(void);
    // By side: 0, 101 mismatch, 1 otherwise. The server's read of the
    // greeting gives up after the object's time-out.
    int handshake(void);

    // One read of the next message: 0 (got < size only when the message
    // was shorter, or 0 bytes at the end of the pipe) or ERROR_MORE_DATA
    // with size bytes and the rest kept for the next read.
    int read(void *buf, uint32_t size, uint32_t *got);
    // One message.
    int write(const void *buf, uint32_t size, uint32_t *put);
    // Wait up to wait_ms (-1: for ever) for a message: bytes of the next
    // message (0 none) and the pipe state.
    int peek(int wait_ms, uint32_t *avail, uint32_t *state);
    // ERROR_BAD_PIPE without a handle, ERROR_PIPE_NOT_CONNECTED once the
    // other side has gone, else 0.
    int queryState(void);

    // The socket path of a pipe name, or -1 with a reason.
    static int pathOf(const char *pipe_name, char *out, size_t outlen, const char **why);

private:
    int fd(void) const { return (int)handle - 1; }
    void dropPending(void);
    char *pending_;      // rest of a message a short read left
    uint32_t pending_len_;
    uint32_t pending_off_;
    void *instance_;     // server: the listener entry of the name
};

// Chunked transfer of the command pipe: 0 or -1 (pipeRead and
// pipeReadChunked return the system's result).
int pipeWrite(CommandPipe *pipe, const void *data, uint32_t size);
int pipeWriteChunked(CommandPipe *pipe, const void *data, uint32_t size);
int pipeRead(CommandPipe *pipe, void *buf, uint32_t size, uint32_t *count);
int pipeReadChunked(CommandPipe *pipe, void *buf, uint32_t size, uint32_t *count);
int SendCmdToServer(CommandPipe *pipe, const PipeMsgHeader *header);
// 0 with the header (type 0: nothing came), or -1 / a system code.
int RecvCmdFromClient(CommandPipe *pipe, PipeMsgHeader *header);
