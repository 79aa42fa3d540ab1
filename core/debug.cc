#include "core/debug.h"
#include "config/cache_cf.h"
#include "core/globals.h"
#include "core/tools.h"
#include "core/util.h"
#include "platform/os2port.h"
#include "platform/velko_build.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#define DEBUG_LINE_BUF 4096
#define DEBUG_CTX_MAX 256

std::atomic<int> debugLevels[MAX_DEBUG_SECTIONS];
__thread int debug_message_level = 0;
int stderr_debug_level = 5;

// Everything below is line state: one lock guards it, and a thread that
// writes a line while reporting (context lines, a fatal in the open) may
// take it again.
static std::recursive_mutex debug_line_lock;

static FILE *debug_log = nullptr;   // null means standard error
static char *debug_log_file = nullptr;
static long long debug_line_count = 0;  // a long run writes more than 2^31 lines
static time_t debug_time_made_for = -1;
static char debug_time_text[128];
static char debug_last_long_time[32];
static uint64_t debug_beep_msec = 0;

static struct {
    const char *descr[DEBUG_CTX_MAX];
    int level = -1;
    int valid = -1;
    int reported = -1;
    int warn_depth = 32;
    int locked = 0;
} ctx;

static FILE *debugOut(void);
static const char *debugTimeText(void);
static void debugCtxReport(void);
static void debugStderrLine(const char *line);
static void debugWriteLine(const char *format, va_list args, int to_stderr);
static void debugAppendEscaped(std::string &out, const std::string &text);
static void debugFormatEscaped(std::string &out, const char *format, va_list args);

static FILE *debugOut(void)
{
    return debug_log ? debug_log : stderr;
}

FILE *debugLogStream(void)
{
    return debugOut();
}

int debugLogIsStderr(void)
{
    return debug_log == nullptr;
}

long long debugLineCount(void)
{
    return debug_line_count;
}

static const char *debugTimeText(void)
{
    time_t now = velko_curtime.load();
    if (now != debug_time_made_for) {
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(debug_time_text, sizeof(debug_time_text), "%Y/%m/%d %H:%M:%S", &tm);
        debug_time_made_for = now;
    }
    return debug_time_text;
}

static void debugStderrLine(const char *line)
{
    const char *colour = nullptr;
    if (debugStderrColours()) {
        if (strstr(line, "WARNING:"))
            colour = ANSI_COLOR_WARNING;
        else if (strstr(line, "IGNORING:"))
            colour = ANSI_COLOR_IGNORING;
    }
    if (colour)
        fputs(colour, stderr);
    fputs(line, stderr);
    if (!colour)
        return;
    fputs(ANSI_COLOR_NORMAL, stderr);
    fflush(stderr);
    uint64_t now = os2MsecCount();
    if (Config.UseBeepAtFatalError && now - debug_beep_msec > 300)
        consoleBeep(1000, 10);
    debug_beep_msec = now;
}

static void debugAppendEscaped(std::string &out, const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
}

// Formats like vsnprintf, except that the text of every %s and %c argument
// has its control characters escaped: a line end or a terminal sequence
// from a client, a server or a file cannot start a forged log line.
// The format's own line ends and tabs stay as written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
static void debugFormatEscaped(std::string &out, const char *format, va_list args)
{
    char conversion[32];
    char piece[512];
    for (const char *p = format; *p;) {
        if (*p != '%') {
            const char *q = strchr(p, '%');
            const size_t n = q ? (size_t)(q - p) : strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        // one conversion: flags, width, precision, length, conversion
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }
        p += strspn(p, "-+ #0'");
        // a width or precision: digits, or "*" taking an int argument
        auto count = [&p, &args](int *value) {
            if (*p != '*') {
                p += strspn(p, "0123456789");
                return 0;
            }
            *value = va_arg(args, int);
            p++;
            return 1;
        };
        int width = 0, precision = 0;
        const int star_width = count(&width);
        int star_precision = 0;
        if (*p == '.') {
            p++;
            star_precision = count(&precision);
        }
        const char *length = p;
        p += strspn(p, "hlLqjzt");
        const size_t length_len = (size_t)(p - length);
        const char conv = *p ? *p++ : '\0';
        const size_t conversion_len = (size_t)(p - start);
        if (!conv || conversion_len >= sizeof(conversion)) {
            out.append(start, (size_t)(p - start));
            continue;
        }
        memcpy(conversion, start, conversion_len);
        conversion[conversion_len] = '\0';
        // A '*' is passed on as an argument of the single conversion.
        auto print = [&](char *dst, size_t room, auto value) {
            if (star_width && star_precision)
                return snprintf(dst, room, conversion, width, precision, value);
            if (star_width)
                return snprintf(dst, room, conversion, width, value);
            if (star_precision)
                return snprintf(dst, room, conversion, precision, value);
            return snprintf(dst, room, conversion, value);
        };
        auto one = [&](auto value) -> std::string {
            const int n = print(piece, sizeof(piece), value);
            if (n < 0)
                return std::string();
            if ((size_t)n < sizeof(piece))
                return std::string(piece, (size_t)n);
            std::string big((size_t)n + 1, '\0');
            print(big.data(), big.size(), value);
            big.resize((size_t)n);
            return big;
        };
        const bool is_long = length_len == 1 && length[0] == 'l';
        const bool is_longlong = length_len == 2 && length[0] == 'l' && length[1] == 'l';
        switch (conv) {
        case 's':
            debugAppendEscaped(out, one(va_arg(args, const char *)));
            break;
        case 'c':
            debugAppendEscaped(out, one(va_arg(args, int)));
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (is_longlong || (length_len == 1 && (length[0] == 'j' || length[0] == 'q')))
                out += one(va_arg(args, long long));
            else if (is_long || (length_len == 1 && (length[0] == 'z' || length[0] == 't')))
                out += one(va_arg(args, long));
            else
                out += one(va_arg(args, int));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (length_len == 1 && length[0] == 'L')
                out += one(va_arg(args, long double));
            else
                out += one(va_arg(args, double));
            break;
        case 'p':
            out += one(va_arg(args, void *));
            break;
        case 'n':
            (void)va_arg(args, void *);  // nothing is written back
            break;
        default:
            out.append(start, conversion_len);
            break;
        }
    }
}
#pragma GCC diagnostic pop

