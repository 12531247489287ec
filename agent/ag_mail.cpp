// SMTP client that mails a message to an operator.
#include "agent/ag_mail.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "agent/ag_mail_base64.h"

namespace {

// Sends all bytes; false when a send fails or moves nothing.
bool mail_send_all(Int32_t hSock, const char *pData, Size_t dwLen)
{
    // send may take part of the data: if it takes 6 of 10 bytes, the next round sends the
    // remaining 4.
    while (dwLen > 0) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise
        // SIGPIPE could end the process.
        ssize_t n = send(hSock, pData, dwLen, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        pData += n;
        dwLen -= (Size_t)n;
    }
    return true;
}

// A field may go out when it ends within its array and holds no line break.
bool mail_field_ok(const char *szField, Size_t dwSize)
{
    // The order matters: strpbrk runs up to the terminator, so memchr must first prove that one
    // lies inside the array. A line break would end the SMTP line early and make the rest of the
    // field a line of its own.
    return memchr(szField, '\0', dwSize) != nullptr && strpbrk(szField, "\r\n") == nullptr;
}

// The step whose field is unfit to be sent, or 0 when every field may go out.
Int32_t mail_check_fields(const SmtpMailInfo *pInfo)
{
    // The numbers returned here are those mail_dialogue gives for the step that would send the
    // field, so a caller sees one numbering whether the field is refused here or by the server.
    if (!mail_field_ok(pInfo->szLoginName, sizeof(pInfo->szLoginName))) {
        puts("The login name contains a line break or is too long, mail not sent!");
        return 5;
    }
    // The password is checked only with a login name present, because without one the dialogue
    // skips authentication and leaves the password unused.
    if (pInfo->szLoginName[0] != '\0' && !mail_field_ok(pInfo->szPassword, sizeof(pInfo->szPassword))) {
        puts("The password contains a line break or is too long, mail not sent!");
        return 6;
    }
    if (!mail_field_ok(pInfo->szSender, sizeof(pInfo->szSender))) {
        puts("The sender contains a line break or is too long, mail not sent!");
        return 7;
    }
    if (!mail_field_ok(pInfo->szRecipients, sizeof(pInfo->szRecipients))) {
        puts("The recipients contain a line break or are too long, mail not sent!");
        return 8;
    }
    if (!mail_field_ok(pInfo->szSubject, sizeof(pInfo->szSubject))) {
        puts("The subject contains a line break or is too long, mail not sent!");
        return 10;
    }
    return 0;
}

// Base64 of a credential on one line, in a new buffer; null when it cannot
// be allocated.
char *mail_encode_credential(const char *szText)
{
    Int32_t dwLen = (Int32_t)strlen(szText);
    // Base64 writes 4 characters for each started group of 3 bytes, plus one for the terminator: 5
    // bytes make 2 groups, so 9 bytes are allocated.
    char *szOut = static_cast<char *>(calloc((Size_t)(4 * ((dwLen + 2) / 3)) + 1, 1));
    if (szOut != nullptr) {
        ag_base64_encode_line(reinterpret_cast<const Uint8_t *>(szText), dwLen, szOut);
    }
    return szOut;
}

// Wipes a credential before its memory returns to the heap. explicit_bzero is used because a plain
// memset before free may be optimized away. Null is accepted, for a dialogue that ended before
// encoding anything.
void mail_free_secret(char *sz)
{
    if (sz != nullptr) {
        explicit_bzero(sz, strlen(sz));
        free(sz);
    }
}

// Tries the host as a dotted IPv4 address first, which needs no lookup, and otherwise takes the
// first address the resolver returns.
bool mail_resolve(const char *szHost, struct in_addr *pAddr)
{
    if (inet_pton(AF_INET, szHost, pAddr) == 1) {
        return true;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Restricting the lookup to IPv4 is what makes the cast of the result to sockaddr_in valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *pRes = nullptr;
    if (getaddrinfo(szHost, nullptr, &hints, &pRes) != 0 || pRes == nullptr) {
        return false;
    }
    *pAddr = reinterpret_cast<struct sockaddr_in *>(pRes->ai_addr)->sin_addr;
    freeaddrinfo(pRes);
    return true;
}

// The mail's dialogue after the greeting; the step number that failed or 0.
// The caller owns the socket and frees the encoded credentials.
Int32_t mail_dialogue(Int32_t hSock, SmtpMailInfo *pInfo, char **pszLogin, char **pszPwd)
{
    // The server accepts these commands only in this order, and each must get its expected reply
    // code before the next goes out.
    if (SendSMTPCommand(hSock, "HELO Server", "250") != 0) {
        puts("HELO Server failed!");
        return 3;
    }
    // An empty login name means a server without authentication: the dialogue goes straight on to
    // the sender.
    if (pInfo->szLoginName[0] != '\0') {
        if (SendSMTPCommand(hSock, "AUTH LOGIN", "334") != 0) {
            puts("AUTH LOGIN failed!");
            return 4;
        }
        *pszLogin = mail_encode_credential(pInfo->szLoginName);
        // The buffer is already stored through the caller's pointer here, so SendMailToOpr wipes
        // and frees it whichever return is taken below.
        if (*pszLogin == nullptr) {
            puts("malloc base64_login failed!");
            return 5;
        }
        if (SendSMTPCommand(hSock, *pszLogin, "334") != 0) {
            puts("SendSMTPCommand base64_login failed!");
            return 5;
        }
        *pszPwd = mail_encode_credential(pInfo->szPassword);
        if (*pszPwd == nullptr) {
            puts("malloc base64_pwd failed!");
            return 6;
        }
        // 334 asks for the next credential, whereas 235 reports that authentication succeeded.
        if (SendSMTPCommand(hSock, *pszPwd, "235") != 0) {
            puts("SendSMTPCommand base64_pwd failed!");
            return 6;
        }
    }

    char szCmd[SMTP_CMD_BUF];
    int n = snprintf(szCmd, sizeof(szCmd), "MAIL From: <%s>", pInfo->szSender);
    // A result as long as the buffer or longer means the address was cut, so the command is given
    // up instead of naming a different mailbox.
    if (n < 0 || (Size_t)n >= sizeof(szCmd) || SendSMTPCommand(hSock, szCmd, "250") != 0) {
        puts("SendSMTPCommand mailfrom failed!");
        return 7;
    }

    // Split the field in place: the text before each ";" is one recipient,
    // the text after the last one (the whole field without any) the last.
    char *pRcpt = pInfo->szRecipients;
    // With "a;b" the first round ends the text at "a" and sends it, and the second finds no
    // separator, sends "b" and leaves the loop.
    for (;;) {
        char *pSep = strchr(pRcpt, ';');
        if (pSep != nullptr) {
            *pSep = '\0';
        }
        n = snprintf(szCmd, sizeof(szCmd), "RCPT TO: <%s>", pRcpt);
        if (n < 0 || (Size_t)n >= sizeof(szCmd) || SendSMTPCommand(hSock, szCmd, "250") != 0) {
            puts("SendSMTPCommand mailto failed!");
            return 8;
        }
        if (pSep == nullptr) {
            break;
        }
        pRcpt = pSep + 1;
    }

    // After 354 the server takes everything as message text until a line holding a single dot.
    // Header and body therefore read no reply; the next one follows the dot.
    if (SendSMTPCommand(hSock, "DATA", "354") != 0) {
        puts("SendSMTPCommand DATA failed!");
        return 9;
    }
    if (SendMailHeader(hSock, pInfo) != 0) {
        puts("SendMailHeader failed!");
        return 10;
    }
    if (SendMailBody(hSock, pInfo) != 0) {
        puts("SendMailBody failed!");
        return 11;
    }
    // SendMailBody has ended its text with a line break and SendSMTPCommand adds another, so the
    // dot stands alone on its line. The 250 means the server has accepted the message.
    if (SendSMTPCommand(hSock, ".", "250") != 0) {
        puts("SendSMTPCommand \".\" failed!");
        return 12;
    }
    // Step 13 is reported after the message was accepted, so it does not mean that the mail was
    // refused.
    if (SendSMTPCommand(hSock, "QUIT", "221") != 0) {
        puts("SendSMTPCommand QUIT failed!");
        return 13;
    }
    return 0;
}

} // namespace

// Collects a reply until a received piece ends in a newline, the buffer is full, or the connection
// ends or fails. The result is the number of bytes, not the SMTP code. No terminator is written:
// callers pass a zeroed buffer one byte larger than SMTP_REPLY_BUF.
Int32_t RecvResponseCode(Int32_t hSock, char *szReply)
{
    if (szReply == nullptr) {
        return 0;
    }
    Size_t dwGot = 0;
    while (dwGot < SMTP_REPLY_BUF) {
        ssize_t n = recv(hSock, szReply + dwGot, SMTP_REPLY_BUF - dwGot, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        dwGot += (Size_t)n;
        if (szReply[dwGot - 1] == '\n') {
            break;
        }
    }
    return (Int32_t)dwGot;
}

Int32_t SendSMTPCommand(Int32_t hSock, const char *szCmd, const char *szExpect)
{
    if (szCmd == nullptr || szExpect == nullptr) {
        return 1;
    }
    char szLine[SMTP_CMD_BUF];
    // With the line end and terminator added, a command may have at most SMTP_CMD_BUF - 3
    // characters.
    int n = snprintf(szLine, sizeof(szLine), "%s\r\n", szCmd);
    // A command cut short would lose its line end and run into the next one.
    bool bSent = n > 0 && (Size_t)n < sizeof(szLine) && mail_send_all(hSock, szLine, (Size_t)n);
    // The line may hold a credential.
    explicit_bzero(szLine, sizeof(szLine));
    if (!bSent) {
        return 1;
    }
    char szReply[SMTP_REPLY_BUF + 1] = {0};
    // The count can be ignored: if nothing arrives, the zeroed buffer is an empty text, which
    // fails the comparison below.
    RecvResponseCode(hSock, szReply);
    // Compares just the three-digit code, so "250 OK" satisfies "250" whatever text follows.
    return strncasecmp(szReply, szExpect, 3) == 0 ? 0 : 1;
}

Int32_t SendMailHeader(Int32_t hSock, const SmtpMailInfo *pInfo)
{
    if (pInfo == nullptr) {
        return 1;
    }
    char szHeader[SMTP_CMD_BUF];
    int n = snprintf(szHeader, sizeof(szHeader),
                     "Date: %s\r\nFrom: <%s>\r\nTo: <%s>\r\nSubject: %s\r\nX-Mailer: VantorelScheduler\r\n",
                     "0", pInfo->szSender, pInfo->szRecipients, pInfo->szSubject);
    if (n < 0 || (Size_t)n >= sizeof(szHeader)) {
        return 1;
    }
    // The empty line separates header from body; without it the server's readers would take the
    // body's first lines as header fields.
    if (!mail_send_all(hSock, szHeader, (Size_t)n) || !mail_send_all(hSock, "\r\n", 2)) {
        return 1;
    }
    return 0;
}

Int32_t SendMailBody(Int32_t hSock, const SmtpMailInfo *pInfo)
{
    if (pInfo == nullptr) {
        return 1;
    }
    const char *szBody = pInfo->szBody != nullptr ? pInfo->szBody : "";
    // Transparency: a line that begins with "." gets one more in front, so
    // that only the final "." command ends the data.
    std::string strOut;
    strOut.reserve(strlen(szBody) + 16);
    // The body's first character starts a line too, since the header ended with an empty line.
    // "a\n.b" thus goes out as "a\n..b" plus the closing line break.
    bool bLineStart = true;
    for (const char *p = szBody; *p != '\0'; p++) {
        if (bLineStart && *p == '.') {
            strOut.push_back('.');
        }
        strOut.push_back(*p);
        bLineStart = *p == '\n';
    }
    strOut.append("\r\n");
    return mail_send_all(hSock, strOut.data(), strOut.size()) ? 0 : 1;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
Int32_t ConnectToSMTPServer(const char *szHost, Uint16_t wPort)
{
    if (szHost == nullptr) {
        return -1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    if (!mail_resolve(szHost, &addr.sin_addr)) {
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        return -1;
    }
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    char szReply[SMTP_REPLY_BUF + 1] = {0};
    // The greeting is read here so that the reply to the first command is not mistaken for it.
    if (rc != 0 || RecvResponseCode(fd, szReply) <= 0 || strncasecmp(szReply, "220", 3) != 0) {
        // close may change errno, so the value from the failed step is kept across it.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

Int32_t SendMailToOpr(const char *szHost, Uint16_t wPort, SmtpMailInfo *pInfo)
{
    if (szHost == nullptr || pInfo == nullptr) {
        return SMTP_STEP_ARGUMENTS;
    }
    // Checking comes before connecting, so an unfit field costs no connection and leaves no
    // half-finished dialogue on the server.
    Int32_t dwStep = mail_check_fields(pInfo);
    if (dwStep != 0) {
        return dwStep;
    }
    Int32_t hSock = ConnectToSMTPServer(szHost, wPort);
    if (hSock < 0) {
        puts("ConnectToSMTPServer failed!");
        return 2;
    }
    // Both start as null because the dialogue may stop, or skip authentication, before it sets
    // them.
    char *szLogin = nullptr;
    char *szPwd = nullptr;
    dwStep = mail_dialogue(hSock, pInfo, &szLogin, &szPwd);
    // Reached after success and failure alike, so the socket is closed and the encoded credentials
    // are wiped whatever step the dialogue ended at.
    shutdown(hSock, SHUT_RDWR);
    close(hSock);
    mail_free_secret(szLogin);
    mail_free_secret(szPwd);
    return dwStep;
}
