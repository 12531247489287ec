// Pieces of the entry point in process: signals, the result message, the
// logged command line, the paths and the dispatch table's wiring.
#include "src/kuvat/kv_main.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "agent/ag_error.h"
#include "src/control/ctrl_cancel.h"
#include "src/kuvat/kv_dispatch.h"
#include "src/kuvat/kv_result.h"
#include "tests/support/temp_home.h"
#include "tests/support/raises.h"

namespace {

// Calls the functions behind kuvat's start-up, reporting and dispatch directly, with no child
// process. For a result, the tests follow how the number is settled, how code and text are laid
// out as bytes, and how both leave through a descriptor that has to be opened first. Signal
// handling and the cancel flag belong to the whole process, so the signal test puts both back when
// it ends. The dispatch tests use fakes that record the pointer they receive, then hold the
// operation table against codes written out by hand.
TEST(KvMain, SignalsRestartInterruptedCallsAndIgnoreBrokenPipes)
{
    struct sigaction oldInt, oldPipe;
    sigaction(SIGINT, nullptr, &oldInt);
    sigaction(SIGPIPE, nullptr, &oldPipe);

    kv_install_signals();
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGINT, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, &fast_shutdown);
    // With SA_RESTART a blocking read or write resumes after the handler returns instead of
    // failing with EINTR.
    EXPECT_NE(sa.sa_flags & SA_RESTART, 0);
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);

    // SIGINT only raises the cancel flag.
    Int32_t before = g_nBRIsCancle.load();
    // raise returns only once the handler has run in this thread, so the flag can be read without
    // waiting.
    raise(SIGINT);
    EXPECT_EQ(g_nBRIsCancle.load(), 1);
    EXPECT_TRUE(BRIsNeedCancel());
    g_nBRIsCancle.store(before);

    // A write to a pipe without reader fails instead of ending the process.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With the read end gone, the write would raise SIGPIPE, whose default action kills the
    // process; getting as far as the EPIPE check is itself part of the test.
    close(p[0]);
    EXPECT_EQ(write(p[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);

    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
}

TEST(KvMain, ResultMessageIsBigEndianCodeAndAtMost1022TextBytes)
{
    unsigned char buf[KV_RESULT_MSG_MAX];
    // The text is 8 characters of two bytes each, so n is 4 + 16 = 20; no terminating zero is
    // counted.
    Size_t n = kv_result_message(0x0409000C, "数据库为归档模式", buf);
    const std::string text = "数据库为归档模式";
    ASSERT_EQ(n, 4 + text.size());
    EXPECT_EQ(buf[0], 0x04);
    EXPECT_EQ(buf[1], 0x09);
    EXPECT_EQ(buf[2], 0x00);
    EXPECT_EQ(buf[3], 0x0C);
    EXPECT_EQ(std::string((const char *)buf + 4, text.size()), text);

    std::string longText(1500, 'x');
    // Index 1021 is the last byte that survives the cut from 1500 to 1022, so finding 'y' there
    // shows that the front of the text is kept.
    longText[1021] = 'y';
    EXPECT_EQ(kv_result_message(1, longText.c_str(), buf), 4u + 1022u);
    EXPECT_EQ(buf[4 + 1021], 'y');
    // A null text counts as empty and leaves just the four code bytes.
    EXPECT_EQ(kv_result_message(0, nullptr, buf), 4u);
    EXPECT_EQ(kv_result_message(0, std::string(1022, 'z').c_str(), buf), 1026u);

    // Below ERROR the code becomes 0.
    EXPECT_EQ(kv_result_code(0x04090006), 0x04090006u);
    EXPECT_EQ(kv_result_code(0x03070011), 0u);
    EXPECT_EQ(kv_result_code(0x02090015), 0u);
    // The top byte carries the level: 0x04 and 0xFF are kept, 0x03 and 0x02 give 0. In a signed
    // comparison 0xFF000001 would be negative and would wrongly drop to 0.
    EXPECT_EQ(kv_result_code(0xFF000001), 0xFF000001u);
    EXPECT_EQ(kv_result_code(0), 0u);
}

TEST(KvMain, ResultGoesOnlyIntoANamedPipeInOneWrite)
{
    TempHome home;
    std::string fifo = home.Join("agent/DB");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A non-blocking open for reading succeeds without a writer. It has to come first, because a
    // FIFO opened for writing needs a reader to be there.
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    Int64_t h = kv_open_result_pipe(fifo.c_str());
    ASSERT_GE(h, 0);
    EXPECT_TRUE(kv_send_result(h, 0x040F0006, "12345"));
    close((int)h);
    char got[64];
    ssize_t n = read(rd, got, sizeof got);
    close(rd);
    ASSERT_EQ(n, 9);
    // The length 9 is given because the code holds a zero byte, at which a plain C string would
    // end. The literal is split so that the digits of the text are not taken into the \x06 escape.
    EXPECT_EQ(std::string(got, 9), std::string("\x04\x0F\x00\x06"
                                               "12345",
                                               9));

    home.Write("agent/FILE", "data");
    EXPECT_EQ(kv_open_result_pipe(home.Join("agent/FILE").c_str()), -1);
    ASSERT_EQ(symlink(fifo.c_str(), home.Join("agent/LINK").c_str()), 0);
    EXPECT_EQ(kv_open_result_pipe(home.Join("agent/LINK").c_str()), -1);
    EXPECT_EQ(kv_open_result_pipe(home.Join("agent/NONE").c_str()), -1);
    EXPECT_EQ(home.Read("agent/FILE"), "data");
}

// The message goes out in one write: on a socket that keeps each write a
// message of its own, one read takes the code and the text together.
TEST(KvMain, ResultMessageIsOneWrite)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    EXPECT_TRUE(kv_send_result(sv[0], 0x0409000C, "数据库为归档模式"));
    // The 16 spare bytes let an oversized message show up in n; recv on this socket type would
    // otherwise cut it to the buffer.
    char got[KV_RESULT_MSG_MAX + 16];
    ssize_t n = recv(sv[1], got, sizeof got, 0);
    close(sv[0]);
    close(sv[1]);
    const std::string strExpected = std::string("\x04\x09\x00\x0c", 4) +
                                    "\xca\xfd\xbe\xdd\xbf\xe2\xce\xaa\xb9\xe9\xb5\xb5\xc4\xa3\xca\xbd";
    ASSERT_EQ(n, (ssize_t)strExpected.size());
    EXPECT_EQ(std::string(got, (size_t)n), strExpected);
}

