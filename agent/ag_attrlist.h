// Name/value attribute lists and their NAME=VALUE text form.
//
// A list is a pointer to its head node (null: empty).  New nodes enter at the
// head, so a list read from text holds its lines in reverse order and a
// lookup (from the head, names compared without case) finds the line read
// last.  A node named "#" is a comment whose value is the comment's text.
//
// Text form: one "name<sep>value<end>" line per node; every caller passes '='
// and '\n'.  A written line is at most AG_ATTR_MAX_LINE characters: a longer
// one is refused (the write fails) rather than cut.  Files are written to a
// temporary file in the same folder, synced and renamed over the target, so
// a failed write never leaves a half-written file behind.
#pragma once

#include "os/types.h"

#define AG_ATTR_MAX_LINE 1022
// Largest file the reader takes (1 MiB); a larger one is refused whole.
#define AG_ATTR_FILE_MAX 1048576

typedef struct tagAttrNode {
    char *szName;              // owned
    char *szValue;             // owned
    struct tagAttrNode *pPrev; // neighbour toward the head
    struct tagAttrNode *pNext; // neighbour toward the tail
} AttrNode, AttrNode_t, *AttrNodeP_t;

// Reads a file into a new list.  A missing file (ENOENT) or an empty one
// gives an empty list and TRUE; a file that exists but cannot be read gives
// FALSE (errno set): one that cannot be opened, a pipe, a device or a folder
// in its place, or one larger than AG_ATTR_FILE_MAX.  Reading creates
// nothing.  A last line without a line end is read as a line.
Bool_t cfgImpFromFile(AttrNode **ppList, const char *szPath, char chSep, char chEnd);
// The same; *pnReason (when given) receives 0 or why the read failed: an
// errno value or a reason of os/own_file.h (KvOwnFileReason gives its text).
Bool_t cfgImpFromFileEx(AttrNode **ppList, const char *szPath, char chSep, char chEnd, int *pnReason);
// Parses dwLen bytes of pBuf in place (separators and line ends become zero
// bytes); pBuf[dwLen] must be a zero byte.  Lines without a separator,
// comment lines and a last line without line end are not loaded.
Bool_t cfgImpFromDump(AttrNode **ppList, char *pBuf, Int32_t dwLen, char chSep, char chEnd);
// Writes the list to a file (mode 0600, missing folders made), with an empty
// line before each comment that follows a setting.
Bool_t cfgExpToFile(const AttrNode *pList, const char *szPath, char chSep, char chEnd);
// Writes the lines (without empty lines) into pBuf as one terminated text;
// FALSE when they do not fit in dwSize bytes (the lines that fitted stay).
Bool_t cfgExpToDump(const AttrNode *pList, char *pBuf, Int32_t dwSize, char chSep, char chEnd);
void cfgExpToStdout(const AttrNode *pList, char chSep, char chEnd);

// The value of the first node named szName (any case), owned by the list.
const char *cfgGetAttrVal(const AttrNode *pList, const char *szName);
// Replaces the value of the first node named szName; FALSE when there is none.
Bool_t cfgSetAttrVal(AttrNode *pList, const char *szName, const char *szValue);
// Without bForce, updates an existing node; otherwise (or when there is none)
// adds a node at the head.
Bool_t cfgInsAttr(AttrNode **ppList, const char *szName, const char *szValue, Int32_t bForce);
// Removes the first node whose name equals szName exactly (case counting)
// and, when szValue is given, whose value equals it.  TRUE also when none.
Bool_t cfgDelAttr(AttrNode **ppList, const char *szName, const char *szValue);
void cfgFreeList(AttrNode *pList);
AttrNode *find_attrnode_byname(const AttrNode *pList, const char *szName);

// Writes szLen bytes to szPath through a synced temporary file renamed over
// it (mode 0600, missing folders made).
Bool_t ag_write_file_atomic(const char *szPath, const char *pData, Size_t dwLen);
