// The paper operation run by name through the operation test kit: every blend, replace,
// pixel and transparency rule against the NumPy model in paper_model.py at 1, 8 and 16
// bits, in every feed (whole, 1, 7 and an odd line count); the nearest palette white; the
// refusals of the set-up; every allocation failure.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// One case, read from the model or filled in by hand. The zero defaults mean scanline interleave
// with no mask and no omega part. paper_op reads args[0], so a case filled in without args cannot
// go through it.
struct PaperCase {
    std::string name;
    int space = 0, interleave = 0, pixels = 0, lines = 0;
    unsigned image = 0, mask = 0, omega = 0;
    // Scanline cases hold one depth a part. Pixel-interleaved cases use only the first entry,
    // which then stands for all the parts.
    std::vector<unsigned> depths, out_depths;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> photo;
    // Lines packed without padding between parts; lay_out turns them into the engine's layout.
    std::vector<unsigned char> in, out;
};

std::vector<unsigned> unsigneds(const std::vector<long>& v) { return std::vector<unsigned>(v.begin(), v.end()); }

// Each call runs the model anew. The cases are read in full before the return, because the
// directory that holds the file lasts only as long as this call.
std::vector<PaperCase> model_cases() {
    testsupport::TempDir dir;
    const auto file = dir / "paper.cases";
    // A model that does not run gives an empty list, which the callers catch by their counts: more
    // than 30 cases in one test, two walked in the other.
    if (!optest::run_model(optest::model_path("tests/imgforge/ops/colour/paper_model.py"), file.string())) return {};
    std::vector<PaperCase> cases;
    for (const optest::Case& m : optest::read_cases(file)) {
        PaperCase c;
        c.name = m.name();
        c.space = int(m.number("space"));
        c.interleave = int(m.number("interleave"));
        c.pixels = int(m.number("pixels"));
        c.lines = int(m.number("lines"));
        // In the order image, mask, omega. A shorter list throws at the missing entry.
        const auto parts = m.numbers("parts");
        c.image = unsigned(parts.at(0));
        c.mask = unsigned(parts.at(1));
        c.omega = unsigned(parts.at(2));
        c.depths = unsigneds(m.numbers("depths"));
        c.out_depths = unsigneds(m.numbers("outdepths"));
        c.args = m.list("args");
        // The keys are listed apart from their values, each value being stored under "photo." and
        // its key. The list keeps the order in which they go into the header.
        for (const std::string& k : m.list("photokeys")) c.photo.emplace_back(k, m.at("photo." + k));
        c.in = m.bytes("in");
        c.out = m.bytes("out");
        cases.push_back(std::move(c));
    }
    return cases;
}

// A header for the case; "values" (one palette row a line) becomes one value line per
// palette entry.
struct CaseHeader {
    QEngGenericHeader h{};
    explicit CaseHeader(const PaperCase& c) {
        QEngInitGenericHeader(get());
        h.type = QENG_HDR_TYPE_INTERNAL;
        h.photometry = c.space;
        h.imageParts = c.image;
        h.maskParts = c.mask;
        h.extraParts = c.omega;
        const unsigned parts = c.image + c.mask + c.omega;
        // Under pixel interleave each part takes the first depth; under scanline each part has its
        // own.
        for (unsigned p = 0; p < parts; ++p) h.bitsPerSample[p] = c.depths[c.interleave ? 0 : p];
        h.dimCount = 2;
        h.dims[0] = unsigned(c.pixels);
        h.dims[1] = unsigned(c.lines);
        h.interleave = c.interleave;
        // Needs the depths, dimensions and interleave set above, from which the line bytes follow.
        // lay_out and line_total read the result.
        EXPECT_GE(QEngHeaderFillInBytes(get()), 0);
        for (const auto& [k, v] : c.photo) {
            if (k != "values") {
                h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", k.c_str(), v.c_str());
                continue;
            }
            // The text is flattened into one list of numbers plus a row width: "1 2" over "3 4"
            // becomes {1, 2, 3, 4} with width 2.
            std::vector<int> nums;
            int width = 0;
            std::istringstream rows(v);
            std::string row;
            while (std::getline(rows, row)) {  // one palette row a line
                std::istringstream r(row);
                int x, n = 0;
                while (r >> x) {
                    nums.push_back(x);
                    ++n;
                }
                // The last row's count stands for the whole palette, so the rows must be equally
                // long.
                width = n;
            }
            h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", nums.data(), int(nums.size()), width);
        }
    }
    ~CaseHeader() { QEHdrFree(h.rest); }
    QEngHeaderStruct* get() { return reinterpret_cast<QEngHeaderStruct*>(&h); }
    // Bytes of one image line over all its parts. Pixel interleave keeps the whole line in entry
    // 0; scanline has an entry for each part, mask and omega included.
    std::size_t line_total() const {
        std::size_t t = 0;
        for (unsigned s = 0; s < (h.interleave ? 1u : h.imageParts + h.maskParts + h.extraParts); ++s)
            t += h.bytesPerLine[s];
        return t;
    }
};

