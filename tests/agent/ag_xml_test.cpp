// XML helpers: look-ups and their missing/multiple rules, text conversion,
// building documents, grafting, safe parsing and configuration templates.
#include "agent/ag_xml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/xmlsave.h>

#include "agent/ag_error.h"
#include "tests/support/temp_home.h"
#include "tests/support/raises.h"

namespace {

// A UTF-8 literal as plain bytes.
std::string U8(const char8_t *s)
{
    return std::string(reinterpret_cast<const char *>(s));
}

// The result is null when the text is not well formed, and otherwise belongs to the caller, who
// must call xmlFreeDoc. XML_PARSE_NONET keeps the parser off the network.
xmlDocPtr Parse(const std::string &strXml)
{
    return xmlReadMemory(strXml.data(), (int)strXml.size(), nullptr, nullptr, XML_PARSE_NONET);
}

// Takes ownership of the string and frees it. Null turns into "<null>", so a test can tell a
// missing value from an empty one.
std::string Take(char *sz)
{
    std::string s = sz != nullptr ? sz : "<null>";
    free(sz);
    return s;
}

std::string Serialise(xmlDocPtr pDoc)
{
    // libxml2 allocates this buffer, so it goes back through xmlFree and not free.
    xmlChar *s = nullptr;
    int n = 0;
    xmlDocDumpMemory(pDoc, &s, &n);
    std::string str(reinterpret_cast<const char *>(s), n);
    xmlFree(s);
    return str;
}

// The first flag decides whether no match is acceptable and the second whether several are. An
// accepted miss yields a null object, not an empty set.
TEST(AgXml, NodeSetMissingAndMultipleRules)
{
    xmlDocPtr pDoc = Parse("<r><a>1</a><a>2</a><b>x</b></r>");
    ASSERT_NE(pDoc, nullptr);
    xmlXPathObjectPtr p = nullptr;
    // An expected code of 0 means that the statement must raise nothing.
    EXPECT_RAISES(0, p = xPathGetNodeSet(pDoc, "//zz", TRUE, FALSE));
    EXPECT_EQ(p, nullptr);
    EXPECT_RAISES(ERR_XML_NO_MATCH, xPathGetNodeSet(pDoc, "//zz", FALSE, FALSE));
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("//zz"), std::string::npos);
    EXPECT_RAISES(ERR_XML_MULTI_MATCH, xPathGetNodeSet(pDoc, "//a", FALSE, FALSE));
    EXPECT_RAISES(0, p = xPathGetNodeSet(pDoc, "//a", FALSE, TRUE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nodesetval->nodeNr, 2);
    xmlXPathFreeObject(p);
    EXPECT_RAISES(ERR_INT_INVALID_PARA, xPathGetNodeSet(nullptr, "//a", TRUE, TRUE));
    xmlFreeDoc(pDoc);
}

// The content getter reads the first child of the matched node: for o that is the i element,
// giving "inner bold" without "tail". The e element has no child, so it counts as missing and the
// flag selects between null and ERR_XML_NO_MATCH.
TEST(AgXml, ContentOfTheFirstChildAndChildLookups)
{
    xmlDocPtr pDoc =
        Parse(U8(u8"<r><o><i>inner <b>bold</b></i>tail</o><e/><p><Path></Path><Name>数据库</Name></p></r>"));
    ASSERT_NE(pDoc, nullptr);
    std::string s;
    EXPECT_RAISES(0, s = Take(xPathGetContent(pDoc, "//o", FALSE)));
    EXPECT_EQ(s, "inner bold"); // the first child's whole content, not the outer element's
    EXPECT_RAISES(0, s = Take(xPathGetContent(pDoc, "//e", TRUE)));
    EXPECT_EQ(s, "<null>");
    EXPECT_RAISES(ERR_XML_NO_MATCH, xPathGetContent(pDoc, "//e", FALSE));

    // The literal has no blanks between its elements, so there are no text nodes to step over and
    // two hops from o, past e, reach p.
    xmlNodePtr pP = xmlDocGetRootElement(pDoc)->children->next->next;
    // Path exists but is empty, and that is handled like an absent child; the error text names the
    // child that was asked for.
    EXPECT_RAISES(ERR_XML_NO_MATCH, xNodeGetChildContent(pP, "Path", FALSE));
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("Path"), std::string::npos);
    EXPECT_RAISES(0, s = Take(xNodeGetChildContent(pP, "Path", TRUE)));
    EXPECT_EQ(s, "<null>");
    EXPECT_RAISES(0, s = Take(xNodeGetChildContent(pP, "Name", FALSE)));
    EXPECT_EQ(s, "数据库"); // GB18030, as this file's literals are
    EXPECT_EQ(KvRaisedCode([&] { xNodeGetChildContent(pP, "name", FALSE); }),
              ERR_XML_NO_MATCH); // names are exact
    xmlFreeDoc(pDoc);
}

