// The syslog client: classic BSD syslog messages (RFC 3164), one UDP
// datagram each to port 514 of this machine, optionally copied to standard
// error. It keeps the classic names inside its own namespace, away from the
// C library's.
#pragma once

#include <cstdint>

namespace syslog_client {

// Options of openlog.
constexpr int LOG_PID = 0x01;     // add the process id
constexpr int LOG_NDELAY = 0x08;  // open the socket at once
constexpr int LOG_PERROR = 0x20;  // also write to standard error

// Facilities (already shifted) and levels.
constexpr int LOG_USER = 1 << 3;
constexpr int LOG_AUTH = 4 << 3;
constexpr int LOG_FACMASK = 0x3f8;

constexpr int LOG_EMERG = 0;
constexpr int LOG_ALERT = 1;
constexpr int LOG_CRIT = 2;
constexpr int LOG_ERR = 3;
constexpr int LOG_WARNING = 4;
constexpr int LOG_NOTICE = 5;
constexpr int LOG_INFO = 6;
constexpr int LOG_DEBUG = 7;

constexpr int SYSLOG_BUFSIZE = 2048;

// ident: null keeps the current one; facility 0 keeps the default.
void openlog(const char *ident, int logopt, int facility);
void syslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The first name of the level table whose value is the level, "(unknown)"
// when none.
const char *levelName(int level);

// Seam for tests: send to another port of this machine (0: back to 514),
// and forget socket, ident and options as if never opened.
void setTargetPort(uint16_t port);
void reset(void);

}  // namespace syslog_client
