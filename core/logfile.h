// Buffered line-oriented log files with numbered rotation.
#pragma once

#include "core/util.h"
#include "platform/velko_build.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#define LOGFILE_FATAL 0x01
#define LOGFILE_LINE_MAX 8192

struct BufferedLog {
    int fd;  // -1 after a failed reopen: lines are dropped
    char path[VELKO_PATH_LEN];
    char *buf;
    int bufsz;
    int offset;
    unsigned char flags;
};

BufferedLog *logfileOpen(const char *path, size_t bufsz, int fatal_flag);
void logfileShut(BufferedLog *lf);
void logfileRotate(BufferedLog *lf);
void logfileWrite(BufferedLog *lf, const char *buf, size_t len);
void logfileAppend(BufferedLog *lf, const char *buf, int len);
void logfileFormat(BufferedLog *lf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logfileDrain(BufferedLog *lf);

// One log line put together field by field as printf would lay it out (a
// line for every request and every released object: a formatted print was
// the costly part of logging them). The text keeps at most LOGFILE_LINE_MAX
// bytes, its start, as logfileFormat cuts a line; the buffer has room past
// that, so the fixed-size pieces are stored without a test of their own.
struct LogLine {
    static constexpr size_t max = LOGFILE_LINE_MAX;
    static constexpr int max_width = 24;  // of a padded field
    size_t n = 0;                         // never above max
    char buf[LOGFILE_LINE_MAX + 64];

    void clear() { n = 0; }
    void put(char c)
    {
        buf[n] = c;
        n += n < max;
    }
    void text(const char *s, size_t len)
    {
        if (len > max - n)
            len = max - n;
        memcpy(buf + n, s, len);
        n += len;
    }
    void text(std::string_view s) { text(s.data(), s.size()); }
    void text(const char *s) { text(s, strlen(s)); }
    // "%-<width>s"
    void textLeft(const char *s, int width)
    {
        const size_t before = n;
        text(s);
        pad(' ', width - (int)(n - before));
    }
    // count bytes c (at most max_width)
    void pad(char c, int count)
    {
        if (count <= 0)
            return;
        memset(buf + n, c, max_width);
        grow(count < max_width ? (size_t)count : (size_t)max_width);
    }
    // "%<width>lld", or "%0<width>lld" with zeros (width at most max_width)
    void number(long long v, int width, bool zeros = false)
    {
        // digits at the back of a buffer, then one copy of fixed size: the
        // bytes past the number's end land in the line's spare room
        char digits[48];
        const bool neg = v < 0;
        const char *s = decimalTextBefore(digits + 24, neg ? 0ULL - (unsigned long long)v : (unsigned long long)v);
        const int len = (int)(digits + 24 - s);
        const int fill = (width < max_width ? width : max_width) - len - (int)neg;
        if (!zeros)
            pad(' ', fill);
        if (neg)
            put('-');
        if (zeros)
            pad('0', fill);
        memcpy(buf + n, s, 24);
        grow((size_t)len);
    }
    // "%9d" of a time's seconds: the text is kept while the second lasts
    void seconds(long long sec);
    // at most k bytes written straight into the line by fill(out), which
    // gives their count
    template <size_t k, typename Fill> void fill(Fill fill)
    {
        static_assert(k <= sizeof(buf) - max);
        grow(fill(buf + n));
    }
    // the line end; a line cut at the limit ends in it as its last byte
    void finish()
    {
        if (n < max)
            buf[n++] = '\n';
        else
            buf[max - 1] = '\n';
    }
    void grow(size_t k) { n = k < max - n ? n + k : max; }
};
