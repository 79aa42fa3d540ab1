// Content-Range values from origins: parse, pack, parse again gives the
// same text, and the same value where the range is wholly known or wholly
// unknown (a range with an open end packs as "*").
#include "http/HttpHdrContRange.h"
#include "fuzz_common.h"

static bool sameValue(const HttpHdrContRange *a, const HttpHdrContRange *b)
{
    return a->spec.offset == b->spec.offset && a->spec.length == b->spec.length &&
           a->elength == b->elength;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzInit();
    const std::string text((const char *)data, size);
    HttpHdrContRange *cr = httpHdrContRangeParse(text.c_str());
    if (!cr)
        return 0;
    const std::string packed = fuzzPacked([cr](Packer *p) { httpHdrContRangePackTo(cr, p); });
    HttpHdrContRange *again = httpHdrContRangeParse(packed.c_str());
    FUZZ_CHECK(again != nullptr);
    const bool whole = (cr->spec.offset >= 0) == (cr->spec.length >= 0);
    FUZZ_CHECK(!whole || sameValue(cr, again));
    FUZZ_CHECK(fuzzPacked([again](Packer *p) { httpHdrContRangePackTo(again, p); }) == packed);
    HttpHdrContRange *copy = httpHdrContRangeDuplicate(cr);
    FUZZ_CHECK(sameValue(cr, copy));
    httpHdrContRangeDelete(copy);
    httpHdrContRangeDelete(again);
    httpHdrContRangeDelete(cr);
    return 0;
}
