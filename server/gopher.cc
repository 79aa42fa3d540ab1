// The Gopher gateway: one selector (or search or CSO query) per connection,
// an HTTP reply header of our own in front of the answer, and menus,
// search results and CSO results turned into HTML as they arrive.
#include "server/gopher.h"

#include "config/cache_cf.h"
#include "config/delay_pools.h"
#include "core/MemBuf.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/errorpage.h"
#include "http/mime.h"
#include "http/stat.h"
#include "http/url.h"
#include "platform/errors.h"
#include "platform/os2port.h"
#include "server/forward.h"
#include "store/store.h"
#include "velko_version.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Fetches one Gopher object per connection and writes it into the store entry as an HTTP reply.
// gopherStart builds the state for a connected socket, gopherSendRequest writes the query,
// gopherSendComplete appends the HTTP header and picks a conversion from the type character, and
// gopherReadReply re-arms itself until end of file or failure. Converted answers go through
// gopherHtmlConvert, which keeps a split line and the page flags in the state between reads;
// others are appended unchanged. The close handler frees the state, so nothing may use it after
// comm_close.
#define GOPHER_DEBUG 10

// What a Gopher type character means here: the content type (from the MIME
// table for the selector, with a default, or fixed) and the menu icon.
struct GopherType {
    // Each character is a type of its own: "4569" serves the four types '4', '5', '6' and '9'.
    const char *types;
    // Nonzero lets gopherMimeCreate replace content_type by what the table finds for the selector
    // and add a Content-Encoding line; content_type is then only the fallback.
    int from_mime_table;
    const char *content_type;
    const char *icon;  // null: no icon
};

// gopherTypeOf takes the first row that contains the character, so a character should stand in one
// row only; a second one further down would have no effect.
static const GopherType gopherTypes[] = {
    {"0", 1, "text/plain", "internal-text"},
    {"1", 0, "text/html", "internal-menu"},
    {"2", 0, "text/html", "internal-index"},
    {"3", 1, "text/plain", "internal-unknown"},
    {"4569", 1, "www/unknown", "internal-binary"},
    {"7", 0, "text/html", "internal-index"},
    {"8T", 1, "text/plain", "internal-telnet"},
    {"gI:", 0, "image/gif", "internal-image"},
    {";", 0, "video/mpeg", "internal-movie"},
    {"<s", 0, "audio/basic", "internal-sound"},
    {"h", 0, "text/html", "internal-text"},
    {"w", 0, "text/html", "internal-unknown"},
    {"i", 1, "text/plain", nullptr},
};
// Kept outside the table because its empty string can match no type; gopherTypeOf returns it when
// the scan finds nothing, so callers get a usable row for whatever byte a server sends.
static const GopherType gopherOtherType = {"", 1, "text/plain", "internal-unknown"};

static void gopherStateFree(int fd, void *data);
static void gopherSendRequest(int fd, void *data);
static void gopherSendComplete(int fd, char *buf, size_t size, int errflag, void *data);
static void gopherReadReply(int fd, void *data);
static void gopherTimeout(int fd, void *data);
static void gopherMimeCreate(GopherStateData *gopherState);
static void gopherToHTML(GopherStateData *gopherState, const char *inbuf, int len);
static void gopherEndHTML(GopherStateData *gopherState);
static void gopherHtmlLine(GopherStateData *gopherState, char *line, MemBuf *out);
static int gopherEntryIsEmpty(const StoreEntry *e);

static int CBDATA_GopherStateData = 0;

static const GopherType *gopherTypeOf(char type_id)
{
    // strchr also finds the terminating NUL, so without this test a zero type would match the
    // first row and pass for '0'.
    if (type_id != '\0')
        for (const GopherType &t : gopherTypes)
            if (strchr(t.types, type_id))
                return &t;
    return &gopherOtherType;
}

// An entry without a mem_obj counts as empty. The failure paths ask this before they put an error
// page into the entry, since a page cannot follow bytes already appended.
static int gopherEntryIsEmpty(const StoreEntry *e)
{
    return e->mem_obj == nullptr || e->mem_obj->inmem_hi == 0;
}

