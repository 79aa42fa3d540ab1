// Reading the configuration file: the built-in defaults, the file's lines,
// the conditional defaults and the checks and derived settings after them.
#include "config/cache_cf.h"
#include "config/acl.h"
#include "config/cf_types.h"

#include "core/MemBuf.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "http/url.h"
#include "platform/velko_build.h"
#include "server/neighbors.h"
#include "store/refresh.h"
#include "store/store.h"
#include "store/store_dir.h"
#include "velko_version.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// Fills Config from built-in defaults, then the file's lines, then the conditional defaults, and
// finally derives Config2 and a few globals from the result. parseConfigFile drives this order: it
// frees the old settings first, hands each line to the generated parse_line, and ends with
// configApplyFixups, which stops on unusable values and adjusts others. The current file name,
// line number and line text sit in globals, so the error functions can report a position without
// being passed one. Dumps run through configDumpPrintf, which sends text either to a MemBuf set
// beforehand or to a store entry.
ConfigRecord Config;
Config2Record Config2;
int opt_forwarded_for = 1;

char cacheIdentity[256];
char cacheIdentityLoopTag[256];
int vport_mode = 0;
int announce_enabled = 0;
size_t append_domain_len = 0;

const char *const w_space = " \t\n\r";
const char *cfg_filename = nullptr;
int config_lineno = 0;
char config_input_line[BUFSIZ];

// Recognises built-in lines by the marker name that parseConfigFile puts in cfg_filename around
// defaults_if_none. With no name set the answer is 0.
int configParsingDefaults(void)
{
    return cfg_filename && strcmp(cfg_filename, "Default Configuration") == 0;
}

// Set by configRefuseUnavailable so that parseConfigFile can count a line whose keyword parse_line
// accepted but whose type is unavailable. It is cleared before each line, so one refusal is not
// charged to the next.
int config_line_refused = 0;

// A configuration line is read into this many bytes, terminator included.
#define CONFIG_LINE_LIMIT 4096

// Modules that may not be linked into this build yet: called when present.
void storeAppendFormatV(StoreEntry *e, const char *fmt, va_list args) __attribute__((weak));
// An undefined weak function has a null address, so each call must be guarded by a test of the
// name, as configApplyFixups does.
void storeRecomputeLimits(void) __attribute__((weak));

/* ------------------------------------------------------------ generated code */

// The generated code expects these two helpers.
#define LOCAL_ARRAY(type, name, size) static type name[size]

