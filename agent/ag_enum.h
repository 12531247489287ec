// Enumeration tables: value/name pairs ended by the entry {-1, nullptr}.
//
// The agent error tables and the protocol vocabulary are such tables.  A
// lookup returns the first matching entry, so a later duplicate value or
// name is never found by that key.
#pragma once

#include "os/types.h"

typedef struct tagEnumPair {
    Int32_t value;    // the enumerated value; -1 with a null name ends the table
    const char *name; // constant text
} EnumPair, EnumPair_t, *EnumPairP_t;

// The value of the first entry whose name equals szText ignoring case, or -1.
// A null table or text gives -1; entries with a null name never match.
Int32_t EnumStrToInt(const EnumPair *pTable, const char *szText);

// The name of the first entry whose value is dwValue, or null.  A null table
// or a negative value gives null (so -1, the terminator's value, never maps).
const char *EnumIntToStr(const EnumPair *pTable, Int32_t dwValue);
