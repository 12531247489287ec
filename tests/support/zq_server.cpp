// The wire-protocol test server: see zq_server.h.
#include "tests/support/zq_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "os/bytes.h"

namespace zqtest {

// Acts as a scripted database server on a loopback port: AcceptLoop() gives each connection a
// thread in Serve(), which runs Startup() and then reads messages until the client leaves, a reply
// calls for a close or m_stop is set. Query texts are split into statements; Answer() looks each
// up in the script, lets TakeMisbehave() spoil the reply and sends it. Tests may change the script
// and read the records while sessions run, so both sit behind m_mutex. Waits for input poll in 50
// ms steps so that the destructor's m_stop is noticed.
const char *const kZqEncodingQuery = "begin; select getdatabaseencoding(); commit";

ZqMsg &ZqMsg::c(char ch)
{
    b.push_back(ch);
    return *this;
}

ZqMsg &ZqMsg::i16(uint16_t v)
{
    char t[2];
    kv_put_be16(t, v);
    b.append(t, 2);
    return *this;
}

ZqMsg &ZqMsg::i32(uint32_t v)
{
    char t[4];
    kv_put_be32(t, v);
    b.append(t, 4);
    return *this;
}

// The NUL ends the text on the wire, so s("") still adds one byte.
ZqMsg &ZqMsg::s(const std::string &text)
{
    b.append(text);
    b.push_back('\0');
    return *this;
}

ZqMsg &ZqMsg::raw(const std::string &bytes)
{
    b.append(bytes);
    return *this;
}

namespace {

using Msg = ZqMsg;

// Both lengths count their own four bytes, so Startup() reads 2440 or 12 more bytes after them.
constexpr uint32_t kStartupLength = 2444;
constexpr uint32_t kCancelLength = 16;
constexpr uint32_t kCancelCode = 80877102;

std::string RowDescription(const std::string &column)
{
    Msg m;
    m.c('T').i16(1).c(0).s(column).s(column).s("").s("").i32(25).i16(0xFFFF).i32(0xFFFFFFFF);
    return m.b;
}

// The length counts its own four bytes: "abc" is announced as 7, and the whole row takes 9 bytes.
std::string DataRow(const std::string &value)
{
    Msg m;
    m.c('D').c((char)0x80).i32((uint32_t)value.size() + 4).raw(value);
    return m.b;
}

std::string Error(const std::string &sqlState, const std::string &text)
{
    Msg m;
    m.c('E').s(sqlState).s(text);
    return m.b;
}

// Each byte gives its high half first, so 0x3f becomes "3f" and the 16-byte digest 32 lower-case
// characters; Startup() relies on that length.
std::string Md5Hex(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; i++) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// A field that fills its whole width has no NUL and is returned uncut. The offset must lie within
// the packet, or substr() throws.
std::string FieldText(const std::string &packet, size_t off, size_t width)
{
    std::string field = packet.substr(off, width);
    size_t nul = field.find('\0');
    return nul == std::string::npos ? field : field.substr(0, nul);
}

} // namespace

std::string ZqServer::RowAnswer(const std::string &column, const std::string &value)
{
    Msg tail;
    tail.c('C').s("20 1").c('Z');
    return RowDescription(column) + DataRow(value) + tail.b;
}

std::string ZqServer::RowsAnswer(const std::string &column, int64_t nRows)
{
    std::string out = RowDescription(column);
    // A row takes 6 bytes plus its digits, so 16 leaves room for 10 digits and a large answer is
    // built without repeated copying.
    out.reserve((size_t)nRows * 16 + 64);
    for (int64_t i = 1; i <= nRows; i++) {
        out += DataRow(std::to_string(i));
    }
    Msg tail;
    tail.c('C').s("20 " + std::to_string(nRows)).c('Z');
    return out + tail.b;
}

ZqServer::ZqServer()
{
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(m_listenFd, (struct sockaddr *)&addr, sizeof(addr));
    listen(m_listenFd, 64);
    socklen_t len = sizeof(addr);
    getsockname(m_listenFd, (struct sockaddr *)&addr, &len);
    m_port = ntohs(addr.sin_port);
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

ZqServer::~ZqServer()
{
    m_stop = true;
    // The accept thread must end first; otherwise it could add a session after the list below was
    // taken.
    m_acceptThread.join();
    std::vector<std::thread> sessions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_sessionFds) {
            // shutdown() wakes a thread that waits on its socket without giving up the descriptor,
            // which Serve() itself closes.
            shutdown(fd, SHUT_RDWR);
        }
        sessions.swap(m_sessions);
    }
    for (std::thread &t : sessions) {
        // Joined outside the lock, because Serve() takes m_mutex on its way out and would
        // otherwise never finish.
        t.join();
    }
    close(m_listenFd);
}

