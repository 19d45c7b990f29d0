// The XML writers, and both directions of interoperation with lxml and xmllint: random
// trees written by both writers are well-formed to xmllint and read by lxml as the same
// tree; documents lxml writes are read by ours as lxml reads them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qeng_xml.h"
#include "testsupport.h"
#include "xmltest_util.h"

namespace {

using xmltest::compact;
using xmltest::dump;
using xmltest::indented;
using xmltest::parse;

using xmltest::Element;

TEST(XmlWrite, IndentedBytes) {
    Element a(QEngXMLNewElement("a"));
    QEngXMLAppendChildText(a.get(), "b", "x");
    QEngXMLAppendChild(a.get(), QEngXMLNewElement("c"));
    // An element holding just text stays on one line, and one without items is written in the
    // short form. A null format gives the same 4 blanks per level as the default format below.
    EXPECT_EQ(indented(a.get()), "<a>\n    <b>x</b>\n    <c/>\n</a>\n");
    // The fields are the indent and the starting level: a starts at 2 * 1 = 2 blanks and its
    // children at 2 * 2 = 4.
    const QEngXMLFormat f{2, 1};
    EXPECT_EQ(indented(a.get(), &f), "  <a>\n    <b>x</b>\n    <c/>\n  </a>\n");
    QEngXMLFormat* d = QEngXMLDefaultFormat();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->indent, 4);
    EXPECT_EQ(d->level, 0);
    // The caller owns the default format and gives it back to the engine's allocator.
    qeng_internal_free(d);

    xmltest::Tree t = parse("<!--c--><r><?p x?><!--k-->t<e/>u</r>");
    ASSERT_TRUE(t);
    // Blanks next to text would change it, so e and the closing tag of r, which follow texts, get
    // no indentation. A comment is indented and ends its line; a processing instruction is
    // indented but ends no line, so the comment's own 4 blanks follow it directly.
    EXPECT_EQ(indented(t.get()), "<!--c-->\n<r>\n    <?p  x?>    <!--k-->\nt<e/>\nu</r>\n");
}

TEST(XmlWrite, CompactEscapes) {
    xmltest::Tree t =
        parse("<?p x?><a x=\"1&amp;2\" q='&quot;&lt;&gt;'>t&lt;&gt;]]&gt;<!--c--></a>");
    ASSERT_TRUE(t);
    // Values are written in double quotes whatever the source used, so the quote must be escaped
    // there. A ">" stays as it is except in "]]>", which XML does not allow in text.
    EXPECT_EQ(compact(QEngXMLFindRoot(t.get())),
              "<a x=\"1&amp;2\" q=\"&quot;&lt;>\">t&lt;>]]&gt;<!--c--></a>");
    EXPECT_EQ(compact(t.get()),  // the pseudo root writes its items only
              "<?p  x?><a x=\"1&amp;2\" q=\"&quot;&lt;>\">t&lt;>]]&gt;<!--c--></a>");
    EXPECT_EQ(QEngXMLWriteBranch(nullptr, nullptr), 0);
}

// A random tree of the characters writers must escape, "]]>", UTF-8 text, comments and
// processing instructions.
class TreeMaker {
public:
    // One generator feeds every choice, so successive calls of make give different trees. The
    // order in which a call's arguments are evaluated is up to the compiler, so a seed need not
    // give the same trees everywhere; tests must compare with the tree made, not with fixed
    // output.
    explicit TreeMaker(unsigned seed) : r_(seed) {}

    // The caller owns the returned element, which has no parent.
    QEngXML* make() {
        QEngXML* top = QEngXMLNewElement("doc");
        fill(top, 0);
        return top;
    }

private:
    const char* pick(const std::vector<const char*>& v) { return v[r_() % v.size()]; }

    std::string text() {
        static const std::vector<const char*> parts = {"plain",     "caf\xc3\xa9 \xe2\x82\xac",
                                                       "a < b",     "x & y",
                                                       "q\"uote",   "it's",
                                                       "gt >",      "]]>",
                                                       "]]",        ">",
                                                       "tab\there", "two\nlines",
                                                       " spaced ",  "&amp;"};
        std::string s;
        // One to three parts are joined with nothing between them, so "]]" followed by ">" forms a
        // "]]>" that no single part holds. The result is never empty.
        for (unsigned n = 1 + r_() % 3; n > 0; --n) s += pick(parts);
        return s;
    }

    std::string value() {
        std::string s = text();
        for (char& c : s)
            if (c == '\t' || c == '\n') c = ' ';  // read back as blanks, by rule
        return s;
    }

    void fill(QEngXML* e, int depth) {
        static const std::vector<const char*> names = {"a",   "b",   "item", "Page",
                                                       "x_1", "n.2", "k-3"};
        static const std::vector<const char*> attrs = {"id", "name", "v", "w.x"};
        // A name picked twice overwrites its first value, so an element may end up with fewer
        // attributes than were drawn.
        for (unsigned n = r_() % 3; n > 0; --n) QEngXMLSetAttr(e, pick(attrs), value().c_str());
        for (unsigned n = r_() % 5; n > 0; --n) {
            switch (r_() % 6) {
                case 0:
                case 1:
                    // The top is at depth 0, so elements at depth 5 get no child elements; the
                    // draw is then simply lost.
                    if (depth < 5) {
                        QEngXML* c = QEngXMLNewElement(pick(names));
                        fill(c, depth + 1);
                        QEngXMLAppendChild(e, c);
                    }
                    break;
                case 2:
                    // The blanks and the single hyphen keep the comment legal: XML forbids "--"
                    // inside a comment and a "-" right before its end.
                    QEngXMLAppendComment(e, (" n-" + std::to_string(r_() % 99) + " ").c_str());
                    break;
                case 3:
                    QEngXMLAppendPI(e, "job", ("step=" + std::to_string(r_() % 9)).c_str());
                    break;
                // Two texts drawn in a row join into one item, just as a reader would see them, so
                // the tree can be compared after a round trip.
                default: QEngXMLAppendText(e, text().c_str()); break;
            }
        }
    }

