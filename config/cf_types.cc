// Configuration value types for scalars, units and lists, and the shared
// token routines. Every parse routine reads the rest of the keyword's line
// from the configuration tokenizer (strtok on w_space).
#include "config/cf_types.h"

#include "core/MemBuf.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHeader.h"
#include "http/HttpHeaderTools.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

/* ------------------------------------------------------------ units */

struct UnitRow {
    // Matched as a prefix, so the singular form here also accepts the plural: "hours" matches
    // "hour".
    const char *word;
    // Seconds or bytes in one unit. It must not be 0, which unitFactor returns for "not found".
    double factor;
};

// No word here is the beginning of another, so the order of the rows does not decide a match. A
// month counts as 30 days (30 * 86400 = 2592000).
static const UnitRow TimeUnits[] = {
    {"second", 1},
    {"minute", 60},
    {"hour", 3600},
    {"day", 86400},
    {"week", 604800},
    {"fortnight", 1209600},
    {"month", 2592000},
    {"year", 31557790},
    {"decade", 315577900},
};

// Powers of 1024. The prefix match makes "KBytes" select the "KB" row.
static const UnitRow BytesUnits[] = {
    {"bytes", 1},
    {"KB", 1024},
    {"MB", 1048576},
    {"GB", 1073741824},
};

// First row whose word begins the token, letter case ignored.
template <size_t N>
static double unitFactor(const UnitRow (&table)[N], const char *unit)
{
    for (const UnitRow &row : table) {
        // The length compared is that of the table word, not of the token, so "minutes" matches
        // "minute" while the shorter "min" does not.
        if (strncasecmp(unit, row.word, strlen(row.word)) == 0)
            return row.factor;
    }
    return 0;
}

// Returns the seconds in one unit, or 0 after logging an unknown one. The largest factor,
// 315577900 for a decade, fits an int. scaledValue also calls this just for its log message.
int parseTimeUnits(const char *unit)
{
    double f = unitFactor(TimeUnits, unit);
    if (f == 0) {
        debug(3, 1)("parseTimeUnits: unknown time unit '%s'\n", unit);
    }
    return (int)f;
}

// Counterpart of parseTimeUnits for sizes: 0 means unknown, and the largest factor, 1073741824,
// still fits an int.
int parseBytesUnits(const char *unit)
{
    double f = unitFactor(BytesUnits, unit);
    if (f == 0) {
        debug(3, 1)("parseBytesUnits: unknown bytes unit '%s'\n", unit);
    }
    return (int)f;
}

// Next token as a number; missing or not a number is fatal.
static double nextNumber(void)
{
    char *token = strtok(nullptr, w_space);
    if (!token)
        configLineBungled();
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
    // make a good number look bad.
    errno = 0;
    double d = strtod(token, &end);
    // strtod also accepts "inf" and "nan"; the isfinite test refuses them before they reach the
    // unit arithmetic.
    if (end == token || errno == ERANGE || !std::isfinite(d))
        configLineBungled();
    return d;
}

// number * unit / default unit, with the unit taken from the next token.
static double scaledValue(double d, double default_factor, const char *default_unit,
                          double (*lookup)(const char *), int (*report)(const char *))
{
    // The result is expressed in the default unit. "2 hours" with default "second" gives 2 * 3600
    // / 1 = 7200; "1 MB" with default "KB" gives 1 * 1048576 / 1024 = 1024.
    double m = default_factor;
    // Zero is the same in every unit, so none is asked for; a unit word that follows it stays
    // unread in the tokenizer.
    if (d != 0) {
        char *token = strtok(nullptr, w_space);
        if (!token) {
            // A missing unit is tolerated: m keeps the default factor, so the division below
            // returns the number unchanged.
            debug(3, 0)("WARNING: No units on '%s', assuming %f %s\n", config_input_line, d, default_unit);
        } else {
            m = lookup(token);
            if (m == 0) {
                // Called for its log message alone, which names the unknown unit before the fatal
                // error reports the whole line.
                report(token);
                configLineBungled();
            }
        }
    }
    return d * m / default_factor;
}

