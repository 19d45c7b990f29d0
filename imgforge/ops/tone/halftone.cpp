// The halftone operation: 8- and 16-bit separations screened to 1 bit against tiled
// threshold cells, one cell per separation and dot, a dot per pixel chosen by its tag,
// optionally several output pixels per input pixel. A plain state that takes whole input
// chunks. Exports the init point QEngHalftone.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IMGF_HALFTONE_X86 1
#endif

#include "core/messages.h"
#include "core/opkit.h"
#include "halftonedots.h"
#include "ipshared/i_vector.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_tags.h"

namespace imgforge::tone {
namespace {

// Turns scanlines of 8- or 16-bit samples into 1-bit separations by comparing samples with
// thresholds from a repeating cell. Setup checks the input header, fixes the line geometry, loads
// the dots into tiles and then looks for a tag plane, in that order, because tiles need the output
// width and tags need the dot count. For a chunk, each line picks its pixels' dots if tagged,
// screens the image parts, copies the carried parts and steps the tiles. Tiles keep their position
// between chunks, so the way input is cut into chunks does not alter the screen.
constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

void release_tags(QEngHeaderTags* t) {
    if (t->free != nullptr) t->free(t);
}

// One separation's screen of one dot: the cell's rows, each repeated across the output
// line and one cell more, so a line reads its thresholds from one start offset.
struct Tile {
    int width = 0, height = 0, shift = 0;
    std::size_t stride = 0;
    std::vector<std::uint16_t> rows;
    std::vector<std::uint8_t> rows8;  // the same as bytes, when every threshold fits one
    // Where the current line reads: its cell row and the band's phase, stepped per line so
    // that no line divides.
    int row = 0, phase = 0, step = 0;
    // Since phase stays below width and a row holds one cell more than the line needs, reading
    // out_width thresholds from here stays inside the row.
    std::size_t start() const { return std::size_t(phase) + std::size_t(row) * stride; }
    void next_line() {
        if (++row < height) return;
        row = 0;
        // Each new band of cell rows slides sideways by step. As step is already in 0 .. width -
        // 1, one subtraction is enough to wrap: width 8 and step 4 give phases 0, 4, 0, 4.
        phase += step;
        if (phase >= width) phase -= width;
    }
};

// The chunk state c must stay the first member, because halftone_process casts the QEngState
// pointer straight back to this type. Setup adds into in_line and tag_offset and only ever sets
// tagged to true, so it relies on these starting at zero.
struct HalftoneOp {
    opkit::ChunkOp c;
    int has_input;
    void* input;
    int has_dot;
    opkit::List<char*> dot;
    int has_pat;
    opkit::List<char*> pat;
    int has_lev;
    opkit::List<char*> lev;
    int has_hiaddr;
    int hiaddr;
    int nostrip;
    int has_strdot;
    opkit::List<char*> strdot;
    int has_hdrstr;
    opkit::Text hdr_section, hdr_field;
    int has_tagmap;
    void* tagmap;

