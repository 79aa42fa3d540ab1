/*
 * Turns URL text into request_t records and request_t records back into URL text. urlParse cuts
 * the text into static buffers, then checks and normalises host, login, port and path, and
 * allocates the request only when nothing can refuse it any more; urn: texts branch off to
 * urnParse. The canonical functions rebuild a URL from the request: one stores its result in the
 * request as a key, the other makes a fresh text for logs. Method and protocol names sit in tables
 * indexed by enum value, and extension methods overwrite placeholder rows there. Because of the
 * static buffers, calls to the same function must not overlap.
 */
#include "http/url.h"
#include "config/cache_cf.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/util.h"
#include "http/HttpRequest.h"
#include "platform/velko_build.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#define URL_DEBUG 23

// A parsed host keeps at most this many characters (the request's host
// field has room for one more).
#define URL_HOST_MAX (VELKO_HOSTNAME_LEN - 1)
// One less than MAX_LOGIN_SZ, because urlParse copies the login together with its NUL.
#define URL_LOGIN_MAX (MAX_LOGIN_SZ - 1)
// Longest append_domain text taken.
#define URL_APPEND_DOMAIN_MAX VELKO_HOSTNAME_LEN
// urlParse copies the host plus its NUL into request->host with a plain memcpy, so the longest
// accepted host must be shorter than the field.
static_assert(URL_HOST_MAX < REQUEST_HOST_SZ, "host field too small");

// The position of a row is its protocol number; the row does not carry the number itself.
struct ProtocolRow {
    const char *word;
    // 0 means no default: a URL of such a protocol passes the port check in urlParse only if it
    // names a port.
    int default_port;
};

request_flags null_request_flags;

// Rows 26..45 are replaced by extension methods for the process lifetime.
static const char *RequestMethodStr[METHOD_ENUM_END + 1] = {
    "NONE", "GET", "POST", "PUT", "HEAD", "CONNECT", "TRACE", "PURGE", "OPTIONS", "DELETE",
    "PROPFIND", "PROPPATCH", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK", "BMOVE", "BDELETE",
    "BPROPFIND", "BPROPPATCH", "BCOPY", "SEARCH", "SUBSCRIBE", "UNSUBSCRIBE", "POLL",
    "%EXT00", "%EXT01", "%EXT02", "%EXT03", "%EXT04", "%EXT05", "%EXT06", "%EXT07",
    "%EXT08", "%EXT09", "%EXT10", "%EXT11", "%EXT12", "%EXT13", "%EXT14", "%EXT15",
    "%EXT16", "%EXT17", "%EXT18", "%EXT19", "ERROR",
};

// The order must follow protocol_t, as the lookups index by value. The last row keeps PROTO_TOTAL
// itself a valid index.
static const ProtocolRow ProtocolTable[PROTO_TOTAL + 1] = {
    {"NONE", 0},    {"http", 80},    {"ftp", 21},         {"gopher", 70},
    {"wais", 210},  {"cache_object", 3128}, {"icp", 0},   {"urn", 0},
    {"whois", 43},  {"internal", 3128},     {"https", 443}, {"TOTAL", 0},
};

// Scheme words in the order they are tried; "file" is served by FTP.
static const struct {
    // Compared without regard to case, so "HTTP" and "http" find the same row.
    const char *word;
    // Two words may share a protocol: "file" also takes port 21 and is written back as "ftp" in
    // the canonical form.
    protocol_t protocol;
} SchemeTable[] = {
    {"http", PROTO_HTTP},     {"ftp", PROTO_FTP},       {"https", PROTO_HTTPS},
    {"file", PROTO_FTP},      {"gopher", PROTO_GOPHER}, {"wais", PROTO_WAIS},
    {"cache_object", PROTO_CACHE_OBJECT}, {"urn", PROTO_URN},
    {"whois", PROTO_WHOIS},   {"internal", PROTO_INTERNAL},
};

