// The display format operation: the chain each format builds, the bytes of the packed
// layouts against a NumPy model, the header it names, and its refusals.
#include "flow/dformat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autoformat_util.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using aftest::In;
using S = std::vector<std::string>;

// Both sizes are odd on purpose: five lines fed two at a time end in a shorter chunk, and a line
// of three 8-bit parts is 111 bytes, not a multiple of four.
constexpr unsigned width = 37, height = 5;

// The expected steps shared by most formats: conversion to the given colour space, then 8-bit
// image data in scanline order without mask, omega or padding. The layout steps are appended with
// join.
S prep(const char* space) {
    return {"autoformat qengine:s \"cspace\"", std::string("cspace outspace:#s \"") + space + "\"",
            "autoformat formats:#s \"image(8) mask(0) omega(0) photometry(*) interleave(scanline) padding(0)\""};
}
// The first list is taken by value, so appending to it leaves the caller's list alone.
S join(S a, const S& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One dformat state over a header, fed whole.
class DFormatRun {
public:
    DFormatRun(QEngHeaderStruct* header, const char* format, const std::vector<QEngWord>& extra = {}) {
        // Keys, strings, lists and doubles all travel as words in one argument array, so pointers
        // are cast to the word type.
        auto w = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
        inputs_[0] = header;
        // Each argument is a key, its values and a closing 0; QENG_ARGV_END closes the whole
        // array. Extra arguments must therefore bring their own 0.
        std::vector<QEngWord> argv = {w("input:h"), w(inputs_), 0};
        // A null format leaves the argument out altogether, which is how the pass-through case is
        // reached.
        if (format != nullptr) argv.insert(argv.end(), {w("format:s"), w(format), 0});
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(QENG_ARGV_END);
        // The result is stored, not asserted, since a GoogleTest ASSERT cannot return from a
        // constructor. Tests must check init() before they use out() or feed().
        init_ = QEngCallInitByName("dformat", argv.data(), &st_);
        // A refused init can still leave a state that carries the message, so the text is copied
        // out here whatever the result.
        if (st_ != nullptr && QEngGetErrorMsg(st_) != nullptr) message_ = QEngGetErrorMsg(st_);
    }
    ~DFormatRun() {
        // The state is ended after a failed init too, as long as one was created.
        if (st_ != nullptr) QEngCallEnd(st_);
    }
    // A copy would end the same state a second time.
    DFormatRun(const DFormatRun&) = delete;
    DFormatRun& operator=(const DFormatRun&) = delete;

    int init() const { return init_; }
    const std::string& message() const { return message_; }
    S steps() const { return imgforge::flow::dformat_steps(st_); }
    // Needs a state with output headers, so call it after a successful init.
    QEngHeaderStruct* out() const { return st_->outHeaders[0]; }
    // Gives an empty string when the header has no DFormat name, as in the pass-through case.
    std::string header_name() const {
        const char* n = QEHdrGetHeaderParam(out()->rest, "DFormat", "name");
        return n != nullptr ? n : "";
    }
    // The output of the image fed in chunks of two lines.
    std::vector<unsigned char> feed(const std::vector<unsigned char>& image, unsigned lines) {
        // The chunk gets a pointer into a private copy, so the caller's image stays as it was and
        // can serve for comparison or for the next format.
        std::vector<unsigned char> out, copy = image;
        const std::size_t line = image.size() / lines;
        for (unsigned y = 0; y < lines; y += 2) {
            // Five lines are fed as 2, 2 and 1. On the last pass y is 4 and n is 1, so y + n
            // reaches 5 and the chunk is flagged as the last.
            const unsigned n = std::min(2u, lines - y);
            QEngChunk& c = *st_->inChunks[0];
            // Clearing the chunk first keeps flags and counts of the previous pass from leaking
            // into this one.
            c = QEngChunk{};
            c.data = copy.data() + line * y;
            c.bytes = static_cast<int>(line * n);
            c.lines = static_cast<int>(n);
            c.flags = y + n >= lines ? QENG_CHUNK_LAST : 0;
            const int r = QEngCallProcess(st_);
            EXPECT_EQ(r, 1) << flowtest::state_message(st_);
            if (r != 1) break;
            const QEngChunk& o = *st_->outChunks[0];
            // The output is appended at once, before the next call can fill the chunk again.
            if (o.bytes > 0) out.insert(out.end(), o.data, o.data + o.bytes);
            // Each call must hand back as many lines as it was given, so the chain may not hold
            // lines over to a later chunk.
            EXPECT_EQ(o.lines, static_cast<int>(n));
        }
        return out;
    }

private:
    // The second entry stays null and ends the input list.
    QEngHeaderStruct* inputs_[2] = {nullptr, nullptr};
    QEngState* st_ = nullptr;
    int init_ = 0;
    std::string message_;
};

In srgb8() { return In{}.parts(3, 0, 0).depth(8).photo(QENG_COLOR_SRGB).size(width, height); }

class DFormat : public aftest::FormatTest {};

TEST_F(DFormat, ChainOfEachFormat) {
    // For an 8-bit sRGB input these steps follow the sGray conversion. A 1-bit input needs the
    // first of them alone, as the second case shows.
    const S bitmap_tail = {
        "autoformat formats:#s \"image(1,8) mask(0) omega(0) photometry(classgray) interleave(scanline) padding(0)\"",
        "levels levels:#i 2"};
    struct ChainCase {
        const char* format;
        In input;
        S steps;
        const char* name;
        int photometry = QENG_COLOR_MULTI_PART;  // of the output header
    };
    // Format names match in either case, and the header name drops the L or B ending; B adds a
    // big-endian step to the L chain. The swaps can be followed by hand: for ARGB, RGBA becomes
    // RGAB, then RAGB, then ARGB. The last DIB input already has the wanted layout, so its chain
    // is empty.
    const ChainCase cases[] = {
        {"bitmap", srgb8(), join(prep("sGray"), bitmap_tail), "BITMAP"},
        {"BITMAP", In{}.depth(1).size(width, height), {bitmap_tail[0]}, "BITMAP"},
        {"GRAY", srgb8(), prep("sGray"), "GRAY"},
        {"HICOLOR15L", srgb8(), join(prep("sRGB"), {"pixel encoding:#i 10 5 5 5 0 5 unit:i 16"}), "HICOLOR15"},
        {"HICOLOR15B", srgb8(), join(prep("sRGB"), {"pixel encoding:#i 10 5 5 5 0 5 unit:i 16", "endian endian:s \"big\""}),
         "HICOLOR15"},
        {"HICOLOR16L", srgb8(), join(prep("sRGB"), {"pixel encoding:#i 11 5 5 6 0 5 unit:i 16"}), "HICOLOR16"},
        {"hicolor16b", srgb8(), join(prep("sRGB"), {"pixel encoding:#i 11 5 5 6 0 5 unit:i 16", "endian endian:s \"big\""}),
         "HICOLOR16"},
        {"RGB", srgb8(), join(prep("sRGB"), {"interleave pixel:"}), "RGB"},
        {"BGR", srgb8(), join(prep("sRGB"), {"channel command:#s \"Swap Image 1 Image 3\"", "interleave pixel:"}), "BGR"},
        {"RGBA", srgb8(), join(prep("sRGB"), {"channel command:#s \"Assign image A 0\"", "interleave pixel:"}), "RGBA"},
        {"ARGB", srgb8(),
         join(prep("sRGB"), {"channel command:#s \"Assign image A 0\" \"Swap Image 3 Image 4\" \"Swap Image 2 Image 3\" "
                             "\"Swap Image 1 Image 2\"",
                             "interleave pixel:"}),
         "ARGB"},
        {"ABGR", srgb8(),
         join(prep("sRGB"),
              {"channel command:#s \"Assign image A 0\" \"Swap Image 1 Image 4\" \"Swap Image 2 Image 3\"", "interleave pixel:"}),
         "ABGR"},
        {"BGRA", srgb8(),
         join(prep("sRGB"), {"channel command:#s \"Assign image A 0\" \"Swap Image 1 Image 3\"", "interleave pixel:"}), "BGRA"},
        {"DIB", srgb8(),
         {"autoformat formats:#s \"image(8) mask(0) omega(0) photometry(sBGR) interleave(pixel) padding(4)\""}, "DIB", QENG_COLOR_SBGR},
        {"DIB", In{}.depth(8).size(width, height),
         {"autoformat formats:#s \"image(1,4,8) mask(0) omega(0) padding(4)\"",
          "cspace outspace:#s \"buildmap\" operator:#s \"sBGR\""},
         "DIB", QENG_COLOR_BUILD_MAP},
        {"DIB", In{}.parts(3, 0, 0).depth(8).photo(QENG_COLOR_SBGR).size(width, height), {}, "DIB", QENG_COLOR_SBGR},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.format + std::string(" of ") + std::to_string(c.input.image) + "x" + std::to_string(c.input.bits[0]) +
                     " bits, photometry " + std::to_string(c.input.photometry));
        // Declared before the run, so the headers outlive the state that was given them.
        aftest::Headers headers({c.input});
        DFormatRun run(headers.at(0), c.format);
        ASSERT_EQ(run.init(), 1) << run.message();
        EXPECT_EQ(run.steps(), c.steps);
        EXPECT_EQ(run.header_name(), c.name);
        EXPECT_EQ(run.out()->photometry, c.photometry) << "DIB keeps the photometry its chain gives";
    }
}

