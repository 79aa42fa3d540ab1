// External ACL helpers. Each external_acl_type line defines a helper type:
// its options, the request properties of its question, and its program,
// run as a helper pool. A lookup sends the question (one line) to the pool
// and caches the answer ("OK" or anything else, with user= and error=
// values); lookups of one question while it is pending wait for the same
// answer.

#include "config/external_acl.h"

#include "config/acl.h"
#include "config/authenticate.h"
#include "config/cache_cf.h"
#include "config/cf_types.h"
#include "core/MemBuf.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/hash.h"
#include "core/helper.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"
#include "http/cache_manager.h"
#include "http/url.h"
#include "server/later_modules.h"
#include "store/store.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#define EXTERNAL_ACL_CACHE_BUCKETS 977
// The quoting choice works in both directions: externalAclAppendValue() quotes the question's
// parts by it, and externalAclHandleReply() unescapes reply values only for the URL method.
#define QUOTE_METHOD_SHELL 1
#define QUOTE_METHOD_URL 2

// Format tokens, numbered as the question's parts are.
#define EXT_ACL_TOKENS(X)                  \
    X(EXT_ACL_LOGIN, 1, "LOGIN")           \
    X(EXT_ACL_IDENT, 2, "IDENT")           \
    X(EXT_ACL_SRC, 3, "SRC")               \
    X(EXT_ACL_DST, 4, "DST")               \
    X(EXT_ACL_PROTO, 5, "PROTO")           \
    X(EXT_ACL_PORT, 6, "PORT")             \
    X(EXT_ACL_METHOD, 7, "METHOD")         \
    X(EXT_ACL_HEADER, 8, nullptr)          \
    X(EXT_ACL_HEADER_MEMBER, 9, nullptr)   \
    X(EXT_ACL_HEADER_ID, 10, nullptr)      \
    X(EXT_ACL_HEADER_ID_MEMBER, 11, nullptr)

// Enum and word table expand from the one list, so a token added there reaches both the parser and
// the dump.
enum external_acl_token {
#define EXT_ACL_ENUM(NAME, NUM, WORD) NAME = NUM,
    EXT_ACL_TOKENS(EXT_ACL_ENUM)
#undef EXT_ACL_ENUM
};

// The four header types carry a null word, so code that walks this table has to test word before
// comparing or printing it.
static const struct {
    int type;
    const char *word;
} ext_acl_plain_tokens[] = {
#define EXT_ACL_WORD(NAME, NUM, WORD) {NAME, WORD},
    EXT_ACL_TOKENS(EXT_ACL_WORD)
#undef EXT_ACL_WORD
};

// One part of the question, linked in the order of the configuration line, which is also the order
// of the words sent. The header and member strings are separate allocations owned by the record;
// both are null for plain tokens.
struct external_acl_format {
    int type;
    external_acl_format *next;
    char *header;
    char *member;
    char separator;
    http_hdr_type header_id;
};

// A definition can outlive its place in the configuration. ACL data and pending lookups hold
// cbdata locks on it, and after externalAclFreeDefinition() such a holder finds name, pool, cache,
// format and cmdline empty, so it has to check before using them.
struct external_acl {
    external_acl *next;
    int ttl;
    int negative_ttl;
    char *name;
    external_acl_format *format;
    wordlist *cmdline;
    int children;
    helper *pool;
    HashTable *cache;
    DlinkHead lru_list;  // newest first
    int cache_size;      // 0: no limit
    int cache_entries;
    DlinkHead queue;  // lookups in progress
    int require_auth;
    int quote;
};

namespace {
// One lookup in progress (callback data "externalAclState").
struct externalAclState {
    ACL_EXTERNAL_CB *callback;
    void *callback_data;  // locked
    // Owned by the state. The same text is the cache key and, with a newline added, the question
    // sent to the helper.
    char *key;
    external_acl *def;           // locked
    externalAclState *queue;     // the next waiting for the same answer
    // Linked into def->queue only for the lookup that was sent to the pool; those waiting behind
    // it hang on its queue pointer instead.
    dlink_node list;
};
}  // namespace

static void externalAclHandleReply(void *data, char *reply);
static external_acl_entry *external_acl_cache_add(external_acl *def, const char *key, int result,
                                                  const char *user, const char *error);
static void external_acl_cache_delete(external_acl *def, external_acl_entry *entry);
static void externalAclFreeDefinition(external_acl *def);
static void externalAclStateFree(externalAclState *state);

