// Content-Range values: "bytes first-last/length", "*" for unknown parts.
#pragma once

#include "http/HttpHdrRange.h"

#include <cstdint>

// Holds a Content-Range value as one byte interval and the length of the whole entity; objects
// from create, parse or duplicate belong to the caller and go back through delete.
struct Packer;

struct HttpHdrContRange {
    HttpHdrRangeSpec spec;  // both -1 for "*"
    int64_t elength;        // entity length, -1 for "*"
};

HttpHdrContRange *httpHdrContRangeCreate(void);
HttpHdrContRange *httpHdrContRangeParse(const char *text);
void httpHdrContRangePackTo(const HttpHdrContRange *range, Packer *p);
void httpHdrContRangeSet(HttpHdrContRange *range, HttpHdrRangeSpec spec, int64_t ent_len);
HttpHdrContRange *httpHdrContRangeDuplicate(const HttpHdrContRange *range);
void httpHdrContRangeDelete(HttpHdrContRange *range);
