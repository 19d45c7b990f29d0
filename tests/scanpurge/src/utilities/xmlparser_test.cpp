// The XML document model over libxml2: the search and text helpers, parse errors judged by
// xmllint's line and column, external entities kept out, the written document judged by
// xmllint --c14n against its input, and node moves between trees and implementations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "orvelexception.h"
#include "scanpurge_machine.h"
#include "scanpurge_test_text.h"
#include "testsupport.h"
#include "xmlparser.h"

namespace fs = std::filesystem;
using scanpurge_test::u8;

namespace {

using scanpurge_test::bs;

// Parses XML held in memory and hands back its document element as a node. The parse result is not
// looked at, since malformed or refused text leaves as a QpifParseException, which the
// EXPECT_THROW checks below count on. Calling it again on the same parser replaces that parser's
// document.
std::unique_ptr<XmlDomNode> root_of(MicrosoftXmlParser& parser, const std::string& xml) {
    parser.parse(reinterpret_cast<const unsigned char*>(xml.data()), static_cast<unsigned long>(xml.size()));
    return parser.getDocument()->getDocumentElement()->getAsDomNode();
}

// Sink for convertToXmlStream. It appends whatever arrives, so bytes holds the whole document
// however many pieces it came in, and calls lets a test insist on a single piece.
struct Collect : XmlOutputCallback {
    std::string bytes;
    int calls = 0;
    void HandleOutput(const char* data, unsigned long length) override {
        bytes.append(data, length);
        ++calls;
    }
};

TEST(XmlModel, RecursiveSearchDoesNotCountInsideMatches) {
    MicrosoftXmlParser parser(u"", false);
    // Four A elements: 1 and 3 are children of the root, 2 sits two levels down, and the one with
    // id nested lies inside 1. The recursive search runs in document order and steps over nested,
    // so index 1 is id 2 and index 3 finds nothing.
    auto root = root_of(parser, "<root><A id='1'><A id='nested'/></A><b><c><A id='2'/></c></b><A id='3'/></root>");
    const struct {
        unsigned index;
        const char* id;
    } rows[] = {{0, "1"}, {1, "2"}, {2, "3"}, {3, nullptr}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.index);
        auto found = root->FindNamedChildElementNodeRecursive(u"A", r.index);
        // A search without a match still returns a pointer that can be dereferenced. Whether a
        // node was found is told by the node's own bool, hence *found and not found.
        ASSERT_EQ(bool(*found), r.id != nullptr);
        CYString id;
        if (r.id != nullptr) {
            ASSERT_TRUE(found->GetAttribute(u"id", id));
            EXPECT_EQ(u8(id), r.id);
        }
    }
    // The counts follow different rules from the search. Children named A are 1 and 3, so 2; a
    // null name counts element children of whatever name (A, b, A), so 3; the recursive count does
    // go inside matches and reaches 4.
    EXPECT_EQ(root->GetNumberOfElementNodes(u"A"), 2u);
    EXPECT_EQ(root->GetNumberOfElementNodes(nullptr), 3u);
    EXPECT_EQ(root->GetNumberOfElementNodesRecursive(u"A"), 4u);
    // c is a grandchild, which the search without recursion does not reach, while b is a child.
    EXPECT_FALSE(*root->FindNamedChildElementNode(u"c"));
    EXPECT_TRUE(*root->FindNamedChildElementNode(u"b"));
    CYString none;
    EXPECT_FALSE(root->GetAttribute(u"id", none));
}

TEST(XmlModel, TextValues) {
    // The text is the element's own: a comment before it is passed over and a child's text does
    // not count. Blanks are kept. The number skips leading blanks and stops at the first character
    // that is no digit, so "  -42abc" gives -42, and text without a number gives 0.
    const struct {
        const char* xml;
        const char* text;
        long number;
    } rows[] = {
        {"<e><!--c-->text</e>", "text", 0},
        {"<e><x>t</x></e>", "", 0},
        {"<e>  t </e>", "  t ", 0},
        {"<e>  -42abc</e>", "  -42abc", -42},
        {"<e>&#x20AC;&amp;</e>", "\xe2\x82\xac&", 0},
        {"<e/>", "", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.xml);
        MicrosoftXmlParser parser(u"", false);
        auto e = root_of(parser, r.xml);
        EXPECT_EQ(u8(e->GetTextValue()), r.text);
        EXPECT_EQ(e->GetLongValue(), r.number);
    }
    MicrosoftXmlParser parser(u"", false);
    auto e = root_of(parser, "<e a='v'>x<!--c--></e>");
    // The children are the text x and a comment. Going past the last sibling gives a node that
    // tests false and no null pointer, so the calls can be chained.
    auto first = e->getFirstChild();
    EXPECT_TRUE(first->isTextNode());
    EXPECT_EQ(u8(first->getNodeName()), "#text");
    EXPECT_EQ(u8(first->getNextSibling()->getNodeName()), "#comment");
    EXPECT_FALSE(*first->getNextSibling()->getNextSibling());
    EXPECT_EQ(e->getNumChildNodes(), 2u);
    // An element has no node value of its own, although its text value here is x.
    EXPECT_EQ(u8(e->getNodeValue()), "");
    EXPECT_TRUE(*e->getAttributes());
    EXPECT_FALSE(*first->getAttributes());
}