static int CBDATA_external_acl = 0;
static int CBDATA_external_acl_format = 0;
static int CBDATA_external_acl_entry = 0;
static int CBDATA_external_acl_data = 0;
static int CBDATA_externalAclState = 0;
static int external_acl_registered = 0;

// Has to run before the first cbdataAllocate() of these types, so both parsers and the set-up call
// it. Each id is passed back in, which lets a repeated call name the type registered earlier.
static void externalAclTypes(void)
{
    CBDATA_external_acl = cbdataRegisterType(CBDATA_external_acl, "external_acl", sizeof(external_acl), nullptr);
    CBDATA_external_acl_format =
        cbdataRegisterType(CBDATA_external_acl_format, "external_acl_format", sizeof(external_acl_format), nullptr);
    CBDATA_external_acl_entry =
        cbdataRegisterType(CBDATA_external_acl_entry, "external_acl_entry", sizeof(external_acl_entry), nullptr);
    CBDATA_external_acl_data =
        cbdataRegisterType(CBDATA_external_acl_data, "external_acl_data", sizeof(external_acl_data), nullptr);
    CBDATA_externalAclState =
        cbdataRegisterType(CBDATA_externalAclState, "externalAclState", sizeof(externalAclState), nullptr);
}

/* ------------------------------------------------------------ configuration */

// The leading decimal integer after "key=".
static int externalAclOptionValue(const char *token, const char *key, int *value)
{
    // The match is anchored at the start of the token, so "ttl=" does not match "negative_ttl=5".
    // atoi() does no checking: "ttl=60" gives 60 and "ttl=x" gives 0. *value is left alone when
    // the key does not match.
    const size_t n = strlen(key);
    if (strncmp(token, key, n) != 0)
        return 0;
    *value = atoi(token + n);
    return 1;
}

// Header names that carry credentials make the pool's lines secret.
static int externalAclFormatIsSecret(const external_acl_format *f)
{
    // Testing the two id types is enough, since a header whose name is known gets one of them when
    // the format is parsed.
    if (f->type == EXT_ACL_HEADER_ID || f->type == EXT_ACL_HEADER_ID_MEMBER)
        return f->header_id == HDR_AUTHORIZATION || f->header_id == HDR_PROXY_AUTHORIZATION ||
               f->header_id == HDR_COOKIE;
    return 0;
}

// Turns one %-token into a record owned by the caller. For example "%{Cookie:;sid}" gives header
// "Cookie", separator ';' and member "sid", while "%{Cookie:sid}" gives the same member with the
// separator ','. A token that fits nothing ends in configLineBungled(), which is relied on not to
// return.
static external_acl_format *externalAclParseFormat(const char *token)
{
    external_acl_format *f = (external_acl_format *)cbdataAllocate(CBDATA_external_acl_format);
    if (strncmp(token, "%{", 2) == 0) {
        const size_t len = strlen(token);
        // The shortest accepted form is four characters, such as "%{X}"; "%{}" has no header name
        // and is refused.
        if (len < 4 || token[len - 1] != '}') {
            cbdataFree(f);
            configLineBungled();
        }
        char *header = xstrdup(token + 2);
        // The copy starts two characters in, so the closing brace sits at len - 3. For "%{Host}",
        // len is 7, the copy is "Host}" and index 4 is the brace.
        header[len - 3] = '\0';
        char *colon = strchr(header, ':');
        if (colon) {
            *colon++ = '\0';
            // a member name that begins with a separator character names it
            if (*colon && !isalnum((unsigned char)*colon)) {
                f->separator = *colon++;
            } else {
                f->separator = ',';
            }
            // The member gets its own copy because header still owns the buffer that colon points
            // into, and externalAclFreeDefinition() frees the two separately.
            f->member = xstrdup(colon);
        }
        f->header = header;
        // A known name is stored as its id and later fetched by id; an unknown one, or HDR_OTHER,
        // is looked up by its text on each request.
        const int id = httpHeaderIdOfName(header, -1);
        if (id >= 0 && id != HDR_OTHER) {
            f->header_id = (http_hdr_type)id;
            f->type = f->member ? EXT_ACL_HEADER_ID_MEMBER : EXT_ACL_HEADER_ID;
        } else {
            f->type = f->member ? EXT_ACL_HEADER_MEMBER : EXT_ACL_HEADER;
        }
        return f;
    }
    for (const auto &p : ext_acl_plain_tokens) {
        if (p.word && strcmp(token + 1, p.word) == 0) {
            f->type = p.type;
            return f;
        }
    }
    cbdataFree(f);
    configLineBungled();
}

