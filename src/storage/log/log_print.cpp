// The log printers (see log_print.h).  Every byte they read is inside the
// buffer they were given: lengths come from the record or block and are
// checked against its end first.
#include "src/storage/log/log_print.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "os/bytes.h"
#include "os/threadvar.h"
#include "src/storage/sm_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_vmem.h"
#include "src/storage/log/log_internal.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/logrec/lr_type.h"

// Turns stored log data into readable trace output. The range printers (by block number, by LSN,
// from an archive file) read one block at a time and pass it to log_print_block, which walks its
// pieces, can list each one, and joins them into whole records in a buffer that lives across
// blocks. A completed record is expanded and handed to the caller's tmLogPrintFunc together with
// lrLogPrintFunc. LRLogPrint and print_undo_insert_content work on single records, decoding them
// and printing each field by its kind. Text and typed values leave through the two shared function
// pointers below, so nothing is written until LOGSetTraceWriters has installed them.
static LOGTraceWriteFN_t LOG_m_fnTraceWrite = nullptr;
static LOGTracePrintFN_t LOG_m_fnTracePrint = nullptr;

// Either pointer may be null, which silences that kind of output. The two stores are separate, so
// another thread can for a moment see the new text writer with the old value printer.
void LOGSetTraceWriters(LOGTraceWriteFN_t fnWrite, LOGTracePrintFN_t fnPrint)
{
    // Release here pairs with the acquire loads in log_trace_text and trace_value: a thread that
    // sees the pointer also sees what was written before it was installed.
    __atomic_store_n(&LOG_m_fnTraceWrite, fnWrite, __ATOMIC_RELEASE);
    __atomic_store_n(&LOG_m_fnTracePrint, fnPrint, __ATOMIC_RELEASE);
}

// Formats into a stack buffer and passes the result on as one string; no newline is added, so
// callers put it in the format themselves.
void log_trace_text(const char *szFormat, ...)
{
    // Loaded once into a local, so the pointer tested is the pointer called even if the writers
    // are changed meanwhile.
    LOGTraceWriteFN_t fn = __atomic_load_n(&LOG_m_fnTraceWrite, __ATOMIC_ACQUIRE);
    if (fn == nullptr)
        return;
    // Longer output is cut at 1023 characters plus the terminator, which matters for the
    // single-line form of print_buffer.
    char sz[1024];
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(sz, sizeof sz, szFormat, ap);
    va_end(ap);
    fn(sz);
}