    // Owns the tag set whichever way it was obtained; release_tags runs when the handle lets go.
    opkit::Handle<QEngHeaderTags, release_tags> tags;
    unsigned image_parts, carried_parts;
    unsigned in_depth[max_parts];
    // Line sizes in bytes, indexed by part: image parts first, then masks, then extras. Input
    // sizes cover all parts, output sizes just those that are written.
    std::size_t in_bytes[max_parts], out_bytes[max_parts];
    std::size_t in_line, out_line;
    std::uint32_t in_width, out_width;
    unsigned h;         // output pixels per input pixel
    bool replicate;     // carried samples are written h times
    std::size_t dots;
    std::vector<Tile> tiles;  // part j, dot d at j * dots + d
    bool tagged;
    // Where the tag plane starts within an input line and how many bytes it has there.
    std::size_t tag_offset, tag_bytes;
    // Maps a tag byte to a dot index that is below dots, so it can index the tiles unchecked.
    std::uint32_t dot_of_tag[256];
    std::int64_t row;
    std::vector<std::uint8_t> hits;    // one byte per output pixel of a line
    std::vector<std::uint32_t> chosen;  // the dot of each input pixel of a line
};

// Packs one byte per pixel (0 or 1) into bits, the first pixel in the top bit.
void pack(const std::uint8_t* hits, std::size_t n, unsigned char* out) {
    std::size_t o = 0;
    for (; o + 8 <= n; o += 8) {
        std::uint64_t v;
        // On a little-endian machine pixel k sits at bit 8k, and the multiplier's bit 63 - 9k
        // moves it to bit 63 - k. No two partial products share a bit, so nothing carries,
        // provided that the bytes are just 0 or 1. Hits 1,0,0,0,0,0,0,1 give 0x81.
        std::memcpy(&v, hits + o, 8);
        *out++ = static_cast<unsigned char>((v * 0x8040201008040201ull) >> 56);
    }
    // A last group of fewer than 8 pixels fills its byte from the top and leaves the low bits 0:
    // three hits 1,1,1 give 0xE0.
    if (o < n) {
        unsigned b = 0;
        for (std::size_t k = 0; o + k < n; ++k) b |= unsigned(hits[o + k]) << (7 - k);
        *out = static_cast<unsigned char>(b);
    }
}

template <class Sample>
Sample sample_at(const unsigned char* line, std::size_t x) {
    // Copied rather than dereferenced, since a part may start at an odd byte of the line and a
    // 16-bit sample there would be misaligned.
    Sample v;
    std::memcpy(&v, line + x * sizeof(Sample), sizeof(Sample));
    return v;
}

// Bits of output pixels x = 0 .. n - 1 for 8-bit samples against byte thresholds, 16 at a
// time where the machine compares 16 at once; the number of pixels done (a multiple of 8).
#ifdef IMGF_HALFTONE_X86
// 32 at a time: each group of 8 is reversed first, so the mask's bytes are the output's.
__attribute__((target("avx2"))) std::size_t screen_bytes_avx2(const std::uint8_t* s, const std::uint8_t* t,
                                                              std::size_t n, unsigned char* out) {
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,
                                             0, 15, 14, 13, 12, 11, 10, 9, 8);
    std::size_t x = 0;
    for (; x + 32 <= n; x += 32) {
        const __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x)), reverse);
        const __m256i th = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + x)), reverse);
        // AVX2 has no unsigned byte compare, so v >= th is tested as max(v, th) == v. After the
        // reversal pixel 0 is byte 7 of its group and lands in mask bit 7, the top bit of the
        // first output byte.
        const std::uint32_t m = std::uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, th), v)));
        std::memcpy(out + x / 8, &m, 4);
    }
    return x;
}
#endif

std::size_t screen_bytes(const std::uint8_t* s, const std::uint8_t* t, std::size_t n, unsigned char* out) {
    std::size_t x = 0;
#ifdef IMGF_HALFTONE_X86
    // Asked once and kept, as the unit does not change during a run; the AVX2 function must not be
    // called without this check.
    static const bool avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    // The 16-wide loop goes on from where this stops. A 60-pixel line gets 32 pixels here and 16
    // below, and the caller finishes the other 12.
    if (avx2) x = screen_bytes_avx2(s, t, n, out);
    // The byte mask has the first pixel in its lowest bit while the output wants it in the
    // highest, so this table reverses the bits of a byte: 0x03 becomes 0xC0.
    static const auto reversed = [] {
        struct Table {
            std::uint8_t v[256];
        } r{};
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned k = 0; k < 8; ++k)
                if ((b >> k) & 1u) r.v[b] |= std::uint8_t(0x80u >> k);
        return r;
    }();
    for (; x + 16 <= n; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
        const __m128i th = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + x));
        // v >= th exactly where max(v, th) is v.
        const unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, th), v)));
        out[x / 8] = reversed.v[m & 0xffu];
        out[x / 8 + 1] = reversed.v[m >> 8];
    }
#else
    (void)s;
    (void)t;
    (void)n;
    (void)out;
#endif
    // Without x86 vectors this is 0 and the caller does the whole line itself.
    return x;
}

