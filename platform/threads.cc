#include "platform/threads.h"
#include "core/debug.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <csignal>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

// Handed from threadStart to the new thread; lives on the starter's
// stack until the new thread has reported its id.
struct ThreadStart {
    ThreadBody *body;
    void *arg;
    std::mutex lock;
    std::condition_variable started;
    long tid;
};

static void *threadTrampoline(void *data);
static size_t threadStackRound(size_t stack_bytes);

static void *threadTrampoline(void *data)
{
    ThreadStart *start = static_cast<ThreadStart *>(data);
    ThreadBody *body = start->body;
    void *arg = start->arg;
    {
        std::lock_guard<std::mutex> guard(start->lock);
        start->tid = threadSelfId();
        // Notified under the lock: the starter may free the record as soon
        // as it can take the lock again.
        start->started.notify_one();
    }
    body(arg);
    return nullptr;
}

// Sanitizer builds: instrumented frames are several times larger than
// plain ones, and the sanitizer's own thread start runs on the new stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define THREAD_STACK_SCALE 4
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define THREAD_STACK_SCALE 4
#endif
#endif
#ifndef THREAD_STACK_SCALE
#define THREAD_STACK_SCALE 1
#endif

// The C library carves the thread's static TLS and its own record out of
// the stack it is given, and a signal or the lazy binder saves the whole
// vector state there (several KB with AVX-512): the platform minimum alone
// leaves nothing for the body.
#define THREAD_STACK_BASE_FLOOR (64u * 1024u)

size_t threadStackFloor(void)
{
    size_t floor = (size_t)THREAD_STACK_BASE_FLOOR;
    const size_t platform_min = (size_t)PTHREAD_STACK_MIN;
    if (floor < 2 * platform_min)
        floor = 2 * platform_min;
    return floor * THREAD_STACK_SCALE;
}

static size_t threadStackRound(size_t stack_bytes)
{
    stack_bytes *= THREAD_STACK_SCALE;
    const size_t floor = threadStackFloor();
    if (stack_bytes < floor)
        stack_bytes = floor;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        page = 4096;
    return (stack_bytes + (size_t)page - 1) / (size_t)page * (size_t)page;
}

static long threadStartWith(ThreadBody *body, void *arg, size_t stack_bytes, unsigned long *handle)
{
    velko_assert(body != nullptr);
    ThreadStart start;
    start.body = body;
    start.arg = arg;
    start.tid = 0;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, handle ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    int rc = pthread_attr_setstacksize(&attr, threadStackRound(stack_bytes));
    pthread_t thread;
    if (rc == 0)
        rc = pthread_create(&thread, &attr, threadTrampoline, &start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        debug(0, 0)("WARNING: threadStart: cannot start a thread with a %lu-byte stack: %s\n",
                    (unsigned long)stack_bytes, strerror(rc));
        return -1;
    }
    if (handle)
        *handle = (unsigned long)thread;
    std::unique_lock<std::mutex> guard(start.lock);
    start.started.wait(guard, [&start] { return start.tid != 0; });
    return start.tid;
}

long threadStart(ThreadBody *body, void *arg, size_t stack_bytes)
{
    return threadStartWith(body, arg, stack_bytes, nullptr);
}

long threadStartJoinable(ThreadBody *body, void *arg, size_t stack_bytes, unsigned long *handle)
{
    velko_assert(handle != nullptr);
    return threadStartWith(body, arg, stack_bytes, handle);
}

int threadJoin(unsigned long handle)
{
    return pthread_join((pthread_t)handle, nullptr);
}

// The id never changes for a thread's life, and the clock refresh asks
// for it on every pass: one system call per thread is enough. A forked
// child is a new thread in a new process, so it forgets the id it copied.
static thread_local long self_id = 0;

static void threadForgetSelfId(void)
{
    self_id = 0;
}

static const int forget_on_fork = pthread_atfork(nullptr, nullptr, threadForgetSelfId);

long threadSelfId(void)
{
    (void)forget_on_fork;
    if (self_id == 0)
        self_id = (long)syscall(SYS_gettid);
    return self_id;
}

size_t threadStackSize(void)
{
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 0;
    if (pthread_attr_getstacksize(&attr, &size) != 0)
        size = 0;
    pthread_attr_destroy(&attr);
    return size;
}

void threadLeaveSignalsToMain(void)
{
    sigset_t mine;
    sigemptyset(&mine);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2})
        sigaddset(&mine, sig);
    pthread_sigmask(SIG_BLOCK, &mine, nullptr);
}