// The model packs each part's line to whole bytes with nothing between parts; the engine's
// line layout may pad a part so that the next one starts on a word. Lays packed lines out
// as the header's line bytes say.
std::vector<unsigned char> lay_out(const std::vector<unsigned char>& packed, int lines, int pixels,
                                   const std::vector<unsigned>& depths, bool pixel_il,
                                   const std::uint32_t* line_bytes) {
    // Packed bytes of each part's line, rounded up to whole bytes: 5 pixels of 1 bit take (5 + 7)
    // / 8 = 1 byte. Pixel interleave has a single run for all the parts, so 5 pixels of three
    // 8-bit parts take 15.
    std::vector<std::size_t> sizes;
    if (pixel_il)
        sizes.push_back((std::size_t(pixels) * depths.size() * depths[0] + 7) / 8);
    else
        for (unsigned d : depths) sizes.push_back((std::size_t(pixels) * d + 7) / 8);
    std::vector<unsigned char> out;
    std::size_t at = 0;
    for (int l = 0; l < lines; ++l)
        for (std::size_t p = 0; p < sizes.size(); ++p) {
            // Starts as zeros at the header's length, so what the packed data does not fill stays
            // a zero pad: 5 packed bytes in an 8-byte line leave three zeros.
            std::vector<unsigned char> part(line_bytes[p], 0);
            // Both ends are guarded: packed data that runs out leaves zeros, and bytes beyond the
            // header's length are dropped. A mismatch then shows in the comparison and not as a
            // read or write out of bounds.
            for (std::size_t k = 0; k < sizes[p] && at + k < packed.size(); ++k)
                if (k < part.size()) part[k] = packed[at + k];
            // Moves on by the packed size and not by the padded one, since the source has no pads.
            at += sizes[p];
            out.insert(out.end(), part.begin(), part.end());
        }
    return out;
}

class Paper : public optest::EngineTest {};

// The first word selects the mode: "colors" is followed by its numbers, "replace" is a flag, and
// another word gives the operation no arguments, which leaves it at its defaults.
optest::Op paper_op(const PaperCase& c) {
    optest::Args args;
    if (c.args[0] == "colors") {
        std::vector<int> colors;
        for (std::size_t i = 1; i < c.args.size(); ++i) colors.push_back(std::stoi(c.args[i]));
        args.ints("colors:#i", colors);
    } else if (c.args[0] == "replace") {
        args.flag("replace:");
    }
    return optest::Op("paper", args);
}

TEST_F(Paper, AgainstNumPyModel) {
    const std::vector<PaperCase> cases = model_cases();
    // Stops an empty list, as model_cases returns when the model does not run, from passing
    // unchecked.
    ASSERT_GT(cases.size(), 30u);
    for (const PaperCase& c : cases) {
        SCOPED_TRACE(c.name);
        CaseHeader h(c);
        std::vector<unsigned> in_depths(c.depths);
        // lay_out multiplies by the number of depths under pixel interleave, so the single depth
        // is repeated once for each part.
        if (c.interleave) in_depths.assign(c.image + c.mask + c.omega, c.depths[0]);
        const auto in = lay_out(c.in, c.lines, c.pixels, in_depths, c.interleave != 0, h.h.bytesPerLine);
        // The laid-out input must fill exactly the lines the header announces before it is handed
        // to the operation.
        ASSERT_EQ(in.size(), h.line_total() * std::size_t(c.lines));
        optest::expect_feeds(paper_op(c), {optest::Input{h.get(), in}}, [&](const Outcome& r) {
            EXPECT_EQ(r.outputs[0].lines, c.lines);
            std::vector<unsigned> out_depths(c.out_depths);
            // The mask is used up by the operation, so an output pixel holds only the image and
            // omega parts.
            if (c.interleave) out_depths.assign(c.image + c.omega, c.depths[0]);
            // Laid out by the line bytes of the output header, so the model need not know the
            // engine's padding, but the output's pad bytes must be zero to match.
            const auto expect = lay_out(c.out, c.lines, c.pixels, out_depths, c.interleave != 0,
                                        r.header().bytesPerLine);
            EXPECT_EQ(optest::first_difference(r.rows(), expect), "") << "against the model";
            EXPECT_EQ(r.header().maskParts, 0u);
            EXPECT_EQ(r.header().imageParts, c.image);
            for (std::size_t p = 0; p < c.out_depths.size() && !c.interleave; ++p)
                EXPECT_EQ(r.header().bitsPerSample[p], c.out_depths[p]) << "part " << p;
        });
    }
}