// The line and column of xmllint's report: "file:LINE: parser error" and the caret under
// the source line.
std::pair<long, long> xmllint_position(const fs::path& file) {
    std::string out;
    // xmllint reports on its error stream, so that is folded into the captured output. The exit
    // status is ignored, because a failing run is what the caller wants.
    testsupport::run("xmllint --noout '" + file.string() + "' 2>&1", &out);
    std::smatch m;
    // Without a report the position is -1, which the caller's check for a line above 0 turns into
    // a failure before anything is compared.
    if (!std::regex_search(out, m, std::regex(":(\\d+): parser error"))) return {-1, -1};
    const long line = std::stol(m[1]);
    const size_t caret = out.find('^');
    // The offset is counted from the character after the line break before the caret, so it starts
    // at 0: a caret that is the third character of its line gives 2.
    const size_t line_start = out.rfind('\n', caret);
    return {line, long(caret - (line_start + 1))};
}

TEST(XmlModel, SyntaxErrorNamesXmllintsLineAndColumn) {
    IMGF_REQUIRE_JUDGE("xmllint");
    testsupport::TempDir dir;
    // In turn an attribute without a value, an end tag that does not match its start tag, and a
    // reference to an undeclared entity. The errors lie on different lines and columns, so a fixed
    // position in the message would not pass.
    const char* docs[] = {"<?xml version=\"1.0\"?>\n<root>\n  <a x=\"1\" y></a>\n</root>\n",
                          "<root>\n<a>\n</b>\n</root>\n", "<root>\n  <ok/>\n  <bad attr='1'>&undefined;</bad>\n</root>\n"};
    int n = 0;
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        const fs::path file = dir / ("bad" + std::to_string(n++) + ".xml");
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before xmllint and the parser open it.
        std::ofstream(file) << doc;
        const auto judged = xmllint_position(file);
        ASSERT_GT(judged.first, 0);
        MicrosoftXmlParser parser(u"", false);
        try {
            parser.parse(bs(file));
            FAIL() << "parsed a malformed document";
        } catch (const QpifParseException& e) {
            // One code in its three forms: the number 2, the type text 001:002 and the name.
            EXPECT_EQ(e.GetCode(), 2);
            EXPECT_EQ(u8(e.GetExceptionTypeByNumericCode()), "001:002");
            EXPECT_EQ(u8(e.GetCodeString()), "ERROR_REPORTED_DURING_PARSE");
            const std::string message = u8(e.GetExceptionMesage());
            // The caret stands under the column's character: column = caret offset + 1.
            const std::string where = "on line " + std::to_string(judged.first) + " and column " +
                                      std::to_string(judged.second + 1) + " (";
            EXPECT_NE(message.find(where), std::string::npos) << message;
            // rfind from position 0 finds the text at the very start or not at all, so this asks
            // that the message begin with the path as it was given to parse.
            EXPECT_EQ(message.rfind("MSXML Parse Error in '" + u8(bs(file)) + "'", 0), 0u) << message;
        }
    }
}

