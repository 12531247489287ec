// The database maker; see db_maker.h.
#include "tests/support/db_maker.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_vmem.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/ctrlfile/crf_codec.h"
#include "src/storage/log/log.h"
#include "src/storage/undoseg/useg_ctrl_page.h"
#include "src/utils/util/pathcfg.h"
#include "storage/page.h"

namespace {

// Pairs with the bitmap byte written to page 1: the count leaves out the one extent marked there,
// so change both together. It does not depend on the size of the file.
constexpr uint32_t DBMAKER_GAM_FREE_EXTENTS = 63999; // a fresh map: bit 0 taken
constexpr size_t DBMAKER_GAM_FREE_OFF = 48;
constexpr size_t DBMAKER_GAM_BITMAP_OFF = 56;

// Reads the engine's last error, so callers build the text before clean-up calls such as
// OSCloseFile or CRFShutdown, which could replace it. A null message becomes an empty string after
// the colon.
std::string engine_text(const char *szWhat)
{
    const char *sz = ELOGGetLastErrorMsg();
    return std::string(szWhat) + ": " + (sz != nullptr ? sz : "");
}

// A page-aligned buffer for one scope.
struct PageBuf {
    // The allocation can fail and leave p null, so users test p before clear(), whose memset needs
    // real memory. Copying is deleted because two owners would free the same block twice.
    explicit PageBuf(size_t n) : p(OSVirtualAlloc(n)), n(n) {}
    ~PageBuf() { OSVirtualFree(p); }
    PageBuf(const PageBuf &) = delete;
    PageBuf &operator=(const PageBuf &) = delete;
    void clear() { memset(p, 0, n); }
    Caddr_t p;
    size_t n;
};

// bUndoCtrl: the file is the undo tablespace's first data file, whose page 2
// is the undo control page.
bool write_data_file(const DataFileDesc_t &df, uint32_t dwPages, const DbMakerSpec &plan, bool bUndoCtrl,
                     std::string *pstrError)
{
    // Creates the file at its full length, but only pages 0, 1 and, with bUndoCtrl, 2 are written
    // below. After this point failures only set bOk, so that control still reaches OSCloseFile.
    Handle_t h = OSCreateFile(df.szPath, PAGE_SIZE_DATA, dwPages, FALSE);
    if (h == nullptr) {
        *pstrError = engine_text(df.szPath);
        return false;
    }
    PageBuf buf(PAGE_SIZE_DATA);
    bool bOk = buf.p != nullptr;
    PageP_t pPage = reinterpret_cast<PageP_t>(buf.p);

    // Every page starts above the file's creation sequence, as the engine
    // makes them: redo skips the changes of a page whose sequence is not
    // above it as changes of an earlier file, so a page laid at sequence 0
    // lost its first changes in recovery and met a gap at the next one.
    const Uint64_t lwFirstSeq = df.lwFileCreateSeq + 1;

    // Page 0: the file header, the descriptor behind the page header.
    if (bOk) {
        // One buffer serves all the pages in turn. It is cleared before each, so fields not set
        // here are zero and nothing of the previous page is carried over.
        buf.clear();
        pPage->byPageType = PAGE_TYPE_FILE_HEADER;
        pPage->lwPageSequence = lwFirstSeq;
        bOk = crf_encode_datafile_desc(&df, buf.p + PAGE_HEADER_SIZE, PAGE_SIZE_DATA - PAGE_HEADER_SIZE) &&
              OSWriteFile(h, buf.p, 0, 1, FALSE);
    }
    // Page 1: the allocation map; extent 0 (header, map and, in the undo
    // file, the undo control and information pages) is taken.
    if (bOk) {
        buf.clear();
        pPage->byPageType = PAGE_TYPE_GAM;
        pPage->lwPageSequence = lwFirstSeq;
        kv_put_le32(buf.p + DBMAKER_GAM_FREE_OFF, DBMAKER_GAM_FREE_EXTENTS);
        // Bit 0 of the first bitmap byte stands for extent 0. With 8 pages to an extent that
        // covers pages 0 to 7, so the header, map and undo control page are not handed out.
        buf.p[DBMAKER_GAM_BITMAP_OFF] = 0x01;
        bOk = OSWriteFile(h, buf.p, 1, 1, FALSE);
    }
    // Page 2 of the undo tablespace's first file: the undo control page.
    if (bOk && bUndoCtrl) {
        buf.clear();
        pPage->byPageType = PAGE_TYPE_UNDO_CTRL;
        pPage->lwPageSequence = lwFirstSeq;
        pPage->sipSeg.dwPageId = 0;
        pPage->sipSeg.wFileId = df.wFileId;
        USegInfoCtrl_t *pCtrl = reinterpret_cast<USegInfoCtrl_t *>(buf.p + PAGE_HEADER_SIZE);
        pCtrl->lwHighScn.QuadPart = plan.lwOfflineScn;
        // One extent is recorded, so only entry 0 of the map is filled; the cleared buffer leaves
        // the others zero. The count and the filled entries must agree.
        pCtrl->wExtentCount = 1;
        pCtrl->infoExtentMap[0].pipStartPage.dwPageId = USEG_FIRST_INFO_PAGE;
        pCtrl->infoExtentMap[0].pipStartPage.wFileId = df.wFileId;
        pCtrl->infoExtentMap[0].dwPageCount = USEG_FIRST_INFO_PAGES;
        bOk = OSWriteFile(h, buf.p, USEG_CTRL_PAGE_NO, 1, FALSE);
    }
    if (!bOk)
        *pstrError = engine_text(df.szPath);
    OSCloseFile(h);
    return bOk;
}

// Writes block 0 only. The descriptor starts 8 bytes in, after a Uint64_t left zero here, and has
// the remaining 504 of the 512 bytes. The handle is closed before returning, since
// LOGLayoutSegments then works on the file by its path.
bool write_log_file(const LogFileDesc_t &lg, std::string *pstrError)
{
    Handle_t h = OSCreateFile(lg.szPath, LOG_BLOCK_SIZE, (Count32_t)lg.lwInitBlocks, FALSE);
    if (h == nullptr) {
        *pstrError = engine_text(lg.szPath);
        return false;
    }
    PageBuf buf(LOG_BLOCK_SIZE);
    bool bOk = buf.p != nullptr;
    if (bOk) {
        buf.clear();
        bOk = crf_encode_loggroup_desc(&lg, buf.p + sizeof(Uint64_t), LOG_BLOCK_SIZE - sizeof(Uint64_t)) &&
              OSWriteFile(h, buf.p, 0, 1, FALSE);
    }
    if (!bOk)
        *pstrError = engine_text(lg.szPath);
    OSCloseFile(h);
    return bOk;
}

// Needs a control file already created by CRFCreateCtrlFile. A failed mount only shuts the module
// down; once mounted, every failure sets bOk, skips the remaining steps and falls through to
// CRFDismount and CRFShutdown.
bool fill_ctrl_file(const DbMakerSpec &plan, DbMakerResult *pResult, std::string *pstrError)
{
    if (!CRFStartup()) {
        *pstrError = engine_text("CRFStartup");
        return false;
    }
    bool bOk = true;
    if (!CRFMount(pResult->strCtrlFile.c_str())) {
        *pstrError = engine_text("CRFMount");
        CRFShutdown();
        return false;
    }
    // Refers to the descriptor CRFCreateCtrlFile was given, whose verify code, creation time and
    // log numbers are copied into each file. The closing CRFGetDatabaseDesc overwrites it, so that
    // call must stay behind both loops.
    const DatabaseDesc_t &db = pResult->dbDesc;
    if (!CRFSetDatabaseUndoTsId(plan.wUndoTsId) || !CRFSetDatabaseRestartLSN(plan.lsnRestartLSN)) {
        *pstrError = engine_text("control file");
        bOk = false;
    }
    uint64_t lwSeq = 0;
    // The files are created in plan order into a fresh control file, so the
    // first of the undo tablespace is also the first in block order, the one
    // the engine reads the offline change number from.
    bool bUndoCtrlWritten = false;
    for (const DbMakerDataFile &f : pResult->vDataFiles) {
        if (!bOk)
            break;
        DataFileDesc_t df;
        memset(&df, 0, sizeof df);
        df.lwVerifyCode = db.lwVerifyCode;
        // Counts from 1 in plan order. In the default set file 0 gets 1 and file 3 gets 4, so
        // their pages start at sequences 2 and 5.
        df.lwFileCreateSeq = ++lwSeq;
        // Widened before multiplying: 16 pages give 131072 bytes, but 524288 pages give 4 GiB,
        // which would wrap to 0 in 32 bits.
        df.lwSize = (uint64_t)f.dwPages * PAGE_SIZE_DATA;
        df.tmCreationTime = db.tmCreationTime;
        df.wFileId = f.wFileId;
        df.wTableSpaceId = f.wTableSpaceId;
        df.byType = f.byType;
        // A length equal to the array size is refused too, because strcpy also writes the
        // terminating null.
        if (f.strPath.size() >= sizeof df.szPath) {
            *pstrError = "data file path too long: " + f.strPath;
            bOk = false;
            break;
        }
        strcpy(df.szPath, f.strPath.c_str());
        // The choice goes by tablespace id, not by byType. Further files of the undo tablespace
        // get no control page, and an id that no file carries, such as 0xFFFF for no undo
        // tablespace, selects none.
        const bool bUndoCtrl = !bUndoCtrlWritten && f.wTableSpaceId == plan.wUndoTsId;
        bUndoCtrlWritten = bUndoCtrlWritten || bUndoCtrl;
        bOk = write_data_file(df, f.dwPages, plan, bUndoCtrl, pstrError);
        if (bOk && !CRFCreateDataFile(&df)) {
            *pstrError = engine_text(df.szPath);
            bOk = false;
        }
    }
    for (const DbMakerLogGroup &g : pResult->vLogGroups) {
        if (!bOk)
            break;
        LogFileDesc_t lg;
        memset(&lg, 0, sizeof lg);
        lg.lwVerifyCode = db.lwVerifyCode;
        lg.lwCurrentLVN = db.lwCurrentLVN;
        lg.lwParentLVN = db.lwParentLVN;
        lg.tmCreationTime = db.tmCreationTime;
        lg.lwRealBlocks = lg.lwInitBlocks = lg.lwMaxBlocks = g.lwBlocks;
        lg.wFileId = g.wGroupId;
        lg.dwSegInitNum = g.dwSegInitNum;
        if (g.strPath.size() >= sizeof lg.szPath) {
            *pstrError = "log file path too long: " + g.strPath;
            bOk = false;
            break;
        }
        strcpy(lg.szPath, g.strPath.c_str());
        bOk = write_log_file(lg, pstrError);
        // Runs after block 0 is written and before the control file learns of the group, so a
        // group is recorded only when its file is complete.
        if (bOk && !LOGLayoutSegments(lg.szPath, lg.dwSegInitNum)) {
            *pstrError = engine_text(lg.szPath);
            bOk = false;
        }
        if (bOk && !CRFCreateLogGroup(&lg)) {
            *pstrError = engine_text(lg.szPath);
            bOk = false;
        }
    }
    // Reads the descriptor again so that the caller sees the changes made since creation, such as
    // the undo tablespace id and restart LSN set above.
    if (bOk && !CRFGetDatabaseDesc(&pResult->dbDesc)) {
        *pstrError = engine_text("CRFGetDatabaseDesc");
        bOk = false;
    }
    CRFDismount();
    CRFShutdown();
    return bOk;
}

} // namespace

