// Backup-information block: the reader against blocks made by the test from
// the format alone, the writer's layout, the printer, the backup time taken
// from a file name, the end block and the in-place EndLSN rewrite.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "os/bytes.h"
#include "agent/ag_error.h"
#include "agent/ag_timestr.h"
#include "src/bkinfo/bk_info.h"
#include "src/control/ss/ss_service.h"
#include "tests/bkinfo/bk_block_maker.h"
#include "tests/support/temp_home.h"
#include "tests/support/raises.h"

namespace {

// Builds backup-information blocks independently of the code under test and feeds them to the
// reader through files and a named pipe, then checks the writer's output byte by byte against the
// same format. The reader's list runs opposite to the text, so a block's last line, DatabaseName,
// becomes the list's head; several expected orders here depend on that. query_output returns what
// the printer wrote to stdout and passes the raised code, 0 for none, through its pointer.
std::string query_output(const std::string &path, Uint32_t *pdwCode)
{
    testing::internal::CaptureStdout();
    *pdwCode = KvRaisedCode([&] { query_bkinfo(path.c_str()); });
    return testing::internal::GetCapturedStdout();
}

// Only the printed NAME=VALUE lines (raises write log lines too).
std::string kv_lines(const std::string &out)
{
    std::string res, line;
    // Only lines ended by a newline are considered, so an unfinished last line is dropped. The
    // "Code: " filter removes log lines that happen to contain '='.
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] != '\n') {
            line += out[i];
            continue;
        }
        if (line.find("Code: ") == std::string::npos && line.find('=') != std::string::npos)
            res += line + "\n";
        line.clear();
    }
    return res;
}

const std::string kText =
    "ArchiveLog=FALSE\nBackupMode=full\nBackupID=0123456789abcdef0123456789abcdef\nDatabaseName=DB1\n";

} // namespace

TEST(BkInfoRead, QueryPrintsTheKeysInListOrder)
{
    TempHome home("bki");
    // The bytes after the block stand for the rest of a backup file. The reader must stop at the
    // length in the header and keep them out of the text and the CRC.
    home.Write("b.fzrbk", make_block(kText) + std::string(4096, 'x'));
    Uint32_t dwCode = 1;
    std::string out = query_output(home.Join("b.fzrbk"), &dwCode);
    EXPECT_EQ(dwCode, 0u);
    // The reader's list holds the lines in reverse.
    EXPECT_EQ(
        kv_lines(out),
        "DatabaseName=DB1\nBackupID=0123456789abcdef0123456789abcdef\nBackupMode=full\nArchiveLog=FALSE\n");
}

TEST(BkInfoRead, AFlippedByteAnywhereFailsTheCrc)
{
    TempHome home("bki");
    // The text is 92 bytes, so the block is 1024 long. The offsets hit the type, unused header
    // bytes, both ends of the CRC field, the first and last text bytes (512 and 603) and the first
    // and last padding bytes (604 and 1023). The length field at 0 to 3 is left out because
    // changing it alters how much is read; its bounds have their own test.
    const std::string block = make_block(kText);
    const size_t aOffsets[] = {
        5, 8, 16, 23, 100, 511, 512, 512 + kText.size() - 1, 512 + kText.size(), block.size() - 1};
    for (size_t off : aOffsets) {
        std::string bad = block;
        bad[off] ^= 0x20;
        home.Write("bad.fzrbk", bad);
        // Starts at the value that would mean success, so the check fails if no code is stored.
        Uint32_t dwCode = 0;
        query_output(home.Join("bad.fzrbk"), &dwCode);
        EXPECT_EQ(dwCode, ERR_BR_CRC_FAILURE) << "offset " << off;
    }
}

// A zero in the CRC field means that no checksum was stored, so such a block is accepted as it is.
// The other tests of damaged blocks therefore need a block with its CRC filled in.
TEST(BkInfoRead, AStoredCrcOfZeroIsNotChecked)
{
    TempHome home("bki");
    home.Write("nocrc.fzrbk", make_block(kText, false));
    Uint32_t dwCode = 1;
    std::string out = query_output(home.Join("nocrc.fzrbk"), &dwCode);
    EXPECT_EQ(dwCode, 0u);
    EXPECT_NE(out.find("DatabaseName=DB1\n"), std::string::npos);
}

