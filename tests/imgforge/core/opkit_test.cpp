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
#include "qeng_color.h"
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
const opkit::InputRules rules = opkit::InputRules()
                                     .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL), "not an image")
                                     .compression_text("compressed")
                                     .interleave_text("bad interleave")
                                     .parts_text("%llu parts, 1 to %d")
                                     .image_depth_text("bad image depth")
                                     .mask_depth_text("bad mask depth")
                                     .uniform_text("depths differ")
                                     .line_bytes_text("line %d holds %d bytes, %d needed at %d bits");
// The same texts in the older positional form, which must judge alike.
const opkit::Refusals refusals = {
    opkit::header_type(QENG_HDR_TYPE_INTERNAL),
    "not an image", "compressed", "bad interleave", "%llu parts, 1 to %d", "bad image depth",
    "bad mask depth", nullptr, "depths differ", "line %d holds %d bytes, %d needed at %d bits",
};

// The verdict of accept on h: its result, its message ("" when accepted) and the layout.
struct Verdict {
    int result;
    std::string message;
    opkit::Layout layout;
};

template <class Texts>
Verdict judge(const char* const* lines, QEngGenericHeader h, const Texts& texts) {
    QEngState* st = nullptr;
    if (QEngAllocState(&st, sizeof(QEngState)) != 1) return {0, "no state", {}};
    Verdict v{};
    v.result = opkit::accept(st, lines, *reinterpret_cast<QEngHeaderStruct*>(&h), texts, v.layout);
    const char* m = QEngGetErrorMsg(st);
    v.message = v.result == 1 || m == nullptr ? "" : m;
    QEngCallEnd(st);
    return v;
}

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
        const Verdict v = judge(formats, h, rules);
        const Verdict positional = judge(formats, h, refusals);
        EXPECT_EQ(positional.result, v.result);
        EXPECT_EQ(positional.message, v.message);
        if (c.expect == nullptr) {
            EXPECT_EQ(v.result, 1) << v.message;
            const bool pixel = c.interleave == QENG_INTERLEAVE_PIXEL;
            EXPECT_EQ(v.layout.separations, pixel ? 1u : 3u);
            EXPECT_EQ(v.layout.total_bytes, 15u);
            if (!pixel) {
                EXPECT_EQ(v.layout.offsets[1], 5u);
                EXPECT_EQ(v.layout.at(2, 3), 3 * 15u + 10u);
            }
        } else {
            EXPECT_EQ(v.result, -1);
            EXPECT_EQ(v.message, c.expect);
        }
    }
}

// The checks run in the order the operation named them, so that an input with several
// faults gets the text the operation's own order gives; under() names another code.
TEST_F(OpKit, AcceptRunsTheNamedChecksInTheirOrder) {
    QEngGenericHeader h = raster(4, 3, 5, QENG_INTERLEAVE_FRAME);  // bad interleave and depth
    h.compression = 1;
    const auto depth_first = opkit::InputRules().image_depth_text("depth").interleave_text("interleave");
    EXPECT_EQ(judge(formats, h, depth_first).message, "QE-04: depth");
    const auto interleave_first = opkit::InputRules().interleave_text("interleave").image_depth_text("depth");
    EXPECT_EQ(judge(formats, h, interleave_first).message, "QE-04: interleave");
    EXPECT_EQ(judge(formats, h, opkit::InputRules().compression_text("packed").under(msg::headers)).message,
              "QE-120: packed");
    // A test of the operation's own runs in its place.
    const auto own = opkit::InputRules()
                         .own_text("first part", [](const QEngHeaderStruct& in) { return in.bitsPerSample[0] == 8; })
                         .interleave_text("interleave");
    EXPECT_EQ(judge(formats, h, own).message, "QE-04: first part");
    QEngGenericHeader eight = h;
    eight.bitsPerSample[0] = 8;
    EXPECT_EQ(judge(formats, eight, own).message, "QE-04: interleave");
    // A check no text names is the operation's: all is accepted, and laid out.
    const Verdict none = judge(formats, raster(4, 3, 5, QENG_INTERLEAVE_SCANLINE), opkit::InputRules());
    EXPECT_EQ(none.result, 1);
    EXPECT_EQ(none.layout.depths[0], 4u);
}