// Takes its own reference on the request for the error, leaving the caller's reference alone; a
// null request is allowed. xerrno is 0 where no system call failed.
static ErrorState *gopherErrorCreate(int page, int status, request_t *request, int xerrno)
{
    ErrorState *err = errorStateCreate(page, status);
    if (request)
        err->request = requestRetain(request);
    err->xerrno = xerrno;
    return err;
}

// Splits the URL path into type and selector: "/1/docs" gives '1' and "/docs", while an empty path
// or "/" gives '1' with an empty selector. Returns 0 for a selector that cannot go out as one
// line. With a null selector only the type is found and the result is 1 without those checks;
// otherwise the buffer must hold GOPHER_BUF_SZ bytes.
int gopherParseRequest(const request_t *request, char *type_id, char *selector)
{
    const char *path = request->urlpath.buf ? request->urlpath.buf : "";
    if (*path == '/')
        path++;
    if (*path == '\0') {
        *type_id = '1';
        if (selector)
            selector[0] = '\0';
        return 1;
    }
    *type_id = path[0];
    if (selector == nullptr)
        return 1;
    boundedStrCopy(selector, path + 1, GOPHER_BUF_SZ);
    // the decoder leaves "%00" as it is: a NUL asked for cannot be sent, and
    // the three characters would ask for another selector
    if (strstr(selector, "%00"))
        return 0;
    // Decoding comes before the line-end test so that an escaped "%0D%0A" is refused like a raw
    // line end.
    urlPercentDecode(selector, 0);
    // the selector goes into a line of its own on the server connection
    return strpbrk(selector, "\r\n") == nullptr;
}

/* ------------------------------------------------------------ pages */

static void gopherHtmlHeader(MemBuf *out, const char *title)
{
    // The title is printed twice and not escaped here, so a caller must escape whatever part of it
    // comes from outside, as gopherHtmlForm does with the URL.
    memBufPrintf(out,
                 "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                 "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
                 "<HTML><HEAD><TITLE>%s</TITLE>"
                 "<STYLE type=\"text/css\"><!--BODY{background-color:#ffffff; "
                 "font-family:verdana,sans-serif}--></STYLE>\n"
                 "</HEAD>\n<BODY><H1>%s</H1>\n",
                 title, title);
}

static void gopherHtmlFooter(MemBuf *out)
{
    // This closes BODY and HTML, so it has to be the last thing appended to a page.
    memBufPrintf(out, "<HR noshade size=\"1px\">\n<ADDRESS>\nGenerated %s by ", rfc1123DateString(velko_curtime));
    memBufPrintf(out, "%s (Velko/%s)\n</ADDRESS></BODY></HTML>\n", htmlEscapeText(getMyHostname()),
                 VELKO_VERSION_NUMBER);
}

// A search or CSO form: the whole page at once.
static void gopherHtmlForm(const char *title, const char *url, const char *text, MemBuf *out)
{
    std::string t = std::string(title) + htmlEscapeText(url);
    gopherHtmlHeader(out, t.c_str());
    memBufAppend(out, text, (int)strlen(text));
    gopherHtmlFooter(out);
}