void ZqServer::SetAuth(ZqAuth auth, const std::string &password, const uint8_t salt[4])
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_auth = auth;
    m_password = password;
    // A null salt keeps the one set before. Startup() copies these settings under the lock, so a
    // change reaches connections whose startup packet is handled later.
    if (salt != nullptr) {
        memcpy(m_salt, salt, 4);
    }
}

void ZqServer::SetBackendKey(int32_t pid, int32_t key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pid = pid;
    m_key = key;
}

void ZqServer::SetValue(const std::string &sql, const std::string &value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[sql] = value;
}

void ZqServer::SetRows(const std::string &sql, int64_t nRows)
{
    std::string answer = RowsAnswer("n", nRows);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rows[sql] = std::move(answer);
}

void ZqServer::SetCommand(const std::string &sql)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands[sql] = true;
}

void ZqServer::SetFunctionAnswer(const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fnAnswer = bytes;
}

// times counts the statements to spoil: 0 turns it off, a positive number is used up by
// TakeMisbehave(), and a negative one lasts until the next call.
void ZqServer::SetMisbehave(ZqMisbehave how, const std::string &sql, int times, int delayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_misbehave = how;
    m_misbehaveSql = sql;
    m_misbehaveTimes = times;
    m_delayMs = delayMs;
}

void ZqServer::SetArchiveMode(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_archive = on;
}

bool ZqServer::ArchiveMode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_archive;
}

std::vector<std::string> ZqServer::Statements() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const std::string &s : m_statements) {
        if (s != kZqEncodingQuery) {
            out.push_back(s);
        }
    }
    return out;
}

void ZqServer::ClearStatements()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statements.clear();
}

std::vector<std::string> ZqServer::CancelRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancels;
}

std::string ZqServer::LastStartupUser() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_user;
}

std::string ZqServer::LastStartupDatabase() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_database;
}

std::string ZqServer::LastPasswordPacket() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_passwordPacket;
}

std::string ZqServer::LastStartupPacket() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_startupPacket;
}

void ZqServer::AcceptLoop()
{
    while (!m_stop) {
        struct pollfd pfd = {m_listenFd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        int on = 1;
        // Without Nagle's delay small sends go out at once, so the bytes of SingleByteSplits are
        // not gathered into larger packets here.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        m_connections++;
        // Held over both steps: the descriptor is listed before its thread runs, so Serve() finds
        // it when it removes it at the end.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessionFds.push_back(fd);
        m_sessions.emplace_back([this, fd] { Serve(fd); });
    }
}

bool ZqServer::SleepMs(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !m_stop;
}

// Takes exactly n bytes from the socket, so whatever follows the startup exchange stays there for
// Fill(). The result is false on stop, close or error.
bool ZqServer::ReadFull(int fd, void *buf, size_t n)
{
    char *p = (char *)buf;
    while (n > 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, 50);
        if (m_stop) {
            return false;
        }
        if (r <= 0) {
            continue;
        }
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= (size_t)got;
    }
    return true;
}

bool ZqServer::WriteAll(int fd, const void *buf, size_t n)
{
    const char *p = (const char *)buf;
    while (n > 0) {
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        p += sent;
        n -= (size_t)sent;
    }
    return true;
}

