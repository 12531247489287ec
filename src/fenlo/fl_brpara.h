// The restore parameter file (-F): an XML document that names, file by file,
// the folder a restore puts each file into.
//
//   <... any root ...>
//     <Operation>restore</Operation>            exactly "restore", at most one
//     <FileList count="N">                      at most one, N >= 1
//       <FilePath type="data_file" oldpath="/old/a.dbf" newpath="/new"/>
//       ...                                     exactly N FilePath elements,
//     </FileList>                               found at any depth
//
// type is a file-type name (ctrl_file, conf_file, data_file, log_file,
// arch_file, fti_file, archlog_path) and required; oldpath is the path as
// the backed-up control file records it (for archlog_path the old archive
// folder) and required; newpath is the new folder and optional (without it
// the file stays where it is).
#pragma once

#include <libxml/tree.h>

#include "agent/ag_protocol.h"
#include "os/types.h"

#define BRPARA_XPATH_OPERATION "//Operation"
#define BRPARA_XPATH_FILELIST "//FileList"
#define BRPARA_XPATH_FILEPATH "//FilePath"

typedef struct tagBrParaEntry {
    PtValue ptType;    // text and file-type value
    PtValue ptOldPath; // text
    PtValue ptNewPath; // text, or none
} BrParaEntry_t, *BrParaEntryP_t;

typedef struct tagBrPara {
    PtValue ptOperation;     // text and request value (10 for "restore")
    PtValue ptFileCount;     // text and integer
    BrParaEntryP_t pEntries; // ptFileCount.dwValue entries
} BrPara_t, *BrParaP_t;

// Parses the file and builds the record; raises ERR_INT_INVALID_PARA for a
// null path and ERR_XML_FAILURE (with the parser's message and the path)
// for a file that cannot be read or is not well-formed.
BrParaP_t imp_brpara_from_file(const char *szPath);
// Builds the record from a parsed document; every check failure raises and
// frees what was built.
BrParaP_t imp_brpara_from_doc(xmlDocPtr pDoc);
// Frees the record and its texts; null is ignored.
void free_brpara(BrParaP_t pPara);
