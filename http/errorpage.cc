/*
 * Builds the error pages sent to clients and delivers them either through a store entry or
 * straight to a descriptor. Page ids index a table of loaded templates; ids from ERR_MAX up are
 * reserved at run time and must exist before errorPagesLoad sizes that table. An ErrorState
 * carries the facts of one failure, and expansion replaces each % token in the template with a
 * value from it. errorMakeReply turns the state into a reply, or into a redirect when the page
 * name is a URL. errorStoreAppend and errorSend both take ownership of the state and release it
 * when done.
 */
#include "http/errorpage.h"

#include "config/authenticate.h"
#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHeader.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "platform/os2port.h"
#include "platform/velko_build.h"
#include "store/store.h"
#include "velko_version.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// A page named by deny_info or blocking_info that is not built in.
struct ErrorPageEntry {
    // Equals ERR_MAX plus the entry's position in ErrorDynamicPages, so it also serves as the
    // index into error_text.
    int id;
    // Heap copy owned by the entry and freed in errorPagesClear. A ':' in it marks a URL page,
    // which redirects and has no template text.
    char *page_name;
};

// Modules that may not be linked into this build: used when present.
const char *ftpUrlWithRoot(request_t *request) __attribute__((weak));

// Names are placed by position and NUM is ignored here, so ERR_PAGE_TABLE has to list the pages in
// id order, starting at 0 and without gaps.
static const char *const err_type_names[ERR_MAX] = {
#define ERR_PAGE_NAME(NAME, NUM) #NAME,
    ERR_PAGE_TABLE(ERR_PAGE_NAME)
#undef ERR_PAGE_NAME
};

// The built-in texts; every other built-in page comes from a file.
static const char velko_signature_text[] =
    "\n<BR clear=\"all\">\n<HR noshade size=\"1px\">\n<ADDRESS>\nGenerated %T by %h (%s)\n</ADDRESS>\n</BODY></HTML>\n";
static const char tcp_reset_text[] = "reset";

static const char default_error_directory[] = "etc/errors";

// One past the highest valid page id. It grows with each newly reserved page.
int error_page_count = ERR_MAX;
static ErrorPageEntry *ErrorDynamicPages = nullptr;
static int error_dynamic_count = 0;
// Template texts indexed by page id. A slot stays null for ERR_NONE and for URL pages.
static char **error_text = nullptr;
// Number of slots at the last errorPagesLoad. It falls behind error_page_count when a page is
// reserved after loading, and expanding such a page trips the assertion in errorExpandInto.
static int error_text_count = 0;

static char *errorTemplateLoad(const char *page_name);
static char *errorTryLoadText(const char *dir, const char *page_name);
static const char *errorConvert(char token, ErrorState *err, MemBuf *mb, int *escape);
static void errorExpandInto(MemBuf *mb, ErrorState *err, int page_id);
static const ErrorPageEntry *errorDynamicPageOf(int page_id);
static const char *errorUrlWithoutPassword(request_t *request);
static void errorSendComplete(int fd, char *buf, size_t size, int status, void *data);
static void errorStateFree(void *data);

/* ---------------------------------------------------------- page ids */

static const ErrorPageEntry *errorDynamicPageOf(int page_id)
{
    for (int i = 0; i < error_dynamic_count; i++)
        if (ErrorDynamicPages[i].id == page_id)
            return &ErrorDynamicPages[i];
    return nullptr;
}

// Built-in names are searched first, so a configured page with a built-in name resolves to the
// built-in id. Returns -1 for an unknown name, which errorPageIdReserve takes as the signal to add
// it.
int errorPageIdOf(const char *page_name)
{
    for (int i = 0; i < ERR_MAX; i++)
        if (strcmp(err_type_names[i], page_name) == 0)
            return i;
    for (int i = 0; i < error_dynamic_count; i++)
        if (strcmp(ErrorDynamicPages[i].page_name, page_name) == 0)
            return ErrorDynamicPages[i].id;
    return -1;
}

