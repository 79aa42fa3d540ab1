// What the fuzz targets share: the modules they need, started once, and
// packing a value into a string. No target opens a socket or a file.
#pragma once

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/event.h"
#include "core/mem.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/url.h"
#include "store/store.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <string>

inline void fuzzInit(void)
{
    static bool initialized = false;
    if (initialized)
        return;
    memInit();
    cbdataInit();
    httpHeaderModuleInit();
    httpReplyModuleInit();
    urlInitialize();
    initialized = true;
}

// What the request and reply drivers add: events, the memory store and the
// settings a running proxy has.
inline void fuzzProxyInit(void)
{
    static bool started = false;
    if (started)
        return;
    fuzzInit();
    eventSetup();
    Config.cache_mem = 8 << 20;
    Config.maximum_object_size = 4096 << 10;
    Config.store_avg_object_size = 13;
    Config.store_objects_per_bucket = 20;
    Config.reply_header_max_size = 20 << 10;
    static char hostname[] = "proxy.fuzz";
    Config.visible_hostname = hostname;
    // a running proxy always listens somewhere: internal URLs name the port
    static HttpPortAddress http_port;
    http_port.s.sin_family = AF_INET;
    http_port.s.sin_port = htons(3128);
    Config.Sockaddr.http = &http_port;
    storeInitialize();
    started = true;
}

// Runs pack(&packer) into a MemBuf and returns the text.
template <typename F>
std::string fuzzPacked(F pack)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerBindMemBuf(&p, &mb);
    pack(&p);
    std::string s(mb.buf ? mb.buf : "", (size_t)mb.size);
    packerRelease(&p);
    memBufClean(&mb);
    return s;
}

// A property of the code under test failed: stop with the input kept.
#define FUZZ_CHECK(cond) \
    do {                 \
        if (!(cond))     \
            abort();     \
    } while (0)
