// The log trace: lines gathered per transaction slot, their names for the
// log types, writing when the slot's buffer would fill and on a flush.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/storage/log/log_trace.h"
#include "tests/storage/log/log_test_util.h"

namespace {

// Runs the trace in a temporary working directory, so the file it creates by relative name lands
// where file_text looks for it. Needs only the OS layer, not the database that LogTest makes.
class LogTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        ASSERT_NE(getcwd(m_szOldDir, sizeof m_szOldDir), nullptr);
        ASSERT_EQ(chdir(m_home.Path().c_str()), 0);
        ASSERT_TRUE(LogTraceStartup());
    }
    // The old directory is restored here because m_home is destroyed only after TearDown, and the
    // process must not still be standing in it.
    void TearDown() override
    {
        LogTraceShutdown();
        LogTraceDetach();
        EXPECT_EQ(chdir(m_szOldDir), 0);
        OSDestroy();
    }
    // A file that cannot be opened also reads as "", so an empty result means nothing has been
    // written yet, whether or not the file exists.
    std::string file_text() const
    {
        std::vector<uint8_t> v = lt_raw_file(m_home.Join(LOG_TRACE_FILE_NAME));
        return std::string(v.begin(), v.end());
    }
    // wSlot must equal the number given to LogTraceInitBuffer, since the trace finds the buffer
    // through the id. The test later reads both halves back as one number through dwQuadPart.
    static AcXid_t xid(uint16_t wSlot, uint16_t wWrap)
    {
        AcXid_t x;
        x.wBaseValue = wSlot;
        x.wWrapValue = wWrap;
        return x;
    }

    TempHome m_home{"logtrace"};
    char m_szOldDir[4096];
};

} // namespace

TEST_F(LogTraceTest, LinesNameTheirTypesAndReachTheFileOnFlush)
{
    AcXid_t x = xid(5, 1);
    ASSERT_TRUE(LogTraceInitBuffer(5));
    // Nothing gathered yet: a flush writes nothing and says so.
    EXPECT_FALSE(LogTraceFlush(x));
    struct Case {
        uint8_t byType;
        const char *szName;
    };
    for (const Case &c : {Case{10, "LR_UNKNOWN"}, Case{11, "LR_UNKNOWN"}, Case{91, "LR_SET_SEG_ID_SEQ"},
                          Case{0, "LR_AP_START"}, Case{204, "LR_LAST"}}) {
        Handle_t h = LogTraceBeginWrite(x, c.byType, 3, 77, 4096, 19);
        ASSERT_NE(h, nullptr);
        LogTraceAppendStr(h, ", extra");
        ASSERT_TRUE(LogTraceEndWrite(h));
        (void)c;
    }
    EXPECT_EQ(file_text(), "");
    ASSERT_TRUE(LogTraceFlush(x));
    std::string s = file_text();
    // The arguments 3, 77, 4096, 19 are file, page, sequence and page type, but the line prints
    // the type before the sequence, and "pageSeq:" has no space after it.
    const std::string strFirst = "txnId: " + std::to_string(x.dwQuadPart) +
                                 ", logTypeId: 10, logType: LR_UNKNOWN, fileId: 3, pageId: 77, pageType: 19, "
                                 "pageSeq:4096, extra\n";
    EXPECT_EQ(s.substr(0, strFirst.size()), strFirst);
    EXPECT_NE(s.find("logTypeId: 91, logType: LR_SET_SEG_ID_SEQ,"), std::string::npos);
    EXPECT_NE(s.find("logTypeId: 204, logType: LR_LAST,"), std::string::npos);
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 5);
    EXPECT_FALSE(LogTraceEndWrite(nullptr));
    LogTraceFreeBuffer(5);
}

TEST_F(LogTraceTest, AFullBufferIsWrittenBeforeTheLineThatWouldOverflowIt)
{
    AcXid_t x = xid(9, 2);
    ASSERT_TRUE(LogTraceInitBuffer(9));
    std::string strLong(900, 'a');
    size_t dwLines = 0;
    // The file stays empty while lines gather, so its first content marks the overflow write. The
    // cap of 1000 ends the loop if that write never comes.
    while (file_text().empty() && dwLines < 1000) {
        Handle_t h = LogTraceBeginWrite(x, 69, 1, 2, 3, 4);
        LogTraceAppendStr(h, strLong.c_str());
        ASSERT_TRUE(LogTraceEndWrite(h));
        ++dwLines;
    }
    std::string s = file_text();
    // The buffer went out whole, just below its size, before the line that
    // would have reached it.
    EXPECT_LT(s.size(), (size_t)LOG_TRACE_BUFFER_SIZE);
    EXPECT_GT(s.size() + LOG_TRACE_LINE_SIZE, (size_t)LOG_TRACE_BUFFER_SIZE);
    // The line that triggered the write is still in the buffer: if the tenth line overflowed, the
    // file would hold nine.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), (long)dwLines - 1);
    // A line never grows past its 1024 bytes.
    size_t nl = s.find('\n');
    EXPECT_LE(nl + 1, (size_t)LOG_TRACE_LINE_SIZE - 1);
    EXPECT_GE(LogTraceMaxFill(), s.size());
    LogTraceFreeBuffer(9);
}
