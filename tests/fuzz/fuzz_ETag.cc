// Entity tags from origins and clients: a tag parsed, packed as a field and
// read back through the header is the same tag.
#include "http/ETag.h"
#include "fuzz_common.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzInit();
    const std::string text((const char *)data, size);
    ETag tag;
    if (!etagParseText(&tag, text.c_str()))
        return 0;
    FUZZ_CHECK(tag.str != nullptr);
    const std::string packed = std::string(tag.weak ? "W/" : "") + tag.str;
    ETag again;
    FUZZ_CHECK(etagParseText(&again, packed.c_str()));
    FUZZ_CHECK(again.weak == tag.weak && strcmp(again.str, tag.str) == 0);
    if (!tag.weak)
        FUZZ_CHECK(etagEqualStrong(tag, again));

    // the same tag as a reply's ETag field and a request's If-Range, when
    // it can stand in a field as it is
    if (packed.find_first_of("\r\n") != std::string::npos || packed.back() == ' ' || packed.back() == '\t')
        return 0;
    HttpHeader hdr;
    httpHeaderInitFor(&hdr, hoReply);
    const std::string block = "ETag: " + packed + "\r\nIf-Range: " + packed + "\r\n";
    if (httpHeaderParseFields(&hdr, block.data(), block.data() + block.size())) {
        const ETag field = httpHeaderEntityTag(&hdr, HDR_ETAG);
        FUZZ_CHECK(field.str != nullptr && strcmp(field.str, tag.str) == 0 && field.weak == tag.weak);
        const TimeOrTag tot = httpHeaderTimeOrTag(&hdr, HDR_IF_RANGE);
        FUZZ_CHECK(tot.valid && tot.tag.str != nullptr && strcmp(tot.tag.str, tag.str) == 0);
    }
    httpHeaderClean(&hdr);
    return 0;
}
