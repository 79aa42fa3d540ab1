// The FTP gateway: logs in on the control connection forwarding has
// opened, walks the URL path, fetches a file or a listing over a passive
// or active data connection, turns listings into HTML directory pages and
// uploads request bodies, writing the reply into the store entry.
#pragma once

#include "core/String.h"

#include <cstddef>
#include <ctime>

struct FwdState;
struct MemBuf;
struct StoreEntry;
struct request_t;
struct wordlist;
typedef void FREE(void *);

// States; ftpStateHandlers is indexed by them.
enum ftp_state_t {
    BEGIN = 0,
    SENT_USER,
    SENT_PASS,
    SENT_TYPE,
    SENT_MDTM,
    SENT_SIZE,
    SENT_PORT,
    SENT_PASV,
    SENT_CWD,
    SENT_LIST,
    SENT_NLST,
    SENT_REST,
    SENT_RETR,
    SENT_STOR,
    SENT_QUIT,
    READING_DATA,
    WRITING_DATA,
    SENT_MKDIR,
    FTP_STATE_COUNT
};

// Control replies may grow the buffer to this size; a longer one is a
// failure, not more memory.
#define FTP_CTRL_BUF_INIT 4096
#define FTP_CTRL_BUF_MAX 65536
#define FTP_DATA_BUF_SZ 32768
#define FTP_LOGIN_SZ 4096

struct ftp_flags {
    unsigned int isdir : 1;
    unsigned int pasv_supported : 1;
    unsigned int skip_whitespace : 1;
    unsigned int rest_supported : 1;
    unsigned int authenticated : 1;
    unsigned int http_header_sent : 1;
    unsigned int tried_nlst : 1;
    unsigned int use_base : 1;
    unsigned int root_dir : 1;
    unsigned int no_dotdot : 1;
    unsigned int html_header_sent : 1;
    unsigned int binary : 1;
    unsigned int try_slash_hack : 1;
    unsigned int put : 1;
    unsigned int listformat_unknown : 1;
};

struct FtpStateData {
    StoreEntry *entry;   // locked
    request_t *request;  // referenced
    char user[FTP_LOGIN_SZ];
    char password[FTP_LOGIN_SZ];
    int password_url;  // the password came from the URL
    String title_url;  // without the password, for page titles
    String base_href;  // with escaped user and password, for the page's BASE
    int state;
    time_t mdtm;  // -1 when none
    long long size;  // -1 when none
    wordlist *pathcomps;
    char *filepath;
    long long restart_offset;
    long long restarted_offset;
    wordlist *cwd_message;
    char *old_request;
    char *old_reply;
    char *old_filepath;
    char typecode;  // 'A', 'I', 'D' from ";type=", else 0
    struct {
        int fd;
        char *buf;
        size_t size;
        size_t offset;
        FREE *freefunc;
        wordlist *message;  // the last reply without its last line
        char *last_command;
        char *last_reply;
        int replycode;
    } ctrl;
    struct {
        int fd;  // -1 when none
        char *buf;
        size_t size;
        size_t offset;
        FREE *freefunc;
        char *host;  // peer address once connected, else null
        int port;
    } data;
    ftp_flags flags;
    FwdState *fwd;  // null once forwarding has completed and let go
    String urlpath;  // the request's path without its ";type=" suffix
    int xerrno;      // error number of the failure being reported
};

// A parsed listing line.
struct ftpListParts {
    char type;  // 'd', 'l', '-', or 0 for a bare name
    long long size;
    char *date;
    char *name;
    char *showname;
    char *link;
};

void ftpStart(FwdState *fwd);
// The request's URL starting at the server's root ("/%2f"), for error
// pages; null for other protocols. Static buffer.
const char *ftpUrlWithRoot(request_t *request);

// Pieces the gateway is made of, open to the tests.
// One reply from the start of buf: its lines (final line last, numbers
// stripped), the code in *codep and the bytes it took in *used; null and
// code -1 while no complete reply is there.
wordlist *ftpParseControlReply(const char *buf, size_t len, int *codep, size_t *used);
ftpListParts *ftpListParseParts(const char *line, ftp_flags flags);
void ftpListPartsFree(ftpListParts **parts);
// The page line of one listing line, appended to out.
void ftpHtmlifyListEntry(const char *line, FtpStateData *ftpState, MemBuf *out);
// The listing bytes held in data.buf: complete lines go into the entry as
// page lines, a partial one moves to the front.
void ftpParseListing(FtpStateData *ftpState);
void ftpListingStart(FtpStateData *ftpState);
void ftpListingFinish(FtpStateData *ftpState);
// Padding between a name of len characters and its date.
const char *ftpDotsFill(size_t len);
// Title text with its %-escapes decoded (a copy the caller frees).
char *ftpDecodeTitle(const char *title);
