/*
 * Checks the content parser, colour space records, page walking and image setters on documents
 * built in memory, with no file involved. Small builders create the PDF objects, and recording
 * callbacks copy what the parser reports into a log that the tests compare afterwards. Callbacks
 * are registered on the document before parsing or extraction starts, since that is when they
 * fire. Refusals are checked through the return value together with the error record kept in the
 * document.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pdf_fixture.h"

namespace {

using namespace pdftest;

// Shorthand for building PDF objects in one document. It borrows the handle and frees nothing, so
// the document must outlive it.
struct B {
    PDFDocument* d;
    PDFObject* name(const char* n) { return PDFCreateName(d, n); }
    PDFObject* num(int v) { return PDFCreateInteger(d, v); }
    PDFObject* real(double v) { return PDFCreateReal(d, v); }
    PDFObject* array(std::vector<PDFObject*> items) {
        PDFObject* a = PDFCreateArray(d);
        for (auto* i : items) PDFAddArrayObject(d, a, i);
        return a;
    }
    PDFObject* dict(std::vector<std::pair<const char*, PDFObject*>> entries) {
        PDFObject* o = PDFCreateDict(d);
        for (auto& [k, v] : entries) PDFAddDictEntry(d, o, k, v);
        return o;
    }
    // The entries go into the dictionary the stream already has. The data is appended by explicit
    // length, so NUL bytes survive and no filter is applied.
    PDFObject* stream(std::vector<std::pair<const char*, PDFObject*>> entries,
                      const std::string& data = "") {
        PDFObject* s = PDFCreateStream(d);
        for (auto& [k, v] : entries) PDFAddDictEntry(d, s->u.stream.dict, k, v);
        QEngSBAppend(s->u.stream.data, data.data(), intptr_t(data.size()));
        return s;
    }
    // Returns the same pointer it was given, so a call can be nested inside a larger builder
    // expression.
    PDFObject* indirect(PDFObject* o) {
        PDFMakeObjectIndirect(d, o);
        return o;
    }
};

// What the callbacks saw, in order. record_item fills both vectors in step, so log[i] names the
// operator of items[i]; record_operator fills only the log.
struct Seen {
    std::vector<std::string> log;
    std::vector<PDFContentItem> items;
};

// The user pointer must be a Seen, as it is dereferenced at once.
int record_item(PDFDocument*, void* user, PDFContentItem* item) {
    auto* seen = static_cast<Seen*>(user);
    seen->items.push_back(*item);
    seen->log.push_back(item->op);
    // The item is released here unless its kind is 1, so the copy and the operator name have to be
    // taken first. Image items reach this callback too and are left alone.
    if (item->kind != 1) qeng_internal_free(item);
    return 1;
}

// Writes one line per operator: table name, keyword as read, then the operands in brackets. It
// then pops every operand, so the stack is empty for the next operator.
int record_operator(PDFDocument*, void* user, PDFContentParser* ctx) {
    auto* seen = static_cast<Seen*>(user);
    // Operator numbers from 77 up have no name of their own here and fall back to entry 0, which
    // is why the unknown keyword foo is logged as "ALL***:foo:".
    std::string s = PDFContentOperators[ctx->token.op < 77 ? ctx->token.op : 0];
    s += ":" + std::string(ctx->token.text) + ":";
    // Names and strings are copied by length. Numbers all print as doubles, because the
    // conditional mixes real and integer, so the integer 0 appears as "[0.000000]".
    for (int i = 0; i < ctx->count; ++i) {
        const PDFOperand& o = ctx->operands[i];
        if (o.type == PDF_OBJ_NAME || o.type == PDF_OBJ_STRING)
            s += "[" + std::string(o.text, std::size_t(o.length)) + "]";
        else
            s += "[" + std::to_string(o.type == PDF_OBJ_REAL ? o.real : o.integer) + "]";
    }
    seen->log.push_back(s);
    while (ctx->count > 0) PDFPopOperandStack(nullptr, ctx, nullptr);
    return 1;
}

// Runs the parser over one buffer and returns its result. The buffer is freed before returning, so
// callbacks must copy any text they want to keep.
int parse(PDFDocument* d, const std::string& text, PDFObject* xobjects = nullptr,
          PDFObject* spaces = nullptr) {
    QEngSB* sb = QEngSBInit(1, 4096);
    QEngSBAppend(sb, text.data(), intptr_t(text.size()));
    QEngSB* list[1] = {sb};
    const int r = PDFParseContent(nullptr, d, list, nullptr, 1, xobjects, spaces);
    QEngSBFree(sb);
    return r;
}

TEST(PdfContentParser, EdgeCases) {
    struct Case {
        const char* what;
        const char* content;
        int slot;  // operator slot to watch, -1 none
        int result;
        const char* error;
        std::vector<std::string> log;
    };
    // Result and message are separate expectations: "1 2 BT" returns 1 and still leaves a message,
    // while the other cases with a message return 0. The log stays empty wherever no slot is
    // watched.
    const Case cases[] = {
        {"balanced q cm Q", "q 1 0 0 1 0 0 cm Q", -1, 1, "", {}},
        {"ten numbers", "1 2 3 4 5 6 7 8 9 10", -1, 0, "Operand Stack overflow(int)", {}},
        {"array to d", "[1 2 3] 0 d", 49, 1, "", {"d:d:[[arrayunimplemented]][0.000000]"}},
        {"inline image", "BI /W 1 ID", -1, 0,
         "Content stream contains unimplemented operation BI (inline image)", {}},
        {"too many operands", "1 2 BT", -1, 1, "Too many operands\n", {}},
        {"unknown keyword", "foo", 77, 1, "", {"ALL***:foo:"}},
        {"strings", "(a\\) b) <48 65> Tj", 36, 1, "", {"Tj:Tj:[a) b][He]"}},
        {"unterminated string", "(abc", -1, 0, "Unterminated string in content stream.", {}},
        {"Q without q", "Q", -1, 0, "Content stream popped more states than it pushed!", {}},
        {"cm short", "1 2 cm", -1, 0, "PDF too few operands", {}},
        {"Do without name", "Do", -1, 0, "'Do' operator in content stream missing target", {}},
        {"name escapes", "/A#20B Tf", 35, 1, "", {"Tf:Tf:[A B]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new document for each case keeps callbacks and errors from carrying over to the next
        // one.
        Doc doc = new_doc();
        Seen seen;
        if (c.slot >= 0) PDFRegisterOperatorCallback(doc.get(), c.slot, record_operator, &seen);
        EXPECT_EQ(parse(doc.get(), c.content), c.result);
        EXPECT_EQ(error_of(doc.get()).message, c.error);
        EXPECT_EQ(seen.log, c.log);
    }
    Doc doc = new_doc();
    PDFRegisterCallback(doc.get(), 9, record_item, nullptr);  // out of range: ignored
    // Looks at the slot just below the refused index, to show that the registration was not stored
    // there instead.
    EXPECT_EQ(doc->callbacks[8].function, nullptr);
}

TEST(PdfContentParser, PathsPaintAndColours) {
    Doc doc = new_doc();
    Seen seen;
    PDFRegisterCallback(doc.get(), 0, record_item, &seen);
    ASSERT_EQ(parse(doc.get(), "1 1 m 2 2 3 3 v 2 2 3 3 y h f* 0.5 g 1 0 0 RG n"), 1);
    // The colour operators g and RG are absent from the log; their effect shows up only in the
    // state carried by later items.
    EXPECT_EQ(seen.log, (std::vector<std::string>{"m", "v", "y", "h", "f*", "n"}));
    const PDFContentItem& v = seen.items[1];
    // v uses the current point as its first control point, so the (1, 1) set by m comes back as
    // x1, y1.
    EXPECT_EQ(std::vector<double>({v.x1, v.y1, v.x2, v.y2, v.x3, v.y3}),
              std::vector<double>({1, 1, 2, 2, 3, 3}));
    const PDFContentItem& y = seen.items[2];
    // y uses its end point as the second control point too, so (3, 3) appears twice.
    EXPECT_EQ(std::vector<double>({y.x1, y.y1, y.x2, y.y2, y.x3, y.y3}),
              std::vector<double>({2, 2, 3, 3, 3, 3}));
    // Item 4 is f*, whose star selects the even-odd rule, recorded as 2.
    EXPECT_EQ(seen.items[4].fillRule, 2);
    EXPECT_EQ(seen.items[5].state.fill[0], 0.5);
    EXPECT_EQ(seen.items[5].state.strokeSpace, PDFDeviceRGB);
    EXPECT_EQ(seen.items[5].state.stroke[0], 1.0);
}

TEST(PdfColorSpaces, RecordsAndRefusals) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    B b{d};
    // Only the white point is given, so gamma and matrix must come from defaults: gamma 1 for each
    // component and an identity matrix, whose index 4 is the middle of the diagonal.
    PDFObject* cal = b.array({b.name("CalRGB"), b.dict({{"WhitePoint", b.array({b.real(0.9505), b.num(1), b.real(1.089)})}})});
    PDFColorSpace* cs = PDFArrayToColorSpace(d, cal);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->family, 4);
    EXPECT_EQ(cs->gamma[1], 1.0);
    EXPECT_EQ(cs->matrix[4], 1.0);
    // Converting the same array again must give the same record, not an equal copy. The array is
    // therefore freed only after this check.
    EXPECT_EQ(PDFArrayToColorSpace(d, cal), cs);
    PDFFreeObject(d, cal);

    PDFObject* lab = b.array({b.name("Lab"), b.dict({{"WhitePoint", b.array({b.num(1), b.num(1), b.num(1)})}})});
    cs = PDFArrayToColorSpace(d, lab);
    ASSERT_NE(cs, nullptr);
    // For Lab this field holds the start of the default a and b range, -100, because the
    // dictionary has no Range.
    EXPECT_EQ(cs->gamma[0], -100.0);
    EXPECT_EQ(cs->components, 3);
    PDFFreeObject(d, lab);

    PDFObject* name = b.name("DeviceRGB");
    EXPECT_EQ(PDFObjectToColorSpace(d, name), PDFDeviceRGB);
    PDFFreeObject(d, name);

    PDFObject* icc3 = b.indirect(b.stream({{"N", b.num(3)}}));
    PDFObject* icc = b.array({b.name("ICCBased"), icc3});
    cs = PDFArrayToColorSpace(d, icc);
    ASSERT_NE(cs, nullptr);
    // With N = 3 and no Range entry, each of the three components gets the default pair 0, 1.
    EXPECT_EQ(std::vector<double>(cs->range, cs->range + 6), std::vector<double>({0, 1, 0, 1, 0, 1}));
    PDFFreeObject(d, icc);

    // Indexed: the lookup is (hival + 1) x components bytes or more, NULs included.
    PDFObject* six = b.indirect(b.stream({}, std::string("\xff\0\0\0\0\xff\x07", 7)));
    PDFObject* indexed = b.array({b.name("Indexed"), b.name("DeviceRGB"), b.num(1), six});
    cs = PDFArrayToColorSpace(d, indexed);
    ASSERT_NE(cs, nullptr);
    // hival 1 means two entries of three RGB bytes, so 6 bytes are kept and the seventh, 0x07, is
    // left out.
    EXPECT_EQ(cs->lookupLength, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cs->lookup), 6), std::string("\xff\0\0\0\0\xff", 6));
    PDFFreeObject(d, indexed);

    // The record counts the single tint, not the four components of the DeviceCMYK alternate.
    PDFObject* sep = b.array({b.name("Separation"), b.name("Spot"), b.name("DeviceCMYK"), b.num(0)});
    cs = PDFArrayToColorSpace(d, sep);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->family, 9);
    EXPECT_EQ(cs->components, 1);
    PDFFreeObject(d, sep);

    struct Bad {
        const char* what;
        std::vector<PDFObject*> items;
        const char* message;
    };
    // N = 5 is refused, as an ICC based space has 1, 3 or 4 components.
    PDFObject* icc5 = b.indirect(b.stream({{"N", b.num(5)}}));
    // Two RGB entries need 6 bytes, so these 5 are one short. The string case fails likewise:
    // hival 3 in grey needs 4 bytes and gets 2.
    PDFObject* five = b.indirect(b.stream({}, "12345"));
    std::vector<Bad> bad = {
        {"ICC N 5", {b.name("ICCBased"), icc5}, "Invalid or missing serperations (N parameter) in ICC based colorspace"},
        {"short lookup", {b.name("Indexed"), b.name("DeviceRGB"), b.num(1), five}, "Incorrect size for indexed colorspace colormap stream"},
        {"hival 256", {b.name("Indexed"), b.name("DeviceGray"), b.num(256), PDFCreateString(d, "x")}, "Invalid or missing Hival parameter to indexed color space"},
        {"short string", {b.name("Indexed"), b.name("DeviceGray"), b.num(3), PDFCreateString(d, "ab")}, "Incorrect size for indexed colorspace colormap stream"},
        {"pattern base", {b.name("Indexed"), b.array({b.name("Pattern")}), b.num(0), PDFCreateString(d, "ab")}, "Indexed colorspace missing base colorspace"},
        {"no white point", {b.name("CalGray"), b.dict({})}, "Whitepoint array missing from CalGray colorspace"},
        {"unknown family", {b.name("Foo")}, "Array does not describe a colorspace"},
    };
    for (auto& c : bad) {
        SCOPED_TRACE(c.what);
        Doc fresh = new_doc();
        PDFObject* a = b.array(c.items);
        // The arrays all live in the one shared document, so the record is cleared to prove that
        // this array raised the error.
        d->error = PDFErrorRecord{};
        EXPECT_EQ(PDFArrayToColorSpace(d, a), nullptr);
        EXPECT_EQ(error_of(d), (Error{5, "pdf_colorspace", c.message}));
        PDFFreeObject(d, a);
    }
}

// A page tree in memory: catalog -> pages -> page with resources and contents.
struct PageDoc {
    // Must stay ahead of b: members are initialised in declaration order, and b takes its handle
    // from doc.
    Doc doc = new_doc();
    B b{doc.get()};
    PDFObject* pages = nullptr;
    PDFObject* page = nullptr;
    PDFObject* xobjects = nullptr;

    explicit PageDoc(const std::string& content) {
        PDFDocument* d = doc.get();
        // Starts empty and stays reachable through the member, so images and forms can be added
        // after construction and are found when the page is extracted.
        xobjects = b.dict({});
        PDFObject* resources = b.dict({{"XObject", xobjects}});
        PDFObject* contents = b.indirect(b.stream({}, content));
        pages = b.indirect(b.dict({{"Type", b.name("Pages")}, {"Count", b.num(1)}}));
        page = b.indirect(b.dict({{"Type", b.name("Page")}, {"Resources", resources}, {"Contents", contents}}));
        // Kids is added last because the page has to exist before the array can hold it.
        PDFAddDictEntry(d, pages, "Kids", b.array({page}));
        doc->catalog = b.indirect(b.dict({{"Type", b.name("Catalog")}, {"Pages", pages}}));
    }
    // Adds an image to the page's own XObject dictionary under the given name and returns its
    // stream. It carries keys only, no sample data.
    PDFObject* image(const char* n, const char* space = "DeviceGray") {
        PDFObject* s = b.indirect(b.stream({{"Subtype", b.name("Image")}, {"Width", b.num(4)}, {"Height", b.num(2)},
                                            {"BitsPerComponent", b.num(8)}, {"ColorSpace", b.name(space)}}));
        PDFAddDictEntry(doc.get(), xobjects, n, s);
        return s;
    }
    // Adds a form to the dictionary into and returns the form's own, still empty, XObject
    // dictionary rather than the form. Passing that result back as into nests another form inside
    // it.
    PDFObject* form(PDFObject* into, const char* n, const std::string& content, std::vector<int> box,
                    std::vector<double> matrix) {
        PDFObject* inner = b.dict({});
        std::vector<PDFObject*> bb;
        for (int v : box) bb.push_back(b.num(v));
        std::vector<std::pair<const char*, PDFObject*>> e = {
            {"Type", b.name("XObject")}, {"Subtype", b.name("Form")}, {"BBox", b.array(bb)},
            {"Resources", b.dict({{"XObject", inner}})}};
        // An empty matrix leaves the key out, which PDF reads as the identity.
        if (!matrix.empty()) {
            std::vector<PDFObject*> m;
            for (double v : matrix) m.push_back(b.real(v));
            e.push_back({"Matrix", b.array(m)});
        }
        PDFObject* s = b.indirect(b.stream(e, content));
        PDFAddDictEntry(doc.get(), into, n, s);
        return inner;
    }
};

TEST(PdfPageItems, ImagesFormsAndClipBoxes) {
    // Gives six images in this order: Im0 twice, Im1 in Fm0, Im1 in Fm2 inside Fm0, Im1 in Fm1,
    // then Im0 again.
    PageDoc p("q 100 0 0 50 10 20 cm /Im0 Do /Im0 Do Q q 2 0 0 2 0 0 cm /Fm0 Do /Fm1 Do Q 1 0 0 RG /Im0 Do");
    PDFObject* im0 = p.image("Im0");
    PDFObject* inner = p.form(p.xobjects, "Fm0", "/Im1 Do /Fm2 Do q q", {0, 0, 10, 10}, {1, 0, 0, 1, 5, 5});
    // Has no height or colour space and is still reported. The one stream is entered in each
    // form's dictionary, as that is where the form's names are looked up.
    PDFObject* im1 = p.b.indirect(p.b.stream({{"Subtype", p.b.name("Image")}, {"Width", p.b.num(1)}}));
    PDFAddDictEntry(p.doc.get(), inner, "Im1", im1);
    PDFObject* inner2 = p.form(inner, "Fm2", "/Im1 Do", {2, 2, 4, 4}, {});
    PDFAddDictEntry(p.doc.get(), inner2, "Im1", im1);
    // Flipped and rotated: bounds of all four corners.
    PDFObject* inner3 = p.form(p.xobjects, "Fm1", "/Im1 Do", {0, 0, 10, 20}, {0, 1, -1, 0, 0, 0});
    PDFAddDictEntry(p.doc.get(), inner3, "Im1", im1);

    Seen seen;
    PDFRegisterCallback(p.doc.get(), 1, record_item, &seen);
    ASSERT_EQ(PDFExtractPageItems(p.doc.get(), nullptr, p.page), 1) << error_of(p.doc.get());
    // The two q left open at the end of Fm0 must not count as an error.
    EXPECT_EQ(p.doc->error.code, 0) << error_of(p.doc.get());
    ASSERT_EQ(seen.items.size(), 6u);
    const PDFGraphicsState& s0 = seen.items[0].state;
    EXPECT_EQ(std::vector<double>({s0.a, s0.b, s0.c, s0.d, s0.e, s0.f}),
              std::vector<double>({100, 0, 0, 50, 10, 20}));
    // Drawing the same stream twice yields one shared image record.
    EXPECT_EQ(seen.items[0].image, seen.items[1].image);
    EXPECT_EQ(seen.items[0].image->stream, im0);
    EXPECT_EQ(seen.items[0].image->colorSpaceRecord, PDFDeviceGray);
    const PDFGraphicsState& f = seen.items[2].state;
    // The form matrix applies before the page's scale: the origin moves to (5, 5), then doubles to
    // (10, 10), and the 10 unit box ends at 2 x (10 + 5) = 30.
    EXPECT_EQ(std::vector<double>({f.a, f.d, f.e, f.f, f.clipX0, f.clipY0, f.clipX1, f.clipY1}),
              std::vector<double>({2, 2, 10, 10, 10, 10, 30, 30}));
    const PDFGraphicsState& n = seen.items[3].state;
    // Fm2 has no matrix and inherits Fm0's, so its box from 2 to 4 becomes 2 x (2 + 5) = 14 to 2 x
    // (4 + 5) = 18.
    EXPECT_EQ(std::vector<double>({n.clipX0, n.clipY0, n.clipX1, n.clipY1}),
              std::vector<double>({14, 14, 18, 18}));
    const PDFGraphicsState& r = seen.items[4].state;
    // The matrix sends (x, y) to (-y, x). Corner (10, 20) becomes (-20, 10) and doubles to (-40,
    // 20), so the minimum and maximum must be sorted out again.
    EXPECT_EQ(std::vector<double>({r.clipX0, r.clipY0, r.clipX1, r.clipY1}),
              std::vector<double>({-40, 0, 0, 20}));
    // After the forms (and their unbalanced q), the outer state is back.
    const PDFGraphicsState& last = seen.items[5].state;
    EXPECT_EQ(std::vector<double>({last.a, last.e, double(last.clipSet)}), std::vector<double>({1, 0, 0}));
    EXPECT_EQ(last.strokeSpace, PDFDeviceRGB);
}

TEST(PdfPageItems, LoopsAndMissingPieces) {
    {
        PageDoc p("/Fm0 Do");
        PDFObject* inner = p.form(p.xobjects, "Fm0", "/Self Do", {0, 0, 1, 1}, {});
        // The form's own dictionary names the form itself, so drawing it would never end;
        // extraction has to fail instead.
        PDFAddDictEntry(p.doc.get(), inner, "Self", PDFGetDictEntry(p.doc.get(), p.xobjects, "Fm0"));
        Seen seen;
        PDFRegisterCallback(p.doc.get(), 0, record_item, &seen);
        EXPECT_EQ(PDFExtractPageItems(p.doc.get(), nullptr, p.page), 0);
        EXPECT_EQ(p.doc->error.code, 5);
    }
    {
        PageDoc p("/Nope Do");
        // A null user would crash record_item, so this relies on the name lookup failing before
        // any callback runs.
        PDFRegisterCallback(p.doc.get(), 1, record_item, nullptr);
        EXPECT_EQ(PDFExtractPageItems(p.doc.get(), nullptr, p.page), 0);
        EXPECT_STREQ(p.doc->error.message, "Do operator in content stream names unknown target");
    }
    {
        // Unlike an unknown Do target, an unknown colour space name does not stop the parse or
        // leave an error.
        PageDoc p("/Missing cs 0.5 g");
        EXPECT_EQ(PDFExtractPageItems(p.doc.get(), nullptr, p.page), 1);
        EXPECT_EQ(p.doc->error.code, 0);
    }
    {
        PageDoc p("");
        PDFModifyDictEntry(p.doc.get(), p.page, "Resources", nullptr);
        // A dictionary on the Pages node does not replace the page's own here; the fixture's page
        // has no Parent entry leading up to it.
        PDFAddDictEntry(p.doc.get(), p.pages, "Resources", p.b.dict({}));
        EXPECT_EQ(PDFExtractPageItems(p.doc.get(), nullptr, p.page), 0);
        EXPECT_STREQ(p.doc->error.message, "Invalid or missing resources dictionary for page");
    }
}

TEST(PdfPageList, OrderCountsAndCycles) {
    PageDoc p("");
    int32_t count = 0;
    PDFObject** list = PDFGetPageList(p.doc.get(), &count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(list[0], p.page);
    // Frees the array alone; the page objects in it are used again below.
    qeng_internal_free(list);

    // /Count larger than the pages stored: the stored ones are reported.
    PDFModifyDictEntry(p.doc.get(), p.pages, "Count", p.b.num(1000000));
    list = PDFGetPageList(p.doc.get(), &count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 1);
    qeng_internal_free(list);

    // A /Kids cycle.
    PDFObject* kids = PDFGetDictEntry(p.doc.get(), p.pages, "Kids");
    // Kids now holds the page and the Pages node itself. The walk must give up and return null,
    // which leaves no list to free.
    PDFAddArrayObject(p.doc.get(), kids, p.pages);
    EXPECT_EQ(PDFGetPageList(p.doc.get(), &count), nullptr);
    EXPECT_EQ(p.doc->error.code, 5);
}

TEST(PdfImages, SettersReplaceAndMaps) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    PDFObject* image = PDFCreateImage(d);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(PDFSetImageHeightWidth(d, image, 4, 2), 1);
    ASSERT_EQ(PDFSetImageHeightWidth(d, image, 8, 3), 1);
    // Setting the size twice must replace Width and Height; appending them again would give 7
    // entries.
    EXPECT_EQ(image->u.stream.dict->u.dict.count, 5u);  // Length Type Subtype Width Height
    EXPECT_EQ(PDFGetImageWidth(d, image), 8);
    const int32_t values[] = {255, 0, 0, 0, 0, 255};
    // Two entries of three components make the six values. The map goes in before the next call,
    // which selects the indexed colour space that uses it.
    ASSERT_EQ(PDFAddImageMap(d, image, 2, 3, values), 1);
    ASSERT_EQ(PDFSetImageColorSpace(d, 0, image, 1), 1);
    int32_t entries = 0;
    int32_t* map = PDFGetImageMap(d, image, &entries);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(entries, 2);
    EXPECT_EQ(std::vector<int32_t>(map, map + 6), std::vector<int32_t>(values, values + 6));
    // The returned map is the caller's to free.
    qeng_internal_free(map);
    PDFImage* item = PDFStreamToImage(d, image);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->colorSpace, 7);
    // A second conversion returns the record already made for this stream.
    EXPECT_EQ(PDFStreamToImage(d, image), item);

    PDFObject* grey = PDFCreateImage(d);
    ASSERT_EQ(PDFSetImageColorSpace(d, 0, grey, 0), 1);
    // This image has no map, so value 1, accepted above once a map was added, is refused here.
    EXPECT_EQ(PDFSetImageColorSpace(d, 0, grey, 1), 0);
    EXPECT_EQ(PDFSetImageColorSpace(d, 0, grey, 9), 0);
}

}  // namespace