// Turns one chunk of the answer into page text in out. Lines may be split anywhere between chunks:
// after "1Docs\t/d" the 8 bytes wait in gopherState->buf with len 8, and when "\thost\t70\r\n"
// arrives the two are joined in line and converted once. The two form pages ignore inbuf and
// return before buf is touched, which lets gopherAnswerWithoutServer call this with no data and no
// buffer.
void gopherHtmlConvert(GopherStateData *gopherState, const char *url, const char *inbuf, int len, MemBuf *out)
{
    char line[GOPHER_BUF_SZ];
    if (gopherState->conversion == GOPHER_HTML_INDEX_PAGE) {
        gopherHtmlForm("Gopher Index ", url,
                       "<p>This is a searchable Gopher index. Use the search\n"
                       "function of your browser to enter search terms.\n<ISINDEX>\n",
                       out);
        gopherState->HTML_header_added = 1;
        return;
    }
    if (gopherState->conversion == GOPHER_HTML_CSO_PAGE) {
        gopherHtmlForm("CSO Search of ", url,
                       "<P>A CSO database usually contains a phonebook or\n"
                       "directory.  Use the search function of your browser to enter\n"
                       "search terms.</P><ISINDEX>\n",
                       out);
        gopherState->HTML_header_added = 1;
        return;
    }
    // Runs on the first chunk only. The PRE opened here stays open between lines, and HTML_pre
    // tells gopherHtmlFinish to close it.
    if (!gopherState->HTML_header_added) {
        gopherHtmlHeader(out, gopherState->conversion == GOPHER_HTML_CSO_RESULT ? "CSO Search Result" : "Gopher Menu");
        memBufAppend(out, "<PRE>", 5);
        gopherState->HTML_header_added = 1;
        gopherState->HTML_pre = 1;
    }
    const char *pos = inbuf;
    const char *end = inbuf + (len > 0 ? len : 0);
    const size_t room_max = GOPHER_BUF_SZ - 1;  // a line keeps its terminator
    while (pos < end) {
        const char *nl = (const char *)memchr(pos, '\n', (size_t)(end - pos));
        const size_t take = nl ? (size_t)(nl - pos) + 1 : (size_t)(end - pos);
        size_t have = (size_t)gopherState->len;
        size_t copy = take;
        // have never exceeds room_max, so the subtraction below cannot wrap. A line that is too
        // long keeps its first room_max bytes; with the buffer full, copy becomes 0 and further
        // pieces of that line are dropped until its newline comes.
        if (have + copy > room_max) {
            debug(GOPHER_DEBUG, 1)("GopherHTML: Buffer overflow. Lost some data on URL: %s\n", url);
            copy = room_max - have;
        }
        if (nl == nullptr) {
            // a partial line waits for the rest
            memcpy(gopherState->buf + have, pos, copy);
            gopherState->len = (int)(have + copy);
            break;
        }
        memcpy(line, gopherState->buf, have);
        memcpy(line + have, pos, copy);
        line[have + copy] = '\0';
        // The saved part is now in line; without the reset it would be put in front of the next
        // line too.
        gopherState->len = 0;
        // Advances by take, not copy, so the cut-off end of a long line is skipped and not read as
        // a line of its own.
        pos += take;
        gopherHtmlLine(gopherState, line, out);
    }
}

// The text after "-" or at the start of a CSO line, cut at one of delims;
// null when nothing is left.
static char *gopherCsoField(char **cursor, const char *delims)
{
    // Continues the scan that the caller's first strtok_r began on the same cursor. strtok_r skips
    // runs of delimiters, so an empty field is passed over and the next text is returned in its
    // place.
    return strtok_r(nullptr, delims, cursor);
}

static void gopherHtmlCsoLine(GopherStateData *gopherState, char *line, MemBuf *out)
{
    char *cursor = nullptr;
    // "-200:1: name: Ann" splits into code "200", recno "1" and result " name: Ann"; the last cut
    // stops only at a line end, so colons in the value survive.
    if (line[0] == '-') {
        // "-200:recno:field: value"
        char *code = strtok_r(line + 1, ":\n", &cursor);
        char *recno = code ? gopherCsoField(&cursor, ":\n") : nullptr;
        char *result = recno ? gopherCsoField(&cursor, "\r\n") : nullptr;
        // A null result covers a missing code or recno as well, so atoi is reached only with all
        // three present. Codes other than 200 print nothing.
        if (result == nullptr || atoi(code) != 200)
            return;
        int n = atoi(recno);
        // A new record number closes the PRE, prints a heading with this first field and opens a
        // PRE again; later fields with the same number become plain lines under it.
        if (n != gopherState->cso_recno) {
            memBufPrintf(out, "</PRE><HR noshade size=\"1px\"><H2>Record# %d<br><i>%s</i></H2>\n<PRE>", n,
                         htmlEscapeText(result));
            gopherState->cso_recno = n;
        } else {
            memBufPrintf(out, "%s\n", htmlEscapeText(result));
        }
        return;
    }
    char *code = strtok_r(line, ":", &cursor);
    char *text = code ? gopherCsoField(&cursor, "\r\n") : nullptr;
    if (text == nullptr)
        return;
    // Only these three codes show their text, as a heading; other status lines are dropped. The
    // PRE is closed and reopened around it so that gopherHtmlFinish still finds one to close.
    switch (atoi(code)) {
    case 102:
    case 501:
    case 502:
        memBufPrintf(out, "</PRE><HR noshade size=\"1px\"><H2>%s</H2>\n<PRE>", htmlEscapeText(text));
        break;
    default:
        break;
    }
}

