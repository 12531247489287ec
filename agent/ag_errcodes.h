// Agent error codes.
//
// An agent error code is an unsigned 32-bit value:
//
//   bits 24-31  level   1 DEBUG, 2 NOTICE (NTC_), 3 WARNING (WRN_), 4 ERROR (ERR_);
//                       a level of 4 or more unwinds to the current try frame
//   bits 16-23  module  the reporting area (table g_epErrModule_en)
//   bits  0-15  number  the code's number within its module
//
// A warning that mirrors an error keeps module and number and differs only in
// the level byte.  Every code has a symbolic name in g_epErrCodeStr_en and a
// message format (printf conversions, mostly Chinese) in g_epErrCodeFmt_chs.
// The values below are part of the protocol with the management agent: never
// renumber them.
#pragma once

#include "os/types.h"
#include "agent/ag_enum.h"

// Levels (top byte of a code).
#define AG_ERRLEVEL_DEBUG 1
#define AG_ERRLEVEL_NOTICE 2
#define AG_ERRLEVEL_WARNING 3
// The level at which reporting starts to unwind. 0x04020005 has 4 in its top byte and unwinds,
// while 0x03020005 has 3 and lets the caller go on.
#define AG_ERRLEVEL_ERROR 4

// Modules (second byte of a code).
#define AG_ERRMODULE_INTER 1
#define AG_ERRMODULE_OS 2
#define AG_ERRMODULE_UUID 3
#define AG_ERRMODULE_CFG 4
#define AG_ERRMODULE_XML 5
#define AG_ERRMODULE_PARSE 6
#define AG_ERRMODULE_PT 7
// No module 8 is defined, so the numbers here cannot serve as positions in a gapless array.
#define AG_ERRMODULE_BR 9
// Module numbers are decimal here but appear in hexadecimal inside the codes: 10 is the 0A in
// 0x040A0001.
#define AG_ERRMODULE_TK 10
#define AG_ERRMODULE_SMTP 11
#define AG_ERRMODULE_SC 12
#define AG_ERRMODULE_MS 13
#define AG_ERRMODULE_FENLO_A 14
// Codes of modules 14 and 15 share the FZR name prefix, so the module has to be read from the
// code's second byte, 0E or 0F, and not from the name.
#define AG_ERRMODULE_FENLO_B 15
#define AG_ERRMODULE_SSAPI 16

// The cast makes the shift unsigned, so zeros come in from the left and no mask is needed.
// 0x040A0011 gives 4.
#define AG_ERRCODE_LEVEL(code) ((Uint32_t)(code) >> 24)
// The mask removes the level that the shift leaves above the module: 0x040A0011 shifted is 0x040A,
// masked 0x0A, which is 10.
#define AG_ERRCODE_MODULE(code) (((Uint32_t)(code) >> 16) & 0xFFu)
// Unique just within one module, so it identifies nothing alone: 0x040A0011 gives 17, and so does
// 0x04070011.
#define AG_ERRCODE_NUMBER(code) ((Uint32_t)(code) & 0xFFFFu)
// Each argument is masked to its field, so an oversized value is cut and cannot spill into its
// neighbour: module 0x102 would become 2. Level 3, module 2, number 5 give 0x03020005, which is
// WRN_OS_THREAD_FAILURE.
#define AG_MAKE_ERRCODE(level, module, number) \
  ((((Uint32_t)(level) & 0xFFu) << 24) | (((Uint32_t)(module) & 0xFFu) << 16) | ((Uint32_t)(number) & 0xFFFFu))

// Number of codes in each of the two code tables (terminator not counted).
#define AG_ERRCODE_COUNT 182

// Module 1, INTER: internal
#define ERR_INT_INVALID_PARA                         0x04010001u

// Module 2, OS: operating system
#define ERR_OS_MEMORY_FAILURE                        0x04020001u
#define ERR_OS_FILE_FAILURE                          0x04020002u
#define ERR_OS_SOCKET_FAILURE                        0x04020003u
#define ERR_OS_TIME_FAILURE                          0x04020004u
// Differs from the error after it in the level byte alone, 03 against 04. Code that compares whole
// values must test both; comparing module and number catches either.
#define WRN_OS_THREAD_FAILURE                        0x03020005u
#define ERR_OS_THREAD_FAILURE                        0x04020005u
#define ERR_OS_EXECUTE_CMD_FAILURE                   0x04020006u
#define ERR_OS_START_UDPSERVER_FAILURE               0x04020007u
#define ERR_OS_START_TCPSERVER_FAILURE               0x04020008u
#define ERR_OS_NO_SPACE                              0x04020009u
// Numbers are hexadecimal, so 9 is followed by A: this is number 10, not 16.
#define ERR_OS_QUERY_SERVICE_FAILURE                 0x0402000Au