// unitFactor is a template on the table size; these wrappers give both tables the one plain
// signature that scaledValue takes as its lookup.
static double timeFactor(const char *u) { return unitFactor(TimeUnits, u); }
static double bytesFactor(const char *u) { return unitFactor(BytesUnits, u); }

// Reads "<number> [unit]" and stores it in default_unit, cut to a whole number. The sign is not
// checked, so a negative duration is stored as given.
void parseTimeValue(int *field, const char *default_unit)
{
    // The default unit comes from the calling code, not from the file. An unknown one would become
    // a zero divisor in scaledValue, so it stops here.
    double u = timeFactor(default_unit);
    if (u == 0)
        fatalErrorFormat("parseTimeValue: unknown default time unit '%s'", default_unit);
    double r = scaledValue(nextNumber(), u, default_unit, timeFactor, parseTimeUnits);
    // Fractions are dropped only after scaling: "0.5 minute" in seconds is 30, while "1.5 second"
    // becomes 1.
    r = std::trunc(r);
    // The range must be tested while the value is still a double, because converting one that does
    // not fit an int is undefined. "7 decades" is 2209045300 seconds and is refused; "6 decades"
    // is 1893467400 and fits.
    if (r < (double)INT_MIN || r > (double)INT_MAX)
        configLineBungled();
    *field = (int)r;
}

// Reads a size into *field, counted in default_unit. Unlike parseTimeValue it refuses fractions
// and negative results, and it knows a spelling for "none".
void parseBytesValue(unsigned int *field, const char *default_unit)
{
    double u = bytesFactor(default_unit);
    if (u == 0)
        fatalErrorFormat("parseBytesValue: unknown default bytes unit '%s'", default_unit);
    char *token = strtok(nullptr, w_space);
    if (!token)
        configLineBungled();
    // Tested before the number is parsed, since -1 would otherwise fail the sign check below. Both
    // spellings must match exactly, letter case included, and no unit is read after them.
    if (strcmp(token, "none") == 0 || strcmp(token, "-1") == 0) {
        *field = CONFIG_SIZE_NONE;
        return;
    }
    char *end = nullptr;
    errno = 0;
    // nextNumber cannot be used here: the token has already been taken from the tokenizer for the
    // "none" test, so its checks are repeated on that token.
    double d = strtod(token, &end);
    if (end == token || errno == ERANGE || !std::isfinite(d))
        configLineBungled();
    // The checks that follow apply to the scaled result, so the default unit matters. "1.5 KB" is
    // 1536 in bytes and accepted, but 1.5 in KB and refused; "4 GB" is 4294967296 in bytes and too
    // large, but 4194304 in KB and accepted.
    double r = scaledValue(d, u, default_unit, bytesFactor, parseBytesUnits);
    // A fraction, a negative size or one beyond 32 bits cannot be stored.
    if (!(r >= 0 && r < 4294967296.0) || std::trunc(r) != r)
        configLineBungled();
    *field = (unsigned int)r;
}

/* ------------------------------------------------------------ integers */

// Leading decimal integer of the text: 1 and the value, or 0 when there are
// no digits or the number does not fit an int.
static int leadingInteger(const char *text, long *value)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // ERANGE catches what overflows a long; the INT limits catch what fits a 64-bit long but not
    // an int. On failure *value is left untouched.
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return 0;
    *value = v;
    return 1;
}

// Only the start of the token has to be numeric: "80abc" yields 80. The cast is exact because
// leadingInteger has already checked the int range.
int configNextInteger(void)
{
    char *token = strtok(nullptr, w_space);
    long v = 0;
    if (!token || !leadingInteger(token, &v))
        configLineBungled();
    return (int)v;
}

void parse_integer(int *var)
{
    *var = configNextInteger();
}

