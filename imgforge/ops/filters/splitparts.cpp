// The splitparts operation: splits one image into an image of its image parts (or one image
// per image part with "image:"), an image of its mask parts and an image of its omega
// parts, on the multiple-output line shape. Exports the init point QEngSplitParts.
//
// Each output header's "Parts" section says which parts of the source it holds, as the
// joinparts operation reads it back: the image outputs carry the source's "Photometry"
// fields there too, and every output that is not the whole image part set is described as
// "grayLinear". An image without mask or omega parts passes through unchanged.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/interleave.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_state.h"
#include "qeng_textdata.h"

namespace imgforge::filters {
namespace {

constexpr int max_outputs = QENG_HDR_MAX_PARTS;

// One output: the run of source samples (parts) it takes, from first on.
struct Slot {
    unsigned first = 0, count = 0;
};

struct SplitPlan {
    bool pixel = false;
    unsigned depth = 8;         // pixel interleave: every part's
    unsigned samples = 0;       // pixel interleave: samples a source pixel holds
    std::uint32_t pixels = 0;
    std::vector<Slot> slots;
    // Scanline interleave: each output's bytes are a run of the source line. Pixel interleave
    // with one part an output: each output's line bytes.
    std::vector<std::size_t> offsets, bytes;
    bool one_part_each = false;
    opkit::HeaderList headers;
};

struct SplitOp {
    opkit::OpHead head;
    opkit::Owned<SplitPlan> plan;
};

// The input's shape, checked where the operation first reads it.
const opkit::InputRules splitparts_shape = opkit::InputRules().dimensions_text("Expected two-dimensional image");

const char* const splitparts_args[] = {"input:h", "image:", nullptr};
const char* const splitparts_formats[] = {
    "image(1,2,4,8,16) mask(1,2,4,8,16) omega(1,2,4,8,16) interleave(scanline,pixel) pad(*)", nullptr};
const char* const splitparts_categories[] = {"dataflow", nullptr};

struct HdrFree {
    void operator()(QEHdr* h) const noexcept { QEHdrFree(h); }
};
using HdrPtr = std::unique_ptr<QEHdr, HdrFree>;

// Sets a field of the text; the header calls leave the text as it was when memory runs out.
void set_param(HdrPtr& text, const char* section, const char* field, const char* value) {
    text.reset(QEHdrSetHeaderParam(text.release(), section, field, value));
    const char* now = QEHdrGetHeaderParam(text.get(), section, field);
    if (now == nullptr || std::strcmp(now, value) != 0) throw std::bad_alloc();
}

int scanline_work(QEBase* b, unsigned char** in, unsigned char** out) {
    const SplitPlan& p = *opkit::op_of<SplitOp>(b).plan;
    for (std::size_t k = 0; k < p.slots.size(); ++k) std::memcpy(out[k], in[0] + p.offsets[k], p.bytes[k]);
    return 1;
}

// Gathers `count` samples of `size` bytes at `first` of every source pixel of `stride`
// samples into a packed line.
template <std::size_t size>
void gather_bytes(const unsigned char* src, unsigned char* dst, std::uint32_t pixels, unsigned stride,
                  unsigned first, unsigned count) {
    const std::size_t step = std::size_t(stride) * size, take = std::size_t(count) * size;
    src += std::size_t(first) * size;
    switch (take) {  // the common widths as constants, so each copy is one move
    case 1:
        for (std::uint32_t x = 0; x < pixels; ++x) dst[x] = src[x * step];
        return;
    case 2:
        for (std::uint32_t x = 0; x < pixels; ++x) std::memcpy(dst + 2 * std::size_t(x), src + x * step, 2);
        return;
    case 3:
        for (std::uint32_t x = 0; x < pixels; ++x) std::memcpy(dst + 3 * std::size_t(x), src + x * step, 3);
        return;
    case 4:
        for (std::uint32_t x = 0; x < pixels; ++x) std::memcpy(dst + 4 * std::size_t(x), src + x * step, 4);
        return;
    default:
        for (std::uint32_t x = 0; x < pixels; ++x) std::memcpy(dst + take * x, src + x * step, take);
    }
}

int pixel_work(QEBase* b, unsigned char** in, unsigned char** out) {
    const SplitPlan& p = *opkit::op_of<SplitOp>(b).plan;
    const unsigned char* src = in[0];
    if (p.one_part_each) {
        // One part an output: the engine's deinterleave straight into the output lines.
        const std::size_t used = (std::size_t(p.pixels) * p.depth + 7) / 8;
        interleave_to_planes(src, out, p.samples, p.pixels, p.depth);
        for (std::size_t k = 0; k < p.slots.size(); ++k) std::memset(out[k] + used, 0, p.bytes[k] - used);
        return 1;
    }
    if (p.depth == 8 || p.depth == 16) {
        for (std::size_t k = 0; k < p.slots.size(); ++k) {
            const Slot& s = p.slots[k];
            if (p.depth == 8)
                gather_bytes<1>(src, out[k], p.pixels, p.samples, s.first, s.count);
            else
                gather_bytes<2>(src, out[k], p.pixels, p.samples, s.first, s.count);
        }
        return 1;
    }
    // Samples of 1, 2 and 4 bits, most significant first; each output's bit position starts
    // at 0 with the line.
    const unsigned d = p.depth, mask = (1u << d) - 1u;
    for (std::size_t k = 0; k < p.slots.size(); ++k) {
        const Slot& s = p.slots[k];
        unsigned char* o = out[k];
        std::memset(o, 0, (std::size_t(p.pixels) * s.count * d + 7) / 8);
        std::size_t to = 0;
        for (std::uint32_t x = 0; x < p.pixels; ++x)
            for (unsigned c = 0; c < s.count; ++c, to += d) {
                const std::size_t from = (std::size_t(x) * p.samples + s.first + c) * d;
                const unsigned v = (unsigned(src[from >> 3]) >> (8 - d - (from & 7))) & mask;
                o[to >> 3] = static_cast<unsigned char>(o[to >> 3] | (v << (8 - d - (to & 7))));
            }
    }
    return 1;
}

// Appends copies of the fields of the source text's "Photometry" section to the output's
// "Parts" section, unless it has a non-empty one already. False when nothing was copied.
bool photometry_to_parts(QEHdr* source, QEngHeaderStruct& out) {
    const QEngUserCMData* have = QEngGetUserCMData(out.rest, nullptr, "Parts", nullptr);
    if (have != nullptr && have->child != nullptr) return false;
    const QEngUserCMData* photometry = QEngGetUserCMData(source, nullptr, "Photometry", nullptr);
    if (photometry == nullptr || photometry->kind != QENG_UCM_KIND_SECTION || photometry->child == nullptr) return false;
    QEHdr* with_section = QEHdrSetHeaderParam(out.rest, "Parts", nullptr, nullptr);
    if (with_section != nullptr) out.rest = with_section;
    QEngUserCMData* parts = QEngGetUserCMData(out.rest, nullptr, "Parts", nullptr);
    if (parts == nullptr) throw std::bad_alloc();
    QEngUserCMData** tail = &parts->child;
    while (*tail != nullptr) tail = &(*tail)->next;
    for (const QEngUserCMData* k = photometry->child; k != nullptr; k = k->next) {
        if (k->kind != QENG_UCM_KIND_KEY) continue;
        QEngUserCMData one = *k;
        one.next = nullptr;
        QEngUserCMData* copy = QEngUserCMDupData(&one);
        if (copy == nullptr) throw std::bad_alloc();
        *tail = copy;
        tail = &copy->next;
    }
    return true;
}

struct Builder {
    QEngState* st;
    const QEngHeaderStruct& in;
    QEHdrMethods methods;
    QEHdr* in_text;
    std::uint64_t lines_per_chunk;
    bool photometry_refused = false;

