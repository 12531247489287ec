// The table of log record types: names, flags and the redo and undo field
// lists of every LogType_t value.  This file is the byte layout of the redo
// change-vector contents and of the undo records; lr_codec.cpp and
// lr_undo.cpp only follow it.
#include "src/storage/logrec/lr_type.h"

#include <cstring>
#include <initializer_list>

namespace {

// Common base of the field builders below; the modifiers further down then adjust the copy it
// returns. nRef is the 0-based position, in the same list, of the field holding this one's length,
// count or flag. It is stored plus one so that 0 can mean no reference: the default -1 becomes 0,
// and position 3 becomes 4.
LRField_t mk(const char *szName, Uint8_t byEnc, Uint8_t byPrint, int nRef = -1, Uint16_t wSize = 0)
{
    // Zeroing first leaves condition, limit and shift at their "none" values and the label NULL,
    // so a plain field is present, unbounded and printed under its own name.
    LRField_t f{};
    f.szName = szName;
    f.byEnc = byEnc;
    f.byPrint = byPrint;
    f.byRef = (Uint8_t)(nRef + 1);
    f.wSize = wSize;
    return f;
}

// Integers by value.
LRField_t U8(const char *n)
{
    return mk(n, LR_ENC_U8, LR_PK_U8);
}
LRField_t U16(const char *n)
{
    return mk(n, LR_ENC_U16, LR_PK_U16);
}
LRField_t U32(const char *n)
{
    return mk(n, LR_ENC_U32, LR_PK_U32);
}
LRField_t U64(const char *n)
{
    return mk(n, LR_ENC_U64, LR_PK_U64);
}
// Stored exactly like U32, in four bytes; just the printer treats the value differently.
LRField_t ACXID(const char *n)
{
    return mk(n, LR_ENC_U32, LR_PK_ACXID);
}
// 8-byte identifiers by value (V) or through a pointer (P).
LRField_t SCN(const char *n)
{
    return mk(n, LR_ENC_ID, LR_PK_SCN);
}
// Puts the same 8 bytes in the record as SCN, but the writer must pass a pointer. The two forms
// are not interchangeable at the call site, since an argument whose kind does not match the
// encoding is refused.
LRField_t SCNP(const char *n)
{
    return mk(n, LR_ENC_IDP, LR_PK_SCN);
}
LRField_t PID(const char *n)
{
    return mk(n, LR_ENC_ID, LR_PK_PAGEID);
}
LRField_t PIDP(const char *n)
{
    return mk(n, LR_ENC_IDP, LR_PK_PAGEID);
}
LRField_t RID(const char *n)
{
    return mk(n, LR_ENC_ID, LR_PK_ROWID);
}
LRField_t RIDP(const char *n)
{
    return mk(n, LR_ENC_IDP, LR_PK_ROWID);
}
LRField_t ULA(const char *n)
{
    return mk(n, LR_ENC_ID, LR_PK_ULA);
}
LRField_t ULAP(const char *n)
{
    return mk(n, LR_ENC_IDP, LR_PK_ULA);
}
// A physical transaction id has no by-value builder here, so each field of this kind expects a
// pointer argument.
LRField_t PXIDP(const char *n)
{
    return mk(n, LR_ENC_IDP, LR_PK_PHYXID);
}
// Packed 64-bit page ids and segment ids (PageId_t, SegId_t) by value.
LRField_t Q64(const char *n)
{
    return mk(n, LR_ENC_ID, LR_PK_U64);
}
// Images and strings.
LRField_t DESC(const char *n)
{
    // The size is not written to the record, so it has to be known from this list. Changing the
    // 320 here, or the 192 in UDESC, moves every field that follows the image.
    return mk(n, LR_ENC_BLOB, LR_PK_DESC, -1, 320);
}
LRField_t UDESC(const char *n)
{
    return mk(n, LR_ENC_BLOB, LR_PK_UDESC, -1, 192);
}
LRField_t PAGEIMG(const char *n)
{
    return mk(n, LR_ENC_BLOB, LR_PK_BYTES, -1, PAGE_SIZE_DATA);
}
// nLen is the list position of the length field. That field must come earlier in the list, because
// the decoder needs its value before it can tell where these bytes end.
LRField_t BYTES(const char *n, int nLen)
{
    return mk(n, LR_ENC_BYTES, LR_PK_BYTES, nLen);
}
// Same bytes in the record as BYTES; the difference is that the printer shows them as text.
LRField_t TEXT(const char *n, int nLen)
{
    return mk(n, LR_ENC_BYTES, LR_PK_TEXT, nLen);
}
LRField_t ARR8(const char *n, int nCount)
{
    return mk(n, LR_ENC_ARR8, LR_PK_U8, nCount);
}
// The count field holds entries, not bytes: a count of 3 means 24 bytes here but 3 bytes for ARR8.
LRField_t ARRSCN(const char *n, int nCount)
{
    return mk(n, LR_ENC_ARR64, LR_PK_SCN, nCount);
}
// Slots and update areas.
LRField_t SLOT(const char *n)
{
    return mk(n, LR_ENC_SLOT, LR_PK_SLOT);
}
// Has no fixed length, because upXid is there only for a slot state below 2. Fields after it
// therefore have no constant offset in the record.
LRField_t TAIL(const char *n)
{
    return mk(n, LR_ENC_SLOT_TAIL, LR_PK_SLOT);
}
// nFlag is the position of the flag field. With a zero flag only ripUla is in the record;
// otherwise upXid and lwScn follow it.
LRField_t LOBTAIL(const char *n, int nFlag)
{
    return mk(n, LR_ENC_LOB_TAIL, LR_PK_SLOT, nFlag);
}
// The flag at nFlag chooses between two lengths: the whole 24-byte slot when it is non-zero, or a
// 2-byte wrap plus the 8-byte ripUla, 10 bytes, when it is zero.
LRField_t HSLOT(const char *n, int nFlag)
{
    return mk(n, LR_ENC_HEAP_SLOT, LR_PK_SLOT, nFlag);
}
LRField_t UAREA(const char *n)
{
    return mk(n, LR_ENC_UAREA, LR_PK_UAREA);
}
// Takes two writer arguments, the old row image and then the forward area, so a list holding it
// needs one argument more than the field count suggests.
LRField_t REVUAREA(const char *n)
{
    return mk(n, LR_ENC_REV_UAREA, LR_PK_UAREA);
}
LRField_t SNAP(const char *n)
{
    return mk(n, LR_ENC_SNAP_PXID, LR_PK_PHYXID);
}
// Consumes an argument and a list position but no record bytes. Positions given to BYTES, cond and
// the like must count it.
LRField_t SKIP(const char *n)
{
    return mk(n, LR_ENC_SKIP, LR_PK_NONE);
}
// Takes no argument: the value comes from the page header, so encoding a list with this field
// needs the page pointer.
LRField_t PAGESEG(const char *n)
{
    return mk(n, LR_ENC_PAGE_SEG, LR_PK_PAGEID);
}
LRField_t ZERO8(const char *n)
{
    return mk(n, LR_ENC_ZERO8, LR_PK_U8);
}

// Modifiers.
LRField_t cond(LRField_t f, int nFlag)
{
    // Stored plus one, like byRef, so that a condition on the first field (position 0) differs
    // from no condition. The modifiers take and return the field by value, so they can be nested.
    f.byCond = (Uint8_t)(nFlag + 1);
    return f;
}
// The bound is exclusive: a limit of 128 admits 0 to 127. A limit of 0 means no check at all.
LRField_t lim(LRField_t f, Uint16_t wLimit)
{
    f.wLimit = wLimit;
    return f;
}
// The 16-bit index at bit nShift of an identifier: a row id's item (48),
// a physical transaction id's slot (32).
LRField_t limsub(LRField_t f, Uint16_t wLimit, int nShift)
{
    f.wLimit = wLimit;
    // The bound applies to the 16 bits starting here, not to the whole identifier. With limit 20
    // and shift 32, slot 19 passes and slot 20 is refused, whatever the other bits hold.
    f.byLimitShift = (Uint8_t)nShift;
    return f;
}
// Changes the printed label while szName, which LRDecodedField looks up, stays as it was. An empty
// label hides the field from the printer, but it is still written and decoded.
LRField_t lab(LRField_t f, const char *szLabel)
{
    f.szLabel = szLabel;
    return f;
}
// Replaces the print kind alone, leaving the bytes and the argument form unchanged, for a value
// that is passed as one kind of identifier and shown as another.
LRField_t kind(LRField_t f, Uint8_t byPrint)
{
    f.byPrint = byPrint;
    return f;
}

// The spelling is part of the printer's output and is the one lr_type.h documents, so correcting
// it would change what the printer shows.
const char *const m_szUnknownPrint = "UNKOWN LR TYPE";
const char *const m_szUnknownTrace = "LR_UNKNOWN";

// The enumerator names.
const char *const m_aszNames[LR_TYPE_COUNT] = {
    "LR_AP_START", "LR_CREATE_TABLESPACE", "LR_SET_DATAFILE_SIZE", "LR_DROP_DATAFILE", "LR_EMPTY_LOG",
    "LR_TIMEPOINT_LOG", "LR_FLUSH_DIRTY_PAGES", "LR_SQL", "LR_CACHE", "LR_LOCK", "LR_HA_CONFIG",
    "LR_PREPARE_COMMIT",
    // 12-30
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    // 31-36
    "LR_AP_END", "LR_SMO_START", "LR_FHDR_INIT", "LR_GAM_INIT", "LR_FHDR_SET_DATAFILE_SIZE",
    "LR_SET_PAGE_SEQ",
    // 37-63
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    // 64-108
    "LR_PAGE_START", "LR_FHDR_SET_DATAFILE_NEXT_SIZE", "LR_FHDR_SET_DATAFILE_MAX_SIZE", "LR_GAM_ALLOC_EXTENT",
    "LR_GAM_FREE_EXTENT", "LR_PLBLOCK_INIT_IN_SPLIT", "LR_PLBLOCK_REMOVE_HALF_IN_SPLIT",
    "LR_PLBLOCK_CLEANOUT_ITEM", "LR_PLBLOCK_EXPAND_ITS", "LR_PLBLOCK_INSERT_ITEM",
    "LR_PLBLOCK_INSERT_ITEM_UNDO", "LR_PLBLOCK_DELETE_ITEM", "LR_PLBLOCK_DELETE_ITEM_UNDO",
    "LR_PLBLOCK_UPDATE_ITEM", "LR_PLBLOCK_UPDATE_ITEM_UNDO", "LR_PLBLOCK_MAKE_UPDATE_ITEM",
    "LR_PLBLOCK_MAKE_UPDATE_ITEM_UNDO", "LR_PLBLOCK_SET_PREV_SIBLING", "LR_PLBLOCK_BULK_LOAD",
    "LR_PLBLOCK_BULK_LOAD_UNDO", "LR_IBLOCK_INIT_IN_SPLIT", "LR_IBLOCK_REMOVE_HALF_IN_SPLIT",
    "LR_IBLOCK_INSERT_ITEM", "LR_IBLOCK_DELETE_ITEM", "LR_IBLOCK_REVISE_ITEM", "LR_IBLOCK_SET_PREV_SIBLING",
    "LR_SHDR_INIT", "LR_SHDR_SET_SEGID_SEQ", "LR_SHDR_SET_ROOT_PFS", "LR_SHDR_REINIT", "LR_SHDR_SET_SIZE",
    "LR_SHDR_SET_PRIVPAGE", "LR_PFS_INIT", "LR_PFS_REINIT", "LR_PFS_ADD_EXTENT", "LR_PFS_FREE_EXTENT",
    "LR_PFS_UPDATE_PFS", "LR_PFS_SET_NEXTPFS", "LR_PI_INIT", "LR_PI_UPDATE_BYPFSLEVELS",
    "LR_PI_UPDATE_INTEVALS", "LR_PI_ADD_ITEM", "LR_PAGE_SET_RIPPARENT", "LR_PI_UPDATE_BYPFSLEVELSCOUNT",
    "LR_PI_SET_PIPNEXTPI",
    // 109-127
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    // 128-204
    "LR_DATA_START", "LR_PAGE_INIT", "LR_PHBLOCK_INIT", "LR_PHBLOCK_EXPAND_ITS", "LR_PHBLOCK_INSERT_ITEM",
    "LR_PHBLOCK_INSERT_ITEM_CPST", "LR_PHBLOCK_DEC_UPDATE_ITEM", "LR_PHBLOCK_DEC_UPDATE_ITEM_CPST",
    "LR_PHBLOCK_INC_UPDATE_ITEM", "LR_PHBLOCK_INC_UPDATE_ITEM_CPST", "LR_PHBLOCK_DELETE_ITEM",
    "LR_PHBLOCK_DELETE_ITEM_CPST", "LR_PHBLOCK_MARKUPDATE_ITEM", "LR_PHBLOCK_MARKUPDATE_ITEM_CPST",
    "LR_PHBLOCK_CLEANOUT", "LR_PHBLOCK_SET_CSC", "LR_PHBLOCK_BULKLOAD_PAGE", "LR_PHBLOCK_DPLOAD_PAGE",
    "LR_PHBLOCK_DPLOAD_PAGE_CPST", "LR_PHBLOCK_DPLOAD_MINI_PAGE", "LR_PHBLOCK_INVALID_ITEM",
    "LR_PHBLOCK_INVALID_ITEM_CPST", "LR_US_INFOCTRL_ADD_EXTENT", "LR_US_USHDR_INIT", "LR_US_INFO_INSERT",
    "LR_US_INFO_BLOCK_INIT", "LR_US_UCTRL_BLOCK_UPDATE_AFTER_INSERT", "LR_US_CREATE_UNDOSEGMENT",
    "LR_US_UCTRL_BLOCK_UPDATE_INIT_SEQUENCE", "LR_US_UCTRL_BLOCK_UPDATE_SCN", "LR_US_DROP_UNDOSEGMENT",
    "LR_US_INFO_DELETE", "LR_US_INFO_ONLINE", "LR_US_INFO_OFFLINE", "LR_US_EXMP_INIT", "LR_US_USHDR_SET_SIZE",
    "LR_US_ADD_EXTENT", "LR_US_UCTRL_BLOCK_UPADTE_AFTER_DELETE", "LR_US_INFO_SET_NEXT_DELETED",
    "LR_US_EXMP_UPDATE_NEXT", "LR_US_EXMP_UPDATE_EXTENT_COUNT", "LR_US_EXMP_UPDATE_LAST_EXMP",
    "LR_US_EXMP_UPDATE_EXTENT_USED_ID", "LR_US_TXN_TABLE_SLOT_ALLOC", "LR_US_TXN_TABLE_SLOT_FREE",
    "LR_US_UNDO_BLOCK_ENTER", "LR_US_UPDATE_INIT_SEQUENCE", "LR_US_UNDO_BLOCK_INSERT",
    "LR_US_UNDO_BLOCK_UPDATE_PHYXIDINFO", "LR_US_CTRL_UPDATE_HIGH_SCN", "LR_US_GET_BLOCK_FROM_FREE_POOL",
    "LR_US_PUT_BLOCK_TO_FREE_POOL", "LR_US_UNDO_BLOCK_INIT", "LR_US_UPDATE_CURRENT_EXTENT",
    "LR_US_UPDATE_ECT", "LR_US_TXN_TABLE_SLOT_UPDATE_LUB", "LR_US_UNDO_BLOCK_UPDATE_RBI",
    "LR_US_UNDO_BLOCK_SET_RBI", "LR_US_EXMP_UPDATE_EXTENT_NEXT_LIST", "LR_US_INIT", "LR_US_NTA",
    "LR_LIBLOCK_INIT", "LR_LIBLOCK_CLEANOUT_ITEM", "LR_LIBLOCK_SET_CSC", "LR_LIBLOCK_SET_PARENT_SIBLING_UNDO",
    "LR_LIBLOCK_SET_PREV_SIBLING_UNDO", "LR_LIBLOCK_SET_NEXT_SIBLING_UNDO", "LR_LIBLOCK_INSERT_UNDO",
    "LR_LIBLOCK_UPDATE_UNDO", "LR_LIBLOCK_DELETE_UNDO", "LR_LIBLOCK_SET_PARENT_SIBLING",
    "LR_LIBLOCK_SET_PREV_SIBLING", "LR_LIBLOCK_SET_NEXT_SIBLING", "LR_LIBLOCK_INSERT", "LR_LIBLOCK_UPDATE",
    "LR_LIBLOCK_DELETE", "LR_LAST"};

// Field storage for all lists; the table rows point into it.
constexpr Count_t LR_FIELD_POOL = 1024;

// Holds the rows and the field storage they point into. The constructor fills both once: it resets
// the rows, then redo and undo append each list to the pool and link it to its row, and flag adds
// the remaining bits. Because rows keep pointers into aPool, a copied table would still point into
// the original's pool, so it is built in place and handed out by const reference.
struct LRTable {
    LRTypeInfo_t aRow[LR_TYPE_COUNT];
    LRField_t aPool[LR_FIELD_POOL];
    // Next free pool slot. It grows by one per field over all redo and undo lists together, and
    // that sum must stay within LR_FIELD_POOL; keep does not test it, so raise the constant when
    // new lists need more room.
    Count_t dwUsed = 0;

