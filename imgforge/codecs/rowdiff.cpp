// The row-differential codec: exports QEngQLZInit, QEngQLZProcess, the buffer update and
// read functions, QEngQLZAssertEndOfData, QEngQLZReadEndOfData, QEngQLZReset and
// QEngQLZFree, and the whole-buffer helpers of rowdiff.h.
//
// Tokens, most significant bit first on one continuous stream:
//   literal        0, then the byte
//   vertical copy  10, then a length code for L (1 to 256): bytes of the row above
//   near copy      a distance code (11..., d 1 to 15), then a length code for L - 1:
//                  L bytes repeating the bytes d positions back (the row above's tail
//                  before position 0)
// The encoder turns a whole row into its tokens first (at most one per byte, in a list
// sized when the codec is made), then moves them into the bit buffer one at a time and
// whole bytes out of it while there is room, so it can stop at any byte of the output.
// The decoder takes a token only when all of its bits are in its 64-bit buffer (a token
// has at most 22), so between calls it keeps only whole bits and its place in the row;
// a copy that runs past the row's end waits as a pending copy for the next row.
#include "codecs/rowdiff.h"

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "core/checked.h"
#include "codecs/codec_buffers.h"
#include "core/memory.h"

namespace imgforge::rowdiff {
namespace {

constexpr int max_distance = 15;
constexpr int max_copy = 256;

struct Code {
    std::uint32_t bits;
    int count;
};

// Distance codes for d = 1 to 15; all begin with 11, the mark of a near copy.
constexpr Code distance_codes[max_distance + 1] = {
    {0, 0},          {0b1100, 4},      {0b11010, 5},     {0b11011, 5},
    {0b11100, 5},    {0b11101, 5},     {0b11110, 5},     {0b1111100, 7},
    {0b11111010, 8}, {0b11111011, 8},  {0b11111100, 8},  {0b11111101, 8},
    {0b111111100, 9}, {0b111111101, 9}, {0b111111110, 9}, {0b111111111, 9}};

// The length code for value v (1 to 255, or 256 for the short code of 256).
Code length_code(int v) {
    const auto u = std::uint32_t(v);
    if (v == 256) return {0b10101, 5};
    if (v == 1) return {0b00, 2};
    if (v == 2) return {0b010, 3};
    if (v <= 6) return {u + 3, 4};  // 0110, 0111, 1000, 1001
    if (v == 7) return {0b10100, 5};
    if (v <= 13) return {44 + u - 8, 6};
    if (v <= 21) return {(0b1101u << 3) | (u - 14), 7};
    if (v <= 29) return {(0b11100u << 3) | (u - 22), 8};
    if (v <= 45) return {(0b11101u << 4) | (u - 30), 9};
    if (v <= 61) return {(0b111100u << 4) | (u - 46), 10};
    if (v <= 93) return {(0b111101u << 5) | (u - 62), 11};
    if (v <= 157) return {(0b111110u << 6) | (u - 94), 12};
    if (v <= 180) return {(0b111111u << 6) | (u - 158), 12};
    return {(0b111111u << 7) | (u - 135), 13};
}

// A token packed as (bit count << 24) | bits.
std::uint32_t token(std::uint32_t bits, int count) { return (std::uint32_t(count) << 24) | bits; }

std::uint32_t join(Code a, Code b) { return token((a.bits << b.count) | b.bits, a.count + b.count); }

enum class Pending : int { none, vertical, near };

// The working state behind QLZCodec.coder. Plain data in engine memory.
struct Coder {
    // shared
    std::uint64_t buffer;
    int bits;            // valid bits in buffer (the low ones)
    int position;        // decoder: next byte of the row; encoder: next token
    // decoder
    int pending_kind;
    int pending_left;
    int pending_distance;
    // encoder
    int first_row;
    int distance;        // the distance in use; carries over to later rows
    int token_count;     // tokens of the current row, or -1 before it is cut up
    int bits_mod16;      // bits written so far, modulo 16, for the end marker's padding
    int marker_added;
    std::uint32_t* tokens;  // owned; one per byte at most
};

Coder& coder_of(QLZCodec& c) { return *static_cast<Coder*>(c.coder); }

void reset_coder(QLZCodec& c) {
    Coder& k = coder_of(c);
    std::uint32_t* tokens = k.tokens;
    k = Coder{};
    k.tokens = tokens;
    k.first_row = 1;
    k.distance = 1;
    k.token_count = -1;
    // A damaged stream may copy from the row above the first row; it reads zeros.
    std::memset(c.rows, 0, std::size_t(c.paddedRowLength) * 2);
}


// ---------------------------------------------------------------------------------------
// Encoder

// Bytes are compared four at a time in words whose most significant byte is the first.
// For x, the exclusive-or of two such words, the top bit of each byte of the result is set
// when that byte differs: adding 0x7F to its low seven bits carries into the top bit unless
// they are all zero, and x's own top bit covers the rest.
constexpr std::uint32_t differing_bytes(std::uint32_t x) {
    return (((x & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | x) & 0x80808080u;
}

// The index (0 to 3, first byte first) of the first byte whose top bit is set in marks,
// which is not 0.
inline int first_marked_byte(std::uint32_t marks) { return __builtin_clz(marks) >> 3; }

class RowTokens {
public:
    RowTokens(const std::uint8_t* cur, const std::uint8_t* above, int w, bool first_row,
              std::uint32_t* out)
        : cur_(cur), above_(above), w_(w), first_row_(first_row), out_(out) {}

    // Cuts the row into runs equal to and changed from the row above; returns the count.
    int cut(int& distance) {
        int i = 0;
        while (i < w_) {
            int j = i;
            if (!first_row_) {
                j = run_end(j, true);
                vertical(j - i);
                i = j;
                if (i == w_) break;
            }
            j = first_row_ ? w_ : run_end(j, false);
            changed(i, j, distance);
            i = j;
        }
        return n_;
    }

private:
    void literal(int at) { out_[n_++] = token(std::uint32_t(cur_[at]), 9); }

    void vertical(int len) {
        const Code mark{0b10, 2};
        for (; len > 255; len -= max_copy) out_[n_++] = join(mark, length_code(256));
        if (len > 0) out_[n_++] = join(mark, length_code(len));
    }

    void near(int d, int len) {
        // No piece of 1 byte may remain: 257 goes as 255 and 2.
        auto piece = [&](int l) {
            out_[n_++] = join(distance_codes[d], length_code(l == max_copy ? 256 : l - 1));
        };
        for (; len > 257; len -= max_copy) piece(max_copy);
        if (len == 257) {
            piece(255);
            len = 2;
        }
        piece(len);
    }

    // The end of the run from j on of bytes that equal the row above (equal) or differ
    // from it (!equal). The row is whole words long; a word at a time once j is on one.
    int run_end(int j, bool equal) const {
        for (; j < w_ && (j & 3) != 0; ++j)
            if ((cur_[j] == above_[j]) != equal) return j;
        for (; j < w_; j += 4) {
            const std::uint32_t differ = differing_bytes(load_be32(cur_ + j) ^ load_be32(above_ + j));
            const std::uint32_t stop = equal ? differ : ~differ & 0x80808080u;
            if (stop != 0) return j + first_marked_byte(stop);
        }
        return w_;
    }

    // The first position from p on (before end) where a byte and the one after it equal
    // the bytes d positions earlier for some d of 1 to 15 (end when there is none). A word
    // of four positions is tried against all distances at once where all the bytes it
    // reads lie inside the row; the other positions one at a time.
    int next_repeat(int p, int end) const {
        while (p < end - 1) {
            if (p >= max_distance && p + 5 <= w_) {
                std::uint32_t any = 0;
                const std::uint32_t here = load_be32(cur_ + p), next = load_be32(cur_ + p + 1);
                for (int d = 1; d <= max_distance; ++d) {
                    const std::uint32_t a = differing_bytes(here ^ load_be32(cur_ + p - d));
                    const std::uint32_t b = differing_bytes(next ^ load_be32(cur_ + p + 1 - d));
                    any |= ~(a | b) & 0x80808080u;
                }
                // Only pairs that end inside the run count.
                const int inside = std::min(4, end - 1 - p);
                if (inside < 4) any &= ~(0xFFFFFFFFu >> (8 * inside));
                if (any != 0) return p + first_marked_byte(any);
                p += inside;
                continue;
            }
            for (int d = 1; d <= max_distance; ++d)
                if (match(p, d, end) >= 2) return p;
            ++p;
        }
        return end;
    }

    // How many bytes from p on (before end) equal the bytes d positions earlier; the whole
    // row is in the buffer, so both sides are read a word at a time.
    int match(int p, int d, int end) const {
        if (p - d < 0) return 0;
        int m = 0;
        for (; p + m + 4 <= end; m += 4) {
            const std::uint32_t x = load_be32(cur_ + p + m) ^ load_be32(cur_ + p + m - d);
            if (x != 0) return m + first_marked_byte(differing_bytes(x));
        }
        while (p + m < end && cur_[p + m] == cur_[p + m - d]) ++m;
        return m;
    }

    void changed(int start, int end, int& distance) {
        const int len = end - start;
        if (len == 1) {
            literal(start);
            return;
        }
        int p = start;
        if (start == 0) {
            // Literals first, so that no copy reaches before the start of the row.
            for (const int lead = std::min(distance, len); p < lead; ++p) literal(p);
        }
        while (p < end) {
            int m = match(p, distance, end);
            if (m < 2 && len > 8) {
                // Positions where no distance repeats two bytes become literals, four at
                // a time; the search below then finds the distance where one does.
                const int q = next_repeat(p, end);
                for (; p < q; ++p) literal(p);
                if (p == end) break;
                m = match(p, distance, end);
            }
            if (m < 2 && len > 8) {
                // Long runs look for the smallest distance that repeats two bytes here.
                for (int d = 1; d <= max_distance; ++d) {
                    if (d == distance) continue;
                    const int md = match(p, d, end);
                    if (md >= 2) {
                        distance = d;
                        m = md;
                        break;
                    }
                }
            }
            if (m >= 2) {
                near(distance, m);
                p += m;
            } else {
                literal(p++);
            }
        }
    }

    const std::uint8_t* cur_;
    const std::uint8_t* above_;
    int w_;
    bool first_row_;
    std::uint32_t* out_;
    int n_ = 0;
};

// Moves whole bytes out while there is room; false when bytes are still waiting.
bool flush(QLZCodec& c, Coder& k) {
    while (k.bits >= 8 && c.outputFill < c.outputCapacity) {
        k.bits -= 8;
        c.outputData[c.outputFill++] = std::uint8_t(k.buffer >> k.bits);
    }
    return k.bits < 8;
}

void put(Coder& k, std::uint32_t tok) {
    const int count = int(tok >> 24);
    k.buffer = (k.buffer << count) | (tok & 0xFFFFFF);
    k.bits += count;
    k.bits_mod16 = (k.bits_mod16 + count) & 15;
}

int encode_process(QLZCodec& c) {
    Coder& k = coder_of(c);
    const int w = c.paddedRowLength;
    for (;;) {
        std::uint8_t* cur = c.rows + std::size_t(c.currentRow) * std::size_t(w);
        const std::uint8_t* above = c.rows + std::size_t(1 - c.currentRow) * std::size_t(w);
        switch (c.stage) {
            case QLZ_STAGE_TAKE_ROW:
                if (c.inputFill - c.inputPosition < c.rowLength) return 2;
                std::memcpy(cur, c.inputData + c.inputPosition, std::size_t(c.rowLength));
                std::memset(cur + c.rowLength, 0, std::size_t(w - c.rowLength));
                c.inputPosition += c.rowLength;
                c.inputRemaining = c.inputFill - c.inputPosition;
                k.token_count = -1;
                c.stage = QLZ_STAGE_ROW;
                break;
            case QLZ_STAGE_ROW:
                if (k.token_count < 0) {
                    k.token_count =
                        RowTokens(cur, above, w, k.first_row != 0, k.tokens).cut(k.distance);
                    k.position = 0;
                }
                while (k.position < k.token_count) {
                    if (!flush(c, k)) return 1;
                    put(k, k.tokens[k.position++]);
                }
                flush(c, k);
                k.first_row = 0;
                k.token_count = -1;
                c.currentRow ^= 1;
                c.stage = ++c.rowsDone >= c.rowCount ? QLZ_STAGE_FINISH : QLZ_STAGE_TAKE_ROW;
                break;
            case QLZ_STAGE_FINISH:
                if (!k.marker_added) {
                    if (!flush(c, k)) return 1;
                    // 10 then the escape 111111 1111001: no length follows.
                    put(k, token(0b101111111111001, 15));
                    const int pad = 16 - k.bits_mod16;
                    k.buffer <<= pad;
                    k.bits += pad;
                    k.bits_mod16 = 0;
                    k.marker_added = 1;
                }
                flush(c, k);
                if (k.bits > 0) return 1;
                c.endOfData = 1;
                c.stage = QLZ_STAGE_DONE;
                return 1;
            default:
                return 1;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Decoder

// Reads a token's bits from the decoder's buffer without consuming them until the whole
// token is known to be there.
class Peek {
public:
    explicit Peek(const Coder& k) : buffer_(k.buffer), bits_(k.bits) {}
    int get(int n) {
        if (used_ + n > bits_) {
            short_ = true;
            used_ = bits_;
            return 0;
        }
        used_ += n;
        return int((buffer_ >> (bits_ - used_)) & ((std::uint64_t{1} << n) - 1));
    }
    bool short_of_bits() const { return short_; }
    int used() const { return used_; }

private:
    std::uint64_t buffer_;
    int bits_;
    int used_ = 0;
    bool short_ = false;
};

constexpr int byte_00 = -2, byte_ff = -3, escape = -4;

// A length value 1 to 256, or byte_00, byte_ff or escape.
int read_length(Peek& b) {
    switch (b.get(2)) {
        case 0: return 1;
        case 1: return b.get(1) == 0 ? 2 : 3 + b.get(1);
        case 2:
            switch (b.get(2)) {
                case 0: return 5;
                case 1: return 6;
                case 2: return b.get(1) ? 256 : 7;
                default: return 8 + b.get(2);
            }
        default:
            break;
    }
    if (b.get(1) == 0) {                       // 110
        if (b.get(1) == 0) {                   // 1100
            switch (b.get(2)) {
                case 0: return 12;
                case 1: return 13;
                case 2: return byte_00;
                default: return byte_ff;
            }
        }
        return 14 + b.get(3);                  // 1101
    }
    if (b.get(1) == 0) return b.get(1) == 0 ? 22 + b.get(3) : 30 + b.get(4);  // 1110
    if (b.get(1) == 0) return b.get(1) == 0 ? 46 + b.get(4) : 62 + b.get(5);  // 11110
    if (b.get(1) == 0) return 94 + b.get(6);                                    // 111110
    const int field = b.get(6);                                                 // 111111
    if (field <= 22) return 158 + field;
    const int wide = (field << 1) | b.get(1);
    return wide >= 121 ? escape : wide + 135;
}

// The distance after the leading 11 of a near copy.
int read_distance(Peek& b) {
    switch (b.get(2)) {
        case 0: return 1;
        case 1: return 2 + b.get(1);
        case 2: return 4 + b.get(1);
        default: break;
    }
    if (b.get(1) == 0) return 6;
    switch (b.get(2)) {
        case 0: return 7;
        case 1: return 8 + b.get(1);
        case 2: return 10 + b.get(1);
        default: return 12 + b.get(2);
    }
}

int corrupt(QLZCodec& c) {
    if (c.outputCapacity > c.outputFill)
        std::memset(c.outputData + c.outputFill, 0, std::size_t(c.outputCapacity - c.outputFill));
    c.stage = QLZ_STAGE_FAILED;
    c.inputRemaining = c.inputFill - c.inputPosition;
    return 0;
}

// Carries out as much of the pending copy as fits in the row; false when it reaches
// before the row above.
bool apply_pending(Coder& k, std::uint8_t* cur, const std::uint8_t* above, int w) {
    const int n = std::min(k.pending_left, w - k.position);
    if (k.pending_kind == int(Pending::vertical)) {
        std::memcpy(cur + k.position, above + k.position, std::size_t(n));
    } else {
        const int d = k.pending_distance;
        int i = k.position;
        const int stop = k.position + n;
        // At most d bytes take their source from the row above's tail.
        for (; i < stop && i < d; ++i) {
            if (i - d + w < 0) return false;
            cur[i] = above[i - d + w];
        }
        // The rest repeat bytes of this row. A word step reads only bytes already written
        // while d is at least its width; d = 1 repeats one byte.
        if (d == 1 && i < stop) {
            std::memset(cur + i, cur[i - 1], std::size_t(stop - i));
            i = stop;
        }
        if (d >= 8)
            for (; i + 8 <= stop; i += 8) std::memcpy(cur + i, cur + i - d, 8);
        for (; i < stop; ++i) cur[i] = cur[i - d];
    }
    k.position += n;
    k.pending_left -= n;
    if (k.pending_left == 0) k.pending_kind = int(Pending::none);
    return true;
}

int decode_process(QLZCodec& c) {
    Coder& k = coder_of(c);
    const int w = c.paddedRowLength;
    for (;;) {
        std::uint8_t* cur = c.rows + std::size_t(c.currentRow) * std::size_t(w);
        const std::uint8_t* above = c.rows + std::size_t(1 - c.currentRow) * std::size_t(w);
        switch (c.stage) {
            case QLZ_STAGE_TAKE_ROW:
                while (k.position < w) {
                    if (k.pending_left > 0) {
                        if (!apply_pending(k, cur, above, w)) return corrupt(c);
                        continue;
                    }
                    while (k.bits <= 56 && c.inputPosition < c.inputFill) {
                        k.buffer = (k.buffer << 8) | c.inputData[c.inputPosition++];
                        k.bits += 8;
                    }
                    Peek b(k);
                    int kind = 0, len = 0, value = 0, d = 0;
                    if (b.get(1) == 0) {
                        value = b.get(8);
                    } else if (b.get(1) == 0) {
                        len = read_length(b);
                        kind = int(Pending::vertical);
                    } else {
                        d = read_distance(b);
                        len = read_length(b);
                        kind = int(Pending::near);
                    }
                    if (b.short_of_bits()) {
                        c.inputRemaining = 0;
                        // Code bytes that end inside a row: the stream was cut short.
                        if (c.endOfInput) return corrupt(c);
                        return 1;
                    }
                    k.bits -= b.used();
                    if (len == escape) return corrupt(c);
                    if (len == byte_00 || len == byte_ff) {
                        if (kind == int(Pending::near)) return corrupt(c);
                        kind = 0;
                        value = len == byte_00 ? 0x00 : 0xFF;
                    }
                    if (kind == 0) {
                        cur[k.position++] = std::uint8_t(value);
                        continue;
                    }
                    if (kind == int(Pending::near) && len != max_copy) ++len;
                    k.pending_kind = kind;
                    k.pending_left = len;
                    k.pending_distance = d;
                }
                c.inputRemaining = c.inputFill - c.inputPosition;
                c.stage = QLZ_STAGE_ROW;
                break;
            case QLZ_STAGE_ROW:
                if (c.outputCapacity - c.outputFill < c.rowLength) return 2;
                std::memcpy(c.outputData + c.outputFill, cur, std::size_t(c.rowLength));
                c.outputFill += c.rowLength;
                c.currentRow ^= 1;
                k.position = 0;
                c.stage = ++c.rowsDone >= c.rowCount ? QLZ_STAGE_FINISH : QLZ_STAGE_TAKE_ROW;
                break;
            case QLZ_STAGE_FINISH:
                c.inputPosition = c.inputFill;
                c.inputRemaining = 0;
                c.endOfData = 1;
                c.stage = QLZ_STAGE_DONE;
                return 1;
            default:
                return 1;
        }
    }
}

struct CodecFree {
    void operator()(QLZCodec* c) const noexcept { QEngQLZFree(c); }
};
using CodecPtr = std::unique_ptr<QLZCodec, CodecFree>;

}  // namespace

std::optional<std::vector<std::uint8_t>> encode(bytes_view rows, int row_bytes, int row_count) {
    const auto total = checked_size(std::uint64_t(std::max(row_bytes, 0)),
                                    std::uint64_t(std::max(row_count, 0)));
    if (!total || *total != rows.size() || rows.size() > std::size_t(INT32_MAX)) return std::nullopt;
    constexpr int chunk = 1 << 16;
    CodecPtr c(QEngQLZInit(1, nullptr, 0, nullptr, chunk, 0, row_count, row_bytes));
    if (!c) return std::nullopt;
    QEngQLZUpdateInputBuffer(c.get(), const_cast<std::uint8_t*>(rows.data()), int(rows.size()), 0,
                             int(rows.size()));
    std::vector<std::uint8_t> out;
    while (!c->endOfData) {
        QEngQLZUpdateOutputBuffer(c.get(), nullptr, 0, 0, 0);
        const int r = QEngQLZProcess(c.get());
        out.insert(out.end(), c->outputData, c->outputData + c->outputFill);
        if (r != 1) return std::nullopt;
    }
    return out;
}

Decoded decode(bytes_view code, int row_bytes, int row_count) {
    Decoded result;
    const auto total = checked_size(std::uint64_t(std::max(row_bytes, 0)),
                                    std::uint64_t(std::max(row_count, 0)));
    if (!total || *total > std::size_t(INT32_MAX) || code.size() > std::size_t(INT32_MAX))
        return result;
    result.rows.resize(std::size_t(*total));
    CodecPtr c(QEngQLZInit(0, nullptr, 0, nullptr, 0, 0, row_count, row_bytes));
    if (!c) return Decoded{};
    QEngQLZUpdateInputBuffer(c.get(), const_cast<std::uint8_t*>(code.data()), int(code.size()), 0,
                             int(code.size()));
    QEngQLZAssertEndOfData(c.get());
    QEngQLZUpdateOutputBuffer(c.get(), result.rows.data(), int(result.rows.size()), 0, 0);
    const int r = QEngQLZProcess(c.get());
    result.rows.resize(std::size_t(c->outputFill));
    result.ok = r == 1 && c->endOfData;
    return result;
}

}  // namespace imgforge::rowdiff

using namespace imgforge;
using namespace imgforge::rowdiff;

namespace {

void free_parts(QLZCodec* c) {
    codec_buffers::free_owned(*c);
    qeng_internal_free(c->rows);
    if (c->coder) qeng_internal_free(static_cast<Coder*>(c->coder)->tokens);
    qeng_internal_free(c->coder);
}

}  // namespace

extern "C" IMGFORGE_API QLZCodec* QEngQLZInit(int encode, uint8_t* input, int inputSize,
                                              uint8_t* output, int outputSize, int pixelsPerRow,
                                              int rowCount, int rowLength) {
    if (inputSize < 0 || outputSize < 0 || rowCount < 1 || rowLength < 1) return nullptr;
    const auto padded = checked_size(std::uint64_t(rowLength) + 3, 1) ;
    if (!padded) return nullptr;
    const std::uint64_t w = *padded & ~std::uint64_t{3};
    const auto row_bytes = checked_size(w, 2);
    // Each byte of a row makes at most one token.
    const auto token_bytes = checked_size(w, sizeof(std::uint32_t));
    if (!row_bytes || !token_bytes || w > std::uint64_t(INT32_MAX)) return nullptr;

    engine_ptr<QLZCodec> c = engine_calloc<QLZCodec>();
    if (!c) return nullptr;
    c->encode = encode ? 1 : 0;
    c->paddedRowLength = int(w);
    c->rowLength = rowLength;
    c->pixelsPerRow = pixelsPerRow;
    c->rowCount = rowCount;

    bool ok = codec_buffers::take_buffers(*c, input, inputSize, output, outputSize);
    if (ok) ok = (c->rows = static_cast<uint8_t*>(qeng_internal_calloc(std::size_t(*row_bytes), 1)));
    if (ok) ok = (c->coder = qeng_internal_calloc(1, sizeof(Coder)));
    if (ok && encode) {
        auto* k = static_cast<Coder*>(c->coder);
        k->tokens = static_cast<std::uint32_t*>(qeng_internal_calloc(std::size_t(w), sizeof(std::uint32_t)));
        ok = k->tokens != nullptr;
    }
    if (!ok) {
        free_parts(c.get());
        return nullptr;
    }
    reset_coder(*c);
    return c.release();
}

extern "C" IMGFORGE_API int QEngQLZProcess(QLZCodec* codec) {
    if (codec == nullptr) return 0;
    if (codec->stage == QLZ_STAGE_FAILED) return 0;
    if (codec->stage == QLZ_STAGE_DONE) return 1;
    if (codec->stage < 0 || codec->stage > QLZ_STAGE_DONE || !codec_buffers::marks_sound(*codec)) {
        codec->stage = QLZ_STAGE_FAILED;
        return 0;
    }
    return codec->encode ? encode_process(*codec) : decode_process(*codec);
}

extern "C" IMGFORGE_API int QEngQLZUpdateInputBuffer(QLZCodec* codec, uint8_t* data, int capacity,
                                                     int start, int end) {
    return codec_buffers::update_input(codec, data, capacity, start, end);
}

extern "C" IMGFORGE_API int QEngQLZUpdateOutputBuffer(QLZCodec* codec, uint8_t* data, int capacity,
                                                      int start, int fill) {
    return codec_buffers::update_output(codec, data, capacity, start, fill);
}

extern "C" IMGFORGE_API int QEngQLZReadInputBuffer(QLZCodec* codec, uint8_t** data, int* capacity,
                                                   int* position, int* fill) {
    return codec_buffers::read_input(codec, data, capacity, position, fill);
}

extern "C" IMGFORGE_API int QEngQLZReadOutputBuffer(QLZCodec* codec, uint8_t** data, int* capacity,
                                                    int* start, int* fill) {
    return codec_buffers::read_output(codec, data, capacity, start, fill);
}

extern "C" IMGFORGE_API int QEngQLZAssertEndOfData(QLZCodec* codec) {
    return codec_buffers::assert_end_of_input(codec);
}

extern "C" IMGFORGE_API int QEngQLZReadEndOfData(QLZCodec* codec) {
    return codec_buffers::read_end_of_data(codec);
}

extern "C" IMGFORGE_API int QEngQLZReset(QLZCodec* codec) {
    if (codec == nullptr) return 0;
    codec_buffers::clear_marks(*codec);
    codec->stage = QLZ_STAGE_TAKE_ROW;
    codec->rowsDone = 0;
    codec->currentRow = 0;
    reset_coder(*codec);
    return 1;
}

extern "C" IMGFORGE_API int QEngQLZFree(QLZCodec* codec) {
    if (codec == nullptr) return 0;
    free_parts(codec);
    qeng_internal_free(codec);
    return 1;
}
