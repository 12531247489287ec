// Raising agent codes, the last-error record and try frames.
#include "agent/ag_error.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "agent/ag_elog.h"

thread_local LastErrData gt_LastErrData;
static thread_local AGJmpBuf *AG_current_jmpbuf = nullptr;

// ---- last-error record ----------------------------------------------------

void AGSetLastErrorCode(Uint32_t dwCode)
{
    gt_LastErrData.dwCode = dwCode;
}

Uint32_t AGGetLastErrorCode()
{
    return gt_LastErrData.dwCode;
}

void AGSetLastErrorInfo(const char *szText)
{
    if (szText == nullptr) {
        memset(gt_LastErrData.szMessage, 0, sizeof(gt_LastErrData.szMessage));
        return;
    }
    if (szText == gt_LastErrData.szMessage) {
        return;
    }
    size_t n = strnlen(szText, AG_ERRMSG_MAXLEN);
    memmove(gt_LastErrData.szMessage, szText, n);
    gt_LastErrData.szMessage[n] = '\0';
}

const char *AGGetLastErrorInfo()
{
    return gt_LastErrData.szMessage;
}

const char *GeLastExceptionFile()
{
    return gt_LastErrData.szFile;
}

Int32_t AGGetLastErrorLine()
{
    return gt_LastErrData.dwLine;
}

void AGClearLastErrorData()
{
    memset(&gt_LastErrData, 0, sizeof(gt_LastErrData));
}

// ---- try frames -----------------------------------------------------------

AGJmpBuf *GetCurrentJmpBuf()
{
    return AG_current_jmpbuf;
}

void SetCurrentJmpBuf(AGJmpBuf *pFrame)
{
    AG_current_jmpbuf = pFrame;
}

Uint32_t AGTryFrame(const std::function<void()> &fnBody, const std::function<void()> &fnHandler,
                    const std::function<void()> &fnCleanup)
{
    AGJmpBuf frame;
    frame.pPrev = GetCurrentJmpBuf();
    frame.dwBodyCode = 0;
    frame.dwCleanupCode = 0;
    frame.bBodyFailed = FALSE;
    frame.bCleanupFailed = FALSE;
    Uint32_t dwSettled = 0;
    std::exception_ptr pForeign;  // an exception that is not an agent error

    if (fnBody) {
        SetCurrentJmpBuf(&frame);
        try {
            fnBody();
        } catch (const AgUnwind &u) {
            frame.bBodyFailed = TRUE;
            frame.dwBodyCode = u.dwCode;
        } catch (...) {
            pForeign = std::current_exception();
        }
    }

    if (frame.bBodyFailed && fnHandler) {
        SetCurrentJmpBuf(&frame);
        try {
            fnHandler();
            dwSettled = frame.dwBodyCode;
            frame.bBodyFailed = FALSE;
            frame.dwBodyCode = 0;
        } catch (const AgUnwind &u) {
            frame.dwBodyCode = u.dwCode;
        } catch (...) {
            frame.bBodyFailed = FALSE;
            pForeign = std::current_exception();
        }
    }

    if (fnCleanup) {
        SetCurrentJmpBuf(&frame);
        try {
            fnCleanup();
        } catch (const AgUnwind &u) {
            frame.bCleanupFailed = TRUE;
            frame.dwCleanupCode = u.dwCode;
        } catch (...) {
            if (!pForeign && !frame.bBodyFailed) {
                pForeign = std::current_exception();
            }
        }
    }

    SetCurrentJmpBuf(frame.pPrev);

    if (frame.bCleanupFailed) {
        throw AgUnwind{frame.dwCleanupCode};
    }
    if (frame.bBodyFailed) {
        throw AgUnwind{frame.dwBodyCode};
    }
    if (pForeign) {
        std::rethrow_exception(pForeign);
    }
    return dwSettled;
}

// ---- message formatting ---------------------------------------------------

static void ag_append_vf(std::string &out, const char *szSpec, ...)
{
    char small[256];
    va_list ap;
    va_start(ap, szSpec);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof(small), szSpec, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    if ((size_t)n < sizeof(small)) {
        out.append(small, (size_t)n);
    } else {
        std::string big((size_t)n + 1, '\0');
        vsnprintf(big.data(), big.size(), szSpec, ap2);
        out.append(big.data(), (size_t)n);
    }
    va_end(ap2);
}

static Int64_t ag_arg_as_int(const AgFmtArg *a)
{
    switch (a->eKind) {
    case AgFmtArg::AG_ARG_INT:
        return a->lwInt;
    case AgFmtArg::AG_ARG_UINT:
        return (Int64_t)a->lwUint;
    case AgFmtArg::AG_ARG_DOUBLE:
        return (Int64_t)a->dbValue;
    case AgFmtArg::AG_ARG_PTR:
        return (Int64_t)(uintptr_t)a->pPtr;
    case AgFmtArg::AG_ARG_STR:
        return (Int64_t)(uintptr_t)a->szText;
    }
    return 0;
}

