/*
 * Writes log files through an optional buffer that belongs to each log. Appended lines collect in
 * the buffer until the next one does not fit or a drain, rotation or shutdown pushes them out.
 * Rotation renames the files by number and reopens the path under the same log object, so callers
 * keep their pointer. The fatal flag given at opening decides whether later write and reopen
 * failures end in a fatal error too.
 */
#include "core/logfile.h"
#include "config/cache_cf.h"
#include "core/debug.h"
#include "core/disk.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "platform/errors.h"
#include "platform/os2port.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

static int logfileOpenFile(const char *path, int fatal_flag);

// The open of logfileOpen and of a rotation: -1 after the messages.
static int logfileOpenFile(const char *path, int fatal_flag)
{
    const int fd = file_open(path, O_WRONLY | O_CREAT);
    if (fd >= 0)
        return fd;
    // Taken at once, because the calls that report the failure may change errno.
    const int err = runtimeErrno();
    if (fatal_flag) {
        if (err == RT_ENOENT)
            fatalErrorFormat("Cannot open '%s' because\n"
                             "\tthe parent directory does not exist.\n"
                             "\tPlease create the directory.\n",
                             path);
        if (err == RT_EACCESS)
            fatalErrorFormat("Cannot open '%s' for writing.\n"
                             "\tThe parent directory must be writeable by the\n"
                             "\tuser '%s', which is the cache_effective_user\n"
                             "\tset in velko.conf.",
                             path, nullSafeText(Config.cache_effective_user));
    }
    debug(50, 1)("logfileOpen: %s: %s\n", path, runtimeErrorText(err));
    return -1;
}

BufferedLog *logfileOpen(const char *path, size_t bufsz, int fatal_flag)
{
    if (!path || strlen(path) >= VELKO_PATH_LEN) {
        debug(50, 1)("logfileOpen: %s: path longer than %d bytes\n", nullSafeText(path),
                     VELKO_PATH_LEN - 1);
        if (fatal_flag)
            fatalErrorFormat("Cannot open '%s': the path is too long", nullSafeText(path));
        return nullptr;
    }
    // a failed open leaves errno for the messages: keep it from earlier calls
    errno = 0;
    const int fd = logfileOpenFile(path, fatal_flag);
    if (fd < 0)
        return nullptr;
    BufferedLog *lf = (BufferedLog *)xcalloc(1, sizeof(*lf));
    lf->fd = fd;
    if (fatal_flag)
        lf->flags |= LOGFILE_FATAL;
    boundedStrCopy(lf->path, path, sizeof(lf->path));
    // With a size of 0 the zeroed structure keeps a null buffer, and each append goes straight to
    // the file.
    if (bufsz > 0) {
        lf->buf = (char *)xmalloc(bufsz);
        lf->bufsz = (int)bufsz;
    }
    return lf;
}

void logfileWrite(BufferedLog *lf, const char *buf, size_t len)
{
    // after a failed reopen there is no file: the lines are dropped
    if (lf->fd < 0)
        return;
    errno = 0;
    // A short write counts as a failure just like an error; without the fatal flag both are passed
    // over silently.
    const int s = fd_table[lf->fd].write(buf, (int)len);
    if (s == (int)len)
        return;
    if (!(lf->flags & LOGFILE_FATAL))
        return;
    fatalErrorFormat("logfileWrite: %s: %s (%d)\n", lf->path, errnoText(), lf->fd);
}

void logfileDrain(BufferedLog *lf)
{
    if (lf->offset > 0)
        logfileWrite(lf, lf->buf, lf->offset);
    // Reset even when the write failed, so those lines are not tried again.
    lf->offset = 0;
}

void logfileAppend(BufferedLog *lf, const char *buf, int len)
{
    if (len <= 0)
        return;
    if (lf->bufsz) {
        // Lines are not split between buffer and file. With a buffer of 4096 holding 4000 bytes, a
        // line of 200 first drains it and is then stored at offset 0. A line of 5000 also drains
        // it but is written directly below, which keeps the order.
        if (lf->offset > 0 && lf->offset + len > lf->bufsz)
            logfileDrain(lf);
        if (len <= lf->bufsz - lf->offset) {
            memcpy(lf->buf + lf->offset, buf, len);
            lf->offset += len;
            velko_assert(lf->offset <= lf->bufsz);
            return;
        }
    }
    logfileWrite(lf, buf, len);
}

