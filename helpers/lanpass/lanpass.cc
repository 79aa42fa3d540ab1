// LANPASS: configuration, the deny and allow lists with their change check,
// the refusal rules and the domain check through the LAN directory.
#include "helpers/lanpass/lanpass.h"

#include "helpers/lanpass/syslog_client.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

using syslog_client::LOG_AUTH;
using syslog_client::LOG_DEBUG;
using syslog_client::LOG_ERR;
using syslog_client::LOG_INFO;

// Turns request lines into "OK" or "ERR". OpenConfigFile has to run first, because it fills the
// domain table and the list paths; LoadDenyList and LoadAllowList then read the lists, and
// lanpassServe passes each line to lanpassAnswer. There the line is split and decoded, the lists
// are checked for changes, the user is held against them, and TryDomains asks the LAN directory
// for group membership and logon, domain by domain. All state sits in plain globals without a
// lock, so one thread at a time may use it.
LanDomain lanDomains[LP_MAX_DOMAINS];
int lanDomainCount = 0;
LanUserList lanDenyList;
LanUserList lanAllowList;

static time_t lanpassRealNow(void)
{
    return time(nullptr);
}
time_t (*lanpassNow)(void) = lanpassRealNow;

// Time of the last change check; 0 means none has been made yet.
static time_t lanLastCheck = 0;
// A list that could not be read again: every answer is "ERR" until it can.
static int lanListsBroken = 0;
// Allocated by the first QueryDomain and kept for later ones. It holds the group entries first and
// then the logon record.
static char *lanWorkBuffer = nullptr;

static void AddDomain(const char *name, const char *group);
static void Check_forchange(LanUserList *list);
static int lanListCompare(const void *a, const void *b);
static int lanDecodeWord(const char *in, size_t len, char *out, int is_name);

/* ------------------------------------------------------------ configuration */

int OpenConfigFile(void)
{
    lanDomainCount = 0;
    memset(lanDomains, 0, sizeof(lanDomains));
    lanDenyList.path[0] = '\0';
    lanAllowList.path[0] = '\0';
    // LANPASS wins over ETC whenever it is set, even if no configuration can be opened there.
    const char *dir = getenv("LANPASS");
    if (!dir)
        dir = getenv("ETC");
    if (!dir) {
        syslog_client::syslog(LOG_ERR, "OpenConfigFile: Environment variables LANPASS and ETC are undefined.");
        return -1;
    }
    char path[LP_PATH_LEN + 1];
    // snprintf returns the length it wanted to write, so a result of 257 or more means that the
    // path was cut.
    if (snprintf(path, sizeof(path), "%s%s", dir, "/lanpass.conf") >= (int)sizeof(path)) {
        errno = ENAMETOOLONG;
        syslog_client::syslog(LOG_ERR, "OpenConfigFile: Failed to open %s/lanpass.conf.", dir);
        syslog_client::syslog(LOG_ERR, "%s", strerror(errno));
        return -1;
    }
    // The LAN directory stand-in lives beside the configuration unless a
    // "directory" line names another file.
    char dirfile[LP_PATH_LEN + 1];
    // Set before any line is read, because a "domain" line asks the directory for its controller
    // as soon as it is processed.
    if (snprintf(dirfile, sizeof(dirfile), "%s%s", dir, "/lanpass.dir") < (int)sizeof(dirfile))
        lanDirectorySetFile(dirfile);
    FILE *fp = fopen(path, "re");
    if (!fp) {
        // Saved because the first syslog call may change errno before the second message uses it.
        int e = errno;
        syslog_client::syslog(LOG_ERR, "OpenConfigFile: Failed to open %s.", path);
        syslog_client::syslog(LOG_ERR, "%s", strerror(e));
        return -1;
    }
    char line[LP_CONF_LINE_LEN + 1];
    int lineno = 0;
    while (fgets(line, sizeof(line), fp)) {
        lineno++;
        size_t n = strlen(line);
        // fgets filled the buffer with 2048 characters and met no newline, so the rest of the line
        // is still waiting in the file.
        if (n == sizeof(line) - 1 && line[n - 1] != '\n') {
            // never read the tail of a long line as a line of its own
            int c;
            while ((c = getc(fp)) != EOF && c != '\n')
                ;
            syslog_client::syslog(LOG_ERR, "OpenConfigFile: Ignoring line %d of %s; longer than %d bytes.", lineno,
                                  path, LP_CONF_LINE_LEN);
            continue;
        }
        ProcessLine(line);
    }
    fclose(fp);
    // Lines that AddDomain turned down do not count, so a file whose domains all fail to resolve
    // ends here as well.
    if (lanDomainCount == 0) {
        syslog_client::syslog(LOG_ERR, "OpenConfigFile: No domains defined in %s. At least one is needed.", path);
        return -1;
    }
    return 0;
}

