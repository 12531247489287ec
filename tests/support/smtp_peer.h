// A scripted SMTP server on 127.0.0.1 for mailer tests.
//
// It listens on a free port, takes one connection, greets, and answers each
// line with the code of its step (a reply "<code> peer\r\n"); it records
// every byte it receives.  Steps and their default codes:
//
//   GREETING 220   HELO 250   AUTH 334   LOGIN 334 (the line after AUTH)
//   PASS 235 (the line after that)   MAIL 250   RCPT 250   DATA 354
//   DOT 250 (the "." that ends the data)   QUIT 221   anything else 500
//
// Give other codes to make a step fail.  The session ends when the client
// closes; Wait() joins it.  A peer that is never called stops after its
// time limit.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

class SmtpPeer {
public:
    explicit SmtpPeer(std::map<std::string, std::string> mapCodes = {}, int nTimeLimitMs = 10000);
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer &) = delete;
    SmtpPeer &operator=(const SmtpPeer &) = delete;

    unsigned short Port() const { return m_wPort; }
    // Waits for the session to end (or the time limit); idempotent.
    void Wait();
    // After Wait(): whether a client connected, every byte received, the
    // command lines (outside the data, without "\r\n") and the data between
    // "DATA" and the final ".", byte for byte.
    bool Accepted() const { return m_bAccepted; }
    const std::string &Raw() const { return m_strRaw; }
    const std::vector<std::string> &Commands() const { return m_vCommands; }
    const std::string &Data() const { return m_strData; }

private:
    void run();
    std::string code_of(const std::string &strStep) const;

    std::map<std::string, std::string> m_mapCodes;
    int m_nTimeLimitMs;
    int m_hListen = -1;
    unsigned short m_wPort = 0;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    bool m_bAccepted = false;
    std::string m_strRaw;
    std::vector<std::string> m_vCommands;
    std::string m_strData;
};
