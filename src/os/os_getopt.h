// Command-line option parser in the classic BSD form (with optreset).
//
// The option string lists the option characters, each followed by ":" when
// it takes an argument; a leading ":" asks for quiet reporting of a missing
// argument (":" is answered instead of "?").  Parsing stops at the first
// argument that is not an option, at "--" (skipped) and at a lone "-" (kept).
//
// The state is process-wide and the parser is used by the main thread only.
// These definitions take the place of the C library's own getopt and its
// variables for the whole program, so <unistd.h> and this header agree on
// every declaration.  To parse a second vector, set optind to 1 and optreset
// to 1 first.
#pragma once

#include <unistd.h>

extern "C" {
// Argument of the option just answered; NULL when it takes none.
extern char *optarg;
// Index of the next argument to examine; starts at 1.
extern int optind;
// Print the two messages on standard error when non-zero; starts at 1.
extern int opterr;
// The option character last examined.
extern int optopt;
// Non-zero restarts the scan at argv[optind]; starts at 0.
extern int optreset;

// The next option character; "?" for an unknown option or a missing
// argument (printing "illegal option -- %c\n" or
// " option requires an argument -- %c\n" to standard error when opterr is
// set and the string does not begin with ":"); ":" for a missing argument
// with a leading ":"; -1 when the options end.
int getopt(int argc, char *const argv[], const char *optstring) __THROW;
}