// Reads the rest of a line in a fixed order: name, options, one or more %-tokens, program,
// arguments. All steps share strtok()'s position. The fields not set here, such as cache, pool and
// the list pointers, are relied on to start as zero.
void parse_external_acl_helper(external_acl **list)
{
    externalAclTypes();
    external_acl *a = (external_acl *)cbdataAllocate(CBDATA_external_acl);
    a->ttl = 3600;
    // Marks "not given". It is resolved after the option loop because ttl= may stand after
    // negative_ttl= on the line.
    a->negative_ttl = -1;
    a->children = 5;
    a->quote = QUOTE_METHOD_SHELL;
    char *token = strtok(nullptr, w_space);
    if (!token) {
        cbdataFree(a);
        configLineBungled();
    }
    a->name = xstrdup(token);
    token = strtok(nullptr, w_space);
    // The first word that is no option ends the loop and stays in token, where the format loop
    // picks it up.
    while (token) {
        int v;
        if (externalAclOptionValue(token, "ttl=", &v))
            a->ttl = v;
        else if (externalAclOptionValue(token, "negative_ttl=", &v))
            a->negative_ttl = v;
        else if (externalAclOptionValue(token, "children=", &v) ||
                 externalAclOptionValue(token, "concurrency=", &v))
            a->children = v;
        else if (externalAclOptionValue(token, "cache=", &v))
            a->cache_size = v;
        else if (strcmp(token, "protocol=2.5") == 0 || strcmp(token, "quote=shell") == 0)
            a->quote = QUOTE_METHOD_SHELL;
        else if (strcmp(token, "protocol=3.0") == 0 || strcmp(token, "quote=url") == 0)
            a->quote = QUOTE_METHOD_URL;
        else
            break;
        token = strtok(nullptr, w_space);
    }
    if (a->negative_ttl == -1)
        a->negative_ttl = a->ttl;
    external_acl_format **p = &a->format;
    while (token && token[0] == '%') {
        external_acl_format *f = externalAclParseFormat(token);
        // A question that contains the login can be built only for an authenticated user, so
        // aclMatchExternal() and externalAclLookup() check this flag before they make the key.
        if (f->type == EXT_ACL_LOGIN)
            a->require_auth = 1;
        *p = f;
        p = &f->next;
        token = strtok(nullptr, w_space);
    }
    // At least one format token and a program are required; here token holds the first word after
    // the formats.
    if (!a->format || !token)
        configLineBungled();
    // the program, then the rest of the line as its arguments
    wordlistAppend(&a->cmdline, token);
    parse_wordlist(&a->cmdline);
    // Appending at the tail keeps the configuration order, so when a name is defined twice
    // find_externalAclHelper() returns the earlier one.
    external_acl **tail = list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = a;
}

void dump_external_acl_helper(StoreEntry *entry, const char *name, external_acl *list)
{
    for (const external_acl *n = list; n; n = n->next) {
        configDumpPrintf(entry, "%s %s", name, n->name);
        if (n->ttl != 3600)
            configDumpPrintf(entry, " ttl=%d", n->ttl);
        // Compared with ttl rather than with a constant, since that is the value the parser fills
        // in when the option is absent.
        if (n->negative_ttl != n->ttl)
            configDumpPrintf(entry, " negative_ttl=%d", n->negative_ttl);
        // The parser accepts concurrency= and children= for the same field, so this form reads
        // back as the child count.
        if (n->children != 5)
            configDumpPrintf(entry, " concurrency=%d", n->children);
        for (const external_acl_format *f = n->format; f; f = f->next) {
            if (f->header && f->member)
                configDumpPrintf(entry, " %%{%s:%s}", f->header, f->member);
            else if (f->header)
                configDumpPrintf(entry, " %%{%s}", f->header);
            else
                for (const auto &p : ext_acl_plain_tokens)
                    if (p.type == f->type && p.word)
                        configDumpPrintf(entry, " %%%s", p.word);
        }
        for (const wordlist *w = n->cmdline; w; w = w->next)
            configDumpPrintf(entry, " %s", w->key);
        configDumpPrintf(entry, "\n");
    }
}

