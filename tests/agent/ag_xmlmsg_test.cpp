// XML messages over loopback frames and the agent's response documents.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include "agent/ag_error.h"
#include "agent/ag_socket.h"
#include "agent/ag_xml.h"
#include "agent/ag_xmlmsg.h"
#include "tests/support/temp_home.h"
#include "tests/support/raises.h"

namespace {

// A connected pair on 127.0.0.1.
struct Loopback {
    // A descriptor of -1 means not open, so the destructor can run after a partly failed set-up
    // and close only what exists.
    int hListen = -1, hServer = -1, hClient = -1;
    Loopback()
    {
        // Port 0 lets the kernel pick a free port, which getsockname then reports for the client
        // to connect to.
        hListen = MakeTcpServer(0, "127.0.0.1");
        struct sockaddr_in a = {};
        socklen_t len = sizeof(a);
        getsockname(hListen, reinterpret_cast<sockaddr *>(&a), &len);
        hClient = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the handshake through the listen queue, so connecting before
        // accepting works within a single thread.
        EXPECT_EQ(connect(hClient, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        hServer = AcceptTcpSock(hListen);
        EXPECT_GE(hServer, 0);
    }
    ~Loopback()
    {
        for (int fd : {hListen, hServer, hClient})
            if (fd >= 0)
                close(fd);
    }
    void client_send_frame(const std::string &s)
    {
        // The big-endian length counts its own 4 bytes: a payload of 10 bytes is announced as 14.
        Uint32_t be = htonl((Uint32_t)s.size() + 4);
        std::string f(reinterpret_cast<const char *>(&be), 4);
        f += s;
        ASSERT_EQ(send(hClient, f.data(), f.size(), 0), (ssize_t)f.size());
    }
};

// Sends a response on the server side and parses what the client receives.
xmlDocPtr respond(Int32_t dwType, const void *pArg1, const void *pArg2, Uint32_t *pdwCode = nullptr)
{
    // Sending and receiving happen one after the other in this thread, so a response has to fit in
    // the socket buffers; a larger one would block the send with nobody reading.
    Loopback lb;
    Uint32_t dwCode =
        KvRaisedCode([&] { EXPECT_EQ(SendRespondToClient(dwType, pArg1, pArg2, lb.hServer), 0); });
    if (pdwCode != nullptr)
        *pdwCode = dwCode;
    // After a raised error there may be no frame to read, and receiving could wait forever, so the
    // function returns null here.
    if (dwCode != 0)
        return nullptr;
    xmlDocPtr pDoc = nullptr;
    EXPECT_RAISES(0, pDoc = RecvXmlDocFromClient(lb.hClient));
    return pDoc;
}

// Content of the single node an XPath finds, "" when empty or missing.
std::string text_at(xmlDocPtr pDoc, const char *szXPath)
{
    std::string s;
    // The raised code is dropped on purpose: s then keeps its initial empty value.
    KvRaisedCode([&] {
        char *sz = xPathGetContent(pDoc, szXPath, 1);
        s = sz != nullptr ? sz : "";
        free(sz);
    });
    return s;
}

int count_at(xmlDocPtr pDoc, const char *szXPath)
{
    int n = 0;
    KvRaisedCode([&] {
        xmlXPathObjectPtr p = xPathGetNodeSet(pDoc, szXPath, 1, 1);
        // A path without a match gives a null object, which counts as 0; xmlXPathFreeObject
        // accepts null.
        n = p != nullptr ? p->nodesetval->nodeNr : 0;
        xmlXPathFreeObject(p);
    });
    return n;
}

// Names of the root's element children, in order, separated by blanks.
std::string children_of(xmlNodePtr p)
{
    std::string s;
    // Text nodes are skipped, so indentation in a received document does not change the result.
    for (xmlNodePtr c = p->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            s += (s.empty() ? "" : " ") + std::string((const char *)c->name);
    return s;
}

// Lets unique_ptr release a document with xmlFreeDoc, also when a failed ASSERT leaves the test
// early. A null document is never passed to it.
struct DocFree {
    void operator()(xmlDoc *p) const { xmlFreeDoc(p); }
};
using DocHolder = std::unique_ptr<xmlDoc, DocFree>;

} // namespace

// The compact input must arrive with two-space indentation and an encoding in its declaration. The
// received length covers the payload alone, without the 4-byte prefix.
TEST(SendXmlDocToClient, SendsIndentedUtf8DocumentAsOneFrame)
{
    Loopback lb;
    // The literal is 21 bytes long; the parser takes this count and does not look for a
    // terminator.
    xmlDocPtr pDoc = xmlReadMemory("<root><a>1</a></root>", 21, nullptr, nullptr, 0);
    ASSERT_RAISES(0, SendXmlDocToClient(pDoc, lb.hServer));
    xmlFreeDoc(pDoc);
    char *p = nullptr;
    Uint32_t len = 0;
    ASSERT_RAISES(0, RecvDataFromClient(&p, &len, lb.hClient));
    std::string s(p, len);
    free(p);
    EXPECT_EQ(s, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n  <a>1</a>\n</root>\n");
}

TEST(XmlMessaging, RefusesBadArgumentsAndNonXmlPayload)
{
    Loopback lb;
    EXPECT_RAISES(ERR_INT_INVALID_PARA, SendXmlDocToClient(nullptr, lb.hServer));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, RecvXmlDocFromClient(-1));
    // A bad socket is reported here through the return value -1, while the two calls above raise.
    EXPECT_EQ(SendRespondToClient(4097, nullptr, nullptr, -1), -1);

    // The frame itself is valid, so the failure has to come from parsing its payload.
    lb.client_send_frame("this is <not xml");
    EXPECT_RAISES(ERR_XML_FAILURE, RecvXmlDocFromClient(lb.hServer));
    EXPECT_NE(strstr(AGGetLastErrorInfo(), "从接收信息中解析xmlDoc失败"), nullptr);
}

// A peer's document cannot pull a local file in through an external entity.
TEST(RecvXmlDocFromClient, DoesNotResolveExternalEntities)
{
    TempHome home("xmlmsg");
    home.Write("secret.txt", "TOPSECRET");
    Loopback lb;
    lb.client_send_frame("<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                         home.Join("secret.txt") + "\">]><r>&x;</r>");
    xmlDocPtr pDoc = nullptr;
    ASSERT_RAISES(0, pDoc = RecvXmlDocFromClient(lb.hServer));
    // From here the holder owns the document; the text fetched below is a separate allocation that
    // needs its own xmlFree.
    DocHolder hold(pDoc);
    xmlChar *pText = xmlNodeGetContent(xmlDocGetRootElement(pDoc));
    EXPECT_EQ(std::string((const char *)pText).find("TOPSECRET"), std::string::npos);
    xmlFree(pText);
}

// Type 4100 takes a pointer to an error code and a text, and sends the code by its symbolic name.
// Type 4101 takes a pointer to a signed number instead, and -7 passes through unclamped.
TEST(SendRespondToClient, ErrorAndProcessCarryTheirFields)
{
    Uint32_t dwCode = ERR_OS_SOCKET_FAILURE;
    DocHolder err(respond(4100, &dwCode, "备份失败"));
    ASSERT_TRUE(err);
    EXPECT_EQ(children_of(xmlDocGetRootElement(err.get())), "ResultType Code Info");
    EXPECT_EQ(text_at(err.get(), g_xmResultType.szXPath), "error");
    EXPECT_EQ(text_at(err.get(), g_xmCode.szXPath), "ERR_OS_SOCKET_FAILURE");
    EXPECT_EQ(text_at(err.get(), g_xmInfo.szXPath), "备份失败");

    Int32_t dwPercent = -7;
    DocHolder proc(respond(4101, &dwPercent, "working"));
    ASSERT_TRUE(proc);
    EXPECT_EQ(text_at(proc.get(), g_xmResultType.szXPath), "process");
    EXPECT_EQ(text_at(proc.get(), g_xmPercent.szXPath), "-7");
    EXPECT_EQ(text_at(proc.get(), g_xmInfo.szXPath), "working");
}

// The first argument is a file path and the second a parsed document. The path wins when both are
// given, the document is used when the path is null, and with neither the List is present but
// empty. In each case with a source its root is renamed to Object.
TEST(SendRespondToClient, ObjectComesFromFileElseDocumentElseEmptyList)
{
    TempHome home("xmlmsg");
    home.Write("group.xml", "<Group><Name>g1</Name></Group>");
    std::string strPath = home.Join("group.xml");
    xmlDocPtr pArgDoc = xmlReadMemory("<Task><Id>9</Id></Task>", 23, nullptr, nullptr, 0);
    DocHolder argHold(pArgDoc);

    DocHolder fromFile(respond(4102, strPath.c_str(), pArgDoc));
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(text_at(fromFile.get(), "/root/List/Object/Name"), "g1");
    EXPECT_EQ(count_at(fromFile.get(), "//Object"), 1);
    // Id occurs only in pArgDoc, so a count of zero shows that the document was ignored in favour
    // of the file.
    EXPECT_EQ(count_at(fromFile.get(), "//Id"), 0);

    DocHolder fromDoc(respond(4108, nullptr, pArgDoc));
    ASSERT_TRUE(fromDoc);
    EXPECT_EQ(text_at(fromDoc.get(), g_xmResultType.szXPath), "create_task");
    EXPECT_EQ(text_at(fromDoc.get(), "/root/List/Object/Id"), "9");

    DocHolder empty(respond(4105, nullptr, nullptr));
    ASSERT_TRUE(empty);
    EXPECT_EQ(children_of(xmlDocGetRootElement(empty.get())), "ResultType List");
    EXPECT_EQ(children_of(xmlDocGetRootElement(empty.get())->children->next), "");

    // This type puts Object directly under the root, without the List around it.
    DocHolder smtp(respond(4113, strPath.c_str(), nullptr));
    ASSERT_TRUE(smtp);
    EXPECT_EQ(text_at(smtp.get(), "/root/Object/Name"), "g1");
}

TEST(SendRespondToClient, QueriesAppendACopyOfTheNodeList)
{
    xmlDocPtr pSrc = xmlReadMemory("<all><Db>a</Db><Db>b</Db></all>", 31, nullptr, nullptr, 0);
    DocHolder srcHold(pSrc);
    // Passing the first Db node stands for the whole sibling chain, so both Db elements are
    // expected in the response.
    xmlNodePtr pList = xmlDocGetRootElement(pSrc)->children;

    DocHolder q(respond(4120, pList, nullptr));
    ASSERT_TRUE(q);
    EXPECT_EQ(children_of(xmlDocGetRootElement(q.get())), "ResultType Db Db");
    EXPECT_EQ(text_at(q.get(), "/root/Db[2]"), "b");

    // Type 4119 also takes the count as text and places it ahead of the copied nodes.
    DocHolder db(respond(4119, pList, "2"));
    ASSERT_TRUE(db);
    EXPECT_EQ(children_of(xmlDocGetRootElement(db.get())), "ResultType DatabaseCount Db Db");
    EXPECT_EQ(text_at(db.get(), g_xmDatabaseCount.szXPath), "2");
    // The caller's list is copied, not moved.
    EXPECT_EQ(children_of(xmlDocGetRootElement(pSrc)), "Db Db");

    DocHolder t(respond(4117, "20240102_030405", nullptr));
    ASSERT_TRUE(t);
    EXPECT_EQ(text_at(t.get(), g_xmCurrentTime.szXPath), "20240102_030405");

    DocHolder v(respond(4097, nullptr, nullptr));
    ASSERT_TRUE(v);
    EXPECT_EQ(children_of(xmlDocGetRootElement(v.get())), "ResultType");
    EXPECT_EQ(text_at(v.get(), "/root/ResultType"), "version");
}

TEST(SendRespondToClient, MissingArgumentsRaiseAndSendNothing)
{
    // A code without a symbolic name cannot be written into the response, so it has to be refused.
    Uint32_t dwUnknown = 0x7FFFFFFFu;
    struct Case {
        const char *szWhat;
        Int32_t dwType;
        const void *pArg1, *pArg2;
        Uint32_t dwCode;
    } cases[] = {
        {"error without code", 4100, nullptr, "text", ERR_INT_INVALID_PARA},
        {"error with unnamed code", 4100, &dwUnknown, "text", ERR_INT_INVALID_PARA},
        {"error without message", 4100, &dwUnknown, nullptr, ERR_INT_INVALID_PARA},
        {"process without percentage", 4101, nullptr, "x", ERR_INT_INVALID_PARA},
        {"query without list", 4104, nullptr, nullptr, ERR_INT_INVALID_PARA},
        {"query_database without list", 4119, nullptr, "1", ERR_INT_INVALID_PARA},
        {"time without text", 4117, nullptr, nullptr, ERR_INT_INVALID_PARA},
        {"missing object file", 4102, "/no/such/file.xml", nullptr, ERR_XML_FILE_FAILURE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szWhat);
        // A fresh pair for each row keeps bytes sent by one case from being seen in the next.
        Loopback lb;
        Uint32_t dwCode = KvRaisedCode([&] { SendRespondToClient(c.dwType, c.pArg1, c.pArg2, lb.hServer); });
        EXPECT_EQ(dwCode, c.dwCode);
        // Closing the write side makes recv return 0 at once when nothing was sent; without it the
        // call would block. A stray byte would make it return 1.
        shutdown(lb.hServer, SHUT_WR);
        char b;
        EXPECT_EQ(recv(lb.hClient, &b, 1, 0), 0) << "something was sent";
    }
    // An unknown type must raise, but the test leaves open which code it is.
    Loopback lb;
    EXPECT_NE(KvRaisedCode([&] { SendRespondToClient(1, nullptr, nullptr, lb.hServer); }), 0u);
}
