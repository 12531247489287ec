// Data-file descriptor: the payload of a data-file block of the control file
// and the body of a data file's header page (page 0, at byte 48).
//
// | Offset | Width    | Field           | Meaning                                  |
// |--------|----------|-----------------|------------------------------------------|
// | 0      | u64      | lwVerifyCode    | the database's verify code               |
// | 8      | u64      | lwFileCreateSeq | creation sequence of the file            |
// | 16     | u64      | lwSize          | size in bytes, a multiple of 65536       |
// | 24     | u64      | lwNextSize      | extension step in bytes; 0 never grows   |
// | 32     | u64      | lwMaxSize       | largest size in bytes; 0 no limit        |
// | 40     | u64      | lwFreeSize      | free bytes (query results only)          |
// | 48     | i64      | tmCreationTime  | creation time, seconds since 1970        |
// | 56     | u16      | wFileId         | file id, 0-1023                          |
// | 58     | u16      | wTableSpaceId   | file id of the tablespace's first file   |
// | 60     | u8       | bUndoTsRg       | undo retention guarantee (undo only)     |
// | 61     | u8       | byType          | 0 common, 1 temporary, 2 undo            |
// | 62     | char[256]| szPath          | path, zero-terminated, at most 255 bytes |
// | 318    | 2        | padding         |                                          |
#pragma once

#include <cstddef>

#include "os/types.h"

#define DATAFILE_DESC_SIZE 320
#define DATAFILE_PATH_SIZE 256
#define DATAFILE_MAX_ID 1024 // file ids are below this
#define DATAFILE_EXTENT_BYTES 65536

typedef enum tagFileType {
    INVALID_FILE_TYPE = -1,
    COMMON_DATAFILE = 0,
    TEMP_DATAFILE = 1,
    UNDO_DATAFILE = 2,
    LOG_FILE = 3,
    CTR_FILE = 4,
    ARCH_FILE = 5,
    DATA_FILE = 6
} FileType;

typedef struct tagDataFileDesc {
    Uint64_t lwVerifyCode;
    Uint64_t lwFileCreateSeq;
    Uint64_t lwSize;
    Uint64_t lwNextSize;
    Uint64_t lwMaxSize;
    Uint64_t lwFreeSize;
    Time_t tmCreationTime;
    Uint16_t wFileId;
    Uint16_t wTableSpaceId;
    Uint8_t bUndoTsRg;
    Uint8_t byType;
    char szPath[DATAFILE_PATH_SIZE];
} DataFileDesc_t, *DataFileDescP_t;

static_assert(sizeof(DataFileDesc_t) == DATAFILE_DESC_SIZE, "DataFileDesc_t is 320 bytes");
static_assert(offsetof(DataFileDesc_t, lwSize) == 16 && offsetof(DataFileDesc_t, tmCreationTime) == 48 &&
                  offsetof(DataFileDesc_t, wFileId) == 56 && offsetof(DataFileDesc_t, wTableSpaceId) == 58 &&
                  offsetof(DataFileDesc_t, bUndoTsRg) == 60 && offsetof(DataFileDesc_t, byType) == 61 &&
                  offsetof(DataFileDesc_t, szPath) == 62,
              "DataFileDesc_t field offsets");
