// Allocation wrappers and small shared utilities.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/time.h>

struct MemBuf;

void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *block, size_t size);
void xfreeNullSafe(void *block);
void xfreeRaw(void *block);
char *xstrdup(const char *text);
char *xstrdupN(const char *text, size_t n);
void boundedStrCopy(char *dst, const char *src, size_t n);
// The digits of v written so that they end just before end (20 bytes at
// most); returns the first. Inline: numbers go into every log line and
// header, two digits a step.
inline constexpr char decimal_pairs[] = "0001020304050607080910111213141516171819"
                                        "2021222324252627282930313233343536373839"
                                        "4041424344454647484950515253545556575859"
                                        "6061626364656667686970717273747576777879"
                                        "8081828384858687888990919293949596979899";
inline char *decimalTextBefore(char *end, unsigned long long v)
{
    char *p = end;
    while (v > 0xFFFFFFFFULL) {
        const unsigned r = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        p -= 2;
        memcpy(p, decimal_pairs + r, 2);
    }
    // the rest in 32 bits, whose division is the cheaper one
    uint32_t w = static_cast<uint32_t>(v);
    while (w >= 100) {
        const unsigned r = (w % 100) * 2;
        w /= 100;
        p -= 2;
        memcpy(p, decimal_pairs + r, 2);
    }
    if (w >= 10) {
        p -= 2;
        memcpy(p, decimal_pairs + w * 2, 2);
    } else {
        *--p = static_cast<char>('0' + w);
    }
    return p;
}
// The decimal digits of v and a NUL into out (room for 21 bytes); returns
// the count of digits. For the texts built on every request.
int decimalText(char *out, unsigned long long v);
// "text", the separator and the decimal number into out as snprintf would
// ("%s%c%d"), cut to fit size; returns the length written.
size_t textAndNumber(char *out, size_t size, const char *text, char sep, long long n);

// Heap bytes handed out by the wrappers (approximate, unlocked).
extern std::atomic<long long> heap_total;  // the pinger allocates too

// Every cache-manager URL in text ("cache_object://host/action@secret")
// with its password shown as "***"; the text unchanged when it has none.
std::string maskManagerPasswords(std::string_view text);
int textHasManagerUrl(std::string_view text);

int stringHasControlChars(const char *text);
int stringHasWhitespaceChars(const char *text);
int countLeadingSpaces(const char *text);
void lowercaseInPlace(char *text);
// text with the password of every "scheme://user:password@host" shown as
// "***" (the user name stays), for lines that go to a log.
std::string maskUrlPasswords(std::string_view text);
const char *nullSafeText(const char *text);
const char *intToText(int value);
char *nextQuotedWord(char *text, char **cursor);
void memBufAppendQuotedWord(MemBuf *mb, const char *word);

double safeDivide(double a, double b);
double safePercent(double a, double b);
int safePercentRounded(double a, double b);
double percentDouble(double a, double b);
int percentRounded(double a, double b);
double timevalDiffSeconds(const struct timeval *t1, const struct timeval *t2);
long long timevalDiffMicros(const struct timeval *t1, const struct timeval *t2);
long long timevalDiffMillis(const struct timeval *t1, const struct timeval *t2);
int intRunningAverage(int current, int value, int n, int window);

struct kb_t {
    unsigned long long bytes;
    unsigned long long kb;
};
void kbCounterAdd(kb_t *counter, size_t bytes);

// {count, bytes, gigabytes} volume counter of the pool meters.
struct volume_t {
    long long count;
    long long bytes;
    long long gigabytes;
};
const char *volumeToText(double value);
int isPowerOfTen(long long value);

struct velko_rusage {
    struct timeval user;
    struct timeval sys;
    long maxrss;
    long majflt;
};
void usageSnapshot(velko_rusage *usage);
double usageCpuSeconds(const velko_rusage *usage);
long usagePageFaults(const velko_rusage *usage);
long usageMaxResidentKB(const velko_rusage *usage);

struct Packer;
typedef void ObjPackMethod(const void *object, Packer *p);
void debugDumpObject(int section, int level, const char *label, const void *object, ObjPackMethod pack);
void debugLogFlush(void);

#define xfree xfreeNullSafe
