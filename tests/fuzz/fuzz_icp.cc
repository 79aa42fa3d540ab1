// ICP datagram decoder under arbitrary bytes: a message it accepts has the
// length it claims, a URL inside the datagram, and rebuilds to the same
// header and URL.

#include "server/icp_v2.h"
#include "core/util.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > ICP_RECV_BUF)
        return 0;
    // the receive loop ends every datagram with a NUL
    char *buf = (char *)malloc(size + 1);
    memcpy(buf, data, size);
    buf[size] = '\0';
    icp_common_t h;
    const char *url = nullptr;
    if (icpParseMessage(buf, size, &h, &url) == ICP_PARSE_OK) {
        if (h.length != size || url < buf + ICP_HEADER_SIZE || url > buf + size)
            abort();
        if (h.version != ICP_VERSION_2 && h.version != ICP_VERSION_3)
            abort();
        size_t ulen = strlen(url);
        if (url + ulen > buf + size)
            abort();
        char *msg = icpBuildMessage(h.opcode, h.flags, url, (int)h.reqnum, h.pad);
        uint16_t l;
        memcpy(&l, msg + 2, 2);
        size_t mlen = ntohs(l);
        char *again = (char *)malloc(mlen + 1);
        memcpy(again, msg, mlen);
        again[mlen] = '\0';
        icp_common_t h2;
        const char *url2 = nullptr;
        if (icpParseMessage(again, mlen, &h2, &url2) != ICP_PARSE_OK)
            abort();
        if (h2.opcode != h.opcode || h2.reqnum != h.reqnum || h2.flags != h.flags || h2.pad != h.pad ||
            strcmp(url2, url) != 0)
            abort();
        free(again);
        xfree(msg);
    }
    free(buf);
    return 0;
}
