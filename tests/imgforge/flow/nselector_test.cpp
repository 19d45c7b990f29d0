// The nselector operation against a NumPy model (nselector_model.py): inputs of 8 and 16
// bits in chunks of different sizes, with the tags of the primary's Omega channel or of its
// hints dictionary, and every refusal of the init point.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../codecs/op_runner.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "qeng_tags.h"
#include "testsupport.h"

namespace {

// Wraps the sections between an ID and an End section and parses the text from memory. The caller
// owns the result, which Image releases with QEHdrFree. A failed read is recorded as a test
// failure but does not stop the caller.
QEHdr* header_text(const std::string& sections) {
    std::string text = "[ID]\nformat: internal\n\n" + sections + "\n[End]\n";
    QEngIO* io = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
    QEHdr* h = nullptr;
    EXPECT_EQ(QEHdrRead(io, &h), 1) << text;
    io->close(io);
    return h;
}

// The four tag bytes the primaries carry in their channel, and the sections that say so.
const char* const omega_fields =
    "[OmegaSegmentation]\n"
    "ch0..val1: Function.Picture\nch0..val2: Function.Text\n"
    "ch0..val3: Function.Text+Color.Black\nch0..val4: Color.Black\n";

// Owns a header the engine can read, with its parts in the order image, mask, extra, and the
// parsed text in h.rest. The engine gets a bare pointer from hs, so an Image must outlive each
// Selector that uses it.
struct Image {
    QEngGenericHeader h{};
    Image(unsigned depth, unsigned image, unsigned mask, unsigned extra, unsigned pixels, unsigned lines,
          const std::string& sections = "") {
        // The defaults go in first, so that the assignments below replace them and not the other
        // way round.
        QEngInitGenericHeader(hs());
        h.type = QENG_HDR_TYPE_INTERNAL;
        h.imageParts = image;
        h.maskParts = mask;
        h.extraParts = extra;
        for (unsigned p = 0; p < image + mask; ++p) h.bitsPerSample[p] = depth;
        // Extra parts keep 8 bits even when the samples have 16, since a tag is one byte per
        // pixel. Image(16, 2, 1, 1, ...) has parts 0 to 2 at 16 bits and part 3 at 8.
        for (unsigned p = image + mask; p < image + mask + extra; ++p) h.bitsPerSample[p] = 8;
        h.dimCount = 2;
        h.dims[0] = pixels;
        h.dims[1] = lines;
        h.interleave = QENG_INTERLEAVE_SCANLINE;
        // The line lengths follow from part counts, depths and width, so this has to come after
        // all of them are set. A test that changes one of those later must correct bytesPerLine
        // itself.
        EXPECT_GE(QEngHeaderFillInBytes(hs()), 0);
        if (!sections.empty()) h.rest = header_text(sections);
    }
    ~Image() { QEHdrFree(h.rest); }
    // A copy would share h.rest, and both destructors would free it.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* hs() { return reinterpret_cast<QEngHeaderStruct*>(&h); }
    std::vector<unsigned> part_bytes() const {
        return std::vector<unsigned>(h.bytesPerLine, h.bytesPerLine + h.imageParts + h.maskParts + h.extraParts);
    }
    // The parts of a scanline follow one another, so a line is as long as their sum. An 8-bit
    // image of 16 pixels with one image part and two extra parts takes 48 bytes.
    std::size_t line_bytes() const {
        std::size_t n = 0;
        for (unsigned b : part_bytes()) n += b;
        return n;
    }
};

// The operation over the inputs, initialised; init() and message() tell how.
class Selector {
public:
    // Builds the argument vector and runs the init point at once, without asserting anything, so
    // that a test can expect either result. The header array, the tag and the primary number are
    // members because the words point to them and the state lives as long as the object.
    Selector(std::vector<QEngHeaderStruct*> inputs, const char* omegatag, int primary, bool give_primary = true,
             bool broken_vector = false)
        : inputs_(std::move(inputs)) {
        // The header array ends with a null pointer. It therefore has at least one entry, and a
        // size above 1 means that a real input was given; with none, the input argument is left
        // out.
        inputs_.push_back(nullptr);
        tag_ = omegatag;
        std::vector<QEngWord> argv;
        if (inputs_.size() > 1) argv.insert(argv.end(), {word("input:h"), word(inputs_.data()), 0});
        if (tag_ != nullptr) argv.insert(argv.end(), {word("omegatag:s"), word(tag_), 0});
        // The key is followed directly by the closing 0, so the string it announces is missing and
        // the parser has to complain.
        if (broken_vector) argv.insert(argv.end(), {word("omegatag:s"), 0});
        if (give_primary) argv.insert(argv.end(), {word("primary:i"), word(&primary_), 0});
        // The vector already holds the address of primary_, so this assignment still reaches the
        // init point, which runs further down.
        primary_ = primary;
        argv.insert(argv.end(), {word("debug:"), 0, QENG_ARGV_END});
        init_ = QEngCallInitByName("nselector", argv.data(), &st_);
        // The message is copied into a string only on refusal; after a successful init it stays
        // empty.
        if (st_ != nullptr && init_ != 1 && QEngGetErrorMsg(st_) != nullptr) message_ = QEngGetErrorMsg(st_);
    }
    // A state can exist even when init was refused, and it has to be ended in that case too. It is
    // null only if init handed none back.
    ~Selector() {
        if (st_ != nullptr) {
            EXPECT_EQ(QEngCallEnd(st_), 1);
        }
    }
    // Two copies would end the same state twice.
    Selector(const Selector&) = delete;
    Selector& operator=(const Selector&) = delete;
    int init() const { return init_; }
    const std::string& message() const { return message_; }
    QEngState* state() const { return st_; }

private:
    template <class T>
    static QEngWord word(T* p) {
        return reinterpret_cast<QEngWord>(p);
    }
    static QEngWord word(const char* p) { return reinterpret_cast<QEngWord>(p); }
    std::vector<QEngHeaderStruct*> inputs_;
    const char* tag_ = nullptr;
    int primary_ = 0;
    QEngState* st_ = nullptr;
    int init_ = 0;
    std::string message_;
};

class NSelectorTest : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        // The call takes no state, so it acts on something shared by the whole process. Releasing
        // before and after each test keeps the definitions one test has used from reaching the
        // next.
        QEngReleaseTagDefinitions();
    }
    void TearDown() override {
        // Released while the engine's test set-up still stands, in the reverse order of SetUp.
        QEngReleaseTagDefinitions();
        optest::EngineTest::TearDown();
    }
};

