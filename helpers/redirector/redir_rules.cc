/*
 * Turns the rules file and the black lists into sorted tables and matches URLs against them. Each
 * line becomes an entry whose pattern lies in one growing buffer and whose redirect URL is shared
 * between entries. Suffix rules are stored reversed, so prefix, suffix and exception rules all go
 * through the same binary search, while substring rules are scanned one by one. That search is
 * right only after sorting and the removal of covered rules, so SortRuleSet has to follow every
 * load. rd and rbblack share the buffers, therefore a load always empties both, and nothing here
 * takes a lock.
 */
#include "helpers/redirector/redir_rules.h"
#include "helpers/redirector/redir_lib.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define REDIR_LINE_LEN 4096
#define REDIR_TABLE_START 512
// The substring table is scanned entry by entry for a URL, so its size is bounded; one rule more
// ends the program.
#define REDIR_MAX_ANY 5119
#define REDIR_URL_BUFF 5120
#define REDIR_MAX_URLS 1024
#define REDIR_GROW_BEGIN 204800
#define REDIR_GROW_OTHER 102400

static void redirSetEmpty(RedirRuleSet *set);
static int redirIsComment(const char *line);
static void redirChomp(char *line);
static void redirReadHeaderKey(const char *line, const char *key, char *text, int *number, int *found);
static void redirSplitWaitUrls(RedirConfig *cfg, const char *value, int show);
static const char *redirInternUrl(const char *url);
static uint32_t redirStorePattern(const char *pattern, int kind);
static int redirGroupOf(const char *name, size_t len);
static void redirAddRule(RedirRuleSet *set, int table, const char *pattern, const char *url, int line,
                         int file);
static void redirReadRuleLine(RedirRuleSet *set, const RedirConfig *cfg, char *line, int lineno, int file);
static void redirReadRules(RedirRuleSet *set, const RedirConfig *cfg, FILE *fp, int lineno, int file);
static void redirFileIndex(int index, const char *path);
static void LoadBlackLists(RedirConfig *cfg, const char *merge_path);
static int redirIsAddress(const char *pattern);
static int redirCompare(const RedirRuleEntry &a, const RedirRuleEntry &b);

// Rules of the rules file itself; rbblack holds those of the black, update and merge lists
// together, told apart by the file index of the entry.
RedirRuleSet rd;
RedirRuleSet rbblack;
RedirConfig redirConfig;

// Entries keep offsets into this buffer and not pointers, because growing it may move it.
static char *pattern_buf = nullptr;
static size_t pattern_used = 0;
static size_t pattern_size = 0;
// Fixed in size, so that the pointers kept in the entries stay good until the next load starts
// filling it again.
static char url_buf[REDIR_URL_BUFF];
static size_t url_used = 0;
static const char *url_list[REDIR_MAX_URLS];
static int url_count = 0;
// Kept over reloads, so a group's index never changes while the program runs.
static char group_names[REDIR_MAX_GROUPS][REDIR_GROUP_NAME_LEN + 1];
static int group_count = 0;
// Carried from line to line and from file to file: rules ahead of a list's first group line take
// the group that was read last.
static int current_group = 0;
static char *file_names[REDIR_MAX_FILES];
static int file_count = 0;

// ReadRulesFile uses these by position, so the order matters. Keys are searched anywhere in a
// line, so none may be contained in another; the underscore keeps "BlackList" out of
// "UpdateBlack_List".
static const char *const header_keys[] = {
    "BaseRedirUrl",     "DefaultRedir",      "BlackList", "UpdateBlack_List", "MaxHitsPerHourBlack_List",
    "Wait_minBlack_List", "WaitUrlBlack_List", "UsersInfo", "maxloglength",
};

// The wait page pointers lead into this object's own WaitUrlText; a plain copy of the object would
// still point into the source.
RedirConfig::RedirConfig()
{
    MaxHitsPerHourBlack_List = 10;
    Wait_minBlack_List = 10;
    UpdateBlack_List[0] = '\0';
    maxloglength = 20480 * 1024;
    nWaitUrls = 0;
    redirSplitWaitUrls(this, "images/dot.gif", 0);
    resetForLoad();
}

