// Name/value attribute lists.
#include "agent/ag_attrlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/ag_file.h"
#include "os/own_file.h"

// Keeps name/value settings in a doubly linked list whose nodes own their malloc-allocated
// strings, and moves such lists between memory, text and files. Reading goes from file to string
// to an in-place parser, which copies each accepted line into a new head node, so the text buffer
// may be dropped afterwards. Writing to a file or buffer walks from head to tail through one
// shared line formatter; for files the finished text then replaces the target by rename. Nothing
// here locks, and a value returned by a lookup lasts only until its node is changed or freed.
static void cfg_free_node(AttrNode *p)
{
    free(p->szName);
    free(p->szValue);
    free(p);
}

void cfgFreeList(AttrNode *pList)
{
    while (pList != nullptr) {
        // The successor is read before the node is freed, since the node's memory cannot be
        // touched afterwards.
        AttrNode *next = pList->pNext;
        cfg_free_node(pList);
        pList = next;
    }
}

AttrNode *find_attrnode_byname(const AttrNode *pList, const char *szName)
{
    if (szName == nullptr) {
        return nullptr;
    }
    for (const AttrNode *p = pList; p != nullptr; p = p->pNext) {
        // Names compare without case and the walk starts at the head, so with duplicates the node
        // inserted last hides the older ones.
        if (p->szName != nullptr && strcasecmp(p->szName, szName) == 0) {
            return const_cast<AttrNode *>(p);
        }
    }
    return nullptr;
}

const char *cfgGetAttrVal(const AttrNode *pList, const char *szName)
{
    AttrNode *p = find_attrnode_byname(pList, szName);
    return p != nullptr ? p->szValue : nullptr;
}

Bool_t cfgSetAttrVal(AttrNode *pList, const char *szName, const char *szValue)
{
    if (pList == nullptr || szName == nullptr || szValue == nullptr) {
        return FALSE;
    }
    AttrNode *p = find_attrnode_byname(pList, szName);
    if (p == nullptr) {
        return FALSE;
    }
    // An equal value needs no allocation, and value pointers handed out earlier stay valid in this
    // case.
    if (p->szValue != nullptr && strcmp(p->szValue, szValue) == 0) {
        return TRUE;
    }
    // The copy is made before the old value is freed, so a failed allocation leaves the node
    // unchanged and szValue may even point into the old value.
    char *copy = strdup(szValue);
    if (copy == nullptr) {
        return FALSE;
    }
    free(p->szValue);
    p->szValue = copy;
    return TRUE;
}

Bool_t cfgInsAttr(AttrNode **ppList, const char *szName, const char *szValue, Int32_t bForce)
{
    if (ppList == nullptr || szName == nullptr || szValue == nullptr) {
        return FALSE;
    }
    // Without bForce the first match is updated in place and keeps its position. With bForce the
    // lookup is skipped, so duplicates can build up, which comment nodes named "#" depend on.
    if (!bForce && cfgSetAttrVal(*ppList, szName, szValue)) {
        return TRUE;
    }
    // Zeroed memory gives the new head a null pPrev and lets cfg_free_node release a node whose
    // strings were only partly copied.
    AttrNode *node = (AttrNode *)calloc(1, sizeof(AttrNode));
    if (node == nullptr) {
        return FALSE;
    }
    node->szName = strdup(szName);
    node->szValue = strdup(szValue);
    if (node->szName == nullptr || node->szValue == nullptr) {
        cfg_free_node(node);
        return FALSE;
    }
    node->pNext = *ppList;
    if (*ppList != nullptr) {
        (*ppList)->pPrev = node;
    }
    *ppList = node;
    return TRUE;
}

Bool_t cfgDelAttr(AttrNode **ppList, const char *szName, const char *szValue)
{
    if (ppList == nullptr || szName == nullptr) {
        return FALSE;
    }
    // link holds the address of the pointer that leads to the current node: first the caller's
    // head, later some node's pNext. Removing the head therefore needs no case of its own.
    AttrNode **link = ppList;
    while (*link != nullptr) {
        AttrNode *p = *link;
        if (p->szName != nullptr && strcmp(p->szName, szName) == 0 &&
            (szValue == nullptr || (p->szValue != nullptr && strcmp(p->szValue, szValue) == 0))) {
            // The successor takes over the removed node's pPrev; when the head goes, that is null,
            // which marks the successor as the new head.
            if (p->pNext != nullptr) {
                p->pNext->pPrev = p->pPrev;
            }
            *link = p->pNext;
            cfg_free_node(p);
            return TRUE;
        }
        link = &p->pNext;
    }
    return TRUE;
}

static bool cfg_is_quoted_name(const char *szName)
{
    // These values may be written between single quotes, which the parser strips. The match counts
    // case, unlike the list lookups.
    return strcmp(szName, "CA_CERTIFICATE_FILE") == 0 || strcmp(szName, "CA_CRL_FILE") == 0 ||
           strcmp(szName, "SERVER_KEY_FILE_PASSWORD") == 0;
}

