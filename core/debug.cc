#include "core/debug.h"
#include "core/globals.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

int debugLevels[MAX_DEBUG_SECTIONS];
int debug_message_level = 0;
int stderr_debug_level = 5;

static std::mutex debug_line_lock;

void debugVPrintf(const char *format, va_list args)
{
    std::lock_guard<std::mutex> guard(debug_line_lock);
    vfprintf(stderr, format, args);
}

void debugPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    debugVPrintf(format, args);
    va_end(args);
}

void debugAssertFailed(const char *expression, const char *file, int line)
{
    debug(0, 0)("assertion failed: %s:%d: \"%s\"\n", file, line, expression);
    if (!shutting_down)
        abort();
}