    // The bytes of a line of count samples of depth, pixel interleaved, aligned as the input.
    int pixel_line(unsigned count) const {
        int bytes[1] = {0};
        const int depth = int(in.bitsPerSample[0]);
        const std::uint64_t samples = std::uint64_t(in.dims[0]) * count;
        if (samples > 0x7fffffffu) return -1;
        return QEngCalcAlignedBytesArray(bytes, int(in.alignment), 1, &depth, int(samples));
    }

    // Output header of `count` parts from part `first` of the input: the kind's part count
    // in the image slots; with image, the source's "Photometry" kept in "Parts"; list the
    // "Parts" field and its numbers; gray, whether the output is described as "grayLinear".
    QEngHeaderStruct* make(unsigned first, unsigned count, bool image, const char* list, int number_from, bool gray,
                           const char* space_name) {
        std::unique_ptr<QEngHeaderStruct, void (*)(QEngHeaderStruct*)> copy(
            in.copy(const_cast<QEngHeaderStruct*>(&in)), opkit::free_header_object);
        if (!copy) throw std::bad_alloc();
        QEngHeaderStruct& h = *copy;
        h.imageParts = count;
        h.maskParts = 0;
        h.extraParts = 0;
        const bool pixel = in.interleave == QENG_INTERLEAVE_PIXEL;
        std::uint32_t bits[QENG_HDR_MAX_PARTS] = {}, line[QENG_HDR_MAX_PARTS] = {};
        std::uint64_t total = 0;
        for (unsigned k = 0; k < count; ++k) {
            bits[k] = in.bitsPerSample[pixel ? 0 : first + k];
            line[k] = pixel ? 0 : in.bytesPerLine[first + k];
            total += line[k];
        }
        if (pixel) {
            const int r = pixel_line(count);
            if (r < 0) return nullptr;
            line[0] = std::uint32_t(r);
            total = std::uint32_t(r);
        }
        std::memcpy(h.bitsPerSample, bits, sizeof bits);
        std::memcpy(h.bytesPerLine, line, sizeof line);
        if (gray) h.photometry = QENG_COLOR_GRAY_LINEAR;
        if (image && !photometry_to_parts(in_text, h) && !photometry_refused) {
            // The split goes on: joinparts then gives the image the default colour space.
            fail(st, msg::input_format, -1, "Error copying photometry informaiton");
            photometry_refused = true;
        }
        QEHdr* text = nullptr;
        const int written = QEHdrFromHeader(methods, &h, &text);
        HdrPtr owned(text);
        if (written != 1 || text == nullptr) throw std::bad_alloc();
        std::vector<int> numbers;
        for (unsigned k = 0; k < count; ++k) numbers.push_back(number_from + int(k));
        owned.reset(QEHdrSetHeaderInts(owned.release(), "Parts", list, numbers.data(), int(count), int(count)));
        if (QEHdrCheckHeaderParam(owned.get(), "Parts", list) != 1) throw std::bad_alloc();
        if (space_name != nullptr) {
            set_param(owned, "Parts", "name", space_name);
            owned.reset(QEHdrDeleteHeaderSection(owned.release(), "Photometry"));
        }
        if (gray) set_param(owned, "Photometry", "name", "grayLinear");
        QEngHeaderStruct* made = nullptr;
        const int read = QEHdrToHeader(methods, owned.get(), &made);
        if (read != 1 || made == nullptr) {
            opkit::free_header(made);
            throw std::bad_alloc();
        }
        made->minimumChunk = std::uint32_t(total);
        const std::uint64_t preferred = total * lines_per_chunk;
        made->preferredChunk = std::uint32_t(preferred > 0xffffffffu ? total : preferred);
        return made;
    }
};

bool allowed_depth(std::uint32_t d) { return d == 1 || d == 2 || d == 4 || d == 8 || d == 16; }

int init(SplitOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_input = 0, image_flag = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, splitparts_args, {{&has_input, &input}, {&image_flag}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    auto** list = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || list == nullptr || list[0] == nullptr)
        return opkit::refuse(st, msg::headers, "Requires input headers.");
    int given = 0;
    while (list[given] != nullptr && given < 1024) ++given;
    if (given != 1) return fail(st, msg::headers, -1, "Expected 1 headers but got %d.", given);
    QEngHeaderStruct& in = *list[0];
    if (in.type != QENG_HDR_TYPE_INTERNAL && in.type != QENG_HDR_TYPE_IMAGE_EXT)
        return opkit::refuse(st, msg::input_format, "Expected an image type");
    opkit::Layout lay;  // the line's bytes (filled once the parts are 1 to 36)
    if (const int r = opkit::accept(st, splitparts_formats, in, splitparts_shape, lay); r != 1) return r;
    if (in.compression != 0) return opkit::refuse(st, msg::input_format, "Needs uncompressed image");
    const std::uint64_t all = std::uint64_t{in.imageParts} + in.maskParts + in.extraParts;
    if (all == 0 || all > QENG_HDR_MAX_PARTS)
        return opkit::refuse(st, msg::input_format, "Image must have 1, 2, 4, 8 or 16 bit depths.");
    const unsigned parts = unsigned(all);
    const bool pixel = in.interleave == QENG_INTERLEAVE_PIXEL;
    for (unsigned k = 0; k < (pixel ? 1u : parts); ++k)
        if (!allowed_depth(in.bitsPerSample[k]))
            return opkit::refuse(st, msg::input_format, "Image must have 1, 2, 4, 8 or 16 bit depths.");
    for (unsigned k = 1; k < (pixel ? 1u : parts); ++k)
        if (in.bitsPerSample[k] != in.bitsPerSample[0])
            return opkit::refuse(st, msg::input_format, "Image must have uniform bit depths.");

    auto plan = std::make_unique<SplitPlan>();
    plan->pixel = pixel;
    plan->depth = in.bitsPerSample[0];
    plan->samples = parts;
    plan->pixels = in.dims[0];
    // The lines the shape reads must hold what the line callbacks copy out of them.
    std::uint64_t total = 0;
    if (pixel) {
        total = in.bytesPerLine[0];
        if (total * 8 < std::uint64_t(plan->pixels) * parts * plan->depth)
            return opkit::refuse(st, msg::input_format, "Expected two-dimensional image");
    } else {
        for (unsigned k = 0; k < parts; ++k) {
            if (std::uint64_t(in.bytesPerLine[k]) * 8 < std::uint64_t(plan->pixels) * in.bitsPerSample[k])
                return opkit::refuse(st, msg::input_format, "Expected two-dimensional image");
        }
        total = lay.total_bytes;
    }
    if (total == 0 || total > 0x7fffffffu) return opkit::refuse(st, msg::input_format, "Expected two-dimensional image");

    QEHdrMethods methods{};
    const bool have_manager =
        (in.type == QENG_HDR_TYPE_IMAGE_EXT && QEHdrGetManager_Str("image-ext", "1.0", &methods) == 1) ||
        (in.type == QENG_HDR_TYPE_INTERNAL && QEHdrGetManager_Str("internal", "2.1", &methods) == 1);
    if (!have_manager) return fail(st, msg::processing, -1, "%s: Error getting header manager.", "splitparts");

    const unsigned images = in.imageParts, masks = in.maskParts, omegas = in.extraParts;
    if (masks == 0 && omegas == 0 && (!image_flag || images == 1)) {
        QEngHeaderStruct* inputs[2] = {&in, nullptr};
        return QEBase_NOP(b, inputs, 1);
    }

    QEHdr* in_text = nullptr;
    const int written = QEHdrFromHeader(methods, &in, &in_text);
    HdrPtr in_owned(in_text);
    if (written != 1) throw std::bad_alloc();
    const std::uint64_t lines = in.preferredChunk / total;
    Builder build{st, in, methods, in_text, lines == 0 ? 32 : lines};
    const char* space = QEngClr2Str(in.photometry);
    std::vector<QEngHeaderStruct*> made;
    auto keep = [&](QEngHeaderStruct* h, Slot s) -> bool {
        if (h == nullptr) return false;
        made.push_back(h);
        plan->slots.push_back(s);
        return true;
    };
    bool ok = true;
    try {
        if (images > 0 && image_flag) {
            for (unsigned j = 0; j < images && ok; ++j)
                ok = keep(build.make(j, 1, true, "Image", int(j) + 1, true, space != nullptr ? space : ""), {j, 1});
        } else if (images > 0) {
            ok = keep(build.make(0, images, true, "Image", 1, false, nullptr), {0, images});
        }
        if (ok && masks > 0) ok = keep(build.make(images, masks, false, "Mask", 1, true, nullptr), {images, masks});
        if (ok && omegas > 0)
            ok = keep(build.make(images + masks, omegas, false, "Omega", 1, true, nullptr), {images + masks, omegas});
    } catch (...) {
        for (QEngHeaderStruct*& h : made) opkit::free_header(h);
        throw;
    }
    const unsigned count = unsigned(made.size());
    if (!plan->headers.make(count)) {
        for (QEngHeaderStruct*& h : made) opkit::free_header(h);
        throw std::bad_alloc();
    }
    for (unsigned k = 0; k < count; ++k) plan->headers.put(k, made[k]);
    if (!ok) return opkit::refuse(st, msg::input_format, "Expected two-dimensional image");
    if (count > max_outputs) return opkit::refuse(st, msg::input_format, "Expected two-dimensional image");

    if (!pixel) {
        std::vector<std::size_t> at(parts + 1, 0);
        for (unsigned k = 0; k < parts; ++k) at[k + 1] = at[k] + in.bytesPerLine[k];
        for (const Slot& s : plan->slots) {
            plan->offsets.push_back(at[s.first]);
            plan->bytes.push_back(at[s.first + s.count] - at[s.first]);
        }
    }
    if (pixel && plan->slots.size() == parts) {  // every slot then holds one part, in order
        for (unsigned k = 0; k < count; ++k) plan->bytes.push_back(made[k]->bytesPerLine[0]);
        plan->one_part_each = true;
    }
    b->workCallback.mimo = pixel ? pixel_work : scanline_work;
    QEngHeaderStruct* inputs[2] = {&in, nullptr};
    QEngHeaderStruct** outputs = plan->headers.get();
    op.plan = std::move(plan);
    return QEBase_MIMO(b, inputs, 1, outputs, count);
}

}  // namespace

extern "C" IMGFORGE_API int QEngSplitParts(QEngArgv argv, QEngState** state) {
    return opkit::run_op<SplitOp>(state, "splitparts", {}, [&](SplitOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc splitparts_descriptor =
    opkit::Describe("splitparts", "QEngSplitParts", QEngSplitParts)
        .args(splitparts_args)
        .outputs(-1)
        .synchronous(false)
        .formats(splitparts_formats)
        .about("split an image into its separations: images, mask, and omega",
               "file://${QE_RELEASE}/doc/xml/qeng/splitparts.xml")
        .categories(splitparts_categories);

}  // namespace imgforge::filters
