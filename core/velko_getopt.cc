/*
 * Scans a command line one option per call, returning a letter, a long option's value or an error
 * character. The three public functions differ only in what they pass to getoptInternal, which
 * picks the next word, hands long names to getoptLong and decodes short letters itself. Progress
 * is kept in optind and the static scan record, so each call resumes where the last stopped, and a
 * second vector needs optind set to 0 first. In permute mode plain arguments are rotated behind
 * the options, and at the end optind indexes the first of them.
 */
#include "core/velko_getopt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velko_getopt {

char *optarg = nullptr;
int optind = 1;
int opterr = 1;
// After an error this holds the rejected letter or the val of the long option at fault, and 0 when
// a long name was unknown or ambiguous.
int optopt = '?';

// What a plain argument does to the scan: require_order stops at it, permute steps over it and
// moves it back later, return_in_order hands it out through optarg with result 1.
enum class Ordering { require_order, permute, return_in_order };

// Scan state kept between calls.
struct ScanState {
    int initialized = 0;
    const char *nextchar = nullptr;  // rest of the current option word
    Ordering ordering = Ordering::permute;
    int posixly_correct = 0;
    // argv[first_nonopt .. last_nonopt) are the skipped plain arguments.
    int first_nonopt = 1;
    int last_nonopt = 1;
};

static ScanState scan;

static int getoptInternal(int argc, char *const *argv, const char *optstring,
                          const struct option *longopts, int *longind, int long_only);

// A word that holds options: "-x..." or "/x...", never "-" or "/" alone.
static bool getoptIsOptionWord(const char *word)
{
    // An absolute path such as "/tmp/x" also passes this test, so it counts as a plain argument
    // only after "--".
    return (word[0] == '-' || word[0] == '/') && word[1] != '\0';
}

// Moves the skipped plain arguments behind the options scanned since.
static void getoptExchange(char *const *argv)
{
    char **v = const_cast<char **>(argv);
    // With words "a b -x", first_nonopt 1, last_nonopt 3 and optind 4, the rotation gives "-x a b"
    // and the bounds become 2 and 4. Both groups keep their inner order.
    std::rotate(v + scan.first_nonopt, v + scan.last_nonopt, v + optind);
    scan.first_nonopt += optind - scan.last_nonopt;
    scan.last_nonopt = optind;
}

static const char *getoptInitialize(const char *optstring)
{
    // Equal bounds mean that no plain arguments have been skipped yet.
    scan.first_nonopt = scan.last_nonopt = optind;
    scan.nextchar = nullptr;
    scan.posixly_correct = getenv("POSIXLY_CORRECT") != nullptr;
    if (optstring[0] == '-') {
        scan.ordering = Ordering::return_in_order;
        ++optstring;
    } else if (optstring[0] == '+') {
        scan.ordering = Ordering::require_order;
        ++optstring;
    } else if (scan.posixly_correct) {
        scan.ordering = Ordering::require_order;
    } else {
        scan.ordering = Ordering::permute;
    }
    scan.initialized = 1;
    return optstring;
}

static const char *getoptSkipOrdering(const char *optstring)
{
    // The caller passes the full string on every call, so the ordering mark must be stepped over
    // again; otherwise the later test for a leading ':' would look at the mark.
    if (optstring[0] == '-' || optstring[0] == '+')
        ++optstring;
    return optstring;
}

