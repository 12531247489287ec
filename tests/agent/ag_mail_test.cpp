// SMTP client and its Base64 encoder, against a scripted peer on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agent/ag_mail.h"
#include "agent/ag_mail_base64.h"
#include "tests/support/smtp_peer.h"

namespace {

using Codes = std::map<std::string, std::string>;

// Encodes with line breaks, or as a single line when bLines is false. The buffer is sized for the
// form with breaks, which is never the shorter one, and is then cut to the returned count.
std::string b64(const std::string &s, bool bLines = true)
{
    std::string out((size_t)Base64EncodeSize((Int32_t)s.size()) + 8, '\0');
    Int32_t n =
        bLines ? Base64_Encode(reinterpret_cast<const Uint8_t *>(s.data()), (Int32_t)s.size(), out.data())
               : ag_base64_encode_line(reinterpret_cast<const Uint8_t *>(s.data()), (Int32_t)s.size(),
                                       out.data());
    out.resize((size_t)n);
    return out;
}

// Clearing the struct first makes every unset field an empty string, and an empty login means no
// AUTH. The body is only pointed to, so a test can swap in another text that stays alive during
// the send.
SmtpMailInfo make_mail(const char *szRcpt, const char *szLogin = "", const char *szPwd = "")
{
    SmtpMailInfo m;
    memset(&m, 0, sizeof(m));
    snprintf(m.szRecipients, sizeof(m.szRecipients), "%s", szRcpt);
    snprintf(m.szSender, sizeof(m.szSender), "%s", "agent@example.org");
    snprintf(m.szLoginName, sizeof(m.szLoginName), "%s", szLogin);
    snprintf(m.szPassword, sizeof(m.szPassword), "%s", szPwd);
    snprintf(m.szSubject, sizeof(m.szSubject), "%s", "backup done");
    m.szBody = "all fine";
    return m;
}

// A port on loopback that nobody listens on.
unsigned short closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 asks the kernel to pick a free port, and getsockname reads back which one. Closing
    // the socket leaves that port without a listener.
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

} // namespace

TEST(Base64, KnownTextsAndLineBreaks)
{
    EXPECT_EQ(b64("abc"), "YWJj");
    EXPECT_EQ(b64("a"), "YQ==");
    EXPECT_EQ(b64("ab"), "YWI=");

    // 57 bytes are 19 groups of 3 and give 76 characters, a full line. A full line gets its break
    // even at the end of the text, hence 78. The 58th byte adds the 4 characters "eA==" with no
    // break after them, hence 82.
    std::string s57(57, 'x');
    std::string e57 = b64(s57);
    ASSERT_EQ(e57.size(), 78u);
    EXPECT_EQ(e57.substr(76), "\r\n");
    EXPECT_EQ(Base64EncodeSize(57), 78);

    std::string s58(58, 'x');
    std::string e58 = b64(s58);
    ASSERT_EQ(e58.size(), 82u);
    EXPECT_EQ(e58.substr(76, 2), "\r\n");
    EXPECT_EQ(e58.substr(78), "eA==");
}

// Every length up to several lines: the size formula is exact, and the text
// without its line breaks is the standard encoding.
TEST(Base64, MatchesReferenceEncoderAndSizeForEveryLength)
{
    std::vector<Uint8_t> in(400);
    // The factor 37 is odd, so 256 steps in a row pass through every byte value, and 400 bytes
    // cover them all.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (Uint8_t)(i * 37 + 11);
    for (Int32_t len = 1; len <= (Int32_t)in.size(); len++) {
        // The 4 guard characters lie just past the computed size. '#' is not in the Base64
        // alphabet, so an overrun shows up, and so would a terminator, which the encoder does not
        // write.
        std::string out((size_t)Base64EncodeSize(len) + 4, '#');
        Int32_t n = Base64_Encode(in.data(), len, out.data());
        ASSERT_EQ(n, Base64EncodeSize(len)) << len;
        ASSERT_EQ(out.substr((size_t)n), "####") << "wrote past its size, len " << len;
        out.resize((size_t)n);
        // Breaks exactly after every 76 characters of text.
        std::string flat;
        // Counts the characters since the last break and is reset at each one, so a break in any
        // other column fails.
        size_t col = 0;
        for (size_t i = 0; i < out.size(); i++) {
            if (out[i] == '\r') {
                ASSERT_EQ(col, 76u) << len;
                ASSERT_EQ(out[i + 1], '\n');
                i++;
                col = 0;
                continue;
            }
            flat.push_back(out[i]);
            col++;
        }
        // EVP_EncodeBlock adds a terminator that its result does not count, which needs the extra
        // byte. A length of 4 gives 8 characters plus 1.
        std::string ref(4 * ((len + 2) / 3) + 1, '\0');
        int nRef = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(ref.data()), in.data(), len);
        ref.resize((size_t)nRef);
        ASSERT_EQ(flat, ref) << len;
    }
}

