// cfwright: reads the option-definition file and writes the generated part
// of the configuration parser ("cf_parser.h") and the commented default
// configuration ("velko.conf.default") into the current directory.
//
// A plain host program: it must build before, and without, the proxy.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One option, or one free-standing comment block, as readDefinitions collected it. The has_ flags
// tell an absent line from one given without text: a bare "DEFAULT:" leaves default_value empty
// with has_default true, while a missing one makes genDefaultAll report an error.
struct Entry {
    std::string name;
    std::string type;
    bool has_type = false;
    std::string loc;
    bool has_loc = false;
    // The word "none" is special: genDefaultAll then writes a remark instead of a default_line
    // call, and genConf leaves it out of the list of defaults.
    std::string default_value;
    bool has_default = false;
    // One element per DEFAULT_IF_NONE line, kept in input order, because each becomes its own
    // default_line call in the generated source.
    std::vector<std::string> default_if_none;
    std::string comment;
    bool has_comment = false;
    // Written as it stands after "#if ", so a leading "!" is allowed. genConf looks the same text
    // up in the defines table, so a new condition needs a row there too.
    std::string ifdef;
    std::vector<std::string> doc;
    // Lines that go into the default configuration without a leading "#", so they take effect when
    // that file is used.
    std::vector<std::string> nocomment;
    // Set by a trailing "[]" in TYPE. The generated parse and free calls then get the address of
    // element 0, while the dump call gets the bare LOC.
    bool array = false;
};

// Ties a build condition to the option that switches it on. The enabled value decides just whether
// genConf prints its rebuild note; the generated header relies on the real #if.
struct Define {
    const char *name;
    const char *option;
    int enabled;
};

// First matching row wins; the repeats are harmless.
const Define defines[] = {
    {"USE_SSL", "--enable-ssl", 0},
    {"USE_SSL", "--enable-ssl", 0},
    {"USE_HTCP", "--enable-htcp", 0},
    {"USE_USERAGENT_LOG", "--enable-useragent-log", 0},
    {"USE_REFERER_LOG", "--enable-referer-log", 0},
    {"USE_DNSSERVERS", "--disable-internal-dns", 0},
    {"USE_DNSSERVERS", "--disable-internal-dns", 0},
    {"!USE_DNSSERVERS", "--enable-internal-dns", 1},
    {"!USE_DNSSERVERS", "--enable-internal-dns", 1},
    {"USE_DNSSERVERS", "--disable-internal-dns", 0},
    {"USE_DNSSERVERS", "--disable-internal-dns", 0},
    {"USE_UNLINKD", "--enable-unlinkd", 0},
    {"USE_ICMP", "--enable-icmp", 0},
    {"USE_IDENT", "--enable-ident-lookups", 1},
    {"USE_IDENT", "--enable-ident-lookups", 1},
    {"HTTP_VIOLATIONS", "--enable-http-violations", 1},
    {"VELKO_SNMP", "--enable-snmp", 0},
    {"VELKO_SNMP", "--enable-snmp", 0},
    {"VELKO_SNMP", "--enable-snmp", 0},
    {"VELKO_SNMP", "--enable-snmp", 0},
    {"USE_WCCP", "--enable-wccp", 1},
    {"USE_WCCP", "--enable-wccp", 1},
    {"USE_WCCP", "--enable-wccp", 1},
    {"USE_WCCP", "--enable-wccp", 1},
    {"DELAY_POOLS", "--enable-delay-pools", 1},
    {"DELAY_POOLS", "--enable-delay-pools", 1},
    {"DELAY_POOLS", "--enable-delay-pools", 1},
    {"DELAY_POOLS", "--enable-delay-pools", 1},
    {"DELAY_POOLS", "--enable-delay-pools", 1},
    {"MULTICAST_MISS_STREAM", "-DMULTICAST_MISS_STREAM", 0},
    {"MULTICAST_MISS_TTL", "-DMULTICAST_MISS_TTL", 0},
    {"MULTICAST_MISS_STREAM", "-DMULTICAST_MISS_STREAM", 0},
    {"MULTICAST_MISS_STREAM", "-DMULTICAST_MISS_STREAM", 0},
    {"USE_CACHE_DIGESTS", "--enable-cache-digests", 0},
    {"USE_CACHE_DIGESTS", "--enable-cache-digests", 0},
    {"USE_CACHE_DIGESTS", "--enable-cache-digests", 0},
    {"USE_CACHE_DIGESTS", "--enable-cache-digests", 0},
    {"USE_CACHE_DIGESTS", "--enable-cache-digests", 0},
    {"USE_CACHE_DIGESTS", "--enable-cache-digests", 0},
    {"WIP_FWD_LOG", "-DWIP_FWD_LOG", 0},
    {nullptr, nullptr, 0},
};

