#include "store/store_log.h"

#include "config/cache_cf.h"
#include "core/debug.h"
#include "core/logfile.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpReply.h"
#include "http/url.h"
#include "store/store.h"

#include <cinttypes>
#include <cstring>
#include <string>

const char *const storeLogTags[] = {"CREATE", "SWAPIN", "SWAPOUT", "RELEASE", "SO_FAIL"};

static BufferedLog *storelog = nullptr;

// The URL as the log shows it: no login, no password.
static std::string storeLogUrl(const char *url)
{
    std::string s(url ? url : "");
    size_t scheme = s.find("://");
    if (scheme == std::string::npos)
        return s;
    size_t auth = scheme + 3;
    size_t auth_end = s.find_first_of("/?#", auth);
    if (auth_end == std::string::npos)
        auth_end = s.size();
    size_t at = s.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
    if (at == std::string::npos || at < auth)
        return s;
    s.erase(auth, at + 1 - auth);
    return s;
}

void storeLog(int tag, const StoreEntry *e)
{
    if (storelog == nullptr)
        return;
    const MemObject *mem = e->mem_obj;
    const int secs = (int)current_time.tv_sec;
    const int msecs = (int)(current_time.tv_usec / 1000);
    const char *key = e->hash.key ? storeKeyHex((const cache_key *)e->hash.key) : "";
    if (mem) {
        if (mem->log_url == nullptr) {
            debug(20, 1)("storeLog: NULL log_url for %s\n", storeLogUrl(mem->url).c_str());
            storeEntryDebugDump(e, 1);
        }
        const HttpReply *reply = mem->reply;
        const char *ctype = reply && reply->content_type.len ? reply->content_type.buf : "unknown";
        const std::string url = storeLogUrl(mem->log_url ? mem->log_url : mem->url);
        logfileFormat(storelog, "%9d.%03d %-7s %02d %08X %s %4d %9d %9d %9d %s %" PRId64 "/%d %s %s\n", secs, msecs,
                      storeLogTags[tag], (int)e->swap_dirn, (unsigned)(int32_t)e->swap_filen, key,
                      reply ? reply->sline.status : 0, reply ? (int)reply->date : -1,
                      reply ? (int)reply->last_modified : -1, reply ? (int)reply->expires : -1, ctype,
                      reply ? reply->content_length : (int64_t)-1,
                      mem->inmem_hi - (reply ? reply->hdr_sz : 0), urlMethodName(mem->method), url.c_str());
    } else {
        logfileFormat(storelog, "%9d.%03d %-7s %02d %08X %s   ?         ?         ?         ? ?/? ?/? ? ?\n", secs,
                      msecs, storeLogTags[tag], (int)e->swap_dirn, (unsigned)(int32_t)e->swap_filen, key);
    }
}

void storeLogFileOpen(void)
{
    if (storelog)
        return;
    const char *path = Config.cache_store_log;
    if (path == nullptr)
        return;
    if (strcmp(path, "none") == 0) {
        debug(20, 1)("Store logging disabled\n");
        return;
    }
    storelog = logfileOpen(path, 0, 1);
}

void storeLogFileClose(void)
{
    if (storelog == nullptr)
        return;
    logfileShut(storelog);
    storelog = nullptr;
}

void storeLogFileRotate(void)
{
    if (storelog)
        logfileRotate(storelog);
}
