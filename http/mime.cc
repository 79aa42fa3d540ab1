/*
 * Searches raw header text for its end or for one header's value, and keeps a table that maps file
 * names to a content type, encoding, icon and transfer mode. mimeInit reads the table from a file
 * and then puts the icons it names into the store as complete replies under internal URLs. Lookups
 * walk the list in file order and the first matching pattern wins, so the order of rows matters.
 * The strings they return belong to the table and end with the next mimeFreeTable or successful
 * mimeInit. Header values and icon URLs come from static buffers that later calls overwrite.
 */
#include "http/mime.h"

#include "config/cache_cf.h"
#include "core/debug.h"
#include "core/disk.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/internal.h"
#include "http/stat.h"
#include "http/url.h"
#include "platform/velko_build.h"
#include "store/store.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <regex.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#define MIME_DEBUG 25
#define GET_HDR_SZ 1024
#define MIME_LINE_SZ 4096
#define MIME_ICON_DIR "/velko-internal-static/icons/"

// The end of the first empty line ("\n" or "\r\n" at a line's start): a
// line's first byte (or the one after its leading CR) is looked at, then
// the scan jumps to the line's LF at once, since most bytes are inside lines.
size_t mimeHeadersEnd(const char *text, size_t length)
{
    // Returns an offset just past the empty line, or 0 when there is none yet. For "A:
    // b\r\n\r\nxyz" the scan jumps from the first line to offset 6, finds CR and LF there and
    // returns 8, where "xyz" starts.
    velko_assert(text != nullptr);
    size_t i = 0;
    while (i < length) {
        if (text[i] == '\n')
            return i + 1;
        if (text[i] == '\r') {
            if (++i == length)
                return 0;
            if (text[i] == '\n')
                return i + 1;
        }
        // The byte at i is known not to be LF, so the search can start one further on. The length
        // check keeps i inside text, which need not end in NUL.
        if (++i == length)
            return 0;
        const void *nl = memchr(text + i, '\n', length - i);
        if (nl == nullptr)
            return 0;
        i = static_cast<size_t>(static_cast<const char *>(nl) - text) + 1;
    }
    return 0;
}

// Copies each line that starts with the name into the static buffer and returns a pointer to the
// value inside it, so a caller must use or copy the value before the next call. If a prefix is
// given, lines whose value fails it are passed over and the search goes on.
char *mime_get_header(const char *text, const char *name, const char *prefix)
{
    static char header[GET_HDR_SZ];
    velko_assert(NULL != name);
    if (!text)
        return nullptr;
    size_t namelen = strlen(name);
    // The name and at least its separator must fit the copied line.
    if (namelen >= GET_HDR_SZ - 1)
        return nullptr;
    size_t prefixlen = prefix ? strlen(prefix) : 0;
    debug(MIME_DEBUG, 5)("mime_get_header: looking for '%s'\n", name);
    for (const char *p = text; *p;) {
        if (strcmp(p, "\r\n\r\n") == 0 || strcmp(p, "\n\n") == 0)
            return nullptr;
        while (isspace((unsigned char)*p))
            p++;
        if (!*p)
            break;
        // The byte after the name must be a separator, otherwise "Host" would also match
        // "Hostname: x". Reading p[namelen] is within bounds, because a match of namelen
        // characters means the text reaches at least its NUL there.
        if (strncasecmp(p, name, namelen) == 0 &&
            (isspace((unsigned char)p[namelen]) || p[namelen] == ':')) {
            // A longer line is cut to 1023 bytes, so the value returned may be incomplete. The
            // earlier limit on namelen keeps header + namelen inside the copy.
            size_t linelen = strcspn(p, "\r\n");
            if (linelen > GET_HDR_SZ - 1)
                linelen = GET_HDR_SZ - 1;
            memcpy(header, p, linelen);
            header[linelen] = '\0';
            debug(MIME_DEBUG, 5)("mime_get_header: checking '%s'\n", header);
            // got records that a colon or blank really followed the name in the copy. A line with
            // the name alone stops at the NUL and is not a match.
            char *q = header + namelen;
            bool got = false;
            if (*q == ':') {
                q++;
                got = true;
            }
            while (isspace((unsigned char)*q)) {
                q++;
                got = true;
            }
            // The prefix has to end at a word boundary: "text" accepts "text/html" but not
            // "textual".
            if (got && prefix) {
                if (strncasecmp(q, prefix, prefixlen) != 0 || isalpha((unsigned char)q[prefixlen]))
                    got = false;
            }
            if (got) {
                debug(MIME_DEBUG, 5)("mime_get_header: returning '%s'\n", q);
                return q;
            }
        }
        // Steps over one line-end byte only; the blank skipping at the top of the loop takes the
        // rest, such as the LF of a CRLF.
        p += strcspn(p, "\r\n");
        if (*p)
            p++;
    }
    return nullptr;
}

