// Durability under kill -9: a child writes records from several threads and
// notes each LSN once LOGFlush of it has returned; the parent kills it at a
// random moment, then opens the log and checks that every noted record reads
// back intact and in order and that the log ends cleanly after the last
// whole record.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "src/os/os_thread.h"
#include "tests/storage/log/log_test_util.h"

namespace {

constexpr int kWriters = 3;

size_t record_size(uint64_t seed)
{
    return 1 + (size_t)((seed * 2654435761u) % 2500);
}
uint64_t record_seed(int nRound, int nThread, int i)
{
    return ((uint64_t)nRound << 40) | ((uint64_t)nThread << 32) | (uint64_t)i;
}

struct Noted {
    Lsn_t lsn;
    uint64_t seed;
};

struct ChildCtx {
    int nRound;
    int fdNotes;
};

struct WriterArg {
    ChildCtx *pCtx;
    int nThread;
};

void *child_writer(void *p)
{
    WriterArg *a = static_cast<WriterArg *>(p);
    std::vector<Noted> pending;
    for (int i = 0;; ++i) {
        uint64_t seed = record_seed(a->pCtx->nRound, a->nThread, i);
        std::vector<uint8_t> d = lt_record(seed, record_size(seed), i % 3 == 0);
        Lsn_t lsn = LOGWrite(d.data(), (Size32_t)d.size());
        if (lsn == 0)
            _exit(3);
        pending.push_back({lsn, seed});
        if (i % 4 == a->nThread % 4) {
            if (LOGFlush(lsn) < lsn)
                _exit(4);
            // Only now are the records durable: note them.
            std::string s;
            for (const Noted &n : pending)
                s += std::to_string(n.lsn) + " " + std::to_string(n.seed) + "\n";
            if (write(a->pCtx->fdNotes, s.data(), s.size()) != (ssize_t)s.size())
                _exit(5);
            pending.clear();
        }
    }
    return nullptr;
}

// Opens the database's log, finds the last whole record, positions writing
// after it and moves the restart point there, so that every round reuses
// the same small files.
bool open_after_last(const DbMakerResult &db, bool bReset)
{
    if (!CRFStartup() || !CRFMount(db.strCtrlFile.c_str()))
        return false;
    if (!LOGStartup())
        return false;
    if (!LOGMount())
        return false;
    if (!LOGOpen(FALSE))
        return false;
    if (!bReset)
        return true;
    Handle_t h = LOGOpenScan(0);
    std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
    Size32_t n;
    Lsn_t lsn, last = 0;
    while (LOGReadNext(h, buf.data(), &n, &lsn))
        last = lsn;
    LOGCloseScan(h);
    if (!LOGReset(last, FALSE))
        return false;
    return last == 0 || LOGSetRestartLsn(last);
}

void close_all(void)
{
    LOGClose();
    LOGDismount();
    LOGShutdown();
    CRFDismount();
    CRFShutdown();
}

[[noreturn]] void child_main(const DbMakerResult &db, int nRound, const std::string &strNotes)
{
    int fd = open(strNotes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0)
        _exit(2);
    lt_small_settings();
    if (!open_after_last(db, true))
        _exit(2);
    ChildCtx ctx{nRound, fd};
    if (write(fd, "S\n", 2) != 2)
        _exit(2);
    WriterArg args[kWriters];
    for (int t = 0; t < kWriters; ++t) {
        args[t] = WriterArg{&ctx, t};
        if (OSCreateThread(child_writer, &args[t], OS_THREAD_DETACHED, "log_crash_writer") == 0)
            _exit(2);
    }
    // The parent kills the child long before this.
    sleep(30);
    _exit(0);
}

bool wait_started(const std::string &strNotes, pid_t pid)
{
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(strNotes);
        std::string line;
        if (std::getline(in, line) && line == "S")
            return true;
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return false;
        usleep(2000);
    }
    return false;
}

