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

// The tag and hierarchy texts padded to a fixed size with their lengths:
// a line copies them with one store of that size.
namespace {
struct PaddedText {
    char text[24];
    unsigned char len;
};
} // namespace
#define PADDED_TEXT(NAME, TEXT) {TEXT, sizeof(TEXT) - 1},
static const PaddedText log_tag_padded[LOG_TYPE_MAX + 1] = {LOG_TAG_TABLE(PADDED_TEXT)};
static const PaddedText hier_padded[HIER_MAX + 1] = {HIER_CODE_TABLE(PADDED_TEXT)};
#undef PADDED_TEXT

static void logLinePadded(LogLine *l, const PaddedText &t)
{
    l->fill<sizeof(t.text)>([&t](char *out) {
        memcpy(out, t.text, sizeof(t.text));
        return (size_t)t.len;
    });
}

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
// quotes. Null when the URL needs no change; *len is then the URL's length.
static char *logQuoteUrl(const char *url, size_t *len)
{
    // a byte the URL field shows as it is
    const auto plain = [](unsigned char c) { return c > 0x20 && c != 0x7F && c != '"'; };
    const size_t n = strlen(url);
    *len = n;
    // every line's URL is looked at: eight bytes a step, each step telling
    // whether any of them is a blank or below, DEL or a double quote
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto zero_byte = [](uint64_t v) { return (v - ones) & ~v & highs; };
    const auto odd_bytes = [zero_byte](const char *at) {
        uint64_t w;
        memcpy(&w, at, 8);
        return ((w - ones * 0x21) & ~w & highs) | zero_byte(w ^ (ones * 0x7F)) | zero_byte(w ^ (ones * '"'));
    };
    uint64_t found = 0;
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            found |= odd_bytes(url + i);
        found |= odd_bytes(url + n - 8);  // the last eight, over what was looked at
    } else {
        for (size_t i = 0; i < n; i++)
            found |= !plain(static_cast<unsigned char>(url[i]));
    }
    if (!found)
        return nullptr;
    char *quoted = logQuote(url, false, plain);
    *len = strlen(quoted);
    return quoted;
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

// The native line, "%9d.%03d %6d %s %s/%03d %lu %s %s %s %s%s/%s %s", put
// together field by field.
static void accessLogNativeLine(const AccessLogRecord *al, LogLine *l)
{
    char *user = logQuoteUserName(al->cache.authuser);
    if (user == nullptr)
        user = logQuoteUserName(al->cache.rfc931);
    size_t url_len;
    char *url = logQuoteUrl(al->url, &url_len);
    int code = al->cache.code;
    if (code < 0 || code > LOG_TYPE_MAX)
        code = LOG_TYPE_MAX;
    int hier = al->hier.code;
    if (hier < 0 || hier > HIER_MAX)
        hier = HIER_MAX;
    l->seconds(static_cast<int>(current_time.tv_sec));
    l->put('.');
    l->number(static_cast<int>(current_time.tv_usec / 1000), 3, true);
    l->put(' ');
    l->number(al->cache.msec, 6);
    l->put(' ');
    if (Config.log_fqdn) {
        const char *client = accessLogClientName(al, 1);
        l->text(client, strnlen(client, 63));  // a name cut as in the common line
    } else {
        l->fill<INET_ADDRSTRLEN>([al](char *out) { return dottedQuadInto(al->cache.caddr, out); });
    }
    l->put(' ');
    logLinePadded(l, log_tag_padded[code]);
    l->put('/');
    l->number(al->http.code, 3, true);
    l->put(' ');
    l->number(static_cast<long long>(static_cast<unsigned long>(al->cache.size)), 0);
    l->put(' ');
    l->text(al->private_method_str);
    l->put(' ');
    l->text(url ? url : al->url, url_len);
    l->put(' ');
    if (user)
        l->text(user);
    else
        l->put('-');
    l->put(' ');
    if (al->hier.ping.timedout)
        l->text("TIMEOUT_", 8);
    logLinePadded(l, hier_padded[hier]);
    l->put('/');
    if (al->hier.host[0])
        l->text(al->hier.host);
    else
        l->put('-');
    l->put(' ');
    l->text(al->http.content_type);
    xfree(user);
    xfree(url);
}

static int accessLogCommonLine(const AccessLogRecord *al, char *buf, size_t bufsz)
{
    char *ident = logQuoteUserName(al->cache.rfc931);
    char *user = logQuoteUserName(al->cache.authuser);
    size_t url_len;
    char *url = logQuoteUrl(al->url, &url_len);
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

static LogLine access_line;

// The line as its log keeps it: the text less one byte of the limit, room
// for the line end.
static size_t accessLogLineKept(const LogLine *l)
{
    return l->n < LogLine::max - 1 ? l->n : LogLine::max - 1;
}

int accessLogFormatLine(const AccessLogRecord *al, char *buf, size_t bufsz)
{
    AccessLogRecord copy = *al;
    accessLogNormalise(&copy);
    if (Config.emulate_httpd_log)
        return accessLogCommonLine(&copy, buf, bufsz);
    if (bufsz == 0)
        return 0;
    LogLine &line = access_line;
    line.clear();
    accessLogNativeLine(&copy, &line);
    size_t n = accessLogLineKept(&line);
    if (n > bufsz - 1)
        n = bufsz - 1;
    memcpy(buf, line.buf, n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

void accessLogWrite(AccessLogRecord *al)
{
    if (LogfileStatus != LOG_ENABLE || logfile == nullptr)
        return;
    accessLogNormalise(al);
    LogLine &line = access_line;
    line.clear();
    if (Config.emulate_httpd_log) {
        const int n = accessLogCommonLine(al, line.buf, LogLine::max);
        if (n < 0)
            return;
        line.n = static_cast<size_t>(n);
    } else {
        accessLogNativeLine(al, &line);
    }
    line.n = accessLogLineKept(&line);
    if (Config.log_mime_hdrs) {
        logfileAppend(logfile, line.buf, static_cast<int>(line.n));
        char *ereq = logQuoteMimeHeaders(al->headers.request);
        char *erep = logQuoteMimeHeaders(al->headers.reply);
        logfileFormat(logfile, " [%s] [%s]\n", ereq, erep);
        xfree(ereq);
        xfree(erep);
    } else {
        line.put('\n');
        logfileAppend(logfile, line.buf, static_cast<int>(line.n));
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
