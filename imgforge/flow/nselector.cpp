// The nselector operation (QEngNSelector): several inputs of one size merged pixel by
// pixel, the primary's segmentation tags choosing for every pixel the input whose image
// and mask samples it takes.
//
// The state is the plain engine record with the operation's own process and end
// callbacks. Each call takes one chunk per input; the inputs may deliver lines at
// different rates, so a call produces as many lines as the slowest input allows and
// lines that came early wait in that input's smart buffer. Lines of an input with nothing
// buffered are read in place. The choice is one lookup in a table of 256 inputs indexed
// by the tag byte, made once per run of equal tags and kept while the tag lines repeat;
// a line is the primary's samples with the other inputs' runs copied over them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/checked.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_nselector.h"
#include "qeng_sb.h"
#include "qeng_state.h"
#include "qeng_tags.h"

namespace imgforge::flow_select {
namespace {

constexpr int table_size = 256;
constexpr std::size_t prefetch_rows = 4;

struct SbFree {
    void operator()(QEngSB* sb) const noexcept { QEngSBFree(sb); }
};

struct Input {
    std::unique_ptr<QEngSB, SbFree> sb;
    unsigned parts[3] = {0, 0, 0};  // image, mask, extra
    unsigned total_parts = 0;
    std::size_t part_bytes[QENG_HDR_MAX_PARTS] = {};
    std::size_t part_offset[QENG_HDR_MAX_PARTS] = {};
    std::size_t line_bytes = 0;
    unsigned bits[QENG_HDR_MAX_PARTS] = {};
    std::size_t next_line = 0;   // absolute number of the next line the chunk delivers
    std::size_t chunk_left = 0;  // lines left in the current chunk
    const unsigned char* chunk_at = nullptr;
    std::vector<unsigned char> line;
};

struct TagsFree {
    void operator()(QEngHeaderTags* t) const noexcept {
        if (t != nullptr && t->free != nullptr) t->free(t);
    }
};

struct HeaderFree {
    void operator()(QEngHeaderStruct* h) const noexcept {
        if (h != nullptr && h->free != nullptr) h->free(h);
    }
};

struct Run {
    std::size_t x, end;
    int input;
};

// What the operation keeps besides the engine record.
struct Selector {
    bool debug = false;
    int primary = 0;
    std::size_t produced = 0;  // output lines so far
    std::size_t pixels = 0, scanlines = 0;
    unsigned image_parts = 0, mask_parts = 0, extra_parts = 0;
    std::size_t sample_bytes = 1;  // of the image and mask parts
    std::size_t out_line_bytes = 0;
    std::unique_ptr<QEngHeaderTags, TagsFree> tags;
    int channel = 0;
    std::size_t omega_offset = 0;  // of the channel used, in a primary line
    bool ready = false;
    std::vector<int> select;  // the input of every tag byte
    std::vector<Run> runs;    // of the last tag line
    std::vector<unsigned char> last_tags;
    bool runs_known = false;
    std::vector<Input> inputs;
    std::vector<const unsigned char*> lines;  // one per input, the current line
    std::vector<const unsigned char*> ahead;  // one per input, a line further on or null
    std::vector<QEngChunk> in_chunks;
    std::vector<QEngChunk*> in_list;
    QEngChunk out_chunk{};
    QEngChunk* out_list[2] = {&out_chunk, nullptr};
    std::unique_ptr<QEngHeaderStruct, HeaderFree> out_header;
    QEngHeaderStruct* header_list[2] = {nullptr, nullptr};
    std::vector<unsigned char> out;
};

struct NSelectorState {
    QEngState state;
    Selector* selector;  // owned; freed by the end callback
};

int end_point(QEngState* st) {
    auto* s = reinterpret_cast<NSelectorState*>(st);
    std::unique_ptr<Selector> gone(s->selector);
    s->selector = nullptr;
    st->inChunks = st->outChunks = nullptr;
    st->outHeaders = nullptr;
    return QEngFreeState(st);
}

using opkit::refuse;

// Each input's shape.
const opkit::InputRules nselector_shape =
    opkit::InputRules().dimensions_text("QEngNSelector: Expected two-dimensional image.", {true, false, 0});

const char* const nselector_args[] = {"omegatag:s", "primary:i", "input:h", "debug:", nullptr};
const int nselector_depths[] = {8, 16, -1};
const char* const nselector_categories[] = {"dataflow", nullptr};

// The mapping text of an omegatag: one tag list for the input after the primary, or
// entries "i: tags" separated by commas outside parentheses; the primary takes the rest
// unless an entry says "else".
std::string mapping_text(const std::string& omegatag, int primary, int count) {
    if (omegatag.find(':') == std::string::npos)
        return std::to_string((primary + 1) % count) + ": " + omegatag + "\n" + std::to_string(primary) + ": else";
    std::string text;
    bool has_else = false;
    int depth = 0;
    std::size_t entry_start = 0;
    auto end_entry = [&](std::size_t end) {
        const std::string entry = omegatag.substr(entry_start, end - entry_start);
        const std::size_t colon = entry.find(':');
        if (colon != std::string::npos) {
            std::string tags = entry.substr(colon + 1);
            tags.erase(0, tags.find_first_not_of(" \t"));
            tags.erase(tags.find_last_not_of(" \t\r\n") + 1);
            if (tags.size() == 4 && std::equal(tags.begin(), tags.end(), "else", [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                }))
                has_else = true;
        }
    };
    for (std::size_t i = 0; i < omegatag.size(); ++i) {
        const char c = omegatag[i];
        if (c == '(') ++depth;
        if (c == ')' && depth > 0) --depth;
        if (c == ',' && depth == 0) {
            end_entry(i);
            entry_start = i + 1;
            text += '\n';
            continue;
        }
        text += c;
    }
    end_entry(omegatag.size());
    if (!has_else) text += "\n" + std::to_string(primary) + ": else";
    return text;
}

// Checks every input and records its layout; 1, or -1 with the message set.
int check_inputs(QEngState* st, Selector& s, QEngHeaderStruct* const* headers, int count) {
    const QEngHeaderStruct& first = *headers[0];
    for (int i = 0; i < count; ++i) {
        const QEngHeaderStruct& h = *headers[i];
        opkit::Layout lay;  // where each separation starts (all zero for an image of no parts)
        if (const int r = opkit::accept(st, nullptr, h, nselector_shape, lay); r != 1) return r;
        if (h.interleave != QENG_INTERLEAVE_SCANLINE)
            return refuse(st, msg::input_format, "QEngNSelector: Input image must be scanline interleaved.");
        if (h.compression != 0)
            return refuse(st, msg::input_format, "QEngNSelector: Input image must be uncompressed.");
        const std::uint64_t total = std::uint64_t{h.imageParts} + h.maskParts + h.extraParts;
        if (total > QENG_HDR_MAX_PARTS)
            return refuse(st, msg::input_format, "QEngNSelector: Input image must have at most 36 parts.");
        const unsigned samples = h.imageParts + h.maskParts;
        if (i == 0) {
            if (h.bitsPerSample[0] != 8 && h.bitsPerSample[0] != 16)
                return refuse(st, msg::input_format,
                              "QEngNSelector: Image must have a bit depth of 8 or 16 bits.");
            for (unsigned p = 0; p < samples; ++p)
                if (h.bitsPerSample[p] != h.bitsPerSample[0])
                    return refuse(st, msg::input_format,
                                  "QEngNSelector: All image channels must contain the same bit depth.");
        }
        for (unsigned p = samples; p < total; ++p)
            if (h.bitsPerSample[p] != 8)
                return refuse(st, msg::input_format,
                              "QEngNSelector: Omega channels must have a bit depth of 8 bits.");
        if (i > 0) {
            if (h.dims[0] != first.dims[0] || h.dims[1] != first.dims[1])
                return refuse(st, msg::input_format,
                              "QEngNSelector: All input images must have the same number of pixels and scanlines.");
            if (h.imageParts != first.imageParts || h.maskParts != first.maskParts)
                return refuse(st, msg::input_format,
                              "QEngNSelector: All input images must have the same number of image and mask parts.");
            for (unsigned p = 0; p < samples; ++p)
                if (h.bitsPerSample[p] != first.bitsPerSample[p])
                    return refuse(st, msg::input_format,
                                  "QEngNSelector: All input images must have matching bit depths for the "
                                  "image and mask parts.");
        }
        Input& in = s.inputs[static_cast<std::size_t>(i)];
        in.parts[0] = h.imageParts;
        in.parts[1] = h.maskParts;
        in.parts[2] = h.extraParts;
        in.total_parts = static_cast<unsigned>(total);
        for (unsigned p = 0; p < total; ++p) {
            // A part's line must hold its pixels, or the selection would read past it.
            const std::uint64_t need = std::uint64_t{h.dims[0]} * (h.bitsPerSample[p] / 8);
            if (h.bytesPerLine[p] < need)
                return refuse(st, msg::input_format,
                              "QEngNSelector: A part's bytes per scanline do not hold its pixels.");
            in.part_bytes[p] = h.bytesPerLine[p];
            in.part_offset[p] = lay.offsets[p];
            in.bits[p] = h.bitsPerSample[p];
        }
        if (lay.total_bytes > 0x7fffffffu)
            return refuse(st, msg::input_format, "QEngNSelector: Input lines are too long.");
        in.line_bytes = lay.total_bytes;
    }
    return 1;
}

// The tag set of the primary, the channel used and the selection table; 1, or -1.
int build_selection(QEngState* st, Selector& s, QEngHeaderStruct& primary, const char* omegatag, int count) {
    if (primary.rest == nullptr || omegatag == nullptr) return 1;
    const std::string text = mapping_text(omegatag, s.primary, count);
    s.tags.reset(QEngGetHeaderTags(primary.rest, text.c_str()));
    if (!s.tags) return 1;
    int first = -1;
    QEngGetOmegaTagParts(s.tags.get(), nullptr, 0, &first);
    if (first < 0) return 1;
    s.channel = first;
    // The channel must be one of the primary's extra parts, or its bytes lie past the line.
    if (static_cast<unsigned>(first) >= primary.extraParts || s.tags->mappingTable[first] == nullptr) return 1;
    const Input& p = s.inputs[static_cast<std::size_t>(s.primary)];
    s.omega_offset = p.part_offset[p.parts[0] + p.parts[1] + static_cast<unsigned>(first)];
    const int* table = s.tags->mappingTable[first];
    for (int v = 0; v < table_size; ++v)
        if (table[v] < 0 || table[v] >= count)
            return refuse(st, msg::input_format,
                          "QEngNSelector: Omega channel mappings were outside the range of valid images.");
    s.select.assign(table, table + table_size);
    s.ready = true;
    return 1;
}

int init(NSelectorState& op, QEngArgv argv) {
    QEngState* st = &op.state;
    st->name = "QEngNSelector";
    int has_tag = 0, has_primary = 0, has_input = 0, has_debug = 0, primary = 0;
    char* omegatag = nullptr;
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, nselector_args,
                                         {{&has_tag, &omegatag}, {&has_primary, &primary}, {&has_input, &input}, {&has_debug}});
    engine_ptr<char> tag_owner{omegatag};
    if (parsed != 1) return refuse(st, msg::arguments, "QEngNSelector:  Error parsing arguments.");
    auto* const* headers = static_cast<QEngHeaderStruct* const*>(input);
    if (!has_input || headers == nullptr || headers[0] == nullptr)
        return refuse(st, msg::headers, "QEngNSelector:  Requires input headers.");
    int count = 0;
    while (headers[count] != nullptr && count < 0x10000) ++count;
    if (count < 2) {
        fail(st, msg::headers, -1, "QEngNSelector:  Expected >1 headers but got %d.", count);
        return -1;
    }
    if (primary < 0 || primary >= count)
        return refuse(st, msg::arguments,
                      "QEngNSelector: Primary image selected is greater than number of images given");

