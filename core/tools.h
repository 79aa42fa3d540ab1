// Fatal errors, process tools and the current time.
#pragma once

#include <atomic>
#include <ctime>
#include <sys/time.h>

typedef void FatalHook(const char *message);
extern FatalHook *fatalHook;

[[noreturn]] void fatalError(const char *message);
[[noreturn]] void fatalErrorFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalAbort(const char *message);
void warnOrDump(const char *message);
void releaseListenSockets(void);
void printUsageReport(void);
void debugToggleHandler(int sig);
void writePidFile(void);
int safeunlink(const char *path, int quiet);
int xrename(const char *from, const char *to);
const char *getMyHostname(void);
const char *getUniqueHostname(void);
void parseEtcHosts(void);
void updateCurrentTime(void);
void setMaxFD(void);
int configuredHttpPort(void);

// The current time: whole seconds and seconds as a real, refreshed by the
// main loop, the watchdog and the pinger; current_time is the main thread's.
extern std::atomic<time_t> velko_curtime;
extern std::atomic<double> current_dtime;
extern struct timeval current_time;