// Asking twice for the same name gives the same id. New ids are consecutive: the first page gets
// ERR_MAX, the second ERR_MAX + 1.
int errorPageIdReserve(const char *page_name)
{
    int id = errorPageIdOf(page_name);
    if (id >= 0)
        return id;
    // The array may move here, so an entry pointer obtained earlier from errorDynamicPageOf must
    // not be kept across a reservation.
    ErrorDynamicPages = (ErrorPageEntry *)xrealloc(ErrorDynamicPages,
                                                   sizeof(ErrorPageEntry) * (size_t)(error_dynamic_count + 1));
    ErrorPageEntry *entry = &ErrorDynamicPages[error_dynamic_count];
    entry->id = ERR_MAX + error_dynamic_count;
    entry->page_name = xstrdup(page_name);
    error_dynamic_count++;
    error_page_count = ERR_MAX + error_dynamic_count;
    return entry->id;
}

// Never returns null. The name of a reserved page belongs to its entry and is valid only until
// errorPagesClear.
const char *errorPageNameOf(int page_id)
{
    if (page_id >= 0 && page_id < ERR_MAX)
        return err_type_names[page_id];
    const ErrorPageEntry *entry = errorDynamicPageOf(page_id);
    return entry ? entry->page_name : "ERR_UNKNOWN";
}

/* ---------------------------------------------------------- templates */

void errorPagesClear(void)
{
    // Drops the texts as well as the reserved pages. Numbering restarts at ERR_MAX, so ids handed
    // out before this call no longer name the same pages and must be reserved again, followed by a
    // new errorPagesLoad.
    if (error_text) {
        for (int i = 0; i < error_text_count; i++)
            xfreeNullSafe(error_text[i]);
        xfreeNullSafe(error_text);
    }
    error_text = nullptr;
    error_text_count = 0;
    for (int i = 0; i < error_dynamic_count; i++)
        xfreeNullSafe(ErrorDynamicPages[i].page_name);
    xfreeNullSafe(ErrorDynamicPages);
    ErrorDynamicPages = nullptr;
    error_dynamic_count = 0;
    error_page_count = ERR_MAX;
}

// Can be called again to reread the templates: the old texts are freed while the reserved pages
// and their ids stay.
void errorPagesLoad(void)
{
    if (error_text) {
        for (int i = 0; i < error_text_count; i++)
            xfreeNullSafe(error_text[i]);
        xfreeNullSafe(error_text);
    }
    // Zeroed slots matter, because the loop skips ERR_NONE and URL pages and the freeing code
    // later walks the whole array.
    error_text = (char **)xcalloc((size_t)error_page_count, sizeof(char *));
    error_text_count = error_page_count;
    for (int i = ERR_NONE + 1; i < error_page_count; i++) {
        if (i == ERR_VELKO_SIGNATURE) {
            error_text[i] = xstrdup(velko_signature_text);
        } else if (i == TCP_RESET) {
            error_text[i] = xstrdup(tcp_reset_text);
        } else if (i < ERR_MAX) {
            error_text[i] = errorTemplateLoad(err_type_names[i]);
        } else {
            const ErrorPageEntry *entry = errorDynamicPageOf(i);
            // Holds because reserved ids run without gaps from ERR_MAX to error_page_count - 1.
            velko_assert(entry != nullptr);
            // A URL page is a redirect and needs no file.
            if (!strchr(entry->page_name, ':'))
                error_text[i] = errorTemplateLoad(entry->page_name);
        }
    }
}

static char *errorTemplateLoad(const char *page_name)
{
    // An unset or empty error_directory means the default directory.
    const char *dir = Config.error_directory && *Config.error_directory ? Config.error_directory
                                                                        : default_error_directory;
    char *text = errorTryLoadText(dir, page_name);
    // A page missing from the configured directory falls back to the default one, so a custom set
    // may be partial. The comparison avoids trying the same directory twice.
    if (!text && strcmp(dir, default_error_directory) != 0)
        text = errorTryLoadText(default_error_directory, page_name);
    // Reached when neither directory yields the page; a template is required for every page loaded
    // from a file.
    if (!text)
        fatalError("failed to find or read error text file.");
    return text;
}