// Random samples, and tag bytes 0 to 6 in runs of 1 to 40 pixels in the primary's channel;
// two tag lines in three repeat the line above (some but for their last byte), as tags
// in blocks do.
std::vector<unsigned char> image_data(const Image& img, std::mt19937& rng, int channel) {
    std::vector<unsigned char> data(img.line_bytes() * img.h.dims[1]);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    // A negative channel marks an input that is not the primary. Its extra parts keep plain random
    // bytes, which must have no influence on the selection.
    if (channel < 0) return data;
    const auto parts = img.part_bytes();
    std::size_t at = 0;
    // Adds up the parts that lie before the tag channel in a line. With one image part, no mask
    // and channel 1, parts 0 and 1 are passed over and the tags start at part 2.
    for (unsigned p = 0; p < img.h.imageParts + img.h.maskParts + static_cast<unsigned>(channel); ++p) at += parts[p];
    for (unsigned y = 0; y < img.h.dims[1]; ++y) {
        unsigned char* tag = data.data() + y * img.line_bytes() + at;
        if (y > 0 && rng() % 3 != 0) {
            // Now and then the line differs from the one above in its last byte only.
            std::memcpy(tag, tag - img.line_bytes(), img.h.dims[0]);
            // Adding one modulo 7 keeps the tag within 0 to 6 and is sure to change it. A shortcut
            // that compared a tag line with the one above but left out the last pixel would take
            // this line for a repeat and give the wrong output there.
            if (rng() % 4 == 0) tag[img.h.dims[0] - 1] = static_cast<unsigned char>((tag[img.h.dims[0] - 1] + 1) % 7);
            continue;
        }
        // The inner loop moves x on and stops at the line's end, so a run of 40 that starts at
        // pixel 90 of 97 writes only 7.
        for (unsigned x = 0; x < img.h.dims[0];) {
            const unsigned run = 1 + rng() % 40;
            const auto v = static_cast<unsigned char>(rng() % 7);
            for (unsigned k = 0; k < run && x < img.h.dims[0]; ++k) tag[x++] = v;
        }
    }
    return data;
}

