// Engine error registry, the thread's last engine error and the safe
// formatter of registered texts. See os_elog.h.
#include "src/os/os_elog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "os/own_file.h"

const char m_szNoErrDescr[] = "No Corresponding Error Description";
const char m_szNoErrInBackend[] = "No error message in backend";

static const char ELOG_BEGIN_MARK[] = "BEGIN_ERROR_MESSAGE_DEFINITION";
static const char ELOG_END_MARK[] = "END_ERROR_MESSAGE_DEFINITION";

// ---------------------------------------------------------------------------
// Registry: filled by the main thread at start-up before any other thread
// exists, read without a lock afterwards.

typedef struct tagElogEntry {
    Uint32_t dwCode;
    char *szFormat;
} ElogEntry_t;

static ElogEntry_t aErrorMessage[ELOG_MAX_MESSAGES];
static Count_t nErrorNum = 0;
// The host's log check (ELOGSetHostLogCheck).
static ELOGHostLogOpenFN_t elog_m_fnHostLogOpen = NULL;

static void elog_set_text(const char *szText);

typedef struct tagElogName {
    const char *szName;
    Uint32_t dwValue;
} ElogName_t;

static const ElogName_t elog_m_aLevels[] = {
    {"ELOG_L_DEBUG", 0}, {"ELOG_L_LOG", 1},    {"ELOG_L_COMMERROR", 2},
    {"ELOG_L_INFO", 3},  {"ELOG_L_NOTICE", 4}, {"ELOG_L_WARNING", 5},
    {"ELOG_L_ERROR", 6}, {"ELOG_L_FATAL", 7},  {"ELOG_L_PANIC", 8},
};

static const ElogName_t elog_m_aModules[] = {
    {"ELOG", 0},  {"LOG", 11},  {"TM", 12},   {"LM", 13},    {"CRF", 17},   {"BUF", 18},   {"SM", 19},
    {"HP", 20},   {"IDX", 21},  {"QRY", 32},  {"EXE", 33},   {"CAT", 34},   {"OPT", 35},   {"ANA", 36},
    {"PARS", 37}, {"RWRT", 38}, {"TCOP", 39}, {"ACTRL", 40}, {"ADT", 41},   {"AUD", 42},   {"DBA", 43},
    {"DDL", 44},  {"BOOT", 45}, {"CFG", 46},  {"SESN", 47},  {"FNET", 48},  {"LOB", 49},   {"NODE", 50},
    {"PL", 51},   {"STAT", 52}, {"FMGR", 53}, {"MMGR", 54},  {"MB", 55},    {"SPC", 56},   {"WRAPPER", 57},
    {"CMDS", 58}, {"SEG", 59},  {"BR", 60},   {"MAC", 61},   {"CRYPT", 62}, {"TRELM", 63}, {"FTS", 64},
};

static Uint32_t elog_lookup(const ElogName_t *aNames, size_t nNames, const char *szName, size_t nLen,
                            Uint32_t dwInvalid)
{
    for (size_t i = 0; i < nNames; i++) {
        if (strlen(aNames[i].szName) == nLen && memcmp(aNames[i].szName, szName, nLen) == 0)
            return aNames[i].dwValue;
    }
    return dwInvalid;
}

static bool elog_is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
static bool elog_is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
static bool elog_is_digit(char c)
{
    return c >= '0' && c <= '9';
}
static bool elog_is_word(char c)
{
    return elog_is_alpha(c) || elog_is_digit(c) || c == '_';
}

// Replaces every "INT64FORMAT" with "%ll" in a heap copy of the format.
static char *elog_copy_format(const char *szStart, size_t nLen)
{
    static const char szMacro[] = "INT64FORMAT";
    const size_t nMacro = sizeof(szMacro) - 1;
    char *szOut = (char *)malloc(nLen + 1);
    if (szOut == NULL)
        return NULL;
    size_t o = 0;
    for (size_t i = 0; i < nLen;) {
        if (nLen - i >= nMacro && memcmp(szStart + i, szMacro, nMacro) == 0) {
            memcpy(szOut + o, "%ll", 3);
            o += 3;
            i += nMacro;
        } else {
            szOut[o++] = szStart[i++];
        }
    }
    szOut[o] = '\0';
    return szOut;
}

