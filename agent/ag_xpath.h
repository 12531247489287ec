// Typed parameter values read from XML documents: each getter sets the
// record's text to what the XML helper (ag_xml.h) returns and converts it by
// type with para_from_str (ag_protocol.h) when it is not null.
//
// The flag says whether the item may be missing.  When the text comes back
// null the content getters store the value 1 for the request type
// (PT_TYPE_REQUEST); otherwise the value is left as it was.  The record keeps
// the text it received also when the conversion then raises: the record's
// holder frees it.
#pragma once

#include <libxml/tree.h>

#include "agent/ag_protocol.h"
#include "os/types.h"

void ptNodeGetContent(xmlNodePtr pNode, Int32_t dwType, Uint32_t bAllowNone, PtValue *pValue);
void ptPathGetContent(xmlDocPtr pDoc, const char *szXPath, Int32_t dwType, Uint32_t bAllowNone,
                      PtValue *pValue);
void ptNodeGetChildContent(xmlNodePtr pNode, const char *szChild, Int32_t dwType, Uint32_t bAllowNone,
                           PtValue *pValue);
void ptNodeGetProp(xmlNodePtr pNode, const char *szName, Int32_t dwType, Uint32_t bAllowNone,
                   PtValue *pValue);
void ptPathGetProp(xmlDocPtr pDoc, const char *szXPath, const char *szName, Int32_t dwType,
                   Uint32_t bAllowNone, PtValue *pValue);
