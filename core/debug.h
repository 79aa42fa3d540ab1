// Debug (cache) log: sections 0..99, levels 0..10, and the assertion report.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>

#define MAX_DEBUG_SECTIONS 100
#define MAX_DEBUG_LEVEL 10

// The levels are read by every thread that logs; the level of the message
// being written belongs to the thread writing it.
extern std::atomic<int> debugLevels[MAX_DEBUG_SECTIONS];
extern __thread int debug_message_level;
extern int stderr_debug_level;

// debug(section, level)("fmt\n", args...): the level is stored first so the
// standard-error filter sees it; the text is formatted only when wanted.
// A one-pass loop rather than if/else, so that an unbraced if around a
// debug call carries no dangling else.
#define debug(SECTION, LEVEL)                                                  \
    for (int debug_once_ = (debug_message_level = (LEVEL)) <= debugLevels[SECTION]; \
         debug_once_; debug_once_ = 0)                                         \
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

// Formats as vsnprintf does, cut to size, with the control characters of
// every %s and %c argument escaped, as every debug line has them.
void debugFormatText(char *buf, size_t size, const char *format, va_list args);
// Whether coloured lines go to standard error: UseANSI_stdout and a terminal.
int debugStderrColours(void);
// The terminal test behind it (tests stand in for a console).
extern int (*debugStderrIsTerminal)(void);

// One line in the log's line form to the debug log only (no standard-error
// copy); the fatal report uses it.
void debugLogOnly(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Text written to the debug log as it is, without the line form.
void debugLogWriteRaw(const char *text);
// True while the debug log is standard error (no log file open).
int debugLogIsStderr(void);
// The open debug log stream (standard error before a file is opened).
FILE *debugLogStream(void);
// Close the log file; later lines go to standard error.
void debugLogClose(void);
// Back to the state at process start (tests): counter 0, levels 0, no file.
void debugResetForTest(void);
// The number of lines written so far.
long long debugLineCount(void);

// The proxy's own assertion: reports and aborts unless shutting down.
#define velko_assert(EXPR)                                                     \
    ((EXPR) ? (void)0 : debugAssertFailed(#EXPR, __FILE__, __LINE__))

// Rotation with an explicit count of kept versions and the path reopened
// afterwards; debugRotateLog passes logfile_rotate and cache_log.
void debugRotateLogWith(int keep, const char *reopen_path);
