// The agent stand-in itself, against small shell programs that play kuvat's
// side of the pipes, so its reading, cancel and time limit are known to work
// before the end-to-end tests rely on them.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/agent_standin.h"

namespace {

// Runs shell scripts in kuvat's place, so that each test decides exactly what the child prints,
// writes to the result pipe and exits with. The script finds the home through VJ_FENLO_HOME and
// answers on agent/FZRDB with four code bytes and a text, which come back in StandinResult_t.
// Options set the environment, the time limit and what triggers a cancel; they are taken by value,
// so a caller can adjust its own set and run again. The last tests call the cancel sender and the
// temporary home directly.
StandinResult_t RunShell(const TempHome &home, const std::string &script,
                         StandinOptions_t o = StandinOptions_t())
{
    o.strProgram = "/bin/sh";
    return StandinRun(home, {"-c", script}, o);
}

TEST(AgentStandin, ReadsResultOutputsAndExitStatus)
{
    TempHome home;
    // The octal bytes 004 011 000 014 are 04 09 00 0C, the code most significant byte first. Exit
    // status 12 is its low byte, 0x0C.
    StandinResult_t r =
        RunShell(home, "echo \"home=$VJ_FENLO_HOME\"; echo oops >&2; "
                       "printf '\\004\\011\\000\\014abc' > \"$VJ_FENLO_HOME/agent/FZRDB\"; exit 12");
    EXPECT_TRUE(r.bExited);
    EXPECT_EQ(r.nExitStatus, 12);
    EXPECT_EQ(r.strStdout, "home=" + home.Path() + "\n");
    EXPECT_EQ(r.strStderr, "oops\n");
    ASSERT_TRUE(r.bGotResult);
    EXPECT_EQ(r.dwCode, 0x0409000Cu);
    EXPECT_EQ(r.strText, "abc");
    EXPECT_EQ(StandinCodeHex(r.dwCode), "0x0409000C");
    // The result pipe is gone after the run; the home stays.
    EXPECT_FALSE(home.Exists("agent/FZRDB"));
    EXPECT_TRUE(home.Exists("admin/errormessage.txt"));
}

TEST(AgentStandin, NoResultWhenTheProgramNeverOpensThePipe)
{
    TempHome home;
    StandinOptions_t o;
    o.mapEnv["KV_STANDIN_PROBE"] = "x";
    o.optFenloHome = "";
    // The pipe is never opened by this script, so the run must end with the child rather than wait
    // for a writer.
    StandinResult_t r = RunShell(home, "echo \"[$KV_STANDIN_PROBE][$VJ_FENLO_HOME]\"", o);
    EXPECT_EQ(r.nExitStatus, 0);
    EXPECT_FALSE(r.bGotResult);
    EXPECT_EQ(r.strStdout, "[x][]\n");
}

TEST(AgentStandin, CancelValueReachesAListenerWhenTheTextAppears)
{
    TempHome home;
    StandinOptions_t o;
    o.strCancelOnOutput = "listening";
    // The FIFO is made before "listening" is printed, so the trigger cannot come too early.
    // Opening it for reading then blocks until a writer arrives. od turns the four bytes into a
    // decimal number, and the unquoted $v drops its padding, giving "got 1".
    const std::string script =
        "p=\"$VJ_FENLO_HOME/agent/FZRDB_BR\"; mkfifo -m 600 \"$p\"; echo listening; "
        "v=$(od -An -td4 -N4 < \"$p\"); rm -f \"$p\"; "
        "printf '\\004\\016\\000\\011got %s' $v > \"$VJ_FENLO_HOME/agent/FZRDB\"; exit 9";
    StandinResult_t r = RunShell(home, script, o);
    EXPECT_TRUE(r.bCancelTriggered);
    EXPECT_TRUE(r.bCancelSent);
    ASSERT_TRUE(r.bGotResult);
    EXPECT_EQ(r.dwCode, 0x040E0009u);
    EXPECT_EQ(r.strText, "got 1");
    EXPECT_EQ(r.nExitStatus, 9);

    // After a delay, with another value.
    o.strCancelOnOutput.clear();
    o.nCancelAfterMs = 50;
    // A value of 0 shows that the number sent is the one from the options.
    o.nCancelValue = 0;
    r = RunShell(home, script, o);
    EXPECT_EQ(r.strText, "got 0");
}

TEST(AgentStandin, SigintAndTimeLimit)
{
    TempHome home;
    StandinOptions_t o;
    o.eCancelBy = STANDIN_CANCEL_BY_SIGINT;
    // Waiting for "go" makes sure the trap is set; an earlier SIGINT would kill the shell and
    // there would be no exit status 4.
    o.fnCancelWhen = [](const std::string &out) { return out.find("go") != std::string::npos; };
    // The program sees SIGINT whatever this process was started with: a
    // test run started in the background by a shell ignores SIGINT, and the
    // shell below could not even trap it were that passed on.
    StandinResult_t r;
    for (const bool bIgnoredHere : {false, true}) {
        SCOPED_TRACE(bIgnoredHere ? "SIGINT ignored here" : "as started");
        struct sigaction saIgn = {}, saOld;
        saIgn.sa_handler = SIG_IGN;
        // On the first pass the null action changes nothing and only fills saOld, which is put
        // back after either pass.
        ASSERT_EQ(sigaction(SIGINT, bIgnoredHere ? &saIgn : nullptr, &saOld), 0);
        // The shell runs its trap between commands, so short sleeps keep the reaction quick. 200
        // rounds of 0.05 s bound the loop at about 10 s, and a lost signal then shows as status 0.
        r = RunShell(home,
                     "trap 'echo interrupted; exit 4' INT; echo go; "
                     "i=0; while [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; exit 0",
                     o);
        ASSERT_EQ(sigaction(SIGINT, &saOld, nullptr), 0);
        EXPECT_TRUE(r.bCancelSent);
        EXPECT_EQ(r.nExitStatus, 4);
        EXPECT_EQ(r.strStdout, "go\ninterrupted\n");
    }

    StandinOptions_t t;
    t.nTimeoutMs = 200;
    // exec puts sleep in the shell's own process, so the kill at 200 ms hits it directly and
    // leaves no child holding the output pipes.
    r = RunShell(home, "exec sleep 30", t);
    EXPECT_TRUE(r.bTimedOut);
    EXPECT_FALSE(r.bExited);
    EXPECT_EQ(r.nSignal, SIGKILL);
}

TEST(AgentStandin, SendCancelWaitsForAReader)
{
    TempHome home;
    std::string path = StandinCancelFifoPath(home.Path(), "DB");
    EXPECT_EQ(path, home.Path() + "/agent/DB_BR");
    EXPECT_FALSE(StandinSendCancel(path, 1, 20)); // nobody listens
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The start value tells failures apart: -1 stays if the open fails, -2 means a short read.
    int32_t got = -1;
    // Opening a FIFO for reading blocks until a writer comes, so it needs a thread of its own
    // while this one sends.
    std::thread reader([&] {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            if (read(fd, &got, sizeof got) != (ssize_t)sizeof got)
                got = -2;
            close(fd);
        }
    });
    EXPECT_TRUE(StandinSendCancel(path, 1, 5000));
    // The join must come before got is read, since the other thread writes it.
    reader.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(StandinLogPath("/h", "DB"), "/h/log/DB/agent_log.txt");
    EXPECT_EQ(StandinLogPath("/h", ""), "/h/log/agent_log.txt");
}

TEST(TempHomeTest, LayoutAndRemovalWithoutFollowingLinks)
{
    std::string outside;
    {
        TempHome keep("outside", false);
        // Keep lets the folder outlive this scope, because it has to be there as the link's target
        // when the second home is removed.
        keep.Keep();
        outside = keep.Path();
        keep.Write("precious", "x");
    }
    std::string path;
    {
        TempHome home;
        path = home.Path();
        EXPECT_TRUE(home.Exists("agent"));
        EXPECT_TRUE(home.Exists("log"));
        EXPECT_FALSE(home.Read("admin/errormessage.txt").empty());
        home.Write("a/b/c.txt", "hello", 0640);
        EXPECT_EQ(home.Read("a/b/c.txt"), "hello");
        EXPECT_EQ(home.Mode("a/b/c.txt"), 0640);
        // Removing the home must delete this link itself and not descend into its target, where
        // "precious" would be lost.
        ASSERT_EQ(symlink(outside.c_str(), home.Join("link").c_str()), 0);
    }
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(TempReadFile(outside + "/precious"), "x");
    // The kept folder is not removed by its TempHome, so the test does it.
    EXPECT_TRUE(TempRemoveTree(outside));
}

} // namespace