// Cuts the line in place at its tabs: "1Docs\t/docs\thost\t70" gives type '1', name "Docs",
// selector "/docs", host "host" and port "70". A line without both a selector and a host field is
// skipped, even an 'i' line. Everything a server supplies is escaped before it is printed.
static void gopherHtmlMenuLine(char *line, MemBuf *out)
{
    line[strcspn(line, "\r\n")] = '\0';
    const char type_id = line[0];
    if (type_id == '\0')
        return;
    char *name = line + 1;
    char *selector = strchr(name, '\t');
    if (selector == nullptr)
        return;
    *selector++ = '\0';
    char *host = strchr(selector, '\t');
    if (host == nullptr)
        return;
    *host++ = '\0';
    char *port = strchr(host, '\t');
    if (port) {
        *port++ = '\0';
        port[strcspn(port, "\t")] = '\0';  // gopher+ data
    } else {
        // Points at the host's terminator, so a missing port reads as an empty string and not as
        // null.
        port = host + strlen(host);
    }
    // An empty port or "0" leaves the port, and its colon, out of the link.
    const bool has_port = *port != '\0' && strcmp(port, "0") != 0;
    // The escaped texts are held as string copies, so the prints below do not depend on what later
    // calls to the escape helpers do with earlier results.
    const std::string html_name = htmlEscapeText(name);
    if (type_id == 'i') {
        memBufPrintf(out, "\t%s\n", html_name.c_str());
        return;
    }
    const GopherType *t = gopherTypeOf(type_id);
    const std::string icon_url = t->icon ? mimeIconUrlFor(t->icon) : "";
    const std::string html_port = has_port ? htmlEscapeText(port) : "";
    const std::string escaped_selector = urlEscapeAll(selector);
    if (type_id == '8' || type_id == 'T') {
        const std::string escaped_host = urlEscapeAll(host);
        memBufPrintf(out, "<IMG border=\"0\" SRC=\"%s\"> <A HREF=\"telnet://%s%s%s%s%s/\">%s</A>\n",
                     icon_url.c_str(), escaped_selector.c_str(), escaped_selector.empty() ? "" : "@",
                     escaped_host.c_str(), has_port ? ":" : "", html_port.c_str(), html_name.c_str());
        return;
    }
    std::string host_text = htmlEscapeText(host);
    if (has_port)
        host_text += ":" + html_port;
    // Such a selector names a web object, so the link becomes an http one. The five characters
    // "GET /" are cut off and the format puts the slash back: "GET /a.html" links to "/a.html" on
    // that host.
    if (strncmp(selector, "GET /", 5) == 0) {
        memBufPrintf(out, "<IMG border=\"0\" SRC=\"%s\"> <A HREF=\"http://%s/%s\">%s</A>\n", icon_url.c_str(),
                     host_text.c_str(), urlEscapeLeavePercent(selector + 5), html_name.c_str());
        return;
    }
    // the type itself may be any byte the server sent
    const char type_text[2] = {type_id, '\0'};
    memBufPrintf(out, "<IMG border=\"0\" SRC=\"%s\"> <A HREF=\"gopher://%s/%s%s\">%s</A>\n", icon_url.c_str(),
                 host_text.c_str(), htmlEscapeText(type_text), escaped_selector.c_str(), html_name.c_str());
}