// dst must hold LP_PATH_LEN + 1 bytes. The length is checked before the copy, so a name that is
// too long leaves the former path in place.
static int lanSetPath(char *dst, const char *file, const char *keyword)
{
    if (strlen(file) > LP_PATH_LEN) {
        syslog_client::syslog(LOG_ERR, "ProcessLine: Ignoring '%s' line; the file name is longer than %d bytes.",
                              keyword, LP_PATH_LEN);
        return -1;
    }
    strcpy(dst, file);
    return 0;
}

// Cuts the line up in place with strtok_r. A bad line is logged and has no other effect, and words
// after the expected ones are ignored. List lines merely store the path, to be read later by
// LoadDenyList and LoadAllowList, and a later line replaces an earlier one. A "directory" line
// affects the "domain" lines below it, as those above have already been resolved.
void ProcessLine(char *line)
{
    static const char *seps = " \t\r\n";
    char *save = nullptr;
    char *kw = strtok_r(line, seps, &save);
    if (!kw || kw[0] == '#')
        return;
    if (strcasecmp(kw, "domain") == 0) {
        char *name = strtok_r(nullptr, seps, &save);
        char *group = name ? strtok_r(nullptr, seps, &save) : nullptr;
        if (!name)
            syslog_client::syslog(LOG_ERR, "ProcessLine: 'domain' missing NAME parameter.");
        else if (!group)
            syslog_client::syslog(LOG_ERR, "ProcessLine: 'domain' missing GROUP parameter.");
        else
            AddDomain(name, group);
    } else if (strcasecmp(kw, "denyusers") == 0 || strcasecmp(kw, "allowusers") == 0) {
        int deny = strcasecmp(kw, "denyusers") == 0;
        char *file = strtok_r(nullptr, seps, &save);
        if (!file)
            syslog_client::syslog(LOG_ERR, deny ? "ProcessLine: A 'denyusers' line needs a filename parameter."
                                                : "ProcessLine: An 'allowusers' line needs a filename parameter.");
        else
            lanSetPath(deny ? lanDenyList.path : lanAllowList.path, file, kw);
    } else if (strcasecmp(kw, "directory") == 0) {
        char *file = strtok_r(nullptr, seps, &save);
        char path[LP_PATH_LEN + 1];
        if (!file)
            syslog_client::syslog(LOG_ERR, "ProcessLine: A 'directory' line needs a filename parameter.");
        else if (lanSetPath(path, file, kw) == 0)
            lanDirectorySetFile(path);
    } else {
        syslog_client::syslog(LOG_ERR, "ProcessLine: Ignoring '%s' line.", kw);
    }
}

// Resolves the controller once and stores it in the table, so a later change in the directory does
// not alter the dc of a running helper.
static void AddDomain(const char *name, const char *group)
{
    if (lanDomainCount >= LP_MAX_DOMAINS) {
        syslog_client::syslog(LOG_ERR, "AddDomain: Ignoring '%s' domain line; too many domains.", name);
        return;
    }
    if (strlen(name) > LP_NAME_LEN || strlen(group) > LP_NAME_LEN) {
        syslog_client::syslog(LOG_ERR, "AddDomain: Ignoring '%s' domain line; names hold at most %d characters.",
                              name, LP_NAME_LEN);
        return;
    }
    // The next free slot is filled in place but counted at the very end, so a failed lookup leaves
    // no half-filled domain for TryDomains.
    LanDomain *d = &lanDomains[lanDomainCount];
    memset(d, 0, sizeof(*d));
    if (lanDirectory.getDCName(nullptr, name, d->dc) != 0) {
        syslog_client::syslog(LOG_ERR, "AddDomain: Ignoring '%s' domain line; unable to locate DC for this domain.",
                              name);
        return;
    }
    // lanDirectory can be swapped for another backend, so the end of the string is set here as
    // well.
    d->dc[LAN_DCNAME_LEN - 1] = '\0';
    strcpy(d->name, name);
    strcpy(d->group, group);
    lanDomainCount++;
}

/* ------------------------------------------------------------ user lists */

static void lanUserListEmpty(LanUserList *list)
{
    for (int i = 0; i < list->count; i++)
        free(list->names[i]);
    list->count = 0;
}

