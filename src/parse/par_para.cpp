// Command line and parameter records; see par_para.h.
#include "src/parse/par_para.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/ag_config.h"
#include "agent/ag_error.h"
#include "agent/ag_protocol.h"
#include "agent/ag_string.h"
#include "agent/ag_timestr.h"
#include "src/os/os_getopt.h"
#include "src/parse/par_usage.h"

namespace {

// The normalised -d value: the one copy the parser makes.  It lives until
// the process ends (a repeated -d frees the one it replaces).
char *g_szParDbnameCopy = nullptr;

// Turns a null configuration into a raised error, so callers use the result without testing it.
// They rely on AG_RAISE not coming back.
AgentConfig *par_cfg()
{
    AgentConfig *pCfg = cfgGetCfgAttr(FALSE);
    if (pCfg == nullptr)
        AG_RAISE(ERR_CFG_GET_CFG_ATTR_FAILURE, cfgLastFailure());
    return pCfg;
}

// The field of the raw record that an option letter fills (null for the
// letters handled apart: d, p, v, ?).
const char *OgPara_t::*par_field_of(int c)
{
    // Returning a pointer to member lets one assignment in ogpara_from_arg serve every plain
    // option. A new letter needs an entry both here and in PAR_OPTSTRING; a letter known only to
    // the option string gets null here and ends in the usage text.
    switch (c) {
    case 'O':
        return &OgPara_t::szOperation;
    case 'u':
        return &OgPara_t::szUserName;
    case 'P':
        return &OgPara_t::szPort;
    case 't':
        return &OgPara_t::szType;
    case 'T':
        return &OgPara_t::szTimePoint;
    case 'k':
        return &OgPara_t::szTransType;
    case 'f':
        return &OgPara_t::szBackupFile;
    case 'S':
        return &OgPara_t::szStage;
    case 's':
        return &OgPara_t::szDataPath;
    case 'l':
        return &OgPara_t::szOnlineLogPath;
    case 'a':
        return &OgPara_t::szArchLogPath;
    case 'b':
        return &OgPara_t::szBufferSize;
    case 'B':
        return &OgPara_t::szBufferPages;
    case 'F':
        return &OgPara_t::szParaFile;
    case 'e':
        return &OgPara_t::szLogPath;
    case 'i':
        return &OgPara_t::szBackupId;
    case 'D':
        return &OgPara_t::szBackupDesc;
    case 'c':
        return &OgPara_t::szCompress;
    case 'm':
        return &OgPara_t::szManualDelete;
    case 'A':
        return &OgPara_t::szAutoArchive;
    case 'n':
        return &OgPara_t::szForHa;
    case 'h':
        return &OgPara_t::szHelp;
    default:
        return nullptr;
    }
}

// Must not be given the password: ogpara_from_arg prints a mask for -p instead of calling this.
void par_echo(int c, const char *szValue)
{
    printf("-%c %s\n", c, szValue);
}

// Does not return. ogpara_from_arg depends on that when par_field_of gives null, because the next
// statement dereferences the field pointer.
void par_usage_exit()
{
    kuvat_usage();
    exit(0);
}

// BoolFromStr of the option's value, or of the setting without it.
Bool32_t par_bool(const char *szOption, const char *szSetting)
{
    // Only a null option falls back to the setting; an option given with an empty value still
    // wins.
    return (Bool32_t)BoolFromStr(szOption != nullptr ? szOption : szSetting);
}

} // namespace

// For example "4096" gives 4194304. The largest accepted number is 2097151, which gives
// 2147482624; 2097152 would give 2147483648, one above the signed 32-bit limit, and returns -1.
Int64_t par_buffer_bytes(const char *szKib)
{
    if (szKib == nullptr)
        return -1;
    // The leading decimal integer, as atoi reads it, without atoi's overflow.
    const char *p = szKib;
    // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return,
    // the blanks atoi skips besides the space.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool neg = false;
    // The sign is consumed even when it is '+'. "-4" is read as a number, becomes -4096 and is
    // then refused by the range test.
    if (*p == '+' || *p == '-')
        neg = (*p++ == '-');
    Int64_t kib = 0;
    // Stops at the first non-digit, so "64k" counts as 64. Text without digits leaves 0, which the
    // range test below refuses.
    for (; *p >= '0' && *p <= '9'; ++p) {
        kib = kib * 10 + (*p - '0');
        // Testing after each digit keeps the value small enough that the next multiplication by 10
        // cannot overflow 64 bits, however long the text is.
        if (kib > (Int64_t)INT32_MAX)
            return -1;
    }
    Int64_t bytes = (neg ? -kib : kib) * 1024;
    if (bytes <= 0 || bytes > (Int64_t)INT32_MAX)
        return -1;
    return bytes;
}