// Reads the first packet and plays the chosen login. True means that the client was sent its ready
// message and Serve() may read queries; false ends the connection, also after a well-formed cancel
// request, which gets no reply.
bool ZqServer::Startup(int fd)
{
    uint8_t lenBytes[4];
    if (!ReadFull(fd, lenBytes, 4)) {
        return false;
    }
    uint32_t len = kv_get_be32(lenBytes);
    if (len == kCancelLength) {
        uint8_t rest[12];
        if (ReadFull(fd, rest, 12) && kv_get_be32(rest) == kCancelCode) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancels.push_back(std::string((const char *)lenBytes, 4) + std::string((const char *)rest, 12));
        }
        return false;
    }
    if (len != kStartupLength) {
        return false;
    }
    std::string packet(kStartupLength - 4, '\0');
    if (!ReadFull(fd, packet.data(), packet.size())) {
        return false;
    }
    ZqAuth auth;
    std::string password;
    uint8_t salt[4];
    int32_t pid, key;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_startupPacket = packet;
        // Offsets are counted after the length: the database field takes 64 bytes from 4, so the
        // user field starts at 68.
        m_user = FieldText(packet, 68, 32);
        m_database = FieldText(packet, 4, 64);
        auth = m_auth;
        password = m_password;
        memcpy(salt, m_salt, 4);
        pid = m_pid;
        key = m_key;
    }
    std::string user = FieldText(packet, 68, 32);
    Msg m;
    switch (auth) {
    case ZqAuth::Silent:
        while (SleepMs(50)) {
        }
        return false;
    case ZqAuth::Refuse: {
        std::string e = Error("28000", "no pg_hba entry for this test");
        WriteAll(fd, e.data(), e.size());
        return false;
    }
    case ZqAuth::NotAuth:
        m.c('Y');
        WriteAll(fd, m.b.data(), m.b.size());
        return false;
    case ZqAuth::Unsupported:
        m.c('R').i32(3);
        WriteAll(fd, m.b.data(), m.b.size());
        return false;
    case ZqAuth::Md5: {
        m.c('R').i32(5).raw(std::string((const char *)salt, 4));
        if (!WriteAll(fd, m.b.data(), m.b.size())) {
            return false;
        }
        uint8_t plen[4];
        // The answer has no type byte. 40 is the length's own 4 bytes plus 36: "md5", 32 hex
        // characters and a NUL.
        if (!ReadFull(fd, plen, 4) || kv_get_be32(plen) != 40) {
            return false;
        }
        std::string answer(36, '\0');
        if (!ReadFull(fd, answer.data(), 36)) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_passwordPacket = answer;
        }
        // The inner digest covers the password and then the user, the outer one its hex text
        // followed by the four raw salt bytes; the order matters on both levels.
        std::string expected = "md5" + Md5Hex(Md5Hex(password + user) + std::string((const char *)salt, 4));
        expected.push_back('\0');
        if (answer != expected) {
            std::string e = Error("28P01", "password authentication failed for user \"" + user + "\"");
            WriteAll(fd, e.data(), e.size());
            return false;
        }
        break;
    }
    case ZqAuth::Trust:
        break;
    }
    Msg ok;
    // Reached by Trust and by a correct Md5 answer: the login is accepted, the pid and key follow,
    // and 'Z' says that queries may come.
    ok.c('R').i32(0).c('K').i32((uint32_t)pid).i32((uint32_t)key).c('Z');
    return WriteAll(fd, ok.b.data(), ok.b.size());
}

// Claims one spoiled reply for this statement. Test and countdown share one lock, so parallel
// sessions cannot use more than the set number. The encoding query is exempt, and when no
// statement was named the rest all match.
bool ZqServer::TakeMisbehave(const std::string &sql, ZqMisbehave *how, int *delayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_misbehave == ZqMisbehave::None || m_misbehaveTimes == 0 || sql == kZqEncodingQuery ||
        (!m_misbehaveSql.empty() && m_misbehaveSql != sql)) {
        return false;
    }
    if (m_misbehaveTimes > 0) {
        m_misbehaveTimes--;
    }
    *how = m_misbehave;
    *delayMs = m_delayMs;
    return true;
}