// Empties a definition but leaves the record itself to the caller. The pool goes first because
// externalAclSetup() lent it the cmdline list that is freed further down.
static void externalAclFreeDefinition(external_acl *p)
{
    if (p->pool) {
        helperShutdown(p->pool);
        helperDispose(p->pool);
        p->pool = nullptr;
    }
    while (external_acl_format *f = p->format) {
        p->format = f->next;
        xfree(f->header);
        xfree(f->member);
        cbdataFree(f);
    }
    wordlistFree(&p->cmdline);
    // Each cached entry is on lru_list, so emptying the list empties the table. This must come
    // before hash_free(), since external_acl_cache_delete() unlinks from the table.
    while (p->lru_list.head)
        external_acl_cache_delete(p, (external_acl_entry *)p->lru_list.head->data);
    if (p->cache)
        hash_free(p->cache);
    p->cache = nullptr;
    xfree(p->name);
    // Cleared because ACL data may still hold the record locked; externalAclDataDump() tests for a
    // null name.
    p->name = nullptr;
}

void free_external_acl_helper(external_acl **list)
{
    // The node is taken off the list before it is torn down, so the list head does not point at a
    // half-freed definition.
    while (external_acl *node = *list) {
        *list = node->next;
        externalAclFreeDefinition(node);
        // lookups still pending keep the record (not its cache) locked
        cbdataFree(node);
    }
}

static external_acl *find_externalAclHelper(const char *name)
{
    for (external_acl *node = Config.external_acl_type; node; node = node->next)
        if (node->name && strcmp(node->name, name) == 0)
            return node;
    return nullptr;
}

/* ------------------------------------------------------------ ACL data */

void externalAclDataParse(void **datap)
{
    externalAclTypes();
    if (*datap)
        configLineBungled();  // the ACL name was used twice
    char *token = strtok(nullptr, w_space);
    if (!token)
        configLineBungled();
    // The name is resolved while the line is parsed, so the external_acl_type line has to come
    // before the acl line that uses it.
    external_acl *def = find_externalAclHelper(token);
    if (!def)
        configLineBungled();
    external_acl_data *data = (external_acl_data *)cbdataAllocate(CBDATA_external_acl_data);
    data->def = def;
    // Keeps the definition's memory in place until externalAclDataFree(), even if
    // free_external_acl_helper() runs first.
    cbdataLock(def);
    while ((token = strtokFile()))
        wordlistAppend(&data->arguments, token);
    *datap = data;
}

// Returns a newly allocated string that the caller has to free.
char *externalAclDataDump(const void *p)
{
    const external_acl_data *data = (const external_acl_data *)p;
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "%s", data->def->name ? data->def->name : "");
    for (const wordlist *arg = data->arguments; arg; arg = arg->next)
        memBufPrintf(&mb, " %s", arg->key);
    char *word = xstrdup(mb.buf ? mb.buf : "");
    memBufClean(&mb);
    return word;
}

void externalAclDataFree(void **p)
{
    external_acl_data *data = (external_acl_data *)*p;
    if (!data)
        return;
    wordlistFree(&data->arguments);
    cbdataUnlock(data->def);
    cbdataFree(data);
    *p = nullptr;
}

/* ------------------------------------------------------------ questions */

// The part of a question: "-" for none, quoted so that it stays one word.
static void externalAclAppendValue(MemBuf *mb, const external_acl *def, const char *value)
{
    // A space goes before each part except the first, so the question has no leading or trailing
    // blank.
    if (mb->size)
        memBufAppend(mb, " ", 1);
    // Without the placeholder an empty part would vanish and the parts after it would move up one
    // place. With a login of "bob" and no header value, the question reads "bob -".
    if (value == nullptr || *value == '\0')
        value = "-";
    if (def->quote == QUOTE_METHOD_URL) {
        // the escaper's own buffer, reused by its next call
        const char *escaped = urlEscapeUnsafe(value);
        memBufAppend(mb, escaped, (int)strlen(escaped));
    } else {
        memBufAppendQuotedWord(mb, value);
    }
}