void RedirConfig::resetForLoad(void)
{
    snprintf(BaseRedirUrl, sizeof(BaseRedirUrl), "%s", "http://127.0.0.1");
    snprintf(DefaultRedir, sizeof(DefaultRedir), "%s", "images/dot.gif");
    snprintf(BlackList, sizeof(BlackList), "%s", "KOTR/domains");
    snprintf(UsersInfo, sizeof(UsersInfo), "%s", "KOTR/Users.conf");
}

// The pointer is good only until another pattern is stored or the rules are loaded again.
const char *redirPattern(const RedirRuleEntry *entry)
{
    return pattern_buf + entry->pattern;
}

const char *redirGroupName(int group)
{
    return group >= 0 && group < group_count ? group_names[group] : "";
}

int redirGroupCount(void)
{
    return group_count;
}

const char *redirFileName(int file)
{
    // An index that was passed over has a null name, for example the update list's when only a
    // merge file is given; it reads as an empty string.
    return file >= 0 && file < file_count && file_names[file] ? file_names[file] : "";
}

// ---- loading ----

static void redirSetEmpty(RedirRuleSet *set)
{
    // The entries stay allocated and are overwritten, so a reload needs new memory only where a
    // table outgrows its earlier size.
    for (RedirRuleTable &t : set->table) {
        if (!t.entries) {
            t.capacity = REDIR_TABLE_START;
            t.entries = (RedirRuleEntry *)sgCalloc((size_t)t.capacity, sizeof(RedirRuleEntry));
        }
        t.count = 0;
    }
}

// The tables are zeroed as well as freed, which makes the next redirSetEmpty allocate again. Group
// names are left alone.
void redirRulesFree(void)
{
    for (RedirRuleSet *set : {&rd, &rbblack})
        for (RedirRuleTable &t : set->table) {
            sgFree(t.entries);
            t = RedirRuleTable{};
        }
    sgFree(pattern_buf);
    pattern_buf = nullptr;
    pattern_used = pattern_size = 0;
    url_used = 0;
    url_count = 0;
    for (int i = 0; i < file_count; i++)
        sgFree(file_names[i]);
    file_count = 0;
}

// The first character above the blank is "#" or ";".
static int redirIsComment(const char *line)
{
    while (*line && (unsigned char)*line <= ' ')
        line++;
    return *line == '#' || *line == ';';
}

static void redirChomp(char *line)
{
    line[strcspn(line, "\r\n")] = '\0';
}

static void redirReadHeaderKey(const char *line, const char *key, char *text, int *number, int *found)
{
    const char *at = strstr(line, key);
    if (!at)
        return;
    (*found)++;
    const char *eq = strchr(at + strlen(key), '=');
    if (!eq)
        return;
    const char *v = eq + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    if (number) {
        *number = atoi(v);
        return;
    }
    size_t n = 0;
    while (v[n] && (unsigned char)v[n] > ' ' && n < REDIR_PATH_LEN - 1)
        n++;
    memcpy(text, v, n);
    text[n] = '\0';
}

// Splits a private copy of the value in place: the separators become zero bytes and the list
// points at the words. value must not lie in WaitUrlText itself.
static void redirSplitWaitUrls(RedirConfig *cfg, const char *value, int show)
{
    while (*value && (unsigned char)*value <= ' ')
        value++;
    snprintf(cfg->WaitUrlText, sizeof(cfg->WaitUrlText), "%s", value);
    cfg->nWaitUrls = 0;
    char *p = cfg->WaitUrlText;
    while (*p && cfg->nWaitUrls < REDIR_WAIT_WORDS) {
        while (*p && (unsigned char)*p < 33)
            *p++ = '\0';
        if (!*p)
            break;
        cfg->WaitUrlBlack_List[cfg->nWaitUrls++] = p;
        while (*p && (unsigned char)*p >= 33)
            p++;
    }
    // Reached with text left only after the last allowed word; the zero ends that word, which no
    // further round of the loop would do.
    if (*p)
        *p = '\0';
    for (int i = 0; show && i < cfg->nWaitUrls; i++)
        redirConsole(">%s<\n", cfg->WaitUrlBlack_List[i]);
}

