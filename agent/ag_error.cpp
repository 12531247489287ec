// Raising agent codes, the last-error record and try frames.
#include "agent/ag_error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "agent/ag_elog.h"

// Keeps one error record per thread and carries raised codes to try frames as C++ exceptions. A
// raise first stores its position with AGElog_start, then ag_elog_finish_args stores the code,
// formats the message and logs it. At ERROR level ag_unwind then throws to the frame that
// AGTryFrame made current. The record and the frame pointer are thread-local, so threads raise and
// unwind independently of one another.
thread_local LastErrData gt_LastErrData;
// Null means that no frame is active; ag_unwind decides by this pointer alone whether to throw or
// abort.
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
    // The pointer handed out by AGGetLastErrorInfo may come back here; its text is already in
    // place.
    if (szText == gt_LastErrData.szMessage) {
        return;
    }
    size_t n = strnlen(szText, AG_ERRMSG_MAXLEN);
    // szText may point into the middle of this buffer, so the ranges can overlap, which memcpy
    // does not allow.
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
    std::exception_ptr pForeign; // an exception that is not an agent error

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

    // A raise in the handler leaves bBodyFailed set and only replaces the code, so the error stays
    // pending. An exception of another type drops the code and is itself passed on after the
    // cleanup.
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
            // An exception of another type from the cleanup is kept only when nothing is pending
            // yet; otherwise the earlier error goes on.
            if (!pForeign && !frame.bBodyFailed) {
                pForeign = std::current_exception();
            }
        }
    }

    // The frame lives on this stack, so the chain must let go of it before any throw or return
    // below.
    SetCurrentJmpBuf(frame.pPrev);

    // The latest agent error wins: if the body unwinds with 5, the handler with 7 and the cleanup
    // with 9, the caller gets 9, or 7 when the cleanup succeeds.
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

std::string AGFormatArgs(const char *szFormat, const AgFmtArg *pArgs, size_t nArgs)
{
    return AGFormatMessage(szFormat, pArgs, nArgs, AG_FMT_POLICY_RAISE);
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
        // abort need not flush stdio buffers, so pending output is written out first.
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
        // The text is built in its own string first, because an argument may point at the stored
        // message that the copy below overwrites.
        std::string msg = AGFormatArgs(fmt, pArgs, nArgs);
        size_t n = msg.size() < AG_ERRMSG_MAXLEN ? msg.size() : AG_ERRMSG_MAXLEN;
        memcpy(gt_LastErrData.szMessage, msg.data(), n);
        gt_LastErrData.szMessage[n] = '\0';
    } else {
        // Without a format the old message is emptied, so it is not logged under the new code.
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
    // Code and message stay from the earlier raise; only the position is new, set by AGElog_start
    // just before.
    Uint32_t dwCode = gt_LastErrData.dwCode;
    char nameBuf[16];
    write_elog_file("Again! Code: %s, File: %s, Line: %d", ag_code_name(dwCode, nameBuf, sizeof(nameBuf)),
                    gt_LastErrData.szFile, (int)gt_LastErrData.dwLine);
    ag_unwind(dwCode);
}
