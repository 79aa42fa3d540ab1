// Swap-log records from arbitrary bytes, as a damaged or planted swap.state
// gives them, through the rebuild's rules: whatever the records say, every
// entry left in the index has a file number in its directory's map, a key
// that names something, and none of the flags of a fetch in progress.

#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/hash.h"
#include "core/mem.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "store/OS2store_dir_ufs.h"
#include "store/store.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static CacheDir *fuzzDir(void)
{
    static CacheDir *dir = nullptr;
    if (dir)
        return dir;
    stderr_debug_level = -1;
    for (int s = 0; s < MAX_DEBUG_SECTIONS; s++)
        debugLevels[s] = -1;
    memInit();
    cbdataInit();
    eventSetup();
    httpHeaderModuleInit();
    httpReplyModuleInit();
    storeRegisterModules();
    storeKeySetupNull();
    // The directory is never started: nothing is read or written on disk.
    static char line[] = "cache_dir ufs /nonexistent/fuzz 100 16 256";
    strtok(line, w_space);
    parse_cache_directory(&Config.cacheSwap);
    dir = &Config.cacheSwap.items[0];
    ((ufsinfo_t *)dir->fsdata)->map = file_map_create();
    store_dirs_rebuilding = 2;
    return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CacheDir *dir = fuzzDir();
    ufsinfo_t *ufs = (ufsinfo_t *)dir->fsdata;
    store_table = hash_new(storeKeyCompare, 8192, storeKeyBucketOf);
    RebuildState *rb = storeUfsDirRebuildStateNew(dir);
    for (size_t at = 0; at + SWAP_LOG_RECORD_SIZE <= size; at += SWAP_LOG_RECORD_SIZE) {
        storeSwapLogData s;
        storeSwapLogUnpack(data + at, &s);
        storeUfsDirRebuildRecord(rb, &s);
    }
    hash_walk_start(store_table);
    while (StoreEntry *e = (StoreEntry *)hash_walk_next(store_table)) {
        if (EBIT_TEST(e->flags, KEY_PRIVATE)) {
            // A released entry waiting for the end of the rebuild: no file.
            if (e->swap_filen != -1)
                abort();
            continue;
        }
        if (e->swap_filen < 0 || e->swap_filen >= (1 << 24) || !file_map_is_used(ufs->map, e->swap_filen))
            abort();
        if (storeKeyIsNull((const cache_key *)e->hash.key) || e->swap_file_sz == 0)
            abort();
        for (int bit : {ENTRY_SPECIAL, DELAY_SENDING, ENTRY_FWD_HDR_WAIT, ENTRY_ABORTED, RELEASE_REQUEST})
            if (EBIT_TEST(e->flags, bit))
                abort();
    }
    hash_walk_end(store_table);
    storeUfsDirRebuildStateFree(rb);
    storeFreeMemory();
    file_map_free(ufs->map);
    ufs->map = file_map_create();
    return 0;
}