// Equal texts share one copy, so thousands of rules with the default URL take its space once.
// Running out of room for text or entries ends the program.
static const char *redirInternUrl(const char *url)
{
    for (int i = 0; i < url_count; i++)
        if (strcmp(url_list[i], url) == 0)
            return url_list[i];
    const size_t n = strlen(url) + 1;
    if (url_used + n > REDIR_URL_BUFF - 1) {
        redirConsole("increase MAX_REDIR_URL_BUFF\n");
        sgLogError("increase MAX_REDIR_URL_BUFF");
        exit(1);
    }
    if (url_count >= REDIR_MAX_URLS) {
        redirConsole("increase MAX_REDIR_URLS\n");
        sgLogError("increase MAX_REDIR_URLS");
        exit(1);
    }
    char *copy = url_buf + url_used;
    memcpy(copy, url, n);
    url_used += n;
    url_list[url_count++] = copy;
    return copy;
}

static uint32_t redirStorePattern(const char *pattern, int kind)
{
    const size_t n = strlen(pattern) + 1;
    if (pattern_used + n > pattern_size) {
        size_t grow = kind == REDIR_BEGIN ? REDIR_GROW_BEGIN : REDIR_GROW_OTHER;
        // A pattern longer than the usual step still has to fit after a single growth.
        if (grow < n)
            grow = n;
        pattern_size += grow;
        pattern_buf = (char *)sgRealloc(pattern_buf, pattern_size);
    }
    memcpy(pattern_buf + pattern_used, pattern, n);
    const uint32_t at = (uint32_t)pattern_used;
    pattern_used += n;
    return at;
}

// Names are cut before they are compared, so two that agree in their first 40 characters are one
// group.
static int redirGroupOf(const char *name, size_t len)
{
    if (len > REDIR_GROUP_NAME_LEN)
        len = REDIR_GROUP_NAME_LEN;
    for (int i = 0; i < group_count; i++)
        if (strlen(group_names[i]) == len && strncmp(group_names[i], name, len) == 0)
            return i;
    if (group_count >= REDIR_MAX_GROUPS) {
        // no room for another name: its rules stay in the group before it
        sgLogError("more than %d groups: [%.*s] ignored", REDIR_MAX_GROUPS, (int)len, name);
        return current_group;
    }
    memcpy(group_names[group_count], name, len);
    group_names[group_count][len] = '\0';
    return group_count++;
}

static void redirAddRule(RedirRuleSet *set, int table, const char *pattern, const char *url, int line,
                         int file)
{
    RedirRuleTable *t = &set->table[table];
    if (table == REDIR_ANY && t->count >= REDIR_MAX_ANY) {
        redirConsole("increase MAX_REDIR_TABLE (for \"any\")\n");
        sgLogError("increase MAX_REDIR_TABLE (for \"any\")");
        exit(1);
    }
    // Grows by a quarter and keeps one entry spare: with a capacity of 512, the rule added at
    // count 511 first raises it to 640.
    if (t->count + 1 >= t->capacity) {
        const int more = t->capacity / 4 > 0 ? t->capacity / 4 : REDIR_TABLE_START;
        t->entries = (RedirRuleEntry *)sgRealloc(t->entries, (size_t)(t->capacity + more) * sizeof(RedirRuleEntry));
        t->capacity += more;
    }
    // Taken after the growth, since sgRealloc may have moved the entries.
    RedirRuleEntry *e = &t->entries[t->count++];
    e->pattern = redirStorePattern(pattern, table);
    e->url = redirInternUrl(url);
    e->line = line;
    e->kind = table == REDIR_ABORT ? 0 : table;
    e->file = (uint16_t)file;
    e->group = (uint16_t)current_group;
}

