// Agent-side errors: coded raises, the thread's last-error record and try
// frames.
//
// A failure is reported by raising a 32-bit agent code (agent/ag_errcodes.h)
// with the arguments its message format asks for:
//
//     AG_RAISE(ERR_OS_FILE_FAILURE, "打开文件失败", szPath, errno);
//
// Raising stores the code, the formatted message (at most 1022 characters)
// and the source position (at most 1023 characters) in the thread's
// last-error record and writes one time-stamped line to the agent error log
// (agent/ag_elog.h):
//   - below ERROR level: "Code: %s, Info: %s", and the raise returns;
//   - at ERROR level: "Code: %s, Info: %s, File: %s, Line: %d", and the raise
//     unwinds to the thread's innermost try frame.
// Unwinding is a C++ exception of type AgUnwind carrying the code, so every
// destructor on the way runs.  Never catch AgUnwind (nor use catch (...)
// around code that may raise) except through AGTryFrame.
//
// A try frame runs three parts, each a callable or nullptr when absent:
//
//     AGTryFrame(
//         [&] { ... body ... },
//         [&] { ... handler: runs when the body raised an ERROR ... },
//         [&] { ... cleanup: always runs, releases what the function holds ... });
//
//   - body runs with this frame current;
//   - when the body unwinds with a code, the handler (if any) runs with this
//     frame current; a handler that returns normally settles the error, one
//     that raises, or re-raises with AG_RERAISE(), keeps it pending (it is not
//     run a second time);
//   - the cleanup (if any) always runs with this frame current; an error
//     raised in it replaces the pending one and skips the rest of the cleanup;
//   - then the previous frame is made current again and a pending error is
//     passed on (thrown) to it; otherwise AGTryFrame returns the code that its
//     handler settled, 0 when the body ran without error.
// An ERROR raised while the thread has no frame at all is logged and the
// process aborts.
//
// The record keeps the code, message and position after a raise; settling an
// error does not clear it (AGClearLastErrorData does).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>

#include "os/types.h"
#include "agent/ag_enum.h"
#include "agent/ag_errcodes.h"
#include "agent/ag_format.h"

// Sizes of the text buffers of the last-error record and what they keep.
#define AG_ERRMSG_SIZE 1024
#define AG_ERRMSG_MAXLEN 1022
#define AG_ERRFILE_SIZE 1024
#define AG_ERRFILE_MAXLEN 1023

// The thread's last agent error; all zero when a thread starts.
typedef struct tagLastErrData {
    Uint32_t dwCode;                // last code raised or set
    char szMessage[AG_ERRMSG_SIZE]; // formatted message, at most 1022 characters
    char szFile[AG_ERRFILE_SIZE];   // source file of the last raise, at most 1023 characters
    Int32_t dwLine;                 // source line of the last raise
} LastErrData, LastErrData_t, *LastErrDataP_t;

extern thread_local LastErrData gt_LastErrData;

// One try frame, on the stack of the function that runs AGTryFrame.  The
// frames of a thread form a chain through pPrev.
typedef struct tagAGJmpBuf {
    struct tagAGJmpBuf *pPrev; // the frame that was current on entry
    Uint32_t dwBodyCode;       // code pending from the body or the handler, 0 for none
    Uint32_t dwCleanupCode;    // code raised by the cleanup, 0 for none
    Bool8_t bBodyFailed;       // the body (or the handler) unwound
    Bool8_t bCleanupFailed;    // the cleanup unwound
} AGJmpBuf, AGJmpBuf_t, *AGJmpBufP_t;

// The thrown type of an unwinding raise.  Only AGTryFrame catches it.
struct AgUnwind {
    Uint32_t dwCode;
};

// ---- last-error record ----------------------------------------------------

void AGSetLastErrorCode(Uint32_t dwCode);
Uint32_t AGGetLastErrorCode();
// Stores at most 1022 characters of szText as the message; null zeroes the
// whole message.  The code is not touched.
void AGSetLastErrorInfo(const char *szText);
const char *AGGetLastErrorInfo();
const char *GeLastExceptionFile();
Int32_t AGGetLastErrorLine();
void AGClearLastErrorData();

// ---- try frames -----------------------------------------------------------

// The thread's innermost frame, or null.
AGJmpBuf *GetCurrentJmpBuf();
// Makes pFrame the thread's innermost frame.  No check is made.
void SetCurrentJmpBuf(AGJmpBuf *pFrame);

// Runs body, handler and cleanup under one frame (see the top of this file).
// Returns the code its handler settled, or 0 when the body raised nothing;
// throws a pending error on to the previous frame.  Exceptions of other
// types run the cleanup and propagate unchanged unless the cleanup raises.
Uint32_t AGTryFrame(const std::function<void()> &fnBody, const std::function<void()> &fnHandler,
                    const std::function<void()> &fnCleanup);

// ---- raising --------------------------------------------------------------

// Arguments of a raise are recorded with their kinds (agent/ag_format.h) and
// matched to the format's conversions at run time: a missing argument prints
// "(null)" and an argument that its conversion does not take is printed in
// its own kind, so a raise can never crash on its table format.
//
// A raise takes what ag_fmt_arg takes, and a std::string as its text (valid
// for the whole raise, which is over before the raising expression ends).
template <typename T>
inline AgFmtArg_t ag_make_fmt_arg(const T &v)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return ag_fmt_arg(v.c_str());
    } else {
        return ag_fmt_arg(v);
    }
}

// Formats szFormat with the arguments as a raise does (AG_FMT_POLICY_RAISE).
std::string AGFormatArgs(const char *szFormat, const AgFmtArg *pArgs, size_t nArgs);

// Records the raising site; called immediately before AGElog_finish.
void AGElog_start(const char *szFile, Int32_t dwLine);

// Stores, formats and logs a code; returns only below ERROR level.
void ag_elog_finish_args(Uint32_t dwCode, const AgFmtArg *pArgs, size_t nArgs);

template <typename... A>
inline void AGElog_finish(Uint32_t dwCode, const A &...args)
{
    if constexpr (sizeof...(A) == 0) {
        ag_elog_finish_args(dwCode, nullptr, 0);
    } else {
        const AgFmtArg aArgs[] = {ag_make_fmt_arg(args)...};
        ag_elog_finish_args(dwCode, aArgs, sizeof...(A));
    }
}

// Logs "Again! Code: %s, File: %s, Line: %d" for the thread's pending code
// and unwinds with it, whatever its level.
[[noreturn]] void AGElogAgain_finish();

#define AG_RAISE(code, ...)                                                                                  \
    (AGElog_start(__FILE__, __LINE__), AGElog_finish((code)__VA_OPT__(, ) __VA_ARGS__))
#define AG_RERAISE() (AGElog_start(__FILE__, __LINE__), AGElogAgain_finish())

// TRUE when the code's level unwinds.
inline bool AGErrcodeIsError(Uint32_t dwCode)
{
    return AG_ERRCODE_LEVEL(dwCode) >= AG_ERRLEVEL_ERROR;
}