namespace {

// lwKind tells the installed printer how to read the storage behind pValue, so the two must match.
// Several callers pass the address of a local, which is valid only during the call.
void trace_value(const char *szLabel, const void *pValue, Int_t lwKind)
{
    LOGTracePrintFN_t fn = __atomic_load_n(&LOG_m_fnTracePrint, __ATOMIC_ACQUIRE);
    if (fn != nullptr)
        fn(szLabel, pValue, lwKind);
}

// Kinds 11, 13 and 1 send 8, 16 and 32 bits; any other kind gets the full 64. Higher bits are
// dropped: 0x12345 with kind 13 goes out as 0x2345.
void print_u(const char *szLabel, Uint64_t v, Int_t lwKind)
{
    // The value goes out in aligned storage of its kind's width.
    Uint8_t b8 = (Uint8_t)v;
    Uint16_t w16 = (Uint16_t)v;
    Uint32_t d32 = (Uint32_t)v;
    switch (lwKind) {
    case 11:
        trace_value(szLabel, &b8, lwKind);
        break;
    case 13:
        trace_value(szLabel, &w16, lwKind);
        break;
    case 1:
        trace_value(szLabel, &d32, lwKind);
        break;
    default:
        trace_value(szLabel, &v, lwKind);
        break;
    }
}

// Kind 3 takes a pointer and a 16-bit length in one struct, so n must stay below 65536. The bytes
// are not copied here and have to remain valid through the call.
void print_bytes(const char *szLabel, const Uint8_t *p, Uint32_t n)
{
    struct {
        const Uint8_t *p;
        Uint16_t w;
    } s{p, (Uint16_t)n};
    trace_value(szLabel, &s, 3);
}

// The source has a length but no terminator, so it is copied and closed with a zero first. At most
// 259 bytes are kept: n = 300 gives k = 259.
void print_text(const char *szLabel, const Uint8_t *p, Uint32_t n)
{
    char sz[260];
    Uint32_t k = n < sizeof sz - 1 ? n : (Uint32_t)sizeof sz - 1;
    memcpy(sz, p, k);
    sz[k] = '\0';
    trace_value(szLabel, sz, 7);
}

// Prints one slot as separate values, building each label from szArg, for example "x->lwScn" for
// szArg "x".
void print_slot(const char *szArg, const LRValue_t &v)
{
    char sz[128];
    snprintf(sz, sizeof sz, "%s->lwScn", szArg);
    trace_value(sz, &v.its.lwScn, 9);
    snprintf(sz, sizeof sz, "%s->ripUla", szArg);
    trace_value(sz, &v.its.ripUla, 10);
    // The transaction id is printed only when the decoder marked it as present.
    if (v.bHasXid) {
        snprintf(sz, sizeof sz, "%s->upXid", szArg);
        trace_value(sz, &v.its.upXid, 6);
    }
}

// The parts are walked until LRUpdateAreaPart returns false; the value in v.v is printed but does
// not bound the loop.
void print_uarea(const LRValue_t &v)
{
    print_u("pUArea->wPartToUpdate", v.v, 13);
    URUpdatePart_t part;
    for (Count_t i = 0; LRUpdateAreaPart(&v, i, &part); ++i) {
        print_u("pUPartIter->wValOff", part.wValOff, 13);
        print_u("pUPartIter->wOrigSize", part.wOrigSize, 13);
        print_u("pUPartIter->wNewSize", part.wNewSize, 13);
        print_bytes("pUPartIter->sNewVal", part.sNewVal, part.wNewSize);
    }
}

// Prints the decoded fields in content order by the schema's kinds.
void print_fields(const LRDecoded_t &d)
{
    // Bounded by the array size as well as the decoded count, since both arrays are indexed by i.
    for (Count_t i = 0; i < d.dwFields && i < LR_MAX_FIELDS; ++i) {
        const LRField_t &f = d.aFields[i];
        const LRValue_t &v = d.aValue[i];
        // A null label and an empty one differ: null falls back to szName below, while an empty
        // string hides the field, as do LR_PK_NONE and a field absent from this record.
        if (!v.bPresent || (f.szLabel != nullptr && f.szLabel[0] == '\0') || f.byPrint == LR_PK_NONE)
            continue;
        const char *szLabel = f.szLabel != nullptr ? f.szLabel : f.szName;
        switch (f.byPrint) {
        case LR_PK_BYTES:
        case LR_PK_DESC:
        case LR_PK_UDESC:
            if (v.p != nullptr)
                print_bytes(szLabel, v.p, v.dwLen);
            break;
        case LR_PK_TEXT:
            if (v.p != nullptr)
                print_text(szLabel, v.p, v.dwLen);
            break;
        case LR_PK_SLOT:
            print_slot(szLabel, v);
            break;
        case LR_PK_UAREA:
            print_uarea(v);
            break;
        // The remaining print kinds double as the kind codes of the trace printer, so byPrint is
        // passed straight through. A new kind that needs its own layout must get a case above.
        default:
            print_u(szLabel, v.v, f.byPrint);
            break;
        }
    }
}

} // namespace

