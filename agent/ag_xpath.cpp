// Typed parameter values read from XML documents; see ag_xpath.h.
#include "agent/ag_xpath.h"

#include "agent/ag_error.h"
#include "agent/ag_xml.h"

namespace {

// Fetches one text from a node or document into the caller's record and converts it by type. Each
// getter checks the record, calls its XML helper and hands the new text to pt_store, which sets
// szText before converting, so the text has an owner even if conversion raises. Only getters of
// element content turn a null text into AG_REQUEST_EMPTY.
void pt_store(char *szText, Int32_t dwType, PtValue *pValue, bool bContent)
{
    pValue->szText = szText;
    if (szText != nullptr)
        para_from_str(pValue, dwType);
    else if (bContent && dwType == PT_TYPE_REQUEST)
        pValue->dwValue = AG_REQUEST_EMPTY;
}

void pt_check(const PtValue *pValue)
{
    if (pValue == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
}

} // namespace

void ptNodeGetContent(xmlNodePtr pNode, Int32_t dwType, Uint32_t bAllowNone, PtValue *pValue)
{
    // Must come before the helper call: a raise afterwards would lose the text just allocated.
    pt_check(pValue);
    pt_store(xNodeGetContent(pNode, bAllowNone), dwType, pValue, true);
}

void ptPathGetContent(xmlDocPtr pDoc, const char *szXPath, Int32_t dwType, Uint32_t bAllowNone,
                      PtValue *pValue)
{
    pt_check(pValue);
    pt_store(xPathGetContent(pDoc, szXPath, bAllowNone), dwType, pValue, true);
}

void ptNodeGetChildContent(xmlNodePtr pNode, const char *szChild, Int32_t dwType, Uint32_t bAllowNone,
                           PtValue *pValue)
{
    pt_check(pValue);
    // With false, a missing child leaves the old dwValue in place.
    pt_store(xNodeGetChildContent(pNode, szChild, bAllowNone), dwType, pValue, false);
}

void ptNodeGetProp(xmlNodePtr pNode, const char *szName, Int32_t dwType, Uint32_t bAllowNone, PtValue *pValue)
{
    pt_check(pValue);
    pt_store(xNodeGetProp(pNode, szName, bAllowNone), dwType, pValue, false);
}

void ptPathGetProp(xmlDocPtr pDoc, const char *szXPath, const char *szName, Int32_t dwType,
                   Uint32_t bAllowNone, PtValue *pValue)
{
    pt_check(pValue);
    pt_store(xPathGetProp(pDoc, szXPath, szName, bAllowNone), dwType, pValue, false);
}
