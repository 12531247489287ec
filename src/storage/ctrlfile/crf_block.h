// The control file's on-disk format.
//
// A sequence of 512-byte blocks; block n lies at byte n*512.  A mounted file
// has 1 to 1282 blocks (2 fixed blocks, 1024 data files, 256 log groups).
//
// Every block:
// | Offset | Width     | Field      | Meaning                                      |
// |--------|-----------|------------|----------------------------------------------|
// | 0      | u64       | lwCRC      | page check word (platform page I/O only)     |
// | 8      | u8        | byType     | 0 free, 1 data file, 2 log group, 3 raft     |
// | 9      | 7 bytes   | byReserved |                                              |
// | 16     | 496 bytes | payload    | one of the descriptors below                 |
//
// Block 0 holds DatabaseDesc_t whatever its type byte says (written as 0);
// block 1 the replication descriptor RaftDesc_t (type 3); blocks 2 and on
// are free, one data file (DataFileDesc_t, 320 bytes) or one log group
// (LogFileDesc_t, 344 bytes), in no particular order; other types there are
// ignored.
//
// DatabaseDesc_t (496 bytes; add 16 for the offset in the block):
// | Offset | Width     | Field           | Meaning                                |
// |--------|-----------|-----------------|----------------------------------------|
// | 0      | u64       | lsnRestartLSN   | where instance recovery starts         |
// | 8      | u64       | lsnArchiveLSN   | archived up to here                    |
// | 16     | u64       | lwVerifyCode    | fixed at creation                      |
// | 24     | u64       | lwCurrentLVN    | current log version                    |
// | 32     | u64       | lwParentLVN     | version before the last log reset      |
// | 40     | u64       | lwDatabaseSeq   | highest sequence passed by a file drop |
// | 48     | i64       | tmCreationTime  | seconds since 1970                     |
// | 56     | char[128] | szName          | database name, at most 127 bytes       |
// | 184    | char[256] | szArchivePath   | archive folder, at most 255 bytes      |
// | 440    | u8        | byNeedArchiving | non-zero: the log is archived          |
// | 441    | u8        | byIsActive      | 1 while open, 0 after a clean close    |
// | 442    | u16       | wUndoTsId       | undo tablespace id, 0xFFFF for none    |
// | 444    | 4         | byUnused        |                                        |
// | 448    | u64       | lsnRaftCommit   | commit LSN of the replication group    |
// | 456    | u16       | byBranchNum     | branch number                          |
// | 458    | u8        | byMajorVersion  |                                        |
// | 459    | u8        | byMinorVersion  |                                        |
// | 460    | u16       | wUpgradeVersion |                                        |
// | 462    | u16       | wUpdateVersion  |                                        |
// | 464    | 32        | byUnused2       |                                        |
//
// RaftDesc_t (416 bytes, block 1):
// | 0 lwCurrentTerm u64 | 8 lwRaftTerms u64[20] | 168 lsnRaftLsns u64[20] |
// | 328 wNodeId u8 | 329 byUnused[7] | 336 lsnConfig u64 |
// | 344 nodes: 9 x RaftNodeDesc_t (wNodeId u8, bSync u8, wWeight u8,
// |     byUnused u8, dwAddress u32) |
#pragma once

#include <cstddef>

#include "storage/datafile_desc.h"
#include "os/types.h"
#include "src/storage/log/log_desc.h"

#define CRF_BLOCK_SIZE 512
#define CRF_PAYLOAD_SIZE 496
#define CRF_FIXED_BLOCKS 2
#define CRF_MAX_DATAFILES DATAFILE_MAX_ID
#define CRF_MAX_LOGGROUPS LOG_MAX_GROUPS
#define CRF_MAX_BLOCKS (CRF_FIXED_BLOCKS + CRF_MAX_DATAFILES + CRF_MAX_LOGGROUPS) // 1282
#define CRF_NAME_SIZE 128
#define CRF_PATH_SIZE 256
#define CRF_PATH_MAXLEN 255

// Block types.
#define CRF_BLOCK_FREE 0
#define CRF_BLOCK_DATAFILE 1
#define CRF_BLOCK_LOGGROUP 2
#define CRF_BLOCK_RAFT 3

// Defaults of a new control file.
#define CRF_DEFAULT_MAJOR_VERSION 8
#define CRF_DEFAULT_MINOR_VERSION 1
#define CRF_DEFAULT_BRANCH 88
#define CRF_DEFAULT_UPGRADE_VERSION 2
#define CRF_DEFAULT_UPDATE_VERSION 2
#define CRF_NO_UNDO_TABLESPACE 0xFFFF
#define CRF_RAFT_FIRST_LSN 512

