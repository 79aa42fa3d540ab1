// Header helpers: comma lists, number parsing, log prefixes, secret
// masking for dumps, and the header_access / header_replace filter.
#pragma once

#include "core/String.h"
#include "http/HttpHeader.h"

#include <cstdint>

struct acl_access;
struct request_t;

// Comma lists. Iteration starts with *pos = NULL; quotes protect the
// delimiter and a backslash inside quotes makes the next character literal.
int strListNextItem(const String *str, char del, const char **item, int *ilen, const char **pos);
int strListContains(const String *list, const char *word, char del);
// Appends del and a blank first when the list is not empty. An item that
// would make the list too long for a String is refused (returns 0).
int strListAppendItem(String *list, const char *item, char del);
int strListAppendBytes(String *list, const char *item, int len, char del);
int strListHasSubstring(const String *list, const char *text, char del);

// Decimal numbers of header values; values outside the type fail.
int httpHeaderParseIntText(const char *start, int *value);
int httpHeaderParseSizeText(const char *start, int64_t *value);

// At most 511 characters of the text (to end, or to the NUL when end is
// NULL) in a static buffer, for log messages; credentials are masked.
const char *httpHeaderTextPrefix(const char *start, const char *end);

// Whether a field's value is a credential that dumps must not show.
int httpHeaderIsSecretField(int id);
// The value as a dump may show it: a credential keeps its first word (the
// scheme) and shows "***" for the rest; other values are returned as they are.
// The masked form is written into buf.
const char *httpHeaderMaskedValue(int id, const char *value, char *buf, int bufsize);
// A copy (xmalloc) of a raw header block with credential values masked.
char *httpHeaderMaskBlock(const char *start, const char *end);

// Header filter rules, one per header id (HDR_OTHER included), filled by
// the configuration. The HDR_OTHER record's next field heads the named
// rules for fields the table does not know.
struct HeaderAccessEntry {
    acl_access *access_list;  // NULL: the field is allowed
    char *replacement;        // header_replace text (owned), or NULL
    char *name;               // only in named records
    HeaderAccessEntry *next;
};

// Decides one access list against a request: 1 allow, 0 deny.
typedef int HeaderAccessCheck(acl_access *list, request_t *request);

// Keeps (1) or removes (0) one entry; a denied entry with a replacement
// text is kept carrying that text.
int httpHeaderEntryAllowed(HttpHeaderEntry *e, request_t *request);
void httpHeaderFilterByAccess(HttpHeader *hdr, request_t *request);
// The same over a given table and checker.
int httpHeaderEntryAllowedBy(HttpHeaderEntry *e, request_t *request, HeaderAccessEntry *table,
                             HeaderAccessCheck *check);
void httpHeaderFilterBy(HttpHeader *hdr, request_t *request, HeaderAccessEntry *table,
                        HeaderAccessCheck *check);
// The rule for an entry: a named rule (any letter case) for fields outside
// the table, else the rule of its id ("Other" for unknown names).
HeaderAccessEntry *httpHeaderAccessRuleFor(HeaderAccessEntry *table, const HttpHeaderEntry *e);