// Handles the kinds that concern delivery; those that change the content were applied in Answer()
// and go out through the default case. False makes the caller close the connection.
bool ZqServer::SendMisbehaving(int fd, const std::string &bytes, ZqMisbehave how, int delayMs)
{
    switch (how) {
    case ZqMisbehave::Delay:
        if (!SleepMs(delayMs)) {
            return false;
        }
        return WriteAll(fd, bytes.data(), bytes.size());
    // For a column "value" the 6 bytes are 'T', the two-byte count, a zero byte and "va"; a reply
    // of 6 bytes or fewer is cut to 1.
    case ZqMisbehave::CloseMidMessage:
        // Cut inside the row description, after its type byte.
        WriteAll(fd, bytes.data(), bytes.size() > 6 ? 6 : 1);
        return false;
    case ZqMisbehave::SingleByteSplits:
        for (char ch : bytes) {
            if (!WriteAll(fd, &ch, 1)) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return true;
    case ZqMisbehave::Reset: {
        // A linger time of 0 makes the later close() send a reset instead of an orderly end.
        struct linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        return false;
    }
    default:
        return WriteAll(fd, bytes.data(), bytes.size());
    }
}

void ZqServer::Answer(int fd, const std::string &sql, bool bLast, bool *closeAfter)
{
    std::string value;
    bool haveValue = false;
    bool command = false;
    std::string rows;
    bool haveRows = false;
    ZqMisbehave how = ZqMisbehave::None;
    int delayMs = 0;
    // Called before locking, as it takes m_mutex itself and std::mutex is not recursive.
    bool misbehave = TakeMisbehave(sql, &how, &delayMs);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statements.push_back(sql);
        // A refused statement changes nothing.
        bool applies = !misbehave || how != ZqMisbehave::ErrorAnswer;
        // Statements are matched by their exact text in this order: the two archive commands, then
        // values, rows and commands. An archive command answered with ErrorAnswer leaves the mode
        // alone; with another misbehaviour, such as a cut reply, the mode still changes.
        if (sql == "alter database archivelog") {
            m_archive = applies ? true : m_archive;
            command = true;
        } else if (sql == "alter database noarchivelog") {
            m_archive = applies ? false : m_archive;
            command = true;
        } else if (m_values.count(sql) != 0) {
            value = m_values[sql];
            haveValue = true;
        } else if (m_rows.count(sql) != 0) {
            rows = m_rows[sql];
            haveRows = true;
        } else if (m_commands.count(sql) != 0) {
            command = true;
        }
    }
    Msg tail;
    tail.c('C').s("20 1").c('Z');
    std::string out;
    if (sql == kZqEncodingQuery) {
        Msg begin, commit;
        begin.c('C').s("BEGIN");
        commit.c('C').s("COMMIT").c('Z');
        Msg mid;
        mid.c('C').s("20 1");
        // The three statements get their results in a single reply with one closing 'Z', because
        // Serve() does not split this query.
        out = begin.b + RowDescription("getdatabaseencoding") + DataRow("UNICODE") + mid.b + commit.b;
    } else if (command) {
        Msg m;
        m.c('C').s("ALTER").c('Z');
        out = m.b;
    } else if (haveValue) {
        out = RowAnswer("value", value);
    } else if (haveRows) {
        out = std::move(rows);
    } else {
        Msg z;
        z.c('Z');
        out = Error("42883", "statement not known to the test server") + z.b;
    }

    // 'Z' tells the client that the whole query text is done, so just the last statement keeps it.
    if (!bLast && !out.empty() && out.back() == 'Z') {
        out.pop_back();
    }
    if (misbehave) {
        Msg z;
        z.c('Z');
        switch (how) {
        case ZqMisbehave::ErrorAnswer:
            out = Error("XX000", "the test server refuses \"" + sql + "\"") + z.b;
            break;
        case ZqMisbehave::NoRow:
            out = RowDescription("value") + tail.b;
            break;
        case ZqMisbehave::NonNumeric:
            out = RowAnswer("value", "not-a-number");
            break;
        case ZqMisbehave::UnknownType:
            out = "Y" + out;
            break;
        case ZqMisbehave::HugeLength: {
            Msg d;
            // Announces 2147483632 bytes but sends three, and no 'Z' follows.
            d.c('D').c((char)0x80).i32(0x7FFFFFF0u).raw("abc");
            out = RowDescription("value") + d.b;
            break;
        }
        default:
            break;
        }
        // Some replies above were built anew with their 'Z', so it is dropped once more.
        if (!bLast && !out.empty() && out.back() == 'Z') {
            out.pop_back();
        }
        if (!SendMisbehaving(fd, out, how, delayMs)) {
            *closeAfter = true;
        }
        return;
    }
    if (!WriteAll(fd, out.data(), out.size())) {
        *closeAfter = true;
    }
}

