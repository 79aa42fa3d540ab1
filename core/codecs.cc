/*
 * Turns binary data, dates, URLs, HTML text and IPv4 addresses into text forms and partly back.
 * The Base64 encoder and static decoder share a table filled on first use, while the date parsers
 * share small field readers that end in one range check and one UTC calculation. A date is tried
 * against a strict fixed layout, then the form with a comma, then the asctime form. Many results
 * live in static or reused buffers, so a caller copies what it wants to keep past the next call
 * that uses the same buffer.
 */
#include "core/codecs.h"
#include "core/util.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>

#define BASE64_BUF_SZ 8192
// The encoder starts a group only while out is at most this. Since out grows by 4, the last group
// starts at 8184 and ends at 8188, which leaves room for the NUL; input past 2047 groups (6141
// bytes) is cut off.
#define BASE64_ENCODE_STOP 8186
#define DATE_BUF_SZ 128

// Years the date parser accepts, counted from 1900: 1970 .. 9999.
#define DATE_YEAR_MIN 70
#define DATE_YEAR_MAX (9999 - 1900)

static const char base64_code[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static const char *const month_names[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// In this order; a blank ends the list.
static const char url_unsafe_chars[] = "<>\"#{}|\\^~[]`' ";
static const char url_reserved_chars[] = ";/?:@=&";

// The modes differ only in "%" and the reserved characters: the first passes both through, the
// second escapes "%", the third escapes both.
enum {
    URL_ESCAPE_LEAVE_PERCENT = -1,
    URL_ESCAPE_UNSAFE = 0,
    URL_ESCAPE_ALL = 1
};

// Holds 0 to 63 for alphabet bytes, 0 for "=" and -1 for all others, once base64_initialized is
// set.
static int base64_value[256];
static bool base64_initialized = false;

// One buffer serves all three urlEscape calls, so a result of one is overwritten by the next call
// of another.
static char *url_escape_buf = nullptr;
static size_t url_escape_bufsize = 0;
static char *html_escape_buf = nullptr;
static size_t html_escape_bufsize = 0;

static void base64Init(void);
static int base64AllocValue(unsigned char c);
static int dateTwoDigits(const char *s);
static int dateMonthOf(const char *s);
static int dateCheckRange(const struct tm *tm);
static long dateZoneOffset(const char *z);
static time_t dateParseCommaForm(const char *s);
static time_t dateParseAsctime(const char *s);
static int dateLeadingNumber(const char *word);
static char *urlEscapeMode(const char *text, int mode);
static char *reuseBuffer(char **buf, size_t *size, size_t need);

/* ---------------------------------------------------------------- Base64 */

static void base64Init(void)
{
    for (int i = 0; i < 256; i++)
        base64_value[i] = -1;
    for (int i = 0; i < 64; i++)
        base64_value[(unsigned char)base64_code[i]] = i;
    // Padding counts as zero bits so that a padded group still fills up: "TQ==" decodes to "M" and
    // two zero bytes, which reads as "M" in a C string.
    base64_value[(unsigned char)'='] = 0;
    base64_initialized = true;
}

const char *base64Encode(const char *text)
{
    if (!text)
        return nullptr;
    return base64EncodeBytes(text, (int)strlen(text));
}

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit digits. The length
// is explicit, so data may contain zero bytes.
const char *base64EncodeBytes(const char *data, int length)
{
    static char result[BASE64_BUF_SZ];
    if (!data)
        return nullptr;
    if (!base64_initialized)
        base64Init();
    const unsigned char *in = (const unsigned char *)data;
    int out = 0;
    int i = 0;
    while (i < length && out <= BASE64_ENCODE_STOP) {
        int left = length - i;
        unsigned int bits = (unsigned int)in[i] << 16;
        if (left > 1)
            bits |= (unsigned int)in[i + 1] << 8;
        if (left > 2)
            bits |= in[i + 2];
        result[out++] = base64_code[(bits >> 18) & 0x3f];
        result[out++] = base64_code[(bits >> 12) & 0x3f];
        // Missing input bytes are zero in bits and show as padding: the single byte "M" (0x4d)
        // gives 19 and 16, so "TQ==".
        result[out++] = left > 1 ? base64_code[(bits >> 6) & 0x3f] : '=';
        result[out++] = left > 2 ? base64_code[bits & 0x3f] : '=';
        i += 3;
    }
    result[out] = '\0';
    return result;
}

const char *base64Decode(const char *text)
{
    static char result[BASE64_BUF_SZ];
    if (!text)
        return nullptr;
    if (!base64_initialized)
        base64Init();
    unsigned int bits = 0;
    int collected = 0;
    int out = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        // A group adds three bytes, so the last one can start at 8187 and end at 8190, with the
        // NUL still inside the buffer. Longer input is cut there.
        if (out + 4 >= BASE64_BUF_SZ)
            break;
        int v = base64_value[*p];
        if (v < 0)
            continue;
        bits = (bits << 6) | (unsigned int)v;
        // Bytes come out only for a complete group of four, so trailing digits without their
        // padding are dropped.
        if (++collected == 4) {
            result[out++] = (char)((bits >> 16) & 0xff);
            result[out++] = (char)((bits >> 8) & 0xff);
            result[out++] = (char)(bits & 0xff);
            bits = 0;
            collected = 0;
        }
    }
    result[out] = '\0';
    return result;
}

// Gives 64 for anything that ends the run of digits, "=" and the NUL included; base64DecodeAlloc
// relies on that to stop its count.
static int base64AllocValue(unsigned char c)
{
    const char *p = c ? strchr(base64_code, c) : nullptr;
    return p ? (int)(p - base64_code) : 64;
}

char *base64DecodeAlloc(const char *text)
{
    if (!text)
        return nullptr;
    while (*text == ' ' || *text == '\t')
        text++;
    size_t n = 0;
    while (base64AllocValue((unsigned char)text[n]) < 64)
        n++;
    // Whole groups are written even when the last is partial, so the size is rounded up: 6 digits
    // need 2 groups, 6 bytes and the NUL.
    char *result = (char *)xmalloc((n + 3) / 4 * 3 + 1);
    size_t out = 0;
    for (size_t i = 0; i < n; i += 4) {
        unsigned int bits = 0;
        for (size_t k = 0; k < 4; k++) {
            unsigned int v = i + k < n ? (unsigned int)base64AllocValue((unsigned char)text[i + k]) : 0;
            bits = (bits << 6) | v;
        }
        result[out++] = (char)((bits >> 16) & 0xff);
        result[out++] = (char)((bits >> 8) & 0xff);
        result[out++] = (char)(bits & 0xff);
    }
    // Counts only the bytes the digits really carry: "TWFuTQ==" has 6 digits, so 3 + 1 = 4 bytes,
    // "ManM". A single digit left over holds just 6 bits and adds nothing.
    size_t length = 3 * (n / 4);
    if (n % 4 == 2)
        length += 1;
    else if (n % 4 == 3)
        length += 2;
    result[length] = '\0';
    return result;
}

/* ----------------------------------------------------------------- Dates */

const char *rfc1123DateString(time_t t)
{
    static char buf[DATE_BUF_SZ];
    struct tm tm;
    if (!gmtime_r(&t, &tm)) {
        buf[0] = '\0';
        return buf;
    }
    snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT",
             day_names[tm.tm_wday], tm.tm_mday, month_names[tm.tm_mon], tm.tm_year + 1900,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Two-character field; a leading non-digit leaves the second digit alone.
static int dateTwoDigits(const char *s)
{
    if (isdigit((unsigned char)s[0])) {
        int v = s[0] - '0';
        if (isdigit((unsigned char)s[1]))
            v = v * 10 + (s[1] - '0');
        return v;
    }
    // Reached for a blank-padded field: " 6" gives 6. With no digit in either place the result is
    // -1, which dateCheckRange refuses.
    if (isdigit((unsigned char)s[1]))
        return s[1] - '0';
    return -1;
}

// Unknown month names count as January. The first letter is read in
// upper case and the other two in lower case; every stored reply has
// dates, so the three bytes are compared as one number.
static int dateMonthOf(const char *s)
{
    auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32u : c; };
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32u : c; };
    // Built with shifts, so the key is the same on any byte order: "FEB" becomes "Feb", 0x626546.
    // All three bytes are read, so callers make sure they exist.
    const unsigned key = upper((unsigned char)s[0]) | lower((unsigned char)s[1]) << 8 | lower((unsigned char)s[2]) << 16;
    constexpr auto name = [](const char (&m)[4]) { return (unsigned)m[0] | (unsigned)m[1] << 8 | (unsigned)m[2] << 16; };
    switch (key) {
    case name("Feb"): return 1;
    case name("Mar"): return 2;
    case name("Apr"): return 3;
    case name("May"): return 4;
    case name("Jun"): return 5;
    case name("Jul"): return 6;
    case name("Aug"): return 7;
    case name("Sep"): return 8;
    case name("Oct"): return 9;
    case name("Nov"): return 10;
    case name("Dec"): return 11;
    default: return 0;  // "Jan" and every unknown name
    }
}

