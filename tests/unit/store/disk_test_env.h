// Cache directories for store tests: configured from cache_dir lines as the
// configuration file would give them, their trees made as -z makes them,
// and a fixture with a started store over them.
#pragma once

#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/url.h"
#include "http/mime.h"
#include "store/OS2store_dir_ufs.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_dir.h"
#include "store/store_log.h"
#include "store/store_rebuild.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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

// The tree of every configured directory, then each directory started as
// the store starts them, and their rebuild run to its end.
inline void diskTestStartDirs()
{
    store_dirs_rebuilding = 1;
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        CacheDir *dir = &Config.cacheSwap.items[i];
        dir->newfs(dir);
        dir->init(dir);
    }
    storeRebuildBegin();
    for (int i = 0; i < 100000 && store_dirs_rebuilding; i++)
        eventRun();
}

inline void diskTestFreeDirs()
{
    reconfiguring = 0;
    free_cache_directory(&Config.cacheSwap);
    store_swap_size = 0;
    store_swap_max_size = 0;
    n_disk_objects = 0;
}

inline std::string diskTestReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void diskTestWriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// A reply as an origin sends it: status line, header, body.
inline std::string diskTestReply(const std::string &body, const std::string &extra = "")
{
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

// What a store client was handed.
struct DiskTestReader {
    std::vector<ssize_t> sizes;
    std::string data;
    char buf[16384];
    store_client *sc = nullptr;
    StoreEntry *e = nullptr;
};

struct DiskTestBox {
    DiskTestReader *r;
};

inline void diskTestReaderCallback(void *data, char *buf, ssize_t size)
{
    DiskTestReader *r = static_cast<DiskTestBox *>(data)->r;
    r->sizes.push_back(size);
    if (size > 0)
        r->data.append(buf, static_cast<size_t>(size));
}

// A started store over the directories that cacheDirLines() names (each
// the rest of a cache_dir line; "%s" stands for the test's folder).
class DiskStoreTest : public ::testing::Test {
protected:
    std::string dir;
    std::string log;

    virtual std::vector<std::string> cacheDirLines() { return {"ufs %s/c0 10 2 2"}; }
    virtual const char *storeLogName() { return nullptr; }

    static void SetUpTestSuite()
    {
        static bool done = false;
        if (done)
            return;
        done = true;
        memInit();
        cbdataInit();
        eventSetup();
        httpHeaderModuleInit();
        httpReplyModuleInit();
        urlInitialize();
        cbdataSetupType(CBDATA_generic_cbdata, "generic_cbdata", sizeof(void *), nullptr);
        storeRegisterModules();
    }

    void SetUp() override
    {
        char tmpl[] = "/tmp/velko-disk-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/cache.log";
        debugResetForTest();
        stderr_debug_level = -1;
        for (int s : {3, 8, 36, 47, 79, 81})
            debugLevels[s] = 3;
        debugLevels[20] = 5;
        debugLogFileOpen(log.c_str());
        velko_curtime = 1700000000;
        current_time.tv_sec = 1700000000;
        current_time.tv_usec = 250000;
        Config.cache_mem = 8 << 20;
        Config.maximum_object_size = 4096 << 10;
        Config.minimum_object_size = 0;
        Config.maximum_object_size_in_memory = 8 << 10;
        Config.cache_swap_low = 90;
        Config.cache_swap_high = 95;
        Config.store_avg_object_size = 13;
        Config.store_objects_per_bucket = 20;
        Config.max_open_disk_fds = 0;
        Config.memory_replacement_policy = nullptr;
        Config.cache_replacement_policy = nullptr;
        Config.cache_swap_log = nullptr;
        Config.quick_abort_min = 16;
        Config.quick_abort_max = 16;
        Config.quick_abort_pct = 95;
        Config.store_dir_select_algorithm = nullptr;
        storeLogPath = storeLogName() ? dir + "/" + storeLogName() : "";
        Config.cache_store_log = storeLogName() ? (char *)storeLogPath.c_str() : nullptr;
        startStore();
    }

    void TearDown() override
    {
        stopStore();
        Config.cache_store_log = nullptr;
        debugResetForTest();
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }

    // Called with the trees made, before the store starts.
    virtual void beforeStart() {}

    // As the process starts: the directories read from their lines, the
    // trees made, the store started and its rebuild run to the end.
    void startStore()
    {
        for (const std::string &l : cacheDirLines()) {
            std::string line = l;
            size_t at = line.find("%s");
            if (at != std::string::npos)
                line.replace(at, 2, dir);
            diskTestParseDir(line);
        }
        for (int i = 0; i < Config.cacheSwap.n_configured; i++)
            Config.cacheSwap.items[i].newfs(&Config.cacheSwap.items[i]);
        beforeStart();
        store_dirs_rebuilding = 1;
        storeInitialize();
        runRebuild();
        // What remains queued is periodic: the tests run it themselves.
        eventFreeMemory();
        store_io_stats = StoreIoStats{};
    }

    // Runs the events that are due until the rebuild has ended.
    static void runRebuild()
    {
        for (int i = 0; i < 100000 && store_dirs_rebuilding; i++)
            eventRun();
        ASSERT_EQ(store_dirs_rebuilding, 0);
    }

    // As the process ends: everything freed; the files stay.
    void stopStore()
    {
        storeFreeMemory();
        storeLogFileClose();
        eventFreeMemory();
        diskTestFreeDirs();
        EXPECT_EQ(store_open_disk_fd, 0) << "a swap file was left open";
        store_open_disk_fd = 0;
    }

    // A stop and a start over the same folder; a clean stop writes the
    // clean logs first, as the shutdown does.
    void restart(bool clean)
    {
        if (clean)
            storeDirWriteCleanLogs(0);
        stopStore();
        startStore();
    }

    std::string logText()
    {
        fflush(debugLogStream());
        return diskTestReadFile(log);
    }

    // The store log as written so far (closed and opened again around the read).
    std::string storeLogText()
    {
        storeLogFileClose();
        std::string s = diskTestReadFile(storeLogPath);
        storeLogFileOpen();
        return s;
    }

    static CacheDir *cacheDir(int i) { return &Config.cacheSwap.items[i]; }
    static int tableCount() { return store_table ? store_table->count : 0; }

    std::string swapPath(const StoreEntry *e)
    {
        return storeUfsDirFullPath(cacheDir(e->swap_dirn), e->swap_filen, nullptr);
    }

    static request_flags cachableFlags()
    {
        request_flags f = null_request_flags;
        f.cachable = 1;
        f.hierarchical = 1;
        return f;
    }

    // A pending public entry holding bytes, its reply header parsed as the
    // HTTP gateway parses it.
    static StoreEntry *fetchingEntry(const char *url, const std::string &bytes)
    {
        StoreEntry *e = storeCreateEntry(url, url, cachableFlags(), METHOD_GET);
        storeSetPublicKey(e);
        size_t end = mimeHeadersEnd(bytes.data(), bytes.size());
        if (end)
            httpReplyParseBuffer(e->mem_obj->reply, bytes.data(), bytes.data() + end);
        if (!bytes.empty())
            storeAppend(e, bytes.data(), (int)bytes.size());
        return e;
    }

    // An entry fetched whole and swapped out, then known only on disk (its
    // memory copy dropped, as a restart or the memory limit would leave it).
    static StoreEntry *entryOnDisk(const char *url, const std::string &bytes)
    {
        StoreEntry *e = fetchingEntry(url, bytes);
        storeComplete(e);
        storeUnlockObject(e);
        if (e->mem_obj)
            storePurgeMem(e);
        return e;
    }

    // Reads a whole object through a new store client, copy by copy;
    // at_header, when given, sees the memory object once the first bytes
    // (and the reply parsed from them) are in.
    DiskTestReader readAll(StoreEntry *e, const std::function<void(MemObject *)> &at_header = nullptr)
    {
        DiskTestReader r;
        storeLockObject(e);
        storeEnsureMemObject(e, storeEntryUrlOrJunk(e), nullptr);
        DiskTestBox *b = static_cast<DiskTestBox *>(cbdataAllocate(CBDATA_generic_cbdata));
        b->r = &r;
        r.e = e;
        r.sc = storeClientAttach(e, b);
        for (int i = 0; i < 1000; i++) {
            size_t before = r.sizes.size();
            storeClientCopy(r.sc, e, r.data.size(), r.data.size(), sizeof(r.buf), r.buf, diskTestReaderCallback, b);
            eventRun();
            if (i == 0 && at_header && !r.sizes.empty())
                at_header(e->mem_obj);
            if (r.sizes.size() == before || r.sizes.back() <= 0)
                break;
        }
        storeUnregister(r.sc, e, b);
        cbdataFree(b);
        storeUnlockObject(e);
        return r;
    }

    std::string readUrl;
    std::string storeLogPath;

    const char *storeEntryUrlOrJunk(const StoreEntry *e)
    {
        return e->mem_obj ? e->mem_obj->url : readUrl.c_str();
    }
};
