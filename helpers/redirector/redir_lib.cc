/*
 * Turns a proxy's request line into a RedirRequest, appends time-stamped lines to logs, notices
 * when a file has changed and allocates memory without handing null to callers. ParseRequestLine
 * cuts the line up in place and copies the pieces into fixed-size fields. A log call is formatted
 * first, then stamped, then passed to sgWriteLine, which opens the log, appends one line and
 * closes it again, or falls back to standard error. OpenLogFile and FileChanged report their own
 * failures through sgLogError, so until OpenDefaultLog has succeeded those messages land on
 * standard error.
 */
#include "helpers/redirector/redir_lib.h"
#include "platform/errors.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// Limits both a formatted message and a log path, in each case including the final zero byte.
#define SGLOG_MSG_LEN 4096
#define SGLOG_OPEN_RETRIES 8
#define REDIR_KOTR_DIR "KOTR"

static void redirCopy(char *dst, const char *src, size_t n);
static const char *redirNextWord(char **cursor);
static int sgOpenAppend(const char *path);
static void sgWriteLine(RedirLog *log, const char *stamp, const char *msg);
static void sgFormat(char *msg, size_t size, const char *who, const char *format, va_list args);

const char *sgProgname = "kotr";
int redirQuiet = 0;
int sgLogInstance = -1;
int sgLogToStderr = 0;

static RedirLog *sg_default_log = nullptr;
// Every log opened so far, in order of opening. Entries are never removed, so a RedirLog pointer
// stays valid until the program ends.
static RedirLog *sg_logs = nullptr;
// Guards the remembered pair of the change check.
static std::mutex file_changed_lock;
static struct timespec file_changed_checked;
// No file has size -1, so the first check that reaches the comparison reports a change.
static off_t file_changed_size = -1;
static struct timespec file_changed_mtime;

// ---- the request line ----