// Long option at scan.nextchar (after "--", "-", "/-" or "-W "). Returns
// the result, or -2 when long_only should fall back to a short option.
static int getoptLong(int argc, char *const *argv, const char *optstring,
                      const struct option *longopts, int *longind, int long_only,
                      int print_errors, const char *word_shown)
{
    // The name ends at '=' or at the end of the word, so "--size=10" is compared over 4
    // characters.
    const char *nameend = scan.nextchar;
    while (*nameend && *nameend != '=')
        ++nameend;
    size_t namelen = (size_t)(nameend - scan.nextchar);

    const struct option *pfound = nullptr;
    int indfound = -1;
    int exact = 0;
    int ambig = 0;
    int index = 0;
    for (const struct option *p = longopts; p->name; ++p, ++index) {
        if (strncmp(p->name, scan.nextchar, namelen) != 0)
            continue;
        // A full-length match ends the search and overrides any ambiguity found earlier, so an
        // option whose name is a prefix of another stays reachable.
        if (strlen(p->name) == namelen) {
            pfound = p;
            indfound = index;
            exact = 1;
            break;
        }
        // The first abbreviation match is kept. A later one makes the name ambiguous only if it
        // would act differently, though under long_only any second match does.
        if (!pfound) {
            pfound = p;
            indfound = index;
        } else if (long_only || pfound->has_arg != p->has_arg || pfound->flag != p->flag ||
                   pfound->val != p->val) {
            ambig = 1;
        }
    }

    const char *word = argv[optind];
    if (ambig && !exact) {
        if (print_errors) {
            if (word_shown)
                fprintf(stderr, "%s: option `-W %s' is ambiguous\n", argv[0], word_shown);
            else
                fprintf(stderr, "%s: option `%s' is ambiguous\n", argv[0], word);
        }
        // Leaving nextchar on the terminator makes the next call start with a new word.
        scan.nextchar += strlen(scan.nextchar);
        optind++;
        optopt = 0;
        return '?';
    }

    if (pfound) {
        // From here optind is past the option word, so a separate argument is argv[optind] and the
        // option itself is argv[optind - 1].
        optind++;
        if (*nameend) {
            // Accepts both required and optional arguments; "--name=" yields an empty string, not
            // null.
            if (pfound->has_arg) {
                optarg = const_cast<char *>(nameend + 1);
            } else {
                if (print_errors) {
                    if (word_shown)
                        fprintf(stderr, "%s: option `-W %s' doesn't allow an argument\n", argv[0],
                                pfound->name);
                    else if (word[1] == '-')
                        fprintf(stderr, "%s: option `--%s' doesn't allow an argument\n", argv[0],
                                pfound->name);
                    else
                        fprintf(stderr, "%s: option `%c%s' doesn't allow an argument\n", argv[0],
                                word[0], pfound->name);
                }
                scan.nextchar += strlen(scan.nextchar);
                optopt = pfound->val;
                return '?';
            }
        } else if (pfound->has_arg == required_argument) {
            if (optind < argc) {
                // The next word is taken whatever it looks like, even if it begins with '-'.
                optarg = argv[optind++];
            } else {
                if (print_errors)
                    fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0],
                            argv[optind - 1]);
                scan.nextchar += strlen(scan.nextchar);
                optopt = pfound->val;
                return optstring[0] == ':' ? ':' : '?';
            }
        } else {
            // An optional argument counts only when joined with '=', so the following word is left
            // for the scan.
            optarg = nullptr;
        }
        scan.nextchar += strlen(scan.nextchar);
        if (longind)
            *longind = indfound;
        if (pfound->flag) {
            *pfound->flag = pfound->val;
            return 0;
        }
        return pfound->val;
    }

    // "-W name" with no such long option is handed back as 'W'.
    if (word_shown)
        return -3;
    // A single-dash word under long_only may still be a short option.
    if (!long_only || word[1] == '-' || strchr(optstring, *scan.nextchar) == nullptr) {
        if (print_errors) {
            if (word[1] == '-')
                fprintf(stderr, "%s: unrecognized option `--%s'\n", argv[0], scan.nextchar);
            else
                fprintf(stderr, "%s: unrecognized option `%c%s'\n", argv[0], word[0],
                        scan.nextchar);
        }
        scan.nextchar = "";
        optind++;
        optopt = 0;
        return '?';
    }
    // Neither optind nor nextchar has moved, so the caller can read the same characters as short
    // options.
    return -2;
}

