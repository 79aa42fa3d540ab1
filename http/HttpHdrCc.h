// Cache-Control values: directive table, parsing, packing and joining.
#pragma once

#include "core/String.h"

struct Packer;
struct StatHist;
struct HttpHeaderFieldInfo;

// Directive ids index the mask; the table lists only-if-cached (10)
// before max-age.
enum http_hdr_cc_type {
    CC_PUBLIC = 0,
    CC_PRIVATE,
    CC_NO_CACHE,
    CC_NO_STORE,
    CC_NO_TRANSFORM,
    CC_MUST_REVALIDATE,
    CC_PROXY_REVALIDATE,
    CC_MAX_AGE,
    CC_S_MAXAGE,
    CC_MAX_STALE,
    CC_ONLY_IF_CACHED,
    CC_OTHER,
    CC_ENUM_END
};

struct HttpHdrCc {
    int mask;       // bit n for directive id n
    int max_age;    // seconds, -1 when not given
    int s_maxage;
    int max_stale;
};

// Directive information by id (names and repeat counters).
extern HttpHeaderFieldInfo *CcFieldsInfo;

void httpHdrCcModuleInit(void);
void httpHdrCcModuleClean(void);

HttpHdrCc *httpHdrCcAllocate(void);
void httpHdrCcDelete(HttpHdrCc *cc);
HttpHdrCc *httpHdrCcDuplicate(const HttpHdrCc *cc);
// NULL when no directive was recognised or set.
HttpHdrCc *httpHdrCcParse(const String *list);
void httpHdrCcPackTo(const HttpHdrCc *cc, Packer *p);
void httpHdrCcJoin(HttpHdrCc *cc, const HttpHdrCc *other);
void httpHdrCcAssignMaxAge(HttpHdrCc *cc, int max_age);
void httpHdrCcAssignSMaxAge(HttpHdrCc *cc, int s_maxage);
void httpHdrCcCountDirectives(const HttpHdrCc *cc, StatHist *hist);
// The id of a directive name of len bytes (any case), -1 when not in the table.
int httpHdrCcIdOf(const char *name, int len);
// Name of a directive id ("Other," for CC_OTHER).
const char *httpHdrCcNameOfId(int id);
int httpHdrCcHas(const HttpHdrCc *cc, http_hdr_cc_type id);
