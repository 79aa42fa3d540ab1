// Range values from clients: parse, pack, parse again gives the same specs
// and the same text; canonizing against a length keeps every spec inside it.
#include "http/HttpHdrRange.h"
#include "fuzz_common.h"

#include <utility>
#include <vector>

// Turns fuzz input into a range and checks it through plain offset/length pairs, so that two
// ranges compare with ==. Input with a NUL byte, or that the parser refuses, ends the run early.
// The parsed range goes through one round trip first and is then duplicated for each trial length.
typedef std::vector<std::pair<int64_t, int64_t>> Specs;

// The temporary String is freed before returning, so the caller owns only the range, which is null
// when the text was refused.
static HttpHdrRange *parseText(const std::string &text)
{
    String s = {0, 0, nullptr};
    stringInitFromBytes(&s, text.data(), (int)text.size());
    HttpHdrRange *r = httpHdrRangeParse(&s);
    stringFree(&s);
    return r;
}

static Specs specsOf(const HttpHdrRange *r)
{
    Specs out;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    while (const HttpHdrRangeSpec *spec = httpHdrRangeNextSpec(r, &pos))
        out.emplace_back(spec->offset, spec->length);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzInit();
    const std::string text((const char *)data, size);
    if (text.find('\0') != std::string::npos)
        return 0;
    HttpHdrRange *r = parseText(text);
    if (!r)
        return 0;
    // the specs pack without their unit, as the field's value follows it
    const std::string packed = fuzzPacked([r](Packer *p) { httpHdrRangePackTo(r, p); });
    // The unit is put back for the parser: packed "0-9" is read as "bytes=0-9".
    HttpHdrRange *again = parseText("bytes=" + packed);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(specsOf(again) == specsOf(r));
    FUZZ_CHECK(fuzzPacked([again](Packer *p) { httpHdrRangePackTo(again, p); }) == packed);
    httpHdrRangeDelete(again);

    // With length 0 no spec can pass both checks below, so canonizing must fail or leave no specs.
    const int64_t lengths[] = {0, 1, 100, 1 << 20, INT64_MAX / 2};
    for (int64_t clen : lengths) {
        // Canonizing works on the range in place, so each length starts from a fresh copy of the
        // parsed specs.
        HttpHdrRange *c = httpHdrRangeDuplicate(r);
        if (httpHdrRangeCanonize(c, clen)) {
            for (const auto &spec : specsOf(c)) {
                FUZZ_CHECK(spec.first >= 0 && spec.second > 0);
                FUZZ_CHECK(spec.first + spec.second <= clen);
            }
            (void)httpHdrRangeIsComplex(c);
        }
        (void)httpHdrRangeFirstOffset(c);
        (void)httpHdrRangeMinOffset(c, clen);
        (void)httpHdrRangeBeyondLimit(c, clen);
        httpHdrRangeDelete(c);
    }
    httpHdrRangeDelete(r);
    return 0;
}
