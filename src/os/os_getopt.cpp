// BSD getopt; see os_getopt.h.
#include "src/os/os_getopt.h"

#include <cstdio>
#include <cstring>

extern "C" {
char *optarg = nullptr;
int optind = 1;
int opterr = 1;
int optopt = 0;
int optreset = 0;
}

namespace {

char g_szEmpty[] = "";
// Position inside the argument being scanned; "" when a new one is due.
char *os_getopt_place = g_szEmpty;

} // namespace

extern "C" int getopt(int argc, char *const argv[], const char *optstring) __THROW
{
    const char *oli;

    if (optreset || *os_getopt_place == '\0') {
        optreset = 0;
        if (optind >= argc || *(os_getopt_place = argv[optind]) != '-') {
            os_getopt_place = g_szEmpty;
            return -1;
        }
        // "--" alone ends the options; "--x" is option "-" with "x" after it.
        if (os_getopt_place[1] != '\0' && *++os_getopt_place == '-' && os_getopt_place[1] == '\0') {
            ++optind;
            os_getopt_place = g_szEmpty;
            return -1;
        }
    }

    optopt = (unsigned char)*os_getopt_place++;
    if (optopt == ':' || (oli = strchr(optstring, optopt)) == nullptr) {
        if (optopt == '-') {
            // Not an option the caller asked for: the options end here.
            // The position is dropped so that nothing keeps pointing into
            // the caller's vector.
            os_getopt_place = g_szEmpty;
            return -1;
        }
        if (*os_getopt_place == '\0')
            ++optind;
        if (opterr && *optstring != ':')
            fprintf(stderr, "illegal option -- %c\n", optopt);
        return '?';
    }

    if (oli[1] != ':') {
        optarg = nullptr;
        if (*os_getopt_place == '\0')
            ++optind;
    } else {
        if (*os_getopt_place != '\0') {
            optarg = os_getopt_place;
        } else if (argc <= ++optind) {
            os_getopt_place = g_szEmpty;
            if (*optstring == ':')
                return ':';
            if (opterr)
                fprintf(stderr, " option requires an argument -- %c\n", optopt);
            return '?';
        } else {
            optarg = argv[optind];
        }
        os_getopt_place = g_szEmpty;
        ++optind;
    }
    return optopt;
}