TEST(BkInfoRead, AFileShorterThanAHeaderHasNoList)
{
    TempHome home("bki");
    for (size_t n : {0, 1, 511}) {
        home.Write("short.fzrbk", make_block(kText).substr(0, n));
        // The getter reports a short file by returning null, and query_bkinfo turns that null into
        // the error checked below.
        EXPECT_EQ(fzr_get_bkinfo(SS_TYPE_FILE, home.Join("short.fzrbk").c_str()), nullptr);
        Uint32_t dwCode = 0;
        query_output(home.Join("short.fzrbk"), &dwCode);
        EXPECT_EQ(dwCode, ERR_FZR_BKINFO_FAILURE);
        EXPECT_NE(std::string(AGGetLastErrorInfo()).find("获取属性列表失败"), std::string::npos);
    }
    EXPECT_EQ(SSGetStoreType(), 0); // the service was given back each time
}

TEST(BkInfoRead, ALengthOutsideItsBoundsIsRefusedBeforeReadingByIt)
{
    TempHome home("bki");
    struct {
        uint32_t dwLen;
        // Accepted lengths run from 512 to 8388608. The value 4096 lies within them but the file
        // has only 1024 bytes, so that case fails when the data runs out and not on the bounds
        // check.
        const char *szWhat;
    } cases[] = {{0, "zero"},
                 {100, "below the header"},
                 {511, "one short"},
                 {8388609, "above 8 MiB"},
                 {0xFFFFFFFFu, "all ones"},
                 {4096, "beyond the file"}};
    for (auto &c : cases) {
        // With the CRC left zero, a checksum mismatch cannot be the cause of the failure.
        std::string b = make_block(kText, false);
        put_be(b, 0, c.dwLen, 4);
        home.Write("len.fzrbk", b);
        // Should a list come back against expectation, it is freed here.
        EXPECT_EQ(
            KvRaisedCode([&] { cfgFreeList(fzr_get_bkinfo(SS_TYPE_FILE, home.Join("len.fzrbk").c_str())); }),
            ERR_SS_GET_DATA_FAILURE)
            << c.szWhat;
    }
}

TEST(BkInfoRead, MissingFileFailsToOpen)
{
    TempHome home("bki");
    EXPECT_RAISES(ERR_SS_OPEN_OBJECT_FAILURE, query_bkinfo(home.Join("none.fzrbk").c_str()));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, query_bkinfo(nullptr));
    EXPECT_EQ(SSGetStoreType(), 0);
}

TEST(BkInfoRead, APipeDeliveringTheBlockInPiecesIsReadWhole)
{
    TempHome home("bki");
    const std::string path = home.Join("info.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::string text;
    // The 40 lines make 2270 bytes of text and a block of 3072, which the writer delivers in
    // eleven pieces: ten of 300 bytes and one of 72.
    for (int i = 0; i < 40; i++)
        text += "Key" + std::to_string(i) + "=" + std::string(50, 'v') + "\n";
    const std::string block = make_block(text);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
    // thread.
    std::thread writer([&] {
        int fd = open(path.c_str(), O_WRONLY);
        for (size_t off = 0; off < block.size(); off += 300) {
            ASSERT_EQ(write(fd, block.data() + off, std::min<size_t>(300, block.size() - off)),
                      (ssize_t)std::min<size_t>(300, block.size() - off));
            // The pause lets the reader drain each piece, so its reads come up short and it has to
            // keep reading until the announced length is complete.
            usleep(2000);
        }
        close(fd);
    });
    AttrNode *pList = nullptr;
    Uint32_t dwCode = KvRaisedCode([&] { pList = fzr_get_bkinfo(SS_TYPE_PIPE, path.c_str()); });
    // Joined before the assertions, because leaving the test with a joinable thread would end the
    // process.
    writer.join();
    EXPECT_EQ(dwCode, 0u);
    ASSERT_NE(pList, nullptr);
    // Key39 is on the last line, so finding it intact shows that the text was read to its end.
    EXPECT_STREQ(cfgGetAttrVal(pList, "Key39"), std::string(50, 'v').c_str());
    cfgFreeList(pList);
}

// The time sits at a fixed distance from the end of the name: an underscore, 8 digits, an
// underscore, 6 digits and the .fzrbk suffix. That is 22 characters, and at least one more must
// stand before them.
TEST(BkInfoTime, FromTheFileName)
{
    struct {
        const char *szName;
        const char *szTime; // null: no time
    } cases[] = {
        {"backup_20240102_030405.fzrbk", "20240102_030405"},
        {"/data/x_20991231_235959.fzrbk", "20991231_235959"},
        {"b_20240102_030405.fzrbk", "20240102_030405"}, // 23 characters
        {"_20240102_030405.fzrbk", nullptr},            // 22 characters
        {"backup_2024010_030405.fzrbk", nullptr},
        {"backup_20240102030405.fzrbk", nullptr},
        {"backup_20240102_030405.fzrbk.tmp", nullptr},
        {"backup_2024a102_030405.fzrbk", nullptr},
        {"backup-20240102_030405.fzrbk", nullptr},
        {"backup_20240102-030405.fzrbk", nullptr},
    };
    for (auto &c : cases) {
        // Room for the 15 characters of the time and a terminator.
        char sz[16] = {0};
        EXPECT_EQ(get_time_str(c.szName, sz), c.szTime != nullptr ? TRUE : FALSE) << c.szName;
        if (c.szTime) {
            EXPECT_STREQ(sz, c.szTime) << c.szName;
        }
    }
}

TEST(BkInfoStream, EndBlockIsExactly512BytesOfItsFixedHeader)
{
    Uint8_t buf[1024];
    // The fill pattern makes untouched bytes visible, both inside the block and after it.
    memset(buf, 0xAB, sizeof(buf));
    BKExpEnd(buf, sizeof(buf));
    // The first four bytes are the block length 512 in big-endian order, and the next two the
    // block type.
    const Uint8_t head[8] = {0x00, 0x00, 0x02, 0x00, 0x00, 0x07, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(buf, head, 8), 0);
    for (int i = 8; i < 512; i++)
        ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[512], 0xAB); // nothing beyond the block
    // One byte less than the block is refused, so the caller's size is checked.
    EXPECT_RAISES(ERR_INT_INVALID_PARA, BKExpEnd(buf, 511));
}

