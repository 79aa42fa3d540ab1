// Swap meta headers from arbitrary bytes, as a damaged or planted swap file
// gives them: every record read lies inside both the buffer and the length
// the header claims, and has a type and length the reader accepts.

#include "core/debug.h"
#include "store/store_swapmeta.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = false;
    if (!quiet) {
        stderr_debug_level = -1;
        debugLevels[20] = -1;
        quiet = true;
    }
    int hdr_len = -1;
    tlv *list = storeSwapMetaUnpack((const char *)data, (int)size, &hdr_len);
    if (list && hdr_len <= STORE_META_PREFIX)
        abort();
    const int64_t limit = hdr_len < (int64_t)size ? hdr_len : (int64_t)size;
    int64_t used = STORE_META_PREFIX;
    for (const tlv *t = list; t; t = t->next) {
        if (t->type <= STORE_META_VOID || t->type > STORE_META_TYPE_MAX)
            abort();
        if (t->length < 0 || t->length > STORE_META_VALUE_MAX)
            abort();
        used += STORE_META_PREFIX + t->length;
        if (used > limit)
            abort();
    }
    storeSwapTlvFree(list);
    return 0;
}