void dump_integer(StoreEntry *entry, const char *name, int var)
{
    configDumpPrintf(entry, "%s %d\n", name, var);
}

void free_integer(int *var)
{
    *var = 0;
}

void parse_short_integer(unsigned short *var)
{
    // A negative number is stored as 0, whereas one above 65535 is fatal.
    int i = configNextInteger();
    if (i < 0)
        i = 0;
    // Ports and percentages: a value beyond 16 bits is refused, not wrapped.
    if (i > 65535)
        configLineBungled();
    *var = (unsigned short)i;
}

void dump_short_integer(StoreEntry *entry, const char *name, unsigned short var)
{
    configDumpPrintf(entry, "%s %d\n", name, (int)var);
}

void free_short_integer(unsigned short *var)
{
    *var = 0;
}

void parse_width(unsigned int *var)
{
    // A negative width is fatal rather than clamped as in parse_short_integer; the cast to
    // unsigned would turn it into a huge value.
    int i = configNextInteger();
    if (i < 0)
        configLineBungled();
    *var = (unsigned int)i;
}

void dump_width(StoreEntry *entry, const char *name, unsigned int var)
{
    configDumpPrintf(entry, "%s %d\n", name, (int)var);
}

void free_width(unsigned int *var)
{
    *var = 0;
}

/* ------------------------------------------------------------ on/off */

void parse_onoff(int *var)
{
    // Only "on" and "enable", in any letter case, give 1. Every other word gives 0 without a
    // message, so "yes" is stored as off.
    char *token = strtok(nullptr, w_space);
    if (!token)
        configLineBungled();
    *var = (strcasecmp(token, "on") == 0 || strcasecmp(token, "enable") == 0) ? 1 : 0;
}

void dump_onoff(StoreEntry *entry, const char *name, int var)
{
    configDumpPrintf(entry, "%s %s\n", name, var ? "on" : "off");
}

void free_onoff(int *var)
{
    *var = 0;
}

/* ------------------------------------------------------------ durations and sizes */

void parse_duration(int *var)
{
    // A bare non-zero number is taken as seconds, with the missing-unit warning from scaledValue.
    parseTimeValue(var, "second");
}

void dump_duration(StoreEntry *entry, const char *name, int var)
{
    // The unit is written out so that reading the line back gives the same number without the
    // missing-unit warning; "seconds" matches the "second" row.
    configDumpPrintf(entry, "%s %d seconds\n", name, var);
}

void free_duration(int *var)
{
    *var = 0;
}

void parse_byte_size(unsigned int *var)
{
    parseBytesValue(var, "bytes");
}

void dump_byte_size(StoreEntry *entry, const char *name, unsigned int var)
{
    // The signed cast prints CONFIG_SIZE_NONE as -1, which parseBytesValue reads back as "none".
    configDumpPrintf(entry, "%s %d %s\n", name, (int)var, "bytes");
}

void free_byte_size(unsigned int *var)
{
    *var = 0;
}

void parse_kbyte_size(unsigned int *var)
{
    // The field counts KB, not bytes: "2 MB" is stored as 2048 and dumped as "2048 KB".
    parseBytesValue(var, "KB");
}

void dump_kbyte_size(StoreEntry *entry, const char *name, unsigned int var)
{
    configDumpPrintf(entry, "%s %d %s\n", name, (int)var, "KB");
}

void free_kbyte_size(unsigned int *var)
{
    *var = 0;
}

/* ------------------------------------------------------------ texts */

void parse_string(char **var)
{
    // A repeated keyword replaces the earlier value. The field must therefore be null or own a
    // heap string on entry, and it is nulled at once so that it does not keep a freed pointer if
    // the line turns out to be bad.
    xfree(*var);
    *var = nullptr;
    char *token = strtok(nullptr, w_space);
    if (!token)
        configLineBungled();
    *var = xstrdup(token);
}

