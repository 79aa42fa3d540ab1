// URL parser fuzz target: the first byte picks the method and the
// white-space and query settings, the rest is the URL text.
#include "http/url.h"
#include "config/cache_cf.h"
#include "core/codecs.h"
#include "core/mem.h"
#include "core/util.h"
#include "http/HttpRequest.h"

#include <cstdint>
#include <cstring>
#include <string>

static const method_t fuzz_methods[] = {METHOD_GET, METHOD_CONNECT, METHOD_POST, METHOD_HEAD,
                                        METHOD_PUT, METHOD_TRACE, METHOD_PURGE, METHOD_EXT00};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialized = false;
    if (!initialized) {
        memInit();
        urlInitialize();
        initialized = true;
    }
    if (size < 1)
        return 0;
    uint8_t control = data[0];
    method_t method = fuzz_methods[control & 7];
    Config.uri_whitespace = (control >> 3) % 5;
    Config.strip_query_terms = (control >> 6) & 1;
    static char domain[] = ".fuzz.example";
    Config.append_domain = (control & 0x80) ? domain : nullptr;

    std::string url((const char *)data + 1, size - 1);
    request_t *r = urlParse(method, url.data());
    if (r) {
        requestRetain(r);
        // the log form made alone and the one taken from the kept key form
        const std::string alone = urlCanonicalForLog(r);
        (void)urlCanonicalOf(r);
        const char *logged = urlCanonicalForLog(r);
        if (alone != logged)
            __builtin_trap();
        // and it never holds a control byte (the client side relies on it)
        for (const char *p = logged; *p; p++)
            if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
                __builtin_trap();
        // The logged form never carries the password of the login.
        if (strchr(r->login, ':')) {
            std::string full = std::string(urlProtocolName(r->protocol)) + "://" + r->login + "@";
            if (strncmp(logged, full.c_str(), full.size()) == 0)
                __builtin_trap();
        }
        (void)urlMethodFitsProtocol(r);
        (void)matchDomainName(r->host, ".example.com");
        requestRelease(r);
    }
    std::string copy((const char *)data + 1, size - 1);
    char *decoded = urlPercentDecode(copy.data(), 1);
    xfree(decoded);
    (void)urlUnescape(copy.data());
    Config.append_domain = nullptr;
    return 0;
}
