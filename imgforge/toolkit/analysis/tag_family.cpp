// Adding a tag family for the analysis operations that write tags.
#include "toolkit/analysis/tag_family.h"

#include "core/opkit.h"
#include "flow/tags.h"
#include "qeng_tags.h"

namespace imgforge::toolkit::analysis {
namespace {

// Puts a tag family into an output header and works out where its byte falls in a line.
// add_tag_family loads the input's tags, lets the adder write into out, then asks out's own header
// for the mask and id, and turns the returned channel into byte offsets. A line is laid out as
// image parts, then mask parts, then extra parts. has_tag is an independent lookup on any header.
void free_tags(QEngHeaderTags* t) noexcept { QEngReleaseHeaderTags(t); }
using TagSet = opkit::Handle<QEngHeaderTags, free_tags>;

std::uint32_t parts_of(const QEngHeaderStruct& h) { return h.imageParts + h.maskParts + h.extraParts; }

}  // namespace

std::size_t line_bytes_of(const QEngHeaderStruct& h, std::uint32_t parts) {
    return static_cast<std::size_t>(opkit::bytes_before(h, parts));
}

bool has_tag(QEHdr* hdr, const char* family, const char* tag) {
    int channel = -1, start = -1, width = -1, value = -1;
    QEngGetOmegaTagUsage(hdr, family, tag, &channel, &start, &width, &value);
    return channel >= 0;
}

AddFamily add_tag_family(const QEngHeaderStruct& in, QEngHeaderStruct& out, const char* def, const char* family,
                         const char* tag, AddedFamily& got) {
    // Cleared first, so a refused call leaves no earlier offsets; the fields are complete only
    // when added is returned.
    got = AddedFamily{};
    TagSet set;
    set.reset(QEngGetHeaderTags(in.rest, nullptr));
    // Without its set a header with tags would look free everywhere.
    if (!set && tags::find_section(in.rest, tags::omega_section) != nullptr) return AddFamily::no_memory;
    QEngHeaderTags* made = nullptr;
    int added = 0;
    // The adder reads and writes only the fields every header structure shares.
    const int channel = QEngTotalAddOmegaFamily(set.get(), &made, reinterpret_cast<QEngImageHeader*>(&out), def, &added);
    set.reset(made);
    if (channel == -3) return AddFamily::no_memory;
    if (channel < 0) return AddFamily::refused;
    QEngTagNameToMaskID(out.rest, family, tag, &got.keep, &got.id);
    if (got.id == 0) return AddFamily::no_id;
    const std::uint32_t out_parts = parts_of(out);
    // The channel counts from the first extra part: with 3 image parts, no mask part and channel
    // 1, the tag is in part 4.
    const std::uint32_t tag_part = out.imageParts + out.maskParts + std::uint32_t(channel);
    const std::uint32_t width = out.dimCount > 0 ? out.dims[0] : 0;
    // The two count tests come first because tag_part then indexes the per-part arrays.
    if (tag_part >= out_parts || out_parts > QENG_HDR_MAX_PARTS || out.bitsPerSample[tag_part] != 8 ||
        out.bytesPerLine[tag_part] < width)
        return AddFamily::no_part;
    got.in_line_bytes = line_bytes_of(in, parts_of(in));
    got.tag_offset = line_bytes_of(out, tag_part);
    got.out_line_bytes = line_bytes_of(out, out_parts);
    if (got.out_line_bytes < got.in_line_bytes || got.out_line_bytes > 0x7fffffffu) return AddFamily::no_part;
    return AddFamily::added;
}

}  // namespace imgforge::toolkit::analysis