void dump_string(StoreEntry *entry, const char *name, const char *var)
{
    // An unset text writes no line at all, since a keyword without a value would be fatal to
    // parse_string.
    if (var)
        configDumpPrintf(entry, "%s %s\n", name, var);
}

void free_string(char **var)
{
    xfree(*var);
    *var = nullptr;
}

int check_null_string(const char *var)
{
    // Only null counts as unset; an empty string counts as set.
    return var == nullptr;
}

void parse_restofline(char **var)
{
    // With an empty separator set strtok returns everything left on the line, inner blanks
    // included.
    char *rest = strtok(nullptr, "");
    xfree(*var);
    *var = nullptr;
    if (!rest)
        configLineBungled();
    // strtok consumed just one separator after the keyword, so further blanks still lead the text.
    // A text of nothing but blanks ends as empty and is fatal.
    rest += strspn(rest, w_space);
    if (*rest == '\0')
        configLineBungled();
    *var = xstrdup(rest);
}

void dump_restofline(StoreEntry *entry, const char *name, const char *var)
{
    // An empty text (err_html_text after the fix-ups) is the unset value;
    // written out it would be a line that cannot be read back.
    if (var && *var)
        dump_string(entry, name, var);
}

void free_restofline(char **var)
{
    free_string(var);
}

/* ------------------------------------------------------------ word lists */

wordlist *wordlistAppend(wordlist **list, const char *key)
{
    // Walks the links rather than the nodes, so the empty list needs no special case: the loop
    // stops at the null link that receives the new node. Each append costs a pass over the list.
    while (*list)
        list = &(*list)->next;
    // The pool is created on first use, so a list can be built before anything else has set the
    // pool up.
    if (!MemPools[MEM_WORDLIST])
        memDataInit(MEM_WORDLIST, sizeof(wordlist));
    wordlist *w = (wordlist *)memAllocByType(MEM_WORDLIST);
    // The node owns a copy, so callers may pass words that point into the tokenizer's line buffer.
    w->key = xstrdup(key);
    w->next = nullptr;
    *list = w;
    return w;
}

void wordlistFree(wordlist **list)
{
    // The head moves on before its node is released, so the list stays valid throughout and ends
    // as null, ready for reuse.
    while (*list) {
        wordlist *w = *list;
        *list = w->next;
        xfree(w->key);
        memFreeByType(w, MEM_WORDLIST);
    }
}

void wordlistAppendAll(wordlist **list, const wordlist *from)
{
    // Copies the keys and leaves the source as it was. The source must not be the target list
    // itself: each append would lengthen it ahead of the loop, which would then not end.
    for (; from; from = from->next)
        wordlistAppend(list, from->key);
}

wordlist *wordlistCopy(const wordlist *from)
{
    wordlist *head = nullptr;
    wordlistAppendAll(&head, from);
    return head;
}

void wordlistMoveTail(wordlist **to, wordlist **from)
{
    // Hands over the nodes themselves without copying. The source is emptied afterwards so that
    // each node keeps a single owner.
    while (*to)
        to = &(*to)->next;
    *to = *from;
    *from = nullptr;
}

void wordlistPrint(MemBuf *mb, const wordlist *w)
{
    for (; w; w = w->next)
        memBufPrintf(mb, "%s\n", w->key);
}

int intlistContains(const intlist *list, int i)
{
    for (; list; list = list->next) {
        if (list->i == i)
            return 1;
    }
    return 0;
}

void intlistFree(intlist **list)
{
    while (*list) {
        intlist *n = *list;
        *list = n->next;
        // Nodes go back to the MEM_INTLIST pool, so they must have been allocated from it.
        memFreeByType(n, MEM_INTLIST);
    }
}

void parse_wordlist(wordlist **list)
{
    // The whole rest of the line goes to nextQuotedWord, which keeps its place in its own cursor
    // instead of in strtok. A line without words is not an error here, and the words of repeated
    // lines accumulate.
    char *rest = strtok(nullptr, "");
    if (!rest)
        return;
    char *cursor = nullptr;
    for (char *word = nextQuotedWord(rest, &cursor); word; word = nextQuotedWord(nullptr, &cursor))
        wordlistAppend(list, word);
}