// Narrower than isspace, which urlStripWhite uses and which also takes vertical tab and form feed.
static const char url_white_space[] = " \t\r\n";

static const char *urlAppendDomain(void);
static int urlUriWhitespace(void);
static int urlStripQueryTerms(void);
static int urlReadPort(const char *text);
static int urlHostHasBadChars(const char *host);
static void urlStripWhite(char *text);
static const char *urlPathOf(const request_t *request);

/* ------------------------------------------------------------ settings */

static const char *urlAppendDomain(void)
{
    // An empty setting counts as unset, so callers need only a null test.
    return Config.append_domain && *Config.append_domain ? Config.append_domain : nullptr;
}

static int urlUriWhitespace(void)
{
    return Config.uri_whitespace;
}

static int urlStripQueryTerms(void)
{
    return Config.strip_query_terms;
}

/* -------------------------------------------------------------- tables */

const char *urlMethodName(int method)
{
    // A number outside the table yields the last row, "ERROR", instead of reading past the array.
    if (method < 0 || method > METHOD_ENUM_END)
        return RequestMethodStr[METHOD_ENUM_END];
    return RequestMethodStr[method];
}

const char *urlProtocolName(int protocol)
{
    if (protocol < 0 || protocol > PROTO_TOTAL)
        return ProtocolTable[PROTO_NONE].word;
    return ProtocolTable[protocol].word;
}

method_t urlMethodOfName(const char *word)
{
    // Without the '%' test the text "%EXT00" would match an unused placeholder row and pass as a
    // method.
    if (!word || *word == '%')
        return METHOD_NONE;
    // The bounds leave out the first and last rows, so the words "NONE" and "ERROR" are not taken
    // as methods.
    for (int m = METHOD_GET; m < METHOD_ENUM_END; m++)
        if (strcasecmp(word, RequestMethodStr[m]) == 0)
            return (method_t)m;
    return METHOD_NONE;
}

protocol_t urlProtocolOfScheme(const char *word)
{
    if (!word)
        return PROTO_NONE;
    for (const auto &row : SchemeTable)
        if (strcasecmp(word, row.word) == 0)
            return row.protocol;
    return PROTO_NONE;
}

int urlDefaultPortFor(protocol_t protocol)
{
    if (protocol < PROTO_NONE || protocol > PROTO_TOTAL)
        return 0;
    return ProtocolTable[protocol].default_port;
}

void urlInitialize(void)
{
    debug(URL_DEBUG, 5)("urlInitialize: Initializing...\n");
    memset(&null_request_flags, 0, sizeof(null_request_flags));
    // The domain comparison decides ACLs and neighbour lists: check it once.
    velko_assert(0 == matchDomainName("foo.com", "foo.com"));
    // Leading dots of the host do not count.
    velko_assert(0 == matchDomainName(".foo.com", "foo.com"));
    // A domain with a leading dot covers the bare name as well as the names below it.
    velko_assert(0 == matchDomainName("foo.com", ".foo.com"));
    velko_assert(0 == matchDomainName(".foo.com", ".foo.com"));
    velko_assert(0 == matchDomainName("x.foo.com", ".foo.com"));
    velko_assert(0 == matchDomainName("FOO.COM", "foo.com"));
    velko_assert(0 == matchDomainName("foo.com", "Foo.Com"));
    // Without the leading dot only the exact name matches.
    velko_assert(0 != matchDomainName("x.foo.com", "foo.com"));
    velko_assert(0 != matchDomainName("foo.com", "x.foo.com"));
    velko_assert(0 != matchDomainName("bar.com", "foo.com"));
    velko_assert(0 != matchDomainName(".bar.com", "foo.com"));
    velko_assert(0 != matchDomainName(".bar.com", ".foo.com"));
    velko_assert(0 != matchDomainName("bar.com", ".foo.com"));
    // From here on the sign matters too: the names are compared from their ends, so 'z' against
    // 'f' decides this one.
    velko_assert(0 < matchDomainName("zoo.com", "foo.com"));
    velko_assert(0 < matchDomainName("foo.com", "eoo.com"));
    // The walk meets '-' in the host where the domain has its dot, so this is no subdomain, and
    // the domain's dot sorts first.
    velko_assert(0 < matchDomainName("x-foo.com", ".foo.com"));
    velko_assert(0 > matchDomainName("aoo.com", "foo.com"));
    velko_assert(0 > matchDomainName("eoo.com", "foo.com"));
}

