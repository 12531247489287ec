// Protocol enumeration tables and conversions; typed parameter values.
#include "agent/ag_protocol.h"

#include <cstdlib>
#include <cstring>

#include "agent/ag_error.h"
#include "agent/ag_schedule.h"
#include "agent/ag_string.h"
#include "agent/ag_timestr.h"

// Translates protocol words to numbers and back through constant tables, each closed by a {-1,
// nullptr} entry. PT_ENUM_PAIR generates a FromStr and a ToStr function per table; they share
// pt_from_str and pt_to_str, which keeps lookup and error raising in one place. para_from_str
// selects a conversion by type code and stores the result in the record, while ptGetVersionAndTime
// goes the other way and fills records with numbers and their text.
const EnumPair g_epBool[] = {
    {0, "FALSE"},
    {1, "TRUE"},
    {-1, nullptr},
};

const EnumPair g_epAuthType[] = {
    {1, "fenlo"},
    {2, "os"},
    {3, "ssl"},
    {-1, nullptr},
};

const EnumPair g_epTaskType[] = {
    {1, "backup"},    {2, "remote_backup"}, {3, "delete_backup"},
    {4, "os_script"}, {5, "sql_script"},    {-1, nullptr},
};

// Holds the same pairs as g_epBKMode, and the AG_BKMODE constants serve both, so a change has to
// be made in both tables.
const EnumPair g_epBackupMode[] = {
    {1, "full"}, {2, "incr"}, {3, "diff"}, {4, "site_image"}, {-1, nullptr},
};

// Holds the same pairs as g_epRSMode and shares the AG_RSMODE constants with it.
const EnumPair g_epRestoreMode[] = {
    {1, "backup_point"}, {2, "backup_point_last"}, {3, "full"},
    {4, "full_last"},    {5, "full_ignore_error"}, {6, "full_last_ignore_error"},
    {7, "time_point"},   {8, "time_point_last"},   {9, "site_image"},
    {-1, nullptr},
};

const EnumPair g_epBackupType[] = {
    {1, "local"},
    {2, "remote"},
    {-1, nullptr},
};

const EnumPair g_epEquipType[] = {
    {1, "fenlo"},
    {2, "netbackup"},
    {-1, nullptr},
};

const EnumPair g_epFileType[] = {
    {1, "ctrl_file"}, {2, "conf_file"}, {3, "data_file"},    {4, "log_file"},
    {5, "arch_file"}, {6, "fti_file"},  {7, "archlog_path"}, {-1, nullptr},
};

const EnumPair g_epExecFreq[] = {
    {1, "day"},
    {2, "week"},
    {3, "month"},
    {-1, nullptr},
};

const EnumPair g_epExecTime[] = {
    {1, "once"},
    {2, "period"},
    {-1, nullptr},
};

// The entries are not in numeric order. Values 3 and 10 share one name, so the text alone cannot
// tell them apart.
const EnumPair g_epDBRunState[] = {
    {4, "service_stopped"}, {2, "service_running"},        {1, "service_start_pending"},
    {3, "command_running"}, {9, "service_undefine_state"}, {10, "command_running"},
    {-1, nullptr},
};

// Numbering starts at 2 because 1 is AG_REQUEST_EMPTY, which has no name here.
const EnumPair g_epRequestType[] = {
    {2, "connect_agent"},
    {3, "authenticate"},
    {4, "query_seed"},
    {5, "create_backup_group"},
    {6, "update_backup_group"},
    {7, "delete_backup_group"},
    {8, "query_backup_group"},
    {9, "backup"},
    {10, "restore"},
    {11, "delete_backup"},
    {12, "query_backup"},
    {13, "query_path_backup"},
    {14, "rebuild_backup_info"},
    {15, "clusterbackup"},
    {16, "create_task"},
    {17, "update_task"},
    {18, "delete_task"},
    {19, "query_task"},
    {20, "execute_task"},
    {21, "create_smtp"},
    {22, "update_smtp"},
    {23, "delete_smtp"},
    {24, "query_smtp"},
    {25, "create_schedule"},
    {26, "update_schedule"},
    {27, "delete_schedule"},
    {28, "query_schedule"},
    {29, "query_current_time"},
    {30, "query_path"},
    {31, "query_database"},
    {32, "query_database_info"},
    {33, "change_password"},
    {34, "close_socket"},
    {35, "brcancel"},
    {36, "file_trans"},
    {37, "cancel_trans"},
    {-1, nullptr},
};