// An entity pointing at a file outside the document type's folder may be refused or left
// unexpanded; either is accepted. What fails the first part is the file's content showing up in
// the text, the written document or the error message.
TEST(XmlModel, ExternalEntitiesStayOutside) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "dtd");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "secret.txt") << "SECRET";
    std::ofstream(dir / "dtd" / "model.dtd") << "<!ELEMENT root (#PCDATA|item)*>\n<!ELEMENT item EMPTY>\n";
    const std::string outside = (dir / "outside" / "secret.txt").string();
    const std::string with_entity = "<!DOCTYPE root [<!ENTITY ext SYSTEM \"file://" + outside + "\">]><root>&ext;</root>";
    for (bool validate : {false, true}) {
        SCOPED_TRACE(validate);
        MicrosoftXmlParser parser(bs(dir / "dtd" / "model.dtd"), validate);
        std::string text;
        try {
            auto root = root_of(parser, with_entity);
            // The document is written out as well, so content that reaches the output but not the
            // root's text value is still caught.
            Collect out;
            parser.convertToXmlStream(out);
            text = u8(root->GetTextValue()) + out.bytes;
        } catch (const QpifParseException& e) {
            text = u8(e.GetExceptionMesage());  // refused: its message must not carry the file either
        }
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    }
    // With validation the document type is read from the system identifier's folder.
    MicrosoftXmlParser validating(bs(dir / "dtd" / "model.dtd"), true);
    // model.dtd lets root hold text and item elements, so the first document is valid and the
    // second, with an undeclared element, is not. The same parser is used again after a refusal.
    EXPECT_NO_THROW(root_of(validating, "<!DOCTYPE root SYSTEM \"model.dtd\"><root><item/></root>"));
    EXPECT_THROW(root_of(validating, "<!DOCTYPE root SYSTEM \"model.dtd\"><root><other/></root>"), QpifParseException);
    // ...and not from anywhere else, a path that climbs out of it included.
    std::ofstream(dir / "outside" / "loose.dtd") << "<!ELEMENT root ANY>\n";
    // loose.dtd allows any content in root, so this document would be valid had the file been
    // read. The exception therefore shows that it was not.
    EXPECT_THROW(root_of(validating, "<!DOCTYPE root SYSTEM \"../outside/loose.dtd\"><root/>"), QpifParseException);
    // Without validation no document type is read at all: the invalid element passes.
    MicrosoftXmlParser plain(bs(dir / "dtd" / "model.dtd"), false);
    EXPECT_NO_THROW(root_of(plain, "<!DOCTYPE root SYSTEM \"model.dtd\"><root><other/></root>"));
}

TEST(XmlModel, WrittenDocumentCanonicallyEqualsItsInput) {
    IMGF_REQUIRE_JUDGE("xmllint");
    testsupport::TempDir dir;
    // Attributes out of order and in both kinds of quotes, a CDATA section, a character reference
    // and UTF-8 text. Canonical XML gives such spellings one form, so the comparison is of content
    // and a writer may choose its own quotes or escapes.
    const std::string input =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- model -->\n<Model name=\"Sc\xc3\xa4nner 5\" b='2' a=\"1\">\n"
        "  <Files>\n    <File path=\"C:\\Program Files\\x &amp; y\"/>\n    <![CDATA[a < b]]>\n  </Files>\n"
        "  <Text>  spaced  &#x263A;</Text>\n</Model>\n";
    std::ofstream(dir / "in.xml") << input;
    MicrosoftXmlParser parser(u"", false);
    ASSERT_TRUE(parser.parse(bs(dir / "in.xml")));
    Collect out;
    parser.convertToXmlStream(out);
    // The writer hands over the whole document in one callback.
    EXPECT_EQ(out.calls, 1);
    std::ofstream(dir / "out.xml") << out.bytes;
    std::string a, b;
    ASSERT_EQ(testsupport::run("xmllint --c14n '" + (dir / "in.xml").string() + "'", &a), 0);
    ASSERT_EQ(testsupport::run("xmllint --c14n '" + (dir / "out.xml").string() + "'", &b), 0);
    EXPECT_EQ(a, b);
    // A file that does not exist makes parse return false; it does not throw as malformed text
    // does.
    EXPECT_FALSE(parser.parse(bs(dir / "absent.xml")));
}