/* ------------------------------------------------------------- helpers */

// Leading decimal digits after an optional sign; values beyond the port
// range are kept beyond it (never wrapped) so the range check refuses them.
static int urlReadPort(const char *text)
{
    int sign = 1;
    if (*text == '-' || *text == '+') {
        if (*text == '-')
            sign = -1;
        text++;
    }
    long v = 0;
    for (; isdigit((unsigned char)*text); text++) {
        v = v * 10 + (*text - '0');
        // Cutting back at each digit also keeps v from overflowing on long input: the largest
        // value before a cut is 65536 * 10 + 9 = 655369.
        if (v > 65536)
            v = 65536;
    }
    // Text without digits gives 0 and "-80" gives -80; both fall outside the range urlParse
    // accepts.
    return sign * (int)v;
}

static int urlHostHasBadChars(const char *host)
{
    for (const unsigned char *p = (const unsigned char *)host; *p; p++)
        if (isspace(*p))
            return 1;
    return stringHasControlChars(host);
}

// Works in place: out never gets ahead of in, so no unread byte is overwritten.
static void urlStripWhite(char *text)
{
    char *out = text;
    for (char *in = text; *in; in++)
        if (!isspace((unsigned char)*in))
            *out++ = *in;
    *out = '\0';
}

// A host name is a few bytes: a plain look beats a library search here.
static bool urlHasDoubleDot(const char *text, size_t len)
{
    for (size_t i = 1; i < len; i++)
        if (text[i] == '.' && text[i - 1] == '.')
            return true;
    return false;
}

static const char *urlPathOf(const request_t *request)
{
    return request->urlpath.buf ? request->urlpath.buf : "";
}

/* ------------------------------------------------------------- parsing */

