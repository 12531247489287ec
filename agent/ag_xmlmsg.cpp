// XML documents exchanged as frames and the agent's response documents.
#include "agent/ag_xmlmsg.h"

#include <libxml/parser.h>

#include <climits>
#include <cstdlib>

#include "agent/ag_error.h"
#include "agent/ag_protocol.h"
#include "agent/ag_socket.h"
#include "agent/ag_string.h"
#include "agent/ag_xml.h"

// Builds the agent's XML answers and carries XML documents over a socket as frames.
// SendRespondToClient makes the root, names the response type in its first child, has
// xmlmsg_add_children add what that type needs, and passes the tree to SendXmlDocToClient, which
// turns it into text for the socket. RecvXmlDocFromClient goes the other way, from frame to parsed
// tree. No changing state is kept between calls: buffers and trees sit in locals declared outside
// the try frame, so that the frame's last callable can release them.
const XmlMsgElem g_xmRoot = {"root", "//root"};
const XmlMsgElem g_xmResultType = {"ResultType", "//ResultType"};
const XmlMsgElem g_xmCode = {"Code", "//Code"};
const XmlMsgElem g_xmInfo = {"Info", "//Info"};
const XmlMsgElem g_xmPercent = {"Percent", "//Percent"};
const XmlMsgElem g_xmList = {"List", "//List"};
const XmlMsgElem g_xmObject = {"Object", "//Object"};
const XmlMsgElem g_xmCurrentTime = {"CurrentTime", "//CurrentTime"};
const XmlMsgElem g_xmDatabaseCount = {"DatabaseCount", "//DatabaseCount"};