// Prints the redo content of one record. It returns TRUE on every path, including unknown types
// and content that does not decode, so one odd record does not stop a caller that checks the
// result.
Bool_t LRLogPrint(LogType_t byLogType, Size16_t wLogSize, Caddr_t sLogContent, Bool_t bVerbose)
{
    (void)bVerbose;
    if (wLogSize == 0 || sLogContent == nullptr)
        return TRUE;
    Uint32_t t = (Uint32_t)byLogType;
    KvReader r(sLogContent, wLogSize);
    if (t < LR_SMO_START) {
        // Cache records are skipped without a message unless the calling thread has its storage
        // variables set up and is marked as a slave redo thread.
        if (t == LR_CACHE && (SMVars() == nullptr || !SMVars()->bSlaveRedoThread))
            return TRUE;
        LRDecoded_t d;
        // These types are not given to the field decoder; only the leading 64-bit value is
        // printed, and nothing if it cannot be read.
        if (t == LR_EMPTY_LOG || t == LR_TIMEPOINT_LOG || t == LR_FLUSH_DIRTY_PAGES) {
            Uint64_t lwSeq;
            if (r.le64(&lwSeq))
                print_u("lwPageSeq", lwSeq, 2);
            return TRUE;
        }
        if (LRDecodeRedo(t, wLogSize, sLogContent, &d)) {
            print_fields(d);
            return TRUE;
        }
        log_trace_text("log_print_lr : unknow log type. logtype:%d ", (int)t);
        return TRUE;
    }
    // From LR_SMO_START upwards the leading 64-bit value is printed before the type is looked up,
    // so it appears even when the type turns out to be unknown.
    Uint64_t lwSeq;
    if (r.le64(&lwSeq))
        print_u("lwPageSeq", lwSeq, 2);
    const LRTypeInfo_t *pInfo = LRGetTypeInfo(t);
    // Marker entries and entries without a name are reported the same way as types missing from
    // the table.
    if (pInfo == nullptr || (pInfo->dwFlags & LR_TF_MARKER) != 0 || pInfo->szName == nullptr) {
        log_trace_text("log_print_lr : unknow log type. logtype:%d ", (int)t);
        return TRUE;
    }
    // For bare types the leading value already printed is the whole output.
    if ((pInfo->dwFlags & LR_TF_PRINT_BARE) != 0)
        return TRUE;
    LRDecoded_t d;
    if (!LRDecodeRedo(t, wLogSize, sLogContent, &d)) {
        log_trace_text("log_print_lr : unknow log type. logtype:%d ", (int)t);
        return TRUE;
    }
    print_fields(d);
    return TRUE;
}

// The content starts with a type byte. For LR_US_NTA a 64-bit value follows at offset 1; for other
// types a 16-bit file id at offset 1 and a 32-bit page id at offset 3. The opening and closing
// brackets are written even for null or empty content.
void print_undo_insert_content(Caddr_t sRecordContent, Size_t wRecordSize)
{
    log_trace_text("sRecordContent(");
    if (sRecordContent != nullptr && wRecordSize >= 1) {
        Uint32_t t = sRecordContent[0];
        trace_value("byLogType", lr_get_type_string((Mode8_t)t), 7);
        LRDecoded_t d;
        // Each fixed part is read only if the content reaches its end: 1 + 8 = 9 bytes here, and 1
        // + 2 + 4 = 7 bytes in the other branch.
        if (t == LR_US_NTA) {
            if (wRecordSize >= 9)
                print_u("ripNTAUla", kv_get_le64(sRecordContent + 1), 10);
        } else {
            if (wRecordSize >= 7) {
                print_u("wFileId", kv_get_le16(sRecordContent + 1), 13);
                print_u("dwPageId", kv_get_le32(sRecordContent + 3), 1);
            }
            // The type range is tested before the decoder is called, and a decoder failure gives
            // the same message as a type outside the range.
            if (t >= 73 && t <= 203 && LRDecodeUndo(wRecordSize, sRecordContent, &d))
                print_fields(d);
            else
                log_trace_text("print_undo_insert_content : unknow log type. logtype:%d ", (int)t);
        }
    }
    log_trace_text(")");
}

