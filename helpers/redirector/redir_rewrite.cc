/*
 * Writes a rules file back line by line: each rule line is looked up by line number and file index
 * in the tables that loading built, and the stored entry is printed in its place. RewriteRulesFile
 * works on rd and RewriteListFile on rbblack, so the same file must have been loaded, sorted and
 * cleaned before, and not edited since. A rule without an entry was dropped by the loading and
 * leaves an empty line or nothing. The output goes to a temporary file that takes the old name
 * only when everything was written.
 */
#include "helpers/redirector/redir_rewrite.h"
#include "helpers/redirector/redir_lib.h"
#include "helpers/redirector/redir_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Must equal the line length of the loader: fgets hands out a longer line in pieces, each counted
// as a line, and the numbers have to agree on both sides.
#define REWRITE_LINE_LEN 4096
#define REWRITE_STREAM_BUF 32000
#define REWRITE_NEAR 10

struct RewriteFiles {
    FILE *in;
    FILE *out;
    std::string tmp;
};

static void rewriteOpen(RewriteFiles *f, const char *path, const char *tmp_name, int big_buffers);
static void rewriteFinish(RewriteFiles *f, const char *path);
static int rewriteIsComment(const char *line);
static int rewriteIsGroup(const char *line);
static int rewriteSplit(char *line, char **pattern, char **url);
static int rewriteTableOf(char **pattern);
static int rewriteFind(const RedirRuleTable *t, int line, int file, int *last);
static void rewriteRule(FILE *out, const RedirRuleEntry *e, int table);

static char in_buf[REWRITE_STREAM_BUF], out_buf[REWRITE_STREAM_BUF];

// The new file goes beside the old one and replaces it at once.
static void rewriteOpen(RewriteFiles *f, const char *path, const char *tmp_name, int big_buffers)
{
    std::string dir(path);
    const size_t slash = dir.rfind('/');
    // The same directory keeps both names on one file system, which rename needs.
    // "KOTR/redir.rules" gives "KOTR/tmp.tmp", and a bare "redir.rules" gives "tmp.tmp".
    f->tmp = (slash == std::string::npos ? std::string() : dir.substr(0, slash + 1)) + tmp_name;
    f->in = fopen(path, "r");
    if (!f->in) {
        sgLogError("Can't read conf file %s", path);
        exit(1);
    }
    f->out = fopen(f->tmp.c_str(), "w");
    if (!f->out) {
        sgLogError("Can't read conf file %s", f->tmp.c_str());
        exit(1);
    }
    // setvbuf has to come before the first read or write. The two buffers are static, so only one
    // file at a time can be open with them.
    if (big_buffers) {
        setvbuf(f->in, in_buf, _IOFBF, sizeof(in_buf));
        setvbuf(f->out, out_buf, _IOFBF, sizeof(out_buf));
    }
}

// Write errors are looked for before the rename, so a full disk leaves the old file as it was; the
// temporary file is removed and the program ends.
static void rewriteFinish(RewriteFiles *f, const char *path)
{
    fclose(f->in);
    const int bad = fflush(f->out) != 0 || ferror(f->out);
    fclose(f->out);
    if (bad || rename(f->tmp.c_str(), path) != 0) {
        sgLogError("Can't read conf file %s", f->tmp.c_str());
        remove(f->tmp.c_str());
        exit(1);
    }
}

static int rewriteIsComment(const char *line)
{
    while (*line && (unsigned char)*line <= ' ')
        line++;
    return *line == '#' || *line == ';';
}

// The bracket must be the first character and must be closed, as in the loader; "[abc" is a rule
// line.
static int rewriteIsGroup(const char *line)
{
    return line[0] == '[' && strchr(line, ']') != nullptr;
}

// The first two words; 0 when the line has none.
static int rewriteSplit(char *line, char **pattern, char **url)
{
    *pattern = *url = nullptr;
    char *p = line;
    for (char **w : {pattern, url}) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            break;
        *w = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        if (*p)
            *p++ = '\0';
    }
    return *pattern != nullptr;
}

// The table a written pattern belongs to; the pattern becomes the stored form.
static int rewriteTableOf(char **pattern)
{
    char *p = *pattern;
    // At least 1, because rewriteSplit accepted the line, so the look at the last character stays
    // inside the word.
    const size_t len = strlen(p);
    if (p[0] == '*') {
        *pattern = p + 1;
        return REDIR_ANY;
    }
    if (p[0] == '!') {
        p++;
        if (strncmp(p, "http://", 7) == 0)
            p += 7;
        if (strncmp(p, "www.", 4) == 0)
            p += 4;
        *pattern = p;
        return REDIR_ABORT;
    }
    if (p[len - 1] == '$') {
        p[len - 1] = '\0';
        std::reverse(p, p + len - 1);
        return REDIR_END;
    }
    *pattern = NormalizeUrl(p);
    return REDIR_BEGIN;
}