    // Copies the fields into the pool because the initializer list's own storage ends with the
    // call. The fields land side by side, so the returned pointer and the list's size describe the
    // list completely.
    LRFieldP_t keep(std::initializer_list<LRField_t> fields)
    {
        // For an empty list this is merely the next free position, which the following list will
        // use. The field count of 0, not a null pointer, is what marks a list as empty.
        LRField_t *at = &aPool[dwUsed];
        for (const LRField_t &f : fields) {
            aPool[dwUsed++] = f;
        }
        return at;
    }
    // A redo content rule; page-bound types have the page sequence before these.
    void redo(Uint32_t t, std::initializer_list<LRField_t> fields)
    {
        // A second call for the same type would replace the first list while its fields kept
        // occupying the pool.
        aRow[t].aRedo = keep(fields);
        aRow[t].byRedoFields = (Count8_t)fields.size();
        aRow[t].dwFlags |= LR_TF_WRITE;
        // A type not bound to a page gets the write flag without the page-dispatch flag; its
        // content starts at offset 0 with no page sequence before it.
        if (LR_IS_PAGE_TYPE(t)) {
            aRow[t].dwFlags |= LR_TF_REDO;
        }
    }
    // Independent of redo: a type may have either list, both or neither, and the two may hold
    // different fields in a different order.
    void undo(Uint32_t t, std::initializer_list<LRField_t> fields)
    {
        aRow[t].aUndo = keep(fields);
        aRow[t].byUndoFields = (Count8_t)fields.size();
        aRow[t].dwFlags |= LR_TF_UNDO;
    }
    // Adds bits to those already in the rows, so it can be called repeatedly and for types that
    // redo or undo has already marked.
    void flag(std::initializer_list<Uint32_t> types, Uint32_t dwFlag)
    {
        for (Uint32_t t : types) {
            aRow[t].dwFlags |= dwFlag;
        }
    }