// Returns a heap text the caller must free, or null after logging the reason, which lets
// errorTemplateLoad try another directory.
static char *errorTryLoadText(const char *dir, const char *page_name)
{
    char path[VELKO_PATH_LEN];
    int n = snprintf(path, sizeof(path), "%s/%s", dir, page_name);
    if (n < 0 || (size_t)n >= sizeof(path)) {
        // Never cut a path: a shorter one could name another file.
        debug(4, 0)("errorTryLoadText: '%s/%s': %s\n", dir, page_name, "path too long");
        return nullptr;
    }
    // The 'e' opens the descriptor close-on-exec, so child programs do not inherit it.
    FILE *fp = fopen(path, "re");
    if (!fp) {
        debug(4, 0)("errorTryLoadText: '%s': %s\n", path, strerror(errno));
        return nullptr;
    }
    // Checking the open stream rather than the path guarantees that the size and type belong to
    // the file being read. A directory can be opened for reading on some systems, hence the type
    // check below.
    struct stat sb;
    if (fstat(fileno(fp), &sb) < 0) {
        debug(4, 0)("errorTryLoadText: '%s': %s\n", path, strerror(errno));
        fclose(fp);
        return nullptr;
    }
    if (!S_ISREG(sb.st_mode)) {
        debug(4, 0)("errorTryLoadText: '%s': %s\n", path, "not a regular file");
        fclose(fp);
        return nullptr;
    }
    size_t size = (size_t)sb.st_size;
    // Room for an appended "%S" and the terminator.
    char *text = (char *)xmalloc(size + 3);
    size_t got = fread(text, 1, size, fp);
    // A short read at end of file is accepted, since the file may have shrunk after fstat; only a
    // read error discards the text.
    if (got < size && !feof(fp)) {
        debug(4, 0)("errorTryLoadText: failed to fully read: '%s': %s\n", path, strerror(errno));
        fclose(fp);
        xfreeNullSafe(text);
        return nullptr;
    }
    fclose(fp);
    // Templates are text: a CR before a line end goes, as a text-mode read drops it.
    size_t w = 0;
    // Compacts in place, which works because w never passes r. For example "a\r\nb" becomes
    // "a\nb", while the CR in "a\rb" stays.
    for (size_t r = 0; r < got; r++) {
        if (text[r] == '\r' && r + 1 < got && text[r + 1] == '\n')
            continue;
        text[w++] = text[r];
    }
    text[w] = '\0';
    // The test is case-sensitive: a template that shows the version through %s is left alone, and
    // one without it gets the signature token at its end. With nothing dropped, the text fills
    // size bytes, and the two characters plus the terminator use the three spare ones.
    if (!strstr(text, "%s"))
        strcat(text, "%S");
    return text;
}

/* ---------------------------------------------------------- expansion */

// The canonical URL, with the login's password left out when it has one.
static const char *errorUrlWithoutPassword(request_t *request)
{
    if (strchr(request->login, ':'))
        return urlCanonicalForLog(request);
    return urlCanonicalOf(request);
}

// Nesting depth of signature expansions.
static int error_in_signature = 0;