// Module 3, UUID: identifiers
#define ERR_UUID_FAILURE                             0x04030001u

// Module 4, CFG: configuration
#define ERR_CFG_FAILURE                              0x04040001u
#define ERR_CFG_GET_CFG_ATTR_FAILURE                 0x04040002u

// Module 5, XML: XML utilities
#define ERR_XML_FAILURE                              0x04050001u
#define ERR_XML_FILE_FAILURE                         0x04050002u
#define ERR_XML_NO_MATCH                             0x04050003u
#define ERR_XML_MULTI_MATCH                          0x04050004u
// One conversion failure at two levels, both number 5. The raiser's choice of code decides whether
// the current operation is abandoned.
#define WRN_XML_ICONV_FAILURE                        0x03050005u
#define ERR_XML_ICONV_FAILURE                        0x04050005u

// Module 6, PARSE: command line
#define ERR_PAR_INVALID_OPERATION                    0x04060001u
// Module 7 has its own code for a bad backup mode, ERR_PT_INVALID_BACKUP_MODE, with number 5
// instead of 2. Swapping the module byte therefore does not turn one into the other.
#define ERR_PAR_INVALID_BACKUP_MODE                  0x04060002u
#define ERR_PAR_INVALID_RESTORE_MODE                 0x04060003u
#define ERR_PAR_INVALID_STORAGE_SERVICE              0x04060004u
// The warning twin of the error below; 0x03060005 and 0x04060005 both yield module 6 and number 5.
#define WRN_PAR_INVALID_TIME_PARSE                   0x03060005u
#define ERR_PAR_INVALID_TIME_PARSE                   0x04060005u
#define ERR_PAR_INVALID_PATH_PARSE                   0x04060006u

// Module 7, PT: protocol values
#define ERR_PT_INVALID_REQUEST                       0x04070001u
#define ERR_PT_INVALID_RESPOND                       0x04070002u
#define ERR_PT_INVALID_AUTH_TYPE                     0x04070003u
#define ERR_PT_INVALID_TASK_TYPE                     0x04070004u
#define ERR_PT_INVALID_BACKUP_MODE                   0x04070005u
#define ERR_PT_INVALID_RESTORE_MODE                  0x04070006u
#define ERR_PT_INVALID_BACKUP_TYPE                   0x04070007u
#define ERR_PT_INVALID_EQUIP_TYPE                    0x04070008u
#define ERR_PT_INVALID_FILE_TYPE                     0x04070009u
#define ERR_PT_INVALID_EXEC_FREQ                     0x0407000Au
#define ERR_PT_INVALID_EXEC_TIME                     0x0407000Bu
#define ERR_PT_INVALID_DB_RUN_STATE                  0x0407000Cu
#define ERR_PT_INVALID_SCHEDULE_TIME                 0x0407000Du
#define ERR_PT_INVALID_TIME                          0x0407000Eu
#define ERR_PT_INVALID_BOOL                          0x0407000Fu
// Follows 0x0F, so the last two digits 10 mean number 16.
#define ERR_PT_INVALID_PASSWORD                      0x04070010u
// Shares number 17 with the error on the next line. A new code in this module must avoid that
// number at every level unless it is meant as another twin.
#define WRN_PT_INVALID_PARA_TYPE                     0x03070011u
#define ERR_PT_INVALID_PARA_TYPE                     0x04070011u
#define ERR_PT_CHANGE_PASSWORD_IN_PROCESS            0x04070012u
#define ERR_PT_INVALID_SEED                          0x04070013u
#define ERR_PT_INCURRENT_HA_QUERY_TYPE               0x04070014u
#define ERR_PT_INCURRENT_HA_RESULT_TYPE              0x04070015u