template <class Sample>
void screen_part(HalftoneOp& op, unsigned j, const unsigned char* in, std::uint8_t* hits, unsigned char* out) {
    // The tiles of one separation are adjacent, one for each dot, so tiles[d] below is dot d of
    // part j.
    const Tile* tiles = &op.tiles[std::size_t(j) * op.dots];
    const std::size_t w = op.in_width, h = op.h;
    // Byte thresholds exist only for 8-bit input, so in can be read as bytes here whatever Sample
    // is. Tagging or several output pixels per input pixel need the 16-bit rows instead.
    if (!op.tagged && h == 1 && !tiles[0].rows8.empty()) {
        const std::uint8_t* t = tiles[0].rows8.data() + tiles[0].start();
        const std::size_t done = screen_bytes(in, t, w, out);
        // The rest goes to the front of hits. Because done is a multiple of 8, its bits begin on a
        // byte boundary: with w 60 and done 48, twelve hits are packed from output byte 6 on.
        for (std::size_t x = done; x < w; ++x) hits[x - done] = in[x] >= t[x];
        pack(hits, w - done, out + done / 8);
        return;
    }
    if (!op.tagged) {
        const std::uint16_t* t = tiles[0].rows.data() + tiles[0].start();
        if (h == 1) {
            for (std::size_t x = 0; x < w; ++x) hits[x] = sample_at<Sample>(in, x) >= t[x];
        } else {
            for (std::size_t x = 0; x < w; ++x) {
                const unsigned v = sample_at<Sample>(in, x);
                // The sample is repeated but the threshold is not, so the screen keeps the finer
                // output resolution: with h 2, input pixel 3 is tested against thresholds 6 and 7.
                for (std::size_t s = 0; s < h; ++s) hits[x * h + s] = v >= t[x * h + s];
            }
        }
        pack(hits, op.out_width, out);
        return;
    }
    std::vector<const std::uint16_t*> t(op.dots);
    // The row starts are found once per line and part. Dots may differ in cell size, so each has
    // its own start, yet all are indexed by the same output position, which keeps a dot aligned
    // across separate tagged areas.
    for (std::size_t d = 0; d < op.dots; ++d) t[d] = tiles[d].rows.data() + tiles[d].start();
    for (std::size_t x = 0; x < w; ++x) {
        const unsigned v = sample_at<Sample>(in, x);
        const std::uint16_t* row = t[op.chosen[x]];
        for (std::size_t s = 0; s < h; ++s) hits[x * h + s] = v >= row[x * h + s];
    }
    pack(hits, op.out_width, out);
}