request_t *urlParse(method_t method, char *url)
{
    // Each piece copied into these buffers is a part of url, whose length is checked against
    // MAX_URL first, so the memcpy calls below need no bounds of their own.
    static char proto[MAX_URL];
    static char login[MAX_URL];
    static char host[MAX_URL];
    static char urlpath[MAX_URL];
    const char *append_domain = urlAppendDomain();
    size_t append_len = append_domain ? strlen(append_domain) : 0;
    protocol_t protocol = PROTO_NONE;
    int port = 0;

    proto[0] = login[0] = host[0] = urlpath[0] = '\0';
    size_t len = strlen(url);
    // append_len is counted in so that a host which later gets the domain appended still fits its
    // buffer.
    if (len + append_len >= MAX_URL) {
        // This shortens the caller's own text, which matters to a caller that goes on to use url
        // after the null return. len still holds the full length for the log line.
        if (len > MAX_URL / 2)
            url[MAX_URL / 2] = '\0';
        debug(URL_DEBUG, 1)("urlParse: URL too large (%d bytes)\n", (int)len);
        return nullptr;
    }
    // CONNECT takes "host:port" with no scheme; protocol stays PROTO_NONE, and login and path stay
    // empty.
    if (method == METHOD_CONNECT) {
        size_t hostlen = strcspn(url, ":");
        if (hostlen == 0)
            return nullptr;
        memcpy(host, url, hostlen);
        host[hostlen] = '\0';
        const char *p = url + hostlen;
        port = 443;
        // Port 443 stands unless a number follows the colon: "host", "host:" and "host:abc" all
        // keep it, while "host:8443" gives 8443 and "host:-1" gives -1, which the range check
        // refuses.
        if (*p == ':' && (isdigit((unsigned char)p[1]) ||
                          ((p[1] == '-' || p[1] == '+') && isdigit((unsigned char)p[2]))))
            port = urlReadPort(p + 1);
    } else if (strncmp(url, "urn:", 4) == 0) {
        // Leaves before the host, port and white space handling below.
        return urnParse(method, url);
    } else {
        size_t schemelen = static_cast<size_t>(strchrnul(url, ':') - url);
        if (schemelen == 0 || strncmp(url + schemelen, "://", 3) != 0)
            return nullptr;
        const char *h = url + schemelen + 3;
        size_t hostlen = static_cast<size_t>(strchrnul(h, '/') - h);
        if (hostlen == 0)
            return nullptr;
        memcpy(proto, url, schemelen);
        proto[schemelen] = '\0';
        memcpy(host, h, hostlen);
        host[hostlen] = '\0';
        const char *path = h + hostlen;
        // The path ends at the first CR or LF, so of the characters in url_white_space only blanks
        // and tabs can be left in it.
        size_t pathlen = strcspn(path, "\r\n");
        memcpy(urlpath, path, pathlen);
        urlpath[pathlen] = '\0';

        // An unknown scheme is not refused here: it gives PROTO_NONE and port 0, and the range
        // check stops it unless the URL names a port.
        protocol = urlProtocolOfScheme(proto);
        port = urlDefaultPortFor(protocol);

        // The last '@' divides, so "a@b:c@host" gives the login "a@b:c" and the host "host".
        char *at = strrchr(host, '@');
        if (at) {
            *at = '\0';
            snprintf(login, sizeof(login), "%s", host);
            memmove(host, at + 1, strlen(at + 1) + 1);
        }
        // Must follow the removal of the login, or the colon in "user:pw@host" would be taken for
        // the one before a port.
        char *colon = strrchr(host, ':');
        if (colon) {
            *colon = '\0';
            // "host:" keeps the scheme's default port, but "host:abc" reads as 0 and is refused,
            // unlike in the CONNECT branch.
            if (colon[1])
                port = urlReadPort(colon + 1);
        }
    }

    // lower case (ASCII, as the C locale has it) and, in the same pass, a
    // note of any byte the checks below look for: white space and control
    // bytes are all at or below 32 or in 127-159
    unsigned suspect = 0;
    for (char *p = host; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 'A' && c <= 'Z')
            *p = static_cast<char>(c + ('a' - 'A'));
        // The cast to unsigned char wraps, so one comparison tests a whole range: 127 becomes 0
        // and 159 becomes 32, both caught, while 126 becomes 255 and 160 becomes 33, both passed.
        suspect |= static_cast<unsigned>(c <= 32) | static_cast<unsigned>(static_cast<unsigned char>(c - 127) <= 32);
    }
    if (suspect) {
        // Only the strip setting repairs a host, turning "exam ple.com" into "example.com". Under
        // the other settings the white space stays and the next test refuses the URL.
        if (strpbrk(host, url_white_space) && urlUriWhitespace() == URI_WHITESPACE_STRIP)
            urlStripWhite(host);
        if (urlHostHasBadChars(host)) {
            debug(URL_DEBUG, 1)("urlParse: Illegal hostname '%s'\n", urlEscapeLeavePercent(host));
            return nullptr;
        }
    }
    if (append_domain && !strchr(host, '.')) {
        size_t room = sizeof(host) - strlen(host) - 1;
        size_t take = append_len < URL_APPEND_DOMAIN_MAX ? append_len : URL_APPEND_DOMAIN_MAX;
        strncat(host, append_domain, take < room ? take : room);
    }
    size_t hostlen = strlen(host);
    // Makes "example.com." and "example.com" the same host, and so the same key.
    while (hostlen > 0 && host[hostlen - 1] == '.')
        host[--hostlen] = '\0';
    // An empty host names nothing that could be fetched.
    if (hostlen == 0 || urlHasDoubleDot(host, hostlen) || host[0] == '.') {
        debug(URL_DEBUG, 1)("urlParse: Illegal hostname '%s'\n", host);
        return nullptr;
    }
    // Measured after the domain was appended and the dots removed, so it is the length that is
    // really copied into the request.
    if (hostlen > URL_HOST_MAX) {
        debug(URL_DEBUG, 1)("urlParse: Host name too long (%d bytes)\n", (int)hostlen);
        return nullptr;
    }
    size_t loginlen = strlen(login);
    if (loginlen > URL_LOGIN_MAX) {
        debug(URL_DEBUG, 1)("urlParse: Login too long (%d bytes)\n", (int)loginlen);
        return nullptr;
    }
    // Catches every odd result at once: 0 for a missing default or unreadable number, negative
    // values, and the 65536 that urlReadPort returns for anything too large.
    if (port < 1 || port > 65535) {
        debug(URL_DEBUG, 3)("urlParse: Invalid port '%d'\n", port);
        return nullptr;
    }

    char *bs = strstr(urlpath, "%5C");
    if (bs) {
        *bs = '/';
        // Three characters became one, so the tail moves left by two, its NUL included: "/a%5Cb"
        // turns into "/a/b".
        memmove(bs + 1, bs + 3, strlen(bs + 3) + 1);
    }

    if (strpbrk(urlpath, url_white_space)) {
        // the debug log hides the password of the login
        debug(URL_DEBUG, 2)("urlParse: URI has whitespace: {%s}\n", url);
        switch (urlUriWhitespace()) {
        case URI_WHITESPACE_DENY:
            return nullptr;
        case URI_WHITESPACE_ALLOW:
            break;
        case URI_WHITESPACE_ENCODE: {
            // Escaping can lengthen the path, so the length check at the top no longer covers it.
            const char *escaped = urlEscapeLeavePercent(urlpath);
            // A cut path would name another object: refuse instead.
            if (strlen(escaped) >= MAX_URL) {
                debug(URL_DEBUG, 1)("urlParse: URL too large (%d bytes)\n", (int)strlen(escaped));
                return nullptr;
            }
            snprintf(urlpath, sizeof(urlpath), "%s", escaped);
            break;
        }
        case URI_WHITESPACE_CHOP:
            // "/a b" becomes "/a".
            urlpath[strcspn(urlpath, url_white_space)] = '\0';
            break;
        // Takes the strip setting and any value not listed above; "/a b" becomes "/ab".
        default:
            urlStripWhite(urlpath);
            break;
        }
    }

    // Placed after the last refusal, so no early return has a request to release.
    request_t *request = requestAllocate(method, protocol, urlpath);
    // Both lengths were checked against the fields above.
    memcpy(request->host, host, hostlen + 1);
    memcpy(request->login, login, loginlen + 1);
    request->port = (unsigned short)port;
    return request;
}