static void gopherHtmlLine(GopherStateData *gopherState, char *line, MemBuf *out)
{
    // A lone "." ends a Gopher listing and is not content. The test looks at the first character
    // only, so longer lines that start with a dot are left out as well; reading goes on until the
    // server closes.
    if (line[0] == '.')
        return;
    switch (gopherState->conversion) {
    case GOPHER_HTML_DIR:
    case GOPHER_HTML_INDEX_RESULT:
        gopherHtmlMenuLine(line, out);
        break;
    case GOPHER_HTML_CSO_RESULT:
        gopherHtmlCsoLine(gopherState, line, out);
        break;
    default:
        break;
    }
}

void gopherHtmlFinish(GopherStateData *gopherState, MemBuf *out)
{
    // The header flag is still 0 only if no chunk was ever converted, that is, the server closed
    // without sending data; the reader then gets a full page saying so.
    if (!gopherState->HTML_header_added) {
        gopherHtmlHeader(out, "Server Return Nothing");
        memBufPrintf(out, "<P>The Gopher query resulted in a blank response</P>");
    } else if (gopherState->HTML_pre) {
        memBufPrintf(out, "</PRE>\n");
    }
    gopherHtmlFooter(out);
}

static void gopherToHTML(GopherStateData *gopherState, const char *inbuf, int len)
{
    StoreEntry *entry = gopherState->entry;
    MemBuf out;
    memBufDefInit(&out);
    gopherHtmlConvert(gopherState, storeEntryUrl(entry), inbuf, len, &out);
    // out stays empty when a chunk held only part of a line; then there is nothing to append and
    // buffering is left as it was. Otherwise the first text ends the buffering begun in
    // gopherSendComplete.
    if (out.size > 0) {
        storeAppend(entry, out.buf, out.size);
        storeEndBuffering(entry);
    }
    memBufClean(&out);
}

static void gopherEndHTML(GopherStateData *gopherState)
{
    MemBuf out;
    memBufDefInit(&out);
    // gopherHtmlFinish writes a footer in either case, so out is not empty and needs no size test.
    gopherHtmlFinish(gopherState, &out);
    storeAppend(gopherState->entry, out.buf, out.size);
    memBufClean(&out);
}

/* ------------------------------------------------------------ reply header */

static void gopherMimeCreate(GopherStateData *gopherState)
{
    StoreEntry *entry = gopherState->entry;
    const GopherType *t = gopherTypeOf(gopherState->type_id);
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "HTTP/1.0 200 OK Gatewaying\r\nServer: %s\r\nDate: %s\r\n", VELKO_VERSION,
                 rfc1123DateString(velko_curtime));
    // For a type such as '9' the row's "www/unknown" stands unless the table knows the selector.
    // Rows with a fixed type skip the lookup, so a menu stays text/html whatever its selector
    // looks like.
    const char *ctype = t->content_type;
    if (t->from_mime_table) {
        const char *enc = mimeContentEncodingFor(gopherState->request);
        if (enc)
            memBufPrintf(&mb, "Content-Encoding: %s\r\n", enc);
        const char *mt = mimeContentTypeFor(gopherState->request);
        if (mt)
            ctype = mt;
    }
    memBufPrintf(&mb, "Content-Type: %s\r\n\r\n", ctype);
    EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
    // our own header is also the entry's reply, for the logs and the store
    httpReplyParseBuffer(entry->mem_obj->reply, mb.buf, mb.buf + mb.size);
    storeAppend(entry, mb.buf, mb.size);
    memBufClean(&mb);
}

/* ------------------------------------------------------------ start */

