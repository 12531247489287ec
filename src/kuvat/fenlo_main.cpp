// "fenlo": the service registration program a restore starts for a
// database it has brought back ("fenlo -o install -d <name>"), and that an
// operator may run to remove the registration ("fenlo -o remove -d <name>").
//
// A registration is the file "<home>/admin/service/<name>" holding
// "DATABASE=<name>" and "INSTALLED=<seconds since the epoch>", one per line.
// The home is VJ_FENLO_HOME, or the folder above the program's own bin/.
// The name must be a plain database name (letters, digits, "_", "$", "#",
// at most 127 bytes) so that it can never name a path outside the folder.
// Exit status: 0 done, 1 bad arguments, 2 the registration could not be
// written or removed.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int usage()
{
    fprintf(stderr, "usage: fenlo -o install|remove -d <database>\n");
    return 1;
}

bool name_ok(const std::string &strName)
{
    if (strName.empty() || strName.size() > 127)
        return false;
    for (unsigned char c : strName)
        if (!isalnum(c) && c != '_' && c != '$' && c != '#')
            return false;
    return true;
}

std::string home_folder()
{
    const char *szEnv = getenv("VJ_FENLO_HOME");
    if (szEnv != nullptr && szEnv[0] != '\0')
        return szEnv;
    char szExe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", szExe, sizeof szExe - 1);
    if (n <= 0)
        return "";
    std::string s(szExe, (size_t)n);
    for (int k = 0; k < 2; ++k) { // <home>/bin/fenlo -> <home>
        const size_t at = s.rfind('/');
        if (at == std::string::npos)
            return "";
        s.erase(at);
    }
    return s;
}

bool make_folder(const std::string &strPath)
{
    return mkdir(strPath.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

int main(int argc, char **argv)
{
    std::string strOp, strName;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "-o") == 0)
            strOp = argv[i + 1];
        else if (strcmp(argv[i], "-d") == 0)
            strName = argv[i + 1];
        else
            return usage();
    }
    if (argc % 2 == 0 || (strOp != "install" && strOp != "remove") || !name_ok(strName))
        return usage();
    const std::string strHome = home_folder();
    if (strHome.empty()) {
        fprintf(stderr, "fenlo: no product home\n");
        return 2;
    }
    const std::string strFolder = strHome + "/admin/service";
    const std::string strFile = strFolder + "/" + strName;
    if (strOp == "remove") {
        if (unlink(strFile.c_str()) != 0 && errno != ENOENT) {
            fprintf(stderr, "fenlo: cannot remove %s: %s\n", strFile.c_str(), strerror(errno));
            return 2;
        }
        return 0;
    }
    if (!make_folder(strHome + "/admin") || !make_folder(strFolder)) {
        fprintf(stderr, "fenlo: cannot make %s: %s\n", strFolder.c_str(), strerror(errno));
        return 2;
    }
    // Written under a temporary name and renamed, so a reader never sees a
    // half-written registration.
    const std::string strTemp = strFile + ".tmp";
    const int fd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "fenlo: cannot write %s: %s\n", strTemp.c_str(), strerror(errno));
        return 2;
    }
    const std::string strText =
        "DATABASE=" + strName + "\nINSTALLED=" + std::to_string((long long)time(nullptr)) + "\n";
    const bool bOk = write(fd, strText.data(), strText.size()) == (ssize_t)strText.size() && fsync(fd) == 0;
    close(fd);
    if (!bOk || rename(strTemp.c_str(), strFile.c_str()) != 0) {
        fprintf(stderr, "fenlo: cannot write %s: %s\n", strFile.c_str(), strerror(errno));
        unlink(strTemp.c_str());
        return 2;
    }
    return 0;
}
