// The restore parameter file; see fl_brpara.h.
#include "src/fenlo/fl_brpara.h"

#include <cstdlib>
#include <string>

#include <libxml/xpath.h>

#include "agent/ag_error.h"
#include "agent/ag_xml.h"
#include "agent/ag_xpath.h"

namespace {

// Besides being the only request accepted here, this value tells free_brpara whether the file-list
// fields can have been filled.
const Int32_t BRPARA_REQUEST_RESTORE = 10;

} // namespace

// Also frees a half-built record: the record and its entries come from calloc, so texts that were
// never reached are null and free ignores them.
void free_brpara(BrParaP_t pPara)
{
    if (pPara == nullptr)
        return;
    free(pPara->ptOperation.szText);
    if (pPara->ptOperation.dwValue == BRPARA_REQUEST_RESTORE) {
        free(pPara->ptFileCount.szText);
        if (pPara->pEntries != nullptr) {
            // The bound must never exceed the allocated entries. With a count of 3 and a failure
            // on the second entry, all three are visited and the untouched third frees only nulls.
            for (Int32_t i = 0; i < pPara->ptFileCount.dwValue; ++i) {
                free(pPara->pEntries[i].ptType.szText);
                free(pPara->pEntries[i].ptOldPath.szText);
                free(pPara->pEntries[i].ptNewPath.szText);
            }
            free(pPara->pEntries);
        }
    }
    free(pPara);
}

// The caller keeps ownership of pDoc and gets a record to release with free_brpara. The first
// lambda builds, the second undoes a failed build, and the third frees the XPath result on both
// ways out.
BrParaP_t imp_brpara_from_doc(xmlDocPtr pDoc)
{
    if (pDoc == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    BrParaP_t pPara = static_cast<BrParaP_t>(calloc(1, sizeof(BrPara_t)));
    if (pPara == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    xmlXPathObjectPtr pSet = nullptr;
    AGTryFrame(
        [&] {
            ptPathGetContent(pDoc, BRPARA_XPATH_OPERATION, PT_TYPE_REQUEST, TRUE, &pPara->ptOperation);
            if (pPara->ptOperation.dwValue != BRPARA_REQUEST_RESTORE)
                AG_RAISE(ERR_PT_INVALID_REQUEST);

            ptPathGetProp(pDoc, BRPARA_XPATH_FILELIST, "count", PT_TYPE_INT, TRUE, &pPara->ptFileCount);
            // A missing count attribute shows as a null text; "0" and negative counts are refused
            // as well.
            if (pPara->ptFileCount.szText == nullptr || pPara->ptFileCount.dwValue < 1) {
                // Entries are counted by dwValue when the record is freed.
                pPara->ptFileCount.dwValue = 0;
                AG_RAISE(ERR_BR_INVALID_RESTORE_FILE_PARA);
            }
            const Int32_t nCount = pPara->ptFileCount.dwValue;

            // The elements are counted before the entries are allocated, so
            // a count from the file never sizes an allocation it does not
            // match.
            pSet = xPathGetNodeSet(pDoc, BRPARA_XPATH_FILEPATH, FALSE, TRUE);
            // The query matches FilePath at any depth, so elements outside FileList count too. A
            // count of 3 with two elements is refused before anything is allocated.
            if (pSet->nodesetval->nodeNr != nCount) {
                pPara->ptFileCount.dwValue = 0;
                AG_RAISE(ERR_BR_INVALID_RESTORE_FILE_PARA);
            }
            pPara->pEntries = static_cast<BrParaEntryP_t>(calloc((size_t)nCount, sizeof(BrParaEntry_t)));
            if (pPara->pEntries == nullptr)
                AG_RAISE(ERR_OS_MEMORY_FAILURE);
            for (Int32_t i = 0; i < nCount; ++i) {
                xmlNodePtr pNode = pSet->nodesetval->nodeTab[i];
                BrParaEntryP_t pEntry = &pPara->pEntries[i];
                ptNodeGetProp(pNode, "type", PT_TYPE_FILE_TYPE, FALSE, &pEntry->ptType);
                ptNodeGetProp(pNode, "oldpath", PT_TYPE_STRING, FALSE, &pEntry->ptOldPath);
                ptNodeGetProp(pNode, "newpath", PT_TYPE_STRING, TRUE, &pEntry->ptNewPath);
            }
        },
        [&] {
            // The error is raised again after the release, so the return below is reached only
            // with a complete record.
            free_brpara(pPara);
            pPara = nullptr;
            AG_RERAISE();
        },
        [&] {
            // Still null when the failure came before the query.
            if (pSet != nullptr)
                xmlXPathFreeObject(pSet);
        });
    return pPara;
}

BrParaP_t imp_brpara_from_file(const char *szPath)
{
    if (szPath == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    char szError[512];
    xmlDocPtr pDoc = AGXmlParseFile(szPath, szError, sizeof szError);
    if (pDoc == nullptr) {
        const std::string strText = std::string(szPath) + ": " + szError;
        AG_RAISE(ERR_XML_FAILURE, strText.c_str());
    }
    BrParaP_t pPara = nullptr;
    // No error handler is needed: the builder frees its own record when it raises, and the
    // document is freed either way.
    AGTryFrame([&] { pPara = imp_brpara_from_doc(pDoc); }, nullptr, [&] { xmlFreeDoc(pDoc); });
    return pPara;
}