// Parses one definition line; TRUE with the code and a heap copy of the
// format, FALSE when the line is no valid definition.
static Bool_t elog_parse_definition(const char *szLine, Uint32_t *pdwCode, char **pszFormat)
{
    const char *p = strstr(szLine, "ERRORCODE");
    if (p == NULL)
        return FALSE;
    p = strchr(p + 9, '(');
    if (p == NULL)
        return FALSE;
    p++;
    while (elog_is_space(*p))
        p++;

    // Level name: a letter or "_", then letters, digits and "_", followed by
    // at least one more character.
    if (!elog_is_alpha(*p) && *p != '_')
        return FALSE;
    const char *szLevel = p;
    while (elog_is_word(*p))
        p++;
    if (*p == '\0')
        return FALSE;
    Uint32_t dwLevel = elog_lookup(elog_m_aLevels, sizeof(elog_m_aLevels) / sizeof(elog_m_aLevels[0]),
                                   szLevel, (size_t)(p - szLevel), ELOG_L_INVALID);
    if (dwLevel == ELOG_L_INVALID)
        return FALSE;

    // Module name.
    while (*p != '\0' && !elog_is_alpha(*p) && *p != '_')
        p++;
    if (*p == '\0')
        return FALSE;
    const char *szModule = p;
    while (elog_is_word(*p))
        p++;
    if (*p == '\0')
        return FALSE;
    Uint32_t dwModule = elog_lookup(elog_m_aModules, sizeof(elog_m_aModules) / sizeof(elog_m_aModules[0]),
                                    szModule, (size_t)(p - szModule), ELOG_M_INVALID);
    if (dwModule == ELOG_M_INVALID)
        return FALSE;

    // Number: it must fit its 20-bit field.
    while (*p != '\0' && !elog_is_digit(*p))
        p++;
    if (*p == '\0')
        return FALSE;
    Uint64_t lwNumber = 0;
    while (elog_is_digit(*p)) {
        lwNumber = lwNumber * 10 + (Uint64_t)(*p - '0');
        if (lwNumber > 0xFFFFF)
            return FALSE;
        p++;
    }

    // Format: after the next double quote, up to the last one of the line.
    const char *szOpen = strchr(p, '"');
    if (szOpen == NULL)
        return FALSE;
    const char *szClose = strrchr(szOpen, '"');
    if (szClose == szOpen)
        return FALSE;
    char *szFormat = elog_copy_format(szOpen + 1, (size_t)(szClose - szOpen - 1));
    if (szFormat == NULL)
        return FALSE;
    *pdwCode = ELOG_CODE(dwLevel, dwModule, (Uint32_t)lwNumber);
    *pszFormat = szFormat;
    return TRUE;
}

static Bool_t elog_register(Uint32_t dwCode, char *szFormat)
{
    if (nErrorNum >= ELOG_MAX_MESSAGES)
        return FALSE;
    aErrorMessage[nErrorNum].dwCode = dwCode;
    aErrorMessage[nErrorNum].szFormat = szFormat;
    nErrorNum++;
    return TRUE;
}

// Why the last load failed, for the command's error text.
static std::string elog_m_strFailPath;
static std::string elog_m_strFailReason;
static int elog_m_nFailErrno = 0;

static Bool_t elog_load_fail(const char *szPath, const char *szText, const std::string &strReason, int nErrno)
{
    elog_set_text(szText);
    elog_m_strFailPath = szPath != NULL ? szPath : "";
    elog_m_strFailReason = strReason;
    elog_m_nFailErrno = nErrno;
    return FALSE;
}

Bool_t ELOGLoadFailure(const char **pszPath, const char **pszReason, int *pnErrno)
{
    if (elog_m_strFailReason.empty())
        return FALSE;
    if (pszPath != NULL)
        *pszPath = elog_m_strFailPath.c_str();
    if (pszReason != NULL)
        *pszReason = elog_m_strFailReason.c_str();
    if (pnErrno != NULL)
        *pnErrno = elog_m_nFailErrno;
    return TRUE;
}

