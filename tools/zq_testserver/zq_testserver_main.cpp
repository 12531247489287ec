// zq_testserver: runs the wire-protocol test server of tests/support on
// 127.0.0.1 until interrupted, printing its port and then every statement
// it receives.
//
//   zq_testserver [--auth trust|md5|refuse] [--password PW]
//                 [--value SQL=VALUE]... [--command SQL]... [--archive on|off]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/zq_server.h"

namespace {

// Written in a signal handler and polled by main, hence volatile, so the loop rereads it, and
// sig_atomic_t, so the write cannot be seen half done.
volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

void usage()
{
    fputs("usage: zq_testserver [--auth trust|md5|refuse] [--password PW] [--value SQL=VALUE]...\n"
          "                     [--command SQL]... [--archive on|off]\n",
          stderr);
}

} // namespace

int main(int argc, char **argv)
{
    zqtest::ZqServer server;
    zqtest::ZqAuth auth = zqtest::ZqAuth::Trust;
    std::string password;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Each option takes a value, so a last argument standing alone ends in the usage text and
        // status 2.
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        std::string val = argv[++i];
        if (arg == "--auth") {
            auth = val == "md5"      ? zqtest::ZqAuth::Md5
                   : val == "refuse" ? zqtest::ZqAuth::Refuse
                                     : zqtest::ZqAuth::Trust;
        } else if (arg == "--password") {
            password = val;
        } else if (arg == "--value") {
            // Splits at the last '=', so the SQL may hold '=' but the value may not: "SELECT
            // a=1=5" gives "SELECT a=1" and "5".
            size_t eq = val.rfind('=');
            if (eq == std::string::npos) {
                usage();
                return 2;
            }
            server.SetValue(val.substr(0, eq), val.substr(eq + 1));
        } else if (arg == "--command") {
            server.SetCommand(val);
        } else if (arg == "--archive") {
            server.SetArchiveMode(val == "on");
        } else {
            usage();
            return 2;
        }
    }
    // Applied after the loop so that --auth and --password may come in either order.
    server.SetAuth(auth, password);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    printf("port %d\n", server.Port());
    // A piped stdout is fully buffered; without the flush a waiting parent would not see the port.
    fflush(stdout);
    // Count of statements already printed: at 3, a list of 5 prints indexes 3 and 4.
    size_t shown = 0;
    while (!g_stop) {
        usleep(100000);
        std::vector<std::string> statements = server.Statements();
        for (; shown < statements.size(); shown++) {
            printf("%s\n", statements[shown].c_str());
        }
        fflush(stdout);
    }
    return 0;
}