// The lower bound depends on the type: 512 for the information and end blocks, 16384 for DFDATA.
// Each limit is tested together with its nearest refused neighbour, and 8388608 is the largest
// length accepted.
TEST(BkInfoStream, BlockLengthBoundsFollowTheTypesHeaderArea)
{
    EXPECT_FALSE(BKBlockLengthValid(BK_BLOCK_BKINFO, 511));
    EXPECT_TRUE(BKBlockLengthValid(BK_BLOCK_BKINFO, 512));
    EXPECT_TRUE(BKBlockLengthValid(BK_BLOCK_END, 512));
    EXPECT_FALSE(BKBlockLengthValid(BK_BLOCK_DFDATA, 16383));
    EXPECT_TRUE(BKBlockLengthValid(BK_BLOCK_DFDATA, 16384));
    EXPECT_TRUE(BKBlockLengthValid(BK_BLOCK_ALDATA, 8388608));
    EXPECT_FALSE(BKBlockLengthValid(BK_BLOCK_ALDATA, 8388609));
    EXPECT_TRUE(BKBlockLengthValid(6, 512)); // unknown types: a 512-byte header area
}

namespace {

// Describes a full backup of a database that does not archive, which each test then alters in one
// or a few fields. The description points into this object's own arrays, so use it in place; a
// copy would keep pointing at the original's arrays.
struct DescFixture {
    BkInfoFile_t aData[2] = {{"/db/data1.dbf", 8192 * 10}, {"/db/data2.dbf", 8192 * 20}};
    BkInfoFile_t aLog[1] = {{"/db/log1.log", 512 * 4096}};
    BkInfoDesc_t desc{};
    DescFixture()
    {
        desc.szDatabaseName = "DB1";
        // The value itself contains '=', so the written line is DatabaseEnc=DATABASE_ENC=UTF8 and
        // only its first '=' separates name from value.
        desc.szDatabaseEnc = "DATABASE_ENC=UTF8";
        desc.lwVerifyCode = -42;
        desc.nBackupMode = 1;
        desc.bForHa = TRUE;
        desc.nTransType = SS_TYPE_FILE;
        desc.szBackupFile = "/bk/db1_20240102_030405.fzrbk";
        desc.szBackupId = "0123456789abcdef0123456789abcdef";
        desc.lsnBackup = 123456;
        desc.scnBackup = 77;
        desc.nStage = 1;
        desc.szCtrlFilePath = "/db/ctrl.ctl";
        desc.lwCtrlFileSize = 512 * 100;
        desc.pDataFiles = aData;
        desc.nDataFiles = 2;
        desc.pLogFiles = aLog;
        desc.nLogFiles = 1;
    }
};

// Splits the text that starts at byte 512 and stops at the first NUL. This works because a block
// carries at least one byte of padding after its text.
std::vector<std::string> block_lines(const std::vector<Uint8_t> &buf)
{
    std::vector<std::string> v;
    const char *p = (const char *)buf.data() + 512;
    std::string line;
    for (; *p; p++) {
        if (*p == '\n') {
            v.push_back(line);
            line.clear();
        } else {
            line += *p;
        }
    }
    return v;
}

} // namespace

