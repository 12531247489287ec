// Fuzz target: the redo and undo appliers of leaf and non-leaf index pages.
//
// Input: byte 0 picks a record type (leaf 69 to 83, non-leaf 84 to 89),
// byte 1 how much of the rest overwrites the page (from byte 48) before the
// record is applied; the remaining bytes are the record's content (its page
// sequence first). The page starts as a formatted page holding a few items.
// A refused record or a refused page is a fine answer; a read or write
// outside the page or the record is not. Decoded undo records of the leaf
// types are also applied through the undo appliers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "access/iblock.h"
#include "access/plblock.h"
#include "src/storage/logrec/lr.h"

namespace {

struct alignas(8) PageBuf {
    Uint8_t b[PAGE_SIZE_DATA];
};

void leaf_page(PageBuf &pg)
{
    memset(pg.b, 0, sizeof(pg.b));
    PageP_t p = (PageP_t)pg.b;
    PLBlockGetNewItem(acxid_of(1), nullptr, p, 2, PLBLOCK_NO_POS);
    for (Count16_t i = 0; i < 6; i++) {
        Uint8_t item[12] = {0, 0, 0, (Uint8_t)i, 1, 2, 3, 4, 5, 6, 7, 8};
        ItemHeader_t it = {};
        it.sData = item;
        it.wItemSize = sizeof(item);
        it.byItsId = (Id8_t)(i % 2);
        it.bIsDeleted = i == 3;
        plblock_insert_item(p, i, &it);
    }
}

void nonleaf_page(PageBuf &pg)
{
    memset(pg.b, 0, sizeof(pg.b));
    PageP_t p = (PageP_t)pg.b;
    iblock_format(p, acxid_of(1));
    for (Count16_t i = 0; i < 6; i++) {
        Uint8_t key[6] = {0, 0, 0, (Uint8_t)i, 9, 9};
        PageIdPart_t c;
        c.QuadPart = i;
        iblock_insert_item(p, i, key, sizeof(key), c);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 2 || nSize > 20000) {
        return 0;
    }
    Uint32_t dwType = 69 + pData[0] % 21;
    size_t nPatch = pData[1] % 8 == 0 ? (size_t)(pData[1] / 8) * 4 : 0;
    const Uint8_t *s = pData + 2;
    size_t n = nSize - 2;
    PageBuf pg;
    if (dwType < 84) {
        leaf_page(pg);
    } else {
        nonleaf_page(pg);
    }
    if (nPatch > n) {
        nPatch = n;
    }
    memcpy(pg.b + 48, s, nPatch);
    s += nPatch;
    n -= nPatch;
    PageP_t p = (PageP_t)pg.b;
    PhyXid_t x;
    x.QuadPart = 77;
    LRDecoded_t dec;
    if (n <= 0xFFFF && LRDecodeRedo(dwType, (Size16_t)n, s, &dec)) {
        if (dwType < 84) {
            PLBlockRedoFn_t fn = plblock_redo_applier(dwType);
            if (fn != nullptr) {
                fn(acxid_of(1), x, p, &dec);
            }
        } else {
            switch (dwType) {
            case 84:
                iblock_init_redo(acxid_of(1), p, &dec);
                break;
            case 85:
                iblock_remove_half_redo(acxid_of(1), p, &dec);
                break;
            case 86:
                iblock_insert_item_redo(acxid_of(1), p, &dec);
                break;
            case 87:
                iblock_delete_item_redo(acxid_of(1), p, &dec);
                break;
            case 88:
                iblock_revise_item_redo(acxid_of(1), p, &dec);
                break;
            default:
                iblock_set_prev_sibling_redo(acxid_of(1), p, &dec);
                break;
            }
            iblock_compress(p);
        }
    }
    // The same bytes as a leaf undo record, applied at position 1.
    if (dwType < 84 && LRDecodeUndo(n, s, &dec)) {
        const LRValue_t *pOff = LRDecodedField(&dec, "byItsOff"), *pIts = LRDecodedField(&dec, "pIts"),
                        *pItem = LRDecodedField(&dec, "sItem"), *pSame = LRDecodedField(&dec, "byItsId");
        if (pOff != nullptr && pIts != nullptr && pItem != nullptr) {
            Off8_t off = (Off8_t)pOff->v;
            Id8_t same = pSame != nullptr ? (Id8_t)pSame->v : 1;
            switch (dec.dwType) {
            case LR_PLBLOCK_INSERT_ITEM:
                plblock_insert_item_undo(p, 1, off, &pIts->its, (Bool8_t)(pData[1] & 1),
                                         (Size16_t)pItem->dwLen, pItem->p, 3, FALSE);
                break;
            case LR_PLBLOCK_DELETE_ITEM:
                plblock_delete_item_undo(p, 1, (Size16_t)pItem->dwLen, pItem->p, 3, off, &pIts->its,
                                         pData[1] & 1, same, TRUE);
                break;
            case LR_PLBLOCK_UPDATE_ITEM: {
                const LRValue_t *pArea = LRDecodedField(&dec, "pUArea");
                if (pArea != nullptr) {
                    std::vector<URUpdatePart_t> parts(pArea->v);
                    bool ok = true;
                    for (Count_t i = 0; i < pArea->v && ok; i++) {
                        ok = LRUpdateAreaPart(pArea, i, &parts[i]) != FALSE;
                    }
                    URUpdateArea_t area = {parts.data(), (Count16_t)parts.size()};
                    if (ok) {
                        plblock_update_item_undo(p, 1, &area, 2, off, &pIts->its, same, FALSE);
                    }
                }
                break;
            }
            default:
                plblock_makeupdate_item_undo(p, 1, off, &pIts->its, same, TRUE);
                break;
            }
        }
    }
    if (dwType < 84) {
        plblock_compress(p);
    }
    return 0;
}
