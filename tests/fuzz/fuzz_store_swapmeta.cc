// Swap meta headers from arbitrary bytes, as a damaged or planted swap file
// gives them: every record read lies inside both the buffer and the length
// the header claims, and has a type and length the reader accepts.

#include "core/debug.h"
#include "store/store_swapmeta.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Where the walk may hand a record: after the header's prefix, inside both
// the bytes given and the length the header claims.
struct Bounds {
    const unsigned char *start;
    int64_t limit;
    int seen;
    int stop_after;
};

int inBounds(int type, const void *value, int length, void *data)
{
    Bounds *b = (Bounds *)data;
    const unsigned char *v = (const unsigned char *)value;
    if (type <= STORE_META_VOID || type > STORE_META_TYPE_MAX || length < 0 || length > STORE_META_VALUE_MAX)
        abort();
    if (v < b->start + STORE_META_PREFIX || v + length > b->start + b->limit)
        abort();
    return ++b->seen < b->stop_after;
}

} // namespace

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

    // The walk that checks a file against its entry reads the same records
    // where they lie, and stops where its visitor says (here after a number
    // of records taken from the last byte).
    int walk_len = -1;
    Bounds b = {data, limit, 0, size ? data[size - 1] % 8 : 1};
    const int n = storeSwapMetaWalk((const char *)data, (int)size, &walk_len, inBounds, &b);
    if ((n < 0 ? 0 : n) != b.seen || walk_len != hdr_len)
        abort();
    return 0;
}
