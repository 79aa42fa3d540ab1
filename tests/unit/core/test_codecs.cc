#include "core/codecs.h"
#include "core/util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Output of a shell command, trailing newline removed.
std::string runCommand(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    pclose(f);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Sets TZ for one test and puts the old value back.
class ZoneFixture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char *old = getenv("TZ");
        had_tz_ = old != nullptr;
        if (old)
            old_tz_ = old;
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void useZone(const char *zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }

  private:
    bool had_tz_ = false;
    std::string old_tz_;
};

const char *const kZones[] = {
    "UTC", "America/New_York", "America/St_Johns", "Asia/Kolkata", "Australia/Lord_Howe",
    "Pacific/Kiritimati", "Europe/Berlin",
};

// Instants chosen for: the epoch, a one-digit day, a leap day, the 32-bit
// wrap, daylight saving on and off, two-digit years on both sides of 70,
// and the far end of the century.
const time_t kInstants[] = {
    0,          784111777,  951782400,  1709251199, 2147483648LL,
    1689300000, 1700000000, 3100000000LL, 4102444799LL,
};

} // namespace

/* ---------------------------------------------------------------- Base64 */

TEST(Base64, EncodeAndDecodeMatchCoreutils)
{
    std::vector<std::string> inputs = {
        "", "A", "AB", "ABC", "ABCD", "Aladdin:open sesame", "user:p@ss:with:colons",
    };
    std::string high;
    for (int c = 1; c < 256; c++)
        high += (char)c;
    inputs.push_back(high);

    char path[] = "/tmp/velko_b64_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const std::string &in : inputs) {
        FILE *f = fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        fwrite(in.data(), 1, in.size(), f);
        fclose(f);
        std::string expected = runCommand(std::string("base64 -w0 ") + path);

        EXPECT_EQ(base64EncodeBytes(in.data(), (int)in.size()), expected) << "input size " << in.size();
        EXPECT_EQ(base64Decode(expected.c_str()), in);
        char *alloc = base64DecodeAlloc(expected.c_str());
        EXPECT_EQ(std::string(alloc), in);
        xfree(alloc);
    }
    unlink(path);
    EXPECT_STREQ(base64Encode("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(base64Encode(nullptr), nullptr);
    EXPECT_EQ(base64Decode(nullptr), nullptr);
    EXPECT_EQ(base64DecodeAlloc(nullptr), nullptr);
}

TEST(Base64, DecodersDifferOnBreaksInside)
{
    // "Hello World" split by a blank and a line break
    EXPECT_STREQ(base64Decode("SGVs bG8g\r\nV29y bGQ="), "Hello World");

    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"SGVs bG8g", "Hel"},     // stops at the blank
        {"  \tSGVsbG8=", "Hello"}, // leading blanks skipped, padding ends the run
        {"SGVsbA", "Hell"},       // final group of two characters: one byte
        {"SGVsbG8", "Hello"},     // final group of three: two bytes
        {"SGVsb", "Hel"},         // a single leftover character gives nothing
        {"=QUJD", ""},
    };
    for (const auto &c : cases) {
        char *got = base64DecodeAlloc(c.in);
        EXPECT_STREQ(got, c.out) << c.in;
        xfree(got);
    }
}

TEST(Base64, LongInputsStayInsideTheBuffers)
{
    std::string in(7000, 'x');
    std::string enc = base64EncodeBytes(in.data(), (int)in.size());
    EXPECT_EQ(enc.size(), 8188u);
    EXPECT_EQ(enc.substr(0, 8), "eHh4eHh4");

    std::string big(20000, 'Q');
    std::string dec = base64Decode(big.c_str());
    EXPECT_LE(dec.size(), 8191u);
    EXPECT_GE(dec.size(), 8180u);
}

/* ----------------------------------------------------------------- Dates */