// Grows the buffer to at least need bytes. One recv() may bring more, and the surplus stays as the
// start of the next message.
bool ZqServer::Fill(int fd, std::string &in, size_t need)
{
    char buf[65536];
    while (in.size() < need) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, 50);
        if (m_stop) {
            return false;
        }
        if (r <= 0) {
            continue;
        }
        ssize_t got = recv(fd, buf, sizeof(buf), 0);
        if (got <= 0) {
            return false;
        }
        in.append(buf, (size_t)got);
    }
    return true;
}

void ZqServer::Serve(int fd)
{
    bool open = Startup(fd);
    std::string in;
    while (open && !m_stop) {
        if (!Fill(fd, in, 1)) {
            break;
        }
        char type = in[0];
        if (type == 'Q') {
            // 'Q', Int16 0, the text up to its NUL.
            size_t nul;
            // The search starts at 3 to pass the zero bytes of the Int16. Each round asks for one
            // byte more until the NUL is there.
            while ((nul = in.find('\0', 3)) == std::string::npos || in.size() < 3) {
                if (!Fill(fd, in, in.size() + 1)) {
                    open = false;
                    break;
                }
            }
            if (!open) {
                break;
            }
            std::string sql = in.substr(3, nul - 3);
            // Drops only this message: for the text "ab" nul is 5 and 6 bytes go, so a message
            // that came with it is kept.
            in.erase(0, nul + 1);
            std::vector<std::string> parts;
            if (sql == kZqEncodingQuery || sql.find(';') == std::string::npos) {
                parts.push_back(sql);
            } else {
                size_t from = 0;
                while (from <= sql.size()) {
                    size_t semi = sql.find(';', from);
                    std::string part =
                        sql.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
                    size_t b = part.find_first_not_of(' ');
                    size_t e = part.find_last_not_of(' ');
                    // Blank parts are dropped before counting, so in "a; " the part "a" is the
                    // last one and gets the 'Z'.
                    if (b != std::string::npos) {
                        parts.push_back(part.substr(b, e - b + 1));
                    }
                    if (semi == std::string::npos) {
                        break;
                    }
                    from = semi + 1;
                }
            }
            bool closeAfter = false;
            for (size_t i = 0; i < parts.size() && !closeAfter; i++) {
                Answer(fd, parts[i], i + 1 == parts.size(), &closeAfter);
            }
            if (closeAfter) {
                break;
            }
            continue;
        }
        if (type == 'F') {
            // 'F', an empty text, Int32 id, Int32 count, then Int32 length and bytes per argument.
            if (!Fill(fd, in, 10)) {
                break;
            }
            // The count follows 1 type byte, 1 NUL and the 4-byte id, hence offset 6.
            uint32_t nargs = kv_get_be32(in.data() + 6);
            size_t at = 10;
            bool ok = true;
            for (uint32_t i = 0; ok && i < nargs; i++) {
                ok = Fill(fd, in, at + 4);
                if (ok) {
                    // This length does not count itself: a first argument of 3 bytes moves at from
                    // 10 to 17.
                    at += 4 + kv_get_be32(in.data() + at);
                    ok = Fill(fd, in, at);
                }
            }
            if (!ok) {
                break;
            }
            in.erase(0, at);
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                answer = m_fnAnswer;
                // The call carries no SQL text, so a marker keeps its place in the order of
                // statements.
                m_statements.push_back("<fastpath>");
            }
            Msg m;
            m.c('V').c('G').i32((uint32_t)answer.size()).raw(answer).c('0').c('Z');
            if (!WriteAll(fd, m.b.data(), m.b.size())) {
                break;
            }
            continue;
        }
        break; // 'X' or anything unknown ends the session
    }
    // Unlisted and closed under the same lock, so the destructor cannot shut down a descriptor
    // number that the system has already reused.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_sessionFds.size(); i++) {
        if (m_sessionFds[i] == fd) {
            m_sessionFds.erase(m_sessionFds.begin() + (long)i);
            break;
        }
    }
    close(fd);
}

} // namespace zqtest
