// Tests of the header operations, run by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op_runner.h"
#include "qeng_hdr.h"

using namespace optest;

namespace {

// An internal-format header structure made by its manager, freed with the test.
struct InternalHeader {
    QEngHeaderStruct* s = nullptr;
    InternalHeader(unsigned depth, unsigned parts, unsigned pixels, unsigned lines) {
        QEHdrMethods m{};
        EXPECT_EQ(QEHdrGetManager_Str("internal", "2.1", &m), 1);
        EXPECT_EQ(QEHdrCreateHeader(m, &s), 1);
        s->type = QENG_HDR_TYPE_INTERNAL;
        s->imageParts = parts;
        for (unsigned i = 0; i < parts; ++i) s->bitsPerSample[i] = depth;
        s->dimCount = 2;
        s->dims[0] = pixels;
        s->dims[1] = lines;
        EXPECT_GE(QEngHeaderFillInBytes(s), 0);
    }
    ~InternalHeader() {
        if (s != nullptr) s->free(s);
    }
};

std::vector<QEngWord> texts(const char* spec, const std::vector<const char*>& values) {
    std::vector<QEngWord> a = {reinterpret_cast<QEngWord>(spec)};
    for (const char* v : values) a.push_back(reinterpret_cast<QEngWord>(v));
    a.push_back(0);
    return a;
}
std::vector<QEngWord> operator+(std::vector<QEngWord> a, const std::vector<QEngWord>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The output header of a modheader run, kept beyond the state by a copy.
struct Modified {
    OpResult run;
    QEngHeaderStruct* out = nullptr;
    ~Modified() {
        if (out != nullptr) out->free(out);
    }
};

void modify(Modified& m, std::vector<QEngWord> args, QEngHeaderStruct* in,
            const std::vector<unsigned char>& image, std::size_t line_bytes) {
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"),
                                  reinterpret_cast<QEngWord>(inputs), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    m.run.init = QEngCallInitByName("modheader", argv.data(), &st);
    ASSERT_NE(st, nullptr);
    if (m.run.init == 1) m.out = st->outHeaders[0]->copy(st->outHeaders[0]);
    else if (const char* msg = QEngGetErrorMsg(st)) m.run.message = msg;
    EXPECT_EQ(QEngCallEnd(st), 1);
    if (m.run.init == 1) m.run = run_op("modheader", args, in, image, line_bytes, 1);
}

class ModHeader : public EngineTest {};

TEST_F(ModHeader, SetsFieldsAndPassesDataThrough) {
    InternalHeader h(8, 1, 10, 3);
    std::vector<unsigned char> img(30);
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<unsigned char>(i * 7);
    Modified m;
    modify(m, texts("modify:#s", {"Comment:note:a:b", "Comment:plain:abc", "Raster:pixels:5"}), h.s,
           img, 10);
    ASSERT_EQ(m.run.init, 1) << m.run.message;
    ASSERT_NE(m.out, nullptr);
    // The manager takes pixels into the structure; the others stay in the rest.
    EXPECT_EQ(m.out->dims[0], 5u);
    ASSERT_NE(m.out->rest, nullptr);
    const char* note = QEHdrGetHeaderParam(m.out->rest, "Comment", "note");
    ASSERT_NE(note, nullptr);
    EXPECT_STREQ(note, "a:b");  // quoted in the text, read back without the quotes
    EXPECT_STREQ(QEHdrGetHeaderParam(m.out->rest, "Comment", "plain"), "abc");
    EXPECT_EQ(m.run.out, img);
}

TEST_F(ModHeader, DeletesFieldsAndSections) {
    InternalHeader h(8, 1, 4, 1);
    h.s->rest = QEHdrSetHeaderParam(h.s->rest, "Photometry", "note", "x");
    h.s->rest = QEHdrSetHeaderParam(h.s->rest, "Comment", "one", "1");
    h.s->rest = QEHdrSetHeaderParam(h.s->rest, "Comment", "two", "2");
    Modified m;
    modify(m, texts("delete:#s", {"Photometry", "Comment:one"}), h.s, std::vector<unsigned char>(4), 4);
    ASSERT_EQ(m.run.init, 1) << m.run.message;
    EXPECT_EQ(QEHdrCheckHeaderParam(m.out->rest, "Photometry", "note"), 0);
    EXPECT_EQ(QEHdrCheckHeaderParam(m.out->rest, "Comment", "one"), 0);
    EXPECT_STREQ(QEHdrGetHeaderParam(m.out->rest, "Comment", "two"), "2");
}

TEST_F(ModHeader, RefusesMalformedTexts) {
    InternalHeader h(8, 1, 4, 1);
    struct Case { const char* what; std::vector<QEngWord> args; const char* msg; };
    const Case cases[] = {
        {"no second colon", texts("modify:#s", {"Comment:note"}), "QE-02: Modify string does not have a field."},
        {"no colon", texts("modify:#s", {"Comment"}), "QE-02: Modify string does not have a section."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Modified m;
        modify(m, c.args, h.s, {}, 4);
        EXPECT_EQ(m.run.init, -1);
        EXPECT_EQ(m.run.message, c.msg);
    }
    InternalHeader h2(8, 1, 4, 1);
    QEngHeaderStruct* two[3] = {h.s, h2.s, nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(two),
                                  0, QENG_ARGV_END};
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("modheader", argv.data(), &st), -1);
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-120: Expected 1 headers but got 2.");
    EXPECT_EQ(QEngCallEnd(st), 1);
}

}  // namespace
