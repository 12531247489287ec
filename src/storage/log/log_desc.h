// Descriptors of the online redo log that live outside the log files: the
// log group descriptor kept in the control file, and the head of an archive
// log file.
//
// LogFileDesc_t (344 bytes; a log group's control-file payload, copied into
// the file head at byte 8):
// | Offset | Width     | Field          | Meaning                               |
// |--------|-----------|----------------|---------------------------------------|
// | 0      | u64       | lwVerifyCode   | the database's verify code            |
// | 8      | u64       | lwCurrentLVN   | log version at creation or last reset |
// | 16     | u64       | lwParentLVN    | the version before it                 |
// | 24     | i64       | tmCreationTime | creation time                         |
// | 32     | u64       | lwRealBlocks   | current size in 512-byte blocks       |
// | 40     | u64       | lwInitBlocks   | size at creation                      |
// | 48     | u64       | lwNextBlocks   | extension step (blocks or percent)    |
// | 56     | u64       | lwMaxBlocks    | largest size in blocks                |
// | 64     | u16       | wFileStatus    | status word                           |
// | 66     | u16       | wFileId        | log group id, 0-255                   |
// | 68     | 4         | padding        |                                       |
// | 72     | u64       | dwSegInitNum   | segments at creation                  |
// | 80     | u8        | bScaleExtend   | lwNextBlocks is a percentage          |
// | 81     | char[256] | szPath         | path of the file                      |
// | 337    | 7         | padding        |                                       |
//
// Archive file head (block 0 of an archive log file, its first 64 bytes):
// | 0 lwCRC | 8 lwVerifyCode | 16 lwCurrentLVN | 24 lwParentLVN |
// | 32 lwBlocks (header block included) | 40 tmCreationTime |
// | 48 lsnStartLSN | 56 lsnEndLSN (the LSN after the last) |
// Block k (k >= 1) holds the log from lsnStartLSN + (k - 1) * 512.
#pragma once

#include <cstddef>

#include "os/types.h"

#define LOG_BLOCK_SIZE 512
#define LOGFILE_DESC_SIZE 344
#define LOGFILE_PATH_SIZE 256
#define LOG_MAX_GROUPS 256 // group ids are below this

typedef struct tagLogFileDesc {
    Uint64_t lwVerifyCode;
    Uint64_t lwCurrentLVN;
    Uint64_t lwParentLVN;
    Time_t tmCreationTime;
    Uint64_t lwRealBlocks;
    Uint64_t lwInitBlocks;
    Uint64_t lwNextBlocks;
    Uint64_t lwMaxBlocks;
    Uint16_t wFileStatus;
    Uint16_t wFileId;
    Count_t dwSegInitNum;
    Uint8_t bScaleExtend;
    char szPath[LOGFILE_PATH_SIZE];
} LogFileDesc_t, *LogFileDescP_t;

static_assert(sizeof(LogFileDesc_t) == LOGFILE_DESC_SIZE, "LogFileDesc_t is 344 bytes");
static_assert(offsetof(LogFileDesc_t, lwInitBlocks) == 40 && offsetof(LogFileDesc_t, wFileStatus) == 64 &&
                  offsetof(LogFileDesc_t, wFileId) == 66 && offsetof(LogFileDesc_t, dwSegInitNum) == 72 &&
                  offsetof(LogFileDesc_t, bScaleExtend) == 80 && offsetof(LogFileDesc_t, szPath) == 81,
              "LogFileDesc_t field offsets");

typedef struct tagLogArchiveFileHead {
    Uint64_t lwCRC;
    Uint64_t lwVerifyCode;
    Uint64_t lwCurrentLVN;
    Uint64_t lwParentLVN;
    Uint64_t lwBlocks;
    Time_t tmCreationTime;
    Lsn_t lsnStartLSN;
    Lsn_t lsnEndLSN;
} LogArchiveFileHead_t, *LogArchiveFileHeadP_t;

static_assert(sizeof(LogArchiveFileHead_t) == 64, "archive file head is 64 bytes");
static_assert(offsetof(LogArchiveFileHead_t, lwBlocks) == 32 &&
                  offsetof(LogArchiveFileHead_t, lsnStartLSN) == 48 &&
                  offsetof(LogArchiveFileHead_t, lsnEndLSN) == 56,
              "archive file head field offsets");