int gopherAnswerWithoutServer(StoreEntry *entry, request_t *request)
{
    // Returns 1 when the entry has been given its answer, an error or a form, and 0 when a server
    // must be asked. The state lives on the stack and has no buffer, fwd or socket, so only
    // functions that do without them may be given it.
    GopherStateData form{};
    if (!gopherParseRequest(request, &form.type_id, form.request)) {
        debug(GOPHER_DEBUG, 2)("gopherStart: line end in the selector of %s\n", storeEntryUrl(entry));
        errorStoreAppend(entry, gopherErrorCreate(ERR_INVALID_URL, 400, request, 0));
        return 1;
    }
    // The '?' divides the selector from the search words. Once it is there, even with nothing
    // after it, the query goes to the server.
    if ((form.type_id != '7' && form.type_id != '2') || strchr(form.request, '?'))
        return 0;
    // a search without its words: the form asks for them, no server needed
    form.entry = entry;
    form.conversion = form.type_id == '7' ? GOPHER_HTML_INDEX_PAGE : GOPHER_HTML_CSO_PAGE;
    // The lock holds the entry across the appends and storeComplete, as there is no
    // gopherStateFree here to release one later.
    storeLockObject(entry);
    gopherMimeCreate(&form);
    gopherToHTML(&form, nullptr, 0);
    storeComplete(entry);
    storeUnlockObject(entry);
    return 1;
}

// Expects fwd to hold a connected server_fd. The entry lock and the buffer taken here belong to
// the state and are given back by gopherStateFree.
void gopherStart(FwdState *fwd)
{
    int fd = fwd->server_fd;
    StoreEntry *entry = fwd->entry;
    CBDATA_GopherStateData =
        cbdataRegisterType(CBDATA_GopherStateData, "GopherStateData", sizeof(GopherStateData), nullptr);
    GopherStateData *gopherState = (GopherStateData *)cbdataAllocate(CBDATA_GopherStateData);
    // Holds a partial line of up to GOPHER_BUF_SZ - 1 bytes, so that constant must not outgrow
    // this pool's blocks.
    gopherState->buf = (char *)memAllocByType(MEM_4K_BUF);
    storeLockObject(entry);
    gopherState->entry = entry;
    gopherState->fwd = fwd;
    gopherState->fd = -1;
    debug(GOPHER_DEBUG, 3)("gopherStart: %s\n", storeEntryUrl(entry));
    statCounter.server.all.requests++;
    statCounter.server.other.requests++;
    const int selector_ok = gopherParseRequest(fwd->request, &gopherState->type_id, gopherState->request);
    // Registered before the selector is judged, so that the comm_close in the refusal below also
    // frees the state and unlocks the entry.
    comm_add_close_handler(fd, gopherStateFree, gopherState);
    if (!selector_ok) {
        // forwarding refuses these before it connects; the line never goes out
        fwdFail(fwd, gopherErrorCreate(ERR_INVALID_URL, 400, fwd->request, 0));
        fwd->flags.dont_retry = 1;
        comm_close(fd);
        return;
    }
    gopherState->fd = fd;
    commSetSelect(fd, COMM_SELECT_WRITE, gopherSendRequest, gopherState, 0);
    commSetTimeout(fd, Config.read_timeout, gopherTimeout, gopherState);
}

// Runs when the connection closes, whichever path closed it, so the other functions only call
// comm_close and release nothing of the state themselves. The buffer must go back to the pool it
// came from, and the state itself goes last.
static void gopherStateFree(int fd, void *data)
{
    (void)fd;
    GopherStateData *gopherState = (GopherStateData *)data;
    if (gopherState == nullptr)
        return;
    if (gopherState->entry)
        storeUnlockObject(gopherState->entry);
    if (gopherState->req)
        requestRelease(gopherState->req);
    memFreeByType(gopherState->buf, MEM_4K_BUF);
    gopherState->buf = nullptr;
    cbdataFree(gopherState);
}

/* ------------------------------------------------------------ request */