void dump_wordlist(StoreEntry *entry, const char *name, const wordlist *list)
{
    // Writes one line per word and relies on parse_wordlist adding to the list instead of
    // replacing it.
    for (; list; list = list->next)
        configDumpPrintf(entry, "%s %s\n", name, list->key);
}

void free_wordlist(wordlist **list)
{
    wordlistFree(list);
}

int check_null_wordlist(const wordlist *list)
{
    return list == nullptr;
}

/* ------------------------------------------------------------ addresses */

// Dotted quad, else the first IPv4 address of a host name.
static int configResolveHost(const char *host, struct in_addr *addr)
{
    // A literal address is settled here without asking the resolver; a name goes on to
    // getaddrinfo, which may block until it has an answer.
    if (dottedQuadAddr(host, addr))
        return 1;
    if (*host == '\0')
        return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return 0;
    *addr = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
    // The address has been copied out by now; the result list must not be used after this.
    freeaddrinfo(res);
    return 1;
}

void parse_ip_address(struct in_addr *addr)
{
    char *token = strtok(nullptr, w_space);
    if (!token || !configResolveHost(token, addr))
        configLineBungled();
}

void dump_ip_address(StoreEntry *entry, const char *name, struct in_addr addr)
{
    configDumpPrintf(entry, "%s %s\n", name, inet_ntoa(addr));
}

void free_ip_address(struct in_addr *addr)
{
    addr->s_addr = 0;
}

void parse_port_list(HttpPortAddress **head)
{
    char *token;
    while ((token = strtok(nullptr, w_space))) {
        struct in_addr addr;
        addr.s_addr = htonl(INADDR_ANY);
        const char *port_text = token;
        char *colon = strchr(token, ':');
        // The token is split in place. The error report is unaffected, because config_input_line
        // holds the line as the tokenizer never touched it.
        if (colon) {
            *colon = '\0';
            port_text = colon + 1;
            if (!configResolveHost(token, &addr))
                configLineBungled();
        }
        long port = 0;
        // Only 1..65535 is a port; larger numbers are refused, not wrapped.
        if (!leadingInteger(port_text, &port) || port < 1 || port > 65535)
            configLineBungled();
        // The zeroed memory also supplies the null next link that ends the list.
        HttpPortAddress *s = (HttpPortAddress *)xcalloc(1, sizeof(HttpPortAddress));
        s->s.sin_port = htons((unsigned short)port);
        s->s.sin_addr = addr;
        // Appending at the tail keeps file order, also across repeated lines.
        HttpPortAddress **tail = head;
        while (*tail)
            tail = &(*tail)->next;
        *tail = s;
    }
}

void dump_port_list(StoreEntry *entry, const char *name, const HttpPortAddress *head)
{
    for (; head; head = head->next)
        configDumpPrintf(entry, "%s %s:%d\n", name, inet_ntoa(head->s.sin_addr), (int)ntohs(head->s.sin_port));
}

void free_port_list(HttpPortAddress **head)
{
    while (*head) {
        HttpPortAddress *s = *head;
        *head = s->next;
        xfree(s);
    }
}

int check_null_port_list(const HttpPortAddress *head)
{
    return head == nullptr;
}

/* ------------------------------------------------------------ URI white space */

void parse_whitespace_action(int *var)
{
    // Unlike parse_onoff, an unknown word is fatal here instead of falling back to a value.
    char *token = strtok(nullptr, w_space);
    if (!token)
        configLineBungled();
    if (strcasecmp(token, "strip") == 0)
        *var = URI_WHITESPACE_STRIP;
    else if (strcasecmp(token, "deny") == 0)
        *var = URI_WHITESPACE_DENY;
    else if (strcasecmp(token, "allow") == 0)
        *var = URI_WHITESPACE_ALLOW;
    else if (strcasecmp(token, "encode") == 0)
        *var = URI_WHITESPACE_ENCODE;
    else if (strcasecmp(token, "chop") == 0)
        *var = URI_WHITESPACE_CHOP;
    else
        configLineBungled();
}

