// The restore parameter file: what it must hold and the record built from it.
#include "src/fenlo/fl_brpara.h"

#include <string>

#include "tests/fenlo/fl_test_util.h"

namespace {

// One rejected document. szWhat only labels the trace on failure; dwCode is the exact code the
// import has to raise, so failing for another reason does not pass.
struct BrCase {
    const char *szWhat;
    std::string strXml;
    Uint32_t dwCode;
};

// Sets both fragments side by side under the root. Either may be empty, which is how the "no
// operation" case leaves its element out.
std::string Doc(const std::string &strOp, const std::string &strList)
{
    return "<?xml version='1.0'?><Restore>" + strOp + strList + "</Restore>";
}

const std::string OP = "<Operation>restore</Operation>";
const std::string FP1 = "<FilePath type='data_file' oldpath='/a/1.dbf' newpath='/n'/>";
// Has no newpath on purpose: the attribute is optional, unlike type and oldpath, whose absence
// raises ERR_XML_NO_MATCH.
const std::string FP2 = "<FilePath type='log_file' oldpath='/a/2.log'/>";

} // namespace

TEST(FlBrpara, ChecksTheDocument)
{
    TempHome home("brp");
    // Each row departs from an acceptable document in one respect. A count that disagrees with the
    // FilePath elements found gives ERR_BR_INVALID_RESTORE_FILE_PARA, but with no FilePath at all
    // the failed look-up is reported instead, as ERR_XML_NO_MATCH.
    const BrCase aCases[] = {
        {"operation backup",
         Doc("<Operation>backup</Operation>", "<FileList count='1'>" + FP1 + "</FileList>"),
         ERR_PT_INVALID_REQUEST},
        {"no operation", Doc("", "<FileList count='1'>" + FP1 + "</FileList>"), ERR_PT_INVALID_REQUEST},
        {"unknown operation", Doc("<Operation>zap</Operation>", "<FileList count='1'>" + FP1 + "</FileList>"),
         ERR_PT_INVALID_REQUEST},
        {"two operations", Doc(OP + OP, "<FileList count='1'>" + FP1 + "</FileList>"), ERR_XML_MULTI_MATCH},
        {"count 3 with two", Doc(OP, "<FileList count='3'>" + FP1 + FP2 + "</FileList>"),
         ERR_BR_INVALID_RESTORE_FILE_PARA},
        {"count 0", Doc(OP, "<FileList count='0'>" + FP1 + "</FileList>"), ERR_BR_INVALID_RESTORE_FILE_PARA},
        {"count not a number", Doc(OP, "<FileList count='x'>" + FP1 + "</FileList>"),
         ERR_BR_INVALID_RESTORE_FILE_PARA},
        {"no count", Doc(OP, "<FileList>" + FP1 + "</FileList>"), ERR_BR_INVALID_RESTORE_FILE_PARA},
        {"huge count", Doc(OP, "<FileList count='2147483647'>" + FP1 + "</FileList>"),
         ERR_BR_INVALID_RESTORE_FILE_PARA},
        {"two lists", Doc(OP, "<FileList count='1'/><FileList count='1'>" + FP1 + "</FileList>"),
         ERR_XML_MULTI_MATCH},
        {"no FilePath", Doc(OP, "<FileList count='1'/>"), ERR_XML_NO_MATCH},
        {"no oldpath", Doc(OP, "<FileList count='1'><FilePath type='data_file' newpath='/n'/></FileList>"),
         ERR_XML_NO_MATCH},
        {"no type", Doc(OP, "<FileList count='1'><FilePath oldpath='/a' newpath='/n'/></FileList>"),
         ERR_XML_NO_MATCH},
        {"bad type", Doc(OP, "<FileList count='1'><FilePath type='disk' oldpath='/a'/></FileList>"),
         ERR_PT_INVALID_FILE_TYPE},
        {"not well-formed", "<Restore><Operation>restore</Restore>", ERR_XML_FAILURE},
    };
    for (const BrCase &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        home.Write("p.xml", c.strXml);
        // The assignment sits inside the checked expression, so p stays null only if the import
        // raises before it returns a record.
        BrParaP_t p = nullptr;
        EXPECT_RAISES(c.dwCode, p = imp_brpara_from_file(home.Join("p.xml").c_str()));
        EXPECT_EQ(p, nullptr);
    }
    // A file that cannot be opened raises the same code as malformed XML, so the file name in the
    // message is what tells the two apart.
    EXPECT_RAISES(ERR_XML_FAILURE, imp_brpara_from_file(home.Join("missing.xml").c_str()));
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("missing.xml"), std::string::npos);
    EXPECT_RAISES(ERR_INT_INVALID_PARA, imp_brpara_from_file(nullptr));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, imp_brpara_from_doc(nullptr));
    EXPECT_NO_FATAL_FAILURE(free_brpara(nullptr));
}

TEST(FlBrpara, BuildsTheRecordFromElementsAnywhere)
{
    TempHome home("brp2");
    // The count of 3 is met by one FilePath inside FileList and two under Deep, so elements are
    // counted over the whole document. Entries keep document order, which the indexes below depend
    // on.
    home.Write("p.xml",
               Doc(OP, "<FileList count='3'>" + FP1 + "</FileList><Other><Deep>" + FP2 +
                           "<FilePath type='ARCHLOG_PATH' oldpath='/arch' newpath='/na'/></Deep></Other>"));
    BrParaP_t p = nullptr;
    ASSERT_RAISES(0, p = imp_brpara_from_file(home.Join("p.xml").c_str()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ptOperation.dwValue, 10);
    EXPECT_STREQ(p->ptOperation.szText, "restore");
    EXPECT_EQ(p->ptFileCount.dwValue, 3);
    EXPECT_EQ(p->pEntries[0].ptType.dwValue, 3);
    EXPECT_STREQ(p->pEntries[0].ptOldPath.szText, "/a/1.dbf");
    EXPECT_STREQ(p->pEntries[0].ptNewPath.szText, "/n");
    EXPECT_EQ(p->pEntries[1].ptType.dwValue, 4);
    // A missing newpath is stored as a null pointer, not as an empty string, so users of the
    // record must test for null.
    EXPECT_EQ(p->pEntries[1].ptNewPath.szText, nullptr);
    EXPECT_EQ(p->pEntries[2].ptType.dwValue, 7);
    free_brpara(p);
}