static void gopherSendRequest(int fd, void *data)
{
    GopherStateData *gopherState = (GopherStateData *)data;
    MemBuf mb;
    // sized to the selector: a cut request line would ask for another object
    memBufDefInit(&mb);
    // For types '2' and '7' the words follow the first '?'. With type '7', "/find?blue sky" is
    // sent as "/find", a tab and "blue sky"; with type '2' only the words are sent, after "query".
    // Other types send the selector whole, a '?' included.
    const char *question = strchr(gopherState->request, '?');
    if (gopherState->type_id == '2') {
        memBufPrintf(&mb, "query %s\r\nquit\r\n", question ? question + 1 : "");
    } else if (gopherState->type_id == '7') {
        const int before = question ? (int)(question - gopherState->request) : (int)strlen(gopherState->request);
        memBufAppend(&mb, gopherState->request, before);
        if (question)
            memBufPrintf(&mb, "\t%s", question + 1);
        memBufAppend(&mb, "\r\n", 2);
    } else {
        memBufPrintf(&mb, "%s\r\n", gopherState->request);
    }
    debug(GOPHER_DEBUG, 5)("gopherSendRequest: FD %d\n", fd);
    // The write finishes later, in gopherSendComplete, so mb is handed over with it and not
    // cleaned here as the other functions do with theirs.
    commWriteMemBuf(fd, mb, gopherSendComplete, gopherState);
    if (EBIT_TEST(gopherState->entry->flags, ENTRY_CACHABLE))
        storeSetPublicKey(gopherState->entry);
}

static void gopherSendComplete(int fd, char *buf, size_t size, int errflag, void *data)
{
    (void)buf;
    GopherStateData *gopherState = (GopherStateData *)data;
    StoreEntry *entry = gopherState->entry;
    debug(GOPHER_DEBUG, 5)("gopherSendComplete: FD %d size: %d errflag: %d\n", fd, (int)size, errflag);
    // Bytes are counted before the error tests, so a write that failed part way still shows up in
    // the statistics.
    if (size > 0) {
        kbCounterAdd(&statCounter.server.all.kbytes_out, size);
        kbCounterAdd(&statCounter.server.other.kbytes_out, size);
    }
    // The descriptor is already being closed, so there must be no second comm_close and nothing
    // written to the entry.
    if (errflag == COMM_CLOSING)
        return;
    if (errflag) {
        request_t *request = gopherState->fwd->request;
        ErrorState *err = gopherErrorCreate(ERR_CONNECT_FAIL, 503, request, sockLastError());
        err->host = xstrdup(request->host);
        err->port = request->port;
        err->url = xstrdup(storeEntryUrl(entry));
        errorStoreAppend(entry, err);
        comm_close(fd);
        return;
    }
    // The header goes in before any of the answer is read, because the Content-Type depends on the
    // type character and selector alone.
    gopherMimeCreate(gopherState);
    // Only menus, CSO answers and searches are converted. Type 'h' is also labelled text/html, but
    // it is HTML already and passes through as it came.
    switch (gopherState->type_id) {
    case '1':
        storeBeginBuffering(entry);
        gopherState->conversion = GOPHER_HTML_DIR;
        gopherState->HTML_header_added = 0;
        break;
    case '2':
        storeBeginBuffering(entry);
        gopherState->conversion = GOPHER_HTML_CSO_RESULT;
        gopherState->cso_recno = 0;
        gopherState->HTML_header_added = 0;
        break;
    case '7':
        storeBeginBuffering(entry);
        gopherState->conversion = GOPHER_HTML_INDEX_RESULT;
        gopherState->HTML_header_added = 0;
        break;
    default:
        gopherState->conversion = GOPHER_NORMAL;
        break;
    }
    commSetSelect(fd, COMM_SELECT_READ, gopherReadReply, gopherState, 0);
    commSetDeferCheck(fd, fwdShouldDeferRead, entry);
}

/* ------------------------------------------------------------ reply */

