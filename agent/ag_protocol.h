// The value vocabulary of the agent's text protocol: enumeration tables and
// their two-way conversions, the command's own tables, and typed parameter
// values.
//
// A FromStr conversion looks the text up without regard to case and returns
// the value; a ToStr conversion returns the name, the table's own text when
// bCopy is 0 (not to be freed) or a new copy (free with free()).  A text or
// value outside the table raises the pair's ERROR-level code, so neither
// returns a failure value.
#pragma once

#include "os/types.h"
#include "agent/ag_enum.h"
#include "agent/ag_time.h"

extern const EnumPair g_epBool[];
extern const EnumPair g_epAuthType[];
extern const EnumPair g_epTaskType[];
extern const EnumPair g_epBackupMode[];
extern const EnumPair g_epRestoreMode[];
extern const EnumPair g_epBackupType[];
extern const EnumPair g_epEquipType[];
extern const EnumPair g_epFileType[];
extern const EnumPair g_epExecFreq[];
extern const EnumPair g_epExecTime[];
extern const EnumPair g_epDBRunState[];
extern const EnumPair g_epRequestType[];
extern const EnumPair g_epRespondType[];

// The command's own tables (looked up with EnumStrToInt / EnumIntToStr).
extern const EnumPair g_epOPType[];
extern const EnumPair g_epBKMode[];
extern const EnumPair g_epRSMode[];
extern const EnumPair g_epSSType[];
extern const EnumPair g_epBKStage[];

// Operations (g_epOPType).
#define AG_OP_BACKUP 1
#define AG_OP_RESTORE 2
#define AG_OP_DELETE_BACKUP 3
#define AG_OP_QUERY_DB_ARCH 4
#define AG_OP_QUERY_BKINFO 5
#define AG_OP_QUERY_DB_VERIFY_CODE 6
// Backup modes (g_epBackupMode, g_epBKMode).
#define AG_BKMODE_FULL 1
#define AG_BKMODE_INCR 2
#define AG_BKMODE_DIFF 3
#define AG_BKMODE_SITE_IMAGE 4
// Restore modes (g_epRestoreMode, g_epRSMode).
#define AG_RSMODE_BACKUP_POINT 1
#define AG_RSMODE_BACKUP_POINT_LAST 2
#define AG_RSMODE_FULL 3
#define AG_RSMODE_FULL_LAST 4
#define AG_RSMODE_FULL_IGNORE_ERROR 5
#define AG_RSMODE_FULL_LAST_IGNORE_ERROR 6
#define AG_RSMODE_TIME_POINT 7
#define AG_RSMODE_TIME_POINT_LAST 8
#define AG_RSMODE_SITE_IMAGE 9
// Storage-service types (g_epSSType).
#define AG_SSTYPE_FILE 1
#define AG_SSTYPE_PIPE 2
#define AG_SSTYPE_NBU 3
// Backup stages (g_epBKStage).
#define AG_BKSTAGE_ALL 1
#define AG_BKSTAGE_DF 2
#define AG_BKSTAGE_LSN 3
#define AG_BKSTAGE_AL 4
// The request of an empty text.
#define AG_REQUEST_EMPTY 1

Int64_t BoolFromStr(const char *szText);
char *BoolToStr(Int32_t dwValue, Int32_t bCopy);
// A null or empty text gives AG_REQUEST_EMPTY without a lookup.
Int64_t RequestFromStr(const char *szText);
char *RequestToStr(Int32_t dwValue, Int32_t bCopy);
Int64_t RespondFromStr(const char *szText);
char *RespondToStr(Int32_t dwValue, Int32_t bCopy);
Int64_t AuthTypeFromStr(const char *szText);
char *AuthTypeToStr(Int32_t dwValue, Int32_t bCopy);
Int64_t TaskTypeFromStr(const char *szText);
char *TaskTypeToStr(Int32_t dwValue, Int32_t bCopy);
Int64_t BackupModeFromStr(const char *szText);
char *BackupModeToStr(Int32_t dwValue, Int32_t bCopy);
Int64_t RestoreModeFromStr(const char *szText);
char *RestoreModeToStr(Int32_t dwValue, Int32_t bCopy);
Int64_t BackupTypeFromStr(const char *szText);
char *BackupTypeToStr(Int32_t dwValue, Int32_t bCopy);
Int64_t EquipTypeFromStr(const char *szText);
char *EquipTypeToStr(Int32_t dwValue, Int32_t bCopy);
Int64_t FileTypeFromStr(const char *szText);
char *FileTypeToStr(Int32_t dwValue, Int32_t bCopy);
Int64_t ExecFreqFromStr(const char *szText);
char *ExecFreqToStr(Int32_t dwValue, Int32_t bCopy);
Int64_t ExecTimeFromStr(const char *szText);
char *ExecTimeToStr(Int32_t dwValue, Int32_t bCopy);
Int64_t DBRunStateFromStr(const char *szText);
char *DBRunStateToStr(Int32_t dwValue, Int32_t bCopy);

// Parameter types of PtValue.
#define PT_TYPE_REQUEST 1
#define PT_TYPE_RESPOND 2
#define PT_TYPE_AUTH_TYPE 3
#define PT_TYPE_TASK_TYPE 4
#define PT_TYPE_BACKUP_MODE 5
#define PT_TYPE_RESTORE_MODE 6
#define PT_TYPE_BACKUP_TYPE 7
#define PT_TYPE_EQUIP_TYPE 8
#define PT_TYPE_FILE_TYPE 9
#define PT_TYPE_EXEC_FREQ 10
#define PT_TYPE_EXEC_TIME 11
#define PT_TYPE_BOOL 12
#define PT_TYPE_INT 13
#define PT_TYPE_INT64 14
#define PT_TYPE_TIME 15
#define PT_TYPE_SCHEDULE 16
#define PT_TYPE_STRING 17

// One typed parameter value read from a document.
typedef struct tagPtValue {
    char *szText; // as the reader returned it, or null; freed by the record's holder
    union {
        Int32_t dwValue; // enumerations, Boolean, integer, schedule mask (low half)
        Int64_t lwValue; // long integer
        OSTime tmValue;  // time
        Uint64_t lwRaw;
    };
} PtValue, PtValue_t, *PtValueP_t;
static_assert(sizeof(OSTime) == sizeof(Int64_t));

// Converts the record's text into its value by type (1 to 16); type 17
// leaves the value unchanged; any other type raises ERR_PT_INVALID_PARA_TYPE.
void para_from_str(PtValue *pValue, Int32_t dwType);
// Protocol version 2.4.0 into the three records (values and new decimal
// texts) and, when pTime is given, the current local time.
void ptGetVersionAndTime(PtValue *pMajor, PtValue *pMinor, PtValue *pRevision, PtValue *pTime);
