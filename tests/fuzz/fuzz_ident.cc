// An ident answer under arbitrary bytes: the user name taken from it must
// lie within the answer's first line and carry no line end.

#include "config/ident.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // as read: at most 4095 bytes, terminated
    if (size > 4095)
        size = 4095;
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    const size_t line = strcspn(buf.data(), "\r\n");
    const char *user = identParseReply(buf.data());
    if (user) {
        if (user < buf.data() || user >= buf.data() + line || *user == '\0')
            abort();
        if (strpbrk(user, "\r\n") || user + strlen(user) > buf.data() + line)
            abort();
    }
    return 0;
}