// Formats one line with the counter and time in front. to_stderr: 1 for
// the usual filtered copy, 0 for the debug log alone.
static void debugWriteLine(const char *format, va_list args, int to_stderr)
{
    if (!ctx.locked)
        debugCtxReport();

    const char *stamp = debugTimeText();
    char composed[DEBUG_LINE_BUF];
    if (strcmp(stamp, debug_last_long_time) == 0 && debug_line_count >= 4) {
        snprintf(composed, sizeof(composed), "%lld|%s", debug_line_count, format);
    } else {
        snprintf(composed, sizeof(composed), "%lld %s|%s", debug_line_count, stamp, format);
        boundedStrCopy(debug_last_long_time, stamp, sizeof(debug_last_long_time));
    }

    std::string line;
    debugFormatEscaped(line, composed, args);
    // the password of a URL login ("ftp://user:password@host") stays out,
    // and so does a cache-manager password
    if (line.find("://") != std::string::npos)
        line = maskUrlPasswords(line);
    if (textHasManagerUrl(line))
        line = maskManagerPasswords(line);

    debug_line_count++;
    int log_is_stderr = debug_log == nullptr;
    if (!log_is_stderr || debug_line_count >= 10 || !to_stderr) {
        FILE *out = debugOut();
        fputs(line.c_str(), out);
        if (out != stderr && !Config.buffered_logs)
            fflush(out);
    }
    if (to_stderr && (!log_is_stderr || debug_line_count < 10) &&
        stderr_debug_level >= debug_message_level)
        debugStderrLine(line.c_str());
}

void debugFormatText(char *buf, size_t size, const char *format, va_list args)
{
    std::string text;
    debugFormatEscaped(text, format, args);
    if (size)
        boundedStrCopy(buf, text.c_str(), size);
}

static int debugStderrIsATty(void)
{
    return isatty(STDERR_FILENO);
}
int (*debugStderrIsTerminal)(void) = debugStderrIsATty;

// Colour sequences are for a console: a file or a pipe gets plain lines.
int debugStderrColours(void)
{
    return Config.UseANSI_stdout && debugStderrIsTerminal();
}

void debugVPrintf(const char *format, va_list args)
{
    std::lock_guard<std::recursive_mutex> guard(debug_line_lock);
    debugWriteLine(format, args, 1);
}

void debugPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    debugVPrintf(format, args);
    va_end(args);
}

void debugLogOnly(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    {
        std::lock_guard<std::recursive_mutex> guard(debug_line_lock);
        debugWriteLine(format, args, 0);
    }
    va_end(args);
}

void debugLogWriteRaw(const char *text)
{
    std::lock_guard<std::recursive_mutex> guard(debug_line_lock);
    FILE *out = debugOut();
    fputs(text, out);
    if (out != stderr && !Config.buffered_logs)
        fflush(out);
}

void debugLogFlush(void)
{
    std::lock_guard<std::recursive_mutex> guard(debug_line_lock);
    fflush(debugOut());
}

void debugAssertFailed(const char *expression, const char *file, int line)
{
    debug(0, 0)("assertion failed: %s:%d: \"%s\"\n", file, line, expression);
    if (!shutting_down)
        abort();
}

void debugParseOption(const char *token)
{
    long section = -1;
    long level;
    if (strncasecmp(token, "ALL", 3) == 0) {
        // "ALL,n": the level starts after the four characters "ALL,".
        level = strlen(token) > 4 ? strtol(token + 4, nullptr, 10) : 0;
    } else {
        char *end = nullptr;
        section = strtol(token, &end, 10);
        const char *comma = strchr(token, ',');
        // A token without a section number, a comma or a section in the
        // table is ignored: nothing else could be meant by it.
        if (end == token || !comma || section < 0 || section >= MAX_DEBUG_SECTIONS)
            return;
        level = strtol(comma + 1, nullptr, 10);
    }
    if (level < 0)
        level = 0;
    if (level > MAX_DEBUG_LEVEL)
        level = MAX_DEBUG_LEVEL;
    if (section < 0) {
        for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
            debugLevels[i] = (int)level;
    } else {
        debugLevels[section] = (int)level;
    }
}

