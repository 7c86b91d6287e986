/*
 * Tests of XmlUtil, a wrapper around libxml2 documents: loading from a file or a string, saving,
 * finding nodes by name or XPath, escaping of text and attributes, and the handling of external
 * entities. Each test loads into an XmlUtil, reads or changes doc and root through it, and closes
 * it. Text the wrapper returns belongs to the caller: toString's result is released with free, and
 * node and attribute text with xmlFree, as the two helpers below do.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "LoopbackHttpServer.h"
#include "Sandbox.h"
#include "XmlUtil.h"

using namespace qxtest;

namespace {

// Returns "(null)" when toString gives no text, so a failed serialisation still compares as a
// string.
std::string serialise(XmlUtil& xml) {
    char* text = xml.toString();
    std::string result = text ? text : "(null)";
    free(text);
    return result;
}

// Node text comes from libxml2, so xmlFree releases it; "(null)" stands for a node without text.
std::string textOf(XmlUtil& xml, xmlNodePtr node) {
    char* text = xml.getNodeText(node);
    std::string result = text ? text : "(null)";
    if (text) xmlFree(text);
    return result;
}

TEST(XmlUtilTest, LoadFailuresLeaveNoDocument) {
    QX_REQUIRE_SANDBOX();
    writeFile("/tmp/empty.xml", "");
    writeFile("/tmp/broken.xml", "<a><b></a>");
    // A missing file, an empty file and an unbalanced one must each fail to load and leave doc
    // null, and close still succeeds on the empty wrapper.
    for (const char* path : {"/tmp/missing.xml", "/tmp/empty.xml", "/tmp/broken.xml"}) {
        XmlUtil xml;
        EXPECT_FALSE(xml.loadXMLFile(path)) << path;
        EXPECT_EQ(xml.doc, nullptr);
        EXPECT_TRUE(xml.close());
    }
    XmlUtil xml;
    EXPECT_FALSE(xml.loadXMLString("<a>"));
    EXPECT_EQ(xml.doc, nullptr);
}

TEST(XmlUtilTest, SaveWithoutPathRewritesTheLoadedFile) {
    QX_REQUIRE_SANDBOX();
    writeFile("/tmp/config.xml", "<DEVICELIST>\n  <DEVICEINFO/>\n</DEVICELIST>\n");
    XmlUtil xml;
    ASSERT_TRUE(xml.loadXMLFile("/tmp/config.xml"));
    xml.addAttrib(xml.findNode(xml.root, "DEVICEINFO"), "NAME", "a&\"b");
    // With a null path the document is written back to the file it was loaded from; the expected
    // text shows & and " escaped as entities.
    ASSERT_TRUE(xml.saveXMLFile(nullptr));
    xml.close();
    EXPECT_EQ(readFile("/tmp/config.xml"),
              "<?xml version=\"1.0\"?>\n<DEVICELIST>\n  <DEVICEINFO NAME=\"a&amp;&quot;b\"/>\n</DEVICELIST>\n");

    XmlUtil fromText;
    ASSERT_TRUE(fromText.loadXMLString("<a/>"));
    // A document read from a string has no file to fall back on, so saving without a path fails.
    EXPECT_FALSE(fromText.saveXMLFile(nullptr));
    fromText.close();
}

TEST(XmlUtilTest, FindNodeSearchesDirectChildrenExactly) {
    XmlUtil xml;
    ASSERT_TRUE(xml.loadXMLString("<DEVICELIST>\n <DeviceInfo/>\n <x><DEVICEINFO/></x>\n <DEVICEINFO id=\"2\"/></DEVICELIST>"));
    // Only the root's direct children are searched, by exact case: DeviceInfo and the DEVICEINFO
    // nested in x are passed over, so the match is the one with id 2.
    xmlNodePtr found = xml.findNode(xml.root, "DEVICEINFO");
    ASSERT_NE(found, nullptr);
    char* id = xml.getAttrText(found, "id");
    EXPECT_STREQ(id, "2");
    xmlFree(id);
    EXPECT_EQ(xml.getAttrText(found, "missing"), nullptr);
    // With a null parent, only the root itself can match.
    EXPECT_EQ(xml.findNode(nullptr, "DEVICELIST"), xml.root);
    EXPECT_EQ(xml.findNode(nullptr, "DEVICEINFO"), nullptr);
    xml.close();
}

TEST(XmlUtilTest, FindMatchingReturnsNodesInDocumentOrder) {
    XmlUtil xml;
    ASSERT_TRUE(xml.loadXMLString("<p><q><k>1</k></q><q><k>2</k></q></p>"));
    // An empty match, a result that is not a node set and an invalid expression each give nullptr
    // rather than an empty object.
    EXPECT_EQ(xml.findMatching(xml.doc, BAD_CAST "/p/none"), nullptr);
    EXPECT_EQ(xml.findMatching(xml.doc, BAD_CAST "count(/p/q)"), nullptr);  // not a node set
    EXPECT_EQ(xml.findMatching(xml.doc, BAD_CAST "/p/[["), nullptr);
    xmlXPathObjectPtr found = xml.findMatching(xml.doc, BAD_CAST "/p/q/k");
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->nodesetval->nodeNr, 2);
    EXPECT_EQ(textOf(xml, found->nodesetval->nodeTab[0]), "1");
    EXPECT_EQ(textOf(xml, found->nodesetval->nodeTab[1]), "2");
    xmlXPathFreeObject(found);
    xml.close();
}

TEST(XmlUtilTest, TextEscapingAndEmptyElements) {
    XmlUtil xml;
    ASSERT_TRUE(xml.loadXMLString("<activities/>"));
    EXPECT_EQ(serialise(xml), "<?xml version=\"1.0\"?>\n<activities/>\n");
    xmlNodePtr escaped = xml.addNode(static_cast<xmlNodePtr>(nullptr), "a", "a&b");
    xml.addNode(static_cast<xmlNodePtr>(nullptr), "e", "");
    xmlNodePtr content = xml.addNode(static_cast<xmlNodePtr>(nullptr), "c", "x");
    // Entity references in setNodeText are decoded, so "a&amp;b<" reads back as "a&b<", while
    // addNode stored "a&b" as written.
    xml.setNodeText(content, "a&amp;b<");  // read as character data: the reference counts
    EXPECT_EQ(textOf(xml, escaped), "a&b");
    EXPECT_EQ(textOf(xml, content), "a&b<");
    EXPECT_EQ(serialise(xml), "<?xml version=\"1.0\"?>\n<activities><a>a&amp;b</a><e></e><c>a&amp;b&lt;</c></activities>\n");
    xml.close();

    XmlUtil parsed;
    ASSERT_TRUE(parsed.loadXMLString("<r><a/><b></b></r>"));
    // An element with no content has null text, whether it is self-closing or written with an end
    // tag.
    EXPECT_EQ(parsed.getNodeText(parsed.findNode(parsed.root, "a")), nullptr);
    EXPECT_EQ(parsed.getNodeText(parsed.findNode(parsed.root, "b")), nullptr);
    parsed.close();
}

TEST(XmlUtilTest, NamedParentOperations) {
    XmlUtil xml;
    ASSERT_TRUE(xml.loadXMLString("<r/>"));
    xml.addNode("r", "child", "1");
    xml.addNode("absent", "other", "2");  // falls back to the root
    EXPECT_TRUE(xml.addAttrib("r", "v", "3"));
    EXPECT_EQ(serialise(xml), "<?xml version=\"1.0\"?>\n<r v=\"3\"><child>1</child><other>2</other></r>\n");
    xmlNodePtr child = xml.findNode(xml.root, "child");
    EXPECT_TRUE(xml.removeNode(child));
    xmlFreeNode(child);  // a detached node is the caller's
    EXPECT_EQ(serialise(xml), "<?xml version=\"1.0\"?>\n<r v=\"3\"><other>2</other></r>\n");
    xml.close();
}

TEST(XmlUtilTest, ExternalEntitiesAreNeverFetched) {
    QX_REQUIRE_SANDBOX();
    writeFile("/tmp/secret.txt", "secret");
    writeFile("/tmp/entities.dtd", "<!ENTITY d \"from-dtd\">");
    LoopbackHttpServer server;
    server.replyWith(200, "<!ENTITY d \"from-network\">");
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    // Entities and external subsets naming a local file and a network
    // resource (the server stands in for one).
    const std::vector<std::string> documents = {
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///tmp/secret.txt\"><!ENTITY n SYSTEM \"" + url +
            "/entity\">]><r><a>&e;</a><b>&n;</b></r>",
        "<!DOCTYPE r SYSTEM \"" + url + "/subset.dtd\"><r>&d;</r>",
        "<!DOCTYPE r SYSTEM \"file:///tmp/entities.dtd\"><r>&d;</r>",
    };
    for (const auto& document : documents) {
        writeFile("/tmp/document.xml", document);
        XmlUtil fromText;
        XmlUtil fromFile;
        // Each document is tried both as a string and from a file, since the two load paths are
        // separate.
        for (XmlUtil* xml : {&fromText, &fromFile}) {
            bool loaded = xml == &fromText ? xml->loadXMLString(document.c_str()) : xml->loadXMLFile("/tmp/document.xml");
            // A document that fails to load leaves the text empty, which also passes: only text
            // from a file or the network appearing in the output fails the checks.
            std::string text = loaded ? serialise(*xml) : "";
            xml->close();
            EXPECT_EQ(text.find("secret<"), std::string::npos) << text;
            EXPECT_EQ(text.find("from-"), std::string::npos) << text;
        }
        // The loopback server must see no request, whichever of the documents was loaded.
        EXPECT_TRUE(server.requests().empty()) << document;
    }
}

}  // namespace