// Sorts one line into a table and cuts the pattern to its stored form, changing the line buffer.
// rewriteTableOf makes the same choices and must change along with this.
static void redirReadRuleLine(RedirRuleSet *set, const RedirConfig *cfg, char *line, int lineno, int file)
{
    redirChomp(line);
    if (redirIsComment(line))
        return;
    // A bracket that is never closed falls through and is read as a rule.
    if (line[0] == '[') {
        const char *close = strchr(line, ']');
        if (close) {
            current_group = redirGroupOf(line + 1, (size_t)(close - line - 1));
            return;
        }
    }
    char *p = line;
    char *words[2] = {nullptr, nullptr};
    for (char *&w : words) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            break;
        w = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        if (*p)
            *p++ = '\0';
    }
    char *pattern = words[0];
    if (!pattern)
        return;
    const char *url = words[1] ? words[1] : cfg->DefaultRedir;
    int table;
    const size_t len = strlen(pattern);
    // The first character decides before the last one: "*ad$" is a substring rule for the text
    // "ad$", not a suffix rule. A bare "*" stores an empty pattern, which is found in every URL.
    if (pattern[0] == '*') {
        table = REDIR_ANY;
        pattern++;
    } else if (pattern[0] == '!') {
        table = REDIR_ABORT;
        pattern++;
        if (strncmp(pattern, "http://", 7) == 0)
            pattern += 7;
        if (strncmp(pattern, "www.", 4) == 0)
            pattern += 4;
    } else if (pattern[len - 1] == '$') {
        // Reversing makes a suffix a prefix: "/ad.gif$" is stored as "fig.da/", which begins the
        // reversed form of any URL that ends in "/ad.gif".
        table = REDIR_END;
        pattern[len - 1] = '\0';
        std::reverse(pattern, pattern + len - 1);
    } else {
        table = REDIR_BEGIN;
        pattern = NormalizeUrl(pattern);
    }
    redirAddRule(set, table, pattern, url, lineno, file);
}

static void redirReadRules(RedirRuleSet *set, const RedirConfig *cfg, FILE *fp, int lineno, int file)
{
    char line[REDIR_LINE_LEN];
    while (fgets(line, sizeof(line), fp)) {
        lineno++;
        redirReadRuleLine(set, cfg, line, lineno, file);
    }
}

static void redirFileIndex(int index, const char *path)
{
    // Fills skipped indexes with null first, so the sgFree below and redirFileName never see an
    // unset pointer.
    for (; file_count <= index; file_count++)
        file_names[file_count] = nullptr;
    sgFree(file_names[index]);
    file_names[index] = sgStrdup(path);
}

static void LoadBlackLists(RedirConfig *cfg, const char *merge_path)
{
    // The position here plus REDIR_FILE_BLACK is the file index of the list, so the order must
    // follow the enum: 1 black, 2 update, 3 merge.
    const char *files[3] = {cfg->BlackList, cfg->UpdateBlack_List[0] ? cfg->UpdateBlack_List : nullptr,
                            merge_path};
    // This first pass only counts rule lines for the console; the second pass below fills the
    // table.
    int rules = 0;
    for (const char *f : files) {
        if (!f)
            continue;
        FILE *fp = fopen(f, "r");
        if (!fp)
            break;
        redirConsole("Load %s\n", f);
        char line[REDIR_LINE_LEN];
        while (fgets(line, sizeof(line), fp)) {
            redirChomp(line);
            if (line[0] && !redirIsComment(line) && line[0] != '[')
                rules++;
        }
        fclose(fp);
    }
    redirConsole("%i \n", rules);
    redirSetEmpty(&rbblack);
    for (int i = 0; i < 3; i++) {
        const char *f = files[i];
        if (!f)
            continue;
        FILE *fp = fopen(f, "r");
        if (!fp) {
            // The update list may be absent without a message. Whichever file can't be opened,
            // loading stops there: the rules read so far stay and later lists are not read.
            if (i == 0 || i == 2) {
                redirConsole("Can't open file %s\n", f);
                sgLogError("Can't open file %s", f);
            }
            return;
        }
        if (i > 0)
            redirConsole("read %s   \r", f);
        redirFileIndex(REDIR_FILE_BLACK + i, f);
        redirReadRules(&rbblack, cfg, fp, 0, REDIR_FILE_BLACK + i);
        fclose(fp);
    }
}