// Gives back the array too. The path stays, so UserListLoad with a null file can fill the list
// again.
void lanUserListFree(LanUserList *list)
{
    lanUserListEmpty(list);
    free(list->names);
    list->names = nullptr;
    list->capacity = 0;
    list->have_stat = 0;
}

// The elements are char pointers, so each argument points to a pointer. qsort and bsearch must
// share this order, or lookups would miss names that are present.
static int lanListCompare(const void *a, const void *b)
{
    return strcasecmp(*(char *const *)a, *(char *const *)b);
}

// The array doubles when full: 256, 512, 1024 and so on. The list owns its copy of the name, which
// is cut to LP_LIST_NAME_LEN characters.
static void lanUserListAdd(LanUserList *list, const char *name)
{
    if (list->count == list->capacity) {
        int cap = list->capacity ? list->capacity * 2 : 256;
        char **grown = (char **)realloc(list->names, cap * sizeof(char *));
        if (!grown)
            abort();  // out of memory: the helper cannot go on honestly
        list->names = grown;
        list->capacity = cap;
    }
    char *copy = strndup(name, LP_LIST_NAME_LEN);
    if (!copy)
        abort();
    list->names[list->count++] = copy;
}

// Empties the list before reading, so after a failed open or read it holds no names and the caller
// has to heed the -1. A path that is too long is the exception: it returns before anything is
// touched.
int UserListLoad(LanUserList *list, const char *file)
{
    if (file && lanSetPath(list->path, file, "user list") != 0)
        return -1;
    lanUserListEmpty(list);
    list->have_stat = 0;
    if (!list->path[0])
        return 0;
    FILE *fp = fopen(list->path, "re");
    if (!fp) {
        if (errno == ENOENT)
            return 0;  // a missing list is an empty one
        syslog_client::syslog(LOG_ERR, "%s: %s", list->path, strerror(errno));
        return -1;
    }
    struct stat st;
    // Taken before the names are read, so that a change made during the reading differs from these
    // values at the next check.
    if (fstat(fileno(fp), &st) == 0) {
        list->have_stat = 1;
        list->mtime = st.st_mtim;
        list->size = st.st_size;
    }
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, fp) >= 0) {
        // Just the line end is cut off. Blanks and "#" stay part of the name, as each line that is
        // not empty is one name.
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0])
            lanUserListAdd(list, line);
    }
    free(line);
    // getline returns -1 for the end of the file and for an error alike; ferror tells them apart,
    // so that half a list is not taken for a whole one.
    int failed = ferror(fp);
    if (failed)
        syslog_client::syslog(LOG_ERR, "%s: %s", list->path, strerror(errno));
    fclose(fp);
    if (failed) {
        lanUserListEmpty(list);
        return -1;
    }
    if (list->count > 1)
        qsort(list->names, list->count, sizeof(char *), lanListCompare);
    return 0;
}

int LoadDenyList(void)
{
    return UserListLoad(&lanDenyList, nullptr);
}

int LoadAllowList(void)
{
    return UserListLoad(&lanAllowList, nullptr);
}

// Reloads a list if its time or size differs from what was stored, or if there is nothing stored
// to compare with. A file that has gone leaves an empty list; any other stat error sets
// lanListsBroken, which makes lanpassAnswer say "ERR".
static void Check_forchange(LanUserList *list)
{
    if (!list->path[0])
        return;
    struct stat st;
    if (stat(list->path, &st) != 0) {
        if (errno == ENOENT) {
            lanUserListEmpty(list);
            list->have_stat = 0;
            return;
        }
        syslog_client::syslog(LOG_ERR, "%s: %s", list->path, strerror(errno));
        lanListsBroken = 1;
        return;
    }
    if (list->have_stat && st.st_mtim.tv_sec == list->mtime.tv_sec && st.st_mtim.tv_nsec == list->mtime.tv_nsec &&
        st.st_size == list->size && !lanListsBroken)
        return;
    syslog_client::syslog(LOG_INFO, "Check_forchange: Reloading user list.");
    if (UserListLoad(list, nullptr) != 0)
        lanListsBroken = 1;
}

