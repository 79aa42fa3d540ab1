/*
 * Checks how Linux errno values translate into three other number spaces: socket errors, C runtime
 * errors and OS/2 return codes. A table of expected rows drives the first test, a value far
 * outside it checks the fallbacks, and a sweep over errno values checks that the results also have
 * texts. The last test sets errno and calls the readers that take no argument, so it needs errno
 * to stay untouched between the assignment and the call.
 */
#include "platform/errors.h"
#include "platform/os2port.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

struct ErrnoCase {
    int linux_errno;
    int sock;
    int runtime;
    int os2;
};

// The codes other modules print and test for.
const ErrnoCase errno_cases[] = {
    {ETIMEDOUT, 10060, RT_EOS2ERR, ERROR_SEM_TIMEOUT},
    {ECONNRESET, 10054, RT_EOS2ERR, ERROR_BROKEN_PIPE},
    {EAGAIN, 10035, RT_EAGAIN, ERROR_NO_DATA},
    {EWOULDBLOCK, 10035, RT_EAGAIN, ERROR_NO_DATA},
    {EINPROGRESS, 10036, RT_EAGAIN, ERROR_NO_DATA},
    {EALREADY, 10037, RT_EAGAIN, ERROR_NO_DATA},
    {EISCONN, 10056, RT_EOS2ERR, ERROR_INVALID_PARAMETER},
    {EMFILE, 10024, 25, ERROR_TOO_MANY_OPEN_FILES},
    {EINTR, 10004, RT_EINTR, ERROR_INTERRUPT},
    {ECONNREFUSED, 10061, RT_EOS2ERR, ERROR_PATH_NOT_FOUND},
    {ENOENT, 10002, 23, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, SOCEOS2ERR, 23, ERROR_PATH_NOT_FOUND},
    {EACCES, 10013, 24, ERROR_ACCESS_DENIED},
    {ENOSPC, SOCEOS2ERR, 45, ERROR_DISK_FULL},
    {EBUSY, SOCEOS2ERR, 9, ERROR_SHARING_VIOLATION},
    {EPIPE, 10032, RT_EPIPE, 109},
    {ENOTCONN, 10057, RT_EOS2ERR, 233},
    {EMSGSIZE, 10040, RT_EOS2ERR, 234},
    {ESRCH, 10003, RT_EOS2ERR, ERROR_INVALID_PROCID},
    {ECHILD, SOCEOS2ERR, RT_ECHILD, ERROR_WAIT_NO_CHILDREN},
    {0, 0, 0, NO_ERROR},
};

TEST(ErrnoTable, MapsEachLinuxErrorIntoTheThreeNumberSpaces)
{
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so those two rows test one input and have
    // to stay identical.
    for (const ErrnoCase &c : errno_cases) {
        SCOPED_TRACE(strerror(c.linux_errno));
        EXPECT_EQ(sockErrorFromErrno(c.linux_errno), c.sock);
        EXPECT_EQ(runtimeErrorFromErrno(c.linux_errno), c.runtime);
        EXPECT_EQ(os2ErrorFromErrno(c.linux_errno), c.os2);
    }
}

TEST(ErrnoTable, UnknownErrnoFallsBackWithoutInventingCodes)
{
    EXPECT_EQ(sockErrorFromErrno(100000), SOCEOS2ERR);
    EXPECT_EQ(runtimeErrorFromErrno(100000), RT_EOS2ERR);
    EXPECT_EQ(os2ErrorFromErrno(100000), ERROR_GEN_FAILURE);
}

// Every number the table hands out must have a text of its own, or the
// proxy's messages would show "Unknown" for an error it knows.
TEST(ErrnoTable, EveryMappedCodeHasAText)
{
    // Common Linux errno values end at 133, so the sweep takes them in along with unassigned gaps
    // such as 41.
    for (int e = 0; e < 134; e++) {
        SCOPED_TRACE(e);
        int sock = sockErrorFromErrno(e);
        // The fallback and 0 are left out because neither belongs to the 10001 to 10066 range
        // checked below.
        if (sock != SOCEOS2ERR && sock != 0) {
            EXPECT_GE(sock, 10001);
            EXPECT_LE(sock, 10066);
            // rfind with position 0 matches only at the start, which makes this a prefix test.
            EXPECT_EQ(std::string(sockErrorText(sock)).rfind("Unknown", 0), std::string::npos)
                << sock;
        }
        int rt = runtimeErrorFromErrno(e);
        EXPECT_EQ(std::string(runtimeErrorText(rt)).find("There is no message"), std::string::npos)
            << rt;
        EXPECT_STRNE(os2ErrorName(os2ErrorFromErrno(e)), "Unknown");
    }
}

TEST(ErrnoTable, CurrentErrnoReadersFollowErrno)
{
    errno = ECONNRESET;
    EXPECT_EQ(sockLastError(), 10054);
    errno = ENOENT;
    // Both readers must see the same ENOENT, so the first one may not change errno.
    EXPECT_EQ(runtimeErrno(), 23);
    EXPECT_EQ(os2LastError(), 2);
}

} // namespace
