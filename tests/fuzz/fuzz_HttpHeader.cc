// Header parser fuzz target: the first byte picks the owner and the
// relaxed/strict parser, the rest is the header block. A parsed header is
// packed, read back and walked through every accessor.
#include "http/HttpHeader.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/mem.h"
#include "core/util.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHdrContRange.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpReply.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <cstring>
#include <strings.h>

// Parses the input as a header block and aborts when two ways to the same answer differ: the
// running length against the packed text, the name lookup against a plain table search. An
// accepted header is packed, read through its accessors and checked entry by entry, and its text
// then fills a second header that is updated from the first. The parser mode lives in the global
// Config and outlasts a run, so each run sets it before parsing.
static std::string packed(const HttpHeader *hdr)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerBindMemBuf(&p, &mb);
    httpHeaderPackTo(hdr, &p);
    std::string s(mb.buf, (size_t)mb.size);
    packerRelease(&p);
    memBufClean(&mb);
    return s;
}

// The table's field type selects the accessors, so each id is read only in ways that fit it. Plain
// results are dropped; those that own memory are freed here.
static void walkAccessors(HttpHeader *hdr)
{
    for (int i = 0; i < HDR_OTHER; i++) {
        const http_hdr_type id = (http_hdr_type)i;
        const HttpHeaderFieldInfo *info = &Headers[id];
        // List headers are read as one joined value and skip the switch, whatever their type.
        if (headerMaskTest(ListHeadersMask, id)) {
            String s = httpHeaderJoinedList(hdr, id);
            stringFree(&s);
            continue;
        }
        switch (info->type) {
        case ftInt:
            (void)httpHeaderIntValue(hdr, id);
            (void)httpHeaderSizeValue(hdr, id);
            break;
        case ftStr:
            (void)httpHeaderFirstString(hdr, id);
            (void)httpHeaderLastString(hdr, id);
            break;
        case ftDate_1123:
            (void)httpHeaderTimeValue(hdr, id);
            break;
        case ftETag:
            (void)httpHeaderEntityTag(hdr, id);
            break;
        case ftDate_1123_or_ETag:
            (void)httpHeaderTimeOrTag(hdr, id);
            break;
        // Other types are passed over here; cache control, range and content range have their own
        // calls after the loop.
        default:
            break;
        }
    }
    if (HttpHdrCc *cc = httpHeaderCacheControl(hdr))
        httpHdrCcDelete(cc);
    if (HttpHdrRange *r = httpHeaderRange(hdr)) {
        (void)httpHdrRangeWillBeComplex(r);
        (void)httpHdrRangeFirstOffset(r);
        (void)httpHdrRangeMinOffset(r, 1000000);
        // Canonizing comes last because it changes the range: the offset calls above see the specs
        // as the client sent them.
        if (httpHdrRangeCanonize(r, 1000000))
            (void)httpHdrRangeIsComplex(r);
        httpHdrRangeDelete(r);
    }
    if (HttpHdrContRange *cr = httpHeaderContentRange(hdr))
        httpHdrContRangeDelete(cr);
    (void)httpHeaderHasConnectionToken(hdr, "keep-alive");
    (void)httpHeaderDecodedCredentials(hdr, HDR_PROXY_AUTHORIZATION, "Basic");
    String v = httpHeaderValueByName(hdr, "X-Fuzz");
    stringFree(&v);
}

// The name lookup as a search of the whole table, compared case-blind.
static int searchedIdOfName(const char *name, int len)
{
    for (int id = 0; id < HDR_ENUM_END; id++) {
        const char *known = httpHeaderNameOfId((http_hdr_type)id);
        if ((int)strlen(known) == len && strncasecmp(known, name, (size_t)len) == 0)
            return id;
    }
    return -1;
}

// Every entry's id is what a search finds for its name, and an entry given
// its own value again packs as before.
static void checkEntries(HttpHeader *hdr, const std::string &text)
{
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (HttpHeaderEntry *e = httpHeaderNextEntry(hdr, &pos)) {
        const int found = searchedIdOfName(e->name.buf, e->name.len);
        // For an unknown name the search gives -1 while the entry carries HDR_OTHER, so that id is
        // mapped to -1 before comparing.
        if (found != (e->id == HDR_OTHER ? -1 : e->id))
            abort();
        // The new value is the entry's own buffer, so a setter that released the old value before
        // copying would fail here.
        httpHeaderEntrySetValue(e, e->value.buf, e->value.len);
    }
    if (packed(hdr) != text)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialized = false;
    if (!initialized) {
        memInit();
        cbdataInit();
        httpHeaderModuleInit();
        httpReplyModuleInit();
        initialized = true;
    }
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    Config.relaxed_header_parser = control & 1;
    // Bit 0 sets the parser mode and bit 1 the owner: a control byte of 2 means strict parsing of
    // reply headers, 1 relaxed parsing of request headers. Higher bits have no effect.
    const http_hdr_owner_type owner = (control & 2) ? hoReply : hoRequest;
    const char *start = (const char *)data + 1;
    const char *end = (const char *)data + size;

    // the lookup agrees with the search on each start of the input
    for (int len = 0; len <= 34 && len <= end - start; len++)
        if (httpHeaderIdOfName(start, len) != searchedIdOfName(start, len))
            abort();

    // Masking gets the raw block before any parsing, so it also meets blocks the parser refuses.
    char *shown = httpHeaderMaskBlock(start, end);
    xfree(shown);

    HttpHeader hdr;
    httpHeaderInitFor(&hdr, owner);
    if (httpHeaderParseFields(&hdr, start, end)) {
        const std::string text = packed(&hdr);
        // the running size always matches what packing writes
        if (hdr.len != (int)text.size())
            abort();
        walkAccessors(&hdr);
        checkEntries(&hdr, text);
        // The second parse's result is ignored: the update runs on whatever this header then
        // holds, and its length must match its packed size either way.
        HttpHeader again;
        httpHeaderInitFor(&again, owner);
        (void)httpHeaderParseFields(&again, text.data(), text.data() + text.size());
        httpHeaderUpdateFrom(&again, &hdr, &Denied304HeadersMask);
        if (again.len != (int)packed(&again).size())
            abort();
        httpHeaderClean(&again);
        (void)httpHeaderDeleteName(&hdr, "x-fuzz");
    } else if (hdr.entries.count || hdr.len) {
        abort(); // a failed parse leaves nothing behind
    }
    httpHeaderClean(&hdr);
    return 0;
}
