// A database with real log files (made by the database maker), the control
// file, the log and the transaction manager started on it, and the
// transaction records read back from the log files by the independent
// walker of the log tests.
#pragma once

#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "tests/storage/log/log_test_util.h"
#include "tests/storage/txn/tm_test_util.h"

namespace tmtest {

// Starts control file, log (positioned after the last record, the restart
// point moved there so the small files are reused) and the transaction
// manager with the stand-in services.
inline bool StartLog(const DbMakerResult &db)
{
    lt_small_settings();
    if (!CRFStartup() || !CRFMount(db.strCtrlFile.c_str()) || !LOGStartup() || !LOGMount() || !LOGOpen(FALSE))
        return false;
    Handle_t h = LOGOpenScan(0);
    std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
    Size32_t n;
    Lsn_t lsn, last = 0;
    while (h != nullptr && LOGReadNext(h, buf.data(), &n, &lsn))
        last = lsn;
    if (h != nullptr)
        LOGCloseScan(h);
    return LOGReset(last, FALSE) && (last == 0 || LOGSetRestartLsn(last));
}

inline bool StartTM(const TMServices_t &svc)
{
    TMSetServices(&svc);
    return TMStartup() && TMMount() && TMOpen(FALSE, FALSE, FALSE);
}

inline bool StartEngine(const DbMakerResult &db, const TMServices_t &svc)
{
    return StartLog(db) && StartTM(svc);
}

inline void StopTM()
{
    TMClose(0, TRUE);
    TMDismount();
    TMShutdown();
    TMSetServices(nullptr);
}

inline void StopLog()
{
    LOGClose();
    LOGDismount();
    LOGShutdown();
    CRFDismount();
    CRFShutdown();
}

inline void StopEngine()
{
    StopTM();
    StopLog();
}

// Every transaction record in the log files from lsnFrom on.
inline std::vector<Record> ReadRecords(const std::vector<std::string> &vPaths, uint64_t lsnFrom,
                                       std::string *pWhy)
{
    std::vector<Record> v;
    LtWalk w = lt_walk_logs(vPaths, lsnFrom);
    if (!w.strError.empty()) {
        *pWhy = "walker: " + w.strError;
        return v;
    }
    for (const LtRecord &r : w.vRecords) {
        Record rec;
        if (!ParseRecord(r.lsn, r.data, &rec, pWhy))
            return {};
        v.push_back(rec);
    }
    return v;
}

class TxnLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        elog_registry_reset();
        ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        ASSERT_TRUE(OSInitialize());
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(DbMakerLogSpec(m_home.Path(), "TXNDB"), &m_db, &strErr)) << strErr;
        for (auto &g : m_db.vLogGroups)
            m_vPaths.push_back(g.strPath);
        ASSERT_TRUE(StartEngine(m_db, Services()));
        m_bStarted = true;
    }
    void TearDown() override
    {
        if (m_bStarted)
            StopEngine();
        OSDestroy();
        EXPECT_EQ(LiveLists().load(), 0);
    }
    virtual TMServices_t Services() { return StandinServices(); }

    // The records written since the test began (the log flushed first).
    std::vector<Record> records()
    {
        EXPECT_NE(LOGFlush(0), 0u);
        std::string why;
        std::vector<Record> v = ReadRecords(m_vPaths, 0, &why);
        EXPECT_EQ(why, "");
        return v;
    }

    TempHome m_home{"txn"};
    DbMakerResult m_db;
    std::vector<std::string> m_vPaths;
    bool m_bStarted = false;
};

// One vector's content: a key of three numbers and filler to a size.
inline std::vector<uint8_t> Content(uint32_t a, uint32_t b, uint32_t c, size_t n = 12)
{
    std::vector<uint8_t> v(n < 12 ? 12 : n, 0x5A);
    kv_put_le32(v.data(), a);
    kv_put_le32(v.data() + 4, b);
    kv_put_le32(v.data() + 8, c);
    return v;
}

inline Count_t WriteVector(AcXid_t aXid, const std::vector<uint8_t> &v, uint32_t dwPage = 9)
{
    PageIdPart_t pip;
    pip.QuadPart = 0;
    pip.dwPageId = dwPage;
    pip.wFileId = 2;
    return TMWriteRedoLog(aXid, pip, nullptr, (LogType_t)66, v.data(), (Size16_t)v.size());
}

} // namespace tmtest
