// Cache-manager requests as a client sends them: the first byte says
// whether Basic credentials come along; the rest is the text after
// "cache_object://", then (after the first line end) the credentials
// "user:password" that go Base64-encoded into an Authorization field.
// A password-guarded action runs only with its password, and the
// password maskers of the logs are stable on their own output.
#include "http/cache_manager.h"

#include "core/codecs.h"
#include "core/util.h"
#include "fuzz_common.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"

#include <cstring>
#include <string>

static const char secret[] = "fuzz-pw";

static void fuzzPage(StoreEntry *)
{
}

static void setUp(void)
{
    static bool started = false;
    if (started)
        return;
    fuzzInit();
    cachemgrRegisterBuiltins();
    cachemgrRegister("t_open", "open page", fuzzPage, 0, 1);
    cachemgrRegister("t_secret", "guarded page", fuzzPage, 1, 1);
    CacheMgrPassword *line = (CacheMgrPassword *)xcalloc(1, sizeof(*line));
    line->passwd = xstrdup(secret);
    wordlistAppend(&line->actions, "t_secret");
    Config.cachemgr_passwd = line;
    started = true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    if (size < 1)
        return 0;
    const std::string rest((const char *)data + 1, size - 1);
    const size_t nl = rest.find('\n');
    std::string url = "cache_object://" + rest.substr(0, nl);
    url = url.substr(0, strnlen(url.c_str(), MAX_URL - 1));
    const std::string credentials = nl == std::string::npos ? "" : rest.substr(nl + 1);

    request_t *request = requestRetain(requestAllocate(METHOD_GET, PROTO_CACHE_OBJECT, "/"));
    if (data[0] & 1) {
        const std::string field = std::string("Basic ") + base64EncodeBytes(credentials.data(), (int)credentials.size());
        httpHeaderAddString(&request->header, HDR_AUTHORIZATION, field.c_str());
    }
    CacheMgrRequest *mgr = cachemgrParseUrl(url.c_str());
    if (mgr) {
        FUZZ_CHECK(cachemgrFindAction(mgr->action) != nullptr);
        cachemgrParseHeaders(mgr, request);
        if (cachemgrCheckPassword(mgr) == 0 && strcmp(mgr->action, "t_secret") == 0)
            FUZZ_CHECK(mgr->passwd && strcmp(mgr->passwd, secret) == 0);
        cachemgrStateFree(mgr);
    }
    requestRelease(request);

    // masking what is already masked changes nothing
    const std::string masked = maskManagerPasswords(url);
    FUZZ_CHECK(maskManagerPasswords(masked) == masked);
    const std::string login_masked = maskUrlPasswords(rest);
    FUZZ_CHECK(maskUrlPasswords(login_masked) == login_masked);
    return 0;
}
