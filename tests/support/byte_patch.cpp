// Byte patches: see byte_patch.h.
#include "tests/support/byte_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_xor.h"

namespace {

bool file_size(int fd, uint64_t *pSize)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    *pSize = (uint64_t)st.st_size;
    return true;
}

bool pread_exact(int fd, void *p, size_t n, uint64_t off)
{
    // A single pread may return fewer bytes than asked, so the loop continues from done until n
    // bytes are in. Asking for 8192 and getting 4096 leads to a second call for the rest at off +
    // 4096.
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, (char *)p + done, n - done, (off_t)(off + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // At end of file pread returns 0 without touching errno, so ERANGE is set here to give
            // callers a reason for the failure.
            if (r == 0)
                errno = ERANGE;
            return false;
        }
        done += (size_t)r;
    }
    return true;
}

bool pwrite_exact(int fd, const void *p, size_t n, uint64_t off)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd, (const char *)p + done, n - done, (off_t)(off + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += (size_t)r;
    }
    return true;
}

// Runs fn on the byte at lwOffset of an existing file.
template <typename F>
bool edit_byte(const std::string &strPath, uint64_t lwOffset, F fn)
{
    int fd = open(strPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t b = 0;
    // The old byte is read even when fn ignores it, as PatchSetByte's does. The read fails at or
    // past the end of the file, whereas a bare pwrite there would silently lengthen it.
    bool bOk = pread_exact(fd, &b, 1, lwOffset);
    if (bOk) {
        b = fn(b);
        bOk = pwrite_exact(fd, &b, 1, lwOffset);
    }
    // close may overwrite errno, so the value from the failed step is saved and put back for the
    // caller.
    int nErr = errno;
    close(fd);
    errno = nErr;
    return bOk;
}

} // namespace

bool PatchSetByte(const std::string &strPath, uint64_t lwOffset, uint8_t byValue)
{
    return edit_byte(strPath, lwOffset, [&](uint8_t) { return byValue; });
}

bool PatchFlipByte(const std::string &strPath, uint64_t lwOffset, uint8_t byMask)
{
    // XOR inverts just the bits set in byMask: 0x5A with mask 0xFF becomes 0xA5, and the same
    // patch applied again restores it.
    return edit_byte(strPath, lwOffset, [&](uint8_t b) { return (uint8_t)(b ^ byMask); });
}

bool PatchShorten(const std::string &strPath, uint64_t lwNewSize)
{
    int fd = open(strPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint64_t lwSize = 0;
    bool bOk = file_size(fd, &lwSize);
    // ftruncate would extend a file with zeros if given a larger size, so growth is refused. The
    // current size itself is accepted and changes nothing.
    if (bOk && lwNewSize > lwSize) {
        errno = ERANGE;
        bOk = false;
    }
    if (bOk)
        bOk = ftruncate(fd, (off_t)lwNewSize) == 0;
    int nErr = errno;
    close(fd);
    errno = nErr;
    return bOk;
}

bool PatchRestampPage(const std::string &strPath, uint32_t dwPageSize, uint64_t lwPage)
{
    // The page must hold the check word and at least one further word, and divide evenly into
    // words.
    if (dwPageSize < 2 * OS_XOR_WORD_SIZE || dwPageSize % OS_XOR_WORD_SIZE != 0) {
        errno = EINVAL;
        return false;
    }
    int fd = open(strPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<uint64_t> page(dwPageSize / 8); // 8-aligned for the word loop
    uint64_t lwOff = lwPage * dwPageSize;
    // The whole page has to be present. With 8192-byte pages in a 20000-byte file, page 2 starts
    // at 16384 and has 3616 bytes, so this fails before anything is written.
    bool bOk = pread_exact(fd, page.data(), dwPageSize, lwOff);
    if (bOk) {
        Uint8_t *p = reinterpret_cast<Uint8_t *>(page.data());
        // The check word sits at the start of the page and is computed over everything after it,
        // never over itself. Just that word is written back.
        kv_put_le64(p, os_generate_xor(p + OS_XOR_WORD_SIZE, dwPageSize - OS_XOR_WORD_SIZE));
        bOk = pwrite_exact(fd, p, OS_XOR_WORD_SIZE, lwOff);
    }
    int nErr = errno;
    close(fd);
    errno = nErr;
    return bOk;
}

bool ApplyPatch(const std::string &strPath, const BytePatch &patch)
{
    bool bOk = false;
    switch (patch.eKind) {
    case BytePatch::kSet:
        bOk = PatchSetByte(strPath, patch.lwOffset, patch.byValue);
        break;
    case BytePatch::kFlip:
        bOk = PatchFlipByte(strPath, patch.lwOffset, patch.byValue);
        break;
    case BytePatch::kShorten:
        // Shortening returns at once, so a restamp size set on such a patch has no effect.
        return PatchShorten(strPath, patch.lwOffset);
    case BytePatch::kRestamp:
        return PatchRestampPage(strPath, patch.dwRestampPageSize, patch.lwOffset / patch.dwRestampPageSize);
    }
    // Restamping must follow the edit, because the check word is computed from the bytes then on
    // disk. Offset 8292 with 8192-byte pages restamps page 1. A patch that hits the check word
    // itself is overwritten by this step.
    if (bOk && patch.dwRestampPageSize != 0)
        bOk = PatchRestampPage(strPath, patch.dwRestampPageSize, patch.lwOffset / patch.dwRestampPageSize);
    return bOk;
}

bool ReadFileBytes(const std::string &strPath, std::string *pData)
{
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint64_t lwSize = 0;
    bool bOk = file_size(fd, &lwSize);
    if (bOk) {
        // The string is sized before reading, so after a failed read it holds zeros or partial
        // data; when open fails it is left as it was.
        pData->assign((size_t)lwSize, '\0');
        bOk = lwSize == 0 || pread_exact(fd, pData->data(), (size_t)lwSize, 0);
    }
    int nErr = errno;
    close(fd);
    errno = nErr;
    return bOk;
}

bool WriteFileBytes(const std::string &strPath, const std::string &strData)
{
    // Existing content is dropped at open, before the first write, and mode 0600 applies just when
    // the file is created.
    int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool bOk = pwrite_exact(fd, strData.data(), strData.size(), 0);
    int nErr = errno;
    close(fd);
    errno = nErr;
    return bOk;
}

uint8_t ReadFileByte(const std::string &strPath, uint64_t lwOffset)
{
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint8_t b = 0;
    if (!pread_exact(fd, &b, 1, lwOffset))
        b = 0;
    close(fd);
    return b;
}
