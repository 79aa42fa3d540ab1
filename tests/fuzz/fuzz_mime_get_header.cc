// Header lookups in raw text (gateway replies, FTP and Gopher headers): the
// first byte splits the input into a name and the text searched, the
// second picks a prefix the value must start with.
#include "http/mime.h"
#include "fuzz_common.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const char *const prefixes[] = {nullptr, "text/", "bytes", ""};
    const size_t split = 2 + (size_t)data[0] % 32;
    const char *prefix = prefixes[data[1] & 3];
    if (split > size)
        return 0;
    const std::string name((const char *)data + 2, split - 2);
    const std::string text((const char *)data + split, size - split);
    // names are the program's own words: no blank, no line end
    if (name.find_first_of(std::string(" \t\r\n\v\f\0", 7)) != std::string::npos)
        return 0;
    const char *value = mime_get_header(text.c_str(), name.c_str(), prefix);
    if (value) {
        FUZZ_CHECK(strlen(value) < strlen(text.c_str()));
        if (prefix)
            FUZZ_CHECK(strncasecmp(value, prefix, strlen(prefix)) == 0);
    }
    (void)mimeGetHeaderPlain(text.c_str(), name.c_str());
    return 0;
}