Bool_t cfgImpFromDump(AttrNode **ppList, char *pBuf, Int32_t dwLen, char chSep, char chEnd)
{
    if (ppList == nullptr || pBuf == nullptr) {
        return FALSE;
    }
    // Nodes gather in a private list, so a failed allocation leaves *ppList untouched. On success
    // the pointer is overwritten without freeing what it held, so the caller should pass in an
    // empty list.
    AttrNode *list = nullptr;
    Int32_t pos = 0;
    while (pos < dwLen) {
        // The name runs to the first separator, line end or zero byte.
        char *name = pBuf + pos;
        Int32_t i = pos;
        while (i < dwLen && pBuf[i] != '\0' && pBuf[i] != chSep && pBuf[i] != chEnd) {
            i++;
        }
        // A zero byte ends the whole parse, not just the line; nodes collected so far are kept and
        // the result is still TRUE.
        if (i >= dwLen || pBuf[i] == '\0') {
            break;
        }
        // The line end came before a separator, so this is an empty line or plain text, and
        // parsing resumes behind it.
        if (pBuf[i] == chEnd) {
            pos = i + 1;
            continue;
        }
        pBuf[i] = '\0';
        char *value = pBuf + i + 1;
        Int32_t j = i + 1;
        // Only the first separator splits the line: "A=B=C" gives the name "A" and the value
        // "B=C".
        while (j < dwLen && pBuf[j] != '\0' && pBuf[j] != chEnd) {
            j++;
        }
        if (j >= dwLen || pBuf[j] == '\0') {
            break; // a last line without line end is not loaded
        }
        pBuf[j] = '\0';
        pos = j + 1;

        size_t vlen = (size_t)(pBuf + j - value);
        // Text with CR LF line ends would otherwise leave a carriage return at the end of each
        // value.
        if (chEnd == '\n' && vlen > 0 && value[vlen - 1] == '\r') {
            value[--vlen] = '\0';
        }
        // When chEnd is not a line feed, the line breaks between entries end up at the front of
        // the next name and are skipped here.
        while (*name == '\r' || *name == '\n') {
            name++;
        }
        if (name[0] == '#') {
            continue;
        }
        // At least two characters are required so that a lone quote is not taken for both ends.
        // With 'abc' in quotes vlen is 5: index 4 becomes the terminator and value moves up by
        // one, leaving abc.
        if (cfg_is_quoted_name(name) && vlen >= 2 && value[0] == '\'' && value[vlen - 1] == '\'') {
            value[vlen - 1] = '\0';
            value++;
        }
        if (!cfgInsAttr(&list, name, value, TRUE)) {
            cfgFreeList(list);
            return FALSE;
        }
    }
    *ppList = list;
    return TRUE;
}

Bool_t cfgImpFromFileEx(AttrNode **ppList, const char *szPath, char chSep, char chEnd, int *pnReason)
{
    int nReasonLocal = 0;
    // The reference lets the code below set the reason without testing whether the caller asked
    // for it.
    int &nReason = pnReason != nullptr ? *pnReason : nReasonLocal;
    nReason = 0;
    if (ppList == nullptr || szPath == nullptr) {
        nReason = EINVAL;
        return FALSE;
    }
    *ppList = nullptr;
    // Opened without blocking and only as a regular file of bounded size:
    // a pipe, a device or a folder in the file's place never hangs the read.
    std::string text;
    nReason = KvReadOwnFile(szPath, AG_ATTR_FILE_MAX, &text);
    if (nReason != 0) {
        // Only a file that is not there reads as empty; one that exists but
        // cannot be read is a failure, so that it is never replaced.
        if (nReason == ENOENT) {
            nReason = 0;
            return TRUE;
        }
        errno = KvOwnFileErrno(nReason);
        return FALSE;
    }
    if (text.empty()) {
        return TRUE;
    }
    // A last line without its line end is a line all the same.
    if (text.back() != chEnd) {
        text += chEnd;
    }
    // The string's own buffer is parsed in place, which is fine because the nodes hold copies. The
    // size limit on the file keeps the length well within Int32_t.
    if (!cfgImpFromDump(ppList, text.data(), (Int32_t)text.size(), chSep, chEnd)) {
        nReason = ENOMEM;
        errno = ENOMEM;
        return FALSE;
    }
    return TRUE;
}

Bool_t cfgImpFromFile(AttrNode **ppList, const char *szPath, char chSep, char chEnd)
{
    return cfgImpFromFileEx(ppList, szPath, chSep, chEnd, nullptr);
}