TEST(BkInfoWrite, OfflineFullBackupLayout)
{
    DescFixture f;
    // Filled with 0xEE so that the last check can detect a write past the returned length.
    std::vector<Uint8_t> buf(BK_BLOCK_MAX_SIZE, 0xEE);
    Uint32_t dwLen = BKInfoExpBlock(&f.desc, buf.data(), (Uint32_t)buf.size());
    std::vector<std::string> lines = block_lines(buf);
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "ArchiveLog=FALSE");
    // Each file takes two lines: its path used as a key for the size in bytes, then its path under
    // a fixed key. The sizes follow from the fixture: 512 * 4096 = 2097152, 8192 * 10 = 81920,
    // 8192 * 20 = 163840 and 512 * 100 = 51200.
    EXPECT_EQ(lines[1], "/db/log1.log=2097152");
    EXPECT_EQ(lines[2], "LogFilePath=/db/log1.log");
    EXPECT_EQ(lines[3], "/db/data1.dbf=81920");
    EXPECT_EQ(lines[4], "DataFilePath=/db/data1.dbf");
    EXPECT_EQ(lines[5], "/db/data2.dbf=163840");
    EXPECT_EQ(lines[6], "DataFilePath=/db/data2.dbf");
    EXPECT_EQ(lines[7], "/db/ctrl.ctl=51200");
    EXPECT_EQ(lines[8], "CtrlFilePath=/db/ctrl.ctl");
    EXPECT_EQ(lines.back(), "DatabaseName=DB1");

    std::string text;
    for (auto &l : lines)
        text += l + "\n";
    // Values the fixture leaves unset must produce no line at all. The leading newline in the
    // pattern anchors the key to the start of a line; the first line, which it cannot match, was
    // compared above.
    for (const char *sz : {"BaseBackupID", "BaseBackupLSN", "BaseBackupSCN", "BackupDesc", "ArchLogFilePath"})
        EXPECT_EQ(text.find(std::string("\n") + sz + "="), std::string::npos) << sz;
    for (const char *sz : {"ClusterBackup=FALSE\n", "BeginLSN=0\n", "EndLSN=0\n", "BackupMode=full\n",
                           "Compress=FALSE\n", "BackupForHa=TRUE\n", "DatabaseVerifyCode=-42\n",
                           "BackupTime=20240102_030405\n", "MajorVersion=1\n", "MinorVersion=2\n",
                           "RevisionVersion=0\n", "DatabaseEnc=DATABASE_ENC=UTF8\n", "BackupLSN=123456\n"})
        EXPECT_NE(text.find(sz), std::string::npos) << sz;

    // Length, padding and CRC as the format gives them.
    EXPECT_EQ(dwLen % 512, 0u);
    EXPECT_EQ(dwLen, 512 + text.size() + (512 - (512 + text.size()) % 512));
    std::string block((const char *)buf.data(), dwLen);
    // The block is shorter than 65536 bytes, so the upper two length bytes are zero; then come
    // type 1 and two zero bytes.
    EXPECT_EQ(block.substr(0, 8),
              std::string("\0\0", 2) + (char)(dwLen >> 8) + (char)dwLen + std::string("\0\1\0\0", 4));
    // The checksum is defined over the block with its own 8 bytes zero, so they are cleared before
    // recomputing it.
    std::string zeroed = block;
    zeroed.replace(16, 8, 8, '\0');
    uint64_t crc = 0;
    for (int i = 0; i < 8; i++)
        crc = (crc << 8) | (unsigned char)block[16 + i];
    EXPECT_EQ(crc, crc64_we(zeroed));
    EXPECT_EQ(block.find_first_not_of('\0', 512 + text.size()), std::string::npos);
    EXPECT_EQ(buf[dwLen], 0xEE); // nothing written beyond the block
}

