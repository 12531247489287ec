// The entry point of kuvat; see kv_main.h.
//
// Start-up and run, in this order:
//   1. clear the operation record; result 0, no result pipe; the upward
//      hooks of the lower layers (kv_hooks.h);
//   2. signals: SIGINT sets the cancel flag, SIGPIPE is ignored;
//   3. the outermost try frame (an empty handler stops every error) around:
//      4. configuration and command line (par_oppara_from_arg);
//      5. the agent error log;
//      6. the engine's message registry;
//      7. the command line into the log (without the password);
//      8. the result pipe (a missing one is logged, and the run goes on);
//      9. the operation (KVDispatch);
//  10. the previous frame back;
//  11. the result message: the last agent code (0 below ERROR) and text;
//  12. return the code.
#include "src/kuvat/kv_main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "agent/ag_elog.h"
#include "agent/ag_error.h"
#include "agent/ag_fifo.h"
#include "agent/ag_home.h"
#include "src/control/ctrl_cancel.h"
#include "src/kuvat/kv_dispatch.h"
#include "src/kuvat/kv_hooks.h"
#include "src/kuvat/kv_logtarget.h"
#include "src/kuvat/kv_result.h"
#include "src/os/os_elog.h"
#include "src/fenlo/fzr_home.h"
#include "src/parse/par_para.h"

namespace {

// Steps 4 to 9 of the run, inside the outermost frame.
void kv_run_steps(int argc, char **argv, OpPara_t *pPara, Int64_t *phPipe)
{
    par_oppara_from_arg(argc, argv, pPara);
    agelog_init(pPara->szLogPath, pPara->szDatabaseName);
    const char *szHome = fzr_get_fzr_home();
    // A message file that cannot be loaded fails the run: engine failures
    // would otherwise be reported without their texts.
    if (!ELOGInit(szHome)) {
        const char *szPath = nullptr, *szReason = nullptr;
        int nErrno = 0;
        if (ELOGLoadFailure(&szPath, &szReason, &nErrno))
            AG_RAISE(ERR_OS_FILE_FAILURE, (std::string("加载errormessage文件失败: ") + szReason).c_str(),
                     szPath, nErrno);
    }

    if (g_hElogFile != nullptr) {
        std::string strLine = kv_logged_command_line(argc, argv);
        fputs(strLine.c_str(), g_hElogFile);
        fflush(g_hElogFile);
    }

    // A path that does not fit is refused rather than cut: a cut path could
    // name another database's pipe.
    std::string strPipe;
    if (!kv_result_pipe_path(szHome, pPara->szDatabaseName, &strPipe))
        AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, strPipe.c_str());
    *phPipe = kv_open_result_pipe(strPipe.c_str());
    if (*phPipe < 0)
        AGWriteElogFile("打开管道失败，kuvat可能不是由agent调用的！");

    KVDispatch(pPara, *phPipe >= 0 ? TRUE : FALSE);
}

} // namespace

void fast_shutdown(int nSignal)
{
    (void)nSignal;
    g_nBRIsCancle.store(1);
}

void kv_install_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fast_shutdown;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);

    struct sigaction ign;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

Bool_t kv_default_log_path(const char *szHome, const char *szDatabaseName, std::string *pOut)
{
    if (szHome == nullptr || pOut == nullptr)
        return FALSE;
    std::string strHome = szHome;
    const char *szSep = (!strHome.empty() && strHome.back() == '/') ? "" : "/";
    if (szDatabaseName != nullptr)
        *pOut = strHome + szSep + "log/" + szDatabaseName + "/agent_log.txt";
    else
        *pOut = strHome + szSep + "log/agent_log.txt";
    return pOut->size() <= PAR_MAX_LOG_PATH ? TRUE : FALSE;
}

Bool_t kv_result_pipe_path(const char *szHome, const char *szDatabaseName, std::string *pOut)
{
    if (szHome == nullptr || szDatabaseName == nullptr || pOut == nullptr)
        return FALSE;
    *pOut = std::string(szHome) + "/agent/" + szDatabaseName;
    return pOut->size() <= KV_RESULT_PATH_MAXLEN ? TRUE : FALSE;
}

std::string kv_logged_command_line(int argc, char **argv)
{
    std::string strLine;
    for (int i = 0; argv != nullptr && i < argc; ++i) {
        if (argv[i] == nullptr)
            break;
        if (par_is_password_arg(argv[i])) {
            if (strcmp(argv[i], "-p") == 0)
                ++i; // the value is the next argument
            continue;
        }
        strLine += kv_log_escape(argv[i]);
        strLine += ' ';
    }
    strLine += '\n';
    return strLine;
}

void agelog_init(const char *szLogPath, const char *szDatabaseName)
{
    std::string strPath;
    if (szLogPath != nullptr) {
        strPath = szLogPath;
        if (strPath.size() > PAR_MAX_LOG_PATH)
            AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, szLogPath);
        // The log named with -e is appended to: it must be a file of kuvat's
        // own choosing, never one of the installation's or a database's.
        std::string strReason;
        if (!kv_log_target_allowed(fzr_get_fzr_home(), szLogPath, &strReason))
            AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, (strPath + ": " + strReason).c_str());
    } else if (!kv_default_log_path(fzr_get_fzr_home(), szDatabaseName, &strPath)) {
        AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, strPath.c_str());
    }
    if (!AGElogInit(strPath.c_str())) {
        const int nErrno = errno;
        fputs("Agent elog init failed!\n", stdout);
        fflush(stdout);
        // A log the operator named and kuvat cannot write fails the run.
        if (szLogPath != nullptr)
            AG_RAISE(ERR_OS_FILE_FAILURE, "打开agent日志文件失败", strPath.c_str(), nErrno);
    }
}

int kuvat_main(int argc, char **argv)
{
    // The record lives until the process ends (the usage text and the
    // banner end the process from inside the parser).
    static OpPara_t s_oppara;
    memset(&s_oppara, 0, sizeof s_oppara);
    Int64_t hPipe = -1;

    KVInstallHooks();
    kv_install_signals();

    AGJmpBuf *pSaved = GetCurrentJmpBuf();
    AGTryFrame(
        [&] {
            try {
                kv_run_steps(argc, argv, &s_oppara, &hPipe);
            } catch (const std::bad_alloc &) {
                // Reported to the agent like any other failure.
                AG_RAISE(ERR_OS_MEMORY_FAILURE);
            }
        },
        [] {}, nullptr);
    SetCurrentJmpBuf(pSaved);

    Uint32_t dwResult = kv_result_code(AGGetLastErrorCode());
    if (hPipe >= 0) {
        kv_send_result(hPipe, dwResult, AGGetLastErrorInfo());
        MyOSCloseFifo(hPipe);
    }
    fflush(stdout);
    return (int)dwResult;
}