char *mimeGetHeaderPlain(const char *text, const char *name)
{
    return mime_get_header(text, name, nullptr);
}

// ---------------------------------------------------------------------------
// The MIME table

struct mimeEntry {
    char *pattern;
    regex_t compiled_pattern;
    // The text columns are stored as read, "-" included, so readers have to pass them through
    // mimeValue.
    char *content_type;
    char *icon;
    char *content_encoding;
    // 'A' for text or 'I' for everything else, the letters of the FTP TYPE command.
    char transfer_mode;
    unsigned int view_option : 1;
    unsigned int download_option : 1;
    mimeEntry *next;
};

static mimeEntry *MimeTable = nullptr;
// Points at the link the next entry goes into: MimeTable itself while the list is empty, then the
// last entry's next. This keeps file order without a walk to the end.
static mimeEntry **MimeTableTail = &MimeTable;

static const mimeEntry *mimeFindEntry(const char *fn, int skip_encodings);
static const char *mimeValue(const char *text);
static int mimeParseLine(const char *line, char *buf);
static void mimeLoadIconFile(const char *icon);

// "-" in a column means none.
static const char *mimeValue(const char *text)
{
    return text && strcmp(text, "-") != 0 ? text : nullptr;
}

// With skip_encodings set, a row that has an encoding but no type only strips the last suffix, and
// the search starts again from the first row. If such a row matches "a.tar.gz", the result is
// whatever matches "a.tar". Without the flag the first match is returned as it is.
static const mimeEntry *mimeFindEntry(const char *fn, int skip_encodings)
{
    std::string name(fn);
    for (;;) {
        const mimeEntry *m = MimeTable;
        for (; m; m = m->next) {
            if (regexec(&m->compiled_pattern, name.c_str(), 0, nullptr, 0) == 0)
                break;
        }
        if (!skip_encodings || m == nullptr)
            return m;
        // a compression suffix: the type is that of the name before it
        if (mimeValue(m->content_type) || !mimeValue(m->content_encoding))
            return m;
        // Each round makes the name shorter, so the loop ends. With no dot left there is nothing
        // to strip, and the name counts as unknown.
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos)
            return nullptr;
        name.resize(dot);
    }
}

const char *mimeContentTypeFor(const char *name)
{
    const mimeEntry *m = mimeFindEntry(name, 1);
    return m ? mimeValue(m->content_type) : nullptr;
}

// The suffix must not be skipped here, since the row for the compressed name is the one that holds
// the encoding.
const char *mimeContentEncodingFor(const char *name)
{
    const mimeEntry *m = mimeFindEntry(name, 0);
    return m ? mimeValue(m->content_encoding) : nullptr;
}

// Names without a row are transferred as binary, which leaves their bytes unchanged.
char mimeTransferModeFor(const char *name)
{
    const mimeEntry *m = mimeFindEntry(name, 0);
    return m ? m->transfer_mode : 'I';
}

const char *mimeIconFor(const char *name)
{
    const mimeEntry *m = mimeFindEntry(name, 1);
    return m ? mimeValue(m->icon) : nullptr;
}

// Returns "" rather than null when there is no icon. The short form is a path without scheme and
// host; the long form sits in the buffer of internalPeerUrl, so any later URL built there
// overwrites it.
const char *mimeIconUrlFor(const char *name)
{
    static char url[MAX_URL];
    const char *icon = mimeIconFor(name);
    if (icon == nullptr)
        return "";
    if (Config.short_icon_urls) {
        snprintf(url, sizeof(url), "%s%s", MIME_ICON_DIR, icon);
        return url;
    }
    return internalLocalUrl(MIME_ICON_DIR, icon);
}

int mimeViewOptionFor(const char *name)
{
    const mimeEntry *m = mimeFindEntry(name, 0);
    return m ? m->view_option : 0;
}

// Unlike the view option, this one is taken from the row found after compression suffixes are
// stripped.
int mimeDownloadOptionFor(const char *name)
{
    const mimeEntry *m = mimeFindEntry(name, 1);
    return m ? m->download_option : 0;
}