Bool_t ELOGRegisterError(const char *szPath)
{
    static const char szOpenFail[] = "打开errormessage文件失败";
    static const char szBeginFail[] = "在errormessage文件中BEGIN_ERROR_MESSAGE_DEFINITION标记缺失";
    static const char szEndFail[] = "在errormessage文件中END_ERROR_MESSAGE_DEFINITION标记缺失";
    elog_m_strFailPath.clear();
    elog_m_strFailReason.clear();
    elog_m_nFailErrno = 0;

    // Read whole, without blocking, only as a regular file of bounded size:
    // a pipe or a device in its place never hangs the start.
    std::string strText;
    int nReason = KvReadOwnFile(szPath, ELOG_FILE_MAX, &strText);
    if (nReason != 0)
        return elog_load_fail(szPath, szOpenFail, KvOwnFileReason(nReason), KvOwnFileErrno(nReason));
    if (strText.empty())
        return elog_load_fail(szPath, szBeginFail, "empty file", 0);

    // Lines of at most ELOG_LINE_SIZE - 1 bytes, line feed included.  A longer
    // line is refused: read in pieces, it would end the reading early and
    // drop every later definition.
    size_t nPos = 0;
    Count_t nLineNo = 0;
    std::string strLine;
    std::string strLast;
    bool bLastHasEnd = true;
    auto next_line = [&]() -> int {
        if (nPos >= strText.size())
            return 0;
        size_t nEnd = strText.find('\n', nPos);
        size_t nNext = nEnd == std::string::npos ? strText.size() : nEnd + 1;
        nLineNo++;
        if (nNext - nPos > ELOG_LINE_SIZE - 1)
            return -1;
        strLine.assign(strText, nPos, nNext - nPos);
        bLastHasEnd = nEnd != std::string::npos;
        nPos = nNext;
        // A zero byte ends the text of a line, as for a line read by fgets.
        strLine.resize(strlen(strLine.c_str()));
        return 1;
    };
    auto too_long = [&] {
        return elog_load_fail(szPath, szEndFail,
                              "line " + std::to_string(nLineNo) + " is longer than " +
                                  std::to_string(ELOG_LINE_SIZE - 1) + " bytes",
                              0);
    };

    int nGot = next_line();
    if (nGot < 0)
        return too_long();
    if (strLine.find(ELOG_BEGIN_MARK) == std::string::npos)
        return elog_load_fail(szPath, szBeginFail, std::string(ELOG_BEGIN_MARK) + " missing on line 1", 0);
    strLast = strLine;

    for (;;) {
        nGot = next_line();
        if (nGot < 0)
            return too_long();
        if (nGot == 0)
            break;
        strLast = strLine;
        // A last line without a line end is only looked at for the end marker.
        if (!bLastHasEnd)
            break;
        const char *p = strLine.c_str();
        while (elog_is_space(*p))
            p++;
        if (*p == '\0')
            continue;
        if (strncmp(p, "BEGIN", 5) == 0)
            continue;
        if (strncmp(p, "END", 3) == 0) {
            if (p[3] == '\0' || elog_is_space(p[3]))
                continue;
            break;
        }
        Uint32_t dwCode = 0;
        char *szFormat = NULL;
        if (!elog_parse_definition(p, &dwCode, &szFormat)) {
            if (strLast.find(ELOG_END_MARK) != std::string::npos)
                break;
            return elog_load_fail(szPath, szEndFail, "line " + std::to_string(nLineNo) + " is no definition",
                                  0);
        }
        if (!elog_register(dwCode, szFormat)) {
            free(szFormat);
            return elog_load_fail(szPath, szEndFail,
                                  "more than " + std::to_string(ELOG_MAX_MESSAGES) + " definitions", 0);
        }
    }
    if (strLast.find(ELOG_END_MARK) == std::string::npos)
        return elog_load_fail(szPath, szEndFail, std::string(ELOG_END_MARK) + " missing", 0);
    return TRUE;
}

Bool_t ELOGInit(const char *szDirectory)
{
    char szPath[ELOG_PATH_SIZE];
    if (szDirectory == NULL)
        return elog_load_fail("errormessage.txt", "打开errormessage文件失败", "no product home", 0);
    int n;
    if (strcmp(szDirectory, ".") == 0)
        n = snprintf(szPath, sizeof(szPath), "%s/errormessage.txt", szDirectory);
    else
        n = snprintf(szPath, sizeof(szPath), "%s/admin/errormessage.txt", szDirectory);
    // A path that does not fit is refused rather than cut (a cut path names
    // another file).
    if (n < 0 || n > ELOG_PATH_SIZE - 2)
        return elog_load_fail(szDirectory, "打开errormessage文件失败", strerror(ENAMETOOLONG), ENAMETOOLONG);
    if (!ELOGRegisterError(szPath))
        return FALSE;
    if (elog_m_fnHostLogOpen == NULL || !elog_m_fnHostLogOpen()) {
        elog_set_text("无效的elog文件指针");
        return FALSE;
    }
    return TRUE;
}

void ELOGSetHostLogCheck(ELOGHostLogOpenFN_t fnLogOpen)
{
    elog_m_fnHostLogOpen = fnLogOpen;
}

Bool_t ELOGClose(void)
{
    return TRUE;
}

