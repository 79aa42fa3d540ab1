// Header helpers: comma lists, number parsing, log prefixes, credential
// masking and the header_access / header_replace filter. Debug section 66.
#include "http/HttpHeaderTools.h"

#include "core/debug.h"
#include "core/util.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"

#include "config/acl.h"
#include "config/acl_check.h"
#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/MemBuf.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// A String holds at most this many bytes of text (its 16-bit size counts the NUL).
#define HDR_STRING_MAX_LEN 65534

static const char hdr_space[] = " \t\r\n";

static int headerAccessCheckFast(acl_access *list, request_t *request);
static const char *maskSecretLine(const char *line, int len, int *out_len, char *buf, int bufsize);

// Fields whose values are credentials.
static const int SecretHeaderIds[] = {HDR_AUTHORIZATION, HDR_PROXY_AUTHORIZATION, HDR_COOKIE};

/* Comma lists */

// One of the blanks of hdr_space (never the NUL).
static inline int strListIsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int strListNextItem(const String *str, char del, const char **item, int *ilen, const char **pos)
{
    velko_assert(str && item && ilen && pos);
    if (*pos) {
        if (!**pos)
            return 0; // the previous item ended the text
        (*pos)++;
    } else {
        *pos = str->buf;
        if (!*pos)
            return 0;
    }
    // An empty item ("a,,b", ", b") is skipped: what follows it still counts.
    for (;;) {
        const char *p = *pos;
        while (strListIsSpace(*p))
            p++;
        *item = p;
        // the plain bytes between quoted strings need no quoting state
        for (char c; (c = *p) != '\0';) {
            if (c != '"') {
                if (c == del)
                    break;
                p++;
                continue;
            }
            p++;
            // inside a quoted string the delimiter counts for nothing; a
            // backslash keeps the next byte, a lone one at the end is left out
            while ((c = *p) != '\0') {
                if (c == '\\') {
                    if (!p[1])
                        goto item_end;
                    p += 2;
                    continue;
                }
                p++;
                if (c == '"')
                    break;
            }
        }
    item_end:
        *pos = p;
        int len = (int)(p - *item);
        while (len > 0 && strListIsSpace((*item)[len - 1]))
            len--;
        *ilen = len;
        if (len > 0)
            return 1;
        if (!*p)
            return 0;
        (*pos)++;
    }
}

int strListContains(const String *list, const char *word, char del)
{
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    int wlen = (int)strlen(word);
    // The commonest list of all is the list that is the word and nothing else
    // (Connection: keep-alive): the same length, the same letters, and no
    // delimiter, quote or blank at its ends that the item's reading would see.
    if (list->buf && wlen > 0 && list->len == wlen && !strListIsSpace(word[0]) &&
        !strListIsSpace(word[wlen - 1]) && !strncasecmp(list->buf, word, (size_t)wlen) &&
        !memchr(word, del, (size_t)wlen) && !memchr(word, '"', (size_t)wlen))
        return 1;
    // Most lists asked (Connection on every message) are one item without
    // quotes: that item is the text less its blanks at both ends.
    if (list->buf && wlen > 0) {
        const size_t n = strlen(list->buf);
        if (!memchr(list->buf, del, n) && !memchr(list->buf, '"', n)) {
            const char *b = list->buf;
            const char *e = b + n;
            while (b < e && strListIsSpace(*b))
                b++;
            while (e > b && strListIsSpace(e[-1]))
                e--;
            return e - b == wlen && !strncasecmp(b, word, (size_t)wlen);
        }
    }
    while (strListNextItem(list, del, &item, &ilen, &pos)) {
        if (ilen == wlen && !strncasecmp(item, word, (size_t)ilen))
            return 1;
    }
    return 0;
}

