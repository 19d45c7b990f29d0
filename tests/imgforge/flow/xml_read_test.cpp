// The XML reader: the trees it builds, one bad document per message with its line and
// prefix, the bounds on nesting and entity expansion, and external entities that are
// never opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "core/memory.h"
#include "qeng_xml.h"
#include "testsupport.h"
#include "xmltest_util.h"

namespace {

using xmltest::dump;
using xmltest::parse;

struct GoodCase {
    const char* what;
    const char* doc;
    const char* tree;  // dump of the document element
};

const GoodCase good_cases[] = {
    {"blank content dropped", "<a>  </a>", "E a\n"},
    {"text kept whole", "<a> x </a>", "E a\n  T  x \n"},
    {"CDATA joins literally", "<a>x<![CDATA[&amp;]]>y</a>", "E a\n  T x&amp;y\n"},
    {"references", "<a>&#65;&lt;&#x42;&gt;&amp;&apos;&quot;</a>", "E a\n  T A<B>&'\"\n"},
    {"line ends normalised", "<a b='1\r\n2'>x\r\ny\rz</a>", "E a b=1 2\n  T x\\ny\\nz\n"},
    {"tabs and line feeds in values", "<a b='\t1\n' c='&#10;'/>", "E a b= 1  c= \n"},
    {"entity with an element", "<!DOCTYPE a [<!ENTITY e \"<b/>\">]><a>&e;</a>", "E a\n  E b\n"},
    {"entity text joins", "<!DOCTYPE a [<!ENTITY e 'y'>]><a>x&e;z</a>", "E a\n  T xyz\n"},
    {"char refs when declared", "<!DOCTYPE a [<!ENTITY e '&#38;#60;'>]><a>&e;</a>", "E a\n  T <\n"},
    {"first declaration counts", "<!DOCTYPE a [<!ENTITY e '1'><!ENTITY e '2'>]><a>&e;</a>",
     "E a\n  T 1\n"},
    {"NMTOKEN default collapsed", "<!DOCTYPE a [<!ATTLIST a b NMTOKEN '  x   y  '>]><a/>",
     "E a b=x y\n"},
    {"CDATA default kept", "<!DOCTYPE a [<!ATTLIST a b CDATA '  x   y  '>]><a/>",
     "E a b=  x   y  \n"},
    {"given NMTOKEN collapsed", "<!DOCTYPE a [<!ATTLIST a b NMTOKENS #IMPLIED>]><a b=' p  q '/>",
     "E a b=p q\n"},
    {"defaults after given, entities replaced",
     "<!DOCTYPE a [<!ENTITY e 'E'><!ATTLIST a z CDATA 'v&e;&#65;' y (p|q) 'q'>"
     "<!ATTLIST a w CDATA 'ignored'>]><a k='1'/>",
     "E a k=1 z=vEA y=q\n"},
    {"declarations checked and dropped",
     "<?xml version='1.0' encoding='ISO-8859-1' standalone='yes'?>\n"
     "<!DOCTYPE a SYSTEM 'a.dtd' [\n<!ELEMENT a (b, (c | d)*, e?)+>\n<!ELEMENT b (#PCDATA|c)*>"
     "<!ELEMENT c EMPTY><!ELEMENT d ANY><!NOTATION n PUBLIC 'x'>%pe;\n"
     "<!ENTITY % pe 'ignored'>]>\n<a/>",
     "E a\n"},
    {"comments and instructions", "<a><!--c--><?p  t ?><!----></a>",
     "E a\n  C c\n  P p   t \n  C \n"},
    {"single bytes kept", "<a t='\xe9'>\xc3\xa9\xef\xbb\xbf</a>",
     "E a t=\xe9\n  T \xc3\xa9\xef\xbb\xbf\n"},
};

TEST(XmlRead, GoodDocuments) {
    for (const auto& c : good_cases) {
        SCOPED_TRACE(c.what);
        std::string messages;
        xmltest::Tree t = parse(c.doc, &messages);
        ASSERT_TRUE(t) << messages;
        EXPECT_EQ(messages, "");
        EXPECT_EQ(dump(QEngXMLFindRoot(t.get())), c.tree);
    }
}

// A stream that hands out one byte per read, then fails instead of ending.
struct Trickle {
    QEngIO io{};
    std::string text;
    std::size_t at = 0;
};

TEST(XmlRead, StreamsReadInPieces) {
    const GoodCase& c =
        *std::find_if(std::begin(good_cases), std::end(good_cases), [](const GoodCase& g) {
            return std::string(g.what) == "declarations checked and dropped";
        });
    Trickle t;
    t.text = std::string(c.doc) + "<!--" + std::string(70000, 'x') + "-->";
    t.io.read = [](QEngIO* io, void* b, int n) {
        auto* s = reinterpret_cast<Trickle*>(io);
        if (s->at >= s->text.size()) return -1;
        if (n < 1) return 0;
        static_cast<char*>(b)[0] = s->text[s->at++];
        return 1;
    };
    xmltest::Tree tree(QEngXMLParse(&t.io));
    ASSERT_TRUE(tree);
    EXPECT_EQ(dump(QEngXMLFindRoot(tree.get())), c.tree);
    EXPECT_EQ(QEngXMLParse(nullptr), nullptr);
}

TEST(XmlRead, PrologAndEpilogItemsHangBelowTheRoot) {
    xmltest::Tree t = parse("<!--a--><?p x?>\n<!DOCTYPE r [<!--in-->]>\n<r/>\n<!--z-->\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(dump(t.get()), "E .root\n  C a\n  P p  x\n  C in\n  E r\n  C z\n");
}

struct BadCase {
    const char* what;
    std::string doc;
    const char* message;  // everything printed
};

std::string dtd(const std::string& subset, const std::string& body = "<a/>") {
    return "<!DOCTYPE a [" + subset + "]>" + body;
}

// Entities that each name the next ten times.
std::string bomb(const std::string& use) {
    std::string s = "<!ENTITY e0 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'>";
    for (int i = 1; i < 10; ++i) {
        s += "<!ENTITY e" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k) s += "&e" + std::to_string(i - 1) + ";";
        s += "'>";
    }
    return dtd(s + use, "<a>&e9;</a>");
}

// count entities, each naming the next; the last holds x.
std::string chain(int count) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += "<!ENTITY c" + std::to_string(i) + " '" +
             (i + 1 < count ? "&c" + std::to_string(i + 1) + ";" : std::string("x")) + "'>";
    return dtd(s, "<a>&c0;</a>");
}