// Checks one round after the kill; "" when all is well.
std::string verify(const DbMakerResult &db, const std::vector<std::string> &vPaths,
                   const std::string &strNotes)
{
    std::vector<Noted> vNoted;
    {
        std::ifstream in(strNotes);
        std::string line;
        while (std::getline(in, line)) {
            if (line == "S")
                continue;
            std::istringstream ls(line);
            Noted n;
            if (ls >> n.lsn >> n.seed)
                vNoted.push_back(n);
        }
    }
    std::string strFail;
    if (!open_after_last(db, false))
        strFail = "the log does not open";
    std::map<Lsn_t, std::vector<uint8_t>> records;
    Lsn_t prev = 0;
    if (strFail.empty()) {
        Handle_t h = LOGOpenScan(0);
        std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
        Size32_t n;
        Lsn_t lsn;
        ELOGClearLastError();
        while (LOGReadNext(h, buf.data(), &n, &lsn)) {
            if (lsn <= prev)
                strFail = "records out of order";
            prev = lsn;
            records[lsn].assign(buf.begin(), buf.begin() + n);
        }
        // The end of the log is where the blocks stop, never a read error.
        if (ELOGGetLastError() == LOGERR_FILE_IO)
            strFail = "the scan ended with an I/O error";
        LOGCloseScan(h);
        close_all();
    }
    for (const Noted &n : vNoted) {
        auto it = records.find(n.lsn);
        if (it == records.end())
            return "flushed record at " + std::to_string(n.lsn) + " is lost";
        if (it->second != lt_record(n.seed, record_size(n.seed), (n.seed & 0xFFFFFFFFu) % 3 == 0))
            return "flushed record at " + std::to_string(n.lsn) + " is damaged";
    }
    if (!strFail.empty())
        return strFail;
    // The independent walker agrees from the first noted record on.
    if (!vNoted.empty()) {
        Lsn_t first = std::min_element(vNoted.begin(), vNoted.end(), [](const Noted &a, const Noted &b) {
                          return a.lsn < b.lsn;
                      })->lsn;
        LtWalk w = lt_walk_logs(vPaths, first);
        if (!w.strError.empty())
            return "walker: " + w.strError;
        for (const LtRecord &r : w.vRecords)
            if (records.count(r.lsn) == 0)
                return "walker found a record the scan did not at " + std::to_string(r.lsn);
    }
    return "";
}

int crash_rounds(void)
{
    const char *sz = getenv("KV_CRASH_ROUNDS");
    return sz != nullptr && atoi(sz) > 0 ? atoi(sz) : 30;
}

} // namespace

TEST(LogCrash, KillNineLosesNoFlushedRecord)
{
    elog_registry_reset();
    ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
    lt_small_settings();
    TempHome home("logcrash");
    DbMakerSpec s;
    s.strHome = home.Path();
    s.strName = "CRASHDB";
    s.vLogGroups.resize(2);
    for (int i = 0; i < 2; ++i) {
        s.vLogGroups[i].wGroupId = (uint16_t)i;
        s.vLogGroups[i].lwBlocks = 4097;
    }
    DbMakerResult db;
    std::string strErr;
    ASSERT_TRUE(DbMakeDatabase(s, &db, &strErr)) << strErr;
    std::vector<std::string> vPaths;
    for (auto &g : db.vLogGroups)
        vPaths.push_back(g.strPath);
    const std::string strNotes = home.Join("notes.txt");
    const char *szSeed = getenv("KV_CRASH_SEED");
    uint64_t lwSeed = szSeed != nullptr
                          ? strtoull(szSeed, nullptr, 10)
                          : (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
    std::mt19937_64 rng(lwSeed);
    const int nRounds = crash_rounds();
    // The platform layer stays up across the rounds: each child starts the
    // log on its copy, and the parent starts it again to check.
    ASSERT_TRUE(OSInitialize());
    size_t dwNotedTotal = 0;
    for (int r = 0; r < nRounds; ++r) {
        unlink(strNotes.c_str());
        unsigned nDelayMs = (unsigned)(rng() % 60);
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            child_main(db, r, strNotes);
        bool bStarted = wait_started(strNotes, pid);
        if (bStarted)
            usleep(nDelayMs * 1000);
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(bStarted) << "round " << r << ": the child did not start (status " << st << ")";
        ASSERT_TRUE(WIFSIGNALED(st)) << "round " << r << ": the child ended by itself with "
                                     << WEXITSTATUS(st);
        std::string strFail = verify(db, vPaths, strNotes);
        std::ifstream in(strNotes);
        dwNotedTotal +=
            (size_t)std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
        ASSERT_EQ(strFail, "") << "round " << r << " seed " << lwSeed << " delay " << nDelayMs;
    }
    OSDestroy();
    // Across the rounds the children did flush records.
    EXPECT_GT(dwNotedTotal, (size_t)nRounds);
}