    LRTable();
};

// The order matters at one point: the loop must come first, since it clears the rows that
// everything after it fills in or marks. The numeric positions inside the lists are 0-based and
// must be renumbered whenever a field is inserted before the one they name.
LRTable::LRTable()
{
    for (Uint32_t t = 0; t < LR_TYPE_COUNT; t++) {
        LRTypeInfo_t &row = aRow[t];
        // Clears flags, counts and list pointers. The later calls OR bits into dwFlags, so they
        // depend on it starting at zero.
        row = LRTypeInfo_t{};
        row.dwType = t;
        row.szName = m_aszNames[t];
        // szName stays NULL for a value without an enumerator, while the print and trace names
        // fall back to a fixed text. For value 12 the printer gets "UNKOWN LR TYPE" and the trace
        // gets "LR_UNKNOWN".
        row.szPrintName = row.szName != nullptr ? row.szName : m_szUnknownPrint;
        row.szTraceName = row.szName != nullptr ? row.szName : m_szUnknownTrace;
    }
    // The printer's and the trace's own names.
    aRow[LR_SQL].szPrintName = m_szUnknownPrint;
    // This type and LR_PREPARE_COMMIT are unknown to both the printer and the trace, whereas
    // LR_SQL is unknown to the printer alone and keeps its name in the trace.
    aRow[LR_HA_CONFIG].szPrintName = m_szUnknownPrint;
    aRow[LR_PREPARE_COMMIT].szPrintName = m_szUnknownPrint;
    aRow[LR_SHDR_SET_SEGID_SEQ].szPrintName = "LR_SET_SEG_ID_SEQ";
    aRow[LR_HA_CONFIG].szTraceName = m_szUnknownTrace;
    aRow[LR_PREPARE_COMMIT].szTraceName = m_szUnknownTrace;
    aRow[LR_SHDR_SET_SEGID_SEQ].szTraceName = "LR_SET_SEG_ID_SEQ";
    flag({LR_AP_START, LR_AP_END, LR_SMO_START, LR_PAGE_START, LR_DATA_START, LR_LAST}, LR_TF_MARKER);

    // Database-level records: no page, content from offset 0.
    redo(LR_CREATE_TABLESPACE, {U64("lwFileSeq"), DESC("pdfDesc")});
    redo(LR_SET_DATAFILE_SIZE, {DESC("pdfDesc"), U64("lwNewSize"), U64("lwFileSeq")});
    redo(LR_DROP_DATAFILE, {U16("wFileId"), U64("lwFileSeq")});
    // The text's length is field 0, so strSQL takes dwSQLLen bytes directly after the 4-byte
    // length.
    redo(LR_SQL, {U32("dwSQLLen"), TEXT("strSQL", 0)});
    redo(LR_CACHE, {});
    redo(LR_LOCK, {});
    redo(LR_AP_END, {});
    flag({LR_CREATE_TABLESPACE, LR_DROP_DATAFILE}, LR_TF_STRUC_APPLY);
    // These are answered TRUE by the database-level redo without effect, including types that have
    // no content rule here, such as LR_EMPTY_LOG.
    flag({LR_EMPTY_LOG, LR_TIMEPOINT_LOG, LR_FLUSH_DIRTY_PAGES, LR_SQL, LR_CACHE, LR_LOCK, LR_HA_CONFIG},
         LR_TF_STRUC_TRUE);

    // File header and allocation map.
    redo(LR_FHDR_INIT, {DESC("pdfDesc")});
    redo(LR_GAM_INIT, {});
    // The printed label differs from the field's name, and for the two size records below it
    // differs the other way round. Code looking fields up must use the name, not the label seen in
    // printed output.
    redo(LR_FHDR_SET_DATAFILE_SIZE, {lab(U64("lwSize"), "lwNewSize")});
    redo(LR_SET_PAGE_SEQ, {U64("lwPageSequence")});
    redo(LR_FHDR_SET_DATAFILE_NEXT_SIZE, {lab(U64("lwNewSize"), "lwSize")});
    redo(LR_FHDR_SET_DATAFILE_MAX_SIZE, {lab(U64("lwNewSize"), "lwSize")});
    redo(LR_GAM_ALLOC_EXTENT, {U32("dwOffset")});
    redo(LR_GAM_FREE_EXTENT, {U32("dwOffset"), U64("lwExtSeq")});

    // Leaf index pages.
    redo(LR_PLBLOCK_INIT_IN_SPLIT,
         {U16("wHeaderSize"), BYTES("sHeader", 0), U16("wContentSize"), BYTES("sContent", 2)});
    // Both the key size and the key bytes are hidden from the printer. pipNext is passed as a
    // packed 64-bit id, but is printed as a page id.
    redo(LR_PLBLOCK_REMOVE_HALF_IN_SPLIT,
         {U16("wMovedCount"), kind(lab(Q64("pipNext"), "ppNewPage"), LR_PK_PAGEID),
          lab(U16("lowKeySize"), ""), lab(BYTES("lowKeyItem", 2), "")});
    // byCount sizes all three arrays, and cscScn is there only when isUpperBound, field 4, is
    // non-zero. With byCount 2 the fields take 1 + 2 + 2 + 16 + 1 = 22 bytes, or 30 with cscScn.
    redo(LR_PLBLOCK_CLEANOUT_ITEM, {U8("byCount"), ARR8("byIter", 0), ARR8("byTxnStatus", 0),
                                    ARRSCN("lwSCN", 0), U8("isUpperBound"), cond(SCN("cscScn"), 4)});
    redo(LR_PLBLOCK_EXPAND_ITS, {});
    redo(LR_PLBLOCK_INSERT_ITEM, {ULAP("pripUla"), U8("byItsOff"), U16("wItemId"), lab(U16("wItemSize"), ""),
                                  BYTES("sItem", 3), U8("isSelfDeleted")});
    // Field 3, isSelfDeleted, decides whether the last three fields exist. The size at position 4
    // needs the condition as well as the bytes it measures; otherwise the decoder would read a
    // length that was not written.
    redo(LR_PLBLOCK_INSERT_ITEM_UNDO,
         {U16("wItemId"), U8("byItsOff"), TAIL("pIts"), U8("isSelfDeleted"), cond(U16("wItemSize"), 3),
          cond(BYTES("sItem", 4), 3), cond(U16("wRefreshSize"), 3)});
    redo(LR_PLBLOCK_DELETE_ITEM, {ULAP("pripUla"), U8("byItsOff"), U16("wItemId")});
    redo(LR_PLBLOCK_DELETE_ITEM_UNDO,
         {U16("wItemId"), U16("wItemSize"), BYTES("sItem", 1), U16("wRefreshSize"), U8("byItsOff"),
          TAIL("pIts"), U8("bEqual"), U8("byItsId")});
    redo(LR_PLBLOCK_UPDATE_ITEM, {ULAP("pripUla"), U8("byItsOff"), U16("wItemId"), UAREA("pUArea")});
    redo(LR_PLBLOCK_UPDATE_ITEM_UNDO,
         {U16("wItemId"), UAREA("pUArea"), U16("wRefreshSize"), U8("byItsOff"), TAIL("pIts"), U8("byItsId")});
    redo(LR_PLBLOCK_MAKE_UPDATE_ITEM, {ULAP("pripUla"), U8("byItsOff"), U16("wItemId")});
    redo(LR_PLBLOCK_MAKE_UPDATE_ITEM_UNDO, {U16("wItemId"), U8("byItsOff"), TAIL("pIts"), U8("byItsId")});
    redo(LR_PLBLOCK_SET_PREV_SIBLING, {Q64("pipPrev")});
    // Two length-prefixed strings in a row: with a header of 40 bytes and content of 100, the
    // second length is at offset 42 of these fields and the content at 44, for 144 bytes in all.
    redo(LR_PLBLOCK_BULK_LOAD,
         {U16("wHeaderSize"), BYTES("sHeader", 0), U16("wContentSize"), BYTES("sContent", 2)});
    redo(LR_PLBLOCK_BULK_LOAD_UNDO, {});

    // Non-leaf index pages.
    redo(LR_IBLOCK_INIT_IN_SPLIT,
         {U16("wHeaderSize"), BYTES("sHeader", 0), U16("wContentSize"), BYTES("sContent", 2)});
    // The page is logged as separate file and page numbers, so the writer passes two integers
    // here, unlike the leaf record, which takes one packed id.
    redo(LR_IBLOCK_REMOVE_HALF_IN_SPLIT, {U16("wToBeMoved"), U16("wFileId"), U32("dwPageId")});
    redo(LR_IBLOCK_INSERT_ITEM, {U16("wItemId"), U16("wItemSize"), BYTES("sItem", 1), U64("lwPipQuadpart")});
    redo(LR_IBLOCK_DELETE_ITEM, {U16("wItemId")});
    redo(LR_IBLOCK_REVISE_ITEM, {U16("wItemId"), U16("wItemSize"), BYTES("sItem", 1), U64("lwPipQuadpart"),
                                 U64("lwPipNewQuadpart")});
    redo(LR_IBLOCK_SET_PREV_SIBLING, {U64("lwPipQuadpart")});

    // Segment header, free-space and page-index pages.
    redo(LR_SHDR_INIT, {Q64("segId")});
    redo(LR_SHDR_SET_SEGID_SEQ, {PID("sipId"), U64("lwSequence")});
    redo(LR_SHDR_SET_ROOT_PFS, {PIDP("pippId")});
    redo(LR_SHDR_REINIT, {PIDP("ppipNewPfsTreeRoot")});
    redo(LR_SHDR_SET_SIZE, {lab(U64("lwNewSize"), "lwSize")});
    redo(LR_SHDR_SET_PRIVPAGE, {PIDP("pippId")});
    redo(LR_PFS_INIT, {Q64("segId"), PIDP("pippFirstPage"), PIDP("pippPrev"), PIDP("pippNext"),
                       RIDP("rippParent"), SCNP("plwScn"), U8("byPfsPosInExtent")});
    redo(LR_PFS_REINIT, {PIDP("pippFirstPage"), PIDP("pippPrev"), PIDP("pippNext"), RIDP("rippParent"),
                         SCNP("plwScn"), U8("byPageCount")});
    // lwSequence is also read through a fixed offset, byExtSeqOff, set further down. Adding or
    // resizing a field before it means changing that offset too.
    redo(LR_PFS_ADD_EXTENT, {lab(U16("wIter"), "wItem"), PIDP("pippExt"), SCNP("pSnapSCN"),
                             lab(U64("lwSequence"), "plwSequence")});
    redo(LR_PFS_FREE_EXTENT, {lab(U16("wIter"), "wItem"), PIDP("pippExt")});
    redo(LR_PFS_UPDATE_PFS, {U16("wItemCount"), U8("byPageCount"), U8("byNewPfs")});
    redo(LR_PFS_SET_NEXTPFS, {PIDP("pippId")});
    redo(LR_PI_INIT, {Q64("segId"), RIDP("rippParent")});
    redo(LR_PI_UPDATE_BYPFSLEVELS, {U16("wItem"), U8("oldbyPfslevels"), U8("newbyPfslevels")});
    redo(LR_PI_UPDATE_INTEVALS, {U16("wItem"), U32("intervals")});
    redo(LR_PI_ADD_ITEM, {U16("wItemId"), PIDP("toBeInsertPippId")});
    redo(LR_PAGE_SET_RIPPARENT, {RIDP("rippParent")});
    redo(LR_PI_UPDATE_BYPFSLEVELSCOUNT, {U16("wIter"), U8("newpfslevelsCount")});
    redo(LR_PI_SET_PIPNEXTPI, {U16("wFileId"), U32("dwPageId")});
    redo(LR_PAGE_INIT, {PID("sipId"), RID("ripId")});

    // Heap data pages.
    redo(LR_PHBLOCK_INIT, {U8("byItsNum"), SCN("wDeleteScn")});
    redo(LR_PHBLOCK_EXPAND_ITS, {});
    // pssDesc is passed but not logged, yet it holds position 0. That is why sData names position
    // 4 for wItemSize, although wItemSize is the fourth value in the record.
    redo(LR_PHBLOCK_INSERT_ITEM,
         {SKIP("pssDesc"), ULA("ripUla"), U8("byItsId"), U16("wItemId"), U16("wItemSize"), BYTES("sData", 4),
          U8("bNewDir"), U8("byInsertItemType"), U8("byNewPfs")});
    redo(LR_PHBLOCK_INSERT_ITEM_CPST, {U16("wItemId"), U8("bIsItsReused"), U8("byOrigItsId"),
                                       SLOT("pOrigItsSlot"), U8("byNewPfs"), U8("bSameIts")});
    // The two update directions share one layout, so a change here affects both. sData is an
    // argument that is not logged; the new values travel in the update area.
    for (Uint32_t t : {LR_PHBLOCK_DEC_UPDATE_ITEM, LR_PHBLOCK_INC_UPDATE_ITEM}) {
        redo(t, {ULA("ripUla"), U8("byItsId"), U16("wItemId"), SKIP("sData"), UAREA("pUArea"),
                 U8("byUpLogItemType"), U8("byNewPfs")});
    }
    for (Uint32_t t : {LR_PHBLOCK_DEC_UPDATE_ITEM_CPST, LR_PHBLOCK_INC_UPDATE_ITEM_CPST}) {
        redo(t, {lab(U8("bIsItsReused"), "bIsItsReuse"), U8("byItsId"), SLOT("pItsSlot"), U16("wItemId"),
                 UAREA("pUArea"), U8("byNewPfs"), U8("bSameIts"), U8("byUpLogItemType")});
    }
    redo(LR_PHBLOCK_DELETE_ITEM,
         {ULA("ripUla"), U8("byItsId"), U16("wItemId"), U8("byNewPfs"), U8("byDeleteItemType")});
    // Carries the removed row's bytes, sized by field 4, and the whole original slot, neither of
    // which the plain delete record above has.
    redo(LR_PHBLOCK_DELETE_ITEM_CPST,
         {lab(U8("bIsItsReused"), "bIsItsReuse"), U8("byOrigItsId"), SLOT("pOrigItsSlot"), U16("wItemId"),
          U16("wItemSize"), BYTES("sData", 4), U8("byNewPfs"), U8("bSameIts"), U8("byDeleteItemType")});
    redo(LR_PHBLOCK_MARKUPDATE_ITEM, {ULA("ripUla"), U8("byItsId"), U16("wItemId"), U8("byNewPfs")});
    redo(LR_PHBLOCK_MARKUPDATE_ITEM_CPST, {lab(U8("bIsItsReused"), "bIsItsReuse"), U8("byItsId"),
                                           SLOT("pItsSlot"), U16("wItemId"), U8("byNewPfs"), U8("bSameIts")});
    // Field 2, wItsCnt, is the one count for the three arrays, so the caller must supply that many
    // entries in each of them.
    redo(LR_PHBLOCK_CLEANOUT, {U8("bIsCleanout"), SCN("CleanoutScn"), U8("wItsCnt"), ARR8("pbyItsId", 2),
                               ARR8("pdwTxnState", 2), ARRSCN("plwScn", 2)});
    // The image is PAGE_SIZE_DATA bytes with no length in front, so the pointer passed must cover
    // that many readable bytes.
    redo(LR_PHBLOCK_BULKLOAD_PAGE, {PAGEIMG("page")});
    redo(LR_PHBLOCK_DPLOAD_PAGE, {PAGEIMG("page")});
    redo(LR_PHBLOCK_DPLOAD_PAGE_CPST, {});
    redo(LR_PHBLOCK_DPLOAD_MINI_PAGE, {});
    redo(LR_PHBLOCK_INVALID_ITEM, {SKIP("pssDesc"), ULA("ripUla")});
    redo(LR_PHBLOCK_INVALID_ITEM_CPST,
         {U8("bIsItsReuse"), SLOT("pOrigItsSlot"), U8("byPagePfs"), U16("wReleaseSize")});

    // Undo-segment pages.
    redo(LR_US_INFOCTRL_ADD_EXTENT, {PIDP("ppipStartPage"), U32("dwPageCount"), U64("lwInitSequence")});
    redo(LR_US_USHDR_INIT, {UDESC("pUSegDesc")});
    // The bound covers the row id's item part, the 16 bits from bit 48: items 0 to 127 are
    // accepted. The online and offline records apply the same 128 to a plain 16-bit item number.
    redo(LR_US_INFO_INSERT,
         {limsub(RIDP("priInsertPosition"), 128, 48), UDESC("pUSegDesc"), U32("dwUsn"), U8("byMode")});
    redo(LR_US_INFO_BLOCK_INIT, {});
    redo(LR_US_UCTRL_BLOCK_UPDATE_AFTER_INSERT, {U8("byMode"), limsub(RIDP("priInsertPosition"), 128, 48)});
    redo(LR_US_UCTRL_BLOCK_UPDATE_INIT_SEQUENCE, {U64("lwInitSequence")});
    redo(LR_US_UCTRL_BLOCK_UPDATE_SCN, {SCN("lwScn")});
    redo(LR_US_INFO_DELETE, {limsub(RIDP("priInfoPosition"), 128, 48), SCNP("plwScn"), U64("lwHiCmt")});
    redo(LR_US_INFO_ONLINE, {lim(U16("wItemId"), 128)});
    redo(LR_US_INFO_OFFLINE, {lim(U16("wItemId"), 128), U8("bCantOnline")});
    redo(LR_US_EXMP_INIT, {PIDP("ppipStartPage"), PIDP("psipSegId"), U32("dwExtentMapNum"),
                           lab(RIDP("pripNextListExtend"), "ripNextListExtend")});
    redo(LR_US_USHDR_SET_SIZE, {U64("lwNewSize")});
    redo(LR_US_ADD_EXTENT, {PIDP("ppipStartPage"), lab(RIDP("pripNextListExtent"), "ripNextListExtent"),
                            U32("dwPageCount"), U64("lwInitSequence")});
    redo(LR_US_UCTRL_BLOCK_UPADTE_AFTER_DELETE,
         {limsub(RIDP("priInfoPosition"), 128, 48), U16("wUndeletedCount")});
    redo(LR_US_EXMP_UPDATE_NEXT, {PIDP("ppipNextExtentMap")});
    redo(LR_US_EXMP_UPDATE_EXTENT_COUNT, {U16("wExtentCount")});
    redo(LR_US_EXMP_UPDATE_LAST_EXMP, {PIDP("ppipExtentMapPage")});
    // Items 0 to 253 are accepted. The same bound stands in LR_US_UPDATE_ECT and
    // LR_US_EXMP_UPDATE_EXTENT_NEXT_LIST, so keep the three in step.
    redo(LR_US_EXMP_UPDATE_EXTENT_USED_ID, {lim(U16("wItemId"), 254), U32("dwExtentUsedId")});
    // The slot is checked inside the transaction id, bits 32 to 47, and must be below 20, as in
    // the slot-free record and the plain wItemId of LR_US_TXN_TABLE_SLOT_UPDATE_LUB. priControlUla
    // is passed as a row id pointer and printed as an undo address.
    redo(LR_US_TXN_TABLE_SLOT_ALLOC,
         {limsub(PXIDP("pXid"), 20, 32), SCN("lwControlScn"), kind(RIDP("priControlUla"), LR_PK_ULA),
          U16("wCTLHeader"), PIDP("ppiRollbackPage"), RIDP("priExtentMapPosition"), ACXID("aXid")});
    redo(LR_US_TXN_TABLE_SLOT_FREE,
         {limsub(PXIDP("pXid"), 20, 32), SCN("lwControlScn"), U64("lwCommitTime"), U8("byEndStatus")});
    redo(LR_US_UNDO_BLOCK_ENTER, {PXIDP("pXid")});
    redo(LR_US_UPDATE_INIT_SEQUENCE, {U64("lwPageSequence")});
    redo(LR_US_UNDO_BLOCK_INSERT,
         {PIDP("ppipPreRollBackPageId"), U16("preRecordId"), U16("wSize"), BYTES("sRecordContent", 2)});
    redo(LR_US_UNDO_BLOCK_UPDATE_PHYXIDINFO, {PXIDP("pXid"), U16("wRecordId")});
    redo(LR_US_CTRL_UPDATE_HIGH_SCN, {SCN("lwHiScn")});
    // Valid values are 0 to 4; the record that puts a block back has the same bound.
    redo(LR_US_GET_BLOCK_FROM_FREE_POOL, {lim(U16("index"), 5)});
    redo(LR_US_PUT_BLOCK_TO_FREE_POOL,
         {lim(U16("index"), 5), ULAP("priUla"), U32("dwLeftSize"), RIDP("priExtentMapPosition")});
    redo(LR_US_UNDO_BLOCK_INIT,
         {PXIDP("pXid"), PIDP("ppipPrePageId"), RIDP("priExtentMapPosition"), PIDP("psipSegId")});
    redo(LR_US_UPDATE_CURRENT_EXTENT, {lab(RIDP("pripCurrentExtent"), "ripCurrentExtent")});
    redo(LR_US_UPDATE_ECT, {lim(U16("wItemId"), 254), U64("lwCommitTime")});
    redo(LR_US_TXN_TABLE_SLOT_UPDATE_LUB, {lim(U16("wItemId"), 20), PIDP("ppiPageId"), U8("byMode")});
    redo(LR_US_UNDO_BLOCK_UPDATE_RBI, {});
    redo(LR_US_UNDO_BLOCK_SET_RBI, {U16("wRBI")});
    redo(LR_US_EXMP_UPDATE_EXTENT_NEXT_LIST,
         {lim(U16("wItemId"), 254), lab(RIDP("pripNextListExtent"), "ripNextListExtent")});
    redo(LR_US_INIT, {lab(PIDP("ppipStartPage"), "pipStartPage"), U32("dwPageCount")});

    // Large-object index pages.
    redo(LR_LIBLOCK_INIT, {SCN("deleteScn")});
    redo(LR_LIBLOCK_CLEANOUT_ITEM, {U8("byTxnStatus"), SCN("lwScn")});
    redo(LR_LIBLOCK_SET_CSC, {SCN("wCsc")});
    // itsReUsed at position 0 controls how much of the slot follows, so pipParent starts at a
    // different offset depending on it. The next two records have the same shape.
    redo(LR_LIBLOCK_SET_PARENT_SIBLING_UNDO, {U8("itsReUsed"), LOBTAIL("pIts", 0), PID("pipParent")});
    redo(LR_LIBLOCK_SET_PREV_SIBLING_UNDO, {U8("itsReUsed"), LOBTAIL("pIts", 0), PID("pipPrev")});
    redo(LR_LIBLOCK_SET_NEXT_SIBLING_UNDO, {U8("itsReUsed"), LOBTAIL("pIts", 0), PID("pipNext")});
    redo(LR_LIBLOCK_INSERT_UNDO, {});
    // The buffer's length is wOriSize, position 3, so it is the original size that sizes the
    // bytes. The forward LR_LIBLOCK_UPDATE record sizes its buffer by wNewSize instead.
    redo(LR_LIBLOCK_UPDATE_UNDO, {U8("itsReUsed"), LOBTAIL("pIts", 0), U16("wNewSize"), U16("wOriSize"),
                                  U16("wOffSet"), BYTES("sBuffer1", 3)});
    redo(LR_LIBLOCK_DELETE_UNDO, {U8("itsReUsed"), LOBTAIL("pIts", 0)});
    redo(LR_LIBLOCK_SET_PARENT_SIBLING,
         {lab(SNAP("pXid"), "pssDesc->pXid"), ULAP("pripUla"), PID("pipParent")});
    redo(LR_LIBLOCK_SET_PREV_SIBLING, {lab(SNAP("pXid"), "pssDesc->pXid"), ULAP("pripUla"), PID("pipPrev")});
    redo(LR_LIBLOCK_SET_NEXT_SIBLING, {lab(SNAP("pXid"), "pssDesc->pXid"), ULAP("pripUla"), PID("pipNext")});
    redo(LR_LIBLOCK_INSERT, {lab(SNAP("pXid"), "pssDesc->pXid"), ULAP("pripUla"), U16("wSize"),
                             BYTES("sBuffer1", 2), U16("wFloor")});
    // The size order here is original then new, the reverse of LR_LIBLOCK_UPDATE_UNDO, so
    // positions from one list cannot be reused for the other.
    redo(LR_LIBLOCK_UPDATE, {lab(SNAP("pXid"), "pssDesc->pXid"), ULAP("pripUla"), U16("wOffset"),
                             U16("wOriSize"), U16("wNewSize"), BYTES("sBuffer1", 4)});
    redo(LR_LIBLOCK_DELETE, {lab(SNAP("pXid"), "pssDesc->pXid"), ULAP("pripUla")});

    // Redo application over a sequence gap, and the records that set the
    // page sequence before their applier runs.
    flag({69, 84, 90, 91, 96, 97, 102, 129, 130, 151, 153, 162, 180, 187}, LR_TF_FORMATS);
    // Not the same set as the line above: 33 and 34 set the sequence first without being allowed
    // over a gap, while 69, 84, 91 and 130 are allowed over a gap without setting it first. The
    // other ten values are in both.
    flag({33, 34, 90, 96, 97, 102, 129, 151, 153, 162, 180, 187}, LR_TF_SEQ_FIRST);
    // The records that carry a second (page or extent) sequence.
    aRow[LR_SET_PAGE_SEQ].byExtSeqOff = 8;
    // These offsets count from the start of the content, including the 8-byte page sequence: 8 + 4
    // for dwOffset gives 12. They are not derived from the lists, so they have to follow any
    // change to the fields in front.
    aRow[LR_GAM_FREE_EXTENT].byExtSeqOff = 12;
    // 8 for the page sequence, 2 for wIter, 8 for pippExt and 8 for pSnapSCN make 26.
    aRow[LR_PFS_ADD_EXTENT].byExtSeqOff = 26;
    aRow[LR_US_INFOCTRL_ADD_EXTENT].byExtSeqOff = 20;
    aRow[LR_US_UCTRL_BLOCK_UPDATE_INIT_SEQUENCE].byExtSeqOff = 8;
    // 8 for the page sequence, then 8 + 8 + 4 for start page, next-list extent and page count,
    // make 28.
    aRow[LR_US_ADD_EXTENT].byExtSeqOff = 28;
    aRow[LR_US_UPDATE_INIT_SEQUENCE].byExtSeqOff = 8;
    aRow[LR_US_NTA].dwFlags |= LR_TF_PRINT_BARE;

    // Undo records: the 7-byte head (type, file, page), then these fields.
    undo(LR_GAM_ALLOC_EXTENT, {U32("dwOffset")});
    // segIndex is taken from the page, not from an argument. isSelfDeleted at position 6 decides
    // whether wRefreshSize is there, while the item bytes are present in either case.
    undo(LR_PLBLOCK_INSERT_ITEM,
         {PAGESEG("segIndex"), U8("byItsOff"), TAIL("pIts"), U16("wFscSize"), U16("wItemSize"),
          BYTES("sItem", 4), U8("isSelfDeleted"), cond(U16("wRefreshSize"), 6)});
    // The redo record names just the item's position; this one also keeps the item's bytes, sized
    // by field 3, because they cannot be recovered from a position alone.
    undo(LR_PLBLOCK_DELETE_ITEM, {PAGESEG("segIndex"), U8("byItsOff"), TAIL("pIts"), U16("wItemSize"),
                                  BYTES("sItem", 3), U16("wRefreshSize"), U8("byItsId"), U16("wFscSize")});
    // Nine fields and also nine writer arguments: PAGESEG takes none and REVUAREA takes two, which
    // cancel out. Count arguments by encoding, not by list length.
    undo(LR_PLBLOCK_UPDATE_ITEM,
         {PAGESEG("segIndex"), U8("byItsOff"), TAIL("pIts"), U16("wItemSize"), BYTES("sItem", 3),
          REVUAREA("pUArea"), U16("wRefreshSize"), U8("byItsId"), U16("wFscSize")});
    undo(LR_PLBLOCK_MAKE_UPDATE_ITEM, {PAGESEG("segIndex"), U8("byItsOff"), TAIL("pIts"), U16("wItemSize"),
                                       BYTES("sItem", 3), U8("byItsId"), U16("wFscSize")});
    undo(LR_PLBLOCK_BULK_LOAD, {});
    undo(LR_SHDR_INIT, {Q64("segId"), U16("wTableSpaceId"), U64("lwCreateSequence")});
    // The slot's flag is at position 1 here because wItemId comes first; in the other heap undo
    // lists the flag is at position 0.
    undo(LR_PHBLOCK_INSERT_ITEM,
         {U16("wItemId"), U8("bIsItsReuse"), U8("byOrigItsId"), HSLOT("pOrigItsSlot", 1), U8("byPagePfs"),
          U8("bySameIts"), U8("byInsertItemType")});
    // Takes nine arguments for eight fields, because the reverse update area is built from the old
    // image and the forward area.
    for (Uint32_t t : {LR_PHBLOCK_DEC_UPDATE_ITEM, LR_PHBLOCK_INC_UPDATE_ITEM}) {
        undo(t, {U8("bIsItsReuse"), U8("byOrigItsId"), HSLOT("pOrigItsSlot", 0), U16("wItemId"),
                 REVUAREA("pUArea"), U8("byPagePfs"), U8("bSameIts"), U8("byUpLogItemType")});
    }
    undo(LR_PHBLOCK_DELETE_ITEM,
         {U8("bIsItsReuse"), U8("byOrigItsId"), HSLOT("pOrigItsSlot", 0), U16("wItemId"), U16("wItemSize"),
          BYTES("sData", 4), U8("byPagePfs"), U8("bSameIts"), U8("byDeleteItemType")});
    undo(LR_PHBLOCK_MARKUPDATE_ITEM, {U8("bIsItsReuse"), U8("byOrigItsId"), HSLOT("pOrigItsSlot", 0),
                                      U16("wItemId"), U8("byPagePfs"), U8("bSameIts")});
    // One zero byte is written after the head and the writer passes no argument for it. The field
    // still has to be listed, or the record would be a byte shorter.
    undo(LR_PHBLOCK_BULKLOAD_PAGE, {ZERO8("byUnused")});
    undo(LR_PHBLOCK_DPLOAD_PAGE, {U8("byItsNum")});
    undo(LR_PHBLOCK_INVALID_ITEM,
         {U8("bIsItsReuse"), HSLOT("pOrigItsSlot", 0), U8("byPagePfs"), U16("wReleaseSize")});
    undo(LR_LIBLOCK_SET_PARENT_SIBLING, {U8("itsReUsed"), LOBTAIL("pIts", 0), PID("pipParent")});
    undo(LR_LIBLOCK_SET_PREV_SIBLING, {U8("itsReUsed"), LOBTAIL("pIts", 0), PID("pipPrev")});
    undo(LR_LIBLOCK_SET_NEXT_SIBLING, {U8("itsReUsed"), LOBTAIL("pIts", 0), PID("pipNext")});
    undo(LR_LIBLOCK_INSERT, {});
    // The bytes are sized by wOriSize, position 3, so the old content can be put back even when
    // the new size differs.
    undo(LR_LIBLOCK_UPDATE, {U8("itsReUsed"), LOBTAIL("pIts", 0), U16("wOffset"), U16("wOriSize"),
                             U16("wNewSize"), BYTES("sBuffer", 3)});
    undo(LR_LIBLOCK_DELETE, {U8("itsReUsed"), LOBTAIL("pIts", 0)});
    // None of these three has an undo field list, so they carry this flag without LR_TF_UNDO.
    flag({LR_EMPTY_LOG, LR_PREPARE_COMMIT, LR_US_NTA}, LR_TF_UNDO_NOOP);
}

// The single access point to the table; the lookups below go through it, which means none of them
// can see a partly filled row.
const LRTable &lr_table()
{
    // Built on the first call, and C++ guarantees that concurrent first callers wait until the
    // constructor has finished. Being a local static, it is also usable from another file's static
    // initialisation.
    static const LRTable s_table;
    return s_table;
}

} // namespace

