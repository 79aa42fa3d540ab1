// The 14-digit stamps of FTP listings come from servers: any text is read
// without harm, and a time read back from its own stamp is the same time.
#include "core/codecs.h"
#include "fuzz_common.h"

#include <ctime>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool zoned = false;
    if (!zoned) {
        // stamps are local time: one zone without daylight saving
        setenv("TZ", "UTC", 1);
        tzset();
        zoned = true;
    }
    const std::string text((const char *)data, size);
    const time_t t = parseCompactTime(text.c_str());
    if (t == 0 || t == (time_t)-1)
        return 0;
    struct tm tm;
    if (!localtime_r(&t, &tm) || tm.tm_year + 1900 < 1000 || tm.tm_year + 1900 > 9999)
        return 0;
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &tm);
    FUZZ_CHECK(parseCompactTime(stamp) == t);
    return 0;
}