// Feeds input i step[i] lines a call until all are given; checks that each call gives as
// many lines as the slowest input has delivered. The output lines, or empty on failure.
std::vector<unsigned char> run(Selector& op, const std::vector<std::vector<unsigned char>>& data,
                               const std::vector<std::size_t>& line_bytes, const std::vector<std::size_t>& step,
                               std::size_t lines) {
    std::vector<unsigned char> out;
    std::vector<std::size_t> given(data.size(), 0);
    std::size_t produced = 0;
    // The limit on calls ends the loop if the operation stops giving lines; without it such a
    // failure would hang the test.
    for (int call = 0; call < 10000 && produced < lines; ++call) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            QEngChunk* c = op.state()->inChunks[i];
            // The last chunk is cut to what is left, and later ones are empty. A step of 7 over 23
            // lines gives 7, 7, 7, 2 and then 0.
            const std::size_t n = std::min(step[i], lines - given[i]);
            *c = QEngChunk{};
            // An input that has run out gets a null pointer and no lines while slower inputs catch
            // up. The cast only drops const to suit the chunk's field.
            c->data = n > 0 ? const_cast<unsigned char*>(data[i].data() + given[i] * line_bytes[i]) : nullptr;
            c->lines = static_cast<int>(n);
            c->bytes = static_cast<int>(n * line_bytes[i]);
            given[i] += n;
        }
        EXPECT_EQ(QEngCallProcess(op.state()), 1);
        const QEngChunk* o = op.state()->outChunks[0];
        produced += static_cast<std::size_t>(o->lines);
        // With steps 7, 3 and 1 the first call must give exactly 1 line. The chunks are refilled
        // before the next call, so the operation has to keep the 6 and 2 surplus lines of the
        // faster inputs by itself.
        EXPECT_EQ(produced, *std::min_element(given.begin(), given.end()));
        // The flag must be set on the call that completes the output and on no earlier one, since
        // a reader would stop there.
        EXPECT_EQ((o->flags & QENG_CHUNK_LAST) != 0, produced == lines);
        // The output chunk belongs to the operation and may be reused by the next call, so its
        // bytes are copied now.
        if (o->lines > 0) out.insert(out.end(), o->data, o->data + o->bytes);
    }
    return out;
}

// One row pairs an omegatag string with the choice it must lead to. The choice in chosen is
// written out by hand and not derived from the string, so the two have to be changed together.
struct SelectCase {
    const char* what;
    int inputs, primary;
    const char* omegatag;
    unsigned depth, image, mask;
    std::vector<std::pair<int, int>> chosen;  // tag byte, input; every other byte: the primary
    std::vector<std::size_t> step;             // lines a call per input
    std::string sections = omega_fields;
    // Counts from 0 among the primary's extra parts and must stay below primary_extra, or
    // image_data would place the tags past the line.
    int channel = 0;
    unsigned primary_extra = 1;
};

// Each bracket pairs a tag byte with its tag. Byte 5 has a tint of 3, and the case that uses these
// hints asks for Texture.Tint(2,4), so 3 has to match as a value within that range.
const char* const hints = "[QLBHints]\ndictionary: \"[2;Function.Text][5;Texture.Tint(3)]\"\n";

