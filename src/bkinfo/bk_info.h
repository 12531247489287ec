// Backup-information block: the first block of every backup stream (type 1),
// never compressed.
//
// Header area, 512 bytes:
//
//   offset  width   field
//   0       u32 BE  block length: 512 + text length + padding, a multiple of 512
//   4       u16 BE  1
//   6       u16 BE  0
//   8       8       zero
//   16      u64 BE  CRC-64 (MyOSComputeCRC) of the whole block computed with
//                   this field zero; a stored 0 is not checked
//   24      488     zero
//
// From offset 512: the text, NAME=VALUE lines each ended by one line feed,
// then NUL bytes up to the next multiple of 512, at least one (a text whose
// length is already a multiple of 512 gets 512).  The text is the dump of a
// configuration list (agent/ag_attrlist.h) into which the writer inserted
// the keys below in this order; the list puts new entries at its head, so
// the block holds them in reverse (ArchLogFilePath or ArchiveLog first,
// DatabaseName last), and a reader's list holds them in this order again.
//
//   DatabaseName, DatabaseEnc, DatabaseVerifyCode, BackupDesc (with -D),
//   BackupMode, Compress, ManualDelete, OnlineBackup, BackupForHa,
//   BackupTime, BackupID, BackupLSN, BackupSCN, BaseBackupID, BaseBackupLSN,
//   BaseBackupSCN (with a base), BeginLSN, EndLSN, ClusterBackup,
//   MajorVersion "1", MinorVersion "2", RevisionVersion "0", FenloVersion,
//   CtrlFilePath, <control file path>=<size>,
//   per data file: DataFilePath=<path>, <path>=<size>,
//   per log group: LogFilePath=<path>, <path>=<initial size>,
//   ArchiveLog, ArchLogFilePath (when archiving)
//
// DataFilePath and LogFilePath are added as new entries each time; every
// other key replaces an entry of the same name (any case).  Values are never
// quoted: a value must not hold a line feed, and a name holding "=" is split
// at its first "=" by the reader.
#pragma once

#include <cstddef>

#include "os/types.h"
#include "agent/ag_attrlist.h"
#include "src/bkinfo/bk_stream.h"

#define BKINFO_CRC_OFFSET 16
#define BKINFO_MAX_TEXT BK_BLOCK_MAX_PAYLOAD // text and its NUL, at most
#define BKINFO_TIME_LEN 15                   // YYYYMMDD_HHMMSS

// The header area as it lies in the block.
typedef struct tagBkInfoHead {
    Uint8_t abyLength[4];
    Uint8_t abyType[2];
    Uint8_t abyFileId[2];
    Uint8_t abyReserved1[8];
    Uint8_t abyCrc[8];
    Uint8_t abyReserved2[488];
} BkInfoHead_t;
static_assert(sizeof(BkInfoHead_t) == BK_BLOCK_HEADER_SIZE);
static_assert(offsetof(BkInfoHead_t, abyCrc) == BKINFO_CRC_OFFSET);
static_assert(offsetof(BkInfoHead_t, abyReserved2) == 24);

// One data file or log group as the block lists it.
typedef struct tagBkInfoFile {
    const char *szPath;
    Int64_t lwSize; // bytes
} BkInfoFile_t;

// The values of one backup's information block, gathered by the backup's
// begin from its state and the control file.
typedef struct tagBkInfoDesc {
    const char *szDatabaseName;
    const char *szDatabaseEnc; // "DATABASE_ENC=<name>" as system.conf holds it
    Int64_t lwVerifyCode;
    const char *szBackupDesc; // null without -D
    Int32_t nBackupMode;      // 1 full, 2 incr, 3 diff, 4 site_image
    Bool32_t bCompress;
    Bool32_t bManualDelete;
    Bool32_t bOnlineBackup;
    Bool32_t bForHa;
    Int32_t nTransType;       // store type; "file" lets the name give the time
    const char *szBackupFile; // the backup object's name
    const char *szBackupId;
    Lsn_t lsnBackup;
    Uint64_t scnBackup;
    const char *szBaseBackupId; // null without a base
    Lsn_t lsnBaseBackup;
    Uint64_t scnBaseBackup;
    Lsn_t lsnBegin;
    Lsn_t lsnEnd;
    Int32_t nStage; // 1 all, 2 df, 3 lsn, 4 al
    const char *szCtrlFilePath;
    Int64_t lwCtrlFileSize;         // -1: the control file could not be opened
    const BkInfoFile_t *pDataFiles; // in the control file's order
    Count_t nDataFiles;
    const BkInfoFile_t *pLogFiles; // in the control file's order
    Count_t nLogFiles;
    Bool32_t bArchiveLog;
    const char *szArchLogPath; // the control file's archive folder, or null
} BkInfoDesc_t;

// Fills sBuffer with the backup-information block of pDesc and returns its
// length.  Raises ERR_INT_INVALID_PARA for a missing record or a buffer
// shorter than 1024 bytes, and ERR_FZR_BKINFO_FAILURE with the key's text
// when a key cannot be added or the text does not fit.
Uint32_t BKInfoExpBlock(const BkInfoDesc_t *pDesc, Uint8_t *sBuffer, Uint32_t dwBufferSize);

// CRC-64 of a block with its CRC field taken as zero (the block is left as
// it was).
Uint64_t BKInfoComputeCrc(Uint8_t *sBlock, Uint32_t dwLength);
// TRUE when the stored CRC is 0 or matches the block.
Bool_t BKInfoCheckCrc(Uint8_t *sBlock, Uint32_t dwLength);

// Checks and parses a whole block of dwLength bytes in place; sBlock must
// have one byte more, which is set to NUL.  Raises ERR_SS_GET_DATA_FAILURE
// for a length outside 512 .. 8 MiB, ERR_BR_CRC_FAILURE for a CRC mismatch
// and ERR_FZR_BKINFO_FAILURE ("从备份文件头获取备份信息失败", szObjectName)
// when the text cannot be parsed.  The list is the caller's (cfgFreeList).
AttrNode *BKInfoFromBlock(Uint8_t *sBlock, Uint32_t dwLength, const char *szObjectName);

// Reads the first block of a backup object through the storage service
// (its own session: initialise, transaction, open without decompression) and
// returns its key list, or null when the object holds not even a 512-byte
// header.  The block's length goes to *pdwBlockLength when asked for.
AttrNode *fzr_get_bkinfo(Int32_t nTransType, const char *szObjectName, Uint32_t *pdwBlockLength = nullptr);

// Prints the backup-information block of a backup file, entry by entry in
// the list's order, as NAME=VALUE lines on standard output.
void query_bkinfo(const char *szObjectName);

// TRUE when the file name ends in _YYYYMMDD_HHMMSS.fzrbk with at least one
// character before that first "_" (23 characters or more); the time goes
// into szOut (at least 16 bytes, zero-filled by the caller).  The digits
// are not checked as a date.
Bool_t get_time_str(const char *szFileName, char *szOut);

// Writes lsnEnd into EndLSN of the backup-information block at the start of
// the backup file, keeping the block's length: the rest of the file is
// untouched.  When the new text and one NUL do not fit the old block,
// raises ERR_FZR_BKINFO_FAILURE and leaves the file unchanged.
void BKInfoUpdateEndLsn(const char *szBackupFile, Lsn_t lsnEnd);