int halftone_process(QEngState* st) {
    auto& op = *reinterpret_cast<HalftoneOp*>(st);
    const QEngChunk in = op.c.in_chunk;
    QEngChunk& out = op.c.out_chunk;
    // Cleared first, so a failed call leaves an empty output chunk.
    out = QEngChunk{};
    // Checked before any line is read, with a 64-bit product so that a large line count cannot
    // wrap. A chunk of zero lines passes, and its flags are still handed on.
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        std::uint64_t(in.lines) * op.in_line > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "QEngHalftone: Input chunk holds fewer bytes than its lines");
    const std::uint64_t bytes = std::uint64_t(in.lines) * op.out_line;
    // The byte count is returned in an int, hence the limit of 0x7fffffff.
    if (bytes > 0x7fffffffu || !opkit::reserve(op.c, std::size_t(bytes)))
        return fail(st, msg::allocation, 0, "Memory Allocation Error:");
    // Part 0 speaks for all image parts, since setup refuses separations of mixed depth.
    const unsigned depth = op.in_depth[0];
    for (int l = 0; l < in.lines; ++l, ++op.row) {
        // Both pointers are worked out afresh for each line, which also skips the masks and extras
        // that are not carried.
        const unsigned char* src = in.data + std::size_t(l) * op.in_line;
        unsigned char* dst = op.c.buffer + std::size_t(l) * op.out_line;
        if (op.tagged) {
            const unsigned char* tag = src + op.tag_offset;
            // The choice is made once per line and shared by its separations. Pixels past the end
            // of the tag plane take dot 0, so a short plane is never read into the next part.
            for (std::size_t x = 0; x < op.in_width; ++x) op.chosen[x] = x < op.tag_bytes ? op.dot_of_tag[tag[x]] : 0;
        }
        for (unsigned j = 0; j < op.image_parts; ++j) {
            if (depth == 8)
                screen_part<std::uint8_t>(op, j, src, op.hits.data(), dst);
            else
                screen_part<std::uint16_t>(op, j, src, op.hits.data(), dst);
            src += op.in_bytes[j];
            dst += op.out_bytes[j];
        }
        for (unsigned p = op.image_parts; p < op.image_parts + op.carried_parts; ++p) {
            if (op.replicate) {
                // Whole bytes are certain here, because setup refuses carried parts of other
                // depths when h is above 1. With h 2, one-byte samples 5, 9 become 5, 5, 9, 9.
                const std::size_t size = op.in_depth[p] / 8;
                for (std::size_t x = 0; x < op.in_width; ++x)
                    for (unsigned s = 0; s < op.h; ++s)
                        std::memcpy(dst + (x * op.h + s) * size, src + x * size, size);
            } else {
                // The length is the output's, so extra bytes at the end of an input line cannot
                // overrun this part's place in dst.
                std::memcpy(dst, src, op.out_bytes[p]);
            }
            src += op.in_bytes[p];
            dst += op.out_bytes[p];
        }
        // All tiles step together, after the last part of the line, including those no pixel used;
        // otherwise dots would fall out of line with each other.
        for (Tile& t : op.tiles) t.next_line();
    }
    out.data = op.c.buffer;
    out.bytes = int(bytes);
    out.lines = in.lines;
    out.flags = in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
    return 1;
}

// The bindings in halftone_init follow this list entry by entry, so a change here needs the same
// change there.
const char* const halftone_args[] = {"input:h", "dot:#s", "pat:#s", "lev:#s", "hiaddr:i",
                                     "nostrip:", "strdot:#s", "hdrstr:ss", "tagMap:v", nullptr};
const char* const halftone_categories[] = {"quantizers", nullptr};
const int halftone_depths[] = {8, 16, -1};
const char* const halftone_tests[] = {
    "halftone -infile %data/tests/graytest.int : crc -expect 36864",
    "halftone -infile %data/tests/imagemaskomega.int -dot %data/tests/v44.dot %data/tests/n44.dot : crc -expect 8449",
    nullptr};

std::vector<std::string> texts(const opkit::List<char*>& l) {
    std::vector<std::string> v;
    // A null entry becomes an empty string, as std::string must not be built from null.
    for (const char* s : l) v.emplace_back(s != nullptr ? s : "");
    return v;
}

constexpr const char* bad_dots = "halftone dotfile parsing error: invalid file(s) or dot\n";

// The dot strings the header's screen list names, or a refusal's code.
int header_strings(HalftoneOp& op, QEngHeaderStruct& in, std::vector<std::string>& strings) {
    QEngState* st = &op.c.state;
    if (in.rest == nullptr || !op.hdr_section || !op.hdr_field) return opkit::refuse(st, msg::processing, bad_dots);
    const char* list = QEHdrGetHeaderParam(in.rest, op.hdr_section.get(), op.hdr_field.get());
    if (list == nullptr) return opkit::refuse(st, msg::processing, "halftone dotfile parsing error: missing screen list\n");
    const std::string all = list;
    std::size_t at = 0;
    for (;;) {
        // Names are split at single spaces. "A B" gives A and B, while a leading, trailing or
        // doubled space gives an empty name, which is refused.
        const std::size_t end = std::min(all.find(' ', at), all.size());
        const std::string name = all.substr(at, end - at);
        const char* dot = name.empty() ? nullptr : QEHdrGetHeaderParam(in.rest, "QLBHints", name.c_str());
        if (dot == nullptr) return opkit::refuse(st, msg::processing, bad_dots);
        strings.emplace_back(dot);
        if (end == all.size()) return 1;
        at = end + 1;
    }
}