static double ag_arg_as_double(const AgFmtArg *a)
{
    switch (a->eKind) {
    case AgFmtArg::AG_ARG_INT:
        return (double)a->lwInt;
    case AgFmtArg::AG_ARG_UINT:
        return (double)a->lwUint;
    case AgFmtArg::AG_ARG_DOUBLE:
        return a->dbValue;
    default:
        return 0.0;
    }
}

// Prints an argument in its own kind, keeping the conversion's flags and
// width; used when it does not suit the conversion.
static void ag_append_own_kind(std::string &out, const std::string &flagsWidth, const AgFmtArg *a)
{
    switch (a->eKind) {
    case AgFmtArg::AG_ARG_INT:
        ag_append_vf(out, (flagsWidth + "lld").c_str(), (long long)a->lwInt);
        break;
    case AgFmtArg::AG_ARG_UINT:
        ag_append_vf(out, (flagsWidth + "llu").c_str(), (unsigned long long)a->lwUint);
        break;
    case AgFmtArg::AG_ARG_DOUBLE:
        ag_append_vf(out, (flagsWidth + "g").c_str(), a->dbValue);
        break;
    case AgFmtArg::AG_ARG_STR:
        ag_append_vf(out, (flagsWidth + "s").c_str(), a->szText ? a->szText : "(null)");
        break;
    case AgFmtArg::AG_ARG_PTR:
        ag_append_vf(out, (flagsWidth + "p").c_str(), a->pPtr);
        break;
    }
}

std::string AGFormatArgs(const char *szFormat, const AgFmtArg *pArgs, size_t nArgs)
{
    std::string out;
    if (szFormat == nullptr) {
        return out;
    }
    size_t ai = 0;
    const char *p = szFormat;
    while (*p != '\0') {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }
        std::string flagsWidth = "%";
        while (*p != '\0' && strchr("-+ #0", *p) != nullptr) {
            flagsWidth += *p++;
        }
        if (*p == '*') {
            p++;
            Int64_t w = ai < nArgs ? ag_arg_as_int(&pArgs[ai++]) : 0;
            if (w > 4096 || w < -4096) {
                w = 0;
            }
            flagsWidth += std::to_string(w);
        } else {
            while (isdigit((unsigned char)*p)) {
                flagsWidth += *p++;
            }
        }
        std::string precision;
        if (*p == '.') {
            precision += *p++;
            if (*p == '*') {
                p++;
                Int64_t pr = ai < nArgs ? ag_arg_as_int(&pArgs[ai++]) : 0;
                if (pr < 0 || pr > 4096) {
                    pr = 0;
                }
                precision += std::to_string(pr);
            } else {
                while (isdigit((unsigned char)*p)) {
                    precision += *p++;
                }
            }
        }
        int hCount = 0;
        while (*p != '\0' && strchr("hlLqjzt", *p) != nullptr) {
            if (*p == 'h') {
                hCount++;
            }
            p++;
        }
        char conv = *p;
        if (conv == '\0') {
            out.append(start);
            break;
        }
        p++;
        const std::string strDirective = flagsWidth + precision;
        const AgFmtArg *a = ai < nArgs ? &pArgs[ai] : nullptr;
        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
            ai++;
            if (a == nullptr) {
                ag_append_vf(out, (flagsWidth + "s").c_str(), "(null)");
            } else if (a->eKind == AgFmtArg::AG_ARG_STR || a->eKind == AgFmtArg::AG_ARG_PTR) {
                ag_append_own_kind(out, flagsWidth, a);
            } else if (conv == 'c') {
                ag_append_vf(out, (flagsWidth + "c").c_str(), (int)(unsigned char)ag_arg_as_int(a));
            } else if (conv == 'd' || conv == 'i') {
                Int64_t v = ag_arg_as_int(a);
                if (hCount == 1) {
                    v = (short)v;
                } else if (hCount >= 2) {
                    v = (signed char)v;
                }
                ag_append_vf(out, (strDirective + "lld").c_str(), (long long)v);
            } else {
                Uint64_t v = (Uint64_t)ag_arg_as_int(a);
                if (hCount == 1) {
                    v = (unsigned short)v;
                } else if (hCount >= 2) {
                    v = (unsigned char)v;
                }
                ag_append_vf(out, (strDirective + "ll" + conv).c_str(), (unsigned long long)v);
            }
            break;
        case 's':
            ai++;
            if (a == nullptr) {
                ag_append_vf(out, (flagsWidth + "s").c_str(), "(null)");
            } else if (a->eKind == AgFmtArg::AG_ARG_STR) {
                ag_append_vf(out, (strDirective + "s").c_str(), a->szText ? a->szText : "(null)");
            } else {
                ag_append_own_kind(out, flagsWidth, a);
            }
            break;
        case 'p':
            ai++;
            if (a == nullptr) {
                ag_append_vf(out, (flagsWidth + "s").c_str(), "(null)");
            } else if (a->eKind == AgFmtArg::AG_ARG_DOUBLE) {
                ag_append_own_kind(out, flagsWidth, a);
            } else {
                ag_append_vf(out, (flagsWidth + "p").c_str(), (const void *)(uintptr_t)ag_arg_as_int(a));
            }
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            ai++;
            if (a == nullptr) {
                ag_append_vf(out, (flagsWidth + "s").c_str(), "(null)");
            } else if (a->eKind == AgFmtArg::AG_ARG_STR || a->eKind == AgFmtArg::AG_ARG_PTR) {
                ag_append_own_kind(out, flagsWidth, a);
            } else {
                ag_append_vf(out, (strDirective + conv).c_str(), ag_arg_as_double(a));
            }
            break;
        case 'n':
            // Never written through: consumes its argument only.
            ai++;
            break;
        default:
            // Not a conversion: kept as text.
            out.append(start, (size_t)(p - start));
            break;
        }
    }
    return out;
}

