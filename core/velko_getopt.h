// The proxy's command-line option parser: GNU getopt rules (permutation,
// POSIXLY_CORRECT, "--", optional arguments, long options), where a word
// beginning with "/" holds options just as one beginning with "-" does.
// It lives in its own namespace so that the C library's getopt stays
// intact for the helper programs.
#pragma once

namespace velko_getopt {

enum { no_argument = 0, required_argument = 1, optional_argument = 2 };

struct option {
    const char *name;
    int has_arg;
    int *flag;  // when set, *flag = val and 0 is returned
    int val;
};

// The usual parser state. optind = 0 restarts the scan (and re-reads
// POSIXLY_CORRECT); opterr = 0 silences the messages.
extern char *optarg;
extern int optind;
extern int opterr;
extern int optopt;

// The next option character (0..255: bytes above 127 come back unsigned),
// '?' or ':' for errors as GNU getopt gives them, 1 for an in-order
// argument, or -1 at the end. The vector is permuted in place.
int getopt(int argc, char *const *argv, const char *optstring);
int getopt_long(int argc, char *const *argv, const char *optstring, const struct option *longopts,
                int *longind);
int getopt_long_only(int argc, char *const *argv, const char *optstring,
                     const struct option *longopts, int *longind);

} // namespace velko_getopt