// Hex dump of dwSize bytes from dwOffset, with lines aligned to multiples of dwByteCountPerLine
// and an optional character column. Zero bytes per line puts everything from offset 0 to the end
// on one line without a newline.
void print_buffer(const Uint8_t *sBuffer, Off_t dwOffset, Size_t dwSize, Size_t dwByteCountPerLine,
                  Bool_t bPrintChar)
{
    Size_t dwEndoff = dwOffset + dwSize;
    bool bSingleLine = false;
    if (dwByteCountPerLine == 0) {
        dwByteCountPerLine = dwEndoff;
        bSingleLine = true;
    }
    // Must come before the division below: with no bytes per line and an end offset of zero the
    // divisor would be zero, and this test returns first.
    if (dwOffset >= dwEndoff || sBuffer == nullptr)
        return;
    Size_t dwCuroff = dwOffset;
    char sz[64];
    for (;;) {
        Size_t dwLineOff = dwCuroff / dwByteCountPerLine * dwByteCountPerLine;
        std::string line;
        snprintf(sz, sizeof sz, "0x%08x: ", (unsigned)dwLineOff);
        line += sz;
        for (Size_t i = dwLineOff; i < dwLineOff + dwByteCountPerLine; ++i) {
            if (i >= dwCuroff && i < dwEndoff) {
                snprintf(sz, sizeof sz, "%02X ", sBuffer[i]);
                line += sz;
            } else {
                line += "   ";
            }
        }
        if (bPrintChar) {
            line += "   ";
            for (Size_t i = dwLineOff; i < dwLineOff + dwByteCountPerLine; ++i) {
                if (i >= dwCuroff && i < dwEndoff)
                    line += isprint(sBuffer[i]) ? (char)sBuffer[i] : '.';
                else
                    line += "   ";
            }
        }
        if (bSingleLine) {
            log_trace_text("%s", line.c_str());
            return;
        }
        line += "\n";
        log_trace_text("%s", line.c_str());
        dwCuroff = dwLineOff + dwByteCountPerLine;
        if (dwCuroff >= dwEndoff)
            return;
    }
}

// Returns null for type 6 and for anything above 9; log_print_block relies on that to recognise an
// invalid piece.
const char *log_record_type_str(Uint32_t dwType)
{
    static const char *const aszNames[] = {"LR_NORMAL",    "LR_HEAD",     "LR_CONTINUE", "LR_TAIL",
                                           "LR_FILEEND",   "LR_BLOCKEND", nullptr,       "LR_EMPTY",
                                           "LR_NORMAL_NC", "LR_HEAD_NC"};
    return dwType < 10 ? aszNames[dwType] : nullptr;
}

// The widths only set up the columns; the logical rows beneath them come from the caller's print
// function.
void log_print_title(Bool_t bShowPhysical)
{
    if (bShowPhysical)
        log_trace_text("%-10s%-16s%-10s%-20s\n", "offset", "type", "size", "lsn");
    else
        log_trace_text("%-20s%-12s%-12s%-20s%-12s%-20s%-12s\n", "LogLsn", "TmLogType", "TxnId", "LsnPrev",
                       "LRType", "PageId", "datapagesize");
}

