// Site image: copy of a stopped database into a folder, and its restore
// (see fzr_site_image.h).
#include "src/control/fzr_site_image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/ag_error.h"
#include "agent/ag_file.h"
#include "agent/ag_protocol.h"
#include "os/bytes.h"
#include "src/control/fzr_sections.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_vmem.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log_desc.h"

namespace {

// Must stay a power of two: its value less one serves as a mask to round an LSN down, and the
// shifts by 9 elsewhere assume 512.
constexpr Uint32_t FZR_LOG_BLOCK = 512;
// Blocks of one archive copy run: 1 MiB.
constexpr Uint32_t FZR_ARCH_RUN = 2048;
// Has to hold a full archive run, and does so exactly: 2048 blocks of 512 bytes are 1048576 bytes.
// Raising FZR_ARCH_RUN means raising this too.
constexpr Size_t FZR_COPY_BUF = 1 << 20;
// Offsets in the archive head block.
constexpr Size_t FZR_AH_BLOCKS = offsetof(LogArchiveFileHead_t, lwBlocks);
constexpr Size_t FZR_AH_START = offsetof(LogArchiveFileHead_t, lsnStartLSN);
constexpr Size_t FZR_AH_END = offsetof(LogArchiveFileHead_t, lsnEndLSN);

// Returns a copy of its own, so the caller may free the source text afterwards; null gives an
// empty string.
std::string fzr_slashes(const char *sz)
{
    std::string s = sz != nullptr ? sz : "";
    for (char &c : s)
        if (c == '\\')
            c = '/';
    return s;
}

// The last path component ("/" or backslash as separator).
std::string fzr_base_name(const std::string &strPath)
{
    // A path without a separator is its own last component; one that ends in a separator yields an
    // empty name, so callers pass file paths.
    const size_t n = strPath.find_last_of("/\\");
    return n == std::string::npos ? strPath : strPath.substr(n + 1);
}

// szFormat must hold exactly one %s. The flush makes the line appear before a long copy starts
// rather than when the buffer fills.
void fzr_print(const char *szFormat, const std::string &strArg)
{
    printf(szFormat, strArg.c_str());
    fflush(stdout);
}

// Closes its descriptor when the scope ends; -1 marks "nothing opened", as 0 is a valid
// descriptor. Don't copy a holder, or both copies would close the same descriptor.
struct FdHolder {
    int fd = -1;
    ~FdHolder()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct FileListHolder {
    FileListEntryP_t p = nullptr;
    ~FileListHolder() { free_file_list(p); }
};

// The database's files that go into the image, in the order they are
// copied: control file, data files, online logs.
struct SiteFiles {
    std::vector<std::string> vData;
    std::vector<std::string> vLogs;
};

// Turns the lists read from the control file into plain strings with forward slashes. The paths
// are copied out before the holders free the lists on return.
SiteFiles fzr_site_files(const char *szCtrlFile)
{
    SiteFiles f;
    FileListHolder data, logs;
    data.p = get_dflist(szCtrlFile, FALSE, AG_BKMODE_SITE_IMAGE);
    for (FileListEntryP_t e = data.p; e != nullptr; e = e->next)
        f.vData.push_back(fzr_slashes(e->dfDesc.szPath));
    logs.p = get_ollist(szCtrlFile, TRUE);
    for (FileListEntryP_t e = logs.p; e != nullptr; e = e->next)
        f.vLogs.push_back(fzr_slashes(e->lgDesc.szPath));
    return f;
}

// Two files of one last component would land on one name in the folder:
// the image would silently lack one of them.
void fzr_refuse_name_clash(const std::string &strCtl, const SiteFiles &f)
{
    // Seeded with the two names the image itself writes, so a data file called backup.enc is
    // refused as well. With /a/x.dbf and /b/x.dbf, the second insert of x.dbf fails and the run
    // stops with EEXIST.
    std::set<std::string> setNames = {FZR_SITE_ENC_FILE, FZR_SITE_ARCH_FILE};
    std::vector<const std::string *> vAll = {&strCtl};
    for (const std::string &s : f.vData)
        vAll.push_back(&s);
    for (const std::string &s : f.vLogs)
        vAll.push_back(&s);
    for (const std::string *s : vAll)
        if (!setNames.insert(fzr_base_name(*s)).second)
            AG_RAISE(ERR_OS_FILE_FAILURE, "站点镜像中的文件名重复", s->c_str(), EEXIST);
}

void fzr_write_encoding(const std::string &strDest, const char *szEnc)
{
    const std::string strPath = strDest + "/" + FZR_SITE_ENC_FILE;
    const std::string strEnc = szEnc != nullptr ? szEnc : "";
    fzr_print("backup database encoding：%s\n", strEnc);
    // The same limit as in fzr_read_encoding, so a folder whose encoding file can be written here
    // does not have a path too long to be read back from there.
    if (strPath.size() > 257)
        AG_RAISE(ERR_OS_FILE_FAILURE, "创建字符集记录文件失败", strPath.c_str(), ENAMETOOLONG);
    FdHolder f;
    f.fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (f.fd < 0) {
        const int nErr = errno;
        AG_RAISE(ERR_OS_FILE_FAILURE, "创建字符集记录文件失败", strPath.c_str(), nErr);
    }
    // A short write returns a count without setting errno. Clearing it first lets the check below
    // tell that case apart and report it as ENOSPC instead of a stale code.
    errno = 0;
    const ssize_t n = write(f.fd, strEnc.data(), strEnc.size());
    if (n != (ssize_t)strEnc.size()) {
        const int nErr = errno != 0 ? errno : ENOSPC;
        AG_RAISE(ERR_OS_FILE_FAILURE, "记录数据库字符集失败", strPath.c_str(), nErr);
    }
}

// Passes the failure on through errno, with EIO standing in when the failed call left it at zero.
// Callers clear errno before the call they test, so an older error is not reported as its cause.
void fzr_raise_file(const char *szText, const std::string &strPath)
{
    errno = errno != 0 ? errno : EIO;
    fzr_raise_write_failure(szText, strPath.c_str());
}

// Opens an archive file with 512-byte blocks and reads its head block.
Handle_t fzr_open_archive(const char *szPath, Caddr_t sBuf)
{
    errno = 0;
    Handle_t h = OSOpenFile(szPath, FZR_LOG_BLOCK, TRUE);
    if (h == nullptr)
        fzr_raise_file("打开归档日志文件失败", szPath);
    errno = 0;
    // sBuf needs room for at least one block. On failure the handle is closed here because the
    // caller never receives it, and errno is saved first since closing may change it.
    if (!OSReadFile(h, sBuf, 0, 1)) {
        const int nErr = errno != 0 ? errno : EIO;
        OSCloseFile(h);
        AG_RAISE(ERR_OS_FILE_FAILURE, "读取归档日志文件失败", szPath, nErr);
    }
    return h;
}

// The blocks of [B, E) that an archive file of range [fs, fe) holds: its
// first block and their number (differences on their low 32 bits).
void fzr_archive_run(Lsn_t B, Lsn_t E, Lsn_t fs, Lsn_t fe, Uint32_t *pdwFirst, Uint32_t *pdwCount)
{
    // The cast binds before the shift, so the byte difference is cut to 32 bits and then divided
    // by 512. Each difference passed in must therefore stay below 4 GiB.
    auto blocks = [](Lsn_t a, Lsn_t b) { return (Uint32_t)(a - b) >> 9; };
    // Block 0 is the head, so log starts at block 1. For [1024, 20480) and files [0, 16384) and
    // [16384, 32768): the first file starts before B, giving first block 1024/512 + 1 = 3 and
    // count (16384 - 1024)/512 = 30; the second gives first block 1 and count (20480 - 16384)/512
    // = 8. Together that is 38 blocks, the whole range.
    if (fs <= B) {
        *pdwFirst = blocks(B, fs) + 1;
        *pdwCount = E < fe ? blocks(E, B) : blocks(fe, B);
    } else {
        *pdwFirst = 1;
        *pdwCount = E >= fe ? blocks(fe, fs) : blocks(E, fs);
    }
}

// The archive file "backup_ha.arch" of [B, E) made from the archive files of
// the range. Called with the control file mounted.
void fzr_site_archive(const char *szCtrlFile, const std::string &strDest)
{
    DatabaseDesc_t db;
    if (!CRFGetDatabaseDesc(&db))
        AG_RAISE(ERR_FZR_CRF_FAILURE, "获取数据库描述信息失败");
    // Rounding down keeps the start on a block boundary: a restart LSN of 1300 gives B = 1024.
    const Lsn_t B = db.lsnRestartLSN & ~(Lsn_t)(FZR_LOG_BLOCK - 1);
    const Lsn_t E = db.lsnArchiveLSN;
    // Raised before the output file is created, so an empty range leaves no archive file behind.
    // fzr_site_archive_step recognises this code and lets the run go on.
    if (B >= E)
        AG_RAISE(ERR_BR_NO_ARCH_TO_COPY);
    const std::string strOut = strDest + "/" + FZR_SITE_ARCH_FILE;
    if (strOut.size() > 1022)
        AG_RAISE(ERR_OS_FILE_FAILURE, "创建归档日志文件失败", strOut.c_str(), ENAMETOOLONG);
    Caddr_t sBuf = OSVirtualAlloc(FZR_COPY_BUF);
    if (sBuf == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    FileListHolder list;
    // Declared outside the frame so that the cleanup step can see them; a non-null handle there
    // means "still open".
    Handle_t hSrc = nullptr, hOut = nullptr;
    AGTryFrame(
        [&] {
            list.p = get_allist(szCtrlFile, B, E, FALSE);
            if (list.p == nullptr)
                AG_RAISE(ERR_OS_FILE_FAILURE, "拷贝归档日志", "获取归档日志文件名失败", errno);
            // The head block of the first file is the template for the new one: only start, end
            // and block count are replaced below, and its other bytes are carried over.
            hSrc = fzr_open_archive(list.p->alDesc.szPath, sBuf);
            // One block more than the log itself, for the head: with B = 1024 and E = 20480 that
            // is 38 + 1 = 39.
            const Uint64_t lwBlocks = ((E - B) >> 9) + 1;
            kv_put_le64((Uint8_t *)sBuf + FZR_AH_START, B);
            kv_put_le64((Uint8_t *)sBuf + FZR_AH_END, E);
            kv_put_le64((Uint8_t *)sBuf + FZR_AH_BLOCKS, lwBlocks);
            errno = 0;
            hOut = OSCreateFile(strOut.c_str(), FZR_LOG_BLOCK, (Count32_t)lwBlocks, TRUE);
            if (hOut == nullptr)
                fzr_raise_file("创建归档日志文件失败", strOut);
            errno = 0;
            // The patched head must be written before the loop, because opening the next archive
            // reads that file's head into the same buffer.
            if (!OSWriteFile(hOut, sBuf, 0, 1, FALSE))
                fzr_raise_file("写归档日志文件失败", strOut);
            OSCloseFile(hSrc);
            hSrc = nullptr;
            // Next block to write in the output. It only moves forward, so the log lands in list
            // order and the list has to run in ascending LSN order.
            Uint64_t lwPos = 1;
            for (FileListEntryP_t e = list.p; e != nullptr; e = e->next) {
                // The first file is opened a second time here, so that every file's range is taken
                // from its own head in the same way.
                hSrc = fzr_open_archive(e->alDesc.szPath, sBuf);
                const Lsn_t fs = kv_get_le64((const Uint8_t *)sBuf + FZR_AH_START);
                const Lsn_t fe = kv_get_le64((const Uint8_t *)sBuf + FZR_AH_END);
                Uint32_t dwFirst = 0, dwCount = 0;
                fzr_archive_run(B, E, fs, fe, &dwFirst, &dwCount);
                // Checked before any block of this file is written: the last one would go to lwPos
                // + dwCount - 1, which must stay below lwBlocks. Files whose ranges overlap could
                // otherwise push past the size given at creation.
                if (lwPos + dwCount > lwBlocks)
                    AG_RAISE(ERR_OS_FILE_FAILURE, "归档日志文件超出范围", e->alDesc.szPath, ERANGE);
                while (dwCount > 0) {
                    // The last run takes what is left: 5000 blocks go as 2048, 2048 and 904.
                    const Uint32_t n = dwCount < FZR_ARCH_RUN ? dwCount : FZR_ARCH_RUN;
                    // Clears the previous run or head, so none of its bytes can be taken for log
                    // of this run.
                    memset(sBuf, 0, FZR_COPY_BUF);
                    errno = 0;
                    if (!OSReadFile(hSrc, sBuf, dwFirst, n)) {
                        const int nErr = errno != 0 ? errno : EIO;
                        AG_RAISE(ERR_OS_FILE_FAILURE, "读取归档日志文件失败", e->alDesc.szPath, nErr);
                    }
                    errno = 0;
                    if (!OSWriteFile(hOut, sBuf, (Id32_t)lwPos, n, FALSE))
                        fzr_raise_file("写归档日志文件失败", strOut);
                    dwFirst += n;
                    lwPos += n;
                    dwCount -= n;
                }
                OSCloseFile(hSrc);
                // Reset after the close, or the cleanup step would close the same handle again.
                hSrc = nullptr;
            }
        },
        nullptr,
        [&] {
            // Runs after success too: the output handle is closed and the buffer freed nowhere
            // else.
            if (hSrc != nullptr)
                OSCloseFile(hSrc);
            if (hOut != nullptr)
                OSCloseFile(hOut);
            OSVirtualFree(sBuf);
        });
}

// The archive step: a control file that cannot be mounted, or a range with
// nothing to copy, leaves the image without the archive file (the error is
// in the log); any other failure of a database that archives fails the run,
// since its image would lack log it needs.
void fzr_site_archive_step(const char *szCtrlFile, const std::string &strDest)
{
    if (!CRFStartup())
        return;
    if (!CRFMount(szCtrlFile)) {
        CRFShutdown();
        return;
    }
    // The copy is tried whether or not the database archives; this flag only decides if a failure
    // counts. It is read inside the frame, before the copy, so the handler can rely on it.
    Bool_t bArchives = FALSE;
    AGTryFrame(
        [&] {
            DatabaseDesc_t db;
            if (CRFGetDatabaseDesc(&db))
                bArchives = db.byNeedArchiving != 0 ? TRUE : FALSE;
            fzr_site_archive(szCtrlFile, strDest);
        },
        [&] {
            if (AGGetLastErrorCode() != ERR_BR_NO_ARCH_TO_COPY && bArchives)
                AG_RERAISE();
            // Logged when raised; the run's result stays that of the copies.
            AGClearLastErrorData();
        },
        [&] {
            // Undoes the mount and the startup in reverse order, on success and on failure alike.
            CRFDismount();
            CRFShutdown();
        });
}

} // namespace

void fzr_copy_file(const char *szSrc, const char *szDest)
{
    if (szSrc == nullptr || szDest == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    FdHolder in, out;
    // The source is opened first, so a missing one leaves an existing destination untouched. The
    // two paths must not name the same file, since opening the destination empties it.
    in.fd = open(szSrc, O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) {
        const int nErr = errno;
        AG_RAISE(ERR_OS_FILE_FAILURE, "打开源文件失败", szSrc, nErr);
    }
    out.fd = open(szDest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out.fd < 0)
        fzr_raise_write_failure("创建目标文件失败", szDest);
    std::unique_ptr<char[]> buf(new char[FZR_COPY_BUF]);
    for (;;) {
        const ssize_t n = read(in.fd, buf.get(), FZR_COPY_BUF);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int nErr = errno;
            AG_RAISE(ERR_OS_FILE_FAILURE, "读取源文件失败", szSrc, nErr);
        }
        if (n == 0)
            break;
        // write may take fewer bytes than offered: if 400000 of 1048576 are taken, the next pass
        // offers the remaining 648576 from offset 400000. An interrupted call is repeated without
        // moving on.
        for (ssize_t o = 0; o < n;) {
            errno = 0;
            const ssize_t w = write(out.fd, buf.get() + o, (size_t)(n - o));
            if (w < 0 && errno == EINTR)
                continue;
            // A write that makes no progress and sets no errno is treated as a full disk; without
            // this exit the loop would spin forever.
            if (w <= 0) {
                if (errno == 0)
                    errno = ENOSPC;
                fzr_raise_write_failure("写目标文件失败", szDest);
            }
            o += w;
        }
    }
    // Errors of delayed writes may show up only here, so the copy counts as done only after the
    // sync.
    if (fsync(out.fd) != 0)
        fzr_raise_write_failure("回刷目标文件失败", szDest);
}

void site_image(BkStateP_t p, const char *szDest)
{
    if (p == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    // Without a destination the copies would go to the root folder.
    if (szDest == nullptr || szDest[0] == '\0')
        AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, "站点镜像需要用-f指定目标目录");
    std::string strDest = fzr_slashes(szDest);
    if (strDest.size() > 1022)
        AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, szDest);
    const std::string strCtl = fzr_slashes(p->szCtrlFilePath);
    const SiteFiles files = fzr_site_files(p->szCtrlFilePath);
    // Done before the folder is created, so a refused database leaves nothing on disk.
    fzr_refuse_name_clash(strCtl, files);
    // The closing slash makes the folder itself one of the parent directories to create, not just
    // the folders above it. strDest is not empty here, so back() is valid.
    if (strDest.back() != '/')
        strDest += '/';
    if (!os_create_parent_dirs(strDest.c_str(), TRUE)) {
        const int nErr = errno;
        AG_RAISE(ERR_OS_FILE_FAILURE, "创建站点镜像目录失败", strDest.c_str(), nErr);
    }
    // Stops at one character so that the root folder stays "/" instead of becoming empty.
    while (strDest.size() > 1 && strDest.back() == '/')
        strDest.pop_back();
    // Drops the source's folders and keeps only its last component, which is why the clash check
    // has to come first.
    auto copy_in = [&](const std::string &strSrc) {
        fzr_copy_file(strSrc.c_str(), (strDest + "/" + fzr_base_name(strSrc)).c_str());
    };

