// The database maker: lays out a product home with a database in it, for
// tests and for tools/kv_mkdb.  Two ways:
//
// Through the engine (bEngine), as the database server creates a database:
// the control file, then, with the engine started and mounted, the log
// groups; then, with the database open, one creating transaction makes the
// tablespaces in plan order (the system tablespace first, the undo
// tablespace with its pages and its five undo segments, the others); the
// offline change number is stored on the undo control page; then a clean
// close, dismount and shut-down.  Such a database opens again with
// SMOpenDatabase and its change numbers start at lwOfflineScn.
//
// Laid out by hand (the default, kept for the tests written against it):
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

// Sizes of a database made through the engine when the plan leaves them 0.
constexpr uint32_t DBMAKER_ENGINE_DATA_FILES = 4;
constexpr uint32_t DBMAKER_ENGINE_LOG_GROUPS = 2;
constexpr uint32_t DBMAKER_ENGINE_LOG_MB = 2;
// The undo tablespace's first file holds its layout extent and the five
// undo segments of 2 MiB each: 161 extents, rounded up to whole MiB.
constexpr uint32_t DBMAKER_ENGINE_UNDO_MIN_MB = 11;
constexpr uint32_t DBMAKER_ENGINE_DATA_MIN_MB = 1;
// The system tablespace also holds the system tables' segments.
constexpr uint32_t DBMAKER_ENGINE_SYSTEM_MIN_MB = 4;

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

    // ---- through the engine (bEngine).  lsnRestartLSN does not apply (the
    // log keeps its own); vDataFiles, when given, is the plan of the data
    // files in creation order: entry i becomes file i, starting a tablespace
    // when its wTableSpaceId is i, else added to that earlier tablespace;
    // entry 0 is the system tablespace, the first tablespace of type 2 the
    // undo tablespace.  vLogGroups, when given, sets the groups and their
    // sizes (lwBlocks; the log takes at least 4097 blocks a file).
    bool bEngine = false;
    uint32_t dwDataFiles = 0; // empty vDataFiles: files in all (at least 2); 0: 4
    uint32_t dwDataMb = 0;    // each data file at least this many MiB
    uint32_t dwLogGroups = 0; // empty vLogGroups: groups (at least 2); 0: 2
    uint32_t dwLogMb = 0;     // empty vLogGroups: MiB a log file; 0: 2
};

struct DbMakerResult {
    DatabaseDesc_t dbDesc{}; // the descriptor as the control file holds it
    std::string strCtrlFile;
    std::string strArchivePath;
    std::vector<DbMakerDataFile> vDataFiles; // with their paths filled in
    std::vector<DbMakerLogGroup> vLogGroups;
    // Made through the engine: the offline change number the undo control
    // page holds (lwOfflineScn, or the creating commits' when higher).
    uint64_t lwOfflineScn = 0;
};

// The default data files: 0 system (tablespace 0), 1 undo (tablespace 1,
// the undo tablespace), 2 temporary (tablespace 2), 3 user (tablespace 3).
std::vector<DbMakerDataFile> DbMakerDefaultDataFiles();

// The data files of a database made through the engine with nFiles files of
// at least dwMb MiB: 0 the system tablespace, 1 the undo tablespace, 2 a
// temporary tablespace, 3 a user tablespace, and every further file added to
// the user tablespace.
std::vector<DbMakerDataFile> DbMakerEngineDataFiles(uint32_t nFiles, uint32_t dwMb);

// The plan of a database named strName in the product home strHome whose
// log a test writes on: nLogGroups log groups (ids from 0) of 4097 blocks a
// file, the least the engine's log takes; the rest as DbMakerSpec has it.
DbMakerSpec DbMakerLogSpec(const std::string &strHome, const std::string &strName, uint32_t nLogGroups = 2);

// Small archive files for the rest of the test: sets KV_TEST_ARCHIVE_BLOCKS
// in the environment to DB_MAKER_TEST_ARCHIVE_BLOCKS (2 MiB files instead of
// the engine's 100 MiB) unless it is set already. A test build's engine takes
// the size at its start-up, in this process and in the programs the test
// starts (kuvat, kv_load, kv_dump), so a backup of the archive logs copies
// a few MiB, not 100 MiB a file.
#define DB_MAKER_TEST_ARCHIVE_BLOCKS "4096"
void DbMakerUseSmallArchives();

// Makes the database; false with a reason in *pstrError.
bool DbMakeDatabase(const DbMakerSpec &plan, DbMakerResult *pResult, std::string *pstrError);

// The two halves DbMakeDatabase uses: the database made through the engine
// (bEngine; db_maker_engine.cpp), and its record in admin/system.conf.
bool DbMakeEngineDatabase(const DbMakerSpec &plan, DbMakerResult *pResult, std::string *pstrError);
bool DbMakerRegister(const DbMakerSpec &plan, const DbMakerResult &r, std::string *pstrError);
// Ends the engine from whatever state it reached: close (not in creation
// mode), dismount, shut down. The platform layer stays started.
void DbEngineClose();
// Starts the platform layer and the engine and opens the database of the
// control file strCtrl (instance recovery when it crashed), with the pool
// and log settings the caller set; false at the first step that fails.
bool DbEngineOpen(const std::string &strCtrl);
// DbEngineClose, then the platform layer ends too.
void DbEngineStop();
