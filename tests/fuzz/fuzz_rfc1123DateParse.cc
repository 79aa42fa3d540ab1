// Dates of origin replies and client requests (Date, Expires,
// Last-Modified, If-Modified-Since): any text is read without harm, the
// common form read at fixed offsets gives what the general reading gives,
// and a date read back from its own text is the same.
#include "core/codecs.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text((const char *)data, size);
    const char *c = text.c_str();
    const time_t t = rfc1123DateParse(c);
    FUZZ_CHECK(rfc1123DateParseGeneral(c) == t);
    // a zone east of GMT can carry the last day of 9999 into a year
    // no date text holds
    if (t >= 0 && t <= 253402300799) // Fri, 31 Dec 9999 23:59:59 GMT
        FUZZ_CHECK(rfc1123DateParse(rfc1123DateString(t)) == t);
    return 0;
}
