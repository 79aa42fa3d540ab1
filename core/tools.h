// Fatal errors, process tools and the current time.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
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
// Where updateCurrentTime reads the clock (gettimeofday); tests that drive
// time-outs and retries put a clock of their own here.
typedef void TimeSource(struct timeval *now);
extern TimeSource *currentTimeSource;
void setMaxFD(void);
int configuredHttpPort(void);
void hostentFirstAddress(const struct hostent *entry, struct in_addr *address);

// Kill every child process of the child table (whole trees, last first)
// and empty the table; always ends with a 100 ms sleep.
void killHelperChildren(void);

// The final shutdown runs in the main thread only; start-up sets
// finalShutdownHook to it. requestFinalShutdown never returns: in the main
// thread it runs the hook; another thread sets do_final_shutdown for the
// main loop and waits, and when the shutdown has not begun within 10
// seconds it logs and ends the process with _exit.
typedef void FinalShutdownHook(void);
extern FinalShutdownHook *finalShutdownHook;
[[noreturn]] void requestFinalShutdown(const char *who);

// The hosts-file reader's work on an open stream, with the two cache entry
// points as callbacks. ip_add returns 0 when it takes the name, non-zero
// when it refuses the address (the rest of the line is then dropped).
typedef int HostsIpAdd(const char *name, const char *address);
typedef void HostsFqdnAdd(const char *address, char **names, int count);
void parseEtcHostsStream(FILE *fp, const char *append_domain, HostsIpAdd *ip_add,
                         HostsFqdnAdd *fqdn_add);

// The current time: whole seconds and seconds as a real, refreshed by the
// main loop, the watchdog and the pinger; current_time is the main thread's.
extern std::atomic<time_t> velko_curtime;
extern std::atomic<double> current_dtime;
extern struct timeval current_time;
