// Typed parameter getters over XML documents.
#include "agent/ag_xpath.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/ag_error.h"
#include "agent/ag_xml.h"

namespace {

Uint32_t Raised(const std::function<void()> &fn)
{
    return AGTryFrame(
        fn, [] {}, nullptr);
}

xmlDocPtr Parse(const std::string &strXml)
{
    return xmlReadMemory(strXml.data(), (int)strXml.size(), nullptr, nullptr, XML_PARSE_NONET);
}

TEST(AgXpath, GettersConvertByType)
{
    xmlDocPtr pDoc = Parse("<r><Operation>restore</Operation><FileList count='3'/>"
                           "<f type='data_file' n='12'/><f type='bogus'/></r>");
    PtValue v{};
    EXPECT_EQ(Raised([&] { ptPathGetContent(pDoc, "//Operation", PT_TYPE_REQUEST, TRUE, &v); }), 0u);
    EXPECT_STREQ(v.szText, "restore");
    EXPECT_EQ(v.dwValue, 10);
    free(v.szText);

    v = PtValue{};
    EXPECT_EQ(Raised([&] { ptPathGetProp(pDoc, "//FileList", "count", PT_TYPE_INT, TRUE, &v); }), 0u);
    EXPECT_EQ(v.dwValue, 3);
    free(v.szText);

    xmlNodePtr pF = xmlDocGetRootElement(pDoc)->children->next->next;
    v = PtValue{};
    EXPECT_EQ(Raised([&] { ptNodeGetProp(pF, "type", PT_TYPE_FILE_TYPE, FALSE, &v); }), 0u);
    EXPECT_EQ(v.dwValue, 3);
    free(v.szText);

    // A conversion that fails leaves the text in the record for its holder.
    v = PtValue{};
    EXPECT_EQ(Raised([&] { ptNodeGetProp(pF->next, "type", PT_TYPE_FILE_TYPE, FALSE, &v); }),
              ERR_PT_INVALID_FILE_TYPE);
    EXPECT_STREQ(v.szText, "bogus");
    free(v.szText);
    xmlFreeDoc(pDoc);
}

TEST(AgXpath, MissingContentGivesTheEmptyRequestOnlyForContentGetters)
{
    xmlDocPtr pDoc = Parse("<r><x/></r>");
    PtValue v{};
    v.dwValue = 77;
    EXPECT_EQ(Raised([&] { ptPathGetContent(pDoc, "//Operation", PT_TYPE_REQUEST, TRUE, &v); }), 0u);
    EXPECT_EQ(v.szText, nullptr);
    EXPECT_EQ(v.dwValue, 1);

    v.dwValue = 77;
    EXPECT_EQ(Raised([&] { ptPathGetProp(pDoc, "//Operation", "a", PT_TYPE_REQUEST, TRUE, &v); }), 0u);
    EXPECT_EQ(v.dwValue, 77);

    v.dwValue = 77;
    EXPECT_EQ(Raised([&] { ptNodeGetChildContent(xmlDocGetRootElement(pDoc), "y", PT_TYPE_INT, TRUE, &v); }),
              0u);
    EXPECT_EQ(v.dwValue, 77);
    EXPECT_EQ(Raised([&] { ptPathGetContent(pDoc, "//Operation", PT_TYPE_REQUEST, FALSE, &v); }),
              ERR_XML_NO_MATCH);
    xmlFreeDoc(pDoc);
}

} // namespace
