// The database maker's engine path: a database created the way the server
// creates one, every file written by the engine's own modules (see
// db_maker.h for the order).
#include <cstring>

#include "src/access/systable/cache/cat_heapsource.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_internal.h"
#include "src/storage/sm.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"
#include "src/storage/undoseg/useg.h"
#include "src/storage/undoseg/useg_ctrl_page.h"
#include "src/storage/undoseg/useg_internal.h"
#include "src/storage/undoseg/useg_page.h"
#include "storage/datafile_desc.h"
#include "tests/support/db_maker.h"

namespace {

constexpr uint64_t MIB = 1024 * 1024;
constexpr uint32_t PAGES_PER_MIB = (uint32_t)(MIB / PAGE_SIZE_DATA);
constexpr uint64_t LOG_BLOCKS_PER_MIB = MIB / 512;
// The engine's buffer pool while the maker runs: the creation touches a few
// hundred pages at most.
constexpr Count_t MAKER_POOL_PAGES = 1024;
constexpr Count32_t MAKER_LOG_BUFFER_PAGES = 4096;
constexpr int UNDO_SEGMENTS = 5;

std::string engine_text(const std::string &strWhat)
{
    const char *sz = ELOGGetLastErrorMsg();
    char szCode[16];
    snprintf(szCode, sizeof szCode, "%08x", (unsigned)ELOGGetLastError());
    return strWhat + ": " + szCode + " " + (sz != nullptr ? sz : "");
}

// Checks the data-file plan against the rules of db_maker.h; the index of
// the undo tablespace in *pwUndo.
bool check_plan(const std::vector<DbMakerDataFile> &v, uint16_t *pwUndo, std::string *pstrError)
{
    *pwUndo = 0xFFFF;
    if (v.size() < 2 || v[0].wTableSpaceId != 0 || v[0].byType != COMMON_DATAFILE) {
        *pstrError = "the first data file must start the system tablespace";
        return false;
    }
    for (size_t i = 0; i < v.size(); ++i) {
        const DbMakerDataFile &f = v[i];
        if (f.dwPages == 0 || f.dwPages % 8 != 0) {
            *pstrError = "data file " + std::to_string(i) + ": not whole extents";
            return false;
        }
        if (f.wTableSpaceId > i ||
            (f.wTableSpaceId < i && v[f.wTableSpaceId].wTableSpaceId != f.wTableSpaceId)) {
            *pstrError = "data file " + std::to_string(i) + ": its tablespace does not start before it";
            return false;
        }
        if (f.wTableSpaceId == i && f.byType == UNDO_DATAFILE && *pwUndo == 0xFFFF)
            *pwUndo = (uint16_t)i;
    }
    if (*pwUndo == 0xFFFF) {
        *pstrError = "no undo tablespace in the plan";
        return false;
    }
    return true;
}

// The engine's settings the maker changes, put back when it ends: a small
// buffer pool and the smallest log buffers (the creation writes a few
// hundred pages and a few hundred KiB of log).
struct Settings {
    Settings()
        : dwPool(DB_CFG_BUF_DATA_BUFFER_PAGES), dwLogWrite(DB_CFG_LOG_WRITE_BUFFER_PAGES),
          dwLogRead(DB_CFG_LOG_READ_BUFFER_PAGES), dwLogMin(LOG_m_dwMinBufferPages), wUndo(US_Undo_TsId)
    {
        DB_CFG_BUF_DATA_BUFFER_PAGES = MAKER_POOL_PAGES;
        LOG_m_dwMinBufferPages = MAKER_LOG_BUFFER_PAGES;
        DB_CFG_LOG_WRITE_BUFFER_PAGES = MAKER_LOG_BUFFER_PAGES;
        DB_CFG_LOG_READ_BUFFER_PAGES = MAKER_LOG_BUFFER_PAGES;
    }
    ~Settings()
    {
        DB_CFG_BUF_DATA_BUFFER_PAGES = dwPool;
        DB_CFG_LOG_WRITE_BUFFER_PAGES = dwLogWrite;
        DB_CFG_LOG_READ_BUFFER_PAGES = dwLogRead;
        LOG_m_dwMinBufferPages = dwLogMin;
        US_Undo_TsId = wUndo;
    }
    Count_t dwPool, dwLogWrite, dwLogRead;
    Count32_t dwLogMin;
    Id16_t wUndo;
};

} // namespace

void DbEngineClose()
{
    if (SMGetDatabaseState() == SM_STATE_OPEN)
        SMCloseDatabase(0, FALSE);
    if (SMGetDatabaseState() == SM_STATE_MOUNTED)
        SMDismountDatabase();
    if (SMGetDatabaseState() == SM_STATE_STARTED)
        SMShutdownInstance();
}

