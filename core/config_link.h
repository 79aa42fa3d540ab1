// The configuration record and parser, linked weakly while the parser's
// implementation is still missing from the tree: configRecord() is null
// and parseConfigFile's address is null until it lands.
#pragma once

#include "config/cache_cf.h"

extern ConfigRecord Config __attribute__((weak));
extern int parseConfigFile(const char *file_name) __attribute__((weak));

static inline ConfigRecord *configRecord(void)
{
    return &Config;
}

static inline bool configParserAvailable(void)
{
    return &parseConfigFile != nullptr;
}