const char *ELOGGetRegisteredFormat(Uint32_t dwCode)
{
    for (Count_t i = 0; i < nErrorNum; i++) {
        if (aErrorMessage[i].dwCode == dwCode)
            return aErrorMessage[i].szFormat;
    }
    return NULL;
}

Count_t ELOGGetRegisteredCount(void)
{
    return nErrorNum;
}

void elog_registry_reset(void)
{
    for (Count_t i = 0; i < nErrorNum; i++) {
        free(aErrorMessage[i].szFormat);
        aErrorMessage[i].szFormat = NULL;
        aErrorMessage[i].dwCode = 0;
    }
    nErrorNum = 0;
}

// ---------------------------------------------------------------------------
// Texts of registered formats.

char *elog_format_text(const char *szFormat, const ElogArg_t *aArgs, Count_t dwArgs)
{
    try {
        std::string out = AGFormatMessage(szFormat, aArgs, (size_t)dwArgs, AG_FMT_POLICY_ENGINE);
        char *szText = (char *)malloc(out.size() + 1);
        if (szText == NULL)
            return NULL;
        memcpy(szText, out.data(), out.size());
        szText[out.size()] = '\0';
        return szText;
    } catch (const std::bad_alloc &) {
        return NULL;
    }
}

// ---------------------------------------------------------------------------
// The thread's last engine error. Its text lives on the C heap and is freed
// when the thread ends.

namespace {
struct ElogThreadState {
    Uint32_t mt_dwLastErrCode = 0;
    char *mt_szLastErrMsg = nullptr;
    const char *mt_szFile = nullptr;
    Int_t mt_nLine = 0;
    ~ElogThreadState()
    {
        free(mt_szLastErrMsg);
        mt_szLastErrMsg = nullptr;
    }
};
thread_local ElogThreadState mt_elog;
} // namespace

// Replaces the stored text with a copy of szText; the code is not touched.
static void elog_set_text(const char *szText)
{
    ElogThreadState &st = mt_elog;
    free(st.mt_szLastErrMsg);
    st.mt_szLastErrMsg = strdup(szText);
}

void ELOGSetLastErrorArgs(Uint32_t dwCode, const ElogArg_t *aArgs, Count_t dwArgs)
{
    ElogThreadState &st = mt_elog;
    st.mt_dwLastErrCode = dwCode;
    const char *szFormat = ELOGGetRegisteredFormat(dwCode);
    if (szFormat == NULL)
        szFormat = m_szNoErrDescr;
    // Memory short: no text is kept, and ELOGGetLastErrorMsg forms it again
    // from the code when it is asked for.
    char *szText = elog_format_text(szFormat, aArgs, dwArgs);
    free(st.mt_szLastErrMsg);
    st.mt_szLastErrMsg = szText;
}

void ELOGSetLastErrorNoMsg(Uint32_t dwCode)
{
    ElogThreadState &st = mt_elog;
    free(st.mt_szLastErrMsg);
    st.mt_szLastErrMsg = NULL;
    st.mt_dwLastErrCode = dwCode;
}

void ELOGSetLastErrorText(Uint32_t dwCode, const char *szText)
{
    mt_elog.mt_dwLastErrCode = dwCode;
    elog_set_text(szText != NULL ? szText : "");
}

void ELOGClearLastError(void)
{
    ElogThreadState &st = mt_elog;
    st.mt_dwLastErrCode = 0;
    if (st.mt_szLastErrMsg != NULL)
        st.mt_szLastErrMsg[0] = '\0';
}

Uint32_t ELOGGetLastError(void)
{
    return mt_elog.mt_dwLastErrCode;
}

const char *ELOGGetLastErrorMsg(void)
{
    ElogThreadState &st = mt_elog;
    if (st.mt_szLastErrMsg != NULL)
        return st.mt_szLastErrMsg;
    if (st.mt_dwLastErrCode == 0) {
        st.mt_szLastErrMsg = strdup(m_szNoErrInBackend); // NULL when memory is short
        return st.mt_szLastErrMsg;
    }
    ELOGSetLastErrorArgs(st.mt_dwLastErrCode, NULL, 0);
    return st.mt_szLastErrMsg;
}

void ELOGSTSetFileLine(const char *szFile, Int_t nLine)
{
    mt_elog.mt_szFile = szFile;
    mt_elog.mt_nLine = nLine;
}

void ELOGTrace(void) {}

void elog_start(const char *, Int_t, const char *) {}

void elog_finish(Uint32_t dwCode, const char *, ...)
{
    mt_elog.mt_dwLastErrCode = dwCode;
}