// ---- raising --------------------------------------------------------------

void AGElog_start(const char *szFile, Int32_t dwLine)
{
    if (szFile != nullptr && szFile != gt_LastErrData.szFile) {
        size_t n = strnlen(szFile, AG_ERRFILE_MAXLEN);
        memmove(gt_LastErrData.szFile, szFile, n);
        gt_LastErrData.szFile[n] = '\0';
    }
    gt_LastErrData.dwLine = dwLine;
}

// The code's name, or its hexadecimal value for a code without one.
static const char *ag_code_name(Uint32_t dwCode, char *buf, size_t size)
{
    const char *name = AGGetErrcodeStr(dwCode);
    if (name != nullptr) {
        return name;
    }
    snprintf(buf, size, "0x%08X", dwCode);
    return buf;
}

// Unwinds to the current frame; with none the error has nowhere to go, and
// the process aborts after saying so in the log and on standard error.
[[noreturn]] static void ag_unwind(Uint32_t dwCode)
{
    if (GetCurrentJmpBuf() == nullptr) {
        char nameBuf[16];
        const char *name = ag_code_name(dwCode, nameBuf, sizeof(nameBuf));
        write_elog_file("No try frame for Code: %s, aborting", name);
        fprintf(stderr, "kuvat: no try frame for Code: %s, File: %s, Line: %d, aborting\n", name,
                gt_LastErrData.szFile, (int)gt_LastErrData.dwLine);
        fflush(nullptr);
        abort();
    }
    throw AgUnwind{dwCode};
}

void ag_elog_finish_args(Uint32_t dwCode, const AgFmtArg *pArgs, size_t nArgs)
{
    gt_LastErrData.dwCode = dwCode;
    const char *fmt = get_errcode_fmt(dwCode);
    if (fmt != nullptr) {
        std::string msg = AGFormatArgs(fmt, pArgs, nArgs);
        size_t n = msg.size() < AG_ERRMSG_MAXLEN ? msg.size() : AG_ERRMSG_MAXLEN;
        memcpy(gt_LastErrData.szMessage, msg.data(), n);
        gt_LastErrData.szMessage[n] = '\0';
    } else {
        gt_LastErrData.szMessage[0] = '\0';
    }

    char nameBuf[16];
    const char *name = ag_code_name(dwCode, nameBuf, sizeof(nameBuf));
    if (AGErrcodeIsError(dwCode)) {
        write_elog_file("Code: %s, Info: %s, File: %s, Line: %d", name, gt_LastErrData.szMessage,
                        gt_LastErrData.szFile, (int)gt_LastErrData.dwLine);
        ag_unwind(dwCode);
    }
    write_elog_file("Code: %s, Info: %s", name, gt_LastErrData.szMessage);
}

void AGElogAgain_finish()
{
    Uint32_t dwCode = gt_LastErrData.dwCode;
    char nameBuf[16];
    write_elog_file("Again! Code: %s, File: %s, Line: %d", ag_code_name(dwCode, nameBuf, sizeof(nameBuf)),
                    gt_LastErrData.szFile, (int)gt_LastErrData.dwLine);
    ag_unwind(dwCode);
}
