// The access log.
#include "http/access_log.h"

#include "config/cache_cf.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/logfile.h"
#include "core/tools.h"
#include "core/util.h"
#include "server/fqdncache.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <strings.h>

const char *const log_tags[LOG_TYPE_MAX + 1] = {
#define LOG_TAG_TEXT(NAME, TEXT) TEXT,
    LOG_TAG_TABLE(LOG_TAG_TEXT)
#undef LOG_TAG_TEXT
};

const char *const hier_strings[HIER_MAX + 1] = {
#define HIER_CODE_TEXT(NAME, TEXT) TEXT,
    HIER_CODE_TABLE(HIER_CODE_TEXT)
#undef HIER_CODE_TEXT
};

static const char *accessLogIcpDefaultName(int) { return "ICP"; }

const char *(*accessLogIcpOpcodeName)(int opcode) = accessLogIcpDefaultName;

static BufferedLog *logfile = nullptr;
static int LogfileStatus = 0;  // 1 while enabled

#define LOG_ENABLE 1
#define LOG_DISABLE 0

static const char hexdigits[] = "0123456789abcdef";

// Shared body of both quoting functions: keep(c) says which bytes stay.
template <typename Keep>
static char *logQuote(const char *text, bool escape_backslash, Keep keep)
{
    size_t n = strlen(text);
    char *out = static_cast<char *>(xmalloc(n * 3 + 1));
    char *p = out;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s; s++) {
        unsigned char c = *s;
        if (c == '\n') {
            *p++ = '\\';
            *p++ = 'n';
        } else if (c == '\r') {
            *p++ = '\\';
            *p++ = 'r';
        } else if (escape_backslash && c == '\\') {
            *p++ = '\\';
            *p++ = '\\';
        } else if (keep(c)) {
            *p++ = static_cast<char>(c);
        } else {
            *p++ = '%';
            *p++ = hexdigits[c >> 4];
            *p++ = hexdigits[c & 0xF];
        }
    }
    *p = '\0';
    return out;
}

char *logQuoteUserName(const char *name)
{
    if (name == nullptr || *name == '\0')
        return nullptr;
    return logQuote(name, false, [](unsigned char c) {
        return (c >= 0x21 && c <= 0x24) || (c >= 0x26 && c <= 0x7E);
    });
}

char *logQuoteMimeHeaders(const char *text)
{
    if (text == nullptr)
        return xstrdup("");
    return logQuote(text, true, [](unsigned char c) {
        return (c >= 0x20 && c <= 0x24) || (c >= 0x26 && c <= 0x5A) || (c >= 0x5E && c <= 0x7E);
    });
}

// The URL field as both line forms need it: a blank (a login may hold one,
// uri_whitespace allow keeps them), a double quote or a control byte
// becomes %XX, so the field neither splits nor ends the common line's
// quotes. Null when the URL needs no change.
static char *logQuoteUrl(const char *url)
{
    // a byte the URL field shows as it is (no branch: every line's URL is
    // looked at byte by byte)
    const auto plain = [](unsigned char c) {
        return static_cast<bool>(static_cast<unsigned>(c > 0x20) & static_cast<unsigned>(c != 0x7F) &
                                 static_cast<unsigned>(c != '"'));
    };
    const unsigned char *s = reinterpret_cast<const unsigned char *>(url);
    const size_t n = strlen(url);
    unsigned found = 0;
    for (size_t i = 0; i < n; i++)
        found |= static_cast<unsigned>(!plain(s[i]));
    if (!found)
        return nullptr;
    return logQuote(url, false, plain);
}

static const char *accessLogClientName(const AccessLogRecord *al, int start_lookup)
{
    if (Config.log_fqdn) {
        const char *name = fqdncacheGetCachedName(al->cache.caddr, start_lookup ? FQDN_LOOKUP_IF_MISS : 0);
        if (name != nullptr && *name)
            return name;
    }
    return dottedQuadText(al->cache.caddr);
}

// The native line is built field by field: one formatted print per request
// cost more than the rest of logging it.
struct LogLine {
    char *p;
    char *end;  // the last byte, kept for the terminating NUL
};

