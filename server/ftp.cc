// The FTP gateway: one FtpStateData per fetch, driven by the replies on the
// control connection through a table of state handlers; the data
// connection (passive, or active through a listening socket) carries a
// file into the entry, a listing that becomes an HTML directory page, or
// the request body of an upload.
#include "server/ftp.h"

#include "config/cache_cf.h"
#include "config/delay_pools.h"
#include "core/MemBuf.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/comm.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpHdrContRange.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeader.h"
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

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <regex.h>
#include <string>
#include <sys/socket.h>
#include <vector>

// A step of the conversation. Read steps look at ctrl.replycode and pick the next step; send steps
// write a command and set the state whose read step will get the reply. Steps may close the
// control connection, so a caller must not touch the state after calling one.
typedef void FTPSM(FtpStateData *ftpState);

// State handlers, one per state.
static FTPSM ftpReadWelcome;
static FTPSM ftpReadUser;
static FTPSM ftpReadPass;
static FTPSM ftpReadType;
static FTPSM ftpReadMdtm;
static FTPSM ftpReadSize;
static FTPSM ftpReadPort;
static FTPSM ftpReadPasv;
static FTPSM ftpReadCwd;
static FTPSM ftpReadList;
static FTPSM ftpReadRest;
static FTPSM ftpReadRetr;
static FTPSM ftpReadStor;
static FTPSM ftpReadQuit;
static FTPSM ftpReadTransferDone;
static FTPSM ftpWriteTransferDone;
static FTPSM ftpReadMkdir;

// Steps that send a command or decide the next one.
static FTPSM ftpSendUser;
static FTPSM ftpSendPass;
static FTPSM ftpSendType;
static FTPSM ftpTraverseDirectory;
static FTPSM ftpListDir;
static FTPSM ftpGetFile;
static FTPSM ftpSendCwd;
static FTPSM ftpSendMdtm;
static FTPSM ftpSendSize;
static FTPSM ftpSendPasv;
static FTPSM ftpSendPort;
static FTPSM ftpRestOrList;
static FTPSM ftpSendStor;
static FTPSM ftpSendRest;
static FTPSM ftpSendList;
static FTPSM ftpSendNlst;
static FTPSM ftpSendRetr;
static FTPSM ftpSendQuit;
static FTPSM ftpSendMkdir;
static FTPSM ftpSendReply;
static FTPSM ftpTrySlashHack;
static FTPSM ftpFail;

static void ftpFailed(FtpStateData *ftpState, int error);
static void ftpHackShortcut(FtpStateData *ftpState, FTPSM *next);
static void ftpUnhack(FtpStateData *ftpState);
static void ftpWriteCommand(FtpStateData *ftpState, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void ftpWriteCommandCallback(int fd, char *buf, size_t size, int errflag, void *data);
static void ftpScheduleReadControlReply(FtpStateData *ftpState, int use_buffered);
static void ftpReadControlReply(int fd, void *data);
static void ftpHandleControlReply(FtpStateData *ftpState);
static void ftpTimeout(int fd, void *data);
static void ftpStateClosed(int fd, void *data);
static void ftpStateFree(void *data);
static void ftpDataClosed(int fd, void *data);
static void ftpCloseDataConnection(FtpStateData *ftpState);
static int ftpOpenListenSocket(FtpStateData *ftpState, int fallback);
static void ftpPasvCallback(int fd, int status, void *data);
static void ftpAcceptDataConnection(int fd, void *data);
static void ftpDataRead(int fd, void *data);
static void ftpDataWrite(int fd, void *data);
static void ftpDataWriteCallback(int fd, char *buf, size_t size, int errflag, void *data);
static void ftpRequestBody(char *buf, ssize_t size, void *data);
static void ftpAppendSuccessHeader(FtpStateData *ftpState);
static int ftpRestartable(FtpStateData *ftpState);

// Indexed by ftpState->state, so the order here must be that of the state values.
// ftpHandleControlReply calls through it for each complete reply, and ftpAcceptDataConnection
// calls through it again once the server has connected. LIST and NLST share a handler because
// their replies are judged alike.
static FTPSM *const ftpStateHandlers[FTP_STATE_COUNT] = {
    ftpReadWelcome,       // BEGIN
    ftpReadUser,          // SENT_USER
    ftpReadPass,          // SENT_PASS
    ftpReadType,          // SENT_TYPE
    ftpReadMdtm,          // SENT_MDTM
    ftpReadSize,          // SENT_SIZE
    ftpReadPort,          // SENT_PORT
    ftpReadPasv,          // SENT_PASV
    ftpReadCwd,           // SENT_CWD
    ftpReadList,          // SENT_LIST
    ftpReadList,          // SENT_NLST
    ftpReadRest,          // SENT_REST
    ftpReadRetr,          // SENT_RETR
    ftpReadStor,          // SENT_STOR
    ftpReadQuit,          // SENT_QUIT
    ftpReadTransferDone,  // READING_DATA
    ftpWriteTransferDone, // WRITING_DATA
    ftpReadMkdir,         // SENT_MKDIR
};

static int CBDATA_FtpStateData = 0;

static const char *const crlf = "\r\n";

/* ------------------------------------------------------------ helpers */

static int ftpEntryIsEmpty(const StoreEntry *e)
{
    return e->mem_obj == nullptr || e->mem_obj->inmem_hi == 0;
}

// The request's URL without its password, for our own log lines.
static const char *ftpLogUrl(const FtpStateData *ftpState)
{
    return urlCanonicalForLog(ftpState->request);
}

// Returns -1 for a character that is no hex digit, the terminating NUL included, so callers can
// probe the text ahead without a length check.
static int ftpHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether the text, once its %-escapes are decoded, would put a line end
// or a NUL into a command line ("%00" counts, though the decoder leaves it
// as "%").
static bool ftpDecodesToLineBreak(const char *text)
{
    // Raw line ends count as well as escaped ones. For "a%0Ab" the digits 0 and A give 10, a line
    // feed, so the answer is true. "%%" stands for a plain percent sign and is stepped over as a
    // pair, so "%%0A" passes. An incomplete escape is taken as ordinary text.
    for (const char *p = text; *p; p++) {
        if (*p == '\r' || *p == '\n')
            return true;
        if (*p != '%')
            continue;
        if (p[1] == '%') {
            p++;
            continue;
        }
        int hi = p[1] ? ftpHexDigit(p[1]) : -1;
        int lo = hi >= 0 && p[2] ? ftpHexDigit(p[2]) : -1;
        if (hi < 0 || lo < 0)
            continue;
        int v = hi * 16 + lo;
        if (v == 0 || v == '\r' || v == '\n')
            return true;
        p += 2;
    }
    return false;
}

static bool ftpHasLineBreak(const char *text)
{
    return strpbrk(text, crlf) != nullptr;
}

// Copies of the lines of from at the end of *to, walking *to once.
static void ftpWordlistAppendCopies(wordlist **to, const wordlist *from)
{
    while (*to)
        to = &(*to)->next;
    for (; from; from = from->next)
        to = &wordlistAppend(to, from->key)->next;
}

// The local and peer addresses of a socket descriptor.
static int ftpSockName(int fd, struct sockaddr_in *addr)
{
    socklen_t len = sizeof(*addr);
    memset(addr, 0, sizeof(*addr));
    return getsockname(fd_table[fd].handle, (struct sockaddr *)addr, &len);
}

// "yyyymmddhhmmss" as UTC (what MDTM answers); -1 unless 14 digits lead.
static time_t ftpParseMdtm(const char *text)
{
    // Fourteen digits are checked before any is used, so the digits helper below can index without
    // further tests. Text after them, such as a fraction of a second, is ignored.
    while (*text == ' ' || *text == '\t')
        text++;
    for (int i = 0; i < 14; i++)
        if (!isdigit((unsigned char)text[i]))
            return -1;
    auto digits = [text](int from, int count) {
        int v = 0;
        for (int i = from; i < from + count; i++)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    // struct tm counts years from 1900 and months from 0, hence the two subtractions. Second 60 is
    // let through for leap seconds. The day is checked only against 31, and timegm carries an
    // excess over into the next month.
    tm.tm_year = digits(0, 4) - 1900;
    tm.tm_mon = digits(4, 2) - 1;
    tm.tm_mday = digits(6, 2);
    tm.tm_hour = digits(8, 2);
    tm.tm_min = digits(10, 2);
    tm.tm_sec = digits(12, 2);
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60)
        return -1;
    return timegm(&tm);
}

// A non-negative decimal number that fits; -1 otherwise.
static long long ftpParseSize(const char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    if (!isdigit((unsigned char)*text))
        return -1;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno == ERANGE || v < 0)
        return -1;
    return v;
}

/* ------------------------------------------------------------ life cycle */

static void ftpStateFree(void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    debug(9, 3)("ftpStateFree: %p\n", data);
    // An upload body still on its way from the client is abandoned with us.
    if (ftpState->flags.put)
        requestAbortBody(ftpState->request);
    if (ftpState->entry)
        storeUnlockObject(ftpState->entry);
    ftpState->entry = nullptr;
    if (ftpState->ctrl.buf)
        ftpState->ctrl.freefunc(ftpState->ctrl.buf);
    ftpState->ctrl.buf = nullptr;
    if (ftpState->data.buf)
        ftpState->data.freefunc(ftpState->data.buf);
    ftpState->data.buf = nullptr;
    wordlistFree(&ftpState->pathcomps);
    wordlistFree(&ftpState->ctrl.message);
    wordlistFree(&ftpState->cwd_message);
    xfree(ftpState->ctrl.last_command);
    xfree(ftpState->ctrl.last_reply);
    xfree(ftpState->old_request);
    xfree(ftpState->old_reply);
    xfree(ftpState->old_filepath);
    xfree(ftpState->filepath);
    xfree(ftpState->data.host);
    stringFree(&ftpState->title_url);
    stringFree(&ftpState->base_href);
    stringFree(&ftpState->urlpath);
    requestRelease(ftpState->request);
    ftpState->request = nullptr;
}

// The close handler of the control connection, and the way a state ends: whoever wants to end the
// gateway closes ctrl.fd, and the rest follows from here. That is why functions that close it
// return at once without touching the state again.
static void ftpStateClosed(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    debug(9, 4)("ftpStateClosed: FD %d\n", fd);
    ftpState->ctrl.fd = -1;
    ftpCloseDataConnection(ftpState);
    cbdataFree(ftpState);
}

// A data descriptor closed by anyone leaves no stale number behind.
static void ftpDataClosed(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    if (ftpState->data.fd == fd)
        ftpState->data.fd = -1;
}

// The data descriptor must be set through here. Without the close handler, a socket closed
// elsewhere would leave its number in data.fd, and that number may soon belong to another
// connection.
static void ftpSetDataFd(FtpStateData *ftpState, int fd)
{
    ftpState->data.fd = fd;
    comm_add_close_handler(fd, ftpDataClosed, ftpState);
}

static void ftpCloseDataConnection(FtpStateData *ftpState)
{
    int fd = ftpState->data.fd;
    if (fd < 0)
        return;
    // The field is cleared before the close, so the close handler finds no match and a nested call
    // returns at once.
    ftpState->data.fd = -1;
    comm_close(fd);
}

/* ------------------------------------------------------------ login and URL */

// "user[:password]" into the state; URL text is %-decoded first.
static void ftpLoginParser(const char *login, FtpStateData *ftpState, int from_url)
{
    std::string s(login);
    // The text is split before it is decoded, so an escaped colon stays part of a name: "a%3Ab:c"
    // gives user "a:b" and password "c". Without a colon, find returns npos and the whole text is
    // the user.
    size_t colon = s.find(':');
    std::string user = s.substr(0, colon);
    std::string pass;
    if (colon != std::string::npos) {
        pass = s.substr(colon + 1);
        // only a password of the URL may go back into the page's links
        if (from_url)
            ftpState->password_url = 1;
    }
    if (from_url) {
        std::vector<char> u(user.begin(), user.end());
        u.push_back('\0');
        user = urlUnescape(u.data());
        std::vector<char> p(pass.begin(), pass.end());
        p.push_back('\0');
        pass = urlUnescape(p.data());
    }
    // Longer names and passwords are cut to the size of their fields. Then the defaults apply: no
    // user means "anonymous", and an anonymous login without a password sends the configured
    // ftp_user.
    boundedStrCopy(ftpState->user, user.c_str(), sizeof(ftpState->user));
    boundedStrCopy(ftpState->password, pass.c_str(), sizeof(ftpState->password));
    if (!ftpState->user[0])
        boundedStrCopy(ftpState->user, "anonymous", sizeof(ftpState->user));
    if (strcmp(ftpState->user, "anonymous") == 0 && !ftpState->password[0])
        boundedStrCopy(ftpState->password, Config.ftp_user ? Config.ftp_user : "", sizeof(ftpState->password));
}

