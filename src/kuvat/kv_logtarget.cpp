// Where the agent error log may be written; see kv_logtarget.h.
#include "src/kuvat/kv_logtarget.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/ag_error.h"
#include "agent/ag_protocol.h"
#include "src/fenlo/fl_dbfiles.h"
#include "src/os/os_init.h"
#include "src/utils/util/pathcfg.h"

namespace {

// Decides whether a path may serve as the log's file, and makes command-line arguments printable
// for it. kv_log_target_allowed tests the path's own kind first, then its folder, and only for an
// existing file starts the engine layer to compare it with the files the configured databases
// list. Files are compared by the identity held here, which kv_file_id fills.
struct FileId {
    dev_t dev;
    ino_t ino;
};

// stat follows links, so a listed path that is a link yields the file behind it. pId is filled
// only on success; test the result first.
bool kv_file_id(const std::string &strPath, FileId *pId)
{
    struct stat st;
    if (stat(strPath.c_str(), &st) != 0)
        return false;
    pId->dev = st.st_dev;
    pId->ino = st.st_ino;
    return true;
}

bool kv_same(const FileId &a, const std::string &strPath)
{
    FileId b;
    return kv_file_id(strPath, &b) && a.dev == b.dev && a.ino == b.ino;
}

// Adds a slash only where needed: "/opt/h" and "/opt/h/" with "admin" both give "/opt/h/admin".
std::string kv_join(const char *szHome, const char *szRel)
{
    const size_t n = strlen(szHome);
    return std::string(szHome) + ((n > 0 && szHome[n - 1] == '/') ? "" : "/") + szRel;
}

// Examples: "log.txt" gives ".", "/log.txt" gives "/", "/a/log.txt" gives "/a".
std::string kv_parent(const std::string &strPath)
{
    const size_t n = strPath.find_last_of('/');
    if (n == std::string::npos)
        return ".";
    return n == 0 ? "/" : strPath.substr(0, n);
}

// TRUE when the file is the control file, a data file or a log file of a
// database that the path configuration names.  A control file that cannot
// be read lists nothing beyond itself.
bool kv_is_database_file(const char *szHome, const FileId &id, std::string *pstrWhat)
{
    bool bFound = false;
    if (!OSInitialize())
        return false;
    std::vector<std::string> vCtrl;
    const std::string strConf = kv_join(szHome, "admin/system.conf");
    if (CFGInitialize(strConf.c_str()))
        for (PathInfoP_t p = PathList; p != nullptr; p = p->next)
            if (p->ctl_fname != nullptr && p->ctl_fname[0] != '\0')
                vCtrl.push_back(p->ctl_fname);
    // The paths were copied into vCtrl first, so the loop below no longer needs PathList.
    CFGFinalize();
    for (const std::string &strCtrl : vCtrl) {
        if (kv_same(id, strCtrl)) {
            *pstrWhat = "a database's control file";
            bFound = true;
            break;
        }
        // The empty handler confines an error to this control file; the loop goes on to the next
        // one.
        AGTryFrame(
            [&] {
                FileListEntryP_t pData = get_dflist(strCtrl.c_str(), FALSE, AG_BKMODE_SITE_IMAGE);
                for (FileListEntryP_t p = pData; p != nullptr && !bFound; p = p->next)
                    bFound = kv_same(id, p->dfDesc.szPath);
                free_file_list(pData);
                FileListEntryP_t pLogs = get_ollist(strCtrl.c_str(), TRUE);
                for (FileListEntryP_t p = pLogs; p != nullptr && !bFound; p = p->next)
                    bFound = kv_same(id, p->lgDesc.szPath);
                free_file_list(pLogs);
            },
            [] {}, nullptr);
        if (bFound) {
            *pstrWhat = "a database's data or log file";
            // Leaves the loop instead of returning, so that OSDestroy still balances OSInitialize.
            break;
        }
    }
    OSDestroy();
    return bFound;
}

} // namespace

Bool_t kv_log_target_allowed(const char *szHome, const char *szLogPath, std::string *pstrReason)
{
    if (szHome == nullptr || szLogPath == nullptr)
        return FALSE;
    const std::string strPath = szLogPath;
    struct stat st;
    // lstat looks at the entry itself; stat would report a link's target and hide the link.
    const bool bExists = lstat(szLogPath, &st) == 0;
    if (bExists && !S_ISREG(st.st_mode)) {
        *pstrReason = S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file";
        return FALSE;
    }
    FileId dir;
    if (kv_file_id(kv_parent(strPath), &dir)) {
        for (const char *szOwn : {"admin", "agent"})
            if (kv_same(dir, kv_join(szHome, szOwn))) {
                *pstrReason = std::string("a file of the product home's ") + szOwn + "/ folder";
                return FALSE;
            }
    }
    // A file yet to be created cannot be one a database already has, so the engine lookup is
    // skipped.
    if (!bExists)
        return TRUE;
    const FileId id{st.st_dev, st.st_ino};
    if (kv_is_database_file(szHome, id, pstrReason))
        return FALSE;
    return TRUE;
}

// "a", a line feed and "b" become "a\x0ab". Bytes from 0x80 up pass unchanged, so multibyte text
// stays readable; null gives an empty string.
std::string kv_log_escape(const char *szArg)
{
    std::string strOut;
    for (const char *p = szArg; p != nullptr && *p != '\0'; ++p) {
        // Without the unsigned cast, a signed char from 0x80 up would be negative and pass the
        // test for control characters.
        const unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7F) {
            char sz[8];
            snprintf(sz, sizeof sz, "\\x%02x", c);
            strOut += sz;
        } else {
            strOut += (char)c;
        }
    }
    return strOut;
}
