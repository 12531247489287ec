// Control-file blocks as bytes: every descriptor field at its layout offset
// (checked by a reader written from the layout tables), short buffers
// refused, bytes no field covers kept; and damaged control files, patched
// byte by byte, refused at mount with one corruption report each.
#include <cstring>
#include <string>
#include <vector>

#include "src/os/os_corrupt.h"
#include "src/storage/ctrlfile/crf_codec.h"
#include "tests/storage/ctrlfile/crf_test_util.h"
#include "tests/support/byte_patch.h"

namespace {

// Little-endian value of `width` bytes at `off`, from the bytes alone.
uint64_t le_at(const uint8_t *p, size_t off, size_t width)
{
    uint64_t v = 0;
    // Goes from the highest byte down, so bytes 01 03 give 0x0301. Testing before the decrement
    // stops the unsigned index at 0 without wrapping. Widths above 8 would push the upper bytes
    // out of the result.
    for (size_t i = width; i-- > 0;)
        v = (v << 8) | p[off + i];
    return v;
}

// One expected field: offset and width in bytes from the start of the encoded descriptor, not of
// the block, and the value those bytes make when read as little-endian.
struct Field {
    size_t off;
    size_t width;
    uint64_t value;
};

void expect_fields(const uint8_t *p, const std::vector<Field> &v, const char *szWhat)
{
    // EXPECT rather than ASSERT, so one run lists every misplaced field; the offset in the message
    // tells which.
    for (const Field &f : v)
        EXPECT_EQ(le_at(p, f.off, f.width), f.value) << szWhat << " at " << f.off;
}

TEST(CrfCodec, DescriptorsLieAtTheirLayoutOffsets)
{
    uint8_t buf[CRF_PAYLOAD_SIZE];

    DatabaseDesc_t db;
    // Clears the padding too, as the memcmp after the round trip compares the whole struct, gaps
    // included.
    memset(&db, 0, sizeof db);
    // Each 8-byte field gets its own low byte, so two fields swapped by the encoder cannot both
    // match.
    db.lsnRestartLSN = 0x1111111111111101ull;
    db.lsnArchiveLSN = 0x1111111111111102ull;
    db.lwVerifyCode = 0x1111111111111103ull;
    db.lwCurrentLVN = 0x1111111111111104ull;
    db.lwParentLVN = 0x1111111111111105ull;
    db.lwDatabaseSeq = 0x1111111111111106ull;
    // A negative time checks that the sign survives: -2 must be stored as FF FF ... FE, with FE at
    // the lowest offset.
    db.tmCreationTime = -2;
    strcpy(db.szName, "NAME");
    strcpy(db.szArchivePath, "/arch");
    db.byNeedArchiving = 0x21;
    db.byIsActive = 0x22;
    db.wUndoTsId = 0x2324;
    db.lsnRaftCommit = 0x1111111111111107ull;
    db.byBranchNum = 0x2526;
    db.byMajorVersion = 0x27;
    db.byMinorVersion = 0x28;
    db.wUpgradeVersion = 0x292A;
    db.wUpdateVersion = 0x2B2C;
    memset(buf, 0, sizeof buf);
    ASSERT_TRUE(crf_encode_database_desc(&db, buf, sizeof buf));
    // Strings are checked as numbers made from their first bytes, with the expected side built by
    // the same reader, so host byte order plays no part. The 16-bit field at 442 ends at 444 and
    // the next LSN starts at 448; the gap is padding and is not listed.
    expect_fields(buf,
                  {{0, 8, db.lsnRestartLSN},
                   {8, 8, db.lsnArchiveLSN},
                   {16, 8, db.lwVerifyCode},
                   {24, 8, db.lwCurrentLVN},
                   {32, 8, db.lwParentLVN},
                   {40, 8, db.lwDatabaseSeq},
                   {48, 8, 0xFFFFFFFFFFFFFFFEull},
                   {56, 4, le_at((const uint8_t *)"NAME", 0, 4)},
                   {184, 5, le_at((const uint8_t *)"/arch", 0, 5)},
                   {440, 1, 0x21},
                   {441, 1, 0x22},
                   {442, 2, 0x2324},
                   {448, 8, db.lsnRaftCommit},
                   {456, 2, 0x2526},
                   {458, 1, 0x27},
                   {459, 1, 0x28},
                   {460, 2, 0x292A},
                   {462, 2, 0x2B2C}},
                  "database");
    DatabaseDesc_t back;
    memset(&back, 0, sizeof back); // padding is not decoded
    ASSERT_TRUE(crf_decode_database_desc(buf, sizeof buf, &back));
    // Comparing the whole struct also covers what the table leaves out, such as the rest of both
    // strings after their terminators.
    EXPECT_EQ(memcmp(&back, &db, sizeof db), 0);

    DataFileDesc_t df;
    memset(&df, 0, sizeof df);
    df.lwVerifyCode = 0x3333333333333301ull;
    df.lwFileCreateSeq = 0x3333333333333302ull;
    df.lwSize = 0x3333333333333303ull;
    df.lwNextSize = 0x3333333333333304ull;
    df.lwMaxSize = 0x3333333333333305ull;
    df.lwFreeSize = 0x3333333333333306ull;
    df.tmCreationTime = 0x3333333333333307ll;
    // Two different bytes in each 16-bit id, so a swapped byte order would show.
    df.wFileId = 0x0301;
    df.wTableSpaceId = 0x0302;
    df.bUndoTsRg = 0x41;
    df.byType = 0x42;
    strcpy(df.szPath, "/d/f");
    // Cleared again, so that bytes left by the database descriptor cannot satisfy a check here.
    memset(buf, 0, sizeof buf);
    ASSERT_TRUE(crf_encode_datafile_desc(&df, buf, sizeof buf));
    expect_fields(buf,
                  {{0, 8, df.lwVerifyCode},
                   {8, 8, df.lwFileCreateSeq},
                   {16, 8, df.lwSize},
                   {24, 8, df.lwNextSize},
                   {32, 8, df.lwMaxSize},
                   {40, 8, df.lwFreeSize},
                   {48, 8, 0x3333333333333307ull},
                   {56, 2, 0x0301},
                   {58, 2, 0x0302},
                   {60, 1, 0x41},
                   {61, 1, 0x42},
                   {62, 4, le_at((const uint8_t *)"/d/f", 0, 4)}},
                  "data file");
    DataFileDesc_t dfBack;
    memset(&dfBack, 0, sizeof dfBack);
    ASSERT_TRUE(crf_decode_datafile_desc(buf, sizeof buf, &dfBack));
    EXPECT_EQ(memcmp(&dfBack, &df, sizeof df), 0);

    LogFileDesc_t lg;
    memset(&lg, 0, sizeof lg);
    lg.lwVerifyCode = 0x5555555555555501ull;
    lg.lwCurrentLVN = 0x5555555555555502ull;
    lg.lwParentLVN = 0x5555555555555503ull;
    lg.tmCreationTime = 0x5555555555555504ll;
    lg.lwRealBlocks = 0x5555555555555505ull;
    lg.lwInitBlocks = 0x5555555555555506ull;
    lg.lwNextBlocks = 0x5555555555555507ull;
    lg.lwMaxBlocks = 0x5555555555555508ull;
    lg.wFileStatus = 0x6162;
    lg.wFileId = 0x00FE;
    lg.dwSegInitNum = 0x5555555555555509ull;
    lg.bScaleExtend = 0x63;
    strcpy(lg.szPath, "/l/g");
    memset(buf, 0, sizeof buf);
    ASSERT_TRUE(crf_encode_loggroup_desc(&lg, buf, sizeof buf));
    // The path starts at 81, directly after the one-byte flag and unaligned, while the 8-byte
    // number at 72 follows four bytes of padding after the file id.
    expect_fields(buf,
                  {{0, 8, lg.lwVerifyCode},
                   {8, 8, lg.lwCurrentLVN},
                   {16, 8, lg.lwParentLVN},
                   {24, 8, 0x5555555555555504ull},
                   {32, 8, lg.lwRealBlocks},
                   {40, 8, lg.lwInitBlocks},
                   {48, 8, lg.lwNextBlocks},
                   {56, 8, lg.lwMaxBlocks},
                   {64, 2, 0x6162},
                   {66, 2, 0x00FE},
                   {72, 8, lg.dwSegInitNum},
                   {80, 1, 0x63},
                   {81, 4, le_at((const uint8_t *)"/l/g", 0, 4)}},
                  "log group");
    LogFileDesc_t lgBack;
    memset(&lgBack, 0, sizeof lgBack);
    ASSERT_TRUE(crf_decode_loggroup_desc(buf, sizeof buf, &lgBack));
    EXPECT_EQ(memcmp(&lgBack, &lg, sizeof lg), 0);

    RaftDesc_t rd;
    memset(&rd, 0, sizeof rd);
    rd.lwCurrentTerm = 7;
    // Array ends are used to pin the array bounds: term 19 lies at 8 + 19 * 8 = 160, so the LSN
    // array must begin at 168, and 20 LSNs of 8 bytes lead to the node id at 328.
    rd.lwRaftTerms[19] = 0x7777777777777701ull;
    rd.lsnRaftLsns[0] = 512;
    rd.wNodeId = 0x71;
    rd.lsnConfig = 0x7777777777777702ull;
    // Nodes take 8 bytes each from 344, so node 8 starts at 408, with its weight at 410 and its
    // address at 412.
    rd.nodes[8].wWeight = 0x72;
    rd.nodes[8].dwAddress = 0x7F000001u;
    memset(buf, 0, sizeof buf);
    ASSERT_TRUE(crf_encode_raft_desc(&rd, buf, sizeof buf));
    expect_fields(buf,
                  {{0, 8, 7},
                   {8 + 19 * 8, 8, rd.lwRaftTerms[19]},
                   {168, 8, 512},
                   {328, 1, 0x71},
                   {336, 8, rd.lsnConfig},
                   {344 + 8 * 8 + 2, 1, 0x72},
                   {344 + 8 * 8 + 4, 4, 0x7F000001u}},
                  "replication");
}

TEST(CrfCodec, BuffersShorterThanTheLayoutAreRefused)
{
    uint8_t buf[CRF_BLOCK_SIZE] = {};
    DatabaseDesc_t db{};
    DataFileDesc_t df{};
    LogFileDesc_t lg{};
    RaftDesc_t rd{};
    // Each length is one byte below what the layout needs. The database and replication layouts
    // are measured by their structs, the other two by their own size constants.
    EXPECT_FALSE(crf_decode_database_desc(buf, sizeof(DatabaseDesc_t) - 1, &db));
    EXPECT_FALSE(crf_encode_database_desc(&db, buf, sizeof(DatabaseDesc_t) - 1));
    EXPECT_FALSE(crf_decode_datafile_desc(buf, DATAFILE_DESC_SIZE - 1, &df));
    EXPECT_FALSE(crf_encode_datafile_desc(&df, buf, DATAFILE_DESC_SIZE - 1));
    EXPECT_FALSE(crf_decode_loggroup_desc(buf, LOGFILE_DESC_SIZE - 1, &lg));
    EXPECT_FALSE(crf_encode_loggroup_desc(&lg, buf, LOGFILE_DESC_SIZE - 1));
    EXPECT_FALSE(crf_decode_raft_desc(buf, sizeof(RaftDesc_t) - 1, &rd));
    EXPECT_FALSE(crf_encode_raft_desc(&rd, buf, sizeof(RaftDesc_t) - 1));
    // The exact size is accepted, so the limit itself is still valid.
    EXPECT_TRUE(crf_decode_datafile_desc(buf, DATAFILE_DESC_SIZE, &df));

    // A short block leaves the record as it was.
    CRFBlock_t cb;
    // The source buffer is all zero, so a decode that began before checking the length would turn
    // the type from 0x5A into 0.
    memset(&cb, 0x5A, sizeof cb);
    EXPECT_FALSE(crf_decode_block(buf, CRF_BLOCK_SIZE - 1, 2, &cb));
    EXPECT_EQ(cb.byType, 0x5A);
    uint8_t out[CRF_BLOCK_SIZE];
    memset(out, 0x5A, sizeof out);
    EXPECT_FALSE(crf_encode_block(&cb, 2, out, CRF_BLOCK_SIZE - 1));
    EXPECT_EQ(out[0], 0x5A);
}

TEST(CrfCodec, BytesNoFieldCoversSurviveDecodeAndEncode)
{
    struct Case {
        const char *szName;
        Id32_t dwBlock;
        uint8_t byType;
    };
    const Case aCases[] = {
        {"database block", 0, 0},
        {"replication block", 1, CRF_BLOCK_RAFT},
        {"data-file block", 2, CRF_BLOCK_DATAFILE},
        {"log-group block", 3, CRF_BLOCK_LOGGROUP},
        {"free block", 4, CRF_BLOCK_FREE},
        {"unknown type", 5, 9},
    };
    for (const Case &c : aCases) {
        uint8_t raw[CRF_BLOCK_SIZE];
        // 37 is odd, so the pattern runs through all 256 byte values before it repeats, and
        // neighbouring bytes differ (11, 48, 85). A byte that is lost, zeroed or shifted by a few
        // places therefore shows.
        for (size_t i = 0; i < sizeof raw; i++)
            raw[i] = (uint8_t)(i * 37 + 11);
        // The type byte follows the 8-byte check word. Left to the pattern it would be 51 in every
        // case.
        raw[8] = c.byType;
        CRFBlock_t cb;
        ASSERT_TRUE(crf_decode_block(raw, sizeof raw, c.dwBlock, &cb)) << c.szName;
        EXPECT_EQ(cb.byType, c.byType) << c.szName;
        // Starts as zeros, so each nonzero byte of the result has to come from the decoded record.
        uint8_t out[CRF_BLOCK_SIZE] = {};
        ASSERT_TRUE(crf_encode_block(&cb, c.dwBlock, out, sizeof out)) << c.szName;
        // The comparison includes the first 8 bytes, which hold pattern and no valid check word:
        // decode does not verify that word, and encode carries it through without computing a new
        // one.
        EXPECT_EQ(memcmp(out, raw, sizeof raw), 0) << c.szName;
    }
}

// A control file with data files 0 and 1 (blocks 2 and 3) and log group 0
// (block 4), then damaged in one place per case.
class CrfCorrupt : public CrfTest {
protected:
    void make_fixture()
    {
        create_and_mount();
        DataFileDesc_t d0 = data_file(0, 0, m_home.Join("d0.dbf"));
        DataFileDesc_t d1 = data_file(1, 1, m_home.Join("d1.dbf"));
        LogFileDesc_t l0 = log_group(0, m_home.Join("l0.log"));
        ASSERT_TRUE(CRFCreateDataFile(&d0));
        ASSERT_TRUE(CRFCreateDataFile(&d1));
        ASSERT_TRUE(CRFCreateLogGroup(&l0));
        CRFDismount();
        ASSERT_TRUE(ReadFileBytes(m_strCtrl, &m_strFixture));
        // Database and replication blocks, then one block per entry in order of creation; the
        // patch offsets below rely on this order.
        ASSERT_EQ(m_strFixture.size(), 5u * CRF_BLOCK_SIZE);
    }
    // The undamaged file image, written back before each case so that damage does not pile up.
    std::string m_strFixture;
};

constexpr uint64_t kBlock = CRF_BLOCK_SIZE;
// The descriptor follows the check word (8 bytes), the type byte and the reserved bytes up to 16.
constexpr uint64_t kPayload = 16;

TEST_F(CrfCorrupt, DamagedFilesAreRefusedAtMountWithOneReport)
{
    make_fixture();
    // The error the caller sees and the code in the report are kept apart because they can differ:
    // a bad check word is reported as OSERR_FILE_PAGE_CHECK but fails the mount with
    // CRFERR_BLOCK_IO.
    struct Case {
        const char *szName;
        std::vector<BytePatch> vPatches;
        Uint32_t dwCode;       // 0: the mount succeeds
        Uint64_t lwUnit;       // the block (or the block count) the report names
        Uint32_t dwReportCode; // the code the report records
    };
    // Restamped gives the patched block a matching check word, so the mount gets as far as the id
    // and type checks; the first case leaves it out and fails on the word itself. Ids are changed
    // one byte at a time: 0x04 in the high byte at 57 turns data-file id 0 into 0x0400 = 1024,
    // 0x01 at 67 turns log-group id 0 into 256, and 0x00 at 56 in block 3 turns id 1 into a second
    // id 0.
    const Case aCases[] = {
        {"a flipped payload byte fails the check word",
         {BytePatch::FlipByte(3 * kBlock + kPayload + 70)},
         CRFERR_BLOCK_IO,
         3,
         OSERR_FILE_PAGE_CHECK},
        {"data-file id 1024",
         {BytePatch::SetByte(2 * kBlock + kPayload + 57, 0x04).Restamped(CRF_BLOCK_SIZE)},
         CRFERR_BAD_FILE,
         2,
         CRFERR_BAD_FILE},
        {"data-file id listed twice",
         {BytePatch::SetByte(3 * kBlock + kPayload + 56, 0x00).Restamped(CRF_BLOCK_SIZE)},
         CRFERR_BAD_FILE,
         3,
         CRFERR_BAD_FILE},
        {"log-group id 256",
         {BytePatch::SetByte(4 * kBlock + kPayload + 67, 0x01).Restamped(CRF_BLOCK_SIZE)},
         CRFERR_BAD_FILE,
         4,
         CRFERR_BAD_FILE},
        {"an empty file", {BytePatch::Shorten(0)}, CRFERR_BAD_FILE, 0, CRFERR_BAD_FILE},
        {"an unknown block type is passed over",
         {BytePatch::SetByte(2 * kBlock + 8, 9).Restamped(CRF_BLOCK_SIZE)},
         0,
         0,
         0},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szName);
        ASSERT_TRUE(WriteFileBytes(m_strCtrl, m_strFixture));
        for (const BytePatch &p : c.vPatches)
            ASSERT_TRUE(ApplyPatch(m_strCtrl, p));
        // A mount that succeeds is expected to leave error 0, so the previous case's error must be
        // gone first.
        ELOGClearLastError();
        // The count runs on across cases, so only the difference is checked.
        const Uint64_t lwBefore = os_corrupt_count();
        // Static because the observer is a plain function pointer: its lambda can capture nothing
        // but may use a static. It outlives each round and is therefore emptied every time.
        static std::vector<OSCorruption_t> s_vSeen;
        s_vSeen.clear();
        OSCorruptObserverFN_t fnOld =
            os_corrupt_set_observer([](const OSCorruption_t *r) { s_vSeen.push_back(*r); });
        const bool bMounted = CRFMount(m_strCtrl.c_str()) != FALSE;
        // Put back before any check, since a failing ASSERT leaves the test at once and would
        // otherwise leave this observer installed.
        os_corrupt_set_observer(fnOld);
        EXPECT_EQ(bMounted, c.dwCode == 0);
        EXPECT_EQ(ELOGGetLastError(), c.dwCode);
        if (c.dwCode == 0) {
            EXPECT_EQ(os_corrupt_count(), lwBefore);
            DataFileDesc_t d;
            EXPECT_FALSE(CRFGetDataFileDesc(0, &d)); // its block no longer counts
            // Data file 1 in block 3 is still found, so skipping block 2 does not end the scan.
            EXPECT_TRUE(CRFGetDataFileDesc(1, &d));
            // Only this case leaves the control file mounted, and the next round has to overwrite
            // and mount it again.
            CRFDismount();
            continue;
        }
        EXPECT_EQ(os_corrupt_count() - lwBefore, 1u);
        // ASSERT, because the lines below index the first report.
        ASSERT_EQ(s_vSeen.size(), 1u);
        EXPECT_EQ(s_vSeen[0].dwCode, c.dwReportCode);
        EXPECT_EQ(s_vSeen[0].lwNumber, c.lwUnit);
    }
}

} // namespace