// 1 to proceed, 0 when the client must authenticate.
static int ftpCheckAuth(FtpStateData *ftpState, const HttpHeader *req_hdr)
{
    const char *login = ftpState->request->login;
    ftpLoginParser(login, ftpState, 1);
    if (strcspn(login, ":") == 0)
        return 1;  // no user named

    if (ftpState->password_url || ftpState->password[0])
        return 1;
    const char *auth = httpHeaderDecodedCredentials(req_hdr, HDR_AUTHORIZATION, "Basic");
    if (!auth)
        return 0;
    // Set before the names are compared. ftpAppendSuccessHeader looks at it to keep a reply
    // fetched with the client's own credentials out of public reach in the cache.
    ftpState->flags.authenticated = 1;
    std::string orig_user = ftpState->user;
    ftpLoginParser(auth, ftpState, 0);
    if (orig_user == ftpState->user)
        return 1;
    // The user from the URL is put back because ftpStart names it in the realm of the challenge,
    // so the client is asked for the password of that user and not of the one it just tried.
    boundedStrCopy(ftpState->user, orig_user.c_str(), sizeof(ftpState->user));
    return 0;
}

// The path of the request as the gateway uses it: ";type=X" at its end
// gives the type code and is cut off (the request keeps its path, so a
// retry sees it again).
static void ftpCheckUrlpath(FtpStateData *ftpState)
{
    request_t *request = ftpState->request;
    // For "/a/b;type=i" the semicolon is at 4 and the code at 4 + 6 = 10, inside the size of 11,
    // so the type becomes 'I' and the path "/a/b". With nothing after "type=" the size test fails
    // and the text stays part of the path.
    std::string path = request->urlpath.buf ? request->urlpath.buf : "";
    size_t semi = path.rfind(';');
    if (semi != std::string::npos && strncasecmp(path.c_str() + semi + 1, "type=", 5) == 0 &&
        semi + 6 < path.size()) {
        ftpState->typecode = (char)toupper((unsigned char)path[semi + 6]);
        path.resize(semi);
    }
    stringInitFromCStr(&ftpState->urlpath, path.c_str());
    // A page reached without a final slash needs a BASE tag, or the browser would resolve its
    // links against the parent directory. So use_base starts as 1 and is cleared for paths that
    // end in a slash. The path "/%2f/" names the server's real root, as opposed to the login
    // directory.
    ftpState->flags.use_base = 1;
    if (path.empty()) {
        ftpState->flags.isdir = 1;
        ftpState->flags.root_dir = 1;
    } else if (path == "/%2f/") {
        ftpState->flags.isdir = 1;
        ftpState->flags.root_dir = 1;
        ftpState->flags.use_base = 0;
    } else if (path.back() == '/') {
        ftpState->flags.isdir = 1;
        ftpState->flags.use_base = 0;
        if (path.size() == 1)
            ftpState->flags.root_dir = 1;
    }
}

// Builds two URLs. The title one is shown, logged in the page and split into links, and leaves the
// password out. The base one ends in a slash and carries the password only if the URL itself had
// it, so that the page's links keep working for that client.
static void ftpBuildTitleUrl(FtpStateData *ftpState)
{
    request_t *request = ftpState->request;
    const char *path = ftpState->urlpath.buf ? ftpState->urlpath.buf : "";
    const bool anonymous = strcmp(ftpState->user, "anonymous") == 0;
    std::string port = request->port != urlDefaultPortFor(PROTO_FTP) ? ":" + std::to_string(request->port) : "";
    std::string title = "ftp://";
    if (!anonymous) {
        title += urlEscapeAll(ftpState->user);
        title += "@";
    }
    title += request->host + port + path;
    stringInitFromCStr(&ftpState->title_url, title.c_str());
    std::string base = "ftp://";
    if (!anonymous) {
        base += urlEscapeAll(ftpState->user);
        if (ftpState->password_url) {
            base += ":";
            base += urlEscapeAll(ftpState->password);
        }
        base += "@";
    }
    base += request->host + port + path + "/";
    stringInitFromCStr(&ftpState->base_href, base.c_str());
}

const char *ftpUrlWithRoot(request_t *request)
{
    static char buf[MAX_URL];
    if (request->protocol != PROTO_FTP)
        return nullptr;
    char login[128];
    login[0] = '\0';
    if (request->login[0]) {
        // Only the part before the colon is copied, at most 127 bytes, which leaves room for the
        // terminator in the 128-byte buffer.
        size_t n = strcspn(request->login, ":");
        if (n > 127)
            n = 127;
        memcpy(login, request->login, n);
        login[n] = '\0';
    }
    char portbuf[16];
    portbuf[0] = '\0';
    if (request->port != urlDefaultPortFor(request->protocol))
        snprintf(portbuf, sizeof(portbuf), ":%d", request->port);
    std::string path = request->urlpath.buf ? request->urlpath.buf : "";
    path.resize(strcspn(path.c_str(), "?"));
    snprintf(buf, sizeof(buf), "%s://%s%s%s%s%s%s", urlProtocolName(request->protocol), login, login[0] ? "@" : "",
             request->host, portbuf, "/%2f", path.c_str());
    return buf;
}

// A page of our own as the whole reply, before any command was sent.
static void ftpStoreLocalReply(FtpStateData *ftpState, ErrorState *err, const char *realm)
{
    StoreEntry *e = ftpState->entry;
    MemObject *mem = e->mem_obj;
    err->request = requestRetain(ftpState->request);
    ftpState->request->err_type = err->type;
    HttpReply *rep = errorMakeReply(err);
    if (realm)
        httpHeaderAddRealmChallenge(&rep->header, "Basic", realm);
    storeBeginBuffering(e);
    httpReplyStoreAppend(rep, e);
    // The body size is taken from what was just stored to get the header size: 1200 bytes stored
    // with a body of 1000 leave 200. Buffering is on around this so that readers are not woken
    // before the reply and its hdr_sz are in place.
    rep->hdr_sz = mem->inmem_hi - rep->body.mb.size;
    httpReplyTakeOver(mem->reply, rep);
    storeEndBuffering(e);
    errorStateRelease(err);
    fwdComplete(ftpState->fwd);
    comm_close(ftpState->ctrl.fd);
}

/* ------------------------------------------------------------ start */

void ftpStart(FwdState *fwd)
{
    request_t *request = fwd->request;
    StoreEntry *entry = fwd->entry;
    CBDATA_FtpStateData =
        cbdataRegisterType(CBDATA_FtpStateData, "FtpStateData", sizeof(FtpStateData), ftpStateFree);
    FtpStateData *ftpState = (FtpStateData *)cbdataAllocate(CBDATA_FtpStateData);
    debug(9, 3)("ftpStart: '%s'\n", urlCanonicalForLog(request));
    statCounter.server.all.requests++;
    statCounter.server.ftp.requests++;
    storeLockObject(entry);
    ftpState->entry = entry;
    ftpState->request = requestRetain(request);
    ftpState->ctrl.fd = fwd->server_fd;
    ftpState->data.fd = -1;
    ftpState->size = -1;
    ftpState->mdtm = -1;
    // Passive mode is tried unless the configuration turns it off or an earlier attempt for this
    // request marked it as failed in the forwarding state. That mark is how a second attempt comes
    // to use PORT.
    ftpState->flags.pasv_supported = Config.ftp_passive && !fwd->flags.ftp_pasv_failed;
    ftpState->flags.rest_supported = 1;
    ftpState->fwd = fwd;
    // Registered before the checks below, since their error replies end by closing this descriptor
    // and count on the handler to free the state.
    comm_add_close_handler(ftpState->ctrl.fd, ftpStateClosed, ftpState);
    if (request->method == METHOD_PUT)
        ftpState->flags.put = 1;
    // The login is decoded first even though the line-break test may refuse the request, because
    // that test also looks at the final user and password, which may come from the Authorization
    // header.
    int authorized = ftpCheckAuth(ftpState, &request->header);
    ftpCheckUrlpath(ftpState);
    // Nothing from the URL or the client may end a command line early and
    // start one of its own.
    if (ftpDecodesToLineBreak(request->login) || ftpDecodesToLineBreak(ftpState->urlpath.buf ? ftpState->urlpath.buf : "") ||
        ftpHasLineBreak(ftpState->user) || ftpHasLineBreak(ftpState->password)) {
        debug(9, 2)("ftpStart: line break in the login or path of '%s'\n", urlCanonicalForLog(request));
        ftpStoreLocalReply(ftpState, errorStateCreate(ERR_INVALID_URL, 400), nullptr);
        return;
    }
    if (!authorized) {
        char realm[8192];
        if (request->port == 21)
            snprintf(realm, sizeof(realm), "ftp %s", ftpState->user);
        else
            snprintf(realm, sizeof(realm), "ftp %s port %d", ftpState->user, request->port);
        ftpStoreLocalReply(ftpState, errorStateCreate(ERR_CACHE_ACCESS_DENIED, 401), realm);
        return;
    }
    ftpBuildTitleUrl(ftpState);
    debug(9, 5)("ftpStart: host=%s, path=%s, user=%s\n", request->host,
                ftpState->urlpath.buf ? ftpState->urlpath.buf : "", ftpState->user);
    ftpState->state = BEGIN;
    ftpState->ctrl.last_command = xstrdup("Connect to server");
    ftpState->ctrl.buf = (char *)memAllocByType(MEM_4K_BUF);
    ftpState->ctrl.freefunc = memFreeBuf4K;
    // The pool buffer is used only up to this initial size. When a reply does not fit,
    // ftpHandleControlReply moves to a heap buffer of twice the size.
    ftpState->ctrl.size = FTP_CTRL_BUF_INIT;
    ftpState->ctrl.offset = 0;
    ftpState->data.buf = (char *)memAllocByType(MEM_32K_BUF);
    ftpState->data.size = FTP_DATA_BUF_SZ;
    ftpState->data.freefunc = memFreeBuf32K;
    ftpScheduleReadControlReply(ftpState, 0);
}

/* ------------------------------------------------------------ control connection */

static void ftpWriteCommand(FtpStateData *ftpState, const char *fmt, ...)
{
    MemBuf cmd;
    memBufDefInit(&cmd);
    va_list args;
    va_start(args, fmt);
    memBufVPrintf(&cmd, fmt, args);
    va_end(args);
    const bool pass = strncmp(cmd.buf, "PASS", 4) == 0;
    // the password never reaches the log or a page
    std::string shown = pass ? "PASS <yourpassword>" : std::string(cmd.buf, strcspn(cmd.buf, crlf));
    debug(9, 5)("ftpWriteCommand: %s\n", shown.c_str());
    xfree(ftpState->ctrl.last_command);
    ftpState->ctrl.last_command = xstrdup(shown.c_str());
    xfree(ftpState->ctrl.last_reply);
    ftpState->ctrl.last_reply = nullptr;
    // In the telnet protocol that FTP control connections follow, byte 255 starts a telnet
    // command, so a 255 that is data is sent twice. A name of 3 bytes with one 255 in it goes out
    // as 4. ftpParseControlReply undoes the same doubling in replies.
    std::string wire;
    wire.reserve((size_t)cmd.size + 8);
    for (int i = 0; i < cmd.size; i++) {
        wire += cmd.buf[i];
        if (Config.ftp_telnet_protocol && (unsigned char)cmd.buf[i] == 0xFF)
            wire += (char)0xFF;
    }
    memBufClean(&cmd);
    char *out = (char *)xmalloc(wire.size() + 1);
    memcpy(out, wire.data(), wire.size());
    out[wire.size()] = '\0';
    // The copy now belongs to comm_write, which releases it through xfreeNullSafe.
    comm_write(ftpState->ctrl.fd, out, wire.size(), ftpWriteCommandCallback, ftpState, xfreeNullSafe);
}

static void ftpWriteCommandCallback(int fd, char *buf, size_t size, int errflag, void *data)
{
    (void)buf;
    FtpStateData *ftpState = (FtpStateData *)data;
    debug(9, 7)("ftpWriteCommandCallback: wrote %d bytes\n", (int)size);
    if (size > 0) {
        kbCounterAdd(&statCounter.server.all.kbytes_out, size);
        kbCounterAdd(&statCounter.server.ftp.kbytes_out, size);
    }
    // The descriptor is already being closed and its close handler deals with the state, so
    // nothing may be started on it here.
    if (errflag == COMM_CLOSING)
        return;
    if (errflag) {
        int xerrno = sockLastError();
        debug(9, 1)("ftpWriteCommandCallback: FD %d: %s\n", fd, sockErrorText(xerrno));
        ftpState->xerrno = xerrno;
        ftpFailed(ftpState, ERR_WRITE_ERROR);
        return;
    }
    ftpScheduleReadControlReply(ftpState, 0);
}

// With use_buffered set, bytes left over from the last read are looked at first. Two replies can
// arrive in one read, and waiting for the socket to become readable would then wait for data that
// is already here.
static void ftpScheduleReadControlReply(FtpStateData *ftpState, int use_buffered)
{
    debug(9, 3)("ftpScheduleReadControlReply: FD %d\n", ftpState->ctrl.fd);
    if (use_buffered && ftpState->ctrl.offset > 0) {
        ftpHandleControlReply(ftpState);
        return;
    }
    // While a reply is awaited, the control connection carries the timeout and the data
    // connection's is switched off. During a transfer it is the other way round, as
    // ftpStartTransfer arranges.
    commSetSelect(ftpState->ctrl.fd, COMM_SELECT_READ, ftpReadControlReply, ftpState, Config.read_timeout);
    // The passive data socket keeps its short guard until PASV is answered.
    if (ftpState->data.fd > -1 && ftpState->state != SENT_PASV)
        commSetTimeout(ftpState->data.fd, -1, nullptr, nullptr);
    commSetTimeout(ftpState->ctrl.fd, Config.read_timeout, ftpTimeout, ftpState);
}

