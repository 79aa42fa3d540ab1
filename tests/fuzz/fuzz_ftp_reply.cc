// FTP control-reply parser under arbitrary server bytes: replies are taken
// one after another from the front of the buffer, as the gateway does; each
// one found stays inside the bytes, has a three-digit code and a line.

#include "config/cache_cf.h"
#include "core/mem.h"
#include "server/ftp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialized = false;
    if (!initialized) {
        memInit();
        initialized = true;
    }
    if (size < 1)
        return 0;
    Config.ftp_telnet_protocol = data[0] & 1;
    const char *buf = (const char *)data + 1;
    size_t len = size - 1;
    while (len > 0) {
        int code = 0;
        size_t used = 0;
        wordlist *w = ftpParseControlReply(buf, len, &code, &used);
        if (!w) {
            if (code != -1)
                abort();
            break;
        }
        if (used == 0 || used > len || code < 0 || code > 999)
            abort();
        wordlistFree(&w);
        buf += used;
        len -= used;
    }
    return 0;
}
