// The auto-window line filter: from the pixels of one source tag (htProtect.yes,
// regionGrow.yes or nonBackgnd.yes), drops on every scanline the short runs that nothing
// above supports and writes what is left as awLineFilt.yes. Exports the init point
// QEngAwLineFilt.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_tags.h"
#include "toolkit/analysis/tag_family.h"

namespace imgforge::toolkit::analysis {
namespace awlinefilt {
namespace {

constexpr int default_min_length = 50;
constexpr const char* source_families[] = {"htProtect", "regionGrow", "nonBackgnd"};

struct AwLineFiltOp {
    opkit::OpHead head;
    unsigned min_length;
    std::uint32_t width;
    AddedFamily placed;
    std::size_t source_offset;                // of the source tag's part within a line
    unsigned char source_mask, source_bits;   // the source tag's run and value in its byte
    opkit::Owned<unsigned char[]> marks;   // two lines: the current one and the one above
    bool current_second;
};

AwLineFiltOp& op_of(QEBase* b) { return opkit::op_of<AwLineFiltOp>(b); }

int begin_image(QEBase* b) {
    AwLineFiltOp& op = op_of(b);
    std::fill_n(op.marks.get(), std::size_t(op.width) * 2, std::uint8_t{0});  // nothing above the first line
    op.current_second = false;
    return 1;
}

// A run of equal marks [a, b) stays when it is long counted from the region start s, or
// when a pixel of it has the mark of the pixel above; else it takes the next run's mark
// (0 at the line's end, where there is none) and the region goes on.
void filter(unsigned char* cur, const unsigned char* above, std::uint32_t w, unsigned min_length) {
    std::uint32_t s = 0;
    for (std::uint32_t a = 0; a < w;) {
        const unsigned char m = cur[a];
        std::uint32_t b = a + 1;
        while (b < w && cur[b] == m) ++b;
        bool keep = b - s > min_length;
        for (std::uint32_t x = a; !keep && x < b; ++x) keep = cur[x] == above[x];
        if (keep)
            s = b;
        else
            std::fill(cur + a, cur + b, b < w ? cur[b] : std::uint8_t{0});
        a = b;
    }
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    AwLineFiltOp& op = op_of(b);
    const std::uint32_t w = op.width;
    unsigned char* cur = op.marks.get() + (op.current_second ? w : 0);
    const unsigned char* above = op.marks.get() + (op.current_second ? 0 : w);
    op.current_second = !op.current_second;
    const unsigned char* src = in + op.source_offset;
    for (std::uint32_t x = 0; x < w; ++x) cur[x] = (src[x] & op.source_mask) == op.source_bits ? 1 : 0;
    filter(cur, above, w, op.min_length);
    std::memmove(out, in, op.placed.in_line_bytes);
    std::memset(out + op.placed.in_line_bytes, 0, op.placed.out_line_bytes - op.placed.in_line_bytes);
    unsigned char* tags = out + op.placed.tag_offset;
    for (std::uint32_t x = 0; x < w; ++x)
        if (cur[x] != 0) tags[x] = static_cast<unsigned char>((tags[x] & op.placed.keep) | op.placed.id);
    return 1;
}

// Each header's dimensions, whatever its sizes.
const opkit::InputRules awlinefilt_shape =
    opkit::InputRules().dimensions_text("QEngAWLineFilt: Image must be 2 dimentional.", {true, true, 0});

const char* const awlinefilt_args[] = {"minlength:i", "input:h", nullptr};
const int any_depth[] = {-1};
const char* const awlinefilt_categories[] = {"segmentor", nullptr};

void free_tags(QEngHeaderTags* t) noexcept { QEngReleaseHeaderTags(t); }
using TagSet = opkit::Handle<QEngHeaderTags, free_tags>;

int init(AwLineFiltOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_min = 0, min_length = default_min_length, has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, awlinefilt_args, {{&has_min, &min_length}, {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngAwLineFilt:  Error parsing arguments.");
    if (!has_min) min_length = default_min_length;
    if (min_length < 1) return opkit::refuse(st, msg::arguments, "QEngAwLineFilt:  minimum length must be > 1.");
    op.min_length = unsigned(min_length);
    auto** headers = static_cast<QEngHeaderStruct**>(has_input ? input : nullptr);
    if (headers == nullptr || headers[0] == nullptr)
        return opkit::refuse(st, msg::headers, "QEngAwLineFilt:  Requires 1 input header.");
    int count = 0;
    bool refused = false;
    for (; headers[count] != nullptr; ++count) {
        const QEngHeaderStruct& h = *headers[count];
        opkit::Layout seen;
        if (opkit::accept(st, nullptr, h, awlinefilt_shape, seen) != 1) refused = true;
        if (h.interleave != QENG_INTERLEAVE_SCANLINE && h.imageParts + h.maskParts + h.extraParts > 1)
            refused = fail(st, msg::input_format, -1, "QEngAWLineFilt: Image must be scanline interleave.") != 0;
        if (h.compression != 0)
            refused = fail(st, msg::input_format, -1, "QEngAWLineFilt: Image must be uncompressed data.") != 0;
    }
    if (count != 1) return fail(st, msg::headers, -1, "QEngAwLineFilt:  Expected 1 headers but got %d.", count);
    if (refused) return -1;
    QEngHeaderStruct* in = headers[0];
    op.width = in->dims[0];

    // The tag services give no set both for a header without tags and when memory runs
    // out: a header that places a supported family tells them apart.
    bool places_source = false;
    for (const char* want : source_families) places_source = places_source || has_tag(in->rest, want, "yes");
    TagSet set;
    set.reset(QEngGetHeaderTags(in->rest, nullptr));
    if (!set && places_source) return opkit::refuse(st, msg::allocation, "QEngAwLineFilt:  Error reading the Omega Tags.");
    if (!set)
        return opkit::refuse(st, msg::input_format,
                             "QEngAwLineFilt:  Image must contain Omega Tags. Error creating Omega             Structure.");
    FamilyNames names;
    names.count = QEngGetOmegaTagFamily(set.get(), names.slot, FamilyNames::most);
    if (names.count <= 0 && places_source)
        return opkit::refuse(st, msg::allocation, "QEngAwLineFilt:  Error reading the Omega Tags.");
    if (names.count <= 0)
        return opkit::refuse(st, msg::input_format, "QEngAwLineFilt:  Image must contain Omega Tags. No tag families found.");
    // The first supported family that the image also places: a family the definitions
    // know but the header leaves out has no pixels to filter.
    const char* source = nullptr;
    int channel = -1;
    for (int f = 0; f < names.count && f < FamilyNames::most && source == nullptr; ++f) {
        if (names.slot[f] == nullptr) continue;
        for (const char* want : source_families) {
            if (std::string_view(names.slot[f]) != want) continue;
            int start = -1, width = -1, value = -1;
            QEngGetOmegaTagUsage(in->rest, want, "yes", &channel, &start, &width, &value);
            if (channel >= 0) source = want;
        }
    }
    const std::uint32_t source_part = in->imageParts + in->maskParts + std::uint32_t(channel < 0 ? 0 : channel);
    const std::uint32_t parts = in->imageParts + in->maskParts + in->extraParts;
    if (source == nullptr || source_part >= parts || parts > QENG_HDR_MAX_PARTS || in->bitsPerSample[source_part] != 8 ||
        in->bytesPerLine[source_part] < op.width)
        return opkit::refuse(st, msg::input_format,
                             "QEngAwLineFilt: No supported Omega Tag family found in image                 (need "
                             "htProtect, regionGrow, or nonBackgnd).");
    unsigned char keep = 0;
    QEngTagNameToMaskID(in->rest, source, "yes", &keep, &op.source_bits);
    op.source_mask = static_cast<unsigned char>(~keep);
    op.source_offset = line_bytes_of(*in, source_part);
    if (has_tag(in->rest, "awLineFilt", "yes"))
        return opkit::refuse(st, msg::input_format, "QEngAwLineFilt: awLineFilt tag is already in the image.");

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "QEngAwLineFilt:  Error creating output headers.");
    switch (add_tag_family(*in, *out, "awLineFilt.1: yes", "awLineFilt", "yes", op.placed)) {
    case AddFamily::added:
        break;
    case AddFamily::no_memory:
        return opkit::refuse(st, msg::allocation, "QEngAwLineFilt:  Not able to add awLineFilt tag family to image.");
    case AddFamily::refused:
    case AddFamily::no_part:
        return opkit::refuse(st, msg::processing, "QEngAwLineFilt:  Not able to add awLineFilt tag family to image.");
    case AddFamily::no_id:
        return opkit::refuse(st, msg::processing, "QEngAwLineFilt:  No tag id for awLineFilt tag family.");
    }
    op.marks.reset(new (std::nothrow) unsigned char[std::size_t(op.width) * 2 + 1]());
    if (!op.marks) return opkit::refuse(st, msg::allocation, "QEngAwLineFilt:  Error allocating mark buffers.");
    opkit::size_chunks(*out, *in, op.placed.in_line_bytes, op.placed.out_line_bytes);
    b->workCallback.siso = work;
    return QEBase_SISO(b, in, out, 0);
}

}  // namespace
}  // namespace awlinefilt

extern "C" IMGFORGE_API int QEngAwLineFilt(QEngArgv argv, QEngState** state) {
    return opkit::run_op<awlinefilt::AwLineFiltOp>(state, "QEngAwLineFilt", {awlinefilt::begin_image},
                                                   [&](awlinefilt::AwLineFiltOp& op) { return awlinefilt::init(op, argv); });
}

namespace awlinefilt {
extern const QEngFuncDesc descriptor =
    opkit::Describe("awlinefilt", "QEngAwLineFilt", QEngAwLineFilt)
        .args(awlinefilt_args)
        .interleaves(QENG_DESC_SCANLINE)
        .bit_depths(any_depth)
        .about("changes background Omega Tags not meeting the minimum length specified", nullptr)
        .categories(awlinefilt_categories);
}  // namespace awlinefilt

}  // namespace imgforge::toolkit::analysis