static void ftpReadControlReply(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    StoreEntry *entry = ftpState->entry;
    debug(9, 5)("ftpReadControlReply: FD %d\n", fd);
    // The entry was given up, so there is no one to fetch for, and closing the control connection
    // takes the whole state down.
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(ftpState->ctrl.fd);
        return;
    }
    // Holds because ftpHandleControlReply enlarges a full buffer, or fails, before it schedules
    // another read.
    velko_assert(ftpState->ctrl.offset < ftpState->ctrl.size);
    int len = fd_table[fd].read(ftpState->ctrl.buf + ftpState->ctrl.offset,
                                (int)(ftpState->ctrl.size - ftpState->ctrl.offset));
    int xerrno = len < 0 ? sockLastError() : 0;
    statCounter.syscalls.sock.reads++;
    if (len > 0) {
        kbCounterAdd(&statCounter.server.all.kbytes_in, (size_t)len);
        kbCounterAdd(&statCounter.server.ftp.kbytes_in, (size_t)len);
    }
    debug(9, 5)("ftpReadControlReply: FD %d, Read %d bytes\n", fd, len);
    if (len < 0) {
        if (sockErrorIsTransient(xerrno)) {
            debug(9, 3)("ftpReadControlReply: read error: %s\n", sockErrorText(xerrno));
            ftpScheduleReadControlReply(ftpState, 0);
        } else {
            debug(9, 1)("ftpReadControlReply: read error: %s\n", sockErrorText(xerrno));
            ftpState->xerrno = xerrno;
            ftpFailed(ftpState, ERR_READ_ERROR);
        }
        return;
    }
    // The server closed the control connection. If the entry is still pending the reply is
    // incomplete and this is a failure; otherwise the work is done and only the closing remains.
    if (len == 0) {
        if (entry->store_status == STORE_PENDING) {
            ftpFailed(ftpState, ERR_FTP_FAILURE);
            return;
        }
        comm_close(ftpState->ctrl.fd);
        return;
    }
    ftpState->ctrl.offset += (size_t)len;
    ftpHandleControlReply(ftpState);
}

// Takes one complete reply from the front of the buffer. "220-Hi", "220 Ready", each ended by CR
// LF, gives the lines "Hi" and "Ready", code 220 and 19 bytes used. If the last line is not here
// yet it returns null with used 0, and the caller keeps its bytes and reads on.
wordlist *ftpParseControlReply(const char *buf, size_t len, int *codep, size_t *used)
{
    *codep = -1;
    *used = 0;
    if (len == 0)
        return nullptr;
    // back up to the last line end
    size_t end = len;
    // Only whole lines are looked at; bytes after the last line end wait for the next read.
    while (end > 0 && buf[end - 1] != '\r' && buf[end - 1] != '\n')
        end--;
    if (end == 0) {
        debug(9, 3)("ftpParseControlReply: didn't find end of line\n");
        return nullptr;
    }
    wordlist *head = nullptr;
    wordlist **tail = &head;
    int complete = 0;
    size_t s = 0;
    while (s < end && (buf[s] == '\r' || buf[s] == '\n'))
        s++;
    while (s < end && !complete) {
        size_t l = s;
        while (l < end && buf[l] != '\r' && buf[l] != '\n' && buf[l] != '\0')
            l++;
        // The length counts the line end too. A final line needs more than 4, so "220" alone does
        // not complete a reply, while "220 " with an empty text does.
        size_t linelen = l - s + 1;
        if (linelen < 2)
            break;
        const char *p = buf + s;
        const bool digit = *p >= '0' && *p <= '9';
        if (linelen > 4) {
            // A reply ends at the first line that starts with a digit and has a blank in the
            // fourth place; "220-" announces more lines. Such prefixes are cut from the text, and
            // continuation lines without one are kept whole.
            complete = digit && p[3] == ' ';
            if (complete)
                *codep = atoi(std::string(p, 3).c_str());
        }
        size_t offset = 0;
        if (linelen > 3 && digit && (p[3] == '-' || p[3] == ' '))
            offset = 4;
        std::string text;
        for (size_t i = s + (offset <= l - s ? offset : l - s); i < l; i++) {
            text += buf[i];
            // A doubled 255 becomes a single one, the reverse of what ftpWriteCommand does. The
            // look-ahead stays inside the line.
            if (Config.ftp_telnet_protocol && (unsigned char)buf[i] == 0xFF && i + 1 < l &&
                (unsigned char)buf[i + 1] == 0xFF)
                i++;
        }
        tail = &wordlistAppend(tail, text.c_str())->next;
        s = l;
        while (s < len && buf[s] == '\0')
            s++;
        while (s < len && (buf[s] == '\r' || buf[s] == '\n'))
            s++;
    }
    if (!complete) {
        wordlistFree(&head);
        *codep = -1;
        return nullptr;
    }
    *used = s;
    return head;
}

// Called when bytes have been added or are left over. It either takes one reply off the buffer and
// runs the step for the current state, or arranges to read more.
static void ftpHandleControlReply(FtpStateData *ftpState)
{
    debug(9, 3)("ftpHandleControlReply: FD %d\n", ftpState->ctrl.fd);
    wordlistFree(&ftpState->ctrl.message);
    size_t used = 0;
    ftpState->ctrl.message = ftpParseControlReply(ftpState->ctrl.buf, ftpState->ctrl.offset,
                                                  &ftpState->ctrl.replycode, &used);
    if (ftpState->ctrl.message == nullptr) {
        if (ftpState->ctrl.offset == ftpState->ctrl.size) {
            // a reply of this size is no reply
            if (ftpState->ctrl.size >= FTP_CTRL_BUF_MAX) {
                debug(9, 1)("ftpHandleControlReply: reply of more than %d bytes from %s\n", FTP_CTRL_BUF_MAX,
                            ftpState->request->host);
                ftpFailed(ftpState, ERR_FTP_FAILURE);
                return;
            }
            // The bytes read so far are kept while the buffer doubles. The old one is released
            // through its old freefunc before that pointer changes, because the first buffer comes
            // from a pool and the later ones from the heap.
            size_t nsize = ftpState->ctrl.size * 2;
            char *nbuf = (char *)xmalloc(nsize);
            memcpy(nbuf, ftpState->ctrl.buf, ftpState->ctrl.offset);
            ftpState->ctrl.freefunc(ftpState->ctrl.buf);
            ftpState->ctrl.buf = nbuf;
            ftpState->ctrl.size = nsize;
            ftpState->ctrl.freefunc = xfreeNullSafe;
        }
        ftpScheduleReadControlReply(ftpState, 0);
        return;
    }
    velko_assert(used <= ftpState->ctrl.offset);
    // What follows the reply is moved to the front and stays for the next call, such as a 226 that
    // arrived together with the 150.
    ftpState->ctrl.offset -= used;
    memmove(ftpState->ctrl.buf, ftpState->ctrl.buf + used, ftpState->ctrl.offset);
    // The last line is split off into last_reply, since it carries the data that later steps
    // parse: the time of MDTM, the size of SIZE, the numbers of PASV. ctrl.message keeps the lines
    // before it and is null after a reply of one line.
    wordlist **w = &ftpState->ctrl.message;
    while ((*w)->next)
        w = &(*w)->next;
    xfree(ftpState->ctrl.last_reply);
    ftpState->ctrl.last_reply = xstrdup((*w)->key);
    wordlistFree(w);
    // Greetings and login messages pile up here until a successful CWD replaces them with that
    // directory's own message; ftpListingStart prints what is there.
    ftpWordlistAppendCopies(&ftpState->cwd_message, ftpState->ctrl.message);
    debug(9, 8)("ftpHandleControlReply: state=%d, code=%d\n", ftpState->state, ftpState->ctrl.replycode);
    // This must stay the last statement, because the step may close the control connection and
    // free the state.
    ftpStateHandlers[ftpState->state](ftpState);
}

/* ------------------------------------------------------------ login */

static void ftpReadWelcome(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("ftpReadWelcome\n");
    // a server that answered is not tried again
    if (ftpState->fwd)
        ftpState->fwd->flags.dont_retry = 1;
    if (code == 220) {
        // For these servers any run of blanks between date and name in a listing is dropped, see
        // ftpListParseParts.
        if (ftpState->ctrl.message && strstr(ftpState->ctrl.message->key, "NetWare"))
            ftpState->flags.skip_whitespace = 1;
        ftpSendUser(ftpState);
    } else if (code == 120) {
        if (ftpState->ctrl.message)
            debug(9, 3)("FTP server is busy: %s\n", ftpState->ctrl.message->key);
        // the next reply may already be here
        ftpScheduleReadControlReply(ftpState, 1);
    } else {
        ftpFail(ftpState);
    }
}

static void ftpSendUser(FtpStateData *ftpState)
{
    ftpWriteCommand(ftpState, "USER %s\r\n", ftpState->user);
    ftpState->state = SENT_USER;
}

static void ftpReadUser(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("ftpReadUser\n");
    // A server that wants no password answers USER with 230. ftpReadPass accepts the same code, so
    // calling it directly goes on to TYPE as if the password had been sent.
    if (code == 230)
        ftpReadPass(ftpState);
    else if (code == 331)
        ftpSendPass(ftpState);
    else
        ftpFail(ftpState);
}

static void ftpSendPass(FtpStateData *ftpState)
{
    ftpWriteCommand(ftpState, "PASS %s\r\n", ftpState->password);
    ftpState->state = SENT_PASS;
}

static void ftpReadPass(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("ftpReadPass\n");
    if (code == 230)
        ftpSendType(ftpState);
    else
        ftpFail(ftpState);
}

// Chooses text or binary transfer: an explicit type=a or type=i decides, listings are text, and
// for the rest the MIME table judges by the file name. The choice reaches further than the
// command, as SIZE and restarts are used only for binary transfers.
static void ftpSendType(FtpStateData *ftpState)
{
    char mode;
    switch (ftpState->typecode) {
    case 'D':
        mode = 'A';
        break;
    case 'A':
    case 'I':
        mode = ftpState->typecode;
        break;
    default:
        if (ftpState->flags.isdir) {
            mode = 'A';
        } else {
            const char *path = ftpState->urlpath.buf ? ftpState->urlpath.buf : "";
            const char *slash = strrchr(path, '/');
            std::string name = slash ? slash + 1 : path;
            std::vector<char> n(name.begin(), name.end());
            n.push_back('\0');
            mode = mimeTransferModeFor(urlUnescape(n.data()));
        }
        break;
    }
    // Kept for ftpReadMdtm and ftpRestartable. In text mode the server converts line ends, so a
    // byte count or offset in the stored file would not match what is sent.
    ftpState->flags.binary = mode == 'I';
    ftpWriteCommand(ftpState, "TYPE %c\r\n", mode);
    ftpState->state = SENT_TYPE;
}

static void ftpReadType(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadType\n");
    if (code != 200) {
        ftpFail(ftpState);
        return;
    }
    std::string path = ftpState->urlpath.buf ? ftpState->urlpath.buf : "";
    // One leading slash is dropped, so the path is walked from the login directory. Splitting
    // comes before decoding: "/%2f/" gives the single component "/", and CWD to it reaches the
    // real root. A final slash adds no empty component, but "/a//b" gives "a", "" and "b".
    size_t p = path.empty() || path[0] != '/' ? 0 : 1;
    wordlist **tail = &ftpState->pathcomps;
    while (p < path.size()) {
        size_t slash = path.find('/', p);
        std::string comp = path.substr(p, slash == std::string::npos ? std::string::npos : slash - p);
        p = slash == std::string::npos ? path.size() : slash + 1;
        std::vector<char> c(comp.begin(), comp.end());
        c.push_back('\0');
        tail = &wordlistAppend(tail, urlUnescape(c.data()))->next;
    }
    if (ftpState->pathcomps)
        ftpTraverseDirectory(ftpState);
    else
        ftpListDir(ftpState);
}

/* ------------------------------------------------------------ walking the path */

static void ftpTraverseDirectory(FtpStateData *ftpState)
{
    debug(9, 4)("ftpTraverseDirectory %s\n", ftpState->filepath ? ftpState->filepath : "<NULL>");
    xfree(ftpState->filepath);
    // Left null when the walk is over. Later steps read a null filepath as the current directory:
    // LIST without a name, or STOU for an upload.
    ftpState->filepath = nullptr;
    if (ftpState->pathcomps == nullptr) {
        debug(9, 3)("the final component was a directory\n");
        ftpListDir(ftpState);
        return;
    }
    wordlist *w = ftpState->pathcomps;
    ftpState->filepath = xstrdup(w->key);
    ftpState->pathcomps = w->next;
    // Unlinks the component first, so that wordlistFree releases this one alone and not the rest
    // of the path.
    w->next = nullptr;
    wordlistFree(&w);
    if (ftpState->pathcomps || ftpState->flags.isdir) {
        ftpSendCwd(ftpState);
    } else {
        debug(9, 3)("final component is probably a file\n");
        ftpGetFile(ftpState);
    }
}

