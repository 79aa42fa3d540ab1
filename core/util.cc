/*
 * Gives the rest of the program its basic helpers: heap wrappers that end the process instead of
 * returning null, bounded text copies, number formatting, password masking, quoted words, ratios,
 * time differences and object dumps to the log. The heap wrappers share heap_total, so a block
 * taken from them goes back through xfreeRaw or xfreeNullSafe, which lower it again. The masking
 * functions build new strings, while nextQuotedWord and lowercaseInPlace change the caller's text.
 * intToText and volumeToText return static storage that later calls overwrite, so a result to be
 * kept must be copied.
 */
#include "core/util.h"
#include "core/debug.h"
#include "core/tools.h"

#include "core/MemBuf.h"
#include "core/Packer.h"
#include "platform/os2port.h"
#include "platform/velko_build.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <string_view>
#include <strings.h>

std::atomic<long long> heap_total{0};

// Static, so that the message about a failed allocation needs no heap memory itself.
static char msgbuf[128];

// Does not return even when the hook does: exit(1) follows either way. The wrappers rely on this
// and use their pointer without a further test.
[[noreturn]] static void allocFailed(const char *hookmsg, const char *prefix)
{
    if (fatalHook)
        fatalHook(hookmsg);
    else
        perror(prefix);
    exit(1);
}

void *xmalloc(size_t size)
{
    // malloc(0) may return null, which would be taken below for a lack of memory; a request for
    // one byte avoids that.
    if (size < 1)
        size = 1;
    void *p = malloc(size);
    if (!p) {
        debug(1, 0)("xmalloc err allocating %d bytes, heapsize=%lli\n", (int)size, heap_total.load());
        snprintf(msgbuf, sizeof(msgbuf), "xmalloc: Unable to allocate %d bytes!\n", (int)size);
        allocFailed(msgbuf, "malloc");
    }
    heap_total += (long long)size;
    return p;
}

void *xcalloc(size_t count, size_t size)
{
    if (count < 1)
        count = 1;
    if (size < 1)
        size = 1;
    // calloc also returns null when count times size overflows, so such a request ends in
    // allocFailed.
    void *p = calloc(count, size);
    if (!p) {
        debug(1, 0)("xcalloc err allocating %d *%d bytes, heapsize=%lli\n", (int)count, (int)size, heap_total.load());
        snprintf(msgbuf, sizeof(msgbuf), "xcalloc: Unable to allocate %u blocks of %u bytes!\n", (unsigned)count, (unsigned)size);
        allocFailed(msgbuf, "xcalloc");
    }
    heap_total += (long long)malloc_usable_size(p);
    return p;
}

void *xrealloc(void *block, size_t size)
{
    if (size < 1)
        size = 1;
    // The old size must be read before realloc, which may release the block. A null block counts
    // as 0, so the call then acts as a plain allocation.
    size_t old = block ? malloc_usable_size(block) : 0;
    void *p = realloc(block, size);
    if (!p) {
        debug(1, 0)("xrealloc err reallocating pointer %p from %d to %d bytes, heapsize=%lli\n", block, (int)old, (int)size, heap_total.load());
        snprintf(msgbuf, sizeof(msgbuf), "xrealloc: Unable to reallocate %d bytes!\n", (int)size);
        allocFailed(msgbuf, "realloc");
    }
    heap_total += (long long)malloc_usable_size(p) - (long long)old;
    return p;
}

void xfreeNullSafe(void *block)
{
    if (block)
        xfreeRaw(block);
}

void xfreeRaw(void *block)
{
    // The size can only be asked while the block is still allocated, so this comes before free.
    heap_total -= (long long)malloc_usable_size(block);
    free(block);
}

char *xstrdup(const char *text)
{
    if (!text) {
        const char *m = "xstrdup: tried to dup a NULL pointer!\n";
        if (fatalHook)
            fatalHook(m);
        else
            fputs(m, stderr);
        exit(1);
    }
    size_t n = strlen(text) + 1;
    char *p = (char *)xmalloc(n);
    memcpy(p, text, n);
    return p;
}

// n is the size of the copy with its terminator, not a count of characters: "abcdef" with n = 4
// gives "abc". The text must be terminated even when it is longer than n, as strlen runs over all
// of it.
char *xstrdupN(const char *text, size_t n)
{
    velko_assert(text);
    velko_assert(n);
    size_t len = strlen(text) + 1;
    if (len > n)
        len = n;
    char *p = (char *)xmalloc(len);
    memcpy(p, text, len - 1);
    p[len - 1] = '\0';
    return p;
}

