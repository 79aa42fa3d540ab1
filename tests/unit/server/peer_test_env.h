// What the tests of the peering modules set up: the modules once per
// process, a quiet debug log and a fresh select pass and clock per test,
// and a memory store.
#pragma once

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/mem.h"
#include "core/tools.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/url.h"
#include "store/store.h"

inline void peerTestModulesInit(void)
{
    memInit();
    cbdataInit();
    eventSetup();
    httpHeaderModuleInit();
    httpReplyModuleInit();
    urlInitialize();
    commSetup();
}

inline void peerTestStart(void)
{
    debugResetForTest();
    stderr_debug_level = -1;
    commSelectSetup();
    updateCurrentTime();
    Config.cache_mem = 8 << 20;
    Config.maximum_object_size = 4096 << 10;
    Config.store_avg_object_size = 13;
    Config.store_objects_per_bucket = 20;
    Config.memory_replacement_policy = nullptr;
    storeInitialize();
}

inline void peerTestStop(void)
{
    eventFreeMemory();
    storeFreeMemory();
    mem_policy = nullptr;
}
