#include "core/tools.h"
#include "core/debug.h"
#include "core/globals.h"
#include "platform/velko_build.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

static void fatalHookDefault(const char *message)
{
    (void)!write(2, message, __builtin_strlen(message));
    (void)!write(2, "\n", 1);
    abort();
}

FatalHook *fatalHook = fatalHookDefault;

std::atomic<time_t> velko_curtime{0};
std::atomic<double> current_dtime{0};
struct timeval current_time;

void updateCurrentTime(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    current_time = now;
    current_dtime = (double)now.tv_sec + (double)now.tv_usec / 1000000.0;
    velko_curtime = now.tv_sec;
}

void fatalError(const char *message)
{
    debug(0, 0)("FATAL: %s\n", message);
    debug(0, 0)("Velko Cache (Version %s): Terminated abnormally.\n", VELKO_VERSION);
    if (shutting_down)
        exit(0);
    abort();
}

void fatalErrorFormat(const char *format, ...)
{
    static char buf[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    fatalError(buf);
}

void fatalAbort(const char *message)
{
    fatalHook = nullptr;
    if (message)
        debug(0, 0)("FATAL: %s\n", message);
    abort();
}
