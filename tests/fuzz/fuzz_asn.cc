// A WHOIS answer under arbitrary bytes, read in pieces as the store hands
// it over and entered in the AS tree: every piece is consumed in time, no
// word holds white space or exceeds its bound, and the tree answers after.

#include "config/asn.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/mem.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
int checkAndAdd(const char *word, int as_number)
{
    const size_t len = strlen(word);
    if (len == 0 || len > 4096)
        abort();
    for (size_t k = 0; k < len; k++)
        if (isspace((unsigned char)word[k]))
            abort();
    return asnAddNet(word, as_number);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        memInit();
        cbdataInit();
        Config.acl = nullptr;
        ready = true;
    }
    asnModuleInit();
    if (size == 0)
        return 0;
    // the first byte picks the piece size, as a store client copies
    const size_t piece = 16 + (size_t)data[0] * 16;
    const char *text = (const char *)data + 1;
    const size_t n = size - 1;
    int skipping = 0;
    size_t offset = 0;
    while (offset < n) {
        const size_t len = n - offset < piece ? n - offset : piece;
        const int last = offset + len == n;
        const int used = asnParseWords(text + offset, (int)len, last, &skipping, 64500, checkAndAdd);
        if (used < 0 || (size_t)used > len)
            abort();
        if (last)
            break;
        // a piece may end inside a word, never without any progress once
        // it is as large as the buffer a store client reads into
        if (used == 0 && len >= 4096)
            abort();
        if (used == 0)
            break;
        offset += (size_t)used;
    }
    struct in_addr a;
    memcpy(&a, data, size < 4 ? size : 4);
    (void)asnMatchIp(nullptr, a);
    asnModuleFree();
    return 0;
}