    std::mt19937 r_;
};

// The tree the indented writer's output stands for: a text that follows an element or a
// comment starts after that item's line end, and one that precedes a comment or a
// processing instruction ends in their indentation.
void as_indented(QEngXML* e, int level = 0) {
    for (int i = 0; i < e->numItems; ++i) {
        QEngXMLItem& it = e->items[i];
        if (it.kind == QENG_XML_ELEMENT) as_indented(static_cast<QEngXML*>(it.ptr), level + 1);
        if (it.kind != QENG_XML_TEXT) continue;
        std::string t = static_cast<char*>(it.ptr);
        // A 0 means there is no neighbour on that side, so nothing is added there.
        const int before = i > 0 ? e->items[i - 1].kind : 0;
        const int after = i + 1 < e->numItems ? e->items[i + 1].kind : 0;
        if (before == QENG_XML_ELEMENT || before == QENG_XML_COMMENT) t = "\n" + t;
        if (after == QENG_XML_COMMENT || after == QENG_XML_PI)
            t += std::string(4 * (level + 1), ' ');
        qeng_internal_free(it.ptr);
        // The tree frees its item strings itself, so the replacement must come from the engine's
        // allocator too.
        it.ptr = imgforge::engine_strdup(t.c_str());
    }
}

std::string read_text(const std::filesystem::path& p) {
    const auto bytes = testsupport::read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

TEST(XmlWrite, RandomTreesReadInXmllintAndLxml) {
    ASSERT_TRUE(testsupport::have_tool("xmllint")) << "xmllint (libxml2-utils) is the judge";
    testsupport::TempDir dir;
    constexpr int count = 40;
    std::vector<std::string> expect;
    std::string files;
    TreeMaker maker(20261215);
    for (int i = 0; i < count; ++i) {
        Element tree(maker.make());
        // Both forms are written before as_indented alters the texts further down.
        const std::string c = compact(tree.get());
        const std::string ind = indented(tree.get());
        // our own reader takes the compact form back whole
        xmltest::Tree back = parse(c);
        ASSERT_TRUE(back) << c;
        // Parsing gives a pseudo root, which the made tree lacks, so the comparison starts at the
        // root element.
        EXPECT_EQ(dump(QEngXMLFindRoot(back.get()), true), dump(tree.get(), true)) << c;

        const std::string cn = (dir / ("c" + std::to_string(i) + ".xml")).string();
        const std::string in = (dir / ("i" + std::to_string(i) + ".xml")).string();
        testsupport::write_file(cn, std::vector<unsigned char>(c.begin(), c.end()));
        testsupport::write_file(in, std::vector<unsigned char>(ind.begin(), ind.end()));
        files += " " + cn + " " + in;
        // Two entries per tree: the compact form at 2 * i and the indented one at 2 * i + 1, so
        // tree 3 has 6 and 7.
        expect.push_back(dump(tree.get(), true));
        as_indented(tree.get());
        expect.push_back(dump(tree.get(), true));
    }
    std::string out;
    // A failure here does not end the test, so lxml still gets to judge the files; the redirect
    // brings the messages of xmllint into out.
    EXPECT_EQ(testsupport::run("xmllint --noout" + files + " 2>&1", &out), 0) << out;
    const std::string script =
        (testsupport::source_dir() / "tests/imgforge/flow/xml_lxml.py").string();
    // The script leaves its dump beside each input with ".lxml" added to the name. Without those
    // files the loop below has nothing to compare, so a failure ends the test.
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script + " dump" + files, &out), 0)
        << out;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read_text(dir / ("c" + std::to_string(i) + ".xml.lxml")), expect[2 * i]);
        EXPECT_EQ(read_text(dir / ("i" + std::to_string(i) + ".xml.lxml")), expect[2 * i + 1]);
    }
}

TEST(XmlWrite, LxmlDocumentsReadAsLxmlReadsThem) {
    testsupport::TempDir dir;
    constexpr int count = 40;
    const std::string script =
        (testsupport::source_dir() / "tests/imgforge/flow/xml_lxml.py").string();
    std::string out;
    // In this mode the script writes both the documents and, beside each, the dump of how lxml
    // reads it.
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script + " make " +
                                   dir.path().string() + " " + std::to_string(count) + " 7",
                               &out),
              0)
        << out;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const auto name = dir / ("lxml_" + std::to_string(i) + ".xml");
        const std::string doc = read_text(name);
        std::string messages;
        // The parser's messages are captured so that a refused document is reported with the
        // reason and its text.
        xmltest::Tree t = parse(doc, &messages);
        ASSERT_TRUE(t) << messages << doc;
        EXPECT_EQ(dump(QEngXMLFindRoot(t.get()), true), read_text(name.string() + ".lxml")) << doc;
    }
}

}  // namespace