TEST(Base64, RefusesNullAndEmptyInputAndGivesDecodeBound)
{
    char out[8] = "zzzzzzz";
    const Uint8_t in[] = {1, 2, 3};
    EXPECT_EQ(Base64_Encode(nullptr, 3, out), 0);
    EXPECT_EQ(Base64_Encode(in, 0, out), 0);
    EXPECT_EQ(Base64_Encode(in, 3, nullptr), 0);
    // A refused call returns 0 and leaves the output as it was.
    EXPECT_STREQ(out, "zzzzzzz");
    EXPECT_EQ(Base64EncodeSize(0), 0);
    EXPECT_EQ(Base64DecodeSize(4), 3);
    // The size is an upper bound: characters are rounded up to groups of 4, each worth 3 bytes, so
    // 5 gives 6. Line breaks count as characters, so 78 gives 60 although such a line holds only
    // 57 bytes.
    EXPECT_EQ(Base64DecodeSize(5), 6);
    EXPECT_EQ(Base64DecodeSize(78), 60);
}

TEST(SendMailToOpr, LogsInAndMailsTwoRecipients)
{
    SmtpPeer peer;
    SmtpMailInfo m = make_mail("ops@example.org;dba@example.org", "mailer", "s3cret");
    m.szBody = "line one\r\nline two";
    ASSERT_EQ(SendMailToOpr("127.0.0.1", peer.Port(), &m), 0);
    // The peer's record is read only after Wait, when the session is over.
    peer.Wait();

    std::vector<std::string> expected = {"HELO Server",
                                         "AUTH LOGIN",
                                         b64("mailer", false),
                                         b64("s3cret", false),
                                         "MAIL From: <agent@example.org>",
                                         "RCPT TO: <ops@example.org>",
                                         "RCPT TO: <dba@example.org>",
                                         "DATA",
                                         "QUIT"};
    EXPECT_EQ(peer.Commands(), expected);
    // Both recipients were announced with RCPT, but the To header names only the first. The body
    // lacked a final line break, and the client adds one so that the closing dot stands on its own
    // line.
    EXPECT_EQ(peer.Data(),
              "Date: 0\r\nFrom: <agent@example.org>\r\nTo: <ops@example.org>\r\nSubject: backup done\r\n"
              "X-Mailer: VantorelScheduler\r\n\r\nline one\r\nline two\r\n");
    // The field was split in place: it now reads as its first recipient.
    EXPECT_STREQ(m.szRecipients, "ops@example.org");
}

TEST(SendMailToOpr, DotStuffsBodyLinesSoOnlyTheFinalDotEndsTheData)
{
    SmtpPeer peer;
    SmtpMailInfo m = make_mail("ops@example.org");
    // A dot is doubled only at the start of a line, and a bare line feed also starts one: "..two"
    // arrives as "...two". The dot inside "middle. dot" stays single, and the line feed is passed
    // on unchanged.
    m.szBody = ".starts with a dot\r\n.\r\nmiddle. dot\n..two";
    ASSERT_EQ(SendMailToOpr("127.0.0.1", peer.Port(), &m), 0);
    peer.Wait();
    const std::string &data = peer.Data();
    // The first empty line ends the headers, and the 4 skips its two line breaks.
    size_t body = data.find("\r\n\r\n") + 4;
    EXPECT_EQ(data.substr(body), "..starts with a dot\r\n..\r\nmiddle. dot\n...two\r\n");
    // The peer saw exactly one terminating "." line and then QUIT.
    EXPECT_EQ(peer.Commands().back(), "QUIT");
}