// Values start at 4097 (0x1001), well clear of the request numbers. Many names occur in both
// tables, such as backup with 9 there and 4105 here, so a text has meaning only with the right
// table.
const EnumPair g_epRespondType[] = {
    {4097, "version"},
    {4098, "seed"},
    {4099, "agent_ready"},
    {4100, "error"},
    {4101, "process"},
    {4102, "create_backup_group"},
    {4103, "update_backup_group"},
    {4104, "query_backup_group"},
    {4105, "backup"},
    {4106, "query_backup"},
    {4107, "query_path_backup"},
    {4108, "create_task"},
    {4109, "update_task"},
    {4110, "query_task"},
    {4111, "create_smtp"},
    {4112, "update_smtp"},
    {4113, "query_smtp"},
    {4114, "create_schedule"},
    {4115, "update_schedule"},
    {4116, "query_schedule"},
    {4117, "query_current_time"},
    {4118, "query_path"},
    {4119, "query_database"},
    {4120, "query_database_info"},
    {4121, "file_trans"},
    {-1, nullptr},
};

// The values must match the AG_OP constants. They are separate from the request numbers: restore
// is 2 here and 10 in g_epRequestType.
const EnumPair g_epOPType[] = {
    {1, "backup"},        {2, "restore"},      {3, "delete_backup"},
    {4, "query_db_arch"}, {5, "query_bkinfo"}, {6, "query_db_verify_code"},
    {-1, nullptr},
};

const EnumPair g_epBKMode[] = {
    {1, "full"}, {2, "incr"}, {3, "diff"}, {4, "site_image"}, {-1, nullptr},
};

const EnumPair g_epRSMode[] = {
    {1, "backup_point"}, {2, "backup_point_last"}, {3, "full"},
    {4, "full_last"},    {5, "full_ignore_error"}, {6, "full_last_ignore_error"},
    {7, "time_point"},   {8, "time_point_last"},   {9, "site_image"},
    {-1, nullptr},
};

const EnumPair g_epSSType[] = {
    {1, "file"},
    {2, "pipe"},
    {3, "nbu"},
    {-1, nullptr},
};

const EnumPair g_epBKStage[] = {
    {1, "all"}, {2, "df"}, {3, "lsn"}, {4, "al"}, {-1, nullptr},
};

// A negative lookup result means that the text is not in the table, so real entries must keep
// values of 0 or more.
static Int64_t pt_from_str(const EnumPair *pTable, const char *szText, Uint32_t dwErr)
{
    Int32_t v = EnumStrToInt(pTable, szText);
    if (v < 0) {
        AG_RAISE(dwErr);
    }
    return v;
}

// Shared by the ToStr functions; bCopy decides who owns the returned text.
static char *pt_to_str(const EnumPair *pTable, Int32_t dwValue, Int32_t bCopy, Uint32_t dwErr)
{
    const char *name = EnumIntToStr(pTable, dwValue);
    if (name == nullptr) {
        AG_RAISE(dwErr);
        return nullptr;
    }
    if (bCopy == 0) {
        // The cast only fits the common return type: this is still the table's constant text, and
        // the caller must not write to it or free it.
        return const_cast<char *>(name);
    }
    // The copy belongs to the caller, who may change it and releases it with free().
    char *copy = strdup(name);
    if (copy == nullptr) {
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    }
    return copy;
}

// Prefix is pasted into both names, so Bool yields BoolFromStr and BoolToStr. Both use the same
// table and error code, which keeps the two directions consistent.
#define PT_ENUM_PAIR(Prefix, table, err)                                                                     \
    Int64_t Prefix##FromStr(const char *szText)                                                              \
    {                                                                                                        \
        return pt_from_str(table, szText, err);                                                              \
    }                                                                                                        \
    char *Prefix##ToStr(Int32_t dwValue, Int32_t bCopy)                                                      \
    {                                                                                                        \
        return pt_to_str(table, dwValue, bCopy, err);                                                        \
    }

// The request pair is written by hand below because its FromStr treats an empty text specially.
// The command's own tables get no pair here.
PT_ENUM_PAIR(Bool, g_epBool, ERR_PT_INVALID_BOOL)
PT_ENUM_PAIR(Respond, g_epRespondType, ERR_PT_INVALID_RESPOND)
PT_ENUM_PAIR(AuthType, g_epAuthType, ERR_PT_INVALID_AUTH_TYPE)
PT_ENUM_PAIR(TaskType, g_epTaskType, ERR_PT_INVALID_TASK_TYPE)
PT_ENUM_PAIR(BackupMode, g_epBackupMode, ERR_PT_INVALID_BACKUP_MODE)
PT_ENUM_PAIR(RestoreMode, g_epRestoreMode, ERR_PT_INVALID_RESTORE_MODE)
PT_ENUM_PAIR(BackupType, g_epBackupType, ERR_PT_INVALID_BACKUP_TYPE)
PT_ENUM_PAIR(EquipType, g_epEquipType, ERR_PT_INVALID_EQUIP_TYPE)
PT_ENUM_PAIR(FileType, g_epFileType, ERR_PT_INVALID_FILE_TYPE)
PT_ENUM_PAIR(ExecFreq, g_epExecFreq, ERR_PT_INVALID_EXEC_FREQ)
PT_ENUM_PAIR(ExecTime, g_epExecTime, ERR_PT_INVALID_EXEC_TIME)
PT_ENUM_PAIR(DBRunState, g_epDBRunState, ERR_PT_INVALID_DB_RUN_STATE)

