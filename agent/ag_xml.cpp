// XML helpers of the agent library; see ag_xml.h.
#include "agent/ag_xml.h"

#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/xmlerror.h>
#include <libxml/xpathInternals.h>

#include "agent/ag_error.h"

namespace {

// Text inside a libxml2 tree is UTF-8, while the strings exchanged with callers are mostly
// GB18030. Readers convert on the way out and the adding functions on the way in, both through
// convert_encoding.
const char AG_XML_ENC_UTF8[] = "UTF-8";
const char AG_XML_ENC_LOCAL[] = "GB18030";
const char AG_XML_REALVAL[] = "realVal";
const char AG_XML_DEFAULT[] = "default";

// Changes only the pointer type. No bytes are converted, so text bound for the tree must already
// be UTF-8.
const xmlChar *xml_name(const char *sz)
{
    return reinterpret_cast<const xmlChar *>(sz);
}

// Runs body in a frame whose handler releases what the function would have
// handed out and re-raises, and whose cleanup releases what it holds.
void xml_frame(const std::function<void()> &fnBody, const std::function<void()> &fnOnError,
               const std::function<void()> &fnCleanup)
{
    // The callers' lambdas capture their locals by reference, so body, handler and cleanup all see
    // the same pointers. Those start as null, which is how the later steps know what was really
    // acquired.
    AGTryFrame(
        fnBody,
        [&] {
            if (fnOnError)
                fnOnError();
            AG_RERAISE();
        },
        fnCleanup);
}

// A UTF-8 text from libxml2 converted to a new GB18030 text; empty counts
// as missing.
char *xml_to_local(const xmlChar *sUtf8)
{
    // The input stays with the caller, who releases it with xmlFree; the result is a separate
    // block for free().
    if (sUtf8 == nullptr || sUtf8[0] == '\0')
        return nullptr;
    return GetLocalTypesStringFromUTF8(reinterpret_cast<const char *>(sUtf8));
}

// The set must hold at least one node. xPathGetNodeSet ensures this by returning null in place of
// an empty set.
const xmlNode *xml_single_node(xmlXPathObjectPtr pResult)
{
    return pResult->nodesetval->nodeTab[0];
}

} // namespace