static void ftpSendCwd(FtpStateData *ftpState)
{
    const char *path = ftpState->filepath ? ftpState->filepath : "";
    debug(9, 3)("ftpSendCwd\n");
    // After CWD to ".." or "/" the parent cannot be named by going up one step in the URL, and
    // ftpHtmlifyListEntry chooses different links for that case. The flag describes the last CWD
    // sent, as each one sets it anew.
    ftpState->flags.no_dotdot = strcmp(path, "..") == 0 || strcmp(path, "/") == 0;
    if (*path)
        ftpWriteCommand(ftpState, "CWD %s\r\n", path);
    else
        ftpWriteCommand(ftpState, "CWD\r\n");
    ftpState->state = SENT_CWD;
}

static void ftpReadCwd(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadCwd\n");
    if (code >= 200 && code < 300) {
        // The server accepted the path, so a failure saved by ftpHackShortcut no longer matters.
        ftpUnhack(ftpState);
        wordlistFree(&ftpState->cwd_message);
        // The list changes owner: ctrl.message must be cleared, or the next reply would free the
        // lines that cwd_message now holds.
        ftpState->cwd_message = ftpState->ctrl.message;
        ftpState->ctrl.message = nullptr;
        ftpTraverseDirectory(ftpState);
    } else if (ftpState->flags.put) {
        ftpSendMkdir(ftpState);
    } else {
        ftpFail(ftpState);
    }
}

// For uploads, creates the directory that CWD could not enter. A 257 sends the same CWD again and
// the walk goes on from there, so missing levels are made one at a time. Without a filepath there
// is nothing to create and the upload is answered with the last code.
static void ftpSendMkdir(FtpStateData *ftpState)
{
    if (!ftpState->filepath) {
        ftpSendReply(ftpState);
        return;
    }
    debug(9, 3)("ftpSendMkdir: with path=%s\n", ftpState->filepath);
    ftpWriteCommand(ftpState, "MKD %s\r\n", ftpState->filepath);
    ftpState->state = SENT_MKDIR;
}

static void ftpReadMkdir(FtpStateData *ftpState)
{
    debug(9, 3)("ftpReadMkdir: path %s, code %d\n", ftpState->filepath ? ftpState->filepath : "",
                ftpState->ctrl.replycode);
    if (ftpState->ctrl.replycode == 257)
        ftpSendCwd(ftpState);
    else
        ftpSendReply(ftpState);
}

// The walk can end in a directory although the URL had no final slash, when a name first tried as
// a file turned out to be enterable. The title then gets its slash, and the BASE tag is needed for
// the links to resolve.
static void ftpListDir(FtpStateData *ftpState)
{
    if (!ftpState->flags.isdir) {
        debug(9, 3)("Directory path did not end in /\n");
        stringAppendBytes(&ftpState->title_url, "/", 1);
        ftpState->flags.isdir = 1;
        ftpState->flags.use_base = 1;
    }
    ftpSendPasv(ftpState);
}

static void ftpGetFile(FtpStateData *ftpState)
{
    velko_assert(ftpState->filepath != nullptr);
    ftpState->flags.isdir = 0;
    ftpSendMdtm(ftpState);
}

static void ftpSendMdtm(FtpStateData *ftpState)
{
    ftpWriteCommand(ftpState, "MDTM %s\r\n", ftpState->filepath);
    ftpState->state = SENT_MDTM;
}

static void ftpReadMdtm(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadMdtm\n");
    // A refusal is no failure, as not every server knows MDTM; the time then stays -1. A positive
    // time also tells ftpSendReply that an uploaded file existed before, and keeps ftpFail from
    // trying the path from the root.
    if (code == 213) {
        ftpState->mdtm = ftpParseMdtm(ftpState->ctrl.last_reply ? ftpState->ctrl.last_reply : "");
        ftpUnhack(ftpState);
    }
    if (ftpState->flags.binary)
        ftpSendSize(ftpState);
    else
        ftpSendPasv(ftpState);
}

static void ftpSendSize(FtpStateData *ftpState)
{
    ftpWriteCommand(ftpState, "SIZE %s\r\n", ftpState->filepath);
    ftpState->state = SENT_SIZE;
}

static void ftpReadSize(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadSize\n");
    if (code == 213) {
        ftpUnhack(ftpState);
        ftpState->size = ftpParseSize(ftpState->ctrl.last_reply ? ftpState->ctrl.last_reply : "");
        // A size of 0 is treated as unknown, so the reply is sent without a length and the data
        // connection's end decides.
        if (ftpState->size == 0) {
            debug(9, 2)("ftpReadSize: SIZE reported %s on %s\n", ftpState->ctrl.last_reply, ftpState->filepath);
            ftpState->size = -1;
        }
    }
    ftpSendPasv(ftpState);
}

/* ------------------------------------------------------------ data connection setup */

static void ftpSendPasv(FtpStateData *ftpState)
{
    StoreEntry *entry = ftpState->entry;
    debug(9, 3)("ftpSendPasv: started: %s\n", ftpLogUrl(ftpState));
    if (ftpState->request->method == METHOD_HEAD) {
        ftpAppendSuccessHeader(ftpState);
        storeSetTimestamps(entry);
        if (!EBIT_TEST(entry->flags, ENTRY_ABORTED) && ftpState->fwd)
            fwdComplete(ftpState->fwd);
        ftpSendQuit(ftpState);
        return;
    }
    ftpCloseDataConnection(ftpState);
    if (!ftpState->flags.pasv_supported) {
        ftpSendPort(ftpState);
        return;
    }
    struct sockaddr_in addr;
    if (ftpSockName(ftpState->ctrl.fd, &addr) != 0) {
        debug(9, 0)("ftpSendPasv: getsockname(%d(%d),..): %s\n", ftpState->ctrl.fd, fd_table[ftpState->ctrl.fd].handle,
                    sockErrorText(sockLastError()));
        ftpFail(ftpState);
        return;
    }
    // The data socket is bound to the local address of the control connection, so the server sees
    // both come from one address. The port is left to the system.
    int fd = comm_open(SOCK_STREAM, 0, addr.sin_addr, 0, OPEN_NONBLOCKING, 0, ftpLogUrl(ftpState));
    debug(9, 3)("ftpSendPasv: Unconnected data socket created on FD %d\n", fd);
    if (fd < 0) {
        ftpFail(ftpState);
        return;
    }
    ftpSetDataFd(ftpState, fd);
    ftpWriteCommand(ftpState, "PASV\r\n");
    ftpState->state = SENT_PASV;
    // some servers never answer PASV; the data socket's guard notices
    commSetTimeout(ftpState->data.fd, 15, ftpTimeout, ftpState);
}

// "h1,h2,h3,h4,p1,p2" with numbers 0..255; false otherwise.
static bool ftpParsePasvNumbers(const char *text, int v[6])
{
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        while (*p == ' ' || *p == '\t')
            p++;
        // strtol would skip other white space and take a sign by itself; here the number must
        // start with a digit after at most one sign, and a negative value is then refused by the
        // range test. Text after the sixth number, normally the closing parenthesis, is not looked
        // at.
        const char *start = p;
        if (*p == '+' || *p == '-')
            p++;
        if (!isdigit((unsigned char)*p))
            return false;
        errno = 0;
        char *end = nullptr;
        long n = strtol(start, &end, 10);
        if (errno == ERANGE || n < 0 || n > 255)
            return false;
        v[i] = (int)n;
        p = end;
        if (i < 5) {
            if (*p != ',')
                return false;
            p++;
        }
    }
    return true;
}

