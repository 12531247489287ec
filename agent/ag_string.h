// String, number and option-value utilities of the agent library.
//
// Functions that return text return a new heap copy (malloc) that the caller
// frees with free(), or null when the copy cannot be made.  None raises an
// agent error.
#pragma once

#include "os/types.h"

// Characters refused in a database name (it becomes a file name).
#define AG_DBNAME_FORBIDDEN_CHARS "\\/:*?\"<>|"
// Paths of this many bytes or more are refused by the absolute-path check.
#define AG_MAX_PATH_CHECK 260

// Replaces every chOld by chNew in place; nothing for null.
void OSReplaceSlash(char *szText, char chOld, char chNew);
// TRUE when the text is not empty and ends with '/' or '\'.
Bool_t OSEndSlash(const char *szText);
// TRUE when szText ends with szSuffix (an empty suffix matches every text; a
// null suffix or text never matches).
Bool_t OSEndSuffix(const char *szText, const char *szSuffix);

// New text of the value in base 10, 16 (lower case) or 8; null otherwise.
char *OSitoa(Int32_t dwValue, Int32_t dwBase);
char *OSi64toa(Int64_t lwValue, Int32_t dwBase);
// atoi / strtoll in base 10; 0 for null.
Int32_t OSatoi(const char *szText);
Int64_t OSatoi64(const char *szText);
// Reverse the 8 bytes of a 64-bit value (host little-endian <-> big-endian).
Uint64_t htonl64(Uint64_t lwValue);
Uint64_t ntohl64(Uint64_t lwValue);

// A copy enclosed in double quotes (each preceded by a backslash when
// bEscape); an unchanged copy for an empty text, or, with bOnlyWithLower, for
// a text without a lower-case letter.  Null for null.
char *GetQuoteString(const char *szText, Uint32_t bOnlyWithLower, Uint32_t bEscape);
// A copy without enclosing double quotes; an unchanged copy otherwise.
char *GetNoQuoteString(const char *szText);
// A copy with a-z changed to A-Z.
char *GetUpperString(const char *szText);
// A quoted name of at least 3 characters loses its quotes and keeps its case;
// any other name is upper-cased.  Null for null.
char *GetCurrentDbname(const char *szName);

// TRUE (refused) when the text is null or empty or contains a character of
// szForbidden; a null set refuses every text.
Bool_t CheckForbiddenCharacter(const char *szText, const char *szForbidden);
// TRUE when szPath is a valid absolute path: shorter than 260 bytes, begins
// with "/" (or "\/"), no component of 4 or more characters ends with "..";
// trailing separators are dropped when bIgnoreTrailing, else refused.
Bool_t CheckAbsolutePathValidity(const char *szPath, Uint32_t bIgnoreTrailing);

// TRUE when szName may name a database: not null or empty, none of
// AG_DBNAME_FORBIDDEN_CHARS, and neither "." nor "..".  The command applies it
// to -d and to the agent configuration's DATABASE_NAME alike.
Bool_t AGCheckDatabaseName(const char *szName);