TEST_F(ZoneFixture, DatesMatchGnuDateInEveryZone)
{
    for (const char *zone : kZones) {
        useZone(zone);
        for (time_t t : kInstants) {
            // RFC 1123, RFC 850 (two-digit year), asctime, one-digit-day
            // variants of the first two, and the log stamp in the zone.
            const std::string fmt = " '+%a, %d %b %Y %H:%M:%S GMT%n%A, %d-%b-%y %H:%M:%S GMT%n"
                                    "%a %b %e %H:%M:%S %Y%n%a, %-d %b %Y %H:%M:%S GMT%n"
                                    "%A, %-d-%b-%y %H:%M:%S GMT%n%d/%b/%Y:%H:%M:%S %z'";
            const std::string at = " -d @" + std::to_string((long long)t);
            std::string utc = runCommand("LC_ALL=C date -u" + at + fmt);
            std::vector<std::string> u = splitLines(utc);
            std::vector<std::string> local = splitLines(runCommand("LC_ALL=C TZ=" + std::string(zone) + " date" + at + fmt));
            ASSERT_EQ(u.size(), 6u) << utc;
            ASSERT_EQ(local.size(), 6u);
            SCOPED_TRACE(std::string(zone) + " " + u[0]);

            EXPECT_EQ(rfc1123DateString(t), u[0]);
            EXPECT_EQ(rfc1123DateParse(u[0].c_str()), t);
            EXPECT_EQ(rfc1123DateParse(u[2].c_str()), t);
            EXPECT_EQ(rfc1123DateParse(u[3].c_str()), t);
            struct tm tm;
            gmtime_r(&t, &tm);
            if (tm.tm_year < 170) { // two-digit years reach 2069
                EXPECT_EQ(rfc1123DateParse(u[1].c_str()), t);
                EXPECT_EQ(rfc1123DateParse(u[4].c_str()), t);
            }
            EXPECT_EQ(logTimeString(t), local[5]);
        }
    }
}

TEST_F(ZoneFixture, DatesCountDaysAsTimegmDoes)
{
    // leap years, century rules and days past a month's end, in a zone away from UTC
    useZone("Asia/Kolkata");
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int year : {1970, 1999, 2000, 2024, 2100, 2400, 9999}) {
        for (int mon = 0; mon < 12; mon++) {
            for (int mday : {1, 28, 29, 30, 31}) {
                char text[64];
                snprintf(text, sizeof(text), "Mon, %02d %s %d 23:59:58 GMT", mday, months[mon], year);
                struct tm tm = {};
                tm.tm_year = year - 1900;
                tm.tm_mon = mon;
                tm.tm_mday = mday;
                tm.tm_hour = 23;
                tm.tm_min = 59;
                tm.tm_sec = 58;
                EXPECT_EQ(rfc1123DateParse(text), timegm(&tm)) << text;
            }
        }
    }
}

TEST_F(ZoneFixture, BadDatesAreRefused)
{
    const char *bad[] = {
        "",
        "garbage",
        "Sun, 06 Nov 1969 23:59:59 GMT",  // before 1970
        "Sun, 06 Nov 10000 08:49:37 GMT", // five-digit year
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:37 GMT",
        "Sun, 06 Nov 1994 08:49:60 GMT",
        "Sun, 32 Nov 1994 08:49:37 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 19x4 08:49:37 GMT",
        "Sun, 06 Nov 1994 xx:49:37 GMT",
        "Sun, 06 Nov 1994 08:4",          // too short
        "Sunday, 06-Nov-94 08:49",        // too short
        "Sunday, 06-Nov-xx 08:49:37 GMT",
        "Sun Nov  6 08:49:37",            // asctime without year
        "Sun Nov",
        "Sun Nov  6 xx:49:37 1994",
        "Sun Nov  6 08:49:37 1969",
    };
    for (const char *zone : {"UTC", "America/St_Johns"}) {
        useZone(zone);
        for (const char *text : bad)
            EXPECT_EQ(rfc1123DateParse(text), -1) << zone << " '" << text << "'";
    }
    EXPECT_EQ(rfc1123DateParse(nullptr), -1);
}

