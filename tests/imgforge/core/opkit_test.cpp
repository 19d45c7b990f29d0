// The operation kit: records made in the state's memory and destroyed with it, owned
// argument bindings, the input check against format lines, and the output layout.
#include "core/opkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../codecs/op_runner.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace {

using namespace imgforge;

class OpKit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QEngineInit(), 1); }
    void TearDown() override { EXPECT_EQ(QEngineEnd(), 1); }
};

int destroyed = 0;
struct Counted {
    ~Counted() { ++destroyed; }
};

struct OwningOp {
    opkit::OpHead head;
    std::vector<int> values;
    opkit::Owned<Counted> counted;
    opkit::Text name;
    opkit::List<char*> words;
};

const char* const owning_args[] = {"name:s", "words:#s", nullptr};

// The record is constructed with its fields' defaults and destroyed when the state ends,
// with what the binding stored: the leak check confirms the texts go with it.
TEST_F(OpKit, RecordOwnsItsFieldsAndBoundArguments) {
    static_assert(opkit::is_op_record<OwningOp>());
    destroyed = 0;
    QEngState* st = nullptr;
    const char* name = "first";
    const char* w1 = "one";
    const char* w2 = "two";
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("name:s"), reinterpret_cast<QEngWord>(name), 0,
                                  reinterpret_cast<QEngWord>("words:#s"), reinterpret_cast<QEngWord>(w1),
                                  reinterpret_cast<QEngWord>(w2), 0, QENG_ARGV_END};
    const int r = opkit::run_op<OwningOp>(&st, "owning", {}, [&](OwningOp& op) {
        EXPECT_TRUE(op.values.empty());
        op.values.assign(1000, 7);
        op.counted = std::make_unique<Counted>();
        int has_name = 0, has_words = 0;
        EXPECT_EQ(opkit::parse_args(argv.data(), owning_args, {{&has_name, &op.name}, {&has_words, &op.words}}), 1);
        // Binding again empties the variables first, so nothing is lost on the way.
        EXPECT_EQ(opkit::parse_args(argv.data(), owning_args, {{&has_name, &op.name}, {&has_words, &op.words}}), 1);
        EXPECT_STREQ(op.name.get(), "first");
        EXPECT_EQ(op.words.count(), 2);
        EXPECT_STREQ(op.words[1], "two");
        return 1;
    });
    ASSERT_EQ(r, 1);
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(st->name, "owning");
    EXPECT_EQ(destroyed, 0);
    QEngCallEnd(st);
    EXPECT_EQ(destroyed, 1);
}

// A set-up that fails still leaves a state whose end destroys the record.
TEST_F(OpKit, RefusedRecordIsDestroyedAtTheEnd) {
    destroyed = 0;
    QEngState* st = nullptr;
    const int r = opkit::run_op<OwningOp>(&st, "owning", {}, [&](OwningOp& op) {
        op.counted = std::make_unique<Counted>();
        return opkit::refuse(&op.head.base.state, msg::arguments, "Error parsing arguments.");
    });
    EXPECT_EQ(r, -1);
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-02: Error parsing arguments.");
    QEngCallEnd(st);
    EXPECT_EQ(destroyed, 1);
}

// A binding with more destinations than its specifier takes is malformed.
TEST_F(OpKit, BindingMustMatchItsSpecifier) {
    std::vector<QEngWord> argv = {QENG_ARGV_END};
    opkit::Text t;
    opkit::List<int> l;
    int present = 0, a = 0;
    const char* const specs[] = {"name:s", nullptr};
    EXPECT_EQ(opkit::parse_args(argv.data(), specs, {{&present, &t}}), 1);
    EXPECT_EQ(opkit::parse_args(argv.data(), specs, {{&present, &l}}), 0);  // "#" takes two, "s" one
    EXPECT_EQ(opkit::parse_args(argv.data(), specs, {{&present, &t, &a}}), 0);
    EXPECT_FALSE(t);
    EXPECT_TRUE(l.empty());
}

// The check is worked out once a list, but a list whose address comes back with other
// texts (here one buffer rewritten) is checked against what it holds now.
TEST_F(OpKit, BindingFollowsTheSpecifierAsItStandsNow) {
    std::vector<QEngWord> argv = {QENG_ARGV_END};
    opkit::Text t;
    opkit::List<int> l;
    int present = 0;
    char spec[16] = "name:s";
    const char* const specs[] = {spec, nullptr};
    EXPECT_EQ(opkit::parse_args(argv.data(), specs, {{&present, &t}}), 1);
    std::strcpy(spec, "name:#i");
    EXPECT_EQ(opkit::parse_args(argv.data(), specs, {{&present, &t}}), 0);
    EXPECT_EQ(opkit::parse_args(argv.data(), specs, {{&present, &l}}), 1);
    std::strcpy(spec, "name:s");
    EXPECT_EQ(opkit::parse_args(argv.data(), specs, {{&present, &t}}), 1);
}

QEngGenericHeader raster(unsigned depth, unsigned parts, unsigned pixels, int interleave) {
    return optest::raster(depth, parts, pixels, 3, interleave);
}

const char* const formats[] = {"image(1,8,16) mask(1,8) uniform(image) interleave(scanline)",
                               "image(8) interleave(pixel)", nullptr};
const opkit::Refusals refusals = {
    opkit::header_type(QENG_HDR_TYPE_INTERNAL),
    "not an image", "compressed", "bad interleave", "%llu parts, 1 to %d", "bad image depth",
    "bad mask depth", nullptr, "depths differ", "line %d holds %d bytes, %d needed at %d bits",
};