// NAME: leads from sSTART to sDOC_HEAD, DOC_START on to sDOC, and an end marker back to sSTART.
// sNOCOMMENT is a detour out of sDOC and back into it. Only the EOF line leads to sEXIT, so
// stopping in another state means the input was cut short.
enum ReaderState { sSTART, sDOC_HEAD, sDOC, sNOCOMMENT, sEXIT };

const char *const output_header = "cf_parser.h";
const char *const output_conf = "velko.conf.default";

bool startsWith(const char *line, const char *key)
{
    // The keys passed in end with their colon, so "DEFAULT:" does not take a "DEFAULT_IF_NONE:"
    // line.
    return strncmp(line, key, strlen(key)) == 0;
}

// First word after the key; blank and tab separate words.
bool firstWord(const char *text, std::string *word)
{
    text += strspn(text, " \t");
    size_t n = strcspn(text, " \t");
    // With no word present the caller's string keeps its old value. Otherwise text after the first
    // word is dropped: " ushort  x" gives "ushort".
    if (n == 0)
        return false;
    word->assign(text, n);
    return true;
}

// Inner and trailing blanks stay, since a default may consist of several words. Text made of
// blanks alone gives an empty string.
std::string restAfterSpace(const char *text)
{
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' ||
           *text == '\f' || *text == '\v')
        ++text;
    return text;
}

