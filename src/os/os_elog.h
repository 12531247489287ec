// Engine error registry: 32-bit engine error codes and their texts.
//
// The storage engine and the platform layer never hold message texts: they
// record a code with its arguments as the calling thread's last error
//
//     ELOGSetLastError_(OS_ERR_THREAD_CREATE, errno);
//     return FALSE;
//
// and the text is formed from the code's format in "admin/errormessage.txt",
// loaded once at start-up (ELOGInit) into a process-wide registry. Whenever
// a code is set with arguments its text is formed at once and kept as the
// thread's last error text. The text stays here: the command, when it raises
// an error of its own because an engine call failed, takes the text with
// ELOGGetLastErrorMsg and puts it into its message, so the code and the text
// it reports always belong to one error.
//
// Code layout (shown in hexadecimal):
//   bit 31       always 0
//   bits 27-30   level   (ELOG_L_DEBUG 0 .. ELOG_L_PANIC 8)
//   bits 20-26   module  (TRELM 63, SM 19, SEG 59, MMGR 54, ...)
//   bits 0-19    number within the module
// Code 0 means no error. ELOG_CODE(level, module, number) builds one.
//
// Formats come from a file and are used with the caller's arguments, so the
// text is formed by the agent library's type-safe formatter
// (agent/ag_format.h, policy AG_FMT_POLICY_ENGINE): ELOGSetLastError_ is a
// template that records the kind of every argument (integer of its width
// and signedness, floating point, text, pointer), and the formatter never
// reads an argument the call did not pass nor reads one as a kind it is
// not. Each conversion takes the next argument converted to what the
// conversion prints when it can be (an integer for %f or %p, a pointer for
// %x); otherwise the argument prints in its own kind (a text given for %d as
// text, a number given for %s as a number, a double given for %d as a
// double). A conversion without an argument is left in the text as written;
// "%n" is never performed. Widths and precisions are capped at
// ELOG_MAX_FIELD_WIDTH.
//
// The registry lives on the C heap (ELOGInit runs before OSInitialize) and
// so does each thread's last error text; both outlive OSDestroy.
#pragma once

#include <cstdarg>

#include "os/types.h"
#include "agent/ag_format.h"

// Levels.
#define ELOG_L_DEBUG 0
#define ELOG_L_LOG 1
#define ELOG_L_COMMERROR 2
#define ELOG_L_INFO 3
#define ELOG_L_NOTICE 4
#define ELOG_L_WARNING 5
#define ELOG_L_ERROR 6
#define ELOG_L_FATAL 7
#define ELOG_L_PANIC 8
#define ELOG_L_INVALID 15

// Modules used by this program's engine code.
#define ELOG_M_ELOG 0
#define ELOG_M_LOG 11
#define ELOG_M_TM 12
#define ELOG_M_LM 13
#define ELOG_M_CRF 17
#define ELOG_M_BUF 18
#define ELOG_M_SM 19
#define ELOG_M_QRY 32
#define ELOG_M_EXE 33
#define ELOG_M_CAT 34
#define ELOG_M_MMGR 54
#define ELOG_M_MB 55
#define ELOG_M_SEG 59
#define ELOG_M_TRELM 63
#define ELOG_M_INVALID 127

#define ELOG_CODE(level, module, number)                                                                     \
    ((Uint32_t)((((Uint32_t)(level)) << 27) | (((Uint32_t)(module)) << 20) | ((Uint32_t)(number))))
#define ELOG_CODE_LEVEL(code) ((((Uint32_t)(code)) >> 27) & 0xF)
#define ELOG_CODE_MODULE(code) ((((Uint32_t)(code)) >> 20) & 0x7F)
#define ELOG_CODE_NUMBER(code) (((Uint32_t)(code)) & 0xFFFFF)

