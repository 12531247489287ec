// Fuzz target: redo replay of one change vector on a page image, and the
// walk over a transaction record.
//
// Input: byte 0 is the vector's type, byte 1 picks the page the vector meets
// (bits 0-1: a leaf index page, a non-leaf index page, an undo segment
// header, an extent map page) and whether the vector's page sequence is
// forced to the page's (bit 2, so most inputs reach the appliers); the rest
// is the vector's content.  The same bytes are also walked as a transaction
// record whose page vectors are all filtered out.  A refused vector or
// record is a fine answer; a read or write outside the page or the content
// is not.
#include <cstdint>
#include <cstring>
#include <vector>

#include "access/iblock.h"
#include "access/plblock.h"
#include "os/bytes.h"
#include "src/storage/logrec/lr_redo_apply.h"

namespace {

struct alignas(8) PageBuf {
    Uint8_t b[PAGE_SIZE_DATA];
};

constexpr Uint64_t kSeq = 0x1234;

void make_page(PageBuf &pg, int nKind)
{
    memset(pg.b, 0, sizeof(pg.b));
    PageP_t p = (PageP_t)pg.b;
    switch (nKind) {
    case 0:
        PLBlockGetNewItem(acxid_of(1), nullptr, p, 2, PLBLOCK_NO_POS);
        for (Count16_t i = 0; i < 4; i++) {
            Uint8_t item[10] = {0, 0, 0, (Uint8_t)i, 1, 2, 3, 4, 5, 6};
            ItemHeader_t it = {};
            it.sData = item;
            it.wItemSize = sizeof(item);
            it.byItsId = (Id8_t)(i % 2);
            plblock_insert_item(p, i, &it);
        }
        break;
    case 1:
        iblock_format(p, acxid_of(1));
        for (Count16_t i = 0; i < 4; i++) {
            Uint8_t key[6] = {0, 0, 0, (Uint8_t)i, 9, 9};
            PageIdPart_t c;
            c.QuadPart = i;
            iblock_insert_item(p, i, key, sizeof(key), c);
        }
        break;
    default:
        // Undo segment header (29) or extent map page (10), for the undo
        // records.
        p->byPageType = nKind == 2 ? 29 : 10;
        kv_put_le16(pg.b + 406, 2);
        break;
    }
    p->lwPageSequence = kSeq;
}

Bool_t no_pages(void *, PageIdPart_t, LogType_t, Uint64_t)
{
    return FALSE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static const bool s_bRegistered = [] {
        LRRegisterAllRedoAppliers();
        return true;
    }();
    (void)s_bRegistered;
    if (nSize < 2 || nSize > 20000) {
        return 0;
    }
    const LogType_t byType = (LogType_t)pData[0];
    const int nKind = pData[1] & 3;
    std::vector<Uint8_t> content(pData + 2, pData + nSize);
    if ((pData[1] & 4) != 0 && content.size() >= 8) {
        kv_put_le64(content.data(), kSeq);
    }
    PageBuf pg;
    make_page(pg, nKind);
    PageIdPart_t pip;
    pip.dwPageId = 9;
    pip.wFileId = 3;
    pip.wReserved = 0;
    PhyXid_t x;
    x.QuadPart = 77;
    const Size16_t wSize = (Size16_t)(content.size() > 0xFFFF ? 0xFFFF : content.size());
    (void)LRRedoApplyToPage(acxid_of(1), x, pip, byType, wSize, content.data(), (PageP_t)pg.b);
    (void)LRRedoRecord(pData + 2, (Size32_t)(nSize - 2), 1, no_pages, nullptr);
    return 0;
}