TEST(SendMailToOpr, EmptyLoginSendsNoAuthAndSenderFailureIsStep7)
{
    // The map overrides the reply for the named step. After the 550 the client stops at once, so
    // neither RCPT nor QUIT follows.
    SmtpPeer peer(Codes{{"MAIL", "550"}});
    SmtpMailInfo m = make_mail("ops@example.org");
    EXPECT_EQ(SendMailToOpr("127.0.0.1", peer.Port(), &m), 7);
    peer.Wait();
    std::vector<std::string> expected = {"HELO Server", "MAIL From: <agent@example.org>"};
    EXPECT_EQ(peer.Commands(), expected);
}

TEST(SendMailToOpr, EachFailingReplyGivesItsStepNumber)
{
    // The result tells a caller which step failed, so these numbers must stay stable. A rejected
    // first recipient ends the send before the second is tried. DOT leaves DATA as the last
    // command because the text and its closing dot are not recorded as commands.
    struct Case {
        const char *szStep;
        const char *szCode;
        Int32_t dwResult;
        const char *szLastCommand; // last line the peer saw, null for none
        const char *szPrinted;
    } cases[] = {
        {"GREETING", "421", 2, nullptr, "ConnectToSMTPServer failed!"},
        {"HELO", "500", 3, "HELO Server", "HELO Server failed!"},
        {"AUTH", "504", 4, "AUTH LOGIN", "AUTH LOGIN failed!"},
        {"LOGIN", "535", 5, nullptr, "SendSMTPCommand base64_login failed!"},
        {"PASS", "535", 6, nullptr, "SendSMTPCommand base64_pwd failed!"},
        {"MAIL", "451", 7, "MAIL From: <agent@example.org>", "SendSMTPCommand mailfrom failed!"},
        {"RCPT", "550", 8, "RCPT TO: <ops@example.org>", "SendSMTPCommand mailto failed!"},
        {"DATA", "451", 9, "DATA", "SendSMTPCommand DATA failed!"},
        {"DOT", "554", 12, "DATA", "SendSMTPCommand \".\" failed!"},
        {"QUIT", "500", 13, "QUIT", "SendSMTPCommand QUIT failed!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szStep);
        // Each row needs a new peer, because the client leaves the session wherever it fails.
        SmtpPeer peer(Codes{{c.szStep, c.szCode}});
        SmtpMailInfo m = make_mail("ops@example.org;dba@example.org", "mailer", "pw");
        // The client reports the failed step on standard output. The capture must end within the
        // same row, since only one can be active at a time.
        testing::internal::CaptureStdout();
        EXPECT_EQ(SendMailToOpr("127.0.0.1", peer.Port(), &m), c.dwResult);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.szPrinted) + "\n");
        peer.Wait();
        // A null here skips the check. That also covers LOGIN and PASS, whose last line is an
        // encoded credential.
        if (c.szLastCommand != nullptr) {
            ASSERT_FALSE(peer.Commands().empty());
            EXPECT_EQ(peer.Commands().back(), c.szLastCommand);
        }
    }
}

TEST(SendMailToOpr, ReachesServerByNameAndUnreachableServerIsStep2)
{
    SmtpPeer peer;
    SmtpMailInfo m = make_mail("ops@example.org");
    EXPECT_EQ(SendMailToOpr("localhost", peer.Port(), &m), 0);
    peer.Wait();
    EXPECT_EQ(peer.Commands().back(), "QUIT");

    SmtpMailInfo m2 = make_mail("ops@example.org");
    // A refused connection gives the same step 2 as a bad greeting, so the number alone does not
    // tell them apart. A null server name is an argument error instead.
    EXPECT_EQ(SendMailToOpr("127.0.0.1", closed_port(), &m2), 2);
    EXPECT_EQ(SendMailToOpr(nullptr, 25, &m2), SMTP_STEP_ARGUMENTS);
}

