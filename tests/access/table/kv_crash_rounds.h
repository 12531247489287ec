// Rounds of a kv_load script killed with SIGKILL at a random moment, for
// the crash suites of the table layer (kv_crash_test, kv_powerloss_test):
// after instance recovery each round's database, as kv_dump reads it,
// holds the tables as of the loader's last acknowledged commit or the one
// after it.
#pragma once

#include <set>

#include "tests/access/table/kv_tools_env.h"
#include "tests/support/crash_run.h"
#include "tests/support/fault_fs.h"

namespace kvtest {

// The rounds' options for a kv_load started by RunLoadInRound: the kill (or
// power cut, with bPowerLoss, whose FaultFs shadow is strShadow) comes 0 to
// 2.5 s after the first acknowledged commit, so however long the loader's
// start takes, rounds end in the middle of their scripts; the loader (its
// pid in strPid) is gone before its files are rolled back or read.
inline CrashRunOptions LoadKillOptions(bool bPowerLoss, const std::string &strShadow,
                                       const std::string &strPid)
{
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = 2500;
    o.bPowerLoss = bPowerLoss;
    o.strShadowDir = strShadow;
    o.fnAfterKill = [strPid](const CrashRound &) -> std::string {
        return WaitLoaderGone(strPid) ? "" : "the loader outlived its round";
    };
    return o;
}

// CrashRun's rounds of kv_load running strScript (the loader started by
// RunLoadInRound, through the FaultFs whose shadow is strShadow when o asks
// for power cuts), each judged by fnVerify.
inline std::string RunLoadRounds(const std::string &strHome, const std::string &strAck,
                                 const std::string &strScript, const std::string &strPid,
                                 const std::string &strShadow, const CrashRunOptions &o,
                                 const std::function<std::string(const CrashRound &)> &fnVerify)
{
    return CrashRun(
        [&](const CrashRound &) {
            return RunLoadInRound(strHome, strAck, strScript, strPid, true, o.bPowerLoss ? strShadow : "");
        },
        fnVerify, o);
}

class KvCrash : public KvToolsEnv {
protected:
    // Tables a and b made and grown before the rounds (rows loaded, then
    // deleted): replaying an extent allocation after a kill meets the data
    // file's allocation-map page with a page sequence older than the
    // records before it (a fault of the tablespace layer reported apart),
    // so the rounds keep to the room they find.
    static std::string GrownTablesScript()
    {
        std::string s = "create a\ncreate b\nload a 1 400 @3000:1\nload b 1 400 @3000:2\nbegin\n";
        for (int i = 1; i <= 400; i++)
            s += "delete a " + std::to_string(i) + "\ndelete b " + std::to_string(i) + "\n";
        return s + "commit\n";
    }

    // Kills kv_load in nRounds rounds of a random workload over the tables
    // of t0 (made and grown by strSetup, run once before the rounds); after
    // each, kv_dump must show the tables as of the last acknowledged commit
    // or the one after it. lobs names the tables whose values take
    // large-object sizes.
    //
    // With bPowerLoss the loader's paged files go through a FaultFs of its
    // own, and every write it had not synced is gone at the kill (a power
    // cut): what a commit, a page write, a checkpoint or the restart LSN did
    // not wait for would be missing.
    void KillRounds(const Tables &t0, const std::string &strSetup, int nRounds, uint64_t lwSeedBase,
                    const std::set<std::string> &lobs = {}, bool bPowerLoss = false)
    {
        ToolRun rs = Load(strSetup);
        ASSERT_EQ(rs.nStatus, 0) << rs.strErr;
        // Every round starts from the database as it is now.
        const std::string strDir = db_.strCtrlFile.substr(0, db_.strCtrlFile.rfind('/'));
        const std::string strSaved = home_.Join("saved");
        ASSERT_EQ(system(("cp -a '" + strDir + "' '" + strSaved + "'").c_str()), 0);
        const std::string strAck = home_.Join("ack.txt");
        const std::string strScript = home_.Join("crash_script.txt");
        const std::string strPid = home_.Join("loader.pid");
        const std::string strShadow = home_.Join("shadow");
        int nRolledBack = 0;
        uint64_t lwRound = 0;
        int nMidway = 0; // rounds killed after some commits and before the last
        Workload w;
        // The next round's script and model, made before its fork.
        auto next = [&] {
            w = MakeWorkload(lwSeedBase + lwRound++, t0, 150, false, "sleep 20\n", -50, lobs, false);
            WriteAll(strScript, w.strScript);
            WriteAll(strAck, "");
            WriteAll(strPid, "");
            FaultFs::SettleAt(strShadow);
        };
        next();
        CrashRunOptions o = LoadKillOptions(bPowerLoss, strShadow, strPid);
        o.nRounds = nRounds;
        std::string strFail = RunLoadRounds(
            home_.Path(), strAck, strScript, strPid, strShadow, o, [&](const CrashRound &r) -> std::string {
                nRolledBack += r.nRolledBack;
                std::string s = CrashRoundVerdict(r, w, strAck, Dump(), &nMidway);
                if (system(
                        ("rm -rf '" + strDir + "' && cp -a '" + strSaved + "' '" + strDir + "'").c_str()) !=
                    0)
                    s += " (the saved database could not be put back)";
                next();
                return s;
            });
        EXPECT_EQ(strFail, "");
        EXPECT_GT(nMidway, 0) << "no round was killed in the middle of its script";
        if (bPowerLoss) {
            EXPECT_GT(nRolledBack, 0) << "no file went through the FaultFs";
        }
    }
};

} // namespace kvtest
