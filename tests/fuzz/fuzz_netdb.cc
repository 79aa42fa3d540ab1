// The network database's outside bytes: a peer's exchange records and the
// "netdb_state" text read back from disk. The first byte chooses: even for
// exchange records, odd for the state text; the rest is the input.
// Exchange: whole records only are taken and a bad tag stops the reading.
// State: each line taken makes one new network, and the page shows them.

#include "tests/fuzz/fuzz_common.h"

#include "core/util.h"
#include "server/neighbors.h"
#include "server/net_db.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static peer from;
    static bool ready = false;
    if (!ready) {
        fuzzInit();
        Config.netdb_low = 900;
        Config.netdb_high = 1000;
        from.host = xstrdup("fuzz.peer");
        ready = true;
    }
    if (size < 1)
        return 0;
    const bool state = data[0] & 1;
    const char *in = (const char *)data + 1;
    const size_t len = size - 1;
    netdbInit();
    if (state) {
        int lines = 1;
        for (size_t i = 0; i < len; i++)
            lines += in[i] == '\n';
        int count = netdbReloadStateText(in, len);
        FUZZ_CHECK(count >= 0 && count <= lines && count == netdbEntryCount());
        std::string page = fuzzPacked([](Packer *p) { netdbDump(p); });
        FUZZ_CHECK(page.rfind("Network DB Statistics:\n", 0) == 0);
    } else {
        int used = netdbExchangeParse(&from, in, len, 1 << 30);
        if (used >= 0)
            FUZZ_CHECK(used % NETDB_RECORD_SZ == 0 && (size_t)used <= len && len - (size_t)used < NETDB_RECORD_SZ);
        else
            FUZZ_CHECK(len >= NETDB_RECORD_SZ);
    }
    netdbFreeMemory();
    return 0;
}