void debugInitLevels(const char *logfile, const char *options)
{
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = -1;
    if (options) {
        char *copy = xstrdup(options);
        char *save = nullptr;
        for (char *t = strtok_r(copy, " \t\r\n", &save); t; t = strtok_r(nullptr, " \t\r\n", &save))
            debugParseOption(t);
        xfree(copy);
    }
    debugLogFileOpen(logfile);
}

void debugLogClose(void)
{
    std::lock_guard<std::recursive_mutex> guard(debug_line_lock);
    if (debug_log) {
        fclose(debug_log);
        debug_log = nullptr;
    }
}

void debugLogFileOpen(const char *path)
{
    std::lock_guard<std::recursive_mutex> guard(debug_line_lock);
    if (!path) {
        debugLogClose();
        return;
    }
    // The caller may pass the stored path itself.
    char *copy = xstrdup(path);
    xfree(debug_log_file);
    debug_log_file = copy;
    debugLogClose();
    FILE *f = fopen(debug_log_file, "ae");
    if (!f) {
        fatalErrorFormat("Cannot open log file:'%s', error: %s\n\tPlease check path and/or filename.\n",
                         debug_log_file, errnoText());
    }
    debug_log = f;
}

void debugRotateLogWith(int keep, const char *reopen_path)
{
    std::lock_guard<std::recursive_mutex> guard(debug_line_lock);
    if (!debug_log_file)
        return;
    struct stat sb;
    if (stat(debug_log_file, &sb) == 0 && !S_ISREG(sb.st_mode))
        return;
    char *path = xstrdup(debug_log_file);
    char from[VELKO_PATH_LEN];
    char to[VELKO_PATH_LEN];
    for (int k = keep; k >= 2; k--) {
        int a = snprintf(from, sizeof(from), "%s.%d", path, k - 2);
        int b = snprintf(to, sizeof(to), "%s.%d", path, k - 1);
        // A name that does not fit the path buffer is not rotated.
        if (a >= (int)sizeof(from) || b >= (int)sizeof(to)) {
            debug(0, 1)("debugRotateLog: '%s' is too long to rotate\n", path);
            continue;
        }
        xrename(from, to);
    }
    int was_file = debug_log != nullptr;
    if (keep > 0) {
        debugLogClose();
        if (snprintf(to, sizeof(to), "%s.%d", path, 0) < (int)sizeof(to))
            xrename(path, to);
        else
            debug(0, 1)("debugRotateLog: '%s' is too long to rotate\n", path);
    }
    if (was_file)
        debugLogFileOpen(reopen_path ? reopen_path : path);
    xfree(path);
}

void debugRotateLog(void)
{
    debugRotateLogWith(Config.logfile_rotate, Config.cache_log);
}

int debugCtxEnter(const char *description)
{
    std::lock_guard<std::recursive_mutex> guard(debug_line_lock);
    ++ctx.level;
    if (ctx.level >= 0 && ctx.level < DEBUG_CTX_MAX)
        ctx.descr[ctx.level] = description;
    if (ctx.level == ctx.warn_depth) {
        debug(0, 0)("# ctx: suspiciously deep (%d) nesting:\n", ctx.level);
        ctx.warn_depth *= 2;
    }
    return ctx.level;
}

void debugCtxExit(int level)
{
    std::lock_guard<std::recursive_mutex> guard(debug_line_lock);
    velko_assert(level >= 0);
    ctx.level = level - 1;
    if (ctx.valid > ctx.level)
        ctx.valid = ctx.level;
}

static const char *debugCtxDescr(int level)
{
    if (level < 0 || level >= DEBUG_CTX_MAX)
        return "<lost>";
    return ctx.descr[level] ? ctx.descr[level] : "<null>";
}

// Called with the line lock held: the context lines go out before the line.
static void debugCtxReport(void)
{
    ctx.locked = 1;
    if (ctx.valid < ctx.reported) {
        if (ctx.reported == ctx.valid + 1)
            debugPrintf("ctx: exit level %2d\n", ctx.reported);
        else
            debugPrintf("ctx: exit levels from %2d down to %2d\n", ctx.reported, ctx.valid + 1);
        ctx.reported = ctx.valid;
    }
    while (ctx.reported < ctx.level) {
        ctx.reported++;
        ctx.valid++;
        debugPrintf("ctx: enter level %2d: '%s'\n", ctx.reported, debugCtxDescr(ctx.reported));
    }
    ctx.locked = 0;
}

void debugResetForTest(void)
{
    std::lock_guard<std::recursive_mutex> guard(debug_line_lock);
    debugLogClose();
    xfree(debug_log_file);
    debug_log_file = nullptr;
    debug_line_count = 0;
    debug_time_made_for = -1;
    debug_last_long_time[0] = '\0';
    debug_beep_msec = 0;
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = 0;
    ctx.level = ctx.valid = ctx.reported = -1;
    ctx.warn_depth = 32;
    ctx.locked = 0;
}