// The common form is read at fixed offsets. Every byte of a set of such
// dates, changed to each byte that matters to either reading, must read as
// the general reading reads it.
TEST_F(ZoneFixture, FixedFormDatesReadAsTheGeneralParseReadsThem)
{
    useZone("Europe/Berlin");
    const char *dates[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT",
        "Thu, 01 Jan 1970 00:00:00 GMT",
        "Wed, 31 Dec 9999 23:59:59 GMT",
        "Mon, 29 Feb 2100 12:00:00 GMT",  // runs into March
        "Tue, 31 Jun 2024 23:59:59 GMT",
        "xyz, 15 foo 2024 10:10:10 GMT",  // any weekday text, unknown month
        "Fri, 15 dEC 2023 10:10:10 GMT",
        "Sat, 00 Jan 2000 00:00:00 GMT",
        "Sat, 01 Jan 2000 24:00:00 GMT",
        "Sat, 01 Jan 1969 00:00:00 GMT",
    };
    const char swaps[] = {' ', ',', '-', ':', '+', '0', '5', '9', 'x', 'G', 'T', '\t', '\0'};
    for (const char *date : dates) {
        ASSERT_EQ(strlen(date), 29u);
        EXPECT_EQ(rfc1123DateParse(date), rfc1123DateParseGeneral(date)) << date;
        for (int at = 0; at < 30; at++) {
            for (char c : swaps) {
                std::string text(date);
                if (at < 29)
                    text[at] = c;
                else
                    text += c;  // a byte past the end
                EXPECT_EQ(rfc1123DateParse(text.c_str()), rfc1123DateParseGeneral(text.c_str()))
                    << "'" << text.c_str() << "'";
            }
        }
    }
    EXPECT_EQ(rfc1123DateParse("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(rfc1123DateParse("Sat, 01 Jan 1969 00:00:00 GMT"), -1);
}

TEST_F(ZoneFixture, DateNameQuirks)
{
    useZone("America/New_York");
    const time_t t = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    struct {
        const char *text;
        time_t expect;
    } cases[] = {
        {"sun, 06 NOV 1994 08:49:37 GMT", t},          // month in any case
        {"Sun,06 Nov 1994 08:49:37 GMT", t},           // no blank after the comma
        {"Sun,    6 Nov 1994 08:49:37 GMT", t},        // blanks, one-digit day
        {"Sunday, 06-Nov-94 08:49:37", t},             // zone text not needed
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},       // 70 is 1970
        {"Sun, 06 Xyz 1994 08:49:37 GMT", t - 26265600}, // unknown month is January
        {"Sun, 06-Nov-1994 08:49:37 GMT", t},          // four-digit year with dashes
        {"Sun, 06 Nov 94 08:49:37 GMT", t},            // two-digit year with blanks
        {"Sun, 06 Nov 1994 08:49:37 -0800", t + 8 * 3600}, // numeric zones count
        {"Sun, 06 Nov 1994 08:49:37 +0130", t - 5400},
        {"Sun, 06-Nov 1994 08:49:37 GMT", -1},         // mixed separators
        {"Sun, 06 Nov 199 08:49:37 GMT", -1},          // three-digit year
        {"Sun, 06 Nov 1994 08-49-37 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:371 GMT", -1},
        {"Thu, 01 Jan 1970 00:30:00 +0100", -1},       // before 1970 once the zone counts
    };
    for (const auto &c : cases)
        EXPECT_EQ(rfc1123DateParse(c.text), c.expect) << c.text;
    // A two-digit year below 70 is in this century.
    EXPECT_EQ(rfc1123DateParse("Sunday, 06-Nov-69 08:49:37 GMT"),
              rfc1123DateParse("Sun, 06 Nov 2069 08:49:37 GMT"));
    EXPECT_GT(rfc1123DateParse("Sun, 06 Nov 2069 08:49:37 GMT"), 0);
}

// Every three letters in the month's place, in any case: a month's name
// read with its first letter in upper case and the rest in lower case is
// that month, anything else January.
TEST_F(ZoneFixture, EveryMonthSpellingIsReadAsBefore)
{
    useZone("UTC");
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string letters;
    for (char c = 'a'; c <= 'z'; c++)
        letters += {c, static_cast<char>(c - 32)};
    letters += "@[`{-1\xc1";
    time_t by_month[12];
    for (int m = 0; m < 12; m++)
        by_month[m] = rfc1123DateParse(("Sun, 01 " + std::string(months[m]) + " 1994 08:49:37 GMT").c_str());
    for (char a : letters)
        for (char b : letters)
            for (char c : letters) {
                const std::string word{a, b, c};
                int want = 0;
                for (int m = 0; m < 12; m++) {
                    std::string folded = word;
                    folded[0] = static_cast<char>(toupper(static_cast<unsigned char>(folded[0])));
                    folded[1] = static_cast<char>(tolower(static_cast<unsigned char>(folded[1])));
                    folded[2] = static_cast<char>(tolower(static_cast<unsigned char>(folded[2])));
                    if (folded == months[m])
                        want = m;
                }
                ASSERT_EQ(rfc1123DateParse(("Sun, 01 " + word + " 1994 08:49:37 GMT").c_str()), by_month[want]) << word;
            }
}

TEST_F(ZoneFixture, HalfHourZonesPrintSignThenHoursAndMinutes)
{
    struct {
        const char *zone;
        const char *suffix;
    } cases[] = {
        {"UTC", " +0000"},
        {"America/St_Johns", " -0330"}, // winter instant below
        {"Asia/Kolkata", " +0530"},
        {"Pacific/Kiritimati", " +1400"},
        {"<-0030>0:30", " -0030"}, // under an hour west: the sign must survive
    };
    for (const auto &c : cases) {
        useZone(c.zone);
        std::string s = logTimeString(1700000000);
        ASSERT_GE(s.size(), 6u);
        EXPECT_EQ(s.substr(s.size() - 6), c.suffix) << c.zone << ": " << s;
    }
}

TEST_F(ZoneFixture, CompactTimeIsLocalStandardTime)
{
    for (const char *zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        useZone(zone);
        // A winter stamp: local standard time, as GNU date reads it.
        std::string expect = runCommand(std::string("TZ=") + zone + " date -d '1994-11-06 08:49:37' +%s");
        EXPECT_EQ((long long)parseCompactTime("19941106084937"), std::stoll(expect)) << zone;
        EXPECT_EQ((long long)parseCompactTime(" \t19941106084937"), std::stoll(expect)) << zone;
    }
    EXPECT_EQ(parseCompactTime("1994110608493"), 0);
    EXPECT_EQ(parseCompactTime(""), 0);
    EXPECT_EQ(parseCompactTime(nullptr), 0);
}

/* -------------------------------------------------------------- Escaping */

TEST(UrlEscape, ThreeModes)
{
    struct {
        const char *in;
        const char *all;
        const char *unsafe;
        const char *leave;
    } cases[] = {
        {"a b", "a%20b", "a%20b", "a%20b"},
        {"50%", "50%25", "50%25", "50%"},
        {"/p?q=1&r", "%2fp%3fq%3d1%26r", "/p?q=1&r", "/p?q=1&r"},
        {"<\"#{}|\\^~[]`'>", "%3c%22%23%7b%7d%7c%5c%5e%7e%5b%5d%60%27%3e",
         "%3c%22%23%7b%7d%7c%5c%5e%7e%5b%5d%60%27%3e", "%3c%22%23%7b%7d%7c%5c%5e%7e%5b%5d%60%27%3e"},
        {"\x01\x1f\x7f\x80\xff", "%01%1f%7f%80%ff", "%01%1f%7f%80%ff", "%01%1f%7f%80%ff"},
        {"user:pw@h;x", "user%3apw%40h%3bx", "user:pw@h;x", "user:pw@h;x"},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(urlEscapeAll(c.in), c.all) << c.in;
        EXPECT_STREQ(urlEscapeUnsafe(c.in), c.unsafe) << c.in;
        EXPECT_STREQ(urlEscapeLeavePercent(c.in), c.leave) << c.in;
    }
    // The reused buffer grows for a longer text.
    std::string longer(5000, ' ');
    EXPECT_EQ(strlen(urlEscapeUnsafe(longer.c_str())), 15000u);
}

TEST(UrlEscape, UnescapeDecodesOnlyTwoHexDigits)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"a%2Fb", "a/b"},
        {"%2f%2F", "//"},
        {"%%", "%"},
        {"%%41", "%41"}, // the doubled sign is consumed first
        {"%00", "%"},    // never a NUL that cuts the text
        {"a%00b", "a%b"},
        {"%41%4", "A%4"},
        {"%4", "%4"},
        {"%", "%"},
        {"abc%", "abc%"},
        {"%4x", "%4x"},
        {"%zz", "%zz"},
        {"%e9t%E9", "\xe9t\xe9"},
        {"%20%2520", " %20"},
        {"plain", "plain"},
    };
    for (const auto &c : cases) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", c.in);
        EXPECT_STREQ(urlUnescape(buf), c.out) << c.in;
    }
    // A "%" at the very end of an exactly-sized heap block is read safely.
    char *tight = (char *)xmalloc(3);
    memcpy(tight, "x%", 3);
    EXPECT_STREQ(urlUnescape(tight), "x%");
    xfree(tight);
}

