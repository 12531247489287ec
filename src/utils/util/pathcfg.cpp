// The path configuration file: loading, look-ups and rewriting.  The file
// format and the rules that keep it readable are in pathcfg.h.
#include "src/utils/util/pathcfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/own_file.h"
#include "os/threadvar.h"
#include "src/os/os_heap.h"
#include "src/utils/mb/pg_wchar.h"

PathInfoP_t PathList = nullptr;
// On the C heap: it outlives the platform layer's heaps, which a run may
// drop and make again between two loads.
char *MetaCfgFileName = nullptr;

namespace {

// Why the last load failed, for the caller's error text.
std::string g_strCfgLoadFailure;

// The next line of the text into *pLine without its line feed: 1 for a line,
// 0 at the end of the text (a last line without a line feed counts as the
// end), -1 for a line that does not fit nMax bytes with its line feed or
// that holds a zero byte.  A path is never taken in part.
int cfg_next_line(const std::string &strText, size_t *pPos, size_t nMax, std::string *pLine)
{
    if (*pPos >= strText.size())
        return 0;
    const size_t nEnd = strText.find('\n', *pPos);
    const size_t nLen = (nEnd == std::string::npos ? strText.size() : nEnd + 1) - *pPos;
    if (nLen > nMax || memchr(strText.data() + *pPos, '\0', nLen) != nullptr) {
        g_strCfgLoadFailure = "a line longer than " + std::to_string(nMax - 1) + " bytes or with a zero byte";
        return -1;
    }
    if (nEnd == std::string::npos)
        return 0;
    pLine->assign(strText, *pPos, nEnd - *pPos);
    *pPos = nEnd + 1;
    return 1;
}

PathInfoP_t cfg_new_record(const char *name, const char *enc, const char *ctl, const char *cfg)
{
    size_t ln = strlen(name) + 1, le = strlen(enc) + 1, lc = strlen(ctl) + 1, lf = strlen(cfg) + 1;
    PathInfoP_t p = (PathInfoP_t)OSAllocHeap(OS_g_hGlobalHeap, sizeof(PathInfo_t) + ln + le + lc + lf);
    char *s;

    if (p == nullptr)
        return nullptr;
    s = (char *)(p + 1);
    p->db_name = (char *)memcpy(s, name, ln);
    s += ln;
    p->db_encoding = (char *)memcpy(s, enc, le);
    s += le;
    p->ctl_fname = (char *)memcpy(s, ctl, lc);
    s += lc;
    p->cfg_fname = (char *)memcpy(s, cfg, lf);
    p->next = nullptr;
    return p;
}

PathInfoP_t cfg_find(const char *name, PathInfoP_t *pprev)
{
    PathInfoP_t prev = nullptr;

    for (PathInfoP_t p = PathList; p != nullptr; prev = p, p = p->next) {
        if (strcmp(p->db_name, name) == 0) {
            if (pprev)
                *pprev = prev;
            return p;
        }
    }
    return nullptr;
}

void cfg_append(PathInfoP_t rec)
{
    PathInfoP_t *link = &PathList;

    while (*link != nullptr)
        link = &(*link)->next;
    *link = rec;
}

void cfg_unlink(PathInfoP_t rec, PathInfoP_t prev)
{
    if (prev)
        prev->next = rec->next;
    else
        PathList = rec->next;
    rec->next = nullptr;
}

// Whether a record with these texts is written as exactly four lines that
// the loader reads back unchanged.
bool cfg_texts_writable(const char *name, const char *enc, const char *ctl, const char *cfg)
{
    if (strchr(name, '\n') || strchr(name, ']') || strchr(enc, '\n') || strchr(ctl, '\n') ||
        strchr(cfg, '\n'))
        return false;
    // "[" name "]" and each line's feed must fit one reading buffer.
    return strlen(name) + 3 <= CFG_LINE_SIZE - 1 && strlen(enc) + 1 <= CFG_ENC_LINE_SIZE - 1 &&
           strlen(ctl) + 1 <= CFG_LINE_SIZE - 1 && strlen(cfg) + 1 <= CFG_LINE_SIZE - 1;
}

bool cfg_write_all(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();

    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= (size_t)n;
    }
    return true;
}

// Folder of a path, for the temporary file and the folder sync.
std::string cfg_dir_of(const char *path)
{
    const char *slash = strrchr(path, '/');

    if (slash == nullptr)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, (size_t)(slash - path));
}

} // namespace

void free_path_list(PathInfoP_t pList)
{
    while (pList != nullptr) {
        PathInfoP_t next = pList->next;
        OSFreeHeap(pList);
        pList = next;
    }
}

