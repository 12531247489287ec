// The engine as kv_load and kv_dump run it: a database opened with
// instance recovery and the undo step of the transactions it left
// unfinished, its undo tablespace laid out on first use, and the catalog
// cache started over the database's system tables.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <cstdio>
#include <map>
#include <string>

#include "access/hot.h"
#include "src/access/systable/cache/cat_heapsource.h"
#include "src/access/systable/cache/catcache.h"
#include "src/utils/mmgr/mcxt.h"
#include "src/utils/util/pathcfg.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/kuvat/kv_hooks.h"
#include "src/os/os_rlock.h"
#include "src/storage/sm.h"
#include "src/storage/txn/txn.h"
#include "src/storage/undoseg/useg.h"

namespace kvl {

// "what: code text" of the thread's last engine error.
inline std::string EngineFailure(const std::string &strWhat)
{
    char sz[16];
    snprintf(sz, sizeof sz, "%08x ", (unsigned)ELOGGetLastError());
    const char *szMsg = ELOGGetLastErrorMsg();
    return strWhat + ": " + sz + (szMsg != nullptr ? szMsg : "");
}

inline void Close();

// Starts the platform layer as kuvat starts it: the command's start-up hooks
// go in first (KVInstallHooks), so that every thread the engine starts (undo
// workers, redo workers, direct-path flushers) attaches to the storage
// manager with its lock pool, flush list and undo-segment list, as the main
// thread does. FALSE when the platform cannot start.
inline bool Start()
{
    KVInstallHooks();
    return OSInitialize() != FALSE;
}

// Close, then the platform layer ends.
inline void Stop()
{
    Close();
    OSDestroy();
}

// "--key value" pairs of a tool's command line: false for an odd count or
// a key not in the map (whose values it fills).
inline bool ParseArgs(int argc, char **argv, const std::map<std::string, std::string *> &keys)
{
    if (argc % 2 == 0)
        return false;
    for (int i = 1; i + 1 < argc; i += 2) {
        auto it = keys.find(argv[i]);
        if (it == keys.end())
            return false;
        *it->second = argv[i + 1];
    }
    return true;
}

// Opens the database of the control file: recovery when the undo layer
// is there, then the undo of what the recovery left unfinished (which
// starts the catalog cache: index undo finds its descriptions there); a
// database that has never had its undo tablespace laid out is opened
// without it, gets it, and is opened again. FALSE with the reason.
inline bool Open(const std::string &strCtrl, std::string *pstrError, Count_t dwPoolPages = 1024)
{
    // A small pool by default: the tools' tables are small and start-up
    // stays quick.
    DB_CFG_BUF_DATA_BUFFER_PAGES = dwPoolPages;
    // Large objects (out-of-line texts) take their descriptors from the
    // thread's memory context.
    UtilsThreadVarP_t v = UTVars();
    if (v != nullptr && v->pCurrentMemoryContext == nullptr && !MemoryContextInit()) {
        *pstrError = "no memory context";
        return false;
    }
    if (!SMStartupInstance() || !SMMountDatabase(strCtrl.c_str())) {
        *pstrError = std::string("mount: ") + ELOGGetLastErrorMsg();
        return false;
    }
    if (!SMOpenDatabase(TRUE, FALSE)) {
        char sz[32];
        snprintf(sz, sizeof sz, "%08x ", (unsigned)ELOGGetLastError());
        *pstrError = std::string("open: ") + sz + ELOGGetLastErrorMsg();
        return false;
    }
    (void)USAttach();
    USegDesc_t desc;
    Id32_t dwUsn = 0;
    Bool_t bFound = FALSE;
    if (USGetUndoDescByName("SYSTEM_MANAGED_0", &desc, &dwUsn, &bFound) && bFound) {
        if (!SMRecoveryDatabaseUndo()) {
            *pstrError = EngineFailure("undo of unfinished transactions");
            return false;
        }
        if (!CATCacheStartForRecovery()) {
            *pstrError = EngineFailure("catalog cache");
            return false;
        }
        return true;
    }
    TranDesc_t td;
    td.txnPareId.dwQuadPart = INVALID_ACXID;
    const AcXid_t a = TMStartTransaction(&td);
    if (a.dwQuadPart == INVALID_ACXID || !USTableSpaceInit(a) || !TMCommitTransactionFunc(a)) {
        char sz[32];
        snprintf(sz, sizeof sz, "%08x ", (unsigned)ELOGGetLastError());
        *pstrError = std::string("undo tablespace: ") + sz + ELOGGetLastErrorMsg() + " xid " +
                     std::to_string(a.dwQuadPart);
        return false;
    }
    Close();
    return Open(strCtrl, pstrError, dwPoolPages);
}

inline void Close()
{
    // The cache's references of this thread go before the engine does.
    if (CatCacheResGet() != nullptr)
        CatCacheResRelease(INVALID_ACXID);
    if (SMGetDatabaseState() == SM_STATE_OPEN)
        SMCloseDatabase(0, FALSE);
    if (SMGetDatabaseState() == SM_STATE_MOUNTED)
        SMDismountDatabase();
    if (SMGetDatabaseState() == SM_STATE_STARTED)
        SMShutdownInstance();
}

// The control file of database strName of the product home.
inline bool FindCtrl(const std::string &strHome, const std::string &strName, std::string *pstrCtrl,
                     std::string *pstrError)
{
    const std::string strCfg = strHome + "/admin/system.conf";
    char *szCtl = nullptr, *szCfg = nullptr;
    const bool b = CFGInitialize(strCfg.c_str()) && CFGGetPath(strName.c_str(), &szCtl, &szCfg);
    if (b)
        *pstrCtrl = szCtl;
    else
        *pstrError = "database " + strName + " not found in " + strCfg;
    CFGFinalize();
    return b;
}

// A logged heap segment of wAttrNum attributes in tablespace wTsId: one
// extent at first, one more at a time, 10 percent free, two slots a page.
inline SegInfo_t HeapSeg(Count16_t wAttrNum, SegId_t segId, Id16_t wTsId)
{
    SegInfo_t s;
    memset((void *)&s, 0, sizeof s);
    s.segId = segId;
    s.subsId = SEG_ID_NONE;
    s.wAttrNum = wAttrNum;
    s.lwInitSize = 65536;
    s.lwNextSize = 65536;
    s.wTableSpaceId = wTsId;
    s.byNeedLogging = 1;
    s.byPctFree = 10;
    s.byPctUsed = 40;
    s.byItsNum = 2;
    s.TOASTSID = SEG_ID_NONE;
    return s;
}

// The tablespace tables go to: the first common tablespace besides the
// system one, else the system one.
inline Id16_t UserTablespace()
{
    Id16_t wTs = 0;
    bool bFound = false;
    Handle_t h = SMFindDataFileBegin();
    DataFileDesc_t df;
    while (h != nullptr && SMFindDataFileNext(h, &df)) {
        if (df.byType == 0 && df.wTableSpaceId != 0 && (!bFound || df.wTableSpaceId < wTs)) {
            wTs = df.wTableSpaceId;
            bFound = true;
        }
    }
    if (h != nullptr)
        SMFindDataFileClose(h);
    return wTs;
}

inline AcXid_t Begin()
{
    TranDesc_t td;
    td.txnPareId.dwQuadPart = INVALID_ACXID;
    return TMStartTransaction(&td);
}

inline bool Rollback(AcXid_t a)
{
    RowIdPart_t none;
    none.QuadPart = 0;
    return TMRollbackTransactionFunc(a, none, TRUE, FALSE) != FALSE;
}

} // namespace kvl