int strListAppendBytes(String *list, const char *item, int len, char del)
{
    velko_assert(list && item && len >= 0);
    int extra = list->len ? 2 : 0;
    if ((long)list->len + extra + len > HDR_STRING_MAX_LEN) {
        debug(66, 1)("strListAppendItem: list too long, item of %d bytes dropped\n", len);
        return 0;
    }
    if (list->len) {
        char sep[2] = {del, ' '};
        stringAppendBytes(list, sep, 2);
    }
    stringAppendBytes(list, item, len);
    return 1;
}

int strListAppendItem(String *list, const char *item, char del)
{
    return strListAppendBytes(list, item, (int)strlen(item), del);
}

int strListHasSubstring(const String *list, const char *text, char del)
{
    velko_assert(del);
    if (!list->buf || !text)
        return 0;
    return strstr(list->buf, text) != nullptr;
}

/* Numbers */

int httpHeaderParseIntText(const char *start, int *value)
{
    velko_assert(value);
    errno = 0;
    long long v = strtoll(start, nullptr, 10);
    int ok = (v != 0 || isdigit((unsigned char)*start)) && errno != ERANGE && v >= INT_MIN && v <= INT_MAX;
    if (!ok) {
        debug(66, 2)("failed to parse an int header field near '%s'\n", start);
        *value = -1;
        return 0;
    }
    *value = (int)v;
    return 1;
}

int httpHeaderParseSizeText(const char *start, int64_t *value)
{
    velko_assert(value);
    // Content-Length of every reply: plain digits to the end are the number
    // strtoll reads, without its set-up (18 digits cannot overflow)
    long long plain = 0;
    int digits = 0;
    while (digits < 18 && start[digits] >= '0' && start[digits] <= '9')
        plain = plain * 10 + (start[digits++] - '0');
    if (digits && !start[digits]) {
        *value = (int64_t)plain;
        return 1;
    }
    errno = 0;
    long long v = strtoll(start, nullptr, 10);
    int ok = (v != 0 || isdigit((unsigned char)*start)) && errno != ERANGE;
    if (!ok) {
        debug(66, 2)("failed to parse an int header field near '%s'\n", start);
        *value = 0;
        return 0;
    }
    *value = (int64_t)v;
    return 1;
}

/* Log texts and credential masking */

int httpHeaderIsSecretField(int id)
{
    for (int secret : SecretHeaderIds)
        if (id == secret)
            return 1;
    return 0;
}

const char *httpHeaderMaskedValue(int id, const char *value, char *buf, int bufsize)
{
    velko_assert(buf && bufsize > 8);
    if (!httpHeaderIsSecretField(id) || !value)
        return value;
    // Authorization values keep their scheme word; a cookie has none.
    int keep = 0;
    if (id != HDR_COOKIE) {
        keep = (int)strcspn(value, hdr_space);
        if (!value[keep])
            keep = 0; // a lone word is the secret itself
    }
    if (keep > bufsize - 5)
        keep = bufsize - 5;
    if (keep)
        snprintf(buf, (size_t)bufsize, "%.*s ***", keep, value);
    else
        snprintf(buf, (size_t)bufsize, "***");
    return buf;
}

// One field line as a dump may show it; *out_len gets the shown length.
static const char *maskSecretLine(const char *line, int len, int *out_len, char *buf, int bufsize)
{
    const char *colon = (const char *)memchr(line, ':', (size_t)len);
    *out_len = len;
    if (!colon)
        return line;
    int nlen = (int)(colon - line);
    while (nlen > 0 && (line[nlen - 1] == ' ' || line[nlen - 1] == '\t'))
        nlen--;
    int id = httpHeaderIdOfName(line, nlen);
    if (!httpHeaderIsSecretField(id))
        return line;
    const char *v = colon + 1;
    const char *vend = line + len;
    while (v < vend && (*v == ' ' || *v == '\t'))
        v++;
    char value[128];
    int vlen = (int)(vend - v);
    if (vlen > (int)sizeof(value) - 1)
        vlen = (int)sizeof(value) - 1;
    memcpy(value, v, (size_t)vlen);
    value[vlen] = '\0';
    char masked[160];
    httpHeaderMaskedValue(id, value, masked, sizeof(masked));
    int n = snprintf(buf, (size_t)bufsize, "%.*s: %s", (int)(colon - line), line, masked);
    if (n >= bufsize)
        n = bufsize - 1;
    *out_len = n;
    return buf;
}

