// The log-record codec: redo change-vector contents and undo records.
//
// Writers pack a change into bytes exactly as the type table says
// (lr_type.h, lr_type_table.cpp) and hand them to the transaction manager;
// readers decode such bytes back, never reading past the record they are
// given.  Until the transaction manager and the buffer pool exist, the
// services the writers need come through LRHooks_t, which the owners (or the
// tests) register at start-up.
//
// Failures answer FALSE (0 for an undo address) with one engine code as the
// thread's last error; the codes are below.  A type without a content rule
// answers FALSE and records nothing.
#pragma once

#include <type_traits>

#include "os/types.h"
#include "src/storage/logrec/lr_schema.h"
#include "src/storage/logrec/lr_type.h"
#include "storage/its_slot.h"
#include "storage/log_type.h"
#include "storage/page.h"
#include "storage/xid.h"

// Engine codes of the module (module TRELM).
constexpr Uint32_t LRERR_TOO_LONG = 0x2BF001A0;   // (type, limit): the record would not fit
constexpr Uint32_t LRERR_BAD_ARGS = 0x2BF001A1;   // (type, given, expected): argument count or value
constexpr Uint32_t LRERR_MALFORMED = 0x2BF001A2;  // (type, size): the bytes do not decode as the type
constexpr Uint32_t LRERR_NO_SERVICE = 0x2BF001A3; // (type): a service the writer needs is not registered
constexpr Uint32_t LRERR_CHAIN_LOOP = 0x2BF001A4; // (file, page, record): an undo chain comes back to itself
constexpr Uint32_t LRERR_CHAIN_OUTSIDE =
    0x2BF001A5;                                  // (file, page, record): an undo address outside its segment
constexpr Uint32_t LRERR_UNDO_PAGE = 0x2BF001A6; // (file, page): an undo block that cannot be read as one

// Largest undo record.
#define LR_UNDO_MAX_RECORD PAGE_SIZE_DATA
#define LR_UNDO_HEAD_SIZE 7
#define LR_NTA_RECORD_SIZE 9

// Services of the transaction manager, the buffer pool and the tablespaces.
typedef struct tagLRHooks {
    // Appends one change vector to the transaction's private redo buffer and
    // makes the transaction the page's owner; non-zero on success.
    Count_t (*pfnWriteRedo)(AcXid_t aXid, PageIdPart_t pipPage, PageP_t ppPage, LogType_t byLogType,
                            const Uint8_t *sContent, Size16_t wLogSize);
    // Appends one undo record to the transaction's undo; its address, 0 on
    // failure.
    RowIdPart_t (*pfnWriteUndo)(AcXid_t aXid, Size_t dwSize, const Uint8_t *sRecord);
    // The file and page number of a latched page.
    PageIdPart_t (*pfnPageId)(PageP_t ppPage);
    // Marks a page of a temporary tablespace dirty without redo; non-zero on
    // success.
    Count_t (*pfnMarkDirtyNoLog)(PageP_t ppPage);
    // FALSE for a file id not in use; otherwise TRUE with *pbIsTemp set.
    Bool_t (*pfnIsTempFile)(Id16_t wFileId, Bool_t *pbIsTemp);
    // The page latched exclusively, or NULL with the buffer pool's code as
    // the thread's last error.
    PageP_t (*pfnLatch)(Id16_t wFileId, Id32_t dwPageId);
    // A fresh frame for the page, latched exclusively, without reading it.
    PageP_t (*pfnAlloc)(Id16_t wFileId, Id32_t dwPageId);
    void (*pfnUnlatch)(PageP_t ppPage);
    // TRUE while recovery undoes unfinished transactions.
    Bool_t (*pfnInRecoveryUndo)(void);
    // One diagnostic line for the engine's log; standard output when none is
    // registered.
    void (*pfnLogLine)(const char *szLine);
} LRHooks_t;

// Replaces the registered services (a null pointer clears them all).
void LRSetHooks(const LRHooks_t *pHooks);
const LRHooks_t *LRGetHooks(void);

// Turns the SQL prefix record on; nothing in the program sets it.
extern Bool_t g_bEnableLogSQL;

// ---------------------------------------------------------------- redo