// Module 9, BR: backup and restore
#define WRN_BR_BACKUP_IN_PROCESS                     0x03090001u
#define ERR_BR_BACKUP_IN_PROCESS                     0x04090001u
#define ERR_BR_BACKUP_EXIST                          0x04090002u
#define ERR_BR_BACKUP_NOEXIST                        0x04090003u
#define ERR_BR_BACKUP_FAILURE                        0x04090004u
#define ERR_BR_RESTORE_FAILURE                       0x04090005u
#define ERR_BR_DELETE_BACKUP_FAIL                    0x04090006u
// Number 7 exists at warning level alone. Raising the level byte to 4 would give 0x04090007, a
// value with no name here.
#define WRN_BR_PATH_IMPORT_FAILURE                   0x03090007u
#define ERR_BR_BASE_BACKUP_NOEXIST                   0x04090008u
#define ERR_BR_GET_BASE_BACKUP_FAILURE               0x04090009u
#define ERR_BR_ARCH_IMPORT_FAILURE                   0x0409000Au
// Another warning with no error twin, so number 0x0B is taken even though no ERR_BR name uses it.
#define WRN_BR_QUERY_DB_ARCH_FAILURE                 0x0309000Bu
#define ERR_BR_DB_ARCH                               0x0409000Cu
#define ERR_BR_DB_NOARCH                             0x0409000Du
#define ERR_BR_CRC_FAILURE                           0x0409000Eu
// Success and failure of a client backup have separate numbers, 0x0F and 0x10. They are different
// events, not one event at two levels, so changing the level byte does not lead from one to the
// other.
#define NTC_BR_CLIENT_BACKUP_SUCCESS                 0x0209000Fu
#define ERR_BR_CLIENT_BACKUP_FAILURE                 0x04090010u
#define ERR_BR_RECOVERY_AL_FAILURE                   0x04090011u
#define ERR_BR_DBNAME_NOMATH                         0x04090012u
#define ERR_BR_AL_NOEXIST_INBACKUP                   0x04090013u
#define ERR_BR_NO_ARCH_TO_COPY                       0x04090014u
// A notice, level 2, placed among errors: the numbers of a module run through all levels in one
// sequence.
#define NTC_BR_RESTORE_ARCHIVE_LOG_FILE              0x02090015u
#define ERR_BR_INVALID_RESTORE_FILE_PARA             0x04090016u
#define ERR_BR_WRONG_END_CONDITION                   0x04090017u
#define ERR_BR_WRONG_STAGE                           0x04090018u
#define ERR_BR_BACKUP_TRANS_FILE_FAILURE             0x04090019u

// Module 10, TK: tasks
#define ERR_TK_TASK_EXIST                            0x040A0001u
#define ERR_TK_TASK_NOEXIST                          0x040A0002u
#define ERR_TK_DELETE_CASCADE                        0x040A0003u
#define NTC_TK_TASK_START                            0x020A0004u
#define NTC_TK_TASK_FINISH                           0x020A0005u
// Twin of the error below with number 6. The start and finish notices above have their own
// numbers, 4 and 5.
#define WRN_TK_TASK_FAILURE                          0x030A0006u
#define ERR_TK_TASK_FAILURE                          0x040A0006u
// Has no error form, so a failed load reported with this code stays below the unwinding level.
#define WRN_TK_LOAD_TASK_FAILURE                     0x030A0007u
#define ERR_TK_ISQL_FAILURE                          0x040A0008u
#define ERR_TK_NO_SQL_SCRIPT                         0x040A0009u
#define NTC_TK_COPY_RELOAD                           0x020A000Au
#define NTC_TK_NO_DBCOPY_TASK                        0x020A000Bu
#define NTC_TK_DBCOPY_TASK_START                     0x020A000Cu
#define NTC_TK_DBCOPY_TASK_FINISH                    0x020A000Du
#define NTC_TK_DBCOPY_NODATA                         0x020A000Eu
// Numbers 0x0F and 0x10 are unassigned in this module; the sequence goes from 0x0E straight to
// 0x11.
#define ERR_TK_SOCKET_FAILURE                        0x040A0011u

// Module 11, SMTP: mail
#define ERR_SMTP_SMTP_EXIST                          0x040B0001u
#define ERR_SMTP_SMTP_NOEXIST                        0x040B0002u
#define ERR_SMTP_DELETE_CASCADE                      0x040B0003u
// Number 4 at two levels, 0x030B0004 and 0x040B0004.
#define WRN_SMTP_SMTP_FAILURE                        0x030B0004u
#define ERR_SMTP_SMTP_FAILURE                        0x040B0004u
#define WRN_SMTP_LOAD_SMTP_FAILURE                   0x030B0005u
// Reports a failed mail at level 2, so the failure does not unwind whatever was being done when
// the mail was sent.
#define NTC_SMTP_SEND_EMAIL_FAILURE                  0x020B0006u
#define NTC_SMTP_SEND_EMAIL_SUCCESS                  0x020B0007u
#define ERR_SMTP_SMTP_UNENABLED                      0x040B0008u
#define ERR_SMTP_INVALID_OPERATIONS_LEN              0x040B0009u
#define ERR_SMTP_INVALID_PORT                        0x040B000Au
#define ERR_SMTP_INVALID_FROM_MAIL                   0x040B000Bu
#define ERR_SMTP_INVALID_OPERATOR_EMAIL              0x040B000Cu

