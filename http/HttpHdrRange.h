// Range and Request-Range values: byte-range specs, canonization and tests.
// Offsets and lengths are 64-bit.
#pragma once

#include "core/Stack.h"
#include "core/String.h"

#include <cstdint>

struct Packer;

// A half-open byte interval [offset, offset + length); -1 when unknown:
// a suffix spec "-N" has offset -1, an open spec "N-" length -1.
struct HttpHdrRangeSpec {
    int64_t offset;
    int64_t length;
};

struct HttpHdrRange {
    Stack specs;  // HttpHdrRangeSpec *, in the order given
};

typedef int HttpHdrRangePos;
#define HttpHdrRangeInitPos (-1)


HttpHdrRange *httpHdrRangeParse(const String *field);
HttpHdrRangeSpec *httpHdrRangeNextSpec(const HttpHdrRange *range, HttpHdrRangePos *pos);
void httpHdrRangePackTo(const HttpHdrRange *range, Packer *p);
HttpHdrRange *httpHdrRangeDuplicate(const HttpHdrRange *range);
void httpHdrRangeDelete(HttpHdrRange *range);
int httpHdrRangeCanonize(HttpHdrRange *range, int64_t clen);
int httpHdrRangeIsComplex(const HttpHdrRange *range);
int httpHdrRangeWillBeComplex(const HttpHdrRange *range);
int64_t httpHdrRangeFirstOffset(const HttpHdrRange *range);
int64_t httpHdrRangeMinOffset(const HttpHdrRange *range, int64_t entity_len);
// Against range_offset_limit; 0 for no range.
int httpHdrRangeBeyondOffsetLimit(const HttpHdrRange *range);
// The same against a given limit (-1: none).
int httpHdrRangeBeyondLimit(const HttpHdrRange *range, int64_t limit);
// Multipart boundary: the version text, ":" and the hex form of the store
// key of the request's entry. The String is the caller's.
String httpHdrRangeBoundary(const unsigned char *store_key);

// Spec helpers shared with Content-Range.
void httpHdrRangeSpecPackInto(const HttpHdrRangeSpec *spec, Packer *p);
HttpHdrRangeSpec *httpHdrRangeSpecCreate(void);
void httpHdrRangeSpecDelete(HttpHdrRangeSpec *spec);
