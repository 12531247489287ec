// Log printers: the record printer (LRLogPrint, print_undo_insert_content),
// the byte dump (print_buffer) and the log block dump (log_print_block and
// the range printers).  All output goes through the trace writer: a text
// writer and a labelled-value writer that the host registers
// (LOGSetTraceWriters); with none registered the output is dropped.
//
// Value kinds of the labelled-value writer (pValue points at the value):
// 1 u32, 2 u64, 3 byte string {address (8 bytes), length (u16)}, 4 AcXid_t,
// 5 row id, 6 PhyXid_t, 7 text, 8 page id, 9 Scn_t, 10 undo address, 11 u8,
// 13 u16.
#pragma once

#include "os/types.h"
#include "storage/log_type.h"

typedef void (*LOGTraceWriteFN_t)(const char *szText);
typedef void (*LOGTracePrintFN_t)(const char *szLabel, const void *pValue, Int_t lwKind);
void LOGSetTraceWriters(LOGTraceWriteFN_t fnWrite, LOGTracePrintFN_t fnPrint);

// One formatted text through the text writer.
void log_trace_text(const char *szFormat, ...) __attribute__((format(printf, 1, 2)));

Bool_t LRLogPrint(LogType_t byLogType, Size16_t wLogSize, Caddr_t sLogContent, Bool_t bVerbose);
void print_undo_insert_content(Caddr_t sRecordContent, Size_t wRecordSize);
void print_buffer(const Uint8_t *sBuffer, Off_t dwOffset, Size_t dwSize, Size_t dwByteCountPerLine,
                  Bool_t bPrintChar);

// The record printer handed to log_print_block: one whole record.
typedef Bool_t (*TMLogPrintFunc_t)(Lsn_t lsn, const Uint8_t *sRecord, Size32_t dwSize, Bool_t bVerbose,
                                   Bool_t (*lrLogPrintFunc)(LogType_t, Size16_t, Caddr_t, Bool_t));
typedef Bool_t (*LRLogPrintFunc_t)(LogType_t, Size16_t, Caddr_t, Bool_t);

// Joins records across the blocks given to log_print_block one after the
// other.
typedef struct tagLogPrintRecordBuffer {
    Lsn_t lsnRecord; // LSN of the record being joined, 0 none
    Lsn_t lsnNext;   // LSN of the block expected next
    Bool_t bComp;
    Size32_t dwSize; // bytes so far
    Uint8_t *sBuffer;
    Size32_t dwCapacity;
} LogPrintRecordBuffer_t, *LogPrintRecordBufferP_t;

// Prints one 512-byte block (never reading outside it).  FALSE when a piece
// has no type name or runs past the block, or a record fails to expand.
Bool_t log_print_block(Id16_t wFileId, Uint64_t lwBlockId, const Uint8_t *sBuffer,
                       LogPrintRecordBufferP_t plrBuffer, Bool_t bShowPhysical, Bool_t bVerbose,
                       Bool_t bShowRawData, TMLogPrintFunc_t tmLogPrintFunc, LRLogPrintFunc_t lrLogPrintFunc);
const char *log_record_type_str(Uint32_t dwType);
void log_print_title(Bool_t bShowPhysical);
void LOGDumpLogFileHeader(void);
Bool_t LogPrintByBlockId(Id16_t wFileId, Uint64_t lwBlockId, Uint64_t lwCount, Bool_t bShowPhysical,
                         Bool_t bShowLogical, Bool_t bVerbose, Bool_t bShowRawData,
                         TMLogPrintFunc_t tmLogPrintFunc, LRLogPrintFunc_t lrLogPrintFunc);
// Prints the online log from lsnStart to lsnEnd (0: the restart LSN, the end
// LSN) segment by segment, each segment's head first in the physical view.
// FALSE when an LSN in the range lies in no online segment (0x2bf00071) or a
// block fails to read or print.
Bool_t LogPrintByLSN(Lsn_t lsnStart, Lsn_t lsnEnd, Bool_t bShowPhysical, Bool_t bShowLogical, Bool_t bVerbose,
                     Bool_t bShowRawData, TMLogPrintFunc_t tmLogPrintFunc, LRLogPrintFunc_t lrLogPrintFunc);
// Prints every block of the archive file at szPath; FALSE when the file is
// missing, its head does not hold together or a block fails.
Bool_t LogAchivePrint(const char *szPath, Bool_t bShowPhysical, Bool_t bShowLogical, Bool_t bVerbose,
                      Bool_t bShowRawData, TMLogPrintFunc_t tmLogPrintFunc, LRLogPrintFunc_t lrLogPrintFunc);