// Builds the question from the format parts followed by the ACL's own arguments. The result is
// allocated and the caller owns it. Null means the ident is not known yet, in which case the
// checklist has been marked to fetch it. Since the arguments are part of the key, ACLs that share
// a definition share answers only when their whole questions are equal.
char *externalAclMakeKey(aclCheck_t *ch, const external_acl_data *acl_data)
{
    const external_acl *def = acl_data->def;
    request_t *request = ch->request;
    MemBuf mb;
    memBufDefInit(&mb);
    for (const external_acl_format *f = def->format; f; f = f->next) {
        const char *str = nullptr;
        // Started afresh for each part, so the stringFree() after the switch has a valid empty
        // string to work on when the part was a plain token.
        String sb = {0, 0, nullptr};
        // Declared outside the switch because str may still point into it when the value is
        // appended.
        char buf[32];
        switch (f->type) {
        case EXT_ACL_LOGIN:
            if (request && request->auth_user_request)
                str = authenticateRequestUserName(request->auth_user_request);
            break;
        case EXT_ACL_IDENT:
            // An empty ident means "not looked up", so unlike the other parts it does not become
            // "-" but stops the whole question.
            if (ch->ident[0] == '\0') {
                // the engine looks it up and asks again
                ch->state[ACL_IDENT] = CHECK_STATE_WANTED;
                memBufClean(&mb);
                return nullptr;
            }
            str = ch->ident;
            break;
        case EXT_ACL_SRC:
            str = dottedQuadText(ch->client_addr);
            break;
        case EXT_ACL_DST:
            str = request ? request->host : nullptr;
            break;
        case EXT_ACL_PROTO:
            str = request ? urlProtocolName(request->protocol) : nullptr;
            break;
        case EXT_ACL_PORT:
            if (request) {
                snprintf(buf, sizeof(buf), "%d", (int)request->port);
                str = buf;
            }
            break;
        case EXT_ACL_METHOD:
            str = request ? urlMethodName(request->method) : nullptr;
            break;
        case EXT_ACL_HEADER:
            if (request)
                sb = httpHeaderValueByName(&request->header, f->header);
            str = sb.buf;
            break;
        case EXT_ACL_HEADER_MEMBER:
            if (request)
                sb = httpHeaderListMemberByName(&request->header, f->header, f->member, f->separator);
            str = sb.buf;
            break;
        case EXT_ACL_HEADER_ID:
            if (request)
                sb = httpHeaderValueString(&request->header, f->header_id);
            str = sb.buf;
            break;
        case EXT_ACL_HEADER_ID_MEMBER:
            if (request)
                sb = httpHeaderListMemberById(&request->header, f->header_id, f->member, f->separator);
            str = sb.buf;
            break;
        }
        // Has to come before stringFree(), since for header parts str points into sb's buffer.
        externalAclAppendValue(&mb, def, str);
        stringFree(&sb);
    }
    for (const wordlist *arg = acl_data->arguments; arg; arg = arg->next)
        externalAclAppendValue(&mb, def, arg->key);
    char *key = xstrdup(mb.buf ? mb.buf : "");
    memBufClean(&mb);
    return key;
}

/* ------------------------------------------------------------ the cache */

int externalAclEntryExpired(const external_acl *def, const external_acl_entry *entry)
{
    // Only a result of 1 uses ttl; refusals and pending entries (-1) age by negative_ttl. The
    // comparison is strict: an answer dated 1000 with a ttl of 60 still holds at 1060 and has
    // expired at 1061.
    const int ttl = entry->result == 1 ? def->ttl : def->negative_ttl;
    return entry->date + ttl < velko_curtime;
}

// Returns whatever is stored, expired and pending entries included, so callers judge its age and
// result themselves. The table is absent until externalAclSetup() makes it and again once the
// definition is freed.
static external_acl_entry *external_acl_cache_get(external_acl *def, const char *key)
{
    if (def->cache == nullptr)
        return nullptr;
    return (external_acl_entry *)hash_lookup(def->cache, key);
}

// Called when an entry is stored again, not when it is read, so the list is ordered by last update
// and the tail is the entry updated longest ago.
static void external_acl_cache_touch(external_acl *def, external_acl_entry *entry)
{
    dlinkUnlink(&entry->lru, &def->lru_list);
    dlinkPrepend(entry, &entry->lru, &def->lru_list);
}

