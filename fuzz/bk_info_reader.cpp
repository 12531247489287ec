// Fuzz target: the backup-information reader.
//
// The input is a backup object: fzr_get_bkinfo reads its first block
// (length from the header, checked before use, CRC, NAME=VALUE text).  The
// same bytes, with the CRC field cleared so the text is always reached, go
// through the in-memory block reader the restore uses.
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/bkinfo/bk_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (fuzz::WriteScratch(pData, nSize)) {
        fuzz::Settle([&] {
            AttrNode *pList = fzr_get_bkinfo(1, fuzz::ScratchPath().c_str());
            for (const AttrNode *p = pList; p != nullptr; p = p->pNext)
                if (p->szName == nullptr || p->szValue == nullptr)
                    abort();
            cfgFreeList(pList);
        });
    }
    if (nSize >= BK_BLOCK_HEADER_SIZE && nSize <= BK_BLOCK_MAX_SIZE) {
        std::vector<Uint8_t> block(pData, pData + nSize);
        block.push_back(0);
        memset(block.data() + BKINFO_CRC_OFFSET, 0, 8);
        fuzz::Settle([&] { cfgFreeList(BKInfoFromBlock(block.data(), (Uint32_t)nSize, "fuzz")); });
    }
    return 0;
}