// The value of a token: a text, or null when it was written into mb.
static const char *errorConvert(char token, ErrorState *err, MemBuf *mb, int *escape)
{
    // May be null when the failure came before a request was parsed, so each token that uses it
    // has a fallback.
    request_t *r = err->request;
    const char *p = nullptr;
    *escape = 1;
    switch (token) {
    // A weak function that is not linked in has a null address, so it is tested before the call. A
    // request that is not FTP gives an empty value.
    case 'B':
        if (!r)
            p = "[no URL]";
        else if (r->protocol == PROTO_FTP && ftpUrlWithRoot)
            p = ftpUrlWithRoot(r);
        if (!p)
            p = "";
        break;
    case 'c':
        p = errorPageNameOf(err->page_id);
        break;
    case 'E':
        if (err->xerrno < 10000)
            memBufPrintf(mb, "(%d) %s", err->xerrno, runtimeErrorText(err->xerrno));
        else
            memBufPrintf(mb, "%s", sockErrorText(err->xerrno));
        break;
    case 'e':
        memBufPrintf(mb, "%d", err->xerrno);
        break;
    // The reply is shown only together with the FTP command it answers; without a command both
    // tokens say "nothing".
    case 'F':
        p = err->ftp.request && err->ftp.reply ? err->ftp.reply : "nothing";
        break;
    case 'f':
        p = err->ftp.request ? err->ftp.request : "nothing";
        break;
    case 'g':
        for (const wordlist *w = err->ftp.server_msg; w; w = w->next)
            memBufPrintf(mb, "%s\n", w->key);
        break;
    case 'H':
        p = r ? r->host : "[unknown host]";
        break;
    case 'h':
        p = getMyHostname();
        break;
    case 'I':
        p = err->host ? err->host : "[unknown]";
        break;
    // inet_ntoa returns a static buffer that its next call overwrites; errorExpandInto copies the
    // value before it converts another token.
    case 'i':
        p = inet_ntoa(err->src_addr);
        break;
    // The configured text is HTML and goes out unescaped so that its markup works.
    case 'L':
        p = Config.err_html_text && *Config.err_html_text ? Config.err_html_text : "[not available]";
        *escape = 0;
        break;
    case 'M':
        p = r ? urlMethodName(r->method) : "[unkown method]";
        break;
    case 'm':
        if (err->auth_user_request)
            p = authenticateRequestMessage(err->auth_user_request);
        if (!p)
            p = "[not available]";
        break;
    case 'P':
        p = r ? urlProtocolName(r->protocol) : "[unkown protocol]";
        break;
    case 'p':
        if (r)
            memBufPrintf(mb, "%d", (int)r->port);
        else
            p = "[unknown port]";
        break;
    // Rebuilds the request as text, starting with a line such as "GET / HTTP/1.0" when the path is
    // empty. The result is still escaped by errorExpandInto.
    case 'R':
        if (r) {
            Packer pck;
            memBufPrintf(mb, "%s %s HTTP/%d.%d\n", urlMethodName(r->method),
                         r->urlpath.len ? r->urlpath.buf : "/", r->http_ver.major, r->http_ver.minor);
            // the page shows the fields with their credentials masked
            MemBuf fields;
            memBufDefInit(&fields);
            packerBindMemBuf(&pck, &fields);
            httpHeaderPackTo(&r->header, &pck);
            packerRelease(&pck);
            // The header fields go through a buffer of their own so that only the masked copy
            // reaches mb.
            if (fields.size > 0) {
                char *masked = httpHeaderMaskBlock(fields.buf, fields.buf + fields.size);
                memBufAppend(mb, masked, (int)strlen(masked));
                xfree(masked);
            }
            memBufClean(&fields);
        } else if (err->request_hdrs) {
            p = err->request_hdrs;
        } else {
            p = "[no request]";
        }
        break;
    case 'S':
        *escape = 0;
        // Stops recursion: a %S met while the signature is being expanded prints literally as
        // "[%S]".
        if (err->page_id == ERR_VELKO_SIGNATURE || error_in_signature) {
            p = "[%S]";
        } else if (error_text && ERR_VELKO_SIGNATURE < error_text_count && error_text[ERR_VELKO_SIGNATURE]) {
            // The nested expansion writes into mb and has already escaped its own values, so
            // escaping the result again would show its tags as text.
            error_in_signature++;
            errorExpandInto(mb, err, ERR_VELKO_SIGNATURE);
            error_in_signature--;
        } else {
            p = "";
        }
        break;
    case 's':
        p = VELKO_VERSION;
        break;
    case 'T':
        p = rfc1123DateString(velko_curtime.load());
        break;
    case 't':
        p = logTimeString(velko_curtime.load());
        break;
    case 'U':
        p = r ? urlCanonicalForLog(r) : err->url ? err->url : "[no URL]";
        break;
    case 'u':
        p = r ? errorUrlWithoutPassword(r) : err->url ? err->url : "[no URL]";
        break;
    case 'w':
        p = Config.cache_mgr && *Config.cache_mgr ? Config.cache_mgr : "[unknown]";
        break;
    case 'z':
        p = err->dnsserver_msg ? err->dnsserver_msg : "[unknown]";
        break;
    case '%':
        p = "%";
        break;
    // An unknown token is put back as it was, unescaped because it is template text. In
    // width="50%" the pair %" comes out unchanged and the attribute stays closed.
    default:
        memBufPrintf(mb, "%%%c", token);
        *escape = 0;
        break;
    }
    // p is null here when the value was written into mb, so the log line takes it from there.
    debug(4, 3)("errorConvert: %%%c --> '%s'\n", token, p ? p : mb->buf ? mb->buf : "");
    return p;
}

