// The store log: its lines byte for byte with a fixed clock, with and
// without a memory object, and "none" against other names.
#include "store/store_log.h"

#include "tests/unit/store/disk_test_env.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace {

class StoreLog : public DiskStoreTest {
protected:
    std::vector<std::string> cacheDirLines() override { return {}; }
    const char *storeLogName() override { return "store.log"; }
};

TEST_F(StoreLog, LinesAreWrittenAsTheFormatLaysThemOut)
{
    const std::string body(1000, 'x');
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 1000\r\n"
                              "Date: Tue, 14 Nov 2023 22:00:00 GMT\r\nLast-Modified: Tue, 14 Nov 2023 21:00:00 GMT\r\n"
                              "Expires: Tue, 14 Nov 2023 23:00:00 GMT\r\n\r\n";
    const std::string url = "http://log.test/a?b";
    StoreEntry *e = fetchingEntry(url.c_str(), reply + body);
    const std::string key = storeKeyHex((const cache_key *)e->hash.key);
    storeLog(STORE_LOG_RELEASE, e);
    e->swap_dirn = 3;
    e->swap_filen = 0x1234A;
    storeLog(STORE_LOG_SWAPOUT, e);
    // The log URL keeps no login: "user:pw@" is left out.
    xfree(e->mem_obj->log_url != e->mem_obj->url ? e->mem_obj->log_url : nullptr);
    e->mem_obj->log_url = xstrdup("ftp://user:pw@log.test/f");
    e->mem_obj->reply->content_type.len = 0;
    storeLog(STORE_LOG_SWAPOUTFAIL, e);
    e->swap_dirn = -1;
    e->swap_filen = -1;
    // Without a memory object, question marks stand for what is not known.
    StoreEntry *bare = new_StoreEntry(0, nullptr, nullptr);
    bare->hash.key = e->hash.key;
    bare->swap_dirn = 1;
    bare->swap_filen = 7;
    storeLog(STORE_LOG_RELEASE, bare);
    bare->hash.key = nullptr;
    destroy_StoreEntry(bare);

    // Date, Last-Modified and Expires as seconds.
    const std::string times = " 1699999200 1699995600 1700002800 ";
    const std::string tail = " 1000/1000 GET ";
    EXPECT_EQ(storeLogText(),
              "1700000000.250 RELEASE -1 FFFFFFFF " + key + "  200" + times + "text/html" + tail + url + "\n" +
                  "1700000000.250 SWAPOUT 03 0001234A " + key + "  200" + times + "text/html" + tail + url + "\n" +
                  "1700000000.250 SO_FAIL 03 0001234A " + key + "  200" + times + "unknown" + tail +
                  "ftp://log.test/f\n" + "1700000000.250 RELEASE 01 00000007 " + key +
                  "   ?         ?         ?         ? ?/? ?/? ? ?\n");
    storeComplete(e);
    storeUnlockObject(e);
}

TEST_F(StoreLog, NoneKeepsNoLogAndOtherNamesAreFiles)
{
    storeLogFileClose();
    Config.cache_store_log = (char *)"none";
    storeLogFileOpen();
    StoreEntry *e = fetchingEntry("http://n.test/", "x");
    storeLog(STORE_LOG_RELEASE, e);
    EXPECT_THAT(logText(), testing::HasSubstr("Store logging disabled\n"));
    storeLogFileClose();
    // Letter case counts: "None" is a file name like any other.
    const std::string upper = dir + "/None";
    Config.cache_store_log = (char *)upper.c_str();
    storeLogFileOpen();
    storeLog(STORE_LOG_RELEASE, e);
    storeLogFileClose();
    EXPECT_THAT(diskTestReadFile(upper), testing::HasSubstr(" RELEASE "));
    Config.cache_store_log = nullptr;
    storeComplete(e);
    storeUnlockObject(e);
}

} // namespace