// A value inside the range but without an enumerator still yields a row, with szName NULL and no
// flags, so a non-null result does not prove that the type is in use. The row lives in the static
// table and must not be freed.
const LRTypeInfo_t *LRGetTypeInfo(Uint32_t dwType)
{
    if (dwType >= LR_TYPE_COUNT) {
        return nullptr;
    }
    return &lr_table().aRow[dwType];
}

// Does not return null: a value out of range gets the same text that the constructor gave to
// unnamed values.
const char *LRGetPrintName(Uint32_t dwType)
{
    const LRTypeInfo_t *pInfo = LRGetTypeInfo(dwType);
    return pInfo != nullptr ? pInfo->szPrintName : m_szUnknownPrint;
}

// The cast only fits the String_t return type. The text is a string literal, so callers must not
// write to it or free it.
String_t lr_get_type_string(Mode8_t byLogType)
{
    return const_cast<String_t>(LRGetPrintName(byLogType));
}

// Can differ from LRGetPrintName for the same value: LR_SQL is "LR_SQL" here but unknown to the
// printer.
const char *LRGetTraceName(Uint32_t dwType)
{
    const LRTypeInfo_t *pInfo = LRGetTypeInfo(dwType);
    return pInfo != nullptr ? pInfo->szTraceName : m_szUnknownTrace;
}
