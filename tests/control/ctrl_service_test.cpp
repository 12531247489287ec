// Service control: scripts run as programs with an argument vector (no
// shell), states read from the server's lock file, the default database.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "agent/ag_home.h"
#include "src/control/ctrl_service.h"
#include "tests/support/dead_pid.h"
#include "tests/support/temp_home.h"

namespace {

// Tests service control with small shell scripts in place of the real ones. The fixture directs
// both the home and the script folder to a temporary folder; a script logs its arguments to
// calls.txt, so a test can see what was run and in which order. Server states come from lock files
// of the form pid:status, planted by the test or written by a script. TearDown resets both
// settings, which belong to the whole process.
class ServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        SetFenloHome(home.Path().c_str());
        CtrlSetServiceScriptDir(home.Join("init.d").c_str());
    }
    void TearDown() override
    {
        CtrlSetServiceScriptDir(nullptr);
        SetFenloHome(nullptr);
    }
    // A script that appends its arguments, one per line, to calls.txt, runs
    // an action line, and exits with the status given.
    void script(const std::string &rel, const std::string &action, int nExit)
    {
        // One line for each argument keeps their borders visible: "for Linux" stays one line if it
        // arrives as one argument. The action runs after the logging and may exit with a status of
        // its own; mode 0700 lets the file be run as a program.
        home.Write(rel,
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + home.Join("calls.txt") +
                       "\"; done\n" + action + "\nexit " + std::to_string(nExit) + "\n",
                   0700);
    }
    TempHome home{"svc"};
};

} // namespace

TEST_F(ServiceTest, StartRunsTheDatabaseScriptAndReadsTheServersLockFile)
{
    const std::string strLock = home.Join("admin/DB1.db");
    // The script plays the server: it writes this test's pid with status 10, a live process that
    // says it is running.
    script("init.d/fenlodb_DB1d", "printf '%s:10' " + std::to_string(getpid()) + " > " + strLock, 0);
    EXPECT_TRUE(startFenloService("DB1"));
    EXPECT_EQ(home.Read("calls.txt"), "start\n");
    // The state comes from the lock file, which clears the script name.
    EXPECT_STREQ(CtrlGetServiceName(), "");
}

TEST_F(ServiceTest, AFailingOrMissingScriptFails)
{
    script("init.d/fenlodb_DB1d", "", 3);
    EXPECT_FALSE(startFenloService("DB1"));
    EXPECT_FALSE(startFenloService("NOSCRIPT"));
    // A null name is refused here, while the stop below accepts it and falls back to the agent's
    // script.
    EXPECT_FALSE(startFenloService(nullptr));
    // A name that would leave the script folder is refused before anything runs.
    EXPECT_FALSE(startFenloService("../../bin/x"));
    // A single "start" shows that just the first of the four calls ran this script.
    EXPECT_EQ(home.Read("calls.txt"), "start\n");
}

TEST_F(ServiceTest, StopWithoutANameUsesTheAgentScript)
{
    script("init.d/fenloagentd", "", 0); // "status" answers 0: state 2, not stopped
    EXPECT_FALSE(stopFenloService(nullptr));
    EXPECT_EQ(home.Read("calls.txt"), "stop\nstatus\n");
    // "stop" still exits with 0 and "status" now with 1. The result follows from the status call,
    // not from the exit of the stop.
    script("init.d/fenloagentd", "[ \"$1\" = status ] && exit 1", 0);
    EXPECT_TRUE(stopFenloService(nullptr)); // status fails: 90, stopped
}

TEST_F(ServiceTest, StatusFromTheLockFile)
{
    pid_t dead = DeadPid();
    // The number behind the colon gives the state, but the pid is weighed against it: 10 means
    // running with a live owner and stopped with a dead one.
    struct {
        std::string strText; // "" for no file
        Int32_t nState;
    } cases[] = {
        {"", FENLO_STATE_STOPPED},
        {std::to_string(getpid()) + ":10", FENLO_STATE_RUNNING},
        {std::to_string(getpid()) + ":30", FENLO_STATE_STARTING},
        {std::to_string(getpid()) + ":180", FENLO_STATE_STOPPING}, // 180 with a live pid: 80
        {std::to_string(dead) + ":180", FENLO_STATE_DEAD_180},
        {std::to_string(dead) + ":10", FENLO_STATE_STOPPED}, // a dead owner: 90
        {std::to_string(getpid()), FENLO_STATE_UNDEFINED},   // no colon: status 0
        {"0:10", FENLO_STATE_STOPPED},                       // no process is probed for 0
        {"-1:10", FENLO_STATE_STOPPED},
    };
    for (auto &c : cases) {
        // The file of the previous case has to go, since the first case needs there to be none.
        home.Remove("admin/DB1.db");
        if (!c.strText.empty())
            home.Write("admin/DB1.db", c.strText + "\n");
        Int32_t nState = -1;
        ASSERT_TRUE(queryFenloStatus(&nState, "DB1")) << c.strText;
        EXPECT_EQ(nState, c.nState) << c.strText;
    }
    home.Write("admin/DB1.db", std::to_string(dead) + ":180");
    Int32_t nState = -1;
    // The same file reads as FENLO_STATE_DEAD_180 through queryFenloStatus; this call folds that
    // state into stopped.
    ASSERT_TRUE(queryFenloService(&nState, "DB1"));
    EXPECT_EQ(nState, FENLO_STATE_STOPPED);
}

