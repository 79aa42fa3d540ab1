// URL escaping of text from outside (FTP and Gopher paths, redirector
// lines): an escaped text holds no control or unsafe byte, and where "%"
// is escaped too, unescaping gives the text back.
#include "core/codecs.h"
#include "fuzz_common.h"

#include <cctype>
#include <cstring>

static void checkEscaped(const char *escaped, bool percent_escaped)
{
    for (const unsigned char *p = (const unsigned char *)escaped; *p; p++) {
        FUZZ_CHECK(*p >= 32 && *p < 127 && *p != ' ' && *p != '"' && *p != '<' && *p != '>');
        if (*p == '%' && percent_escaped) {
            FUZZ_CHECK(isxdigit(p[1]) && isxdigit(p[2]));
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text((const char *)data, size);
    const char *plain = text.c_str();
    struct {
        char *(*escape)(const char *);
        bool percent_escaped;
    } modes[] = {{urlEscapeAll, true}, {urlEscapeUnsafe, true}, {urlEscapeLeavePercent, false}};
    for (const auto &m : modes) {
        std::string escaped = m.escape(plain);
        checkEscaped(escaped.c_str(), m.percent_escaped);
        if (m.percent_escaped) {
            FUZZ_CHECK(strcmp(urlUnescape(escaped.data()), plain) == 0);
        }
    }
    std::string copy(plain);
    (void)urlUnescape(copy.data());
    FUZZ_CHECK(strlen(copy.c_str()) <= strlen(plain));
    return 0;
}