// Module 12, SC: schedules
#define ERR_SC_SCHEDULE_EXIST                        0x040C0001u
#define ERR_SC_SCHEDULE_NOEXIST                      0x040C0002u
#define NTC_SC_SCHEDULE_START                        0x020C0003u
#define NTC_SC_SCHEDULE_FINISH                       0x020C0004u
#define WRN_SC_SCHEDULE_FAILURE                      0x030C0005u
#define ERR_SC_INVALID_TASK_COUNT                    0x040C0006u
// Number 7 is not used in this module; the count goes from 6 to 8.
#define ERR_SC_TASK_NOEXIST                          0x040C0008u
#define WRN_SC_LOAD_SCHEDULE_FAILURE                 0x030C0009u
#define NTC_SC_HA_SWITCH_START                       0x020C000Au
// Here the twin of an error is a notice, not a warning: 0x020C000B and 0x040C000B share number 11.
// Level 3 has no code with that number.
#define NTC_SC_HA_ERROR                              0x020C000Bu
#define ERR_SC_HA_ERROR                              0x040C000Bu
#define NTC_SC_JOB_ERROR                             0x020C000Cu
#define ERR_SC_INVALID_JOB                           0x040C000Du
#define NTC_SC_DBCOPY_START                          0x020C000Eu
#define ERR_SC_DBMONITOR_ERROR                       0x040C000Fu

// Module 13, MS: maintenance service
#define NTC_MS_SERVICE_START                         0x020D0001u
#define NTC_MS_AUTH_SUCCESS                          0x020D0002u
// Numbered apart from the success notice before it, 3 against 2, so a test on module and number
// alone still separates the two outcomes.
#define ERR_MS_AUTH_FAILURE                          0x040D0003u
#define ERR_MS_PASSWORD_ERROR                        0x040D0004u
#define ERR_MS_CONNECT_AGENT_FAILURE                 0x040D0005u
#define ERR_MS_SEND_LOGIN_REQUEST_FAILURE            0x040D0006u
#define ERR_MS_RECE_PTVERSION_FAILURE                0x040D0007u
#define ERR_MS_INVALID_PTVERSION                     0x040D0008u
#define ERR_MS_RECE_SEED_FAILURE                     0x040D0009u
#define ERR_MS_GET_HOSTNAME_FAILURE                  0x040D000Au
#define ERR_MS_GET_HOSTIP_FAILURE                    0x040D000Bu
#define ERR_MS_SSL_SERVER_FAILURE                    0x040D000Cu
// The highest number in module 13. The module byte is also 0D here, so the two fields look alike
// but mean different things.
#define ERR_MS_SSL_AUTH_FAILURE                      0x040D000Du

// Module 14, FENLO_A: backup engine and database
#define ERR_FZR_FENLO_HOME_FAILURE                   0x040E0001u
#define ERR_FZR_INVALID_DATABASE_NAME                0x040E0002u
#define ERR_FZR_BKINFO_FAILURE                       0x040E0003u
#define ERR_FZR_INVALID_PGCONN                       0x040E0004u
#define ERR_FZR_INVALID_METADATA                     0x040E0005u
#define ERR_FZR_DBTABASE_NOEXIST                     0x040E0006u
#define ERR_FZR_CFG_FAILURE                          0x040E0007u
#define ERR_FZR_BEGIN_BACKUP_FAILURE                 0x040E0008u
#define ERR_FZR_KUVAT_CANCEL                         0x040E0009u
#define ERR_FZR_END_BACKUP_FAILURE                   0x040E000Au
// This and the next code report opposite states and carry their own numbers, 0x0B and 0x0C.
#define ERR_FZR_DATABASE_RUNNING                     0x040E000Bu
#define ERR_FZR_DATABASE_NORUNNING                   0x040E000Cu
// Number 0x0D is unassigned; the sequence continues at 0x0E.
#define ERR_FZR_DATABASE_NOARCHING                   0x040E000Eu
#define ERR_FZR_DATABASE_CONN_FAILURE                0x040E000Fu
#define ERR_FZR_AUTO_ARCHIVE_FAILURE                 0x040E0010u
#define ERR_FZR_AUTO_NOARCHIVE_FAILURE               0x040E0011u
#define ERR_FZR_GET_DBAUDIT_INFO_FAILURE             0x040E0012u
#define WRN_FZR_GET_DBAUDIT_INFO_FAILURE             0x030E0013u
#define ERR_FZR_INVALID_BEGIN_LSN                    0x040E0014u
#define ERR_FZR_INVALID_END_LSN                      0x040E0015u
// From here to number 0x1F the codes are all warnings, level 3, so none of them unwinds by itself.
#define WRN_FZR_QUERY_REP_INTERVAL_FAILURE           0x030E0016u
#define WRN_FZR_QUERY_REP_MIRRORHOST_FAILURE         0x030E0017u
#define WRN_FZR_QUERY_REP_PENDING_FAILURE            0x030E0018u
#define WRN_FZR_BEGIN_LOG_DBCOPY_FAIURE              0x030E0019u
#define WRN_FZR_INSERT_REP_MIRRORE_FAILURE           0x030E001Au
#define WRN_FZR_QUERY_DELETE_REP_PENDING_FAILURE     0x030E001Bu
#define WRN_FZR_COMMIT_LOG_DBCOPY_FAILURE            0x030E001Cu
#define WRN_FZR_MASTER_DATABASE_CONN_FAILURE         0x030E001Du
#define WRN_FZR_SLAVE_DATABASE_CONN_FAILURE          0x030E001Eu
#define WRN_FZR_QUERY_REQ_PENDING_DATA_FAILURE       0x030E001Fu
// The start of the transaction is a notice with number 0x20 and its failure a warning with number
// 0x21, so their numbers differ as well as their levels.
#define NTC_FZR_BEGIN_DBCOPY_TRANS                   0x020E0020u
#define WRN_FZR_BEGIN_DBCOPY_TRANS_FAILURE           0x030E0021u
#define WRN_FZR_ROLLBACK_SLAVE_HOST                  0x030E0022u
#define NTC_FZR_COMMIT_DBCOPY_TRANS                  0x020E0023u