Bool_t par_is_reserved_dbname(const char *szName)
{
    // The result pipe "<home>/agent/<name>" would take the place of the
    // agent folder's own files.
    static const char *const aszReserved[] = {"agent.conf", "lastlsn.dat"};
    // Null is reported as not reserved; ogpara_from_arg runs AGCheckDatabaseName on the name
    // first. The comparison below is exact, including case.
    if (szName == nullptr)
        return FALSE;
    for (const char *sz : aszReserved)
        if (strcmp(szName, sz) == 0)
            return TRUE;
    return FALSE;
}

Bool_t par_is_time_point(const char *szText)
{
    // YYYYMMDD_HHMMSS: eight digits, "_", six digits, nothing else.
    if (szText == nullptr || strlen(szText) != 15)
        return FALSE;
    // The length test above guarantees that all 15 positions exist. Index 8 must hold the
    // underscore and the others a digit: "20240131_235959" passes, "20240131-235959" fails at
    // index 8.
    for (int i = 0; i < 15; ++i) {
        const bool bDigit = szText[i] >= '0' && szText[i] <= '9';
        if (i == 8 ? szText[i] != '_' : !bDigit)
            return FALSE;
    }
    return TRUE;
}

// Stricter than par_buffer_bytes: a blank, a sign or trailing text makes the whole value invalid.
// "8192" gives 8192, while "+8192" and "8192k" give -1.
Int64_t par_buffer_pages(const char *szPages)
{
    // Decimal digits only, from 1 to the largest 32-bit count.
    if (szPages == nullptr || *szPages == '\0')
        return -1;
    Int64_t lwPages = 0;
    for (const char *p = szPages; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        lwPages = lwPages * 10 + (*p - '0');
        // Leaving as soon as the limit is passed also keeps the 64-bit product from overflowing on
        // long digit strings.
        if (lwPages > (Int64_t)INT32_MAX)
            return -1;
    }
    // "0" and "000" arrive here as 0 and are refused; leading zeros are otherwise harmless, so
    // "007" gives 7.
    return lwPages > 0 ? lwPages : -1;
}

Bool_t par_is_password_arg(const char *szArg)
{
    // The order of the tests matters: an empty argument fails at szArg[0], so szArg[1] is not read
    // past its end. The match is case-sensitive, which keeps the port option -P out.
    return szArg != nullptr && szArg[0] == '-' && szArg[1] == 'p';
}

