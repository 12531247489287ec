// agent_standin: runs kuvat once the way the management agent does and prints
// what the agent gets back (see tests/support/agent_standin.h).
//
//   agent_standin [--home DIR] [--keep] [--db NAME] [--kuvat PATH]
//            [--cancel-on TEXT] [--cancel-after MS] [--sigint]
//            [--no-result-pipe] [--timeout MS] [--quiet] -- KUVAT-OPTIONS...
//
// Without --home a fresh home is made in a temporary folder and removed at
// the end (kept with --keep).  --db names the result and cancel pipes (the
// database name as kuvat uses it, FZRDB by default).  The exit status is
// kuvat's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/ag_error.h"
#include "tests/support/agent_standin.h"

namespace {

void standin_tool_usage()
{
    fputs("usage: agent_standin [--home DIR] [--keep] [--db NAME] [--kuvat PATH] [--cancel-on TEXT]\n"
          "                     [--cancel-after MS] [--sigint] [--no-result-pipe] [--timeout MS] [--quiet]\n"
          "                     -- KUVAT-OPTIONS...\n",
          stderr);
}

// The database name kuvat will use for -d (upper case unless quoted).
std::string standin_tool_dbname(const std::vector<std::string> &vArgs)
{
    // Stays empty without a -d, which tells main to keep the default name.
    std::string name;
    for (size_t i = 0; i < vArgs.size(); ++i) {
        // Both "-d NAME" and "-dNAME" count, and the last one found wins. A lone -d at the end
        // matches neither branch.
        if (vArgs[i] == "-d" && i + 1 < vArgs.size())
            name = vArgs[i + 1];
        else if (vArgs[i].rfind("-d", 0) == 0 && vArgs[i].size() > 2)
            name = vArgs[i].substr(2);
    }
    if (name.empty())
        return std::string();
    // A quoted name loses its quotes and keeps its case: "abc" in quotes gives abc, without them
    // ABC. The minimum of 3 leaves a bare pair of quotes unstripped.
    if (name.size() >= 3 && name.front() == '"' && name.back() == '"')
        return name.substr(1, name.size() - 2);
    for (char &ch : name) {
        if (ch >= 'a' && ch <= 'z')
            ch = (char)(ch - 'a' + 'A');
    }
    return name;
}

// Converts the text to UTF-8 for the terminal and ends it with a newline if it has none, so that
// the next heading starts on its own line.
void standin_tool_print_block(const char *szTitle, const std::string &strText)
{
    if (strText.empty())
        return;
    printf("--- %s ---\n%s", szTitle, StandinGbToUtf8(strText).c_str());
    if (strText.back() != '\n')
        putchar('\n');
}

} // namespace

int main(int argc, char **argv)
{
    StandinOptions_t opts;
    std::string strHome;
    bool bKeep = false, bQuiet = false, bDbGiven = false;
    std::vector<std::string> vArgs;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the option's value and moves the loop's own index past it. A missing value ends
        // the program with status 2, before any home has been created.
        auto next = [&](void) -> std::string {
            if (i + 1 >= argc) {
                standin_tool_usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--home") {
            strHome = next();
        } else if (a == "--keep") {
            bKeep = true;
        } else if (a == "--db") {
            opts.strDatabase = next();
            // Remembered so that a -d among kuvat's options does not replace the name given here.
            bDbGiven = true;
        } else if (a == "--kuvat") {
            opts.strProgram = next();
        } else if (a == "--cancel-on") {
            opts.strCancelOnOutput = next();
        } else if (a == "--cancel-after") {
            // atoi turns text that is not a number into 0 without an error.
            opts.nCancelAfterMs = atoi(next().c_str());
        } else if (a == "--sigint") {
            opts.eCancelBy = STANDIN_CANCEL_BY_SIGINT;
        } else if (a == "--no-result-pipe") {
            opts.bCreateResultFifo = false;
        } else if (a == "--timeout") {
            opts.nTimeoutMs = atoi(next().c_str());
        } else if (a == "--quiet") {
            bQuiet = true;
        } else if (a == "-h" || a == "--help") {
            standin_tool_usage();
            return 0;
        } else {
            // The index is not advanced, so the unrecognised word becomes kuvat's first option.
            // The "--" is needed only when that word is also one of this tool's own options.
            break; // kuvat's options begin here
        }
    }
    for (; i < argc; ++i)
        vArgs.push_back(argv[i]);
    if (!bDbGiven) {
        std::string db = standin_tool_dbname(vArgs);
        if (!db.empty())
            opts.strDatabase = db;
    }

    try {
        // Owned inside the try block, so the home object is destroyed on a normal return and also
        // when an exception leaves for the handler.
        std::unique_ptr<TempHome> pHome;
        if (strHome.empty()) {
            pHome = std::make_unique<TempHome>("agent");
            if (bKeep)
                pHome->Keep();
        } else {
            pHome = std::make_unique<TempHome>(TempHome::AtPath(strHome));
        }

        printf("home: %s\n", pHome->Path().c_str());
        printf("command: kuvat");
        for (size_t k = 0; k < vArgs.size(); ++k) {
            const std::string &a = vArgs[k];
            // Masks the password in both spellings: "-pVALUE" is one argument, while a lone "-p"
            // also skips the argument after it. Only the printout changes; vArgs goes to kuvat as
            // given.
            if (a.rfind("-p", 0) == 0) {
                printf(" -p ******");
                if (a == "-p")
                    ++k;
            } else {
                printf(" %s", a.c_str());
            }
        }
        putchar('\n');
        // Puts the lines out before the run, which may take long, even when standard output is a
        // buffered pipe.
        fflush(stdout);

        StandinResult_t r = StandinRun(*pHome, vArgs, opts);
        if (!bQuiet) {
            standin_tool_print_block("kuvat standard output", r.strStdout);
            standin_tool_print_block("kuvat standard error", r.strStderr);
        }
        printf("--- what the agent got ---\n");
        if (r.bExited)
            printf("exit status: %d\n", r.nExitStatus);
        else
            printf("ended by signal %d%s\n", r.nSignal, r.bTimedOut ? " (time limit)" : "");
        if (r.bCancelTriggered)
            printf("cancel: %s\n", r.bCancelSent ? "sent" : "not delivered");
        if (r.bGotResult) {
            // The name can be null for a code that is not in the table, hence the "unknown" below.
            const char *szName = AGGetErrcodeStr(r.dwCode);
            printf("result code: %s (%s)\n", StandinCodeHex(r.dwCode).c_str(),
                   r.dwCode == 0 ? "success" : (szName != nullptr ? szName : "unknown"));
            printf("result text: %s\n", StandinGbToUtf8(r.strText).c_str());
        } else {
            printf("result message: none\n");
        }
        // The path is of use only if the home outlives the run, which means --keep or a folder the
        // caller named.
        if (bKeep || !strHome.empty())
            printf("log: %s\n", StandinLogPath(pHome->Path(), opts.strDatabase).c_str());
        fflush(stdout);
        // An end by signal is reported the way shells do it: signal 9 gives 137.
        return r.bExited ? r.nExitStatus : 128 + r.nSignal;
    } catch (const std::exception &e) {
        fprintf(stderr, "agent_standin: %s\n", e.what());
        // Keeps a failure of the tool itself apart from the 2 for wrong usage.
        return 125;
    }
}