TEST(KvMain, LoggedCommandLineLeavesThePasswordOut)
{
    // Both spellings are covered: "-p pw" loses two arguments, "-ppw2" one. "-P" differs only in
    // case and keeps its 2003. A space follows each kept argument, hence the one before the
    // newline.
    const char *args[] = {"kuvat", "-O", "backup", "-p", "pw", "-u", "u", "-ppw2", "-P", "2003", "-d", "x"};
    std::string line = kv_logged_command_line(12, const_cast<char **>(args));
    EXPECT_EQ(line, "kuvat -O backup -u u -P 2003 -d x \n");
    // Here -p is the last argument, so there is no value to skip and args[2] must not be touched.
    const char *tail[] = {"kuvat", "-p"};
    EXPECT_EQ(kv_logged_command_line(2, const_cast<char **>(tail)), "kuvat \n");
}

TEST(KvMain, LogAndPipePathsAreFormedOrRefused)
{
    std::string out;
    ASSERT_TRUE(kv_default_log_path("/opt/db", "DB1", &out));
    EXPECT_EQ(out, "/opt/db/log/DB1/agent_log.txt");
    ASSERT_TRUE(kv_default_log_path("/opt/db/", "DB1", &out));
    EXPECT_EQ(out, "/opt/db/log/DB1/agent_log.txt");
    ASSERT_TRUE(kv_default_log_path("/opt/db", nullptr, &out));
    EXPECT_EQ(out, "/opt/db/log/agent_log.txt");
    // The fixed parts take 21 bytes, so the name gets 1002 and the path is exactly 1023 long, the
    // longest accepted; one more byte is refused.
    std::string name(1023 - strlen("/h/log//agent_log.txt"), 'n');
    EXPECT_TRUE(kv_default_log_path("/h", name.c_str(), &out));
    name += "n";
    EXPECT_FALSE(kv_default_log_path("/h", name.c_str(), &out));

    ASSERT_TRUE(kv_result_pipe_path("/opt/db", "DB1", &out));
    EXPECT_EQ(out, "/opt/db/agent/DB1");
    // The same edge for the pipe: 9 fixed bytes and a name of 245 make 254, and 255 is refused.
    std::string pipeName(254 - strlen("/h/agent/"), 'n');
    EXPECT_TRUE(kv_result_pipe_path("/h", pipeName.c_str(), &out));
    pipeName += "n";
    EXPECT_FALSE(kv_result_pipe_path("/h", pipeName.c_str(), &out));
}