TEST(BkInfoWrite, ATextOfWhole512UnitsGetsAWhole512BytesOfPadding)
{
    DescFixture f;
    std::vector<Uint8_t> buf(BK_BLOCK_MAX_SIZE);
    f.desc.szBackupDesc = "d";
    BKInfoExpBlock(&f.desc, buf.data(), (Uint32_t)buf.size());
    // Measures the text with a one-letter description. If it were 700 bytes, 700 % 512 = 188, so
    // 324 more letters would bring it to 1024 and the block to 512 + 1024 + 512 = 2048. The outer
    // modulo adds nothing when the text is already aligned.
    size_t nText = strlen((const char *)buf.data() + 512);
    // Lengthen the description until the text ends on a 512-byte boundary.
    std::string strDesc(1 + (512 - nText % 512) % 512, 'd');
    // The description stores only the pointer, so strDesc has to live until the call below is
    // done.
    f.desc.szBackupDesc = strDesc.c_str();
    Uint32_t dwLen = BKInfoExpBlock(&f.desc, buf.data(), (Uint32_t)buf.size());
    nText = strlen((const char *)buf.data() + 512);
    ASSERT_EQ(nText % 512, 0u);
    // An aligned text still gets a full unit of padding, because otherwise no NUL would mark its
    // end.
    EXPECT_EQ(dwLen, 512 + nText + 512);
}

TEST(BkInfoWrite, ArchivingDatabaseListsItsArchiveFolderFirst)
{
    DescFixture f;
    f.desc.bArchiveLog = TRUE;
    f.desc.szArchLogPath = "/db/arch";
    f.desc.szBaseBackupId = "fedcba9876543210fedcba9876543210";
    f.desc.lsnBaseBackup = 99;
    f.desc.nStage = 2;
    std::vector<Uint8_t> buf(BK_BLOCK_MAX_SIZE);
    BKInfoExpBlock(&f.desc, buf.data(), (Uint32_t)buf.size());
    std::vector<std::string> lines = block_lines(buf);
    EXPECT_EQ(lines[0], "ArchLogFilePath=/db/arch");
    EXPECT_EQ(lines[1], "ArchiveLog=TRUE");
    std::string text;
    for (auto &l : lines)
        text += l + "\n";
    // Matching two lines in one string checks their order as well: the base backup's identifier
    // comes directly before BackupSCN.
    EXPECT_NE(text.find("BaseBackupID=fedcba9876543210fedcba9876543210\nBackupSCN=77\n"), std::string::npos);
    EXPECT_NE(text.find("BaseBackupLSN=99\n"), std::string::npos);
    EXPECT_NE(text.find("ClusterBackup=TRUE\n"), std::string::npos);

    // What was written reads back: reader and writer agree.
    AttrNode *pList = nullptr;
    // The block's true length is read back from its first four bytes, since buf is far larger than
    // the block.
    std::vector<Uint8_t> copy(buf.begin(), buf.begin() + kv_get_be32(buf.data()) + 1);
    ASSERT_RAISES(0, pList = BKInfoFromBlock(copy.data(), kv_get_be32(buf.data()), "x"));
    // DatabaseName was written last and so heads the list that is read back.
    EXPECT_STREQ(pList->szName, "DatabaseName");
    EXPECT_STREQ(cfgGetAttrVal(pList, "ArchLogFilePath"), "/db/arch");
    cfgFreeList(pList);
}

