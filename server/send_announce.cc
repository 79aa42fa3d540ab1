// Cache announcements: the text (version, host and ports, administrator,
// time, announce_file) sent from the outgoing ICP socket to announce_host
// every announce_period seconds.
#include "server/send_announce.h"

#include "config/cache_cf.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/tools.h"
#include "platform/os2port.h"
#include "platform/velko_build.h"
#include "server/icp_v2.h"
#include "server/ipcache.h"
#include "velko_version.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Sends a text describing this cache as one datagram and repeats it on a timer. announceEvent
// starts the lookup of the target host and queues its own next run; the lookup hands its result to
// send_announce, which has announceBuildText fill a static buffer and sends it. An unresolved host
// costs that round alone, because the next one is already queued.
static void send_announce(const ipcache_addrlist *ia, void *data);

void announceEvent(void *unused)
{
    (void)unused;
    // Either early return queues no new event, so the repetition ends until something schedules
    // this handler again.
    if (!announce_enabled || Config.announce_period <= 0)
        return;
    if (theOutIcpConnection < 0)
        return;
    ipcache_nbgethostbyname(Config.announce_host, send_announce, nullptr);
    eventAdd("send_announce", announceEvent, nullptr, (double)Config.announce_period, 1);
}

// Each line goes through a 256-byte buffer, so a long one is cut to 255.
static void announceAppendLine(char *buf, size_t size, size_t *len, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

static void announceAppendLine(char *buf, size_t size, size_t *len, const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    size_t n = strlen(line);
    // *len must be below size on entry. With size 4096, *len 4090 and a 20-byte line, 5 bytes are
    // copied and *len becomes 4095; later lines then add nothing.
    if (*len + n >= size)
        n = size - 1 - *len;
    memcpy(buf + *len, line, n);
    *len += n;
    buf[*len] = '\0';
}

int announceBuildText(char *buf, size_t size)
{
    size_t l = 0;
    buf[0] = '\0';
    announceAppendLine(buf, size, &l, "cache_version VELKO/%s\n", VELKO_VERSION);
    announceAppendLine(buf, size, &l, "Running on %s %d %d\n", getMyHostname(), configuredHttpPort(),
                       (int)Config.icp_port);
    if (Config.cache_mgr)
        announceAppendLine(buf, size, &l, "cache_admin: %s\n", Config.cache_mgr);
    announceAppendLine(buf, size, &l, "generated %d [%s]\n", (int)velko_curtime.load(), logTimeString(velko_curtime));
    const char *file = Config.announce_file;
    if (file) {
        // The file is optional and read once, as far as room remains behind the lines above. A
        // missing or empty one is logged, and the text goes out without it.
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        ssize_t n = -1;
        if (fd >= 0) {
            // the text and its NUL stay within the datagram
            n = read(fd, buf + l, size - 1 - l);
            close(fd);
        }
        if (n > 0)
            l += (size_t)n;
        else
            debug(27, 1)("send_announce: %s: %s\n", file, fd < 0 || n < 0 ? strerror(errno) : "nothing to read");
        buf[l] = '\0';
    }
    return (int)l;
}

static void send_announce(const ipcache_addrlist *ia, void *data)
{
    (void)data;
    const char *host = Config.announce_host;
    if (ia == nullptr || ia->count == 0) {
        debug(27, 1)("send_announce: Unknown host '%s'\n", host ? host : "");
        return;
    }
    debug(27, 1)("Sending Announcement to %s\n", host);
    // announceEvent tested the socket before the lookup; it must still be open when the answer
    // arrives.
    velko_assert(theOutIcpConnection >= 0);
    velko_assert(Config.Sockaddr.http);
    static char sndbuf[ANNOUNCE_BUF_SZ];
    int l = announceBuildText(sndbuf, sizeof(sndbuf));
    struct sockaddr_in S;
    memset(&S, 0, sizeof(S));
    S.sin_family = AF_INET;
    S.sin_port = htons(Config.announce_port);
    // The first address is used, and the others are not tried if sending fails.
    S.sin_addr = ia->in_addrs[0];
    // The extra byte sends the closing NUL along with the text.
    if (comm_udp_sendto(theOutIcpConnection, &S, sizeof(S), sndbuf, l + 1) < 0)
        debug(27, 1)("send_announce: FD %d: %s\n", theOutIcpConnection, errorTextFor(OS2_ERRSRC_SOCKET));
}