// Failure is reported by a null result, with the parser's message in szError if a buffer was
// given, so callers that want an error raised must do it themselves.
xmlDocPtr AGXmlParseFile(const char *szPath, char *szError, Size_t dwErrorSize)
{
    if (szError != nullptr && dwErrorSize > 0)
        szError[0] = '\0';
    if (szPath == nullptr)
        return nullptr;
    // Clears an earlier error, so that a message read below belongs to this parse.
    xmlResetLastError();
    // The flags forbid network access and silence the parser's own reports; the error is fetched
    // from xmlGetLastError instead.
    xmlDocPtr pDoc = xmlReadFile(szPath, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (pDoc == nullptr && szError != nullptr && dwErrorSize > 0) {
        const xmlError *pErr = xmlGetLastError();
        std::string strMsg = pErr != nullptr && pErr->message != nullptr ? pErr->message : "";
        // Parser messages usually end in a line break, which is cut off so the text can be placed
        // inside another message.
        while (!strMsg.empty() && (strMsg.back() == '\n' || strMsg.back() == '\r'))
            strMsg.pop_back();
        snprintf(szError, dwErrorSize, "%s", strMsg.c_str());
    }
    return pDoc;
}

// The caller owns the returned object and releases it with xmlXPathFreeObject; the nodes it points
// to still belong to pDoc, which must outlive their use.
xmlXPathObjectPtr xPathGetNodeSet(xmlDocPtr pDoc, const char *szXPath, Uint32_t bAllowNone,
                                  Uint32_t bAllowMany)
{
    if (pDoc == nullptr || szXPath == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    xmlXPathObjectPtr pResult = nullptr;
    xmlXPathContextPtr pCtx = nullptr;
    xml_frame(
        [&] {
            pCtx = xmlXPathNewContext(pDoc);
            if (pCtx == nullptr)
                AG_RAISE(ERR_XML_FAILURE, AG_XML_STEP_XPATH_CONTEXT);
            pResult = xmlXPathEvalExpression(xml_name(szXPath), pCtx);
            // An expression that fails, or one that yields a number or string such as count(//a),
            // has no node set and counts as zero matches.
            const int nNodes =
                pResult != nullptr && pResult->nodesetval != nullptr ? pResult->nodesetval->nodeNr : 0;
            if (nNodes == 0) {
                // An empty set is released and cleared here, so callers need only test for null
                // and the error handler does not free it a second time.
                if (pResult != nullptr)
                    xmlXPathFreeObject(pResult);
                pResult = nullptr;
                if (!bAllowNone)
                    AG_RAISE(ERR_XML_NO_MATCH, szXPath);
            } else if (nNodes > 1 && !bAllowMany) {
                // The set is still held at this point; the error handler releases it.
                AG_RAISE(ERR_XML_MULTI_MATCH, szXPath);
            }
        },
        [&] {
            // Freed on the error path only, because on success the object is handed to the caller.
            // The context below is needed just for the evaluation and goes in both cases.
            if (pResult != nullptr)
                xmlXPathFreeObject(pResult);
            pResult = nullptr;
        },
        [&] {
            if (pCtx != nullptr)
                xmlXPathFreeContext(pCtx);
        });
    return pResult;
}

char *xNodeGetContent(xmlNodePtr pNode, Uint32_t bAllowEmpty)
{
    if (pNode == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    char *szText = nullptr;
    xmlChar *sContent = nullptr;
    xml_frame(
        [&] {
            // Only the first child is read: <a>x<b/>y</a> gives "x". An element without children
            // leaves sContent null and is treated as empty.
            if (pNode->children != nullptr)
                sContent = xmlNodeGetContent(pNode->children);
            szText = xml_to_local(sContent);
            // Nothing has to be undone when this raises, since szText is null; the cleanup still
            // releases sContent.
            if (szText == nullptr && !bAllowEmpty)
                AG_RAISE(ERR_XML_NO_MATCH, nullptr);
        },
        nullptr,
        [&] {
            if (sContent != nullptr)
                xmlFree(sContent);
        });
    return szText;
}

char *xPathGetContent(xmlDocPtr pDoc, const char *szXPath, Uint32_t bAllowNone)
{
    char *szText = nullptr;
    xmlXPathObjectPtr pResult = nullptr;
    xml_frame(
        [&] {
            // More than one match is an error here. bAllowNone serves twice, permitting both an
            // absent node and, in the next call, a node without text.
            pResult = xPathGetNodeSet(pDoc, szXPath, bAllowNone, FALSE);
            if (pResult != nullptr)
                szText = xNodeGetContent(const_cast<xmlNodePtr>(xml_single_node(pResult)), bAllowNone);
        },
        nullptr,
        [&] {
            // The text is a copy of its own, so the set can be released before it is returned.
            if (pResult != nullptr)
                xmlXPathFreeObject(pResult);
        });
    return szText;
}

char *xNodeGetChildContent(xmlNodePtr pNode, const char *szChild, Uint32_t bAllowMissing)
{
    if (pNode == nullptr || szChild == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    char *szText = nullptr;
    xmlChar *sContent = nullptr;
    xml_frame(
        [&] {
            for (xmlNodePtr p = pNode->children; p != nullptr; p = p->next) {
                // Only direct children count, and the first one of that name decides even if it is
                // empty: in <r><n/><n>5</n></r> a search for "n" finds no text. The type test
                // matters because libxml2 names its text nodes "text", which would otherwise match
                // a child of that name.
                if (p->type == XML_ELEMENT_NODE && xmlStrcmp(p->name, xml_name(szChild)) == 0) {
                    sContent = xmlNodeGetContent(p);
                    break;
                }
            }
            szText = xml_to_local(sContent);
            if (szText == nullptr && !bAllowMissing)
                AG_RAISE(ERR_XML_NO_MATCH, szChild);
        },
        nullptr,
        [&] {
            if (sContent != nullptr)
                xmlFree(sContent);
        });
    return szText;
}

char *xNodeGetProp(xmlNodePtr pNode, const char *szName, Uint32_t bAllowMissing)
{
    if (pNode == nullptr || szName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    char *szText = nullptr;
    xmlChar *sValue = nullptr;
    xml_frame(
        [&] {
            // xmlGetProp returns a new string, or null for an absent attribute. An attribute
            // present with an empty value ends up treated the same way as an absent one.
            sValue = xmlGetProp(pNode, xml_name(szName));
            szText = xml_to_local(sValue);
            if (szText == nullptr && !bAllowMissing)
                AG_RAISE(ERR_XML_NO_MATCH, szName);
        },
        nullptr,
        [&] {
            if (sValue != nullptr)
                xmlFree(sValue);
        });
    return szText;
}

char *xPathGetProp(xmlDocPtr pDoc, const char *szXPath, const char *szName, Uint32_t bAllowNone)
{
    char *szText = nullptr;
    xmlXPathObjectPtr pResult = nullptr;
    xml_frame(
        [&] {
            // As in xPathGetContent, one flag permits both a missing node and a missing attribute,
            // and several matches raise.
            pResult = xPathGetNodeSet(pDoc, szXPath, bAllowNone, FALSE);
            if (pResult != nullptr)
                szText = xNodeGetProp(const_cast<xmlNodePtr>(xml_single_node(pResult)), szName, bAllowNone);
        },
        nullptr,
        [&] {
            if (pResult != nullptr)
                xmlXPathFreeObject(pResult);
        });
    return szText;
}

// The caller owns the new document and frees it with xmlFreeDoc, which takes the root and
// everything added below it along.
xmlDocPtr xNewDocWithRoot(const char *szRootName)
{
    if (szRootName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    xmlDocPtr pDoc = xmlNewDoc(xml_name("1.0"));
    if (pDoc == nullptr)
        AG_RAISE(ERR_XML_FAILURE, AG_XML_STEP_NEW_DOC);
    xmlNodePtr pRoot = xmlNewNode(nullptr, xml_name(szRootName));
    if (pRoot == nullptr) {
        // There is no frame in this function, so the document has to be released by hand before
        // raising.
        xmlFreeDoc(pDoc);
        AG_RAISE(ERR_XML_FAILURE, AG_XML_STEP_NEW_DOC);
    }
    // Until this call the root belongs to no document; from here on it is freed with pDoc.
    xmlDocSetRootElement(pDoc, pRoot);
    return pDoc;
}

// szText is expected in GB18030 and is converted, whereas szName goes in as it stands. The
// returned child belongs to the parent's tree and is not freed separately.
xmlNodePtr xAddChildUTF8(xmlNodePtr pParent, const char *szName, const char *szText)
{
    if (pParent == nullptr || szName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    xmlNodePtr pChild = nullptr;
    char *szUtf8 = nullptr;
    xml_frame(
        [&] {
            // Null and empty text both convert to null, which creates a child without content.
            // libxml2 copies the text it is given, so the converted string can be freed in the
            // cleanup.
            szUtf8 = GetUTF8TypesStringFromLocal(szText);
            // Literal text: special characters are escaped, never read as
            // entity references.
            pChild = xmlNewTextChild(pParent, nullptr, xml_name(szName),
                                     szUtf8 != nullptr ? xml_name(szUtf8) : nullptr);
            if (pChild == nullptr)
                AG_RAISE(ERR_XML_FAILURE, AG_XML_STEP_NEW_CHILD);
        },
        nullptr, [&] { free(szUtf8); });
    return pChild;
}

xmlAttrPtr xAddPropUTF8(xmlNodePtr pNode, const char *szName, const char *szValue)
{
    if (pNode == nullptr || szName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    xmlAttrPtr pAttr = nullptr;
    char *szUtf8 = nullptr;
    xml_frame(
        [&] {
            szUtf8 = GetUTF8TypesStringFromLocal(szValue);
            // A null or empty value still creates the attribute, with an empty text.
            pAttr = xmlNewProp(pNode, xml_name(szName), xml_name(szUtf8 != nullptr ? szUtf8 : ""));
            if (pAttr == nullptr)
                AG_RAISE(ERR_XML_FAILURE, AG_XML_STEP_NEW_PROP);
        },
        nullptr, [&] { free(szUtf8); });
    return pAttr;
}

xmlNodePtr xAddChildFromDoc(xmlNodePtr pParent, const char *szNewName, xmlDocPtr pDoc)
{
    if (pParent == nullptr || szNewName == nullptr || pDoc == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    xmlNodePtr pRoot = xmlDocGetRootElement(pDoc);
    // The final 1 asks for a deep copy, made for the parent's document. pDoc is left unchanged and
    // can be freed by its owner afterwards; a document without a root gives null and raises.
    xmlNodePtr pCopy = pRoot != nullptr ? xmlDocCopyNode(pRoot, pParent->doc, 1) : nullptr;
    if (pCopy == nullptr)
        AG_RAISE(ERR_XML_FAILURE, AG_XML_STEP_COPY_ROOT);
    // Only the copied top element is renamed; its attributes and descendants keep their names.
    xmlNodeSetName(pCopy, xml_name(szNewName));
    if (xmlAddChild(pParent, pCopy) == nullptr) {
        // A copy that was not attached belongs to no tree, so nothing else would release it.
        xmlFreeNode(pCopy);
        AG_RAISE(ERR_XML_FAILURE, AG_XML_STEP_ADD_SUBTREE);
    }
    return pCopy;
}

xmlNodePtr xAddChildFromFile(xmlNodePtr pParent, const char *szNewName, const char *szPath)
{
    if (pParent == nullptr || szNewName == nullptr || szPath == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    xmlNodePtr pChild = nullptr;
    xmlDocPtr pDoc = nullptr;
    xml_frame(
        [&] {
            // No message buffer is passed; the error raised on failure carries the path instead.
            pDoc = AGXmlParseFile(szPath, nullptr, 0);
            if (pDoc == nullptr)
                AG_RAISE(ERR_XML_FILE_FAILURE, AG_XML_STEP_PARSE_CHILD, szPath);
            pChild = xAddChildFromDoc(pParent, szNewName, pDoc);
        },
        nullptr,
        [&] {
            // The parsed document can go even on success, because the parent received a copy of
            // its root.
            if (pDoc != nullptr)
                xmlFreeDoc(pDoc);
        });
    return pChild;
}

// Returns a new string for free(), or null when the input is null or empty, so callers cannot tell
// these two inputs apart. Text that cannot be converted raises and yields no partial result.
char *convert_encoding(const char *szFrom, const char *szTo, const char *szText)
{
    if (szFrom == nullptr || szTo == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    if (szText == nullptr || szText[0] == '\0')
        return nullptr;
    // Opened before the frame because the cleanup closes cd without a test; a failed open must not
    // get that far.
    iconv_t cd = iconv_open(szTo, szFrom);
    if (cd == (iconv_t)-1)
        AG_RAISE(ERR_XML_ICONV_FAILURE, szFrom, szTo);
    char *szOut = nullptr;
    xml_frame(
        [&] {
            const size_t dwLen = strlen(szText);
            // A first guess of twice the input plus one, 11 bytes for 5 characters of ASCII. The
            // loop enlarges the buffer when that is too small.
            size_t dwCap = dwLen * 2 + 1;
            szOut = static_cast<char *>(calloc(dwCap, 1));
            if (szOut == nullptr)
                AG_RAISE(ERR_OS_MEMORY_FAILURE);
            // With all buffers null this puts the descriptor into its initial state before the
            // first byte.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            char *pIn = const_cast<char *>(szText);
            size_t dwInLeft = dwLen + 1; // the terminator goes through as well
            char *pOut = szOut;
            size_t dwOutLeft = dwCap;
            // iconv advances both pointers and lowers both counts even when it stops early, so the
            // next round resumes where the last one ended.
            while (dwInLeft > 0) {
                if (iconv(cd, &pIn, &dwInLeft, &pOut, &dwOutLeft) != (size_t)-1)
                    continue;
                // E2BIG means only that the output is full. Other errors, such as an invalid or
                // cut-off sequence, end the conversion.
                if (errno != E2BIG)
                    AG_RAISE(ERR_XML_ICONV_FAILURE, szFrom, szTo);
                // realloc may move the block, so the write position is saved as an offset and
                // rebuilt from the new address.
                const size_t dwUsed = (size_t)(pOut - szOut);
                // The result goes into its own variable because a failed realloc leaves the old
                // block allocated, and the error handler must still find it in szOut.
                char *pNew = static_cast<char *>(realloc(szOut, dwCap * 2));
                if (pNew == nullptr)
                    AG_RAISE(ERR_OS_MEMORY_FAILURE);
                memset(pNew + dwCap, 0, dwCap);
                szOut = pNew;
                pOut = szOut + dwUsed;
                // This must come before dwCap is doubled. With 11 bytes of which 9 are used, the 2
                // left become 13, matching 22 - 9.
                dwOutLeft += dwCap;
                dwCap *= 2;
            }
        },
        [&] {
            free(szOut);
            szOut = nullptr;
        },
        [&] { iconv_close(cd); });
    return szOut;
}

char *GetLocalTypesStringFromUTF8(const char *szText)
{
    return convert_encoding(AG_XML_ENC_UTF8, AG_XML_ENC_LOCAL, szText);
}

char *GetUTF8TypesStringFromLocal(const char *szText)
{
    return convert_encoding(AG_XML_ENC_LOCAL, AG_XML_ENC_UTF8, szText);
}

// Gives each matched element a realVal child, taken from the list entry of the same name, else
// from its default child, else empty. The document is changed in place and the result is pDoc
// itself, not a copy. A null result or a raised error leaves pDoc with the caller, including any
// realVal children already added.
xmlDocPtr xmlCreateFromCfgTemplate(xmlDocPtr pDoc, const AttrNode *pList, const char *szXPath,
                                   const char *szNameChild)
{
    if (pDoc == nullptr || szXPath == nullptr || szNameChild == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    xmlDocPtr pResult = pDoc;
    xmlXPathObjectPtr pSet = nullptr;
    char *szName = nullptr;
    char *szDefault = nullptr;
    xml_frame(
        [&] {
            // No match raises, so pSet and its node set can be used below without a null test;
            // several matches are expected.
            pSet = xPathGetNodeSet(pDoc, szXPath, FALSE, TRUE);
            for (int i = 0; i < pSet->nodesetval->nodeNr; ++i) {
                xmlNodePtr pNode = pSet->nodesetval->nodeTab[i];
                // Each element is looked up by its own name; one without a
                // name child takes its default (nothing else can match it).
                free(szName);
                szName = xNodeGetChildContent(pNode, szNameChild, TRUE);
                if (szName != nullptr && strlen(szName) > AG_XML_TEMPLATE_TEXT_MAX)
                    AG_RAISE(ERR_XML_FAILURE, AG_XML_STEP_PARSE_CONFIG);
                const AttrNode *pMatch = nullptr;
                // The comparison is exact and the first entry wins when a name occurs twice in the
                // list.
                for (const AttrNode *p = pList; p != nullptr && szName != nullptr; p = p->pNext) {
                    if (p->szName != nullptr && strcmp(p->szName, szName) == 0) {
                        pMatch = p;
                        break;
                    }
                }
                const char *szValue;
                if (pMatch != nullptr) {
                    // A listed name without a value gives an empty realVal; the default applies
                    // only to names that are not listed.
                    szValue = pMatch->szValue != nullptr ? pMatch->szValue : "";
                } else {
                    free(szDefault);
                    // Clearing this keeps an element without a default child from inheriting the
                    // previous element's default.
                    szDefault = nullptr;
                    xmlChar *s = nullptr;
                    for (xmlNodePtr c = pNode->children; c != nullptr; c = c->next) {
                        if (c->type == XML_ELEMENT_NODE &&
                            xmlStrcmp(c->name, xml_name(AG_XML_DEFAULT)) == 0) {
                            // The default is read directly and stays UTF-8, as it goes straight
                            // back into the tree.
                            s = xmlNodeGetContent(c);
                            break;
                        }
                    }
                    if (s != nullptr) {
                        // The copy lets szDefault be released with free(), while the libxml2
                        // string goes back through xmlFree.
                        szDefault = strdup(reinterpret_cast<const char *>(s));
                        xmlFree(s);
                        if (szDefault == nullptr)
                            AG_RAISE(ERR_OS_MEMORY_FAILURE);
                        if (strlen(szDefault) > AG_XML_TEMPLATE_TEXT_MAX)
                            AG_RAISE(ERR_XML_FAILURE, AG_XML_STEP_PARSE_CONFIG);
                    }
                    szValue = szDefault != nullptr ? szDefault : "";
                }
                if (xmlNewTextChild(pNode, nullptr, xml_name(AG_XML_REALVAL), xml_name(szValue)) == nullptr) {
                    // This failure is signalled by the null result, without raising.
                    pResult = nullptr;
                    break;
                }
            }
        },
        nullptr,
        [&] {
            if (pSet != nullptr)
                xmlXPathFreeObject(pSet);
            free(szName);
            free(szDefault);
        });
    return pResult;
}

// The caller owns the returned document, which is the parsed template with its values filled in.
xmlDocPtr xmlCreateFromCfgTemplateFile(const char *szTemplatePath, const char *szCfgPath, const char *szXPath,
                                       const char *szNameChild)
{
    if (szTemplatePath == nullptr || szCfgPath == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    xmlDocPtr pDoc = nullptr;
    AttrNode *pList = nullptr;
    xmlDocPtr pResult = nullptr;
    xml_frame(
        [&] {
            pDoc = AGXmlParseFile(szTemplatePath, nullptr, 0);
            if (pDoc == nullptr)
                AG_RAISE(ERR_XML_FILE_FAILURE, AG_XML_STEP_PARSE_CONFIG, szTemplatePath);
            // The readability test comes first, so the import is not tried on an unreadable path;
            // either failure raises the same error with the configuration path.
            if (access(szCfgPath, R_OK) != 0 || !cfgImpFromFile(&pList, szCfgPath, '=', '\n'))
                AG_RAISE(ERR_XML_FILE_FAILURE, AG_XML_STEP_PARSE_CONFIG, szCfgPath);
            pResult = xmlCreateFromCfgTemplate(pDoc, pList, szXPath, szNameChild);
        },
        [&] {
            // Covers raised errors only. A null result without a raise is dealt with after the
            // frame.
            if (pDoc != nullptr)
                xmlFreeDoc(pDoc);
            pDoc = nullptr;
        },
        [&] { cfgFreeList(pList); });
    // On success pResult and pDoc are the same document, so it is freed here only when filling the
    // template returned null.
    if (pResult == nullptr && pDoc != nullptr)
        xmlFreeDoc(pDoc);
    return pResult;
}
