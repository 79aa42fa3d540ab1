// Buffered line-oriented log files with numbered rotation.
#pragma once

#include "platform/velko_build.h"

#include <cstddef>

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