bool DbEngineOpen(const std::string &strCtrl)
{
    return OSInitialize() && SMStartupInstance() && SMMountDatabase(strCtrl.c_str()) &&
           SMOpenDatabase(TRUE, FALSE);
}

void DbEngineStop()
{
    DbEngineClose();
    OSDestroy();
}

namespace {

// The engine from start-up on: whatever state it reached is undone.
struct Engine {
    ~Engine()
    {
        if (SMGetDatabaseState() == SM_STATE_OPEN)
            SMCloseDatabase(0, TRUE);
        if (SMGetDatabaseState() == SM_STATE_MOUNTED)
            SMDismountDatabase();
        if (SMGetDatabaseState() == SM_STATE_STARTED)
            SMShutdownInstance();
    }
};

bool set_undo_ts_id(const std::string &strCtrl, uint16_t wUndo, std::string *pstrError)
{
    if (!CRFStartup())
        return *pstrError = engine_text("CRFStartup"), false;
    bool bOk = CRFMount(strCtrl.c_str()) && CRFSetDatabaseUndoTsId(wUndo);
    if (!bOk)
        *pstrError = engine_text(strCtrl);
    CRFDismount();
    CRFShutdown();
    return bOk;
}

bool create_log_groups(DbMakerResult &r, std::string *pstrError)
{
    for (DbMakerLogGroup &g : r.vLogGroups) {
        LogFileDesc_t lg;
        memset(&lg, 0, sizeof lg);
        lg.lwInitBlocks = g.lwBlocks;
        lg.lwMaxBlocks = g.lwBlocks < LOG_MIN_FILE_BLOCKS ? LOG_MIN_FILE_BLOCKS : g.lwBlocks;
        lg.dwSegInitNum = g.dwSegInitNum;
        if (g.strPath.size() >= sizeof lg.szPath)
            return *pstrError = "log file path too long: " + g.strPath, false;
        strcpy(lg.szPath, g.strPath.c_str());
        if (!SMCreateLogGroup(&lg))
            return *pstrError = engine_text(g.strPath), false;
        g.wGroupId = lg.wFileId;
        g.lwBlocks = lg.lwRealBlocks;
        g.dwSegInitNum = (uint32_t)lg.dwSegInitNum;
    }
    return true;
}

// The undo tablespace's five segments of the default description, as the
// engine names them.
bool create_undo_segments(AcXid_t xid, std::string *pstrError)
{
    for (int n = 0; n < UNDO_SEGMENTS; ++n) {
        USegDesc_t desc;
        useg_set_default_useg_desc(&desc);
        snprintf(desc.segName, sizeof desc.segName, "%s_%d", "SYSTEM_MANAGED", n);
        if (USCreateUndoSegment(xid, &desc, FALSE) == INVALID_ID32)
            return *pstrError = engine_text("undo segment " + std::to_string(n)), false;
    }
    return true;
}

bool create_data_files(AcXid_t xid, DbMakerResult &r, uint16_t wUndo, std::string *pstrError)
{
    for (size_t i = 0; i < r.vDataFiles.size(); ++i) {
        DbMakerDataFile &f = r.vDataFiles[i];
        DataFileDesc_t df;
        memset(&df, 0, sizeof df);
        df.lwSize = (uint64_t)f.dwPages * PAGE_SIZE_DATA;
        df.wTableSpaceId = f.wTableSpaceId;
        df.byType = f.byType;
        if (f.strPath.size() >= sizeof df.szPath)
            return *pstrError = "data file path too long: " + f.strPath, false;
        strcpy(df.szPath, f.strPath.c_str());
        Bool_t bOk;
        if (i == wUndo) {
            // The undo module creates its tablespace under the id it is
            // told, the next free one.
            US_Undo_TsId = wUndo;
            bOk = USCreateUndoTablespace(df.lwSize, 0, 0, df.szPath) && create_undo_segments(xid, pstrError);
            df.wFileId = wUndo;
        } else if (f.wTableSpaceId == i) {
            bOk = SMCreateTableSpace(xid, &df);
        } else {
            bOk = SMAddDataFile(xid, &df);
        }
        if (!bOk)
            return pstrError->empty() ? (*pstrError = engine_text(f.strPath), false) : false;
        if (df.wFileId != i || TSGetTableSpaceIdByFileId((Id16_t)i) != f.wTableSpaceId)
            return *pstrError = f.strPath + ": the engine gave it file id " + std::to_string(df.wFileId),
                   false;
        f.wFileId = (uint16_t)i;
    }
    return true;
}

// The offline change number: the undo control page's high change number, at
// least lwWanted and never below the change numbers the creating commits
// took.  Written through at once, as the undo module's close does.
bool store_offline_scn(uint16_t wUndo, uint64_t lwWanted, uint64_t *plwStored, std::string *pstrError)
{
    Scn_t scn = TMGetSysScn();
    if (scn.QuadPart < lwWanted)
        scn.QuadPart = lwWanted;
    PageP_t p = BUFLatch(wUndo, USEG_CTRL_PAGE_NO, (Mode_t)-1, nullptr);
    if (p == nullptr)
        return *pstrError = engine_text("undo control page"), false;
    useg_uctrl_block_update_high_scn(p, scn);
    const bool bOk = BUFMarkDirtyNoLog(p) && BUFFlushPage(p);
    BUFUnlatch(p);
    if (!bOk)
        return *pstrError = engine_text("undo control page"), false;
    *plwStored = scn.QuadPart;
    return true;
}

// The system tables of the new database, laid down by a transaction of
// their own once the creating one committed its undo segments.
bool lay_down_system_tables(uint16_t wSystemTs, std::string *pstrError)
{
    if (!USStartup() || !USMount() || !USOpen())
        return *pstrError = engine_text("undo segments"), false;
    (void)USAttach();
    TranDesc_t td;
    td.txnPareId.dwQuadPart = INVALID_ACXID;
    const AcXid_t xid = TMStartTransaction(&td);
    bool bOk = xid.dwQuadPart != INVALID_ACXID;
    if (bOk && !CatLayDownSystemTables(xid, wSystemTs))
        bOk = (*pstrError = engine_text("system tables"), false);
    if (xid.dwQuadPart != INVALID_ACXID && !TMCommitTransactionFunc(xid) && bOk)
        bOk = (*pstrError = engine_text("commit of the system tables"), false);
    USDetach();
    if (!USClose() || !USDismount() || !USShutdown())
        bOk = bOk && (*pstrError = engine_text("undo segments"), false);
    return bOk;
}

bool make_through_engine(const DbMakerSpec &plan, DbMakerResult &r, uint16_t wUndo, std::string *pstrError)
{
    DatabaseDesc_t &db = r.dbDesc;
    memset(&db, 0, sizeof db);
    strcpy(db.szName, plan.strName.c_str());
    // Created without archiving; archive mode is switched on once the
    // creation is checkpointed, so no archive file holds the creation.
    db.byNeedArchiving = 0;
    if (!SMCreateDatabase(r.strCtrlFile.c_str(), &db))
        return *pstrError = engine_text(r.strCtrlFile), false;
    if (!set_undo_ts_id(r.strCtrlFile, wUndo, pstrError))
        return false;

    Engine eng;
    if (!SMStartupInstance())
        return *pstrError = engine_text("SMStartupInstance"), false;
    if (!SMMountDatabase(r.strCtrlFile.c_str()))
        return *pstrError = engine_text("SMMountDatabase"), false;
    if (!create_log_groups(r, pstrError))
        return false;
    // The open replays the (empty) log and positions it for writing; the
    // undo segments do not open while the database is being created.
    if (!SMOpenDatabase(TRUE, TRUE))
        return *pstrError = engine_text("SMOpenDatabase"), false;

    TranDesc_t td;
    td.txnPareId.dwQuadPart = INVALID_ACXID;
    const AcXid_t xid = TMStartTransaction(&td);
    if (xid.dwQuadPart == INVALID_ACXID)
        return *pstrError = engine_text("TMStartTransaction"), false;
    bool bOk = create_data_files(xid, r, wUndo, pstrError);
    if (!TMCommitTransactionFunc(xid) && bOk)
        bOk = (*pstrError = engine_text("commit"), false);
    // The system tables, in the system tablespace: their rows need undo, so
    // the new undo segments are brought online for their transaction.
    if (bOk)
        bOk = lay_down_system_tables(r.vDataFiles[0].wTableSpaceId, pstrError);
    if (bOk)
        bOk = store_offline_scn(wUndo, plan.lwOfflineScn, &r.lwOfflineScn, pstrError);
    if (!bOk)
        return false;
    // A clean close: the checkpoint writes every page, the control file
    // records the close.
    SMCloseDatabase(0, TRUE);
    if (plan.bArchive && !SMSetDatabaseArchiveStatus(1, r.strArchivePath.c_str()))
        return *pstrError = engine_text("archive mode"), false;
    SMDismountDatabase();
    SMShutdownInstance();
    return true;
}

// The descriptor as the control file holds it after the close.
bool read_back(DbMakerResult &r, std::string *pstrError)
{
    if (!CRFStartup())
        return *pstrError = engine_text("CRFStartup"), false;
    bool bOk = CRFMount(r.strCtrlFile.c_str()) && CRFGetDatabaseDesc(&r.dbDesc);
    if (!bOk)
        *pstrError = engine_text(r.strCtrlFile);
    CRFDismount();
    CRFShutdown();
    return bOk;
}

} // namespace