// Copies at most n - 1 bytes and always terminates when n is above 0, without padding the rest as
// strncpy would. With n = 5, "abcdefgh" becomes "abcd".
static void cfCopyBounded(char *dst, const char *src, size_t n)
{
    if (n == 0)
        return;
    size_t len = strnlen(src, n - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}
#define xstrncpy cfCopyBounded

static int parse_line(char *buff);

#include "cf_parser.h"
#include "http/cache_manager.h"

#undef xstrncpy
#undef LOCAL_ARRAY

/* ------------------------------------------------------------ errors */

void configLineBungled(void)
{
    fatalErrorFormat("Bungled %s line %d: %s", cfg_filename ? cfg_filename : "(none)", config_lineno,
                     configMaskSecret(config_input_line));
}

// Takes the keyword from config_input_line rather than from the parser's copy, cutting it to 63
// characters. For "  foo 10" it skips two blanks and reports "foo".
void configRefuseUnavailable(const char *type)
{
    char keyword[64];
    const char *p = config_input_line + strspn(config_input_line, w_space);
    size_t len = strcspn(p, w_space);
    if (len >= sizeof(keyword))
        len = sizeof(keyword) - 1;
    memcpy(keyword, p, len);
    keyword[len] = '\0';
    config_line_refused = 1;
    // An unavailable built-in line is logged at a quieter level, since the user did not write it.
    // It does not add to the error count either, which covers lines of the file only.
    if (configParsingDefaults()) {
        debug(3, 2)("default line '%s' skipped: '%s' is not available yet (type %s)\n",
                    configMaskSecret(config_input_line), keyword, type);
        return;
    }
    debug(3, 0)("parseConfigFile: '%s' line %d: '%s' is not available yet (type %s), line ignored: '%s'\n",
                cfg_filename ? cfg_filename : "(none)", config_lineno, keyword, type,
                configMaskSecret(config_input_line));
}

// Stops with a fatal error unless the path exists; stat does not show whether the file can be
// read. With a chroot set, the path is tested below it: "/jail" and "/etc/x" give "/jail//etc/x",
// where the doubled slash does no harm.
int configCheckPath(const char *description, const char *path)
{
    velko_assert(path != NULL);
    char buf[CONFIG_LINE_LIMIT];
    const char *tested = path;
    if (Config.chroot) {
        int n = snprintf(buf, sizeof(buf), "%s/%s", Config.chroot, path);
        if (n < 0 || (size_t)n >= sizeof(buf))
            fatalErrorFormat("%s %s/%s: %s", description, Config.chroot, path, strerror(ENAMETOOLONG));
        tested = buf;
    }
    struct stat sb;
    int r = stat(tested, &sb);
    if (r < 0)
        fatalErrorFormat("%s %s: %s", description, tested, strerror(errno));
    return r;
}

/* ------------------------------------------------------------ dumping */

static MemBuf *dump_target = nullptr;

// A dump target takes precedence over the entry. With neither a target nor a usable entry the text
// is dropped.
void configDumpPrintf(StoreEntry *entry, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (dump_target)
        memBufVPrintf(dump_target, fmt, args);
    else if (entry && storeAppendFormatV)
        storeAppendFormatV(entry, fmt, args);
    va_end(args);
}

void dumpConfiguration(StoreEntry *entry)
{
    dump_config(entry);
}

// Returns the previous target, which the caller must put back, so that dumps can nest.
MemBuf *configSetDumpTarget(MemBuf *mb)
{
    MemBuf *saved = dump_target;
    dump_target = mb;
    return saved;
}

void dumpConfigurationToMemBuf(MemBuf *mb)
{
    MemBuf *saved = configSetDumpTarget(mb);
    dump_config(nullptr);
    configSetDumpTarget(saved);
}

/* ------------------------------------------------------------ reading */

void configFreeAll(void)
{
    xfree(Config2.Accel.prefix);
    // Must be nulled, because configApplyFixups frees the prefix again during the same load.
    Config2.Accel.prefix = nullptr;
    free_all();
}

static void configApplyFixups(void)
{
    xfree(Config2.Accel.prefix);
    // Wipes the pointer to the prefix too, hence the free before it. Everything set in Config2
    // below starts from zero on each load.
    memset(&Config2, 0, sizeof(Config2));
    // Derived only here (accel_uses_host may also come from the command line).
    vport_mode = 0;

    memConfigure();

    if (Config.cacheSwap.n_configured < 1)
        fatalError("No cache_dir's specified in config file");

    storeDirComputeSizes();
    // The shift divides cache_mem by 1024 to match the unit of the swap size: 8388608 becomes
    // 8192.
    if (store_swap_max_size != 0 && (long)(Config.cache_mem >> 10) > store_swap_max_size)
        debug(3, 0)("WARNING cache_mem is larger than total disk cache space!\n");

    if (Config.announce_period > 0) {
        announce_enabled = 1;
    } else {
        announce_enabled = 0;
        Config.announce_period = 86400 * 365;  // one year
    }

    if (Config.redirect_program && Config.redirect_children < 1) {
        Config.redirect_children = 0;
        wordlistFree(&Config.redirect_program);
    }

    // Accel.on is set only with a host present, which is what lets the later strcmp use
    // httpd_accel_host without a null test.
    if (Config.httpd_accel_host) {
        char buf[CONFIG_LINE_LIMIT];
        snprintf(buf, sizeof(buf), "http://%s:%d", Config.httpd_accel_host, (int)Config.httpd_accel_port);
        Config2.Accel.prefix = xstrdup(buf);
        Config2.Accel.on = 1;
    }

    if (Config.append_domain && *Config.append_domain != '.')
        fatalError("append_domain must begin with a '.'");

    if (Config.err_html_text == nullptr)
        Config.err_html_text = xstrdup("");

    if (storeRecomputeLimits)
        storeRecomputeLimits();

    if (Config2.Accel.on && strcmp(Config.httpd_accel_host, "virtual") == 0) {
        accel_uses_host = 1;
        if (Config.httpd_accel_port == 0)
            vport_mode = 1;
    }

    // Has to come before the identity strings, which read the port of the first http_port entry.
    if (Config.Sockaddr.http == nullptr)
        fatalError("No http_port specified!");

    snprintf(cacheIdentity, sizeof(cacheIdentity), "%s:%d (%s)", getUniqueHostname(),
             (int)ntohs(Config.Sockaddr.http->s.sin_port), VELKO_VERSION);
    snprintf(cacheIdentityLoopTag, sizeof(cacheIdentityLoopTag), " %s:%d (%s)", getUniqueHostname(),
             (int)ntohs(Config.Sockaddr.http->s.sin_port), VELKO_VERSION);

    append_domain_len = Config.append_domain ? strlen(Config.append_domain) : 0;

    // The accepted range is 1 to 10: 11 is fatal, while 0 is raised to 1 with a warning.
    if (Config.maximum_single_addr_tries > 10)
        fatalError("maximum_single_addr_tries cannot be larger than 10");
    if (Config.maximum_single_addr_tries < 1) {
        debug(3, 0)("WARNING: resetting 'maximum_single_addr_tries to 1\n");
        Config.maximum_single_addr_tries = 1;
    }

    configCheckPath("MIME Config Table", Config.mime_table);
    // Only the first word of the list is tested, as the words after it are not the program's path.
    if (Config.redirect_program)
        configCheckPath("redirect_program", Config.redirect_program->key);
    configCheckPath("Icon Directory", Config.icon_directory);
    configCheckPath("Error Directory", Config.error_directory);

    {
        int expire_warned = 0, lastmod_warned = 0;
        for (const RefreshPattern *r = Config.refresh_pattern; r; r = r->next) {
            // The counter is incremented only when the flag is present, so each warning appears
            // once however many patterns use the option.
            if ((r->flags & REFRESH_OVERRIDE_EXPIRE) && !expire_warned++)
                debug(22, 1)("WARNING: use of 'override-expire' in 'refresh_pattern' violates HTTP\n");
            if ((r->flags & REFRESH_OVERRIDE_LASTMOD) && !lastmod_warned++)
                debug(22, 1)("WARNING: use of 'override-lastmod' in 'refresh_pattern' violates HTTP\n");
        }
    }

    if (aclPurgeMethodUsed(Config.http_access))
        Config2.onoff.enable_purge = 1;

    peerWaisRelaySet(Config.wais_relay_host, Config.wais_relay_port);

    urlExtensionMethodsApply();

    if (!Config.client_db) {
        for (acl *a = *aclListHead(); a; a = a->next) {
            if (a->type == ACL_MAXCONN)
                debug(22, 0)("WARNING: 'maxconn' ACL (%s) won't work with client_db disabled\n", a->name);
        }
    }

    if (Config.negative_dns_ttl < 1) {
        debug(22, 0)("WARNING: resetting negative_dns_ttl to 1 second\n");
        Config.negative_dns_ttl = 1;
    }
    // Runs after the lower bound above, so a negative TTL of 600 with a positive one of 300 ends
    // as 300.
    if (Config.positive_dns_ttl < Config.negative_dns_ttl) {
        debug(22, 0)("NOTICE: positive_dns_ttl must be larger than negative_dns_ttl. "
                     "Resetting negative_dns_ttl to match\n");
        Config.negative_dns_ttl = Config.positive_dns_ttl;
    }
}

// Returns the number of unrecognised or refused lines, capped at 255: an exit status keeps only
// eight bits, so 256 errors would read as 0, success.
int parseConfigFile(const char *file_name)
{
    memDataInit(MEM_WORDLIST, sizeof(wordlist));
    memDataInit(MEM_INTLIST, sizeof(intlist));
    configFreeAll();
    default_all();

    FILE *fp = fopen(file_name, "re");
    if (!fp)
        fatalErrorFormat("Unable to open configuration file: %s:\n%s", file_name, strerror(errno));

    const char *slash = strrchr(file_name, '/');
    // Points into file_name without copying it, and is replaced before the function returns.
    // "/etc/a.conf" is reported as "a.conf".
    cfg_filename = slash ? slash + 1 : file_name;
    config_input_line[0] = '\0';
    config_lineno = 0;
    int err_count = 0;

    while (fgets(config_input_line, CONFIG_LINE_LIMIT, fp)) {
        config_lineno++;
        char *nl = strchr(config_input_line, '\n');
        if (nl)
            *nl = '\0';
        if (config_input_line[0] == '#' || config_input_line[0] == '\0')
            continue;
        debug(3, 5)("Processing: '%s'\n", configMaskSecret(config_input_line));
        // The parser works on a copy, which keeps config_input_line whole for the error messages.
        char *tmp_line = xstrdup(config_input_line);
        config_line_refused = 0;
        if (!parse_line(tmp_line)) {
            debug(3, 0)("parseConfigFile: '%s' line %d unrecognized: '%s'\n", cfg_filename, config_lineno,
                        configMaskSecret(config_input_line));
            err_count++;
        } else if (config_line_refused) {
            err_count++;
        }
        config_line_refused = 0;
        xfree(tmp_line);
    }
    fclose(fp);

    // Conditional defaults are built-in lines too.
    cfg_filename = "Default Configuration";
    defaults_if_none();
    cfg_filename = nullptr;
    // Comes after the conditional defaults so that the checks see the final values.
    configApplyFixups();

    cachemgrRegister("config", "Current Velko Configuration", dumpConfiguration, 1, 1);

    // The count is also the exit status of a configuration check.
    return err_count > 255 ? 255 : err_count;
}