// The record must be zeroed by the caller, because null is what marks an option as not given and
// lets a default in. The work runs in three steps: parse, fill the gaps from the configuration,
// then check the paths.
void ogpara_from_arg(int argc, char **argv, OgPara_t *pOg)
{
    if (argv == nullptr || pOg == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);

    // Runs before getopt. The argc test comes first so that argv[1] is not touched when there is
    // no argument; any first argument starting with '?' also asks for the usage text.
    if (argc < 2 || argv[1][0] == '?' || strcmp(argv[1], "-?") == 0)
        par_usage_exit();

    // getopt keeps its position in globals. Setting both restarts the scan at argv[1], so a
    // repeated call does not go on from where an earlier one stopped.
    optind = 1;
    optreset = 1;
    bool bDbGiven = false;
    int c;
    while ((c = getopt(argc, argv, PAR_OPTSTRING)) != -1) {
        switch (c) {
        case 'd': {
            char *szName = GetCurrentDbname(optarg);
            if (szName == nullptr)
                AG_RAISE(ERR_OS_MEMORY_FAILURE);
            // The old copy is released only once the new name exists, and the record is pointed at
            // the new one right after, so it does not keep the freed text.
            free(g_szParDbnameCopy);
            g_szParDbnameCopy = szName;
            pOg->szDatabaseName = szName;
            bDbGiven = true;
            // Shows the normalised name, not the text typed after -d.
            par_echo('d', szName);
            break;
        }
        case 'p':
            pOg->szPassword = optarg;
            // The fixed mask shows neither the password nor its length.
            fputs("-p ******\n", stdout);
            break;
        case 'v':
            ShowKuvatVersion();
            exit(0);
        case '?':
            par_usage_exit();
            break;
        default: {
            const char *OgPara_t::*field = par_field_of(c);
            if (field == nullptr)
                par_usage_exit();
            // The value is not copied: the field points into argv, and a repeated option simply
            // replaces the pointer.
            pOg->*field = optarg;
            par_echo(c, optarg);
            break;
        }
        }
    }
    // Gets the echoed options out before the checks below can raise.
    fflush(stdout);

    if (pOg->szOperation == nullptr)
        AG_RAISE(ERR_PAR_INVALID_OPERATION, "未指定操作类型参数");
    AgentConfig *pCfg = par_cfg();

    // The name becomes part of file and pipe paths: the configured name is
    // held to the same rule as -d.
    if (!bDbGiven)
        pOg->szDatabaseName = pCfg->DATABASE_NAME;
    if (!AGCheckDatabaseName(pOg->szDatabaseName) || par_is_reserved_dbname(pOg->szDatabaseName))
        AG_RAISE(ERR_FZR_INVALID_DATABASE_NAME);

    if (pOg->szTransType == nullptr)
        pOg->szTransType = pCfg->TRAN_TYPE;
    // User and password are defaulted as a pair. With "-u app" alone the password stays null, so
    // the configured password is not combined with a different user.
    if (pOg->szUserName == nullptr && pOg->szPassword == nullptr) {
        pOg->szUserName = "sysdba";
        pOg->szPassword = pCfg->DATABASE_PASSWORD != nullptr ? pCfg->DATABASE_PASSWORD : "";
    }
    if (pOg->szPort == nullptr)
        pOg->szPort = pCfg->DB_LISTEN_PORT;
    if (pOg->szBufferSize == nullptr)
        pOg->szBufferSize = pCfg->TRAN_BUFF_SIZE;
    if (pOg->szBufferPages == nullptr)
        pOg->szBufferPages = pCfg->DB_CFG_BUF_DATA_BUFFER_PAGES;

    if (pOg->szBackupFile != nullptr && !CheckAbsolutePathValidity(pOg->szBackupFile, FALSE))
        AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, pOg->szBackupFile);
    // A path of exactly 1023 characters is still accepted. Without -e the field stays null and no
    // check is made.
    if (pOg->szLogPath != nullptr &&
        (strlen(pOg->szLogPath) > PAR_MAX_LOG_PATH || !CheckAbsolutePathValidity(pOg->szLogPath, FALSE)))
        AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, pOg->szLogPath);
}

