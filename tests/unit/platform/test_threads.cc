#include "platform/threads.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

struct Probe {
    size_t wanted;
    std::atomic<long> tid{0};
    std::atomic<size_t> stack{0};
    std::atomic<bool> used_stack{false};
    std::atomic<bool> done{false};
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
    p->done = true;
}

bool waitDone(const Probe &p)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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

TEST(PlatformThreads, TinyStackIsRaisedToTheMinimum)
{
    Probe p;
    p.wanted = 0;
    ASSERT_GT(threadStart(probeBody, &p, 1), 0);
    ASSERT_TRUE(waitDone(p));
    EXPECT_GE(p.stack.load(), size_t(16384));
}

TEST(PlatformThreads, MainThreadIdIsTheProcessId)
{
    EXPECT_EQ(threadSelfId(), (long)getpid());
}

} // namespace
