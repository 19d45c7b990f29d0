// Format lines, the default requirement of a descriptor, and colour-name matching.
#include "flow/formats.h"

#include <gtest/gtest.h>

#include "core/descriptors.h"
#include "qeng_color.h"

#include <optional>
#include <string>
#include <vector>

namespace {

using imgforge::flow::FormatRequirement;
using V = std::vector<int>;
using U = std::vector<unsigned>;
using S = std::vector<std::string>;

// Rows with ok false leave the expected lists empty, because the test stops at the refusal and
// never compares them.
struct LineCase {
    const char* what;
    const char* line;
    bool ok;
    // Each list is expected in ascending order, whatever the order in the line. An item that was
    // not given and one emptied by a star both end up as an empty list.
    V image, mask, omega, padding;
    // Each group is a sum of bits: image 1, mask 2, omega 4. "image+mask, omega" therefore reads
    // {3, 4}, and 7 is one group of all three kinds.
    U uniform;
    // Codes, not names: scanline is 0, pixel 1 and compression 3. A name that is not known is
    // dropped without failing the line.
    V interleave;
    // Photometry names are expected after normalising, while args keep their case and their
    // leading "!".
    S photometry, args;
};

// The merging row works like this: image is 1, mask+omega is 6 and omega+image is 5. The last
// shares omega with the second and image with the first, so all three join into the single group
// 7. In the reversed range row, 8-4 contributes nothing and only the 2 after it remains.
const LineCase line_cases[] = {
    // what, line, ok, image, mask, omega, padding, uniform, interleave, photometry, args
    {"range and value", "image(1-8,16)", true, {1, 2, 3, 4, 5, 6, 7, 8, 16}, {}, {}, {}, {}, {}, {}, {}},
    {"sorted, bound clamped to 4096", "mask(9000, 4)", true, {}, {4, 4096}, {}, {}, {}, {}, {}, {}},
    {"upper bound clamped", "omega(4090-5000)", true, {}, {}, {4090, 4091, 4092, 4093, 4094, 4095, 4096}, {}, {}, {}, {}, {}},
    {"reversed range adds nothing", "padding(8-4, 2)", true, {}, {}, {}, {2}, {}, {}, {}, {}},
    {"star anywhere empties the list", "image(1, *, 8)", true, {}, {}, {}, {}, {}, {}, {}, {}},
    {"names without case, blanks and empty pieces", "  IMAGE( 8 ) ) ) Padding(0,4)", true, {8}, {}, {}, {0, 4}, {}, {}, {}, {}},
    {"unknown items ignored", "colour(red) image(2)", true, {2}, {}, {}, {}, {}, {}, {}, {}},
    {"repeated item", "image(8) mask(1) image(16)", false, {}, {}, {}, {}, {}, {}, {}, {}},
    {"item without parenthesis", "image(8) mask", false, {}, {}, {}, {}, {}, {}, {}, {}},
    {"depth that is no number", "image(eight)", false, {}, {}, {}, {}, {}, {}, {}, {}},
    {"interleave in code order", "interleave(compression, scanline, bogus)", true, {}, {}, {}, {}, {}, {0, 3}, {}, {}},
    {"interleave star", "interleave(pixel,*)", true, {}, {}, {}, {}, {}, {}, {}, {}},
    {"pixel alone gains the one uniform group", "interleave(pixel)", true, {}, {}, {}, {}, {7}, {1}, {}, {}},
    {"pixel and scanline keep their groups", "interleave(pixel,scanline) uniform(mask)", true, {}, {}, {}, {}, {2}, {0, 1}, {}, {}},
    {"groups merge over a shared kind", "uniform(image, mask+omega, omega+image)", true, {}, {}, {}, {}, {7}, {}, {}, {}},
    {"separate groups stay", "uniform(image+mask, omega)", true, {}, {}, {}, {}, {3, 4}, {}, {}, {}},
    {"group naming no kind", "uniform(image, paper)", false, {}, {}, {}, {}, {}, {}, {}, {}},
    {"photometry normalised", "photometry(rgb, map.gray, classrgb, Fancy)", true, {}, {}, {}, {}, {}, {},
     {"rgbLinear", "BuildMap.grayLinear", "ClassRGB", "Fancy"}, {}},
    {"args as written", "arg(quality, !Fast)", true, {}, {}, {}, {}, {}, {}, {}, {"quality", "!Fast"}},
};

// The check on has_value is an ASSERT because the comparisons after it read through the optional.
// The first row whose acceptance differs therefore ends the whole table.
TEST(FormatLine, CaseTable) {
    for (const LineCase& c : line_cases) {
        SCOPED_TRACE(c.what);
        const std::optional<FormatRequirement> r = imgforge::flow::parse_format_line(c.line);
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r->image, c.image);
        EXPECT_EQ(r->mask, c.mask);
        EXPECT_EQ(r->omega, c.omega);
        EXPECT_EQ(r->padding, c.padding);
        EXPECT_EQ(r->uniform, c.uniform);
        EXPECT_EQ(r->interleave, c.interleave);
        EXPECT_EQ(r->photometry, c.photometry);
        EXPECT_EQ(r->args, c.args);
    }
}

