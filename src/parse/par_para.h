// The command line of kuvat and the parameter records it fills.
//
// One run, one operation: main owns one OpPara_t, filled by
// par_oppara_from_arg from the agent configuration and the options.  The
// operation part is the member of the union that nOperation names.  Every
// text in these records points into the argument vector or to a copy made
// while parsing (the normalised database name, agent settings); they live
// until the process ends and are never freed.
//
// Options (getopt string PAR_OPTSTRING); the raw values land in OgPara_t,
// the last of a repeated option counting:
//   -O operation    -d database     -u user          -p password
//   -P port         -t type         -T time point    -k transfer type
//   -f backup file  -S stage        -s data folder   -l online log folder
//   -a archive log folder           -b chunk KiB     -B buffer pages
//   -F restore parameter file       -e log path      -i backup id
//   -D description  -c compress     -m manual delete -A auto archive
//   -n for standby  -h (no effect)  -v version       -? usage
#pragma once

#include "os/types.h"
#include "agent/ag_protocol.h"

#define PAR_OPTSTRING "O:d:u:p:P:t:k:f:s:l:a:b:e:i:D:c:m:A:T:B:F:n:h:S:?v"

// Longest -e value and longest log path formed from the home.
#define PAR_MAX_LOG_PATH 1023

// Raw option values, one per option letter; null when not given.  After
// ogpara_from_arg the defaults from the agent configuration are in place for
// -d, -k, -u/-p, -P, -b and -B.
typedef struct tagOgPara {
    const char *szOperation;     // -O
    const char *szDatabaseName;  // -d, normalised (or DATABASE_NAME)
    const char *szUserName;      // -u
    const char *szPassword;      // -p
    const char *szPort;          // -P
    const char *szType;          // -t, backup mode or restore type
    const char *szTimePoint;     // -T
    const char *szTransType;     // -k
    const char *szBackupFile;    // -f
    const char *szStage;         // -S
    const char *szDataPath;      // -s
    const char *szOnlineLogPath; // -l
    const char *szArchLogPath;   // -a
    const char *szBufferSize;    // -b, KiB
    const char *szBufferPages;   // -B
    const char *szParaFile;      // -F
    const char *szLogPath;       // -e
    const char *szBackupId;      // -i
    const char *szBackupDesc;    // -D
    const char *szCompress;      // -c
    const char *szManualDelete;  // -m
    const char *szAutoArchive;   // -A
    const char *szForHa;         // -n
    const char *szHelp;          // -h, echoed only
} OgPara_t, *OgParaP_t;

// The part for "backup".
typedef struct tagBkPara {
    const char *szDatabaseName;
    const char *szBackupDesc; // -D or null
    const char *szUserName;   // -u or null ("sysdba" when neither -u nor -p)
    const char *szPassword;   // -p or null (DATABASE_PASSWORD when neither)
    const char *szPort;       // -P or DB_LISTEN_PORT
    const char *szBackupMode; // -t as given, for messages
    const char *szTransType;  // -k or TRAN_TYPE, for messages
    const char *szBackupFile; // -f: file or named-pipe path
    Int32_t nBackupMode;      // g_epBKMode
    Int32_t nTransType;       // g_epSSType
    Int32_t nStage;           // g_epBKStage, 1 ("all") without -S
    Int32_t nBufferBytes;     // transfer chunk in bytes
    Bool32_t bCompress;
    Bool32_t bManualDelete;
    Bool32_t bAutoArchive;
    Bool32_t bForHa; // made for a standby; TRUE without -n
} BkPara_t, *BkParaP_t;

// The part for "restore".
typedef struct tagRsPara {
    const char *szDatabaseName;
    const char *szRestoreType;   // -t as given
    const char *szTransType;     // -k or TRAN_TYPE
    const char *szBackupFile;    // -f
    const char *szDataPath;      // -s or null
    const char *szOnlineLogPath; // -l or null
    const char *szArchLogPath;   // -a or null
    const char *szParaFile;      // -F or null
    Int32_t nRestoreType;        // g_epRSMode
    Int32_t nTransType;          // g_epSSType
    Int32_t nBufferBytes;
    Int32_t nBufferPages; // -B or DB_CFG_BUF_DATA_BUFFER_PAGES
    Int64_t tmTimePoint;  // seconds since the epoch (local time), 0 without -T
} RsPara_t, *RsParaP_t;

// The part for "delete_backup".
typedef struct tagDelPara {
    const char *szDatabaseName;
    const char *szBackupId; // -i or null
} DelPara_t, *DelParaP_t;

// The part for the three queries.
typedef struct tagQuePara {
    const char *szDatabaseName;
    const char *szBackupFile; // -f or null
} QuePara_t, *QueParaP_t;

// The operation record.
typedef struct tagOpPara {
    const char *szOperation;    // -O as given
    const char *szLogPath;      // -e or null
    const char *szDatabaseName; // normalised database name
    Int32_t nOperation;         // g_epOPType
    union {
        BkPara_t bkpara;
        RsPara_t rspara;
        DelPara_t delpara;
        QuePara_t quepara;
    };
} OpPara_t, *OpParaP_t;

// Loads the agent configuration (writing the default agent.conf when it is
// missing), parses the command line and fills the record; raises an agent
// error on a bad option.  The usage text and the version banner end the
// process with status 0.
void par_oppara_from_arg(int argc, char **argv, OpPara_t *pPara);

// Reads the options into the raw record, echoing each on standard output,
// then applies the defaults and the checks on -O, -d, -f and -e.
void ogpara_from_arg(int argc, char **argv, OgPara_t *pOg);
// The common part: operation name and number, database name, log path.
void cmpara_from_ogpara(const OgPara_t *pOg, OpPara_t *pPara);
void bkpara_from_ogpara(const OgPara_t *pOg, BkPara_t *pBk);
void rspara_from_ogpara(const OgPara_t *pOg, RsPara_t *pRs);
void delpara_from_ogpara(const OgPara_t *pOg, DelPara_t *pDel);
void quepara_from_ogpara(const OgPara_t *pOg, QuePara_t *pQue);

// -b: the leading decimal integer of the text (as atoi reads it, 0 for
// none) times 1024, computed in 64 bits.  -1 when the result is not above 0
// or does not fit a signed 32-bit value.
Int64_t par_buffer_bytes(const char *szKib);

// TRUE when the argument carries the password: exactly "-p" (its value is
// the next argument) or "-p" with the value attached.  The command line
// written to the log leaves such arguments out.
Bool_t par_is_password_arg(const char *szArg);
// Names a database may not have: the agent folder's own files, which its
// result pipe would replace.
Bool_t par_is_reserved_dbname(const char *szName);
// TRUE for exactly YYYYMMDD_HHMMSS in digits (the ranges are checked when
// the time is converted).
Bool_t par_is_time_point(const char *szText);
// The -B value: decimal digits only, 1 to 2147483647; -1 otherwise.
Int64_t par_buffer_pages(const char *szPages);
