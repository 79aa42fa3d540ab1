// Gopher menu, search-result and CSO converter under arbitrary server
// bytes: the first byte picks the conversion, the second how the rest is
// cut into reads. The page must not depend on where the reads were cut,
// the carried line must stay inside its buffer, and every "<" of the page
// must open markup of our own (server text is escaped).
#include "fuzz_common.h"

#include "core/util.h"
#include "server/gopher.h"

#include <cstring>
#include <string>
#include <vector>

static const int fuzz_conversions[] = {GOPHER_HTML_DIR, GOPHER_HTML_INDEX_RESULT, GOPHER_HTML_CSO_RESULT};

static const char *const our_markup[] = {
    "<!DOCTYPE HTML PUBLIC", "<HTML>", "</HTML>", "<HEAD>", "</HEAD>", "<TITLE>", "</TITLE>",
    "<STYLE type=", "<!--BODY{", "</STYLE>", "<BODY>", "</BODY>", "<H1>", "</H1>", "<H2>", "</H2>",
    "<PRE>", "</PRE>", "<HR noshade size=\"1px\">", "<ADDRESS>", "</ADDRESS>", "<IMG border=\"0\" SRC=\"",
    "<A HREF=\"", "</A>", "<br>", "<i>", "</i>", "<P>", "</P>",
};

static std::string convert(int conversion, const uint8_t *data, size_t size, size_t piece)
{
    std::vector<char> carry(GOPHER_BUF_SZ);
    GopherStateData gs{};
    gs.conversion = conversion;
    gs.buf = carry.data();
    MemBuf out;
    memBufDefInit(&out);
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        gopherHtmlConvert(&gs, "gopher://fuzz.test/1/", (const char *)data + at, (int)n, &out);
        FUZZ_CHECK(gs.len >= 0 && gs.len < GOPHER_BUF_SZ);
    }
    gopherHtmlFinish(&gs, &out);
    std::string page(out.buf, (size_t)out.size);
    memBufClean(&out);
    return page;
}

static void checkMarkup(const std::string &page)
{
    for (size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
        bool ours = false;
        for (const char *m : our_markup)
            if (page.compare(at, strlen(m), m) == 0)
                ours = true;
        FUZZ_CHECK(ours);
    }
    // an attribute value ends with its own quote, right before ">"; the
    // search goes on after it, since an escaped value may hold "HREF="
    for (size_t at = page.find("HREF=\""); at != std::string::npos;) {
        const size_t end = page.find('"', at + 6);
        FUZZ_CHECK(end != std::string::npos && page.compare(end, 2, "\">") == 0);
        FUZZ_CHECK(page.find_first_of("<>", at + 6) >= end);
        at = page.find("HREF=\"", end + 1);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzzInit();
        Config.visible_hostname = xstrdup("fuzz.test");
        ready = true;
    }
    if (size < 2)
        return 0;
    const int conversion = fuzz_conversions[data[0] % 3];
    const size_t piece = (size_t)data[1] % 97 + 1;
    const std::string whole = convert(conversion, data + 2, size - 2, size);
    FUZZ_CHECK(convert(conversion, data + 2, size - 2, piece) == whole);
    checkMarkup(whole);
    return 0;
}
