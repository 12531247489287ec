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
            db = *crf_get_database_desc(szCtrlFile, FALSE);
        },
        nullptr,
        [&] {
            free(szCtrlFile);
            OSDestroy();
        });
    return db;
}

} // namespace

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
