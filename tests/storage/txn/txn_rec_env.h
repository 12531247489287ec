// The recovery tests' database and page kind.
//
// The database: the maker's files, opened through the storage manager with
// its undo tablespace laid out by the undo module (five segments), closed
// clean; the test pages of the user data file moved past the file's
// incarnation (as pages the engine changed before).
//
// The test page kind: one byte value per page at kArea.  A change writes an
// undo record of kUndoType carrying the old byte, then the redo vector
// (kRedoType: page sequence, u64 value) and the change; the undo operation
// of kUndoType sets the old byte back through the same logged change (its
// compensation record).  Both types belong to page kinds the tests do not
// otherwise use, so overriding their appliers touches nothing else.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/sm.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"
#include "src/storage/txn/txn_rec.h"
#include "src/storage/undoseg/useg.h"
#include "tests/storage/undoseg/useg_test_env.h"
#include "tests/support/crash_run.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

namespace recenv {

constexpr Id16_t kDataFile = 3;  // the maker's user tablespace
constexpr Id16_t kUndoFile = 1;  // the undo tablespace's file
constexpr Id32_t kFirstPage = 2; // test pages kFirstPage .. kFirstPage + kPages - 1
constexpr Id32_t kPages = 24;
constexpr size_t kArea = 300;
constexpr LogType_t kRedoType = LR_FHDR_SET_DATAFILE_NEXT_SIZE; // content: sequence, u64 value
constexpr LogType_t kUndoType = LR_PHBLOCK_DPLOAD_PAGE;         // undo content: u8 old value

inline PageIdPart_t page_id(PageP_t pg)
{
    PageIdPart_t pip;
    pip.QuadPart = 0;
    pip.dwPageId = BUFGetPageId(pg);
    pip.wFileId = BUFGetFileId(pg);
    return pip;
}

inline PageP_t latch_x(Id16_t f, Id32_t p)
{
    return BUFLatch(f, p, (Mode_t)-1, nullptr);
}

inline Uint8_t ValueOf(PageP_t pg)
{
    return ((const Uint8_t *)pg)[kArea];
}

// Logs and applies "value := v" on a page latched exclusively.
inline bool SetValue(AcXid_t a, PageP_t pg, Uint8_t v)
{
    Uint8_t content[16];
    kv_put_le64(content, pg->lwPageSequence);
    kv_put_le64(content + 8, v);
    if (TMWriteRedoLog(a, page_id(pg), pg, kRedoType, content, sizeof content) == 0)
        return false;
    ((Uint8_t *)pg)[kArea] = v;
    pg->lwPageSequence++;
    return true;
}

// A logged change with its undo record.
inline bool Change(AcXid_t a, Id32_t p, Uint8_t v)
{
    PageP_t pg = latch_x(kDataFile, p);
    if (pg == nullptr)
        return false;
    const bool b = BUFPreUpdate(a, pg) && LRWriteUndoRecord(a, kUndoType, pg, ValueOf(pg)).QuadPart != 0 &&
                   SetValue(a, pg, v);
    BUFUnlatch(pg);
    return b;
}

inline Bool_t RedoApply(AcXid_t, PhyXid_t, PageP_t pg, const LRDecoded_t *pDec)
{
    ((Uint8_t *)pg)[kArea] = (Uint8_t)pDec->aValue[0].v;
    return TRUE;
}

inline Bool_t UndoApply(const LRUndoCall_t *c)
{
    return SetValue(c->aXid, c->ppPage, (Uint8_t)c->pDec->aValue[0].v) ? TRUE : FALSE;
}

inline PageIdPart_t lr_page_id(PageP_t pg)
{
    return page_id(pg);
}

// The test page kind's appliers, and the page services LRUndo needs where
// the engine does not register them itself.
inline void RegisterPageKind()
{
    LRRegisterRedoApplier(kRedoType, RedoApply);
    LRRegisterUndoOp(kUndoType, UndoApply);
    LRHooks_t h = *LRGetHooks();
    if (h.pfnLatch == nullptr)
        h.pfnLatch = latch_x;
    if (h.pfnUnlatch == nullptr)
        h.pfnUnlatch = BUFUnlatch;
    if (h.pfnPageId == nullptr)
        h.pfnPageId = lr_page_id;
    LRSetHooks(&h);
}

// Starts the platform and the engine and mounts the database.
inline bool Mount(const std::string &strCtrl, std::string *ps)
{
    if (!OSInitialize()) {
        *ps = std::string("platform start-up: ") + ELOGGetLastErrorMsg();
        return false;
    }
    if (!SMStartupInstance()) {
        *ps = std::string("engine start-up: ") + ELOGGetLastErrorMsg();
        return false;
    }
    RegisterPageKind();
    if (!SMMountDatabase(strCtrl.c_str())) {
        *ps = std::string("mount: ") + ELOGGetLastErrorMsg();
        return false;
    }
    return true;
}

inline bool Open(const std::string &strCtrl, Bool_t bRecover, std::string *ps)
{
    if (!Mount(strCtrl, ps))
        return false;
    if (!SMOpenDatabase(bRecover, FALSE)) {
        *ps = std::string("open: ") + ELOGGetLastErrorMsg();
        return false;
    }
    return true;
}

// Closes as far as the state goes, then stops the platform.
inline void Close()
{
    if (SMGetDatabaseState() == SM_STATE_OPEN)
        SMCloseDatabase(0, FALSE);
    if (SMGetDatabaseState() == SM_STATE_MOUNTED)
        SMDismountDatabase();
    if (SMGetDatabaseState() == SM_STATE_STARTED)
        SMShutdownInstance();
    OSDestroy();
}

inline AcXid_t Begin()
{
    TranDesc_t td;
    td.txnPareId.dwQuadPart = INVALID_ACXID;
    return TMStartTransaction(&td);
}

// The value of every test page, read through the pool.
inline std::vector<Uint8_t> Values()
{
    std::vector<Uint8_t> v;
    for (Id32_t p = 0; p < kPages; p++) {
        PageP_t pg = BUFLatch(kDataFile, kFirstPage + p, 0, nullptr);
        if (pg == nullptr)
            return {};
        v.push_back(ValueOf(pg));
        BUFUnlatch(pg);
    }
    return v;
}

// Moves the redo of a transaction still running into the log and makes it
// durable (as a page writer would before writing its pages).
inline bool SyncRedo(AcXid_t a)
{
    Lsn_t lsnFirst = 0, lsnLast = 0;
    return TMSyncRedoLog(a, (Count_t)-1, &lsnFirst, &lsnLast) && LOGFlush(0) != 0;
}

// Writes the test pages to their file (their owners' redo goes first).
inline bool FlushPages()
{
    for (Id32_t p = 0; p < kPages; p++) {
        PageP_t pg = latch_x(kDataFile, kFirstPage + p);
        if (pg == nullptr)
            return false;
        const bool b = BUFFlushPage(pg);
        BUFUnlatch(pg);
        if (!b)
            return false;
    }
    return true;
}

// The files of a database that a test copies and puts back.
struct DbFiles {
    std::vector<std::string> vData; // data files
    std::vector<std::string> vAll;  // data files, log files, the control file
};

inline DbFiles FilesOf(const DbMakerResult &db)
{
    DbFiles f;
    for (const DbMakerDataFile &d : db.vDataFiles)
        f.vData.push_back(d.strPath);
    f.vAll = f.vData;
    for (const DbMakerLogGroup &g : db.vLogGroups)
        f.vAll.push_back(g.strPath);
    f.vAll.push_back(db.strCtrlFile);
    return f;
}

// The path of the database's data file wFileId; "" when it has none.
inline std::string DataFilePath(const DbMakerResult &db, Id16_t wFileId)
{
    for (const DbMakerDataFile &f : db.vDataFiles)
        if (f.wFileId == wFileId)
            return f.strPath;
    return "";
}

// While it lives: a pool of 256 pages and parallel redo queues of 16 tasks;
// then those, and the redo mode a test chooses, back to their defaults.
class SmallRecoverySettings {
public:
    SmallRecoverySettings()
    {
        DB_CFG_BUF_DATA_BUFFER_PAGES = 256;
        DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN = 16;
    }
    ~SmallRecoverySettings()
    {
        DB_CFG_BUF_DATA_BUFFER_PAGES = m_dwPool;
        DB_CFG_TM_REDO_MODE = 0;
        DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN = 2097152;
    }
    SmallRecoverySettings(const SmallRecoverySettings &) = delete;
    SmallRecoverySettings &operator=(const SmallRecoverySettings &) = delete;

private:
    Count_t m_dwPool = DB_CFG_BUF_DATA_BUFFER_PAGES;
};

// Copies each file to strDir (by its name there); "" or what failed.
inline std::string CopyFiles(const std::vector<std::string> &v, const std::string &strDir, bool bBack)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(strDir, ec);
    for (const std::string &s : v) {
        const std::string strSaved = strDir + "/" + fs::path(s).filename().string();
        const std::string &from = bBack ? strSaved : s;
        const std::string &to = bBack ? s : strSaved;
        if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec))
            return "copy " + from + ": " + ec.message();
    }
    return "";
}