// Photometry against a list of codes, or as the format lines name it; the dimensions a
// raster must have.
TEST_F(OpKit, AcceptChecksPhotometryAndDimensions) {
    const char* const coloured[] = {"image(8) photometry(grayLinear, rgbLinear)", nullptr};
    QEngGenericHeader grey = raster(8, 1, 5, QENG_INTERLEAVE_SCANLINE);
    grey.photometry = QENG_COLOR_GRAY_LINEAR;
    QEngGenericHeader cmyk = raster(8, 4, 5, QENG_INTERLEAVE_SCANLINE);
    cmyk.photometry = QENG_COLOR_CMYK_LINEAR;
    const auto by_lines = opkit::InputRules().photometry_text("colour");
    EXPECT_EQ(judge(coloured, grey, by_lines).result, 1);
    EXPECT_EQ(judge(coloured, cmyk, by_lines).message, "QE-04: colour");
    EXPECT_EQ(judge(nullptr, cmyk, by_lines).result, 1);  // no lines: any photometry
    const auto listed = opkit::InputRules().photometry_text("grey only", {QENG_COLOR_GRAY_LINEAR});
    EXPECT_EQ(judge(nullptr, grey, listed).result, 1);
    EXPECT_EQ(judge(nullptr, cmyk, listed).message, "QE-04: grey only");

    struct Case {
        const char* what;
        opkit::Dimensions takes;
        unsigned dim_count, width, height;
        bool accepted;
    };
    const Case cases[] = {
        {"two", {}, 2, 5, 3, true},
        {"three, at least two", {}, 3, 5, 3, true},
        {"three, exactly two", {true}, 3, 5, 3, false},
        {"one", {}, 1, 5, 3, false},
        {"no lines", {}, 2, 5, 0, false},
        {"no lines allowed", {false, true}, 2, 5, 0, true},
        {"no pixels", {}, 2, 0, 3, false},
        {"wider than most", {false, false, 4}, 2, 5, 3, false},
        {"within most", {false, false, 5}, 2, 5, 5, true},
        {"two, at least three", {false, true, 0, 3}, 2, 5, 3, false},
        {"three, at least three", {false, true, 0, 3}, 3, 0, 0, true},
        {"no lines, only the width judged", {false, false, 0, 2, true}, 2, 5, 0, true},
        {"no pixels, only the width judged", {false, false, 0, 2, true}, 2, 0, 3, false},
        {"one, at least one", {false, false, 4, 1}, 1, 4, 9, true},
        {"lines past most, at least one", {false, false, 4, 1}, 2, 4, 9, true},
        {"none, at least one", {false, true, 0, 1}, 0, 5, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = raster(8, 1, 5, QENG_INTERLEAVE_SCANLINE);
        h.dimCount = c.dim_count;
        h.dims[0] = c.width;
        h.dims[1] = c.height;
        const Verdict v = judge(nullptr, h, opkit::InputRules().dimensions_text("flat", c.takes));
        EXPECT_EQ(v.message, c.accepted ? "" : "QE-04: flat");
        EXPECT_EQ(opkit::takes_dimensions(c.takes, *reinterpret_cast<QEngHeaderStruct*>(&h)), c.accepted);
    }
}

// A bare header's dimensions and lines, read without a descriptor: where a separation
// starts in 64 bits (and as a 32-bit sum wraps), and its layout as accept gives it.
TEST_F(OpKit, ReadsABareHeader) {
    QEngGenericHeader g = raster(8, 3, 5, QENG_INTERLEAVE_SCANLINE);
    const auto& h = *reinterpret_cast<QEngHeaderStruct*>(&g);
    g.dimCount = 2;
    g.dims[2] = 7;
    EXPECT_EQ(opkit::dimension(h, 1), g.dims[1]);
    EXPECT_EQ(opkit::dimension(h, 2), 0u);
    EXPECT_EQ(opkit::dimension(h, 2, 1), 1u);
    EXPECT_EQ(opkit::dimension(h, QENG_HDR_MAX_DIMS, 9), 9u);
    g.bytesPerLine[1] = 6;
    EXPECT_EQ(opkit::bytes_before(h, 0), 0u);
    EXPECT_EQ(opkit::bytes_before(h, 2), 11u);
    EXPECT_EQ(opkit::separations_of(h), 3u);
    EXPECT_EQ(opkit::line_bytes_of(h), 16u);
    g.interleave = QENG_INTERLEAVE_PIXEL;
    EXPECT_EQ(opkit::separations_of(h), 1u);
    EXPECT_EQ(opkit::line_bytes_of(h), 5u);
    g.interleave = QENG_INTERLEAVE_SCANLINE;
    g.bytesPerLine[0] = g.bytesPerLine[1] = 0x80000000u;
    EXPECT_EQ(opkit::bytes_before(h, 2), 0x100000000ull);
    EXPECT_EQ(opkit::bytes_before32(h, 3), 5u);
    for (unsigned k = 0; k < QENG_HDR_MAX_PARTS; ++k) g.bytesPerLine[k] = 1;
    EXPECT_EQ(opkit::bytes_before(h, 1000), std::uint64_t{QENG_HDR_MAX_PARTS});  // no part past the last

    g = raster(8, 3, 5, QENG_INTERLEAVE_SCANLINE);
    g.bytesPerLine[1] = 6;
    opkit::Layout bare, accepted;
    ASSERT_TRUE(opkit::layout_of(h, bare));
    ASSERT_EQ(judge(formats, g, opkit::InputRules()).result, 1);
    accepted = judge(formats, g, opkit::InputRules()).layout;
    EXPECT_EQ(std::memcmp(&bare, &accepted, sizeof bare), 0);
    EXPECT_EQ(bare.offsets[2], 11u);
    EXPECT_EQ(bare.bytes_before(2), 11u);
    EXPECT_EQ(bare.bytes_before(99), 16u);
    EXPECT_EQ(bare.total_bytes, 16u);
    g.extraParts = 34;
    EXPECT_FALSE(opkit::layout_of(h, bare));
    EXPECT_EQ(bare.total_bytes, 16u);
}

QEngChunk chunk(unsigned char* data, int bytes, int lines) {
    QEngChunk c{};
    c.data = data;
    c.bytes = bytes;
    c.lines = lines;
    return c;
}

// Inputs counted in a null-ended list; a chunk whose bytes do not hold its lines.
TEST_F(OpKit, CountsInputsAndChecksChunks) {
    QEngGenericHeader a = raster(8, 1, 5, QENG_INTERLEAVE_SCANLINE), b = a;
    QEngHeaderStruct* list[] = {reinterpret_cast<QEngHeaderStruct*>(&a), reinterpret_cast<QEngHeaderStruct*>(&b),
                                nullptr};
    EXPECT_EQ(opkit::count_inputs(1, list), 2u);
    EXPECT_EQ(opkit::count_inputs(0, list), 0u);
    EXPECT_EQ(opkit::count_inputs(1, nullptr), 0u);
    unsigned char bytes[20] = {};
    EXPECT_TRUE(opkit::chunk_holds(chunk(bytes, 20, 4), 5));
    EXPECT_FALSE(opkit::chunk_holds(chunk(bytes, 19, 4), 5));
    EXPECT_FALSE(opkit::chunk_holds(chunk(nullptr, 20, 4), 5));
    EXPECT_FALSE(opkit::chunk_holds(chunk(bytes, 20, -1), 5));
    EXPECT_TRUE(opkit::chunk_holds(chunk(nullptr, 0, 0), 5));
}

// Two inputs paired line by line whatever chunks each brings: a line waits for its
// partner, and the pairs come in order.
TEST_F(OpKit, PairsTheLinesOfTwoInputs) {
    const int height = 7;
    opkit::PairedInput in[2]{};
    for (auto& i : in) ASSERT_TRUE(opkit::open_paired(i, 2));
    std::vector<unsigned char> lines[2];
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < height; ++y) lines[k].insert(lines[k].end(), {static_cast<unsigned char>(y), static_cast<unsigned char>(k)});
    const int steps[2][4] = {{3, 0, 4, 0}, {1, 1, 2, 3}};  // lines each call brings
    int sent[2] = {0, 0}, paired = 0;
    for (int call = 0; call < 4; ++call) {
        for (int k = 0; k < 2; ++k) {
            in[k].chunk = chunk(lines[k].data() + 2 * sent[k], 2 * steps[k][call], steps[k][call]);
            sent[k] += steps[k][call];
            ASSERT_TRUE(opkit::begin_paired(in[k], height));
        }
        const std::size_t pairs = std::min(in[0].held + in[0].fresh, in[1].held + in[1].fresh);
        for (std::size_t n = 0; n < pairs; ++n) {
            const unsigned char* one = opkit::paired_line(in[0], n);
            const unsigned char* two = opkit::paired_line(in[1], n);
            ASSERT_TRUE(one != nullptr && two != nullptr);
            EXPECT_EQ(one[0], paired);
            EXPECT_EQ(two[0], paired);
            EXPECT_EQ(one[1], 0);
            EXPECT_EQ(two[1], 1);
            ++paired;
        }
        for (auto& i : in) ASSERT_TRUE(opkit::keep_unpaired(i, pairs));
    }
    EXPECT_EQ(paired, height);
    EXPECT_TRUE(in[0].complete && in[1].complete);
    in[0].chunk = chunk(lines[0].data(), 1, 1);
    EXPECT_FALSE(opkit::begin_paired(in[0], height));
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
    EXPECT_EQ(l.offsets[1], 8u);
    EXPECT_EQ(l.offsets[2], 76u);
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