// Stores an answer, or with result -1 the mark that a question is pending. The strings are copied,
// because a helper's user and error point into its reply line. def->cache must exist.
static external_acl_entry *external_acl_cache_add(external_acl *def, const char *key, int result,
                                                  const char *user, const char *error)
{
    debug(82, 2)("external_acl_cache_add: Adding '%s' = %d\n", key, result);
    external_acl_entry *entry = external_acl_cache_get(def, key);
    // Updated in place rather than replaced, so the pending mark turns into the answer and a check
    // that holds the entry locked sees the new values.
    if (entry) {
        debug(82, 3)("external_acl_cache_add: updating existing entry\n");
        entry->date = velko_curtime;
        entry->result = result;
        xfree(entry->user);
        xfree(entry->error);
        entry->user = user ? xstrdup(user) : nullptr;
        entry->error = error ? xstrdup(error) : nullptr;
        external_acl_cache_touch(def, entry);
        return entry;
    }
    // Makes room before inserting: with a limit of 2 and two entries, the tail goes and the count
    // returns to 2. A pending entry can be dropped this way too; its reply then simply adds a new
    // one.
    if (def->cache_size && def->cache_entries >= def->cache_size && def->lru_list.tail)
        external_acl_cache_delete(def, (external_acl_entry *)def->lru_list.tail->data);
    entry = (external_acl_entry *)cbdataAllocate(CBDATA_external_acl_entry);
    entry->hash.key = xstrdup(key);
    entry->date = velko_curtime;
    entry->result = result;
    entry->user = user ? xstrdup(user) : nullptr;
    entry->error = error ? xstrdup(error) : nullptr;
    entry->def = def;
    hash_insert(def->cache, entry);
    dlinkPrepend(entry, &entry->lru, &def->lru_list);
    def->cache_entries++;
    return entry;
}

// An entry delivered to a checklist stays readable (invalid) while locked.
static void external_acl_cache_delete(external_acl *def, external_acl_entry *entry)
{
    // The entry leaves the table and the list while its key is still intact. The pointers are then
    // cleared, so a check that keeps the record locked reads nulls instead of freed strings.
    hash_unlink(def->cache, entry);
    dlinkUnlink(&entry->lru, &def->lru_list);
    def->cache_entries--;
    xfree(entry->hash.key);
    entry->hash.key = nullptr;
    xfree(entry->user);
    entry->user = nullptr;
    xfree(entry->error);
    entry->error = nullptr;
    cbdataFree(entry);
}

/* ------------------------------------------------------------ lookups */

// Hands an entry (or none) to a waiting check; the check keeps it locked.
static void externalAclCallback(ACL_EXTERNAL_CB *callback, void *data, external_acl_entry *entry)
{
    // The caller's data may have been freed while the helper was working. In that case nothing is
    // called and no lock is taken on the entry.
    if (!cbdataValid(data))
        return;
    if (entry)
        cbdataLock(entry);
    callback(data, entry);
}

// Does not unlink the state, so one that is on def->queue or in a chain has to be taken off first.
// Dropping the def lock may release the definition, so callers must not touch def afterwards
// unless something else holds it.
static void externalAclStateFree(externalAclState *state)
{
    xfree(state->key);
    cbdataUnlock(state->def);
    cbdataUnlock(state->callback_data);
    cbdataFree(state);
}

