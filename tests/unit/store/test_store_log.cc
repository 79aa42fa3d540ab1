// The store log: its lines byte for byte with a fixed clock, with and
// without a memory object, and "none" against other names.
#include "store/store_log.h"

#include "core/logfile.h"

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

// Each field as the line's printf layout would give it, for values that
// stretch it: negative times and numbers, a directory above 9, fields
// wider than their column, the largest and smallest values, an empty and
// a long content type, a URL login, and lines that end just before, at and
// just past the limit of one line.
TEST_F(StoreLog, FieldsMatchThePrintfLayoutAtTheirEdges)
{
    struct Case {
        int status;
        time_t date, lastmod, expires;
        int64_t content_length;
        int dirn, filen;
        long sec, usec;
        const char *url;
        size_t url_pad;  // bytes of path added to make the line long
        int line_end;    // with url_pad 0: the line's length less the limit, when not 0
        const char *ctype;
        size_t ctype_pad;
    } cases[] = {
        {200, -1, -1, -1, -1, -1, -1, 1700000000, 0, "http://a.test/", 0, 0, "a/b", 0},
        {504, 1234567890123LL, 0, 5, 1LL << 40, 12, 0xFFFFFF, 1700000000, 999000, "http://u:p@a.test/x@y", 0, 0, "a/b", 0},
        {99999, 7, -123456789, 1700000000, 0, 0, 0, 1700000000, 1000, "ftp://@a.test", 0, 0, "a/b", 0},
        {404, 1, 2, 3, 4, 5, 6, 1700000000, 7000, "http://a.test/long/", 9000, 0, "a/b", 0},
        {-2147483647 - 1, 2147483647, -2147483647 - 1, 0, INT64_MAX, 99, 0x7FFFFFFF, 2147483647, 999999, "http://a.test/", 0, 0, "", 0},
        {0, 0, 0, 0, INT64_MIN, 100, -2, -1, 0, "http://a.test/", 0, 0, "t/x", 0},
        {1, 9, 99, 999999999, 123, 1, 1, 5, 5000, "http://a.test/", 0, 0, "t/", 9000},
        {200, 1, 1, 1, 1, 1, 1, 123456789, 1000, "http://a.test/e/", 0, -2, "a/b", 0},
        {200, 1, 1, 1, 1, 1, 1, 123456789, 1000, "http://a.test/e/", 0, -1, "a/b", 0},
        {200, 1, 1, 1, 1, 1, 1, 123456789, 1000, "http://a.test/e/", 0, 0, "a/b", 0},
        {200, 1, 1, 1, 1, 1, 1, 123456789, 1000, "http://a.test/e/", 0, 1, "a/b", 0},
        {200, 1, 1, 1, 1, 1, 1, 1234567890, 1000, "http://a.test/e/", 0, 2, "a/b", 0},
    };
    for (const Case &c : cases) {
        std::string ctype = std::string(c.ctype) + std::string(c.ctype_pad, 'c');
        auto expected = [&](const std::string &shown, StoreEntry *e, HttpReply *r) {
            std::vector<char> want(LOGFILE_LINE_MAX * 3);
            int n = snprintf(want.data(), want.size() - 1, "%9d.%03d %-7s %02d %08X %s %4d %9d %9d %9d %s %lld/%d %s %s\n",
                             (int)c.sec, (int)(c.usec / 1000), "SWAPOUT", (int)e->swap_dirn,
                             (unsigned)(int32_t)e->swap_filen, storeKeyHex((const cache_key *)e->hash.key), c.status,
                             (int)c.date, (int)c.lastmod, (int)c.expires, ctype.empty() ? "unknown" : ctype.c_str(),
                             (long long)c.content_length, e->mem_obj->inmem_hi - r->hdr_sz, "GET", shown.c_str());
            return std::string(want.data(), (size_t)n);
        };
        std::string url = std::string(c.url) + std::string(c.url_pad, 'p');
        const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: a/b\r\n\r\n";
        for (int round = 0; round < 2; round++) {
            StoreEntry *e = fetchingEntry(url.c_str(), reply + "body");
            HttpReply *r = e->mem_obj->reply;
            r->sline.status = c.status;
            r->date = c.date;
            r->last_modified = c.lastmod;
            r->expires = c.expires;
            r->content_length = c.content_length;
            stringReassign(&r->content_type, ctype.c_str());
            e->swap_dirn = c.dirn;
            e->swap_filen = c.filen;
            current_time.tv_sec = c.sec;
            current_time.tv_usec = c.usec;
            const std::string shown = url.find("u:p@") != std::string::npos ? "http://a.test/x@y"
                                      : url.rfind("ftp://@", 0) == 0       ? "ftp://a.test"
                                                                            : url;
            std::string want = expected(shown, e, r);
            if (round == 0 && c.line_end != 0) {
                // the same entry again with its URL grown to end the line where asked
                url += std::string((size_t)((long)LOGFILE_LINE_MAX + c.line_end - (long)want.size()), 'q');
                e->swap_dirn = -1;
                e->swap_filen = -1;
                storeComplete(e);
                storeUnlockObject(e);
                continue;
            }
            if (want.size() > LOGFILE_LINE_MAX) {
                want.resize(LOGFILE_LINE_MAX);
                want.back() = '\n';
            }
            storeLogFileClose();
            ::unlink(storeLogPath.c_str());
            storeLogFileOpen();
            storeLog(STORE_LOG_SWAPOUT, e);
            EXPECT_EQ(storeLogText(), want) << c.url << " " << c.line_end;
            e->swap_dirn = -1;
            e->swap_filen = -1;
            storeComplete(e);
            storeUnlockObject(e);
            break;
        }
    }
    current_time.tv_sec = 1700000000;
    current_time.tv_usec = 250000;
}

// The log URL without its login: "user:pw@" between "://" and the first
// "/", "?" or "#" after it, up to the last "@" there; nothing else changes.
TEST_F(StoreLog, TheLoginLeavesTheLogUrlAndNothingElseDoes)
{
    const struct {
        const char *url, *shown;
    } cases[] = {
        {"http://u:p@h.test/x", "http://h.test/x"},
        {"http://u@h.test", "http://h.test"},
        {"http://a@b@h.test:8/x@y", "http://h.test:8/x@y"},  // the last "@" of the authority
        {"http://h.test/x@y", "http://h.test/x@y"},          // an "@" in the path is kept
        {"http://h.test?u@v", "http://h.test?u@v"},
        {"http://h.test#u@v", "http://h.test#u@v"},
        {"http://@h.test/", "http://h.test/"},
        {"http://u@", "http://"},
        {"http://", "http://"},
        {"h.test/u@v", "h.test/u@v"},                       // no "://" at all
        {"mailto:u@h.test", "mailto:u@h.test"},
        {"a:b:/c://u@h/", "a:b:/c://h/"},                   // the first "://" counts
        {"x:/", "x:/"},
        {"x:", "x:"},
        {"urn:x://u@h", "urn:x://h"},
        {"", ""},
    };
    StoreEntry *e = fetchingEntry("http://log.test/", "HTTP/1.0 200 OK\r\n\r\n");
    for (const auto &c : cases) {
        storeLogFileClose();
        ::unlink(storeLogPath.c_str());
        storeLogFileOpen();
        xfree(e->mem_obj->log_url != e->mem_obj->url ? e->mem_obj->log_url : nullptr);
        e->mem_obj->log_url = xstrdup(c.url);
        storeLog(STORE_LOG_RELEASE, e);
        const std::string line = storeLogText();
        EXPECT_EQ(line.substr(line.find(" GET ") + 5), std::string(c.shown) + "\n") << c.url;
    }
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
