// Resource string table on an id hash, all on the process-wide heap.
#include "src/utils/support/resstring.h"

#include <atomic>
#include <cstring>

#include "src/os/os_heap.h"
#include "src/utils/hash/idhash.h"

namespace {

// Maps numeric ids to copies of strings and keeps one table as current for the whole process. A
// table owns an id hash and an optional charset name. Strings are duplicated by UTILStrDup on the
// way in, while lookups return the stored pointer itself. The current table is an atomic pointer,
// which covers only the pointer and not the table's contents.
constexpr Size_t RES_INITIAL_CAPACITY = 200;
constexpr float RES_LOAD_FACTOR = 1.0f;

// The process-wide current table; any thread may read or replace it.
std::atomic<ResTable_t> m_resCurResTable{NULL};

inline ResTableData_t *res_table(ResTable_t h)
{
    return (ResTableData_t *)h;
}

} // namespace

String_t UTILStrDup(const char *s)
{
    if (s == NULL)
        return NULL;
    // Counts the terminator, so an empty string still gets a block of one byte.
    Size_t dwLen = strlen(s) + 1;
    String_t copy = (String_t)OSAllocHeap(OS_g_hGlobalHeap, dwLen);
    if (copy != NULL)
        memcpy(copy, s, dwLen);
    return copy;
}

ResTable_t UTILResNewTable(const char *cCharset)
{
    ResTableData_t *table = (ResTableData_t *)OSCallocHeap(OS_g_hGlobalHeap, sizeof(ResTableData_t));
    if (table == NULL)
        return NULL;
    // The charset is optional, but one that was given and cannot be copied fails the whole
    // creation.
    if (cCharset != NULL) {
        table->cCharset = UTILStrDup(cCharset);
        if (table->cCharset == NULL) {
            OSFreeHeap(table);
            return NULL;
        }
    }
    table->ihashTable = UTILIdHashNew(RES_INITIAL_CAPACITY, RES_LOAD_FACTOR);
    if (table->ihashTable == NULL) {
        // Undoes the earlier steps, so a failed creation leaves nothing allocated.
        if (table->cCharset != NULL)
            OSFreeHeap(table->cCharset);
        OSFreeHeap(table);
        return NULL;
    }
    return table;
}

void UTILResFreeTable(ResTable_t hTable)
{
    ResTableData_t *table = res_table(hTable);
    if (table == NULL)
        return;
    UTILIdHashFree(table->ihashTable, NULL);
    if (table->cCharset != NULL)
        OSFreeHeap(table->cCharset);
    OSFreeHeap(table);
}

String_t UTILResPutString(ResTable_t hTable, Id_t nKey, const char *sValue)
{
    ResTableData_t *table = res_table(hTable);
    if (table == NULL || sValue == NULL)
        return NULL;
    // A value that cannot be copied is stored as no string.
    String_t copy = UTILStrDup(sValue);
    // Taken before the put: a key that is absent both before and after it shows that the insertion
    // failed.
    Bool_t bExisted = UTILIdHashContains(table->ihashTable, nKey);
    String_t previous = (String_t)UTILIdHashPutItem(table->ihashTable, nKey, copy);
    if (!bExisted && !UTILIdHashContains(table->ihashTable, nKey)) {
        // The insertion failed: the table is unchanged.
        if (copy != NULL)
            OSFreeHeap(copy);
        return NULL;
    }
    // The replaced string has left the table, so the caller receives the last pointer to it. NULL
    // also results from a new key or a failure.
    return previous;
}

const char *UTILResGetString(ResTable_t hTable, Id_t nKey)
{
    ResTableData_t *table = res_table(hTable);
    if (table == NULL)
        return NULL;
    return (const char *)UTILIdHashGetItem(table->ihashTable, nKey);
}

ResTable_t UTILResGetCurTable(void)
{
    return m_resCurResTable.load();
}

void UTILResSetCurTable(ResTable_t hTable)
{
    // The table replaced here is not freed; a caller that still needs it must fetch it first.
    m_resCurResTable.store(hTable);
}