// An entry names an input before the colon; with two inputs and no number the other input is
// meant. "Function.Text" picks byte 2 but not byte 3, which carries Color.Black as well, so a full
// tag has to match the whole combination. The bare family "Function" takes bytes 1, 2 and 3, and
// "else" takes all bytes that no other entry claims. Bytes 5 and 6 have no tag in omega_fields and
// go to the primary unless "else" is given.
const SelectCase select_cases[] = {
    {"two inputs, Function.Text", 2, 0, "Function.Text", 8, 1, 0, {{2, 1}}, {1000, 1000}},
    {"three inputs, picture and text", 3, 1, "0: Function.Picture, 2: Function.Text", 8, 1, 0, {{1, 0}, {2, 2}},
     {7, 3, 1}},
    {"entry of tags and else", 3, 2, "1:Function.Text+Color.Black,0: else", 8, 1, 1, {{3, 1}, {0, 0}, {1, 0}, {2, 0},
     {4, 0}, {5, 0}, {6, 0}}, {5, 11, 2}},
    {"16-bit samples", 2, 1, "Color.Black", 16, 2, 1, {{4, 0}}, {4, 9}},
    {"16-bit, family alone", 3, 0, "2: Function, 1: Color.Black", 16, 1, 0, {{1, 2}, {2, 2}, {3, 2}, {4, 1}},
     {1, 1, 1}},
    {"hints dictionary", 2, 0, "1: Function.Text, 1: Texture.Tint(2,4)", 8, 1, 0, {{2, 1}, {5, 1}}, {3, 8},
     hints},
    {"tags in the second channel", 2, 0, "Function.Picture", 8, 1, 0, {{1, 1}}, {6, 6},
     "[OmegaSegmentation]\nch1..val1: Function.Picture\n", 1, 2},
};

// For each row the inputs are made up, run through the operation and written to a case file
// together with the selection table. The Python model computes the output from that file, and both
// results must agree byte for byte.
TEST_F(NSelectorTest, AgainstTheModel) {
    std::mt19937 rng(114);
    for (const SelectCase& c : select_cases) {
        SCOPED_TRACE(c.what);
        // 23 is prime, so any step from 2 to 22 leaves a short last chunk, and a step of 1000
        // gives the whole input in one call.
        const unsigned pixels = 97, lines = 23;
        // Image cannot be copied, and headers keeps addresses into each one, so the images are
        // held by pointer and stay in place while the vector grows.
        std::vector<std::unique_ptr<Image>> images;
        std::vector<QEngHeaderStruct*> headers;
        for (int i = 0; i < c.inputs; ++i) {
            const bool prim = i == c.primary;
            // The inputs' extra part counts differ; only the primary's channel is read.
            images.push_back(std::make_unique<Image>(c.depth, c.image, c.mask, prim ? c.primary_extra : unsigned(i % 2),
                                                     pixels, lines, prim ? c.sections : ""));
            headers.push_back(images.back()->hs());
        }
        // Declared after images, so it is destroyed first and its state is ended while the headers
        // still exist.
        Selector op(headers, c.omegatag, c.primary);
        ASSERT_EQ(op.init(), 1) << op.message();
        const QEngHeaderStruct* out = op.state()->outHeaders[0];
        ASSERT_NE(out, nullptr);
        // The extra parts of the output come from the primary alone, whatever the other inputs
        // carry.
        EXPECT_EQ(out->extraParts, c.primary_extra);
        EXPECT_EQ(out->dims[0], pixels);

        std::vector<std::vector<unsigned char>> data;
        std::vector<std::size_t> line_bytes;
        optest::Case mc;
        mc.set("name", c.what);
        mc.set("height", long(lines));
        mc.set("pixels", long(pixels));
        mc.set("sample_bytes", long(c.depth / 8));
        mc.set("sample_parts", long(c.image + c.mask));
        mc.set("primary", long(c.primary));
        mc.set("channel", long(c.channel));
        mc.set("inputs", long(c.inputs));
        for (int i = 0; i < c.inputs; ++i) {
            data.push_back(image_data(*images[static_cast<std::size_t>(i)], rng, i == c.primary ? c.channel : -1));
            line_bytes.push_back(images[static_cast<std::size_t>(i)]->line_bytes());
            std::vector<long> parts;
            for (unsigned b : images[static_cast<std::size_t>(i)]->part_bytes()) parts.push_back(long(b));
            // The lengths are given per input because the inputs differ in their number of extra
            // parts, and so in their line length.
            mc.set("part_bytes" + std::to_string(i), parts);
            mc.put("in" + std::to_string(i), data.back());
        }
        // One entry for each possible tag byte, starting with the primary and overwritten by the
        // chosen pairs. In the first case only entry 2 becomes 1 and the other 255 stay 0.
        std::vector<long> select(256, c.primary);
        for (const auto& [byte, input] : c.chosen) select[static_cast<std::size_t>(byte)] = input;
        mc.set("select", select);
        const std::vector<unsigned char> got = run(op, data, line_bytes, c.step, lines);
        testsupport::TempDir dir;
        optest::write_cases(dir / "cases", {mc});
        ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/flow/nselector_model.py"),
                                      (dir / "cases").string() + " " + (dir / "judged").string()));
        const std::vector<optest::Case> judged = optest::read_cases(dir / "judged");
        ASSERT_EQ(judged.size(), 1u);
        const std::vector<unsigned char>& want = judged[0].bytes("out");
        // The sizes must agree before the loop below may index both by k.
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        // Only the first difference is reported. Output lines have the primary's layout, so
        // dividing by its line length gives the line, and the remainder gives the byte within it.
        for (std::size_t k = 0; k < got.size(); ++k)
            if (got[k] != want[k]) {
                ADD_FAILURE() << "first difference at line " << k / line_bytes[static_cast<std::size_t>(c.primary)]
                              << ", byte " << k % line_bytes[static_cast<std::size_t>(c.primary)];
                break;
            }
    }
}