std::vector<DbMakerDataFile> DbMakerEngineDataFiles(uint32_t nFiles, uint32_t dwMb)
{
    std::vector<DbMakerDataFile> v(nFiles);
    for (uint32_t i = 0; i < nFiles; ++i) {
        DbMakerDataFile &f = v[i];
        f.wFileId = (uint16_t)i;
        f.wTableSpaceId = (uint16_t)(i < 4 ? i : 3);
        f.byType = i == 1 ? UNDO_DATAFILE : i == 2 ? TEMP_DATAFILE : COMMON_DATAFILE;
        uint32_t dwMin = i == 1   ? DBMAKER_ENGINE_UNDO_MIN_MB
                         : i == 0 ? DBMAKER_ENGINE_SYSTEM_MIN_MB
                                  : DBMAKER_ENGINE_DATA_MIN_MB;
        f.dwPages = (dwMb > dwMin ? dwMb : dwMin) * PAGES_PER_MIB;
    }
    return v;
}

bool DbMakeEngineDatabase(const DbMakerSpec &plan, DbMakerResult *pResult, std::string *pstrError)
{
    std::string strIgnored;
    if (pstrError == nullptr)
        pstrError = &strIgnored;
    pstrError->clear();
    if (pResult == nullptr || plan.strHome.empty() || plan.strName.empty() ||
        plan.strName.size() >= CRF_NAME_SIZE) {
        *pstrError = "bad database maker arguments";
        return false;
    }
    DbMakerResult &r = *pResult;
    r = DbMakerResult();
    const std::string strDbDir = plan.strHome + "/data/" + plan.strName;
    r.strCtrlFile = plan.strCtrlFile.empty() ? strDbDir + "/" + plan.strName + ".ctrl" : plan.strCtrlFile;
    r.strArchivePath =
        plan.bArchive ? (plan.strArchivePath.empty() ? strDbDir + "/arch" : plan.strArchivePath) : "";
    if (r.strArchivePath.size() >= CRF_PATH_SIZE) {
        *pstrError = "archive path too long";
        return false;
    }
    r.vDataFiles = plan.vDataFiles;
    if (r.vDataFiles.empty())
        r.vDataFiles = DbMakerEngineDataFiles(
            plan.dwDataFiles != 0 ? plan.dwDataFiles : DBMAKER_ENGINE_DATA_FILES, plan.dwDataMb);
    for (size_t i = 0; i < r.vDataFiles.size(); ++i)
        if (r.vDataFiles[i].strPath.empty())
            r.vDataFiles[i].strPath = strDbDir + "/df" + std::to_string(i) + ".dbf";
    uint16_t wUndo;
    if (!check_plan(r.vDataFiles, &wUndo, pstrError))
        return false;
    r.vLogGroups = plan.vLogGroups;
    if (r.vLogGroups.empty()) {
        const uint32_t n = plan.dwLogGroups != 0 ? plan.dwLogGroups : DBMAKER_ENGINE_LOG_GROUPS;
        const uint64_t lwBlocks =
            (plan.dwLogMb != 0 ? plan.dwLogMb : DBMAKER_ENGINE_LOG_MB) * LOG_BLOCKS_PER_MIB;
        r.vLogGroups.resize(n);
        for (DbMakerLogGroup &g : r.vLogGroups)
            g.lwBlocks = lwBlocks;
    }
    if (r.vLogGroups.size() < 2) {
        *pstrError = "a database needs two log groups at least";
        return false;
    }
    for (size_t i = 0; i < r.vLogGroups.size(); ++i)
        if (r.vLogGroups[i].strPath.empty())
            r.vLogGroups[i].strPath = strDbDir + "/log" + std::to_string(i) + ".log";

    const bool bStartOs = !OSIsInitialized();
    if (bStartOs && !OSInitialize()) {
        *pstrError = "OSInitialize failed";
        return false;
    }
    bool bOk = true;
    {
        Settings saved;
        if (!OSCreateDirectory(r.strCtrlFile.c_str(), FALSE) ||
            (plan.bArchive && !OSCreateDirectory(r.strArchivePath.c_str(), TRUE))) {
            *pstrError = engine_text("cannot create the database's folders");
            bOk = false;
        }
        bOk = bOk && make_through_engine(plan, r, wUndo, pstrError) && read_back(r, pstrError);
    }
    if (bOk && plan.bRegister)
        bOk = DbMakerRegister(plan, r, pstrError);
    if (bStartOs)
        OSDestroy();
    return bOk;
}