char *httpHeaderMaskBlock(const char *start, const char *end)
{
    if (!start)
        return xstrdup("");
    if (!end)
        end = start + strlen(start);
    MemBuf mb;
    memBufDefInit(&mb);
    const char *p = start;
    int in_secret = 0;
    while (p < end) {
        const char *eol = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *next = eol ? eol + 1 : end;
        int len = (int)((eol ? eol : end) - p);
        int cr = len > 0 && p[len - 1] == '\r';
        int body = len - cr;
        if (in_secret && body > 0 && (*p == ' ' || *p == '\t')) {
            p = next; // continuation of a masked value
            continue;
        }
        char buf[512];
        int shown = 0;
        const char *text = maskSecretLine(p, body, &shown, buf, sizeof(buf));
        in_secret = text == buf;
        memBufAppend(&mb, text, shown);
        memBufAppend(&mb, p + body, (int)(next - (p + body)));
        p = next;
    }
    // the buffer holds exactly mb.size bytes and no terminator
    char *copy = (char *)xmalloc((size_t)mb.size + 1);
    if (mb.size > 0)
        memcpy(copy, mb.buf, (size_t)mb.size);
    copy[mb.size] = '\0';
    memBufClean(&mb);
    return copy;
}

const char *httpHeaderTextPrefix(const char *start, const char *end)
{
    static char buf[512];
    if (!start) {
        buf[0] = '\0';
        return buf;
    }
    size_t sz = end ? (size_t)(end - start) : strlen(start);
    if (sz > sizeof(buf) - 1)
        sz = sizeof(buf) - 1;
    char *masked = httpHeaderMaskBlock(start, start + sz);
    boundedStrCopy(buf, masked, sizeof(buf));
    xfree(masked);
    return buf;
}

/* The header_access / header_replace filter */

HeaderAccessEntry *httpHeaderAccessRuleFor(HeaderAccessEntry *table, const HttpHeaderEntry *e)
{
    if (!table)
        return nullptr;
    velko_assert(e->id >= 0 && e->id < HDR_ENUM_END);
    if (e->id == HDR_OTHER) {
        for (HeaderAccessEntry *r = table[HDR_OTHER].next; r; r = r->next) {
            if (r->name && e->name.buf && !strcasecmp(r->name, e->name.buf))
                return r;
        }
    }
    return &table[e->id];
}

int httpHeaderEntryAllowedBy(HttpHeaderEntry *e, request_t *request, HeaderAccessEntry *table,
                             HeaderAccessCheck *check)
{
    HeaderAccessEntry *rule = httpHeaderAccessRuleFor(table, e);
    if (!rule || !rule->access_list)
        return 1;
    if (!check)
        check = headerAccessCheckFast;
    if (check(rule->access_list, request))
        return 1;
    if (rule->replacement) {
        debug(66, 2)("httpHeaderEntryAllowed: replacing '%s'\n", e->name.buf);
        httpHeaderEntrySetValue(e, rule->replacement, (int)strlen(rule->replacement));
        return 1;
    }
    return 0;
}

void httpHeaderFilterBy(HttpHeader *hdr, request_t *request, HeaderAccessEntry *table,
                        HeaderAccessCheck *check)
{
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr, &pos))) {
        int before = e->value.len;
        if (!httpHeaderEntryAllowedBy(e, request, table, check)) {
            debug(66, 3)("httpHeaderFilterByAccess: removing '%s'\n", e->name.buf);
            httpHeaderDeleteAt(hdr, pos);
            continue;
        }
        // keep the packed size right when a replacement changed the value
        hdr->len += e->value.len - before;
    }
}

