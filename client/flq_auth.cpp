// Authentication: the answers to the server's 'R' requests (0 accepted, 5
// MD5 password with a 4-byte salt; any other code is refused), the MD5
// password packet, and the default user name.
//
// MD5 password packet: Int32 40, then "md5", 32 lower-case hex digits and a
// NUL, where the digits are MD5(hex(MD5(password || user)) || salt).  The
// user is the connection's "user" value.  Every work area that held the
// password or a digest of it is wiped before it is released.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/ag_md5.h"
#include "client/flq_int.h"

#define FLQ_MD5_PASSWD_LEN 35 // "md5" and 32 hex digits

namespace {

typedef struct tagFlqAuthSvc {
    const char *name;
    Int32_t msgtype;
    Int32_t allowed;
} FlqAuthSvc_t;

const FlqAuthSvc_t authsvcs[] = {
    {"unauth", 7, 1},
    {"password", 14, 0},
};
const Int32_t n_authsvcs = sizeof(authsvcs) / sizeof(authsvcs[0]);
Int32_t zq_authsvc = -1;

} // namespace

void bytesToHex(const Uint8_t b[16], char *s)
{
    static const char hex[] = "0123456789abcdef";
    for (int q = 0, w = 0; q < 16; q++) {
        s[w++] = hex[(b[q] >> 4) & 0x0F];
        s[w++] = hex[b[q] & 0x0F];
    }
    s[32] = '\0';
}

int calculateDigestFromBuffer(const Uint8_t *b, size_t len, Uint8_t sum[16])
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    while (len > 0) {
        Uint32_t piece = len > 0x40000000u ? 0x40000000u : (Uint32_t)len;
        MD5Update(&ctx, b, piece);
        b += piece;
        len -= piece;
    }
    MD5Final(sum, &ctx);
    return 1;
}

int md5_hash(const void *buff, size_t len, char *hexsum)
{
    Uint8_t sum[16];
    if (!calculateDigestFromBuffer((const Uint8_t *)buff, len, sum)) {
        return 0;
    }
    bytesToHex(sum, hexsum);
    explicit_bzero(sum, sizeof(sum));
    return 1;
}

int EncryptMD5(const char *passwd, const char *salt, size_t salt_len, char *buf)
{
    size_t passwd_len = strlen(passwd);
    // One extra byte so that an empty input still has a work area.
    char *crypt_buf = (char *)malloc(passwd_len + salt_len + 1);
    if (crypt_buf == nullptr) {
        return 0;
    }
    memcpy(crypt_buf, passwd, passwd_len);
    if (salt_len > 0) {
        memcpy(crypt_buf + passwd_len, salt, salt_len);
    }
    memcpy(buf, "md5", 3);
    int ret = md5_hash(crypt_buf, passwd_len + salt_len, buf + 3);
    explicit_bzero(crypt_buf, passwd_len + salt_len + 1);
    free(crypt_buf);
    return ret;
}

int zq_password_sendauth(ZQconn *conn, const char *password, Int32_t areq)
{
    if (areq != 5) {
        return 1;
    }
    char *crypt_pwd = (char *)malloc(2 * (FLQ_MD5_PASSWD_LEN + 1));
    if (crypt_pwd == nullptr) {
        perror("malloc");
        return 1;
    }
    char *crypt_pwd2 = crypt_pwd + FLQ_MD5_PASSWD_LEN + 1;
    const char *user = conn->user != nullptr ? conn->user : "";
    int ret = 1;
    if (EncryptMD5(password, user, strlen(user), crypt_pwd2) &&
        EncryptMD5(crypt_pwd2 + 3, (const char *)conn->salt, 4, crypt_pwd)) {
        ret = flqPacketSend(conn, crypt_pwd, FLQ_MD5_PASSWD_LEN + 1);
    }
    explicit_bzero(crypt_pwd, 2 * (FLQ_MD5_PASSWD_LEN + 1));
    free(crypt_pwd);
    return ret;
}

int fe_sendauth(Int32_t areq, ZQconn *conn, const char *, const char *password, FLQExpBuffer msg)
{
    if (areq == 0) {
        return 0;
    }
    if (areq != 5) {
        printfFLQExpBuffer(msg, "authentication method %u not supported\n", (unsigned)areq);
        return -1;
    }
    if (password == nullptr || *password == '\0') {
        printfFLQExpBuffer(msg, "fe_sendauth: no password supplied\n");
        return -1;
    }
    if (zq_password_sendauth(conn, password, areq) != 0) {
        printfFLQExpBuffer(msg, "fe_sendauth: error sending password authentication\n");
        return -1;
    }
    return 0;
}

void fe_setauthsvc(const char *name, FLQExpBuffer msg)
{
    for (Int32_t i = 0; i < n_authsvcs; i++) {
        if (strcmp(name, authsvcs[i].name) == 0) {
            zq_authsvc = i;
            return;
        }
    }
    if (msg != nullptr) {
        printfFLQExpBuffer(msg, "invalid authentication service name \"%s\", ignored\n", name);
    }
}

Int32_t fe_getauthsvc(FLQExpBuffer msg)
{
    if (zq_authsvc < 0 || zq_authsvc >= n_authsvcs) {
        fe_setauthsvc("unauth", msg);
    }
    return authsvcs[zq_authsvc].msgtype;
}

char *fe_getauthname(FLQExpBuffer msg)
{
    Int32_t type = fe_getauthsvc(msg);
    if (type != 7 && type != 10 && type != 11) {
        if (msg != nullptr) {
            printfFLQExpBuffer(msg, "fe_getauthname: invalid authentication system: %d\n", type);
        }
        return nullptr;
    }
    struct passwd pwbuf;
    struct passwd *pw = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pwbuf, buf, sizeof(buf), &pw) != 0 || pw == nullptr) {
        return nullptr;
    }
    return strdup(pw->pw_name);
}