// Text placed inside a C string literal of the generated source.
std::string cQuote(const std::string &text)
{
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up compare and print as 128 to 255;
    // byte 0xE9, for example, comes out as \351. A signed char would turn negative here.
    for (unsigned char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            // Three octal digits always end the escape.
            char esc[5];
            // Five bytes hold the longest result: a backslash, three digits (at most \377) and the
            // terminating null.
            snprintf(esc, sizeof(esc), "\\%03o", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Runs a line-by-line state machine and appends to entries. It gives up at the first error and
// returns 1, possibly with a partial list; main then stops before it opens an output. Success
// needs the literal "EOF" line, not merely the end of the file.
int readDefinitions(const char *path, std::vector<Entry> *entries)
{
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        perror(path);
        return 1;
    }
    char buff[1024];
    int linenum = 0;
    ReaderState state = sSTART;
    // Points at the last element of entries. emplace_back may move the elements, so the pointer is
    // taken anew after each one and must not be kept across the next.
    Entry *curr = nullptr;
    int status = 0;
    while (state != sEXIT && fgets(buff, sizeof(buff), fp) != nullptr) {
        linenum++;
        char *nl = strchr(buff, '\n');
        if (nl != nullptr)
            *nl = '\0';
        switch (state) {
        case sSTART:
            // Blank lines and lines starting with "#" are skipped here and in the entry head
            // alone. Within DOC and NOCOMMENT blocks they are text and are kept.
            if (buff[0] == '\0' || buff[0] == '#') {
                break;
            } else if (startsWith(buff, "NAME:")) {
                std::string name;
                if (!firstWord(buff + 5, &name)) {
                    fprintf(stderr, "Error in input file\n");
                    status = 1;
                    break;
                }
                entries->emplace_back();
                curr = &entries->back();
                curr->name = name;
                state = sDOC_HEAD;
            } else if (strcmp(buff, "EOF") == 0) {
                state = sEXIT;
            } else if (strcmp(buff, "COMMENT_START") == 0) {
                // A comment block has no head lines, so it goes straight to sDOC. Its fixed name
                // is what isComment tests, which keeps it out of the generated functions while
                // genConf still prints its text.
                entries->emplace_back();
                curr = &entries->back();
                curr->name = "comment";
                curr->loc = "none";
                curr->has_loc = true;
                state = sDOC;
            } else {
                fprintf(stderr, "Error on line %d\n", linenum);
                fprintf(stderr, "--> %s\n", buff);
                status = 1;
            }
            break;
        case sDOC_HEAD:
            if (buff[0] == '\0' || buff[0] == '#') {
                break;
            } else if (startsWith(buff, "COMMENT:")) {
                curr->comment = restAfterSpace(buff + 8);
                curr->has_comment = true;
            } else if (startsWith(buff, "DEFAULT:")) {
                curr->default_value = restAfterSpace(buff + 8);
                curr->has_default = true;
            } else if (startsWith(buff, "DEFAULT_IF_NONE:")) {
                curr->default_if_none.push_back(restAfterSpace(buff + 16));
            } else if (startsWith(buff, "LOC:")) {
                if (!firstWord(buff + 4, &curr->loc)) {
                    fprintf(stderr, "Error on line %d\n", linenum);
                    status = 1;
                    break;
                }
                curr->has_loc = true;
            } else if (startsWith(buff, "TYPE:")) {
                std::string type;
                if (!firstWord(buff + 5, &type)) {
                    fprintf(stderr, "Error on line %d\n", linenum);
                    status = 1;
                    break;
                }
                // "acl_access[]" becomes type "acl_access" with array set. A bare "[]" leaves
                // nothing and is refused by the test that follows.
                if (type.size() >= 2 && type.compare(type.size() - 2, 2, "[]") == 0) {
                    type.resize(type.size() - 2);
                    curr->array = true;
                }
                if (type.empty()) {
                    fprintf(stderr, "Error on line %d\n", linenum);
                    status = 1;
                    break;
                }
                curr->type = type;
                curr->has_type = true;
            } else if (startsWith(buff, "IFDEF:")) {
                if (!firstWord(buff + 6, &curr->ifdef)) {
                    fprintf(stderr, "Error on line %d\n", linenum);
                    status = 1;
                    break;
                }
            } else if (strcmp(buff, "DOC_START") == 0) {
                state = sDOC;
            } else if (strcmp(buff, "DOC_NONE") == 0) {
                // Ends the entry with an empty doc list, which makes genConf carry its defaults
                // over to a later entry.
                state = sSTART;
            } else {
                fprintf(stderr, "Error on line %d\n", linenum);
                status = 1;
            }
            break;
        case sDOC:
            if (strcmp(buff, "DOC_END") == 0 || strcmp(buff, "COMMENT_END") == 0)
                state = sSTART;
            else if (strcmp(buff, "NOCOMMENT_START") == 0)
                state = sNOCOMMENT;
            else
                curr->doc.push_back(buff);
            break;
        case sNOCOMMENT:
            if (strcmp(buff, "NOCOMMENT_END") == 0)
                state = sDOC;
            else
                curr->nocomment.push_back(buff);
            break;
        case sEXIT:
            break;
        }
        // The break statements above leave just the switch, so the status has to be tested again
        // to leave the loop.
        if (status != 0)
            break;
    }
    // fgets returns null for a read error as well as at the end of the file; ferror tells the two
    // apart.
    if (status == 0 && ferror(fp)) {
        perror(path);
        status = 1;
    }
    fclose(fp);
    if (status == 0 && state != sEXIT) {
        fprintf(stderr, "Error unexpected EOF\n");
        status = 1;
    }
    return status;
}

// Preprocessor guard around one entry's generated lines.
void openCondition(FILE *fp, const Entry &e)
{
    if (!e.ifdef.empty())
        fprintf(fp, "#if %s\n", e.ifdef.c_str());
}

void closeCondition(FILE *fp, const Entry &e)
{
    if (!e.ifdef.empty())
        fprintf(fp, "#endif\n");
}

// The name alone decides, so "comment" is reserved: an option defined under that name would be
// left out of the generated functions as well.
bool isComment(const Entry &e)
{
    return e.name == "comment";
}

// An entry without a LOC is reported and then handled as having none, so
// the outputs stay complete and well formed.
bool hasNoField(const Entry &e)
{
    return !e.has_loc || e.loc == "none";
}

// Emits the helper that feeds one default through the normal parser. parse_line cuts its buffer up
// with strtok, so it gets the tmp_line copy while config_input_line keeps the whole text for
// messages. parse_line is defined later in the output, so the including source has to declare it
// beforehand.
void genDefaultLine(FILE *fp)
{
    fprintf(fp, "static void\n"
                "default_line(const char *s)\n"
                "{\n"
                "\tLOCAL_ARRAY(char, tmp_line, BUFSIZ);\n"
                "\txstrncpy(tmp_line, s, BUFSIZ);\n"
                "\txstrncpy(config_input_line, s, BUFSIZ);\n"
                "\tconfig_lineno++;\n"
                "\tparse_line(tmp_line);\n"
                "}\n");
}

// Emits one default_line call per option, so a default of 3128 for http_port becomes
// default_line("http_port 3128"). A missing LOC, TYPE or DEFAULT is reported and the loop goes on,
// which shows the faults of the whole input in one run; the returned 1 becomes the exit status.
int genDefaultAll(FILE *fp, const std::vector<Entry> &entries)
{
    int rc = 0;
    fprintf(fp, "static void\n"
                "default_all(void)\n"
                "{\n"
                "\tcfg_filename = \"Default Configuration\";\n"
                "\tconfig_lineno = 0;\n");
    for (const Entry &e : entries) {
        if (isComment(e))
            continue;
        openCondition(fp, e);
        if (!e.has_loc) {
            fprintf(stderr, "NO LOCATION FOR %s\n", e.name.c_str());
            rc = 1;
        }
        if (!e.has_type) {
            fprintf(stderr, "NO TYPE FOR %s\n", e.name.c_str());
            rc = 1;
        }
        if (!e.has_default) {
            fprintf(stderr, "NO DEFAULT FOR %s\n", e.name.c_str());
            rc = 1;
        } else if (e.default_value == "none") {
            fprintf(fp, "\t/* No default for %s */\n", e.name.c_str());
        } else {
            fprintf(fp, "\tdefault_line(\"%s %s\");\n", cQuote(e.name).c_str(),
                    cQuote(e.default_value).c_str());
        }
        closeCondition(fp, e);
    }
    fprintf(fp, "\tcfg_filename = NULL;\n");
    fprintf(fp, "}\n\n");
    return rc;
}

// For options with DEFAULT_IF_NONE lines, emits a check_null_TYPE(LOC) test around their defaults.
// Such a TYPE therefore needs a check_null_ function, as acl_access has, besides its parse, dump
// and free functions.
void genDefaultsIfNone(FILE *fp, const std::vector<Entry> &entries)
{
    fprintf(fp, "static void\n"
                "defaults_if_none(void)\n"
                "{\n");
    for (const Entry &e : entries) {
        if (isComment(e) || e.default_if_none.empty())
            continue;
        openCondition(fp, e);
        fprintf(fp, "\tif (check_null_%s(%s)) {\n", e.type.c_str(), e.loc.c_str());
        for (const std::string &line : e.default_if_none)
            fprintf(fp, "\t\tdefault_line(\"%s %s\");\n", cQuote(e.name).c_str(),
                    cQuote(line).c_str());
        fprintf(fp, "\t}\n");
        closeCondition(fp, e);
    }
    fprintf(fp, "}\n\n");
}

// Emits one long if/else chain that compares the first word with the option names. The opening
// branch for empty lines is there so that each option can begin with "else if"; an #if that
// removes some of them then still leaves a valid chain. An unknown word makes the generated
// function return 0.
void genParseLine(FILE *fp, const std::vector<Entry> &entries)
{
    fprintf(fp, "static int\n"
                "parse_line(char *buff)\n"
                "{\n"
                "\tint\tresult = 1;\n"
                "\tchar\t*token;\n"
                // The raw line may carry passwords: log it masked.
                "\tdebug(0,10)(\"parse_line: %%s\\n\", configMaskSecret(buff));\n"
                "\tif ((token = strtok(buff, w_space)) == NULL)\n"
                "\t\t(void) 0;\t/* ignore empty lines */\n");
    for (const Entry &e : entries) {
        if (isComment(e))
            continue;
        openCondition(fp, e);
        fprintf(fp, "\telse if (!strcmp(token, \"%s\"))\n", cQuote(e.name).c_str());
        // With no field to fill, the parse function is called without an argument and has to store
        // its result by itself.
        if (hasNoField(e))
            fprintf(fp, "\t\tparse_%s();\n", e.type.c_str());
        else
            fprintf(fp, "\t\tparse_%s(&%s%s);\n", e.type.c_str(), e.loc.c_str(),
                    e.array ? "[0]" : "");
        closeCondition(fp, e);
    }
    fprintf(fp, "\telse\n"
                "\t\tresult = 0; /* failure */\n"
                "\treturn(result);\n"
                "}\n\n");
}

// Passes the field itself, where parse and free pass its address, as dumping need not change it.
// Options without a field have nothing to show and are skipped.
void genDumpConfig(FILE *fp, const std::vector<Entry> &entries)
{
    fprintf(fp, "static void\n"
                "dump_config(StoreEntry *entry)\n"
                "{\n");
    for (const Entry &e : entries) {
        if (isComment(e) || hasNoField(e))
            continue;
        openCondition(fp, e);
        fprintf(fp, "\tdump_%s(entry, \"%s\", %s);\n", e.type.c_str(),
                cQuote(e.name).c_str(), e.loc.c_str());
        closeCondition(fp, e);
    }
    fprintf(fp, "}\n\n");
}

// Passes the address so that the type's free function can also reset the field, as free_acl does
// when it sets the list head to null.
void genFreeAll(FILE *fp, const std::vector<Entry> &entries)
{
    fprintf(fp, "static void\n"
                "free_all(void)\n"
                "{\n");
    for (const Entry &e : entries) {
        if (isComment(e) || hasNoField(e))
            continue;
        openCondition(fp, e);
        fprintf(fp, "\tfree_%s(&%s%s);\n", e.type.c_str(), e.loc.c_str(),
                e.array ? "[0]" : "");
        closeCondition(fp, e);
    }
    fprintf(fp, "}\n\n");
}

// The comparison is exact, so "USE_DNSSERVERS" and "!USE_DNSSERVERS" are separate rows. The row
// with a null name ends the search and must stay last.
const Define *findDefine(const std::string &name)
{
    for (const Define *d = defines; d->name != nullptr; ++d)
        if (name == d->name)
            return d;
    return nullptr;
}

// Writes the default configuration text. An unknown build condition returns 1 at once and leaves
// the file incomplete; main still closes it and exits with a failure.
int genConf(FILE *fp, const std::vector<Entry> &entries)
{
    // Defaults of an entry without documentation wait for the next
    // documented one.
    std::vector<std::string> pending;
    for (const Entry &e : entries) {
        // Without a condition the entry counts as enabled and option stays null, which is fine
        // because option is printed just for a disabled one.
        int enabled = 1;
        const char *option = nullptr;
        if (!e.ifdef.empty()) {
            const Define *d = findDefine(e.ifdef);
            if (d == nullptr) {
                fprintf(stderr, "Unknown build condition '%s' for %s\n",
                        e.ifdef.c_str(), e.name.c_str());
                return 1;
            }
            enabled = d->enabled;
            option = d->option;
        }
        bool separator = true;
        if (!isComment(e))
            fprintf(fp, "#  TAG: %s", e.name.c_str());
        if (e.has_comment)
            fprintf(fp, "\t%s", e.comment.c_str());
        fprintf(fp, "\n");
        if (!enabled) {
            fprintf(fp, "# Note: This option is only available if Velko is rebuilt with the\n");
            fprintf(fp, "#       %s option\n#\n", option);
        }
        for (const std::string &line : e.doc)
            fprintf(fp, "#%s\n", line.c_str());
        if (e.has_default && e.default_value != "none")
            pending.push_back(e.name + " " + e.default_value);
        for (const std::string &line : e.default_if_none)
            pending.push_back(e.name + " " + line);
        // The bare "#" line normally stands above the defaults. An entry with live lines gets it
        // between the defaults and those lines instead, and not at all if no defaults are waiting.
        if (!e.nocomment.empty())
            separator = false;
        // A documented option with nothing to list shows "# none", so the reader sees that no
        // default exists.
        if (pending.empty() && !e.doc.empty() && e.nocomment.empty() && !isComment(e))
            pending.push_back("none");
        // Defaults are printed just under an entry that shows text. If A has no documentation and
        // default 1, and B after it is documented with default 2, both "# A 1" and "# B 2" appear
        // under B.
        if (!pending.empty() && (!e.doc.empty() || !e.nocomment.empty())) {
            if (separator)
                fprintf(fp, "#\n");
            fprintf(fp, "#Default:\n");
            for (const std::string &line : pending)
                fprintf(fp, "# %s\n", line.c_str());
            pending.clear();
            separator = true;
        }
        if (!e.nocomment.empty() && separator)
            fprintf(fp, "#\n");
        for (const std::string &line : e.nocomment)
            fprintf(fp, "%s\n", line.c_str());
        if (!e.doc.empty())
            fprintf(fp, "\n");
    }
    return 0;
}

// Closes the output and reports a failed write as an error.
int finishOutput(FILE *fp, const char *name)
{
    // Both tests are needed: ferror reports an earlier write that failed, and fclose may fail
    // itself when it flushes the last buffered bytes.
    int failed = ferror(fp);
    if (fclose(fp) != 0)
        failed = 1;
    if (failed) {
        fprintf(stderr, "%s: %s\n", name, strerror(errno ? errno : EIO));
        return 1;
    }
    return 0;
}

} // namespace

// Reads the whole input before opening an output, so a faulty definition file leaves earlier
// outputs untouched. The header is written first, then the default configuration; the exit status
// is 0 just when both succeeded.
int main(int argc, char *argv[])
{
    if (argc < 2 || argv[1][0] == '\0') {
        fprintf(stderr, "Usage: %s options.def\n", argc > 0 ? argv[0] : "cfwright");
        return 1;
    }
    const char *input_filename = argv[1];
    std::vector<Entry> entries;
    if (readDefinitions(input_filename, &entries) != 0)
        return 1;

    // Remembers missing LOC, TYPE or DEFAULT lines while both files are still written, and becomes
    // the exit status at the end.
    int rc = 0;
    FILE *fp = fopen(output_header, "w");
    if (fp == nullptr) {
        perror(output_header);
        return 1;
    }
    fprintf(fp,
            "/*\n"
            " * Generated automatically from %s by %s\n"
            " *\n"
            " * Abstract: This file contains routines used to configure the\n"
            " *           variables in the velko server.\n"
            " */\n"
            "\n",
            input_filename, argv[0]);
    // default_line has to come first in the header, because default_all and defaults_if_none call
    // it.
    genDefaultLine(fp);
    if (genDefaultAll(fp, entries) != 0)
        rc = 1;
    genDefaultsIfNone(fp, entries);
    genParseLine(fp, entries);
    genDumpConfig(fp, entries);
    genFreeAll(fp, entries);
    if (finishOutput(fp, output_header) != 0)
        return 1;

    fp = fopen(output_conf, "w");
    if (fp == nullptr) {
        perror(output_conf);
        return 1;
    }
    // The result is kept until finishOutput has closed the file, so a failure in either is
    // reported.
    int conf_rc = genConf(fp, entries);
    if (finishOutput(fp, output_conf) != 0 || conf_rc != 0)
        return 1;
    return rc;
}