// The rule's access list, decided at once against the request.
static int headerAccessCheckFast(acl_access *list, request_t *request)
{
    aclCheck_t *checklist = aclChecklistNew(list, request, nullptr);
    int allowed = aclCheckFast(list, checklist);
    aclChecklistFree(checklist);
    return allowed;
}

static HeaderAccessEntry *configuredAccessTable(void)
{
    return Config.header_access;
}

int httpHeaderEntryAllowed(HttpHeaderEntry *e, request_t *request)
{
    return httpHeaderEntryAllowedBy(e, request, configuredAccessTable(), nullptr);
}

void httpHeaderFilterByAccess(HttpHeader *hdr, request_t *request)
{
    HeaderAccessEntry *table = configuredAccessTable();
    if (!table)
        return;
    httpHeaderFilterBy(hdr, request, table, nullptr);
}

/* The header_access / header_replace configuration */

// The shared table of 62 rules, made by the first such line.
static HeaderAccessEntry *headerRulesTable(HeaderAccessEntry **table)
{
    if (*table == nullptr)
        *table = static_cast<HeaderAccessEntry *>(xcalloc(HDR_ENUM_END, sizeof(HeaderAccessEntry)));
    return *table;
}

// The named rule of a field the table does not know, made at the head of
// the named list when missing.
static HeaderAccessEntry *headerRulesNamed(HeaderAccessEntry *table, const char *name)
{
    for (HeaderAccessEntry *r = table[HDR_OTHER].next; r; r = r->next) {
        if (!strcasecmp(r->name, name))
            return r;
    }
    HeaderAccessEntry *r = static_cast<HeaderAccessEntry *>(xcalloc(1, sizeof(HeaderAccessEntry)));
    r->name = xstrdup(name);
    r->next = table[HDR_OTHER].next;
    table[HDR_OTHER].next = r;
    return r;
}

// The rules a line names: every id for "All" (first..last), one id, or a
// named rule (*named). Returns 0 and logs when the name is missing.
static int headerRulesSelect(HeaderAccessEntry **table, const char *who, int *first, int *last,
                             HeaderAccessEntry **named)
{
    const char *name = strtok(nullptr, w_space);
    *named = nullptr;
    if (!name) {
        debug(3, 0)("%s line %d: %s\n", cfg_filename ? cfg_filename : "(none)", config_lineno, config_input_line);
        debug(3, 0)("%s: missing header name.\n", who);
        return 0;
    }
    HeaderAccessEntry *t = headerRulesTable(table);
    int id;
    if (strcmp(name, "All") == 0) {
        *first = 0;
        *last = HDR_ENUM_END - 1;
        return 1;
    }
    if (strcmp(name, "Other") == 0)
        id = HDR_OTHER;
    else
        id = httpHeaderIdOfName(name, -1);
    if (id < 0) {
        *named = headerRulesNamed(t, name);
        return 1;
    }
    *first = *last = id;
    return 1;
}

// The name a dump writes for a rule of the table.
static const char *headerRulesName(int id)
{
    return id == HDR_OTHER ? "Other" : httpHeaderNameOfId((http_hdr_type)id);
}

// Drops named rules left without the part the other keyword keeps, and the
// table once nothing is left in it.
static void headerRulesPrune(HeaderAccessEntry **table)
{
    HeaderAccessEntry *t = *table;
    if (t == nullptr)
        return;
    HeaderAccessEntry **link = &t[HDR_OTHER].next;
    while (HeaderAccessEntry *r = *link) {
        if (r->access_list == nullptr && r->replacement == nullptr) {
            *link = r->next;
            xfree(r->name);
            xfree(r);
        } else {
            link = &r->next;
        }
    }
    if (t[HDR_OTHER].next)
        return;
    for (int id = 0; id < HDR_ENUM_END; id++) {
        if (t[id].access_list || t[id].replacement)
            return;
    }
    xfree(t);
    *table = nullptr;
}