// Prints one block and feeds its pieces into plr, which must be the same buffer for consecutive
// blocks so that a record spanning them can be joined. A null plr turns the logical view off.
// Returns FALSE for a malformed piece or a record that does not expand, and the range printers
// stop there.
Bool_t log_print_block(Id16_t wFileId, Uint64_t lwBlockId, const Uint8_t *b, LogPrintRecordBufferP_t plr,
                       Bool_t bShowPhysical, Bool_t bVerbose, Bool_t bShowRawData,
                       TMLogPrintFunc_t tmLogPrintFunc, LRLogPrintFunc_t lrLogPrintFunc)
{
    Lsn_t blk = log_block_lsn(b);
    if (bVerbose)
        log_trace_text("File: %u  Block: %llu  CRC: %llu  StartLSN: %llu \n", (unsigned)wFileId,
                       (unsigned long long)lwBlockId, (unsigned long long)kv_get_le64(b),
                       (unsigned long long)blk);
    bool bEmpty = true;
    // Starts after the first 8 bytes, which hold the checksum, so a block with nothing but zeros
    // behind it counts as empty and is not an error.
    for (Uint32_t i = 8; i < LOG_BLOCK_BYTES && bEmpty; ++i)
        bEmpty = b[i] == 0;
    if (bEmpty) {
        if (bVerbose)
            log_trace_text("empty block\n");
        return TRUE;
    }
    // Remembers that the dump is already out, so an error further down does not print the block a
    // second time.
    bool bRawShown = false;
    if (bShowRawData) {
        print_buffer(b, 0, LOG_BLOCK_BYTES, 32, TRUE);
        bRawShown = true;
    }
    Uint32_t off = LOG_BLOCK_HEAD_SIZE;
    // The walk also ends when fewer than three bytes remain, without an LR_BLOCKEND piece. The
    // unsigned subtraction cannot wrap, because every piece stepped over was first checked to fit.
    while (LOG_BLOCK_BYTES - off >= 3) {
        Uint32_t t = log_piece_type(b + off);
        Uint32_t len = log_piece_len(b + off);
        const char *szName = log_record_type_str(t);
        // The name is tested first, as the length of an unknown type means nothing. LR_BLOCKEND is
        // exempt from the size check because the walk stops at it and never uses its length to
        // move on.
        if (szName == nullptr || (t != LR_BLOCKEND && LOG_PIECE_HEAD_SIZE + len > LOG_BLOCK_BYTES - off)) {
            if (szName == nullptr)
                log_trace_text("error: invalid log record type %u\n", t);
            else
                log_trace_text("error: too big size %u\n", len);
            if (!bRawShown)
                print_buffer(b, 0, LOG_BLOCK_BYTES, 32, TRUE);
            return FALSE;
        }
        if (bShowPhysical)
            log_trace_text("offset: %-6u type: %-14s size: %-6u lsn: %llu\n", off, szName, len,
                           (unsigned long long)(blk + off));
        if (t == LR_BLOCKEND)
            break;
        // An empty piece advances the walk by its head alone; the stored length was only checked
        // and listed above.
        if (t == LR_EMPTY)
            len = 0;
        if (plr != nullptr && plr->sBuffer != nullptr) {
            const Uint8_t *d = b + off + LOG_PIECE_HEAD_SIZE;
            bool bStart = log_piece_starts_record(t);
            // A continuing piece is accepted only if a record is open (lsnRecord not 0) and this
            // is the block that record expects next. After a gap in the blocks it is skipped
            // instead of being joined to the wrong record.
            if (bStart || plr->lsnRecord == 0 || plr->lsnNext != blk) {
                if (!bStart) {
                    off += LOG_PIECE_HEAD_SIZE + len;
                    continue; // a piece of a record that began before the printed range
                }
                plr->lsnRecord = blk + off;
                plr->dwSize = 0;
                // The _NC types carry content that is not compressed; log_expand_record needs to
                // know which form the joined bytes have. Only the first piece decides this.
                plr->bComp = (t == LR_NORMAL || t == LR_HEAD) ? TRUE : FALSE;
            }
            if (plr->dwSize + len <= plr->dwCapacity) {
                memcpy(plr->sBuffer + plr->dwSize, d, len);
                plr->dwSize += len;
            }
            // The record goes on in the following block, so its start address is noted. For a
            // piece in the block at 1024, with 512-byte blocks, lsnNext becomes 1536.
            if (t == LR_HEAD || t == LR_HEAD_NC || t == LR_CONTINUE) {
                plr->lsnNext = blk + LOG_BLOCK_BYTES;
            } else {
                // The output buffer lives only for this one record and is freed after the
                // callback, so the callback must not keep a pointer into it.
                Uint8_t *sOut = static_cast<Uint8_t *>(malloc(LOG_MAX_RECORD_SIZE));
                Size32_t dwOut = 0;
                Bool_t bOk = sOut != nullptr && log_expand_record(plr->sBuffer, plr->dwSize, plr->bComp, sOut,
                                                                  LOG_MAX_RECORD_SIZE, &dwOut);
                if (bOk && tmLogPrintFunc != nullptr)
                    tmLogPrintFunc(plr->lsnRecord, sOut, dwOut, bVerbose, lrLogPrintFunc);
                free(sOut);
                // Closes the record before the result is checked, so stray continuing pieces that
                // follow are skipped until a new record starts.
                plr->lsnRecord = 0;
                if (!bOk)
                    return FALSE;
            }
        }
        off += LOG_PIECE_HEAD_SIZE + len;
    }
    return TRUE;
}