static int getoptInternal(int argc, char *const *argv, const char *optstring,
                          const struct option *longopts, int *longind, int long_only)
{
    if (argc < 1)
        return -1;
    // Cleared on each call so that an argument from an earlier option cannot be mistaken for this
    // one's.
    optarg = nullptr;

    if (optind == 0 || !scan.initialized) {
        if (optind == 0)
            optind = 1;
        optstring = getoptInitialize(optstring);
    } else {
        optstring = getoptSkipOrdering(optstring);
    }
    int print_errors = opterr && optstring[0] != ':';

    // A new word is fetched only when the current one is used up; for "-abc" the second and third
    // calls skip this block.
    if (scan.nextchar == nullptr || *scan.nextchar == '\0') {
        // Keep the bounds of the skipped block valid if the caller moved optind.
        if (scan.last_nonopt > optind)
            scan.last_nonopt = optind;
        if (scan.first_nonopt > optind)
            scan.first_nonopt = optind;

        if (scan.ordering == Ordering::permute) {
            // A skipped block followed by scanned options is moved behind them; with no block
            // pending, its start just moves up to optind.
            if (scan.first_nonopt != scan.last_nonopt && scan.last_nonopt != optind)
                getoptExchange(argv);
            else if (scan.last_nonopt != optind)
                scan.first_nonopt = optind;
            while (optind < argc && !getoptIsOptionWord(argv[optind]))
                optind++;
            scan.last_nonopt = optind;
        }

        // "--" ends the options; what follows counts as plain arguments.
        if (optind != argc && strcmp(argv[optind], "--") == 0) {
            // For "prog a -- b" the exchange gives "prog -- a b" with first_nonopt 2, and the scan
            // ends with optind 2, at "a".
            optind++;
            if (scan.first_nonopt != scan.last_nonopt && scan.last_nonopt != optind)
                getoptExchange(argv);
            else if (scan.first_nonopt == scan.last_nonopt)
                scan.first_nonopt = optind;
            scan.last_nonopt = argc;
            optind = argc;
        }

        if (optind == argc) {
            // Point at the plain arguments, now gathered at the end.
            if (scan.first_nonopt != scan.last_nonopt)
                optind = scan.first_nonopt;
            return -1;
        }

        // Permute mode has already stepped over plain words, so only the other two orderings get
        // here with one.
        if (!getoptIsOptionWord(argv[optind])) {
            if (scan.ordering == Ordering::require_order)
                return -1;
            optarg = argv[optind++];
            return 1;
        }

        // Both "--name" and "/-name" lead here; without a long option table such words are read as
        // short letters.
        if (longopts && argv[optind][1] == '-') {
            scan.nextchar = argv[optind] + 2;
            return getoptLong(argc, argv, optstring, longopts, longind, long_only, print_errors,
                              nullptr);
        }
        scan.nextchar = argv[optind] + 1;
    }

    // Under long_only a single-dash word is tried as a long option first,
    // unless it is one known short option letter.
    if (longopts && long_only && scan.nextchar == argv[optind] + 1 &&
        (argv[optind][2] != '\0' || !strchr(optstring, argv[optind][1]))) {
        int r = getoptLong(argc, argv, optstring, longopts, longind, long_only, print_errors,
                           nullptr);
        if (r != -2)
            return r;
    }

    // The cast keeps bytes above 127 from turning into negative results that could be confused
    // with -1.
    int c = (unsigned char)*scan.nextchar++;
    const char *temp = strchr(optstring, c);
    // On the last letter optind already moves to the next word. Branches that take an argument
    // from the rest of the same word must therefore advance it themselves.
    if (*scan.nextchar == '\0')
        ++optind;

    // ':' and ';' are syntax in the option string, so finding them there does not make them
    // options.
    if (temp == nullptr || c == ':' || c == ';') {
        if (print_errors) {
            if (scan.posixly_correct)
                fprintf(stderr, "%s: illegal option -- %c\n", argv[0], c);
            else
                fprintf(stderr, "%s: invalid option -- %c\n", argv[0], c);
        }
        optopt = c;
        return '?';
    }

    // "W;" in the option string: "-W foo" is the long option "--foo".
    if (temp[0] == 'W' && temp[1] == ';' && longopts) {
        if (*scan.nextchar != '\0') {
            optarg = const_cast<char *>(scan.nextchar);
            optind++;
        } else if (optind == argc) {
            if (print_errors)
                fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
            optopt = c;
            scan.nextchar = nullptr;
            return optstring[0] == ':' ? ':' : '?';
        } else {
            optarg = argv[optind++];
        }
        // Parse optarg as a long option; the word shown in messages is it.
        const char *shown = optarg;
        scan.nextchar = optarg;
        optind--;  // getoptLong steps past the word itself
        int r = getoptLong(argc, argv, optstring, longopts, longind, 0, print_errors, shown);
        if (r == -3) {
            // getoptLong returned before stepping past the word, so the decrement above is undone
            // here; optarg still holds the name for the caller.
            optind++;
            scan.nextchar = nullptr;
            return 'W';
        }
        scan.nextchar = nullptr;
        return r;
    }

    if (temp[1] == ':') {
        if (temp[2] == ':') {
            // Optional argument: only in the same word.
            if (*scan.nextchar != '\0') {
                optarg = const_cast<char *>(scan.nextchar);
                optind++;
            } else {
                // A bare letter ends its word, so optind has already moved on and the next word is
                // not consumed.
                optarg = nullptr;
            }
            scan.nextchar = nullptr;
        } else {
            if (*scan.nextchar != '\0') {
                optarg = const_cast<char *>(scan.nextchar);
                optind++;
            } else if (optind == argc) {
                if (print_errors)
                    fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
                optopt = c;
                // The missing-argument result replaces the letter, which stays available in
                // optopt.
                c = optstring[0] == ':' ? ':' : '?';
            } else {
                optarg = argv[optind++];
            }
            scan.nextchar = nullptr;
        }
    }
    return c;
}

int getopt(int argc, char *const *argv, const char *optstring)
{
    // A null table turns off the long-name and "W;" paths.
    return getoptInternal(argc, argv, optstring, nullptr, nullptr, 0);
}

int getopt_long(int argc, char *const *argv, const char *optstring, const struct option *longopts,
                int *longind)
{
    return getoptInternal(argc, argv, optstring, longopts, longind, 0);
}

int getopt_long_only(int argc, char *const *argv, const char *optstring,
                     const struct option *longopts, int *longind)
{
    // The final 1 lets "-name" and "/name" be tried as long options before short letters.
    return getoptInternal(argc, argv, optstring, longopts, longind, 1);
}

} // namespace velko_getopt
