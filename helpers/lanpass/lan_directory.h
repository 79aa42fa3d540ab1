// The LAN directory LANPASS asks: where a domain's controller is, which
// groups a user has on a controller, and whether a password logs a user on
// at a controller. Each call returns 0 for success, else a LAN error code.
//
// The backend here reads a local directory file instead of a LAN Server
// domain (see lanDirectorySetFile for its lines), so that an administrator
// can run LANPASS without a domain. It keeps crypt(3) hashes, never clear
// passwords.
#pragma once

#include <cstddef>

#define LAN_DCNAME_LEN 65      // a controller name and its NUL
#define LAN_GROUP_ENTRY_LEN 21 // one group entry: at most 20 characters and NUL
#define LAN_UNLEN 20           // user names at logon
#define LAN_PWLEN 24           // passwords at logon
#define LAN_LOGON_NAME_OFF 0
#define LAN_LOGON_PASSWORD_OFF 22
#define LAN_LOGON_RECORD_LEN (LAN_LOGON_PASSWORD_OFF + LAN_PWLEN + 1)

// LAN error codes the backend answers with.
enum : int {
    LAN_ERROR_ACCESS_DENIED = 5,      // the logon was refused
    LAN_ERROR_NOT_ENOUGH_MEMORY = 8,
    LAN_ERROR_INVALID_PARAMETER = 87,
    LAN_ERROR_MORE_DATA = 234,        // the groups do not fit the buffer
    LAN_NERR_NET_NOT_STARTED = 2102,  // the directory cannot be read
    LAN_NERR_USER_NOT_FOUND = 2221,
    LAN_NERR_DC_NOT_FOUND = 2453,
};

struct LanDirectoryOps {
    // server: null for the local one; dcname: LAN_DCNAME_LEN bytes.
    int (*getDCName)(const char *server, const char *domain, char *dcname);
    // Level 0: entries of LAN_GROUP_ENTRY_LEN bytes, as many as fit.
    int (*userGetGroups)(const char *controller, const char *user, int level, void *buf, size_t bufsize,
                         unsigned *entries_read, unsigned *total_entries);
    // Level 1: the record holds the user name at LAN_LOGON_NAME_OFF and the
    // password at LAN_LOGON_PASSWORD_OFF, NUL-padded.
    int (*logonValidate)(const char *controller, int level, const void *record, size_t bufsize);
};

// The backend LANPASS calls (the local-file one unless a test swaps it).
extern LanDirectoryOps lanDirectory;

// The local directory file. Its lines (words separated by blanks, "#"
// starts a comment line, names compared without regard to case):
//   domain NAME CONTROLLER       a domain and the name of its controller
//   user DOMAIN NAME HASH        a user of the domain with the crypt(3) hash
//                                of the password in capitals
//   group DOMAIN GROUP NAME...   members of a group of the domain
// The file is read again whenever it changes.
void lanDirectorySetFile(const char *path);
const char *lanDirectoryFile(void);