request_t *urnParse(method_t method, char *urn)
{
    debug(URL_DEBUG, 5)("urnParse: %s\n", urn);
    // Skips "urn:", so the caller must have checked that the text starts with it, as urlParse
    // does.
    return requestAllocate(method, PROTO_URN, urn + 4);
}

/* ------------------------------------------------------ canonical forms */

// "scheme://[login@]host[:port]path", cut to the buffer as snprintf would;
// login_len bytes of the login are shown. Built by hand: every request makes
// these forms, and a formatted print of each part cost more than the rest.
static void urlBuildHttpForm(char *buf, size_t size, const request_t *request, size_t login_len)
{
    char *p = buf;
    // Keeps the last byte for the NUL. Since p never passes end, text that does not fit is
    // dropped; size must be at least 1.
    char *end = buf + size - 1;
    // at most n bytes of the text, up to its NUL and the buffer's end
    auto put = [&](const char *text, size_t n) {
        const size_t room = static_cast<size_t>(end - p);
        const size_t len = strnlen(text, n < room ? n : room);
        memcpy(p, text, len);
        p += len;
    };
    put(urlProtocolName(request->protocol), SIZE_MAX);
    put("://", 3);
    // A length of 0 drops the '@' as well.
    if (login_len) {
        put(request->login, login_len);
        put("@", 1);
    }
    put(request->host, SIZE_MAX);
    if (request->port != urlDefaultPortFor(request->protocol)) {
        char port[24];
        const int n = decimalText(port, request->port);
        put(":", 1);
        put(port, static_cast<size_t>(n));
    }
    // "http://host" and "http://host/" are one object, and a URL without a
    // path never runs into whatever follows it in a key.
    const char *path = urlPathOf(request);
    put(*path ? path : "/", SIZE_MAX);
    *p = '\0';
}

