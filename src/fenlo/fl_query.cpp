// The two small queries answered from the control file: archive mode and
// verify code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/ag_error.h"
#include "src/fenlo/fzr_home.h"
#include "src/fenlo/fl_dbfiles.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"

namespace {

// Reads the database descriptor with the platform layer started for the
// time of the read.
DatabaseDesc_t fl_query_database_desc(const char *szDatabaseName)
{
    if (szDatabaseName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    if (!OSInitialize()) {
        const char *sz = ELOGGetLastErrorMsg();
        const std::string strText = sz != nullptr ? sz : "";
        AG_RAISE(ERR_FZR_OS_INIT_FAILURE, strText.c_str());
    }
    DatabaseDesc_t db;
    char *szCtrlFile = nullptr;
    AGTryFrame(
        [&] {
            szCtrlFile = get_bk_crf_path(fzr_get_fzr_home(), szDatabaseName);
            // A query changes nothing: the control file is opened read-only.
            db = crf_read_database_desc(szCtrlFile);
            // A damaged block 0 that still passes its check word answers
            // nothing: its fields are checked before any answer.
            const char *szField = nullptr;
            if (!crf_database_desc_valid(&db, &szField))
                AG_RAISE(ERR_FZR_CRF_FAILURE,
                         (std::string(szCtrlFile) + ": block 0 field " + szField + " out of range").c_str());
        },
        nullptr,
        [&] {
            free(szCtrlFile);
            OSDestroy();
        });
    return db;
}

} // namespace

Bool_t crf_database_desc_valid(const DatabaseDesc_t *pDb, const char **pszField)
{
    const char *szField = nullptr;
    if (pDb == nullptr)
        szField = "(none)";
    else if (memchr(pDb->szName, '\0', sizeof pDb->szName) == nullptr || pDb->szName[0] == '\0')
        szField = "szName";
    else if (memchr(pDb->szArchivePath, '\0', sizeof pDb->szArchivePath) == nullptr)
        szField = "szArchivePath";
    else if (pDb->byIsActive > 1)
        szField = "byIsActive";
    else if (pDb->tmCreationTime < 0)
        szField = "tmCreationTime";
    else if (pDb->lwCurrentLVN < 1 || pDb->lwParentLVN >= pDb->lwCurrentLVN)
        szField = "lwCurrentLVN";
    if (pszField != nullptr)
        *pszField = szField;
    return szField == nullptr ? TRUE : FALSE;
}

Uint8_t is_db_arch(const char *szDatabaseName)
{
    return fl_query_database_desc(szDatabaseName).byNeedArchiving;
}

char *fzr_get_database_verify_code(const char *szDatabaseName)
{
    const DatabaseDesc_t db = fl_query_database_desc(szDatabaseName);
    char szText[32];
    snprintf(szText, sizeof szText, "%lld", (long long)(Int64_t)db.lwVerifyCode);
    char *p = strdup(szText);
    if (p == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    return p;
}