// Needs the platform layer started and a non-null pstrError. The temporary strings behind the
// c_str() calls live until the whole initialiser has been evaluated. CFGFinalize runs whether or
// not the steps before it succeeded.
bool DbMakerRegister(const DbMakerSpec &plan, const DbMakerResult &r, std::string *pstrError)
{
    const std::string strConf = plan.strHome + "/admin/system.conf";
    bool bOk =
        OSCreateDirectory(strConf.c_str(), FALSE) && CFGInitialize(strConf.c_str()) &&
        CFGInsertPath(plan.strName.c_str(), (std::string(CFG_ENC_PREFIX) + plan.strEncoding).c_str(),
                      r.strCtrlFile.c_str(),
                      plan.strCfgFile.empty()
                          ? (plan.strHome + "/data/" + plan.strName + "/" + plan.strName + ".conf").c_str()
                          : plan.strCfgFile.c_str());
    CFGFinalize();
    if (!bOk)
        *pstrError = "cannot write " + strConf;
    return bOk;
}

std::vector<DbMakerDataFile> DbMakerDefaultDataFiles()
{
    // The elements take the struct's defaults, so files 0 and 3 stay type 0 with 16 pages. Empty
    // paths are filled in by DbMakeDatabase.
    std::vector<DbMakerDataFile> v(4);
    for (uint16_t i = 0; i < 4; ++i) {
        v[i].wFileId = i;
        v[i].wTableSpaceId = i;
    }
    v[1].byType = 2; // undo
    v[2].byType = 1; // temporary
    return v;
}