// Lists the stored header of each log file in use, reusing one block buffer. Files that are closed
// or whose header cannot be read are passed over silently.
void LOGDumpLogFileHeader(void)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    if (pli == nullptr)
        return;
    Caddr_t b = OSVirtualAlloc(LOG_BLOCK_BYTES);
    if (b == nullptr)
        return;
    for (Uint32_t f = 0; f < LOG_MAX_GROUPS; ++f) {
        LogFileIndexP_t pfi = &pli->alfiLogFileIndex[f];
        // Held in shared mode across the read and the printing, so the slot is not changed by a
        // holder of the exclusive lock while its handle is in use.
        OSAcquireMutexS(&pfi->rwlLogFileInfoLock, "LOGDumpLogFileHeader");
        if (pfi->bInUse && pfi->hFile != nullptr && log_read_log(pfi, b, 0xFFFFFFFFu, 1)) {
            char szTime[32] = "";
            // The header fields are taken at fixed byte offsets as little-endian values, so a
            // change in the header layout must be repeated here. If the time cannot be converted,
            // szTime stays empty.
            time_t tm = (time_t)kv_get_le64(b + 32);
            struct tm tmLocal;
            if (localtime_r(&tm, &tmLocal) != nullptr)
                strftime(szTime, sizeof szTime, "%Y-%m-%d %H:%M:%S", &tmLocal);
            char szPath[LOGFILE_PATH_SIZE];
            // The path is copied at full width and terminated by hand, as the stored bytes need
            // not end in a zero.
            memcpy(szPath, b + 89, sizeof szPath - 1);
            szPath[sizeof szPath - 1] = '\0';
            log_trace_text(
                "File Id: %u Path: %s\n    Creation Time: %s File Status: %u CurrentLVN: %llu Parent LVN: "
                "%llu Verify Code: %llu \n    Real Blocks: %llu Init Blocks: %llu Next Blocks: %llu Max "
                "Blocks: %llu Scale Extend: %u\n",
                f, szPath, szTime, (unsigned)kv_get_le16(b + 72), (unsigned long long)kv_get_le64(b + 16),
                (unsigned long long)kv_get_le64(b + 24), (unsigned long long)kv_get_le64(b + 8),
                (unsigned long long)kv_get_le64(b + 40), (unsigned long long)kv_get_le64(b + 48),
                (unsigned long long)kv_get_le64(b + 56), (unsigned long long)kv_get_le64(b + 64),
                (unsigned)b[88]);
        }
        OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
    }
    OSVirtualFree(b);
}

namespace {

// The buffers and framing every range printer shares: one block buffer, a
// record buffer of 1 MiB for the logical view, the column titles when not
// verbose and the opening and closing rule lines.
class RangePrint {
public:
    // A constructor cannot return failure, so the outcome is kept in m_bReady; callers have to
    // check ready() before they use block().
    RangePrint(Bool_t bShowPhysical, Bool_t bShowLogical, Bool_t bVerbose) : m_bLogical(bShowLogical)
    {
        m_b = OSVirtualAlloc(LOG_BLOCK_BYTES);
        if (bShowLogical) {
            m_lr.sBuffer = static_cast<Uint8_t *>(malloc(1 << 20));
            m_lr.dwCapacity = 1 << 20;
        }
        if (m_b == nullptr) {
            log_trace_text("error: OSVirtualAlloc failed\n");
            return;
        }
        if (bShowLogical && m_lr.sBuffer == nullptr) {
            log_trace_text("error: OSLocalMalloc failed\n");
            return;
        }
        m_bReady = true;
        if (!bVerbose)
            log_print_title(bShowPhysical);
        log_trace_text("%s\n", std::string(66, '=').c_str());
    }
    ~RangePrint()
    {
        // The closing line is printed only if the opening one was, while the buffers are released
        // in either case.
        if (m_bReady)
            log_trace_text("%s\n", std::string(66, '-').c_str());
        OSVirtualFree(m_b);
        free(m_lr.sBuffer);
    }
    RangePrint(const RangePrint &) = delete;
    RangePrint &operator=(const RangePrint &) = delete;

    bool ready() const { return m_bReady; }
    Caddr_t block() const { return m_b; }
    // Null when no logical view was asked for, which is how log_print_block learns to skip joining
    // records.
    LogPrintRecordBufferP_t records() { return m_bLogical ? &m_lr : nullptr; }

private:
    Caddr_t m_b = nullptr;
    // Zeroed at the start, so lsnRecord is 0 and no record counts as open before the first block.
    LogPrintRecordBuffer_t m_lr{};
    Bool_t m_bLogical;
    bool m_bReady = false;
};

} // namespace