// out needs room for 21 bytes: the largest 64-bit value has 20 digits, and the terminator follows.
// The digits are built backwards from the end of a local buffer, then copied to the front of out.
// Returns the length without the terminator.
int decimalText(char *out, unsigned long long v)
{
    char digits[20];
    const char *start = decimalTextBefore(digits + sizeof(digits), v);
    const int len = static_cast<int>(digits + sizeof(digits) - start);
    memcpy(out, start, static_cast<size_t>(len));
    out[len] = '\0';
    return len;
}

// Joins text, sep and n within size bytes, terminator included, and returns the length written.
// The text has first claim on the room and the number is cut at its end: size 8 with "cache", '.'
// and 123 leaves 8 - 1 - 5 = 2 bytes for ".123", giving "cache.1" and 7.
size_t textAndNumber(char *out, size_t size, const char *text, char sep, long long n)
{
    if (size == 0)
        return 0;
    char tail[24];
    size_t tlen = 0;
    tail[tlen++] = sep;
    if (n < 0)
        tail[tlen++] = '-';
    // Negating in unsigned arithmetic also gives the right magnitude for the smallest long long,
    // where -n would overflow.
    tlen += (size_t)decimalText(tail + tlen, n < 0 ? 0ULL - (unsigned long long)n : (unsigned long long)n);
    size_t len = strlen(text);
    if (len > size - 1)
        len = size - 1;
    memcpy(out, text, len);
    if (tlen > size - 1 - len)
        tlen = size - 1 - len;
    memcpy(out + len, tail, tlen);
    out[len + tlen] = '\0';
    return len + tlen;
}

void boundedStrCopy(char *dst, const char *src, size_t n)
{
    if (!dst || n == 0)
        return;
    if (!src) {
        dst[0] = '\0';
        return;
    }
    // At most n - 1 bytes of src are looked at, so src need not be terminated within that range.
    // memmove lets the two buffers overlap.
    size_t len = strnlen(src, n - 1);
    memmove(dst, src, len);
    dst[len] = '\0';
}

static const char manager_scheme[] = "cache_object://";

// Offset of the next "cache_object://" at or after from (any case), or npos.
static size_t managerUrlFind(std::string_view text, size_t from)
{
    const size_t n = sizeof(manager_scheme) - 1;
    // The bound keeps the comparison inside the view, which need not be terminated. A from past
    // the last possible match gives npos.
    for (size_t i = from; i + n <= text.size(); i++) {
        if (strncasecmp(text.data() + i, manager_scheme, n) == 0)
            return i;
    }
    return std::string_view::npos;
}

int textHasManagerUrl(std::string_view text)
{
    return managerUrlFind(text, 0) != std::string_view::npos;
}

std::string maskManagerPasswords(std::string_view text)
{
    std::string out;
    size_t done = 0;
    for (size_t at = managerUrlFind(text, 0); at != std::string_view::npos; at = managerUrlFind(text, done)) {
        // the URL runs to a blank or a quote; its password follows the first
        // "@" after the path's "/"
        size_t end = at;
        while (end < text.size() && !isspace((unsigned char)text[end]) && text[end] != '"' && text[end] != '\'')
            end++;
        const size_t slash = text.find('/', at + sizeof(manager_scheme) - 1);
        const size_t sign = slash < end ? text.find('@', slash) : std::string_view::npos;
        // The search for "@" may have run past this URL into later text; a sign at or beyond end,
        // npos included, counts as none here and in the next test.
        out.append(text.substr(done, (sign < end ? sign + 1 : end) - done));
        if (sign < end && sign + 1 < end)
            out.append("***");
        done = end;
    }
    out.append(text.substr(done));
    return out;
}

int stringHasControlChars(const char *text)
{
    // every request's URL and host pass here: a look at all bytes without a
    // branch per byte (127-159 land on 0-32 as the byte less 127)
    const unsigned char *s = (const unsigned char *)text;
    const size_t n = strlen(text);
    unsigned found = 0;
    // The unsigned char cast makes one comparison cover the upper range: 127 gives 0 and 159 gives
    // 32, both found, while 160 gives 33 and 'A' (65) wraps to 194, both passed over.
    for (size_t i = 0; i < n; i++)
        found |= (unsigned)(s[i] < 32) | (unsigned)((unsigned char)(s[i] - 127) <= 32);
    return found != 0;
}

int stringHasWhitespaceChars(const char *text)
{
    return strpbrk(text, " \t\r\n") != nullptr;
}

int countLeadingSpaces(const char *text)
{
    if (!text)
        return 0;
    int n = 0;
    while (isspace((unsigned char)text[n]))
        n++;
    return n;
}

