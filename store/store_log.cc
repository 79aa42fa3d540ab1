/*
 * Writes one text line per store event to the store log. Each line starts with the time, tag,
 * directory, file number and key, followed by reply details and the URL when the entry has a
 * memory object. All functions share one log handle, which is null while logging is off; storeLog
 * then returns at once, so callers need not check. Logins are cut out of URLs before they are
 * written.
 */
#include "store/store_log.h"

#include "config/cache_cf.h"
#include "core/debug.h"
#include "core/logfile.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpReply.h"
#include "http/url.h"
#include "store/store.h"
#include "store/store_key_md5.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>

// Indexed by the tag given to storeLog, so the order must match the tag values. The longest names
// have 7 characters, the width used for this field.
const char *const storeLogTags[] = {"CREATE", "SWAPIN", "SWAPOUT", "RELEASE", "SO_FAIL"};

static BufferedLog *storelog = nullptr;

// The part of a URL the log leaves out: the login and password before "@".
static void storeLogUrlLogin(std::string_view url, size_t *from, size_t *len)
{
    *from = *len = 0;
    // one pass over the authority (a line per released object: the string
    // searches cost more than the few bytes they look at)
    const char *const b = url.data();
    const char *const e = b + url.size();
    // a login ends in "@": most URLs have none at all
    if (memchr(b, '@', url.size()) == nullptr)
        return;
    const char *p = b;
    for (;;) {
        p = static_cast<const char *>(memchr(p, ':', (size_t)(e - p)));
        if (p == nullptr)
            return;
        // The length test comes first so that p[1] and p[2] stay inside the view. A colon without
        // "//" is skipped and the search goes on.
        if (e - p >= 3 && p[1] == '/' && p[2] == '/')
            break;
        p++;
    }
    const char *const auth = p + 3;
    const char *at = nullptr;
    for (p = auth; p < e && *p != '/' && *p != '?' && *p != '#'; p++)
        if (*p == '@')
            at = p;
    if (at == nullptr)
        return;
    *from = (size_t)(auth - b);
    *len = (size_t)(at + 1 - auth);
}

// The URL as the log shows it: no login, no password.
static std::string storeLogUrl(const char *url)
{
    std::string s(url ? url : "");
    size_t from, len;
    storeLogUrlLogin(s, &from, &len);
    s.erase(from, len);
    return s;
}

void storeLog(int tag, const StoreEntry *e)
{
    if (storelog == nullptr)
        return;
    const MemObject *mem = e->mem_obj;
    const int secs = (int)current_time.tv_sec;
    const int msecs = (int)(current_time.tv_usec / 1000);
    // A missing log_url is reported, but the line is still written, with mem->url in its place.
    if (mem && mem->log_url == nullptr) {
        debug(20, 1)("storeLog: NULL log_url for %s\n", storeLogUrl(mem->url).c_str());
        storeEntryDebugDump(e, 1);
    }
    // The buffer is kept between calls, so it must be cleared before each line.
    static LogLine line;
    line.clear();
    line.seconds(secs);
    line.put('.');
    line.number(msecs, 3, true);
    line.put(' ');
    line.textLeft(storeLogTags[tag], 7);
    line.put(' ');
    line.number(e->swap_dirn, 2, true);
    line.put(' ');
    // Fills eight digits from the right, lowest four bits first: 0x1A2B gives 00001A2B, and -1
    // gives FFFFFFFF.
    line.fill<8>([v = (unsigned)(int32_t)e->swap_filen](char *out) mutable {
        static const char hexdigits[] = "0123456789ABCDEF";
        for (int i = 7; i >= 0; i--, v >>= 4)
            out[i] = hexdigits[v & 15];
        return 8;
    });
    line.put(' ');
    if (e->hash.key)
        line.fill<MD5_DIGEST_CHARS * 2>([key = static_cast<const cache_key *>(e->hash.key)](char *out) {
            storeKeyHexInto(key, out);
            return MD5_DIGEST_CHARS * 2;
        });
    if (mem) {
        const HttpReply *reply = mem->reply;
        line.put(' ');
        line.number(reply ? reply->sline.status : 0, 4);
        line.put(' ');
        line.number(reply ? (int)reply->date : -1, 9);
        line.put(' ');
        line.number(reply ? (int)reply->last_modified : -1, 9);
        line.put(' ');
        line.number(reply ? (int)reply->expires : -1, 9);
        line.put(' ');
        if (reply && reply->content_type.len)
            line.text(reply->content_type.buf);
        else
            line.text("unknown", 7);
        line.put(' ');
        line.number(reply ? reply->content_length : (int64_t)-1, 0);
        line.put('/');
        // Body bytes held so far, beside the announced length: with inmem_hi 1500 and a 300-byte
        // header this is 1200.
        line.number(mem->inmem_hi - (reply ? reply->hdr_sz : 0), 0);
        line.put(' ');
        line.text(urlMethodName(mem->method));
        line.put(' ');
        const char *u = mem->log_url ? mem->log_url : mem->url;
        const std::string_view url(u ? u : "");
        size_t from, len;
        storeLogUrlLogin(url, &from, &len);
        // Writes the pieces on either side of the login; with no login the first is empty and the
        // second is the whole URL.
        line.text(url.substr(0, from));
        line.text(url.substr(from + len));
    } else {
        // Without a memory object, question marks stand for the same eight fields, from status to
        // URL.
        line.text("   ?         ?         ?         ? ?/? ?/? ? ?");
    }
    line.finish();
    logfileAppend(storelog, line.buf, (int)line.n);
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
    // Reset so that storeLog goes quiet and storeLogFileOpen can open the log again.
    storelog = nullptr;
}

void storeLogFileRotate(void)
{
    if (storelog)
        logfileRotate(storelog);
}
