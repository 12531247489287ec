// Typed parameter getters over XML documents.
#include "agent/ag_xpath.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/ag_error.h"
#include "agent/ag_xml.h"
#include "tests/support/raises.h"

namespace {

// Reads text from small documents through the typed getters and checks both the string and the
// number that land in a PtValue. The record holds heap text that its holder frees, so the tests
// free szText and reset the record before reusing it.
xmlDocPtr Parse(const std::string &strXml)
{
    return xmlReadMemory(strXml.data(), (int)strXml.size(), nullptr, nullptr, XML_PARSE_NONET);
}

TEST(AgXpath, GettersConvertByType)
{
    xmlDocPtr pDoc = Parse("<r><Operation>restore</Operation><FileList count='3'/>"
                           "<f type='data_file' n='12'/><f type='bogus'/></r>");
    PtValue v{};
    EXPECT_RAISES(0, ptPathGetContent(pDoc, "//Operation", PT_TYPE_REQUEST, TRUE, &v));
    EXPECT_STREQ(v.szText, "restore");
    EXPECT_EQ(v.dwValue, 10);
    free(v.szText);

    v = PtValue{};
    EXPECT_RAISES(0, ptPathGetProp(pDoc, "//FileList", "count", PT_TYPE_INT, TRUE, &v));
    EXPECT_EQ(v.dwValue, 3);
    free(v.szText);

    // The children are Operation, FileList and the two f elements, so two hops reach the first f
    // and pF->next is the bogus one.
    xmlNodePtr pF = xmlDocGetRootElement(pDoc)->children->next->next;
    v = PtValue{};
    EXPECT_RAISES(0, ptNodeGetProp(pF, "type", PT_TYPE_FILE_TYPE, FALSE, &v));
    EXPECT_EQ(v.dwValue, 3);
    free(v.szText);

    // A conversion that fails leaves the text in the record for its holder.
    v = PtValue{};
    EXPECT_RAISES(ERR_PT_INVALID_FILE_TYPE, ptNodeGetProp(pF->next, "type", PT_TYPE_FILE_TYPE, FALSE, &v));
    EXPECT_STREQ(v.szText, "bogus");
    free(v.szText);
    xmlFreeDoc(pDoc);
}

TEST(AgXpath, MissingContentGivesTheEmptyRequestOnlyForContentGetters)
{
    xmlDocPtr pDoc = Parse("<r><x/></r>");
    PtValue v{};
    // 77 is a marker: if it survives, the getter did not touch the number. Only the missing
    // request content replaces it, with 1; the missing attribute and the missing integer child
    // leave it alone.
    v.dwValue = 77;
    EXPECT_RAISES(0, ptPathGetContent(pDoc, "//Operation", PT_TYPE_REQUEST, TRUE, &v));
    EXPECT_EQ(v.szText, nullptr);
    EXPECT_EQ(v.dwValue, 1);

    v.dwValue = 77;
    EXPECT_RAISES(0, ptPathGetProp(pDoc, "//Operation", "a", PT_TYPE_REQUEST, TRUE, &v));
    EXPECT_EQ(v.dwValue, 77);

    v.dwValue = 77;
    EXPECT_RAISES(0, ptNodeGetChildContent(xmlDocGetRootElement(pDoc), "y", PT_TYPE_INT, TRUE, &v));
    EXPECT_EQ(v.dwValue, 77);
    EXPECT_RAISES(ERR_XML_NO_MATCH, ptPathGetContent(pDoc, "//Operation", PT_TYPE_REQUEST, FALSE, &v));
    xmlFreeDoc(pDoc);
}

} // namespace
