// Backup records "lastlsn.dat": the base of incremental and differential
// backups.
//
// File: "%s/agent/lastlsn.dat" under the product home ("%sagent/lastlsn.dat"
// when the home ends with a slash), at most 258 characters.  NAME=VALUE
// lines ("=", line feed), mode 0600.  A missing or empty file reads as no
// records.  Keys, for each database D (the normalised name):
//
//   key                     value
//   D_lastbackuplsn         LSN of the last recorded backup of any mode
//   D_lastbackupscn         its system change number
//   D_lastbackupid          its identifier (32 hexadecimal digits)
//   D_lastfullbackuplsn     LSN of the last recorded full backup
//   D_lastfullbackupscn     its system change number
//   D_lastfullbackupid      its identifier
//
// Numbers are signed decimal.  Names match exactly, case counting, in every
// lookup, update and removal (database names are upper case unless the
// operator quoted them).  A name on several lines takes its last line's
// value, and an update changes that last line.  Records of other databases
// are carried through every rewrite unchanged and in their order.
//
// The file must parse whole: every line a NAME=VALUE record (empty lines
// aside; a last line without a line end is a line), no zero byte, at most
// 1 MiB, a regular file.  A file that does not is an error and is left as it
// is.  A change rewrites the file only when the records changed.
//
// Base by mode: full (1) none; incr (2) the "_last" keys; diff (3) the
// "_lastfull" keys; site_image (4) none.
//
// Changes (recording a backup, deleting one) read, change and rewrite the
// file under an exclusive flock on the agent folder, so that runs for
// different databases never lose each other's records.  The lock is waited
// for at most BK_RECORDS_LOCK_WAIT_MS (fewer from the environment variable
// BK_RECORDS_LOCK_WAIT_ENV, for tests); then the change fails with
// ERR_FZR_BKINFO_FAILURE.  The rewrite goes through a synced temporary file
// renamed over lastlsn.dat, so a reader sees the old or the new file whole
// and a failed write leaves the old one.
#pragma once

#include <string>
#include <vector>

#include "os/types.h"

#define BK_RECORDS_FILE "lastlsn.dat"
#define BK_RECORDS_PATH_MAXLEN 258
#define BK_RECORDS_LOCK_WAIT_MS 60000
#define BK_RECORDS_LOCK_WAIT_ENV "KUVAT_RECORDS_LOCK_WAIT_MS"
#define BK_RECORDS_LOCK_RETRY_MS 20

// Backup modes (g_epBKMode).
#define BK_MODE_FULL 1
#define BK_MODE_INCR 2
#define BK_MODE_DIFF 3
#define BK_MODE_SITE_IMAGE 4

// Each refuses a missing home or database name with ERR_INT_INVALID_PARA.
// A file that cannot be read raises ERR_BR_GET_BASE_BACKUP_FAILURE (LSN and
// change number) or ERR_FZR_BKINFO_FAILURE (identifier).  Absent keys give 0
// or no identifier.
Uint64_t fzr_get_base_lsn(const char *szHome, const char *szDatabaseName, Int32_t nMode);
Uint64_t fzr_get_base_scn(const char *szHome, const char *szDatabaseName, Int32_t nMode);
// A new copy (free with free()), or null.
char *fzr_get_base_bkid(const char *szHome, const char *szDatabaseName, Int32_t nMode);

// Records a finished backup: the "_last" keys, and for a full backup the
// "_lastfull" keys too.  A missing identifier raises ERR_INT_INVALID_PARA.
void fzr_set_base_lsn_id_scn(const char *szHome, const char *szDatabaseName, Int32_t nMode, Lsn_t lsnBackup,
                             const char *szBackupId, Uint64_t scnBackup);
// Updates the records for a deleted backup: the last full backup's
// identifier, or "0", forgets the database's base; the newest backup's
// identifier makes the last full backup the newest again; any other
// identifier changes nothing.  A missing identifier raises
// ERR_INT_INVALID_PARA.
void fzr_update_base_lsn_id(const char *szHome, const char *szDatabaseName, const char *szBackupId);

// The records file's path under szHome into szOut; FALSE when it would be
// longer than BK_RECORDS_PATH_MAXLEN.
Bool_t BKRecordsPath(const char *szHome, char *szOut, Uint32_t dwOutSize);

// The records in file order.
struct BkRecord_t {
    std::string strName;
    std::string strValue;
};
typedef std::vector<BkRecord_t> BkRecords_t;

// Parses the whole text of a records file (a carriage return before a line
// feed is dropped); false with the reason when any line is not a record.
bool BKRecordsParse(const char *pText, size_t nLen, BkRecords_t *pRecords, std::string *pstrWhy);
// The value of the last record of that exact name, or null.
const std::string *BKRecordsGet(const BkRecords_t &records, const std::string &strName);
// Changes the last record of that exact name, or appends one.
void BKRecordsSet(BkRecords_t *pRecords, const std::string &strName, const std::string &strValue);
// Removes every record of that exact name.
void BKRecordsRemove(BkRecords_t *pRecords, const std::string &strName);
// The file's text: one "NAME=VALUE\n" line per record, in order.
std::string BKRecordsText(const BkRecords_t &records);
// Whether every line stays within the line limit of the text form.
bool BKRecordsLinesFit(const BkRecords_t &records);
