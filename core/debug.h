// Debug (cache) log: sections 0..99, levels 0..10, and the assertion report.
#pragma once

#include <cstdarg>

#define MAX_DEBUG_SECTIONS 100

extern int debugLevels[MAX_DEBUG_SECTIONS];
extern int debug_message_level;
extern int stderr_debug_level;

// debug(section, level)("fmt\n", args...): the level is stored first so the
// standard-error filter sees it; the text is formatted only when wanted.
// A one-pass loop rather than if/else, so that "if (x) debug(..)(..); else"
// binds as it reads.
#define debug(SECTION, LEVEL)                                                  \
    for (bool debug_wanted_ = ((debug_message_level = (LEVEL)) <=              \
                               debugLevels[SECTION]);                          \
         debug_wanted_; debug_wanted_ = false)                                 \
        debugPrintf

#define debugEnabled(SECTION, LEVEL) (debugLevels[SECTION] >= (LEVEL))

void debugPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void debugVPrintf(const char *format, va_list args);
void debugAssertFailed(const char *expression, const char *file, int line);
void debugInitLevels(const char *logfile, const char *options);
void debugParseOption(const char *token);
void debugLogFileOpen(const char *path);
void debugRotateLog(void);
int debugCtxEnter(const char *description);
void debugCtxExit(int level);

// The proxy's own assertion: reports and aborts unless shutting down.
#define velko_assert(EXPR)                                                     \
    ((EXPR) ? (void)0 : debugAssertFailed(#EXPR, __FILE__, __LINE__))