// Asks for an answer that aclMatchExternal() did not find. The callback may run before this
// returns (failed precondition, cached answer, overloaded pool) or later from
// externalAclHandleReply(), so the caller must be ready for both.
void externalAclLookup(aclCheck_t *ch, void *acl_data, ACL_EXTERNAL_CB *callback, void *callback_data)
{
    external_acl_data *acl = (external_acl_data *)acl_data;
    external_acl *def = acl->def;
    if (def->require_auth) {
        request_t *r = ch->request;
        const int state = r && r->auth_user_request && aclLookups.authenticateUserAuthenticated
                              ? aclLookups.authenticateUserAuthenticated(r->auth_user_request)
                              : 0;
        // Only 1 counts as authenticated; a missing request, missing user or unset hook gives 0
        // and ends the lookup without an entry.
        if (state != 1) {
            debug(82, 1)("externalAclLookup: %s user authentication failure (%d)\n", def->name, state);
            callback(callback_data, nullptr);
            return;
        }
    }
    char *key = externalAclMakeKey(ch, acl);
    if (!key) {
        debug(82, 1)("externalAclLookup: lookup in '%s', prerequisit failure\n", def->name);
        callback(callback_data, nullptr);
        return;
    }
    debug(82, 2)("externalAclLookup: lookup in '%s' for '%s'\n", def->name, key);
    externalAclState *state = (externalAclState *)cbdataAllocate(CBDATA_externalAclState);
    state->callback = callback;
    state->callback_data = callback_data;
    // The lock keeps the memory in place so that cbdataValid() can still be asked about it when
    // the reply arrives; externalAclStateFree() gives it back.
    cbdataLock(callback_data);
    state->key = key;
    state->def = def;
    cbdataLock(def);
    external_acl_entry *entry = external_acl_cache_get(def, key);
    if (entry && !externalAclEntryExpired(def, entry)) {
        // Another request may have brought the answer since this one was found missing, so a fresh
        // result is delivered without asking the helper.
        if (entry->result != -1) {
            externalAclCallback(callback, callback_data, entry);
            externalAclStateFree(state);
            return;
        }
        // An unexpired pending entry means the question may already be on its way, so the lookup
        // that sent it is searched for by key. If none is found, the code goes on and submits the
        // question.
        for (dlink_node *n = def->queue.head; n; n = n->next) {
            externalAclState *oldstate = (externalAclState *)n->data;
            if (strcmp(oldstate->key, key) == 0) {
                // answered together with the one asked first
                state->queue = oldstate->queue;
                // The newcomer goes in right behind the first: with A sent, then B and C arriving,
                // the chain is A, C, B. One reply serves them all.
                oldstate->queue = state;
                return;
            }
        }
    }
    // New questions are refused once as many are queued as helpers are running. With 5 running, a
    // queue of 4 still accepts and a queue of 5 does not; with none running, each one is refused.
    if (def->pool && def->pool->stats.queue_size < def->pool->n_running) {
        // Two extra bytes: the newline that ends the question and the terminating null.
        char *line = (char *)xmalloc(strlen(key) + 2);
        snprintf(line, strlen(key) + 2, "%s\n", key);
        // The pending mark and the queue link are put in place before the submission, because the
        // reply handler relies on both. An expired answer under the same key is overwritten by the
        // mark.
        external_acl_cache_add(def, key, -1, nullptr, nullptr);
        dlinkPrepend(state, &state->list, &def->queue);
        helperSubmit(def->pool, line, externalAclHandleReply, state);
        xfree(line);
        return;
    }
    // Whatever is cached is handed over, even an expired answer. aclMatchExternal() then lets an
    // old 0 or 1 decide and takes a pending or missing one as no match.
    debug(82, 1)("externalAclLookup: '%s' queue overload\n", def->name);
    // answered while the state still holds the caller's data locked
    externalAclCallback(callback, callback_data, external_acl_cache_get(def, key));
    externalAclStateFree(state);
}

// Reads one reply, stores it and wakes all who wait on it. A line such as "OK user=bob" gives
// result 1 and user "bob"; any other first word, or none, gives 0. A null reply means no answer
// came, so nothing is cached and the waiters get no entry.
static void externalAclHandleReply(void *data, char *reply)
{
    externalAclState *state = (externalAclState *)data;
    debug(82, 2)("externalAclHandleReply: reply=\"%s\"\n", reply ? reply : "<NULL>");
    int result = 0;
    char *user = nullptr;
    char *error = nullptr;
    if (reply) {
        char *cursor = nullptr;
        char *status = nextQuotedWord(reply, &cursor);
        if (status && strcmp(status, "OK") == 0)
            result = 1;
        // Words without '=' and unknown names are skipped, and a repeated name keeps its last
        // value. Unescaping comes after the split, so an escaped space or '=' inside a value
        // cannot break it up.
        while (char *t = nextQuotedWord(nullptr, &cursor)) {
            char *value = strchr(t, '=');
            if (!value)
                continue;
            *value++ = '\0';
            if (state->def->quote == QUOTE_METHOD_URL)
                urlUnescape(value);
            if (strcmp(t, "user") == 0)
                user = value;
            else if (strcmp(t, "error") == 0)
                error = value;
        }
    }
    external_acl *def = state->def;
    // Done before the validity test: the queue head lives in def, whose memory this state's lock
    // preserves even after a reconfiguration.
    dlinkUnlink(&state->list, &def->queue);
    external_acl_entry *entry = nullptr;
    if (cbdataValid(def)) {
        if (reply) {
            entry = external_acl_cache_add(def, state->key, result, user, error);
        } else {
            // Removing the mark lets the next lookup ask again instead of taking the question as
            // pending. An entry that already holds a real result is kept.
            external_acl_entry *pending = external_acl_cache_get(def, state->key);
            if (pending && pending->result == -1)
                external_acl_cache_delete(def, pending);
        }
    }
    // the chained ones leave with the first; the definition may go with
    // their locks, the entry belongs to the cache
    while (state) {
        // Read before the state is freed below.
        externalAclState *next = state->queue;
        externalAclCallback(state->callback, state->callback_data, entry);
        externalAclStateFree(state);
        state = next;
    }
}