static void redirCopy(char *dst, const char *src, size_t n)
{
    // At most REDIR_TEXT_LEN - 1 characters are taken whatever n says, which leaves room for the
    // zero byte in a field of REDIR_TEXT_LEN. The source needs no zero byte at n, so a slice from
    // the middle of the URL can be passed.
    size_t len = strnlen(src, REDIR_TEXT_LEN - 1);
    if (len > n)
        len = n;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// The next word of blanks, tabs and line ends; null at the end.
static const char *redirNextWord(char **cursor)
{
    // The word is ended in place and the cursor is left behind the overwritten separator, ready
    // for the next call. At the end of the line the cursor stays on the zero byte, so further
    // calls return null again.
    char *p = *cursor;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char *word = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
        p++;
    if (*p)
        *p++ = '\0';
    *cursor = p;
    return word;
}

int ParseRequestLine(char *line, RedirRequest *req)
{
    // Fields the line does not supply stay empty or zero, so a caller can test the first character
    // instead of a flag.
    memset(req, 0, sizeof(*req));
    char *cursor = line;
    // the URL ends at a blank or a tab
    while (*cursor == ' ' || *cursor == '\t')
        cursor++;
    if (*cursor == '\0' || *cursor == '\n' || *cursor == '\r')
        return 0;
    char *url = cursor;
    while (*cursor && *cursor != ' ' && *cursor != '\t' && *cursor != '\n' && *cursor != '\r')
        cursor++;
    // The step past the separator is taken only when there is one. On a line that holds just a URL
    // the cursor must stay on the zero byte for redirNextWord.
    if (*cursor)
        *cursor++ = '\0';
    // Has to come before the loop below, which lower-cases the same buffer in place.
    redirCopy(req->received_url, url, REDIR_TEXT_LEN - 1);
    for (char *p = url; *p; p++)
        *p = (char)tolower((unsigned char)*p);

    const char *rest = url;
    const char *scheme_end = strstr(url, "://");
    if (scheme_end) {
        redirCopy(req->protocol, url, (size_t)(scheme_end - url));
        rest = scheme_end + 3;
    } else {
        // A URL without "://", such as "example.com:443", is read as starting directly with the
        // host.
        redirCopy(req->protocol, "unknown", REDIR_TEXT_LEN - 1);
    }

    // Escapes are decoded, but a decoded blank, tab or line end would be
    // read as the end of a word: those stay escaped.
    size_t o = 0;
    for (const char *p = url; *p && o < REDIR_TEXT_LEN - 1; p++) {
        if (*p == '%' && isxdigit((unsigned char)p[1]) && isxdigit((unsigned char)p[2])) {
            const char hex[3] = {p[1], p[2], '\0'};
            const int c = (int)strtol(hex, nullptr, 16);
            // A refused escape falls through and only its percent sign is copied here; the two
            // digits follow as ordinary characters. So "a%20b" stays "a%20b", while "a%2db"
            // becomes "a-b".
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                req->decoded_url[o++] = (char)c;
                p += 2;
                continue;
            }
        }
        req->decoded_url[o++] = *p;
    }
    req->decoded_url[o] = '\0';

    const char *slash = strchr(rest, '/');
    const char *host_end = slash ? slash : rest + strlen(rest);
    const char *host = rest;
    for (const char *p = rest; p < host_end; p++)
        if (*p == '@')
            host = p + 1;
    const char *colon = (const char *)memchr(host, ':', (size_t)(host_end - host));
    if (colon) {
        long port = 0;
        // The limit is tested before each digit, so the number stops growing after six significant
        // digits and cannot overflow. It is not held to the range of real ports.
        for (const char *p = colon + 1; p < host_end && isdigit((unsigned char)*p) && port < 100000; p++)
            port = port * 10 + (*p - '0');
        req->port = (int)port;
    }
    const char *name_end = colon ? colon : host_end;
    redirCopy(req->host, host, (size_t)(name_end - host));

    // "www.", "web12." or "ftp." in front of the host is no part of what a
    // rule names
    const char *short_host = req->host;
    // The dot after the digits decides: "web12.example.com" is shortened to "example.com", but
    // "webshop.com" keeps its full name because 's' follows the prefix. req->host itself is left
    // whole.
    if (strncmp(short_host, "www", 3) == 0 || strncmp(short_host, "web", 3) == 0 ||
        strncmp(short_host, "ftp", 3) == 0) {
        const char *p = short_host + 3;
        while (isdigit((unsigned char)*p))
            p++;
        if (*p == '.')
            short_host = p + 1;
    }
    snprintf(req->host_and_path, sizeof(req->host_and_path), "%s%s", short_host, slash ? slash : "");

    // Only digits and dots count, so an IPv6 address is not marked numeric. The test for an empty
    // host is needed because zero equals zero there.
    req->numeric_host = req->host[0] != '\0' && strspn(req->host, ".0123456789") == strlen(req->host);

    const char *client = redirNextWord(&cursor);
    const char *user = redirNextWord(&cursor);
    const char *method = redirNextWord(&cursor);
    if (client) {
        const char *sep = strchr(client, '/');
        if (sep) {
            redirCopy(req->client_addr, client, (size_t)(sep - client));
            if (strcmp(sep + 1, "-") != 0)
                redirCopy(req->client_name, sep + 1, REDIR_TEXT_LEN - 1);
        } else {
            redirCopy(req->client_addr, client, REDIR_TEXT_LEN - 1);
        }
    }
    if (user && strcmp(user, "-") != 0) {
        redirCopy(req->user, user, REDIR_TEXT_LEN - 1);
        for (char *p = req->user; *p; p++)
            *p = (char)tolower((unsigned char)*p);
    }
    if (method)
        redirCopy(req->method, method, REDIR_TEXT_LEN - 1);
    // Checked last, so the client, user and method fields are filled even when the result is 0.
    if (req->host[0] == '\0')
        return 0;
    return method ? 1 : 0;
}

// ---- logs ----