TEST(AgXml, Attributes)
{
    xmlDocPtr pDoc = Parse("<r><f a='1' e=''/></r>");
    std::string s;
    EXPECT_RAISES(0, s = Take(xPathGetProp(pDoc, "//f", "a", FALSE)));
    EXPECT_EQ(s, "1");
    // An attribute present with an empty value is refused with the same code as the absent zz
    // below.
    EXPECT_RAISES(ERR_XML_NO_MATCH, xPathGetProp(pDoc, "//f", "e", FALSE));
    EXPECT_RAISES(ERR_XML_NO_MATCH, xPathGetProp(pDoc, "//f", "zz", FALSE));
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("zz"), std::string::npos);
    // No g element exists, so with missing values allowed even a failed path look-up ends in null
    // and not in an error.
    EXPECT_RAISES(0, s = Take(xPathGetProp(pDoc, "//g", "a", TRUE)));
    EXPECT_EQ(s, "<null>");
    xmlFreeDoc(pDoc);
}

TEST(AgXml, ConversionRoundTripsAndRefusesBadBytes)
{
    std::string s;
    // The plain literal holds GB18030 bytes and the u8 literal UTF-8 bytes of the same text, so
    // each direction is compared with an independently encoded value.
    EXPECT_RAISES(0, s = Take(GetUTF8TypesStringFromLocal("磁盘空间不足")));
    EXPECT_EQ(s, U8(u8"磁盘空间不足"));
    EXPECT_RAISES(0, s = Take(GetLocalTypesStringFromUTF8(U8(u8"磁盘空间不足").c_str())));
    EXPECT_EQ(s, "磁盘空间不足");
    // Empty input converts to null, not to an allocated empty string.
    EXPECT_RAISES(0, s = Take(convert_encoding("UTF-8", "GB18030", "")));
    EXPECT_EQ(s, "<null>");
    // The byte 0xFF cannot occur in UTF-8, so the conversion must fail even though "ab" before it
    // is valid. The error text has to name both encodings.
    EXPECT_RAISES(ERR_XML_ICONV_FAILURE, convert_encoding("UTF-8", "GB18030", "ab\xff\xfe"));
    const std::string strInfo = AGGetLastErrorInfo();
    EXPECT_NE(strInfo.find("UTF-8"), std::string::npos);
    EXPECT_NE(strInfo.find("GB18030"), std::string::npos);
    EXPECT_RAISES(ERR_XML_ICONV_FAILURE, convert_encoding("NO-SUCH-ENC", "UTF-8", "a"));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, convert_encoding(nullptr, "UTF-8", "a"));
}

// Text handed to the builders is data, not markup. "&amp;" must read back as those five
// characters; a builder that parsed entities would give back "&", and "<x>" must not turn into an
// element.
TEST(AgXml, BuildingWritesLiteralText)
{
    xmlDocPtr pDoc = nullptr;
    ASSERT_RAISES(0, pDoc = xNewDocWithRoot("root"));
    EXPECT_EQ(Serialise(pDoc), "<?xml version=\"1.0\"?>\n<root/>\n");
    xmlNodePtr pRoot = xmlDocGetRootElement(pDoc);
    xmlNodePtr pChild = nullptr;
    ASSERT_RAISES(0, pChild = xAddChildUTF8(pRoot, "Name", "归档 &amp; <x>"));
    ASSERT_RAISES(0, xAddPropUTF8(pChild, "kind", "日志&lt;"));
    // Null content still creates the element, which then reads back as missing.
    ASSERT_RAISES(0, xAddChildUTF8(pRoot, "Empty", nullptr));
    std::string s;
    EXPECT_RAISES(0, s = Take(xNodeGetChildContent(pRoot, "Name", FALSE)));
    EXPECT_EQ(s, "归档 &amp; <x>");
    EXPECT_RAISES(0, s = Take(xNodeGetProp(pChild, "kind", FALSE)));
    EXPECT_EQ(s, "日志&lt;");
    EXPECT_RAISES(0, s = Take(xNodeGetChildContent(pRoot, "Empty", TRUE)));
    EXPECT_EQ(s, "<null>");
    xmlFreeDoc(pDoc);
}

// A graft copies the other document's root under a new name and keeps its children: o becomes
// first and part becomes second. Since the source is only copied, the caller still owns pOther and
// frees both documents.
TEST(AgXml, GraftingCopiesAndRenamesTheRoot)
{
    TempHome home("xml");
    home.Write("part.xml", "<part><v>7</v></part>");
    home.Write("bad.xml", "<part>");
    xmlDocPtr pDoc = xNewDocWithRoot("top");
    xmlDocPtr pOther = Parse("<o><w>1</w></o>");
    xmlNodePtr pRoot = xmlDocGetRootElement(pDoc);
    ASSERT_RAISES(0, xAddChildFromDoc(pRoot, "first", pOther));
    ASSERT_RAISES(0, xAddChildFromFile(pRoot, "second", home.Join("part.xml").c_str()));
    // bad.xml lacks its closing tag. The failed graft must leave nothing behind, which the
    // serialised text below confirms by containing no third element.
    EXPECT_RAISES(ERR_XML_FILE_FAILURE, xAddChildFromFile(pRoot, "third", home.Join("bad.xml").c_str()));
    EXPECT_EQ(Serialise(pDoc),
              "<?xml version=\"1.0\"?>\n<top><first><w>1</w></first><second><v>7</v></second></top>\n");
    EXPECT_EQ(Serialise(pOther), "<?xml version=\"1.0\"?>\n<o><w>1</w></o>\n"); // unchanged
    xmlFreeDoc(pOther);
    xmlFreeDoc(pDoc);
}

