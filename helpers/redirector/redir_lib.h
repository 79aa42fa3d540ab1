// The redirector programs' own small library: the parser of the proxy's
// redirector line, the time-stamped log lines, the file-change check and
// allocation wrappers that end the program when memory runs out.
#pragma once

#include <cstddef>
#include <sys/types.h>

#define REDIR_TEXT_LEN 4096

struct RedirRequest {
    char protocol[REDIR_TEXT_LEN];
    char host[REDIR_TEXT_LEN];
    int numeric_host;
    char decoded_url[REDIR_TEXT_LEN];   // lower case, escapes decoded: what rules match
    char received_url[REDIR_TEXT_LEN];  // as it came
    char host_and_path[REDIR_TEXT_LEN];
    int port;
    char client_addr[REDIR_TEXT_LEN];
    char client_name[REDIR_TEXT_LEN];
    char user[REDIR_TEXT_LEN];
    char method[REDIR_TEXT_LEN];
};

// Fills the record from "URL addr/name user method"; 1 when the line had a
// URL with a host and a method word, else 0. The line is changed.
int ParseRequestLine(char *line, RedirRequest *req);

struct RedirLog {
    dev_t dev;
    ino_t ino;
    char *path;
    RedirLog *next;
};

// argv[0] of the program, for messages.
extern const char *sgProgname;
// KOREDIR's variant: its instance number goes into every line, and its
// messages differ a little. -1 in KOTRSERVER.
extern int sgLogInstance;
// Every later line goes to standard error (KOREDIR's -d, or a log that
// could not be opened).
extern int sgLogToStderr;

void sgLog(RedirLog *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
void sgLogError(const char *format, ...) __attribute__((format(printf, 1, 2)));
RedirLog *OpenLogFile(const char *path);
// "KOTR/<name>" becomes the default log ("kotr.log" or "kotrClient.log").
void OpenDefaultLog(const char *name);
// 1 when the file's size or modification time differs from the pair the
// last check remembered; 0 also within interval_ms of the last check.
int FileChanged(const char *path, unsigned interval_ms);

void *sgRealloc(void *p, size_t size);
void *sgCalloc(size_t count, size_t size);
char *sgStrdup(const char *text);
void sgFree(void *p);

// The console stays silent when the program runs detached.
extern int redirQuiet;
void redirConsole(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The 24-character time stamp of a log line ("Sun Dec 27 00:31:11 2026").
void sgTimeStamp(char out[32]);
