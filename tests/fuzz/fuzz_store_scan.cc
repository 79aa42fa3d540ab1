// The directory scan's look at the first bytes of a swap file, from
// arbitrary bytes: a file is taken only with a whole header, a 16-byte key
// that is not null, 24 bytes of standard data and a size that fits.

#include "core/debug.h"
#include "store/OS2store_dir_ufs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = false;
    if (!quiet) {
        stderr_debug_level = -1;
        debugLevels[20] = -1;
        storeKeySetupNull();
        quiet = true;
    }
    if (size < 2)
        return 0;
    // The first two bytes choose the file's size against what was read.
    const off_t file_size = (off_t)(size - 2) + (off_t)(data[0] | data[1] << 8) - 1000;
    cache_key key[MD5_DIGEST_CHARS];
    memset(key, 0, sizeof(key));
    StoreMetaStd std{};
    off_t object_size = -1;
    const int rc = storeUfsDirScanHeader((const char *)data + 2, (int)(size - 2), file_size, key, &std, &object_size);
    if (rc == SCAN_OK) {
        if (storeKeyIsNull(key) || object_size != file_size)
            abort();
        if (std.swap_file_sz != 0 && (off_t)std.swap_file_sz != file_size && (off_t)std.swap_file_sz > file_size)
            abort();
    }
    return 0;
}