// Packs one change vector content into sOut: for a page-bound type the page
// sequence first, then the type's fields from aArgs (one per field, see
// lr_schema.h).  FALSE with LRERR_BAD_ARGS for a wrong argument count or a
// null pointer, LRERR_TOO_LONG past LR_MAX_CONTENT or dwCap; nothing is
// then meaningful in sOut.  A type without a content rule answers FALSE
// without a code.
Bool_t LREncodeRedo(Uint32_t dwType, Uint64_t lwPageSeq, const LRArg_t *aArgs, Count_t dwArgs, Caddr_t sOut,
                    Size_t dwCap, Size16_t *pwLogSize);

// Decodes one change vector content of wLogSize bytes.  FALSE with
// LRERR_MALFORMED when a field would pass the end, an index field is out of
// its range, or bytes are left over; FALSE without a code for a type
// without a content rule.
Bool_t LRDecodeRedo(Uint32_t dwType, Size16_t wLogSize, const Uint8_t *sLogContent, LRDecoded_t *pDec);

// The highest sequence a record carries: all ones for a free type except
// LR_FLUSH_DIRTY_PAGES, else the greater of the page sequence and the second
// sequence some types carry.  Fields the content does not hold count as 0
// (all ones for a free type), so a short record never reads past its end.
Count64_t LRReadLogSeq(LogType_t byLogType, Size16_t wLogSize, const Uint8_t *sLogContent);

// Writes one change: for a page-bound type ppPage is the page, latched and
// announced, and its sequence opens the content; the page header's last byte
// takes the type; a page of a temporary tablespace is only marked dirty.
// aArgs are the type's fields after the page.
Bool_t LRWriteRedoLogArgs(AcXid_t aXid, LogType_t byLogType, PageP_t ppPage, const LRArg_t *aArgs,
                          Count_t dwArgs);
// The empty page-bound vector of LR_EMPTY_LOG: the write service's answer,
// 0 on failure.
Count_t LRWriteEmptyRedoLog(AcXid_t aXid, PageP_t ppPage);
// Remembers (does not copy) the statement text for the next SQL prefix.
void LRSetCurrentSQL(String_t strCurSQL);

// One writer argument from a value of the caller: integers and enumerations
// by value, the 8-byte identifiers by value, pointers as pointers.
inline LRArg_t lr_arg(const void *p)
{
    return LRArg_t{0, p, LR_ARG_POINTER};
}
inline LRArg_t lr_arg(Scn_t v)
{
    return LRArg_t{v.QuadPart, nullptr, LR_ARG_VALUE};
}
inline LRArg_t lr_arg(PageIdPart_t v)
{
    return LRArg_t{v.QuadPart, nullptr, LR_ARG_VALUE};
}
inline LRArg_t lr_arg(RowIdPart_t v)
{
    return LRArg_t{v.QuadPart, nullptr, LR_ARG_VALUE};
}
inline LRArg_t lr_arg(PhyXid_t v)
{
    return LRArg_t{v.QuadPart, nullptr, LR_ARG_VALUE};
}
inline LRArg_t lr_arg(AcXid_t v)
{
    return LRArg_t{v.dwQuadPart, nullptr, LR_ARG_VALUE};
}
template <typename T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) inline LRArg_t lr_arg(T v)
{
    return LRArg_t{(Uint64_t)v, nullptr, LR_ARG_VALUE};
}

// The calling form of the page kinds: the type, the page for a page-bound
// type (nullptr for a free one) and the type's fields in table order.
template <typename... A>
inline Bool_t LRWriteRedoLog(AcXid_t aXid, LogType_t byLogType, PageP_t ppPage, const A &...args)
{
    if constexpr (sizeof...(A) == 0) {
        return LRWriteRedoLogArgs(aXid, byLogType, ppPage, nullptr, 0);
    } else {
        const LRArg_t aArgs[] = {lr_arg(args)...};
        return LRWriteRedoLogArgs(aXid, byLogType, ppPage, aArgs, sizeof...(A));
    }
}

// ---------------------------------------------------------------- undo

// The buffer pool's code for a page marked logically corrupt.
constexpr Uint32_t LR_BUF_LOGIC_CORRUPT = 0x2BF000A9;

// Packs one undo record into sOut: the 7-byte head (type, the page's file
// and page number), then the type's undo fields; a type without undo fields
// is the head alone.  *pdwSize is the record's length.
Bool_t LREncodeUndo(Uint32_t dwType, PageIdPart_t pipPage, PageP_t ppPage, const LRArg_t *aArgs,
                    Count_t dwArgs, Caddr_t sOut, Size_t dwCap, Size_t *pdwSize);