// Fields a reader could not parse arrive as -1 and fail here. A day of 31 passes in every month,
// and second 60 is refused.
static int dateCheckRange(const struct tm *tm)
{
    if (tm->tm_sec < 0 || tm->tm_sec > 59)
        return 0;
    if (tm->tm_min < 0 || tm->tm_min > 59)
        return 0;
    if (tm->tm_hour < 0 || tm->tm_hour > 23)
        return 0;
    if (tm->tm_mday < 1 || tm->tm_mday > 31)
        return 0;
    if (tm->tm_mon < 0 || tm->tm_mon > 11)
        return 0;
    if (tm->tm_year < DATE_YEAR_MIN || tm->tm_year > DATE_YEAR_MAX)
        return 0;
    return 1;
}

// The text after the comma with blanks skipped, moved back one for a
// one-digit day so the fixed offsets hold; null without a comma.
static const char *dateAfterComma(const char *s)
{
    const char *p = strchr(s, ',');
    if (!p)
        return nullptr;
    p++;
    while (*p == ' ')
        p++;
    // "6 Nov" steps back onto the blank or comma before it, so the month is again at offset 3 and
    // dateTwoDigits still reads 6.
    if (isdigit((unsigned char)p[0]) && p[1] && !isdigit((unsigned char)p[1]))
        p--;
    return p;
}