void sgTimeStamp(char out[32])
{
    time_t now = time(nullptr);
    struct tm tm;
    char buf[64];
    localtime_r(&now, &tm);
    // asctime's form without its line end, English whatever the locale
    if (!asctime_r(&tm, buf)) {
        snprintf(out, 32, "%s", "???");
        return;
    }
    size_t n = strcspn(buf, "\n");
    // One byte of the 32 is kept for the zero byte.
    if (n > 31)
        n = 31;
    memcpy(out, buf, n);
    out[n] = '\0';
}

// Open for appending, retrying while the file is in use elsewhere.
static int sgOpenAppend(const char *path)
{
    // Attempts 0 to 8 make nine opens with a pause of one millisecond between them. Any other
    // error returns at once, with errno still set for the caller.
    for (int attempt = 0;; attempt++) {
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0 || runtimeErrorFromErrno(errno) != RT_EISOPEN || attempt >= SGLOG_OPEN_RETRIES)
            return fd;
        usleep(1000);
    }
}

static void sgWriteLine(RedirLog *log, const char *stamp, const char *msg)
{
    char line[SGLOG_MSG_LEN + 128];
    int fd = -1;
    // The file is opened anew for each line, so a log that was renamed or removed is created again
    // by the next line.
    if (log && !sgLogToStderr)
        fd = sgOpenAppend(log->path);
    if (fd >= 0) {
        int n = sgLogInstance >= 0 ? snprintf(line, sizeof(line), "%s [%d] %s\n", stamp, sgLogInstance, msg)
                                   : snprintf(line, sizeof(line), "%s  %s\n", stamp, msg);
        if (n >= (int)sizeof(line))
            n = (int)sizeof(line) - 1;
        // one write per line: lines of several threads never interleave
        (void)!write(fd, line, (size_t)n);
        close(fd);
        return;
    }
    if (log && !sgLogToStderr) {
        // With an instance number the first failure sends all later lines to standard error;
        // without one, each line tries the file again.
        if (sgLogInstance >= 0) {
            fprintf(stderr, "%s [%d] filedescriptor closed for  %s\n", stamp, sgLogInstance, log->path);
            // KOREDIR gives up on a log it cannot write
            sgLogToStderr = 1;
        } else {
            fprintf(stderr, "%s filedescriptor closed for  %s\n", stamp, log->path);
        }
    }
    fprintf(stderr, "%s %s\n", stamp, msg);
    fflush(stderr);
}

// The message of a log call; a longer one is cut and said so.
static void sgFormat(char *msg, size_t size, const char *who, const char *format, va_list args)
{
    const int n = vsnprintf(msg, size, format, args);
    if (n < 0 || n >= (int)size)
        fprintf(stderr, "overflow in vsprintf (%s): %s\n", who, strerror(n < 0 ? errno : EOVERFLOW));
}

void sgLog(RedirLog *log, const char *format, ...)
{
    char msg[SGLOG_MSG_LEN];
    va_list args;
    va_start(args, format);
    sgFormat(msg, sizeof(msg), "sgLog", format, args);
    va_end(args);
    char stamp[32];
    sgTimeStamp(stamp);
    sgWriteLine(log, stamp, msg);
}

void sgLogError(const char *format, ...)
{
    char msg[SGLOG_MSG_LEN];
    va_list args;
    va_start(args, format);
    sgFormat(msg, sizeof(msg), "sgLogError", format, args);
    va_end(args);
    // The finished text goes through "%s", since a percent sign in it, from a URL for example,
    // would otherwise be read as a format.
    sgLog(sg_default_log, "%s", msg);
}

