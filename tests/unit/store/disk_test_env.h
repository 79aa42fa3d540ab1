// Cache directories for store tests: configured from cache_dir lines as the
// configuration file would give them, their trees made as -z makes them.
#pragma once

#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/globals.h"
#include "store/store.h"
#include "store/store_dir.h"

#include <cstdio>
#include <cstring>
#include <string>

// "ufs <path> <MB> <L1> <L2> [options]" as the rest of a cache_dir line.
inline void diskTestParseDir(const std::string &rest)
{
    storeRegisterModules();
    static char line[4096];
    snprintf(line, sizeof(line), "cache_dir %s", rest.c_str());
    snprintf(config_input_line, sizeof(config_input_line), "%s", line);
    strtok(line, w_space);  // the keyword
    parse_cache_directory(&Config.cacheSwap);
    storeDirComputeSizes();
}

// The tree of every configured directory, then each directory started.
inline void diskTestStartDirs()
{
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        CacheDir *dir = &Config.cacheSwap.items[i];
        dir->newfs(dir);
        dir->init(dir);
    }
}

inline void diskTestFreeDirs()
{
    reconfiguring = 0;
    free_cache_directory(&Config.cacheSwap);
    store_swap_size = 0;
    store_swap_max_size = 0;
    n_disk_objects = 0;
}
