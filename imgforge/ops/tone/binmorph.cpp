// Binary dilation and erosion of 1-bit images by a structuring element: bindilate (hits
// only) and binerode (hits, misses and don't-care positions, a hit-and-miss erosion).
// Exports the init points QEngBinDilate and QEngBinErode.
//
// Both work on black as the foreground whatever the photometry, apply the element as
// written (the output at (x, y) gathers the input at (x + k - cx, y + j - cy), no
// mirroring) and count every pixel outside the image, above and below it too, as
// background: a hit there fails an erosion and a miss there passes. Parts other than the
// image part, frame columns and frame lines of a "pixr" raster pass unchanged.
//
// Lines are held in 64-bit words, the first pixel in the most significant bit, 1 for
// foreground, with zero guard words on both sides as wide as the element reaches, so a
// shifted OR or AND of a whole line needs no edge cases: what a shift brings in from
// beyond the line is background. Every input line is turned into that form once, into a
// ring of as many slots as the element has rows. An element whose rows are all alike
// (every rectangle, every line element) is applied in two passes: each line's row result
// once, kept in the ring beside the line, then one word-wise OR or AND down the rows.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

extern "C" IMGFORGE_API int QEngBinDilate(QEngArgv argv, QEngState** state);
extern "C" IMGFORGE_API int QEngBinErode(QEngArgv argv, QEngState** state);

namespace imgforge::tone {
namespace {

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;
using Word = std::uint64_t;
constexpr unsigned word_bits = 64;

// A structuring element as its text gives it: row-major values 1 (hit), 0 (miss) and -1
// (don't care).
struct Element {
    int width = 0, height = 0;
    std::vector<int> values;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The text's lines: a line feed ends one, carriage returns are dropped. A long line stays
// whole: cut into pieces of a fixed size, a piece could end inside a value ("-" and "1").
std::vector<std::string> element_lines(const std::string& text) {
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') lines.emplace_back();
        else lines.back() += c;
    }
    return lines;
}

// A decimal integer with an optional sign at text[at]: its value (saturated far past any
// element's use) and the place after it; false without a digit.
bool read_integer(const std::string& text, std::size_t& at, long long& value) {
    std::size_t i = at;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digits = i;
    long long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (v < (1LL << 40)) v = v * 10 + (text[i] - '0');
        ++i;
    }
    if (i == digits) return false;
    value = negative ? -v : v;
    at = i;
    return true;
}

// Reads an element text; "" on success, else the message (with its code prefix).
std::string parse_element(const std::string& text, Element& se) {
    const std::vector<std::string> lines = element_lines(text);
    std::size_t li = 0, at = 0;
    auto skip_blanks = [&] {
        while (at < lines[li].size() && blank(lines[li][at])) ++at;
    };
    for (;; ++li) {
        if (li == lines.size()) return "QE-09: Missing structuring element data.";
        at = 0;
        skip_blanks();
        if (at < lines[li].size()) break;
    }
    const std::string& first = lines[li];
    long long w = 0, h = 0;
    if (!read_integer(first, at, w) || at >= first.size() || !blank(first[at]))
        return "QE-09: Error parsing structuring element width.";
    skip_blanks();
    if (!read_integer(first, at, h) || (at < first.size() && !blank(first[at])))
        return "QE-09: Error parsing structuring element height.";
    // Negative sizes whose product is positive would pass a test of the product alone.
    if (w < 1 || h < 1) return "QE-08: Structuring element size must be at least one.";
    if (w > 0x7fffffff || h > 0x7fffffff || w * h > 0x7fffffff)
        return "QE-08: Structuring element of " + std::to_string(w) + " x " + std::to_string(h) +
               " values is too large.";
    se.width = int(w);
    se.height = int(h);
    const std::size_t count = std::size_t(w * h);
    se.values.clear();
    // Values are stored as they are read, so a size that the text does not back costs
    // nothing before it is found short.
    for (;;) {
        skip_blanks();
        if (at >= lines[li].size()) {
            if (++li == lines.size()) break;
            at = 0;
            continue;
        }
        if (se.values.size() == count) return "QE-08: Too many structuring element values.";
        long long v = 0;
        if (!read_integer(lines[li], at, v) || v < -1 || v > 1)
            return "QE-08: Error parsing structuring element value, all values must -1, 0, or +1.";
        se.values.push_back(int(v));
        if (at < lines[li].size() && !blank(lines[li][at])) {
            if (se.values.size() == count) return "";
            return "QE-08: Error parsing structuring element value, all values must -1, 0, or +1.";
        }
    }
    if (se.values.size() < count) return "QE-08: Too few structuring element values.";
    return "";
}

// The whole text of an engine stream (closed here).
bool read_stream(QEngIO* io, std::string& text) {
    char buffer[4096];
    for (;;) {
        const int n = io->read(io, buffer, int(sizeof buffer));
        if (n <= 0) {
            io->close(io);
            return n == 0;
        }
        text.append(buffer, std::size_t(n));
    }
}

enum class Combine { set, set_inverse, or_in, and_in, and_inverse };

struct BinMorphOp {
    opkit::OpHead head;
    bool erosion;
    int has_file;
    opkit::Text file;
    int has_string;
    opkit::Text string;
    int has_center;
    int center_x, center_y;
    int has_input;
    void* input;

