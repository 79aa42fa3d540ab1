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

#define DEBUG_LINE_BUF 4096
#define DEBUG_CTX_MAX 256

int debugLevels[MAX_DEBUG_SECTIONS];
int debug_message_level = 0;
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
    if (Config.UseANSI_stdout) {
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
    va_list copy;
    va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(nullptr, 0, composed, copy);
    va_end(copy);
    if (n > 0) {
        line.resize((size_t)n + 1);
        vsnprintf(line.data(), line.size(), composed, args);
        line.resize((size_t)n);
    }
#pragma GCC diagnostic pop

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