// Writes no newline after the last item, so the text that follows continues on the same line.
void log_print_segheader(Id16_t wFileId, Uint32_t dwSeg, const LogSegmentIndex_t *ps)
{
    char szType[32];
    log_trace_text("File: %u  Segment: %u \n", (unsigned)wFileId, (unsigned)dwSeg);
    log_trace_text("StartBlockId: %llu   ", (unsigned long long)ps->lwStartBlock);
    log_trace_text("StartLSN: %llu   ", (unsigned long long)ps->lsnStartLSN);
    log_trace_text("BlockCounts:   %llu   ", (unsigned long long)ps->lwBlocks);
    log_trace_text("SegType: %s   ", log_seg_type_name(ps->dwSegType, szType, sizeof szType));
}

// Prints lwCount blocks of one log file, starting at lwBlockId. The file's shared lock is held
// from the checks to the last block, so the range that was checked stays valid. A count of zero
// prints only the frame and succeeds.
Bool_t LogPrintByBlockId(Id16_t wFileId, Uint64_t lwBlockId, Uint64_t lwCount, Bool_t bShowPhysical,
                         Bool_t bShowLogical, Bool_t bVerbose, Bool_t bShowRawData,
                         TMLogPrintFunc_t tmLogPrintFunc, LRLogPrintFunc_t lrLogPrintFunc)
{
    if (!bShowPhysical && !bShowLogical)
        return TRUE;
    if (wFileId >= LOG_MAX_GROUPS) {
        log_trace_text("error: invalid logfile id: %u\n", (unsigned)wFileId);
        return FALSE;
    }
    LogFileIndexP_t pfi = &LOG_g_pliLogInfo->alfiLogFileIndex[wFileId];
    OSAcquireMutexS(&pfi->rwlLogFileInfoLock, "LogPrintByBlockId");
    if (!pfi->bInUse || pfi->hFile == nullptr) {
        OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
        log_trace_text("error: logfile %u does not exist\n", (unsigned)wFileId);
        return FALSE;
    }
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow in
    // lwBlockId + lwCount. With 100 real blocks, block 90 and count 10 pass, while count 11 is
    // refused.
    if (lwBlockId >= pfi->lwRealBlocks || lwCount > pfi->lwRealBlocks - lwBlockId) {
        log_trace_text("error: invalid block id: %llu and count: %llu for realblocks: %llu\n",
                       (unsigned long long)lwBlockId, (unsigned long long)lwCount,
                       (unsigned long long)pfi->lwRealBlocks);
        OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
        return FALSE;
    }
    Bool_t bOk = FALSE;
    {
        RangePrint rp(bShowPhysical, bShowLogical, bVerbose);
        bOk = rp.ready();
        for (Uint64_t k = 0; k < lwCount && bOk; ++k) {
            bOk = log_read_log(pfi, rp.block(), lwBlockId + k, 1) &&
                  log_print_block(wFileId, lwBlockId + k, rp.block(), rp.records(), bShowPhysical, bVerbose,
                                  bShowRawData, tmLogPrintFunc, lrLogPrintFunc);
        }
    }
    OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
    return bOk;
}

