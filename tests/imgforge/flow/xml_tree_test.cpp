// The XML tree: text joining, attribute order, cursors, the root finders, traversal, copy,
// and trees far deeper than the reader allows, freed and copied without recursion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "qeng_xml.h"
#include "xmltest_util.h"

namespace {

using xmltest::dump;

using xmltest::Element;

// Appending a text right after another extends the string of the last item, so "ab" and "cd" leave
// one item, "abcd".
TEST(XmlTree, TextsJoinOnlyWhenAdjacent) {
    Element a(QEngXMLNewElement("a"));
    ASSERT_EQ(QEngXMLAppendText(a.get(), "ab"), 1);
    ASSERT_EQ(QEngXMLAppendText(a.get(), "cd"), 1);
    EXPECT_EQ(a->numItems, 1);
    EXPECT_STREQ(static_cast<char*>(a->items[0].ptr), "abcd");

    Element b(QEngXMLNewElement("b"));
    QEngXMLAppendText(b.get(), "ab");
    // The comment ends the adjacency: the items are now "ab", "c", "cd", and the second text may
    // not reach back to the first.
    QEngXMLAppendComment(b.get(), "c");
    QEngXMLAppendText(b.get(), "cd");
    EXPECT_EQ(b->numItems, 3);
    EXPECT_EQ(QEngXMLIsEmpty(b.get()), 1);  // the historical sense: 1 when it has items
    Element empty(QEngXMLNewElement("e"));
    EXPECT_EQ(QEngXMLIsEmpty(empty.get()), 0);
    // Null gives the same 1 as an element with items, so a result of 1 does not prove there is an
    // item to read.
    EXPECT_EQ(QEngXMLIsEmpty(nullptr), 1);
}

TEST(XmlTree, AttributesKeepPlaceAndUnsetMovesTheLast) {
    Element a(QEngXMLNewElement("a"));
    for (const char* n : {"x", "y", "z"}) QEngXMLSetAttr(a.get(), n, n);
    // Setting a name already present replaces the value in its slot, so the order stays x, y, z.
    QEngXMLSetAttr(a.get(), "y", "new");
    EXPECT_STREQ(QEngXMLGetAttrName(a.get(), 1), "y");
    EXPECT_STREQ(QEngXMLGetAttrValue(a.get(), 1), "new");
    // The last attribute fills the gap: x, y, z becomes z, y. Indexes taken before an unset may
    // therefore name another attribute after it.
    EXPECT_EQ(QEngXMLUnsetAttr(a.get(), "x"), 1);
    ASSERT_EQ(QEngXMLGetNumAttrs(a.get()), 2);
    EXPECT_STREQ(QEngXMLGetAttrName(a.get(), 0), "z");
    EXPECT_STREQ(QEngXMLGetAttrName(a.get(), 1), "y");
    // Removing a name that is not there also returns 1, so the result does not tell whether an
    // attribute went away.
    EXPECT_EQ(QEngXMLUnsetAttr(a.get(), "absent"), 1);
    EXPECT_EQ(QEngXMLGetAttrValue(a.get(), 2), nullptr);
    EXPECT_EQ(QEngXMLGetAttrByName(a.get(), "Y"), nullptr);  // case counts
    EXPECT_EQ(QEngXMLGetNumAttrs(nullptr), -1);

    // Reset puts the cursor before the first attribute, so there is no current one yet. The name
    // and value calls move the same cursor: the first gives the value in slot 0, the second the
    // name in slot 1, and the third runs out and leaves the cursor at 2, the number of attributes.
    QEngXMLResetAttrs(a.get());
    EXPECT_EQ(QEngXMLGetCurrentAttrName(a.get()), nullptr);
    EXPECT_STREQ(QEngXMLGetNextAttrValue(a.get()), "z");
    EXPECT_STREQ(QEngXMLGetNextAttrName(a.get()), "y");
    EXPECT_EQ(QEngXMLGetNextAttrName(a.get()), nullptr);
    EXPECT_EQ(a->attrCursor, 2);
}

TEST(XmlTree, CursorsOfTheNextFamily) {
    Element a(QEngXMLNewElement("a"));
    QEngXMLAppendChildText(a.get(), "b", "1");
    QEngXMLAppendText(a.get(), "t");
    QEngXMLAppendChildText(a.get(), "c", "2");
    QEngXMLAppendPI(a.get(), "p", "x");
    QEngXMLAppendChildText(a.get(), "b", "3");
    QEngXMLAppendComment(a.get(), "k");

    QEngXMLReset(a.get());
    QEngXML* b1 = QEngXMLGetNextChildByName(a.get(), "b");
    QEngXML* b2 = QEngXMLGetNextChildByName(a.get(), "b");
    ASSERT_NE(b1, nullptr);
    ASSERT_NE(b2, nullptr);
    // Each element has its own cursor, so reading the text inside b2 leaves the search in a where
    // it was, on item 4.
    EXPECT_STREQ(QEngXMLGetNextText(b2), "3");
    EXPECT_EQ(QEngXMLGetNextChildByName(a.get(), "b"), nullptr);
    // A search that ran out stays at the end and does not wrap round; only a reset makes the first
    // b reachable again.
    EXPECT_EQ(QEngXMLGetNextChildByName(a.get(), "b"), nullptr);
    EXPECT_EQ(a->itemCursor, a->numItems);

    QEngXMLReset(a.get());
    // The calls for all kinds share one forward cursor and skip items of other kinds: it goes from
    // the text at 1 to the instruction at 3 and the comment at 5. The "current" calls read without
    // moving it.
    EXPECT_STREQ(QEngXMLGetNextText(a.get()), "t");
    EXPECT_EQ(QEngXMLCurrentType(a.get()), QENG_XML_TEXT);
    EXPECT_STREQ(QEngXMLGetNextProcessingInstructionTarget(a.get()), "p");
    EXPECT_STREQ(QEngXMLGetCurrentProcessingInstructionText(a.get()), "x");
    EXPECT_STREQ(QEngXMLGetNextComment(a.get()), "k");
    QEngXMLReset(a.get());
    EXPECT_STREQ(QEngXMLGetNextProcessingInstruction(a.get(), "p"), "x");

    // deleting an item before the cursor keeps the cursor on the same item
    QEngXMLReset(a.get());
    QEngXMLGetNextChildByName(a.get(), "c");
    // The cursor stood on c at index 2. Removing item 0 shifts c to index 1, so the cursor has to
    // drop by one as well.
    ASSERT_EQ(QEngXMLDeleteItem(a.get(), b1), 1);
    EXPECT_STREQ(QEngXMLGetName(static_cast<QEngXML*>(a->items[a->itemCursor].ptr)), "c");
    EXPECT_EQ(QEngXMLDeleteCurrentItem(a.get()), 1);
    EXPECT_EQ(dump(a.get()), "E a\n  T t\n  P p x\n  E b\n    T 3\n  C k\n");
}

TEST(XmlTree, RootFindersAndDetaching) {
    xmltest::Tree doc = xmltest::parse("<!--c--><top><x/></top>");
    ASSERT_TRUE(doc);
    // Starting from the pseudo root, the finder passes over the comment to the element; starting
    // from x it climbs to the same element. The "dot root" is the pseudo root itself.
    QEngXML* top = QEngXMLFindRoot(doc.get());
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(QEngXMLGetName(top), "top");
    QEngXML* x = static_cast<QEngXML*>(top->items[0].ptr);
    EXPECT_EQ(QEngXMLFindRoot(x), top);
    EXPECT_EQ(QEngXMLFindDotRoot(x), doc.get());

    Element built(QEngXMLNewElement("t"));
    QEngXMLAppendChildText(built.get(), "k", "v");
    // A tree built by hand has no pseudo root, so the climb ends at the topmost element.
    EXPECT_EQ(QEngXMLFindRoot(static_cast<QEngXML*>(built->items[0].ptr)), built.get());

    // a child with a parent, or an ancestor, is refused
    Element other(QEngXMLNewElement("o"));
    EXPECT_EQ(QEngXMLAppendChild(other.get(), x), 0);
    EXPECT_EQ(QEngXMLAppendChild(x, top), 0);
    EXPECT_EQ(QEngXMLDeleteBranch(x), 0);  // still an item of top
    // Removing only detaches: x stays allocated and now belongs to the caller, which is why it can
    // be appended elsewhere.
    ASSERT_EQ(QEngXMLRemoveElement(x), 1);
    EXPECT_EQ(top->numItems, 0);
    EXPECT_EQ(QEngXMLAppendChild(other.get(), x), 1);
    // The new y takes the place of x and is freed with other, while x is left without a parent and
    // has to be deleted by hand.
    EXPECT_EQ(QEngXMLReplaceElement(x, QEngXMLNewElement("y")), 1);
    EXPECT_EQ(QEngXMLGetParent(x), nullptr);
    EXPECT_EQ(QEngXMLDeleteBranch(x), 1);
    EXPECT_EQ(dump(other.get()), "E o\n  E y\n");
}

int count_texts(void* user, const char*) {
    int& n = *static_cast<int*>(user);
    // Returns 1 to go on, and 5 on the second call to stop the traversal.
    return ++n == 2 ? 5 : 1;
}

TEST(XmlTree, TraverseStopsOnTheFirstOtherResult) {
    Element a(QEngXMLNewElement("a"));
    QEngXMLAppendText(a.get(), "1");
    QEngXMLAppendComment(a.get(), "c");
    QEngXMLAppendText(a.get(), "2");
    QEngXMLAppendText(a.get(), "x");  // joins "2"
    QEngXMLAppendComment(a.get(), "d");
    QEngXMLAppendText(a.get(), "3");
    int n = 0;
    // The text items are "1", "2x" and "3". The 5 returned for "2x" comes back unchanged and "3"
    // is not visited, so n stays 2. Kinds with a null callback are passed over.
    EXPECT_EQ(QEngXMLTraverse(a.get(), &n, nullptr, count_texts, nullptr, nullptr), 5);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(QEngXMLTraverse(a.get(), nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(QEngXMLTraverse(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(XmlTree, CopyIsIndependent) {
    xmltest::Tree doc =
        xmltest::parse("<?p x?><a k='v'><b><c>t</c><!--n--></b><?q y?><d/></a>");
    ASSERT_TRUE(doc);
    xmltest::Tree copy(QEngXMLCopyTree(doc.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(dump(copy.get()), dump(doc.get()));
    EXPECT_EQ(copy->parent, nullptr);
    QEngXML* a = QEngXMLFindRoot(copy.get());
    QEngXML* b = static_cast<QEngXML*>(a->items[0].ptr);
    // The dump does not show parent pointers, so they are checked apart: one still pointing into
    // the source tree would pass the comparison above.
    EXPECT_EQ(b->parent, a);
    EXPECT_EQ(static_cast<QEngXML*>(b->items[0].ptr)->parent, b);
    QEngXMLSetAttr(a, "k", "changed");
    EXPECT_STREQ(QEngXMLGetAttrByName(QEngXMLFindRoot(doc.get()), "k"), "v");
}

TEST(XmlTree, CopyFailingAtEachAllocationKeepsNothing) {
    xmltest::Tree doc = xmltest::parse("<a k='v'><b>t<?p x?></b><!--c--><d/></a>");
    ASSERT_TRUE(doc);
    // Each round fails one later allocation. If a copy takes N of them, the rounds 1 to N return
    // null and round N + 1 succeeds, which is the only way out of the loop.
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        imgforge::memory_testing::fail_allocation(nth);
        QEngXML* c = QEngXMLCopyTree(doc.get());
        imgforge::memory_testing::fail_allocation(0);
        if (c != nullptr) {
            EXPECT_EQ(dump(c), dump(doc.get()));
            QEngXMLDeleteTree(c);
            break;
        }
    }
}

TEST(XmlTree, DeepTreesAreCopiedWrittenAndFreedWithoutRecursion) {
    // Far deeper than any stack would take recursively.
    constexpr int depth = 100000;
    // built from the bottom up: each new top has no ancestors to check
    QEngXML* e = QEngXMLNewElement("d");
    QEngXMLAppendText(e, "x");
    for (int i = 0; i < depth; ++i) {
        QEngXML* p = QEngXMLNewElement("d");
        ASSERT_EQ(QEngXMLAppendChild(p, e), 1);
        e = p;
    }
    Element top(e);
    Element copy(QEngXMLCopyBranch(top.get()));
    ASSERT_TRUE(copy);
    // The dump helper calls itself for each level, so trees this deep are compared through the
    // written text instead.
    const std::string written = xmltest::compact(copy.get());
    // Each of the depth + 1 elements takes 7 bytes for "<d>" and "</d>", and the "x" adds one:
    // 700008 in all.
    EXPECT_EQ(written.size(), std::size_t(depth + 1) * 7 + 1);
    // The innermost element follows depth opening tags of 3 bytes, so it starts at 300000.
    EXPECT_EQ(written.find("<d>x</d></d>"), std::size_t(depth) * 3);
    const QEngXMLFormat flat{0, 0};  // indentation would be quadratic in the depth
    // Line ends make the difference: one after the opening tag of each of the depth elements that
    // hold an element, and one after each of the depth + 1 closing tags, 200001 together.
    EXPECT_EQ(xmltest::indented(top.get(), &flat).size(), written.size() + 2 * depth + 1);
}

}  // namespace