// Writes the whole list to a temporary file beside the target, flushes it
// to disk and renames it over the target, so the file is either the old
// one or the complete new one.  The temporary file takes the target's
// permissions.  A target that already holds the very text is left as it is
// (a restore records a database whose record is often there already): it
// was flushed, renamed and its folder synced by the rewrite that made it.
Bool_t update_list_to_file(const char *szPath, PathInfoP_t pList)
{
    std::string text;
    std::string tmp;
    struct stat st;
    int fd;

    if (szPath == nullptr)
        return FALSE;
    for (PathInfoP_t p = pList; p != nullptr; p = p->next) {
        text += '[';
        text += p->db_name;
        text += "]\n";
        text += p->db_encoding;
        text += '\n';
        text += p->ctl_fname;
        text += '\n';
        text += p->cfg_fname;
        text += '\n';
    }

    std::string strOld;
    if (KvReadOwnFile(szPath, CFG_FILE_MAX, &strOld) == 0 && strOld == text)
        return TRUE;

    tmp = std::string(szPath) + ".XXXXXX";
    fd = mkstemp(tmp.data());
    if (fd < 0)
        return FALSE;
    if (fchmod(fd, stat(szPath, &st) == 0 ? (st.st_mode & 07777) : 0644) != 0 || !cfg_write_all(fd, text) ||
        fsync(fd) != 0) {
        close(fd);
        unlink(tmp.c_str());
        return FALSE;
    }
    if (close(fd) != 0 || rename(tmp.c_str(), szPath) != 0) {
        unlink(tmp.c_str());
        return FALSE;
    }
    int dfd = open(cfg_dir_of(szPath).c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return TRUE;
}

const char *CFGLoadFailure(void)
{
    return g_strCfgLoadFailure.c_str();
}

Bool_t CFGInitialize(const char *szPath)
{
    std::string strText, line1, line2, line3, line4;
    char *copy;

    g_strCfgLoadFailure.clear();
    if (szPath == nullptr)
        return FALSE;
    copy = strdup(szPath);
    if (copy == nullptr)
        return FALSE;
    free(MetaCfgFileName);
    MetaCfgFileName = copy;

    // Read whole, without blocking, only as a regular file of bounded size.
    // A missing file is an empty list; reading never creates it.
    int nReason = KvReadOwnFile(szPath, CFG_FILE_MAX, &strText);
    if (nReason != 0 && nReason != ENOENT) {
        g_strCfgLoadFailure = KvOwnFileReason(nReason);
        errno = KvOwnFileErrno(nReason);
        return FALSE;
    }

    free_path_list(PathList);
    PathList = nullptr;

    size_t pos = 0;
    for (;;) {
        size_t pOpen, pClose;
        PathInfoP_t rec;
        int r;

        r = cfg_next_line(strText, &pos, CFG_LINE_SIZE - 1, &line1);
        if (r == 0)
            return TRUE;
        if (r < 0)
            return FALSE;
        pOpen = line1.find('[');
        if (pOpen == std::string::npos)
            continue;
        pClose = line1.find(']', pOpen + 1);
        if (pClose == std::string::npos) {
            g_strCfgLoadFailure = "a record name without \"]\"";
            return FALSE;
        }

        if (cfg_next_line(strText, &pos, CFG_ENC_LINE_SIZE - 1, &line2) <= 0) {
            if (g_strCfgLoadFailure.empty())
                g_strCfgLoadFailure = "a record cut short";
            free_path_list(PathList);
            PathList = nullptr;
            return FALSE;
        }
        if (cfg_next_line(strText, &pos, CFG_LINE_SIZE - 1, &line3) <= 0 ||
            cfg_next_line(strText, &pos, CFG_LINE_SIZE - 1, &line4) <= 0) {
            if (g_strCfgLoadFailure.empty())
                g_strCfgLoadFailure = "a record cut short";
            return FALSE;
        }

        rec = cfg_new_record(line1.substr(pOpen + 1, pClose - pOpen - 1).c_str(), line2.c_str(),
                             line3.c_str(), line4.c_str());
        if (rec == nullptr) {
            g_strCfgLoadFailure = strerror(ENOMEM);
            free_path_list(PathList);
            PathList = nullptr;
            return FALSE;
        }
        cfg_append(rec);
    }
}

void CFGFinalize(void)
{
    free_path_list(PathList);
    PathList = nullptr;
}

Bool_t CFGGetPath(const char *szName, char **pszCtlPath, char **pszCfgPath)
{
    PathInfoP_t p;

    if (szName == nullptr || pszCtlPath == nullptr || pszCfgPath == nullptr)
        return FALSE;
    p = cfg_find(szName, nullptr);
    if (p == nullptr) {
        *pszCtlPath = nullptr;
        *pszCfgPath = nullptr;
        return FALSE;
    }
    *pszCtlPath = p->ctl_fname;
    *pszCfgPath = p->cfg_fname;
    return TRUE;
}

Bool_t CFGGetEnc(const char *szName, char **pszEncLine)
{
    PathInfoP_t p;

    if (szName == nullptr || pszEncLine == nullptr)
        return FALSE;
    p = cfg_find(szName, nullptr);
    *pszEncLine = p ? p->db_encoding : nullptr;
    return p ? TRUE : FALSE;
}

Bool_t CFGGetDBEnc(const char *szName, int *pnEncoding)
{
    PathInfoP_t p;

    if (szName == nullptr || pnEncoding == nullptr)
        return FALSE;
    p = cfg_find(szName, nullptr);
    if (p == nullptr) {
        *pnEncoding = -1;
        return FALSE;
    }
    if (strlen(p->db_encoding) < CFG_ENC_PREFIX_LEN)
        *pnEncoding = -1;
    else
        *pnEncoding = pg_char_to_encoding(p->db_encoding + CFG_ENC_PREFIX_LEN);
    return TRUE;
}

Bool_t CFGGetDbNames(char ***paszNames, Count_t *pdwCount)
{
    Count_t n = 0;
    char **names;

    if (paszNames == nullptr || pdwCount == nullptr)
        return FALSE;
    for (PathInfoP_t p = PathList; p != nullptr; p = p->next)
        n++;
    *pdwCount = n;
    if (n == 0) {
        *paszNames = nullptr;
        return TRUE;
    }
    names = (char **)OSAllocHeap(gt_Vars->hPrivateHeap, n * sizeof(char *));
    if (names == nullptr) {
        *paszNames = nullptr;
        return FALSE;
    }
    n = 0;
    for (PathInfoP_t p = PathList; p != nullptr; p = p->next)
        names[n++] = p->db_name;
    *paszNames = names;
    return TRUE;
}

// A record of the same name is replaced: the new one goes to the end of the
// list, and the file is rewritten once.
Bool_t CFGInsertPath(const char *szName, const char *szEncLine, const char *szCtlPath, const char *szCfgPath)
{
    PathInfoP_t rec, old, prev = nullptr;

    if (szName == nullptr || szEncLine == nullptr || szCtlPath == nullptr || szCfgPath == nullptr ||
        MetaCfgFileName == nullptr)
        return FALSE;
    if (!cfg_texts_writable(szName, szEncLine, szCtlPath, szCfgPath))
        return FALSE;
    rec = cfg_new_record(szName, szEncLine, szCtlPath, szCfgPath);
    if (rec == nullptr)
        return FALSE;
    old = cfg_find(szName, &prev);
    if (old != nullptr) {
        cfg_unlink(old, prev);
        OSFreeHeap(old);
    }
    cfg_append(rec);
    return update_list_to_file(MetaCfgFileName, PathList);
}

Bool_t CFGInsertDBPath(const char *szName, int nEncoding, const char *szCtlPath, const char *szCfgPath)
{
    std::string enc;

    if (szName == nullptr || szCtlPath == nullptr || szCfgPath == nullptr || MetaCfgFileName == nullptr)
        return FALSE;
    if (cfg_find(szName, nullptr) != nullptr)
        return FALSE;
    enc = std::string(CFG_ENC_PREFIX) + pg_encoding_to_char(nEncoding);
    return CFGInsertPath(szName, enc.c_str(), szCtlPath, szCfgPath);
}

Bool_t CFGDropPath(const char *szName)
{
    PathInfoP_t rec, prev = nullptr;

    if (szName == nullptr || MetaCfgFileName == nullptr || PathList == nullptr)
        return FALSE;
    rec = cfg_find(szName, &prev);
    if (rec == nullptr)
        return FALSE;
    cfg_unlink(rec, prev);
    OSFreeHeap(rec);
    return update_list_to_file(MetaCfgFileName, PathList);
}

Bool_t CFGSetDefaultDBName(const char *szName)
{
    PathInfoP_t rec, prev = nullptr;

    if (szName == nullptr || PathList == nullptr)
        return FALSE;
    rec = cfg_find(szName, &prev);
    if (rec == nullptr)
        return FALSE;
    if (rec == PathList)
        return TRUE;
    cfg_unlink(rec, prev);
    rec->next = PathList;
    PathList = rec;
    return update_list_to_file(MetaCfgFileName, PathList);
}
