/*
 * Exercises named queues whose elements carry a request number, a length and an address, not a
 * copy of the data. The handle from queueCreate owns the queue, queueOpen gives further handles by
 * name, and closing the owner's handle ends the queue for them all. The tests follow elements from
 * write to peek and read, watch an event descriptor that is readable only while something waits,
 * and block readers that a write or the owner's close has to wake.
 */
#include "platform/queue.h"
#include "platform/errors.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

namespace {

// Counts calls of the callback given to queueCreate. The test that uses it resets it first, as the
// variable outlives a single test.
int freed_count;
void countFree(void *address)
{
    freed_count++;
    free(address);
}

bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout of 0 makes poll report the present state without waiting.
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(PlatformQueue, NamesAreUniqueCaseBlindAndLiveUnderQueues)
{
    Os2Queue *q = nullptr, *other = nullptr;
    ASSERT_EQ(queueCreate(&q, "\\queues\\velko_pinger_r", nullptr), 0);
    EXPECT_EQ(queueCreate(&other, "\\QUEUES\\VELKO_PINGER_R", nullptr), ERROR_QUE_DUPLICATE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(queueOpen(&other, "\\QUEUES\\Velko_Pinger_R"), 0);
    queueClose(other);
    EXPECT_EQ(queueOpen(&other, "\\queues\\velko_pinger_w"), ERROR_QUE_NAME_NOT_EXIST);
    // In order: no area prefix, nothing after the prefix, a different area, and an empty string.
    for (const char *bad : {"velko", "\\queues\\", "\\pipe\\x", ""})
        EXPECT_EQ(queueCreate(&other, bad, nullptr), ERROR_QUE_INVALID_NAME) << bad;
    queueClose(q);
    EXPECT_EQ(queueOpen(&other, "\\queues\\velko_pinger_r"), ERROR_QUE_NAME_NOT_EXIST)
        << "the owner's close ends the queue";
}

TEST(PlatformQueue, ElementsComeOutInOrderAndTheEventFdShowsThem)
{
    Os2Queue *q = nullptr;
    ASSERT_EQ(queueCreate(&q, "\\QUEUES\\ORDER", nullptr), 0);
    int efd = queueEventFd(q);
    ASSERT_GE(efd, 0);
    EXPECT_FALSE(readable(efd));

    int a = 1, b = 2, c = 3;
    EXPECT_EQ(queueWrite(q, 12345, sizeof(a), &a, 0), 0);
    EXPECT_EQ(queueWrite(q, 12345, sizeof(b), &b, 0), 0);
    EXPECT_EQ(queueWrite(q, 7, 0, &c, 5), 0); // priority is ignored: FIFO
    EXPECT_TRUE(readable(efd));
    unsigned long count = 0;
    EXPECT_EQ(queueQuery(q, &count), 0);
    EXPECT_EQ(count, 3u);

    unsigned long request;
    size_t length;
    void *address;
    // Peeking must not remove the element: the first read below has to return the same address
    // again.
    EXPECT_EQ(queuePeek(q, &request, &length, &address), 0);
    EXPECT_EQ(address, &a);
    int *expected[] = {&a, &b, &c};
    for (int *want : expected) {
        ASSERT_EQ(queueRead(q, &request, &length, &address, 0), 0);
        EXPECT_EQ(address, want);
    }
    // The output variables still hold the last element read, the one written with request 7 and
    // length 0.
    EXPECT_EQ(request, 7u);
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(readable(efd)) << "an empty queue must not wake the select pass";
    EXPECT_EQ(queueRead(q, &request, &length, &address, 0), ERROR_QUE_EMPTY);
    EXPECT_EQ(queuePeek(q, &request, &length, &address), ERROR_QUE_EMPTY);

    // Readable again after refilling once drained.
    EXPECT_EQ(queueWrite(q, 1, 1, &a, 0), 0);
    EXPECT_TRUE(readable(efd));
    queueClose(q);
}

TEST(PlatformQueue, WaitingReaderWakesForAWriterInAnotherThread)
{
    Os2Queue *q = nullptr, *writer = nullptr;
    ASSERT_EQ(queueCreate(&q, "\\QUEUES\\WAKE", nullptr), 0);
    ASSERT_EQ(queueOpen(&writer, "\\QUEUES\\WAKE"), 0);
    // Only the address travels through the queue, so the message must outlive the thread that
    // sends it; static storage ensures that.
    static char message[] = "reply";
    std::thread t([writer] {
        // The pause lets the reader block first. If the write happens to come earlier the test
        // still passes, because the read then finds the element waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queueWrite(writer, 12345, sizeof(message), message, 0);
    });
    unsigned long request;
    size_t length;
    void *address;
    EXPECT_EQ(queueRead(q, &request, &length, &address, 1), 0);
    EXPECT_EQ(address, message);
    EXPECT_EQ(length, sizeof(message));
    t.join();
    queueClose(writer); // an opener's close leaves the queue alone
    EXPECT_EQ(queueWrite(q, 1, 0, nullptr, 0), 0);
    queueClose(q);
}

TEST(PlatformQueue, OwnersCloseFreesLeftoversAndStopsOtherHandles)
{
    Os2Queue *q = nullptr, *writer = nullptr, *reader = nullptr;
    freed_count = 0;
    ASSERT_EQ(queueCreate(&q, "\\QUEUES\\CLOSING", countFree), 0);
    ASSERT_EQ(queueOpen(&writer, "\\QUEUES\\CLOSING"), 0);
    ASSERT_EQ(queueOpen(&reader, "\\QUEUES\\CLOSING"), 0);
    for (int i = 0; i < 3; i++)
        queueWrite(writer, 1, 4, malloc(4), 0);

    // What a reader took is the reader's; only what waits goes with the queue.
    unsigned long request;
    size_t length;
    void *address;
    ASSERT_EQ(queueRead(reader, &request, &length, &address, 0), 0);
    // Freed directly and not through countFree, so of the three elements only the two still queued
    // are counted at the close.
    free(address);

    EXPECT_EQ(queueClose(q), 0);
    EXPECT_EQ(freed_count, 2);
    EXPECT_EQ(queueWrite(writer, 1, 0, nullptr, 0), ERROR_QUE_INVALID_HANDLE);
    // Even with waiting requested, the read must return at once, since nothing can arrive in an
    // ended queue.
    EXPECT_EQ(queueRead(reader, &request, &length, &address, 1), ERROR_QUE_INVALID_HANDLE);
    // Starts at 9 so that the check for 0 proves queueQuery sets the count even when it fails.
    unsigned long count = 9;
    EXPECT_EQ(queueQuery(reader, &count), ERROR_QUE_INVALID_HANDLE);
    EXPECT_EQ(count, 0u);
    // Handles from queueOpen outlive the queue and still have to be closed one by one.
    queueClose(writer);
    queueClose(reader);
}

TEST(PlatformQueue, CloseWakesABlockedReader)
{
    Os2Queue *q = nullptr, *reader = nullptr;
    ASSERT_EQ(queueCreate(&q, "\\QUEUES\\ABANDON", nullptr), 0);
    ASSERT_EQ(queueOpen(&reader, "\\QUEUES\\ABANDON"), 0);
    int result = -1;
    std::thread t([&] {
        unsigned long request;
        size_t length;
        void *address;
        result = queueRead(reader, &request, &length, &address, 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queueClose(q);
    // The join has to come before result is read, because the other thread writes it. If the
    // reader had not blocked before the close, it gets the same code, so the timing cannot break
    // the test.
    t.join();
    EXPECT_EQ(result, ERROR_QUE_INVALID_HANDLE);
    queueClose(reader);
}

TEST(PlatformQueue, NullHandles)
{
    unsigned long count;
    EXPECT_EQ(queueWrite(nullptr, 1, 0, nullptr, 0), ERROR_QUE_INVALID_HANDLE);
    EXPECT_EQ(queueQuery(nullptr, &count), ERROR_QUE_INVALID_HANDLE);
    EXPECT_EQ(queueEventFd(nullptr), -1);
    // Unlike the other calls, closing a null handle counts as success.
    EXPECT_EQ(queueClose(nullptr), 0);
}

} // namespace
