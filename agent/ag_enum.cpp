// Lookups in enumeration tables.
#include "agent/ag_enum.h"

#include <strings.h>

// Both lookups walk their table from the start until the entry with value -1 and a null name; an
// entry with just one of these does not end the walk, so a table lacking the terminator would be
// read past its end.
static bool ag_enum_is_end(const EnumPair *p)
{
    return p->value == -1 && p->name == nullptr;
}

Int32_t EnumStrToInt(const EnumPair *pTable, const char *szText)
{
    if (pTable == nullptr || szText == nullptr) {
        return -1;
    }
    for (const EnumPair *p = pTable; !ag_enum_is_end(p); p++) {
        if (p->name != nullptr && strcasecmp(p->name, szText) == 0) {
            return p->value;
        }
    }
    return -1;
}

const char *EnumIntToStr(const EnumPair *pTable, Int32_t dwValue)
{
    if (pTable == nullptr || dwValue < 0) {
        return nullptr;
    }
    for (const EnumPair *p = pTable; !ag_enum_is_end(p); p++) {
        if (p->value == dwValue) {
            return p->name;
        }
    }
    return nullptr;
}