TEST(FormatLine, DefaultFromDescriptor) {
    // The list ends at the null pointer. "gray" comes back as "grayLinear", so the names pass
    // through the same normalising as those in a format line.
    const char* const spaces[] = {"gray", "sRGB", nullptr};
    // The list ends at -1 and is out of order on purpose: 16, 1, 8 must come back as 1, 8, 16.
    const int depths[] = {16, 1, 8, -1};
    QEngFuncDesc d{};
    d.colorSpaces = spaces;
    d.bitDepths = depths;
    struct MaskCase {
        int mask;
        U uniform;
        V interleave;
    };
    // Only pixel interleave on its own asks for one depth across all kinds (7). As soon as another
    // interleave is possible, image and mask share a depth and omega stands apart (3 and 4).
    const MaskCase cases[] = {{QENG_DESC_PIXEL, {7}, {1}},
                              {QENG_DESC_SCANLINE | QENG_DESC_PIXEL, {3, 4}, {0, 1}},
                              {QENG_DESC_ANY_INTERLEAVE, {3, 4}, {0, 1, 2, 3}},
                              {QENG_DESC_FRAME, {3, 4}, {2}}};
    for (const MaskCase& c : cases) {
        SCOPED_TRACE("interleave mask " + std::to_string(c.mask));
        // Nothing else in the descriptor changes between rounds, so the colour and depth
        // expectations below are the same for each mask.
        d.interleaveMask = c.mask;
        const FormatRequirement r = imgforge::flow::default_format(d);
        EXPECT_EQ(r.photometry, (S{"grayLinear", "sRGB"}));
        EXPECT_EQ(r.image, (V{1, 8, 16}));
        EXPECT_EQ(r.mask, (V{1, 8, 16}));
        // Omega is expected at 8 alone although the descriptor lists 1 and 16 as well; image and
        // mask take the full list.
        EXPECT_EQ(r.omega, V{8});
        EXPECT_EQ(r.padding, V{0});
        EXPECT_EQ(r.uniform, c.uniform);
        EXPECT_EQ(r.interleave, c.interleave);
        EXPECT_TRUE(r.args.empty());
    }
    // With null colour and depth lists the requirement stays empty instead of failing.
    QEngFuncDesc bare{};
    bare.interleaveMask = QENG_DESC_SCANLINE;
    const FormatRequirement any = imgforge::flow::default_format(bare);
    EXPECT_TRUE(any.photometry.empty());
    EXPECT_TRUE(any.image.empty());
}