void lowercaseInPlace(char *text)
{
    for (; *text; text++)
        *text = (char)tolower((unsigned char)*text);
}

// The login of a URL ends where its path does; in free text also at a
// blank or a quote. A password may hold "?" or "#": they do not end it.
static bool urlLoginEnds(char c)
{
    return c == '/' || c == '"' || c == '\'' || isspace((unsigned char)c);
}

std::string maskUrlPasswords(std::string_view text)
{
    std::string out;
    size_t done = 0;
    for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", done)) {
        const size_t start = at + 3;
        size_t end = start;
        while (end < text.size() && !urlLoginEnds(text[end]))
            end++;
        // The last "@" ends the login and the first colon ends the user name, so a password
        // holding either character is masked whole: "u:a@b:c@h" becomes "u:***@h".
        const size_t sign = text.substr(start, end - start).rfind('@');
        const size_t colon = sign == std::string_view::npos ? sign : text.substr(start, sign).find(':');
        if (colon != std::string_view::npos && colon + 1 < sign) {
            out.append(text.substr(done, start + colon + 1 - done));
            out.append("***");
            // Copying resumes at the "@" itself, so the sign and the host come out with the next
            // piece.
            done = start + sign;
        } else {
            out.append(text.substr(done, end - done));
            done = end;
        }
    }
    out.append(text.substr(done));
    return out;
}

const char *nullSafeText(const char *text)
{
    return text ? text : "(NULL)";
}

const char *intToText(int value)
{
    static char buf[24];
    snprintf(buf, sizeof(buf), "%d", value);
    return buf;
}

// Splits text in place, like strtok: pass the text first, then null to go on from *cursor. Quotes
// are dropped and may start inside a word, and a backslash before a quote or backslash yields that
// character alone. From "a b"c d, quotes included, the first word is a bc and the cursor stands at
// d. An unclosed quote runs to the end of the text; null means no word is left.
char *nextQuotedWord(char *text, char **cursor)
{
    char *s = text ? text : *cursor;
    if (!s)
        return nullptr;
    while (*s && isspace((unsigned char)*s))
        s++;
    if (*s == '\0') {
        *cursor = s;
        return nullptr;
    }
    char *word = s;
    // The write position d is never ahead of the read position s, as each step writes no more than
    // it reads; this is what makes the rewrite in place possible.
    char *d = s;
    int quoted = 0;
    while (*s) {
        if (*s == '"') {
            quoted = !quoted;
            s++;
        } else if (*s == '\\' && (s[1] == '\\' || s[1] == '"')) {
            *d++ = s[1];
            s += 2;
        } else if (!quoted && isspace((unsigned char)*s)) {
            break;
        } else {
            *d++ = *s++;
        }
    }
    // Step past the character that ended the word, then terminate: the
    // terminator may overwrite it when the word was not shortened.
    char *next = *s ? s + 1 : s;
    *d = '\0';
    *cursor = next;
    return word;
}

// Appends a word in the quoting nextQuotedWord reads, so that blanks, quotes and backslashes
// survive: a "b is written as "a \"b". Line ends are written as \n and \r in two characters, which
// keeps the output on one line.
void memBufAppendQuotedWord(MemBuf *mb, const char *word)
{
    // any white space, a tab or line end included, would split the word
    int quote = strpbrk(word, " \t\n\r\v\f") != nullptr;
    if (quote)
        memBufAppend(mb, "\"", 1);
    const char *s = word;
    while (*s) {
        size_t run = strcspn(s, "\"\\\n\r");
        if (run)
            memBufAppend(mb, s, (int)run);
        s += run;
        switch (*s) {
        case '"':
            memBufAppend(mb, "\\\"", 2);
            break;
        case '\\':
            memBufAppend(mb, "\\\\", 2);
            break;
        case '\n':
            memBufAppend(mb, "\\n", 2);
            break;
        case '\r':
            memBufAppend(mb, "\\r", 2);
            break;
        default:
            continue;  // end of the word
        }
        s++;
    }
    if (quote)
        memBufAppend(mb, "\"", 1);
}

// A zero divisor gives -1, which callers can tell from a ratio of non-negative counts;
// percentDouble and percentRounded give 0 instead.
double safeDivide(double a, double b)
{
    return b != 0.0 ? a / b : -1.0;
}

double safePercent(double a, double b)
{
    return safeDivide(100.0 * a, b);
}

int safePercentRounded(double a, double b)
{
    // floor keeps the -1 of a zero divisor: -1 + 0.5 is -0.5, which floor takes to -1 but a plain
    // cast would turn into 0.
    return (int)floor(safePercent(a, b) + 0.5);
}

