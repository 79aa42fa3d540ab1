// The access log's lines of texts from outside (the URL, a user name):
// each line holds the URL with exactly its blanks, controls, DEL and double
// quotes escaped, and never a line end; in both line forms.
#include "fuzz_common.h"
#include "http/access_log.h"

#include <cstring>

static std::string urlAsLogged(const std::string &url)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : url) {
        if (c > 0x20 && c != 0x7F && c != '"') {
            out += (char)c;
        } else if (c == '\n' || c == '\r') {
            out += '\\';
            out += c == '\n' ? 'n' : 'r';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzInit();
    // the URL up to the first NUL, a user name after it
    const std::string text((const char *)data, size);
    const std::string url = text.substr(0, text.find('\0'));
    const std::string user = url.size() < text.size() ? text.substr(url.size() + 1) : std::string();
    AccessLogRecord al{};
    al.url = url.c_str();
    al.http.method = METHOD_GET;
    al.http.code = 200;
    al.http.content_type = "a/b";
    al.http.version.major = 1;
    inet_aton("10.0.0.1", &al.cache.caddr);
    al.cache.authuser = user.empty() ? nullptr : user.c_str();
    static char line[16384];
    for (int common = 0; common < 2; common++) {
        Config.emulate_httpd_log = common;
        const int n = accessLogFormatLine(&al, line, sizeof(line));
        FUZZ_CHECK(n >= 0 && (size_t)n < sizeof(line));
        const std::string got(line, (size_t)n);
        FUZZ_CHECK(got.find('\n') == std::string::npos && got.find('\r') == std::string::npos);
        const std::string logged = url.empty() ? "" : urlAsLogged(url);
        if (n < 4000) {
            FUZZ_CHECK(got.find(common ? "\"GET " + logged + " HTTP/1.0\"" : " GET " + logged + " ") !=
                       std::string::npos);
        }
    }
    Config.emulate_httpd_log = 0;
    return 0;
}
