// The password file ".zqpass" in the home directory: lines of host, port,
// database, user and password separated by ":".  In the first four fields
// "*" followed by ":" matches anything and a backslash makes the next
// character literal; the password is the rest of the line.
//
// The file is used only when it is a regular file owned by the user with no
// group or other permission bits, checked on the descriptor that is read
// (so the file cannot be swapped between the check and the read).  Lines
// are read whole, and every copy of a line is wiped before it is freed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/flq_int.h"

#define FLQ_PASSFILE ".zqpass"

const char *pwdfMatchesString(const char *buf, const char *token)
{
    if (buf == nullptr || token == nullptr) {
        return nullptr;
    }
    // A wildcard is a field of exactly "*".
    if (buf[0] == '*' && buf[1] == ':') {
        return buf + 2;
    }
    const char *tbuf = buf;
    const char *ttok = token;
    bool bslash = false;
    while (*tbuf != '\0') {
        if (*tbuf == '\\' && !bslash) {
            tbuf++;
            bslash = true;
            continue;
        }
        if (*tbuf == ':' && *ttok == '\0' && !bslash) {
            return tbuf + 1;
        }
        bslash = false;
        if (*ttok == '\0' || *tbuf != *ttok) {
            return nullptr;
        }
        tbuf++;
        ttok++;
    }
    return nullptr;
}

char *PasswordFromFile(const char *hostname, const char *port, const char *dbname, const char *username)
{
    if (dbname == nullptr || *dbname == '\0' || username == nullptr || *username == '\0') {
        return nullptr;
    }
    if (hostname == nullptr) {
        hostname = "localhost";
    }
    if (port == nullptr) {
        port = FLQ_DEF_PORT;
    }
    const char *home = getenv("HOME");
    if (home == nullptr) {
        return nullptr;
    }
    size_t pathLen = strlen(home) + 1 + strlen(FLQ_PASSFILE) + 1;
    char *pgpassfile = (char *)malloc(pathLen);
    if (pgpassfile == nullptr) {
        fprintf(stderr, "out of memory\n");
        return nullptr;
    }
    snprintf(pgpassfile, pathLen, "%s/%s", home, FLQ_PASSFILE);

    int fd = open(pgpassfile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        free(pgpassfile);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        free(pgpassfile);
        return nullptr;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        fprintf(
            stderr,
            "WARNING: Password file %s has world or group read access; permission should be u=rw (0600)\n",
            pgpassfile);
        close(fd);
        free(pgpassfile);
        return nullptr;
    }
    free(pgpassfile);
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        close(fd);
        return nullptr;
    }
    // stdio's own buffer would keep the file's bytes after the close.
    char iobuf[4096];
    setvbuf(fp, iobuf, _IOFBF, sizeof(iobuf));

    char *line = nullptr;
    size_t cap = 0;
    char *answer = nullptr;
    ssize_t n;
    while (answer == nullptr && (n = getline(&line, &cap, fp)) >= 0) {
        if (n > 0 && line[n - 1] == '\n') {
            line[--n] = '\0';
        }
        if (n == 0) {
            continue;
        }
        const char *t = pwdfMatchesString(line, hostname);
        t = pwdfMatchesString(t, port);
        t = pwdfMatchesString(t, dbname);
        t = pwdfMatchesString(t, username);
        if (t != nullptr) {
            answer = strdup(t);
        }
    }
    if (line != nullptr) {
        explicit_bzero(line, cap);
        free(line);
    }
    fclose(fp);
    explicit_bzero(iobuf, sizeof(iobuf));
    return answer;
}
