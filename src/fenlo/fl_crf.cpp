// Control-file reads of the command and the path configuration look-ups.
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/ag_error.h"
#include "src/fenlo/fl_dbfiles.h"
#include "src/os/os_elog.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/utils/util/pathcfg.h"

namespace {

// The descriptor cache: filled by the first read, kept for the process.
DatabaseDesc_t g_dbDescCache;
// Set only after a complete read, so a failed first read is tried again by the next call.
bool g_bDbDescCached = false;

const char FL_SYSTEM_CONF[] = "admin/system.conf";

// Returns a copy, so the text stays valid when later engine calls change the last message.
std::string fl_engine_text()
{
    const char *sz = ELOGGetLastErrorMsg();
    return sz != nullptr ? sz : "";
}

// Null becomes an empty string, so the result is never null. It comes from strdup, and whoever
// receives it releases it with free.
char *fl_strdup(const char *sz)
{
    char *p = strdup(sz != nullptr ? sz : "");
    if (p == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    return p;
}

// Adds a slash only where the home lacks one: "/db" and "/db/" both give "/db/admin/system.conf".
// An empty home gives "/admin/system.conf".
std::string fl_join(const char *szHome, const char *szRel)
{
    const size_t n = strlen(szHome);
    return std::string(szHome) + ((n > 0 && szHome[n - 1] == '/') ? "" : "/") + szRel;
}

// Reads the configuration file, runs fnLookup on its records and releases
// them again, also when the look-up raises.
template <typename F>
void fl_with_pathcfg(const char *szHome, F fnLookup)
{
    if (szHome == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    const std::string strConf = fl_join(szHome, FL_SYSTEM_CONF);
    // CFGInitialize runs inside the frame, so CFGFinalize follows even when loading fails.
    // fnLookup must copy whatever it wants to keep before it returns.
    AGTryFrame(
        [&] {
            if (!CFGInitialize(strConf.c_str()))
                AG_RAISE(ERR_CFG_FAILURE, "解析系统配置文件失败",
                         (strConf + ": " + CFGLoadFailure()).c_str());
            fnLookup();
        },
        nullptr, [] { CFGFinalize(); });
}

} // namespace

// On success the caller owes one crf_dismount_and_shutdown. On failure nothing is left to undo,
// which is why the callers below mount before they enter their AGTryFrame.
void crf_startup_and_mount(const char *szCtrlFile, Bool_t bReadOnly)
{
    if (szCtrlFile == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    if (!CRFStartup())
        AG_RAISE(ERR_FZR_CRF_FAILURE, fl_engine_text().c_str());
    if (!(bReadOnly ? CRFMountReadOnly(szCtrlFile) : CRFMount(szCtrlFile))) {
        // Taken before the shutdown, which could otherwise replace the message of the failed
        // mount.
        const std::string strText = fl_engine_text();
        CRFShutdown();
        AG_RAISE(ERR_FZR_CRF_FAILURE, strText.c_str());
    }
}

void crf_dismount_and_shutdown(void)
{
    CRFDismount();
    CRFShutdown();
}

// The cache does not remember which file it was read from: once filled, szCtrlFile is ignored
// unless bReload is set. The result points to the shared cache, so a later reload changes it under
// anyone still holding the pointer.
const DatabaseDesc_t *crf_get_database_desc(const char *szCtrlFile, Bool_t bReload)
{
    if (g_bDbDescCached && !bReload)
        return &g_dbDescCache;
    crf_startup_and_mount(szCtrlFile);
    AGTryFrame(
        [&] {
            // Read into a local first, so a failed reload leaves the earlier cached descriptor
            // intact.
            DatabaseDesc_t db;
            if (!CRFGetDatabaseDesc(&db))
                AG_RAISE(ERR_FZR_CRF_FAILURE, fl_engine_text().c_str());
            g_dbDescCache = db;
            g_bDbDescCached = true;
        },
        nullptr, [] { crf_dismount_and_shutdown(); });
    return &g_dbDescCache;
}

// Neither uses nor fills the cache, so another control file can be examined without affecting the
// cached getters. The mount is read-only and the result is the caller's own copy.
DatabaseDesc_t crf_read_database_desc(const char *szCtrlFile)
{
    DatabaseDesc_t db;
    crf_startup_and_mount(szCtrlFile, TRUE);
    AGTryFrame(
        [&] {
            if (!CRFGetDatabaseDesc(&db))
                AG_RAISE(ERR_FZR_CRF_FAILURE, fl_engine_text().c_str());
        },
        nullptr, [] { crf_dismount_and_shutdown(); });
    return db;
}

// Mounts and reads the file on each call, unlike the descriptor getters that go through the cache.
Uint64_t crf_get_database_scn(const char *szCtrlFile)
{
    Scn_t scn;
    scn.QuadPart = 0;
    crf_startup_and_mount(szCtrlFile);
    AGTryFrame(
        [&] {
            if (!CRFGetDatabaseOfflineSysScn(&scn))
                AG_RAISE(ERR_FZR_CRF_FAILURE, fl_engine_text().c_str());
        },
        nullptr, [] { crf_dismount_and_shutdown(); });
    return scn.QuadPart;
}

// Answers from the cache once it is filled, so the LSN is that of the last cached read and not
// necessarily the file's present one.
Lsn_t get_backup_lsn(const char *szCtrlFile)
{
    return crf_get_database_desc(szCtrlFile, FALSE)->lsnRestartLSN;
}

Uint64_t get_backup_scn(const char *szCtrlFile)
{
    return crf_get_database_scn(szCtrlFile);
}

Uint64_t get_database_verify_code(const char *szCtrlFile)
{
    return crf_get_database_desc(szCtrlFile, FALSE)->lwVerifyCode;
}

// Null means that archiving is off, not that the read failed; failures raise. Otherwise the caller
// frees the returned text.
char *get_alpath(const char *szCtrlFile, Bool_t bReload)
{
    const DatabaseDesc_t *pDb = crf_get_database_desc(szCtrlFile, bReload);
    if (pDb->byNeedArchiving == 0)
        return nullptr;
    char szPath[CRF_PATH_SIZE];
    memcpy(szPath, pDb->szArchivePath, sizeof szPath);
    // Guarantees termination: a path filling the whole array loses its last character.
    szPath[CRF_PATH_SIZE - 1] = '\0';
    return fl_strdup(szPath);
}

char *get_bk_crf_path(const char *szHome, const char *szDatabaseName)
{
    if (szDatabaseName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    char *szResult = nullptr;
    fl_with_pathcfg(szHome, [&] {
        char *szCtl = nullptr, *szCfg = nullptr;
        if (!CFGGetPath(szDatabaseName, &szCtl, &szCfg) || szCtl == nullptr || szCtl[0] == '\0')
            AG_RAISE(ERR_CFG_FAILURE, "获取数据库的控制文件路径失败", szDatabaseName);
        // Copied here because the records are released as soon as the look-up ends.
        szResult = fl_strdup(szCtl);
    });
    return szResult;
}

// Returns null when the look-up succeeds but the encoding is absent or empty; only a failed
// look-up raises.
char *get_bk_crf_enc(const char *szHome, const char *szDatabaseName)
{
    if (szDatabaseName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    char *szResult = nullptr;
    fl_with_pathcfg(szHome, [&] {
        char *szEnc = nullptr;
        if (!CFGGetEnc(szDatabaseName, &szEnc))
            AG_RAISE(ERR_CFG_FAILURE, "获取数据库的数据库编码失败", szDatabaseName);
        if (szEnc != nullptr && szEnc[0] != '\0')
            szResult = fl_strdup(szEnc);
    });
    return szResult;
}

// Unlike get_bk_crf_path, an unreadable configuration or an unlisted database is no error here.
// With home "/db" and database "TEST" the fallback is "/db/admin/TEST.ctrl".
char *get_rs_crf_path(const char *szHome, const char *szDatabaseName)
{
    if (szHome == nullptr || szDatabaseName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    std::string strPath;
    const std::string strConf = fl_join(szHome, FL_SYSTEM_CONF);
    if (CFGInitialize(strConf.c_str())) {
        char *szCtl = nullptr, *szCfg = nullptr;
        if (CFGGetPath(szDatabaseName, &szCtl, &szCfg) && szCtl != nullptr && szCtl[0] != '\0')
            strPath = szCtl;
    }
    CFGFinalize();
    if (strPath.empty()) {
        strPath = fl_join(szHome, "admin/") + szDatabaseName + ".ctrl";
        // Only the built default is cut to the limit; a configured path is returned at full
        // length.
        if (strPath.size() > FL_RS_CRF_PATH_MAX)
            strPath.resize(FL_RS_CRF_PATH_MAX);
    }
    return fl_strdup(strPath.c_str());
}
