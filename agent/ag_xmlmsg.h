// XML documents exchanged as frames (agent/ag_socket.h) and the agent's
// response documents.
//
// A message is one frame whose payload is the document serialised in UTF-8
// with indentation, without a terminator.  Received payloads are parsed
// without network access, external DTD loading or entity substitution.
//
// Response document: root "root", first child "ResultType" with the
// response type's name (RespondToStr), then by type:
//
//   error (4100)            arg1 -> Uint32_t agent code, arg2 message text:
//                           "Code" (the code's symbolic name), "Info"
//   process (4101)          arg1 -> Int32_t percentage, arg2 text or null:
//                           "Percent" (decimal), "Info"
//   create/update_backup_group, backup, create/update_task,
//   create/update_schedule  arg1 XML file path or null, arg2 xmlDocPtr or
//                           null: "List" holding the file's (else the
//                           document's) root renamed "Object"; empty "List"
//                           when neither is given
//   query_backup_group, query_backup, query_path_backup, query_task,
//   query_schedule, query_path, query_database_info
//                           arg1 xmlNodePtr sibling list: a copy of the list
//                           appended to the root
//   update_smtp, query_smtp arg1 XML file path or null: the file's root
//                           renamed "Object" under the root
//   query_current_time      arg1 time text: "CurrentTime"
//   query_database          arg1 xmlNodePtr list, arg2 count text or null:
//                           "DatabaseCount", then a copy of the list
//   version, seed, agent_ready, create_smtp, file_trans: nothing more
//
// Texts given to these functions are GB18030, as everywhere in the program.
// Everything here raises agent errors (run it inside a try frame) and frees
// the serialised text, received buffer or built document before an error
// passes on.
#pragma once

#include <libxml/tree.h>

#include "os/types.h"

// An element of the response documents: its name and the XPath that finds it.
typedef struct tagXmlMsgElem {
    const char *szName;
    const char *szXPath;
} XmlMsgElem, XmlMsgElem_t;

extern const XmlMsgElem g_xmRoot;
extern const XmlMsgElem g_xmResultType;
extern const XmlMsgElem g_xmCode;
extern const XmlMsgElem g_xmInfo;
extern const XmlMsgElem g_xmPercent;
extern const XmlMsgElem g_xmList;
extern const XmlMsgElem g_xmObject;
extern const XmlMsgElem g_xmCurrentTime;
extern const XmlMsgElem g_xmDatabaseCount;

// Serialises pDoc and sends it as one frame.  Raises ERR_INT_INVALID_PARA for
// a null document or socket -1, ERR_XML_FAILURE when it cannot be
// serialised, and what SendDataToClient raises.
void SendXmlDocToClient(xmlDocPtr pDoc, Int32_t hSock);
// Receives one frame and parses it; the caller frees the document with
// xmlFreeDoc.  Raises ERR_INT_INVALID_PARA for socket -1, ERR_XML_FAILURE
// ("从接收信息中解析xmlDoc失败") when the payload is no XML document, and
// what RecvDataFromClient raises.
xmlDocPtr RecvXmlDocFromClient(Int32_t hSock);
// Builds the response document of dwType (see above), sends it and frees it.
// 0, or -1 at once (nothing sent, nothing raised) for socket -1.  Raises
// ERR_INT_INVALID_PARA for a missing argument of the type, ERR_XML_FAILURE
// when a node list cannot be copied or attached, the response-type code for
// an unknown type, and what the XML helpers and sending raise.
Int32_t SendRespondToClient(Int32_t dwType, const void *pArg1, const void *pArg2, Int32_t hSock);
