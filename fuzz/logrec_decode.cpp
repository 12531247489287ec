// Fuzz target: the log-record decoders.
//
// The first byte chooses what the rest is: a redo change-vector content
// (the second byte its type), an undo record, or an undo block image.  A
// redo content that decodes must encode back to the same bytes; every field
// a decoder hands out must lie inside the bytes it was given (each input is
// copied to a heap buffer of exactly its length, so the sanitizer sees any
// read past it); the undo readers, the undo application on a private page
// and the chain walks over the block image must end without a fault.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/storage/logrec/lr.h"
#include "src/storage/logrec/lr_undo_chain.h"

namespace {

void check_inside(const LRDecoded_t &dec, const Uint8_t *pBase, size_t nSize)
{
    for (Count_t i = 0; i < dec.dwFields; i++) {
        const LRValue_t &v = dec.aValue[i];
        if (!v.bPresent) {
            continue;
        }
        if (v.p < pBase || v.p + v.dwLen > pBase + nSize) {
            abort();
        }
    }
}

// Rebuilds writer arguments from a decoded redo record and checks that they
// encode to the same bytes.
void check_redo_round_trip(Uint32_t dwType, const LRDecoded_t &dec, const Uint8_t *pContent, size_t nSize)
{
    LRArg_t aArgs[LR_MAX_FIELDS] = {};
    SnapshotDesc_t aSnap[LR_MAX_FIELDS] = {};
    URUpdateArea_t aArea[LR_MAX_FIELDS] = {};
    std::vector<std::vector<URUpdatePart_t>> parts(dec.dwFields);
    for (Count_t i = 0; i < dec.dwFields; i++) {
        const LRField_t &f = dec.aFields[i];
        const LRValue_t &v = dec.aValue[i];
        aArgs[i].v = v.v;
        aArgs[i].p = v.p;
        switch (f.byEnc) {
        case LR_ENC_SLOT:
        case LR_ENC_SLOT_TAIL:
        case LR_ENC_LOB_TAIL:
            aArgs[i].p = &v.its;
            break;
        case LR_ENC_SNAP_PXID:
            aSnap[i].pXid.QuadPart = v.v;
            aArgs[i].p = &aSnap[i];
            break;
        case LR_ENC_UAREA:
            parts[i].resize(v.bPresent ? v.v : 0);
            if (!LRUpdateAreaParts(&v, parts[i].data(), parts[i].size())) {
                abort();
            }
            // The one-part reader agrees with the whole-area reader.
            for (Count_t k = 0; k < parts[i].size() && k < 4; k++) {
                URUpdatePart_t one;
                if (!LRUpdateAreaPart(&v, k, &one) || one.sNewVal != parts[i][k].sNewVal ||
                    one.wValOff != parts[i][k].wValOff || one.wNewSize != parts[i][k].wNewSize) {
                    abort();
                }
            }
            aArea[i].pURUpdatePart = parts[i].data();
            aArea[i].wPartToUpdate = (Count16_t)parts[i].size();
            aArgs[i].p = &aArea[i];
            break;
        default:
            if (!v.bPresent && aArgs[i].p == nullptr) {
                // A field left out by its condition: any non-null pointer.
                aArgs[i].p = pContent;
            }
            break;
        }
    }
    std::vector<Uint8_t> out(LR_MAX_CONTENT);
    Size16_t wSize = 0;
    if (!LREncodeRedo(dwType, dec.lwPageSeq, aArgs, dec.dwFields, out.data(), out.size(), &wSize) ||
        wSize != nSize || (nSize != 0 && memcmp(out.data(), pContent, nSize) != 0)) {
        abort();
    }
}

Bool_t fuzz_undo_op(const LRUndoCall_t *pCall)
{
    return pCall->pDec != nullptr ? TRUE : FALSE;
}

void fuzz_log_line(const char *) {}

struct BlockSource {
    const Uint8_t *pImage;
    static Bool_t read(void *pCtx, PageIdPart_t pip, Uint8_t *pOut)
    {
        if (pip.dwPageId % 3 == 2) {
            return FALSE;
        }
        memcpy(pOut, static_cast<BlockSource *>(pCtx)->pImage, PAGE_SIZE_DATA);
        return TRUE;
    }
};

Bool_t visit_record(void *, const LRUndoRecordRef_t *pRef)
{
    RowIdPart_t rip;
    return isNTAUndoLog((Size32_t)pRef->dwSize, pRef->sRecord, &rip) ? FALSE : TRUE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static const bool s_bOps = [] {
        for (Uint32_t t = 0; t < LR_TYPE_COUNT; t++) {
            LRRegisterUndoOp(t, fuzz_undo_op);
        }
        LRHooks_t hooks = {};
        hooks.pfnLogLine = fuzz_log_line;
        LRSetHooks(&hooks);
        return true;
    }();
    (void)s_bOps;
    if (nSize < 2) {
        return 0;
    }
    const Uint8_t byMode = pData[0] % 3;
    if (byMode == 0) {
        const Uint32_t dwType = pData[1];
        const size_t n = nSize - 2 > 0xFFFF ? 0xFFFF : nSize - 2;
        std::vector<Uint8_t> content(pData + 2, pData + 2 + n);
        LRDecoded_t dec;
        if (LRDecodeRedo(dwType, (Size16_t)n, content.data(), &dec)) {
            check_inside(dec, content.data(), n);
            check_redo_round_trip(dwType, dec, content.data(), n);
        }
        (void)LRReadLogSeq((LogType_t)dwType, (Size16_t)n, content.data());
        return 0;
    }
    std::vector<Uint8_t> rec(pData + 1, pData + nSize);
    if (byMode == 1) {
        LRDecoded_t dec;
        if (LRDecodeUndo(rec.size(), rec.data(), &dec)) {
            check_inside(dec, rec.data(), rec.size());
        }
        IntTxnSlot_t its = {};
        Id16_t wItem = 0xFFFF;
        Size16_t wFsc = 0;
        RowIdPart_t rip;
        (void)LRUndoForVisiable((Size32_t)rec.size(), rec.data(), (Caddr_t)&its, &wItem);
        (void)LRUndoGetPrevIts((Size32_t)rec.size(), rec.data(), (Caddr_t)&its, &wFsc);
        (void)isNTAUndoLog((Size32_t)rec.size(), rec.data(), &rip);
        std::vector<Uint8_t> page(PAGE_SIZE_DATA, 0);
        AcXid_t aXid = {};
        PhyXid_t pXid = {};
        (void)LRUndo(aXid, pXid, rip, reinterpret_cast<PageP_t>(page.data()), (Size32_t)rec.size(),
                     rec.data());
        return 0;
    }
    // An undo block image; the walks start from addresses the input names.
    if (rec.size() < 16) {
        return 0;
    }
    std::vector<Uint8_t> image(PAGE_SIZE_DATA, 0);
    memcpy(image.data(), rec.data(), rec.size() < PAGE_SIZE_DATA ? rec.size() : PAGE_SIZE_DATA);
    BlockSource src{image.data()};
    const LRUndoPageSource_t source{BlockSource::read, &src};
    RowIdPart_t rip;
    memcpy(&rip.QuadPart, rec.data(), 8);
    SegIdPart_t sip;
    memcpy(&sip.QuadPart, rec.data() + 8, 8);
    (void)LRUndoWalkRollback(&source, rip, sip, visit_record, nullptr);
    IntTxnSlot_t its = {};
    its.ripUla = rip;
    (void)LRUndoWalkSlotHistory(&source, (rec[0] & 1) ? LR_HISTORY_HEAP : LR_HISTORY_LEAF, &its, nullptr,
                                nullptr);
    return 0;
}