static void gopherReadReply(int fd, void *data)
{
    GopherStateData *gopherState = (GopherStateData *)data;
    StoreEntry *entry = gopherState->entry;
    // Checked before each read: an aborted entry takes no more data, so the connection is dropped.
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    const DelayId delay_id = delayIsNoDelay(fd) ? 0 : delayMostWantingId(entry->mem_obj);
    // The upper limit matches the buffer taken below; the delay pool may allow less, and the rest
    // is picked up by the next read.
    const int read_sz = delayBytesWanted(delay_id, DELAY_READ_MIN, GOPHER_BUF_SZ - 1);
    char *buf = (char *)memAllocByType(MEM_4K_BUF);
    errno = 0;
    const int len = fd_table[fd].read(buf, read_sz);
    // Saved at once, since the calls that follow could overwrite the socket's last error.
    const int xerrno = len < 0 ? sockLastError() : 0;
    statCounter.syscalls.sock.reads++;
    if (len > 0) {
        delayBytesConsumed(delay_id, len);
        kbCounterAdd(&statCounter.server.all.kbytes_in, (size_t)len);
        kbCounterAdd(&statCounter.server.other.kbytes_in, (size_t)len);
        commSetTimeout(fd, Config.read_timeout, nullptr, nullptr);
        statCountRead(&IOStats.Gopher, len);
    }
    debug(GOPHER_DEBUG, 5)("gopherReadReply: FD %d read len=%d\n", fd, len);
    if (len < 0) {
        debug(50, 1)("gopherReadReply: error reading: %s\n", sockErrorText(xerrno));
        // A transient error means only that no data was ready, so the read is armed again and the
        // state left alone.
        if (sockErrorIsTransient(xerrno)) {
            commSetSelect(fd, COMM_SELECT_READ, gopherReadReply, gopherState, 0);
        } else {
            if (gopherEntryIsEmpty(entry)) {
                ErrorState *err = gopherErrorCreate(ERR_READ_ERROR, 500, gopherState->fwd->request, xerrno);
                err->url = xstrdup(storeEntryUrl(entry));
                errorStoreAppend(entry, err);
            } else {
                storeAbort(entry);  // what arrived is a part, never the object
            }
            comm_close(fd);
        }
    } else if (len == 0 && gopherEntryIsEmpty(entry)) {
        ErrorState *err = gopherErrorCreate(ERR_ZERO_SIZE_OBJECT, 503, gopherState->fwd->request, xerrno);
        err->url = xstrdup(gopherState->request);
        errorStoreAppend(entry, err);
        comm_close(fd);
    } else if (len == 0) {
        // The closing tags have to be appended before the entry is stamped and completed.
        if (gopherState->conversion != GOPHER_NORMAL)
            gopherEndHTML(gopherState);
        storeSetTimestamps(entry);
        // Needed although gopherToHTML ends buffering too: if no data came, that function never
        // ran and buffering is still on.
        storeEndBuffering(entry);
        // Must come before comm_close, whose close handler frees gopherState and with it the fwd
        // pointer.
        fwdComplete(gopherState->fwd);
        comm_close(fd);
    } else {
        if (gopherState->conversion != GOPHER_NORMAL)
            gopherToHTML(gopherState, buf, len);
        else
            storeAppend(entry, buf, len);
        // Each call handles one read, so the handler has to be set again for the next one.
        commSetSelect(fd, COMM_SELECT_READ, gopherReadReply, gopherState, 0);
    }
    memFreeByType(buf, MEM_4K_BUF);
}

static void gopherTimeout(int fd, void *data)
{
    GopherStateData *gopherState = (GopherStateData *)data;
    StoreEntry *entry = gopherState->entry;
    debug(GOPHER_DEBUG, 4)("gopherTimeout: FD %d: '%s'\n", fd, storeEntryUrl(entry));
    // A 504 is reported only while the entry is pending and empty; once something has been
    // appended the connection is just closed.
    if (entry->store_status == STORE_PENDING && gopherEntryIsEmpty(entry))
        fwdFail(gopherState->fwd, gopherErrorCreate(ERR_READ_TIMEOUT, 504, gopherState->fwd->request, 0));
    comm_close(fd);
}
