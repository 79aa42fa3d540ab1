// Basic credential decoder fuzz target: the bytes are a Proxy-Authorization
// value. Whatever it holds, a decoded user name keeps within the 63
// characters of user:password, and neither name nor password carries a
// line end into the helper's line.
#include "config/auth_basic.h"
#include "config/authenticate.h"
#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/event.h"
#include "core/mem.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int basic = -1;
    if (basic < 0) {
        memInit();
        cbdataInit();
        eventSetup();
        authenticateSchemeInit();
        authenticateSetup(&Config.auth_param);  // the username cache
        basic = authenticateSchemeIndex("basic");
        Config.authenticate_ttl = 0;
    }
    std::string value((const char *)data, size);
    value = value.c_str();  // a header value ends at its first NUL
    auth_user_request *r = authenticateAuthUserRequestNew();
    authenticateAuthUserRequestLock(r);
    authscheme_list[basic].decodeCredentials(r, value.c_str());
    if (r->auth_user) {
        const char *name = authscheme_list[basic].userName(r->auth_user);
        if (!name || strlen(name) > 63 || strpbrk(name, "\r\n"))
            __builtin_trap();
        const basic_request_data *rd = (const basic_request_data *)r->scheme_data;
        if (rd && (strlen(rd->passwd) + strlen(name) > 62 || strpbrk(rd->passwd, "\r\n") || !rd->passwd[0]))
            __builtin_trap();
    }
    authenticateAuthUserRequestUnlock(r);
    // users held only by the cache go at once
    authenticateProxyUserCacheCleanup(nullptr);
    eventDelete(authenticateProxyUserCacheCleanup, nullptr);
    return 0;
}