// Prints whole blocks: the start is rounded down and the last block is not cut at lsnEnd, so
// records just outside the range can appear. A zero start means the restart LSN and a zero end the
// current end of the log.
Bool_t LogPrintByLSN(Lsn_t lsnStart, Lsn_t lsnEnd, Bool_t bShowPhysical, Bool_t bShowLogical, Bool_t bVerbose,
                     Bool_t bShowRawData, TMLogPrintFunc_t tmLogPrintFunc, LRLogPrintFunc_t lrLogPrintFunc)
{
    if (!bShowPhysical && !bShowLogical)
        return TRUE;
    LogInfoP_t pli = LOG_g_pliLogInfo;
    if (pli == nullptr) {
        ELOGSetLastError_(LOGERR_NOT_IN_LOG, (Uint64_t)lsnStart);
        return FALSE;
    }
    if (lsnStart == 0 || lsnEnd == 0) {
        // Both defaults are read under one hold of the lock, so they belong to the same state of
        // the log.
        OSAcquireMutexS(&pli->rwlLogInfoLock, "LogPrintByLSN");
        if (lsnStart == 0)
            lsnStart = pli->lsnRestartLSN;
        if (lsnEnd == 0)
            lsnEnd = pli->lsnEndLSN;
        OSReleaseMutexS(&pli->rwlLogInfoLock);
    }
    // Created outside the segment loop, so a record that runs from one segment into the next is
    // still joined.
    RangePrint rp(bShowPhysical, bShowLogical, bVerbose);
    if (!rp.ready())
        return FALSE;
    // Segment by segment: each holds a run of consecutive blocks, its data
    // blocks right after its head block.
    Lsn_t blk = LOG_BLOCK_LSN(lsnStart);
    while (blk < lsnEnd) {
        Uint16_t wFile;
        Uint32_t dwSeg;
        // On success the file's lock is held on return, and it is released at the bottom of this
        // loop.
        if (!log_file_seg_find_by_lsn_and_lock(blk, &wFile, &dwSeg)) {
            ELOGSetLastError_(LOGERR_NOT_IN_LOG, (Uint64_t)blk);
            return FALSE;
        }
        LogFileIndexP_t pfi = &pli->alfiLogFileIndex[wFile];
        const LogSegmentIndex_t seg = pfi->plsiSegHeader[dwSeg];
        if (bShowPhysical)
            log_print_segheader(wFile, dwSeg, &seg);
        Lsn_t lsnStop = seg.lsnEndLSN < lsnEnd ? seg.lsnEndLSN : lsnEnd;
        Bool_t bOk = TRUE;
        for (; blk < lsnStop && bOk; blk += LOG_BLOCK_BYTES) {
            // Maps the LSN to a block number, the + 1 below stepping over the segment's head
            // block. With lsnStartLSN 10240, lwStartBlock 5 and blk 11264, k is 2 and block 8 is
            // read.
            Uint64_t k = (blk - seg.lsnStartLSN) / LOG_BLOCK_BYTES;
            bOk = log_read_log(pfi, rp.block(), seg.lwStartBlock + 1 + k, 1) &&
                  log_print_block(wFile, seg.lwStartBlock + 1 + k, rp.block(), rp.records(), bShowPhysical,
                                  bVerbose, bShowRawData, tmLogPrintFunc, lrLogPrintFunc);
        }
        // Released before the result is tested, so the early return does not leave the file
        // locked.
        OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
        if (!bOk)
            return FALSE;
    }
    return TRUE;
}

// The same printing for an archive file, whose LSN range comes from opening it. No log file lock
// is taken, since the blocks are read through this function's own handle.
Bool_t LogAchivePrint(const char *szPath, Bool_t bShowPhysical, Bool_t bShowLogical, Bool_t bVerbose,
                      Bool_t bShowRawData, TMLogPrintFunc_t tmLogPrintFunc, LRLogPrintFunc_t lrLogPrintFunc)
{
    if (!bShowPhysical && !bShowLogical)
        return TRUE;
    Lsn_t lsnStart = 0, lsnEnd = 0;
    Handle_t hFile = log_archive_open_for_print(szPath, &lsnStart, &lsnEnd);
    if (hFile == nullptr)
        return FALSE;
    Bool_t bOk = FALSE;
    {
        RangePrint rp(bShowPhysical, bShowLogical, bVerbose);
        bOk = rp.ready();
        // Block 0 is the file's head; block k + 1 holds the LSN start + 512k.
        Uint64_t lwBlocks = (lsnEnd - lsnStart + LOG_BLOCK_BYTES - 1) / LOG_BLOCK_BYTES;
        for (Uint64_t k = 0; k < lwBlocks && bOk; ++k) {
            bOk = OSReadFile(hFile, rp.block(), (Id32_t)(k + 1), 1);
            if (!bOk)
                ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)0xFFFFFFFFu, ELOGGetLastErrorMsg());
            else
                bOk = log_print_block(0xFFFF, k + 1, rp.block(), rp.records(), bShowPhysical, bVerbose,
                                      bShowRawData, tmLogPrintFunc, lrLogPrintFunc);
        }
    }
    // Reached after success and after failure alike, once the inner scope has printed the closing
    // line and freed the buffers.
    OSCloseFile(hFile);
    return bOk;
}