// The child run once and killed right after its work (it calls
// CrashChildStarted), the files vFiles then copied into strCrashed; "" or
// what went wrong.
inline std::string CrashOnceAndCopy(const std::function<int(const CrashRound &)> &fnChild,
                                    const std::vector<std::string> &vFiles, const std::string &strCrashed)
{
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = 0;
    o.nRounds = 1;
    return CrashRun(
        fnChild,
        [&](const CrashRound &r) -> std::string {
            if (!r.bKilled)
                return "child ended with " + std::to_string(r.nExitStatus);
            return CopyFiles(vFiles, strCrashed, false);
        },
        o);
}

// A database made by the maker and laid out by the engine: the undo
// tablespace's segments created in a transaction of the open engine, the
// test pages moved past their file's incarnation, a clean close.
inline std::string MakeDatabase(const std::string &strHome, bool bArchive, DbMakerResult *pdb)
{
    DbMakerSpec s;
    s.strHome = strHome;
    s.strName = "RECDB";
    s.bArchive = bArchive;
    s.vDataFiles = DbMakerDefaultDataFiles();
    for (DbMakerDataFile &f : s.vDataFiles) {
        if (f.wFileId == kUndoFile)
            f.dwPages = 1536;
        if (f.wFileId == kDataFile)
            f.dwPages = 64;
    }
    s.vLogGroups.resize(2);
    for (int i = 0; i < 2; ++i) {
        s.vLogGroups[i].wGroupId = (uint16_t)i;
        s.vLogGroups[i].lwBlocks = 16385;
    }
    std::string strErr;
    if (!DbMakeDatabase(s, pdb, &strErr))
        return "maker: " + strErr;
    const Count_t dwPool = DB_CFG_BUF_DATA_BUFFER_PAGES;
    DB_CFG_BUF_DATA_BUFFER_PAGES = 256;
    std::string r;
    if (!Mount(pdb->strCtrlFile, &r) || !SMOpenDatabase(TRUE, TRUE)) {
        r += ELOGGetLastErrorMsg();
    } else if ((US_Undo_TsId = kUndoFile, !USStartup())) {
        r = "undo start-up";
    } else {
        const AcXid_t a = Begin();
        if (!USTableSpaceInit(a) || !TMCommitTransactionFunc(a))
            r = std::string("undo segments: ") + ELOGGetLastErrorMsg();
        (void)USShutdown();
        const Uint64_t lwFileSeq = TSGetDataFileSeq(kDataFile);
        for (Id32_t p = 0; p < kPages && r.empty(); p++) {
            PageP_t pg = latch_x(kDataFile, kFirstPage + p);
            if (pg == nullptr) {
                r = "latch";
                break;
            }
            if (pg->lwPageSequence <= lwFileSeq)
                pg->lwPageSequence = lwFileSeq + 1;
            if (!BUFMarkDirtyNoLog(pg))
                r = "dirty";
            BUFUnlatch(pg);
        }
        if (r.empty())
            SMCloseDatabase(0, TRUE);
    }
    Close();
    DB_CFG_BUF_DATA_BUFFER_PAGES = dwPool;
    return r;
}

// "" for equal images, else the first differing page and byte.  Every byte
// counts, the page headers' check words included.
inline std::string FirstDifference(const std::vector<Uint8_t> &a, const std::vector<Uint8_t> &b)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return "page " + std::to_string(i / PAGE_SIZE_DATA) + " byte " +
                   std::to_string(i % PAGE_SIZE_DATA);
    return "";
}

// The undo tablespace's file checked from its layout alone; "" when every
// segment is consistent and no transaction slot is left active.
inline std::string CheckUndoQuiet(const std::string &strUndoPath)
{
    ustest::UndoFile u;
    u.f = tstest::ReadAll(strUndoPath);
    std::map<Uint32_t, ustest::SegRead> segs;
    std::string s = ustest::CheckUndoFile(u, &segs);
    if (!s.empty())
        return s;
    if (segs.empty())
        return "no undo segment";
    for (const auto &[usn, sr] : segs) {
        if (sr.active != 0)
            return "segment " + std::to_string(usn) + " still has " + std::to_string(sr.active) +
                   " active transactions";
        for (int i = 0; i < 20; i++)
            if (sr.mode[i] == 1)
                return "segment " + std::to_string(usn) + " slot " + std::to_string(i) + " active";
    }
    return "";
}

} // namespace recenv
