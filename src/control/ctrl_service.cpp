// Service control (see ctrl_service.h).
#include "src/control/ctrl_service.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/ag_home.h"
#include "agent/ag_string.h"
#include "agent/ag_thread.h"
#include "src/control/ctrl_lockfile.h"

// Runs the installation's scripts as child processes and turns their exit status into results, and
// reads a database's lock file to find its state. Start and stop put a script path into the shared
// m_sDBServiceName, run it, pause and then query the state once. A query with a database name
// reads the lock file and runs no script; one without a name runs the agent's status script. Both
// paths yield a status number that CtrlStatusToState maps to a state.
extern char **environ;

namespace {

constexpr const char *CTRL_DEFAULT_SCRIPT_DIR = "/etc/init.d";
constexpr int CTRL_SERVICE_NAME_MAXLEN = 99;

std::string m_strScriptDir = CTRL_DEFAULT_SCRIPT_DIR;
// The script of the last start, stop or query; empty when cleared.
char m_sDBServiceName[CTRL_SERVICE_NAME_MAXLEN + 2];

// Sets m_sDBServiceName to the database's script, or the agent's without a
// name.  FALSE (and an empty name) for a name with a slash or a path that
// would not fit.
Bool_t ctrl_set_service_name(const char *szDatabaseName)
{
    // Cleared first, so that after a refused name ctrl_run_service finds no script and returns -1.
    m_sDBServiceName[0] = '\0';
    int n;
    if (szDatabaseName != nullptr) {
        if (szDatabaseName[0] == '\0' || strchr(szDatabaseName, '/') != nullptr)
            return FALSE;
        n = snprintf(m_sDBServiceName, sizeof(m_sDBServiceName), "%s/fenlodb_%sd", m_strScriptDir.c_str(),
                     szDatabaseName);
    } else {
        n = snprintf(m_sDBServiceName, sizeof(m_sDBServiceName), "%s/fenloagentd", m_strScriptDir.c_str());
    }
    // snprintf returns the length the whole path needs, even when it was cut, so a path too long
    // shows here. With "/etc/init.d" the fixed parts take 21 characters, which leaves 78 for the
    // database name.
    if (n < 0 || n > CTRL_SERVICE_NAME_MAXLEN) {
        m_sDBServiceName[0] = '\0';
        return FALSE;
    }
    return TRUE;
}

Int32_t ctrl_run_service(const char *szAction)
{
    if (m_sDBServiceName[0] == '\0')
        return -1;
    const char *aszArgs[] = {szAction};
    return CtrlRunProgram(m_sDBServiceName, aszArgs, 1);
}

// The home, or the end of the process: the install and remove scripts live
// under it and nothing sensible can be done without it.
std::string ctrl_home_or_exit(void)
{
    const char *szHome = GetFenloHome();
    if (szHome == nullptr) {
        printf("get fenlo home failed!");
        fflush(stdout);
        exit(-1);
    }
    return szHome;
}

std::string ctrl_join_home(const std::string &strHome, const char *szRel)
{
    if (OSEndSlash(strHome.c_str()))
        return strHome + szRel;
    return strHome + "/" + szRel;
}

// Does the process exist?  EPERM means it does (another user's process).
// A number below 1 names no single process and is never probed.
bool ctrl_process_exists(long lPid)
{
    // The upper bound keeps the cast to pid_t from changing the number. Signal 0 delivers nothing
    // and only tests whether the process can be signalled.
    if (lPid < 1 || lPid > 0x7FFFFFFFL)
        return false;
    return kill((pid_t)lPid, 0) == 0 || errno == EPERM;
}

// Not the plain opposite of ctrl_process_exists: a kill that fails with an error other than EPERM
// or ESRCH makes both return false. A number out of range counts as gone.
bool ctrl_process_gone(long lPid)
{
    if (lPid < 1 || lPid > 0x7FFFFFFFL)
        return true;
    return kill((pid_t)lPid, 0) != 0 && errno == ESRCH;
}

} // namespace

void CtrlSetServiceScriptDir(const char *szDir)
{
    m_strScriptDir = szDir != nullptr ? szDir : CTRL_DEFAULT_SCRIPT_DIR;
}