    auto s = std::make_unique<Selector>();
    s->debug = has_debug != 0;
    s->primary = primary;
    s->inputs.resize(static_cast<std::size_t>(count));
    if (check_inputs(st, *s, headers, count) != 1) return -1;
    QEngHeaderStruct& prim = *headers[primary];
    if (build_selection(st, *s, prim, has_tag ? omegatag : nullptr, count) != 1) return -1;
    if (!s->ready) return refuse(st, msg::processing, "QEngNSelector: No valid operations can be found.");

    const QEngHeaderStruct& first = *headers[0];
    s->pixels = first.dims[0];
    s->scanlines = first.dims[1];
    s->image_parts = prim.imageParts;
    s->mask_parts = prim.maskParts;
    s->extra_parts = prim.extraParts;
    s->sample_bytes = first.bitsPerSample[0] / 8;
    s->out_line_bytes = s->inputs[static_cast<std::size_t>(primary)].line_bytes;

    s->out_header.reset(prim.copy != nullptr ? prim.copy(&prim) : nullptr);
    if (!s->out_header) return refuse(st, msg::allocation, "QEngNSelector:  Error creating output headers.");
    for (Input& in : s->inputs) {
        in.line.resize(in.line_bytes);
        in.sb.reset(QEngSBInit(0, static_cast<intptr_t>(in.line_bytes)));
        if (!in.sb)
            return refuse(st, msg::allocation, "QEngNSelector: Unable to initialize the smart buffer.");
    }
    s->lines.assign(static_cast<std::size_t>(count), nullptr);
    s->ahead.assign(static_cast<std::size_t>(count), nullptr);
    s->last_tags.resize(s->pixels);
    s->in_chunks.assign(static_cast<std::size_t>(count), QEngChunk{});
    for (QEngChunk& c : s->in_chunks) s->in_list.push_back(&c);
    s->in_list.push_back(nullptr);
    s->header_list[0] = s->out_header.get();
    st->inChunks = s->in_list.data();
    st->outChunks = s->out_list;
    st->outHeaders = s->header_list;
    op.selector = s.release();  // the end callback frees it
    return 1;
}

// Copies samples [x, end) of one part; bytes is 1 or 2 per sample. Runs are mostly short
// (a tag block is a few dozen pixels), where a library call costs more than the copy:
// those move in 16-byte steps, the last step overlapping the one before.
inline void copy_samples(unsigned char* out, const unsigned char* src, std::size_t x, std::size_t end,
                         std::size_t bytes) {
    const std::size_t from = x * bytes, n = (end - x) * bytes;
    unsigned char* d = out + from;
    const unsigned char* s = src + from;
    if (n >= 256) {
        std::memcpy(d, s, n);
    } else if (n >= 16) {
        std::size_t k = 0;
        for (; k + 16 <= n; k += 16) std::memcpy(d + k, s + k, 16);
        if (k < n) std::memcpy(d + n - 16, s + n - 16, 16);
    } else {
        for (std::size_t k = 0; k < n; ++k) d[k] = s[k];
    }
}

// The end of the run of tag t that starts at x: 32 and 8 bytes are compared at a time, and
// the first byte that differs within a word is found from the word's difference.
inline std::size_t run_end(const unsigned char* tag, std::size_t x, std::size_t width, unsigned char t) {
    const std::uint64_t pattern = 0x0101010101010101ull * t;
    std::size_t end = x;
    while (end + 32 <= width) {
        std::uint64_t w[4];
        std::memcpy(w, tag + end, 32);
        if (((w[0] ^ pattern) | (w[1] ^ pattern) | (w[2] ^ pattern) | (w[3] ^ pattern)) != 0) break;
        end += 32;
    }
    while (end + 8 <= width) {
        std::uint64_t w;
        std::memcpy(&w, tag + end, 8);
        const std::uint64_t diff = w ^ pattern;
        if (diff != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return end + static_cast<std::size_t>(__builtin_ctzll(diff)) / 8;
#else
            return end + static_cast<std::size_t>(__builtin_clzll(diff)) / 8;
#endif
        }
        end += 8;
    }
    while (end < width && tag[end] == t) ++end;
    return end;
}

// The runs of a tag line that take another input than the primary: [x, end) from input.
void find_runs(const Selector& s, const unsigned char* tag, std::vector<Run>& runs) {
    runs.clear();
    const std::size_t width = s.pixels;
    for (std::size_t x = 0; x < width;) {
        const unsigned char t = tag[x];
        const std::size_t end = run_end(tag, x, width, t);
        const int i = s.select[t];
        if (i != s.primary) {
            if (!runs.empty() && runs.back().end == x && runs.back().input == i) runs.back().end = end;
            else runs.push_back({x, end, i});
        }
        x = end;
    }
}

// One output line from the current line of every input: the primary's samples, then the
// runs that other inputs give. Tags mostly come in blocks many lines high, so a tag line
// equal to the one before reuses its runs.
void select_line(Selector& s, unsigned char* out) {
    const Input& prim = s.inputs[static_cast<std::size_t>(s.primary)];
    const unsigned char* line = s.lines[static_cast<std::size_t>(s.primary)];
    const unsigned char* tag = line + s.omega_offset;
    const unsigned samples = s.image_parts + s.mask_parts;
    const std::size_t width = s.pixels, bytes = s.sample_bytes;
    if (!s.runs_known || std::memcmp(tag, s.last_tags.data(), width) != 0) {
        find_runs(s, tag, s.runs);
        std::memcpy(s.last_tags.data(), tag, width);
        s.runs_known = true;
    }
    for (unsigned p = 0; p < samples; ++p) {
        unsigned char* dst = out + prim.part_offset[p];
        std::memcpy(dst, line + prim.part_offset[p], width * bytes);
        for (const Run& r : s.runs) {
            const auto i = static_cast<std::size_t>(r.input);
            if (const unsigned char* ahead = s.ahead[i])
                for (std::size_t b = r.x * bytes; b < r.end * bytes; b += 64)
                    __builtin_prefetch(ahead + s.inputs[i].part_offset[p] + b);
            copy_samples(dst, s.lines[i] + s.inputs[i].part_offset[p], r.x, r.end, bytes);
        }
    }
    // The primary's extra parts pass unchanged.
    const std::size_t extra_at = samples < prim.total_parts ? prim.part_offset[samples] : prim.line_bytes;
    std::memcpy(out + extra_at, line + extra_at, prim.line_bytes - extra_at);
}

int process_point(QEngState* st) {
    auto& op = *reinterpret_cast<NSelectorState*>(st);
    Selector& s = *op.selector;
    s.out_chunk = QEngChunk{};
    const std::size_t count = s.inputs.size();
    std::size_t n = s.scanlines - s.produced;
    for (std::size_t i = 0; i < count; ++i) {
        Input& in = s.inputs[i];
        const QEngChunk& c = s.in_chunks[i];
        if (c.lines < 0 || c.bytes < 0 || (c.lines > 0 && c.data == nullptr) ||
            std::uint64_t(c.lines) * in.line_bytes > std::uint64_t(c.bytes))
            return fail(st, msg::chunks, 0, "QEngNSelector:  Error getting input chunk.");
        in.chunk_at = c.data;
        in.chunk_left = static_cast<std::size_t>(c.lines);
        const std::size_t held = static_cast<std::size_t>(QEngSBBytesAvailable(in.sb.get())) / in.line_bytes;
        n = std::min(n, held + in.chunk_left);
    }
    const auto bytes = checked_size(n, s.out_line_bytes, 0, 0x7fffffffu);
    if (!bytes) return fail(st, msg::allocation, 0, "QEngNSelector: Can't allocate buffer for output.");
    if (s.out.size() < *bytes) s.out.resize(*bytes);
    for (std::size_t l = 0; l < n; ++l) {
        for (std::size_t i = 0; i < count; ++i) {
            Input& in = s.inputs[i];
            if (QEngSBBytesAvailable(in.sb.get()) == 0) {
                s.lines[i] = in.chunk_at;
                in.chunk_at += in.line_bytes;
                --in.chunk_left;
            } else {
                const auto want = static_cast<intptr_t>(in.line_bytes);
                if (QEngSBRead(in.sb.get(), in.line.data(), want) != want)
                    return fail(st, msg::chunks, 0, "QEngNSelector:  Error getting input chunk.");
                s.lines[i] = in.line.data();
            }
            ++in.next_line;
        }
        // The runs of the other inputs are short reads the hardware does not see coming:
        // the same runs a few lines ahead are fetched now.
        for (std::size_t i = 0; i < count; ++i) {
            const Input& in = s.inputs[i];
            s.ahead[i] = in.chunk_left >= prefetch_rows ? in.chunk_at + (prefetch_rows - 1) * in.line_bytes : nullptr;
        }
        select_line(s, s.out.data() + l * s.out_line_bytes);
        ++s.produced;
    }
    for (std::size_t i = 0; i < count; ++i) {
        Input& in = s.inputs[i];
        const auto rest = static_cast<intptr_t>(in.chunk_left * in.line_bytes);
        if (rest > 0 && QEngSBAppend(in.sb.get(), in.chunk_at, rest) != rest)
            return fail(st, msg::allocation, 0, "QEngNSelector: Unable to initialize the smart buffer.");
        in.chunk_left = 0;
    }
    s.out_chunk.data = n > 0 ? s.out.data() : nullptr;
    s.out_chunk.bytes = static_cast<int>(*bytes);
    s.out_chunk.lines = static_cast<int>(n);
    if (s.produced >= s.scanlines) s.out_chunk.flags = QENG_CHUNK_LAST;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngNSelector(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) -> int {
        if (QEngAllocState(made, sizeof(NSelectorState)) != 1) return 0;
        auto* op = reinterpret_cast<NSelectorState*>(*made);
        op->state.processPoint = process_point;
        op->state.endPoint = end_point;
        return init(*op, argv);
    });
}

extern const QEngFuncDesc nselector_descriptor =
    opkit::Describe("nselector", "QEngNSelector", QEngNSelector)
        .args(nselector_args)
        .bit_depths(nselector_depths)
        .inputs(-1)
        .outputs(1)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .about("merges down multiple input images based on omegatag-hint values",
               "file://${QE_RELEASE}/doc/xml/qeng/nselector.xml")
        .categories(nselector_categories);

}  // namespace imgforge::flow_select