// Decodes one undo record; the nested-top-action record (type LR_US_NTA)
// decodes to its 8-byte address as pDec->aValue[0].  LRERR_MALFORMED as for
// redo.
Bool_t LRDecodeUndo(Size_t dwLogSize, const Uint8_t *sLogContent, LRDecoded_t *pDec);

// Writes one undo record of the change about to be made on ppPage; its undo
// address, 0 on failure.
RowIdPart_t LRWriteUndoRecordArgs(AcXid_t aXid, LogType_t byLogType, PageP_t ppPage, const LRArg_t *aArgs,
                                  Count_t dwArgs);
template <typename... A>
inline RowIdPart_t LRWriteUndoRecord(AcXid_t aXid, LogType_t byLogType, PageP_t ppPage, const A &...args)
{
    if constexpr (sizeof...(A) == 0) {
        return LRWriteUndoRecordArgs(aXid, byLogType, ppPage, nullptr, 0);
    } else {
        const LRArg_t aArgs[] = {lr_arg(args)...};
        return LRWriteUndoRecordArgs(aXid, byLogType, ppPage, aArgs, sizeof...(A));
    }
}
// The 9-byte record that closes a nested top action; its address, 0 on
// failure.
RowIdPart_t LRWriteNTAUndoLog(AcXid_t aXid, RowIdPartP_t pripNTAUla);
// TRUE when the record is a nested-top-action record; its address then goes
// to *pripNTAUla.  A record shorter than 9 bytes is not one.
Bool_t isNTAUndoLog(Size32_t dwLogSize, const Uint8_t *sLogContent, RowIdPartP_t pripNTAUla);

// The slot as it was before the change of a heap undo record (types 132 to
// 148), and the item the record concerns.  FALSE for other types and for a
// record too short for its fields; the outputs are then untouched.
Bool_t LRUndoForVisiable(Size32_t dwLogSize, const Uint8_t *sLogContent, Caddr_t pItsContent,
                         Id16_t *pItemId);
// The slot before the change of a leaf index undo record (73, 75, 77, 79)
// and the record's free-space credit; FALSE as above.
Bool_t LRUndoGetPrevIts(Size32_t dwLogSize, const Uint8_t *sLogContent, Caddr_t pItsContent,
                        Size16_t *pwFscSize);

// ---------------------------------------------------------------- redo appliers

// A page kind's redo applier: the record's transaction, its physical
// transaction id, the page latched exclusively (already checked to be at
// the record's sequence before the change) and the decoded content. FALSE
// with the page kind's code when the record does not fit the page.
typedef Bool_t (*LRRedoApplierFn_t)(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);

// The page kinds register their redo appliers at start-up, one per redo
// type; NULL removes one.  Replay looks the applier up by the vector's type.
void LRRegisterRedoApplier(Uint32_t dwType, LRRedoApplierFn_t pfnApply);
// The registered applier of a type, NULL when none is registered.
LRRedoApplierFn_t LRGetRedoApplier(Uint32_t dwType);

// ---------------------------------------------------------------- undo application

// What an undo operation of a page kind receives from LRUndo: the record
// decoded, its logged slot rebuilt into an aligned slot (pIts, NULL for the
// types without one) and its reverse update area rebuilt (pUArea, NULL for
// the types without one).  With bRollback the page came latched exclusively
// and the change is taken back for good (logged); without it the page is a
// private copy and the operation only rebuilds the older image.
typedef struct tagLRUndoCall {
    AcXid_t aXid;
    PhyXid_t pXid;
    RowIdPart_t ripUla;
    PageP_t ppPage;
    Bool_t bRollback;
    const LRDecoded_t *pDec;
    IntTxnSlotP_t pIts;
    URUpdateAreaP_t pUArea;
} LRUndoCall_t;

typedef Bool_t (*LRUndoOpFn_t)(const LRUndoCall_t *pCall);

// The page kinds register their undo operations at start-up, one per undo
// type (lr_type.h: LR_TF_UNDO); NULL removes one.  The leaf index
// operations (73, 75, 77, 79) release a page LRUndo latched themselves.
void LRRegisterUndoOp(Uint32_t dwType, LRUndoOpFn_t pfnOp);

// Applies one undo record.  ppPage NULL: rollback, the page named in the
// record is latched here; otherwise a private copy for a consistent read.
// Types 4, 11 and 188 answer TRUE without a page; a type without an undo
// operation answers TRUE, changes nothing and is logged; a record that does
// not decode as its type answers FALSE (LRERR_MALFORMED).
Bool_t LRUndo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t ppPage, Size32_t dwLogSize,
              const Uint8_t *sLogContent);