void mimeFreeTable(void)
{
    while (MimeTable) {
        mimeEntry *m = MimeTable;
        MimeTable = m->next;
        xfree(m->pattern);
        xfree(m->content_type);
        xfree(m->icon);
        xfree(m->content_encoding);
        regfree(&m->compiled_pattern);
        xfree(m);
    }
    // The tail pointed into an entry that is now freed; without this reset the next append would
    // write through it.
    MimeTableTail = &MimeTable;
}

// One line of the table, comments and line ends already gone; buf is a
// scratch copy of it. 1 when it added an entry.
static int mimeParseLine(const char *line, char *buf)
{
    // strtok_r cuts up buf, while line stays whole for the messages. The first five words are
    // required: pattern, type, icon, encoding and mode. Further words are options, and an unknown
    // one is logged without dropping the row.
    static const char w_space[] = " \t\r\n";
    char *save = nullptr;
    char *words[5];
    int n = 0;
    while (n < 5) {
        char *t = strtok_r(n ? nullptr : buf, w_space, &save);
        if (t == nullptr)
            break;
        words[n++] = t;
    }
    if (n < 5) {
        debug(MIME_DEBUG, 1)("mimeInit: parse error: '%s'\n", line);
        return 0;
    }
    mimeEntry *m = (mimeEntry *)xcalloc(1, sizeof(*m));
    // Compiled before any string is copied, so on failure only the entry itself has to be freed.
    // REG_ICASE makes names match in either case, and REG_NOSUB fits the lookups, which ask only
    // whether there is a match.
    if (regcomp(&m->compiled_pattern, words[0], REG_EXTENDED | REG_NOSUB | REG_ICASE) != 0) {
        debug(MIME_DEBUG, 1)("mimeInit: regcomp error: '%s'\n", line);
        xfree(m);
        return 0;
    }
    m->pattern = xstrdup(words[0]);
    m->content_type = xstrdup(words[1]);
    m->icon = xstrdup(words[2]);
    m->content_encoding = xstrdup(words[3]);
    m->transfer_mode = strcasecmp(words[4], "ascii") == 0 || strcasecmp(words[4], "text") == 0 ? 'A' : 'I';
    for (char *opt = strtok_r(nullptr, w_space, &save); opt; opt = strtok_r(nullptr, w_space, &save)) {
        if (strcmp(opt, "+download") == 0)
            m->download_option = 1;
        else if (strcmp(opt, "+view") == 0)
            m->view_option = 1;
        else
            debug(MIME_DEBUG, 1)("mimeInit: unknown option: '%s' (%s)\n", line, opt);
    }
    *MimeTableTail = m;
    // Relies on xcalloc having cleared m->next, which ends the list.
    MimeTableTail = &m->next;
    debug(MIME_DEBUG, 5)("mimeInit: added '%s'\n", line);
    return 1;
}