// An operation with the parameter type a wired ctrl_ function has.
const QuePara_t *g_pSeenQuePara = nullptr;
void fake_query(const QuePara_t *pQue)
{
    g_pSeenQuePara = pQue;
}
const BkPara_t *g_pSeenBkPara = nullptr;
void fake_backup(BkPara_t *pBk)
{
    g_pSeenBkPara = pBk;
}

TEST(KvDispatch, KvRunHandsTheOperationItsPartOfTheRecord)
{
    OpPara_t para;
    memset(&para, 0, sizeof para);
    // The parameter type of the wrapped function selects the part of the record: QuePara_t gives
    // quepara, BkPara_t gives bkpara. Comparing addresses shows that the part itself is passed,
    // not a copy.
    KvRunFn_t fn = kv_run<fake_query>;
    fn(&para);
    EXPECT_EQ(g_pSeenQuePara, &para.quepara);
    fn = kv_run<fake_backup>;
    fn(&para);
    EXPECT_EQ(g_pSeenBkPara, &para.bkpara);
}

TEST(KvDispatch, AnOperationThatIsNotThereAnswersWithAnError)
{
    // The failure code of each operation, from the code table (never from
    // the dispatch table under test), and the text's GB18030 bytes.
    const struct {
        const char *szName;
        Uint32_t dwCode;
    } aExpected[] = {
        {"backup", 0x04090004},        {"restore", 0x04090005},      {"delete_backup", 0x04090006},
        {"query_db_arch", 0x040F0001}, {"query_bkinfo", 0x040E0003}, {"query_db_verify_code", 0x040F0005},
    };
    const std::string strUnavailable =
        "\xb2\xd9\xd7\xf7\xd4\xda\xb1\xbe\xb0\xe6\xb1\xbe\xd6\xd0\xb2\xbb\xbf\xc9\xd3\xc3";
    ASSERT_EQ(strUnavailable, "操作在本版本中不可用"); // the build's texts are GB18030
    for (Int32_t n = 1; n <= 6; ++n) {
        // Operation numbers start at 1 and the array at 0, so number 4 is checked against
        // aExpected[3], query_db_arch.
        const KvOperation_t *op = KVGetOperation(n);
        ASSERT_NE(op, nullptr);
        EXPECT_STREQ(op->szName, aExpected[n - 1].szName);
        EXPECT_EQ(op->dwUnavailableCode, aExpected[n - 1].dwCode) << op->szName;
        // An operation that is wired is checked for name and code only; dispatching it would run
        // it on a zeroed record.
        if (op->fnRun != nullptr)
            continue;
        OpPara_t para;
        memset(&para, 0, sizeof para);
        para.nOperation = n;
        para.szOperation = op->szName;
        testing::internal::CaptureStdout();
        Uint32_t code = KvRaisedCode([&] { KVDispatch(&para, FALSE); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, aExpected[n - 1].dwCode);
        // The name and the text are joined with nothing between them.
        EXPECT_EQ(std::string(AGGetLastErrorInfo()), std::string(aExpected[n - 1].szName) + strUnavailable);
    }
    OpPara_t para;
    memset(&para, 0, sizeof para);
    // A number beyond the six above has no failure code of its own to answer with, so the
    // invalid-operation error is expected.
    para.nOperation = 9;
    para.szOperation = "x";
    testing::internal::CaptureStdout();
    EXPECT_RAISES(ERR_PAR_INVALID_OPERATION, KVDispatch(&para, FALSE));
    testing::internal::GetCapturedStdout();
}

} // namespace
