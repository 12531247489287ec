// Path configuration file "admin/system.conf": the databases of an
// installation, the first being the default one.
//
// File layout, one record per four lines, each ended by a line feed:
//   line 1  "[" database name "]"
//   line 2  "DATABASE_ENC=" and the encoding's canonical name
//   line 3  the control-file path
//   line 4  the configuration-file path
// Reading takes the name between the first "[" and the first "]" after
// it, skips lines without "[" where a record should begin, and reads lines
// lines of at most CFG_LINE_SIZE - 1 bytes (CFG_ENC_LINE_SIZE - 1 for line
// 2) with their line feed: a longer line, or one with a zero byte, fails the
// load, since a path read in part would name another file.  The file is read
// whole, without blocking, as a regular file of at most CFG_FILE_MAX bytes;
// a missing file is an empty list and is not created.  So that every file
// written reads back the same, a text containing a line feed, a name
// containing "]", and a text whose line would not fit are refused.
//
// The records are kept in one process-wide list in file order; every change
// rewrites the whole file through a temporary file in the same folder that
// is renamed over it, so a reader never sees a half-written file; a file
// that already holds the new text is not written again.  The list
// and the remembered path are unlocked: the command uses them from its main
// thread only.
#pragma once

#include "os/types.h"

#define CFG_LINE_SIZE 512     /* lines 1, 3 and 4, terminator included */
#define CFG_ENC_LINE_SIZE 128 /* line 2, terminator included */
#define CFG_FILE_MAX (4 * 1024 * 1024)
#define CFG_ENC_PREFIX "DATABASE_ENC="
#define CFG_ENC_PREFIX_LEN 13

// One record: the record and its four texts are one global-heap block.
typedef struct tagPathInfo_t {
    char *db_name;
    char *db_encoding; /* the whole encoding line */
    char *ctl_fname;
    char *cfg_fname;
    struct tagPathInfo_t *next;
} PathInfo_t, *PathInfoP_t;

// First record of the list (NULL when empty).
extern PathInfoP_t PathList;
// The file's path, kept from one CFGInitialize to the next.
extern char *MetaCfgFileName;

Bool_t CFGInitialize(const char *szPath);
// After a failed CFGInitialize: why (English text), else empty.
const char *CFGLoadFailure(void);
void CFGFinalize(void);
// The look-ups return pointers into the records, valid until the list
// next changes.
Bool_t CFGGetPath(const char *szName, char **pszCtlPath, char **pszCfgPath);
Bool_t CFGGetEnc(const char *szName, char **pszEncLine);
Bool_t CFGGetDBEnc(const char *szName, int *pnEncoding);
// The names as an array from the calling thread's private heap (the caller
// frees it with OSFreeHeap), NULL for an empty list.
Bool_t CFGGetDbNames(char ***paszNames, Count_t *pdwCount);
Bool_t CFGInsertPath(const char *szName, const char *szEncLine, const char *szCtlPath, const char *szCfgPath);
Bool_t CFGInsertDBPath(const char *szName, int nEncoding, const char *szCtlPath, const char *szCfgPath);
Bool_t CFGDropPath(const char *szName);
Bool_t CFGSetDefaultDBName(const char *szName);
Bool_t update_list_to_file(const char *szPath, PathInfoP_t pList);
void free_path_list(PathInfoP_t pList);
