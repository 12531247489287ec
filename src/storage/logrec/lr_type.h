// The one table of log record types.
//
// Every value of LogType_t from 0 to LR_LAST has one row: its enumerator
// name, the name the record printer shows (lr_get_type_string), the name the
// log trace shows, what the writer, the redo dispatch and the printer do
// with it, and its redo and undo field lists (lr_schema.h).  The printer and
// the trace names differ from the enumerator on purpose for a few values;
// each is a column of its own.
#pragma once

#include "os/types.h"
#include "src/storage/logrec/lr_schema.h"
#include "storage/log_type.h"

// Row flags.
#define LR_TF_WRITE 0x0001       // the redo writer has a content rule for it
#define LR_TF_REDO 0x0002        // the page redo dispatcher has a case for it
#define LR_TF_FORMATS 0x0004     // formats its page: applies over a sequence gap
#define LR_TF_SEQ_FIRST 0x0008   // redo sets the page sequence to the record's before applying
#define LR_TF_STRUC_APPLY 0x0010 // free type applied by the database-level redo
#define LR_TF_STRUC_TRUE 0x0020  // free type the database-level redo answers TRUE without effect
#define LR_TF_UNDO 0x0040        // an undo record is written for changes of this type
#define LR_TF_UNDO_NOOP 0x0080   // undo accepts it and answers TRUE without a page (4, 11, 188)
#define LR_TF_PRINT_BARE 0x0100  // the printer shows the page sequence alone
#define LR_TF_MARKER 0x0200      // a range marker, never written

typedef struct tagLRTypeInfo {
    Uint32_t dwType;
    const char *szName;      // enumerator name; NULL for a value without one
    const char *szPrintName; // record printer's name
    const char *szTraceName; // log trace's name
    Uint32_t dwFlags;        // LR_TF_*
    Uint8_t byExtSeqOff;     // offset of a second sequence that LRReadLogSeq weighs; 0 none
    Count8_t byRedoFields;   // redo fields after the page sequence
    LRFieldP_t aRedo;
    Count8_t byUndoFields; // undo fields after the 7-byte head
    LRFieldP_t aUndo;
} LRTypeInfo_t, *LRTypeInfoP_t;

// The row of a type; NULL above LR_LAST.
const LRTypeInfo_t *LRGetTypeInfo(Uint32_t dwType);

// The printer's name: the enumerator's name, "UNKOWN LR TYPE" for a value
// without one or above LR_LAST, and the printer's own exceptions.
String_t lr_get_type_string(Mode8_t byLogType);
// The same for any 32-bit value.
const char *LRGetPrintName(Uint32_t dwType);
// The log trace's name of a value (0 to LR_LAST); "LR_UNKNOWN" above.
const char *LRGetTraceName(Uint32_t dwType);