namespace {

// Response types (the values of the protocol's response enumeration).
enum : Int32_t {
    // These numbers arrive as the caller's dwType and also go to RespondToStr for the name, so
    // both sides must agree on them: 4105 is named by RespondToStr and takes the "List" branch
    // below.
    RESP_VERSION = 4097,
    RESP_SEED = 4098,
    RESP_AGENT_READY = 4099,
    RESP_ERROR = 4100,
    RESP_PROCESS = 4101,
    RESP_CREATE_BACKUP_GROUP = 4102,
    RESP_UPDATE_BACKUP_GROUP = 4103,
    RESP_QUERY_BACKUP_GROUP = 4104,
    RESP_BACKUP = 4105,
    RESP_QUERY_BACKUP = 4106,
    RESP_QUERY_PATH_BACKUP = 4107,
    RESP_CREATE_TASK = 4108,
    RESP_UPDATE_TASK = 4109,
    RESP_QUERY_TASK = 4110,
    RESP_CREATE_SMTP = 4111,
    RESP_UPDATE_SMTP = 4112,
    RESP_QUERY_SMTP = 4113,
    RESP_CREATE_SCHEDULE = 4114,
    RESP_UPDATE_SCHEDULE = 4115,
    RESP_QUERY_SCHEDULE = 4116,
    RESP_QUERY_CURRENT_TIME = 4117,
    RESP_QUERY_PATH = 4118,
    RESP_QUERY_DATABASE = 4119,
    RESP_QUERY_DATABASE_INFO = 4120,
    RESP_FILE_TRANS = 4121,
};

const char XMLMSG_STEP_SERIALISE[] = "序列化xml文档失败";
const char XMLMSG_STEP_PARSE[] = "从接收信息中解析xmlDoc失败";

// Appends a copy of the sibling list pList to pParent.
void xmlmsg_append_copy(xmlNodePtr pParent, xmlNodePtr pList, const char *szCopyStep, const char *szAddStep)
{
    if (pList == nullptr) {
        AG_RAISE(ERR_INT_INVALID_PARA);
    }
    // The copy is made for the parent's document, so the caller keeps its own list and freeing the
    // response later leaves that list alone.
    xmlNodePtr pCopy = xmlDocCopyNodeList(pParent->doc, pList);
    if (pCopy == nullptr) {
        AG_RAISE(ERR_XML_FAILURE, szCopyStep);
    }
    // Once attached, the copy belongs to the tree and goes with it; until then it has no owner,
    // hence the explicit free on failure.
    if (xmlAddChildList(pParent, pCopy) == nullptr) {
        xmlFreeNodeList(pCopy);
        AG_RAISE(ERR_XML_FAILURE, szAddStep);
    }
}

// The two arguments carry no type: the caller must pass the kind of pointer that belongs to
// dwType, because each branch casts without being able to check it.
void xmlmsg_add_children(xmlNodePtr pRoot, Int32_t dwType, const void *pArg1, const void *pArg2)
{
    switch (dwType) {
    case RESP_ERROR: {
        const char *szName =
            pArg1 != nullptr ? AGGetErrcodeStr(*static_cast<const Uint32_t *>(pArg1)) : nullptr;
        // Covers both a null pArg1 and a code without a name, and runs before any child is added.
        if (szName == nullptr || pArg2 == nullptr) {
            AG_RAISE(ERR_INT_INVALID_PARA);
        }
        xAddChildUTF8(pRoot, g_xmCode.szName, szName);
        xAddChildUTF8(pRoot, g_xmInfo.szName, static_cast<const char *>(pArg2));
        break;
    }
    case RESP_PROCESS: {
        char *szPercent = pArg1 != nullptr ? OSitoa(*static_cast<const Int32_t *>(pArg1), 10) : nullptr;
        if (szPercent == nullptr) {
            AG_RAISE(ERR_INT_INVALID_PARA);
        }
        // Adding the child can raise, so the number text (45 becomes "45") is released by the
        // frame on either way out.
        AGTryFrame([&] { xAddChildUTF8(pRoot, g_xmPercent.szName, szPercent); }, nullptr,
                   [&] { free(szPercent); });
        xAddChildUTF8(pRoot, g_xmInfo.szName, static_cast<const char *>(pArg2));
        break;
    }
    case RESP_CREATE_BACKUP_GROUP:
    case RESP_UPDATE_BACKUP_GROUP:
    case RESP_BACKUP:
    case RESP_CREATE_TASK:
    case RESP_UPDATE_TASK:
    case RESP_CREATE_SCHEDULE:
    case RESP_UPDATE_SCHEDULE: {
        // The list element is added before the arguments are looked at, so a response without an
        // object still has an empty "List".
        xmlNodePtr pList = xAddChildUTF8(pRoot, g_xmList.szName, nullptr);
        // The file takes precedence: when both arguments are given, the document in pArg2 is
        // ignored.
        if (pArg1 != nullptr) {
            xAddChildFromFile(pList, g_xmObject.szName, static_cast<const char *>(pArg1));
        } else if (pArg2 != nullptr) {
            xAddChildFromDoc(pList, g_xmObject.szName, static_cast<xmlDocPtr>(const_cast<void *>(pArg2)));
        }
        break;
    }
    case RESP_QUERY_BACKUP_GROUP:
    case RESP_QUERY_BACKUP:
    case RESP_QUERY_PATH_BACKUP:
    case RESP_QUERY_TASK:
    case RESP_QUERY_SCHEDULE:
    case RESP_QUERY_PATH:
    case RESP_QUERY_DATABASE_INFO:
        // A null list raises ERR_INT_INVALID_PARA in xmlmsg_append_copy, so a query without
        // results cannot be passed as null here.
        xmlmsg_append_copy(pRoot, static_cast<xmlNodePtr>(const_cast<void *>(pArg1)),
                           "复制查询数据库信息失败", "添加数据库信息到xml节点失败");
        break;
    case RESP_UPDATE_SMTP:
    case RESP_QUERY_SMTP:
        // Here a null path is no error; the response then holds only its type name.
        if (pArg1 != nullptr) {
            xAddChildFromFile(pRoot, g_xmObject.szName, static_cast<const char *>(pArg1));
        }
        break;
    case RESP_QUERY_CURRENT_TIME:
        if (pArg1 == nullptr) {
            AG_RAISE(ERR_INT_INVALID_PARA);
        }
        xAddChildUTF8(pRoot, g_xmCurrentTime.szName, static_cast<const char *>(pArg1));
        break;
    case RESP_QUERY_DATABASE:
        // Checked here although xmlmsg_append_copy checks too, so that nothing is added before the
        // error is raised.
        if (pArg1 == nullptr) {
            AG_RAISE(ERR_INT_INVALID_PARA);
        }
        xAddChildUTF8(pRoot, g_xmDatabaseCount.szName, static_cast<const char *>(pArg2));
        xmlmsg_append_copy(pRoot, static_cast<xmlNodePtr>(const_cast<void *>(pArg1)),
                           "复制所有数据库信息失败", "添加所有数据库信息到xml节点失败");
        break;
    default: // version, seed, agent_ready, create_smtp, file_trans
        break;
    }
}

} // namespace