void parse_http_header_access(HeaderAccessEntry **table)
{
    int first = 0, last = -1;
    HeaderAccessEntry *named;
    if (!headerRulesSelect(table, "parse_http_header_access", &first, &last, &named))
        return;
    if (named) {
        aclParseAccessLine(&named->access_list);
        return;
    }
    if (first == last) {
        aclParseAccessLine(&(*table)[first].access_list);
        return;
    }
    // "All": the rest of the line is read once for every id
    const char *rest = strtok(nullptr, "");
    std::string text = std::string("All ") + (rest ? rest : "");
    for (int id = first; id <= last; id++) {
        std::string copy = text;
        strtok(copy.data(), w_space);
        aclParseAccessLine(&(*table)[id].access_list);
    }
}

void dump_http_header_access(StoreEntry *entry, const char *name, HeaderAccessEntry *table)
{
    if (table == nullptr)
        return;
    std::string line;
    for (int id = 0; id < HDR_ENUM_END; id++) {
        if (!table[id].access_list)
            continue;
        line = std::string(name) + " " + headerRulesName(id);
        dump_acl_access(entry, line.c_str(), table[id].access_list);
    }
    for (HeaderAccessEntry *r = table[HDR_OTHER].next; r; r = r->next) {
        if (!r->access_list)
            continue;
        line = std::string(name) + " " + r->name;
        dump_acl_access(entry, line.c_str(), r->access_list);
    }
}

// Every rule of the table and of the named list.
static void headerRulesEach(HeaderAccessEntry *table, void (*fn)(HeaderAccessEntry *))
{
    if (table == nullptr)
        return;
    for (int id = 0; id < HDR_ENUM_END; id++)
        fn(&table[id]);
    for (HeaderAccessEntry *r = table[HDR_OTHER].next; r; r = r->next)
        fn(r);
}

void free_http_header_access(HeaderAccessEntry **table)
{
    headerRulesEach(*table, [](HeaderAccessEntry *r) { aclDestroyAccessList(&r->access_list); });
    headerRulesPrune(table);
}

void parse_http_header_replace(HeaderAccessEntry **table)
{
    int first = 0, last = -1;
    HeaderAccessEntry *named;
    if (!headerRulesSelect(table, "parse_http_header_replace", &first, &last, &named))
        return;
    // the rest of the line as written, without the blanks around it
    const char *rest = strtok(nullptr, "");
    std::string text = rest ? rest : "";
    size_t b = text.find_first_not_of(w_space);
    size_t e = text.find_last_not_of(w_space);
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    if (named) {
        xfree(named->replacement);
        named->replacement = xstrdup(text.c_str());
        return;
    }
    for (int id = first; id <= last; id++) {
        xfree((*table)[id].replacement);
        (*table)[id].replacement = xstrdup(text.c_str());
    }
}

void dump_http_header_replace(StoreEntry *entry, const char *name, HeaderAccessEntry *table)
{
    if (table == nullptr)
        return;
    char masked[256];
    for (int id = 0; id < HDR_ENUM_END; id++) {
        if (!table[id].replacement)
            continue;
        configDumpPrintf(entry, "%s %s %s\n", name, headerRulesName(id),
                         httpHeaderMaskedValue(id, table[id].replacement, masked, sizeof(masked)));
    }
    for (HeaderAccessEntry *r = table[HDR_OTHER].next; r; r = r->next) {
        if (r->replacement)
            configDumpPrintf(entry, "%s %s %s\n", name, r->name, r->replacement);
    }
}

void free_http_header_replace(HeaderAccessEntry **table)
{
    headerRulesEach(*table, [](HeaderAccessEntry *r) {
        xfree(r->replacement);
        r->replacement = nullptr;
    });
    headerRulesPrune(table);
}