typedef struct tagDatabaseDesc {
    Lsn_t lsnRestartLSN;
    Lsn_t lsnArchiveLSN;
    Uint64_t lwVerifyCode;
    Uint64_t lwCurrentLVN;
    Uint64_t lwParentLVN;
    Uint64_t lwDatabaseSeq;
    Time_t tmCreationTime;
    char szName[CRF_NAME_SIZE];
    char szArchivePath[CRF_PATH_SIZE];
    Uint8_t byNeedArchiving;
    Uint8_t byIsActive;
    Uint16_t wUndoTsId;
    Uint8_t byUnused[4];
    Lsn_t lsnRaftCommit;
    Uint16_t byBranchNum;
    Uint8_t byMajorVersion;
    Uint8_t byMinorVersion;
    Uint16_t wUpgradeVersion;
    Uint16_t wUpdateVersion;
    Uint8_t byUnused2[32];
} DatabaseDesc_t, *DatabaseDescP_t;

static_assert(sizeof(DatabaseDesc_t) == CRF_PAYLOAD_SIZE, "DatabaseDesc_t is 496 bytes");
static_assert(
    offsetof(DatabaseDesc_t, lwVerifyCode) == 16 && offsetof(DatabaseDesc_t, lwCurrentLVN) == 24 &&
        offsetof(DatabaseDesc_t, lwDatabaseSeq) == 40 && offsetof(DatabaseDesc_t, tmCreationTime) == 48 &&
        offsetof(DatabaseDesc_t, szName) == 56 && offsetof(DatabaseDesc_t, szArchivePath) == 184 &&
        offsetof(DatabaseDesc_t, byNeedArchiving) == 440 && offsetof(DatabaseDesc_t, byIsActive) == 441 &&
        offsetof(DatabaseDesc_t, wUndoTsId) == 442 && offsetof(DatabaseDesc_t, lsnRaftCommit) == 448 &&
        offsetof(DatabaseDesc_t, byBranchNum) == 456 && offsetof(DatabaseDesc_t, byMajorVersion) == 458 &&
        offsetof(DatabaseDesc_t, byMinorVersion) == 459 && offsetof(DatabaseDesc_t, wUpgradeVersion) == 460 &&
        offsetof(DatabaseDesc_t, wUpdateVersion) == 462 && offsetof(DatabaseDesc_t, byUnused2) == 464,
    "DatabaseDesc_t field offsets");

typedef struct tagRaftNodeDesc {
    Uint8_t wNodeId;
    Uint8_t bSync;
    Uint8_t wWeight;
    Uint8_t byUnused;
    Uint32_t dwAddress;
} RaftNodeDesc_t;

#define CRF_RAFT_TERMS 20
#define CRF_RAFT_NODES 9

typedef struct tagRaftDesc {
    Uint64_t lwCurrentTerm;
    Uint64_t lwRaftTerms[CRF_RAFT_TERMS];
    Lsn_t lsnRaftLsns[CRF_RAFT_TERMS];
    Uint8_t wNodeId;
    Uint8_t byUnused[7];
    Lsn_t lsnConfig;
    RaftNodeDesc_t nodes[CRF_RAFT_NODES];
} RaftDesc_t, *RaftDescP_t;

static_assert(sizeof(RaftNodeDesc_t) == 8, "RaftNodeDesc_t is 8 bytes");
static_assert(sizeof(RaftDesc_t) == 416, "RaftDesc_t is 416 bytes");
static_assert(offsetof(RaftDesc_t, lsnRaftLsns) == 168 && offsetof(RaftDesc_t, wNodeId) == 328 &&
                  offsetof(RaftDesc_t, lsnConfig) == 336 && offsetof(RaftDesc_t, nodes) == 344,
              "RaftDesc_t field offsets");

typedef struct tagCRFBlock {
    Uint64_t lwCRC;
    Uint8_t byType;
    Uint8_t byReserved[7];
    union {
        DatabaseDesc_t dbDesc;
        DataFileDesc_t dfDesc;
        LogFileDesc_t lgDesc;
        RaftDesc_t raftDesc;
        Uint8_t abyPayload[CRF_PAYLOAD_SIZE];
    };
} CRFBlock_t, *CRFBlockP_t;

static_assert(sizeof(CRFBlock_t) == CRF_BLOCK_SIZE, "a control-file block is 512 bytes");
static_assert(offsetof(CRFBlock_t, byType) == 8 && offsetof(CRFBlock_t, dbDesc) == 16, "block header layout");