TEST_F(DFormat, GammaReachesTheColourConversion) {
    aftest::Headers headers({srgb8()});
    double gamma = 2.2;
    // The double is passed by address, with its own closing 0.
    DFormatRun run(headers.at(0), "RGB", {reinterpret_cast<QEngWord>("gamma:f"), reinterpret_cast<QEngWord>(&gamma), 0});
    ASSERT_EQ(run.init(), 1) << run.message();
    ASSERT_GE(run.steps().size(), 2u);
    // This is the second step of prep("sRGB") with the gamma appended. The size check above keeps
    // the index in range.
    EXPECT_EQ(run.steps()[1], "cspace outspace:#s \"sRGB\" outgamma:f 2.2");
}

TEST_F(DFormat, PackedBytesOfTheModel) {
    testsupport::TempDir dir;
    // The model script writes the input image and the expected bytes for the same width and height
    // the headers use.
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/flow/dformat_model.py"),
                                  (dir / "cases").string() + " " + std::to_string(width) + " " +
                                      std::to_string(height) + " 9"));
    const std::vector<optest::Case> cases = optest::read_cases(dir / "cases");
    ASSERT_EQ(cases.size(), 1u);
    const optest::Case& model = cases[0];
    const std::vector<unsigned char>& image = model.bytes("in");
    // Three parts of 37 by 5 bytes make 555. A wrong size would make feed() cut the lines in the
    // wrong places.
    ASSERT_EQ(image.size(), std::size_t{3} * width * height);
    // The names double as keys into the model's case, so they must be spelled as the model writes
    // them.
    for (const char* format :
         {"HICOLOR15L", "HICOLOR15B", "HICOLOR16L", "HICOLOR16B", "RGB", "BGR", "RGBA", "ARGB", "ABGR", "BGRA"}) {
        SCOPED_TRACE(format);
        aftest::Headers headers({srgb8()});
        DFormatRun run(headers.at(0), format);
        ASSERT_EQ(run.init(), 1) << run.message();
        EXPECT_EQ(run.feed(image, height), model.bytes(format));
    }
}