TEST_F(Paper, DefaultPaperAndHeader) {
    // An 8-bit grey image under a mask of 0 everywhere becomes white paper, 255.
    PaperCase c;
    c.space = QENG_COLOR_GRAY_LINEAR;
    c.pixels = 5;
    c.lines = 2;
    c.image = 1;
    c.mask = 1;
    c.depths = {8, 8};
    CaseHeader h(c);
    // Four input lines of 10 bytes, five grey and five mask, make 40. The output line has lost its
    // mask and is 5 bytes long, so the same four lines must come out as 20.
    h.h.preferredChunk = unsigned(4 * h.line_total());
    h.h.rest = QEHdrSetHeaderParam(h.h.rest, "Photometry", "transparency", "1");
    // Each line is five grey bytes and then five mask bytes. None of the grey values may show in
    // the output, whose ten bytes are all 255.
    std::vector<unsigned char> in = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0};
    // The operation is made directly, since this case has no args for paper_op to read.
    const Outcome r = optest::expect_feeds(optest::Op("paper"), {optest::Input{h.get(), in}}, Bytes(10, 255));
    EXPECT_EQ(r.header().bytesPerLine[0], 5u);
    EXPECT_EQ(r.header().minimumChunk, 5u);
    EXPECT_EQ(r.header().preferredChunk, 20u);  // 4 lines of the input, 4 of the output
}

TEST_F(Paper, Refusals) {
    struct Refusal {
        const char* what;
        int space;
        std::vector<unsigned> depths;
        unsigned image, mask;
        // A "map" entry goes into the header as it is, while a "values" entry is parsed into
        // palette rows by CaseHeader.
        std::vector<std::pair<std::string, std::string>> photo;
        int compression;
        const char* message;
    };
    const Refusal cases[] = {
        {"a 4-bit image", 1, {4, 8}, 1, 1, {}, 0, "QE-04: Image must have a bit depth of 1, 8 or 16 bits."},
        {"mixed image depths", 2, {8, 16, 8, 8}, 3, 1, {}, 0, "QE-04: All image channels must contain the same bit depth."},
        {"a 4-bit mask", 1, {8, 4}, 1, 1, {}, 0, "QE-04: Mask must have a bit depth of 1, 8 or 16 bits."},
        {"compressed", 1, {8, 8}, 1, 1, {}, 1, "QE-04: QEngPaper: Input image must be uncompressed."},
        {"a mapped image of two parts", 11, {8, 8}, 2, 0, {{"map", "2-2.cmap"}}, 0,
         "QE-04: Should only be 1 image part for mapped images."},
        {"a mapped image without a colormap", 11, {8}, 1, 0, {}, 0, "QE-04: Error retrieving colormap."},
        {"a colormap narrower than its space", 11, {8}, 1, 0, {{"values", "1 2\n3 4"}}, 0,
         "QE-04: Error retrieving colormap."},
        {"a colormap that does not generate", 11, {8}, 1, 0, {{"map", "16-17.cmap"}}, 0,
         "QE-04: Error retrieving colormap."},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.what);
        PaperCase c;
        c.space = r.space;
        c.pixels = 4;
        c.lines = 1;
        c.image = r.image;
        c.mask = r.mask;
        c.depths = r.depths;
        c.photo = r.photo;
        CaseHeader h(c);
        // Set after the header is complete, so the line bytes are those of an ordinary raster and
        // the compression is the one thing out of place.
        h.h.compression = r.compression;
        const Outcome out = optest::run(optest::Op("paper"), optest::Input{h.get(), {}}, 0);
        EXPECT_EQ(out.init, -1);
        // Looks for the text within the message, which may carry more around it.
        EXPECT_NE(out.message.find(r.message), std::string::npos) << out.message;
    }
    // Two input headers.
    PaperCase c;
    c.space = 1;
    c.pixels = 4;
    c.lines = 1;
    c.image = 1;
    c.depths = {8};
    CaseHeader a(c), b(c);
    // The header list ends with a null, so these are two inputs. The raw call is used here to hand
    // both headers over in one "input:h" argument.
    QEngHeaderStruct* inputs[3] = {a.get(), b.get(), nullptr};
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0,
                       QENG_ARGV_END};
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("paper", argv, &st), -1);
    // A refused set-up still hands back a state. It holds the message, which must be read before
    // QEngCallEnd, and that call is due even after -1.
    ASSERT_NE(st, nullptr);
    EXPECT_NE(std::string(QEngGetErrorMsg(st)).find("QE-120: Requires only one input header."), std::string::npos);
    QEngCallEnd(st);
}

// Every engine allocation of a run fails in turn: a blend through an 8-bit mask with an
// omega part, and a colour-mapped image whose paper is the palette entry nearest white.
// Each failure gives the out-of-memory result and leaks nothing; past the last one the run
// completes.
TEST_F(Paper, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const std::vector<PaperCase> cases = model_cases();
    int walked = 0;
    for (const PaperCase& c : cases) {
        // The names must be exact, down to the blank that ends the first one.
        if (c.name != "scanline space 2 image 8 mask 8 omega 1 " && c.name != "mapped with mask") continue;
        SCOPED_TRACE(c.name);
        CaseHeader h(c);
        // Both cases are scanline, so their depths already stand one a part and need no repeating.
        const auto in = lay_out(c.in, c.lines, c.pixels, c.depths, false, h.h.bytesPerLine);
        const optest::Walk w = optest::walk_allocations(paper_op(c), {optest::Input{h.get(), in}},
                                                        optest::odd_feed(std::size_t(c.lines)));
        EXPECT_GT(w.failed, 3);
        ++walked;
    }
    // Makes the test fail if either name no longer occurs among the model's cases.
    EXPECT_EQ(walked, 2);
}

}  // namespace
