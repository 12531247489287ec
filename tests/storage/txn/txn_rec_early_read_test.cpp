// Instance recovery when a read made ahead of the appliers fails: the
// dirty-page prefetch and the read-ahead along the log only read pages early,
// so what becomes of a page is decided by the applier's own read.  A child
// commits changes over the test pages (one of them first rebuilt from a
// whole-page image, then changed again) and is killed once; each case puts
// the crashed files back, makes reads fail (the FaultFs) or damages the data
// file, and recovers in every redo mode, which must all give the same data
// files.
#include <filesystem>
#include <functional>

#include "src/os/os_file.h"
#include "tests/storage/txn/txn_rec_env.h"
#include "tests/support/byte_patch.h"
#include "tests/support/fault_fs.h"

using namespace recenv;

namespace {

constexpr Id32_t kImage = 5;     // the test page rebuilt from a whole-page image
constexpr Id32_t kFlaky = 9;     // the test page whose reads the cases fail
constexpr Uint8_t kFinal = 0x7E; // the image page's value after its last change

Uint8_t ValueWanted(Id32_t p)
{
    return p == kImage ? kFinal : (Uint8_t)(0x11 + 3 * p);
}

// The image's own bytes: a pattern over the page body.
Uint8_t ImageByte(size_t i)
{
    return (Uint8_t)(i * 13 + 1);
}
constexpr size_t kPatternFrom = 1000, kPatternTo = 5000;

class TxnRecEarlyRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(MakeDatabase(m_home.Path(), false, &m_db), "");
        m_files = FilesOf(m_db);
        m_strData = DataFilePath(m_db, kDataFile);
        ASSERT_FALSE(m_strData.empty());
    }

    static bool Set(AcXid_t a, Id32_t p, Uint8_t v)
    {
        PageP_t pg = latch_x(kDataFile, kFirstPage + p);
        if (pg == nullptr)
            return false;
        const bool b = BUFPreUpdate(a, pg) && SetValue(a, pg, v);
        BUFUnlatch(pg);
        return b;
    }

    // Logs a whole-page image of test page p (the page with its value v and
    // the pattern) and puts it on the page, as a load does.
    static bool LogImage(AcXid_t a, Id32_t p, Uint8_t v)
    {
        PageP_t pg = latch_x(kDataFile, kFirstPage + p);
        if (pg == nullptr)
            return false;
        std::vector<Uint8_t> c(8 + PAGE_SIZE_DATA);
        kv_put_le64(c.data(), pg->lwPageSequence);
        Uint8_t *img = c.data() + 8;
        memcpy(img, pg, PAGE_SIZE_DATA);
        kv_put_le64(img + 32, 0);
        img[kArea] = v;
        for (size_t i = kPatternFrom; i < kPatternTo; i++)
            img[i] = ImageByte(i);
        bool b = BUFPreUpdate(a, pg) && TMWriteRedoLog(a, page_id(pg), pg, LR_PHBLOCK_DPLOAD_PAGE, c.data(),
                                                       (Size32_t)c.size()) != 0;
        if (b) {
            void *pFrame = pg->pBufFrame;
            memcpy(pg, img, PAGE_SIZE_DATA);
            pg->pBufFrame = pFrame;
            pg->lwPageSequence++;
        }
        BUFUnlatch(pg);
        return b;
    }

    // The child: one committed transaction over every test page; the image
    // page is first rebuilt from its image, as a load does, then changed
    // once more. Killed with the pages still dirty in the pool.
    int Child()
    {
        std::string s;
        if (!Open(m_db.strCtrlFile, TRUE, &s))
            return 2;
        const AcXid_t a = Begin();
        for (Id32_t p = 0; p < kPages; p++)
            if (p != kImage && !Set(a, p, ValueWanted(p)))
                return 3;
        if (!LogImage(a, kImage, 0x66) || !Set(a, kImage, kFinal))
            return 4;
        if (!TMCommitTransactionFunc(a))
            return 5;
        CrashChildStarted();
        sleep(30);
        return 0;
    }

    // Every test page holds its committed value, the image page its image.
    static std::string CheckPages()
    {
        std::vector<Uint8_t> v = Values();
        if (v.size() != kPages)
            return "the test pages cannot be read";
        for (Id32_t p = 0; p < kPages; p++)
            if (v[p] != ValueWanted(p))
                return "page " + std::to_string(p) + " lacks its committed value";
        PageP_t pg = BUFLatch(kDataFile, kFirstPage + kImage, 1, nullptr);
        if (pg == nullptr)
            return "the image page cannot be read";
        std::string s;
        for (size_t i = kPatternFrom; i < kPatternTo && s.empty(); i++)
            if (((const Uint8_t *)pg)[i] != ImageByte(i))
                s = "the image page lacks its image at byte " + std::to_string(i);
        BUFUnlatch(pg);
        return s;
    }

    TempHome m_home{"recearly"};
    DbMakerResult m_db;
    DbFiles m_files;
    std::string m_strData;
    SmallRecoverySettings m_settings;
};

