// The management agent's stand-in: starts kuvat the way the agent does and
// collects what the agent would see.
//
// One run (StandinRun):
//   1. creates the result pipe "<home>/agent/<database>" (mode 0600) unless
//      asked not to, and opens it for reading without blocking;
//   2. starts kuvat (KV_BINARY_DIR "/bin/kuvat" by default) with the given
//      arguments, VJ_FENLO_HOME set to the home, standard input /dev/null,
//      standard output and error captured, the home as working folder;
//   3. while kuvat runs, reads its output and the result pipe; when the cancel
//      trigger fires (a text seen on standard output, a delay, or a predicate)
//      it writes the 4-byte cancel value, in host byte order, into the cancel
//      pipe "<home>/agent/<database>_BR" as soon as kuvat listens on it (or
//      sends SIGINT instead, when asked);
//   4. after kuvat ended, returns the exit status, the result message (the
//      4-byte big-endian code and the text after it) and both outputs.
// The result pipe is removed at the end of the run.
//
// Texts (result text, log lines, output) are the raw bytes kuvat wrote, so
// operator messages are GB18030.  Tests compiled with -fexec-charset=GB18030
// compare them with plain string literals; StandinGbToUtf8 converts for
// printing.
//
// Usage in a test:
//   TempHome home;
//   StandinResult_t r = StandinRun(home, {"-O", "query_bkinfo", "-d", "db1", "-f", path});
//   EXPECT_EQ(r.nExitStatus, 0);
//   EXPECT_TRUE(r.bGotResult);
//   EXPECT_EQ(r.dwCode, 0u);
#pragma once

#include "tests/support/temp_home.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum StandinCancelBy_t {
    STANDIN_CANCEL_BY_FIFO = 0,  // write the cancel value into the cancel pipe
    STANDIN_CANCEL_BY_SIGINT = 1 // send SIGINT to kuvat
};

struct StandinOptions_t {
    // The database name as kuvat will use it after normalising -d (upper
    // case unless quoted).  Names the result and cancel pipes.
    std::string strDatabase = "FZRDB";
    // Create the result pipe before the start (the agent always does).
    bool bCreateResultFifo = true;
    // The program to run; empty means KV_BINARY_DIR "/bin/kuvat".
    std::string strProgram;
    // Working folder of kuvat; empty means the home.
    std::string strWorkDir;
    // VJ_FENLO_HOME: the home's path when not set here; an explicit value is
    // used as given (also an empty text); bUnsetFenloHome removes it.
    std::optional<std::string> optFenloHome;
    bool bUnsetFenloHome = false;
    // Further environment changes: a value sets, std::nullopt removes.
    std::map<std::string, std::optional<std::string>> mapEnv;

    // Cancel trigger: the first of these that fires sends the cancel once.
    std::string strCancelOnOutput;                         // text seen on standard output
    int nCancelAfterMs = -1;                               // delay from the start, -1: none
    std::function<bool(const std::string &)> fnCancelWhen; // given stdout so far
    int32_t nCancelValue = 1;
    StandinCancelBy_t eCancelBy = STANDIN_CANCEL_BY_FIFO;

    // kuvat is killed (SIGKILL) when it runs longer than this.
    int nTimeoutMs = 120000;
};

struct StandinResult_t {
    bool bExited = false;   // ended by exit (not by a signal)
    int nExitStatus = -1;   // exit status when bExited
    int nSignal = 0;        // the signal that ended it otherwise
    bool bTimedOut = false; // killed by the stand-in's time limit

    bool bGotResult = false; // at least the 4 code bytes arrived
    uint32_t dwCode = 0;     // result code, converted from big-endian
    std::string strText;     // result text bytes (no terminator)
    std::string strRaw;      // every byte read from the result pipe

    std::string strStdout;
    std::string strStderr;

    bool bCancelTriggered = false; // the trigger fired
    bool bCancelSent = false;      // the value was written (or the signal sent)
};

// Runs kuvat once as the agent does (see above).  Never throws for kuvat's
// failures; throws std::runtime_error when the stand-in itself cannot work
// (no pipe, no fork).
StandinResult_t StandinRun(const TempHome &home, const std::vector<std::string> &vArgs,
                           const StandinOptions_t &opts = StandinOptions_t());

// Paths the agent and kuvat share.
std::string StandinResultFifoPath(const std::string &strHome, const std::string &strDatabase);
std::string StandinCancelFifoPath(const std::string &strHome, const std::string &strDatabase);
// The default agent error log: "<home>/log/<database>/agent_log.txt", or
// "<home>/log/agent_log.txt" for an empty database name.
std::string StandinLogPath(const std::string &strHome, const std::string &strDatabase);

// Writes the 4-byte value (host byte order) into the cancel pipe once a
// reader listens on it, trying for at most nWaitMs.  TRUE when written.
bool StandinSendCancel(const std::string &strCancelFifo, int32_t nValue, int nWaitMs);

// GB18030 bytes to UTF-8 for printing; bytes that do not convert are kept.
std::string StandinGbToUtf8(const std::string &strGb);
// The code as "0x%08X".
std::string StandinCodeHex(uint32_t dwCode);
