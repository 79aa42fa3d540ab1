// A clock of the test's own for tests of waits, time-outs and retries on
// the real select pass. The pass's poll stands in: when the descriptors
// have nothing ready after a short real wait, the clock moves on by the
// poll's whole time-out at once. The pass then sees exactly the waits it
// asked for, however slow or busy the machine is.
#pragma once

#include "core/tools.h"
#include "platform/os2port.h"

#include <poll.h>
#include <sys/time.h>
#include <vector>

namespace virtual_clock {

inline struct timeval now;
inline std::vector<int> waits;  // time-out of every poll that found nothing
inline TimeSource *saved_time = nullptr;
inline SocketPoll *saved_poll = nullptr;

inline void read(struct timeval *t)
{
    *t = now;
}

inline void advance(int ms)
{
    const long usec = now.tv_usec + (long)ms * 1000;
    now.tv_sec += usec / 1000000;
    now.tv_usec = usec % 1000000;
}

inline int poll(struct pollfd *list, unsigned long count, int timeout_ms)
{
    // a little real time for the kernel to hand over what is on its way
    const int ready = ::poll(list, (nfds_t)count, timeout_ms < 20 ? timeout_ms : 20);
    if (ready != 0)
        return ready;
    waits.push_back(timeout_ms);
    advance(timeout_ms);
    return 0;
}

// Starts at a whole second, so whole-second time-outs fall at known points.
inline void start(void)
{
    gettimeofday(&now, nullptr);
    now.tv_usec = 0;
    waits.clear();
    saved_time = currentTimeSource;
    saved_poll = socketPoll;
    currentTimeSource = read;
    socketPoll = poll;
    updateCurrentTime();
}

inline void stop(void)
{
    currentTimeSource = saved_time;
    socketPoll = saved_poll;
    updateCurrentTime();
}

inline double msSince(const struct timeval &t0)
{
    return (double)(now.tv_sec - t0.tv_sec) * 1000.0 + (double)(now.tv_usec - t0.tv_usec) / 1000.0;
}

}  // namespace virtual_clock
