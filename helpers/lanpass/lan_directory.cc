// The local-file LAN directory: domains with their controllers, users with
// crypt(3) hashes, group memberships; read again when the file changes.
#include "helpers/lanpass/lan_directory.h"

#include "helpers/lanpass/syslog_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <crypt.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

// Answers three questions from one text file: which controller a domain has, which groups a user
// is in, and whether a password fits a user. After checking its arguments, each call behind
// lanDirectory runs lanDirFresh, which parses the file again if it has changed, and then searches
// the vectors in lanDir. Users and groups refer to their domain by index, and a controller name is
// mapped back to that index. lanDirectorySetFile must have named a file beforehand, or the calls
// end with LAN_NERR_NET_NOT_STARTED.
struct LanDirDomain {
    std::string name;
    std::string controller;
};

struct LanDirUser {
    // Index into lanDir.domains, fixed when the line is parsed, so domains must not be reordered
    // or removed without dropping users and groups as well.
    size_t domain;
    std::string name;
    std::string hash;
};

struct LanDirGroup {
    size_t domain;
    std::string name;
    std::vector<std::string> members;
};

struct LanDirectoryFile {
    std::string path;
    int loaded;
    struct stat st;  // of the file as loaded
    std::vector<LanDirDomain> domains;
    std::vector<LanDirUser> users;
    std::vector<LanDirGroup> groups;
};

static int lanDirGetDCName(const char *server, const char *domain, char *dcname);
static int lanDirUserGetGroups(const char *controller, const char *user, int level, void *buf, size_t bufsize,
                               unsigned *entries_read, unsigned *total_entries);
static int lanDirLogonValidate(const char *controller, int level, const void *record, size_t bufsize);

LanDirectoryOps lanDirectory = {lanDirGetDCName, lanDirUserGetGroups, lanDirLogonValidate};

static LanDirectoryFile lanDir;

// Remembers the path and marks nothing as loaded; the file itself is read by lanDirFresh at the
// next directory call. A null path becomes an empty one.
void lanDirectorySetFile(const char *path)
{
    lanDir.path = path ? path : "";
    lanDir.loaded = 0;
}

const char *lanDirectoryFile(void)
{
    return lanDir.path.c_str();
}

static int lanDirFindDomain(const std::string &name)
{
    for (size_t i = 0; i < lanDir.domains.size(); i++)
        if (strcasecmp(lanDir.domains[i].name.c_str(), name.c_str()) == 0)
            return (int)i;
    return -1;
}

static void lanDirBadLine(int lineno, const char *why)
{
    syslog_client::syslog(syslog_client::LOG_ERR, "lanDirectoryLoad: %s line %d: %s", lanDir.path.c_str(), lineno,
                          why);
}

// A bad line is logged and skipped, and loading goes on. The domain is looked up at once, so a
// domain line must stand above the user and group lines that name it.
static void lanDirParseLine(char *line, int lineno)
{
    std::vector<std::string> w;
    char *save = nullptr;
    for (char *t = strtok_r(line, " \t\r\n", &save); t; t = strtok_r(nullptr, " \t\r\n", &save))
        w.emplace_back(t);
    if (w.empty() || w[0][0] == '#')
        return;
    const char *kw = w[0].c_str();
    if (strcasecmp(kw, "domain") == 0) {
        if (w.size() != 3)
            return lanDirBadLine(lineno, "'domain' needs NAME and CONTROLLER");
        // 64 characters and the NUL fill the 65 bytes, so lanDirGetDCName hands the name out uncut
        // and it can be matched again by lanDirDomainOfController.
        if (w[2].size() >= LAN_DCNAME_LEN)
            return lanDirBadLine(lineno, "controller name longer than 64 characters");
        if (lanDirFindDomain(w[1]) >= 0)
            return lanDirBadLine(lineno, "domain already defined");
        lanDir.domains.push_back({w[1], w[2]});
    } else if (strcasecmp(kw, "user") == 0) {
        if (w.size() != 4)
            return lanDirBadLine(lineno, "'user' needs DOMAIN, NAME and HASH");
        int d = lanDirFindDomain(w[1]);
        if (d < 0)
            return lanDirBadLine(lineno, "unknown domain");
        if (w[2].size() > LAN_UNLEN)
            return lanDirBadLine(lineno, "user name longer than 20 characters");
        lanDir.users.push_back({(size_t)d, w[2], w[3]});
    } else if (strcasecmp(kw, "group") == 0) {
        if (w.size() < 3)
            return lanDirBadLine(lineno, "'group' needs DOMAIN and GROUP");
        int d = lanDirFindDomain(w[1]);
        if (d < 0)
            return lanDirBadLine(lineno, "unknown domain");
        // At most 20 characters pass, so the copy in lanDirUserGetGroups leaves at least one NUL
        // in the 21-byte entry.
        if (w[2].size() >= LAN_GROUP_ENTRY_LEN)
            return lanDirBadLine(lineno, "group name longer than 20 characters");
        // Members begin at the fourth word; a line of just three words makes a group without
        // members.
        lanDir.groups.push_back({(size_t)d, w[2], std::vector<std::string>(w.begin() + 3, w.end())});
    } else {
        lanDirBadLine(lineno, "unknown keyword");
    }
}

