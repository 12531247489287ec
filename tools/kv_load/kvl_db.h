// The engine as kv_load and kv_dump run it: a database opened with
// instance recovery, its undo tablespace laid out on first use, and the
// tables the tool made, kept by name.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "access/hot.h"
#include "src/utils/mmgr/mcxt.h"
#include "src/utils/util/pathcfg.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/storage/sm.h"
#include "src/storage/txn/txn.h"
#include "src/storage/undoseg/useg.h"

namespace kvl {

// Opens the database of the control file: recovery when the undo layer
// is there; a database that has never had its undo tablespace laid out is
// opened without it, gets it, and is opened again. FALSE with the reason.
inline void Close();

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

inline bool Open(const std::string &strCtrl, std::string *pstrError)
{
    // A small pool: the tools' tables are small and start-up stays quick.
    DB_CFG_BUF_DATA_BUFFER_PAGES = 1024;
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
    if (USGetUndoDescByName("SYSTEM_MANAGED_0", &desc, &dwUsn, &bFound) && bFound)
        return true;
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
    return Open(strCtrl, pstrError);
}

inline void Close()
{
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

// The tables the tool made. Until the catalog keeps them, they are listed
// in "kv_tables" beside the control file, one line each: name, segment id
// (decimal), flags, tablespace and out-of-line segment id; the file is replaced whole (written, synced,
// renamed, the folder synced), so a crash leaves the old list or the new one.
struct Table {
    SegId_t segId = SEG_ID_NONE;
    unsigned uFlags = 0;
    unsigned uTs = 0;
    SegId_t toastId = SEG_ID_NONE; // the out-of-line value segment
};
constexpr unsigned kIndexFlag = 1, kLobFlag = 2;

inline std::string RegistryPath(const std::string &strCtrl)
{
    const size_t n = strCtrl.rfind('/');
    return (n == std::string::npos ? std::string(".") : strCtrl.substr(0, n)) + "/kv_tables";
}

inline bool ReadTables(const std::string &strCtrl, std::map<std::string, Table> *pm, std::string *pstrError)
{
    pm->clear();
    std::ifstream in(RegistryPath(strCtrl));
    if (!in)
        return true; // no table made yet
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream ss(strLine);
        std::string strName;
        Table t;
        if (!(ss >> strName >> t.segId >> t.uFlags >> t.uTs >> t.toastId)) {
            *pstrError = "damaged table list line: " + strLine;
            return false;
        }
        (*pm)[strName] = t;
    }
    return true;
}

inline bool WriteTables(const std::string &strCtrl, const std::map<std::string, Table> &m,
                        std::string *pstrError)
{
    const std::string strPath = RegistryPath(strCtrl), strTmp = strPath + ".tmp";
    FILE *f = fopen(strTmp.c_str(), "w");
    bool b = f != nullptr;
    for (const auto &[strName, t] : m)
        b = b && fprintf(f, "%s %llu %u %u %llu\n", strName.c_str(), (unsigned long long)t.segId, t.uFlags,
                         t.uTs, (unsigned long long)t.toastId) > 0;
    b = b && fflush(f) == 0 && fsync(fileno(f)) == 0;
    if (f != nullptr)
        b = fclose(f) == 0 && b;
    b = b && rename(strTmp.c_str(), strPath.c_str()) == 0;
    const std::string strDir = strPath.substr(0, strPath.rfind('/'));
    FILE *d = b ? fopen(strDir.c_str(), "r") : nullptr;
    if (d != nullptr) {
        (void)fsync(fileno(d));
        fclose(d);
    }
    if (!b)
        *pstrError = "cannot write " + strPath;
    return b;
}

// The columns of a tool's table: id (64-bit integer) and val (text).
constexpr Id32_t kTypeId = 20, kTypeVal = 25;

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

struct TableShape {
    // The layout record with its two descriptors (the record keeps them
    // inline, after its count).
    alignas(TableInfo_t) Uint8_t abyTb[offsetof(TableInfo_t, aAttrDesc) + 2 * sizeof(AttrDesc_t)];
    TableInfoP_t ptb;
    SegmentInfo_t seg;
    TableShape() = default;
    TableShape(const TableShape &) = delete;
    TableShape &operator=(const TableShape &) = delete;
};

// The shape of a table in the user tablespace tsId (its segment ids when
// made): texts above 8000 bytes go to its out-of-line value segment.
inline void MakeShape(TableShape *p, SegId_t segId, Id16_t wTsId, SegId_t toastId = SEG_ID_NONE)
{
    memset((void *)p->abyTb, 0, sizeof p->abyTb);
    memset((void *)&p->seg, 0, sizeof p->seg);
    p->ptb = (TableInfoP_t)p->abyTb;
    p->ptb->wAttrNum = 2;
    p->ptb->aAttrDesc[0].dwAttrType = kTypeId;
    p->ptb->aAttrDesc[1].dwAttrType = kTypeVal;
    p->seg.wSegNum = 1;
    p->seg.aSegInfo[0] = HeapSeg(2, segId, wTsId);
    p->seg.aSegInfo[0].bNeedTOAST = TRUE;
    p->seg.aSegInfo[0].TOASTSID = toastId;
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
