// The command pipe: a second invocation of the proxy hands one command to
// the running instance over one of its 32 named pipes "\PIPE\VELKO2_n_s".
// One listener thread waits on a free slot at a time; once its client has
// greeted, it starts the next listener and serves the command.
#pragma once

// Command codes.
enum {
    CMD_CHECK = 0,
    CMD_INTERRUPT = 6,
    CMD_SHUTDOWN = 257,
    CMD_RECONFIGURE = 258,
    CMD_ROTATE = 259,
    CMD_DEBUG = 260,
    CMD_KILL = 261,
    CMD_PRIORITY = 262,
};

#define PIPE_SLOTS 32
// The server keeps at most this much of a debug or priority text.
#define PIPE_COMMAND_TEXT_MAX 79

// The first instance starts its first listener.
void startServerThreads(void);
// Send a command (and for debug and priority its text) to the running
// instance: 0; every failure ends the process with status 1.
int SendSignalToWorkindVelko(int command, const char *argument);

// The pinger thread's kernel id (-1 when it does not run), for the
// priority command; the pinger module provides it.
long pingerThreadId(void) __attribute__((weak));