// One line "name<sep>value<end>"; FALSE when it exceeds the line limit.
static bool cfg_format_line(const AttrNode *p, char chSep, char chEnd, std::string &line)
{
    line.clear();
    line += p->szName != nullptr ? p->szName : "";
    line += chSep;
    line += p->szValue != nullptr ? p->szValue : "";
    line += chEnd;
    // The limit counts the separator and the line end, so name and value together may have 1020
    // characters: 10 plus 1010 passes, 10 plus 1011 is refused.
    return line.size() <= AG_ATTR_MAX_LINE;
}

static bool cfg_is_comment(const AttrNode *p)
{
    return p->szName != nullptr && p->szName[0] == '#';
}

Bool_t ag_write_file_atomic(const char *szPath, const char *pData, Size_t dwLen)
{
    if (szPath == nullptr || (pData == nullptr && dwLen != 0)) {
        errno = EINVAL;
        return FALSE;
    }
    // The temporary file lives in the target's folder so that the rename
    // stays within one file system.
    std::string folder = ".";
    std::string base = szPath;
    const char *slash = strrchr(szPath, '/');
    if (slash != nullptr) {
        // A file at the root keeps "/" as its folder.
        folder.assign(szPath, slash == szPath ? 1 : (size_t)(slash - szPath));
        base = slash + 1;
    }
    if (!os_create_parent_dirs(szPath, FALSE)) {
        return FALSE;
    }
    char tmp[MYOS_NAME_BUF];
    // The leading dot hides the temporary file from plain listings. For "/etc/x" the folder is
    // "/etc" and the prefix ".x.".
    std::string prefix = "." + base + ".";
    Int64_t h = MyOSCreateTempFile(folder.c_str(), prefix.c_str(), tmp, sizeof(tmp));
    if (h == -1) {
        return FALSE;
    }
    bool ok = true;
    Size_t done = 0;
    while (ok && done < dwLen) {
        // Capping each write at 1 GiB keeps the length within Uint32_t; the loop also carries on
        // after a short write from where it stopped.
        Size_t chunk = dwLen - done > 0x40000000 ? 0x40000000 : dwLen - done;
        Int64_t n = MyOSWriteFile(h, pData + done, (Uint32_t)chunk);
        if (n <= 0) {
            ok = false;
        } else {
            done += (Size_t)n;
        }
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (ok && fsync((int)h) != 0) {
        ok = false;
    }
    int savedErrno = errno;
    if (!MyOSCloseFile(h)) {
        ok = false;
    }
    if (ok && rename(tmp, szPath) != 0) {
        ok = false;
    }
    if (!ok) {
        savedErrno = errno != 0 ? errno : savedErrno;
        unlink(tmp);
        errno = savedErrno;
        return FALSE;
    }
    // Make the rename itself durable.
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    // By now the target already has its new content, so a folder that cannot be opened or synced
    // does not turn the result into a failure.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return TRUE;
}

Bool_t cfgExpToFile(const AttrNode *pList, const char *szPath, char chSep, char chEnd)
{
    if (szPath == nullptr) {
        return FALSE;
    }
    std::string text;
    std::string line;
    for (const AttrNode *p = pList; p != nullptr; p = p->pNext) {
        // The whole text is built before any file is touched, so a line that is too long leaves
        // the existing file as it was.
        if (!cfg_format_line(p, chSep, chEnd, line)) {
            errno = E2BIG;
            return FALSE;
        }
        text += line;
        // The blank line is for human readers; the parser skips it when the file is read back with
        // '\n' as line end.
        if (!cfg_is_comment(p) && p->pNext != nullptr && cfg_is_comment(p->pNext)) {
            text += '\n';
        }
    }
    return ag_write_file_atomic(szPath, text.data(), text.size());
}

Bool_t cfgExpToDump(const AttrNode *pList, char *pBuf, Int32_t dwSize, char chSep, char chEnd)
{
    if (pBuf == nullptr) {
        return FALSE;
    }
    if (dwSize > 0) {
        pBuf[0] = '\0';
    }
    size_t used = 0;
    std::string line;
    for (const AttrNode *p = pList; p != nullptr; p = p->pNext) {
        if (!cfg_format_line(p, chSep, chEnd, line)) {
            return FALSE;
        }
        // The >= keeps one byte for the terminator. With dwSize 8, a first line "A=1\n" fits, but
        // a second of the same length makes 4 + 4 = 8 and is refused; both need 9 bytes.
        if (dwSize <= 0 || used + line.size() >= (size_t)dwSize) {
            return FALSE;
        }
        memcpy(pBuf + used, line.data(), line.size());
        used += line.size();
        pBuf[used] = '\0';
    }
    return TRUE;
}

void cfgExpToStdout(const AttrNode *pList, char chSep, char chEnd)
{
    for (const AttrNode *p = pList; p != nullptr; p = p->pNext) {
        // This output bypasses the line formatter, so the length limit does not apply here.
        printf("%s%c%s%c", p->szName != nullptr ? p->szName : "", chSep,
               p->szValue != nullptr ? p->szValue : "", chEnd);
    }
    fflush(stdout);
}
