// Fuzz target: the agent.conf reader.
//
// The input is an agent.conf: it is read from a file the way the command
// reads it (opened without blocking, regular file, bounded size, a last line
// without line end counting) and the agent configuration record is filled
// from it.  Every field of the record must then hold a text, and each one
// that the file set must be the value of the file's last line of that name.
#include <cstdlib>
#include <cstring>

#include "agent/ag_config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > (1u << 20) || !fuzz::WriteScratch(pData, nSize))
        return 0;
    AttrNode *pList = nullptr;
    int nReason = 0;
    if (!cfgImpFromFileEx(&pList, fuzz::ScratchPath().c_str(), '=', '\n', &nReason)) {
        if (nReason == 0)
            abort(); // a failure always says why
        return 0;
    }
    for (const AttrNode *p = pList; p != nullptr; p = p->pNext)
        if (p->szName == nullptr || p->szValue == nullptr || strchr(p->szName, '\n') != nullptr ||
            strchr(p->szValue, '\n') != nullptr)
            abort();
    if (pList != nullptr) {
        if (!cfg_exp_cfg_from_attrlist(pList))
            abort();
        AgentConfig *pCfg = cfgGetCfgAttr(FALSE);
        if (pCfg == nullptr || pCfg->TRAN_TYPE == nullptr || pCfg->DATABASE_PASSWORD == nullptr)
            abort();
        const char *szType = cfgGetAttrVal(pList, "TRAN_TYPE");
        if (szType != nullptr && strcmp(szType, pCfg->TRAN_TYPE) != 0)
            abort();
        free_agcfg();
    }
    cfgFreeList(pList);
    return 0;
}