// Every case starts from a fresh fixture and spoils one thing, so the failure has a single cause.
// Where the error text is checked, it identifies the value that could not be added.
TEST(BkInfoWrite, MissingValuesAndBadTimesFail)
{
    std::vector<Uint8_t> buf(BK_BLOCK_MAX_SIZE);
    {
        DescFixture f;
        f.desc.bArchiveLog = TRUE; // archiving but no folder recorded
        EXPECT_EQ(KvRaisedCode([&] { BKInfoExpBlock(&f.desc, buf.data(), (Uint32_t)buf.size()); }),
                  ERR_FZR_BKINFO_FAILURE);
        EXPECT_NE(std::string(AGGetLastErrorInfo()).find("添加数据库归档路径失败"), std::string::npos);
    }
    {
        DescFixture f;
        // A negative size is refused and not printed as a number.
        f.desc.lwCtrlFileSize = -1;
        EXPECT_EQ(KvRaisedCode([&] { BKInfoExpBlock(&f.desc, buf.data(), (Uint32_t)buf.size()); }),
                  ERR_FZR_BKINFO_FAILURE);
        EXPECT_NE(std::string(AGGetLastErrorInfo()).find("添加控制文件大小失败"), std::string::npos);
    }
    {
        DescFixture f;
        f.desc.szBackupId = nullptr;
        EXPECT_EQ(KvRaisedCode([&] { BKInfoExpBlock(&f.desc, buf.data(), (Uint32_t)buf.size()); }),
                  ERR_FZR_BKINFO_FAILURE);
    }
    {
        DescFixture f;
        // The name has the right shape, so a time is taken from it; the failure comes from
        // checking that time.
        f.desc.szBackupFile = "/bk/db1_20241340_030405.fzrbk"; // month 13
        EXPECT_EQ(KvRaisedCode([&] { BKInfoExpBlock(&f.desc, buf.data(), (Uint32_t)buf.size()); }),
                  ERR_PT_INVALID_TIME);
    }
    {
        DescFixture f; // a pipe never takes the time from the name
        f.desc.nTransType = SS_TYPE_PIPE;
        BKInfoExpBlock(&f.desc, buf.data(), (Uint32_t)buf.size());
        EXPECT_EQ(std::string((char *)buf.data() + 512).find("BackupTime=20240102_030405"),
                  std::string::npos);
    }
    {
        DescFixture f; // a text that does not fit the buffer
        std::string strDesc(2000, 'd');
        f.desc.szBackupDesc = strDesc.c_str();
        // The 512-byte header and the 2000-letter description already need 2512 bytes, more than
        // the 2048 offered.
        EXPECT_RAISES(ERR_FZR_BKINFO_FAILURE, BKInfoExpBlock(&f.desc, buf.data(), 2048));
    }
}

TEST(BkInfoEndLsn, RewriteThatFitsChangesOnlyTheFirstBlock)
{
    TempHome home("bki");
    std::string text = "EndLSN=0\nBeginLSN=5\nDatabaseName=DB1\n";
    const std::string block = make_block(text);
    // Stands for the backup data behind the block; an in-place rewrite must neither move nor alter
    // it.
    const std::string tail(100000, 't');
    home.Write("lsn.fzrbk", block + tail);
    // The longer number takes the text from 37 to 45 bytes. Both pad to a block of 1024, so the
    // rewritten block covers exactly the old one.
    ASSERT_RAISES(0, BKInfoUpdateEndLsn(home.Join("lsn.fzrbk").c_str(), 987654321));
    const std::string after = home.Read("lsn.fzrbk");
    ASSERT_EQ(after.size(), block.size() + tail.size());
    EXPECT_EQ(after.substr(block.size()), tail);
    // Rewritten from the list's head: the table's order, EndLSN set, CRC good.
    EXPECT_EQ(after.substr(0, block.size()), make_block("DatabaseName=DB1\nBeginLSN=5\nEndLSN=987654321\n"));
}

TEST(BkInfoEndLsn, RewriteThatDoesNotFitLeavesTheFileUnchanged)
{
    TempHome home("bki");
    // A text one byte short of a whole unit has exactly one NUL of padding.
    std::string text = "EndLSN=0\nDatabaseName=DB1\nX=";
    text += std::string(511 - text.size() - 1, 'x') + "\n";
    ASSERT_EQ(text.size(), 511u);
    const std::string file = make_block(text) + "rest";
    home.Write("full.fzrbk", file);
    // Writing 12345 over 0 adds four characters: 515 bytes of text need a block of 1536, but the
    // old one occupies 1024 and is followed by other data. The call has to fail before it writes
    // anything.
    EXPECT_EQ(KvRaisedCode([&] { BKInfoUpdateEndLsn(home.Join("full.fzrbk").c_str(), 12345); }),
              ERR_FZR_BKINFO_FAILURE);
    EXPECT_EQ(home.Read("full.fzrbk"), file);
    // A file without a block fails to give its information.
    home.Write("empty.fzrbk", "");
    // The absent block surfaces here as ERR_CFG_FAILURE, unlike the code query_bkinfo raises for
    // an empty file.
    EXPECT_RAISES(ERR_CFG_FAILURE, BKInfoUpdateEndLsn(home.Join("empty.fzrbk").c_str(), 1));
}