    fzr_print("backup ctrl file：%s\n", strCtl);
    copy_in(strCtl);
    fzr_write_encoding(strDest, p->szDatabaseEnc);
    for (const std::string &s : files.vData) {
        fzr_print("backup data file：%s\n", s);
        copy_in(s);
    }
    for (const std::string &s : files.vLogs) {
        fzr_print("backup online log file：%s\n", s);
        copy_in(s);
    }
    fzr_site_archive_step(p->szCtrlFilePath, strDest);
    // Reached only if no step raised; an archive step that was skipped still ends here.
    fzr_print("backup database %s finish！\n", p->szDatabaseName != nullptr ? p->szDatabaseName : "");
}

namespace {

// The image's encoding line, "DATABASE_ENC=UTF8" when it has none.
std::string fzr_read_encoding(const std::string &strImage)
{
    const std::string strPath = strImage + "/" + FZR_SITE_ENC_FILE;
    if (strPath.size() > 257)
        AG_RAISE(ERR_OS_FILE_FAILURE, "读取字符集编码文件失败", strPath.c_str(), ENAMETOOLONG);
    FdHolder f;
    f.fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    // Any failed open, not just a missing file, gives the default; a read error on an opened file
    // raises instead.
    if (f.fd < 0)
        return "DATABASE_ENC=UTF8";
    char sz[260];
    const ssize_t n = read(f.fd, sz, 259);
    if (n < 0) {
        const int nErr = errno;
        AG_RAISE(ERR_OS_FILE_FAILURE, "读取字符集编码文件失败", strPath.c_str(), nErr);
    }
    // The bytes read are not zero-terminated, so the string is built from the count.
    return std::string(sz, (size_t)n);
}

// Moves an existing archive folder aside under the current time, so the
// restored database starts with the image's archive file alone.
void fzr_move_archive_folder(std::string strFolder)
{
    // With a trailing slash left on, the suffix would name an entry inside the folder instead of a
    // sibling: "/db/arch/" must become "/db/arch" first.
    while (strFolder.size() > 1 && strFolder.back() == '/')
        strFolder.pop_back();
    struct stat st;
    // No such path, or one that is not a directory, means there is nothing to move.
    if (stat(strFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    const time_t t = time(nullptr);
    struct tm tmNow;
    localtime_r(&t, &tmNow);
    char szSuffix[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions; fixed widths make the
    // names sort by time.
    snprintf(szSuffix, sizeof szSuffix, ".%.4d%.2d%.2d_%.2d%.2d%.2d", tmNow.tm_year + 1900, tmNow.tm_mon + 1,
             tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
    const std::string strNew = strFolder + szSuffix;
    if (rename(strFolder.c_str(), strNew.c_str()) != 0) {
        const int nErr = errno;
        AG_RAISE(ERR_OS_FILE_FAILURE, "移动原归档目录失败", strFolder.c_str(), nErr);
    }
    printf("move old arch path from %s to %s\n", strFolder.c_str(), strNew.c_str());
    fflush(stdout);
}

// Finds the source by the last component of the target path. Relocation may thus change a file's
// folder, but its name has to be the one it had when the image was made.
void fzr_copy_from_image(const std::string &strImage, const std::string &strDest)
{
    if (!os_create_parent_dirs(strDest.c_str(), FALSE))
        fzr_raise_write_failure("创建目录失败", strDest.c_str());
    fzr_copy_file((strImage + "/" + fzr_base_name(strDest)).c_str(), strDest.c_str());
}

} // namespace

void fzr_site_image_restore(RsStateP_t p, const char *szImage)
{
    if (p == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    if (szImage == nullptr || szImage[0] == '\0')
        AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, "站点镜像恢复需要用-f指定镜像目录");
    std::string strImage = fzr_slashes(szImage);
    while (strImage.size() > 1 && strImage.back() == '/')
        strImage.pop_back();
    // Changed in place, so later users of the state see the same spelling as strCtl.
    for (char *c = p->szCtrlFilePath; *c != '\0'; ++c)
        if (*c == '\\')
            *c = '/';
    const std::string strCtl = p->szCtrlFilePath;

    fzr_print("restore ctrl file：%s\n", strCtl);
    fzr_copy_from_image(strImage, strCtl);
    (void)crf_get_database_desc(strCtl.c_str(), TRUE);

    free(p->szDatabaseEnc);
    // Cleared before the encoding is read, because that read may raise and the state would then
    // keep a pointer to freed memory.
    p->szDatabaseEnc = nullptr;
    p->szDatabaseEnc = strdup(fzr_read_encoding(strImage).c_str());
    if (p->szDatabaseEnc == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);

    // Has to come before the file lists are read: the lists below take their target paths from
    // this control file, so they then name the relocated places.
    alter_path_in_crf(strCtl.c_str(), p->szDataPath, p->szLogPath, p->szArchPath, p->pBrPara);
    // The archive folder is the relocated one: with -a the database's
    // archive log goes where the restored control file will look for it,
    // and the folder another database may still use stays untouched.
    const DatabaseDesc_t db = *crf_get_database_desc(strCtl.c_str(), TRUE);
    // The path sits in a fixed-size field; strnlen keeps the read inside it even when no
    // terminator is found.
    std::string strArch(db.szArchivePath, strnlen(db.szArchivePath, sizeof db.szArchivePath));
    strArch = fzr_slashes(strArch.c_str());
    if (!strArch.empty())
        fzr_move_archive_folder(strArch);

    {
        FileListHolder data;
        data.p = get_dflist(strCtl.c_str(), FALSE, AG_BKMODE_SITE_IMAGE);
        for (FileListEntryP_t e = data.p; e != nullptr; e = e->next) {
            const std::string s = fzr_slashes(e->dfDesc.szPath);
            fzr_copy_from_image(strImage, s);
            // Printed after the copy, so the line means the file is already in place.
            fzr_print("restore data file：%s\n", s);
        }
    }
    {
        FileListHolder logs;
        logs.p = get_ollist(strCtl.c_str(), TRUE);
        for (FileListEntryP_t e = logs.p; e != nullptr; e = e->next) {
            const std::string s = fzr_slashes(e->lgDesc.szPath);
            fzr_copy_from_image(strImage, s);
            fzr_print("restore online log file：%s\n", s);
        }
    }
    if (db.byNeedArchiving != 0 && !strArch.empty()) {
        // An image of a database with no log to carry has no archive file.
        const std::string strSrc = strImage + "/" + FZR_SITE_ARCH_FILE;
        if (access(strSrc.c_str(), F_OK) == 0) {
            while (strArch.size() > 1 && strArch.back() == '/')
                strArch.pop_back();
            // The old folder may have just been renamed away; the copy creates the folder anew
            // because it makes the target's parent directories first.
            fzr_copy_from_image(strImage, strArch + "/" + FZR_SITE_ARCH_FILE);
            fzr_print("restore archive log file：%s\n", strSrc);
        }
    }
}