// Seconds since the epoch of UTC fields, counted as timegm counts them (a
// day past the month's end runs into the next month); every stored reply
// has dates, and the library's conversion costs more than parsing them.
static time_t dateUtcSeconds(const struct tm *tm)
{
    long long y = tm->tm_year + 1900LL;
    const int m = tm->tm_mon + 1;
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // Day within the March-based year: the fraction gives 0 for March, 31 for April, 61 for May,
    // and so on.
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + tm->tm_mday - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the days in 400 years, and 719468 moves day zero to 1 January 1970. For 6 Nov
    // 1994: era 4, yoe 394, doy 250, doe 144155, so 584388 + 144155 - 719468 = 9075 days; 08:49:37
    // then makes it 784111777 seconds.
    const long long days = era * 146097 + doe - 719468;
    return static_cast<time_t>(days * 86400 + tm->tm_hour * 3600LL + tm->tm_min * 60LL + tm->tm_sec);
}

static time_t dateFinish(struct tm *tm)
{
    if (!dateCheckRange(tm))
        return -1;
    // The fields are UTC; convert without consulting the local zone.
    return dateUtcSeconds(tm);
}

// A zone written as "+hhmm" or "-hhmm" after the time: its offset east of
// UTC in seconds; any other zone text (or none) counts as GMT.
static long dateZoneOffset(const char *z)
{
    while (*z == ' ')
        z++;
    if (*z != '+' && *z != '-')
        return 0;
    for (int i = 1; i <= 4; i++)
        if (!isdigit((unsigned char)z[i]))
            return 0;
    // "-0800" is 480 minutes and gives -28800. The caller subtracts the offset, so a western zone
    // moves the UTC time later.
    const long minutes = ((z[1] - '0') * 10 + (z[2] - '0')) * 60 + (z[3] - '0') * 10 + (z[4] - '0');
    return (*z == '-' ? -60 : 60) * minutes;
}

// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT" and
// their mixes ("06-Nov-1994", "06 Nov 94"): the year is read with the
// digits it is written with, and the separators must sit where the forms
// put them, so a "-" in a zone never turns a four-digit year into two.
static time_t dateParseCommaForm(const char *s)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    const char *p = dateAfterComma(s);
    // The shortest accepted form, "06-Nov-94 08:49:37", has 18 characters; this check makes the
    // fixed offsets below readable.
    if (!p || strlen(p) < 18)
        return -1;
    const char sep = p[2];
    if ((sep != ' ' && sep != '-') || p[6] != sep)
        return -1;
    tm.tm_mday = dateTwoDigits(p);
    tm.tm_mon = dateMonthOf(p + 3);
    int digits = 0, year = 0;
    while (digits < 4 && isdigit((unsigned char)p[7 + digits])) {
        year = year * 10 + (p[7 + digits] - '0');
        digits++;
    }
    if ((digits != 2 && digits != 4) || p[7 + digits] != ' ')
        return -1;
    // Two-digit years fall in 1970 to 2069: 94 is 1994, 69 is 2069.
    if (digits == 2)
        year += year < 70 ? 2000 : 1900;
    tm.tm_year = year - 1900;
    // Skips day, month, separators, year and the blank: 10 characters with a two-digit year, 12
    // with four. The length is checked again because a longer year moves the time along.
    const char *t = p + 8 + digits;
    if (strlen(t) < 8 || t[2] != ':' || t[5] != ':')
        return -1;
    tm.tm_hour = dateTwoDigits(t);
    tm.tm_min = dateTwoDigits(t + 3);
    tm.tm_sec = dateTwoDigits(t + 6);
    if (t[8] != '\0' && t[8] != ' ')
        return -1;
    time_t when = dateFinish(&tm);
    if (when == -1)
        return -1;
    // Applied after the range check, so a date early in 1970 with an eastern zone can drop below
    // zero; that too is reported as -1.
    when -= dateZoneOffset(t + 8);
    return when < 0 ? -1 : when;
}

// Leading decimal digits of a word, -1 when it has none.
static int dateLeadingNumber(const char *word)
{
    while (word && (*word == ' ' || *word == '\t'))
        word++;
    if (!word || !isdigit((unsigned char)*word))
        return -1;
    int v = 0;
    for (; isdigit((unsigned char)*word); word++) {
        // Tested before multiplying, so v stays near a million at most and cannot overflow.
        if (v > 100000)
            return -1;
        v = v * 10 + (*word - '0');
    }
    return v;
}

// "Sun Nov  6 08:49:37 1994"
static time_t dateParseAsctime(const char *s)
{
    static const char white[] = " \t\r\n";
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    char buf[DATE_BUF_SZ];
    while (*s == ' ')
        s++;
    // strtok_r writes into its text, so it works on a copy; text beyond 127 characters is cut.
    snprintf(buf, sizeof(buf), "%s", s);
    char *save = nullptr;
    char *word = strtok_r(buf, white, &save); // weekday
    if (!word)
        return -1;
    // dateMonthOf reads three bytes, so a shorter word must stop here.
    if (!(word = strtok_r(nullptr, white, &save)) || strlen(word) < 3)
        return -1;
    tm.tm_mon = dateMonthOf(word);
    if (!(word = strtok_r(nullptr, white, &save)))
        return -1;
    tm.tm_mday = dateLeadingNumber(word);
    // The delimiter changes with the field: blanks end the day, ":" ends hour and minute, and
    // blanks end the second. An extra blank before the hour is skipped by dateLeadingNumber.
    if (!(word = strtok_r(nullptr, ":", &save)))
        return -1;
    tm.tm_hour = dateLeadingNumber(word);
    if (!(word = strtok_r(nullptr, ":", &save)))
        return -1;
    tm.tm_min = dateLeadingNumber(word);
    if (!(word = strtok_r(nullptr, white, &save)))
        return -1;
    tm.tm_sec = dateLeadingNumber(word);
    if (!(word = strtok_r(nullptr, white, &save)))
        return -1;
    int year = dateLeadingNumber(word);
    if (year < 0)
        return -1;
    tm.tm_year = year - 1900;
    return dateFinish(&tm);
}

// "Sun, 06 Nov 1994 08:49:37 GMT" to the byte, as nearly every server
// writes its dates: read at fixed offsets, with the general parse's result.
// False for any other text, which then takes the general way.
static bool dateParseFixed(const char *s, time_t *when)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // in byte order, so nothing past the text's end is read
    for (int i = 0; i < 3; i++)
        if (!s[i] || s[i] == ',')
            return false;
    // The tests run left to right and stop at the first mismatch, so a short text fails at its NUL
    // before later bytes are read. With the digits proven, dateTwoDigits cannot give -1 below.
    if (s[3] != ',' || s[4] != ' ' || !digit(s[5]) || !digit(s[6]) || s[7] != ' ' || !s[8] || !s[9] ||
        !s[10] || s[11] != ' ' || !digit(s[12]) || !digit(s[13]) || !digit(s[14]) || !digit(s[15]) ||
        s[16] != ' ' || !digit(s[17]) || !digit(s[18]) || s[19] != ':' || !digit(s[20]) || !digit(s[21]) ||
        s[22] != ':' || !digit(s[23]) || !digit(s[24]) || s[25] != ' ' || s[26] != 'G' || s[27] != 'M' ||
        s[28] != 'T' || s[29])
        return false;
    struct tm tm;
    tm.tm_mday = dateTwoDigits(s + 5);
    tm.tm_mon = dateMonthOf(s + 8);
    tm.tm_year = dateTwoDigits(s + 12) * 100 + dateTwoDigits(s + 14) - 1900;
    tm.tm_hour = dateTwoDigits(s + 17);
    tm.tm_min = dateTwoDigits(s + 20);
    tm.tm_sec = dateTwoDigits(s + 23);
    const time_t t = dateFinish(&tm);
    *when = t < 0 ? -1 : t;
    // True even when a field is out of range and *when is -1: the general parse would refuse such
    // text as well, because its second word, the day, is too short for an asctime month.
    return true;
}