#define ELOG_MAX_MESSAGES 2048
#define ELOG_PATH_SIZE 1024
#define ELOG_LINE_SIZE 1024
#define ELOG_FILE_MAX (8 * 1024 * 1024)
#define ELOG_MAX_FIELD_WIDTH AG_FMT_MAX_FIELD

// Fixed texts.
extern const char m_szNoErrDescr[];     // "No Corresponding Error Description"
extern const char m_szNoErrInBackend[]; // "No error message in backend"

// One argument of a recorded error, with its kind (agent/ag_format.h).
typedef AgFmtArg_t ElogArg_t;

template <typename T>
inline ElogArg_t elog_make_arg(const T &value)
{
    return ag_fmt_arg(value);
}

// Records code and arguments (see ELOGSetLastError_).
void ELOGSetLastErrorArgs(Uint32_t dwCode, const ElogArg_t *aArgs, Count_t dwArgs);

// Sets the thread's last error code, forms its text from the registered
// format and the arguments and replaces the stored text with it.
template <typename... A>
inline void ELOGSetLastError_(Uint32_t dwCode, const A &...args)
{
    if constexpr (sizeof...(A) == 0) {
        ELOGSetLastErrorArgs(dwCode, nullptr, 0);
    } else {
        const ElogArg_t aArgs[] = {elog_make_arg(args)...};
        ELOGSetLastErrorArgs(dwCode, aArgs, sizeof...(A));
    }
}

// Forms a text from a format and recorded arguments with the rules above;
// the result is on the C heap (free), NULL when memory is short.
char *elog_format_text(const char *szFormat, const ElogArg_t *aArgs, Count_t dwArgs);

// Loading the message file.
// ELOGInit: "%s/admin/errormessage.txt" (or "%s/errormessage.txt" when the
// directory is exactly "."), then the host's log must be open (ELOGSetHostLogCheck).
// A failed load leaves its reason as the thread's last error text (the code
// is not touched).
// The file is read whole, without blocking, as a regular file of at most
// ELOG_FILE_MAX bytes; a line longer than ELOG_LINE_SIZE - 1 bytes (line feed
// included) fails the load, since a line read in pieces would drop the
// definitions after it.
Bool_t ELOGInit(const char *szDirectory);
// The host program's answer whether its log file is open, registered at
// start-up; while none is registered ELOGInit fails as with a closed log.
typedef Bool_t (*ELOGHostLogOpenFN_t)(void);
void ELOGSetHostLogCheck(ELOGHostLogOpenFN_t fnLogOpen);
Bool_t ELOGRegisterError(const char *szPath);
// After a failed load: TRUE with the file's path, the reason (English text)
// and the system error number (0 when none); FALSE when the last load did
// not fail in the file itself.
Bool_t ELOGLoadFailure(const char **pszPath, const char **pszReason, int *pnErrno);
Bool_t ELOGClose(void);

// Registry queries: the format of a code (NULL when not registered) and the
// number of entries.
const char *ELOGGetRegisteredFormat(Uint32_t dwCode);
Count_t ELOGGetRegisteredCount(void);
// Empties the registry and frees its texts. The command never calls it (the
// registry lives until the process ends); tests load several files.
void elog_registry_reset(void);

// The thread's last error.
void ELOGSetLastErrorNoMsg(Uint32_t dwCode);
// Sets the code with a text formed already (another thread's error, handed
// over with its arguments in place).
void ELOGSetLastErrorText(Uint32_t dwCode, const char *szText);
void ELOGClearLastError(void);
Uint32_t ELOGGetLastError(void);
const char *ELOGGetLastErrorMsg(void);
void ELOGSTSetFileLine(const char *szFile, Int_t nLine);
void ELOGTrace(void);

// The two-call error report of the relational-database lineage code:
// elog_start records nothing; elog_finish records only the code and leaves
// a stored text in place.
void elog_start(const char *szFile, Int_t nLine, const char *szFunction);
void elog_finish(Uint32_t dwCode, const char *szFormat, ...);
