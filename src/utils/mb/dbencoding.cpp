// The calling thread's database and client encodings.  Both are pointers
// into pg_enc2name_tbl held in the thread's variable block; InitThreadVars
// points them at SQL_ASCII.  The "__" forms read the process-wide
// g_CurEncoding instead.
#include "src/utils/mb/pg_wchar.h"

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_elog.h"
#include "src/utils/mb/mb_errcodes.h"

int GetDatabaseEncoding(void)
{
    return UTVars()->pDatabaseEncoding->encoding;
}

const char *GetDatabaseEncodingName(void)
{
    return UTVars()->pDatabaseEncoding->name;
}

// Numbers of 31 and up are recorded as an error but still stored when they
// name an encoding; a number outside the table changes nothing.
void SetDatabaseEncoding(int encoding)
{
    if (encoding >= PG_UHC)
        ELOGSetLastError_(MB_ERR_DATABASE_ENCODING, encoding);
    if (!PG_VALID_ENCODING(encoding))
        return;
    UTVars()->pDatabaseEncoding = &pg_enc2name_tbl[encoding];
}

void SetDefaultClientEncoding(void)
{
    UTVars()->pClientEncoding = &pg_enc2name_tbl[GetDatabaseEncoding()];
}

int GetDatabaseEncoding__(void)
{
    return g_CurEncoding;
}

int pg_database_encoding_max_length(void)
{
    return pg_encoding_max_length(GetDatabaseEncoding());
}

int pg_database_encoding_max_length__(void)
{
    return pg_encoding_max_length(g_CurEncoding);
}