// The dots of the chosen source, laid out as tiles over the output line.
int load_tiles(HalftoneOp& op, QEngHeaderStruct& in, int max) {
    QEngState* st = &op.c.state;
    std::vector<halftone::Dot> dots;
    bool ok = false;
    // The first source present wins: dot strings, header list, dot files, pattern files, then the
    // built-in dot. An empty list counts as absent and falls through, but a header list that fails
    // is an error.
    if (op.has_strdot && !op.strdot.empty()) {
        ok = halftone::load_dot_strings(texts(op.strdot), max, dots);
    } else if (op.has_hdrstr) {
        std::vector<std::string> strings;
        if (const int r = header_strings(op, in, strings); r != 1) return r;
        ok = halftone::load_dot_strings(strings, max, dots);
    } else if (op.has_dot && !op.dot.empty()) {
        ok = halftone::load_dot_files(texts(op.dot), dots);
    } else if (op.has_pat && !op.pat.empty()) {
        ok = halftone::load_pattern_files(texts(op.pat), op.has_lev ? texts(op.lev) : std::vector<std::string>{},
                                          max, dots);
    } else {
        dots.push_back(halftone::default_dot(max));
        ok = true;
    }
    if (!ok || dots.empty()) return opkit::refuse(st, msg::processing, bad_dots);
    op.dots = dots.size();
    op.tiles.assign(op.dots * op.image_parts, Tile{});
    for (unsigned j = 0; j < op.image_parts; ++j)
        for (std::size_t d = 0; d < op.dots; ++d) {
            // A dot with fewer screens than there are separations reuses its last one: with 3
            // screens, parts 3 and up take screen 2. The loaders never return a dot without a
            // screen.
            const halftone::Screen& s = dots[d][std::min<std::size_t>(j, dots[d].size() - 1)];
            Tile& t = op.tiles[j * op.dots + d];
            t.width = s.width;
            t.height = s.height;
            t.shift = s.shift;
            // Brings the shift into 0 .. width - 1, negative ones too: a shift of -3 at width 8
            // gives -3, then 5, so the step is 5.
            t.step = int(((std::int64_t{s.shift} % s.width) + s.width) % s.width);
            // Enough cells to cover the line, rounded up, plus one for the phase. An output width
            // of 10 and a cell width of 8 give 3 cells, a stride of 24; the largest phase, 7,
            // reads up to entry 16.
            const std::size_t n = (std::size_t(op.out_width) + std::size_t(s.width) - 1) / std::size_t(s.width) + 1;
            t.stride = std::size_t(s.width) * n;
            // A cell of more rows than any page holds is refused before it takes the memory.
            if (std::uint64_t(t.stride) * std::uint64_t(s.height) > (std::uint64_t{1} << 28))
                return opkit::refuse(st, msg::processing, bad_dots);
            t.rows.resize(t.stride * std::size_t(s.height));
            for (int r = 0; r < s.height; ++r)
                for (std::size_t e = 0; e < t.stride; ++e)
                    t.rows[std::size_t(r) * t.stride + e] =
                        std::uint16_t(s.thresholds[std::size_t(r) * std::size_t(s.width) + e % std::size_t(s.width)]);
            // The 16-bit rows are kept as well, because the tagged and multi-pixel paths read only
            // those.
            if (max == 255 && std::all_of(t.rows.begin(), t.rows.end(), [](std::uint16_t v) { return v <= 255; }))
                t.rows8.assign(t.rows.begin(), t.rows.end());
        }
    return 1;
}