TEST(XmlModel, BuildingAndMovingNodes) {
    MicrosoftXmlParser parser(u"", false);
    auto root = root_of(parser, "<root><x/><y/></root>");
    auto doc = parser.getDocument();
    auto wrap = doc->createElement(u"wrap");
    ASSERT_TRUE(*wrap);
    // The < in the value must be escaped when written, as the expected bytes below show.
    wrap->setAttribute(u"kind", u"a<b");
    auto text = doc->createTextNode(u"t\u00e9");
    // The text goes into wrap before wrap goes into the tree, so it comes ahead of the children
    // that are moved in next.
    wrap->appendChild(*text);
    auto wrap_node = wrap->getAsDomNode();
    // Root's children x and y move under wrap, behind its text, and wrap becomes root's one child.
    root->insertNodeBetweenThisAndItsChildren(*wrap_node);
    Collect out;
    parser.convertToXmlStream(out);
    EXPECT_EQ(out.bytes, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><wrap kind=\"a&lt;b\">t\xc3\xa9<x/><y/></wrap></root>\n");

    // A node may not go inside itself or its own descendants; a node of another tree or
    // another implementation is not taken.
    auto x = root->FindNamedChildElementNodeRecursive(u"x", 0);
    // x now lies under wrap, which lies under root, so taking root in would close a ring.
    EXPECT_FALSE(*x->appendChild(*root));
    EXPECT_FALSE(*x->appendChild(*x));
    MicrosoftXmlParser other(u"", false);
    auto foreign = root_of(other, "<f/>");
    EXPECT_FALSE(*root->appendChild(*foreign));
    // A full implementation of the interface that claims to be a valid element. Its refusal thus
    // has to rest on its being of another implementation, and not on its looking empty or being of
    // the wrong kind.
    struct Stranger : XmlDomNode {
        unsigned getNumChildNodes() const override { return 0; }
        CYString getNodeName() const override { return CYString(u"s"); }
        CYString getNodeValue() const override { return CYString(); }
        std::unique_ptr<XmlDomNode> getFirstChild() override { return getNullNode(); }
        std::unique_ptr<XmlDomNode> getNextSibling() override { return getNullNode(); }
        std::unique_ptr<XmlDomNamedNodeMap> getAttributes() override { return std::make_unique<MicrosoftDomNamedNodeMap>(); }
        bool isElementNode() const override { return true; }
        explicit operator bool() const override { return true; }
        CYString getDomNodeTypeDebugDisplayString() override { return CYString(); }
        bool isTextNode() const override { return false; }
        std::unique_ptr<XmlDomNode> appendChild(XmlDomNode&) override { return getNullNode(); }
        std::unique_ptr<XmlDomNode> removeChild(XmlDomNode&) override { return getNullNode(); }
        std::unique_ptr<XmlDomNode> getNullNode() override { return std::make_unique<MicrosoftDomNode>(); }
    } stranger;
    EXPECT_FALSE(*root->appendChild(stranger));
    EXPECT_FALSE(*root->removeChild(*x));  // not its child
    // A blank is not allowed in an XML name, so no element is made and the result tests false.
    EXPECT_FALSE(*doc->createElement(u"bad name"));
    Collect again;
    parser.convertToXmlStream(again);
    // Comparing bytes with the earlier output also catches a refused call that had already
    // detached a node from its old place.
    EXPECT_EQ(again.bytes, out.bytes);  // nothing changed

    // Nodes removed and never put back, and nodes made and never used, are freed with
    // the tree (the leak checker sees to it); wrappers outlive the parser's reparse.
    auto removed = wrap_node->removeChild(*x);
    EXPECT_TRUE(*removed);
    // The returned wrapper is dropped at once, which leaves an element that was made for the
    // document but never placed in it.
    doc->createElement(u"unused");
    root_of(parser, "<fresh/>");
    EXPECT_EQ(u8(removed->getNodeName()), "x");
    EXPECT_EQ(u8(root->getNodeName()), "root");  // the old tree lives while a node of it does
}

TEST(XmlModel, ParseExceptionCodeNames) {
    // 26 still has a name and 27 has none, which fixes where the names end; 999 is far beyond.
    const struct {
        uint16_t code;
        const char* name;
    } rows[] = {{0, "ILLEGAL_QPIFPARSE_EXCEPTION_CODE"}, {3, "XMLEXCEPTION_RAISED_DURING_XML_GENERATION"},
                {24, "COM_INITIALIZATION_FAILURE"}, {26, "NO_CATEGORY_FOR_QCAP_ATTRIBUTE"},
                {27, "<Unknown code!!!>"}, {999, "<Unknown code!!!>"}};
    for (const auto& r : rows) {
        const QpifParseException e(u"", u"f", 1, u"m", r.code);
        EXPECT_EQ(u8(e.GetCodeString()), r.name);
    }
    MicrosoftDomDocument::ParseError none;
    EXPECT_EQ(u8(MicrosoftDomDocument::formatParseErrorDisplayString(none)),
              "No MSXML Parse Error reported (error code = 0)");
    // COM stays usable for the parser's life on this thread, in either nesting.
    MicrosoftXmlParser a(u"", false);
    { MicrosoftXmlParser b(u"", false); }
    // b was made and destroyed while a was alive, so this parse shows that b's end takes nothing
    // from a.
    EXPECT_NO_THROW(root_of(a, "<ok/>"));
}

}  // namespace