// 0 when the directory as it is now on disk is loaded.
static int lanDirFresh(void)
{
    struct stat st;
    if (lanDir.path.empty() || stat(lanDir.path.c_str(), &st) != 0) {
        // Logged when a loaded file goes away or no path is set; a named file that stays missing
        // is not logged again on every call.
        if (lanDir.loaded || lanDir.path.empty())
            syslog_client::syslog(syslog_client::LOG_ERR, "lanDirectoryLoad: %s: %s", lanDir.path.c_str(),
                                  lanDir.path.empty() ? "no directory file" : strerror(errno));
        lanDir.loaded = 0;
        return LAN_NERR_NET_NOT_STARTED;
    }
    // Inode and device catch a file that was replaced by renaming, even when size and time are
    // equal.
    if (lanDir.loaded && st.st_ino == lanDir.st.st_ino && st.st_dev == lanDir.st.st_dev &&
        st.st_size == lanDir.st.st_size && st.st_mtim.tv_sec == lanDir.st.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == lanDir.st.st_mtim.tv_nsec)
        return 0;
    FILE *fp = fopen(lanDir.path.c_str(), "re");
    if (!fp) {
        syslog_client::syslog(syslog_client::LOG_ERR, "lanDirectoryLoad: %s: %s", lanDir.path.c_str(),
                              strerror(errno));
        lanDir.loaded = 0;
        return LAN_NERR_NET_NOT_STARTED;
    }
    // Taken from the open file, since the path may name another one by now, and before reading, so
    // that a change made meanwhile shows as a difference at the next call.
    fstat(fileno(fp), &lanDir.st);
    lanDir.domains.clear();
    lanDir.users.clear();
    lanDir.groups.clear();
    char *line = nullptr;
    size_t cap = 0;
    int lineno = 0;
    while (getline(&line, &cap, fp) >= 0)
        lanDirParseLine(line, ++lineno);
    free(line);
    fclose(fp);
    lanDir.loaded = 1;
    return 0;
}

// Goes through the domains in file order, so the first one with this controller is taken.
static int lanDirDomainOfController(const char *controller)
{
    for (size_t i = 0; i < lanDir.domains.size(); i++)
        if (strcasecmp(lanDir.domains[i].controller.c_str(), controller) == 0)
            return (int)i;
    return -1;
}

// The pointer leads into lanDir.users and holds until the next reload, so users must be looked up
// after lanDirFresh. Of several lines for one name the first wins.
static const LanDirUser *lanDirFindUser(size_t domain, const char *name)
{
    for (const LanDirUser &u : lanDir.users)
        if (u.domain == domain && strcasecmp(u.name.c_str(), name) == 0)
            return &u;
    return nullptr;
}

static int lanDirGetDCName(const char *server, const char *domain, char *dcname)
{
    (void)server;
    dcname[0] = '\0';
    if (int rc = lanDirFresh())
        return rc;
    int d = lanDirFindDomain(domain);
    if (d < 0)
        return LAN_NERR_DC_NOT_FOUND;
    snprintf(dcname, LAN_DCNAME_LEN, "%s", lanDir.domains[d].controller.c_str());
    return 0;
}

