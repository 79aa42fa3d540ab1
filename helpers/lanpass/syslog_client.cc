// The syslog client: builds "<PRI>Mmm dd hh:mm:ss ident[pid]: message" and
// sends it as one datagram; a message that cannot be sent is lost.
#include "helpers/lanpass/syslog_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace syslog_client {

// Sends log messages as UDP datagrams to a syslog port on this machine. openlog stores the ident,
// options and facility; the socket is opened there if LOG_NDELAY is given, otherwise by the first
// syslog call. syslog builds the header and the text in static buffers, may copy the text to
// standard error, and sends the result. Since the settings and buffers are shared, the public
// functions that change or use them take logLock.
struct LevelName {
    const char *name;
    int value;
};

// Searched in this order for the first entry of a level.
static const LevelName levelNames[] = {
    {"alert", 1}, {"crit", 2},    {"debug", 7},  {"emerg", 0}, {"err", 3},  {"error", 3},
    {"info", 6},  {"none", 16},   {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4},
};

static const char *const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

static std::mutex logLock;  // guards everything below and the buffers
static int logSocket = -1;
static int logConnected = 0;
static struct sockaddr_in logTarget;
static uint16_t logPort = 514;
// Points to logIdentBuf once openlog was given an ident, so the caller's string need not outlive
// the call.
static const char *logIdent = "syslog";
static char logIdentBuf[64];
static int logOptions = 0;
static int logFacility = LOG_USER;
// One bit for each level from 0 to 7; 0xff lets all of them through.
static int logMask = 0xff;
static char logBuf[SYSLOG_BUFSIZE];
static char fmtBuf[SYSLOG_BUFSIZE];

static void openlogLocked(const char *ident, int logopt, int facility);
static void expandErrorText(const char *format, const char *errtext);

// Takes the first match, so level 3 gives "err" and not "error".
const char *levelName(int level)
{
    for (const LevelName &l : levelNames)
        if (l.value == level)
            return l.name;
    return "(unknown)";
}

void openlog(const char *ident, int logopt, int facility)
{
    std::lock_guard<std::mutex> guard(logLock);
    openlogLocked(ident, logopt, facility);
}

// The caller must hold logLock. syslog calls this instead of openlog, because a std::mutex must
// not be locked twice by one thread. A null ident or a facility of 0 keeps the present one.
static void openlogLocked(const char *ident, int logopt, int facility)
{
    if (ident) {
        snprintf(logIdentBuf, sizeof(logIdentBuf), "%s", ident);
        logIdent = logIdentBuf;
    }
    logOptions = logopt;
    if (facility != 0 && (facility & ~LOG_FACMASK) == 0)
        logFacility = facility;
    // The address is built while there is no socket, so a new port from setTargetPort has no
    // effect on one that is already open.
    if (logSocket < 0) {
        memset(&logTarget, 0, sizeof(logTarget));
        logTarget.sin_family = AF_INET;
        logTarget.sin_port = htons(logPort);
        logTarget.sin_addr.s_addr = htonl(INADDR_ANY);  // this machine
        if (logOptions & LOG_NDELAY)
            logSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    // Connecting a UDP socket just fixes its target. If that fails, logConnected stays 0 and the
    // next message tries again.
    if (logSocket >= 0 && !logConnected) {
        if (connect(logSocket, (struct sockaddr *)&logTarget, sizeof(logTarget)) == 0)
            logConnected = 1;
    }
}

// fmtBuf := format with every "%m" replaced by errtext; "%%" stays as it is,
// and a "%" inside errtext is doubled so that it prints as itself.
static void expandErrorText(const char *format, const char *errtext)
{
    size_t o = 0;
    const size_t cap = sizeof(fmtBuf) - 1;
    for (const char *p = format; *p && o < cap; p++) {
        if (p[0] == '%' && p[1] == 'm') {
            for (const char *e = errtext; *e && o < cap; e++) {
                if (*e == '%') {
                    // A doubled "%" needs two places; half a pair would start a directive.
                    if (o + 2 > cap)
                        break;
                    fmtBuf[o++] = '%';
                }
                fmtBuf[o++] = *e;
            }
            p++;
            continue;
        }
        // Copied as a pair, so that the "m" in "%%m" is not taken for "%m" and the text prints as
        // "%m".
        if (p[0] == '%' && p[1] == '%') {
            if (o + 2 > cap)
                break;
            fmtBuf[o++] = *p++;
        }
        fmtBuf[o++] = *p;
    }
    // a cut format never ends on half of a directive
    size_t percents = 0;
    // An odd run of "%" at the end holds one without a partner: "50%" becomes "50", while "50%%"
    // stays.
    while (percents < o && fmtBuf[o - 1 - percents] == '%')
        percents++;
    if (percents % 2)
        o--;
    fmtBuf[o] = '\0';
}

void syslog(int priority, const char *format, ...)
{
    // Kept for "%m" before the calls below can change errno.
    int saved_errno = errno;
    if (priority & ~0x3ff)
        return;
    if (!(logMask & (1 << (priority & 7))))
        return;
    std::lock_guard<std::mutex> guard(logLock);
    if (!logConnected)
        openlogLocked(nullptr, logOptions | LOG_NDELAY, 0);
    if ((priority & LOG_FACMASK) == 0)
        priority |= logFacility;

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    int len = snprintf(logBuf, sizeof(logBuf), "<%d>%s %2d %02d:%02d:%02d %s", priority, monthNames[tm.tm_mon],
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, logIdent);
    if (logOptions & LOG_PID)
        len += snprintf(logBuf + len, sizeof(logBuf) - len, "[%d]", (int)getpid());
    if (*logIdent)
        len += snprintf(logBuf + len, sizeof(logBuf) - len, ": ");
    // Where the message text begins; the copy to standard error leaves out what comes before.
    int header = len;

    char errtext[256];
    // This form of strerror_r may return a string of its own instead of filling errtext, so the
    // returned pointer is what counts.
    const char *e = strerror_r(saved_errno, errtext, sizeof(errtext));
    expandErrorText(format, e);
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(logBuf + len, sizeof(logBuf) - len, fmtBuf, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    if (n > 0)
        len += n;
    // vsnprintf returns the length the full text would have had, so len is brought back to the
    // bytes that logBuf really holds.
    if (len > (int)sizeof(logBuf) - 1)
        len = sizeof(logBuf) - 1;

    if (logOptions & LOG_PERROR) {
        const char *name = levelName(priority & 7);
        ssize_t ignored = write(2, name, strlen(name));
        ignored = write(2, ": ", 2);
        ignored = write(2, logBuf + header, len - header);
        ignored = write(2, "\r\n", 2);
        (void)ignored;
    }
    if (logSocket >= 0)
        (void)send(logSocket, logBuf, len, 0);
}

// Port 0 brings back the default 514.
void setTargetPort(uint16_t port)
{
    std::lock_guard<std::mutex> guard(logLock);
    logPort = port ? port : 514;
}

// Closes the socket so that the next message builds the target anew. The port and the level mask
// are kept.
void reset(void)
{
    std::lock_guard<std::mutex> guard(logLock);
    if (logSocket >= 0)
        close(logSocket);
    logSocket = -1;
    logConnected = 0;
    logIdent = "syslog";
    logOptions = 0;
    logFacility = LOG_USER;
}

}  // namespace syslog_client
