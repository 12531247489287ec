// Temporary product homes for end-to-end tests; see temp_home.h.
#include "tests/support/temp_home.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds a folder tree for a test and deletes it again with plain POSIX calls. A constructor or
// AtPath() settles the root path, make_layout() adds the subfolders and the message file through
// Write(), and the destructor hands the root to TempRemoveTree() unless m_bKeep is set or the path
// is empty. The file methods take names relative to the root and reach them through Join().
// Failures in setup and in Write() throw, while reading and removal report by their result or stay
// silent.
bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            // A signal before any byte was written is no failure; the same range is tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool make_dirs(const std::string &strPath)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips the leading slash: "/a/b" makes "/a", then "/a/b" when no
        // slash is left.
        pos = strPath.find('/', pos + 1);
        cur = strPath.substr(0, pos);
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Removes the entries of an open folder, then the folder; fd is consumed.
bool remove_tree_at(int dirfd, const char *name)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, so the link itself is unlinked below and
    // its target stays untouched.
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
    // From here the stream owns fd: closedir() closes it, so the calls that use fd must come
    // before that.
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // The recursive call stands before "&& ok" so that it runs even after an earlier entry
        // failed.
        if (S_ISDIR(st.st_mode))
            ok = remove_tree_at(fd, e->d_name) && ok;
        else if (unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT)
            ok = false;
    }
    closedir(d);
    return (unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

} // namespace

std::string TempReadFile(const std::string &strPath)
{
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        out.append(buf, (size_t)r);
    }
    close(fd);
    return out;
}

bool TempRemoveTree(const std::string &strPath)
{
    struct stat st;
    if (lstat(strPath.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlink(strPath.c_str()) == 0;
    return remove_tree_at(AT_FDCWD, strPath.c_str());
}

TempHome::TempHome(const std::string &strTag, bool bWithMessages)
{
    const char *tmp = getenv("TMPDIR");
    std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string templ = base + "/kv_" + strTag + "_XXXXXX";
    // mkdtemp() writes the chosen letters over the X's, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("TempHome: mkdtemp failed for " + templ + ": " + strerror(errno));
    m_strPath = buf.data();
    if (getenv("KV_KEEP_TEMP") != nullptr)
        m_bKeep = true;
    make_layout(bWithMessages);
}

TempHome TempHome::AtPath(const std::string &strPath)
{
    TempHome home{AdoptTag{}};
    // Set before anything can throw: home is already a complete object, so its destructor runs on
    // an exception and must not delete the caller's folder.
    home.m_bKeep = true;
    home.m_strPath = strPath;
    while (home.m_strPath.size() > 1 && home.m_strPath.back() == '/')
        home.m_strPath.pop_back();
    if (home.m_strPath.empty() || home.m_strPath[0] != '/')
        throw std::runtime_error("TempHome: the home must be an absolute path: " + strPath);
    if (!make_dirs(home.m_strPath))
        throw std::runtime_error("TempHome: cannot make " + home.m_strPath);
    home.make_layout(!home.Exists("admin/errormessage.txt"));
    return home;
}

TempHome::TempHome(TempHome &&other) noexcept : m_strPath(std::move(other.m_strPath)), m_bKeep(other.m_bKeep)
{
    // An empty path tells the other object's destructor that it has nothing to remove.
    other.m_strPath.clear();
}

void TempHome::make_layout(bool bWithMessages)
{
    for (const char *sub : {"admin", "agent", "log"}) {
        if (mkdir(Join(sub).c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("TempHome: cannot make " + Join(sub));
    }
    if (bWithMessages) {
        std::string msgs = TempReadFile(KV_BINARY_DIR "/admin/errormessage.txt");
        // An empty file counts as missing too, since TempReadFile() returns "" for both.
        if (msgs.empty())
            throw std::runtime_error("TempHome: no message file at " KV_BINARY_DIR "/admin/errormessage.txt");
        Write("admin/errormessage.txt", msgs, 0644);
    }
}

TempHome::~TempHome()
{
    if (!m_bKeep && !m_strPath.empty())
        TempRemoveTree(m_strPath);
}

std::string TempHome::Join(const std::string &strRel) const
{
    return m_strPath + "/" + strRel;
}

bool TempHome::Exists(const std::string &strRel) const
{
    struct stat st;
    return lstat(Join(strRel).c_str(), &st) == 0;
}

std::string TempHome::Read(const std::string &strRel) const
{
    return TempReadFile(Join(strRel));
}

void TempHome::Write(const std::string &strRel, const std::string &strBytes, mode_t mode) const
{
    std::string path = Join(strRel);
    std::string dir = path.substr(0, path.rfind('/'));
    if (!make_dirs(dir))
        throw std::runtime_error("TempHome: cannot make " + dir);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("TempHome: cannot write " + path);
    bool ok = write_all(fd, strBytes.data(), strBytes.size());
    close(fd);
    if (!ok)
        throw std::runtime_error("TempHome: short write on " + path);
    // open() applies the mode only to a new file and reduces it by the umask; with umask 077 a
    // mode of 0644 would become 0600.
    chmod(path.c_str(), mode);
}

void TempHome::Remove(const std::string &strRel) const
{
    std::string path = Join(strRel);
    // unlink() on a folder fails with EISDIR on Linux and EPERM elsewhere; rmdir() then takes the
    // folder only when it is empty.
    if (unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM))
        rmdir(path.c_str());
}

int TempHome::Mode(const std::string &strRel) const
{
    struct stat st;
    if (lstat(Join(strRel).c_str(), &st) != 0)
        return -1;
    return (int)(st.st_mode & 07777);
}