static int lanDirUserGetGroups(const char *controller, const char *user, int level, void *buf, size_t bufsize,
                               unsigned *entries_read, unsigned *total_entries)
{
    *entries_read = *total_entries = 0;
    if (level != 0)
        return LAN_ERROR_INVALID_PARAMETER;
    if (int rc = lanDirFresh())
        return rc;
    int d = lanDirDomainOfController(controller);
    if (d < 0)
        return LAN_NERR_DC_NOT_FOUND;
    if (!lanDirFindUser(d, user))
        return LAN_NERR_USER_NOT_FOUND;
    char *out = (char *)buf;
    // Counts whole entries: 50 bytes give room for 2. A user in 3 groups then gets entries_read 2,
    // total_entries 3 and LAN_ERROR_MORE_DATA.
    size_t room = bufsize / LAN_GROUP_ENTRY_LEN;
    for (const LanDirGroup &g : lanDir.groups) {
        if (g.domain != (size_t)d)
            continue;
        int member = 0;
        for (const std::string &m : g.members)
            member |= strcasecmp(m.c_str(), user) == 0;
        if (!member)
            continue;
        if (*entries_read < room) {
            memset(out + *entries_read * LAN_GROUP_ENTRY_LEN, 0, LAN_GROUP_ENTRY_LEN);
            memcpy(out + *entries_read * LAN_GROUP_ENTRY_LEN, g.name.data(), g.name.size());
            (*entries_read)++;
        }
        (*total_entries)++;
    }
    return *entries_read < *total_entries ? LAN_ERROR_MORE_DATA : 0;
}

// Differs in no byte position's timing from a match.
static int lanDirSameText(const char *a, const char *b)
{
    // diff collects every differing bit instead of stopping at the first: "abc" against "abd"
    // leaves 0x63 ^ 0x64 = 0x07, so the result is 0.
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

static int lanDirLogonValidate(const char *controller, int level, const void *record, size_t bufsize)
{
    // The password field ends at byte 45 (22 + 24 - 1), so a record of 47 bytes covers both copies
    // below.
    if (level != 1 || bufsize < LAN_LOGON_RECORD_LEN)
        return LAN_ERROR_INVALID_PARAMETER;
    if (int rc = lanDirFresh())
        return rc;
    const char *rec = (const char *)record;
    char name[LAN_UNLEN + 1];
    char password[LAN_PWLEN + 1];
    memcpy(name, rec + LAN_LOGON_NAME_OFF, LAN_UNLEN);
    name[LAN_UNLEN] = '\0';
    memcpy(password, rec + LAN_LOGON_PASSWORD_OFF, LAN_PWLEN);
    password[LAN_PWLEN] = '\0';

    int d = lanDirDomainOfController(controller);
    const LanDirUser *u = d >= 0 ? lanDirFindUser(d, name) : nullptr;
    // An unknown user costs one hash as a known one does, so that the time
    // of a refusal does not tell which names exist.
    const char *hash = u ? u->hash.c_str() : (lanDir.users.empty() ? nullptr : lanDir.users[0].hash.c_str());
    int ok = 0;
    int rc = LAN_ERROR_ACCESS_DENIED;
    if (hash) {
        // Zeroed because crypt_r expects its work area to be initialised before the first use.
        struct crypt_data *cd = (struct crypt_data *)calloc(1, sizeof(struct crypt_data));
        if (!cd) {
            explicit_bzero(password, sizeof(password));
            return LAN_ERROR_NOT_ENOUGH_MEMORY;
        }
        // The stored hash doubles as the setting: crypt_r takes method and salt from it, so the
        // right password yields the same string again.
        const char *h = crypt_r(password, hash, cd);
        // A failed crypt_r may return null or a string that starts with "*"; neither counts as a
        // match.
        ok = h && h[0] != '*' && lanDirSameText(h, hash);
        explicit_bzero(cd, sizeof(*cd));
        free(cd);
    }
    explicit_bzero(password, sizeof(password));
    // The user must exist as well: for an unknown name, ok was worked out from the first user's
    // hash.
    if (u && ok)
        rc = 0;
    return rc;
}