void lanpassCheckLists(void)
{
    time_t now = lanpassNow();
    // With a last check at 1000, a call at 1059 returns here and one at 1060 checks. A clock set
    // back, say to 990, checks at once instead of waiting for the old time to come round.
    if (lanLastCheck && now - lanLastCheck < LP_CHECK_INTERVAL && now >= lanLastCheck)
        return;
    lanLastCheck = now;
    int was_broken = lanListsBroken;
    // Cleared before both checks, so that either list can set it again. A failure then holds until
    // the next check, at least LP_CHECK_INTERVAL seconds on, unless the clock goes back.
    lanListsBroken = 0;
    if (was_broken) {
        // read both again: a list that failed must not stay empty
        lanDenyList.have_stat = lanAllowList.have_stat = 0;
    }
    Check_forchange(&lanDenyList);
    Check_forchange(&lanAllowList);
}

static int lanListHas(const LanUserList *list, const char *user)
{
    // The key is passed as &user because lanListCompare expects a pointer to a char pointer, like
    // the array elements.
    int found = list->count > 0 && bsearch(&user, list->names, list->count, sizeof(char *), lanListCompare);
    syslog_client::syslog(LOG_DEBUG, found ? "User %s found" : "User %s not found", user);
    return found;
}

// The deny list is asked first, so a name on both lists is refused. An allow list without names
// sets no limit.
int IsUserRefused(const char *user)
{
    if (!user[0])
        return 1;
    if (lanDenyList.count > 0 && lanListHas(&lanDenyList, user))
        return 1;
    if (lanAllowList.count > 0 && !lanListHas(&lanAllowList, user))
        return 1;
    return 0;
}

/* ------------------------------------------------------------ domains */

void lanpassLogonRecord(char *buf, size_t size, const char *user, const char *password)
{
    memset(buf, 0, size);
    for (size_t i = 0; i < LAN_UNLEN && user[i]; i++)
        buf[LAN_LOGON_NAME_OFF + i] = (char)toupper((unsigned char)user[i]);
    for (size_t i = 0; i < LAN_PWLEN && password[i]; i++)
        buf[LAN_LOGON_PASSWORD_OFF + i] = (char)toupper((unsigned char)password[i]);
}

// Asks for the groups first and tries the password just for members, so a user outside the group
// costs no logon. Any error code from the directory, including groups that do not fit the buffer,
// counts as a refusal.
int QueryDomain(const char *user, const char *password, const char *dc, const char *group)
{
    if (!lanWorkBuffer) {
        lanWorkBuffer = (char *)calloc(1, LP_WORK_BUFFER);
        if (!lanWorkBuffer) {
            syslog_client::syslog(LOG_ERR, "QueryDomain: Not enough memory.");
            return 0;
        }
    }
    unsigned read = 0, total = 0;
    memset(lanWorkBuffer, 0, LP_WORK_BUFFER);
    int rc = lanDirectory.userGetGroups(dc, user, 0, lanWorkBuffer, LP_WORK_BUFFER, &read, &total);
    if (rc != 0) {
        syslog_client::syslog(LOG_AUTH | LOG_INFO, "QueryDomain: Net32UserGetGroups rc = %d for user '%s'", rc, user);
        return 0;
    }
    int member = 0;
    // 4096 / 21 gives 195 entries, which bounds the loop whatever count the backend reports.
    for (unsigned i = 0; i < read && i < LP_WORK_BUFFER / LAN_GROUP_ENTRY_LEN; i++) {
        char *entry = lanWorkBuffer + i * LAN_GROUP_ENTRY_LEN;
        entry[LAN_GROUP_ENTRY_LEN - 1] = '\0';
        if (strcasecmp(entry, group) == 0)
            member = 1;
    }
    if (!member) {
        syslog_client::syslog(LOG_AUTH | LOG_INFO, "QueryDomain: user '%s' does not belong to specified group", user);
        return 0;
    }
    // Overwrites the group entries, so membership has to be settled before this point.
    lanpassLogonRecord(lanWorkBuffer, LP_WORK_BUFFER, user, password);
    rc = lanDirectory.logonValidate(dc, 1, lanWorkBuffer, LP_WORK_BUFFER);
    // Wipes the password from the buffer, which lives on after the call, before the result is
    // looked at, so that both outcomes are covered.
    explicit_bzero(lanWorkBuffer, LP_WORK_BUFFER);
    if (rc != 0) {
        syslog_client::syslog(LOG_AUTH | LOG_INFO, "QueryDomain: user '%s' can't be logged in", user);
        return 0;
    }
    return 1;
}

// Goes through the domains in configuration order and stops at the first that accepts; a refusal
// or error in one does not keep the next from being asked.
int TryDomains(const char *user, const char *password)
{
    for (int i = 0; i < lanDomainCount; i++)
        if (QueryDomain(user, password, lanDomains[i].dc, lanDomains[i].group))
            return 1;
    return 0;
}

/* ------------------------------------------------------------ requests */