// The entry of that line and file: first among the ten after the last one
// found, then anywhere.
static int rewriteFind(const RedirRuleTable *t, int line, int file, int *last)
{
    // A file written in sorted order has its next rule close behind the last one found, which
    // spares the full scan. With *last at -1 the entries 0 to 9 are tried.
    for (int i = *last + 1; i <= *last + REWRITE_NEAR && i < t->count; i++)
        if (i >= 0 && t->entries[i].line == line && t->entries[i].file == file)
            return *last = i;
    for (int i = 0; i < t->count; i++)
        if (t->entries[i].line == line && t->entries[i].file == file)
            return *last = i;
    return -1;
}

// Undoes the stored form: the mark returns to the front, and an end pattern is turned round again,
// "fig.da/" becoming "/ad.gif$". The default URL is left out because loading fills it in.
static void rewriteRule(FILE *out, const RedirRuleEntry *e, int table)
{
    const char *pattern = redirPattern(e);
    if (table == REDIR_ANY)
        fputc('*', out);
    else if (table == REDIR_ABORT)
        fputc('!', out);
    if (table == REDIR_END) {
        std::string written(pattern);
        std::reverse(written.begin(), written.end());
        fprintf(out, "%s$", written.c_str());
    } else {
        fputs(pattern, out);
    }
    if (strcmp(e->url, redirConfig.DefaultRedir) != 0)
        fprintf(out, " %s", e->url);
    fputc('\n', out);
}

void RewriteRulesFile(const char *path, int compress)
{
    RewriteFiles f;
    rewriteOpen(&f, path, "tmp.tmp", 0);
    char line[REWRITE_LINE_LEN];
    int lineno = 0;
    while (fgets(line, sizeof(line), f.in)) {
        lineno++;
        fputs(line, f.out);
        if (!rewriteIsComment(line) && strstr(line, "RedirRules"))
            break;
    }
    // One position per table, since each table is sorted by itself and a line's place in one says
    // nothing about another.
    int last[REDIR_TABLES] = {-1, -1, -1, -1};
    while (fgets(line, sizeof(line), f.in)) {
        lineno++;
        line[strcspn(line, "\r\n")] = '\0';
        if (strlen(line) <= 1 || rewriteIsComment(line) || rewriteIsGroup(line)) {
            fprintf(f.out, "%s\n", line);
            continue;
        }
        char *pattern, *url;
        if (!rewriteSplit(line, &pattern, &url))
            continue;
        const int table = rewriteTableOf(&pattern);
        const int at = rewriteFind(&rd.table[table], lineno, REDIR_FILE_RULES, &last[table]);
        if (at >= 0)
            rewriteRule(f.out, &rd.table[table].entries[at], table);
        else if (!compress)
            fputc('\n', f.out);
    }
    rewriteFinish(&f, path);
}

// section is the file index the list was loaded under; entries of the other lists in rbblack must
// not count as this file's rules.
void RewriteListFile(const char *path, int section, int compress)
{
    RewriteFiles f;
    if (!redirQuiet)
        printf("Write file %s, section %i\n", path, section);
    rewriteOpen(&f, path, section == REDIR_FILE_BLACK ? "tmp1.tmp" : "tmp2.tmp", 1);
    char line[REWRITE_LINE_LEN];
    int lineno = 0, after_kept_header = 0;
    int last[REDIR_TABLES] = {-1, -1, -1, -1};
    while (fgets(line, sizeof(line), f.in)) {
        lineno++;
        line[strcspn(line, "\r\n")] = '\0';
        // With compress, two empty lines after a comment become one: the first clears the flag, so
        // the second is skipped.
        if (strlen(line) <= 1) {
            // with compress a short line stays only right after a comment or group
            if (!compress || after_kept_header)
                fprintf(f.out, "%s\n", line);
            after_kept_header = 0;
            continue;
        }
        if (rewriteIsComment(line) || rewriteIsGroup(line)) {
            fprintf(f.out, "%s\n", line);
            after_kept_header = 1;
            continue;
        }
        after_kept_header = 0;
        if (lineno % 100 == 0 && !redirQuiet) {
            printf("%i\r", lineno);
            fflush(stdout);
        }
        char *pattern, *url;
        if (!rewriteSplit(line, &pattern, &url))
            continue;
        const int table = rewriteTableOf(&pattern);
        const RedirRuleTable *t = &rbblack.table[table];
        int at;
        // Patterns are unique in the cleaned table, so a binary search replaces the scan by line.
        // Of two lines with "x.com" only the one whose number the entry carries is written.
        if (table == REDIR_BEGIN) {
            // the normalised pattern finds its own entry, or the rule that covers it
            at = FindBeginRule(t, pattern, 1);
            if (at >= 0 && (t->entries[at].line != lineno || t->entries[at].file != section))
                at = -1;
        } else {
            at = rewriteFind(t, lineno, section, &last[table]);
        }
        if (at >= 0)
            rewriteRule(f.out, &t->entries[at], table);
        else if (!compress)
            fputc('\n', f.out);
    }
    rewriteFinish(&f, path);
}