// The tag set that picks each pixel's dot: the one given, else the header's, read with
// the tags HalftoneDot.user0 .. user15 numbered 0 .. 15.
void set_up_tags(HalftoneOp& op, QEngHeaderStruct& in) {
    // A tag set given as an argument wins, and the header is consulted only without one.
    if (!op.tags && in.rest != nullptr) {
        std::string lines;
        for (int k = 0; k < 16; ++k) {
            char line[64];
            const std::string num = std::to_string(k) + ":";
            // The number and colon are padded to five columns, so k = 10 gives "10:" and two
            // spaces before HalftoneDot.user10.
            std::snprintf(line, sizeof line, "%-5sHalftoneDot.user%d\n", num.c_str(), k);
            lines += line;
        }
        op.tags.reset(QEngGetHeaderTags(in.rest, lines.c_str()));
    }
    if (!op.tags) return;
    int first = -1;
    // A set naming no plane in use, or one the image lacks, leaves dot 0 everywhere.
    if (QEngGetOmegaTagParts(op.tags.get(), nullptr, 0, &first) < 1 || first < 0 || first >= QENG_TAG_CHANNELS ||
        unsigned(first) >= in.extraParts || op.tags->mappingTable[first] == nullptr)
        return;
    // The channel number counts from the first extra part, after the image and mask parts. With 4
    // image parts, 1 mask and channel 0, the plane is part 5 and its offset is the sum of parts 0
    // to 4. It is read from the input, so it works even when extras are dropped from the output.
    const unsigned plane = in.imageParts + in.maskParts + unsigned(first);
    for (unsigned p = 0; p < plane; ++p) op.tag_offset += op.in_bytes[p];
    op.tag_bytes = op.in_bytes[plane];
    for (int v = 0; v < 256; ++v) {
        // The unsigned cast turns a negative entry into a huge one, so a single test sends both
        // negative and too large dot numbers to 0.
        const unsigned d = unsigned(op.tags->mappingTable[first][v]);
        op.dot_of_tag[v] = d < op.dots ? d : 0;
    }
    // With one dot there is nothing to choose, so the line stays on the faster untagged paths.
    op.tagged = op.dots > 1;
}

