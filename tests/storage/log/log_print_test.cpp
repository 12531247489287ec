// The log printers: the byte dump's exact lines, the block dump over real
// log blocks (every record handed to the record printer), the record
// printer's rules for a few types, and neither reading outside its input
// over blocks and records with bytes flipped (the sanitizer build checks the
// reads).
#include <random>

#include "src/storage/log/log_print.h"
#include "tests/storage/log/log_test_util.h"

namespace {

std::string g_strOut;
std::vector<std::string> g_vLabels;

void capture_text(const char *sz)
{
    g_strOut += sz;
}
void capture_value(const char *szLabel, const void *pValue, Int_t lwKind)
{
    (void)pValue;
    g_vLabels.push_back(std::string(szLabel) + ":" + std::to_string(lwKind));
}

std::vector<std::pair<Lsn_t, std::vector<uint8_t>>> g_vPrinted;

Bool_t record_printer(Lsn_t lsn, const Uint8_t *s, Size32_t n, Bool_t bVerbose, LRLogPrintFunc_t fn)
{
    (void)bVerbose;
    (void)fn;
    g_vPrinted.push_back({lsn, std::vector<uint8_t>(s, s + n)});
    return TRUE;
}

class LogPrintTest : public LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        g_strOut.clear();
        g_vLabels.clear();
        g_vPrinted.clear();
        LOGSetTraceWriters(capture_text, capture_value);
    }
    void TearDown() override
    {
        LOGSetTraceWriters(nullptr, nullptr);
        LogTest::TearDown();
    }
};

} // namespace

TEST_F(LogPrintTest, ByteDumpLines)
{
    uint8_t b[32];
    for (int i = 0; i < 32; ++i)
        b[i] = (uint8_t)('A' + i);
    print_buffer(b, 14, 5, 16, TRUE);
    std::string l1 =
        "0x00000000: " + std::string(14 * 3, ' ') + "4F 50 " + "   " + std::string(14 * 3, ' ') + "OP\n";
    std::string l2 =
        "0x00000010: 51 52 53 " + std::string(13 * 3, ' ') + "   QRS" + std::string(13 * 3, ' ') + "\n";
    EXPECT_EQ(g_strOut, l1 + l2);
    g_strOut.clear();
    print_buffer(b, 0, 3, 0, FALSE);
    EXPECT_EQ(g_strOut, "0x00000000: 41 42 43 ");
    g_strOut.clear();
    print_buffer(b, 5, 0, 16, TRUE);
    EXPECT_EQ(g_strOut, "");
}

TEST_F(LogPrintTest, RecordPrinterRules)
{
    EXPECT_TRUE(LRLogPrint(LR_EMPTY_LOG, 0, nullptr, FALSE));
    EXPECT_TRUE(g_vLabels.empty());
    uint8_t seq[8];
    kv_put_le64(seq, 99);
    EXPECT_TRUE(LRLogPrint(LR_TIMEPOINT_LOG, 8, seq, FALSE));
    EXPECT_EQ(g_vLabels, std::vector<std::string>{"lwPageSeq:2"});
    g_vLabels.clear();
    EXPECT_TRUE(LRLogPrint((LogType_t)143, 8, seq, FALSE));
    EXPECT_EQ(g_vLabels, std::vector<std::string>{"lwPageSeq:2"});
    EXPECT_NE(g_strOut.find("unknow log type. logtype:143"), std::string::npos);
}

TEST_F(LogPrintTest, BlockDumpHandsEveryRecordToTheRecordPrinter)
{
    make(1, 4097, 1);
    ASSERT_TRUE(start());
    std::vector<std::pair<Lsn_t, std::vector<uint8_t>>> written;
    for (uint64_t i = 0; i < 60; ++i) {
        std::vector<uint8_t> d = lt_record(i, 1 + (size_t)(i * 97 % 1800), i % 2 == 0);
        written.push_back({LOGWrite(d.data(), (Size32_t)d.size()), d});
    }
    LOGFlush(0);
    // The records sit in the first segment (head at block 1).
    Uint64_t lwBlocks = (written.back().first - 512) / 512 + 2;
    ASSERT_TRUE(LogPrintByBlockId(0, 2, lwBlocks, TRUE, TRUE, FALSE, FALSE, record_printer, LRLogPrint));
    ASSERT_EQ(g_vPrinted.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(g_vPrinted[i].first, written[i].first);
        EXPECT_TRUE(g_vPrinted[i].second == written[i].second);
    }
    EXPECT_NE(g_strOut.find("type: LR_HEAD_NC"), std::string::npos);
    // Bad ranges are refused with their message.
    g_strOut.clear();
    EXPECT_FALSE(LogPrintByBlockId(0, 4096, 2, TRUE, FALSE, FALSE, FALSE, nullptr, nullptr));
    EXPECT_NE(g_strOut.find("error: invalid block id: 4096"), std::string::npos);
    EXPECT_FALSE(LogPrintByBlockId(7, 0, 1, TRUE, FALSE, FALSE, FALSE, nullptr, nullptr));
}