void redirConsole(const char *format, ...)
{
    if (redirQuiet)
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

RedirLog *OpenLogFile(const char *path)
{
    if (strlen(path) >= SGLOG_MSG_LEN) {
        sgLogError("%s: can't write to logfile %s, errno=%i", sgProgname, path, RT_ENAMETOOLONG);
        return nullptr;
    }
    // Opening creates a missing file, so a path that cannot be written shows up here and not at
    // the first log line.
    int fd = sgOpenAppend(path);
    if (fd < 0) {
        sgLogError("%s: can't write to logfile %s, errno=%i", sgProgname, path, runtimeErrorFromErrno(errno));
        return nullptr;
    }
    struct stat st;
    const int rc = fstat(fd, &st);
    close(fd);
    if (rc != 0) {
        sgLogError(sgLogInstance >= 0 ? "%s: can't stat logfile %s" : "%s: can't find logfile %s", sgProgname,
                   path);
        return nullptr;
    }
    // Files are compared by device and inode, so two paths to one file share a single entry, which
    // keeps the path it was first opened with.
    for (RedirLog *l = sg_logs; l; l = l->next)
        if (l->dev == st.st_dev && l->ino == st.st_ino)
            return l;
    RedirLog *l = (RedirLog *)sgCalloc(1, sizeof(RedirLog));
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->path = sgStrdup(path);
    RedirLog **tail = &sg_logs;
    while (*tail)
        tail = &(*tail)->next;
    *tail = l;
    return l;
}

void OpenDefaultLog(const char *name)
{
    char path[SGLOG_MSG_LEN];
    snprintf(path, sizeof(path), "%s/%s", REDIR_KOTR_DIR, name);
    // After a fallback to the plain name the stored path differs from this one, so a later call
    // tries the KOTR directory again. If both opens fail, the previous default log stays in use.
    if (sg_default_log && strcmp(sg_default_log->path, path) == 0)
        return;
    RedirLog *l = OpenLogFile(path);
    if (!l)
        l = OpenLogFile(name);
    if (l)
        sg_default_log = l;
}

// One remembered state serves all calls, so only one path should be watched; alternating between
// two files would report changes that never happened.
int FileChanged(const char *path, unsigned interval_ms)
{
    std::lock_guard<std::mutex> guard(file_changed_lock);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 10.9 s to 11.1 s gives 1000 -
    // 800 = 200 ms.
    const long long since = (long long)(now.tv_sec - file_changed_checked.tv_sec) * 1000 +
                            (now.tv_nsec - file_changed_checked.tv_nsec) / 1000000;
    if (since < (long long)interval_ms && since > -(long long)interval_ms)
        return 0;
    // Set before stat, so a missing file is also looked for, and logged, no more than once per
    // interval.
    file_changed_checked = now;
    struct stat st;
    if (stat(path, &st) != 0) {
        sgLogError(sgLogInstance >= 0 ? "%s: can't find file %s" : "%s: can't stat file %s", sgProgname, path);
        return 0;
    }
    const int changed = st.st_size != file_changed_size || st.st_mtim.tv_sec != file_changed_mtime.tv_sec ||
                        st.st_mtim.tv_nsec != file_changed_mtime.tv_nsec;
    file_changed_size = st.st_size;
    file_changed_mtime = st.st_mtim;
    return changed;
}

// ---- allocation ----

void *sgRealloc(void *p, size_t size)
{
    // realloc with size 0 may return null without any shortage, which would end the program here;
    // asking for one byte avoids that.
    void *q = realloc(p, size ? size : 1);
    if (!q) {
        fprintf(stderr, "%s: out of memory (%lu bytes)\n", sgProgname, (unsigned long)size);
        exit(1);
    }
    return q;
}

void *sgCalloc(size_t count, size_t size)
{
    void *q = calloc(count ? count : 1, size ? size : 1);
    if (!q) {
        fprintf(stderr, "%s: out of memory (%lu bytes)\n", sgProgname, (unsigned long)(count * size));
        exit(1);
    }
    return q;
}

char *sgStrdup(const char *text)
{
    size_t n = strlen(text) + 1;
    char *q = (char *)sgRealloc(nullptr, n);
    memcpy(q, text, n);
    return q;
}

void sgFree(void *p)
{
    free(p);
}