// Appends to mb without clearing it, which lets the %S token nest one page inside another.
static void errorExpandInto(MemBuf *mb, ErrorState *err, int page_id)
{
    velko_assert(page_id > ERR_NONE && page_id < error_page_count);
    // A URL page has no text and would fail here, so errorMakeReply handles those before
    // expanding.
    velko_assert(error_text && page_id < error_text_count && error_text[page_id]);
    const char *t = error_text[page_id];
    const char *m;
    while ((m = strchr(t, '%'))) {
        memBufAppend(mb, t, (int)(m - t));
        // A lone % at the end of the template is kept. Stepping by two, as for a normal token,
        // would move past the terminator.
        if (m[1] == '\0') {
            memBufAppend(mb, "%", 1);
            t = m + 1;
            break;
        }
        int escape;
        MemBuf value;
        memBufDefInit(&value);
        const char *p = errorConvert(m[1], err, &value, &escape);
        // Null means the converter wrote into value, which may also have remained empty.
        if (!p)
            p = value.buf ? value.buf : "";
        const char *out = escape ? htmlEscapeText(p) : p;
        memBufAppend(mb, out, (int)strlen(out));
        memBufClean(&value);
        t = m + 2;
    }
    if (*t)
        memBufAppend(mb, t, (int)strlen(t));
}

// Returns a heap copy the caller must free and leaves err untouched. length may be null when the
// size is not needed.
char *errorExpandTemplate(ErrorState *err, size_t *length)
{
    MemBuf mb;
    memBufDefInit(&mb);
    errorExpandInto(&mb, err, err->page_id);
    velko_assert((size_t)mb.size == strlen(mb.buf));
    char *text = xstrdup(mb.buf);
    if (length)
        *length = (size_t)mb.size;
    memBufClean(&mb);
    return text;
}

/* ---------------------------------------------------------- states and replies */

static void errorStateFree(void *data)
{
    (void)data;
}

// The page id also becomes the error type that is later copied to the request. Both start equal,
// but they are separate fields: page_id picks the page and type feeds the error counters.
ErrorState *errorStateCreate(int page_id, int http_status)
{
    cbdataSetupType(CBDATA_ErrorState, "ErrorState", sizeof(ErrorState), errorStateFree);
    ErrorState *err = (ErrorState *)cbdataAllocate(CBDATA_ErrorState);
    err->type = page_id;
    err->page_id = page_id;
    err->httpStatus = http_status;
    return err;
}

void errorStateRelease(ErrorState *err)
{
    velko_assert(err != nullptr);
    requestRelease(err->request);
    err->request = nullptr;
    if (err->auth_user_request)
        authenticateAuthUserRequestUnlock(err->auth_user_request);
    err->auth_user_request = nullptr;
    xfreeNullSafe(err->url);
    xfreeNullSafe(err->host);
    xfreeNullSafe(err->dnsserver_msg);
    xfreeNullSafe(err->redirect_url);
    wordlistFree(&err->ftp.server_msg);
    xfreeNullSafe(err->ftp.request);
    xfreeNullSafe(err->ftp.reply);
    xfreeNullSafe(err->request_hdrs);
    // The registered free function does nothing, so whatever the state holds has to be let go
    // before this call.
    cbdataFree(err);
}

// Leaves err with the caller, who also owns the returned reply.
HttpReply *errorMakeReply(ErrorState *err)
{
    HttpReply *rep = httpReplyNew();
    const char *name = errorPageNameOf(err->page_id);
    const http_version_t version = {1, 0};
    if (strchr(name, ':')) {
        // A URL page: send the client there instead of showing a page.
        httpReplyFillHeaders(rep, version, HTTP_MOVED_TEMPORARILY, nullptr, "text/html", 0, 0, -1);
        if (err->request) {
            // Escaping keeps characters such as '&' or '?' in the requested URL from being read as
            // part of the target's own query.
            const char *url = urlEscapeAll(errorUrlWithoutPassword(err->request));
            MemBuf loc;
            memBufDefInit(&loc);
            // Only the first %s is replaced: the name "X:/d?u=%s" with the escaped URL E gives
            // "X:/d?u=E". Without a %s the name is used as it stands.
            const char *hole = strstr(name, "%s");
            if (hole) {
                memBufAppend(&loc, name, (int)(hole - name));
                memBufAppend(&loc, url, (int)strlen(url));
                memBufAppend(&loc, hole + 2, (int)strlen(hole + 2));
            } else {
                memBufAppend(&loc, name, (int)strlen(name));
            }
            httpHeaderAddString(&rep->header, HDR_LOCATION, loc.buf);
            memBufClean(&loc);
        }
        httpHeaderAddFormatted(&rep->header, HDR_X_VELKO_ERROR, "%d %s", err->httpStatus, "Access Denied");
    } else {
        MemBuf content;
        memBufDefInit(&content);
        errorExpandInto(&content, err, err->page_id);
        // The length is read while content still holds the page; httpBodyAdopt then passes the
        // buffer to the reply, so there is no memBufClean in this branch.
        httpReplyFillHeaders(rep, version, err->httpStatus, nullptr, "text/html", content.size, 0, -1);
        httpHeaderAddFormatted(&rep->header, HDR_X_VELKO_ERROR, "%s %d", name, err->xerrno);
        httpBodyAdopt(&rep->body, &content);
    }
    return rep;
}

