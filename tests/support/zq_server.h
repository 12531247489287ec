// A test server that speaks the database server's wire protocol, for the
// client library's tests, its fuzz seeds, its benchmark and the
// tools/zq_testserver program (plain C++ and POSIX, no test framework).
//
// It listens on 127.0.0.1 (a free port, Port()), serves each connection on
// its own thread, and:
//   - takes the start-up packet (recording user and database) or a cancel
//     request (recording its 16 bytes);
//   - authenticates as told: trust, MD5 with a salt (checking the answer
//     with a standard MD5), refusal ('E' instead of a request), a message
//     that is no request, an unsupported method, or silence;
//   - answers each statement: values set by the test (one row, one
//     column), commands, "alter database archivelog"/"noarchivelog" (which
//     switch ArchiveMode()), a many-row result, and the start-up encoding
//     query; anything else gets an error; a text of several statements
//     separated by ";" is answered statement by statement, then ready;
//   - logs every statement in the order it arrived;
//   - misbehaves on demand, for one statement or all, a number of times:
//     an error answer, no row, a non-numeric value, a delay, closing in
//     the middle of a message, every byte sent alone, an unknown message
//     type, a value with a huge length, or a connection reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zqtest {

enum class ZqAuth {
    Trust,       // 'R' 0
    Md5,         // 'R' 5 with the salt; the answer is checked
    Refuse,      // 'E' instead of an authentication request
    NotAuth,     // a message that is neither 'R' nor 'E'
    Unsupported, // 'R' 3
    Silent,      // nothing at all
};

enum class ZqMisbehave {
    None,
    ErrorAnswer,      // 'E' then 'Z'
    NoRow,            // row description, no row
    NonNumeric,       // the value "not-a-number"
    Delay,            // the answer after the delay
    CloseMidMessage,  // half of the answer, then close
    SingleByteSplits, // the answer one byte per send
    UnknownType,      // a message of type 'Y' first
    HugeLength,       // a row whose value claims 0x7FFFFFF0 bytes
    Reset,            // the connection reset (RST) instead of an answer
};

// Builds server messages: a type byte, big-endian integers, NUL-ended texts.
struct ZqMsg {
    std::string b;
    ZqMsg &c(char ch);
    ZqMsg &i16(uint16_t v);
    ZqMsg &i32(uint32_t v);
    ZqMsg &s(const std::string &text); // with its NUL
    ZqMsg &raw(const std::string &bytes);
};

// The statement the client sends during start-up to learn the encoding.
extern const char *const kZqEncodingQuery;

class ZqServer {
public:
    ZqServer();
    ~ZqServer();
    ZqServer(const ZqServer &) = delete;
    ZqServer &operator=(const ZqServer &) = delete;

    int Port() const { return m_port; }

    void SetAuth(ZqAuth auth, const std::string &password = "", const uint8_t salt[4] = nullptr);
    void SetBackendKey(int32_t pid, int32_t key);
    // A statement answered with one row of one column holding the value.
    void SetValue(const std::string &sql, const std::string &value);
    // A statement answered with nRows rows of one column ("1", "2", ...).
    void SetRows(const std::string &sql, int64_t nRows);
    // A statement answered as a command without rows.
    void SetCommand(const std::string &sql);
    // The value a fast-path call answers with.
    void SetFunctionAnswer(const std::string &bytes);
    // Misbehaves for sql (every statement when empty) the next `times`
    // times (-1: always).
    void SetMisbehave(ZqMisbehave how, const std::string &sql = "", int times = -1, int delayMs = 0);
    void SetArchiveMode(bool on);

    bool ArchiveMode() const;
    // Every statement in arrival order, without the start-up encoding query.
    std::vector<std::string> Statements() const;
    void ClearStatements();
    int Connections() const { return m_connections.load(); }
    std::vector<std::string> CancelRequests() const; // 16 raw bytes each
    std::string LastStartupUser() const;
    std::string LastStartupDatabase() const;
    std::string LastPasswordPacket() const; // the 36 bytes after the length
    std::string LastStartupPacket() const;  // the 2440 bytes after the length

    // The bytes the server sends for a one-row answer of the value (for
    // benchmarks that replay them over a plain socket).
    static std::string RowAnswer(const std::string &column, const std::string &value);
    static std::string RowsAnswer(const std::string &column, int64_t nRows);

private:
    void AcceptLoop();
    void Serve(int fd);
    bool Startup(int fd);
    // Answers one statement; without bLast the final ready message is left
    // for the statement that follows in the same query text.
    void Answer(int fd, const std::string &sql, bool bLast, bool *closeAfter);
    bool SendMisbehaving(int fd, const std::string &bytes, ZqMisbehave how, int delayMs);
    bool TakeMisbehave(const std::string &sql, ZqMisbehave *how, int *delayMs);
    bool ReadFull(int fd, void *buf, size_t n);
    // Buffered reads of a session's queries: Fill makes at least `need`
    // bytes available in `in` (reading what the socket has).
    bool Fill(int fd, std::string &in, size_t need);
    bool WriteAll(int fd, const void *buf, size_t n);
    bool SleepMs(int ms);

    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_sessions;
    std::vector<int> m_sessionFds;
    ZqAuth m_auth = ZqAuth::Trust;
    std::string m_password;
    uint8_t m_salt[4] = {1, 2, 3, 4};
    int32_t m_pid = 4242;
    int32_t m_key = 777;
    std::map<std::string, std::string> m_values;
    std::map<std::string, std::string> m_rows; // the whole answer, built once
    std::map<std::string, bool> m_commands;
    std::string m_fnAnswer;
    ZqMisbehave m_misbehave = ZqMisbehave::None;
    std::string m_misbehaveSql;
    int m_misbehaveTimes = 0;
    int m_delayMs = 0;
    bool m_archive = false;
    std::vector<std::string> m_statements;
    std::vector<std::string> m_cancels;
    std::string m_user;
    std::string m_database;
    std::string m_passwordPacket;
    std::string m_startupPacket;
};

} // namespace zqtest
