// FTP listing parser and directory-page lines under arbitrary listing
// bytes: the first byte picks the parser flags and the column width, the
// rest is split into lines. No text of the server may open a tag of its
// own in the page: every "<" there starts one of the page's links or icons.

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/mem.h"
#include "server/ftp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static bool ftpFuzzTagIsOurs(const char *p)
{
    return strncmp(p, "<A HREF=\"", 9) == 0 || strncmp(p, "</A>", 4) == 0 || strncmp(p, "<IMG border=", 12) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialized = false;
    if (!initialized) {
        memInit();
        initialized = true;
    }
    if (size < 1)
        return 0;
    static FtpStateData st;
    memset(&st, 0, sizeof(st));
    st.flags.tried_nlst = data[0] & 1;
    st.flags.skip_whitespace = (data[0] >> 1) & 1;
    st.flags.no_dotdot = (data[0] >> 2) & 1;
    st.flags.root_dir = (data[0] >> 3) & 1;
    static const unsigned widths[] = {32, 1, 0, 251, 1000, 20, 5, 64};
    Config.ftp_list_width = widths[(data[0] >> 4) & 7];
    std::string text((const char *)data + 1, size - 1);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t eol = text.find_first_of("\r\n", pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() + 1 : eol + 1;
        line.resize(strlen(line.c_str()));
        ftpListParts *p = ftpListParseParts(line.c_str(), st.flags);
        if (p && (!p->name || !*p->name))
            abort();
        ftpListPartsFree(&p);
        MemBuf mb;
        memBufDefInit(&mb);
        ftpHtmlifyListEntry(line.c_str(), &st, &mb);
        std::string html(mb.buf ? mb.buf : "", (size_t)mb.size);
        memBufClean(&mb);
        if (line != "<internal-dirup>") {
            for (size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1))
                if (!ftpFuzzTagIsOurs(html.c_str() + i))
                    abort();
        }
    }
    return 0;
}
