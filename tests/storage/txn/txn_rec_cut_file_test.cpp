// Instance recovery of a data file cut short of a growth the log records.
// A child grows the user data file, lays out pages in the new part and
// changes them in one committed transaction, and is killed.  Each case then
// puts back the crashed files with the data file cut (and its header page
// put back as it was before the growth, or left as the growth wrote it) and
// recovers in every redo mode: the file comes back at its grown size with
// every committed change, and each of its pages reads.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "src/os/os_file.h"
#include "tests/storage/txn/txn_rec_env.h"
#include "tests/support/byte_patch.h"

using namespace recenv;

namespace {

constexpr Count32_t kOldPages = 64;   // the maker's size of the user data file
constexpr Count32_t kGrownPages = 80; // its size after the child's growth
constexpr Id32_t aGrownTestPages[] = {66, 70, 75};

Uint8_t ValueWanted(Id32_t p)
{
    return (Uint8_t)(0x20 + p);
}

// Lays out a page of the grown part as a segment lays out a fresh page (a
// logged page format at a sequence past the file's), then changes its value.
bool FormatAndSet(AcXid_t a, Id32_t p, Uint64_t lwSeq)
{
    PageP_t pg = latch_x(kDataFile, p);
    if (pg == nullptr)
        return false;
    Uint8_t c[24];
    kv_put_le64(c, lwSeq);
    kv_put_le64(c + 8, ((Uint64_t)kDataFile << 32) | 64); // the owning segment
    kv_put_le64(c + 16, 0);
    LRDecoded_t dec;
    bool b = BUFPreUpdate(a, pg) && LRDecodeRedo(LR_PAGE_INIT, sizeof c, c, &dec);
    if (b) {
        pg->lwPageSequence = lwSeq;
        PhyXid_t pXid;
        pXid.QuadPart = ~0ull;
        b = TMWriteRedoLog(a, page_id(pg), pg, LR_PAGE_INIT, c, sizeof c) != 0 &&
            LRGetRedoApplier(LR_PAGE_INIT)(a, pXid, pg, &dec);
    }
    if (b) {
        pg->lwPageSequence++;
        b = SetValue(a, pg, ValueWanted(p));
    }
    BUFUnlatch(pg);
    return b;
}

class TxnRecCutFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(MakeDatabase(m_home.Path(), false, &m_db), "");
        m_files = FilesOf(m_db);
        m_strData = DataFilePath(m_db, kDataFile);
        ASSERT_FALSE(m_strData.empty());
        ASSERT_EQ(std::filesystem::file_size(m_strData), (uintmax_t)kOldPages * PAGE_SIZE_DATA);
    }

    // The child: the growth, then (with bLayOut) the new pages laid out and
    // changed, all committed; killed with the pages still dirty in the pool.
    int Child(bool bLayOut)
    {
        std::string s;
        if (!Open(m_db.strCtrlFile, TRUE, &s))
            return 2;
        const AcXid_t a = Begin();
        if (!TSSetDataFileSize(a, kDataFile, (Uint64_t)kGrownPages * PAGE_SIZE_DATA))
            return 3;
        const Uint64_t lwSeq = TSGetDataFileSeq(kDataFile) + 4096;
        for (Id32_t p : aGrownTestPages)
            if (bLayOut && !FormatAndSet(a, p, lwSeq))
                return 4;
        if (!TMCommitTransactionFunc(a))
            return 5;
        CrashChildStarted();
        sleep(30);
        return 0;
    }

    // Runs the child once and keeps its crashed files, and the header page
    // of the data file as it was before.
    void Crash(bool bLayOut)
    {
        std::string strBefore;
        ASSERT_TRUE(ReadFileBytes(m_strData, &strBefore));
        m_strHeaderBefore = strBefore.substr(0, PAGE_SIZE_DATA);
        ASSERT_EQ(
            CrashOnceAndCopy([&](const CrashRound &) { return Child(bLayOut); }, m_files.vAll, Crashed()),
            "");
    }

    struct Cut {
        const char *szName;
        Count32_t dwCutTo; // pages left; 0: not cut
        bool bOldHeader;   // the header page as it was before the growth
    };

    // The crashed files put back and the data file cut as c says, then
    // recovered in redo mode dwMode: "" when the file came back at its grown
    // size with every page readable (and, with bLaidOut, the test pages with
    // their committed values), else what is wrong.
    std::string RecoverCut(const Cut &c, Count_t dwMode, bool bLaidOut)
    {
        std::string s = CopyFiles(m_files.vAll, Crashed(), true);
        if (!s.empty())
            return s;
        if (std::filesystem::file_size(m_strData) != (uintmax_t)kGrownPages * PAGE_SIZE_DATA)
            return "the crashed file is not at its grown size";
        if (c.dwCutTo != 0 &&
            !ApplyPatch(m_strData, BytePatch::Shorten((uint64_t)c.dwCutTo * PAGE_SIZE_DATA)))
            return "cut";
        std::string strNow;
        if (c.bOldHeader &&
            !(ReadFileBytes(m_strData, &strNow) &&
              WriteFileBytes(m_strData, strNow.replace(0, PAGE_SIZE_DATA, m_strHeaderBefore))))
            return "header put back";
        DB_CFG_TM_REDO_MODE = dwMode;
        testing::internal::CaptureStdout(); // the phase lines
        if (!Open(m_db.strCtrlFile, TRUE, &s)) {
            std::ostringstream o;
            o << s << " (code " << std::hex << ELOGGetLastError() << ")";
            s = o.str();
        } else {
            s = CheckGrownFile(bLaidOut);
        }
        Close();
        (void)testing::internal::GetCapturedStdout();
        if (s.empty() && std::filesystem::file_size(m_strData) != (uintmax_t)kGrownPages * PAGE_SIZE_DATA)
            s = "the file is not at its grown size after the close";
        return s;
    }

    static std::string CheckGrownFile(bool bLaidOut)
    {
        if (TSGetFilePageNum(kDataFile) != kGrownPages)
            return "the header names " + std::to_string(TSGetFilePageNum(kDataFile)) + " pages";
        if (OSGetFileSize(TSGetFileHandle(kDataFile)) != kGrownPages)
            return "the file has " + std::to_string(OSGetFileSize(TSGetFileHandle(kDataFile))) + " pages";
        for (Id32_t p = 0; p < kGrownPages; p++) {
            PageP_t pg = BUFLatch(kDataFile, p, 0, nullptr);
            if (pg == nullptr)
                return "page " + std::to_string(p) + " cannot be read";
            const Uint8_t v = ValueOf(pg);
            BUFUnlatch(pg);
            const bool bTest = std::find(std::begin(aGrownTestPages), std::end(aGrownTestPages), p) !=
                               std::end(aGrownTestPages);
            if (bLaidOut && bTest && v != ValueWanted(p))
                return "page " + std::to_string(p) + " lacks its committed value";
        }
        return "";
    }

    std::string Crashed() { return m_home.Join("crashed"); }

    TempHome m_home{"reccut"};
    DbMakerResult m_db;
    DbFiles m_files;
    std::string m_strData;
    std::string m_strHeaderBefore;
    SmallRecoverySettings m_settings;
};