void mimeInit(const char *filename)
{
    if (filename == nullptr)
        return;
    // a trailing blank of the setting is not part of the name
    std::string path(filename);
    while (!path.empty() && isspace((unsigned char)path.back()))
        path.pop_back();
    FILE *fp = fopen(path.c_str(), "re");
    if (fp == nullptr) {
        debug(MIME_DEBUG, 1)("mimeInit: %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    // The old table is dropped only once the new file is open, so a wrong path leaves the previous
    // table in use.
    mimeFreeTable();
    char line[MIME_LINE_SZ];
    char scratch[MIME_LINE_SZ];
    while (fgets(line, sizeof(line), fp)) {
        size_t len = strlen(line);
        // A full buffer without a newline means the line goes on. Its remainder is read away
        // first, or the next fgets would take that tail for a row of its own.
        if (len == sizeof(line) - 1 && line[len - 1] != '\n' && !feof(fp)) {
            // longer than a line may be: the whole line is refused, not cut
            int c;
            while ((c = fgetc(fp)) != EOF && c != '\n')
                ;
            debug(MIME_DEBUG, 1)("mimeInit: parse error: '%s'\n", line);
            continue;
        }
        // A # anywhere starts a comment, so no column can contain one, not even the pattern.
        line[strcspn(line, "#")] = '\0';
        line[strcspn(line, "\r\n")] = '\0';
        if (line[strspn(line, " \t")] == '\0')
            continue;
        memcpy(scratch, line, strlen(line) + 1);
        mimeParseLine(line, scratch);
    }
    fclose(fp);
    // Icons wait until all rows are in, because an icon's own content type is looked up in this
    // same table and its row may come after the one that names it.
    for (const mimeEntry *m = MimeTable; m; m = m->next) {
        if (mimeValue(m->icon))
            mimeLoadIconFile(m->icon);
    }
    debug(MIME_DEBUG, 1)("Loaded Icons.\n");
}

// ---------------------------------------------------------------------------
// Icons: internal objects of the store, kept for the process's life

static void mimeLoadIconFile(const char *icon)
{
    const char *type = mimeContentTypeFor(icon);
    if (type == nullptr)
        fatalError("Unknown icon format while reading mime.conf\n");
    // Copied out of the shared URL buffer, since the URL is needed until the end of this function.
    char url[MAX_URL];
    boundedStrCopy(url, internalLocalUrl(MIME_ICON_DIR, icon), sizeof(url));
    // Several rows may name the same icon, and a repeated mimeInit meets those loaded before; an
    // icon already in the store is not read again.
    if (storeGetPublicByUrl(url, METHOD_GET))
        return;
    char path[VELKO_PATH_LEN];
    const char *dir = Config.icon_directory ? Config.icon_directory : "";
    // snprintf returns the length it needed, so a result of at least the buffer size means the
    // path was cut, and a cut path could name another file.
    if (snprintf(path, sizeof(path), "%s/%s", dir, icon) >= (int)sizeof(path)) {
        debug(MIME_DEBUG, 0)("mimeLoadIconFile: %s/%s: %s\n", dir, icon, strerror(ENAMETOOLONG));
        return;
    }
    const int fd = file_open(path, O_RDONLY);
    if (fd < 0) {
        debug(MIME_DEBUG, 0)("mimeLoadIconFile: %s: %s\n", path, strerror(errno));
        return;
    }
    struct stat sb;
    if (fstat(fd_table[fd].handle, &sb) < 0) {
        debug(MIME_DEBUG, 0)("mimeLoadIconFile: FD %d: fstat: %s\n", fd, strerror(errno));
        file_close(fd);
        return;
    }
    request_flags flags = null_request_flags;
    flags.cachable = 1;
    StoreEntry *e = storeCreateEntry(url, url, flags, METHOD_GET);
    velko_assert(e != nullptr);
    EBIT_SET(e->flags, ENTRY_SPECIAL);
    storeSetPublicKey(e);
    storeBeginBuffering(e);
    request_t *r = urlParse(METHOD_GET, url);
    if (r == nullptr)
        fatalError("mimeLoadIcon: cannot parse internal URL");
    // The entry keeps its own reference to the request parsed from the icon's URL.
    e->mem_obj->request = requestRetain(r);
    HttpReply *reply = e->mem_obj->reply;
    httpReplyRecycle(reply);
    http_version_t ver = {1, 0};
    httpReplyFillHeaders(reply, ver, HTTP_OK, nullptr, type, (int64_t)sb.st_size, sb.st_mtime, -1);
    HttpHdrCc *cc = httpHdrCcAllocate();
    // Clients may reuse an icon for 86400 seconds, one day, before checking it again.
    httpHdrCcAssignMaxAge(cc, 86400);
    httpHeaderSetCacheControl(&reply->header, cc);
    // The header has its field by now, so the temporary object can go.
    httpHdrCcDelete(cc);
    httpReplyCacheValues(reply);
    httpReplyStoreAppend(reply, e);
    // Must stay between the header and the first body block: if the header took 240 bytes, the
    // icon's data starts at offset 240.
    reply->hdr_sz = e->mem_obj->inmem_hi;
    char *buf = (char *)memAllocByType(MEM_4K_BUF);
    ssize_t n;
    // Each read fills at most the 4096 bytes of the pool buffer, so a 10000-byte icon is appended
    // as 4096, 4096 and 1808 when reads come back full.
    while ((n = read(fd_table[fd].handle, buf, 4096)) > 0) {
        statCounter.syscalls.disk.reads++;
        storeAppend(e, buf, (int)n);
    }
    memFreeByType(buf, MEM_4K_BUF);
    file_close(fd);
    storeEndBuffering(e);
    storeComplete(e);
    storeSetTimestamps(e);
    debug(MIME_DEBUG, 3)("Loaded icon %s\n", url);
    // Comes last, as e must not be used here once the lock is given up.
    storeUnlockObject(e);
}
