// cfwright, run as the build runs it: in a scratch directory, on a small
// fixture that uses every construct of the definition format, on broken
// inputs, and on the proxy's own option definitions.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the generator as a child process in a scratch directory and judges it by its exit status,
// its error text and the two files it leaves there. Scratch::run does the work and fills a
// ToolRun, which the tests compare with golden files, literal text or a table of keywords. The
// first tests each make their own run on small inputs. The OptionDefinitions tests share one run
// over the real definitions and one parsed keywords.tsv, both built before the first of them
// starts and only read afterwards. They find a generated function by its signature and compare its
// lines in table order.
const std::string kTool = VELKO_BINARY_DIR "/build/cfwright/cfwright";
const std::string kFixtures = VELKO_SOURCE_DIR "/tests/unit/cfwright/";
const std::string kOptions = VELKO_SOURCE_DIR "/config/options.def";

// A file that cannot be opened reads as an empty string, the same as an empty file, so ToolRun
// records separately whether the outputs exist. Binary mode keeps the bytes as written for the
// golden comparisons.
std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces what the file held. The stream is flushed and closed when the function returns, so a
// tool started next reads the whole text.
void writeFile(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Line ends are dropped, and a final newline adds no empty element: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The status stays -1 unless the child exited by itself. The has_ flags tell a missing output from
// an empty one, which the strings cannot.
struct ToolRun {
    int status = -1;
    std::string err;
    bool has_header = false;
    bool has_conf = false;
    std::string header;
    std::string conf;
};

// A scratch directory for one run, removed afterwards.
class Scratch {
public:
    Scratch()
    {
        // mkdtemp writes the real name over the XXXXXX in this very buffer, so tmpl must be
        // writable and holds the created directory's name after the call.
        std::string tmpl = (fs::temp_directory_path() / "cfwright-XXXXXX").string();
        char *made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        dir_ = tmpl;
    }
    ~Scratch()
    {
        // With an error_code a failed removal is reported here and ignored; the other overload
        // would throw out of the destructor and end the test program.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path &dir() const { return dir_; }

    // Runs the tool in the directory with the given arguments; argv[0] is
    // "cfwright" so that the generated header does not name the build tree.
    ToolRun run(const std::vector<std::string> &args)
    {
        ToolRun r;
        fs::path errfile = dir_ / ".stderr";
        pid_t pid = fork();
        // The child leaves through _exit, never through exit or a return, so it does not run the
        // test program's exit handlers or flush its buffered output a second time. Codes 126 and
        // 127 mark a failed set-up or exec and cannot pass for the 0 or 1 the tests expect of the
        // tool.
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0)
                _exit(126);
            int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0)
                _exit(126);
            // Descriptor 2 stays open across execv, so what the tool prints as errors lands in
            // errfile. The original descriptor is no longer needed once it is duplicated.
            dup2(fd, 2);
            close(fd);
            std::vector<char *> argv;
            std::string name = "cfwright";
            argv.push_back(name.data());
            // execv takes pointers to writable characters, while args is const. argv holds
            // pointers into name and copy, so both must stay alive and unchanged until the call.
            std::vector<std::string> copy = args;
            for (std::string &a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            // The directory has already changed, so a relative kTool would be looked up inside the
            // scratch directory. execv returns only on failure.
            execv(kTool.c_str(), argv.data());
            _exit(127);
        }
        int wstatus = 0;
        // Waiting for the child before reading anything ensures that its error text and outputs
        // are finished.
        EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(wstatus)) << "cfwright did not exit normally";
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        r.err = readFile(errfile);
        // A directory of the same name does not count as an output; CommandLineAndFileErrors puts
        // one there on purpose.
        r.has_header = fs::is_regular_file(dir_ / "cf_parser.h");
        r.has_conf = fs::is_regular_file(dir_ / "velko.conf.default");
        if (r.has_header)
            r.header = readFile(dir_ / "cf_parser.h");
        if (r.has_conf)
            r.conf = readFile(dir_ / "velko.conf.default");
        return r;
    }

    // The input always gets the same relative name, so messages that quote it do not depend on
    // where the scratch directory lies.
    ToolRun runOn(const std::string &definitions)
    {
        writeFile(dir_ / "test.def", definitions);
        return run({"test.def"});
    }