// n bytes, or as many as the line has room for
static void logLineBytes(LogLine *l, const char *bytes, size_t n)
{
    const size_t room = static_cast<size_t>(l->end - l->p);
    if (n > room)
        n = room;
    memcpy(l->p, bytes, n);
    l->p += n;
}

static void logLineText(LogLine *l, const char *text, size_t max = SIZE_MAX)
{
    const size_t room = static_cast<size_t>(l->end - l->p);
    logLineBytes(l, text, strnlen(text, max < room ? max : room));
}

static void logLineChar(LogLine *l, char c)
{
    if (l->p < l->end)
        *l->p++ = c;
}

// A number as printf's "%<width>d" (spaces) or "%0<width>d" (zeros) prints
// it (width at most 24): put together with its padding at the back of a
// buffer, then one copy.
static void logLineNumber(LogLine *l, long long v, int width, bool zeros)
{
    char buf[48];
    char *const end = buf + sizeof(buf);
    const bool neg = v < 0;
    char *s = decimalTextBefore(end, neg ? 0ULL - (unsigned long long)v : (unsigned long long)v);
    char *const pad_to = end - (width < 24 ? width : 24);
    if (zeros)
        while (s > pad_to + neg)
            *--s = '0';
    if (neg)
        *--s = '-';
    while (s > pad_to)
        *--s = ' ';
    logLineBytes(l, s, static_cast<size_t>(end - s));
}

// The seconds of the line's time change once a second: their text is kept.
static void logLineSeconds(LogLine *l, long long sec)
{
    static long long kept_sec = 0;
    static char kept[32];
    static size_t kept_len = 0;
    if (kept_len == 0 || sec != kept_sec) {
        LogLine k = {kept, kept + sizeof(kept) - 1};
        logLineNumber(&k, sec, 9, false);
        kept_len = static_cast<size_t>(k.p - kept);
        kept_sec = sec;
    }
    logLineBytes(l, kept, kept_len);
}

static int accessLogNativeLine(const AccessLogRecord *al, char *buf, size_t bufsz)
{
    if (bufsz == 0)
        return 0;
    char *user = logQuoteUserName(al->cache.authuser);
    if (user == nullptr)
        user = logQuoteUserName(al->cache.rfc931);
    char *url = logQuoteUrl(al->url);
    int code = al->cache.code;
    if (code < 0 || code > LOG_TYPE_MAX)
        code = LOG_TYPE_MAX;
    int hier = al->hier.code;
    if (hier < 0 || hier > HIER_MAX)
        hier = HIER_MAX;
    // "%9d.%03d %6d %s %s/%03d %lu %s %s %s %s%s/%s %s"
    LogLine l = {buf, buf + bufsz - 1};
    logLineSeconds(&l, static_cast<int>(current_time.tv_sec));
    logLineChar(&l, '.');
    logLineNumber(&l, static_cast<int>(current_time.tv_usec / 1000), 3, true);
    logLineChar(&l, ' ');
    logLineNumber(&l, al->cache.msec, 6, false);
    logLineChar(&l, ' ');
    logLineText(&l, accessLogClientName(al, 1), 63);  // a name cut as in the common line
    logLineChar(&l, ' ');
    logLineText(&l, log_tags[code]);
    logLineChar(&l, '/');
    logLineNumber(&l, al->http.code, 3, true);
    logLineChar(&l, ' ');
    logLineNumber(&l, static_cast<long long>(static_cast<unsigned long>(al->cache.size)), 0, false);
    logLineChar(&l, ' ');
    logLineText(&l, al->private_method_str);
    logLineChar(&l, ' ');
    logLineText(&l, url ? url : al->url);
    logLineChar(&l, ' ');
    logLineText(&l, user ? user : "-");
    logLineChar(&l, ' ');
    if (al->hier.ping.timedout)
        logLineText(&l, "TIMEOUT_");
    logLineText(&l, hier_strings[hier]);
    logLineChar(&l, '/');
    logLineText(&l, al->hier.host[0] ? al->hier.host : "-");
    logLineChar(&l, ' ');
    logLineText(&l, al->http.content_type);
    *l.p = '\0';
    xfree(user);
    xfree(url);
    return static_cast<int>(l.p - buf);
}