void cmpara_from_ogpara(const OgPara_t *pOg, OpPara_t *pPara)
{
    if (pOg == nullptr || pPara == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    pPara->szOperation = pOg->szOperation;
    pPara->szDatabaseName = pOg->szDatabaseName;
    pPara->szLogPath = pOg->szLogPath;
    // A negative number means the text is not in the table. par_oppara_from_arg relies on the
    // raise below, since its switch sends every number it does not list to the query branch.
    pPara->nOperation = EnumStrToInt(g_epOPType, pOg->szOperation);
    if (pPara->nOperation < 0)
        AG_RAISE(ERR_PAR_INVALID_OPERATION, pOg->szOperation);
}

// Expects a record already completed by ogpara_from_arg, because the transfer type and buffer size
// have no fallback here. Texts are shared by pointer, and the numbers are derived from them.
void bkpara_from_ogpara(const OgPara_t *pOg, BkPara_t *pBk)
{
    if (pOg == nullptr || pBk == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    AgentConfig *pCfg = par_cfg();

    pBk->szDatabaseName = pOg->szDatabaseName;
    pBk->szBackupDesc = pOg->szBackupDesc;
    pBk->szUserName = pOg->szUserName;
    pBk->szPassword = pOg->szPassword;
    pBk->szPort = pOg->szPort;
    pBk->szBackupMode = pOg->szType;
    pBk->szTransType = pOg->szTransType;
    pBk->szBackupFile = pOg->szBackupFile;

    pBk->nBackupMode = EnumStrToInt(g_epBKMode, pOg->szType);
    if (pBk->nBackupMode < 0)
        AG_RAISE(ERR_PT_INVALID_PARA_TYPE, pOg->szType,
                 "备份类型错误,应为：-t < full | incr | diff | site_image >");

    pBk->bCompress = par_bool(pOg->szCompress, pCfg->COMPRESS);
    if (pCfg->BR_CHECKSUM != nullptr)
        (void)BoolFromStr(pCfg->BR_CHECKSUM);
    pBk->bManualDelete = par_bool(pOg->szManualDelete, pCfg->MANUAL_DELETE);
    pBk->bAutoArchive = par_bool(pOg->szAutoArchive, pCfg->AUTO_ARCHIVE);
    // Unlike the three flags above, -n has no configuration setting behind it; its absence means
    // TRUE.
    pBk->bForHa = pOg->szForHa != nullptr ? (Bool32_t)BoolFromStr(pOg->szForHa) : TRUE;

    pBk->nTransType = EnumStrToInt(g_epSSType, pOg->szTransType);
    if (pBk->nTransType < 0)
        AG_RAISE(ERR_PT_INVALID_PARA_TYPE, pOg->szTransType,
                 "备份存储服务类型错误,应为 -k < file | pipe | nbu >");

    Int64_t lwBytes = par_buffer_bytes(pOg->szBufferSize);
    if (lwBytes <= 0)
        AG_RAISE(ERR_PT_INVALID_PARA_TYPE, pOg->szBufferSize,
                 "无效的数据缓冲区大小，应为 -b < 1 - 8192 >,单位为KB");
    // The cast loses nothing, because par_buffer_bytes returns no value above INT32_MAX.
    pBk->nBufferBytes = (Int32_t)lwBytes;

    if (pOg->szStage == nullptr) {
        pBk->nStage = 1;
    } else {
        pBk->nStage = EnumStrToInt(g_epBKStage, pOg->szStage);
        if (pBk->nStage < 0)
            AG_RAISE(ERR_PT_INVALID_PARA_TYPE, pOg->szStage, "备份阶段错误,应为：-S < all | df | lsn | al >");
    }
}

// Most numbers are worked out first and judged afterwards, so with several bad options the order
// of the checks decides the message: time point, restore type, transfer type, buffer size, buffer
// pages, then the folders.
void rspara_from_ogpara(const OgPara_t *pOg, RsPara_t *pRs)
{
    if (pOg == nullptr || pRs == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    AgentConfig *pCfg = par_cfg();

    pRs->szDatabaseName = pOg->szDatabaseName;
    pRs->szRestoreType = pOg->szType;
    pRs->szTransType = pOg->szTransType;
    pRs->szBackupFile = pOg->szBackupFile;
    pRs->szDataPath = pOg->szDataPath;
    pRs->szOnlineLogPath = pOg->szOnlineLogPath;
    pRs->szArchLogPath = pOg->szArchLogPath;
    pRs->szParaFile = pOg->szParaFile;

    pRs->nRestoreType = EnumStrToInt(g_epRSMode, pOg->szType);
    // The layout is checked before SecondTimeFromStr sees the text.
    if (pOg->szTimePoint != nullptr && !par_is_time_point(pOg->szTimePoint))
        AG_RAISE(ERR_PT_INVALID_TIME);
    pRs->tmTimePoint = pOg->szTimePoint != nullptr ? SecondTimeFromStr(pOg->szTimePoint) : 0;
    pRs->nTransType = EnumStrToInt(g_epSSType, pOg->szTransType);
    Int64_t lwBytes = par_buffer_bytes(pOg->szBufferSize);
    // A refused size is held as 0 only until the check on lwBytes below raises; the page count is
    // treated the same way.
    pRs->nBufferBytes = lwBytes > 0 ? (Int32_t)lwBytes : 0;
    const Int64_t lwPages = par_buffer_pages(pOg->szBufferPages);
    pRs->nBufferPages = lwPages > 0 ? (Int32_t)lwPages : 0;

    if (pCfg->BR_CHECKSUM != nullptr)
        (void)BoolFromStr(pCfg->BR_CHECKSUM);

    if (pRs->nRestoreType < 0)
        AG_RAISE(ERR_PT_INVALID_PARA_TYPE, pOg->szType,
                 "恢复类型错误,应为：-t < backup_point | bakcup_point_last | full | full_last | "
                 "full_last_ignore_error "
                 "| time_point | time_point_last | site_image >");
    if (pRs->nTransType < 0)
        AG_RAISE(ERR_PT_INVALID_PARA_TYPE, pOg->szTransType,
                 "备份存储服务类型错误,应为 -k < file | pipe | nbu >");
    if (lwBytes <= 0)
        AG_RAISE(ERR_PT_INVALID_PARA_TYPE, pOg->szBufferSize,
                 "无效的数据缓冲区大小，应为 -b < 1 - 8192 >,单位为KB");
    if (lwPages <= 0)
        AG_RAISE(ERR_PT_INVALID_PARA_TYPE, pOg->szBufferPages,
                 "无效的数据缓冲区页数，应为 -B < 1 - 2147483647 >");

    bool bFolders =
        pOg->szDataPath != nullptr || pOg->szOnlineLogPath != nullptr || pOg->szArchLogPath != nullptr;
    // Depends on the numbering of the restore types: those that accept -s, -l or -a must stay
    // below AG_RSMODE_FULL. A new type has to be numbered on the proper side of it.
    if (pRs->nRestoreType >= AG_RSMODE_FULL && bFolders)
        AG_RAISE(WRN_PT_INVALID_PARA_TYPE, pOg->szType,
                 "-s|-l|-a仅在-t为backup_point | bakcup_point_last类型下有效");

    if (pRs->nRestoreType == AG_RSMODE_BACKUP_POINT || pRs->nRestoreType == AG_RSMODE_BACKUP_POINT_LAST) {
        if (pOg->szDataPath != nullptr && !CheckAbsolutePathValidity(pOg->szDataPath, FALSE))
            AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, pOg->szDataPath);
        if (pOg->szOnlineLogPath != nullptr && !CheckAbsolutePathValidity(pOg->szOnlineLogPath, FALSE))
            AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, pOg->szOnlineLogPath);
        if (pOg->szArchLogPath != nullptr && !CheckAbsolutePathValidity(pOg->szArchLogPath, TRUE))
            AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, pOg->szArchLogPath);
    }
}