static int lanHexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)tolower((unsigned char)c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decodes %XX escapes of one word into out (a "%" without two hex digits
// stays as it is). -1 for a decoded NUL, CR or LF, and in a name for any
// other control character: such text never names a LAN user.
static int lanDecodeWord(const char *in, size_t len, char *out, int is_name)
{
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)in[i];
        // Both digits must lie inside the word: "%41" becomes "A", while the "%" in "a%4" is kept
        // as it is.
        if (c == '%' && i + 2 < len && lanHexValue(in[i + 1]) >= 0 && lanHexValue(in[i + 2]) >= 0) {
            c = (unsigned char)(lanHexValue(in[i + 1]) * 16 + lanHexValue(in[i + 2]));
            i += 2;
        }
        // Tested after decoding, so "%0A" is caught like a raw newline. A space from "%20" is
        // allowed, in names too.
        if (c == '\0' || c == '\r' || c == '\n' || (is_name && (c < 0x20 || c == 0x7f)))
            return -1;
        // One output byte per step at most, so out needs no more than len + 1 bytes.
        out[o++] = (char)c;
    }
    out[o] = '\0';
    return 0;
}

// Blanks before and between the words are skipped, and anything after the second word is ignored.
// A line with just a name succeeds with an empty password.
int lanpassParseRequest(const char *line, size_t len, char *user, char *password)
{
    user[0] = password[0] = '\0';
    if (len > LP_REQUEST_LEN)
        return -1;
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < len && blank(line[i]))
        i++;
    size_t u = i;
    while (i < len && !blank(line[i]))
        i++;
    size_t ulen = i - u;
    if (ulen == 0)
        return -1;
    while (i < len && blank(line[i]))
        i++;
    size_t p = i;
    while (i < len && !blank(line[i]))
        i++;
    size_t plen = i - p;
    if (lanDecodeWord(line + u, ulen, user, 1) != 0 || lanDecodeWord(line + p, plen, password, 0) != 0) {
        // The password may already be partly decoded when a word is rejected, so the whole buffer
        // is wiped.
        explicit_bzero(password, LP_REQUEST_LEN + 1);
        user[0] = '\0';
        return -1;
    }
    return 0;
}

const char *lanpassAnswer(const char *line, size_t len)
{
    char user[LP_REQUEST_LEN + 1];
    char password[LP_REQUEST_LEN + 1];
    const char *answer = "ERR";
    if (lanpassParseRequest(line, len, user, password) == 0) {
        lanpassCheckLists();
        // The order matters: with broken lists or a refused user, no domain is asked at all.
        if (!lanListsBroken && !IsUserRefused(user) && TryDomains(user, password))
            answer = "OK";
    }
    explicit_bzero(password, sizeof(password));
    return answer;
}

void lanpassServe(FILE *in, int out, int lists_ok)
{
    char line[LP_REQUEST_LEN + 2];
    for (;;) {
        size_t n = 0;
        int c = EOF;
        int too_long = 0;
        while ((c = getc(in)) != EOF && c != '\n') {
            // Stores up to 254 characters, one more than allowed, so that a line of 254 shows up
            // as too long in the test after the loop.
            if (n <= LP_REQUEST_LEN)
                line[n++] = (char)c;
            else
                too_long = 1;  // read on to the newline, keep nothing
        }
        // The input ended with nothing pending. A last line without a newline is still answered,
        // and the loop ends after that.
        if (c == EOF && n == 0 && !too_long)
            break;
        if (n > LP_REQUEST_LEN)
            too_long = 1;
        const char *answer = "ERR";
        if (lists_ok && !too_long)
            answer = lanpassAnswer(line, n);
        explicit_bzero(line, sizeof(line));
        char reply[8];
        int rlen = snprintf(reply, sizeof(reply), "%s\n", answer);
        // Written straight to the descriptor, so that the answer does not wait in a buffer while
        // the proxy waits for it. A failed or short write ends the service.
        if (write(out, reply, rlen) != rlen)
            break;
        if (c == EOF)
            break;
    }
}

// Frees the lists before clearing their paths. The work buffer, the clock in lanpassNow and the
// path of the LAN directory stay as they are.
void lanpassReset(void)
{
    lanDomainCount = 0;
    memset(lanDomains, 0, sizeof(lanDomains));
    lanUserListFree(&lanDenyList);
    lanUserListFree(&lanAllowList);
    lanDenyList.path[0] = lanAllowList.path[0] = '\0';
    lanLastCheck = 0;
    lanListsBroken = 0;
}