// Consumes err on both paths. The entry must have a MemObject and no data yet, because the header
// size below is worked out from the total written.
void errorStoreAppend(StoreEntry *entry, ErrorState *err)
{
    MemObject *mem = entry->mem_obj;
    velko_assert(mem != nullptr);
    velko_assert(mem->inmem_hi == 0);
    if (entry->store_status != STORE_PENDING) {
        // The fetch was aborted and nobody reads the entry any more.
        velko_assert(EBIT_TEST(entry->flags, ENTRY_ABORTED));
        velko_assert(mem->nclients == 0);
        errorStateRelease(err);
        return;
    }
    if (err->request) {
        // Error counters and the failure ratio read the request's error type.
        err->request->err_type = err->type;
        if (err->page_id == TCP_RESET) {
            debug(4, 2)("RSTing this reply\n");
            err->request->flags.reset_tcp = 1;
        }
    }
    // The lock keeps the entry alive until the last store call on it has been made.
    storeLockObject(entry);
    storeBeginBuffering(entry);
    HttpReply *rep = errorMakeReply(err);
    // Has to come before httpReplyStoreAppend, since headers added after packing would not reach
    // the entry.
    authenticateFixHeader(rep, err->auth_user_request, err->request, 0, 1);
    httpReplyStoreAppend(rep, entry);
    // The packed header is what precedes the body in the entry.
    rep->hdr_sz = mem->inmem_hi - rep->body.mb.size;
    httpReplyTakeOver(mem->reply, rep);
    // The reply and its header size are in place before the wait flag is cleared and buffering
    // ends.
    EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
    storeEndBuffering(entry);
    storeComplete(entry);
    storeSetNegativeCached(entry);
    storeReleaseRequest(entry);
    storeUnlockObject(entry);
    errorStateRelease(err);
}

// Takes over err, which has to outlive the write: it travels as the callback data and is released
// in errorSendComplete. The caller must not use it afterwards.
void errorSend(int fd, ErrorState *err)
{
    debug(4, 3)("errorSend: FD %d, err=%p\n", fd, (void *)err);
    velko_assert(fd >= 0);
    if (err->request)
        err->request->err_type = err->type;
    err->flags.flag_cbdata = 1;
    HttpReply *rep = errorMakeReply(err);
    MemBuf mb = httpReplyPackToMemBuf(rep);
    // The reply can go at this point because the bytes to send are already packed into mb.
    httpReplyDelete(rep);
    commWriteMemBuf(fd, mb, errorSendComplete, err);
}

static void errorSendComplete(int fd, char *buf, size_t size, int status, void *data)
{
    (void)buf;
    ErrorState *err = (ErrorState *)data;
    debug(4, 3)("errorSendComplete: FD %d, size=%ld\n", fd, (long)size);
    // A descriptor that is already closing gets neither the callback nor a second close, but the
    // state is still released below.
    if (status != COMM_CLOSING) {
        if (err->callback) {
            debug(4, 3)("errorSendComplete: callback\n");
            // With a callback set, closing the descriptor is left to it. The callback must not
            // keep err, which is released as soon as it returns.
            err->callback(fd, err->callback_data, size);
        } else {
            debug(4, 3)("errorSendComplete: comm_close\n");
            comm_close(fd);
        }
    }
    errorStateRelease(err);
}
