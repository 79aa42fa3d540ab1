// Redirector request-line parser fuzz target: the bytes are one line as the
// proxy (or anything that reaches KOTRSERVER's pipe) sends it.
#include "helpers/redirector/redir_lib.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // the server hands the parser at most 4096 bytes, terminated
    if (size > REDIR_TEXT_LEN)
        size = REDIR_TEXT_LEN;
    std::string line((const char *)data, size);
    static RedirRequest req;
    const int ok = ParseRequestLine(line.data(), &req);
    // every field stays terminated within its buffer
    for (const char *field : {req.protocol, req.host, req.decoded_url, req.received_url, req.host_and_path,
                              req.client_addr, req.client_name, req.user, req.method})
        if (strnlen(field, REDIR_TEXT_LEN) == REDIR_TEXT_LEN)
            __builtin_trap();
    // a line that parses has a host and a method
    if (ok && (req.host[0] == '\0' || req.method[0] == '\0'))
        __builtin_trap();
    return 0;
}
