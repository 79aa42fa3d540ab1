// Status lines and the reason phrases. Debug section 57.
#include "http/HttpStatusLine.h"

#include "core/Packer.h"
#include "core/debug.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Status lines are set locally or parsed from reply bytes, and packed back into text for sending.
// Parsing yields only the version and the status; the phrase in the line is not read. When no
// reason was set, packing takes the phrase from the table here, looked up by status. Numbers in
// the version and the status go through one bounded reader, which works on a byte range and needs
// no terminating NUL.
struct HttpStatusReason {
    int status;
    const char *text;
};

// Searched from the top by status, so order does not affect the result; a status without a row
// packs as "Unknown".
static const HttpStatusReason StatusReasons[] = {
    {HTTP_STATUS_NONE, "Init"},
    {HTTP_CONTINUE, "Continue"},
    {HTTP_SWITCHING_PROTOCOLS, "Switching Protocols"},
    {HTTP_OK, "OK"},
    {HTTP_CREATED, "Created"},
    {HTTP_ACCEPTED, "Accepted"},
    {HTTP_NON_AUTHORITATIVE_INFORMATION, "Non-Authoritative Information"},
    {HTTP_NO_CONTENT, "No Content"},
    {HTTP_RESET_CONTENT, "Reset Content"},
    {HTTP_PARTIAL_CONTENT, "Partial Content"},
    {HTTP_MULTIPLE_CHOICES, "Multiple Choices"},
    {HTTP_MOVED_PERMANENTLY, "Moved Permanently"},
    {HTTP_MOVED_TEMPORARILY, "Moved Temporarily"},
    {HTTP_SEE_OTHER, "See Other"},
    {HTTP_NOT_MODIFIED, "Not Modified"},
    {HTTP_USE_PROXY, "Use Proxy"},
    {HTTP_TEMPORARY_REDIRECT, "Temporary Redirect"},
    {HTTP_BAD_REQUEST, "Bad Request"},
    {HTTP_UNAUTHORIZED, "Unauthorized"},
    {HTTP_PAYMENT_REQUIRED, "Payment Required"},
    {HTTP_FORBIDDEN, "Forbidden"},
    {HTTP_NOT_FOUND, "Not Found"},
    {HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed"},
    {HTTP_NOT_ACCEPTABLE, "Not Acceptable"},
    {HTTP_PROXY_AUTHENTICATION_REQUIRED, "Proxy Authentication Required"},
    {HTTP_REQUEST_TIMEOUT, "Request Time-out"},
    {HTTP_CONFLICT, "Conflict"},
    {HTTP_GONE, "Gone"},
    {HTTP_LENGTH_REQUIRED, "Length Required"},
    {HTTP_PRECONDITION_FAILED, "Precondition Failed"},
    {HTTP_REQUEST_ENTITY_TOO_LARGE, "Request Entity Too Large"},
    {HTTP_REQUEST_URI_TOO_LARGE, "Request-URI Too Large"},
    {HTTP_UNSUPPORTED_MEDIA_TYPE, "Unsupported Media Type"},
    {HTTP_INTERNAL_SERVER_ERROR, "Internal Server Error"},
    {HTTP_NOT_IMPLEMENTED, "Not Implemented"},
    {HTTP_BAD_GATEWAY, "Bad Gateway"},
    {HTTP_SERVICE_UNAVAILABLE, "Service Unavailable"},
    {HTTP_GATEWAY_TIMEOUT, "Gateway Time-out"},
    {HTTP_HTTP_VERSION_NOT_SUPPORTED, "HTTP Version not supported"},
};

// Version 0.0 marks a line that was never parsed: httpReplyBodyLength answers -1 while the major
// version is below 1.
void httpStatusLineInit(HttpStatusLine *sline)
{
    http_version_t v = {0, 0};
    httpStatusLineSet(sline, v, HTTP_STATUS_NONE, nullptr);
}

// Differs from the initial state in its status: a cleaned line that is used without being set
// again reads as a server error.
void httpStatusLineClean(HttpStatusLine *sline)
{
    http_version_t v = {0, 0};
    httpStatusLineSet(sline, v, HTTP_INTERNAL_SERVER_ERROR, nullptr);
}

// Keeps the reason pointer without copying the text, so the text must outlive the status line.
// NULL leaves the phrase to the table.
void httpStatusLineSet(HttpStatusLine *sline, http_version_t version, int status, const char *reason)
{
    velko_assert(sline);
    sline->version = version;
    sline->status = status;
    sline->reason = reason;
}

// Reads a decimal number (optional sign) from [*p, end); 0 when there are no
// digits or the value does not fit an int.
static int httpStatusLineNumber(const char **p, const char *end, int *out)
{
    const char *s = *p;
    int negative = 0;
    if (s < end && (*s == '-' || *s == '+'))
        negative = *s++ == '-';
    long long v = 0;
    const char *digits = s;
    for (; s < end && isdigit((unsigned char)*s); s++) {
        v = v * 10 + (*s - '0');
        // Checked after each digit, so v is at most INT_MAX before the next multiplication and
        // cannot overflow a long long. On this and the other failure neither *p nor *out changes.
        if (v > INT_MAX)
            return 0;
    }
    if (s == digits)
        return 0;
    *out = (int)(negative ? -v : v);
    *p = s;
    return 1;
}

int httpStatusLineParse(HttpStatusLine *sline, const char *start, const char *end)
{
    velko_assert(sline && start && end);
    sline->status = HTTP_INVALID_HEADER; // until the line proves good
    size_t len = (size_t)(end - start);
    // Six bytes are the least that can hold "HTTP/" and one digit, which also makes start[5]
    // readable.
    if (len < 6 || strncasecmp(start, "HTTP/", 5) || !isdigit((unsigned char)start[5]))
        return 0;
    const char *p = start + 5;
    int major = 0;
    int minor = 0;
    int numbers = httpStatusLineNumber(&p, end, &major);
    if (numbers && p < end && *p == '.') {
        p++;
        numbers += httpStatusLineNumber(&p, end, &minor);
    }
    // A malformed version is logged but not refused: "HTTP/1 200 OK" gives one number, is kept as
    // 1.0 and still yields status 200.
    if (numbers != 2)
        debug(57, 7)("httpStatusLineParse: Invalid HTTP identifier.\n");
    sline->version.major = major;
    sline->version.minor = minor;
    // The search runs from the start of the line, not from where the version ended, so stray bytes
    // after the version are skipped with it.
    const char *blank = (const char *)memchr(start, ' ', len);
    if (!blank)
        return 0;
    p = blank + 1;
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    int status = 0;
    const char *digits = p;
    if (!httpStatusLineNumber(&p, end, &status)) {
        // a number too large for the status is refused; no number reads as 0
        if (digits < end && (isdigit((unsigned char)*digits) || ((*digits == '-' || *digits == '+') && digits + 1 < end && isdigit((unsigned char)digits[1]))))
            return 0;
        // "HTTP/1.1 OK" ends here and counts as parsed, with status 0.
        status = 0;
    }
    sline->status = status;
    return 1;
}

const char *httpStatusReasonText(int status)
{
    for (const HttpStatusReason &r : StatusReasons)
        if (r.status == status)
            return r.text;
    debug(57, 3)("Unknown HTTP status code: %d\n", status);
    return "Unknown";
}

const char *httpStatusLineReason(const HttpStatusLine *sline)
{
    velko_assert(sline);
    // A reason set by the caller wins over the table, even for a status the table knows.
    return sline->reason ? sline->reason : httpStatusReasonText(sline->status);
}

void httpStatusLinePackTo(const HttpStatusLine *sline, Packer *p)
{
    velko_assert(sline && p);
    debug(57, 9)("packing sline %p using %p:\n", (const void *)sline, (void *)p);
    const char *reason = httpStatusLineReason(sline);
    const int major = sline->version.major;
    const int minor = sline->version.minor;
    const int status = sline->status;
    const size_t rlen = strlen(reason);
    // "HTTP/%d.%d %3d %s\r\n" by hand for the usual line: one per reply
    if (major >= 0 && major <= 9 && minor >= 0 && minor <= 9 && status >= 100 && status <= 999 && rlen < 200) {
        // The longest line taken here is 199 + 15 = 214 bytes, which fits. Raising the limit on
        // rlen means raising this size too.
        char line[220];
        memcpy(line, "HTTP/", 5);
        line[5] = static_cast<char>('0' + major);
        line[6] = '.';
        line[7] = static_cast<char>('0' + minor);
        line[8] = ' ';
        // Status 404 gives 404 / 100 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4.
        line[9] = static_cast<char>('0' + status / 100);
        line[10] = static_cast<char>('0' + status / 10 % 10);
        line[11] = static_cast<char>('0' + status % 10);
        line[12] = ' ';
        // 13 is the length of a prefix such as "HTTP/1.1 404 "; the fixed digit counts tested
        // above keep it constant.
        memcpy(line + 13, reason, rlen);
        memcpy(line + 13 + rlen, "\r\n", 2);
        // 15 is that prefix plus CRLF, so "OK" makes 17 bytes. The length is passed along because
        // the buffer has no terminating NUL.
        packerWrite(p, line, static_cast<int>(rlen + 15));
        return;
    }
    // Takes whatever falls outside those bounds, such as status 0, which is padded to three
    // columns, or a very long reason. Both branches must keep the same layout.
    packerFormat(p, "HTTP/%d.%d %3d %s\r\n", major, minor, status, reason);
}
