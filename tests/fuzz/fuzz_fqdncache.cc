// A PTR reply under arbitrary bytes, decoded and parsed into the FQDN cache
// as the DNS client hands it over: whatever name the cache then answers
// with must be a clean host name, and nothing may leak or read outside.

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "server/fqdncache.h"
#include "server/rfc1035.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
void (*pending_cb)(void *, rfc1035_answer *, int, const char *) = nullptr;
void *pending_data = nullptr;

void captureQuery(struct in_addr, void (*cb)(void *, rfc1035_answer *, int, const char *), void *data)
{
    pending_cb = cb;
    pending_data = data;
}

void checkName(const char *name, void *)
{
    if (name && !fqdncacheNameIsClean(name, RFC1035_MAXHOSTNAMESZ + 1))
        abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        memInit();
        cbdataInit();
        eventSetup();
        Config.fqdncache_size = 64;
        Config.positive_dns_ttl = 3600;
        Config.negative_dns_ttl = 60;
        fqdncache_resolver = captureQuery;
        ready = true;
    }
    fqdncacheInit();
    struct in_addr addr;
    inet_pton(AF_INET, "192.0.2.1", &addr);
    fqdncache_nbgethostbyaddr(addr, checkName, nullptr);
    if (!pending_cb)
        abort();

    rfc1035_answer *answers = nullptr;
    unsigned short id = 0;
    const int n = rfc1035ParseAnswers((const char *)data, size, &answers, &id);
    auto cb = pending_cb;
    pending_cb = nullptr;
    cb(pending_data, answers, n, n < 0 ? rfc1035_error_message : nullptr);
    if (n > 0)
        rfc1035FreeAnswers(answers, n);

    const fqdncache_entry *f = fqdncacheFind("192.0.2.1");
    if (!f || f->name_count > FQDN_MAX_NAMES || (f->flags.negcached && f->name_count != 0))
        abort();
    for (int k = 0; k < f->name_count; k++)
        checkName(f->names[k], nullptr);
    checkName(fqdncacheGetCachedName(addr, 0), nullptr);
    fqdncacheFreeMemory();
    return 0;
}
