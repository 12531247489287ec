// A scripted SMTP server on 127.0.0.1 for mailer tests.
#include "tests/support/smtp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

// Plays an SMTP server for one client: the constructor opens a loopback socket and starts a thread
// on run(), which accepts, greets and then works as a line-driven state machine whose replies come
// from code_of(). When the socket cannot be set up the constructor throws, and no thread exists
// then. The records are plain members filled by that thread, so a test reads them after Wait() has
// joined it.
SmtpPeer::SmtpPeer(std::map<std::string, std::string> mapCodes, int nTimeLimitMs)
    : m_mapCodes(std::move(mapCodes)), m_nTimeLimitMs(nTimeLimitMs)
{
    m_hListen = socket(AF_INET, SOCK_STREAM, 0);
    if (m_hListen < 0) {
        throw std::runtime_error("smtp peer: socket");
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(m_hListen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(m_hListen, 1) != 0 || getsockname(m_hListen, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(m_hListen);
        throw std::runtime_error("smtp peer: bind");
    }
    // The port was bound as 0, so the system chose a free one; getsockname() has put it into addr.
    m_wPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { run(); });
}

SmtpPeer::~SmtpPeer()
{
    // run() looks at this flag only while it waits for a client; a connected session goes on until
    // the client closes or the time limit passes.
    m_bStop = true;
    Wait();
    close(m_hListen);
}

void SmtpPeer::Wait()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::string SmtpPeer::code_of(const std::string &strStep) const
{
    static const std::map<std::string, std::string> kDefaults = {
        {"GREETING", "220"}, {"HELO", "250"}, {"AUTH", "334"}, {"LOGIN", "334"},
        {"PASS", "235"},     {"MAIL", "250"}, {"RCPT", "250"}, {"DATA", "354"},
        {"DOT", "250"},      {"QUIT", "221"}, {"OTHER", "500"}};
    auto it = m_mapCodes.find(strStep);
    // A step missing from both maps makes at() throw, so a new step name in run() needs a default
    // here too.
    return it != m_mapCodes.end() ? it->second : kDefaults.at(strStep);
}

void SmtpPeer::run()
{
    using Clock = std::chrono::steady_clock;
    const auto tEnd = Clock::now() + std::chrono::milliseconds(m_nTimeLimitMs);
    // Clamped at 0 because poll() takes a negative timeout as no limit at all.
    auto ms_left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count();
        return ms < 0 ? 0 : (int)ms;
    };

    int fd = -1;
    while (fd < 0 && !m_bStop && ms_left() > 0) {
        struct pollfd pfd = {m_hListen, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            fd = accept(m_hListen, nullptr, nullptr);
        }
    }
    if (fd < 0) {
        return;
    }
    m_bAccepted = true;
    auto reply = [fd](const std::string &strCode) {
        std::string s = strCode + " peer\r\n";
        (void)send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    };
    reply(code_of("GREETING"));

    enum { CMD, LOGIN, PASS, DATA } eState = CMD;
    std::string strPending;
    char buf[4096];
    while (ms_left() > 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, ms_left()) <= 0) {
            break;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        m_strRaw.append(buf, (size_t)n);
        // TCP may cut a line anywhere: after "HELO a\r\nMA" the first line is answered and "MA"
        // waits here for its rest.
        strPending.append(buf, (size_t)n);
        size_t pos;
        while ((pos = strPending.find("\r\n")) != std::string::npos) {
            std::string strLine = strPending.substr(0, pos);
            strPending.erase(0, pos + 2);
            if (eState == DATA) {
                if (strLine == ".") {
                    eState = CMD;
                    reply(code_of("DOT"));
                } else {
                    // Dot-stuffing stays as sent: a line ".." is stored with both dots.
                    m_strData += strLine + "\r\n";
                }
                continue;
            }
            m_vCommands.push_back(strLine);
            if (eState == LOGIN) {
                eState = PASS;
                reply(code_of("LOGIN"));
                continue;
            }
            if (eState == PASS) {
                eState = CMD;
                reply(code_of("PASS"));
                continue;
            }
            std::string strVerb = strLine.substr(0, strLine.find(' '));
            for (auto &c : strVerb)
                c = (char)toupper((unsigned char)c);
            if (strVerb == "HELO" || strVerb == "MAIL" || strVerb == "RCPT" || strVerb == "QUIT") {
                reply(code_of(strVerb));
            } else if (strVerb == "AUTH") {
                std::string strCode = code_of("AUTH");
                // Only a 3xx code opens the login exchange; with "535" the state stays CMD and the
                // next line is read as a command.
                if (strCode[0] == '3')
                    eState = LOGIN;
                reply(strCode);
            } else if (strVerb == "DATA") {
                std::string strCode = code_of("DATA");
                if (strCode[0] == '3')
                    eState = DATA;
                reply(strCode);
            } else {
                reply(code_of("OTHER"));
            }
        }
    }
    close(fd);
}