std::string nest(int depth, bool close = false) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<d>";
    for (int i = 0; close && i < depth; ++i) s += "</d>";
    return s;
}

const BadCase bad_cases[] = {
    {"declaration not first", " <?xml version='1.0'?><a/>",
     "Error, line 1: XML declaration only allowed at the beginning of a document.\n"},
    {"version order", "<?xml encoding='UTF-8' version='1.0'?><a/>",
     "Error, line 1: Version declaration out of order\n"},
    {"encoding order", "<?xml version='1.0' standalone='no' encoding='UTF-8'?><a/>",
     "Error, line 1: Encoding declaration out of order\n"},
    {"version value", "<?xml version='1 0'?><a/>", "Error, line 1: Invalid character in version\n"},
    {"encoding value", "<?xml version='1.0' encoding='8bit'?><a/>",
     "Error, line 1: Invalid character in encoding\n"},
    {"standalone value", "<?xml version='1.0' standalone='maybe'?><a/>",
     "Error, line 1: Invalid value for standalone declaration\n"},
    {"unknown pseudo-attribute", "<?xml version='1.0' color='red'?><a/>",
     "Error, line 1: Unknown attribute 'color' in xml declaration\n"},
    {"no version", "<?xml encoding='UTF-8'?><a/>",
     "Error, line 1: Version not declared in xml declaration\n"},
    {"reserved target", "<a>\n<?XmL x?></a>",
     "Error, line 2: Processing instruction targets of 'xml' in any case are reserved\n"},
    {"one public literal", "<!DOCTYPE a PUBLIC 'id'><a/>",
     "Error, line 1: PUBLIC requires 2 literals\n"},
    {"public id", "<!DOCTYPE a PUBLIC 'i{d' 'x'><a/>",
     "Error, line 1: Invalid character in public ID\n"},
    {"unrecognized markup", "<a>< b</a>", "Error, line 1: Unrecognized markup.\n"},
    {"attribute name expected", "<a =x></a>",
     "Error, line 1: Expected attribute name or '>' or '/>'\n"},
    {"equals expected", "<a b></a>", "Error, line 1: Expected '='\n"},
    {"missing value", "<a b=></a>", "Error, line 1: Attribute missing value\n"},
    {"unquoted value", "<a b=c></a>", "Error, line 1: Literal values must be quoted\n"},
    {"less-than in value", "<a b='<'></a>",
     "Error, line 1: '<' not allowed in attribute (forgot closing quote?)\n"},
    {"literals together", "<a b='1''2'/>",
     "Error, line 1: Literals must be separated by whitespace\n"},
    {"literal then name", "<a b='1'c='2'/>",
     "Error, line 1: Literal must be followed by whitespace\n"},
    {"duplicate attribute", "<a\nb='1' b='2'/>", "Duplicate attribute\n"},
    {"end tag without name", "<a></ a>", "Error, line 1: Expected element name in end tag\n"},
    {"end tag junk", "<a></a b>", "Error, line 1: Invalid end tag\n"},
    {"wrong closing tag", "<a>\n</b>", "Error, line 2: Wrong closing tag, expected </a>\n"},
    {"instruction without target", "<a><? x?></a>",
     "Error, line 1: Error, expected <name> after '<?'\n"},
    {"double hyphen", "<a><!-- a -- b --></a>", "Error, line 1: Cannot use '--' in comments\n"},
    {"open comment", "<a>\n<!-- x\n", "Error, line 2: Unterminated comment\n"},
    {"open CDATA", "<a><![CDATA[x", "Error, line 1: Unterminated CDATA block\n"},
    {"open instruction", "<a><?p x", "Error, line 1: Unterminated processing instruction\n"},
    {"no value at the end",
     "<a b=", "Error, line 1: Unterminated quoted literal (forgot closing quote?)\n"},
    {"CDATA end in text", "<a>x]]>y</a>",
     "Error, line 1: ']]>' not allowed except as delimeter of CDATA block\n"},
    {"text before the root", "x<a/>", "Error, line 1: Character data not allowed here\n"},
    {"CDATA after the root", "<a/><![CDATA[x]]>", "Error, line 1: CData block not allowed here\n"},
    {"second root", "<a/>\n\n<b/>", "Error, line 3: More tags not allowed here\n"},
    {"no root", "<?xml version='1.0'?>\n<!--x-->\n",
     "Error, line 0: XML must have exactly 1 root element\n"},
    {"end inside an element", "<a>\r\n<b>\r\n</b>\r\n", "Error, line 3: Syntax error\n"},
    {"control byte", std::string("<a>\n\x01</a>"),
     "Error, line 2: Invalid character in XML document &#x01;\n"},
    {"zero byte", std::string("<a>x\0</a>", 9),
     "Error, line 1: Invalid character in XML document &#x00;\n"},
    {"character reference 1", "<a>\n&#1;</a>", "Character reference out of range: &#1;\n"},
    {"character reference 256", "<a b='&#256;'/>", "Character reference out of range: &#256;\n"},
    {"bad ampersand", "<a>a & b</a>", "Error, line 1: Invalid syntax for entity (&).\n"},
    {"undeclared", "<a>&nope;</a>", "Error, line 1: Undeclared entity: &nope;\n"},
    {"self reference", dtd("<!ENTITY e 'x&e;'>", "<a>&e;</a>"),
     "Error, line 1: Illegal for entity to reference self: &e;\n"},
    {"self reference in a value", dtd("<!ENTITY e 'x&e;'>", "<a b='&e;'/>"),
     "Error, line 1: Illegal for entity to reference self: &e;\n"},
    {"64 open entities", chain(65), "Error, line 1: Scanner stack size of 64 exceeded\n"},
    {"malformed entity", "<!DOCTYPE r [<!ENTITY e '</a><a>'>]><r><a>&e;</a></r>",
     "Error, line 1: Malformed entity\n"},
    {"unparsed in content",
     dtd("<!NOTATION n SYSTEM 'x'><!ENTITY u SYSTEM 'f' NDATA n>", "<a>&u;</a>"),
     "Error, line 1: Unparsed entities may only be referenced as ENTITY attributes\n"},
    {"external in a value", dtd("<!ENTITY x SYSTEM 'f'>", "<a b='&x;'/>"),
     "Error, line 1: External entities not allowed in attribute values\n"},
    {"element without content", dtd("<!ELEMENT a>"),
     "Error, line 1: Element declaration missing content model\n"},
    {"PCDATA not first", dtd("<!ELEMENT a (b|#PCDATA)>"),
     "Error, line 1: #PCDATA not allowed here\n"},
    {"comma and bar", dtd("<!ELEMENT a (b,c|d)>"),
     "Error, line 1: May use ',' or '|' within parens, not both\n"},
    {"PCDATA alone with star", dtd("<!ELEMENT a (#PCDATA)*>"),
     "Error, line 1: mixed content may not use '*', '?', or '+'\n"},
    {"mixed with plus", dtd("<!ELEMENT a (#PCDATA|b)+>"),
     "Error, line 1: mixed content may use '*', not '?' or '+'\n"},
    {"doubled parentheses", dtd("<!ELEMENT a ((#PCDATA))>"),
     "Error, line 1: Extra parenthesis invalid and unnecessary\n"},
    {"unbalanced", dtd("<!ELEMENT a (b,c>"), "Error, line 1: Mismatched parenthesis\n"},
    {"content junk", dtd("<!ELEMENT a FOO>"),
     "Error, line 1: Syntax error in content model\n"},
    {"enumeration comma", dtd("<!ATTLIST a b (x,y) 'x'>"),
     "Error, line 1: Enumerations must be separated by '|'\n"},
    {"unknown type", dtd("<!ATTLIST a b NOTATION (n) #IMPLIED>"),
     "Error, line 1: Unknown attribute type\n"},
    {"missing default", dtd("<!ATTLIST a b CDATA>"), "Error, line 1: Missing default value\n"},
    {"unquoted default", dtd("<!ATTLIST a b CDATA x>"),
     "Error, line 1: Attribute default must be quoted\n"},
    {"NDATA on a parameter entity", dtd("<!ENTITY % p SYSTEM 'x' NDATA n>"),
     "Error, line 1: NDATA Annotations are not permitted in parameter entities\n"},
    {"start tag in the subset", dtd("<a>"), "Error, line 1: Start tag not allowed here\n"},
    {"end tag in the subset", dtd("</a>"), "Error, line 1: End tag not allowed here\n"},
    {"unknown declaration", dtd("<!FOO x>"), "Error, line 1: Unrecognized markup declaration\n"},
    {"stray character", dtd("\n x"), "Error, line 2: 'x' not allowed here\n"},
    {"default undeclared", dtd("<!ATTLIST a b CDATA '&nope;'>"), "Undeclared entity &nope;\n"},
    {"default recursive", dtd("<!ENTITY e '&e;'><!ATTLIST a b CDATA '&e;'>"),
     "Illegal recursive entity reference &e;\n"},
    {"default character reference", dtd("<!ATTLIST a b CDATA '&#1;'>"),
     "Character reference out of range"},
    {"default syntax", dtd("<!ATTLIST a b CDATA '&x'>"), "Invalid entity syntax\n"},
    {"default external", dtd("<!ENTITY x SYSTEM 'f'><!ATTLIST a b CDATA '&x;'>"),
     "External entities not allowed in attribute values\n"},
    {"bomb in content", bomb(""), "Error, line 1: Entity expansion too large\n"},
    {"bomb in a default", bomb("<!ATTLIST a b CDATA '&e9;'>"),
     "Error, line 1: Entity expansion too large\n"},
    {"nesting", nest(257), "Error, line 1: Elements nested too deeply\n"},
};