static int accessLogCommonLine(const AccessLogRecord *al, char *buf, size_t bufsz)
{
    char *ident = logQuoteUserName(al->cache.rfc931);
    char *user = logQuoteUserName(al->cache.authuser);
    char *url = logQuoteUrl(al->url);
    char client[64];
    snprintf(client, sizeof(client), "%s", accessLogClientName(al, 0));
    int code = al->cache.code;
    if (code < 0 || code > LOG_TYPE_MAX)
        code = LOG_TYPE_MAX;
    int hier = al->hier.code;
    if (hier < 0 || hier > HIER_MAX)
        hier = HIER_MAX;
    int n = snprintf(buf, bufsz, "%s %s %s [%s] \"%s %s HTTP/%d.%d\" %d %ld %s:%s", client,
                     ident ? ident : "-", user ? user : "-",
                     logTimeString(static_cast<time_t>(current_time.tv_sec)),
                     al->private_method_str, url ? url : al->url, al->http.version.major,
                     al->http.version.minor, al->http.code, static_cast<long>(al->cache.size),
                     log_tags[code], hier_strings[hier]);
    xfree(ident);
    xfree(user);
    xfree(url);
    return n;
}

// Fills the defaults the line needs; the record's own texts stay untouched.
static void accessLogNormalise(AccessLogRecord *al)
{
    if (al->url == nullptr)
        al->url = "-";
    if (al->http.content_type == nullptr || *al->http.content_type == '\0')
        al->http.content_type = "-";
    if (al->icp.opcode)
        al->private_method_str = accessLogIcpOpcodeName(al->icp.opcode);
    else
        al->private_method_str = urlMethodName(al->http.method);
}

int accessLogFormatLine(const AccessLogRecord *al, char *buf, size_t bufsz)
{
    AccessLogRecord copy = *al;
    accessLogNormalise(&copy);
    if (Config.emulate_httpd_log)
        return accessLogCommonLine(&copy, buf, bufsz);
    return accessLogNativeLine(&copy, buf, bufsz);
}

void accessLogWrite(AccessLogRecord *al)
{
    if (LogfileStatus != LOG_ENABLE || logfile == nullptr)
        return;
    accessLogNormalise(al);
    char line[LOGFILE_LINE_MAX];
    int n = Config.emulate_httpd_log ? accessLogCommonLine(al, line, sizeof(line))
                                     : accessLogNativeLine(al, line, sizeof(line));
    if (n < 0)
        return;
    if (static_cast<size_t>(n) >= sizeof(line))
        n = sizeof(line) - 1;
    logfileAppend(logfile, line, n);
    if (Config.log_mime_hdrs) {
        char *ereq = logQuoteMimeHeaders(al->headers.request);
        char *erep = logQuoteMimeHeaders(al->headers.reply);
        logfileFormat(logfile, " [%s] [%s]\n", ereq, erep);
        xfree(ereq);
        xfree(erep);
    } else {
        logfileAppend(logfile, "\n", 1);
    }
    logfileDrain(logfile);
}

void accessLogOpen(void)
{
    velko_assert(logfile == nullptr);
    if (Config.cache_access_log == nullptr || strcasecmp(Config.cache_access_log, "none") == 0) {
        debug(46, 1)("accessLogOpen: access log disabled\n");
        return;
    }
    logfile = logfileOpen(Config.cache_access_log, 8192, LOGFILE_FATAL);
    if (logfile != nullptr)
        LogfileStatus = LOG_ENABLE;
}

void accessLogCloseFile(void)
{
    if (logfile == nullptr)
        return;
    logfileShut(logfile);
    logfile = nullptr;
    LogfileStatus = LOG_DISABLE;
}

void accessLogRotateFile(void)
{
    if (logfile == nullptr)
        return;
    logfileRotate(logfile);
}

int accessLogIsOpen(void)
{
    return logfile != nullptr && LogfileStatus == LOG_ENABLE;
}

void hierarchyNoteSet(HierarchyLogRecord *hl, int code, const char *host)
{
    velko_assert(hl != nullptr);
    hl->code = code;
    boundedStrCopy(hl->host, host ? host : "", sizeof(hl->host));
}