// Short names gain their linear form, and a map prefix without a colour stands for a map of
// rgbLinear. A name that is not known, such as "Sepia", passes through unchanged.
TEST(ColourNames, Normalise) {
    const std::pair<const char*, const char*> cases[] = {
        {"map.gray", "BuildMap.grayLinear"}, {"buildmap", "BuildMap.rgbLinear"}, {"MAP", "BuildMap.rgbLinear"},
        {"rgb", "rgbLinear"},                {"Map.sRGB", "BuildMap.sRGB"},        {"classgray", "ClassGray"},
        {"BuildMap.*", "BuildMap.*"},        {"*", "*"},                           {"Sepia", "Sepia"},
        {"devicergb", "DeviceRGB"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(imgforge::flow::normalise_colour(in), out) << in;
}

// A plain star covers unmapped colours only; a mapped one needs "BuildMap.*". Class names match
// from either side, so "ClassRGB" as the name fits the pattern "sRGB". Case is ignored.
TEST(ColourNames, Match) {
    struct MatchCase {
        const char* name;
        const char* pattern;
        bool match;
    };
    const MatchCase cases[] = {
        {"BuildMap.grayLinear", "BuildMap.*", true},
        {"buildmap.sRGB", "BuildMap.*", true},
        {"BuildMap.sRGB", "*", false},
        {"sRGB", "BuildMap.*", false},
        {"sRGB", "ClassRGB", true},
        {"DeviceRGB", "ClassRGB", true},
        {"ClassRGB", "sRGB", true},
        {"grayLinear", "ClassRGB", false},
        {"grayLinear", "ClassGray", true},
        {"ClassRGB", "ClassGray", false},
        {"ClassRGB", "classrgb", true},
        {"BuildMap.DeviceGray", "BuildMap.ClassGray", true},
        {"BuildMap.sRGB", "BuildMap.ClassGray", false},
        {"srgb", "sRGB", true},
        {"cielab", "*", true},
        {"cielab", "ClassRGB", false},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(imgforge::flow::match_colour(c.name, c.pattern), c.match) << c.name << " against " << c.pattern;
}

// The result is the channels of the first name less those of the second: sRGB against grayLinear
// is 3 - 1 = 2. A mapped image counts as one channel against an unmapped one, giving 1 - 3 = -2,
// but two mapped names are compared by the colours inside their maps. "Sepia" counts as three.
TEST(ColourNames, CompareChannels) {
    struct ChannelCase {
        const char* a;
        const char* b;
        int diff;
    };
    const ChannelCase cases[] = {
        {"sRGB", "grayLinear", 2},       {"grayLinear", "sRGB", -2},        {"cmykLinear", "sRGB", 1},
        {"BuildMap.sRGB", "sRGB", -2},   {"sRGB", "BuildMap.grayLinear", 2}, {"BuildMap.sRGB", "BuildMap.grayLinear", 2},
        {"Sepia", "grayLinear", 2},      {"sRGB", "rgbLinear", 0},
    };
    for (const ChannelCase& c : cases) EXPECT_EQ(imgforge::flow::compare_channels(c.a, c.b), c.diff) << c.a << " " << c.b;
}

// The items are printed in a fixed order, not that of the line, and with their parsed values:
// image(8,1) prints as 1 8 and image+mask as 3. The blank before the newline is part of the text.
TEST(FormatLine, DebugPrint) {
    const auto r = imgforge::flow::parse_format_line(
        "arg(a,!b) photometry(rgb) image(8,1) mask(1) omega(8) uniform(image+mask) interleave(scanline) padding(0,4)");
    ASSERT_TRUE(r);
    EXPECT_EQ(imgforge::flow::format_text(&*r),
              "Format: Arg( a !b ) Photo( rgbLinear ) Image( 1 8 ) Mask( 1 ) Omega( 8 ) Uniform( 3 ) Inter( 0 ) "
              "Padding( 0 4 ) \n");
    EXPECT_EQ(imgforge::flow::format_text(nullptr), "NULL Format\n");
}

// Automatic formatting reads the format lines of whatever operation it stands in front of:
// a line it cannot parse stops every chain into that operation before a pixel moves, and a
// colour name the engine does not know can never be matched.
TEST(FormatLine, EveryBuiltinDescriptorsLinesParse) {
    // Counts the lines parsed, so that the check at the end fails if the loops found nothing to
    // test.
    int lines = 0;
    for (const QEngFuncDesc* const* d = imgforge::builtin_operations(); *d != nullptr; ++d) {
        SCOPED_TRACE((*d)->name);
        std::vector<std::string> names;
        for (const char* const* f = (*d)->formats; f != nullptr && *f != nullptr; ++f, ++lines) {
            const auto r = imgforge::flow::parse_format_line(*f);
            ASSERT_TRUE(r) << "format line \"" << *f << "\"";
            names.insert(names.end(), r->photometry.begin(), r->photometry.end());
        }
        // The default requirement is checked too, so an unknown name in a descriptor's colorSpaces
        // is caught even if its format lines are fine.
        const FormatRequirement def = imgforge::flow::default_format(**d);
        names.insert(names.end(), def.photometry.begin(), def.photometry.end());
        for (const std::string& n : names) {
            if (n == "*" || n == imgforge::flow::class_rgb || n == imgforge::flow::class_gray) continue;
            // Without a dot, find returns npos, and npos + 1 wraps to 0, so the whole name is
            // kept. "BuildMap.sRGB" gives "sRGB".
            const std::string colour = n.substr(n.find('.') + 1);
            // Star and the class names are tested again because they can also follow a map prefix,
            // as in "BuildMap.*". They are patterns and not colours, so they must not reach
            // QEngStr2Clr, whose 0 is taken here as unknown.
            EXPECT_TRUE(colour == "*" || colour == imgforge::flow::class_rgb || colour == imgforge::flow::class_gray ||
                        QEngStr2Clr(colour.c_str()) != 0)
                << "unknown colour " << n;
        }
    }
    EXPECT_GT(lines, 0);
}

}  // namespace