DbMakerSpec DbMakerLogSpec(const std::string &strHome, const std::string &strName, uint32_t nLogGroups)
{
    DbMakerSpec s;
    s.strHome = strHome;
    s.strName = strName;
    // With nLogGroups 0 the list stays empty, which DbMakeDatabase takes as a request for its two
    // default groups.
    s.vLogGroups.resize(nLogGroups);
    for (uint32_t i = 0; i < nLogGroups; ++i) {
        s.vLogGroups[i].wGroupId = (uint16_t)i;
        s.vLogGroups[i].lwBlocks = 4097;
    }
    return s;
}

void DbMakerUseSmallArchives()
{
    // A value set before (by hand, to try another size) is kept.
    setenv("KV_TEST_ARCHIVE_BLOCKS", DB_MAKER_TEST_ARCHIVE_BLOCKS, 0);
}

// Settles all names and paths in *pResult first, then creates the control file, fills it and
// registers the database. The name length check also guards the strcpy into szName. Files made
// before a failing step are not removed here.
bool DbMakeDatabase(const DbMakerSpec &plan, DbMakerResult *pResult, std::string *pstrError)
{
    std::string strIgnored;
    if (pstrError == nullptr)
        pstrError = &strIgnored;
    if (pResult == nullptr || plan.strHome.empty() || plan.strName.empty() ||
        plan.strName.size() >= CRF_NAME_SIZE) {
        *pstrError = "bad database maker arguments";
        return false;
    }
    if (plan.bEngine)
        return DbMakeEngineDatabase(plan, pResult, pstrError);
    DbMakerResult &r = *pResult;
    r = DbMakerResult();
    const std::string strDbDir = plan.strHome + "/data/" + plan.strName;
    r.strCtrlFile = plan.strCtrlFile.empty() ? strDbDir + "/" + plan.strName + ".ctrl" : plan.strCtrlFile;
    r.strArchivePath =
        plan.bArchive ? (plan.strArchivePath.empty() ? strDbDir + "/arch" : plan.strArchivePath) : "";
    r.vDataFiles = plan.vDataFiles.empty() ? DbMakerDefaultDataFiles() : plan.vDataFiles;
    // Default names come from the file id, not the position: id 3 gives df3.dbf. Files planned
    // without a path therefore need distinct ids.
    for (DbMakerDataFile &f : r.vDataFiles)
        if (f.strPath.empty())
            f.strPath = strDbDir + "/df" + std::to_string(f.wFileId) + ".dbf";
    r.vLogGroups = plan.vLogGroups;
    if (r.vLogGroups.empty()) {
        r.vLogGroups.resize(2);
        r.vLogGroups[1].wGroupId = 1;
    }
    for (DbMakerLogGroup &g : r.vLogGroups)
        if (g.strPath.empty())
            g.strPath = strDbDir + "/log" + std::to_string(g.wGroupId) + ".log";
    if (r.strArchivePath.size() >= CRF_PATH_SIZE) {
        *pstrError = "archive path too long";
        return false;
    }

    // Remembers whether this call started the platform layer, so that a caller who had it running
    // keeps it. Later failures must fall through to OSDestroy instead of returning.
    const bool bStartOs = !OSIsInitialized();
    if (bStartOs && !OSInitialize()) {
        *pstrError = "OSInitialize failed";
        return false;
    }
    bool bOk = true;
    if (bOk && plan.bArchive && !OSCreateDirectory(r.strArchivePath.c_str(), TRUE)) {
        *pstrError = engine_text(r.strArchivePath.c_str());
        bOk = false;
    }
    DatabaseDesc_t &db = r.dbDesc;
    memset(&db, 0, sizeof db);
    strcpy(db.szName, plan.strName.c_str());
    db.byNeedArchiving = plan.bArchive ? 1 : 0;
    strcpy(db.szArchivePath, r.strArchivePath.c_str());
    if (bOk && !CRFCreateCtrlFile(r.strCtrlFile.c_str(), &db)) {
        *pstrError = engine_text(r.strCtrlFile.c_str());
        bOk = false;
    }
    if (bOk)
        bOk = fill_ctrl_file(plan, &r, pstrError);
    // Registration comes last, so the configuration gets a record only for a database whose files
    // were all made, and before OSDestroy because it still uses the platform layer.
    if (bOk && plan.bRegister)
        bOk = DbMakerRegister(plan, r, pstrError);
    if (bStartOs)
        OSDestroy();
    return bOk;
}