time_t rfc1123DateParseGeneral(const char *text)
{
    if (!text)
        return -1;
    time_t t = dateParseCommaForm(text);
    if (t == -1)
        t = dateParseAsctime(text);
    return t;
}

time_t rfc1123DateParse(const char *text)
{
    time_t t;
    if (text && dateParseFixed(text, &t))
        return t;
    return rfc1123DateParseGeneral(text);
}

const char *logTimeString(time_t t)
{
    static char buf[DATE_BUF_SZ];
    struct tm gmt;
    struct tm lt;
    if (!gmtime_r(&t, &gmt) || !localtime_r(&t, &lt)) {
        buf[0] = '\0';
        return buf;
    }
    // The two dates differ by at most one day, so a larger gap means a new year lies between. UTC
    // 31 Dec 20:00 and local 1 Jan 01:30 give a negative gap, turned into 1: 1440 - 1140 + 30 =
    // 330, printed +0530.
    int days = lt.tm_yday - gmt.tm_yday;
    if (days > 1)
        days = -1;
    else if (days < -1)
        days = 1;
    int offset = days * 1440 + (lt.tm_hour - gmt.tm_hour) * 60 + (lt.tm_min - gmt.tm_min);
    // Sign first, so -0330 and -0030 print as such.
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    snprintf(buf, sizeof(buf), "%02d/%s/%04d:%02d:%02d:%02d %c%02d%02d",
             lt.tm_mday, month_names[lt.tm_mon], lt.tm_year + 1900,
             lt.tm_hour, lt.tm_min, lt.tm_sec, sign, (offset / 60) % 24, offset % 60);
    return buf;
}

time_t parseCompactTime(const char *text)
{
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t')
        text++;
    if (strnlen(text, 14) < 14)
        return 0;
    auto digits = [text](int from, int count) {
        int v = 0;
        for (int i = from; i < from + count; i++)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = digits(0, 4) - 1900;
    tm.tm_mon = digits(4, 2) - 1;
    tm.tm_mday = digits(6, 2);
    tm.tm_hour = digits(8, 2);
    tm.tm_min = digits(10, 2);
    tm.tm_sec = digits(12, 2);
    // The stamp is read as standard time, whatever daylight saving the zone has on that date.
    tm.tm_isdst = 0;
    return mktime(&tm);
}

/* -------------------------------------------------------------- Escaping */

static char *reuseBuffer(char **buf, size_t *size, size_t need)
{
    // The block only grows. Growing frees the old one without copying, so earlier results from
    // this buffer become invalid.
    if (*size < need) {
        xfree(*buf);
        *buf = (char *)xmalloc(need);
        *size = need;
    }
    return *buf;
}

static char *urlEscapeMode(const char *text, int mode)
{
    if (!text)
        return nullptr;
    size_t len = strlen(text);
    // Worst case is every byte becoming "%xx". The text must not itself lie in this buffer, since
    // it is read while the result is written.
    char *out = reuseBuffer(&url_escape_buf, &url_escape_bufsize, 3 * len + 1);
    char *q = out;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        unsigned char c = *p;
        bool escape = c < 32 || c >= 127 || strchr(url_unsafe_chars, c) != nullptr ||
                      (c == '%' && mode != URL_ESCAPE_LEAVE_PERCENT) ||
                      (mode == URL_ESCAPE_ALL && strchr(url_reserved_chars, c) != nullptr);
        if (escape) {
            // Writes three characters and a NUL; the next character, or the final NUL, overwrites
            // that NUL.
            snprintf(q, 4, "%%%02x", c);
            q += 3;
        } else {
            *q++ = (char)c;
        }
    }
    *q = '\0';
    return out;
}