// The pointer is good only until the script folder is set again.
const char *CtrlGetServiceScriptDir(void)
{
    return m_strScriptDir.c_str();
}
// Points into the shared buffer, so its text changes with later calls. A query by database name
// empties it, and so does a start that gets as far as its closing query.
const char *CtrlGetServiceName(void)
{
    return m_sDBServiceName;
}

Int32_t CtrlRunProgram(const char *szProgram, const char *const *aszArgs, Int32_t nArgs)
{
    if (szProgram == nullptr)
        return -1;
    std::vector<char *> vArgv;
    vArgv.push_back(const_cast<char *>(szProgram));
    for (Int32_t i = 0; i < nArgs; i++)
        vArgv.push_back(const_cast<char *>(aszArgs[i]));
    // posix_spawn finds the end of the argument vector by this null pointer.
    vArgv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, szProgram, nullptr, nullptr, vArgv.data(), environ) != 0)
        return -1;
    int nStatus = 0;
    // A signal can interrupt the wait while the child still runs; giving up then would lose its
    // exit status.
    while (waitpid(pid, &nStatus, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child ended by a signal has no exit status. The -1 cannot be mistaken for one, since those
    // run from 0 to 255.
    if (!WIFEXITED(nStatus))
        return -1;
    return WEXITSTATUS(nStatus);
}

Int32_t CtrlStatusToState(Int32_t nStatus)
{
    switch (nStatus) {
    case 10:
    case 170:
        return FENLO_STATE_RUNNING;
    case 20:
    case 30:
    case 40:
    case 60:
    case 70:
    case 150:
    case 160:
        return FENLO_STATE_STARTING;
    case 50:
    case 80:
    case 100:
    case 110:
    case 120:
    case 130:
    case 140:
        return FENLO_STATE_STOPPING;
    case 90:
        return FENLO_STATE_STOPPED;
    case 180:
        return FENLO_STATE_DEAD_180;
    default:
        return FENLO_STATE_UNDEFINED;
    }
}

Bool_t InstallService(void)
{
    std::string strHome = ctrl_home_or_exit();
    std::string strScript = ctrl_join_home(strHome, "bin/service.sh");
    // The script takes the home with a backslash before every slash.
    std::string strEscaped;
    // For example, "/opt/db" becomes "\/opt\/db".
    for (char ch : strHome) {
        if (ch == '/')
            strEscaped += '\\';
        strEscaped += ch;
    }
    const char *aszArgs[] = {"for Linux", strEscaped.c_str(), "agent", "fenloagentd"};
    return CtrlRunProgram(strScript.c_str(), aszArgs, 4) == 0;
}

Bool_t RemoveService(void)
{
    std::string strScript = ctrl_join_home(ctrl_home_or_exit(), "bin/killservice");
    const char *aszArgs[] = {"for Linux", "agent", "fenloagentd"};
    return CtrlRunProgram(strScript.c_str(), aszArgs, 3) == 0;
}

Bool_t startFenloService(const char *szDatabaseName)
{
    // ctrl_set_service_name would take null as the agent, so null is refused here: only a database
    // can be started this way.
    if (szDatabaseName == nullptr)
        return FALSE;
    if (!ctrl_set_service_name(szDatabaseName))
        return FALSE;
    if (ctrl_run_service("start") != 0)
        return FALSE;
    MyOSSleep(200);
    Int32_t nState = 0;
    if (!queryFenloService(&nState, szDatabaseName))
        return FALSE;
    // A server still starting counts as success, because the state is read only once after the
    // pause.
    return nState == FENLO_STATE_RUNNING || nState == FENLO_STATE_STARTING;
}

Bool_t stopFenloService(const char *szDatabaseName)
{
    // Null is allowed here and stops the agent; the query below then runs the agent's status
    // script.
    if (!ctrl_set_service_name(szDatabaseName))
        return FALSE;
    if (ctrl_run_service("stop") != 0)
        return FALSE;
    MyOSSleep(200);
    Int32_t nState = 0;
    if (!queryFenloService(&nState, szDatabaseName))
        return FALSE;
    return nState == FENLO_STATE_STOPPED || nState == FENLO_STATE_STOPPING;
}

// Uses whatever script name was set last, so ctrl_set_service_name must run first. A script that
// could not be run gives 90, just like one that reports failure.
Bool_t queryFenloDetailService(Int32_t *pnStatus, Bool_t)
{
    if (pnStatus == nullptr)
        return FALSE;
    *pnStatus = ctrl_run_service("status") == 0 ? 10 : 90;
    return TRUE;
}

Bool_t queryFenloStatus(Int32_t *pnState, const char *szDatabaseName)
{
    if (pnState == nullptr)
        return FALSE;
    Int32_t nStatus = 0;
    if (szDatabaseName != nullptr) {
        m_sDBServiceName[0] = '\0';
        const char *szHome = GetFenloHome();
        if (szHome == nullptr)
            return FALSE;
        std::string strPath = ctrl_join_home(szHome, "admin/") + szDatabaseName + ".db";
        if (strPath.size() > 257)
            return FALSE;
        FILE *fp = fopen(strPath.c_str(), "r");
        // A lock file that cannot be opened, for whatever reason, counts as stopped.
        if (fp == nullptr) {
            nStatus = 90;
        } else {
            char szLine[1024] = {0};
            if (fgets(szLine, sizeof(szLine), fp) == nullptr || szLine[0] == '\0') {
                nStatus = 0;
            } else {
                // From "4711:10" strtol reads 4711 and stops at the colon, and the text after the
                // last colon gives 10. Without a colon the status is 0, which maps to undetermined
                // unless the process is gone.
                long lPid = strtol(szLine, nullptr, 10);
                const char *pColon = strrchr(szLine, ':');
                nStatus = pColon != nullptr ? (Int32_t)strtol(pColon + 1, nullptr, 10) : 0;
                // "4711:180" becomes 80, stopping, while process 4711 exists, and otherwise stays
                // 180. Any other status gives way to 90 once the process is gone.
                if (nStatus == 180) {
                    if (ctrl_process_exists(lPid))
                        nStatus = 80;
                } else if (ctrl_process_gone(lPid)) {
                    nStatus = 90;
                }
            }
            fclose(fp);
        }
    } else {
        if (!ctrl_set_service_name(nullptr))
            return FALSE;
        queryFenloDetailService(&nStatus, FALSE);
    }
    *pnState = CtrlStatusToState(nStatus);
    return TRUE;
}

Bool_t queryFenloService(Int32_t *pnState, const char *szDatabaseName)
{
    // On failure *pnState may be unset or pnState null, so it is read only after success.
    if (!queryFenloStatus(pnState, szDatabaseName))
        return FALSE;
    if (*pnState == FENLO_STATE_DEAD_180)
        *pnState = FENLO_STATE_STOPPED;
    return TRUE;
}

Bool_t setFenloServiceStartType(void)
{
    return FALSE;
}

Bool_t askFenloServiceStartType(Int32_t *pnType)
{
    if (pnType != nullptr)
        *pnType = 4;
    return FALSE;
}

Bool_t queryFenloDatabaseAndPort(char *szName, Uint32_t dwNameSize, Int32_t *)
{
    const char *szHome = GetFenloHome();
    if (szHome == nullptr || szName == nullptr || dwNameSize < 2)
        return FALSE;
    FILE *fp = fopen(ctrl_join_home(szHome, "admin/system.conf").c_str(), "r");
    if (fp == nullptr)
        return FALSE;
    char szLine[256] = {0};
    char *pLine = fgets(szLine, sizeof(szLine), fp);
    fclose(fp);
    if (pLine == nullptr)
        return FALSE;
    char *pOpen = strchr(szLine, '[');
    if (pOpen == nullptr)
        return FALSE;
    char *pClose = strchr(pOpen + 1, ']');
    if (pClose == nullptr)
        return FALSE;
    size_t nLen = (size_t)(pClose - pOpen - 1);
    // The size check at the top keeps this unsigned subtraction from wrapping. "[testdb]" has a
    // name of 6 characters and needs a buffer of at least 8, one more than the name and its
    // terminator take.
    if (nLen > dwNameSize - 2)
        return FALSE;
    memcpy(szName, pOpen + 1, nLen);
    szName[nLen] = '\0';
    return TRUE;
}

Bool_t isDefaultDB(const char *szDatabaseName, Int32_t)
{
    char szDefault[256];
    if (szDatabaseName == nullptr)
        return FALSE;
    if (!queryFenloDatabaseAndPort(szDefault, sizeof(szDefault), nullptr))
        return FALSE;
    // The comparison is exact, including upper and lower case.
    return strcmp(szDefault, szDatabaseName) == 0;
}