// Reads the address and port to connect to from the 227 reply. Whatever is wrong with it, be it
// the code, the form or the numbers, leads to PORT on the same control connection instead of an
// error.
static void ftpReadPasv(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    const char *peer = fd_table[ftpState->ctrl.fd].ipaddr;
    debug(9, 3)("This is ftpReadPasv\n");
    if (code != 227) {
        debug(9, 3)("PASV not supported by remote end\n");
        ftpSendPort(ftpState);
        return;
    }
    const char *reply = ftpState->ctrl.last_reply ? ftpState->ctrl.last_reply : "";
    debug(9, 5)("scanning: %s\n", reply);
    const char *paren = strchr(reply, '(');
    if (!paren) {
        debug(9, 1)("Unsafe PASV reply from %s: '%s'\n", peer, reply);
        ftpSendPort(ftpState);
        return;
    }
    int v[6];
    bool ok = ftpParsePasvNumbers(paren + 1, v);
    char ipaddr[32] = "";
    int port = 0;
    if (ok) {
        snprintf(ipaddr, sizeof(ipaddr), "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
        // The port comes as two bytes, high one first: 4 and 1 give 4 * 256 + 1 = 1025. Port 0
        // cannot be connected to and is refused.
        port = (v[4] << 8) + v[5];
        ok = dottedQuadAddr(ipaddr, nullptr) && port != 0;
    }
    // With ftp_sanitycheck the data address must be that of the control connection's peer and the
    // port must lie above the privileged range, so a reply cannot direct this proxy to a service
    // on another host.
    if (ok && Config.ftp_sanitycheck)
        ok = strcmp(ipaddr, peer) == 0 && port >= 1024;
    if (!ok) {
        debug(9, 1)("Unsafe PASV reply from %s: %s\n", peer, reply);
        ftpSendPort(ftpState);
        return;
    }
    debug(9, 5)("ftpReadPasv: connecting to %s, port %d\n", ipaddr, port);
    xfree(ftpState->data.host);
    // A non-null data.host tells ftpStartTransfer that data.fd is the data connection itself and
    // not a listening socket.
    ftpState->data.host = xstrdup(ipaddr);
    ftpState->data.port = port;
    // Not a real command: it stands in last_command so that an error page for a failed connect
    // names the step that failed.
    xfree(ftpState->ctrl.last_command);
    ftpState->ctrl.last_command = xstrdup("Connect to server data port");
    xfree(ftpState->ctrl.last_reply);
    ftpState->ctrl.last_reply = nullptr;
    commConnectStart(ftpState->data.fd, ipaddr, (unsigned short)port, ftpPasvCallback, ftpState);
}

// Forwarding repeats the whole request, this time with an active data
// connection.
static void ftpRetryWithoutPasv(FtpStateData *ftpState)
{
    if (ftpState->fwd) {
        // Both flags must be set before ftpFailed, as that reports to forwarding and closes the
        // control connection. ERR_NONE lets ftpFailed pick the page from state and reply code.
        ftpState->fwd->flags.dont_retry = 0;
        ftpState->fwd->flags.ftp_pasv_failed = 1;
    }
    ftpFailed(ftpState, ERR_NONE);
}

// True while passive mode is in use and not yet marked as failed. ftpSendPort clears
// pasv_supported, so after a fallback to PORT this is false and a refused transfer is not blamed
// on passive mode again.
static bool ftpDataCameFromPasv(const FtpStateData *ftpState)
{
    return ftpState->flags.pasv_supported && ftpState->fwd && !ftpState->fwd->flags.ftp_pasv_failed;
}

static void ftpPasvCallback(int fd, int status, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    debug(9, 3)("ftpPasvCallback: FD %d\n", fd);
    if (status != COMM_OK) {
        debug(9, 2)("ftpPasvCallback: failed to connect. Retrying without PASV.\n");
        ftpRetryWithoutPasv(ftpState);
        return;
    }
    ftpRestOrList(ftpState);
}

// Opens the socket on which the server is to connect, and clears data.host to mark data.fd as a
// listener. With fallback set it reuses the port of the control connection, which both sockets
// must allow through address reuse. Returns -1 on failure, with no descriptor left open.
static int ftpOpenListenSocket(FtpStateData *ftpState, int fallback)
{
    ftpCloseDataConnection(ftpState);
    struct sockaddr_in addr;
    if (ftpSockName(ftpState->ctrl.fd, &addr) != 0) {
        debug(9, 0)("ftpOpenListenSocket: getsockname(%d,..): %s\n", ftpState->ctrl.fd,
                    sockErrorText(sockLastError()));
        return -1;
    }
    unsigned short port = 0;
    if (fallback) {
        // the port the server falls back to is our control connection's
        commSetReuseAddr(fd_table[ftpState->ctrl.fd].handle);
        port = ntohs(addr.sin_port);
    }
    int fd = comm_open(SOCK_STREAM, 0, addr.sin_addr, port, OPEN_NONBLOCKING | (fallback ? OPEN_REUSEADDR : 0), 0,
                       ftpLogUrl(ftpState));
    debug(9, 3)("ftpOpenListenSocket: Unconnected data socket created on FD %d\n", fd);
    if (fd < 0) {
        debug(9, 0)("ftpOpenListenSocket: comm_open failed\n");
        return -1;
    }
    if (comm_listen(fd) < 0) {
        comm_close(fd);
        return -1;
    }
    ftpSetDataFd(ftpState, fd);
    ftpState->data.port = comm_local_port(fd);
    xfree(ftpState->data.host);
    ftpState->data.host = nullptr;
    return fd;
}

static void ftpSendPort(FtpStateData *ftpState)
{
    debug(9, 3)("This is ftpSendPort\n");
    // Cleared for the rest of this fetch, so a later pass through ftpSendPasv goes straight to
    // PORT.
    ftpState->flags.pasv_supported = 0;
    int fd = ftpOpenListenSocket(ftpState, 0);
    struct sockaddr_in addr;
    if (fd < 0 || ftpSockName(fd, &addr) != 0) {
        debug(9, 0)("ftpSendPort: no listening socket for the data connection\n");
        ftpFail(ftpState);
        return;
    }
    // Address and port are in network byte order, which is the order PORT wants, so the bytes can
    // be written out as they lie: port 1025 gives 4,1.
    const unsigned char *a = (const unsigned char *)&addr.sin_addr;
    const unsigned char *p = (const unsigned char *)&addr.sin_port;
    ftpWriteCommand(ftpState, "PORT %d,%d,%d,%d,%d,%d\r\n", a[0], a[1], a[2], a[3], p[0], p[1]);
    ftpState->state = SENT_PORT;
}

static void ftpReadPort(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadPort\n");
    if (code != 200) {
        // the server will connect to the default data port instead
        debug(9, 3)("PORT not supported by remote end\n");
        if (ftpOpenListenSocket(ftpState, 1) < 0) {
            ftpFail(ftpState);
            return;
        }
    }
    ftpRestOrList(ftpState);
}

// Runs when the listening socket becomes readable. It replaces the listener with the accepted
// connection, after which the transfer goes on as it would in passive mode.
static void ftpAcceptDataConnection(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    debug(9, 3)("ftpAcceptDataConnection\n");
    if (EBIT_TEST(ftpState->entry->flags, ENTRY_ABORTED)) {
        comm_close(ftpState->ctrl.fd);
        return;
    }
    struct sockaddr_in peer, me;
    int newfd = comm_accept(fd, &peer, &me);
    // Nothing was there to accept after all, so the listener is watched again.
    if (newfd == COMM_AGAIN) {
        commSetSelect(fd, COMM_SELECT_READ, ftpAcceptDataConnection, ftpState, 0);
        return;
    }
    if (newfd < 0) {
        int xerrno = sockLastError();
        debug(9, 1)("ftpHandleDataAccept: comm_accept(%d): %s", fd, sockErrorText(xerrno));
        ftpState->xerrno = xerrno;
        ftpFail(ftpState);
        return;
    }
    const char *expected = fd_table[ftpState->ctrl.fd].ipaddr;
    // A connection from another host than the control peer is closed, while the listener stays
    // open for the real one.
    if (Config.ftp_sanitycheck && strcmp(inet_ntoa(peer.sin_addr), expected) != 0) {
        debug(9, 1)("FTP data connection from unexpected server (%s:%d), expecting %s\n", inet_ntoa(peer.sin_addr),
                    (int)ntohs(peer.sin_port), expected);
        comm_close(newfd);
        commSetSelect(fd, COMM_SELECT_READ, ftpAcceptDataConnection, ftpState, 0);
        return;
    }
    // The listener has to be closed before data.fd is overwritten, or its number would be lost.
    // One transfer uses one connection, so it is not needed any more.
    ftpCloseDataConnection(ftpState);
    ftpSetDataFd(ftpState, newfd);
    fdSetNote(newfd, ftpLogUrl(ftpState));
    xfree(ftpState->data.host);
    ftpState->data.host = xstrdup(inet_ntoa(peer.sin_addr));
    ftpState->data.port = ntohs(peer.sin_port);
    commSetTimeout(ftpState->ctrl.fd, -1, nullptr, nullptr);
    commSetTimeout(ftpState->data.fd, Config.read_timeout, ftpTimeout, ftpState);
    // The state and the reply code are still those of the 125 or 150 that led here. Running the
    // same step again reaches ftpStartTransfer a second time, now with data.host set, and it
    // starts reading or writing.
    ftpStateHandlers[ftpState->state](ftpState);
}

// The server announced the transfer: read or write the data connection,
// or first accept it when it is still the listening socket.
static void ftpStartTransfer(FtpStateData *ftpState, int writing)
{
    if (ftpState->data.host) {
        if (writing) {
            debug(9, 3)("ftpReadStor: starting data transfer\n");
            commSetSelect(ftpState->data.fd, COMM_SELECT_WRITE, ftpDataWrite, ftpState, Config.read_timeout);
            ftpState->state = WRITING_DATA;
        } else {
            commSetSelect(ftpState->data.fd, COMM_SELECT_READ, ftpDataRead, ftpState, Config.read_timeout);
            // Lets fwdShouldDeferRead hold back reads for this entry, so data is not taken from
            // the server without limit.
            commSetDeferCheck(ftpState->data.fd, fwdShouldDeferRead, ftpState->entry);
            ftpState->state = READING_DATA;
        }
    } else {
        commSetSelect(ftpState->data.fd, COMM_SELECT_READ, ftpAcceptDataConnection, ftpState, 0);
    }
    // From here on silence on the control connection is normal until the transfer ends, so only
    // the data connection is timed.
    commSetTimeout(ftpState->ctrl.fd, -1, nullptr, nullptr);
    commSetTimeout(ftpState->data.fd, Config.read_timeout, ftpTimeout, ftpState);
}

/* ------------------------------------------------------------ choosing the transfer */

static void ftpRestOrList(FtpStateData *ftpState)
{
    debug(9, 3)("This is ftpRestOrList\n");
    if (ftpState->typecode == 'D') {
        ftpState->flags.isdir = 1;
        ftpState->flags.use_base = 1;
        if (ftpState->flags.put)
            ftpSendMkdir(ftpState);
        else
            ftpSendNlst(ftpState);
    } else if (ftpState->flags.put) {
        ftpSendStor(ftpState);
    } else if (ftpState->flags.isdir) {
        ftpSendList(ftpState);
    } else if (ftpRestartable(ftpState)) {
        ftpSendRest(ftpState);
    } else {
        ftpSendRetr(ftpState);
    }
}

// Decides whether REST is worth sending for a range request and stores the offset. With size 1000
// and a range that begins at 400, the offset is 400 and the client is sent bytes 400 to 999. An
// offset already stored is kept until ftpHackShortcut clears it.
static int ftpRestartable(FtpStateData *ftpState)
{
    if (ftpState->restart_offset > 0)
        return 1;
    if (!ftpState->request->range)
        return 0;
    if (!ftpState->flags.binary)
        return 0;
    if (ftpState->size <= 0)
        return 0;
    long long offset = httpHdrRangeMinOffset(ftpState->request->range, ftpState->size);
    // an offset at or past the end restarts nothing
    if (offset <= 0 || offset >= ftpState->size)
        return 0;
    ftpState->restart_offset = offset;
    return 1;
}

// Without a file name the path was a directory: a body is then stored under a name the server
// picks, through STOU, and a request with no body has done its work by entering or creating the
// directories.
static void ftpSendStor(FtpStateData *ftpState)
{
    if (ftpState->filepath) {
        ftpWriteCommand(ftpState, "STOR %s\r\n", ftpState->filepath);
        ftpState->state = SENT_STOR;
    } else if (ftpState->request->content_length > 0) {
        ftpWriteCommand(ftpState, "STOU\r\n");
        ftpState->state = SENT_STOR;
    } else {
        ftpSendReply(ftpState);
    }
}

static void ftpReadStor(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadStor\n");
    if (code == 125 || code == 150) {
        ftpStartTransfer(ftpState, 1);
    } else {
        debug(9, 3)("ftpReadStor: Unexpected reply code %03d\n", code);
        ftpFail(ftpState);
    }
}

static void ftpSendRest(FtpStateData *ftpState)
{
    ftpWriteCommand(ftpState, "REST %lld\r\n", ftpState->restart_offset);
    ftpState->state = SENT_REST;
}

static void ftpReadRest(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadRest\n");
    velko_assert(ftpState->restart_offset > 0);
    // Only an accepted REST sets restarted_offset, and ftpAppendSuccessHeader goes by that field.
    // After a refusal the whole file is fetched and announced with status 200.
    if (code == 350) {
        ftpState->restarted_offset = ftpState->restart_offset;
    } else {
        debug(9, 3)("ftpReadRest: REST not supported\n");
        ftpState->flags.rest_supported = 0;
    }
    ftpSendRetr(ftpState);
}

static void ftpSendList(FtpStateData *ftpState)
{
    if (ftpState->filepath) {
        ftpState->flags.use_base = 1;
        ftpWriteCommand(ftpState, "LIST %s\r\n", ftpState->filepath);
    } else {
        ftpWriteCommand(ftpState, "LIST\r\n");
    }
    ftpState->state = SENT_LIST;
}

static void ftpSendNlst(FtpStateData *ftpState)
{
    ftpState->flags.tried_nlst = 1;
    if (ftpState->filepath) {
        ftpState->flags.use_base = 1;
        ftpWriteCommand(ftpState, "NLST %s\r\n", ftpState->filepath);
    } else {
        ftpWriteCommand(ftpState, "NLST\r\n");
    }
    ftpState->state = SENT_NLST;
}

static void ftpReadList(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadList\n");
    // 125 and 150 announce data. Any other code above 300 gives one more chance: first a new
    // attempt without passive mode if that was in use, otherwise NLST, which tried_nlst limits to
    // one try.
    if (code == 125 || code == 150) {
        ftpStartTransfer(ftpState, 0);
    } else if (!ftpState->flags.tried_nlst && code > 300) {
        if (ftpDataCameFromPasv(ftpState)) {
            debug(9, 2)("ftpReadList: failed to connect. Retrying without PASV.\n");
            ftpRetryWithoutPasv(ftpState);
        } else {
            ftpSendNlst(ftpState);
        }
    } else {
        ftpFail(ftpState);
    }
}

static void ftpSendRetr(FtpStateData *ftpState)
{
    velko_assert(ftpState->filepath != nullptr);
    ftpWriteCommand(ftpState, "RETR %s\r\n", ftpState->filepath);
    ftpState->state = SENT_RETR;
}

// A refusal goes through the remaining ideas in order: a new attempt without passive mode, then
// CWD to the same name in case it is a directory, and from there, through ftpFail, the full path
// from the root. try_slash_hack marks that the last of these has been used.
static void ftpReadRetr(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadRetr\n");
    if (code == 125 || code == 150) {
        ftpStartTransfer(ftpState, 0);
    } else if (code < 300) {
        ftpFail(ftpState);
    } else if (ftpDataCameFromPasv(ftpState)) {
        debug(9, 2)("ftpReadRetr: failed to connect. Retrying without PASV.\n");
        ftpRetryWithoutPasv(ftpState);
    } else if (ftpState->flags.try_slash_hack) {
        ftpFail(ftpState);
    } else {
        // perhaps a directory named without its trailing slash
        ftpHackShortcut(ftpState, ftpSendCwd);
    }
}

static void ftpReadTransferDone(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadTransferDone\n");
    // Only 226 confirms that the transfer is complete. The data connection closes in the same way
    // after a broken transfer, so its end proves nothing.
    if (code != 226) {
        debug(9, 1)("ftpReadTransferDone: Got code %d after reading data\n", code);
        ftpFailed(ftpState, ERR_FTP_FAILURE);
        return;
    }
    // The page's closing lines must be stored before fwdComplete declares the entry finished.
    if (ftpState->flags.html_header_sent)
        ftpListingFinish(ftpState);
    if (ftpState->fwd) {
        // forwarding is done with us; QUIT is our own business
        FwdState *fwd = ftpState->fwd;
        // The pointer is cleared first, so that trouble with QUIT finds no forwarding state and
        // cannot be reported against a finished entry. fwdUnregister detaches the descriptor,
        // which this gateway goes on to close by itself.
        ftpState->fwd = nullptr;
        fwdUnregister(ftpState->ctrl.fd, fwd);
        fwdComplete(fwd);
    }
    ftpSendQuit(ftpState);
}

static void ftpWriteTransferDone(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpWriteTransferDone\n");
    if (code != 226) {
        debug(9, 1)("ftpReadTransferDone: Got code %d after sending data\n", code);
        ftpFailed(ftpState, ERR_FTP_PUT_ERROR);
        return;
    }
    storeSetTimestamps(ftpState->entry);
    ftpSendReply(ftpState);
}

static void ftpSendQuit(FtpStateData *ftpState)
{
    velko_assert(ftpState->ctrl.fd > -1);
    ftpWriteCommand(ftpState, "QUIT\r\n");
    ftpState->state = SENT_QUIT;
}

// The code of the answer does not matter. Closing the descriptor runs ftpStateClosed, which frees
// the state.
static void ftpReadQuit(FtpStateData *ftpState)
{
    comm_close(ftpState->ctrl.fd);
}

/* ------------------------------------------------------------ uploads */

static void ftpSendReply(FtpStateData *ftpState)
{
    int code = ftpState->ctrl.replycode;
    debug(9, 5)("ftpSendReply: %s, code %d\n", ftpLogUrl(ftpState), code);
    int page, status;
    if (code == 226) {
        page = ftpState->mdtm > 0 ? ERR_FTP_PUT_MODIFIED : ERR_FTP_PUT_CREATED;
        status = ftpState->mdtm > 0 ? 202 : 201;
    } else if (code == 227) {
        page = ERR_FTP_PUT_CREATED;
        status = 201;
    } else {
        page = ERR_FTP_PUT_ERROR;
        status = 500;
    }
    ErrorState *err = errorStateCreate(page, status);
    err->request = requestRetain(ftpState->request);
    // A command saved by ftpHackShortcut is preferred, because it is the one that failed first and
    // describes the request better than the attempts made after it.
    err->ftp.request = xstrdup(ftpState->old_request ? ftpState->old_request : ftpState->ctrl.last_command);
    if (ftpState->old_reply)
        err->ftp.reply = xstrdup(ftpState->old_reply);
    else
        err->ftp.reply = xstrdup(ftpState->ctrl.last_reply ? ftpState->ctrl.last_reply : "");
    if (ftpEntryIsEmpty(ftpState->entry))
        errorStoreAppend(ftpState->entry, err);
    else
        errorStateRelease(err);
    ftpSendQuit(ftpState);
}

// One round of the upload: ask for body bytes, ftpRequestBody writes them, ftpDataWriteCallback
// comes back here. The next piece is requested only after the last was written, so the one data
// buffer is enough.
static void ftpDataWrite(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    (void)fd;
    debug(9, 3)("ftpDataWrite\n");
    requestReadBody(ftpState->request, ftpState->data.buf, ftpState->data.size, ftpRequestBody, ftpState);
}

static void ftpRequestBody(char *buf, ssize_t size, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    // The client's bytes can arrive after the gateway has been closed, so the state is checked
    // before it is used.
    if (!cbdataValid(ftpState))
        return;
    debug(9, 3)("ftpRequestBody: buf=%p size=%d ftpState=%p\n", (void *)buf, (int)size, data);
    ftpState->data.offset = size > 0 ? (size_t)size : 0;
    if (size > 0) {
        // No free function is passed, as the buffer belongs to the state and is used again for the
        // next piece.
        comm_write(ftpState->data.fd, ftpState->data.buf, (size_t)size, ftpDataWriteCallback, ftpState, nullptr);
    } else if (size < 0) {
        debug(9, 1)("ftpRequestBody: request aborted\n");
        ftpFailed(ftpState, ERR_READ_ERROR);
    } else {
        // Closing the data connection is how the server learns that the file is complete. Its 226
        // follows on the control connection and may already be in the buffer.
        ftpCloseDataConnection(ftpState);
        ftpScheduleReadControlReply(ftpState, 1);
    }
}

static void ftpDataWriteCallback(int fd, char *buf, size_t size, int errflag, void *data)
{
    (void)buf;
    FtpStateData *ftpState = (FtpStateData *)data;
    if (size > 0) {
        kbCounterAdd(&statCounter.server.all.kbytes_out, size);
        kbCounterAdd(&statCounter.server.ftp.kbytes_out, size);
    }
    if (errflag == COMM_CLOSING)
        return;
    if (errflag) {
        int xerrno = sockLastError();
        debug(9, 1)("ftpDataWriteCallback: write error: %s\n", sockErrorText(xerrno));
        ftpState->xerrno = xerrno;
        ftpFailed(ftpState, ERR_WRITE_ERROR);
        return;
    }
    // The timeout is started afresh after each piece, so it limits the silence between pieces and
    // not the length of the upload.
    commSetTimeout(fd, Config.read_timeout, ftpTimeout, ftpState);
    ftpDataWrite(fd, ftpState);
}

/* ------------------------------------------------------------ failures */

static void ftpUnhack(FtpStateData *ftpState)
{
    if (ftpState->old_request) {
        debug(9, 3)("ftpUnhack: forgetting the saved command\n");
        xfree(ftpState->old_request);
        ftpState->old_request = nullptr;
        xfree(ftpState->old_reply);
        ftpState->old_reply = nullptr;
    }
}

// Starts another way of reading the path after a refusal. The first refused command and its reply
// are moved, not copied, into the old_ fields, and a second detour leaves them alone. Restart
// offsets are cleared because they belonged to the file tried before.
static void ftpHackShortcut(FtpStateData *ftpState, FTPSM *next)
{
    ftpState->restarted_offset = 0;
    ftpState->restart_offset = 0;
    if (ftpState->old_request == nullptr) {
        ftpState->old_request = ftpState->ctrl.last_command;
        ftpState->ctrl.last_command = nullptr;
        ftpState->old_reply = ftpState->ctrl.last_reply;
        ftpState->ctrl.last_reply = nullptr;
        if (ftpState->pathcomps == nullptr && ftpState->filepath != nullptr) {
            xfree(ftpState->old_filepath);
            ftpState->old_filepath = xstrdup(ftpState->filepath);
        }
    }
    next(ftpState);
}

// Tries the whole decoded path as one file name: for "/a/b" the walk from the login directory
// failed, so now MDTM, SIZE and RETR are sent with "/a/b" itself. The flag is set first so that
// another failure ends the request instead of coming back here.
static void ftpTrySlashHack(FtpStateData *ftpState)
{
    ftpState->flags.try_slash_hack = 1;
    wordlistFree(&ftpState->pathcomps);
    xfree(ftpState->filepath);
    ftpState->filepath = xstrdup(ftpState->urlpath.buf ? ftpState->urlpath.buf : "/");
    urlUnescape(ftpState->filepath);
    ftpGetFile(ftpState);
}

static void ftpFail(FtpStateData *ftpState)
{
    debug(9, 3)("ftpFail\n");
    const char *path = ftpState->urlpath.buf ? ftpState->urlpath.buf : "";
    // a path that names no directory may still name a file from the root
    if (!ftpState->flags.isdir && !ftpState->flags.try_slash_hack && ftpState->mdtm <= 0 && ftpState->size < 0 &&
        strncasecmp(path, "/%2f", 4) != 0 && (ftpState->state == SENT_CWD || ftpState->state == SENT_RETR)) {
        ftpHackShortcut(ftpState, ftpTrySlashHack);
        return;
    }
    ftpFailed(ftpState, ERR_NONE);
}

// The common end for failures. It reports to forwarding if no part of a reply was stored yet, then
// closes both connections. After a header has gone out no page can be made and the closing alone
// ends the reply.
static void ftpFailed(FtpStateData *ftpState, int error)
{
    StoreEntry *entry = ftpState->entry;
    debug(9, 3)("ftpFailed: %s, state %d, code %d\n", errorPageNameOf(error), ftpState->state,
                ftpState->ctrl.replycode);
    if (ftpEntryIsEmpty(entry) && ftpState->fwd && EBIT_TEST(entry->flags, ENTRY_FWD_HDR_WAIT)) {
        const int code = ftpState->ctrl.replycode;
        ErrorState *err = nullptr;
        if (error == ERR_NONE) {
            // With ERR_NONE the state and code choose the page: 530 to USER or PASS gives 403, 421
            // there gives 503, 550 to CWD or RETR gives 404. Other combinations fall to the
            // general 502 below.
            switch (ftpState->state) {
            case SENT_USER:
            case SENT_PASS:
                if (code > 500)
                    err = errorStateCreate(ERR_FTP_FORBIDDEN, 403);
                else if (code == 421)
                    err = errorStateCreate(ERR_FTP_UNAVAILABLE, 503);
                break;
            case SENT_CWD:
            case SENT_RETR:
                if (code == 550)
                    err = errorStateCreate(ERR_FTP_NOT_FOUND, 404);
                break;
            default:
                break;
            }
        } else if (error == ERR_READ_TIMEOUT) {
            err = errorStateCreate(error, 504);
        } else {
            err = errorStateCreate(error, 502);
        }
        if (err == nullptr)
            err = errorStateCreate(ERR_FTP_FAILURE, 502);
        err->xerrno = ftpState->xerrno;
        err->request = requestRetain(ftpState->request);
        err->host = xstrdup(ftpState->request->host);
        // The lines move to the error page's owner, so the pointer here is cleared to keep
        // ftpStateFree from freeing them again.
        err->ftp.server_msg = ftpState->ctrl.message;
        ftpState->ctrl.message = nullptr;
        const char *command = ftpState->old_request ? ftpState->old_request : ftpState->ctrl.last_command;
        if (command)
            err->ftp.request = xstrdup(strncmp(command, "PASS", 4) == 0 ? "PASS <yourpassword>" : command);
        const char *reply = ftpState->old_request ? ftpState->old_reply : ftpState->ctrl.last_reply;
        if (reply)
            err->ftp.reply = xstrdup(reply);
        // Must come before the closing, which frees the state that still holds fwd.
        fwdFail(ftpState->fwd, err);
    }
    ftpCloseDataConnection(ftpState);
    if (ftpState->ctrl.fd > -1)
        comm_close(ftpState->ctrl.fd);
}

static void ftpTimeout(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    debug(9, 4)("ftpTimeout: FD %d: '%s'\n", fd, ftpLogUrl(ftpState));
    // The timer that fired is the guard on the unconnected passive socket, so it is the PASV
    // command that went unanswered. The marks let forwarding repeat the request with an active
    // connection.
    if (ftpState->state == SENT_PASV && fd == ftpState->data.fd && ftpState->fwd) {
        ftpState->fwd->flags.dont_retry = 0;
        ftpState->fwd->flags.ftp_pasv_failed = 1;
        debug(9, 1)("ftpTimeout: timeout in SENT_PASV state\n");
    }
    ftpFailed(ftpState, ERR_READ_TIMEOUT);
}

/* ------------------------------------------------------------ reading data */

static void ftpDataRead(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    StoreEntry *entry = ftpState->entry;
    velko_assert(fd == ftpState->data.fd);
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(ftpState->ctrl.fd);
        return;
    }
    velko_assert(ftpState->data.offset < ftpState->data.size);
    // The delay pools may lower the amount asked for; what was really read is charged to the pool
    // afterwards.
    const DelayId delay_id = delayIsNoDelay(fd) ? 0 : delayMostWantingId(entry->mem_obj);
    int read_sz = delayBytesWanted(delay_id, DELAY_READ_MIN, (int)(ftpState->data.size - ftpState->data.offset));
    memset(ftpState->data.buf + ftpState->data.offset, 0, (size_t)read_sz);
    int len = fd_table[fd].read(ftpState->data.buf + ftpState->data.offset, read_sz);
    int xerrno = len < 0 ? sockLastError() : 0;
    statCounter.syscalls.sock.reads++;
    if (len > 0) {
        delayBytesConsumed(delay_id, len);
        kbCounterAdd(&statCounter.server.all.kbytes_in, (size_t)len);
        kbCounterAdd(&statCounter.server.ftp.kbytes_in, (size_t)len);
        statCountRead(&IOStats.Ftp, len);
        ftpState->data.offset += (size_t)len;
    }
    debug(9, 5)("ftpDataRead: FD %d, Read %d bytes\n", fd, len);
    // A length of 0 counts too, so an empty file or directory still gets its header, and a
    // directory its page.
    if (len >= 0 && !ftpState->flags.http_header_sent) {
        ftpAppendSuccessHeader(ftpState);
        if (ftpState->flags.isdir)
            ftpListingStart(ftpState);
    }
    if (len < 0) {
        if (sockErrorIsTransient(xerrno)) {
            commSetSelect(fd, COMM_SELECT_READ, ftpDataRead, ftpState, Config.read_timeout);
            return;
        }
        debug(9, 1)("ftpDataRead: read error: %s\n", sockErrorText(xerrno));
        // nothing came over the passive connection: try an active one
        if (!ftpState->flags.http_header_sent && ftpDataCameFromPasv(ftpState)) {
            ftpState->fwd->flags.dont_retry = 0;
            ftpState->fwd->flags.ftp_pasv_failed = 1;
        }
        ftpState->xerrno = xerrno;
        ftpFailed(ftpState, ERR_READ_ERROR);
        return;
    }
    if (len == 0) {
        debug(9, 3)("ftpDataComplete\n");
        // a last listing line without its line end is still a line
        if (ftpState->flags.isdir && ftpState->data.offset > 0) {
            // In a full buffer there is no room for the added line end, and none is needed, as
            // ftpParseListing treats a full buffer as one line.
            if (ftpState->data.offset < ftpState->data.size)
                ftpState->data.buf[ftpState->data.offset++] = '\n';
            ftpParseListing(ftpState);
        }
        // The end of the data says only that the connection closed. Whether the transfer succeeded
        // is learned from the reply read next, which may already be in the buffer.
        ftpCloseDataConnection(ftpState);
        ftpScheduleReadControlReply(ftpState, 1);
        return;
    }
    // ftpParseListing leaves an unfinished line in the buffer and sets the offset behind it, while
    // file data is handed over whole. In both cases there is room for the next read, as the
    // assertion above demands.
    if (ftpState->flags.isdir) {
        ftpParseListing(ftpState);
    } else {
        storeAppend(entry, ftpState->data.buf, (int)ftpState->data.offset);
        ftpState->data.offset = 0;
    }
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED))
        return;  // the abort has closed the connections
    commSetSelect(fd, COMM_SELECT_READ, ftpDataRead, ftpState, Config.read_timeout);
}