void logfileFormat(BufferedLog *lf, const char *fmt, ...)
{
    static char buf[LOGFILE_LINE_MAX];
    va_list args;
    va_start(args, fmt);
    int s = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    if (s < 0)
        return;
    // vsnprintf returns the length it needed, not what it stored. For a line of 9000 bytes s drops
    // to 8192, and a format ending in a newline gets it in the last byte, over the terminator.
    if (s >= (int)sizeof(buf)) {
        s = sizeof(buf);
        const size_t fl = strlen(fmt);
        if (fl > 0 && fmt[fl - 1] == '\n')
            buf[s - 1] = '\n';
    }
    logfileAppend(lf, buf, s);
}

void logfileRotate(BufferedLog *lf)
{
    char from[VELKO_PATH_LEN];
    char to[VELKO_PATH_LEN];
    struct stat sb;
    velko_assert(lf->path[0]);
    // Something other than a regular file, such as a device or pipe, must not be renamed. If stat
    // fails, rotation goes on and the open below can create the file.
    if (stat(lf->path, &sb) == 0 && !S_ISREG(sb.st_mode))
        return;
    debug(0, 1)("logfileRotate: %s\n", lf->path);
    const int n = Config.logfile_rotate;
    // Goes from the highest number down so that no file is overwritten before it has moved. With n
    // = 3, .1 becomes .2, then .0 becomes .1, and the current log becomes .0 below.
    for (int i = n; i > 1;) {
        i--;
        const int a = snprintf(from, sizeof(from), "%s.%d", lf->path, i - 1);
        const int b = snprintf(to, sizeof(to), "%s.%d", lf->path, i);
        // a name that would not fit is not cut into another file's name
        if (a >= (int)sizeof(from) || b >= (int)sizeof(to))
            continue;
        xrename(from, to);
    }
    // Must come before the close: the buffered lines belong to the old file, and its descriptor is
    // still open here.
    logfileDrain(lf);
    if (lf->fd >= 0)
        file_close(lf->fd);
    lf->fd = -1;
    if (n > 0) {
        const int b = snprintf(to, sizeof(to), "%s.%d", lf->path, 0);
        if (b < (int)sizeof(to))
            xrename(lf->path, to);
    }
    errno = 0;
    lf->fd = file_open(lf->path, O_WRONLY | O_CREAT);
    if (lf->fd < 0) {
        const char *why = errnoText();
        if (lf->flags & LOGFILE_FATAL) {
            debug(50, 1)("logfileRotate: %s: %s\n", lf->path, why);
            fatalErrorFormat("Cannot open %s: %s", lf->path, why);
        }
        debug(50, 1)("logfileRotate: %s: %s\n", lf->path, why);
    }
}

// Frees the log itself, so the pointer is unusable afterwards.
void logfileShut(BufferedLog *lf)
{
    logfileDrain(lf);
    if (lf->fd >= 0)
        file_close(lf->fd);
    xfree(lf->buf);
    xfree(lf);
}

// Keeps the last formatted second in statics shared by all LogLine objects, and formats anew only
// when the second changes.
void LogLine::seconds(long long sec)
{
    // the lines of both logs within one second start alike
    static long long kept_sec;
    static char kept[24];
    static size_t kept_len = 0;
    if (kept_len != 0 && sec == kept_sec) {
        // Copies the whole array at a fixed size; only kept_len bytes count, and the rest falls
        // into room that later fields overwrite.
        memcpy(buf + n, kept, sizeof(kept));
        grow(kept_len);
        return;
    }
    const size_t at = n;
    number(sec, 9);
    // kept only whole: a line cut at its limit may hold a part of it
    if (n < max) {
        kept_len = n - at;
        memcpy(kept, buf + at, kept_len);
        kept_sec = sec;
    }
}
