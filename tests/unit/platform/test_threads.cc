#include "platform/threads.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Probe {
    size_t wanted;
    std::atomic<long> tid{0};
    std::atomic<size_t> stack{0};
    std::atomic<bool> used_stack{false};
    std::atomic<bool> done{false};
    bool format = false;
    std::string line;
};

void probeBody(void *arg)
{
    Probe *p = static_cast<Probe *>(arg);
    p->tid = threadSelfId();
    p->stack = threadStackSize();
    // Touch half the asked-for stack: it must really be there.
    size_t n = p->wanted / 2;
    volatile char *area = static_cast<volatile char *>(__builtin_alloca(n));
    for (size_t i = 0; i < n; i += 512)
        area[i] = (char)i;
    p->used_stack = true;
    if (p->format) {
        char buf[64];
        snprintf(buf, sizeof(buf), "thread %.2f %s", 3.14159, "ok");
        p->line = buf;
    }
    p->done = true;
}

bool waitDone(const Probe &p)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!p.done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return p.done;
}

TEST(PlatformThreads, StartWithTheGivenStackSizes)
{
    // The sizes the watchdog, pipe, pinger and redirector threads use.
    for (size_t size : {size_t(85248), size_t(320000), size_t(320320), size_t(2) << 20}) {
        SCOPED_TRACE(size);
        Probe p;
        p.wanted = size;
        long tid = threadStart(probeBody, &p, size);
        ASSERT_GT(tid, 0);
        ASSERT_TRUE(waitDone(p));
        EXPECT_EQ(p.tid.load(), tid) << "the id returned is the new thread's";
        EXPECT_NE(tid, threadSelfId());
        EXPECT_GE(p.stack.load(), size);
        EXPECT_TRUE(p.used_stack);
    }
}

TEST(PlatformThreads, TinyStackIsRaisedToTheFloor)
{
    // The floor holds the C library's share and a signal frame besides a
    // body: at least twice the platform minimum, whatever the machine says.
    EXPECT_GE(threadStackFloor(), 2 * (size_t)PTHREAD_STACK_MIN);
    for (size_t asked : {size_t(0), size_t(1), (size_t)PTHREAD_STACK_MIN}) {
        SCOPED_TRACE(asked);
        Probe p;
        // A thread at the floor can still use half of it and format a line.
        p.wanted = threadStackFloor();
        p.format = true;
        ASSERT_GT(threadStart(probeBody, &p, asked), 0);
        ASSERT_TRUE(waitDone(p));
        EXPECT_GE(p.stack.load(), threadStackFloor());
        EXPECT_TRUE(p.used_stack);
        EXPECT_EQ(p.line, "thread 3.14 ok");
    }
}

TEST(PlatformThreads, MainThreadIdIsTheProcessId)
{
    EXPECT_EQ(threadSelfId(), (long)getpid());
    // asked again from the remembered id, and a forked child has its own
    EXPECT_EQ(threadSelfId(), (long)getpid());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(threadSelfId() == (long)getpid() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept its parent's id";
}

} // namespace