    Element se;
    int cx, cy;
    bool grey;                  // 1 is white: lines are inverted on the way in and out
    std::uint32_t width;        // image pixels
    std::uint64_t frame;        // pixels (and lines) of a pixr frame
    std::uint64_t active_first, active_end;  // lines of the image proper
    unsigned parts;
    std::size_t in_offset[max_parts], in_bytes[max_parts];
    std::size_t out_offset[max_parts], out_bytes[max_parts];

    std::size_t words;          // image words of a line
    std::size_t guard;          // zero words on each side of a line
    std::size_t stride;         // words + 2 guard
    bool separable;             // every row of the element alike
    std::vector<Word> lines;    // ring: height slots of stride words
    std::vector<Word> rows;     // ring: the row result of each slot (separable only)
    std::vector<std::int64_t> tags;  // the line each slot holds, -1 none
    std::vector<Word> acc;      // the output line being made
    std::int64_t line;
};

BinMorphOp& op_of(QEBase* b) { return opkit::op_of<BinMorphOp>(b); }

int begin_image(QEBase* b) {
    BinMorphOp& op = op_of(b);
    op.line = 0;
    std::fill(op.tags.begin(), op.tags.end(), -1);
    return 1;
}

// Pixels [bit0, bit0 + width) of a line's bytes into words, foreground 1, the bits past
// width cleared.
void load_line(const unsigned char* src, std::size_t bit0, std::size_t width, bool invert, Word* dst) {
    const std::size_t words = (width + word_bits - 1) / word_bits;
    if (words == 0) return;
    const unsigned char* p = src + bit0 / 8;
    const unsigned s = unsigned(bit0 % 8);
    const std::size_t n = (bit0 % 8 + width + 7) / 8;  // bytes the pixels touch
    const std::size_t full = n / 8;
    const std::size_t loaded = (n + 7) / 8;
    for (std::size_t i = 0; i < full; ++i) dst[i] = load_be64(p + 8 * i);
    if (n % 8 != 0) {
        Word w = 0;
        for (std::size_t k = 0; k < n % 8; ++k) w |= Word(p[8 * full + k]) << (56 - 8 * k);
        dst[full] = w;
    }
    if (s != 0)
        for (std::size_t i = 0; i < words; ++i)
            dst[i] = (dst[i] << s) | (i + 1 < loaded ? dst[i + 1] >> (word_bits - s) : 0);
    if (invert)
        for (std::size_t i = 0; i < words; ++i) dst[i] = ~dst[i];
    if (width % word_bits != 0) dst[words - 1] &= ~Word(0) << (word_bits - width % word_bits);
}

// The reverse of load_line: width pixels from src into the line's bytes at bit0, every
// other bit of those bytes kept.
void store_line(const Word* src, std::size_t bit0, std::size_t width, bool invert, unsigned char* line) {
    if (width == 0) return;
    unsigned char* p = line + bit0 / 8;
    const unsigned s = unsigned(bit0 % 8);
    const std::size_t n = (s + width + 7) / 8;
    auto word = [&](std::size_t i) -> Word {  // the pixels of output word i, shifted by s
        const std::size_t words = (width + word_bits - 1) / word_bits;
        Word w = i < words ? src[i] : 0;
        if (invert) w = ~w;
        if (s == 0) return w;
        Word before = 0;
        if (i > 0 && i - 1 < words) before = invert ? ~src[i - 1] : src[i - 1];
        return (w >> s) | (before << (word_bits - s));
    };
    const std::size_t full = n / 8;
    // The first and last byte keep the bits outside [s, s + width).
    const unsigned char head = static_cast<unsigned char>(s == 0 ? 0 : 0xff << (8 - s));
    const unsigned end_bits = unsigned((s + width) % 8);
    const unsigned char tail = static_cast<unsigned char>(end_bits == 0 ? 0 : 0xff >> end_bits);
    const unsigned char first_keep = p[0], last_keep = p[n - 1];
    for (std::size_t i = 0; i < full; ++i) store_be64(p + 8 * i, word(i));
    if (n % 8 != 0) {
        const Word w = word(full);
        for (std::size_t k = 0; k < n % 8; ++k) p[8 * full + k] = static_cast<unsigned char>(w >> (56 - 8 * k));
    }
    p[0] = static_cast<unsigned char>((p[0] & ~head) | (first_keep & head));
    p[n - 1] = static_cast<unsigned char>((p[n - 1] & ~tail) | (last_keep & tail));
}

// t[i] op= the source's pixels starting at pixel 64 i + d; the guard words of s cover d.
template <Combine C>
void combine_words(Word* __restrict t, const Word* __restrict s, std::size_t words, long d) {
    const long q = d >= 0 ? d / long(word_bits) : -((-d + long(word_bits) - 1) / long(word_bits));
    const unsigned r = unsigned(d - q * long(word_bits));
    const Word* a = s + q;
    for (std::size_t i = 0; i < words; ++i) {
        const Word v = r == 0 ? a[i] : (a[i] << r) | (a[i + 1] >> (word_bits - r));
        if constexpr (C == Combine::set) t[i] = v;
        if constexpr (C == Combine::set_inverse) t[i] = ~v;
        if constexpr (C == Combine::or_in) t[i] |= v;
        if constexpr (C == Combine::and_in) t[i] &= v;
        if constexpr (C == Combine::and_inverse) t[i] &= ~v;
    }
}

void combine(Combine c, Word* t, const Word* s, std::size_t words, long d) {
    switch (c) {
        case Combine::set: combine_words<Combine::set>(t, s, words, d); break;
        case Combine::set_inverse: combine_words<Combine::set_inverse>(t, s, words, d); break;
        case Combine::or_in: combine_words<Combine::or_in>(t, s, words, d); break;
        case Combine::and_in: combine_words<Combine::and_in>(t, s, words, d); break;
        case Combine::and_inverse: combine_words<Combine::and_inverse>(t, s, words, d); break;
    }
}

// One element row applied to a source line (null: a line outside the image, all
// background) into t; first says t holds nothing yet. Returns whether t was written.
bool apply_row(const BinMorphOp& op, int j, const Word* src, Word* t, bool first) {
    for (int k = 0; k < op.se.width; ++k) {
        const int v = op.se.values[std::size_t(j) * std::size_t(op.se.width) + std::size_t(k)];
        const long d = long(k) - op.cx;
        if (op.erosion) {
            if (v == -1) continue;
            if (src == nullptr) {
                if (v == 1) {  // a hit outside the image fails everywhere
                    std::fill(t, t + op.words, Word(0));
                    first = false;
                }
                continue;  // a miss outside passes
            }
            if (v == 1) combine(first ? Combine::set : Combine::and_in, t, src, op.words, d);
            else combine(first ? Combine::set_inverse : Combine::and_inverse, t, src, op.words, d);
        } else {
            if (v != 1 || src == nullptr) continue;
            combine(first ? Combine::set : Combine::or_in, t, src, op.words, d);
        }
        first = false;
    }
    return !first;
}

int work(QEBase* b, unsigned char** window, unsigned char* out) {
    BinMorphOp& op = op_of(b);
    const std::int64_t y = op.line++;
    const unsigned char* current = window[op.cy];
    for (unsigned p = 0; p < op.parts; ++p) {
        const std::size_t n = std::min(op.in_bytes[p], op.out_bytes[p]);
        std::memcpy(out + op.out_offset[p], current + op.in_offset[p], n);
        std::memset(out + op.out_offset[p] + n, 0, op.out_bytes[p] - n);
    }
    if (std::uint64_t(y) < op.active_first || std::uint64_t(y) >= op.active_end) return 1;

    const std::size_t slots = std::size_t(op.se.height);
    // The slot of each element row's source line, loaded on first use; null outside.
    auto source = [&](int j, bool& fresh) -> const Word* {
        const std::int64_t l = y + j - op.cy;
        fresh = false;
        if (l < std::int64_t(op.active_first) || l >= std::int64_t(op.active_end) || window[j] == nullptr) return nullptr;
        const std::size_t slot = std::size_t(l) % slots;
        Word* line = op.lines.data() + slot * op.stride + op.guard;
        if (op.tags[slot] != l) {
            load_line(window[j] + op.in_offset[0], std::size_t(op.frame), op.width, op.grey, line);
            op.tags[slot] = l;
            fresh = true;
        }
        return line;
    };
    Word* acc = op.acc.data();
    bool first = true;
    if (op.separable) {
        for (int j = 0; j < op.se.height; ++j) {
            bool fresh = false;
            const Word* src = source(j, fresh);
            if (src == nullptr) {
                if (!op.erosion) continue;
                // A row outside fails the erosion where the row holds a hit.
                if (apply_row(op, 0, nullptr, acc, first)) first = false;
                continue;
            }
            const std::size_t slot = std::size_t(y + j - op.cy) % slots;
            Word* row = op.rows.data() + slot * op.stride;
            if (fresh && !apply_row(op, 0, src, row, true))
                std::fill(row, row + op.words, op.erosion ? ~Word(0) : Word(0));
            if (first) {
                std::copy(row, row + op.words, acc);
                first = false;
            } else if (op.erosion) {
                for (std::size_t i = 0; i < op.words; ++i) acc[i] &= row[i];
            } else {
                for (std::size_t i = 0; i < op.words; ++i) acc[i] |= row[i];
            }
        }
    } else {
        for (int j = 0; j < op.se.height; ++j) {
            bool fresh = false;
            const Word* src = source(j, fresh);
            if (apply_row(op, j, src, acc, first)) first = false;
        }
    }
    // Nothing applied: no hit dilates to background, no hit or miss erodes to foreground.
    if (first) std::fill(acc, acc + op.words, op.erosion ? ~Word(0) : Word(0));
    store_line(acc, std::size_t(op.frame), op.width, op.grey, out + op.out_offset[0]);
    return 1;
}

const char* const binmorph_args[] = {"sefile:s", "sestring:s", "secenter:ii", "input:h", nullptr};
const char* const binmorph_formats[] = {
    "type(pixr) photometry(graylinear) image(1) mask(*) omega(*) interleave(scanline) pad(4)",
    "type(image,image_ext) photometry(graylinear,klinear,slum) image(1) mask(*) omega(*) interleave(scanline) pad(4)",
    nullptr};
const char* const binmorph_categories[] = {"morphology", nullptr};

int set_up_element(BinMorphOp& op) {
    QEngState* st = &op.head.base.state;
    if (op.has_file && op.has_string) return fail(st, msg::arguments, -1, "Cannot specify both sefile and sestring.");
    std::string text = "3 3 1 1 1 1 1 1 1 1 1";
    if (op.has_file || op.has_string) {
        std::vector<char> copy;
        QEngIO* io = nullptr;
        if (op.has_file) {
            io = op.file ? QEngIO_FileName(op.file.get(), "r") : nullptr;
        } else if (op.string) {
            copy.assign(op.string.get(), op.string.get() + std::strlen(op.string.get()));
            copy.push_back('\0');
            io = QEngIO_Str(copy.data(), intptr_t(copy.size() - 1));
        }
        // A text stream fails only when memory runs out; a file says so through errno.
        if (io == nullptr && (!op.has_file || errno == ENOMEM))
            return fail(st, msg::allocation, 0, "Cannot open a stream on the structuring element data.");
        if (io == nullptr) return fail(st, msg::file_open, -1, "Error opening structuring element data");
        text.clear();
        if (!read_stream(io, text)) return fail(st, msg::file_open, -1, "Error opening structuring element data");
    }
    const std::string error = parse_element(text, op.se);
    if (!error.empty()) return opkit::refuse(st, error.c_str());
    const int w = op.se.width, h = op.se.height;
    if (op.has_center) {
        if (op.center_x < 0 || op.center_x >= w)
            return fail(st, msg::arguments, -1, "Bad structuring element center x coordinate.");
        if (op.center_y < 0 || op.center_y >= h)
            return fail(st, msg::arguments, -1, "Bad structuring element center y coordinate.");
        op.cx = op.center_x;
        op.cy = op.center_y;
    } else if (op.erosion) {
        op.cx = (w - 1) / 2;
        op.cy = (h - 1) / 2;
    } else {
        op.cx = w / 2;
        op.cy = h / 2;
    }
    return 1;
}

int init(BinMorphOp& op, QEngArgv argv, bool erosion) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    op.erosion = erosion;
    if (opkit::parse_args(argv, binmorph_args,
                          {{&op.has_file, &op.file},
                           {&op.has_string, &op.string},
                           {&op.has_center, &op.center_x, &op.center_y},
                           {&op.has_input, &op.input}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return fail(st, msg::headers, -1, "Requires only one input header.");
    if (in->imageParts != 1) return fail(st, msg::input_format, -1, "Input must have 1 separation.");
    const int ph = in->photometry;
    if (ph != QENG_COLOR_GRAY_LINEAR && ph != QENG_COLOR_K_LINEAR && ph != QENG_COLOR_SLUM)
        return fail(st, msg::input_format, -1, "Input image must have gray photometry.");
    if (in->bitsPerSample[0] != 1) return fail(st, msg::input_format, -1, "Input image must be 1 bit per pixel.");
    if (in->compression != 0) return fail(st, msg::input_format, -1, "Input image must be uncompressed.");
    const bool pixr = in->type == QENG_HDR_TYPE_PIXR;
    if (!pixr && in->type != QENG_HDR_TYPE_INTERNAL && in->type != QENG_HDR_TYPE_IMAGE_EXT)
        return fail(st, msg::input_format, -1, "Unsupported input header type.");
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts > max_parts) return fail(st, msg::input_format, -1, "Image must have at most 36 parts.");
    if (parts > 1 && in->interleave != QENG_INTERLEAVE_SCANLINE)
        return fail(st, msg::input_format, -1, "Input image must be scanline interleaved.");
    if (in->dimCount < 2 || (pixr && in->dimCount < 3))
        return fail(st, msg::input_format, -1, "Expected two-dimensional image.");
    op.parts = unsigned(parts);
    op.width = in->dims[0];
    op.frame = pixr ? in->dims[2] : 0;
    op.active_first = op.frame;
    op.active_end = op.frame + in->dims[1];
    op.grey = ph != QENG_COLOR_K_LINEAR;
    const std::uint64_t line_pixels = std::uint64_t{op.width} + 2 * op.frame;
    if (line_pixels > 0x7fffffffu) return fail(st, msg::input_format, -1, "Image line is too long.");
    int depths[max_parts];
    std::size_t in_total = 0;
    for (unsigned p = 0; p < op.parts; ++p) {
        depths[p] = int(in->bitsPerSample[p]);
        op.in_offset[p] = in_total;
        op.in_bytes[p] = in->bytesPerLine[p];
        in_total += op.in_bytes[p];
        // The image part's line must hold its pixels, or loading would read past it.
        if (p == 0 && op.in_bytes[0] < (line_pixels + 7) / 8)
            return fail(st, msg::input_format, -1, "Line bytes of the input do not hold its pixels.");
    }

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return fail(st, msg::allocation, -1, "Error copying input header.");
    int bytes[max_parts] = {};
    const int total = QEngCalcAlignedBytesArray(bytes, int(in->alignment), int(op.parts), depths, int(line_pixels));
    if (total < 0) return fail(st, msg::input_format, -1, "Image line is too long.");
    std::size_t out_total = 0;
    for (unsigned p = 0; p < op.parts; ++p) {
        out->bytesPerLine[p] = std::uint32_t(bytes[p]);
        op.out_offset[p] = out_total;
        op.out_bytes[p] = std::size_t(bytes[p]);
        out_total += op.out_bytes[p];
    }
    opkit::size_chunks(*out, *in, in_total, out_total);
    const std::uint32_t lead = pixr && in->dimCount >= 4 ? in->dims[3] : 0;
    if (lead != 0) {
        out->minimumChunk += std::min<std::uint32_t>(lead, 0x7fffffffu - out->minimumChunk);
        out->preferredChunk += std::min<std::uint32_t>(lead, 0x7fffffffu - out->preferredChunk);
    }

    if (const int r = set_up_element(op); r != 1) return r;
    const int h = op.se.height, w = op.se.width;
    op.separable = true;
    for (int j = 1; j < h && op.separable; ++j)
        op.separable = std::equal(op.se.values.begin(), op.se.values.begin() + w,
                                  op.se.values.begin() + std::ptrdiff_t(j) * w);

    op.words = (std::size_t(op.width) + word_bits - 1) / word_bits;
    const std::size_t reach = std::size_t(std::max(op.cx, w - 1 - op.cx));
    op.guard = (reach + word_bits - 1) / word_bits + 1;
    op.stride = op.words + 2 * op.guard;
    const auto ring = checked_size(op.stride * sizeof(Word), std::uint64_t(h) * (op.separable ? 2 : 1));
    const char* in_text = erosion ? "Cannot allocate input buffer." : "Cannot allocate padded input buffer.";
    const char* out_text = erosion ? "Cannot allocate output buffer." : "Cannot allocate padded output buffer.";
    if (!ring) return fail(st, msg::allocation, -1, "%s", in_text);
    try {
        op.lines.assign(op.stride * std::size_t(h), 0);
        if (op.separable) op.rows.assign(op.stride * std::size_t(h), 0);
        op.tags.assign(std::size_t(h), -1);
    } catch (const std::bad_alloc&) {
        return fail(st, msg::allocation, -1, "%s", in_text);
    }
    try {
        op.acc.assign(op.words + 1, 0);
    } catch (const std::bad_alloc&) {
        return fail(st, msg::allocation, -1, "%s", out_text);
    }
    b->workCallback.window = work;
    return QEBase_WINDOW(b, in, out, unsigned(h), unsigned(h - 1 - op.cy));
}

}  // namespace

extern const QEngFuncDesc bindilate_descriptor =
    opkit::Describe("bindilate", "QEngBinDilate", QEngBinDilate)
        .args(binmorph_args)
        .synchronous(false)
        .formats(binmorph_formats)
        .about("Performs hit-only binary morphology dilation on binary image using structuring element",
               "file://${QE_RELEASE}/doc/xml/qeng/bindilate.xml")
        .categories(binmorph_categories);

extern const QEngFuncDesc binerode_descriptor =
    opkit::Describe("binerode", "QEngBinErode", QEngBinErode)
        .args(binmorph_args)
        .synchronous(false)
        .formats(binmorph_formats)
        .about("Performs hit-miss binary morphology erosion on binary image using structuring element",
               "file://${QE_RELEASE}/doc/xml/qeng/binerode.xml")
        .categories(binmorph_categories);

}  // namespace imgforge::tone

extern "C" IMGFORGE_API int QEngBinDilate(QEngArgv argv, QEngState** state) {
    using namespace imgforge;
    return opkit::run_op<tone::BinMorphOp>(state, "bindilate", {tone::begin_image},
                                           [&](tone::BinMorphOp& op) { return tone::init(op, argv, false); });
}

extern "C" IMGFORGE_API int QEngBinErode(QEngArgv argv, QEngState** state) {
    using namespace imgforge;
    return opkit::run_op<tone::BinMorphOp>(state, "binerode", {tone::begin_image},
                                           [&](tone::BinMorphOp& op) { return tone::init(op, argv, true); });
}