Int64_t RequestFromStr(const char *szText)
{
    // Tested before the lookup, so a missing request text is a valid result and not an error.
    if (szText == nullptr || szText[0] == '\0') {
        return AG_REQUEST_EMPTY;
    }
    return pt_from_str(g_epRequestType, szText, ERR_PT_INVALID_REQUEST);
}

// Not a full inverse of RequestFromStr: AG_REQUEST_EMPTY is not in the table, so passing 1 raises
// ERR_PT_INVALID_REQUEST.
char *RequestToStr(Int32_t dwValue, Int32_t bCopy)
{
    return pt_to_str(g_epRequestType, dwValue, bCopy, ERR_PT_INVALID_REQUEST);
}

// Converts in place: szText is read and kept, and the result goes into the union.
void para_from_str(PtValue *pValue, Int32_t dwType)
{
    if (pValue == nullptr) {
        AG_RAISE(ERR_INT_INVALID_PARA);
        return;
    }
    const char *t = pValue->szText;
    // The union members share storage, so a reader must use the member that belongs to the same
    // type code. The enumeration cases write only the 32-bit dwValue; the table values all fit, so
    // their casts lose nothing.
    switch (dwType) {
    case PT_TYPE_REQUEST:
        pValue->dwValue = (Int32_t)RequestFromStr(t);
        break;
    case PT_TYPE_RESPOND:
        pValue->dwValue = (Int32_t)RespondFromStr(t);
        break;
    case PT_TYPE_AUTH_TYPE:
        pValue->dwValue = (Int32_t)AuthTypeFromStr(t);
        break;
    case PT_TYPE_TASK_TYPE:
        pValue->dwValue = (Int32_t)TaskTypeFromStr(t);
        break;
    case PT_TYPE_BACKUP_MODE:
        pValue->dwValue = (Int32_t)BackupModeFromStr(t);
        break;
    case PT_TYPE_RESTORE_MODE:
        pValue->dwValue = (Int32_t)RestoreModeFromStr(t);
        break;
    case PT_TYPE_BACKUP_TYPE:
        pValue->dwValue = (Int32_t)BackupTypeFromStr(t);
        break;
    case PT_TYPE_EQUIP_TYPE:
        pValue->dwValue = (Int32_t)EquipTypeFromStr(t);
        break;
    case PT_TYPE_FILE_TYPE:
        pValue->dwValue = (Int32_t)FileTypeFromStr(t);
        break;
    case PT_TYPE_EXEC_FREQ:
        pValue->dwValue = (Int32_t)ExecFreqFromStr(t);
        break;
    case PT_TYPE_EXEC_TIME:
        pValue->dwValue = (Int32_t)ExecTimeFromStr(t);
        break;
    case PT_TYPE_BOOL:
        pValue->dwValue = (Int32_t)BoolFromStr(t);
        break;
    case PT_TYPE_INT:
        pValue->dwValue = OSatoi(t);
        break;
    // Long integers and times use the 64-bit members, because dwValue would cut them off.
    case PT_TYPE_INT64:
        pValue->lwValue = OSatoi64(t);
        break;
    case PT_TYPE_TIME:
        pValue->tmValue = TimeFromStr(t);
        break;
    // The cast keeps the low 32 bits of the converted schedule.
    case PT_TYPE_SCHEDULE:
        pValue->dwValue = (Int32_t)SCTimeFromStr(t);
        break;
    // The text itself is the value, so there is nothing to convert.
    case PT_TYPE_STRING:
        break;
    // An unknown type code is an error of its own; the offending text goes along with the error.
    default:
        AG_RAISE(ERR_PT_INVALID_PARA_TYPE, t, "该类型不支持");
        break;
    }
}

// Stores a number together with its decimal text, so both forms in the record agree.
static void pt_set_number(PtValue *pValue, Int32_t dwValue)
{
    if (pValue == nullptr) {
        AG_RAISE(ERR_INT_INVALID_PARA);
        return;
    }
    // The text is made before the record is touched, so a failed allocation leaves the old
    // contents in place.
    char *text = OSitoa(dwValue, 10);
    if (text == nullptr) {
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
        return;
    }
    pValue->dwValue = dwValue;
    // The new text passes to the record's holder. The previous pointer is overwritten without
    // being freed, so the record should not own a text on entry.
    pValue->szText = text;
}

// The three version records are required, and a null one raises ERR_INT_INVALID_PARA; pTime may be
// null.
void ptGetVersionAndTime(PtValue *pMajor, PtValue *pMinor, PtValue *pRevision, PtValue *pTime)
{
    pt_set_number(pMajor, 2);
    pt_set_number(pMinor, 4);
    pt_set_number(pRevision, 0);
    if (pTime != nullptr) {
        pTime->tmValue = OSTimeCurTime();
        // The text is derived from the stored value and not from a second clock reading, so the
        // two cannot differ.
        pTime->szText = TimeToStr(pTime->tmValue);
    }
}
