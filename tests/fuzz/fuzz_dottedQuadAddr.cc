// Dotted-quad addresses from outside (ACLs, Host fields, numeric names):
// what is accepted comes back the same through its printed form.
#include "core/codecs.h"
#include "fuzz_common.h"

#include <arpa/inet.h>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text((const char *)data, size);
    struct in_addr addr;
    addr.s_addr = 0;
    const int ok = dottedQuadAddr(text.c_str(), &addr);
    FUZZ_CHECK(ok == 0 || ok == 1);
    FUZZ_CHECK(dottedQuadAddr(text.c_str(), nullptr) == ok);
    if (!ok)
        return 0;
    const std::string printed = dottedQuadText(addr);
    FUZZ_CHECK(printed == inet_ntoa(addr));
    struct in_addr again;
    FUZZ_CHECK(dottedQuadAddr(printed.c_str(), &again) == 1);
    FUZZ_CHECK(again.s_addr == addr.s_addr);
    return 0;
}
