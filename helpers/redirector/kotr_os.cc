/*
 * Wraps pthreads, Linux system calls and the monotonic clock for the redirector programs. A thread
 * start packs body and argument into a heap record, which the trampoline copies and frees on the
 * new thread. Threads are detached, so an owner must track their end by itself, as the server does
 * with its slot table. No state is kept between calls.
 */
#include "helpers/redirector/kotr_os.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <initializer_list>
#include <ctime>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// Instrumented builds need larger frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOTR_STACK_SCALE 4
#else
#define KOTR_STACK_SCALE 1
#endif
#define KOTR_STACK_FLOOR (64u * 1024u)

struct KotrStart {
    KotrThreadBody *body;
    void *arg;
};

static void *kotrTrampoline(void *data)
{
    // The record is freed before the body runs, so a body that never returns leaks nothing.
    KotrStart start = *(KotrStart *)data;
    delete (KotrStart *)data;
    start.body(start.arg);
    return nullptr;
}

// The result is positive and odd, so it never equals the slot table's -1 (free) or 0 (reserved).
// With its low bit forced it is no handle for pthread calls.
long kotrThreadStart(KotrThreadBody *body, void *arg, size_t stack_bytes)
{
    size_t size = stack_bytes * KOTR_STACK_SCALE;
    if (size < KOTR_STACK_FLOOR * KOTR_STACK_SCALE)
        size = KOTR_STACK_FLOOR * KOTR_STACK_SCALE;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    KotrStart *start = new KotrStart{body, arg};
    const int rc = pthread_create(&t, &attr, kotrTrampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread took the record over, so it is still ours to free.
        delete start;
        return -1;
    }
    // the pthread handle stands for the thread in the slot table
    return (long)(t & LONG_MAX) | 1;
}

long kotrThreadId(void)
{
    return (long)syscall(SYS_gettid);
}

void kotrThreadLeaveSignals(void)
{
    sigset_t mine;
    sigemptyset(&mine);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2})
        sigaddset(&mine, sig);
    pthread_sigmask(SIG_BLOCK, &mine, nullptr);
}

void kotrSleep(unsigned msec)
{
    struct timespec ts = {(time_t)(msec / 1000), (long)(msec % 1000) * 1000000L};
    // An interrupted nanosleep leaves the remaining time in ts, so the retry sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t kotrMsec(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void kotrBeep(unsigned frequency_hz, unsigned duration_ms)
{
    (void)frequency_hz;
    (void)!write(STDERR_FILENO, "\a", 1);
    kotrSleep(duration_ms);
}

void kotrThreadPriority(int delta)
{
    // a higher priority is a lower nice value; refused without the right
    errno = 0;
    // -1 is also a valid nice value, so errno decides. A delta of 15 lowers nice by 5.
    const int now = getpriority(PRIO_PROCESS, (id_t)kotrThreadId());
    if (errno == 0)
        (void)setpriority(PRIO_PROCESS, (id_t)kotrThreadId(), now - delta / 3);
}