void SendXmlDocToClient(xmlDocPtr pDoc, Int32_t hSock)
{
    if (pDoc == nullptr || hSock == -1) {
        AG_RAISE(ERR_INT_INVALID_PARA);
    }
    xmlChar *pText = nullptr;
    int nSize = 0;
    AGTryFrame(
        [&] {
            // The dump function returns nothing, so failure shows only in the text pointer and the
            // size tested next. The final 1 asks for indentation.
            xmlDocDumpFormatMemoryEnc(pDoc, &pText, &nSize, "UTF-8", 1);
            if (pText == nullptr || nSize < 1) {
                AG_RAISE(ERR_XML_FAILURE, XMLMSG_STEP_SERIALISE);
            }
            SendDataToClient(reinterpret_cast<const char *>(pText), nSize, hSock);
        },
        nullptr,
        [&] {
            // The text was allocated by libxml2 and has to go back through xmlFree, not free. It
            // is still null if the dump failed.
            if (pText != nullptr) {
                xmlFree(pText);
            }
        });
}

xmlDocPtr RecvXmlDocFromClient(Int32_t hSock)
{
    if (hSock == -1) {
        AG_RAISE(ERR_INT_INVALID_PARA);
    }
    char *pData = nullptr;
    Uint32_t dwLen = 0;
    xmlDocPtr pDoc = nullptr;
    AGTryFrame(
        [&] {
            // The buffer is needed only until parsing ends, since the tree holds its own copies;
            // the cleanup then frees it on success and failure alike. The length goes to the
            // parser, so the payload needs no terminator.
            RecvDataFromClient(&pData, &dwLen, hSock);
            // A peer's document may not reach the network or the file system
            // through entities or a DTD.
            pDoc = xmlReadMemory(pData, (int)dwLen, nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
            if (pDoc == nullptr) {
                AG_RAISE(ERR_XML_FAILURE, XMLMSG_STEP_PARSE);
            }
        },
        nullptr, [&] { free(pData); });
    return pDoc;
}

Int32_t SendRespondToClient(Int32_t dwType, const void *pArg1, const void *pArg2, Int32_t hSock)
{
    // Unlike the two functions above, a missing socket is reported by the return value, so callers
    // without a client need no try frame for this case.
    if (hSock == -1) {
        return -1;
    }
    xmlDocPtr pDoc = nullptr;
    AGTryFrame(
        [&] {
            // Stored in the outer variable at once, so an error in any later step frees the partly
            // built tree.
            pDoc = xNewDocWithRoot(g_xmRoot.szName);
            xmlNodePtr pRoot = xmlDocGetRootElement(pDoc);
            // This comes before the type's own children, which puts "ResultType" first and lets an
            // unknown type raise here instead of reaching the default branch of the switch.
            xAddChildUTF8(pRoot, g_xmResultType.szName, RespondToStr(dwType, 0));
            xmlmsg_add_children(pRoot, dwType, pArg1, pArg2);
            SendXmlDocToClient(pDoc, hSock);
        },
        nullptr,
        [&] {
            if (pDoc != nullptr) {
                xmlFreeDoc(pDoc);
            }
        });
    return 0;
}