void dump_whitespace_action(StoreEntry *entry, const char *name, int var)
{
    const char *s;
    switch (var) {
    case URI_WHITESPACE_ALLOW:
        s = "allow";
        break;
    case URI_WHITESPACE_ENCODE:
        s = "encode";
        break;
    case URI_WHITESPACE_CHOP:
        s = "chop";
        break;
    case URI_WHITESPACE_DENY:
        s = "deny";
        break;
    // Covers URI_WHITESPACE_STRIP, which is also the 0 that free_whitespace_action leaves, and any
    // value outside the enum.
    default:
        s = "strip";
        break;
    }
    configDumpPrintf(entry, "%s %s\n", name, s);
}

void free_whitespace_action(int *var)
{
    *var = 0;
}

/* ------------------------------------------------------------ replacement policy */

void parse_replacement_policy(RemovalPolicyConfig **settings)
{
    free_replacement_policy(settings);
    // The zeroed record matters: parse_string frees the old type and wordlistAppend follows args,
    // so both must start as null.
    RemovalPolicyConfig *r = (RemovalPolicyConfig *)xcalloc(1, sizeof(RemovalPolicyConfig));
    *settings = r;
    // The order is fixed: the first token becomes the type, then parse_wordlist takes everything
    // left. "heap LFUDA" gives type "heap" and the single argument "LFUDA".
    parse_string(&r->type);
    parse_wordlist(&r->args);
}

void dump_replacement_policy(StoreEntry *entry, const char *name, const RemovalPolicyConfig *settings)
{
    if (!settings)
        return;
    // The line is built from several prints; the newline comes only after the last argument.
    configDumpPrintf(entry, "%s %s", name, settings->type ? settings->type : "");
    for (const wordlist *w = settings->args; w; w = w->next)
        configDumpPrintf(entry, " %s", w->key);
    configDumpPrintf(entry, "\n");
}

void free_replacement_policy(RemovalPolicyConfig **settings)
{
    RemovalPolicyConfig *r = *settings;
    if (!r)
        return;
    xfree(r->type);
    wordlistFree(&r->args);
    xfree(r);
    *settings = nullptr;
}

/* ------------------------------------------------------------ include files */

static FILE *strtok_file = nullptr;

// One item of an include-file line: leading separators skipped, cut before
// a word that begins with "#". Null when the line holds no item.
static char *strtokFileItem(char *line)
{
    // end trails behind p and marks the end of the last word accepted, so trailing separators and
    // the comment are cut together. "  foo bar # note" yields "foo bar": one line gives one item,
    // inner blanks kept. A "#" inside a word, as in "a#b", does not start a comment.
    char *p = line + strspn(line, w_space);
    char *start = p;
    char *end = p;
    while (*p) {
        if (*p == '#')
            break;
        p += strcspn(p, w_space);
        end = p;
        p += strspn(p, w_space);
    }
    *end = '\0';
    if (*start == '\0' || *start == '#')
        return nullptr;
    return start;
}