// The order matters: the header gives the default URL that rules without one need and names the
// black lists, and sorting waits until all patterns are stored.
void ReadRulesFile(RedirConfig *cfg, const char *path, const char *merge_path)
{
    cfg->resetForLoad();
    FILE *fp = fopen(path, "r");
    if (!fp) {
        sgLogError("Can't read conf file %s", path);
        exit(1);
    }
    redirConsole("read %s\r", path);
    // every load starts from empty tables and buffers; group names stay
    redirSetEmpty(&rd);
    // Both sets are emptied along with the buffers, even when no black list follows; old entries
    // would point into text that is being overwritten.
    redirSetEmpty(&rbblack);
    pattern_used = 0;
    url_used = 0;
    url_count = 0;
    for (int i = 0; i < file_count; i++)
        sgFree(file_names[i]);
    file_count = 0;
    redirFileIndex(REDIR_FILE_RULES, path);

    char line[REDIR_LINE_LEN];
    int lineno = 0, found = 0, in_header = 1;
    // lineno runs on from the header into the rules, so an entry carries its true line in the
    // file, which RewriteRulesFile relies on.
    while (in_header && fgets(line, sizeof(line), fp)) {
        lineno++;
        redirChomp(line);
        if (redirIsComment(line))
            continue;
        redirReadHeaderKey(line, header_keys[0], cfg->BaseRedirUrl, nullptr, &found);
        redirReadHeaderKey(line, header_keys[1], cfg->DefaultRedir, nullptr, &found);
        redirReadHeaderKey(line, header_keys[2], cfg->BlackList, nullptr, &found);
        redirReadHeaderKey(line, header_keys[3], cfg->UpdateBlack_List, nullptr, &found);
        redirReadHeaderKey(line, header_keys[4], nullptr, &cfg->MaxHitsPerHourBlack_List, &found);
        redirReadHeaderKey(line, header_keys[5], nullptr, &cfg->Wait_minBlack_List, &found);
        if (const char *at = strstr(line, header_keys[6])) {
            found++;
            if (const char *eq = strchr(at + strlen(header_keys[6]), '='))
                redirSplitWaitUrls(cfg, eq + 1, 1);
        }
        redirReadHeaderKey(line, header_keys[7], cfg->UsersInfo, nullptr, &found);
        // Stays -1 when the line lacks the key, so other header lines don't touch the limit. The
        // file gives kilobytes: 20480 becomes 20971520 bytes.
        int kb = -1;
        redirReadHeaderKey(line, header_keys[8], nullptr, &kb, &found);
        if (kb >= 0)
            cfg->maxloglength = kb * 1024;
        if (strstr(line, "RedirRules")) {
            found += 2;
            in_header = 0;
        }
    }
    if (found == 0 || found == 1) {
        sgLogError("Not found section %s in conf file %s", found == 0 ? "BaseRedirUrl" : "RedirRules", path);
        fclose(fp);
        exit(1);
    }
    redirReadRules(&rd, cfg, fp, lineno, REDIR_FILE_RULES);
    fclose(fp);
    if (cfg->BlackList[0])
        LoadBlackLists(cfg, merge_path);
    SortRuleSet(&rd);
    if (cfg->BlackList[0])
        SortRuleSet(&rbblack);
    sgLogError("ReDir_SortIndex L_UrlBuff=%i,NredirUrls=%i,L_RedirUrl=%i", (int)pattern_used, url_count,
               (int)url_used);
    sgLogError("rd Nredir=%i,Nredir_abort=%i,Nredir_any=%i, Nredir_end=%i", rd.table[REDIR_BEGIN].count,
               rd.table[REDIR_ABORT].count, rd.table[REDIR_ANY].count, rd.table[REDIR_END].count);
    sgLogError("rbblack Nredir=%i, Nredir_abort=%i, Nredir_any=%i, Nredir_end=%i ",
               rbblack.table[REDIR_BEGIN].count, rbblack.table[REDIR_ABORT].count, rbblack.table[REDIR_ANY].count,
               rbblack.table[REDIR_END].count);
}