const char *urlCanonicalOf(request_t *request)
{
    static char buf[MAX_URL];
    velko_assert(request != nullptr);
    // Built once and then kept: a change to host, port, login or path after the first call does
    // not show in the stored text.
    if (request->canonical)
        return request->canonical;
    if (request->protocol == PROTO_URN) {
        snprintf(buf, sizeof(buf), "urn:%s", urlPathOf(request));
    } else if (request->method == METHOD_CONNECT) {
        snprintf(buf, sizeof(buf), "%s:%d", request->host, (int)request->port);
    } else {
        // The whole login goes in, password included, so this text is not for logs;
        // urlCanonicalForLog serves those.
        urlBuildHttpForm(buf, sizeof(buf), request, strlen(request->login));
    }
    request->canonical = xstrdup(buf);
    return request->canonical;
}

const char *urlCanonicalForLog(const request_t *request)
{
    // The result lives here until the next call, so a caller that needs two of these texts
    // together must copy the first.
    static char buf[MAX_URL];
    velko_assert(request != nullptr);
    if (request->protocol == PROTO_URN) {
        snprintf(buf, sizeof(buf), "urn:%s", urlPathOf(request));
    } else if (request->method == METHOD_CONNECT) {
        snprintf(buf, sizeof(buf), "%s:%d", request->host, (int)request->port);
    } else {
        // The password part of the login never reaches a log or a page.
        // Without a login the key's form, when made, is the same text.
        if (request->canonical && request->login[0] == '\0')
            boundedStrCopy(buf, request->canonical, sizeof(buf));
        else
            urlBuildHttpForm(buf, sizeof(buf), request, strcspn(request->login, ":"));
        if (urlStripQueryTerms()) {
            char *q = strchr(buf, '?');
            if (q)
                q[1] = '\0';
        }
    }
    if (stringHasControlChars(buf))
        snprintf(buf, sizeof(buf), "%s", urlEscapeLeavePercent(buf));
    // nor does the password of a cache-manager URL
    if (request->protocol == PROTO_CACHE_OBJECT)
        boundedStrCopy(buf, maskManagerPasswords(buf).c_str(), sizeof(buf));
    return buf;
}

int urlMethodFitsProtocol(const request_t *request)
{
    velko_assert(request != nullptr);
    method_t m = request->method;
    // Decided before the protocol is looked at. CONNECT depends on this, because urlParse leaves
    // its protocol at PROTO_NONE, which the default case refuses.
    if (m == METHOD_CONNECT || m == METHOD_TRACE || m == METHOD_PURGE)
        return 1;
    switch (request->protocol) {
    case PROTO_HTTP:
    case PROTO_CACHE_OBJECT:
    case PROTO_URN:
        return 1;
    case PROTO_FTP:
        return m == METHOD_GET || m == METHOD_HEAD || m == METHOD_PUT;
    case PROTO_GOPHER:
    case PROTO_WAIS:
    case PROTO_WHOIS:
        return m == METHOD_GET || m == METHOD_HEAD;
    default:
        return 0;
    }
}

/* ---------------------------------------------------- extension methods */