TEST(HtmlEscape, EntitiesAndNumericForms)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;"},
        {"tab\there\r\n", "tab\there\r\n"},
        {"\x07", "&#  7;"},
        {"\x7f\xff", "&#127;&#255;"},
        {"plain text", "plain text"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(htmlEscapeText(c.in), c.out) << c.in;
    std::string quotes(1000, '"');
    EXPECT_EQ(strlen(htmlEscapeText(quotes.c_str())), 6000u);
}

TEST(DottedQuad, AcceptsOnlyFourNumbers)
{
    struct {
        const char *in;
        int ok;
        const char *addr;
    } cases[] = {
        {"192.168.1.2", 1, "192.168.1.2"},
        {"0.0.0.0", 1, "0.0.0.0"},
        {"255.255.255.255", 1, "255.255.255.255"},
        {"1.2.3.4a", 0, nullptr},
        {"1.2.3.4 ", 0, nullptr},
        {"1.2.3.256", 0, nullptr},
        {"1.2.3", 0, nullptr},
        {"1.2.3.-1", 0, nullptr},
        {"4294967423.0.0.1", 0, nullptr},  // would wrap to 127.0.0.1
        {"127.0.0.4294967297", 0, nullptr},
        {"127.18446744073709551617.0.1", 0, nullptr}, // 2^64 + 1
        {"00127.0.0.001", 1, "127.0.0.1"},
        {"+1.2.3.4", 0, nullptr},
        {" 1.2.3.4", 0, nullptr},
        {"1..2.3", 0, nullptr},
        {"1.2.3.4.5", 0, nullptr},
        {"host.example", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const auto &c : cases) {
        struct in_addr a;
        a.s_addr = 0x01010101;
        EXPECT_EQ(dottedQuadAddr(c.in, &a), c.ok) << c.in;
        if (c.ok)
            EXPECT_STREQ(inet_ntoa(a), c.addr);
        else
            EXPECT_EQ(a.s_addr, 0x01010101u) << c.in;
    }
    EXPECT_EQ(dottedQuadAddr("10.0.0.1", nullptr), 1);
    // and back: the text inet_ntoa gives, for every digit count of every byte
    unsigned seed = 12345;
    for (int i = 0; i < 2000; i++) {
        seed = seed * 1103515245u + 12345u;
        struct in_addr a;
        a.s_addr = i < 4 ? (i == 0 ? 0u : i == 1 ? 0xffffffffu : i == 2 ? htonl(0x0a640963u) : htonl(0x0114ff00u))
                         : seed;
        const std::string want = inet_ntoa(a);
        EXPECT_EQ(dottedQuadText(a), want);
    }
}