// Each block spoils one thing and compares the whole message. The last block passes init and makes
// the processing call fail instead.
TEST_F(NSelectorTest, InitMessages) {
    auto refused = [](Selector& op, const char* message) {
        EXPECT_EQ(op.init(), -1);
        EXPECT_EQ(op.message(), message);
    };
    // a has tags and a channel to hold them, b has neither, and c has two extra parts but no tags.
    Image a(8, 1, 0, 1, 16, 4, omega_fields), b(8, 1, 0, 0, 16, 4), c(8, 1, 0, 2, 16, 4);
    {
        Selector op({}, "Function.Text", 0);
        refused(op, "QE-120: QEngNSelector:  Requires input headers.");
    }
    {
        Selector op({a.hs()}, "Function.Text", 0);
        refused(op, "QE-120: QEngNSelector:  Expected >1 headers but got 1.");
    }
    {
        Selector op({a.hs(), b.hs()}, nullptr, 0, true, true);  // "omegatag:s" without its value
        refused(op, "QE-02: QEngNSelector:  Error parsing arguments.");
    }
    // Two inputs allow 0 and 1, so 2 is the first number too high. -1 must be caught as well and
    // gets the same message, though that speaks only of greater numbers.
    for (int primary : {2, -1}) {
        Selector op({a.hs(), b.hs()}, "Function.Text", primary);
        refused(op, "QE-02: QEngNSelector: Primary image selected is greater than number of images given");
    }
    struct Spoil {
        const char* message;
        void (*spoil)(QEngGenericHeader& first, QEngGenericHeader& second);
    };
    // The headers have already been filled in, so a change of depth or part count also sets the
    // matching line length: 16 pixels take 16 bytes at 8 bits and 32 at 16 bits. Otherwise the
    // line-length check could be the one that refuses. The last row is the reverse, a length of 15
    // that is one byte short.
    const Spoil spoils[] = {
        {"QE-04: QEngNSelector: Expected two-dimensional image.", [](auto&, auto& s) { s.dimCount = 1; }},
        {"QE-04: QEngNSelector: Expected two-dimensional image.", [](auto& f, auto&) { f.dims[1] = 0; }},
        {"QE-04: QEngNSelector: Input image must be scanline interleaved.",
         [](auto&, auto& s) { s.interleave = QENG_INTERLEAVE_PIXEL; }},
        {"QE-04: QEngNSelector: Input image must be uncompressed.", [](auto& f, auto&) { f.compression = QENG_COMP_JPEG; }},
        {"QE-04: QEngNSelector: Image must have a bit depth of 8 or 16 bits.", [](auto& f, auto&) { f.bitsPerSample[0] = 4; }},
        {"QE-04: QEngNSelector: All image channels must contain the same bit depth.",
         [](auto& f, auto&) {
             // The tag channel at index 1 is turned into a second image part, now with 16 bits
             // beside the 8 of the first.
             f.extraParts = 0;
             f.imageParts = 2;
             f.bitsPerSample[1] = 16;
             f.bytesPerLine[1] = 32;
         }},
        {"QE-04: QEngNSelector: Omega channels must have a bit depth of 8 bits.",
         [](auto&, auto& s) {
             // The second input had no extra part; index 1 becomes its first one, with a depth a
             // tag channel may not have.
             s.extraParts = 1;
             s.bitsPerSample[1] = 16;
             s.bytesPerLine[1] = 32;
         }},
        {"QE-04: QEngNSelector: All input images must have the same number of pixels and scanlines.",
         [](auto&, auto& s) { s.dims[1] = 5; }},
        {"QE-04: QEngNSelector: All input images must have the same number of image and mask parts.",
         [](auto&, auto& s) {
             s.maskParts = 1;
             s.bitsPerSample[1] = 8;
             s.bytesPerLine[1] = 16;
         }},
        {"QE-04: QEngNSelector: All input images must have matching bit depths for the image and mask parts.",
         [](auto&, auto& s) {
             s.bitsPerSample[0] = 16;
             s.bytesPerLine[0] = 32;
         }},
        {"QE-04: QEngNSelector: A part's bytes per scanline do not hold its pixels.",
         [](auto&, auto& s) { s.bytesPerLine[0] = 15; }},
    };
    for (const Spoil& sp : spoils) {
        SCOPED_TRACE(sp.message);
        // Fresh images for each row, since a spoiled header must not carry over to the next.
        Image first(8, 1, 0, 1, 16, 4, omega_fields), second(8, 1, 0, 0, 16, 4);
        sp.spoil(first.h, second.h);
        Selector op({first.hs(), second.hs()}, "Function.Text", 0);
        refused(op, sp.message);
    }
    {
        // Three inputs allow 0 to 2, so the entry for input 5 has to be refused even though the
        // entry before it is valid.
        Image third(8, 1, 0, 0, 16, 4);
        Selector op({a.hs(), b.hs(), third.hs()}, "0: Function.Picture, 5: Function.Text", 0);
        refused(op, "QE-04: QEngNSelector: Omega channel mappings were outside the range of valid images.");
    }
    // Shared by the blocks that leave nothing to select: no omegatag, a primary without tags, no
    // extra part, and a channel beyond those the image has.
    const char* const none = "QE-09: QEngNSelector: No valid operations can be found.";
    {
        Selector op({a.hs(), b.hs()}, nullptr, 0);
        refused(op, none);
    }
    {
        Selector op({b.hs(), a.hs()}, "Function.Text", 0);  // the primary has no tags
        refused(op, none);
    }
    {
        Image bare(8, 1, 0, 0, 16, 4, omega_fields);  // tags, but no extra part to hold them
        Selector op({bare.hs(), b.hs()}, "Function.Text", 0);
        refused(op, none);
    }
    {
        // ch3 on an image with two extra parts would read past the line.
        Image far(8, 1, 0, 2, 16, 4, "[OmegaSegmentation]\nch3..val2: Function.Text\n");
        Selector op({far.hs(), c.hs()}, "Function.Text", 0);
        refused(op, none);
    }
    {
        Selector op({a.hs(), c.hs()}, "Function.Text", 0, false);  // primary 0 by default
        EXPECT_EQ(op.init(), 1) << op.message();
        QEngChunk* in = op.state()->inChunks[0];
        *in = QEngChunk{};
        // A line of a takes 16 image bytes and 16 tag bytes, so two lines need 64, but the chunk
        // declares only 10. The count does match the buffer, so the mismatch lies between lines
        // and bytes.
        in->lines = 2;
        in->bytes = 10;
        unsigned char bytes[10] = {};
        in->data = bytes;
        // A bad chunk gives 0, whereas the refusals of init above give -1.
        EXPECT_EQ(QEngCallProcess(op.state()), 0);
        EXPECT_STREQ(QEngGetErrorMsg(op.state()), "QE-121: QEngNSelector:  Error getting input chunk.");
    }
}

}  // namespace