char *strtokFile(void)
{
    // The result points into this buffer or into the tokenizer's line, so callers must copy it
    // before the next call. The open file is remembered between calls; keep calling until null, or
    // the next list would begin with the rest of this file.
    static char buf[256];
    for (;;) {
        if (!strtok_file) {
            char *t = strtok(nullptr, w_space);
            // A token beginning with "#" ends the list, as the end of the line does.
            if (!t || *t == '#')
                return nullptr;
            if (*t != '"' && *t != '\'')
                return t;
            char *fn = t + 1;
            // Cuts the closing quote. The token was already split at separators, so a file name
            // cannot contain blanks.
            fn[strcspn(fn, "\"'")] = '\0';
            // The "e" flag closes the descriptor on exec, so helper programs do not inherit it.
            strtok_file = fopen(fn, "re");
            if (!strtok_file) {
                debug(28, 0)("strtokFile: %s not found\n", fn);
                // A file that cannot be opened is logged, not fatal: the caller sees the end of
                // the list, without the values that follow on the line.
                return nullptr;
            }
        }
        // Blank and comment lines give no item and are skipped. An item is returned as it stands,
        // so a quoted name inside the file is not followed.
        while (fgets(buf, sizeof(buf), strtok_file)) {
            char *item = strtokFileItem(buf);
            if (item)
                return item;
        }
        // At the end of the file the loop returns to the configuration line, so values written
        // after the include name are still delivered.
        fclose(strtok_file);
        strtok_file = nullptr;
    }
}

/* ------------------------------------------------------------ secrets */

const char *configMaskSecret(const char *text)
{
    static char out[BUFSIZ];
    if (!text)
        return "";
    size_t n = 0;
    auto put = [&](const char *s, size_t len) {
        // Text that does not fit is cut short. n stays at most sizeof(out) - 1, which keeps room
        // for the terminator and keeps this subtraction from wrapping.
        if (n + len >= sizeof(out))
            len = sizeof(out) - 1 - n;
        memcpy(out + n, s, len);
        n += len;
    };
    const char *p = text;
    int word = 0;
    int is_mgr_passwd = 0;
    int is_hdr_replace = 0;
    while (*p) {
        // Separators are copied as they are, so the masked line keeps its spacing.
        size_t blanks = strspn(p, w_space);
        put(p, blanks);
        p += blanks;
        if (!*p)
            break;
        size_t len = strcspn(p, w_space);
        ++word;
        // The length test demands the whole word, so a longer keyword with the same beginning does
        // not match.
        if (word == 1 && len == 15 && strncmp(p, "cachemgr_passwd", 15) == 0)
            is_mgr_passwd = 1;
        if (word == 1 && len == 14 && strncmp(p, "header_replace", 14) == 0)
            is_hdr_replace = 1;
        if (is_hdr_replace && word == 2 && httpHeaderIsSecretField(httpHeaderIdOfName(p, (int)len))) {
            // a credential put into requests: shown as the header dumps show it
            const int id = httpHeaderIdOfName(p, (int)len);
            // The header name stays readable; only its value goes through the mask.
            put(p, len);
            p += len;
            p += strspn(p, w_space);
            char masked[256];
            const char *shown = httpHeaderMaskedValue(id, p, masked, sizeof(masked));
            // With nothing to show, the separating blank is left out too.
            if (*shown) {
                put(" ", 1);
                put(shown, strlen(shown));
            }
            // The value runs to the end of the line, blanks included, so no later word may be
            // copied by the loop.
            break;
        }
        // Just the second word is the password; "none" and "disable" are settings and stay
        // visible. "cachemgr_passwd abc info" becomes "cachemgr_passwd *** info".
        if (is_mgr_passwd && word == 2 && !(len == 4 && strncmp(p, "none", 4) == 0) &&
            !(len == 7 && strncmp(p, "disable", 7) == 0)) {
            put("***", 3);
        } else if (len > 6 && strncasecmp(p, "login=", 6) == 0 && memchr(p + 6, ':', len - 6)) {
            // login=user:password keeps the user.
            const char *colon = (const char *)memchr(p + 6, ':', len - 6);
            // Copies up to and including the colon, so "login=bob:pw" becomes "login=bob:***".
            // This applies to any word of the line, whatever its keyword.
            put(p, (size_t)(colon - p) + 1);
            put("***", 3);
        } else {
            put(p, len);
        }
        // Skips the original word, whether it was copied or masked.
        p += len;
    }
    out[n] = '\0';
    return out;
}