TEST(XmlRead, BadDocumentsPrintOneMessage) {
    for (const auto& c : bad_cases) {
        SCOPED_TRACE(c.what);
        std::string messages;
        xmltest::Tree t = parse(c.doc, &messages);
        EXPECT_FALSE(t);
        EXPECT_EQ(messages, c.message);
    }
}

TEST(XmlRead, BoundsHoldJustBelowTheirLimits) {
    EXPECT_TRUE(parse(nest(256, true)));
    xmltest::Tree t = parse(chain(64));
    ASSERT_TRUE(t);
    EXPECT_EQ(dump(QEngXMLFindRoot(t.get())), "E a\n  T x\n");
}

TEST(XmlRead, OutOfMemoryAtEachAllocation) {
    const std::string doc =
        "<!DOCTYPE a [<!ENTITY e 'v'><!ATTLIST a d CDATA 'x'>]><a k='&e;'>t<b/><!--c--><?p q?></a>";
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        std::string messages;
        xmltest::Tree t = parse(doc, &messages, nth);
        if (t) break;
        EXPECT_EQ(messages, "Error, line 1: Out of memory\n");
    }
}

TEST(XmlRead, ExternalEntitiesAreNeverOpened) {
    testsupport::TempDir dir;
    const std::string file = (dir / "secret.txt").string();
    std::ofstream(file) << "SECRET";
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening it would block the reader
    const std::string decls = "<!ENTITY f SYSTEM '" + file + "'><!ENTITY p SYSTEM '" + fifo +
                              "'><!ENTITY u PUBLIC 'x' 'file://" + file + "'>";
    xmltest::Tree t = parse(dtd(decls, "<a>x&f;y&p;z&u;</a>"));
    ASSERT_TRUE(t);
    EXPECT_EQ(dump(QEngXMLFindRoot(t.get())), "E a\n  T xyz\n");
    for (const char* ref : {"&f;", "&p;"}) {
        std::string messages;
        EXPECT_FALSE(parse(dtd(decls, std::string("<a b='") + ref + "'/>"), &messages));
        EXPECT_EQ(messages, "Error, line 1: External entities not allowed in attribute values\n");
    }
    // nor is an external subset
    std::string messages;
    EXPECT_TRUE(parse("<!DOCTYPE a SYSTEM '" + fifo + "'><a/>", &messages));
    EXPECT_EQ(messages, "");
}

}  // namespace
