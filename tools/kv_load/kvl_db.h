// The engine as kv_load and kv_dump run it: a database opened with
// instance recovery, its undo tablespace laid out on first use, and the
// tables the tool made, kept by name.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "access/heap.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/storage/sm.h"
#include "src/storage/txn/txn.h"
#include "src/storage/undoseg/useg.h"

namespace kvl {

// Opens the database of the control file: recovery when the undo layer
// is there; a database that has never had its undo tablespace laid out is
// opened without it, gets it, and is opened again. FALSE with the reason.
inline void Close();

inline bool Open(const std::string &strCtrl, std::string *pstrError)
{
    if (!SMStartupInstance() || !SMMountDatabase(strCtrl.c_str())) {
        *pstrError = std::string("mount: ") + ELOGGetLastErrorMsg();
        return false;
    }
    if (!SMOpenDatabase(TRUE, FALSE)) {
        *pstrError = std::string("open: ") + ELOGGetLastErrorMsg();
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

} // namespace kvl
