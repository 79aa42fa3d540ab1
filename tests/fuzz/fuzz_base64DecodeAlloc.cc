// Base64 from outside (Basic credentials, helper replies): any text decodes
// without harm, and what was encoded decodes back to itself.
#include "core/codecs.h"
#include "core/util.h"
#include "fuzz_common.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text((const char *)data, size);
    char *decoded = base64DecodeAlloc(text.c_str());
    if (decoded) {
        // at most three bytes for every four letters
        FUZZ_CHECK(strlen(decoded) <= (strlen(text.c_str()) + 3) / 4 * 3);
        xfree(decoded);
    }
    (void)base64Decode(text.c_str());
    // the round trip holds for bytes without a NUL (the result is a C
    // string) that fit the encoder's buffer
    const std::string plain(text.c_str());
    if (plain.size() > 6000)
        return 0;
    const std::string encoded = base64EncodeBytes(plain.data(), (int)plain.size());
    char *back = base64DecodeAlloc(encoded.c_str());
    FUZZ_CHECK(back != nullptr);
    FUZZ_CHECK(plain == back);
    xfree(back);
    return 0;
}