// ---- sorting and cleaning ----

static int redirCompare(const RedirRuleEntry &a, const RedirRuleEntry &b)
{
    // strcmp orders by unsigned bytes
    return strcmp(pattern_buf + a.pattern, pattern_buf + b.pattern);
}

static int redirIsAddress(const char *pattern)
{
    return strspn(pattern, "0123456789.") == strlen(pattern);
}

// The sort is stable, so equal patterns stay in load order. The substring table is sorted too but
// not cleaned: a pattern that begins another is no candidate for the binary search there.
void SortRuleSet(RedirRuleSet *set)
{
    redirConsole("sorting...\r");
    for (RedirRuleTable &t : set->table)
        std::stable_sort(t.entries, t.entries + t.count,
                         [](const RedirRuleEntry &a, const RedirRuleEntry &b) { return redirCompare(a, b) < 0; });
    const int before_b = set->table[REDIR_BEGIN].count;
    const int before_e = set->table[REDIR_END].count;
    const int before_a = set->table[REDIR_ABORT].count;
    redirConsole("Delete dups: ");
    DeleteDupRules(&set->table[REDIR_BEGIN]);
    DeleteDupRules(&set->table[REDIR_END]);
    DeleteDupRules(&set->table[REDIR_ABORT]);
    redirConsole("Bn=%i->%i, En%i->%i, An%i->%i\n", before_b, set->table[REDIR_BEGIN].count, before_e,
                 set->table[REDIR_END].count, before_a, set->table[REDIR_ABORT].count);
}

void DeleteDupRules(RedirRuleTable *table)
{
    int kept = 0;
    for (int i = 0; i < table->count; i++) {
        const RedirRuleEntry &e = table->entries[i];
        if (kept > 0) {
            RedirRuleEntry &last = table->entries[kept - 1];
            const char *lp = pattern_buf + last.pattern;
            const char *ep = pattern_buf + e.pattern;
            if (strcmp(lp, ep) == 0) {
                // one of equal patterns: the lower file index, else the earlier line
                if (e.file < last.file)
                    last = e;
                continue;
            }
            const size_t ll = strlen(lp);
            // the shorter rule already covers every pattern it begins; an
            // address never covers a longer address
            if (!redirIsAddress(lp) && ll < strlen(ep) && strncmp(ep, lp, ll) == 0)
                continue;
        }
        table->entries[kept++] = e;
    }
    table->count = kept;
}

// ---- matching ----

char *NormalizeUrl(char *text)
{
    char *p = text;
    if (strncmp(p, "http://", 7) == 0)
        p += 7;
    if (strncmp(p, "www.", 4) == 0)
        return p + 4;
    // The comparisons stop at the first mismatch, so a text that ends after "www" is not read past
    // its end.
    if (strncmp(p, "www", 3) == 0 && p[3] >= '1' && p[3] <= '9' && p[4] == '.')
        return p + 5;
    // "ad3." and "ad12." are "ad.": banner hosts that only differ by number
    if (p[0] == 'a' && p[1] == 'd') {
        // The letters are written over the bytes before the dot and the start moves up:
        // "ad3.x.com" becomes "aad.x.com" and is returned from its second byte, as "ad.x.com".
        if (isdigit((unsigned char)p[2]) && p[3] == '.') {
            p[1] = 'a';
            p[2] = 'd';
            return p + 1;
        }
        if (p[2] >= '1' && p[2] <= '9' && isdigit((unsigned char)p[3]) && p[4] == '.') {
            p[2] = 'a';
            p[3] = 'd';
            return p + 2;
        }
    }
    return p;
}

