// LANPASS, the proxy's Basic-authentication helper: reads "user password"
// lines (both %XX-escaped) and answers "OK" when the user passes the deny
// and allow lists, belongs to the configured group of a LAN domain and logs
// on to that domain's controller; "ERR" otherwise.
#pragma once

#include "helpers/lanpass/lan_directory.h"

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

#define LP_MAX_DOMAINS 16
#define LP_NAME_LEN 64        // domain and group names
#define LP_LIST_NAME_LEN 50   // names in the user lists
#define LP_PATH_LEN 256
#define LP_CONF_LINE_LEN 2048
#define LP_REQUEST_LEN 253    // characters of a request line before its newline
#define LP_WORK_BUFFER 4096
#define LP_CHECK_INTERVAL 60  // seconds between two change checks of the lists

struct LanDomain {
    char name[LP_NAME_LEN + 1];
    char group[LP_NAME_LEN + 1];
    char dc[LAN_DCNAME_LEN];
};

struct LanUserList {
    char path[LP_PATH_LEN + 1];  // empty: no file
    char **names;                // sorted without regard to case
    int count;
    int capacity;
    int have_stat;  // the file existed when last loaded
    struct timespec mtime;
    off_t size;
};

extern LanDomain lanDomains[LP_MAX_DOMAINS];
extern int lanDomainCount;
extern LanUserList lanDenyList;
extern LanUserList lanAllowList;

// The time of the change check; tests stand in their own clock.
extern time_t (*lanpassNow)(void);

// Reads lanpass.conf from $LANPASS, else $ETC. 0 when usable, else -1
// after its message (the program then ends with status 1).
int OpenConfigFile(void);
void ProcessLine(char *line);
// 0 when the file (or none, or a missing one) gave a list, -1 after a
// message otherwise. A null file reloads the remembered one.
int UserListLoad(LanUserList *list, const char *file);
int LoadDenyList(void);
int LoadAllowList(void);
void lanUserListFree(LanUserList *list);
// The lists' change check, at most once every LP_CHECK_INTERVAL seconds.
void lanpassCheckLists(void);
// 1 when the user may not use the proxy whatever the password.
int IsUserRefused(const char *user);
// 1 when a domain accepts the user with that password.
int TryDomains(const char *user, const char *password);
int QueryDomain(const char *user, const char *password, const char *dc, const char *group);

// Splits a request line (without its newline) into the user name and the
// password and decodes their %XX escapes. 0 when both are usable; -1 when
// there is no user, or a name or password holds a NUL, CR or LF (a name
// also no other control character), or does not fit. user and password
// hold at least LP_REQUEST_LEN + 1 bytes.
int lanpassParseRequest(const char *line, size_t len, char *user, char *password);
// Builds the logon record of the domain check in buf (at least
// LAN_LOGON_RECORD_LEN bytes): both in capitals, cut to 20 and 24.
void lanpassLogonRecord(char *buf, size_t size, const char *user, const char *password);
// "OK" or "ERR" for one request line.
const char *lanpassAnswer(const char *line, size_t len);
// Answers every line of in on out until the end of input; lists_ok 0
// answers "ERR" to everything.
void lanpassServe(FILE *in, int out, int lists_ok);
// Clears the configuration (tests run several).
void lanpassReset(void);
