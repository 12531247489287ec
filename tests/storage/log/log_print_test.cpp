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