// Answers from the cache: 1 match, 0 no match, -1 when something has to be fetched first. In the
// last case ch->state names what is wanted, and the check is expected to call again once it is
// there.
int aclMatchExternal(void *data, aclCheck_t *ch)
{
    external_acl_data *acl = (external_acl_data *)data;
    external_acl *def = acl->def;
    if (def->require_auth) {
        const int ti = aclAuthenticated(ch);
        if (ti != 1)
            return ti;
    }
    char *key = externalAclMakeKey(ch, acl);
    if (!key)
        return -1;  // the ident first
    const external_acl_entry *entry = external_acl_cache_get(def, key);
    // A pending or expired entry counts as missing here, which leads to externalAclLookup(), where
    // the two cases are told apart.
    if (entry && (entry->result == -1 || externalAclEntryExpired(def, entry)))
        entry = nullptr;
    // The state slot is shared by all external ACLs of a check, so external_asked tells whose
    // lookup finished. Without this branch an ACL whose answer could not be cached would ask for
    // it again and again.
    if (!entry && ch->state[ACL_EXTERNAL] == CHECK_STATE_FINISHED && ch->external_asked == data) {
        // this ACL's own lookup has answered: what it delivered decides,
        // an overloaded pool's old or pending answer, or none
        const external_acl_entry *given = (const external_acl_entry *)ch->external_entry;
        xfree(key);
        // An entry deleted from the cache meanwhile is no longer valid, and one still pending has
        // result -1; both fall through to 0.
        if (given && cbdataValid(given) && given->result >= 0)
            return given->result;
        return 0;
    }
    xfree(key);
    if (!entry) {
        ch->state[ACL_EXTERNAL] = CHECK_STATE_WANTED;
        return -1;
    }
    debug(82, 2)("aclMatchExternal: %s = %d\n", def->name, entry->result);
    return entry->result;
}

/* ------------------------------------------------------------ set-up and page */

void externalAclStats(StoreEntry *sentry)
{
    for (external_acl *p = Config.external_acl_type; p; p = p->next) {
        storeAppendFormat(sentry, "External ACL Statistics: %s\n", p->name);
        // Counts pending and expired entries as well, since expired ones stay until they are
        // updated, evicted or freed.
        storeAppendFormat(sentry, "Cache size: %d\n", p->cache_entries);
        if (p->pool)
            helperReport(sentry, p->pool);
        storeAppendFormat(sentry, "\n");
    }
}

// Can run again: a cache or pool that already exists is kept and its settings are filled in anew.
// Until this has run, a definition has no pool and its lookups take the overload path.
void externalAclSetup(void)
{
    externalAclTypes();
    for (external_acl *p = Config.external_acl_type; p; p = p->next) {
        if (!p->cache)
            p->cache = hash_new((HASHCMP *)strcmp, EXTERNAL_ACL_CACHE_BUCKETS, hash_key_times33);
        if (!p->pool)
            p->pool = helperNew(p->name);
        // The pool borrows this list and the definition keeps ownership, so the pool must be gone
        // before the list is freed.
        p->pool->cmdline = p->cmdline;
        p->pool->n_to_start = p->children;
        p->pool->ipc_type = IPC_PIPE;
        // Recomputed on each run; a single credential header in the format is enough to set it for
        // the whole pool.
        p->pool->secret = 0;
        for (const external_acl_format *f = p->format; f; f = f->next)
            if (externalAclFormatIsSecret(f))
                p->pool->secret = 1;
        // Comes last because the command line, child count, channel type and secret flag have to
        // be set before the helpers start.
        helperOpenServers(p->pool);
    }
    if (!external_acl_registered) {
        cachemgrRegister("external_acl", "External ACL stats", externalAclStats, 0, 1);
        external_acl_registered = 1;
    }
}

// Stops the helpers but leaves pools, caches and definitions allocated; free_external_acl_helper()
// releases those.
void externalAclHelpersShutdown(void)
{
    for (external_acl *p = Config.external_acl_type; p; p = p->next)
        if (p->pool)
            helperShutdown(p->pool);
}