// A credential long enough to fill a Base64 line still goes out as one
// protocol line.
TEST(SendMailToOpr, LongCredentialsAreSentOnOneLine)
{
    SmtpPeer peer;
    // 63 bytes encode to 84 characters, beyond the 76 of a Base64 line. A break inside would make
    // the server take the rest as the answer to its next question.
    std::string strLogin(63, 'L');
    std::string strPwd(60, 'p');
    SmtpMailInfo m = make_mail("ops@example.org", strLogin.c_str(), strPwd.c_str());
    ASSERT_EQ(SendMailToOpr("127.0.0.1", peer.Port(), &m), 0);
    peer.Wait();
    ASSERT_GE(peer.Commands().size(), 4u);
    EXPECT_EQ(peer.Commands()[2], b64(strLogin, false));
    EXPECT_EQ(peer.Commands()[2].size(), 84u);
    EXPECT_EQ(peer.Commands()[3], b64(strPwd, false));
    EXPECT_EQ(peer.Commands()[4], "MAIL From: <agent@example.org>");
}

TEST(SendMailToOpr, FieldWithLineBreakIsRefusedBeforeConnecting)
{
    // Each row spoils one field and expects the number of the step that would have sent it. The
    // break in the recipients stands after the second address, so the field must be checked to its
    // end. The last row leaves no terminator in the sender, so the check has to stop at the size
    // of the field.
    struct Case {
        const char *szWhat;
        Int32_t dwStep;
        void (*fnSpoil)(SmtpMailInfo &);
    } cases[] = {
        {"login", 5, [](SmtpMailInfo &m) { strcpy(m.szLoginName, "a\r\nQUIT"); }},
        {"password", 6, [](SmtpMailInfo &m) { strcpy(m.szPassword, "pw\n"); }},
        {"sender", 7, [](SmtpMailInfo &m) { strcpy(m.szSender, "a@b>\r\nRCPT TO: <evil@x"); }},
        {"recipients", 8, [](SmtpMailInfo &m) { strcpy(m.szRecipients, "a@b;c@d\r\n"); }},
        {"subject", 10, [](SmtpMailInfo &m) { strcpy(m.szSubject, "hi\r\nBcc: evil@x"); }},
        {"unterminated sender", 7, [](SmtpMailInfo &m) { memset(m.szSender, 'a', sizeof(m.szSender)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szWhat);
        SmtpPeer peer(Codes{}, 100);
        SmtpMailInfo m = make_mail("ops@example.org", "mailer", "pw");
        c.fnSpoil(m);
        EXPECT_EQ(SendMailToOpr("127.0.0.1", peer.Port(), &m), c.dwStep);
        peer.Wait();
        // No connection may have been made, which shows that the fields are checked before the
        // first byte goes out.
        EXPECT_FALSE(peer.Accepted());
    }
}

// A first recipient so long that the header block cannot hold it is not
// cut short: the header step fails.
TEST(SendMailToOpr, HeaderThatDoesNotFitFailsStep10)
{
    SmtpPeer peer;
    SmtpMailInfo m = make_mail("");
    // The address has 992 characters. It passes the RCPT step, and only the header block, which
    // adds its own text around it, runs out of room.
    std::string strRcpt = std::string(990, 'r') + "@x";
    snprintf(m.szRecipients, sizeof(m.szRecipients), "%s", strRcpt.c_str());
    EXPECT_EQ(SendMailToOpr("127.0.0.1", peer.Port(), &m), 10);
    peer.Wait();
    // The failure comes after DATA was accepted, so the client leaves without QUIT, and no part of
    // the header has reached the peer.
    EXPECT_EQ(peer.Commands().back(), "DATA");
    EXPECT_EQ(peer.Data(), "");
}
