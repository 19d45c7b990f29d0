// Format requirements of operations: the parsed form of a format line, the default made
// from a descriptor, and the normalising and matching of colour names. The automatic
// formatting operation decides with them; the display format writes lines for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qeng_desc.h"
#include "qeng_types.h"

namespace imgforge::flow {

// Part kinds as bits of a uniform group.
constexpr unsigned kind_image = 1, kind_mask = 2, kind_omega = 4;
// Interleave codes of a requirement.
constexpr int interleave_scanline = 0, interleave_pixel = 1, interleave_frame = 2, interleave_compression = 3;

// One format line; an empty list accepts anything.
struct FormatRequirement {
    std::vector<std::string> args;        // as written, a "!" prefix negates
    std::vector<std::string> photometry;  // normalised colour names
    std::vector<int> image, mask, omega;  // depths, ascending
    std::vector<int> padding;             // alignments, ascending; 0 unpadded
    std::vector<unsigned> uniform;        // groups of kind_* bits sharing one depth
    std::vector<int> interleave;          // interleave codes, ascending
    // Compression names as written. Descriptors list a line for compressed input beside
    // the line for pixels; only a list naming "uncompressed" (or none) takes pixels.
    std::vector<std::string> compression;
    // Header kinds as written ("image", "image_ext", "pixr", "*" for any).
    std::vector<std::string> types;
};

// Whether the line takes an image of this header kind (QENG_HDR_TYPE_*); a line naming none
// takes any but pixr.
bool takes_kind(const FormatRequirement& r, int kind);

// Whether the line takes an uncompressed image (automatic formatting passes compressed
// ones through untouched, so it decides only over lines that do).
bool takes_uncompressed(const FormatRequirement& r);

// The line parsed, or nothing when it is malformed: an item without "(", an item named
// twice, a uniform group naming no part kind, or a depth that is no number.
std::optional<FormatRequirement> parse_format_line(std::string_view line);

// The requirement a descriptor implies when it has no format lines.
FormatRequirement default_format(const QEngFuncDesc& desc);

// The canonical spelling of a colour name ("rgb" gives "rgbLinear", "map.gray"
// "BuildMap.grayLinear", "buildmap" "BuildMap.rgbLinear"); unknown names are kept.
std::string normalise_colour(std::string_view name);

// The photometry name of a header as format lines name it: a map's is "BuildMap." and its
// colours' name, an unknown one's its "Photometry" "name" when it has one.
std::string photometry_name(const QEngHeaderStruct& h);

// Whether name matches pattern: dotted names part by part, "*" and the colour classes.
bool match_colour(std::string_view name, std::string_view pattern);

// Image parts of a's colour less those of b's (maps count one part).
int compare_channels(std::string_view a, std::string_view b);

// The debug print of a requirement ("NULL Format\n" for none), and printing it.
std::string format_text(const FormatRequirement* r);
void print_format(const FormatRequirement* r);

// Colour classes: the class names and the keyword each stands for once chosen.
constexpr std::string_view class_rgb = "ClassRGB", class_gray = "ClassGray";

// Splits text at separator, trimming blanks around each piece; empty pieces are kept.
std::vector<std::string_view> split_trimmed(std::string_view text, char separator);

// text without the blanks around it.
std::string_view trim(std::string_view text);

// Equality without ASCII case.
bool same_text(std::string_view a, std::string_view b);

}  // namespace imgforge::flow