int FindBeginRule(const RedirRuleTable *table, const char *key, int host_retry)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        // With "a.com", "b.com", "c.com" and the key "b.com/x", the search compares entry 1
        // (smaller), then entry 2 (greater), and ends with last at 2. The predecessor is entry 1,
        // and "b.com" begins the key.
        int lo = 0, hi = table->count - 1, last = -1, last_cmp = 0;
        while (lo <= hi) {
            const int mid = (lo + hi) / 2;
            const int c = strcmp(pattern_buf + table->entries[mid].pattern, key);
            if (c == 0)
                return mid;
            last = mid;
            last_cmp = c;
            if (c < 0)
                lo = mid + 1;
            else
                hi = mid - 1;
        }
        // only the key's immediate predecessor can be a prefix of it
        const int pred = last < 0 ? -1 : last_cmp < 0 ? last : last - 1;
        // Anything sorted between a covering rule and the key would begin with that rule too, and
        // DeleteDupRules has dropped such entries, addresses aside; hence one comparison is
        // enough.
        if (pred >= 0) {
            const char *p = pattern_buf + table->entries[pred].pattern;
            const size_t pl = strlen(p);
            if (pl < strlen(key) && strncmp(key, p, pl) == 0)
                return pred;
        }
        if (!host_retry || attempt > 0)
            return -1;
        // Only dots of the host count, not those of the path. "a.x.com/b" has two and is tried
        // again as "x.com/b"; "x.com/b.gif" has one and is given up.
        const size_t host_len = strcspn(key, "/\\");
        int dots = 0;
        for (size_t i = 0; i < host_len; i++)
            dots += key[i] == '.';
        if (dots < 2)
            return -1;
        key = strchr(key, '.') + 1;
    }
    return -1;
}

int MatchRuleSet(const RedirRuleSet *set, const RedirConfig *cfg, const char *url, char *out, size_t outlen,
                 int *index)
{
    int kind = 0, at = -1;
    const RedirRuleTable *table = nullptr;
    if (FindBeginRule(&set->table[REDIR_ABORT], url, 1) >= 0)
        return 0;
    if ((at = FindBeginRule(&set->table[REDIR_BEGIN], url, 1)) >= 0) {
        kind = 1;
        table = &set->table[REDIR_BEGIN];
    }
    if (!kind) {
        const RedirRuleTable *any = &set->table[REDIR_ANY];
        // The first hit in sorted order wins, not the first in the file.
        for (int i = 0; i < any->count; i++) {
            if (strstr(url, pattern_buf + any->entries[i].pattern)) {
                kind = 2;
                at = i;
                table = any;
                break;
            }
        }
    }
    if (!kind) {
        // the end search runs on the reversed URL, in a buffer of this call
        char reversed[REDIR_LINE_LEN];
        const size_t n = strnlen(url, sizeof(reversed) - 1);
        for (size_t i = 0; i < n; i++)
            reversed[i] = url[n - 1 - i];
        reversed[n] = '\0';
        // No host retry here, because the reversed text starts with the end of the URL and not
        // with a host.
        if ((at = FindBeginRule(&set->table[REDIR_END], reversed, 0)) >= 0) {
            kind = 3;
            table = &set->table[REDIR_END];
        }
    }
    if (!kind)
        return 0;
    const char *rule_url = table->entries[at].url;
    if (strstr(rule_url, "http://"))
        snprintf(out, outlen, "%s", rule_url);
    else
        snprintf(out, outlen, "%s/%s", cfg->BaseRedirUrl, rule_url);
    *index = at;
    return kind;
}
