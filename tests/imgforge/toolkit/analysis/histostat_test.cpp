// The histogram statistics run by name over the histogram operation's entries: a spike at
// 100, a flat histogram, 16 bits and mixed depths against the NumPy model in
// histostat_model.py in every feed; the output header's added fields; an empty histogram;
// the refusals (a name differing in case collides) and an entry whose bits pass its field.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_infofield.h"

namespace {

using optest::Bytes;
using optest::Outcome;

class Histostat : public optest::EngineTest {};

// The histogram operation's raw entries for an image, with its output header.
Outcome histograms(analysis_test::Image& im, optest::Args args = {}) {
    optest::RunOptions o;
    // The output header is wanted after the run, as the input header of the statistics, so a copy
    // is kept in the outcome. Callers use pointers into that outcome and must keep it alive.
    o.copy_headers = true;
    args.flag("raw:");
    Outcome r = optest::run(optest::Op("histogram", args), im.input(), 0, o);
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(r.ok()) << r.message;
    return r;
}

TEST_F(Histostat, AgainstNumPyModel) {
    const auto cases = optest::model_cases("tests/imgforge/toolkit/analysis/histostat_model.py");
    ASSERT_EQ(cases.size(), 4u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        std::vector<unsigned> depths;
        for (long d : c.numbers("depths")) depths.push_back(unsigned(d));
        analysis_test::Image im(depths, unsigned(depths.size()), 0, unsigned(c.number("width")),
                                unsigned(c.number("lines")), 0, false, c.bytes("samples"));
        const Outcome h = histograms(im);
        // Stops the test here if there is no output, since the next line reads the first one.
        ASSERT_EQ(h.outputs.size(), 1u);
        QEngHeaderStruct* info = h.outputs[0].copy.get();
        const std::size_t in_bytes = info->bytesPerLine[0], entries = info->dims[1];
        const Bytes& added = c.bytes("out");
        // The operation adds 26 integers to each entry: one pixel count, one normalized variance
        // and four groups of six, so 2 + 4 x 6 = 26 integers or 104 bytes.
        ASSERT_EQ(added.size(), entries * 104);
        // The integers added to the first entry: 0 is the pixel count, 1 the normalized variance,
        // 2 to 7 the percentages, 8 to 13 the lowest levels, 14 to 19 the highest and 20 to 25 the
        // ranges.
        std::int32_t first[26];
        std::memcpy(first, added.data(), sizeof first);
        if (c.name() == "spike at 100") {
            EXPECT_EQ(first[1], 4080);
            // Folds three values into one comparison per percentage. Lowest 100, highest 100 and
            // range 0 give 100 x 1000 + 100 x 10 + 0 = 101000: with all samples on one level, the
            // width is zero at any percentage.
            for (int j = 0; j < 6; ++j) EXPECT_EQ(first[8 + j] * 1000 + first[14 + j] * 10 + first[20 + j], 101000);
        } else if (c.name() == "flat") {
            // Equal counts have no variance, and the first width, at 100 percent, must reach from
            // level 0 to level 255.
            EXPECT_EQ(first[1], 0);
            EXPECT_EQ(first[8], 0);
            EXPECT_EQ(first[14], 255);
        }
        // The expected output repeats each input entry unchanged and puts its 104 added bytes
        // directly behind it, before the next entry starts.
        Bytes want;
        for (std::size_t e = 0; e < entries; ++e) {
            want.insert(want.end(), h.rows().begin() + std::ptrdiff_t(e * in_bytes),
                        h.rows().begin() + std::ptrdiff_t((e + 1) * in_bytes));
            want.insert(want.end(), added.begin() + std::ptrdiff_t(e * 104), added.begin() + std::ptrdiff_t((e + 1) * 104));
        }
        optest::RunOptions o;
        o.copy_headers = true;
        const Outcome r = optest::expect_feeds(optest::Op("histostat"), {optest::Input{info, h.rows(), in_bytes}}, want);
        // A second run, this time with the headers copied, because the comparison over the feeds
        // above is not given that option and the new fields are examined below.
        const Outcome withh = optest::run(optest::Op("histostat"), optest::Input{info, h.rows(), in_bytes}, 0, o);
        ASSERT_TRUE(withh.ok());
        QEngHeaderStruct* out = withh.outputs[0].copy.get();
        EXPECT_EQ(out->bytesPerLine[0], in_bytes + 104);
        EXPECT_EQ(out->dims[1], entries);
        const char* names[] = {"histogram", "pixel_count", "normalized_variance", "powerwidth_percent",
                               "powerwidth_min", "powerwidth_max", "powerwidth_range"};
        QEngInfoField** fields = nullptr;
        ASSERT_EQ(QEngParseInfoFieldsFromHdr(out, &fields), 1);
        const int counts[] = {-1, 1, 1, 6, 6, 6, 6};
        // Starts at 1 because slot 0 names a field of the input and not one that was added.
        for (int k = 1; k < 7; ++k) {
            const int i = QEngFindInfoField(fields, names[k]);
            ASSERT_GE(i, 0) << names[k];
            EXPECT_EQ(fields[i]->count, counts[k]);
            // Offsets count from the end of the input entry: 0 for the pixel count, 4 for the
            // variance, then 8, 32, 56 and 80 for the groups of six integers, 24 bytes each. The
            // last group ends at 104, the full added size.
            EXPECT_EQ(std::size_t(fields[i]->offset), in_bytes + (k == 1 ? 0 : k == 2 ? 4 : 8 + 24 * (k - 3)));
        }
        // The parsed field list belongs to the caller and has to be released here.
        QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
    }
}

TEST_F(Histostat, EmptyHistogramGivesZeros) {
    analysis_test::Image im({8}, 1, 0, 10, 10, 0, false, Bytes(400, 0));
    // The window starts at 50, 50 in a 10 x 10 image, so it covers no pixel and all counts are
    // zero. The entry still has its full 40 + 256 x 4 = 1064 bytes.
    const Outcome h = histograms(im, optest::Args().ints("window:wi", {50, 50, 4, 4}));
    const Outcome r = optest::run(optest::Op("histostat"), optest::Input{h.outputs[0].copy.get(), h.rows(), 1064}, 0);
    ASSERT_TRUE(r.ok()) << r.message;
    std::int32_t v[26];
    ASSERT_EQ(r.rows().size(), 1064u + 104u);
    std::memcpy(v, r.rows().data() + 1064, sizeof v);
    // The percentages are fixed output, 100 down to 50, and appear even without samples. The
    // elements not listed are zero, so count, variance and all widths must be 0, which also
    // excludes a division by the empty count.
    const std::int32_t want[26] = {0, 0, 100, 90, 80, 70, 60, 50};
    for (int k = 0; k < 26; ++k) EXPECT_EQ(v[k], want[k]) << k;
}

TEST_F(Histostat, Refusals) {
    struct Case {
        std::vector<const char*> specs;
        std::size_t bytes;
        const char* message;
    };
    // The first two rows are complete inputs that already hold a field the operation would add,
    // spelled in another case. The others lack bits or histogram, or have them as "f", which takes
    // 8 bytes: 4 + 256 x 8 = 2052.
    const Case cases[] = {
        {{"bits:i", "histogram:256i", "Pixel_Count:i"}, 1032, "QE-04: Error, name collision(output name already exists)."},
        {{"bits:i", "histogram:256i", "POWERWIDTH_RANGE:6i"}, 1052, "QE-04: Error, name collision(output name already exists)."},
        {{"histogram:256i"}, 1024, "QE-04: Error no integer bits field found."},
        {{"bits:f", "histogram:256i"}, 1032, "QE-04: Error no integer bits field found."},
        {{"bits:i", "histogram:256f"}, 2052, "QE-04: Error no integer histogram field found."},
        {{"bits:i"}, 4, "QE-04: Error no integer histogram field found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        optest::HeaderPtr h = optest::info_header(c.specs, c.bytes);
        const Outcome r = optest::run(optest::Op("histostat"), optest::Input{h.get(), Bytes(c.bytes), c.bytes}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // An ordinary raster header is refused for its type, before any field is looked for.
    QEngGenericHeader image = optest::raster(8, 1, 4, 4);
    const Outcome r = optest::run(optest::Op("histostat"), optest::Input{optest::hs(image), Bytes(16)}, 0);
    EXPECT_EQ(r.message, "QE-04: Expected info type header.");
}

TEST_F(Histostat, BitsPastTheHistogramFieldFail) {
    // An entry saying 9 bits over a 256-value field would be read past the field.
    optest::HeaderPtr h = optest::info_header({"bits:i", "histogram:256i"}, 1028);
    // 9 bits would need 512 values where the field has 256, and 17 is deeper still. 0 and -3 are
    // no usable depth at all, so a check against the upper limit alone would not be enough.
    for (std::int32_t bits : {9, 0, 17, -3}) {
        SCOPED_TRACE(bits);
        Bytes entry(1028, 0);
        std::memcpy(entry.data(), &bits, 4);
        const Outcome r = optest::run(optest::Op("histostat"), optest::Input{h.get(), entry, 1028}, 0);
        // The header is sound, so init accepts it. The depth is part of the entry's data, and the
        // error therefore has to come from the process call.
        EXPECT_EQ(r.init, 1);
        EXPECT_EQ(r.process, 0);
        EXPECT_EQ(r.message, "QE-04: Error no integer histogram field found.");
    }
}

}  // namespace