private:
    fs::path dir_;
};

// The fixture is copied and named without a path, so the arguments are the same on every machine
// and the outputs can be compared byte for byte.
TEST(Cfwright, FixtureMatchesGoldenOutputs)
{
    Scratch s;
    fs::copy_file(kFixtures + "fixture.def", s.dir() / "fixture.def");
    ToolRun r = s.run({"fixture.def"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.header, readFile(kFixtures + "fixture.cf_parser.golden"));
    EXPECT_EQ(r.conf, readFile(kFixtures + "fixture.conf.golden"));
}

// Both outputs start out far longer than what an input of just EOF yields. If the tool wrote over
// them without truncating, a tail of x characters would survive in the header and the default file
// would not be empty.
TEST(Cfwright, OutputsAreReplaced)
{
    Scratch s;
    writeFile(s.dir() / "cf_parser.h", std::string(100000, 'x'));
    writeFile(s.dir() / "velko.conf.default", std::string(100000, 'x'));
    ToolRun r = s.runOn("EOF\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.header.find("xxxx"), std::string::npos);
    EXPECT_EQ(r.conf, "");
}

// One malformed or incomplete input per row.
struct ErrorCase {
    const char *label;
    std::string input;
    // The whole expected error text, compared exactly, so a second message would fail the row too.
    std::string err;
    bool outputs; // both files written completely all the same
};

const std::string kHead = "NAME: a\nTYPE: onoff\nLOC: C.a\n";

TEST(Cfwright, ErrorTable)
{
    const std::string long_comment = "#" + std::string(1100, 'x') + "\nEOF\n";
    // The rows fall into two groups. A syntax error or an early end of input leaves no header
    // behind, while a missing LOC, DEFAULT or TYPE or an unknown condition gives a message and
    // status 1 but still a complete header.
    const ErrorCase cases[] = {
        {"input ends without EOF", kHead + "DEFAULT: on\nDOC_NONE\n", "Error unexpected EOF\n", false},
        {"EOF inside documentation is text", kHead + "DEFAULT: on\nDOC_START\nEOF\n",
         "Error unexpected EOF\n", false},
        {"EOF inside an entry head", kHead + "DEFAULT: on\n", "Error unexpected EOF\n", false},
        {"stray line between entries", "# ok\n\nFOO\nEOF\n", "Error on line 3\n--> FOO\n", false},
        {"keys are case-sensitive", "name: a\nEOF\n", "Error on line 1\n--> name: a\n", false},
        {"comment mark only in the first column", " # note\nEOF\n", "Error on line 1\n-->  # note\n",
         false},
        {"unknown key in the head", kHead + "BOGUS: 1\nDOC_NONE\nEOF\n", "Error on line 4\n", false},
        {"NAME without a word", "NAME: \t \nEOF\n", "Error in input file\n", false},
        {"LOC without a word", "NAME: a\nLOC:\nEOF\n", "Error on line 2\n", false},
        {"TYPE without a word", "NAME: a\nTYPE:  \t\nEOF\n", "Error on line 2\n", false},
        {"TYPE of brackets only", "NAME: a\nTYPE: []\nEOF\n", "Error on line 2\n", false},
        {"IFDEF without a word", "NAME: a\nIFDEF:\nEOF\n", "Error on line 2\n", false},
        {"markers must be the whole line", kHead + "DOC_START \nDOC_END\nEOF\n", "Error on line 4\n",
         false},
        // The 1024-byte line buffer: the rest of a long line is a line of its own.
        {"long line read in pieces", long_comment,
         "Error on line 2\n--> " + std::string(1100 - 1022, 'x') + "\n", false},
        {"missing LOC", "NAME: a\nTYPE: onoff\nDEFAULT: on\nDOC_NONE\nEOF\n", "NO LOCATION FOR a\n", true},
        {"missing DEFAULT", kHead + "DOC_NONE\nEOF\n", "NO DEFAULT FOR a\n", true},
        {"missing TYPE", "NAME: a\nLOC: C.a\nDEFAULT: on\nDOC_NONE\nEOF\n", "NO TYPE FOR a\n", true},
        {"unknown build condition", "NAME: a\nIFDEF: USE_NOTHING\nTYPE: onoff\nLOC: C.a\nDEFAULT: on\n"
         "DOC_NONE\nEOF\n", "Unknown build condition 'USE_NOTHING' for a\n", true},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each row, or the header of an earlier row would be taken for this
        // one's.
        Scratch s;
        ToolRun r = s.runOn(c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.has_header, c.outputs);
        if (c.outputs) {
            // Still a complete header: the last generated function is closed.
            EXPECT_NE(r.header.find("free_all(void)\n{\n"), std::string::npos);
            // The size is tested first because size() - 3 is unsigned: on a shorter header it
            // would wrap to a huge position and compare would throw.
            EXPECT_TRUE(r.header.size() >= 3 && r.header.compare(r.header.size() - 3, 3, "}\n\n") == 0);
        }
    }
}

// Without a LOC there is no field to pass, so the keyword is still recognised but its parse
// routine is called with no argument, and no dump or free call is generated for it.
TEST(Cfwright, EntryWithoutLocationIsHandledAsFieldless)
{
    Scratch s;
    ToolRun r = s.runOn("NAME: a\nTYPE: onoff\nDEFAULT: on\nDOC_NONE\nEOF\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.header.find("\telse if (!strcmp(token, \"a\"))\n\t\tparse_onoff();\n"), std::string::npos);
    EXPECT_EQ(r.header.find("dump_onoff"), std::string::npos);
    EXPECT_EQ(r.header.find("free_onoff"), std::string::npos);
}

// The first entry has no DEFAULT and the second is sound. The error names just the first, and both
// still reach the generated functions in the order of their definition.
TEST(Cfwright, MissingDefaultStillWritesEverything)
{
    Scratch s;
    ToolRun r = s.runOn(kHead + "DOC_START\n\tText.\nDOC_END\n"
                            "NAME: b\nTYPE: integer\nLOC: C.b\nDEFAULT: 7\nDOC_NONE\nEOF\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "NO DEFAULT FOR a\n");
    EXPECT_NE(r.header.find("\tdefault_line(\"b 7\");\n"), std::string::npos);
    EXPECT_NE(r.header.find("\tfree_onoff(&C.a);\n\tfree_integer(&C.b);\n"), std::string::npos);
    // Entry a shows "# none" in place of the default it lacks. Entry b has DOC_NONE, so it gets
    // its tag line and nothing more, not even its default of 7.
    EXPECT_EQ(r.conf, "#  TAG: a\n#\tText.\n#\n#Default:\n# none\n\n#  TAG: b\n");
}

TEST(Cfwright, DefaultsAreEscapedInCStrings)
{
    Scratch s;
    ToolRun r = s.runOn(kHead + "DEFAULT: say \"hi\" C:\\dir\ttab\nDEFAULT_IF_NONE: \\\"\nDOC_NONE\nEOF\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.header.find("\tdefault_line(\"a say \\\"hi\\\" C:\\\\dir\\ttab\");\n"), std::string::npos);
    // The conditional default is two characters, a backslash and a quote, and comes out as four:
    // \\\".
    EXPECT_NE(r.header.find("\t\tdefault_line(\"a \\\\\\\"\");\n"), std::string::npos);
}

TEST(Cfwright, CommandLineAndFileErrors)
{
    {
        Scratch s;
        ToolRun r = s.run({});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: cfwright options.def\n");
        EXPECT_FALSE(r.has_header);
    }
    {
        Scratch s;
        ToolRun r = s.run({"missing.def"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "missing.def: No such file or directory\n");
        EXPECT_FALSE(r.has_header);
        EXPECT_FALSE(r.has_conf);
    }
    {
        Scratch s;
        // Opening a directory for writing fails whatever the user's rights, so this also works for
        // root, where a read-only file would not stop the tool.
        fs::create_directory(s.dir() / "cf_parser.h");
        ToolRun r = s.runOn("EOF\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "cf_parser.h: Is a directory\n");
        // A failure on the header must end the run before the second output is created.
        EXPECT_FALSE(r.has_conf);
    }
    {
        Scratch s;
        fs::create_directory(s.dir() / "velko.conf.default");
        ToolRun r = s.runOn("EOF\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "velko.conf.default: Is a directory\n");
    }
}

// ---- the proxy's own definitions against the keyword table ----

struct Keyword {
    // Counts from 1 in file order; GenerateCleanly checks that row i holds i + 1.
    int number;
    // A def of "-" means the keyword has no default line, and an empty if_none means it has no
    // conditional default. The type is the bare suffix, as in "onoff" for parse_onoff.
    std::string name, type, def, if_none;
};

std::vector<Keyword> readTable()
{
    std::vector<Keyword> table;
    for (const std::string &line : splitLines(readFile(kFixtures + "keywords.tsv"))) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        size_t start = 0;
        // Split by hand because std::getline would drop an empty last field: a row ending in a
        // tab, one without a conditional default, would then have four fields instead of five.
        for (;;) {
            size_t tab = line.find('\t', start);
            // On the last field tab is npos; the count is then larger than what is left, and
            // substr stops at the end of the line.
            f.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        EXPECT_EQ(f.size(), 5u) << line;
        // EXPECT_EQ does not leave the function, so a malformed row must be skipped here before
        // f[4] is read.
        if (f.size() != 5)
            continue;
        table.push_back({std::stoi(f[0]), f[1], f[2], f[3], f[4]});
    }
    return table;
}

// The text between "\nNAME(" ... and the closing "}\n" of a generated function.
std::vector<std::string> functionBody(const std::string &header, const std::string &head)
{
    size_t at = header.find(head);
    EXPECT_NE(at, std::string::npos) << head;
    // An empty result lets the caller's own comparison fail, where substr from npos would throw.
    if (at == std::string::npos)
        return {};
    // The function ends at a brace in the first column. Braces of inner blocks have a tab before
    // them and do not match.
    size_t end = header.find("\n}\n", at);
    return splitLines(header.substr(at + head.size(), end - at - head.size()));
}

// Gives an empty string when either marker is missing, which callers read as "not a line of this
// kind". For example, "\t\tparse_onoff();" between "\t\tparse_" and "(" gives "onoff".
std::string between(const std::string &text, const std::string &open, const std::string &close)
{
    size_t a = text.find(open);
    if (a == std::string::npos)
        return "";
    a += open.size();
    size_t b = text.find(close, a);
    return b == std::string::npos ? "" : text.substr(a, b - a);
}

// LOC expressions of the keywords that do not follow "Config.<keyword>".
const std::map<std::string, std::string> kLocExceptions = {
    {"http_port", "Config.Sockaddr.http"},
    {"cache_dir", "Config.cacheSwap"},
    {"forwarded_for", "opt_forwarded_for"},
    {"cache_peer_domain", "none"},
    {"neighbor_type_domain", "none"},
    {"cache_peer_access", "none"},
    {"delay_pools", "Config.Delay"},
    {"delay_class", "Config.Delay"},
    {"delay_access", "Config.Delay"},
    {"delay_parameters", "Config.Delay"},
    {"delay_initial_bucket_level", "Config.Delay.initial"},
    {"header_access", "Config.header_access"},
    {"header_replace", "Config.header_access"},
};

// The result "none" stands for a keyword without a field; FieldsFollowTheNamingConvention expects
// no dump or free call for those.
std::string expectedLoc(const std::string &keyword)
{
    auto it = kLocExceptions.find(keyword);
    return it == kLocExceptions.end() ? "Config." + keyword : it->second;
}

class OptionDefinitions : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The scratch directory must exist before the run that uses it. The ToolRun holds copies
        // of the file contents, so the tests do not touch the directory again.
        scratch_ = new Scratch;
        run_ = new ToolRun(scratch_->run({kOptions}));
        table_ = new std::vector<Keyword>(readTable());
    }
    static void TearDownTestSuite()
    {
        delete table_;
        delete run_;
        delete scratch_;
    }
    static Scratch *scratch_;
    static ToolRun *run_;
    static std::vector<Keyword> *table_;
};
// Plain pointers start out null and run nothing at program start; the tool is started when the
// suite is set up.
Scratch *OptionDefinitions::scratch_;
ToolRun *OptionDefinitions::run_;
std::vector<Keyword> *OptionDefinitions::table_;

TEST_F(OptionDefinitions, GenerateCleanly)
{
    EXPECT_EQ(run_->status, 0);
    EXPECT_EQ(run_->err, "");
    ASSERT_EQ(table_->size(), 186u);
    // Catches a row that was lost, doubled or moved, which the total alone could miss.
    for (size_t i = 0; i < table_->size(); ++i)
        EXPECT_EQ((*table_)[i].number, int(i + 1));
}

TEST_F(OptionDefinitions, DispatchFollowsTableInOrderAndType)
{
    std::vector<std::string> body = functionBody(run_->header, "parse_line(char *buff)\n{\n");
    std::vector<std::pair<std::string, std::string>> got;
    // The comparison with the keyword stands on one line and its parse call on the next, so lines
    // are taken in pairs. Writing i + 1 < size() also keeps an empty body from wrapping the
    // unsigned bound.
    for (size_t i = 0; i + 1 < body.size(); ++i) {
        std::string kw = between(body[i], "\telse if (!strcmp(token, \"", "\"))");
        if (kw.empty())
            continue;
        got.emplace_back(kw, between(body[i + 1], "\t\tparse_", "("));
    }
    // Must stop the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(got.size(), table_->size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE((*table_)[i].name);
        EXPECT_EQ(got[i].first, (*table_)[i].name);
        EXPECT_EQ(got[i].second, (*table_)[i].type);
    }
}

TEST_F(OptionDefinitions, DefaultLinesFollowTable)
{
    std::vector<std::string> body = functionBody(run_->header, "default_all(void)\n{\n");
    std::vector<std::pair<std::string, std::string>> got; // keyword, line or "-"
    for (const std::string &line : body) {
        std::string text = between(line, "\tdefault_line(\"", "\");");
        std::string none = between(line, "\t/* No default for ", " */");
        if (!text.empty()) {
            // The table holds plain text, so the comparison works only while no default needs
            // escaping in the C string.
            EXPECT_EQ(text.find('\\'), std::string::npos) << text;
            // The first space ends the keyword; later ones belong to the value. "b 7" splits into
            // "b" and "7".
            size_t blank = text.find(' ');
            got.emplace_back(text.substr(0, blank), text.substr(blank + 1));
        } else if (!none.empty()) {
            got.emplace_back(none, "-");
        }
    }
    ASSERT_EQ(got.size(), table_->size());
    int lines = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE((*table_)[i].name);
        EXPECT_EQ(got[i].first, (*table_)[i].name);
        EXPECT_EQ(got[i].second, (*table_)[i].def);
        lines += got[i].second != "-";
    }
    // Of the 186 keywords 135 have a default line, which leaves 51 with the "No default" comment.
    EXPECT_EQ(lines, 135);
}

TEST_F(OptionDefinitions, ConditionalDefaultsFollowTable)
{
    std::vector<std::string> body = functionBody(run_->header, "defaults_if_none(void)\n{\n");
    std::vector<Keyword> want;
    for (const Keyword &k : *table_)
        if (!k.if_none.empty())
            want.push_back(k);
    ASSERT_EQ(want.size(), 10u);
    size_t n = 0;
    for (size_t i = 0; i + 1 < body.size(); ++i) {
        // The closing marker includes the call's own parenthesis, so check reads like
        // "type(Config.name" with no ")" at the end, and the expected text below is built the same
        // way.
        std::string check = between(body[i], "\tif (check_null_", ")) {");
        if (check.empty())
            continue;
        // Stops the test before want is read past its end when the header has more blocks than the
        // table.
        ASSERT_LT(n, want.size());
        const Keyword &k = want[n++];
        SCOPED_TRACE(k.name);
        EXPECT_EQ(check, k.type + "(" + expectedLoc(k.name));
        EXPECT_EQ(body[i + 1], "\t\tdefault_line(\"" + k.name + " " + k.if_none + "\");");
        EXPECT_EQ(body[i + 2], "\t}");
    }
    EXPECT_EQ(n, want.size());
}

TEST_F(OptionDefinitions, FieldsFollowTheNamingConvention)
{
    std::vector<std::string> dump = functionBody(run_->header, "dump_config(StoreEntry *entry)\n{\n");
    std::vector<std::string> fr = functionBody(run_->header, "free_all(void)\n{\n");
    std::vector<std::string> want_dump, want_free;
    for (const Keyword &k : *table_) {
        std::string loc = expectedLoc(k.name);
        if (loc == "none")
            continue;
        want_dump.push_back("\tdump_" + k.type + "(entry, \"" + k.name + "\", " + loc + ");");
        want_free.push_back("\tfree_" + k.type + "(&" + loc + ");");
    }
    // Drops preprocessor lines, as the table knows nothing of build conditions. What remains must
    // agree in order as well as in content; values are dumped directly but freed through their
    // address.
    auto strip = [](const std::vector<std::string> &lines) {
        std::vector<std::string> out;
        for (const std::string &l : lines)
            if (l.rfind("#", 0) != 0)
                out.push_back(l);
        return out;
    };
    EXPECT_EQ(strip(dump), want_dump);
    EXPECT_EQ(strip(fr), want_free);
}

// Every condition must be one the configuration library is built with
// (config/CMakeLists.txt), or keywords would silently drop out.
TEST_F(OptionDefinitions, ConditionsAreAllCompiledIn)
{
    const std::set<std::string> built = {"!USE_DNSSERVERS", "USE_IDENT", "USE_WCCP", "DELAY_POOLS"};
    // A condition is compared as the text after "#if ", four characters, so a negated one needs
    // its "!" in the set.
    for (const std::string &line : splitLines(run_->header))
        if (line.rfind("#if ", 0) == 0)
            EXPECT_TRUE(built.count(line.substr(4))) << line;
    EXPECT_EQ(run_->conf.find("# Note: This option is only available"), std::string::npos);
}

TEST_F(OptionDefinitions, DefaultFileDocumentsEveryKeyword)
{
    std::vector<std::string> lines = splitLines(run_->conf);
    size_t next = 0;
    for (size_t i = 0; i < lines.size() && next < table_->size(); ++i) {
        if (lines[i].rfind("#  TAG: ", 0) != 0)
            continue;
        const Keyword &k = (*table_)[next++];
        SCOPED_TRACE(k.name);
        // The tag marker is eight characters long. Text after a tab on the same line is not part
        // of the keyword.
        std::string tag = lines[i].substr(8);
        EXPECT_EQ(tag.substr(0, tag.find('\t')), k.name);
        // Documentation follows its tag directly, and the block shows the defaults.
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1].rfind("#", 0), 0u);
        EXPECT_NE(lines[i + 1].rfind("#  TAG: ", 0), 0u);
        EXPECT_NE(lines[i + 1], "#Default:");
        // The block runs from this tag up to the next one or the end of the file, so a default
        // shown under another keyword does not count.
        size_t end = i + 1;
        while (end < lines.size() && lines[end].rfind("#  TAG: ", 0) != 0)
            ++end;
        std::vector<std::string> block(lines.begin() + i, lines.begin() + end);
        auto has = [&](const std::string &l) {
            return std::find(block.begin(), block.end(), l) != block.end();
        };
        // Non-empty lines without a leading # are live configuration text. An entry that has such
        // lines and no defaults may go without "#Default:" and "# none".
        bool verbatim = std::any_of(block.begin(), block.end(),
                                    [](const std::string &l) { return !l.empty() && l[0] != '#'; });
        bool defaults = k.def != "-" || !k.if_none.empty();
        if (defaults || !verbatim)
            EXPECT_TRUE(has("#Default:"));
        if (k.def != "-")
            EXPECT_TRUE(has("# " + k.name + " " + k.def));
        if (!k.if_none.empty())
            EXPECT_TRUE(has("# " + k.name + " " + k.if_none));
        if (!defaults && !verbatim)
            EXPECT_TRUE(has("# none"));
    }
    // Tags were matched to rows strictly in turn, so reaching the end means that every keyword was
    // found, in table order.
    EXPECT_EQ(next, table_->size());
}

} // namespace
