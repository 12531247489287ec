// The database maker: lays out a product home with a database in it, made by
// the engine's own modules, for tests and for tools/kv_mkdb.
//
//   <home>/admin/system.conf   the database's record (path configuration)
//   control file               created and filled by the control-file
//                              module: descriptor, data files, log groups,
//                              undo tablespace, archive mode and folder
//   data files                 whole 8192-byte pages written through the
//                              paged file I/O (valid check words): page 0
//                              the file header, page 1 the allocation map,
//                              and in the undo tablespace's first file page
//                              2 the undo control page with the chosen
//                              offline change number
//   log files                  512-byte blocks, block 0 the file head, then
//                              free segments laid out by the log module
//
// The maker starts the platform layer when it is not started yet and shuts
// it down again.  It grows with the engine: each module that lands adds its
// own initialisation step here (log segments, catalog, ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/storage/ctrlfile/crf_block.h"

struct DbMakerDataFile {
    uint16_t wFileId = 0;
    uint16_t wTableSpaceId = 0;
    uint8_t byType = 0;    // 0 common, 1 temporary, 2 undo
    uint32_t dwPages = 16; // a multiple of 8 (whole extents)
    std::string strPath;   // empty: <database folder>/df<id>.dbf
};

struct DbMakerLogGroup {
    uint16_t wGroupId = 0;
    uint64_t lwBlocks = 64;
    uint32_t dwSegInitNum = 1; // segments the file is cut into (at least 2)
    std::string strPath;       // empty: <database folder>/log<id>.log
};

struct DbMakerSpec {
    std::string strHome; // the product home (must exist)
    std::string strName = "FZRDB";
    std::string strEncoding = "UTF8";
    std::string strCtrlFile; // empty: <home>/data/<name>/<name>.ctrl
    std::string strCfgFile;  // empty: <home>/data/<name>/<name>.conf
    bool bRegister = true;   // write the record into admin/system.conf
    bool bArchive = false;
    std::string strArchivePath; // empty with bArchive: <home>/data/<name>/arch
    uint16_t wUndoTsId = 1;     // 0xFFFF: no undo tablespace
    uint64_t lwOfflineScn = 0;  // page 2 of the undo tablespace's first file
    Lsn_t lsnRestartLSN = 512;
    std::vector<DbMakerDataFile> vDataFiles; // empty: the default set below
    std::vector<DbMakerLogGroup> vLogGroups; // empty: groups 0 and 1
};

struct DbMakerResult {
    DatabaseDesc_t dbDesc{}; // the descriptor as the control file holds it
    std::string strCtrlFile;
    std::string strArchivePath;
    std::vector<DbMakerDataFile> vDataFiles; // with their paths filled in
    std::vector<DbMakerLogGroup> vLogGroups;
};

// The default data files: 0 system (tablespace 0), 1 undo (tablespace 1,
// the undo tablespace), 2 temporary (tablespace 2), 3 user (tablespace 3).
std::vector<DbMakerDataFile> DbMakerDefaultDataFiles();

// Makes the database; false with a reason in *pstrError.
bool DbMakeDatabase(const DbMakerSpec &plan, DbMakerResult *pResult, std::string *pstrError);