double percentDouble(double a, double b)
{
    return b != 0.0 ? 100.0 * a / b : 0.0;
}

int percentRounded(double a, double b)
{
    return b != 0.0 ? (int)(100.0 * a / b + 0.5) : 0;
}

// The time from t1 to t2, negative when t2 is earlier. The microsecond part may be negative by
// itself: from 1.9 s to 2.1 s it is 1 - 0.8 = 0.2.
double timevalDiffSeconds(const struct timeval *t1, const struct timeval *t2)
{
    return (double)(t2->tv_sec - t1->tv_sec) + (double)(t2->tv_usec - t1->tv_usec) / 1000000.0;
}

long long timevalDiffMicros(const struct timeval *t1, const struct timeval *t2)
{
    return (long long)(t2->tv_sec - t1->tv_sec) * 1000000LL + (t2->tv_usec - t1->tv_usec);
}

long long timevalDiffMillis(const struct timeval *t1, const struct timeval *t2)
{
    // The microsecond part is cut to whole milliseconds toward zero before it is added: from 1.9 s
    // to 2.1 s this gives 1000 - 800 = 200.
    return (long long)(t2->tv_sec - t1->tv_sec) * 1000LL + (t2->tv_usec - t1->tv_usec) / 1000;
}

// n is the number of samples with value included. Capping it at window gives a new sample a weight
// of at least 1/window: current 100, value 200 and n = 4 give (200 + 300) / 4 = 125.
int intRunningAverage(int current, int value, int n, int window)
{
    if (n > window)
        n = window;
    // No sample yet: nothing to average with.
    if (n < 1)
        return value;
    return (value + current * (n - 1)) / n;
}

void kbCounterAdd(kb_t *counter, size_t bytes)
{
    counter->bytes += bytes;
    // Whole kilobytes are carried over and the remainder stays below 1024: 1000 bytes held plus
    // 100 added is 1100, so kb grows by 1 and 76 bytes remain.
    counter->kb += counter->bytes >> 10;
    counter->bytes &= 0x3FF;
}

const char *volumeToText(double value)
{
    // Five buffers used in turn let one print call hold up to five results; the sixth call
    // overwrites the first. Units are decimal, so 1.5e9 reads "1.50 GB".
    static char bufs[5][32];
    static int next = 0;
    char *buf = bufs[next];
    next = (next + 1) % 5;
    if (value < 1e9)
        snprintf(buf, 32, "%.2f MB", value / 1e6);
    else if (value < 1e12)
        snprintf(buf, 32, "%.2f GB", value / 1e9);
    else
        snprintf(buf, 32, "%.2f TB", value / 1e12);
    return buf;
}

int isPowerOfTen(long long value)
{
    // Zero and negative values have no logarithm and are turned away first; 1 counts as a power,
    // its logarithm being 0.
    if (value < 1)
        return 0;
    double l = log10((double)value);
    return l == floor(l);
}

void usageSnapshot(velko_rusage *usage)
{
    // The platform has no resource-usage query.
    memset(usage, 0, sizeof(*usage));
}

double usageCpuSeconds(const velko_rusage *usage)
{
    return (double)usage->user.tv_sec + (double)usage->sys.tv_sec +
           (double)(usage->user.tv_usec + usage->sys.tv_usec) / 1000000.0;
}

long usagePageFaults(const velko_rusage *usage)
{
    return usage->majflt;
}

long usageMaxResidentKB(const velko_rusage *usage)
{
#if defined(VELKO_TCPIP16)
    // Here maxrss counts pages. The product is formed in long long, as it could exceed a 32-bit
    // long before the division.
    return (long)((long long)pageSize() * usage->maxrss / 1024);
#else
    return usage->maxrss;
#endif
}

// The pack method runs whatever the debug level is; only the printing depends on it. The label
// stands before the first line alone.
void debugDumpObject(int section, int level, const char *label, const void *object,
                     ObjPackMethod pack)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerBindMemBuf(&p, &mb);
    pack(object, &p);
    if (debugEnabled(section, level)) {
        // one log line per line of the dump: the log escapes line ends
        // inside the text it is given
        debug_message_level = level;
        const char *text = mb.buf ? mb.buf : "";
        // Testing at the end prints the label even for an empty dump, and a closing line end does
        // not add an empty line.
        do {
            const size_t n = strcspn(text, "\n");
            debugPrintf("%s%.*s\n", label, (int)n, text);
            label = "";
            text += n + (text[n] == '\n');
        } while (*text);
    }
    packerRelease(&p);
    memBufClean(&mb);
}