// Stores the HTTP header once per fetch. Clearing ENTRY_FWD_HDR_WAIT marks the point after which
// ftpFailed no longer offers an error page and a new attempt could not replace the reply.
static void ftpAppendSuccessHeader(FtpStateData *ftpState)
{
    StoreEntry *e = ftpState->entry;
    if (ftpState->flags.http_header_sent)
        return;
    ftpState->flags.http_header_sent = 1;
    velko_assert(e->mem_obj->inmem_hi == 0);
    EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
    const char *path = ftpState->urlpath.buf ? ftpState->urlpath.buf : "";
    const char *slash = strrchr(path, '/');
    const char *filename = slash ? slash + 1 : path;
    const char *mime_type = nullptr;
    const char *mime_enc = nullptr;
    if (ftpState->flags.isdir) {
        mime_type = "text/html";
    } else {
        // The type from the URL overrides what the name suggests: type=i for "a.txt" gives a plain
        // byte stream, type=a gives text. Otherwise both type and encoding come from the MIME
        // tables.
        switch (ftpState->typecode) {
        case 'I':
            mime_type = "application/octet-stream";
            mime_enc = mimeContentEncodingFor(filename);
            break;
        case 'A':
            mime_type = "text/plain";
            break;
        default:
            mime_type = mimeContentTypeFor(filename);
            mime_enc = mimeContentEncodingFor(filename);
            break;
        }
    }
    storeBeginBuffering(e);
    HttpReply *reply = e->mem_obj->reply;
    httpReplyRecycle(reply);
    const http_version_t version = {1, 0};
    // A restarted fetch is a partial reply: with size 1000 and offset 400 the length is 600, and
    // the content range names offset 400, length 600 and total 1000.
    if (ftpState->restarted_offset > 0) {
        const long long length = ftpState->size - ftpState->restarted_offset;
        httpReplyFillHeaders(reply, version, 206, "Gatewaying", mime_type, length, ftpState->mdtm, -1);
        HttpHdrRangeSpec spec = {ftpState->restarted_offset, length};
        httpHeaderAddContentRange(&reply->header, &spec, ftpState->size);
        reply->content_range = httpHeaderContentRange(&reply->header);
    } else {
        httpReplyFillHeaders(reply, version, 200, "Gatewaying", mime_type, ftpState->size, ftpState->mdtm, -1);
    }
    if (mime_enc)
        httpHeaderAddString(&reply->header, HDR_CONTENT_ENCODING, mime_enc);
    httpReplyStoreAppend(reply, e);
    // The entry was empty before the header was appended, so the amount now stored is the header's
    // size.
    reply->hdr_sz = e->mem_obj->inmem_hi;
    storeEndBuffering(e);
    storeSetTimestamps(e);
    // Replies fetched with the client's credentials, uncachable ones and parts of a file must not
    // be found by other requests, so they are released instead of getting a public key.
    if (ftpState->flags.authenticated || !EBIT_TEST(e->flags, ENTRY_CACHABLE) || ftpState->restarted_offset > 0)
        storeRelease(e);
    else
        storeSetPublicKey(e);
}

