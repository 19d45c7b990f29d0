// The joinparts operation (QEngJoinparts) on the multiple-input line shape: images of one
// size joined into one image whose separations are taken from the inputs.
//
// Set-up reads each input's "Parts" section through its text header and fills a table per
// kind (image, mask, extra) of which input separation supplies each part number; the
// numbers of a kind must then run 1, 2, ... so that the output's separations are the
// table rows in order. Every output line is assembled from the current line of each input
// by that table: rows copied for plane layouts, samples moved for pixel interleave.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "flow/paths.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_pathops.h"
#include "qeng_shape.h"
#include "qeng_textdata.h"

namespace imgforge::flow_paths {
namespace {

// Each row of the tables below has this many entries plus one, so a part number indexes its row
// directly and slot 0 stays unused.
constexpr int max_part_number = 36;
constexpr int kinds = 3;
// The position in this array is the kind index everywhere: in the collision texts, the input
// counts, the source table and the part counts. It also fixes the order in which an input's
// separations are matched to its lists, and the order of kinds in the output.
const char* const kind_lists[kinds] = {"Image", "Mask", "Omega"};
// Refused under msg::headers.
const char* const collision[kinds] = {"Image collision.  See documentation.",
                                      "Mask collision.  See documentation.",
                                      "Omega collision.  See documentation."};

const char* const joinparts_args[] = {"input:h", nullptr};
const char* const joinparts_formats[] = {
    "image(1,2,4,8,16) mask(1,2,4,8,16) omega(1,2,4,8,16) uniform(image+mask+omega) pad(*)", nullptr};
const char* const joinparts_categories[] = {"dataflow", nullptr};

// One cell of the source table: the input's position in the input list and the zero-based
// separation within that input.
struct Source {
    int input = -1;  // -1: the part number is not taken
    int sep = 0;
};

// An output separation: where its samples lie in its input's line.
struct Take {
    int input = 0;
    std::size_t offset = 0;  // plane layouts: byte offset of the row in the line
    std::size_t bytes = 0;   // plane layouts: bytes of the row
    std::size_t sample = 0;  // pixel interleave: the sample's index within the input pixel
    std::size_t stride = 1;  // pixel interleave: samples per input pixel
};

// The vectors hold one entry per separation. For pixel interleave the byte counts and offsets are
// 0, because there the separations have no rows of their own.
struct InputLayout {
    int counts[kinds] = {0, 0, 0};
    int seps = 0;
    std::vector<std::uint32_t> depth, bytes;
    std::vector<std::size_t> offset;
};

// Filled once by set_up and only read by the work functions, which reach it through the operation.
// The operation owns it because the engine is handed pointers to its arrays.
struct JoinPlan {
    // One entry per output separation, in output order; the work functions depend on that order to
    // know where each sample goes.
    std::vector<Take> takes;
    bool pixel = false;
    unsigned depth = 8;       // pixel interleave
    std::size_t pixels = 0;
    std::size_t out_line = 0;
    // The closing null is added only at the end of set_up; until then the size is the number of
    // inputs.
    std::vector<QEngHeaderStruct*> inputs;  // null-ended
    QEngHeaderStruct* outputs[2] = {nullptr, nullptr};
};

struct JoinOp {
    opkit::OpHead head;
    opkit::Owned<JoinPlan> plan;
};

// Lets set_up return from any check without freeing the text headers by hand.
struct HdrFree {
    void operator()(QEHdr* h) const noexcept { QEHdrFree(h); }
};
using HdrPtr = std::unique_ptr<QEHdr, HdrFree>;

// The output rows are packed one after another, so the output position is just the sum of the rows
// already copied. With rows of 100 and 50 bytes, the third row starts at byte 150. Depths may
// differ between rows, as no sample is looked at.
int plane_work(QEBase* b, unsigned char** in, unsigned char** out) {
    const JoinPlan& p = *opkit::op_of<JoinOp>(b).plan;
    unsigned char* o = out[0];
    for (const Take& t : p.takes) {
        std::memcpy(o, in[t.input] + t.offset, t.bytes);
        o += t.bytes;
    }
    return 1;
}

int pixel_work(QEBase* b, unsigned char** in, unsigned char** out) {
    const JoinPlan& p = *opkit::op_of<JoinOp>(b).plan;
    unsigned char* o = out[0];
    const std::size_t n = p.takes.size();
    // The branch for small depths ORs samples into the output bytes, so they must start at zero.
    // It also gives the alignment bytes after the last sample a fixed value.
    std::memset(o, 0, p.out_line);
    if (p.depth >= 8) {
        const std::size_t bytes = p.depth / 8;
        // Going separation by separation keeps both steps constant. With 8-bit inputs of 3 and 1
        // samples, n is 4: sample 2 of the first input is read at bytes 2, 5, 8 and written at
        // bytes 2, 6, 10.
        for (std::size_t j = 0; j < n; ++j) {
            const Take& t = p.takes[j];
            const unsigned char* src = in[t.input] + t.sample * bytes;
            unsigned char* dst = o + j * bytes;
            for (std::size_t x = 0; x < p.pixels; ++x) {
                // Copying bytes keeps a 16-bit sample's byte order and needs no alignment of
                // either line.
                std::memcpy(dst, src, bytes);
                src += t.stride * bytes;
                dst += n * bytes;
            }
        }
        return 1;
    }
    // Depths 1, 2 and 4 remain here. Each divides 8, so a sample never crosses a byte boundary and
    // one byte read and one byte written are enough.
    const unsigned d = p.depth, mask = (1u << d) - 1;
    for (std::size_t j = 0; j < n; ++j) {
        const Take& t = p.takes[j];
        const unsigned char* src = in[t.input];
        for (std::size_t x = 0; x < p.pixels; ++x) {
            // Bit positions count from the high end of each byte. With d = 2, stride 1, sample 0,
            // n = 3, j = 1 and x = 2, from is 4 and to is 14: the source byte 0 is shifted right
            // by 2, and the value goes unshifted into the low bits of output byte 1.
            const std::size_t from = (x * t.stride + t.sample) * d, to = (x * n + j) * d;
            const unsigned v = (unsigned(src[from >> 3]) >> (8 - d - (from & 7))) & mask;
            o[to >> 3] = static_cast<unsigned char>(o[to >> 3] | (v << (8 - d - (to & 7))));
        }
    }
    return 1;
}

bool layout_of(const QEngHeaderStruct& h, InputLayout& l) {
    // Capping each count at 64 keeps the sum at 192 or less, so a huge header value cannot
    // overflow the int before the range check.
    l.counts[0] = int(std::min<std::uint32_t>(h.imageParts, 64));
    l.counts[1] = int(std::min<std::uint32_t>(h.maskParts, 64));
    l.counts[2] = int(std::min<std::uint32_t>(h.extraParts, 64));
    l.seps = l.counts[0] + l.counts[1] + l.counts[2];
    // This must come before the loop below, which indexes the header's per-separation arrays up to
    // seps.
    if (l.seps < 1 || l.seps > QENG_HDR_MAX_PARTS || h.compression != 0) return false;
    if (!opkit::takes_dimensions({false, true, 0xffffffu, 1}, h)) return false;
    const bool pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    for (int s = 0; s < l.seps; ++s) {
        // With pixel interleave only the first entry is read, and its depth stands for every
        // separation.
        const std::uint32_t d = pixel ? h.bitsPerSample[0] : h.bitsPerSample[s];
        l.depth.push_back(d);
        l.bytes.push_back(pixel ? 0 : h.bytesPerLine[s]);
        l.offset.push_back(pixel ? 0 : std::size_t(opkit::bytes_before(h, unsigned(s))));
    }
    std::uint64_t total = pixel ? 0 : opkit::bytes_before(h, unsigned(l.seps));
    if (pixel) {
        const std::uint32_t d = h.bitsPerSample[0];
        // pixel_work handles whole bytes and depths that divide 8, nothing else. Plane layouts
        // skip this check because their rows are copied whole.
        if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16) return false;
        // The line must hold every sample the pixel path reads.
        if (std::uint64_t(h.bytesPerLine[0]) * 8 < std::uint64_t(h.dims[0]) * unsigned(l.seps) * d) return false;
        total = h.bytesPerLine[0];
    }
    return total <= 0x7fffffffu;
}

// Reads one "Parts" list: its values into out (at most max_part_number + 1). False when the
// field is missing.
bool read_list(QEHdr* hdr, const char* field, std::vector<int>& out) {
    if (QEHdrCheckHeaderParam(hdr, "Parts", field) != 1) return false;
    // There are 37 slots for numbers that may only be 1 to 36, so a full array must contain a
    // repeated or out-of-range number, and set_up then refuses it.
    int values[max_part_number + 1] = {};
    int count = max_part_number + 1;
    if (QEHdrGetHeaderInts(hdr, "Parts", field, values, &count) != 1) return false;
    // The count is clamped again because the call writes to it, and the copy must stay inside the
    // array.
    out.assign(values, values + std::min(count, max_part_number + 1));
    // A list longer than any kind can hold keeps one entry too many, so it is refused.
    return true;
}

// Writes the fields of the supplier's "Parts" section into the output's "Photometry"
// section, each replacing a field of its name. False when there is no such section.
bool parts_to_photometry(QEHdr* supplier, QEngHeaderStruct& out) {
    QEngUserCMData* parts = QEngGetUserCMData(supplier, nullptr, "Parts", nullptr);
    if (parts == nullptr || parts->kind != QENG_UCM_KIND_SECTION) return false;
    // Each of these header calls returns the list to keep, so out.rest is reassigned every time.
    out.rest = QEHdrSetHeaderParam(out.rest, "Photometry", nullptr, nullptr);
    for (const QEngUserCMData* k = parts->child; k != nullptr; k = k->next) {
        // Entries that are not keys, or have no name, are left behind.
        if (k->kind != QENG_UCM_KIND_KEY || k->text == nullptr) continue;
        // Cutting the link on a local copy hands one key alone to the duplicating call, without
        // its following siblings, and leaves the supplier's list untouched.
        QEngUserCMData one = *k;
        one.next = nullptr;
        QEngUserCMData* copy = QEngUserCMDupData(&one);
        if (copy == nullptr) return false;
        out.rest = QEHdrDeleteHeaderField(out.rest, "Photometry", k->text);
        // The section is looked up afresh for each key, since the delete just before may have
        // changed the list.
        QEngUserCMData* section = QEngGetUserCMData(out.rest, nullptr, "Photometry", nullptr);
        if (section == nullptr) {
            // The copy is not linked into the header yet, so nothing else would free it.
            QEngFreeUserCMData(copy);
            return false;
        }
        // Appending at the end keeps the keys in the supplier's order.
        QEngUserCMData** tail = &section->child;
        while (*tail != nullptr) tail = &(*tail)->next;
        *tail = copy;
    }
    // The structure carries the colour space itself; its name is written from there.
    out.rest = QEHdrDeleteHeaderField(out.rest, "Photometry", "name");
    return true;
}

// Works in stages: collect the inputs, fill the source table, check it for gaps, compare the
// inputs with each other, then write the output header and the takes. The first check that fails
// decides the message. The plan moves into the operation only after all of them have passed.
int set_up(JoinOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int has_input = 0;
    void* list_word = nullptr;
    if (opkit::parse_args(argv, joinparts_args, {{&has_input, &list_word}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    auto** list = static_cast<QEngHeaderStruct**>(list_word);
    auto plan = std::make_unique<JoinPlan>();
    while (has_input && list != nullptr && list[plan->inputs.size()] != nullptr && plan->inputs.size() < 1024)
        plan->inputs.push_back(list[plan->inputs.size()]);
    const int count = int(plan->inputs.size());
    if (count == 0) return opkit::refuse(st, msg::headers, "Requires one or more input headers.");
    const QEngHeaderStruct& first = *plan->inputs[0];

    QEHdrMethods methods{};
    // The first input's type picks the one set of methods that builds the text header of every
    // input.
    const bool have_manager = (first.type == QENG_HDR_TYPE_IMAGE_EXT && QEHdrGetManager_Str("image-ext", "1.0", &methods) == 1) ||
                              (first.type == QENG_HDR_TYPE_INTERNAL && QEHdrGetManager_Str("internal", "2.1", &methods) == 1);
    if (!have_manager) return opkit::refuse(st, msg::processing, "joinparts: Error getting header manager.");

    std::vector<InputLayout> layouts(static_cast<std::size_t>(count));
    std::vector<HdrPtr> texts;
    // table[k][n] says who supplies part n of kind k, and met[k] counts the filled cells of that
    // kind.
    Source table[kinds][max_part_number + 1];
    int met[kinds] = {0, 0, 0};
    std::string name;
    bool have_name = false;
    for (int c = 0; c < count; ++c) {
        QEngHeaderStruct& h = *plan->inputs[std::size_t(c)];
        if (!layout_of(h, layouts[std::size_t(c)]))
            return opkit::refuse(st, msg::input_format, "Unsupported input layout.");
        const int seps = layouts[std::size_t(c)].seps;
        QEHdr* text = nullptr;
        QEHdrFromHeader(methods, &h, &text);
        // Owned at once, so a refusal later in the loop still frees it. The headers are kept after
        // the loop because the supplier's is needed for the photometry.
        texts.emplace_back(text);
        std::vector<int> lists[kinds];
        bool has_list[kinds];
        for (int k = 0; k < kinds; ++k) has_list[k] = read_list(text, kind_lists[k], lists[k]);
        // An input without any list has all its separations, masks and extras included, taken as
        // image parts. Two such inputs with 3 and 1 separations supply image parts 1 to 3 and 4.
        if (!has_list[0] && !has_list[1] && !has_list[2]) {
            for (int s = 0; s < seps; ++s) {
                // The next number follows the count of parts so far, not the highest number used.
                // If an earlier input listed only image part 2, met is 1, this asks for 2 as well,
                // and the join is refused as a collision.
                const int n = met[0] + 1;
                if (n > max_part_number)
                    return opkit::refuse(st, msg::headers, "Part numbers must be 1 to 36.");
                if (table[0][n].input >= 0) return opkit::refuse(st, msg::headers, collision[0]);
                table[0][n] = Source{c, s};
                ++met[0];
            }
            continue;
        }
        // Only the first input with an image list is asked for the name; if it has none, later
        // inputs are not tried.
        if (has_list[0] && !have_name) {
            const char* v = QEHdrGetHeaderParam(text, "Parts", "name");
            name = v != nullptr ? v : "";
            have_name = true;
        }
        // Runs on across the kinds: an input with Image 3 and Mask 1 supplies image part 3 from
        // its separation 0 and mask part 1 from its separation 1.
        int sep = 0;
        for (int k = 0; k < kinds; ++k) {
            for (int n : lists[k]) {
                if (n < 1 || n > max_part_number)
                    return opkit::refuse(st, msg::headers, "Part numbers must be 1 to 36.");
                if (sep >= seps)
                    return opkit::refuse(st, msg::headers,
                                         "A Parts list names more separations than its input has.");
                // Catches a number repeated within one list as well as one used by two inputs.
                if (table[k][n].input >= 0) return opkit::refuse(st, msg::headers, collision[k]);
                table[k][n] = Source{c, sep++};
                // Since repeats are refused, met[k] distinct numbers without a gap must be exactly
                // 1 to met[k]. Parts 1 and 3 give a count of 2 with cell 2 empty, which the check
                // after this loop refuses.
                ++met[k];
            }
        }
    }
    // The output's separations of a kind are its part numbers in order; a gap would leave
    // a separation without a source.
    for (int k = 0; k < kinds; ++k)
        for (int n = 1; n <= met[k]; ++n)
            if (table[k][n].input < 0)
                return opkit::refuse(st, msg::headers, "Part numbers of a kind must not have gaps.");

    // Comparing neighbours is enough, because equality carries along the chain; a single input
    // skips the loop.
    for (int c = 1; c < count; ++c) {
        const QEngHeaderStruct& a = *plan->inputs[std::size_t(c - 1)];
        const QEngHeaderStruct& b = *plan->inputs[std::size_t(c)];
        if (a.interleave != b.interleave)
            return opkit::refuse(st, msg::allocation, "Not all input interleaves are the same.");
        if (a.interleave == QENG_INTERLEAVE_PIXEL && a.bitsPerSample[0] != b.bitsPerSample[0])
            return opkit::refuse(st, msg::allocation,
                                 "If pixel interleave, all bit depths must be the same.");
        const std::uint32_t ah = opkit::dimension(a, 1), bh = opkit::dimension(b, 1);
        if (a.dims[0] != b.dims[0] || ah != bh)
            return opkit::refuse(st, msg::allocation,
                                 "Inputs are not all the same size. Pad the images to have the same pixels "
                                 "and scanlines.");
    }
    const int total_out = met[0] + met[1] + met[2];
    if (total_out == 0) return opkit::refuse(st, msg::input_format, "No output separations.");

    // The input that supplies image part 1 gives the output its header and photometry, wherever it
    // stands in the list. Without image parts it is the first input.
    const int supplier = met[0] > 0 ? table[0][1].input : 0;
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, plan->inputs[std::size_t(supplier)]);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input headers.");
    // Must precede the loop that writes the output's per-separation arrays by index.
    if (total_out > QENG_HDR_MAX_PARTS) return opkit::refuse(st, msg::allocation, "Error during full init.");

    plan->pixel = first.interleave == QENG_INTERLEAVE_PIXEL;
    plan->pixels = first.dims[0];
    // The copied header still holds the supplier's values, which would otherwise remain in entries
    // past the output's last separation.
    std::fill(std::begin(out->bitsPerSample), std::end(out->bitsPerSample), 0u);
    std::fill(std::begin(out->bytesPerLine), std::end(out->bytesPerLine), 0u);
    // Summed in 64 bits so that the limit can be tested before the value is narrowed.
    std::uint64_t line = 0;
    int j = 0;
    for (int k = 0; k < kinds; ++k)
        for (int n = 1; n <= met[k]; ++n, ++j) {
            const Source s = table[k][n];
            const InputLayout& l = layouts[std::size_t(s.input)];
            Take t;
            t.input = s.input;
            t.offset = l.offset[std::size_t(s.sep)];
            t.bytes = l.bytes[std::size_t(s.sep)];
            t.sample = std::size_t(s.sep);
            t.stride = std::size_t(l.seps);
            plan->takes.push_back(t);
            out->bitsPerSample[j] = l.depth[std::size_t(s.sep)];
            // For pixel interleave this writes 0; the first entry gets the full row length below.
            out->bytesPerLine[j] = std::uint32_t(t.bytes);
            line += t.bytes;
        }
    if (plan->pixel) {
        plan->depth = first.bitsPerSample[0];
        // The joined pixel row, aligned as the first input's rows are.
        int bytes[1] = {0};
        const int depth = int(plan->depth);
        const std::uint64_t samples = std::uint64_t(plan->pixels) * unsigned(total_out);
        // The row is measured as a single separation of pixels times parts: 100 pixels with 4
        // parts make 400 samples. The count is tested before its conversion to int, and a negative
        // result is refused like a failed call.
        const int r = samples > 0x7fffffffu ? -1 : QEngCalcAlignedBytesArray(bytes, int(first.alignment), 1, &depth, int(samples));
        if (r < 0) return opkit::refuse(st, msg::allocation, "Error during full init.");
        line = std::uint64_t(r);
        out->bytesPerLine[0] = std::uint32_t(r);
    }
    if (line > 0x7fffffffu) return opkit::refuse(st, msg::allocation, "Error during full init.");
    plan->out_line = std::size_t(line);
    out->imageParts = std::uint32_t(met[0]);
    out->maskParts = std::uint32_t(met[1]);
    out->extraParts = std::uint32_t(met[2]);

    bool matched = false;
    if (met[0] > 0) {
        // The name is used only if its colour has as many parts as were joined. A three-part
        // colour with four image parts falls back to the default for four.
        const QEngColor named = have_name && !name.empty() ? QEngStr2Clr(name.c_str()) : 0;
        matched = named != 0 && QEngGetImageParts(named) == met[0];
        if (matched) {
            out->photometry = named;
            if (!parts_to_photometry(texts[std::size_t(supplier)].get(), *out))
                return opkit::refuse(st, msg::input_format, "Error copying photometry information");
        } else {
            out->photometry = QEngGetDefaultColor(met[0]);
        }
    }
    for (const char* f : kind_lists) out->rest = QEHdrDeleteHeaderField(out->rest, "Photometry", f);
    // Has to come before the lists are written below, as they go into a section of the same name.
    if (matched) out->rest = QEHdrDeleteHeaderSection(out->rest, "Parts");
    for (int k = 0; k < kinds; ++k) {
        if (met[k] == 0) continue;
        std::vector<int> numbers;
        for (int n = 1; n <= met[k]; ++n) numbers.push_back(n);
        out->rest = QEHdrSetHeaderInts(out->rest, "Parts", kind_lists[k], numbers.data(), met[k], met[k]);
    }

    out->minimumChunk = std::uint32_t(line);
    const std::uint64_t in_line = stream_unit_bytes(first);
    // Keeps the first input's preferred number of lines. At 300 bytes a line and a preferred chunk
    // of 9600 that is 32 lines, so an output line of 400 bytes asks for 12800.
    const std::uint64_t lines = in_line > 0 ? first.preferredChunk / in_line : 0;
    out->preferredChunk = preferred_chunk_bytes(std::uint32_t(std::min<std::uint64_t>(lines * line, 0xffffffffu)), line);

    op.head.base.workCallback.mimo = plan->pixel ? pixel_work : plane_work;
    plan->inputs.push_back(nullptr);
    plan->outputs[0] = out;
    // The pointer is taken before the move empties the local owner; the plan itself stays where it
    // is on the heap.
    JoinPlan* p = plan.get();
    op.plan = std::move(plan);
    return QEBase_MIMO(&op.head.base, p->inputs.data(), unsigned(count), p->outputs, 1);
}

}  // namespace
}  // namespace imgforge::flow_paths

using namespace imgforge;

extern "C" IMGFORGE_API int QEngJoinparts(QEngArgv argv, QEngState** state) {
    return opkit::run_op<flow_paths::JoinOp>(state, "joinparts", {},
                                             [&](flow_paths::JoinOp& op) { return flow_paths::set_up(op, argv); });
}

namespace imgforge::flow_paths {

extern const QEngFuncDesc joinparts_descriptor =
    opkit::Describe("joinparts", "QEngJoinparts", QEngJoinparts)
        .args(joinparts_args)
        .inputs(-1)
        .outputs(1)
        .synchronous(false)
        .formats(joinparts_formats)
        .about("joins multiple images by treating each input as a separation of the output image",
               "file://${QE_RELEASE}/doc/xml/qeng/joinparts.xml")
        .categories(joinparts_categories);

}  // namespace imgforge::flow_paths