// Each check in turn, with the text the operation gave it; the first that fails speaks.
TEST_F(OpKit, AcceptChecksTheFormatLinesInOrder) {
    struct Case {
        const char* what;
        void (*edit)(QEngGenericHeader&);
        int interleave;
        const char* expect;  // null: accepted
    };
    const Case cases[] = {
        {"scanline grey", [](QEngGenericHeader&) {}, QENG_INTERLEAVE_SCANLINE, nullptr},
        {"pixel 8-bit", [](QEngGenericHeader&) {}, QENG_INTERLEAVE_PIXEL, nullptr},
        {"pixel stream type", [](QEngGenericHeader& h) { h.type = QENG_HDR_TYPE_PIXELSTREAM; },
         QENG_INTERLEAVE_SCANLINE, "QE-04: not an image"},
        {"compressed", [](QEngGenericHeader& h) { h.compression = 1; }, QENG_INTERLEAVE_SCANLINE,
         "QE-04: compressed"},
        {"frame interleave", [](QEngGenericHeader& h) { h.interleave = QENG_INTERLEAVE_FRAME; },
         QENG_INTERLEAVE_SCANLINE, "QE-04: bad interleave"},
        {"37 parts", [](QEngGenericHeader& h) { h.extraParts = 34; }, QENG_INTERLEAVE_SCANLINE,
         "QE-04: 37 parts, 1 to 36"},
        {"no parts", [](QEngGenericHeader& h) { h.imageParts = 0; }, QENG_INTERLEAVE_SCANLINE,
         "QE-04: 0 parts, 1 to 36"},
        {"4-bit image", [](QEngGenericHeader& h) { h.bitsPerSample[1] = 4; }, QENG_INTERLEAVE_SCANLINE,
         "QE-04: bad image depth"},
        {"16-bit pixel", [](QEngGenericHeader& h) { h.bitsPerSample[0] = 16; }, QENG_INTERLEAVE_PIXEL,
         "QE-04: bad image depth"},
        {"16-bit mask", [](QEngGenericHeader& h) { h.imageParts = 2; h.maskParts = 1; h.bitsPerSample[2] = 16; },
         QENG_INTERLEAVE_SCANLINE, "QE-04: bad mask depth"},
        {"any omega depth", [](QEngGenericHeader& h) { h.imageParts = 2; h.extraParts = 1; h.bitsPerSample[2] = 4; },
         QENG_INTERLEAVE_SCANLINE, nullptr},
        {"image depths differ", [](QEngGenericHeader& h) { h.bitsPerSample[1] = 16; }, QENG_INTERLEAVE_SCANLINE,
         "QE-04: depths differ"},
        {"short line", [](QEngGenericHeader& h) { h.bytesPerLine[2] = 4; }, QENG_INTERLEAVE_SCANLINE,
         "QE-04: line 2 holds 4 bytes, 5 needed at 8 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = raster(8, 3, 5, c.interleave);
        c.edit(h);
        QEngState* st = nullptr;
        ASSERT_EQ(QEngAllocState(&st, sizeof(QEngState)), 1);
        opkit::Layout l;
        const int r = opkit::accept(st, formats, *reinterpret_cast<QEngHeaderStruct*>(&h), refusals, l);
        if (c.expect == nullptr) {
            EXPECT_EQ(r, 1) << QEngGetErrorMsg(st);
            const bool pixel = c.interleave == QENG_INTERLEAVE_PIXEL;
            EXPECT_EQ(l.separations, pixel ? 1u : 3u);
            EXPECT_EQ(l.total_bytes, pixel ? 15u : 15u);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_STREQ(QEngGetErrorMsg(st), c.expect);
        }
        QEngCallEnd(st);
    }
}

// The output layout packs by depth and aligns each line; the chunks hold whole lines.
TEST_F(OpKit, LayOutAndSizeChunks) {
    QEngGenericHeader in = raster(8, 3, 5, QENG_INTERLEAVE_SCANLINE);
    in.preferredChunk = 15 * 10;
    QEngGenericHeader out = in;
    auto& o = *reinterpret_cast<QEngHeaderStruct*>(&out);
    const unsigned depths[] = {1, 16, 8};
    opkit::Layout l;
    ASSERT_TRUE(opkit::lay_out(o, depths, 33, 4, l));
    EXPECT_EQ(out.bytesPerLine[0], 8u);   // 5 bytes and the pad before the 16-bit line, aligned
    EXPECT_EQ(out.bytesPerLine[1], 68u);  // 66 bytes, aligned to 4
    EXPECT_EQ(out.bytesPerLine[2], 36u);
    EXPECT_EQ(out.bitsPerSample[1], 16u);
    EXPECT_EQ(out.dims[0], 33u);
    EXPECT_EQ(out.alignment, 4u);
    EXPECT_EQ(l.total_bytes, 112u);
    opkit::size_chunks(o, *reinterpret_cast<QEngHeaderStruct*>(&in), 15, l.total_bytes);
    EXPECT_EQ(out.minimumChunk, 112u);
    EXPECT_EQ(out.preferredChunk, 1120u);
    in.preferredChunk = 0;
    opkit::size_chunks(o, *reinterpret_cast<QEngHeaderStruct*>(&in), 15, l.total_bytes);
    EXPECT_EQ(out.preferredChunk, 32u * 112u);
    EXPECT_FALSE(opkit::lay_out(o, depths, 0x7fffffff, 0, l));
    EXPECT_EQ(out.dims[0], 33u);
}

}  // namespace
