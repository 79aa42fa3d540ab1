// Cache-Control values from clients and origins: parse, pack, parse again
// gives the same directives and values and the same text; a directive name
// is found as a search of the table finds it.
#include "http/HttpHdrCc.h"
#include "fuzz_common.h"

#include <cstring>
#include <strings.h>

static HttpHdrCc *parseText(const std::string &text)
{
    String s = {0, 0, nullptr};
    stringInitFromBytes(&s, text.data(), (int)text.size());
    HttpHdrCc *cc = httpHdrCcParse(&s);
    stringFree(&s);
    return cc;
}

// The directive whose name is the len bytes at name, any case, by a search.
static int searchedIdOf(const char *name, int len)
{
    for (int id = 0; id < CC_ENUM_END; id++) {
        const char *known = httpHdrCcNameOfId(id);
        if ((int)strlen(known) == len && strncasecmp(known, name, (size_t)len) == 0)
            return id;
    }
    return -1;
}

// Directives the proxy does not know are read but never packed again.
static bool sameValue(const HttpHdrCc *a, const HttpHdrCc *b)
{
    const int known = ~(1 << CC_OTHER);
    return (a->mask & known) == (b->mask & known) && a->max_age == b->max_age &&
           a->s_maxage == b->s_maxage && a->max_stale == b->max_stale;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzInit();
    // the lookup agrees with the search on each start of the input
    for (int len = 0; len <= 34 && (size_t)len <= size; len++)
        FUZZ_CHECK(httpHdrCcIdOf((const char *)data, len) == searchedIdOf((const char *)data, len));
    const std::string text((const char *)data, size);
    if (text.find('\0') != std::string::npos)
        return 0;
    HttpHdrCc *cc = parseText(text);
    if (!cc)
        return 0;
    const std::string packed = fuzzPacked([cc](Packer *p) { httpHdrCcPackTo(cc, p); });
    HttpHdrCc *again = parseText(packed);
    if (packed.empty()) {
        // only directives it does not know: nothing to pack, nothing to read
        FUZZ_CHECK(again == nullptr && cc->mask == (1 << CC_OTHER));
        httpHdrCcDelete(cc);
        return 0;
    }
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(sameValue(cc, again));
    FUZZ_CHECK(fuzzPacked([again](Packer *p) { httpHdrCcPackTo(again, p); }) == packed);
    HttpHdrCc *joined = httpHdrCcDuplicate(cc);
    FUZZ_CHECK(sameValue(cc, joined) && joined->mask == cc->mask);
    httpHdrCcJoin(joined, again);
    httpHdrCcDelete(joined);
    httpHdrCcDelete(again);
    httpHdrCcDelete(cc);
    return 0;
}