/* ------------------------------------------------------------ listings */

static regex_t scan_ftp_integer;
static regex_t scan_ftp_time;
static regex_t scan_ftp_dostime;
static regex_t scan_ftp_dosdate;
static int ftpRegexReady = 0;

static const char *const Month[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The patterns are compiled at the first listing line and kept. They are anchored at both ends, so
// a word has to match as a whole.
static void ftpListRegexInit(void)
{
    if (ftpRegexReady)
        return;
    regcomp(&scan_ftp_integer, "^[0123456789]+$", REG_EXTENDED | REG_NOSUB);
    regcomp(&scan_ftp_time, "^[0123456789:]+$", REG_EXTENDED | REG_NOSUB);
    regcomp(&scan_ftp_dosdate, "^[0123456789]+-[0123456789]+-[0123456789]+$", REG_EXTENDED | REG_NOSUB);
    regcomp(&scan_ftp_dostime, "^[0123456789]+:[0123456789]+[AP]M$", REG_EXTENDED | REG_NOSUB | REG_ICASE);
    ftpRegexReady = 1;
}

static bool ftpIsMonth(const char *word)
{
    for (const char *m : Month)
        if (strcasecmp(word, m) == 0)
            return true;
    return false;
}

static bool ftpMatches(const regex_t *re, const char *word)
{
    return regexec(re, word, 0, nullptr, 0) == 0;
}

// A size that cannot be read shows as 0, since the listing has no mark for an unknown one.
static long long ftpListSize(const char *text)
{
    long long v = ftpParseSize(text);
    return v < 0 ? 0 : v;
}

void ftpListPartsFree(ftpListParts **parts)
{
    ftpListParts *p = *parts;
    if (!p)
        return;
    xfree(p->date);
    xfree(p->name);
    xfree(p->showname);
    xfree(p->link);
    xfree(p);
    *parts = nullptr;
}

// Tries the known listing formats in turn and returns an allocated result, to be released with
// ftpListPartsFree, or null if none fits. The words only serve to recognise the format; the name
// is cut from the original line, so blanks inside it survive.
ftpListParts *ftpListParseParts(const char *buf, ftp_flags flags)
{
    if (buf == nullptr || *buf == '\0')
        return nullptr;
    ftpListRegexInit();
    ftpListParts *p = (ftpListParts *)xcalloc(1, sizeof(ftpListParts));
    // NLST sends bare names, so the whole line is the name. Type 0 means unknown, and
    // ftpHtmlifyListEntry then offers to open it either way.
    if (flags.tried_nlst) {
        p->type = 0;
        p->name = xstrdup(buf);
        return p;
    }
    std::vector<std::string> tokens;
    {
        const char *s = buf;
        const char *sep = " \t\r\n";
        while (*s && tokens.size() < 64) {
            s += strspn(s, sep);
            if (!*s)
                break;
            size_t n = strcspn(s, sep);
            tokens.emplace_back(s, n);
            s += n;
        }
    }
    const size_t n_tokens = tokens.size();
    // Unix long listing: size, month, day, and a time or a year
    for (size_t i = 3; i + 2 < n_tokens; i++) {
        const char *size = tokens[i - 1].c_str();
        const char *month = tokens[i].c_str();
        const char *day = tokens[i + 1].c_str();
        const char *year = tokens[i + 2].c_str();
        if (!ftpIsMonth(month) || !ftpMatches(&scan_ftp_integer, size) || !ftpMatches(&scan_ftp_integer, day) ||
            !ftpMatches(&scan_ftp_time, year))
            continue;
        char tbuf[128];
        // The date is written again with the usual padding and searched for in the line, to find
        // where the name begins. The second form pads a year on the right instead of the left. If
        // neither spacing occurs, the line goes on to the other formats.
        snprintf(tbuf, sizeof(tbuf), "%s %2s %5s", month, day, year);
        const char *t = strstr(buf, tbuf);
        if (!t) {
            snprintf(tbuf, sizeof(tbuf), "%s %2s %-5s", month, day, year);
            t = strstr(buf, tbuf);
        }
        if (!t)
            break;
        p->type = tokens[0][0];
        p->size = ftpListSize(size);
        p->date = xstrdup(tbuf);
        size_t tlen = strlen(tbuf);
        t += tlen;
        // Normally one blank separates date and name, and further ones belong to the name. With
        // skip_whitespace they are all padding.
        if (flags.skip_whitespace) {
            while (*t && strchr(" \t\r\n", *t))
                t++;
        } else if (*t && tbuf[tlen - 1] != ' ') {
            // one blank between the date and the name; the padded form has
            // taken it already
            t++;
        }
        std::string name = t;
        // Symbolic links are listed as "name -> target"; the part after the arrow becomes the link
        // text and the name ends before it.
        size_t arrow = name.find(" -> ");
        if (arrow != std::string::npos) {
            p->link = xstrdup(name.c_str() + arrow + 4);
            name.resize(arrow);
        }
        if (name.empty()) {
            ftpListPartsFree(&p);
            return nullptr;
        }
        p->name = xstrdup(name.c_str());
        return p;
    }
    // DOS and Windows: date, time, "<DIR>" or size, name
    if (n_tokens > 3 && ftpMatches(&scan_ftp_dosdate, tokens[0].c_str()) &&
        ftpMatches(&scan_ftp_dostime, tokens[1].c_str())) {
        const std::string &w2 = tokens[2];
        if (strcasecmp(w2.c_str(), "<dir>") == 0) {
            p->type = 'd';
        } else {
            p->type = '-';
            p->size = ftpListSize(w2.c_str());
        }
        p->date = xstrdup((tokens[0] + " " + tokens[1]).c_str());
        const char *ct = nullptr;
        if (p->type == 'd') {
            ct = strstr(buf, w2.c_str());
            if (ct) {
                ct += w2.size();
                while (*ct && strchr(" \t\r\n", *ct))
                    ct++;
                if (!*ct)
                    ct = nullptr;
            }
        } else {
            // The size and the first word of the name are searched together, since the size alone
            // could also occur earlier in the line. For size 10 and name "a b" the search is for "
            // 10 a", and the name starts 2 + 2 = 4 characters into the match.
            std::string probe = " " + w2 + " " + tokens[3];
            ct = strstr(buf, probe.c_str());
            if (ct)
                ct += w2.size() + 2;
        }
        p->name = xstrdup(ct ? ct : tokens[3].c_str());
        return p;
    }
    // EPLF: "+" and facts separated by commas
    if (buf[0] == '+') {
        const char *ct = buf + 1;
        p->type = 0;
        // Each fact is known by its first character: a tab for the name, s for the size, m for the
        // time in seconds, / for a directory, r for a readable file. Unknown facts are skipped.
        // Without a name the line is of no use and null is returned.
        while (ct && *ct) {
            size_t l = strcspn(ct, ",");
            if (l >= 1) {
                switch (*ct) {
                case '\t':
                    xfree(p->name);
                    p->name = xstrdupN(ct + 1, l);
                    break;
                case 's':
                    p->size = ftpListSize(ct + 1);
                    break;
                case 'm': {
                    const char *d = ct + 1;
                    size_t nd = strspn(d, "0123456789");
                    // a date only when the digits run to the end of the line
                    if (nd > 0 && d[nd] == '\0') {
                        errno = 0;
                        long long secs = strtoll(d, nullptr, 10);
                        time_t tt = (time_t)secs;
                        char tb[64];
                        struct tm tm;
                        if (errno != ERANGE && localtime_r(&tt, &tm) && asctime_r(&tm, tb)) {
                            tb[strcspn(tb, "\n")] = '\0';
                            xfree(p->date);
                            p->date = xstrdup(tb);
                        }
                    }
                    break;
                }
                case '/':
                    p->type = 'd';
                    break;
                case 'r':
                    p->type = '-';
                    break;
                default:
                    break;
                }
            }
            ct = strchr(ct, ',');
            if (ct)
                ct++;
        }
        if (p->type == 0)
            p->type = '-';
        if (p->name && *p->name)
            return p;
        ftpListPartsFree(&p);
        return nullptr;
    }
    ftpListPartsFree(&p);
    return nullptr;
}

// The limit of 251 comes from ftpDotsFill: a line end, 251 + 3 blanks and the terminator fill its
// buffer of 256 exactly.
static int ftpListWidth(void)
{
    int width = (int)Config.ftp_list_width;
    if (width < 1)
        width = 1;
    if (width > 251)
        width = 251;
    return width;
}

// Returns the filler between name and date. With width 8 and a name of 5 it covers columns 5 to 7
// as ". .". Dots fall on odd columns whatever the length, so they line up from row to row. A name
// wider than the column gets a new line and blanks instead.
const char *ftpDotsFill(size_t len)
{
    static char buf[256];
    const size_t width = (size_t)ftpListWidth();
    size_t j = 0;
    if (len > width) {
        buf[j++] = '\n';
        for (size_t i = 0; i < width + 3; i++)
            buf[j++] = ' ';
    } else {
        for (size_t i = len; i < width; i++)
            buf[j++] = (i % 2) ? '.' : ' ';
    }
    buf[j] = '\0';
    return buf;
}

// Returns a copy, so several escaped texts can be held at once, as the long memBufPrintf calls
// below need.
static std::string ftpHtml(const char *text)
{
    const char *e = htmlEscapeText(text);
    return e ? std::string(e) : std::string();
}

static std::string ftpIconTag(const char *icon_name, const char *alt)
{
    char tag[64];
    snprintf(tag, sizeof(tag), "%-6s", alt);
    return "<IMG border=\"0\" SRC=\"" + ftpHtml(mimeIconUrlFor(icon_name)) + "\" ALT=\"" + tag + "\">";
}

// Adds the HTML for one line of the listing to out. Lines that are too long or of no known format
// are shown as plain escaped text; the entries "." and ".." are dropped, since the page has its
// own link upwards.
void ftpHtmlifyListEntry(const char *line, FtpStateData *ftpState, MemBuf *out)
{
    if (strlen(line) > 1024) {
        memBufPrintf(out, "%s\n", ftpHtml(line).c_str());
        return;
    }
    if (strcmp(line, "<internal-dirup>") == 0) {
        std::string icon = ftpIconTag("internal-dirup", "[DIRUP]");
        const char *href, *text;
        std::string extra;
        // Four cases, from whether the last CWD was ".." or "/" and whether this is the root of
        // the URL. "../" is resolved by the browser and shortens the URL, while "%2e%2e/" is meant
        // to stay in the path as a component, which ftpReadType decodes so that CWD .. is sent.
        if (!ftpState->flags.no_dotdot && !ftpState->flags.root_dir) {
            href = "../";
            text = "Parent Directory";
        } else if (!ftpState->flags.no_dotdot && ftpState->flags.root_dir) {
            href = "%2e%2e/";
            text = "Parent Directory";
            extra = "(<A HREF=\"%2f/\">Root Directory</A>)";
        } else if (ftpState->flags.no_dotdot && !ftpState->flags.root_dir) {
            href = "%2e%2e/";
            text = "Parent Directory";
            extra = "(<A HREF=\"../\">Back</A>)";
        } else {
            href = "../";
            text = "Home Directory";
        }
        memBufPrintf(out, "<A HREF=\"%s\">%s</A> <A HREF=\"%s\">%s</A> %s\n", href, icon.c_str(), href, text,
                     extra.c_str());
        return;
    }
    ftpListParts *parts = ftpListParseParts(line, ftpState->flags);
    if (parts == nullptr) {
        memBufPrintf(out, "%s\n", ftpHtml(line).c_str());
        for (const char *c = line; *c; c++) {
            if (!isspace((unsigned char)*c)) {
                // One unreadable line that is not blank is enough for ftpListingFinish to offer
                // the plain name list.
                ftpState->flags.listformat_unknown = 1;
                break;
            }
        }
        return;
    }
    if (strcmp(parts->name, ".") == 0 || strcmp(parts->name, "..") == 0) {
        ftpListPartsFree(&parts);
        return;
    }
    // Bytes become kilobytes, rounded up: 1 and 1024 give 1, 1025 gives 2.
    parts->size = (parts->size + 1023) / 1024;
    const size_t width = (size_t)ftpListWidth();
    std::string showname = parts->name;
    // With width 8, a name of 10 characters shows as its first 7 and ">". The text shown is thus
    // never wider than the column. The link is made from the full name.
    if (showname.size() > width - 1) {
        showname.resize(width);
        showname[width - 1] = '>';
    }
    parts->showname = xstrdup(showname.c_str());
    std::string href = urlEscapeAll(parts->name);
    const std::string text = ftpHtml(parts->showname);
    std::string icon, size, chdir, view, download, link;
    switch (parts->type) {
    case 'd':
        icon = ftpIconTag("internal-dir", "[DIR]");
        href += "/";
        break;
    case 'l':
        icon = ftpIconTag("internal-link", "[LINK]");
        if (parts->link) {
            std::string target = ftpHtml(urlEscapeUnsafe(parts->link));
            link = " -> <A HREF=\"" + target + "\">" + ftpHtml(parts->link) + "</A>";
        }
        break;
    // An entry of unknown kind gets its normal link for use as a file and a second one with type=d
    // that lists it as a directory.
    case 0:
        icon = ftpIconTag(parts->name, "[UNKNOWN]");
        chdir = " <A HREF=\"" + href + "/;type=d\"><IMG border=\"0\" SRC=\"" +
                ftpHtml(mimeIconUrlFor("internal-dir")) + "\" ALT=\"[DIR]\"></A>";
        break;
    default: {
        icon = ftpIconTag(parts->name, "[FILE]");
        char sbuf[32];
        snprintf(sbuf, sizeof(sbuf), " %6lldk", parts->size);
        size = sbuf;
        break;
    }
    }
    // Directories have neither link. For other entries the type code in the URL forces text for
    // viewing or binary for download, and ftpCheckUrlpath reads it back.
    if (parts->type != 'd') {
        if (mimeViewOptionFor(parts->name))
            view = " <A HREF=\"" + href + ";type=a\"><IMG border=\"0\" SRC=\"" +
                   ftpHtml(mimeIconUrlFor("internal-view")) + "\" ALT=\"[VIEW]\"></A>";
        if (mimeDownloadOptionFor(parts->name))
            download = " <A HREF=\"" + href + ";type=i\"><IMG border=\"0\" SRC=\"" +
                       ftpHtml(mimeIconUrlFor("internal-download")) + "\" ALT=\"[DOWNLOAD]\"></A>";
    }
    const std::string dots = ftpDotsFill(showname.size());
    if (parts->type) {
        memBufPrintf(out, "<A HREF=\"%s\">%s</A> <A HREF=\"%s\">%s</A>%s %s%8s%s%s%s%s\n", href.c_str(),
                     icon.c_str(), href.c_str(), text.c_str(), dots.c_str(),
                     ftpHtml(parts->date ? parts->date : "").c_str(), size.c_str(), chdir.c_str(), view.c_str(),
                     download.c_str(), link.c_str());
    } else {
        memBufPrintf(out, "<A HREF=\"%s\">%s</A> <A HREF=\"%s\">%s</A>%s %s%s%s%s\n", href.c_str(), icon.c_str(),
                     href.c_str(), text.c_str(), dots.c_str(), chdir.c_str(), view.c_str(), download.c_str(),
                     link.c_str());
    }
    ftpListPartsFree(&parts);
}

// Turns the complete lines in the data buffer into HTML and keeps the rest. If the buffer holds
// "a", a line end and "b", the first is printed and "b" moves to the front to wait for more data.
void ftpParseListing(FtpStateData *ftpState)
{
    StoreEntry *e = ftpState->entry;
    const char *buf = ftpState->data.buf;
    const size_t len = ftpState->data.offset;
    if (len == 0)
        return;
    size_t end = len;
    while (end > 0 && buf[end - 1] != '\r' && buf[end - 1] != '\n')
        end--;
    if (end == 0) {
        if (len < ftpState->data.size) {
            debug(9, 3)("ftpParseListing: didn't find end for %s\n", ftpLogUrl(ftpState));
            return;
        }
        // a full buffer without a line end is one (long) line, not the end
        end = len;
    }
    MemBuf html;
    memBufDefInit(&html);
    size_t s = 0;
    while (s < end) {
        while (s < end && (buf[s] == '\r' || buf[s] == '\n'))
            s++;
        if (s >= end)
            break;
        size_t l = s;
        while (l < end && buf[l] != '\r' && buf[l] != '\n')
            l++;
        // Lines are cut at 4095 characters. The walk goes on from the real line end, so the cut
        // part does not show up as a line of its own.
        std::string line(buf + s, (l - s) > 4095 ? 4095 : l - s);
        s = l;
        // Unix listings start with a total of the blocks used, which is no entry.
        if (strncmp(line.c_str(), "total", 5) == 0)
            continue;
        ftpHtmlifyListEntry(line.c_str(), ftpState, &html);
    }
    storeBeginBuffering(e);
    if (html.size > 0)
        storeAppend(e, html.buf, html.size);
    storeEndBuffering(e);
    memBufClean(&html);
    // Must follow the storing, as the unfinished line moves over the bytes just handled. The new
    // offset makes the next read add to it.
    memmove(ftpState->data.buf, ftpState->data.buf + end, len - end);
    ftpState->data.offset = len - end;
}

char *ftpDecodeTitle(const char *title)
{
    std::string out;
    const size_t n = strlen(title);
    for (size_t i = 0; i < n; i++) {
        // An escape needs two characters after the percent sign, and both must be hex digits;
        // otherwise the sign is copied as it is. The result is allocated and belongs to the
        // caller, who has to escape it again before it goes into HTML.
        if (title[i] == '%' && i + 2 < n && title[i + 1] != '%') {
            int hi = ftpHexDigit(title[i + 1]);
            int lo = ftpHexDigit(title[i + 2]);
            // only real escapes, and never a NUL that would end the text
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
                out += (char)(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += title[i];
    }
    return xstrdup(out.c_str());
}

// Writes the page up to the open PRE block, into which ftpParseListing then puts its rows. The
// text is built in a buffer and stored in one piece.
void ftpListingStart(FtpStateData *ftpState)
{
    StoreEntry *e = ftpState->entry;
    const char *raw = ftpState->title_url.buf ? ftpState->title_url.buf : "ftp://";
    char *title = ftpDecodeTitle(raw);
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                      "\"http://www.w3.org/TR/html4/loose.dtd\">\n");
    memBufPrintf(&mb, "<!-- HTML listing generated by Velko %s -->\n", VELKO_VERSION_NUMBER);
    memBufPrintf(&mb, "<!-- %s -->\n", rfc1123DateString(velko_curtime));
    memBufPrintf(&mb, "<HTML><HEAD><TITLE>\n");
    memBufPrintf(&mb, "FTP Directory: %s\n", ftpHtml(title).c_str());
    memBufPrintf(&mb, "</TITLE>\n");
    memBufPrintf(&mb, "<STYLE type=\"text/css\"><!--BODY{background-color:#ffffff;font-family:verdana,sans-serif}--></STYLE>\n");
    if (ftpState->flags.use_base)
        memBufPrintf(&mb, "<BASE HREF=\"%s\">\n", ftpHtml(ftpState->base_href.buf ? ftpState->base_href.buf : "").c_str());
    memBufPrintf(&mb, "</HEAD><BODY>\n");
    if (ftpState->cwd_message) {
        memBufPrintf(&mb, "<PRE>\n");
        for (const wordlist *w = ftpState->cwd_message; w; w = w->next)
            memBufPrintf(&mb, "%s\n", ftpHtml(w->key).c_str());
        memBufPrintf(&mb, "</PRE>\n");
        memBufPrintf(&mb, "<HR noshade size=\"1px\">\n");
        // Printed once and then released. Replies that come later would add to this list again,
        // but the page has no further place for them.
        wordlistFree(&ftpState->cwd_message);
    }
    memBufPrintf(&mb, "<H2>\n");
    memBufPrintf(&mb, "FTP Directory: ");
    // one link per step of the path; the links keep the URL's own escapes
    const std::string t = raw;
    size_t pos = t.size() >= 6 ? 6 : t.size();
    size_t prev = 0;
    while (pos < t.size()) {
        size_t slash = t.find('/', pos);
        const bool ends_slash = slash != std::string::npos;
        const size_t step_end = ends_slash ? slash + 1 : t.size();
        std::string href = t.substr(0, step_end);
        std::string piece = t.substr(prev, (ends_slash ? step_end - 1 : step_end) - prev);
        char *shown = ftpDecodeTitle(piece.c_str());
        memBufPrintf(&mb, "<A HREF=\"%s\">%s</A>%s", ftpHtml(href.c_str()).c_str(), ftpHtml(shown).c_str(),
                     ends_slash ? "/" : "");
        xfree(shown);
        prev = step_end;
        pos = step_end;
    }
    memBufPrintf(&mb, "</H2>\n");
    memBufPrintf(&mb, "<PRE>\n");
    ftpHtmlifyListEntry("<internal-dirup>", ftpState, &mb);
    storeBeginBuffering(e);
    storeAppend(e, mb.buf, mb.size);
    storeEndBuffering(e);
    memBufClean(&mb);
    xfree(title);
    // Tells ftpReadTransferDone that a page is open and needs ftpListingFinish.
    ftpState->flags.html_header_sent = 1;
}

// Closes the page. It is called only after the server confirmed the transfer, so a listing that
// broke off stays visibly without its footer.
void ftpListingFinish(FtpStateData *ftpState)
{
    StoreEntry *e = ftpState->entry;
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "</PRE>\n");
    // Offers the other form of the listing: plain names when some line could not be read and NLST
    // has not been used yet, or the extended one when type=d was asked for.
    if (ftpState->flags.listformat_unknown && !ftpState->flags.tried_nlst)
        memBufPrintf(&mb, "<A HREF=\"./;type=d\">[As plain directory]</A>\n");
    else if (ftpState->typecode == 'D')
        memBufPrintf(&mb, "<A HREF=\"./\">[As extended directory]</A>\n");
    memBufPrintf(&mb, "<HR noshade size=\"1px\">\n");
    memBufPrintf(&mb, "<ADDRESS>\n");
    memBufPrintf(&mb, "Generated %s by %s (Velko/%s)\n", rfc1123DateString(velko_curtime),
                 ftpHtml(getMyHostname()).c_str(), VELKO_VERSION_NUMBER);
    memBufPrintf(&mb, "</ADDRESS></BODY></HTML>\n");
    storeBeginBuffering(e);
    storeAppend(e, mb.buf, mb.size);
    storeEndBuffering(e);
    memBufClean(&mb);
}