// The LSN printer walks the segments in LSN order (a head line per segment
// in the physical view) and the archive printer walks an archive file; both
// hand every record written to the record printer, whole and in order.
TEST_F(LogPrintTest, LsnAndArchiveDumpsHandEveryRecordToTheRecordPrinter)
{
    make(1, 8193, 8, true);
    ASSERT_TRUE(start(true, 0, TRUE));
    DB_CFG_LOG_COMPRESS_ENABLED = 0;
    std::vector<std::pair<Lsn_t, std::vector<uint8_t>>> written;
    for (uint64_t i = 0; i < 2000; ++i) {
        std::vector<uint8_t> d = lt_record(i, 700 + (size_t)(i * 53 % 1500), i % 2 == 0);
        written.push_back({LOGWrite(d.data(), (Size32_t)d.size()), d});
    }
    Lsn_t lsnFlushed = LOGFlush(0);
    auto expect_all = [&]() {
        ASSERT_EQ(g_vPrinted.size(), written.size());
        for (size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(g_vPrinted[i].first, written[i].first);
            EXPECT_TRUE(g_vPrinted[i].second == written[i].second);
        }
    };
    ASSERT_TRUE(LogPrintByLSN(0, lsnFlushed, TRUE, TRUE, FALSE, FALSE, record_printer, LRLogPrint));
    expect_all();
    size_t nHeads = 0;
    for (size_t at = g_strOut.find("File: 0  Segment: "); at != std::string::npos;
         at = g_strOut.find("File: 0  Segment: ", at + 1))
        ++nHeads;
    EXPECT_GE(nHeads, 2u); // about 2.9 MiB of records over 2 MiB segments
    EXPECT_NE(g_strOut.find("StartLSN: 512   "), std::string::npos);
    EXPECT_EQ(g_strOut.substr(g_strOut.size() - 67), std::string(66, '-') + "\n");
    // A range that starts beyond the log's end is refused.
    g_vPrinted.clear();
    EXPECT_FALSE(LogPrintByLSN(lsnFlushed + (1u << 24), lsnFlushed + (1u << 25), FALSE, TRUE, FALSE, FALSE,
                               record_printer, LRLogPrint));
    EXPECT_EQ(ELOGGetLastError(), LOGERR_NOT_IN_LOG);

    ASSERT_TRUE(LOGArchive(lsnFlushed, FALSE));
    DatabaseDesc_t db;
    ASSERT_TRUE(CRFGetDatabaseDesc(&db));
    std::string strArc = m_db.strArchivePath + "/log512_" + std::to_string(db.lwCurrentLVN) + ".arc";
    g_vPrinted.clear();
    ASSERT_TRUE(LogAchivePrint(strArc.c_str(), FALSE, TRUE, TRUE, FALSE, record_printer, LRLogPrint));
    expect_all();
    EXPECT_FALSE(
        LogAchivePrint((strArc + ".none").c_str(), FALSE, TRUE, TRUE, FALSE, record_printer, LRLogPrint));
    // Neither view: nothing is printed and nothing is opened.
    g_strOut.clear();
    EXPECT_TRUE(LogAchivePrint("/nonexistent", FALSE, FALSE, TRUE, FALSE, record_printer, LRLogPrint));
    EXPECT_EQ(g_strOut, "");
}

TEST_F(LogPrintTest, PrintersNeverReadPastTheirInput)
{
    make(1, 4097, 1);
    ASSERT_TRUE(start());
    for (uint64_t i = 0; i < 40; ++i) {
        std::vector<uint8_t> d = lt_record(i, 1 + (size_t)(i * 131 % 1500), i % 3 == 0);
        LOGWrite(d.data(), (Size32_t)d.size());
    }
    LOGFlush(0);
    stop();
    std::vector<uint8_t> file = lt_raw_file(m_vLogPaths[0]);
    std::mt19937_64 rng(12345);
    std::vector<uint8_t> rec(1 << 20);
    for (int round = 0; round < 400; ++round) {
        // Each block alone in a buffer of exactly 512 bytes.
        std::vector<uint8_t> blk(file.begin() + 512 * (2 + round % 60),
                                 file.begin() + 512 * (3 + round % 60));
        for (int k = 0; k < 1 + round % 8; ++k)
            blk[16 + rng() % 496] ^= (uint8_t)(1u << (rng() % 8));
        LogPrintRecordBuffer_t lr{};
        lr.sBuffer = rec.data();
        lr.dwCapacity = (Size32_t)rec.size();
        log_print_block(0, 2, blk.data(), &lr, TRUE, TRUE, round % 5 == 0, record_printer, LRLogPrint);
    }
    // Random contents of every type at every small size, each in a buffer of
    // exactly its size.
    for (uint32_t t = 0; t < 256; ++t) {
        for (size_t n = 1; n < 64; n += 3) {
            std::vector<uint8_t> c(n);
            for (uint8_t &x : c)
                x = (uint8_t)rng();
            LRLogPrint((LogType_t)t, (Size16_t)n, c.data(), FALSE);
            c[0] = (uint8_t)t;
            print_undo_insert_content(c.data(), n);
        }
    }
    SUCCEED();
}