// Module 15, FENLO_B: storage engine, log, verify code
#define ERR_FZR_CRF_FAILURE                          0x040F0001u
// Numbering starts again at 1 in each module: number 2 here is 0x040F0002, while 0x040E0002 is
// ERR_FZR_INVALID_DATABASE_NAME.
#define ERR_FZR_SM_FAILURE                           0x040F0002u
#define ERR_FZR_OS_INIT_FAILURE                      0x040F0003u
#define ERR_FZR_LOG_FAILURE                          0x040F0004u
// Number 5 as a warning, with its error twin next.
#define WRN_FZR_GET_VERIFY_CODE_FAILED               0x030F0005u
#define ERR_FZR_GET_VERIFY_CODE_FAILED               0x040F0005u
#define ERR_FZR_GET_VERIFY_CODE_SUCCESS              0x040F0006u

// Module 16, SSAPI: storage service
#define ERR_SS_INITIALIZE_FAILURE                    0x04100001u
// Module 16 is written 10 in hexadecimal, so 0x0410 must not be read as module 10, whose codes
// start with 0x040A.
#define ERR_SS_TERMINATE_FAILURE                     0x04100002u
#define ERR_SS_BEGIN_TXN_FAILURE                     0x04100003u
#define ERR_SS_END_TXN_FAILURE                       0x04100004u
#define ERR_SS_CREATE_OBJECT_FAILURE                 0x04100005u
#define ERR_SS_OPEN_OBJECT_FAILURE                   0x04100006u
#define ERR_SS_SEND_DATA_FAILURE                     0x04100007u
#define ERR_SS_GET_DATA_FAILURE                      0x04100008u

// Tables keyed by code (value) and by level or module number.  Each ends
// with the entry {-1, nullptr}.
extern const EnumPair g_epErrLevel_en[];
// Keyed by the bare module number, so a code has to go through AG_ERRCODE_MODULE first: 0x040A0001
// is looked up as 10.
extern const EnumPair g_epErrModule_en[];
// Keyed by the whole code, so twins at two levels are separate keys. Values are signed and
// EnumIntToStr rejects negative ones, which means a level byte of 0x80 or more could not be found
// through it.
extern const EnumPair g_epErrCodeStr_en[];
// The arguments reported with a code must agree with its format in number, order and type, so
// changing a conversion here means checking each place that raises the code.
extern const EnumPair g_epErrCodeFmt_chs[];

// The code's symbolic name, or null for a code missing from the table.
const char *AGGetErrcodeStr(Uint32_t dwCode);
// The code's message format, or null.
const char *get_errcode_fmt(Uint32_t dwCode);
// The name of a level number (not a whole code), or null.
const char *get_errlevel_str(Int32_t dwLevel);
// The name of a module number (not a whole code), or null.
const char *get_errmodule_str(Int32_t dwModule);