TEST_F(ServiceTest, StatusNumbersMapToStates)
{
    for (Int32_t n : {10, 170})
        EXPECT_EQ(CtrlStatusToState(n), FENLO_STATE_RUNNING);
    for (Int32_t n : {20, 30, 40, 60, 70, 150, 160})
        EXPECT_EQ(CtrlStatusToState(n), FENLO_STATE_STARTING);
    for (Int32_t n : {50, 80, 100, 110, 120, 130, 140})
        EXPECT_EQ(CtrlStatusToState(n), FENLO_STATE_STOPPING);
    EXPECT_EQ(CtrlStatusToState(90), FENLO_STATE_STOPPED);
    EXPECT_EQ(CtrlStatusToState(180), FENLO_STATE_DEAD_180);
    // 11 lies right beside a known number: the numbers match exactly, not by range.
    for (Int32_t n : {0, 11, 999, -1})
        EXPECT_EQ(CtrlStatusToState(n), FENLO_STATE_UNDEFINED);
}

TEST_F(ServiceTest, InstallPassesTheHomeWithABackslashBeforeEverySlash)
{
    script("bin/service.sh", "", 0);
    EXPECT_TRUE(InstallService());
    std::string strEscaped;
    // For example /tmp/x becomes \/tmp\/x.
    for (char c : home.Path()) {
        if (c == '/')
            strEscaped += '\\';
        strEscaped += c;
    }
    // Each argument arrives whole: no shell split "for Linux" in two.
    EXPECT_EQ(home.Read("calls.txt"), "for Linux\n" + strEscaped + "\nagent\nfenloagentd\n");
    // Scripts append to the log, so the lines of the installation have to go first.
    home.Remove("calls.txt");
    // The exit status 1 must come back as a failure, although the script ran with the right
    // arguments.
    script("bin/killservice", "", 1);
    EXPECT_FALSE(RemoveService());
    EXPECT_EQ(home.Read("calls.txt"), "for Linux\nagent\nfenloagentd\n");
}

TEST_F(ServiceTest, ArgumentsReachTheProgramUninterpreted)
{
    script("bin/echo.sh", "", 0);
    // A shell would split the first text, run the second and third and expand the last; all four
    // must arrive as they are.
    const char *aszArgs[] = {"a b", "$(touch pwned)", "; rm -rf x", "*"};
    EXPECT_EQ(CtrlRunProgram(home.Join("bin/echo.sh").c_str(), aszArgs, 4), 0);
    EXPECT_EQ(home.Read("calls.txt"), "a b\n$(touch pwned)\n; rm -rf x\n*\n");
    EXPECT_FALSE(home.Exists("pwned"));
    // A program that cannot be started gives -1, which no exit status can be.
    EXPECT_EQ(CtrlRunProgram(home.Join("bin/none").c_str(), aszArgs, 0), -1);
}

TEST_F(ServiceTest, DefaultDatabaseIsTheFirstRecordOfSystemConf)
{
    char sz[256];
    EXPECT_FALSE(queryFenloDatabaseAndPort(sz, sizeof(sz), nullptr)); // no file
    home.Write("admin/system.conf", "[FZRDB]\nDATABASE_ENC=UTF8\n/c\n/f\n[OTHER]\n");
    ASSERT_TRUE(queryFenloDatabaseAndPort(sz, sizeof(sz), nullptr));
    EXPECT_STREQ(sz, "FZRDB");
    EXPECT_TRUE(isDefaultDB("FZRDB", 0));
    EXPECT_FALSE(isDefaultDB("OTHER", 0));
    EXPECT_FALSE(isDefaultDB("fzrdb", 0));
    char small[6];
    // The name has 5 characters and would fit in 6 with its closing zero, but the limit is the
    // size less 2, here 4.
    EXPECT_FALSE(queryFenloDatabaseAndPort(small, sizeof(small), nullptr)); // 5 > 6 - 2
    // Without the opening bracket the line is no record, and the call fails instead of returning a
    // cut name.
    home.Write("admin/system.conf", "FZRDB]\n");
    EXPECT_FALSE(queryFenloDatabaseAndPort(sz, sizeof(sz), nullptr));
    Int32_t nType = 0;
    // The call reports failure and still sets the type to 4.
    EXPECT_FALSE(askFenloServiceStartType(&nType));
    EXPECT_EQ(nType, 4);
    EXPECT_FALSE(setFenloServiceStartType());
}