char *urlEscapeAll(const char *text)
{
    return urlEscapeMode(text, URL_ESCAPE_ALL);
}

char *urlEscapeUnsafe(const char *text)
{
    return urlEscapeMode(text, URL_ESCAPE_UNSAFE);
}

char *urlEscapeLeavePercent(const char *text)
{
    return urlEscapeMode(text, URL_ESCAPE_LEAVE_PERCENT);
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only "%" with two hex digits is decoded, so no escape reads past the end
// and "%00" cannot cut the text.
char *urlUnescape(char *text)
{
    if (!text)
        return nullptr;
    char *in = text;
    char *out = text;
    while (*in) {
        if (in[0] != '%') {
            *out++ = *in++;
            continue;
        }
        // Both signs are consumed together, so "%%41" becomes "%41" and is not decoded a second
        // time.
        if (in[1] == '%') {
            *out++ = '%';
            in += 2;
            continue;
        }
        int hi = in[1] ? hexValue(in[1]) : -1;
        int lo = hi >= 0 && in[2] ? hexValue(in[2]) : -1;
        if (hi < 0 || lo < 0) {
            *out++ = *in++;
            continue;
        }
        int byte = hi * 16 + lo;
        *out++ = byte ? (char)byte : '%';
        in += 3;
    }
    *out = '\0';
    return text;
}

char *htmlEscapeText(const char *text)
{
    if (!text)
        return nullptr;
    size_t len = strlen(text);
    // Six is the longest replacement for one byte, as in "&quot;" or "&#200;".
    char *out = reuseBuffer(&html_escape_buf, &html_escape_bufsize, 6 * len + 1);
    char *q = out;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        const char *entity = nullptr;
        switch (*p) {
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '&':
            entity = "&amp;";
            break;
        case '\'':
            entity = "&#39;";
            break;
        }
        if (entity) {
            size_t n = strlen(entity);
            memcpy(q, entity, n);
            q += n;
        } else if ((*p < 32 || *p > 126) && *p != '\t' && *p != '\n' && *p != '\r') {
            // The width of 3 makes every number form exactly six characters, which the step below
            // counts on.
            snprintf(q, 7, "&#%3d;", *p);
            q += 6;
        } else {
            *q++ = (char)*p;
        }
    }
    *q = '\0';
    return out;
}

/* ------------------------------------------------------------ Addresses */

size_t dottedQuadInto(struct in_addr addr, char *out)
{
    // s_addr is in network order, so its bytes lie in memory in the order they are printed.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr.s_addr);
    char *p = out;
    for (int i = 0; i < 4; i++) {
        if (i)
            *p++ = '.';
        if (b[i] >= 100)
            *p++ = static_cast<char>('0' + b[i] / 100);
        // The test is on the whole value, so 105 keeps its middle zero.
        if (b[i] >= 10)
            *p++ = static_cast<char>('0' + b[i] / 10 % 10);
        *p++ = static_cast<char>('0' + b[i] % 10);
    }
    return static_cast<size_t>(p - out);
}

const char *dottedQuadText(struct in_addr addr)
{
    static char dotted[INET_ADDRSTRLEN];
    dotted[dottedQuadInto(addr, dotted)] = '\0';
    return dotted;
}

// Exactly four parts of decimal digits, each 0 to 255: a scanned integer
// wraps, and "4294967423.0.0.1" must not be 127.0.0.1.
int dottedQuadAddr(const char *text, struct in_addr *addr)
{
    if (!text)
        return 0;
    uint32_t host = 0;
    const char *p = text;
    for (int part = 0; part < 4; part++) {
        if (part && *p++ != '.')
            return 0;
        int value = 0, digits = 0;
        // Stopping as soon as the value passes 255 keeps it from overflowing on long digit runs.
        // Leading zeros are accepted and read as decimal.
        for (; isdigit((unsigned char)*p); p++, digits++)
            if ((value = value * 10 + (*p - '0')) > 255)
                return 0;
        if (!digits || value > 255)
            return 0;
        host = host << 8 | (uint32_t)value;
    }
    if (*p)
        return 0;
    // Written only after the whole text has matched, so a refused text leaves the caller's address
    // as it was; a null addr just checks the text.
    if (addr)
        addr->s_addr = htonl(host);
    return 1;
}
