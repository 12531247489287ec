// XML helpers of the agent library: XPath look-ups, reading element text and
// attributes, building documents, grafting another document's root, text
// conversion between UTF-8 and GB18030, and configuration templates.
//
// Documents hold UTF-8 (libxml2's own form); every text handed to or
// returned by these functions is GB18030, the program's text encoding,
// whatever the locale.  Returned texts are new heap texts the caller frees
// with free(); XPath results are freed with xmlXPathFreeObject, documents
// with xmlFreeDoc.
//
// Failures raise agent errors (ERROR level, so they unwind to the caller's
// try frame): ERR_INT_INVALID_PARA for a null required argument,
// ERR_OS_MEMORY_FAILURE, ERR_XML_FAILURE / ERR_XML_FILE_FAILURE with the
// failing step, ERR_XML_NO_MATCH, ERR_XML_MULTI_MATCH and
// ERR_XML_ICONV_FAILURE.  Each function that holds libxml2 objects or
// buffers frees them when an error passes and re-raises it.
//
// Safety: files are parsed without network access and without entity
// substitution or external DTD loading (AGXmlParseFile), and texts are
// written as literal text: "&amp;" given to xAddChildUTF8 is stored as those
// five characters, never read as a reference.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "agent/ag_attrlist.h"
#include "os/types.h"

// Step texts of ERR_XML_FAILURE and ERR_XML_FILE_FAILURE.
#define AG_XML_STEP_XPATH_CONTEXT "获取xml节点集合失败"
#define AG_XML_STEP_NEW_DOC "创建文档及根节点失败"
#define AG_XML_STEP_PARSE_CHILD "解析xml文件作为子节点失败"
#define AG_XML_STEP_COPY_ROOT "复制根结点复制操作失败"
#define AG_XML_STEP_ADD_SUBTREE "将一个节点添加为指定结点的子树操作失败"
#define AG_XML_STEP_NEW_CHILD "创建子节点失败"
#define AG_XML_STEP_NEW_PROP "向xml树添加utf8格式的属性失败"
#define AG_XML_STEP_PARSE_CONFIG "解析配置文件失败"

// Longest setting name or default the template builder reads (bytes, the
// terminator not counted); a longer one is refused with ERR_XML_FAILURE.
#define AG_XML_TEMPLATE_TEXT_MAX 1023

// Parses a file without network access, entity substitution or external DTD
// loading; the parser's messages are not printed.  The document, or null
// (no error raised; the caller chooses its code).  When szError is given it
// receives the parser's last message (at most dwErrorSize - 1 bytes).
xmlDocPtr AGXmlParseFile(const char *szPath, char *szError, Size_t dwErrorSize);

// Reading (a set flag makes a missing match a null result).
xmlXPathObjectPtr xPathGetNodeSet(xmlDocPtr pDoc, const char *szXPath, Uint32_t bAllowNone,
                                  Uint32_t bAllowMany);
char *xNodeGetContent(xmlNodePtr pNode, Uint32_t bAllowEmpty);
char *xPathGetContent(xmlDocPtr pDoc, const char *szXPath, Uint32_t bAllowNone);
char *xNodeGetChildContent(xmlNodePtr pNode, const char *szChild, Uint32_t bAllowMissing);
char *xNodeGetProp(xmlNodePtr pNode, const char *szName, Uint32_t bAllowMissing);
char *xPathGetProp(xmlDocPtr pDoc, const char *szXPath, const char *szName, Uint32_t bAllowNone);

// Building.
xmlDocPtr xNewDocWithRoot(const char *szRootName);
xmlNodePtr xAddChildUTF8(xmlNodePtr pParent, const char *szName, const char *szText);
xmlAttrPtr xAddPropUTF8(xmlNodePtr pNode, const char *szName, const char *szValue);
xmlNodePtr xAddChildFromDoc(xmlNodePtr pParent, const char *szNewName, xmlDocPtr pDoc);
xmlNodePtr xAddChildFromFile(xmlNodePtr pParent, const char *szNewName, const char *szPath);

// Conversion: a new text in the target encoding; null for a null or empty
// text.
char *convert_encoding(const char *szFrom, const char *szTo, const char *szText);
char *GetLocalTypesStringFromUTF8(const char *szText);
char *GetUTF8TypesStringFromLocal(const char *szText);

// Configuration templates: each element that szXPath selects describes one
// setting (its child szNameChild holds the name, its child "default" the
// default); each gets a child "realVal" with the value from the list, or
// the default.  Returns pDoc, or null when a child cannot be added.
xmlDocPtr xmlCreateFromCfgTemplate(xmlDocPtr pDoc, const AttrNode *pList, const char *szXPath,
                                   const char *szNameChild);
xmlDocPtr xmlCreateFromCfgTemplateFile(const char *szTemplatePath, const char *szCfgPath, const char *szXPath,
                                       const char *szNameChild);
