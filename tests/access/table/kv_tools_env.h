// The workload tools as the tests run them: kv_load and kv_dump started as
// programs on a database the maker laid out, scripts generated from a seed
// with the model of the tables after each commit, and the dump the model
// stands for, formed here from the dump's layout.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/access/table/heap_env.h"
#include "tests/support/crash_run.h"

namespace kvtest {

struct ToolRun {
    int nStatus = -1; // exit status, -1 when killed or not started
    std::string strOut, strErr;
};

inline std::string ReadAll(const std::string &strPath)
{
    std::string s;
    FILE *f = fopen(strPath.c_str(), "r");
    if (f == nullptr)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

inline void WriteAll(const std::string &strPath, const std::string &s)
{
    FILE *f = fopen(strPath.c_str(), "w");
    ASSERT_NE(f, nullptr) << strPath;
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
}

// Runs a tool of this build with its output in files beside strWork.
inline ToolRun RunTool(const std::string &strTool, const std::vector<std::string> &args,
                       const std::string &strWork)
{
    ToolRun r;
    const std::string strOut = strWork + ".out", strErr = strWork + ".err";
    pid_t pid = fork();
    if (pid == 0) {
        int fo = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fe = open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fo, 1);
        dup2(fe, 2);
        const std::string strPath = std::string(KV_BINARY_DIR) + "/bin/" + strTool;
        std::vector<char *> argv{(char *)strPath.c_str()};
        for (const std::string &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(strPath.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.nStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.strOut = ReadAll(strOut);
    r.strErr = ReadAll(strErr);
    return r;
}

// In a crash round's child: kv_load with --ack and --script runs in a
// process of its own, which dies with this one when the round kills it
// (this one keeps the round's pipe open for its whole run); its pid goes
// into strPidFile, which this process locks before the loader starts and
// the loader keeps locked until it is gone (WaitLoaderGone). With
// bStartAtFirstCommit the round's kill delay counts from kv_load's first
// acknowledged commit (CrashChildStarted), however long its start takes. With strShadow the loader's files
// under strHome go through a FaultFs of its own whose shadow lives there (fault_fs.h,
// FaultFsFromEnvironment). Answers kv_load's exit status.
inline int RunLoadInRound(const std::string &strHome, const std::string &strAck, const std::string &strScript,
                          const std::string &strPidFile, bool bStartAtFirstCommit = false,
                          const std::string &strShadow = "")
{
    // The lock goes with the open file, which the loader inherits (no
    // close-on-exec): it is released only when this process and the loader
    // have both ended, however late the loader dies.
    const int fdPid = open(strPidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fdPid < 0 || flock(fdPid, LOCK_EX) != 0)
        return 123;
    const pid_t self = getpid();
    const pid_t g = fork();
    if (g == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != self)
            _exit(126);
        if (!strShadow.empty() && (setenv("KV_FAULTFS_SHADOW", strShadow.c_str(), 1) != 0 ||
                                   setenv("KV_FAULTFS_ROOT", strHome.c_str(), 1) != 0))
            _exit(124);
        const std::string strTool = std::string(KV_BINARY_DIR) + "/bin/kv_load";
        execl(strTool.c_str(), strTool.c_str(), "--home", strHome.c_str(), "--name", "KVDB", "--ack",
              strAck.c_str(), "--script", strScript.c_str(), (char *)nullptr);
        _exit(127);
    }
    const std::string strPid = std::to_string(g);
    if (write(fdPid, strPid.data(), strPid.size()) != (ssize_t)strPid.size())
        return 122;
    int st = 0;
    bool bExited = false;
    while (bStartAtFirstCommit && !bExited && ReadAll(strAck).empty()) {
        bExited = waitpid(g, &st, WNOHANG) == g;
        usleep(5000);
    }
    CrashChildStarted();
    if (!bExited)
        waitpid(g, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 125;
}

// In the round's check: waits until the loader RunLoadInRound started, and
// the process that started it, are gone (the lock on strPidFile is free)
// before anything reads the database. A process killed in the middle of a
// sync may take a while to end on a loaded machine: false when the loader
// still lives after nWaitMs.
inline bool WaitLoaderGone(const std::string &strPidFile, int nWaitMs = 120000)
{
    const int fd = open(strPidFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT; // no loader was started
    bool bGone = false;
    for (int nWaited = 0;; nWaited += 10) {
        bGone = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (bGone || errno != EWOULDBLOCK || nWaited >= nWaitMs)
            break;
        usleep(10000);
    }
    close(fd);
    return bGone;
}

inline std::string Md5Hex(const std::string &s)
{
    unsigned char d[MD5_DIGEST_LENGTH];
    EVP_Digest(s.data(), s.size(), d, nullptr, EVP_md5(), nullptr);
    char sz[3];
    std::string r;
    for (unsigned char b : d) {
        snprintf(sz, sizeof sz, "%02x", b);
        r += sz;
    }
    return r;
}

// A value as the dump shows it: its length and MD5 (a model keeps many
// states of tables holding MiBs).
struct Val {
    size_t n = 0;
    std::string strMd5;
    Val() : strMd5(Md5Hex("")) {}
    Val(const std::string &s) : n(s.size()), strMd5(Md5Hex(s)) {}
    Val(const char *sz) : Val(std::string(sz)) {}
};

// The tables: name -> id -> val.
using Tables = std::map<std::string, std::map<Int64_t, Val>>;

inline std::string DumpOf(const Tables &t)
{
    std::string s;
    for (const auto &[name, rows] : t) {
        s += "table " + name + " rows " + std::to_string(rows.size()) + "\n";
        for (const auto &[id, v] : rows)
            s += std::to_string(id) + " " + std::to_string(v.n) + " " + v.strMd5 + "\n";
    }
    return s;
}

// The bytes of "@N:S" (the script's generated values).
inline std::string Gen(size_t n, Int64_t seed)
{
    static const char A[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) {
        Int64_t k = (seed + (Int64_t)i + (Int64_t)(i / 97)) % 62;
        s[i] = A[k < 0 ? k + 62 : k];
    }
    return s;
}

// A random workload: the script and the tables after each counted commit
// (states[k] after commit k; states[0] before the first).
struct Workload {
    std::string strScript;
    std::vector<Tables> states;
    Tables final; // after the whole script
};

// Sizes of large-object values: every class and its limits (x up to 600
// bytes, y1 to 8000, y2 to 64000, z beyond), now and then a value of MiBs.
inline size_t LobSize(std::mt19937_64 &rng, bool bBig)
{
    static const size_t aEdges[] = {0,    1,     599,   600,   601,   7999,   8000,
                                    8001, 16000, 63999, 64000, 64001, 4032001};
    const int k = (int)(rng() % 20);
    if (k < 6)
        return aEdges[rng() % (sizeof aEdges / sizeof aEdges[0])];
    if (k < 12)
        return rng() % 600;
    if (k < 16)
        return 601 + rng() % 63400;
    if (k < 19 || !bBig)
        return 64001 + rng() % 200000;
    return (1u << 20) + rng() % (2u << 20);
}

// nTxns transactions over the tables of t0 (which the script does not
// create); with bExtras also truncates and loads (their own transactions,
// not counted) between them. The values of the tables named in lobs take
// large-object sizes (LobSize; values of MiBs only with bBigLobs).
inline Workload MakeWorkload(uint64_t lwSeed, Tables t0, int nTxns, bool bExtras, const char *szBetween = "",
                             Int64_t firstId = -50, const std::set<std::string> &lobs = {},
                             bool bBigLobs = true)
{
    std::mt19937_64 rng(lwSeed);
    Workload w;
    Tables cur = t0;
    w.states.push_back(cur);
    std::vector<std::string> names;
    for (const auto &[n, rows] : t0)
        names.push_back(n);
    Int64_t nextId = firstId;
    bool bLoadValue = false; // a load's value: no MiBs for each of its rows
    auto value = [&](std::string *pTok, const std::string &strTable) {
        const int k = (int)(rng() % 10);
        size_t n = k < 4 ? rng() % 30 : k < 8 ? 100 + rng() % 2000 : 4000 + rng() % 4000;
        if (bExtras && k == 9 && rng() % 2 == 0)
            n = 8001 + rng() % 30000; // out of line
        if (lobs.count(strTable) != 0)
            n = LobSize(rng, bBigLobs && !bLoadValue);
        const Int64_t s = (Int64_t)(rng() % 1000) - 500;
        *pTok = "@" + std::to_string(n) + ":" + std::to_string(s);
        return Gen(n, s);
    };
    for (int t = 0; t < nTxns; t++) {
        if (bExtras && rng() % 12 == 0) {
            const std::string &n = names[rng() % names.size()];
            if (rng() % 2 == 0) {
                w.strScript += "truncate " + n + "\n";
                cur[n].clear();
            } else {
                const Int64_t from = nextId, to = nextId + (Int64_t)(rng() % 40);
                nextId = to + 1;
                std::string tok;
                bLoadValue = true;
                value(&tok, n);
                bLoadValue = false;
                const size_t nColon = tok.find(':');
                const size_t len = std::stoul(tok.substr(1, nColon - 1));
                const Int64_t s = std::stoll(tok.substr(nColon + 1));
                w.strScript +=
                    "load " + n + " " + std::to_string(from) + " " + std::to_string(to) + " " + tok + "\n";
                for (Int64_t id = from; id <= to; id++)
                    cur[n][id] = Gen(len, s + id);
            }
        }
        Tables pending = cur;
        w.strScript += "begin\n";
        const int nOps = 1 + (int)(rng() % 6);
        for (int k = 0; k < nOps; k++) {
            const std::string &n = names[rng() % names.size()];
            auto &rows = pending[n];
            const int op = (int)(rng() % 10);
            std::string tok;
            if (op < 5 || rows.empty()) {
                const Int64_t id = nextId++;
                rows[id] = value(&tok, n);
                w.strScript += "insert " + n + " " + std::to_string(id) + " " + tok + "\n";
                continue;
            }
            auto it = rows.begin();
            std::advance(it, rng() % rows.size());
            if (op < 8) {
                it->second = value(&tok, n);
                w.strScript += "update " + n + " " + std::to_string(it->first) + " " + tok + "\n";
            } else {
                w.strScript += "delete " + n + " " + std::to_string(it->first) + "\n";
                rows.erase(it);
            }
        }
        if (rng() % 5 == 0) {
            w.strScript += "rollback\n";
        } else {
            w.strScript += "commit\n";
            cur = pending;
            w.states.push_back(cur);
        }
        w.strScript += szBetween;
    }
    w.final = cur;
    return w;
}

// The verdict of a crash round over w's script: "" when the dump d (made
// after the round's recovery) shows the tables as of the loader's last
// acknowledged commit K (the lines of the ack file) or the one after it,
// and a round that ended by itself ran the whole script; else what is
// wrong. Counts in *pnMidway the rounds killed after some commits and
// before the last, and prints the round's line.
inline std::string CrashRoundVerdict(const CrashRound &r, const Workload &w, const std::string &strAck,
                                     const ToolRun &d, int *pnMidway)
{
    const std::string strAcked = ReadAll(strAck);
    const size_t K = (size_t)std::count(strAcked.begin(), strAcked.end(), '\n');
    const size_t nLast = w.states.size() - 1;
    std::string s;
    if (d.nStatus != 0)
        s = "kv_dump failed: " + d.strErr;
    else if (K > nLast)
        s = "more commits acknowledged than the script has";
    else if (!r.bKilled && (r.nExitStatus != 0 || K != nLast))
        s = "kv_load ended with " + std::to_string(r.nExitStatus) + " after " + std::to_string(K) +
            " commits";
    else if (d.strOut != DumpOf(w.states[K]) && (K == nLast || d.strOut != DumpOf(w.states[K + 1])))
        s = "after " + std::to_string(K) +
            " acknowledged commits the tables are neither as of that commit nor the next";
    *pnMidway += r.bKilled && K > 0 && K < nLast ? 1 : 0;
    printf("round %d: %s after %zu of %zu commits\n", r.nRound, r.bKilled ? "killed" : "ended", K, nLast);
    return s;
}

// A database the maker laid out, with kv_load and kv_dump run on it.
class KvToolsEnv : public testing::Test {
protected:
    void SetUp() override
    {
        DbMakerSpec s = heaptest::Spec(home_.Path(), "KVDB");
        s.bEngine = true; // the catalog's system tables keep the tables
        for (DbMakerDataFile &f : s.vDataFiles) {
            if (f.wTableSpaceId == heaptest::kUserTs)
                f.dwPages = dwUserPages_;
            if (f.wTableSpaceId == 0)
                f.dwPages = 1024; // the system tables
        }
        for (DbMakerLogGroup &g : s.vLogGroups)
            g.lwBlocks = 8193;
        std::string e;
        ASSERT_TRUE(DbMakeDatabase(s, &db_, &e)) << e;
    }

    ToolRun Load(const std::string &strScript, const std::string &strAck = "")
    {
        const std::string strPath = home_.Join("script.txt");
        WriteAll(strPath, strScript);
        std::vector<std::string> args{"--home", home_.Path(), "--name", "KVDB", "--script", strPath};
        if (!strAck.empty()) {
            args.push_back("--ack");
            args.push_back(strAck);
        }
        return RunTool("kv_load", args, home_.Join("load"));
    }
    ToolRun Dump()
    {
        return RunTool("kv_dump", {"--home", home_.Path(), "--name", "KVDB"}, home_.Join("dump"));
    }

    TempHome home_{"kvtools"};
    DbMakerResult db_;
    Uint32_t dwUserPages_ = 1024; // the user tablespace, set before SetUp
};

} // namespace kvtest