int halftone_init(HalftoneOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngHalftone";
    using opkit::refuse;
    if (opkit::parse_args(argv, halftone_args,
                          {{&op.has_input, &op.input},
                           {&op.has_dot, &op.dot},
                           {&op.has_pat, &op.pat},
                           {&op.has_lev, &op.lev},
                           {&op.has_hiaddr, &op.hiaddr},
                           {&op.nostrip},
                           {&op.has_strdot, &op.strdot},
                           {&op.has_hdrstr, &op.hdr_section, &op.hdr_field},
                           {&op.has_tagmap, &op.tagmap}}) != 1)
        return refuse(st, msg::arguments, "QEngHalftone: Error parsing arguments.");
    // Taken over before the checks below, so that the handle releases it on every later refusal.
    if (op.has_tagmap && op.tagmap != nullptr) op.tags.reset(static_cast<QEngHeaderTags*>(op.tagmap));
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return refuse(st, msg::headers, "QEngHalftone: Requires one input header.");

    // Summed in 64 bits so that large counts cannot wrap below the limit; the limit is what keeps
    // the per-part arrays in bounds.
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (in->type != QENG_HDR_TYPE_INTERNAL) return refuse(st, msg::input_format, "QEngHalftone: Image is not a raster image.");
    if (in->compression != 0) return refuse(st, msg::input_format, "QEngHalftone: Image must be uncompressed.");
    if (in->interleave != QENG_INTERLEAVE_SCANLINE)
        return refuse(st, msg::input_format, "QEngHalftone: Image must be in scanline interleave.");
    if (in->photometry == QENG_COLOR_UNKNOWN || in->photometry == QENG_COLOR_BUILD_MAP ||
        in->photometry == QENG_COLOR_MAP || QEngClr2Str(in->photometry) == nullptr)
        return refuse(st, msg::input_format, "QEngHalftone: Image must have a known photometry that is not a colormap.");
    if (in->imageParts < 1 || parts > max_parts)
        return refuse(st, msg::input_format, "QEngHalftone: Image must have 1 to 36 parts with an image part.");
    if (in->bitsPerSample[0] != 8 && in->bitsPerSample[0] != 16)
        return refuse(st, msg::input_format, "QEngHalftone: Image must have 8 or 16 bits per sample.");
    for (unsigned j = 1; j < in->imageParts; ++j)
        if (in->bitsPerSample[j] != in->bitsPerSample[0])
            return refuse(st, msg::input_format, "QEngHalftone: All image separations must have the same bit depth.");
    if (!opkit::takes_dimensions({false, true, 0, 1}, *in)) return refuse(st, msg::input_format, "QEngHalftone: Image has no lines.");
    if (op.hiaddr < 0) return refuse(st, msg::arguments, "QEngHalftone: hiaddr must not be negative.");

    // A hiaddr of 0 means the same as 1.
    op.h = op.hiaddr == 0 ? 1u : unsigned(op.hiaddr);
    op.replicate = op.h > 1;
    op.image_parts = in->imageParts;
    op.carried_parts = op.nostrip ? unsigned(parts) - in->imageParts : 0;
    op.in_width = in->dims[0];
    // Multiplied in 64 bits and checked before narrowing.
    const std::uint64_t out_width = std::uint64_t(op.in_width) * op.h;
    if (out_width > 0x7fffffffu) return refuse(st, msg::arguments, "QEngHalftone: Output lines are too long.");
    op.out_width = std::uint32_t(out_width);
    // Runs over all input parts, even those that will be stripped, since their bytes still lie in
    // each input line.
    for (unsigned p = 0; p < parts; ++p) {
        op.in_depth[p] = in->bitsPerSample[p];
        op.in_bytes[p] = in->bytesPerLine[p];
        op.in_line += op.in_bytes[p];
        // A line must hold its samples, or the loops would read past it.
        if (op.in_bytes[p] < (std::uint64_t{op.in_width} * op.in_depth[p] + 7) / 8)
            return refuse(st, msg::input_format, "QEngHalftone: Line bytes of the input do not hold its pixels.");
        if (p >= in->imageParts && p < in->imageParts + op.carried_parts && op.replicate && op.in_depth[p] % 8 != 0)
            return refuse(st, msg::input_format,
                          "QEngHalftone: Mask and extra parts carried with hiaddr above 1 must have whole bytes per sample.");
    }

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse(st, msg::allocation, "Error duplicating input header.");
    op.c.headers[0] = out;  // the kit's end callback frees it
    out->maskParts = op.nostrip ? in->maskParts : 0;
    out->extraParts = op.nostrip ? in->extraParts : 0;
    out->interleave = QENG_INTERLEAVE_SCANLINE;
    unsigned depths[max_parts];
    // Separations come out at 1 bit, and carried parts keep their input depth.
    for (unsigned p = 0; p < op.image_parts + op.carried_parts; ++p) depths[p] = p < op.image_parts ? 1 : op.in_depth[p];
    opkit::Layout layout;
    if (!opkit::lay_out(*out, depths, op.out_width, 0, layout))
        return refuse(st, msg::arguments, "QEngHalftone: Output lines are too long.");
    for (unsigned p = 0; p < op.image_parts + op.carried_parts; ++p) op.out_bytes[p] = layout.line_bytes[p];
    op.out_line = layout.total_bytes;
    opkit::size_chunks(*out, *in, op.in_line, op.out_line);

    const int max = in->bitsPerSample[0] == 8 ? 255 : 65535;
    // Must come before set_up_tags, which checks tag values against the number of dots loaded
    // here.
    if (const int r = load_tiles(op, *in, max); r != 1) return r;
    set_up_tags(op, *in);
    op.hits.assign(op.out_width + 8, 0);
    // Left empty when untagged, as only the tagged path uses it.
    op.chosen.assign(op.tagged ? op.in_width : 0, 0);
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngHalftone(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<HalftoneOp>(state, halftone_process,
                                           [&](HalftoneOp& op) { return halftone_init(op, argv); });
}

// The extern matters: a const at namespace scope is otherwise local to its source file and could
// not be linked to from elsewhere.
extern const QEngFuncDesc halftone_descriptor =
    opkit::Describe("halftone", "QEngHalftone", QEngHalftone)
        .args(halftone_args)
        .bit_depths(halftone_depths)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .tests(halftone_tests)
        .about("standard halftoning", "file://${QE_RELEASE}/doc/xml/qeng/halftone.xml")
        .categories(halftone_categories);

}  // namespace imgforge::tone
