// Shared set-up of the HTTP message tests: pools, tables, default settings,
// and small helpers to parse and pack headers.
#pragma once

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/mem.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"

#include <gtest/gtest.h>

#include <string>

namespace http_test {

struct Env : testing::Environment {
    void SetUp() override
    {
        memInit();
        cbdataInit();
        httpHeaderModuleInit();
        httpReplyModuleInit();
        Config.relaxed_header_parser = 1;
        Config.vary_ignore_expire = 0;
        Config.header_access = nullptr;
    }
};

inline const testing::Environment *const env = testing::AddGlobalTestEnvironment(new Env);

// A header of the given owner that cleans itself up.
struct Header {
    HttpHeader h;
    explicit Header(http_hdr_owner_type owner = hoRequest) { httpHeaderInitFor(&h, owner); }
    ~Header() { httpHeaderClean(&h); }
    Header(const Header &) = delete;
    Header &operator=(const Header &) = delete;
    int parse(const std::string &block) { return httpHeaderParseFields(&h, block.data(), block.data() + block.size()); }
};

inline std::string packHeader(const HttpHeader *hdr)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerBindMemBuf(&p, &mb);
    httpHeaderPackTo(hdr, &p);
    std::string s(mb.buf, (size_t)mb.size);
    packerRelease(&p);
    memBufClean(&mb);
    return s;
}

// Runs a packing routine into a MemBuf and returns the text.
template <typename F>
std::string packWith(F f)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerBindMemBuf(&p, &mb);
    f(&p);
    std::string s(mb.buf, (size_t)mb.size);
    packerRelease(&p);
    memBufClean(&mb);
    return s;
}

inline std::string takeString(String s)
{
    std::string r = s.buf ? std::string(s.buf, s.len) : std::string();
    stringFree(&s);
    return r;
}

} // namespace http_test
