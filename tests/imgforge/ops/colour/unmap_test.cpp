// unmap run by name through the operation test kit: mapped images of 1, 2, 4 and 8 bits
// against the NumPy model in unmap_model.py (odd widths, indices past the map, a
// transparent index without a mask, "pixel:" with and without a mask part, pixel-
// interleaved masks widened, lines long enough for whole vector blocks and their tails,
// one to nine columns), in every feed; images that are not mapped; the refusals; every
// allocation failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The model runs once and both tests that need it share the result. The cases are read into memory
// before the lambda returns, because the temporary directory goes with it. A model that fails
// leaves the list empty, which the count check in the first test reports.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = [] {
        testsupport::TempDir dir;
        const auto file = dir / "unmap.cases";
        if (!optest::run_model(optest::model_path("tests/imgforge/ops/colour/unmap_model.py"), file.string()))
            return std::vector<optest::Case>{};
        return optest::read_cases(file);
    }();
    return cases;
}

// The mapped image a case describes.
struct Mapped {
    QEngGenericHeader h{};
    explicit Mapped(const optest::Case& c) {
        const auto bits = unsigned(c.number("bits")), mask = unsigned(c.number("maskbits"));
        const int il = int(c.number("interleave"));
        h = optest::raster(bits, 1, unsigned(c.number("width")), unsigned(c.number("lines")), il);
        h.photometry = QENG_COLOR_BUILD_MAP;
        if (mask != 0) {
            h.maskParts = 1;
            // In pixel interleave the mask sample takes the depth of the index beside it, whatever
            // depth the case names. With 8-bit indices and a 4-bit mask the header says 8 there,
            // but 4 in scanline interleave.
            h.bitsPerSample[1] = il == QENG_INTERLEAVE_PIXEL ? bits : mask;
        }
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
        std::vector<int> values;
        for (long v : c.numbers("values")) values.push_back(int(v));
        // The map is stored flat, with the channel count saying how many values make one entry.
        // Each setter's result is put back in h.rest, so that the header keeps hold of the whole
        // list.
        h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", values.data(), int(values.size()),
                                    int(c.number("channels")));
        h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", "model", c.at("model").c_str());
        // A negative transparency in a case means that the header has no such field.
        if (c.number("transparency") >= 0)
            h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", "transparency", c.at("transparency").c_str());
    }
    // The parameter list built in the constructor is freed here, hence the deleted copies below.
    ~Mapped() { QEHdrFree(h.rest); }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
};

optest::Op unmap(bool pixel) {
    optest::Args args;
    if (pixel) args.flag("pixel:");
    return optest::Op("unmap", args);
}

class Unmap : public optest::EngineTest {};

TEST_F(Unmap, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // The count catches a model that failed to run, and cases added or lost without this test
    // being told.
    ASSERT_EQ(cases.size(), 36u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Mapped in(c);
        // Pixel-interleaved input stays so. Scanline input changes only if "pixel:" is given and
        // there is no mask part; with a mask, the option leaves the interleave alone.
        const bool pixel_out = c.number("interleave") == 1 || (c.number("maskbits") == 0 && c.number("pixel") != 0);
        // A transparent index makes a mask part only when the input has none. Either way the
        // output has at most one mask, as the maskParts check below expects.
        const bool transparency = c.number("transparency") >= 0 && c.number("maskbits") == 0;
        optest::RunOptions keep;
        keep.copy_headers = true;
        // The callback form is used so that the header is checked along with the rows for each
        // feed.
        optest::expect_feeds(unmap(c.number("pixel") != 0), {optest::Input{in.get(), c.bytes("in")}}, [&](const Outcome& r) {
            EXPECT_EQ(optest::first_difference(r.rows(), c.bytes("out")), "");
            // The output takes the colour space that the map's model names, not the mapped
            // photometry of the input.
            EXPECT_EQ(r.header().photometry, QEngStr2Clr(c.at("model").c_str()));
            EXPECT_EQ(r.header().imageParts, unsigned(c.number("channels")));
            EXPECT_EQ(r.header().maskParts, (transparency || c.number("maskbits") != 0) ? 1u : 0u);
            EXPECT_EQ(r.header().interleave, pixel_out ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE);
        });
        // The map's fields leave the header with the indices.
        const Outcome r = optest::run(unmap(c.number("pixel") != 0), optest::Input{in.get(), c.bytes("in")}, 0, keep);
        ASSERT_TRUE(r.ok() && r.outputs[0].copy) << r.message;
        for (const char* key : {"values", "map", "model", "transparency"})
            EXPECT_EQ(QEHdrGetHeaderParam(r.outputs[0].copy->rest, "Photometry", key), nullptr) << key;
    }
}

TEST_F(Unmap, LeavesImagesThatAreNotMapped) {
    QEngGenericHeader h = optest::raster(8, 3, 10, 6, QENG_INTERLEAVE_SCANLINE);
    h.photometry = QENG_COLOR_RGB_LINEAR;
    Bytes rows(180);
    // The step is odd, so the 180 bytes of 10 by 6 pixels in three planes all differ, and any
    // reordering shows. "pixel:" is asked for below, yet rows and header must come through as they
    // were.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 13);
    const Outcome r = optest::expect_feeds(unmap(true), {optest::Input{optest::hs(h), rows}}, rows);
    EXPECT_EQ(r.header().imageParts, 3u);
    EXPECT_EQ(r.header().photometry, QENG_COLOR_RGB_LINEAR);
}

TEST_F(Unmap, Refusals) {
    struct Refusal {
        const char* what;
        unsigned bits, image;
        const char* map;
        const char* message;
    };
    // A null map leaves the colormap out of the header, and a name that yields no map is told
    // apart from it by the message.
    const Refusal cases[] = {
        {"3 bits", 3, 1, "2-2-2.cmap", "QE-04: Image must have a bit depth of 1,2,4 or 8 bits."},
        {"two image parts", 8, 2, "2-2-2.cmap", "QE-04: Image should have only one separation"},
        {"no colormap", 8, 1, nullptr, "QE-04: Error handling colormap."},
        {"a map that does not generate", 8, 1, "16-17.cmap", "QE-04: Error retrieving colormap."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.bits, c.image, 5, 2, QENG_INTERLEAVE_SCANLINE);
        h.photometry = QENG_COLOR_BUILD_MAP;
        if (c.map != nullptr) h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", "map", c.map);
        const Outcome r = optest::run(unmap(false), optest::Input{optest::hs(h), {}}, 0);
        // The list can go before the checks, since the outcome keeps its own message and the run
        // is over.
        QEHdrFree(h.rest);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(Unmap, EveryAllocationFailureIsReportedAndLeaksNothing) {
    for (const optest::Case& c : model_cases()) {
        // The two cases take different paths: one makes a mask from the transparent index, the
        // other reads a mask interleaved with the indices. The names must match those the model
        // gives its cases.
        if (c.name() != "transparency 5 without a mask" && c.name() != "pixel interleave with a 4-bit mask") continue;
        SCOPED_TRACE(c.name());
        Mapped in(c);
        const optest::Walk w = optest::walk_allocations(unmap(false), {optest::Input{in.get(), c.bytes("in")}}, 5);
        // This guards against a walk that hardly reaches an allocation and so passes without
        // testing anything.
        EXPECT_GT(w.failed, 2);
    }
}

}  // namespace