TEST_F(DFormat, WithoutFormatPassesThrough) {
    aftest::Headers headers({srgb8()});
    DFormatRun run(headers.at(0), nullptr);
    ASSERT_EQ(run.init(), 1) << run.message();
    EXPECT_TRUE(run.steps().empty());
    EXPECT_EQ(run.header_name(), "");
    EXPECT_EQ(run.out()->photometry, QENG_COLOR_SRGB);
    EXPECT_EQ(run.out()->imageParts, 3u);
    std::vector<unsigned char> image(std::size_t{3} * width * height);
    // Steps of 7 modulo 256 repeat only after 256 bytes, so shifted or swapped bytes would show
    // up.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(run.feed(image, height), image);
}

TEST_F(DFormat, Refusals) {
    aftest::Headers one({srgb8()});
    aftest::Headers two({srgb8(), srgb8()});
    {
        DFormatRun run(one.at(0), "PURPLE");
        EXPECT_EQ(run.init(), -1);
        EXPECT_EQ(run.message(), "QE-02: Invalid target format.");
    }
    {
        auto w = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
        QEngState* st = nullptr;
        // DFormatRun wraps a single header, so the call with two inputs is put together by hand,
        // and its state is ended by hand below.
        QEngWord argv[] = {w("input:h"), w(two.list()), 0, w("format:s"), w("RGB"), 0, QENG_ARGV_END};
        EXPECT_EQ(QEngCallInitByName("dformat", argv, &st), -1);
        EXPECT_EQ(flowtest::state_message(st), "QE-04: Can only process one input image.");
        QEngCallEnd(st);
    }
    {
        // An inner operation that refuses its input: its message behind the operation's name.
        aftest::Headers deep({In{}.parts(3, 0, 0).depth(16).photo(QENG_COLOR_SRGB).size(width, height).compressed()});
        DFormatRun run(deep.at(0), "HICOLOR16L");
        EXPECT_EQ(run.init(), -1);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check. The inner operation's own number and text are left open.
        EXPECT_EQ(run.message().rfind("QEngDFormat-QE-", 0), 0u) << run.message();
    }
}

// With an operation it needs hidden, the format says so.
class DFormatWithdrawn : public flowtest::FlowOpsTest {};

TEST_F(DFormatWithdrawn, RequiredButNotFound) {
    struct Case {
        const char* withdrawn;
        const char* format;
        In input;
        const char* message;
    };
    // The sRGB input matters here: its BITMAP chain ends in a levels step, while a 1-bit input
    // would not need that operation.
    const Case cases[] = {
        {"levels", "BITMAP", srgb8(), "QE-10: Levels required but not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " without " + c.withdrawn);
        standin::Registration registration;
        // The operation must be hidden before the run is built, because the chain is put together
        // during init.
        standin::Hidden hidden({c.withdrawn});
        ASSERT_TRUE(registration.ok() && hidden.ok());
        aftest::Headers headers({c.input});
        DFormatRun run(headers.at(0), c.format);
        EXPECT_EQ(run.init(), -1);
        EXPECT_EQ(run.message(), c.message);
    }
}

}  // namespace
