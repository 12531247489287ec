// Resource string table: numeric ids to strings for one character set, on
// an id hash (200 initial capacity, load factor 1.0).  The record, the id
// hash, the character-set name and every string come from the process-wide
// heap.  No lock: users serialise access to one table.  One table can be
// named the process-wide current table.
#pragma once

#include "os/types.h"

typedef Handle_t ResTable_t;

typedef struct tagResTable {
    String_t cCharset;   // owned copy, or NULL
    Handle_t ihashTable; // IdHashtable_t
} ResTableData_t;

ResTable_t UTILResNewTable(const char *cCharset);
void UTILResFreeTable(ResTable_t hTable);
// Stores a copy of sValue; returns the string stored before under the key,
// which the caller now owns and frees (OSFreeHeap), or NULL.
String_t UTILResPutString(ResTable_t hTable, Id_t nKey, const char *sValue);
// The table keeps ownership of the string returned.
const char *UTILResGetString(ResTable_t hTable, Id_t nKey);
ResTable_t UTILResGetCurTable(void);
void UTILResSetCurTable(ResTable_t hTable);
// Copy on the process-wide heap; NULL for NULL or out of memory.
String_t UTILStrDup(const char *s);
