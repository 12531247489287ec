// The two control-file queries; see ctrl_query_db.h.
#include "src/control/ctrl_query_db.h"

#include <cstdlib>
#include <string>

#include "agent/ag_error.h"
#include "src/fenlo/fl_dbfiles.h"

// Answers two questions about a database's control file by raising an agent code, so a good answer
// leaves the function the same way a failure does and only the code tells them apart.
void ctrl_query_db_arch(QuePara_t *pQuePara)
{
    if (pQuePara == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    if (is_db_arch(pQuePara->szDatabaseName))
        AG_RAISE(ERR_BR_DB_ARCH);
    AG_RAISE(ERR_BR_DB_NOARCH);
}

void ctrl_query_db_verify_code(QuePara_t *pQuePara)
{
    if (pQuePara == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    char *szCode = fzr_get_database_verify_code(pQuePara->szDatabaseName);
    if (szCode == nullptr)
        AG_RAISE(ERR_FZR_GET_VERIFY_CODE_FAILED);
    // The text is copied first because the raise below leaves the function, and a free placed
    // after it would not run.
    const std::string strCode = szCode;
    free(szCode);
    AG_RAISE(ERR_FZR_GET_VERIFY_CODE_SUCCESS, strCode.c_str());
}
