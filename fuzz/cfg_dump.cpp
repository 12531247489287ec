// Fuzz target: the NAME=VALUE parser and writer of attribute lists.
//
// The input is parsed in place; the list is written back into a buffer and
// parsed again, which must give as many entries (values may lose a trailing
// carriage return, never an entry).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/ag_attrlist.h"

namespace {

size_t count(const AttrNode *p)
{
    size_t n = 0;
    for (; p != nullptr; p = p->pNext)
        n++;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > (1u << 20))
        return 0;
    std::vector<char> text(pData, pData + nSize);
    text.push_back('\0');
    AttrNode *pList = nullptr;
    if (!cfgImpFromDump(&pList, text.data(), (Int32_t)nSize, '=', '\n'))
        return 0;

    std::vector<char> dump(2 * nSize + 16);
    if (cfgExpToDump(pList, dump.data(), (Int32_t)dump.size(), '=', '\n')) {
        size_t nLen = strlen(dump.data());
        if (nLen >= dump.size())
            abort();
        AttrNode *pAgain = nullptr;
        if (!cfgImpFromDump(&pAgain, dump.data(), (Int32_t)nLen, '=', '\n'))
            abort();
        if (count(pAgain) != count(pList))
            abort();
        cfgFreeList(pAgain);
    }
    cfgFreeList(pList);
    return 0;
}