TEST(AgXml, ParsingLoadsNoExternalEntityAndSubstitutesNone)
{
    TempHome home("xmlent");
    home.Write("secret.txt", "TOPSECRET");
    // The internal subset binds ext to the file written just above, so a parser that loaded
    // external entities would put TOPSECRET inside the a element.
    const std::string strDoc = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY ext SYSTEM \"file://" +
                               home.Join("secret.txt") + "\">]>\n<r><a>&ext;</a></r>\n";
    home.Write("ent.xml", strDoc);
    // The error buffer is optional: null with size 0 is accepted here.
    xmlDocPtr pDoc = AGXmlParseFile(home.Join("ent.xml").c_str(), nullptr, 0);
    ASSERT_NE(pDoc, nullptr);
    std::string s;
    EXPECT_RAISES(0, s = Take(xPathGetContent(pDoc, "//a", TRUE)));
    EXPECT_EQ(s.find("TOPSECRET"), std::string::npos);
    xmlFreeDoc(pDoc);

    // The buffer is not initialised, so the check on its first character relies on the failing
    // call writing a message.
    char szErr[256];
    EXPECT_EQ(AGXmlParseFile(home.Join("missing.xml").c_str(), szErr, sizeof szErr), nullptr);
    EXPECT_NE(szErr[0], '\0');
}

// Each matched item gains a realVal child. PORT takes 7000 from the file, HOST is not in the file
// and falls back to localhost, the item without a Name uses its default, and EMPTY, with neither
// value nor default, gets an empty realVal.
TEST(AgXml, TemplateTakesFileValuesElseDefaults)
{
    TempHome home("tpl");
    home.Write("tpl.xml", "<cfg><item><Name>PORT</Name><default>5432</default></item>"
                          "<item><Name>HOST</Name><default>localhost</default></item>"
                          "<item><default>lonely</default></item>"
                          "<item><Name>EMPTY</Name></item></cfg>");
    // The lowercase port line comes after PORT and must not override it, because names are
    // compared exactly. OTHER matches no item and has no effect.
    home.Write("a.conf", "PORT=7000\nport=1\nOTHER=x\n");
    xmlDocPtr pDoc = nullptr;
    ASSERT_EQ(KvRaisedCode([&] {
                  pDoc = xmlCreateFromCfgTemplateFile(home.Join("tpl.xml").c_str(),
                                                      home.Join("a.conf").c_str(), "//item", "Name");
              }),
              0u);
    ASSERT_NE(pDoc, nullptr);
    EXPECT_EQ(
        Serialise(pDoc),
        "<?xml "
        "version=\"1.0\"?>\n<cfg><item><Name>PORT</Name><default>5432</default><realVal>7000</realVal></item>"
        "<item><Name>HOST</Name><default>localhost</default><realVal>localhost</realVal></item>"
        "<item><default>lonely</default><realVal>lonely</realVal></item>"
        "<item><Name>EMPTY</Name><realVal></realVal></item></cfg>\n");
    xmlFreeDoc(pDoc);

    // An absent configuration file is an error and does not mean that every item takes its
    // default. It shares its code with an absent template, whereas a path matching no item gives
    // ERR_XML_NO_MATCH.
    EXPECT_EQ(KvRaisedCode([&] {
                  xmlCreateFromCfgTemplateFile(home.Join("tpl.xml").c_str(), home.Join("none.conf").c_str(),
                                               "//item", "Name");
              }),
              ERR_XML_FILE_FAILURE);
    EXPECT_EQ(KvRaisedCode([&] {
                  xmlCreateFromCfgTemplateFile(home.Join("nothere.xml").c_str(), home.Join("a.conf").c_str(),
                                               "//item", "Name");
              }),
              ERR_XML_FILE_FAILURE);
    EXPECT_EQ(KvRaisedCode([&] {
                  xmlCreateFromCfgTemplateFile(home.Join("tpl.xml").c_str(), home.Join("a.conf").c_str(),
                                               "//nothing", "Name");
              }),
              ERR_XML_NO_MATCH);
    EXPECT_RAISES(ERR_INT_INVALID_PARA, xmlCreateFromCfgTemplateFile(nullptr, "x", "//a", "b"));
}

} // namespace