void urlExtensionMethodAdd(const char *word)
{
    // Slots are filled from the front, so the first one still free ends the search. A word's enum
    // value thus depends on the order of the calls: the first word added gets 26, and once all 20
    // slots are taken further words only cause the warning.
    for (int m = METHOD_GET; m < METHOD_ENUM_END; m++) {
        // Case counts here, unlike in urlMethodOfName; urlExtensionMethodsApply upper-cases its
        // words before adding them.
        if (strcmp(RequestMethodStr[m], word) == 0) {
            debug(URL_DEBUG, 2)("Extension method '%s' already exists\n", word);
            return;
        }
        if (strncmp(RequestMethodStr[m], "%EXT", 4) == 0) {
            // Never freed: the slot keeps the word for the process lifetime.
            RequestMethodStr[m] = xstrdup(word);
            debug(URL_DEBUG, 1)("Extension method '%s' added, enum=%d\n", word, m);
            return;
        }
    }
    debug(URL_DEBUG, 1)("WARNING: Could not add new extension method '%s' due to lack of array space\n", word);
}

void urlExtensionMethodsApply(void)
{
    for (wordlist *w = Config.extension_methods; w; w = w->next) {
        // Changes the configuration's own text in place.
        for (char *p = w->key; *p; p++)
            *p = (char)toupper((unsigned char)*p);
        urlExtensionMethodAdd(w->key);
    }
}

/* ---------------------------------------------------- domain comparison */

int matchDomainName(const char *host, const char *domain)
{
    // Only the host loses its leading dots; a leading dot in the domain means "and everything
    // below it" and must stay.
    while (*host == '.')
        host++;
    long hl = (long)strlen(host);
    long dl = (long)strlen(domain);
    // Also ensures that both lengths are at least 1 when the loop starts, so the first decrement
    // stays in bounds. An empty name sorts before any other.
    if (hl == 0 || dl == 0)
        return hl == dl ? 0 : (hl == 0 ? -1 : 1);
    // Compares from the last character backwards. Every path on which either index has reached 0
    // returns, so neither goes below it.
    for (;;) {
        --hl;
        --dl;
        int hc = tolower((unsigned char)host[hl]);
        int dc = tolower((unsigned char)domain[dl]);
        if (hc != dc) {
            // At the first difference a dot sorts below any other character, which puts a shorter
            // label before a longer one with the same ending.
            if (dc == '.')
                return 1;
            if (hc == '.')
                return -1;
            return hc - dc;
        }
        if (hl == 0 && dl == 0)
            return 0;
        // The host is used up. "foo.com" against ".foo.com" has just the dot left and matches;
        // against "x.foo.com" two characters are left, so it does not.
        if (hl == 0)
            return (dl == 1 && domain[0] == '.') ? 0 : -1;
        // The domain is used up. "x.foo.com" matches ".foo.com", whose own dot was the last
        // character compared, but not "foo.com", which gives 1.
        if (dl == 0)
            return domain[0] == '.' ? 0 : 1;
    }
}

/* ----------------------------------------------------- percent decoding */

static int urlHexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only "%" with two hex digits is decoded; "%00" stays as written so no
// escape can cut the text.
char *urlPercentDecode(char *text, int copy)
{
    // With copy set, text stays untouched and the result is a new allocation for the caller to
    // free; otherwise text itself is rewritten and returned.
    char *out = copy ? xstrdup(text) : text;
    // An escape needs three characters, so shorter text cannot hold one.
    if (strlen(out) <= 2 || !strchr(out, '%'))
        return out;
    char *r = out;
    char *w = out;
    while (*r) {
        // Each digit is read only after the character before it proved not to be the NUL, so a
        // text ending in "%" or "%4" is not read past its end.
        int hi = r[0] == '%' && r[1] ? urlHexValue(r[1]) : -1;
        int lo = hi >= 0 && r[2] ? urlHexValue(r[2]) : -1;
        // "%41" gives 4 * 16 + 1 = 65, the letter A. Decoded output is not looked at again, so
        // "%2541" ends as "%41". As w never passes r, decoding in place works.
        if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
            *w++ = (char)(hi * 16 + lo);
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
    return out;
}
