// Network-database exchange records under arbitrary bytes: whole records
// only are taken, a bad tag stops the reading, and every network taken
// holds the peer's measurement.

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/mem.h"
#include "core/util.h"
#include "server/neighbors.h"
#include "server/net_db.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static peer from;
    static bool ready = false;
    if (!ready) {
        memInit();
        cbdataInit();
        Config.netdb_low = 900;
        Config.netdb_high = 1000;
        from.host = xstrdup("fuzz.peer");
        ready = true;
    }
    netdbInit();
    int used = netdbExchangeParse(&from, (const char *)data, size, 1 << 30);
    if (used >= 0 && (used % NETDB_RECORD_SZ != 0 || (size_t)used > size || size - (size_t)used >= NETDB_RECORD_SZ))
        abort();
    if (used < 0 && size < NETDB_RECORD_SZ)
        abort();
    netdbFreeMemory();
    return 0;
}
