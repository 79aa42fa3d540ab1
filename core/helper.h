// Child processes and the helper pool: ipcCreate starts a program with two
// pipes as its standard input and output; a helper pool keeps a number of
// such processes of one kind, gives each at most one request line at a
// time, queues the rest, and hands every answer line to its requester.
#pragma once

#include "core/list.h"

#include <ctime>
#include <sys/time.h>

struct StoreEntry;
struct wordlist;

// ipc types.
#define IPC_PIPE 1

#define HELPER_MAX_ARGS 64
#define HELPER_BUF_SZ 8192

// The answer line without its line end, or null when the process died or
// no pool exists.
typedef void HLPCB(void *data, char *reply);

struct helper_request;

struct helper {
    wordlist *cmdline;  // not owned: the configuration's
    DlinkHead servers;
    DlinkHead queue;
    const char *id_name;
    int n_to_start;
    int n_running;
    int n_active;
    int ipc_type;
    time_t last_queue_warn;
    struct {
        int requests;
        int replies;
        int queue_size;
        int max_queue_size;
        int avg_svc_time;  // microseconds
    } stats;
    time_t last_restart;
    // The lines carry credentials: logs and the stats page show only their
    // first word.
    int secret;
};

struct helper_server {
    int index;
    int rfd;
    int wfd;
    char *buf;
    size_t buf_sz;
    size_t offset;
    struct timeval dispatch_time;
    struct timeval answer_time;
    dlink_node link;
    helper *parent;
    helper_request *request;
    struct {
        unsigned int busy : 1;
        unsigned int closing : 1;
        unsigned int shutdown : 1;
    } flags;
    struct {
        int uses;
    } stats;
};

struct helper_request {
    char *buf;
    HLPCB *callback;
    void *data;
};

// Start prog with the argument vector as a child whose standard input and
// output are pipes to us, in its own process group, with no other
// descriptor of ours. Non-negative on success with the descriptors of our
// ends in *rfd and *wfd; -1 on failure (both -1).
int ipcCreate(int type, const char *prog, const char *const args[], const char *name, int *rfd,
              int *wfd);

helper *helperNew(const char *id_name);
void helperOpenServers(helper *hlp);
// The line must end with "\n" and hold no other line end.
void helperSubmit(helper *hlp, const char *buf, HLPCB *callback, void *data);
void helperShutdown(helper *hlp);
void helperDispose(helper *hlp);
void helperReport(StoreEntry *sentry, helper *hlp);
