// Direct-path loads and kill -9: a child loads segments of a database the
// engine made through the direct path, commits each load and notes it in a
// journal kept beside the database, and is killed at a random moment.
// After instance recovery every committed load's pages are on disk with
// their content, the segments walk clean with no loaded page left at level
// 0, and a space search formats none of them over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_internal.h"
#include "src/storage/sm.h"
#include "src/storage/txn/txn.h"
#include "tests/storage/segment/seg_walker.h"
#include "tests/support/crash_run.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

namespace {

constexpr Id16_t kUserTs = 3;
constexpr size_t kMarkAt = 300; // u64 load mark in the body of a loaded page

// Child and checker both open through here, so recovery runs with the same pool and log sizes as
// the load. The settings are assigned before DbEngineOpen. With 16 direct-path pages, a load of
// more than 16 pages has to reuse slots before it ends.
bool open_db(const std::string &strCtrl)
{
    DB_CFG_BUF_DATA_BUFFER_PAGES = 1024;
    LOG_m_dwMinBufferPages = 4096;
    DB_CFG_LOG_WRITE_BUFFER_PAGES = 4096;
    DB_CFG_LOG_READ_BUFFER_PAGES = 4096;
    DB_CFG_BUF_DP_PAGES = 16; // slots reused within a load
    return DbEngineOpen(strCtrl);
}

AcXid_t begin()
{
    TranDesc_t td;
    td.txnPareId.dwQuadPart = INVALID_ACXID;
    return TMStartTransaction(&td);
}

// Only the id varies: SEG_ID_NONE asks SEGCreateSegment for a new segment and the id comes back in
// si.segId, while a real id names the segment to search or drop.
SegInfo_t info_of(SegId_t id)
{
    SegInfo_t si = segtest::SegInfoOf(kUserTs, 1, 1, 0);
    si.segId = id;
    return si;
}

// Appends a line to the journal and makes it durable.
void note(const std::string &strJournal, const std::string &line)
{
    FILE *fp = fopen(strJournal.c_str(), "a");
    if (fp == nullptr)
        _exit(20);
    fputs(line.c_str(), fp);
    // fflush moves the line out of the process's own buffer, which a kill would discard; fsync
    // then pushes it to disk.
    fflush(fp);
    fsync(fileno(fp));
    fclose(fp);
}

// The seed varies the mark by round and the XOR keeps it distinct for each page of a round. The
// checker recomputes it from the seed and the page's pip, so the journal need not carry marks.
Uint64_t mark_of(Uint64_t lwSeed, Uint64_t pip)
{
    return lwSeed * 1000003u ^ pip;
}

// Loops until killed. Each return is a failed step with its own code, and the caller treats any
// return as a failed round.
int child_work(const std::string &strCtrl, const std::string &strJournal, uint64_t lwSeed)
{
    if (!open_db(strCtrl))
        return 2;
    std::mt19937_64 rng(lwSeed);
    std::vector<SegId_t> live;
    CrashChildStarted();
    for (;;) {
        AcXid_t x = begin();
        if (x.dwQuadPart == INVALID_ACXID)
            return 3;
        if (live.size() == 4) {
            // The oldest goes, so the tablespace does not fill up.
            SegInfo_t si = info_of(live.front());
            if (!SEGDropSegment(x, &si) || !TMCommitTransactionFunc(x))
                return 4;
            note(strJournal, "drop " + std::to_string(live.front()) + "\n");
            live.erase(live.begin());
            // x is already committed here, so the next pass starts a fresh transaction for the
            // load.
            continue;
        }
        SegInfo_t si = info_of(SEG_ID_NONE);
        if (SEGCreateSegment(x, &si) == SEG_ID_NONE)
            return 5;
        SEGDPHandleP_t h = SEGDPBegin(x, &si);
        if (h == nullptr)
            return 6;
        const int n = 1 + (int)(rng() % 30);
        const Uint8_t byLast = (Uint8_t)(rng() % 6); // 0 to 5: 0 and 1 never leave it at 0
        std::ostringstream line;
        line << "load " << si.segId << " " << (int)byLast;
        for (int i = 0; i < n; i++) {
            // TRUE asks for a page of the direct-path buffer, which is not unlatched here; only
            // pool pages are the caller's to release.
            PageP_t pp = SEGDPGetPage(h, TRUE);
            if (pp == nullptr)
                return 7;
            const Uint64_t pip = seg_pip(BUFGetFileId(pp), BUFGetPageId(pp));
            kv_put_le64((Caddr_t)pp + kMarkAt, mark_of(lwSeed, pip));
            // With n = 3 and byLast = 4 the pages get PFS_OVFL, PFS_OVFL and 4. With byLast = 0
            // the last page carries PFS_FREE, though 0 is what gets recorded below.
            pp->byPagePfs = i + 1 == n ? (byLast < 2 ? PFS_FREE : byLast) : PFS_OVFL;
            line << " " << pip;
        }
        SEGDPRecordLastPfs(h, byLast);
        if (!SEGDPEnd(h))
            return 8;
        if (!TMCommitTransactionFunc(x))
            return 9;
        // Written only after the commit, so a load in the journal is a committed one. A kill
        // between the two leaves the load unlisted and merely unchecked.
        note(strJournal, line.str() + "\n");
        live.push_back(si.segId);
        // About one load in four is followed by a flush of the pool, so kills find varying amounts
        // of changed pages not yet written.
        if (rng() % 4 == 0 && !BUFFlushAll())
            return 10;
    }
}

// Replays the journal into the loads still expected, reopens the database, which runs instance
// recovery, and checks each load. Returns an empty string on success, otherwise a reason.
std::string verify(const std::string &strCtrl, const std::string &strJournal, uint64_t lwSeed)
{
    struct Load {
        Uint8_t byLast;
        std::vector<Uint64_t> pages;
    };
    std::map<SegId_t, Load> loads;
    std::ifstream in(strJournal);
    for (std::string l; std::getline(in, l);) {
        std::istringstream is(l);
        std::string kind;
        SegId_t id;
        is >> kind >> id;
        if (kind == "drop") {
            loads.erase(id);
            continue;
        }
        // Read as an int because extracting into a byte type would take one character, not a
        // number.
        int lv;
        is >> lv;
        Load &ld = loads[id];
        ld.byLast = (Uint8_t)lv;
        for (Uint64_t p; is >> p;)
            ld.pages.push_back(p);
    }
    // The journal is opened for appending, so it has to go before the next round or old loads
    // would be expected again.
    std::remove(strJournal.c_str());
    if (!open_db(strCtrl))
        return std::string("instance recovery failed: ") + ELOGGetLastErrorMsg();
    std::string why;
    for (auto &kv : loads) {
        segtest::WalkedSeg w = segtest::Walker::Walk(kv.first);
        const std::vector<Uint64_t> &pages = kv.second.pages;
        for (size_t i = 0; i < pages.size() && why.empty(); i++) {
            const Uint64_t p = pages[i];
            std::vector<Uint8_t> img = segtest::Image(p);
            if (kv_get_le64(img.data() + kMarkAt) != mark_of(lwSeed, p))
                why = "loaded page " + std::to_string(seg_pip_page(p)) + " lost its content";
            else if (w.where.count(p) != 0)
                why = "loaded page " + std::to_string(seg_pip_page(p)) + " left at level 0";
            else if (i + 1 < pages.size() && w.data[p] != PFS_OVFL)
                why = "loaded page " + std::to_string(seg_pip_page(p)) + " not full";
        }
        // A search that goes on to never-formatted pages leaves them alone.
        SegInfo_t si = info_of(kv.first);
        const AcXid_t x = begin();
        SegSearchHandleP_t s = SEGBeginSearch(x, kv.first, &si, 100, 19);
        for (int k = 0; s != nullptr && k < 24; k++) {
            PageP_t pp = SEGSearchNext(s);
            if (pp == nullptr)
                break;
            BUFUnlatch(pp);
        }
        SEGEndSearch(s);
        TMCommitTransactionFunc(x);
        // Never empty, since the child loads at least one page.
        const Uint64_t last = pages.back();
        // Read again after the search, because formatting would wipe the mark and reset the level
        // in byte 45. For a recorded 0 or 1 the level wanted is PFS_FREE, for 3 it is 3.
        std::vector<Uint8_t> img = segtest::Image(last);
        const Uint8_t want = kv.second.byLast < 2 ? PFS_FREE : kv.second.byLast;
        if (why.empty() && (img[45] != want || kv_get_le64(img.data() + kMarkAt) != mark_of(lwSeed, last)))
            why = "the load's last page was formatted over";
        // Expectations that fail inside the walker return nothing to this function, so the test's
        // failure state is turned into a reason here.
        if (::testing::Test::HasFailure())
            why = "the segment walk failed";
        if (!why.empty())
            break;
        // Checked: it goes, so the rounds do not fill the tablespace.
        const AcXid_t d = begin();
        if (!SEGDropSegment(d, &si) || !TMCommitTransactionFunc(d)) {
            why = "a checked segment cannot be dropped";
            break;
        }
    }
    DbEngineStop();
    return why;
}

} // namespace

TEST(SegDPCrash, CommittedLoadsSurviveAKillAndAreNeverFormattedOver)
{
    elog_registry_reset();
    ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
    TempHome home("segdpcrash");
    DbMakerSpec s;
    s.strHome = home.Path();
    s.strName = "DPCRASH";
    s.bEngine = true;
    s.dwDataMb = 32;
    DbMakerResult db;
    std::string strErr;
    ASSERT_TRUE(DbMakeDatabase(s, &db, &strErr)) << strErr;
    const std::string strJournal = home.Join("loads.journal");
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 30;
    o.nMaxDelayMs = 200;
    const std::string strFail =
        CrashRun([&](const CrashRound &r) { return child_work(db.strCtrlFile, strJournal, r.lwSeed); },
                 [&](const CrashRound &r) {
                     // child_work has no successful return, so a child that was not killed hit an
                     // error, and its status tells which step.
                     if (!r.bKilled)
                         return "the child ended by itself: " + std::to_string(r.nExitStatus);
                     return verify(db.strCtrlFile, strJournal, r.lwSeed);
                 },
                 o);
    EXPECT_EQ(strFail, "");
}