void delpara_from_ogpara(const OgPara_t *pOg, DelPara_t *pDel)
{
    if (pOg == nullptr || pDel == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    pDel->szDatabaseName = pOg->szDatabaseName;
    // A missing -i is passed on as null and not refused here.
    pDel->szBackupId = pOg->szBackupId;
}

void quepara_from_ogpara(const OgPara_t *pOg, QuePara_t *pQue)
{
    if (pOg == nullptr || pQue == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    pQue->szDatabaseName = pOg->szDatabaseName;
    pQue->szBackupFile = pOg->szBackupFile;
}

void par_oppara_from_arg(int argc, char **argv, OpPara_t *pPara)
{
    if (argv == nullptr || pPara == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    (void)par_cfg();

    static OgPara_t s_og;
    // The static record keeps its values between calls, so without clearing it an option from an
    // earlier call would look as if it were given again. The operation records take over text
    // pointers, not the address of s_og, so its reuse does not disturb them.
    memset(&s_og, 0, sizeof s_og);
    ogpara_from_arg(argc, argv, &s_og);
    cmpara_from_ogpara(&s_og, pPara);
    // Fills just the union member that belongs to nOperation; readers must choose the member by
    // the same number. Negative numbers were already refused by cmpara_from_ogpara, so the default
    // branch is left for the queries.
    switch (pPara->nOperation) {
    case AG_OP_BACKUP:
        bkpara_from_ogpara(&s_og, &pPara->bkpara);
        break;
    case AG_OP_RESTORE:
        rspara_from_ogpara(&s_og, &pPara->rspara);
        break;
    case AG_OP_DELETE_BACKUP:
        delpara_from_ogpara(&s_og, &pPara->delpara);
        break;
    default:
        quepara_from_ogpara(&s_og, &pPara->quepara);
        break;
    }
}