TEST_F(TxnRecCutFile, RecoveryGrowsTheFileBackToTheSizeTheLogRecords)
{
    ASSERT_NO_FATAL_FAILURE(Crash(true));
    const Cut aCases[] = {
        {"the growth on disk", 0, false},
        // Nothing of the growth reached the disk: the growth record applies
        // to the old header and grows the file.
        {"the growth lost", kOldPages, true},
        // The header's write reached the disk, the file's new length did
        // not: the header shows the growth, so its record is skipped on the
        // page, and the file must still be grown for the pages after it.
        {"the header kept, the new length lost", kOldPages, false},
        {"the header kept, the file cut inside the growth", 72, false},
    };
    for (const Cut &c : aCases)
        for (Count_t dwMode : {2u, 1u, 0u})
            EXPECT_EQ(RecoverCut(c, dwMode, true), "") << c.szName << ", redo mode " << dwMode;
}

// No change reaches the grown part before the crash: recovery has no page of
// it to read, so a file left short would open, and fail only when the pool
// first reads or writes a page of an extent the header offers.
TEST_F(TxnRecCutFile, AGrowthAloneIsNotLeftShortOfItsHeader)
{
    ASSERT_NO_FATAL_FAILURE(Crash(false));
    EXPECT_EQ(RecoverCut({"the header kept, the new length lost", kOldPages, false}, 0, false), "");
}

} // namespace