TEST_F(TxnRecEarlyRead, AFailedEarlyReadLeavesThePageToTheAppliersOwnRead)
{
    const std::string strCrashed = m_home.Join("crashed");
    ASSERT_EQ(CrashOnceAndCopy([&](const CrashRound &) { return Child(); }, m_files.vAll, strCrashed), "");
    const int64_t lwFlaky = (int64_t)(kFirstPage + kFlaky) * PAGE_SIZE_DATA;
    const std::string strName = std::filesystem::path(m_strData).filename().string();
    struct Case {
        const char *szName;
        std::function<void(FaultFs &)> fnFault;
        BytePatch patch;
        bool bPatch;
        Uint32_t dwCode; // 0: recovers
        int nMinHits;    // reads the FaultFs failed
    };
    const Case aCases[] = {
        {"no fault", [](FaultFs &) {}, {}, false, 0, 0},
        // The early read and its retry of the page alone fail; the
        // applier's (or the read-ahead's) read later succeeds.
        {"two failed reads of a page",
         [&](FaultFs &fs) {
             fs.AddRule(FaultRule{FaultOp::Read, FaultAction::Fail, strName, lwFlaky, 0, 2, EIO, 0});
         },
         {},
         false,
         0,
         2},
        // The page cannot be read at all: the applier's own read fails
        // (after the early ones) and its code is the open's.
        {"a page never read",
         [&](FaultFs &fs) {
             fs.AddRule(FaultRule{FaultOp::Read, FaultAction::Fail, strName, lwFlaky, 0, -1, EIO, 0});
         },
         {},
         false,
         OSERR_FILE_IO,
         3},
        // A torn page: the image record replaces it whole.
        {"the image page torn", [](FaultFs &) {},
         BytePatch::FlipByte((uint64_t)(kFirstPage + kImage) * PAGE_SIZE_DATA + 3000), true, 0, 0},
        // The file cut inside the test pages: the pages before the cut are
        // read, the first page past it fails in the applier's own read.
        {"the data file cut", [](FaultFs &) {},
         BytePatch::Shorten((uint64_t)(kFirstPage + 12) * PAGE_SIZE_DATA), true, OSERR_FILE_PAGE_RANGE, 0},
    };
    std::vector<std::vector<Uint8_t>> vNoFault;
    for (const Case &c : aCases) {
        std::vector<std::vector<Uint8_t>> vFirst;
        for (Count_t dwMode : {2u, 1u, 0u}) {
            SCOPED_TRACE(std::string(c.szName) + ", redo mode " + std::to_string(dwMode));
            ASSERT_EQ(CopyFiles(m_files.vAll, strCrashed, true), "");
            if (c.bPatch) {
                ASSERT_TRUE(ApplyPatch(m_strData, c.patch));
            }
            DB_CFG_TM_REDO_MODE = dwMode;
            std::string s;
            bool bOpen = false;
            Uint32_t dwCode = 0;
            int nHits = 0;
            {
                FaultFs fs(std::filesystem::path(m_strData).parent_path().string());
                c.fnFault(fs);
                testing::internal::CaptureStdout(); // the phase lines
                bOpen = Open(m_db.strCtrlFile, TRUE, &s);
                dwCode = bOpen ? 0 : ELOGGetLastError();
                if (bOpen)
                    s = CheckPages();
                nHits = fs.Hits();
                Close();
                (void)testing::internal::GetCapturedStdout();
            }
            EXPECT_GE(nHits, c.nMinHits) << "the fault did not act";
            if (c.dwCode != 0) {
                EXPECT_FALSE(bOpen);
                EXPECT_EQ(dwCode, c.dwCode) << std::hex << dwCode << ": " << s;
                continue;
            }
            EXPECT_TRUE(bOpen) << std::hex << dwCode << ": " << s;
            if (!bOpen)
                continue;
            EXPECT_EQ(s, "");
            std::vector<std::vector<Uint8_t>> v;
            for (const std::string &f : m_files.vData)
                v.push_back(tstest::ReadAll(f));
            if (vFirst.empty())
                vFirst = v;
            for (size_t i = 0; i < v.size(); i++) {
                EXPECT_EQ(FirstDifference(v[i], vFirst[i]), "")
                    << m_files.vData[i] << " differs between modes";
            }
            // A read that failed early changes no byte of the result.
            if (!c.bPatch && !vNoFault.empty()) {
                for (size_t i = 0; i < v.size(); i++)
                    EXPECT_EQ(FirstDifference(v[i], vNoFault[i]), "") << m_files.vData[i];
            }
        }
        if (std::string(c.szName) == "no fault")
            vNoFault = vFirst;
    }
}

} // namespace
